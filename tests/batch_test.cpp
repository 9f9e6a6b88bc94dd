// Whole-record calls: batch reads give exactly what the one-field getters
// give (values, codes, iterator state); one-call inserts leave exactly the
// bytes the four-call sequence leaves.
#include <random>

#include "../fuzz/sample.h"
#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;
using eqxt::put64;

namespace {

// Reads every field of rec the one-field way.
std::vector<eqx_value> viaGetters(eQX *db, uint64_t rec, uint64_t tbl, unsigned fields) {
  std::vector<eqx_value> v(fields);
  for (unsigned f = 0; f < fields; f++) {
    const auto field = static_cast<uint8_t>(f);
    v[f].num = eqx_dataGetU64(db, rec, tbl, field);
    if (eqx_tfieldType(db, tbl, field) == EQX_TSTR) {
      v[f].text = eqx_dataGetS(db, rec, tbl, field);
      v[f].len = v[f].text ? static_cast<uint32_t>(std::strlen(v[f].text)) : 0;
    }
  }
  return v;
}

void expectSame(const eqx_value *got, const std::vector<eqx_value> &want, const std::string &what) {
  for (size_t f = 0; f < want.size(); f++) {
    EXPECT_EQ(got[f].num, want[f].num) << what << " field " << f;
    EXPECT_EQ(got[f].len, want[f].len) << what << " field " << f;
    EXPECT_EQ(got[f].text == nullptr, want[f].text == nullptr) << what << " field " << f;
    if (got[f].text && want[f].text) {
      EXPECT_STREQ(got[f].text, want[f].text) << what << " field " << f;
    }
  }
}

struct People {
  uint8_t t = 0;
  uint64_t tbl = 0;
  explicit People(eQX *db) {
    t = eqx_tableMk(db, 4, "people");
    tbl = eqx_tableLoc(db, t);
    eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
    eqx_tfieldSet(db, tbl, 1, EQX_TU16, "age");
    eqx_tfieldSet(db, tbl, 2, EQX_TSTR, "name");
    eqx_tfieldSet(db, tbl, 3, EQX_TU8, "flag");
  }
};

}  // namespace

TEST(Batch, ReadnEqualsOneAtATimeWithTheSameIteratorState) {
  Db db;
  People p(db.get());
  std::mt19937 rng(5);
  for (int i = 0; i < 500; i++) {
    uint64_t rec = eqx_alloc(db.get(), 10);
    eqx_dataMk(db.get(), rec, p.t);
    eqx_dataSetU64(db.get(), rec, p.tbl, 0, rng());
    eqx_dataSetU16(db.get(), rec, p.tbl, 1, static_cast<uint16_t>(rng()));
    if (i % 5) eqx_dataSetS(db.get(), rec, p.tbl, 2, (i % 7 ? "name " + std::to_string(i) : "42 is a number").c_str());
    eqx_dataSetU8(db.get(), rec, p.tbl, 3, static_cast<uint8_t>(i));
    eqx_rlAdd(db.get(), rec, 0);
    if (i % 50 == 0) eqx_dataDel(db.get(), rec, p.t);  // a deleted record is skipped by both
  }
  const uint64_t list = eqx_rlGetli(db.get(), 0, p.t);
  for (uint32_t n : {1u, 3u, 4u, 7u, 64u, 1000u}) {
    eqx_iter one, many;
    ASSERT_EQ(eqx_liIterinit(db.get(), list, &one), 0);
    ASSERT_EQ(eqx_liIterinit(db.get(), list, &many), 0);
    std::vector<uint64_t> recs(n);
    std::vector<eqx_value> vals(n * 4);
    for (uint32_t got; (got = eqx_rlReadn(&many, p.t, p.tbl, recs.data(), vals.data(), n)) != 0;) {
      ASSERT_LE(got, n);
      for (uint32_t i = 0; i < got; i++) {
        const uint64_t rec = eqx_rlIterate(&one, p.t);
        ASSERT_EQ(recs[i], rec) << "batch of " << n;
        expectSame(&vals[i * 4], viaGetters(db.get(), rec, p.tbl, 4), "batch of " + std::to_string(n));
      }
      EXPECT_EQ(many.data, one.data);
      EXPECT_EQ(many.loc, one.loc);
    }
    EXPECT_EQ(eqx_rlIterate(&one, p.t), 0u) << "both at the end";
  }
  EXPECT_EQ(eqx_errGet(db.get()), 0);
}

// Slots naming no record, a record moved to another table and a damaged
// page: the batch read meets each as the iteration does, on images alike
// byte for byte (both blank the moved record's slot), with the same codes.
TEST(Batch, ReadnMeetsBadSlotsAsTheIterationDoes) {
  enum Chain { kWhole, kBadMarker, kBadAnchor };
  for (Chain chain : {kWhole, kBadMarker, kBadAnchor}) {
    const bool brokenChain = chain != kWhole;
    Db db;
    People p(db.get());
    const uint8_t other = eqx_tableMk(db.get(), 1, "other");
    eqx_tfieldSet(db.get(), eqx_tableLoc(db.get(), other), 0, EQX_TU8, "x");
    std::vector<uint64_t> recs;
    for (int i = 0; i < 300; i++) {
      const std::string name = "n" + std::to_string(i);
      const eqx_value v[4] = {{uint64_t(i), nullptr, 0}, {1, nullptr, 0}, {0, name.c_str(), 0}, {2, nullptr, 0}};
      recs.push_back(eqx_dataInsert(db.get(), p.t, v, 0));
    }
    const uint64_t list = eqx_rlGetli(db.get(), 0, p.t);
    eqx_iter find;
    ASSERT_EQ(eqx_liIterinit(db.get(), list, &find), 0);
    std::vector<uint64_t> slots;
    for (uint64_t e; (e = eqx_liIterate(&find)) != 0;) slots.push_back(e);
    put64(db.get(), slots[10], 1ull << 40);  // names no record
    db->map[recs[20] + 9] = other;           // moved to the other table
    put64(db.get(), slots[30], 0);           // an empty slot
    const uint64_t page50 = slots[200] - 3;   // 4 slots a page, from offset 3
    if (chain == kBadMarker) db->map[page50] = 'Q';
    if (chain == kBadAnchor) put64(db.get(), page50 + 51, 77);  // names no head: its own slots, then the end
    eQX *twin = eqx_copy(db.get(), nullptr);
    ASSERT_NE(twin, nullptr);
    eqx_errGet(db.get());
    eqx_iter one, many;
    ASSERT_EQ(eqx_liIterinit(twin, eqx_rlGetli(twin, 0, p.t), &one), 0);
    ASSERT_EQ(eqx_liIterinit(db.get(), list, &many), 0);
    std::vector<uint64_t> want, got(1000);
    for (uint64_t r; (r = eqx_rlIterate(&one, p.t)) != 0;) want.push_back(r);
    std::vector<eqx_value> vals(1000 * 4);
    const uint32_t n = eqx_rlReadn(&many, p.t, p.tbl, got.data(), vals.data(), 1000);
    got.resize(n);
    // Three slots give nothing; the damage ends the walk.
    EXPECT_EQ(want.size(), chain == kWhole ? 297u : chain == kBadMarker ? 197u : 201u);
    EXPECT_EQ(got, want) << brokenChain;
    const uint8_t code = eqx_errGet(twin);
    EXPECT_EQ(code, EQX_ECORRUPT);
    EXPECT_EQ(eqx_errGet(db.get()), code) << brokenChain;
    EXPECT_EQ(many.data, one.data);
    EXPECT_EQ(many.loc, one.loc);
    EXPECT_EQ(std::memcmp(db->map, twin->map, get64(db.get(), 7)), 0) << "the same slots blanked";
    EXPECT_EQ(get64(db.get(), slots[20]), 0u);
    eqx_close(twin);
  }
}

// Copying a table through the batch read into the batch insert: the texts
// handed out lie in the image, which the insert's allocations grow and
// move. The copy equals the source, in memory and in a file.
TEST(Batch, InsertTakesTextsThatLieInTheImage) {
  eqxt::TempDir dir;
  for (bool file : {false, true}) {
    const std::string path = dir.path("copy.db");
    Db db(file ? path.c_str() : nullptr);
    ASSERT_TRUE(db);
    People p(db.get());
    const uint8_t copy = eqx_tableMk(db.get(), 4, "copy");
    const uint64_t copyTbl = eqx_tableLoc(db.get(), copy);
    for (uint8_t f = 0; f < 4; f++) eqx_tfieldSet(db.get(), copyTbl, f, eqx_tfieldType(db.get(), p.tbl, f), nullptr);
    constexpr uint32_t kRows = 100000;
    {
      std::vector<eqx_value> vals(kRows * 4);
      std::vector<std::string> names(kRows);
      for (uint32_t i = 0; i < kRows; i++) {
        names[i] = "person " + std::to_string(i * 7919u) + (i % 3 ? "" : " with a longer text");
        vals[i * 4] = {i, nullptr, 0};
        vals[i * 4 + 1] = {0, i % 5 ? nullptr : "1234", 0};  // a number field given as text
        vals[i * 4 + 2] = {0, i % 11 ? names[i].c_str() : nullptr, 0};
        vals[i * 4 + 3] = {i & 0xFF, nullptr, 0};
      }
      ASSERT_EQ(eqx_dataInsertn(db.get(), p.t, vals.data(), kRows, 0, nullptr), kRows);
    }
    const uint64_t sizeBefore = db->size;
    eqx_iter it;
    ASSERT_EQ(eqx_liIterinit(db.get(), eqx_rlGetli(db.get(), 0, p.t), &it), 0);
    std::vector<uint64_t> recs(4096);
    std::vector<eqx_value> vals(4096 * 4);
    uint32_t copied = 0;
    for (uint32_t got; (got = eqx_rlReadn(&it, p.t, p.tbl, recs.data(), vals.data(), 4096)) != 0; copied += got) {
      if (copied == 0) {  // one row alone first, through the one-record call
        ASSERT_NE(eqx_dataInsert(db.get(), copy, vals.data(), 0), 0u);
        ASSERT_EQ(eqx_dataInsertn(db.get(), copy, vals.data() + 4, got - 1, 0, nullptr), got - 1);
      } else {
        ASSERT_EQ(eqx_dataInsertn(db.get(), copy, vals.data(), got, 0, nullptr), got);
      }
    }
    ASSERT_EQ(copied, kRows);
    EXPECT_GT(db->size, sizeBefore) << "the copy grew the image";
    eqx_iter a, b;
    ASSERT_EQ(eqx_liIterinit(db.get(), eqx_rlGetli(db.get(), 0, p.t), &a), 0);
    ASSERT_EQ(eqx_liIterinit(db.get(), eqx_rlGetli(db.get(), 0, copy), &b), 0);
    for (uint32_t i = 0; i < kRows; i++) {
      const uint64_t from = eqx_rlIterate(&a, p.t), to = eqx_rlIterate(&b, copy);
      ASSERT_NE(to, 0u) << i;
      const std::vector<eqx_value> want = viaGetters(db.get(), from, p.tbl, 4);
      const std::vector<eqx_value> have = viaGetters(db.get(), to, copyTbl, 4);
      expectSame(have.data(), want, (file ? "file row " : "memory row ") + std::to_string(i));
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(eqx_rlIterate(&b, copy), 0u);
    EXPECT_EQ(eqx_verify(db.get()), 0);
    db.close();
    std::filesystem::remove(path);
  }
}

// Damaged records: the whole-record read fails as the getters fail.
TEST(Batch, DamagedRecordsGiveTheGettersCodes) {
  struct Case {
    const char *what;
    void (*damage)(eQX *db, const eqxsample::Sample &s);
    uint8_t code;
  } cases[] = {
      {"data block outside", [](eQX *db, const eqxsample::Sample &s) { put64(db, s.records[1] + 1, 1ull << 40); },
       EQX_ECORRUPT},
      {"data block at the end",
       [](eQX *db, const eqxsample::Sample &s) { put64(db, s.records[1] + 1, get64(db, 7) - 5); }, EQX_ECORRUPT},
      {"text outside", [](eQX *db, const eqxsample::Sample &s) { put64(db, get64(db, s.records[1] + 1) + 12, 1ull << 40); },
       EQX_ECORRUPT},
      {"never made", [](eQX *db, const eqxsample::Sample &s) { put64(db, s.records[1] + 1, 0); }, EQX_ETYPE},
  };
  for (const Case &c : cases) {
    Db db;
    eqxsample::Sample s = eqxsample::build(db.get(), 6);
    const uint64_t tbl = eqx_tableLoc(db.get(), s.people);
    c.damage(db.get(), s);
    eqx_errGet(db.get());
    const std::vector<eqx_value> want = viaGetters(db.get(), s.records[1], tbl, 3);
    const uint8_t getterCode = eqx_errGet(db.get());
    EXPECT_EQ(getterCode, c.code) << c.what;
    eqx_value vals[3];
    LogCapture log(7);
    const int8_t r = eqx_dataRead(db.get(), s.records[1], tbl, vals);
    EXPECT_EQ(eqx_errGet(db.get()), c.code) << c.what;
    EXPECT_TRUE(log.has("data: ")) << c.what;
    EXPECT_EQ(r, c.code == EQX_ECORRUPT && std::string(c.what) == "text outside" ? 0 : -1) << c.what;
    expectSame(vals, want, c.what);
    // Through the batch read, the record is given with the same values.
    eqx_iter it;
    ASSERT_EQ(eqx_liIterinit(db.get(), eqx_rlGetli(db.get(), 0, s.people), &it), 0);
    uint64_t recs[10];
    eqx_value many[30];
    const uint32_t got = eqx_rlReadn(&it, s.people, tbl, recs, many, 10);
    ASSERT_EQ(got, 6u) << c.what;
    EXPECT_EQ(recs[1], s.records[1]);
    expectSame(&many[3], want, c.what);
    EXPECT_EQ(eqx_errGet(db.get()), c.code) << c.what;
  }
  Db db;
  eqxsample::Sample s = eqxsample::build(db.get(), 2);
  eqx_value vals[3];
  db->map[eqx_tableLoc(db.get(), s.people) + 1] = 0;  // a table record claiming no fields
  EXPECT_EQ(eqx_dataRead(db.get(), s.records[0], eqx_tableLoc(db.get(), s.people), vals), -1);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
}

// The one-call insert leaves the image byte for byte as the four-call
// sequence does, conversions and key indexes included.
TEST(Batch, InsertEqualsTheFourCallSequenceToTheByte) {
  Db four, one;
  People p4(four.get()), p1(one.get());
  for (uint8_t f : {0, 2}) {  // the same indexes, made in the same order
    ASSERT_NE(eqx_kiMk(four.get(), p4.tbl, f), 0u);
    ASSERT_NE(eqx_kiMk(one.get(), p1.tbl, f), 0u);
  }
  std::mt19937 rng(8);
  std::vector<uint64_t> made;
  for (int i = 0; i < 3000; i++) {
    const uint64_t id = rng();
    const std::string age = std::to_string(rng() % 70000);  // a text into a u16 field: parsed, cut
    const std::string name = "person " + std::to_string(rng() % 900);
    const bool noName = i % 9 == 0;
    uint64_t rec = eqx_alloc(four.get(), 10);
    eqx_dataMk(four.get(), rec, p4.t);
    eqx_dataSetU64(four.get(), rec, p4.tbl, 0, id);
    eqx_dataSetS(four.get(), rec, p4.tbl, 1, age.c_str());
    if (!noName) eqx_dataSetS(four.get(), rec, p4.tbl, 2, name.c_str());
    eqx_dataSetU64(four.get(), rec, p4.tbl, 3, 300 + i);  // wider than u8: its low bits
    eqx_rlAdd(four.get(), rec, static_cast<uint8_t>(i % 2));
    const eqx_value vals[4] = {{id, nullptr, 0}, {0, age.c_str(), 0}, {0, noName ? nullptr : name.c_str(), 0},
                               {static_cast<uint64_t>(300 + i), nullptr, 0}};
    const uint64_t got = eqx_dataInsert(one.get(), p1.t, vals, static_cast<uint8_t>(i % 2));
    ASSERT_EQ(got, rec) << "row " << i;
    made.push_back(got);
  }
  ASSERT_EQ(eqxt::dataEnd(one.get()), eqxt::dataEnd(four.get()));
  EXPECT_EQ(std::memcmp(one->map, four->map, eqxt::dataEnd(one.get())), 0);
  EXPECT_EQ(eqx_verify(one.get()), 0);
  EXPECT_EQ(eqx_kiFindU64(one.get(), eqx_kiGet(one.get(), p1.tbl, 0), eqx_dataGetU64(one.get(), made[17], p1.tbl, 0)),
            made[17]);
}

TEST(Batch, InsertnMakesManyAndStopsWhenSpaceRunsOut) {
  Db db;
  People p(db.get());
  std::vector<eqx_value> vals(100 * 4);
  std::vector<std::string> names(100);
  for (int i = 0; i < 100; i++) {
    names[i] = "n" + std::to_string(i);
    vals[i * 4 + 0].num = static_cast<uint64_t>(i);
    vals[i * 4 + 2].text = names[i].c_str();
  }
  std::vector<uint64_t> recs(100);
  ASSERT_EQ(eqx_dataInsertn(db.get(), p.t, vals.data(), 100, 0, recs.data()), 100u);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(eqx_dataGetU64(db.get(), recs[i], p.tbl, 0), static_cast<uint64_t>(i));
    EXPECT_STREQ(eqx_dataGetS(db.get(), recs[i], p.tbl, 2), names[i].c_str());
  }
  db->resize = [](void *, uint64_t) -> int8_t { return -1; };  // no more growth
  const uint32_t got = eqx_dataInsertn(db.get(), p.t, vals.data(), 100, 0, nullptr);
  EXPECT_LT(got, 100u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

namespace {
// A typed table with absent values, records moved to another table (their
// slots blanked by the walk) and two damaged records: a data block past the
// cursor, and a text location past it.
struct Mixed {
  uint8_t t = 0;
  uint64_t tbl = 0;
  unsigned fields = 6;
  explicit Mixed(eQX *db) {
    t = eqxt::makeTable(db, "mixed",
                        {{EQX_TU64, "id"}, {EQX_TU16, "n"}, {EQX_TSTR, "name"}, {EQX_TS32, "s"}, {EQX_TF64, "x"},
                         {EQX_TBYTES, "raw"}},
                        &tbl);
    uint64_t otherTbl;
    const uint8_t other = eqxt::makeTable(db, "other", {{EQX_TU8, "b"}}, &otherTbl);
    std::vector<uint64_t> recs;
    for (int i = 0; i < 150; i++) {
      const std::string name = std::to_string(i * 7) + " name", raw = std::string(1, '\0') + name;
      double x = i / 4.0;
      uint64_t xb;
      std::memcpy(&xb, &x, 8);
      const eqx_value v[6] = {{uint64_t(i), nullptr, 0},
                              {uint64_t(i % 9), i % 11 == 3 ? EQX_ABSENT : nullptr, 0},
                              {0, i % 13 == 4 ? nullptr : name.c_str(), 0},
                              {uint64_t(int64_t(-i)), i % 7 == 2 ? EQX_ABSENT : nullptr, 0},
                              {xb, nullptr, 0},
                              {0, i % 5 == 1 ? EQX_ABSENT : raw.data(), uint32_t(raw.size())}};
      recs.push_back(eqx_dataInsert(db, t, v, 0));
    }
    for (int i : {10, 11, 77}) db->map[recs[i] + 9] = other;  // moved: the walk blanks their slots
    const uint64_t end = eqxt::dataEnd(db);
    put64(db, recs[40] + 1, end + 64);                                       // data block past the cursor
    put64(db, get64(db, recs[90] + 1) + eqx_dtSizeTo(db, tbl, 2) + 2, end + 8);  // text past the cursor
  }
};
}  // namespace

// eqx_rlReadf gives, for every choice of fields, what eqx_rlReadn gives
// for those fields (a text's number only with EQX_RNUMS), with the same
// records, iterator state and blanking; a damaged field it was not asked
// for goes unread, one it was asked for gives the getters' code.
TEST(Batch, ReadfEqualsReadnForEveryChoiceOfFields) {
  std::vector<std::vector<uint8_t>> choices;
  for (unsigned m = 0; m < 64; m++) {
    std::vector<uint8_t> c;
    for (uint8_t f = 0; f < 6; f++)
      if (m >> f & 1) c.push_back(f);
    choices.push_back(c);
  }
  choices.push_back({5, 2, 0, 2});  // any order, repeats
  LogCapture quiet(255);
  for (const auto &fields : choices)
    for (uint32_t flags : {0u, EQX_RNUMS})
      for (uint32_t batch : {1u, 7u, 64u, 300u}) {
        Db db;
        Mixed m(db.get());
        eqx_iter a, b;
        ASSERT_EQ(eqx_rlIterinit(db.get(), 0, m.t, &a), 0);
        b = a;
        std::vector<uint64_t> ra(batch), rb(batch);
        std::vector<eqx_value> va(batch * m.fields), vb(batch * std::max<size_t>(fields.size(), 1));
        const auto nf = static_cast<uint32_t>(fields.size());
        std::string what = "fields";
        for (uint8_t f : fields) what += " " + std::to_string(f);
        what += std::string(flags ? " with numbers" : "") + ", batch " + std::to_string(batch);
        bool met16 = false;
        for (int round = 0; round < 400; round++) {
          eqx_errGet(db.get());
          const uint32_t ga = eqx_rlReadn(&a, m.t, m.tbl, ra.data(), va.data(), batch);
          eqx_errGet(db.get());
          const uint32_t gb = eqx_rlReadf(&b, m.t, m.tbl, fields.data(), nf, flags, rb.data(), vb.data(), batch);
          met16 |= eqx_errGet(db.get()) == EQX_ECORRUPT;
          ASSERT_EQ(gb, ga) << what;
          ASSERT_EQ(b.data, a.data) << what;
          ASSERT_EQ(b.loc, a.loc) << what;
          for (uint32_t i = 0; i < ga; i++) {
            ASSERT_EQ(rb[i], ra[i]) << what;
            for (uint32_t j = 0; j < nf; j++) {
              const eqx_value &x = va[i * m.fields + fields[j]], &y = vb[i * nf + j];
              const bool text = fields[j] == 2;
              EXPECT_EQ(y.num, text && !flags ? 0 : x.num) << what << " record " << ra[i] << " field " << int(fields[j]);
              EXPECT_EQ(y.text, x.text) << what << " record " << ra[i] << " field " << int(fields[j]);
              EXPECT_EQ(y.len, x.len) << what << " record " << ra[i] << " field " << int(fields[j]);
            }
          }
          if (ga == 0) break;
        }
        // The record whose block lies past the cursor is met by every choice.
        EXPECT_TRUE(met16) << what;
      }
  // A field the table lacks refuses the call before anything is read.
  Db db;
  Mixed m(db.get());
  eqx_iter it;
  ASSERT_EQ(eqx_rlIterinit(db.get(), 0, m.t, &it), 0);
  const eqx_iter before = it;
  const uint8_t bad[2] = {0, 6};
  uint64_t recs[4];
  eqx_value vals[8];
  EXPECT_EQ(eqx_rlReadf(&it, m.t, m.tbl, bad, 2, 0, recs, vals, 4), 0u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EFIELD);
  EXPECT_EQ(it.data, before.data);
  EXPECT_EQ(eqx_dataReadf(db.get(), recs[0] = eqx_rlIterate(&it, m.t), m.tbl, bad, 2, 0, vals), -1);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EFIELD);
}

// The text-only damage is reported only where the text is asked for, as by
// the one-field getters.
TEST(Batch, ReadfChecksOnlyTheFieldsAsked) {
  Db db;
  Mixed m(db.get());
  LogCapture quiet(255);
  eqx_iter it;
  ASSERT_EQ(eqx_rlIterinit(db.get(), 0, m.t, &it), 0);
  uint64_t rec = eqx_rlIterate(&it, m.t);
  while (rec != 0 && eqx_dataGetU64(db.get(), rec, m.tbl, 0) != 90) rec = eqx_rlIterate(&it, m.t);  // the damaged text's
  ASSERT_NE(rec, 0u);
  eqx_errGet(db.get());
  const uint8_t number[1] = {0}, text[1] = {2};
  eqx_value v;
  EXPECT_EQ(eqx_dataReadf(db.get(), rec, m.tbl, number, 1, 0, &v), 0);
  EXPECT_EQ(v.num, 90u);
  EXPECT_EQ(eqx_errGet(db.get()), 0) << "the damaged text was not asked for";
  EXPECT_EQ(eqx_dataReadf(db.get(), rec, m.tbl, text, 1, 0, &v), 0);
  EXPECT_EQ(v.text, nullptr);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  EXPECT_EQ(eqx_dataGetS(db.get(), rec, m.tbl, 2), nullptr);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT) << "as the getter";
}

// A walk read in batches gives the records eqx_kiNext gives, each with the
// values eqx_dataReadf reads, whatever the batch size.
TEST(Batch, KeyWalksReadInBatches) {
  Db db;
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "k"}, {EQX_TSTR, "s"}, {EQX_TS16, "d"}}, &tbl);
  const uint64_t ix = eqx_kiMk(db.get(), tbl, 0);
  for (uint64_t i = 0; i < 700; i++) {
    const std::string s = "s" + std::to_string(i);
    const eqx_value v[3] = {{(i * 37) % 1000, nullptr, 0}, {0, i % 9 ? s.c_str() : nullptr, 0},
                            {static_cast<uint64_t>(-static_cast<int64_t>(i)), i % 5 ? nullptr : EQX_ABSENT, 0}};
    ASSERT_NE(eqx_dataInsert(db.get(), t, v, 0), 0u);
  }
  const uint8_t fields[] = {2, 0, 1};
  for (uint32_t n : {1u, 7u, 256u, 1000u}) {
    eqx_kiter a, b;
    ASSERT_EQ(eqx_kiSeekU64(db.get(), ix, 100, &a), 0);
    ASSERT_EQ(eqx_kiSeekU64(db.get(), ix, 100, &b), 0);
    std::vector<uint64_t> recs(n);
    std::vector<eqx_value> vals(n * 3);
    size_t seen = 0;
    for (uint32_t got; (got = eqx_kiReadf(&a, tbl, fields, 3, 0, recs.data(), vals.data(), n)) != 0;)
      for (uint32_t i = 0; i < got; i++, seen++) {
        const uint64_t want = eqx_kiNext(&b);
        ASSERT_EQ(recs[i], want) << n;
        eqx_value one[3];
        ASSERT_EQ(eqx_dataReadf(db.get(), want, tbl, fields, 3, 0, one), 0);
        for (int j = 0; j < 3; j++) {
          EXPECT_EQ(vals[i * 3 + j].num, one[j].num) << n << " " << j;
          EXPECT_EQ(vals[i * 3 + j].text == nullptr, one[j].text == nullptr) << n << " " << j;
          if (one[j].text && one[j].text != EQX_ABSENT) {
            EXPECT_STREQ(vals[i * 3 + j].text, one[j].text);
          }
          if (one[j].text == EQX_ABSENT) {
            EXPECT_EQ(vals[i * 3 + j].text, EQX_ABSENT);
          }
        }
      }
    EXPECT_EQ(eqx_kiNext(&b), 0u) << n;
    size_t atOrAbove = 0;
    for (uint64_t i = 0; i < 700; i++) atOrAbove += (i * 37) % 1000 >= 100;
    EXPECT_EQ(seen, atOrAbove) << n;
  }
}
