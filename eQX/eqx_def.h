/* eQX shared declarations: the database handle and the list iterator.
 * Both are plain records that C and C++ callers may hold by value. */
#ifndef EQX_DEF_H
#define EQX_DEF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One open database. Every structure inside the image is named by its
 * location (a byte offset from map); addresses are formed from map at the
 * moment of use because any allocation may grow and move the image. */
typedef struct eQX {
  uint8_t *map;  /* byte 0 of the image; null while nothing is mapped */
  uint64_t size; /* image length; before mapping, the requested length (0: default) */
  int32_t file;  /* descriptor of the mapped file; 0 for none */
  int8_t (*resize)(void *db, uint64_t size); /* grows the active mapping; 0 done */
  void (*close)(void *db);                   /* releases the active mapping */
  uint8_t err;           /* last error code (EQX_E*); read away with eqx_errGet */
  unsigned readonly : 1; /* file opened read-only: changes stay in memory */
  void *own;             /* the library's own (page directories of long lists): set null
                            by every mapping, released by its close; never touch it */
} eQX;

/* A list iterator: a plain value owned by the caller. data is the position
 * (the number of elements before it), loc the current list page. */
typedef struct eqx_iter {
  eQX *db;
  uint64_t data;
  uint64_t loc;
} eqx_iter;

/* One field's value in the whole-record calls (eqx_dataRead, eqx_rlReadn,
 * eqx_dataInsert). Read: num is the field as eqx_dataGetU64 reads it (a text
 * parsed); text and len are a text field's text in the image (valid until
 * the next call that may allocate), text null for none and for numbers.
 * Written: a number field takes text parsed when text is set, else num; a
 * text field takes text, and keeps no text when text is null. */
typedef struct eqx_value {
  uint64_t num;
  const char *text;
  uint32_t len;
} eqx_value;

/* A point inside an open transaction (eqx_txMark). */
typedef struct eqx_txmark {
  uint64_t undo, bytes, cursor;
} eqx_txmark;

/* A key index walk: a plain value owned by the caller, set by eqx_kiSeekU64,
 * eqx_kiSeekS or eqx_kiSeekB and advanced by eqx_kiNext or eqx_kiNextn.
 * Writes to the indexed field during a walk may or may not be seen by it;
 * every record it gives holds the key it is filed under (on a sound image). */
typedef struct eqx_kiter {
  eQX *db;
  uint64_t index;   /* the index head */
  uint64_t bucket;  /* the leaf (or, in the older layout, bucket) being walked; 0 at the end */
  uint16_t run;     /* next position in it */
  uint16_t tail;    /* the rest is the walk's own: the entry it gave last, */
  uint16_t tails;   /* to find its place again after a write moved it (in the */
  uint16_t sorted;  /* older layout: the bucket's appended entries, in order) */
  uint8_t order[64];
} eqx_kiter;

/* Error codes stored in eQX.err. */
enum {
  EQX_ENONE = 0,      /* no error */
  EQX_EMAP = 1,       /* the mapping refuses the request (not regular, read-only, in use) */
  EQX_EEXIST = 2,     /* eqx_tableMk: a table of that name exists */
  EQX_EFULL = 5,      /* the table catalog holds 255 tables already */
  EQX_EFIELD = 10,    /* field number not below the table's field count */
  EQX_ETYPE = 15,     /* field type code 0 or outside 1..11, or no place for the field */
  EQX_ECORRUPT = 16,  /* a location lacks the expected page identifier */
  EQX_ETX = 20,       /* eqx_txBegin with a transaction open; commit or abort without one */
  EQX_ERANGE = 21,    /* a value that does not fit the field's type (nothing stored), or the getter's */
  EQX_ENOREC = 22,    /* eqx_dataRemove: no record of the table is filed at that location */
  EQX_ESYS = 255      /* a system call failed */
};

/* Field type codes of the catalog. */
enum {
  EQX_TU8 = 1,  /* unsigned 8-bit, 1 byte */
  EQX_TU16 = 2, /* unsigned 16-bit, 2 bytes */
  EQX_TU32 = 3, /* unsigned 32-bit, 4 bytes */
  EQX_TU64 = 4, /* unsigned 64-bit, 8 bytes */
  EQX_TSTR = 5, /* string slot: 16-bit hash and text location, 10 bytes */
  EQX_TS8 = 6,  /* signed 8-bit, two's complement, 1 byte */
  EQX_TS16 = 7, /* signed 16-bit, 2 bytes */
  EQX_TS32 = 8, /* signed 32-bit, 4 bytes */
  EQX_TS64 = 9, /* signed 64-bit, 8 bytes */
  EQX_TF64 = 10, /* IEEE 754 binary64 (a double), 8 bytes */
  EQX_TBYTES = 11 /* byte string slot: 16-bit hash and block location, 10 bytes */
};

#ifdef __cplusplus
}
#endif

#endif
