// Sharing and failure safety of file images: one writer beside any readers,
// files and copies that appear only when whole, growth within the limits.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>

#include "fixture.h"

using eqxt::Db;
using eqxt::LogCapture;
using eqxt::TempDir;

namespace {

std::set<std::string> entries(const TempDir &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir.dir()))
    names.insert(e.path().filename().string());
  return names;
}

// A table of one u64 field whose records hold 0 .. n-1, filed in root list 0.
uint8_t fill(eQX *db, uint64_t from, uint64_t n) {
  uint8_t t = eqx_tableFind(db, "nums");
  if (t == 0) {
    t = eqx_tableMk(db, 1, "nums");
    eqx_tfieldSet(db, eqx_tableLoc(db, t), 0, EQX_TU64, "n");
  }
  for (uint64_t i = from; i < from + n; i++) {
    uint64_t rec = eqx_alloc(db, 10);
    eqx_dataMk(db, rec, t);
    eqx_dataSetU64(db, rec, eqx_tableLoc(db, t), 0, i);
    eqx_rlAdd(db, rec, 0);
  }
  return t;
}

// The values of table "nums" in filing order.
std::vector<uint64_t> values(eQX *db) {
  std::vector<uint64_t> v;
  uint8_t t = eqx_tableFind(db, "nums");
  if (t == 0) return v;
  uint64_t list = eqx_rlGetli(db, 0, t);
  eqx_iter it;
  if (list == 0 || eqx_liIterinit(db, list, &it) != 0) return v;
  for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;)
    v.push_back(eqx_dataGetU64(db, rec, eqx_tableLoc(db, t), 0));
  return v;
}

// Opens path read-write (flags 0) or read-only (1); 0 or the failure.
struct Opened {
  eQX db{};
  int8_t status;
  Opened(const std::string &path, uint8_t flags) : status(eqx_open_v2(&db, path.c_str(), flags)) {}
  ~Opened() {
    if (status == 0) eqx_close_v2(&db);
  }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
};

}  // namespace

TEST(FileLock, OneWriterBesideAnyReadersInOneProcess) {
  struct Case {
    uint8_t first, second;
    bool allowed;
  } cases[] = {{0, 0, false}, {0, 1, true}, {1, 0, true}, {1, 1, true}};
  TempDir dir;
  const std::string path = dir.path("shared.db");
  Db(path.c_str()).close();
  for (const Case &c : cases) {
    Opened a(path, c.first);
    ASSERT_EQ(a.status, 0);
    LogCapture log(100);
    Opened b(path, c.second);
    EXPECT_EQ(b.status == 0, c.allowed) << int(c.first) << " then " << int(c.second);
    if (!c.allowed) {
      EXPECT_EQ(b.status, -1);
      EXPECT_EQ(b.db.err, EQX_EMAP);
      EXPECT_TRUE(log.has("map: File is in use by another handle, aborting.\n")) << log.text();
      EXPECT_EQ(b.db.map, nullptr);
    }
  }
  // eqx_open is refused the same way, and allowed again after the close.
  eQX *w = eqx_open(path.c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(eqx_open(path.c_str()), nullptr);
  const std::string copyPath = dir.path("copy.db");
  eQX *copy = eqx_copy(w, copyPath.c_str());  // a snapshot from the writer's handle
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(eqx_open(copyPath.c_str()), nullptr) << "a copy is written by its own handle";
  eqx_close(copy);
  eqx_close(w);
  Opened again(path, 0);
  EXPECT_EQ(again.status, 0);
}

TEST(FileLock, RefusalLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.path("shared.db");
  Db w(path.c_str());
  fill(w.get(), 0, 100);
  const std::string before = eqxt::readFile(path);
  eQX db{};
  db.size = 1 << 20;  // would lengthen the file if it were not refused
  EXPECT_EQ(eqx_mapFile(&db, path.c_str()), -5);
  EXPECT_EQ(db.err, EQX_EMAP);
  EXPECT_EQ(db.file, -1);
  EXPECT_EQ(eqxt::readFile(path), before);
}

// A descriptor the caller opened takes the lock a path would: a writer's
// file is refused to it read-write (read-only it is a reader beside the
// writer), and a file it maps read-write is refused to the next writer.
TEST(FileLock, CallersDescriptorTakesTheSameLock) {
  TempDir dir;
  const std::string path = dir.path("shared.db");
  Db(path.c_str()).close();
  struct Case {
    int holder;  // -1 nobody, else the eqx_open_v2 flags of the holder
    int access;  // the caller's descriptor: O_RDWR or O_RDONLY
    int8_t want; // eqx_mapFile's answer
  } cases[] = {{0, O_RDWR, -5}, {0, O_RDONLY, 0}, {1, O_RDWR, 0}, {1, O_RDONLY, 0}, {-1, O_RDWR, 0}};
  for (const Case &c : cases) {
    std::unique_ptr<Opened> held;
    if (c.holder >= 0) {
      held = std::make_unique<Opened>(path, static_cast<uint8_t>(c.holder));
      ASSERT_EQ(held->status, 0);
    }
    const std::string what = "held " + std::to_string(c.holder) + (c.access == O_RDWR ? ", rw fd" : ", ro fd");
    eQX db{};
    const int fd = open(path.c_str(), c.access);
    ASSERT_GT(fd, 0);
    db.file = fd;
    const std::string before = eqxt::readFile(path);
    LogCapture log(100);
    EXPECT_EQ(eqx_mapFile(&db, nullptr), c.want) << what;
    if (c.want != 0) {
      EXPECT_EQ(db.err, EQX_EMAP) << what;
      EXPECT_TRUE(log.has("map: File is in use by another handle, aborting.\n")) << what << log.text();
      EXPECT_EQ(db.map, nullptr) << what;
      EXPECT_EQ(db.file, fd) << what << ": the descriptor stays the caller's";
      EXPECT_EQ(eqxt::readFile(path), before) << what;
      close(fd);
      continue;
    }
    EXPECT_EQ(db.readonly, c.access == O_RDONLY ? 1u : 0u) << what;
    if (c.access == O_RDWR) {  // now the writer: another writer is refused until it closes
      Opened writer(path, 0), reader(path, 1);
      EXPECT_EQ(writer.status, -1) << what;
      EXPECT_EQ(reader.status, 0) << what;
    }
    eqx_mapFileClose(&db);
  }
  Opened after(path, 0);
  EXPECT_EQ(after.status, 0);
}

TEST(FileLock, ReadOnlyFallbackIsAReader) {
  TempDir dir;
  chmod(dir.dir().c_str(), 0755);  // root runs the check as nobody, who must see the file
  const std::string path = dir.path("ro.db");
  Db(path.c_str()).close();
  chmod(path.c_str(), 0444);
  for (uint8_t holder : {0, 1}) {
    Opened held(path, holder);  // root may open it read-write
    ASSERT_EQ(held.status, 0);
    EXPECT_EXIT(
        {
          if (geteuid() == 0 && setuid(65534) != 0) std::exit(2);
          eQX db{};
          const int8_t r = eqx_open_v2(&db, path.c_str(), 0);
          const bool ok = r == 0 && db.readonly == 1;  // a reader, beside a writer too
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "held " << (holder ? "read-only" : "read-write");
  }
}

// A second process is refused while the writer lives, and may open the file
// once the writer has closed it or has been killed; the file then holds
// every record the writer made before its close, or before its last sync
// when it was killed (a kill loses what came after).
TEST(FileLock, SecondProcessWaitsForTheWriter) {
  for (bool killed : {false, true}) {
    TempDir dir;
    const std::string path = dir.path("proc.db");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      eQX *db = eqx_open(path.c_str());
      if (db == nullptr) _exit(3);
      fill(db, 0, 5000);
      if (eqx_sync(db) != 0) _exit(6);
      fill(db, 5000, 100);  // after the sync: kept by a close, lost to a kill
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(4);
      if (read(go[0], &c, 1) != 1) _exit(5);
      eqx_close(db);
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
      LogCapture log(100);
      Opened rw(path, 0), ro(path, 1);
      EXPECT_EQ(rw.status, -1);
      EXPECT_EQ(rw.db.err, EQX_EMAP);
      EXPECT_TRUE(log.has("in use"));
      ASSERT_EQ(ro.status, 0) << "a reader beside the writer";
      EXPECT_EQ(values(&ro.db).size(), 5000u) << "the writer's last commit";
    }
    if (killed) {
      kill(pid, SIGKILL);
    } else {
      ASSERT_EQ(write(go[1], &c, 1), 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0, true);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    Opened after(path, 0);
    ASSERT_EQ(after.status, 0) << (killed ? "after the kill" : "after the close");
    EXPECT_EQ(eqx_verify(&after.db), 0);
    std::vector<uint64_t> v = values(&after.db);
    ASSERT_EQ(v.size(), killed ? 5000u : 5100u);
    for (uint64_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i], i);
  }
}

TEST(FileCreate, NewFileAppearsWholeAndAlone) {
  TempDir dir;
  const std::string path = dir.path("new.db");
  Db db(path.c_str());
  ASSERT_TRUE(db);
  EXPECT_EQ(entries(dir), std::set<std::string>{"new.db"});
  EXPECT_EQ(eqx_checkFile(path.c_str()), 0) << "the header is in the file from the first moment";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// A creation that fails (here a file size limit below one page) leaves
// nothing at the path or beside it, and the process is not signalled.
TEST(FileCreate, FailedCreationLeavesNothing) {
  TempDir dir;
  const std::string path = dir.path("limited.db");
  EXPECT_EXIT(
      {
        rlimit r{};
        getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = 1000;
        setrlimit(RLIMIT_FSIZE, &r);
        eQX db{};
        const bool ok = eqx_open_v2(&db, path.c_str(), 0) == -1 && db.err == EQX_ESYS;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(entries(dir).empty());
}

TEST(FileGrowth, SizeLimitIsAnErrorNotASignal) {
  TempDir dir;
  const std::string path = dir.path("grow.db");
  Db(path.c_str()).close();
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_DFL);  // the default kills: the library must not reach it
        rlimit r{};
        getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &r);
        eQX *db = eqx_open(path.c_str());
        if (db == nullptr) std::exit(2);
        const uint64_t before = db->size;
        const bool refused = eqx_alloc(db, 1 << 20) == 0 && eqx_errGet(db) == EQX_ESYS &&
                             db->size == before && eqx_alloc(db, 100) != 0;
        eQX *copy = eqx_copy(db, nullptr);
        eqx_close(db);
        std::exit(refused && copy != nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(eqxt::fileSize(path), 4096u);
}

// A file filled past several 4 MiB write-behind chunks, synced in between
// and at the end, reopens with every record as written, and a sync after
// more writes takes them too.
TEST(FileGrowth, WriteBehindAndSyncKeepEveryRecord) {
  TempDir dir;
  const std::string path = dir.path("big.db");
  const int n = 150000;  // about 12 MiB of records and texts
  {
    Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "rows", {{EQX_TU64, "n"}, {EQX_TSTR, "s"}}, &tbl);
    for (int i = 0; i < n; i++) {
      const std::string s = "row " + std::to_string(i) + std::string(40, 'x');
      const eqx_value v[2] = {{uint64_t(i), nullptr, 0}, {0, s.c_str(), 0}};
      ASSERT_NE(eqx_dataInsert(db.get(), t, v, 0), 0u);
      if (i % 50000 == 0) {
        ASSERT_EQ(eqx_sync(db.get()), 0);
      }
    }
    ASSERT_GT(eqxt::dataEnd(db.get()), 12u << 20);
    ASSERT_EQ(eqx_sync(db.get()), 0);
    eqx_iter it;
    eqx_rlIterinit(db.get(), 0, t, &it);
    uint64_t eighth = 0;
    for (int k = 0; k < 8; k++) eighth = eqx_rlIterate(&it, t);
    eqx_dataSetU64(db.get(), eighth, tbl, 0, 777777);
    ASSERT_EQ(eqx_sync(db.get()), 0);
  }
  Db db(path.c_str());
  ASSERT_TRUE(db);
  EXPECT_EQ(eqx_verify(db.get()), 0);
  const uint64_t tbl = eqx_tableLoc(db.get(), 1);
  eqx_iter it;
  eqx_rlIterinit(db.get(), 0, 1, &it);
  int i = 0;
  for (uint64_t rec; (rec = eqx_rlIterate(&it, 1)) != 0; i++) {
    ASSERT_EQ(eqx_dataGetU64(db.get(), rec, tbl, 0), i == 7 ? 777777u : uint64_t(i));
    ASSERT_EQ(std::string(eqx_dataGetS(db.get(), rec, tbl, 1)), "row " + std::to_string(i) + std::string(40, 'x'));
  }
  EXPECT_EQ(i, n);
}

// Processes killed at random moments while creating files or copying a
// database never leave a file at a path that does not open whole.
TEST(FileCreate, KilledCreatorsAndCopiersLeaveOnlyWholeFiles) {
  std::mt19937 rng(2212);
  Db src;
  fill(src.get(), 0, 20000);
  for (int round = 0; round < 16; round++) {
    const bool copying = round % 2 == 1;
    TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < 100000; k++) {
        const std::string p = dir.path("f" + std::to_string(k) + ".db");
        eQX *db = copying ? eqx_copy(src.get(), p.c_str()) : eqx_open(p.c_str());
        if (db == nullptr) _exit(3);
        eqx_close(db);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);  // one more file made
      }
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    usleep(static_cast<useconds_t>(rng() % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    int files = 0;
    for (const std::string &name : entries(dir)) {
      if (name.find(".eqx-tmp-") != std::string::npos) continue;  // never at a path asked for
      files++;
      Opened o(dir.path(name), 1);
      ASSERT_EQ(o.status, 0) << name << " in round " << round;
      EXPECT_EQ(eqx_verify(&o.db), 0) << name;
      if (copying) {
        EXPECT_EQ(values(&o.db).size(), 20000u) << name;
      }
    }
    EXPECT_GT(files, 0) << "round " << round;
  }
}

TEST(FileCreate, CopyToAnExistingPathLeavesItAlone) {
  TempDir dir;
  const std::string path = dir.path("there.db");
  eqxt::writeFile(path, "not a database");
  Db src;
  EXPECT_EQ(eqx_copy(src.get(), path.c_str()), nullptr);
  EXPECT_EQ(eqxt::readFile(path), "not a database");
  EXPECT_EQ(entries(dir), std::set<std::string>{"there.db"});
}

// The read-ahead flag (4) changes what the kernel is told, never what is
// read: read-only and writable opens with it give the same records, and a
// writable one still commits.
TEST(FileOpen, ReadAheadFlagReadsTheSame) {
  TempDir dir;
  const std::string path = dir.path("scan.db");
  uint64_t sum = 0;
  {
    Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "rows", {{EQX_TU64, "n"}}, &tbl);
    for (uint64_t i = 0; i < 5000; i++) {
      const eqx_value v[1] = {{i * 3, nullptr, 0}};
      eqx_dataInsert(db.get(), t, v, 0);
      sum += i * 3;
    }
  }
  const auto total = [](eQX *db) {
    eqx_iter it;
    uint64_t s = 0, recs[256];
    eqx_value vals[256];
    const uint8_t f[1] = {0};
    if (eqx_rlIterinit(db, 0, 1, &it) != 0) return UINT64_MAX;
    for (uint32_t got; (got = eqx_rlReadf(&it, 1, eqx_tableLoc(db, 1), f, 1, 0, recs, vals, 256)) != 0;)
      for (uint32_t i = 0; i < got; i++) s += vals[i].num;
    return s;
  };
  for (uint8_t flags : {uint8_t(5), uint8_t(4)}) {
    eQX db{};
    ASSERT_EQ(eqx_open_v2(&db, path.c_str(), flags), 0) << int(flags);
    EXPECT_EQ(total(&db), sum) << int(flags);
    if (flags == 4) {  // writable: a record more, committed
      const eqx_value v[1] = {{7, nullptr, 0}};
      EXPECT_NE(eqx_dataInsert(&db, 1, v, 0), 0u);
      EXPECT_EQ(eqx_sync(&db), 0);
    }
    eqx_close_v2(&db);
  }
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 1), 0);
  EXPECT_EQ(total(&db), sum + 7);
  eqx_close_v2(&db);
}
