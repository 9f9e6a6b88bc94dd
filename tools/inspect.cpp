// eqx-inspect: looks inside a database file without changing it: the
// header, the tables and their record counts, a table's records as text,
// CSV or JSON, the integrity walk, where the bytes go, and a whole dump.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.h"
#include "map.h"

#ifdef EQX_HAVE_SQL
#include <unistd.h>

#include "eqx_sqlite.h"
#endif

namespace {

using eqxtool::OpenDb;
using eqxtool::quoted;
using eqxtool::typeName;
using LocNumbers = std::unordered_map<uint64_t, uint64_t>;

enum Exit {
  kOk = 0, kUsage = 1, kMissing = 2, kNotDb = 3, kMismatch = 4, kDamaged = 5, kNoTable = 6, kInUse = 7, kNoMap = 8,
  kSqlRefused = 9
};

const char kHelp[] =
    "usage: eqx-inspect FILE [--table NAME [--format text|csv|json|jsonl]]\n"
    "                        [--find TABLE.FIELD=VALUE | --range TABLE.FIELD LO [HI] |\n"
    "                         --null TABLE.FIELD [--format ...]]\n"
    "                        [--count TABLE]\n"
    "                        [--sql QUERY [--format text|csv|json|jsonl]]\n"
    "                        [--check [--max-problems N]] [--dump]\n"
    "                        [--space [--format text|json] [--svg OUT.svg [--force]]]\n"
    "\n"
    "Shows what an eQX database file holds; the file is opened read-only and\n"
    "never changed.\n"
    "\n"
    "  FILE                  the header, the tables with their fields and key\n"
    "                        indexes, and how many records each root list holds\n"
    "  --table NAME          the records of table NAME, one per line\n"
    "  --find TABLE.FIELD=VALUE\n"
    "                        the records whose field holds VALUE (the field is the\n"
    "                        name after the last dot), as --table shows them:\n"
    "                        through the field's key index in key order when it has\n"
    "                        one, else a scan of every record in filing order; a\n"
    "                        number field's VALUE is a number (anything else is\n"
    "                        refused)\n"
    "  --range TABLE.FIELD LO [HI]\n"
    "                        the same for values from LO to HI, both included:\n"
    "                        numbers by value, texts and byte strings by bytes; - for\n"
    "                        LO or HI is no bound, and HI may be left out where an\n"
    "                        option or nothing follows\n"
    "  --null TABLE.FIELD    the records whose field holds no value (a number marked\n"
    "                        absent, a text field without a text), in filing order\n"
    "  --count TABLE         the number of records of TABLE\n"
    "  --sql QUERY           the rows of an SQL query (SQLite's), every table of FILE\n"
    "                        under its own name; the file is only read\n"
    "  --format FORMAT       text (default; valid UTF-8 as it is, other bytes as \\xHH),\n"
    "                        csv (RFC 4180 with a header line; a record without a\n"
    "                        text is an empty field, an empty text is \"\"),\n"
    "                        json (one array, one record per line) or jsonl (one\n"
    "                        object per line); with --space: text or json. A byte\n"
    "                        string is quoted in text, base64 (RFC 4648) in csv and\n"
    "                        json; an absent value is null (csv: an empty field)\n"
    "  --check               runs the integrity walk: the problems on standard error,\n"
    "                        named by table, record and field, then a count\n"
    "  --max-problems N      shows at most N problems (default 100, 0 for all)\n"
    "  --space               where the file's bytes go: by kind and by table\n"
    "  --svg OUT.svg         with --space, also a map of the file: its bytes along\n"
    "                        the offset, coloured by kind; never over an existing\n"
    "                        file unless --force\n"
    "  --dump                the whole database as text that eqx-load reads back\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done, 1 bad command line, 2 no such file or unreadable,\n"
    "3 not an eQX database, 4 version or build mismatch, 5 damaged file,\n"
    "6 no such table, 7 cannot be read beside its writer (inspect a copy made with eqx_copy),\n"
    "8 the map cannot be written (it exists, without --force), 9 the SQL was refused\n";

uint64_t word(const eQX &db, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, db.map + off, 8);
  return v;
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

// The table numbers in use, in order.
std::vector<uint8_t> tableNumbers(eQX *db) {
  std::vector<uint8_t> numbers;
  for (unsigned n = 1; n < 256 && eqx_tableLoc(db, static_cast<uint8_t>(n)) != 0; n++)
    numbers.push_back(static_cast<uint8_t>(n));
  return numbers;
}

// A table by what a user knows of it: its name, else its number.
std::string tableLabel(eQX *db, unsigned n) {
  const uint64_t tbl = n ? eqx_tableLoc(db, static_cast<uint8_t>(n)) : 0;
  const char *name = tbl ? eqx_tableName(db, tbl) : nullptr;
  (void)eqx_errGet(db);
  return name ? "table " + quoted(name) : "table " + std::to_string(n);
}

// A field of table n: its number, and its name when it has one.
std::string fieldLabel(eQX *db, unsigned n, unsigned f) {
  const uint64_t tbl = n ? eqx_tableLoc(db, static_cast<uint8_t>(n)) : 0;
  const char *name = tbl ? eqx_tfieldName(db, tbl, static_cast<uint8_t>(f)) : nullptr;
  (void)eqx_errGet(db);
  return "field " + std::to_string(f) + (name ? " " + quoted(name) : "");
}

// ---- escaping --------------------------------------------------------------

// CSV: quoted when it holds a separator, a quote, a line break or edge
// blanks, and always when empty (an absent text is the empty field).
std::string csvField(const std::string &s, bool absent);
std::string jsonString(const std::string &s);

// One value of a row as the views show it: a number's text, a text, or
// bytes (shown quoted in text, base64 in CSV and JSON).
struct Cell {
  std::string value;
  bool null = false, text = false, bytes = false;
};

// Rows in one of the formats: text (name=value pairs), csv (a header line,
// then RFC 4180 lines), json (one array) or jsonl (an object a line).
class Rows {
 public:
  Rows(const std::string &format, const std::vector<std::string> &names) : format_(format), names_(names) {
    if (format_ == "csv") {
      for (size_t f = 0; f < names_.size(); f++) std::printf("%s%s", f ? "," : "", csvField(names_[f], false).c_str());
      std::printf("\r\n");
    }
    if (format_ == "json") std::printf("[");
  }
  void row(const std::vector<Cell> &cells) {
    const bool json = format_ == "json" || format_ == "jsonl";
    count_++;
    std::string line;
    for (size_t f = 0; f < cells.size(); f++) {
      const Cell &c = cells[f];
      const std::string v = c.bytes && format_ != "text" ? eqxtool::base64(c.value) : c.value;  // JSON and CSV hold no raw bytes
      const bool text = c.text || c.bytes;
      if (format_ == "csv") {
        line += (f ? "," : "") + csvField(v, c.null);
      } else if (json) {
        // JSON has no infinities or NaN: those floats are strings.
        const bool word = v.find_first_of("in") != std::string::npos;
        line += (f ? "," : "{") + jsonString(names_[f]) + ":" + (c.null ? "null" : text || word ? jsonString(v) : v);
      } else {
        line += (f ? " " : "") + names_[f] + "=" + (c.null ? "null" : text ? quoted(v) : v);
      }
    }
    if (json) line += cells.empty() ? "{}" : "}";
    if (format_ == "json") line = (count_ > 1 ? ",\n" : "\n") + line;
    std::printf("%s%s", line.c_str(), format_ == "csv" ? "\r\n" : format_ == "json" ? "" : "\n");
  }
  void end() {
    if (format_ == "json") std::printf("%s]\n", count_ == 0 ? "" : "\n");
  }

 private:
  std::string format_;
  std::vector<std::string> names_;
  size_t count_ = 0;
};

std::string csvField(const std::string &s, bool absent) {
  if (absent) return "";
  if (!s.empty() && s.find_first_of(",\"\r\n") == std::string::npos && s.front() != ' ' && s.back() != ' ')
    return s;
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// JSON text: valid UTF-8 passes through; any other byte above 127 is read
// as the Latin-1 character of that value, so the output is always valid.
std::string jsonString(const std::string &s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = eqxtool::utf8Length(s, i)) {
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


// Share of the allocated image (past the header) that no structure names;
// a lost rootPage or tableIndex leaves most of it so.
bool mostlyUnreachable(const eqx_space &s, double *share) {
  const uint64_t body = s.allocated > s.header ? s.allocated - s.header : 0;
  *share = body ? 100.0 * double(s.unreachable) / double(body) : 0;
  return body != 0 && s.unreachable * 2 > body;
}

std::string unreachableWarning(const eqx_space &s, double share) {
  char b[200];
  std::snprintf(b, sizeof b,
                "%.1f%% of the allocated image (%" PRIu64 " of %" PRIu64
                " bytes) is named by no structure (a lost rootPage or tableIndex does this)",
                share, s.unreachable, s.allocated);
  return b;
}

int summary(const char *path, eQX *db) {
  const uint8_t *m = db->map;
  std::printf("file: %s\n", path);
  std::printf("version: %u\nwrite version: %u\ncompatibility: %u\n", m[4], m[5], m[6]);
  std::printf("dataEnd: %lu\nimage size: %lu\n", word(*db, 7), db->size);
  std::printf("tableIndex: %lu\nrootPage: %lu\n", word(*db, 15), word(*db, 23));
  std::vector<uint8_t> numbers = tableNumbers(db);
  std::printf("tables: %zu\n", numbers.size());
  bool damaged = false;
  for (uint8_t n : numbers) {
    uint64_t tbl = eqx_tableLoc(db, n);
    const char *name = eqx_tableName(db, tbl);
    std::vector<uint8_t> types = fieldTypes(db, tbl, &damaged);
    std::printf("  %u %s (%zu fields)\n", n, name ? quoted(name).c_str() : "(no name)", types.size());
    for (size_t f = 0; f < types.size(); f++) {
      const char *fname = eqx_tfieldName(db, tbl, static_cast<uint8_t>(f));
      std::printf("    %zu %s: %s", f, fname ? quoted(fname).c_str() : "(no name)", typeName(types[f]));
      if (std::strcmp(typeName(types[f]), "unknown") == 0) std::printf(" (%u)", types[f]);
      if (eqx_kiGet(db, tbl, static_cast<uint8_t>(f)) != 0) std::printf(", key index");
      std::printf("\n");
    }
    for (uint8_t nol = 0; nol < 2; nol++)
      std::printf("    root list %u: %zu records\n", nol, records(db, nol, n).size());
    damaged |= eqx_errGet(db) == EQX_ECORRUPT;
  }
  eqx_space space;
  eqx_spaceOf(db, &space);
  double share;
  if (mostlyUnreachable(space, &share)) {
    std::fprintf(stderr, "eqx-inspect: %s: warning: %s\n", path, unreachableWarning(space, share).c_str());
    damaged = true;
  }
  if (damaged) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: run with --check\n", path);
    return kDamaged;
  }
  return kOk;
}

std::string valueText(eQX *db, uint64_t rec, uint64_t tbl, uint8_t f, uint8_t type, bool *isNull) {
  *isNull = false;
  if (type == EQX_TBYTES) {  // every byte, zero bytes too
    uint32_t len = 0;
    const void *p = eqx_dataGetB(db, rec, tbl, f, &len);
    *isNull = p == nullptr;
    return p ? std::string(static_cast<const char *>(p), len) : "";
  }
  if (type == EQX_TSTR) {
    const char *s = eqx_dataGetS(db, rec, tbl, f);
    *isNull = s == nullptr;
    return s ? s : "";
  }
  if (((type >= EQX_TU8 && type <= EQX_TU64) || (type >= EQX_TS8 && type <= EQX_TF64)) &&
      eqx_dataIsNull(db, rec, tbl, f) == 1) {  // absent
    *isNull = true;
    return "";
  }
  if (type >= EQX_TU8 && type <= EQX_TU64) return std::to_string(eqx_dataGetU64(db, rec, tbl, f));
  if (type >= EQX_TS8 && type <= EQX_TF64) {  // decimal, or a double's shortest text
    const char *s = eqx_dataGetS(db, rec, tbl, f);
    *isNull = s == nullptr;
    return s ? s : "";
  }
  *isNull = true;
  return "";
}

// Which records of a table a --table, --find, --range or --null view shows:
// every record (each once, in filing order), those whose field holds a value
// in [lo, hi] (through the field's key index, in key order, when it has
// one; a bound left out is none), or those whose field holds no value.
struct Selection {
  bool all = true;
  std::string option;  // --find, --range or --null, for what it says
  std::string field;   // by name
  bool hasLo = false, hasHi = false, absent = false;
  std::string lo, hi;
  bool byIndex = false;  // set when the key index answered
  bool stray = false;    // the index named a location no root list of the table files
};

bool isNumberType(uint8_t type) { return type != EQX_TSTR && type != EQX_TBYTES; }

// A decimal integer (a minus sign allowed) in *v, saturated far beyond 64
// bits so that it still lies below or above every value a field holds.
bool integerText(const std::string &s, __int128 *v) {
  const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
  if (digits == s.size()) return false;
  __int128 n = 0;
  for (size_t k = digits; k < s.size(); k++) {
    if (s[k] < '0' || s[k] > '9') return false;
    if (n < (__int128(1) << 100)) n = n * 10 + (s[k] - '0');
  }
  *v = digits ? -n : n;
  return true;
}

// True when text is a value of a number field of the type as a bound: a
// whole number for the integer types (of any size), what strtod reads whole
// for f64.
bool numberText(uint8_t type, const std::string &text) {
  std::string what;
  __int128 v;
  return type == EQX_TF64 ? eqxtool::strictValue(EQX_TF64, text, &what) : integerText(text, &v);
}

// The smallest and largest values of an integer type.
void integerRange(uint8_t type, __int128 *lo, __int128 *hi) {
  if (!eqxtool::isStrictType(type)) {
    *lo = 0;
    *hi = eqxtool::typeMax(type);
    return;
  }
  const int bits = type == EQX_TS8 ? 8 : type == EQX_TS16 ? 16 : type == EQX_TS32 ? 32 : 64;
  *hi = (__int128(1) << (bits - 1)) - 1;
  *lo = -*hi - 1;
}

// a (a value the field holds) against the bound b, both texts of the type:
// numbers by value, texts and byte strings by bytes. 2 when they are not
// ordered (a NaN).
int compareAs(uint8_t type, const std::string &a, const std::string &b) {
  if (!isNumberType(type)) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  if (type == EQX_TF64) {
    const double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
    return x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
  }
  __int128 x = 0, y = 0;
  integerText(a, &x);
  integerText(b, &y);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Where a key index walk of [lo, ...] starts, as the index reads a key:
// false when no value of the field reaches lo. Past the type's range the
// index would cut the key to the field's width, so such a bound is moved to
// the type's end here.
bool seekKey(uint8_t type, const Selection &sel, std::string *key) {
  if (!isNumberType(type)) {
    *key = sel.hasLo ? sel.lo : "";
    return true;
  }
  if (type == EQX_TF64) {
    *key = sel.hasLo ? sel.lo : "-inf";
    return true;
  }
  __int128 lo, hi, v = 0;
  integerRange(type, &lo, &hi);
  if (sel.hasLo) integerText(sel.lo, &v);
  if (sel.hasLo && v > hi) return false;
  const long long start = !sel.hasLo || v < lo ? static_cast<long long>(lo) : static_cast<long long>(v);
  *key = std::to_string(start);
  return true;
}

// A bound that is no value of the field's kind refuses the command line.
bool boundsFit(const char *path, const Selection &sel, uint8_t type, int *status) {
  if (!isNumberType(type)) return true;
  for (const auto &[given, bound] : {std::pair{sel.hasLo, &sel.lo}, std::pair{sel.hasHi, &sel.hi}}) {
    if (!given || numberText(type, *bound)) continue;
    std::fprintf(stderr, "eqx-inspect: %s: %s: field %s is a number field (%s): %s is not a number%s\n", path,
                 sel.option.c_str(), quoted(sel.field).c_str(), typeName(type), quoted(*bound).c_str(),
                 bound->empty() ? " (--null TABLE.FIELD shows the records without a value)" : "");
    *status = kUsage;
    return false;
  }
  return true;
}

// The records the selection names, or false (with the reason on stderr and
// *status) when its field is not one of the table's or a bound is no value
// of the field's kind.
bool select(const char *path, eQX *db, uint8_t n, uint64_t tbl, const std::vector<uint8_t> &types,
            Selection *sel, std::vector<uint64_t> *out, int *status) {
  std::set<uint64_t> seen;  // a record filed twice is shown once
  std::vector<uint64_t> filed;
  for (uint8_t nol = 0; nol < 2; nol++)
    for (uint64_t rec : records(db, nol, n))
      if (seen.insert(rec).second) filed.push_back(rec);
  if (sel->all) {
    *out = std::move(filed);
    return true;
  }
  const uint8_t f = eqx_tfieldFind(db, tbl, sel->field.c_str());
  const char *found = f < types.size() ? eqx_tfieldName(db, tbl, f) : nullptr;  // 0 also for none
  if (eqx_errGet(db) != 0 || found == nullptr || sel->field != found) {
    std::fprintf(stderr, "eqx-inspect: %s: the table has no field named %s\n", path, quoted(sel->field).c_str());
    *status = kNoTable;
    return false;
  }
  const uint8_t type = types[f];
  if (!boundsFit(path, *sel, type, status)) return false;
  const auto inside = [&](uint64_t rec, bool *past) {
    bool isNull;
    const std::string v = valueText(db, rec, tbl, f, type, &isNull);
    *past = false;
    if (isNull || sel->absent) return isNull && sel->absent;
    const int toHi = sel->hasHi ? compareAs(type, v, sel->hi) : -1, toLo = sel->hasLo ? compareAs(type, v, sel->lo) : 1;
    *past = toHi == 1;
    return toLo != -1 && toLo != 2 && toHi != 1 && toHi != 2;
  };
  std::string key;
  const uint64_t ix = sel->absent ? 0 : eqx_kiGet(db, tbl, f);  // an index holds no absent value
  if (ix != 0 && !seekKey(type, *sel, &key)) {
    sel->byIndex = true;
    out->clear();
    return true;
  }
  eqx_kiter it;
  if (ix != 0 && (type == EQX_TBYTES ? eqx_kiSeekB(db, ix, key.data(), static_cast<uint32_t>(key.size()), &it)
                                     : eqx_kiSeekS(db, ix, key.c_str(), &it)) == 0) {
    sel->byIndex = true;
    std::sort(filed.begin(), filed.end());
    seen.clear();
    bool past = false;
    for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0 && !past;) {
      // Only a location a root list of the table files is one of its
      // records: an entry naming any other is damage, never a row.
      if (!std::binary_search(filed.begin(), filed.end(), rec)) {
        sel->stray = true;
        continue;
      }
      if (inside(rec, &past) && seen.insert(rec).second) out->push_back(rec);
    }
    return true;
  }
  for (uint64_t rec : filed) {  // no index: every record, in filing order
    bool past;
    if (inside(rec, &past)) out->push_back(rec);
  }
  return true;
}

int dumpTable(const char *path, eQX *db, const char *name, const std::string &format, Selection sel = {}) {
  uint8_t n = eqx_tableFind(db, name);
  if (n == 0) {
    std::fprintf(stderr, "eqx-inspect: %s: no table named %s\n", path, quoted(name).c_str());
    return kNoTable;
  }
  uint64_t tbl = eqx_tableLoc(db, n);
  bool damaged = false;
  std::vector<uint8_t> types = fieldTypes(db, tbl, &damaged);
  std::vector<uint64_t> shown;
  int status = kOk;
  if (!select(path, db, n, tbl, types, &sel, &shown, &status)) return status;
  damaged |= sel.stray;
  std::vector<std::string> names;
  for (size_t f = 0; f < types.size(); f++) {
    const char *fn = eqx_tfieldName(db, tbl, static_cast<uint8_t>(f));
    names.push_back(fn ? fn : "field" + std::to_string(f));
  }
  Rows out(format, names);
  for (uint64_t rec : shown) {
    std::vector<Cell> row;
    for (size_t f = 0; f < types.size(); f++) {
      Cell c;
      c.value = valueText(db, rec, tbl, static_cast<uint8_t>(f), types[f], &c.null);
      c.text = types[f] == EQX_TSTR;
      c.bytes = types[f] == EQX_TBYTES;
      row.push_back(c);
    }
    out.row(row);
  }
  out.end();
  if ((eqx_errGet(db) == EQX_ECORRUPT) | damaged) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: run with --check\n", path);
    return kDamaged;
  }
  return kOk;
}

// --count TABLE: the number of records (each once).
int countTable(const char *path, eQX *db, const char *name) {
  const uint8_t n = eqx_tableFind(db, name);
  if (n == 0) {
    std::fprintf(stderr, "eqx-inspect: %s: no table named %s\n", path, quoted(name).c_str());
    return kNoTable;
  }
  std::set<uint64_t> seen;
  for (uint8_t nol = 0; nol < 2; nol++)
    for (uint64_t rec : records(db, nol, n)) seen.insert(rec);
  std::printf("%zu\n", seen.size());
  if (eqx_errGet(db) == EQX_ECORRUPT) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: run with --check\n", path);
    return kDamaged;
  }
  return kOk;
}

// ---- the integrity walk ----------------------------------------------------

struct Problems {
  eQX *db;
  uint64_t max;  // 0: all
  uint64_t count = 0;
  std::vector<std::string> shown;
};

// A problem by what a user knows: table, record, field; the offset last.
std::string problemText(eQX *db, const eqx_problem &p) {
  std::string s;
  auto part = [&](const std::string &x) { s += (s.empty() ? "" : ", ") + x; };
  if (p.table >= 0) part(tableLabel(db, unsigned(p.table)));
  if (p.record != 0 && p.rootList >= 0)
    part("record " + std::to_string(p.position) + " of root list " + std::to_string(p.rootList) + " (at " +
         std::to_string(p.record) + ")");
  else if (p.record != 0)
    part("record at " + std::to_string(p.record));
  else if (p.list != 0 && p.rootList >= 0)
    part("list of root list " + std::to_string(p.rootList) + " (at " + std::to_string(p.list) + ")");
  else if (p.rootList >= 0)
    part("root list " + std::to_string(p.rootList));
  if (p.field >= 0) part(fieldLabel(db, p.table >= 0 ? unsigned(p.table) : 0, unsigned(p.field)));
  if (s.empty()) s = "header";
  return s + ": " + p.what + " (offset " + std::to_string(p.offset) + ")";
}

void noteProblem(void *ctx, const eqx_problem *p) {
  auto *ps = static_cast<Problems *>(ctx);
  if (ps->max == 0 || ps->count < ps->max) ps->shown.push_back(problemText(ps->db, *p));
  ps->count++;
}

int check(const char *path, eQX *db, uint64_t maxProblems) {
  Problems ps{db, maxProblems, 0, {}};
  // The most telling problem first: most of the image lost from view.
  eqx_space space;
  eqx_spaceOf(db, &space);
  double share;
  if (mostlyUnreachable(space, &share)) {
    ps.shown.push_back("image: " + unreachableWarning(space, share));
    ps.count++;
  }
  eqx_verifyEach(db, noteProblem, &ps);
  for (const std::string &line : ps.shown) std::fprintf(stderr, "eqx-inspect: %s: %s\n", path, line.c_str());
  if (ps.count > ps.shown.size())
    std::fprintf(stderr, "eqx-inspect: %s: and %" PRIu64 " more (--max-problems 0 shows all)\n", path,
                 ps.count - ps.shown.size());
  if (ps.count == 0) {
    std::printf("%s: sound\n", path);
    return kOk;
  }
  std::printf("%s: %" PRIu64 " problem%s found\n", path, ps.count, ps.count == 1 ? "" : "s");
  return kDamaged;
}

// ---- space -----------------------------------------------------------------

// The accounts of the walk, in *s with its result (when the map's walk
// made them already), or walked here.
int space(const char *path, eQX *db, const std::string &format, const eqx_space *walked, int32_t walkedProblems) {
  eqx_space s;
  const int32_t problems = walked ? walkedProblems : eqx_spaceOf(db, &s);
  if (walked) s = *walked;
  const std::vector<uint8_t> numbers = tableNumbers(db);
  auto share = [&](uint64_t b) { return s.size ? 100.0 * double(b) / double(s.size) : 0.0; };
  auto tableName = [&](uint8_t n) {
    const char *name = eqx_tableName(db, eqx_tableLoc(db, n));
    (void)eqx_errGet(db);
    return std::string(name ? name : "");
  };
  if (format == "json") {
    std::printf("{\"file\":%s,\"size\":%" PRIu64 ",\"allocated\":%" PRIu64 ",\"kinds\":{", jsonString(path).c_str(),
                s.size, s.allocated);
    bool first = true;
    for (const eqxtool::SpaceKind &k : eqxtool::kSpaceKinds) {
      std::printf("%s%s:%" PRIu64, first ? "" : ",", jsonString(k.name).c_str(), s.*k.bytes);
      first = false;
    }
    std::printf("},\"free list slots\":%" PRIu64 ",\"tables\":[", s.listSlack);
    first = true;
    for (uint8_t n : numbers) {
      const eqx_spaceTable &t = s.tables[n];
      std::printf("%s{\"number\":%u,\"name\":%s,\"records\":%" PRIu64 ",\"bytes\":%" PRIu64 "}", first ? "" : ",", n,
                  jsonString(tableName(n)).c_str(), t.records, t.bytes);
      first = false;
    }
    std::printf("],\"problems\":%d}\n", -problems);
  } else {
    std::printf("file: %s\nsize: %" PRIu64 " bytes, allocated %" PRIu64 "\n", path, s.size, s.allocated);
    std::printf("%-22s %14s %7s\n", "kind", "bytes", "share");
    for (const eqxtool::SpaceKind &k : eqxtool::kSpaceKinds) {
      std::printf("%-22s %14" PRIu64 " %6.1f%%\n", k.name, s.*k.bytes, share(s.*k.bytes));
      if (k.bytes == &eqx_space::listPages)
        std::printf("  %-20s %14" PRIu64 " %6.1f%%\n", "of which free slots", s.listSlack, share(s.listSlack));
    }
    std::printf("tables:\n");
    for (uint8_t n : numbers) {
      const eqx_spaceTable &t = s.tables[n];
      std::printf("  %u %s: %" PRIu64 " records, %" PRIu64 " bytes", n, quoted(tableName(n)).c_str(), t.records,
                  t.bytes);
      if (t.records) std::printf(", %.1f bytes per record", double(t.bytes) / double(t.records));
      std::printf("\n");
    }
  }
  if (problems != 0) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged (%d problems; damaged structures are not counted): run with --check\n",
                 path, -problems);
    return kDamaged;
  }
  return kOk;
}

// Writes the map; an existing file only with force. Whole or not at all
// is not promised: a failed write says so and leaves what was written.
int writeMap(const std::string &svg, const char *out, bool force) {
  const int fd = open(out, O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0644);
  if (fd < 0) {
    std::fprintf(stderr, "eqx-inspect: %s: %s%s\n", out, std::strerror(errno),
                 errno == EEXIST ? " (--force writes over it)" : "");
    return kNoMap;
  }
  size_t done = 0;
  while (done < svg.size()) {
    const ssize_t n = write(fd, svg.data() + done, svg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || done != svg.size()) {
    std::fprintf(stderr, "eqx-inspect: %s: cannot be written whole\n", out);
    return kNoMap;
  }
  return kOk;
}

// ---- dump ------------------------------------------------------------------

// Every table with its fields and key indexes, then every record filed in
// each root list, list by list in order. A record is numbered where it is
// first met; where it is met again only its number is written.
int dump(const char *path, eQX *db) {
  bool damaged = false;
  std::printf("eqx-dump 1\n");
  const std::vector<uint8_t> numbers = tableNumbers(db);
  std::vector<std::vector<uint8_t>> types(256);
  for (uint8_t n : numbers) {
    const uint64_t tbl = eqx_tableLoc(db, n);
    const char *name = eqx_tableName(db, tbl);
    std::printf("table %s\n", name ? quoted(name).c_str() : "null");
    types[n] = fieldTypes(db, tbl, &damaged);
    for (size_t f = 0; f < types[n].size(); f++) {
      const char *fname = eqx_tfieldName(db, tbl, static_cast<uint8_t>(f));
      const uint8_t t = types[n][f];
      std::printf("field %s %s", fname ? quoted(fname).c_str() : "null", typeName(t));
      if (std::strcmp(typeName(t), "unknown") == 0) std::printf(" %u", t);
      if (eqx_kiGet(db, tbl, static_cast<uint8_t>(f)) != 0) std::printf(" key");
      std::printf("\n");
    }
  }
  LocNumbers ids;
  for (uint8_t nol = 0; nol < 2; nol++)
    for (uint8_t n : numbers) {
      const std::vector<uint64_t> recs = records(db, nol, n);
      if (recs.empty()) continue;
      const uint64_t tbl = eqx_tableLoc(db, n);
      const char *name = eqx_tableName(db, tbl);
      std::printf("list %u %s\n", nol, name ? quoted(name).c_str() : "null");
      std::string line;
      for (uint64_t rec : recs) {
        const auto [it, fresh] = ids.emplace(rec, ids.size() + 1);
        line = "#" + std::to_string(it->second);
        if (fresh)
          for (size_t f = 0; f < types[n].size(); f++) {
            bool isNull;
            std::string v = valueText(db, rec, tbl, static_cast<uint8_t>(f), types[n][f], &isNull);
            line += " " + (isNull ? std::string(types[n][f] != 0 ? "null" : "-")
                                  : types[n][f] == EQX_TSTR || types[n][f] == EQX_TBYTES ? quoted(v) : v);
          }
        std::printf("%s\n", line.c_str());
      }
      damaged |= eqx_errGet(db) == EQX_ECORRUPT;
    }
  std::printf("end\n");
  if (damaged || eqx_verify(db) != 0) {
    std::fprintf(stderr, "eqx-inspect: %s: damaged: run with --check\n", path);
    return kDamaged;
  }
  return kOk;
}

int usage(const std::string &why) { return eqxtool::usage("eqx-inspect", why); }

// The rows of an SQL query over every table of the file, through SQLite's
// virtual tables, read-only.
int showSql(const char *path, const std::string &query, const std::string &format) {
#ifdef EQX_HAVE_SQL
  sqlite3 *s = nullptr;
  if (sqlite3_open(":memory:", &s) != SQLITE_OK || eqx_sqliteRegister(s) != SQLITE_OK) {
    std::fprintf(stderr, "eqx-inspect: cannot start SQLite\n");
    sqlite3_close(s);
    return kSqlRefused;
  }
  char *err = nullptr;
  if (eqx_sqliteAttach(s, path, EQX_SQL_READONLY, &err) != SQLITE_OK) {
    std::fprintf(stderr, "eqx-inspect: %s\n", err ? err : sqlite3_errmsg(s));
    sqlite3_free(err);
    sqlite3_close(s);
    return access(path, F_OK) != 0 ? kMissing : kNotDb;
  }
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(s, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "eqx-inspect: SQL: %s\n", sqlite3_errmsg(s));
    sqlite3_close(s);
    return kSqlRefused;
  }
  std::vector<std::string> names;
  for (int c = 0; c < sqlite3_column_count(st); c++) names.push_back(sqlite3_column_name(st, c));
  Rows out(format, names);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<Cell> row(names.size());
    for (size_t c = 0; c < names.size(); c++) {
      const int ci = static_cast<int>(c), type = sqlite3_column_type(st, ci);
      const char *bytes = static_cast<const char *>(sqlite3_column_blob(st, ci));
      row[c].null = type == SQLITE_NULL;
      row[c].text = type == SQLITE_TEXT;
      row[c].bytes = type == SQLITE_BLOB;
      if (type != SQLITE_NULL) row[c].value.assign(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(st, ci)));
    }
    out.row(row);
  }
  out.end();
  const int status = rc == SQLITE_DONE ? kOk : kSqlRefused;
  if (rc != SQLITE_DONE) std::fprintf(stderr, "eqx-inspect: SQL: %s\n", sqlite3_errmsg(s));
  sqlite3_finalize(st);
  sqlite3_close(s);
  return status;
#else
  (void)path, (void)query, (void)format;
  std::fprintf(stderr, "eqx-inspect: built without SQLite (libsqlite3-dev): --sql is not there\n");
  return kUsage;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  eqxtool::silenceLog();
  const char *path = nullptr, *table = nullptr, *svg = nullptr, *countOf = nullptr;
  std::string format, maxText, tableName, sqlQuery;
  bool doSql = false;
  bool doCheck = false, doSpace = false, doDump = false, force = false;
  Selection sel;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (eqxtool::answered(a, "eqx-inspect", kHelp)) {
      return kOk;
    } else if (a == "--table" || a == "--format" || a == "--max-problems" || a == "--svg") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      if (a == "--svg")
        svg = argv[++i];
      else if (a == "--table")
        table = argv[++i];
      else if (a == "--format")
        format = argv[++i];
      else
        maxText = argv[++i];
    } else if (a == "--find" || a == "--range" || a == "--null" || a == "--count") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      const std::string v = argv[++i];
      if (a == "--count") {
        countOf = argv[i];
        continue;
      }
      // TABLE.FIELD: the field is what follows the last dot (before any =).
      const std::size_t eq = a == "--find" ? v.find('=') : std::string::npos;
      if (a == "--find" && eq == std::string::npos) return usage("--find takes TABLE.FIELD=VALUE");
      const std::string target = v.substr(0, eq);
      const std::size_t dot = target.rfind('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 == target.size())
        return usage(a + " names TABLE.FIELD, not " + quoted(target));
      if (!sel.all) return usage("one --find, --range or --null at a time");
      tableName = target.substr(0, dot);
      sel.all = false;
      sel.option = a;
      sel.field = target.substr(dot + 1);
      if (a == "--find") {
        sel.lo = sel.hi = v.substr(eq + 1);
        sel.hasLo = sel.hasHi = true;
      } else if (a == "--null") {
        sel.absent = true;
      } else {
        // LO, then HI unless it is left out (an option or nothing follows);
        // - for either is no bound.
        const auto bound = [&](std::string *out) {
          if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return false;
          *out = argv[++i];
          return *out != "-";
        };
        if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return usage("--range takes TABLE.FIELD LO [HI]");
        sel.hasLo = bound(&sel.lo);
        sel.hasHi = bound(&sel.hi);
      }
    } else if (a == "--sql") {
      if (i + 1 >= argc) return usage("--sql needs a query");
      sqlQuery = argv[++i];
      doSql = true;
    } else if (a == "--check") {
      doCheck = true;
    } else if (a == "--space") {
      doSpace = true;
    } else if (a == "--dump") {
      doDump = true;
    } else if (a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      return usage("only one FILE can be inspected");
    }
  }
  if (path == nullptr) return usage("no FILE given");
  if (doSql) {
    if (table != nullptr || !sel.all || countOf != nullptr || doCheck || doSpace || doDump || svg)
      return usage("--sql goes alone (with --format)");
    if (!format.empty() && format != "text" && format != "csv" && format != "json" && format != "jsonl")
      return usage("unknown format '" + format + "' (text, csv, json or jsonl)");
    return showSql(path, sqlQuery, format.empty() ? "text" : format);
  }
  uint64_t maxProblems = 100;
  if (!maxText.empty() && !eqxtool::parseNumber(maxText, UINT64_MAX, &maxProblems))
    return usage("--max-problems takes a number, not '" + maxText + "'");
  if (!maxText.empty() && !doCheck) return usage("--max-problems goes with --check");
  if (!sel.all) {
    if (table != nullptr) return usage("--find, --range and --null name their table themselves, without --table");
    table = tableName.c_str();
  }
  if ((table != nullptr) + doSpace + doDump > 1) return usage("--table, --space and --dump go one at a time");
  if (countOf != nullptr && (table != nullptr || doSpace || doDump))
    return usage("--count goes alone (not with --table, --find, --range, --null, --space or --dump)");
  if (!format.empty() && table == nullptr && !doSpace) return usage("--format goes with --table or --space");
  if (table && !format.empty() && format != "text" && format != "csv" && format != "json" && format != "jsonl")
    return usage("unknown format '" + format + "' (text, csv, json or jsonl)");
  if (doSpace && !format.empty() && format != "text" && format != "json")
    return usage("unknown format '" + format + "' for --space (text or json)");
  if (svg && !doSpace) return usage("--svg goes with --space");
  if (force && !svg) return usage("--force goes with --svg");
  if (format.empty()) format = "text";

  OpenDb db;
  if (int r = openChecked(path, &db)) return r;
  if (doCheck) {
    if (int r = check(path, &db.db, maxProblems)) return r;
    if (table == nullptr && !doSpace && !doDump && countOf == nullptr) return kOk;
  }
  if (table != nullptr) return dumpTable(path, &db.db, table, format, sel);
  if (countOf != nullptr) return countTable(path, &db.db, countOf);
  if (doSpace && svg) {
    eqx_space s;
    int32_t problems;
    const std::string map = eqxtool::spaceMap(path, &db.db, &s, &problems);
    const int r = space(path, &db.db, format, &s, problems);
    const int m = writeMap(map, svg, force);
    return m != kOk ? m : r;
  }
  if (doSpace) return space(path, &db.db, format, nullptr, 0);
  if (doDump) return dump(path, &db.db);
  return summary(path, &db.db);
}
