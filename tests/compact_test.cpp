// Compaction: its source is only read, in memory and in a file, whatever
// the walk of its lists meets (a deleted record, one that moved to another
// table), and the copy holds what the source's walks give.
#include <algorithm>
#include <string>

#include "fixture.h"
#include "workload.h"

using eqxt::Db;
using eqxt::TempDir;

namespace {

// The records a walk of root list 0 gives for table t.
size_t filed(eQX *db, uint8_t t) {
  size_t n = 0;
  eqx_iter it;
  if (eqx_rlIterinit(db, 0, t, &it) != 0) return 0;
  while (eqx_rlIterate(&it, t) != 0) n++;
  return n;
}

// Where two images first differ; -1 when they are the same bytes.
long firstDifference(const std::string &a, const std::string &b) {
  if (a == b) return -1;
  const auto d = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return d.first - a.begin();
}

std::string image(const eQX *db) { return std::string(reinterpret_cast<const char *>(db->map), db->size); }

struct Stale {
  const char *what;
  void (*leave)(eQX *db, uint64_t rec, uint8_t t, uint8_t other);  // leaves rec's slot in t's list stale
};

const Stale kStale[] = {
    {"a deleted record", [](eQX *db, uint64_t rec, uint8_t t, uint8_t) { eqx_dataDel(db, rec, t); }},
    {"a record moved to another table",
     [](eQX *db, uint64_t rec, uint8_t t, uint8_t other) {
       eqx_dataDel(db, rec, t);
       eqx_dataMk(db, rec, other);
       eqx_rlAdd(db, rec, 0);
     }},
};

// Three records of "people" (with a key index), the middle one's slot left
// stale.
void fill(eQX *db, const Stale &c) {
  uint64_t tbl, otbl;
  const uint8_t t = eqxt::makeTable(db, "people", {{EQX_TU64, "id"}, {EQX_TSTR, "name"}}, &tbl);
  const uint8_t o = eqxt::makeTable(db, "other", {{EQX_TU64, "x"}, {EQX_TSTR, "y"}}, &otbl);
  eqx_kiMk(db, tbl, 0);
  uint64_t recs[3];
  for (uint64_t i = 0; i < 3; i++) {
    const eqx_value v[2] = {{i, nullptr, 0}, {0, "a name", 0}};
    recs[i] = eqx_dataInsert(db, t, v, 0);
  }
  c.leave(db, recs[1], t, o);
}

}  // namespace

TEST(Compact, TheSourceIsOnlyRead) {
  for (const Stale &c : kStale) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {  // in memory: every byte of the image as it was
      Db db;
      fill(db.get(), c);
      const std::string before = image(db.get());
      ASSERT_EQ(eqx_compact(db.get(), dir.path("mem.db").c_str()), 0) << eqx_openError();
      EXPECT_EQ(firstDifference(image(db.get()), before), -1);
    }
    const std::string path = dir.path("src.db");
    {  // in a file: what the next sync commits is what was there
      Db db(path.c_str());
      fill(db.get(), c);
      ASSERT_EQ(eqx_sync(db.get()), 0);
      const std::string before = eqxt::readFile(path);
      ASSERT_EQ(eqx_compact(db.get(), dir.path("file.db").c_str()), 0) << eqx_openError();
      ASSERT_EQ(eqx_sync(db.get()), 0);
      EXPECT_EQ(firstDifference(eqxt::readFile(path), before), -1);
    }
    Db copy(dir.path("file.db").c_str()), src(path.c_str());
    ASSERT_TRUE(copy && src);
    EXPECT_EQ(eqx_verify(copy.get()), 0);
    for (uint8_t t : {1, 2}) EXPECT_EQ(filed(copy.get(), t), filed(src.get(), t)) << "table " << int(t);
  }
}

// A compaction leaves free space out: the copy holds the live rows and
// keeps no free space, and is shorter.
TEST(Compact, LeavesFreeSpaceOut) {
  eqxt::TempDir dir;
  eqxt::Db db(dir.path("reused.db").c_str());
  eqxt::Workload w(db.get(), 400);
  for (int i = 0; i < 5000; i++) w.update();
  eqx_space before;
  ASSERT_EQ(eqx_spaceOf(db.get(), &before), 0);
  ASSERT_GT(before.freeBlocks, 0u);
  const std::string copy = dir.path("compact.db");
  ASSERT_EQ(eqx_compact(db.get(), copy.c_str()), 0) << eqx_openError();
  eqxt::Db back(copy.c_str());
  w.checkCopy(back.get());
  eqx_space after;
  ASSERT_EQ(eqx_spaceOf(back.get(), &after), 0);
  EXPECT_EQ(after.freeBlocks + after.freeLists + after.unreachable, 0u);
  EXPECT_LT(after.allocated, before.allocated - before.freeBlocks);
}
