// eQX/core: the 39-byte file header, the file check, and the database
// lifecycle (open, copy, close), which installs the mapping's operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "commit.h"
#include "file.h"
#include "store.h"
#include "internal.h"

namespace {
constexpr const char kMod[] = "eQX/core";
namespace hdr = eqx::layout::hdr;

// The 20 digits of UINT64_MAX and the NUL; one buffer per thread, so that
// threads with handles of their own never see each other's numbers.
thread_local char g_itoa[21];

// A byte missing at the end of the file reads as 255.
int nextByte(FILE *f) {
  int c = std::fgetc(f);
  return c == EOF ? 255 : c;
}

int8_t checkOpen(FILE *f) {
  char magic[5] = {0, 0, 0, 0, 0};
  size_t got = std::fread(magic, 1, 4, f);
  (void)got;  // missing bytes stay zero
  if (std::strcmp(magic, "eQX") != 0) {
    EQX_LOG(2, "fcheck: File is not an eQX database\n");
    return -1;
  }
  if (nextByte(f) != hdr::versionValue) {
    EQX_LOG(2, "fcheck: Database version mismatch\n");
    return -2;
  }
  int wv = nextByte(f);
  if (wv > hdr::writeVersionValue) {
    EQX_LOG(2, "fcheck: Write version mismatch - can only open readonly\n");
    return 2;
  }
  if (wv == 0) {
    EQX_LOG(2, "fcheck: Database corrupted! Aborting!\n");
    return -3;
  }
  if (nextByte(f) != eqx_getComp()) {
    EQX_LOG(2, "fcheck: Databases are compile-time incompatible! Aborting!\n");
    return -4;
  }
  return 0;
}

// What makes the header variables of an existing image impossible, if
// anything: every structure is reached through them.
const char *headerProblem(const eQX *db) {
  if (db->size <= hdr::size) return "File is too short to hold a header";
  const std::uint64_t end = eqx::load64(db->map + hdr::dataEnd);
  if (end < hdr::size || end >= db->size) return "Allocation cursor dataEnd lies outside the image";
  const std::uint64_t index = eqx::load64(db->map + hdr::tableIndex);
  if (index != 0 && !eqx::inAlloc(db, index, eqx::layout::tindex::size))
    return "Table index location lies outside the allocated image";
  const std::uint64_t root = eqx::load64(db->map + hdr::rootPage);
  if (root != 0 && !eqx::inAlloc(db, root, eqx::layout::rpage::size))
    return "Root page location lies outside the allocated image";
  return nullptr;
}

// Copies n bytes to the start of dst's fresh image. A file target is
// written through its descriptor (eQX/commit), else copied in.
void copyBytes(eQX *dst, const std::uint8_t *from, std::uint64_t n) {
  if (dst->file > 0 && !dst->readonly && eqx::commit::writeThrough(dst, from, n)) return;
  std::memcpy(dst->map, from, n);
}

// The header problem of the file at path, judged before it is mapped, so
// that a refused file is not even lengthened. The image it would map to is
// the file's length, fitted to pages unless read-only.
const char *fileHeaderProblem(const char *path, bool readonly) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // the mapping reports what is wrong
  struct stat st;
  std::uint8_t head[hdr::size];
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = ok ? pread(fd, head, sizeof head, 0) : -1;
  close(fd);
  if (!ok) return nullptr;
  if (got != static_cast<ssize_t>(sizeof head)) return "File is too short to hold a header";
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (!readonly) size = eqx::fitToPages(size, eqx_getPageSize());
  eQX view{};
  view.map = head;  // only the header's words are read
  view.size = size;
  return headerProblem(&view);
}

// Why the calling thread's latest open or copy failed; "" after a success.
thread_local char g_why[224];

void why(const char *reason, bool withSystemText = false) {
  if (withSystemText) {
    char sys[128];
    const char *t = strerror_r(eqx::lastErrno(), sys, sizeof sys);  // the GNU form
    std::snprintf(g_why, sizeof g_why, "%s: %s", reason, t);
  } else {
    std::snprintf(g_why, sizeof g_why, "%s", reason);
  }
}

// The reason behind a refusal of eqx_checkFile.
const char *checkReason(int8_t r) {
  switch (r) {
    case -1: return "not an eQX database";
    case -2: return "unsupported format version";
    case -3: return "the file marks itself corrupted";
    default: return "written by an incompatible eQX build";
  }
}

// The reason behind a failed mapping, from its status and the stored code.
void mapReason(const eQX *db, int8_t status) {
  switch (status) {
    case -1: return why("cannot open the file", true);
    case -2: return why("cannot read the file's status", true);
    case -3: return why("not a regular file");
    case -5:
      return db->err == EQX_EMAP ? why("in use by another writer (one at a time; readers may share the file)")
                                 : why("cannot lock the file", true);
    default: {
      // The commit log's own refusal says what is wrong with it; else the
      // step that failed, with the system's word.
      const char *log = eqx::commit::problem();
      if (log[0] != '\0') return why(log);
      return why(eqx::mapWhy(), true);
    }
  }
}

int8_t openFailed() {
  EQX_LOG(100, "open: Failed to open database\n");
  return -1;
}

// What makes an image unfit to be copied: a copy must open as a database.
const char *copyProblem(const eQX *db) {
  if (const char *why = headerProblem(db)) return why;
  const std::uint8_t *m = db->map;
  if (std::memcmp(m + hdr::magic, "eQX", 4) != 0 || m[hdr::version] != hdr::versionValue ||
      m[hdr::writeVersion] == 0 || m[hdr::comp] != hdr::compValue)
    return "Header signature, version or compatibility byte is damaged";
  return nullptr;
}

// Synced, then linked at path: a new file appears there only when whole.
int8_t publishNew(eQX *db, const char *path, eqx::file::Staged *st) {
  if (eqx_sync(db) != 0) {
    why("cannot sync the new file", true);
    return -1;
  }
  if (eqx::file::publish(st, path) != 0) {
    eqx_errSetSys(db);
    EQX_LOG(100, "open: Cannot put the new file in place\n");
    why("cannot put the new file in place", true);
    return -1;
  }
  return 0;
}

// Opens into db. A missing file is made under no name or a temporary one
// and mapped from its descriptor; it is linked at path once its header is
// synced, or, when keep is given, left to the caller to fill and publish.
int8_t openInto(eQX *db, const char *path, uint8_t flags, eqx::file::Staged *keep) {
  EQX_LOG(10, "OPEN: Opening database\n");
  std::memset(db, 0, sizeof *db);
  g_why[0] = '\0';
  if (flags & 1) db->readonly = 1;
  if (path == nullptr) {
    if (eqx_mapMem(db) != 0) {
      why("no memory for the image");
      return openFailed();
    }
    db->resize = eqx_mapMemResize;
    db->close = eqx_mapMemClose;
    eqx_hwrite(db);
    return 0;
  }
  // Beside a commit log the file alone may be behind (or, after a crash in
  // a checkpoint, torn): its header is judged once the log is taken in.
  struct stat present;
  const bool logged = stat(path, &present) == 0 && eqx::commit::hasLog(path);
  int8_t r = logged ? 0 : eqx_checkFile(path);
  if (r == 2) db->readonly = 1;
  if (r < 0) {
    struct stat st;
    const bool odd = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
    why(odd ? "not a regular file" : checkReason(r));
    return openFailed();
  }
  if (r != 1 && !logged) {
    if (const char *problem = fileHeaderProblem(path, db->readonly)) {
      EQX_LOG(100, "open: %s\n", problem);
      why(problem);
      return openFailed();
    }
  }
  eqx::file::Staged st;
  const bool create = r == 1 && !db->readonly;
  // A log beside a missing file is a deleted file's: never the new one's.
  if (create) unlink(eqx::commit::logPathOf(path).c_str());
  if (create && eqx::file::stage(path, &st) != 0) {
    eqx_errSetSys(db);
    EQX_LOG(100, "open: Cannot make a new file beside the path\n");
    why("cannot make a new file beside the path", true);
    return openFailed();
  }
  if (const int8_t m = eqx::mapFileAt(db, path, create ? st.fd : 0); m != 0) {
    mapReason(db, m);
    // The mapping failed after its descriptor may have been opened.
    if (db->file > 0) close(db->file);
    db->file = 0;
    eqx::file::discard(&st);
    return openFailed();
  }
  if (r == 1 && db->size > hdr::size) {
    eqx_hwrite(db);
  } else if (const char *problem = logged ? copyProblem(db) : headerProblem(db)) {  // the whole header, judged late
    EQX_LOG(100, "open: %s\n", problem);
    why(problem);
    eqx_mapFileClose(db);  // nothing was written
    return openFailed();
  }
  db->resize = eqx_mapFileResize;
  db->close = eqx_mapFileClose;
  eqx::commit::settle(db);  // judged sound: only now may the open write to the file
  if ((flags & 4) != 0) eqx::adviseScan(db);
  if (!db->readonly && r != 1) eqx::kiUpgrade(db);  // indexes an older writer made
  if ((flags & 2) != 0 && !db->readonly)
    if (eqx::State *s = eqx::makeState(db)) s->durableCommits = true;
  if (create && keep != nullptr) {
    *keep = st;
  } else if (create && publishNew(db, path, &st) != 0) {
    eqx_mapFileClose(db);
    eqx::file::discard(&st);
    return openFailed();
  }
  return 0;
}
}  // namespace

namespace eqx {
void openWhy(const char *reason) { why(reason); }
const char *headerProblemOf(const eQX *db) { return copyProblem(db); }
}  // namespace eqx

extern "C" {

const char *eqx_version(void) { return EQX_VERSION_STRING; }

const char *eqx_openError(void) { return g_why; }

uint8_t eqx_getComp(void) { return hdr::compValue; }

char *eqx_itoa(uint64_t v) {
  std::snprintf(g_itoa, sizeof g_itoa, "%lu", v);
  return g_itoa;
}

int8_t eqx_checkFile(const char *path) {
  EQX_ASSERT(path);
  EQX_LOG(2, "FCHECK: Checking file '%s'\n", path);
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) {
    EQX_LOG(2, "fcheck: file does not exist yet\n");
    return 1;
  }
  int8_t r = checkOpen(f);
  std::fclose(f);
  return r;
}

void eqx_hwrite(eQX *db) {
  EQX_ASSERT(db && db->map != nullptr && db->size > hdr::size);
  EQX_LOG(2, "HWRITE: Writing database header\n");
  uint8_t *m = eqx::wr(db, 0, hdr::size);  // no unit: it cannot fail, and hand-made handles call it
  std::memcpy(m + hdr::magic, "eQX", 4);
  m[hdr::version] = hdr::versionValue;
  m[hdr::writeVersion] = hdr::writeVersionValue;
  m[hdr::comp] = hdr::compValue;
  eqx::store64(m + hdr::dataEnd, hdr::size);
  eqx::store64(m + hdr::tableIndex, 0);
  eqx::store64(m + hdr::rootPage, 0);
  eqx::store64(m + hdr::spare, 0);
}

int8_t eqx_open_v2(eQX *db, const char *path, uint8_t flags) {
  EQX_ASSERT(db);
  return openInto(db, path, flags, nullptr);
}

eQX *eqx_open(const char *path) {
  eQX *db = static_cast<eQX *>(std::malloc(sizeof(eQX)));
  if (db == nullptr) return nullptr;
  if (eqx_open_v2(db, path, 0) != 0) {
    std::free(db);
    return nullptr;
  }
  return db;
}

void eqx_close_v2(eQX *db) {
  EQX_ASSERT(db && db->close != nullptr);
  EQX_LOG(100, "CLOSE: Closing database\n");
  db->close(db);
}

void eqx_close(eQX *db) {
  EQX_ASSERT(db);
  eqx_close_v2(db);
  std::free(db);
}

eQX *eqx_copy(eQX *src, const char *path) {
  EQX_ASSERT(src && src->map != nullptr);
  EQX_LOG(10, "COPY: Copying database\n");
  g_why[0] = '\0';
  if (path != nullptr && eqx_checkFile(path) != 1) {
    EQX_LOG(10, "copy: A file already exists in that location, aborting!\n");
    why("a file already exists at the path");
    return nullptr;
  }
  if (const char *problem = copyProblem(src)) {
    EQX_LOG(10, "copy: %s, aborting!\n", problem);
    why(problem);
    eqx_errSet(src, EQX_ECORRUPT);
    return nullptr;
  }
  eqx::file::Staged st;
  eQX *dst = static_cast<eQX *>(std::malloc(sizeof(eQX)));
  if (dst != nullptr && openInto(dst, path, 0, path ? &st : nullptr) != 0) {
    std::free(dst);
    dst = nullptr;
  }
  if (dst != nullptr) {
    // A file that appeared at path since the check is not the copy's.
    bool ok = path == nullptr || st.fd > 0;
    if (!ok) why("a file already exists at the path");
    if (ok && src->size > dst->size) {
      EQX_LOG(10, "copy: resizing new database to fit new contents\n");
      dst->resize(dst, src->size);
    }
    if (ok && dst->size < src->size) why("cannot grow the copy", true);
    if (ok && dst->size >= src->size) {
      EQX_LOG(10, "copy: Copying database contents...");
      copyBytes(dst, src->map, eqx::dataEnd(src));
      EQX_SLOG(10, "Done\n");
      if (path == nullptr || publishNew(dst, path, &st) == 0) {
        eqx::kiUpgrade(dst);  // a copy is writable: indexes an older release wrote are built anew, as at an open
        return dst;
      }
    }
    eqx_close(dst);
    if (path != nullptr) EQX_LOG(10, "copy: Removing file\n");  // the unlinked copy
    eqx::file::discard(&st);
  }
  EQX_LOG(10, "copy: failed");
  return nullptr;
}

}  // extern "C"
