// eQX for C++ (C++17 or later): an RAII database handle, typed field access
// and range-for over table records and list elements, all as thin inline
// calls of the C API in eqx.h. It adds no behaviour of its own.
//
// Errors: opening and copying throw eqx::Error carrying the error code and,
// in what(), the path and the reason (eqx_openError); with the std::nothrow
// overloads they give a Database whose ok() is false, whose status() holds
// the code and whose reason() the reason. A read-write open that fell back
// to read-only (no write permission) throws unless asked to accept that
// (Mode::ReadWriteOrReadOnly); readOnly() tells. Every other call returns
// what the C call returns; lastError() reads the error register away
// (eqx_errGet), just as C callers do.
#ifndef EQX_HPP
#define EQX_HPP

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "eqx.h"

namespace eqx {

class Error : public std::runtime_error {
 public:
  Error(const std::string &what, std::uint8_t code) : std::runtime_error(what), code_(code) {}
  std::uint8_t code() const noexcept { return code_; }  // EQX_E* of the failed call

 private:
  std::uint8_t code_;
};

struct Field {
  const char *name;
  std::uint8_t type;  // EQX_TU8 ... EQX_TSTR
};

// A table: its number and the location of its record in the catalog.
struct Table {
  std::uint8_t number = 0;
  std::uint64_t loc = 0;
  explicit operator bool() const noexcept { return loc != 0; }
};

// The end of a range.
struct End {};

// An input iterator over what Owner::step() gives, until it gives 0.
template <class Owner>
class StepIterator {
 public:
  using value_type = std::uint64_t;
  using difference_type = std::ptrdiff_t;
  explicit StepIterator(Owner *o) : o_(o), cur_(o->step()) {}
  std::uint64_t operator*() const noexcept { return cur_; }
  StepIterator &operator++() noexcept {
    cur_ = o_->step();
    return *this;
  }
  void operator++(int) noexcept { ++*this; }
  // Both ways round and negated, so that C++17's range-for compiles too.
  friend bool operator==(const StepIterator &i, End) noexcept { return i.cur_ == 0; }
  friend bool operator==(End, const StepIterator &i) noexcept { return i.cur_ == 0; }
  friend bool operator!=(const StepIterator &i, End) noexcept { return i.cur_ != 0; }
  friend bool operator!=(End, const StepIterator &i) noexcept { return i.cur_ != 0; }

 private:
  Owner *o_;
  std::uint64_t cur_;
};

// Input range over list elements (slot locations) or table records.
class Cursor {
 public:
  using End = eqx::End;
  using iterator = StepIterator<Cursor>;
  iterator begin() noexcept { return iterator(this); }
  End end() const noexcept { return {}; }
  std::uint64_t step() noexcept {
    if (!valid_) return 0;
    return table_ < 0 ? eqx_liIterate(&it_) : eqx_rlIterate(&it_, static_cast<std::uint8_t>(table_));
  }

 private:
  friend class Database;
  Cursor(eQX *db, std::uint64_t head, int table) : table_(table) {
    valid_ = head != 0 && eqx_liIterinit(db, head, &it_) == 0;
  }
  eqx_iter it_{};
  int table_;  // -1: list elements
  bool valid_ = false;
};

// Input range over records in key order, from a key index walk.
class KeyRange {
 public:
  using End = eqx::End;
  using iterator = StepIterator<KeyRange>;
  iterator begin() noexcept { return iterator(this); }
  End end() const noexcept { return {}; }
  std::uint64_t step() noexcept { return valid_ ? eqx_kiNext(&it_) : 0; }

 private:
  friend class Database;
  KeyRange() = default;
  eqx_kiter it_{};
  bool valid_ = false;
};

class Database {
 public:
  enum class Mode : std::uint8_t { ReadWrite = 0, ReadOnly = 1, ReadWriteOrReadOnly = 2 };

  // Quiet from here on: only stored error codes, on standard error (or
  // nothing with quietLog(nullptr, 255)). Sets sink and level without a notice.
  static void quietLog(FILE *sink = stderr, std::uint8_t level = 200) noexcept { eqx_logSet(sink, level); }

  Database() noexcept = default;  // holds nothing; ok() is false
  // A fresh memory database.
  static Database memory() { return Database(nullptr, Mode::ReadWrite); }
  static Database memory(std::nothrow_t) noexcept { return Database(nullptr, Mode::ReadWrite, std::nothrow); }
  // A file database, created when missing (read-write only).
  static Database open(const std::string &path, Mode mode = Mode::ReadWrite) {
    return Database(path.c_str(), mode);
  }
  static Database open(const std::string &path, Mode mode, std::nothrow_t) noexcept {
    return Database(path.c_str(), mode, std::nothrow);
  }

  ~Database() { close(); }
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;
  Database(Database &&o) noexcept : db_(o.db_), open_(o.open_), status_(o.status_), reason_(std::move(o.reason_)) {
    o.open_ = false;
  }
  Database &operator=(Database &&o) noexcept {
    if (this != &o) {
      close();
      db_ = o.db_;
      open_ = o.open_;
      status_ = o.status_;
      reason_ = std::move(o.reason_);
      o.open_ = false;
    }
    return *this;
  }

  bool ok() const noexcept { return open_; }
  explicit operator bool() const noexcept { return open_; }
  std::uint8_t status() const noexcept { return status_; }  // the failed open's code
  const std::string &reason() const noexcept { return reason_; }  // why it failed
  bool readOnly() const noexcept { return open_ && db_.readonly; }
  eQX *handle() noexcept { return &db_; }
  const eQX *handle() const noexcept { return &db_; }
  std::uint8_t lastError() noexcept { return eqx_errGet(&db_); }
  void close() noexcept {
    if (open_) eqx_close_v2(&db_);
    open_ = false;
  }

  // A copy at path (never over an existing file) or in memory (nullptr).
  Database copy(const char *path = nullptr) {
    eQX *c = eqx_copy(&db_, path);
    if (c == nullptr)
      throw Error(std::string("eqx: cannot copy to ") + (path ? path : "memory") + ": " + eqx_openError(),
                  eqx_errGet(&db_));
    Database d;
    d.db_ = *c;  // the handle is a plain record; its image moves with it
    d.open_ = true;
    std::free(c);
    return d;
  }
  int8_t sync() noexcept { return eqx_sync(&db_); }
  // A reader moves to the writer's newest commit: 1 moved, 0 newest, -1 failed.
  int8_t refresh() noexcept { return eqx_refresh(&db_); }
  // Transactions as the C calls make them (-1 refused; the code in
  // lastError()); see Transaction below for one held by a scope.
  int8_t begin() noexcept { return eqx_txBegin(&db_); }
  int8_t commit() noexcept { return eqx_txCommit(&db_); }
  int8_t abort() noexcept { return eqx_txAbort(&db_); }
  int32_t verify() noexcept { return eqx_verify(&db_); }
  // The integrity walk's problems, each with its texts copied (the C
  // struct's text pointers are cleared).
  struct Problem {
    std::string what, line;
    eqx_problem where;
  };
  std::vector<Problem> problems() {
    std::vector<Problem> out;
    eqx_verifyEach(
        &db_,
        [](void *ctx, const eqx_problem *p) {
          Problem copy{p->what, p->line, *p};
          copy.where.what = copy.where.line = nullptr;
          static_cast<std::vector<Problem> *>(ctx)->push_back(std::move(copy));
        },
        &out);
    return out;
  }
  // Where the image's bytes go (eqx_spaceOf).
  eqx_space space() noexcept {
    eqx_space s;
    eqx_spaceOf(&db_, &s);
    return s;
  }

  // ---- catalog ----------------------------------------------------------
  Table table(const char *name) noexcept { return table(eqx_tableFind(&db_, name)); }
  Table table(std::uint8_t number) noexcept { return Table{number, eqx_tableLoc(&db_, number)}; }
  // Creates a table with the given fields; an empty Table when refused.
  Table createTable(const char *name, std::initializer_list<Field> fields) noexcept {
    std::uint8_t n = eqx_tableMk(&db_, static_cast<std::uint8_t>(fields.size()), name);
    Table t = table(n);
    std::uint8_t i = 0;
    if (t)
      for (const Field &f : fields) eqx_tfieldSet(&db_, t.loc, i++, f.type, f.name);
    return t;
  }
  // The number of the first field named name, or none.
  std::optional<std::uint8_t> field(const Table &t, const char *name) noexcept {
    const std::uint8_t n = eqx_tfieldFind(&db_, t.loc, name);
    if (n != 0) return n;
    const char *first = eqx_tfieldName(&db_, t.loc, 0);
    if (first != nullptr && name != nullptr && std::string_view(first) == name) return n;
    return std::nullopt;
  }

  // ---- records ----------------------------------------------------------
  // A new record of t (0 when there is no space), filed in root list nol.
  std::uint64_t insert(const Table &t, std::uint8_t nol = 0) noexcept {
    std::uint64_t rec = eqx_alloc(&db_, 10);
    if (rec == 0) return 0;
    eqx_dataMk(&db_, rec, t.number);
    eqx_rlAdd(&db_, rec, nol);
    return rec;
  }

  // get<T>: T is one of std::uint8_t ... std::uint64_t, std::int8_t ...
  // std::int64_t, double, std::string_view or std::string (of a byte string
  // field, all its bytes). A string_view points into the image (or the
  // shared number buffer) and lasts until the next call that may allocate.
  // An absent value reads as 0 or empty: isNull tells it apart.
  template <class T>
  T get(std::uint64_t rec, const Table &t, std::uint8_t field) noexcept {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return eqx_dataGetU8(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return eqx_dataGetU16(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return eqx_dataGetU32(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return eqx_dataGetU64(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
      return eqx_dataGetS8(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
      return eqx_dataGetS16(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return eqx_dataGetS32(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return eqx_dataGetS64(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, double>) {
      return eqx_dataGetF64(&db_, rec, t.loc, field);
    } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
      if (eqx_tfieldType(&db_, t.loc, field) == EQX_TBYTES) {  // every byte, zero bytes too
        std::uint32_t len = 0;
        const void *p = eqx_dataGetB(&db_, rec, t.loc, field, &len);
        return p ? T(static_cast<const char *>(p), len) : T();
      }
      const char *s = eqx_dataGetS(&db_, rec, t.loc, field);
      return s ? T(s) : T();
    } else {
      static_assert(sizeof(T) == 0, "get<T>: T must be a fixed-width integer, double or a string");
    }
  }
  // Any integer, stored as the field's type converts it (eqx.h's rules):
  // unsigned integers through eqx_dataSetU64, signed ones through
  // eqx_dataSetS64 (into the unsigned types 1 to 4, negative ones as their
  // two's complement, as before); doubles through eqx_dataSetF64.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  void set(std::uint64_t rec, const Table &t, std::uint8_t field, T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      const std::uint8_t type = eqx_tfieldType(&db_, t.loc, field);
      if (type >= EQX_TS8 && type <= EQX_TF64) {
        eqx_dataSetS64(&db_, rec, t.loc, field, static_cast<std::int64_t>(v));
        return;
      }
    }
    eqx_dataSetU64(&db_, rec, t.loc, field, static_cast<std::uint64_t>(v));
  }
  void set(std::uint64_t rec, const Table &t, std::uint8_t field, double v) noexcept {
    eqx_dataSetF64(&db_, rec, t.loc, field, v);
  }
  void set(std::uint64_t rec, const Table &t, std::uint8_t field, const char *v) noexcept {
    eqx_dataSetS(&db_, rec, t.loc, field, v);
  }
  // Into a byte string field every byte goes (zero bytes too); a text ends
  // at its first zero byte, as it always has.
  void set(std::uint64_t rec, const Table &t, std::uint8_t field, const std::string &v) noexcept {
    if (eqx_tfieldType(&db_, t.loc, field) == EQX_TBYTES)
      eqx_dataSetB(&db_, rec, t.loc, field, v.data(), static_cast<std::uint32_t>(v.size()));
    else
      eqx_dataSetS(&db_, rec, t.loc, field, v.c_str());
  }
  void set(std::uint64_t rec, const Table &t, std::uint8_t field, std::string_view v) {
    if (eqx_tfieldType(&db_, t.loc, field) == EQX_TBYTES)
      eqx_dataSetB(&db_, rec, t.loc, field, v.data(), static_cast<std::uint32_t>(v.size()));
    else  // copied to a terminated text first
      eqx_dataSetS(&db_, rec, t.loc, field, std::string(v).c_str());
  }
  // Absent values: isNull is 1 absent, 0 present, -1 error (lastError()).
  int isNull(std::uint64_t rec, const Table &t, std::uint8_t field) noexcept {
    return eqx_dataIsNull(&db_, rec, t.loc, field);
  }
  void setNull(std::uint64_t rec, const Table &t, std::uint8_t field) noexcept {
    eqx_dataSetNull(&db_, rec, t.loc, field);
  }

  // ---- key indexes -------------------------------------------------------
  // Makes (or gets) the index of t's field; 0 when refused.
  std::uint64_t index(const Table &t, std::uint8_t field) noexcept { return eqx_kiMk(&db_, t.loc, field); }
  // A record whose field holds key now (through the field's index), 0 when
  // none or when the field has no index. Keys convert as the setters do.
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  std::uint64_t find(const Table &t, std::uint8_t field, T key) noexcept {
    const std::uint64_t ix = eqx_kiGet(&db_, t.loc, field);
    return ix ? eqx_kiFindU64(&db_, ix, static_cast<std::uint64_t>(key)) : 0;
  }
  std::uint64_t find(const Table &t, std::uint8_t field, const std::string &key) noexcept {
    const std::uint64_t ix = eqx_kiGet(&db_, t.loc, field);
    return ix ? eqx_kiFindS(&db_, ix, key.c_str()) : 0;
  }
  std::uint64_t find(const Table &t, std::uint8_t field, const char *key) noexcept {
    const std::uint64_t ix = eqx_kiGet(&db_, t.loc, field);
    return ix && key ? eqx_kiFindS(&db_, ix, key) : 0;
  }
  // for (std::uint64_t rec : db.range(t, field, from)) ...: records in key
  // order from the first key at or above from (empty without an index).
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  KeyRange range(const Table &t, std::uint8_t field, T from = 0) noexcept {
    KeyRange r;
    const std::uint64_t ix = eqx_kiGet(&db_, t.loc, field);
    r.valid_ = ix != 0 && eqx_kiSeekU64(&db_, ix, static_cast<std::uint64_t>(from), &r.it_) == 0;
    return r;
  }
  KeyRange range(const Table &t, std::uint8_t field, const std::string &from) noexcept {
    KeyRange r;
    const std::uint64_t ix = eqx_kiGet(&db_, t.loc, field);
    r.valid_ = ix != 0 && eqx_kiSeekS(&db_, ix, from.c_str(), &r.it_) == 0;
    return r;
  }

  // for (std::uint64_t rec : db.records(t)) ...: the records filed for t in
  // root list nol, as eqx_rlIterate gives them.
  Cursor records(const Table &t, std::uint8_t nol = 0) noexcept {
    return Cursor(&db_, eqx_rlGetli(&db_, nol, t.number), t.number);
  }
  // for (std::uint64_t slot : db.elements(list)) ...: element slots in order.
  Cursor elements(std::uint64_t list) noexcept { return Cursor(&db_, list, -1); }

 private:
  static std::uint8_t flags(Mode mode) noexcept { return mode == Mode::ReadOnly ? 1 : 0; }
  // The read-write open fell back to read-only and the caller did not accept it.
  bool unwantedFallback(Mode mode) const noexcept { return mode == Mode::ReadWrite && db_.readonly; }

  Database(const char *path, Mode mode) {
    const std::string shown = path ? path : "a memory database";
    if (eqx_open_v2(&db_, path, flags(mode)) != 0)
      throw Error("eqx: cannot open " + shown + ": " + eqx_openError(), db_.err);
    open_ = true;
    if (unwantedFallback(mode)) {
      close();
      throw Error("eqx: cannot open " + shown + " read-write: it is not writable (opened read-only)", EQX_EMAP);
    }
  }
  Database(const char *path, Mode mode, std::nothrow_t) noexcept {
    open_ = eqx_open_v2(&db_, path, flags(mode)) == 0;
    status_ = db_.err;
    if (!open_) {
      try {
        reason_ = eqx_openError();
      } catch (...) {
      }
    } else if (unwantedFallback(mode)) {
      close();
      status_ = EQX_EMAP;
      try {
        reason_ = "not writable (opened read-only)";
      } catch (...) {
      }
    }
  }

  eQX db_{};
  bool open_ = false;
  std::uint8_t status_ = 0;
  std::string reason_;
};

// A transaction held by a scope: begun by the constructor (eqx::Error when
// refused), made by commit(), aborted by the destructor when it was not.
//   eqx::Transaction tx(db);  ...writes...  tx.commit();
class Transaction {
 public:
  explicit Transaction(Database &db) : db_(db.handle()) {
    if (eqx_txBegin(db_) != 0) {
      const std::uint8_t code = eqx_errGet(db_);
      throw Error(std::string("eqx: cannot begin a transaction: ") + eqx_errText(code), code);
    }
  }
  ~Transaction() { abort(); }
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  // Makes the calls since begin one; eqx::Error when the commit fails (a
  // durable commit whose sync failed: the transaction is rolled back). The
  // commit is durable, and readers see it from their next refresh, on a
  // handle opened for durable commits (eqx_open_v2 flag 2); on any other,
  // both only at the next eqx_sync (Database::sync).
  void commit() {
    eQX *db = db_;
    db_ = nullptr;
    if (db != nullptr && eqx_txCommit(db) != 0) {
      const std::uint8_t code = eqx_errGet(db);
      throw Error(std::string("eqx: cannot commit the transaction: ") + eqx_errText(code), code);
    }
  }
  void abort() noexcept {
    if (db_ != nullptr) eqx_txAbort(db_);
    db_ = nullptr;
  }
  bool active() const noexcept { return db_ != nullptr; }

 private:
  eQX *db_;
};

}  // namespace eqx

#endif
