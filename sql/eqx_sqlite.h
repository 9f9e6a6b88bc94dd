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
 * location. The file is opened read-only, beside any writer; each
 * statement that starts with no other open on the table moves its
 * snapshot to the newest commit. Equality and ranges on a field with a key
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

#ifdef __cplusplus
}
#endif

#endif
