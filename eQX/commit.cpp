// eQX/commit: the commit log beside a writable file, the sync protocol that
// moves the file from one committed state to the next, and crash recovery.
#include "commit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "file.h"
#include "store.h"

namespace {
constexpr const char kMod[] = "eQX/commit";
namespace H = eqx::layout::hdr;
namespace G = eqx::layout::clog;
using eqx::load64;
using eqx::store64;

// A checksum of 64-bit words, strong enough to tell a torn or stale log.
std::uint64_t checksum(std::uint64_t h, const std::uint8_t *p, std::size_t n) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
  for (; n >= 8; p += 8, n -= 8) {
    h ^= load64(p) * k1;
    h = ((h << 31) | (h >> 33)) * k2;
  }
  for (; n > 0; p++, n--) h = (h ^ *p) * k1;
  return h ^ (h >> 29);
}

// pwrite or pread until all n bytes are done; false with errno.
template <class Op>
bool whole(Op op, std::uint8_t *p, std::uint64_t n, std::uint64_t off) {
  while (n > 0) {
    const ssize_t r = op(p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    off += static_cast<std::uint64_t>(r);
    n -= static_cast<std::uint64_t>(r);
  }
  return true;
}
bool writeAll(int fd, const std::uint8_t *p, std::uint64_t n, std::uint64_t off) {
  return whole([fd](std::uint8_t *q, std::uint64_t k, off_t o) { return pwrite(fd, q, k, o); },
               const_cast<std::uint8_t *>(p), n, off);
}
bool readAll(int fd, std::uint8_t *p, std::uint64_t n, std::uint64_t off) {
  return whole([fd](std::uint8_t *q, std::uint64_t k, off_t o) { return pread(fd, q, k, o); }, p, n, off);
}

int syncFd(int fd) {
  int r;
  do {
    r = fdatasync(fd);  // the data and what reading it needs (the length): all a commit needs
  } while (r != 0 && errno == EINTR);
  return r;
}

// ---- the log's records --------------------------------------------------------

struct Entry {
  std::uint64_t loc, len;
  const std::uint8_t *data;
};
struct Record {
  std::uint64_t seq = 0, fileSize = 0, cursor = 0, end = 0;
  std::vector<Entry> entries;
};

// The record at offset `at` of the log held in `log`, when it is whole and
// its checksum right.
bool parseRecord(const std::vector<std::uint8_t> &log, std::uint64_t at, Record *r) {
  if (at > log.size() || log.size() - at < G::size) return false;
  const std::uint8_t *h = log.data() + at;
  if (std::memcmp(h, G::magicValue, 8) != 0) return false;
  const std::uint32_t n = eqx::load<std::uint32_t>(h + G::count);
  std::uint64_t o = at + G::size;
  r->entries.clear();
  for (std::uint32_t k = 0; k < n; k++) {
    if (log.size() - o < G::eData) return false;
    const std::uint64_t loc = load64(log.data() + o + G::eLoc), len = eqx::load<std::uint32_t>(log.data() + o + G::eLen);
    if (log.size() - o - G::eData < len || loc > UINT64_MAX - len) return false;
    r->entries.push_back(Entry{loc, len, log.data() + o + G::eData});
    o += G::eData + len;
  }
  if (checksum(checksum(0, h, G::checksum), h + G::size, o - at - G::size) != load64(h + G::checksum)) return false;
  r->seq = load64(h + G::sequence);
  r->fileSize = load64(h + G::fileSize);
  r->cursor = load64(h + G::cursor);
  r->end = o;
  return true;
}

// The log's records in order from its start: each whole and numbered one
// past the one before; the first that is not ends them (a torn append, or
// what an earlier run of the log left behind).
std::vector<Record> records(const std::vector<std::uint8_t> &log) {
  std::vector<Record> out;
  Record r;
  for (std::uint64_t at = 0; parseRecord(log, at, &r); at = r.end) {
    if (!out.empty() && r.seq != out.back().seq + 1) break;
    out.push_back(r);
  }
  return out;
}

bool readLog(int fd, std::vector<std::uint8_t> *log) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  log->resize(static_cast<std::size_t>(st.st_size));
  return readAll(fd, log->data(), log->size(), 0);
}

// Clears [from, end) of the file: the space past the cursor, where a sync
// cut short may have left bytes that no committed state names.
bool clearTail(int fd, std::uint64_t from, std::uint64_t end) {
  if (from >= end) return true;
  const std::uint64_t page = eqx_getPageSize();
  const std::uint64_t whole = eqx::fitToPages(from, page);
  std::vector<std::uint8_t> zeros(std::min(whole, end) - from);
  if (!writeAll(fd, zeros.data(), zeros.size(), from)) return false;
  if (whole >= end) return true;
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(whole),
                static_cast<off_t>(end - whole)) == 0)
    return true;
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t at = whole; at < end; at += chunk.size())
    if (!writeAll(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), end - at), at)) return false;
  return true;
}

// Writes a record's pages into a private image (the pages become its own).
bool overlay(eQX *db, const Record &r) {
  for (const Entry &e : r.entries) {
    if (e.loc > db->size || e.len > db->size - e.loc) return false;
    std::memcpy(db->map + e.loc, e.data, e.len);
  }
  return true;
}

// A lock byte of the file, taken or left.
bool lockByte(int fd, short type, off_t at, bool wait) { return eqx::file::lockRange(fd, type, at, 1, wait) == 0; }

// True when some reader holds a snapshot other than commit seq: its pages
// must stay as they are in the file until it moves on.
bool readersElsewhere(int fd, std::uint64_t seq) {
  using eqx::file::kReaderBase;
  const off_t at = kReaderBase + static_cast<off_t>(seq);
  return (seq > 0 && eqx::file::rangeHeld(fd, kReaderBase, static_cast<off_t>(seq))) || eqx::file::rangeHeld(fd, at + 1, 0);
}

// A commit number no reader of an earlier run of the log can hold.
std::uint64_t freshSequence() {
  std::uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<std::uint32_t>(getpid()) * 2654435761u;
  return (std::uint64_t(r) << 20) + 1;
}

// ---- the writer's side -----------------------------------------------------

bool openLog(eqx::State *s) {
  if (s->logFd >= 0) return true;
  if (s->logPath.empty()) {
    errno = ENOENT;
    return false;
  }
  const int fd = open(s->logPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  s->logFd = fd;
  // The log's name must outlive a power cut before anything relies on it.
  const std::size_t slash = s->logPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : s->logPath.substr(0, slash);
  if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    syncFd(d);
    close(d);
  }
  return true;
}

// The pages of the private mapping that this process changed (copied on
// write, or swapped out since); every page when the kernel cannot tell.
std::vector<std::uint64_t> changedPages(const eQX *db, std::uint64_t page) {
  const std::uint64_t pages = (db->size + page - 1) / page;
  std::vector<std::uint64_t> out;
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const std::uint64_t first = reinterpret_cast<std::uintptr_t>(db->map) / page;
  std::vector<std::uint64_t> words(std::min<std::uint64_t>(pages, 8192));
  for (std::uint64_t k = 0; k < pages;) {
    const std::uint64_t n = std::min<std::uint64_t>(words.size(), pages - k);
    if (fd < 0 || !readAll(fd, reinterpret_cast<std::uint8_t *>(words.data()), n * 8, (first + k) * 8)) {
      for (; k < pages; k++) out.push_back(k);
      break;
    }
    for (std::uint64_t i = 0; i < n; i++) {
      const std::uint64_t w = words[i];
      const bool present = w >> 63 & 1, swapped = w >> 62 & 1, filePage = w >> 61 & 1;
      if ((present && !filePage) || swapped) out.push_back(k + i);
    }
    k += n;
  }
  if (fd >= 0) close(fd);
  return out;
}

// Runs of consecutive pages, as [first, last] page numbers.
template <class F>
void runs(const std::vector<std::uint64_t> &pages, F f) {
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) j++;
    f(pages[i], pages[j]);
    i = j + 1;
  }
}

// Pages written to the file leave the private mapping: their next read
// comes from the file, which holds the same bytes now.
void release(eQX *db, std::uint64_t from, std::uint64_t to) {
  if (to > from) madvise(db->map + from, to - from, MADV_DONTNEED);
}

int failed(eQX *db, const char *what) {
  eqx_errSetSys(db);
  EQX_LOG(100, "commit: %s, the file holds its last commit\n", what);
  return -1;
}



// The logged pages that changed since the record that holds them.
bool changedSinceLogged(const eqx::State *s, const eQX *db, std::uint64_t p, std::uint64_t page) {
  const auto it = s->pending.find(p);
  if (it == s->pending.end()) return true;
  const std::uint64_t len = std::min((p + 1) * page, db->size) - p * page;
  return it->second.size() != len || std::memcmp(it->second.data(), db->map + p * page, len) != 0;
}

// Writes every page of commits not yet in the file in place, when no
// reader's snapshot still needs the file as it is and none is reading the
// log; never waits. Their next read comes from the file.
void checkpoint(eQX *db, eqx::State *s) {
  using namespace eqx::file;
  if (s->allApplied || !lockByte(db->file, F_WRLCK, kCheckpointByte, false)) return;
  if (!readersElsewhere(db->file, s->sequence)) {
    bool ok = true;
    for (const auto &[p, bytes] : s->pending)
      if (ok) ok = writeAll(db->file, bytes.data(), bytes.size(), p * eqx_getPageSize());
    if (ok) {
      for (const auto &[p, bytes] : s->pending)
        if (std::memcmp(db->map + p * eqx_getPageSize(), bytes.data(), bytes.size()) == 0)
          release(db, p * eqx_getPageSize(), p * eqx_getPageSize() + bytes.size());
      s->pending.clear();
      s->allApplied = true;
      s->applyUnsynced = true;
    } else {
      EQX_LOG(100, "commit: Committed pages not yet in place: %s\n", std::strerror(errno));
    }
  }
  lockByte(db->file, F_UNLCK, kCheckpointByte, false);
}

// The path of the file behind a caller's descriptor, while it has one.
std::string pathOf(int fd) {
  char target[4096];
  const ssize_t n = readlink(eqx::file::procPath(fd).c_str(), target, sizeof target - 1);
  return n > 0 && target[0] == '/' ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

namespace eqx::commit {

std::string logPathFor(const std::string &path) { return path + "-log"; }

std::uint64_t recordChecksum(const std::uint8_t *record, std::uint64_t len) {
  return checksum(checksum(0, record, G::checksum), record + G::size, len - G::size);
}

bool hasLog(const char *path) {
  struct stat ls;
  return stat(logPathFor(path).c_str(), &ls) == 0 && ls.st_size > 0;
}

int attach(eQX *db, const char *path) {
  State *s = makeState(db);
  if (s == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const std::string own = path != nullptr ? std::string(path) : pathOf(db->file);
  s->logPath = own.empty() ? std::string() : logPathFor(own);
  const std::uint64_t c = db->size > H::size ? load64(db->map + H::dataEnd) : 0;
  s->durable = c <= db->size ? c : db->size;
  if (db->readonly) {
    s->sequence = 0;
    return refresh(db) < 0 ? -1 : 0;
  }
  s->sequence = freshSequence();
  if (!s->logPath.empty()) {
    s->logFd = open(s->logPath.c_str(), O_RDWR | O_CLOEXEC);
    if (s->logFd < 0 && errno != ENOENT) return -1;
  }
  return takeLog(db);
}

int takeLog(eQX *db) {
  State *s = stateOf(db);
  if (s == nullptr || s->logFd < 0) return 0;
  std::vector<std::uint8_t> log;
  if (!readLog(s->logFd, &log)) return -1;
  const std::vector<Record> rs = records(log);
  if (rs.empty()) return 0;
  EQX_LOG(100, "commit: Taking in %zu commits from the log\n", rs.size());
  const std::uint64_t page = eqx_getPageSize();
  for (const Record &r : rs) {
    if (r.fileSize > db->size && eqx_mapFileResize(db, r.fileSize) != 0) return -1;
    if (!overlay(db, r)) {
      errno = EIO;
      return -1;
    }
    for (const Entry &e : r.entries)
      if (e.loc % page == 0) s->pending[e.loc / page].assign(e.data, e.data + e.len);
  }
  s->sequence = rs.back().seq;
  s->logEnd = rs.back().end;
  s->allApplied = false;
  const std::uint64_t c = rs.back().cursor;
  s->durable = c <= db->size ? c : db->size;
  checkpoint(db, s);
  // What a sync cut short left past the cursor is nobody's: cleared.
  struct stat st;
  if (fstat(db->file, &st) == 0) clearTail(db->file, s->durable, static_cast<std::uint64_t>(st.st_size));
  return 0;
}

int refresh(eQX *db) {
  using namespace eqx::file;
  State *s = stateOf(db);
  if (s == nullptr || !db->readonly) return 0;
  if (s->logFd < 0 && !s->logPath.empty()) s->logFd = open(s->logPath.c_str(), O_RDONLY | O_CLOEXEC);
  // A log of the same length and change time as at the last refresh holds
  // no new commit: nothing to do, without a lock.
  struct stat ls {};
  const bool seen = s->logFd >= 0 && fstat(s->logFd, &ls) == 0;
  if (seen && s->readerByte >= 0 && s->logSeen[0] == ls.st_size && s->logSeen[1] == ls.st_mtim.tv_sec &&
      s->logSeen[2] == ls.st_mtim.tv_nsec)
    return 0;
  // A checkpoint may be rewriting the file or the log's start: a moment.
  if (!lockByte(db->file, F_RDLCK, kCheckpointByte, true)) return -1;
  std::vector<std::uint8_t> log;
  struct stat st;
  int result = 0;
  const bool first = s->readerByte < 0;
  // New records follow the last one taken, unless the log started again:
  // only they are read then.
  std::uint64_t base = 0;
  std::vector<Record> rs;
  if (!first && seen && s->logEnd > 0 && static_cast<std::uint64_t>(ls.st_size) > s->logEnd) {
    log.resize(static_cast<std::size_t>(ls.st_size) - s->logEnd);
    if (readAll(s->logFd, log.data(), log.size(), s->logEnd)) rs = records(log);
    if (!rs.empty() && rs.front().seq == s->sequence + 1) base = s->logEnd;
    else rs.clear();
  }
  if (base == 0) {
    if (s->logFd >= 0 && !readLog(s->logFd, &log)) result = -1;
    rs = records(log);
  }
  if (fstat(db->file, &st) != 0) result = -1;
  // A log begun afresh (a writer after a clean close or a crash numbers
  // anew): the snapshot is taken again from the file.
  const bool fresh = result == 0 && !first && !rs.empty() &&
                     (rs.front().seq > s->sequence + 1 || rs.back().seq < s->sequence);
  const auto fileLen = static_cast<std::uint64_t>(st.st_size);
  if (result == 0 && fresh) {
    void *m = mmap(nullptr, fileLen, PROT_READ | PROT_WRITE, MAP_PRIVATE, db->file, 0);
    if (m == MAP_FAILED) {
      result = -1;
    } else {
      munmap(db->map, db->size);
      db->map = static_cast<std::uint8_t *>(m);
      db->size = fileLen;
      s->listPages.clear();
    }
  } else if (result == 0 && fileLen > db->size) {  // the image grows with the file
    void *m = mremap(db->map, db->size, fileLen, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) {
      result = -1;
    } else {
      db->map = static_cast<std::uint8_t *>(m);
      db->size = fileLen;
    }
  }
  std::uint64_t seq = first || fresh ? (rs.empty() ? 0 : rs.front().seq - 1) : s->sequence;
  bool moved = fresh;
  for (const Record &r : rs) {
    if (result != 0 || r.seq <= seq) continue;
    if (r.seq != seq + 1 || !overlay(db, r)) {
      errno = EIO;
      result = -1;
      break;
    }
    seq = r.seq;
    moved = true;
  }
  // The snapshot's lock byte: a checkpoint leaves the file's pages alone
  // while it is held for an older commit.
  const off_t at = kReaderBase + static_cast<off_t>(seq);
  if (result == 0 && at != s->readerByte) {
    if (!lockByte(db->file, F_RDLCK, at, false)) {
      result = -1;
    } else {
      if (s->readerByte >= 0) lockByte(db->file, F_UNLCK, s->readerByte, false);
      s->readerByte = at;
    }
  }
  if (result == 0) {
    s->sequence = seq;
    if (!rs.empty()) s->logEnd = base + rs.back().end;
    if (seen) s->logSeen[0] = ls.st_size, s->logSeen[1] = ls.st_mtim.tv_sec, s->logSeen[2] = ls.st_mtim.tv_nsec;
    if (moved) s->listPages.clear();
    if (moved && !first) result = 1;
  }
  const int e = errno;
  lockByte(db->file, F_UNLCK, kCheckpointByte, false);
  errno = e;
  return result;
}

int sync(eQX *db) {
  using namespace eqx::file;
  State *s = makeState(db);
  if (s == nullptr) {
    errno = ENOMEM;
    return failed(db, "No memory for the sync");
  }
  const std::uint64_t page = eqx_getPageSize();
  // Readers that moved on since the last commit let its pages go in place
  // now, and the log start again below.
  checkpoint(db, s);
  const std::vector<std::uint64_t> changed = changedPages(db, page);
  const std::uint64_t durable = s->durable;
  std::vector<std::uint64_t> logged, direct;
  for (std::uint64_t p : changed) {
    if (p * page >= durable) direct.push_back(p);
    else if (changedSinceLogged(s, db, p, page)) logged.push_back(p);
  }
  if (logged.empty() && direct.empty() && !s->unsynced && !s->applyUnsynced) return 0;
  const auto pageEnd = [&](std::uint64_t p) { return std::min((p + 1) * page, db->size); };

  // A small commit goes wholly into the log, new pages too: one sync. The
  // file is synced (and the log can start again) every kSmallRun commits,
  // when the log has grown past kSmallLog, when the file grew, and when
  // bytes went to it outside a commit.
  constexpr unsigned kSmallPages = 64, kSmallRun = 64;
  constexpr std::uint64_t kSmallLog = std::uint64_t(4) << 20;
  const bool small = !logged.empty() && direct.size() <= kSmallPages && s->logEnd > 0 && !s->unsynced &&
                     s->smallRun < kSmallRun && s->logEnd < kSmallLog && db->size == s->lengthSynced;
  bool fileHoldsLog = false;
  bool ok = true;
  if (small) {
    logged.insert(logged.end(), direct.begin(), direct.end());
    direct.clear();
    s->smallRun++;
  } else {
    // 1. Pages past every committed state, in place; then the file, synced
    // (with the pages of the last checkpoint).
    runs(direct, [&](std::uint64_t a, std::uint64_t b) {
      if (ok) ok = writeAll(db->file, db->map + a * page, pageEnd(b) - a * page, a * page);
    });
    if (!ok) return failed(db, "Cannot write the new pages");
    if (syncFd(db->file) != 0) return failed(db, "Cannot sync the file");
    s->unsynced = false;
    s->lengthSynced = db->size;
    s->smallRun = 0;
    fileHoldsLog = s->allApplied && s->applyUnsynced;
    s->applyUnsynced = false;
  }

  // 2. Pages of the committed state: a record of the log, synced, is the
  // commit point. The log starts again when the file holds all of it and no
  // reader is reading it.
  if (!logged.empty()) {
    if (!openLog(s)) return failed(db, "Cannot open the commit log");
    const bool restart = (fileHoldsLog || s->logEnd == 0) && lockByte(db->file, F_WRLCK, kCheckpointByte, false);
    std::vector<std::uint8_t> log(G::size);
    for (std::uint64_t p : logged) {
      const std::uint64_t len = pageEnd(p) - p * page;
      const std::size_t at = log.size();
      log.resize(at + G::eData + len);
      store64(log.data() + at + G::eLoc, p * page);
      store(log.data() + at + G::eLen, static_cast<std::uint32_t>(len));
      std::memcpy(log.data() + at + G::eData, db->map + p * page, len);
    }
    std::uint8_t *h = log.data();
    std::memcpy(h + G::magic, G::magicValue, 8);
    store64(h + G::sequence, s->sequence + 1);
    store(h + G::count, static_cast<std::uint32_t>(logged.size()));
    store(h + G::pageSize, static_cast<std::uint32_t>(page));
    store64(h + G::fileSize, db->size);
    store64(h + G::cursor, load64(db->map + H::dataEnd));
    store64(h + G::checksum, checksum(checksum(0, h, G::checksum), h + G::size, log.size() - G::size));
    const std::uint64_t at = restart ? 0 : s->logEnd;
    const bool written = writeAll(s->logFd, log.data(), log.size(), at) && syncFd(s->logFd) == 0;
    // What the earlier records took is given back (a leftover would only be
    // ignored: its numbers do not follow).
    if (restart && written && ftruncate(s->logFd, static_cast<off_t>(log.size())) != 0)
      EQX_LOG(100, "commit: Cannot shorten the commit log: %s\n", std::strerror(errno));
    if (restart) lockByte(db->file, F_UNLCK, kCheckpointByte, false);
    if (!written) return failed(db, "Cannot write the commit log");
    s->sequence++;
    s->logEnd = at + log.size();
    if (restart) s->pending.clear();
    for (std::uint64_t p : logged) s->pending[p].assign(db->map + p * page, db->map + pageEnd(p));
    s->allApplied = false;
  }
  runs(direct, [&](std::uint64_t a, std::uint64_t b) { release(db, a * page, pageEnd(b)); });
  const std::uint64_t c = load64(db->map + H::dataEnd);
  s->durable = c <= db->size ? c : db->size;
  checkpoint(db, s);
  return 0;
}

bool closeFile(eQX *db) {
  if (sync(db) != 0) return false;
  State *s = stateOf(db);
  if (s == nullptr || s->logFd < 0) return true;
  // The file holds every commit, durably, before the log goes; with readers
  // open it stays (they read it), and so it does while one still needs an
  // older snapshot than the file's.
  if (!s->allApplied) return true;
  if (syncFd(db->file) != 0) {
    eqx_errSetSys(db);
    return false;
  }
  s->applyUnsynced = false;
  if (file::rangeHeld(db->file, file::kReaderBase, 0)) return true;
  if (unlink(s->logPath.c_str()) != 0) {
    eqx_errSetSys(db);
    EQX_LOG(100, "commit: Cannot remove the commit log\n");
    return false;
  }
  close(s->logFd);
  s->logFd = -1;
  return true;
}

bool writeThrough(eQX *db, const std::uint8_t *from, std::uint64_t n) {
  State *s = makeState(db);
  if (s == nullptr || !writeAll(db->file, from, n, 0)) return false;
  s->unsynced = true;
  release(db, 0, std::min(fitToPages(n, eqx_getPageSize()), db->size));
  return true;
}

void writeBehind(eQX *db, std::uint64_t end) {
  State *s = stateOf(db);
  const std::uint64_t chunk = std::uint64_t(1) << file::writeBehindShift;
  const std::uint64_t to = end >> file::writeBehindShift << file::writeBehindShift;
  if (s == nullptr || to < chunk || to - chunk < s->durable || to > db->size) return;
  if (!writeAll(db->file, db->map + (to - chunk), chunk, to - chunk)) return;
  s->unsynced = true;
  file::writeBehind(db->file, end);
  release(db, to - chunk, to);
}

}  // namespace eqx::commit
