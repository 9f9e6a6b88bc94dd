// Integrity walk and damaged images: every kind of bad location, count and
// length is refused or reported with code 16, never followed out of the
// image; eqx_verify finds each one.
#include <algorithm>
#include <chrono>
#include <random>

#include "../fuzz/sample.h"
#include "../fuzz/walk.h"
#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;
using eqxt::put64;
using eqxt::TempDir;

namespace {

namespace lp {  // list page words for 8-byte elements
constexpr uint64_t back = 35, next = 43, anchor = 51;
}

uint64_t rootTree(eQX *db, int nol) { return get64(db, get64(db, 23) + 8 * nol); }
uint64_t treeSlot(eQX *db, int nol, int key) { return rootTree(db, nol) + 2 + 8 * key; }
uint64_t peopleList(eQX *db, const eqxsample::Sample &s) { return get64(db, treeSlot(db, 0, s.people)); }

struct Damage {
  const char *what;
  void (*apply)(eQX *db, const eqxsample::Sample &s);
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.what; }

const uint64_t kFar = 0x7FFFFFFF0ull;

// The problems of eqx_verifyEach, with copies of their lines.
struct Problems {
  std::vector<eqx_problem> all;
  std::vector<std::string> lines, whats;
  int32_t walk(eQX *db) {
    return eqx_verifyEach(
        db,
        [](void *ctx, const eqx_problem *p) {
          auto *self = static_cast<Problems *>(ctx);
          self->all.push_back(*p);
          self->lines.emplace_back(p->line);
          self->whats.emplace_back(p->what);
        },
        this);
  }
};

const Damage kDamage[] = {
    {"table slot", [](eQX *db, const eqxsample::Sample &) { put64(db, get64(db, 15), kFar); }},
    {"table name location",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, eqx_tableLoc(db, s.people) + 2, kFar); }},
    {"field name location",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, eqx_tableLoc(db, s.people) + 22, kFar); }},
    {"field count 0",
     [](eQX *db, const eqxsample::Sample &s) { db->map[eqx_tableLoc(db, s.people) + 1] = 0; }},
    {"field count beyond the image",
     [](eQX *db, const eqxsample::Sample &s) {
       uint64_t rec = eqx_tableLoc(db, s.points);
       put64(db, 7, rec + 40);  // the record is the last thing before the cursor
       db->map[rec + 1] = 255;
     }},
    {"data block location", [](eQX *db, const eqxsample::Sample &s) { put64(db, s.records[2] + 1, kFar); }},
    {"data block at the end",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, s.records[2] + 1, get64(db, 7) - 5); }},
    {"text location",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, get64(db, s.records[1] + 1) + 12, kFar); }},
    {"text without its end",
     [](eQX *db, const eqxsample::Sample &s) {
       uint64_t end = get64(db, 7);
       std::memset(db->map + end - 4, 'x', 4);
       put64(db, get64(db, s.records[1] + 1) + 12, end - 4);
     }},
    {"list next word", [](eQX *db, const eqxsample::Sample &s) { put64(db, peopleList(db, s) + lp::next, kFar); }},
    {"list back word", [](eQX *db, const eqxsample::Sample &s) { put64(db, peopleList(db, s) + lp::back, kFar); }},
    {"list count",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, peopleList(db, s) + lp::anchor, 1ull << 60); }},
    {"list count too small",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, peopleList(db, s) + lp::anchor, 2); }},
    {"list used count", [](eQX *db, const eqxsample::Sample &s) { db->map[peopleList(db, s) + 2] = 9; }},
    {"list element size", [](eQX *db, const eqxsample::Sample &s) { db->map[peopleList(db, s) + 1] = 200; }},
    {"continuation anchor",
     [](eQX *db, const eqxsample::Sample &s) {
       uint64_t second = get64(db, peopleList(db, s) + lp::next);
       put64(db, second + lp::anchor, second);
     }},
    {"list cycle",
     [](eQX *db, const eqxsample::Sample &s) {
       uint64_t head = peopleList(db, s);
       uint64_t second = get64(db, head + lp::next);
       db->map[second + 2] = 4;
       put64(db, second + lp::next, second);
       put64(db, head + lp::anchor, 4000);
     }},
    {"list cycle with a huge count",
     [](eQX *db, const eqxsample::Sample &s) {
       uint64_t head = peopleList(db, s);
       uint64_t second = get64(db, head + lp::next);
       db->map[second + 2] = 4;
       put64(db, second + lp::next, head);  // loops back to the head
       put64(db, head + lp::anchor, 1ull << 40);
     }},
    {"tree slot", [](eQX *db, const eqxsample::Sample &s) { put64(db, treeSlot(db, 0, s.people), kFar); }},
    {"tree marker", [](eQX *db, const eqxsample::Sample &) { db->map[rootTree(db, 0)] = 'Q'; }},
    {"root page word", [](eQX *db, const eqxsample::Sample &) { put64(db, get64(db, 23), kFar); }},
    {"record named by a list entry",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, peopleList(db, s) + 3 + 8, kFar); }},
    {"two tree slots name one list",
     [](eQX *db, const eqxsample::Sample &s) { put64(db, treeSlot(db, 1, s.points), peopleList(db, s)); }},
    {"record's table number",
     [](eQX *db, const eqxsample::Sample &s) { db->map[s.small[0] + 9] = 200; }},
};

}  // namespace

class DamagedImage : public testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsReportedNeverFollowed) {
  Db db;
  eqxsample::Sample s = eqxsample::build(db.get());
  ASSERT_EQ(eqx_verify(db.get()), 0);
  GetParam().apply(db.get(), s);
  LogCapture log(100);
  EXPECT_LT(eqx_verify(db.get()), 0) << GetParam().what;
  EXPECT_TRUE(log.has("verify: ")) << GetParam().what;
  std::set<uint8_t> codes = eqxwalk::walkAll(db.get(), false);
  const std::string what = GetParam().what;
  if (what != "record's table number" && what != "two tree slots name one list") {  // no bad location
    EXPECT_TRUE(codes.count(EQX_ECORRUPT)) << GetParam().what;
  }
  eqxwalk::walkAll(db.get(), true);  // writing on a damaged image is safe too
  // The named walk finds the same problems; each is the logged line, with
  // an offset inside the image.
  log.clear();
  Problems seen;
  const int32_t r = seen.walk(db.get());
  EXPECT_EQ(r, eqx_verify(db.get()));
  ASSERT_EQ(seen.all.size(), static_cast<size_t>(-r));
  for (size_t i = 0; i < seen.all.size(); i++) {
    EXPECT_TRUE(log.has("verify: " + seen.lines[i] + "\n")) << seen.lines[i];
    EXPECT_LT(seen.all[i].offset, db->size) << seen.lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DamagedImage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage> &info) {
                           std::string name = info.param.what;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The signed, float and byte string table: sound, and with any single byte
// past the catalog's slots changed, reported or read without a crash or a
// read outside the image (AddressSanitizer watches); where eqx_verify finds
// nothing, no read finds damage either.
TEST(Verify, TypedTablesUnderEveryByteDamaged) {
  Db sound;
  const uint8_t t = eqxsample::buildTyped(sound.get(), 12, true);
  ASSERT_EQ(eqx_verify(sound.get()), 0);
  const uint64_t end = eqxt::dataEnd(sound.get());
  std::mt19937 rng(11);
  int reported = 0;
  const uint64_t first = get64(sound.get(), 15) + 2041;  // past the table index block (at header word 15)
  for (uint64_t off = first; off < end; off += 1 + rng() % 4) {
    eQX *db = eqx_copy(sound.get(), nullptr);
    ASSERT_NE(db, nullptr);
    db->map[off] = static_cast<uint8_t>(db->map[off] ^ (1u << (rng() % 8)));
    LogCapture quiet(255);
    const bool clean = eqx_verify(db) == 0;
    reported += !clean;
    std::set<uint8_t> codes = eqxwalk::walkAll(db, false);
    if (clean) {
      EXPECT_EQ(codes.count(EQX_ECORRUPT), 0u) << "a clean verify, yet a read found damage at byte " << off;
    }
    eqxwalk::walkAll(db, true);
    eqx_close(db);
  }
  EXPECT_GT(reported, 0);
  EXPECT_EQ(eqx_tableFind(sound.get(), "typed"), t);
}

TEST(Verify, SoundImagesPass) {
  Db empty;
  EXPECT_EQ(eqx_verify(empty.get()), 0);
  Db keyed;
  eqxsample::build(keyed.get(), 300, true);
  EXPECT_EQ(eqx_verify(keyed.get()), 0);
  eqxwalk::walkAll(keyed.get(), true);
  EXPECT_EQ(eqx_verify(keyed.get()), 0) << "still sound after the walk's writes";
  Db db;
  eqxsample::Sample s = eqxsample::build(db.get(), 40);
  EXPECT_EQ(eqx_verify(db.get()), 0);
  std::set<uint8_t> codes = eqxwalk::walkAll(db.get(), true);
  EXPECT_EQ(codes.count(EQX_ECORRUPT), 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);  // still sound after the writes
  std::string before(reinterpret_cast<char *>(db->map), db->size);
  eqx_verify(db.get());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(db->map), db->size), before);  // reads only
}

TEST(Verify, ReportsEachProblem) {
  Db db;
  eqxsample::Sample s = eqxsample::build(db.get());
  put64(db.get(), s.records[0] + 1, kFar);
  put64(db.get(), s.records[3] + 1, kFar);
  LogCapture log(100);
  EXPECT_EQ(eqx_verify(db.get()), -2);
  EXPECT_EQ(log.lines().size(), 2u);
  db->map[0] = 'x';
  put64(db.get(), 7, db->size + 5);
  EXPECT_EQ(eqx_verify(db.get()), -2);  // signature and cursor; nothing else is reachable
}

// Every list is walked once, however many tree slots name it: a root list
// whose 512 slots all name one long list is reported slot by slot in
// linear time. A record that has moved to another table is sound.
TEST(Verify, SharedListsAreReportedAndWalkedOnce) {
  Db db;
  uint8_t t = eqx_tableMk(db.get(), 1, "many");
  uint64_t tbl = eqx_tableLoc(db.get(), t);
  eqx_tfieldSet(db.get(), tbl, 0, EQX_TU64, "n");
  uint8_t other = eqx_tableMk(db.get(), 1, "other");
  eqx_tfieldSet(db.get(), eqx_tableLoc(db.get(), other), 0, EQX_TU8, "x");
  uint64_t moved = 0;
  for (int i = 0; i < 200000; i++) {
    uint64_t rec = eqx_alloc(db.get(), 10);
    eqx_dataMk(db.get(), rec, t);
    eqx_dataSetU64(db.get(), rec, tbl, 0, i);
    eqx_rlAdd(db.get(), rec, 0);
    if (i == 7) moved = rec;
  }
  db->map[moved + 9] = other;  // now of the other table, still in the old list
  eqx_rlAdd(db.get(), moved, 0);
  eqx_rlAdd(db.get(), moved, 1);  // makes root list 1's tree page
  ASSERT_EQ(eqx_verify(db.get()), 0);

  const uint64_t list = get64(db.get(), treeSlot(db.get(), 0, t));
  for (int nol = 0; nol < 2; nol++)
    for (int key = 0; key < 256; key++) put64(db.get(), treeSlot(db.get(), nol, key), list);
  LogCapture log(100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(eqx_verify(db.get()), -511);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(log.has("root list 1, table 255: list " + std::to_string(list) +
                      " is also the list of root list 0, table 0"));
}

TEST(DamagedFile, OpenRefusesImpossibleHeaderVariables) {
  struct Case {
    const char *what;
    uint64_t off, value;
    const char *message;
  } cases[] = {
      {"cursor below the header", 7, 10, "open: Allocation cursor dataEnd lies outside the image\n"},
      {"cursor past the end", 7, 1 << 20, "open: Allocation cursor dataEnd lies outside the image\n"},
      {"table index outside", 15, 1 << 20, "open: Table index location lies outside the allocated image\n"},
      {"table index too close to the cursor", 15, 40,
       "open: Table index location lies outside the allocated image\n"},
      {"root page outside", 23, 3, "open: Root page location lies outside the allocated image\n"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string path = dir.path("bad.db");
    {
      Db db(path.c_str());
      ASSERT_TRUE(db);
      put64(db.get(), c.off, c.value);
    }
    std::string before = eqxt::readFile(path);
    LogCapture log(100);
    eQX h{};
    EXPECT_EQ(eqx_open_v2(&h, path.c_str(), 0), -1) << c.what;
    EXPECT_TRUE(log.has(c.message)) << c.what;
    EXPECT_TRUE(log.has("open: Failed to open database\n"));
    EXPECT_EQ(eqxt::readFile(path), before) << c.what;
  }
}

TEST(DamagedFile, TruncatedFiles) {
  TempDir dir;
  std::string path = dir.path("t.db");
  {
    Db db(path.c_str());
    eqxsample::build(db.get(), 30);
  }
  std::string whole = eqxt::readFile(path);
  for (size_t keep : {size_t(7), size_t(39), size_t(40), size_t(2000), whole.size() / 2}) {
    std::string cut = whole.substr(0, keep);
    cut[5] = 2;  // a newer write version opens read-only at the file's exact length
    eqxt::writeFile(path, cut);
    eQX h{};
    int8_t r = eqx_open_v2(&h, path.c_str(), 0);
    if (r == 0) {
      eqxwalk::walkAll(&h, true);
      eqx_close_v2(&h);
    }
    EXPECT_EQ(eqxt::readFile(path), cut) << keep;
    EXPECT_EQ(r, -1) << keep << ": the cursor lies past the cut";
  }
}

// A copy reported as made always opens, so a source whose header cannot be
// right is refused rather than copied short (or read past its end).
TEST(DamagedFile, CopyRefusesASourceWhoseHeaderCannotBeRight) {
  eqxt::TempDir dir;
  struct Case {
    uint64_t off, value;
    const char *why;
  } cases[] = {{7, 1000 * 10, "dataEnd past the image"},
               {7, 3, "dataEnd inside the header"},
               {15, 999, "table index past the cursor"},
               {23, 5000, "root page outside the image"}};
  for (const Case &c : cases) {
    Db db;
    put64(db.get(), c.off, c.value);
    eqxt::LogCapture log(10);
    EXPECT_EQ(eqx_copy(db.get(), nullptr), nullptr) << c.why;
    const std::string path = dir.path("copy.db");
    EXPECT_EQ(eqx_copy(db.get(), path.c_str()), nullptr) << c.why;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.why;
    EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT) << c.why;
    EXPECT_TRUE(log.has("aborting!")) << c.why;
  }
  Db db;
  db->map[0] = 'x';  // a signature no open accepts
  EXPECT_EQ(eqx_copy(db.get(), nullptr), nullptr);
}

TEST(DamagedFile, AllocatorRefusesACursorOutsideTheImage) {
  Db db;
  put64(db.get(), 7, db->size + 100);
  EXPECT_EQ(eqx_alloc(db.get(), 8), 0u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  put64(db.get(), 7, 3);
  EXPECT_EQ(eqx_alloc(db.get(), 8), 0u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  EXPECT_EQ(db->size, 1000u);  // nothing grown
}

TEST(DamagedFile, RefusedFilesAreNotEvenLengthened) {
  TempDir dir;
  std::string path = dir.path("short.db");
  const std::string probe("eQX\0\x01\x01\x84", 7);  // passes the file check
  for (const std::string &bytes : {probe, probe + std::string(40, '\0')}) {
    eqxt::writeFile(path, bytes);
    LogCapture log(100);
    eQX h{};
    EXPECT_EQ(eqx_open_v2(&h, path.c_str(), 0), -1);
    EXPECT_EQ(eqxt::readFile(path), bytes);
    EXPECT_TRUE(log.has("open: ")) << log.text();
  }
}

// Each problem is named by the table, root list, record position and field
// it was met at, with the offset of the damaged word.
TEST(VerifyEach, NamesWhereEachProblemWasMet) {
  Db db;
  eqxsample::Sample s = eqxsample::build(db.get());
  const uint64_t textWord = get64(db.get(), s.records[4] + 1) + 10 + 2;  // field 2's text location
  put64(db.get(), textWord, kFar);
  db->map[s.small[2] + 9] = 200;                        // names no table
  Problems p;
  ASSERT_EQ(p.walk(db.get()), -2);
  ASSERT_EQ(p.all.size(), 2u);
  const eqx_problem &text = p.all[0];
  EXPECT_EQ(p.whats[0], "text location lies outside the allocated image");
  EXPECT_EQ(text.offset, textWord);
  EXPECT_EQ(text.record, s.records[4]);
  EXPECT_EQ(text.position, 4u);
  EXPECT_EQ(text.table, s.people);
  EXPECT_EQ(text.field, 2);
  EXPECT_EQ(text.rootList, 0);
  EXPECT_EQ(text.list, get64(db.get(), treeSlot(db.get(), 0, s.people)));
  const eqx_problem &table = p.all[1];
  EXPECT_EQ(p.whats[1], "record names a table that does not exist");
  EXPECT_EQ(table.record, s.small[2]);
  EXPECT_EQ(table.position, 2u);
  EXPECT_EQ(table.rootList, 1);
  EXPECT_EQ(table.table, s.points);  // the list's table
  EXPECT_EQ(table.field, -1);

  // A header problem names no table, list or record.
  Problems h;
  db->map[6] = 1;
  EXPECT_EQ(h.walk(db.get()), -3);
  EXPECT_EQ(h.all[0].table, -1);
  EXPECT_EQ(h.all[0].rootList, -1);
  EXPECT_EQ(h.all[0].record, 0u);
  EXPECT_EQ(h.all[0].offset, 6u);
}

uint64_t kindsSum(const eqx_space &s) {
  return s.header + s.catalog + s.tableRecords + s.names + s.recordHeads + s.dataBlocks + s.texts + s.listPages +
         s.treePages + s.rootPage + s.keyIndexes + s.freeBlocks + s.freeLists + s.unreachable;
}

// Every allocated byte of a freshly built image belongs to a kind; what a
// rewrite or a lost header word leaves behind is unreachable, and damaged
// structures are not counted.
TEST(Space, AccountsForEveryAllocatedByte) {
  Db db;
  eqxsample::Sample s = eqxsample::build(db.get(), 40);
  eqx_rlAdd(db.get(), s.records[0], 1);  // filed twice, counted once
  eqx_space sp;
  ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
  EXPECT_EQ(sp.size, db->size);
  EXPECT_EQ(sp.allocated, get64(db.get(), 7));
  EXPECT_EQ(sp.allocated + sp.slack, sp.size);
  EXPECT_EQ(sp.header, 39u);
  EXPECT_EQ(sp.catalog, 2041u);
  EXPECT_EQ(sp.tableRecords, 2 * 40u);
  EXPECT_EQ(sp.rootPage, 16u);
  EXPECT_EQ(sp.treePages, 2 * 2058u);
  EXPECT_EQ(sp.unreachable, 0u);
  EXPECT_EQ(kindsSum(sp), sp.allocated);
  EXPECT_EQ(sp.recordHeads, 43 * 10u);
  EXPECT_EQ(sp.dataBlocks, 40 * 20u);  // points are inline
  EXPECT_EQ(sp.tables[s.people].records, 40u);
  EXPECT_EQ(sp.tables[s.points].records, 3u);
  EXPECT_EQ(sp.tables[s.points].bytes, 3 * 10u);
  uint64_t texts = 0;
  for (int i = 0; i < 40; i++) texts += ("person " + std::to_string(i)).size() + 1;
  EXPECT_EQ(sp.texts, texts);
  EXPECT_EQ(sp.tables[s.people].bytes, 40 * 30u + texts);
  // 40 people in 10 full pages, 1 in a second list's head, 3 points: 4 + 3 + 1 slots free.
  EXPECT_EQ(sp.listPages, 12 * 59u);
  EXPECT_EQ(sp.listSlack, (3 + 1) * 8u);

  // A longer text moves to a new block; the old one is free space, kept in
  // a directory and a page of its own.
  const uint64_t tbl = eqx_tableLoc(db.get(), s.people);
  eqx_dataSetS(db.get(), s.records[3], tbl, 2, "a much longer name than before");
  ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
  EXPECT_EQ(sp.unreachable, 0u);
  EXPECT_EQ(sp.freeBlocks, std::string("person 3").size() + 1);
  EXPECT_EQ(sp.freeLists, eqxt::kFreeDirectory + eqxt::kFreePage);
  EXPECT_EQ(kindsSum(sp), sp.allocated);
  // A raw block the caller leaves behind is named by nothing.
  eqx_alloc(db.get(), 100);
  ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
  EXPECT_EQ(sp.unreachable, 100u);
  EXPECT_EQ(kindsSum(sp), sp.allocated);

  // Without the root page word, most of the image is named by nothing.
  put64(db.get(), 23, 0);
  ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
  EXPECT_EQ(sp.recordHeads, 0u);
  EXPECT_GT(sp.unreachable, sp.allocated / 2);
  EXPECT_EQ(kindsSum(sp), sp.allocated);

  // A damaged image still adds up; the problems are eqx_verify's.
  put64(db.get(), 15, kFar);
  EXPECT_EQ(eqx_spaceOf(db.get(), &sp), eqx_verify(db.get()));
  EXPECT_EQ(sp.catalog, 0u);
  EXPECT_EQ(kindsSum(sp), sp.allocated);
}

TEST(Space, CountsKeyIndexes) {
  Db db;
  eqxsample::build(db.get(), 300, true);
  eqx_space sp;
  ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
  EXPECT_GT(sp.keyIndexes, 300u * 16);
  EXPECT_EQ(kindsSum(sp), sp.allocated);
  Db plain;
  eqxsample::build(plain.get(), 300);
  eqx_space pp;
  ASSERT_EQ(eqx_spaceOf(plain.get(), &pp), 0);
  EXPECT_EQ(pp.keyIndexes, 0u);
  EXPECT_EQ(pp.unreachable, 0u);
}

// The blocks of eqx_spaceEach are the bytes eqx_spaceOf counts, kind by
// kind; in a sound image they never overlap and lie below the cursor.
TEST(Space, BlocksAreTheCountedBytes) {
  Db db;
  eqxsample::build(db.get(), 300, true);
  struct Block {
    uint64_t off, len;
    uint8_t kind;
  };
  std::vector<Block> blocks;
  eqx_space sp;
  ASSERT_EQ(eqx_spaceEach(
                db.get(), &sp,
                [](void *ctx, uint64_t off, uint64_t len, uint8_t kind) {
                  static_cast<std::vector<Block> *>(ctx)->push_back({off, len, kind});
                },
                &blocks),
            0);
  uint64_t byKind[EQX_BINDEX + 1] = {};
  for (const Block &b : blocks) {
    ASSERT_GE(b.kind, EQX_BHEADER);
    ASSERT_LE(b.kind, EQX_BINDEX);
    byKind[b.kind] += b.len;
  }
  const uint64_t expected[] = {0, sp.header, sp.catalog, sp.tableRecords, sp.names, sp.recordHeads, sp.dataBlocks,
                               sp.texts, sp.listPages, sp.treePages, sp.rootPage, sp.keyIndexes};
  for (int k = EQX_BHEADER; k <= EQX_BINDEX; k++) EXPECT_EQ(byKind[k], expected[k]) << "kind " << k;
  std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.off < b.off; });
  EXPECT_EQ(blocks[0].off, 0u);
  uint64_t covered = 0;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i) {
      EXPECT_GE(blocks[i].off, blocks[i - 1].off + blocks[i - 1].len) << "overlap at " << blocks[i].off;
    }
    covered += blocks[i].len;
  }
  EXPECT_LE(blocks.back().off + blocks.back().len, sp.allocated);
  EXPECT_EQ(covered + sp.unreachable, sp.allocated);
}

// A key index must answer its table: every record filed under the table
// with a value is found under it, each once, in key order.
TEST(Verify, KeyIndexesAnswerTheirTables) {
  struct Case {
    const char *what;
    void (*damage)(eQX *db, uint64_t tbl, uint64_t rec);
    const char *problem;  // nullptr: sound
  } cases[] = {
      {"sound", [](eQX *, uint64_t, uint64_t) {}, nullptr},
      {"a value changed behind the index's back",
       [](eQX *db, uint64_t tbl, uint64_t rec) {
         put64(db, get64(db, rec + 1) + eqx_dtSizeTo(db, tbl, 0), 777777);  // the record's data block
       },
       "key index holds an entry its record does not"},  // its old entry: surplus
      {"an entry lost",
       [](eQX *db, uint64_t tbl, uint64_t) {
         const uint64_t leaf = get64(db, eqx_kiGet(db, tbl, 0) + 4);  // the root leaf
         ASSERT_EQ(db->map[leaf], 'L');
         uint16_t count;
         std::memcpy(&count, db->map + leaf + 2, 2);
         count--;  // its last entry
         std::memcpy(db->map + leaf + 2, &count, 2);
       },
       "key index misses a record"},
  };
  for (const Case &c : cases) {
    Db db;
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "keyed", {{EQX_TU64, "id"}, {EQX_TSTR, "name"}}, &tbl);
    ASSERT_NE(eqx_kiMk(db.get(), tbl, 0), 0u);
    ASSERT_NE(eqx_kiMk(db.get(), tbl, 1), 0u);
    uint64_t rec = 0;
    for (uint64_t i = 0; i < 20; i++) {
      const std::string name = "name " + std::to_string(i);
      const eqx_value v[2] = {{i * 3, nullptr, 0}, {0, name.c_str(), 0}};
      rec = eqx_dataInsert(db.get(), t, v, 0);
    }
    c.damage(db.get(), tbl, rec);
    Problems p;
    LogCapture log(100);
    const int32_t r = p.walk(db.get());
    if (c.problem == nullptr) {
      EXPECT_EQ(r, 0) << c.what << ": " << log.text();
      continue;
    }
    EXPECT_LT(r, 0) << c.what;
    EXPECT_NE(std::find(p.whats.begin(), p.whats.end(), c.problem), p.whats.end()) << c.what << ": " << log.text();
    EXPECT_EQ(eqx_errPeek(db.get()), 0) << "the walk stores no code of its own";
  }
}

// Damage inside a key index is named by offsets inside the image, even when
// two child words name one location outside it.
TEST(Verify, KeyIndexDamageIsNamedInsideTheImage) {
  Db db;
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "k", {{EQX_TU64, "id"}}, &tbl);
  for (uint64_t i = 0; i < 500; i++) {
    const eqx_value v[1] = {{i << 56, nullptr, 0}};
    eqx_dataInsert(db.get(), t, v, 0);
  }
  const uint64_t ix = eqx_kiMk(db.get(), tbl, 0);
  const uint64_t root = get64(db.get(), ix + 4);
  ASSERT_EQ(db->map[root], 'N') << "an inner page over the leaves";
  // A number index's pages hold their entries from offset 24 on; an inner
  // page's entry starts with its child word.
  put64(db.get(), root + 16, db->size + 4096);  // child0 and entry 0's child name one place past the image
  put64(db.get(), root + 24, db->size + 4096);
  Problems seen;
  LogCapture quiet(255);
  EXPECT_LT(seen.walk(db.get()), 0);
  ASSERT_FALSE(seen.all.empty());
  for (const eqx_problem &p : seen.all) EXPECT_LT(p.offset, db->size) << p.what;
}
