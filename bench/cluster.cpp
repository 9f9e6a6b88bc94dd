// eqx-cluster-bench: a replicated commit on a three-node loopback cluster
// against the same commit on one node, and reads on a follower against
// reads on a single node's file.
//
//   eqx-cluster-bench [--commits N] [--rows R] [--finds F] [--dir D] [--port P] [--segment-mb M]
//
// Commits: transactions of 1 and of 1,000 kv inserts (a text key with a key
// index, a text value), each durable: on one node eqx_txCommit then
// eqx_sync; on the cluster eqx_clusterWrite on the leader, which returns
// once a majority holds the entry and the leader's file has it. Rounds of
// the two alternate. A loopback round trip (a 16-byte TCP ping) is printed
// beside them: the bound is 2x the single node plus one trip.
// Reads: R keys loaded through the cluster and into a single file the same
// way; then F finds of random keys and a scan of every value, through a
// read-only handle of a follower's file and of the single file, five
// rounds in turns, and the ratio of their medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eqx_cluster.h"
#include "kv.h"

namespace {
using Clock = std::chrono::steady_clock;
double usSince(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Batch {
  int first, n;
  std::mt19937_64 *rng;
};
std::string keyOf(std::uint64_t k) { return "key" + std::to_string(k); }
int putBatch(eQX *db, void *ctx) {
  auto *b = static_cast<Batch *>(ctx);
  for (int k = 0; k < b->n; k++)
    if (!eqx::kv::put(db, keyOf((*b->rng)()), "value-" + std::to_string(b->first + k))) return 0;
  return 1;
}

// One loopback round trip of 16 bytes over TCP, median of n.
double loopbackTrip(int port, int n) {
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 1) != 0) return -1;
  std::thread echo([ls, n] {
    const int s = accept(ls, nullptr, nullptr);
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char b[16];
    for (int k = 0; k < n; k++)
      if (recv(s, b, 16, MSG_WAITALL) != 16 || send(s, b, 16, 0) != 16) break;
    close(s);
  });
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
  std::vector<double> us;
  char b[16] = {};
  for (int k = 0; k < n; k++) {
    const auto t = Clock::now();
    if (send(c, b, 16, 0) != 16 || recv(c, b, 16, MSG_WAITALL) != 16) break;
    us.push_back(usSince(t));
  }
  close(c);
  echo.join();
  close(ls);
  return percentile(us, 0.5);
}

struct Figures {
  std::vector<double> single, cluster;
};

void report(const char *what, const Figures &f, double trip) {
  const double sm = percentile(f.single, 0.5), s99 = percentile(f.single, 0.99);
  const double cm = percentile(f.cluster, 0.5), c99 = percentile(f.cluster, 0.99);
  std::printf("| %s | %zu | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", what, f.single.size(), sm, s99, cm, c99, cm / (2 * sm + trip),
              c99 / (2 * s99 + trip));
}

// Finds of random loaded keys and a scan of every value through a
// read-only handle of path: ns per find, ns per row scanned.
std::pair<double, double> reads(const std::string &path, std::uint64_t seed, int rows, int finds) {
  eQX db{};
  if (eqx_open_v2(&db, path.c_str(), 1) != 0) return {-1, -1};
  std::mt19937_64 keys(seed);
  std::vector<std::string> all;
  for (int k = 0; k < rows; k++) all.push_back(keyOf(keys()));
  std::mt19937 pick(7);
  std::string v;
  int found = 0;
  auto t = Clock::now();
  for (int k = 0; k < finds; k++) found += eqx::kv::get(&db, all[pick() % all.size()], &v) == 1;
  const double find = usSince(t) * 1000 / finds;
  const std::uint8_t table = eqx_tableFind(&db, "kv");
  const std::uint64_t tbl = eqx_tableLoc(&db, table);
  eqx_iter it;
  std::uint64_t n = 0, bytes = 0;
  t = Clock::now();
  if (eqx_rlIterinit(&db, 0, table, &it) == 0)
    for (std::uint64_t rec; (rec = eqx_rlIterate(&it, table)) != 0; n++) {
      const char *s = eqx_dataGetS(&db, rec, tbl, 1);
      bytes += s != nullptr ? std::strlen(s) : 0;
    }
  const double scan = usSince(t) * 1000 / static_cast<double>(std::max<std::uint64_t>(n, 1));
  eqx_close_v2(&db);
  if (found != finds || n != static_cast<std::uint64_t>(rows)) std::fprintf(stderr, "reads: %d of %d found, %llu rows\n", found, finds, static_cast<unsigned long long>(n));
  if (bytes == 0) std::fprintf(stderr, "reads: no value read\n");  // and the values were read
  return {find, scan};
}
}  // namespace

int main(int argc, char **argv) {
  int commits = 200, rows = 100000, finds = 200000, port = 27100;
  unsigned segmentMiB = 0;  // libraft's default
  std::string dir = "/tmp/eqx-cluster-bench";
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string o = argv[k];
    if (o == "--commits") commits = std::atoi(argv[k + 1]);
    else if (o == "--rows") rows = std::atoi(argv[k + 1]);
    else if (o == "--finds") finds = std::atoi(argv[k + 1]);
    else if (o == "--dir") dir = argv[k + 1];
    else if (o == "--port") port = std::atoi(argv[k + 1]);
    else if (o == "--segment-mb") segmentMiB = static_cast<unsigned>(std::atoi(argv[k + 1]));
    else return std::fprintf(stderr, "eqx-cluster-bench: unknown option %s\n", o.c_str()), 2;
  }
  eqx_logSet(stderr, 200);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The single node: a file and its writer.
  const std::string single = dir + "/single.eqx";
  eQX *one = eqx_open(single.c_str());
  // The cluster: three nodes in this process, each on its own loop thread.
  std::string peers;
  for (int i = 1; i <= 3; i++) peers += (i > 1 ? "," : "") + std::to_string(i) + "=127.0.0.1:" + std::to_string(port + i);
  eqx_cluster *node[4] = {};
  std::string files[4];
  for (int i = 1; i <= 3; i++) {
    files[i] = dir + "/node" + std::to_string(i) + ".eqx";
    const std::string addr = "127.0.0.1:" + std::to_string(port + i);
    eqx_clusterConfig cfg{};
    cfg.id = static_cast<std::uint64_t>(i);
    cfg.data = files[i].c_str();
    cfg.address = addr.c_str();
    cfg.peers = peers.c_str();
    cfg.segmentMiB = segmentMiB;
    char err[256];
    node[i] = eqx_clusterOpen(&cfg, err, sizeof err);
    if (node[i] == nullptr) return std::fprintf(stderr, "eqx-cluster-bench: %s\n", err), 1;
  }
  int leader = 0;
  for (int wait = 0; wait < 400 && leader == 0; wait++) {
    for (int i = 1; i <= 3; i++) {
      eqx_clusterInfo info;
      if (eqx_clusterStatus(node[i], &info) == 0 && info.role == 3) leader = i;
    }
    if (leader == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (leader == 0) return std::fprintf(stderr, "eqx-cluster-bench: no leader\n"), 1;
  const int follower = leader % 3 + 1;
  const double trip = loopbackTrip(port + 10, 2000);
  std::printf("three nodes on loopback, leader %d, Raft's segments %u MiB; a loopback round trip %.0f us (median)\n\n", leader,
              segmentMiB != 0 ? segmentMiB : 8, trip);
  std::printf("| commit | rounds | single median us | single p99 us | cluster median us | cluster p99 us | median / (2 single + trip) | p99 / (2 single + trip) |\n"
              "|---|---|---|---|---|---|---|---|\n");
  std::mt19937_64 rng1(1), rngC(1);
  int serial = 0;
  for (int size : {1, 1000}) {
    Figures f;
    const int rounds = size == 1 ? commits : std::max(commits / 10, 10);
    for (int r = 0; r < rounds; r++) {
      Batch b1{serial, size, &rng1}, bc{serial, size, &rngC};
      serial += size;
      auto t = Clock::now();
      eqx_txBegin(one);
      putBatch(one, &b1);
      if (eqx_txCommit(one) != 0 || eqx_sync(one) != 0) return std::fprintf(stderr, "single commit failed\n"), 1;
      f.single.push_back(usSince(t));
      char why[256];
      t = Clock::now();
      const int outcome = eqx_clusterWrite(node[leader], putBatch, &bc, why, sizeof why);
      if (outcome != EQX_CLUSTER_COMMITTED) return std::fprintf(stderr, "cluster commit: %d %s\n", outcome, why), 1;
      f.cluster.push_back(usSince(t));
    }
    report(size == 1 ? "1 insert" : "1,000 inserts", f, trip);
  }
  // Load the same keys on both up to rows, then read.
  for (int loaded = serial; loaded < rows; loaded += 1000) {
    const int n = std::min(1000, rows - loaded);
    Batch b1{loaded, n, &rng1}, bc{loaded, n, &rngC};
    eqx_txBegin(one);
    putBatch(one, &b1);
    eqx_txCommit(one);
    eqx_sync(one);
    char why[256];
    if (eqx_clusterWrite(node[leader], putBatch, &bc, why, sizeof why) != EQX_CLUSTER_COMMITTED) return std::fprintf(stderr, "load: %s\n", why), 1;
  }
  const int total = std::max(rows, serial);
  // The follower applies what the leader acknowledged within a heartbeat.
  eqx_clusterInfo lead, fol;
  eqx_clusterStatus(node[leader], &lead);
  for (int wait = 0; wait < 400; wait++) {
    eqx_clusterStatus(node[follower], &fol);
    if (fol.commit >= lead.commit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (eqx_clusterSync(node[follower]) != 0) return std::fprintf(stderr, "eqx-cluster-bench: the follower's sync failed\n"), 1;  // what it applied, its file holds
  std::printf("\n%d keys; reads through a read-only handle (ns)\n\n| file | find | scan, a row |\n|---|---|---|\n", total);
  // Five rounds in turns, and their medians: the host moves single rounds
  // by a quarter now and then.
  std::vector<double> sf, ss, cf, cs;
  for (int round = 0; round < 5; round++) {
    const auto s = reads(single, 1, total, finds), c = reads(files[follower], 1, total, finds);
    std::printf("| single node | %.0f | %.1f |\n| follower %d | %.0f | %.1f |\n", s.first, s.second, follower, c.first, c.second);
    sf.push_back(s.first), ss.push_back(s.second), cf.push_back(c.first), cs.push_back(c.second);
  }
  const double msf = percentile(sf, 0.5), mss = percentile(ss, 0.5), mcf = percentile(cf, 0.5), mcs = percentile(cs, 0.5);
  std::printf("| medians: follower / single | %.2f (%.0f / %.0f) | %.2f (%.1f / %.1f) |\n", mcf / msf, mcf, msf, mcs / mss, mcs, mss);
  for (int i = 1; i <= 3; i++) eqx_clusterClose(node[i]);
  eqx_close(one);
  std::filesystem::remove_all(dir);
  return 0;
}
