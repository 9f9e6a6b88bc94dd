// eQX/commit: the commit log beside a writable file, the sync protocol that
// moves the file from one committed state to the next, and crash recovery.
#include "commit.h"

#include <fcntl.h>
#include <sys/mman.h>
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

// ---- the log's contents ----------------------------------------------------

struct Entry {
  std::uint64_t loc, len;
  const std::uint8_t *data;
};

// The entries of a whole log; false for a torn one. (A log is the file's
// beside it: a new file never finds one, as eQX/core removes what a deleted
// file left there.)
bool parseLog(const std::vector<std::uint8_t> &log, std::vector<Entry> *out, std::uint64_t *fileSize) {
  if (log.size() < G::size || std::memcmp(log.data(), G::magicValue, 8) != 0) return false;
  const std::uint8_t *h = log.data();
  const std::uint32_t n = eqx::load<std::uint32_t>(h + G::count);
  std::uint64_t at = G::size;
  out->clear();
  for (std::uint32_t k = 0; k < n; k++) {
    if (log.size() - at < G::eData) return false;
    const std::uint64_t loc = load64(h + at + G::eLoc), len = eqx::load<std::uint32_t>(h + at + G::eLen);
    if (log.size() - at - G::eData < len || loc > UINT64_MAX - len) return false;
    out->push_back(Entry{loc, len, h + at + G::eData});
    at += G::eData + len;
  }
  const std::uint64_t sum = checksum(checksum(0, h, G::checksum), h + G::size, at - G::size);
  *fileSize = load64(h + G::fileSize);
  return sum == load64(h + G::checksum);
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

// Replays the log at logFd into the writable file fd, clears its tail and
// empties the log. False with errno when a system call failed.
bool replay(int fd, int logFd) {
  std::vector<std::uint8_t> log;
  struct stat st;
  if (!readLog(logFd, &log) || fstat(fd, &st) != 0) return false;
  if (log.empty()) return true;
  std::vector<Entry> entries;
  std::uint64_t fileSize = 0;
  if (parseLog(log, &entries, &fileSize)) {
    EQX_LOG(100, "commit: Replaying the commit log of %zu pages\n", entries.size());
    if (static_cast<std::uint64_t>(st.st_size) < fileSize && !eqx::file::lengthen(fd, st.st_size, fileSize)) return false;
    for (const Entry &e : entries)
      if (!writeAll(fd, e.data, e.len, e.loc)) return false;
  } else {
    EQX_LOG(100, "commit: The commit log is torn; the file holds its last commit\n");
  }
  std::uint8_t head[H::size];
  if (syncFd(fd) != 0 || fstat(fd, &st) != 0) return false;
  if (readAll(fd, head, sizeof head, 0)) {
    const std::uint64_t cursor = load64(head + H::dataEnd);
    const auto len = static_cast<std::uint64_t>(st.st_size);
    if (cursor >= H::size && cursor < len && (!clearTail(fd, cursor, len) || syncFd(fd) != 0)) return false;
  }
  return true;
}

// True when every entry of a sound log already stands in the file.
bool applied(int fd, const std::vector<std::uint8_t> &log) {
  std::vector<Entry> entries;
  std::uint64_t fileSize = 0;
  if (!parseLog(log, &entries, &fileSize)) return true;  // torn: nothing to replay
  std::vector<std::uint8_t> have;
  for (const Entry &e : entries) {
    have.resize(e.len);
    if (!readAll(fd, have.data(), e.len, e.loc) || std::memcmp(have.data(), e.data, e.len) != 0) return false;
  }
  return true;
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

}  // namespace

namespace eqx::commit {

std::string logPathFor(const std::string &path) { return path + "-log"; }

int recover(const char *path, bool readonly, const char **why) {
  struct stat ls;
  const std::string logPath = logPathFor(path);
  if (stat(logPath.c_str(), &ls) != 0 || ls.st_size == 0) return 0;
  const int fd = open(path, (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return 0;  // the open reports it
  int result = 0;
  // A writer holding the file keeps its log: only a crash leaves one unlocked.
  if (file::lock(fd, !readonly) == 0) {
    const int logFd = open(logPath.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    std::vector<std::uint8_t> log;
    if (logFd < 0) {
      result = -1;
      *why = "cannot open the commit log beside the file";
    } else if (readonly) {
      if (!readLog(logFd, &log) || !applied(fd, log)) {
        result = -2;
        *why = "the file needs recovery after a crash (open it read-write once)";
      }
    } else if (!replay(fd, logFd) || unlink(logPath.c_str()) != 0) {
      result = -1;
      *why = "cannot recover the file after a crash";
    }
    if (logFd >= 0) close(logFd);
  }
  const int e = errno;
  close(fd);
  errno = e;
  return result;
}

bool recoverLocked(int fd, const char *path) {
  const std::string logPath = logPathFor(path);
  struct stat ls;
  if (stat(logPath.c_str(), &ls) != 0 || ls.st_size == 0) return true;
  const int logFd = open(logPath.c_str(), O_RDWR | O_CLOEXEC);
  if (logFd < 0) return false;
  const bool ok = replay(fd, logFd) && unlink(logPath.c_str()) == 0;
  const int e = errno;
  close(logFd);
  errno = e;
  return ok;
}

void attach(eQX *db, const char *path) {
  State *s = makeState(db);
  if (s == nullptr) return;
  if (path != nullptr) {
    s->logPath = logPathFor(path);
  } else {  // a caller's descriptor: its path, while it has one
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", db->file);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && target[0] == '/') s->logPath = logPathFor(std::string(target, static_cast<std::size_t>(n)));
  }
  const std::uint64_t c = db->size > H::size ? load64(db->map + H::dataEnd) : 0;
  s->durable = c <= db->size ? c : db->size;
}

int sync(eQX *db) {
  State *s = makeState(db);
  if (s == nullptr) {
    errno = ENOMEM;
    return failed(db, "No memory for the sync");
  }
  const std::uint64_t page = eqx_getPageSize();
  const std::vector<std::uint64_t> changed = changedPages(db, page);
  if (changed.empty() && !s->unsynced) return 0;
  const std::uint64_t durable = s->durable;
  std::vector<std::uint64_t> logged, direct;
  for (std::uint64_t p : changed) (p * page < durable ? logged : direct).push_back(p);
  const auto pageEnd = [&](std::uint64_t p) { return std::min((p + 1) * page, db->size); };

  // 1. Pages past every committed state, in place; then the file, synced.
  bool ok = true;
  runs(direct, [&](std::uint64_t a, std::uint64_t b) {
    if (ok) ok = writeAll(db->file, db->map + a * page, pageEnd(b) - a * page, a * page);
  });
  if (!ok) return failed(db, "Cannot write the new pages");
  if (syncFd(db->file) != 0) return failed(db, "Cannot sync the file");
  s->unsynced = false;

  // 2. Pages of the committed state: the log, synced, is the commit point.
  if (!logged.empty()) {
    if (!openLog(s)) return failed(db, "Cannot open the commit log");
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
    store64(h + G::sequence, ++s->sequence);
    store(h + G::count, static_cast<std::uint32_t>(logged.size()));
    store(h + G::pageSize, static_cast<std::uint32_t>(page));
    store64(h + G::fileSize, db->size);
    store64(h + G::cursor, load64(db->map + H::dataEnd));
    store64(h + G::checksum, checksum(checksum(0, h, G::checksum), h + G::size, log.size() - G::size));
    if (!writeAll(s->logFd, log.data(), log.size(), 0) || syncFd(s->logFd) != 0)
      return failed(db, "Cannot write the commit log");
    // Committed: the pages go in place. A failure here is mended by the
    // next sync or by recovery, which write the same pages again.
    runs(logged, [&](std::uint64_t a, std::uint64_t b) {
      if (ok) ok = writeAll(db->file, db->map + a * page, pageEnd(b) - a * page, a * page);
      if (ok) release(db, a * page, pageEnd(b));
    });
    if (!ok) EQX_LOG(100, "commit: Committed pages not yet in place: %s\n", std::strerror(errno));
  }
  runs(direct, [&](std::uint64_t a, std::uint64_t b) { release(db, a * page, pageEnd(b)); });
  const std::uint64_t c = load64(db->map + H::dataEnd);
  s->durable = c <= db->size ? c : db->size;
  return 0;
}

bool closeFile(eQX *db) {
  if (sync(db) != 0) return false;
  State *s = stateOf(db);
  if (s == nullptr || s->logFd < 0) return true;
  // The pages the last commit put in place are durable before its log
  // goes. Should the removal not outlive a power cut, the log that comes
  // back holds the state the file holds, and replays to it.
  if (syncFd(db->file) != 0 || unlink(s->logPath.c_str()) != 0) {
    eqx_errSetSys(db);
    EQX_LOG(100, "commit: Cannot remove the commit log; the next open replays it\n");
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
