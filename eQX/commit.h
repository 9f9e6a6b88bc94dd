// eQX/commit: how a writable file image reaches its file whole: the commit
// log beside the file, the sync that moves the file from one committed
// state to the next, and recovery after a crash.
//
// A writable file is mapped privately: nothing the writer changes reaches
// the file until a sync. A sync writes the pages past the durable cursor in
// place (no committed state reaches them), syncs the file, writes the pages
// below it to the log with a checksum and syncs the log (the commit point),
// then writes them in place. A crash at any moment leaves either the old
// state (the log is torn or stale) or a log that recovery writes again.
#ifndef EQX_COMMIT_H
#define EQX_COMMIT_H

#include <cstdint>
#include <string>

#include "eqx.h"

namespace eqx::commit {

// The commit log's path for the database file at path.
std::string logPathFor(const std::string &path);

// Brings the file at path to its last committed state when a crash left a
// log behind, before anything reads its header. A writer replays the log,
// clears the space past the cursor and removes the log; a reader (readonly)
// cannot, and is refused while no writer holds the file. 0 nothing to do or
// done; -1 failed (errno set), -2 refused to a reader; *why says which.
int recover(const char *path, bool readonly, const char **why);

// recover for a file this process has just locked for writing (fd), when
// the caller's open did not run it first. False with errno on failure.
bool recoverLocked(int fd, const char *path);

// Takes a freshly mapped writable file image into the commit protocol:
// path is the file's own (or null for a caller's descriptor).
void attach(eQX *db, const char *path);

// The sync of a writable file image: 0 committed and durable; -1 failed
// before the commit point (code 255), the file still at its last commit.
int sync(eQX *db);

// At a clean close: everything committed, the file alone holds it, and the
// log is empty. False when a sync failed (logged, code 255).
bool closeFile(eQX *db);

// The allocator has filled the image past a 4 MiB boundary below end:
// the chunk before it goes to the file early (it lies past every committed
// state), so that a later sync writes less. Promises nothing by itself.
void writeBehind(eQX *db, std::uint64_t end);

// Puts n bytes from `from` at the start of a writable file image through its
// descriptor (the kernel fills the pages without a fault per page); the
// image's pages read them from the file. False with errno.
bool writeThrough(eQX *db, const std::uint8_t *from, std::uint64_t n);

}  // namespace eqx::commit

#endif
