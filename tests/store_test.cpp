// Atomic calls and transactions: a call that fails changes nothing, at every
// point it can fail; abort restores the image byte for byte; a full disk or
// a file size limit in the middle of indexed inserts costs only that call.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "../fuzz/sample.h"
#include "../fuzz/walk.h"
#include "fixture.h"

using eqxt::Db;
using eqxt::LogCapture;
using eqxt::TempDir;

namespace {

// A people table (id u64 keyed, age u16, name text keyed) with n records.
struct People {
  uint8_t t = 0;
  uint64_t tbl = 0;
  People() = default;
  People(eQX *db, unsigned n) {
    t = eqxt::makeTable(db, "people", {{EQX_TU64, "id"}, {EQX_TU16, "age"}, {EQX_TSTR, "name"}}, &tbl);
    eqx_kiMk(db, tbl, 0);
    eqx_kiMk(db, tbl, 2);
    for (unsigned i = 0; i < n; i++) insert(db, i);
  }
  uint64_t insert(eQX *db, uint64_t id) const {
    const std::string name = "person " + std::to_string(id);
    const eqx_value v[3] = {{id, nullptr, 0}, {id % 90, nullptr, 0}, {0, name.c_str(), 0}};
    return eqx_dataInsert(db, t, v, 0);
  }
};

std::string image(const eQX *db) { return std::string(reinterpret_cast<const char *>(db->map), db->size); }

// The image as it was, the grown tail zero.
void expectRestored(const eQX *db, const std::string &before, const std::string &what) {
  ASSERT_GE(db->size, before.size()) << what;
  const std::string now = image(db);
  EXPECT_TRUE(now.compare(0, before.size(), before) == 0) << what << ": the image differs";
  EXPECT_EQ(now.find_first_not_of('\0', before.size()), std::string::npos) << what << ": the grown tail is not zero";
}

// Every record of the table, found through both key indexes.
void expectIndexed(eQX *db, const People &p, uint64_t n, const std::string &what) {
  const uint64_t byId = eqx_kiGet(db, p.tbl, 0), byName = eqx_kiGet(db, p.tbl, 2);
  ASSERT_NE(byId, 0u) << what;
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t rec = eqx_kiFindU64(db, byId, i);
    ASSERT_NE(rec, 0u) << what << ": record " << i;
    ASSERT_EQ(eqx_kiFindS(db, byName, ("person " + std::to_string(i)).c_str()), rec) << what << ": record " << i;
  }
  EXPECT_EQ(eqx_kiFindU64(db, byId, n), 0u) << what << ": a record that was never made";
  EXPECT_EQ(eqx_verify(db), 0) << what;
}

int8_t noGrowth(void *, uint64_t) { return -1; }

// A full disk: the growth fails with its code, as a file's does.
int8_t fullDisk(void *db, uint64_t) {
  errno = ENOSPC;
  eqx_errSetSys(static_cast<eQX *>(db));
  return -1;
}

// One call run with the cursor `left` bytes before the image's end and
// growth failing through `grow`: a success leaves an image that verifies,
// a failure the image as it was (*failures or *successes counts it).
void runAtRoom(eQX *db, uint64_t left, int8_t (*grow)(void *, uint64_t), const std::string &what,
               const std::function<bool()> &call, int *failures, int *successes) {
  const uint64_t end = eqxt::dataEnd(db);
  if (db->size < end + 5000) {
    ASSERT_EQ(eqx_mapMemResize(db, end + 5000), 0);
  }
  db->resize = grow;
  eqxt::put64(db, 7, db->size - left);
  const std::string before = image(db);
  LogCapture quiet(255);
  if (call()) {
    ++*successes;
    EXPECT_EQ(eqx_verify(db), 0) << what;
    return;
  }
  ++*failures;
  expectRestored(db, before, what);
}

}  // namespace

// Each writing call, with the image unable to grow and from 0 to 4200 bytes
// left before its end: wherever the call runs out of space, it either
// succeeds whole or leaves every byte as it was.
TEST(Atomic, AFailedCallChangesNothingWhereverItFails) {
  struct Call {
    const char *what;
    std::function<bool(eQX *, const People &)> run;  // true when it reports success
  } calls[] = {
      {"insert", [](eQX *db, const People &p) { return p.insert(db, 1000) != 0; }},
      {"insertn",
       [](eQX *db, const People &p) {
         std::vector<std::string> names(8);
         std::vector<eqx_value> v(24);
         for (int i = 0; i < 8; i++) {
           names[i] = "batch " + std::to_string(i);
           v[i * 3] = {uint64_t(2000 + i), nullptr, 0};
           v[i * 3 + 2] = {0, names[i].c_str(), 0};
         }
         return eqx_dataInsertn(db, p.t, v.data(), 8, 0, nullptr) == 8;
       }},
      {"longer text",
       [](eQX *db, const People &p) {
         eqx_dataSetS(db, eqx_kiFindU64(db, eqx_kiGet(db, p.tbl, 0), 3), p.tbl, 2, std::string(300, 'x').c_str());
         return eqx_errGet(db) == 0;
       }},
      {"table", [](eQX *db, const People &) { return eqx_tableMk(db, 2, "a table with a long name") != 0; }},
      {"key index", [](eQX *db, const People &p) { return eqx_kiMk(db, p.tbl, 1) != 0; }},
      {"list appends",
       [](eQX *db, const People &p) {
         return eqx_liAddn(db, eqx_rlGetli(db, 0, p.t), 9, nullptr) == 9;
       }},
      {"filing", [](eQX *db, const People &p) {
         eqx_rlAdd(db, eqx_kiFindU64(db, eqx_kiGet(db, p.tbl, 0), 5), 1);
         return eqx_errGet(db) == 0;
       }},
      // The typed table beside it: byte strings, absent values (whose marks
      // move a record's data), every index of it kept.
      {"typed insert",
       [](eQX *db, const People &) {
         const uint8_t t = eqx_tableFind(db, "typed");
         const std::string raw(200, '\0');
         const eqx_value v[6] = {{1, nullptr, 0}, {0, EQX_ABSENT, 0}, {0, EQX_ABSENT, 0},
                                 {0, raw.data(), 200}, {0, EQX_ABSENT, 0}, {0, "t", 0}};
         return eqx_dataInsert(db, t, v, 0) != 0;
       }},
      {"longer bytes",
       [](eQX *db, const People &) {
         const uint64_t tbl = eqx_tableLoc(db, eqx_tableFind(db, "typed"));
         const uint64_t rec = eqx_kiFindU64(db, eqx_kiGet(db, tbl, 1), uint64_t(int64_t(-1000003)));
         const std::string raw(300, '\x01');
         eqx_dataSetB(db, rec, tbl, 3, raw.data(), 300);
         return rec != 0 && eqx_errGet(db) == 0;
       }},
      {"absent value",
       [](eQX *db, const People &) {
         const uint64_t tbl = eqx_tableLoc(db, eqx_tableFind(db, "typed"));
         const uint64_t rec = eqx_kiFindU64(db, eqx_kiGet(db, tbl, 1), uint64_t(int64_t(-2000006)));
         eqx_dataSetNull(db, rec, tbl, 2);
         return rec != 0 && eqx_errGet(db) == 0;
       }},
  };
  for (const Call &c : calls) {
    int failures = 0, successes = 0;
    for (uint64_t left = 0; left <= 4200; left += 7) {
      Db db;
      People p(db.get(), 30);
      eqxsample::buildTyped(db.get(), 4, true);
      eqx_errGet(db.get());
      runAtRoom(db.get(), left, noGrowth, std::string(c.what) + ", " + std::to_string(left) + " bytes left",
                [&] { return c.run(db.get(), p); }, &failures, &successes);
    }
    EXPECT_GT(failures, 0) << c.what;
    EXPECT_GT(successes, 0) << c.what;
  }
}

// The calls of the four-call insert into a table with no index, in an image
// that keeps no free space, open no unit where they can fail only before
// their first write: each still succeeds whole or leaves every byte as it
// was, wherever the disk fills (and so does filing where free space is
// kept, which opens one).
TEST(Atomic, APlainInsertsCallsFailWhole) {
  struct Call {
    const char *what;
    std::function<bool(eQX *, uint8_t, uint64_t, uint64_t)> run;  // (db, table, its record, a fresh head)
  } calls[] = {
      {"allocation", [](eQX *db, uint8_t, uint64_t, uint64_t) { return eqx_alloc(db, 10) != 0; }},
      {"record made",
       [](eQX *db, uint8_t t, uint64_t, uint64_t head) {
         eqx_dataMk(db, head, t);
         return eqx_errGet(db) == 0;
       }},
      {"first text",  // the last record's, which has none
       [](eQX *db, uint8_t t, uint64_t rec, uint64_t) {
         eqx_dataSetS(db, rec, eqx_tableLoc(db, t), 2, std::string(100, 'y').c_str());
         return eqx_errGet(db) == 0;
       }},
      {"filing (a new list page)",
       [](eQX *db, uint8_t, uint64_t, uint64_t head) {
         eqx_rlAdd(db, head, 0);
         return eqx_errGet(db) == 0;
       }},
      {"filing in a new root list",
       [](eQX *db, uint8_t, uint64_t, uint64_t head) {
         eqx_rlAdd(db, head, 1);
         return eqx_errGet(db) == 0;
       }},
      {"filing with free space kept",  // a text's old block: a new list page is asked of free space first
       [](eQX *db, uint8_t, uint64_t, uint64_t head) {
         eqx_rlAdd(db, head, 0);
         return eqx_errGet(db) == 0;
       }},
  };
  for (const Call &c : calls) {
    int failures = 0, successes = 0;
    for (uint64_t left = 0; left <= 4200; left += 7) {
      Db db;
      uint64_t tbl = 0;
      const uint8_t t = eqxt::makeTable(db.get(), "plain", {{EQX_TU64, "a"}, {EQX_TU16, "b"}, {EQX_TSTR, "c"}}, &tbl);
      uint64_t rec = 0;
      for (int i = 0; i < 4; i++) {  // one full list page
        rec = eqx_alloc(db.get(), 10);
        eqx_dataMk(db.get(), rec, t);
        eqx_dataSetU64(db.get(), rec, tbl, 0, i);
        if (i < 3) eqx_dataSetS(db.get(), rec, tbl, 2, "text");
        eqx_rlAdd(db.get(), rec, 0);
      }
      const uint64_t head = eqx_alloc(db.get(), 10);
      if (std::string(c.what).rfind("filing", 0) == 0) eqx_dataMk(db.get(), head, t);
      if (std::string(c.what) == "filing with free space kept") {
        eqx_iter it;
        eqx_rlIterinit(db.get(), 0, t, &it);
        eqx_dataSetS(db.get(), eqx_rlIterate(&it, t), tbl, 2, "a longer text");
        ASSERT_EQ(eqx_errGet(db.get()), 0);
      }
      ASSERT_EQ(eqx_errGet(db.get()), 0);
      runAtRoom(db.get(), left, fullDisk, std::string(c.what) + ", " + std::to_string(left) + " bytes left",
                [&] { return c.run(db.get(), t, rec, head); }, &failures, &successes);
    }
    EXPECT_GT(failures, 0) << c.what;
    EXPECT_GT(successes, 0) << c.what;
  }
}

// A root list whose tree page is damaged: filing stores its code and
// changes nothing, though the list it then makes would have fit.
TEST(Atomic, FilingUnderADamagedTreePageChangesNothing) {
  Db db;
  uint64_t tbl = 0;
  const uint8_t t = eqxt::makeTable(db.get(), "plain", {{EQX_TU64, "a"}}, &tbl);
  const uint64_t a = eqx_alloc(db.get(), 10);
  eqx_dataMk(db.get(), a, t);
  eqx_rlAdd(db.get(), a, 0);
  const uint64_t tree = eqxt::get64(db.get(), eqxt::get64(db.get(), 23));  // the root page's first word
  ASSERT_NE(tree, 0u);
  const uint64_t b = eqx_alloc(db.get(), 10);
  eqx_dataMk(db.get(), b, t);
  db->map[tree] ^= 0xFF;  // its marker byte
  const std::string before = image(db.get());
  ASSERT_EQ(eqx_errGet(db.get()), 0);
  LogCapture quiet(255);
  eqx_rlAdd(db.get(), b, 0);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ECORRUPT);
  expectRestored(db.get(), before, "filing under a damaged tree page");
}

TEST(Transaction, AbortRestoresTheImageByteForByte) {
  TempDir dir;
  for (bool file : {false, true}) {
    const std::string path = dir.path("tx.db");
    Db db(file ? path.c_str() : nullptr);
    People p(db.get(), 200);
    ASSERT_EQ(eqx_sync(db.get()), 0);
    const std::string before = image(db.get());
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    EXPECT_EQ(eqx_txOpen(db.get()), 1);
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; i++) {
      const uint64_t rec = eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), p.tbl, 0), rng() % 200);
      if (rec == 0) continue;  // deleted already
      switch (rng() % 5) {
        case 0: p.insert(db.get(), 200 + i); break;
        case 1: eqx_dataSetS(db.get(), rec, p.tbl, 2, ("renamed " + std::to_string(i)).c_str()); break;
        case 2: eqx_dataSetU16(db.get(), rec, p.tbl, 1, static_cast<uint16_t>(i)); break;
        case 3: eqx_rlAdd(db.get(), rec, 1); break;
        default: eqx_dataDel(db.get(), rec, p.t); break;
      }
    }
    eqx_kiMk(db.get(), p.tbl, 1);
    eqx_tableMk(db.get(), 1, "made in the transaction");
    ASSERT_EQ(eqx_errGet(db.get()), 0);
    ASSERT_EQ(eqx_txAbort(db.get()), 0);
    EXPECT_EQ(eqx_txOpen(db.get()), 0);
    expectRestored(db.get(), before, file ? "file" : "memory");
    expectIndexed(db.get(), p, 200, "after the abort");
    // A commit keeps what the transaction did.
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    for (int i = 200; i < 300; i++) ASSERT_NE(p.insert(db.get(), i), 0u);
    ASSERT_EQ(eqx_txCommit(db.get()), 0);
    expectIndexed(db.get(), p, 300, "after the commit");
    db.close();
    std::filesystem::remove(path);
  }
}

TEST(Transaction, RefusalsAndTheirCodes) {
  Db db;
  LogCapture log(3);
  EXPECT_EQ(eqx_txCommit(db.get()), -1);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ETX);
  EXPECT_EQ(eqx_txAbort(db.get()), -1);
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ETX);
  ASSERT_EQ(eqx_txBegin(db.get()), 0);
  EXPECT_EQ(eqx_txBegin(db.get()), -1) << "no nesting";
  EXPECT_EQ(eqx_errGet(db.get()), EQX_ETX);
  EXPECT_EQ(eqx_txOpen(db.get()), 1) << "the first stays open";
  EXPECT_EQ(eqx_txCommit(db.get()), 0);
  EXPECT_TRUE(log.has("tx: No transaction is open\n"));
  EXPECT_TRUE(log.has("tx: A transaction is open already\n"));
  EXPECT_STREQ(eqx_errText(EQX_ETX), "no transaction is open, or one is open already");

  TempDir dir;
  const std::string path = dir.path("ro.db");
  Db(path.c_str()).close();
  eQX ro{};
  ASSERT_EQ(eqx_open_v2(&ro, path.c_str(), 1), 0);
  EXPECT_EQ(eqx_txBegin(&ro), -1);
  EXPECT_EQ(eqx_errGet(&ro), EQX_EMAP);
  eqx_close_v2(&ro);
}

// A failing call inside a transaction is taken back alone: the calls before
// it stay, and the transaction commits them.
TEST(Transaction, AFailedCallInsideIsTakenBackAlone) {
  Db db;
  People p(db.get(), 10);
  ASSERT_EQ(eqx_txBegin(db.get()), 0);
  for (int i = 10; i < 20; i++) ASSERT_NE(p.insert(db.get(), i), 0u);
  const uint64_t end = eqxt::dataEnd(db.get());
  db->resize = noGrowth;
  eqxt::put64(db.get(), 7, db->size - 30);  // room for a record head, not for the rest
  const std::string before = image(db.get());
  EXPECT_EQ(p.insert(db.get(), 99), 0u);
  EXPECT_EQ(eqx_txOpen(db.get()), 1);
  expectRestored(db.get(), before, "the failed call");
  eqxt::put64(db.get(), 7, end);
  db->resize = eqx_mapMemResize;
  ASSERT_EQ(eqx_txCommit(db.get()), 0);
  expectIndexed(db.get(), p, 20, "after the commit");
}

// Closing a file handle with a transaction open aborts it: the file holds
// the state at begin.
TEST(Transaction, CloseAbortsAnOpenTransaction) {
  TempDir dir;
  const std::string path = dir.path("close.db");
  {
    Db db(path.c_str());
    People p(db.get(), 50);
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    for (int i = 50; i < 80; i++) p.insert(db.get(), i);
  }
  Db again(path.c_str());
  People p{};
  p.t = eqx_tableFind(again.get(), "people");
  p.tbl = eqx_tableLoc(again.get(), p.t);
  expectIndexed(again.get(), p, 50, "reopened");
}

// A full disk (a 2 MB tmpfs) and a file size limit in the middle of inserts
// into an indexed table: the failing call returns 0 and changes nothing,
// every record before it is intact and indexed, and the file reopens with
// every record of its last sync.
TEST(Atomic, FullDiskAndSizeLimitCostOnlyTheFailingCall) {
  for (bool fullDisk : {true, false}) {
    TempDir dir;
    std::string where = dir.path("disk");
    std::filesystem::create_directory(where);
    if (fullDisk) {
      if (geteuid() != 0 || mount("tmpfs", where.c_str(), "tmpfs", 0, "size=2m") != 0) {
        std::printf("(no tmpfs could be mounted: the full-disk case is skipped)\n");
        continue;
      }
    }
    struct Unmount {
      std::string at;
      bool on;
      ~Unmount() {
        if (on) umount2(at.c_str(), MNT_DETACH);
      }
    } unmount{where, fullDisk};
    const std::string path = where + "/full.db";
    std::unique_ptr<eqxt::FileSizeLimit> limit;
    if (!fullDisk) limit = std::make_unique<eqxt::FileSizeLimit>(3 << 20);
    uint64_t made = 0, synced = 0;
    {
      Db db(path.c_str());
      ASSERT_TRUE(db);
      People p(db.get(), 0);
      LogCapture quiet(255);
      for (;; made++) {
        if (made % 1000 == 0 && eqx_sync(db.get()) == 0) synced = made;
        // Only a call that must grow the image can run out of space.
        const bool mayGrow = eqxt::dataEnd(db.get()) + 8192 >= db->size;
        const std::string before = mayGrow ? image(db.get()) : std::string();
        if (p.insert(db.get(), made) != 0) continue;
        EXPECT_EQ(eqx_errGet(db.get()), EQX_ESYS);
        ASSERT_TRUE(mayGrow);
        expectRestored(db.get(), before, fullDisk ? "full disk" : "size limit");
        // A growth that failed gives back what it took: the file is as long
        // as the image, and the disk as full as before.
        EXPECT_EQ(eqxt::fileSize(path), db->size) << (fullDisk ? "full disk" : "size limit");
        break;
      }
      ASSERT_GT(made, 1000u);
      expectIndexed(db.get(), p, made, fullDisk ? "full disk" : "size limit");
    }  // the close commits what it can
    limit.reset();
    Db again(path.c_str());
    ASSERT_TRUE(again) << eqx_openError();
    People p{};
    p.t = eqx_tableFind(again.get(), "people");
    p.tbl = eqx_tableLoc(again.get(), p.t);
    uint64_t n = eqx_liGetnum(again.get(), eqx_rlGetli(again.get(), 0, p.t));
    EXPECT_TRUE(n == made || n == synced) << n << " records, " << made << " made, " << synced << " synced";
    expectIndexed(again.get(), p, n, "reopened");
  }
}

// A handle opened for durable commits has its file hold each commit when
// the commit returns; otherwise the file holds what the last sync made. A
// sync inside a transaction is refused (it would make half of it durable).
TEST(Transaction, DurableCommitsReachTheFile) {
  TempDir dir;
  for (uint8_t flags : {0, 2}) {
    const std::string path = dir.path("durable" + std::to_string(flags) + ".db");
    eqxt::Db(path.c_str()).close();
    eQX db{};
    ASSERT_EQ(eqx_open_v2(&db, path.c_str(), flags), 0);
    People p(&db, 10);
    ASSERT_EQ(eqx_sync(&db), 0);
    ASSERT_EQ(eqx_txBegin(&db), 0);
    for (int i = 10; i < 20; i++) p.insert(&db, i);
    LogCapture log(1);
    EXPECT_EQ(eqx_sync(&db), -1);
    EXPECT_EQ(eqx_errGet(&db), EQX_ETX);
    EXPECT_TRUE(log.has("map: Sync is refused inside a transaction\n"));
    ASSERT_EQ(eqx_txCommit(&db), 0);
    // What the file and its log hold now (what a crash would leave), read
    // through a copy of their bytes.
    const std::string copy = dir.path("copy.db");
    eqxt::writeFile(copy, eqxt::readFile(path));
    if (std::filesystem::exists(path + "-log")) eqxt::writeFile(copy + "-log", eqxt::readFile(path + "-log"));
    {
      eqxt::Db seen(copy.c_str());
      ASSERT_TRUE(seen);
      const uint8_t t = eqx_tableFind(seen.get(), "people");
      EXPECT_EQ(eqx_liGetnum(seen.get(), eqx_rlGetli(seen.get(), 0, t)), flags == 2 ? 20u : 10u) << int(flags);
    }
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + "-log");
    eqx_close_v2(&db);
  }
}

// Images the fuzzer found: the whole fuzz walk inside an aborted
// transaction leaves each as it was (the walk traps when it does not).
TEST(Transaction, AbortAfterWritesOverDamagedImages) {
  int walked = 0;
  for (const auto &e : std::filesystem::directory_iterator(EQX_FUZZ_REGRESSIONS)) {
    eQX file{};
    LogCapture quiet(255);
    TempDir dir;
    const std::string path = dir.path("image.db");
    eqxt::writeFile(path, eqxt::readFile(e.path().string()));
    if (eqx_open_v2(&file, path.c_str(), 1) != 0) continue;
    eQX *mem = eqx_copy(&file, nullptr);
    eqx_close_v2(&file);
    if (mem == nullptr) continue;
    const std::string steer = eqxt::readFile(e.path().string());
    eqxwalk::walkAll(mem, true, reinterpret_cast<const uint8_t *>(steer.data()), steer.size());
    eqx_close(mem);
    walked++;
  }
  EXPECT_GT(walked, 0);
}

// A mark inside a transaction: rolling back to it restores the image as it
// was at the mark, byte for byte, and leaves the transaction open with what
// came before; a mark outside a transaction, or of another, is refused.
TEST(Transaction, RollingBackToAMark) {
  for (const char *where : {"memory", "file"}) {
    TempDir dir;
    const std::string path = dir.path("marks.db");
    Db db(where[0] == 'f' ? path.c_str() : nullptr);
    People p(db.get(), 5);
    eqx_txmark m{};
    LogCapture quiet(255);
    EXPECT_EQ(eqx_txMark(db.get(), &m), -1);
    EXPECT_EQ(eqx_errGet(db.get()), EQX_ETX);
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    p.insert(db.get(), 5);
    ASSERT_EQ(eqx_txMark(db.get(), &m), 0);
    const std::string atMark = image(db.get());
    for (int i = 6; i < 40; i++) p.insert(db.get(), i);
    eqx_dataSetU16(db.get(), eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), p.tbl, 0), 2), p.tbl, 1, 77);
    ASSERT_EQ(eqx_txRollbackTo(db.get(), &m), 0) << where;
    expectRestored(db.get(), atMark, where);
    EXPECT_EQ(eqx_txOpen(db.get()), 1);
    ASSERT_EQ(eqx_txRollbackTo(db.get(), &m), 0) << "a mark stays usable";
    ASSERT_EQ(eqx_txCommit(db.get()), 0);
    expectIndexed(db.get(), p, 6, where);
    eqx_txmark stale = m;
    stale.undo += 1000;
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    EXPECT_EQ(eqx_txRollbackTo(db.get(), &stale), -1) << where;
    EXPECT_EQ(eqx_errGet(db.get()), EQX_ETX);
    ASSERT_EQ(eqx_txAbort(db.get()), 0);
  }
}

namespace {
// The ranges eqx_txRanges gives, laid over `before` (the image as the open
// transaction began): the image they make, up to the cursor; *bytes their
// length in all.
std::string laidOverStart(eQX *db, std::string before, uint64_t *bytes) {
  struct Lay {
    eQX *db;
    std::string *to;
    uint64_t bytes = 0, end = 0;
    bool ordered = true;
  } lay{db, &before};
  EXPECT_EQ(eqx_txRanges(db, [](uint64_t loc, uint64_t len, void *ctx) {
              auto *l = static_cast<Lay *>(ctx);
              l->ordered = l->ordered && (l->bytes == 0 || loc > l->end) && len > 0;  // in order, none touching the one before
              l->end = loc + len;
              l->bytes += len;
              if (l->to->size() < loc + len) l->to->resize(loc + len, '\0');
              std::memcpy(l->to->data() + loc, l->db->map + loc, len);
            }, &lay), 0);
  EXPECT_TRUE(lay.ordered);
  *bytes = lay.bytes;
  return before.substr(0, eqxt::dataEnd(db));
}
}  // namespace

// What a transaction changed, laid over the image it began from, makes
// its state, whatever it did: the random mix of the abort test, a failed
// call taken back alone, a rollback to a mark, a raw write it named, a
// block of freed space reused, raw bytes of an aborted one; and never with
// the changes of the commits before it (no sync comes between them here).
TEST(Transaction, ItsRangesLaidOverItsStartGiveItsState) {
  for (const char *where : {"memory", "file"}) {
    SCOPED_TRACE(where);
    TempDir dir;
    Db db(where[0] == 'f' ? dir.path("ranges.db").c_str() : nullptr);
    eQX *d = db.get();
    People p(d, 300);
    uint64_t next = 300, raw = 0;
    int round = 0;
    std::mt19937 rng(11);
    LogCapture quiet(255);
    const auto anyRecord = [&] {
      for (;;)
        if (const uint64_t rec = eqx_kiFindU64(d, eqx_kiGet(d, p.tbl, 0), rng() % next); rec != 0) return rec;
    };
    const std::function<void()> kinds[] = {
        [&] {  // the random mix
          for (int i = 0; i < 200; i++) {
            const uint64_t rec = eqx_kiFindU64(d, eqx_kiGet(d, p.tbl, 0), rng() % next);
            if (rec == 0) {
              p.insert(d, next++);
              continue;
            }
            switch (rng() % 5) {
              case 0: p.insert(d, next++); break;
              case 1: eqx_dataSetS(d, rec, p.tbl, 2, std::string(rng() % 60, 'r').c_str()); break;
              case 2: eqx_dataSetU16(d, rec, p.tbl, 1, static_cast<uint16_t>(i)); break;
              case 3: eqx_rlAdd(d, rec, 1); break;
              default: eqx_dataDel(d, rec, p.t); break;
            }
          }
        },
        [&] {  // a call that fails inside is taken back alone
          p.insert(d, next++);
          auto *const was = d->resize;
          d->resize = noGrowth;
          const std::string big(d->size, 'b');  // more than the image has room for
          const eqx_value v[3] = {{1u << 30, nullptr, 0}, {1, nullptr, 0}, {0, big.c_str(), 0}};
          EXPECT_EQ(eqx_dataInsert(d, p.t, v, 0), 0u);
          d->resize = was;
          p.insert(d, next++);
        },
        [&] {  // back to a mark
          eqx_txmark m{};
          p.insert(d, next++);
          ASSERT_EQ(eqx_txMark(d, &m), 0);
          for (int i = 0; i < 20; i++) p.insert(d, next + 1000 + i);
          ASSERT_EQ(eqx_txRollbackTo(d, &m), 0);
          eqx_dataSetU16(d, anyRecord(), p.tbl, 1, 9);
        },
        [&] {  // raw bytes named: in space freed and taken again, and in a block of an earlier commit
          eqx_dataDel(d, anyRecord(), p.t);
          const uint64_t at = eqx_alloc(d, 200);
          ASSERT_NE(at, 0u);
          std::memset(d->map + at, 0xA5, 200);
          eqx_wrote(d, at, 200);
          if (raw != 0) {
            d->map[raw + round] = static_cast<uint8_t>(round);
            eqx_wrote(d, raw + round, 1);
          }
          raw = at;
        },
    };
    for (; round < 40; round++) {
      const std::string before = image(d);
      ASSERT_EQ(eqx_txBegin(d), 0);
      kinds[round % 4]();
      uint64_t bytes = 0;
      EXPECT_EQ(laidOverStart(d, before, &bytes), image(d).substr(0, eqxt::dataEnd(d))) << "round " << round;
      ASSERT_EQ(eqx_txCommit(d), 0);
    }
    // Raw bytes named in a transaction that aborts stay (an abort never
    // takes them back): the next transaction's ranges hold them, laid over
    // the image as the last commit left it, until one commits.
    const std::string committed = image(d);
    ASSERT_EQ(eqx_txBegin(d), 0);
    p.insert(d, next++);
    d->map[raw + 7] ^= 0xFF;
    eqx_wrote(d, raw + 7, 1);
    ASSERT_EQ(eqx_txAbort(d), 0);
    ASSERT_EQ(eqx_txBegin(d), 0);
    eqx_dataSetU16(d, anyRecord(), p.tbl, 1, 1234);
    uint64_t strayBytes = 0;
    EXPECT_EQ(laidOverStart(d, committed, &strayBytes), image(d).substr(0, eqxt::dataEnd(d)));
    ASSERT_EQ(eqx_txCommit(d), 0);
    // One small change after all those: its ranges hold it alone.
    ASSERT_EQ(eqx_txBegin(d), 0);
    const std::string before = image(d);
    eqx_dataSetU16(d, anyRecord(), p.tbl, 1, 4321);
    uint64_t bytes = 0;
    EXPECT_EQ(laidOverStart(d, before, &bytes), image(d).substr(0, eqxt::dataEnd(d)));
    EXPECT_LE(bytes, 16u);  // the field's two bytes and the cursor's word
    ASSERT_EQ(eqx_txCommit(d), 0);
    // Outside a transaction there is nothing to give.
    EXPECT_EQ(eqx_txRanges(d, [](uint64_t, uint64_t, void *) {}, nullptr), -1);
    EXPECT_EQ(eqx_errGet(d), EQX_ETX);
    EXPECT_EQ(eqx_verify(d), 0);
  }
}
