// Threads, each with databases of its own, share only the process-wide
// log and number-to-text buffer: neither may race. Run under ThreadSanitizer
// in CI.
#include <gmock/gmock.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "fixture.h"

using eqxt::LogCapture;
using eqxt::TempDir;

namespace {

constexpr int kThreads = 6;
constexpr int kRows = 1500;
constexpr int kErrors = 200;

// What went wrong in one thread, or empty.
std::string work(int id, const std::string &path) {
  eQX *mem = eqx_open(nullptr);
  eQX *file = eqx_open(path.c_str());
  if (mem == nullptr || file == nullptr) return "open failed";
  std::string why;
  uint64_t memRec = 0, memTbl = 0;
  for (eQX *db : {mem, file}) {
    uint8_t t = eqx_tableMk(db, 3, ("thread-" + std::to_string(id)).c_str());
    uint64_t tbl = eqx_tableLoc(db, t);
    eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
    eqx_tfieldSet(db, tbl, 1, EQX_TU16, "small");
    eqx_tfieldSet(db, tbl, 2, EQX_TSTR, "text");
    uint64_t list = eqx_liMk(db, 8, 0, 0);
    for (int i = 0; i < kRows && why.empty(); i++) {
      const uint64_t v = uint64_t(id) * 1000000007ull + uint64_t(i);
      uint64_t rec = eqx_alloc(db, 10);
      eqx_dataMk(db, rec, t);
      eqx_dataSetU64(db, rec, tbl, 0, v);
      eqx_dataSetS(db, rec, tbl, 1, std::to_string(i).c_str());  // text into a number
      eqx_dataSetS(db, rec, tbl, 2, ("t" + std::to_string(id) + "-" + std::to_string(i)).c_str());
      eqx_rlAdd(db, rec, 0);
      eqx_liAdd(db, list);
      memRec = rec;
      memTbl = tbl;
      // Numbers read as text go through the per-thread buffer.
      const char *asText = eqx_dataGetS(db, rec, tbl, 0);
      if (asText == nullptr || asText != std::to_string(v)) why = "number text of another thread";
      if (std::string(eqx_itoa(v + 1)) != std::to_string(v + 1)) why = "eqx_itoa of another thread";
      if (eqx_dataGetU16(db, rec, tbl, 1) != uint16_t(i)) why = "text to number";
      const char *text = eqx_dataGetS(db, rec, tbl, 2);
      if (text == nullptr || text != "t" + std::to_string(id) + "-" + std::to_string(i))
        why = "text of another thread";
    }
    if (why.empty() && eqx_liGetnum(db, list) != kRows) why = "list count";
    if (why.empty() && eqx_verify(db) != 0) why = "verify";
    if (db == file) break;
    for (int e = 0; e < kErrors; e++) eqx_dataSetU64(mem, memRec, memTbl, 99, 1);  // field out of range
  }
  eqx_close(mem);
  eqx_close(file);
  return why;
}

}  // namespace

TEST(Threads, OwnDatabasesShareNothingThatRaces) {
  TempDir dir;
  LogCapture log(200);  // every stored error code is logged, from every thread
  std::vector<std::string> why(kThreads);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; id++)
    threads.emplace_back([&, id] { why[id] = work(id, dir.path("t" + std::to_string(id) + ".db")); });
  for (std::thread &t : threads) t.join();
  for (int id = 0; id < kThreads; id++) EXPECT_EQ(why[id], "") << "thread " << id;

  const std::regex whole("eQX/erro:[0-9]+ *\\| ERR: 1[05]");
  size_t outOfRange = 0;
  for (const std::string &line : log.lines()) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    outOfRange += line.find("ERR: 10") != std::string::npos;
  }
  EXPECT_EQ(outOfRange, size_t(kThreads * kErrors));
}

// Level and sink may change while other threads log: only which lines pass
// is racy, never the log's state.
TEST(Threads, LevelChangesWhileOthersLog) {
  LogCapture log(255);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) eqx_log_("eQX/test", 1, 100, "line %u\n", 7u);
  });
  for (int k = 0; k < 2000; k++) eqx_logSetLevel(k % 2 ? 255 : 100);
  eqx_logSetLevel(255);
  stop = true;
  logger.join();
  for (const std::string &line : log.lines())
    ASSERT_TRUE(line == "eQX/test:1   | line 7" || line.find("LOG: Changed log level") != std::string::npos)
        << line;
}

// A writer and a reader of one file in two threads, on handles of their
// own: the reader follows the writer's commits with eqx_refresh, and every
// snapshot holds the writer's invariant (n records, numbered 1 to n).
TEST(Threads, AReaderBesideAWriter) {
  TempDir dir;
  const std::string path = dir.path("shared.db");
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    eqxt::makeTable(db.get(), "log", {{EQX_TU64, "n"}}, &tbl);
    eqx_sync(db.get());
  }
  std::atomic<bool> done{false};
  std::string readerWhy;
  std::thread reader([&] {
    eQX db{};
    if (eqx_open_v2(&db, path.c_str(), 1) != 0) {
      readerWhy = "open failed";
      return;
    }
    int moves = 0;
    while (!done.load() || moves == 0) {
      const int8_t r = eqx_refresh(&db);
      if (r < 0) {
        readerWhy = "refresh failed";
        break;
      }
      moves += r;
      const uint8_t t = eqx_tableFind(&db, "log");
      const uint64_t tbl = eqx_tableLoc(&db, t);
      uint64_t count = 0, sum = 0;
      eqx_iter it;
      if (eqx_rlIterinit(&db, 0, t, &it) == 0)
        for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) count++, sum += eqx_dataGetU64(&db, rec, tbl, 0);
      if (sum != count * (count + 1) / 2) {
        readerWhy = "a snapshot of " + std::to_string(count) + " records sums to " + std::to_string(sum);
        break;
      }
    }
    eqx_close_v2(&db);
  });
  eQX *w = eqx_open(path.c_str());
  ASSERT_NE(w, nullptr);
  const uint8_t t = eqx_tableFind(w, "log");
  for (uint64_t n = 1; n <= 300; n++) {
    ASSERT_EQ(eqx_txBegin(w), 0);
    const eqx_value v[1] = {{n, nullptr, 0}};
    ASSERT_NE(eqx_dataInsert(w, t, v, 0), 0u);
    ASSERT_EQ(eqx_txCommit(w), 0);
    ASSERT_EQ(eqx_sync(w), 0);
  }
  done = true;
  reader.join();
  eqx_close(w);
  EXPECT_EQ(readerWhy, "");
}
