// eqx-commit-bench: what a durable commit costs in eQX, LMDB and SQLite,
// measured side by side in one run on the same disk.
//
//   eqx-commit-bench [--job NAME] [--rows LIST] [--only LIST] [--dir D] ...
//     Every system holds one table of rows: a u64 id with a key index (LMDB:
//     the key of an MDB_INTEGERKEY database; SQLite: INTEGER PRIMARY KEY), a
//     u32 num and a text of 8 to 64 random letters, the same rows for every
//     system. eQX commits with eqx_txCommit and eqx_sync, LMDB with its
//     default synced mdb_txn_commit, SQLite in WAL mode with
//     synchronous=FULL (its automatic checkpoints included, as they come).
//     The jobs (--job: that one alone; default all three):
//   latency  For each N of --rows LIST (default 100000,1000000; any list,
//     10000000 too): every system a new file of its own loaded with rows 1..N
//     and one sync at the end (untimed), then a few warm-up rounds, then
//     --commits C (default 300) rounds: in a round, for each size of --sizes
//     LIST (default 1,10,1000) in turn, one transaction of new rows past the
//     loaded ones on each system, side by side, the first system of a round
//     moving on by one every round (eqx, lmdb, sqlite; then lmdb, sqlite,
//     eqx; ...), so that a noisy stretch of the host falls on all of them
//     alike. Each transaction is timed from its begin until it is durable;
//     the table gives the median, p99 and mean in microseconds, and a second
//     one eQX's median and p99 over each peer's of the same N and size.
//     "timed commits: K" says how many transactions the timed loop made, all
//     systems together (bench/commit_syscalls.sh runs one system at a time
//     with --only and divides system call counts by it; --commits 0 leaves
//     only the load and the warm-up).
//   readers  For each N: every system loaded as for latency; then, in turns
//     (the first system of a turn moving on by one every turn), windows of
//     --seconds S (default 5), two of each system, of a writer committing
//     transactions of 1,000 new rows durably beside --readers R threads
//     (default 3) that each, every 10 ms, move to the newest commit (eQX: a
//     read-only handle of their own and eqx_refresh; LMDB: a renewed read
//     transaction; SQLite: a connection of their own, BEGIN ... COMMIT) and
//     look up 8 loaded ids by key. Commits per second of the writer (of the
//     time spent in commits; the rows are made outside it), each window on a
//     line of its own.
//   bulk  --bulk B rows (default 10^6) into a new file and one durable
//     commit at the end (eQX: inserts, then eqx_sync; LMDB and SQLite: one
//     transaction), timed from the open until durable: the best of 3.
//   --only LIST names the systems, comma separated (default eqx,lmdb,sqlite).
//   Files go to a fresh folder made inside D (default $TMPDIR, else the
//   current folder) and removed at the end; the head of the output names the
//   file system. Durable figures need a disk: on tmpfs a sync costs nothing.
//   Every run checks what it committed through a new read-only handle or
//   connection (counts and some rows by key), and dies on a mismatch.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eQX/eqx.h"
#include "peers.h"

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
  std::fprintf(stderr, "eqx-commit-bench: %s: %s\n", what, why);
  std::exit(1);
}



struct Row {
  uint64_t id;
  uint32_t num;
  std::string text;
};

// The row of an id, the same for every system and every run: a check can
// make it again from the id alone.
Row rowOf(uint64_t id) {
  Rng r(id * 0x2545f4914f6cdd1dull + 20260101);
  Row row{id, static_cast<uint32_t>(r.next()), {}};
  row.text = r.letters(8 + r.next() % 57);
  return row;
}

std::vector<Row> rowsOf(uint64_t first, uint64_t n) {
  std::vector<Row> rows;
  rows.reserve(n);
  for (uint64_t id = first; id < first + n; id++) rows.push_back(rowOf(id));
  return rows;
}

const int kFinds = 8;  // lookups per reader tick

// Ids a check or a reader looks up among 1..n: both ends and some between.
std::vector<uint64_t> probes(uint64_t n, uint64_t seed, int k) {
  Rng r(seed);
  std::vector<uint64_t> ids;
  if (n == 0) return ids;
  ids.push_back(1);
  ids.push_back(n);
  for (int i = 2; i < k; i++) ids.push_back(1 + r.next() % n);
  return ids;
}

// One reader beside the writer, made and used in its own thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // Moves to the newest commit and looks up ids: how many were found with
  // the row they were written with.
  virtual int tick(const uint64_t *ids, int n) = 0;
};

class System {
 public:
  virtual ~System() = default;
  // The untimed (latency, readers) or timed (bulk) load: rows in chunks, one
  // durable commit at the end.
  virtual void loadRows(const std::vector<Row> &rows) = 0;
  virtual void loadEnd() = 0;
  // One durable transaction of inserts.
  virtual void commit(const std::vector<Row> &rows) = 0;
  // Dies unless a new reading handle sees rows 1..total and no more.
  virtual void check(uint64_t total) = 0;
  virtual std::unique_ptr<Reader> reader() = 0;
};

// ---- eQX ------------------------------------------------------------------------

class EqxReader : public Reader {
 public:
  explicit EqxReader(const std::string &path) {
    if (eqx_open_v2(&db_, path.c_str(), 1) != 0) die("eqx_open_v2 (reader)", eqx_openError());
    t_ = eqx_tableFind(&db_, "rows");
    if (!t_) die("eQX reader", "no table rows");
  }
  ~EqxReader() override { eqx_close_v2(&db_); }
  int tick(const uint64_t *ids, int n) override {
    if (eqx_refresh(&db_) < 0) die("eqx_refresh", eqx_errText(eqx_errGet(&db_)));
    const uint64_t tbl = eqx_tableLoc(&db_, t_);  // the image may have moved
    const uint64_t ix = eqx_kiGet(&db_, tbl, 0);
    int found = 0;
    for (int i = 0; i < n; i++) {
      const uint64_t loc = eqx_kiFindU64(&db_, ix, ids[i]);
      found += loc && eqx_dataGetU32(&db_, loc, tbl, 1) == rowOf(ids[i]).num;
    }
    return found;
  }

 private:
  eQX db_{};
  uint8_t t_ = 0;
};

class EqxSystem : public System {
 public:
  explicit EqxSystem(const std::string &path) : path_(path) {
    if (eqx_open_v2(&db_, path.c_str(), 0) != 0) die("eqx_open_v2", eqx_openError());
    t_ = eqx_tableMk(&db_, 3, "rows");
    if (!t_) die("eqx_tableMk", eqx_errText(eqx_errGet(&db_)));
    tbl_ = eqx_tableLoc(&db_, t_);
    eqx_tfieldSet(&db_, tbl_, 0, EQX_TU64, "id");
    eqx_tfieldSet(&db_, tbl_, 1, EQX_TU32, "num");
    eqx_tfieldSet(&db_, tbl_, 2, EQX_TSTR, "text");
    if (!eqx_kiMk(&db_, tbl_, 0)) die("eqx_kiMk", eqx_errText(eqx_errGet(&db_)));
  }
  ~EqxSystem() override { eqx_close_v2(&db_); }
  void loadRows(const std::vector<Row> &rows) override {
    for (const Row &r : rows) insert(r);
  }
  void loadEnd() override {
    if (eqx_sync(&db_) != 0) die("eqx_sync", eqx_errText(eqx_errGet(&db_)));
  }
  void commit(const std::vector<Row> &rows) override {
    if (eqx_txBegin(&db_) != 0) die("eqx_txBegin", eqx_errText(eqx_errGet(&db_)));
    for (const Row &r : rows) insert(r);
    if (eqx_txCommit(&db_) != 0) die("eqx_txCommit", eqx_errText(eqx_errGet(&db_)));
    if (eqx_sync(&db_) != 0) die("eqx_sync", eqx_errText(eqx_errGet(&db_)));
  }
  void check(uint64_t total) override {
    eQX r{};
    if (eqx_open_v2(&r, path_.c_str(), 1) != 0) die("eqx_open_v2 (check)", eqx_openError());
    const uint8_t t = eqx_tableFind(&r, "rows");
    const uint64_t tbl = eqx_tableLoc(&r, t);
    const uint64_t ix = eqx_kiGet(&r, tbl, 0);
    if (!t || !ix) die("eQX check", "no table rows or no key index");
    const uint64_t count = eqx_liGetnum(&r, eqx_rlGetli(&r, 0, t));
    if (count != total) die("eQX check", ("the table holds " + std::to_string(count) + " rows, not " +
                                          std::to_string(total)).c_str());
    for (uint64_t id : probes(total, total, 64)) {
      const uint64_t loc = eqx_kiFindU64(&r, ix, id);
      const Row want = rowOf(id);
      const char *text = loc ? eqx_dataGetS(&r, loc, tbl, 2) : nullptr;
      if (!loc || eqx_dataGetU32(&r, loc, tbl, 1) != want.num || !text || want.text != text)
        die("eQX check", ("row " + std::to_string(id) + " is missing or wrong").c_str());
    }
    if (eqx_kiFindU64(&r, ix, total + 1)) die("eQX check", "a row past the last is found");
    eqx_close_v2(&r);
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<EqxReader>(path_); }

 private:
  void insert(const Row &r) {
    const eqx_value vals[3] = {{r.id, nullptr, 0}, {r.num, nullptr, 0}, {0, r.text.c_str(), 0}};
    if (!eqx_dataInsert(&db_, t_, vals, 0)) die("eqx_dataInsert", eqx_errText(eqx_errGet(&db_)));
  }
  std::string path_;
  eQX db_{};
  uint8_t t_ = 0;
  uint64_t tbl_ = 0;
};

// ---- LMDB -----------------------------------------------------------------------

#ifdef EQX_HAVE_LMDB
void lcheck(int rc, const char *what) {
  if (rc != 0) die(what, mdb_strerror(rc));
}

// The value: num (4 bytes), then the text.
bool lmdbRowIs(const MDB_val &v, const Row &want) {
  uint32_t num;
  if (v.mv_size < 4) return false;
  std::memcpy(&num, v.mv_data, 4);
  return num == want.num && v.mv_size - 4 == want.text.size() &&
         std::memcmp(static_cast<const char *>(v.mv_data) + 4, want.text.data(), want.text.size()) == 0;
}

class LmdbReader : public Reader {
 public:
  LmdbReader(MDB_env *env, MDB_dbi dbi) : dbi_(dbi) {
    lcheck(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_), "mdb_txn_begin (reader)");
    mdb_txn_reset(txn_);
  }
  ~LmdbReader() override { mdb_txn_abort(txn_); }
  int tick(const uint64_t *ids, int n) override {
    lcheck(mdb_txn_renew(txn_), "mdb_txn_renew");
    int found = 0;
    for (int i = 0; i < n; i++) {
      uint64_t id = ids[i];
      MDB_val k{8, &id}, v;
      found += mdb_get(txn_, dbi_, &k, &v) == 0 && lmdbRowIs(v, rowOf(id));
    }
    mdb_txn_reset(txn_);
    return found;
  }

 private:
  MDB_txn *txn_ = nullptr;
  MDB_dbi dbi_;
};

class LmdbSystem : public System {
 public:
  explicit LmdbSystem(const std::string &dir) {
    std::filesystem::create_directories(dir);
    lcheck(mdb_env_create(&env_), "mdb_env_create");
    lcheck(mdb_env_set_mapsize(env_, size_t(64) << 30), "mdb_env_set_mapsize");
    lcheck(mdb_env_open(env_, dir.c_str(), 0, 0644), "mdb_env_open");  // synced commits
    MDB_txn *txn;
    lcheck(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    lcheck(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    lcheck(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~LmdbSystem() override {
    if (load_) mdb_txn_abort(load_);
    mdb_env_close(env_);
  }
  void loadRows(const std::vector<Row> &rows) override {
    if (!load_) lcheck(mdb_txn_begin(env_, nullptr, 0, &load_), "mdb_txn_begin");
    for (const Row &r : rows) put(load_, r);
  }
  void loadEnd() override {
    if (!load_) return;
    lcheck(mdb_txn_commit(load_), "mdb_txn_commit");
    load_ = nullptr;
  }
  void commit(const std::vector<Row> &rows) override {
    MDB_txn *txn;
    lcheck(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    for (const Row &r : rows) put(txn, r);
    lcheck(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void check(uint64_t total) override {
    MDB_txn *txn;
    lcheck(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin (check)");
    MDB_stat st;
    lcheck(mdb_stat(txn, dbi_, &st), "mdb_stat");
    if (st.ms_entries != total) die("LMDB check", "the database does not hold its rows");
    for (uint64_t id : probes(total, total, 64)) {
      MDB_val k{8, &id}, v;
      if (mdb_get(txn, dbi_, &k, &v) != 0 || !lmdbRowIs(v, rowOf(id)))
        die("LMDB check", ("row " + std::to_string(id) + " is missing or wrong").c_str());
    }
    mdb_txn_abort(txn);
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LmdbReader>(env_, dbi_); }

 private:
  void put(MDB_txn *txn, const Row &r) {
    char buf[4 + 64];
    std::memcpy(buf, &r.num, 4);
    std::memcpy(buf + 4, r.text.data(), r.text.size());
    uint64_t id = r.id;
    MDB_val k{8, &id}, v{4 + r.text.size(), buf};
    lcheck(mdb_put(txn, dbi_, &k, &v, 0), "mdb_put");
  }
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *load_ = nullptr;
};
#endif

// ---- SQLite ---------------------------------------------------------------------

#ifdef EQX_HAVE_SQLITE
void exec(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
}

sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
  return s;
}

sqlite3 *openLite(const std::string &path, int flags) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) die("sqlite3_open_v2", sqlite3_errmsg(db));
  return db;
}

// Whether the row of id is there as it was written (find: SELECT num, text
// ... WHERE id = ?1).
bool liteRowIs(sqlite3 *db, sqlite3_stmt *find, uint64_t id) {
  const Row want = rowOf(id);
  sqlite3_bind_int64(find, 1, static_cast<sqlite3_int64>(id));
  const int rc = sqlite3_step(find);
  bool ok = false;
  if (rc == SQLITE_ROW) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(find, 1));
    ok = static_cast<uint32_t>(sqlite3_column_int64(find, 0)) == want.num && text && want.text == text;
  } else if (rc != SQLITE_DONE) {
    die("SELECT", sqlite3_errmsg(db));
  }
  sqlite3_reset(find);
  return ok;
}

class LiteReader : public Reader {
 public:
  explicit LiteReader(const std::string &path) : db_(openLite(path, SQLITE_OPEN_READONLY)) {
    find_ = prepare(db_, "SELECT num, text FROM rows WHERE id = ?1");
  }
  ~LiteReader() override {
    sqlite3_finalize(find_);
    sqlite3_close(db_);
  }
  int tick(const uint64_t *ids, int n) override {
    exec(db_, "BEGIN");  // one snapshot for the lookups of a tick
    int found = 0;
    for (int i = 0; i < n; i++) found += liteRowIs(db_, find_, ids[i]);
    exec(db_, "COMMIT");
    return found;
  }

 private:
  sqlite3 *db_;
  sqlite3_stmt *find_;
};

class SqliteSystem : public System {
 public:
  explicit SqliteSystem(const std::string &path)
      : path_(path), db_(openLite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
    exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
              "CREATE TABLE rows(id INTEGER PRIMARY KEY, num INTEGER, text TEXT)");
    insert_ = prepare(db_, "INSERT INTO rows VALUES(?1, ?2, ?3)");
  }
  ~SqliteSystem() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void loadRows(const std::vector<Row> &rows) override {
    if (!loading_) exec(db_, "BEGIN");
    loading_ = true;
    for (const Row &r : rows) insert(r);
  }
  void loadEnd() override {
    if (loading_) exec(db_, "COMMIT");
    loading_ = false;
  }
  // After an untimed load: the load's pages moved from the WAL into the
  // database, so that the first timed commits do not pay for them.
  void checkpoint() { exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)"); }
  void commit(const std::vector<Row> &rows) override {
    exec(db_, "BEGIN");
    for (const Row &r : rows) insert(r);
    exec(db_, "COMMIT");
  }
  void check(uint64_t total) override {
    sqlite3 *db = openLite(path_, SQLITE_OPEN_READONLY);
    sqlite3_stmt *count = prepare(db, "SELECT count(*), max(id) FROM rows");
    if (sqlite3_step(count) != SQLITE_ROW || static_cast<uint64_t>(sqlite3_column_int64(count, 0)) != total ||
        static_cast<uint64_t>(sqlite3_column_int64(count, 1)) != total)
      die("SQLite check", "the table does not hold its rows");
    sqlite3_finalize(count);
    sqlite3_stmt *find = prepare(db, "SELECT num, text FROM rows WHERE id = ?1");
    for (uint64_t id : probes(total, total, 64))
      if (!liteRowIs(db, find, id)) die("SQLite check", ("row " + std::to_string(id) + " is missing or wrong").c_str());
    sqlite3_finalize(find);
    sqlite3_close(db);
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LiteReader>(path_); }

 private:
  void insert(const Row &r) {
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(r.id));
    sqlite3_bind_int64(insert_, 2, r.num);
    sqlite3_bind_text(insert_, 3, r.text.data(), static_cast<int>(r.text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) die("INSERT", sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }
  std::string path_;
  sqlite3 *db_;
  sqlite3_stmt *insert_;
  bool loading_ = false;
};
#endif

// ---- the run --------------------------------------------------------------------

struct Options {
  std::vector<uint64_t> rows{100000, 1000000};
  std::vector<uint64_t> sizes{1, 10, 1000};
  uint64_t commits = 300, bulk = 1000000, readers = 3;
  double seconds = 5;
  std::string only = "eqx,lmdb,sqlite";
  std::string job;  // empty: every job
  std::string dir;  // empty: $TMPDIR, else the current folder
};

std::vector<uint64_t> numbers(const std::string &list) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma > at) out.push_back(std::stoull(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

bool wanted(const Options &o, const char *name) {
  return ("," + o.only + ",").find(std::string(",") + name + ",") != std::string::npos;
}

// Makes one system's files afresh in work; they are removed with it.
class Slot {
 public:
  Slot(const std::string &work, const char *name) : where_(work + "/" + name) {
    std::filesystem::remove_all(where_);
    std::filesystem::create_directories(where_);
  }
  ~Slot() {
    sys.reset();
    std::filesystem::remove_all(where_);
  }
  Slot(const Slot &) = delete;
  Slot &operator=(const Slot &) = delete;
  void make(const char *name) {
    const std::string n = name;
    if (n == "eqx") sys = std::make_unique<EqxSystem>(where_ + "/rows.eqx");
#ifdef EQX_HAVE_LMDB
    else if (n == "lmdb") sys = std::make_unique<LmdbSystem>(where_ + "/lmdb");
#endif
#ifdef EQX_HAVE_SQLITE
    else if (n == "sqlite") sys = std::make_unique<SqliteSystem>(where_ + "/rows.db");
#endif
    else die(name, "not built in");
  }
  std::unique_ptr<System> sys;

 private:
  std::string where_;
};

// The systems asked for and built in, in the order they run.
std::vector<const char *> systems(const Options &o) {
  std::vector<const char *> out;
  for (const char *name : {"eqx", "lmdb", "sqlite"}) {
    if (!wanted(o, name)) continue;
#ifndef EQX_HAVE_LMDB
    if (std::strcmp(name, "lmdb") == 0) {
      std::fprintf(stderr, "LMDB not built in (liblmdb-dev): skipped\n");
      continue;
    }
#endif
#ifndef EQX_HAVE_SQLITE
    if (std::strcmp(name, "sqlite") == 0) {
      std::fprintf(stderr, "SQLite not built in (libsqlite3-dev): skipped\n");
      continue;
    }
#endif
    out.push_back(name);
  }
  return out;
}

// Rows 1..n into the system in chunks, one durable commit; the seconds it took.
double load(System &sys, uint64_t n) {
  const double t0 = now();
  const uint64_t chunk = 10000;
  for (uint64_t first = 1; first <= n; first += chunk) sys.loadRows(rowsOf(first, std::min(chunk, n + 1 - first)));
  sys.loadEnd();
#ifdef EQX_HAVE_SQLITE
  if (auto *lite = dynamic_cast<SqliteSystem *>(&sys)) lite->checkpoint();
#endif
  return now() - t0;
}

// Another system's writes still on their way to the disk stay out of the
// next one's figures.
void settle() { ::sync(); }

double percentile(std::vector<double> v, double p) {  // nearest rank
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

const uint64_t kWarmRounds = 5;  // rounds of warm-up commits, every size

// One system of a job, loaded in its own files beside the others.
struct Running {
  const char *name;
  std::unique_ptr<Slot> slot;
  uint64_t next = 0;                   // the id of the next new row
  std::vector<std::vector<double>> us;  // latency: microseconds, by size
};

// Every selected system made and loaded with rows 1..n (untimed), each in
// its own files, in the order they are named.
std::vector<Running> loadAll(const Options &o, const std::string &work, uint64_t n) {
  std::vector<Running> all;
  for (const char *name : systems(o)) {
    Running run{name, std::make_unique<Slot>(work, name), n + 1, {}};
    run.slot->make(name);
    const double loaded = load(*run.slot->sys, n);
    std::fprintf(stderr, "%s: %llu rows loaded in %.1f s\n", name, static_cast<unsigned long long>(n), loaded);
    settle();
    all.push_back(std::move(run));
  }
  return all;
}

// The k-th system of a turn in round r: the first of a round moves on by one
// every round, so that none is always first (or always after the same one).
size_t turn(size_t r, size_t k, size_t count) { return (r + k) % count; }

struct Figures {
  double median = 0, p99 = 0, mean = 0;
};

Figures figuresOf(const std::vector<double> &us) {
  Figures f;
  f.median = percentile(us, 0.5);
  f.p99 = percentile(us, 0.99);
  double sum = 0;
  for (double v : us) sum += v;
  f.mean = us.empty() ? 0.0 : sum / static_cast<double>(us.size());
  return f;
}

void latencyJob(const Options &o, const std::string &work) {
  std::printf("## latency: a durable transaction of inserts, from its begin until durable\n\n"
              "%llu rounds after %llu untimed ones; in a round, for each size in turn, one transaction on each "
              "system, the first system of a round moving on by one every round\n\n"
              "| system | rows | tx rows | commits | median us | p99 us | mean us |\n"
              "|---|---|---|---|---|---|---|\n",
              static_cast<unsigned long long>(o.commits), static_cast<unsigned long long>(kWarmRounds));
  std::fflush(stdout);
  struct Line {
    uint64_t n, size;
    std::string name;
    Figures f;
  };
  std::vector<Line> lines;
  uint64_t timed = 0;
  for (uint64_t n : o.rows) {
    std::vector<Running> all = loadAll(o, work, n);
    const size_t count = all.size();
    for (uint64_t r = 0; r < kWarmRounds; r++)
      for (uint64_t size : o.sizes)
        for (size_t k = 0; k < count; k++) {
          Running &run = all[turn(r, k, count)];
          run.slot->sys->commit(rowsOf(run.next, size));
          run.next += size;
        }
    for (Running &run : all) run.us.assign(o.sizes.size(), {});
    for (uint64_t r = 0; r < o.commits; r++)
      for (size_t s = 0; s < o.sizes.size(); s++)
        for (size_t k = 0; k < count; k++) {
          Running &run = all[turn(r, k, count)];
          const std::vector<Row> rows = rowsOf(run.next, o.sizes[s]);
          const double t0 = now();
          run.slot->sys->commit(rows);
          run.us[s].push_back((now() - t0) * 1e6);
          run.next += o.sizes[s];
          timed++;
        }
    for (Running &run : all) {
      run.slot->sys->check(run.next - 1);
      for (size_t s = 0; s < o.sizes.size(); s++) {
        const Figures f = figuresOf(run.us[s]);
        lines.push_back({n, o.sizes[s], run.name, f});
        std::printf("| %s | %llu | %llu | %zu | %.0f | %.0f | %.0f |\n", run.name, static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(o.sizes[s]), run.us[s].size(), f.median, f.p99, f.mean);
      }
    }
    std::fflush(stdout);
  }
  // eQX's figures over each peer's, of the same N and size in the same rounds.
  bool header = false;
  for (const Line &e : lines) {
    if (e.name != "eqx") continue;
    for (const Line &p : lines) {
      if (p.name == "eqx" || p.n != e.n || p.size != e.size) continue;
      if (!header) {
        std::printf("\neQX's median and p99 over each peer's, the same rounds (below 1: eQX is faster)\n\n"
                    "| rows | tx rows | peer | median eqx/peer | p99 eqx/peer |\n|---|---|---|---|---|\n");
        header = true;
      }
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("| %llu | %llu | %s | %.2f | %.2f |\n", static_cast<unsigned long long>(e.n),
                  static_cast<unsigned long long>(e.size), p.name.c_str(), ratio(e.f.median, p.f.median),
                  ratio(e.f.p99, p.f.p99));
    }
  }
  std::printf("\ntimed commits: %llu\n\n", static_cast<unsigned long long>(timed));
}

const int kWindows = 2;  // readers: windows of --seconds per system, in turns

void readersJob(const Options &o, const std::string &work) {
  const uint64_t kTx = 1000;
  std::printf("## readers: a writer committing durable transactions of %llu rows for %.0f s beside %llu readers\n\n"
              "each reader moves to the newest commit and looks up %d loaded ids every 10 ms; %d windows of each "
              "system in turns, the first system of a turn moving on by one every turn\n\n"
              "| system | rows | window | commits | commits/s | rows/s | reader ticks | lookups found |\n"
              "|---|---|---|---|---|---|---|---|\n",
              static_cast<unsigned long long>(kTx), o.seconds, static_cast<unsigned long long>(o.readers), kFinds,
              kWindows);
  std::fflush(stdout);
  for (uint64_t n : o.rows) {
    std::vector<Running> all = loadAll(o, work, n);
    const size_t count = all.size();
    std::vector<std::vector<std::string>> out(count);  // each system's lines, by window
    for (int w = 0; w < kWindows; w++)
      for (size_t k = 0; k < count; k++) {
        const size_t at = turn(static_cast<size_t>(w), k, count);
        Running &run = all[at];
        System &sys = *run.slot->sys;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> ready{0}, ticks{0}, asked{0}, found{0};
        std::vector<std::thread> threads;
        for (uint64_t i = 0; i < o.readers; i++)
          threads.emplace_back([&, i] {
            std::unique_ptr<Reader> r = sys.reader();
            ready++;
            Rng rng(i + 1 + 1000 * static_cast<uint64_t>(w));
            uint64_t ids[kFinds];
            while (!stop.load()) {
              for (uint64_t &id : ids) id = 1 + rng.next() % n;
              found += static_cast<uint64_t>(r->tick(ids, kFinds));
              asked += kFinds;
              ticks++;
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          });
        while (ready.load() < o.readers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint64_t commits = 0;
        double inCommits = 0;
        const double start = now();
        while (now() - start < o.seconds) {
          const std::vector<Row> rows = rowsOf(run.next, kTx);
          const double t0 = now();
          sys.commit(rows);
          inCommits += now() - t0;
          run.next += kTx;
          commits++;
        }
        stop = true;
        for (std::thread &t : threads) t.join();
        if (found.load() != asked.load()) die(run.name, "a reader did not find a loaded row");
        if (o.readers && ticks.load() == 0) die(run.name, "the readers never ran");
        char line[256];
        std::snprintf(line, sizeof line, "| %s | %llu | %d | %llu | %.1f | %.0f | %llu | %llu |\n", run.name,
                      static_cast<unsigned long long>(n), w + 1, static_cast<unsigned long long>(commits),
                      static_cast<double>(commits) / inCommits, static_cast<double>(commits * kTx) / inCommits,
                      static_cast<unsigned long long>(ticks.load()), static_cast<unsigned long long>(found.load()));
        out[at].push_back(line);
        std::fprintf(stderr, "%s: %llu rows, window %d done\n", run.name, static_cast<unsigned long long>(n), w + 1);
      }
    for (size_t at = 0; at < count; at++) {
      all[at].slot->sys->check(all[at].next - 1);
      for (const std::string &line : out[at]) std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
  }
  std::printf("\n");
}

void bulkJob(const Options &o, const std::string &work) {
  std::printf("## bulk: %llu rows into a new file, one durable commit at the end (from the open), best of 3\n\n"
              "| system | rows | seconds | rows/s |\n|---|---|---|---|\n",
              static_cast<unsigned long long>(o.bulk));
  std::fflush(stdout);
  const std::vector<Row> rows = rowsOf(1, o.bulk);
  for (const char *name : systems(o)) {
    double best = 1e300;
    for (int rep = 0; rep < 3; rep++) {
      Slot slot(work, name);
      settle();
      const double t0 = now();
      slot.make(name);
      slot.sys->loadRows(rows);
      slot.sys->loadEnd();
      best = std::min(best, now() - t0);
      slot.sys->check(o.bulk);
    }
    std::printf("| %s | %llu | %.2f | %.0f |\n", name, static_cast<unsigned long long>(o.bulk), best,
                static_cast<double>(o.bulk) / best);
    std::fflush(stdout);
  }
  std::printf("\n");
}

// The name of the file system dir lies on, from statfs's magic number.
std::string fsType(const std::string &dir, bool *memory) {
  struct statfs sf;
  *memory = false;
  if (statfs(dir.c_str(), &sf) != 0) return std::string("unknown (") + std::strerror(errno) + ")";
  const auto magic = static_cast<unsigned long>(sf.f_type);
  const char *name = "unknown";
  switch (magic) {
    case 0xEF53: name = "ext2/ext3/ext4"; break;
    case 0x58465342: name = "xfs"; break;
    case 0x9123683E: name = "btrfs"; break;
    case 0x2FC12FC1: name = "zfs"; break;
    case 0xF2F52010: name = "f2fs"; break;
    case 0x794C7630: name = "overlayfs"; break;
    case 0x6969: name = "nfs"; break;
    case 0x65735546: name = "fuse"; break;
    case 0x01021997: name = "9p"; break;
    case 0x01021994: name = "tmpfs"; *memory = true; break;
    case 0x858458F6: name = "ramfs"; *memory = true; break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, " (magic 0x%lx)", magic);
  return name + std::string(buf);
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
    if (a == "--rows") o.rows = numbers(value());
    else if (a == "--sizes") o.sizes = numbers(value());
    else if (a == "--commits") o.commits = std::stoull(value());
    else if (a == "--bulk") o.bulk = std::stoull(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--readers") o.readers = std::stoull(value());
    else if (a == "--only") o.only = value();
    else if (a == "--job") o.job = value();
    else if (a == "--dir") o.dir = value();
    else die(a.c_str(), "unknown option (see the head of bench/commit.cpp)");
  }
  if (o.job != "" && o.job != "latency" && o.job != "readers" && o.job != "bulk")
    die(o.job.c_str(), "no such job (latency, readers, bulk)");
  if (o.rows.empty() || std::find(o.rows.begin(), o.rows.end(), 0) != o.rows.end())
    die("--rows", "wants numbers above 0");
  if (o.sizes.empty() || std::find(o.sizes.begin(), o.sizes.end(), 0) != o.sizes.end())
    die("--sizes", "wants numbers above 0");
  if (o.bulk == 0) die("--bulk", "wants a number above 0");

  std::string base = o.dir;
  if (base.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : ".";
  }
  const std::string work =
      (std::filesystem::absolute(base) / ("eqx-commit-" + std::to_string(getpid()))).lexically_normal().string();
  std::filesystem::create_directories(work);
  bool memory = false;
  const std::string fs = fsType(work, &memory);

  std::printf("# eqx-commit-bench\n\nfolder %s, file system %s\n", work.c_str(), fs.c_str());
  if (memory) std::printf("WARNING: a memory file system: a sync costs nothing here, use --dir on a disk\n");
  std::printf("eQX %s", eqx_version());
#ifdef EQX_HAVE_LMDB
  std::printf(", %s (synced commits)", mdb_version(nullptr, nullptr, nullptr));
#endif
#ifdef EQX_HAVE_SQLITE
  std::printf(", SQLite %s (WAL, synchronous=FULL)", sqlite3_libversion());
#endif
  std::printf("\n\n");
  std::fflush(stdout);

  if (o.job.empty() || o.job == "latency") latencyJob(o, work);
  if (o.job.empty() || o.job == "readers") readersJob(o, work);
  if (o.job.empty() || o.job == "bulk") bulkJob(o, work);
  std::filesystem::remove_all(work);
  return 0;
}
