// eQX/numbers: signed and floating-point field values, their conversions
// and their index keys.
#include "numbers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace eqx::num {
namespace {

// The bytes are copied rather than the pointer cast, since reading an integer object through a
// double pointer breaks the aliasing rules.
double bitsToDouble(std::uint64_t raw) {
  double d;
  std::memcpy(&d, &raw, 8);
  return d;
}
std::uint64_t doubleToBits(double d) {
  std::uint64_t raw;
  std::memcpy(&raw, &d, 8);
  return raw;
}

// The range of a signed field of `width` bytes.
std::int64_t lowOf(unsigned width) { return width >= 8 ? INT64_MIN : -(std::int64_t(1) << (8 * width - 1)); }
// Widths of 8 and up take the constant because a shift by 64 bits or into the sign is undefined; a
// width of 2 gives 32767.
std::int64_t highOf(unsigned width) { return width >= 8 ? INT64_MAX : (std::int64_t(1) << (8 * width - 1)) - 1; }
std::uint64_t maxOf(unsigned width) { return width >= 8 ? UINT64_MAX : (std::uint64_t(1) << (8 * width)) - 1; }

}  // namespace

// A signed field is widened by moving its top bit to bit 63 and shifting back arithmetically: with
// a width of 1, raw 0xFF shifts by 56 and returns as -1. Float codes read raw as a whole 64-bit
// double.
Value fromBits(std::uint8_t code, std::uint64_t raw) {
  const unsigned w = layout::fieldWidth(code);
  if (isFloat(code)) return floatValue(bitsToDouble(raw));
  if (isSigned(code)) {
    const unsigned shift = 64 - 8 * w;
    return signedValue(static_cast<std::int64_t>(raw << shift) >> shift);
  }
  return unsignedValue(raw);
}

// Converts only when the value survives exactly; on false, out is left untouched.
bool toUnsigned(const Value &v, std::uint64_t max, std::uint64_t *out) {
  switch (v.kind) {
    case Value::U:
      if (v.u > max) return false;
      *out = v.u;
      return true;
    case Value::S:
      if (v.s < 0 || static_cast<std::uint64_t>(v.s) > max) return false;
      *out = static_cast<std::uint64_t>(v.s);
      return true;
    default:
      // 2^64 is the first double past every uint64.
      if (!(v.f >= 0) || v.f >= 18446744073709551616.0 || std::trunc(v.f) != v.f) return false;
      // The cast comes after the range test above, because converting an out-of-range double is
      // undefined. NaN has already failed there, as it compares false with 0.
      if (static_cast<std::uint64_t>(v.f) > max) return false;
      *out = static_cast<std::uint64_t>(v.f);
      return true;
  }
}

// hi must not be negative: the unsigned case casts it to compare. lo needs no test there.
bool toSigned(const Value &v, std::int64_t lo, std::int64_t hi, std::int64_t *out) {
  switch (v.kind) {
    case Value::U:
      if (v.u > static_cast<std::uint64_t>(hi)) return false;
      *out = static_cast<std::int64_t>(v.u);
      return true;
    case Value::S:
      if (v.s < lo || v.s > hi) return false;
      *out = v.s;
      return true;
    default:
      // [-2^63, 2^63) holds every int64 that a double can be.
      if (!(v.f >= -9223372036854775808.0 && v.f < 9223372036854775808.0) || std::trunc(v.f) != v.f) return false;
      if (static_cast<std::int64_t>(v.f) < lo || static_cast<std::int64_t>(v.f) > hi) return false;
      *out = static_cast<std::int64_t>(v.f);
      return true;
  }
}

// Integers beyond 2^53 may round to the nearest double.
double toDouble(const Value &v) {
  switch (v.kind) {
    case Value::U: return static_cast<double>(v.u);
    case Value::S: return static_cast<double>(v.s);
    default: return v.f;
  }
}

// The reverse of fromBits. A signed value is range-checked, then cut to the field's bytes, so -2
// in 2 bytes becomes 0xFFFE.
bool toBits(std::uint8_t code, const Value &v, std::uint64_t *raw) {
  const unsigned w = layout::fieldWidth(code);
  if (isFloat(code)) {
    *raw = doubleToBits(toDouble(v));
    return true;
  }
  if (isSigned(code)) {
    std::int64_t s;
    if (!toSigned(v, lowOf(w), highOf(w), &s)) return false;
    *raw = static_cast<std::uint64_t>(s) & maxOf(w);
    return true;
  }
  return toUnsigned(v, maxOf(w), raw);
}

// "nan(0x...)" and "-nan(0x...)": a NaN with its 52 bits of payload, which
// strtod would make quiet.
bool parseNan(const char *text, double *d) {
  const bool neg = *text == '-';
  if (std::strncmp(text + neg, "nan(0x", 6) != 0) return false;
  const char *p = text + neg + 6;
  // strtoull would itself skip spaces and take a sign, so the first character must be a hex digit.
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  char *stop = nullptr;  // strtoull, not from_chars: its tables a shared libeqx would export
  const std::uint64_t m = std::strtoull(p, &stop, 16);
  // A zero payload would encode infinity, and one of 2^52 or more would spill into the exponent
  // bits. Overflowing digits come back as the largest value and fail here too.
  if (std::strcmp(stop, ")") != 0 || m == 0 || m >= (std::uint64_t(1) << 52)) return false;
  const std::uint64_t bits = (neg ? std::uint64_t(1) << 63 : 0) | 0x7FF0000000000000ull | m;
  std::memcpy(d, &bits, 8);
  return true;
}

// The whole text must be consumed. Integers come out signed whatever the code's width, which
// toBits checks.
bool parse(std::uint8_t code, const char *text, Value *v) {
  const char *end = text + std::strlen(text);
  if (isFloat(code)) {
    double nan;
    if (parseNan(text, &nan)) {
      *v = floatValue(nan);
      return true;
    }
    // strtod skips leading space, and for empty text it stops at the end as if all had been read.
    if (*text == '\0' || *text == ' ' || (*text >= '\t' && *text <= '\r')) return false;
    char *stop = nullptr;
    const double d = std::strtod(text, &stop);
    if (stop != end) return false;
    *v = floatValue(d);
    return true;
  }
  std::int64_t s;
  const auto r = std::from_chars(text, end, s);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *v = signedValue(s);
  return true;
}

std::string text(const Value &v) {
  char buf[40];
  // Integers through snprintf: the integer to_chars of libstdc++ brings a
  // table a shared libeqx would export.
  if (v.kind == Value::U) return std::string(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.u))));
  if (v.kind == Value::S) return std::string(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.s))));
  if (std::isnan(v.f)) {  // its payload too, unless it is the default NaN
    const std::uint64_t b = doubleToBits(v.f), m = b & ((std::uint64_t(1) << 52) - 1);
    if (m == (std::uint64_t(1) << 51)) return b >> 63 ? "-nan" : "nan";
    std::snprintf(buf, sizeof buf, "%snan(0x%llx)", b >> 63 ? "-" : "", static_cast<unsigned long long>(m));
    return buf;
  }
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v.f);  // the shortest round trip
  return std::string(buf, r.ptr);
}

// Makes unsigned comparison of keys follow numeric order. Flipping the sign bit puts -1 at
// 0x7FFFFFFFFFFFFFFF, just below 0 at 0x8000000000000000. A NaN has no place in that order and
// gets no key.
bool key(std::uint8_t code, std::uint64_t raw, std::uint64_t *k) {
  const Value v = fromBits(code, raw);
  if (v.kind == Value::S) {
    *k = static_cast<std::uint64_t>(v.s) ^ (std::uint64_t(1) << 63);
    return true;
  }
  if (v.kind == Value::F) {
    if (std::isnan(v.f)) return false;
    // Negative doubles grow in bits as they fall in value, so all their bits are inverted: -2.0
    // gives 0x3FFFFFFFFFFFFFFF, below -1.0 at 0x400FFFFFFFFFFFFF.
    const std::uint64_t b = doubleToBits(v.f == 0 ? 0.0 : v.f);  // -0 is 0
    *k = b >> 63 ? ~b : b | (std::uint64_t(1) << 63);
    return true;
  }
  *k = raw;
  return true;
}

}  // namespace eqx::num
