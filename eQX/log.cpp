// eQX/log: the process-wide diagnostic sink and minimum level.
// A dropped message costs one comparison; a written one is flushed at once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace {
constexpr const char kMod[] = "eQX/log";

// All bits set: standard output, not yet resolved.
FILE *const kUnresolved = reinterpret_cast<FILE *>(~static_cast<std::uintptr_t>(0));
FILE *g_sink = kUnresolved;

inline FILE *sink() {
  if (g_sink == kUnresolved) g_sink = stdout;
  return g_sink;
}
}  // namespace

namespace eqx {
std::uint8_t g_logLevel = 1;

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
  g_sink = f;
}

uint8_t eqx_logGetLevel(void) { return eqx::g_logLevel; }

void eqx_logSetLevel(uint8_t lvl) {
  eqx_log_(kMod, __LINE__, 1, "LOG: Changed log level to %u\n", unsigned(lvl));
  eqx::g_logLevel = lvl;
}

void eqx_log_(const char *src, int32_t line, uint8_t lvl, const char *fmt, ...) {
  FILE *out = sink();
  if (lvl < eqx::g_logLevel || out == nullptr) return;
  std::fprintf(out, "%8.8s:%-4d| ", src, static_cast<int>(line));
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fflush(out);
}

void eqx_slog(uint8_t lvl, const char *fmt, ...) {
  FILE *out = sink();
  if (lvl < eqx::g_logLevel || out == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out, fmt, ap);
  va_end(ap);
  std::fflush(out);
}

}  // extern "C"
