// eQX/keyTree: the B+tree layout of key indexes: 4096-byte pages of whole
// keys in order, leaves chained for walks; searched, changed and built here.
//
// Every page is checked when it is read (marker, level one below its
// parent's, slots and entries inside it); a descent is bounded by the
// levels. A change writes through eqx::wr, so a failed call rolls it back
// and a sync commits it with its record's change. A walk keeps the entry it
// gave last and finds its place again when a write has moved it.
#include "keyTree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_set>

#include "space.h"
#include "store.h"

using eqx::at;
using eqx::inAlloc;
using eqx::load16;
using eqx::load64;
using eqx::store16;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/keyTree";
namespace N = eqx::layout::knode;
using eqx::ktree::Key;
using eqx::ktree::Tree;


bool corrupted(eQX *db, const char *what) {
  EQX_LOG(5, "kindex: %s, database corrupted!\n", what);
  eqx_errSet(db, EQX_ECORRUPT);
  return false;
}

// ---- pages and entries -----------------------------------------------------

// A page as read. A number tree's pages hold fixed-size entries in key
// order (es bytes each, no slots): a search reads keys, not offsets.
struct Page {
  std::uint64_t loc = 0;
  unsigned level = 0, count = 0, heap = 0, es = 0;  // es: 0 for slotted pages
  bool inner() const { return level > 0; }
};

unsigned fixedSize(bool num, unsigned level) {
  return num ? static_cast<unsigned>(N::entrySize(8, level > 0)) : 0;
}

// The page at loc, checked (end: the allocated end); level -1 takes any level.
bool readPageIn(const eQX *db, std::uint64_t end, bool num, std::uint64_t loc, int level, Page *pg) {
  if (!eqx::within(end, loc, N::size)) return false;
  const std::uint8_t *p = at(db, loc);
  pg->loc = loc;
  pg->level = p[N::level];
  pg->count = load16(p + N::count);
  pg->heap = load16(p + N::heap);
  pg->es = fixedSize(num, pg->level);
  const std::uint64_t used = pg->es ? N::fixedEntry(pg->count, pg->es) : N::slot(pg->count);
  return p[N::marker] == (pg->level ? N::innerMarker : N::leafMarker) && pg->level <= N::maxLevel &&
         (level < 0 || pg->level == static_cast<unsigned>(level)) && used <= pg->heap && pg->heap <= N::size;
}

bool readPage(const eQX *db, bool num, std::uint64_t loc, int level, Page *pg) {
  return readPageIn(db, eqx::allocEnd(db), num, loc, level, pg);
}

// An entry as read: its key's bytes stay valid until the next allocation.
struct Ent {
  std::uint64_t child = 0, rec = 0, block = 0;  // block: a long key's byte string block
  const std::uint8_t *key = nullptr;
  std::uint32_t len = 0;
  unsigned off = 0, size = 0;  // where it lies in its page, its bytes
};

bool entryAt(const eQX *db, const Page &pg, unsigned i, Ent *e) {
  const std::uint8_t *p = at(db, pg.loc);
  if (pg.es) {  // a number page: the page's check placed every entry inside it, each key 8 bytes
    const unsigned off = static_cast<unsigned>(N::fixedEntry(i, pg.es)), base = pg.inner() ? 8 : 0;
    e->off = off;
    e->child = base ? load64(p + off) : 0;
    e->rec = load64(p + off + base + N::eRec);
    e->key = p + off + base + N::eKey;
    e->len = 8;
    e->block = 0;
    e->size = pg.es;
    return true;
  }
  const unsigned off = load16(p + N::slot(i));
  const unsigned base = pg.inner() ? 8 : 0;
  if (off < pg.heap || off + base + N::eKey > N::size) return false;
  const std::uint8_t *q = p + off + base;
  e->off = off;
  e->child = base ? load64(p + off) : 0;
  e->rec = load64(q + N::eRec);
  const unsigned l = load16(q + N::eLen);
  if (l != N::longKey) {
    if (l > N::inlineMax || off + base + N::eKey + l > N::size) return false;
    e->key = q + N::eKey;
    e->len = l;
    e->block = 0;
  } else {
    if (off + base + N::eKey + 8 > N::size) return false;
    e->block = load64(q + N::eKey);
    const std::int64_t n = eqx::bytesLen(db, e->block);
    if (n <= static_cast<std::int64_t>(N::inlineMax)) return false;  // a long key is long (and -1 is damage)
    e->key = at(db, e->block + eqx::layout::bblock::data);
    e->len = static_cast<std::uint32_t>(n);
  }
  e->size = static_cast<unsigned>(N::entrySize(e->len, base != 0));
  return true;
}

// The first min(n, 8) bytes as a big-endian word (zeros after them): most
// texts differ there, so most comparisons are one word's.
std::uint64_t prefix8(const std::uint8_t *p, std::uint32_t n) {
  if (n >= 8) return __builtin_bswap64(load64(p));
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < n; i++) v |= std::uint64_t(p[i]) << (56 - 8 * i);
  return v;
}

int compareBytes(bool num, const std::uint8_t *a, std::uint32_t an, const std::uint8_t *b, std::uint32_t bn) {
  if (num) {
    const std::uint64_t x = load64(a), y = load64(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Word by word while both have 8 bytes left, then the rest of the
  // shorter one's (zeros after them: a tie there is decided by the lengths).
  const std::uint32_t m = std::min(an, bn);
  std::uint32_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const std::uint64_t x = __builtin_bswap64(load64(a + i)), y = __builtin_bswap64(load64(b + i));
    if (x != y) return x < y ? -1 : 1;
  }
  const std::uint64_t x = prefix8(a + i, m - i), y = prefix8(b + i, m - i);
  if (x != y) return x < y ? -1 : 1;
  return an < bn ? -1 : an > bn ? 1 : 0;
}

int compare(bool num, const Ent &e, const Key &k) {
  if (const int c = compareBytes(num, e.key, e.len, k.p, k.n)) return c;
  return e.rec < k.rec ? -1 : e.rec > k.rec ? 1 : 0;
}

// An entry's bytes outside the image, to be laid out in a page.
struct Blob {
  std::array<std::uint8_t, 8 + N::eKey + N::inlineMax> b{};
  unsigned size = 0;
};

Blob makeBlob(bool inner, std::uint64_t child, std::uint64_t rec, const std::uint8_t *key, std::uint32_t len,
              std::uint64_t block) {
  Blob x;
  std::uint8_t *q = x.b.data();
  if (inner) store64(q, child), q += 8;
  store64(q + N::eRec, rec);
  if (len <= N::inlineMax) {
    store16(q + N::eLen, len);
    if (len) std::memcpy(q + N::eKey, key, len);
  } else {
    store16(q + N::eLen, N::longKey);
    store64(q + N::eKey, block);
  }
  x.size = static_cast<unsigned>(N::entrySize(len, inner));
  return x;
}

Blob blobOf(const eQX *db, const Page &pg, const Ent &e) {
  Blob x;
  std::memcpy(x.b.data(), at(db, pg.loc + e.off), e.size);
  x.size = e.size;
  return x;
}

// A page laid out outside the image: slotted (entries from the end) or,
// for a number tree, fixed-size entries from the head on.
struct Draft {
  std::array<std::uint8_t, N::size> b{};
  unsigned count = 0, heap = N::size, es = 0;
  Draft(bool num, unsigned level, std::uint64_t next, std::uint64_t child0) : es(fixedSize(num, level)) {
    b[N::marker] = level ? N::innerMarker : N::leafMarker;
    b[N::level] = static_cast<std::uint8_t>(level);
    store64(b.data() + N::next, next);
    store64(b.data() + N::child0, child0);
  }
  bool fits(unsigned size) const { return es ? N::fixedEntry(count + 1, es) <= heap : N::slot(count + 1) + size <= heap; }
  void add(const Blob &x) {
    if (es) {
      std::memcpy(b.data() + N::fixedEntry(count, es), x.b.data(), x.size);
    } else {
      heap -= x.size;
      std::memcpy(b.data() + heap, x.b.data(), x.size);
      store16(b.data() + N::slot(count), heap);
    }
    count++;
  }
  void writeTo(eQX *db, std::uint64_t loc) {
    store16(b.data() + N::count, count);
    store16(b.data() + N::heap, heap);
    std::memcpy(eqx::wr(db, loc, N::size), b.data(), N::size);
  }
};

// ---- descent ---------------------------------------------------------------

// In a number tree's page: the first position whose entry is above k
// (upper) or not below it. The page was checked to hold its entries, so
// each probe is two loads.
template <bool upper>
unsigned searchFixed(const eQX *db, const Page &pg, const Key &k) {
  const std::uint8_t *e0 = at(db, pg.loc + N::fixedEntry(0, pg.es) + (pg.inner() ? 8 : 0));
  const std::uint64_t key = load64(k.p);
  const auto below = [&](unsigned i) {
    const std::uint8_t *e = e0 + std::size_t(pg.es) * i;
    const std::uint64_t ek = load64(e + N::eKey), er = load64(e + N::eRec);
    return (ek < key) | ((ek == key) & (upper ? er <= k.rec : er < k.rec));
  };
  // Keys that come in rising order (ids, times) go past the last entry:
  // one probe of it before the halving.
  if (pg.count > 0 && below(pg.count - 1)) return pg.count;
  unsigned lo = 0, n = pg.count;
  while (n > 0) {
    const unsigned half = n / 2;
    const bool b = below(lo + half);
    lo = b ? lo + half + 1 : lo;
    n = b ? n - half - 1 : half;
  }
  return lo;
}

struct Step {
  std::uint64_t loc;
  unsigned pos;  // the child taken: 0 child0, i + 1 that of entry i
};

struct Path {
  Step steps[N::maxLevel + 1];
  unsigned depth = 0;
  Page leaf;
};

// The same in a slotted page (texts): a key held inline is compared in
// place, its first 8 bytes as one word; false (code 16) for damage.
template <bool upper>
bool searchSlotted(const Tree &t, const Page &pg, const Key &k, unsigned *pos) {
  const std::uint8_t *p = at(t.db, pg.loc);
  const unsigned base = pg.inner() ? 8 : 0;
  const std::uint64_t kp = prefix8(k.p, k.n);
  bool damaged = false;
  // Entry i against k: below (-1), equal (0) or above (1); damaged set
  // when it cannot be read.
  const auto order = [&](unsigned i) {
    const unsigned off = load16(p + N::slot(i));
    const bool whole = off >= pg.heap && off + base + N::eKey <= N::size;
    const std::uint8_t *q = whole ? p + off + base : p;
    const unsigned l = whole ? load16(q + N::eLen) : N::longKey;
    int c;
    if (l <= N::inlineMax && off + base + N::eKey + l <= N::size) {
      const std::uint64_t ep = prefix8(q + N::eKey, l);
      c = ep != kp ? (ep < kp ? -1 : 1) : compareBytes(false, q + N::eKey, l, k.p, k.n);
      if (c == 0) c = load64(q + N::eRec) < k.rec ? -1 : load64(q + N::eRec) > k.rec ? 1 : 0;
    } else {  // out of line, or damage (entryAt tells which)
      Ent e;
      if (!entryAt(t.db, pg, i, &e)) {
        damaged = true;
        return 0;
      }
      c = compare(t.num, e, k);
    }
    return c;
  };
  const auto before = [&](int c) { return upper ? c <= 0 : c < 0; };
  // Rising keys go past the last entry: one probe of it first, as for numbers.
  if (pg.count > 0) {
    const int c = order(pg.count - 1);
    if (damaged) return corrupted(t.db, "Index page damaged");
    if (before(c)) {
      *pos = pg.count;
      return true;
    }
  }
  unsigned lo = 0, n = pg.count;
  while (n > 0) {
    const unsigned half = n / 2, i = lo + half;
    const int c = order(i);
    if (damaged) return corrupted(t.db, "Index page damaged");
    if (before(c)) {
      lo = i + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  *pos = lo;
  return true;
}

// The leaf k belongs in, with the inner pages above it; false (code 16)
// for damage. The root is not 0.
bool descend(const Tree &t, std::uint64_t root, const Key &k, Path *path) {
  eQX *db = t.db;
  const std::uint64_t end = eqx::allocEnd(db);
  std::uint64_t loc = root;
  int level = -1;
  path->depth = 0;
  for (;;) {
    Page pg;
    if (!readPageIn(db, end, t.num, loc, level, &pg)) return corrupted(db, "Index page damaged");
    if (!pg.inner()) {
      path->leaf = pg;
      return true;
    }
    if (pg.es) {
      const unsigned lo = searchFixed<true>(db, pg, k);
      path->steps[path->depth++] = Step{loc, lo};
      loc = load64(at(db, lo == 0 ? loc + N::child0 : loc + N::fixedEntry(lo - 1, pg.es)));
      level = static_cast<int>(pg.level) - 1;
      continue;
    }
    unsigned lo;
    if (!searchSlotted<true>(t, pg, k, &lo)) return false;
    Ent e;
    if (lo > 0 && !entryAt(db, pg, lo - 1, &e)) return corrupted(db, "Index page damaged");
    path->steps[path->depth++] = Step{loc, lo};
    loc = lo == 0 ? load64(at(db, loc + N::child0)) : e.child;
    level = static_cast<int>(pg.level) - 1;
  }
}

// The first position in the leaf whose entry is not below k; false for damage.
bool lowerBound(const Tree &t, const Page &pg, const Key &k, unsigned *pos) {
  if (pg.es) {
    *pos = searchFixed<false>(t.db, pg, k);
    return true;
  }
  return searchSlotted<false>(t, pg, k, pos);
}

bool equalAt(const Tree &t, const Page &pg, unsigned pos, const Key &k) {
  Ent e;
  return pos < pg.count && entryAt(t.db, pg, pos, &e) && compare(t.num, e, k) == 0;
}

// The live entries of pg and the bytes they take in a page (slots too).
bool liveEntries(eQX *db, const Page &pg, std::vector<Blob> *out, unsigned *bytes) {
  *bytes = 0;
  for (unsigned i = 0; i < pg.count; i++) {
    Ent e;
    if (!entryAt(db, pg, i, &e)) return corrupted(db, "Index page damaged");
    out->push_back(blobOf(db, pg, e));
    *bytes += e.size + (pg.es ? 0 : 2);
  }
  return true;
}

// ---- changes ---------------------------------------------------------------

bool putEntry(const Tree &t, Path &path, unsigned depth, const Page &pg, unsigned pos, const Blob &x);

// Files x at pos of the full page pg: its live entries and x laid out
// anew, in it when they fit, else split over it and a new right page whose
// first key goes up to the parent (or to a new root).
// The separator naming page right: its first entry's key (len bytes of
// the entry from its key on), after right's location.
Blob separatorFor(std::uint64_t right, const std::uint8_t *key, unsigned len) {
  Blob up;
  store64(up.b.data(), right);
  std::memcpy(up.b.data() + 8, key, len);
  up.size = len + 8;
  return up;
}

// After pg split into itself and right: the separator up (right's first
// key, naming it) goes into the parent, or a new root above both.
bool fileSeparator(const Tree &t, Path &path, unsigned depth, const Page &pg, const Blob &up) {
  eQX *db = t.db;
  if (depth == 0) {  // the root split: a new root above both
    const std::uint64_t root = eqx::space::take(db, N::size, false);
    if (root == 0) return false;
    Draft top(t.num, pg.level + 1, 0, pg.loc);
    top.add(up);
    top.writeTo(db, root);
    eqx::put64(db, t.rootWord, root);
    return true;
  }
  const Step &parent = path.steps[depth - 1];
  Page pp;
  if (!readPage(db, t.num, parent.loc, static_cast<int>(pg.level) + 1, &pp)) return corrupted(db, "Index page damaged");
  return putEntry(t, path, depth - 1, pp, parent.pos, up);
}

// The split below for a rising run past the tree's last leaf of numbers,
// without copying the page: the new entry starts the new page alone and the
// full page keeps its entries, only its next word changes.
bool appendSplit(const Tree &t, Path &path, unsigned depth, const Page &pg, const Blob &x) {
  eQX *db = t.db;
  const std::uint64_t right = eqx::space::take(db, N::size, false);
  if (right == 0) return false;
  Draft r(t.num, 0, 0, 0);
  r.add(x);
  r.writeTo(db, right);
  eqx::put64(db, pg.loc + N::next, right);
  return fileSeparator(t, path, depth, pg, separatorFor(right, x.b.data(), x.size));
}

bool relayout(const Tree &t, Path &path, unsigned depth, const Page &pg, unsigned pos, const Blob &x) {
  eQX *db = t.db;
  if (!pg.inner() && pg.es && pos == pg.count && load64(at(db, pg.loc + N::next)) == 0 &&
      N::slot(0) + pg.count * pg.es + x.size > N::size)
    return appendSplit(t, path, depth, pg, x);
  std::vector<Blob> all;
  all.reserve(pg.count + 1);
  unsigned total = 0;
  if (!liveEntries(db, pg, &all, &total)) return false;
  all.insert(all.begin() + std::min<unsigned>(pos, pg.count), x);
  total += x.size + (pg.es ? 0 : 2);
  const std::uint64_t next = load64(at(db, pg.loc + N::next));
  const std::uint64_t child0 = load64(at(db, pg.loc + N::child0));
  if (N::slot(0) + total <= N::size) {  // the dead bytes made room
    Draft d(t.num, pg.level, next, child0);
    for (const Blob &b : all) d.add(b);
    d.writeTo(db, pg.loc);
    return true;
  }
  // The cut: half the bytes each, unless the new entry follows the page's
  // newest record (records are allocated in order: the highest location is
  // the latest), or ends the last page: a rising run. Then the new entry
  // ends its page (the older keys after it move on) or, at the page's end,
  // starts the new one alone, so the run files at its page's end and
  // leaves full pages behind it.
  std::uint64_t newest = 0;
  for (std::size_t i = 0; i < all.size(); i++)
    if (i != pos) newest = std::max(newest, load64(all[i].b.data() + (pg.inner() ? 8 : 0) + N::eRec));
  const bool afterNewest = pos > 0 && load64(all[pos - 1].b.data() + (pg.inner() ? 8 : 0) + N::eRec) == newest;
  std::size_t cut;
  if (pos >= pg.count && (afterNewest || next == 0)) {
    cut = pos;
  } else if (afterNewest) {
    cut = pos + 1;
  } else {
    unsigned half = 0;
    cut = 0;
    const unsigned slot = pg.es ? 0 : 2;
    while (cut + 1 < all.size() && half + all[cut].size + slot <= total / 2) half += all[cut++].size + slot;
    cut = std::max<std::size_t>(cut, 1);
  }
  const std::uint64_t right = eqx::space::take(db, N::size, false);
  if (right == 0) return false;
  Draft l(t.num, pg.level, pg.inner() ? 0 : right, child0);
  for (std::size_t i = 0; i < cut; i++) l.add(all[i]);
  const unsigned base = pg.inner() ? 8 : 0;  // an inner entry's child comes before its key
  const Blob up = separatorFor(right, all[cut].b.data() + base, all[cut].size - base);
  // An inner page's cut entry moves up: its child is the right page's child0.
  Draft r(t.num, pg.level, pg.inner() ? 0 : next, pg.inner() ? load64(all[cut].b.data()) : 0);
  for (std::size_t i = cut + (pg.inner() ? 1 : 0); i < all.size(); i++) r.add(all[i]);
  r.writeTo(db, right);
  l.writeTo(db, pg.loc);
  return fileSeparator(t, path, depth, pg, up);
}

// Files x at pos of pg (depth: pg's place in path; 0 the root).
bool putEntry(const Tree &t, Path &path, unsigned depth, const Page &pg, unsigned pos, const Blob &x) {
  eQX *db = t.db;
  if (pg.es) {  // fixed-size entries: the ones from pos on move up by one
    if (N::fixedEntry(pg.count + 1, pg.es) > N::size) return relayout(t, path, depth, pg, pos, x);
    eqx::move(db, pg.loc + N::fixedEntry(pos, pg.es), std::uint64_t(pg.es) * (pg.count - pos), pg.es);
    std::memcpy(eqx::wr(db, pg.loc + N::fixedEntry(pos, pg.es), pg.es), x.b.data(), pg.es);
    store16(eqx::wr(db, pg.loc + N::count, 2), pg.count + 1);
    return true;
  }
  if (pg.heap < N::slot(pg.count + 1) + x.size) return relayout(t, path, depth, pg, pos, x);
  const unsigned heap = pg.heap - x.size;
  std::memcpy(eqx::wr(db, pg.loc + heap, x.size), x.b.data(), x.size);
  eqx::move(db, pg.loc + N::slot(pos), 2ull * (pg.count - pos), 2);
  store16(eqx::wr(db, pg.loc + N::slot(pos), 2), heap);
  std::uint8_t *h = eqx::wr(db, pg.loc + N::count, 4);
  store16(h, pg.count + 1);
  store16(h + 2, heap);
  return true;
}

// Takes entry pos out of pg: the entries (or slots) after it move down; its
// bytes stay, dead, until the page is laid out anew.
void dropEntry(eQX *db, const Page &pg, unsigned pos) {
  const unsigned step = pg.es ? pg.es : 2;  // an entry, or a slot
  const std::uint64_t after = pg.loc + (pg.es ? N::fixedEntry(pos + 1, pg.es) : N::slot(pos + 1));
  eqx::move(db, after, std::uint64_t(step) * (pg.count - pos - 1), -static_cast<std::int64_t>(step));
  store16(eqx::wr(db, pg.loc + N::count, 2), pg.count - 1);
}

// Whether an inner page on the path names the long key block too: a
// separator is its right page's first key as that was, block and all, and
// lies on the path to it, just before the child the path takes.
bool sharedBlock(const Tree &t, const Path &path, std::uint64_t block) {
  for (unsigned d = 0; d < path.depth; d++) {
    Page pg;
    Ent e;
    const Step &s = path.steps[d];
    if (!readPage(t.db, t.num, s.loc, -1, &pg)) return true;  // unsure: kept
    if (s.pos > 0 && (!entryAt(t.db, pg, s.pos - 1, &e) || e.block == block)) return true;
  }
  return false;
}

// A page no longer in the tree goes to free space, its marker cleared so
// that a walk that stood on it finds its place again from the root.
void givePage(eQX *db, std::uint64_t loc) {
  *eqx::wr(db, loc + N::marker, 1) = 0;
  if (eqx::State *s = eqx::stateOf(db)) s->pagesGiven++;
  eqx::space::give(db, loc, N::size);
}

// The child an inner page names at position i (0: child0, i: entry i - 1's).
std::uint64_t childAt(const eQX *db, const Page &pg, unsigned i) {
  if (i == 0) return load64(at(db, pg.loc + N::child0));
  Ent e;
  return i <= pg.count && entryAt(db, pg, i - 1, &e) ? e.child : 0;
}

// After an entry left the leaf of path: a leaf under a quarter full joins a
// neighbour under the same parent when both fit one page (the right one's
// entries go to the left one, the right page to free space); a root inner
// page left without keys gives way to its child, an empty root leaf to no
// tree. Deletions then free what insertions took.
bool rebalance(const Tree &t, const Path &path) {
  eQX *db = t.db;
  Page leaf;
  if (!readPage(db, t.num, path.leaf.loc, 0, &leaf)) return corrupted(db, "Index page damaged");
  if (path.depth == 0) {
    if (leaf.count == 0) {
      eqx::put64(db, t.rootWord, 0);
      givePage(db, leaf.loc);
    }
    return true;
  }
  constexpr unsigned kRoom = N::size - N::slot(0), kLow = kRoom / 4;
  std::vector<Blob> left, right;
  unsigned lb, rb;
  if (!liveEntries(db, leaf, &left, &lb)) return false;
  if (lb >= kLow) return true;
  const Step &up = path.steps[path.depth - 1];
  Page parent;
  if (!readPage(db, t.num, up.loc, 1, &parent)) return corrupted(db, "Index page damaged");
  if (parent.count == 0) return true;  // an only child
  const unsigned first = up.pos < parent.count ? up.pos : up.pos - 1;  // the pair's left child
  Page a, b;
  if (first == up.pos) {
    a = leaf;
    if (!readPage(db, t.num, childAt(db, parent, first + 1), 0, &b)) return corrupted(db, "Index page damaged");
    if (!liveEntries(db, b, &right, &rb)) return false;
  } else {
    b = leaf;
    right = std::move(left);
    rb = lb;
    left.clear();
    if (!readPage(db, t.num, childAt(db, parent, first), 0, &a) || !liveEntries(db, a, &left, &lb))
      return corrupted(db, "Index page damaged");
  }
  if (lb + rb > kRoom || load64(at(db, a.loc + N::next)) != b.loc) return true;
  Draft d(t.num, 0, load64(at(db, b.loc + N::next)), 0);
  for (const Blob &x : left) d.add(x);
  for (const Blob &x : right) d.add(x);
  d.writeTo(db, a.loc);
  dropEntry(db, parent, first);  // the entry that named b
  givePage(db, b.loc);
  if (path.depth == 1 && parent.count == 1) {  // the root: its one child is the tree
    eqx::put64(db, t.rootWord, load64(at(db, parent.loc + N::child0)));
    givePage(db, parent.loc);
  }
  return true;
}

// A long key's bytes as a byte string block: 0 without space.
std::uint64_t keyBlock(eQX *db, const Key &k) {
  const std::uint64_t loc = eqx::space::take(db, static_cast<std::uint32_t>(eqx::layout::bblock::size(k.n)), false);
  if (loc == 0) return 0;
  std::uint8_t *p = eqx::wr(db, loc, eqx::layout::bblock::size(k.n));
  eqx::store(p, k.n);
  std::memcpy(p + eqx::layout::bblock::data, k.p, k.n);
  p[eqx::layout::bblock::data + k.n] = 0;
  return loc;
}

// ---- walks -----------------------------------------------------------------

// A walk's state in eqx_kiter: bucket the leaf, run the position, tails the
// tag of this layout, tail 1 when the saved entry was given (the walk goes
// on after it) or 0 when it is the next to give; order holds the saved
// entry (record, key length, leaves walked, the key's bytes or its block).
constexpr std::uint16_t kWalkTag = 0xFFFF;
constexpr unsigned sRec = 0, sLen = 8, sLeaves = 12, sKey = 16;
static_assert(sKey + N::inlineMax <= sizeof(eqx_kiter{}.order));

// Pages the handle has given to free space, to 16 bits: a walk that saw
// another count finds its place again from the root (its leaf may have
// left the tree, and its place been taken by another).
std::uint16_t pagesGiven(const eQX *db) {
  const eqx::State *s = eqx::stateOf(db);
  return s ? static_cast<std::uint16_t>(s->pagesGiven) : 0;
}

void save(eqx_kiter *it, const Ent &e, bool given) {
  std::uint8_t *o = it->order;
  store64(o + sRec, e.rec);
  eqx::store(o + sLen, e.len);
  if (e.block) store64(o + sKey, e.block);
  else if (e.len == 8) store64(o + sKey, load64(e.key));  // a number's word: no call
  else std::memcpy(o + sKey, e.key, e.len);
  it->tail = given;
  it->sorted = pagesGiven(it->db);
}

// The saved entry's key: false when its block is no longer whole.
bool saved(const eQX *db, const eqx_kiter *it, Key *k) {
  const std::uint8_t *o = it->order;
  k->rec = load64(o + sRec);
  k->n = eqx::load<std::uint32_t>(o + sLen);
  if (k->n <= N::inlineMax) {
    k->p = o + sKey;
    return true;
  }
  const std::uint64_t block = load64(o + sKey);
  if (eqx::bytesLen(db, block) != static_cast<std::int64_t>(k->n)) return false;
  k->p = at(db, block + eqx::layout::bblock::data);
  return true;
}

bool sameAsSaved(const Tree &t, const eqx_kiter *it, const Ent &e) {
  Key k;
  return saved(t.db, it, &k) && compare(t.num, e, k) == 0;
}

// Puts the walk on the first entry not below k, or past it when `after`.
bool place(const Tree &t, const Key &k, bool after, eqx_kiter *it) {
  eQX *db = t.db;
  it->bucket = 0;
  const std::uint64_t root = load64(at(db, t.rootWord));
  if (root == 0) return true;
  Path path;
  unsigned pos;
  if (!descend(t, root, k, &path) || !lowerBound(t, path.leaf, k, &pos)) return false;
  if (after && equalAt(t, path.leaf, pos, k)) pos++;
  it->bucket = path.leaf.loc;
  it->run = static_cast<std::uint16_t>(pos);
  it->tails = kWalkTag;
  return true;
}

// The leaf after pg with entries, or none (*pg.loc 0); false for damage.
// *run: the position in it; *leaves: the leaves walked so far.
bool nextLeafOf(const Tree &t, Page *pg, unsigned *run, std::uint32_t *leaves) {
  eQX *db = t.db;
  const std::uint64_t limit = db->size / N::size;  // a chain longer than the image holds pages is a cycle
  while (pg->count == 0 || *run >= pg->count) {
    const std::uint64_t next = load64(at(db, pg->loc + N::next));
    if (next == 0) {
      pg->loc = 0;
      return true;
    }
    if (++*leaves > limit || !readPage(db, t.num, next, 0, pg)) return corrupted(db, "Index leaf chain damaged");
    *run = 0;
  }
  return true;
}

bool nextLeaf(const Tree &t, eqx_kiter *it, Page *pg) {
  if (pg->count != 0 && it->run < pg->count) return true;
  unsigned run = it->run;
  std::uint32_t leaves = eqx::load<std::uint32_t>(it->order + sLeaves);
  const bool ok = nextLeafOf(t, pg, &run, &leaves);
  it->run = static_cast<std::uint16_t>(run);
  eqx::store(it->order + sLeaves, leaves);
  return ok;
}

}  // namespace

namespace eqx::ktree {

bool isPage(const eQX *db, std::uint64_t loc) {
  if (!inAlloc(db, loc, 1)) return false;
  const std::uint8_t m = at(db, loc)[N::marker];
  return m == N::leafMarker || m == N::innerMarker;
}

bool insert(const Tree &t, const Key &k) {
  eQX *db = t.db;
  const std::uint64_t root = load64(at(db, t.rootWord));
  Path path;
  unsigned pos = 0;
  if (root != 0) {
    if (!descend(t, root, k, &path) || !lowerBound(t, path.leaf, k, &pos)) return false;
    if (equalAt(t, path.leaf, pos, k)) return true;
  }
  const std::uint64_t block = k.n > N::inlineMax ? keyBlock(db, k) : 0;
  if (k.n > N::inlineMax && block == 0) return false;
  const Blob x = makeBlob(false, 0, k.rec, k.p, k.n, block);
  if (root == 0) {
    const std::uint64_t leaf = eqx::space::take(db, N::size, false);
    if (leaf == 0) return false;
    Draft d(t.num, 0, 0, 0);
    d.add(x);
    d.writeTo(db, leaf);
    eqx::put64(db, t.rootWord, leaf);
    return true;
  }
  Page leaf;
  if (!readPage(db, t.num, path.leaf.loc, 0, &leaf)) return corrupted(db, "Index page damaged");
  return putEntry(t, path, path.depth, leaf, pos, x);
}

bool remove(const Tree &t, const Key &k) {
  eQX *db = t.db;
  const std::uint64_t root = load64(at(db, t.rootWord));
  if (root == 0) return true;
  Path path;
  unsigned pos;
  if (!descend(t, root, k, &path) || !lowerBound(t, path.leaf, k, &pos)) return false;
  if (!equalAt(t, path.leaf, pos, k)) return true;
  Ent gone;
  if (!entryAt(db, path.leaf, pos, &gone)) return corrupted(db, "Index page damaged");
  dropEntry(db, path.leaf, pos);
  if (gone.block != 0 && !sharedBlock(t, path, gone.block))
    eqx::space::give(db, gone.block, eqx::layout::bblock::size(gone.len));
  return rebalance(t, path);
}

std::uint64_t find(const Tree &t, const Key &k) {
  const std::uint64_t root = load64(at(t.db, t.rootWord));
  const Key low{k.p, k.n, 0};
  Path path;
  unsigned pos;
  if (root == 0 || !descend(t, root, low, &path) || !lowerBound(t, path.leaf, low, &pos)) return 0;
  Page pg = path.leaf;
  std::uint32_t leaves = 0;
  if (!nextLeafOf(t, &pg, &pos, &leaves) || pg.loc == 0) return 0;  // past a leaf's end: the next one's first
  Ent e;
  if (!entryAt(t.db, pg, pos, &e)) return corrupted(t.db, "Index page damaged"), 0;
  return compareBytes(t.num, e.key, e.len, k.p, k.n) == 0 ? e.rec : 0;
}

bool seek(const Tree &t, const Key &k, eqx_kiter *it) {
  eQX *db = t.db;
  if (!place(t, Key{k.p, k.n, 0}, false, it)) return false;
  if (it->bucket == 0) return true;
  // The walk starts at the first entry it will give, saved so that a
  // write before the first step cannot make it skip or repeat one.
  Page pg;
  if (!readPage(db, t.num, it->bucket, 0, &pg) || !nextLeaf(t, it, &pg)) return it->bucket = 0, false;
  it->bucket = pg.loc;
  if (pg.loc == 0) return true;
  Ent e;
  if (!entryAt(db, pg, it->run, &e)) return it->bucket = 0, corrupted(db, "Index page damaged");
  save(it, e, false);
  return true;
}

bool walks(const eqx_kiter *it) { return it->tails == kWalkTag; }

std::uint32_t next(const Tree &t, eqx_kiter *it, std::uint64_t *recs, std::uint32_t n, Key *last) {
  eQX *db = t.db;
  Page pg;
  // The position is where the saved entry lies (just before it once it was
  // given); a write since may have moved it: then it is found again.
  Ent e;
  const unsigned at0 = it->tail ? it->run - 1u : it->run;
  if (it->sorted != pagesGiven(db) || !readPage(db, t.num, it->bucket, 0, &pg) || (it->tail && it->run == 0) || at0 >= pg.count ||
      !entryAt(db, pg, at0, &e) || !sameAsSaved(t, it, e)) {
    Key k;
    if (!saved(db, it, &k)) {
      it->bucket = 0;
      return corrupted(db, "Index key block damaged"), 0;
    }
    std::uint8_t keep[N::inlineMax];  // the saved key outlives the walk's state being rewritten
    if (k.n <= N::inlineMax) {
      std::memcpy(keep, k.p, k.n);
      k.p = keep;
    }
    if (!place(t, k, it->tail != 0, it) || it->bucket == 0 || !readPage(db, t.num, it->bucket, 0, &pg)) {
      it->bucket = 0;
      return 0;
    }
  }
  std::uint32_t got = 0;
  bool any = false;
  while (got < n) {
    if (!nextLeaf(t, it, &pg)) {
      it->bucket = 0;
      return got;
    }
    if (pg.loc == 0) break;
    if (!entryAt(db, pg, it->run, &e) || !inAlloc(db, e.rec, eqx::layout::head::size)) {
      it->bucket = 0;
      corrupted(db, "Index entry damaged");
      return got;
    }
    recs[got++] = e.rec;
    it->run++;
    any = true;
  }
  it->bucket = pg.loc;
  if (any) save(it, e, true);
  if (any && last) *last = Key{e.key, e.len, e.rec};
  return got;
}

bool build(eQX *db, bool num, const std::vector<Key> &keys, std::uint64_t *root) {
  *root = 0;
  if (keys.empty()) return true;
  // A level: its pages' locations and the first key of each (as a blob
  // naming the page, ready to go up).
  struct Up {
    std::uint64_t page;
    Blob first;
  };
  std::vector<Up> level;
  std::uint64_t page = eqx::space::take(db, N::size, false);
  if (page == 0) return false;
  Draft d(num, 0, 0, 0);
  for (const Key &k : keys) {
    const std::uint64_t block = k.n > N::inlineMax ? keyBlock(db, k) : 0;
    if (k.n > N::inlineMax && block == 0) return false;
    const Blob x = makeBlob(false, 0, k.rec, k.p, k.n, block);
    if (!d.fits(x.size)) {
      const std::uint64_t fresh = eqx::space::take(db, N::size, false);
      if (fresh == 0) return false;
      store64(d.b.data() + N::next, fresh);
      d.writeTo(db, page);
      page = fresh;
      d = Draft(num, 0, 0, 0);
    }
    if (d.count == 0) level.push_back(Up{page, makeBlob(true, page, k.rec, k.p, k.n, block)});
    d.add(x);
  }
  d.writeTo(db, page);
  // Inner levels over the one below until one page holds them.
  for (unsigned lv = 1; level.size() > 1; lv++) {
    if (lv > N::maxLevel) return false;
    std::vector<Up> above;
    std::uint64_t cur = 0;
    Draft in(num, lv, 0, 0);
    for (std::size_t i = 0; i < level.size(); i++) {
      if (i == 0 || !in.fits(level[i].first.size)) {  // a page's first child goes in child0, its key up
        if (i != 0) in.writeTo(db, cur);
        cur = eqx::space::take(db, N::size, false);
        if (cur == 0) return false;
        in = Draft(num, lv, 0, level[i].page);
        Blob first = level[i].first;
        store64(first.b.data(), cur);
        above.push_back(Up{cur, first});
        continue;
      }
      in.add(level[i].first);
    }
    in.writeTo(db, cur);
    level = std::move(above);
  }
  *root = level[0].page;
  return true;
}

namespace {
// The recursive part of check: the page at loc on level `level` (-1 the
// root's), its keys in [lo, hi) (an empty string with null for none).
struct Checker {
  eQX *db;
  bool num;
  const Checks &c;
  std::unordered_set<std::uint64_t, eqx::LocHash> seen, blocks;
  std::vector<std::uint64_t> leaves;
  bool ok = true;

  bool fail(std::uint64_t loc, const char *what) {
    if (ok) c.bad(loc, what);
    ok = false;
    return false;
  }
  struct Bound {
    bool set = false;
    std::string key;
    std::uint64_t rec = 0;
  };
  static int order(bool num, const Ent &e, const Bound &b) {
    return compare(num, e, Key{reinterpret_cast<const std::uint8_t *>(b.key.data()), static_cast<std::uint32_t>(b.key.size()), b.rec});
  }
  // word: the word that names the page (where damage outside the image is named).
  bool page(std::uint64_t loc, std::uint64_t word, int level, const Bound &lo, const Bound &hi) {
    Page pg;
    const std::uint64_t here = inAlloc(db, loc, 1) ? loc : word;
    if (!seen.insert(loc).second) return fail(here, "key index node is reached twice");
    if (!readPage(db, num, loc, level, &pg)) return fail(here, "key index page is damaged");
    c.block(loc, N::size);
    if (!pg.inner()) leaves.push_back(loc);
    Bound prev = lo;
    struct Kid {
      std::uint64_t loc, word;
      Bound from;
    };
    std::vector<Kid> kids;
    if (pg.inner()) kids.push_back({load64(at(db, loc + N::child0)), loc + N::child0, Bound{}});
    for (unsigned i = 0; i < pg.count; i++) {
      Ent e;
      const bool lengthRight = !pg.es || load16(at(db, loc + N::fixedEntry(i, pg.es) + (pg.inner() ? 8 : 0) + N::eLen)) == 8;
      if (!lengthRight || !entryAt(db, pg, i, &e)) return fail(loc, "key index page is damaged");
      if (e.block && blocks.insert(e.block).second) c.block(e.block, eqx::layout::bblock::size(e.len));
      if ((prev.set && order(num, e, prev) < (i == 0 ? 0 : 1)) ||  // at least lo, above the one before
          (hi.set && order(num, e, hi) >= 0))
        return fail(loc, "key index page is out of order");
      prev.set = true;
      prev.key.assign(reinterpret_cast<const char *>(e.key), e.len);
      prev.rec = e.rec;
      if (pg.inner()) {
        kids.push_back({e.child, loc + e.off, prev});
      } else {
        if (!inAlloc(db, e.rec, eqx::layout::head::size)) return fail(loc + e.off, "key index entry names no record");
        if (!c.entry(loc + e.off, Key{e.key, e.len, e.rec})) return ok = false;
      }
    }
    for (std::size_t i = 0; i < kids.size(); i++) {
      const Bound &from = i == 0 ? lo : kids[i].from;
      const Bound &to = i + 1 < kids.size() ? kids[i + 1].from : hi;
      if (!page(kids[i].loc, kids[i].word, static_cast<int>(pg.level) - 1, from, to)) return false;
    }
    return true;
  }
};
}  // namespace

bool check(eQX *db, std::uint64_t rootWord, bool num, const Checks &c) {
  const std::uint64_t root = load64(at(db, rootWord));
  if (root == 0) return true;
  Checker w{db, num, c, {}, {}, {}};
  if (!w.page(root, rootWord, -1, {}, {})) return false;
  // The leaves chain in the order the tree holds them.
  for (std::size_t i = 0; i < w.leaves.size(); i++) {
    const std::uint64_t next = load64(at(db, w.leaves[i] + N::next));
    if (next != (i + 1 < w.leaves.size() ? w.leaves[i + 1] : 0)) return w.fail(w.leaves[i], "key index leaf chain is broken");
  }
  return true;
}

}  // namespace eqx::ktree
