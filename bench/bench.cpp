// eqx-bench: eQX against SQLite (in memory, and a file with journaling off),
// LMDB (MDB_NOSYNC | MDB_WRITEMAP) and a std::vector of structs, on the same
// jobs. Each job reports ns_per_row (or per element, lookup or MiB).
//   eqx-bench [--rows N] [--mib M] [google benchmark flags]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eQX/eqx.h"

#ifdef EQX_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef EQX_HAVE_SQL
#include "eqx_sqlite.h"
#endif
#ifdef EQX_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

// Row counts at which the row jobs run, one benchmark argument per entry. The --rows option
// replaces the whole list with one value, which takes effect only because main parses it before
// calling registerAll.
std::vector<int64_t> g_rows = {100000, 1000000};
// Size in MiB of the grow and copy jobs, and also the divisor of their per-MiB figure, so both
// change together with --mib.
int64_t g_mib = 256;
const int kRandomReads = 1000;

// The common test row. Its field order is the one the databases use too: a is field 0, b is field
// 1 and c is field 2.
struct Row {
  uint64_t a;
  uint16_t b;
  std::string c;  // 12 to 20 bytes
};

// Holds the rows of one size at a time: asking for another n clears and refills the same vector,
// so a reference taken earlier stays valid but shows the new contents. The fixed seed makes a
// refill for the same n identical, which gives the databases equal data. An n of 0 returns an
// empty vector.
const std::vector<Row> &rowsFor(int64_t n) {
  static std::vector<Row> rows;
  if (static_cast<int64_t>(rows.size()) != n) {
    rows.clear();
    std::mt19937 rng(42);
    for (int64_t i = 0; i < n; i++) {
      std::string c = "row-" + std::to_string(i) + "-";
      // rng() % 9 gives 0 to 8, so len is 12 to 20. Row 5 starts as "row-5-", 6 characters, and
      // gets random letters until it reaches len.
      size_t len = 12 + rng() % 9;
      while (c.size() < len) c += static_cast<char>('a' + rng() % 26);
      // Cuts only where the numbered prefix is already longer than len. A seven-digit i still fits
      // the smallest length: 4 + 7 + 1 = 12.
      c.resize(len);
      // The values of a are distinct, ascending multiples of 7919. Sql_job depends on this spacing
      // to cover 100 rows with one range, so the two must change together.
      rows.push_back(Row{static_cast<uint64_t>(i) * 7919, static_cast<uint16_t>(rng()), c});
    }
  }
  return rows;
}

// Turns time into nanoseconds per item, where n is the work of one iteration. The library
// multiplies the value by the iterations, divides by the time and inverts. With n = 100000, 10
// iterations and 0.02 s: 100000 * 1e-9 * 10 / 0.02 = 0.05, inverted 20 ns. The time is CPU time
// unless the job was registered with UseRealTime.
void perRow(benchmark::State &st, int64_t n) {
  st.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Tells how far the image is filled. The 8 bytes start at offset 7, which is not aligned for a
// uint64_t, so they are copied out instead of being read through a cast pointer. KeySpace_eQX
// takes differences of this value, and the grow and copy jobs use it as their stop condition.
uint64_t cursor(const eQX *db) {
  uint64_t v;
  std::memcpy(&v, db->map + 7, 8);  // the header's dataEnd
  return v;
}

std::vector<std::string> g_scratch;  // files kept across jobs, removed at the end

// The name is fixed, so a file left by an interrupted run has the same path as the new one. That
// is why the jobs delete their file before they start.
std::string scratchPath(const char *name) {
  return (std::filesystem::temp_directory_path() / (std::string("eqx-bench-") + name)).string();
}

// ---- eQX ---------------------------------------------------------------------

struct EqxTable {
  eQX *db = nullptr;
  uint8_t t = 0;
  uint64_t tbl = 0;
  // Opens a database and gives it the table "rows" with three fields. The field numbers 0, 1 and 2
  // set here are used as bare numbers by the inserts, scans and index jobs below. The jobs in
  // memory pass no path.
  explicit EqxTable(const char *path = nullptr) {
    db = eqx_open(path);
    t = eqx_tableMk(db, 3, "rows");
    tbl = eqx_tableLoc(db, t);
    eqx_tfieldSet(db, tbl, 0, EQX_TU64, "a");
    eqx_tfieldSet(db, tbl, 1, EQX_TU16, "b");
    eqx_tfieldSet(db, tbl, 2, EQX_TSTR, "c");
  }
  // A view of an open file's table 1, which stays the caller's to close.
  explicit EqxTable(eQX *open) : db(open), t(1), tbl(eqx_tableLoc(open, 1)), owned(false) {}
  // True for the constructor that opens the database itself; the view constructor sets it to
  // false, which leaves the closing to the caller.
  bool owned = true;
  // A view must not close here: its handle is closed by eqx_close_v2 in the job that opened it,
  // and this destructor can run after that.
  ~EqxTable() {
    if (owned) eqx_close(db);
  }
  // The step-by-step insert: allocate a record, mark it as one of table t, set its three fields,
  // then add it to the record list. The 0 given to eqx_rlAdd is the same 0 with which the scans
  // look up that list, so a record that skips this step would not be seen by them.
  void insert(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
      uint64_t rec = eqx_alloc(db, 10);
      eqx_dataMk(db, rec, t);
      eqx_dataSetU64(db, rec, tbl, 0, r.a);
      eqx_dataSetU16(db, rec, tbl, 1, r.b);
      eqx_dataSetS(db, rec, tbl, 2, r.c.c_str());
      eqx_rlAdd(db, rec, 0);
    }
  }
  // One call per row: the record made, filled and filed at once.
  void insertOneCall(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
      // One value per field, in field order. Numbers go in the first member and the text as a
      // pointer in the second, which points into the row and so needs the row to live through the
      // call.
      const eqx_value vals[3] = {{r.a, nullptr, 0}, {r.b, nullptr, 0}, {0, r.c.c_str(), 0}};
      eqx_dataInsert(db, t, vals, 0);
    }
  }
  // Every field of 256 records per call.
  uint64_t scanBatch() {
    // The sum over all fields gives the reads a result that the caller hands to DoNotOptimize, so
    // the compiler can't drop the work.
    uint64_t sum = 0;
    eqx_iter it;
    eqx_rlIterinit(db, 0, t, &it);
    uint64_t recs[256];
    eqx_value vals[256 * 3];
    // Values lie record after record, three to each: record 2 of a batch has its a, b and c at
    // vals[6], vals[7] and vals[8]. A batch of fewer than 256 does not end the loop, only an empty
    // one does.
    for (uint32_t got; (got = eqx_rlReadn(&it, t, tbl, recs, vals, 256)) != 0;)
      for (uint32_t i = 0; i < got; i++) sum += vals[3 * i].num + vals[3 * i + 1].num + vals[3 * i + 2].len;
    return sum;
  }
  // Only the fields asked for (no text parsed as a number).
  uint64_t scanFields(const std::vector<uint8_t> &fields) {
    // The number fields and the text length are summed by one loop that doesn't look at field
    // types, so the caller may choose any of the fields.
    uint64_t sum = 0;
    eqx_iter it;
    eqx_rlIterinit(db, 0, t, &it);
    uint64_t recs[256];
    // Room for three fields per record. A list of more than three fields would run past the end of
    // this array, since the call below asks for 256 records whatever nf is.
    eqx_value vals[256 * 3];
    const auto nf = static_cast<uint32_t>(fields.size());
    // Here the stride is nf, not 3: with one field, 256 records fill just vals[0] to vals[255].
    for (uint32_t got; (got = eqx_rlReadf(&it, t, tbl, fields.data(), nf, 0, recs, vals, 256)) != 0;)
      for (uint32_t i = 0; i < got * nf; i++) sum += vals[i].num + vals[i].len;
    return sum;
  }
  // The record-by-record scan, with one getter call per field. It walks the same list as
  // scanBatch, so the two differ in the cost of the calls and not in the rows met.
  uint64_t scan() {
    uint64_t sum = 0;
    eqx_iter it;
    eqx_liIterinit(db, eqx_rlGetli(db, 0, t), &it);
    // A location of 0 marks the end of the list, so no record can have that location.
    for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) {
      sum += eqx_dataGetU64(db, rec, tbl, 0);
      sum += eqx_dataGetU16(db, rec, tbl, 1);
      // strlen reads the text up to its end, so the text bytes themselves are touched and not
      // merely located.
      sum += std::strlen(eqx_dataGetS(db, rec, tbl, 2));
    }
    return sum;
  }
};

// Times the opening of an empty memory image together with the inserts. The SQLite and LMDB insert
// jobs create their database while the clock is paused, which matters when the figures are
// compared at small row counts.
void Insert_eQX(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  for (auto _ : st) {
    // Held by pointer so that the close can happen at a chosen place, inside the pause, and not at
    // the end of the scope where it would be timed.
    auto e = std::make_unique<EqxTable>();
    e->insert(rows);
    st.PauseTiming();
    e.reset();  // closing is not part of the job
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

void InsertOneCall_eQX(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  for (auto _ : st) {
    auto e = std::make_unique<EqxTable>();
    e->insertOneCall(rows);
    st.PauseTiming();
    e.reset();
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

// The image is filled once before the loop, so the timed part is nothing but repeated scans of the
// same records.
void ScanBatch_eQX(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  EqxTable e;
  e.insert(rows);
  for (auto _ : st) benchmark::DoNotOptimize(e.scanBatch());
  perRow(st, st.range(0));
}

// The batch read of some fields: every field without text numbers, or one
// number field.
void ScanFields_eQX(benchmark::State &st, std::vector<uint8_t> fields) {
  const auto &rows = rowsFor(st.range(0));
  EqxTable e;
  e.insert(rows);
  // The result has to be consumed, or the compiler could remove the scan as having no effect.
  for (auto _ : st) benchmark::DoNotOptimize(e.scanFields(fields));
  perRow(st, st.range(0));
}

void Scan_eQX(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  EqxTable e;
  e.insert(rows);
  for (auto _ : st) benchmark::DoNotOptimize(e.scan());
  perRow(st, st.range(0));
}

// ---- key indexes: random unique u64 keys ----------------------------------------

const std::vector<uint64_t> &keysFor(int64_t n) {
  // Cached in the same way as rowsFor, one size at a time with a fixed seed. The keys come in
  // random order, so an index receives them unsorted.
  static std::vector<uint64_t> keys;
  if (static_cast<int64_t>(keys.size()) != n) {
    keys.clear();
    std::mt19937_64 rng(4242);
    for (int64_t i = 0; i < n; i++) keys.push_back(rng());
  }
  return keys;
}

// The keys to look up: existing ones in random order.
std::vector<uint64_t> probesFor(int64_t n) {
  // Draws 10000 keys with a fixed seed, so eQX, SQLite and LMDB look up the same keys in the same
  // order. A key may be drawn more than once. The set must not be empty, as the size is the
  // divisor.
  const auto &keys = keysFor(n);
  std::vector<uint64_t> p;
  std::mt19937 rng(9);
  for (int i = 0; i < 10000; i++) p.push_back(keys[rng() % keys.size()]);
  return p;
}

// A table of (key u64, b u16, c text) with an index on the key (field 0)
// or on the text (field 2), made before the inserts so that every insert
// keeps it current; field -1 makes no index (the same inserts, plain).
struct EqxKeyed : EqxTable {
  // Set by insertKeyed to the index made there, and left at 0 if field is -1. The find and range
  // jobs pass it on, so they must insert with a field first.
  uint64_t index = 0;
  // Fills the table with a random key as field 0, while b and the text come from the row at the
  // same position. The index is made while the table is still empty, so its upkeep is part of each
  // insert and is included in the time of InsertKeyed_eQX.
  void insertKeyed(const std::vector<uint64_t> &keys, int field = 0) {
    if (field >= 0) index = eqx_kiMk(db, tbl, static_cast<uint8_t>(field));
    const auto &rows = rowsFor(static_cast<int64_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); i++) {
      uint64_t rec = eqx_alloc(db, 10);
      eqx_dataMk(db, rec, t);
      eqx_dataSetU64(db, rec, tbl, 0, keys[i]);
      eqx_dataSetU16(db, rec, tbl, 1, rows[i].b);
      eqx_dataSetS(db, rec, tbl, 2, rows[i].c.c_str());
      eqx_rlAdd(db, rec, 0);
    }
  }
};

// The texts to look up: existing ones in random order.
std::vector<std::string> textProbesFor(int64_t n) {
  // Uses the same seed and count as probesFor but draws from the texts of the rows. The eQX and
  // LMDB text jobs both take their probes from here.
  const auto &rows = rowsFor(n);
  std::vector<std::string> p;
  std::mt19937 rng(9);
  for (int i = 0; i < 10000; i++) p.push_back(rows[rng() % rows.size()].c);
  return p;
}

// With field -1 the same records go in without an index, so the difference between that run and
// the others is the price of keeping the index current.
void InsertKeyed_eQX(benchmark::State &st, int field) {
  const auto &keys = keysFor(st.range(0));
  for (auto _ : st) {
    auto e = std::make_unique<EqxKeyed>();
    e->insertKeyed(keys, field);
    st.PauseTiming();
    e.reset();
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

// One iteration is 10000 lookups, so the figure is divided by the number of probes and not by the
// row count, which only sets the size of the index.
void KeyFind_eQX(benchmark::State &st) {
  EqxKeyed e;
  e.insertKeyed(keysFor(st.range(0)));
  const std::vector<uint64_t> probes = probesFor(st.range(0));
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint64_t k : probes) sum += eqx_kiFindU64(e.db, e.index, k);
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, static_cast<int64_t>(probes.size()));
}

void KeyFindText_eQX(benchmark::State &st) {
  EqxKeyed e;
  // Field 2 is the text, so the index orders and finds records by c, not by the number.
  e.insertKeyed(keysFor(st.range(0)), 2);
  const std::vector<std::string> probes = textProbesFor(st.range(0));
  for (auto _ : st) {
    uint64_t sum = 0;
    for (const std::string &k : probes) sum += eqx_kiFindS(e.db, e.index, k.c_str());
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, static_cast<int64_t>(probes.size()));
}

// Range walks: a seek to an existing key, then the next 100 records in key
// order (one eqx_kiNext each, or one eqx_kiNextn); per record.
constexpr int kRange = 100, kRanges = 1000;
void KeyRange_eQX(benchmark::State &st, bool batch) {
  EqxKeyed e;
  e.insertKeyed(keysFor(st.range(0)));
  const std::vector<uint64_t> probes = probesFor(st.range(0));
  // Carries on over the iterations, so that successive iterations start at different keys. With
  // 10000 probes and 1000 ranges per iteration, the starts repeat after ten iterations.
  size_t at = 0;
  for (auto _ : st) {
    uint64_t sum = 0, recs[kRange];
    for (int r = 0; r < kRanges; r++) {
      eqx_kiter it;
      eqx_kiSeekU64(e.db, e.index, probes[at++ % probes.size()], &it);
      if (batch) {
        // A range that begins among the last 99 keys returns fewer than 100 records, so only the
        // filled part of recs is summed.
        const uint32_t got = eqx_kiNextn(&it, recs, kRange);
        for (uint32_t i = 0; i < got; i++) sum += recs[i];
      } else {
        // Past the last key eqx_kiNext gives 0, which leaves the sum unchanged, so this branch
        // needs no check for the end.
        for (int i = 0; i < kRange; i++) sum += eqx_kiNext(&it);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, int64_t(kRanges) * kRange);
}

// The same 100-record ranges with each record's other two fields read: one
// eqx_dataReadf a record after eqx_kiNextn, or eqx_kiReadf (the layout
// decided once, the records fetched ahead).
void KeyRangeRead_eQX(benchmark::State &st, bool batch) {
  EqxKeyed e;
  e.insertKeyed(keysFor(st.range(0)));
  const std::vector<uint64_t> probes = probesFor(st.range(0));
  // Fields b and c. The key itself is left out, since the walk has already gone through it in the
  // index.
  const uint8_t fields[2] = {1, 2};
  size_t at = 0;
  for (auto _ : st) {
    uint64_t sum = 0, recs[kRange];
    eqx_value vals[kRange * 2];
    for (int r = 0; r < kRanges; r++) {
      eqx_kiter it;
      eqx_kiSeekU64(e.db, e.index, probes[at++ % probes.size()], &it);
      uint32_t got;
      if (batch) {
        // Walks the index and reads both fields in one call, leaving vals in the same layout as
        // the other branch, so one summing loop serves both.
        got = eqx_kiReadf(&it, e.tbl, fields, 2, 0, recs, vals, kRange);
      } else {
        got = eqx_kiNextn(&it, recs, kRange);
        // Each record's two values go to their own pair of slots: record 3 writes vals[6] and
        // vals[7].
        for (uint32_t i = 0; i < got; i++) eqx_dataReadf(e.db, recs[i], e.tbl, fields, 2, 0, vals + 2 * i);
      }
      // b is a number and is taken from num; c is text and counts by its length. got may be less
      // than kRange at the end of the index.
      for (uint32_t i = 0; i < got; i++) sum += vals[2 * i].num + vals[2 * i + 1].len;
    }
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, int64_t(kRanges) * kRange);
}

// Every record in key order: one eqx_kiNext a record, or runs of 256
// (eqx_kiNextn).
void KeyWalk_eQX(benchmark::State &st, bool batch) {
  EqxKeyed e;
  e.insertKeyed(keysFor(st.range(0)));
  for (auto _ : st) {
    eqx_kiter it;
    // 0 is the lowest u64, so the seek lands on the first entry and the walk covers the whole
    // index.
    eqx_kiSeekU64(e.db, e.index, 0, &it);
    uint64_t sum = 0, recs[256];
    if (batch) {
      for (uint32_t got; (got = eqx_kiNextn(&it, recs, 256)) != 0;)
        for (uint32_t i = 0; i < got; i++) sum += recs[i];
    } else {
      for (uint64_t rec; (rec = eqx_kiNext(&it)) != 0;) sum += rec;
    }
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, st.range(0));
}

// Index bytes per entry: what the index's structures took of the image,
// kept during the inserts or built over the records afterwards.
void KeySpace_eQX(benchmark::State &st, int field, bool built) {
  // Measures space, not time: the growth of the image that is due to the index, divided by the
  // number of keys. The job is registered with a single iteration because a repeat would give the
  // same result.
  const auto &keys = keysFor(st.range(0));
  double perEntry = 0;
  for (auto _ : st) {
    EqxKeyed plain;
    plain.insertKeyed(keys, -1);
    // The baseline must be read before the index is made in the same image. For example, if the
    // records end at 50,000,000 and the indexed image at 66,000,000, then 1,000,000 keys cost 16
    // bytes each.
    const uint64_t records = cursor(plain.db);
    if (built) {
      // Builds the index over finished records in the image just measured, so no second image is
      // needed for the comparison.
      eqx_kiMk(plain.db, plain.tbl, static_cast<uint8_t>(field));
      perEntry = static_cast<double>(cursor(plain.db) - records) / static_cast<double>(keys.size());
    } else {
      // Here the index grows with the inserts, so it takes a second image holding the same
      // records, and the difference between the two images is the index.
      EqxKeyed keyed;
      keyed.insertKeyed(keys, field);
      perEntry = static_cast<double>(cursor(keyed.db) - records) / static_cast<double>(keys.size());
    }
  }
  st.counters["index_bytes_per_entry"] = perEntry;
}

// ---- the vector baseline ------------------------------------------------------

void Insert_vector(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  for (auto _ : st) {
    std::vector<Row> v;
    // There is no reserve, so the time includes the vector's reallocations, just as the databases
    // have to grow during their inserts.
    for (const Row &r : rows) v.push_back(Row{r.a, r.b, r.c});
    benchmark::DoNotOptimize(v.data());
    st.PauseTiming();
    // Destroys the copied rows while the clock is stopped, as the other insert jobs do with their
    // databases.
    v = {};
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

void Scan_vector(benchmark::State &st) {
  // A copy of its own, made before the loop, so the scan doesn't run over the shared cache.
  std::vector<Row> v = rowsFor(st.range(0));
  for (auto _ : st) {
    uint64_t sum = 0;
    for (const Row &r : v) sum += r.a + r.b + r.c.size();
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, st.range(0));
}

// ---- SQLite --------------------------------------------------------------------

#ifdef EQX_HAVE_SQLITE
// The rows into table `table` of db, in one transaction.
void insertRows(sqlite3 *db, const char *table, const std::vector<Row> &rows) {
  // Without an explicit transaction SQLite would commit after each row, and the job would measure
  // commits in place of inserts.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *s;
  // A table name can't be bound as a parameter, so it becomes part of the statement text. The
  // values stay parameters, which lets one prepared statement serve all the rows.
  sqlite3_prepare_v2(db, ("INSERT INTO " + std::string(table) + " VALUES(?,?,?)").c_str(), -1, &s, nullptr);
  for (const Row &r : rows) {
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(r.a));
    sqlite3_bind_int(s, 2, r.b);
    // SQLITE_STATIC tells SQLite not to copy the text. That holds here because the row outlives
    // the step that uses it.
    sqlite3_bind_text(s, 3, r.c.data(), static_cast<int>(r.c.size()), SQLITE_STATIC);
    sqlite3_step(s);
    // A statement must be reset before new values can be bound and before it can run again.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// One SQLite connection with a table of the test row's shape. Statements are finalized before the
// object goes away, because sqlite3_close refuses to close a connection that still has some open.
struct Lite {
  sqlite3 *db = nullptr;
  // The memory-speed jobs run without a journal or syncs; the file jobs pass
  // their own settings, and reopen a kept file (fresh false).
  explicit Lite(const std::string &path, const char *pragmas = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;",
                bool fresh = true) {
    // Old rows from an earlier file would otherwise stay in the table and be scanned too. The name
    // ":memory:" is no file, so there is nothing to delete.
    if (fresh && path != ":memory:") std::remove(path.c_str());
    sqlite3_open(path.c_str(), &db);
    // The settings come before the table is created, so they already apply to that first write.
    sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
    if (fresh) sqlite3_exec(db, "CREATE TABLE rows(a INTEGER, b INTEGER, c TEXT)", nullptr, nullptr, nullptr);
  }
  ~Lite() { sqlite3_close(db); }
  void insert(const std::vector<Row> &rows) { insertRows(db, "rows", rows); }
  uint64_t scan() {
    sqlite3_stmt *s;
    sqlite3_prepare_v2(db, "SELECT a, b, c FROM rows", -1, &s, nullptr);
    uint64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      sum += static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      sum += static_cast<uint64_t>(sqlite3_column_int(s, 1));
      // The text pointer is valid only until the next step on the statement, so its length is
      // taken at once.
      sum += std::strlen(reinterpret_cast<const char *>(sqlite3_column_text(s, 2)));
    }
    sqlite3_finalize(s);
    return sum;
  }
};

// An indexed SQLite table of the same random keys, looked up by a prepared
// SELECT on the indexed column.
struct LiteKeyed : Lite {
  LiteKeyed() : Lite(":memory:") {
    // Made on the empty table, as in EqxKeyed, so the inserts pay for keeping the index current.
    sqlite3_exec(db, "CREATE INDEX rows_a ON rows(a)", nullptr, nullptr, nullptr);
  }
  void insertKeyed(const std::vector<uint64_t> &keys) {
    const auto &rows = rowsFor(static_cast<int64_t>(keys.size()));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *s;
    sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?)", -1, &s, nullptr);
    for (size_t i = 0; i < keys.size(); i++) {
      // The cast keeps the 64 bits, so a key of 2^63 or more is stored as a negative number.
      // KeyFind_SQLite casts its probes in the same way, so equality still matches; the order in
      // the index is the signed one.
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(keys[i]));
      sqlite3_bind_int(s, 2, rows[i].b);
      sqlite3_bind_text(s, 3, rows[i].c.data(), static_cast<int>(rows[i].c.size()), SQLITE_STATIC);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void InsertKeyed_SQLite(benchmark::State &st) {
  const auto &keys = keysFor(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    // Allocated by hand so that both creation and destruction fall in the paused parts, leaving
    // just the inserts timed.
    auto *l = new LiteKeyed();
    st.ResumeTiming();
    l->insertKeyed(keys);
    st.PauseTiming();
    delete l;
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

void KeyFind_SQLite(benchmark::State &st) {
  LiteKeyed l;
  l.insertKeyed(keysFor(st.range(0)));
  const std::vector<uint64_t> probes = probesFor(st.range(0));
  sqlite3_stmt *s;
  // Prepared once outside the loop, so the lookups are timed without the parsing. The index
  // entries hold the rowid, so SQLite can answer from the index without going to the table.
  sqlite3_prepare_v2(l.db, "SELECT rowid FROM rows WHERE a = ?", -1, &s, nullptr);
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint64_t k : probes) {
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(k));
      // One step per probe, with no search for further matches. The reset after it is needed
      // before the next key can be bound.
      if (sqlite3_step(s) == SQLITE_ROW) sum += static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      sqlite3_reset(s);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(s);
  perRow(st, static_cast<int64_t>(probes.size()));
}

void Insert_SQLite(benchmark::State &st, const std::string &path) {
  const auto &rows = rowsFor(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto *l = new Lite(path);
    st.ResumeTiming();
    l->insert(rows);
    st.PauseTiming();
    delete l;
    st.ResumeTiming();
  }
  // Deletes the file after the last iteration; between iterations the Lite constructor removes the
  // previous one.
  if (path != ":memory:") std::remove(path.c_str());
  perRow(st, st.range(0));
}

void Scan_SQLite(benchmark::State &st, const std::string &path) {
  Lite l(path);
  l.insert(rowsFor(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(l.scan());
  // The connection is still open here. Removing an open file is allowed on POSIX systems: the name
  // goes now and the storage when the connection closes.
  if (path != ":memory:") std::remove(path.c_str());
  perRow(st, st.range(0));
}
#endif

// ---- LMDB ----------------------------------------------------------------------

#ifdef EQX_HAVE_LMDB
struct Lmdb {
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
  // All objects of this type use the same path, so two of them must not be alive at once.
  // ReopenScan_LMDB builds the same path to drop the file from the cache.
  std::string path = scratchPath("lmdb");
  // In memory-speed jobs without syncs; the file jobs pass their flags and
  // keep the file (fresh says whether to start from none).
  explicit Lmdb(unsigned flags = MDB_NOSYNC | MDB_WRITEMAP, bool fresh = true, bool keep = false,
                unsigned dbiFlags = MDB_INTEGERKEY)
      : keep(keep) {
    if (fresh) {
      std::remove(path.c_str());
      std::remove((path + "-lock").c_str());
    }
    mdb_env_create(&env);
    // The map size is the upper limit of the database, here 8 GiB. It reserves address space and
    // does not fill memory. The cast is needed because 8 << 30 does not fit an int.
    mdb_env_set_mapsize(env, size_t(8) << 30);
    // MDB_NOSUBDIR makes the path the data file itself and not a directory; the lock file is then
    // the path with "-lock" added, which is why that name is removed too.
    mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | flags, 0644);
    MDB_txn *txn;
    // An environment opened read-only refuses a write transaction, so the read-only flag is passed
    // on from the environment to the transaction.
    mdb_txn_begin(env, nullptr, flags & MDB_RDONLY, &txn);
    // A null name selects the unnamed main database. With MDB_INTEGERKEY its keys are compared as
    // native integers and must all have the same size, which the 8-byte keys do.
    mdb_dbi_open(txn, nullptr, dbiFlags, &dbi);
    // The commit keeps the handle usable in later transactions; after an abort it would be closed.
    mdb_txn_commit(txn);
  }
  // Set when the file has to outlive the object, so that another one can reopen it. The job must
  // then delete the data and lock files itself.
  bool keep;
  ~Lmdb() {
    // The environment has to be closed before its files are removed, as it still has them mapped
    // and open.
    mdb_env_close(env);
    if (keep) return;
    std::remove(path.c_str());
    std::remove((path + "-lock").c_str());
  }
  // Writes all rows in one transaction under running keys from first on. Because of MDB_APPEND,
  // first must lie above the largest key already stored, or the puts are refused.
  void insert(const std::vector<Row> &rows, uint64_t first = 0) {
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    char buf[64];
    uint64_t key = first;
    for (const Row &r : rows) {
      // The value is packed as a at 0, b at 8 and the text from 10 on, without a terminator. The
      // longest row takes 10 + 20 = 30 of the 64 bytes. scan unpacks the same layout, so both must
      // change together.
      std::memcpy(buf, &r.a, 8);
      std::memcpy(buf + 8, &r.b, 2);
      std::memcpy(buf + 10, r.c.data(), r.c.size());
      MDB_val k{8, &key}, v{10 + r.c.size(), buf};
      // MDB_APPEND places the pair at the end without searching for its position, which is the
      // fast way to load sorted keys.
      mdb_put(txn, dbi, &k, &v, MDB_APPEND);
      key++;
    }
    mdb_txn_commit(txn);
  }
  uint64_t scan() {
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor *c;
    mdb_cursor_open(txn, dbi, &c);
    MDB_val k, v;
    uint64_t sum = 0;
    // MDB_NEXT on a new cursor goes to the first entry, so no separate positioning is needed.
    while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) {
      uint64_t a;
      uint16_t b;
      // Copied out because the value's address in the map need not be aligned for a uint64_t.
      std::memcpy(&a, v.mv_data, 8);
      std::memcpy(&b, static_cast<char *>(v.mv_data) + 8, 2);
      // The text length follows from the value size: a value of 22 bytes holds a text of 12. The
      // text bytes themselves aren't read.
      sum += a + b + (v.mv_size - 10);
    }
    mdb_cursor_close(c);
    // A read-only transaction has nothing to save, so an abort is the usual way to end it.
    mdb_txn_abort(txn);
    return sum;
  }
};

// The same random keys as LMDB keys (no MDB_APPEND: they come unsorted).
void insertKeyedLmdb(Lmdb &l, const std::vector<uint64_t> &keys) {
  const auto &rows = rowsFor(static_cast<int64_t>(keys.size()));
  MDB_txn *txn;
  mdb_txn_begin(l.env, nullptr, 0, &txn);
  char buf[64];
  for (size_t i = 0; i < keys.size(); i++) {
    // The key already stands for a, so the value holds just b at 0 and the text from 2 on. This
    // differs from Lmdb::insert, so Lmdb::scan can't read such a database.
    std::memcpy(buf, &rows[i].b, 2);
    std::memcpy(buf + 2, rows[i].c.data(), rows[i].c.size());
    uint64_t key = keys[i];
    MDB_val k{8, &key}, v{2 + rows[i].c.size(), buf};
    mdb_put(txn, l.dbi, &k, &v, 0);
  }
  mdb_txn_commit(txn);
}

void InsertKeyed_LMDB(benchmark::State &st) {
  const auto &keys = keysFor(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto *l = new Lmdb();
    st.ResumeTiming();
    insertKeyedLmdb(*l, keys);
    st.PauseTiming();
    delete l;
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

void KeyFind_LMDB(benchmark::State &st) {
  Lmdb l;
  insertKeyedLmdb(l, keysFor(st.range(0)));
  const std::vector<uint64_t> probes = probesFor(st.range(0));
  for (auto _ : st) {
    MDB_txn *txn;
    // One read transaction covers all the probes of an iteration, so its start and end are spread
    // over 10000 lookups.
    mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
    uint64_t sum = 0;
    for (uint64_t key : probes) {
      MDB_val k{8, &key}, v;
      // Returns 0 when the key is found. Only the size of the value is used, so its bytes are not
      // read.
      if (mdb_get(txn, l.dbi, &k, &v) == 0) sum += v.mv_size;
    }
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, static_cast<int64_t>(probes.size()));
}

// The rows' texts as keys (byte order), the u64 key and b as the value.
void KeyFindText_LMDB(benchmark::State &st) {
  // The last argument turns MDB_INTEGERKEY off, because texts vary in length and must be compared
  // byte by byte.
  Lmdb l(MDB_NOSYNC | MDB_WRITEMAP, true, false, 0);
  const auto &keys = keysFor(st.range(0));
  const auto &rows = rowsFor(st.range(0));
  MDB_txn *txn;
  mdb_txn_begin(l.env, nullptr, 0, &txn);
  char buf[16];
  for (size_t i = 0; i < keys.size(); i++) {
    std::memcpy(buf, &keys[i], 8);
    std::memcpy(buf + 8, &rows[i].b, 2);
    // MDB_val has no const pointer, so the cast is needed to pass a key. LMDB doesn't write
    // through it here.
    MDB_val k{rows[i].c.size(), const_cast<char *>(rows[i].c.data())}, v{10, buf};
    mdb_put(txn, l.dbi, &k, &v, 0);
  }
  mdb_txn_commit(txn);
  const std::vector<std::string> probes = textProbesFor(st.range(0));
  for (auto _ : st) {
    mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
    uint64_t sum = 0;
    for (const std::string &key : probes) {
      MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
      if (mdb_get(txn, l.dbi, &k, &v) == 0) sum += v.mv_size;
    }
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, static_cast<int64_t>(probes.size()));
}

// A cursor set at an existing key, then 99 steps: 100 records a range.
void KeyRange_LMDB(benchmark::State &st) {
  Lmdb l;
  insertKeyedLmdb(l, keysFor(st.range(0)));
  const std::vector<uint64_t> probes = probesFor(st.range(0));
  size_t at = 0;
  for (auto _ : st) {
    MDB_txn *txn;
    mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor *c;
    mdb_cursor_open(txn, l.dbi, &c);
    uint64_t sum = 0;
    for (int r = 0; r < kRanges; r++) {
      uint64_t key = probes[at++ % probes.size()];
      // Set up anew for each range, because a cursor call redirects k to the key it found in the
      // map.
      MDB_val k{8, &key}, v;
      // Goes to the first key not below the wanted one, so the cursor already stands on the first
      // record of the range and the loop after it counts from 1.
      if (mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) != 0) continue;
      sum += v.mv_size;
      for (int i = 1; i < kRange && mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0; i++) sum += v.mv_size;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, int64_t(kRanges) * kRange);
}

void KeyWalk_LMDB(benchmark::State &st) {
  Lmdb l;
  insertKeyedLmdb(l, keysFor(st.range(0)));
  for (auto _ : st) {
    MDB_txn *txn;
    mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor *c;
    mdb_cursor_open(txn, l.dbi, &c);
    MDB_val k, v;
    uint64_t sum = 0;
    while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) sum += v.mv_size;
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, st.range(0));
}

void Insert_LMDB(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto *l = new Lmdb();
    st.ResumeTiming();
    l->insert(rows);
    st.PauseTiming();
    delete l;
    st.ResumeTiming();
  }
  perRow(st, st.range(0));
}

void Scan_LMDB(benchmark::State &st) {
  Lmdb l;
  l.insert(rowsFor(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(l.scan());
  perRow(st, st.range(0));
}
#endif

// Stands in for a database that was not built in, so its absence shows up in the results with the
// reason. It is unused when both databases are present, hence the attribute.
[[maybe_unused]] void Missing(benchmark::State &st, const char *why) {
  for (auto _ : st) {
  }
  st.SkipWithError(why);
}

// ---- file databases: durable insert, reopen and scan, sync after a batch -----

// Drops a file's pages from the page cache (after writing them back), so
// that the next read comes from the disk; false where the kernel keeps them.
bool dropCache(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // Only pages that have been written back can be dropped, so the dirty ones go to disk first.
  fdatasync(fd);
  // posix_fadvise returns 0 or an error number, not -1. Pages that are still mapped are not
  // dropped, so the file must be closed by its database when this is called.
  const bool ok = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return ok;
}

// A new file, every row by the one-call insert, one eqx_sync, closed.
void DurableInsert_eQX(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  const std::string path = scratchPath("durable.db");
  for (auto _ : st) {
    st.PauseTiming();
    std::remove(path.c_str());
    st.ResumeTiming();
    // Declared inside the loop, so opening the file and closing it at the end of the turn are both
    // timed, along with the inserts and the sync. Only the removal of the old file is not.
    EqxTable e(path.c_str());
    e.insertOneCall(rows);
    if (eqx_sync(e.db) != 0) st.SkipWithError("sync failed");
  }
  std::remove(path.c_str());
  perRow(st, st.range(0));
}

// Makes the file for n rows once and then returns its path to all the scan jobs, which open it
// read-only. The returned reference stays good when other sizes are added, because a map doesn't
// move its entries. The file stays until main deletes it through g_scratch.
const std::string &scanFile(int64_t n) {
  static std::map<int64_t, std::string> made;
  std::string &path = made[n];
  if (path.empty()) {
    path = scratchPath(("scan-" + std::to_string(n) + ".db").c_str());
    std::remove(path.c_str());
    // This object closes the file at the end of the block, before the path is returned, so a job
    // never opens a file that is still being written.
    EqxTable e(path.c_str());
    e.insertOneCall(rowsFor(n));
    g_scratch.push_back(path);
  }
  return path;
}

// Opens an existing file read-only and reads every field of every row
// through the batch read; cold drops the file from the page cache first.
void ReopenScan_eQX(benchmark::State &st, bool cold, uint8_t flags = 1) {
  const std::string &path = scanFile(st.range(0));
  for (auto _ : st) {
    if (cold) {
      st.PauseTiming();
      if (!dropCache(path)) st.SkipWithError("posix_fadvise cannot drop the file's pages");
      st.ResumeTiming();
    }
    eQX db{};
    if (eqx_open_v2(&db, path.c_str(), flags) != 0) {
      st.SkipWithError("open failed");
      break;
    }
    // The view borrows db and must not be used after the close below. Its own destructor runs
    // later and does nothing, since it doesn't own the handle.
    EqxTable view(&db);
    benchmark::DoNotOptimize(view.scanBatch());
    eqx_close_v2(&db);
  }
  perRow(st, st.range(0));
}

// 1000 new records and eqx_sync in a file of N rows: per record. With tx,
// the records are one transaction, committed before the sync (the peer is
// LMDB's synced commit of 1000 puts).
void Sync1000_eQX(benchmark::State &st, bool tx) {
  const std::string path = scratchPath(tx ? "tx.db" : "sync.db");
  std::remove(path.c_str());
  const auto &rows = rowsFor(st.range(0));
  EqxTable e(path.c_str());
  e.insertOneCall(rows);
  // Brings the N rows to disk before the loop, so that the first timed sync has to write only its
  // own batch.
  eqx_sync(e.db);
  // Takes the first 1000 rows again, so this job needs a row count of at least 1000. The file
  // grows by that many records with each iteration.
  const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
  for (auto _ : st) {
    if (tx && eqx_txBegin(e.db) != 0) st.SkipWithError("begin failed");
    e.insertOneCall(batch);
    // The commit must come before the sync. If the commit fails, the sync isn't tried; without a
    // transaction the first part is skipped.
    if ((tx && eqx_txCommit(e.db) != 0) || eqx_sync(e.db) != 0) st.SkipWithError("sync failed");
  }
  std::remove(path.c_str());
  perRow(st, 1000);
}

// A transaction of 1000 inserts into a memory image of N rows, aborted: the
// abort alone is timed (per transaction).
void Abort1000_eQX(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  EqxTable e;
  e.insertOneCall(rows);
  const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
  // Each abort takes back the inserts of its turn, so the image starts every iteration with the
  // same N rows. Beginning and filling the transaction happen while the clock is paused.
  for (auto _ : st) {
    st.PauseTiming();
    if (eqx_txBegin(e.db) != 0) st.SkipWithError("begin failed");
    e.insertOneCall(batch);
    st.ResumeTiming();
    if (eqx_txAbort(e.db) != 0) st.SkipWithError("abort failed");
  }
}

// ---- readers beside a writer --------------------------------------------

// A file of N rows and a writer on it in a thread of its own, committing
// 1,000 more rows every 10 ms while `busy` (the peer: no writer).
struct LiveFile {
  // Used for the file and, with "-log" added, for a second file that is removed beside it before
  // the start and at the end.
  std::string path;
  // While the thread runs, it alone uses the writer. With busy false there is no thread, and the
  // job may write through it directly, as CommitReaders_eQX and Refresh_eQX do.
  EqxTable *writer = nullptr;
  // Set by the destructor and read by the thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread thread;
  LiveFile(int64_t n, bool busy, bool keyed = false) : path(scratchPath("live.db")) {
    std::remove(path.c_str());
    std::remove((path + "-log").c_str());
    writer = new EqxTable(path.c_str());
    // Made before the rows go in, so the inserts here and in the thread keep it current.
    if (keyed) eqx_kiMk(writer->db, writer->tbl, 0);  // readers find by it
    writer->insertOneCall(rowsFor(n));
    // The rows are synced before the constructor returns, so a reader opened afterwards finds them
    // in the file.
    eqx_sync(writer->db);
    if (!busy) return;
    thread = std::thread([this, n] {
      // The rows for this n are already cached by the constructor, so this call only reads. While
      // the thread runs, the job must ask rowsFor for the same n, since another size would refill
      // the vector under the thread.
      const auto &rows = rowsFor(n);
      const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
      // Checked once per round, so the destructor waits for the current commit and the pause after
      // it.
      while (!stop.load()) {
        eqx_txBegin(writer->db);
        writer->insertOneCall(batch);
        eqx_txCommit(writer->db);
        eqx_sync(writer->db);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The order matters: the thread is stopped and joined first, as it uses the writer; then the
  // writer is deleted, which closes the file, and the files are removed last.
  ~LiveFile() {
    stop = true;
    if (thread.joinable()) thread.join();
    delete writer;
    std::remove(path.c_str());
    std::remove((path + "-log").c_str());
  }
};

// A reader's batch scan of its snapshot (refreshed before each), with or
// without a writer committing beside it.
void ReaderScan_eQX(benchmark::State &st, bool busy) {
  LiveFile live(st.range(0), busy);
  eQX db{};
  if (eqx_open_v2(&db, live.path.c_str(), 1) != 0) {
    st.SkipWithError("open failed");
    return;
  }
  EqxTable view(&db);
  double scanned = 0;  // the writer adds rows: each scan is divided by its own
  for (auto _ : st) {
    st.PauseTiming();
    eqx_refresh(&db);
    // Counted after the refresh and from the same snapshot that the scan then reads, so the count
    // is the number of rows scanned even while the writer goes on adding.
    scanned += static_cast<double>(eqx_liGetnum(&db, eqx_rlGetli(&db, 0, 1)));
    st.ResumeTiming();
    benchmark::DoNotOptimize(view.scanBatch());
  }
  eqx_close_v2(&db);
  // scanned is already the total over all iterations, so the plain rate is used here and not the
  // iteration-invariant one of perRow. For example, 303000 rows in 3.03 ms give 10 ns a row.
  st.counters["ns_per_row"] = benchmark::Counter(scanned * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 10,000 finds by the first field through its key index in a reader's
// snapshot, with or without a writer committing beside it: per find.
void ReaderFind_eQX(benchmark::State &st, bool busy) {
  LiveFile live(st.range(0), busy, true);
  eQX db{};
  if (eqx_open_v2(&db, live.path.c_str(), 1) != 0) {
    st.SkipWithError("open failed");
    return;
  }
  const auto &rows = rowsFor(st.range(0));
  std::mt19937_64 rng(3);
  std::vector<uint64_t> keys(10000);
  // The keys come from the rows that were in the file before the writer's batches, so they are
  // there to be found in any snapshot.
  for (uint64_t &k : keys) k = rows[rng() % rows.size()].a;
  for (auto _ : st) {
    st.PauseTiming();
    eqx_refresh(&db);
    // The table and its index are looked up again after each refresh, because the image may have
    // changed. This happens outside the timing.
    const uint64_t ix = eqx_kiGet(&db, eqx_tableLoc(&db, 1), 0);
    st.ResumeTiming();
    uint64_t found = 0;
    // Adds 1 for a hit and 0 for a miss, so the sum is the number of keys found.
    for (uint64_t k : keys) found += eqx_kiFindU64(&db, ix, k) != 0;
    benchmark::DoNotOptimize(found);
  }
  eqx_close_v2(&db);
  perRow(st, 10000);
}

// A transaction of 1,000 inserts committed and synced, with four readers
// open that refresh after each commit (the peer: none open).
void CommitReaders_eQX(benchmark::State &st, int readers) {
  LiveFile live(st.range(0), false);
  // Sized once, so the handles keep their addresses after they have been opened. With readers at 0
  // the loops over it do nothing.
  std::vector<eQX> r(static_cast<std::size_t>(readers));
  for (eQX &h : r)
    if (eqx_open_v2(&h, live.path.c_str(), 1) != 0) st.SkipWithError("open failed");
  const auto &rows = rowsFor(st.range(0));
  const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
  for (auto _ : st) {
    eqx_txBegin(live.writer->db);
    live.writer->insertOneCall(batch);
    eqx_txCommit(live.writer->db);
    if (eqx_sync(live.writer->db) != 0) st.SkipWithError("sync failed");
    st.PauseTiming();
    // Moves the readers to the new state after each commit, outside the timing, so the next commit
    // again meets readers that are up to date.
    for (eQX &h : r) eqx_refresh(&h);
    st.ResumeTiming();
  }
  for (eQX &h : r) eqx_close_v2(&h);
  perRow(st, 1000);
}

// eqx_refresh with nothing new, and after a commit of 1,000 records (the
// commit itself untimed): per refresh.
void Refresh_eQX(benchmark::State &st, bool changed) {
  LiveFile live(st.range(0), false);
  eQX db{};
  if (eqx_open_v2(&db, live.path.c_str(), 1) != 0) {
    st.SkipWithError("open failed");
    return;
  }
  const auto &rows = rowsFor(st.range(0));
  const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
  // No per-row counter is set, so the time per iteration is itself the time of one refresh.
  for (auto _ : st) {
    if (changed) {
      st.PauseTiming();
      // Gives the refresh something new to find. The inserts and the sync are left out of the
      // time.
      live.writer->insertOneCall(batch);
      eqx_sync(live.writer->db);
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(eqx_refresh(&db));
  }
  eqx_close_v2(&db);
}

// eqx_sync with nothing written since the last: what a sync costs for the
// size of the image alone (per call).
void SyncIdle_eQX(benchmark::State &st) {
  const std::string path = scratchPath("sync-idle.db");
  std::remove(path.c_str());
  EqxTable e(path.c_str());
  e.insertOneCall(rowsFor(st.range(0)));
  // Writes everything out, so the syncs in the loop have no new data to deal with.
  eqx_sync(e.db);
  for (auto _ : st)
    if (eqx_sync(e.db) != 0) st.SkipWithError("sync failed");
  std::remove(path.c_str());
  perRow(st, 1);
}

#ifdef EQX_HAVE_LMDB
// Default flags (a synced commit) or MDB_NOSYNC; one commit, closed.
void DurableInsert_LMDB(benchmark::State &st, unsigned flags) {
  const auto &rows = rowsFor(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    // Opening is not timed here, unlike in the eQX and SQLite jobs of the same name, which open
    // inside the timed part.
    auto *l = new Lmdb(flags);
    st.ResumeTiming();
    l->insert(rows);
    delete l;  // the close is part of the job
  }
  perRow(st, st.range(0));
}

void ReopenScan_LMDB(benchmark::State &st, bool cold) {
  {
    // Writes the file and closes it at the end of the block, before the loop reopens it. The last
    // argument keeps the file when this object goes away.
    Lmdb l(0, true, true);
    l.insert(rowsFor(st.range(0)));
  }
  const std::string path = scratchPath("lmdb");
  for (auto _ : st) {
    if (cold) {
      st.PauseTiming();
      if (!dropCache(path)) st.SkipWithError("posix_fadvise cannot drop the file's pages");
      st.ResumeTiming();
    }
    // Read-only, without removing the file first and without deleting it afterwards. Both the open
    // and the close are timed.
    Lmdb l(MDB_RDONLY, false, true);
    benchmark::DoNotOptimize(l.scan());
  }
  // Neither Lmdb object above deletes the files, so the job has to do it.
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  perRow(st, st.range(0));
}

void Sync1000_LMDB(benchmark::State &st) {
  const auto &rows = rowsFor(st.range(0));
  // Flags of 0 replace the default MDB_NOSYNC, so each commit is synced to disk.
  Lmdb l(0);
  l.insert(rows);
  const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
  // The first rows took the keys 0 to n - 1, so the batches carry on from n, which MDB_APPEND
  // requires. With 100000 rows the first batch takes 100000 to 100999 and the next starts at
  // 101000.
  uint64_t next = rows.size();
  for (auto _ : st) {
    l.insert(batch, next);
    next += batch.size();
  }
  perRow(st, 1000);
}
#endif

#ifdef EQX_HAVE_SQLITE
void DurableInsert_SQLite(benchmark::State &st, const char *pragmas) {
  const auto &rows = rowsFor(st.range(0));
  const std::string path = scratchPath("durable-sqlite.db");
  for (auto _ : st) {
    st.PauseTiming();
    std::remove(path.c_str());
    // SQLite would take a left-over journal as belonging to the new file and try to roll it back.
    std::remove((path + "-journal").c_str());
    st.ResumeTiming();
    // Opening, creating the table, inserting and closing are all timed. The constructor's own
    // removal finds nothing left to delete, since that was done during the pause.
    Lite l(path, pragmas);
    l.insert(rows);
  }
  std::remove(path.c_str());
  perRow(st, st.range(0));
}

void ReopenScan_SQLite(benchmark::State &st, bool cold) {
  const std::string path = scratchPath("scan-sqlite.db");
  // A temporary object: it is destroyed at the end of this statement, so the file is complete and
  // closed before the loop opens it.
  Lite(path, "PRAGMA synchronous=OFF;").insert(rowsFor(st.range(0)));
  for (auto _ : st) {
    if (cold) {
      st.PauseTiming();
      if (!dropCache(path)) st.SkipWithError("posix_fadvise cannot drop the file's pages");
      st.ResumeTiming();
    }
    // With fresh false the file is kept and no table is created, so the scan reads the rows
    // written above.
    Lite l(path, "", false);
    benchmark::DoNotOptimize(l.scan());
  }
  std::remove(path.c_str());
  perRow(st, st.range(0));
}

void Sync1000_SQLite(benchmark::State &st) {
  const std::string path = scratchPath("sync-sqlite.db");
  const auto &rows = rowsFor(st.range(0));
  Lite l(path, "PRAGMA synchronous=FULL;");
  l.insert(rows);
  const std::vector<Row> batch(rows.begin(), rows.begin() + 1000);
  // Each call is a transaction of its own, and with synchronous FULL its commit waits for the
  // disk.
  for (auto _ : st) l.insert(batch);
  std::remove(path.c_str());
  perRow(st, 1000);
}
#endif

// ---- lists -----------------------------------------------------------------------

void ListAppend_eQX(benchmark::State &st) {
  const int64_t n = st.range(0);
  for (auto _ : st) {
    st.PauseTiming();
    eQX *db = eqx_open(nullptr);
    st.ResumeTiming();
    uint64_t list = eqx_liMk(db, 8, 0, 0);
    for (int64_t i = 0; i < n; i++) {
      // The slot is an offset into the image, not a pointer, so it is added to db->map at the
      // moment of use.
      uint64_t slot = eqx_liAdd(db, list);
      std::memcpy(db->map + slot, &i, 8);
    }
    st.PauseTiming();
    eqx_close(db);
    st.ResumeTiming();
  }
  perRow(st, n);
}

void ListAppendBatch_eQX(benchmark::State &st) {
  const int64_t n = st.range(0);
  // Its size is the largest batch that may be asked for below.
  std::vector<uint64_t> locs(1024);
  for (auto _ : st) {
    st.PauseTiming();
    eQX *db = eqx_open(nullptr);
    st.ResumeTiming();
    uint64_t list = eqx_liMk(db, 8, 0, 0);
    for (int64_t i = 0; i < n;) {
      // The last batch is cut to what is left: 100000 elements make 97 batches of 1024 and one of
      // 672.
      const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(1024, n - i));
      // The call may give fewer slots than asked for. i advances by the slots filled, so the next
      // turn asks for the rest.
      const uint32_t got = eqx_liAddn(db, list, want, locs.data());
      for (uint32_t k = 0; k < got; k++, i++) std::memcpy(db->map + locs[k], &i, 8);
      // Without this, a call that gives no slots would repeat forever.
      if (got == 0) break;
    }
    st.PauseTiming();
    eqx_close(db);
    st.ResumeTiming();
  }
  perRow(st, n);
}

void ListAppend_vector(benchmark::State &st) {
  const int64_t n = st.range(0);
  for (auto _ : st) {
    std::vector<uint64_t> v;
    for (int64_t i = 0; i < n; i++) v.push_back(static_cast<uint64_t>(i));
    benchmark::DoNotOptimize(v.data());
  }
  perRow(st, n);
}

struct EqxList {
  eQX *db = eqx_open(nullptr);
  // Uses db, so it has to be declared after it: members are initialized in the order of their
  // declaration.
  uint64_t list = eqx_liMk(db, 8, 0, 0);
  explicit EqxList(int64_t n) {
    for (int64_t i = 0; i < n; i++) {
      uint64_t slot = eqx_liAdd(db, list);
      std::memcpy(db->map + slot, &i, 8);
    }
  }
  ~EqxList() { eqx_close(db); }
};

void ListWalk_eQX(benchmark::State &st) {
  EqxList l(st.range(0));
  for (auto _ : st) {
    eqx_iter it;
    eqx_liIterinit(l.db, l.list, &it);
    uint64_t sum = 0;
    // An offset of 0 ends the walk. The element's value can't serve as the end mark, since the
    // first element is itself 0.
    for (uint64_t slot; (slot = eqx_liIterate(&it)) != 0;) {
      uint64_t v;
      std::memcpy(&v, l.db->map + slot, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, st.range(0));
}

// 1024 elements copied out per call.
void ListWalkBatch_eQX(benchmark::State &st) {
  EqxList l(st.range(0));
  std::vector<uint64_t> buf(1024);
  for (auto _ : st) {
    eqx_iter it;
    eqx_liIterinit(l.db, l.list, &it);
    uint64_t sum = 0;
    for (uint32_t got; (got = eqx_liReadn(&it, buf.data(), 1024)) != 0;)
      for (uint32_t k = 0; k < got; k++) sum += buf[k];
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, st.range(0));
}

void ListWalk_vector(benchmark::State &st) {
  std::vector<uint64_t> v(static_cast<size_t>(st.range(0)));
  // The same values 0 to n - 1 as in EqxList, so the walks add up the same numbers.
  for (size_t i = 0; i < v.size(); i++) v[i] = i;
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint64_t x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, st.range(0));
}

// Gives the positions 0 to n - 1 in random order with repeats. The fixed seed lets the list and
// the vector read the same positions; n must not be 0, as it is the divisor.
std::vector<uint64_t> randomPositions(int64_t n) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> p(kRandomReads);
  for (uint64_t &x : p) x = rng() % static_cast<uint64_t>(n);
  return p;
}

void ListRandom_eQX(benchmark::State &st) {
  EqxList l(st.range(0));
  std::vector<uint64_t> pos = randomPositions(st.range(0));
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint64_t p : pos) sum += eqx_liGet(l.db, l.list, p);
    benchmark::DoNotOptimize(sum);
  }
  // Divided by the number of reads, not by n, which only sets how large the list is.
  perRow(st, kRandomReads);
}

void ListRandom_vector(benchmark::State &st) {
  std::vector<uint64_t> v(static_cast<size_t>(st.range(0)), 1);
  std::vector<uint64_t> pos = randomPositions(st.range(0));
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint64_t p : pos) sum += v[p];
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, kRandomReads);
}

// ---- tree page -------------------------------------------------------------------

void TreeLookup_eQX(benchmark::State &st) {
  eQX *db = eqx_open(nullptr);
  uint64_t pg = eqx_tiMk(db, 0, 0);
  // All 256 possible byte keys are present, so each lookup hits.
  for (int k = 0; k < 256; k++) eqx_tiAdd(db, pg, static_cast<uint8_t>(k), 1000 + k);
  std::vector<uint8_t> keys(4096);
  std::mt19937 rng(3);
  for (uint8_t &k : keys) k = static_cast<uint8_t>(rng());
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint8_t k : keys) sum += eqx_tiLoc(db, pg, k);
    benchmark::DoNotOptimize(sum);
  }
  eqx_close(db);
  perRow(st, static_cast<int64_t>(keys.size()));
}

void TreeLookup_array(benchmark::State &st) {
  // The peer without any search: the key is the index itself. It holds the same values and gets
  // the same keys as the tree page.
  std::array<uint64_t, 256> slots{};
  for (int k = 0; k < 256; k++) slots[static_cast<size_t>(k)] = 1000 + k;
  std::vector<uint8_t> keys(4096);
  std::mt19937 rng(3);
  for (uint8_t &k : keys) k = static_cast<uint8_t>(rng());
  for (auto _ : st) {
    uint64_t sum = 0;
    for (uint8_t k : keys) sum += slots[k];
    benchmark::DoNotOptimize(sum);
  }
  perRow(st, static_cast<int64_t>(keys.size()));
}

// ---- growth and copy ---------------------------------------------------------------

void perMiB(benchmark::State &st) { perRow(st, g_mib); }

void Grow_eQX(benchmark::State &st) {
  const std::string path = scratchPath("grow.db");
  const uint64_t target = static_cast<uint64_t>(g_mib) << 20;
  for (auto _ : st) {
    st.PauseTiming();
    std::remove(path.c_str());
    st.ResumeTiming();
    // Allocates blocks of 64 KiB as long as the end of the image plus another 65536 bytes stays
    // below the target, so the requests stop just short of g_mib MiB. Opening the file is part of
    // the time.
    eQX *db = eqx_open(path.c_str());
    while (cursor(db) + (64u << 10) < target) eqx_alloc(db, 64u << 10);
    st.PauseTiming();
    eqx_close(db);
    st.ResumeTiming();
  }
  std::remove(path.c_str());
  // The counter keeps the name ns_per_row, although the unit is a MiB here.
  perMiB(st);
}

// The floor: reserve the final size at once and map it.
void Grow_floor(benchmark::State &st) {
  const std::string path = scratchPath("grow-floor.db");
  const size_t target = static_cast<size_t>(g_mib) << 20;
  for (auto _ : st) {
    st.PauseTiming();
    std::remove(path.c_str());
    st.ResumeTiming();
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    // Reserves the disk space for the whole file in one call. The mapping that follows touches no
    // page, so no data is written.
    if (fallocate(fd, 0, 0, static_cast<off_t>(target)) != 0) st.SkipWithError("fallocate failed");
    void *m = mmap(nullptr, target, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    benchmark::DoNotOptimize(m);
    st.PauseTiming();
    munmap(m, target);
    close(fd);
    st.ResumeTiming();
  }
  std::remove(path.c_str());
  perMiB(st);
}

// A source database of g_mib MiB with every byte written.
std::string g_copySource;
// Builds the file on the first call and returns the same path afterwards. The path doubles as the
// sign that the file exists, which main uses to decide whether there is one to delete.
const std::string &copySource() {
  std::string &path = g_copySource;
  if (path.empty()) {
    path = scratchPath("copy-src.db");
    std::remove(path.c_str());
    eQX *db = eqx_open(path.c_str());
    // Stops one block, 65536 bytes, below g_mib MiB. For 256 MiB that is 268435456 - 65536 =
    // 268369920.
    const uint64_t target = (static_cast<uint64_t>(g_mib) << 20) - (1 << 16);
    while (cursor(db) + (64u << 10) < target) {
      uint64_t b = eqx_alloc(db, 64u << 10);
      // Each block is really written, so the file has data to copy and not just reserved space. b
      // is an offset into the image, and its low byte serves as the filler.
      std::memset(db->map + b, static_cast<int>(b & 0xFF), 64u << 10);
    }
    eqx_close(db);
  }
  return path;
}

void Copy_eQX(benchmark::State &st) {
  const std::string dst = scratchPath("copy-dst.db");
  eQX *src = eqx_open(copySource().c_str());
  for (auto _ : st) {
    st.PauseTiming();
    std::remove(dst.c_str());
    st.ResumeTiming();
    eQX *c = eqx_copy(src, dst.c_str());
    if (c == nullptr) st.SkipWithError("copy failed");
    // Closing the copy is not timed. The handle is null if the copy failed, so it is checked
    // before the close.
    st.PauseTiming();
    if (c) eqx_close(c);
    st.ResumeTiming();
  }
  eqx_close(src);
  std::remove(dst.c_str());
  perMiB(st);
}

// The floor: a plain read/write loop over the source file.
void Copy_floor(benchmark::State &st) {
  const std::string dst = scratchPath("copy-floor.db");
  std::vector<char> buf(1 << 20);
  for (auto _ : st) {
    st.PauseTiming();
    std::remove(dst.c_str());
    st.ResumeTiming();
    int in = open(copySource().c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Ends at 0, the end of the file, and also at -1. A write that takes less than the whole
    // buffer counts as a failure and is not continued.
    for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;)
      if (write(out, buf.data(), static_cast<size_t>(n)) != n) st.SkipWithError("write failed");
    close(in);
    close(out);
  }
  std::remove(dst.c_str());
  perMiB(st);
}

#ifdef EQX_HAVE_SQL
// ---- SQL: eQX through the virtual table module against SQLite's own table

// The least a virtual table can cost SQLite: table "f" (module "floor")
// gives the rows' b (a and c as null) from the rows' vector, one row a step,
// no checks. What SQLite itself spends per row of a virtual table, against
// which the eqx module's own share shows.
namespace floorvt {
// Derives from SQLite's cursor type, so the pointer that SQLite hands back to the callbacks can be
// cast to this one.
struct Cursor : sqlite3_vtab_cursor {
  const std::vector<Row> *rows = nullptr;
  size_t at = 0;
};
// Hides the outer g_rows inside this namespace. It is set by SqlPair before the virtual table is
// created and points into the cache of rowsFor, which it doesn't own.
const std::vector<Row> *g_rows = nullptr;
// The table object has no data of its own, so the plain SQLite struct is enough. It must start
// zeroed, and it comes from sqlite3_malloc because disconnect returns it with sqlite3_free.
int connect(sqlite3 *db, void *, int, const char *const *, sqlite3_vtab **out, char **) {
  *out = static_cast<sqlite3_vtab *>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  std::memset(*out, 0, sizeof(sqlite3_vtab));
  return sqlite3_declare_vtab(db, "CREATE TABLE x(a INTEGER, b INTEGER, c TEXT)");
}
int disconnect(sqlite3_vtab *v) { return sqlite3_free(v), SQLITE_OK; }
// Takes over none of the query's conditions, so SQLite reads the whole table and does any
// filtering itself.
int bestIndex(sqlite3_vtab *, sqlite3_index_info *info) {
  info->estimatedCost = static_cast<double>(g_rows->size());
  return SQLITE_OK;
}
int open(sqlite3_vtab *, sqlite3_vtab_cursor **out) {
  auto *c = new Cursor();
  c->rows = g_rows;
  *out = c;
  return SQLITE_OK;
}
int close(sqlite3_vtab_cursor *c) { return delete static_cast<Cursor *>(c), SQLITE_OK; }
// SQLite calls this to start a scan, possibly several times on one cursor, so it has to go back to
// the first row.
int filter(sqlite3_vtab_cursor *c, int, const char *, int, sqlite3_value **) { return static_cast<Cursor *>(c)->at = 0, SQLITE_OK; }
int next(sqlite3_vtab_cursor *c) { return static_cast<Cursor *>(c)->at++, SQLITE_OK; }
int eof(sqlite3_vtab_cursor *c) { return static_cast<Cursor *>(c)->at >= static_cast<Cursor *>(c)->rows->size(); }
int column(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col) {
  auto *c = static_cast<Cursor *>(cur);
  // For the columns a and c no result is set, which SQLite treats as NULL.
  if (col == 1) sqlite3_result_int64(ctx, (*c->rows)[c->at].b);
  return SQLITE_OK;
}
int rowid(sqlite3_vtab_cursor *c, sqlite3_int64 *out) { return *out = static_cast<sqlite3_int64>(static_cast<Cursor *>(c)->at + 1), SQLITE_OK; }
// Creating and connecting share one function, as do destroying and disconnecting, because the
// module stores nothing. The members left null are the optional methods, among them xUpdate, so
// the table is read-only.
sqlite3_module made() {
  sqlite3_module m{};
  m.iVersion = 1;
  m.xCreate = m.xConnect = connect;
  m.xBestIndex = bestIndex;
  m.xDisconnect = m.xDestroy = disconnect;
  m.xOpen = open;
  m.xClose = close;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}
// SQLite keeps the pointer it is given, so the struct must outlive the connections and is static
// for that reason.
sqlite3_module module = made();
}  // namespace floorvt

// The same rows (a u64 with an index, b u16, c text) in a memory image
// under the module and in an SQLite table of this connection, both named
// by the job: "e" (eQX) or "n" (native); "f" the floor above.
struct SqlPair {
  sqlite3 *db = nullptr;
  // Destroyed after the destructor's body has run, so the SQLite connection is closed while the
  // image it refers to is still open.
  EqxTable eqx;
  explicit SqlPair(int64_t n) {
    const auto &rows = rowsFor(n);
    eqx.insertOneCall(rows);
    eqx_kiMk(eqx.db, eqx.tbl, 0);
    sqlite3_open(":memory:", &db);
    eqx_sqliteRegister(db);
    eqx_sqliteAttachDb(db, eqx.db, "bench", nullptr);
    sqlite3_exec(db, "ALTER TABLE rows RENAME TO e", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE n(a INTEGER, b INTEGER, c TEXT)", nullptr, nullptr, nullptr);
    insertRows(db, "n", rows);
    sqlite3_exec(db, "CREATE INDEX na ON n(a)", nullptr, nullptr, nullptr);
    // Must be set before the virtual table is created and used, as the callbacks read the rows
    // through it.
    floorvt::g_rows = &rows;
    sqlite3_create_module(db, "floor", &floorvt::module, nullptr);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE f USING floor", nullptr, nullptr, nullptr);
  }
  ~SqlPair() { sqlite3_close(db); }
};

// One question, asked of table e or n: an indexed equality (a probe per
// row), a 100-row indexed range, a full scan's count and sum, a GROUP BY.
enum SqlJob { kSqlFind, kSqlRange, kSqlScan, kSqlGroup };
// One body for all the SQL jobs: it builds the query for the given table, runs it with random
// probes from the rows, and divides the time by the rows that the job covers.
void Sql_job(benchmark::State &st, SqlJob job, const char *table) {
  // Shared by all SQL jobs and rebuilt only when the row count changes, so that loading both
  // tables isn't repeated for each job.
  static std::unique_ptr<SqlPair> pair;
  static int64_t made = -1;
  if (made != st.range(0)) pair = std::make_unique<SqlPair>(st.range(0)), made = st.range(0);
  const std::string q = job == kSqlFind    ? std::string("SELECT b FROM ") + table + " WHERE a = ?"
                        : job == kSqlRange ? std::string("SELECT b FROM ") + table + " WHERE a >= ? AND a < ?"
                        : job == kSqlScan  ? std::string("SELECT count(*), sum(b) FROM ") + table
                                           : std::string("SELECT b, count(*) FROM ") + table + " GROUP BY b";
  sqlite3_stmt *s = nullptr;
  // Reports SQLite's message in the results in place of a time, and leaves before the loop.
  if (sqlite3_prepare_v2(pair->db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) return st.SkipWithError(sqlite3_errmsg(pair->db));
  const auto &rows = rowsFor(st.range(0));
  std::mt19937 rng(5);
  // Rows per iteration: 1000 single finds, 100 ranges of 100 rows making 10000, or the whole table
  // for the scan and the GROUP BY.
  int64_t perIteration = job == kSqlFind ? 1000 : job == kSqlRange ? 100 * 100 : st.range(0);
  for (auto _ : st) {
    uint64_t sum = 0;
    const int probes = job == kSqlFind ? 1000 : job == kSqlRange ? 100 : 1;
    for (int p = 0; p < probes; p++) {
      // Drawn for the scan and GROUP BY jobs as well, where nothing is bound with it.
      const uint64_t at = rows[rng() % rows.size()].a;
      if (job == kSqlFind) sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(at));
      if (job == kSqlRange) {
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(at));
        // a goes up in steps of 7919, so a width of 791900 with an open upper end holds exactly
        // 100 rows. A start among the last 99 rows gives fewer.
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(at + 100 * 7919));
      }
      while (sqlite3_step(s) == SQLITE_ROW) sum += static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      sqlite3_reset(s);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(s);
  perRow(st, perIteration);
}
#endif

// Reads g_rows and so must run after the options have been parsed.
void registerAll() {
  // Gives the job one argument per row count, which it reads as st.range(0). Jobs registered
  // without this helper or files get no argument and must not ask for one.
  auto rows = [](benchmark::internal::Benchmark *b) {
    for (int64_t n : g_rows) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
  };
#ifdef EQX_HAVE_SQL
  for (bool e : {true, false}) {
    const std::string who = e ? "eQX" : "SQLite-memory";
    // A string literal, so the pointer is still good when the job runs, long after this loop has
    // ended.
    const char *table = e ? "e" : "n";
    rows(benchmark::RegisterBenchmark(("SqlFind/" + who).c_str(), Sql_job, kSqlFind, table));
    rows(benchmark::RegisterBenchmark(("SqlRange100/" + who).c_str(), Sql_job, kSqlRange, table));
    rows(benchmark::RegisterBenchmark(("SqlCountSum/" + who).c_str(), Sql_job, kSqlScan, table));
    rows(benchmark::RegisterBenchmark(("SqlGroupBy/" + who).c_str(), Sql_job, kSqlGroup, table));
  }
  // Only the full scan runs against the floor table, which supplies b but neither a nor an index.
  rows(benchmark::RegisterBenchmark("SqlCountSum/vtab-floor", Sql_job, kSqlScan, "f"));
#endif
  rows(benchmark::RegisterBenchmark("Insert/eQX", Insert_eQX));
  rows(benchmark::RegisterBenchmark("Insert/eQX-onecall", InsertOneCall_eQX));
  rows(benchmark::RegisterBenchmark("Insert/vector", Insert_vector));
  rows(benchmark::RegisterBenchmark("Scan/eQX", Scan_eQX));
  rows(benchmark::RegisterBenchmark("Scan/eQX-batch", ScanBatch_eQX));
  rows(benchmark::RegisterBenchmark("Scan/eQX-fields", ScanFields_eQX, std::vector<uint8_t>{0, 1, 2}));
  rows(benchmark::RegisterBenchmark("Scan/eQX-one-number", ScanFields_eQX, std::vector<uint8_t>{0}));
  rows(benchmark::RegisterBenchmark("Scan/vector", Scan_vector));
  rows(benchmark::RegisterBenchmark("InsertKeyed/eQX-plain", InsertKeyed_eQX, -1));
  rows(benchmark::RegisterBenchmark("InsertKeyed/eQX", InsertKeyed_eQX, 0));
  rows(benchmark::RegisterBenchmark("InsertKeyed/eQX-text", InsertKeyed_eQX, 2));
  rows(benchmark::RegisterBenchmark("KeyFind/eQX", KeyFind_eQX));
  rows(benchmark::RegisterBenchmark("KeyFindText/eQX", KeyFindText_eQX));
  rows(benchmark::RegisterBenchmark("KeyRange/eQX", KeyRange_eQX, false));
  rows(benchmark::RegisterBenchmark("KeyRange/eQX-batch", KeyRange_eQX, true));
  rows(benchmark::RegisterBenchmark("KeyRangeRead/eQX", KeyRangeRead_eQX, false));
  rows(benchmark::RegisterBenchmark("KeyRangeRead/eQX-batch", KeyRangeRead_eQX, true));
  rows(benchmark::RegisterBenchmark("KeyWalk/eQX", KeyWalk_eQX, false));
  rows(benchmark::RegisterBenchmark("KeyWalk/eQX-batch", KeyWalk_eQX, true));
  // The result is a size, so one iteration is enough for this job and its three variants.
  rows(benchmark::RegisterBenchmark("KeySpace/eQX", KeySpace_eQX, 0, false)->Iterations(1));
  rows(benchmark::RegisterBenchmark("KeySpace/eQX-built", KeySpace_eQX, 0, true)->Iterations(1));
  rows(benchmark::RegisterBenchmark("KeySpace/eQX-text", KeySpace_eQX, 2, false)->Iterations(1));
  rows(benchmark::RegisterBenchmark("KeySpace/eQX-text-built", KeySpace_eQX, 2, true)->Iterations(1));
#ifdef EQX_HAVE_SQLITE
  rows(benchmark::RegisterBenchmark("Insert/SQLite-memory", Insert_SQLite, std::string(":memory:")));
  rows(benchmark::RegisterBenchmark("Insert/SQLite-file", Insert_SQLite, scratchPath("sqlite.db")));
  rows(benchmark::RegisterBenchmark("Scan/SQLite-memory", Scan_SQLite, std::string(":memory:")));
  rows(benchmark::RegisterBenchmark("Scan/SQLite-file", Scan_SQLite, scratchPath("sqlite-scan.db")));
  rows(benchmark::RegisterBenchmark("InsertKeyed/SQLite-memory", InsertKeyed_SQLite));
  rows(benchmark::RegisterBenchmark("KeyFind/SQLite-memory", KeyFind_SQLite));
#else
  benchmark::RegisterBenchmark("Insert/SQLite", Missing, "SQLite is not installed (libsqlite3-dev)");
#endif
#ifdef EQX_HAVE_LMDB
  rows(benchmark::RegisterBenchmark("Insert/LMDB", Insert_LMDB));
  rows(benchmark::RegisterBenchmark("Scan/LMDB", Scan_LMDB));
  rows(benchmark::RegisterBenchmark("InsertKeyed/LMDB", InsertKeyed_LMDB));
  rows(benchmark::RegisterBenchmark("KeyFind/LMDB", KeyFind_LMDB));
  rows(benchmark::RegisterBenchmark("KeyFindText/LMDB", KeyFindText_LMDB));
  rows(benchmark::RegisterBenchmark("KeyRange/LMDB", KeyRange_LMDB));
  rows(benchmark::RegisterBenchmark("KeyWalk/LMDB", KeyWalk_LMDB));
#else
  benchmark::RegisterBenchmark("Insert/LMDB", Missing, "LMDB is not installed (liblmdb-dev)");
#endif
  rows(benchmark::RegisterBenchmark("ListAppend/eQX", ListAppend_eQX));
  rows(benchmark::RegisterBenchmark("ListAppend/eQX-batch", ListAppendBatch_eQX));
  rows(benchmark::RegisterBenchmark("ListAppend/vector", ListAppend_vector));
  rows(benchmark::RegisterBenchmark("ListWalk/eQX", ListWalk_eQX));
  rows(benchmark::RegisterBenchmark("ListWalk/eQX-batch", ListWalkBatch_eQX));
  rows(benchmark::RegisterBenchmark("ListWalk/vector", ListWalk_vector));
  rows(benchmark::RegisterBenchmark("ListRandom/eQX", ListRandom_eQX));
  rows(benchmark::RegisterBenchmark("ListRandom/vector", ListRandom_vector));
  benchmark::RegisterBenchmark("TreeLookup/eQX", TreeLookup_eQX);
  benchmark::RegisterBenchmark("TreeLookup/array", TreeLookup_array);
  benchmark::RegisterBenchmark("Grow/eQX", Grow_eQX)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Grow/floor", Grow_floor)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Copy/eQX", Copy_eQX)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Copy/floor", Copy_floor)->Unit(benchmark::kMillisecond);
  // File jobs wait for the disk: they are timed by the wall clock.
  auto files = [&](benchmark::internal::Benchmark *b) {
    rows(b);
    b->UseRealTime();
  };
  files(benchmark::RegisterBenchmark("DurableInsert/eQX", DurableInsert_eQX));
  files(benchmark::RegisterBenchmark("ReopenScan/eQX", ReopenScan_eQX, false, 1));
  files(benchmark::RegisterBenchmark("ColdScan/eQX", ReopenScan_eQX, true, 1));
  files(benchmark::RegisterBenchmark("ReopenScan/eQX-read-ahead", ReopenScan_eQX, false, 5));
  files(benchmark::RegisterBenchmark("ColdScan/eQX-read-ahead", ReopenScan_eQX, true, 5));
  files(benchmark::RegisterBenchmark("Sync1000/eQX", Sync1000_eQX, false));
  files(benchmark::RegisterBenchmark("SyncIdle/eQX", SyncIdle_eQX));
  files(benchmark::RegisterBenchmark("Tx1000/eQX", Sync1000_eQX, true));
  files(benchmark::RegisterBenchmark("ReaderScan/eQX", ReaderScan_eQX, false));
  files(benchmark::RegisterBenchmark("ReaderScan/eQX-beside-writer", ReaderScan_eQX, true));
  files(benchmark::RegisterBenchmark("ReaderFind/eQX", ReaderFind_eQX, false));
  files(benchmark::RegisterBenchmark("ReaderFind/eQX-beside-writer", ReaderFind_eQX, true));
  files(benchmark::RegisterBenchmark("CommitReaders/eQX", CommitReaders_eQX, 0));
  files(benchmark::RegisterBenchmark("CommitReaders/eQX-4-readers", CommitReaders_eQX, 4));
  rows(benchmark::RegisterBenchmark("Refresh/eQX-idle", Refresh_eQX, false)->Unit(benchmark::kMicrosecond));
  // A fixed count: each refresh waits for 1,000 untimed inserts and a sync.
  rows(benchmark::RegisterBenchmark("Refresh/eQX-1000", Refresh_eQX, true)->Unit(benchmark::kMicrosecond)->Iterations(300));
  rows(benchmark::RegisterBenchmark("Abort1000/eQX", Abort1000_eQX)->Unit(benchmark::kMicrosecond));
#ifdef EQX_HAVE_LMDB
  files(benchmark::RegisterBenchmark("DurableInsert/LMDB", DurableInsert_LMDB, 0u));
  files(benchmark::RegisterBenchmark("DurableInsert/LMDB-nosync", DurableInsert_LMDB, unsigned(MDB_NOSYNC)));
  files(benchmark::RegisterBenchmark("ReopenScan/LMDB", ReopenScan_LMDB, false));
  files(benchmark::RegisterBenchmark("ColdScan/LMDB", ReopenScan_LMDB, true));
  files(benchmark::RegisterBenchmark("Sync1000/LMDB", Sync1000_LMDB));
#endif
#ifdef EQX_HAVE_SQLITE
  files(benchmark::RegisterBenchmark("DurableInsert/SQLite-full", DurableInsert_SQLite, "PRAGMA synchronous=FULL;"));
  files(benchmark::RegisterBenchmark("DurableInsert/SQLite-off", DurableInsert_SQLite, "PRAGMA synchronous=OFF;"));
  files(benchmark::RegisterBenchmark("ReopenScan/SQLite-file", ReopenScan_SQLite, false));
  files(benchmark::RegisterBenchmark("ColdScan/SQLite-file", ReopenScan_SQLite, true));
  files(benchmark::RegisterBenchmark("Sync1000/SQLite-file", Sync1000_SQLite));
#endif
}

}  // namespace

int main(int argc, char **argv) {
  eqx_logSetLevel(255);  // no message is written (this notice is the last)
  // Collects the arguments that go on to the benchmark library, starting with the program name,
  // which it expects in first place.
  std::vector<char *> rest{argv[0]};
  for (int i = 1; i < argc; i++) {
    // An option given last, without a value, is not taken here and goes on to the library with the
    // rest.
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      // The extra step of i skips the value, so it isn't treated as an argument of its own.
      g_rows = {std::atoll(argv[++i])};
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      g_mib = std::atoll(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  registerAll();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // These files serve several jobs, so they can go only after all benchmarks have run. The path is
  // empty if no copy job ran.
  if (!g_copySource.empty()) std::remove(g_copySource.c_str());
  for (const std::string &p : g_scratch) std::remove(p.c_str());
  return 0;
}
