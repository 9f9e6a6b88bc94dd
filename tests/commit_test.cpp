// Power loss: the library's file writes are kept as a disk would see them
// (each write volatile until an fsync of its file; a log's removal until
// ever), and every moment of a workload is turned into crash images in
// which each 512-byte sector or 4 KiB page of the database and of its
// commit log holds any state it had since its last durable point. Every
// image opens, passes the integrity walk, answers every key as its table
// does, and holds exactly the state of a completed sync: the last one
// returned, or the one under way.
//
// Built from the library's sources with pwrite, fsync, fdatasync, fallocate
// and unlink wrapped at link time (see CMakeLists.txt).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <atomic>
#include <sys/resource.h>
#include <tuple>

#include "eQX/commit.h"
#include "eQX/file.h"
#include "fixture.h"
#include "workload.h"

extern "C" {
ssize_t __real_pwrite(int fd, const void *buf, size_t n, off_t off);
ssize_t __real_pwritev(int fd, const struct iovec *iov, int n, off_t off);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_fallocate(int fd, int mode, off_t off, off_t len);
int __real_unlink(const char *path);
int __real_ftruncate(int fd, off_t len);
void *__real_mremap(void *old, size_t oldSize, size_t newSize, int flags, ...);
}

namespace {

// How the log is kept, for one test: the log length from which a sync puts
// the log's pages in place (0: after every commit), and its growth step.
class Tuned {
 public:
  explicit Tuned(std::uint64_t checkpointAfter, std::uint64_t logStep = eqx::commit::tuning.logStep)
      : was_(eqx::commit::tuning) {
    eqx::commit::tuning = {checkpointAfter, logStep};
  }
  ~Tuned() { eqx::commit::tuning = was_; }

 private:
  eqx::commit::Tuning was_;
};

// ---- the disk model ----------------------------------------------------------

enum File { kDb = 0, kLog = 1 };
struct Event {
  enum Kind { Write, Sync, Length, Remove, Begin, End } kind;
  int file = -1;
  std::uint64_t off = 0;  // Write: offset; Length: the new length; Begin/End: state number
  std::string bytes;
};

struct Recorder {
  bool on = false;
  ino_t db = 0;
  std::string logPath;
  std::vector<Event> events;
  // Which file a descriptor writes: the database (by inode) or its log (by path).
  int which(int fd) const {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_ino == db) return kDb;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == logPath) return kLog;
    return -1;
  }
} g_rec;

off_t g_failLogWriteAt = -1;

// The mappings' moves while a test watches them: each call's flags, and
// the k-th call fails (ENOMEM) when fail[k] is set.
struct Moves {
  bool on = false;
  std::vector<bool> fail;
  std::vector<int> flags;
} g_moves;

}  // namespace

extern "C" {
ssize_t __wrap_pwrite(int fd, const void *buf, size_t n, off_t off) {
  const ssize_t r = __real_pwrite(fd, buf, n, off);
  if (g_rec.on && r > 0)
    if (const int f = g_rec.which(fd); f >= 0)
      g_rec.events.push_back({Event::Write, f, static_cast<std::uint64_t>(off),
                              std::string(static_cast<const char *>(buf), static_cast<size_t>(r))});
  return r;
}
// One write of the bytes it wrote, as a pwrite of them: a disk keeps any of
// its sectors (the crash images tear every write by sector). A test may
// make the next one to the log at an offset fail (g_failLogWriteAt).
ssize_t __wrap_pwritev(int fd, const struct iovec *iov, int n, off_t off) {
  if (g_failLogWriteAt >= 0 && off == g_failLogWriteAt && g_rec.which(fd) == kLog) {
    g_failLogWriteAt = -1;
    errno = ENOSPC;
    return -1;
  }
  const ssize_t r = __real_pwritev(fd, iov, n, off);
  if (g_rec.on && r > 0)
    if (const int f = g_rec.which(fd); f >= 0) {
      std::string bytes;
      for (int k = 0; k < n && bytes.size() < static_cast<std::size_t>(r); k++)
        bytes.append(static_cast<const char *>(iov[k].iov_base),
                     std::min<std::size_t>(iov[k].iov_len, static_cast<std::size_t>(r) - bytes.size()));
      g_rec.events.push_back({Event::Write, f, static_cast<std::uint64_t>(off), std::move(bytes)});
    }
  return r;
}
int __wrap_fsync(int fd) {
  const int r = __real_fsync(fd);
  if (g_rec.on && r == 0)
    if (const int f = g_rec.which(fd); f >= 0) g_rec.events.push_back({Event::Sync, f, 0, {}});
  return r;
}
int __wrap_fdatasync(int fd) {  // the data and the length: all the model keeps
  const int r = __real_fdatasync(fd);
  if (g_rec.on && r == 0)
    if (const int f = g_rec.which(fd); f >= 0) g_rec.events.push_back({Event::Sync, f, 0, {}});
  return r;
}
int __wrap_fallocate(int fd, int mode, off_t off, off_t len) {
  const int r = __real_fallocate(fd, mode, off, len);
  if (g_rec.on && r == 0 && mode == 0)
    if (const int f = g_rec.which(fd); f >= 0) {
      struct stat st;
      fstat(fd, &st);
      g_rec.events.push_back({Event::Length, f, static_cast<std::uint64_t>(st.st_size), {}});
    }
  return r;
}
int __wrap_ftruncate(int fd, off_t len) {
  const int r = __real_ftruncate(fd, len);
  if (g_rec.on && r == 0)
    if (const int f = g_rec.which(fd); f >= 0) g_rec.events.push_back({Event::Length, f, static_cast<std::uint64_t>(len), {}});
  return r;
}
void *__wrap_mremap(void *old, size_t oldSize, size_t newSize, int flags, ...) {
  void *to = nullptr;
  if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
    va_list ap;
    va_start(ap, flags);
    to = va_arg(ap, void *);
    va_end(ap);
  }
  if (g_moves.on) {
    const std::size_t k = g_moves.flags.size();
    g_moves.flags.push_back(flags);
    if (k < g_moves.fail.size() && g_moves.fail[k]) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
  }
  return __real_mremap(old, oldSize, newSize, flags, to);
}
int __wrap_unlink(const char *path) {
  const int r = __real_unlink(path);
  if (g_rec.on && r == 0 && path == g_rec.logPath) g_rec.events.push_back({Event::Remove, kLog, 0, {}});
  return r;
}
}

namespace {

struct Content {
  bool exists = false;
  std::string bytes;
  void apply(const Event &e) {
    exists = true;
    if (e.kind == Event::Length) {
      bytes.resize(e.off, '\0');
    } else if (e.kind == Event::Write) {
      if (bytes.size() < e.off + e.bytes.size()) bytes.resize(e.off + e.bytes.size(), '\0');
      bytes.replace(e.off, e.bytes.size(), e.bytes);
    }
  }
};

// File f as a crash at event t may leave it: what its last fsync made
// durable, then, sector by sector, any prefix of the writes after it.
// With sector 0: only what the last fsync made durable.
Content crashState(const std::vector<Event> &ev, std::size_t t, int f, const Content &base, std::mt19937 &rng,
                   std::uint64_t sector) {
  std::size_t lastSync = 0;
  bool synced = false;
  for (std::size_t i = 0; i < t; i++)
    if (ev[i].file == f && ev[i].kind == Event::Sync) lastSync = i, synced = true;
  Content c = base;
  std::vector<const Event *> volatileWrites;
  std::vector<std::uint64_t> lengths;
  bool removed = false;
  for (std::size_t i = 0; i < t; i++) {
    const Event &e = ev[i];
    if (e.file != f) continue;
    if (e.kind == Event::Remove) removed = removed || (sector != 0 && rng() % 2 == 0);  // never made durable
    if (e.kind != Event::Write && e.kind != Event::Length) continue;
    if (synced && i < lastSync) {
      c.apply(e);
    } else if (e.kind == Event::Length) {
      lengths.push_back(e.off);
    } else {
      volatileWrites.push_back(&e);
    }
  }
  if (sector == 0) return c;
  if (!lengths.empty()) {  // any length it had since
    const std::size_t k = rng() % (lengths.size() + 1);
    if (k > 0) c.apply(Event{Event::Length, f, lengths[k - 1], {}});
  }
  std::map<std::uint64_t, std::vector<const Event *>> bySector;
  for (const Event *e : volatileWrites)
    for (std::uint64_t s = e->off / sector; s * sector < e->off + e->bytes.size(); s++) bySector[s].push_back(e);
  for (const auto &[s, writes] : bySector) {
    const std::size_t keep = rng() % (writes.size() + 1);
    for (std::size_t k = 0; k < keep; k++) {
      const Event *e = writes[k];
      const std::uint64_t from = std::max(e->off, s * sector), to = std::min(e->off + e->bytes.size(), (s + 1) * sector);
      if (c.bytes.size() < to) c.bytes.resize(to, '\0');
      c.bytes.replace(from, to - from, e->bytes, from - e->off, to - from);
      c.exists = true;
    }
  }
  if (removed) c = Content{};
  return c;
}

// ---- the workload ------------------------------------------------------------

// What a reader can tell of a database: every person (id -> age, name) and
// the number of extra records.
using State = std::tuple<std::map<std::uint64_t, std::pair<std::uint64_t, std::string>>, std::uint64_t>;

State stateOf(eQX *db) {
  State s;
  for (const char *name : {"people", "extra"}) {
    const std::uint8_t t = eqx_tableFind(db, name);
    if (t == 0) continue;
    const std::uint64_t tbl = eqx_tableLoc(db, t);
    eqx_iter it;
    if (eqx_rlIterinit(db, 0, t, &it) != 0) continue;
    for (std::uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) {
      if (name[0] == 'e') {
        std::get<1>(s)++;
        continue;
      }
      const char *text = eqx_dataGetS(db, rec, tbl, 2);
      std::get<0>(s)[eqx_dataGetU64(db, rec, tbl, 0)] = {eqx_dataGetU64(db, rec, tbl, 1), text ? text : "(none)"};
    }
  }
  return s;
}

// Every record of a table found under each key index of it, and nothing
// under a key no record holds.
bool indexesAgree(eQX *db, std::string *why) {
  for (const char *name : {"people", "extra"}) {
    const std::uint8_t t = eqx_tableFind(db, name);
    if (t == 0) continue;
    const std::uint64_t tbl = eqx_tableLoc(db, t);
    eqx_iter it;
    if (eqx_rlIterinit(db, 0, t, &it) != 0) return *why = "no list", false;
    for (std::uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) {
      for (std::uint8_t f : {std::uint8_t(0), std::uint8_t(2)}) {
        const std::uint64_t ix = eqx_kiGet(db, tbl, f);
        if (ix == 0) continue;
        const char *text = eqx_dataGetS(db, rec, tbl, f);
        const std::uint64_t found =
            f == 0 ? eqx_kiFindU64(db, ix, eqx_dataGetU64(db, rec, tbl, 0)) : eqx_kiFindS(db, ix, text ? text : "");
        if (found != rec) return *why = std::string(name) + " record not found by field " + std::to_string(f), false;
      }
    }
    if (const std::uint64_t ix = eqx_kiGet(db, tbl, 0); ix != 0 && eqx_kiFindU64(db, ix, 1u << 31) != 0)
      return *why = "a key no record holds", false;
  }
  return true;
}

struct Workload {
  std::vector<State> states;  // state k is the one sync k commits
  std::vector<Event> events;
  Content base;
};

Workload run(const std::string &path, std::uint32_t seed) {
  Workload w;
  std::mt19937 rng(seed);
  std::uint64_t next = 0;
  {  // a database of 300 people with two key indexes, closed cleanly
    eqxt::Db db(path.c_str());
    std::uint64_t tbl;
    const std::uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU64, "id"}, {EQX_TU16, "age"}, {EQX_TSTR, "name"}}, &tbl);
    eqx_kiMk(db.get(), tbl, 0);
    eqx_kiMk(db.get(), tbl, 2);
    for (; next < 300; next++) {
      const std::string name = "person " + std::to_string(next);
      const eqx_value v[3] = {{next, nullptr, 0}, {next % 90, nullptr, 0}, {0, name.c_str(), 0}};
      eqx_dataInsert(db.get(), t, v, 0);
    }
  }
  w.base.exists = true;
  w.base.bytes = eqxt::readFile(path);
  struct stat st;
  stat(path.c_str(), &st);
  g_rec = Recorder{};
  g_rec.db = st.st_ino;
  g_rec.logPath = path + "-log";
  g_rec.on = true;
  eQX *db = eqx_open(path.c_str());
  const std::uint8_t t = eqx_tableFind(db, "people");
  const std::uint64_t tbl = eqx_tableLoc(db, t);
  w.states.push_back(stateOf(db));
  const auto person = [&](std::uint64_t id) { return eqx_kiFindU64(db, eqx_kiGet(db, tbl, 0), id); };
  // A reader holds its snapshot for rounds 3 to 12: the log keeps many
  // records meanwhile, and starts again once their pages are in place.
  eQX reader{};
  for (int round = 0; round < 24; round++) {
    if (round == 3 && eqx_open_v2(&reader, path.c_str(), 1) != 0) ADD_FAILURE() << "the reader: " << eqx_openError();
    if (round == 13) eqx_close_v2(&reader);
    const bool tx = round % 3 == 1, abort = round % 6 == 4;
    if (tx || abort) eqx_txBegin(db);
    for (int op = 0, ops = 1 + int(rng() % 40); op < ops; op++) {
      const std::uint64_t rec = person(rng() % next);
      switch (rng() % 5) {
        case 4:  // its head, slots, data and texts become free space, taken by later records
          if (rec) eqx_dataRemove(db, rec, t);
          break;
        case 0: {
          const std::string name = "person " + std::to_string(next);
          const eqx_value v[3] = {{next, nullptr, 0}, {next % 90, nullptr, 0}, {0, name.c_str(), 0}};
          if (eqx_dataInsert(db, t, v, 0) != 0) next++;
          break;
        }
        case 1:
          if (rec) eqx_dataSetU16(db, rec, tbl, 1, static_cast<std::uint16_t>(rng()));
          break;
        case 2:  // a longer text moves to a new block; the index follows
          if (rec) eqx_dataSetS(db, rec, tbl, 2, ("person " + std::to_string(eqx_dataGetU64(db, rec, tbl, 0)) + " (moved)").c_str());
          break;
        default:
          if (rec) eqx_rlAdd(db, rec, 1);
      }
    }
    // The file grows: a commit that syncs it, and may begin the log again;
    // at round 17 by more than 64 pages of long names (the commit asks the
    // kernel which of them were written), into fresh memory that later
    // commits and checkpoints put the file back over.
    if (round == 15 || round == 17 || round == 19)
      for (int k = 0, n = round == 17 ? 300 : 400; k < n; k++) {
        const std::string name = "person " + std::to_string(next) + (round == 17 ? std::string(400, 'l') : "");
        const eqx_value v[3] = {{next, nullptr, 0}, {next % 90, nullptr, 0}, {0, name.c_str(), 0}};
        if (eqx_dataInsert(db, t, v, 0) != 0) next++;
      }
    if (round == 10) {  // a new table and index after a sync
      std::uint64_t extra;
      const std::uint8_t e = eqxt::makeTable(db, "extra", {{EQX_TU64, "n"}, {EQX_TU8, "x"}, {EQX_TSTR, "s"}}, &extra);
      eqx_kiMk(db, extra, 0);
      for (std::uint64_t k = 0; k < 50; k++) {
        const eqx_value v[3] = {{k + 1000000, nullptr, 0}, {1, nullptr, 0}, {0, "extra", 0}};
        eqx_dataInsert(db, e, v, 0);
      }
    }
    if (abort) {
      eqx_txAbort(db);
      next = 0;
      const State now = stateOf(db);
      for (const auto &[id, v] : std::get<0>(now)) next = std::max(next, id + 1);
    } else if (tx) {
      eqx_txCommit(db);
    }
    w.states.push_back(stateOf(db));
    g_rec.events.push_back({Event::Begin, -1, w.states.size() - 1, {}});
    if (round == 23) {
      eqx_close(db);  // the last commit is the close's
    } else if (eqx_sync(db) != 0) {
      ADD_FAILURE() << "sync failed: " << std::strerror(errno);
    }
    g_rec.events.push_back({Event::End, -1, w.states.size() - 1, {}});
  }
  g_rec.on = false;
  w.events = g_rec.events;
  return w;
}

}  // namespace

namespace {

// The crash images of one workload, its log's pages put in place after
// checkpointAfter bytes of log.
void everyCrashImage(std::uint64_t checkpointAfter) {
  eqxt::TempDir dir;
  const std::string path = dir.path("power.db");
  // EQX_POWER_SEED picks another workload and other crash images, for soaks.
  const char *soak = std::getenv("EQX_POWER_SEED");
  const std::uint32_t seed = soak ? static_cast<std::uint32_t>(std::strtoul(soak, nullptr, 10)) : 21;
  Tuned tuned(checkpointAfter);
  Workload w = run(path, seed);
  ASSERT_GT(w.events.size(), 50u);
  std::size_t inPlace = 0, heads = 0;
  for (const Event &e : w.events) {
    inPlace += e.kind == Event::Write && e.file == kDb && e.off < w.base.bytes.size();
    heads += e.kind == Event::Write && e.file == kLog && e.off == 0;
  }
  ASSERT_GT(inPlace, checkpointAfter == 0 ? 20u : 5u) << "the workload rewrites committed pages";
  ASSERT_GE(heads, 2u) << "the log starts again over records of an earlier run";
  // The moments of a new run: from its head's write to the sync of its first
  // record, when the log's earlier records are still on the disk.
  std::vector<bool> inRestart(w.events.size() + 1, false);
  for (std::size_t i = 0; i < w.events.size(); i++) {
    if (!(w.events[i].kind == Event::Write && w.events[i].file == kLog && w.events[i].off == 0)) continue;
    int syncs = 0;
    for (std::size_t t = i + 1; t <= w.events.size() && syncs < 2; t++) {
      inRestart[t] = true;
      if (t < w.events.size() && w.events[t].kind == Event::Sync && w.events[t].file == kLog) syncs++;
    }
  }

  std::mt19937 rng(seed * 7 + 5);
  const std::string image = dir.path("crash.db"), log = image + "-log";
  int images = 0, newer = 0;
  for (std::size_t t = 0; t <= w.events.size(); t++) {
    // The states this moment allows: the last sync returned, and the one under way.
    std::size_t done = 0, underWay = 0;
    for (std::size_t i = 0; i < t; i++) {
      if (w.events[i].kind == Event::End) done = underWay = w.events[i].off;
      if (w.events[i].kind == Event::Begin) underWay = w.events[i].off;
    }
    for (int variant = 0; variant < (inRestart[t] ? 48 : 4); variant++) {
      const std::uint64_t sector = variant % 2 ? 512 : 4096;
      const Content db = crashState(w.events, t, kDb, w.base, rng, sector);
      const Content lg = crashState(w.events, t, kLog, Content{}, rng, sector);
      std::filesystem::remove(image);
      std::filesystem::remove(log);
      eqxt::writeFile(image, db.bytes);
      if (lg.exists) eqxt::writeFile(log, lg.bytes);
      const std::string what = "moment " + std::to_string(t) + " of " + std::to_string(w.events.size()) + ", variant " +
                               std::to_string(variant);
      eqxt::LogCapture quiet(255);
      {  // a reader before any writer comes sees the same
        eQX r{};
        ASSERT_EQ(eqx_open_v2(&r, image.c_str(), 1), 0) << what << ": " << eqx_openError();
        const State rs = stateOf(&r);
        EXPECT_TRUE(rs == w.states[done] || rs == w.states[underWay]) << what << ": the reader's state";
        EXPECT_EQ(eqx_verify(&r), 0) << what << ": the reader's image";
        eqx_close_v2(&r);
      }
      eQX h{};
      ASSERT_EQ(eqx_open_v2(&h, image.c_str(), 0), 0) << what << ": " << eqx_openError();
      images++;
      EXPECT_EQ(eqx_verify(&h), 0) << what;
      const State s = stateOf(&h);
      const bool isDone = s == w.states[done], isUnderWay = s == w.states[underWay];
      EXPECT_TRUE(isDone || isUnderWay) << what << ": a state no sync committed (" << std::get<0>(s).size()
                                        << " people; synced " << std::get<0>(w.states[done]).size() << ", under way "
                                        << std::get<0>(w.states[underWay]).size() << ")";
      newer += !isDone && isUnderWay;
      std::string why;
      EXPECT_TRUE(indexesAgree(&h, &why)) << what << ": " << why;
      eqx_close_v2(&h);
      EXPECT_FALSE(std::filesystem::exists(log)) << what << ": recovery leaves no log";
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(images, 200);
  EXPECT_GT(newer, 0) << "some images are past a commit point whose sync had not returned";
}

}  // namespace

// Pages in place after every commit (every moment of a checkpoint and of a
// new run, many times), and after some commits (records that log a page
// again, over a file that holds an older copy of it).
TEST(PowerLoss, EveryCrashImageHoldsACompletedSync) {
  for (std::uint64_t after : {std::uint64_t(0), std::uint64_t(48) << 10}) {
    SCOPED_TRACE("pages in place after " + std::to_string(after) + " bytes of log");
    everyCrashImage(after);
    if (::testing::Test::HasFailure()) return;
  }
}

// A crash right after a commit point, before any committed page is in
// place: a reader sees the committed state before any writer came, and so
// do the writer that takes the log in and the readers after it.
TEST(PowerLoss, ReadersSeeTheCommittedStateBeforeAWriterComes) {
  eqxt::TempDir dir;
  const std::string path = dir.path("power.db");
  Workload w = run(path, 3);
  std::size_t t = 0, state = 0;
  for (std::size_t i = 0; i < w.events.size() && t == 0; i++) {
    if (w.events[i].kind == Event::Begin) state = w.events[i].off;
    if (w.events[i].kind == Event::Sync && w.events[i].file == kLog) t = i + 1;
  }
  ASSERT_GT(t, 0u);
  std::mt19937 rng(1);
  const std::string image = dir.path("crash.db");
  eqxt::writeFile(image, crashState(w.events, t, kDb, w.base, rng, 0).bytes);
  eqxt::writeFile(image + "-log", crashState(w.events, t, kLog, Content{}, rng, 0).bytes);
  eqxt::LogCapture log(100);
  eQX ro{};
  ASSERT_EQ(eqx_open_v2(&ro, image.c_str(), 1), 0) << eqx_openError();
  EXPECT_TRUE(stateOf(&ro) == w.states[state]);
  EXPECT_EQ(eqx_verify(&ro), 0);
  eQX rw{};
  ASSERT_EQ(eqx_open_v2(&rw, image.c_str(), 0), 0) << eqx_openError();
  EXPECT_TRUE(log.has("commit: Taking in 1 commits from the log"));
  EXPECT_TRUE(stateOf(&rw) == w.states[state]);
  eqx_close_v2(&rw);
  EXPECT_TRUE(std::filesystem::exists(image + "-log")) << "kept for the reader";
  EXPECT_EQ(eqx_refresh(&ro), 0) << "the reader had the newest commit";
  EXPECT_TRUE(stateOf(&ro) == w.states[state]);
  eqx_close_v2(&ro);
  eQX again{};
  ASSERT_EQ(eqx_open_v2(&again, image.c_str(), 1), 0) << eqx_openError();
  EXPECT_TRUE(stateOf(&again) == w.states[state]);
  eqx_close_v2(&again);
}

// ---- readers beside the writer ---------------------------------------------

namespace {

// The invariant every commit of the writer below keeps: the counters sum
// to the number of log records, and the newest record holds that number.
struct Invariant {
  std::uint64_t sum = 0, count = 0, newest = 0;
  bool holds() const { return sum == count && count == newest; }
};

Invariant invariantOf(eQX *db) {
  Invariant v;
  const std::uint8_t c = eqx_tableFind(db, "counters"), l = eqx_tableFind(db, "log");
  if (c == 0 || l == 0) return v;
  const std::uint64_t ct = eqx_tableLoc(db, c), lt = eqx_tableLoc(db, l);
  eqx_iter it;
  if (eqx_rlIterinit(db, 0, c, &it) == 0)
    for (std::uint64_t rec; (rec = eqx_rlIterate(&it, c)) != 0;) v.sum += eqx_dataGetU64(db, rec, ct, 1);
  if (eqx_rlIterinit(db, 0, l, &it) == 0)
    for (std::uint64_t rec; (rec = eqx_rlIterate(&it, l)) != 0;) {
      v.count++;
      v.newest = std::max(v.newest, eqx_dataGetU64(db, rec, lt, 0));
    }
  return v;
}

// Ten counters and an empty log, committed.
void makeCounters(eQX *db) {
  std::uint64_t ct, lt;
  const std::uint8_t c = eqxt::makeTable(db, "counters", {{EQX_TU64, "id"}, {EQX_TU64, "value"}}, &ct);
  eqxt::makeTable(db, "log", {{EQX_TU64, "n"}}, &lt);
  eqx_kiMk(db, ct, 0);
  for (std::uint64_t i = 0; i < 10; i++) {
    const eqx_value v[2] = {{i, nullptr, 0}, {0, nullptr, 0}};
    eqx_dataInsert(db, c, v, 0);
  }
  eqx_sync(db);
}

// Commit n: one counter up by one and log record n, in one transaction.
bool commitOne(eQX *db, std::uint64_t n, std::mt19937 &rng) {
  const std::uint8_t c = eqx_tableFind(db, "counters"), l = eqx_tableFind(db, "log");
  const std::uint64_t ct = eqx_tableLoc(db, c);
  if (eqx_txBegin(db) != 0) return false;
  const std::uint64_t rec = eqx_kiFindU64(db, eqx_kiGet(db, ct, 0), rng() % 10);
  eqx_dataSetU64(db, rec, ct, 1, eqx_dataGetU64(db, rec, ct, 1) + 1);
  const eqx_value v[1] = {{n, nullptr, 0}};
  if (eqx_dataInsert(db, l, v, 0) == 0) return false;
  return eqx_txCommit(db) == 0 && eqx_sync(db) == 0;
}

std::vector<std::pair<std::size_t, std::size_t>> recordsOf(const std::string &log);

// The log's run: its salt (a new run has a new one) and where its records end.
struct LogRun {
  std::uint64_t salt = 0, end = 0;
};
LogRun runOf(const std::string &path) {
  const std::string log = eqxt::readFile(path + "-log");
  LogRun r;
  if (log.size() < 64) return r;
  std::memcpy(&r.salt, log.data() + 8, 8);
  const auto recs = recordsOf(log);
  r.end = recs.empty() ? 64 : recs.back().second;
  return r;
}

}  // namespace

// One process, a writer and a reader on separate handles: the reader keeps
// its snapshot until it refreshes, never sees what is not committed, grows
// with the file, and holds the log back only until it moves on.
TEST(Readers, ASnapshotUntilRefresh) {
  eqxt::TempDir dir;
  const std::string path = dir.path("shared.db");
  eqxt::Db writer(path.c_str());
  makeCounters(writer.get());
  std::mt19937 rng(9);
  for (std::uint64_t n = 1; n <= 5; n++) ASSERT_TRUE(commitOne(writer.get(), n, rng));
  eQX reader{};
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0) << eqx_openError();
  EXPECT_EQ(invariantOf(&reader).count, 5u);
  EXPECT_EQ(eqx_refresh(&reader), 0) << "newest already";
  ASSERT_EQ(eqx_sync(writer.get()), 0);
  ASSERT_EQ(eqx_sync(writer.get()), 0);
  EXPECT_EQ(eqx_refresh(&reader), 0) << "a sync with nothing new makes no commit";
  for (std::uint64_t n = 6; n <= 8; n++) ASSERT_TRUE(commitOne(writer.get(), n, rng));
  const eqx_value v[1] = {{999, nullptr, 0}};
  ASSERT_EQ(eqx_txBegin(writer.get()), 0);
  eqx_dataInsert(writer.get(), eqx_tableFind(writer.get(), "log"), v, 0);  // never committed
  EXPECT_EQ(invariantOf(&reader).count, 5u) << "the snapshot stays";
  EXPECT_EQ(eqx_refresh(&reader), 1);
  ASSERT_EQ(eqx_txAbort(writer.get()), 0);
  Invariant seen = invariantOf(&reader);
  EXPECT_TRUE(seen.holds());
  EXPECT_EQ(seen.count, 8u);
  EXPECT_EQ(eqx_refresh(&reader), 0);
  EXPECT_EQ(eqx_verify(&reader), 0);
  // Commits go on beside the snapshot, their pages in place as soon as the
  // reader has a copy of its own, and the log may start again: the
  // snapshot stays.
  Tuned soon(0);
  for (std::uint64_t n = 9; n <= 30; n++) ASSERT_TRUE(commitOne(writer.get(), n, rng));
  const LogRun held = runOf(path);
  EXPECT_EQ(invariantOf(&reader).count, 8u);
  EXPECT_EQ(eqx_verify(&reader), 0);
  EXPECT_EQ(eqx_refresh(&reader), 1);
  EXPECT_EQ(invariantOf(&reader).count, 30u);
  // Once no reader needs it, the log starts again (the pages go in place at
  // the next commit, and the one after syncs the file and begins a run).
  bool restarted = false;
  for (std::uint64_t n = 31; n <= 34 && !restarted; n++) {
    ASSERT_TRUE(commitOne(writer.get(), n, rng));
    const LogRun now = runOf(path);
    restarted = now.salt != held.salt && now.end < held.end;
    ASSERT_GE(eqx_refresh(&reader), 0);
  }
  EXPECT_TRUE(restarted) << "the log starts again once no reader needs it";
  ASSERT_TRUE(commitOne(writer.get(), invariantOf(writer.get()).count + 1, rng));
  ASSERT_TRUE(commitOne(writer.get(), invariantOf(writer.get()).count + 1, rng));
  // Growth: many commits later the file is larger than the reader's image.
  const std::uint64_t before = reader.size;
  for (std::uint64_t n = invariantOf(writer.get()).count + 1; n <= 3000; n++) {
    const eqx_value row[1] = {{n, nullptr, 0}};
    if (n < 3000) {
      eqx_dataInsert(writer.get(), eqx_tableFind(writer.get(), "log"), row, 0);
      continue;
    }
    ASSERT_TRUE(commitOne(writer.get(), n, rng));  // the rest are filler records
  }
  EXPECT_EQ(eqx_refresh(&reader), 1);
  EXPECT_GT(reader.size, before);
  EXPECT_EQ(invariantOf(&reader).count, invariantOf(writer.get()).count);
  EXPECT_EQ(eqx_verify(&reader), 0);
  eqx_close_v2(&reader);
  EXPECT_EQ(eqx_refresh(writer.get()), 0) << "a writer is always newest";
}

namespace {

// A reader process: refreshes and checks the invariant until `until`;
// exit 0 when it always held (1 when not, 2 when the open or a refresh
// failed). Writes how many refreshes moved its snapshot.
[[noreturn]] void readerProcess(const std::string &path, int out, double seconds) {
  eqx_logSetLevel(255);
  eQX db{};
  for (int tries = 0; eqx_open_v2(&db, path.c_str(), 1) != 0; tries++) {
    if (tries > 1000) _exit(2);
    usleep(1000);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint32_t moved = 0;
  while (std::chrono::steady_clock::now() < until) {
    const int8_t r = eqx_refresh(&db);
    if (r < 0) _exit(2);
    moved += r;
    const Invariant v = invariantOf(&db);
    if (!v.holds()) _exit(1);
    if (moved % 3 == 0) usleep(1000);  // while the writer commits and checkpoints
    const Invariant again = invariantOf(&db);  // the same snapshot for every call
    if (again.count != v.count || again.sum != v.sum) _exit(1);
  }
  if (write(out, &moved, 4) != 4) _exit(3);
  _exit(0);
}

}  // namespace

// A writer process commits transactions that keep an invariant while four
// reader processes refresh and check it; readers are killed and started
// again at random; at the end the writer is killed while readers read.
// No reader ever sees the invariant broken or fails, and the next writer
// takes the file in.
TEST(Readers, ProcessesCheckAnInvariantBesideAWriter) {
  eqxt::TempDir dir;
  const std::string path = dir.path("live.db");
  {
    eqxt::Db db(path.c_str());
    makeCounters(db.get());
  }
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    eqx_logSetLevel(255);
    eQX *db = eqx_open(path.c_str());
    if (db == nullptr) _exit(2);
    std::mt19937 rng(4);
    for (std::uint64_t n = 1;; n++) {
      if (!commitOne(db, n, rng)) _exit(3);
      usleep(200);
    }
  }
  std::mt19937 rng(11);
  std::vector<pid_t> readers;
  const auto start = [&](double seconds) {
    const pid_t p = fork();
    if (p == 0) readerProcess(path, pipeFds[1], seconds);
    readers.push_back(p);
  };
  for (int i = 0; i < 4; i++) start(1.5);
  int killed = 0;
  for (int round = 0; round < 6; round++) {  // a reader killed at random, another started
    usleep(50000 + rng() % 100000);
    const std::size_t victim = rng() % readers.size();
    int status;
    if (waitpid(readers[victim], &status, WNOHANG) == 0) {
      kill(readers[victim], SIGKILL);
      waitpid(readers[victim], &status, 0);
      killed++;
    }
    readers.erase(readers.begin() + static_cast<long>(victim));
    start(1.0);
  }
  usleep(100000);
  kill(writer, SIGKILL);  // readers go on reading their snapshots
  int status;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
  for (pid_t p : readers) {
    waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a reader saw the invariant broken or failed: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  close(pipeFds[1]);
  std::uint64_t moves = 0;
  for (std::uint32_t m; read(pipeFds[0], &m, 4) == 4;) moves += m;
  close(pipeFds[0]);
  EXPECT_GT(moves, 20u) << "the readers followed the writer";
  EXPECT_GT(killed, 0);
  eqxt::Db after(path.c_str());
  ASSERT_TRUE(after) << eqx_openError();
  EXPECT_TRUE(invariantOf(after.get()).holds());
  EXPECT_GT(invariantOf(after.get()).count, 50u);
  EXPECT_EQ(eqx_verify(after.get()), 0);
}

// A log beside a file that is no database does not make it one: the open
// judges the header once the log is taken in, and refuses it.
TEST(Readers, ALogBesideTextIsNoDatabase) {
  eqxt::TempDir dir;
  const std::string path = dir.path("text.db");
  eqxt::writeFile(path, std::string(8192, 'x'));
  eqxt::writeFile(path + "-log", std::string(100, 'y'));
  eqxt::LogCapture quiet(255);
  for (uint8_t flags : {0, 1}) {
    eQX db{};
    EXPECT_EQ(eqx_open_v2(&db, path.c_str(), flags), -1) << int(flags);
  }
  EXPECT_EQ(eqxt::readFile(path), std::string(8192, 'x'));
}

// Hostile records with right checksums: an entry past the file's end, one
// whose length runs past the record, a count beyond the entries. Each
// open refuses or ignores the log cleanly and reads nothing outside.
TEST(Readers, ForgedRecordsAreRefused) {
  eqxt::TempDir dir;
  const std::string path = dir.path("forged.db");
  {
    eqxt::Db db(path.c_str());
    makeCounters(db.get());
  }
  const std::string good = eqxt::readFile(path);
  struct Case {
    const char *what;
    std::uint64_t loc, len, claimed;  // the entry's offset and length, and the count claimed
    std::size_t body;                 // bytes of entry data actually present
    std::uint64_t seq = 7, cursor = 100, fileSize = 0;  // 0: the file's length
  } cases[] = {
      {"entry past the file", 1ull << 40, 16, 1, 16},
      {"entry ending past the file", good.size() - 8, 64, 1, 64},
      {"length past the record", 0, 1 << 20, 1, 16},
      {"more entries than present", 0, 16, 5, 16},
      {"offset that wraps", ~0ull - 4, 16, 1, 16},
      {"a cursor of 0", 4096, 16, 1, 16, 7, 0},
      {"a cursor inside the header", 4096, 16, 1, 16, 7, 20},
      {"a cursor past the file", 4096, 16, 1, 16, 7, 1ull << 40},
      {"a file length of 1 GiB", 4096, 16, 1, 16, 7, 100, 1ull << 30},
      {"a file length of 2^40", 4096, 16, 1, 16, 7, 100, 1ull << 40},
      {"a file length below the cursor", 4096, 16, 1, 16, 7, 100, 50},
      {"a number near 2^63", 4096, 16, 1, 16, (1ull << 63) - 5},
      {"a number of 0", 4096, 16, 1, 16, 0},
  };
  for (const Case &c : cases) {
    std::string rec(48 + 12 + c.body, '\0');
    auto *p = reinterpret_cast<std::uint8_t *>(rec.data());
    std::memcpy(p, "eQXlog1", 8);
    const std::uint64_t seq = c.seq, fileSize = c.fileSize ? c.fileSize : good.size(), cursor = c.cursor;
    const std::uint32_t count = static_cast<std::uint32_t>(c.claimed), pageSize = 4096;
    std::memcpy(p + 8, &seq, 8);
    std::memcpy(p + 16, &count, 4);
    std::memcpy(p + 20, &pageSize, 4);
    std::memcpy(p + 24, &fileSize, 8);
    std::memcpy(p + 32, &cursor, 8);
    const std::uint32_t len = static_cast<std::uint32_t>(c.len);
    std::memcpy(p + 48, &c.loc, 8);
    std::memcpy(p + 56, &len, 4);
    std::memset(p + 60, 0x5A, c.body);
    const std::uint64_t sum = eqx::commit::recordChecksum(p, rec.size());
    std::memcpy(p + 40, &sum, 8);
    eqxt::writeFile(path, good);
    eqxt::writeFile(path + "-log", rec);
    eqxt::LogCapture quiet(255);
    for (uint8_t flags : {1, 0}) {
      eQX db{};
      if (eqx_open_v2(&db, path.c_str(), flags) != 0) {  // refused: the file as it was
        EXPECT_EQ(eqxt::readFile(path), good) << c.what << ", flags " << int(flags);
        continue;
      }
      EXPECT_EQ(eqx_verify(&db), 0) << c.what << ", flags " << int(flags);
      EXPECT_TRUE(invariantOf(&db).holds()) << c.what;
      eqx_close_v2(&db);
      EXPECT_LE(std::filesystem::file_size(path), good.size() + 4096) << c.what << ": a record's words grew the file";
    }
  }
}

// ---- a log is input like the file: only the file's own, only whole ---------

namespace {

// The records of a chained log: where each begins and ends.
std::vector<std::pair<std::size_t, std::size_t>> recordsOf(const std::string &log) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = 64; at + 48 <= log.size();) {
    if (log.compare(at, 8, std::string("eQXrec2\0", 8)) != 0) break;
    std::uint32_t n;
    std::memcpy(&n, log.data() + at + 16, 4);
    std::size_t o = at + 48;
    for (std::uint32_t k = 0; k < n && o + 12 <= log.size(); k++) {
      std::uint32_t len;
      std::memcpy(&len, log.data() + o + 8, 4);
      o += 12 + len;
    }
    if (o > log.size()) break;
    out.emplace_back(at, o);
    at = o;
  }
  return out;
}

// Opens path read-only and writable: each open is refused, leaving the file
// as it was, or gives a committed state of the counters (one of `counts`),
// sound by the integrity walk.
void expectCommittedOrRefused(const std::string &path, const std::vector<std::uint64_t> &counts, const std::string &what) {
  eqxt::LogCapture quiet(255);
  for (std::uint8_t flags : {1, 0}) {
    const std::string before = eqxt::readFile(path);
    eQX db{};
    if (eqx_open_v2(&db, path.c_str(), flags) != 0) {
      EXPECT_EQ(eqxt::readFile(path), before) << what << ": a refused open changed the file";
      continue;
    }
    EXPECT_EQ(eqx_verify(&db), 0) << what << ", flags " << int(flags);
    const Invariant v = invariantOf(&db);
    EXPECT_TRUE(v.holds()) << what << ", flags " << int(flags) << ": " << v.sum << " " << v.count;
    EXPECT_NE(std::find(counts.begin(), counts.end(), v.count), counts.end()) << what << ": " << v.count << " commits";
    eqx_close_v2(&db);
  }
}

// Copies the file and its log as they are now to dir/name (what a crash or
// a new reader finds).
std::string snapshotOf(const eqxt::TempDir &dir, const std::string &path, const std::string &name) {
  const std::string to = dir.path(name);
  eqxt::writeFile(to, eqxt::readFile(path));
  if (std::filesystem::exists(path + "-log")) eqxt::writeFile(to + "-log", eqxt::readFile(path + "-log"));
  return to;
}

}  // namespace

// A reader kept across the writer's close and reopen, while the writer
// takes back space (an aborted transaction, a refused batch insert) and
// builds over it: the file and its log always give the newest commit, and
// a reader that refreshes through it sees only sound states.
TEST(Readers, AReaderKeptAcrossTheWritersCloseAndReopen) {
  for (int rows : {1, 10, 100}) {
    for (int takeBack = 0; takeBack < 2; takeBack++) {
      eqxt::TempDir dir;
      const std::string path = dir.path("kept.db"), what = std::to_string(rows) + " rows, case " + std::to_string(takeBack);
      std::uint64_t tbl;
      eQX *w = eqx_open(path.c_str());
      const std::uint8_t t = eqxt::makeTable(w, "t", {{EQX_TU64, "id"}, {EQX_TS8, "small"}, {EQX_TSTR, "s"}}, &tbl);
      for (int i = 0; i < rows; i++) {
        const eqx_value v[3] = {{std::uint64_t(i), nullptr, 0}, {1, nullptr, 0}, {0, "hello", 0}};
        eqx_dataInsert(w, t, v, 0);
      }
      ASSERT_EQ(eqx_sync(w), 0);
      eQX r{};
      ASSERT_EQ(eqx_open_v2(&r, path.c_str(), 1), 0);
      eqxt::LogCapture quiet(255);
      if (takeBack == 0) {  // an index made and taken back: the image grew past a page
        ASSERT_EQ(eqx_txBegin(w), 0);
        ASSERT_NE(eqx_kiMk(w, tbl, 0), 0u);
        ASSERT_EQ(eqx_txAbort(w), 0);
      } else {  // a batch refused whole: its space goes back
        std::vector<eqx_value> vals;
        for (int i = 0; i < 300; i++) {
          vals.push_back({std::uint64_t(1000 + i), nullptr, 0});
          vals.push_back({i == 299 ? 300u : 1u, nullptr, 0});
          vals.push_back({0, "a text that takes some room", 0});
        }
        ASSERT_EQ(eqx_dataInsertn(w, t, vals.data(), 300, 0, nullptr), 0u);
      }
      eqx_close(w);
      w = eqx_open(path.c_str());
      ASSERT_NE(w, nullptr);
      tbl = eqx_tableLoc(w, t);
      ASSERT_NE(eqx_kiMk(w, tbl, 0), 0u);
      const eqx_value more[3] = {{5000, nullptr, 0}, {2, nullptr, 0}, {0, "more", 0}};
      eqx_dataInsert(w, t, more, 0);
      ASSERT_EQ(eqx_sync(w), 0);
      const std::string crash = snapshotOf(dir, path, "crash.db");
      ASSERT_GE(eqx_refresh(&r), 0) << what;
      EXPECT_EQ(eqx_verify(&r), 0) << what;
      EXPECT_NE(eqx_kiFindU64(&r, eqx_kiGet(&r, eqx_tableLoc(&r, t), 0), 5000), 0u) << what;
      eqx_close(w);
      for (const std::string &p : {path, crash}) {
        eqxt::Db again(p.c_str());
        ASSERT_TRUE(again) << eqx_openError();
        const std::uint64_t ix = eqx_kiGet(again.get(), eqx_tableLoc(again.get(), t), 0);
        EXPECT_NE(ix, 0u) << what << ": " << p;
        EXPECT_EQ(eqx_verify(again.get()), 0) << what << ": " << p;
        EXPECT_NE(eqx_kiFindU64(again.get(), ix, 5000), 0u) << what;
      }
      eqx_close_v2(&r);
    }
  }
}

// Logs that are not the file's newest, whole run: cut, reordered, older,
// cut short after a checkpoint, another database's. Each is refused or
// gives a committed state, never a mix of two.
TEST(Readers, ALogThatIsNotTheFilesOwnIsNeverTakenIn) {
  eqxt::TempDir dir;
  const std::string path = dir.path("own.db"), other = dir.path("other.db");
  std::mt19937 rng(3);
  Tuned soon(0);  // a commit no reader holds back puts its pages in place
  {
    eqxt::Db db(other.c_str());  // another database, its log kept by a reader
    makeCounters(db.get());
    eQX r{};
    ASSERT_EQ(eqx_open_v2(&r, other.c_str(), 1), 0);
    for (std::uint64_t n = 1; n <= 9; n++) ASSERT_TRUE(commitOne(db.get(), n, rng));
    eqx_close_v2(&r);
    db.close();
  }
  ASSERT_FALSE(std::filesystem::exists(other + "-log"));
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  eQX r{};
  ASSERT_EQ(eqx_open_v2(&r, path.c_str(), 1), 0);  // holds commit 0: nothing goes in place
  std::string logAt3, otherLog;
  for (std::uint64_t n = 1; n <= 6; n++) {
    ASSERT_TRUE(commitOne(w.get(), n, rng));
    if (n == 3) logAt3 = eqxt::readFile(path + "-log");
  }
  const std::string held = snapshotOf(dir, path, "held.db");  // file at commit 0, log 1 to 6
  eqx_close_v2(&r);
  ASSERT_TRUE(commitOne(w.get(), 7, rng));  // everything goes in place now
  const std::string placed = snapshotOf(dir, path, "placed.db");  // file at 7, log 1 to 7
  {  // another database's log, made beside it the same way
    eqxt::Db db(other.c_str());
    eQX r2{};
    ASSERT_EQ(eqx_open_v2(&r2, other.c_str(), 1), 0);
    for (std::uint64_t n = 10; n <= 12; n++) ASSERT_TRUE(commitOne(db.get(), n, rng));
    otherLog = eqxt::readFile(other + "-log");
    db.close();
    eqx_close_v2(&r2);
  }
  const std::string heldLog = eqxt::readFile(held + "-log"), placedLog = eqxt::readFile(placed + "-log");
  const auto recs = recordsOf(heldLog), placedRecs = recordsOf(placedLog);
  ASSERT_GE(recs.size(), 6u);
  ASSERT_GE(placedRecs.size(), 7u);
  const auto piece = [](const std::string &log, std::pair<std::size_t, std::size_t> r) { return log.substr(r.first, r.second - r.first); };
  struct Case {
    const char *what;
    std::string file, log;
    std::vector<std::uint64_t> counts;  // the committed states it may give
  } cases[] = {
      {"the whole log (control)", eqxt::readFile(held), heldLog, {6}},
      {"the first record cut out", eqxt::readFile(held), heldLog.substr(0, 64) + heldLog.substr(recs[1].first), {0}},
      {"two records swapped", eqxt::readFile(held),
       heldLog.substr(0, recs[1].first) + piece(heldLog, recs[2]) + piece(heldLog, recs[1]) + heldLog.substr(recs[3].first), {1}},
      {"cut short (a torn append)", eqxt::readFile(held), heldLog.substr(0, recs[4].second - 10), {4}},
      {"an older log put back over a file in place", eqxt::readFile(placed), logAt3, {7}},
      {"cut short after the checkpoint", eqxt::readFile(placed), placedLog.substr(0, placedRecs[3].second), {7}},
      {"another database's log", eqxt::readFile(held), otherLog, {0}},
      {"another database's log over a file in place", eqxt::readFile(placed), otherLog, {7}},
  };
  for (const Case &c : cases) {
    const std::string image = dir.path("case.db");
    eqxt::writeFile(image, c.file);
    eqxt::writeFile(image + "-log", c.log);
    expectCommittedOrRefused(image, c.counts, c.what);
    std::filesystem::remove(image + "-log");
  }
  {  // the control opens and gives commit 6
    eqxt::writeFile(dir.path("ctl.db"), eqxt::readFile(held));
    eqxt::writeFile(dir.path("ctl.db-log"), heldLog);
    eqxt::Db ctl(dir.path("ctl.db").c_str());
    ASSERT_TRUE(ctl);
    EXPECT_EQ(invariantOf(ctl.get()).count, 6u);
  }
}

// A refresh that meets a record it cannot take (an entry past the file, a
// header that cannot be right) fails with the snapshot exactly as it was;
// the next sound commit is taken.
TEST(Readers, ARefreshIsAllOrNothing) {
  eqxt::TempDir dir;
  const std::string path = dir.path("refresh.db");
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  std::mt19937 rng(1);
  eQX r{};
  ASSERT_EQ(eqx_open_v2(&r, path.c_str(), 1), 0);
  ASSERT_TRUE(commitOne(w.get(), 1, rng));
  ASSERT_EQ(eqx_refresh(&r), 1);
  const std::string good = eqxt::readFile(path + "-log");
  const auto recs = recordsOf(good);
  ASSERT_FALSE(recs.empty());
  std::uint64_t prev, seq;
  std::memcpy(&prev, good.data() + recs.back().first + 40, 8);
  std::memcpy(&seq, good.data() + recs.back().first + 8, 8);
  const std::uint64_t fileLen = std::filesystem::file_size(path);
  struct Case {
    const char *what;
    std::uint64_t secondLoc;  // the second entry's offset (the first is page 1, sound)
    bool badHeader;           // page 0 with an impossible cursor
  } cases[] = {{"an entry past the file", fileLen + 4096, false}, {"a header that cannot be right", 0, true}};
  for (const Case &c : cases) {
    std::string rec(48, '\0');
    const auto entry = [&](std::uint64_t loc, const std::string &bytes) {
      std::string e(12, '\0');
      const std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
      std::memcpy(e.data(), &loc, 8);
      std::memcpy(e.data() + 8, &len, 4);
      rec += e + bytes;
    };
    entry(4096, std::string(4096, 'Z'));
    std::string page0(r.map, r.map + 4096);
    if (c.badHeader) {
      const std::uint64_t far = std::uint64_t(1) << 50;
      std::memcpy(page0.data() + 7, &far, 8);
    }
    entry(c.secondLoc, page0);
    auto *p = reinterpret_cast<std::uint8_t *>(rec.data());
    std::memcpy(p, "eQXrec2", 8);
    const std::uint64_t next = seq + 1, cursor = eqxt::dataEnd(&r), size = fileLen;
    const std::uint32_t count = 2, pageSize = 4096;
    std::memcpy(p + 8, &next, 8);
    std::memcpy(p + 16, &count, 4);
    std::memcpy(p + 20, &pageSize, 4);
    std::memcpy(p + 24, &size, 8);
    std::memcpy(p + 32, &cursor, 8);
    const std::uint64_t sum = eqx::commit::chainedChecksum(prev, p, rec.size());
    std::memcpy(p + 40, &sum, 8);
    eqxt::writeFile(path + "-log", good.substr(0, recs.back().second) + rec);
    const std::string before(r.map, r.map + r.size);
    eqxt::LogCapture quiet(255);
    EXPECT_EQ(eqx_refresh(&r), -1) << c.what;
    EXPECT_TRUE(std::string(r.map, r.map + before.size()) == before) << c.what << ": the snapshot changed";
    EXPECT_EQ(eqx_verify(&r), 0) << c.what;
    EXPECT_EQ(invariantOf(&r).count, 1u) << c.what;
  }
  eqxt::writeFile(path + "-log", good);
  EXPECT_EQ(eqx_refresh(&r), 0);
  ASSERT_TRUE(commitOne(w.get(), 2, rng));
  EXPECT_EQ(eqx_refresh(&r), 1);
  EXPECT_EQ(invariantOf(&r).count, 2u);
  eqx_close_v2(&r);
}

// The log goes by the file's real path: a name through a symbolic link
// finds the log a writer through the real name left (commits only the log
// holds), and a log that is itself a link is refused, its target untouched.
TEST(Readers, LinksToTheFileAndToTheLog) {
  eqxt::TempDir dir;
  const std::string real = dir.path("real.db"), link = dir.path("link.db");
  std::mt19937 rng(2);
  {
    eqxt::Db w(real.c_str());
    makeCounters(w.get());
  }
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  eQX held{};
  ASSERT_EQ(eqx_open_v2(&held, real.c_str(), 1), 0);  // keeps the commits in the log
  const pid_t child = fork();
  if (child == 0) {  // a writer through the real name, killed after its commits
    eqx_logSetLevel(255);
    eQX *w = eqx_open(real.c_str());
    for (std::uint64_t n = 1; n <= 20; n++)
      if (w == nullptr || !commitOne(w, n, rng)) _exit(2);
    kill(getpid(), SIGKILL);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    eQX r{};
    ASSERT_EQ(eqx_open_v2(&r, link.c_str(), 1), 0) << eqx_openError();
    EXPECT_EQ(invariantOf(&r).count, 20u) << "a reader through the link sees the log";
    eqx_close_v2(&r);
  }
  {
    eqxt::Db w(link.c_str());
    ASSERT_TRUE(w) << eqx_openError();
    EXPECT_EQ(invariantOf(w.get()).count, 20u);
    for (std::uint64_t n = 21; n <= 25; n++) ASSERT_TRUE(commitOne(w.get(), n, rng));
  }
  eqx_close_v2(&held);
  {
    eqxt::Db again(real.c_str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(invariantOf(again.get()).holds());
    EXPECT_EQ(invariantOf(again.get()).count, 25u);
    EXPECT_EQ(eqx_verify(again.get()), 0);
  }
  // A hard link: the file has two names, and the open says so.
  ASSERT_EQ(::link(real.c_str(), dir.path("hard.db").c_str()), 0);
  {
    eqxt::LogCapture log(100);
    eqxt::Db w(dir.path("hard.db").c_str());
    ASSERT_TRUE(w);
    EXPECT_TRUE(log.has("map: The file has 2 names (hard links); open it by one name only")) << log.text();
  }
  // A log that is a symbolic link: refused, and what it names stays as it was.
  const std::string target = dir.path("victim.txt");
  eqxt::writeFile(target, "precious");
  eQX keep{};
  ASSERT_EQ(eqx_open_v2(&keep, real.c_str(), 1), 0);
  {
    eqxt::Db w(real.c_str());
    ASSERT_TRUE(commitOne(w.get(), 26, rng));  // a log the reader keeps
  }
  eqx_close_v2(&keep);
  std::filesystem::remove(real + "-log");
  ASSERT_EQ(symlink(target.c_str(), (real + "-log").c_str()), 0);
  for (std::uint8_t flags : {0, 1}) {
    eqxt::LogCapture quiet(255);
    eQX db{};
    EXPECT_EQ(eqx_open_v2(&db, real.c_str(), flags), -1) << int(flags);
    EXPECT_NE(std::string(eqx_openError()).find("symbolic link"), std::string::npos) << eqx_openError();
  }
  EXPECT_EQ(eqxt::readFile(target), "precious");
}

// Resources are input too: a reader that cannot open the log fails (it
// never shows the file alone, commits behind), and the log's size is held
// to the file size limit (an error, not SIGXFSZ).
TEST(Readers, ResourcesTheLogNeeds) {
  eqxt::TempDir dir;
  const std::string path = dir.path("res.db");
  std::mt19937 rng(4);
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  eQX held{};
  ASSERT_EQ(eqx_open_v2(&held, path.c_str(), 1), 0);
  for (std::uint64_t n = 1; n <= 10; n++) ASSERT_TRUE(commitOne(w.get(), n, rng));
  const pid_t child = fork();
  if (child == 0) {  // one descriptor left: the file's; the log's open fails
    eqx_logSetLevel(255);
    const int lowest = dup(0);
    close(lowest);
    struct rlimit rl{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    setrlimit(RLIMIT_NOFILE, &rl);
    eQX r{};
    if (eqx_open_v2(&r, path.c_str(), 1) == 0) _exit(invariantOf(&r).count == 10 ? 3 : 1);
    _exit(std::string(eqx_openError()).find("Too many open files") != std::string::npos ? 0 : 4);
  }
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  eqx_close_v2(&held);
  w.close();
  const pid_t writer = fork();
  if (writer == 0) {  // the file may not grow, nor the log past 16 KiB
    eqx_logSetLevel(255);
    eQX *db = eqx_open(path.c_str());
    if (db == nullptr) _exit(2);
    const std::uint8_t c = eqx_tableFind(db, "counters");
    const std::uint64_t ct = eqx_tableLoc(db, c);
    for (std::uint64_t i = 0; i < 2000; i++) {
      const eqx_value v[2] = {{100 + i, nullptr, 0}, {0, nullptr, 0}};
      eqx_dataInsert(db, c, v, 0);
    }
    if (eqx_sync(db) != 0) _exit(5);
    for (std::uint64_t i = 0; i < 2000; i += 40) eqx_dataSetU64(db, eqx_kiFindU64(db, eqx_kiGet(db, ct, 0), 100 + i), ct, 1, 0);
    struct rlimit rl{16384, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &rl);
    if (eqx_sync(db) != -1 || eqx_errGet(db) != EQX_ESYS) _exit(6);
    rl.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(eqx_sync(db) == 0 ? 0 : 7);
  }
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Readers that refresh all the time never hold every commit back: the
// pages each of them has a copy of go in place, and the log starts again.
// Four readers take turns, one refreshing after each commit, so that one
// of them is always four commits behind.
TEST(Readers, BusyReadersLetTheLogStartAgain) {
  eqxt::TempDir dir;
  const std::string path = dir.path("busy.db");
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  std::vector<eQX> readers(4);
  for (eQX &r : readers) ASSERT_EQ(eqx_open_v2(&r, path.c_str(), 1), 0);
  std::mt19937 rng(6);
  Tuned soon(64 << 10);
  std::uint64_t largest = 0, last = runOf(path).salt;
  int restarts = 0;
  for (std::uint64_t n = 1; n <= 600; n++) {
    ASSERT_TRUE(commitOne(w.get(), n, rng));
    eQX &r = readers[n % readers.size()];
    ASSERT_GE(eqx_refresh(&r), 0) << n;
    const Invariant v = invariantOf(&r);
    ASSERT_TRUE(v.holds() && v.count == n) << n << ": " << v.count;
    const LogRun run = runOf(path);
    restarts += run.salt != last;
    largest = std::max(largest, run.end);
    last = run.salt;
  }
  for (eQX &r : readers) {
    EXPECT_EQ(eqx_verify(&r), 0);
    eqx_close_v2(&r);
  }
  // Held back by its oldest reader, the log would hold every commit's pages.
  EXPECT_LT(largest, 1u << 20) << "the log grew with the commits";
  EXPECT_GE(restarts, 3) << "the log started again";
  EXPECT_TRUE(invariantOf(w.get()).holds());
}

// The log keeps its length from one commit and one run to the next, so a
// commit may leave its length and its change time (two commits within one
// tick of the clock) as they were: a reader still finds it.
TEST(Readers, ACommitThatLeavesTheLogsLengthAndTimeIsSeen) {
  eqxt::TempDir dir;
  const std::string path = dir.path("same.db"), log = path + "-log";
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  std::mt19937 rng(12);
  ASSERT_TRUE(commitOne(w.get(), 1, rng));
  eQX r{};
  ASSERT_EQ(eqx_open_v2(&r, path.c_str(), 1), 0);
  Tuned soon(16 << 10);  // new runs over the old ones' bytes, too
  std::uint64_t salt = runOf(path).salt;
  int runs = 0, same = 0;
  for (std::uint64_t n = 2; n <= 40; n++) {
    struct stat before;
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    ASSERT_TRUE(commitOne(w.get(), n, rng));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    same += after.st_size == before.st_size;  // the zeros ahead come now and then
    runs += runOf(path).salt != salt;
    salt = runOf(path).salt;
    ASSERT_EQ(eqx_refresh(&r), 1) << n;
    ASSERT_EQ(invariantOf(&r).count, n);
    ASSERT_EQ(eqx_refresh(&r), 0) << n;
  }
  EXPECT_GE(runs, 2) << "the log began new runs in its own bytes";
  EXPECT_GE(same, 30) << "commits that left the log's length as it was";
  EXPECT_EQ(eqx_verify(&r), 0);
  eqx_close_v2(&r);
}

// A commit writes the pages written since the last one, not the space it
// handed out: a sync after a block of 64 MiB of raw space with one byte
// written in its middle writes a few pages to the file and the log, and
// the file holds the byte with zeros around it.
TEST(Durable, ASyncAfterALargeRawBlockWritesWhatWasWritten) {
  eqxt::TempDir dir;
  const std::string path = dir.path("raw.db");
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
  ASSERT_EQ(eqx_sync(&db), 0);
  const std::uint64_t len = std::uint64_t(64) << 20, block = eqx_alloc(&db, static_cast<std::uint32_t>(len));
  ASSERT_NE(block, 0u);
  db.map[block + len / 2] = 'x';
  eqx_wrote(&db, block + len / 2, 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  g_rec = Recorder{};
  g_rec.db = st.st_ino;
  g_rec.logPath = path + "-log";
  g_rec.on = true;
  ASSERT_EQ(eqx_sync(&db), 0);
  g_rec.on = false;
  std::uint64_t bytes = 0;
  for (const Event &e : g_rec.events) bytes += e.kind == Event::Write ? e.bytes.size() : 0;
  EXPECT_LT(bytes, std::uint64_t(1) << 20) << "the sync wrote the block's untouched pages";
  eqx_close_v2(&db);
  eQX back{};
  ASSERT_EQ(eqx_open_v2(&back, path.c_str(), 1), 0);
  ASSERT_GE(back.size, block + len);
  EXPECT_EQ(back.map[block + len / 2], 'x');
  EXPECT_EQ(back.map[block + len / 2 - 1], 0);
  EXPECT_EQ(back.map[block + len / 2 + 1], 0);
  eqx_close_v2(&back);
}

// Fresh memory that the file goes back over at a checkpoint has its pages
// moved past the cursor for the next allocations, cleared there. Where the
// kernel refuses a step, the image still shows every byte written and zeros
// past the cursor, and the file holds them: the file mapped over refused
// (the pages come back), that and the way back refused (they are copied
// back), the pages' move refused (they are freed as before).
TEST(Durable, FreshMemoryPutBackWhereTheKernelRefusesAStep) {
  struct Case {
    const char *what;
    std::vector<bool> fail;
  };
  const Case cases[] = {
      {"nothing refused", {}},
      {"the file mapped over refused", {false, true}},
      {"and the way back too", {false, true, true}},
      {"the pages' move refused", {true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Tuned tuned(0);  // every sync puts its pages in the file
    eqxt::TempDir dir;
    const std::string path = dir.path("fresh.db");
    eQX db{};
    ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
    ASSERT_EQ(eqx_sync(&db), 0);
    std::vector<std::pair<std::uint64_t, std::string>> blocks;
    for (unsigned k = 0; eqxt::dataEnd(&db) < (std::uint64_t(3) << 20); k++) {
      std::string bytes(3000, '\0');
      for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(1 + (k * 131 + i) % 251);
      const std::uint64_t loc = eqx_alloc(&db, static_cast<std::uint32_t>(bytes.size()));
      ASSERT_NE(loc, 0u);
      std::memcpy(db.map + loc, bytes.data(), bytes.size());
      eqx_wrote(&db, loc, bytes.size());
      blocks.emplace_back(loc, std::move(bytes));
    }
    const auto differs = [&](const eQX &in) {
      for (const auto &[loc, bytes] : blocks)
        if (std::memcmp(in.map + loc, bytes.data(), bytes.size()) != 0) return loc;
      return std::uint64_t(0);
    };
    g_moves = Moves{true, c.fail, {}};
    ASSERT_EQ(eqx_sync(&db), 0);
    g_moves.on = false;
    const bool carried = std::any_of(g_moves.flags.begin(), g_moves.flags.end(),
                                     [](int f) { return (f & MREMAP_DONTUNMAP) != 0; });
    EXPECT_TRUE(carried) << "no pages were moved: the case does not reach its step";
    EXPECT_EQ(differs(db), 0u);
    const std::uint64_t end = eqxt::dataEnd(&db);
    EXPECT_EQ(std::count(db.map + end, db.map + db.size, 0), static_cast<std::ptrdiff_t>(db.size - end));
    const std::uint64_t raw = eqx_alloc(&db, 1 << 20);  // raw space is not cleared: it reads the image's zeros
    ASSERT_NE(raw, 0u);
    EXPECT_EQ(std::count(db.map + raw, db.map + raw + (1 << 20), 0), 1 << 20);
    eqx_close_v2(&db);
    eQX back{};
    ASSERT_EQ(eqx_open_v2(&back, path.c_str(), 1), 0);
    EXPECT_EQ(differs(back), 0u);
    EXPECT_EQ(eqx_verify(&back), 0);
    eqx_close_v2(&back);
  }
}

// A new run whose head reached the disk but whose first record could not be
// written: the next commit goes into that run (the old one is gone from the
// disk with its head), not after the old run's last record, where no
// recovery would find it. A reader refreshing meanwhile holds the lock a
// new run would take.
TEST(Readers, ACommitAfterAFailedNewRunSurvives) {
  eqxt::TempDir dir;
  const std::string path = dir.path("run.db");
  Tuned soon(0);  // pages in place after every commit: new runs come often
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  std::mt19937 rng(4);
  g_rec = Recorder{};
  g_rec.logPath = path + "-log";
  std::uint64_t n = 1, salt = runOf(path).salt;
  for (; n < 400 && runOf(path).end < (64 << 10); n++) ASSERT_TRUE(commitOne(w.get(), n, rng));
  g_failLogWriteAt = 64;  // the first record of the next run
  bool failed = false;
  for (; n < 800 && !failed; n++) {
    salt = runOf(path).salt;
    failed = !commitOne(w.get(), n, rng);
    if (failed) {
      ASSERT_EQ(eqx_txOpen(w.get()), 0) << "the sync failed after the commit";
    }
  }
  g_failLogWriteAt = -1;
  ASSERT_TRUE(failed) << "no new run was begun";
  ASSERT_NE(runOf(path).salt, salt) << "the new run's head is on the disk";
  const std::uint64_t count = invariantOf(w.get()).count;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(eqx::file::lockRange(fd, F_RDLCK, eqx::file::kCheckpointByte, 1, false), 0);
  ASSERT_TRUE(commitOne(w.get(), count + 1, rng));
  close(fd);
  const std::string copy = snapshotOf(dir, path, "cut.db");  // a power cut now
  eqxt::Db after(copy.c_str());
  ASSERT_TRUE(after);
  EXPECT_EQ(invariantOf(after.get()).count, count + 1) << "a commit that returned 0 is lost";
  EXPECT_TRUE(invariantOf(after.get()).holds());
}

// A caller's word in the header's spare bytes, written straight into the
// map and never named: a checkpoint puts the header a record holds in
// place, so the file and its log still agree on the file's state after a
// crash, and every commit is taken in.
TEST(Readers, AnUnnamedHeaderWriteNeverSeparatesTheFileFromItsLog) {
  eqxt::TempDir dir;
  const std::string path = dir.path("spare.db");
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  std::mt19937 rng(5);
  ASSERT_TRUE(commitOne(w.get(), 1, rng));
  std::memset(w.get()->map + 31, 0x5e, 8);  // the spare word (bytes 31 to 38), not named with eqx_wrote
  // Commits that allocate nothing (no record holds the header again), the
  // last of them putting the pages in place, page 0 with them.
  eQX *db = w.get();
  const std::uint8_t c = eqx_tableFind(db, "counters");
  const std::uint64_t ct = eqx_tableLoc(db, c), rec = eqx_kiFindU64(db, eqx_kiGet(db, ct, 0), 3);
  Tuned soon(0);
  for (std::uint64_t v = 100; v <= 103; v++) {
    eqx_dataSetU64(db, rec, ct, 1, v);
    ASSERT_EQ(eqx_sync(db), 0);
  }
  const std::string copy = snapshotOf(dir, path, "cut.db");  // a power cut now
  eqxt::Db after(copy.c_str());
  ASSERT_TRUE(after) << eqx_openError();
  const std::uint64_t ct2 = eqx_tableLoc(after.get(), eqx_tableFind(after.get(), "counters"));
  EXPECT_EQ(eqx_dataGetU64(after.get(), eqx_kiFindU64(after.get(), eqx_kiGet(after.get(), ct2, 0), 3), ct2, 1), 103u);
  EXPECT_EQ(eqx_verify(after.get()), 0);
}

// A record of 64 KiB or more lengthens the log by itself; the commit writes
// zeros past it only once it is durable. So the next record, however small,
// lands inside the log's length as it stood: its sync writes no zeros.
TEST(Readers, TheNextRecordLandsInsideTheLogsLength) {
  eqxt::TempDir dir;
  const std::string path = dir.path("ahead.db"), log = path + "-log";
  eqxt::Db w(path.c_str());
  makeCounters(w.get());
  constexpr std::uint64_t kBlob = 200 << 10;
  const std::uint64_t blob = eqx_alloc(w.get(), kBlob);
  ASSERT_NE(blob, 0u);
  ASSERT_EQ(eqx_sync(w.get()), 0);
  std::mt19937 rng(4);
  std::uint64_t n = 1;
  for (int round = 0; round < 6; round++) {
    std::memset(w.get()->map + blob, round + 1, kBlob);  // committed bytes, all changed: a record of 200 KB
    eqx_wrote(w.get(), blob, kBlob);
    ASSERT_EQ(eqx_sync(w.get()), 0);
    for (int small = 0; small < 3; small++) {
      struct stat st;
      ASSERT_EQ(stat(log.c_str(), &st), 0);
      ASSERT_TRUE(commitOne(w.get(), n++, rng));
      EXPECT_LE(runOf(path).end, static_cast<std::uint64_t>(st.st_size)) << round << ": the record went past the log's length";
    }
  }
  const std::string copy = snapshotOf(dir, path, "cut.db");
  eqxt::Db after(copy.c_str());
  ASSERT_TRUE(after) << eqx_openError();
  EXPECT_EQ(after.get()->map[blob + kBlob - 1], 6);
  EXPECT_EQ(eqx_verify(after.get()), 0);
}

// What an open that the log refuses says: the log's own reason, not the
// mapping's.
TEST(Readers, ARefusedLogSaysWhy) {
  eqxt::TempDir dir;
  const std::string path = dir.path("why.db");
  {
    eqxt::Db db(path.c_str());
    makeCounters(db.get());
  }
  std::string rec(48 + 12 + 16, '\0');
  auto *p = reinterpret_cast<std::uint8_t *>(rec.data());
  std::memcpy(p, "eQXlog1", 8);
  const std::uint64_t seq = 7, size = std::filesystem::file_size(path), cursor = 100, loc = size + 4096;
  const std::uint32_t count = 1, pageSize = 4096, len = 16;
  std::memcpy(p + 8, &seq, 8);
  std::memcpy(p + 16, &count, 4);
  std::memcpy(p + 20, &pageSize, 4);
  std::memcpy(p + 24, &size, 8);
  std::memcpy(p + 32, &cursor, 8);
  std::memcpy(p + 48, &loc, 8);
  std::memcpy(p + 56, &len, 4);
  const std::uint64_t sum = eqx::commit::recordChecksum(p, rec.size());
  std::memcpy(p + 40, &sum, 8);
  eqxt::writeFile(path + "-log", rec);
  eqxt::LogCapture quiet(255);
  for (std::uint8_t flags : {0, 1}) {
    eQX db{};
    EXPECT_EQ(eqx_open_v2(&db, path.c_str(), flags), -1);
    EXPECT_NE(std::string(eqx_openError()).find("holds bytes past the file's end"), std::string::npos) << eqx_openError();
  }
}

// A log's size is no measure of the memory it may take: a record that
// claims millions of empty entries, read under an address-space limit, is
// refused or ignored cleanly (no exception leaves the library).
TEST(Readers, AHugeLogUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
  eqxt::TempDir dir;
  const std::string path = dir.path("mem.db");
  {
    eqxt::Db db(path.c_str());
    makeCounters(db.get());
  }
  const std::uint32_t n = 5000000;
  std::string rec(48 + 12ull * n, '\0');
  auto *p = reinterpret_cast<std::uint8_t *>(rec.data());
  std::memcpy(p, "eQXlog1", 8);
  const std::uint64_t seq = 7, size = std::filesystem::file_size(path), cursor = 100;
  const std::uint32_t pageSize = 4096;
  std::memcpy(p + 8, &seq, 8);
  std::memcpy(p + 16, &n, 4);
  std::memcpy(p + 20, &pageSize, 4);
  std::memcpy(p + 24, &size, 8);
  std::memcpy(p + 32, &cursor, 8);
  for (std::uint32_t k = 0; k < n; k++) std::memcpy(p + 48 + 12ull * k, &cursor, 8);  // entries of no bytes
  const std::uint64_t sum = eqx::commit::recordChecksum(p, rec.size());
  std::memcpy(p + 40, &sum, 8);
  eqxt::writeFile(path + "-log", rec);
  rec.clear();
  rec.shrink_to_fit();
  const pid_t child = fork();
  if (child == 0) {
    eqx_logSetLevel(255);
    struct rlimit rl{40u << 20, 40u << 20};
    std::FILE *f = std::fopen("/proc/self/statm", "r");  // pages of address space in use
    unsigned long pages = 0;
    if (f != nullptr && std::fscanf(f, "%lu", &pages) == 1) rl.rlim_cur = rl.rlim_max = pages * 4096 + (40u << 20);
    if (f != nullptr) std::fclose(f);
    setrlimit(RLIMIT_AS, &rl);
    for (std::uint8_t flags : {1, 0}) {
      eQX db{};
      if (eqx_open_v2(&db, path.c_str(), flags) != 0) continue;
      if (eqx_verify(&db) != 0 || !invariantOf(&db).holds()) _exit(1);
      eqx_close_v2(&db);
    }
    _exit(0);
  }
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

// A log removed beside a reader (the writer closed with everything in
// place, and the log was taken away) is not followed: the next writer's
// log is another file at the same path, and the reader moves on to it.
TEST(Readers, AReaderFollowsTheLogAtThePath) {
  eqxt::TempDir dir;
  const std::string path = dir.path("follow.db");
  std::mt19937 rng(8);
  {
    eqxt::Db w(path.c_str());
    makeCounters(w.get());
  }
  eQX r{};
  {
    eqxt::Db w(path.c_str());
    ASSERT_TRUE(commitOne(w.get(), 1, rng));
    ASSERT_EQ(eqx_open_v2(&r, path.c_str(), 1), 0);
    ASSERT_TRUE(commitOne(w.get(), 2, rng));
    ASSERT_EQ(eqx_refresh(&r), 1);
  }  // closed with every page in place: the file holds commit 2
  std::filesystem::remove(path + "-log");
  {
    eqxt::Db w(path.c_str());
    ASSERT_TRUE(w);
    ASSERT_TRUE(commitOne(w.get(), 3, rng));
    ASSERT_TRUE(commitOne(w.get(), 4, rng));
    ASSERT_EQ(eqx_refresh(&r), 1);
    EXPECT_EQ(invariantOf(&r).count, 4u);
    EXPECT_TRUE(invariantOf(&r).holds());
  }
  eqx_close_v2(&r);
}

// A reader's snapshot never sees a block change because the writer took it
// again: readers keep snapshots across many commits that free and reuse
// texts, data blocks, heads, slots and index pages, and each reads its
// snapshot exactly until it moves on.
TEST(Readers, SnapshotsAcrossReusedSpace) {
  eqxt::TempDir dir;
  const std::string path = dir.path("reuse.db");
  eqxt::Db writer(path.c_str());
  ASSERT_TRUE(writer);
  eqxt::Workload w(writer.get(), 800);
  for (int i = 0; i < 3000; i++) w.update();  // free space in play
  ASSERT_EQ(eqx_sync(writer.get()), 0);
  struct Held {
    eQX db{};
    eqxt::Workload seen;
  };
  std::vector<std::unique_ptr<Held>> readers;
  for (int round = 0; round < 12; round++) {
    if (round % 4 == 0) {  // a new reader on the newest commit
      auto h = std::make_unique<Held>(Held{eQX{}, w});
      ASSERT_EQ(eqx_open_v2(&h->db, path.c_str(), 1), 0) << eqx_openError();
      readers.push_back(std::move(h));
    }
    for (int tx = 0; tx < 5; tx++) {
      ASSERT_EQ(eqx_txBegin(writer.get()), 0);
      for (int i = 0; i < 200; i++) w.update();
      ASSERT_EQ(eqx_txCommit(writer.get()), 0);
      ASSERT_EQ(eqx_sync(writer.get()), 0);
    }
    for (auto &r : readers) r->seen.check(&r->db);
    if (::testing::Test::HasFailure()) return;
  }
  for (auto &r : readers) {
    EXPECT_EQ(eqx_refresh(&r->db), 1);
    w.check(&r->db);
    eqx_close_v2(&r->db);
  }
  w.check();
}

namespace {
// The committed state: the image up to its cursor.
std::string committedBytes(eQX *db) { return std::string(reinterpret_cast<const char *>(db->map), eqxt::dataEnd(db)); }

// Lays the ranges eqx_syncRanges gives over a copy of the last commit.
std::string laidOver(eQX *db, std::string before) {
  struct Lay {
    eQX *db;
    std::string *to;
  } lay{db, &before};
  EXPECT_EQ(eqx_syncRanges(db, [](uint64_t loc, uint64_t len, void *ctx) {
              auto *l = static_cast<Lay *>(ctx);
              if (l->to->size() < loc + len) l->to->resize(loc + len, '\0');
              std::memcpy(l->to->data() + loc, l->db->map + loc, len);
            }, &lay), 0);
  return before.substr(0, eqxt::dataEnd(db));
}
}  // namespace

// What a sync would commit, as ranges: laid over the last commit they give
// the state now, whatever wrote it (calls, an aborted transaction, a raw
// write named by eqx_wrote, a growth past several chunks of the allocator).
TEST(SyncRanges, LaidOverTheLastCommitTheyGiveTheStateNow) {
  eqxt::TempDir dir;
  eqx_logSet(stderr, 200);
  eQX *db = eqx_open(dir.path("ranges.db").c_str());
  ASSERT_NE(db, nullptr);
  const uint8_t t = eqx_tableMk(db, 2, "t");
  const uint64_t tbl = eqx_tableLoc(db, t);
  eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
  eqx_tfieldSet(db, tbl, 1, EQX_TSTR, "name");
  ASSERT_NE(eqx_kiMk(db, tbl, 0), 0u);
  const struct Step {
    const char *what;
    std::function<void()> write;
  } steps[] = {
      {"the first commit of a handle", [&] {
         for (uint64_t k = 0; k < 50; k++) {
           const eqx_value v[2] = {{k * 7919, nullptr, 0}, {0, "a name", 0}};
           eqx_dataInsert(db, t, v, 0);
         }
       }},
      {"a few bytes below the cursor", [&] { eqx_dataSetS(db, eqx_kiFindU64(db, eqx_kiGet(db, tbl, 0), 7919), tbl, 1, "another name, longer"); }},
      {"an aborted transaction and a kept one", [&] {
         eqx_txBegin(db);
         for (uint64_t k = 0; k < 30; k++) eqx_dataInsert(db, t, std::array<eqx_value, 2>{{{k + 1000000, nullptr, 0}, {0, "gone", 0}}}.data(), 0);
         eqx_txAbort(db);
         eqx_txBegin(db);
         eqx_dataInsert(db, t, std::array<eqx_value, 2>{{{5, nullptr, 0}, {0, "kept", 0}}}.data(), 0);
         eqx_txCommit(db);
       }},
      {"a raw write named by eqx_wrote", [&] {
         const uint64_t at = eqx_alloc(db, 64);
         std::memset(db->map + at, 0x5A, 64);
         eqx_wrote(db, at, 64);
       }},
      {"growth past several 4 MiB chunks", [&] {
         for (int k = 0; k < 3000; k++) eqx_dataInsert(db, t, std::array<eqx_value, 2>{{{uint64_t(k) + 10, nullptr, 0}, {0, std::string(3000, 'x').c_str(), 0}}}.data(), 0);
       }},
      {"an open transaction", [&] {
         eqx_txBegin(db);
         eqx_dataSetU64(db, eqx_kiFindU64(db, eqx_kiGet(db, tbl, 0), 5), tbl, 0, 6);
       }},
  };
  std::string before = committedBytes(db);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.write();
    EXPECT_EQ(laidOver(db, before), committedBytes(db));
    if (eqx_txOpen(db) == 1) eqx_txCommit(db);
    ASSERT_EQ(eqx_sync(db), 0);
    before = committedBytes(db);
  }
  // After a sync, nothing: a second call gives no range.
  int n = 0;
  ASSERT_EQ(eqx_syncRanges(db, [](uint64_t, uint64_t, void *c) { ++*static_cast<int *>(c); }, &n), 0);
  EXPECT_EQ(n, 0);
  eqx_close(db);
  eQX *mem = eqx_open(nullptr);
  EXPECT_EQ(eqx_syncRanges(mem, [](uint64_t, uint64_t, void *) {}, nullptr), -1);
  EXPECT_EQ(eqx_errGet(mem), EQX_EMAP);
  eqx_close(mem);
}
