// eqx_sqlite: the virtual table module "eqx": an eQX file's table as a
// SQLite table, scanned through its root list or walked through a key index.
#include "eqx_sqlite.h"

#ifdef EQX_SQLITE_EXTENSION  // the loadable module calls SQLite through the table it is handed
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1
#endif

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eQX/eqx.h"

namespace {

bool isUnsigned(std::uint8_t t) { return t >= EQX_TU8 && t <= EQX_TU64; }
bool isSigned(std::uint8_t t) { return t >= EQX_TS8 && t <= EQX_TS64; }

struct Field {
  std::string name;
  std::uint8_t type = 0;
  bool indexed = false;
  // An integer field: its value as read (a signed one's bits, an unsigned
  // one up to 2^63 - 1) is SQLite's integer as it is.
  bool integer() const { return isSigned(type) || isUnsigned(type); }
};

const char *sqlType(std::uint8_t t) {
  if (t == EQX_TF64) return "REAL";
  if (t == EQX_TSTR) return "TEXT";
  if (t == EQX_TBYTES) return "BLOB";
  return "INTEGER";
}

// One eQX file as the tables of a connection share it: one handle, so that
// a transaction and a join span every table of the file.
struct File {
  std::string path;
  eQX own{};
  eQX *handle = &own;              // the file's handle: its own, or the caller's (eqx_sqliteAttachDb)
  bool borrowed = false;
  bool joined = false;             // the SQLite transaction joined the caller's open one
  eqx_txmark joinedAt{};
  int refs = 0;
  int cursors = 0;                 // open cursors: a reader's snapshot moves only when none is
  bool inTx = false;               // an SQLite transaction holds an eQX transaction
  std::vector<eqx_txmark> marks;   // savepoint n at marks[n]
};

// The files of a connection (the module's own data).
struct Files {
  std::vector<File *> open;
  File *get(const std::string &path, bool readonly, char **err);
  void put(File *f);
};

struct Table : sqlite3_vtab {
  Files *files = nullptr;
  File *file = nullptr;
  std::uint8_t number = 0;
  std::uint64_t tbl = 0;
  std::vector<Field> fields;
  eQX *db() const { return file->handle; }
};

// A plan, in idxNum: what the cursor walks, and the column and bounds of an
// index walk.
enum Plan { kScan = 0, kIndexEq = 1, kIndexRange = 2, kRowid = 3 };
constexpr int kLower = 1 << 4, kUpper = 1 << 5, kLowerStrict = 1 << 6, kUpperStrict = 1 << 7;
int planOf(int idx) { return idx & 15; }
int columnOf(int idx) { return idx >> 8; }

struct Cursor : sqlite3_vtab_cursor {
  int plan = kScan;
  int column = -1;
  bool eof = true;
  std::uint64_t rec = 0;
  // A scan: root list 0, then the records of list 1 that list 0 does not file.
  eqx_iter it{};
  std::uint8_t list = 0;
  std::unordered_set<std::uint64_t> seen;  // list 0's records, only once list 1 names one
  // List 0 is read in batches of the number fields the statement uses
  // (texts and byte strings are read at xColumn: their addresses would not
  // outlive a write of the statement's own).
  std::vector<std::uint8_t> batchFields;
  std::vector<int> slot;  // column -> its place in batchFields, or -1
  std::vector<std::uint64_t> recs;
  std::vector<eqx_value> vals;
  std::uint32_t nf = 0;  // batchFields.size(): the values a record has in vals
  std::uint32_t pos = 0, got = 0;
  std::uint32_t ask = 16;  // a walk's next batch: doubling up to kBatch, from 1 for an equality and 16 for a range,
                           // so that a short walk reads little past its end
  bool batched = false;
  // An index walk and its end.
  eqx_kiter walk{};
  sqlite3_value *upper = nullptr;
  bool upperStrict = false;
  sqlite3_value *equal = nullptr;
};

Table *tableOf(sqlite3_vtab_cursor *c) { return static_cast<Table *>(c->pVtab); }

constexpr std::uint32_t kBatch = 256;  // records a scan or a walk reads at a time

// An argument as SQLite hands it over: 'text' (quotes doubled inside),
// "text", or bare.
std::string unquote(const char *a) {
  std::string s(a);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    const char q = s.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); i++) {
      out += s[i];
      if (s[i] == q && i + 2 < s.size() && s[i + 1] == q) i++;
    }
    return out;
  }
  return s;
}

// A name from the file as an SQL identifier: quoted, so that no name can
// change what the declaration says.
std::string identifier(const std::string &name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

int refuse(char **err, const std::string &why) {
  *err = sqlite3_mprintf("eqx: %s", why.c_str());
  return SQLITE_ERROR;
}

// The file at path, opened once per connection: as a writer when it can be
// (durable commits: an SQLite COMMIT is an eqx_sync), else as a reader.
File *Files::get(const std::string &path, bool readonly, char **err) {
  for (File *f : open)  // a caller's handle, under the name it was given
    if (f->borrowed && f->path == path) return f->refs++, f;
  char *real = realpath(path.c_str(), nullptr);
  const std::string key = real ? real : path;
  std::free(real);
  for (File *f : open)
    if (f->path == key) return f->refs++, f;
  // A table names a file that is there: an open never makes one.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    refuse(err, "cannot open " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  auto *f = new File();
  f->path = key;
  if ((readonly || eqx_open_v2(&f->own, path.c_str(), 2) != 0) && eqx_open_v2(&f->own, path.c_str(), 1) != 0) {
    refuse(err, "cannot open " + path + ": " + eqx_openError());
    delete f;
    return nullptr;
  }
  f->refs = 1;
  open.push_back(f);
  return f;
}

void Files::put(File *f) {
  if (--f->refs > 0) return;
  if (f->inTx && !f->joined) eqx_txAbort(f->handle);
  if (!f->borrowed) eqx_close_v2(&f->own);
  open.erase(std::find(open.begin(), open.end(), f));
  delete f;
}

int connect(sqlite3 *s, void *aux, int argc, const char *const *argv, sqlite3_vtab **out, char **err) {
  if (argc != 5 && argc != 6) return refuse(err, "usage: CREATE VIRTUAL TABLE name USING eqx(FILE, TABLE [, 'readonly'])");
  const std::string path = unquote(argv[3]), name = unquote(argv[4]), mode = argc == 6 ? unquote(argv[5]) : "";
  if (!mode.empty() && mode != "readonly") return refuse(err, "unknown mode \"" + mode + "\" (readonly, or none)");
  auto *files = static_cast<Files *>(aux);
  auto *t = new Table();
  t->files = files;
  t->file = files->get(path, !mode.empty(), err);
  if (t->file == nullptr) {
    delete t;
    return SQLITE_ERROR;
  }
  t->number = eqx_tableFind(t->db(), name.c_str());
  t->tbl = t->number ? eqx_tableLoc(t->db(), t->number) : 0;
  (void)eqx_errGet(t->db());
  if (t->tbl == 0) {
    files->put(t->file);
    delete t;
    return refuse(err, "no table \"" + name + "\" in " + path);
  }
  std::string decl = "CREATE TABLE x(";
  for (std::uint8_t f = 0;; f++) {
    const std::uint8_t type = eqx_tfieldType(t->db(), t->tbl, f);
    if (type == 0) break;
    const char *fname = eqx_tfieldName(t->db(), t->tbl, f);
    Field field{fname ? fname : "field" + std::to_string(f), type, eqx_kiGet(t->db(), t->tbl, f) != 0};
    decl += (f ? ", " : "") + identifier(field.name) + " " + sqlType(type);
    t->fields.push_back(field);
    if (f == 254) break;
  }
  (void)eqx_errGet(t->db());  // the field past the last
  decl += ")";
  const int rc = t->fields.empty() ? SQLITE_ERROR : sqlite3_declare_vtab(s, decl.c_str());
  if (rc != SQLITE_OK) {
    files->put(t->file);
    delete t;
    return refuse(err, "cannot declare the table's columns");
  }
  sqlite3_vtab_config(s, SQLITE_VTAB_CONSTRAINT_SUPPORT, 0);
  *out = t;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab *v) {
  auto *t = static_cast<Table *>(v);
  t->files->put(t->file);
  delete t;
  return SQLITE_OK;
}

// The plan: the rowid, then an equality on an indexed field, then a range
// on one, else a scan. Costs in rows read.
int bestIndex(sqlite3_vtab *v, sqlite3_index_info *info) {
  auto *t = static_cast<Table *>(v);
  // The table's records as its list in root list 0 counts them.
  const std::uint64_t list = eqx_rlGetli(t->db(), 0, t->number);
  const double rows = list != 0 ? std::max(1.0, static_cast<double>(eqx_liGetnum(t->db(), list))) : 1.0;
  (void)eqx_errGet(t->db());
  int eq = -1, rowid = -1, lower = -1, upper = -1, column = -1;
  for (int i = 0; i < info->nConstraint; i++) {
    const auto &c = info->aConstraint[i];
    if (!c.usable) continue;
    if (c.iColumn < 0) {
      if (c.op == SQLITE_INDEX_CONSTRAINT_EQ) rowid = i;
      continue;
    }
    if (!t->fields[static_cast<std::size_t>(c.iColumn)].indexed) continue;
    if (c.op == SQLITE_INDEX_CONSTRAINT_EQ && eq < 0) eq = i;
  }
  if (rowid >= 0) {
    info->aConstraintUsage[rowid].argvIndex = 1;
    info->idxNum = kRowid;
    info->estimatedCost = 1;
    info->estimatedRows = 1;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
  }
  if (eq >= 0) {
    column = info->aConstraint[eq].iColumn;
    info->aConstraintUsage[eq].argvIndex = 1;
    info->idxNum = kIndexEq | (column << 8);
    info->estimatedCost = 20;
    info->estimatedRows = 4;
  } else {
    // A range on the first indexed field that has one.
    for (int i = 0; i < info->nConstraint && column < 0; i++) {
      const auto &c = info->aConstraint[i];
      const bool range = c.op == SQLITE_INDEX_CONSTRAINT_GT || c.op == SQLITE_INDEX_CONSTRAINT_GE ||
                         c.op == SQLITE_INDEX_CONSTRAINT_LT || c.op == SQLITE_INDEX_CONSTRAINT_LE;
      if (c.usable && range && c.iColumn >= 0 && t->fields[static_cast<std::size_t>(c.iColumn)].indexed) column = c.iColumn;
    }
    int flags = 0;
    for (int i = 0; i < info->nConstraint && column >= 0; i++) {
      const auto &c = info->aConstraint[i];
      if (!c.usable || c.iColumn != column) continue;
      if ((c.op == SQLITE_INDEX_CONSTRAINT_GT || c.op == SQLITE_INDEX_CONSTRAINT_GE) && lower < 0) {
        lower = i;
        flags |= kLower | (c.op == SQLITE_INDEX_CONSTRAINT_GT ? kLowerStrict : 0);
      }
      if ((c.op == SQLITE_INDEX_CONSTRAINT_LT || c.op == SQLITE_INDEX_CONSTRAINT_LE) && upper < 0) {
        upper = i;
        flags |= kUpper | (c.op == SQLITE_INDEX_CONSTRAINT_LT ? kUpperStrict : 0);
      }
    }
    if (column >= 0) {
      int arg = 1;
      if (lower >= 0) info->aConstraintUsage[lower].argvIndex = arg++;
      if (upper >= 0) info->aConstraintUsage[upper].argvIndex = arg++;
      info->idxNum = kIndexRange | flags | (column << 8);
      const double share = lower >= 0 && upper >= 0 ? 0.01 : 0.25;
      info->estimatedCost = 10 + rows * share;
      info->estimatedRows = static_cast<sqlite3_int64>(rows * share);
    }
  }
  if (column < 0) {
    info->idxNum = kScan;
    info->estimatedCost = rows;
    info->estimatedRows = static_cast<sqlite3_int64>(rows);
    info->idxStr = sqlite3_mprintf("scan %llx", static_cast<unsigned long long>(info->colUsed));
    info->needToFreeIdxStr = 1;
  } else {
    // The index gives its records in key order: an ORDER BY on that field
    // alone, rising, needs no sorting (absent values are not indexed, and
    // no constraint here lets one through).
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == column && !info->aOrderBy[0].desc)
      info->orderByConsumed = 1;
    info->idxStr = sqlite3_mprintf("key index on %s [%llx]", t->fields[static_cast<std::size_t>(column)].name.c_str(),
                                   static_cast<unsigned long long>(info->colUsed | (1ull << std::min(column, 63))));
    info->needToFreeIdxStr = 1;
  }
  return SQLITE_OK;
}

int openCursor(sqlite3_vtab *v, sqlite3_vtab_cursor **out) {
  auto *t = static_cast<Table *>(v);
  // A statement that begins with no other open on the table reads the
  // newest commit.
  if (t->file->cursors == 0 && eqx_refresh(t->db()) < 0) {
    (void)eqx_errGet(t->db());
    sqlite3_free(t->zErrMsg);
    t->zErrMsg = sqlite3_mprintf("eqx: cannot move to the newest commit");
    return SQLITE_IOERR;
  }
  t->file->cursors++;
  auto *c = new Cursor();
  *out = c;
  return SQLITE_OK;
}

int closeCursor(sqlite3_vtab_cursor *cur) {
  auto *c = static_cast<Cursor *>(cur);
  tableOf(c)->file->cursors--;
  sqlite3_value_free(c->upper);
  sqlite3_value_free(c->equal);
  delete c;
  return SQLITE_OK;
}

// A number field's stored value (raw: its bits, as eqx_value holds them) as
// SQLite compares it with the number v: -1, 0 or 1.
int compareNumber(std::uint8_t type, std::uint64_t raw, sqlite3_value *v) {
  const int vt = sqlite3_value_type(v);
  const double w = sqlite3_value_double(v);
  if (isUnsigned(type)) {
    if (vt == SQLITE_INTEGER) {
      const sqlite3_int64 y = sqlite3_value_int64(v);
      if (y < 0) return 1;
      return raw < static_cast<std::uint64_t>(y) ? -1 : raw > static_cast<std::uint64_t>(y);
    }
    const double d = static_cast<double>(raw);
    return d < w ? -1 : d > w;
  }
  if (isSigned(type)) {
    const auto x = static_cast<std::int64_t>(raw);
    if (vt == SQLITE_INTEGER) {
      const sqlite3_int64 y = sqlite3_value_int64(v);
      return x < y ? -1 : x > y;
    }
    const double d = static_cast<double>(x);
    return d < w ? -1 : d > w;
  }
  double x;
  std::memcpy(&x, &raw, 8);
  return x < w ? -1 : x > w;
}

// The record's field as SQLite compares it: -1, 0 or 1 against v (types
// ordered as SQLite orders them).
int compare(Table *t, std::uint64_t rec, int column, sqlite3_value *v) {
  const Field &f = t->fields[static_cast<std::size_t>(column)];
  const std::uint8_t field = static_cast<std::uint8_t>(column);
  const int vt = sqlite3_value_type(v);
  if (f.type == EQX_TSTR && vt == SQLITE_BLOB) return -1;   // texts sort before blobs
  if (f.type == EQX_TBYTES && vt == SQLITE_TEXT) return 1;
  if (f.type == EQX_TSTR || f.type == EQX_TBYTES) {
    std::uint32_t len = 0;
    const void *bytes = f.type == EQX_TBYTES ? eqx_dataGetB(t->db(), rec, t->tbl, field, &len) : nullptr;
    const char *text = f.type == EQX_TSTR ? eqx_dataGetS(t->db(), rec, t->tbl, field) : nullptr;
    if (text != nullptr) len = static_cast<std::uint32_t>(std::strlen(text)), bytes = text;
    if (vt == SQLITE_INTEGER || vt == SQLITE_FLOAT) return 1;  // numbers sort before texts
    const void *w = vt == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
    const std::uint32_t wl = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
    const int r = std::memcmp(bytes ? bytes : "", w ? w : "", std::min(len, wl));
    return r != 0 ? (r < 0 ? -1 : 1) : (len < wl ? -1 : len > wl ? 1 : 0);
  }
  if (vt != SQLITE_INTEGER && vt != SQLITE_FLOAT) return -1;  // numbers sort before texts and blobs
  eqx_value x{};
  if (eqx_dataReadf(t->db(), rec, t->tbl, &field, 1, 0, &x) != 0) return -1;
  return compareNumber(f.type, x.num, v);
}

// Whether the walk has passed its end at rec.
// The walked field of the cursor's record against v: from the batch when
// it holds it.
int compareWalked(Cursor *c, std::uint64_t rec, sqlite3_value *v) {
  Table *t = tableOf(c);
  const int at = c->batched ? c->slot[static_cast<std::size_t>(c->column)] : -1;
  const int vt = sqlite3_value_type(v);
  if (at >= 0 && (vt == SQLITE_INTEGER || vt == SQLITE_FLOAT))
    return compareNumber(t->fields[static_cast<std::size_t>(c->column)].type,
                         c->vals[c->pos * c->nf + static_cast<std::size_t>(at)].num, v);
  return compare(t, rec, c->column, v);
}

bool pastEnd(Cursor *c, std::uint64_t rec) {
  if (c->equal != nullptr) return compareWalked(c, rec, c->equal) != 0;
  if (c->upper != nullptr) {
    const int r = compareWalked(c, rec, c->upper);
    return c->upperStrict ? r >= 0 : r > 0;
  }
  return false;
}

// The walk's next record, from the batch or a new one (eqx_kiReadf: the
// records fetched ahead of their reads).
std::uint64_t nextOfWalk(Cursor *c, Table *t) {
  if (c->batched && c->pos + 1 < c->got) return c->recs[++c->pos];
  if (c->batchFields.empty()) {
    c->batched = false;
    return eqx_kiNext(&c->walk);
  }
  c->recs.resize(kBatch);
  c->vals.resize(kBatch * c->nf);
  c->got = eqx_kiReadf(&c->walk, t->tbl, c->batchFields.data(), c->nf, 0, c->recs.data(), c->vals.data(), c->ask);
  c->ask = std::min(kBatch, c->ask * 2);
  c->pos = 0;
  c->batched = c->got > 0;
  return c->batched ? c->recs[0] : 0;
}

// The next record of list 1 that list 0 does not file (a record filed in
// both is one row).
std::uint64_t nextOfListOne(Cursor *c, Table *t) {
  for (;;) {
    const std::uint64_t r = eqx_rlIterate(&c->it, t->number);
    if (r == 0 || c->seen.count(r) == 0) return r;
  }
}

// The next record of list 0, from the batch or a new one.
std::uint64_t nextOfListZero(Cursor *c, Table *t) {
  if (c->batched && c->pos + 1 < c->got) return c->recs[++c->pos];
  if (c->batchFields.empty()) {
    c->batched = false;
    return eqx_rlIterate(&c->it, t->number);
  }
  c->recs.resize(kBatch);
  c->vals.resize(kBatch * c->nf);
  c->got = eqx_rlReadf(&c->it, t->number, t->tbl, c->batchFields.data(), c->nf, 0, c->recs.data(), c->vals.data(), kBatch);
  c->pos = 0;
  c->batched = c->got > 0;
  return c->batched ? c->recs[0] : 0;
}

int stepScan(Cursor *c) {
  Table *t = tableOf(c);
  std::uint64_t r = 0;
  if (c->list == 0) {
    r = nextOfListZero(c, t);
    if (r == 0) {
      c->batched = false;
      c->list = 1;
      if (eqx_rlIterinit(t->db(), 1, t->number, &c->it) != 0) {
        (void)eqx_errGet(t->db());
        c->eof = true;
        return SQLITE_OK;
      }
      // List 1 rarely files this table: list 0 is remembered only if it does.
      eqx_iter probe = c->it;
      if (eqx_rlIterate(&probe, t->number) != 0 && c->seen.empty()) {
        eqx_iter again;
        if (eqx_rlIterinit(t->db(), 0, t->number, &again) == 0)
          for (std::uint64_t k; (k = eqx_rlIterate(&again, t->number)) != 0;) c->seen.insert(k);
      }
      r = nextOfListOne(c, t);
    }
  } else {
    r = nextOfListOne(c, t);
  }
  c->rec = r;
  c->eof = r == 0;
  return SQLITE_OK;
}

// The columns a scan reads, from the plan's text: the number fields among
// them are read in batches.
void planBatch(Cursor *c, Table *t, const char *idxStr) {
  c->batchFields.clear();
  c->nf = 0;
  c->slot.assign(t->fields.size(), -1);
  c->batched = false;
  c->got = c->pos = 0;
  c->ask = 16;
  unsigned long long used = 0;
  const char *mask = idxStr ? std::strrchr(idxStr, '[') : nullptr;
  if (idxStr == nullptr || (std::sscanf(idxStr, "scan %llx", &used) != 1 && (mask == nullptr || std::sscanf(mask, "[%llx]", &used) != 1)))
    return;
  for (std::size_t f = 0; f < t->fields.size() && f < 63; f++) {
    const std::uint8_t type = t->fields[f].type;
    if ((used >> f & 1) == 0 || type == EQX_TSTR || type == EQX_TBYTES) continue;
    c->slot[f] = static_cast<int>(c->batchFields.size());
    c->batchFields.push_back(static_cast<std::uint8_t>(f));
  }
  c->nf = static_cast<std::uint32_t>(c->batchFields.size());
}

int next(sqlite3_vtab_cursor *cur) {
  auto *c = static_cast<Cursor *>(cur);
  // A scan's next record of list 0 from its batch: the step of nearly every row.
  if (c->plan == kScan && c->list == 0 && c->batched && c->pos + 1 < c->got) [[likely]] {
    c->rec = c->recs[++c->pos];
    return SQLITE_OK;
  }
  switch (c->plan) {
    case kScan: return stepScan(c);
    case kRowid: c->eof = true; return SQLITE_OK;
    default: {
      const std::uint64_t r = nextOfWalk(c, tableOf(c));
      c->rec = r;
      c->eof = r == 0 || pastEnd(c, r);
      return SQLITE_OK;
    }
  }
}

// A rowid is the record's location with its head's generation from bit 56
// (the plain location for a head never reused): a deleted record's rowid
// never names the record that took its head.
constexpr unsigned kGenerationShift = 56;
sqlite3_int64 rowidOf(eQX *db, std::uint64_t rec) {
  return static_cast<sqlite3_int64>(rec | std::uint64_t(eqx_dataGeneration(db, rec)) << kGenerationShift);
}

// The record a rowid names, filed in one of the table's root lists (a
// rowid from a query is input): 0 when it names none.
std::uint64_t recordOf(Table *t, sqlite3_int64 rowid) {
  if (rowid <= 0) return 0;
  const auto v = static_cast<std::uint64_t>(rowid);
  const std::uint64_t rec = v & ((std::uint64_t(1) << kGenerationShift) - 1);
  eQX *db = t->db();
  const bool is = eqx_dataGeneration(db, rec) == v >> kGenerationShift && eqx_dataFiled(db, rec, t->number) == 1;
  (void)eqx_errGet(db);
  return is ? rec : 0;
}

// Whether v is of the kind the field's keys are (a text for a text, a blob
// for bytes, a number for a number): only then does the key order tell
// where the walk starts and ends as SQLite would compare.
bool keyKind(const Field &f, sqlite3_value *v) {
  const int vt = sqlite3_value_type(v);
  if (f.type == EQX_TSTR) return vt == SQLITE_TEXT;
  if (f.type == EQX_TBYTES) return vt == SQLITE_BLOB;
  return vt == SQLITE_INTEGER || vt == SQLITE_FLOAT;
}

// Sets the walk at the first key at or above v (the field's first key
// when v is null); false when the field has no index.
bool seek(Cursor *c, sqlite3_value *v) {
  Table *t = tableOf(c);
  const Field &f = t->fields[static_cast<std::size_t>(c->column)];
  const std::uint64_t ix = eqx_kiGet(t->db(), t->tbl, static_cast<std::uint8_t>(c->column));
  if (ix == 0) return false;
  if (v == nullptr) {
    if (f.type == EQX_TSTR || f.type == EQX_TBYTES) return eqx_kiSeekB(t->db(), ix, "", 0, &c->walk) == 0;
    if (f.type == EQX_TF64) return eqx_kiSeekS(t->db(), ix, "-inf", &c->walk) == 0;
    return eqx_kiSeekU64(t->db(), ix, isSigned(f.type) ? static_cast<std::uint64_t>(INT64_MIN) : 0, &c->walk) == 0;
  }
  const int vt = sqlite3_value_type(v);
  if (f.type == EQX_TSTR || f.type == EQX_TBYTES) {
    return eqx_kiSeekB(t->db(), ix, sqlite3_value_blob(v), static_cast<std::uint32_t>(sqlite3_value_bytes(v)), &c->walk) == 0;
  }
  if (vt != SQLITE_INTEGER && vt != SQLITE_FLOAT) return false;
  if (isUnsigned(f.type)) {
    double d = sqlite3_value_double(v);
    if (vt == SQLITE_INTEGER && sqlite3_value_int64(v) < 0) d = -1;
    const std::uint64_t key = d <= 0 ? 0 : vt == SQLITE_INTEGER ? static_cast<std::uint64_t>(sqlite3_value_int64(v))
                                     : d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::ceil(d));
    return eqx_kiSeekU64(t->db(), ix, key, &c->walk) == 0;
  }
  if (isSigned(f.type)) {
    const double d = sqlite3_value_double(v);
    const std::int64_t key = vt == SQLITE_INTEGER ? sqlite3_value_int64(v)
                             : d <= -9223372036854775808.0 ? INT64_MIN
                             : d >= 9223372036854775807.0 ? INT64_MAX : static_cast<std::int64_t>(std::ceil(d));
    return eqx_kiSeekU64(t->db(), ix, static_cast<std::uint64_t>(key), &c->walk) == 0;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", sqlite3_value_double(v));
  return eqx_kiSeekS(t->db(), ix, text, &c->walk) == 0;
}

// The first record of the walk that is at or past its start (a strict
// lower bound skips keys equal to it) and not past its end.
void startWalk(Cursor *c, sqlite3_value *lower, bool strict) {
  Table *t = tableOf(c);
  for (;;) {
    const std::uint64_t r = nextOfWalk(c, t);
    if (r != 0 && lower != nullptr && compareWalked(c, r, lower) < (strict ? 1 : 0)) continue;
    c->rec = r;
    c->eof = r == 0 || pastEnd(c, r);
    return;
  }
}

int filter(sqlite3_vtab_cursor *cur, int idx, const char *idxStr, int argc, sqlite3_value **argv) {
  auto *c = static_cast<Cursor *>(cur);
  Table *t = tableOf(c);
  sqlite3_value_free(c->upper);
  sqlite3_value_free(c->equal);
  c->upper = c->equal = nullptr;
  c->plan = planOf(idx);
  c->column = columnOf(idx);
  c->seen.clear();
  c->list = 0;
  planBatch(c, t, idxStr);
  c->ask = c->plan == kIndexEq ? 1 : 16;
  if (c->plan == kRowid && argc == 1) {
    c->rec = sqlite3_value_type(argv[0]) == SQLITE_INTEGER ? recordOf(t, sqlite3_value_int64(argv[0])) : 0;
    c->eof = c->rec == 0;
    return SQLITE_OK;
  }
  sqlite3_value *lower = nullptr;
  bool strictLower = false;
  if (c->plan == kIndexEq && argc == 1) {
    c->equal = sqlite3_value_dup(argv[0]);
    lower = argv[0];
  } else if (c->plan == kIndexRange) {
    int a = 0;
    if ((idx & kLower) && a < argc) lower = argv[a++], strictLower = (idx & kLowerStrict) != 0;
    if ((idx & kUpper) && a < argc) c->upper = sqlite3_value_dup(argv[a++]), c->upperStrict = (idx & kUpperStrict) != 0;
  }
  if (c->plan == kIndexEq || c->plan == kIndexRange) {
    const Field &f = t->fields[static_cast<std::size_t>(c->column)];
    const bool kinds = (lower == nullptr || keyKind(f, lower)) && (c->upper == nullptr || keyKind(f, c->upper)) &&
                       (c->equal == nullptr || keyKind(f, c->equal));
    if (kinds && seek(c, lower)) {
      startWalk(c, lower, strictLower);
      return SQLITE_OK;
    }
    // A bound of another kind than the field's keys: every record is read,
    // and SQLite applies the constraint itself.
    (void)eqx_errGet(t->db());
    c->plan = kScan;
  }
  if (eqx_rlIterinit(t->db(), 0, t->number, &c->it) != 0) {
    (void)eqx_errGet(t->db());
    c->rec = 0;
    c->eof = true;
    c->list = 1;
    return SQLITE_OK;
  }
  return stepScan(c);
}

int eof(sqlite3_vtab_cursor *cur) { return static_cast<Cursor *>(cur)->eof ? 1 : 0; }

int column(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col) {
  auto *c = static_cast<Cursor *>(cur);
  Table *t = tableOf(c);
  const Field &f = t->fields[static_cast<std::size_t>(col)];
  const std::uint8_t field = static_cast<std::uint8_t>(col);
  if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;  // an UPDATE that leaves this column as it is
  eqx_value v{};
  const int at = c->batched && static_cast<std::size_t>(col) < c->slot.size() ? c->slot[static_cast<std::size_t>(col)] : -1;
  if (at >= 0) {
    v = c->vals[c->pos * c->nf + static_cast<std::size_t>(at)];
    if (f.integer() && v.text == nullptr && (isSigned(f.type) || v.num <= static_cast<std::uint64_t>(INT64_MAX))) [[likely]] {
      sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(v.num));  // the common case, before the others are told apart
      return SQLITE_OK;
    }
  } else if (eqx_dataReadf(t->db(), c->rec, t->tbl, &field, 1, 0, &v) != 0) {
    const std::string why = std::string("eqx: a record that cannot be read: ") + eqx_errText(eqx_errGet(t->db()));
    sqlite3_result_error(ctx, why.c_str(), -1);
    return SQLITE_CORRUPT;
  }
  if (v.text == EQX_ABSENT || (f.type == EQX_TSTR && v.text == nullptr)) {
    sqlite3_result_null(ctx);
  } else if (f.type == EQX_TSTR) {
    sqlite3_result_text(ctx, v.text, -1, SQLITE_TRANSIENT);
  } else if (f.type == EQX_TBYTES) {
    sqlite3_result_blob(ctx, v.text ? v.text : "", static_cast<int>(v.len), SQLITE_TRANSIENT);
  } else if (f.type == EQX_TF64) {
    double d;
    std::memcpy(&d, &v.num, 8);
    sqlite3_result_double(ctx, d);
  } else if (isUnsigned(f.type) && v.num > static_cast<std::uint64_t>(INT64_MAX)) {
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v.num));
    sqlite3_result_text(ctx, text, -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(v.num));
  }
  return SQLITE_OK;
}

// ---- writes ---------------------------------------------------------------

int failWrite(Table *t, int rc, const std::string &why) {
  sqlite3_free(t->zErrMsg);
  t->zErrMsg = sqlite3_mprintf("eqx: %s", why.c_str());
  return rc;
}

// v as the field's value (eqx_value, as eqx_dataInsert takes it), checked as
// the field's setters check it: false (and *why) when it does not fit.
bool valueFor(const Field &f, sqlite3_value *v, eqx_value *out, std::string *keep, std::string *why) {
  const int vt = sqlite3_value_type(v);
  *out = eqx_value{0, nullptr, 0};
  const auto misfit = [&](const char *what) {
    *why = std::string(what) + " does not fit the field \"" + f.name + "\" (code 21, the value does not fit the type)";
    return false;
  };
  if (vt == SQLITE_NULL) {
    out->text = EQX_ABSENT;
    return true;
  }
  if (f.type == EQX_TSTR) {
    if (vt == SQLITE_BLOB) return misfit("a blob");
    const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
    *keep = text ? text : "";
    if (keep->size() != static_cast<std::size_t>(sqlite3_value_bytes(v))) return misfit("a text with a zero byte");
    out->text = keep->c_str();
    return true;
  }
  if (f.type == EQX_TBYTES) {
    if (vt != SQLITE_BLOB && vt != SQLITE_TEXT) return misfit("a number");
    const void *b = vt == SQLITE_BLOB ? sqlite3_value_blob(v) : static_cast<const void *>(sqlite3_value_text(v));
    keep->assign(static_cast<const char *>(b ? b : ""), static_cast<std::size_t>(sqlite3_value_bytes(v)));
    out->text = keep->data();
    out->len = static_cast<std::uint32_t>(keep->size());
    return true;
  }
  if (vt == SQLITE_BLOB) return misfit("a blob");
  // A number, or a text the field's kind reads exactly: the library's own
  // conversion of a text refuses what does not fit.
  if (f.type == EQX_TF64) {
    if (vt == SQLITE_TEXT) {
      *keep = reinterpret_cast<const char *>(sqlite3_value_text(v));
      out->text = keep->c_str();
      return true;
    }
    const double d = sqlite3_value_double(v);
    std::memcpy(&out->num, &d, 8);
    return true;
  }
  static const unsigned width[] = {0, 8, 16, 32, 64, 0, 8, 16, 32, 64};
  const unsigned bits = width[f.type];
  if (vt == SQLITE_TEXT) {  // as text, exactly: digits only, in range
    const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
    char *end = nullptr;
    errno = 0;
    if (isUnsigned(f.type)) {
      if (text[0] == '-') return misfit("a negative number");
      const unsigned long long n = std::strtoull(text, &end, 10);
      if (end == text || *end != '\0' || errno != 0 || (bits < 64 && n >> bits != 0)) return misfit("a text");
      out->num = n;
      return true;
    }
    const long long n = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) return misfit("a text");
    out->num = static_cast<std::uint64_t>(n);
    if (bits < 64 && (n < -(1ll << (bits - 1)) || n >= (1ll << (bits - 1)))) return misfit("a number");
    return true;
  }
  double d = sqlite3_value_double(v);
  sqlite3_int64 n = sqlite3_value_int64(v);
  if (vt == SQLITE_FLOAT) {
    if (d != std::floor(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0) return misfit("a fraction");
    if (isUnsigned(f.type) && d >= 9223372036854775808.0) {
      out->num = static_cast<std::uint64_t>(d);
      return true;
    }
    if (d >= 9223372036854775808.0) return misfit("a number");
    n = static_cast<sqlite3_int64>(d);
  }
  if (isUnsigned(f.type)) {
    if (n < 0 || (bits < 64 && static_cast<std::uint64_t>(n) >> bits != 0)) return misfit("a number");
  } else if (bits < 64 && (n < -(1ll << (bits - 1)) || n >= (1ll << (bits - 1)))) {
    return misfit("a number");
  }
  out->num = static_cast<std::uint64_t>(n);
  return true;
}

// One field of the record at rec set to v through the typed setters; false
// when the library refused it (its code in *why).
bool setField(Table *t, std::uint64_t rec, std::uint8_t field, const eqx_value &v) {
  eQX *db = t->db();
  const std::uint8_t type = t->fields[field].type;
  if (v.text == EQX_ABSENT) eqx_dataSetNull(db, rec, t->tbl, field);
  else if (type == EQX_TSTR) eqx_dataSetS(db, rec, t->tbl, field, v.text);
  else if (type == EQX_TBYTES) eqx_dataSetB(db, rec, t->tbl, field, v.text, v.len);
  else if (v.text != nullptr) eqx_dataSetS(db, rec, t->tbl, field, v.text);
  else if (type == EQX_TF64) {
    double d;
    std::memcpy(&d, &v.num, 8);
    eqx_dataSetF64(db, rec, t->tbl, field, d);
  } else if (isSigned(type)) eqx_dataSetS64(db, rec, t->tbl, field, static_cast<std::int64_t>(v.num));
  else eqx_dataSetU64(db, rec, t->tbl, field, v.num);
  return eqx_errPeek(db) == 0;
}

// INSERT (argv[0] null), DELETE (argc 1) and UPDATE of one row, each whole
// or not at all: inside the statement's transaction, a row that fails part
// way is taken back to where it began.
int update(sqlite3_vtab *v, int argc, sqlite3_value **argv, sqlite3_int64 *rowidOut) {
  auto *t = static_cast<Table *>(v);
  eQX *db = t->db();
  if (db->readonly) return failWrite(t, SQLITE_READONLY, "the file is open read-only (another writer holds it, or it cannot be written)");
  (void)eqx_errGet(db);
  eqx_txmark mark{};
  const bool marked = eqx_txMark(db, &mark) == 0;
  const auto undo = [&](int rc, const std::string &why) {
    if (marked) eqx_txRollbackTo(db, &mark);
    (void)eqx_errGet(db);
    return failWrite(t, rc, why);
  };
  const bool isDelete = argc == 1, isInsert = argc > 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL;
  // The rowid of a change or a delete is one the table's own cursor gave.
  std::uint64_t rec = isInsert ? 0 : recordOf(t, sqlite3_value_int64(argv[0]));
  if (!isInsert && rec == 0) return failWrite(t, SQLITE_ERROR, "the row is no longer there");
  if (isDelete) {  // its head, slots, data and texts become free space
    return eqx_dataRemove(db, rec, t->number) == 0 ? SQLITE_OK : undo(SQLITE_ERROR, eqx_errText(eqx_errGet(db)));
  }
  if (isInsert ? sqlite3_value_type(argv[1]) != SQLITE_NULL : sqlite3_value_int64(argv[1]) != sqlite3_value_int64(argv[0]))
    return failWrite(t, SQLITE_CONSTRAINT, "the rowid is the record's location: it cannot be chosen or changed");
  const std::size_t n = t->fields.size();
  if (static_cast<std::size_t>(argc) != n + 2) return failWrite(t, SQLITE_ERROR, "a row of the wrong width");
  std::vector<eqx_value> vals(n);
  std::vector<std::string> keep(n);
  std::vector<bool> same(n, false);
  for (std::size_t f = 0; f < n; f++) {
    same[f] = !isInsert && sqlite3_value_nochange(argv[f + 2]);
    std::string why;
    if (!same[f] && !valueFor(t->fields[f], argv[f + 2], &vals[f], &keep[f], &why)) return failWrite(t, SQLITE_MISMATCH, why);
  }
  if (isInsert) {
    rec = eqx_dataInsert(db, t->number, vals.data(), 0);
    if (rec == 0) return undo(SQLITE_MISMATCH, std::string("the record was refused: ") + eqx_errText(eqx_errGet(db)));
    *rowidOut = rowidOf(db, rec);
    return SQLITE_OK;
  }
  for (std::size_t f = 0; f < n; f++)
    if (!same[f] && !setField(t, rec, static_cast<std::uint8_t>(f), vals[f]))
      return undo(SQLITE_MISMATCH, "the field \"" + t->fields[f].name + "\" was refused: " + eqx_errText(eqx_errGet(db)));
  return SQLITE_OK;
}

// An SQLite transaction is an eQX transaction of the file; the tables of
// one file share it.
int begin(sqlite3_vtab *v) {
  auto *t = static_cast<Table *>(v);
  File *f = t->file;
  if (f->inTx || t->db()->readonly) return SQLITE_OK;
  // Inside the caller's own transaction the statement's changes join it:
  // a rollback takes back only what came since.
  f->joined = eqx_txOpen(t->db()) == 1;
  if (f->joined ? eqx_txMark(t->db(), &f->joinedAt) != 0 : eqx_txBegin(t->db()) != 0)
    return failWrite(t, SQLITE_ERROR, eqx_errText(eqx_errGet(t->db())));
  t->file->inTx = true;
  t->file->marks.clear();
  return SQLITE_OK;
}

int commit(sqlite3_vtab *v) {
  auto *t = static_cast<Table *>(v);
  if (!t->file->inTx) return SQLITE_OK;
  t->file->inTx = false;
  if (t->file->joined) return SQLITE_OK;  // the caller's transaction commits it
  if (eqx_txCommit(t->db()) != 0)
    return failWrite(t, SQLITE_IOERR, std::string("the commit failed and was taken back: ") + eqx_errText(eqx_errGet(t->db())));
  return SQLITE_OK;
}

int rollback(sqlite3_vtab *v) {
  auto *t = static_cast<Table *>(v);
  if (!t->file->inTx) return SQLITE_OK;
  t->file->inTx = false;
  if (t->file->joined) eqx_txRollbackTo(t->db(), &t->file->joinedAt);
  else eqx_txAbort(t->db());
  return SQLITE_OK;
}

int savepoint(sqlite3_vtab *v, int n) {
  auto *t = static_cast<Table *>(v);
  if (!t->file->inTx || n < 0) return SQLITE_OK;
  auto &marks = t->file->marks;
  marks.resize(static_cast<std::size_t>(n) + 1);
  return eqx_txMark(t->db(), &marks[static_cast<std::size_t>(n)]) == 0 ? SQLITE_OK : SQLITE_ERROR;
}

int release(sqlite3_vtab *v, int n) {
  auto *t = static_cast<Table *>(v);
  if (t->file->marks.size() > static_cast<std::size_t>(n)) t->file->marks.resize(static_cast<std::size_t>(n));
  return SQLITE_OK;
}

int rollbackTo(sqlite3_vtab *v, int n) {
  auto *t = static_cast<Table *>(v);
  auto &marks = t->file->marks;
  if (!t->file->inTx || n < 0 || static_cast<std::size_t>(n) >= marks.size()) return SQLITE_OK;
  if (eqx_txRollbackTo(t->db(), &marks[static_cast<std::size_t>(n)]) != 0) return SQLITE_ERROR;
  marks.resize(static_cast<std::size_t>(n) + 1);
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *out) {
  auto *c = static_cast<Cursor *>(cur);
  *out = rowidOf(static_cast<Table *>(c->pVtab)->db(), c->rec);
  return SQLITE_OK;
}

sqlite3_module g_module = {
    /* iVersion */ 2,
    /* xCreate */ connect,
    /* xConnect */ connect,
    /* xBestIndex */ bestIndex,
    /* xDisconnect */ disconnect,
    /* xDestroy */ disconnect,
    /* xOpen */ openCursor,
    /* xClose */ closeCursor,
    /* xFilter */ filter,
    /* xNext */ next,
    /* xEof */ eof,
    /* xColumn */ column,
    /* xRowid */ rowid,
    /* xUpdate */ update,
    /* xBegin */ begin,
    /* xSync */ nullptr,
    /* xCommit */ commit,
    /* xRollback */ rollback,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ savepoint,
    /* xRelease */ release,
    /* xRollbackTo */ rollbackTo,
    /* xShadowName */ nullptr,
};

}  // namespace

namespace {
// The module's files by connection, for eqx_sqliteAttachDb.
std::mutex g_connMutex;
std::unordered_map<sqlite3 *, Files *> g_conns;

// Declares every table of the open image under the name its tables open.
int declareAll(sqlite3 *db, eQX *image, const std::string &name, unsigned flags, char **err);

// text as an SQL string literal: quoted, quotes doubled.
std::string literal(const std::string &text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}
int declareAll(sqlite3 *db, eQX *image, const std::string &name, unsigned flags, char **err) {
  std::vector<std::string> names;
  for (unsigned t = 1; t <= 255; t++) {
    const std::uint64_t tbl = eqx_tableLoc(image, static_cast<std::uint8_t>(t));
    if (tbl == 0) break;
    if (const char *n = eqx_tableName(image, tbl)) names.push_back(n);
  }
  (void)eqx_errGet(image);
  for (const std::string &table : names) {
    const std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS " + identifier(table) + " USING eqx(" + literal(name) + ", " +
                            literal(table) + (flags & EQX_SQL_READONLY ? ", 'readonly')" : ")");
    if (const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, err); rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}
}  // namespace

extern "C" {

int eqx_sqliteAttach(sqlite3 *db, const char *path, unsigned flags, char **err) {
  eQX file{};
  if (eqx_open_v2(&file, path, 1) != 0) {
    if (err) *err = sqlite3_mprintf("eqx: cannot open %s: %s", path, eqx_openError());
    return SQLITE_ERROR;
  }
  const int rc = declareAll(db, &file, path, flags, err);
  eqx_close_v2(&file);
  return rc;
}

int eqx_sqliteAttachDb(sqlite3 *db, eQX *image, const char *name, char **err) {
  Files *files = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_connMutex);
    const auto it = g_conns.find(db);
    if (it != g_conns.end()) files = it->second;
  }
  if (files == nullptr) {
    if (err) *err = sqlite3_mprintf("eqx: the connection has no eqx module (eqx_sqliteRegister)");
    return SQLITE_ERROR;
  }
  auto *f = new File();
  f->path = name;
  f->handle = image;
  f->borrowed = true;
  f->refs = 1;  // held until the connection closes
  files->open.push_back(f);
  return declareAll(db, image, name, 0, err);
}

int eqx_sqliteRegister(sqlite3 *db) {
  auto *files = new Files();
  const int rc = sqlite3_create_module_v2(db, "eqx", &g_module, files, [](void *p) {
    std::lock_guard<std::mutex> hold(g_connMutex);
    for (auto it = g_conns.begin(); it != g_conns.end(); ++it)
      if (it->second == p) {
        g_conns.erase(it);
        break;
      }
    auto *all = static_cast<Files *>(p);
    for (File *f : all->open)
      if (f->borrowed) delete f;
    delete all;
  });
  if (rc == SQLITE_OK) {
    std::lock_guard<std::mutex> hold(g_connMutex);
    g_conns[db] = files;
  }
  return rc;
}

// The loadable extension's entry (".load eqx_sqlite" in the shell).
#ifdef EQX_SQLITE_EXTENSION
__attribute__((visibility("default"))) int sqlite3_eqxsqlite_init(sqlite3 *db, char **, const sqlite3_api_routines *api) {
  SQLITE_EXTENSION_INIT2(api);
  // The library's diagnostics stay out of the shell's answers unless
  // EQX_LOG_LEVEL asks for them.
  if (std::getenv("EQX_LOG_LEVEL") == nullptr) eqx_logSet(nullptr, 255);
  return eqx_sqliteRegister(db);
}
#endif

}  // extern "C"
