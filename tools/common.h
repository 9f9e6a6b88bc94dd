// What the tools share: type names, the quoted text of dumps and views and
// its reading back, UTF-8 checks, and a database handle that closes itself.
#ifndef EQX_TOOLS_COMMON_H
#define EQX_TOOLS_COMMON_H

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eQX/eqx.h"

namespace eqxtool {

// Closes the database when the tool is done with it.
struct OpenDb {
  eQX db{};
  bool open = false;
  OpenDb() = default;
  OpenDb(const OpenDb &) = delete;
  OpenDb &operator=(const OpenDb &) = delete;
  ~OpenDb() {
    if (open) eqx_close_v2(&db);
  }
};

// The kinds of bytes of --space and its map: the library's block kinds in
// their order (EQX_BHEADER first), then unreachable and slack.
struct SpaceKind {
  const char *name;
  std::uint64_t eqx_space::*bytes;
  const char *colour;
};
inline constexpr SpaceKind kSpaceKinds[] = {
    {"header", &eqx_space::header, "#1f77b4"},
    {"catalog", &eqx_space::catalog, "#ff7f0e"},
    {"table records", &eqx_space::tableRecords, "#9467bd"},
    {"names", &eqx_space::names, "#8c564b"},
    {"record heads", &eqx_space::recordHeads, "#2ca02c"},
    {"data blocks", &eqx_space::dataBlocks, "#17becf"},
    {"texts", &eqx_space::texts, "#bcbd22"},
    {"list pages", &eqx_space::listPages, "#e377c2"},
    {"tree pages", &eqx_space::treePages, "#393b79"},
    {"root page", &eqx_space::rootPage, "#637939"},
    {"key indexes", &eqx_space::keyIndexes, "#e7ba52"},
    {"free space", &eqx_space::freeBlocks, "#c7e9c0"},
    {"free lists", &eqx_space::freeLists, "#74c476"},
    {"unreachable", &eqx_space::unreachable, "#d62728"},  // the warning colour
    {"slack past the cursor", &eqx_space::slack, "#d9d9d9"},
};
static_assert(sizeof kSpaceKinds / sizeof kSpaceKinds[0] == EQX_BFREELIST + 2, "one entry a kind");

// The type names of dumps, views and --types; "unset" for a field without one.
inline const char *typeName(std::uint8_t t) {
  switch (t) {
    case EQX_TU8: return "u8";
    case EQX_TU16: return "u16";
    case EQX_TU32: return "u32";
    case EQX_TU64: return "u64";
    case EQX_TSTR: return "text";
    case EQX_TS8: return "s8";
    case EQX_TS16: return "s16";
    case EQX_TS32: return "s32";
    case EQX_TS64: return "s64";
    case EQX_TF64: return "f64";
    case EQX_TBYTES: return "bytes";
    case 0: return "unset";
    default: return "unknown";
  }
}

// The type code of a name ("str" is accepted for text), or -1.
inline int typeCode(const std::string &name) {
  for (std::uint8_t t : {EQX_TU8, EQX_TU16, EQX_TU32, EQX_TU64, EQX_TSTR, EQX_TS8, EQX_TS16, EQX_TS32, EQX_TS64, EQX_TF64,
                         EQX_TBYTES})
    if (name == typeName(t)) return t;
  if (name == "str") return EQX_TSTR;
  if (name == "unset") return 0;
  return -1;
}

// True for the signed and floating-point types, whose values the library
// parses from their text (decimal integers, or what strtod takes).
inline bool isStrictType(std::uint8_t t) { return t >= EQX_TS8 && t <= EQX_TF64; }

// True when text is a whole value of the signed or floating-point type t,
// as the library parses it; *what says what one is.
inline bool strictValue(std::uint8_t t, const std::string &text, std::string *what) {
  if (t == EQX_TF64) {
    *what = "a number (f64)";
    if (text.empty() || text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r')) return false;
    char *end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
  }
  const int bits = t == EQX_TS8 ? 8 : t == EQX_TS16 ? 16 : t == EQX_TS32 ? 32 : 64;
  const long long lo = bits == 64 ? LLONG_MIN : -(1LL << (bits - 1)), hi = bits == 64 ? LLONG_MAX : (1LL << (bits - 1)) - 1;
  *what = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + " (" + typeName(t) + ")";
  long long v;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && v >= lo && v <= hi;
}

// The largest value a number type holds.
inline std::uint64_t typeMax(std::uint8_t t) {
  switch (t) {
    case EQX_TU8: return 0xFF;
    case EQX_TU16: return 0xFFFF;
    case EQX_TU32: return 0xFFFFFFFFu;
    default: return UINT64_MAX;
  }
}

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0.
inline std::size_t utf8Length(const std::string &s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// A text in double quotes: valid UTF-8 as it is; quotes and backslashes
// escaped, \n \t \r, and every other control byte or byte of an invalid
// sequence as \xHH, so that any bytes read back (unquote) as they were.
inline std::string quoted(const std::string &s) {
  std::string o = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = utf8Length(s, i)) {
        o.append(s, i, n);
        i += n;
        continue;
      }
    }
    i++;
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c == '\r') {
      o += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// Reads a quoted text at s[*pos] (the opening quote) into *out and moves
// *pos past the closing one; false with *pos at the fault. \x00 only with
// allowZero (a byte string's value): a text cannot hold a zero byte.
inline bool unquote(const std::string &s, std::size_t *pos, std::string *out, bool allowZero = false) {
  std::size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return false;
  out->clear();
  for (i++; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= s.size()) break;
    switch (s[i]) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        auto hex = [&](std::size_t k) -> int {
          if (k >= s.size()) return -1;
          const char h = s[k];
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          return -1;
        };
        const int hi = hex(i + 1), lo = hex(i + 2);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0 && !allowZero)) {
          *pos = i;
          return false;
        }
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: *pos = i; return false;
    }
  }
  *pos = i;
  return false;
}

// Standard base64 (RFC 4648, with padding): how JSON and CSV views show a
// byte string.
inline std::string base64(const std::string &in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  o.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < 3; k++) w = w << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; k++) o += k <= n ? kDigits[(w >> (18 - 6 * k)) & 63] : '=';
  }
  return o;
}

// A decimal number of at most max; false for anything else.
inline bool parseNumber(const std::string &s, std::uint64_t max, std::uint64_t *v) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (n > max) return false;
  *v = n;
  return true;
}

// --help and --version, alike in every tool: true when a was one of them
// (its answer printed).
inline bool answered(const std::string &a, const char *tool, const char *help) {
  if (a == "--help" || a == "-h") {
    std::fputs(help, stdout);
    return true;
  }
  if (a == "--version") {
    std::printf("%s %s\n", tool, eqx_version());
    return true;
  }
  return false;
}

// A refused command line: why, and where to look; the usage status, 1.
inline int usage(const char *tool, const std::string &why) {
  std::fprintf(stderr, "%s: %s\n(try %s --help)\n", tool, why.c_str(), tool);
  return 1;
}

// The library announces its first log change on standard output; keep that
// notice out of the tools' output, which may be CSV, JSON or a dump.
inline void silenceLog() {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  if (saved >= 0 && null >= 0) dup2(null, 1);
  eqx_logSetLevel(255);
  eqx_logSetFile(nullptr);
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (null >= 0) close(null);
}

}  // namespace eqxtool

#endif
