// eQX/mapper: makes, grows and closes images: zero-filled heap blocks, or
// regular files mapped shared (read-write) or private (read-only).
#include <algorithm>
#include <new>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commit.h"
#include "file.h"
#include "store.h"

namespace {
constexpr const char kMod[] = "eQX/mapper";
using eqx::layout::startSize;

eQX *handle(void *db) { return static_cast<eQX *>(db); }

thread_local const char *g_mapWhy = "cannot map the file";

// The step of the mapping that failed, for eqx_openError.
std::int8_t mapFailed(const char *step) {
  g_mapWhy = step;
  return -4;
}

// The folder where the commit log goes: a writer that cannot make it there
// could never commit. (A missing folder is the open's to report.)
bool folderWritable(const char *path) {
  const std::string p(path);
  const std::size_t slash = p.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EROFS);
}

// Rounds size up to whole pages, logging the change in one line.
std::uint64_t pageFit(std::uint64_t size, std::uint64_t page) {
  if (size % page == 0) return size;
  EQX_LOG(1, "map: Adding size for page fit %lu->", size);
  size = eqx::fitToPages(size, page);
  EQX_SLOG(1, "%lu\n", size);
  return size;
}

// Another handle writes the file, or (for a writer) reads it: one writer or
// many readers, never both. Refused at once, never a weaker handle.
int8_t refuseLock(eQX *db) {
  const int e = errno;
  db->file = -1;
  if (e == EWOULDBLOCK) {
    eqx_errSet(db, EQX_EMAP);
    EQX_LOG(100, "map: File is in use by another handle, aborting.\n");
  } else {
    eqx_errSetSys(db);
    EQX_LOG(100, "map: File cannot be locked, aborting.\n");
  }
  return -5;
}

// Grows a private file mapping; it may move, keeping the pages it changed.
// ThreadSanitizer does not follow mremap (a range it frees and another
// thread's mremap then takes looks like a race), so its builds map the
// grown file afresh and copy the image into it.
void *remap(eQX *db, std::uint64_t size) {
#ifdef EQX_UNDER_TSAN
  void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, db->file, 0);
  if (m != MAP_FAILED) {
    std::memcpy(m, db->map, db->size);
    munmap(db->map, db->size);
  }
  return m;
#else
  return mremap(db->map, db->size, size, MREMAP_MAYMOVE);
#endif
}

// ---- a writer's image in pieces ---------------------------------------------
//
// A writable file's image grows by fresh anonymous memory past its end
// rather than by more of the file mapped privately: a first write to a page
// of the file's new zeros costs a read of the zeros into the page cache and
// a copy, to fresh memory one zero-filled page. Once a page is in the file,
// the file is mapped over it again (eqx::mapRelease), so that the image
// keeps no copy of what the file holds. The image is then more than one
// mapping, and a growth that finds no room after it moves it mapping by
// mapping, as the process's map lists them.

using Range = eqx::State::Range;
constexpr std::size_t kFreshMax = 64;  // ranges of fresh memory the file may split

// Whether a writer's growth past old may take fresh memory: the state keeps
// its ranges, the process's map can be read (to move the image), and the
// file ends where the image does (so the new range holds zeros, as fresh
// memory does).
bool freshFits(eQX *db, const eqx::State *s, std::uint64_t old) {
#ifdef EQX_UNDER_TSAN
  (void)db, (void)s, (void)old;
  return false;  // remap copies the image: it would make every page a copy
#else
  struct stat st;
  return s != nullptr && access("/proc/self/maps", R_OK) == 0 && fstat(db->file, &st) == 0 &&
         static_cast<std::uint64_t>(st.st_size) == old;
#endif
}

// [from, to) of the image, fresh memory or the file's bytes there, mapped
// at base + from: over what lies there (a reservation) or, with
// MAP_FIXED_NOREPLACE, only where nothing does.
bool mapPart(eQX *db, std::uint8_t *base, std::uint64_t from, std::uint64_t to, bool fresh, int where) {
  void *want = base + from;
  void *m = fresh ? mmap(want, to - from, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | where, -1, 0)
                  : mmap(want, to - from, PROT_READ | PROT_WRITE, MAP_PRIVATE | where, db->file, static_cast<off_t>(from));
  if (m == MAP_FAILED) return false;
  if (m == want) {
    // Pages of its own size: a huge page would cost a first write 2 MiB of
    // zeros, and split when the file goes back over part of it.
    if (fresh) madvise(m, to - from, MADV_NOHUGEPAGE);
    return true;
  }
  munmap(m, to - from);  // a kernel that takes the address as a hint put it elsewhere
  errno = EEXIST;
  return false;
}

// The mappings that make up [base, base + len), as offsets from base, in
// order; false (errno set) when the process's map cannot be read or leaves
// a hole in the range.
bool mappingsOf(const std::uint8_t *base, std::uint64_t len, std::vector<Range> *out) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      close(fd);
      if (n < 0) return errno = e, false;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto lo = reinterpret_cast<std::uintptr_t>(base), hi = lo + len;
  std::uint64_t covered = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    char *end = nullptr;
    const std::uintptr_t a = std::strtoull(text.c_str() + at, &end, 16);
    const std::uintptr_t b = *end == '-' ? std::strtoull(end + 1, nullptr, 16) : 0;
    at = eol + 1;
    if (b <= lo || a >= hi) continue;
    const std::uint64_t from = std::max(a, lo) - lo, to = std::min(b, hi) - lo;
    if (from != covered) break;  // a hole: not the image as it was made
    out->push_back(Range{from, to});
    covered = to;
  }
  if (covered == len) return true;
  errno = EFAULT;
  return false;
}

// Moves the pieces of an image from `from` to `to`; a piece that cannot
// move brings the moved ones back.
bool movePieces(const std::vector<Range> &pieces, std::uint8_t *from, std::uint8_t *to) {
  const auto carry = [&](std::size_t upto, std::uint8_t *src, std::uint8_t *dst) {
    for (std::size_t i = 0; i < upto; i++) {
      const Range &p = pieces[i];
      if (mremap(src + p.from, p.to - p.from, p.to - p.from, MREMAP_MAYMOVE | MREMAP_FIXED, dst + p.from) == MAP_FAILED)
        return i;
    }
    return upto;
  };
  const std::size_t moved = carry(pieces.size(), from, to);
  if (moved == pieces.size()) return true;
  const int e = errno;
  carry(moved, to, from);
  errno = e;
  return false;
}

// Grows a writer's image to size in pieces: fresh memory (or, when the file
// is longer than the image, the file) right after it when there is room,
// else in a reservation the pieces move to. The state's record is reserved
// first, so that nothing is mapped that it could not note.
bool growInPieces(eQX *db, eqx::State *s, std::uint64_t size, bool fresh) {
  const std::uint64_t old = db->size;
  std::vector<Range> pieces;
  try {
    s->fresh.reserve(s->fresh.size() + 1);
    if (!mapPart(db, db->map, old, size, fresh, MAP_FIXED_NOREPLACE)) {
      if (!mappingsOf(db->map, old, &pieces)) return false;
      void *r = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (r == MAP_FAILED) return false;
      auto *to = static_cast<std::uint8_t *>(r);
      if (!movePieces(pieces, db->map, to)) {
        const int e = errno;
        munmap(r, size);
        errno = e;
        return false;
      }
      db->map = to;  // moved, whether or not the tail maps
      if (!mapPart(db, to, old, size, fresh, MAP_FIXED)) {
        const int e = errno;
        munmap(to + old, size - old);
        errno = e;
        return false;
      }
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return false;
  }
  s->split = true;
  if (fresh && !s->fresh.empty() && s->fresh.back().to == old) {
    s->fresh.back().to = size;
  } else if (fresh) {
    s->fresh.push_back(Range{old, size});
  }
  return true;
}

// Pages the file goes back over are not freed but moved, up to 8 MiB of
// them, to the fresh memory past the cursor that the next allocations take,
// and cleared there: a bulk load then clears its pages itself instead of
// the kernel faulting in a zeroed page for each (below 64 KiB the calls cost
// more than the faults).
constexpr std::uint64_t kSpareMin = 64 << 10, kSpareMax = 8 << 20;

// Where up to n pages ending at b may go: [to, to + len) of a fresh range,
// after b and past the cursor, everything handed out since the unit began
// and the last commit (a header word written over never puts it on data).
Range spareFor(eQX *db, const eqx::State *s, std::uint64_t b, std::uint64_t n) {
#ifdef MREMAP_DONTUNMAP
  const std::uint64_t page = eqx_getPageSize();
  const std::uint64_t c = eqx::allocEnd(db);
  const std::uint64_t to = std::max(eqx::fitToPages(std::max({c, s->top, s->durable}), page), b);
  for (const Range &r : s->fresh) {
    if (r.from > to || r.to <= to) continue;
    const std::uint64_t len = std::min({n, kSpareMax, r.to - to}) / page * page;
    if (len >= kSpareMin && c != 0) return Range{to, to + len};
    break;
  }
#else
  (void)db, (void)s, (void)b, (void)n;
#endif
  return Range{0, 0};
}

// Clears the pages of [from, to) that hold bytes (the rest read zero; all
// of them when there is no memory to ask the kernel which).
void clearWritten(eQX *db, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t page = eqx_getPageSize();
  try {
    for (const std::uint64_t p : eqx::changedPages(db, page, from / page, to / page))
      std::memset(db->map + p * page, 0, page);
  } catch (const std::bad_alloc &) {
    std::memset(db->map + from, 0, to - from);
  }
}

// Moves len bytes at from to to, leaving from mapped and empty (zeros).
bool carryPages(std::uint8_t *from, std::uint8_t *to, std::uint64_t len) {
#ifdef MREMAP_DONTUNMAP
  return mremap(from, len, len, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to) != MAP_FAILED;
#else
  (void)from, (void)to, (void)len;
  return false;
#endif
}

// The file mapped again over [a, b) of the image, fresh memory: made apart,
// then moved over it, the old pages moved to spare first (a mapping that
// cannot be made changes nothing: the pages come back).
bool refile(eQX *db, std::uint64_t a, std::uint64_t b, Range spare) {
  void *m = mmap(nullptr, b - a, PROT_READ | PROT_WRITE, MAP_PRIVATE, db->file, static_cast<off_t>(a));
  if (m == MAP_FAILED) return false;
  const std::uint64_t len = spare.to - spare.from;
  std::uint8_t *src = db->map + b - len, *dst = db->map + spare.from;
  const bool moved = len != 0 && carryPages(src, dst, len);
  if (mremap(m, b - a, b - a, MREMAP_MAYMOVE | MREMAP_FIXED, db->map + a) != MAP_FAILED) {
    if (moved) clearWritten(db, spare.from, spare.to);
    return true;
  }
  munmap(m, b - a);
  if (moved && !carryPages(dst, src, len)) {
    std::memcpy(src, dst, len);
    madvise(dst, len, MADV_DONTNEED);
  }
  return false;
}

// A grown heap block's new tail is mostly fresh pages; faulting its whole
// pages in with one call is cheaper than a fault per page when they are first
// cleared (ignored by kernels before 5.14, and below 64 KiB, where a call
// costs more than the faults it saves).
void prefault(std::uint8_t *from, std::uint64_t len) {
#ifdef MADV_POPULATE_WRITE
  const std::uint64_t page = eqx_getPageSize();
  const auto a = eqx::fitToPages(reinterpret_cast<std::uintptr_t>(from), page);
  const auto e = (reinterpret_cast<std::uintptr_t>(from) + len) / page * page;
  if (e > a && e - a >= 65536) madvise(reinterpret_cast<void *>(a), e - a, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)len;
#endif
}
}  // namespace

extern "C" {

uint64_t eqx_getPageSize(void) {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint64_t>(p) : 4096u;
}

int8_t eqx_mapMem(eQX *db) {
  EQX_ASSERT(db && db->map == nullptr);
  db->own = nullptr;  // nothing of the library's lives in a handle without an image
  if (db->size == 0) db->size = startSize;
  EQX_LOG(1, "MAP: Allocating memory of size %lu\n", db->size);
  void *m = db->size <= SIZE_MAX ? std::calloc(db->size, 1) : nullptr;
  if (m == nullptr) {
    errno = ENOMEM;
    eqx_errSetSys(db);
    return -1;
  }
  db->map = static_cast<uint8_t *>(m);
  return 0;
}

int8_t eqx_mapMemResize(void *vdb, uint64_t size) {
  eQX *db = handle(vdb);
  EQX_ASSERT(db && size != 0 && db->map != nullptr && size > db->size);
  EQX_LOG(1, "MAP: Resizing map %lu->%lu\n", db->size, size);
  void *m = size <= SIZE_MAX ? std::realloc(db->map, size) : nullptr;
  if (m == nullptr) {
    errno = ENOMEM;
    eqx_errSetSys(db);
    return -1;
  }
  prefault(static_cast<uint8_t *>(m) + db->size, size - db->size);
  std::memset(static_cast<uint8_t *>(m) + db->size, 0, size - db->size);
  db->map = static_cast<uint8_t *>(m);
  db->size = size;
  return 0;
}

void eqx_mapMemClose(void *vdb) {
  eQX *db = handle(vdb);
  EQX_ASSERT(db && db->map != nullptr);
  EQX_LOG(1, "MAP: Freeing memory and closing map\n");
  eqx::releaseOwn(db);
  std::free(db->map);
  db->map = nullptr;
  db->size = 0;
}

int8_t eqx_mapFile(eQX *db, const char *path) {
  const int8_t r = eqx::mapFileAt(db, path, 0);
  if (r == 0 && eqx::headerProblemOf(db) == nullptr) eqx::commit::settle(db);  // never over an image that cannot open
  return r;
}

}  // extern "C"

namespace eqx {

int8_t mapFileAt(eQX *db, const char *path, int staged) {
  EQX_ASSERT(db && db->map == nullptr);
  db->own = nullptr;  // nothing of the library's lives in a handle without an image
  EQX_ASSERT(path != nullptr || db->file != 0 || staged > 0);
  const std::uint64_t page = eqx_getPageSize();
  EQX_LOG(1, "MAP: Mapping file %s\n", path ? path : "");

  if (staged > 0) {
    db->file = staged;  // made for this mapping, locked already
  } else if (db->file != 0) {
    EQX_LOG(1, "map: File already open, continuing\n");
    // A caller's descriptor takes the lock a path's would (held already
    // when it is this handle's own): one writer or many readers, whoever
    // opened it. A refusal leaves the descriptor the caller's. A read-only
    // descriptor maps read-only, as a path whose read-write open fails.
    const int mode = fcntl(db->file, F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) == O_RDONLY) db->readonly = 1;
    if (file::lock(db->file, !db->readonly) != 0) {
      const int fd = db->file;
      refuseLock(db);
      db->file = fd;
      return -5;
    }
  } else {
    if (!db->readonly) {
      db->file = file::openLocked(path, O_RDWR | O_CREAT);
      if (db->file == -2) return refuseLock(db);
      if (db->file < 0) {
        eqx_errSetSys(db);
        EQX_LOG(100, "map: File RW open failed, opening readonly\n");
        db->readonly = 1;
      } else if (!folderWritable(path)) {
        close(db->file);
        errno = EACCES;
        eqx_errSetSys(db);
        EQX_LOG(100, "map: The folder cannot hold the commit log, opening readonly\n");
        db->readonly = 1;
      }
    }
    if (db->readonly) {
      db->file = file::openLocked(path, O_RDONLY);
      if (db->file == -2) return refuseLock(db);
      if (db->file < 0) {
        eqx_errSetSys(db);
        EQX_LOG(1, "map: Failed to open file, aborting.\n");
        return -1;
      }
    }
  }

  struct stat st;
  if (fstat(db->file, &st) != 0) {
    eqx_errSetSys(db);
    EQX_LOG(1, "map: Failed to get file stats, aborting.\n");
    return -2;
  }
  if (!S_ISREG(st.st_mode)) {
    eqx_errSet(db, EQX_EMAP);
    EQX_LOG(1, "map: File is not regular, aborting.\n");
    return -3;
  }

  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  if (db->size == 0 && len == 0) {
    db->size = startSize;
    EQX_LOG(1, "map: Using StartSize for map\n");
  } else if (db->size < len) {
    db->size = len;
    EQX_LOG(1, "map: Using file size for map\n");
  } else {
    EQX_LOG(1, "map: Using preset size for map\n");
  }
  db->size = pageFit(db->size, page);

  if (db->size > len) {
    if (db->readonly) {
      EQX_LOG(1, "fmap: file is readonly, cannot add size, limited to %lu bytes\n", len);
      EQX_LOG(0, "TODO: Figure out a way to map beyond the end of readonly file\n");
      db->size = len;
    } else if (!file::lengthen(db->file, len, db->size)) {
      eqx_errSetSys(db);
      return mapFailed("cannot lengthen the file");
    }
  }
  if (st.st_nlink > 1)  // the log goes beside this name; another name's log is not found
    EQX_LOG(100, "map: The file has %lu names (hard links); open it by one name only\n", static_cast<unsigned long>(st.st_nlink));

  // Private either way: a writer's changes reach the file only through a
  // sync (eQX/commit), a reader's never.
  void *m = mmap(nullptr, db->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, db->file, 0);
  if (m == MAP_FAILED) {
    eqx_errSetSys(db);
    return mapFailed("cannot map the file");
  }
  db->map = static_cast<uint8_t *>(m);
  // The commits the log beside the file holds make the image the newest
  // state (a writer's) or a snapshot (a reader's).
  if (commit::attach(db, path) != 0) {
    eqx_errSetSys(db);
    EQX_LOG(100, "map: Cannot take in the commit log, aborting.\n");
    munmap(db->map, db->size);
    db->map = nullptr;
    eqx::releaseOwn(db);
    return mapFailed("cannot take in the commit log");
  }
  return 0;
}

const char *mapWhy() { return g_mapWhy; }

std::vector<std::uint64_t> changedPages(const eQX *db, std::uint64_t page, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  if (from >= to) return out;
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const std::uint64_t first = reinterpret_cast<std::uintptr_t>(db->map) / page;
  std::vector<std::uint64_t> words(std::min<std::uint64_t>(to - from, 8192));
  for (std::uint64_t k = from; k < to;) {
    const std::uint64_t n = std::min<std::uint64_t>(words.size(), to - k);
    if (fd < 0 || !file::readAll(fd, reinterpret_cast<std::uint8_t *>(words.data()), n * 8, (first + k) * 8)) {
      for (; k < to; k++) out.push_back(k);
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

bool mapRelease(eQX *db, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return true;
  State *s = stateOf(db);
  const auto drop = [db](std::uint64_t a, std::uint64_t b) {
    if (b > a) madvise(db->map + a, b - a, MADV_DONTNEED);  // the file's pages: their copies go
  };
  if (s == nullptr || s->fresh.empty()) return drop(from, to), true;
  // Fresh memory holds the only copy: the file goes over it instead. A part
  // inside a range splits it (at most one can be: the room is reserved
  // first), and only while the ranges are few (each is a mapping of its
  // own). Where that or the mapping fails, the fresh pages stay, read from
  // the file: they then hold its bytes (the caller may have written the
  // file from elsewhere), and cost only memory.
  bool read = true;
  const auto keep = [&](std::uint64_t a, std::uint64_t b) {
    read = read && file::readAll(db->file, db->map + a, b - a, a);
  };
  bool room = true;
  try {
    s->fresh.reserve(s->fresh.size() + 1);
  } catch (const std::bad_alloc &) {
    room = false;
  }
  std::uint64_t at = from;
  for (std::size_t i = 0; i < s->fresh.size() && at < to;) {
    Range &r = s->fresh[i];
    if (r.to <= at) {  // before the part left
      i++;
      continue;
    }
    if (r.from >= to) break;  // past it: so are the rest
    const std::uint64_t a = std::max(r.from, at), b = std::min(r.to, to);
    drop(at, a);
    at = b;
    const bool inside = a > r.from && b < r.to;
    if ((inside && (!room || s->fresh.size() >= kFreshMax)) || !refile(db, a, b, spareFor(db, s, b, b - a))) {
      keep(a, b);
      i++;
      continue;
    }
    if (inside) {
      const Range tail{b, r.to};
      r.to = a;
      s->fresh.insert(s->fresh.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
      i++;
    } else if (a > r.from) {
      r.to = a;
      i++;
    } else if (b < r.to) {
      r.from = b;
    } else {
      s->fresh.erase(s->fresh.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  drop(at, to);
  return read;
}

// A file that will be read through from its start: the kernel reads ahead
// (sequential advice) and maps the whole file in now (or, on kernels without
// populate, starts reading it).
void adviseScan(eQX *db) {
  if (db->map == nullptr || db->size == 0) return;
  madvise(db->map, db->size, MADV_SEQUENTIAL);
#ifdef MADV_POPULATE_READ
  // Every page mapped in one call: a scan then takes no page faults.
  if (madvise(db->map, db->size, MADV_POPULATE_READ) == 0) return;
#endif
  madvise(db->map, db->size, MADV_WILLNEED);
}

}  // namespace eqx

extern "C" {

int8_t eqx_mapFileResize(void *vdb, uint64_t size) {
  eQX *db = handle(vdb);
  EQX_ASSERT(db && db->file != 0 && size > db->size);
  const std::uint64_t page = eqx_getPageSize();
  EQX_LOG(1, "MAP: Resizing map %lu->%lu\n", db->size, size);
  if (db->readonly) {
    EQX_LOG(1, "map: Resizing is disabled for readonly files\n");
    EQX_LOG(0, "TODO: figure out how to resize mapping of readonly files\n");
    eqx_errSet(db, EQX_EMAP);
    return 1;
  }
  if (size > UINT64_MAX - page) {  // no page-fitted size can hold it
    errno = EFBIG;
    eqx_errSetSys(db);
    return -1;
  }
  size = pageFit(size, page);
  eqx::State *s = eqx::stateOf(db);
  const bool fresh = freshFits(db, s, db->size);
  if (!eqx::file::lengthen(db->file, db->size, size)) {  // a writable file is as long as its image
    eqx_errSetSys(db);
    return -1;
  }
  if (fresh || (s != nullptr && s->split)) {  // one mapping no more: mremap takes only one
    if (!growInPieces(db, s, size, fresh)) {
      eqx_errSetSys(db);
      return -1;
    }
  } else {
    void *m = remap(db, size);
    if (m == MAP_FAILED) {
      eqx_errSetSys(db);
      return -1;
    }
    db->map = static_cast<uint8_t *>(m);
  }
  db->size = size;
  return 0;
}

void eqx_wrote(eQX *db, uint64_t loc, uint64_t len) {
  EQX_ASSERT(db);
  if (db->map == nullptr || loc >= db->size) return;
  len = std::min<std::uint64_t>(len, db->size - loc);
  eqx::touched(db, loc, len);
  if (eqx::State *s = eqx::stateOf(db); s != nullptr && s->tx && len != 0) try {
      s->txWrote.push_back(eqx::State::Range{loc, loc + len});
    } catch (const std::bad_alloc &) {
      s->txWroteLost = true;  // eqx_txRanges fails for this transaction
    }
}

int8_t eqx_sync(eQX *db) {
  EQX_ASSERT(db);
  if (db->map == nullptr || db->file == 0) return 0;
  if (db->readonly) {  // a private mapping: nothing written can reach the file
    EQX_LOG(1, "map: Sync is refused for readonly files\n");
    eqx_errSet(db, EQX_EMAP);
    return 1;
  }
  if (eqx_txOpen(db) == 1) {  // it would make half a transaction durable
    EQX_LOG(1, "map: Sync is refused inside a transaction\n");
    eqx_errSet(db, EQX_ETX);
    return -1;
  }
  return eqx::commit::sync(db) == 0 ? 0 : -1;
}

int8_t eqx_refresh(eQX *db) {
  EQX_ASSERT(db);
  if (db->map == nullptr || db->file == 0 || !db->readonly) return 0;
  const int r = eqx::commit::refresh(db);
  if (r < 0) {
    eqx_errSetSys(db);
    EQX_LOG(1, "map: Refresh failed, the snapshot stays\n");
    return -1;
  }
  return static_cast<int8_t>(r);
}

void eqx_mapFileClose(void *vdb) {
  eQX *db = handle(vdb);
  EQX_ASSERT(db);
  EQX_LOG(1, "MAP: Closing file mapping\n");
  if (db->map != nullptr && db->file > 0 && !db->readonly) {
    if (eqx_txOpen(db) == 1) eqx_txAbort(db);  // an open transaction ends unmade
    eqx::commit::closeFile(db);                // the file alone holds everything now
  }
  eqx::releaseOwn(db);
  if (db->map != nullptr) munmap(db->map, db->size);
  if (db->file != 0) close(db->file);
  db->readonly = 0;
  db->file = 0;
  db->map = nullptr;
  db->size = 0;
}

}  // extern "C"
