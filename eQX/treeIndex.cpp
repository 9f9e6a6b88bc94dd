// eQX/treeIndex: 256-slot tree pages that map a key byte to a location by
// direct index, with a prev word and a link byte kept for the caller.
#include "store.h"

using eqx::at;
using eqx::load64;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/treeIndex";
namespace T = eqx::layout::tpage;

bool isPage(const eQX *db, std::uint64_t pg) {
  return eqx::inAlloc(db, pg, T::size) && at(db, pg + T::marker)[0] == T::markerValue;
}

// The operations that read the page's own words say it in capitals.
bool checkPage(eQX *db, std::uint64_t pg, bool upper) {
  if (isPage(db, pg)) return true;
  if (upper)
    EQX_LOG(5, "TINDEX: Page corrupted!\n");
  else
    EQX_LOG(5, "tindex: Page corrupted!\n");
  eqx_errSet(db, EQX_ECORRUPT);
  return false;
}
}  // namespace

extern "C" {

uint64_t eqx_tiMk(eQX *db, uint64_t prev, uint8_t link) {
  EQX_ASSERT(db);
  EQX_LOG(5, "TINDEX: Creating Page\n");
  std::uint64_t pg = eqx_alloc(db, static_cast<std::uint32_t>(T::size));
  if (pg == 0) {
    EQX_LOG(5, "Tindex: Failed to allocate\n");
    return 0;
  }
  std::uint8_t *p = eqx::wr(db, pg, T::size);
  p[T::marker] = T::markerValue;
  p[T::link] = link;
  store64(p + T::prev, prev);
  return pg;
}

uint64_t eqx_tiPrev(eQX *db, uint64_t pg) {
  EQX_ASSERT(db && pg != 0);
  return checkPage(db, pg, true) ? load64(at(db, pg + T::prev)) : 0;
}

uint8_t eqx_tiLink(eQX *db, uint64_t pg) {
  EQX_ASSERT(db && pg != 0);
  return checkPage(db, pg, true) ? at(db, pg + T::link)[0] : 0;
}

void eqx_tiAdd(eQX *db, uint64_t index, uint8_t key, uint64_t pg) {
  EQX_ASSERT(db && pg != 0);
  EQX_LOG(5, "TINDEX: Adding to TreeIndex\n");
  if (checkPage(db, index, false)) eqx::put64(db, index + T::slot(key), pg);
}

uint64_t eqx_tiLoc(eQX *db, uint64_t index, uint8_t key) {
  EQX_ASSERT(db && index != 0);
  EQX_LOG(5, "TINDEX: Adding to TreeIndex\n");
  return checkPage(db, index, false) ? load64(at(db, index + T::slot(key))) : 0;
}

}  // extern "C"
