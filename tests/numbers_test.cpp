// Signed, floating-point and byte string fields: every conversion between
// them and the other types (stored, read back, or refused with code 21 and
// nothing stored), absent values, the whole-record calls, and key indexes
// in value order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "fixture.h"

using eqxt::Db;
using eqxt::LogCapture;

namespace {

// One record with a field of every type, each 7 at first.
struct Row {
  // The db must be usable before anything else here, since the constructor body builds the table
  // and the record in it. Each Row owns its database, so one test case cannot disturb the next.
  Db db;
  // makeTable returns t, which the insert calls take, and fills tbl, which the field accessors and
  // index calls take. The two are not interchangeable.
  uint8_t t = 0;
  uint64_t tbl = 0, rec = 0;
  Row() {
    // The columns must stay in the order of enum Field, because a Field value is passed directly
    // as the column number.
    t = eqxt::makeTable(db.get(), "all",
                        {{EQX_TU8, "u8"}, {EQX_TU64, "u64"}, {EQX_TSTR, "s"}, {EQX_TS8, "s8"}, {EQX_TS16, "s16"},
                         {EQX_TS32, "s32"}, {EQX_TS64, "s64"}, {EQX_TF64, "f64"}, {EQX_TBYTES, "b"}},
                        &tbl);
    // Numbers travel in the first member and texts in the second. The float gets the text "7"
    // because a number there would be taken as the raw bits of a double, as WholeRecords shows.
    // Only the byte string needs its length, 1.
    const eqx_value v[9] = {{7, nullptr, 0}, {7, nullptr, 0}, {0, "7", 0}, {7, nullptr, 0}, {7, nullptr, 0},
                            {7, nullptr, 0}, {7, nullptr, 0}, {0, "7", 0},   {0, "7", 1}};
    rec = eqx_dataInsert(db.get(), t, v, 0);
  }
};

// A new kind needs an entry here, a column and a value in Row, and a higher kFields.
enum Field : uint8_t { kU8, kU64, kText, kS8, kS16, kS32, kS64, kF64, kBytes };
// Sizes the arrays handed to the whole-record calls, which hold one eqx_value per column, so it
// must equal the number of enumerators above.
constexpr uint8_t kFields = 9;
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Stores into each field kind: what is kept (read back as text) or refused.
TEST(Numbers, StoringConvertsOrRefuses) {
  // Picks the setter, and with it which one of u, s, f and text in the case is used. The others
  // stay 0 or null.
  enum How { U64, S64, F64, Text };
  struct Case {
    Field field;
    How how;
    uint64_t u;
    int64_t s;
    double f;
    const char *text;
    const char *want;  // the field as eqx_dataGetS gives it afterwards; "7" when refused
    bool refused;
  } cases[] = {
      {kS8, S64, 0, -128, 0, nullptr, "-128", false},
      {kS8, S64, 0, 128, 0, nullptr, "7", true},
      {kS8, S64, 0, -129, 0, nullptr, "7", true},
      {kS16, U64, 40000, 0, 0, nullptr, "7", true},
      {kS16, U64, 32767, 0, 0, nullptr, "32767", false},
      {kS32, Text, 0, 0, 0, "-2147483648", "-2147483648", false},
      {kS32, Text, 0, 0, 0, "2147483648", "7", true},
      {kS32, Text, 0, 0, 0, "12abc", "7", true},
      {kS32, Text, 0, 0, 0, " 5", "7", true},
      {kS64, S64, 0, INT64_MIN, 0, nullptr, "-9223372036854775808", false},
      {kS64, U64, UINT64_MAX, 0, 0, nullptr, "7", true},
      {kS64, F64, 0, 0, -3.0, nullptr, "-3", false},
      {kS64, F64, 0, 0, 2.5, nullptr, "7", true},
      {kS64, F64, 0, 0, kInf, nullptr, "7", true},
      {kS64, F64, 0, 0, NAN, nullptr, "7", true},
      {kF64, F64, 0, 0, 2.5, nullptr, "2.5", false},
      {kF64, F64, 0, 0, -0.0, nullptr, "-0", false},
      {kF64, F64, 0, 0, kInf, nullptr, "inf", false},
      {kF64, F64, 0, 0, 0.1, nullptr, "0.1", false},
      {kF64, Text, 0, 0, 0, "2.5e-3", "0.0025", false},
      {kF64, Text, 0, 0, 0, "abc", "7", true},
      {kF64, Text, 0, 0, 0, "", "7", true},
      {kF64, U64, UINT64_MAX, 0, 0, nullptr, "18446744073709551616", false},
      {kF64, S64, 0, -3, 0, nullptr, "-3", false},
      {kU8, F64, 0, 0, 3.0, nullptr, "3", false},
      {kU8, F64, 0, 0, 3.5, nullptr, "7", true},
      {kU8, F64, 0, 0, 256.0, nullptr, "7", true},
      {kU8, S64, 0, -1, 0, nullptr, "7", true},
      {kU8, S64, 0, 255, 0, nullptr, "255", false},
      {kText, S64, 0, -42, 0, nullptr, "-42", false},
      {kText, F64, 0, 0, 0.1, nullptr, "0.1", false},
  };
  // A fresh Row for each case means the field holds 7 beforehand, so reading "7" after a refusal
  // shows that the old value was left alone.
  for (const Case &c : cases) {
    Row r;
    eQX *db = r.db.get();
    // Reading the code also clears it. This drops whatever the setup left, so the check below sees
    // only the setter's result.
    eqx_errGet(db);
    LogCapture quiet(255);
    switch (c.how) {
      case U64: eqx_dataSetU64(db, r.rec, r.tbl, c.field, c.u); break;
      case S64: eqx_dataSetS64(db, r.rec, r.tbl, c.field, c.s); break;
      case F64: eqx_dataSetF64(db, r.rec, r.tbl, c.field, c.f); break;
      case Text: eqx_dataSetS(db, r.rec, r.tbl, c.field, c.text); break;
    }
    // Unused members are 0, so the sum shows whichever integer the case set. It is computed
    // unsigned: a case with -128 is labelled 18446744073709551488.
    const std::string what = "field " + std::to_string(c.field) + " <- " + (c.text ? c.text : std::to_string(c.s + c.u) + "/" + std::to_string(c.f));
    // The code is taken before the field is read back, so that it can only come from the setter.
    EXPECT_EQ(eqx_errGet(db), c.refused ? EQX_ERANGE : 0) << what;
    const char *got = eqx_dataGetS(db, r.rec, r.tbl, c.field);
    ASSERT_NE(got, nullptr) << what;
    EXPECT_STREQ(got, c.want) << what;
  }
}

// Reads of each kind through each getter: the value, or 0 with code 21.
TEST(Numbers, ReadingConvertsOrRefuses) {
  Row r;
  eQX *db = r.db.get();
  eqx_dataSetS8(db, r.rec, r.tbl, kS8, -5);
  eqx_dataSetF64(db, r.rec, r.tbl, kF64, 2.5);
  // 2^63 is one more than the largest int64_t but a power of two, so a double holds it exactly.
  // The same field can therefore be refused by one getter and read without loss by another.
  eqx_dataSetU64(db, r.rec, r.tbl, kU64, uint64_t(1) << 63);
  eqx_dataSetS(db, r.rec, r.tbl, kText, "-42");
  ASSERT_EQ(eqx_errGet(db), 0);
  LogCapture quiet(255);
  // Each call returns the pending code and resets it, so every check covers just the getters run
  // since the previous one.
  const auto code = [&] { return eqx_errGet(db); };
  EXPECT_EQ(eqx_dataGetS64(db, r.rec, r.tbl, kS8), -5);
  EXPECT_EQ(eqx_dataGetS8(db, r.rec, r.tbl, kS8), -5);
  EXPECT_EQ(eqx_dataGetF64(db, r.rec, r.tbl, kS8), -5.0);
  EXPECT_EQ(code(), 0);
  // A refused read gives 0, which is also a legal value. Only the code tells the two apart, hence
  // the pairs of checks from here on.
  EXPECT_EQ(eqx_dataGetU64(db, r.rec, r.tbl, kS8), 0u);
  EXPECT_EQ(code(), EQX_ERANGE) << "a negative value through an unsigned getter";
  EXPECT_EQ(eqx_dataGetF64(db, r.rec, r.tbl, kF64), 2.5);
  EXPECT_EQ(eqx_dataGetS64(db, r.rec, r.tbl, kF64), 0);
  EXPECT_EQ(code(), EQX_ERANGE) << "a fraction through an integer getter";
  EXPECT_EQ(eqx_dataGetS64(db, r.rec, r.tbl, kU64), 0);
  EXPECT_EQ(code(), EQX_ERANGE) << "2^63 does not fit int64";
  EXPECT_EQ(eqx_dataGetF64(db, r.rec, r.tbl, kU64), 9223372036854775808.0);
  // A text field is parsed on reading, so "-42" serves both the integer and the float getter.
  EXPECT_EQ(eqx_dataGetS64(db, r.rec, r.tbl, kText), -42);
  EXPECT_EQ(eqx_dataGetF64(db, r.rec, r.tbl, kText), -42.0);
  // What counts is the value and not the width of the field: 7 in a 16-bit field passes through an
  // 8-bit getter, while 300 below exceeds its limit of 127.
  EXPECT_EQ(eqx_dataGetS8(db, r.rec, r.tbl, kS16), 7);
  EXPECT_EQ(code(), 0);
  eqx_dataSetS16(db, r.rec, r.tbl, kS16, 300);
  EXPECT_EQ(eqx_dataGetS8(db, r.rec, r.tbl, kS16), 0);
  EXPECT_EQ(code(), EQX_ERANGE) << "300 through an 8-bit getter";
  // A signed field can be read through an unsigned getter as long as its value is not negative.
  EXPECT_EQ(eqx_dataGetU16(db, r.rec, r.tbl, kS16), 300u);
  EXPECT_STREQ(eqx_errText(EQX_ERANGE), "the value does not fit the type");
}

// The whole-record calls carry a signed value's int64_t bits and a float's
// bits, and refuse what does not fit.
TEST(Numbers, WholeRecords) {
  Row r;
  eQX *db = r.db.get();
  double f = -1.25;
  uint64_t fb;
  // Copies the bits instead of converting the number; a cast would turn -1.25 into an integer and
  // lose it.
  std::memcpy(&fb, &f, 8);
  // Negative numbers go through int64_t first, so that -100 arrives as 2^64 - 100, sign bits
  // included. The 16-bit field is given as text on purpose, to show that a number field also
  // accepts one to parse. The byte string needs its length of 3 because of the zero byte inside.
  const eqx_value v[kFields] = {{1, nullptr, 0}, {2, nullptr, 0}, {0, "x", 0}, {uint64_t(int64_t(-100)), nullptr, 0},
                                {0, "-30000", 0}, {uint64_t(int64_t(-7)), nullptr, 0}, {uint64_t(INT64_MIN), nullptr, 0},
                                {fb, nullptr, 0}, {0, "a\0b", 3}};
  const uint64_t rec = eqx_dataInsert(db, r.t, v, 0);
  ASSERT_NE(rec, 0u);
  eqx_value out[kFields];
  ASSERT_EQ(eqx_dataRead(db, rec, r.tbl, out), 0);
  ASSERT_EQ(out[kBytes].len, 3u);
  // Both strings are built with an explicit length; as C strings they would end after "a" and the
  // comparison would miss the last two bytes.
  EXPECT_EQ(std::string(out[kBytes].text, 3), std::string("a\0b", 3));
  EXPECT_EQ(int64_t(out[kS8].num), -100);
  EXPECT_EQ(int64_t(out[kS16].num), -30000);
  EXPECT_EQ(int64_t(out[kS32].num), -7);
  EXPECT_EQ(int64_t(out[kS64].num), INT64_MIN);
  // Compares bits with bits, and the getter on the next line then confirms that they mean -1.25.
  EXPECT_EQ(out[kF64].num, fb);
  EXPECT_EQ(eqx_dataGetF64(db, rec, r.tbl, kF64), -1.25);
  eqx_value bad[kFields];
  // Starts from the values accepted above, so the one changed field is the only possible reason
  // for the refusal.
  std::copy(v, v + kFields, bad);
  bad[kS8].num = 200;  // does not fit 8 bits
  LogCapture quiet(255);
  // The end of the data is noted first: a refused insert must not leave a half-built record or
  // block behind, and any such leftover would move it.
  const uint64_t before = eqxt::dataEnd(db);
  EXPECT_EQ(eqx_dataInsert(db, r.t, bad, 0), 0u);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE);
  EXPECT_EQ(eqxt::dataEnd(db), before) << "nothing made";
}

// Key indexes of signed and float fields walk in value order (-0 equal to
// 0, NaN not indexed) and find texts parsed by the field's kind.
TEST(Numbers, KeyIndexesOrderByValue) {
  Db db;
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "v", {{EQX_TS32, "i"}, {EQX_TF64, "x"}}, &tbl);
  // Both indexes are made while the table is empty, so their whole content comes from the inserts
  // and sets that follow.
  const uint64_t ii = eqx_kiMk(db.get(), tbl, 0), ix = eqx_kiMk(db.get(), tbl, 1);
  ASSERT_NE(ii, 0u);
  ASSERT_NE(ix, 0u);
  // The seed is fixed and std::mt19937 is fully specified, so a failure repeats with the same
  // values.
  std::mt19937 rng(8);
  std::vector<int32_t> ints;
  std::vector<double> reals;
  // The loop below uses these for its first seven records, so the 7 there must follow the length
  // of this list.
  const double special[] = {-0.0, 0.0, kInf, -kInf, 1e-300, -1e300, NAN};
  for (int k = 0; k < 400; k++) {
    // Shifting by 0 to 30 bits spreads the magnitudes; after a shift of 30 only -2 to 1 are left.
    // Values can therefore repeat, and the index has to hold several records under one key.
    const int32_t i = static_cast<int32_t>(rng()) >> (rng() % 31);
    const double x = k < 7 ? special[k] : (static_cast<double>(static_cast<int32_t>(rng())) / 1000.0);
    const eqx_value row[2] = {{uint64_t(int64_t(i)), nullptr, 0}, {0, nullptr, 0}};
    const uint64_t rec = eqx_dataInsert(db.get(), t, row, 0);
    ASSERT_NE(rec, 0u);
    // The insert above stored 0 in this field. Setting x must therefore move the record's index
    // entry from 0 to x, or remove it for a NaN; an entry left behind would lengthen the walk
    // below.
    eqx_dataSetF64(db.get(), rec, tbl, 1, x);
    ints.push_back(i);
    // NaN stays out of the model because the index leaves it out, and also because std::sort needs
    // a consistent order and a NaN never equals itself in the comparison.
    if (!std::isnan(x)) reals.push_back(x == 0 ? 0.0 : x);
  }
  std::sort(ints.begin(), ints.end());
  std::sort(reals.begin(), reals.end());
  eqx_kiter it;
  // Seeking the smallest 32-bit value puts the iterator before every entry, so the walk that
  // follows covers the whole index.
  ASSERT_EQ(eqx_kiSeekS(db.get(), ii, "-2147483648", &it), 0);
  std::vector<int32_t> walked;
  // eqx_kiNext returns 0 at the end, which is never a valid record.
  for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) walked.push_back(eqx_dataGetS32(db.get(), rec, tbl, 0));
  EXPECT_EQ(walked, ints);
  // Minus infinity is among the stored values, so this also checks that the seek includes an equal
  // key.
  ASSERT_EQ(eqx_kiSeekS(db.get(), ix, "-inf", &it), 0);
  std::vector<double> walkedX;
  for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) {
    const double x = eqx_dataGetF64(db.get(), rec, tbl, 1);
    walkedX.push_back(x == 0 ? 0.0 : x);
  }
  EXPECT_EQ(walkedX, reals) << "value order, NaN left out";
  const uint64_t found = eqx_kiFindS(db.get(), ii, std::to_string(ints[17]).c_str());
  ASSERT_NE(found, 0u);
  // Several records may share the value, so the test compares the value found and not the record
  // number.
  EXPECT_EQ(eqx_dataGetS32(db.get(), found, tbl, 0), ints[17]);
  // An integer key is passed as its int64_t bits, the same form in which the whole-record calls
  // carry signed values.
  EXPECT_EQ(eqx_dataGetS32(db.get(), eqx_kiFindU64(db.get(), ii, uint64_t(int64_t(ints[3]))), tbl, 0), ints[3]);
  EXPECT_NE(eqx_kiFindS(db.get(), ix, "-0"), 0u) << "-0 finds 0";
  // The seventh record does hold a NaN, so the 0 here comes from its not being indexed and not
  // from its absence.
  EXPECT_EQ(eqx_kiFindS(db.get(), ix, "nan"), 0u);
  // A text that does not parse finds nothing; it must not be taken for 0 or for a number at its
  // start.
  EXPECT_EQ(eqx_kiFindS(db.get(), ii, "not a number"), 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

// Absent values in every kind: marked and read as 0 (texts: no text), made
// present by any setter, kept out of key indexes; a record that never had
// one keeps today's layout.
TEST(Numbers, AbsentValues) {
  Row r;
  eQX *db = r.db.get();
  // A record starts with a byte of flags, followed by the 8-byte location of its data when that
  // lies in a block. In the flags, 1 stands for inline data and 2 for absent marks.
  const uint64_t dataBefore = eqxt::get64(db, r.rec + 1);
  for (uint8_t f = 0; f < kFields; f++) EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, f), 0) << int(f);
  EXPECT_EQ(db->map[r.rec] & 2, 0) << "no marks until a value is absent";
  // Unlike in the test above, the record exists before its index, so the lookup that follows shows
  // that existing records are taken in.
  eqx_kiMk(db, r.tbl, kS32);
  const uint64_t ix = eqx_kiGet(db, r.tbl, kS32);
  ASSERT_EQ(eqx_kiFindU64(db, ix, 7), r.rec);
  for (uint8_t f = 0; f < kFields; f++) eqx_dataSetNull(db, r.rec, r.tbl, f);
  ASSERT_EQ(eqx_errGet(db), 0);
  EXPECT_NE(eqxt::get64(db, r.rec + 1), dataBefore) << "the data moved to a block with room for the marks";
  for (uint8_t f = 0; f < kFields; f++) {
    EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, f), 1) << int(f);
    // The codes are left unread during this loop, so that the refusal by the text field is still
    // pending when it is checked below.
    EXPECT_EQ(eqx_dataGetU64(db, r.rec, r.tbl, f), 0u) << int(f);
    EXPECT_EQ(eqx_dataGetF64(db, r.rec, r.tbl, f), 0.0) << int(f);
  }
  // Starts at 9 so that the 0 expected afterwards proves that the call wrote it.
  uint32_t len = 9;
  EXPECT_EQ(eqx_dataGetB(db, r.rec, r.tbl, kBytes, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE) << "the text field has no text to read as a number";
  EXPECT_EQ(eqx_dataGetS(db, r.rec, r.tbl, kText), nullptr);
  EXPECT_EQ(eqx_kiFindU64(db, ix, 0), 0u) << "an absent value is not a key";
  EXPECT_EQ(eqx_verify(db), 0);
  // Setting a value clears the mark of that one field and, for an indexed field, has to put the
  // record back into the index under the new key.
  eqx_dataSetS32(db, r.rec, r.tbl, kS32, -9);
  eqx_dataSetU8(db, r.rec, r.tbl, kU8, 3);
  eqx_dataSetS(db, r.rec, r.tbl, kText, "back");
  EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, kS32), 0);
  EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, kU8), 0);
  EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, kText), 0);
  EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, kF64), 1) << "the others stay absent";
  EXPECT_EQ(eqx_kiFindU64(db, ix, uint64_t(int64_t(-9))), r.rec);
  EXPECT_EQ(eqx_verify(db), 0);
  // An inline record (one u8 field) moves to a block too.
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db, "small", {{EQX_TU8, "b"}}, &tbl);
  const eqx_value v[1] = {{5, nullptr, 0}};
  const uint64_t rec = eqx_dataInsert(db, t, v, 0);
  ASSERT_EQ(db->map[rec] & 1, 1) << "inline";
  eqx_dataSetNull(db, rec, tbl, 0);
  // Masking with 3 checks both flags at once: the inline flag is gone and the marks flag is set. A
  // single byte of inline data has been replaced by a location.
  EXPECT_EQ(db->map[rec] & 3, 2) << "a block, with marks";
  EXPECT_EQ(eqx_dataIsNull(db, rec, tbl, 0), 1);
  eqx_dataSetU8(db, rec, tbl, 0, 6);
  EXPECT_EQ(eqx_dataGetU8(db, rec, tbl, 0), 6u);
  EXPECT_EQ(eqx_dataIsNull(db, rec, tbl, 0), 0);
  EXPECT_EQ(eqx_verify(db), 0);
  // In a transaction that aborts, the move and the marks are taken back.
  ASSERT_EQ(eqx_txBegin(db), 0);
  // The field holds -9 at this point, so it is present before the transaction and has to be
  // present again after the abort.
  eqx_dataSetNull(db, r.rec, r.tbl, kS32);
  ASSERT_EQ(eqx_txAbort(db), 0);
  EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, kS32), 0);
}

// A NaN keeps its payload and sign through its text, and so through dumps.
TEST(Numbers, NanPayloadsRoundTripThroughText) {
  Row r;
  eQX *db = r.db.get();
  // The patterns cover a signalling NaN with payload 1, a negative quiet one with payload 0x1234,
  // and the plain quiet NaN with either sign.
  for (uint64_t bits : {0x7FF0000000000001ull, 0xFFF8000000001234ull, 0x7FF8000000000000ull, 0xFFF8000000000000ull}) {
    double d;
    std::memcpy(&d, &bits, 8);
    eqx_dataSetF64(db, r.rec, r.tbl, kF64, d);
    // Copied into a string of its own, so that the later writes to the field cannot affect it.
    const std::string text = eqx_dataGetS(db, r.rec, r.tbl, kF64);
    // Puts a 0 in between; otherwise a text setter that did nothing would leave the NaN in place
    // and pass.
    eqx_dataSetF64(db, r.rec, r.tbl, kF64, 0);
    eqx_dataSetS(db, r.rec, r.tbl, kF64, text.c_str());
    const double back = eqx_dataGetF64(db, r.rec, r.tbl, kF64);
    uint64_t got;
    // Compared as bits, because a NaN is unequal even to itself and a float comparison would say
    // nothing about sign or payload.
    std::memcpy(&got, &back, 8);
    EXPECT_EQ(got, bits) << text;
  }
  eqx_dataSetS(db, r.rec, r.tbl, kF64, "nan(0x1)");
  EXPECT_STREQ(eqx_dataGetS(db, r.rec, r.tbl, kF64), "nan(0x1)");
  eqx_dataSetS(db, r.rec, r.tbl, kF64, "nan");
  EXPECT_STREQ(eqx_dataGetS(db, r.rec, r.tbl, kF64), "nan");
  LogCapture quiet(255);
  // The parenthesis is never closed, so the text is refused as a whole instead of being read as a
  // plain NaN.
  eqx_dataSetS(db, r.rec, r.tbl, kF64, "nan(");
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE);
}

namespace {
// The block a slot field names (the slot: a 2-byte hash, then the location).
uint64_t blockOf(eQX *db, const Row &r, uint8_t field) {
  // Works from the inside out: the location in the record leads to the data, eqx_dtSizeTo adds the
  // offset of the field, and 2 skips the hash. This holds only for a record whose data is in a
  // block, since an inline one has its values where the location would be.
  return eqxt::get64(db, eqxt::get64(db, r.rec + 1) + eqx_dtSizeTo(db, r.tbl, field) + 2);
}

std::string bytesOf(eQX *db, const Row &r, uint8_t field) {
  uint32_t len = 0;
  const void *p = eqx_dataGetB(db, r.rec, r.tbl, field, &len);
  return p ? std::string(static_cast<const char *>(p), len) : std::string("<none>");
}
}  // namespace

// Byte strings against every other kind: what each accessor stores, reads
// or refuses (code 21, nothing stored).
TEST(Bytes, ConvertOrRefuse) {
  // The three numeric setters use fixed numbers in the switch below, so their cases leave the
  // input string empty.
  enum How { SetB, SetS, SetU64, SetS64, SetF64 };
  const std::string zero("a\0b", 3);
  struct Case {
    Field field;
    How how;
    std::string in;
    // Null means that the field must equal the input. This is needed for values with a zero byte,
    // which a C string cannot express.
    const char *want;  // the field read back (eqx_dataGetB of a slot field, eqx_dataGetS else)
    bool refused;
  } cases[] = {
      {kBytes, SetB, zero, nullptr, false},
      {kBytes, SetB, "", "", false},
      {kBytes, SetB, std::string(300, 'x'), nullptr, false},
      {kBytes, SetS, "hello", "hello", false},
      {kBytes, SetU64, "", "7", true},
      {kBytes, SetS64, "", "7", true},
      {kBytes, SetF64, "", "7", true},
      {kText, SetB, "xy", "xy", false},
      {kText, SetB, zero, "7", true},
      {kU64, SetB, "12", "7", true},
      {kS32, SetB, "12", "7", true},
      {kF64, SetB, "1.5", "7", true},
  };
  for (const Case &c : cases) {
    Row r;
    eQX *db = r.db.get();
    LogCapture quiet(255);
    switch (c.how) {
      // The size is passed separately, which is what lets the empty string and the one with a zero
      // byte through unchanged.
      case SetB: eqx_dataSetB(db, r.rec, r.tbl, c.field, c.in.data(), static_cast<uint32_t>(c.in.size())); break;
      case SetS: eqx_dataSetS(db, r.rec, r.tbl, c.field, c.in.c_str()); break;
      case SetU64: eqx_dataSetU64(db, r.rec, r.tbl, c.field, 5); break;
      case SetS64: eqx_dataSetS64(db, r.rec, r.tbl, c.field, -5); break;
      case SetF64: eqx_dataSetF64(db, r.rec, r.tbl, c.field, 0.5); break;
    }
    const std::string what = "field " + std::to_string(c.field) + " how " + std::to_string(c.how);
    EXPECT_EQ(eqx_errGet(db), c.refused ? EQX_ERANGE : 0) << what;
    const std::string want = c.want ? c.want : c.in;
    // Text and byte string fields are compared by length and bytes, because eqx_dataGetS refuses a
    // byte string with a zero byte inside.
    if (c.field == kBytes || c.field == kText)
      EXPECT_EQ(bytesOf(db, r, c.field), want) << what;
    else
      EXPECT_STREQ(eqx_dataGetS(db, r.rec, r.tbl, c.field), want.c_str()) << what;
    // Matters most for the empty byte string: it has length 0 but is a present value, not an
    // absent one.
    EXPECT_EQ(eqx_dataIsNull(db, r.rec, r.tbl, c.field), 0) << what;
    EXPECT_EQ(eqx_verify(db), 0) << what;
  }
}

// Takes one byte string field through the getters, then checks when its block is reused. The code
// is read after each refused getter, so that every refusal is proved separately.
TEST(Bytes, ReadsThroughEveryGetter) {
  Row r;
  eQX *db = r.db.get();
  LogCapture quiet(255);
  eqx_dataSetB(db, r.rec, r.tbl, kBytes, "abc", 3);
  EXPECT_STREQ(eqx_dataGetS(db, r.rec, r.tbl, kBytes), "abc") << "no zero byte: a text in place";
  EXPECT_EQ(eqx_dataHash(db, r.rec, r.tbl, kBytes), strhash("abc"));
  EXPECT_EQ(eqx_errGet(db), 0);
  EXPECT_EQ(eqx_dataGetU64(db, r.rec, r.tbl, kBytes), 0u);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE);
  EXPECT_EQ(eqx_dataGetS64(db, r.rec, r.tbl, kBytes), 0);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE);
  EXPECT_EQ(eqx_dataGetF64(db, r.rec, r.tbl, kBytes), 0.0);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE);
  // The zero byte is the last of the two. As a C string this would look just like "a", so handing
  // it out as text would silently lose a byte.
  eqx_dataSetB(db, r.rec, r.tbl, kBytes, "a\0", 2);
  EXPECT_EQ(eqx_dataGetS(db, r.rec, r.tbl, kBytes), nullptr);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE) << "a zero byte inside: no text";
  uint32_t len = 9;
  EXPECT_EQ(eqx_dataGetB(db, r.rec, r.tbl, kU64, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(eqx_errGet(db), EQX_ERANGE);
  EXPECT_EQ(bytesOf(db, r, kText), "7") << "a text's bytes";
  // A value of the same length keeps its block, another moves.
  const uint64_t block = blockOf(db, r, kBytes);
  // The field held 2 bytes before and gets 2 bytes again, so the slot must still name the same
  // block.
  eqx_dataSetB(db, r.rec, r.tbl, kBytes, "zz", 2);
  EXPECT_EQ(blockOf(db, r, kBytes), block);
  // The length takes the first 4 bytes of the block, while get64 reads 8, so the value bytes
  // behind it are masked off.
  EXPECT_EQ(eqxt::get64(db, block) & 0xFFFFFFFFu, 2u) << "the block's length word";
  eqx_dataSetB(db, r.rec, r.tbl, kBytes, "longer than before", 18);
  EXPECT_NE(blockOf(db, r, kBytes), block);
  EXPECT_EQ(bytesOf(db, r, kBytes), "longer than before");
  // A value taken from the image itself (it moves as the image grows).
  for (int i = 0; i < 200; i++) {
    const void *p = eqx_dataGetB(db, r.rec, r.tbl, kBytes, &len);
    // Copied before the two writes, so that the comparison does not rest on memory they may
    // change.
    std::string twice = std::string(static_cast<const char *>(p), len);
    eqx_dataSetB(db, r.rec, r.tbl, kText, p, len);
    eqx_dataSetB(db, r.rec, r.tbl, kBytes, p, len);
    ASSERT_EQ(bytesOf(db, r, kBytes), twice);
  }
  EXPECT_EQ(eqx_verify(db), 0);
}

// EQX_ABSENT in the whole-record calls: read for every absent number and
// byte string, written for any field, so a record read and inserted again
// is the same record.
TEST(Bytes, AbsentValuesInWholeRecords) {
  Row r;
  eQX *db = r.db.get();
  eqx_value v[kFields] = {{5, EQX_ABSENT, 0} /* num is not read */, {9, nullptr, 0}, {0, EQX_ABSENT, 0},
                          {0, EQX_ABSENT, 0}, {uint64_t(-2), nullptr, 0}, {0, EQX_ABSENT, 0},
                          {0, EQX_ABSENT, 0}, {0, EQX_ABSENT, 0}, {0, EQX_ABSENT, 0}};
  const uint64_t rec = eqx_dataInsert(db, r.t, v, 0);
  ASSERT_NE(rec, 0u);
  // Must mirror the list above by hand: only the 64-bit unsigned field and the 16-bit signed field
  // have a value.
  const bool absent[kFields] = {true, false, true, true, false, true, true, true, true};
  for (uint8_t f = 0; f < kFields; f++) EXPECT_EQ(eqx_dataIsNull(db, rec, r.tbl, f), absent[f] ? 1 : 0) << int(f);
  EXPECT_EQ(eqx_dataGetS16(db, rec, r.tbl, kS16), -2);
  EXPECT_EQ(eqx_dataGetU64(db, rec, r.tbl, kU64), 9u);
  EXPECT_EQ(eqx_verify(db), 0);
  eqx_value out[kFields];
  ASSERT_EQ(eqx_dataRead(db, rec, r.tbl, out), 0);
  for (uint8_t f = 0; f < kFields; f++) {
    if (f == kText) {
      // The text field is the exception, with null instead of EQX_ABSENT. Inserting that null
      // again still gives an absent text, as the copies below show.
      EXPECT_EQ(out[f].text, nullptr) << "an absent text reads as it always has";
    } else {
      EXPECT_EQ(out[f].text == EQX_ABSENT, absent[f]) << int(f);
    }
    if (absent[f]) {
      EXPECT_EQ(out[f].num, 0u) << int(f);
    }
  }
  // Read back through the batch walk and inserted again: the same values.
  eqx_iter it;
  ASSERT_EQ(eqx_rlIterinit(db, 0, r.t, &it), 0);
  uint64_t recs[4];
  // The rows lie one after the other, kFields values each, so the second record starts at
  // rows[kFields].
  eqx_value rows[4 * kFields];
  // There is room for four, and 2 come back: the record made by Row and the one inserted above.
  ASSERT_EQ(eqx_rlReadn(&it, r.t, r.tbl, recs, rows, 4), 2u);
  uint64_t copies[2];
  // The rows go back in exactly as they were read, so any absent value that lost its mark on the
  // way would show up as present in the copy.
  ASSERT_EQ(eqx_dataInsertn(db, r.t, rows, 2, 1, copies), 2u);
  for (int k = 0; k < 2; k++)
    for (uint8_t f = 0; f < kFields; f++) {
      EXPECT_EQ(eqx_dataIsNull(db, copies[k], r.tbl, f), eqx_dataIsNull(db, recs[k], r.tbl, f)) << k << " " << int(f);
      // EXPECT_STREQ treats two null pointers as equal, which covers the absent texts and byte
      // strings.
      EXPECT_STREQ(eqx_dataGetS(db, copies[k], r.tbl, f), eqx_dataGetS(db, recs[k], r.tbl, f)) << k << " " << int(f);
    }
  EXPECT_EQ(eqx_verify(db), 0);
}

// A byte string index walks in byte order (a prefix before its extensions,
// zero bytes as the smallest byte) and finds by bytes; absent values are
// left out.
TEST(Bytes, KeyIndexOrdersByBytes) {
  Db db;
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "b", {{EQX_TBYTES, "k"}, {EQX_TU8, "n"}}, &tbl);
  const uint64_t ix = eqx_kiMk(db.get(), tbl, 0);
  ASSERT_NE(ix, 0u);
  std::mt19937 rng(24);
  std::vector<std::string> model;
  std::vector<uint64_t> recs;
  for (int k = 0; k < 600; k++) {
    // Lengths run from 0 to 11, so the empty string is a possible key too.
    std::string b(rng() % 12, '\0');
    // The literal is split in two because a hex escape takes in all hex digits after it, and a and
    // b would become part of it.
    for (char &c : b) c = "\0\x01\xFF" "ab"[rng() % 5];  // few distinct bytes: many shared prefixes
    // Records 0, 50, 100 and so on are absent, and the model below leaves out the same ones.
    const eqx_value row[2] = {{0, k % 50 == 0 ? EQX_ABSENT : b.data(), static_cast<uint32_t>(b.size())}, {1, nullptr, 0}};
    const uint64_t rec = eqx_dataInsert(db.get(), t, row, 0);
    ASSERT_NE(rec, 0u);
    recs.push_back(rec);
    if (k % 50 != 0) model.push_back(b);
  }
  // Some change afterwards: the index follows.
  for (int k = 1; k < 600; k += 7) {
    // The digits do not occur in the random keys and k differs each time, so every new key is
    // unique. The exact lookup near the end relies on this.
    const std::string b = "\x01" + std::to_string(k);
    uint32_t len;
    // Fetched before the set replaces it. For records 50 and 400 it is absent, so the model has
    // nothing to erase and the pointer must not be used.
    const void *old = eqx_dataGetB(db.get(), recs[k], tbl, 0, &len);
    // Erases a single occurrence, because other records may hold the same bytes.
    if (k % 50 != 0) model.erase(std::find(model.begin(), model.end(), std::string(static_cast<const char *>(old), len)));
    eqx_dataSetB(db.get(), recs[k], tbl, 0, b.data(), static_cast<uint32_t>(b.size()));
    model.push_back(b);
  }
  // std::string compares its characters as unsigned bytes and puts a prefix first, so 0xFF sorts
  // last here just as it must in the index.
  std::sort(model.begin(), model.end());
  eqx_kiter it;
  // The empty key sorts before all others, so the walk starts at the first entry.
  ASSERT_EQ(eqx_kiSeekB(db.get(), ix, "", 0, &it), 0);
  std::vector<std::string> walked;
  for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) {
    uint32_t len;
    const void *p = eqx_dataGetB(db.get(), rec, tbl, 0, &len);
    walked.emplace_back(static_cast<const char *>(p), len);
  }
  EXPECT_EQ(walked, model);
  for (const std::string &key : {model[0], model[model.size() / 2], model.back()}) {
    const uint64_t rec = eqx_kiFindB(db.get(), ix, key.data(), static_cast<uint32_t>(key.size()));
    ASSERT_NE(rec, 0u);
    uint32_t len;
    const void *p = eqx_dataGetB(db.get(), rec, tbl, 0, &len);
    EXPECT_EQ(std::string(static_cast<const char *>(p), len), key);
  }
  // Appending a zero byte gives the smallest string greater than the key: after "ab" comes "ab"
  // with a zero byte, and nothing fits between them.
  const std::string mid = model[model.size() / 3] + std::string(1, '\0');  // seeks just past that key's records
  ASSERT_EQ(eqx_kiSeekB(db.get(), ix, mid.data(), static_cast<uint32_t>(mid.size()), &it), 0);
  const uint64_t next = eqx_kiNext(&it);
  // The seek must behave like std::lower_bound and stop at the first key equal to or greater than
  // the one given.
  const auto firstAtLeast = *std::lower_bound(model.begin(), model.end(), mid);
  uint32_t len;
  const void *p = eqx_dataGetB(db.get(), next, tbl, 0, &len);
  EXPECT_EQ(std::string(static_cast<const char *>(p), len), firstAtLeast);
  // Record 8 was changed in the loop above, which visits 1, 8, 15 and so on. Record 85 has the
  // same key with a 5 added and must not be taken for it.
  EXPECT_EQ(eqx_kiFindS(db.get(), ix, "\x01" "8"), recs[8]) << "a text key is its bytes";
  // At 13 bytes this is longer than any key made above, where the random ones end at 11, so it
  // cannot be present.
  EXPECT_EQ(eqx_kiFindB(db.get(), ix, "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 13), 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

// A damaged byte string block is refused (code 16) by the getters and the
// batch reads, and reported by eqx_verify; nothing is read past it.
TEST(Bytes, DamagedBlocksAreRefused) {
  struct Case {
    const char *name;
    uint64_t lengthWord;  // the block's 32-bit length
    // In that case the length word stays at 3, the true length of "abc", so the missing zero byte
    // is the only damage.
    bool dropZero;        // the zero byte after the bytes overwritten
  } cases[] = {{"length past the image", 0xFFFFFFF0u, false}, {"length past the cursor", 4000, false},
               {"no zero byte after the bytes", 3, true}};
  for (const Case &c : cases) {
    Row r;
    eQX *db = r.db.get();
    eqx_dataSetB(db, r.rec, r.tbl, kBytes, "abc", 3);
    const uint64_t block = blockOf(db, r, kBytes);
    // Writes straight into the image, past the setters. Only 4 bytes are copied, which on a
    // little-endian machine are the low half of the number.
    std::memcpy(db->map + block, &c.lengthWord, 4);
    // The block holds the 4-byte length, the bytes and then a zero byte, so for "abc" that zero is
    // at offset 7.
    if (c.dropZero) db->map[block + 4 + 3] = 'x';
    LogCapture log(7);
    uint32_t len = 9;
    EXPECT_EQ(eqx_dataGetB(db, r.rec, r.tbl, kBytes, &len), nullptr) << c.name;
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(eqx_errGet(db), EQX_ECORRUPT) << c.name;
    EXPECT_TRUE(log.has("Byte string location corrupted!")) << c.name;
    EXPECT_EQ(eqx_dataGetS(db, r.rec, r.tbl, kBytes), nullptr) << c.name;
    eqx_value out[kFields];
    // The whole-record read still returns 0: damage in one field costs that field alone, which
    // comes back null with the code set.
    ASSERT_EQ(eqx_dataRead(db, r.rec, r.tbl, out), 0);
    EXPECT_EQ(out[kBytes].text, nullptr) << c.name;
    EXPECT_EQ(eqx_errGet(db), EQX_ECORRUPT) << c.name;
    // To decide whether the old block can be kept, the setter has to look at its length, and so it
    // meets the damage even though the new value is sound.
    eqx_dataSetB(db, r.rec, r.tbl, kBytes, "de", 2);
    EXPECT_EQ(eqx_errGet(db), EQX_ECORRUPT) << "a damaged block is not reused: " << c.name;
    EXPECT_LT(eqx_verify(db), 0) << c.name;
  }
}
