// eQX/offsets: single flag bits of image bytes. Bit 0 of a table record,
// field descriptor or record head is that structure's inline marker.
#include "store.h"

namespace {
constexpr const char kMod[] = "eQX/offsets";
}

extern "C" {

void eqx_boolSet(eQX *db, uint64_t loc, uint8_t num, uint8_t val) {
  EQX_ASSERT(db && loc != 0 && num < 8);
  uint8_t *p = eqx::wr(db, loc, 1);  // one write: no unit
  const uint8_t mask = static_cast<uint8_t>(1u << num);
  *p = val ? static_cast<uint8_t>(*p | mask) : static_cast<uint8_t>(*p & ~mask);
}

void eqx_boolFlip(eQX *db, uint64_t loc, uint8_t num) {
  EQX_ASSERT(db && loc != 0 && num < 8);
  *eqx::wr(db, loc, 1) ^= static_cast<uint8_t>(1u << num);
}

}  // extern "C"
