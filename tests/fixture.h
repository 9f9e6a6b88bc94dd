// Shared test fixture: log capture, scratch directories, databases that
// close themselves, and little-endian word access to an image.
#ifndef EQX_TESTS_FIXTURE_H
#define EQX_TESTS_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "eQX/eqx.h"

namespace eqxt {

// Sanitizer builds reserve address space of their own: tests that limit it
// skip there.
#if defined(__has_feature)
#define EQXT_FEATURE(x) __has_feature(x)
#else
#define EQXT_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || EQXT_FEATURE(address_sanitizer)
inline constexpr bool kAsan = true;
#else
inline constexpr bool kAsan = false;
#endif
#if defined(__SANITIZE_THREAD__) || EQXT_FEATURE(thread_sanitizer)
inline constexpr bool kTsan = true;
#else
inline constexpr bool kTsan = false;
#endif

// Free space structures' sizes, as the README's format tables give them.
constexpr uint64_t kFreeDirectory = 1240, kFreePage = 536, kFreeTables = 6144;

// Sends the library's log to a temporary stream for the object's lifetime.
class LogCapture {
 public:
  explicit LogCapture(uint8_t level = 0);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string text() const;          // everything logged so far
  std::vector<std::string> lines() const;  // split at line ends
  bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
  void clear();

 private:
  FILE *f_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  const std::filesystem::path &dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A database from eqx_open, closed when the object goes.
class Db {
 public:
  explicit Db(const char *path = nullptr) : db_(eqx_open(path)) {}
  ~Db() {
    if (db_) eqx_close(db_);
  }
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;
  eQX *get() const { return db_; }
  eQX *operator->() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close() {
    if (db_) eqx_close(db_);
    db_ = nullptr;
  }

 private:
  eQX *db_;
};

// A new table of the given fields (type, name); its number, and its record
// in *tbl.
struct FieldSpec {
  uint8_t type;
  const char *name;
};
inline uint8_t makeTable(eQX *db, const char *name, const std::vector<FieldSpec> &fields, uint64_t *tbl) {
  const uint8_t t = eqx_tableMk(db, static_cast<uint8_t>(fields.size()), name);
  *tbl = eqx_tableLoc(db, t);
  for (size_t f = 0; f < fields.size(); f++)
    eqx_tfieldSet(db, *tbl, static_cast<uint8_t>(f), fields[f].type, fields[f].name);
  return t;
}

inline uint64_t get64(const eQX *db, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, db->map + off, 8);
  return v;
}
inline void put64(eQX *db, uint64_t off, uint64_t v) { std::memcpy(db->map + off, &v, 8); }
inline uint64_t dataEnd(const eQX *db) { return get64(db, 7); }

// Lowers the file size limit for its lifetime, with SIGXFSZ ignored so that
// a write past it fails with EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// A program run to its end: exit status (128 + signal when killed), and
// what it wrote to standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines() const;  // standard output split at line ends
};

// In a child process: runs bin with args in directory cwd; never returns
// (exit status 127 when it cannot).
[[noreturn]] void execIn(const std::string &cwd, const std::string &bin, const std::vector<std::string> &args);

// Runs bin with args in directory cwd, standard input from the file input. A run
// that fails on purpose may keep what it opened: leaks then do not count.
Outcome runProgram(const std::string &bin, const std::vector<std::string> &args,
                   const std::string &cwd, bool leaksAllowed = false, const std::string &input = "/dev/null");

// bytes with n of them from at on replaced by value's, written to the file
// name in dir: its path. For damaged variants of a good file.
std::string writeVariant(const TempDir &dir, const std::string &name, std::string bytes, size_t at, const void *value,
                         size_t n);

// Whole-file helpers for building and checking files byte by byte.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
uint64_t fileSize(const std::string &path);
int openDescriptors();  // entries of /proc/self/fd

}  // namespace eqxt

#endif
