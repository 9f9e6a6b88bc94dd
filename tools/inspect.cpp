// eqx-inspect: looks inside a database file without changing it: the
// header, the tables and their record counts, a table's records as text,
// CSV or JSON, and the integrity walk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "eQX/eqx.h"

namespace {

enum Exit {
  kOk = 0, kUsage = 1, kMissing = 2, kNotDb = 3, kMismatch = 4, kDamaged = 5, kNoTable = 6, kInUse = 7
};

const char kHelp[] =
    "usage: eqx-inspect FILE [--table NAME [--format text|csv|json]] [--check]\n"
    "\n"
    "Shows what an eQX database file holds; the file is opened read-only and\n"
    "never changed.\n"
    "\n"
    "  FILE                  the header, the tables with their fields, and how many\n"
    "                        records each root list holds per table\n"
    "  --table NAME          the records of table NAME, one per line\n"
    "  --format FORMAT       text (default), csv (RFC 4180, with a header line)\n"
    "                        or json (one object per line)\n"
    "  --check               runs the integrity walk; problems go to standard error\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done, 1 bad command line, 2 no such file or unreadable,\n"
    "3 not an eQX database, 4 version or build mismatch, 5 damaged file,\n"
    "6 no such table, 7 in use by a writer (inspect a copy made with eqx_copy)\n";

// Closes the database when the tool is done with it.
struct OpenDb {
  eQX db{};
  bool open = false;
  ~OpenDb() {
    if (open) eqx_close_v2(&db);
  }
};

uint64_t word(const eQX &db, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, db.map + off, 8);
  return v;
}

const char *typeName(uint8_t t) {
  switch (t) {
    case EQX_TU8: return "u8";
    case EQX_TU16: return "u16";
    case EQX_TU32: return "u32";
    case EQX_TU64: return "u64";
    case EQX_TSTR: return "text";
    case 0: return "unset";
    default: return "unknown";
  }
}

// The field types, probed up to the first refused field number. Damage
// met on the way (code 16) is added to *damaged.
std::vector<uint8_t> fieldTypes(eQX *db, uint64_t tbl, bool *damaged) {
  std::vector<uint8_t> types;
  *damaged |= eqx_errGet(db) == EQX_ECORRUPT;
  for (unsigned f = 0; f < 256; f++) {
    uint8_t t = eqx_tfieldType(db, tbl, static_cast<uint8_t>(f));
    if (uint8_t code = eqx_errGet(db)) {
      *damaged |= code == EQX_ECORRUPT;
      break;
    }
    types.push_back(t);
  }
  return types;
}

// The records filed for table t in root list nol, in order.
std::vector<uint64_t> records(eQX *db, uint8_t nol, uint8_t t) {
  std::vector<uint64_t> out;
  uint64_t list = eqx_rlGetli(db, nol, t);
  eqx_iter it;
  if (list == 0 || eqx_liIterinit(db, list, &it) != 0) return out;
  for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) out.push_back(rec);
  return out;
}

// ---- escaping --------------------------------------------------------------

std::string textQuoted(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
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

std::string csvField(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' ')))
    return s;
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(const std::string &s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// JSON text: valid UTF-8 passes through; any other byte above 127 is read
// as the Latin-1 character of that value, so the output is always valid.
std::string jsonString(const std::string &s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8Length(s, i)) {
        o.append(s, i, n);
        i += n;
        continue;
      }
    }
    char b[8];
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(b, sizeof b, "\\u%04X", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
    i++;
  }
  return o + "\"";
}

// ---- commands --------------------------------------------------------------

int openChecked(const char *path, OpenDb *out) {
  switch (eqx_checkFile(path)) {
    case 1: std::fprintf(stderr, "eqx-inspect: %s: no such file, or not readable\n", path); return kMissing;
    case -1: std::fprintf(stderr, "eqx-inspect: %s: not an eQX database\n", path); return kNotDb;
    case -2: std::fprintf(stderr, "eqx-inspect: %s: unsupported format version\n", path); return kMismatch;
    case -3: std::fprintf(stderr, "eqx-inspect: %s: damaged: the file marks itself corrupted\n", path); return kDamaged;
    case -4:
      std::fprintf(stderr, "eqx-inspect: %s: written by an incompatible eQX build\n", path);
      return kMismatch;
    default: break;
  }
  eqx_logSetFile(stderr);  // the open says what is wrong with a refused file
  eqx_logSetLevel(100);
  bool ok = eqx_open_v2(&out->db, path, 1) == 0;
  eqx_logSetLevel(255);
  eqx_logSetFile(nullptr);
  if (!ok && out->db.err == EQX_EMAP) {  // the header passed: only the lock refuses now
    std::fprintf(stderr, "eqx-inspect: %s: in use by a writer; inspect a copy made with eqx_copy\n", path);
    return kInUse;
  }
  if (!ok) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: cannot be opened\n", path);
    return kDamaged;
  }
  out->open = true;
  return kOk;
}

int summary(const char *path, eQX *db) {
  const uint8_t *m = db->map;
  std::printf("file: %s\n", path);
  std::printf("version: %u\nwrite version: %u\ncompatibility: %u\n", m[4], m[5], m[6]);
  std::printf("dataEnd: %lu\nimage size: %lu\n", word(*db, 7), db->size);
  std::printf("tableIndex: %lu\nrootPage: %lu\n", word(*db, 15), word(*db, 23));
  std::vector<uint8_t> numbers;
  for (unsigned n = 1; n < 256 && eqx_tableLoc(db, static_cast<uint8_t>(n)) != 0; n++)
    numbers.push_back(static_cast<uint8_t>(n));
  std::printf("tables: %zu\n", numbers.size());
  bool damaged = false;
  for (uint8_t n : numbers) {
    uint64_t tbl = eqx_tableLoc(db, n);
    const char *name = eqx_tableName(db, tbl);
    std::vector<uint8_t> types = fieldTypes(db, tbl, &damaged);
    std::printf("  %u %s (%zu fields)\n", n, name ? textQuoted(name).c_str() : "(no name)", types.size());
    for (size_t f = 0; f < types.size(); f++) {
      const char *fname = eqx_tfieldName(db, tbl, static_cast<uint8_t>(f));
      std::printf("    %zu %s: %s", f, fname ? textQuoted(fname).c_str() : "(no name)", typeName(types[f]));
      if (std::strcmp(typeName(types[f]), "unknown") == 0) std::printf(" (%u)", types[f]);
      if (eqx_kiGet(db, tbl, static_cast<uint8_t>(f)) != 0) std::printf(", key index");
      std::printf("\n");
    }
    for (uint8_t nol = 0; nol < 2; nol++)
      std::printf("    root list %u: %zu records\n", nol, records(db, nol, n).size());
    damaged |= eqx_errGet(db) == EQX_ECORRUPT;
  }
  if (damaged) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: run with --check\n", path);
    return kDamaged;
  }
  return kOk;
}

std::string valueText(eQX *db, uint64_t rec, uint64_t tbl, uint8_t f, uint8_t type, bool *isNull) {
  *isNull = false;
  if (type == EQX_TSTR) {
    const char *s = eqx_dataGetS(db, rec, tbl, f);
    *isNull = s == nullptr;
    return s ? s : "";
  }
  if (type >= EQX_TU8 && type <= EQX_TU64) return std::to_string(eqx_dataGetU64(db, rec, tbl, f));
  *isNull = true;
  return "";
}

int dumpTable(const char *path, eQX *db, const char *name, const std::string &format) {
  uint8_t n = eqx_tableFind(db, name);
  if (n == 0) {
    std::fprintf(stderr, "eqx-inspect: %s: no table named %s\n", path, textQuoted(name).c_str());
    return kNoTable;
  }
  uint64_t tbl = eqx_tableLoc(db, n);
  bool damaged = false;
  std::vector<uint8_t> types = fieldTypes(db, tbl, &damaged);
  std::vector<std::string> names;
  for (size_t f = 0; f < types.size(); f++) {
    const char *fn = eqx_tfieldName(db, tbl, static_cast<uint8_t>(f));
    names.push_back(fn ? fn : "field" + std::to_string(f));
  }
  if (format == "csv") {
    for (size_t f = 0; f < names.size(); f++) std::printf("%s%s", f ? "," : "", csvField(names[f]).c_str());
    std::printf("\r\n");
  }
  std::set<uint64_t> seen;  // a record filed twice is shown once
  for (uint8_t nol = 0; nol < 2; nol++)
    for (uint64_t rec : records(db, nol, n)) {
      if (!seen.insert(rec).second) continue;
      std::string line;
      for (size_t f = 0; f < types.size(); f++) {
        bool isNull;
        const auto field = static_cast<uint8_t>(f);
        std::string v = valueText(db, rec, tbl, field, types[f], &isNull);
        const bool text = types[f] == EQX_TSTR;
        if (format == "csv") {
          line += (f ? "," : "") + csvField(v);
        } else if (format == "json") {
          line += (f ? "," : "{") + jsonString(names[f]) + ":" +
                  (isNull ? "null" : text ? jsonString(v) : v);
        } else {
          line += (f ? " " : "") + names[f] + "=" + (isNull ? "null" : text ? textQuoted(v) : v);
        }
      }
      if (format == "json") line += types.empty() ? "{}" : "}";
      std::printf("%s%s", line.c_str(), format == "csv" ? "\r\n" : "\n");
    }
  if ((eqx_errGet(db) == EQX_ECORRUPT) | damaged) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: run with --check\n", path);
    return kDamaged;
  }
  return kOk;
}

int check(const char *path, eQX *db) {
  eqx_logSetFile(stderr);
  eqx_logSetLevel(100);
  int32_t r = eqx_verify(db);
  eqx_logSetLevel(255);
  eqx_logSetFile(nullptr);
  if (r == 0) {
    std::printf("%s: sound\n", path);
    return kOk;
  }
  std::printf("%s: %d problem%s found\n", path, -r, r == -1 ? "" : "s");
  return kDamaged;
}

// The log announces its first change on standard output; keep that notice
// out of the tool's output, which may be CSV or JSON.
void silenceLog() {
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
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

int usage(const char *why) {
  std::fprintf(stderr, "eqx-inspect: %s\n(try eqx-inspect --help)\n", why);
  return kUsage;
}

}  // namespace

int main(int argc, char **argv) {
  silenceLog();
  const char *path = nullptr, *table = nullptr;
  std::string format;
  bool doCheck = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return kOk;
    } else if (a == "--version") {
      std::printf("eqx-inspect %s\n", eqx_version());
      return kOk;
    } else if (a == "--table" || a == "--format") {
      if (i + 1 >= argc) return usage((a + " needs a value").c_str());
      if (a == "--table")
        table = argv[++i];
      else
        format = argv[++i];
    } else if (a == "--check") {
      doCheck = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      return usage("only one FILE can be inspected");
    }
  }
  if (path == nullptr) return usage("no FILE given");
  if (!format.empty() && format != "text" && format != "csv" && format != "json")
    return usage(("unknown format '" + format + "' (text, csv or json)").c_str());
  if (!format.empty() && table == nullptr) return usage("--format goes with --table");
  if (format.empty()) format = "text";

  OpenDb db;
  if (int r = openChecked(path, &db)) return r;
  if (doCheck) {
    if (int r = check(path, &db.db)) return r;
    if (table == nullptr) return kOk;
  }
  if (table != nullptr) return dumpTable(path, &db.db, table, format);
  return summary(path, &db.db);
}
