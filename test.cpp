// eqx-test: the self-test program. Runs the library's test groups in a
// fixed order and prints one result line per group and a summary.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <mcheck.h>
#endif

#include "eQX/eqx.h"

namespace {

// Raised by test() on a failed group and not cleared again, so one failure decides the closing
// summary in main.
uint8_t haderror = 0;
// Set once the log file has been opened and handed to the library; tells main that there is a file
// to close at the end.
uint8_t flogg = 0;
uint8_t color = 0;

// Copies the bytes rather than casting the pointer, because the offsets used here (7, 15, 23, 31,
// 90) are not multiples of 8. The map pointer is read anew on each call, so an offset stays usable
// after the image has moved. There is no bounds check: the caller must keep off + 8 within the
// image.
uint64_t get64(const eQX *db, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, db->map + off, sizeof v);
  return v;
}

// Writes straight into the image without the library's setters, under the same bounds rule as
// get64. The value goes in with the machine's own byte order.
void put64(eQX *db, uint64_t off, uint64_t v) { std::memcpy(db->map + off, &v, sizeof v); }

// Takes a group's outcome, nullptr for a pass or else the message of its first failed check. The
// group's call is the argument, so it has finished before its name is printed. Returns 1 on
// failure, which lets main chain groups with && and stop at the first bad one.
uint8_t test(const char *system, const char *result) {
  if (color)
    std::printf("\033[01;33mTest: %-43s\t", system);
  else
    std::printf("Test: %-40s\t", system);
  if (result == nullptr) {
    std::puts(color ? "[\033[1;32m+\033[01;33m]\033[22;37m" : "[+]");
    return 0;
  }
  if (color)
    std::printf("[\033[1;31mFAILED\033[01;33m]\033[1;31m\nERROR %s\033[22;37m\n", result);
  else
    std::printf("[FAILED]\nERROR %s\n", result);
  haderror = 1;
  return 1;
}

// ---- group 1: the error register ---------------------------------------

const char *error() {
  // A zeroed handle without a map is enough here, as only the error register is used.
  eQX db{};
  db.err = 0;
  if (eqx_errPeek(&db) != 0) return "1: err was initially non-NULL";
  eqx_errSet(&db, 1);
  // Peeking comes before getting, to show that a peek leaves the value in place; the two gets
  // after it show that the first one hands the value over and clears it.
  if (eqx_errPeek(&db) != 1) return "2: err Set failed to accomplish";
  if (eqx_errGet(&db) != 1) return "3: err Set failed to accomplish";
  if (eqx_errGet(&db) != 0) return "4: err reset failed to accomplish";
  return nullptr;
}

// ---- group 2: memory and file mappings ----------------------------------

const char *mapper() {
  // The handle is filled in by hand, since this group calls the mapping layer directly, below
  // eqx_open.
  eQX db{};
  db.map = nullptr;
  db.file = 0;
  db.size = 100;
  eqx_mapMem(&db);
  // The size is a lower bound, so the mapping may round a request up. The same goes for the size
  // checks after it.
  if (db.map == nullptr || db.size < 100) return "1: Failed to create a map of the right size";
  if (get64(&db, 90) != 0) return "2: Map was initially not empty!";
  put64(&db, 90, 865744534);
  if (get64(&db, 90) != 865744534) return "3: Map writing failed!";
  void *block = std::malloc(3);  // makes the grow likely to move the image
  eqx_mapMemResize(&db, 150);
  std::free(block);
  if (db.map == nullptr || db.size < 150) return "4: Resizing map failed";
  if (get64(&db, 90) != 865744534) return "5: Data was not copied to new map";
  // Bytes 120 to 127 lie past the 100 first asked for and inside the 150 asked for now, so they
  // belong to the added part, which must read as zero.
  if (get64(&db, 120) != 0) return "6:New map locations are non-NULL";
  eqx_mapMemClose(&db);

  // The size field is the request as well as the result, so it is set back from what the memory
  // image left there.
  db.size = 50;
  db.readonly = 0;
  // Expects test.db to be absent, or zero at byte 30, beforehand: a mapping keeps what the file
  // already holds, as the reopen further down relies on.
  if (eqx_mapFile(&db, "test.db") != 0) return "7: File mapping failed";
  if (db.map == nullptr || db.size < 50) return "8: Mapping does not set values";
  if (get64(&db, 30) != 0) return "9: Map was initially not empty!";
  put64(&db, 30, 865744534);
  if (get64(&db, 30) != 865744534) return "10: Map writing failed!";
  if (eqx_mapFileResize(&db, 15023) != 0) return "11: Map resize failed";
  if (db.map == nullptr || db.size <= 5022) return "12: Resizing map failed at values";
  if (get64(&db, 30) != 865744534) return "13: Data was not copied to new map";
  if (get64(&db, 14020) != 0) return "14:New map locations are non-NULL";
  // The last word that is written ends at byte 14907, inside the 15023 asked for but far beyond
  // the first mapping. Reading it after the reopen shows that the grown tail reached the file, not
  // just its start.
  put64(&db, 14900, 865744034);
  eqx_mapFileClose(&db);

  if (eqx_mapFile(&db, "test.db") != 0) return "15: File mapping failed";
  if (db.map == nullptr || db.size <= 15022) return "16: Mapping does not set values";
  if (get64(&db, 30) != 865744534) return "17: Map read failed!";
  if (get64(&db, 14900) != 865744034) return "18: Map read failed!";
  eqx_mapFileClose(&db);

  // A read-only mapping must still accept stores, but keep them to itself. The word put at 150 is
  // read back through this mapping, and the next mapping of the same file must find 0 there.
  db.readonly = 1;
  if (eqx_mapFile(&db, "test.db") != 0) return "19: File mapping failed";
  if (db.map == nullptr || db.size <= 15022) return "20: Mapping does not set values";
  if (get64(&db, 30) != 865744534) return "21: Map read failed!";
  if (get64(&db, 14900) != 865744034) return "22: Map read failed!";
  put64(&db, 150, 4354);
  if (get64(&db, 150) != 4354) return "23: Map read failed!";
  eqx_mapFileClose(&db);

  db.readonly = 1;
  if (eqx_mapFile(&db, "test.db") != 0) return "27: File mapping failed";
  if (db.map == nullptr || db.size <= 15022) return "28: Mapping does not set values";
  if (get64(&db, 30) != 865744534) return "29: Map read failed!";
  if (get64(&db, 14900) != 865744034) return "30: Map read failed!";
  if (get64(&db, 150) != 0) return "31: Map read failed!";
  // An upper bound, to catch a file that swells each time it is mapped; by now it has been mapped
  // four times.
  if (db.size > 39999) return "32: Map file sizing incorrect!";
  eqx_mapFileClose(&db);
  std::remove("test.db");
  return nullptr;
}

// ---- group 3: file check, header, copy and reopen -----------------------

bool writeProbe(const char *name, const int *bytes, int n) {
  // The bytes come as ints because fputc takes an int and stores it as an unsigned char. The
  // caller must pass an n no larger than its array.
  FILE *f = std::fopen(name, "w");
  if (f == nullptr) return false;
  for (int i = 0; i < n; i++) std::fputc(bytes[i], f);
  return std::fclose(f) == 0;
}

// In the order of the arrays p1 to p5 in core(); the clean-up loop there runs over the same names.
const char *const probeNames[5] = {"eQX.test.1.db", "eQX.test.2.db", "eQX.test.3.db",
                                   "eQX.test.4.db", "eQX.test.5.db"};

const char *core() {
  // The first four probes each spoil one byte: the second letter, then byte 4 (255 for 1), byte 5
  // (42 for 1) and byte 6. Only the fifth is a header to accept. The fourth counts on
  // eqx_getComp() giving something other than 86.
  const int p1[] = {'e', 'K', 'X', 0, 1};
  const int p2[] = {'e', 'Q', 'X', 0, 255};
  const int p3[] = {'e', 'Q', 'X', 0, 1, 42};
  const int p4[] = {'e', 'Q', 'X', 0, 1, 1, 342};  // fputc keeps the low byte, 86
  // The last byte is asked of the library, not written as a number, so the good probe follows what
  // the library itself expects.
  const int p5[] = {'e', 'Q', 'X', 0, 1, 1, eqx_getComp()};
  writeProbe(probeNames[0], p1, 5);
  writeProbe(probeNames[1], p2, 5);
  writeProbe(probeNames[2], p3, 6);
  writeProbe(probeNames[3], p4, 7);
  writeProbe(probeNames[4], p5, 7);
  // eqx_checkFile gives 0 for a file it accepts, so the first four checks fail on 0 and the fifth
  // on anything else.
  if (eqx_checkFile(probeNames[0]) == 0) return "1: Checking database validity failed";
  if (eqx_checkFile(probeNames[1]) == 0) return "2: Checking database validity failed";
  if (eqx_checkFile(probeNames[2]) == 0) return "3: Checking database validity failed";
  if (eqx_checkFile(probeNames[3]) == 0) return "4: Checking database validity failed";
  if (eqx_checkFile(probeNames[4]) != 0) return "5: Checking database validity failed";
  for (const char *name : probeNames) std::remove(name);

  eQX db{};
  // malloc leaves the block unset, so the zeros checked below have to come from eqx_hwrite. Fifty
  // bytes are enough: the last header word used, at 31, ends at byte 38.
  db.map = static_cast<uint8_t *>(std::malloc(50));
  db.size = 50;
  eqx_hwrite(&db);
  // Four bytes are compared, so the zero after the three letters counts as part of the mark.
  if (std::memcmp(db.map, "eQX", 4) != 0) return "6: Header Creation Failed";
  if (db.map[4] != 1) return "7: Header version mismatch";
  if (db.map[5] != 1) return "8: Header version mismatch";
  if (get64(&db, 23) != 0) return "9: Database variables not null";
  if (get64(&db, 15) != 0) return "10: Database variables not null";
  if (get64(&db, 31) != 0) return "11: Database variables not null";
  // The words at 7, 15, 23 and 31 lie end to end, 8 bytes each. They get four different values and
  // are read only after all are written, so an overlap would show.
  put64(&db, 23, 32434235);
  put64(&db, 15, 32434234);
  put64(&db, 31, 32434233);
  put64(&db, 7, 32434232);
  if (get64(&db, 23) != 32434235) return "12: Database variables not set";
  if (get64(&db, 15) != 32434234) return "13: Database variables not set";
  if (get64(&db, 31) != 32434233) return "14: Database variables not set";
  if (get64(&db, 7) != 32434232) return "15: Database variables not set";
  std::free(db.map);

  eQX *mem = eqx_open(nullptr);
  if (mem == nullptr) return "16: Failed to create database";
  // One marked word is followed through the copy and then through the closed and reopened file.
  put64(mem, 31, 32343);
  eQX *copy = eqx_copy(mem, "testdb.db");
  if (copy == nullptr) return "17: Failed to copy database";
  if (get64(copy, 31) != 32343) return "18: Copying database failed";
  eqx_close(mem);
  eqx_close(copy);
  // This form fills the caller's handle and returns 0 on success, and is paired with eqx_close_v2;
  // eqx_open returns a handle of its own that goes to eqx_close.
  if (eqx_open_v2(&db, "testdb.db", 0) != 0) return "19: Failed to repoen database";
  if (get64(&db, 31) != 32343) return "20: Getting data from database failed";
  eqx_close_v2(&db);
  std::remove("testdb.db");
  return nullptr;
}

// ---- group 4: the allocator in a file database --------------------------

const char *allocator() {
  eQX *db = eqx_open("testbase.db");
  if (db == nullptr) return "1: Allocator not giving correct answer";  // nothing to test on
  const char hello[] = "Hello World!";
  // eqx_alloc gives an offset into the image, not a pointer. The address is formed from db->map at
  // each use, so nothing goes stale if the image moves. sizeof counts the terminating zero (13
  // bytes), which the strcmp after the reopen needs.
  uint64_t text = eqx_alloc(db, sizeof hello);
  std::memcpy(db->map + text, hello, sizeof hello);
  // The offset is kept in a header word, because after the reopen that is the only way back to the
  // text. The word at 23 does the same for the number.
  put64(db, 15, text);
  uint64_t word = eqx_alloc(db, 8);
  // Two halves of one 64-bit value, low half first: 1 * 4294967296 + 1168497227 = 5463464523, the
  // number read back whole after the reopen. This holds on a little-endian machine.
  uint32_t lo = 1168497227, hi = 1;
  std::memcpy(db->map + word, &lo, 4);
  std::memcpy(db->map + word + 4, &hi, 4);
  put64(db, 23, word);
  uint64_t big = eqx_alloc(db, 34564);
  // Blocks must follow each other without a gap: the 8-byte block is followed directly by the big
  // one. The reopened part relies on this when it finds the mark at w + 8 + 34000.
  if (big != get64(db, 23) + 8) return "1: Allocator not giving correct answer";
  db->map[big + 34000] = '6';
  // The header word at 7 must be at least the 34564 bytes just taken.
  if (get64(db, 7) <= 34563) return "2: Sizing failed";
  eqx_close(db);

  db = eqx_open("testbase.db");
  if (db == nullptr || get64(db, 15) == 0) return "3: Memory set incorrectly";
  if (std::strcmp(reinterpret_cast<const char *>(db->map + get64(db, 15)), hello) != 0)
    return "4: Memory incorrectly set";
  uint64_t w = get64(db, 23);
  if (w == 0) return "5: Memory set incorrectly";
  if (get64(db, w) != 5463464523ull) return "6: Memory failed to keep";
  if (db->map[w + 8 + 34000] != '6') return "7: Memory get failed";
  eqx_close(db);
  std::remove("testbase.db");
  return nullptr;
}

// ---- group 5: flag bits ---------------------------------------------------

bool bit(eQX *db, uint64_t loc, int n) { return (db->map[loc] >> n) & 1; }

// Keeps eight flags in one allocated byte and checks the untouched ones after each change. The
// messages sit in one array in three runs: entries 0 to 7 for the fresh byte, 8 to 11 for bits 1
// to 4 after the sets, 12 to 15 for the same bits after the flips.
const char *offsets(eQX *db) {
  static const char *const notFalse[] = {
      "1: Booleans not false",  "2: Booleans not false",  "3: Booleans not false",
      "4: Booleans not false",  "5: Booleans not false",  "6: Booleans not false",
      "7: Booleans not false",  "8: Booleans not false",  "12: Booleans not false",
      "13: Booleans not false", "14: Booleans not false", "15: Booleans not false",
      "20: Booleans not false", "21: Booleans not false", "22: Booleans not false",
      "23: Booleans not false"};
  // The byte is not cleared here, so the first loop also demands that the allocator hands out
  // zeroed space.
  uint64_t loc = eqx_alloc(db, 1);
  for (int n = 0; n < 8; n++)
    if (bit(db, loc, n)) return notFalse[n];
  eqx_boolSet(db, loc, 0, 1);
  // Setting a clear bit to 0 must leave it clear, which tells a set from a flip.
  eqx_boolSet(db, loc, 5, 0);
  eqx_boolSet(db, loc, 6, 1);
  if (!bit(db, loc, 0)) return "9: Booleans incorrectly set";
  if (bit(db, loc, 5)) return "10: Booleans incorrectly set";
  if (!bit(db, loc, 6)) return "11: Booleans incorrectly set";
  for (int n = 1; n <= 4; n++)
    if (bit(db, loc, n)) return notFalse[7 + n];
  if (bit(db, loc, 7)) return "16: Booleans not false";
  // Only bits 0 and 6 are on at this point (0x41). Flipping 7 and 0 must give 0xC0, with bit 6
  // untouched.
  eqx_boolFlip(db, loc, 7);
  eqx_boolFlip(db, loc, 0);
  if (bit(db, loc, 0)) return "17: Booleans incorrectly set";
  if (bit(db, loc, 5)) return "18: Booleans incorrectly set";
  if (!bit(db, loc, 6)) return "19: Booleans incorrectly set";
  for (int n = 1; n <= 4; n++)
    if (bit(db, loc, n)) return notFalse[11 + n];
  if (!bit(db, loc, 7)) return "24: Booleans incorrectly set";
  return nullptr;
}

// ---- group 6: the table catalog -----------------------------------------

bool same(const char *a, const char *b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Expects table number 1, so no earlier group on the shared database may create a table.
const char *tables(eQX *db) {
  uint8_t t = eqx_tableMk(db, 5, "loller");
  uint64_t tbl = eqx_tableLoc(db, t);
  if (t != 1) return "1: Failed to create table";
  if (eqx_tableFind(db, "loller") != 1) return "2: Failed to find table";
  if (tbl == 0) return "3: Failed to get table location";
  eqx_tfieldSet(db, tbl, 0, 1, "field1");
  eqx_tfieldSet(db, tbl, 1, 1, "field2-extralength");
  eqx_tfieldSet(db, tbl, 2, 2, "field3");
  // The type number 45 is only stored and read back in this group; no record is made with it.
  eqx_tfieldSet(db, tbl, 3, 45, "field4");
  eqx_tfieldSet(db, tbl, 4, 4, "field5");
  // A lookup by name gives the field's position, counted from 0, so "field3" is 2.
  if (eqx_tfieldFind(db, tbl, "field3") != 2) return "3: Failed to find field";
  if (!same(eqx_tfieldName(db, tbl, 2), "field3")) return "4: Failed to get field name";
  if (eqx_tfieldFind(db, tbl, "field2-extralength") != 1) return "5: Failed to find field";
  if (!same(eqx_tfieldName(db, tbl, 1), "field2-extralength")) return "6: Failed to get field name";
  if (eqx_tfieldFind(db, tbl, "field5") != 4) return "7: Failed to find field";
  if (eqx_tfieldType(db, tbl, 3) != 45) return "8: Failed to get field num";
  return nullptr;
}

// ---- group 7: records and typed access ----------------------------------

const char *data(eQX *db) {
  // Makes two records of one table and sets every field of both before reading any, so that a
  // write spilling into a neighbouring field or record shows up.
  uint8_t t = eqx_tableMk(db, 3, "ohai");
  uint64_t tbl = eqx_tableLoc(db, t);
  if (t == 0) return "1: Failed to create table";
  if (tbl == 0) return "2: Failed to get table location";
  eqx_tfieldSet(db, tbl, 0, 4, "int64");
  eqx_tfieldSet(db, tbl, 1, 2, "int16");
  eqx_tfieldSet(db, tbl, 2, 5, "string");
  // Ten bytes per record are fewer than the 12 that "OHAI WORLD!" takes with its terminator, so
  // the text itself cannot lie inside the record.
  uint64_t a = eqx_alloc(db, 10);
  uint64_t b = eqx_alloc(db, 10);
  eqx_dataMk(db, a, t);
  eqx_dataMk(db, b, t);
  eqx_dataSetS(db, a, tbl, 2, "OHAI WORLD!");
  eqx_dataSetS(db, b, tbl, 2, "Shiiiiii!");
  eqx_dataSetU16(db, a, tbl, 1, 4353);
  eqx_dataSetU16(db, b, tbl, 1, 2343);
  eqx_dataSetU64(db, a, tbl, 0, 43537965);
  eqx_dataSetU64(db, b, tbl, 0, 23434353);
  if (!same(eqx_dataGetS(db, a, tbl, 2), "OHAI WORLD!")) return "3: Failed to get String";
  if (!same(eqx_dataGetS(db, b, tbl, 2), "Shiiiiii!")) return "4: Failed to get String";
  if (eqx_dataGetU16(db, a, tbl, 1) != 4353) return "5: Failed to get int";
  if (eqx_dataGetU16(db, b, tbl, 1) != 2343) return "6: Failed to get int";
  if (eqx_dataGetU64(db, a, tbl, 0) != 43537965) return "7: Failed to get longint";
  if (eqx_dataGetU64(db, b, tbl, 0) != 23434353) return "8: Failed to get longint";
  // From here on a field is read or set as another type than its own: the integer as decimal text,
  // the 16-bit field widened to 64 bits.
  if (!same(eqx_dataGetS(db, b, tbl, 0), "23434353")) return "9: Failed int->string conversion";
  if (eqx_dataGetU64(db, a, tbl, 1) != 4353) return "10: Failed int->longint conversion";
  // A number set on the text field replaces the text with its decimal digits, and reading it as an
  // integer turns those digits back into the number.
  eqx_dataSetU64(db, a, tbl, 2, 23434353);
  if (!same(eqx_dataGetS(db, a, tbl, 2), "23434353")) return "11: Failed to do SET string conversion";
  if (eqx_dataGetU64(db, a, tbl, 2) != 23434353) return "12: Failed string->longint conversion";
  return nullptr;
}

// ---- group 8: the list index ----------------------------------------------

const char *lindex(eQX *db) {
  static const char *const forward[] = {
      "7: Failed at iterating",  "8: Failed at iterating",  "9: Failed at iterating",
      "10: Failed at iterating", "11: Failed at iterating", "12: Failed at iterating",
      "13: Failed at iterating", "14: Failed at iterating", "15: Failed at iterating",
      "16: Failed at iterating"};
  static const char *const backward[] = {
      "19: Failed at iterating", "20: Failed at iterating", "21: Failed at iterating",
      "22: Failed at iterating", "23: Failed at iterating", "24: Failed at iterating",
      "25: Failed at iterating", "26: Failed at iterating", "27: Failed at iterating"};
  // The 8 is the element size: the second element must start 8 bytes after the first.
  uint64_t list = eqx_liMk(db, 8, 0, 0);
  uint64_t e[10];
  for (uint64_t &el : e) el = eqx_liAdd(db, list);
  for (uint64_t el : e)
    if (el == 0) return "1: Adding to index failed";
  if (e[1] != e[0] + 8) return "1.5: Incorrect Sizing!";
  if (eqx_liGetnum(db, list) != 10) return "2: Incorrect numbering";
  if (eqx_liGet(db, list, 3) != e[3]) return "3: Failed at getting";
  if (eqx_liGet(db, list, 0) != e[0]) return "4: Failed at getting";
  if (eqx_liGet(db, list, 9) != e[9]) return "5: Failed at getting";
  // Valid positions are 0 to 9; one past the end gives 0, the value that means no element.
  if (eqx_liGet(db, list, 10) != 0) return "6: Failed at getting";
  eqx_iter it;
  eqx_liIterinit(db, list, &it);
  for (int k = 0; k < 10; k++)
    if (eqx_liIterate(&it) != e[k]) return forward[k];
  // Running off the end gives 0 but does not lose the place: the current element is still e[9],
  // and the first step back returns e[9] once more before e[8]. The loop below therefore starts at
  // 8.
  if (eqx_liIterate(&it) != 0) return "17: Failed at iterating";
  if (eqx_liIteratecur(&it) != e[9]) return "18: Failed at iterating";
  if (eqx_liIterateback(&it) != e[9]) return "18.5: Failed at iterating";
  for (int k = 8; k >= 0; k--)
    if (eqx_liIterateback(&it) != e[k]) return backward[8 - k];
  if (eqx_liIterateback(&it) != 0) return "28: Failed at iterating";
  // The iterator has just run off the front, and a get by position must bring it back from there.
  // The gets jump both ways to show that the order of requests does not matter.
  if (eqx_liIterget(&it, 9) != e[9]) return "29: Failed at getting";
  if (eqx_liIterget(&it, 2) != e[2]) return "30: Failed at getting";
  if (eqx_liIterget(&it, 9) != e[9]) return "31: Failed at getting";
  if (eqx_liIterget(&it, 8) != e[8]) return "32: Failed at getting";
  // A get also moves the iterator. After fetching position 8, a step back gives e[7], not e[8]
  // again as it would after running off the end.
  if (eqx_liIterateback(&it) != e[7]) return "33: Failed at iterating after get";
  return nullptr;
}

// ---- group 9: the tree index ----------------------------------------------

const char *tindex(eQX *db) {
  // The locations stored under the keys are plain numbers that point at nothing; the test only
  // wants them back. Key 3 was not added, so its lookup must give 0.
  uint64_t page = eqx_tiMk(db, 0, 0);
  eqx_tiAdd(db, page, 4, 434533);
  eqx_tiAdd(db, page, 8, 4342333);
  eqx_tiAdd(db, page, 32, 2234533);
  if (eqx_tiLoc(db, page, 3) != 0) return "1: Empty spot non-0";
  if (eqx_tiLoc(db, page, 4) != 434533) return "2: Location set incorrectly";
  if (eqx_tiLoc(db, page, 8) != 4342333) return "3: Location set incorrectly";
  if (eqx_tiLoc(db, page, 32) != 2234533) return "4: Location set incorrectly";
  return nullptr;
}

// ---- group 10: the root list ------------------------------------------------

void fill(eQX *db, uint64_t rec, uint64_t tbl, const char *text, uint16_t small, uint64_t big) {
  // Counts on field 2 being the text, 1 the 16-bit and 0 the 64-bit integer, and on eqx_dataMk
  // having already given the record its table.
  eqx_dataSetS(db, rec, tbl, 2, text);
  eqx_dataSetU16(db, rec, tbl, 1, small);
  eqx_dataSetU64(db, rec, tbl, 0, big);
}

// Follows two records from the list for table 0 to the list of their own table. Adding a record a
// second time, once it has a table, has to move it and not leave it in both lists.
const char *rlist(eQX *db) {
  uint8_t t = eqx_tableMk(db, 3, "rlist");
  uint64_t tbl = eqx_tableLoc(db, t);
  if (t == 0) return "1: Failed to create table";
  if (tbl == 0) return "2: Failed to get table location";
  eqx_tfieldSet(db, tbl, 0, 4, "int64 field");
  eqx_tfieldSet(db, tbl, 1, 2, "int16 field");
  eqx_tfieldSet(db, tbl, 2, 5, "string field");
  uint64_t a = eqx_alloc(db, 10);
  uint64_t b = eqx_alloc(db, 10);
  // The records have no table yet, as eqx_dataMk has not run on them, so they are filed under
  // table 0.
  eqx_rlAdd(db, a, 0);
  eqx_rlAdd(db, b, 0);
  if (eqx_rlGetli(db, 1, 2) != 0) return "3: Getting has phony data";
  // The earlier groups make records but do not call eqx_rlAdd, so table 2 must have no list here.
  if (eqx_rlGetli(db, 0, 2) != 0) return "4: Getting has phony data";
  uint64_t l0 = eqx_rlGetli(db, 0, 0);
  if (l0 == 0) return "5: Getting has no data";
  eqx_iter it;
  eqx_liIterinit(db, l0, &it);
  if (eqx_rlIterate(&it, 0) != a) return "6: Failed iterating table";
  if (eqx_rlIterate(&it, 0) != b) return "7: Failed iterating table";
  if (eqx_rlIterate(&it, 0) != 0) return "8: Failed iterating table";
  // This has to come before the second eqx_rlAdd, which would otherwise find the record still
  // without a table.
  eqx_dataMk(db, a, t);
  fill(db, a, tbl, "OHAI WORLD!", 4353, 43537965);
  eqx_rlAdd(db, a, 0);
  // The iterator had reached the end, so it starts over. The list for table 0 must now give b
  // first, since a has left it.
  eqx_liIterinit(db, l0, &it);
  if (eqx_rlIterate(&it, 0) != b) return "9: Failed iterating table";
  if (eqx_rlIterate(&it, 0) != 0) return "10: Failed iterating table";
  uint64_t lt = eqx_rlGetli(db, 0, t);
  if (lt == 0) return "5: Getting has no data";
  eqx_liIterinit(db, lt, &it);
  if (eqx_rlIterate(&it, t) != a) return "9: Failed iterating table";
  if (eqx_rlIterate(&it, t) != 0) return "10: Failed iterating table";
  eqx_dataMk(db, b, t);
  fill(db, b, tbl, "Shiiiiii!", 2343, 23434353);
  eqx_rlAdd(db, b, 0);
  // The iterator is deliberately not started again: it stood at the end of the table's list, and
  // must go on to b, added there since.
  if (eqx_rlIterate(&it, t) != b) return "11: Failed iterating table";
  // With both records moved, the list for table 0 must still exist but give nothing.
  l0 = eqx_rlGetli(db, 0, 0);
  if (l0 == 0) return "5: Getting has no data";
  eqx_liIterinit(db, l0, &it);
  if (eqx_rlIterate(&it, 0) != 0) return "12: Failed iterating table";
  return nullptr;
}

// ---- group 11: queries -------------------------------------------------------

const char *query(eQX *) { return "Unimplemented"; }

// ---- the command line and the run ----------------------------------------

struct SharedGroup {
  const char *name;
  // Returns nullptr when the group passes, else the message for test() to print.
  const char *(*run)(eQX *db);
};

// The order matters, as the groups build on one image: "Tables" has to be the first to create a
// table, because it expects number 1.
const SharedGroup sharedGroups[] = {
    {"Offsets", offsets},
    {"Tables", tables},
    {"Data Storage", data},
    {"List Index", lindex},
    {"Tree Index", tindex},
    {"Root List", rlist},
    {"Database Queries", query},
};

// Groups 5 onwards share one memory database, each finding what the
// earlier ones left in it.
void runShared() {
  eQX *db = eqx_open(nullptr);
  // A failed group does not stop the others here, unlike the chain in main. If the database could
  // not be opened, each group still gets its result line, with the "0:" message.
  for (const SharedGroup &g : sharedGroups)
    test(g.name, db ? g.run(db) : "0: The shared memory database could not be opened");
  if (db) eqx_close(db);
}

void help() {
  std::puts("eQX tests - these test the eQX library for problems");
  std::puts("Options:");
  std::puts("\t-l <filename>\t: logs to the file specified, rather than terminal");
  std::puts("\t-o\t\t: Sets the log level, default is 0");
  std::puts("\t-c\t\t: Enables color-coding terminal output");
}

// Compares whole words, so an option and its value have to be separate arguments: "-o 3" is
// understood, "-o3" is not.
bool is(const char *arg, const char *shortName, const char *longName) {
  return std::strcmp(arg, shortName) == 0 || std::strcmp(arg, longName) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  int lvl = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (is(arg, "-l", "--log")) {
      // The next argument must exist and not begin with '-', so a forgotten value is not filled by
      // the following option. It also rules out file names that begin with a dash.
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        std::printf("l/log: Logs to a file, include a file name\n");
        return 1;
      }
      const char *name = argv[++i];
      FILE *f = std::fopen(name, "w");
      if (f == nullptr) {
        std::printf("l/log: Could not open file '%s'\n", name);
        return 1;
      }
      eqx_logSetFile(f);
      flogg = 1;
    } else if (is(arg, "-c", "--color")) {
      color = 1;
    } else if (is(arg, "-o", "--level")) {
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        std::printf("o/level: Sets the level at which to log at\n");
        return 1;
      }
      // atoi gives 0 for text that is not a number, the same as the default level. The later cast
      // to uint8_t keeps only the low byte, so 256 becomes 0.
      lvl = std::atoi(argv[++i]);
    } else if (is(arg, "-h", "--help")) {
      help();
      // Asking for help ends the program with 1, as a bad option does, before any test has run.
      return 1;
    } else {
      std::printf("Command '%s' not recognized\n", arg);
      return 1;
    }
  }

#if defined(__GLIBC__)
  // glibc's allocation trace writes only when the MALLOC_TRACE environment variable names a file.
  // It starts after the options are read, so what they allocate stays out of the trace.
  mtrace();
#endif
  std::puts(color ? "\033[01;33mRunning eQX tests\033[22;37m" : "Running eQX tests");
  eqx_logSetLevel(static_cast<uint8_t>(lvl));

  test("Error Handling", error());
  // Each layer needs the one before it, so the first failure skips the rest, shared groups
  // included, without printing lines for them. The error register's result does not hold anything
  // back.
  if (!test("Mapping System", mapper()) && !test("Database Core", core()) &&
      !test("Allocator", allocator())) {
    runShared();
  }

  // Closed only after the last group, as the library may log until then. The pointer is fetched
  // from the library because main does not keep its own.
  if (flogg) std::fclose(eqx_logGetFile());
#if defined(__GLIBC__)
  muntrace();
#endif
  if (color)
    std::puts(haderror ? "\n\033[1;31mThere was a FAILURE in one or more tests.\033[0m"
                       : "\n\033[01;33mAll tests completed successfully.\033[0m");
  else
    std::puts(haderror ? "\nThere was a FAILURE in one or more tests."
                       : "\nAll tests completed successfully.");
  return 0;
}
