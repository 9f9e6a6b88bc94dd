// Tests of cluster/: replicas laid entry by entry, hostile entries and
// snapshots refused, and whole clusters under Raft's in-memory fixture
// (elections, partitions, lost messages, crashed leaders), checked after
// every step: one sequence of states on every node, nothing acknowledged lost.
extern "C" {
#include <raft/fixture.h>
}

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <random>

#include "cluster/kv.h"
#include "cluster/machine.h"
#include "cluster/replica.h"
#include "eQX/bytes.h"
#include "eQX/layout.h"
#include "fixture.h"

namespace {
namespace R = eqx::layout::rep;
using eqx::cluster::Machine;
using eqx::replica::Laid;

std::uint64_t cursorOf(eQX *db) { return eqx::load64(db->map + 7); }

// The committed state's bytes: the image up to its cursor.
std::string stateOf(eQX *db) { return std::string(reinterpret_cast<const char *>(db->map), cursorOf(db)); }

// Seals a forged entry as a leader would.
void reseal(std::vector<std::uint8_t> *e) { eqx::replica::seal(e->data(), e->size()); }

// A leader's entry for one put, made on a standalone writer at path, then
// committed there (so that it can make the next).
std::vector<std::uint8_t> entryFor(eQX *db, const std::string &key, const std::string &value) {
  std::vector<std::uint8_t> e;
  std::string why;
  EXPECT_EQ(eqx_txBegin(db), 0);
  EXPECT_TRUE(eqx::kv::put(db, key, value));
  EXPECT_TRUE(eqx::replica::makeEntry(db, &e, &why)) << why;
  EXPECT_EQ(eqx::replica::lay(db, e.data(), e.size(), true, &why), Laid::kApplied) << why;
  return e;
}

class Replica : public ::testing::Test {
 protected:
  void SetUp() override {
    eqx_logSet(stderr, 200);
    leader_ = eqx_open(dir_.path("leader").c_str());
    follower_ = eqx_open(dir_.path("follower").c_str());
    ASSERT_TRUE(leader_ && follower_);
  }
  void TearDown() override {
    eqx_close(leader_);
    eqx_close(follower_);
  }
  eqxt::TempDir dir_;
  eQX *leader_ = nullptr, *follower_ = nullptr;
  std::string why_;
};

TEST_F(Replica, EntriesLaidInOrderGiveTheLeadersStateAndSurviveAReopen) {
  for (int k = 0; k < 40; k++) {
    // Keys and values of every size: inline, in blocks, past a page.
    const std::string key = "key" + std::to_string(k * 7919 % 40), value(static_cast<std::size_t>(k * k * 5), char('a' + k % 26));
    const std::vector<std::uint8_t> e = entryFor(leader_, key, value);
    ASSERT_EQ(eqx::replica::lay(follower_, e.data(), e.size(), false, &why_), Laid::kApplied) << k << ": " << why_;
    ASSERT_EQ(stateOf(follower_), stateOf(leader_)) << k;
  }
  eqx::replica::Position a, b;
  ASSERT_TRUE(eqx::replica::positionOf(leader_, &a, &why_) && eqx::replica::positionOf(follower_, &b, &why_));
  EXPECT_EQ(a.commit, 40u);
  EXPECT_NE(a.cluster, 0u);
  EXPECT_EQ(a.cluster, b.cluster);
  EXPECT_EQ(b.commit, 40u);
  const std::string state = stateOf(follower_);
  eqx_close(follower_);
  follower_ = eqx_open(dir_.path("follower").c_str());
  ASSERT_NE(follower_, nullptr);
  EXPECT_EQ(stateOf(follower_), state);  // every lay was a durable commit
  EXPECT_EQ(eqx_verify(follower_), 0);
  std::string v;
  EXPECT_EQ(eqx::kv::get(follower_, "key0", &v), 1);
  EXPECT_EQ(eqx::kv::count(follower_), 40u);
}

// Neither node syncs between entries (as under load, where a file is
// synced once for many): each entry holds its own commit's changes alone,
// values overwritten longer and shorter (space freed and taken again)
// included, and the follower's state follows the leader's byte for byte.
TEST_F(Replica, UnsyncedEntriesHoldTheirOwnCommitAloneAndStillGiveTheState) {
  std::mt19937 rng(5);
  for (int k = 0; k < 120; k++) {
    std::vector<std::uint8_t> e;
    const std::string key = "key" + std::to_string(rng() % 30), value(rng() % 3000, char('a' + k % 26));
    ASSERT_EQ(eqx_txBegin(leader_), 0);
    ASSERT_TRUE(eqx::kv::put(leader_, key, value));
    ASSERT_TRUE(eqx::replica::makeEntry(leader_, &e, &why_)) << why_;
    ASSERT_EQ(eqx::replica::lay(leader_, e.data(), e.size(), true, &why_, false), Laid::kApplied) << why_;
    ASSERT_EQ(eqx::replica::lay(follower_, e.data(), e.size(), false, &why_, false), Laid::kApplied) << k << ": " << why_;
    ASSERT_EQ(stateOf(follower_), stateOf(leader_)) << k;
  }
  // A put of a few bytes after all those: its entry holds that put.
  ASSERT_EQ(eqx_txBegin(leader_), 0);
  ASSERT_TRUE(eqx::kv::put(leader_, "key1", "x"));
  std::vector<std::uint8_t> e;
  ASSERT_TRUE(eqx::replica::makeEntry(leader_, &e, &why_)) << why_;
  EXPECT_LT(e.size(), 2000u);
  ASSERT_EQ(eqx::replica::lay(leader_, e.data(), e.size(), true, &why_, false), Laid::kApplied) << why_;
  ASSERT_EQ(eqx::replica::lay(follower_, e.data(), e.size(), false, &why_, false), Laid::kApplied) << why_;
  ASSERT_EQ(eqx_sync(leader_), 0);
  ASSERT_EQ(eqx_sync(follower_), 0);
  const std::string state = stateOf(leader_);
  eqx_close(follower_);
  follower_ = eqx_open(dir_.path("follower").c_str());
  ASSERT_NE(follower_, nullptr);
  EXPECT_EQ(stateOf(follower_), state);
  EXPECT_EQ(eqx_verify(follower_), 0);
}

TEST_F(Replica, AnEntryLaidAgainOrOutOfOrderChangesNothing) {
  const std::vector<std::uint8_t> e1 = entryFor(leader_, "a", "1"), e2 = entryFor(leader_, "b", "2");
  EXPECT_EQ(eqx::replica::lay(follower_, e2.data(), e2.size(), false, &why_), Laid::kRefused);  // ahead: commit 1 missing
  ASSERT_EQ(eqx::replica::lay(follower_, e1.data(), e1.size(), false, &why_), Laid::kApplied) << why_;
  const std::string after1 = stateOf(follower_);
  EXPECT_EQ(eqx::replica::lay(follower_, e1.data(), e1.size(), false, &why_), Laid::kStale);  // a replay after a restart
  EXPECT_EQ(stateOf(follower_), after1);
  ASSERT_EQ(eqx::replica::lay(follower_, e2.data(), e2.size(), false, &why_), Laid::kApplied) << why_;
  EXPECT_EQ(stateOf(follower_), stateOf(leader_));
}

// Every malformed or foreign entry is refused and the follower's file is
// as it was, byte for byte.
TEST_F(Replica, HostileEntriesAreRefusedAndLayNothing) {
  const std::vector<std::uint8_t> e1 = entryFor(leader_, "a", "1");
  ASSERT_EQ(eqx::replica::lay(follower_, e1.data(), e1.size(), false, &why_), Laid::kApplied);
  const std::vector<std::uint8_t> good = entryFor(leader_, "b", std::string(5000, 'x'));
  const std::uint32_t len0 = eqx::load32(good.data() + R::size + R::rLen);
  struct Case {
    const char *name;
    std::function<void(std::vector<std::uint8_t> *)> forge;
    bool sealed;  // the forger reseals the checksum
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"a byte of data flipped", [](auto *e) { (*e)[R::size + R::rData + 5] ^= 1; }, false, "checksum"},
      {"a head word flipped", [](auto *e) { (*e)[R::cursor] ^= 8; }, false, "checksum"},
      {"cut short", [](auto *e) { e->resize(e->size() - 8); }, false, "out of bounds"},
      {"shorter than a head", [](auto *e) { e->resize(R::size - 1); }, false, "not a replica entry"},
      {"another magic", [](auto *e) { (*e)[3] = 'X'; }, true, "not a replica entry"},
      {"another cluster", [](auto *e) { eqx::store64(e->data() + R::cluster, 12345); }, true, "another cluster"},
      {"a commit ahead", [](auto *e) { eqx::store64(e->data() + R::base, 7); }, true, "does not hold"},
      {"a range past the image", [](auto *e) { eqx::store64(e->data() + R::size + R::rLoc, eqx::load64(e->data() + R::length)); }, true, "out of bounds"},
      {"a range longer than the entry", [len0](auto *e) { eqx::store32(e->data() + R::size + R::rLen, len0 + 100000); }, true, "out of bounds"},
      {"more ranges than it holds", [](auto *e) { eqx::store32(e->data() + R::count, eqx::load32(e->data() + R::count) + 1); }, true, "ends inside"},
      {"a word past its ranges", [](auto *e) { e->insert(e->end(), 8, 0); }, true, "past its ranges"},
      {"a byte past its ranges that is not zero", [](auto *e) { e->push_back(1); }, true, "past its ranges"},
      {"an image of 2^50 bytes", [](auto *e) { eqx::store64(e->data() + R::length, std::uint64_t(1) << 50); }, true, "out of bounds"},
      {"a cursor past the image", [](auto *e) { eqx::store64(e->data() + R::cursor, eqx::load64(e->data() + R::length) + 1); }, true, "out of bounds"},
      {"a snapshot's flag", [](auto *e) { eqx::store32(e->data() + R::flags, R::flagSnapshot); }, true, "not an entry"},
      {"unknown flags", [](auto *e) { eqx::store32(e->data() + R::flags, 2); }, true, "out of bounds"},
      {"ranges that do not number the commit", [](auto *e) {
         // One range: a single zero byte at the end of the header, which
         // leaves the replica record where it was.
         std::vector<std::uint8_t> f(e->begin(), e->begin() + R::size);
         eqx::store32(f.data() + R::count, 1);
         const std::uint8_t range[13] = {38, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
         f.insert(f.end(), range, range + 13);
         eqx::store64(f.data() + R::cursor, eqx::load64(f.data() + R::cursor));
         *e = f;
       }, true, "next commit"},
  };
  const std::string before = stateOf(follower_);
  for (const Case &c : cases) {
    std::vector<std::uint8_t> e = good;
    c.forge(&e);
    if (c.sealed) reseal(&e);
    std::string why;
    EXPECT_EQ(eqx::replica::lay(follower_, e.data(), e.size(), false, &why), Laid::kRefused) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(stateOf(follower_), before) << c.name;
  }
  // The untouched entry still lays.
  EXPECT_EQ(eqx::replica::lay(follower_, good.data(), good.size(), false, &why_), Laid::kApplied) << why_;
  EXPECT_EQ(stateOf(follower_), stateOf(leader_));
}

// Two writers from one state make two different commits 2: a node that
// laid one stops at the next entry of the other, whatever it holds.
TEST_F(Replica, ANodeThatDivergedStopsRatherThanLayMore) {
  const std::vector<std::uint8_t> e1 = entryFor(leader_, "a", "1");
  ASSERT_EQ(eqx::replica::lay(follower_, e1.data(), e1.size(), false, &why_), Laid::kApplied);
  eQX *other = eqx_copy(leader_, dir_.path("other").c_str());  // the same commit 1, byte for byte
  ASSERT_NE(other, nullptr);
  const std::vector<std::uint8_t> mine = entryFor(leader_, "b", "mine"), theirs2 = entryFor(other, "b", "theirs"),
                                  theirs3 = entryFor(other, "c", "3");
  ASSERT_EQ(eqx::replica::lay(follower_, mine.data(), mine.size(), false, &why_), Laid::kApplied);
  const std::string held = stateOf(follower_);
  EXPECT_EQ(eqx::replica::lay(follower_, theirs2.data(), theirs2.size(), false, &why_), Laid::kStale);  // commit 2 held
  EXPECT_EQ(eqx::replica::lay(follower_, theirs3.data(), theirs3.size(), false, &why_), Laid::kFailed);
  EXPECT_NE(why_.find("diverged"), std::string::npos) << why_;
  EXPECT_EQ(stateOf(follower_), held);
  eqx_close(other);
}

TEST_F(Replica, SnapshotsCatchANodeUpAndHostileOnesAreRefused) {
  for (int k = 0; k < 30; k++) entryFor(leader_, "k" + std::to_string(k), std::string(300, 'v'));
  std::vector<std::uint8_t> snap;
  ASSERT_TRUE(eqx::replica::snapshot(leader_, &snap, &why_)) << why_;
  // Refused: damaged, not a snapshot, a sound checksum over an unsound
  // database, a snapshot of another cluster.
  std::vector<std::uint8_t> bad = snap;
  bad[R::size + R::rData + 15 + 5] ^= 0x40;  // the header's tableIndex, far past the cursor
  EXPECT_EQ(eqx::replica::restore(follower_, bad.data(), bad.size(), &why_), Laid::kRefused);
  const std::vector<std::uint8_t> e = entryFor(leader_, "one more", "x");
  EXPECT_EQ(eqx::replica::restore(follower_, e.data(), e.size(), &why_), Laid::kRefused);
  reseal(&bad);
  EXPECT_EQ(eqx::replica::restore(follower_, bad.data(), bad.size(), &why_), Laid::kRefused);
  EXPECT_NE(why_.find("not a sound replica"), std::string::npos) << why_;
  EXPECT_EQ(cursorOf(follower_), 39u);  // nothing laid
  // Taken in: the follower holds commit 30, and the entry after it lays.
  ASSERT_EQ(eqx::replica::restore(follower_, snap.data(), snap.size(), &why_), Laid::kApplied) << why_;
  ASSERT_EQ(eqx::replica::lay(follower_, e.data(), e.size(), false, &why_), Laid::kApplied) << why_;
  EXPECT_EQ(stateOf(follower_), stateOf(leader_));
  EXPECT_EQ(eqx_verify(follower_), 0);
  // An older snapshot over a later state keeps the later state.
  EXPECT_EQ(eqx::replica::restore(follower_, snap.data(), snap.size(), &why_), Laid::kStale);
  EXPECT_EQ(stateOf(follower_), stateOf(leader_));
  // A file of another cluster refuses this one's snapshot and entries.
  eQX *other = eqx_open(dir_.path("other").c_str());
  entryFor(other, "x", "y");
  std::vector<std::uint8_t> theirs;
  ASSERT_TRUE(eqx::replica::snapshot(other, &theirs, &why_));
  const std::string held = stateOf(follower_);
  EXPECT_EQ(eqx::replica::restore(follower_, theirs.data(), theirs.size(), &why_), Laid::kRefused);
  EXPECT_NE(why_.find("another cluster"), std::string::npos) << why_;
  EXPECT_EQ(stateOf(follower_), held);
  eqx_close(other);
}

TEST_F(Replica, AFileWithDataOfItsOwnIsNoReplica) {
  EXPECT_TRUE(eqx::replica::mayJoin(follower_, &why_));  // new
  ASSERT_NE(eqx_tableMk(follower_, 1, "mine"), 0);
  EXPECT_FALSE(eqx::replica::mayJoin(follower_, &why_));
  EXPECT_NE(why_.find("data of its own"), std::string::npos);
  entryFor(leader_, "a", "b");
  EXPECT_TRUE(eqx::replica::mayJoin(leader_, &why_));  // a replica
  eqx_close(follower_);
  eqx_close(leader_);
  Machine m;
  EXPECT_FALSE(m.open(dir_.path("follower"), &why_));
  EXPECT_NE(why_.find("data of its own"), std::string::npos) << why_;
  EXPECT_TRUE(m.open(dir_.path("leader"), &why_)) << why_;
  m.close();
  follower_ = eqx_open(dir_.path("follower").c_str());
  leader_ = eqx_open(dir_.path("leader").c_str());
}

// A follower whose file cannot grow for an entry (a full disk, a file size
// limit) must stop, not skip the entry: Raft counts it applied either way,
// and a node that skipped one refuses every entry after it ("a commit this
// file does not hold") while it goes on answering reads, taking snapshots
// and standing for election with a state the others left behind.
TEST_F(Replica, AFollowerThatCannotGrowForAnEntryHaltsRatherThanSkipIt) {
  eqx_close(follower_);
  follower_ = nullptr;
  Machine m;
  ASSERT_TRUE(m.open(dir_.path("follower"), &why_)) << why_;
  const auto apply = [&](const std::vector<std::uint8_t> &e) {
    raft_buffer b{const_cast<std::uint8_t *>(e.data()), e.size()};
    void *result = nullptr;
    return m.fsm()->apply(m.fsm(), &b, &result);
  };
  const std::vector<std::uint8_t> e1 = entryFor(leader_, "a", "1");
  const std::vector<std::uint8_t> e2 = entryFor(leader_, "big", std::string(4 << 20, 'x'));  // the follower grows for it
  const std::vector<std::uint8_t> e3 = entryFor(leader_, "c", "3");
  ASSERT_EQ(apply(e1), 0);
  ASSERT_EQ(m.position().commit, 1u);
  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 1 << 20;  // the follower's file may not reach 4 MiB now
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  apply(e2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);  // the disk has room again
  apply(e3);
  // Either the node stopped at e2 (and takes it again from Raft at its
  // restart), or it holds every entry Raft counts applied.
  EXPECT_TRUE(m.halted() || m.position().commit == 3u)
      << "commit " << m.position().commit << " of 3 applied, refused " << m.refused() << ": " << m.problem();
  EXPECT_EQ(m.refused(), 0u) << m.problem();
  // Restarted, it takes e2 and e3 again and catches up.
  m.close();
  ASSERT_TRUE(m.open(dir_.path("follower"), &why_)) << why_;
  apply(e1), apply(e2), apply(e3);
  EXPECT_EQ(m.position().commit, 3u) << m.problem();
  EXPECT_EQ(stateOf(m.db()), stateOf(leader_));
  m.close();
  follower_ = eqx_open(dir_.path("follower").c_str());
}

// A snapshot of a database past 1 GiB is kept as several ranges (a range's
// length is at most 2^30 bytes): a node must still take it in, else no
// node that falls behind the log, nor any node added, ever catches up.
// Some 7 GiB of memory and 3 GiB of disk: run with EQX_CLUSTER_BIG=1.
TEST_F(Replica, ASnapshotPastOneGibibyteIsTakenIn) {
  if (std::getenv("EQX_CLUSTER_BIG") == nullptr) GTEST_SKIP() << "EQX_CLUSTER_BIG=1 runs it";
  entryFor(leader_, "big", std::string((std::size_t(1) << 30) + (64 << 20), 'x'));
  std::vector<std::uint8_t> snap;
  ASSERT_TRUE(eqx::replica::snapshot(leader_, &snap, &why_)) << why_;
  ASSERT_GT(cursorOf(leader_), std::uint64_t(1) << 30);
  EXPECT_EQ(eqx::replica::restore(follower_, snap.data(), snap.size(), &why_), Laid::kApplied) << why_;
  EXPECT_EQ(cursorOf(follower_), cursorOf(leader_));
  EXPECT_TRUE(stateOf(follower_) == stateOf(leader_));
  const std::vector<std::uint8_t> e = entryFor(leader_, "after", "1");
  EXPECT_EQ(eqx::replica::lay(follower_, e.data(), e.size(), false, &why_), Laid::kApplied) << why_;
}

// ---- whole clusters under Raft's fixture ---------------------------------

// What a client was told of each write: by key (each write a key of its own).
struct Told {
  std::map<std::string, int> outcome;
  std::map<std::string, std::string> why;
};

// libraft 0.15's in-memory I/O keeps a node's entries in an array that a
// snapshot taken in empties (truncate(1)), yet later truncations name Raft
// indices as if the array still began at index 1: a node that took a
// snapshot in and then drops conflicting entries reads past the array
// (ASan: heap-buffer-overflow in raft_fixture_step; without it a crash or
// a double free in raft_fixture_close). The shim hands the fixture the
// position in its array instead.
struct IoShim {
  int (*truncate)(raft_io *, raft_index) = nullptr;
  int (*put)(raft_io *, unsigned, raft_io_snapshot_put *, const raft_snapshot *, raft_io_snapshot_put_cb) = nullptr;
  raft_index offset = 0, installing = 0;
};
std::map<raft_io *, IoShim> &shims() {
  static std::map<raft_io *, IoShim> m;
  return m;
}
int shimTruncate(raft_io *io, raft_index index) {
  IoShim &s = shims().at(io);
  if (index == 1 && s.installing != 0) {  // the fixture's own, as it takes a snapshot in
    s.offset = s.installing;
    s.installing = 0;
    return s.truncate(io, 1);
  }
  return s.truncate(io, index > s.offset ? index - s.offset : 1);
}
int shimPut(raft_io *io, unsigned trailing, raft_io_snapshot_put *req, const raft_snapshot *snap, raft_io_snapshot_put_cb cb) {
  IoShim &s = shims().at(io);
  if (trailing == 0) s.installing = snap->index;
  return s.put(io, trailing, req, snap, cb);
}
void shim(raft_io *io) {
  IoShim &s = shims()[io];
  s = IoShim{io->truncate, io->snapshot_put};
  io->truncate = shimTruncate;
  io->snapshot_put = shimPut;
}

class Fixture {
 public:
  explicit Fixture(unsigned n, unsigned snapshotEvery = 0) {
    eqx_logSet(stderr, 200);
    EXPECT_EQ(raft_fixture_initialize(&f_), 0);
    for (unsigned i = 0; i < n; i++) grow(snapshotEvery);
    raft_configuration conf;
    raft_configuration_init(&conf);
    EXPECT_EQ(raft_fixture_configuration(&f_, n, &conf), 0);
    EXPECT_EQ(raft_fixture_bootstrap(&f_, &conf), 0);
    raft_configuration_close(&conf);
    EXPECT_EQ(raft_fixture_start(&f_), 0);
  }
  ~Fixture() {
    std::vector<raft_io *> ios;
    for (unsigned i = 0; i < n(); i++) ios.push_back(r(i)->io);
    raft_fixture_close(&f_);
    for (raft_io *io : ios) shims().erase(io);
    for (auto &m : m_) m->close();
  }
  unsigned grow(unsigned snapshotEvery) {
    const unsigned i = static_cast<unsigned>(m_.size());
    m_.push_back(std::make_unique<Machine>());
    std::string why;
    EXPECT_TRUE(m_.back()->open(dir_.path("node" + std::to_string(i)), &why)) << why;
    EXPECT_EQ(raft_fixture_grow(&f_, m_.back()->fsm()), 0);
    shim(r(i)->io);
    if (snapshotEvery != 0) {
      raft_set_snapshot_threshold(r(i), snapshotEvery);
      raft_set_snapshot_trailing(r(i), 2);
    }
    return i;
  }
  raft *r(unsigned i) { return raft_fixture_get(&f_, i); }
  raft_fixture *f() { return &f_; }
  Machine &m(unsigned i) { return *m_[i]; }
  unsigned n() const { return static_cast<unsigned>(m_.size()); }
  // The alive leader of the highest term (n() when none): a leader cut off
  // may still think it leads an older term.
  unsigned leader() {
    unsigned best = n();
    for (unsigned i = 0; i < n(); i++)
      if (raft_fixture_alive(&f_, i) && raft_state(r(i)) == RAFT_LEADER && (best == n() || r(i)->current_term > r(best)->current_term))
        best = i;
    return best;
  }
  bool untilLeader(int max = 100000) {
    for (int k = 0; k < max && leader() == n(); k++) step();
    return leader() < n();
  }

  // Proposes a put on node i; the outcome arrives in told once Raft answers.
  void put(unsigned i, const std::string &key, Told *told) {
    told->outcome[key] = -1;
    m_[i]->write(r(i), [key](eQX *db) { return eqx::kv::put(db, key, "v:" + key); },
                 [told, key](int outcome, const std::string &why) { told->outcome[key] = outcome, told->why[key] = why; });
  }
  // A put on node i, stepped until it has an outcome: the outcome.
  int commit(unsigned i, const std::string &key, Told *told) {
    put(i, key, told);
    settle(told);
    return told->outcome[key];
  }
  // Steps until every put has an outcome (or max steps), checking after each.
  void settle(Told *told, int max = 20000) {
    for (int k = 0; k < max && pendingIn(*told); k++) step();
  }
  void step() {
    raft_fixture_step(&f_);
    for (unsigned i = 0; i < n(); i++) m_[i]->poll(r(i));
    check();
  }
  // The invariant after any step: every node with no write open holds a
  // state of the one sequence (one state per commit number), sound.
  void check() {
    if (!checking) return;
    for (unsigned i = 0; i < n(); i++) {
      eQX *db = m_[i]->db();
      if (db == nullptr || eqx_txOpen(db) == 1) continue;
      const std::uint64_t c = m_[i]->position().commit;
      const std::string s = stateOf(db);
      const auto [it, fresh] = states_.emplace(c, s);
      if (!fresh && it->second != s) {
        ADD_FAILURE() << "node " << i << " holds another state of commit " << c;
        states_[c] = s;  // report once
      }
    }
  }
  // Heals everything, waits for a leader, makes one more commit and waits
  // until every node applied it: then all hold the same state.
  void heal() {
    for (unsigned i = 0; i < n(); i++) {
      if (!raft_fixture_alive(&f_, i)) raft_fixture_revive(&f_, i);
      for (unsigned j = 0; j < n(); j++)
        if (i != j) raft_fixture_reconnect(&f_, i, j), raft_fixture_desaturate(&f_, i, j);
    }
    Told last;
    for (int round = 0; round < 20; round++) {
      ASSERT_TRUE(untilLeader());
      const std::string key = "heal" + std::to_string(round);
      put(leader(), key, &last);
      settle(&last);
      if (last.outcome[key] == eqx::cluster::kCommitted) break;
    }
    const raft_index index = raft_last_applied(r(leader()));
    for (int k = 0; k < 100000; k++) {
      bool all = true;
      for (unsigned i = 0; i < n(); i++) all = all && raft_last_applied(r(i)) >= index;
      if (all) break;
      step();
    }
    check();
  }
  // Off where a test puts bytes through map outside the sequence on purpose.
  bool checking = true;
  static bool pendingIn(const Told &t) {
    for (const auto &[k, o] : t.outcome)
      if (o < 0) return true;
    return false;
  }

 private:
  eqxt::TempDir dir_;
  raft_fixture f_{};
  std::vector<std::unique_ptr<Machine>> m_;
  std::map<std::uint64_t, std::string> states_;
};

// Every committed write is on every node, nothing refused or aborted is on
// any, and every node holds the same sound state.
void expectAgreement(Fixture &fx, const Told &told) {
  const std::string first = stateOf(fx.m(0).db());
  for (unsigned i = 0; i < fx.n(); i++) {
    eQX *db = fx.m(i).db();
    EXPECT_EQ(stateOf(db), first) << "node " << i;
    EXPECT_EQ(eqx_verify(db), 0) << "node " << i;
    EXPECT_FALSE(fx.m(i).halted()) << fx.m(i).problem();
    EXPECT_EQ(fx.m(i).refused(), 0u) << fx.m(i).problem();
    for (const auto &[key, outcome] : told.outcome) {
      std::string v;
      const int got = eqx::kv::get(db, key, &v);
      if (outcome == eqx::cluster::kCommitted) EXPECT_TRUE(got == 1 && v == "v:" + key) << "node " << i << " lost " << key;
      if (outcome == eqx::cluster::kNotLeader || outcome == eqx::cluster::kAborted) EXPECT_EQ(got, 0) << "node " << i << " holds " << key;
    }
  }
}

TEST(Cluster, ThreeNodesCommitOnAMajorityAndAgree) {
  Fixture fx(3);
  raft_fixture_elect(fx.f(), 0);
  Told told;
  for (int k = 0; k < 30; k++) fx.put(0, "k" + std::to_string(k), &told);  // queued: one in flight at a time
  fx.put(1, "on a follower", &told);
  fx.settle(&told);
  EXPECT_EQ(told.outcome["on a follower"], eqx::cluster::kNotLeader);
  EXPECT_EQ(told.why["on a follower"], "this node is not the leader; the leader is node 1 at 1");  // the fixture's addresses are ids
  for (int k = 0; k < 30; k++) EXPECT_EQ(told.outcome["k" + std::to_string(k)], eqx::cluster::kCommitted) << k;
  fx.heal();
  expectAgreement(fx, told);
  EXPECT_EQ(fx.m(2).position().commit, 31u);  // 30 puts and the healing one
}

// A sync asked for while a write's transaction is open answers once that
// write has ended, and a reader of the file then sees every commit the
// node had applied when it asked (a read after one's own write).
TEST(Cluster, ASyncDuringAWriteAnswersOnceTheFileHoldsWhatCameBefore) {
  Fixture fx(3);
  raft_fixture_elect(fx.f(), 0);
  Told told;
  ASSERT_EQ(fx.commit(0, "before", &told), eqx::cluster::kCommitted);
  fx.put(0, "in flight", &told);
  ASSERT_EQ(eqx_txOpen(fx.m(0).db()), 1);
  int answered = -1;
  fx.m(0).sync([&](bool ok) { answered = ok ? 1 : 0; });
  EXPECT_EQ(answered, -1) << "a sync inside the open write's transaction";
  fx.settle(&told);
  ASSERT_EQ(told.outcome["in flight"], eqx::cluster::kCommitted);
  ASSERT_EQ(answered, 1);
  eQX reader{};
  ASSERT_EQ(eqx_open_v2(&reader, fx.m(0).path().c_str(), 1), 0);
  std::string v;
  EXPECT_EQ(eqx::kv::get(&reader, "before", &v), 1);
  EXPECT_EQ(eqx::kv::get(&reader, "in flight", &v), 1);  // it committed before the sync was made
  eqx_close_v2(&reader);
  // With no write open, a sync answers at once.
  answered = -1;
  fx.m(1).sync([&](bool ok) { answered = ok ? 1 : 0; });
  EXPECT_EQ(answered, 1);
}

// A write that puts bytes straight through map (named with eqx_wrote) and
// then gives up leaves them in the leader's image, as an abort does on one
// node: the leader's next commit takes them to every node. A leader that
// lays another leader's entry before its next commit halts rather than
// hold bytes no other node has.
TEST(Cluster, RawBytesOfAWriteThatGaveUpGoWithTheNextCommitOrHaltTheNode) {
  Fixture fx(3);
  fx.checking = false;  // node 0 holds bytes of no commit between the steps below
  raft_fixture_elect(fx.f(), 0);
  Told told;
  ASSERT_EQ(fx.commit(0, "a", &told), eqx::cluster::kCommitted);
  int gaveUp = -1;
  const auto rawThenGiveUp = [&](char c) {
    gaveUp = -1;
    fx.m(0).write(fx.r(0), [c](eQX *db) {
      std::string v;
      const std::uint64_t rec = eqx_kiFindS(db, eqx_kiGet(db, eqx_tableLoc(db, eqx_tableFind(db, "kv")), 0), "a");
      const char *value = eqx_dataGetS(db, rec, eqx_tableLoc(db, eqx_tableFind(db, "kv")), 1);
      const std::uint64_t at = static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t *>(value) - db->map);
      db->map[at] = static_cast<std::uint8_t>(c);  // "v:a" becomes "<c>:a", in place
      eqx_wrote(db, at, 1);
      return false;
    }, [&](int outcome, const std::string &) { gaveUp = outcome; });
    fx.settle(&told);
    EXPECT_EQ(gaveUp, eqx::cluster::kAborted);
  };
  rawThenGiveUp('x');
  ASSERT_EQ(fx.commit(0, "b", &told), eqx::cluster::kCommitted);
  fx.heal();
  told.outcome["a"] = -2;  // its value was changed through map
  expectAgreement(fx, told);
  std::string v;
  for (unsigned i = 0; i < 3; i++) EXPECT_TRUE(eqx::kv::get(fx.m(i).db(), "a", &v) == 1 && v == "x:a") << "node " << i;
  // Again, then another leader commits first.
  rawThenGiveUp('y');
  raft_fixture_disconnect(fx.f(), 0, 1), raft_fixture_disconnect(fx.f(), 0, 2);
  raft_fixture_disconnect(fx.f(), 1, 0), raft_fixture_disconnect(fx.f(), 2, 0);
  for (int k = 0; k < 100000 && (fx.leader() == 0 || fx.leader() == fx.n()); k++) fx.step();
  const unsigned now = fx.leader();
  ASSERT_TRUE(now == 1 || now == 2);
  ASSERT_EQ(fx.commit(now, "c", &told), eqx::cluster::kCommitted);
  raft_fixture_reconnect(fx.f(), 0, 1), raft_fixture_reconnect(fx.f(), 0, 2);
  raft_fixture_reconnect(fx.f(), 1, 0), raft_fixture_reconnect(fx.f(), 2, 0);
  for (int k = 0; k < 100000 && !fx.m(0).halted(); k++) fx.step();
  EXPECT_TRUE(fx.m(0).halted());
  EXPECT_NE(fx.m(0).problem().find("stops rather than diverge"), std::string::npos) << fx.m(0).problem();
  EXPECT_EQ(stateOf(fx.m(1).db()), stateOf(fx.m(2).db()));
}

TEST(Cluster, AWriteOnACutOffLeaderIsNeverAcknowledgedAndANewLeaderTakesOver) {
  Fixture fx(3);
  raft_fixture_elect(fx.f(), 0);
  Told told;
  ASSERT_EQ(fx.commit(0, "before", &told), eqx::cluster::kCommitted);
  // Cut the leader off, then write on it: a majority never hears of it.
  raft_fixture_disconnect(fx.f(), 0, 1), raft_fixture_disconnect(fx.f(), 0, 2);
  raft_fixture_disconnect(fx.f(), 1, 0), raft_fixture_disconnect(fx.f(), 2, 0);
  fx.put(0, "cut off", &told);
  fx.settle(&told);
  EXPECT_EQ(told.outcome["cut off"], eqx::cluster::kUnknown);  // proposed, never on a majority
  ASSERT_TRUE(fx.untilLeader());
  const unsigned now = fx.leader();
  ASSERT_NE(now, 0u);
  EXPECT_EQ(fx.commit(now, "after", &told), eqx::cluster::kCommitted);
  fx.heal();  // the old leader follows and discards what never committed
  expectAgreement(fx, told);
  std::string v;
  EXPECT_EQ(eqx::kv::get(fx.m(0).db(), "cut off", &v), 0);
}

TEST(Cluster, ANodeFarBehindOrNewCatchesUpFromASnapshot) {
  Fixture fx(3, 8);
  raft_fixture_elect(fx.f(), 0);
  Told told;
  raft_fixture_kill(fx.f(), 2);
  for (int k = 0; k < 40; k++) fx.put(0, "k" + std::to_string(k), &told);
  fx.settle(&told);
  for (const auto &[k, o] : told.outcome) ASSERT_EQ(o, eqx::cluster::kCommitted) << k;
  ASSERT_GT(raft_fixture_get(fx.f(), 0)->log.snapshot.last_index, 8u);  // the log was compacted
  fx.heal();
  EXPECT_GE(fx.m(2).restored(), 1u);
  // A fifth node: a spare, then a voter, from a snapshot and the entries after.
  const unsigned added = fx.grow(8);
  ASSERT_EQ(added, 3u);
  ASSERT_EQ(raft_start(fx.r(added)), 0);
  struct raft_change req {};
  int status = -1;
  req.data = &status;
  ASSERT_EQ(raft_add(fx.r(0), &req, 4, "4", [](struct raft_change *q, int s) { *static_cast<int *>(q->data) = s; }), 0);
  for (int k = 0; k < 20000 && status < 0; k++) fx.step();
  ASSERT_EQ(status, 0);
  status = -1;
  ASSERT_EQ(raft_assign(fx.r(0), &req, 4, RAFT_VOTER, [](struct raft_change *q, int s) { *static_cast<int *>(q->data) = s; }), 0);
  for (int k = 0; k < 20000 && status < 0; k++) fx.step();
  ASSERT_EQ(status, 0);
  fx.heal();
  EXPECT_GE(fx.m(added).restored(), 1u);
  expectAgreement(fx, told);
}

// The leader crashes at each step of one commit in turn (before it sent the
// entry, with it on some followers, committed but not applied, applied but
// not yet answered): a new leader takes over, and the commit is then on
// every node or on none; acknowledged, on every node.
TEST(Cluster, ALeaderCrashedAtAnyStepOfACommitLeavesItEverywhereOrNowhere) {
  int kept = 0, lost = 0;
  for (int at = 0; at < 40; at++) {
    SCOPED_TRACE("crash after step " + std::to_string(at));
    Fixture fx(3);
    raft_fixture_elect(fx.f(), 0);
    Told told;
    ASSERT_EQ(fx.commit(0, "warm", &told), eqx::cluster::kCommitted);
    fx.put(0, "x", &told);
    for (int k = 0; k < at; k++) fx.step();
    raft_fixture_kill(fx.f(), 0);
    ASSERT_TRUE(fx.untilLeader());
    fx.heal();
    fx.settle(&told);
    expectAgreement(fx, told);
    std::string v;
    const bool there = eqx::kv::get(fx.m(1).db(), "x", &v) == 1;
    (there ? kept : lost)++;
    if (told.outcome["x"] == eqx::cluster::kCommitted) EXPECT_TRUE(there);
  }
  EXPECT_GT(kept, 0);  // both ends were reached
  EXPECT_GT(lost, 0);
}

// Random runs: writes on whoever leads, leaders and followers killed and
// revived, links cut and one-way message loss, for many seeds; checked
// after every step, then healed and compared.
TEST(Cluster, RandomFailuresKeepOneSequenceAndLoseNothingAcknowledged) {
  const int seeds = std::getenv("EQX_CLUSTER_SEEDS") ? std::atoi(std::getenv("EQX_CLUSTER_SEEDS")) : 12;
  // EQX_CLUSTER_SEED_FIRST=K runs seeds K to EQX_CLUSTER_SEEDS alone (to repeat one).
  const int first = std::getenv("EQX_CLUSTER_SEED_FIRST") ? std::atoi(std::getenv("EQX_CLUSTER_SEED_FIRST")) : 1;
  int everCommitted = 0;
  for (int seed = first; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (std::getenv("EQX_CLUSTER_STATS")) std::fprintf(stderr, "seed %d begins\n", seed);
    const unsigned n = seed % 2 == 0 ? 5 : 3;
    Fixture fx(n, seed % 3 == 0 ? 6 : 0);
    std::mt19937 rng(static_cast<unsigned>(seed));
    // Messages from each node take their own time, changed now and then
    // below: they arrive out of the order they were sent in across nodes.
    for (unsigned i = 0; i < n; i++) raft_fixture_set_network_latency(fx.f(), i, 1 + rng() % 40);
    Told told;
    int written = 0;
    for (int op = 0; op < 300; op++) {
      const unsigned a = rng() % n, b = rng() % n;
      switch (rng() % 12) {
        case 0:
          if (raft_fixture_alive(fx.f(), a)) raft_fixture_kill(fx.f(), a);
          break;
        case 1:
          if (!raft_fixture_alive(fx.f(), a)) raft_fixture_revive(fx.f(), a);
          break;
        case 2:
          if (a != b) raft_fixture_disconnect(fx.f(), a, b);
          break;
        case 3:
          if (a != b) raft_fixture_reconnect(fx.f(), a, b);
          break;
        case 4:
          if (a != b) raft_fixture_saturate(fx.f(), a, b);
          break;
        case 5:
          if (a != b) raft_fixture_desaturate(fx.f(), a, b);
          break;
        case 6:
          raft_fixture_set_network_latency(fx.f(), a, 1 + rng() % 60);
          raft_fixture_set_disk_latency(fx.f(), b, 1 + rng() % 30);
          break;
        default: {
          const unsigned l = fx.leader();  // or anyone: a follower refuses
          fx.put(l < n ? l : a, "w" + std::to_string(written++), &told);
        }
      }
      for (unsigned k = rng() % 40; k > 0; k--) fx.step();
    }
    fx.heal();
    fx.settle(&told);
    expectAgreement(fx, told);
    int committed = 0;
    for (const auto &[k, o] : told.outcome) committed += o == eqx::cluster::kCommitted;
    everCommitted += committed;  // a seed may never let a leader stand long enough
    if (std::getenv("EQX_CLUSTER_STATS")) {
      int unknown = 0;
      for (const auto &[k, o] : told.outcome) unknown += o == eqx::cluster::kUnknown;
      std::uint64_t restored = 0, skipped = 0;
      for (unsigned i = 0; i < n; i++) restored += fx.m(i).restored(), skipped += fx.m(i).skipped();
      std::printf("seed %d: %d writes, %d committed, %d unknown, %llu snapshots taken in, %llu entries skipped\n", seed, written,
                  committed, unknown, static_cast<unsigned long long>(restored), static_cast<unsigned long long>(skipped));
    }
  }
  EXPECT_GT(everCommitted, 0);
}

}  // namespace
