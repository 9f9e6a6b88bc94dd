/* eqx_sqlite: SQL over eQX files through SQLite's virtual tables. SQLite
 * plans and runs every question; the module reads eQX's tables and walks
 * their key indexes for it.
 *
 *   CREATE VIRTUAL TABLE people USING eqx('data.db', 'people');
 *   SELECT name FROM people WHERE id BETWEEN 10 AND 20;
 *
 * The columns are the table's fields, in order, under their names: the
 * unsigned and signed integers INTEGER (a u64 above 2^63 - 1 is given as
 * its decimal text, never as a wrong number), f64 REAL, texts TEXT, byte
 * strings BLOB; an absent value is NULL. The rowid is the record's
 * location (given by the library on INSERT: it cannot be chosen or
 * changed). The tables of one file in a connection share one handle: a
 * writer (durable commits) when the file can be written and no other
 * writer holds it, else a reader, whose tables refuse writes and whose
 * statements each begin by moving to the newest commit. INSERT, UPDATE and
 * DELETE go through the library's setters, which refuse a value that does
 * not fit (an SQLite error naming the field and code 21); an SQLite
 * transaction is an eQX transaction (COMMIT is durable, ROLLBACK takes the
 * image back byte for byte), savepoints are marks inside it, and a
 * statement that fails part way is taken back whole. Equality and ranges on a field with a key
 * index are answered by walking the index (its key order also serves an
 * ORDER BY on that field); anything else reads every record.
 *
 * Built with the library when SQLite's headers are there: a static
 * library (eqx_sqliteRegister, for programs that link SQLite themselves)
 * and a loadable extension for the sqlite3 shell (.load eqx_sqlite). */
#ifndef EQX_SQLITE_H
#define EQX_SQLITE_H

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the module "eqx" with the connection: SQLITE_OK or an error. */
int eqx_sqliteRegister(sqlite3 *db);
/* Declares a table of the module for every table of the eQX file at path,
 * each under its own name (one already there is kept), read-only with
 * EQX_SQL_READONLY (as eqx(FILE, TABLE, 'readonly') is): SQLITE_OK or
 * SQLite's error, its message in *err when err is given (sqlite3_free it). */
#define EQX_SQL_READONLY 1u /* the tables only read the file (a reader beside any writer) */
int eqx_sqliteAttach(sqlite3 *db, const char *path, unsigned flags, char **err);
/* The same for an image the caller holds open (a writer's current state,
 * a reader's snapshot, a memory image), its tables opened as eqx(name,
 * TABLE): they read and write through that handle, which stays the
 * caller's (it must outlive the connection). Inside the caller's own open
 * transaction, a statement's changes join it. */
struct eQX;
int eqx_sqliteAttachDb(sqlite3 *db, struct eQX *image, const char *name, char **err);

#ifdef __cplusplus
}
#endif

#endif
