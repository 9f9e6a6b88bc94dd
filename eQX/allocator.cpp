// eQX/allocator: the header's cursor dataEnd (the raw calls hand out space
// there; the image grows to r + 1.5 x size when r does not fit) and the free
// space the library's own allocations take first.
#include <unordered_set>

#include "commit.h"
#include "file.h"
#include "space.h"
#include "store.h"

namespace {
constexpr const char kMod[] = "eQX/allocator";
constexpr std::uint32_t kClearMax = 4096;  // above every structure of the format

// The new image size, computed in single precision: the sizes this gives
// are visible in files, so the rounding is part of the format's behaviour.
std::uint64_t growSize(std::uint64_t size, std::uint32_t r) {
  volatile float fsize = static_cast<float>(size);
  volatile float prod = fsize * 1.5f;
  volatile float sum = prod + static_cast<float>(r);
  if (!(sum < 18446744073709551616.0f)) return UINT64_MAX;
  return static_cast<std::uint64_t>(sum);
}

// The rare steps of an allocation, out of line so that the common one stays
// short: a damaged cursor (refused) or an image that must grow first.
[[gnu::noinline, gnu::cold]] bool roomFor(eQX *db, std::uint64_t c, std::uint32_t size) {
  if (c < eqx::layout::hdr::size || c >= db->size) {
    EQX_LOG(2, "alloc: Allocation cursor corrupted!\n");
    eqx_errSet(db, EQX_ECORRUPT);
    return false;
  }
  if (db->resize == nullptr) return eqx::unitFailed(db), false;  // a bare mapping cannot grow
  db->resize(db, growSize(db->size, size));
  if (c + size >= db->size) return eqx::unitFailed(db), false;
  return true;
}

[[gnu::noinline]] void passed(eQX *db, std::uint64_t c) {
  if (db->file > 0 && !db->readonly) eqx::commit::writeBehind(db, c);
}
// Whether the header's cursor word is marked written already, so that
// marking it again would change nothing (a page's bit is set with its span,
// and the span is read only under a set bit).
bool cursorMarked(const eqx::State *s) {
  namespace H = eqx::layout::hdr;
  return !s->written.empty() && (s->written[0] & 1) != 0 && !s->spans.empty() && s->spans[0].lo <= H::dataEnd &&
         s->spans[0].hi >= H::dataEnd + 7;
}

// An allocation's every step: logged, the image grown, the cursor's page
// marked, the filled part written behind.
[[gnu::noinline]] std::uint64_t allocWhole(eQX *db, std::uint32_t size) {
  // No unit: it fails only before it writes.
  std::uint64_t c = eqx::dataEnd(db);
  EQX_LOG(2, "ALLOC: Allocating %u from database\n", size);
  // A cursor outside the image can only come from a damaged image; an image
  // too short for the block grows first.
  if (c < eqx::layout::hdr::size || c >= db->size || c + size >= db->size) [[unlikely]] {
    if (!roomFor(db, c, size)) return 0;
  }
  // Past the cursor a sound image is zero, but a damaged file may hold
  // anything there. Blocks the size of the library's own structures are
  // cleared, so that junk can never reach a record head, a page or a slot;
  // larger ones are raw space for the caller, and clearing them would touch
  // (and, in a file, dirty) every page of a growing image for nothing.
  // Space at the cursor is past every unit's floor (wr journals it only
  // when the cursor was damaged as the unit began: its floor is the top).
  if (size <= kClearMax) eqx::clear(eqx::wr(db, c, size), size);
  // Not journaled: a unit or transaction that fails puts back the cursor it
  // began with.
  eqx::store64(eqx::at(db, eqx::layout::hdr::dataEnd), c + size);
  eqx::State *s = eqx::stateOf(db);
  eqx::touched(s, eqx::layout::hdr::dataEnd, 8);
  if (s != nullptr && c + size > s->top) s->top = c + size;
  // A writable file hands each filled 4 MiB to the disk as the cursor passes.
  if (((c ^ (c + size)) >> eqx::file::writeBehindShift) != 0) [[unlikely]]
    passed(db, c + size);
  EQX_LOG(0, "alloc: Assuming data at the end of the file is already null\n");
  return c;
}
}  // namespace

extern "C" {

uint64_t eqx_alloc(eQX *db, uint32_t size) {
  EQX_ASSERT(db && size != 0);
  // The common case in a few instructions and no stack frame: a block of 8
  // to 64 bytes at a sound cursor with room after it, nothing to log,
  // nothing below the unit's floor or the last commit's cursor to journal
  // or mark, the cursor's word marked already (or a memory image: no
  // marks), no 4 MiB boundary crossed.
  const std::uint64_t c = eqx::dataEnd(db);
  eqx::State *s = eqx::stateOf(db);
  const bool plain = s == nullptr || (c >= s->watch && (s->pageShift == 0 || cursorMarked(s)));
  if (plain && size >= 8 && size <= 64 && eqx::logLevel() > 2 && c >= eqx::layout::hdr::size && c < db->size &&
      size < db->size - c && ((c ^ (c + size)) >> eqx::file::writeBehindShift) == 0) [[likely]] {
    eqx::clear(eqx::at(db, c), size);
    eqx::store64(eqx::at(db, eqx::layout::hdr::dataEnd), c + size);
    if (s != nullptr && c + size > s->top) s->top = c + size;
    return c;
  }
  return allocWhole(db, size);
}

void eqx_free(eQX *db, uint64_t loc, uint32_t size) {
  EQX_ASSERT(db && size != 0 && loc != 0);
  EQX_LOG(2, "ALLOC: Freeing %u from location %lu\n", size, loc);
  EQX_LOG(2, "alloc: free is not implemented\n");
  EQX_LOG(0, "alloc:TODO: implement trash\n");
}

uint64_t eqx_ralloc(eQX *db, uint64_t loc, uint32_t osize, uint32_t nsize) {
  EQX_ASSERT(db && loc != 0 && osize != 0 && nsize != 0 && nsize > osize);
  std::uint64_t n = eqx_alloc(db, nsize);
  if (n == 0) return 0;
  if (eqx::inAlloc(db, loc, osize)) std::memmove(eqx::wr(db, n, osize), eqx::at(db, loc), osize);
  eqx_free(db, loc, osize);
  EQX_LOG(0, "alloc:TODO: make ralloc check for ability to resize");
  return n;
}

}  // extern "C"

// ---- free space --------------------------------------------------------
namespace eqx::space {
namespace {
namespace D = layout::fdir;
namespace F = layout::fpage;
namespace HD = layout::head;

// The first damage met: logged once, and the free space is used no more.
void refuse(eQX *db, const char *what) {
  State *s = stateOf(db);
  if (s == nullptr || s->spaceRefused) return;
  s->spaceRefused = true;
  EQX_LOG(100, "alloc: Free space damaged (%s): it is left unused\n", what);
}

bool refused(const eQX *db) {
  const State *s = stateOf(db);
  return s != nullptr && s->spaceRefused;
}

// The directory the image names, or 0 (none, or damaged). A writer keeps
// what it found (every call takes this path); the directory is checked
// again on each use, and what a rollback or a refresh may have changed is
// found again.
std::uint64_t directoryIn(const eQX *db, bool *damaged) {
  *damaged = false;
  if (db->map == nullptr || db->size <= layout::hdr::size) return 0;
  State *s = stateOf(db);
  std::uint64_t d;
  if (s != nullptr && s->freeKnown) {
    d = s->freeDirectory;
  } else {
    const std::uint64_t word = rootPrevWord(db, 1);
    d = word ? load64(at(db, word)) : 0;
  }
  if (d != 0 && (!inAlloc(db, d, D::size) || at(db, d)[D::marker] != D::markerValue)) return *damaged = true, 0;
  if (s != nullptr) s->freeKnown = true, s->freeDirectory = d;
  return d;
}

// Whether the image keeps free space that may be used.
bool keeps(const eQX *db) {
  bool damaged;
  return !refused(db) && directoryIn(db, &damaged) != 0;
}

// The table chains' block the directory names, or 0.
std::uint64_t tablesIn(const eQX *db, std::uint64_t d, bool *damaged) {
  *damaged = false;
  const std::uint64_t t = d ? load64(at(db, d + D::tables)) : 0;
  if (t != 0 && !inAlloc(db, t, D::tablesSize)) return *damaged = true, 0;
  return t;
}

// The word that names chain `chain` (a size class, or tableOwner + a table
// chain), made with its blocks when `make`; 0 when there is none or the
// free space is not to be used.
std::uint64_t chainWord(eQX *db, unsigned chain, bool make) {
  if (refused(db)) return 0;
  bool damaged;
  std::uint64_t d = directoryIn(db, &damaged);
  if (damaged) return refuse(db, "the directory"), 0;
  if (d == 0) {
    if (!make || rlTree(db, 1) == 0 || (d = eqx_alloc(db, D::size)) == 0) return 0;
    const std::uint64_t word = rootPrevWord(db, 1);
    if (word == 0) return 0;
    *wr(db, d + D::marker, 1) = D::markerValue;
    put64(db, word, d);
    if (State *s = stateOf(db)) s->freeKnown = true, s->freeDirectory = d;
  }
  if (chain < F::tableOwner) return d + D::word(chain);
  std::uint64_t t = tablesIn(db, d, &damaged);
  if (damaged) return refuse(db, "the table chains"), 0;
  if (t == 0) {
    if (!make || (t = eqx_alloc(db, static_cast<std::uint32_t>(D::tablesSize))) == 0) return 0;
    put64(db, d + D::tables, t);
  }
  return t + 8ull * (chain - F::tableOwner);
}

// A page of the chain, whole: its entry count, or -1.
int pageCount(const eQX *db, std::uint64_t loc, unsigned chain) {
  if (!inAlloc(db, loc, F::size)) return -1;
  const std::uint8_t *p = at(db, loc);
  const unsigned n = load16(p + F::count);
  if (p[F::marker] != F::markerValue || load16(p + F::owner) != chain || n > F::capacity) return -1;
  return static_cast<int>(n);
}

// Whether an entry of the chain may name a block of n bytes.
bool sizeFits(unsigned chain, std::uint64_t n) {
  if (chain >= F::tableOwner) return n == ((chain - F::tableOwner) < 256 ? HD::size : 8);
  return n != 0 && n <= 0xFFFFFFFFu && D::classOf(n) == chain;
}

bool push(eQX *db, unsigned chain, std::uint64_t loc, std::uint64_t len) {
  const std::uint64_t word = chainWord(db, chain, true);
  if (word == 0) return false;
  std::uint64_t top = load64(at(db, word));
  int n = top ? pageCount(db, top, chain) : 0;
  if (n < 0) return refuse(db, "a free page"), false;
  if (top == 0 || n == static_cast<int>(F::capacity)) {
    const std::uint64_t up = top ? load64(at(db, top + F::up)) : 0;
    if (up != 0 && pageCount(db, up, chain) == 0 && load64(at(db, up + F::down)) == top) {
      put64(db, word, up);  // the emptied page kept above
      top = up;
    } else {
      // Never from free space: a give does not take.
      const std::uint64_t fresh = eqx_alloc(db, static_cast<std::uint32_t>(F::size));
      if (fresh == 0) return false;
      std::uint8_t *p = wr(db, fresh, F::entry(0));
      p[F::marker] = F::markerValue;
      store16(p + F::owner, chain);
      store64(p + F::down, top);
      if (top) put64(db, top + F::up, fresh);
      put64(db, word, fresh);
      top = fresh;
    }
    n = 0;
  }
  // Word by word: each an 8-byte entry of the journal, the cheap kind.
  const std::uint64_t e = top + F::entry(static_cast<unsigned>(n));
  put64(db, e + F::eLoc, loc);
  put64(db, e + F::eSize, len | std::uint64_t(F::check(loc, static_cast<std::uint32_t>(len), chain)) << 32);
  store16(wr(db, top + F::count, 2), static_cast<unsigned>(n) + 1);
  return true;
}

// Takes the newest entry of at least `size` bytes from the top page of the
// chain (a page emptied moves the chain down): its block, length in *got.
std::uint64_t pop(eQX *db, unsigned chain, std::uint32_t size, std::uint32_t *got) {
  const std::uint64_t word = chainWord(db, chain, false);
  std::uint64_t top = word ? load64(at(db, word)) : 0;
  if (top == 0) return 0;
  int n = pageCount(db, top, chain);
  if (n < 0) return refuse(db, "a free page"), 0;
  if (n == 0) {
    const std::uint64_t down = load64(at(db, top + F::down));
    if (down == 0) return 0;
    n = pageCount(db, down, chain);
    if (n <= 0 || load64(at(db, down + F::up)) != top) return refuse(db, "a free page chain"), 0;
    put64(db, word, down);
    top = down;
  }
  for (unsigned i = static_cast<unsigned>(n); i-- > 0;) {
    const std::uint8_t *e = at(db, top + F::entry(i));
    const std::uint64_t loc = load64(e + F::eLoc);
    const std::uint32_t len = load<std::uint32_t>(e + F::eSize);
    if (!sizeFits(chain, len) || !inAlloc(db, loc, len) || load<std::uint32_t>(e + F::eCheck) != F::check(loc, len, chain))
      return refuse(db, "a free block"), 0;
    if (len < size) continue;
    // The last entry takes its place, and its own place is cleared: an entry
    // handed out must never read as one again (a count grown by damage).
    const unsigned last = static_cast<unsigned>(n) - 1;
    const std::uint64_t from = top + F::entry(last), to = top + F::entry(i);
    if (i != last) {
      put64(db, to, load64(at(db, from)));
      put64(db, to + 8, load64(at(db, from + 8)));
    }
    put64(db, from + F::eSize, 0);  // length and check word: no entry reads whole again
    store16(wr(db, top + F::count, 2), last);
    *got = len;
    return loc;
  }
  return 0;
}
}  // namespace

std::uint64_t takeFree(eQX *db, std::uint32_t size, bool zeroed) {
  EQX_ASSERT(size != 0);
  if (keeps(db)) {
    const unsigned c = D::classOf(size);
    std::uint32_t got = 0;
    std::uint64_t loc = pop(db, c, size, &got);
    // Short blocks are taken at their own length only: cut from longer ones
    // they would leave splinters that no value fits, and starve the longer
    // lengths. A long one may come from the next class up, its rest given back.
    if (loc == 0 && c >= D::exactMax && c + 1 < D::classes) loc = pop(db, c + 1, size, &got);
    if (loc != 0) {
      if (got > size) give(db, loc + size, got - size);
      if (zeroed) clear(wr(db, loc, size), size);
      return loc;
    }
  }
  return eqx_alloc(db, size);
}

void give(eQX *db, std::uint64_t loc, std::uint64_t size) {
  if (size == 0 || size > 0xFFFFFFFFu || !inAlloc(db, loc, size)) return;
  EQX_LOG(2, "ALLOC: Freeing %u from location %lu\n", static_cast<unsigned>(size), loc);
  push(db, D::classOf(size), loc, size);
}

std::uint64_t takeHead(eQX *db, std::uint8_t table) {
  if (noneKept(db)) return eqx_alloc(db, HD::size);
  const unsigned chain = F::tableOwner + D::headChain(table);
  std::uint32_t got = 0;
  if (const std::uint64_t h = keeps(db) ? pop(db, chain, HD::size, &got) : 0) {
    const std::uint8_t *m = at(db, h);
    if (!((m[HD::flags] >> HD::freeBit) & 1) || m[HD::table] != table || load64(m + HD::data) != 0)
      return refuse(db, "a free record head"), take(db, HD::size);
    const unsigned gen = HD::generation(m) + 1;
    put8(db, h + HD::flags, static_cast<std::uint8_t>(gen << HD::generationShift));
    put8(db, h + HD::table, 0);  // its data word is 0 already
    return h;
  }
  return take(db, HD::size);
}

void giveHead(eQX *db, std::uint64_t head, std::uint8_t table) {
  if (!inAlloc(db, head, HD::size)) return;
  const unsigned gen = HD::generation(at(db, head));
  put8(db, head + HD::flags, static_cast<std::uint8_t>(gen << HD::generationShift | 1u << HD::freeBit | 1u << HD::unfiledBit));
  put64(db, head + HD::data, 0);
  put8(db, head + HD::table, table);
  if (gen < HD::maxGeneration) push(db, F::tableOwner + D::headChain(table), head, HD::size);
}

std::uint64_t takeSlot(eQX *db, std::uint8_t table, std::uint8_t nol) {
  if (noneKept(db) || !keeps(db)) return 0;
  std::uint32_t got = 0;
  const std::uint64_t slot = pop(db, F::tableOwner + D::slotChain(table, nol), 8, &got);
  if (slot != 0 && load64(at(db, slot)) != 0) return refuse(db, "a free slot"), 0;
  return slot;
}

void giveSlot(eQX *db, std::uint64_t slot, std::uint8_t table, std::uint8_t nol) {
  if (!inAlloc(db, slot, 8)) return;
  put64(db, slot, 0);
  push(db, F::tableOwner + D::slotChain(table, nol), slot, 8);
}

void walk(const eQX *db, const Visit &v) {
  bool damaged;
  const std::uint64_t d = directoryIn(db, &damaged);
  if (damaged) return v.bad(rootPrevWord(db, 1), "free space directory is damaged");
  if (d == 0) return;
  v.block(d, D::size, kStructure, 0);
  const std::uint64_t t = tablesIn(db, d, &damaged);
  if (damaged) v.bad(d + D::tables, "free space table chains lie outside the image");
  if (t != 0) v.block(t, D::tablesSize, kStructure, 0);
  std::unordered_set<std::uint64_t, LocHash> seen;  // pages: each in one chain, once
  const unsigned chains = D::classes + (t != 0 ? D::tableChains : 0);
  for (unsigned k = 0; k < chains; k++) {
    const unsigned chain = k < D::classes ? k : F::tableOwner + (k - D::classes);
    const std::uint64_t word = k < D::classes ? d + D::word(k) : t + 8ull * (k - D::classes);
    std::uint64_t top = load64(at(db, word));
    // Up through the emptied pages kept above, then every page down: below
    // the first page with entries every page is full.
    std::unordered_set<std::uint64_t, LocHash> up;
    while (top != 0 && pageCount(db, top, chain) >= 0 && up.insert(top).second) {
      const std::uint64_t above = load64(at(db, top + F::up));
      if (above == 0 || pageCount(db, above, chain) != 0 || load64(at(db, above + F::down)) != top) break;
      top = above;
    }
    std::uint64_t from = top == load64(at(db, word)) ? word : 0, above = 0;
    bool filled = false;
    for (std::uint64_t pg = top; pg != 0; above = pg, pg = load64(at(db, pg + F::down))) {
      const int n = pageCount(db, pg, chain);
      if (n < 0) {
        v.bad(inAlloc(db, pg, 1) ? pg : above ? above + F::down : from, "free page is damaged");
        break;
      }
      if (!seen.insert(pg).second) {
        v.bad(pg, "free page is reached twice");
        break;
      }
      if (above != 0 && load64(at(db, pg + F::up)) != above) {
        v.bad(pg + F::up, "free page chain is broken");
        break;
      }
      if (filled && n != static_cast<int>(F::capacity)) v.bad(pg + F::count, "free page below another is not full");
      v.block(pg, F::size, kStructure, chain);
      for (unsigned i = 0; i < static_cast<unsigned>(n); i++) {
        const std::uint8_t *e = at(db, pg + F::entry(i));
        const std::uint64_t loc = load64(e + F::eLoc);
        const std::uint32_t len = load<std::uint32_t>(e + F::eSize);
        if (load<std::uint32_t>(e + F::eCheck) != F::check(loc, len, chain)) {
          v.bad(pg + F::entry(i), "free block's entry is damaged");
        } else if (!sizeFits(chain, len)) {
          v.bad(pg + F::entry(i) + F::eSize, "free block's length does not fit its chain");
        } else if (!inAlloc(db, loc, len)) {
          v.bad(pg + F::entry(i), "free block lies outside the allocated image");
        } else {
          const bool heads = chain >= F::tableOwner && chain - F::tableOwner < 256;
          v.block(loc, len, chain < F::tableOwner ? kBlock : heads ? kHead : kSlot, chain);
        }
      }
      filled = filled || n > 0;
    }
  }
}

}  // namespace eqx::space
