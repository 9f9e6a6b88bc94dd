// eQX/batch: whole records at once: every field of many records decoded in
// one call, and a record made, filled and filed in one.
//
// The table record is checked once per call and its field layout computed
// once; every record head, data block and text is still checked against the
// image, and failures store the same codes and log the same lines as the
// one-field calls.
#include <algorithm>
#include <string>
#include <vector>

#include "catalog.h"
#include "numbers.h"
#include "space.h"
#include "store.h"

using eqx::at;
using eqx::load64;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/batch";
namespace L = eqx::layout;

// A table's fields, checked once: their types, offsets and the data size.
struct Layout {
  unsigned fields = 0;
  std::uint32_t size = 0;
  bool strict = false;  // a signed, floating-point or byte string field: the slower paths
  std::uint8_t type[256];
  std::uint32_t off[256];
};

bool layoutOf(eQX *db, std::uint64_t tbl, Layout *lay) {
  const int fields = eqx::tableFields(db, tbl);
  if (fields < 0) return false;
  lay->fields = static_cast<unsigned>(fields);
  std::uint32_t sum = 0;
  for (unsigned i = 0; i < lay->fields; i++) {
    const std::uint8_t type = eqx::descType(db, tbl, i);
    const unsigned w = L::fieldWidth(type);
    if (w == 0) {
      eqx::noPlace(db, "Field type unrecognized! Database might be corrupted!", EQX_ETYPE);
      return false;
    }
    lay->type[i] = type;
    lay->strict |= type > L::typeString;
    lay->off[i] = sum;
    sum += w;
  }
  lay->size = sum;
  return true;
}

bool dataBase(eQX *db, std::uint64_t rec, const Layout &lay, std::uint64_t *base) {
  return eqx::recordBase(db, rec, lay.size, base);
}

// Field f of a record whose marks are at marks (null: none) is absent.
inline bool absentIn(const std::uint8_t *marks, unsigned f) { return marks && (marks[f / 8] >> (f % 8)) & 1; }

// The record's marks of absent values, or null when it has none (or, after
// logging, when its block cannot hold them, as the one-field calls do).
const std::uint8_t *marksOf(eQX *db, std::uint64_t rec, std::uint64_t base, const Layout &lay) {
  if (!((at(db, rec + L::head::flags)[0] >> L::head::marksBit) & 1)) [[likely]]
    return nullptr;
  std::uint64_t b;
  if (!eqx::recordBase(db, rec, lay.size + L::head::marksBytes(lay.fields), &b)) return nullptr;
  return at(db, base + lay.size);
}

// The fields a batch read gives, in the order asked (every field for the
// whole-record reads), each with its place and how it is read, decided once
// per call; and whether a text's number is wanted.
enum Kind : std::uint8_t { kU8, kU16, kU32, kU64, kS8, kS16, kS32, kS64, kF64, kText, kBytes };

Kind kindOf(std::uint8_t type) {
  switch (type) {
    case EQX_TU8: return kU8;
    case EQX_TU16: return kU16;
    case EQX_TU32: return kU32;
    case EQX_TU64: return kU64;
    case EQX_TS8: return kS8;
    case EQX_TS16: return kS16;
    case EQX_TS32: return kS32;
    case EQX_TS64: return kS64;
    case EQX_TF64: return kF64;
    case EQX_TBYTES: return kBytes;
    default: return kText;
  }
}

struct Want {
  struct Item {  // 8 bytes: indexed by a shift
    std::uint32_t off;
    std::uint8_t field;
    Kind kind;
    std::uint16_t pad;
  };
  unsigned n = 0;
  bool textNumbers = true;
  Item item[256];
  void add(const Layout &lay, std::uint8_t f) { item[n++] = Item{lay.off[f], f, kindOf(lay.type[f]), 0}; }
};

void wantAll(const Layout &lay, Want *w) {
  w->n = 0;
  w->textNumbers = true;
  for (unsigned f = 0; f < lay.fields; f++) w->add(lay, static_cast<std::uint8_t>(f));
}

// The fields asked for, each below the table's count (else code 10, as the
// one-field calls store it); false when one is not.
bool wantSome(eQX *db, std::uint64_t tbl, const Layout &lay, const std::uint8_t *fields, std::uint32_t nf,
              std::uint32_t flags, Want *w) {
  if (nf > 256) return false;
  w->n = 0;
  w->textNumbers = (flags & EQX_RNUMS) != 0;
  for (std::uint32_t j = 0; j < nf; j++) {
    if (fields[j] >= lay.fields) {
      eqx_tfieldType(db, tbl, fields[j]);  // the catalog's message and code 10
      return false;
    }
    w->add(lay, fields[j]);
  }
  return true;
}

// A text or byte string value from the block its slot names (0: none);
// end is the allocated end, read once per call.
inline void slotValue(eQX *db, std::uint64_t end, std::uint64_t block, Kind kind, bool textNumbers, eqx_value *v) {
  if (block == 0) {
    if (kind == kBytes) v->text = EQX_ABSENT;
    return;
  }
  if (kind == kBytes) {
    const std::int64_t len = eqx::bytesLen(db, block);
    if (len < 0) {
      eqx::slotDamaged(db, L::typeBytes);
      return;
    }
    v->text = reinterpret_cast<const char *>(at(db, block + L::bblock::data));
    v->len = static_cast<std::uint32_t>(len);
    return;
  }
  // Inside the allocated part and ending there: a text, as textLen judges.
  const void *nul = eqx::within(end, block, 1) ? std::memchr(at(db, block), 0, end - block) : nullptr;
  if (nul == nullptr) {
    eqx::noPlace(db, "Text location corrupted!", EQX_ECORRUPT);
    return;
  }
  v->text = reinterpret_cast<const char *>(at(db, block));
  v->len = static_cast<std::uint32_t>(static_cast<const std::uint8_t *>(nul) - at(db, block));
  if (textNumbers) v->num = eqx::widenText(v->text);
}

// The wanted fields of the record whose data is at base (checked to hold
// the table's data size); marks: its absent values' marks (only when Marks).
template <bool Marks>
inline void decode(eQX *db, std::uint64_t end, std::uint64_t base, const std::uint8_t *marks, const Want &w,
                   eqx_value *out) {
  const std::uint8_t *data = at(db, base);
  const Want::Item *items = w.item;
  for (unsigned j = 0, n = w.n; j < n; j++) {
    const Want::Item it = items[j];
    const std::uint8_t *p = data + it.off;
    eqx_value &v = out[j];
    if (Marks && it.kind < kText && absentIn(marks, it.field)) {
      v = eqx_value{0, EQX_ABSENT, 0};
      continue;
    }
    std::uint64_t num;
    switch (it.kind) {
      case kU8: num = p[0]; break;
      case kU16: num = eqx::load<std::uint16_t>(p); break;
      case kU32: num = eqx::load<std::uint32_t>(p); break;
      case kU64:
      case kF64: num = load64(p); break;  // a double's bits
      case kS8: num = static_cast<std::uint64_t>(std::int64_t(static_cast<std::int8_t>(p[0]))); break;
      case kS16: num = static_cast<std::uint64_t>(std::int64_t(eqx::load<std::int16_t>(p))); break;
      case kS32: num = static_cast<std::uint64_t>(std::int64_t(eqx::load<std::int32_t>(p))); break;
      case kS64: num = load64(p); break;  // its int64_t bits
      default:
        v = eqx_value{0, nullptr, 0};
        slotValue(db, end, load64(p + L::sslot::text), it.kind, w.textNumbers, &v);
        continue;
    }
    v = eqx_value{num, nullptr, 0};
  }
}

void clearValues(const Want &w, eqx_value *out) {
  for (unsigned j = 0; j < w.n; j++) out[j] = eqx_value{0, nullptr, 0};
}

// One record into its values, every check made with the one-field calls'
// messages and codes: false when it has no data (values cleared).
bool readRecord(eQX *db, std::uint64_t rec, const Layout &lay, const Want &w, eqx_value *out) {
  std::uint64_t base;
  if (!dataBase(db, rec, lay, &base)) {
    clearValues(w, out);
    return false;
  }
  decode<true>(db, eqx::allocEnd(db), base, marksOf(db, rec, base, lay), w, out);
  return true;
}

// The next up to n records of the table through the iterator, each with
// the wanted fields: the body of eqx_rlReadn and eqx_rlReadf. A record is
// checked once: its slot's location, table number and data block against
// the allocated end (read once per run, as reads never move it); anything
// unusual goes the one-record way, which logs and stores what it finds.
std::uint32_t readRecords(eqx_iter *it, std::uint8_t table, const Layout &lay, const Want &w, std::uint64_t *recs,
                          eqx_value *vals, std::uint32_t n, bool keep = false) {
  eQX *db = it->db;
  if (it->loc == 0) return 0;  // set on a table without records
  // The slots come in runs from the list, never more than records are
  // still wanted, so the iterator ends where eqx_rlIterate would leave it.
  std::uint32_t got = 0;
  std::uint64_t slots[256];
  while (got < n) {
    const std::uint8_t before = eqx_errGet(db);
    const std::uint32_t k = eqx_liIteraten(it, slots, std::min<std::uint32_t>(n - got, 256));
    const std::uint8_t walk = eqx_errGet(db);  // damage that ended the run
    db->err = before;
    const std::uint64_t end = eqx::allocEnd(db);
    for (std::uint32_t s = 0; s < k; s++) {
      std::uint64_t rec = load64(at(db, slots[s]));
      if (rec == 0) continue;
      if (!eqx::within(end, rec, L::head::size) || at(db, rec)[L::head::table] != table || L::head::unfiled(at(db, rec)))
          [[unlikely]] {
        rec = eqx::rlRecordAt(db, slots[s], table, keep);  // its message, or the slot blanked
        if (rec == 0) continue;
      }
      recs[got] = rec;
      eqx_value *out = vals + std::uint64_t(got) * w.n;
      got++;
      const std::uint8_t flags = at(db, rec)[L::head::flags];
      std::uint64_t base = rec + L::head::data;
      if (!(flags & 1)) base = load64(at(db, rec + L::head::data));
      const bool sound = (flags & 1) ? lay.size <= L::head::inlineMax : base != 0 && eqx::within(end, base, lay.size);
      if (!sound || (flags >> L::head::marksBit) & 1) [[unlikely]] {
        readRecord(db, rec, lay, w, out);
        continue;
      }
      decode<false>(db, end, base, nullptr, w, out);
    }
    if (walk != 0) db->err = walk;  // last, as when met after the records before it
    if (k == 0 || walk != 0) break;
  }
  return got;
}

// A walk's records lie anywhere in the image, so each read is a few cache
// misses in a row: the head, then the data block the head names, then the
// texts the block names. They are fetched in three steps kAhead records
// apart, ahead of the record being read, so that the misses of many records
// overlap instead of following one another. Fetching reads only what an
// earlier step fetched and checks every location against the allocated end
// first; the read itself still makes every check.
class WalkFetch {
 public:
  static constexpr std::uint32_t kAhead = 16;
  WalkFetch(eQX *db, std::uint64_t end, const Layout &lay, const Want &w, const std::uint64_t *recs, std::uint32_t got)
      : db_(db), end_(end), size_(lay.size), recs_(recs), got_(got) {
    for (unsigned j = 0; j < w.n; j++)
      if (w.item[j].kind >= kText && slots_ < kMaxSlots) slot_[slots_++] = w.item[j].off;
    for (std::uint32_t r = 0; r < std::min(3 * kAhead, got); r++) head(r);
    for (std::uint32_t r = 0; r < std::min(2 * kAhead, got); r++) data(r);
    for (std::uint32_t r = 0; r < std::min(kAhead, got); r++) texts(r);
  }
  // Record i is about to be read: each step moves one record on.
  void step(std::uint32_t i) {
    if (i + 3 * kAhead < got_) head(i + 3 * kAhead);
    if (i + 2 * kAhead < got_) data(i + 2 * kAhead);
    if (i + kAhead < got_) texts(i + kAhead);
  }

 private:
  static constexpr unsigned kMaxSlots = 4, kRing = 2 * kAhead;
  // A text's length is found by a search for its zero byte, whose first
  // load reads this many bytes from its start.
  static constexpr std::uint64_t kTextReach = 32;
  // Inlined always: a call of a function that only fetches, not inlined,
  // has no effect the compiler must keep, and it is dropped.
  [[gnu::always_inline]] void line(std::uint64_t loc, std::uint64_t len) const {
    __builtin_prefetch(at(db_, loc));
    __builtin_prefetch(at(db_, loc + len - 1));  // the same line, or the one it runs into
  }
  [[gnu::always_inline]] void head(std::uint32_t r) const {
    if (eqx::within(end_, recs_[r], L::head::size)) line(recs_[r], L::head::size);
  }
  // The data block of record r (its head fetched kAhead records ago).
  void data(std::uint32_t r) {
    std::uint64_t base = 0;
    if (eqx::within(end_, recs_[r], L::head::size)) {
      const std::uint8_t *h = at(db_, recs_[r]);
      base = (h[L::head::flags] & 1) ? recs_[r] + L::head::data : load64(h + L::head::data);
      if (size_ != 0 && eqx::within(end_, base, size_)) line(base, size_);
      else base = 0;
    }
    base_[r % kRing] = base;
  }
  // The texts asked for of record r (its data block fetched kAhead records ago).
  [[gnu::always_inline]] void texts(std::uint32_t r) const {
    const std::uint64_t base = base_[r % kRing];
    for (unsigned j = 0; base != 0 && j < slots_; j++) {
      const std::uint64_t block = load64(at(db_, base + slot_[j] + L::sslot::text));
      if (eqx::within(end_, block, 1)) line(block, std::min<std::uint64_t>(kTextReach, end_ - block));
    }
  }
  eQX *db_;
  std::uint64_t end_;
  std::uint32_t size_;
  const std::uint64_t *recs_;
  std::uint32_t got_;
  unsigned slots_ = 0;
  std::uint32_t slot_[kMaxSlots];
  std::uint64_t base_[kRing] = {};
};

// The numbers vals gives as EQX_ABSENT, marked in the filled record rec,
// whose data block was made with room for the marks.
[[gnu::cold]] void markAbsent(eQX *db, std::uint64_t base, const Layout &lay, const eqx_value *vals) {
  for (unsigned f = 0; f < lay.fields; f++)
    if (vals[f].text == EQX_ABSENT && !L::isSlot(lay.type[f]))
      *eqx::wr(db, base + lay.size + f / 8, 1) |= static_cast<std::uint8_t>(1u << (f % 8));
}

// True when vals gives an absent number: the record is made with marks.
bool anyAbsent(const Layout &lay, const eqx_value *vals) {
  for (unsigned f = 0; f < lay.fields; f++)
    if (vals[f].text == EQX_ABSENT && !L::isSlot(lay.type[f])) [[unlikely]]
      return true;
  return false;
}

// Fills the fresh record rec from vals, as the typed setters would; false
// when it has no data block (no space for it) or a text found no space.
bool fill(eQX *db, std::uint64_t rec, std::uint64_t tbl, const Layout &lay, const eqx_value *vals) {
  std::uint64_t base;
  if (!dataBase(db, rec, lay, &base)) return false;
  bool absent = false;  // an absent number: marked once the rest is in place
  for (unsigned f = 0; f < lay.fields; f++) {
    const eqx_value &v = vals[f];
    const auto field = static_cast<std::uint8_t>(f);
    if (lay.strict && eqx::num::isStrict(lay.type[f])) {  // what fits the type, or no record
      if (v.text == EQX_ABSENT) {
        absent = true;
        continue;
      }
      eqx::num::Value value = eqx::num::isFloat(lay.type[f])
                                  ? eqx::num::fromBits(lay.type[f], v.num)
                                  : eqx::num::signedValue(static_cast<std::int64_t>(v.num));
      std::uint64_t raw;
      if ((v.text && !eqx::num::parse(lay.type[f], v.text, &value)) || !eqx::num::toBits(lay.type[f], value, &raw)) {
        eqx::noPlace(db, "Value does not fit the field's type", EQX_ERANGE);
        return false;
      }
      eqx::storeWidth(eqx::wr(db, base + lay.off[f], L::fieldWidth(lay.type[f])), L::fieldWidth(lay.type[f]), raw);
      eqx::kiWritten(db, rec, tbl, field);
      continue;
    }
    if (!L::isSlot(lay.type[f])) {
      std::uint64_t n = v.num;
      if (v.text != nullptr) [[unlikely]] {
        if (v.text == EQX_ABSENT) {
          absent = true;
          continue;
        }
        n = eqx::widenText(v.text);
      }
      eqx::storeWidth(eqx::wr(db, base + lay.off[f], L::fieldWidth(lay.type[f])), L::fieldWidth(lay.type[f]), n);
      eqx::kiWritten(db, rec, tbl, field);
      continue;
    }
    if (v.text == nullptr || v.text == EQX_ABSENT) continue;  // no text: absent
    // A location, not an address: the text's allocation may move the image.
    if (lay.type[f] == L::typeBytes ? !eqx::writeSlot(db, base + lay.off[f], L::typeBytes, v.text, v.len)
                                    : !eqx::writeSlotText(db, base + lay.off[f], v.text))
      return false;
    eqx::kiWritten(db, rec, tbl, field);
  }
  if (absent) [[unlikely]]
    markAbsent(db, base, lay, vals);
  return true;
}

// The caller's values with every text that lies in the image copied out of
// it: the first allocation may move the image and free the old one, and
// the batch reads hand out exactly such texts. vals itself when none does.
class CallerTexts {
 public:
  const eqx_value *take(const eQX *db, const Layout &lay, const eqx_value *vals, std::uint64_t count) {
    std::uint64_t k = 0;
    while (k < count && !inImage(db, vals[k])) k++;
    if (k == count) return vals;
    std::size_t need = 0;  // reserved whole, so that the copies never move
    for (std::uint64_t j = k; j < count; j++)
      if (inImage(db, vals[j])) need += length(lay, vals[j], j) + 1;
    bytes_.reserve(need);
    own_.assign(vals, vals + count);
    for (; k < count; k++) {
      if (!inImage(db, vals[k])) continue;
      own_[k].text = bytes_.data() + bytes_.size();
      bytes_.append(vals[k].text, length(lay, vals[k], k)).push_back('\0');
    }
    return own_.data();
  }

 private:
  static bool inImage(const eQX *db, const eqx_value &v) { return v.text && eqx::inImage(db, v.text); }
  // A byte string's bytes are len long; a text's (or number's) end at a zero byte.
  static std::size_t length(const Layout &lay, const eqx_value &v, std::uint64_t k) {
    return lay.type[k % lay.fields] == L::typeBytes ? v.len : std::strlen(v.text);
  }
  std::vector<eqx_value> own_;
  std::string bytes_;
};

// Every field of the next up to n records: eqx_rlReadn, the slots of
// moved records blanked or (keep) left as they are.
std::uint32_t readAll(eqx_iter *it, std::uint8_t table, std::uint64_t tbl, std::uint64_t *recs, eqx_value *vals,
                      std::uint32_t n, bool keep) {
  Layout lay;
  Want w;
  if (n == 0 || !layoutOf(it->db, tbl, &lay)) return 0;
  wantAll(lay, &w);
  return readRecords(it, table, lay, w, recs, vals, n, keep);
}

// A record that could not be filled is not filed: it stays an unfiled head.
std::uint64_t insertOne(eQX *db, std::uint8_t table, std::uint64_t tbl, const Layout &lay,
                        const eqx_value *vals, std::uint8_t nol) {
  const std::uint64_t rec = eqx::space::takeHead(db, table);  // zero but for a reused head's generation
  if (rec == 0) return 0;
  if (anyAbsent(lay, vals)) [[unlikely]] {  // a data block with the marks after the fields
    eqx::put8(db, rec + L::head::table, table);
    const std::uint64_t block = eqx::space::take(db, lay.size + L::head::marksBytes(lay.fields));
    if (block == 0) return 0;
    eqx::put64(db, rec + L::head::data, block);
    const unsigned bits = 1u << L::head::marksBit | 1u << L::head::unfiledBit;
    eqx::put8(db, rec + L::head::flags, static_cast<std::uint8_t>(at(db, rec + L::head::flags)[0] | bits));
  } else {
    eqx::makeRecord(db, rec, table, lay.size);  // eqx_dataMk, the size already known
  }
  if (!fill(db, rec, tbl, lay, vals)) return 0;
  eqx_rlAdd(db, rec, nol);
  return rec;
}
}  // namespace

namespace eqx {
std::uint32_t rlReadnKeeping(eqx_iter *it, std::uint8_t table, std::uint64_t tbl, std::uint64_t *recs, eqx_value *vals,
                             std::uint32_t n) {
  EQX_ASSERT(it && it->db && tbl != 0 && (n == 0 || (recs && vals)));
  return readAll(it, table, tbl, recs, vals, n, true);
}
}  // namespace eqx

extern "C" {

const char eqx_absent[1] = {0};

int8_t eqx_dataRead(eQX *db, uint64_t loc, uint64_t tbl, eqx_value *vals) {
  EQX_ASSERT(db && loc != 0 && tbl != 0 && vals);
  Layout lay;
  Want w;
  if (!layoutOf(db, tbl, &lay)) return -1;
  wantAll(lay, &w);
  return readRecord(db, loc, lay, w, vals) ? 0 : -1;
}

int8_t eqx_dataReadf(eQX *db, uint64_t loc, uint64_t tbl, const uint8_t *fields, uint32_t nf, uint32_t flags,
                     eqx_value *vals) {
  EQX_ASSERT(db && loc != 0 && tbl != 0 && (nf == 0 || (fields && vals)) && nf <= 256);
  Layout lay;
  Want w;
  if (!layoutOf(db, tbl, &lay) || !wantSome(db, tbl, lay, fields, nf, flags, &w)) return -1;
  return readRecord(db, loc, lay, w, vals) ? 0 : -1;
}

uint32_t eqx_rlReadn(eqx_iter *it, uint8_t table, uint64_t tbl, uint64_t *recs, eqx_value *vals, uint32_t n) {
  EQX_ASSERT(it && it->db && tbl != 0 && (n == 0 || (recs && vals)));
  return readAll(it, table, tbl, recs, vals, n, false);
}

uint32_t eqx_rlReadf(eqx_iter *it, uint8_t table, uint64_t tbl, const uint8_t *fields, uint32_t nf, uint32_t flags,
                     uint64_t *recs, eqx_value *vals, uint32_t n) {
  EQX_ASSERT(it && it->db && tbl != 0 && (n == 0 || recs) && (nf == 0 || fields) && (n == 0 || nf == 0 || vals) &&
             nf <= 256);
  Layout lay;
  Want w;
  if (n == 0 || !layoutOf(it->db, tbl, &lay) || !wantSome(it->db, tbl, lay, fields, nf, flags, &w)) return 0;
  return readRecords(it, table, lay, w, recs, vals, n);
}

uint32_t eqx_kiReadf(eqx_kiter *it, uint64_t tbl, const uint8_t *fields, uint32_t nf, uint32_t flags, uint64_t *recs,
                     eqx_value *vals, uint32_t n) {
  EQX_ASSERT(it && it->db && tbl != 0 && (n == 0 || recs) && (nf == 0 || fields) && (n == 0 || nf == 0 || vals) &&
             nf <= 256);
  eQX *db = it->db;
  Layout lay;
  Want w;
  if (n == 0 || !layoutOf(db, tbl, &lay) || !wantSome(db, tbl, lay, fields, nf, flags, &w)) return 0;
  const std::uint32_t got = eqx_kiNextn(it, recs, n);
  const std::uint64_t end = eqx::allocEnd(db);
  const std::uint8_t table = eqx::tableNumber(db, tbl);
  WalkFetch fetch(db, end, lay, w, recs, got);
  for (std::uint32_t i = 0; i < got; i++) {
    fetch.step(i);
    eqx_value *out = vals + std::uint64_t(i) * w.n;
    const std::uint64_t rec = recs[i];
    if (table == 0 || !eqx::within(end, rec, L::head::size) || at(db, rec)[L::head::table] != table) [[unlikely]] {
      clearValues(w, out);
      eqx::noPlace(db, "Key index entry names a record of another table", EQX_ECORRUPT);
      continue;
    }
    readRecord(db, rec, lay, w, out);
  }
  return got;
}

uint64_t eqx_dataInsert(eQX *db, uint8_t table, const eqx_value *vals, uint8_t nol) {
  const std::uint64_t tbl = db ? eqx_tableLoc(db, table) : 0;
  EQX_ASSERT(db && table != 0 && tbl != 0 && vals && nol < L::rpage::lists);
  Layout lay;
  if (!layoutOf(db, tbl, &lay)) return 0;
  CallerTexts texts;
  eqx::Unit unit(db);
  const std::uint64_t rec = insertOne(db, table, tbl, lay, texts.take(db, lay, vals, lay.fields), nol);
  return unit.end(rec != 0) ? rec : 0;
}

uint32_t eqx_dataInsertn(eQX *db, uint8_t table, const eqx_value *vals, uint32_t n, uint8_t nol,
                         uint64_t *recs) {
  const std::uint64_t tbl = db ? eqx_tableLoc(db, table) : 0;
  EQX_ASSERT(db && table != 0 && tbl != 0 && (n == 0 || vals) && nol < L::rpage::lists);
  Layout lay;
  if (n == 0 || !layoutOf(db, tbl, &lay)) return 0;
  CallerTexts texts;
  vals = texts.take(db, lay, vals, std::uint64_t(n) * lay.fields);
  eqx::Unit unit(db);
  std::uint32_t done = 0;
  for (; done < n; done++) {
    const std::uint64_t rec = insertOne(db, table, tbl, lay, vals + std::uint64_t(done) * lay.fields, nol);
    if (rec == 0) break;
    if (recs) recs[done] = rec;
  }
  return unit.end(done == n) ? done : 0;  // all of them or none
}

}  // extern "C"
