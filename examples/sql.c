/* Questions in SQL over an eQX file: a table of people, then SQLite's
 * planner and executor answering through the eqx module.
 *   sql PATH   (PATH is made, and must not exist) */
#include <sqlite3.h>
#include <stdio.h>

#include "eQX/eqx.h"
#include "eqx_sqlite.h"

static int show(void *ctx, int n, char **values, char **names) {
  (void)ctx;
  for (int i = 0; i < n; i++) printf("%s%s=%s", i ? " " : "", names[i], values[i] ? values[i] : "NULL");
  printf("\n");
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  eqx_logSet(NULL, 255); /* the library's diagnostics stay out of the answers */
  eQX *db = eqx_open(argv[1]);
  if (db == NULL) return 1;
  const uint8_t t = eqx_tableMk(db, 3, "people");
  if (t == 0) { /* a file that holds the table already, or cannot take one */
    fprintf(stderr, "sql: %s: cannot make the table people (%s); give a path that does not exist\n", argv[1],
            eqx_errText(eqx_errGet(db)));
    eqx_close(db);
    return 1;
  }
  const uint64_t tbl = eqx_tableLoc(db, t);
  eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
  eqx_tfieldSet(db, tbl, 1, EQX_TSTR, "city");
  eqx_tfieldSet(db, tbl, 2, EQX_TU8, "age");
  eqx_kiMk(db, tbl, 0);
  const char *cities[] = {"Oslo", "Rome", NULL, "Oslo", "Lima"};
  for (uint64_t i = 0; i < 5; i++) {
    eqx_value v[3] = {{100 + i, NULL, 0}, {0, cities[i], 0}, {20 + 7 * i, NULL, 0}};
    eqx_dataInsert(db, t, v, 0);
  }
  eqx_close(db);  /* committed: the SQL tables open the file themselves */

  sqlite3 *sql;
  char *err = NULL;
  if (sqlite3_open(":memory:", &sql) != SQLITE_OK || eqx_sqliteRegister(sql) != SQLITE_OK ||
      eqx_sqliteAttach(sql, argv[1], 0, &err) != SQLITE_OK) {
    fprintf(stderr, "sql: %s\n", err ? err : sqlite3_errmsg(sql));
    return 1;
  }
  const char *questions[] = {
      "SELECT count(*) AS no_city FROM people WHERE city IS NULL",
      "SELECT city, count(*) AS n FROM people GROUP BY city ORDER BY city",
      "SELECT id, age FROM people WHERE id > 101 AND age < 45 ORDER BY id",
      "UPDATE people SET age = age + 1 WHERE city = 'Oslo'",
      "SELECT id, age FROM people WHERE city = 'Oslo'",
  };
  for (size_t q = 0; q < sizeof questions / sizeof *questions; q++) {
    printf("-- %s\n", questions[q]);
    if (sqlite3_exec(sql, questions[q], show, NULL, &err) != SQLITE_OK) {
      fprintf(stderr, "sql: %s\n", err);
      return 1;
    }
  }
  sqlite3_close(sql);
  return 0;
}
