// eQX/allocator: a bump allocator over the header's cursor dataEnd. Blocks
// are never reclaimed; the image grows to r + 1.5 x size when r does not fit.
#include "commit.h"
#include "file.h"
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
}  // namespace

extern "C" {

uint64_t eqx_alloc(eQX *db, uint32_t size) {
  EQX_ASSERT(db && size != 0);
  // No unit: it fails only before it writes.
  std::uint64_t c = eqx::dataEnd(db);
  EQX_LOG(2, "ALLOC: Allocating %u from database\n", size);
  // A cursor outside the image can only come from a damaged image.
  if (c < eqx::layout::hdr::size || c >= db->size) {
    EQX_LOG(2, "alloc: Allocation cursor corrupted!\n");
    eqx_errSet(db, EQX_ECORRUPT);
    return 0;
  }
  if (c + size >= db->size) {
    if (db->resize == nullptr) return eqx::unitFailed(db), 0;  // a bare mapping cannot grow
    db->resize(db, growSize(db->size, size));
    if (c + size >= db->size) return eqx::unitFailed(db), 0;
  }
  // Past the cursor a sound image is zero, but a damaged file may hold
  // anything there. Blocks the size of the library's own structures are
  // cleared, so that junk can never reach a record head, a page or a slot;
  // larger ones are raw space for the caller, and clearing them would touch
  // (and, in a file, dirty) every page of a growing image for nothing.
  if (size <= kClearMax) eqx::clear(eqx::wr(db, c, size), size);
  // Not journaled: a unit or transaction that fails puts back the cursor it
  // began with.
  eqx::store64(eqx::at(db, eqx::layout::hdr::dataEnd), c + size);
  eqx::handedOut(db, c + size);
  // A writable file hands each filled 4 MiB to the disk as the cursor passes.
  if (((c ^ (c + size)) >> eqx::file::writeBehindShift) != 0 && db->file > 0 && !db->readonly)
    eqx::commit::writeBehind(db, c + size);
  EQX_LOG(0, "alloc: Assuming data at the end of the file is already null\n");
  return c;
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
