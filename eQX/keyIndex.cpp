// eQX/keyIndex: ordered indexes of a table field's values, kept in the image
// as burst tries: tree pages dispatch on key bytes, buckets hold entries.
//
// A record's key is a byte string: a number's 8 bytes big-endian and then
// the record location's, or a text, a zero byte and the location. A byte
// string's key text is its bytes with each zero byte followed by 0xFF and
// a zero byte at the end: no zero pair inside, and it sorts as the bytes. Those
// strings are unique and sort as the values do, so a full bucket can always
// burst into a tree page whose slots take the next byte. Every commit is one
// word: a bucket's count (an append), a slot or root word (a rebuilt bucket
// or a burst), the directory's count (a new index) or the directory word in
// root list 0's tree page (a new directory). Entries are never trusted: each is checked against
// its record's current value before it is given out.
#include <algorithm>
#include <string>
#include <vector>

#include "catalog.h"
#include "numbers.h"
#include "store.h"

using eqx::at;
using eqx::inAlloc;
using eqx::load64;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/keyIndex";
namespace L = eqx::layout;
namespace KD = eqx::layout::kdir;
namespace KH = eqx::layout::khead;
namespace KB = eqx::layout::kbucket;
namespace T = eqx::layout::tpage;

std::uint16_t load16(const std::uint8_t *p) { return eqx::load<std::uint16_t>(p); }
void store16(std::uint8_t *p, unsigned v) { eqx::store(p, static_cast<std::uint16_t>(v)); }

bool corrupted(eQX *db, const char *what) {
  EQX_LOG(5, "kindex: %s, database corrupted!\n", what);
  eqx_errSet(db, EQX_ECORRUPT);
  return false;
}

std::uint32_t textHash32(const char *s, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

// ---- keys ----------------------------------------------------------------

// The key text of len bytes of a byte string.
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

// A full key: the value and the record. A text is held by the key itself,
// since texts read from the image move with it.
struct Key {
  bool text = false;
  bool none = false;  // a probe no key can equal (a text that is no number of the field's kind)
  std::uint64_t num = 0;
  std::string s;
  std::uint64_t rec = 0;

  std::uint64_t length() const { return text ? s.size() + 9 : 16; }
  std::uint8_t byte(std::uint64_t i) const {
    if (!text) return i < 8 ? std::uint8_t(num >> (56 - 8 * i)) : i < 16 ? std::uint8_t(rec >> (56 - 8 * (i - 8))) : 0;
    if (i < s.size()) return static_cast<std::uint8_t>(s[i]);
    if (i == s.size()) return 0;
    i -= s.size() + 1;
    return i < 8 ? std::uint8_t(rec >> (56 - 8 * i)) : 0;
  }
  // The 8 key bytes from i on, as one big-endian word.
  std::uint64_t frag(std::uint64_t i) const {
    std::uint64_t f = 0;
    for (unsigned k = 0; k < 8; k++) f = f << 8 | byte(i + k);
    return f;
  }
};

int compare(const Key &a, const Key &b) {
  if (!a.text) {
    if (a.num != b.num) return a.num < b.num ? -1 : 1;
  } else if (int c = a.s.compare(b.s)) {
    return c < 0 ? -1 : 1;  // byte order; a text sorts before its extensions
  }
  return a.rec < b.rec ? -1 : a.rec > b.rec ? 1 : 0;
}

// ---- an index and its field ------------------------------------------------

struct Index {
  eQX *db = nullptr;
  std::uint64_t head = 0;
  std::uint8_t table = 0, field = 0, type = 0;
  std::uint64_t tbl = 0;  // the table record
  int fields = 0;          // its field count, checked once per call
  bool text() const { return L::isSlot(type); }  // keyed by a key text
  unsigned esize() const { return text() ? KB::textSize : KB::numSize; }
};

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

// The record's current key in this index; false when it has none (another
// table, deleted, no text).
bool currentKey(const Index &ix, std::uint64_t rec, Key *k) {
  eQX *db = ix.db;
  if (!inAlloc(db, rec, L::head::size) || at(db, rec)[L::head::table] != ix.table) return false;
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
    const std::uint64_t fresh = eqx_alloc(db, static_cast<std::uint32_t>(KD::size(ncap)));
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
    dir = fresh;
  }
  std::uint8_t *e = eqx::wr(db, dir + KD::entry(n), 10);
  e[KD::eTable] = table;
  e[KD::eField] = field;
  store64(e + KD::eHead, head);
  eqx::put8(db, dir + KD::count, static_cast<std::uint8_t>(n + 1));
  return true;
}

// ---- buckets ---------------------------------------------------------------

struct Bucket {
  std::uint64_t loc = 0;
  unsigned es = 0, depth = 0, cap = 0, sorted = 0, count = 0;
  std::uint64_t entry(unsigned i) const { return loc + KB::entries(depth) + std::uint64_t(es) * i; }
};

bool readBucket(const Index &ix, std::uint64_t loc, unsigned depth, Bucket *b) {
  eQX *db = ix.db;
  if (!inAlloc(db, loc, KB::path) || at(db, loc)[KB::marker] != KB::markerValue)
    return corrupted(db, "Bucket damaged");
  const std::uint8_t *p = at(db, loc);
  b->loc = loc;
  b->es = p[KB::esize];
  b->depth = load16(p + KB::depth);
  b->cap = load16(p + KB::capacity);
  b->sorted = load16(p + KB::sorted);
  b->count = load16(p + KB::count);
  if (b->es != ix.esize() || b->depth != depth || b->sorted > b->count || b->count > b->cap ||
      b->count - b->sorted > KB::readTail || !inAlloc(db, loc, KB::size(b->depth, b->es, b->cap)))
    return corrupted(db, "Bucket damaged");
  return true;
}

// Entry i's key as far as the entry tells it: numbers whole, texts their
// key bytes from the bucket's depth (the record's text fills in the rest).
struct Entry {
  std::uint64_t key = 0, rec = 0, aux = 0;
};

Entry readEntry(const Index &ix, const Bucket &b, unsigned i) {
  const std::uint8_t *p = at(ix.db, b.entry(i));
  Entry e{load64(p + KB::eKey), load64(p + KB::eRec), 0};
  if (b.es == KB::textSize) e.aux = load64(p + KB::eAux);
  return e;
}

void writeEntry(std::uint8_t *p, const Key &k, unsigned depth) {
  store64(p + KB::eKey, k.text ? k.frag(depth) : k.num);
  store64(p + KB::eRec, k.rec);
  if (k.text) store64(p + KB::eAux, std::uint64_t(textHash32(k.s.data(), k.s.size())) << 32 | k.s.size());
}

// The entry's full key, from its record's current value: false when the
// record no longer holds what the entry says (the entry is stale).
bool liveKey(const Index &ix, const Entry &e, Key *k) {
  if (!currentKey(ix, e.rec, k)) return false;
  if (!k->text) return k->num == e.key;
  return (e.aux & 0xFFFFFFFFu) == k->s.size() && (e.aux >> 32) == textHash32(k->s.data(), k->s.size());
}

// Orders entry e against probe p at depth d; reads the entry's record only
// when its stored bytes tie with the probe's and the text goes on.
int compareEntry(const Index &ix, const Entry &e, unsigned depth, const Key &p) {
  if (!p.text) {
    if (e.key != p.num) return e.key < p.num ? -1 : 1;
    return e.rec < p.rec ? -1 : e.rec > p.rec ? 1 : 0;
  }
  const std::uint64_t pf = p.frag(depth);
  if (e.key != pf) return e.key < pf ? -1 : 1;
  if ((e.aux & 0xFFFFFFFFu) < depth + 8) return e.rec < p.rec ? -1 : e.rec > p.rec ? 1 : 0;
  Key k;
  if (!liveKey(ix, e, &k)) return e.rec < p.rec ? -1 : 1;  // stale: anywhere in the tie
  return compare(k, p);
}

// Orders two entries of one bucket (for sorting the appended ones).
bool entryLess(const Index &ix, const Bucket &b, const Entry &x, const Entry &y) {
  if (b.es == KB::numSize) return x.key != y.key ? x.key < y.key : x.rec < y.rec;
  if (x.key != y.key) return x.key < y.key;
  Key kx, ky;
  const bool lx = liveKey(ix, x, &kx), ly = liveKey(ix, y, &ky);
  if (lx && ly) return compare(kx, ky) < 0;
  return lx != ly ? lx : x.rec < y.rec;
}

// The appended entries' positions (past sorted) in key order.
unsigned tailOrder(const Index &ix, const Bucket &b, std::uint8_t *order) {
  const unsigned n = b.count - b.sorted;  // at most readTail
  if (n == 0) return 0;  // the common case: nothing appended
  Entry es[KB::readTail];
  for (unsigned i = 0; i < n; i++) {
    order[i] = static_cast<std::uint8_t>(i);
    es[i] = readEntry(ix, b, b.sorted + i);
  }
  std::sort(order, order + n, [&](std::uint8_t a, std::uint8_t c) { return entryLess(ix, b, es[a], es[c]); });
  return n;
}

// The first position in the ordered part whose entry is not below p.
unsigned lowerBound(const Index &ix, const Bucket &b, const Key &p) {
  unsigned lo = 0, hi = b.sorted;
  while (lo < hi) {
    const unsigned mid = (lo + hi) / 2;
    if (compareEntry(ix, readEntry(ix, b, mid), b.depth, p) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

bool holds(const Index &ix, const Bucket &b, const Key &k) {
  const unsigned i = lowerBound(ix, b, k);
  if (i < b.sorted && compareEntry(ix, readEntry(ix, b, i), b.depth, k) == 0) return true;
  for (unsigned j = b.sorted; j < b.count; j++)
    if (compareEntry(ix, readEntry(ix, b, j), b.depth, k) == 0) return true;
  return false;
}

// Makes a bucket at depth with the given path and entries (in key order).
std::uint64_t makeBucket(const Index &ix, unsigned depth, const std::vector<std::uint8_t> &path,
                         const std::vector<Key> &keys, unsigned cap) {
  eQX *db = ix.db;
  const unsigned es = ix.esize();
  const std::uint64_t loc = eqx_alloc(db, static_cast<std::uint32_t>(KB::size(depth, es, cap)));
  if (loc == 0) return 0;
  std::uint8_t *p = eqx::wr(db, loc, KB::size(depth, es, cap));
  p[KB::marker] = KB::markerValue;
  p[KB::esize] = static_cast<std::uint8_t>(es);
  store16(p + KB::depth, depth);
  store16(p + KB::capacity, cap);
  store16(p + KB::sorted, static_cast<unsigned>(keys.size()));
  store16(p + KB::count, static_cast<unsigned>(keys.size()));
  if (depth) std::memcpy(p + KB::path, path.data(), depth);
  for (std::size_t i = 0; i < keys.size(); i++) writeEntry(p + KB::entries(depth) + es * i, keys[i], depth);
  return loc;
}

unsigned capacityFor(std::size_t n, unsigned depth, bool text) {
  unsigned cap = KB::firstCapacity;
  while (cap < n + 1) cap *= 2;
  const bool bursts = depth < (text ? KB::maxDepth : 16u) && n < KB::burstAt;
  if (bursts) cap = std::min(cap, KB::burstAt);
  // Past the deepest burst, the bucket grows by the 64 appended entries that
  // an iterator can order.
  return std::min<unsigned>(bursts ? cap : static_cast<unsigned>(n) + 64, KB::maxCapacity);
}

// Every entry of b with its full key; with `live`, only the entries whose
// record still holds them.
bool gather(const Index &ix, const Bucket &b, bool live, std::vector<Key> *keys) {
  keys->clear();
  keys->reserve(b.count + 1);
  for (unsigned i = 0; i < b.count; i++) {
    const Entry e = readEntry(ix, b, i);
    Key k;
    if (!live && b.es == KB::numSize) {  // the entry holds the whole key: no record read
      k.num = e.key;
      k.rec = e.rec;
      keys->push_back(std::move(k));
    } else if (liveKey(ix, e, &k)) {
      keys->push_back(std::move(k));
    }  // a stale entry is dropped (a stale text entry's key cannot be rebuilt)
  }
  return true;  // in no particular order: the caller sorts once, with its own key
}

// Sorts keys and drops repeats (an entry the bucket held twice).
void order(std::vector<Key> *keys) {
  std::sort(keys->begin(), keys->end(), [](const Key &a, const Key &c) { return compare(a, c) < 0; });
  keys->erase(std::unique(keys->begin(), keys->end(), [](const Key &a, const Key &c) { return compare(a, c) == 0; }),
              keys->end());
}

unsigned burstDepth(const Index &ix) { return ix.text() ? KB::maxDepth : 16u; }

// A node for keys (in key order) at depth: a bucket, or, for as many keys
// as a bucket bursts at, a tree page of nodes keyed by the next byte. Built
// whole before anything names it.
std::uint64_t build(const Index &ix, unsigned depth, std::vector<std::uint8_t> &path, std::vector<Key> &keys) {
  eQX *db = ix.db;
  if (keys.size() < KB::burstAt || depth >= burstDepth(ix))
    return makeBucket(ix, depth, path, keys, capacityFor(keys.size(), depth, ix.text()));
  const std::uint64_t tree = eqx_tiMk(db, 0, 0);
  if (tree == 0) return 0;
  path.push_back(0);
  std::uint64_t made = tree;
  for (std::size_t i = 0; i < keys.size() && made != 0;) {
    const std::uint8_t byte = keys[i].byte(depth);
    std::size_t j = i;
    while (j < keys.size() && keys[j].byte(depth) == byte) j++;
    std::vector<Key> group(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(i)),
                           std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(j)));
    path.back() = byte;
    const std::uint64_t child = build(ix, depth + 1, path, group);
    if (child == 0) made = 0;  // nothing names the tree page yet: nothing changed
    else eqx::put64(db, tree + T::slot(byte), child);
    i = j;
  }
  path.pop_back();
  return made;
}

// Replaces the full bucket b (at slot word `word`) with a node that holds k
// as well: a bigger bucket, or a tree page of buckets keyed by the next byte.
bool rebuild(const Index &ix, const Bucket &b, std::uint64_t word, const Key &k) {
  eQX *db = ix.db;
  std::vector<std::uint8_t> path(at(db, b.loc + KB::path), at(db, b.loc + KB::path) + b.depth);
  const bool burst = b.count + 1 >= KB::burstAt && b.depth < burstDepth(ix);
  std::vector<Key> keys;
  // Numbers are sorted from the entries alone; a burst (rare) and every text
  // rebuild read the records and drop what is stale.
  gather(ix, b, burst || ix.text(), &keys);
  keys.push_back(k);
  order(&keys);
  const std::uint64_t node = build(ix, b.depth, path, keys);
  if (node == 0) return false;
  eqx::put64(db, word, node);  // the commit
  return true;
}

// The word that names the node at the end of k's path, and its depth.
struct Place {
  std::uint64_t word = 0;  // the root or slot word
  std::uint64_t node = 0;
  unsigned depth = 0;
};

bool descend(const Index &ix, const Key &k, Place *pl) {
  eQX *db = ix.db;
  pl->word = ix.head + KH::root;
  pl->depth = 0;
  for (;;) {
    pl->node = load64(at(db, pl->word));
    if (pl->node == 0) return true;
    if (!inAlloc(db, pl->node, 1)) return corrupted(db, "Index node location damaged");
    if (at(db, pl->node)[0] != T::markerValue) return true;
    if (!inAlloc(db, pl->node, T::size) || pl->depth >= k.length() || pl->depth > KB::maxDepth + 16)
      return corrupted(db, "Index tree page damaged");
    pl->word = pl->node + T::slot(k.byte(pl->depth));
    pl->depth++;
  }
}

bool insert(const Index &ix, const Key &k) {
  eQX *db = ix.db;
  Place pl;
  if (!descend(ix, k, &pl)) return false;
  if (pl.node == 0) {  // a slot of a tree page without a bucket yet
    std::vector<std::uint8_t> path(pl.depth);
    for (unsigned i = 0; i < pl.depth; i++) path[i] = k.byte(i);
    const std::uint64_t fresh = makeBucket(ix, pl.depth, path, {k}, KB::firstCapacity);
    if (fresh == 0) return false;
    eqx::put64(db, pl.word, fresh);
    return true;
  }
  Bucket b;
  if (!readBucket(ix, pl.node, pl.depth, &b)) return false;
  if (holds(ix, b, k)) return true;
  if (b.count < b.cap && b.count - b.sorted < KB::maxTail) {
    writeEntry(eqx::wr(db, b.entry(b.count), ix.esize()), k, b.depth);
    store16(eqx::wr(db, b.loc + KB::count, 2), b.count + 1);  // the commit
    return true;
  }
  return rebuild(ix, b, pl.word, k);
}

// Takes the entry of key k out of the index, if its bucket holds it: the
// bucket is copied without it (the rest in their places, ordered and
// appended parts alike) and the copy named in its place, so that a walk
// inside the old bucket goes on over what it saw (nothing is ever freed).
bool remove(const Index &ix, const Key &k) {
  eQX *db = ix.db;
  Place pl;
  if (!descend(ix, k, &pl)) return false;
  if (pl.node == 0) return true;
  Bucket b;
  if (!readBucket(ix, pl.node, pl.depth, &b)) return false;
  unsigned gone = lowerBound(ix, b, k);
  if (!(gone < b.sorted && compareEntry(ix, readEntry(ix, b, gone), b.depth, k) == 0)) {
    gone = b.sorted;
    while (gone < b.count && compareEntry(ix, readEntry(ix, b, gone), b.depth, k) != 0) gone++;
    if (gone == b.count) return true;  // not there (an index made by an older writer may lack it)
  }
  // Room for the rest and a few appends.
  const unsigned cap = std::min<unsigned>(std::max<unsigned>(KB::firstCapacity, b.count - 1 + KB::firstCapacity), KB::maxCapacity);
  const std::uint64_t size = KB::size(b.depth, b.es, cap);
  const std::uint64_t fresh = eqx_alloc(db, static_cast<std::uint32_t>(size));
  if (fresh == 0) return false;
  std::uint8_t *p = eqx::wr(db, fresh, size);  // addresses after the allocation
  const std::uint8_t *old = at(db, b.loc);
  std::memcpy(p, old, KB::entries(b.depth));
  store16(p + KB::capacity, cap);
  store16(p + KB::sorted, gone < b.sorted ? b.sorted - 1 : b.sorted);
  store16(p + KB::count, b.count - 1);
  const std::uint64_t es = b.es, front = es * gone, back = es * (b.count - gone - 1);
  std::memcpy(p + KB::entries(b.depth), old + KB::entries(b.depth), front);
  std::memcpy(p + KB::entries(b.depth) + front, old + KB::entries(b.depth) + front + es, back);
  eqx::put64(db, pl.word, fresh);  // the commit
  return true;
}

// Applies change (insert or remove) to the record's entry under its current
// key, if it has one; a change that cannot be made fails the write that
// needed it, which is taken back with it.
void change(const Index &ix, std::uint64_t rec, bool (*op)(const Index &, const Key &), const char *what) {
  Key k;
  if (!currentKey(ix, rec, &k) || op(ix, k)) return;
  EQX_LOG(5, "kindex: Could not %s record %lu\n", what, rec);
  eqx::unitFailed(ix.db);
}

// Takes the record's entry out, before a write changes its key: entries are
// exact, never stale.
void unindex(const Index &ix, std::uint64_t rec) { change(ix, rec, remove, "take out of the index"); }

// Files the record under its current key in the index, if it has one.
void index(const Index &ix, std::uint64_t rec) { change(ix, rec, insert, "index"); }

// ---- walks -----------------------------------------------------------------

// A path from the root: one key byte per tree level. Walks keep it on the
// stack; a path longer than any bucket can have is damage.
struct Path {
  static constexpr unsigned kMax = KB::maxDepth + 17;
  std::uint8_t b[kMax];
  unsigned n = 0;
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  const std::uint8_t *data() const { return b; }
  std::uint8_t operator[](std::size_t i) const { return b[i]; }
  bool push(std::uint8_t v) {
    if (n == kMax) return false;
    b[n++] = v;
    return true;
  }
};

Path pathOf(const Key &k, unsigned depth) {
  Path p;
  for (unsigned i = 0; i < depth && p.push(k.byte(i)); i++) {
  }
  return p;
}

bool pathAt(const eQX *db, std::uint64_t bucket, unsigned depth, Path *p) {
  if (depth > Path::kMax) return false;
  std::memcpy(p->b, at(db, bucket + KB::path), depth);
  p->n = depth;
  return true;
}

// Enters the bucket at loc, reached through path, positioned at the first
// entry not below *from (or at its start).
bool enterBucket(eqx_kiter *it, const Index &ix, std::uint64_t loc, const Path &path, const Key *from) {
  Bucket b;
  if (!readBucket(ix, loc, static_cast<unsigned>(path.size()), &b)) return false;
  if (!path.empty() && std::memcmp(at(ix.db, loc + KB::path), path.data(), path.size()) != 0)
    return corrupted(ix.db, "Bucket path damaged");
  it->bucket = loc;
  it->sorted = static_cast<std::uint16_t>(b.sorted);
  it->tails = static_cast<std::uint16_t>(tailOrder(ix, b, it->order));
  it->run = 0;
  it->tail = 0;
  if (from) {
    it->run = static_cast<std::uint16_t>(lowerBound(ix, b, *from));
    while (it->tail < it->tails &&
           compareEntry(ix, readEntry(ix, b, b.sorted + it->order[it->tail]), b.depth, *from) < 0)
      it->tail++;
  }
  return true;
}

// Enters the leftmost bucket below node (reached through prefix); *found
// stays false for a subtree without buckets.
bool leftmost(eqx_kiter *it, const Index &ix, std::uint64_t node, Path prefix, bool *found) {  // prefix: a copy
  eQX *db = ix.db;
  for (;;) {
    if (!inAlloc(db, node, 1)) return corrupted(db, "Index node location damaged");
    if (at(db, node)[0] != T::markerValue) {
      *found = true;
      return enterBucket(it, ix, node, prefix, nullptr);
    }
    if (!inAlloc(db, node, T::size)) return corrupted(db, "Index tree page damaged");
    std::uint64_t next = 0;
    unsigned s = 0;
    for (; s < 256 && next == 0; s++) next = load64(at(db, node + T::slot(s)));
    if (next == 0) return true;
    if (!prefix.push(static_cast<std::uint8_t>(s - 1))) return corrupted(db, "Index deeper than any key");
    node = next;
  }
}

// Enters the first bucket after the position that path leads to; the walk
// ends (bucket 0) when there is none. Paths only grow in key order, so a walk
// always ends, even on a damaged image.
bool advance(eqx_kiter *it, const Index &ix, const Path &path) {
  eQX *db = ix.db;
  it->bucket = 0;
  std::uint64_t pages[Path::kMax];
  std::uint64_t node = load64(at(db, ix.head + KH::root));
  for (std::size_t d = 0; d < path.size(); d++) {
    if (!inAlloc(db, node, T::size) || at(db, node)[0] != T::markerValue)
      return true;  // the index changed under the walk: it ends here
    pages[d] = node;
    node = load64(at(db, node + T::slot(path[d])));
  }
  for (std::size_t d = path.size(); d-- > 0;) {
    for (unsigned s = path[d] + 1u; s < 256; s++) {
      const std::uint64_t child = load64(at(db, pages[d] + T::slot(s)));
      if (child == 0) continue;
      Path prefix = path;
      prefix.n = static_cast<unsigned>(d);
      prefix.push(static_cast<std::uint8_t>(s));
      bool found = false;
      if (!leftmost(it, ix, child, prefix, &found)) return false;
      if (found) return true;
    }
  }
  return true;
}

// The index keeps exact entries (made or built anew by this release).
bool exact(const Index &ix) { return (at(ix.db, ix.tbl + L::trec::desc(ix.field))[0] >> L::trec::exactBit) & 1; }

// The bucket is the one the index names at the end of its path (no write
// has replaced it since the walk entered it).
bool current(const Index &ix, const Bucket &b) {
  eQX *db = ix.db;
  std::uint64_t node = load64(at(db, ix.head + KH::root));
  for (unsigned d = 0; d < b.depth; d++) {
    if (!inAlloc(db, node, T::size) || at(db, node)[0] != T::markerValue) return false;
    node = load64(at(db, node + T::slot(at(db, b.loc + KB::path)[d])));
  }
  return node == b.loc;
}

bool seek(eQX *db, const Index &ix, const Key &from, eqx_kiter *it) {
  *it = eqx_kiter{};
  it->db = db;
  it->index = ix.head;
  Place pl;
  if (!descend(ix, from, &pl)) return false;
  const Path path = pathOf(from, pl.depth);
  if (pl.node != 0) return enterBucket(it, ix, pl.node, path, &from);
  return pl.depth == 0 || advance(it, ix, path);  // an empty slot: what follows it
}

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

// A number's records usually sit in one bucket: the one its key leads to.
// 0 when that bucket holds none of them (the walk below then decides).
// A find gives a record only once it has read that the record holds the key:
// a damaged entry never answers.
std::uint64_t findInBucket(const Index &ix, const Key &p) {
  Place pl;
  if (!descend(ix, p, &pl) || pl.node == 0) return 0;
  Bucket b;
  if (!readBucket(ix, pl.node, pl.depth, &b)) return 0;
  Key k;
  for (unsigned i = lowerBound(ix, b, p); i < b.sorted; i++) {
    const Entry e = readEntry(ix, b, i);
    if (e.key != p.num) break;
    if (liveKey(ix, e, &k)) return e.rec;
  }
  for (unsigned i = b.sorted; i < b.count; i++) {
    const Entry e = readEntry(ix, b, i);
    if (e.key == p.num && liveKey(ix, e, &k)) return e.rec;
  }
  return 0;
}

std::uint64_t findProbe(eQX *db, const Index &ix, const Key &p) {
  if (!p.text)
    if (const std::uint64_t rec = findInBucket(ix, p)) return rec;
  eqx_kiter it;
  if (!seek(db, ix, p, &it)) return 0;
  const std::uint64_t rec = eqx_kiNext(&it);
  if (rec == 0) return 0;
  Key k;
  if (!currentKey(ix, rec, &k)) return 0;
  return (k.text ? k.s == p.s : k.num == p.num) ? rec : 0;
}

// The index of every record of the table filed in either root list, built
// whole from their keys sorted once (full buckets bottom-up, tree pages
// above them): the new root, or 0 without space.
std::uint64_t buildAll(const Index &ix) {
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
  std::vector<std::uint8_t> path;
  return build(ix, 0, path, keys);
}

// The number of the table whose record is at tbl: the catalog slot that
// holds it, or 0.
std::uint8_t tableNumber(eQX *db, std::uint64_t tbl) {
  for (unsigned n = 1; n <= L::tindex::maxTables; n++) {
    const std::uint64_t loc = eqx_tableLoc(db, static_cast<std::uint8_t>(n));
    if (loc == 0) break;
    if (loc == tbl) return static_cast<std::uint8_t>(n);
  }
  return 0;
}

// Calls fn with the index of the record's table on field, if it has one.
template <class Fn>
void fieldIndexOf(eQX *db, std::uint64_t rec, std::uint8_t field, Fn fn) {
  if (!inAlloc(db, rec, L::head::size)) return;
  const std::uint64_t head = findHead(db, at(db, rec)[L::head::table], field);
  Index ix;
  if (head != 0 && openIndex(db, head, &ix)) fn(ix);
}

// Calls fn with every index of the record's table.
template <class Fn>
void eachIndexOf(eQX *db, std::uint64_t rec, Fn fn) {
  const std::uint64_t dir = directory(db);
  if (dir == 0 || !inAlloc(db, rec, L::head::size)) return;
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
    const std::uint64_t desc = ix.tbl + L::trec::desc(ix.field);
    if ((at(db, desc)[0] >> L::trec::exactBit) & 1) continue;
    // Made by an older writer, which left stale entries behind: built anew
    // from the records, with nothing but exact entries.
    eqx::Unit unit(db);
    const std::uint64_t root = buildAll(ix);
    if (root == 0) {
      unit.end(false);  // no space: it stays as it was, filtered as before
      continue;
    }
    eqx::put64(db, ix.head + KH::root, root);
    eqx_boolSet(db, desc, L::trec::exactBit, 1);
  }
  (void)eqx_errGet(db);
}

bool kiEntryStale(eQX *db, std::uint64_t head, std::uint64_t entry, unsigned es, unsigned depth) {
  Index ix;
  if (!openIndex(db, head, &ix) || !exact(ix)) return false;  // only an exact index vouches for every entry
  Bucket b;
  b.es = es;
  b.depth = depth;
  b.loc = entry - KB::entries(depth);
  const Entry e = readEntry(ix, b, 0);
  Key k;
  if (!currentKey(ix, e.rec, &k)) return true;
  if (!k.text) return k.num != e.key;
  return k.frag(depth) != e.key || (e.aux & 0xFFFFFFFFu) != k.s.size() ||
         (e.aux >> 32) != textHash32(k.s.data(), k.s.size());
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
  const std::uint64_t head = eqx_alloc(db, KH::size);
  if (head == 0) return 0;
  std::uint8_t *h = eqx::wr(db, head, KH::size);
  h[KH::marker] = KH::markerValue;
  h[KH::table] = table;
  h[KH::field] = field;
  h[KH::type] = type;
  Index ix;
  openIndex(db, head, &ix);
  const std::uint64_t root = buildAll(ix);
  if (root == 0) return unit.end(false), 0;
  eqx::put64(db, head + KH::root, root);
  eqx_boolSet(db, tbl + L::trec::desc(field), L::trec::keyedBit, 1);  // writes look it up from now on
  eqx_boolSet(db, tbl + L::trec::desc(field), L::trec::exactBit, 1);  // and take old entries out
  const bool registered = registerHead(db, table, field, head);  // the commit
  return unit.end(registered) ? head : 0;
}

uint64_t eqx_kiFindU64(eQX *db, uint64_t index, uint64_t key) {
  EQX_ASSERT(db);
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) return 0;
  return findProbe(db, ix, probeU64(ix, key));
}

uint64_t eqx_kiFindS(eQX *db, uint64_t index, const char *key) {
  EQX_ASSERT(db && key);
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) return 0;
  const Key probe = probeS(ix, key);
  return probe.none ? 0 : findProbe(db, ix, probe);
}

uint64_t eqx_kiFindB(eQX *db, uint64_t index, const void *key, uint32_t len) {
  EQX_ASSERT(db && (key || len == 0));
  Index ix;
  if (index == 0 || !openIndex(db, index, &ix)) return 0;
  const Key probe = probeB(ix, key ? static_cast<const char *>(key) : "", len);
  return probe.none ? 0 : findProbe(db, ix, probe);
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
  const Key probe = probeOf(ix);
  if (probe.none) {  // a walk that gives nothing
    *it = eqx_kiter{};
    it->db = db;
    it->index = index;
    return 0;
  }
  return seek(db, ix, probe, it) ? 0 : -1;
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
  eQX *db = it->db;
  Index ix;
  if (n == 0 || it->bucket == 0 || !openIndex(db, it->index, &ix)) return 0;
  const bool trustedIndex = exact(ix);
  std::uint32_t got = 0;
  while (it->bucket != 0 && got < n) {
    Bucket b;
    const unsigned depth = inAlloc(db, it->bucket, KB::path) ? load16(at(db, it->bucket + KB::depth)) : 0;
    if (!readBucket(ix, it->bucket, depth, &b) || b.sorted != it->sorted ||
        b.count < it->sorted + it->tails) {
      it->bucket = 0;
      break;
    }
    // A bucket the index still names, of an index whose entries are exact,
    // holds only its records' current keys: no record is read for them
    // (eqx_verify compares the index with its table; an entry is still
    // checked to lie in the image).
    const bool trusted = trustedIndex && current(ix, b);
    Key k;  // one for the bucket: its text's buffer is reused
    while (got < n && (it->run < it->sorted || it->tail < it->tails)) {
      // The records ahead are read next: ask for their heads, and for the
      // data block of the one after this (its head was asked for before).
      if (!trusted && it->run + 8u < it->sorted)
        __builtin_prefetch(at(db, 0) + std::min(readEntry(ix, b, it->run + 8).rec, db->size - 1));
      if (!trusted && it->run + 2u < it->sorted) {
        const std::uint64_t h = readEntry(ix, b, it->run + 2).rec;
        if (inAlloc(db, h, L::head::size) && !(at(db, h)[L::head::flags] & 1))
          __builtin_prefetch(at(db, 0) + std::min(load64(at(db, h + L::head::data)), db->size - 1));
      }
      const bool fromRun =
          it->tail >= it->tails ||
          (it->run < it->sorted &&
           entryLess(ix, b, readEntry(ix, b, it->run), readEntry(ix, b, it->sorted + it->order[it->tail])));
      const Entry e = fromRun ? readEntry(ix, b, it->run++) : readEntry(ix, b, it->sorted + it->order[it->tail++]);
      if (trusted ? inAlloc(db, e.rec, L::head::size) : liveKey(ix, e, &k)) recs[got++] = e.rec;
    }
    if (got == n) break;  // the walk goes on from here
    Path path;
    if (!pathAt(db, b.loc, b.depth, &path) || !advance(it, ix, path)) {
      it->bucket = 0;
      break;
    }
  }
  return got;
}

uint64_t eqx_kiNext(eqx_kiter *it) {
  EQX_ASSERT(it && it->db);
  std::uint64_t rec = 0;
  return eqx_kiNextn(it, &rec, 1) == 1 ? rec : 0;
}

}  // extern "C"
