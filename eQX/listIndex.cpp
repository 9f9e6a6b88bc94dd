// eQX/listIndex: append-only lists of fixed-size elements in chains of
// four-slot pages, with an iterator that walks both ways and jumps.
//
// Iterator invariant: data is the position (elements before it) and loc the
// page of element data - 1, or the head while data is 0. Every operation
// leaves the iterator in that state, so turning round anywhere is exact.
#include <new>
#include <unordered_map>
#include <vector>

#include "store.h"

using eqx::at;
using eqx::load64;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/listIndex";
namespace P = eqx::layout::lpage;

// A validated view of one list page.
struct Page {
  std::uint64_t loc = 0;
  unsigned s = 0;  // element size
};

std::uint8_t marker(const eQX *db, const Page &p) { return at(db, p.loc + P::marker)[0]; }
unsigned used(const eQX *db, const Page &p) { return at(db, p.loc + P::used)[0]; }
std::uint64_t backOf(const eQX *db, const Page &p) { return load64(at(db, p.loc + P::back(p.s))); }
std::uint64_t nextOf(const eQX *db, const Page &p) { return load64(at(db, p.loc + P::next(p.s))); }
std::uint64_t anchorOf(const eQX *db, const Page &p) { return load64(at(db, p.loc + P::anchor(p.s))); }
std::uint64_t slotLoc(const Page &p, std::uint64_t k) { return p.loc + P::slot(p.s, k % P::slots); }

// True when loc holds a whole list page (of element size s, when s is not 0).
bool readPage(const eQX *db, std::uint64_t loc, unsigned s, Page *out) {
  const std::uint64_t end = eqx::allocEnd(db);
  if (!eqx::within(end, loc, P::slot(0, 0))) return false;
  const std::uint8_t *p = at(db, loc);
  if (p[P::marker] != P::headMarker && p[P::marker] != P::contMarker) return false;
  if (p[P::esize] == 0 || (s != 0 && p[P::esize] != s) || p[P::used] > P::slots) return false;
  if (!eqx::within(end, loc, P::size(p[P::esize]))) return false;
  *out = Page{loc, p[P::esize]};
  return true;
}

bool corrupted(eQX *db) {
  EQX_LOG(5, "lindex: Page chain corrupted!\n");
  eqx_errSet(db, EQX_ECORRUPT);
  return false;
}

// Follows a back or next word from p to another page of the same list (a
// continuation page's back word may name the head).
bool follow(eQX *db, const Page &p, std::uint64_t loc, Page *out) {
  if (loc == 0 || !readPage(db, loc, p.s, out)) return corrupted(db);
  return true;
}

// A step along the chain: pages are allocated after the page they follow,
// so a next word must climb and a back word must fall; anything else is a
// damaged chain (which could otherwise loop, or answer another element).
bool followNext(eQX *db, const Page &p, std::uint64_t loc, Page *out) {
  if (loc <= p.loc) return corrupted(db);
  return follow(db, p, loc, out);
}
bool followBack(eQX *db, const Page &p, std::uint64_t loc, Page *out) {
  if (loc >= p.loc) return corrupted(db);
  return follow(db, p, loc, out);
}

// The head page of the list that p belongs to.
bool headOf(eQX *db, const Page &p, Page *head) {
  if (marker(db, p) == P::headMarker) {
    *head = p;
    return true;
  }
  if (!readPage(db, anchorOf(db, p), p.s, head) || marker(db, *head) != P::headMarker)
    return corrupted(db);
  return true;
}

// The iterator's current page.
bool current(eqx_iter *i, Page *p) {
  if (readPage(i->db, i->loc, 0, p)) return true;
  return corrupted(i->db);
}

// Puts the iterator on position pos, where pg is the page holding element
// pos; the invariant wants the page of element pos - 1.
bool settle(eqx_iter *i, std::uint64_t pos, const Page &pg) {
  Page before = pg;
  if (pos > 0 && pos % P::slots == 0) {
    if (marker(i->db, pg) == P::headMarker) return corrupted(i->db);  // 4 or more on the head
    if (!followBack(i->db, pg, backOf(i->db, pg), &before)) return false;
  }
  i->data = pos;
  i->loc = before.loc;
  return true;
}

// No list can count more elements than its pages could hold in the image.
bool countFits(const eQX *db, const Page &head, std::uint64_t n) {
  const std::uint64_t pages = n / P::slots, end = eqx::dataEnd(db);
  return pages <= end && pages * P::size(head.s) <= end;  // no division on this path
}

// The committed end of a list: its count, the page of its last element,
// and a spare page that an append cut short linked behind it (or none).
struct Tail {
  std::uint64_t count = 0;
  Page last;
  Page spare;
};

// A spare page holds no committed element: used 0, or 1 when the crash
// came after its slot was taken but before the count.
bool isSpare(const eQX *db, const Page &p) {
  return marker(db, p) == P::contMarker && used(db, p) <= 1 && nextOf(db, p) == 0;
}

bool tailOf(eQX *db, const Page &head, Tail *t) {
  const std::uint64_t n = anchorOf(db, head);
  if (!countFits(db, head, n)) return corrupted(db);
  t->count = n;
  t->spare = Page{};
  const bool full = n > 0 && n % P::slots == 0;
  const std::uint64_t back = backOf(db, head);
  t->last = head;
  if (back != 0) {
    Page b;
    if (!follow(db, head, back, &b)) return false;
    if (full && isSpare(db, b)) {
      t->spare = b;
      if (!followBack(db, b, backOf(db, b), &t->last)) return false;
    } else {
      t->last = b;
    }
  }
  if ((t->last.loc == head.loc) != (n <= P::slots)) return corrupted(db);
  const unsigned expected = n == 0 ? 0 : static_cast<unsigned>((n - 1) % P::slots) + 1;
  const unsigned u = used(db, t->last);
  if (u != expected && !(u == expected + 1 && expected < P::slots)) return corrupted(db);
  const std::uint64_t next = nextOf(db, t->last);
  if (next != 0 && t->spare.loc == 0) {
    Page sp;
    if (!full || !followNext(db, t->last, next, &sp) || !isSpare(db, sp)) return corrupted(db);
    t->spare = sp;
  }
  return true;
}

// The count of the list that p belongs to.
bool countOf(eQX *db, const Page &p, std::uint64_t *n) {
  Page head;
  if (!headOf(db, p, &head)) return false;
  *n = anchorOf(db, head);
  if (!countFits(db, head, *n)) return corrupted(db);
  return true;
}

// True when loc holds a whole head page, viewed in *head.
bool headAt(const eQX *db, std::uint64_t loc, Page *head) {
  return readPage(db, loc, 0, head) && marker(db, *head) == P::headMarker;
}

void noIdentifier(eQX *db) {
  EQX_LOG(5, "indexIter: Location does not have identifier, database corrupted!\n");
  eqx_errSet(db, EQX_ECORRUPT);
}

std::uint64_t lookup(eqx_iter *i, std::uint64_t n, bool restarted);

// Appends in constant time: the head's back word names the last page and
// its anchor word holds the count, so the chain is never walked. The count
// is written last: it is the commit point, so an append cut short by a
// crash leaves at most a spare slot or page behind the count, which the
// next append takes over. With an iterator, it ends on the new element.
std::uint64_t append(eQX *db, const Page &head, eqx_iter *i) {
  Tail t;
  if (!tailOf(db, head, &t)) return 0;
  const std::uint64_t n = t.count;
  Page target = t.last;
  if (n > 0 && n % P::slots == 0) {
    if (t.spare.loc != 0) {
      target = t.spare;
    } else {
      std::uint64_t fresh = eqx_liMk(db, static_cast<std::uint8_t>(head.s), head.loc, t.last.loc);
      if (fresh == 0) {
        EQX_LOG(5, "Lindex: Failed to allocate new page\n");
        return 0;  // an iterator stays where it was
      }
      target = Page{fresh, head.s};
    }
    // Linked after the allocation, at addresses taken afresh.
    eqx::put64(db, t.last.loc + P::next(t.last.s), target.loc);
    eqx::put64(db, head.loc + P::back(head.s), target.loc);
  }
  eqx::put8(db, target.loc + P::used, static_cast<std::uint8_t>(n % P::slots + 1));
  eqx::put64(db, head.loc + P::anchor(head.s), n + 1);
  if (i) {
    i->data = n;
    i->loc = n == 0 ? head.loc : t.last.loc;
  }
  return slotLoc(target, n);
}
// ---- page directories -------------------------------------------------------
// A long list's pages by number, kept by the handle (eQX.own) so that a
// random position costs one page check instead of a walk. Built and
// extended along the chain with the walk's checks; every page it names is
// checked again when used (marker, element size, anchor naming the head,
// full unless last), and a page that fails drops the list's directory: the
// chain walk then decides, as it always did.

constexpr std::uint64_t kDirectoryFrom = 64;  // pages; shorter lists walk as before

bool pageOfList(const eQX *db, std::uint64_t loc, const Page &head, bool first, Page *out) {
  if (!readPage(db, loc, head.s, out)) return false;
  if (first) return out->loc == head.loc;
  return marker(db, *out) == P::contMarker && anchorOf(db, *out) == head.loc;
}

// Page k of the list at head whose committed end is t; false when the
// directory cannot tell.
bool directoryPage(eQX *db, const Page &head, const Tail &t, std::uint64_t k, Page *out) {
  const std::uint64_t pages = t.count == 0 ? 1 : (t.count - 1) / P::slots + 1;
  if (k >= pages) return false;
  eqx::State *own = eqx::makeState(db);
  if (own == nullptr) return false;
  std::vector<std::uint64_t> &v = own->listPages[head.loc];
  if (v.empty()) v.push_back(head.loc);
  while (v.size() <= k) {
    Page last, next;
    // Pages are allocated after the page they follow, so a chain that does
    // not climb is damage (and a directory never follows a loop).
    if (!pageOfList(db, v.back(), head, v.size() == 1, &last) || used(db, last) != P::slots ||
        nextOf(db, last) <= last.loc || !pageOfList(db, nextOf(db, last), head, false, &next)) {
      own->listPages.erase(head.loc);
      return false;
    }
    v.push_back(next.loc);
  }
  if (!pageOfList(db, v[k], head, k == 0, out) || (k + 1 < pages && used(db, *out) != P::slots)) {
    own->listPages.erase(head.loc);
    return false;
  }
  return true;
}

// The head page an append starts from, announced; false (code 16) when
// index is not one.
[[gnu::always_inline]] inline bool appendHead(eQX *db, std::uint64_t index, Page *head) {
  if (!headAt(db, index, head)) {
    noIdentifier(db);
    return false;
  }
  EQX_LOG(5, "LINDEX: adding element\n");
  return true;
}

// eqx_liIterate, n times, with the list's head and count read once. That
// reading holds only on pages whose anchor names the head: on any other
// page (damage, which the one-step call judges by that page's own anchor)
// each step is the one-step call's, so the batch stops where it stops.
template <class Emit>
std::uint32_t iterateN(eqx_iter *i, std::uint32_t n, Emit emit) {
  if (n == 0) return 0;
  const std::uint64_t first = eqx_liIterate(i);
  if (first == 0) return 0;
  emit(first);
  std::uint32_t got = 1;
  eQX *db = i->db;
  Page pg, head;
  std::uint64_t count;
  if (!readPage(db, i->loc, 0, &pg) || !headOf(db, pg, &head) || !countOf(db, head, &count)) return got;
  const auto ours = [&](const Page &p) {
    return p.loc == head.loc || (marker(db, p) == P::contMarker && anchorOf(db, p) == head.loc);
  };
  bool mine = ours(pg);
  while (got < n) {
    const std::uint64_t d = i->data;
    if (mine && d % P::slots == 0) {
      const std::uint64_t next = nextOf(db, pg);
      if (next == 0 || d >= count) break;
      Page np;
      if (!followNext(db, pg, next, &np)) break;
      pg = np;
      mine = ours(pg);
      // Not ours: the one-step call below takes this step again from the
      // iterator, which has not moved.
    }
    if (!mine) {
      const std::uint64_t e = eqx_liIterate(i);
      if (e == 0) break;
      emit(e);
      got++;
      if (!readPage(db, i->loc, 0, &pg)) break;
      mine = ours(pg);
      continue;
    }
    // The rest of this page's slots in one run: its used count and next
    // word read once (nothing here writes them).
    const std::uint64_t end = d - d % P::slots + used(db, pg);  // past the page's last used slot
    const bool last = nextOf(db, pg) == 0;
    if (d >= end || (last && d >= count)) break;
    i->loc = pg.loc;
    std::uint64_t stop = std::min<std::uint64_t>(end, d + (n - got));
    if (last) stop = std::min(stop, count);
    for (std::uint64_t e = d; e < stop; e++) emit(slotLoc(pg, e));
    got += static_cast<std::uint32_t>(stop - d);
    i->data = stop;
  }
  return got;
}
}  // namespace

extern "C" {

uint64_t eqx_liMk(eQX *db, uint8_t lesize, uint64_t head, uint64_t back) {
  EQX_ASSERT(db && lesize != 0);
  EQX_LOG(5, "LINDEX: Creating Page\n");
  std::uint64_t loc = eqx_alloc(db, static_cast<std::uint32_t>(P::size(lesize)));
  if (loc == 0) {
    EQX_LOG(5, "Lindex: Allocation failed, aborting.\n");
    return 0;
  }
  std::uint8_t *p = eqx::wr(db, loc, P::size(lesize));
  p[P::esize] = lesize;
  p[P::marker] = head != 0 ? P::contMarker : P::headMarker;
  store64(p + P::back(lesize), back);
  store64(p + P::anchor(lesize), head);
  return loc;
}

uint8_t eqx_liIterinit(eQX *db, uint64_t n, eqx_iter *i) {
  EQX_ASSERT(db && n != 0 && i);
  Page head;
  if (!headAt(db, n, &head)) {
    noIdentifier(db);
    return 1;
  }
  i->db = db;
  i->loc = n;
  i->data = 0;
  return 0;
}

uint64_t eqx_liGetnum(eQX *db, uint64_t i) {
  EQX_ASSERT(db && i != 0);
  Page head;
  if (!headAt(db, i, &head)) {
    noIdentifier(db);
    return 1;
  }
  return anchorOf(db, head);
}

uint64_t eqx_liAdd(eQX *db, uint64_t index) {
  EQX_ASSERT(db && index != 0);
  // No unit: an append fails only before its first write.
  Page head;
  return appendHead(db, index, &head) ? append(db, head, nullptr) : 0;
}

uint32_t eqx_liIteraten(eqx_iter *i, uint64_t *locs, uint32_t n) {
  EQX_ASSERT(i && i->db && (n == 0 || locs));
  std::uint32_t k = 0;
  return iterateN(i, n, [&](std::uint64_t e) { locs[k++] = e; });
}

uint32_t eqx_liReadn(eqx_iter *i, void *dst, uint32_t n) {
  EQX_ASSERT(i && i->db && (n == 0 || dst));
  auto *out = static_cast<std::uint8_t *>(dst);
  eQX *db = i->db;
  unsigned s = 0;
  return iterateN(i, n, [&](std::uint64_t e) {
    if (s == 0) s = at(db, i->loc)[P::esize];  // the element size of a page already checked
    if (s == 8) {
      eqx::store64(out, load64(at(db, e)));  // the common size, without a call
    } else {
      std::memcpy(out, at(db, e), s);
    }
    out += s;
  });
}

uint32_t eqx_liAddn(eQX *db, uint64_t index, uint32_t n, uint64_t *locs) {
  EQX_ASSERT(db && index != 0);
  eqx::Unit unit(db);
  Page head;
  if (!appendHead(db, index, &head)) return 0;
  std::uint32_t done = 0;
  for (; done < n; done++) {
    const std::uint64_t e = append(db, head, nullptr);
    if (e == 0) break;
    if (locs) locs[done] = e;
  }
  return unit.end(done == n) ? done : 0;  // all of them or none
}

uint64_t eqx_liGet(eQX *db, uint64_t index, uint64_t pos) {
  EQX_ASSERT(db && index != 0);
  eqx_iter it;
  return eqx_liIterinit(db, index, &it) == 0 ? eqx_liIterget(&it, pos) : 0;
}

uint64_t eqx_liIteradd(eqx_iter *i) {
  EQX_ASSERT(i && i->db);
  EQX_LOG(5, "LINDEX: adding element\n");
  Page cur, head;
  if (!current(i, &cur) || !headOf(i->db, cur, &head)) return 0;
  return append(i->db, head, i);
}

uint64_t eqx_liIterate(eqx_iter *i) {
  EQX_ASSERT(i && i->db);
  Page pg;
  if (!current(i, &pg)) return 0;
  const std::uint64_t d = i->data;
  std::uint64_t n;
  if (d > 0 && d % P::slots == 0) {
    std::uint64_t next = nextOf(i->db, pg);
    if (next == 0) return 0;
    // Every page step is bounded by the count, so a damaged chain that
    // loops is walked a bounded number of times.
    if (!countOf(i->db, pg, &n) || d >= n) return 0;
    if (!followNext(i->db, pg, next, &pg)) return 0;
  }
  if (d % P::slots >= used(i->db, pg)) return 0;
  // Pages with a successor are full and committed; on the last page an
  // append cut short may have taken a slot beyond the count.
  if (nextOf(i->db, pg) == 0 && (!countOf(i->db, pg, &n) || d >= n)) return 0;
  i->loc = pg.loc;
  i->data = d + 1;
  return slotLoc(pg, d);
}

uint64_t eqx_liIterateback(eqx_iter *i) {
  EQX_ASSERT(i && i->db);
  if (i->data == 0) return 0;
  Page pg;
  if (!current(i, &pg)) return 0;
  const std::uint64_t k = i->data - 1;
  if (!settle(i, k, pg)) return 0;
  return slotLoc(pg, k);
}

uint64_t eqx_liIteratecur(eqx_iter *i) {
  EQX_ASSERT(i && i->db);
  Page pg;
  if (!current(i, &pg)) return 0;
  return slotLoc(pg, i->data > 0 ? i->data - 1 : 0);
}

uint64_t eqx_liIterget(eqx_iter *i, uint64_t n) {
  EQX_ASSERT(i && i->db);
  return lookup(i, n, false);
}

}  // extern "C"

namespace {
// Random access: walk from the current page, jump to the last page through
// the head, or start again from the head, whichever is the shorter walk.
std::uint64_t lookup(eqx_iter *i, std::uint64_t n, bool restarted) {
  eQX *db = i->db;
  EQX_LOG(5, "LINDEX: obtaining element %lu\n", n);
  Page pg, head;
  if (!current(i, &pg)) return 0;
  if (marker(db, pg) == P::headMarker && used(db, pg) == 0) return 0;
  Tail tail;
  if (!headOf(db, pg, &head) || !tailOf(db, head, &tail)) return 0;
  const std::uint64_t total = tail.count;

  // A long list answers from its directory; its messages are the walk's
  // (which, started again from the head, announces the element twice).
  if (!restarted && total / P::slots >= kDirectoryFrom && n < total) {
    Page at;
    if (directoryPage(db, head, tail, n / P::slots, &at) && n % P::slots < used(db, at)) {
      const std::uint64_t from = i->data;
      const std::uint64_t back = from < n ? (n - from < total - n ? n : total - 1) : from;
      if (back > n && back - n >= n) EQX_LOG(5, "LINDEX: obtaining element %lu\n", n);
      if (!settle(i, n, at)) return 0;
      return slotLoc(at, n);
    }
  }

  // pg becomes the page holding element pos, whose first element is ps.
  std::uint64_t pos = i->data;
  std::uint64_t ps = pos > 0 ? (pos - 1) / P::slots * P::slots : 0;
  if (pos > 0 && pos % P::slots == 0 && nextOf(db, pg) != 0) {
    if (!followNext(db, pg, nextOf(db, pg), &pg)) return 0;
    ps = pos;
  }
  std::uint64_t stop = ps;  // where a failed lookup leaves the position
  bool moved = false;       // a failure without a walk leaves the iterator

  if (pos < n) {
    if (n - pos < total - n) {
      // Pages left behind are full; the walk ends at the committed last page.
      while (ps / P::slots < n / P::slots && nextOf(db, pg) != 0 && ps + P::slots < total) {
        if (used(db, pg) != P::slots) return corrupted(db);
        ps += P::slots;
        if (!followNext(db, pg, nextOf(db, pg), &pg)) return 0;
      }
      stop = ps;
      moved = true;
    } else {
      if (total == 0) {
        corrupted(db);
        return 0;
      }
      pg = tail.last;
      pos = total - 1;
      ps = pos / P::slots * P::slots;
      stop = pos;
      moved = true;
    }
  }
  if (pos > n) {
    if (pos - n < n) {
      while (ps / P::slots > n / P::slots && backOf(db, pg) != 0) {
        if (!followBack(db, pg, backOf(db, pg), &pg)) return 0;
        if (used(db, pg) != P::slots) return corrupted(db);
        ps -= P::slots;
      }
      stop = ps;
      moved = true;
    } else if (!restarted) {
      i->loc = head.loc;
      i->data = 0;
      return lookup(i, n, true);
    }
  }
  if (n >= total || ps / P::slots != n / P::slots || n % P::slots >= used(db, pg)) {
    if (moved) settle(i, stop, pg);  // stop is an element of pg
    return 0;
  }
  if (!settle(i, n, pg)) return 0;
  return slotLoc(pg, n);
}
}  // namespace
