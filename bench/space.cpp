// eqx-space-bench: how big the files of eQX, SQLite and LMDB get under steady
// random updates in durable transactions, and what reusing free space costs
// the library's hot paths in memory.
//
//   eqx-space-bench [--rows N] [--updates U] [--steps K] [--only LIST] [--dir D]
//     A table of N rows (default 100,000: u64 id with a key index, u32 num,
//     a text of 8 to 64 random bytes), loaded and then updated in durable
//     transactions of 1,000 updates (50% a new text, 40% a new number, 10% a
//     delete of a random row and an insert of a new id); sizes and times are
//     reported after the load and after every U updates (default 10^6), K
//     times (default 3). LIST names the systems, comma separated: eqx (a
//     file, committed and synced), mem (a memory image, the same
//     transactions without syncs), sqlite (WAL, synchronous=FULL), lmdb
//     (synced commits). Files go to D (default the temporary folder).
//   eqx-space-bench --micro [--n N] [--reps R] [--job NAME]
//     The hot paths in memory, R repetitions of N operations each (default
//     200,000 and 5): one line "job ns_per_op" each, the median of the
//     repetitions (--job: that job alone). bench/space_micro.py runs two
//     builds in turns. Under valgrind --tool=callgrind --collect-atstart=no
//     only the timed operations are counted.
//
// Built with EQX_SPACE_OLD defined, the file compiles against a library that
// keeps no free space: a delete is then eqx_dataDel (the record's head and
// its root list slot stay) and a fresh insert, and free space reads as 0.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "eQX/eqx.h"
#include "peers.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>  // counts the timed loop alone, under --collect-atstart=no
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif
#ifdef EQX_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef EQX_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

using eqxb::now;
using eqxb::Rng;

[[noreturn]] void die(const char *what, const char *why) {
  std::fprintf(stderr, "eqx-space-bench: %s: %s\n", what, why);
  std::exit(1);
}


uint64_t fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}


// Opens path (null: a memory image) with a table "rows" of (u64 id, num of
// type num, text); its number into *t, its record into *tbl.
eQX *openTable(const char *path, uint8_t num, uint8_t *t, uint64_t *tbl) {
  eQX *db = eqx_open(path);
  if (!db) die("eqx_open", eqx_openError());
  *t = eqx_tableMk(db, 3, "rows");
  *tbl = eqx_tableLoc(db, *t);
  if (!*t) die("eqx_tableMk", eqx_errText(eqx_errGet(db)));
  eqx_tfieldSet(db, *tbl, 0, EQX_TU64, "id");
  eqx_tfieldSet(db, *tbl, 1, num, "num");
  eqx_tfieldSet(db, *tbl, 2, EQX_TSTR, "text");
  return db;
}

// ---- sizes under steady updates -------------------------------------------------

struct Row {
  uint64_t id;
  uint32_t num;
  std::string text;
};

enum Kind : uint8_t { kText, kNum, kReplace };

struct Op {
  Kind kind;
  uint64_t id;  // the row changed, or deleted
  Row row;      // kText: its new text; kNum: its new num; kReplace: the new row
};

// The rows and then the updates, the same for every system.
class Workload {
 public:
  explicit Workload(uint64_t rows) : rng_(20261224), next_(rows + 1) {
    live_.reserve(rows);
    for (uint64_t id = 1; id <= rows; id++) live_.push_back(id);
  }
  Row row(uint64_t id) { return Row{id, static_cast<uint32_t>(rng_.next()), text()}; }
  std::vector<Row> load(uint64_t first, uint64_t n) {
    std::vector<Row> rows;
    for (uint64_t id = first; id < first + n; id++) rows.push_back(row(id));
    return rows;
  }
  Op op() {
    const uint64_t r = rng_.next();
    const size_t k = static_cast<size_t>((r >> 8) % live_.size());
    Op o{kText, live_[k], {}};
    switch (r % 10) {
      case 0: case 1: case 2: case 3: case 4:
        o.row.text = text();
        break;
      case 5: case 6: case 7: case 8:
        o.kind = kNum;
        o.row.num = static_cast<uint32_t>(rng_.next());
        break;
      default:
        o.kind = kReplace;
        live_[k] = next_;
        o.row = row(next_++);
    }
    return o;
  }

 private:
  std::string text() { return rng_.letters(8 + rng_.next() % 57); }
  Rng rng_;
  std::vector<uint64_t> live_;
  uint64_t next_;
};

// One line of the report: what a system measured after a step.
struct Sizes {
  uint64_t file = 0, second = 0;  // eQX file and commit log, SQLite db and wal, LMDB data.mdb
  uint64_t allocated = 0, freeBlocks = 0, freeLists = 0, unreachable = 0, records = 0;
  uint64_t heads = 0, data = 0, texts = 0, lists = 0, listSlack = 0, keys = 0;  // eQX: bytes by kind
  double seconds = 0;  // the step's wall time
};

class System {
 public:
  virtual ~System() = default;
  virtual void apply(const std::vector<Row> &rows, const std::vector<Op> &ops) = 0;  // one durable transaction
  virtual Sizes sizes() = 0;
};

class EqxSystem : public System {
 public:
  explicit EqxSystem(const std::string &path) : path_(path), durable_(!path.empty()) {
    db_ = openTable(durable_ ? path.c_str() : nullptr, EQX_TU32, &t_, &tbl_);
    index_ = eqx_kiMk(db_, tbl_, 0);
    if (!index_ || eqx_sync(db_) != 0) die("eQX", "cannot make the key index");
  }
  ~EqxSystem() override { eqx_close(db_); }
  void apply(const std::vector<Row> &rows, const std::vector<Op> &ops) override {
    if (eqx_txBegin(db_) != 0) die("eqx_txBegin", eqx_errText(eqx_errGet(db_)));
    for (const Row &r : rows) insert(r);
    for (const Op &o : ops) {
      const uint64_t loc = eqx_kiFindU64(db_, index_, o.id);
      if (!loc) die("eqx_kiFindU64", "a live id is not found");
      if (o.kind == kText) {
        eqx_dataSetS(db_, loc, tbl_, 2, o.row.text.c_str());
      } else if (o.kind == kNum) {
        eqx_dataSetU32(db_, loc, tbl_, 1, o.row.num);
      } else {
#ifdef EQX_SPACE_OLD
        eqx_dataDel(db_, loc, t_);
#else
        if (eqx_dataRemove(db_, loc, t_) != 0) die("eqx_dataRemove", eqx_errText(eqx_errGet(db_)));
#endif
        insert(o.row);
      }
    }
    if (eqx_txCommit(db_) != 0 || (durable_ && eqx_sync(db_) != 0)) die("commit", eqx_errText(eqx_errGet(db_)));
  }
  Sizes sizes() override {
    Sizes s;
    auto sp = std::make_unique<eqx_space>();
    if (eqx_spaceOf(db_, sp.get()) != 0) die("eqx_spaceOf", "the image has problems");
    s.allocated = sp->allocated;
    s.unreachable = sp->unreachable;
    s.records = sp->tables[t_].records;
    s.heads = sp->recordHeads;
    s.data = sp->dataBlocks;
    s.texts = sp->texts;
    s.lists = sp->listPages;
    s.listSlack = sp->listSlack;
    s.keys = sp->keyIndexes;
#ifndef EQX_SPACE_OLD
    s.freeBlocks = sp->freeBlocks;
    s.freeLists = sp->freeLists;
#endif
    s.file = durable_ ? fileSize(path_) : 0;
    s.second = durable_ ? fileSize(path_ + "-log") : 0;
    return s;
  }

 private:
  void insert(const Row &r) {
    const eqx_value vals[3] = {{r.id, nullptr, 0}, {r.num, nullptr, 0}, {0, r.text.c_str(), 0}};
    if (!eqx_dataInsert(db_, t_, vals, 0)) die("eqx_dataInsert", eqx_errText(eqx_errGet(db_)));
  }
  std::string path_;
  bool durable_;
  eQX *db_;
  uint8_t t_;
  uint64_t tbl_, index_;
};

#ifdef EQX_HAVE_SQLITE
class SqliteSystem : public System {
 public:
  explicit SqliteSystem(const std::string &path) : path_(path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", sqlite3_errmsg(db_));
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
         "CREATE TABLE rows(id INTEGER PRIMARY KEY, num INTEGER, text TEXT)");
    insert_ = prepare("INSERT INTO rows VALUES(?1, ?2, ?3)");
    text_ = prepare("UPDATE rows SET text = ?2 WHERE id = ?1");
    num_ = prepare("UPDATE rows SET num = ?2 WHERE id = ?1");
    del_ = prepare("DELETE FROM rows WHERE id = ?1");
  }
  ~SqliteSystem() override {
    for (sqlite3_stmt *s : {insert_, text_, num_, del_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void apply(const std::vector<Row> &rows, const std::vector<Op> &ops) override {
    exec("BEGIN");
    for (const Row &r : rows) run(insert_, r.id, &r);
    for (const Op &o : ops) {
      if (o.kind == kText) {
        sqlite3_bind_text(text_, 2, o.row.text.data(), static_cast<int>(o.row.text.size()), SQLITE_STATIC);
        run(text_, o.id, nullptr);
      } else if (o.kind == kNum) {
        sqlite3_bind_int64(num_, 2, o.row.num);
        run(num_, o.id, nullptr);
      } else {
        run(del_, o.id, nullptr);
        run(insert_, o.row.id, &o.row);
      }
    }
    exec("COMMIT");
  }
  Sizes sizes() override {
    Sizes s;
    s.file = fileSize(path_);
    s.second = fileSize(path_ + "-wal");
    return s;
  }

 private:
  void exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db_));
  }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db_));
    return s;
  }
  // Binds the id (and a whole row's num and text) and steps once.
  void run(sqlite3_stmt *s, uint64_t id, const Row *r) {
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id));
    if (r) {
      sqlite3_bind_int64(s, 2, r->num);
      sqlite3_bind_text(s, 3, r->text.data(), static_cast<int>(r->text.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(s) != SQLITE_DONE || sqlite3_changes(db_) != 1) die("sqlite3_step", sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  std::string path_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *insert_, *text_, *num_, *del_;
};
#endif

#ifdef EQX_HAVE_LMDB
class LmdbSystem : public System {
 public:
  explicit LmdbSystem(const std::string &dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env_), "mdb_env_create");
    check(mdb_env_set_mapsize(env_, size_t(16) << 30), "mdb_env_set_mapsize");
    check(mdb_env_open(env_, dir.c_str(), 0, 0644), "mdb_env_open");
    MDB_txn *txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~LmdbSystem() override { mdb_env_close(env_); }
  void apply(const std::vector<Row> &rows, const std::vector<Op> &ops) override {
    MDB_txn *txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    for (const Row &r : rows) put(txn, r.id, r.num, r.text);
    for (const Op &o : ops) {
      uint64_t id = o.id;
      MDB_val k{8, &id}, v;
      if (o.kind == kReplace) {
        check(mdb_del(txn, dbi_, &k, nullptr), "mdb_del");
        put(txn, o.row.id, o.row.num, o.row.text);
        continue;
      }
      check(mdb_get(txn, dbi_, &k, &v), "mdb_get");
      uint32_t num;
      std::memcpy(&num, v.mv_data, 4);
      if (o.kind == kNum) {
        put(txn, id, o.row.num, std::string(static_cast<const char *>(v.mv_data) + 4, v.mv_size - 4));
      } else {
        put(txn, id, num, o.row.text);
      }
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  Sizes sizes() override {
    Sizes s;
    s.file = fileSize(dir_ + "/data.mdb");
    return s;
  }

 private:
  static void check(int rc, const char *what) {
    if (rc != 0) die(what, mdb_strerror(rc));
  }
  // The value: num (4 bytes), then the text.
  void put(MDB_txn *txn, uint64_t id, uint32_t num, const std::string &text) {
    char buf[4 + 64];
    std::memcpy(buf, &num, 4);
    std::memcpy(buf + 4, text.data(), text.size());
    MDB_val k{8, &id}, v{4 + text.size(), buf};
    check(mdb_put(txn, dbi_, &k, &v, 0), "mdb_put");
  }
  std::string dir_;
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
};
#endif

struct Options {
  uint64_t rows = 100000, updates = 1000000, steps = 3, n = 200000, reps = 5;
  std::string only = "eqx,mem,sqlite,lmdb";
  std::string job;  // --micro: this job alone
  std::string dir = std::filesystem::temp_directory_path().string();
  bool micro = false;
};

const uint64_t kTx = 1000;  // rows or updates per durable transaction

// Loads and updates one system, its sizes after the load and every step.
std::vector<Sizes> drive(System &sys, const Options &o) {
  Workload w(o.rows);
  std::vector<Sizes> out;
  std::vector<Op> ops;
  double spent = 0;
  for (uint64_t first = 1; first <= o.rows; first += kTx) {
    const std::vector<Row> rows = w.load(first, std::min(kTx, o.rows + 1 - first));
    const double t0 = now();
    sys.apply(rows, ops);
    spent += now() - t0;
  }
  out.push_back(sys.sizes());
  out.back().seconds = spent;
  for (uint64_t step = 0; step < o.steps; step++) {
    spent = 0;
    for (uint64_t done = 0; done < o.updates; done += kTx) {
      ops.clear();
      for (uint64_t i = 0; i < std::min(kTx, o.updates - done); i++) ops.push_back(w.op());
      const double t0 = now();
      sys.apply({}, ops);
      spent += now() - t0;
    }
    out.push_back(sys.sizes());
    out.back().seconds = spent;
    std::fprintf(stderr, "  step %llu: %.1f s\n", static_cast<unsigned long long>(step + 1), spent);
  }
  return out;
}

bool wanted(const Options &o, const char *name) {
  return ("," + o.only + ",").find(std::string(",") + name + ",") != std::string::npos;
}

std::string mib(uint64_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(b) / (1 << 20));
  return buf;
}

void sizesRun(const Options &o) {
  struct Result {
    const char *name;
    std::vector<Sizes> s;
  };
  std::vector<Result> res;
  const std::string base = o.dir + "/eqx-space-" + std::to_string(getpid());
  auto run = [&](const char *name, auto make, std::vector<std::string> files) {
    if (!wanted(o, name)) return;
    for (const std::string &f : files) std::filesystem::remove_all(f);
    std::fprintf(stderr, "%s:\n", name);
    {
      auto sys = make();
      res.push_back({name, drive(*sys, o)});
    }
    for (const std::string &f : files) std::filesystem::remove_all(f);
  };
  run("eqx", [&] { return std::make_unique<EqxSystem>(base + ".eqx"); }, {base + ".eqx", base + ".eqx-log"});
  run("mem", [&] { return std::make_unique<EqxSystem>(""); }, {});
#ifdef EQX_HAVE_SQLITE
  run("sqlite", [&] { return std::make_unique<SqliteSystem>(base + ".db"); },
      {base + ".db", base + ".db-wal", base + ".db-shm"});
#else
  if (wanted(o, "sqlite")) std::fprintf(stderr, "SQLite not built in (libsqlite3-dev): skipped\n");
#endif
#ifdef EQX_HAVE_LMDB
  run("lmdb", [&] { return std::make_unique<LmdbSystem>(base + ".lmdb"); }, {base + ".lmdb"});
#else
  if (wanted(o, "lmdb")) std::fprintf(stderr, "LMDB not built in (liblmdb-dev): skipped\n");
#endif

  std::printf("rows %llu, reports every %llu updates, transactions of %llu\n\n",
              static_cast<unsigned long long>(o.rows), static_cast<unsigned long long>(o.updates),
              static_cast<unsigned long long>(kTx));
  auto find = [&](const char *name) -> const std::vector<Sizes> * {
    for (const Result &r : res)
      if (std::strcmp(r.name, name) == 0) return &r.s;
    return nullptr;
  };
  const std::vector<Sizes> *eqx = find("eqx"), *mem = find("mem"), *lite = find("sqlite"), *lmdb = find("lmdb");
  auto cell = [](const std::vector<Sizes> *s, uint64_t step, uint64_t Sizes::*field) {
    return s ? mib((*s)[step].*field) : std::string("-");
  };
  auto after = [&](uint64_t step) { return step ? std::to_string(step * o.updates) : std::string("load"); };
  std::printf("MiB after the load and after each number of updates\n\n"
              "| after | eQX file | eQX log | allocated | freeBlocks | freeLists | unreachable | memory image "
              "allocated | SQLite db | SQLite wal | LMDB data.mdb |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (uint64_t step = 0; step <= o.steps; step++)
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", after(step).c_str(),
                cell(eqx, step, &Sizes::file).c_str(), cell(eqx, step, &Sizes::second).c_str(),
                cell(eqx, step, &Sizes::allocated).c_str(), cell(eqx, step, &Sizes::freeBlocks).c_str(),
                cell(eqx, step, &Sizes::freeLists).c_str(), cell(eqx, step, &Sizes::unreachable).c_str(),
                cell(mem, step, &Sizes::allocated).c_str(), cell(lite, step, &Sizes::file).c_str(),
                cell(lite, step, &Sizes::second).c_str(), cell(lmdb, step, &Sizes::file).c_str());
  if (eqx || mem) {
    const std::vector<Sizes> *e = eqx ? eqx : mem;
    std::printf("\nMiB of the eQX image by kind (%s)\n\n| after | record heads | data blocks | texts | "
                "root list pages | of them empty slots | key index | free space |\n|---|---|---|---|---|---|---|---|\n",
                eqx ? "the file" : "the memory image");
    for (uint64_t step = 0; step <= o.steps; step++)
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", after(step).c_str(),
                  cell(e, step, &Sizes::heads).c_str(), cell(e, step, &Sizes::data).c_str(),
                  cell(e, step, &Sizes::texts).c_str(), cell(e, step, &Sizes::lists).c_str(),
                  cell(e, step, &Sizes::listSlack).c_str(), cell(e, step, &Sizes::keys).c_str(),
                  mib((*e)[step].freeBlocks + (*e)[step].freeLists).c_str());
  }
  std::printf("\nSeconds of wall time per step (the load, then each %llu updates)\n\n| step |",
              static_cast<unsigned long long>(o.updates));
  for (const Result &r : res) std::printf(" %s |", r.name);
  std::printf("\n|---|");
  for (size_t i = 0; i < res.size(); i++) std::printf("---|");
  std::printf("\n");
  for (uint64_t step = 0; step <= o.steps; step++) {
    std::printf("| %s |", after(step).c_str());
    for (const Result &r : res) std::printf(" %.1f |", r.s[step].seconds);
    std::printf("\n");
  }
#ifndef EQX_SPACE_OLD  // where a delete leaves its slot behind, the count is not the rows'
  for (const Result &r : res)
    if (r.s[0].records && r.s.back().records != o.rows) die(r.name, "the table does not hold its rows");
#endif
}

// ---- the hot paths in memory ----------------------------------------------------

struct Micro {
  uint8_t t = 0;
  uint64_t tbl = 0;
  eQX *db = openTable(nullptr, EQX_TU16, &t, &tbl);
  Rng rng{7};
  Micro() = default;
  ~Micro() { eqx_close(db); }
  Micro(const Micro &) = delete;
  Micro &operator=(const Micro &) = delete;
  std::vector<std::string> texts(uint64_t n) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < n; i++) out.push_back(rng.letters(12 + rng.next() % 9));
    return out;
  }
  uint64_t insert(uint64_t i, const std::string &text) {
    const eqx_value vals[3] = {{i * 7919, nullptr, 0}, {i & 0xffff, nullptr, 0}, {0, text.c_str(), 0}};
    const uint64_t loc = eqx_dataInsert(db, t, vals, 0);
    if (!loc) die("eqx_dataInsert", eqx_errText(eqx_errGet(db)));
    return loc;
  }
  // A table of n rows, their locations.
  std::vector<uint64_t> fill(uint64_t n) {
    std::vector<uint64_t> locs;
    const std::vector<std::string> ts = texts(n);
    for (uint64_t i = 0; i < n; i++) locs.push_back(insert(i, ts[i]));
    return locs;
  }
  std::vector<size_t> picks(uint64_t n, size_t of) {
    std::vector<size_t> out;
    for (uint64_t i = 0; i < n; i++) out.push_back(static_cast<size_t>(rng.next() % of));
    return out;
  }
};

// ns per operation of one repetition of job over n operations.
using Job = double (*)(uint64_t n);

template <class F>
double timed(uint64_t n, F f) {
  const double t0 = now();
  CALLGRIND_TOGGLE_COLLECT;
  f();
  CALLGRIND_TOGGLE_COLLECT;
  return (now() - t0) * 1e9 / static_cast<double>(n);
}

double jobInsert(uint64_t n) {
  Micro m;
  const std::vector<std::string> ts = m.texts(n);
  return timed(n, [&] {
    for (uint64_t i = 0; i < n; i++) m.insert(i, ts[i]);
  });
}

double jobAppend(uint64_t n) {
  Micro m;
  const uint64_t list = eqx_liMk(m.db, 8, 0, 0);
  return timed(n, [&] {
    for (uint64_t i = 0; i < n; i++) {
      const uint64_t slot = eqx_liAdd(m.db, list);
      if (!slot) die("eqx_liAdd", "no slot");
      std::memcpy(m.db->map + slot, &i, 8);
    }
  });
}

// n text sets on random rows of a table of n rows: the same length as the
// row's text, or alternately 12 and 20 bytes (every set a new length).
double jobSet(uint64_t n, bool sameLength) {
  Micro m;
  const std::vector<uint64_t> locs = m.fill(n);
  std::vector<std::string> now_(n);
  for (uint64_t i = 0; i < n; i++) now_[i] = eqx_dataGetS(m.db, locs[i], m.tbl, 2);
  const std::vector<size_t> at = m.picks(n, n);
  std::vector<std::string> vals;
  for (uint64_t i = 0; i < n; i++) {
    std::string &cur = now_[at[i]];
    cur = m.rng.letters(sameLength ? cur.size() : cur.size() == 12 ? 20 : 12);
    vals.push_back(cur);
  }
  return timed(n, [&] {
    for (uint64_t i = 0; i < n; i++) eqx_dataSetS(m.db, locs[at[i]], m.tbl, 2, vals[i].c_str());
  });
}
double jobSetSame(uint64_t n) { return jobSet(n, true); }
double jobSetOther(uint64_t n) { return jobSet(n, false); }

// n deletes of a random row, each followed by the insert of a new one; warm:
// the first of them untimed (the handle's first delete in a table reads its
// root list whole).
double jobUpdate(uint64_t n, bool warm) {
  Micro m;
  std::vector<uint64_t> locs = m.fill(n);
  const std::vector<size_t> at = m.picks(n + 1, n);
  const std::vector<std::string> ts = m.texts(n + 1);
  auto update = [&](uint64_t i) {
    uint64_t &loc = locs[at[i]];
#ifdef EQX_SPACE_OLD
    eqx_dataDel(m.db, loc, m.t);
#else
    if (eqx_dataRemove(m.db, loc, m.t) != 0) die("eqx_dataRemove", eqx_errText(eqx_errGet(m.db)));
#endif
    loc = m.insert(n + i, ts[i]);
  };
  if (warm) update(n);
  return timed(n, [&] {
    for (uint64_t i = 0; i < n; i++) update(i);
  });
}
double jobUpdateCold(uint64_t n) { return jobUpdate(n, false); }
double jobUpdateWarm(uint64_t n) { return jobUpdate(n, true); }

void microRun(const Options &o) {
  const struct {
    const char *name;
    Job job;
  } jobs[] = {{"insert", jobInsert}, {"append", jobAppend}, {"set-same", jobSetSame},
              {"set-other", jobSetOther}, {"update", jobUpdateCold},
              {"update-warm", jobUpdateWarm}};
  for (const auto &j : jobs) {
    if (!o.job.empty() && o.job != j.name) continue;
    std::vector<double> ns;
    for (uint64_t r = 0; r < o.reps; r++) ns.push_back(j.job(o.n));
    std::sort(ns.begin(), ns.end());
    std::printf("%s %.1f\n", j.name, ns[ns.size() / 2]);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  eqx_logSet(nullptr, 255);  // no message is written
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a.c_str(), "wants a value");
      return argv[++i];
    };
    if (a == "--rows") o.rows = std::stoull(value());
    else if (a == "--updates") o.updates = std::stoull(value());
    else if (a == "--steps") o.steps = std::stoull(value());
    else if (a == "--only") o.only = value();
    else if (a == "--dir") o.dir = value();
    else if (a == "--micro") o.micro = true;
    else if (a == "--n") o.n = std::stoull(value());
    else if (a == "--reps") o.reps = std::stoull(value());
    else if (a == "--job") o.job = value();
    else die(a.c_str(), "unknown option (see the head of bench/space.cpp)");
  }
  if (o.rows == 0 || o.n == 0 || o.reps == 0) die("options", "rows, n and reps must be above 0");
  if (o.micro) microRun(o);
  else sizesRun(o);
  return 0;
}
