// Key indexes: every find and ordered walk compared with a plain map of the
// records' current values, through inserts before and after the index is
// made, updates by every setter, deletes, duplicates, reopen, copy and
// read-only opens; conversions; damaged indexes.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "fixture.h"

using eqxt::Db;
using eqxt::LogCapture;
using eqxt::TempDir;

namespace {

// A table (id u64, age u16, name text) whose records' current values the
// test keeps beside the database.
struct People {
  eQX *db;
  uint8_t t = 0;
  uint64_t tbl = 0;
  std::map<uint64_t, uint64_t> id;         // record -> id
  std::map<uint64_t, uint16_t> age;        // record -> age
  std::map<uint64_t, std::string> name;    // record -> name (absent: no text)

  explicit People(eQX *d) : db(d) {
    t = eqx_tableFind(db, "people");
    if (t == 0) {
      t = eqx_tableMk(db, 3, "people");
      tbl = eqx_tableLoc(db, t);
      eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
      eqx_tfieldSet(db, tbl, 1, EQX_TU16, "age");
      eqx_tfieldSet(db, tbl, 2, EQX_TSTR, "name");
    }
    tbl = eqx_tableLoc(db, t);
  }
  uint64_t insert(uint64_t i, uint16_t a, const std::string *n, uint8_t nol = 0) {
    uint64_t rec = eqx_alloc(db, 10);
    eqx_dataMk(db, rec, t);
    eqx_dataSetU64(db, rec, tbl, 0, i);
    eqx_dataSetU16(db, rec, tbl, 1, a);
    if (n) eqx_dataSetS(db, rec, tbl, 2, n->c_str());
    eqx_rlAdd(db, rec, nol);
    id[rec] = i;
    age[rec] = a;
    if (n) name[rec] = *n;
    return rec;
  }
  void erase(uint64_t rec) {
    eqx_dataDel(db, rec, t);
    id.erase(rec);
    age.erase(rec);
    name.erase(rec);
  }
};

template <class K>
std::multimap<K, uint64_t> invert(const std::map<uint64_t, K> &m) {
  std::multimap<K, uint64_t> out;
  for (const auto &[rec, k] : m) out.emplace(k, rec);
  return out;
}

uint64_t numberOf(eQX *db, const People &p, uint8_t field, uint64_t rec) {
  return eqx_dataGetU64(db, rec, p.tbl, field);
}

// Every key the model holds is found (a record of that key), a few absent
// ones are not, and walks from several starting keys give exactly the
// model's records in key order.
void checkNumbers(eQX *db, const People &p, uint8_t field, const std::multimap<uint64_t, uint64_t> &want,
                  std::mt19937_64 &rng) {
  const uint64_t ix = eqx_kiGet(db, p.tbl, field);
  ASSERT_NE(ix, 0u);
  for (const auto &[k, rec] : want) {
    const uint64_t got = eqx_kiFindU64(db, ix, k);
    ASSERT_NE(got, 0u) << "key " << k;
    ASSERT_EQ(numberOf(db, p, field, got), k);
    ASSERT_TRUE(want.count(k));
  }
  for (int i = 0; i < 50; i++) {
    const uint64_t k = field == 0 ? 1000000000ull + rng() % 100000 : rng() % 65536;  // within the field's width
    if (want.count(k) == 0) {
      ASSERT_EQ(eqx_kiFindU64(db, ix, k), 0u) << "absent key " << k;
    }
  }
  std::vector<uint64_t> starts = {0, 1};
  for (int i = 0; i < 6 && !want.empty(); i++) {
    auto it = want.begin();
    std::advance(it, static_cast<long>(rng() % want.size()));
    starts.push_back(it->first);
    starts.push_back(it->first + 1);
  }
  const uint64_t widest = field == 1 ? 65535 : UINT64_MAX;  // a wider key would be cut to the field
  for (uint64_t from : starts) {
    if (from > widest) continue;
    eqx_kiter it;
    ASSERT_EQ(eqx_kiSeekU64(db, ix, from, &it), 0);
    std::vector<std::pair<uint64_t, uint64_t>> walk;
    for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) walk.emplace_back(numberOf(db, p, field, rec), rec);
    std::vector<std::pair<uint64_t, uint64_t>> model(want.lower_bound(from), want.end());
    ASSERT_EQ(walk.size(), model.size()) << "from " << from;
    for (size_t i = 1; i < walk.size(); i++) ASSERT_LE(walk[i - 1].first, walk[i].first) << "order from " << from;
    std::sort(walk.begin(), walk.end());
    std::sort(model.begin(), model.end());
    ASSERT_EQ(walk, model) << "from " << from;
  }
}

void checkTexts(eQX *db, const People &p, const std::multimap<std::string, uint64_t> &want, std::mt19937_64 &rng) {
  const uint64_t ix = eqx_kiGet(db, p.tbl, 2);
  ASSERT_NE(ix, 0u);
  for (const auto &[k, rec] : want) {
    const uint64_t got = eqx_kiFindS(db, ix, k.c_str());
    ASSERT_NE(got, 0u) << "text " << k;
    ASSERT_STREQ(eqx_dataGetS(db, got, p.tbl, 2), k.c_str());
  }
  for (const char *absent : {"", "zzzz", "name", "name 1x"})
    if (want.count(absent) == 0) {
      ASSERT_EQ(eqx_kiFindS(db, ix, absent), 0u) << absent;
    }
  std::vector<std::string> starts = {"", "name 5", "~"};
  for (int i = 0; i < 4 && !want.empty(); i++) {
    auto it = want.begin();
    std::advance(it, static_cast<long>(rng() % want.size()));
    starts.push_back(it->first);
  }
  for (const std::string &from : starts) {
    eqx_kiter it;
    ASSERT_EQ(eqx_kiSeekS(db, ix, from.c_str(), &it), 0);
    std::vector<std::pair<std::string, uint64_t>> walk;
    for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) walk.emplace_back(eqx_dataGetS(db, rec, p.tbl, 2), rec);
    std::vector<std::pair<std::string, uint64_t>> model(want.lower_bound(from), want.end());
    ASSERT_EQ(walk.size(), model.size()) << "from '" << from << "'";
    for (size_t i = 1; i < walk.size(); i++) ASSERT_LE(walk[i - 1].first, walk[i].first) << "order";
    std::sort(walk.begin(), walk.end());
    std::sort(model.begin(), model.end());
    ASSERT_EQ(walk, model);
  }
}

void checkAll(eQX *db, const People &p, std::mt19937_64 &rng) {
  checkNumbers(db, p, 0, invert(p.id), rng);
  std::map<uint64_t, uint64_t> ages(p.age.begin(), p.age.end());
  checkNumbers(db, p, 1, invert(ages), rng);
  checkTexts(db, p, invert(p.name), rng);
  EXPECT_EQ(eqx_verify(db), 0);
}

// Key indexes of the people's ids (field 0) and names (field 2).
void indexIdsAndNames(eQX *db, const People &p) {
  ASSERT_NE(eqx_kiMk(db, p.tbl, 0), 0u);
  ASSERT_NE(eqx_kiMk(db, p.tbl, 2), 0u);
}

// Both indexes hold exactly their records' keys, and the image is sound
// (checkAll, without the ages' index).
void expectExact(eQX *db, const People &p, std::mt19937_64 &rng, const char *why = "") {
  checkNumbers(db, p, 0, invert(p.id), rng);
  checkTexts(db, p, invert(p.name), rng);
  EXPECT_EQ(eqx_verify(db), 0) << why;
}

std::string randomName(std::mt19937_64 &rng) {
  static const char *const stems[] = {"name ", "https://example.org/a/very/long/common/prefix/", "", "Z"};
  return stems[rng() % 4] + std::to_string(rng() % 3000);
}

}  // namespace

// The model test: random work before and after the indexes are made, then
// reopen, copy and read-only.
TEST(KeyIndex, ModelOfInsertsUpdatesAndDeletes) {
  TempDir dir;
  const std::string path = dir.path("people.db");
  std::mt19937_64 rng(1122);
  eQX *db = eqx_open(path.c_str());
  ASSERT_NE(db, nullptr);
  People p(db);
  std::vector<uint64_t> recs;
  auto work = [&](int n) {
    for (int i = 0; i < n; i++) {
      const unsigned op = rng() % 10;
      if (op < 6 || recs.empty()) {
        const std::string nm = randomName(rng);
        const bool withName = rng() % 8 != 0;  // some records never get a text
        recs.push_back(p.insert(1000000000ull + rng() % 100000, static_cast<uint16_t>(rng() % 90),
                                withName ? &nm : nullptr, static_cast<uint8_t>(rng() % 2)));
        continue;
      }
      const uint64_t rec = recs[rng() % recs.size()];
      if (p.id.count(rec) == 0) continue;  // deleted
      switch (op) {
        case 6: {  // typed and raw number writes
          const uint64_t v = 1000000000ull + rng() % 100000;
          if (rng() % 2) eqx_dataSetU64(db, rec, p.tbl, 0, v);
          else eqx_dsu64(db, rec, p.tbl, 0, v);
          p.id[rec] = v;
          const uint16_t a = static_cast<uint16_t>(rng() % 90);
          if (rng() % 2) eqx_dataSetS(db, rec, p.tbl, 1, std::to_string(a).c_str());  // text into a number
          else eqx_dsu16(db, rec, p.tbl, 1, a);
          p.age[rec] = a;
          break;
        }
        case 7: {  // text writes, shorter and longer
          const std::string nm = randomName(rng);
          if (rng() % 2) eqx_dataSetS(db, rec, p.tbl, 2, nm.c_str());
          else eqx_dsstr(db, rec, p.tbl, 2, nm.c_str());
          p.name[rec] = nm;
          break;
        }
        case 8: {
          const uint32_t v = static_cast<uint32_t>(rng() % 50);  // a number into the text field
          eqx_dataSetU32(db, rec, p.tbl, 2, v);
          p.name[rec] = std::to_string(v);
          break;
        }
        default:
          p.erase(rec);
      }
    }
  };
  work(3000);
  for (uint8_t f = 0; f < 3; f++) {
    const uint64_t ix = eqx_kiMk(db, p.tbl, f);
    ASSERT_NE(ix, 0u);
    EXPECT_EQ(eqx_kiMk(db, p.tbl, f), ix) << "the existing index";
    EXPECT_EQ(eqx_kiGet(db, p.tbl, f), ix);
  }
  checkAll(db, p, rng);
  work(6000);
  checkAll(db, p, rng);
  eqx_close(db);

  db = eqx_open(path.c_str());  // reopened: the indexes are in the file
  ASSERT_NE(db, nullptr);
  p.db = db;
  checkAll(db, p, rng);
  work(2000);
  checkAll(db, p, rng);
  eQX *mem = eqx_copy(db, nullptr);
  ASSERT_NE(mem, nullptr);
  p.db = mem;
  checkAll(mem, p, rng);
  eqx_close(mem);
  eqx_close(db);

  eQX ro{};
  ASSERT_EQ(eqx_open_v2(&ro, path.c_str(), 1), 0);
  p.db = &ro;
  checkAll(&ro, p, rng);
  eqx_close_v2(&ro);
}

// Many equal keys, keys of every width, texts that share long prefixes and
// texts that are prefixes of others: the shapes whose keys tie longest.
TEST(KeyIndex, DuplicatesPrefixesAndWidths) {
  Db db;
  People p(db.get());
  std::mt19937_64 rng(7);
  ASSERT_NE(eqx_kiMk(db.get(), p.tbl, 0), 0u);
  ASSERT_NE(eqx_kiMk(db.get(), p.tbl, 1), 0u);
  ASSERT_NE(eqx_kiMk(db.get(), p.tbl, 2), 0u);
  const std::string longPrefix(300, 'p');
  for (int i = 0; i < 4000; i++) {
    std::string nm;
    switch (i % 4) {
      case 0: nm = longPrefix + std::to_string(i % 500); break;
      case 1: nm = std::string(static_cast<size_t>(i % 40), 'a'); break;  // prefixes of each other
      case 2: nm = "same"; break;
      default: nm = std::string(1, static_cast<char>(1 + i % 255));
    }
    const uint64_t id = i % 3 == 0 ? UINT64_MAX - static_cast<uint64_t>(i % 7) : static_cast<uint64_t>(i % 13);
    p.insert(id, static_cast<uint16_t>(i % 3 == 0 ? 65535 : 0), &nm);
  }
  checkAll(db.get(), p, rng);
  // Every record of one key, in a walk from that key.
  const uint64_t ix = eqx_kiGet(db.get(), p.tbl, 2);
  eqx_kiter it;
  ASSERT_EQ(eqx_kiSeekS(db.get(), ix, "same", &it), 0);
  int same = 0;
  for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0 && std::string(eqx_dataGetS(db.get(), rec, p.tbl, 2)) == "same";)
    same++;
  EXPECT_EQ(same, 1000);
}

// Keys are converted to the field's type as the setters convert values.
TEST(KeyIndex, KeysConvertLikeTheSetters) {
  Db db;
  People p(db.get());
  const std::string n42 = "42";
  const uint64_t a = p.insert(7, 300, &n42);
  const uint64_t ageIx = eqx_kiMk(db.get(), p.tbl, 1);
  const uint64_t nameIx = eqx_kiMk(db.get(), p.tbl, 2);
  const uint64_t idIx = eqx_kiMk(db.get(), p.tbl, 0);
  struct Case {
    const char *what;
    uint64_t got, want;
  } cases[] = {
      {"u64 into u16: its low bits", eqx_kiFindU64(db.get(), ageIx, 65536 + 300), a},
      {"text into u16", eqx_kiFindS(db.get(), ageIx, "  300abc"), a},
      {"negative text into u16 wraps", eqx_kiFindS(db.get(), ageIx, "-65236"), a},
      {"number into a text field: decimal", eqx_kiFindU64(db.get(), nameIx, 42), a},
      {"text into u64", eqx_kiFindS(db.get(), idIx, "7"), a},
      {"no such value", eqx_kiFindS(db.get(), idIx, "8"), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KeyIndex, RefusalsAndAFieldThatChangesType) {
  Db db;
  People p(db.get());
  LogCapture log(5);
  EXPECT_EQ(eqx_kiMk(db.get(), p.tbl, 3), 0u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_EFIELD);
  uint8_t t2 = eqx_tableMk(db.get(), 2, "untyped");
  EXPECT_EQ(eqx_kiMk(db.get(), eqx_tableLoc(db.get(), t2), 1), 0u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ETYPE);
  EXPECT_EQ(eqx_kiGet(db.get(), p.tbl, 0), 0u);
  const uint64_t ix = eqx_kiMk(db.get(), p.tbl, 0);
  ASSERT_NE(ix, 0u);
  eqx_tfieldSet(db.get(), p.tbl, 0, EQX_TU32, nullptr);  // retyped: the old index no longer answers
  EXPECT_EQ(eqx_kiGet(db.get(), p.tbl, 0), 0u);
  const uint64_t again = eqx_kiMk(db.get(), p.tbl, 0);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, ix);
  EXPECT_EQ(eqx_kiGet(db.get(), p.tbl, 0), again);
  eqx_kiter it;
  EXPECT_EQ(eqx_kiSeekU64(db.get(), 0, 1, &it), -1);
  EXPECT_EQ(eqx_kiNext(&it), 0u);
  EXPECT_EQ(eqx_kiFindU64(db.get(), p.tbl, 1), 0u) << "a table record is no index";
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
}

// Damage anywhere in an index is reported (code 16) and never followed out
// of the image; answers stay correct or absent, never wrong.
TEST(KeyIndex, DamagedIndexesAreReportedNeverFollowed) {
  Db db;
  People p(db.get());
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; i++) {
    const std::string nm = randomName(rng);
    p.insert(rng() % 5000, 1, &nm);
  }
  const uint64_t ix = eqx_kiMk(db.get(), p.tbl, 0);
  ASSERT_NE(ix, 0u);
  ASSERT_EQ(eqx_verify(db.get()), 0);
  const std::string clean(reinterpret_cast<char *>(db->map), db->size);
  const uint64_t end = eqxt::dataEnd(db.get());
  // Flip bytes inside the index's structures (everything allocated after the
  // records), one at a time.
  const uint64_t from = ix;
  int reported = 0, tries = 0;
  for (uint64_t off = from; off < end && tries < 400; off += 1 + rng() % 97, tries++) {
    std::memcpy(db->map, clean.data(), clean.size());
    db->map[off] ^= static_cast<uint8_t>(1 + rng() % 255);
    LogCapture quiet(255);
    const bool flagged = eqx_verify(db.get()) < 0;
    for (const auto &[rec, id] : p.id) {
      const uint64_t got = eqx_kiFindU64(db.get(), ix, id);
      if (got != 0) {
        ASSERT_EQ(eqx_dataGetU64(db.get(), got, p.tbl, 0), id) << "a wrong answer at " << off;
      }
    }
    eqx_kiter it;
    int n = 0;
    if (eqx_kiSeekU64(db.get(), ix, 0, &it) == 0)
      for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0 && n < 100000;) n++;
    ASSERT_LT(n, 100000) << "a walk that does not end at " << off;
    reported += flagged;
    eqx_errGet(db.get());
  }
  EXPECT_GT(reported, 0);
  std::memcpy(db->map, clean.data(), clean.size());
}

namespace {
// Every text a record holds is found (a record that holds it), and a walk
// from the smallest key is in key order and gives every record once.
void expectTextIndexRight(eQX *db, const People &p, const std::string &what) {
  const uint64_t ix = eqx_kiGet(db, p.tbl, 2);
  ASSERT_NE(ix, 0u) << what;
  for (const auto &[rec, nm] : p.name) {
    const uint64_t got = eqx_kiFindS(db, ix, nm.c_str());
    ASSERT_NE(got, 0u) << what << ": '" << nm << "' is held by record " << rec;
    ASSERT_EQ(p.name.at(got), nm) << what;
  }
  eqx_kiter it;
  ASSERT_EQ(eqx_kiSeekS(db, ix, "", &it), 0);
  std::vector<std::string> walked;
  std::set<uint64_t> given;
  for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) {
    ASSERT_TRUE(given.insert(rec).second) << what << ": record " << rec << " given twice";
    walked.push_back(p.name.at(rec));
  }
  ASSERT_TRUE(std::is_sorted(walked.begin(), walked.end())) << what << ": the walk leaves key order";
  ASSERT_EQ(walked.size(), p.name.size()) << what;
  ASSERT_EQ(eqx_verify(db), 0) << what;
}
}  // namespace

// Two sequences that gave wrong answers while entries were left stale:
// texts sharing their first 8 bytes ("person 1", "person 19"), and two texts
// of one length and one 32-bit hash; each change takes the old entry out.
TEST(KeyIndex, ChangedTextsLeaveNoStaleEntries) {
  {
    Db db;
    People p(db.get());
    eqx_kiMk(db.get(), p.tbl, 2);
    std::vector<uint64_t> recs;
    for (int i = 0; i < 120; i++) {
      const std::string nm = "person " + std::to_string(i);
      recs.push_back(p.insert(uint64_t(i), 1, &nm));
    }
    std::mt19937_64 rng(19);
    for (int step = 0; step < 600; step++) {
      const uint64_t rec = recs[rng() % recs.size()];
      const std::string nm = "person " + std::to_string(rng() % 200);
      eqx_dataSetS(db.get(), rec, p.tbl, 2, nm.c_str());
      p.name[rec] = nm;
      if (step % 50 == 0) expectTextIndexRight(db.get(), p, "step " + std::to_string(step));
    }
    expectTextIndexRight(db.get(), p, "shared prefixes");
  }
  {
    Db db;
    People p(db.get());
    eqx_kiMk(db.get(), p.tbl, 2);
    const std::string a = "name0539599", b = "name0722382";  // one length, one 32-bit FNV-1a hash
    const uint64_t first = p.insert(1, 1, &a), second = p.insert(2, 1, &a);
    eqx_dataSetS(db.get(), first, p.tbl, 2, b.c_str());
    p.name[first] = b;
    EXPECT_EQ(eqx_kiFindS(db.get(), eqx_kiGet(db.get(), p.tbl, 2), a.c_str()), second);
    EXPECT_EQ(eqx_kiFindS(db.get(), eqx_kiGet(db.get(), p.tbl, 2), b.c_str()), first);
    expectTextIndexRight(db.get(), p, "equal hashes");
  }
}

// A record deleted, made absent or set to the value it had: its entries
// follow, and eqx_verify finds no entry its record does not hold.
TEST(KeyIndex, EveryWritePathKeepsEntriesExact) {
  Db db;
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "v", {{EQX_TS32, "s"}, {EQX_TBYTES, "b"}, {EQX_TU8, "u"}}, &tbl);
  const uint64_t is = eqx_kiMk(db.get(), tbl, 0), ib = eqx_kiMk(db.get(), tbl, 1);
  std::vector<uint64_t> recs;
  for (int i = 0; i < 300; i++) {
    const std::string raw = std::string(1, '\0') + std::to_string(i % 40);
    const eqx_value v[3] = {{uint64_t(int64_t(i % 50 - 25)), nullptr, 0}, {0, raw.data(), uint32_t(raw.size())}, {1, nullptr, 0}};
    recs.push_back(eqx_dataInsert(db.get(), t, v, 0));
  }
  std::mt19937 rng(23);
  for (int step = 0; step < 2000; step++) {
    const uint64_t rec = recs[rng() % recs.size()];
    if (db->map[rec + 9] != t) continue;  // deleted
    switch (rng() % 6) {
      case 0: eqx_dataSetS32(db.get(), rec, tbl, 0, int32_t(rng() % 100) - 50); break;
      case 1: eqx_dataSetNull(db.get(), rec, tbl, int(rng() % 2)); break;
      case 2: eqx_dataSetS(db.get(), rec, tbl, 1, std::to_string(rng() % 60).c_str()); break;
      case 3: eqx_dataSetB(db.get(), rec, tbl, 1, "\0\0", 1 + rng() % 2); break;
      case 4: eqx_dataSetS32(db.get(), rec, tbl, 0, eqx_dataGetS32(db.get(), rec, tbl, 0)); break;  // the same value
      default:
        if (rng() % 4 == 0) eqx_dataDel(db.get(), rec, t);
    }
    if (step % 250 == 0) {
      ASSERT_EQ(eqx_verify(db.get()), 0) << "step " << step;
    }
  }
  ASSERT_EQ(eqx_verify(db.get()), 0);
  // Each index walked whole gives the records holding a value, once each.
  for (uint64_t ix : {is, ib}) {
    const uint8_t field = ix == is ? 0 : 1;
    size_t holding = 0;
    for (uint64_t rec : recs)
      holding += db->map[rec + 9] == t && eqx_dataIsNull(db.get(), rec, tbl, field) == 0;
    eqx_kiter it;
    ASSERT_EQ(field == 0 ? eqx_kiSeekU64(db.get(), ix, uint64_t(INT64_MIN), &it) : eqx_kiSeekB(db.get(), ix, "", 0, &it), 0);
    std::vector<uint64_t> all(holding + 1);
    EXPECT_EQ(eqx_kiNextn(&it, all.data(), static_cast<uint32_t>(all.size())), holding) << int(field);
    EXPECT_EQ(std::set<uint64_t>(all.begin(), all.begin() + static_cast<long>(holding)).size(), holding);
  }
}

// eqx_kiNextn gives what eqx_kiNext gives, in runs of any size.
TEST(KeyIndex, NextnEqualsNext) {
  Db db;
  People p(db.get());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; i++) {
    const std::string nm = randomName(rng);
    p.insert(rng() % 800, 1, &nm);
  }
  const uint64_t ix = eqx_kiMk(db.get(), p.tbl, 0);
  for (uint32_t run : {1u, 3u, 64u, 1000u}) {
    eqx_kiter a, b;
    ASSERT_EQ(eqx_kiSeekU64(db.get(), ix, 100, &a), 0);
    b = a;
    std::vector<uint64_t> one, many(run);
    for (uint64_t rec; (rec = eqx_kiNext(&a)) != 0;) one.push_back(rec);
    std::vector<uint64_t> batched;
    for (uint32_t got; (got = eqx_kiNextn(&b, many.data(), run)) != 0;) batched.insert(batched.end(), many.begin(), many.begin() + got);
    EXPECT_EQ(batched, one) << run;
    EXPECT_EQ(eqx_kiNextn(&b, many.data(), run), 0u);
  }
}

// An index an older writer made (no exact-entries bit, a stale entry) is
// read as before by a read-only open, and built anew by the first writable
// one; the header is never written through a tree word that names no whole
// tree page.
TEST(KeyIndex, OlderIndexesAreBuiltAnewAndDamageIsNotWrittenThrough) {
  TempDir dir;
  const std::string path = dir.path("old.db");
  uint64_t changed = 0;
  {
    Db db(path.c_str());
    People p(db.get());
    for (uint64_t i = 0; i < 500; i++) {
      const std::string nm = "n" + std::to_string(i);
      changed = p.insert(i, 1, &nm);
    }
    eqx_kiMk(db.get(), p.tbl, 0);
    // As an older writer left it: no exact bit, and a value changed with
    // its entry left behind.
    db->map[p.tbl + 10] &= static_cast<uint8_t>(~4u);
    eqxt::put64(db.get(), eqxt::get64(db.get(), changed + 1), 777);
  }
  {
    eQX ro{};
    ASSERT_EQ(eqx_open_v2(&ro, path.c_str(), 1), 0);
    const uint64_t tbl = eqx_tableLoc(&ro, 1), ix = eqx_kiGet(&ro, tbl, 0);
    EXPECT_EQ(eqx_kiFindU64(&ro, ix, 499), 0u) << "the stale entry is filtered as before";
    EXPECT_EQ(ro.map[tbl + 10] & 4, 0) << "a read-only open changes nothing";
    eqx_close_v2(&ro);
  }
  {
    Db db(path.c_str());
    const uint64_t tbl = eqx_tableLoc(db.get(), 1), ix = eqx_kiGet(db.get(), tbl, 0);
    EXPECT_EQ(db->map[tbl + 10] & 4, 4) << "built anew at the writable open";
    EXPECT_EQ(eqx_kiFindU64(db.get(), ix, 777), changed);
    EXPECT_EQ(eqx_kiFindU64(db.get(), ix, 499), 0u);
    EXPECT_EQ(eqx_verify(db.get()), 0);
  }
  // Root list 0's tree word names a block too short for a tree page.
  Db db;
  People p(db.get());
  const std::string nm = "x";
  p.insert(1, 1, &nm, 1);  // filed in root list 1 only
  const uint64_t rootPage = eqxt::get64(db.get(), 23);
  ASSERT_NE(rootPage, 0u);
  eqxt::put64(db.get(), rootPage, eqxt::dataEnd(db.get()) - 100);  // list 0's tree: past the cursor's reach
  const std::string header(reinterpret_cast<char *>(db->map), 39);
  LogCapture quiet(255);
  EXPECT_EQ(eqx_kiMk(db.get(), p.tbl, 0), 0u);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(db->map), 39), header) << "the header is as it was";
}

// A walk that changes the key of each record it is given (moving it past
// the end) goes on to the end: every record is given, none lost because its
// leaf changed under the walk.
TEST(KeyIndex, AWalkThatMovesEachRecordItIsGivenSeesThemAll) {
  for (bool text : {false, true}) {
    Db db;
    People p(db.get());
    std::vector<uint64_t> recs;
    for (uint64_t i = 0; i < 2000; i++) {
      const std::string nm = "k" + std::to_string(100000 + i);
      recs.push_back(p.insert(i, 1, &nm));
    }
    const uint8_t field = text ? 2 : 0;
    const uint64_t ix = eqx_kiMk(db.get(), p.tbl, field);
    eqx_kiter it;
    ASSERT_EQ(text ? eqx_kiSeekS(db.get(), ix, "", &it) : eqx_kiSeekU64(db.get(), ix, 0, &it), 0);
    std::set<uint64_t> given;
    int steps = 0;
    for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0 && steps < 10000; steps++) {
      given.insert(rec);
      if (text) {
        const std::string now = eqx_dataGetS(db.get(), rec, p.tbl, 2);
        if (now[0] == 'k') eqx_dataSetS(db.get(), rec, p.tbl, 2, ("z" + now).c_str());  // once
      } else if (eqx_dataGetU64(db.get(), rec, p.tbl, 0) < 1000000) {
        eqx_dataSetU64(db.get(), rec, p.tbl, 0, eqx_dataGetU64(db.get(), rec, p.tbl, 0) + 1000000);
      }
    }
    EXPECT_LT(steps, 10000) << text;
    EXPECT_EQ(given.size(), recs.size()) << (text ? "text" : "number") << ": records lost by the walk";
    EXPECT_EQ(eqx_verify(db.get()), 0);
  }
}

// A field retyped and typed back: its index, not kept meanwhile, is no
// longer vouched for; walks check its records and a writable open builds it
// anew.
TEST(KeyIndex, AFieldTypedBackDoesNotTrustItsOldIndex) {
  TempDir dir;
  const std::string path = dir.path("retyped.db");
  {
    Db db(path.c_str());
    People p(db.get());
    for (uint64_t i = 0; i < 200; i++) {
      const std::string nm = "n" + std::to_string(i);
      p.insert(i, 1, &nm);
    }
    const uint64_t ix = eqx_kiMk(db.get(), p.tbl, 0);
    eqx_tfieldSet(db.get(), p.tbl, 0, EQX_TU32, nullptr);
    for (const auto &[rec, id] : p.id) eqx_dataSetU32(db.get(), rec, p.tbl, 0, uint32_t(id + 1000));  // not indexed
    eqx_tfieldSet(db.get(), p.tbl, 0, EQX_TU64, nullptr);  // the old index answers again
    ASSERT_EQ(eqx_kiGet(db.get(), p.tbl, 0), ix);
    eqx_kiter it;
    ASSERT_EQ(eqx_kiSeekU64(db.get(), ix, 0, &it), 0);
    for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;)
      ASSERT_GE(eqx_dataGetU64(db.get(), rec, p.tbl, 0), 1000u) << "a walk gives no record under a key it left";
    EXPECT_EQ(eqx_kiFindU64(db.get(), ix, 5), 0u);
  }
  Db db(path.c_str());  // writable: built anew
  const uint64_t tbl = eqx_tableLoc(db.get(), 1);
  EXPECT_NE(eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 1005), 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

namespace {
// Every record of the table filed in either list that holds a value in
// field f is found by it (a record holding the key); the root's marker.
void expectFindsEveryValue(eQX *db, uint64_t tbl, uint8_t f, const std::string &what) {
  const uint64_t ix = eqx_kiGet(db, tbl, f);
  ASSERT_NE(ix, 0u) << what;
  const uint8_t t = 1;  // the fixture's one table
  for (uint8_t nol = 0; nol < 2; nol++) {
    eqx_iter it;
    ASSERT_EQ(eqx_rlIterinit(db, nol, t, &it), 0);
    for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) {
      const uint8_t type = eqx_tfieldType(db, tbl, f);
      if (type == EQX_TSTR) {
        const char *s = eqx_dataGetS(db, rec, tbl, f);
        if (s == nullptr) continue;
        const std::string want = s;
        const uint64_t got = eqx_kiFindS(db, ix, want.c_str());
        ASSERT_NE(got, 0u) << what << ": " << want;
        ASSERT_EQ(std::string(eqx_dataGetS(db, got, tbl, f)), want) << what;
      } else if (type == EQX_TBYTES) {
        uint32_t len = 0;
        const char *b = static_cast<const char *>(eqx_dataGetB(db, rec, tbl, f, &len));
        if (b == nullptr) continue;
        const std::string want(b, len);
        const uint64_t got = eqx_kiFindB(db, ix, want.data(), len);
        ASSERT_NE(got, 0u) << what;
        const char *g = static_cast<const char *>(eqx_dataGetB(db, got, tbl, f, &len));
        ASSERT_EQ(std::string(g, len), want) << what;
      } else {
        const uint64_t want = type == EQX_TS32 ? uint64_t(int64_t(eqx_dataGetS32(db, rec, tbl, f))) : eqx_dataGetU64(db, rec, tbl, f);
        const uint64_t got = eqx_kiFindU64(db, ix, want);
        ASSERT_NE(got, 0u) << what << ": " << want;
        ASSERT_EQ(type == EQX_TS32 ? uint64_t(int64_t(eqx_dataGetS32(db, got, tbl, f))) : eqx_dataGetU64(db, got, tbl, f), want);
      }
    }
  }
}

uint8_t rootMarker(eQX *db, uint64_t tbl, uint8_t f) { return db->map[eqxt::get64(db, eqx_kiGet(db, tbl, f) + 4)]; }
}  // namespace

// A file the release before the B+tree layout wrote (burst tries of a u64,
// a text, a byte string and a signed field, with changed and deleted
// records): a read-only open reads it as it is, a writable one builds every
// index anew as a B+tree with the same answers, and writes go on.
TEST(KeyIndex, TheBurstTrieLayoutIsReadAndBuiltAnew) {
  TempDir dir;
  const std::string path = dir.path("trie.db");
  const std::string fixture = eqxt::readFile(EQX_TEST_DATA "/trie-layout.db");
  ASSERT_FALSE(fixture.empty()) << "the fixture " EQX_TEST_DATA "/trie-layout.db";
  eqxt::writeFile(path, fixture);
  {
    eQX ro{};
    ASSERT_EQ(eqx_open_v2(&ro, path.c_str(), 1), 0);
    const uint64_t tbl = eqx_tableLoc(&ro, 1);
    for (uint8_t f = 0; f < 4; f++) {
      const uint8_t m = rootMarker(&ro, tbl, f);
      EXPECT_TRUE(m == 'T' || m == 'B') << "field " << int(f) << ": the old layout";
      expectFindsEveryValue(&ro, tbl, f, "read-only, field " + std::to_string(f));
    }
    EXPECT_EQ(eqx_verify(&ro), 0) << "every index answers its table";
    eQX *mem = eqx_copy(&ro, nullptr);  // a writable copy builds them anew, as a writable open does
    ASSERT_NE(mem, nullptr);
    for (uint8_t f = 0; f < 4; f++) {
      const uint8_t m = rootMarker(mem, tbl, f);
      EXPECT_TRUE(m == 'L' || m == 'N') << "copied, field " << int(f);
      expectFindsEveryValue(mem, tbl, f, "copied, field " + std::to_string(f));
    }
    EXPECT_EQ(eqx_verify(mem), 0);
    eqx_close(mem);
    eqx_close_v2(&ro);
  }
  EXPECT_EQ(eqxt::readFile(path), fixture) << "a read-only open writes nothing";
  Db db(path.c_str());
  const uint64_t tbl = eqx_tableLoc(db.get(), 1);
  for (uint8_t f = 0; f < 4; f++) {
    const uint8_t m = rootMarker(db.get(), tbl, f);
    EXPECT_TRUE(m == 'L' || m == 'N') << "field " << int(f) << ": built anew";
    expectFindsEveryValue(db.get(), tbl, f, "writable, field " + std::to_string(f));
  }
  EXPECT_EQ(eqx_verify(db.get()), 0);
  const uint64_t rec = eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 5017);  // record 17, changed
  ASSERT_NE(rec, 0u);
  eqx_dataSetU64(db.get(), rec, tbl, 0, 123456789);
  EXPECT_EQ(eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 123456789), rec);
  EXPECT_EQ(eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 5017), 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

// Enough records for inner pages over inner pages: inline and out-of-line
// texts sharing long prefixes, every kind of change, a transaction taken
// back; the index stays its records' exact keys throughout.
TEST(KeyIndex, ATreeOfSeveralLevelsStaysExact) {
  Db db;
  People p(db.get());
  ASSERT_NO_FATAL_FAILURE(indexIdsAndNames(db.get(), p));
  std::mt19937_64 rng(77);
  const auto name = [&] {
    const std::string stem = rng() % 5 == 0 ? std::string(60, 'x') + "/long/" : "a shared prefix of thirty-two b/";
    return stem + std::to_string(rng() % 20000);
  };
  std::vector<uint64_t> recs;
  for (int i = 0; i < 40000; i++) {
    const std::string nm = name();
    recs.push_back(p.insert(rng() % 30000, static_cast<uint16_t>(i), &nm));
  }
  const auto change = [&](int n) {
    for (int i = 0; i < n; i++) {
      const uint64_t rec = recs[rng() % recs.size()];
      if (p.id.count(rec) == 0) continue;
      switch (rng() % 4) {
        case 0: {
          const uint64_t v = rng() % 2 ? rng() : rng() % 30000;  // extreme numbers too
          eqx_dataSetU64(db.get(), rec, p.tbl, 0, v);
          p.id[rec] = v;
          break;
        }
        case 1: {
          const std::string nm = name();
          eqx_dataSetS(db.get(), rec, p.tbl, 2, nm.c_str());
          p.name[rec] = nm;
          break;
        }
        case 2:
          eqx_dataSetNull(db.get(), rec, p.tbl, 2);
          p.name.erase(rec);
          break;
        default:
          p.erase(rec);
      }
    }
  };
  change(20000);
  const uint64_t textRoot = eqxt::get64(db.get(), eqx_kiGet(db.get(), p.tbl, 2) + 4);
  ASSERT_EQ(db->map[textRoot], 'N');
  EXPECT_GE(db->map[textRoot + 1], 2) << "inner pages above inner pages";
  std::mt19937_64 crng(5);
  expectExact(db.get(), p, crng);
  const People before = p;
  ASSERT_EQ(eqx_txBegin(db.get()), 0);
  change(3000);
  ASSERT_EQ(eqx_txAbort(db.get()), 0);
  p = before;
  expectExact(db.get(), p, crng, "an aborted transaction takes its index changes back");
}

// Keys that come in rising order, each a few times, with now and then one
// below the highest, numbers and texts (which share their first bytes):
// files past the last entry of every level take a shortcut, the others the
// search; either way the indexes stay exact, over several levels, and an
// aborted run of rising keys leaves nothing.
TEST(KeyIndex, RisingKeysStayExact) {
  Db db;
  People p(db.get());
  ASSERT_NO_FATAL_FAILURE(indexIdsAndNames(db.get(), p));
  std::mt19937_64 rng(31);
  const auto text = [](uint64_t key) {
    char b[32];
    std::snprintf(b, sizeof b, "key %012llu", static_cast<unsigned long long>(key));
    return std::string(b);
  };
  for (uint64_t i = 0; i < 30000; i++) {
    const uint64_t key = i % 500 == 499 ? rng() % (i / 3 + 1) : i / 3;  // runs of three equal keys
    const std::string name = text(key);
    p.insert(key, static_cast<uint16_t>(i), &name);
  }
  std::mt19937_64 crng(8);
  expectExact(db.get(), p, crng);
  const People before = p;
  ASSERT_EQ(eqx_txBegin(db.get()), 0);
  for (uint64_t i = 30000; i < 33000; i++) {
    const std::string name = text(i);
    p.insert(i, 0, &name);
  }
  ASSERT_EQ(eqx_txAbort(db.get()), 0);
  p = before;
  expectExact(db.get(), p, crng);
}

// A walk beside inserts, deletes and changes of records it has not given
// yet: every record never touched is given exactly once, no record twice,
// and keys never go down; one step at a time and in runs.
TEST(KeyIndex, AWalkBesideWritesGivesEachUntouchedRecordOnce) {
  for (const uint32_t run : {1u, 7u}) {
    Db db;
    People p(db.get());
    const uint64_t ix = eqx_kiMk(db.get(), p.tbl, 0);
    std::mt19937_64 rng(run);
    std::vector<uint64_t> recs;
    for (int i = 0; i < 3000; i++) recs.push_back(p.insert(rng() % 100000, 1, nullptr));
    std::set<uint64_t> untouched(recs.begin(), recs.end()), given;
    eqx_kiter it;
    ASSERT_EQ(eqx_kiSeekU64(db.get(), ix, 0, &it), 0);
    uint64_t last = 0, got[7];
    for (uint32_t n; (n = eqx_kiNextn(&it, got, run)) != 0;) {
      for (uint32_t i = 0; i < n; i++) {
        ASSERT_TRUE(given.insert(got[i]).second) << "given twice";
        ASSERT_TRUE(p.id.count(got[i])) << "a deleted record";
        const uint64_t key = eqx_dataGetU64(db.get(), got[i], p.tbl, 0);
        ASSERT_GE(key, last) << "key order";
        last = key;
      }
      for (int w = 0; w < 2; w++) recs.push_back(p.insert(rng() % 100000, 1, nullptr));
      const uint64_t other = recs[rng() % recs.size()];
      if (given.count(other) || p.id.count(other) == 0) continue;
      untouched.erase(other);
      if (rng() % 2) {
        p.erase(other);
      } else {
        eqx_dataSetU64(db.get(), other, p.tbl, 0, rng() % 100000);
        p.id[other] = eqx_dataGetU64(db.get(), other, p.tbl, 0);
      }
    }
    for (uint64_t rec : untouched) ASSERT_TRUE(given.count(rec)) << "an untouched record was skipped (run " << run << ")";
    EXPECT_EQ(eqx_verify(db.get()), 0);
  }
}

// Deletions that empty most leaves while walks are under way: leaves join
// their neighbours and give their pages back, and every walk still gives
// each record it has not been given and that was never deleted, once, in
// key order. Long keys leave with their blocks. The index then takes the
// room of what is left.
TEST(KeyIndex, WalksBesideLeavesThatJoinAndGoAway) {
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "texts" : "numbers");
    Db db;
    People p(db.get());
    const uint8_t field = text ? 2 : 0;
    const uint64_t ix = eqx_kiMk(db.get(), p.tbl, field);
    std::mt19937_64 rng(text ? 41 : 42);
    std::vector<uint64_t> recs;
    for (int i = 0; i < 6000; i++) {
      const std::string nm = std::string(i % 3 ? 10 : 70, 'k') + std::to_string(rng() % 1000000);  // a third are long keys
      recs.push_back(p.insert(rng() % 1000000, 1, &nm));
    }
    eqx_space full;
    ASSERT_EQ(eqx_spaceOf(db.get(), &full), 0);
    std::set<uint64_t> untouched(recs.begin(), recs.end()), given;
    eqx_kiter it;
    ASSERT_EQ(text ? eqx_kiSeekS(db.get(), ix, "", &it) : eqx_kiSeekU64(db.get(), ix, 0, &it), 0);
    std::string last;
    uint64_t lastNum = 0;
    for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) {
      ASSERT_TRUE(given.insert(rec).second) << "given twice";
      ASSERT_TRUE(p.id.count(rec)) << "a deleted record";
      if (text) {
        const std::string key = p.name[rec];
        ASSERT_GE(key, last) << "key order";
        last = key;
      } else {
        ASSERT_GE(p.id[rec], lastNum) << "key order";
        lastNum = p.id[rec];
      }
      for (int k = 0; k < 3; k++) {  // ahead of the walk and behind it
        const uint64_t other = recs[rng() % recs.size()];
        if (p.id.count(other) == 0 || other == rec) continue;
        untouched.erase(other);
        ASSERT_EQ(eqx_dataRemove(db.get(), other, p.t), 0);
        p.id.erase(other);
        p.age.erase(other);
        p.name.erase(other);
      }
    }
    for (uint64_t rec : untouched) ASSERT_TRUE(given.count(rec)) << "an untouched record was skipped";
    ASSERT_EQ(eqx_verify(db.get()), 0);
    eqx_space few;
    ASSERT_EQ(eqx_spaceOf(db.get(), &few), 0);
    EXPECT_LT(few.keyIndexes * 2, full.keyIndexes) << p.id.size() << " of 6000 records left";
    std::mt19937_64 crng(5);
    if (text) checkTexts(db.get(), p, invert(p.name), crng);
    else checkNumbers(db.get(), p, 0, invert(p.id), crng);
  }
}

namespace {
int8_t cannotGrow(void *, uint64_t) { return -1; }
}  // namespace

// An insert whose key splits a full leaf and the root above it, the image
// unable to grow and from 0 to 9000 bytes left: wherever the space runs out
// (the record, the new leaf, the new root), the call changes nothing; with
// room, the index takes the key.
TEST(KeyIndex, ASplitThatRunsOutOfRoomChangesNothing) {
  int failures = 0, successes = 0;
  for (uint64_t left = 0; left <= 9000; left += 97) {
    Db db;
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "ids", {{EQX_TU64, "id"}}, &tbl);
    const uint64_t ix = eqx_kiMk(db.get(), tbl, 0);
    for (uint64_t i = 0; i < 226; i++) {  // ascending: one full leaf, the root
      const eqx_value v[1] = {{i, nullptr, 0}};
      ASSERT_NE(eqx_dataInsert(db.get(), t, v, 0), 0u);
    }
    const uint64_t root = eqxt::get64(db.get(), ix + 4);
    ASSERT_EQ(db->map[root], 'L');
    ASSERT_EQ(db->map[root + 2], 226) << "the leaf is full";
    const uint64_t end = eqxt::dataEnd(db.get());
    if (db->size < end + 10000) {
      ASSERT_EQ(eqx_mapMemResize(db.get(), end + 10000), 0);
    }
    db->resize = cannotGrow;
    eqxt::put64(db.get(), 7, db->size - left);
    const std::string before(reinterpret_cast<const char *>(db->map), db->size);
    LogCapture quiet(255);
    const eqx_value v[1] = {{1000, nullptr, 0}};
    const uint64_t rec = eqx_dataInsert(db.get(), t, v, 0);
    if (rec != 0) {
      successes++;
      EXPECT_EQ(eqx_kiFindU64(db.get(), ix, 1000), rec) << left;
      EXPECT_EQ(db->map[eqxt::get64(db.get(), ix + 4)], 'N') << "a new root above two leaves";
      EXPECT_EQ(eqx_verify(db.get()), 0) << left;
      continue;
    }
    failures++;
    const std::string now(reinterpret_cast<const char *>(db->map), db->size);
    ASSERT_EQ(now.compare(0, before.size(), before), 0) << left << " bytes left: the image differs";
    EXPECT_EQ(eqx_kiFindU64(db.get(), ix, 1000), 0u);
    eqxt::put64(db.get(), 7, end);  // the cursor where the records end: the rest was never used
    EXPECT_EQ(eqx_verify(db.get()), 0) << left;
  }
  EXPECT_GT(failures, 40);
  EXPECT_GT(successes, 0);
}

namespace {
// A write of an indexed field and the find of the value it writes.
struct FieldWrite {
  const char *what;
  uint8_t field;
  void (*write)(eQX *db, uint64_t rec, uint64_t tbl);
  uint64_t (*find)(eQX *db, uint64_t ix);
};

const FieldWrite kWrites[] = {
    {"eqx_dataSetU32 into u64", 0, [](eQX *db, uint64_t rec, uint64_t tbl) { eqx_dataSetU32(db, rec, tbl, 0, 77); },
     [](eQX *db, uint64_t ix) { return eqx_kiFindU64(db, ix, 77); }},
    {"eqx_dsu64", 0, [](eQX *db, uint64_t rec, uint64_t tbl) { eqx_dsu64(db, rec, tbl, 0, 78); },
     [](eQX *db, uint64_t ix) { return eqx_kiFindU64(db, ix, 78); }},
    {"eqx_dataSetNull, then eqx_dataSetU64", 0,
     [](eQX *db, uint64_t rec, uint64_t tbl) {
       eqx_dataSetNull(db, rec, tbl, 0);
       eqx_dataSetU64(db, rec, tbl, 0, 79);
     },
     [](eQX *db, uint64_t ix) { return eqx_kiFindU64(db, ix, 79); }},
    {"eqx_dataSetS into text", 1, [](eQX *db, uint64_t rec, uint64_t tbl) { eqx_dataSetS(db, rec, tbl, 1, "Ada"); },
     [](eQX *db, uint64_t ix) { return eqx_kiFindS(db, ix, "Ada"); }},
    {"eqx_dsstr", 1, [](eQX *db, uint64_t rec, uint64_t tbl) { eqx_dsstr(db, rec, tbl, 1, "Grace"); },
     [](eQX *db, uint64_t ix) { return eqx_kiFindS(db, ix, "Grace"); }},
    {"eqx_dataSetB into bytes", 2, [](eQX *db, uint64_t rec, uint64_t tbl) { eqx_dataSetB(db, rec, tbl, 2, "a\0b", 3); },
     [](eQX *db, uint64_t ix) { return eqx_kiFindB(db, ix, "a\0b", 3); }},
    {"eqx_dataSetF64 into f64", 3, [](eQX *db, uint64_t rec, uint64_t tbl) { eqx_dataSetF64(db, rec, tbl, 3, -2.5); },
     [](eQX *db, uint64_t ix) { return eqx_kiFindS(db, ix, "-2.5"); }},
};

// What a walk of the whole index gives, in key order.
std::vector<uint64_t> wholeIndex(eQX *db, uint64_t ix, uint8_t field) {
  eqx_kiter it;
  const int8_t seek = field == 0   ? eqx_kiSeekU64(db, ix, 0, &it)
                      : field == 3 ? eqx_kiSeekS(db, ix, "-inf", &it)
                                   : eqx_kiSeekB(db, ix, "", 0, &it);
  std::vector<uint64_t> out;
  if (seek != 0) return out;
  for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) out.push_back(rec);
  return out;
}

std::vector<uint64_t> filedIn(eQX *db, uint8_t nol, uint8_t t) {
  std::vector<uint64_t> out;
  eqx_iter it;
  if (eqx_rlIterinit(db, nol, t, &it) != 0) return out;
  for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) out.push_back(rec);
  return out;
}
}  // namespace

// An index holds the records filed under its table: a write to a record no
// root list files yet makes no entry, eqx_rlAdd makes it; a head deleted
// and made again is out of its lists until it is filed again. Finds, both
// walks and eqx_verify agree at every step.
TEST(KeyIndex, AnIndexHoldsTheRecordsFiledUnderItsTable) {
  using V = std::vector<uint64_t>;
  for (const FieldWrite &w : kWrites) {
    SCOPED_TRACE(w.what);
    Db db;
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "n"}, {EQX_TSTR, "s"}, {EQX_TBYTES, "b"}, {EQX_TF64, "x"}},
                                      &tbl);
    const uint64_t ix = eqx_kiMk(db.get(), tbl, w.field);
    const uint64_t rec = eqx_alloc(db.get(), 10);
    // Finds, walks of the index and of root list 1, and eqx_verify (before
    // the walk blanks what it skips) agree on whether rec is filed.
    const auto agree = [&](bool filed, const char *step) {
      SCOPED_TRACE(step);
      const V want = filed ? V{rec} : V{};
      EXPECT_EQ(w.find(db.get(), ix), filed ? rec : 0u);
      EXPECT_EQ(wholeIndex(db.get(), ix, w.field), want);
      EXPECT_EQ(eqx_verify(db.get()), 0);
      EXPECT_EQ(filedIn(db.get(), 1, t), want);
    };
    eqx_dataMk(db.get(), rec, t);
    w.write(db.get(), rec, tbl);
    agree(false, "made, not filed");
    eqx_rlAdd(db.get(), rec, 1);
    agree(true, "filed");
    eqx_dataDel(db.get(), rec, t);
    eqx_dataMk(db.get(), rec, t);  // the same head, its old slot still naming it
    w.write(db.get(), rec, tbl);
    agree(false, "made again");
    eqx_rlAdd(db.get(), rec, 1);
    agree(true, "filed again (the walk before blanked its old slot)");
  }
}
