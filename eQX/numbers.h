// eQX/numbers: the values of signed and floating-point fields: their stored
// bits, the conversions between them and the other types, and their keys.
#ifndef EQX_NUMBERS_H
#define EQX_NUMBERS_H

#include <cstdint>
#include <string>

#include "layout.h"

namespace eqx::num {

constexpr bool isSigned(std::uint8_t code) { return code >= layout::typeS8 && code <= layout::typeS64; }
constexpr bool isFloat(std::uint8_t code) { return code == layout::typeF64; }
// Signed or floating point: the types whose conversions refuse what does not fit.
constexpr bool isStrict(std::uint8_t code) { return isSigned(code) || isFloat(code); }

// A value in the kind a type holds.
struct Value {
  enum Kind : std::uint8_t { U, S, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t s = 0;
  double f = 0;
};
inline Value unsignedValue(std::uint64_t v) { return Value{Value::U, v, 0, 0}; }
inline Value signedValue(std::int64_t v) { return Value{Value::S, 0, v, 0}; }
inline Value floatValue(double v) { return Value{Value::F, 0, 0, v}; }

// The value of a number field of type code whose width's bytes, zero-
// extended, are raw.
Value fromBits(std::uint8_t code, std::uint64_t raw);
// The bits a number field of type code stores for v: false when v does not
// fit (out of range, a fraction or NaN into an integer).
bool toBits(std::uint8_t code, const Value &v, std::uint64_t *raw);
// v as an integer of at most max (unsigned), or in [lo, hi] (signed); as a
// double. False when it does not fit.
bool toUnsigned(const Value &v, std::uint64_t max, std::uint64_t *out);
bool toSigned(const Value &v, std::int64_t lo, std::int64_t hi, std::int64_t *out);
double toDouble(const Value &v);
// The whole of text as a value of type code (a decimal integer, or any
// number strtod takes): false for anything else.
bool parse(std::uint8_t code, const char *text, Value *v);
// Decimal text, or a double's shortest text that reads back to it.
std::string text(const Value &v);
// An index key that sorts as the values do (signed numerically, floats
// numerically with -0 equal to 0); false for NaN, which is not indexed.
bool key(std::uint8_t code, std::uint64_t raw, std::uint64_t *k);

}  // namespace eqx::num

#endif
