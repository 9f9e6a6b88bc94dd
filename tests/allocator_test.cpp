// Space allocator: contiguous blocks, single-precision growth, failure,
// release and reallocation.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>


#include "fixture.h"
#include "workload.h"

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

using eqxt::kAsan;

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

namespace {
// Grows the image by room enough that nothing after it grows the image
// again, handed out: the cursor before it.
uint64_t roomAhead(eQX *db) {
  const uint64_t before = dataEnd(db);
  EXPECT_NE(eqx_alloc(db, 60000), 0u);
  return before;
}

// Blocks of every size class handed out over junk read as zeros, and no byte
// past them is cleared.
void expectClearedBlocks(eQX *db) {
  for (uint32_t n : {1u, 7u, 8u, 9u, 16u, 17u, 24u, 31u, 32u, 33u, 40u, 47u, 48u, 56u, 63u, 64u, 65u, 100u, 2058u, 4096u}) {
    const uint64_t loc = eqx_alloc(db, n);
    ASSERT_NE(loc, 0u);
    const std::string block(reinterpret_cast<const char *>(db->map + loc), n);
    EXPECT_EQ(block, std::string(n, '\0')) << n << " bytes";
    EXPECT_EQ(db->map[loc + n], 0xAB) << "the block of " << n << " ends where it should";
  }
}
}  // namespace

// A damaged file may hold anything past its cursor: fresh space still reads
// as zero, so making a record there works as on a sound file.
TEST(AllocatorFaults, JunkPastTheCursorIsClearedWhenHandedOut) {
  TempDir dir;
  const std::string path = dir.path("junk.db");
  {
    Db db(path.c_str());
    uint8_t t = eqx_tableMk(db.get(), 1, "t");
    eqx_tfieldSet(db.get(), eqx_tableLoc(db.get(), t), 0, EQX_TU64, "n");
    const uint64_t end = roomAhead(db.get());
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
  expectClearedBlocks(db.get());
}

// The same in a memory image, whose small blocks take the allocator's
// shortest path, and inside a transaction, where it is taken too.
TEST(AllocatorFaults, JunkPastTheCursorOfAMemoryImageIsClearedWhenHandedOut) {
  for (const bool tx : {false, true}) {
    SCOPED_TRACE(tx ? "in a transaction" : "outside");
    Db db(nullptr);
    ASSERT_TRUE(db);
    const uint64_t end = roomAhead(db.get());
    put64(db.get(), 7, end);
    std::memset(db->map + end, 0xAB, db->size - end);
    if (tx) {
      ASSERT_EQ(eqx_txBegin(db.get()), 0);
    }
    expectClearedBlocks(db.get());
    if (tx) {
      ASSERT_EQ(eqx_txCommit(db.get()), 0);
    }
  }
}

// Space handed out inside a transaction is zero again after an abort, up to
// the highest cursor handed out, even when a wild write put the header's
// cursor word back meanwhile.
TEST(AllocatorFaults, AbortZeroesWhatWasHandedOutPastAWrittenOverCursor) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    TempDir dir;
    Db db(file ? dir.path("wild.db").c_str() : nullptr);
    ASSERT_TRUE(db);
    const uint64_t start = roomAhead(db.get());
    put64(db.get(), 7, start);
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    uint64_t last = start;
    for (uint32_t n : {10u, 22u, 40u, 64u}) {
      const uint64_t loc = eqx_alloc(db.get(), n);
      ASSERT_NE(loc, 0u);
      std::memset(db->map + loc, 0xCD, n);  // straight into the map, as a caller may
      last = loc + n;
    }
    put64(db.get(), 7, start);  // the wild write
    ASSERT_EQ(eqx_txAbort(db.get()), 0);
    EXPECT_EQ(dataEnd(db.get()), start);
    EXPECT_EQ(std::count(db->map + start, db->map + last, 0), static_cast<std::ptrdiff_t>(last - start));
  }
}

// A wild write that puts the cursor back below where a transaction began
// lets the next blocks go over data from before it: the abort brings that
// data back byte for byte.
TEST(AllocatorFaults, AbortRestoresDataACursorWrittenBackLetBlocksClear) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    TempDir dir;
    Db db(file ? dir.path("back.db").c_str() : nullptr);
    ASSERT_TRUE(db);
    const uint64_t kept = eqx_alloc(db.get(), 64);
    ASSERT_NE(kept, 0u);
    std::memset(db->map + kept, 0x5C, 64);
    eqx_wrote(db.get(), kept, 64);
    roomAhead(db.get());
    const std::string before(reinterpret_cast<const char *>(db->map), db->size);
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    put64(db.get(), 7, kept);  // the wild write
    ASSERT_EQ(eqx_alloc(db.get(), 24), kept);
    ASSERT_EQ(eqx_alloc(db.get(), 40), kept + 24);
    ASSERT_EQ(eqx_txAbort(db.get()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(db->map), db->size), before);
  }
}

// ---- free space ------------------------------------------------------------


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
    eqxt::Workload w(db.get(), 2000);
    const uint64_t loaded = dataEnd(db.get());
    for (int i = 0; i < 20000; i++) w.update();
    const uint64_t settled = dataEnd(db.get());
    for (int round = 0; round < 10; round++) {
      ASSERT_EQ(eqx_txBegin(db.get()), 0);
      for (int i = 0; i < 4000; i++) w.update();
      ASSERT_EQ(eqx_txCommit(db.get()), 0);
      if (file) {
        ASSERT_EQ(eqx_sync(db.get()), 0);
      }
    }
    w.check();
    eqx_space sp;
    ASSERT_EQ(eqx_spaceOf(db.get(), &sp), 0);
    EXPECT_LT(dataEnd(db.get()), settled + settled / 20) << "loaded " << loaded << ", settled " << settled;
    EXPECT_LT(sp.freeBlocks + sp.freeLists, settled / 3);
    EXPECT_EQ(sp.unreachable, 0u);
  }
}

namespace {
eqx_space spaceOf(eQX *db) {
  eqx_space sp;
  EXPECT_EQ(eqx_spaceOf(db, &sp), 0);
  return sp;
}
}  // namespace

// Each kind of block the library gives back is taken again by the next
// block of its kind and length.
TEST(FreeSpace, EveryKindIsTakenAgain) {
  Db db;
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "id"}, {EQX_TSTR, "s"}, {EQX_TBYTES, "b"}}, &tbl);
  ASSERT_NE(eqx_kiMk(db.get(), tbl, 0), 0u);
  std::vector<uint64_t> recs;
  for (uint64_t i = 0; i < 600; i++) {
    const std::string s = "text " + std::to_string(i % 10);  // 6 bytes and a zero
    eqx_value v[3] = {{i, nullptr, 0}, {0, s.c_str(), 6}, {0, "\0bc", 3}};
    recs.push_back(eqx_dataInsert(db.get(), t, v, 0));
  }
  const auto slotOf = [&](uint64_t rec, uint8_t field) { return get64(db.get(), get64(db.get(), rec + 1) + (field == 1 ? 8 : 18) + 2); };
  // Texts and byte strings: a value of another length leaves its block to
  // the next value of the old length.
  const uint64_t text = slotOf(recs[0], 1), bytes = slotOf(recs[0], 2);
  eqx_dataSetS(db.get(), recs[0], tbl, 1, "a longer text");
  eqx_dataSetB(db.get(), recs[0], tbl, 2, "longer bytes", 12);
  EXPECT_NE(slotOf(recs[0], 1), text);
  eqx_value none[3] = {{9999, nullptr, 0}, {0, EQX_ABSENT, 0}, {0, EQX_ABSENT, 0}};
  const uint64_t fresh = eqx_dataInsert(db.get(), t, none, 0);
  eqx_dataSetS(db.get(), fresh, tbl, 1, "abcdef");
  eqx_dataSetB(db.get(), fresh, tbl, 2, "\0cd", 3);
  EXPECT_EQ(slotOf(fresh, 1), text);
  EXPECT_EQ(slotOf(fresh, 2), bytes);
  EXPECT_STREQ(eqx_dataGetS(db.get(), fresh, tbl, 1), "abcdef");
  // The record head, data block and slot of a removed record go to the
  // next record of the table; its head says how often it was reused.
  const uint64_t gone = recs[10], block = get64(db.get(), gone + 1);
  ASSERT_EQ(eqx_dataRemove(db.get(), gone, t), 0);
  const uint64_t end = dataEnd(db.get());  // the table's free chains are made
  EXPECT_EQ(eqx_dataRemove(db.get(), gone, t), -1) << "once";
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ENOREC);
  const std::string s = "again!";
  eqx_value v[3] = {{7777, nullptr, 0}, {0, s.c_str(), 6}, {0, "\0bc", 3}};
  const uint64_t made = eqx_dataInsert(db.get(), t, v, 0);
  EXPECT_EQ(made, gone);
  EXPECT_EQ(eqx_dataGeneration(db.get(), made), 1);
  EXPECT_EQ(eqx_dataGeneration(db.get(), recs[11]), 0);
  EXPECT_EQ(get64(db.get(), made + 1), block);
  EXPECT_EQ(dataEnd(db.get()), end) << "nothing new: head, data, texts and slot were free";
  EXPECT_EQ(eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 7777), made);
  EXPECT_EQ(eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 10), 0u);
  // Index pages: removing most records gives leaves back, and inserting
  // as many again takes them.
  const eqx_space full = spaceOf(db.get());
  for (size_t i = 20; i < recs.size(); i++) ASSERT_EQ(eqx_dataRemove(db.get(), recs[i], t), 0);
  const eqx_space few = spaceOf(db.get());
  EXPECT_LT(few.keyIndexes, full.keyIndexes);
  const uint64_t low = dataEnd(db.get());
  for (uint64_t i = 0; i < 580; i++) {
    eqx_value w[3] = {{100000 + i, nullptr, 0}, {0, "text 0", 6}, {0, "\0bc", 3}};
    ASSERT_NE(eqx_dataInsert(db.get(), t, w, 0), 0u);
  }
  EXPECT_EQ(dataEnd(db.get()), low) << "every block of the new records was free";
  const eqx_space again = spaceOf(db.get());
  EXPECT_EQ(again.listPages, full.listPages);
  EXPECT_EQ(again.unreachable, 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

// An aborted transaction, a rollback to a mark and a failed call give back
// the image byte for byte, free space and all, however much they freed
// and took again.
TEST(FreeSpace, TakenBackWithWhatGaveAndTook) {
  Db db;
  eqxt::Workload w(db.get(), 500);
  for (int i = 0; i < 3000; i++) w.update();  // free space in every chain the workload uses
  const std::string before(reinterpret_cast<const char *>(db->map), db->size);
  ASSERT_EQ(eqx_txBegin(db.get()), 0);
  eqxt::Workload copy = w;
  for (int i = 0; i < 3000; i++) copy.update();
  ASSERT_EQ(eqx_txAbort(db.get()), 0);
  ASSERT_GE(db->size, before.size());
  EXPECT_EQ(std::memcmp(db->map, before.data(), before.size()), 0);
  w.check();

  ASSERT_EQ(eqx_txBegin(db.get()), 0);
  for (int i = 0; i < 100; i++) w.update();
  const std::string marked(reinterpret_cast<const char *>(db->map), db->size);
  eqx_txmark mark;
  ASSERT_EQ(eqx_txMark(db.get(), &mark), 0);
  eqxt::Workload later = w;
  for (int i = 0; i < 1000; i++) later.update();
  ASSERT_EQ(eqx_txRollbackTo(db.get(), &mark), 0);
  EXPECT_EQ(std::memcmp(db->map, marked.data(), marked.size()), 0);
  ASSERT_EQ(eqx_txCommit(db.get()), 0);
  w.check();

}

// Damage to any byte of the free space's structures is refused or reported:
// the free space is then left unused, and no record ever loses a byte.
TEST(FreeSpace, DamageIsRefusedOrReported) {
  Db good;
  eqxt::Workload w(good.get(), 300);
  for (int i = 0; i < 2000; i++) w.update();
  // The free space's structures: the directory, the table chains' block and
  // the pages, each byte of their heads and live entries.
  struct Found {
    std::vector<uint64_t> heads, at;  // the first 24 bytes of each structure, the rest
    eQX *db;
  } found{{}, {}, good.get()};
  eqx_space sp;
  ASSERT_EQ(eqx_spaceEach(good.get(), &sp,
                          [](void *ctx, uint64_t loc, uint64_t len, uint8_t kind) {
                            auto *f = static_cast<Found *>(ctx);
                            if (kind != EQX_BFREELIST) return;
                            // A page's entries past its count are not read.
                            const uint64_t used = len == eqxt::kFreePage ? 24 + 16 * (f->db->map[loc + 4] | f->db->map[loc + 5] << 8) : len;
                            for (uint64_t b = 0; b < used; b++)
                              if (len != eqxt::kFreePage || b < 6 || b >= 8) (b < 24 ? f->heads : f->at).push_back(loc + b);  // bytes 6, 7: not read
                          },
                          &found),
            0);
  ASSERT_GT(found.at.size(), 1000u);
  // Every byte of the structures' heads (counts, chain words, markers) and
  // about 300 of the rest.
  std::vector<uint64_t> targets = found.heads;
  std::mt19937_64 pick(5);
  for (size_t k = 0; k < found.at.size(); k += 1 + pick() % (2 * (found.at.size() / 300))) targets.push_back(found.at[k]);
  const std::string image(reinterpret_cast<const char *>(good->map), good->size);
  std::mt19937_64 rng(3);
  unsigned reported = 0, tried = 0;
  for (size_t k = 0; k < targets.size(); k++) {
    Db db;
    ASSERT_EQ(db->resize(db.get(), image.size()), 0);
    std::memcpy(db->map, image.data(), image.size());
    const uint8_t was = db->map[targets[k]];
    db->map[targets[k]] = static_cast<uint8_t>(was ^ (1u << (rng() % 8)));
    tried++;
    eqxt::Workload on = w;
    on.db = db.get();
    LogCapture quiet(255);
    const bool bad = eqx_verify(db.get()) != 0;
    reported += bad;
    for (int i = 0; i < 300; i++) on.update();
    on.check(nullptr, false);  // every row as it should be, whatever the free space said
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "byte " << targets[k] << " damaged, " << int(was) << " to " << int(db->map[targets[k]]);
      return;
    }
  }
  EXPECT_GT(reported, tried / 2) << "most bytes of the structures matter";
}

// A file of an earlier release opens as before and keeps free space from
// its first write on; what it left behind before stays unreachable, and
// the free space outlives a close.
TEST(FreeSpace, AnOlderFileKeepsFreeSpaceFromItsFirstWrite) {
  TempDir dir;
  const std::string path = dir.path("old.db");
  eqxt::writeFile(path, eqxt::readFile(EQX_TEST_DATA "/trie-layout.db"));
  eqx_space was, now;
  uint64_t before = 0, records = 0;
  {
    Db db(path.c_str());
    ASSERT_TRUE(db);
    ASSERT_EQ(eqx_spaceOf(db.get(), &was), 0);
    EXPECT_EQ(was.freeBlocks + was.freeLists, 0u);
    const uint64_t tbl = eqx_tableLoc(db.get(), 1);
    eqx_iter it;
    std::vector<uint64_t> recs;
    ASSERT_EQ(eqx_rlIterinit(db.get(), 0, 1, &it), 0);
    for (uint64_t r; (r = eqx_rlIterate(&it, 1)) != 0;) recs.push_back(r);
    ASSERT_GT(recs.size(), 20u);
    before = was.tables[1].records;
    for (size_t i = 0; i < recs.size(); i += 2) ASSERT_EQ(eqx_dataRemove(db.get(), recs[i], 1), 0);
    for (size_t i = 1; i < recs.size(); i += 2) eqx_dataSetS(db.get(), recs[i], tbl, 1, "a text of some other length");
    ASSERT_EQ(eqx_spaceOf(db.get(), &now), 0);
    EXPECT_GT(now.freeBlocks, 0u);
    EXPECT_GE(now.unreachable, was.unreachable) << "what it left behind stays";
    records = now.tables[1].records;
    EXPECT_EQ(records, before - (recs.size() + 1) / 2);
  }
  Db again(path.c_str());
  eqx_space back;
  ASSERT_EQ(eqx_spaceOf(again.get(), &back), 0);
  EXPECT_EQ(back.freeBlocks, now.freeBlocks);
  EXPECT_EQ(back.tables[1].records, records);
  const eqx_value v[4] = {{1, nullptr, 0}, {0, "new", 3}, {0, "\0new", 4}, {2, nullptr, 0}};
  EXPECT_NE(eqx_dataInsert(again.get(), 1, v, 0), 0u);
  eqx_space last;
  ASSERT_EQ(eqx_spaceOf(again.get(), &last), 0);
  EXPECT_LT(last.freeBlocks, back.freeBlocks) << "the new record took free space";
  EXPECT_EQ(eqx_verify(again.get()), 0);
}
