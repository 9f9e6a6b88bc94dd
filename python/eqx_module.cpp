// eqx (Python): databases, tables, rows and key indexes over the C API.
// Texts cross as copies; nothing keeps a pointer into an image that may move.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#ifdef EQX_HAVE_SQL
#include "eqx_sqlite.h"
#endif
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "eQX/eqx.h"
}

namespace py = pybind11;

namespace {

py::object g_error, g_sysError;  // eqx.Error and eqx.SysError (also an OSError)
// The caller's mistakes, not the library's refusals (code 0): eqx.NoRecordError
// (also a KeyError) for a location that names no record of the table,
// eqx.UsageError (also a ValueError) for a call the object cannot take now.
py::object g_noRecord, g_usage;

// An eqx.Error of code; its reason the library's text for the code, or the
// one given (an open's own reason, which knows what was wrong).
[[noreturn]] void raise(std::uint8_t code, const std::string &what, const std::string &given = std::string()) {
  const std::string reason = given.empty() ? std::string(eqx_errText(code)) : given;
  py::object cls = code == EQX_ESYS ? g_sysError : g_error;
  py::object e = code == EQX_ESYS ? cls(errno, what + ": " + reason) : cls(what + ": " + reason);
  e.attr("code") = code;
  e.attr("reason") = reason;
  PyErr_SetObject(cls.ptr(), e.ptr());
  throw py::error_already_set();
}

// An error of class cls (code 0) whose reason says what the caller did wrong.
[[noreturn]] void misuse(const py::object &cls, const std::string &reason) {
  py::object e = cls(reason);
  e.attr("code") = 0;
  e.attr("reason") = reason;
  PyErr_SetObject(cls.ptr(), e.ptr());
  throw py::error_already_set();
}

// The code the call before left in the handle's register (cleared), or
// fallback when it left none.
std::uint8_t pending(eQX *db, int fallback) {
  const std::uint8_t code = eqx_errGet(db);
  return code ? code : static_cast<std::uint8_t>(fallback);
}

// Raises when the call before left a code in the handle's register.
void check(eQX *db, const char *what) {
  if (std::uint8_t code = eqx_errGet(db)) raise(code, what);
}

const char *typeName(std::uint8_t t) {
  switch (t) {
    case EQX_TU8: return "u8";
    case EQX_TU16: return "u16";
    case EQX_TU32: return "u32";
    case EQX_TU64: return "u64";
    case EQX_TSTR: return "str";
    case EQX_TS8: return "s8";
    case EQX_TS16: return "s16";
    case EQX_TS32: return "s32";
    case EQX_TS64: return "s64";
    case EQX_TF64: return "f64";
    case EQX_TBYTES: return "bytes";
    default: return "unset";
  }
}

std::uint64_t typeMax(std::uint8_t t) {
  return t == EQX_TU8 ? 0xFF : t == EQX_TU16 ? 0xFFFF : t == EQX_TU32 ? 0xFFFFFFFFu : UINT64_MAX;
}

// A Python str of the image's bytes; bytes that are not UTF-8 come back as
// lone surrogates, so that writing the str back stores the same bytes.
py::object textObject(const char *s, std::size_t len) {
  PyObject *o = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(len), "surrogateescape");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The UTF-8 bytes of a str (surrogateescape undone), in *out.
void textBytes(py::handle v, std::string *out) {
  if (!PyUnicode_Check(v.ptr())) throw py::type_error("a text field takes a str");
  PyObject *b = PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogateescape");
  if (b == nullptr) throw py::error_already_set();
  char *data;
  Py_ssize_t n;
  PyBytes_AsStringAndSize(b, &data, &n);
  out->assign(data, static_cast<std::size_t>(n));
  Py_DECREF(b);
  if (out->find('\0') != std::string::npos) throw py::value_error("a text cannot hold a NUL character");
}

// The bytes of a bytes-like object (bytes, bytearray, memoryview), in *out.
void rawBytes(py::handle v, std::string *out) {
  if (PyUnicode_Check(v.ptr()) || !PyObject_CheckBuffer(v.ptr())) throw py::type_error("a bytes field takes bytes");
  Py_buffer view;
  if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  out->assign(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  if (out->size() > 0xFFFFFFFAu) throw py::value_error("a byte string holds at most 2^32 - 6 bytes");
}

bool isSignedType(std::uint8_t t) { return t >= EQX_TS8 && t <= EQX_TS64; }

// A signed or float field's value as its eqx_value bits (int64_t, or the
// double's): false when an int does not fit the signed width. TypeError for
// anything but an int (or, for a float field, a float).
bool fitsStrict(py::handle v, std::uint8_t t, std::uint64_t *out) {
  if (PyBool_Check(v.ptr())) throw py::type_error("a number field takes an int");
  if (t == EQX_TF64) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) throw py::type_error("a float field takes a float or an int");
    const double d = PyFloat_AsDouble(v.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    std::memcpy(out, &d, 8);
    return true;
  }
  if (!PyLong_Check(v.ptr())) throw py::type_error("a number field takes an int");
  const long long n = PyLong_AsLongLong(v.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  const int bits = t == EQX_TS8 ? 8 : t == EQX_TS16 ? 16 : t == EQX_TS32 ? 32 : 64;
  if (bits < 64 && (n < -(1LL << (bits - 1)) || n >= (1LL << (bits - 1)))) return false;
  *out = static_cast<std::uint64_t>(n);
  return true;
}

// A number for a field of type t into *out: false when the int does not
// fit (below 0 or above the type's largest). TypeError for anything else.
bool fits(py::handle v, std::uint8_t t, std::uint64_t *out) {
  if (t >= EQX_TS8 && t <= EQX_TF64) return fitsStrict(v, t, out);
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) throw py::type_error("a number field takes an int");
  const unsigned long long n = PyLong_AsUnsignedLongLong(v.ptr());  // OverflowError below 0 or above 2^64 - 1
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  *out = n;
  return n <= typeMax(t);
}

[[noreturn]] void doesNotFit(py::handle v, const std::string &field, std::uint8_t t) {
  PyErr_Format(PyExc_OverflowError, "%S does not fit field '%s' (%s)", v.ptr(), field.c_str(), typeName(t));
  throw py::error_already_set();
}

// The table number of the record head at loc, or -1 when loc is no place
// for a head in the allocated image (the header's dataEnd, at 7).
int headTable(const eQX *db, std::uint64_t loc) {
  std::uint64_t end;
  std::memcpy(&end, db->map + 7, 8);
  end = std::min(end, db->size);
  if (loc < 39 || loc > end || end - loc < 10) return -1;
  return db->map[loc + 9];
}

// A location as the module gives it out: the record head's offset, with
// in the top byte how many records the head was before (0 for a head never
// reused, so the offset alone). A deleted record's head may be handed out
// again; its old location then differs from the new record's.
constexpr unsigned kGenerationShift = 56;
constexpr std::uint64_t kHeadMask = (std::uint64_t{1} << kGenerationShift) - 1;

// A key of a range() bound, in the field's kind.
struct Bound {
  std::string bytes;  // texts and byte strings
  std::uint64_t u = 0;
  std::int64_t s = 0;
  double x = 0;
  int side = 0;  // a number no value of the field can be: -1 below them all, 1 above
};

class Database;

// A key index walk of range(): where it is, and where it stops.
struct RangeState {
  eqx_kiter it{};
  std::uint8_t f = 0, type = 0;
  bool bounded = false, done = false;
  Bound to;
};

class Table {
 public:
  Table(std::shared_ptr<Database> db, std::uint8_t number);
  std::uint64_t insert(py::handle row);
  std::uint64_t insertMany(py::iterable rows);
  py::tuple get(std::uint64_t loc);
  bool isRecord(std::uint64_t head);  // a record of this table, filed in a root list
  void set(std::uint64_t loc, py::handle field, py::handle value);
  void remove(std::uint64_t loc);
  std::size_t size();
  py::list rows(bool withLocs = false);  // every row (or (location, row)), in filing order
  py::list fields();
  std::uint64_t index(py::handle field);
  py::object find(py::handle field, py::handle value);
  py::object findLoc(py::handle field, py::handle value);
  void update(std::uint64_t loc, py::kwargs fields);
  RangeState seekRange(py::handle field, py::object start, py::object stop);
  bool nextInRange(RangeState &st, std::vector<eqx_value> &vals, std::uint64_t *rec);
  py::tuple rowOf(const eqx_value *vals, std::uint64_t rec) { return rowTuple(vals, rec); }
  std::string name();

 private:
  eQX *h();
  eQX *w();
  std::uint8_t fieldNumber(py::handle field);
  [[noreturn]] void noIndex(std::uint8_t f);
  void fill(py::handle row, std::vector<eqx_value> &vals, std::vector<std::string> &texts, std::size_t at);
  py::tuple rowTuple(const eqx_value *vals, std::uint64_t rec);
  py::tuple read(std::uint64_t loc);
  std::uint64_t tagged(std::uint64_t head);  // the location of the record at head
  std::uint64_t headOf(std::uint64_t loc);
  std::uint64_t recordAt(std::uint64_t loc);
  std::uint64_t findHead(py::handle field, py::handle value);
  void setField(std::uint64_t head, py::handle field, py::handle value);
  std::shared_ptr<Database> db_;
  std::uint8_t number_;
  std::uint64_t tbl_;
  std::vector<std::uint8_t> types_;
  std::vector<std::string> names_;
};

// What range() gives: the rows in key order, read as they are asked for;
// len() counts what is left without moving it.
struct RangeIter {
  Table table;
  RangeState state;
  std::vector<eqx_value> vals;
  py::object next();
  std::size_t length();
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  explicit Database(eQX *owned) : db_(owned) {}
  // readonly: True, False (a file that can only be read is refused), or
  // None (read-write where the file allows it, else read-only).
  // durable: every commit() syncs (the C open's flag 2).
  static std::shared_ptr<Database> open(py::object path, py::object readonly, bool durable) {
    auto *db = new eQX{};
    const std::string p = path.is_none() ? std::string() : py::str(path).cast<std::string>();
    const bool ro = !readonly.is_none() && readonly.cast<bool>();
    const std::string shown = p.empty() ? std::string("a memory database") : p;
    if (eqx_open_v2(db, path.is_none() ? nullptr : p.c_str(), static_cast<std::uint8_t>((ro ? 1 : 0) | (durable ? 2 : 0))) != 0) {
      const std::uint8_t code = pending(db, EQX_EMAP);
      const std::string why = eqx_openError();
      delete db;
      raise(code, "cannot open " + shown, why);
    }
    if (db->readonly && !ro && !readonly.is_none()) {  // the read-only fallback, not asked for
      eqx_close_v2(db);
      delete db;
      raise(EQX_EMAP, "cannot open " + shown + " read-write",
            "the file can only be read (open it with readonly=True, or readonly=None to take what it allows)");
    }
    auto d = std::make_shared<Database>(db);
    d->v2_ = true;
    return d;
  }
  ~Database() { close(); }
  void close() {
    if (db_ == nullptr) return;
#ifdef EQX_HAVE_SQL
    if (sql_ != nullptr) sqlite3_close(sql_);  // before the handle its tables use
    sql_ = nullptr;
#endif
    if (v2_) {
      eqx_close_v2(db_);
      delete db_;
    } else {
      eqx_close(db_);
    }
    db_ = nullptr;
  }
  eQX *handle() {
    if (db_ == nullptr) misuse(g_usage, "the database is closed");
    return db_;
  }
  py::list sql(const std::string &query, py::object params);
  // A read-only file's image is a private copy: what is written to it never
  // reaches the file, so writes are refused rather than silently lost.
  eQX *writable() {
    eQX *d = handle();
    if (d->readonly)
      raise(EQX_EMAP, "cannot write", "the database is open read-only (its changes could never reach the file)");
    return d;
  }
  // True when table `table` files the record at head in a root list (the
  // library keeps the lists' slots by record once walked); a list too
  // damaged to tell raises.
  bool filed(std::uint8_t table, std::uint64_t head) {
    eQX *d = handle();
    const int8_t r = eqx_dataFiled(d, head, table);
    if (r < 0) check(d, "the table's records are damaged");
    (void)eqx_errGet(d);
    return r == 1;
  }
  std::shared_ptr<Database> copy(py::object path) {
    const std::string p = path.is_none() ? std::string() : py::str(path).cast<std::string>();
    eQX *c = eqx_copy(handle(), path.is_none() ? nullptr : p.c_str());
    if (c == nullptr) {
      raise(pending(db_, EQX_EMAP), "cannot copy to " + (p.empty() ? std::string("memory") : p) + " (" +
                                        eqx_openError() + ")");
    }
    return std::make_shared<Database>(c);
  }
  void sync() {
    if (eqx_sync(writable()) != 0) check(db_, "sync");
  }
  bool refresh() {
    const int8_t r = eqx_refresh(handle());
    if (r < 0) check(db_, "cannot refresh");
    return r == 1;
  }
  void begin() {
    if (eqx_txBegin(writable()) != 0) check(db_, "cannot begin a transaction");
  }
  void commit() {
    if (eqx_txCommit(handle()) == 0) return;
    check(db_, "cannot commit the transaction");
  }
  void abort() {
    const int8_t r = eqx_txAbort(handle());
    if (r != 0) check(db_, "cannot abort the transaction");
  }
  int verify() { return -eqx_verify(handle()); }
  py::list tables() {
    py::list out;
    for (unsigned n = 1; n < 256; n++) {
      const std::uint64_t tbl = eqx_tableLoc(handle(), static_cast<std::uint8_t>(n));
      if (tbl == 0) break;
      const char *name = eqx_tableName(db_, tbl);
      out.append(name ? textObject(name, std::strlen(name)) : py::none());
    }
    (void)eqx_errGet(db_);
    return out;
  }
  Table createTable(const std::string &name, const std::vector<std::pair<std::string, std::string>> &fields) {
    if (fields.empty() || fields.size() > 255) throw py::value_error("a table has 1 to 255 fields");
    std::vector<std::uint8_t> types;
    for (const auto &[field, type] : fields) {
      std::uint8_t t = 0;
      for (std::uint8_t c : {EQX_TU8, EQX_TU16, EQX_TU32, EQX_TU64, EQX_TSTR, EQX_TS8, EQX_TS16, EQX_TS32, EQX_TS64, EQX_TF64,
                             EQX_TBYTES})
        if (type == typeName(c)) t = c;
      if (t == 0)
        throw py::value_error("unknown type '" + type + "' (u8, u16, u32, u64, s8, s16, s32, s64, f64, str or bytes)");
      if (field.find('\0') != std::string::npos) throw py::value_error("a field name cannot hold a NUL character");
      types.push_back(t);
    }
    const std::uint8_t n = eqx_tableMk(writable(), static_cast<std::uint8_t>(fields.size()), name.c_str());
    if (n == 0) {
      raise(pending(db_, EQX_EMAP), "cannot make table '" + name + "'");
    }
    const std::uint64_t tbl = eqx_tableLoc(db_, n);
    for (std::size_t f = 0; f < fields.size(); f++)
      eqx_tfieldSet(db_, tbl, static_cast<std::uint8_t>(f), types[f], fields[f].first.c_str());
    check(db_, "cannot set the fields");
    return Table(shared_from_this(), n);
  }
  Table table(const std::string &name) {
    const std::uint8_t n = eqx_tableFind(handle(), name.c_str());
    (void)eqx_errGet(db_);
    if (n == 0) throw py::key_error(name);
    return Table(shared_from_this(), n);
  }

 private:
  eQX *db_;
#ifdef EQX_HAVE_SQL
  sqlite3 *sql_ = nullptr;  // made at the first sql(), its tables on this handle
#endif
  bool v2_ = false;
};

Table::Table(std::shared_ptr<Database> db, std::uint8_t number) : db_(std::move(db)), number_(number) {
  eQX *d = h();
  tbl_ = eqx_tableLoc(d, number);
  check(d, "cannot read the table");
  for (unsigned f = 0; f < 256; f++) {
    const std::uint8_t t = eqx_tfieldType(d, tbl_, static_cast<std::uint8_t>(f));
    if (std::uint8_t code = eqx_errGet(d)) {
      if (code == EQX_ECORRUPT) raise(code, "cannot read the table's fields");
      break;
    }
    const char *n = eqx_tfieldName(d, tbl_, static_cast<std::uint8_t>(f));
    types_.push_back(t);
    names_.push_back(n ? n : "");
  }
  (void)eqx_errGet(d);
}

eQX *Table::h() { return db_->handle(); }
eQX *Table::w() { return db_->writable(); }

std::string Table::name() {
  const char *n = eqx_tableName(h(), tbl_);
  return n ? n : "";
}

std::uint8_t Table::fieldNumber(py::handle field) {
  if (PyLong_Check(field.ptr())) {
    const long f = field.cast<long>();
    if (f < 0 || static_cast<std::size_t>(f) >= types_.size()) throw py::index_error("no such field number");
    return static_cast<std::uint8_t>(f);
  }
  const std::string name = py::str(field).cast<std::string>();
  for (std::size_t f = 0; f < names_.size(); f++)
    if (names_[f] == name) return static_cast<std::uint8_t>(f);
  throw py::key_error(name);
}

// One row (a tuple in field order, or a dict by field name) into vals[at ...].
void Table::fill(py::handle row, std::vector<eqx_value> &vals, std::vector<std::string> &texts, std::size_t at) {
  const std::size_t n = types_.size();
  auto put = [&](std::size_t f, py::handle v) {
    eqx_value &out = vals[at + f];
    out = eqx_value{};
    if (v.is_none()) {  // no value: no text, or an absent number or byte string
      if (types_[f] != EQX_TSTR) out.text = EQX_ABSENT;
      return;
    }
    if (types_[f] == EQX_TSTR) {
      textBytes(v, &texts[at + f]);
      out.text = texts[at + f].c_str();
    } else if (types_[f] == EQX_TBYTES) {
      rawBytes(v, &texts[at + f]);
      out.text = texts[at + f].data();
      out.len = static_cast<std::uint32_t>(texts[at + f].size());
    } else if (!fits(v, types_[f], &out.num)) {
      doesNotFit(v, names_[f], types_[f]);
    }
  };
  if (PyDict_Check(row.ptr())) {
    py::dict d = py::reinterpret_borrow<py::dict>(row);
    for (std::size_t f = 0; f < n; f++) {
      py::str key(names_[f]);
      put(f, d.contains(key) ? py::handle(d[key]) : py::handle(Py_None));
    }
    for (auto item : d)
      if (std::find(names_.begin(), names_.end(), py::str(item.first).cast<std::string>()) == names_.end())
        throw py::key_error(py::str(item.first).cast<std::string>());
    return;
  }
  py::sequence s = py::reinterpret_borrow<py::sequence>(row);
  if (!PySequence_Check(row.ptr()) || PyUnicode_Check(row.ptr()))
    throw py::type_error("a row is a tuple in field order or a dict by field name");
  if (static_cast<std::size_t>(py::len(s)) != n)
    throw py::value_error("a row of " + std::to_string(py::len(s)) + " values for " + std::to_string(n) + " fields");
  for (std::size_t f = 0; f < n; f++) put(f, s[f]);
}

std::uint64_t Table::insert(py::handle row) {
  std::vector<eqx_value> vals(types_.size());
  std::vector<std::string> texts(types_.size());
  eQX *d = w();
  fill(row, vals, texts, 0);
  const std::uint64_t rec = eqx_dataInsert(d, number_, vals.data(), 0);  // absent values with it, in one call
  if (rec == 0) raise(pending(d, EQX_ESYS), "cannot insert");
  (void)eqx_errGet(d);
  return tagged(rec);
}

std::uint64_t Table::insertMany(py::iterable rows) {
  constexpr std::size_t kBatch = 256;
  w();
  const std::size_t n = types_.size();
  std::vector<eqx_value> vals(kBatch * n);
  std::vector<std::string> texts(kBatch * n);
  std::vector<std::uint64_t> recs(kBatch);
  std::uint64_t done = 0;
  std::size_t got = 0;
  auto flush = [&] {
    if (got == 0) return;
    const std::uint32_t made = eqx_dataInsertn(h(), number_, vals.data(), static_cast<std::uint32_t>(got), 0, recs.data());
    done += made;
    if (made != got) {
      raise(pending(h(), EQX_ESYS), "cannot insert (" + std::to_string(done) + " rows made)");
    }
    (void)eqx_errGet(h());
    got = 0;
  };
  for (py::handle row : rows) {
    fill(row, vals, texts, got * n);
    if (++got == kBatch) flush();
  }
  flush();
  return done;
}

py::tuple Table::rowTuple(const eqx_value *vals, std::uint64_t) {
  const std::size_t n = types_.size();
  py::tuple t(n);
  for (std::size_t f = 0; f < n; f++) {
    PyObject *o;
    if (vals[f].text == EQX_ABSENT || (types_[f] == EQX_TSTR && vals[f].text == nullptr)) {  // absent
      o = Py_None;
      Py_INCREF(o);
    } else if (types_[f] == EQX_TSTR) {
      o = PyUnicode_DecodeUTF8(vals[f].text, vals[f].len, "surrogateescape");
    } else if (types_[f] == EQX_TBYTES) {
      o = PyBytes_FromStringAndSize(vals[f].text ? vals[f].text : "", vals[f].len);
    } else if (types_[f] == EQX_TF64) {
      double d;
      std::memcpy(&d, &vals[f].num, 8);
      o = PyFloat_FromDouble(d);
    } else if (isSignedType(types_[f])) {
      o = PyLong_FromLongLong(static_cast<long long>(vals[f].num));
    } else {
      o = PyLong_FromUnsignedLongLong(vals[f].num);
    }
    if (o == nullptr) throw py::error_already_set();
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(f), o);
  }
  return t;
}

py::tuple Table::read(std::uint64_t loc) {
  std::vector<eqx_value> vals(types_.size());
  eQX *d = h();
  if (eqx_dataRead(d, loc, tbl_, vals.data()) != 0 || eqx_errPeek(d) == EQX_ECORRUPT) {
    raise(pending(d, EQX_ETYPE), "no record at " + std::to_string(loc));
  }
  (void)eqx_errGet(d);
  return rowTuple(vals.data(), loc);
}

bool Table::isRecord(std::uint64_t head) { return headTable(h(), head) == number_ && db_->filed(number_, head); }

std::uint64_t Table::tagged(std::uint64_t head) {
  return head | std::uint64_t{eqx_dataGeneration(h(), head)} << kGenerationShift;
}

// The head of the record of this table that loc names: NoRecordError when
// it names none, a location from before its head was reused too.
std::uint64_t Table::headOf(std::uint64_t loc) {
  const std::uint64_t head = loc & kHeadMask;
  if (!isRecord(head) || tagged(head) != loc)
    misuse(g_noRecord, "location " + std::to_string(loc) + " names no record of table '" + name() + "'");
  return head;
}

py::tuple Table::get(std::uint64_t loc) { return read(headOf(loc)); }

// The head of the record loc names, for a write: one whose data reads.
std::uint64_t Table::recordAt(std::uint64_t loc) {
  const std::uint64_t head = headOf(loc);
  read(head);
  return head;
}

void Table::set(std::uint64_t loc, py::handle field, py::handle value) {
  w();
  setField(recordAt(loc), field, value);
}

void Table::setField(std::uint64_t loc, py::handle field, py::handle value) {
  const std::uint8_t f = fieldNumber(field);
  std::vector<eqx_value> vals(types_.size());
  std::vector<std::string> texts(types_.size());
  eQX *d = h();
  if (value.is_none()) {  // absent
    eqx_dataSetNull(d, loc, tbl_, f);
  } else if (types_[f] == EQX_TSTR) {
    textBytes(value, &texts[0]);
    eqx_dataSetS(d, loc, tbl_, f, texts[0].c_str());
  } else if (types_[f] == EQX_TBYTES) {
    rawBytes(value, &texts[0]);
    eqx_dataSetB(d, loc, tbl_, f, texts[0].data(), static_cast<std::uint32_t>(texts[0].size()));
  } else {
    std::uint64_t v;
    if (!fits(value, types_[f], &v)) doesNotFit(value, names_[f], types_[f]);
    if (types_[f] == EQX_TF64) {
      double x;
      std::memcpy(&x, &v, 8);
      eqx_dataSetF64(d, loc, tbl_, f, x);
    } else if (isSignedType(types_[f])) {
      eqx_dataSetS64(d, loc, tbl_, f, static_cast<std::int64_t>(v));
    } else {
      eqx_dataSetU64(d, loc, tbl_, f, v);
    }
  }
  check(d, "cannot set the field");
}

// The record leaves nothing behind: its head, slots and blocks are free
// space, and a later record of the table may be given the head.
void Table::remove(std::uint64_t loc) {
  w();
  const std::uint64_t head = recordAt(loc);
  if (eqx_dataRemove(h(), head, number_) != 0) check(h(), "cannot delete");
  (void)eqx_errGet(h());
}

void Table::update(std::uint64_t loc, py::kwargs fields) {
  eQX *d = w();
  const std::uint64_t head = recordAt(loc);
  // Every field or none: in the caller's transaction, or one of its own.
  const bool own = eqx_txOpen(d) == 0 && eqx_txBegin(d) == 0;
  try {
    for (auto item : fields) setField(head, item.first, item.second);
  } catch (...) {
    if (own) eqx_txAbort(d);
    throw;
  }
  if (own && eqx_txCommit(d) != 0) check(d, "cannot update");
}

// A query through SQLite's virtual tables over this handle: every table
// under its own name, its current state (uncommitted changes too), writes
// through the same handle (inside an open transaction they join it).
// Parameters are bound, never pasted into the text.
py::list Database::sql(const std::string &query, py::object params) {
#ifdef EQX_HAVE_SQL
  eQX *d = handle();
  if (sql_ == nullptr) {
    sqlite3 *s = nullptr;
    char *err = nullptr;
    if (sqlite3_open(":memory:", &s) != SQLITE_OK || eqx_sqliteRegister(s) != SQLITE_OK ||
        eqx_sqliteAttachDb(s, d, "eqx:this", &err) != SQLITE_OK) {
      const std::string why = err ? err : sqlite3_errmsg(s);
      sqlite3_free(err);
      sqlite3_close(s);
      misuse(g_usage, "SQL is not there: " + why);
    }
    sql_ = s;
  }
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(sql_, query.c_str(), -1, &st, nullptr) != SQLITE_OK)
    misuse(g_usage, std::string("SQL refused: ") + sqlite3_errmsg(sql_));
  struct Done {
    sqlite3_stmt *st;
    ~Done() { sqlite3_finalize(st); }
  } done{st};
  py::list args = params.is_none() ? py::list() : py::list(params);
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st))
    misuse(g_usage, "SQL takes " + std::to_string(sqlite3_bind_parameter_count(st)) + " parameters, " +
                        std::to_string(args.size()) + " given");
  for (int i = 0; i < static_cast<int>(args.size()); i++) {
    py::handle a = args[static_cast<std::size_t>(i)];
    int rc;
    if (a.is_none()) rc = sqlite3_bind_null(st, i + 1);
    else if (py::isinstance<py::bool_>(a) || py::isinstance<py::int_>(a)) {
      const py::int_ n = py::reinterpret_borrow<py::int_>(a);
      if (n.attr("bit_length")().cast<int>() > 63) {
        const std::string text = py::str(a).cast<std::string>();  // a u64 past 2^63 - 1, as its text
        rc = sqlite3_bind_text(st, i + 1, text.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_int64(st, i + 1, n.cast<long long>());
      }
    } else if (py::isinstance<py::float_>(a)) rc = sqlite3_bind_double(st, i + 1, a.cast<double>());
    else if (py::isinstance<py::str>(a)) {
      const std::string text = a.cast<std::string>();
      rc = sqlite3_bind_text(st, i + 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else if (py::isinstance<py::bytes>(a) || py::isinstance<py::bytearray>(a) || py::isinstance<py::memoryview>(a)) {
      const std::string bytes = py::bytes(py::reinterpret_borrow<py::object>(a)).cast<std::string>();
      rc = sqlite3_bind_blob(st, i + 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    } else {
      throw py::type_error("SQL parameter " + std::to_string(i + 1) + " is not None, int, float, str or bytes");
    }
    if (rc != SQLITE_OK) misuse(g_usage, std::string("SQL parameter refused: ") + sqlite3_errmsg(sql_));
  }
  py::list out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int n = sqlite3_column_count(st);
    py::tuple row(static_cast<std::size_t>(n));
    for (int c = 0; c < n; c++) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: row[static_cast<std::size_t>(c)] = py::none(); break;
        case SQLITE_INTEGER: row[static_cast<std::size_t>(c)] = py::int_(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: row[static_cast<std::size_t>(c)] = py::float_(sqlite3_column_double(st, c)); break;
        case SQLITE_BLOB: {
          const char *b = static_cast<const char *>(sqlite3_column_blob(st, c));
          row[static_cast<std::size_t>(c)] = py::bytes(b ? b : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
          break;
        }
        default:
          row[static_cast<std::size_t>(c)] = py::str(reinterpret_cast<const char *>(sqlite3_column_text(st, c)),
                                                      static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      }
    }
    out.append(row);
  }
  if (rc != SQLITE_DONE) misuse(g_usage, std::string("SQL failed: ") + sqlite3_errmsg(sql_));
  return out;
#else
  (void)query, (void)params;
  misuse(g_usage, "this module was built without SQLite (libsqlite3-dev): sql() is not there");
#endif
}

py::list Table::rows(bool withLocs) {
  constexpr std::uint32_t kBatch = 256;
  const std::size_t n = types_.size();
  std::vector<std::uint64_t> recs(kBatch);
  std::vector<eqx_value> vals(kBatch * n);
  py::list out;
  eqx_iter it;
  eQX *d = h();
  if (eqx_rlIterinit(d, 0, number_, &it) != 0) check(d, "cannot walk the table");
  std::vector<std::uint8_t> all(n);  // every field, no text read as a number
  for (std::size_t f = 0; f < n; f++) all[f] = static_cast<std::uint8_t>(f);
  for (std::uint32_t got;
       (got = eqx_rlReadf(&it, number_, tbl_, all.data(), static_cast<std::uint32_t>(n), 0, recs.data(), vals.data(), kBatch)) != 0;)
    for (std::uint32_t i = 0; i < got; i++) {
      py::tuple row = rowTuple(&vals[i * n], recs[i]);
      if (withLocs)
        out.append(py::make_tuple(tagged(recs[i]), row));
      else
        out.append(row);
    }
  if (eqx_errPeek(d) == EQX_ECORRUPT) check(d, "the table's records are damaged");
  (void)eqx_errGet(d);
  return out;
}

std::size_t Table::size() {
  eqx_iter it;
  eQX *d = h();
  if (eqx_rlIterinit(d, 0, number_, &it) != 0) check(d, "cannot walk the table");
  std::size_t count = 0;
  while (eqx_rlIterate(&it, number_) != 0) count++;
  if (eqx_errPeek(d) == EQX_ECORRUPT) check(d, "the table's records are damaged");
  (void)eqx_errGet(d);
  return count;
}

py::list Table::fields() {
  py::list out;
  for (std::size_t f = 0; f < types_.size(); f++) out.append(py::make_tuple(names_[f], typeName(types_[f])));
  return out;
}

std::uint64_t Table::index(py::handle field) {
  const std::uint64_t ix = eqx_kiMk(w(), tbl_, fieldNumber(field));
  if (ix == 0) {
    raise(pending(h(), EQX_ESYS), "cannot make the key index");
  }
  return ix;
}

py::object Table::find(py::handle field, py::handle value) {
  const std::uint64_t head = findHead(field, value);
  return head == 0 ? py::none() : py::object(read(head));
}

py::object Table::findLoc(py::handle field, py::handle value) {
  const std::uint64_t head = findHead(field, value);
  return head == 0 ? py::none() : py::object(py::int_(tagged(head)));
}

void Table::noIndex(std::uint8_t f) {
  misuse(g_usage, "field '" + names_[f] + "' has no key index (make it with index())");
}

// The head of a record whose field holds value, through the field's key
// index; 0 for none.
std::uint64_t Table::findHead(py::handle field, py::handle value) {
  const std::uint8_t f = fieldNumber(field);
  eQX *d = h();
  const std::uint64_t ix = eqx_kiGet(d, tbl_, f);
  if (ix == 0) noIndex(f);
  std::uint64_t rec;
  if (types_[f] == EQX_TSTR) {
    std::string key;
    textBytes(value, &key);
    rec = eqx_kiFindS(d, ix, key.c_str());
  } else if (types_[f] == EQX_TBYTES) {
    std::string key;
    rawBytes(value, &key);
    rec = eqx_kiFindB(d, ix, key.data(), static_cast<std::uint32_t>(key.size()));
  } else if (types_[f] == EQX_TF64) {  // by its shortest text, which the index parses back
    std::uint64_t bits;
    if (!fits(value, types_[f], &bits)) return 0;
    double x;
    std::memcpy(&x, &bits, 8);
    rec = eqx_kiFindS(d, ix, py::str(py::float_(x)).cast<std::string>().c_str());
  } else {
    if (!PyLong_Check(value.ptr())) throw py::type_error("a number field's key is an int");
    std::uint64_t key;
    if (!fits(value, types_[f], &key)) return 0;  // no record can hold it
    rec = eqx_kiFindU64(d, ix, key);
  }
  if (rec == 0) {
    if (eqx_errPeek(d) == EQX_ECORRUPT) check(d, "the key index is damaged");
    (void)eqx_errGet(d);
    return 0;
  }
  return isRecord(rec) ? rec : 0;  // a damaged entry names no row
}


// A bound of the field's kind (TypeError for another), as insert() takes
// a value of it; a number beyond the field's type lies on one side of all.
Bound boundOf(py::handle v, std::uint8_t type) {
  Bound b;
  if (type == EQX_TSTR) {
    textBytes(v, &b.bytes);
  } else if (type == EQX_TBYTES) {
    rawBytes(v, &b.bytes);
  } else if (!fits(v, type, &b.u)) {
    const int negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    b.side = negative ? -1 : 1;
  } else {
    std::memcpy(&b.x, &b.u, 8);  // the bits fits() gives: a double's, or an int64_t's
    b.s = static_cast<std::int64_t>(b.u);
  }
  return b;
}

// The indexed value k is at or past the bound.
bool atOrPast(const eqx_value &k, const Bound &b, std::uint8_t type) {
  if (type == EQX_TSTR || type == EQX_TBYTES) return std::string(k.text ? k.text : "", k.len) >= b.bytes;
  if (type == EQX_TF64) {
    double d;
    std::memcpy(&d, &k.num, 8);
    return d >= b.x;
  }
  if (isSignedType(type)) return static_cast<std::int64_t>(k.num) >= b.s;
  return k.num >= b.u;
}

RangeState Table::seekRange(py::handle field, py::object start, py::object stop) {
  RangeState st;
  st.f = fieldNumber(field);
  st.type = types_[st.f];
  eQX *d = h();
  const std::uint64_t ix = eqx_kiGet(d, tbl_, st.f);
  if (ix == 0) noIndex(st.f);
  const Bound from = start.is_none() ? Bound{} : boundOf(start, st.type);
  if (!stop.is_none()) st.to = boundOf(stop, st.type);
  st.done = from.side > 0 || (!stop.is_none() && st.to.side < 0);  // no value lies between
  const bool open = start.is_none() || from.side < 0;
  st.bounded = !stop.is_none() && st.to.side == 0;
  int8_t r;
  if (st.type == EQX_TSTR || st.type == EQX_TBYTES) {
    r = eqx_kiSeekB(d, ix, from.bytes.data(), static_cast<std::uint32_t>(from.bytes.size()), &st.it);
  } else if (st.type == EQX_TF64) {  // by its shortest text, which the index parses back
    r = eqx_kiSeekS(d, ix, open ? "-inf" : py::str(py::float_(from.x)).cast<std::string>().c_str(), &st.it);
  } else if (isSignedType(st.type)) {  // a signed index takes the key as int64_t
    r = eqx_kiSeekU64(d, ix, static_cast<std::uint64_t>(open ? INT64_MIN : from.s), &st.it);
  } else {
    r = eqx_kiSeekU64(d, ix, from.u, &st.it);
  }
  if (r != 0) check(d, "cannot walk the key index");
  return st;
}

bool Table::nextInRange(RangeState &st, std::vector<eqx_value> &vals, std::uint64_t *rec) {
  eQX *d = h();
  vals.resize(types_.size());
  while (!st.done) {
    const std::uint64_t r = eqx_kiNext(&st.it);
    if (r == 0) {
      st.done = true;
      break;
    }
    if (!isRecord(r) || eqx_dataRead(d, r, tbl_, vals.data()) != 0) continue;
    if (st.bounded && atOrPast(vals[st.f], st.to, st.type)) {
      st.done = true;
      break;
    }
    *rec = r;
    return true;
  }
  if (eqx_errPeek(d) == EQX_ECORRUPT) check(d, "the key index is damaged");
  (void)eqx_errGet(d);
  return false;
}

py::object RangeIter::next() {
  std::uint64_t rec;
  if (!table.nextInRange(state, vals, &rec)) throw py::stop_iteration();
  return table.rowOf(vals.data(), rec);
}

std::size_t RangeIter::length() {
  RangeState copy = state;  // counted on a copy: the iterator does not move
  std::uint64_t rec;
  std::size_t n = 0;
  while (table.nextInRange(copy, vals, &rec)) n++;
  return n;
}

}  // namespace

PYBIND11_MODULE(eqx, m) {
  m.doc() = "eQX: a single-file embedded database";
  eqx_logSet(nullptr, 255);  // the library's diagnostics stay out of scripts, silently
  py::dict ns;
  py::exec(R"(
class Error(Exception):
    """A refusal of eQX: .code is the library's error code, .reason its text."""
    code = 0
    reason = ""

class SysError(Error, OSError):
    """A refusal whose cause is a system error (code 255); errno is set."""

class NoRecordError(Error, KeyError):
    """A location that names no record of the table (code 0): .reason says which."""
    __str__ = Exception.__str__

class UsageError(Error, ValueError):
    """A call the object cannot take as it is (code 0), such as any call on a closed
    database or a find on a field without a key index: .reason says what is wrong."""
)", py::globals(), ns);
  g_error = ns["Error"];
  g_sysError = ns["SysError"];
  g_noRecord = ns["NoRecordError"];
  g_usage = ns["UsageError"];
  for (const char *name : {"Error", "SysError", "NoRecordError", "UsageError"}) {
    ns[name].attr("__module__") = "eqx";
    m.attr(name) = ns[name];
  }
  m.attr("__version__") = eqx_version();

  py::class_<Table>(m, "Table", "A table of a Database: rows of typed fields, found by location or by a key index.")
      .def("insert", &Table::insert, py::arg("row"),
           "Inserts a row (a tuple in field order, or a dict by field name; None for no value) and returns its location\n"
           "(an int: the record's offset, and from a reused place a tag above it that the row's deletion makes stale).")
      .def("insert_many", &Table::insertMany, py::arg("rows"),
           "Inserts every row of an iterable, 256 a call (each call all or nothing); returns how many.")
      .def("get", &Table::get, py::arg("loc"),
           "The row at a location (NoRecordError when the location names no record of this table).")
      .def("set", &Table::set, py::arg("loc"), py::arg("field"), py::arg("value"),
           "Sets one field (by name or number) of the row at loc; None makes it absent.")
      .def("delete", &Table::remove, py::arg("loc"),
           "Deletes the row at loc, its space reused by later rows; loc then names no record, never a later row.")
      .def("__len__", &Table::size, "The number of rows.")
      .def("__iter__", [](Table &t) { return py::iter(t.rows()); }, "The rows (tuples in field order), in filing order.")
      .def("rows", [](Table &t) { return t.rows(); }, "Every row as a list, in filing order.")
      .def("items", [](Table &t) { return py::iter(t.rows(true)); },
           "An iterator of (location, row) pairs in filing order: a location names the row for get, set, update and delete.")
      .def("find_loc", &Table::findLoc, py::arg("field"), py::arg("value"),
           "The location of a row whose field holds value (through the field's key index), or None.")
      .def("update", &Table::update, py::arg("loc"),
           "update(loc, **fields): sets the named fields of the row at loc, all of them or none.")
      .def_property_readonly("fields", &Table::fields, "[(name, type), ...] in field order.")
      .def_property_readonly("name", &Table::name, "The table's name.")
      .def("index", &Table::index, py::arg("field"),
           "Makes (or gets) the key index of a field, kept exact by every write; returns its location.")
      .def("find", &Table::find, py::arg("field"), py::arg("value"),
           "A row whose field holds value (through the field's key index), or None.")
      .def("range",
           [](Table &t, py::handle field, py::object start, py::object stop) {
             return RangeIter{t, t.seekRange(field, start, stop), {}};
           },
           py::arg("field"), py::arg("start") = py::none(), py::arg("stop") = py::none(),
           "An iterator of the rows with start <= value < stop in key order (through the field's key index); len() counts them.");

  py::class_<RangeIter>(m, "Range", "The rows of Table.range(), read as they are asked for.")
      .def("__iter__", [](RangeIter &r) -> RangeIter & { return r; }, py::return_value_policy::reference_internal)
      .def("__next__", &RangeIter::next)
      .def("__len__", &RangeIter::length);

  // with db.transaction(): ... commits when the block ends, aborts when an
  // exception leaves it (and lets the exception go on).
  struct Transaction {
    std::shared_ptr<Database> db;
  };
  py::class_<Transaction>(m, "Transaction", "What Database.transaction() gives: a context manager.")
      .def("__enter__", [](Transaction &t) { t.db->begin(); return t.db; })
      .def("__exit__", [](Transaction &t, py::object type, py::object, py::object) {
        if (type.is_none()) t.db->commit();
        else t.db->abort();
        return false;
      });

  py::class_<Database, std::shared_ptr<Database>>(m, "Database", "An eQX database: a file mapped in memory, or memory alone.")
      .def(py::init(&Database::open), py::arg("path") = py::none(), py::arg("readonly") = py::bool_(false),
           py::arg("durable") = false,
           "Database(path=None, readonly=False, durable=False): a file (made when missing) or, without a path,\n"
           "memory. readonly=True maps the file for reading; False refuses a file that can only be read;\n"
           "None opens read-write where the file allows it, else read-only. durable=True makes every commit()\n"
           "(and the end of every transaction() block) durable and seen by readers' next refresh(), as an\n"
           "sqlite3 commit is; without it a commit is both only at the next sync().")
      .def("close", &Database::close,
           "Closes the database. A file's changes are committed, as sync() commits them, except those of an open\n"
           "transaction, which are taken back. Every later call raises UsageError.")
      .def("copy", &Database::copy, py::arg("path") = py::none(),
           "A copy at path (a new file, never over one) or, without a path, in memory.")
      .def("sync", &Database::sync,
           "Commits every change to the file, durably; readers see it from their next refresh() (a no-op in memory).")
      .def("transaction", [](std::shared_ptr<Database> d) { return Transaction{d}; },
           "A context manager: the block's changes are made together at its end, or none of them on an exception.\n"
           "They are durable and seen by readers at the block's end when the database was opened durable=True,\n"
           "else at the next sync().")
      .def("refresh", &Database::refresh,
           "A read-only database moves to the writer's newest commit: True when its state changed.")
      .def("sql", &Database::sql, py::arg("query"), py::arg("params") = py::none(),
           "sql(query, params=()) runs an SQL statement (SQLite's, every table under its own name) over this\n"
           "database as it is now, uncommitted changes too, and gives its rows as tuples (None, int, float,\n"
           "str, bytes; a u64 above 2**63 - 1 comes as its decimal str). ? parameters are bound, never pasted.\n"
           "INSERT, UPDATE and DELETE write through this handle (inside begin()..commit() they join it;\n"
           "outside they commit at once, and, like every change, are durable at sync()). UsageError says why\n"
           "SQL was refused.")
      .def("begin", &Database::begin, "Begins a transaction.")
      .def("commit", &Database::commit,
           "Ends the transaction, keeping its changes. Opened durable=True, the commit syncs: its changes are\n"
           "durable and readers see them from their next refresh() (a failed sync raises, and the transaction\n"
           "is taken back). Otherwise, like any change, they are neither durable nor seen by readers until sync().")
      .def("abort", &Database::abort, "Takes back every change since begin().")
      .def("verify", &Database::verify, "Walks every structure: the number of problems found (0: sound).")
      .def("tables", &Database::tables, "The tables' names, in order of creation.")
      .def("create_table", &Database::createTable, py::arg("name"), py::arg("fields"),
           "Makes a table of fields [(name, type), ...]: u8 to u64, s8 to s64, f64, str, bytes.")
      .def("table", &Database::table, py::arg("name"), "The table of that name (KeyError when none).")
      .def("__enter__", [](std::shared_ptr<Database> d) { return d; })
      .def("__exit__", [](Database &d, py::object, py::object, py::object) {
        d.close();
        return false;
      });
}
