// eQX/commit: the commit log beside a writable file, the sync protocol that
// moves the file from one committed state to the next, and crash recovery.
#include "commit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <vector>

#include "file.h"
#include "store.h"

namespace eqx::commit {
Tuning tuning = {std::uint64_t(32) << 20, std::uint64_t(1) << 20};
}

namespace {
constexpr const char kMod[] = "eQX/commit";
namespace H = eqx::layout::hdr;
namespace G = eqx::layout::clog;
using eqx::load64;
using eqx::store64;

// Why the calling thread's latest attach or refresh refused the log ("" when
// it did not): the open's reason.
thread_local char g_problem[160];
thread_local bool g_quiet = false;  // a refusal that may be taken back: not logged

int refuse(const char *fmt, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::snprintf(g_problem, sizeof g_problem, fmt, a, b);
  if (!g_quiet) EQX_LOG(100, "commit: %s\n", g_problem);
  errno = EIO;
  return -1;
}

// A checksum of 64-bit words, strong enough to tell a torn or stale log.
constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
std::uint64_t checksum(std::uint64_t h, const std::uint8_t *p, std::size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    h ^= load64(p) * k1;
    h = ((h << 31) | (h >> 33)) * k2;
  }
  for (; n > 0; p++, n--) h = (h ^ *p) * k1;
  return h ^ (h >> 29);
}

// The same checksum over bytes that arrive in pieces: Sum(h) fed p then q
// gives checksum(h, p followed by q).
class Sum {
 public:
  explicit Sum(std::uint64_t seed) : h_(seed) {}
  void add(const std::uint8_t *p, std::size_t n) {
    if (fill_ > 0) {
      while (fill_ < 8 && n > 0) tail_[fill_++] = *p++, n--;
      if (fill_ < 8) return;
      word(load64(tail_));
      fill_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) word(load64(p));
    std::memcpy(tail_, p, n);  // under 8 bytes, and fill_ is 0 here
    fill_ = static_cast<unsigned>(n);
  }
  std::uint64_t value() const {
    std::uint64_t h = h_;
    for (unsigned k = 0; k < fill_; k++) h = (h ^ tail_[k]) * k1;
    return h ^ (h >> 29);
  }

 private:
  void word(std::uint64_t w) {
    h_ ^= w * k1;
    h_ = ((h_ << 31) | (h_ >> 33)) * k2;
  }
  std::uint64_t h_;
  std::uint8_t tail_[8] = {};
  unsigned fill_ = 0;
};

// A record's chain seed: the checksum of the record before it, or the head's
// salt for the first.
constexpr std::uint64_t kChainKey = 0x6C6F672D63686169ull;

using eqx::file::readAll;
using eqx::file::writeAll;

// The pieces of iov one after another from off, IOV_MAX of them a call;
// a short write goes on where it stopped. False with errno.
bool writeVec(int fd, std::vector<iovec> &iov, std::uint64_t off) {
  for (std::size_t i = 0; i < iov.size();) {
    const int n = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    const ssize_t w = pwritev(fd, iov.data() + i, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    off += static_cast<std::uint64_t>(w);
    for (auto left = static_cast<std::size_t>(w); left > 0;) {
      const std::size_t take = std::min(left, iov[i].iov_len);
      iov[i].iov_base = static_cast<std::uint8_t *>(iov[i].iov_base) + take;
      iov[i].iov_len -= take;
      left -= take;
      if (iov[i].iov_len == 0) i++;
    }
    while (i < iov.size() && iov[i].iov_len == 0) i++;
  }
  return true;
}

int syncFd(int fd) {
  int r;
  do {
    r = fdatasync(fd);  // the data and what reading it needs (the length): all a commit needs
  } while (r != 0 && errno == EINTR);
  return r;
}

// The log grows by zeros past its records: an eighth of its length, between
// 64 KiB and a step (tuning.logStep).
std::uint64_t logStep() { return std::max<std::uint64_t>(eqx::commit::tuning.logStep, 1); }
std::uint64_t logMore(std::uint64_t length) {
  return std::clamp<std::uint64_t>(length / 8, std::min<std::uint64_t>(64 << 10, logStep()), logStep());
}

// Zeros for [from, to) appended to iov.
void zeros(std::vector<iovec> &iov, std::uint64_t from, std::uint64_t to) {
  static const std::uint8_t blank[1 << 16] = {};
  for (std::uint64_t z = from; z < to; z += sizeof blank)
    iov.push_back(iovec{const_cast<std::uint8_t *>(blank), std::min<std::uint64_t>(sizeof blank, to - z)});
}

// ---- reading a log -------------------------------------------------------------

// A log read in order through a window, never whole: a log is as long as
// its writer made it, and memory is the reader's. The window starts small
// and doubles as the reading goes on: a refresh reads a few new records of
// a log whose length runs far past them (zeros, or an earlier run).
class LogFile {
 public:
  LogFile(int fd, std::uint64_t len) : fd_(fd), len_(len) {}
  std::uint64_t length() const { return len_; }
  // n bytes at off; false past the end (errno 0) or on a failed read.
  bool read(std::uint64_t off, std::uint8_t *dst, std::uint64_t n) {
    errno = 0;
    if (off > len_ || n > len_ - off) return false;
    if (n >= kWindow / 2) return readAll(fd_, dst, n, off);
    if (off < from_ || off + n > from_ + buf_.size()) {
      reach_ = std::min(kWindow, reach_ * 2);
      buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(reach_, n), len_ - off)));
      if (!readAll(fd_, buf_.data(), buf_.size(), off)) return buf_.clear(), false;
      from_ = off;
    }
    std::memcpy(dst, buf_.data() + (off - from_), n);
    return true;
  }

 private:
  static constexpr std::uint64_t kWindow = 1 << 20;
  int fd_;
  std::uint64_t len_, from_ = 0, reach_ = std::uint64_t(16) << 10;
  std::vector<std::uint8_t> buf_;
};

struct Entry {
  std::uint64_t loc, len, from;  // from: where its bytes lie in the log
};
struct Record {
  std::uint64_t seq, cursor, end;
  std::size_t first, count;  // its entries in Scan::entries
  std::uint64_t header;      // checksum of the file header it holds (page 0), or 0
};

// The checksum a file header's 39 bytes are known by (never 0).
std::uint64_t headerSum(const std::uint8_t *h) { return checksum(0, h, H::size) | 1; }

// What a log holds: its kind, its head, and the run of whole records from
// a given point.
struct Scan {
  enum Kind { None, Chained, Legacy, Junk } kind = None;
  std::uint64_t salt = 0, firstSeq = 0;  // a chained log's head
  std::uint64_t fileHeader = 0;          // ... and the file's header when its run began
  std::uint64_t start = 0;               // where its records begin
  std::vector<Record> recs;
  std::vector<Entry> entries;
  std::uint64_t end = 0, chain = 0;  // after the run: where the next record goes, and its seed
};

// Whether h holds a chained log's head: its magic and its checksum.
bool isHead(const std::uint8_t *h) {
  return std::memcmp(h, G::headMagicValue, 8) == 0 && checksum(0, h, G::hChecksum) == load64(h + G::hChecksum);
}

// The log's head: a chained log, one of the first release's, or neither.
bool readHead(LogFile &lf, Scan *sc) {
  std::uint8_t h[G::headSize];
  sc->kind = lf.length() == 0 ? Scan::None : Scan::Junk;
  if (lf.read(0, h, G::headSize) && isHead(h)) {
    sc->kind = Scan::Chained;
    sc->salt = load64(h + G::hSalt);
    sc->firstSeq = load64(h + G::hFirst);
    sc->fileHeader = load64(h + G::hFileHeader);
    sc->start = G::headSize;
    if (sc->firstSeq == 0 || sc->firstSeq >= G::maxSequence) return refuse("The commit log's head cannot be right (first commit %lu)", sc->firstSeq) == 0;
  } else if (lf.read(0, h, 8) && std::memcmp(h, G::magicValue, 8) == 0) {
    sc->kind = Scan::Legacy;
    sc->start = 0;
  } else if (errno != 0) {
    return false;
  }
  return true;
}

// The whole records from `at` on, each following the one before (number and
// chain); the first that is torn or does not follow ends them. A whole
// record whose words cannot be a commit's, or that reaches past `bound`
// (the file's length: a commit never needs more), is damage: refused.
// `expect` is the number the next record must carry (0: any, the first of
// a first release's log). False with errno (EIO and g_problem: damage).
bool scanRecords(LogFile &lf, Scan *sc, std::uint64_t at, std::uint64_t expect, std::uint64_t chain,
                 std::uint64_t bound) {
  const bool chained = sc->kind == Scan::Chained;
  std::vector<std::uint8_t> buf;  // an entry's bytes, a MiB at most at a time
  sc->end = at;
  sc->chain = chain;
  for (;;) {
    std::uint8_t h[G::size];
    if (!lf.read(at, h, G::size)) break;
    if (std::memcmp(h, chained ? G::recordMagicValue : G::magicValue, 8) != 0) break;
    const std::uint32_t n = eqx::load<std::uint32_t>(h + G::count);
    // A commit's entries are pages of the file: more than it has pages of
    // the smallest size cannot be a record (and would only fill memory).
    if (n > bound / 512 + 1) break;
    Sum sum(chained ? chain ^ kChainKey : checksum(0, h, G::checksum));
    if (chained) sum.add(h, G::checksum);
    std::uint64_t o = at + G::size;
    const std::size_t first = sc->entries.size();
    bool whole = true;
    std::uint64_t header = 0;
    for (std::uint32_t k = 0; k < n && whole; k++) {
      std::uint8_t e[G::eData];
      if (!lf.read(o, e, G::eData)) {
        whole = false;
        break;
      }
      sum.add(e, G::eData);
      const std::uint64_t loc = load64(e + G::eLoc), len = eqx::load<std::uint32_t>(e + G::eLen);
      for (std::uint64_t done = 0; done < len && whole; done += buf.size()) {
        if (buf.size() < std::min<std::uint64_t>(1 << 20, len)) buf.resize(std::min<std::uint64_t>(1 << 20, len));
        const std::uint64_t piece = std::min<std::uint64_t>(buf.size(), len - done);
        whole = lf.read(o + G::eData + done, buf.data(), piece);
        if (whole) sum.add(buf.data(), piece);
        if (whole && loc == 0 && done == 0 && piece >= H::size) header = headerSum(buf.data());
      }
      sc->entries.push_back(Entry{loc, len, o + G::eData});
      o += G::eData + len;
    }
    if (!whole && errno != 0) return false;
    const std::uint64_t seq = load64(h + G::sequence);
    if (!whole || sum.value() != load64(h + G::checksum) || (expect != 0 && seq != expect)) {
      sc->entries.resize(first);
      break;
    }
    const std::uint64_t cursor = load64(h + G::cursor), fileSize = load64(h + G::fileSize);
    if (seq == 0 || seq >= G::maxSequence) return refuse("The commit log's commit %lu cannot be right", seq) == 0;
    if (cursor < H::size || cursor >= bound || fileSize <= cursor)
      return refuse("The commit log's commit %lu names a cursor (%lu) no commit of this file can have", seq, cursor) == 0;
    for (std::size_t k = first; k < sc->entries.size(); k++) {
      const Entry &e = sc->entries[k];
      if (e.loc > bound || e.len > bound - e.loc)
        return refuse("The commit log's commit %lu holds bytes past the file's end (at %lu)", seq, e.loc) == 0;
    }
    sc->recs.push_back(Record{seq, cursor, o, first, sc->entries.size() - first, header});
    chain = sum.value();
    expect = seq + 1;
    at = o;
    sc->end = o;
    sc->chain = chain;
  }
  return true;
}

// The log's head and its whole run, read through fd. False with errno.
bool scanLog(int fd, std::uint64_t bound, Scan *sc) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return refuse("The commit log is not a regular file") == 0;
  LogFile lf(fd, static_cast<std::uint64_t>(st.st_size));
  if (!readHead(lf, sc)) return false;
  if (sc->kind != Scan::Chained && sc->kind != Scan::Legacy) return true;
  return scanRecords(lf, sc, sc->start, sc->kind == Scan::Chained ? sc->firstSeq : 0, sc->salt, bound);
}

// Whether the log is the file's own newest run, judged by the file's header
// alone (`own`, its 39 bytes). The file's header only ever changes through
// a checkpoint, which writes a record's page: so it is the header the run
// began over or one that a record of the run holds. One that is neither
// (an older log, a cut or reordered one, another file's) would put back
// pages of another state: refused. A first release's log has no head: its
// newest commit must at least have allocated as much as the file has.
bool notTheFilesLog(const Scan &sc, const std::uint8_t *own) {
  if (sc.kind == Scan::Chained) {
    const std::uint64_t h = headerSum(own);
    if (h == sc.fileHeader) return false;
    for (const Record &r : sc.recs)
      if (r.header == h) return false;
    refuse("The commit log is not this file's newest run (the file's header is none of its states): refused");
    return true;
  }
  if (sc.recs.empty()) return false;
  const std::uint64_t cursor = load64(own + H::dataEnd);
  if (cursor <= sc.recs.back().cursor) return false;
  refuse("The commit log is older than the file (its newest cursor %lu, the file's %lu): refused", sc.recs.back().cursor, cursor);
  return true;
}

// Lays record r's pages into the image (private: they become its own). An
// entry at or past the record's own cursor is left out: no state of that
// commit reads it, and a later commit may have written that page in place.
bool overlay(eQX *db, LogFile &lf, const Scan &sc, const Record &r) {
  for (std::size_t k = r.first; k < r.first + r.count; k++) {
    const Entry &e = sc.entries[k];
    if (e.loc >= r.cursor || e.len == 0) continue;
    if (e.loc > db->size || e.len > db->size - e.loc) return errno = EIO, false;
    if (!lf.read(e.from, db->map + e.loc, e.len)) return errno = errno ? errno : EIO, false;
  }
  return true;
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

// A lock byte of the file, taken or left.
bool lockByte(int fd, short type, off_t at, bool wait) { return eqx::file::lockRange(fd, type, at, 1, wait) == 0; }

// The oldest snapshot another descriptor's reader holds (its lock byte), or
// `newest` when none holds an older one.
std::uint64_t oldestReader(int fd, std::uint64_t newest) {
  using eqx::file::kReaderBase;
  const auto held = [fd](std::uint64_t from, std::uint64_t n) {
    return eqx::file::rangeHeld(fd, kReaderBase + static_cast<off_t>(from), static_cast<off_t>(n));
  };
  // A byte past the newest is a reader of another numbering: nothing of
  // this run is its.
  if (held(newest + 1, 0)) return 0;
  if (newest == 0 || !held(0, newest)) return newest;
  std::uint64_t lo = 0, hi = newest - 1;  // the lowest held byte lies in [lo, hi]
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (held(lo, mid - lo + 1)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// A commit number no reader of an earlier run of the log can hold.
std::uint64_t freshSequence() {
  std::uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<std::uint32_t>(getpid()) * 2654435761u;
  return (std::uint64_t(r) << 8) + 1;
}
std::uint64_t freshSalt() {
  std::uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = freshSequence() * k1;
  return r;
}

// The path as the system names the file: links followed, so that every
// name of a file through a symbolic link finds the same log. A missing
// file's folder is followed instead.
std::string resolved(const char *path) {
  if (char *r = realpath(path, nullptr)) {
    std::string out(r);
    std::free(r);
    return out;
  }
  const std::string p(path);
  const std::size_t slash = p.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  if (char *r = realpath(dir.c_str(), nullptr)) {
    std::string out = std::string(r) + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
    std::free(r);
    return out;
  }
  return p;
}

// ---- the writer's side -----------------------------------------------------

// Opens the log (made when missing), never through a symbolic link. False
// with errno.
bool openLog(eqx::State *s, bool create) {
  if (s->logFd >= 0) return true;
  if (s->logPath.empty()) {
    errno = ENOENT;
    return false;
  }
  const int fd = open(s->logPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) {
    if (errno == ELOOP) refuse("The commit log is a symbolic link: refused");
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse("The commit log is not a regular file") == 0;
  }
  s->logFd = fd;
  if (!create) return true;
  // The log's name must outlive a power cut before anything relies on it.
  const std::size_t slash = s->logPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : s->logPath.substr(0, slash);
  if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    syncFd(d);
    close(d);
  }
  return true;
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
bool release(eQX *db, std::uint64_t from, std::uint64_t to) { return eqx::mapRelease(db, from, to); }

int failed(eQX *db, const char *what) {
  eqx_errSetSys(db);
  EQX_LOG(100, "commit: %s, the file holds its last commit\n", what);
  return -1;
}

// The pending page p's bytes as the log holds them; false when not pending
// or not known (then it counts as changed).
bool loggedCopy(const eqx::State *s, std::uint64_t p, std::uint8_t *to, std::uint64_t len) {
  if (p >= s->loggedAt.size() || s->loggedAt[p] <= eqx::State::kUnknown || s->logFd < 0) return false;
  return readAll(s->logFd, to, len, s->loggedAt[p]);
}

// The per-page words reach page p.
void cover(eqx::State *s, std::uint64_t p) {
  if (p < s->firstSeq.size()) return;
  const std::uint64_t n = std::max<std::uint64_t>(p + 1, s->firstSeq.size() + s->firstSeq.size() / 2);
  s->firstSeq.resize(n, 0);
  s->loggedAt.resize(n, 0);
}

// Whether [loc, loc + len) is one page of the image, whole.
bool wholePage(const eQX *db, std::uint64_t loc, std::uint64_t len, std::uint64_t page) {
  return loc % page == 0 && loc < db->size && len == std::min(loc + page, db->size) - loc;
}

// Page p's newest copy is at `at` in the log, in commit seq of the run.
void markLogged(eqx::State *s, std::uint64_t p, std::uint64_t seq, std::uint64_t at) {
  cover(s, p);
  if (s->firstSeq[p] == 0) s->firstSeq[p] = seq;
  if (s->loggedAt[p] == 0) s->pending.push_back(p);
  s->loggedAt[p] = at;
}


// Writes in place the pages of commits not yet in the file that every
// reader holds a copy of already: a reader's snapshot n has its own copy of
// every page some record up to n of this run holds, and reads the others
// from the file. So a page goes in once the oldest reader's snapshot is at
// or past the first record of the run that holds it. Only right after a
// commit, when the image holds every page as its newest commit does: so
// the pages come from the image, in file order and in runs, and leave the
// private mapping (the file holds them now). Never waits. Unless `force`
// (an open, a close), only once the log is long enough (see Tuning).
void checkpoint(eQX *db, eqx::State *s, bool force) {
  using namespace eqx::file;
  // The log stays within the image's length (or 4 MiB), and the
  // tuning's bound.
  const std::uint64_t after = std::min(eqx::commit::tuning.checkpointAfter, std::max<std::uint64_t>(db->size, 4 << 20));
  // From half that length on, each commit puts a slice of the pages in
  // place (in file order, twice as many bytes as its record), so that the
  // commit at which the log is long enough has few left to write and the
  // file's next sync few to flush.
  const bool all = force || s->logEnd >= after, some = !all && s->logEnd >= after / 2;
  if (s->pending.empty() || (!all && !some)) return;
  if (!lockByte(db->file, F_WRLCK, kCheckpointByte, false)) return;
  const std::uint64_t oldest = oldestReader(db->file, s->sequence);
  std::vector<std::uint64_t> ready, left;
  for (std::uint64_t p : s->pending) (s->firstSeq[p] <= oldest ? ready : left).push_back(p);
  std::sort(ready.begin(), ready.end());
  const std::uint64_t page = eqx_getPageSize();
  if (some) {
    const std::uint64_t slice = std::max<std::uint64_t>(16, 2 * s->lastRecord / page + 1);
    if (ready.size() > slice) {
      left.insert(left.end(), ready.begin() + static_cast<std::ptrdiff_t>(slice), ready.end());
      ready.resize(slice);
    }
  }
  const auto pageEnd = [&](std::uint64_t p) { return std::min((p + 1) * page, db->size); };
  bool ok = true;
  runs(ready, [&](std::uint64_t a, std::uint64_t b) {
    if (ok && a * page < db->size) ok = writeAll(db->file, db->map + a * page, pageEnd(b) - a * page, a * page);
  });
  if (ok && !ready.empty() && ready.front() == 0 && s->headerKept) ok = writeAll(db->file, s->headerLogged, H::size, 0);
  // The disk may take them now: the sync that makes them durable waits less.
  if (ok && some && !ready.empty())
    sync_file_range(db->file, static_cast<off_t>(ready.front() * page), static_cast<off_t>((ready.back() + 1 - ready.front()) * page),
                    SYNC_FILE_RANGE_WRITE);
  if (ok) {
    runs(ready, [&](std::uint64_t a, std::uint64_t b) {
      if (a * page < db->size) release(db, a * page, pageEnd(b));
    });
    for (std::uint64_t p : ready) s->loggedAt[p] = 0;
    s->pending = std::move(left);
    if (!ready.empty()) s->applyUnsynced = true;
  } else {
    EQX_LOG(100, "commit: Committed pages not yet in place: %s\n", std::strerror(errno));
  }
  lockByte(db->file, F_UNLCK, kCheckpointByte, false);
}

// Zeros ahead of the next records, once fewer than half a step's worth are
// left past the run's end: written after a commit is durable and not
// synced (their writeback begun), so that a later record lands inside the
// log's length, and its sync, however small the record, writes the new
// length but no zeros. What lies past the run's end is no record of it:
// a write that fails, or a crash before the next sync, loses nothing.
void zerosAhead(eqx::State *s) {
  if (s->logFd < 0 || s->logKind != Scan::Chained) return;
  const std::uint64_t length = std::max(s->logLength, s->logEnd);  // as the record just written left it
  const std::uint64_t more = logMore(length);
  if (length >= s->logEnd + more / 2) return;
  const std::uint64_t grown = eqx::fitToPages(std::max(length, s->logEnd) + more, 4096);
  if (!eqx::file::withinLimit(grown)) return;
  std::vector<iovec> iov;
  zeros(iov, length, grown);
  if (writeVec(s->logFd, iov, length)) {
    sync_file_range(s->logFd, static_cast<off_t>(length), static_cast<off_t>(grown - length), SYNC_FILE_RANGE_WRITE);
    s->logLength = grown;
  } else if (ftruncate(s->logFd, static_cast<off_t>(length)) != 0) {  // a full disk stays as full as it was
    EQX_LOG(100, "commit: The log keeps zeros it could not finish: %s\n", std::strerror(errno));
  }
}

// The path of the file behind a caller's descriptor, while it has one.
std::string pathOf(int fd) {
  char target[4096];
  const ssize_t n = readlink(eqx::file::procPath(fd).c_str(), target, sizeof target - 1);
  return n > 0 && target[0] == '/' ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The head of a new run of the log, its first commit `first`.
void makeHead(std::uint8_t *h, std::uint64_t salt, std::uint64_t first, std::uint64_t fileHeader) {
  std::memset(h, 0, G::headSize);
  std::memcpy(h + G::hMagic, G::headMagicValue, 8);
  store64(h + G::hSalt, salt);
  store64(h + G::hFirst, first);
  store64(h + G::hFileHeader, fileHeader);
  store64(h + G::hChecksum, checksum(0, h, G::hChecksum));
}

// Runs f, turning a failed allocation into ENOMEM: no exception leaves the
// library.
template <class F>
int guarded(F f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
}

}  // namespace

namespace eqx::commit {

std::string logPathFor(const std::string &path) { return path + "-log"; }

std::string logPathOf(const char *path) { return logPathFor(resolved(path)); }

const char *problem() { return g_problem; }

std::uint64_t recordChecksum(const std::uint8_t *record, std::uint64_t len) {
  return checksum(checksum(0, record, G::checksum), record + G::size, len - G::size);
}

std::uint64_t chainedChecksum(std::uint64_t prev, const std::uint8_t *record, std::uint64_t len) {
  Sum sum(prev ^ kChainKey);
  sum.add(record, G::checksum);
  sum.add(record + G::size, len - G::size);
  return sum.value();
}

int layLog(eQX *img, const char *path, std::uint64_t len) {
  g_problem[0] = '\0';
  const int fd = open(logPathOf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : (errno == ELOOP ? refuse("The commit log is a symbolic link: refused") : -1);
  const int r = guarded([&] {
    Scan sc;
    struct stat st;
    if (!scanLog(fd, std::min(len, img->size), &sc) || fstat(fd, &st) != 0) return -1;
    if (img->size > H::size && notTheFilesLog(sc, img->map)) return -1;
    LogFile lf(fd, static_cast<std::uint64_t>(st.st_size));
    for (const Record &rec : sc.recs)
      if (!overlay(img, lf, sc, rec)) return -1;
    return static_cast<int>(std::min<std::size_t>(sc.recs.size(), INT_MAX));
  });
  const int e = errno;
  close(fd);
  errno = e;
  return r;
}

bool hasLog(const char *path) {
  struct stat ls;
  return lstat(logPathOf(path).c_str(), &ls) == 0 && (ls.st_size > 0 || S_ISLNK(ls.st_mode));
}

int attach(eQX *db, const char *path) {
  g_problem[0] = '\0';
  State *s = makeState(db);
  if (s == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return guarded([&] {
    const std::string own = path != nullptr ? resolved(path) : pathOf(db->file);
    s->logPath = own.empty() ? std::string() : logPathFor(own);
    const std::uint64_t c = db->size > H::size ? load64(db->map + H::dataEnd) : 0;
    s->setDurable(c <= db->size ? c : db->size);
    if (db->readonly) {
      s->sequence = 0;
      return refresh(db) < 0 ? -1 : 0;
    }
    if (!s->logPath.empty() && !openLog(s, false) && errno != ENOENT) return -1;
    return takeLog(db);
  });
}

int takeLog(eQX *db) {
  State *s = stateOf(db);
  if (s == nullptr) return 0;
  s->sequence = freshSequence();
  s->logKind = Scan::None;
  if (s->logFd < 0) return 0;
  Scan sc;
  if (!scanLog(s->logFd, db->size, &sc)) return -1;
  s->logKind = sc.kind;
  if (sc.kind == Scan::Chained) {
    s->salt = sc.salt;
    s->sequence = sc.firstSeq - 1;
    s->logEnd = sc.end;
    s->chain = sc.chain;
  }
  if (db->size <= H::size || notTheFilesLog(sc, db->map)) return -1;
  if (sc.recs.empty()) return 0;
  EQX_LOG(100, "commit: Taking in %zu commits from the log\n", sc.recs.size());
  struct stat st;
  if (fstat(s->logFd, &st) != 0) return -1;
  LogFile lf(s->logFd, static_cast<std::uint64_t>(st.st_size));
  const std::uint64_t page = eqx_getPageSize();
  for (const Record &r : sc.recs) {
    if (!overlay(db, lf, sc, r)) return -1;
    // Where the log holds each page's newest copy, when an entry is that
    // page whole (a first release's, or another page size's, may not be).
    for (std::size_t k = r.first; k < r.first + r.count; k++) {
      const Entry &e = sc.entries[k];
      if (e.loc >= r.cursor || e.len == 0) continue;
      const bool whole = wholePage(db, e.loc, e.len, page);
      for (std::uint64_t p = e.loc / page; p * page < e.loc + e.len; p++)
        markLogged(s, p, r.seq, whole ? e.from : State::kUnknown);
    }
  }
  s->sequence = sc.recs.back().seq;
  s->logEnd = sc.end;
  s->chain = sc.chain;
  s->tookLog = true;
  std::memcpy(s->headerLogged, db->map, H::size);  // the newest commit's, as the records laid it
  s->headerKept = true;
  const std::uint64_t c = sc.recs.back().cursor;
  s->setDurable(c <= db->size ? c : db->size);
  return 0;
}

void settle(eQX *db) {
  State *s = stateOf(db);
  if (s == nullptr || db->readonly || db->file <= 0) return;
  guarded([&] {
    checkpoint(db, s, true);
    // What a sync cut short left past the cursor is nobody's: cleared (a
    // log left behind is the sign of one).
    struct stat st;
    if (s->tookLog && fstat(db->file, &st) == 0) clearTail(db->file, s->durable, static_cast<std::uint64_t>(st.st_size));
    return 0;
  });
}

namespace {

// What a refresh lays over the snapshot: a run of the log, and whether the
// snapshot must be taken anew from the file first.
int refreshWith(eQX *db, State *s, int logFd, const struct stat &ls, bool seen) {
  using namespace eqx::file;
  const bool first = s->readerByte < 0;
  struct stat st;
  if (fstat(db->file, &st) != 0) return -1;
  auto fileLen = static_cast<std::uint64_t>(st.st_size);
  Scan sc;
  bool incremental = false;
  const auto scan = [&]() -> bool {
    sc = Scan{};
    if (logFd < 0) return true;
    LogFile lf(logFd, static_cast<std::uint64_t>(ls.st_size));
    if (!readHead(lf, &sc)) return false;
    // New records of the same run follow the last one taken: only they are read.
    incremental = !first && sc.kind == Scan::Chained && s->logKind == Scan::Chained && sc.salt == s->salt &&
                  s->logEnd >= G::headSize;
    if (incremental) return scanRecords(lf, &sc, s->logEnd, s->sequence + 1, s->chain, fileLen);
    if (sc.kind == Scan::Chained || sc.kind == Scan::Legacy)
      return scanRecords(lf, &sc, sc.start, sc.kind == Scan::Chained ? sc.firstSeq : 0, sc.salt, fileLen);
    return true;
  };
  // The log's length runs ahead of its records (zeros, an earlier run), so a
  // record the writer appended after the file's length was taken here may
  // need more of the file than that: a record past the file is judged again,
  // once, against the file's length measured after it.
  struct Quiet {
    Quiet() { g_quiet = true; }
    ~Quiet() { g_quiet = false; }
  };
  bool scanned;
  {
    const Quiet quiet;
    scanned = scan();
  }
  if (!scanned) {
    struct stat again;
    if (errno != EIO || fstat(db->file, &again) != 0) return -1;
    fileLen = std::max(fileLen, static_cast<std::uint64_t>(again.st_size));
    g_problem[0] = '\0';
    if (!scan()) return -1;
  }
  // Where the snapshot stands against the run: the records past it are laid
  // over it, unless it is not a state the run continues (a new run that
  // began past it, a first release's log begun afresh): then the file is
  // taken anew (it holds the state the run begins at) and the whole run laid
  // over it.
  const std::uint64_t k = s->sequence;
  std::uint64_t base = k;  // the state the image holds before the run's records
  bool fresh = false;
  if (first) {
    base = sc.kind == Scan::Chained ? sc.firstSeq - 1 : sc.recs.empty() ? 0 : sc.recs.front().seq - 1;
  } else if (!incremental && sc.kind == Scan::Chained) {
    fresh = sc.salt != s->salt && k != sc.firstSeq - 1;
    if (sc.salt == s->salt && (sc.recs.empty() ? sc.firstSeq - 1 : sc.recs.back().seq) < k)
      return refuse("The commit log lost commits this snapshot holds (it ends before %lu)", k);
    if (fresh) base = sc.firstSeq - 1;
  } else if (!incremental && !sc.recs.empty()) {
    fresh = sc.recs.front().seq > k + 1 || sc.recs.back().seq < k;
    if (fresh) base = sc.recs.front().seq - 1;
  }
  const std::uint64_t newest = sc.recs.empty() ? base : std::max(base, sc.recs.back().seq);
  if (!first && !fresh && newest == k && fileLen <= db->size) {
    s->logKind = sc.kind;
    return 0;
  }
  // The new snapshot is built aside (a new mapping, or the old bytes saved)
  // and judged whole before it replaces the old one: all or nothing.
  const std::uint64_t heldCursor = db->size > H::size ? load64(db->map + H::dataEnd) : 0;
  const std::uint64_t heldTo = std::min(heldCursor, db->size);
  eQX next = *db;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> saved;
  if (fresh) {
    void *m = mmap(nullptr, fileLen, PROT_READ | PROT_WRITE, MAP_PRIVATE, db->file, 0);
    if (m == MAP_FAILED) return -1;
    next.map = static_cast<std::uint8_t *>(m);
    next.size = fileLen;
  } else if (fileLen > db->size) {  // the image grows with the file
    void *m = mremap(db->map, db->size, fileLen, MREMAP_MAYMOVE);
    if (m == MAP_FAILED) return -1;
    db->map = next.map = static_cast<std::uint8_t *>(m);
    db->size = next.size = fileLen;
  }
  // The file alone (as first mapped, or taken anew) against the run.
  if ((first || fresh) && next.size > H::size && notTheFilesLog(sc, next.map)) {
    if (fresh) munmap(next.map, next.size);
    return -1;
  }
  const auto undo = [&] {
    if (fresh) munmap(next.map, next.size);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) std::memcpy(db->map + it->first, it->second.data(), it->second.size());
  };
  int result = 0;
  try {
    LogFile lf(logFd, logFd >= 0 ? static_cast<std::uint64_t>(ls.st_size) : 0);
    for (const Record &r : sc.recs) {
      if (r.seq <= base && !first) continue;
      // The snapshot's bytes a record lays over, saved to be put back if the
      // refresh fails: those below the snapshot's cursor, the only ones any
      // state of it reads (a page it never read is never read for this
      // either: laid over unread, it is copied without a fault on a mapped
      // page, which costs every thread of the process a flush of its TLB).
      if (!fresh && !first)
        for (std::size_t e = r.first; e < r.first + r.count; e++) {
          const Entry &en = sc.entries[e];
          if (en.loc < r.cursor && en.loc < heldTo && en.loc <= next.size && en.len <= next.size - en.loc) {
            const std::uint64_t n = std::min(en.len, heldTo - en.loc);
            saved.emplace_back(en.loc, std::vector<std::uint8_t>(next.map + en.loc, next.map + en.loc + n));
          }
        }
      if (!overlay(&next, lf, sc, r)) {
        result = -1;
        break;
      }
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    result = -1;
  }
  if (result == 0 && !sc.recs.empty())
    if (eqx::headerProblemOf(&next) != nullptr) result = refuse("The commit log's newest commit has a header that cannot be right");
  const off_t at = kReaderBase + static_cast<off_t>(newest);
  if (result == 0 && at != s->readerByte && !lockByte(db->file, F_RDLCK, at, false)) result = -1;
  if (result != 0) {
    const int e = errno;
    undo();
    errno = e;
    return -1;
  }
  if (s->readerByte >= 0 && at != s->readerByte) lockByte(db->file, F_UNLCK, s->readerByte, false);
  s->readerByte = at;
  if (fresh) {
    munmap(db->map, db->size);
    db->map = next.map;
    db->size = next.size;
  }
  const bool moved = newest != k || fresh;
  s->sequence = newest;
  s->logKind = sc.kind;
  s->salt = sc.salt;
  s->logEnd = sc.end;
  s->chain = sc.chain;
  if (seen) s->logSeen[0] = ls.st_size, s->logSeen[1] = ls.st_mtim.tv_sec, s->logSeen[2] = ls.st_mtim.tv_nsec;
  if (moved) s->listPages.clear(), s->slotsOf.clear(), s->freeKnown = false;
  return moved && !first ? 1 : 0;
}

// Whether the log holds no commit past the snapshot, known without a lock:
// a chained log is still the snapshot's run (its head's salt) and holds no
// record numbered next where the last one read ended (its length and change
// time say nothing: a run reuses the log's bytes, and two commits may come
// within one tick of the clock); a first release's log has the length and
// change time it had.
bool nothingNew(const State *s, const struct stat &ls) {
  if (s->logKind != Scan::Chained)
    return s->logSeen[0] == ls.st_size && s->logSeen[1] == ls.st_mtim.tv_sec && s->logSeen[2] == ls.st_mtim.tv_nsec;
  std::uint8_t h[G::headSize], r[G::size];
  if (!readAll(s->logFd, h, G::headSize, 0) || !isHead(h) || load64(h + G::hSalt) != s->salt) return false;
  const ssize_t n = pread(s->logFd, r, G::size, static_cast<off_t>(s->logEnd));
  if (n < 0) return false;  // found out under the lock
  return n != static_cast<ssize_t>(G::size) || std::memcmp(r, G::recordMagicValue, 8) != 0 ||
         load64(r + G::sequence) != s->sequence + 1;
}

}  // namespace

int refresh(eQX *db) {
  using namespace eqx::file;
  State *s = stateOf(db);
  if (s == nullptr || !db->readonly) return 0;
  g_problem[0] = '\0';
  // A log removed since it was opened (a writer's clean close) is no longer
  // the file's: a later writer's log will be another file at the path.
  if (s->logFd >= 0) {
    struct stat at, held;
    if (lstat(s->logPath.c_str(), &at) != 0 || fstat(s->logFd, &held) != 0 || at.st_ino != held.st_ino ||
        at.st_dev != held.st_dev) {
      close(s->logFd);
      s->logFd = -1;
    }
  }
  // A log that cannot be opened (no descriptors left, no permission) is a
  // failure: the file alone may be many commits behind.
  if (s->logFd < 0 && !s->logPath.empty()) {
    s->logFd = open(s->logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (s->logFd < 0 && errno == ELOOP) return refuse("The commit log is a symbolic link: refused");
    if (s->logFd < 0 && errno != ENOENT) return -1;
  }
  // A log that holds no commit past the snapshot: nothing to do, without a
  // lock.
  struct stat ls {};
  const bool seen = s->logFd >= 0 && fstat(s->logFd, &ls) == 0;
  if (seen && s->readerByte >= 0 && nothingNew(s, ls)) return 0;
  if (seen && !S_ISREG(ls.st_mode)) return refuse("The commit log is not a regular file");
  // A checkpoint may be rewriting the file or the log's start: a moment.
  // The log is measured again under the lock: a new run may have begun.
  if (!lockByte(db->file, F_RDLCK, kCheckpointByte, true)) return -1;
  const bool still = seen && fstat(s->logFd, &ls) == 0;
  const int r = still || !seen ? guarded([&] { return refreshWith(db, s, seen ? s->logFd : -1, ls, seen); }) : -1;
  const int e = errno;
  lockByte(db->file, F_UNLCK, kCheckpointByte, false);
  errno = e;
  return r;
}

namespace {

// A run of bytes of the image that a record holds.
struct Piece {
  std::uint64_t loc, len;
};

// Appends (or, for a new run, begins the log with) the record of pieces
// `logged`: the commit point once synced. A new run's head is made durable
// before any record of it is written, so that a power cut between the two
// can never leave an earlier run's records to be taken for this one's.
bool writeRecord(eQX *db, State *s, const std::vector<Piece> &logged, bool newRun) {
  const std::uint64_t page = eqx_getPageSize();
  const bool chained = newRun || s->logKind == Scan::Chained;
  // The record's words and each entry's location and length, in one buffer;
  // the bytes go to the log straight from the image.
  std::vector<std::uint8_t> heads(G::size + G::eData * logged.size());
  std::vector<iovec> iov;
  iov.reserve(2 * logged.size() + 20);
  iov.push_back(iovec{heads.data(), G::size});
  std::uint64_t len = G::size;
  for (std::size_t k = 0; k < logged.size(); k++) {
    const Piece &pc = logged[k];
    std::uint8_t *e = heads.data() + G::size + G::eData * k;
    store64(e + G::eLoc, pc.loc);
    store(e + G::eLen, static_cast<std::uint32_t>(pc.len));
    iov.push_back(iovec{e, G::eData});
    iov.push_back(iovec{db->map + pc.loc, pc.len});
    len += G::eData + pc.len;
  }
  const std::uint64_t salt = newRun ? freshSalt() : s->salt, seed = newRun ? salt : s->chain;
  std::uint8_t *h = heads.data();
  std::memcpy(h + G::magic, chained ? G::recordMagicValue : G::magicValue, 8);
  store64(h + G::sequence, s->sequence + 1);
  store(h + G::count, static_cast<std::uint32_t>(logged.size()));
  store(h + G::pageSize, static_cast<std::uint32_t>(page));
  store64(h + G::fileSize, db->size);
  store64(h + G::cursor, load64(db->map + H::dataEnd));
  Sum sum(chained ? seed ^ kChainKey : checksum(0, h, G::checksum));
  if (chained) sum.add(h, G::checksum);
  for (std::size_t k = 1; k < iov.size(); k++) sum.add(static_cast<const std::uint8_t *>(iov[k].iov_base), iov[k].iov_len);
  store64(h + G::checksum, sum.value());
  const std::uint64_t at = newRun ? G::headSize : s->logEnd;
  if (!eqx::file::withinLimit(at + len)) return false;
  struct stat st;
  if (fstat(s->logFd, &st) != 0) return false;
  // The log keeps its length from one record and one run to the next, and
  // grows by steps of zeros (tuning.logStep). What lies past the run's end
  // is zeros or an earlier run's records, which do not follow its chain.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (at + len > length && chained) {  // a first release's log keeps its readers' rule: a length for each record
    // Zeros past a small record; a record of a sixteenth of a step or more
    // just lengthens it: zeros for it would cost more in the commit that
    // writes them than the metadata they spare the ones after (those come
    // after the commit, zerosAhead).
    const std::uint64_t grown = len * 16 <= logStep() ? eqx::fitToPages(at + len + logMore(length), 4096) : at + len;
    if (eqx::file::withinLimit(grown)) zeros(iov, at + len, grown);
  }
  std::uint64_t ends = at;  // where the record and its zeros end
  for (const iovec &v : iov) ends += v.iov_len;
  if (newRun) {
    // The run begins over the file as it stands, durably: its header is
    // what the run's first state is known by.
    std::uint8_t head[G::headSize], own[H::size];
    if (!readAll(db->file, own, H::size, 0)) return false;
    makeHead(head, salt, s->sequence + 1, headerSum(own));
    // From the head's first byte on, the old run may be gone: whatever
    // fails, the next commit begins a run of its own.
    s->logKind = Scan::Junk;
    const auto begun = [&] {  // the new head is on the disk: its run is the log's, empty so far
      s->logKind = Scan::Chained;
      s->salt = salt;
      s->logEnd = G::headSize;
      s->chain = salt;
      std::fill(s->firstSeq.begin(), s->firstSeq.end(), 0);
    };
    // An empty log has no earlier run to bring back: head and record go in
    // one write and one sync.
    if (length == 0) {
      iov.insert(iov.begin(), iovec{head, G::headSize});
      if (!writeVec(s->logFd, iov, 0) || syncFd(s->logFd) != 0) return false;
      begun();
    } else {
      if (!writeAll(s->logFd, head, G::headSize, 0) || syncFd(s->logFd) != 0) return false;
      begun();
      if (!writeVec(s->logFd, iov, at) || syncFd(s->logFd) != 0) return false;
    }
  } else if (!writeVec(s->logFd, iov, at) || syncFd(s->logFd) != 0) {
    return false;
  }
  s->sequence++;
  s->logEnd = at + len;
  s->logLength = std::max(length, ends);
  s->lastRecord = len;
  s->chain = chained ? sum.value() : 0;
  static_assert(H::size <= sizeof s->headerLogged);
  for (const Piece &pc : logged)
    if (pc.loc == 0 && pc.len >= H::size) std::memcpy(s->headerLogged, db->map, H::size), s->headerKept = true;
  std::uint64_t from = at + G::size;
  for (const Piece &pc : logged) {
    markLogged(s, pc.loc / page, s->sequence, wholePage(db, pc.loc, pc.len, page) ? from + G::eData : State::kUnknown);
    from += G::eData + pc.len;
  }
  return true;
}

// A sync walks the image for the pages it changed, rather than trusting
// the writes' bits, after a cursor below the last one (written over in the
// map), with a last cursor inside the header, or once the bits were lost.
bool mustWalk(const State *s, std::uint64_t cursor, std::uint64_t durable) {
  return s->pageShift == 0 || s->writtenLost || cursor < durable || durable < H::size;
}

// What of page p a commit holds: a page the walk found, or one past the
// last commit's cursor, whole; one the writes' bits name, as the bytes they
// changed (the file's header whole: it is what a log's states are known by).
Piece pieceOf(const eQX *db, const State *s, std::uint64_t page, std::uint64_t p, bool walk, std::uint64_t durable) {
  const std::uint64_t n = std::min((p + 1) * page, db->size) - p * page;
  if (walk || p * page + n > durable) return Piece{p * page, n};
  const State::Span sp = s->spans[p];
  const std::uint64_t lo = p == 0 ? 0 : sp.lo, hi = std::max<std::uint64_t>(sp.hi + 1, p == 0 ? H::size : 0);
  return Piece{p * page + lo, std::min(hi, n) - lo};
}

// The pages the writes' bits name, and those of [from, to) (from the last
// commit's cursor to the new one, written without marks): each of them
// when they are few, else the ones this process changed (a large block of
// raw space that was never written costs nothing). In order.
std::vector<std::uint64_t> writtenPages(const eQX *db, const State *s, std::uint64_t page, std::uint64_t pages,
                                        std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kFew = 64;
  std::vector<std::uint64_t> added;
  if (to - from <= kFew) {
    for (std::uint64_t p = from; p < to; p++) added.push_back(p);
  } else {
    added = changedPages(db, page, from, to);
  }
  std::vector<std::uint64_t> out;
  std::size_t next = 0;
  for (std::size_t w = 0; w < s->written.size(); w++)
    for (std::uint64_t bits = s->written[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t p = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
      if (p >= pages) continue;
      for (; next < added.size() && added[next] < p; next++) out.push_back(added[next]);
      if (p < from || p >= to) out.push_back(p);  // a page of the range is there when it was changed
    }
  out.insert(out.end(), added.begin() + static_cast<std::ptrdiff_t>(next), added.end());
  return out;
}

// After a commit: no page written since, the bits sized to the image.
void resetWritten(eQX *db, State *s, std::uint64_t page) {
  const std::uint64_t words = ((db->size + page - 1) / page + 63) / 64;
  if (s->written.size() >= words) {
    std::fill(s->written.begin(), s->written.end(), 0);
  } else {
    s->written.assign(words, 0);
    s->spans.resize(words * 64);
  }
  s->setPageShift(static_cast<unsigned>(__builtin_ctzll(page)));
  s->writtenLost = false;
}

// walk (a close asks for it): the private mapping is walked for the pages
// changed, as at a handle's first commit and after a write past the bits;
// else the writes' own bits say which pages a commit holds, and no page is
// compared.
int syncWith(eQX *db, State *s, bool walk) {
  using namespace eqx::file;
  const std::uint64_t page = eqx_getPageSize();
  const bool closing = walk;  // a close asks for the walk, and the log goes after it: no zeros ahead
  const std::uint64_t durable = s->durable, cursor = load64(db->map + H::dataEnd);
  // Writes past the last commit's cursor take no marks: the pages from it
  // to the new cursor go in (writtenPages). A cursor below it (written over
  // in the map) or a last cursor inside the header says nothing of them: a
  // walk.
  walk = walk || mustWalk(s, cursor, durable);
  const std::uint64_t pages = (db->size + page - 1) / page;
  const std::uint64_t from = durable / page, to = cursor > durable ? (std::min(cursor, db->size) + page - 1) / page : from;
  const std::vector<std::uint64_t> changed = walk ? changedPages(db, page, 0, pages) : writtenPages(db, s, page, pages, from, to);
  const auto pageEnd = [&](std::uint64_t p) { return std::min((p + 1) * page, db->size); };
  // A walk finds every page this process holds a copy of: one the log holds
  // as it is now is not logged again.
  std::vector<std::uint8_t> copy;
  const auto asLogged = [&](std::uint64_t p) {
    copy.resize(pageEnd(p) - p * page);
    return loggedCopy(s, p, copy.data(), copy.size()) && std::memcmp(copy.data(), db->map + p * page, copy.size()) == 0;
  };
  std::vector<std::uint64_t> logged, direct;
  for (std::uint64_t p : changed) {
    if (p * page >= durable) direct.push_back(p);
    else if (!walk || !asLogged(p)) logged.push_back(p);
  }
  if (logged.empty() && direct.empty() && !s->unsynced && !s->applyUnsynced) return resetWritten(db, s, page), 0;

  // A small commit goes wholly into the log, its new pages below the cursor
  // too: one sync. Pages wholly past the cursor hold nothing committed and
  // stay in the image (written in place by a later commit, never by a
  // record, so that no record lays an old copy over them). The file is
  // synced by a commit with more new pages, after the file grew, after bytes
  // went to it outside a commit, and after a checkpoint has put every page of
  // the log in place (so that the log can begin a new run).
  constexpr unsigned kSmallPages = 64;
  constexpr std::uint64_t kRestart = std::uint64_t(64) << 10;
  const bool small = !logged.empty() && direct.size() <= kSmallPages && s->logEnd > 0 && !s->unsynced &&
                     db->size == s->lengthSynced && !(s->pending.empty() && s->applyUnsynced);
  bool ok = true;
  std::vector<std::uint64_t> later;  // wholly past the cursor: still to be written by a later commit
  if (small) {
    for (std::uint64_t p : direct) (p * page < cursor ? logged : later).push_back(p);
    direct.clear();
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
    s->applyUnsynced = false;
  }

  // 2. Pages of the committed state: a record of the log, synced, is the
  // commit point. A new run of the log begins when the file holds all of the
  // old one durably (every page in place, and synced since: the commit after
  // a checkpoint syncs the file) and it has grown past kRestart, and
  // whenever the log holds no run of its own kind.
  if (!logged.empty()) {
    if (!openLog(s, true)) return failed(db, "Cannot open the commit log");
    const bool fileHoldsLog = s->pending.empty() && !s->applyUnsynced;
    const bool must = s->logKind == Scan::None || s->logKind == Scan::Junk;
    const bool may = must || (fileHoldsLog && (s->logKind == Scan::Legacy || s->logEnd >= kRestart));
    // Readers read the log's start under the checkpoint byte: a new run
    // waits for them when it must, and is put off when it only may.
    const bool newRun = may && lockByte(db->file, F_WRLCK, kCheckpointByte, must);
    if (!newRun && must) return failed(db, "Cannot begin the commit log");
    std::vector<Piece> pieces;
    pieces.reserve(logged.size());
    for (std::uint64_t p : logged) pieces.push_back(pieceOf(db, s, page, p, walk, durable));
    const bool written = writeRecord(db, s, pieces, newRun);
    const int e = errno;
    if (newRun) lockByte(db->file, F_UNLCK, kCheckpointByte, false);
    errno = e;
    if (!written) return failed(db, "Cannot write the commit log");
  }
  runs(direct, [&](std::uint64_t a, std::uint64_t b) { release(db, a * page, pageEnd(b)); });
  s->setDurable(cursor <= db->size ? cursor : db->size);
  resetWritten(db, s, page);
  for (std::uint64_t p : later) touched(s, p * page, page);  // whole: a later commit logs or writes all of it
  checkpoint(db, s, false);
  if (!logged.empty() && !closing) zerosAhead(s);
  return 0;
}

}  // namespace

namespace {
int syncing(eQX *db, bool walk) {
  State *s = makeState(db);
  if (s == nullptr) {
    errno = ENOMEM;
    return failed(db, "No memory for the sync");
  }
  const int r = guarded([&] { return syncWith(db, s, walk); });
  if (r != 0 && errno == ENOMEM) return failed(db, "No memory for the sync");
  return r;
}
}  // namespace

int sync(eQX *db) { return syncing(db, false); }

bool pending(eQX *db, std::vector<Range> *out) {
  State *s = makeState(db);
  if (s == nullptr || db->map == nullptr || db->size <= H::size) return errno = ENOMEM, false;
  return guarded([&] {
    const std::uint64_t page = eqx_getPageSize();
    const std::uint64_t durable = s->durable, cursor = load64(db->map + H::dataEnd);
    const bool walk = mustWalk(s, cursor, durable);
    const std::uint64_t pages = (db->size + page - 1) / page;
    const std::uint64_t from = durable / page, to = cursor > durable ? (std::min(cursor, db->size) + page - 1) / page : from;
    // Every page from the last cursor to this one, whatever the kernel says
    // of it: the allocator may have put some in the file already.
    std::vector<std::uint64_t> changed = walk ? changedPages(db, page, 0, pages) : writtenPages(db, s, page, pages, to, to);
    for (std::uint64_t p = from; p < to; p++) changed.push_back(p);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    out->clear();
    for (std::uint64_t p : changed) {
      if (p >= pages) continue;
      const Piece pc = pieceOf(db, s, page, p, walk, durable);
      if (!out->empty() && out->back().loc + out->back().len == pc.loc) out->back().len += pc.len;
      else out->push_back(Range{pc.loc, pc.len});
    }
    return 0;
  }) == 0;
}

bool closeFile(eQX *db) {
  if (syncing(db, true) != 0) return false;  // bytes written straight into the map too
  State *s = stateOf(db);
  if (s == nullptr || s->logFd < 0) return true;
  guarded([&] {
    checkpoint(db, s, true);
    return 0;
  });
  // The file holds every commit, durably, before the log goes; with readers
  // open it stays (they read it), and so it does while one still needs an
  // older snapshot than the file's.
  if (!s->pending.empty()) return true;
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
  // The image reads the bytes from the file; where it cannot, they are
  // copied in by the caller.
  return release(db, 0, std::min(fitToPages(n, eqx_getPageSize()), db->size));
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

extern "C" {

int8_t eqx_syncRanges(eQX *db, void (*fn)(std::uint64_t loc, std::uint64_t len, void *ctx), void *ctx) {
  EQX_ASSERT(db && fn);
  if (db->map == nullptr || db->file <= 0 || db->readonly) {
    eqx_errSet(db, EQX_EMAP);
    return -1;
  }
  std::vector<eqx::commit::Range> ranges;
  if (!eqx::commit::pending(db, &ranges)) {
    eqx_errSet(db, EQX_ESYS);
    return -1;
  }
  for (const eqx::commit::Range &r : ranges) fn(r.loc, r.len, ctx);
  return 0;
}

std::uint64_t eqx_checksum(std::uint64_t seed, const void *p, std::size_t n) { return checksum(seed, static_cast<const std::uint8_t *>(p), n); }

}  // extern "C"
