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
#include <filesystem>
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

// The command line that runs args (a program and its arguments) inside
// the network namespace ns ("": here).
std::vector<std::string> inNamespace(const std::string &ns, std::vector<std::string> args) {
  if (!ns.empty()) args.insert(args.begin(), {"ip", "netns", "exec", ns});
  return args;
}

// Runs a command (looked up on PATH), its output taken: exit 0 or not.
bool run(const std::vector<std::string> &args) {
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs eqx-node with args (inside namespace ns, when given) and waits for it.
Ran node(const std::vector<std::string> &args, const std::string &ns = "") {
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), EQX_NODE_BIN);
  copy = inNamespace(ns, copy);
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string bin = argv[0];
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
  EXPECT_EQ(posix_spawnp(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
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

// Network namespaces of n hosts, each pair joined by a veth link, host i at
// 10.231.0.i (a point-to-point address on each of its links). A cut drops
// what one host sends another where it arrives, silently, as a partition
// does (a blackhole rule on its source, before the rule that delivers
// locally): no firewall is needed. Made as root where the kernel allows
// it; ok() false (with why()) elsewhere.
class Net {
 public:
  explicit Net(unsigned n) : n_(n), tag_(std::to_string(getpid() % 100000)) {
    if (geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    for (unsigned i = 1; i <= n_ && why_.empty(); i++) {
      made_ = i;
      ip({"netns", "del", ns(i)});  // left by an earlier run of this pid that was killed
      if (!ip({"netns", "add", ns(i)}) || !ip({"-n", ns(i), "link", "set", "lo", "up"}) ||
          !ip({"-n", ns(i), "rule", "add", "pref", "32000", "lookup", "local"}) || !ip({"-n", ns(i), "rule", "del", "pref", "0", "lookup", "local"}))
        why_ = "cannot make network namespace " + ns(i) + " (ip netns, ip rule)";
    }
    for (unsigned i = 1; i <= n_ && why_.empty(); i++)
      for (unsigned j = i + 1; j <= n_ && why_.empty(); j++)
        if (!ip({"link", "add", link(i, j), "netns", ns(i), "type", "veth", "peer", "name", link(j, i), "netns", ns(j)}) || !side(i, j) || !side(j, i))
          why_ = "cannot link " + ns(i) + " and " + ns(j) + " (veth)";
  }
  ~Net() {
    for (unsigned i = 1; i <= made_; i++) ip({"netns", "del", ns(i)});
  }
  Net(const Net &) = delete;
  Net &operator=(const Net &) = delete;
  bool ok() const { return why_.empty(); }
  const std::string &why() const { return why_; }
  std::string ns(unsigned i) const { return "eqx" + tag_ + "h" + std::to_string(i); }
  std::string host(unsigned i) const { return "10.231.0." + std::to_string(i); }
  // What a sends b is dropped (true), or arrives again (false).
  bool cut(unsigned a, unsigned b, bool on) {
    return ip({"-n", ns(b), "rule", on ? "add" : "del", "from", host(a) + "/32", "blackhole", "pref", std::to_string(100 + a)});
  }
  // Host h cut off from every other, both ways, or joined again.
  bool isolate(unsigned h, bool on) {
    bool all = true;
    for (unsigned j = 1; j <= n_; j++)
      if (j != h) {
        const bool from = cut(h, j, on), to = cut(j, h, on);  // both, whatever the first gave
        all = all && from && to;
      }
    return all;
  }

 private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run(args);
  }
  std::string link(unsigned i, unsigned j) const { return "q" + tag_ + "_" + std::to_string(i) + std::to_string(j); }
  bool side(unsigned i, unsigned j) const {
    return ip({"-n", ns(i), "addr", "add", host(i) + "/32", "peer", host(j) + "/32", "dev", link(i, j)}) &&
           ip({"-n", ns(i), "link", "set", link(i, j), "up"});
  }
  unsigned n_, made_ = 0;
  std::string tag_, why_;
};

// Three nodes on loopback ports of their own, in a scratch directory (or,
// given a Net, each in its namespace on its host's address).
class Cluster {
 public:
  explicit Cluster(unsigned n = 3, std::vector<std::string> extra = {}, const Net *net = nullptr)
      : n_(n), pids_(n + 2, -1), extra_(std::move(extra)), net_(net) {
    // Below the kernel's ephemeral range (32768 on): an outgoing connection
    // never takes the port of a node that is down for a restart.
    base_ = 12000 + static_cast<unsigned>(getpid() % 1000) * 20;
    for (unsigned i = 1; i <= n_; i++) peers_ += (i > 1 ? "," : "") + std::to_string(i) + "=" + address(i);
    for (unsigned i = 1; i <= n_; i++) start(i);
  }
  ~Cluster() {
    for (unsigned i = 1; i < pids_.size(); i++) stop(i, SIGKILL);
  }
  std::string address(unsigned i) const {
    return net_ != nullptr ? net_->host(i) + ":7100" : "127.0.0.1:" + std::to_string(base_ + 2 * i);
  }
  // Where node i runs ("": here).
  std::string ns(unsigned i) const { return net_ != nullptr ? net_->ns(i) : ""; }
  // Two ports of this cluster's range that no node of it takes.
  std::string spare() const { return "127.0.0.1:" + std::to_string(base_ + 16); }
  std::string file(unsigned i) const { return dir_.path("n" + std::to_string(i) + ".eqx"); }
  bool alive(unsigned i) const { return pids_[i] > 0; }
  unsigned n() const { return n_; }

  // Node i of the peers, or (join) one more that a leader adds.
  pid_t pid(unsigned i) const { return pids_[i]; }
  void start(unsigned i, bool join = false) {
    std::vector<std::string> args = {EQX_NODE_BIN, "serve", "--id", std::to_string(i), "--data", file(i), "--listen", address(i)};
    if (join) args.push_back("--join");
    else args.push_back("--peers"), args.push_back(peers_);
    args.insert(args.end(), extra_.begin(), extra_.end());
    args = inNamespace(ns(i), args);  // ip execs the node: the pid is the node's
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_.path("log" + std::to_string(i));
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(posix_spawnp(&pids_[i], argv[0], &fa, nullptr, argv.data(), environ), 0);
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
  std::string status(unsigned i) { return node({"status", address(i)}, ns(i)).out; }
  // A client of node i, run where node i runs.
  Ran client(unsigned i, std::vector<std::string> args) {
    args.insert(args.begin() + 1, address(i));
    return node(args, ns(i));
  }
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
  const Net *net_;
  std::string peers_;
  eqxt::TempDir dir_;
};

// Once every node has stopped cleanly: the files hold the same state, sound.
void expectSameSoundFiles(const Cluster &c) {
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

// Waits (up to `seconds`) until every node's commit is the highest any shows.
void untilAllHold(Cluster &c, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (bool same = false; !same && std::chrono::steady_clock::now() < until;) {
    std::uint64_t top = 0;
    for (unsigned i = 1; i <= c.n(); i++) top = std::max(top, c.commitOf(i));
    same = true;
    for (unsigned i = 1; i <= c.n(); i++) same = same && c.commitOf(i) == top;
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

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
      {{"serve", "--id", "1", "--data", "f", "--listen", "127.0.0.1:1", "--peers", "1=127.0.0.1:1", "--segment-mb", "0"}, "--segment-mb"},
      {{"serve", "--id", "1", "--data", "f", "--listen", "127.0.0.1:1", "--peers", "1=127.0.0.1:1", "--segment-mb", "2048"}, "--segment-mb"},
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
  untilAllHold(c);
  const std::uint64_t top = c.commitOf(1);
  for (unsigned i = 1; i <= c.n(); i++) {
    EXPECT_EQ(c.commitOf(i), top) << "node " << i;
    for (int k : acked) EXPECT_EQ(node({"get", c.address(i), "n" + std::to_string(k)}).out, std::to_string(k) + "\n") << "node " << i;
  }
  for (unsigned i = 1; i <= c.n(); i++) c.stop(i, SIGTERM);
  expectSameSoundFiles(c);
}

// --segment-mb reaches Raft: its open segments are made that long.
TEST(Node, RaftsSegmentsTakeTheSizeAsked) {
  eqx_logSet(stderr, 200);
  Cluster c(1, {"--segment-mb", "1"});
  ASSERT_EQ(node({"put", c.address(1), "k", "v"}).rc, 0);
  int open = 0;
  for (const auto &f : std::filesystem::directory_iterator(c.file(1) + "-raft"))
    if (f.path().filename().string().rfind("open-", 0) == 0) {
      open++;
      EXPECT_EQ(std::filesystem::file_size(f.path()), 1u << 20) << f.path();
    }
  EXPECT_GT(open, 0);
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

// Three hosts in network namespaces. The leader cut off from both others
// (what they send it and it sends them dropped on arrival, silently): a
// write on it is never acknowledged, the others elect a leader and go on;
// healed, the old leader follows and holds what was committed without it,
// and its write is nowhere. Then a leader that hears nobody (what it sends
// still arrives): it steps down, the others elect one and go on.
constexpr int kRejoinSeconds = 90;
TEST(Node, APartitionedLeaderNeverAcknowledgesAndFollowsOnceHealed) {
  eqx_logSet(stderr, 200);
  Net net(3);
  if (!net.ok()) GTEST_SKIP() << net.why();
  Cluster c(3, {}, &net);
  ASSERT_EQ(c.client(1, {"put", "before", "1"}).rc, 0);
  const unsigned old = c.leaderSeenBy(1);
  ASSERT_NE(old, 0u);
  ASSERT_TRUE(net.isolate(old, true));
  Ran cutOff;
  std::thread onOld([&] { cutOff = c.client(old, {"put", "on the cut-off leader", "1"}); });
  const unsigned other = old % 3 + 1;
  for (int i = 0; i < 10; i++) {
    const Ran w = c.client(other, {"put", "while cut off " + std::to_string(i), "v"});
    EXPECT_EQ(w.rc, 0) << i << ": " << w.err;
  }
  const unsigned now = c.leaderSeenBy(other);
  EXPECT_NE(now, old);
  EXPECT_NE(now, 0u);
  onOld.join();  // it gives up after its 10 s of retries
  EXPECT_NE(cutOff.rc, 0) << cutOff.out;
  ASSERT_TRUE(net.isolate(old, false));
  // libraft's transport connects without a timeout of its own: a node
  // rejoins at the next retry of TCP's backoff, seconds after the heal.
  untilAllHold(c, kRejoinSeconds);
  EXPECT_NE(c.status(old).find("role follower"), std::string::npos) << c.status(old);
  for (unsigned i = 1; i <= 3; i++) {
    for (int k = 0; k < 10; k++) EXPECT_EQ(c.client(i, {"get", "while cut off " + std::to_string(k)}).rc, 0) << "node " << i << ", key " << k;
    EXPECT_EQ(c.client(i, {"get", "on the cut-off leader"}).rc, 1) << "node " << i;
  }
  // One way: the leader's messages arrive, nothing reaches it.
  const unsigned deaf = c.leaderSeenBy(other);
  ASSERT_NE(deaf, 0u);
  for (unsigned j = 1; j <= 3; j++)
    if (j != deaf) ASSERT_TRUE(net.cut(j, deaf, true));
  const unsigned through = deaf % 3 + 1;
  EXPECT_EQ(c.client(through, {"put", "past a deaf leader", "1"}).rc, 0);
  EXPECT_NE(c.leaderSeenBy(through), deaf);
  for (unsigned j = 1; j <= 3; j++)
    if (j != deaf) ASSERT_TRUE(net.cut(j, deaf, false));
  EXPECT_EQ(c.client(through, {"put", "after", "1"}).rc, 0);
  untilAllHold(c, kRejoinSeconds);
  EXPECT_EQ(c.client(deaf, {"get", "past a deaf leader"}).rc, 0);
  EXPECT_EQ(c.endedOnItsOwn(), "");
  for (unsigned i = 1; i <= 3; i++) c.stop(i, SIGTERM);
  expectSameSoundFiles(c);
}

}  // namespace
