// Shared test fixture: implementation.
#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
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

// The library is pointed back at stdout before the stream closes, so it never keeps a closed one.
// The level ends at 255 whatever it was before, so an inner capture that ends also silences an
// outer one.
LogCapture::~LogCapture() {
  eqx_logSetLevel(255);
  eqx_logSetFile(stdout);
  if (f_) std::fclose(f_);
}

// The position after the flush is the log's length. Reading moves it, so the final seek returns to
// the end, where the library's next line must go.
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
  // Without the rewind the next write would land at the old offset and leave a gap of zero bytes
  // before it.
  if (ftruncate(fileno(f_), 0) == 0) std::rewind(f_);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "eqx-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(dir_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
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

std::vector<std::string> Outcome::lines() const {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

void execIn(const std::string &cwd, const std::string &bin, const std::vector<std::string> &args) {
  if (chdir(cwd.c_str()) != 0) _exit(127);
  // execv takes pointers to non-const characters, so the arguments are copied; own must not change
  // once argv points into it.
  std::vector<std::string> own(args);
  std::string path = bin;
  std::vector<char *> argv{path.data()};
  for (std::string &a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  // _exit skips the exit handlers and stream buffers inherited from the parent, which would
  // otherwise run or be written twice.
  _exit(127);
}

Outcome runProgram(const std::string &bin, const std::vector<std::string> &args,
                   const std::string &cwd, bool leaksAllowed, const std::string &input) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    int in = open(input.c_str(), O_RDONLY);
    dup2(in, 0);
    if (leaksAllowed) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execIn(cwd, bin, args);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  // Both pipes are drained together, so a child that fills one while the other is idle cannot
  // block. The loop ends when both have reached end of file.
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; k++) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, size_t(n));
      } else {
        close(fds[k].fd);
        // poll ignores negative descriptors, so a finished pipe no longer wakes the loop.
        fds[k].fd = -1;
        open--;
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The count includes the entries "." and ".." and the descriptor opendir holds, so compare two
// counts rather than reading one as exact.
int openDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

std::string writeVariant(const TempDir &dir, const std::string &name, std::string bytes, size_t at, const void *value,
                         size_t n) {
  // bytes is a by-value copy, so the caller's image stays intact; at + n must not exceed its size.
  std::memcpy(&bytes[at], value, n);
  writeFile(dir.path(name), bytes);
  return dir.path(name);
}

}  // namespace eqxt

// Quiet by default: tests that look at the log capture it.
namespace {
struct QuietLog {
  QuietLog() { eqx_logSetLevel(255); }
} quietLog;
}  // namespace
