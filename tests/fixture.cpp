// Shared test fixture: implementation.
#include "fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace eqxt {

LogCapture::LogCapture(uint8_t level) : f_(std::tmpfile()) {
  eqx_logSetLevel(255);  // keep the switch-over notices out of both sinks
  eqx_logSetFile(f_);
  eqx_logSetLevel(level);
}

LogCapture::~LogCapture() {
  eqx_logSetLevel(255);
  eqx_logSetFile(stdout);
  if (f_) std::fclose(f_);
}

std::string LogCapture::text() const {
  std::string out;
  if (f_ == nullptr) return out;
  std::fflush(f_);
  long end = std::ftell(f_);
  std::rewind(f_);
  out.resize(static_cast<size_t>(end));
  size_t got = std::fread(out.data(), 1, out.size(), f_);
  out.resize(got);
  std::fseek(f_, 0, SEEK_END);
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void LogCapture::clear() {
  if (f_ == nullptr) return;
  std::fflush(f_);
  if (ftruncate(fileno(f_), 0) == 0) std::rewind(f_);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "eqx-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int openDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

}  // namespace eqxt

// Quiet by default: tests that look at the log capture it.
namespace {
struct QuietLog {
  QuietLog() { eqx_logSetLevel(255); }
} quietLog;
}  // namespace
