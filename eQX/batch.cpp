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

void decode(eQX *db, std::uint64_t rec, std::uint64_t base, const Layout &lay, eqx_value *out) {
  const std::uint8_t *marks = marksOf(db, rec, base, lay);  // any number can be absent
  for (unsigned f = 0; f < lay.fields; f++) {
    const std::uint8_t *p = at(db, base + lay.off[f]);
    eqx_value &v = out[f];
    v = eqx_value{0, nullptr, 0};
    if (!L::isSlot(lay.type[f])) {
      if (absentIn(marks, f)) [[unlikely]] {
        v.text = EQX_ABSENT;
        continue;
      }
      v.num = eqx::loadWidth(p, L::fieldWidth(lay.type[f]));
      if (lay.strict && eqx::num::isSigned(lay.type[f]))  // its value's int64_t bits
        v.num = static_cast<std::uint64_t>(eqx::num::fromBits(lay.type[f], v.num).s);
      continue;
    }
    const std::uint64_t text = load64(p + L::sslot::text);
    if (text == 0) {
      if (lay.type[f] == L::typeBytes) v.text = EQX_ABSENT;
      continue;
    }
    if (lay.type[f] == L::typeBytes) {
      const std::int64_t len = eqx::bytesLen(db, text);
      if (len < 0) {
        eqx::slotDamaged(db, L::typeBytes);
        continue;
      }
      v.text = reinterpret_cast<const char *>(at(db, text + L::bblock::data));
      v.len = static_cast<std::uint32_t>(len);
      continue;
    }
    const std::int64_t len = eqx::textLen(db, text);
    if (len < 0) {
      eqx::noPlace(db, "Text location corrupted!", EQX_ECORRUPT);
      continue;
    }
    v.text = reinterpret_cast<const char *>(at(db, text));
    v.len = static_cast<std::uint32_t>(len);
    v.num = eqx::widenText(v.text);
  }
}

void clearValues(const Layout &lay, eqx_value *out) {
  for (unsigned f = 0; f < lay.fields; f++) out[f] = eqx_value{0, nullptr, 0};
}

// The numbers vals gives as EQX_ABSENT, marked in the filled record rec.
[[gnu::cold]] bool markAbsent(eQX *db, std::uint64_t rec, std::uint64_t tbl, const Layout &lay, const eqx_value *vals) {
  for (unsigned f = 0; f < lay.fields; f++) {
    if (vals[f].text != EQX_ABSENT || L::isSlot(lay.type[f])) continue;
    eqx_dataSetNull(db, rec, tbl, static_cast<std::uint8_t>(f));  // may move the record's data
    if (eqx::unitFailing(db)) return false;
  }
  return true;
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
    return markAbsent(db, rec, tbl, lay, vals);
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

// A record that could not be filled is not filed: it stays an unfiled head.
std::uint64_t insertOne(eQX *db, std::uint8_t table, std::uint64_t tbl, const Layout &lay,
                        const eqx_value *vals, std::uint8_t nol) {
  const std::uint64_t rec = eqx_alloc(db, L::head::size);
  if (rec == 0) return 0;
  eqx::makeRecord(db, rec, table, lay.size);  // eqx_dataMk, the size already known
  if (!fill(db, rec, tbl, lay, vals)) return 0;
  eqx_rlAdd(db, rec, nol);
  return rec;
}
}  // namespace

extern "C" {

const char eqx_absent[1] = {0};

int8_t eqx_dataRead(eQX *db, uint64_t loc, uint64_t tbl, eqx_value *vals) {
  EQX_ASSERT(db && loc != 0 && tbl != 0 && vals);
  Layout lay;
  if (!layoutOf(db, tbl, &lay)) return -1;
  std::uint64_t base;
  if (!dataBase(db, loc, lay, &base)) {
    clearValues(lay, vals);
    return -1;
  }
  decode(db, loc, base, lay, vals);
  return 0;
}

uint32_t eqx_rlReadn(eqx_iter *it, uint8_t table, uint64_t tbl, uint64_t *recs, eqx_value *vals, uint32_t n) {
  EQX_ASSERT(it && it->db && tbl != 0 && (n == 0 || (recs && vals)));
  eQX *db = it->db;
  Layout lay;
  if (n == 0 || !layoutOf(db, tbl, &lay)) return 0;
  if (it->loc == 0) return 0;  // set on a table without records
  // The slots come in runs from the list, never more than records are
  // still wanted, so the iterator ends where eqx_rlIterate would leave it.
  std::uint32_t got = 0;
  std::uint64_t slots[64];
  while (got < n) {
    const std::uint8_t before = eqx_errGet(db);
    const std::uint32_t k = eqx_liIteraten(it, slots, std::min<std::uint32_t>(n - got, 64));
    const std::uint8_t walk = eqx_errGet(db);  // damage that ended the run
    db->err = before;
    for (std::uint32_t s = 0; s < k; s++) {
      const std::uint64_t rec = eqx::rlRecordAt(db, slots[s], table);
      if (rec == 0) continue;
      recs[got] = rec;
      eqx_value *out = vals + std::uint64_t(got) * lay.fields;
      std::uint64_t base;
      if (dataBase(db, rec, lay, &base)) {
        decode(db, rec, base, lay, out);
      } else {
        clearValues(lay, out);
      }
      got++;
    }
    if (walk != 0) db->err = walk;  // last, as when met after the records before it
    if (k == 0 || walk != 0) break;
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
