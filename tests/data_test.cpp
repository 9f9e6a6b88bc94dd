// Records: layouts inline and in data blocks, raw accessors, string slots
// with their hash and block reuse, typed conversion tables, failure paths.
#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;

namespace {

// A memory database with one table of the given field types.
struct TableDb {
  Db db;
  // The number identifies the table in record heads, while tbl is the location of the table's own
  // record. Both stay valid when the image moves, since neither is a pointer.
  uint8_t number = 0;
  uint64_t tbl = 0;
  // Type codes 1 to 4 are integers of 1, 2, 4 and 8 bytes, and 5 is a 10-byte string slot. Codes
  // are passed on unchecked, which lets tests build tables with an unknown type such as 45.
  explicit TableDb(std::initializer_list<uint8_t> types, const char *name = "t") {
    number = eqx_tableMk(db.get(), static_cast<uint8_t>(types.size()), name);
    tbl = eqx_tableLoc(db.get(), number);
    uint8_t i = 0;
    for (uint8_t t : types) eqx_tfieldSet(db.get(), tbl, i++, t, nullptr);
  }
  eQX *get() const { return db.get(); }
  // Makes a record without filing it in a root list, so it can be read and written by location but
  // no list walk would give it.
  uint64_t record() {
    uint64_t loc = eqx_alloc(db.get(), 10);
    eqx_dataMk(db.get(), loc, number);
    return loc;
  }
};

// Takes the place of db->resize to make allocation fail: the nonzero result reports failure and
// the image stays untouched.
int8_t refuseGrowth(void *, uint64_t) { return -1; }

}  // namespace

// An offset is the sum of the sizes before the field: for an 8-byte integer, a 2-byte integer and
// a string slot that gives 0, 8 and 10. Asking for the index one past the last field gives the
// whole size, 20.
TEST(DataLayout, OffsetsAndSizes) {
  TableDb t({4, 2, 5});
  EXPECT_EQ(eqx_dtSizeTo(t.get(), t.tbl, 0), 0u);
  EXPECT_EQ(eqx_dtSizeTo(t.get(), t.tbl, 1), 8u);
  EXPECT_EQ(eqx_dtSizeTo(t.get(), t.tbl, 2), 10u);
  EXPECT_EQ(eqx_dtSizeTo(t.get(), t.tbl, 3), 20u);
  EXPECT_EQ(eqx_dtSize(t.get(), t.tbl), 20u);
  TableDb all({1, 2, 3, 4, 5});
  EXPECT_EQ(eqx_dtSize(all.get(), all.tbl), 25u);
}

TEST(DataLayout, RecordsUseADataBlockAboveEightBytes) {
  TableDb t({4, 2, 5});
  uint64_t head = eqx_alloc(t.get(), 10);
  // Read after the head is allocated and before the record is made, so that it is where the data
  // block must land.
  uint64_t end = eqxt::dataEnd(t.get());
  eqx_dataMk(t.get(), head, t.number);
  EXPECT_EQ(t.get()->map[head] & 1, 0);
  // The head holds the block's location in bytes 1 to 8 and the table number in byte 9; bit 0 of
  // byte 0 is clear because the fields are not inline.
  EXPECT_EQ(get64(t.get(), head + 1), end);  // a 20-byte block at the cursor
  EXPECT_EQ(eqxt::dataEnd(t.get()), end + 20);
  EXPECT_EQ(t.get()->map[head + 9], t.number);
  EXPECT_EQ(eqx_dgu64(t.get(), head, t.tbl, 0), 0u);
  EXPECT_EQ(eqx_dgstr(t.get(), head, t.tbl, 2), nullptr);
}

// The two tables take 7 and 8 bytes. The second fills the inline space exactly, so it pins the
// boundary: a record needs more than 8 bytes to get a block.
TEST(DataLayout, SmallRecordsStayInline) {
  for (auto types : {std::initializer_list<uint8_t>{1, 2, 3}, {4}}) {
    TableDb t(types);
    uint64_t head = eqx_alloc(t.get(), 10);
    uint64_t end = eqxt::dataEnd(t.get());
    eqx_dataMk(t.get(), head, t.number);
    EXPECT_EQ(t.get()->map[head] & 1, 1);
    EXPECT_EQ(eqxt::dataEnd(t.get()), end);  // no block
  }
  TableDb t({1, 2, 3});
  uint64_t head = t.record();
  eqx_dsu8(t.get(), head, t.tbl, 0, 0xAA);
  eqx_dsu16(t.get(), head, t.tbl, 1, 0xBBCC);
  eqx_dsu32(t.get(), head, t.tbl, 2, 0x11223344);
  // Fields are packed from byte 1 without padding, low byte first: 0xBBCC is stored as CC BB. The
  // seven field bytes leave byte 8 unused, and byte 9 holds the table number. Bit 4 in the first
  // byte stays set until the record is filed.
  uint8_t expected[10] = {1 | 4, 0xAA, 0xCC, 0xBB, 0x44, 0x33, 0x22, 0x11, 0, t.number};  // inline, not yet filed
  EXPECT_EQ(std::memcmp(t.get()->map + head, expected, 10), 0);
  // Filing clears that bit and changes nothing else in the head.
  eqx_rlAdd(t.get(), head, 0);
  expected[0] = 1;
  EXPECT_EQ(std::memcmp(t.get()->map + head, expected, 10), 0);
  EXPECT_EQ(eqx_dgu32(t.get(), head, t.tbl, 2), 0x11223344u);
}

TEST(DataLayout, BadTypeCodeStopsOffsets) {
  TableDb t({1, 1, 2, 45, 4});
  // The offset of a field depends only on the fields before it. The unknown code sits at index 3,
  // so offsets up to that field are still known (1 + 1 + 2 = 4), and only field 4 runs into it.
  for (uint8_t f = 0; f <= 3; f++) EXPECT_EQ(eqx_dtSizeTo(t.get(), t.tbl, f), f == 3 ? 4u : f);
  EXPECT_EQ(t.get()->err, 0);
  LogCapture log(7);
  EXPECT_EQ(eqx_dtSizeTo(t.get(), t.tbl, 4), 0u);
  EXPECT_EQ(eqx_errGet(t.get()), EQX_ETYPE);
  EXPECT_TRUE(log.has("data: Field type unrecognized! Database might be corrupted!\n"));
  uint64_t head = eqx_alloc(t.get(), 10);
  // Drops the lines of the offset call, which leaves only what eqx_dataMk logs.
  log.clear();
  eqx_dataMk(t.get(), head, t.number);
  EXPECT_TRUE(log.has("data: Failed to create - invalid table\n"));
  const uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // a failed call changes nothing
  EXPECT_EQ(std::memcmp(t.get()->map + head, expected, 10), 0);
}

TEST(DataLayout, DeleteClearsTheHeadForReuse) {
  TableDb t({4, 2, 5});
  uint64_t head = t.record();
  eqx_dataSetS(t.get(), head, t.tbl, 2, "text");
  // Taken before the deletion, which wipes the location from the head.
  uint64_t block = get64(t.get(), head + 1);
  LogCapture log(2);
  eqx_dataDel(t.get(), head, t.number);
  EXPECT_TRUE(log.has("ALLOC: Freeing 20 from location " + std::to_string(block) + "\n"));
  // The head must be all zero, because eqx_dataMk asserts on a head that is already in use.
  for (int i = 0; i < 10; i++) EXPECT_EQ(t.get()->map[head + i], 0);
  eqx_dataMk(t.get(), head, t.number);  // accepted again
  EXPECT_EQ(eqx_dgstr(t.get(), head, t.tbl, 2), nullptr);

  // An inline record has no block to free; clearing its head is all the deletion leaves to check.
  TableDb small({1});
  uint64_t h = small.record();
  eqx_dataDel(small.get(), h, 0x100u | small.number);  // only the low 8 bits count
  for (int i = 0; i < 10; i++) EXPECT_EQ(small.get()->map[h + i], 0);
}

// A text block is as long as the text with its NUL: 12 bytes for the 11 characters of the first
// text, 10 for the 9 of the second. Storing reuses the block only when the length is the same;
// otherwise it takes another block and frees the old one.
TEST(DataStrings, BlockReuseShrinkAndReplace) {
  TableDb t({4, 2, 5});
  uint64_t head = t.record();
  eqx_dsstr(t.get(), head, t.tbl, 2, "OHAI WORLD!");
  // The string is the third field, at offset 10 of the data block. Its slot starts with the 2-byte
  // hash, and the text's location follows at slot + 2.
  uint64_t slot = get64(t.get(), head + 1) + 10;
  uint64_t first = get64(t.get(), slot + 2);
  // The bytes of the text add up to 746, and its length of 11 makes 757. The shorter text below
  // gives 850 + 9 = 859 in the same way.
  EXPECT_EQ(eqx_dgshash(t.get(), head, t.tbl, 2), 757);
  uint64_t second = 0;
  {
    LogCapture log(2);
    eqx_dsstr(t.get(), head, t.tbl, 2, "Shiiiiii!");  // shorter: a block of its own length
    second = get64(t.get(), slot + 2);
    EXPECT_NE(second, first);
    EXPECT_TRUE(log.has("ALLOC: Freeing 12 from location " + std::to_string(first) + "\n"));
    EXPECT_STREQ(eqx_dgstr(t.get(), head, t.tbl, 2), "Shiiiiii!");
    EXPECT_EQ(eqx_dgshash(t.get(), head, t.tbl, 2), 859);
  }
  {
    LogCapture log(2);
    eqx_dsstr(t.get(), head, t.tbl, 2, "same len!");  // in place
    EXPECT_EQ(get64(t.get(), slot + 2), second);
    EXPECT_FALSE(log.has("Freeing"));
    EXPECT_FALSE(log.has("Allocating"));
  }
  {
    LogCapture log(2);
    eqx_dsstr(t.get(), head, t.tbl, 2, "OHAI WORLD!");  // the free block of its length again
    // The 12-byte block freed by the shorter text is taken again rather than new space at the
    // cursor.
    EXPECT_EQ(get64(t.get(), slot + 2), first);
    EXPECT_TRUE(log.has("ALLOC: Freeing 10 from location " + std::to_string(second) + "\n"));
    EXPECT_STREQ(eqx_dgstr(t.get(), head, t.tbl, 2), "OHAI WORLD!");
    EXPECT_EQ(eqx_dgshash(t.get(), head, t.tbl, 2), strhash("OHAI WORLD!"));
  }
  EXPECT_EQ(eqx_verify(t.get()), 0);
}

TEST(DataStrings, SurviveTheImageGrowingAndMoving) {
  TableDb t({5, 5});
  std::vector<uint64_t> heads;
  for (int i = 0; i < 300; i++) {
    // Kept as an offset, so it is still good after later records have moved the image; a pointer
    // into the map would not be.
    uint64_t h = t.record();
    std::string text = "record number " + std::to_string(i);
    eqx_dataSetS(t.get(), h, t.tbl, 0, text.c_str());
    // A text read from the image is stored correctly even when storing it
    // grows and moves the image.
    eqx_dataSetS(t.get(), h, t.tbl, 1, eqx_dataGetS(t.get(), h, t.tbl, 0));
    heads.push_back(h);
  }
  // Makes sure that the image did grow beyond its first 1000 bytes, without which the test would
  // show nothing.
  EXPECT_GT(t.get()->size, 1000u);
  // Checked in a second pass, after all growth, so that early records have been through every
  // move.
  for (int i = 0; i < 300; i++) {
    std::string text = "record number " + std::to_string(i);
    ASSERT_STREQ(eqx_dataGetS(t.get(), heads[i], t.tbl, 0), text.c_str());
    ASSERT_STREQ(eqx_dataGetS(t.get(), heads[i], t.tbl, 1), text.c_str());
    ASSERT_EQ(eqx_dataHash(t.get(), heads[i], t.tbl, 1), strhash(text.c_str()));
  }
}

// An empty text is a stored text: it reads back as an empty string, where a slot never set gives
// null. The hash is 0 for both, so it cannot tell them apart. Both ways in are covered, replacing
// a text and filling a fresh slot.
TEST(DataStrings, EmptyTextStoresWithHashZero) {
  TableDb t({5});
  uint64_t head = t.record();
  eqx_dataSetS(t.get(), head, t.tbl, 0, "x");
  eqx_dataSetS(t.get(), head, t.tbl, 0, "");
  EXPECT_STREQ(eqx_dataGetS(t.get(), head, t.tbl, 0), "");
  EXPECT_EQ(eqx_dataHash(t.get(), head, t.tbl, 0), 0u);
  uint64_t fresh = t.record();
  eqx_dataSetS(t.get(), fresh, t.tbl, 0, "");
  EXPECT_STREQ(eqx_dataGetS(t.get(), fresh, t.tbl, 0), "");
}

TEST(DataStrings, FailedStoreKeepsTheOldText) {
  TableDb t({5});
  uint64_t head = t.record();
  eqx_dataSetS(t.get(), head, t.tbl, 0, "old");
  // Kept so that the real function is back in place before the database is closed.
  auto real = t.get()->resize;
  t.get()->resize = refuseGrowth;
  // Moves the allocation cursor to two bytes before the end of the image, so the new text cannot
  // be placed without growing.
  eqxt::put64(t.get(), 7, t.get()->size - 2);
  // The store must have its new block before it gives up the old one; in the other order this
  // failure would lose the text.
  eqx_dataSetS(t.get(), head, t.tbl, 0, "a much longer text that cannot fit");
  EXPECT_STREQ(eqx_dataGetS(t.get(), head, t.tbl, 0), "old");
  EXPECT_EQ(eqx_dataHash(t.get(), head, t.tbl, 0), strhash("old"));
  t.get()->resize = real;
}

// Integers keep their low bits in a narrower field (300 becomes 300 - 256 = 44) and are
// zero-extended in a wider one. Text is parsed as a signed 32-bit number and then sign-extended,
// which is why "-1" sets every bit of a 64-bit field. Leading white space and a sign are accepted,
// parsing stops at the first other character, and text without digits gives 0.
TEST(DataTyped, SettingConversions) {
  struct Case {
    uint8_t type;
    int setter;  // 8, 16, 32, 64 or 0 for text
    uint64_t value;
    const char *text;
    uint64_t stored;  // read back as U64 (zero-extended)
  } cases[] = {
      {1, 16, 300, nullptr, 44},
      {1, 64, 0x1234567890ull, nullptr, 0x90},
      {2, 8, 200, nullptr, 200},
      {2, 32, 0x12345, nullptr, 0x2345},
      {3, 64, 0x1FFFFFFFFull, nullptr, 0xFFFFFFFFu},
      {4, 32, 0xFFFFFFFFu, nullptr, 0xFFFFFFFFu},
      {1, 0, 0, "-1", 255},
      {2, 0, 0, "-1", 65535},
      {3, 0, 0, "-1", 4294967295u},
      {4, 0, 0, "-1", UINT64_MAX},
      {4, 0, 0, "abc", 0},
      {4, 0, 0, "  42abc", 42},
      {4, 0, 0, "+7", 7},
      {4, 0, 0, "\t\n-2147483648", 0xFFFFFFFF80000000ull},
      {4, 0, 0, "4294967298", 2},  // beyond 32 bits: taken modulo 2^32
      {3, 0, 0, "2147483648", 0x80000000u},
  };
  for (const Case &c : cases) {
    // Each case has its own database, so the error check at the end speaks for this conversion
    // alone.
    TableDb t({c.type});
    uint64_t h = t.record();
    switch (c.setter) {
      case 8: eqx_dataSetU8(t.get(), h, t.tbl, 0, uint8_t(c.value)); break;
      case 16: eqx_dataSetU16(t.get(), h, t.tbl, 0, uint16_t(c.value)); break;
      case 32: eqx_dataSetU32(t.get(), h, t.tbl, 0, uint32_t(c.value)); break;
      case 64: eqx_dataSetU64(t.get(), h, t.tbl, 0, c.value); break;
      default: eqx_dataSetS(t.get(), h, t.tbl, 0, c.text); break;
    }
    EXPECT_EQ(eqx_dataGetU64(t.get(), h, t.tbl, 0), c.stored)
        << "type " << int(c.type) << " setter " << c.setter << " " << (c.text ? c.text : "");
    EXPECT_EQ(t.get()->err, 0);
  }
}

TEST(DataTyped, ReadingConversions) {
  TableDb t({1, 2, 3, 4, 5});
  uint64_t h = t.record();
  eqx_dataSetU8(t.get(), h, t.tbl, 0, 0xFE);
  eqx_dataSetU16(t.get(), h, t.tbl, 1, 4353);
  eqx_dataSetU32(t.get(), h, t.tbl, 2, 0xDEADBEEF);
  // This is 2^32 + 2, so the narrower getters all return 2 while the 64-bit one returns it whole.
  eqx_dataSetU64(t.get(), h, t.tbl, 3, 4294967298ull);
  eqx_dataSetS(t.get(), h, t.tbl, 4, "-5");
  struct Case {
    uint8_t field;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    const char *text;
    // For an integer field the hash is the low 32 bits of the value; for a text field it is
    // strhash of the text, even when the text reads as a number.
    uint32_t hash;
  } cases[] = {
      {0, 0xFE, 0xFE, 0xFE, 0xFE, "254", 0xFE},
      {1, 1, 4353, 4353, 4353, "4353", 4353},
      {2, 0xEF, 0xBEEF, 0xDEADBEEF, 0xDEADBEEF, "3735928559", 0xDEADBEEF},
      {3, 2, 2, 2, 4294967298ull, "4294967298", 2},
      {4, 0xFB, 0xFFFB, 0xFFFFFFFB, 18446744073709551611ull, "-5", strhash("-5")},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(eqx_dataGetU8(t.get(), h, t.tbl, c.field), c.u8) << int(c.field);
    EXPECT_EQ(eqx_dataGetU16(t.get(), h, t.tbl, c.field), c.u16) << int(c.field);
    EXPECT_EQ(eqx_dataGetU32(t.get(), h, t.tbl, c.field), c.u32) << int(c.field);
    EXPECT_EQ(eqx_dataGetU64(t.get(), h, t.tbl, c.field), c.u64) << int(c.field);
    EXPECT_STREQ(eqx_dataGetS(t.get(), h, t.tbl, c.field), c.text) << int(c.field);
    EXPECT_EQ(eqx_dataHash(t.get(), h, t.tbl, c.field), c.hash) << int(c.field);
  }
  EXPECT_EQ(t.get()->err, 0);
}

TEST(DataTyped, NumbersBecomeTextInTheSharedBuffer) {
  TableDb t({4, 5});
  uint64_t h = t.record();
  EXPECT_STREQ(eqx_dataGetS(t.get(), h, t.tbl, 0), "0");
  eqx_dataSetU64(t.get(), h, t.tbl, 0, 23434353);
  char *first = eqx_dataGetS(t.get(), h, t.tbl, 0);
  eqx_dataSetU64(t.get(), h, t.tbl, 0, 9);
  // The second call returns the same address, so the text behind the first pointer has changed to
  // the new number.
  EXPECT_EQ(eqx_dataGetS(t.get(), h, t.tbl, 0), first);
  EXPECT_STREQ(first, "9");
  // Stored as decimal digits, so its hash below is that of the text and not the number itself.
  eqx_dataSetU64(t.get(), h, t.tbl, 1, 23434353);  // a number into the text field
  EXPECT_STREQ(eqx_dataGetS(t.get(), h, t.tbl, 1), "23434353");
  EXPECT_EQ(eqx_dataGetU64(t.get(), h, t.tbl, 1), 23434353u);
  EXPECT_EQ(eqx_dataHash(t.get(), h, t.tbl, 1), strhash("23434353"));
}

// A string not yet set is an ordinary state and records no error, unlike a field whose type is
// unknown.
TEST(DataTyped, StringFieldWithoutTextReadsAsZero) {
  TableDb t({5});
  uint64_t h = t.record();
  EXPECT_EQ(eqx_dataGetU64(t.get(), h, t.tbl, 0), 0u);
  EXPECT_EQ(eqx_dataGetS(t.get(), h, t.tbl, 0), nullptr);
  EXPECT_EQ(eqx_dataHash(t.get(), h, t.tbl, 0), 0u);
  EXPECT_EQ(t.get()->err, 0);
}

// Field 1 exists with an unknown type, while field 3 is one past the last index, 2. Both end in
// the same error code and in zero or null results; the log tells them apart, and the bad index
// logs a second line because it yields no type.
TEST(DataTyped, BadTypesAndNumbersStoreNothing) {
  TableDb t({4, 45, 5});
  uint64_t h = eqx_alloc(t.get(), 10);
  eqx_dataMk(t.get(), h, t.number);  // fails: field 1 has no known type
  struct Case {
    uint8_t field;
    const char *lines;
  } cases[] = {
      {1, "DATA: Unrecognized field type. Error.\n"},
      {3, "table: table contains wrong field amount.\n"},
  };
  for (const Case &c : cases) {
    LogCapture log(7);
    eqx_dataSetU64(t.get(), h, t.tbl, c.field, 5);
    eqx_dataSetS(t.get(), h, t.tbl, c.field, "5");
    EXPECT_EQ(eqx_dataGetU32(t.get(), h, t.tbl, c.field), 0u);
    EXPECT_EQ(eqx_dataGetS(t.get(), h, t.tbl, c.field), nullptr);
    EXPECT_EQ(eqx_dataHash(t.get(), h, t.tbl, c.field), 0u);
    EXPECT_EQ(eqx_errGet(t.get()), EQX_ETYPE);
    EXPECT_TRUE(log.has(c.lines));
    if (c.field == 3) {
      EXPECT_TRUE(log.has("DATA: Field type is NULL. Error.\n"));
    }
  }
}

TEST(DataTyped, UnsetFieldTypeIsNull) {
  Db db;
  uint8_t n = eqx_tableMk(db.get(), 2, "t");
  uint64_t tbl = eqx_tableLoc(db.get(), n);
  // Only field 0 gets a type; the table was made with two fields, so field 1 is valid as an index
  // but still has none.
  eqx_tfieldSet(db.get(), tbl, 0, 4, "only");
  uint64_t h = eqx_alloc(db.get(), 10);
  LogCapture log(7);
  eqx_dataSetU8(db.get(), h, tbl, 1, 1);
  EXPECT_TRUE(log.has("DATA: Field type is NULL. Error.\n"));
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ETYPE);
}

// A head that was never made is all zero: no inline bit, and a block location of 0. Following that
// location would reach the file header, so reads must give nothing and writes must be dropped
// before anything is allocated.
TEST(DataTyped, RecordNeverMadeHasNoPlace) {
  TableDb t({4, 2, 5});
  uint64_t h = eqx_alloc(t.get(), 10);  // allocated, never made
  uint64_t end = eqxt::dataEnd(t.get());
  LogCapture log(7);
  eqx_dataSetU64(t.get(), h, t.tbl, 0, 77);
  eqx_dataSetS(t.get(), h, t.tbl, 2, "text");
  EXPECT_EQ(eqx_dataGetU64(t.get(), h, t.tbl, 0), 0u);
  EXPECT_EQ(eqx_dataGetS(t.get(), h, t.tbl, 2), nullptr);
  EXPECT_EQ(eqx_errGet(t.get()), EQX_ETYPE);
  EXPECT_EQ(eqxt::dataEnd(t.get()), end);  // nothing allocated
  for (int i = 0; i < 10; i++) EXPECT_EQ(t.get()->map[h + i], 0);
  EXPECT_EQ(eqx_dgu64(t.get(), h, t.tbl, 0), 0u);  // raw: 0
  EXPECT_EQ(eqx_dgstr(t.get(), h, t.tbl, 2), nullptr);
  EXPECT_TRUE(log.has("data: "));
}

// Unlike the eqx_dataGet and eqx_dataSet families, the raw accessors do not convert: a field of
// another type, an index past the end or a null text is a caller's mistake and aborts. Each
// statement runs in a child process, so the record is unchanged for the next one.
TEST(DataDeath, RawAccessorsDemandTheirOwnType) {
  TableDb t({4, 2, 5});
  uint64_t h = t.record();
  EXPECT_DEATH(eqx_dgu64(t.get(), h, t.tbl, 1), "eQX/data:[0-9]+: rawField: Assertion");
  EXPECT_DEATH(eqx_dgu64(t.get(), h, t.tbl, 3), "Assertion");
  EXPECT_DEATH(eqx_dsstr(t.get(), h, t.tbl, 0, "x"), "Assertion");
  EXPECT_DEATH(eqx_dsstr(t.get(), h, t.tbl, 2, nullptr), "Assertion");
  EXPECT_DEATH(eqx_dataMk(t.get(), h, t.number), "Assertion");  // already made
  EXPECT_DEATH(eqx_dataMk(t.get(), eqx_alloc(t.get(), 10), 9), "Assertion");  // no table 9
  EXPECT_DEATH(eqx_dataGetU8(t.get(), 0, t.tbl, 0), "Assertion");
}

TEST(DataDamage, RawAccessOnADamagedTableRecordIsRefusedNotAborted) {
  TableDb t({4, 2, 5});
  uint64_t h = t.record();
  // A nonzero value, so that the 0 read below can only come from the refusal.
  eqx_dsu64(t.get(), h, t.tbl, 0, 9);
  // Byte 1 of the table record is its field count. Damage in the image is reported as an error,
  // whereas the same accessors assert on a caller's mistake.
  t.get()->map[t.tbl + 1] = 0;  // the record claims no fields
  EXPECT_EQ(eqx_dgu64(t.get(), h, t.tbl, 0), 0u);
  EXPECT_EQ(eqx_dgstr(t.get(), h, t.tbl, 2), nullptr);
  eqx_dsu64(t.get(), h, t.tbl, 0, 1);
  EXPECT_EQ(eqx_errGet(t.get()), EQX_ECORRUPT);
  EXPECT_EQ(eqx_dataGetU64(t.get(), h, t.tbl, 0), 0u);
  EXPECT_EQ(eqx_errGet(t.get()), EQX_ECORRUPT);  // not replaced by 15
}

// Whether a location holds a filed record of a table: after inserts, a
// removal, a head made and not filed, a head reused, and in a reader before
// and after a refresh.
TEST(DataLayout, FiledAnswersWhatTheRootListsFile) {
  eqxt::TempDir dir;
  const std::string path = dir.path("filed.db");
  Db db(path.c_str());
  uint64_t tbl, other;
  const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "n"}, {EQX_TSTR, "s"}}, &tbl);
  const uint8_t u = eqxt::makeTable(db.get(), "u", {{EQX_TU8, "x"}}, &other);
  std::vector<uint64_t> recs;
  for (uint64_t i = 0; i < 50; i++) {
    const eqx_value v[2] = {{i, nullptr, 0}, {0, "some text", 9}};
    // Alternates between root lists 0 and 1, so the answer has to take in both: recs[0] and
    // recs[1] are in different lists.
    recs.push_back(eqx_dataInsert(db.get(), t, v, i % 2));
  }
  // Made but never passed to eqx_rlAdd, so it carries a valid table number and must still count as
  // not filed.
  const uint64_t made = eqx_alloc(db.get(), 10);
  eqx_dataMk(db.get(), made, t);
  ASSERT_EQ(eqx_dataRemove(db.get(), recs[7], t), 0);
  // Commits the removal and the unfiled head, so that the reader opened next starts from the same
  // state as the writer.
  ASSERT_EQ(eqx_sync(db.get()), 0);
  eQX reader{};
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0);
  // Besides real heads, the cases try the wrong table, a location one byte into a record, one
  // beyond the image and the first byte after the header. Each must give 0 rather than fail.
  const struct {
    uint64_t loc;
    uint8_t table;
    int8_t want;
  } cases[] = {{recs[0], t, 1}, {recs[1], t, 1}, {recs[7], t, 0}, {made, t, 0}, {recs[0], u, 0},
               {recs[0] + 1, t, 0}, {db->size + 100, t, 0}, {39, t, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(eqx_dataFiled(db.get(), c.loc, c.table), c.want) << c.loc;
    EXPECT_EQ(eqx_dataFiled(&reader, c.loc, c.table), c.want) << c.loc << " (reader)";
  }
  const eqx_value v[2] = {{99, nullptr, 0}, {0, "again", 5}};
  // Reuses the head freed by the removal, so one location is now filed for the writer and still
  // unfiled in the reader's view.
  const uint64_t again = eqx_dataInsert(db.get(), t, v, 0);
  EXPECT_EQ(again, recs[7]) << "the head comes back";
  EXPECT_EQ(eqx_dataFiled(db.get(), again, t), 1);
  ASSERT_EQ(eqx_dataRemove(db.get(), recs[3], t), 0);
  // The commit alone does not change what an open reader sees; it keeps its snapshot until
  // eqx_refresh, which returns 1 here as there is a newer state to take up.
  ASSERT_EQ(eqx_sync(db.get()), 0);
  EXPECT_EQ(eqx_dataFiled(&reader, again, t), 0) << "the snapshot";
  EXPECT_EQ(eqx_refresh(&reader), 1);
  EXPECT_EQ(eqx_dataFiled(&reader, again, t), 1);
  EXPECT_EQ(eqx_dataFiled(&reader, recs[3], t), 0);
  eqx_close_v2(&reader);
}
