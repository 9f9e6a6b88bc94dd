// eQX/file: the descriptors behind file images: the one-writer lock, files
// that appear at their path only when whole, and growth within the limits.
#ifndef EQX_FILE_H
#define EQX_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace eqx::file {

// Opens path with flags (O_CLOEXEC added; never descriptor 0) and takes the
// one-writer lock: exclusive on a writable descriptor, shared on a read-only
// one, refused at once when it conflicts. The descriptor; -1 the open
// failed; -2 the lock failed (errno EWOULDBLOCK: the file is in use). Both
// with errno set.
int openLocked(const char *path, int flags);
// The same lock on a descriptor opened elsewhere (a caller's): 0, or -1
// with errno (EWOULDBLOCK: the file is in use).
int lock(int fd, bool exclusive);

// "/proc/self/fd/N": the path through which the system names fd's file.
std::string procPath(int fd);

// Lock bytes of a database file: the writer holds byte 0; byte 1 is the
// checkpoint's (the writer's, exclusively, while it rewrites committed pages
// or the log's start; each reader's, shared, while it reads the log); a
// reader whose snapshot is commit n holds byte kReaderBase + n, shared.
constexpr off_t kWriterByte = 0, kCheckpointByte = 1, kReaderBase = off_t(1) << 40;
// F_RDLCK, F_WRLCK or F_UNLCK over [start, start + len); 0, or -1 with errno
// (EWOULDBLOCK: held).
int lockRange(int fd, short type, off_t start, off_t len, bool wait);
// True when another descriptor holds a lock in [start, start + len) (len 0: to the end).
bool rangeHeld(int fd, off_t start, off_t len);

// pwrite or pread of all n bytes at off (a short transfer goes on where it
// stopped); false with errno.
bool writeAll(int fd, const std::uint8_t *p, std::uint64_t n, std::uint64_t off);
bool readAll(int fd, std::uint8_t *p, std::uint64_t n, std::uint64_t off);

// Makes the file at least size bytes long with its blocks reserved; the file
// is known to hold `from` bytes. Fails with EFBIG, not a signal, past the
// process's file size limit.
bool lengthen(int fd, std::uint64_t from, std::uint64_t size);
// False (errno EFBIG) when a file may not reach size bytes under the
// process's file size limit: a write past it would raise SIGXFSZ.
bool withinLimit(std::uint64_t size);

// Write-behind: the allocator has filled the file up to `end` across a
// multiple of writeBehindChunk; the chunk before it is handed to the disk
// now, so that a later sync waits for less. Durability is unchanged: only
// eqx_sync promises anything.
constexpr unsigned writeBehindShift = 22;  // 4 MiB
void writeBehind(int fd, std::uint64_t end);

// A new file being made in path's folder, invisible at path until it is
// published. Unnamed (O_TMPFILE) where the system allows, else under a
// temporary name beside path. Its descriptor is locked exclusively.
struct Staged {
  int fd = -1;
  std::string tmp;  // the temporary name; empty for an unnamed file
};

// Creates the staged file with mode 0644 (before the umask). 0 or -1 (errno).
int stage(const char *path, Staged *s);
// Links the staged file (synced by the caller) at path, never replacing a
// file there (EEXIST), then asks for the name to be made durable.
// 0 once linked, or -1 (errno).
int publish(Staged *s, const char *path);
// Removes what stage made under a temporary name (the descriptor is the
// caller's to close).
void discard(Staged *s);

}  // namespace eqx::file

#endif
