// File header and lifecycle: the file check, header writing, open, copy,
// close, and the shared number-to-text buffer.
#include <unistd.h>

#include <cstring>

#include "fixture.h"

using eqxt::Db;
using eqxt::get64;
using eqxt::LogCapture;
using eqxt::put64;
using eqxt::TempDir;

namespace {
// The explicit length keeps the NUL that ends the signature; built from the bare literal, the
// string would stop after three characters.
const std::string kMagic("eQX\0", 4);
// Seven bytes identify a database: the signature at 0 to 3, the format version at 4, the write
// version at 5 and the compatibility byte at 6. That last one, 0x84, is the 132 that eqx_getComp
// returns.
const std::string kValid = kMagic + "\x01\x01\x84";
}  // namespace

// The cases follow the order of the checks: signature, format version, write version,
// compatibility byte. A file that ends early fails at the first byte it lacks, so the bare three
// letters pass as a signature and fail as a version. Negative results refuse the file, 2 leaves it
// readable only, and 0 accepts it whatever follows the seventh byte.
TEST(CoreCheck, ResultCodes) {
  struct Case {
    const char *what;
    std::string bytes;
    int expected;
    // Null where the check has nothing to complain of; the line announcing the check must then be
    // the only one logged.
    const char *message;
  } cases[] = {
      {"other signature", std::string("eKX\0\x01", 5), -1, "fcheck: File is not an eQX database\n"},
      {"empty file", "", -1, "fcheck: File is not an eQX database\n"},
      {"version 255", kMagic + "\xff", -2, "fcheck: Database version mismatch\n"},
      {"version 0", kMagic + std::string(1, '\0'), -2, "fcheck: Database version mismatch\n"},
      {"three bytes: version missing", "eQX", -2, "fcheck: Database version mismatch\n"},
      {"write version 42", kMagic + "\x01*", 2,
       "fcheck: Write version mismatch - can only open readonly\n"},
      {"write version missing", kMagic + "\x01", 2,
       "fcheck: Write version mismatch - can only open readonly\n"},
      {"write version 0", kMagic + "\x01" + std::string(1, '\0'), -3,
       "fcheck: Database corrupted! Aborting!\n"},
      {"comp 86", kMagic + "\x01\x01V", -4,
       "fcheck: Databases are compile-time incompatible! Aborting!\n"},
      {"comp missing", kMagic + "\x01\x01", -4,
       "fcheck: Databases are compile-time incompatible! Aborting!\n"},
      {"valid", kValid, 0, nullptr},
      {"valid with more", kValid + "anything", 0, nullptr},
  };
  TempDir dir;
  for (const Case &c : cases) {
    std::string path = dir.path("probe.db");
    eqxt::writeFile(path, c.bytes);
    // Made anew for each case, so that the count of one line below covers this check alone.
    LogCapture log(2);
    EXPECT_EQ(eqx_checkFile(path.c_str()), c.expected) << c.what;
    EXPECT_TRUE(log.has("FCHECK: Checking file '" + path + "'\n")) << c.what;
    if (c.message)
      EXPECT_TRUE(log.has(c.message)) << c.what;
    else
      EXPECT_EQ(log.lines().size(), 1u) << c.what;
  }
  LogCapture log(2);
  // A missing file has a positive code of its own, since a read-write open may go on to create it.
  EXPECT_EQ(eqx_checkFile(dir.path("missing.db").c_str()), 1);
  EXPECT_TRUE(log.has("fcheck: file does not exist yet\n"));
}

// The header is 39 bytes: the seven identifying ones, then four 8-byte words at 7, 15, 23 and 31
// (7 + 4 * 8 = 39). The word at 7 is the allocation cursor, which in an empty database points just
// past the header.
TEST(CoreHeader, MemoryOpenWritesAFreshHeader) {
  Db db;
  ASSERT_TRUE(db);
  EXPECT_EQ(db->size, 1000u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(db->map), 7), kValid);
  EXPECT_EQ(get64(db.get(), 7), 39u);
  for (uint64_t off : {15, 23, 31}) EXPECT_EQ(get64(db.get(), off), 0u);
  for (uint64_t i = 39; i < 1000; i++) ASSERT_EQ(db->map[i], 0);
  EXPECT_EQ(db->err, 0);
  // The two function pointers choose the backing store; a database opened from a file gets
  // eqx_mapFileResize here instead.
  EXPECT_EQ(db->resize, &eqx_mapMemResize);
  EXPECT_EQ(db->close, &eqx_mapMemClose);
}

TEST(CoreHeader, WriteTouchesOnlyTheFirst39Bytes) {
  uint8_t image[50];
  // A nonzero pattern makes a stray write visible, even a write of zeros.
  std::memset(image, 0x5A, sizeof image);
  eQX db{};
  db.map = image;
  db.size = 50;
  eqx_hwrite(&db);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(image), 7), kValid);
  for (int i = 39; i < 50; i++) EXPECT_EQ(image[i], 0x5A);
  EXPECT_EQ(get64(&db, 7), 39u);
}

// The bound is strict: an image of exactly 39 bytes is refused too. The pattern leaves the source
// line number open, so edits to the library do not break the test.
TEST(CoreHeaderDeath, ImageMustBeLongerThanTheHeader) {
  uint8_t image[39] = {};
  eQX db{};
  db.map = image;
  db.size = 39;
  EXPECT_DEATH(eqx_hwrite(&db), "eQX/core:[0-9]+: eqx_hwrite: Assertion");
}

TEST(CoreOpen, FileRoundTripKeepsTheHeader) {
  TempDir dir;
  std::string path = dir.path("round.db");
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
  EXPECT_EQ(db.size, eqx_getPageSize());
  EXPECT_EQ(db.resize, &eqx_mapFileResize);
  // Marks the last header word. If the second open wrote a fresh header, as the first one did for
  // the new file, the word would read 0 again.
  put64(&db, 31, 777);
  eqx_close_v2(&db);
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
  EXPECT_EQ(get64(&db, 31), 777u);  // not rewritten
  EXPECT_EQ(db.readonly, 0u);
  eqx_close_v2(&db);
}

TEST(CoreOpen, ReadOnlyRequestAndNewerWriteVersion) {
  TempDir dir;
  std::string path = dir.path("ro.db");
  { Db made(path.c_str()); ASSERT_TRUE(made); }
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 1), 0);
  EXPECT_EQ(db.readonly, 1u);
  eqx_close_v2(&db);

  std::string bytes = eqxt::readFile(path);
  // Byte 5 is the write version. With a value other than 1 the file check gives 2, and the open
  // then succeeds but turns read-only, although the flags asked for writing.
  bytes[5] = 2;
  eqxt::writeFile(path, bytes);
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
  EXPECT_EQ(db.readonly, 1u);
  EXPECT_EQ(db.resize(&db, db.size * 2), 1);  // growth refused
  EXPECT_EQ(db.err, EQX_EMAP);
  eqx_close_v2(&db);
}

// A refused open must leave the disk as it was: no file created for a read-only request, and no
// fresh header written over a foreign file.
TEST(CoreOpen, Failures) {
  TempDir dir;
  eQX db{};
  {
    LogCapture log(10);
    std::string missing = dir.path("missing.db");
    EXPECT_EQ(eqx_open_v2(&db, missing.c_str(), 1), -1);  // read-only cannot create
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(log.has("OPEN: Opening database\n"));
    EXPECT_TRUE(log.has("open: Failed to open database\n"));
  }
  std::string bad = dir.path("bad.db");
  eqxt::writeFile(bad, "not a database at all, really");
  {
    LogCapture log(2);
    EXPECT_EQ(eqx_open_v2(&db, bad.c_str(), 0), -1);
    EXPECT_TRUE(log.has("fcheck: File is not an eQX database\n"));
    EXPECT_FALSE(log.has("MAP:"));  // no mapping attempted
  }
  EXPECT_EQ(eqx_open(bad.c_str()), nullptr);
  EXPECT_EQ(eqxt::readFile(bad), "not a database at all, really");
}

// Every failed open and copy says why; a successful one clears the reason.
TEST(CoreOpen, FailuresSayWhy) {
  TempDir dir;
  const std::string good = dir.path("good.db");
  // Creates a valid file and closes it at once, so that its bytes can serve as the base of the
  // damaged variants.
  Db(good.c_str()).close();
  const std::string bytes = eqxt::readFile(good);
  // Copies the valid image with one byte replaced. The offsets used below are 4 for the format
  // version, 5 for the write version and 6 for the compatibility byte.
  auto variant = [&](const char *name, size_t at, char value) {
    return eqxt::writeVariant(dir, name, bytes, at, &value, 1);
  };
  eqxt::writeFile(dir.path("text.db"), "just some text, no database");
  // Twenty bytes are enough for the file check, which needs seven, but not for the 39-byte header,
  // so the failure comes from a later step.
  eqxt::writeFile(dir.path("short.db"), bytes.substr(0, 20));
  // An allocation cursor of 2^40 lies far beyond the small image it is written into.
  const uint64_t far = 1ull << 40;
  eqxt::writeVariant(dir, "cursor.db", bytes, 7, &far, 8);
  struct Case {
    std::string path;
    uint8_t flags;
    const char *reason;
  } cases[] = {
      {dir.path("text.db"), 0, "not an eQX database"},
      {dir.dir().string(), 0, "not a regular file"},
      {variant("version.db", 4, 7), 0, "unsupported format version"},
      {variant("corrupted.db", 5, 0), 0, "the file marks itself corrupted"},
      {variant("comp.db", 6, 1), 0, "written by an incompatible eQX build"},
      {dir.path("short.db"), 0, "File is too short to hold a header"},
      {dir.path("cursor.db"), 0, "Allocation cursor dataEnd lies outside the image"},
      {dir.path("missing.db"), 1, "cannot open the file: No such file or directory"},
      {dir.path("no/such/folder.db"), 0, "cannot make a new file beside the path: No such file or directory"},
  };
  for (const Case &c : cases) {
    eQX db{};
    EXPECT_EQ(eqx_open_v2(&db, c.path.c_str(), c.flags), -1) << c.path;
    EXPECT_STREQ(eqx_openError(), c.reason) << c.path;
    // For the missing file a read-write open would create it and succeed, so that case ends here.
    if (c.flags != 0) continue;  // eqx_open is read-write
    EXPECT_EQ(eqx_open(c.path.c_str()), nullptr) << c.path;
    EXPECT_STREQ(eqx_openError(), c.reason) << "eqx_open of " << c.path;
  }
  // Has to stay open through the next two attempts: the second open is refused because this writer
  // holds the file. Coming after the failures above, this success also shows that the old reason
  // is cleared.
  eQX *held = eqx_open(good.c_str());
  ASSERT_NE(held, nullptr);
  EXPECT_STREQ(eqx_openError(), "");
  EXPECT_EQ(eqx_open(good.c_str()), nullptr);
  EXPECT_STREQ(eqx_openError(), "in use by another writer (one at a time; readers may share the file)");
  EXPECT_EQ(eqx_copy(held, good.c_str()), nullptr);
  EXPECT_STREQ(eqx_openError(), "a file already exists at the path");
  eqx_close(held);
}

TEST(CoreOpen, FailedMappingClosesItsDescriptor) {
  TempDir dir;
  std::string path = dir.path("short.db");
  // The write version 2 ends the file check before it reaches the absent seventh byte, so these
  // six bytes pass it and the open fails only afterwards, when a descriptor could be left behind.
  eqxt::writeFile(path, kMagic + "\x01\x02");  // valid, newer write version, 6 bytes
  int before = eqxt::openDescriptors();
  eQX db{};
  EXPECT_EQ(eqx_open_v2(&db, path.c_str(), 0), -1);  // too short for a header
  EXPECT_EQ(eqxt::openDescriptors(), before);
  EXPECT_EQ(eqxt::readFile(path), kMagic + "\x01\x02");
}

TEST(CoreCopy, MemoryToFileAndBack) {
  TempDir dir;
  std::string path = dir.path("copy.db");
  Db src;
  ASSERT_TRUE(src);
  put64(src.get(), 31, 32343);
  // Locations are offsets into the image, and the copy keeps the layout, so the same offset finds
  // the marked byte in the copy and in the reopened file.
  uint64_t block = eqx_alloc(src.get(), 100);
  src->map[block + 5] = 9;
  LogCapture log(10);
  Db copy(nullptr);
  {
    eQX *c = eqx_copy(src.get(), path.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(get64(c, 31), 32343u);
    EXPECT_EQ(get64(c, 7), get64(src.get(), 7));
    EXPECT_EQ(c->map[block + 5], 9);
    // Closed before the reopen below, because a file takes one writer at a time.
    eqx_close(c);
  }
  EXPECT_TRUE(log.has("COPY: Copying database\n"));
  EXPECT_TRUE(log.has("copy: Copying database contents...Done\n"));
  Db reopened(path.c_str());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(get64(reopened.get(), 31), 32343u);
  EXPECT_EQ(reopened->map[block + 5], 9);
}

TEST(CoreCopy, GrowsTheTargetToTheSource) {
  TempDir dir;
  Db src;
  ASSERT_TRUE(src);
  uint64_t block = eqx_alloc(src.get(), 9000);  // source grows past one page
  src->map[block + 8999] = 1;
  LogCapture log(10);
  eQX *c = eqx_copy(src.get(), dir.path("big.db").c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(log.has("copy: resizing new database to fit new contents\n"));
  EXPECT_GE(c->size, src->size);
  // A file target is rounded up to whole pages, unlike the memory target further down.
  EXPECT_EQ(c->size % eqx_getPageSize(), 0u);
  EXPECT_EQ(c->map[block + 8999], 1);
  eqx_close(c);

  eQX *m = eqx_copy(src.get(), nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size, src->size);  // a memory target grows to exactly the source
  m->map[block] = 3;
  EXPECT_EQ(src->map[block], 0);  // independent images
  eqx_close(m);
}

TEST(CoreCopy, NeverOverwritesAnExistingFile) {
  TempDir dir;
  std::string path = dir.path("taken.db");
  // The content is no database at all: existence alone stops the copy, whatever the file holds.
  eqxt::writeFile(path, "precious");
  Db src;
  LogCapture log(10);
  EXPECT_EQ(eqx_copy(src.get(), path.c_str()), nullptr);
  EXPECT_TRUE(log.has("copy: A file already exists in that location, aborting!\n"));
  EXPECT_EQ(eqxt::readFile(path), "precious");
}

TEST(CoreCopy, UnopenableTargetFails) {
  TempDir dir;
  Db src;
  LogCapture log(10);
  EXPECT_EQ(eqx_copy(src.get(), dir.path("no/such/dir.db").c_str()), nullptr);
  EXPECT_TRUE(log.has("copy: failed"));
}

// The text of a number lasts only until the next call, so a caller who needs two at once must copy
// the first.
TEST(CoreMisc, CompAndItoa) {
  EXPECT_EQ(eqx_getComp(), 132);
  EXPECT_STREQ(eqx_itoa(0), "0");
  EXPECT_STREQ(eqx_itoa(UINT64_MAX), "18446744073709551615");
  char *first = eqx_itoa(23434353);
  char *second = eqx_itoa(7);
  EXPECT_EQ(first, second);  // one shared buffer
  EXPECT_STREQ(first, "7");
}

TEST(CoreCopy, TargetThatCannotGrowIsRemoved) {
  TempDir dir;
  std::string path = dir.path("small.db");
  Db src;
  ASSERT_NE(eqx_alloc(src.get(), 1 << 20), 0u);  // a source of over a MiB
  LogCapture log(10);
  {
    // The limit leaves room to create the target but not to grow it past a MiB, so the copy fails
    // halfway and has to remove the file it made. The source lives in memory and was filled
    // beforehand, so the limit does not touch it.
    eqxt::FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(eqx_copy(src.get(), path.c_str()), nullptr);
  }
  EXPECT_TRUE(log.has("copy: resizing new database to fit new contents\n"));
  EXPECT_TRUE(log.has("copy: Removing file\n"));
  EXPECT_TRUE(log.has("copy: failed"));
  EXPECT_FALSE(std::filesystem::exists(path));
}
