// eQX/keyTrie: key indexes in the burst-trie layout of earlier releases,
// read only: tree pages dispatch on key bytes, buckets hold entries.
//
// A record's key is a byte string: a number's 8 bytes big-endian and then
// the record location's, or a key text, a zero byte and the location. Those
// strings are unique and sort as the values do. Such an index may hold stale
// entries (its writer left them): each is checked against its record's
// current value before it is given out. A writable open builds the index
// anew in the B+tree layout; a read-only one reads it here.
#include <algorithm>
#include <cstring>
#include <string>

#include "catalog.h"
#include "keyIndex.h"
#include "store.h"

using eqx::at;
using eqx::inAlloc;
using eqx::load16;
using eqx::load64;
using eqx::kidx::compare;
using eqx::kidx::corrupted;
using eqx::kidx::currentKey;
using eqx::kidx::Index;
using eqx::kidx::Key;

namespace {
namespace L = eqx::layout;
namespace KH = eqx::layout::khead;
namespace KB = eqx::layout::kbucket;
namespace T = eqx::layout::tpage;

unsigned esize(const Index &ix) { return ix.text() ? KB::textSize : KB::numSize; }

// A bucket entry's 32-bit FNV-1a hash of its text.
std::uint32_t textHash32(const char *s, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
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
  if (b->es != esize(ix) || b->depth != depth || b->sorted > b->count || b->count > b->cap ||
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

std::uint32_t nextIn(const Index &ix, eqx_kiter *it, std::uint64_t *recs, std::uint32_t n);

bool seekIn(const Index &ix, const Key &from, eqx_kiter *it) {
  Place pl;
  if (!descend(ix, from, &pl)) return false;
  const Path path = pathOf(from, pl.depth);
  if (pl.node != 0) return enterBucket(it, ix, pl.node, path, &from);
  return pl.depth == 0 || advance(it, ix, path);  // an empty slot: what follows it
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

std::uint32_t nextIn(const Index &ix, eqx_kiter *it, std::uint64_t *recs, std::uint32_t n) {
  eQX *db = ix.db;
  const bool trustedIndex = eqx::kidx::exact(ix);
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

}  // namespace

namespace eqx::ktrie {

std::uint64_t find(const Index &ix, const Key &p) {
  if (!p.text)
    if (const std::uint64_t rec = findInBucket(ix, p)) return rec;
  eqx_kiter it{};
  it.db = ix.db;
  it.index = ix.head;
  std::uint64_t rec = 0;
  if (!seekIn(ix, p, &it) || it.bucket == 0 || nextIn(ix, &it, &rec, 1) != 1) return 0;
  Key k;
  if (!currentKey(ix, rec, &k)) return 0;
  return (k.text ? k.s == p.s : k.num == p.num) ? rec : 0;
}

bool seek(const Index &ix, const Key &from, eqx_kiter *it) { return seekIn(ix, from, it); }

std::uint32_t next(const Index &ix, eqx_kiter *it, std::uint64_t *recs, std::uint32_t n) {
  return nextIn(ix, it, recs, n);
}

}  // namespace eqx::ktrie

namespace eqx {

bool kiEntryStale(eQX *db, std::uint64_t head, std::uint64_t entry, unsigned es, unsigned depth) {
  Index ix;
  if (!kidx::openIndex(db, head, &ix) || !kidx::exact(ix)) return false;  // only an exact index vouches for every entry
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

}  // namespace eqx
