// Space allocator: contiguous blocks, single-precision growth, failure,
// release and reallocation.
#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <random>

#include "fixture.h"

using eqxt::FileSizeLimit;

using eqxt::Db;
using eqxt::dataEnd;
using eqxt::get64;
using eqxt::LogCapture;
using eqxt::put64;
using eqxt::TempDir;

TEST(Allocator, BlocksAreContiguousFromTheHeader) {
  Db db;
  ASSERT_TRUE(db);
  EXPECT_EQ(eqx_alloc(db.get(), 13), 39u);
  EXPECT_EQ(dataEnd(db.get()), 52u);
  EXPECT_EQ(eqx_alloc(db.get(), 8), 52u);
  EXPECT_EQ(eqx_alloc(db.get(), 1), 60u);
  EXPECT_EQ(dataEnd(db.get()), 61u);
}

TEST(Allocator, GrowthSizes) {
  struct Case {
    uint64_t imageSize, cursor;
    uint32_t request;
    uint64_t grownTo;
  } cases[] = {
      {1000, 39, 2041, 3541},          // r + 1.5 x size
      {3541, 3500, 100, 5411},         // 100 + 5311.5, truncated
      {1000, 990, 10, 1510},           // ending exactly at the end still grows
      {16777217, 16777216, 1, 25165824},  // single-precision rounding
  };
  for (const Case &c : cases) {
    Db db;
    ASSERT_TRUE(db);
    if (c.imageSize > db->size) {
      ASSERT_EQ(db->resize(db.get(), c.imageSize), 0);
    }
    put64(db.get(), 7, c.cursor);
    LogCapture log(1);
    EXPECT_EQ(eqx_alloc(db.get(), c.request), c.cursor);
    EXPECT_EQ(db->size, c.grownTo) << c.imageSize << "+" << c.request;
    EXPECT_LT(dataEnd(db.get()), db->size);
    EXPECT_TRUE(log.has("MAP: Resizing map " + std::to_string(c.imageSize) + "->" +
                        std::to_string(c.grownTo) + "\n"));
  }
}

TEST(Allocator, FileImageGrowthIsPageFittedAndZero) {
  TempDir dir;
  Db db(dir.path("a.db").c_str());
  ASSERT_TRUE(db);
  put64(db.get(), 7, 60);
  uint64_t block = eqx_alloc(db.get(), 34564);
  EXPECT_EQ(block, 60u);
  EXPECT_EQ(db->size, 40960u);
  EXPECT_EQ(dataEnd(db.get()), 34624u);
  for (uint64_t i = block; i < block + 34564; i++) ASSERT_EQ(db->map[i], 0);
}

namespace {
int8_t refuseGrowth(void *, uint64_t) { return -1; }
}  // namespace

TEST(Allocator, FailedGrowthReturnsZeroAndChangesNothing) {
  Db db;
  ASSERT_TRUE(db);
  auto real = db->resize;
  db->resize = refuseGrowth;
  uint64_t end = dataEnd(db.get());
  LogCapture log(0);
  EXPECT_EQ(eqx_alloc(db.get(), 5000), 0u);
  EXPECT_EQ(dataEnd(db.get()), end);
  EXPECT_FALSE(log.has("alloc: Assuming"));
  db->resize = real;
  EXPECT_EQ(eqx_alloc(db.get(), 5000), end);  // the same request succeeds later
}

TEST(Allocator, ReadOnlyImageAllocatesInPlaceButNeverGrows) {
  TempDir dir;
  std::string path = dir.path("ro.db");
  { Db made(path.c_str()); }
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 1), 0);
  EXPECT_EQ(eqx_alloc(&db, 100), 39u);
  EXPECT_EQ(eqx_alloc(&db, 10000), 0u);
  EXPECT_EQ(db.err, EQX_EMAP);
  eqx_close_v2(&db);
  Db again(path.c_str());
  EXPECT_EQ(dataEnd(again.get()), 39u);  // the cursor moved only in memory
}

TEST(Allocator, FreeOnlyLogs) {
  Db db;
  uint64_t block = eqx_alloc(db.get(), 10);
  db->map[block] = 4;
  uint64_t end = dataEnd(db.get());
  LogCapture log(0);
  eqx_free(db.get(), block, 10);
  EXPECT_EQ(dataEnd(db.get()), end);
  EXPECT_EQ(db->map[block], 4);
  EXPECT_TRUE(log.has("ALLOC: Freeing 10 from location 39\n"));
  EXPECT_TRUE(log.has("alloc: free is not implemented\n"));
  EXPECT_TRUE(log.has("alloc:TODO: implement trash\n"));
  EXPECT_EQ(eqx_alloc(db.get(), 10), end);  // never handed out again
}

TEST(Allocator, ReallocMovesAndCopies) {
  Db db;
  uint64_t old = eqx_alloc(db.get(), 10);
  for (int i = 0; i < 10; i++) db->map[old + i] = uint8_t(i + 1);
  uint64_t end = dataEnd(db.get());
  uint64_t moved = eqx_ralloc(db.get(), old, 10, 20);
  EXPECT_EQ(moved, end);
  EXPECT_EQ(dataEnd(db.get()), end + 20);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(db->map[moved + i], i + 1);
    EXPECT_EQ(db->map[old + i], i + 1);  // the old bytes stay
    EXPECT_EQ(db->map[moved + 10 + i], 0);
  }
}

TEST(AllocatorDeath, ZeroSizesAreRefused) {
  Db db;
  EXPECT_DEATH(eqx_alloc(db.get(), 0), "eQX/allocator:[0-9]+: eqx_alloc: Assertion");
  EXPECT_DEATH(eqx_free(db.get(), 39, 0), "eqx_free: Assertion");
  EXPECT_DEATH(eqx_ralloc(db.get(), 39, 10, 10), "eqx_ralloc: Assertion");
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif
}  // namespace

TEST(AllocatorFaults, FileSizeLimitFailsTheGrowthAndKeepsTheData) {
  TempDir dir;
  std::string path = dir.path("limited.db");
  {
    Db db(path.c_str());
    ASSERT_TRUE(db);
    uint64_t text = eqx_alloc(db.get(), 13);
    std::memcpy(db->map + text, "Hello World!", 13);
    put64(db.get(), 31, text);
    uint64_t end = dataEnd(db.get());
    uint64_t size = db->size;
    {
      FileSizeLimit limit(64 * 1024);
      EXPECT_EQ(eqx_alloc(db.get(), 1 << 20), 0u);
    }
    EXPECT_EQ(db->err, EQX_ESYS);
    EXPECT_EQ(dataEnd(db.get()), end);
    EXPECT_EQ(db->size, size);
    EXPECT_STREQ(reinterpret_cast<char *>(db->map + text), "Hello World!");
  }
  Db again(path.c_str());
  ASSERT_TRUE(again);
  EXPECT_STREQ(reinterpret_cast<char *>(again->map + get64(again.get(), 31)), "Hello World!");
  EXPECT_EQ(eqx_verify(again.get()), 0);
  EXPECT_NE(eqx_alloc(again.get(), 1 << 20), 0u);  // without the limit it grows
}

TEST(AllocatorFaults, MemoryImageThatCannotGrowKeepsItsData) {
  if (kAsan) GTEST_SKIP() << "the sanitizer's allocator needs the address space";
  EXPECT_EXIT(
      {
        Db db;
        uint64_t block = eqx_alloc(db.get(), 64);
        db->map[block] = 42;
        rlimit r{};
        getrlimit(RLIMIT_AS, &r);
        r.rlim_cur = 512ull << 20;  // no room for a 4 GiB image
        setrlimit(RLIMIT_AS, &r);
        uint64_t end = dataEnd(db.get());
        bool ok = eqx_alloc(db.get(), 0xFFFFFFF0u) == 0 && db->err == EQX_ESYS &&
                  dataEnd(db.get()) == end && db->map[block] == 42 && db->size == 1000;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A damaged file may hold anything past its cursor: fresh space still reads
// as zero, so making a record there works as on a sound file.
TEST(AllocatorFaults, JunkPastTheCursorIsClearedWhenHandedOut) {
  TempDir dir;
  const std::string path = dir.path("junk.db");
  {
    Db db(path.c_str());
    uint8_t t = eqx_tableMk(db.get(), 1, "t");
    eqx_tfieldSet(db.get(), eqx_tableLoc(db.get(), t), 0, EQX_TU64, "n");
    const uint64_t end = eqxt::dataEnd(db.get());
    ASSERT_NE(eqx_alloc(db.get(), 60000), 0u);  // room enough that nothing below grows the file
    put64(db.get(), 7, end);
    std::memset(db->map + end, 0xAB, db->size - end);
  }
  Db db(path.c_str());
  ASSERT_TRUE(db);
  EXPECT_EQ(eqx_verify(db.get()), 0);
  const uint64_t rec = eqx_alloc(db.get(), 10);
  ASSERT_NE(rec, 0u);
  for (int k = 0; k < 10; k++) EXPECT_EQ(db->map[rec + k], 0) << k;
  eqx_dataMk(db.get(), rec, 1);
  EXPECT_EQ(eqx_dataGetU64(db.get(), rec, eqx_tableLoc(db.get(), 1), 0), 0u);
  eqx_rlAdd(db.get(), rec, 0);
  EXPECT_EQ(eqx_verify(db.get()), 0);
  EXPECT_EQ(eqx_errGet(db.get()), 0);
  for (uint32_t n : {1u, 7u, 8u, 9u, 16u, 17u, 24u, 31u, 32u, 33u, 100u, 2058u, 4096u}) {
    const uint64_t loc = eqx_alloc(db.get(), n);
    ASSERT_NE(loc, 0u);
    const std::string block(reinterpret_cast<const char *>(db->map + loc), n);
    EXPECT_EQ(block, std::string(n, '\0')) << n << " bytes";
    EXPECT_EQ(db->map[loc + n], 0xAB) << "the block of " << n << " ends where it should";
  }
}

// ---- free space ------------------------------------------------------------

namespace {
// The store-of-record workload: a table of (id with a key index, a number,
// a text of 8 to 64 bytes), updated at random: half the updates a new
// text, 40% a new number, 10% a deletion and an insertion of a new id.
// A model of every row checks each answer.
struct Workload {
  eQX *db;
  uint8_t table = 0;
  uint64_t tbl = 0, index = 0, nextId = 1;
  std::map<uint64_t, std::pair<uint32_t, std::string>> rows;  // id: number, text
  std::map<uint64_t, uint64_t> where;                         // id: record
  std::mt19937_64 rng{7};

  explicit Workload(eQX *d, unsigned n) : db(d) {
    table = eqxt::makeTable(db, "t", {{EQX_TU64, "id"}, {EQX_TU32, "num"}, {EQX_TSTR, "text"}}, &tbl);
    index = eqx_kiMk(db, tbl, 0);
    for (unsigned i = 0; i < n; i++) insert();
  }
  std::string text() {
    std::string s(8 + rng() % 57, ' ');
    for (char &c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }
  void insert() {
    const uint64_t id = nextId++;
    const std::string s = text();
    const auto num = static_cast<uint32_t>(rng());
    eqx_value v[3] = {{id, nullptr, 0}, {num, nullptr, 0}, {0, s.c_str(), static_cast<uint32_t>(s.size())}};
    const uint64_t rec = eqx_dataInsert(db, table, v, 0);
    ASSERT_NE(rec, 0u);
    rows[id] = {num, s};
    where[id] = rec;
  }
  uint64_t pick() {
    auto it = rows.lower_bound(1 + rng() % (nextId - 1));
    return it == rows.end() ? rows.begin()->first : it->first;
  }
  void update() {
    const uint64_t id = pick();
    const unsigned r = rng() % 10;
    if (r < 5) {
      rows[id].second = text();
      eqx_dataSetS(db, where[id], tbl, 2, rows[id].second.c_str());
    } else if (r < 9) {
      rows[id].first = static_cast<uint32_t>(rng());
      eqx_dataSetU32(db, where[id], tbl, 1, rows[id].first);
    } else {
      ASSERT_EQ(eqx_dataRemove(db, where[id], table), 0);
      rows.erase(id);
      where.erase(id);
      insert();
    }
  }
  // Every row as the model has it, found through the index; nothing else.
  void check() {
    for (const auto &[id, row] : rows) {
      const uint64_t rec = eqx_kiFindU64(db, index, id);
      ASSERT_EQ(rec, where[id]) << id;
      EXPECT_EQ(eqx_dataGetU32(db, rec, tbl, 1), row.first);
      EXPECT_STREQ(eqx_dataGetS(db, rec, tbl, 2), row.second.c_str());
    }
    eqx_iter it;
    ASSERT_EQ(eqx_rlIterinit(db, 0, table, &it), 0);
    size_t n = 0;
    while (eqx_rlIterate(&it, table) != 0) n++;
    EXPECT_EQ(n, rows.size());
    EXPECT_EQ(eqx_verify(db), 0);
  }
};
}  // namespace

// Under steady updates the image stays the size of its data: once the free
// space has filled (each length's free blocks wander as lengths come and
// go, by the square root of the updates), ten times as many updates grow it
// by little.
TEST(FreeSpace, SteadyUpdatesKeepTheImageFlat) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    TempDir dir;
    Db db(file ? dir.path("steady.db").c_str() : nullptr);
    ASSERT_TRUE(db);
    Workload w(db.get(), 2000);
    const uint64_t loaded = dataEnd(db.get());
    for (int i = 0; i < 20000; i++) w.update();
    const uint64_t settled = dataEnd(db.get());
    for (int round = 0; round < 10; round++) {
      ASSERT_EQ(eqx_txBegin(db.get()), 0);
      for (int i = 0; i < 4000; i++) w.update();
      ASSERT_EQ(eqx_txCommit(db.get()), 0);
      if (file) ASSERT_EQ(eqx_sync(db.get()), 0);
    }
    w.check();
    eqx_space sp;
    ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
    EXPECT_LT(dataEnd(db.get()), settled + settled / 20) << "loaded " << loaded << ", settled " << settled;
    EXPECT_LT(sp.freeBlocks + sp.freeLists, settled / 3);
    EXPECT_EQ(sp.unreachable, 0u);
  }
}
