// Mapping layer: heap images, file images (read-write, read-only, fallback),
// page fitting, growth, and growth that the file system refuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

using eqxt::FileSizeLimit;

using eqxt::fileSize;
using eqxt::get64;
using eqxt::LogCapture;
using eqxt::put64;
using eqxt::TempDir;

namespace {

bool allZero(const eQX &db, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; i++)
    if (db.map[i] != 0) return false;
  return true;
}


const uint64_t kPage = eqx_getPageSize();

// The mappings of this process that [p, p + len) meets (/proc/self/maps):
// how many, and how many of them anonymous memory.
struct Pieces {
  int all = 0, anonymous = 0;
};
Pieces piecesOf(const uint8_t *p, uint64_t len) {
  const auto lo = reinterpret_cast<uintptr_t>(p), hi = lo + len;
  Pieces out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    uintptr_t a = 0, b = 0;
    char dash = 0;
    std::string perms, offset, dev;
    unsigned long inode = 0;
    in >> std::hex >> a >> dash >> b >> perms >> offset >> dev >> std::dec >> inode;
    if (b <= lo || a >= hi) continue;
    out.all++;
    out.anonymous += inode == 0;
  }
  return out;
}

// Limits the process's address space to what it maps now and `more` bytes;
// the limit before in old. False when it could not.
bool limitAddressSpace(uint64_t more, rlimit *old) {
  std::ifstream status("/proc/self/status");
  unsigned long kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
  if (kb == 0 || getrlimit(RLIMIT_AS, old) != 0) return false;
  rlimit tight = *old;
  tight.rlim_cur = kb * 1024 + more;
  return setrlimit(RLIMIT_AS, &tight) == 0;
}

// A block of raw space (not cleared by eqx_alloc) filled with bytes of its
// own, written straight into the map and named for the next sync.
struct Block {
  uint64_t loc;
  std::string bytes;
};
Block fillBlock(eQX *db, unsigned k) {
  const uint32_t len = 5000 + 3001 * (k % 7);
  Block b{eqx_alloc(db, len), std::string(len, static_cast<char>('a' + k % 26))};
  for (size_t i = 0; i < len; i += 97) b.bytes[i] = static_cast<char>(k * 31 + i);
  if (b.loc != 0) {
    std::memcpy(db->map + b.loc, b.bytes.data(), len);
    eqx_wrote(db, b.loc, len);
  }
  return b;
}

// Which of the blocks the image does not hold as written ("" for none).
std::string blocksDiffer(const eQX *db, const std::vector<Block> &blocks) {
  for (size_t i = 0; i < blocks.size(); i++)
    if (blocks[i].loc + blocks[i].bytes.size() > db->size ||
        std::memcmp(db->map + blocks[i].loc, blocks[i].bytes.data(), blocks[i].bytes.size()) != 0)
      return "block " + std::to_string(i);
  return "";
}

}  // namespace

TEST(MapperMem, PresetSizeIsExactAndZero) {
  for (uint64_t preset : {100ull, 1ull, 4097ull}) {
    eQX db{};
    db.size = preset;
    ASSERT_EQ(eqx_mapMem(&db), 0);
    EXPECT_EQ(db.size, preset);
    EXPECT_TRUE(allZero(db, 0, preset));
    eqx_mapMemClose(&db);
    EXPECT_EQ(db.map, nullptr);
    EXPECT_EQ(db.size, 0u);
  }
}

TEST(MapperMem, NoPresetGivesStartSize) {
  eQX db{};
  LogCapture log(1);
  ASSERT_EQ(eqx_mapMem(&db), 0);
  EXPECT_EQ(db.size, 1000u);
  EXPECT_TRUE(log.has("MAP: Allocating memory of size 1000\n"));
  eqx_mapMemClose(&db);
  EXPECT_TRUE(log.has("MAP: Freeing memory and closing map\n"));
}

TEST(MapperMem, GrowKeepsDataAndZeroesTheTail) {
  eQX db{};
  db.size = 100;
  ASSERT_EQ(eqx_mapMem(&db), 0);
  std::memset(db.map, 0xAB, 100);
  LogCapture log(1);
  ASSERT_EQ(eqx_mapMemResize(&db, 150), 0);
  EXPECT_EQ(db.size, 150u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(db.map[i], 0xAB);
  EXPECT_TRUE(allZero(db, 100, 150));
  EXPECT_TRUE(log.has("MAP: Resizing map 100->150\n"));
  // A large grow moves the block; the contents go with it.
  ASSERT_EQ(eqx_mapMemResize(&db, 1 << 22), 0);
  EXPECT_EQ(db.map[99], 0xAB);
  EXPECT_TRUE(allZero(db, 100, 1 << 22));
  eqx_mapMemClose(&db);
}

TEST(MapperMem, ImpossibleGrowKeepsTheImage) {
  eQX db{};
  db.size = 64;
  ASSERT_EQ(eqx_mapMem(&db), 0);
  db.map[10] = 7;
  uint8_t *before = db.map;
  EXPECT_EQ(eqx_mapMemResize(&db, UINT64_MAX / 2), -1);
  EXPECT_EQ(db.err, EQX_ESYS);
  EXPECT_EQ(db.map, before);
  EXPECT_EQ(db.size, 64u);
  EXPECT_EQ(db.map[10], 7);
  eqx_mapMemClose(&db);
}

TEST(MapperMemDeath, GrowMustEnlarge) {
  eQX db{};
  db.size = 100;
  ASSERT_EQ(eqx_mapMem(&db), 0);
  EXPECT_DEATH(eqx_mapMemResize(&db, 100), "eQX/mapper:[0-9]+: eqx_mapMemResize: Assertion");
  EXPECT_DEATH(eqx_mapMem(&db), "eqx_mapMem: Assertion");  // already mapped
  eqx_mapMemClose(&db);
}

TEST(MapperFile, NewFileWithPresetIsCreatedAndPageFitted) {
  TempDir dir;
  std::string path = dir.path("new.db");
  eQX db{};
  db.size = 50;
  mode_t mask = umask(022);
  umask(mask);
  LogCapture log(1);
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  EXPECT_EQ(db.size, kPage);
  EXPECT_EQ(fileSize(path), kPage);
  EXPECT_TRUE(allZero(db, 0, db.size));
  EXPECT_TRUE(log.has("MAP: Mapping file " + path + "\n"));
  EXPECT_TRUE(log.has("map: Using preset size for map\n"));
  EXPECT_TRUE(log.has("map: Adding size for page fit 50->" + std::to_string(kPage) + "\n"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  eqx_mapFileClose(&db);
  EXPECT_EQ(db.file, 0);
  EXPECT_EQ(db.map, nullptr);
  EXPECT_EQ(db.size, 0u);
}

TEST(MapperFile, GrowCloseAndReopenKeepData) {
  TempDir dir;
  std::string path = dir.path("grow.db");
  eQX db{};
  db.size = 50;
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  put64(&db, 30, 865744534);
  ASSERT_EQ(eqx_mapFileResize(&db, 15023), 0);
  EXPECT_EQ(db.size, 4 * kPage);
  EXPECT_EQ(fileSize(path), 4 * kPage);
  EXPECT_EQ(get64(&db, 30), 865744534u);
  EXPECT_TRUE(allZero(db, 38, db.size));
  put64(&db, 14900, 865744034);
  eqx_mapFileClose(&db);

  LogCapture log(1);
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  EXPECT_EQ(db.size, 4 * kPage);
  EXPECT_TRUE(log.has("map: Using file size for map\n"));
  EXPECT_FALSE(log.has("page fit"));
  EXPECT_EQ(get64(&db, 30), 865744534u);
  EXPECT_EQ(get64(&db, 14900), 865744034u);
  eqx_mapFileClose(&db);
}

TEST(MapperFile, ReadOnlyWritesStayInMemory) {
  TempDir dir;
  std::string path = dir.path("ro.db");
  eqxt::writeFile(path, std::string(3 * kPage, '\0'));
  eQX db{};
  db.readonly = 1;
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  put64(&db, 150, 4354);
  EXPECT_EQ(get64(&db, 150), 4354u);
  eqx_mapFileClose(&db);
  EXPECT_EQ(db.readonly, 0u);  // the close clears it
  EXPECT_EQ(eqxt::readFile(path), std::string(3 * kPage, '\0'));
}

TEST(MapperFile, ReadOnlyFileMapsAtItsExactLength) {
  TempDir dir;
  std::string path = dir.path("odd.db");
  eqxt::writeFile(path, std::string(5000, 'x'));
  eQX db{};
  db.readonly = 1;
  LogCapture log(0);
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  EXPECT_EQ(db.size, 5000u);
  EXPECT_EQ(fileSize(path), 5000u);
  EXPECT_TRUE(log.has("fmap: file is readonly, cannot add size, limited to 5000 bytes\n"));
  EXPECT_TRUE(log.has("TODO: Figure out a way to map beyond the end of readonly file\n"));
  eqx_mapFileClose(&db);
}

TEST(MapperFile, SizeChoice) {
  struct Case {
    uint64_t fileLen, preset, expected;
  } cases[] = {
      {0, 0, kPage},                  // existing empty file: StartSize, one page
      {kPage, 3 * kPage + 1, 4 * kPage},  // preset above the file: lengthened
      {2 * kPage, 10, 2 * kPage},         // file longer than preset
      {kPage + 1, 0, 2 * kPage},          // writable files are page-fitted
  };
  for (const Case &c : cases) {
    TempDir dir;
    std::string path = dir.path("s.db");
    eqxt::writeFile(path, std::string(c.fileLen, '\0'));
    eQX db{};
    db.size = c.preset;
    ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
    EXPECT_EQ(db.size, c.expected) << c.fileLen << " " << c.preset;
    EXPECT_EQ(fileSize(path), c.expected);
    eqx_mapFileClose(&db);
  }
}

TEST(MapperFile, Failures) {
  TempDir dir;
  {
    eQX db{};  // no such directory: both opens fail
    LogCapture log(1);
    EXPECT_EQ(eqx_mapFile(&db, dir.path("missing/x.db").c_str()), -1);
    EXPECT_EQ(db.err, EQX_ESYS);
    EXPECT_EQ(db.file, -1);
    EXPECT_TRUE(log.has("map: File RW open failed, opening readonly\n"));
    EXPECT_TRUE(log.has("map: Failed to open file, aborting.\n"));
    eqx_mapFileClose(&db);
  }
  {
    eQX db{};  // a directory opens read-only and is refused
    LogCapture log(1);
    EXPECT_EQ(eqx_mapFile(&db, dir.dir().c_str()), -3);
    EXPECT_EQ(db.err, EQX_EMAP);
    EXPECT_EQ(db.readonly, 1u);
    EXPECT_TRUE(log.has("map: File is not regular, aborting.\n"));
    eqx_mapFileClose(&db);
  }
  {
    std::string path = dir.path("empty.db");  // nothing to map read-only
    eqxt::writeFile(path, "");
    eQX db{};
    db.readonly = 1;
    EXPECT_EQ(eqx_mapFile(&db, path.c_str()), -4);
    EXPECT_EQ(db.err, EQX_ESYS);
    EXPECT_EQ(db.map, nullptr);
    eqx_mapFileClose(&db);
  }
}

TEST(MapperFile, UnwritableFileFallsBackToReadOnly) {
  TempDir dir;
  chmod(dir.dir().c_str(), 0755);  // root runs the check as nobody, who must see the file
  std::string path = dir.path("locked.db");
  eqxt::writeFile(path, std::string(kPage, '\0'));
  chmod(path.c_str(), 0444);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(2);  // root may write any file
        eQX db{};
        bool ok = eqx_mapFile(&db, path.c_str()) == 0 && db.readonly == 1 && db.err == EQX_ESYS &&
                  db.size == kPage;
        eqx_mapFileClose(&db);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A writable file in a folder that cannot take its commit log: a writer
// there could never commit, so the open says so and gives a reader.
TEST(MapperFile, AFolderWithoutRoomForTheLogGivesAReader) {
  TempDir dir;
  std::string path = dir.path("held.db");
  {
    eqxt::Db db(path.c_str());
    ASSERT_TRUE(db);
  }
  chmod(path.c_str(), 0666);
  chmod(dir.dir().c_str(), 0555);  // nobody may read it and write the file, but not add a log
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(2);
        LogCapture log(100);
        eQX db{};
        const bool ok = eqx_open_v2(&db, path.c_str(), 0) == 0 && db.readonly == 1 &&
                        log.has("map: The folder cannot hold the commit log, opening readonly\n");
        if (ok) eqx_close_v2(&db);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  chmod(dir.dir().c_str(), 0755);
}

TEST(MapperFile, ResizeOfReadOnlyImageIsRefused) {
  TempDir dir;
  std::string path = dir.path("ro.db");
  eqxt::writeFile(path, std::string(kPage, '\0'));
  eQX db{};
  db.readonly = 1;
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  uint8_t *before = db.map;
  LogCapture log(0);
  EXPECT_EQ(eqx_mapFileResize(&db, 2 * kPage), 1);
  EXPECT_EQ(db.err, EQX_EMAP);
  EXPECT_EQ(db.map, before);
  EXPECT_EQ(db.size, kPage);
  EXPECT_TRUE(log.has("map: Resizing is disabled for readonly files\n"));
  EXPECT_TRUE(log.has("TODO: figure out how to resize mapping of readonly files\n"));
  eqx_mapFileClose(&db);
}

TEST(MapperFile, GivenDescriptorIsUsed) {
  TempDir dir;
  std::string path = dir.path("fd.db");
  eqxt::writeFile(path, std::string(kPage, 'q'));
  eQX db{};
  db.file = open(path.c_str(), O_RDWR);
  ASSERT_GT(db.file, 0);
  LogCapture log(1);
  ASSERT_EQ(eqx_mapFile(&db, nullptr), 0);
  EXPECT_TRUE(log.has("MAP: Mapping file \n"));
  EXPECT_TRUE(log.has("map: File already open, continuing\n"));
  EXPECT_EQ(db.map[0], 'q');
  eqx_mapFileClose(&db);
}

TEST(MapperFile, CloseOfEmptyHandleOnlyResets) {
  eQX db{};
  db.readonly = 1;
  eqx_mapFileClose(&db);
  EXPECT_EQ(db.readonly, 0u);
  EXPECT_EQ(db.file, 0);
  EXPECT_EQ(db.size, 0u);
}

// Growth that the file system refuses is an error at growth time, never a
// fault when the new pages are touched.
TEST(MapperFile, GrowthPastTheFileSizeLimitFails) {
  TempDir dir;
  std::string path = dir.path("limit.db");
  eQX db{};
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  put64(&db, 100, 42);
  {
    FileSizeLimit limit(2 * kPage);
    EXPECT_EQ(eqx_mapFileResize(&db, 8 * kPage), -1);
  }
  EXPECT_EQ(db.err, EQX_ESYS);
  EXPECT_EQ(db.size, kPage);
  EXPECT_EQ(get64(&db, 100), 42u);
  eqx_mapFileClose(&db);
  EXPECT_EQ(fileSize(path), kPage);

  eQX big{};
  big.size = 16 * kPage;
  {
    FileSizeLimit limit(2 * kPage);
    EXPECT_EQ(eqx_mapFile(&big, dir.path("big.db").c_str()), -4);
  }
  EXPECT_EQ(big.err, EQX_ESYS);
  EXPECT_EQ(big.map, nullptr);
  eqx_mapFileClose(&big);
}

// A writer's image grows by fresh memory past its end, and a sync maps the
// file back over what it put there (single pages, too, inside fresh
// memory): the image is then several mappings. Every third growth finds
// something mapped right after the image and moves it, mapping by mapping.
// Blocks written before, between and after (some rewritten once the file is
// back under them) stay as written, in the image and, after the close, in
// the file.
TEST(MapperFile, GrowthInPiecesKeepsEveryByte) {
  TempDir dir;
  const std::string path = dir.path("pieces.db");
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
  std::vector<Block> blocks;
  unsigned k = 0;
  for (int round = 0; round < 12; round++) {
    const bool blocked = round % 3 == 2;
    void *guard = MAP_FAILED;
    if (blocked)  // where nothing is mapped yet; else something is there already
      guard = mmap(db.map + db.size, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    const uint8_t *before = db.map;
    for (const uint64_t size = db.size; db.size == size;) {
      blocks.push_back(fillBlock(&db, k++));
      ASSERT_NE(blocks.back().loc, 0u) << "round " << round;
    }
    if (round % 4 == 3) {  // a few bytes far apart in a large block: the sync puts single pages in the file
      Block sparse{eqx_alloc(&db, 64 * kPage), std::string(64 * kPage, '\0')};
      ASSERT_NE(sparse.loc, 0u);
      for (uint64_t at = 5 * kPage + 17; at < sparse.bytes.size(); at += 19 * kPage) {
        sparse.bytes[at] = static_cast<char>(round + 1);
        db.map[sparse.loc + at] = static_cast<uint8_t>(round + 1);
        eqx_wrote(&db, sparse.loc + at, 1);
      }
      blocks.push_back(sparse);
    }
    if (blocked) {
      EXPECT_NE(db.map, before) << "round " << round << ": no room after the image, yet it did not move";
    }
    if (guard != MAP_FAILED) munmap(guard, kPage);
    Block &again = blocks[(7u * static_cast<unsigned>(round)) % blocks.size()];
    again.bytes[again.bytes.size() / 2] ^= 0x5A;
    db.map[again.loc + again.bytes.size() / 2] ^= 0x5A;
    eqx_wrote(&db, again.loc + again.bytes.size() / 2, 1);
    ASSERT_EQ(blocksDiffer(&db, blocks), "") << "round " << round;
    if (round % 2 == 1) {
      ASSERT_EQ(eqx_sync(&db), 0) << "round " << round;
    }
    ASSERT_EQ(blocksDiffer(&db, blocks), "") << "round " << round << ", after the sync";
  }
  const Pieces pieces = piecesOf(db.map, db.size);
  EXPECT_GE(pieces.all, 2);
  EXPECT_GE(pieces.anonymous, 1);
  EXPECT_TRUE(allZero(db, eqxt::dataEnd(&db), db.size));
  eqx_close_v2(&db);

  eQX reader{};
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0);
  EXPECT_EQ(blocksDiffer(&reader, blocks), "");
  eqx_close_v2(&reader);
}

// A file that already runs past the image (bytes put there behind its back)
// keeps them in the grown image: only zeros are taken as fresh memory.
TEST(MapperFile, GrowthOverBytesPastTheImageShowsThem) {
  TempDir dir;
  const std::string path = dir.path("past.db");
  eQX db{};
  ASSERT_EQ(eqx_mapFile(&db, path.c_str()), 0);
  ASSERT_EQ(db.size, kPage);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "past", 4, static_cast<off_t>(kPage + 100)), 4);
  close(fd);
  ASSERT_EQ(eqx_mapFileResize(&db, 3 * kPage), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(db.map) + kPage + 100, 4), "past");
  EXPECT_TRUE(allZero(db, kPage + 104, db.size));
  eqx_mapFileClose(&db);
}

// No address space for the growth: the allocation fails with the system's
// code and the image, its data and its cursor stay as they were; with room
// again, it grows. In a child, whose address space is the one limited.
TEST(MapperFile, GrowthWithoutAddressSpaceFailsAndKeepsTheImage) {
  if (eqxt::kAsan || eqxt::kTsan) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  TempDir dir;
  const std::string path = dir.path("room.db");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<Block> blocks;
    eQX db{};
    if (eqx_open_v2(&db, path.c_str(), 0) != 0) _exit(10);
    for (unsigned k = 0; k < 40; k++) blocks.push_back(fillBlock(&db, k));
    if (eqx_sync(&db) != 0) _exit(11);
    for (unsigned k = 40; k < 50; k++) blocks.push_back(fillBlock(&db, k));  // fresh, not synced
    const uint64_t cursor = eqxt::dataEnd(&db), size = db.size;
    rlimit old{};
    if (!limitAddressSpace(1u << 20, &old)) _exit(12);
    const uint64_t got = eqx_alloc(&db, 64u << 20);
    const int err = eqx_errGet(&db);
    setrlimit(RLIMIT_AS, &old);
    if (got != 0) _exit(13);
    if (err != EQX_ESYS) _exit(14);
    if (db.size != size || eqxt::dataEnd(&db) != cursor || !blocksDiffer(&db, blocks).empty()) _exit(15);
    if (eqx_alloc(&db, 64u << 20) == 0 || db.size == size) _exit(16);  // it grows this time
    blocks.push_back(fillBlock(&db, 50));
    if (blocks.back().loc == 0 || !blocksDiffer(&db, blocks).empty()) _exit(17);
    eqx_close_v2(&db);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
  eQX reader{};  // what the child closed: a sound file
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0);
  EXPECT_EQ(eqx_verify(&reader), 0);
  eqx_close_v2(&reader);
}

// A copy into a file writes the source's bytes to the file and has its
// image read them from there. Where the file cannot be mapped back over the
// copy's fresh memory (address space runs short between the growth and
// that mapping), the image still holds the source's bytes, or the copy
// fails whole; the file it leaves opens as the same database. One child a
// margin of address space, so that some margin falls in that window.
TEST(MapperFile, ACopyShortOfAddressSpaceShowsTheSourcesBytes) {
  if (eqxt::kAsan || eqxt::kTsan) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  TempDir dir;
  for (unsigned long marginKb = 0; marginKb <= 60000; marginKb += 6000) {
    const std::string path = dir.path("copy" + std::to_string(marginKb) + ".db");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      eqx_logSetLevel(255);
      eQX *src = eqx_open(nullptr);
      if (src == nullptr) _exit(10);
      const uint8_t t = eqx_tableMk(src, 1, "t");
      eqx_tfieldSet(src, eqx_tableLoc(src, t), 0, EQX_TU64, "id");
      for (uint64_t i = 1; i <= 2000; i++) {
        const eqx_value v{i, nullptr, 0};
        if (!eqx_dataInsert(src, t, &v, 0)) _exit(11);
      }
      const uint64_t block = eqx_alloc(src, 48u << 20);
      if (block == 0) _exit(12);
      for (uint64_t i = 0; i < (48u << 20); i += kPage) src->map[block + i] = static_cast<uint8_t>(i / kPage + 1);
      const uint64_t end = block + (48u << 20);
      rlimit old{};
      if (!limitAddressSpace(src->size + marginKb * 1024, &old)) _exit(13);
      eQX *copy = eqx_copy(src, path.c_str());
      setrlimit(RLIMIT_AS, &old);
      if (copy == nullptr) _exit(0);  // refused whole: nothing to check
      if (copy->size < end || std::memcmp(copy->map, src->map, end) != 0) _exit(14);
      eqx_close(copy);
      eQX back{};
      if (eqx_open_v2(&back, path.c_str(), 1) != 0) _exit(15);
      if (back.size < end || std::memcmp(back.map, src->map, end) != 0 || eqx_verify(&back) != 0) _exit(16);
      eqx_close_v2(&back);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "margin " << marginKb << " KiB";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "margin " << marginKb << " KiB: the child's check that failed";
  }
}

TEST(Mapper, PageSizeIsTheSystems) { EXPECT_EQ(eqx_getPageSize(), uint64_t(sysconf(_SC_PAGESIZE))); }

TEST(MapperSync, FlushesWritableFilesOnly) {
  TempDir dir;
  std::string path = dir.path("sync.db");
  eQX db{};
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0);
  db.map[100] = 'S';  // straight into the map: named for the sync
  eqx_wrote(&db, 100, 1);
  EXPECT_EQ(eqx_sync(&db), 0);
  eQX reader{};  // the file and its log, not the writer's mapping
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0);
  EXPECT_EQ(reader.map[100], 'S');
  eqx_close_v2(&reader);
  db.map[200] = 'C';  // not named: the close commits it
  eqx_close_v2(&db);
  EXPECT_EQ(eqxt::readFile(path)[200], 'C');
  ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 1), 0);
  db.map[100] = 'R';
  EXPECT_EQ(eqx_sync(&db), 1);  // read-only: the change can never reach the file
  EXPECT_EQ(eqx_errGet(&db), EQX_EMAP);
  EXPECT_EQ(eqxt::readFile(path)[100], 'S');
  eqx_close_v2(&db);
  eqxt::Db mem;
  EXPECT_EQ(eqx_sync(mem.get()), 0);
  EXPECT_EQ(mem->err, 0);
}
