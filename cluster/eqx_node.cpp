// eqx-node: one node of a replicated eQX file keeping the table "kv", and the
// client commands that ask a node (put, get, status, add, remove).
//
// A node takes clients on HOST:PORT and runs Raft on HOST:PORT+1. A client's
// request is one frame: an operation byte, then two byte strings (a 32-bit
// little-endian length each, then the bytes); the answer is a status byte
// and one byte string.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eqx_cluster.h"
#include "kv.h"
#include "peers.h"

namespace {
using eqx::cluster::splitAddress;
using eqx::cluster::withPort;
// Both ends keep these limits, 65536 bytes for a key and 16777216 for a value: main checks them
// before it sends, and serveClient passes them to recvString.
constexpr std::uint32_t kMaxKey = 64 << 10, kMaxValue = 16 << 20;
// The first byte of an answer. With kRedirect the string after it is the leader's client address,
// or empty when the client should ask again; with kUnknown and kError it is the reason.
enum : std::uint8_t { kOk = 0, kAbsent = 1, kRedirect = 2, kUnknown = 3, kError = 4 };

// Returns 2 so that a caller can hand it straight back as the exit status; a null why prints the
// help alone.
int usage(const char *why) {
  if (why != nullptr) std::fprintf(stderr, "eqx-node: %s\n", why);
  std::fprintf(stderr,
               "usage: eqx-node serve --id N --data FILE --listen HOST:PORT --peers 1=HOST:PORT,2=HOST:PORT,...\n"
               "                      [--join] [--raft-dir DIR] [--snapshot-every N] [--segment-mb N]\n"
               "       eqx-node put HOST:PORT KEY VALUE\n"
               "       eqx-node get HOST:PORT KEY\n"
               "       eqx-node status HOST:PORT\n"
               "       eqx-node add HOST:PORT ID NODE_HOST:NODE_PORT\n"
               "       eqx-node remove HOST:PORT ID\n"
               "A node takes clients on PORT and runs Raft on PORT+1.\n");
  return 2;
}

// Whole reads and writes of a socket.
bool sendAll(int fd, const void *p, std::size_t n) {
  const auto *b = static_cast<const char *>(p);
  while (n > 0) {
    // With MSG_NOSIGNAL a peer that has closed its end gives an error here instead of a SIGPIPE.
    // One send may take only part of the bytes, so the loop moves on by what was taken.
    const ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}
// True only when all n bytes came. A peer that closes early (recv gives 0) and a receive timeout
// both end in false, and the bytes read so far mean nothing.
bool recvAll(int fd, void *p, std::size_t n) {
  auto *b = static_cast<char *>(p);
  while (n > 0) {
    const ssize_t r = recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool sendString(int fd, const std::string &s) {
  std::uint8_t len[4];
  const auto n = static_cast<std::uint32_t>(s.size());
  // Lowest byte first: a length of 300 goes out as 44, 1, 0, 0, and recvString puts it together
  // again as 44 + 1 * 256.
  for (int k = 0; k < 4; k++) len[k] = static_cast<std::uint8_t>(n >> (8 * k));
  return sendAll(fd, len, 4) && sendAll(fd, s.data(), s.size());
}
// A string of at most max bytes: false for a longer one (never read).
bool recvString(int fd, std::string *s, std::uint32_t max) {
  std::uint8_t len[4];
  if (!recvAll(fd, len, 4)) return false;
  // The top byte is widened before its shift: as a plain int, a value of 128 or more moved up by
  // 24 would run into the sign bit.
  const std::uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<std::uint32_t>(len[3]) << 24;
  // Tested before the resize, so a length on the wire cannot make the string grow past max. The
  // unread bytes stay in the stream, which leaves the connection unusable for another frame; the
  // callers close it.
  if (n > max) return false;
  s->resize(n);
  return recvAll(fd, s->data(), n);
}

int connectTo(const std::string &address) {
  std::string host;
  unsigned port = 0;
  if (!splitAddress(address, &host, &port)) return -1;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // A node that does not answer in 3 s (stopped, cut off) is given up: put
  // tries another way within its 10 s. The send timeout bounds connect
  // too: a host whose packets are dropped would hold it for the kernel's
  // SYN retries (about two minutes).
  const timeval tv{3, 0};
  // Tries the resolved addresses in turn and stops at the first that connects. A failed connect
  // closes its socket and sets fd back to -1, which keeps the loop going and is also the result
  // when none is left.
  for (addrinfo *a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) close(fd), fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    // A request goes out in several small sends; without TCP_NODELAY the later ones could wait for
    // the peer to acknowledge the earlier.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// One request to one node: false when it could not be asked.
bool ask(const std::string &address, char op, const std::string &a, const std::string &b, std::uint8_t *status, std::string *reply) {
  const int fd = connectTo(address);
  if (fd < 0) return false;
  // The order is the frame's order. False can also mean that the request arrived but its answer
  // did not come in time, so a caller must not conclude that the node did nothing.
  const bool ok = sendAll(fd, &op, 1) && sendString(fd, a) && sendString(fd, b) && recvAll(fd, status, 1) && recvString(fd, reply, kMaxValue);
  close(fd);
  return ok;
}

// ---- the node ---------------------------------------------------------------

std::atomic<bool> g_stop{false};
// The handler writes a byte here and serve polls the read end. A signal that lands between the
// test of g_stop and the poll still wakes the loop, because the byte is waiting in the pipe.
int g_stopPipe[2] = {-1, -1};
void onSignal(int) {
  g_stop = true;
  const char c = 1;
  if (write(g_stopPipe[1], &c, 1) < 0) {
  }
}

// One Node is shared by all client threads. serve fills cluster and clients before it starts the
// first thread and they are only read after that; reader and readerOpen change only under
// readerLock.
struct Node {
  eqx_cluster *cluster = nullptr;
  std::map<std::uint64_t, std::string> clients;  // id -> client address, from --peers
  std::mutex readerLock;
  eQX reader{};
  bool readerOpen = false;

  // A node that is not in --peers, such as one added later, has no entry in the map; its client
  // port is then taken as one below its Raft port, HOST:7001 giving HOST:7000.
  std::string clientOf(std::uint64_t id, const std::string &raftAddress) {
    const auto it = clients.find(id);
    return it != clients.end() ? it->second : withPort(raftAddress, -1);
  }
  // The value from this node's own replica, through a reader of its file.
  std::uint8_t get(const std::string &key, std::string *value) {
    // What this node applied, its file holds: a put answered here reads back.
    if (eqx_clusterSync(cluster) != 0) return *value = "cannot sync the replica", kError;
    // Taken after the sync, so a get that waits there for a write in flight does not hold up
    // others at the lock. It covers the refresh and the lookup together, since the threads share
    // one reader.
    std::lock_guard<std::mutex> g(readerLock);
    // The first get opens the reader and later ones reuse it. A failed open leaves readerOpen
    // false, so the next get starts over from a cleared handle.
    if (!readerOpen) {
      reader = eQX{};
      if (eqx_open_v2(&reader, eqx_clusterPath(cluster), 1) != 0) return *value = "cannot open the replica", kError;
      readerOpen = true;
    }
    // The open reader keeps its earlier view of the file until it is refreshed; without this step
    // the entries just synced would not be seen.
    if (eqx_refresh(&reader) < 0) return *value = "cannot refresh the replica", kError;
    const int got = eqx::kv::get(&reader, key, value);
    return got == 1 ? kOk : got == 0 ? kAbsent : (*value = "the kv table is damaged", kError);
  }
  std::uint8_t put(const std::string &key, const std::string &value, std::string *reply) {
    // A lambda can become a plain C function pointer only when it captures nothing, so the key and
    // value travel through ctx. Pointers into this frame are enough, because eqx_clusterWrite
    // blocks until the outcome.
    struct Kv {
      const std::string *k, *v;
    } kv{&key, &value};
    char why[256] = "";
    const int outcome = eqx_clusterWrite(
        cluster, [](eQX *db, void *ctx) {
          auto *p = static_cast<Kv *>(ctx);
          // A failed put returns 0, which aborts the transaction; the client then gets kError with
          // the reason.
          return eqx::kv::put(db, *p->k, *p->v) ? 1 : 0;
        },
        &kv, why, sizeof why);
    if (outcome == EQX_CLUSTER_COMMITTED) return kOk;
    // The status is read after the refusal, and this node may have become leader in between. The
    // role test then leaves the reply empty, so the client asks again instead of being sent to an
    // address for this same node.
    if (outcome == EQX_CLUSTER_NOTLEADER) {
      eqx_clusterInfo info;
      eqx_clusterStatus(cluster, &info);
      *reply = info.leader != 0 && info.role != 3 ? clientOf(info.leader, info.leaderAddress) : "";
      return kRedirect;
    }
    *reply = why;
    // Kept apart from kError because the client's put repeats after kUnknown but gives up after
    // kError.
    return outcome == EQX_CLUSTER_UNKNOWN ? kUnknown : kError;
  }
  std::string status() {
    eqx_clusterInfo i;
    if (eqx_clusterStatus(cluster, &i) != 0) return "role closing\n";
    static const char *const roles[] = {"unavailable", "follower", "candidate", "leader"};
    std::string s = std::string("role ") + roles[i.role >= 0 && i.role <= 3 ? i.role : 0] + "\n";
    s += "leader " + std::to_string(i.leader) + "\n";
    s += "commit " + std::to_string(i.commit) + "\n";
    s += "applied " + std::to_string(i.applied) + "\n";
    s += "cluster " + std::to_string(i.cluster) + "\n";
    if (i.refused != 0) s += "refused " + std::to_string(i.refused) + "\n";
    if (i.restored != 0) s += "snapshots " + std::to_string(i.restored) + "\n";
    if (i.halted) s += "halted 1\n";
    if (i.problem[0] != '\0') s += std::string("problem ") + i.problem + "\n";
    return s;
  }
  // Serves one request per connection and owns fd, which it closes on every path. Both strings are
  // read whatever the operation, so a client must send them even when empty. st starts as kError,
  // so a failing branch only has to set the reply.
  void serveClient(int fd) {
    char op = 0;
    std::string a, b, reply;
    std::uint8_t st = kError;
    if (!recvAll(fd, &op, 1) || !recvString(fd, &a, kMaxKey) || !recvString(fd, &b, kMaxValue)) {
      reply = "a malformed request";
    } else if (op == 'P') {
      st = put(a, b, &reply);
    } else if (op == 'G') {
      st = get(a, &reply);
    } else if (op == 'S') {
      st = kOk, reply = status();
    } else if (op == 'A' || op == 'R') {
      char *end = nullptr;
      const unsigned long long id = std::strtoull(a.c_str(), &end, 10);
      char why[256] = "";
      // An empty string parses as 0 and is refused by the first test; "12x" stops at the x and is
      // refused by the second.
      if (id == 0 || *end != '\0') {
        reply = "not a node id: " + a;
      } else {
        // The client names the new node by its client address, and Raft needs the port above it:
        // HOST:7000 is added as HOST:7001. A removal ignores b.
        const int rv = op == 'A' ? eqx_clusterAdd(cluster, id, withPort(b, 1).c_str(), why, sizeof why) : eqx_clusterRemove(cluster, id, why, sizeof why);
        st = rv == 0 ? kOk : kError;
        reply = why;
      }
    } else {
      reply = "an unknown request";
    }
    if (sendAll(fd, &st, 1)) sendString(fd, reply);
    close(fd);
  }
};

int listenOn(const std::string &address, std::string *why) {
  std::string host;
  unsigned port = 0;
  splitAddress(address, &host, &port);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return *why = "cannot resolve " + host, -1;
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted node bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The message is built before close, which could change errno.
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    *why = "cannot listen on " + address + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

int serve(int argc, char **argv) {
  std::string id, data, listenAddr, peers, raftDir, snapshotEvery, segmentMb;
  bool join = false;
  for (int k = 2; k < argc; k++) {
    const std::string o = argv[k];
    // --join takes no value and gives null here, so it must be tested before the null case is
    // reported as an unknown option.
    std::string *to = o == "--id" ? &id : o == "--data" ? &data : o == "--listen" ? &listenAddr : o == "--peers" ? &peers : o == "--raft-dir" ? &raftDir : o == "--snapshot-every" ? &snapshotEvery : o == "--segment-mb" ? &segmentMb : nullptr;
    if (o == "--join") {
      join = true;
    } else if (to != nullptr && k + 1 < argc) {
      *to = argv[++k];
    } else {
      return usage(("serve: unknown option or a missing value: " + o).c_str());
    }
  }
  char *end = nullptr;
  const unsigned long long self = std::strtoull(id.c_str(), &end, 10);
  std::string host;
  unsigned port = 0;
  if (self == 0 || *end != '\0') return usage("serve: --id takes a node id, 1 or more");
  if (data.empty()) return usage("serve: --data takes the node's file");
  // A missing option stays 0, which the cluster reads as its default. A negative number wraps to a
  // huge one in strtoul and fails the range test.
  const unsigned long every = snapshotEvery.empty() ? 0 : std::strtoul(snapshotEvery.c_str(), &end, 10);
  if (!snapshotEvery.empty() && (*end != '\0' || every < 2 || every > 1000000))
    return usage("serve: --snapshot-every takes a number of entries, 2 to 1000000");
  const unsigned long segment = segmentMb.empty() ? 0 : std::strtoul(segmentMb.c_str(), &end, 10);
  if (!segmentMb.empty() && (*end != '\0' || segment < 1 || segment > 1024))
    return usage("serve: --segment-mb takes the size of Raft's log segments, 1 to 1024 MiB");
  if (!splitAddress(listenAddr, &host, &port)) return usage("serve: --listen takes HOST:PORT");
  if (peers.empty() && !join) return usage("serve: --peers names every node (or --join, to be added by a leader)");
  // Peers name client addresses; Raft's are one port up.
  Node node;
  std::string raftPeers, why;
  std::vector<std::pair<std::uint64_t, std::string>> peerList;
  if (!eqx::cluster::parsePeers(peers, &peerList, &why)) return usage(("serve: " + why).c_str());
  // One list feeds two uses: 1=A:7000,2=B:7000 is kept as it is for redirects and becomes
  // 1=A:7001,2=B:7001 for Raft.
  for (const auto &[pid, address] : peerList) {
    node.clients[pid] = address;
    raftPeers += (raftPeers.empty() ? "" : ",") + std::to_string(pid) + "=" + withPort(address, 1);
  }
  if (!join && node.clients.count(self) == 0) return usage("serve: --peers must name this node too");
  eqx_logSet(stderr, 200);
  // The pipe must exist before the handlers are installed, since onSignal writes to it.
  if (pipe(g_stopPipe) != 0) return std::perror("eqx-node: pipe"), 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Listening comes before the cluster opens, so a port already in use ends the start before the
  // data file is touched. Clients that connect meanwhile wait in the backlog.
  const int lfd = listenOn(listenAddr, &why);
  if (lfd < 0) return std::fprintf(stderr, "eqx-node: %s\n", why.c_str()), 1;
  const std::string raftAddr = withPort(listenAddr, 1);
  eqx_clusterConfig cfg{};
  cfg.id = self;
  cfg.data = data.c_str();
  cfg.raftDir = raftDir.empty() ? nullptr : raftDir.c_str();
  cfg.address = raftAddr.c_str();
  cfg.peers = join ? "" : raftPeers.c_str();
  cfg.snapshotThreshold = static_cast<unsigned>(every);
  // Half the snapshot interval is kept behind it: 1000 gives 500, 2 gives 1. A 0 is passed on only
  // when the option was left out, as it selects the default.
  cfg.snapshotTrailing = every == 0 ? 0 : static_cast<unsigned>(std::max<unsigned long>(every / 2, 1));
  cfg.segmentMiB = static_cast<unsigned>(segment);
  char err[256] = "";
  node.cluster = eqx_clusterOpen(&cfg, err, sizeof err);
  if (node.cluster == nullptr) return std::fprintf(stderr, "eqx-node: %s\n", err), 1;
  std::fprintf(stderr, "eqx-node: node %llu serving %s (Raft on %s)\n", self, listenAddr.c_str(), raftAddr.c_str());
  std::atomic<int> active{0};
  while (!g_stop) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
    // A signal can interrupt poll; going round again tests g_stop.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    const int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    // A silent client fails its read after 15 s; otherwise its thread would stay counted in active
    // and the wait at shutdown would not end.
    timeval tv{15, 0};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Counted here and not in the thread, so the shutdown wait cannot miss a thread that has not
    // begun to run. The threads are detached and use node and active by reference, so serve must
    // not return before the count is back to 0.
    active++;
    std::thread([&node, &active, cfd] {
      node.serveClient(cfd);
      active--;
    }).detach();
  }
  // The order of shutdown matters: no new clients, then wait for the running ones, which still use
  // the cluster and the reader, then close the reader, and the cluster last.
  close(lfd);
  while (active > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> g(node.readerLock);
    if (node.readerOpen) eqx_close_v2(&node.reader);
  }
  eqx_clusterClose(node.cluster);
  std::fprintf(stderr, "eqx-node: node %llu stopped\n", self);
  return 0;
}

// put: to the node given, then wherever it redirects, across elections, for
// up to 10 seconds; 0 only once a majority holds the write.
int put(const std::string &address, const std::string &key, const std::string &value) {
  // The limit is tested between attempts, so one already under way when it passes still finishes
  // and can succeed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string to = address, last = "no node answered";
  while (std::chrono::steady_clock::now() < until) {
    std::uint8_t st = kError;
    std::string reply;
    if (!ask(to, 'P', key, value, &st, &reply)) {
      last = "cannot reach " + to;
      // The node redirected to may be the one that went down, so the next try starts again from
      // the address the user gave.
      to = address;
    } else if (st == kOk) {
      return 0;
    } else if (st == kRedirect) {
      last = "no leader yet";
      to = reply.empty() ? address : reply;
      // A named leader is asked at once; only an empty redirect, seen during an election, falls
      // through to the pause.
      if (!reply.empty()) continue;
    } else if (st == kUnknown) {
      last = reply;  // a put again sets the same value: safe to repeat
    } else {
      return std::fprintf(stderr, "eqx-node: put refused: %s\n", reply.c_str()), 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "eqx-node: put not committed within 10 s: %s\n", last.c_str());
  return 1;
}

// Exit status 0 is success, 1 an absent key, 2 any other failure, so a script can tell a missing
// key from a node that did not answer.
int oneShot(const std::string &address, char op, const std::string &a, const std::string &b, bool print) {
  std::uint8_t st = kError;
  std::string reply;
  if (!ask(address, op, a, b, &st, &reply)) return std::fprintf(stderr, "eqx-node: cannot reach %s\n", address.c_str()), 2;
  if (st == kOk) {
    // Written by length, as a value may hold zero bytes. Only get needs a newline added; the lines
    // of a status end with their own.
    if (print) std::fwrite(reply.data(), 1, reply.size(), stdout), std::fputs(op == 'G' ? "\n" : "", stdout);
    return 0;
  }
  if (st == kAbsent) return 1;
  std::fprintf(stderr, "eqx-node: %s\n", reply.c_str());
  return 2;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage(nullptr);
  const std::string cmd = argv[1];
  std::string host;
  unsigned port = 0;
  // Goes before the address check below, because the second word of serve is an option and not
  // HOST:PORT.
  if (cmd == "serve") return serve(argc, argv);
  if (argc < 3 || !splitAddress(argv[2], &host, &port)) return usage((cmd + ": the second word is a node's HOST:PORT").c_str());
  if (cmd == "put" && argc == 5) {
    if (std::strlen(argv[3]) > kMaxKey || std::strlen(argv[4]) > kMaxValue) return usage("put: the key or the value is too long");
    return put(argv[2], argv[3], argv[4]);
  }
  if (cmd == "get" && argc == 4) return oneShot(argv[2], 'G', argv[3], "", true);
  if (cmd == "status" && argc == 3) return oneShot(argv[2], 'S', "", "", true);
  if (cmd == "add" && argc == 5) {
    // Only the form is checked; the address is sent as typed and the node works out the Raft port.
    if (!splitAddress(argv[4], &host, &port)) return usage("add: the node's address is HOST:PORT");
    return oneShot(argv[2], 'A', argv[3], argv[4], false);
  }
  if (cmd == "remove" && argc == 4) return oneShot(argv[2], 'R', argv[3], "", false);
  return usage(("unknown command or wrong arguments: " + cmd).c_str());
}
