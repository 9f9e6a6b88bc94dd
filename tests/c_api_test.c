/* The public header from C99: compiled with -pedantic-errors, linked against
 * libeqx, and run as a test of its own. */
#include <stdio.h>
#include <string.h>

#include "eQX/eqx.h"

#define CHECK(cond)                                      \
  do {                                                   \
    if (!(cond)) {                                       \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                          \
    }                                                    \
  } while (0)

int main(void) {
  eQX db;
  uint64_t loc;
  CHECK(eqx_logGetFile() == stdout); /* the sentinel resolves to standard output */
  CHECK(eqx_logGetLevel() == 1);
  eqx_logSetLevel(255);
  CHECK(eqx_logGetFile() == stdout);
  CHECK(eqx_open_v2(&db, NULL, 0) == 0);
  CHECK(db.size == 1000);
  loc = eqx_alloc(&db, 13);
  CHECK(loc == 39);
  memcpy(db.map + loc, "Hello World!", 13);
  CHECK(strcmp((char *)db.map + loc, "Hello World!") == 0);
  CHECK(eqx_errGet(&db) == EQX_ENONE);
  CHECK(strcmp(eqx_itoa(42), "42") == 0);
  eqx_close_v2(&db);
  puts("1 passed, 0 failed");
  return 0;
}
