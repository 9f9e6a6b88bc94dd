// Root list: records filed by table, the blanking of moved records, two
// independent root lists, and registration without space.
#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;

namespace {

// Files records under the table they belong to, reads them back through the root list calls, and
// checks the image words behind them. RootDb gives each test a fresh database whose third table is
// the one records are given to. The usual order is eqx_alloc, eqx_dataMk to name the table, then
// eqx_rlAdd, which files by the table the record has at that moment. Reading back is not neutral:
// a walk for one table blanks the entries of records that belong to another.
struct RootDb {
  Db db;
  uint8_t t = 0;
  uint64_t tbl = 0;
  RootDb() {
    eqx_tableMk(db.get(), 1, "one");
    eqx_tableMk(db.get(), 1, "two");
    t = eqx_tableMk(db.get(), 3, "rlist");
    tbl = eqx_tableLoc(db.get(), t);
    eqx_tfieldSet(db.get(), tbl, 0, 4, "int64 field");
    eqx_tfieldSet(db.get(), tbl, 1, 2, "int16 field");
    eqx_tfieldSet(db.get(), tbl, 2, 5, "string field");
  }
  eQX *get() const { return db.get(); }
  // Returns records in filing order. A missing list and a list whose entries are all blanked both
  // give an empty vector, so tests that must tell them apart also look at eqx_rlGetli.
  std::vector<uint64_t> records(uint8_t nol, uint8_t table) {
    std::vector<uint64_t> out;
    uint64_t list = eqx_rlGetli(db.get(), nol, table);
    if (list == 0) return out;
    eqx_iter it;
    eqx_liIterinit(db.get(), list, &it);
    for (uint64_t r; (r = eqx_rlIterate(&it, table)) != 0;) out.push_back(r);
    return out;
  }
};

using V = std::vector<uint64_t>;
// Takes the place of the handle's resize callback and refuses every request, so an allocation can
// only use room the image already has.
int8_t refuseGrowth(void *, uint64_t) { return -1; }

}  // namespace

TEST(RootList, WorkedExample) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10), b = eqx_alloc(r.get(), 10);
  EXPECT_EQ(get64(r.get(), 23), 0u);
  eqx_rlAdd(r.get(), a, 0);
  uint64_t root = get64(r.get(), 23);
  EXPECT_NE(root, 0u);
  EXPECT_NE(get64(r.get(), root), 0u);   // root list 0 has its tree page
  // The second word of the root page belongs to root list 1, which stays zero while only list 0 is
  // used.
  EXPECT_EQ(get64(r.get(), root + 8), 0u);
  eqx_rlAdd(r.get(), b, 0);
  EXPECT_EQ(eqx_rlGetli(r.get(), 1, 2), 0u);
  EXPECT_EQ(eqx_rlGetli(r.get(), 0, 2), 0u);
  EXPECT_EQ(r.records(0, 0), (V{a, b}));

  eqx_dataMk(r.get(), a, r.t);
  eqx_rlAdd(r.get(), a, 0);
  uint64_t l0 = eqx_rlGetli(r.get(), 0, 0);
  // This walk has to come before the check of A's entry: walking for table 0 is what blanks the
  // entry of a record that has moved to r.t.
  EXPECT_EQ(r.records(0, 0), (V{b}));
  EXPECT_EQ(get64(r.get(), eqx_liGet(r.get(), l0, 0)), 0u);  // A's entry blanked
  EXPECT_EQ(eqx_liGetnum(r.get(), l0), 2u);                  // still counted
  EXPECT_EQ(r.records(0, r.t), (V{a}));

  eqx_dataMk(r.get(), b, r.t);
  eqx_rlAdd(r.get(), b, 0);
  EXPECT_EQ(r.records(0, 0), V{});
  EXPECT_EQ(eqx_rlGetli(r.get(), 0, 0), l0);  // the old list stays
  EXPECT_EQ(r.records(0, r.t), (V{a, b}));
}

TEST(RootList, RegistrationLogsItsLookups) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10);
  {
    LogCapture log(5);
    eqx_rlAdd(r.get(), a, 0);
    EXPECT_TRUE(log.has("RLIST: Registering element of type 0\n"));
    EXPECT_TRUE(log.has("RLIST: Allocating root page\n"));
    size_t lookups = 0;
    for (const std::string &l : log.lines()) lookups += l.find("TINDEX: Adding to TreeIndex") != std::string::npos;
    EXPECT_EQ(lookups, 4u);  // three lookups and one store
  }
  LogCapture log(5);
  eqx_rlAdd(r.get(), a, 0);
  size_t lookups = 0;
  for (const std::string &l : log.lines()) lookups += l.find("TINDEX: Adding to TreeIndex") != std::string::npos;
  // The root page, tree and list exist by now, so registering again needs two passes through the
  // tree index instead of four.
  EXPECT_EQ(lookups, 2u);
}

TEST(RootList, DuplicatesAndTheTwoRootLists) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10);
  eqx_dataMk(r.get(), a, r.t);
  eqx_rlAdd(r.get(), a, 1);
  eqx_rlAdd(r.get(), a, 1);
  EXPECT_EQ(r.records(1, r.t), (V{a, a}));
  EXPECT_EQ(eqx_rlGetli(r.get(), 0, r.t), 0u);  // root list 0 never used
  EXPECT_EQ(r.records(0, r.t), V{});
}

TEST(RootList, IteratingForAnotherTableBlanksEverything) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10), b = eqx_alloc(r.get(), 10);
  eqx_dataMk(r.get(), a, r.t);
  eqx_dataMk(r.get(), b, r.t);
  eqx_rlAdd(r.get(), a, 0);
  eqx_rlAdd(r.get(), b, 0);
  uint64_t list = eqx_rlGetli(r.get(), 0, r.t);
  eqx_iter it;
  eqx_liIterinit(r.get(), list, &it);
  EXPECT_EQ(eqx_rlIterate(&it, 1), 0u);
  EXPECT_EQ(r.records(0, r.t), V{});  // lost for good
}

TEST(RootList, RecordRegisteredAfterTheEndIsFound) {
  RootDb r;
  uint64_t list = 0;
  eqx_iter it;
  uint64_t recs[6];
  // A list page holds four entries, so the fifth record (k = 4) opens a second page. The iterator
  // is set up once, after the first filing creates the list, and must pick up new entries even
  // after it has returned 0.
  for (int k = 0; k < 6; k++) {
    recs[k] = eqx_alloc(r.get(), 10);
    eqx_dataMk(r.get(), recs[k], r.t);
    eqx_rlAdd(r.get(), recs[k], 0);
    if (k == 0) {
      list = eqx_rlGetli(r.get(), 0, r.t);
      eqx_liIterinit(r.get(), list, &it);
    }
    EXPECT_EQ(eqx_rlIterate(&it, r.t), recs[k]) << k;  // across a page boundary too
    EXPECT_EQ(eqx_rlIterate(&it, r.t), 0u);
  }
}

TEST(RootList, NoSpaceForTheRootPage) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10);
  auto real = r.get()->resize;
  r.get()->resize = refuseGrowth;
  // Offset 7 holds the allocation cursor; 8 bytes from the end, not even the root page fits.
  eqxt::put64(r.get(), 7, r.get()->size - 8);
  LogCapture log(5);
  eqx_rlAdd(r.get(), a, 0);
  EXPECT_TRUE(log.has("rlst: Allocation failed! Aborting.\n"));
  EXPECT_EQ(get64(r.get(), 23), 0u);
  eqxt::put64(r.get(), 7, r.get()->size - 100);  // a root page fits, a tree page not
  eqx_rlAdd(r.get(), a, 0);
  EXPECT_TRUE(log.has("rlst: tree creation failed! Aborting.\n"));
  EXPECT_EQ(get64(r.get(), 23), 0u);  // the failed call takes its root page back
  r.get()->resize = real;
  eqx_rlAdd(r.get(), a, 0);
  // A single entry for A shows that the two failed calls filed nothing.
  EXPECT_EQ(r.records(0, 0), (V{a}));
}

TEST(RootList, DamagedTreePageIsReported) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10);
  eqx_rlAdd(r.get(), a, 0);
  uint64_t tree = get64(r.get(), get64(r.get(), 23));
  r.get()->map[tree] = 'X';
  // Takes any code stored earlier, so the one read below comes from the damaged page.
  eqx_errGet(r.get());
  LogCapture log(5);
  eqx_rlAdd(r.get(), a, 0);
  EXPECT_TRUE(log.has("rlst: Failed to create listIndex for table\n"));
  EXPECT_EQ(eqx_errGet(r.get()), EQX_ECORRUPT);
  // The lookup returns 0 just as for a list that was never made; only the stored code tells damage
  // from absence.
  EXPECT_EQ(eqx_rlGetli(r.get(), 0, 0), 0u);
  EXPECT_EQ(eqx_errGet(r.get()), EQX_ECORRUPT);
}

TEST(RootListDeath, Preconditions) {
  RootDb r;
  uint64_t a = eqx_alloc(r.get(), 10);
  EXPECT_DEATH(eqx_rlAdd(r.get(), a, 2), "eQX/rootList:[0-9]+: eqx_rlAdd: Assertion");
  EXPECT_DEATH(eqx_rlAdd(r.get(), 0, 0), "eqx_rlAdd: Assertion");
  EXPECT_DEATH(eqx_rlGetli(r.get(), 2, 0), "eqx_rlGetli: Assertion");
  EXPECT_DEATH(eqx_rlIterate(nullptr, 0), "eqx_rlIterate: Assertion");
}

// eqx_rlIterinit: an empty table (no root page, no tree, no list yet) walks
// nothing and stores no code; a filed table walks its records; a damaged
// list head is reported and walks nothing.
TEST(RootList, IterinitWalksEveryTableEvenAnEmptyOne) {
  RootDb r;
  eqx_iter it;
  EXPECT_EQ(eqx_rlIterinit(r.get(), 0, r.t, &it), 0);  // no root page yet
  EXPECT_EQ(eqx_rlIterate(&it, r.t), 0u);
  const uint64_t rec = eqx_alloc(r.get(), 10);
  eqx_dataMk(r.get(), rec, r.t);
  eqx_rlAdd(r.get(), rec, 0);
  EXPECT_EQ(eqx_rlIterinit(r.get(), 0, 1, &it), 0);  // a tree, but no list for table 1
  EXPECT_EQ(eqx_rlIterate(&it, 1), 0u);
  EXPECT_EQ(eqx_rlIterinit(r.get(), 1, r.t, &it), 0);  // the other root list
  EXPECT_EQ(eqx_rlIterate(&it, r.t), 0u);
  // None of the three missing lists above may leave a code behind, since an empty table is not an
  // error.
  EXPECT_EQ(eqx_errGet(r.get()), 0);
  ASSERT_EQ(eqx_rlIterinit(r.get(), 0, r.t, &it), 0);
  EXPECT_EQ(eqx_rlIterate(&it, r.t), rec);
  EXPECT_EQ(eqx_rlIterate(&it, r.t), 0u);
  r.get()->map[eqx_rlGetli(r.get(), 0, r.t)] = 'x';  // the list head's marker
  EXPECT_EQ(eqx_rlIterinit(r.get(), 0, r.t, &it), -1);
  EXPECT_EQ(eqx_rlIterate(&it, r.t), 0u);
  EXPECT_EQ(eqx_errGet(r.get()), EQX_ECORRUPT);
}
