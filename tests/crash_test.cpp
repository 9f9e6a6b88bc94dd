// Crash safety: a writer killed with SIGKILL at random moments (inside and
// outside transactions, inside syncs) leaves a file that reopens, passes the
// integrity walk and holds exactly the records of a completed sync (the
// last one, or the one under way when its commit point had passed), each
// found by its key indexes; an aborted transaction's records never appear.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "fixture.h"

using eqxt::TempDir;

namespace {

const uint32_t kReady = 0xFFFFFFFFu;
const uint64_t kAborted = 1u << 30;  // ids of records whose transaction aborts

// Messages to the parent: a sync of the first n records begins (2n), or
// has returned (2n + 1).
[[noreturn]] void writer(const std::string &path, int out, uint32_t seed) {
  eqx_logSetLevel(255);
  std::mt19937 rng(seed);
  eQX *db = eqx_open(path.c_str());
  if (db == nullptr) _exit(3);
  uint8_t t = eqx_tableMk(db, 3, "crash");
  uint64_t tbl = eqx_tableLoc(db, t);
  eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
  eqx_tfieldSet(db, tbl, 1, EQX_TU16, "small");
  eqx_tfieldSet(db, tbl, 2, EQX_TSTR, "text");
  if (eqx_kiMk(db, tbl, 0) == 0 || eqx_kiMk(db, tbl, 2) == 0) _exit(6);
  if (eqx_sync(db) != 0) _exit(7);
  if (write(out, &kReady, 4) != 4) _exit(4);
  const auto add = [&](uint64_t id) {
    uint64_t rec = eqx_alloc(db, 10);
    eqx_dataMk(db, rec, t);
    eqx_dataSetU64(db, rec, tbl, 0, id);
    eqx_dataSetU16(db, rec, tbl, 1, static_cast<uint16_t>(id * 7));
    eqx_dataSetS(db, rec, tbl, 2, ("record " + std::to_string(id)).c_str());
    eqx_rlAdd(db, rec, 0);
  };
  for (uint32_t n = 0; n < 2000000;) {
    const unsigned kind = rng() % 4, size = 1 + rng() % 300;
    if (kind == 0) {  // a transaction that aborts: its records, and records it removed and rewrote
      if (eqx_txBegin(db) != 0) _exit(8);
      for (unsigned k = 0; k < size; k++) add(kAborted + k);
      for (unsigned k = 0; k < size && n > 0; k++) {
        const uint64_t rec = eqx_kiFindU64(db, eqx_kiGet(db, tbl, 0), rng() % n);
        if (rec == 0) continue;
        if (k % 2) eqx_dataSetS(db, rec, tbl, 2, "a text of another length, given back at the abort");
        else eqx_dataRemove(db, rec, t);
      }
      for (unsigned k = 0; k < size; k++) {  // into the heads, slots and blocks the removals freed
        const eqx_value v[3] = {{kAborted + size + k, nullptr, 0}, {1, nullptr, 0}, {0, "taken back", 0}};
        eqx_dataInsert(db, t, v, 0);
      }
      if (eqx_txAbort(db) != 0) _exit(9);
      continue;
    }
    if (kind == 1 && eqx_txBegin(db) != 0) _exit(8);
    for (unsigned k = 0; k < size; k++) add(n++);
    if (kind == 1 && eqx_txCommit(db) != 0) _exit(10);
    const uint32_t begun = 2 * n, synced = 2 * n + 1;
    if (write(out, &begun, 4) != 4) _exit(5);
    if (eqx_sync(db) != 0) _exit(7);
    if (write(out, &synced, 4) != 4) _exit(5);
  }
  _exit(0);
}

}  // namespace

TEST(Crash, KilledWriterLeavesASoundFile) {
  std::mt19937 rng(1222);
  for (int round = 0; round < 12; round++) {
    TempDir dir;
    std::string path = dir.path("crash.db");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(path, fds[1], static_cast<uint32_t>(round));
    }
    close(fds[1]);
    uint32_t first = 0;
    ASSERT_EQ(read(fds[0], &first, 4), 4);
    ASSERT_EQ(first, kReady);
    usleep(static_cast<useconds_t>(500 + rng() % 60000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    uint64_t synced = 0, begun = 0;  // records of the last sync returned, and of the last begun
    for (uint32_t v; read(fds[0], &v, 4) == 4;) (v & 1 ? synced : begun) = v / 2;
    close(fds[0]);

    eqxt::LogCapture log(100);
    eQX db{};
    ASSERT_EQ(eqx_open_v2(&db, path.c_str(), 0), 0) << "round " << round << ": " << eqx_openError();
    EXPECT_EQ(eqx_verify(&db), 0) << "round " << round << ": " << log.text();
    uint8_t t = eqx_tableFind(&db, "crash");
    ASSERT_EQ(t, 1);
    uint64_t tbl = eqx_tableLoc(&db, t);
    std::map<uint64_t, uint64_t> byId;
    if (uint64_t list = eqx_rlGetli(&db, 0, t)) {
      eqx_iter it;
      ASSERT_EQ(eqx_liIterinit(&db, list, &it), 0);
      for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;)
        byId[eqx_dataGetU64(&db, rec, tbl, 0)] = rec;
    }
    const uint64_t n = byId.size();
    EXPECT_TRUE(n == synced || n == begun) << "round " << round << ": " << n << " records, synced " << synced
                                           << ", begun " << begun;
    const uint64_t idIndex = eqx_kiGet(&db, tbl, 0), textIndex = eqx_kiGet(&db, tbl, 2);
    ASSERT_NE(idIndex, 0u);
    ASSERT_NE(textIndex, 0u);
    for (uint64_t i = 0; i < n; i++) {
      auto found = byId.find(i);
      ASSERT_NE(found, byId.end()) << "record " << i << " of " << n << " lost";
      ASSERT_EQ(eqx_kiFindU64(&db, idIndex, i), found->second) << "record " << i << " by its id";
      ASSERT_EQ(eqx_kiFindS(&db, textIndex, ("record " + std::to_string(i)).c_str()), found->second);
      EXPECT_EQ(eqx_dataGetU16(&db, found->second, tbl, 1), static_cast<uint16_t>(i * 7));
      ASSERT_STREQ(eqx_dataGetS(&db, found->second, tbl, 2), ("record " + std::to_string(i)).c_str());
    }
    EXPECT_EQ(eqx_kiFindU64(&db, idIndex, kAborted), 0u) << "an aborted record";
    // The file takes further records after the crash.
    uint64_t rec = eqx_alloc(&db, 10);
    eqx_dataMk(&db, rec, t);
    eqx_rlAdd(&db, rec, 0);
    EXPECT_EQ(eqx_verify(&db), 0);
    EXPECT_EQ(eqx_errGet(&db), 0);
    eqx_close_v2(&db);
    EXPECT_FALSE(std::filesystem::exists(path + "-log")) << "a clean close leaves no log";
  }
}
