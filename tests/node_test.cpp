// Tests of eqx-node: real node processes on loopback, a client writing
// numbered keys while nodes are killed and restarted, and the command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "eQX/bytes.h"
#include "fixture.h"

extern char **environ;

namespace {

struct Ran {
  int rc = -1;
  std::string out, err;
};

// Runs eqx-node with args and waits for it.
Ran node(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string bin = EQX_NODE_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Three nodes on loopback ports of their own, in a scratch directory.
class Cluster {
 public:
  explicit Cluster(unsigned n = 3, std::vector<std::string> extra = {}) : n_(n), pids_(n + 2, -1), extra_(std::move(extra)) {
    // Below the kernel's ephemeral range (32768 on): an outgoing connection
    // never takes the port of a node that is down for a restart.
    base_ = 12000 + static_cast<unsigned>(getpid() % 1000) * 20;
    for (unsigned i = 1; i <= n_; i++) peers_ += (i > 1 ? "," : "") + std::to_string(i) + "=" + address(i);
    for (unsigned i = 1; i <= n_; i++) start(i);
  }
  ~Cluster() {
    for (unsigned i = 1; i < pids_.size(); i++) stop(i, SIGKILL);
  }
  std::string address(unsigned i) const { return "127.0.0.1:" + std::to_string(base_ + 2 * i); }
  // Two ports of this cluster's range that no node of it takes.
  std::string spare() const { return "127.0.0.1:" + std::to_string(base_ + 16); }
  std::string file(unsigned i) const { return dir_.path("n" + std::to_string(i) + ".eqx"); }
  bool alive(unsigned i) const { return pids_[i] > 0; }
  unsigned n() const { return n_; }

  // Node i of the peers, or (join) one more that a leader adds.
  pid_t pid(unsigned i) const { return pids_[i]; }
  void start(unsigned i, bool join = false) {
    std::string bin = EQX_NODE_BIN;
    std::vector<std::string> args = {bin, "serve", "--id", std::to_string(i), "--data", file(i), "--listen", address(i)};
    if (join) args.push_back("--join");
    else args.push_back("--peers"), args.push_back(peers_);
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_.path("log" + std::to_string(i));
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(posix_spawn(&pids_[i], bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // A clean stop (SIGTERM) must end with status 0.
  void stop(unsigned i, int sig) {
    if (pids_[i] <= 0) return;
    kill(pids_[i], sig);
    int status = 0;
    waitpid(pids_[i], &status, 0);
    if (sig == SIGTERM) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node " << i << " status " << status;
    pids_[i] = -1;
  }
  // A node that ended on its own (it should only end when stopped): its log.
  std::string endedOnItsOwn() {
    std::string ended;
    for (unsigned i = 1; i < pids_.size(); i++) {
      int st = 0;
      if (pids_[i] > 0 && waitpid(pids_[i], &st, WNOHANG) == pids_[i]) {
        ended += "node " + std::to_string(i) + " ended (status " + std::to_string(st) + "): " + eqxt::readFile(dir_.path("log" + std::to_string(i)));
        pids_[i] = -1;
      }
    }
    return ended;
  }
  std::string status(unsigned i) { return node({"status", address(i)}).out; }
  // The leader's id as node i sees it (0: none).
  unsigned leaderSeenBy(unsigned i) {
    const std::string s = status(i);
    const std::size_t at = s.find("leader ");
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(s.substr(at + 7)));
  }
  std::uint64_t commitOf(unsigned i) {
    const std::string s = status(i);
    const std::size_t at = s.find("commit ");
    return at == std::string::npos ? 0 : std::stoull(s.substr(at + 7));
  }

 private:
  unsigned n_, base_ = 0;
  std::vector<pid_t> pids_;
  std::vector<std::string> extra_;
  std::string peers_;
  eqxt::TempDir dir_;
};

TEST(Node, CommandLinesThatCannotWorkSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{}, "usage"},
      {{"serve"}, "--id"},
      {{"serve", "--id", "0", "--data", "f", "--listen", "127.0.0.1:1", "--peers", "1=127.0.0.1:1"}, "--id"},
      {{"serve", "--id", "1", "--listen", "127.0.0.1:1", "--peers", "1=127.0.0.1:1"}, "--data"},
      {{"serve", "--id", "1", "--data", "f", "--listen", "nowhere", "--peers", "1=127.0.0.1:1"}, "--listen"},
      {{"serve", "--id", "1", "--data", "f", "--listen", "127.0.0.1:1", "--peers", "1=x"}, "ID=HOST:PORT"},
      {{"serve", "--id", "4", "--data", "f", "--listen", "127.0.0.1:1", "--peers", "1=127.0.0.1:1"}, "this node"},
      {{"serve", "--id", "1", "--data", "f", "--wat"}, "unknown option"},
      {{"put", "127.0.0.1:1", "k"}, "wrong arguments"},
      {{"get", "not-an-address", "k"}, "HOST:PORT"},
      {{"frobnicate", "127.0.0.1:1"}, "unknown command"},
  };
  for (const Case &c : cases) {
    const Ran r = node(c.args);
    EXPECT_EQ(r.rc, 2) << c.args.size();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  const Ran r = node({"get", "127.0.0.1:1", "k"});  // nobody there
  EXPECT_EQ(r.rc, 2);
  EXPECT_NE(r.err.find("cannot reach"), std::string::npos) << r.err;
}

// A client writes numbered keys through random nodes while leaders and
// followers are killed (SIGKILL) and restarted; reads on random nodes
// check that each shows a prefix of the committed sequence. At the end
// every acknowledged key is on every node, and the files agree.
TEST(Node, ThreeProcessesLoseNothingAcknowledgedThroughKillsAndRestarts) {
  eqx_logSet(stderr, 200);
  Cluster c(3, {"--snapshot-every", "16"});  // restarts take a snapshot in, then the entries after it
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::vector<int> acked;  // in the order acknowledged: the commit order
  std::set<int> refused;
  const int writes = std::getenv("EQX_NODE_WRITES") ? std::atoi(std::getenv("EQX_NODE_WRITES")) : 60;
  unsigned down = 0;
  for (int i = 0; i < writes; i++) {
    const std::string ended = c.endedOnItsOwn();
    EXPECT_EQ(ended, "");
    if (i % 12 == 6 && down == 0) {  // kill the leader or a follower
      const unsigned leader = c.leaderSeenBy(1 + rng() % c.n());
      down = rng() % 2 == 0 && leader != 0 ? leader : 1 + rng() % c.n();
      c.stop(down, SIGKILL);
    } else if (i % 12 == 11 && down != 0) {
      c.start(down);
      down = 0;
    }
    unsigned to = 1 + rng() % c.n();
    if (!c.alive(to)) to = to % c.n() + 1;
    const std::string key = "n" + std::to_string(i);
    const Ran put = node({"put", c.address(to), key, std::to_string(i)});
    if (put.rc == 0) acked.push_back(i);
    else refused.insert(i);
    // A read anywhere: a key shown holds its value, and every key
    // acknowledged before it is there too.
    unsigned at = 1 + rng() % c.n();
    if (!c.alive(at)) at = at % c.n() + 1;
    const int probe = acked.empty() ? 0 : acked[rng() % acked.size()];
    const Ran got = node({"get", c.address(at), "n" + std::to_string(probe)});
    if (got.rc == 0) {
      EXPECT_EQ(got.out, std::to_string(probe) + "\n");
      for (int earlier : acked) {
        if (earlier >= probe) break;
        if (rng() % 4 != 0) continue;
        const Ran e = node({"get", c.address(at), "n" + std::to_string(earlier)});
        EXPECT_EQ(e.rc, 0) << "node " << at << " shows n" << probe << " without n" << earlier;
      }
    }
  }
  if (down != 0) c.start(down);
  EXPECT_GE(acked.size(), static_cast<std::size_t>(writes * 3 / 4)) << refused.size() << " refused";
  // One more write through the leader, then every node catches up.
  ASSERT_EQ(node({"put", c.address(1), "last", "1"}).rc, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uint64_t top = 0;
  for (unsigned i = 1; i <= c.n(); i++) top = std::max(top, c.commitOf(i));
  for (bool same = false; !same && std::chrono::steady_clock::now() < until;) {
    same = true;
    for (unsigned i = 1; i <= c.n(); i++) same = same && c.commitOf(i) == top;
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (unsigned i = 1; i <= c.n(); i++) {
    EXPECT_EQ(c.commitOf(i), top) << "node " << i;
    for (int k : acked) EXPECT_EQ(node({"get", c.address(i), "n" + std::to_string(k)}).out, std::to_string(k) + "\n") << "node " << i;
  }
  for (unsigned i = 1; i <= c.n(); i++) c.stop(i, SIGTERM);
  // Stopped cleanly, the files hold the same state, sound.
  std::string first;
  for (unsigned i = 1; i <= c.n(); i++) {
    eQX db{};
    ASSERT_EQ(eqx_open_v2(&db, c.file(i).c_str(), 1), 0);
    EXPECT_EQ(eqx_verify(&db), 0);
    const std::string state(reinterpret_cast<const char *>(db.map), eqx::load64(db.map + 7));
    if (i == 1) first = state;
    EXPECT_EQ(state, first) << "node " << i;
    eqx_close_v2(&db);
  }
}

// Membership: a fourth node joins (from a snapshot: the log is compacted
// every 8 entries) and holds everything; a node removed stops counting.
TEST(Node, ANodeJoinsFromASnapshotAndANodeLeaves) {
  eqx_logSet(stderr, 200);
  Cluster c(3, {"--snapshot-every", "8"});
  for (int i = 0; i < 30; i++) ASSERT_EQ(node({"put", c.address(1 + i % 3), "k" + std::to_string(i), "v"}).rc, 0) << i;
  const unsigned leader = c.leaderSeenBy(1);
  ASSERT_NE(leader, 0u);
  c.start(4, true);
  const Ran add = node({"add", c.address(leader), "4", c.address(4)});
  ASSERT_EQ(add.rc, 0) << add.err;
  ASSERT_EQ(node({"put", c.address(leader), "after join", "v"}).rc, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (c.commitOf(4) < c.commitOf(leader) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.commitOf(4), c.commitOf(leader));
  EXPECT_NE(c.status(4).find("snapshots 1"), std::string::npos) << c.status(4);
  for (int i = 0; i < 30; i++) EXPECT_EQ(node({"get", c.address(4), "k" + std::to_string(i)}).rc, 0) << i;
  // Remove a follower; with it stopped, three of four still make a majority.
  const unsigned gone = leader % 3 + 1;
  const Ran rm = node({"remove", c.address(leader), std::to_string(gone)});
  ASSERT_EQ(rm.rc, 0) << rm.err;
  c.stop(gone, SIGKILL);
  EXPECT_EQ(node({"put", c.address(leader), "after remove", "v"}).rc, 0);
  const Ran bad = node({"add", c.address(leader), "x", c.address(4)});
  EXPECT_EQ(bad.rc, 2);
  EXPECT_NE(bad.err.find("not a node id"), std::string::npos) << bad.err;
}

// The leader frozen (SIGSTOP: cut off from everyone, as by a partition,
// but alive): the others elect a leader and go on; thawed, the old leader
// follows and holds what was committed without it.
TEST(Node, ALeaderCutOffStepsDownAndCatchesUpWhenItReturns) {
  eqx_logSet(stderr, 200);
  Cluster c;
  ASSERT_EQ(node({"put", c.address(1), "before", "1"}).rc, 0);
  const unsigned old = c.leaderSeenBy(1);
  ASSERT_NE(old, 0u);
  kill(c.pid(old), SIGSTOP);
  const unsigned other = old % 3 + 1;
  for (int i = 0; i < 10; i++) EXPECT_EQ(node({"put", c.address(other), "while cut off " + std::to_string(i), "v"}).rc, 0) << i;
  const unsigned now = c.leaderSeenBy(other);
  EXPECT_NE(now, old);
  EXPECT_NE(now, 0u);
  kill(c.pid(old), SIGCONT);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (c.commitOf(old) < c.commitOf(now) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.commitOf(old), c.commitOf(now));
  EXPECT_NE(c.status(old).find("role follower"), std::string::npos) << c.status(old);
  for (int i = 0; i < 10; i++) EXPECT_EQ(node({"get", c.address(old), "while cut off " + std::to_string(i)}).rc, 0) << i;
  // And it takes writes through whoever leads now.
  EXPECT_EQ(node({"put", c.address(old), "after", "1"}).rc, 0);
}

// A node never lays a cluster over a file with data of its own, and a
// client's malformed requests get an answer that says so, the node going on.
TEST(Node, RefusesAFileOfItsOwnAndMalformedRequests) {
  eqx_logSet(stderr, 200);
  eqxt::TempDir dir;
  {
    eQX *db = eqx_open(dir.path("mine.eqx").c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_NE(eqx_tableMk(db, 1, "mine"), 0);
    eqx_close(db);
  }
  Cluster c(1);
  const Ran r = node({"serve", "--id", "1", "--data", dir.path("mine.eqx"), "--listen", c.spare(), "--peers", "1=" + c.spare()});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("data of its own"), std::string::npos) << r.err;

  ASSERT_EQ(node({"put", c.address(1), "k", "v"}).rc, 0);
  const auto raw = [&](const std::string &bytes) {
    const Ran probe = node({"status", c.address(1)});  // the node is up
    EXPECT_EQ(probe.rc, 0);
    const std::string a = c.address(1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.find(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[512];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return answer;
  };
  const std::string huge = std::string("P") + std::string("\xff\xff\xff\xff", 4);
  for (const std::string &req : {huge, std::string("G\x05\x00\x00\x00ab"), std::string("Z\x00\x00\x00\x00\x00\x00\x00\x00"), std::string("")}) {
    const std::string answer = raw(req);
    ASSERT_GE(answer.size(), 5u) << req.size();
    EXPECT_EQ(answer[0], 4) << req.size();  // an error, with its reason
    EXPECT_TRUE(answer.find("malformed") != std::string::npos || answer.find("unknown request") != std::string::npos) << answer.substr(5);
  }
  EXPECT_EQ(node({"get", c.address(1), "k"}).out, "v\n");  // and the node goes on
}

}  // namespace
