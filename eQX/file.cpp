// eQX/file: the descriptors behind file images: the one-writer lock, files
// that appear at their path only when whole, and growth within the limits.
#include "file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace eqx::file {
namespace {

// Descriptor 0 means "no file" in the handle; never keep a file there.
int notZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  int e = errno;
  close(0);
  errno = e;
  return moved;
}

}  // namespace

std::string procPath(int fd) {
  char p[40];
  std::snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
  return p;
}

// Open-file-description locks: they belong to this descriptor alone (a
// second open in the same process conflicts with it), and the kernel drops
// them when the descriptor closes or the process dies.
int lockRange(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do {
    r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == EACCES || errno == EAGAIN)) errno = EWOULDBLOCK;
  return r;
}

bool rangeHeld(int fd, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The writer's lock is its byte; readers take none here (each holds the
// byte of its snapshot, eQX/commit). Kernels without such locks get flock
// for the writer, which has the same owner.
int lock(int fd, bool exclusive) {
  if (!exclusive) return 0;
  if (lockRange(fd, F_WRLCK, kWriterByte, 1, false) == 0) return 0;
  if (errno != EINVAL) return -1;
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r;
}

namespace {

std::string folderOf(const char *path) {
  std::string p(path);
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

void syncFolder(const std::string &dir) {
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  fsync(d);
  close(d);
}


// An unnamed file can be linked only through /proc; without it, use a name.
int stageUnnamed(const std::string &dir) {
  if (access("/proc/self/fd", X_OK) != 0) return -1;
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
}

int stageNamed(const char *path, std::string *tmp) {
  for (int tries = 0; tries < 16; tries++) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      for (unsigned char &c : rnd) c = static_cast<unsigned char>(getpid() + tries * 7 + (&c - rnd));
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".eqx-tmp-%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1],
                  rnd[2], rnd[3], rnd[4], rnd[5]);
    *tmp = std::string(path) + suffix;
    int fd = open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

int openLocked(const char *path, int flags) {
  int fd = notZero(open(path, flags | O_CLOEXEC, 0644));
  if (fd < 0) return -1;
  if (lock(fd, (flags & O_ACCMODE) != O_RDONLY) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -2;
  }
  return fd;
}

void writeBehind(int fd, std::uint64_t end) {
#ifdef SYNC_FILE_RANGE_WRITE
  const std::uint64_t chunk = std::uint64_t(1) << writeBehindShift;
  const std::uint64_t to = end >> writeBehindShift << writeBehindShift;
  if (to >= chunk) sync_file_range(fd, static_cast<off_t>(to - chunk), static_cast<off_t>(chunk), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)end;
#endif
}

namespace {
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
}  // namespace

bool writeAll(int fd, const std::uint8_t *p, std::uint64_t n, std::uint64_t off) {
  return whole([fd](std::uint8_t *q, std::uint64_t k, off_t o) { return pwrite(fd, q, k, o); },
               const_cast<std::uint8_t *>(p), n, off);
}
bool readAll(int fd, std::uint8_t *p, std::uint64_t n, std::uint64_t off) {
  return whole([fd](std::uint8_t *q, std::uint64_t k, off_t o) { return pread(fd, q, k, o); }, p, n, off);
}

bool withinLimit(std::uint64_t size) {
  // Past the limit the kernel raises SIGXFSZ, which kills by default.
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && size > rl.rlim_cur) {
    errno = EFBIG;
    return false;
  }
  return true;
}

namespace {
// A growth that failed part-way gives back what it took: the file is as
// long as before (a full disk stays as full as it was).
bool shorten(int fd, std::uint64_t from) {
  const int e = errno;
  struct stat st;
  if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > from) {
    int r;
    do {
      r = ftruncate(fd, static_cast<off_t>(from));
    } while (r != 0 && errno == EINTR);
  }
  errno = e;
  return false;
}
}  // namespace

bool lengthen(int fd, std::uint64_t from, std::uint64_t size) {
  if (from >= size) return true;
  if (!withinLimit(size)) return false;
  int r;
  do {
    r = fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return shorten(fd, from);
  // File systems without fallocate get one byte written at the new end.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) >= size) return true;
  const char zero = 0;
  ssize_t w;
  do {
    w = pwrite(fd, &zero, 1, static_cast<off_t>(size - 1));
  } while (w < 0 && errno == EINTR);
  return w == 1 || shorten(fd, from);
}

int stage(const char *path, Staged *s) {
  s->tmp.clear();
  int fd = stageUnnamed(folderOf(path));
  if (fd < 0) fd = stageNamed(path, &s->tmp);
  fd = notZero(fd);
  if (fd < 0) return -1;
  if (lock(fd, true) != 0) {
    int e = errno;
    close(fd);
    discard(s);
    errno = e;
    return -1;
  }
  s->fd = fd;
  return 0;
}

int publish(Staged *s, const char *path) {
  int r = s->tmp.empty()
              ? linkat(AT_FDCWD, procPath(s->fd).c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW)
              : link(s->tmp.c_str(), path);
  if (r != 0) return -1;
  discard(s);
  syncFolder(folderOf(path));  // best effort: the file is in place and whole
  return 0;
}

void discard(Staged *s) {
  if (!s->tmp.empty()) unlink(s->tmp.c_str());
  s->tmp.clear();
}

}  // namespace eqx::file
