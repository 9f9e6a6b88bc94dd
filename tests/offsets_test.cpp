// Flag bits: set, clear and toggle one bit of an image byte.
#include "fixture.h"

using eqxt::Db;

// Checks single-bit writes by comparing the whole image byte after the calls, so a change to a
// neighbouring bit fails the test too.
TEST(Offsets, SetClearAndFlip) {
  Db db;
  uint64_t loc = eqx_alloc(db.get(), 1);
  EXPECT_EQ(db->map[loc], 0);
  eqx_boolSet(db.get(), loc, 0, 1);
  eqx_boolSet(db.get(), loc, 5, 0);
  eqx_boolSet(db.get(), loc, 6, 1);
  EXPECT_EQ(db->map[loc], 0x41);
  eqx_boolFlip(db.get(), loc, 7);
  eqx_boolFlip(db.get(), loc, 0);
  // From 0x41 (bits 0 and 6), flipping bit 7 gives 0xC1 and flipping bit 0 clears it, leaving
  // 0xC0.
  EXPECT_EQ(db->map[loc], 0xC0);
}

TEST(Offsets, SetIsIdempotentAndAnyNonZeroSets) {
  Db db;
  uint64_t loc = eqx_alloc(db.get(), 1);
  for (uint8_t val : {1, 2, 255}) {
    // Starting from zero for each value keeps a bit set by the previous value from hiding a call
    // that sets nothing.
    db->map[loc] = 0;
    eqx_boolSet(db.get(), loc, 3, val);
    eqx_boolSet(db.get(), loc, 3, val);
    EXPECT_EQ(db->map[loc], 0x08) << int(val);
  }
  eqx_boolSet(db.get(), loc, 4, 0);  // clearing a clear bit changes nothing
  EXPECT_EQ(db->map[loc], 0x08);
  eqx_boolSet(db.get(), loc, 7, 1);  // bit 7 is accepted
  EXPECT_EQ(db->map[loc], 0x88);
  eqx_boolFlip(db.get(), loc, 7);
  eqx_boolFlip(db.get(), loc, 7);
  EXPECT_EQ(db->map[loc], 0x88);
}

TEST(OffsetsDeath, Preconditions) {
  Db db;
  uint64_t loc = eqx_alloc(db.get(), 1);
  EXPECT_DEATH(eqx_boolSet(db.get(), loc, 8, 1), "eQX/offsets:[0-9]+: eqx_boolSet: Assertion");
  EXPECT_DEATH(eqx_boolFlip(db.get(), 0, 1), "eqx_boolFlip: Assertion");
  EXPECT_DEATH(eqx_boolFlip(nullptr, loc, 1), "eqx_boolFlip: Assertion");
}
