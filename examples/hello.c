/* A C program using eQX: create a file database, define a table, store and
 * read records, close it and reopen the file.
 *   cc hello.c $(pkg-config --cflags --libs eqx) -o hello && ./hello people.db */
#include <stdio.h>
#include <string.h>

#include <eQX/eqx.h>

static int list_people(eQX *db) {
  uint8_t t = eqx_tableFind(db, "people");
  uint64_t tbl = eqx_tableLoc(db, t);
  eqx_iter it;
  uint64_t rec;
  int n = 0;
  /* A table without records yet walks nothing; -1 only for a damaged list. */
  if (tbl == 0 || eqx_rlIterinit(db, 0, t, &it) != 0) return -1;
  while ((rec = eqx_rlIterate(&it, t)) != 0) {
    printf("  %llu %s\n", (unsigned long long)eqx_dataGetU64(db, rec, tbl, 0),
           eqx_dataGetS(db, rec, tbl, 1));
    n++;
  }
  return n;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "people.db";
  const char *names[] = {"Ada", "Grace", "Edsger"};
  eQX *db;
  uint8_t t;
  uint64_t tbl;
  int i, n;

  /* The log starts at level 1 on standard output, which writes several lines
   * per insert: keep only stored error codes, on standard error. */
  eqx_logSet(stderr, 200);
  remove(path);
  db = eqx_open(path);
  if (db == NULL) {
    fprintf(stderr, "cannot create %s: %s\n", path, eqx_openError());
    return 1;
  }
  t = eqx_tableMk(db, 2, "people");
  tbl = eqx_tableLoc(db, t);
  eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
  eqx_tfieldSet(db, tbl, 1, EQX_TSTR, "name");
  if (list_people(db) != 0) return 1; /* no records yet: an empty walk */
  for (i = 0; i < 3; i++) {
    uint64_t rec = eqx_alloc(db, 10); /* a record head; 0 when out of space */
    if (rec == 0) return 1;
    eqx_dataMk(db, rec, t);
    eqx_dataSetU64(db, rec, tbl, 0, (uint64_t)i + 1);
    eqx_dataSetS(db, rec, tbl, 1, names[i]);
    eqx_rlAdd(db, rec, 0); /* file it under its table */
  }
  printf("stored in %s:\n", path);
  n = list_people(db);
  eqx_close(db);

  db = eqx_open(path);
  if (db == NULL) return 1;
  printf("reopened (eQX %s):\n", eqx_version());
  if (list_people(db) != n || n != 3 || eqx_verify(db) != 0) {
    eqx_close(db);
    return 1;
  }
  eqx_close(db);
  return 0;
}
