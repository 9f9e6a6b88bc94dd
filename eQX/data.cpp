// eQX/data: record heads, field places, raw accessors in each field's own
// type, and the typed accessors that convert between widths and text.
#include <limits>
#include <string>

#include "catalog.h"
#include "numbers.h"
#include "space.h"
#include "store.h"

using eqx::at;
using eqx::load64;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/data";
namespace L = eqx::layout;
}  // namespace

namespace eqx {

void makeRecord(eQX *db, std::uint64_t loc, std::uint8_t table, std::uint32_t size) {
  if (size == 0) {  // its code is stored: nothing is written
    EQX_LOG(7, "data: Failed to create - invalid table\n");
    return;
  }
  // The block first: what can fail comes before the head's writes.
  const std::uint64_t block = size <= L::head::inlineMax ? 0 : space::take(db, size);
  if (size > L::head::inlineMax && block == 0) return;
  // The head in one write: unfiled until eqx_rlAdd files it, an inline
  // record's marker or its block.
  std::uint8_t *h = wr(db, loc, L::head::size);
  h[L::head::table] = table;
  h[L::head::flags] = static_cast<std::uint8_t>(h[L::head::flags] | 1u << L::head::unfiledBit | (block == 0 ? 1u : 0u));
  if (block != 0) store64(h + L::head::data, block);
}

void noPlace(eQX *db, const char *why, std::uint8_t code) {
  EQX_LOG(7, "data: %s\n", why);
  eqx_errSet(db, code);
}

// The length of the block a slot of the type names at loc, -1 when damaged.
std::int64_t slotBlockSize(const eQX *db, std::uint8_t type, std::uint64_t loc) {
  const std::int64_t n = type == L::typeBytes ? bytesLen(db, loc) : textLen(db, loc);
  if (n < 0) return -1;
  return type == L::typeBytes ? static_cast<std::int64_t>(L::bblock::size(static_cast<std::uint64_t>(n))) : n + 1;
}

void slotDamaged(eQX *db, std::uint8_t type) {
  noPlace(db, type == L::typeBytes ? "Byte string location corrupted!" : "Text location corrupted!", EQX_ECORRUPT);
}

namespace {
// One template for both slot kinds, so that the text path pays for no test
// of the kind.
template <std::uint8_t type>
bool writeSlotOf(eQX *db, std::uint64_t place, const char *res, std::size_t len) {
  std::string own;
  if (inImage(db, res)) {  // would move with the image
    own.assign(res, len);
    res = own.data();
  }
  constexpr bool bytes = type == L::typeBytes;
  const std::uint64_t need = bytes ? L::bblock::size(len) : len + 1;
  if (need > 0xFFFFFFFFu) {
    noPlace(db, "Value is longer than a block can be, nothing stored", EQX_ERANGE);
    return false;
  }
  std::uint64_t cur = load64(at(db, place + L::sslot::text));
  if (cur != 0) {
    const std::int64_t n = slotBlockSize(db, type, cur);
    if (n < 0) {
      slotDamaged(db, type);
      return false;
    }
    // A block of another length goes to free space whole and the text
    // takes one of its own length: values come and go in lengths alike, so
    // the free blocks are of the lengths asked for (a shortened block's tail
    // would be a splinter that few values fit).
    const auto have = static_cast<std::uint64_t>(n);
    if (have != need) {
      space::give(db, cur, have);
      cur = 0;
    }
  }
  if (cur == 0) {
    cur = space::take(db, static_cast<std::uint32_t>(need), false);  // every byte written below
    if (cur == 0) return false;
    put64(db, place + L::sslot::text, cur);
  }
  std::uint8_t *w = wr(db, cur, need);
  if constexpr (bytes) {
    store(w + L::bblock::length, static_cast<std::uint32_t>(len));
    w += L::bblock::data;
  }
  if (len != 0) std::memcpy(w, res, len);
  w[len] = 0;
  store(wr(db, place + L::sslot::hash, 2), textHash(res, len));
  return true;
}
}  // namespace

bool writeSlot(eQX *db, std::uint64_t place, std::uint8_t type, const char *res, std::size_t len) {
  return type == L::typeBytes ? writeSlotOf<L::typeBytes>(db, place, res, len) : writeSlotOf<L::typeString>(db, place, res, len);
}

bool writeSlotText(eQX *db, std::uint64_t place, const char *res) {
  return writeSlotOf<L::typeString>(db, place, res, std::strlen(res));
}

}  // namespace eqx

namespace {
// The record's data block (size bytes of fields, and its marks) and the
// blocks of its texts and byte strings go to free space. A block that does
// not read whole is left where it is.
void releaseData(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint32_t size) {
  const std::uint8_t flags = at(db, loc + L::head::flags)[0];
  const std::uint64_t block = load64(at(db, loc + L::head::data));
  const int fields = eqx::tableFields(db, tbl);
  if (size == 0 || fields < 0 || ((flags & 1) == 0 && (block == 0 || !eqx::inAlloc(db, block, size)))) return;
  const std::uint64_t base = flags & 1 ? loc + L::head::data : block;
  std::uint32_t off = 0;
  for (unsigned i = 0; i < static_cast<unsigned>(fields); i++) {
    const std::uint8_t type = eqx::descType(db, tbl, i);
    if (L::isSlot(type) && off + L::fieldWidth(type) <= size) {
      const std::uint64_t text = load64(at(db, base + off + L::sslot::text));
      const std::int64_t n = text ? eqx::slotBlockSize(db, type, text) : -1;
      if (n > 0) eqx::space::give(db, text, static_cast<std::uint64_t>(n));
    }
    off += L::fieldWidth(type);
  }
  if (flags & 1) return;
  const bool marks = (flags >> L::head::marksBit) & 1;
  const std::uint64_t whole = size + (marks ? L::head::marksBytes(static_cast<unsigned>(fields)) : 0);
  eqx::space::give(db, block, eqx::inAlloc(db, block, whole) ? whole : size);
}

// A head at loc made a record of the table and filed (by its flags).
bool madeFor(const eQX *db, std::uint64_t loc, std::uint8_t table) {
  return eqx::inAlloc(db, loc, L::head::size) && at(db, loc + L::head::table)[0] == table && !L::head::unfiled(at(db, loc));
}

// Each slot of the table's root lists that names loc now, to f(list,
// slot); maps gets the lists' slot maps (null for none). False when a list
// is too damaged to tell.
template <class F>
bool eachSlotNaming(eQX *db, std::uint64_t loc, std::uint8_t table, eqx::Slots **maps, F f) {
  bool sure = true;
  for (std::uint8_t nol = 0; nol < L::rpage::lists; nol++) {
    maps[nol] = nullptr;
    if (eqx_rlGetli(db, nol, table) == 0) continue;
    if ((maps[nol] = eqx::rlSlots(db, table, nol)) == nullptr) {
      sure = false;
      continue;
    }
    maps[nol]->each(loc, [&](std::uint64_t slot) {
      if (load64(at(db, slot)) == loc) f(nol, slot);
    });
  }
  return sure;
}

using eqx::loadWidth;
using eqx::noPlace;
using eqx::storeWidth;

// Offset of field fieldnum within the record's data, in *off. False after
// logging when a field before it has no known type (code 15) or the table
// record is damaged (code 16).
bool offsetOf(eQX *db, std::uint64_t tbl, unsigned fieldnum, int fields, std::uint32_t *off) {
  std::uint32_t sum = 0;
  for (unsigned i = 0; i < fieldnum && i < static_cast<unsigned>(fields); i++) {
    unsigned w = L::fieldWidth(eqx::descType(db, tbl, i));
    if (w == 0) {
      EQX_LOG(7, "data: Field type unrecognized! Database might be corrupted!\n");
      eqx_errSet(db, EQX_ETYPE);
      return false;
    }
    sum += w;
  }
  *off = sum;
  return true;
}

bool sizeTo(eQX *db, std::uint64_t tbl, int fieldnum, std::uint32_t *off) {
  int fields = eqx::tableFields(db, tbl);
  if (fields < 0) return false;
  if (fieldnum < 0) fieldnum = fields;
  EQX_ASSERT(fieldnum <= fields);
  return offsetOf(db, tbl, static_cast<unsigned>(fieldnum), fields, off);
}

// One field of a table, looked up once per access: the table record is
// validated once and its descriptors read directly.
struct FieldRef {
  std::uint64_t tbl = 0;
  int fields = -1;  // -1: the table record is damaged (code 16 stored)
  std::uint8_t field = 0;
  std::uint8_t type = 0;  // 0 also for a field number beyond the count
};

FieldRef lookupField(eQX *db, std::uint64_t tbl, std::uint8_t field) {
  FieldRef f;
  f.tbl = tbl;
  f.field = field;
  f.fields = eqx::tableFields(db, tbl);
  if (f.fields < 0) return f;
  if (field < f.fields)
    f.type = eqx::descType(db, tbl, field);
  else
    eqx_tfieldType(db, tbl, field);  // the catalog's own message and code 10
  return f;
}

// The location of the width-byte value of field f in the record at loc, or
// 0 after logging when the record has no place for it.
[[gnu::always_inline]] inline std::uint64_t placeOf(eQX *db, std::uint64_t loc, const FieldRef &f, unsigned width) {
  std::uint32_t off;
  if (!offsetOf(db, f.tbl, f.field, f.fields, &off)) return 0;
  std::uint64_t base;
  return eqx::recordBase(db, loc, off + width, &base) ? base + off : 0;
}

// ---- absent values -------------------------------------------------------

bool hasMarks(const eQX *db, std::uint64_t loc) {
  return (at(db, loc + L::head::flags)[0] >> L::head::marksBit) & 1;
}

// The location of the record's marks, or 0 when it has none (or, after
// logging, when its block cannot hold them).
std::uint64_t marksOf(eQX *db, std::uint64_t loc, const FieldRef &f) {
  if (!eqx::inAlloc(db, loc, L::head::size) || !hasMarks(db, loc)) return 0;
  std::uint32_t size;
  if (!offsetOf(db, f.tbl, static_cast<unsigned>(f.fields), f.fields, &size)) return 0;
  std::uint64_t base;
  return eqx::recordBase(db, loc, size + L::head::marksBytes(static_cast<unsigned>(f.fields)), &base) ? base + size : 0;
}

bool markedAbsent(eQX *db, std::uint64_t loc, const FieldRef &f) {
  const std::uint64_t m = marksOf(db, loc, f);
  return m != 0 && (at(db, m + f.field / 8)[0] >> (f.field % 8)) & 1;
}

// A write made the field present again.
inline void present(eQX *db, std::uint64_t loc, const FieldRef &f) {
  if (!hasMarks(db, loc)) [[likely]]
    return;
  if (const std::uint64_t m = marksOf(db, loc, f)) *eqx::wr(db, m + f.field / 8, 1) &= static_cast<std::uint8_t>(~(1u << (f.field % 8)));
}

// ---- numbers -----------------------------------------------------------

bool readNumber(eQX *db, std::uint64_t loc, const FieldRef &f, std::uint64_t *v) {
  unsigned width = L::fieldWidth(f.type);
  std::uint64_t place = placeOf(db, loc, f, width);
  if (place == 0) return false;
  *v = loadWidth(at(db, place), width);
  return true;
}

// A keyed field, or a record with marks: the index and the marks change
// beside the value, in a unit.
[[gnu::noinline]] void writeNumberKept(eQX *db, std::uint64_t loc, const FieldRef &f, std::uint64_t place,
                                       std::uint64_t v) {
  eqx::Unit unit(db);
  const unsigned width = L::fieldWidth(f.type);
  eqx::kiWriting(db, loc, f.tbl, f.field);
  storeWidth(eqx::wr(db, place, width), width, v);
  present(db, loc, f);
  eqx::kiWritten(db, loc, f.tbl, f.field);
}

[[gnu::always_inline]] inline void writeNumber(eQX *db, std::uint64_t loc, const FieldRef &f, std::uint64_t v) {
  const unsigned width = L::fieldWidth(f.type);
  const std::uint64_t place = placeOf(db, loc, f, width);
  if (place == 0) return;
  if (eqx::fieldKeyed(db, f.tbl, f.field) || hasMarks(db, loc)) [[unlikely]]
    return writeNumberKept(db, loc, f, place, v);
  // One write, after which nothing can fail: no unit.
  storeWidth(eqx::wr(db, place, width), width, v);
}

// ---- texts -------------------------------------------------------------

// The text stored in the string slot at place, or null (none, or damaged).
char *slotText(eQX *db, std::uint64_t place) {
  std::uint64_t text = load64(at(db, place + L::sslot::text));
  if (text == 0) return nullptr;
  if (eqx::textLen(db, text) < 0) {
    noPlace(db, "Text location corrupted!", EQX_ECORRUPT);
    return nullptr;
  }
  return reinterpret_cast<char *>(at(db, text));
}

char *readText(eQX *db, std::uint64_t loc, const FieldRef &f) {
  std::uint64_t place = placeOf(db, loc, f, L::fieldWidth(L::typeString));
  return place == 0 ? nullptr : slotText(db, place);
}

// The bytes of a text or byte string field and their length; null (length
// 0) when it holds none, has no place or is damaged (logged).
char *readSlot(eQX *db, std::uint64_t loc, const FieldRef &f, std::uint32_t *len) {
  *len = 0;
  const std::uint64_t place = placeOf(db, loc, f, L::fieldWidth(f.type));
  if (place == 0) return nullptr;
  if (f.type == L::typeString) {
    char *t = slotText(db, place);
    if (t) *len = static_cast<std::uint32_t>(std::strlen(t));
    return t;
  }
  const std::uint64_t block = load64(at(db, place + L::sslot::text));
  if (block == 0) return nullptr;
  const std::int64_t n = eqx::bytesLen(db, block);
  if (n < 0) {
    eqx::slotDamaged(db, f.type);
    return nullptr;
  }
  *len = static_cast<std::uint32_t>(n);
  return reinterpret_cast<char *>(at(db, block + L::bblock::data));
}

// Stores len bytes into a text or byte string field: a shorter or equal
// value reuses its block (releasing the tail), a longer one moves to a new
// block. Nothing changes when no block can be had.
void writeSlotValue(eQX *db, std::uint64_t loc, const FieldRef &f, const char *p, std::size_t len) {
  const std::uint64_t place = placeOf(db, loc, f, L::fieldWidth(f.type));
  if (place == 0) return;
  // An empty slot of an unkeyed field, in a record without marks, of an
  // image that keeps no free space: the new block is taken before the first
  // write and nothing can fail after it, so no unit.
  if (!eqx::fieldKeyed(db, f.tbl, f.field) && !hasMarks(db, loc) && load64(at(db, place + L::sslot::text)) == 0 &&
      eqx::space::noneKept(db)) [[likely]] {
    eqx::writeSlot(db, place, f.type, p, len);
    return;
  }
  eqx::Unit unit(db);
  eqx::kiWriting(db, loc, f.tbl, f.field);
  if (eqx::writeSlot(db, place, f.type, p, len)) {
    present(db, loc, f);
    eqx::kiWritten(db, loc, f.tbl, f.field);
  }
}

void writeText(eQX *db, std::uint64_t loc, const FieldRef &f, const char *res) {
  writeSlotValue(db, loc, f, res, std::strlen(res));
}

// A text read as a number: a signed 32-bit decimal (blanks, a sign, digits
// up to the first non-digit; none give 0). Digits beyond the 32-bit range
// wrap modulo 2^32, as the platform's atoi does for them.
std::int32_t textInt(const char *s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  std::uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) v = v * 10u + static_cast<std::uint32_t>(*s - '0');
  if (neg) v = 0u - v;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::uint64_t eqx::widenText(const char *s) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(textInt(s)));
}

namespace {
using eqx::widenText;

// ---- typed dispatch ----------------------------------------------------

// The field for a typed accessor: its type when the catalog knows it, else
// type 0 after logging code 15 (a damaged table record keeps its code 16).
FieldRef typedField(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field) {
  EQX_ASSERT(db && tbl != 0);
  FieldRef f = lookupField(db, tbl, field);
  EQX_ASSERT(loc != 0);
  if (f.fields < 0) return f;
  if (f.type == 0) {
    EQX_LOG(7, "DATA: Field type is NULL. Error.\n");
    eqx_errSet(db, EQX_ETYPE);
  } else if (L::fieldWidth(f.type) == 0) {
    EQX_LOG(7, "DATA: Unrecognized field type. Error.\n");
    eqx_errSet(db, EQX_ETYPE);
    f.type = 0;
  }
  return f;
}

// ---- signed and floating-point fields ------------------------------------

namespace num = eqx::num;

bool outOfRange(eQX *db, const char *why) {
  EQX_LOG(7, "data: %s\n", why);
  eqx_errSet(db, EQX_ERANGE);
  return false;
}

// A byte string is no number: every number accessor refuses it.
bool notNumber(eQX *db) { return outOfRange(db, "A byte string is not a number"); }

// Stores v into a number field of any type; refused (code 21, nothing
// stored) when it does not fit.
void writeStrict(eQX *db, std::uint64_t loc, const FieldRef &f, const num::Value &v) {
  std::uint64_t raw;
  if (!num::toBits(f.type, v, &raw)) {
    outOfRange(db, "Value does not fit the field's type, nothing stored");
    return;
  }
  writeNumber(db, loc, f, raw);
}

// Any field's value, in its own kind: numbers as stored, texts parsed
// strictly as the kind `as` (a signed or floating-point type code).
bool readValue(eQX *db, std::uint64_t loc, const FieldRef &f, std::uint8_t as, num::Value *v) {
  if (f.type == L::typeBytes) return notNumber(db);
  if (f.type == L::typeString) {
    const char *t = readText(db, loc, f);
    if (t == nullptr) return outOfRange(db, "Field has no text to read as a number");
    return num::parse(as, t, v) || outOfRange(db, "Text is not a number of the kind asked for");
  }
  std::uint64_t raw;
  if (!readNumber(db, loc, f, &raw)) return false;
  *v = num::fromBits(f.type, raw);
  return true;
}

// A value into any field: texts get its text, numbers its bits when it fits.
void writeValue(eQX *db, std::uint64_t loc, const FieldRef &f, const num::Value &v) {
  if (f.type == L::typeBytes) {
    notNumber(db);
    return;
  }
  if (f.type == L::typeString) {
    writeText(db, loc, f, num::text(v).c_str());
    return;
  }
  writeStrict(db, loc, f, v);
}

thread_local char g_numberText[40];

// The setters read and check before they write, and make one write of a
// number or a slot (writeNumber, writeSlotValue), which opens the unit it
// needs.
template <class T>
void setNumber(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field, T v) {
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type == L::typeString)
    writeText(db, loc, f, eqx_itoa(v));
  else if (f.type == L::typeBytes)
    notNumber(db);
  else if (num::isStrict(f.type))
    writeStrict(db, loc, f, num::unsignedValue(v));
  else if (f.type != 0)
    writeNumber(db, loc, f, v);
}

// Every field as a 64-bit number: numbers zero-extended, texts parsed.
bool getWide(eQX *db, std::uint64_t loc, const FieldRef &f, std::uint64_t *v) {
  if (f.type == 0) return false;
  if (f.type == L::typeBytes) return notNumber(db);
  if (f.type != L::typeString) return readNumber(db, loc, f, v);
  *v = widenText(readText(db, loc, f));
  return true;
}

template <class T>
T getNumber(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field) {
  std::uint64_t v = 0;
  FieldRef f = typedField(db, loc, tbl, field);
  if (num::isStrict(f.type)) {  // the value when the getter's type holds it
    num::Value value;
    if (!readValue(db, loc, f, f.type, &value)) return 0;
    if (!num::toUnsigned(value, static_cast<std::uint64_t>(static_cast<T>(~T(0))), &v)) {
      outOfRange(db, "Value does not fit the getter's type");
      return 0;
    }
    return static_cast<T>(v);
  }
  return getWide(db, loc, f, &v) ? static_cast<T>(v) : 0;
}

template <class T>
T getSigned(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field) {
  FieldRef f = typedField(db, loc, tbl, field);
  num::Value value;
  std::int64_t s = 0;
  if (f.type == 0 || !readValue(db, loc, f, L::typeS64, &value)) return 0;
  if (!num::toSigned(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &s)) {
    outOfRange(db, "Value does not fit the getter's type");
    return 0;
  }
  return static_cast<T>(s);
}

void setSigned(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field, std::int64_t v) {
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type != 0) writeValue(db, loc, f, num::signedValue(v));
}

// ---- raw accessors -----------------------------------------------------

// The field for a raw accessor, whose type must be exactly code; false for
// a damaged table record (code 16), which is no caller's mistake.
bool rawField(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field,
              std::uint8_t code, FieldRef *f) {
  EQX_ASSERT(db && loc != 0 && tbl != 0);
  *f = lookupField(db, tbl, field);
  if (f->fields < 0) return false;
  EQX_ASSERT(f->type == code);
  return true;
}

template <class T, std::uint8_t Code>
T rawGet(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field) {
  FieldRef f;
  std::uint64_t v = 0;
  if (!rawField(db, loc, tbl, field, Code, &f)) return 0;
  return readNumber(db, loc, f, &v) ? static_cast<T>(v) : 0;
}

template <class T, std::uint8_t Code>
void rawSet(eQX *db, std::uint64_t loc, std::uint64_t tbl, std::uint8_t field, T v) {
  FieldRef f;
  if (rawField(db, loc, tbl, field, Code, &f)) writeNumber(db, loc, f, v);
}

std::uint16_t storedHash(eQX *db, std::uint64_t loc, const FieldRef &f) {
  std::uint64_t place = placeOf(db, loc, f, L::fieldWidth(f.type));
  return place == 0 ? 0 : eqx::load<std::uint16_t>(at(db, place + L::sslot::hash));
}
}  // namespace

namespace eqx {
std::uint8_t fieldKey(eQX *db, std::uint64_t loc, std::uint64_t tbl, int fields, std::uint8_t field,
                      std::uint64_t *num, const char **text, std::uint32_t *len) {
  FieldRef f;
  f.tbl = tbl;
  f.field = field;
  f.fields = fields;
  if (f.fields < 0 || field >= f.fields) return 0;
  f.type = descType(db, tbl, field);
  if (L::fieldWidth(f.type) == 0) return 0;
  if (L::isSlot(f.type)) {
    *text = readSlot(db, loc, f, len);
    return *text != nullptr ? f.type : 0;
  }
  if (!readNumber(db, loc, f, num)) return 0;
  if (hasMarks(db, loc) && markedAbsent(db, loc, f)) return 0;  // an absent value is not indexed
  return eqx::num::key(f.type, *num, num) ? f.type : 0;  // nor is NaN
}
}  // namespace eqx

extern "C" {

uint32_t eqx_dtSizeTo(eQX *db, uint64_t tbl, uint8_t fieldnum) {
  EQX_ASSERT(db && tbl != 0);
  std::uint32_t off = 0;
  return sizeTo(db, tbl, fieldnum, &off) ? off : 0;
}

uint32_t eqx_dtSize(eQX *db, uint64_t tbl) {
  EQX_ASSERT(db && tbl != 0);
  std::uint32_t size = 0;
  return sizeTo(db, tbl, -1, &size) ? size : 0;
}

void eqx_dataMk(eQX *db, uint64_t loc, uint8_t tbl) {
  std::uint64_t rec = db ? eqx_tableLoc(db, tbl) : 0;
  EQX_ASSERT(db && loc != 0 && tbl != 0 && rec != 0);
  EQX_ASSERT(eqx::inAlloc(db, loc, L::head::size));
  EQX_ASSERT(load64(at(db, loc + L::head::data)) == 0);
  // The block is taken before the head is written; free space changes as
  // a block is taken from it: then a unit.
  if (!eqx::space::noneKept(db)) {
    eqx::Unit unit(db);
    return eqx::makeRecord(db, loc, tbl, eqx_dtSize(db, rec));
  }
  eqx::makeRecord(db, loc, tbl, eqx_dtSize(db, rec));
}

void eqx_dataDel(eQX *db, uint64_t loc, uint64_t tbl) {
  const auto number = static_cast<std::uint8_t>(tbl);
  std::uint64_t rec = db ? eqx_tableLoc(db, number) : 0;
  EQX_ASSERT(db && loc != 0 && number != 0 && rec != 0);
  EQX_ASSERT(eqx::inAlloc(db, loc, L::head::size));
  eqx::Unit unit(db);
  eqx::kiDeleting(db, loc);
  std::uint32_t size = eqx_dtSize(db, rec);
  if (size == 0) EQX_LOG(7, "data: Waring, failed to get tblsize, data might not be freed\n");
  releaseData(db, loc, rec, size);
  eqx::put64(db, loc + L::head::data, 0);
  eqx::put8(db, loc + L::head::flags, 0);  // zero, as a head that was never made
  eqx::put8(db, loc + L::head::table, 0);
}

int8_t eqx_dataRemove(eQX *db, uint64_t loc, uint8_t table) {
  EQX_ASSERT(db && loc != 0 && table != 0);
  const std::uint64_t rec = eqx_tableLoc(db, table);
  if (rec == 0 || !madeFor(db, loc, table)) return noPlace(db, "No record of the table at that location", EQX_ENOREC), -1;
  // Every slot that names it (a record may be filed in both lists, and by
  // the raw calls more than once in one).
  constexpr unsigned kMost = 8;
  std::uint64_t slots[2][kMost];
  unsigned found[2] = {0, 0};
  bool more = false;
  eqx::Slots *maps[2];
  const bool sure = eachSlotNaming(db, loc, table, maps, [&](std::uint8_t nol, std::uint64_t slot) {
    if (found[nol] == kMost) more = true;
    else slots[nol][found[nol]++] = slot;
  });
  if (!sure) return noPlace(db, "Root list damaged, the record stays", EQX_ECORRUPT), -1;
  if (more) return noPlace(db, "Record filed more than 8 times in a list, it stays", EQX_ECORRUPT), -1;
  if (found[0] + found[1] == 0) return noPlace(db, "No record of the table at that location", EQX_ENOREC), -1;
  eqx::Unit unit(db);
  eqx::kiDeleting(db, loc);
  releaseData(db, loc, rec, eqx_dtSize(db, rec));
  for (std::uint8_t nol = 0; nol < L::rpage::lists; nol++)
    for (unsigned k = 0; k < found[nol]; k++) eqx::space::giveSlot(db, slots[nol][k], table, nol);
  eqx::space::giveHead(db, loc, table);
  if (!unit.end(true)) return -1;  // the rollback dropped the maps
  for (eqx::Slots *m : maps)
    if (m != nullptr) m->erase(loc);
  return 0;
}

int8_t eqx_dataFiled(eQX *db, uint64_t loc, uint8_t table) {
  EQX_ASSERT(db && table != 0);
  if (!madeFor(db, loc, table)) return 0;
  bool is = false;
  eqx::Slots *maps[2];
  const bool sure = eachSlotNaming(db, loc, table, maps, [&](std::uint8_t, std::uint64_t) { is = true; });
  return is ? 1 : sure ? 0 : -1;
}

uint8_t eqx_dataGeneration(eQX *db, uint64_t loc) {
  EQX_ASSERT(db);
  return eqx::inAlloc(db, loc, L::head::size) ? static_cast<uint8_t>(L::head::generation(at(db, loc))) : 0;
}

uint8_t eqx_dgu8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return rawGet<uint8_t, EQX_TU8>(db, loc, tbl, field);
}
uint16_t eqx_dgu16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return rawGet<uint16_t, EQX_TU16>(db, loc, tbl, field);
}
uint32_t eqx_dgu32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return rawGet<uint32_t, EQX_TU32>(db, loc, tbl, field);
}
uint64_t eqx_dgu64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return rawGet<uint64_t, EQX_TU64>(db, loc, tbl, field);
}
void eqx_dsu8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint8_t v) {
  rawSet<uint8_t, EQX_TU8>(db, loc, tbl, field, v);
}
void eqx_dsu16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint16_t v) {
  rawSet<uint16_t, EQX_TU16>(db, loc, tbl, field, v);
}
void eqx_dsu32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint32_t v) {
  rawSet<uint32_t, EQX_TU32>(db, loc, tbl, field, v);
}
void eqx_dsu64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint64_t v) {
  rawSet<uint64_t, EQX_TU64>(db, loc, tbl, field, v);
}

char *eqx_dgstr(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  FieldRef f;
  return rawField(db, loc, tbl, field, EQX_TSTR, &f) ? readText(db, loc, f) : nullptr;
}

uint16_t eqx_dgshash(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  FieldRef f;
  return rawField(db, loc, tbl, field, EQX_TSTR, &f) ? storedHash(db, loc, f) : 0;
}

void eqx_dsstr(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, const char *res) {
  FieldRef f;
  bool ok = rawField(db, loc, tbl, field, EQX_TSTR, &f);
  EQX_ASSERT(res);
  if (ok) writeText(db, loc, f, res);
}

void eqx_dataSetU8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint8_t v) {
  setNumber(db, loc, tbl, field, v);
}
void eqx_dataSetU16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint16_t v) {
  setNumber(db, loc, tbl, field, v);
}
void eqx_dataSetU32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint32_t v) {
  setNumber(db, loc, tbl, field, v);
}
void eqx_dataSetU64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint64_t v) {
  setNumber(db, loc, tbl, field, v);
}

void eqx_dataSetS(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, const char *v) {
  FieldRef f = typedField(db, loc, tbl, field);
  EQX_ASSERT(v);
  if (L::isSlot(f.type)) {
    writeSlotValue(db, loc, f, v, std::strlen(v));
  } else if (num::isStrict(f.type)) {
    num::Value value;
    num::parse(f.type, v, &value) ? writeStrict(db, loc, f, value)
                                  : (void)outOfRange(db, "Text is not a number of the field's kind, nothing stored");
  } else if (f.type != 0)
    writeNumber(db, loc, f, widenText(v));
}

int8_t eqx_dataGetS8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getSigned<int8_t>(db, loc, tbl, field);
}
int16_t eqx_dataGetS16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getSigned<int16_t>(db, loc, tbl, field);
}
int32_t eqx_dataGetS32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getSigned<int32_t>(db, loc, tbl, field);
}
int64_t eqx_dataGetS64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getSigned<int64_t>(db, loc, tbl, field);
}
void eqx_dataSetS8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int8_t v) { setSigned(db, loc, tbl, field, v); }
void eqx_dataSetS16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int16_t v) { setSigned(db, loc, tbl, field, v); }
void eqx_dataSetS32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int32_t v) { setSigned(db, loc, tbl, field, v); }
void eqx_dataSetS64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int64_t v) { setSigned(db, loc, tbl, field, v); }

int8_t eqx_dataIsNull(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type == 0) return -1;
  const std::uint64_t place = placeOf(db, loc, f, L::fieldWidth(f.type));
  if (place == 0) return -1;
  if (L::isSlot(f.type)) return load64(at(db, place + L::sslot::text)) == 0 ? 1 : 0;
  return markedAbsent(db, loc, f) ? 1 : 0;
}

void eqx_dataSetNull(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  eqx::Unit unit(db);
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type == 0) return;
  const unsigned width = L::fieldWidth(f.type);
  std::uint64_t place = placeOf(db, loc, f, width);
  if (place == 0) return;
  eqx::kiWriting(db, loc, f.tbl, f.field);
  if (L::isSlot(f.type)) {  // no block: absent, as texts always could be
    eqx::put64(db, place + L::sslot::text, 0);
    eqx::store(eqx::wr(db, place + L::sslot::hash, 2), std::uint16_t(0));
    eqx::kiWritten(db, loc, f.tbl, f.field);
    return;
  }
  if (!hasMarks(db, loc)) {  // the data moves to a block with room for the marks
    std::uint32_t size;
    std::uint64_t base;
    if (!offsetOf(db, f.tbl, static_cast<unsigned>(f.fields), f.fields, &size) || !eqx::recordBase(db, loc, size, &base))
      return;
    const std::uint64_t block = eqx::space::take(db, size + L::head::marksBytes(static_cast<unsigned>(f.fields)));
    if (block == 0) return;
    std::memcpy(eqx::wr(db, block, size), at(db, base), size);  // addresses after the allocation
    const std::uint8_t flags = at(db, loc + L::head::flags)[0];
    if (!(flags & 1)) eqx::space::give(db, base, size);  // the old block
    eqx::put64(db, loc + L::head::data, block);
    eqx::put8(db, loc + L::head::flags, static_cast<std::uint8_t>((flags & ~1u) | (1u << L::head::marksBit)));
    place = placeOf(db, loc, f, width);
  }
  const std::uint64_t m = marksOf(db, loc, f);
  if (m == 0 || place == 0) return;
  *eqx::wr(db, m + f.field / 8, 1) |= static_cast<std::uint8_t>(1u << (f.field % 8));
  storeWidth(eqx::wr(db, place, width), width, 0);  // an absent number reads 0
  eqx::kiWritten(db, loc, f.tbl, f.field);
}

double eqx_dataGetF64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  FieldRef f = typedField(db, loc, tbl, field);
  num::Value value;
  if (f.type == 0 || !readValue(db, loc, f, L::typeF64, &value)) return 0;
  return num::toDouble(value);
}
void eqx_dataSetF64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, double v) {
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type != 0) writeValue(db, loc, f, num::floatValue(v));  // into an integer: only what fits
}

uint8_t eqx_dataGetU8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getNumber<uint8_t>(db, loc, tbl, field);
}
uint16_t eqx_dataGetU16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getNumber<uint16_t>(db, loc, tbl, field);
}
uint32_t eqx_dataGetU32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getNumber<uint32_t>(db, loc, tbl, field);
}
uint64_t eqx_dataGetU64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  return getNumber<uint64_t>(db, loc, tbl, field);
}

char *eqx_dataGetS(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type == 0) return nullptr;
  if (f.type == L::typeString) return readText(db, loc, f);
  if (f.type == L::typeBytes) {  // a text when it holds no zero byte
    std::uint32_t len;
    char *b = readSlot(db, loc, f, &len);
    if (b == nullptr || std::memchr(b, 0, len) == nullptr) return b;
    outOfRange(db, "Byte string holds a zero byte: it is no text");
    return nullptr;
  }
  std::uint64_t v;
  if (!readNumber(db, loc, f, &v)) return nullptr;
  if (!num::isStrict(f.type)) return eqx_itoa(v);
  const std::string t = num::text(num::fromBits(f.type, v));
  std::memcpy(g_numberText, t.c_str(), t.size() + 1);
  return g_numberText;
}

uint32_t eqx_dataHash(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field) {
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type == 0) return 0;
  if (L::isSlot(f.type)) return storedHash(db, loc, f);
  std::uint64_t v = 0;
  return readNumber(db, loc, f, &v) ? static_cast<uint32_t>(v) : 0;
}

const void *eqx_dataGetB(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint32_t *len) {
  EQX_ASSERT(len);
  *len = 0;
  FieldRef f = typedField(db, loc, tbl, field);
  if (f.type == 0) return nullptr;
  if (!L::isSlot(f.type)) {
    outOfRange(db, "A number field holds no bytes");
    return nullptr;
  }
  return readSlot(db, loc, f, len);
}

void eqx_dataSetB(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, const void *p, uint32_t len) {
  EQX_ASSERT(p || len == 0);
  FieldRef f = typedField(db, loc, tbl, field);
  const char *bytes = p ? static_cast<const char *>(p) : "";
  if (f.type == 0) return;
  if (!L::isSlot(f.type))
    outOfRange(db, "A number field holds no bytes, nothing stored");
  else if (f.type == L::typeString && std::memchr(bytes, 0, len) != nullptr)
    outOfRange(db, "A text cannot hold a zero byte, nothing stored");
  else
    writeSlotValue(db, loc, f, bytes, len);
}

}  // extern "C"
