// Salvage: a sound file comes back whole (the same records, values, filing
// and key indexes) with nothing reported lost, whatever its records hold
// and whatever else its bytes look like; damage to a slot, a record or a
// list's links costs what it hits and is counted.
#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "fixture.h"
#include "workload.h"

using eqxt::Db;
using eqxt::TempDir;

namespace {

// Everything a walk of db shows, as text: each root list's records table by
// table in filing order (a record met again by its number), every value
// (absent ones too), and which fields have a key index; *records: how many
// records it names.
std::string contents(eQX *db, size_t *records) {
  std::string out;
  std::map<uint64_t, size_t> number;
  for (uint8_t t = 1; eqx_tableLoc(db, t) != 0; t++) {
    const uint64_t tbl = eqx_tableLoc(db, t);
    out += "table " + std::string(eqx_tableName(db, tbl)) + ":";
    for (uint8_t f = 0; eqx_tfieldType(db, tbl, f) != 0; f++)
      out += " " + std::to_string(eqx_tfieldType(db, tbl, f)) + (eqx_kiGet(db, tbl, f) ? "k" : "");
    (void)eqx_errGet(db);  // the field past the last
    out += "\n";
  }
  for (uint8_t nol = 0; nol < 2; nol++)
    for (uint8_t t = 1; eqx_tableLoc(db, t) != 0; t++) {
      const uint64_t tbl = eqx_tableLoc(db, t);
      const int fields = [&] {
        int n = 0;
        while (eqx_tfieldType(db, tbl, uint8_t(n)) != 0) n++;
        (void)eqx_errGet(db);
        return n;
      }();
      out += "list " + std::to_string(nol) + " table " + std::to_string(t) + "\n";
      eqx_iter it;
      if (eqx_rlIterinit(db, nol, t, &it) != 0) continue;
      std::vector<eqx_value> v(fields);
      for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) {
        const auto [known, fresh] = number.emplace(rec, number.size());
        out += "#" + std::to_string(known->second);
        if (fresh && eqx_dataRead(db, rec, tbl, v.data()) == 0)
          for (const eqx_value &x : v)
            out += x.text == EQX_ABSENT ? " null"
                   : x.text            ? " '" + std::string(x.text, x.len) + "'"
                                       : " " + std::to_string(x.num);
        out += "\n";
      }
    }
  *records = number.size();
  return out;
}

// 34,924 rows of every kind of field: absent values, long and empty texts,
// byte strings with zero bytes, key indexes on four fields; deletes, rows
// filed in both root lists and twice, rows that moved to another table, a
// head deleted and made again, and a list of the caller's own 8-byte
// elements. Sound by eqx_verify.
void makeSound(const std::string &path) {
  Db db(path.c_str());
  uint64_t tbl, otbl;
  const uint8_t t = eqxt::makeTable(db.get(), "mixed",
                                    {{EQX_TU64, "id"}, {EQX_TSTR, "name"}, {EQX_TS32, "s"}, {EQX_TF64, "x"},
                                     {EQX_TBYTES, "raw"}, {EQX_TU16, "u16"}, {EQX_TU8, "u8"}},
                                    &tbl);
  const uint8_t o = eqxt::makeTable(db.get(), "other", {{EQX_TU8, "n"}, {EQX_TSTR, "note"}}, &otbl);
  for (uint8_t f : {0, 1, 3, 4}) eqx_kiMk(db.get(), tbl, f);
  std::mt19937_64 rng(3);
  std::vector<uint64_t> recs;
  for (uint64_t i = 0; i < 34924; i++) {
    const std::string name = i % 17 == 0 ? "" : "name " + std::to_string(rng() % 100000) + std::string(i % 3 ? 0 : 70, 'x');
    std::string raw(rng() % 20, '\0');
    for (char &c : raw) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    const double x = static_cast<double>(static_cast<int64_t>(rng())) / 1e6;
    eqx_value v[7] = {{rng(), nullptr, 0},
                      {0, i % 13 == 0 ? nullptr : name.c_str(), 0},
                      {uint64_t(int64_t(int32_t(rng()))), i % 7 == 0 ? EQX_ABSENT : nullptr, 0},
                      {0, i % 19 == 0 ? EQX_ABSENT : nullptr, 0},
                      {0, i % 5 == 0 ? EQX_ABSENT : raw.data(), uint32_t(raw.size())},
                      {rng() & 0xFFFF, nullptr, 0},
                      {rng() & 0xFF, i % 11 == 0 ? EQX_ABSENT : nullptr, 0}};
    std::memcpy(&v[3].num, &x, 8);
    recs.push_back(eqx_dataInsert(db.get(), t, v, i % 17 == 0 ? 1 : 0));
    if (i % 500 == 0) {
      const eqx_value w[2] = {{i % 256, nullptr, 0}, {0, "a note", 0}};
      eqx_dataInsert(db.get(), o, w, i % 1000 == 0 ? 1 : 0);
    }
  }
  for (size_t i = 0; i < recs.size(); i += 23) eqx_dataDel(db.get(), recs[i], t);
  for (size_t i = 1; i < recs.size(); i += 29) eqx_rlAdd(db.get(), recs[i], 1);
  for (size_t i = 2; i < recs.size(); i += 3001) eqx_rlAdd(db.get(), recs[i], 0);  // twice in the same list
  for (size_t i = 4; i < recs.size(); i += 997) {  // into the other table
    eqx_dataDel(db.get(), recs[i], t);
    eqx_dataMk(db.get(), recs[i], o);
    eqx_dataSetS(db.get(), recs[i], otbl, 1, "moved");
    eqx_rlAdd(db.get(), recs[i], 0);
  }
  eqx_dataDel(db.get(), recs[5], t);  // made again, not filed again
  eqx_dataMk(db.get(), recs[5], t);
  const uint64_t mine = eqx_liMk(db.get(), 8, 0, 0);
  for (uint64_t i = 0; i < 1000; i++) eqxt::put64(db.get(), eqx_liAdd(db.get(), mine), 1000 + 7 * i);
  ASSERT_EQ(eqx_verify(db.get()), 0);
}

// A small sound file: 200 records of "people", its first list page's
// location in *page.
void makeSmall(const std::string &path, uint64_t *page) {
  Db db(path.c_str());
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU64, "id"}, {EQX_TSTR, "name"}}, &tbl);
  eqx_kiMk(db.get(), tbl, 0);
  for (uint64_t i = 0; i < 200; i++) {
    const std::string name = "person " + std::to_string(i);
    const eqx_value v[2] = {{i, nullptr, 0}, {0, name.c_str(), 0}};
    eqx_dataInsert(db.get(), t, v, 0);
  }
  *page = eqx_rlGetli(db.get(), 0, t);
}

eqx_salvaged salvage(const TempDir &dir, const std::string &from) {
  eqx_salvaged r{};
  std::remove(dir.path("back.db").c_str());
  EXPECT_EQ(eqx_salvage(from.c_str(), dir.path("back.db").c_str(), &r), 0) << eqx_openError();
  return r;
}

}  // namespace

TEST(Salvage, ASoundFileComesBackWholeWithNothingLost) {
  eqxt::LogCapture quiet(255);
  TempDir dir;
  const std::string path = dir.path("sound.db");
  makeSound(path);
  eQX src{};
  ASSERT_EQ(eqx_open_v2(&src, path.c_str(), 1), 0);  // read only: walks blank nothing in the file
  size_t records = 0, copied = 0;
  const std::string want = contents(&src, &records);
  eqx_close_v2(&src);
  const eqx_salvaged r = salvage(dir, path);
  EXPECT_EQ(r.unread, 0u);
  EXPECT_EQ(r.tables, 2u);
  Db back(dir.path("back.db").c_str());
  ASSERT_TRUE(back);
  EXPECT_EQ(eqx_verify(back.get()), 0);
  const std::string got = contents(back.get(), &copied);
  const auto differs = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first;
  EXPECT_TRUE(got == want) << "the copy differs from line " << std::count(want.begin(), differs, '\n') + 1;
  EXPECT_EQ(r.records, records);
  EXPECT_EQ(copied, records);
}

namespace {
// A damage to the small file: what it writes, how many of its 200 records
// come back and how many slots are counted as naming a record it could not
// read.
struct Damage {
  const char *what;
  void (*apply)(std::string &bytes, uint64_t page);
  uint64_t records, unread;
};

uint64_t word(const std::string &b, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
void setWord(std::string &b, uint64_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
namespace P {
constexpr uint64_t slot(unsigned k) { return 3 + 8 * k; }
constexpr uint64_t next = 43, back = 35;
}  // namespace P
// The page after page in its list.
uint64_t after(const std::string &b, uint64_t page) { return word(b, page + P::next); }
uint64_t dataBlock(const std::string &b, uint64_t page) { return word(b, word(b, page + P::slot(1)) + 1); }

const Damage kDamage[] = {
    {"nothing", [](std::string &, uint64_t) {}, 200, 0},
    {"a slot names a place past the cursor", [](std::string &b, uint64_t pg) { setWord(b, pg + P::slot(2), word(b, 7) + 4096); }, 199, 1},
    {"a record names a table the catalog lacks", [](std::string &b, uint64_t pg) { b[word(b, pg + P::slot(1)) + 9] = 77; }, 199, 1},
    {"a record's data block lies outside", [](std::string &b, uint64_t pg) { setWord(b, word(b, pg + P::slot(1)) + 1, 1u << 30); }, 199, 1},
    {"a record's text lies outside", [](std::string &b, uint64_t pg) { setWord(b, dataBlock(b, pg) + 10, 1u << 30); }, 199, 1},
    {"a page's link to the next is lost (the rest are found by theirs)",
     [](std::string &b, uint64_t pg) { setWord(b, after(b, pg) + P::next, 0); }, 200, 0},
    {"a page's links are lost both ways (its neighbours still name it)",
     [](std::string &b, uint64_t pg) {
       const uint64_t mid = after(b, after(b, pg));
       setWord(b, mid + P::next, 0);
       setWord(b, mid + P::back, 0);
     },
     200, 0},
    {"the tree page names no list for the table",
     [](std::string &b, uint64_t pg) {
       const uint64_t tree = word(b, word(b, 23));
       for (unsigned k = 0; k < 256; k++)
         if (word(b, tree + 2 + 8 * k) == pg) setWord(b, tree + 2 + 8 * k, 0);
     },
     200, 0},
    {"a page's marker is lost (its four records with it)", [](std::string &b, uint64_t pg) { b[after(b, pg)] = 'x'; }, 196, 0},
};
}  // namespace

TEST(Salvage, DamageCostsWhatItHitsAndIsCounted) {
  eqxt::LogCapture quiet(255);
  TempDir dir;
  uint64_t page;
  makeSmall(dir.path("good.db"), &page);
  const std::string good = eqxt::readFile(dir.path("good.db"));
  for (const Damage &d : kDamage) {
    SCOPED_TRACE(d.what);
    std::string bytes = good;
    d.apply(bytes, page);
    ASSERT_NE(bytes == good, std::string(d.what) != "nothing");
    eqxt::writeFile(dir.path("bad.db"), bytes);
    const eqx_salvaged r = salvage(dir, dir.path("bad.db"));
    EXPECT_EQ(r.records, d.records);
    EXPECT_EQ(r.unread, d.unread);
    EXPECT_EQ(eqxt::readFile(dir.path("bad.db")), bytes) << "only read";
    Db back(dir.path("back.db").c_str());
    ASSERT_TRUE(back);
    EXPECT_EQ(eqx_verify(back.get()), 0);
  }
}

// Committed pages that only the commit log holds (a reader kept an older
// snapshot, and the writer was then killed) come back too; a log that is
// not the file's is left out.
TEST(Salvage, TheCommitLogIsTakenIn) {
  TempDir dir;
  const std::string path = dir.path("live.db");
  {
    Db db(path.c_str());
    uint64_t tbl;
    eqxt::makeTable(db.get(), "t", {{EQX_TU64, "n"}, {EQX_TSTR, "s"}}, &tbl);
  }
  eQX reader{};
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0);  // holds every commit in the log
  eQX *w = eqx_open(path.c_str());
  ASSERT_NE(w, nullptr);
  for (uint64_t n = 0; n < 10; n++) {
    const eqx_value v[2] = {{n, nullptr, 0}, {0, "synced", 0}};
    ASSERT_NE(eqx_dataInsert(w, 1, v, 0), 0u);
    ASSERT_EQ(eqx_sync(w), 0);
  }
  // What a kill leaves: the file and its log as they are now.
  const std::string crash = dir.path("crash.db");
  eqxt::writeFile(crash, eqxt::readFile(path));
  eqxt::writeFile(crash + "-log", eqxt::readFile(path + "-log"));
  eqx_close(w);
  eqx_close_v2(&reader);
  for (const std::string &from : {path, crash}) {
    const std::string to = from + ".salvaged";
    eqx_salvaged report{};
    ASSERT_EQ(eqx_salvage(from.c_str(), to.c_str(), &report), 0) << eqx_openError();
    EXPECT_EQ(report.records, 10u) << from;
    EXPECT_EQ(report.unread, 0u) << from;
  }
  // Another file's log beside it: left out (the file alone gives what it has).
  const std::string other = dir.path("other.db");
  {
    Db db(other.c_str());
    uint64_t tbl;
    eqxt::makeTable(db.get(), "other", {{EQX_TU32, "x"}}, &tbl);
    const eqx_value v[1] = {{7, nullptr, 0}};
    eqx_dataInsert(db.get(), 1, v, 0);
  }
  eqxt::writeFile(other + "-log", eqxt::readFile(crash + "-log"));
  eqxt::LogCapture log(100);
  eqx_salvaged report{};
  ASSERT_EQ(eqx_salvage(other.c_str(), dir.path("other.out").c_str(), &report), 0);
  EXPECT_EQ(report.records, 1u);
  EXPECT_TRUE(log.has("salvage: The commit log beside the file was left out")) << log.text();
}

// Free space is no record: a file whose removals and updates keep free
// heads, slots, texts and pages comes back with its live rows, nothing else.
TEST(Salvage, FreeSpaceIsNoRecord) {
  eqxt::LogCapture quiet(255);
  TempDir dir;
  const std::string path = dir.path("reused.db");
  Db db(path.c_str());
  eqxt::Workload w(db.get(), 400);
  for (int i = 0; i < 5000; i++) w.update();
  db.close();
  const eqx_salvaged r = salvage(dir, path);
  EXPECT_EQ(r.unread, 0u);
  EXPECT_EQ(r.records, w.rows.size());
  Db back(dir.path("back.db").c_str());
  w.checkCopy(back.get());
}
