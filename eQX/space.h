// eQX/allocator's free space: blocks the library gave back, taken again by
// its own allocations before the cursor moves. Changed through eqx::wr like
// every structure, so a failed call or an aborted transaction gives back
// exactly the free space it had, and a commit carries it.
//
// The raw calls keep their contract: eqx_alloc hands out space at the
// cursor, eqx_free keeps nothing. A damaged free structure is never used:
// the first damage met leaves the free space unused by the handle (its
// blocks stay where they are until a compaction) and eqx_verify names it.
#ifndef EQX_SPACE_H
#define EQX_SPACE_H

#include <cstdint>
#include <functional>

#include "store.h"

namespace eqx::space {

// size (> 0) zero bytes for the library's own use: a free block of that
// size (a larger one's front, the rest given back) when there is one, else
// eqx_alloc's. 0 without space. A caller that writes every byte of the
// block at once asks for it as it is (`zeroed` false): a free block's old
// bytes then are journaled once, by that write.
std::uint64_t takeFree(eQX *db, std::uint32_t size, bool zeroed);
// Whether the handle knows its image keeps no free space: every allocation
// asks, and most images of a growing store keep none.
inline bool noneKept(const eQX *db) {
  const State *s = stateOf(db);
  return s != nullptr && s->freeKnown && s->freeDirectory == 0;
}
inline std::uint64_t take(eQX *db, std::uint32_t size, bool zeroed = true) {
  return noneKept(db) ? eqx_alloc(db, size) : takeFree(db, size, zeroed);
}
// [loc, loc + size) is named by nothing any more: free space from now on.
// Nothing happens for a range outside the allocated image.
void give(eQX *db, std::uint64_t loc, std::uint64_t size);

// A record head for a new record of the table: a deleted record's (zero but
// for its generation in the flags), else a fresh one. 0 without space.
std::uint64_t takeHead(eQX *db, std::uint8_t table);
// The head of a deleted record of the table, no longer named by any slot
// or index, kept for a later record (one that has been 15 records stays
// out of use for good).
void giveHead(eQX *db, std::uint64_t head, std::uint8_t table);
// A cleared slot of the table's root list nol to file a record in, or 0.
std::uint64_t takeSlot(eQX *db, std::uint8_t table, std::uint8_t nol);
// A slot of that list named a deleted record: cleared and kept.
void giveSlot(eQX *db, std::uint64_t slot, std::uint8_t table, std::uint8_t nol);

// eqx_verify's walk of the free space: each structure (the directory, a
// table chains' block, a page) and each free block, head and slot to
// block(loc, len, kind); the first damage of each chain to bad(loc, what).
enum Kind { kStructure, kBlock, kHead, kSlot };
struct Visit {
  std::function<void(std::uint64_t loc, std::uint64_t len, Kind kind, unsigned chain)> block;
  std::function<void(std::uint64_t loc, const char *what)> bad;
};
void walk(const eQX *db, const Visit &v);

}  // namespace eqx::space

#endif
