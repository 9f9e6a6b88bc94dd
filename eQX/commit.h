// eQX/commit: how a writable file image reaches its file whole: the commit
// log beside the file, the sync that moves the file from one committed
// state to the next, and recovery after a crash.
//
// Every image of a file is a private mapping: nothing the writer changes
// reaches the file until a sync, and a reader's snapshot is its own. A sync
// writes the pages past the newest commit's cursor in place (no snapshot
// reaches them), syncs the file, appends the bytes it changed below it to
// the log as one checksummed record and syncs the log (the commit point); a
// small commit logs its new pages too and syncs the log alone. The log's
// pages go into the file at a checkpoint, once the log is long enough and
// no reader holds an older snapshot of them; a reader's snapshot is the
// file and the log's records up to its commit. A crash at any moment leaves the file and a log whose
// whole records are the commits.
#ifndef EQX_COMMIT_H
#define EQX_COMMIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "eqx.h"

namespace eqx::commit {

// The commit log's path for the database file at path.
std::string logPathFor(const std::string &path);
// The same for a path as given: symbolic links followed first, so that
// every such name of a file finds one log.
std::string logPathOf(const char *path);
// Why the calling thread's latest attach or refresh refused the log ("":
// it did not, or a system call failed: errno tells).
const char *problem();
// True when a log with anything in it lies beside the file at path: the
// file alone may then be behind (or, after a crash in a checkpoint, torn).
bool hasLog(const char *path);

// Takes a freshly mapped file image into the commit protocol: path is the
// file's own (or null for a caller's descriptor). A writer takes in the
// commits the log holds (the newest state), writes them in place when no
// reader needs the file as it is, and clears what a crash left past the
// cursor; a reader takes its snapshot (refresh). 0, or -1 with errno.
int attach(eQX *db, const char *path);
// The writer's part of attach: the log's commits laid over the image (its
// own pages), nothing written anywhere.
int takeLog(eQX *db);
// Once the open has judged the image sound: the writer puts in place what
// readers allow and clears what a crash left past the cursor. A refused
// open never gets here, so it changes nothing.
void settle(eQX *db);

// Moves a reader to the newest commit: 1 moved, 0 it was newest, -1 failed
// (errno). Waits only while a checkpoint rewrites the file.
int refresh(eQX *db);

// The checksum a record of `len` bytes carries (of its first 40 bytes and
// its entries), for tests that forge records.
std::uint64_t recordChecksum(const std::uint8_t *record, std::uint64_t len);
// The same for a record of a chained log, after the record whose checksum
// is prev (the head's salt for the first).
std::uint64_t chainedChecksum(std::uint64_t prev, const std::uint8_t *record, std::uint64_t len);

// Lays the sound records of the log beside the file at path over img, a
// memory image of the file's first `len` bytes (salvage): the number of
// records laid, 0 with no log, -1 when the log is not the file's or cannot
// be read (problem() or errno says why; img unchanged when refused).
int layLog(eQX *img, const char *path, std::uint64_t len);

// The sync of a writable file image: 0 committed and durable; -1 failed
// before the commit point (code 255), the file still at its last commit.
int sync(eQX *db);

// The bytes of the image a sync would commit now (every byte the library's
// calls changed since the last commit, eqx_wrote's ranges, and every page
// from the last commit's cursor to this one, whole), in order, adjacent
// ones joined: what a replica lays over the last commit to reach this one.
// False with errno (ENOMEM).
struct Range {
  std::uint64_t loc, len;
};
bool pending(eQX *db, std::vector<Range> *out);

// At a clean close: everything committed, the file alone holds it, and the
// log is empty. False when a sync failed (logged, code 255).
bool closeFile(eQX *db);

// The allocator has filled the image past a 4 MiB boundary below end:
// the chunk before it goes to the file early (it lies past every committed
// state), so that a later sync writes less. Promises nothing by itself.
void writeBehind(eQX *db, std::uint64_t end);

// How the log is kept; tests set smaller values.
struct Tuning {
  // A log this long has its pages put in place at the end of the next sync:
  // until then a page that commits change again goes to the log again, not
  // to the file each time. Readers lay the log's records over their
  // snapshots, so this is also what a reader opened late reads. The
  // length is at most the image's (4 MiB for a smaller one); 0: in place
  // after every commit.
  std::uint64_t checkpointAfter;
  // The log grows by zeros (an eighth of its length, 64 KiB to this many
  // bytes) once fewer than half that are left past its records, after a
  // commit is durable: a sync that neither changes the log's length nor
  // fills a hole writes no metadata of the log (half the time of an
  // fdatasync here). A record that does not fit lengthens the log, by
  // zeros past it too when it is smaller than a sixteenth of this.
  std::uint64_t logStep;
};
extern Tuning tuning;

// Puts n bytes from `from` at the start of a writable file image through its
// descriptor (the kernel fills the pages without a fault per page); the
// image's pages read them from the file. False with errno.
bool writeThrough(eQX *db, const std::uint8_t *from, std::uint64_t n);

}  // namespace eqx::commit

#endif
