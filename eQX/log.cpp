// eQX/log: the process-wide diagnostic sink and minimum level.
// A dropped message costs one comparison; a written line is one write.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal.h"

namespace {
constexpr const char kMod[] = "eQX/log";

// All bits set: standard output, not yet resolved. The stream stdout is not
// a constant, so the first use resolves it, once, whichever thread comes.
FILE *const kUnresolved = reinterpret_cast<FILE *>(~static_cast<std::uintptr_t>(0));
std::atomic<FILE *> g_sink{kUnresolved};

FILE *sink() {
  FILE *f = g_sink.load(std::memory_order_acquire);
  if (f != kUnresolved) return f;
  g_sink.compare_exchange_strong(f, stdout, std::memory_order_acq_rel);
  return g_sink.load(std::memory_order_acquire);
}

bool dropped(std::uint8_t lvl) {
  return lvl < eqx::g_logLevel.load(std::memory_order_relaxed);
}

// Formats prefix and message into one buffer and hands it to the stream in
// one call, so that lines of different threads never interleave and an
// unbuffered sink gets each line in one write.
void emit(FILE *out, const char *prefix, int plen, const char *fmt, va_list ap) {
  char small[512];
  if (plen < 0) plen = 0;
  if (static_cast<size_t>(plen) >= sizeof small) plen = sizeof small - 1;
  std::memcpy(small, prefix, static_cast<size_t>(plen));
  va_list again;
  va_copy(again, ap);
  const int mlen = std::vsnprintf(small + plen, sizeof small - plen, fmt, ap);
  if (mlen < 0) {
    va_end(again);
    return;
  }
  const size_t total = static_cast<size_t>(plen) + static_cast<size_t>(mlen);
  if (total < sizeof small) {
    std::fwrite(small, 1, total, out);
  } else {
    std::unique_ptr<char[]> big(new (std::nothrow) char[total + 1]);
    if (big) {
      std::memcpy(big.get(), prefix, static_cast<size_t>(plen));
      std::vsnprintf(big.get() + plen, static_cast<size_t>(mlen) + 1, fmt, again);
      std::fwrite(big.get(), 1, total, out);
    }
  }
  va_end(again);
  std::fflush(out);
}
}  // namespace

namespace eqx {
std::atomic<std::uint8_t> g_logLevel{1};

namespace {
// EQX_LOG_LEVEL (a number 0 to 255) sets the initial level without a
// notice, before the library logs anything; anything else is ignored.
bool levelFromEnvironment(const char *v, std::uint8_t *lvl) {
  if (v == nullptr || *v == '\0') return false;
  unsigned n = 0;
  for (const char *c = v; *c; c++) {
    if (*c < '0' || *c > '9' || c - v >= 3) return false;
    n = n * 10 + static_cast<unsigned>(*c - '0');
  }
  if (n > 255) return false;
  *lvl = static_cast<std::uint8_t>(n);
  return true;
}

// Before any other initialiser of the program can log (priority 101 runs
// ahead of every ordinary static constructor), so that the variable never
// overrides a level the program sets itself.
__attribute__((constructor(101))) void readEnvironmentLevel() {
  std::uint8_t lvl;
  if (levelFromEnvironment(std::getenv("EQX_LOG_LEVEL"), &lvl))
    g_logLevel.store(lvl, std::memory_order_relaxed);
}
}  // namespace

void assertFail(const char *mod, int line, const char *func, const char *expr) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", mod, line, func, expr);
  std::fflush(stderr);
  std::abort();
}
}  // namespace eqx

extern "C" {

FILE *eqx_logGetFile(void) { return sink(); }

void eqx_logSetFile(FILE *f) {
  eqx_log_(kMod, __LINE__, 1, "LOG: Set new log file\n");
  g_sink.store(f, std::memory_order_release);
}

void eqx_logSet(FILE *f, uint8_t lvl) {
  g_sink.store(f, std::memory_order_release);
  eqx::g_logLevel.store(lvl, std::memory_order_relaxed);
}

uint8_t eqx_logGetLevel(void) { return eqx::g_logLevel.load(std::memory_order_relaxed); }

void eqx_logSetLevel(uint8_t lvl) {
  eqx_log_(kMod, __LINE__, 1, "LOG: Changed log level to %u\n", unsigned(lvl));
  eqx::g_logLevel.store(lvl, std::memory_order_relaxed);
}

void eqx_log_(const char *src, int32_t line, uint8_t lvl, const char *fmt, ...) {
  if (dropped(lvl)) return;
  FILE *out = sink();
  if (out == nullptr) return;
  char prefix[64];
  const int plen = std::snprintf(prefix, sizeof prefix, "%8.8s:%-4d| ", src, static_cast<int>(line));
  va_list ap;
  va_start(ap, fmt);
  emit(out, prefix, plen, fmt, ap);
  va_end(ap);
}

void eqx_slog(uint8_t lvl, const char *fmt, ...) {
  if (dropped(lvl)) return;
  FILE *out = sink();
  if (out == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  emit(out, "", 0, fmt, ap);
  va_end(ap);
}

}  // extern "C"
