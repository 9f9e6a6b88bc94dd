// Tree index: 256 direct slots, prev word and link byte, damaged pages.
#include <gmock/gmock.h>

#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;

// Exercises the tree index page: a fixed block that maps a one-byte key straight to a 64-bit
// value, with 0 standing for an empty slot. The tests make a page, store and look up through the
// API, then read raw image words to pin the layout. Locations that hold no tree page must yield 0
// and a corruption code, while broken preconditions abort.
TEST(TreeIndex, StoresAndFindsByKey) {
  Db db;
  uint64_t pg = eqx_tiMk(db.get(), 0, 0);
  // The new page is the last allocation, so the cursor marks its end: 2 leading bytes + 256 * 8
  // slot bytes + 8 for the prev word = 2058.
  EXPECT_EQ(eqxt::dataEnd(db.get()) - pg, 2058u);
  EXPECT_EQ(db->map[pg], 84);
  for (int k = 0; k < 256; k++) ASSERT_EQ(eqx_tiLoc(db.get(), pg, uint8_t(k)), 0u);
  eqx_tiAdd(db.get(), pg, 4, 434533);
  eqx_tiAdd(db.get(), pg, 8, 4342333);
  eqx_tiAdd(db.get(), pg, 32, 2234533);
  EXPECT_EQ(eqx_tiLoc(db.get(), pg, 3), 0u);
  EXPECT_EQ(eqx_tiLoc(db.get(), pg, 4), 434533u);
  EXPECT_EQ(eqx_tiLoc(db.get(), pg, 8), 4342333u);
  EXPECT_EQ(eqx_tiLoc(db.get(), pg, 32), 2234533u);
  eqx_tiAdd(db.get(), pg, 8, 99);  // the second store wins
  EXPECT_EQ(eqx_tiLoc(db.get(), pg, 8), 99u);
  EXPECT_EQ(db->err, 0);
}

TEST(TreeIndex, EdgeSlotsAndTheWordsAroundThem) {
  Db db;
  uint64_t pg = eqx_tiMk(db.get(), 0xABCDEF, 7);
  eqx_tiAdd(db.get(), pg, 0, 0x1111);
  eqx_tiAdd(db.get(), pg, 255, UINT64_MAX);
  EXPECT_EQ(get64(db.get(), pg + 2), 0x1111u);
  // Key 255 sits at 2 + 8 * 255 = 2042 and ends at 2050, right where the prev word begins.
  EXPECT_EQ(get64(db.get(), pg + 2042), UINT64_MAX);
  EXPECT_EQ(eqx_tiPrev(db.get(), pg), 0xABCDEFu);  // untouched by key 255
  EXPECT_EQ(eqx_tiLink(db.get(), pg), 7);
  uint64_t plain = eqx_tiMk(db.get(), 0, 0);
  EXPECT_EQ(eqx_tiPrev(db.get(), plain), 0u);
  EXPECT_EQ(eqx_tiLink(db.get(), plain), 0);
  EXPECT_EQ(db->err, 0);
}

TEST(TreeIndex, LocationsThatAreNotTreePages) {
  Db db;
  uint64_t list = eqx_liMk(db.get(), 8, 0, 0);
  {
    LogCapture log(5);
    EXPECT_EQ(eqx_tiLoc(db.get(), list, 1), 0u);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::MatchesRegex("eQX/tree:[0-9]+ *\\| TINDEX: Adding to TreeIndex"));
    EXPECT_THAT(lines[1], testing::MatchesRegex("eQX/tree:[0-9]+ *\\| tindex: Page corrupted!"));
    EXPECT_THAT(lines[2], testing::MatchesRegex("eQX/erro:[0-9]+ *\\| ERR: 16"));
    EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  }
  {
    LogCapture log(5);
    // The copy takes the length explicitly, so zero bytes count and a stray write anywhere in the
    // image shows.
    std::string before(reinterpret_cast<char *>(db->map), db->size);
    eqx_tiAdd(db.get(), list, 1, 5);
    eqx_tiAdd(db.get(), 0, 1, 5);  // location 0 takes the same path
    EXPECT_EQ(std::string(reinterpret_cast<char *>(db->map), db->size), before);
    EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
    EXPECT_TRUE(log.has("tindex: Page corrupted!\n"));
  }
  {
    LogCapture log(5);
    EXPECT_EQ(eqx_tiPrev(db.get(), list), 0u);
    EXPECT_EQ(eqx_tiLink(db.get(), list), 0);
    EXPECT_EQ(eqx_tiPrev(db.get(), db->size * 4), 0u);  // outside the image
    EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
    EXPECT_TRUE(log.has("TINDEX: Page corrupted!\n"));
  }
}

TEST(TreeIndexDeath, Preconditions) {
  Db db;
  uint64_t pg = eqx_tiMk(db.get(), 0, 0);
  // A stored 0 could not be told from an empty slot.
  EXPECT_DEATH(eqx_tiAdd(db.get(), pg, 1, 0), "eQX/treeIndex:[0-9]+: eqx_tiAdd: Assertion");
  // Unlike eqx_tiAdd, which reports location 0 as corruption, the lookup asserts on it.
  EXPECT_DEATH(eqx_tiLoc(db.get(), 0, 1), "eqx_tiLoc: Assertion");
  EXPECT_DEATH(eqx_tiMk(nullptr, 0, 0), "eqx_tiMk: Assertion");
}
