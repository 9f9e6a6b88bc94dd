/* eQX: an embedded database kept in one contiguous byte image.
 * This header is the whole public contract; it compiles as C99 and as C++.
 *
 * Conventions: structures in the image are named by their location (a byte
 * offset from the image start, 0 = none). Any call that allocates may grow
 * and move the image, so hold locations, never addresses, across such calls.
 * Recoverable failures give a failure result, store a code in db->err
 * (read it away with eqx_errGet) and write a log line. Broken preconditions
 * (a null handle, a zero location where one is required, ...) abort with a
 * message naming the expression, module, line and function.
 *
 * Threads: a handle, and every iterator and text it gives, belongs to one
 * thread at a time. Distinct handles may be used from different threads at
 * once. What the process shares is safe then: the log writes each line in
 * one write (a line begun with eqx_log_ and finished by eqx_slog is two),
 * its level and sink may be read and changed from any thread (a change
 * racing other threads' calls affects only which of their lines it sees),
 * and eqx_itoa has one buffer per thread. Two handles on one file are
 * refused by its lock (see eqx_open). */
#ifndef EQX_H
#define EQX_H

#include <stdint.h>
#include <stdio.h>

#include "eqx_def.h"

/* The library's version; eqx_version() gives the one it was built as. */
#define EQX_VERSION_MAJOR 0
#define EQX_VERSION_MINOR 2
#define EQX_VERSION_PATCH 0
#define EQX_VERSION_STRING "0.2.0"

#if defined(__GNUC__)
#define EQX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define EQX_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Only the declarations below are exported from a shared libeqx. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* "major.minor.patch" of the library linked in. */
const char *eqx_version(void);

/* ---- diagnostic log (eQX/log) ------------------------------------------ */

/* The current sink: standard output until set otherwise; null when off. */
FILE *eqx_logGetFile(void);
/* Logs "LOG: Set new log file" (level 1) to the old sink, then switches to f
 * (null turns logging off). The caller keeps ownership of f. */
void eqx_logSetFile(FILE *f);
/* Sets sink and minimum level at once, without a notice: the quiet way to
 * configure the log, for example eqx_logSet(stderr, 200) (stored error
 * codes only) or eqx_logSet(NULL, 255) (nothing). */
void eqx_logSet(FILE *f, uint8_t lvl);
/* The minimum level: messages of a lower level are dropped. Starts at 1, or
 * at the value of the environment variable EQX_LOG_LEVEL (0 to 255), read
 * silently when the library is loaded. */
uint8_t eqx_logGetLevel(void);
/* Logs the change (level 1, filtered by the old level), then sets it. */
void eqx_logSetLevel(uint8_t lvl);
/* Writes "%8.8s:%-4d| " with src and line, then the message, and flushes,
 * when lvl >= the minimum level and a sink is set. */
void eqx_log_(const char *src, int32_t line, uint8_t lvl, const char *fmt, ...)
    EQX_PRINTF(4, 5);
/* Like eqx_log_ without the prefix: finishes a line begun by eqx_log_. */
void eqx_slog(uint8_t lvl, const char *fmt, ...) EQX_PRINTF(2, 3);

/* ---- error register (eQX/error) ---------------------------------------- */

/* Logs "ERR: %u" (level 200) and stores code in db->err. */
void eqx_errSet(eQX *db, uint8_t code);
/* Logs strerror(errno) (level 200) and stores EQX_ESYS (255). */
void eqx_errSetSys(eQX *db);
/* Returns the stored code and clears it to 0. */
uint8_t eqx_errGet(eQX *db);
/* Returns the stored code and leaves it. */
uint8_t eqx_errPeek(eQX *db);
/* A short English text for an error code. For 255 it names the system error
 * behind the calling thread's latest code 255. The text stays valid until
 * the thread's next call of eqx_errText. */
const char *eqx_errText(uint8_t code);

/* ---- mapping layer (eQX/mapper) ---------------------------------------- */

/* Makes a zero-filled heap image of db->size bytes (1000 when 0).
 * 0 done; -1 no memory (code 255). Requires db->map == null. */
int8_t eqx_mapMem(eQX *db);
/* Grows a heap image to size (> db->size), zeroing the new tail; the image
 * may move. 0 done; -1 no memory (code 255), the old image intact. */
int8_t eqx_mapMemResize(void *db, uint64_t size);
/* Releases a heap image; map = null, size = 0. */
void eqx_mapMemClose(void *db);
/* Maps the file at path (or the open descriptor db->file) read-write, or
 * privately read-only when db->readonly is set or the read-write open fails.
 * The image is max(db->size, file length) (1000 when both are 0), fitted to
 * pages when writable; a writable file is lengthened to it (a growth that
 * fails gives back what it took). A file whose folder cannot take its
 * commit log maps read-only (code 255, EACCES). 0 done; -1 open
 * failed, -2 fstat failed, -3 not a regular file (code 1), -4 the file
 * cannot be lengthened or mapped (code 255; a file size limit is EFBIG, not
 * a signal) or its commit log is refused (eqx_openError says why: a log
 * that is not the file's, a damaged record, a log behind a symbolic link,
 * no descriptor left for it), -5 the file is in use by another handle (code 1) or cannot be
 * locked (code 255). The descriptor holds the lock of eqx_open; a caller's
 * descriptor in db->file takes the same lock and is refused the same way
 * (it stays open and in db->file then, the caller's to close), and one
 * opened read-only maps read-only. */
int8_t eqx_mapFile(eQX *db, const char *path);
/* Grows a file image to size fitted to pages; the image may move. 0 done;
 * 1 refused for a read-only image (code 1); -1 failed (code 255). */
int8_t eqx_mapFileResize(void *db, uint64_t size);
/* A writable image aborts an open transaction and commits (eqx_sync) the
 * rest, then removes the commit log; then unmaps, closes the descriptor;
 * map = null, size = 0, file = 0, readonly cleared. The file keeps its
 * length. */
void eqx_mapFileClose(void *db);
/* Commits a writable file image: once it returns 0, everything the
 * library's calls wrote to the image before the call (and the file's
 * length) survives a power loss,
 * a system crash or a kill, and the file moves from its last commit to this
 * one whole: a crash at any moment of the sync leaves one or the other. A
 * writer's changes reach the file only through a sync (or a clean close,
 * which syncs): a kill or a crash loses what came after the last one (see
 * the README's guarantees). At most two fdatasync calls (three when the
 * log begins a new run, its head synced first): the file, then the
 * commit log beside it ("<file>-log", gone after a clean close); a small
 * commit (up to 64 new pages, the file's length unchanged) syncs the log
 * alone, and the file gets its pages at a later checkpoint. A commit
 * holds the pages the calls wrote, as the library records them, not a walk
 * of the whole image: bytes written straight into map are committed by the
 * handle's first sync, by a close, and by any sync after eqx_wrote names
 * them. 0 done (and for
 * memory images); 1 refused for a read-only file image, whose changes can
 * never reach the file (code 1); -1 refused inside a transaction (code 20:
 * commit it first) or failed (code 255), the file still at its last
 * commit. */
int8_t eqx_sync(eQX *db);
/* Says that [loc, loc + len) of the image was written straight through map:
 * the next eqx_sync commits it with the calls' own writes. (Without it, such
 * bytes are committed by the handle's first sync or its close; until then a
 * checkpoint that puts their page in the file may take them along, outside
 * any commit, and a crash may keep or lose them. The file's 39 header bytes
 * always go in as a commit left them.) */
void eqx_wrote(eQX *db, uint64_t loc, uint64_t len);
/* For replication: calls fn(loc, len, ctx) for each range of the image the
 * next eqx_sync of this writable file image would commit (every byte the
 * library's calls and eqx_wrote changed since the last commit, and every
 * page from that commit's cursor to the current one, whole), in order,
 * adjacent ones joined; an open transaction's changes are included. Laying
 * those bytes over a copy of the last commit gives this state up to the
 * cursor. 0 done; -1 no memory (code 255) or not a writable file image
 * (code 1). */
int8_t eqx_syncRanges(eQX *db, void (*fn)(uint64_t loc, uint64_t len, void *ctx), void *ctx);
/* The commit log's 64-bit checksum of n bytes from seed (other records of
 * pages, such as a replica's entries, are checked as strongly). */
uint64_t eqx_checksum(uint64_t seed, const void *p, size_t n);
/* Moves a read-only file image to the newest commit the file offers (a
 * writer's eqx_sync, transaction commit or clean close): 1 when its state
 * changed, 0 when it was the newest already (and for writers and memory
 * images, which always are); -1 failed (code 255), the snapshot as it was.
 * A reader's image is a snapshot: the state of one commit, the same for
 * every call until a refresh. Texts and locations read before a refresh
 * stay valid until the refresh; after it, form addresses from map afresh
 * (the image may have grown with the file and moved). It waits only while
 * the writer rewrites committed pages into the file (a checkpoint). */
int8_t eqx_refresh(eQX *db);
/* The system's memory page size in bytes. */
uint64_t eqx_getPageSize(void);

/* ---- atomic calls and transactions (eQX/store) ------------------------- */

/* Every call that writes is all-or-nothing: one that fails (no space, a size
 * limit, a damaged structure, a failed system call: any call that stores a
 * code or reports a failure) leaves the image as it was before it, on memory
 * and file images; a record, its key index entries and its filing change
 * together or not at all. The batch calls (eqx_dataInsertn, eqx_liAddn) make
 * all of their n or none. Writes through map are outside this: they are
 * never taken back.
 *
 * A transaction makes the calls between begin and commit one such unit;
 * abort (and a failed commit, and a close) restores the image to its state
 * at begin, byte for byte in everything below the cursor. A call that fails
 * inside a transaction is taken back alone; the transaction stays open.
 * A commit is not durable by itself: eqx_sync makes it so, and a handle
 * opened with eqx_open_v2 flag 2 syncs at every commit. All three return 0
 * done, -1 refused: no transaction open for commit and abort, or one open
 * already for begin (code 20), a read-only or unmapped image (code 1), a
 * failed durable commit (code 255; the transaction is rolled back). */
int8_t eqx_txBegin(eQX *db);
int8_t eqx_txCommit(eQX *db);
int8_t eqx_txAbort(eQX *db);
/* A savepoint inside the open transaction: eqx_txMark notes where it is,
 * eqx_txRollbackTo takes the image back there (byte for byte, as abort does
 * for the whole), the transaction still open and the mark still usable;
 * marks taken after it are spent. 0 done; -1 no transaction is open, or the
 * mark is not one of this transaction's (code 20). */
int8_t eqx_txMark(eQX *db, eqx_txmark *mark);
int8_t eqx_txRollbackTo(eQX *db, const eqx_txmark *mark);
/* 1 while a transaction is open, else 0. */
int8_t eqx_txOpen(eQX *db);
/* For replication: calls fn(loc, len, ctx) for each range of the image the
 * open transaction changed (what its abort would take back, the cursor's
 * word, the space from the cursor at begin to the current one, and what
 * eqx_wrote named inside it and inside transactions aborted since the last
 * commit, which their aborts left in place), in order, adjacent and
 * overlapping ones joined. Laying those bytes over a copy of the image as
 * the last committed transaction left it gives this state up to the
 * cursor. 0 done; -1 no transaction is open (code 20) or no memory (code
 * 255). */
int8_t eqx_txRanges(eQX *db, void (*fn)(uint64_t loc, uint64_t len, void *ctx), void *ctx);

/* ---- file header and lifecycle (eQX/core) ------------------------------ */

/* Opens path (created with a fresh header when missing) or, with a null
 * path, a fresh 1000-byte memory database. A new handle, or null.
 *
 * Sharing: a file has one writer and, beside it, any number of readers. A
 * read-write open holds the writer's lock (byte 0 of the file) until its
 * close (the kernel drops it when the process dies); a second writer, in
 * this process or another, is refused at once: code 1 (EQX_EMAP) and the
 * level-100 line "map: File is in use by another handle, aborting."; it
 * never waits and never gives a weaker handle. A read-only open is a reader
 * on a snapshot of the writer's last commit, moved on by eqx_refresh (see
 * the README's sharing section). eqx_copy from the writer's handle copies
 * its current state, committed or not.
 * A new file appears at path only with its header written and synced: it is
 * made without a name (or under a temporary one beside path) and linked
 * into place, never over a file that appeared there meanwhile. */
eQX *eqx_open(const char *path);
/* Opens into caller-owned storage; flags bit 0 asks for read-only, bit 1
 * (2) for durable commits (every eqx_txCommit syncs), bit 2 (4) for
 * read-ahead of a file that will be scanned (the kernel is told the
 * mapping is read in order and to start reading it now). A file
 * with a newer write version opens read-only. 0 done; -1 failed: the file
 * check refused it, its header variables cannot be right (nothing is
 * written to it then), or the mapping failed (the mapping's code). */
int8_t eqx_open_v2(eQX *db, const char *path, uint8_t flags);
/* Closes a handle from eqx_open or eqx_copy and releases it. */
void eqx_close(eQX *db);
/* Closes an image opened with eqx_open_v2; the storage stays the caller's. */
void eqx_close_v2(eQX *db);
/* Copies src up to its allocation cursor into a new database at path (never
 * over an existing file) or, with a null path, into memory. Null on failure.
 * A source whose header cannot be right is refused (code 16 in src), so a
 * copy that is made always opens. A file copy appears at path only when
 * complete and synced; a failed or killed copy leaves nothing there. Key
 * indexes an older release wrote are built anew in the copy, as a writable
 * open builds them. */
eQX *eqx_copy(eQX *src, const char *path);
/* Writes a dense copy of db to a new file at path (never over one): the
 * same tables, fields, records (each table's laid out together, in filing
 * order, filed in the same root lists), absent values and key indexes (each
 * built by sorting its keys once), and nothing else; the file is as long as
 * its data, to the page. 0 done; -1 refused (eqx_openError says why): a
 * file at path, a damaged db (eqx_verify finds problems: code 16), no
 * memory or no disk. db is only read. */
int8_t eqx_compact(eQX *db, const char *path);
/* What eqx_salvage found. */
typedef struct eqx_salvaged {
  uint64_t tables;  /* tables the catalog still describes (made in the copy) */
  uint64_t records; /* records copied */
  uint64_t unread;  /* list slots naming a record that could not be read whole (0 for a sound file) */
} eqx_salvaged;
/* Copies what can still be read of the file at damaged (cut short, or with
 * bytes overwritten: it need not open) into a new file at path: every table
 * whose catalog entry is intact, every record of those tables that a list
 * slot names and whose every field reads without damage, and the key
 * indexes the file still names. The root lists' chains are walked in filing
 * order and each slot filed as the file files it (twice where it is filed
 * twice); then the pages of broken chains anywhere in the file (a broken
 * chain loses only its damaged pages), filed in their root list where the
 * file still tells it (else list 0): a page no chain reaches counts when a
 * link of its own agrees with a neighbour or its head and most of its slots
 * name whole records (not bytes that only look like a page, nor a list of
 * the caller's own). A deleted record, one made and not filed and one that
 * moved to another table are no loss: a sound file comes back whole, with
 * unread 0. The sound records of the commit log beside it are laid over
 * the file's bytes first, as an open would (a log that is not the file's
 * is left out, and said so in the log at level 100). damaged is only
 * read. 0 done (report filled); -1 the
 * file cannot be read, path exists, or the copy cannot be written
 * (eqx_openError says why). */
int8_t eqx_salvage(const char *damaged, const char *path, eqx_salvaged *report);
/* Why the calling thread's latest eqx_open, eqx_open_v2 or eqx_copy failed
 * ("not an eQX database", "in use by another handle", "cannot open the
 * file: Permission denied", ...); "" after one that succeeded. Valid until
 * the thread's next open or copy. */
const char *eqx_openError(void);
/* Checks a file's header (no lock is taken): 0 valid, 1 cannot be read (taken as missing),
 * 2 newer write version (read-only), -1 not a database, -2 version
 * mismatch, -3 corrupted (write version 0), -4 incompatible build. */
int8_t eqx_checkFile(const char *path);
/* Writes a fresh 39-byte header at offset 0. Requires db->size > 39. */
void eqx_hwrite(eQX *db);
/* The compatibility byte of this build: 132. */
uint8_t eqx_getComp(void);
/* Decimal text of v in the calling thread's buffer, valid until that
 * thread's next conversion. */
char *eqx_itoa(uint64_t v);

/* ---- space allocator (eQX/allocator) ----------------------------------- */

/* Hands out size (> 0) zero bytes at the cursor, growing the image to
 * size + 1.5 x image size when it does not fit. The location, or 0 when the
 * image cannot grow (the grow operation's code is left in db->err). A block
 * of up to 4096 bytes is cleared, so that even a damaged file whose tail
 * holds junk hands out zeros; a larger one is what the image holds there
 * (zero in every file this library wrote). */
uint64_t eqx_alloc(eQX *db, uint32_t size);
/* Accepts a release and keeps nothing: the raw calls hand out and take no
 * free space (the library's own writes keep theirs, see eqx_dataRemove). */
void eqx_free(eQX *db, uint64_t loc, uint32_t size);
/* Moves a block to a new one of nsize (> osize) bytes; 0 on failure with
 * the old block untouched. */
uint64_t eqx_ralloc(eQX *db, uint64_t loc, uint32_t osize, uint32_t nsize);

/* ---- flag bits and string hash (eQX/offsets, eQX/hash) ----------------- */

/* Sets (val != 0) or clears bit num (< 8) of the byte at loc. */
void eqx_boolSet(eQX *db, uint64_t loc, uint8_t num, uint8_t val);
/* Toggles bit num (< 8) of the byte at loc. */
void eqx_boolFlip(eQX *db, uint64_t loc, uint8_t num);
/* 16-bit wrap-around sum of the length and the bytes taken as signed.
 * Requires a non-empty text. */
uint16_t strhash(const char *input);

/* ---- table catalog (eQX/table) ----------------------------------------- */

/* Creates a table of fieldnum (> 0) fields named name. Its number (1..255),
 * or 0: a table of that name exists (code 2, EQX_EEXIST), 255 tables exist
 * (code 5), no space (code 255 or none). */
uint8_t eqx_tableMk(eQX *db, uint8_t fieldnum, const char *name);
/* Sets field's type (non-zero) and, when name is given, its name. Field
 * number not below the field count: nothing changes, code 10. */
void eqx_tfieldSet(eQX *db, uint64_t tbl, uint8_t field, uint8_t type,
                   const char *name);
/* The number of the table named name, or 0. */
uint8_t eqx_tableFind(eQX *db, const char *name);
/* The location of table number's record, or 0. */
uint64_t eqx_tableLoc(eQX *db, uint8_t number);
/* The number of the first field named name, and 0 also when none has it:
 * where 0 comes back, eqx_tfieldName(db, tbl, 0) tells the two apart. */
uint8_t eqx_tfieldFind(eQX *db, uint64_t tbl, const char *name);
/* The field's name in the image, or null (no name; bad number: code 10). */
char *eqx_tfieldName(eQX *db, uint64_t tbl, uint8_t field);
/* The table's name in the image (null when it has none). */
char *eqx_tableName(eQX *db, uint64_t tbl);
/* The field's type code, or 0 (bad number: code 10). */
uint8_t eqx_tfieldType(eQX *db, uint64_t tbl, uint8_t field);

/* ---- records and raw field access (eQX/data) --------------------------- */

/* Offset of field fieldnum (<= field count) in the record's data; with the
 * field count, the data size. 0 on a bad type code before it (code 15). */
uint32_t eqx_dtSizeTo(eQX *db, uint64_t tbl, uint8_t fieldnum);
/* The data size of the table, 0 on a bad type code (code 15). */
uint32_t eqx_dtSize(eQX *db, uint64_t tbl);
/* Makes the zero 10-byte head at loc a record of table number tbl: inline
 * data up to 8 bytes, else a data block. The record is unfiled until
 * eqx_rlAdd files it: no walk gives it and no key index holds it (a head
 * deleted and made again too, whatever list named it before). */
void eqx_dataMk(eQX *db, uint64_t loc, uint8_t tbl);
/* Clears the head at loc to zero, as a head never made (table number in
 * the low 8 bits of tbl); its entries leave every key index, and its data
 * block and texts become free space. Slots that named it stay (a walk
 * passes them), as does the head: it is the caller's to make again. */
void eqx_dataDel(eQX *db, uint64_t loc, uint64_t tbl);
/* Deletes the record filed at loc under table number `table`, leaving
 * nothing behind: its entries leave every key index; its data block and
 * texts, every root list slot that filed it and its head become free space,
 * taken again by later records (a later record of the table may be given
 * this location: eqx_dataGeneration then tells the two apart). 0, or -1
 * with nothing changed: no record of the table is filed there (code 22),
 * a damaged root list (code 16). */
int8_t eqx_dataRemove(eQX *db, uint64_t loc, uint8_t table);
/* Whether a root list of table number `table` files a record of the table
 * at loc: 1, 0, or -1 when a damaged list cannot tell. The lists' slots are
 * walked once a handle (a reader's again after a refresh that moved it). */
int8_t eqx_dataFiled(eQX *db, uint64_t loc, uint8_t table);
/* How many records the head at loc was before the one it is now (0 to 15;
 * 0 for a head never deleted, and outside the allocated image). */
uint8_t eqx_dataGeneration(eQX *db, uint64_t loc);

/* Raw accessors: the field's type must be exactly the accessor's own
 * (asserted). tbl is the table record's location. */
uint8_t eqx_dgu8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
uint16_t eqx_dgu16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
uint32_t eqx_dgu32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
uint64_t eqx_dgu64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
/* The field's text in the image, or null while none is stored. */
char *eqx_dgstr(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
/* The stored 16-bit hash of the field's text. */
uint16_t eqx_dgshash(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
void eqx_dsu8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint8_t v);
void eqx_dsu16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint16_t v);
void eqx_dsu32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint32_t v);
void eqx_dsu64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint64_t v);
/* Stores res (may lie inside the image) and its hash: a shorter or equal
 * text reuses the block, a longer one gets a new block. */
void eqx_dsstr(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field,
               const char *res);

/* ---- typed access with conversion (eQX/data) --------------------------- */

/* Set any field from any width or text: numbers truncate or zero-extend,
 * texts become numbers as signed 32-bit decimals (negative texts wrap),
 * numbers become decimal texts. Bad field number or type code: nothing is
 * stored, code 15. */
void eqx_dataSetU8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint8_t v);
void eqx_dataSetU16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint16_t v);
void eqx_dataSetU32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint32_t v);
void eqx_dataSetU64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint64_t v);
void eqx_dataSetS(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, const char *v);
/* Read any field as any width or as text; 0 or null on error (code 15). */
uint8_t eqx_dataGetU8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
uint16_t eqx_dataGetU16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
uint32_t eqx_dataGetU32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
uint64_t eqx_dataGetU64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
char *eqx_dataGetS(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
/* A number field's value (low 32 bits; of a signed or floating-point field
 * its stored bits') or a string field's stored hash. */
uint32_t eqx_dataHash(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);

/* Signed (EQX_TS8 .. EQX_TS64) and floating-point (EQX_TF64) fields, and
 * the accessors for every field in those kinds. The rules between kinds
 * (the unsigned types 1 to 4 among themselves keep the rules above):
 *
 *   read from ... as ...          gives
 *   signed/float   unsigned getter the value when the getter's type holds it
 *                                  (a float: integral too), else 0, code 21
 *   any integer    signed getter   the value when it fits, else 0, code 21
 *   float          signed getter   the same, integral values only
 *   text           signed getter   the whole text as a decimal ("-42"), else
 *                                  0, code 21
 *   any number     eqx_dataGetF64  the nearest double (exact below 2^53)
 *   text           eqx_dataGetF64  the whole text as strtod reads it, else 0,
 *                                  code 21
 *   signed/float   eqx_dataGetS    decimal text; a double's shortest text
 *                                  that reads back to it ("2.5", "-0",
 *                                  "inf", "nan")
 *
 *   store ... into ...             does
 *   any value      signed field    stores it when it fits the width (a
 *                                  float: integral), else refuses: code 21,
 *                                  nothing stored
 *   any value      float field     stores the nearest double
 *   signed/float   unsigned field  stores it when it fits (integral, not
 *                                  negative), else refuses: code 21
 *   text           signed/float    the whole text as above, else refuses
 *   signed/float   text field      its text as eqx_dataGetS gives it
 *
 * A reader that knows only the codes 1 to 5 refuses these fields (code 15).
 * In the whole-record calls (eqx_value), num carries a signed field's
 * value as int64_t bits and a float field's as the double's bits. */
int8_t eqx_dataGetS8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
int16_t eqx_dataGetS16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
int32_t eqx_dataGetS32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
int64_t eqx_dataGetS64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
void eqx_dataSetS8(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int8_t v);
void eqx_dataSetS16(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int16_t v);
void eqx_dataSetS32(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int32_t v);
void eqx_dataSetS64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, int64_t v);
double eqx_dataGetF64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);

/* Absent values. A field can hold no value, apart from 0 and from an empty
 * text: a text field without a text, or a number field marked absent.
 * eqx_dataIsNull: 1 absent, 0 present, -1 error (the getters' code).
 * eqx_dataSetNull makes it absent (a text field loses its text); any setter
 * makes it present again. An absent number reads 0 through every getter,
 * and no key index holds it. A new record's fields are present and 0. The
 * marks live in the record's data block (README: record head bit 1);
 * records that never had an absent number are as they always were. */
int8_t eqx_dataIsNull(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
void eqx_dataSetNull(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field);
void eqx_dataSetF64(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, double v);

/* Byte strings (EQX_TBYTES): any bytes, zero bytes too, with a length of up
 * to 2^32 - 6. The rules between them and the other kinds:
 *
 *   eqx_dataGetB  of a byte string  its bytes in the image (valid until the
 *                                   next call that may allocate) and *len;
 *                                   null and 0 when absent; an empty one is
 *                                   not null
 *                 of a text         the text's bytes, without its zero byte
 *                 of a number       null, code 21
 *   eqx_dataSetB  into a byte string the len bytes (p may lie in the image)
 *                 into a text       stored when they hold no zero byte, else
 *                                   refused: code 21, nothing stored
 *                 into a number     refused: code 21
 *   eqx_dataGetS  of a byte string  its bytes as a text (each block ends in a
 *                                   zero byte) when they hold no zero byte,
 *                                   else null, code 21
 *   eqx_dataSetS  into a byte string the text's bytes
 *   number getters and setters on a byte string: refused, 0, code 21
 *   eqx_dataHash  of a byte string  its stored 16-bit hash
 *
 * In the whole-record calls a byte string reads as text and len (num 0) and
 * is written from text and len (not up to a zero byte, as a text is). */
const void *eqx_dataGetB(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, uint32_t *len);
void eqx_dataSetB(eQX *db, uint64_t loc, uint64_t tbl, uint8_t field, const void *p, uint32_t len);

/* ---- list index (eQX/listIndex) ---------------------------------------- */

/* Makes a list page of four lesize-byte slots: a new list when head is 0,
 * else a continuation page of head. Its location, or 0 when out of space. */
uint64_t eqx_liMk(eQX *db, uint8_t lesize, uint64_t head, uint64_t back);
/* Appends an element to the list headed at index; its slot's location, 0 on
 * failure. Constant time. */
uint64_t eqx_liAdd(eQX *db, uint64_t index);
/* Batch forms, the iterator left as the one-at-a-time calls leave it: the
 * next up to n element locations (eqx_liIterate's answers), the next up to
 * n elements copied to dst (n x element size bytes), and n elements
 * appended at once (their slots into locs, which may be null). Each gives
 * how many it did; fewer than n at the end, on damage (code 16) or without
 * space. */
uint32_t eqx_liIteraten(eqx_iter *i, uint64_t *locs, uint32_t n);
uint32_t eqx_liReadn(eqx_iter *i, void *dst, uint32_t n);
uint32_t eqx_liAddn(eQX *db, uint64_t index, uint32_t n, uint64_t *locs);
/* The slot of element pos, or 0 when there is none. */
uint64_t eqx_liGet(eQX *db, uint64_t index, uint64_t pos);
/* The number of elements; 1 with code 16 when i is not a head page. */
uint64_t eqx_liGetnum(eQX *db, uint64_t i);
/* Sets i at position 0 of the list headed at n: 0, or 1 (code 16) when n is
 * not a head page. */
uint8_t eqx_liIterinit(eQX *db, uint64_t n, eqx_iter *i);
/* Appends through the iterator, which then stands on the new element. */
uint64_t eqx_liIteradd(eqx_iter *i);
/* The element at the position, then moves on; 0 at the end. */
uint64_t eqx_liIterate(eqx_iter *i);
/* Moves back and returns the element there; 0 at the start. */
uint64_t eqx_liIterateback(eqx_iter *i);
/* The element before the position (element 0's slot at position 0). */
uint64_t eqx_liIteratecur(eqx_iter *i);
/* Element n, setting the position to n; 0 when there is none. */
uint64_t eqx_liIterget(eqx_iter *i, uint64_t n);

/* ---- tree index (eQX/treeIndex) ---------------------------------------- */

/* Makes a 256-slot tree page; its location, or 0 when out of space. */
uint64_t eqx_tiMk(eQX *db, uint64_t prev, uint8_t link);
/* The page's prev word; 0 with code 16 when pg is not a tree page. */
uint64_t eqx_tiPrev(eQX *db, uint64_t pg);
/* The page's link byte; 0 with code 16 when pg is not a tree page. */
uint8_t eqx_tiLink(eQX *db, uint64_t pg);
/* Stores pg (non-zero) under key; code 16 when index is not a tree page. */
void eqx_tiAdd(eQX *db, uint64_t index, uint8_t key, uint64_t pg);
/* The location under key, 0 for none (code 16 when not a tree page). */
uint64_t eqx_tiLoc(eQX *db, uint64_t index, uint8_t key);

/* ---- integrity walk (eQX/verify) --------------------------------------- */

/* Checks the header, the catalog, every list and tree page reachable from
 * the root lists and every record head they name, reading only. 0 for a
 * sound image, else minus the number of problems, each logged (level 100). */
int32_t eqx_verify(eQX *db);

/* One problem of the integrity walk, named by where it was met. Texts are
 * valid only during the call that hands it over. */
typedef struct eqx_problem {
  const char *what;   /* what is wrong, without numbers ("data block lies outside the allocated image") */
  const char *line;   /* the line eqx_verify logs for it */
  uint64_t offset;    /* image offset of the damaged structure or word */
  uint64_t record;    /* the record concerned, 0 for none */
  uint64_t position;  /* the record's position in its root list, from 0 (when record and rootList are set) */
  uint64_t list;      /* the list head concerned, 0 for none */
  int16_t table;      /* table number, -1 for none */
  int16_t field;      /* field number, -1 for none */
  int8_t rootList;    /* root list, -1 for none */
} eqx_problem;
typedef void (*eqx_problemFn)(void *ctx, const eqx_problem *problem);
/* eqx_verify's walk, with each problem also handed to fn (which may be
 * null) in the order met; the same result. */
int32_t eqx_verifyEach(eQX *db, eqx_problemFn fn, void *ctx);

/* Where the bytes of an image go: every block reachable from the header's
 * structures, by kind, each counted once. The kinds and unreachable add up
 * to allocated (on a damaged image whose structures overlap, the kinds may
 * add up to more, and unreachable is 0); allocated and slack to size. */
typedef struct eqx_spaceTable {
  uint64_t records; /* records filed in a root list (each counted once) */
  uint64_t bytes;   /* their heads, data blocks and texts */
} eqx_spaceTable;
typedef struct eqx_space {
  uint64_t size;         /* the image */
  uint64_t allocated;    /* up to the allocation cursor (dataEnd) */
  uint64_t slack;        /* past the cursor: room to grow into */
  uint64_t header;       /* the file header */
  uint64_t catalog;      /* the table index */
  uint64_t tableRecords; /* table records with their field descriptors */
  uint64_t names;        /* table and field names kept outside their records */
  uint64_t recordHeads;
  uint64_t dataBlocks;
  uint64_t texts;        /* text fields' blocks, with their terminating zero */
  uint64_t listPages;    /* root lists' pages, slots in use and not */
  uint64_t listSlack;    /* of listPages: the slots holding no element */
  uint64_t treePages;    /* the root lists' tree pages */
  uint64_t rootPage;
  uint64_t keyIndexes;   /* directory, heads, pages, key blocks (and the older layout's tree pages and buckets) */
  uint64_t unreachable;  /* allocated, but named by no structure (released or lost) */
  eqx_spaceTable tables[256]; /* by table number */
  uint64_t freeBlocks;   /* free space: blocks, heads and slots' lists kept for reuse (not slots: they lie in list pages) */
  uint64_t freeLists;    /* the free space's directory and pages */
} eqx_space;
/* Fills *out from the integrity walk; its result is eqx_verify's (problems
 * are logged the same way, and damaged structures are not counted). */
int32_t eqx_spaceOf(eQX *db, eqx_space *out);

/* The kinds of the blocks eqx_spaceEach hands over, in eqx_space's order. */
enum {
  EQX_BHEADER = 1, EQX_BCATALOG, EQX_BTABLE, EQX_BNAME, EQX_BHEAD, EQX_BDATA,
  EQX_BTEXT, EQX_BLIST, EQX_BTREE, EQX_BROOT, EQX_BINDEX, EQX_BFREE, EQX_BFREELIST
};
typedef void (*eqx_blockFn)(void *ctx, uint64_t offset, uint64_t length, uint8_t kind);
/* eqx_spaceOf, handing also each block it counts to fn in the order walked
 * (a record filed twice once; on a damaged image blocks may overlap). */
int32_t eqx_spaceEach(eQX *db, eqx_space *out, eqx_blockFn fn, void *ctx);

/* ---- whole records (eQX/batch) ---------------------------------------- */

/* An absent value in eqx_value: text == EQX_ABSENT (num 0, len 0). The reads
 * give it for every absent number and byte string; an absent text reads as
 * text null, as it always has. Written, EQX_ABSENT makes any field absent
 * (null does for texts and byte strings). */
extern const char eqx_absent[1];
#define EQX_ABSENT (eqx_absent)

/* Every field of the record at loc into vals[0 .. fields - 1] (see
 * eqx_value), the table record checked once. 0 done; -1 the record has no
 * data (values cleared; the code the one-field getters would store). */
int8_t eqx_dataRead(eQX *db, uint64_t loc, uint64_t tbl, eqx_value *vals);
/* The next up to n records of table `table` (tbl its record) through a root
 * list iterator, as eqx_rlIterate gives them: recs[i] and every field into
 * vals[i * fields ...]. The number read, 0 at the end. A record without
 * data gets cleared values and the one-field getters' code. */
uint32_t eqx_rlReadn(eqx_iter *it, uint8_t table, uint64_t tbl, uint64_t *recs, eqx_value *vals, uint32_t n);
/* The same for some fields only, in the order asked: fields[0 .. nf - 1]
 * (field numbers, repeats allowed) into vals[0 .. nf - 1] per record
 * (eqx_rlReadf: vals[i * nf + j]). Each value is what the whole-record call
 * gives for that field, except that a text's num is 0 unless flags has
 * EQX_RNUMS. Only the fields asked for are read and checked, as the
 * one-field getters check them; the record itself (its head and data
 * block) is checked as by the whole-record calls. A field number the table
 * lacks refuses the call (code 10: -1, or 0 records) before anything is
 * read. */
#define EQX_RNUMS 1u /* a text field's num: its text parsed, as eqx_dataGetU64 reads it */
int8_t eqx_dataReadf(eQX *db, uint64_t loc, uint64_t tbl, const uint8_t *fields, uint32_t nf, uint32_t flags,
                     eqx_value *vals);
uint32_t eqx_rlReadf(eqx_iter *it, uint8_t table, uint64_t tbl, const uint8_t *fields, uint32_t nf, uint32_t flags,
                     uint64_t *recs, eqx_value *vals, uint32_t n);
/* Makes a record of table `table`, sets every field from vals[0 .. fields
 * - 1] (converting as the typed setters do) and files it in root list nol,
 * as eqx_alloc, eqx_dataMk, the setters and eqx_rlAdd would, to the byte
 * (a record with an absent number gets its data block with the marks at
 * once, where eqx_dataSetNull would move it), but for the free space it
 * takes: a head eqx_dataRemove gave back (the location of a deleted record
 * of the table, its generation one higher), free blocks and a free slot:
 * the record's location, or 0 (no space, a damaged or untyped table).
 * Texts may lie in the image (as the batch reads hand them out): they are
 * copied before anything can move it. */
uint64_t eqx_dataInsert(eQX *db, uint8_t table, const eqx_value *vals, uint8_t nol);
/* n records at once from vals[i * fields ...]; their locations into recs
 * (may be null). n, or 0 when any of them could not be made (no space):
 * then none is. */
uint32_t eqx_dataInsertn(eQX *db, uint8_t table, const eqx_value *vals, uint32_t n, uint8_t nol, uint64_t *recs);

/* ---- key indexes (eQX/keyIndex) --------------------------------------- */

/* Finding records by value. An index on field `field` of the table whose
 * record is at tbl maps the field's current value to the records holding
 * it, in key order: numbers ascending (signed ones as signed, doubles by
 * value with -0 equal to 0), texts in byte order (as strcmp), byte strings
 * in byte order with a shorter one before its extensions (as memcmp, then
 * the length), equal keys in any order. It lives in the image (it survives close, reopen
 * and eqx_copy) and holds the records filed under its table (in either root
 * list) that hold a value: every setter of the field (typed and raw) keeps a
 * filed record's entry current, a setter on a record eqx_rlAdd has not filed
 * yet makes none, and eqx_rlAdd files its entries; eqx_dataDel removes a
 * record from every answer.
 * Entries are exact: every write of the field (and eqx_dataSetNull,
 * eqx_dataDel) takes the record's old entry out in the same call. The index
 * is a B+tree of whole keys with its leaves chained in key order. A find
 * checks the record it gives against the key, so it never gives a record
 * whose value differs, a deleted record or one of another table, even from a
 * damaged index; a walk gives the entries of the leaves without reading
 * their records, so damage to an entry is eqx_verify's to find. A walk
 * beside writes gives every record that it has not passed yet and that no
 * write changed exactly once, in key order. Absent values (a text field
 * without a text too) and NaN are not indexed. */

/* Makes the index of that field and fills it from every record of the table
 * filed in either root list. The index's location (the existing one's when
 * the field has one), or 0: no space, no such field (code 10), a field
 * without a type (code 15), a damaged table record (code 16). */
uint64_t eqx_kiMk(eQX *db, uint64_t tbl, uint8_t field);
/* The field's index, 0 when it has none (or its field changed type since). */
uint64_t eqx_kiGet(eQX *db, uint64_t tbl, uint8_t field);
/* A record whose field holds key now, 0 when none. The key is converted to
 * the field's type as the typed setters convert: a number into a text
 * field's index is its decimal text, a text into a number field's is parsed
 * as eqx_dataSetS parses it and cut to the field's width. */
uint64_t eqx_kiFindU64(eQX *db, uint64_t index, uint64_t key);
uint64_t eqx_kiFindS(eQX *db, uint64_t index, const char *key);
/* Sets it at the first key at or above key (converted as above): 0 done,
 * -1 index is not a key index (code 16). */
int8_t eqx_kiSeekU64(eQX *db, uint64_t index, uint64_t key, eqx_kiter *it);
int8_t eqx_kiSeekS(eQX *db, uint64_t index, const char *key, eqx_kiter *it);
/* The same with a key of len bytes (zero bytes too): for byte string and
 * text fields; a number field's index takes it as a text. */
uint64_t eqx_kiFindB(eQX *db, uint64_t index, const void *key, uint32_t len);
int8_t eqx_kiSeekB(eQX *db, uint64_t index, const void *key, uint32_t len, eqx_kiter *it);
/* The next record in key order, 0 at the end. */
uint64_t eqx_kiNext(eqx_kiter *it);
/* The next up to n records in key order into recs (eqx_kiNext's answers):
 * the number given, 0 at the end. */
uint32_t eqx_kiNextn(eqx_kiter *it, uint64_t *recs, uint32_t n);
/* The next up to n records of a walk of an index of table tbl, with the
 * fields asked for read as eqx_rlReadf reads them (vals[i * nf + j]; the
 * layout decided once per call, the records' heads and data fetched ahead
 * of their reads so that their cache misses overlap): the number given, 0
 * at the end. Each record is checked as the whole-record calls check it (a
 * record of another table, or without data, gets cleared values and the
 * one-field getters' code). */
uint32_t eqx_kiReadf(eqx_kiter *it, uint64_t tbl, const uint8_t *fields, uint32_t nf, uint32_t flags, uint64_t *recs,
                     eqx_value *vals, uint32_t n);

/* ---- root list (eQX/rootList) ------------------------------------------ */

/* A new zero 16-byte root page block (not installed); 0 when out of space. */
uint64_t eqx_rlSwitchMk(eQX *db);
/* Files the record head at l under its current table in root list nol (< 2)
 * and, the first time after eqx_dataMk, in the key indexes of its table. */
void eqx_rlAdd(eQX *db, uint64_t l, uint8_t nol);
/* The head page of table tbl's list in root list nol, or 0. */
uint64_t eqx_rlGetli(eQX *db, uint8_t nol, uint8_t tbl);
/* Sets i on the records of table tbl in root list nol: 0 done, also when the
 * table has no records yet (the walk then gives nothing); -1 the list's head
 * is damaged (code 16; the walk gives nothing). The loop over a table:
 *   eqx_iter it;
 *   eqx_rlIterinit(db, 0, t, &it);
 *   for (uint64_t r; (r = eqx_rlIterate(&it, t)) != 0;) ... */
int8_t eqx_rlIterinit(eQX *db, uint8_t nol, uint8_t tbl, eqx_iter *i);
/* The next record of table tbl on a table list, blanking entries of records
 * that moved to another table or were deleted and made again (unfiled until
 * eqx_rlAdd); 0 at the end (at once for an iterator that eqx_rlIterinit set
 * on a table without records). */
uint64_t eqx_rlIterate(eqx_iter *i, uint8_t tbl);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
