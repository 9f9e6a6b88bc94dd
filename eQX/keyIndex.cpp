// eQX/keyIndex: ordered indexes of a table field's values: the directory,
// keys and probes, and keeping every index exact as records change.
//
// A record's key is its field's value (a number's ordered word, a text's
// bytes, a byte string's key text: its bytes with each zero byte followed
// by 0xFF and a zero byte at the end, which sorts as the bytes) with the
// record's location: keys are unique and sort as the values do. Every write
// of an indexed field takes the record's old entry out before it and files
// the new one after it, in the same unit, so an index holds exactly its
// records' current keys; eqx_verify compares each index with its table.
// Indexes are B+trees (eQX/keyTree); an index of the burst-trie layout that
// earlier releases wrote (eQX/keyTrie) is read as it is, and built anew at
// the first writable open or the first write that reaches it.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "catalog.h"
#include "keyIndex.h"
#include "keyTree.h"
#include "numbers.h"
#include "space.h"
#include "store.h"

using eqx::at;
using eqx::inAlloc;
using eqx::load64;
using eqx::store64;
using eqx::kidx::bytesKey;
using eqx::kidx::compare;
using eqx::kidx::corrupted;
using eqx::kidx::currentKey;
using eqx::kidx::Index;
using eqx::kidx::Key;
using eqx::kidx::openIndex;

namespace {
constexpr const char kMod[] = "eQX/keyIndex";
namespace L = eqx::layout;
namespace KD = eqx::layout::kdir;
namespace KH = eqx::layout::khead;
}  // namespace

namespace eqx::kidx {

bool corrupted(eQX *db, const char *what) {
  EQX_LOG(5, "kindex: %s, database corrupted!\n", what);
  eqx_errSet(db, EQX_ECORRUPT);
  return false;
}

std::string bytesKey(const char *p, std::size_t len) {
  std::string s;
  s.reserve(len + 1);
  for (std::size_t i = 0; i < len; i++) {
    s.push_back(p[i]);
    if (p[i] == '\0') s.push_back('\xFF');
  }
  s.push_back('\0');
  return s;
}

int compare(const Key &a, const Key &b) {
  if (!a.text) {
    if (a.num != b.num) return a.num < b.num ? -1 : 1;
  } else if (int c = a.s.compare(b.s)) {
    return c < 0 ? -1 : 1;  // byte order; a text sorts before its extensions
  }
  return a.rec < b.rec ? -1 : a.rec > b.rec ? 1 : 0;
}

// The index head at loc, checked, with its table's record: false (code 16)
// for a damaged head, false without a code when its field changed type.
bool openIndex(eQX *db, std::uint64_t loc, Index *ix) {
  if (!inAlloc(db, loc, KH::size) || at(db, loc)[KH::marker] != KH::markerValue)
    return corrupted(db, "Index head damaged");
  ix->db = db;
  ix->head = loc;
  ix->table = at(db, loc)[KH::table];
  ix->field = at(db, loc)[KH::field];
  ix->type = at(db, loc)[KH::type];
  if (ix->table == 0 || L::fieldWidth(ix->type) == 0) return corrupted(db, "Index head names no table");
  // Walks open the index once per record: the catalog's checks inline, with
  // the catalog's own calls (and their messages) when one fails.
  const std::uint64_t idx = load64(at(db, L::hdr::tableIndex));
  ix->tbl = inAlloc(db, idx, L::tindex::size) && at(db, idx)[L::tindex::count] >= ix->table
                ? load64(at(db, idx + L::tindex::slot(ix->table - 1u)))
                : 0;
  const unsigned fields = inAlloc(db, ix->tbl, L::trec::desc(0)) ? at(db, ix->tbl)[L::trec::fieldCount] : 0;
  if (fields != 0 && inAlloc(db, ix->tbl, L::trec::size(fields))) {
    ix->fields = static_cast<int>(fields);
  } else {
    ix->tbl = eqx_tableLoc(db, ix->table);
    if (ix->tbl == 0) return corrupted(db, "Index head names no table");
    ix->fields = eqx::tableFields(db, ix->tbl);
  }
  if (ix->fields < 0) return false;
  return ix->field < ix->fields && eqx::descType(db, ix->tbl, ix->field) == ix->type;
}

// True when rec is a record the index may hold: one of its table, filed.
bool filedIn(const Index &ix, std::uint64_t rec) {
  return inAlloc(ix.db, rec, L::head::size) && at(ix.db, rec)[L::head::table] == ix.table && !L::head::unfiled(at(ix.db, rec));
}

// The record's current key in this index; false when it has none (another
// table, deleted, unfiled, no text).
bool currentKey(const Index &ix, std::uint64_t rec, Key *k) {
  eQX *db = ix.db;
  if (!filedIn(ix, rec)) return false;
  std::uint64_t num = 0;
  const char *text = nullptr;
  std::uint32_t len = 0;
  if (eqx::fieldKey(db, rec, ix.tbl, ix.fields, ix.field, &num, &text, &len) != ix.type) return false;
  k->text = ix.text();
  k->rec = rec;
  if (ix.type == L::typeBytes) {
    k->s = bytesKey(text, len);
  } else if (k->text) {
    k->s.assign(text, len);
  } else {
    k->num = num;
  }
  return true;
}

bool exact(const Index &ix) { return (at(ix.db, ix.tbl + L::trec::desc(ix.field))[0] >> L::trec::exactBit) & 1; }

bool isTrie(const Index &ix) {
  const std::uint64_t root = load64(at(ix.db, ix.head + KH::root));
  if (!inAlloc(ix.db, root, 1)) return false;  // none, or damage (reported where it is used)
  const std::uint8_t m = at(ix.db, root)[0];
  return m == L::tpage::markerValue || m == L::kbucket::markerValue;
}

}  // namespace eqx::kidx

namespace {

// ---- the directory ---------------------------------------------------------

std::uint64_t directory(eQX *db) {
  const std::uint64_t word = eqx::keyDirectoryWord(db);
  const std::uint64_t dir = word ? load64(at(db, word)) : 0;
  if (dir == 0) return 0;
  if (!inAlloc(db, dir, KD::size(0)) || at(db, dir)[KD::marker] != KD::markerValue ||
      !inAlloc(db, dir, KD::size(at(db, dir)[KD::capacity])) ||
      at(db, dir)[KD::count] > at(db, dir)[KD::capacity]) {
    corrupted(db, "Index directory damaged");
    return 0;
  }
  return dir;
}

// The index head of (table, field), 0 when there is none.
std::uint64_t findHead(eQX *db, std::uint8_t table, std::uint8_t field, unsigned *slot = nullptr) {
  const std::uint64_t dir = directory(db);
  if (dir == 0) return 0;
  const unsigned n = at(db, dir)[KD::count];
  for (unsigned i = 0; i < n; i++) {
    const std::uint8_t *e = at(db, dir + KD::entry(i));
    if (e[KD::eTable] == table && e[KD::eField] == field) {
      if (slot) *slot = i;
      return load64(e + KD::eHead);
    }
  }
  return 0;
}

// Adds (table, field, head) to the directory, or replaces the head of an
// existing entry; the count (or the entry's head word) is the commit.
bool registerHead(eQX *db, std::uint8_t table, std::uint8_t field, std::uint64_t head) {
  unsigned slot;
  if (findHead(db, table, field, &slot) != 0) {
    eqx::put64(db, directory(db) + KD::entry(slot) + KD::eHead, head);
    return true;
  }
  std::uint64_t dir = directory(db);
  if (dir == 0 && eqx::hasKeyIndexes(db)) return false;  // damaged
  const unsigned n = dir ? at(db, dir)[KD::count] : 0;
  const unsigned cap = dir ? at(db, dir)[KD::capacity] : 0;
  if (n == cap) {
    if (cap == KD::maxCapacity) {
      EQX_LOG(5, "kindex: The index directory is full\n");
      return false;
    }
    const unsigned ncap = cap == 0 ? KD::firstCapacity : std::min(2 * cap, KD::maxCapacity);
    const std::uint64_t fresh = eqx::space::take(db, static_cast<std::uint32_t>(KD::size(ncap)));
    if (fresh == 0) return false;
    std::uint8_t *f = eqx::wr(db, fresh, KD::size(ncap));
    f[KD::marker] = KD::markerValue;
    f[KD::capacity] = static_cast<std::uint8_t>(ncap);
    f[KD::count] = static_cast<std::uint8_t>(n);
    if (dir) std::memcpy(f + KD::entry(0), at(db, dir + KD::entry(0)), 10ull * n);
    if (eqx::rlTree(db, 0) == 0) return false;  // the directory's word lives in that page
    const std::uint64_t word = eqx::keyDirectoryWord(db);
    if (word == 0) return corrupted(db, "Root list 0 names no whole tree page");  // never a write through it
    eqx::put64(db, word, fresh);  // the new directory is in place
    if (dir) eqx::space::give(db, dir, KD::size(cap));
    dir = fresh;
  }
  std::uint8_t *e = eqx::wr(db, dir + KD::entry(n), 10);
  e[KD::eTable] = table;
  e[KD::eField] = field;
  store64(e + KD::eHead, head);
  eqx::put8(db, dir + KD::count, static_cast<std::uint8_t>(n + 1));
  return true;
}

// Sorts keys and drops repeats (a record filed in both root lists).
void order(std::vector<Key> *keys) {
  std::sort(keys->begin(), keys->end(), [](const Key &a, const Key &c) { return compare(a, c) < 0; });
  keys->erase(std::unique(keys->begin(), keys->end(), [](const Key &a, const Key &c) { return compare(a, c) == 0; }),
              keys->end());
}

// The B+tree of an index, and a key as the tree holds it: a number's
// ordered word, a text's bytes or a byte string's key text.
eqx::ktree::Tree treeOf(const Index &ix) { return eqx::ktree::Tree{ix.db, ix.head + KH::root, !ix.text()}; }

// key's bytes as the tree takes them; a number's word goes to word.
eqx::ktree::Key treeKey(const Key &key, std::uint8_t *word) {
  if (key.text)
    return eqx::ktree::Key{reinterpret_cast<const std::uint8_t *>(key.s.data()), static_cast<std::uint32_t>(key.s.size()), key.rec};
  store64(word, key.num);
  return eqx::ktree::Key{word, 8, key.rec};
}

struct TreeKey {
  std::uint8_t word[8];
  eqx::ktree::Key k;
  explicit TreeKey(const Key &key) : k(treeKey(key, word)) {}
  TreeKey(const TreeKey &) = delete;
  TreeKey &operator=(const TreeKey &) = delete;
};

// The probe for a key converted to the index's field type.
Key probeU64(const Index &ix, std::uint64_t v) {
  Key k;
  k.text = ix.text();
  if (k.text) {
    k.s = eqx_itoa(v);
    if (ix.type == L::typeBytes) k.s = bytesKey(k.s.data(), k.s.size());
  } else if (eqx::num::isStrict(ix.type)) {  // a signed index takes v as int64_t, a float one as a number
    if (eqx::num::isFloat(ix.type)) {
      const double d = static_cast<double>(v);
      std::memcpy(&v, &d, 8);
    }
    eqx::num::key(eqx::num::isFloat(ix.type) ? ix.type : eqx::layout::typeS64, v, &k.num);
  } else {
    const unsigned w = L::fieldWidth(ix.type);
    k.num = w >= 8 ? v : v & ((1ull << (8 * w)) - 1);
  }
  return k;
}

Key probeS(const Index &ix, const char *s) {
  if (ix.text()) {
    Key k;
    k.text = true;
    k.s = ix.type == L::typeBytes ? bytesKey(s, std::strlen(s)) : s;
    return k;
  }
  if (eqx::num::isStrict(ix.type)) {  // parsed by the field's kind; NaN and junk find nothing
    Key k;
    eqx::num::Value v;
    std::uint64_t raw;
    if (!eqx::num::parse(ix.type, s, &v) || !eqx::num::toBits(eqx::num::isFloat(ix.type) ? ix.type : eqx::layout::typeS64, v, &raw) ||
        !eqx::num::key(eqx::num::isFloat(ix.type) ? ix.type : eqx::layout::typeS64, raw, &k.num))
      k.none = true;
    return k;
  }
  return probeU64(ix, eqx::widenText(s));  // as eqx_dataSetS parses a text into a number field
}

// A key of len bytes: a byte string's as it is, a text's or number's as a
// text (a zero byte in it matches no text).
Key probeB(const Index &ix, const char *p, std::uint32_t len) {
  Key k;
  if (ix.type == L::typeBytes) {
    k.text = true;
    k.s = bytesKey(p, len);
    return k;
  }
  if (std::memchr(p, 0, len) != nullptr) {
    k.text = ix.text();
    k.none = true;
    return k;
  }
  return probeS(ix, std::string(p, len).c_str());
}

// The index of every record of the table filed in either root list, built
// whole from their keys sorted once (full leaves bottom-up, inner pages
// above them): *root, 0 when there are none; false without space.
bool buildAll(const Index &ix, std::uint64_t *root) {
  std::vector<Key> keys;
  for (std::uint8_t nol = 0; nol < L::rpage::lists; nol++) {
    eqx_iter it;
    if (eqx_rlIterinit(ix.db, nol, ix.table, &it) != 0) continue;
    for (std::uint64_t rec; (rec = eqx_rlIterate(&it, ix.table)) != 0;) {
      Key k;
      if (currentKey(ix, rec, &k)) keys.push_back(std::move(k));
    }
  }
  order(&keys);  // a record filed twice is one entry
  std::vector<std::array<std::uint8_t, 8>> words(keys.size());
  std::vector<eqx::ktree::Key> tk(keys.size());
  for (std::size_t i = 0; i < keys.size(); i++) tk[i] = treeKey(keys[i], words[i].data());
  return eqx::ktree::build(ix.db, !ix.text(), tk, root);
}

// Builds the index from its records, in the B+tree layout with exact
// entries: a new index, or one an older release wrote. False without space
// (the unit it joins is then taken back).
bool rebuild(const Index &ix) {
  eqx::Unit unit(ix.db);
  std::uint64_t root;
  if (!buildAll(ix, &root)) return unit.end(false);
  eqx::put64(ix.db, ix.head + KH::root, root);
  eqx_boolSet(ix.db, ix.tbl + L::trec::desc(ix.field), L::trec::exactBit, 1);
  return unit.end(true);
}

// Takes the record's entry out (before a write changes its key) or files
// it under its current key (after), if it has one; a change that cannot be
// made fails the write that needed it, which is taken back with it.
void change(const Index &ix, std::uint64_t rec, bool out) {
  Key k;
  bool ok = true;
  if (eqx::kidx::isTrie(ix) || !eqx::kidx::exact(ix)) ok = rebuild(ix);
  if (ok && currentKey(ix, rec, &k)) {
    const TreeKey tk(k);
    ok = out ? eqx::ktree::remove(treeOf(ix), tk.k) : eqx::ktree::insert(treeOf(ix), tk.k);
  }
  if (ok) return;
  EQX_LOG(5, "kindex: Could not %s record %lu\n", out ? "take out of the index" : "index", rec);
  eqx::unitFailed(ix.db);
}

void unindex(const Index &ix, std::uint64_t rec) { change(ix, rec, true); }
void index(const Index &ix, std::uint64_t rec) { change(ix, rec, false); }

// True when the record's current key is k's value.
bool holdsKey(const Index &ix, std::uint64_t rec, const eqx::ktree::Key &k) {
  if (ix.type != L::typeBytes) {  // a number's word or a text's bytes, read in place
    if (!eqx::kidx::filedIn(ix, rec)) return false;
    std::uint64_t num = 0;
    const char *text = nullptr;
    std::uint32_t len = 0;
    if (eqx::fieldKey(ix.db, rec, ix.tbl, ix.fields, ix.field, &num, &text, &len) != ix.type) return false;
    if (!ix.text()) return k.n == 8 && load64(k.p) == num;
    return len == k.n && (len == 0 || std::memcmp(text, k.p, len) == 0);
  }
  Key cur;
  if (!currentKey(ix, rec, &cur)) return false;
  const TreeKey tk(cur);
  return tk.k.n == k.n && (k.n == 0 || std::memcmp(tk.k.p, k.p, k.n) == 0);
}

// The record the index gives for probe p: the first with its key. The find
// reads that the record holds the key (the caller reads it next anyway): a
// damaged entry never answers, and is reported.
std::uint64_t findProbe(const Index &ix, const Key &p) {
  if (eqx::kidx::isTrie(ix)) return eqx::ktrie::find(ix, p);
  const TreeKey tk(p);
  const std::uint64_t rec = eqx::ktree::find(treeOf(ix), tk.k);
  if (rec == 0 || holdsKey(ix, rec, tk.k)) return rec;
  // A stale entry of an index not vouched for is no damage; the records
  // under the key are then looked for among the rest.
  if (eqx::kidx::exact(ix)) return corrupted(ix.db, "Index entry is not its record's key"), 0;
  eqx_kiter it{};
  it.db = ix.db;
  it.index = ix.head;
  if (!eqx::ktree::seek(treeOf(ix), tk.k, &it)) return 0;
  for (;;) {  // ends at the key's last entry, or where the leaf chain is damaged
    eqx::ktree::Key at;
    std::uint64_t got;
    if (eqx::ktree::next(treeOf(ix), &it, &got, 1, &at) != 1 || at.n != tk.k.n || std::memcmp(at.p, tk.k.p, at.n) != 0)
      return 0;
    if (holdsKey(ix, got, tk.k)) return got;
  }
  return 0;
}

using eqx::tableNumber;

// True when a write to rec may change an index: a record no list files
// has no entries (eqx_rlAdd files them).
bool indexed(eQX *db, std::uint64_t rec) { return inAlloc(db, rec, L::head::size) && !L::head::unfiled(at(db, rec)); }

// Calls fn with the index of the record's table on field, if it has one.
template <class Fn>
void fieldIndexOf(eQX *db, std::uint64_t rec, std::uint8_t field, Fn fn) {
  if (!indexed(db, rec)) return;
  const std::uint64_t head = findHead(db, at(db, rec)[L::head::table], field);
  Index ix;
  if (head != 0 && openIndex(db, head, &ix)) fn(ix);
}

// Calls fn with every index of the record's table.
template <class Fn>
void eachIndexOf(eQX *db, std::uint64_t rec, Fn fn) {
  const std::uint64_t dir = directory(db);
  if (dir == 0 || !indexed(db, rec)) return;
  const std::uint8_t table = at(db, rec)[L::head::table];
  for (unsigned i = 0; i < at(db, dir)[KD::count]; i++) {
    const std::uint64_t e = dir + KD::entry(i);
    if (at(db, e)[KD::eTable] != table) continue;
    Index ix;
    if (openIndex(db, load64(at(db, e + KD::eHead)), &ix)) fn(ix);
  }
}

}  // namespace

namespace eqx {

void kiWrittenSlow(eQX *db, std::uint64_t rec, std::uint8_t field) {
  fieldIndexOf(db, rec, field, [rec](const Index &ix) { index(ix, rec); });
}

void kiWritingSlow(eQX *db, std::uint64_t rec, std::uint8_t field) {
  fieldIndexOf(db, rec, field, [rec](const Index &ix) { unindex(ix, rec); });
}

void kiDeletingSlow(eQX *db, std::uint64_t rec) {
  eachIndexOf(db, rec, [rec](const Index &ix) { unindex(ix, rec); });
}

void kiUpgrade(eQX *db) {
  const std::uint64_t dir = directory(db);
  if (dir == 0) return;
  for (unsigned i = 0; i < at(db, dir)[KD::count]; i++) {
    Index ix;
    if (!openIndex(db, load64(at(db, dir + KD::entry(i) + KD::eHead)), &ix)) continue;
    if (!kidx::isTrie(ix) && kidx::exact(ix)) continue;
    // Written by an older release: built anew as a B+tree of exact entries
    // (without space it stays as it was, read as before).
    rebuild(ix);
  }
  (void)eqx_errGet(db);
}

bool kiKeyStale(eQX *db, std::uint64_t head, std::uint64_t rec, const std::uint8_t *key, std::uint32_t len) {
  Index ix;
  if (!openIndex(db, head, &ix) || !kidx::exact(ix)) return false;  // only an exact index vouches for every entry
  return !holdsKey(ix, rec, ktree::Key{key, len, rec});
}

void kiFiledSlow(eQX *db, std::uint64_t rec) {
  eachIndexOf(db, rec, [rec](const Index &ix) { index(ix, rec); });
}

}  // namespace eqx

extern "C" {

uint64_t eqx_kiGet(eQX *db, uint64_t tbl, uint8_t field) {
  EQX_ASSERT(db && tbl != 0);
  const int fields = eqx::tableFields(db, tbl);
  if (fields < 0 || field >= fields) return 0;
  const std::uint8_t table = tableNumber(db, tbl);
  const std::uint64_t head = table != 0 ? findHead(db, table, field) : 0;
  Index ix;
  return head != 0 && openIndex(db, head, &ix) ? head : 0;
}

uint64_t eqx_kiMk(eQX *db, uint64_t tbl, uint8_t field) {
  EQX_ASSERT(db && tbl != 0);
  EQX_LOG(5, "KINDEX: Creating index of field %u\n", unsigned(field));
  const int fields = eqx::tableFields(db, tbl);
  if (fields < 0) return 0;
  if (field >= fields) {
    eqx_tfieldType(db, tbl, field);  // the catalog's message and code 10
    return 0;
  }
  const std::uint8_t type = eqx::descType(db, tbl, field);
  if (L::fieldWidth(type) == 0) {
    EQX_LOG(5, "kindex: Field has no type\n");
    eqx_errSet(db, EQX_ETYPE);
    return 0;
  }
  if (const std::uint64_t have = eqx_kiGet(db, tbl, field)) return have;
  const std::uint8_t table = tableNumber(db, tbl);
  if (table == 0) {
    corrupted(db, "Table record is not in the catalog");
    return 0;
  }
  eqx::Unit unit(db);
  const std::uint64_t head = eqx::space::take(db, KH::size);
  if (head == 0) return 0;
  std::uint8_t *h = eqx::wr(db, head, KH::size);
  h[KH::marker] = KH::markerValue;
  h[KH::table] = table;
  h[KH::field] = field;
  h[KH::type] = type;
  Index ix;
  openIndex(db, head, &ix);
  if (!rebuild(ix)) return unit.end(false), 0;  // built over the records, its entries exact
  eqx_boolSet(db, tbl + L::trec::desc(field), L::trec::keyedBit, 1);  // writes look it up from now on
  const bool registered = registerHead(db, table, field, head);  // the commit
  return unit.end(registered) ? head : 0;
}

uint64_t eqx_kiFindU64(eQX *db, uint64_t index, uint64_t key) {
  EQX_ASSERT(db);
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) return 0;
  return findProbe(ix, probeU64(ix, key));
}

uint64_t eqx_kiFindS(eQX *db, uint64_t index, const char *key) {
  EQX_ASSERT(db && key);
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) return 0;
  const Key probe = probeS(ix, key);
  return probe.none ? 0 : findProbe(ix, probe);
}

uint64_t eqx_kiFindB(eQX *db, uint64_t index, const void *key, uint32_t len) {
  EQX_ASSERT(db && (key || len == 0));
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) return 0;
  const Key probe = probeB(ix, key ? static_cast<const char *>(key) : "", len);
  return probe.none ? 0 : findProbe(ix, probe);
}

}  // extern "C"

namespace {
// A seek with the probe that converts the caller's key (made once the
// index is open): 0 done, -1 not a key index (code 16).
template <class Probe>
std::int8_t seekWith(eQX *db, std::uint64_t index, eqx_kiter *it, Probe probeOf) {
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) {
    *it = eqx_kiter{};
    it->db = db;
    return -1;
  }
  *it = eqx_kiter{};
  it->db = db;
  it->index = index;
  const Key probe = probeOf(ix);
  if (probe.none) return 0;  // a walk that gives nothing
  if (eqx::kidx::isTrie(ix)) return eqx::ktrie::seek(ix, probe, it) ? 0 : -1;
  const TreeKey tk(probe);
  return eqx::ktree::seek(treeOf(ix), tk.k, it) ? 0 : -1;
}
}  // namespace

extern "C" {

int8_t eqx_kiSeekU64(eQX *db, uint64_t index, uint64_t key, eqx_kiter *it) {
  EQX_ASSERT(db && it);
  return seekWith(db, index, it, [key](const Index &ix) { return probeU64(ix, key); });
}

int8_t eqx_kiSeekS(eQX *db, uint64_t index, const char *key, eqx_kiter *it) {
  EQX_ASSERT(db && it && key);
  return seekWith(db, index, it, [key](const Index &ix) { return probeS(ix, key); });
}

int8_t eqx_kiSeekB(eQX *db, uint64_t index, const void *key, uint32_t len, eqx_kiter *it) {
  EQX_ASSERT(db && it && (key || len == 0));
  const char *p = key ? static_cast<const char *>(key) : "";
  return seekWith(db, index, it, [p, len](const Index &ix) { return probeB(ix, p, len); });
}

uint32_t eqx_kiNextn(eqx_kiter *it, uint64_t *recs, uint32_t n) {
  EQX_ASSERT(it && it->db && (n == 0 || recs));
  Index ix;
  if (n == 0 || it->bucket == 0 || !openIndex(it->db, it->index, &ix)) return 0;
  if (eqx::ktree::walks(it)) {
    if (eqx::kidx::exact(ix)) return eqx::ktree::next(treeOf(ix), it, recs, n);
    // An index not vouched for (its field was retyped meanwhile): only the
    // entries whose records still hold them.
    std::uint32_t got = 0;
    eqx::ktree::Key k;
    while (got < n && eqx::ktree::next(treeOf(ix), it, recs + got, 1, &k) == 1) got += holdsKey(ix, recs[got], k);
    return got;
  }
  return eqx::ktrie::next(ix, it, recs, n);
}

uint64_t eqx_kiNext(eqx_kiter *it) {
  EQX_ASSERT(it && it->db);
  std::uint64_t rec = 0;
  return eqx_kiNextn(it, &rec, 1) == 1 ? rec : 0;
}

}  // extern "C"
