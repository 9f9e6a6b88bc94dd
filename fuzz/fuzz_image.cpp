// libFuzzer target: the input is a database image. It is opened as a file
// read-only and read-write and copied into memory; each is verified and
// walked through the public API, with a few appends and stores.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/replica.h"
#include "walk.h"

namespace {
char g_path[] = "/tmp/eqx-fuzz-XXXXXX";

std::string scratch() {
  int fd = mkstemp(g_path);
  if (fd < 0) std::abort();
  close(fd);
  std::atexit([] {
    unlink(g_path);
    unlink((std::string(g_path) + "-log").c_str());
    unlink((std::string(g_path) + "-salvaged").c_str());
  });
  return g_path;
}

void writeAll(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t w = write(fd, data + off, size - off);
    if (w <= 0) std::abort();
    off += static_cast<size_t>(w);
  }
  close(fd);
}
// A log of n bytes beside the file.
void writeLog(const std::string &log, const uint8_t *data, size_t n) {
  if (FILE *f = std::fopen(log.c_str(), "wb")) {
    std::fwrite(data, 1, n, f);
    std::fclose(f);
  }
}

// Salvage reads the bytes whatever they hold (and their log), and the copy
// it makes is sound.
void salvageIsSound(const std::string &path) {
  static const std::string saved = path + "-salvaged";
  unlink(saved.c_str());
  eqx_salvaged report;
  if (eqx_salvage(path.c_str(), saved.c_str(), &report) == 0) {
    eQX db;
    if (eqx_open_v2(&db, saved.c_str(), 1) != 0 || eqx_verify(&db) != 0) __builtin_trap();
    eqx_close_v2(&db);
  }
  unlink(saved.c_str());
}
// The bytes from an entry's magic on, as it comes and sealed, laid over a
// new replica and over one at its first commit, and taken in as a
// snapshot: never a crash or a read outside; a snapshot taken in is sound.
void layAsEntry(const std::string &path, const uint8_t *data, size_t size) {
  std::vector<uint8_t> e(data, data + size);
  for (bool seal : {false, true}) {
    if (seal) eqx::replica::seal(e.data(), e.size());  // so that the checks behind the checksum are reached
    for (bool first : {false, true}) {
      unlink(path.c_str());
      unlink((path + "-log").c_str());
      eQX *db = eqx_open(path.c_str());
      if (db == nullptr) return;
      std::vector<uint8_t> mine;
      std::string why;
      if (first && eqx_txBegin(db) == 0) {  // a replica of its own cluster's first commit
        if (eqx::replica::makeEntry(db, &mine, &why)) eqx::replica::lay(db, mine.data(), mine.size(), true, &why);
        else eqx_txAbort(db);
      }
      if (eqx::replica::lay(db, e.data(), e.size(), false, &why) == eqx::replica::Laid::kApplied) eqxwalk::walkAll(db, false, data, size);
      if (eqx::replica::restore(db, e.data(), e.size(), &why) == eqx::replica::Laid::kApplied && eqx_verify(db) != 0) __builtin_trap();
      eqx_close(db);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = [] {
    eqx_logSetLevel(255);
    eqx_logSetFile(nullptr);
    return scratch();
  }();
  if (size > (1u << 20)) return 0;
  writeAll(path, data, size);
  eQX db;
  if (eqx_open_v2(&db, path.c_str(), 1) == 0) {
    eqxwalk::walkAll(&db, false, data, size);
    if (eQX *mem = eqx_copy(&db, nullptr)) {
      eqxwalk::walkAll(mem, true, data, size);
      eqx_close(mem);
    }
    eqx_close_v2(&db);
  }
  writeAll(path, data, size);
  if (eqx_open_v2(&db, path.c_str(), 0) == 0) {
    eqxwalk::walkAll(&db, true, data, size);
    eqx_close_v2(&db);
  }
  // The same bytes as a commit log beside the file: taken in only when its
  // records are whole and right, never read outside.
  static const std::string log = path + "-log";
  writeAll(path, data, size);
  writeLog(log, data, size);
  for (uint8_t flags : {uint8_t(1), uint8_t(0)})
    if (eqx_open_v2(&db, path.c_str(), flags) == 0) {
      eqxwalk::walkAll(&db, flags == 0, data, size);
      eqx_close_v2(&db);
    }
  unlink(log.c_str());
  // An input holding a log's head ("eQXlog2") is a file and its log: the
  // bytes before the head, and the head on. Every open, refresh and salvage
  // of the pair is refused or sound.
  static const std::string head("eQXlog2\0", 8);
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  if (const std::size_t cut = bytes.find(head); cut != std::string::npos && cut > 0) {
    writeAll(path, data, cut);
    writeLog(log, data + cut, size - cut);
    for (uint8_t flags : {uint8_t(1), uint8_t(0)})
      if (eqx_open_v2(&db, path.c_str(), flags) == 0) {
        eqxwalk::walkAll(&db, flags == 0, data, size);
        eqx_refresh(&db);
        eqxwalk::walkAll(&db, false, data, size);
        eqx_close_v2(&db);
      }
    salvageIsSound(path);
    unlink(log.c_str());
  }
  writeAll(path, data, size);
  salvageIsSound(path);
  static const std::string entry("eQXrep1\0", 8);
  if (const std::size_t at = bytes.find(entry); at != std::string::npos) layAsEntry(path, data + at, size - at);
  return 0;
}
