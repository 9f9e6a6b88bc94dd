// Table catalog: creation and numbering, names inline and in blocks, field
// descriptors, limits, error codes and allocation failure.
#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;

namespace {
// Stands in for db->resize and refuses whatever size is asked, so an allocation that would have to
// grow the image fails.
int8_t refuseGrowth(void *, uint64_t) { return -1; }
}

// Offset 15 of the image holds the location of the table index and stays 0 until the first table
// is made. The index takes 2041 bytes: 2040, which is 255 x 8, and then one count byte. The first
// record therefore starts at 39 + 2041 = 2080.
TEST(Table, FirstTableMakesTheIndex) {
  Db db;
  EXPECT_EQ(get64(db.get(), 15), 0u);
  EXPECT_EQ(eqx_tableFind(db.get(), "t"), 0);
  LogCapture log(7);
  EXPECT_EQ(eqx_tableMk(db.get(), 2, "first"), 1);
  EXPECT_TRUE(log.has("TABLE: Creating table 'first'\n"));
  EXPECT_TRUE(log.has("table: Creating table index\n"));
  EXPECT_EQ(get64(db.get(), 15), 39u);  // the first allocation
  uint64_t rec = eqx_tableLoc(db.get(), 1);
  EXPECT_EQ(rec, 39u + 2041);
  EXPECT_EQ(db->map[39 + 2040], 1);                     // count
  EXPECT_EQ(db->map[rec], 1);                           // inline marker
  EXPECT_EQ(db->map[rec + 1], 2);                       // field count
  EXPECT_STREQ(reinterpret_cast<char *>(db->map + rec + 2), "first");
  // Ten bytes of marker, field count and name come first, then ten for each field: 10 x (2 + 1) =
  // 30.
  EXPECT_EQ(eqxt::dataEnd(db.get()), rec + 30);         // 10 x (fields + 1)
  EXPECT_EQ(eqx_tableFind(db.get(), "first"), 1);
  EXPECT_EQ(eqx_tableMk(db.get(), 1, "second"), 2);
  EXPECT_EQ(eqx_tableFind(db.get(), "second"), 2);
}

// The name has eight bytes in the record, from rec + 2. Seven characters and the terminator just
// fit; eight characters do not, so those bytes then hold the location of a name block. Bit 0 of
// the first byte tells the two forms apart.
TEST(Table, NamesOfSevenAndEightBytes) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "seven77"), 1);
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "eight888"), 2);
  uint64_t seven = eqx_tableLoc(db.get(), 1), eight = eqx_tableLoc(db.get(), 2);
  EXPECT_EQ(db->map[seven] & 1, 1);
  EXPECT_EQ(db->map[eight] & 1, 0);
  uint64_t block = get64(db.get(), eight + 2);
  EXPECT_EQ(block, eight + 20);  // the name block follows the record
  EXPECT_STREQ(eqx_tableName(db.get(), seven), "seven77");
  EXPECT_STREQ(eqx_tableName(db.get(), eight), "eight888");
  EXPECT_EQ(eqx_tableFind(db.get(), "eight888"), 2);
  // A mere prefix of a stored name must not match.
  EXPECT_EQ(eqx_tableFind(db.get(), "eight88"), 0);
}

// A duplicate name answers 0 as before, and now says why in the register.
TEST(Table, DuplicateNameIsRefusedWithItsCode) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "dup"), 1);
  // Taken before the refused call, to show that a duplicate uses no space.
  uint64_t end = eqxt::dataEnd(db.get());
  LogCapture log(7);
  EXPECT_EQ(eqx_tableMk(db.get(), 3, "dup"), 0);
  EXPECT_TRUE(log.has("table: A table named 'dup' already exists!\n"));
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EEXIST);
  EXPECT_STREQ(eqx_errText(EQX_EEXIST), "a table of that name exists");
  EXPECT_EQ(eqxt::dataEnd(db.get()), end);
  EXPECT_EQ(eqx_tableLoc(db.get(), 2), 0u);
}

TEST(Table, CatalogHoldsAtMost255Tables) {
  Db db;
  // Each name must differ, since a duplicate would be refused with 0 before the limit is reached.
  for (int i = 1; i <= 255; i++)
    ASSERT_EQ(eqx_tableMk(db.get(), 1, ("t" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(db->err, 0);
  uint64_t last = eqx_tableLoc(db.get(), 255);
  LogCapture log(7);
  EXPECT_EQ(eqx_tableMk(db.get(), 1, "one-too-many"), 0);
  EXPECT_EQ(db->err, EQX_EFULL);
  EXPECT_TRUE(log.has("table: Already maxed out table number, can't create more!\n"));
  EXPECT_EQ(eqx_tableLoc(db.get(), 255), last);
  EXPECT_STREQ(eqx_tableName(db.get(), last), "t255");
}

TEST(Table, FieldsTypesAndNames) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 5, "loller"), 1);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  const char *names[] = {"field1", "field2-extralength", "field3", "field4", "field5"};
  const uint8_t types[] = {1, 1, 2, 45, 4};
  for (uint8_t i = 0; i < 5; i++) eqx_tfieldSet(db.get(), tbl, i, types[i], names[i]);
  for (uint8_t i = 0; i < 5; i++) {
    EXPECT_STREQ(eqx_tfieldName(db.get(), tbl, i), names[i]);
    EXPECT_EQ(eqx_tfieldType(db.get(), tbl, i), types[i]);
    EXPECT_EQ(eqx_tfieldFind(db.get(), tbl, names[i]), i);
  }
  // A miss answers 0, which is also the number of the first field, and sets no error code. The
  // result alone cannot tell the two apart.
  EXPECT_EQ(eqx_tfieldFind(db.get(), tbl, "nothing"), 0);
  // Field i sits at tbl + 10 x (i + 1), so field 1 starts at tbl + 20. Bit 0 has the same meaning
  // as in a table's name.
  EXPECT_EQ(db->map[tbl + 10 + 10] & 1, 0);  // the long name lives in a block
  EXPECT_EQ(db->err, 0);
}

TEST(Table, RenamingAFieldSwitchesBetweenInlineAndBlock) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "t"), 1);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  eqx_tfieldSet(db.get(), tbl, 0, 2, "short6");
  eqx_tfieldSet(db.get(), tbl, 0, 3, "twelve-bytes");
  EXPECT_STREQ(eqx_tfieldName(db.get(), tbl, 0), "twelve-bytes");
  EXPECT_EQ(eqx_tfieldType(db.get(), tbl, 0), 3);
  eqx_tfieldSet(db.get(), tbl, 0, 4, "tiny");
  EXPECT_STREQ(eqx_tfieldName(db.get(), tbl, 0), "tiny");
  eqx_tfieldSet(db.get(), tbl, 0, 1, nullptr);  // name left as it is
  EXPECT_STREQ(eqx_tfieldName(db.get(), tbl, 0), "tiny");
  EXPECT_EQ(eqx_tfieldType(db.get(), tbl, 0), 1);
}

TEST(Table, FieldNumberAtTheCountIsRefusedWithCode10) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 5, "t"), 1);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  // 60 bytes are the whole record, 10 x (5 + 1). The explicit length keeps the zero bytes in the
  // comparison.
  std::string before(reinterpret_cast<char *>(db->map + tbl), 60);
  LogCapture log(7);
  eqx_tfieldSet(db.get(), tbl, 5, 1, "x");
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EFIELD);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(db->map + tbl), 60), before);
  EXPECT_EQ(eqx_tfieldType(db.get(), tbl, 5), 0);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EFIELD);
  EXPECT_EQ(eqx_tfieldName(db.get(), tbl, 5), nullptr);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EFIELD);
  EXPECT_TRUE(log.has("table: table contains wrong field amount.\n"));
}

TEST(Table, UnnamedFieldsHaveNoNameAndNeverMatch) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 3, "t"), 1);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  // Field 2 is used because a miss answers 0: finding 2 proves a real match, and that the unset
  // fields 0 and 1 were passed over.
  eqx_tfieldSet(db.get(), tbl, 2, 1, "");
  EXPECT_EQ(eqx_tfieldName(db.get(), tbl, 0), nullptr);
  EXPECT_EQ(eqx_tfieldFind(db.get(), tbl, ""), 2);  // the empty name is a name
  EXPECT_EQ(eqx_tfieldType(db.get(), tbl, 1), 0);
}

TEST(Table, LocationsOfNumbersNotGivenOut) {
  Db db;
  EXPECT_EQ(eqx_tableLoc(db.get(), 1), 0u);  // no index yet
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "t"), 1);
  EXPECT_EQ(eqx_tableLoc(db.get(), 0), 0u);
  EXPECT_EQ(eqx_tableLoc(db.get(), 2), 0u);
  EXPECT_EQ(eqx_tableLoc(db.get(), 255), 0u);
}

TEST(Table, WidestTable) {
  Db db;
  // The first table also brings the 2041-byte index, so that is added here to leave only the
  // record: 10 x (255 + 1) = 2560.
  uint64_t before = eqxt::dataEnd(db.get()) + 2041;
  ASSERT_EQ(eqx_tableMk(db.get(), 255, "wide"), 1);
  EXPECT_EQ(eqxt::dataEnd(db.get()) - before, 2560u);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  eqx_tfieldSet(db.get(), tbl, 254, 5, "last");
  EXPECT_EQ(eqx_tfieldFind(db.get(), tbl, "last"), 254);
}

TEST(Table, AllocationFailureCountsNothing) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "t"), 1);
  auto real = db->resize;
  db->resize = refuseGrowth;
  // Offset 7 holds the end of the data. Moving it close to db->size uses up the free space without
  // filling it; an exact fit already counts as no room.
  eqxt::put64(db.get(), 7, db->size - 20);  // no room for a 20-byte record
  EXPECT_EQ(eqx_tableMk(db.get(), 1, "rec"), 0);
  eqxt::put64(db.get(), 7, db->size - 25);  // a record fits, its name block not
  EXPECT_EQ(eqx_tableMk(db.get(), 1, "needs-a-name-block"), 0);
  EXPECT_EQ(db->map[39 + 2040], 1);  // count unchanged
  EXPECT_EQ(eqx_tableLoc(db.get(), 2), 0u);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  // A short name is stored inline and needs no allocation, so this succeeds while growth is
  // refused. The long name then fails, and the old type must survive along with the old name.
  eqx_tfieldSet(db.get(), tbl, 0, 2, "short");
  eqx_tfieldSet(db.get(), tbl, 0, 3, "a name too long for the space left");
  EXPECT_STREQ(eqx_tfieldName(db.get(), tbl, 0), "short");
  EXPECT_EQ(eqx_tfieldType(db.get(), tbl, 0), 2);
  db->resize = real;
  // This record needs 10 x 11 = 110 bytes, so the image has to grow. Getting number 2 shows that
  // the failed attempts used up no number.
  EXPECT_EQ(eqx_tableMk(db.get(), 10, "needs-a-record"), 2);
}

TEST(Table, NameFromInsideTheImage) {
  Db db;
  ASSERT_EQ(eqx_tableMk(db.get(), 1, "a-long-table-name"), 1);
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  // Seventeen characters do not fit inline, so the name lives in a block. The pointer passed back
  // in below goes stale if growth moves the map before the name is copied.
  eqx_tfieldSet(db.get(), tbl, 0, 1, "a-long-field-name");
  // Names that point into the image stay right while the image grows.
  for (int i = 0; i < 50; i++) eqx_tfieldSet(db.get(), tbl, 0, 1, eqx_tfieldName(db.get(), tbl, 0));
  EXPECT_STREQ(eqx_tfieldName(db.get(), tbl, 0), "a-long-field-name");
}

// Broken preconditions abort instead of setting an error code. Each statement dies in a child
// process, so one Db serves them all.
TEST(TableDeath, Preconditions) {
  Db db;
  EXPECT_DEATH(eqx_tableMk(db.get(), 0, "t"), "eQX/table:[0-9]+: eqx_tableMk: Assertion");
  EXPECT_DEATH(eqx_tableMk(db.get(), 1, nullptr), "eqx_tableMk: Assertion");
  EXPECT_DEATH(eqx_tfieldSet(db.get(), 0, 0, 1, "x"), "eqx_tfieldSet: Assertion");
  // The location is nonzero here, so it is the type 0, the value an unset field reports, that is
  // refused.
  EXPECT_DEATH(eqx_tfieldSet(db.get(), 40, 0, 0, "x"), "eqx_tfieldSet: Assertion");
  EXPECT_DEATH(eqx_tableFind(db.get(), nullptr), "eqx_tableFind: Assertion");
}
