// cluster/cluster: a node of a replicated database: Raft over libuv on a
// thread of its own, and the calls other threads make of it.
#include "eqx_cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <uv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "machine.h"
#include "peers.h"

namespace {
// Cuts a text that does not fit and still ends it with a zero byte: with len 8, "not leader"
// arrives as "not lea". A null buffer or a length of 0 is left alone, so callers may decline the
// text.
void copyOut(char *to, std::size_t len, const std::string &text) {
  if (to != nullptr && len > 0) std::snprintf(to, len, "%s", text.c_str());
}

// The peer list into a configuration of voters: false with *why.
bool parsePeers(const char *peers, raft_configuration *conf, std::string *why) {
  // The text is parsed whole before conf is touched. If Raft then refuses one peer, conf keeps the
  // peers added before it; the caller closes it either way.
  std::vector<std::pair<std::uint64_t, std::string>> voters;
  if (!eqx::cluster::parsePeers(peers, &voters, why)) return false;
  for (const auto &[id, address] : voters) {
    const int rv = raft_configuration_add(conf, id, address.c_str(), RAFT_VOTER);
    if (rv != 0) return *why = "peer " + std::to_string(id) + "=" + address + ": " + raft_strerror(rv), false;
  }
  // A list can parse without error and still name nobody, and a cluster of no voters could never
  // elect a leader.
  if (conf->n == 0) return *why = "no peers", false;
  return true;
}
}  // namespace

// One node. Once its thread runs, the loop, Raft and the machine belong to that thread alone;
// other threads reach them through closures in inbox. eqx_clusterOpen uses them directly before
// the thread starts, eqx_clusterClose after it has joined.
struct eqx_cluster {
  uv_loop_t loop{};
  uv_async_t wake{};
  uv_check_t turn{};  // after each turn of the loop: the next queued write starts
  uv_timer_t flush{};  // laid entries are synced within Machine::kFlushMs, busy or idle
  std::thread thread;
  std::mutex m;
  std::deque<std::function<void()>> inbox;
  bool closing = false;  // under m: nothing more is posted
  raft_uv_transport transport{};
  raft_io io{};
  raft node{};
  eqx::cluster::Machine machine;
  std::string path, dir, address;
  // The TCP transport's own calls, wrapped so that every connection it
  // makes or takes sends at once (no Nagle delay behind a delayed ACK,
  // some 40 ms on a small message).
  int (*listenCall)(raft_uv_transport *, raft_uv_accept_cb) = nullptr;
  int (*connectCall)(raft_uv_transport *, raft_uv_connect *, raft_id, const char *, raft_uv_connect_cb) = nullptr;
  // Raft's own accept callback, kept by listenNoDelay and called once the new connection is set
  // up.
  raft_uv_accept_cb accepted = nullptr;

  // Runs f on the node's thread; false once the node is closing.
  bool post(std::function<void()> f) {
    // The lock covers the test, the push and the wake-up together. Were the wake-up sent after
    // unlocking, a close could slip in between and the signal would go to a handle already closed.
    std::lock_guard<std::mutex> g(m);
    if (closing) return false;
    inbox.push_back(std::move(f));
    uv_async_send(&wake);
    return true;
  }
  // Runs f on the node's thread and waits for it.
  template <class T>
  bool call(std::function<T()> f, T *out) {
    // The closure refers to this frame, which holds because the caller blocks until the result is
    // there. Calling this from the node's own thread would wait forever on work that only that
    // thread can do.
    std::promise<T> p;
    std::future<T> done = p.get_future();
    if (!post([&] { p.set_value(f()); })) return false;
    *out = done.get();
    return true;
  }
  static void onWake(uv_async_t *a) {
    auto *c = static_cast<eqx_cluster *>(a->data);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> g(c->m);
      // libuv may merge several wake-ups into one, so the whole queue is taken each time. The
      // closures run after the lock is dropped: they may take long, and one that posts again would
      // otherwise deadlock on m.
      work.swap(c->inbox);
    }
    for (auto &f : work) f();
  }
};

namespace {
// A membership change under way. It lives on the stack of change(), which waits on done, and
// req.data points back to it so that Raft's callbacks can find it.
struct Change {
  raft_change req{};
  std::promise<std::string> done;  // "" when made
  eqx_cluster *c = nullptr;
  std::uint64_t id = 0;
};

// The node a transport is of, and a connect request's own callback: nodes
// of one process share these.
std::mutex g_connectLock;
// Filled by eqx_clusterOpen before it swaps in the wrapped calls, and emptied by release.
std::map<raft_uv_transport *, eqx_cluster *> g_owners;
std::map<raft_uv_connect *, raft_uv_connect_cb> g_connecting;

eqx_cluster *owner(raft_uv_transport *t) {
  std::lock_guard<std::mutex> g(g_connectLock);
  // The lock ends with this function, so callers go on into the transport without holding it. at()
  // throws for a transport that was not registered.
  return g_owners.at(t);
}
// Once its loop has ended.
void release(eqx_cluster *c) {
  {
    std::lock_guard<std::mutex> g(g_connectLock);
    // The entry goes before the node is freed, so the map holds no dangling pointer. Erasing a
    // missing key does nothing, which lets the early failures in eqx_clusterOpen come here too.
    g_owners.erase(&c->transport);
  }
  delete c;
}
void noDelay(uv_stream_s *stream) {
  if (stream != nullptr && stream->type == UV_TCP) uv_tcp_nodelay(reinterpret_cast<uv_tcp_t *>(stream), 1);
}
// The transport takes a plain function pointer, so the lambda can capture nothing. Raft's callback
// is therefore stored in the node and found again through the transport.
int listenNoDelay(raft_uv_transport *t, raft_uv_accept_cb cb) {
  owner(t)->accepted = cb;
  return owner(t)->listenCall(t, [](raft_uv_transport *tt, raft_id id, const char *address, uv_stream_s *stream) {
    noDelay(stream);
    owner(tt)->accepted(tt, id, address, stream);
  });
}

int connectNoDelay(raft_uv_transport *t, raft_uv_connect *req, raft_id id, const char *address, raft_uv_connect_cb cb) {
  {
    std::lock_guard<std::mutex> g(g_connectLock);
    // Recorded before the connect starts, so the callback finds its entry however soon it runs.
    g_connecting[req] = cb;
  }
  const int rv = owner(t)->connectCall(t, req, id, address, [](raft_uv_connect *r, uv_stream_s *stream, int status) {
    raft_uv_connect_cb was = nullptr;
    {
      std::lock_guard<std::mutex> g(g_connectLock);
      const auto it = g_connecting.find(r);
      if (it == g_connecting.end()) return;
      was = it->second;
      // Taken out before the callback is called, and that call is made without the lock: Raft may
      // use the same request for a new connect from inside it.
      g_connecting.erase(it);
    }
    if (status == 0) noDelay(stream);
    was(r, stream, status);
  });
  if (rv != 0) {
    std::lock_guard<std::mutex> g(g_connectLock);
    // A connect that fails to start gets no callback, so its entry is removed here.
    g_connecting.erase(req);
  }
  return rv;
}

// Runs when Raft has finished closing. The loop ends only when no handle is left open, so the
// transport, the I/O and all three handles of the node must be closed here, or uv_run would not
// return.
void closeRaft(raft *r) {
  auto *c = static_cast<eqx_cluster *>(r->data);
  raft_uv_close(&c->io);
  raft_uv_tcp_close(&c->transport);
  uv_close(reinterpret_cast<uv_handle_t *>(&c->wake), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&c->turn), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&c->flush), nullptr);
}

bool makeDir(const std::string &dir, std::string *why) {
  // A directory left by an earlier run is the normal case on a restart. Only the last part of the
  // path is made; a missing parent is an error.
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *why = "cannot make " + dir + ": " + std::strerror(errno);
  return false;
}
}  // namespace

extern "C" {

// Starts a node and returns it, or null with the reason in err. Everything is set up on the
// calling thread; the node's thread starts last, when nothing can fail any more.
eqx_cluster *eqx_clusterOpen(const eqx_clusterConfig *cfg, char *err, std::size_t errlen) {
  std::string why;
  if (cfg == nullptr || cfg->id == 0 || cfg->data == nullptr || cfg->address == nullptr) {
    copyOut(err, errlen, "a node needs an id, a file and an address");
    return nullptr;
  }
  if (cfg->segmentMiB > 1024) {
    copyOut(err, errlen, "Raft's log segments are 1 to 1024 MiB");
    return nullptr;
  }
  // A peer that goes away mid-write would kill the process with SIGPIPE
  // (libuv writes to sockets without MSG_NOSIGNAL).
  struct sigaction pipeAction {};
  // Only the default action is replaced; a handler the host program has installed stays.
  if (sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && pipeAction.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  auto *c = new eqx_cluster;
  c->path = cfg->data;
  // Without a directory of its own, Raft's state sits beside the database: data.eqx gives
  // data.eqx-raft.
  c->dir = cfg->raftDir != nullptr ? cfg->raftDir : c->path + "-raft";
  c->address = cfg->address;
  raft_configuration conf;
  raft_configuration_init(&conf);
  // A node without a peer list does not bootstrap: it starts with no configuration and waits until
  // a running cluster adds it.
  const bool join = cfg->peers == nullptr || cfg->peers[0] == '\0';
  const auto failed = [&](const std::string &text) {
    raft_configuration_close(&conf);
    copyOut(err, errlen, text);
    return nullptr;
  };
  // The steps stop at the first failure, which leaves its reason in why. The loop does not exist
  // yet, so release is enough to undo them.
  if ((!join && !parsePeers(cfg->peers, &conf, &why)) || !makeDir(c->dir, &why) || !c->machine.open(c->path, &why)) {
    release(c);
    return failed(why);
  }
  uv_loop_init(&c->loop);
  // From here rv carries the first error: each later step runs only while it is 0, and one branch
  // below cleans up for all of them.
  int rv = raft_uv_tcp_init(&c->transport, &c->loop);
  if (rv == 0) {
    {
      std::lock_guard<std::mutex> g(g_connectLock);
      g_owners[&c->transport] = c;
    }
    // The transport's own calls are saved before they are overwritten, and this happens before
    // raft_uv_init is given the transport, so Raft only ever connects through the wrappers.
    c->listenCall = c->transport.listen;
    c->connectCall = c->transport.connect;
    c->transport.listen = listenNoDelay;
    c->transport.connect = connectNoDelay;
  }
  if (rv == 0) rv = raft_uv_init(&c->io, &c->loop, c->dir.c_str(), &c->transport);
  // A damaged segment of Raft's log stops the node: moved aside, it would
  // take entries this node acknowledged with it.
  if (rv == 0) raft_uv_set_auto_recovery(&c->io, false);
  // MiB to bytes: 8 becomes 8 << 20 = 8,388,608. With 0 the library keeps its own size.
  if (rv == 0 && cfg->segmentMiB != 0) raft_uv_set_segment_size(&c->io, static_cast<std::size_t>(cfg->segmentMiB) << 20);
  if (rv == 0) rv = raft_init(&c->node, &c->io, c->machine.fsm(), cfg->id, cfg->address);
  if (rv != 0) {
    why = std::string("cannot start Raft: ") + raft_strerror(rv);
    uv_loop_close(&c->loop);
    release(c);
    return failed(why);
  }
  // closeRaft finds the node through this pointer.
  c->node.data = c;
  // A setting of 0 means the default. The defaults allow ten heartbeats of 100 ms within one
  // election timeout of 1,000 ms, so a single lost heartbeat does not start an election.
  raft_set_election_timeout(&c->node, cfg->electionMs != 0 ? cfg->electionMs : 1000);
  raft_set_heartbeat_timeout(&c->node, cfg->heartbeatMs != 0 ? cfg->heartbeatMs : 100);
  raft_set_snapshot_threshold(&c->node, cfg->snapshotThreshold != 0 ? cfg->snapshotThreshold : 1024);
  raft_set_snapshot_trailing(&c->node, cfg->snapshotTrailing != 0 ? cfg->snapshotTrailing : 128);
  // A node that was cut off first asks whether it could win before it raises its term, so its
  // return does not unseat a working leader.
  raft_set_pre_vote(&c->node, true);
  if (!join) {
    rv = raft_bootstrap(&c->node, &conf);
    if (rv == RAFT_CANTBOOTSTRAP) rv = 0;  // Raft's directory holds a state already
  }
  if (rv == 0) rv = raft_start(&c->node);
  raft_configuration_close(&conf);
  // The handles are set up even when rv is already an error, because closeRaft closes all of them
  // on the failure path below.
  c->wake.data = c;
  uv_async_init(&c->loop, &c->wake, eqx_cluster::onWake);
  c->turn.data = c;
  uv_check_init(&c->loop, &c->turn);
  c->flush.data = c;
  uv_timer_init(&c->loop, &c->flush);
  uv_check_start(&c->turn, [](uv_check_t *h) {
    auto *n = static_cast<eqx_cluster *>(h->data);
    n->machine.poll(&n->node);
    // A timer already running is left as it is. Restarting it on every turn would push the sync
    // back for as long as the loop stays busy.
    if (n->machine.pending() && uv_is_active(reinterpret_cast<uv_handle_t *>(&n->flush)) == 0)
      uv_timer_start(&n->flush, [](uv_timer_t *t) {
        // The loop's clock and the machine's may differ by a tick: the
        // group is due when its timer fires, whatever due() would say.
        auto *m = static_cast<eqx_cluster *>(t->data);
        m->machine.flush();
        m->machine.poll(&m->node);
      }, eqx::cluster::Machine::kFlushMs, 0);
  });
  if (rv != 0) {
    why = std::string("cannot start Raft: ") + raft_strerror(rv) + " (" + raft_errmsg(&c->node) + ")";
    raft_close(&c->node, closeRaft);
    // No thread runs the loop yet, so this one runs it until the closing callbacks are done.
    // Freeing the node earlier would pull the handles from under libuv.
    uv_run(&c->loop, UV_RUN_DEFAULT);
    uv_loop_close(&c->loop);
    release(c);
    // conf is closed already at this point, so failed(), which closes it, is not used.
    copyOut(err, errlen, why);
    return nullptr;
  }
  c->thread = std::thread([c] { uv_run(&c->loop, UV_RUN_DEFAULT); });
  return c;
}

void eqx_clusterClose(eqx_cluster *c) {
  if (c == nullptr) return;
  {
    // The last thing posted: nothing may reach the wake handle once Raft
    // has closed it.
    std::lock_guard<std::mutex> g(c->m);
    // Pushed directly, under the same lock that sets closing: whatever was posted before still
    // runs first, and whatever comes later is refused by post.
    c->inbox.push_back([c] {
      c->machine.cancel("the node is closing");
      raft_close(&c->node, closeRaft);
    });
    c->closing = true;
    uv_async_send(&c->wake);
  }
  // Returns once closeRaft's handles are closed and the loop has run out. Only then may this
  // thread touch the loop and the machine again.
  c->thread.join();
  uv_loop_close(&c->loop);
  c->machine.close();
  release(c);
}

int eqx_clusterWrite(eqx_cluster *c, eqx_clusterWriteFn fn, void *ctx, char *why, std::size_t whylen) {
  // Blocks until the machine reports an outcome. The closures refer to this frame, so the outcome
  // callback has to come exactly once: without it the caller would hang.
  std::promise<std::pair<int, std::string>> p;
  std::future<std::pair<int, std::string>> done = p.get_future();
  const bool posted = c->post([&] {
    c->machine.write(&c->node, [fn, ctx](eQX *db) { return fn(db, ctx) != 0; },
                     [&p](int outcome, const std::string &text) { p.set_value({outcome, text}); });
  });
  if (!posted) return copyOut(why, whylen, "the node is closing"), EQX_CLUSTER_NOTLEADER;
  const auto [outcome, text] = done.get();
  copyOut(why, whylen, text);
  return outcome;
}

int eqx_clusterStatus(eqx_cluster *c, eqx_clusterInfo *out) {
  eqx_clusterInfo info{};
  // All fields are read in one closure on the node's thread, so they describe the same moment.
  const bool asked = c->call<eqx_clusterInfo>(
      [c] {
        eqx_clusterInfo i{};
        const char *addr = nullptr;
        raft_id leader = 0;
        raft_leader(&c->node, &leader, &addr);
        i.role = raft_state(&c->node);
        i.leader = leader;
        // The address belongs to Raft and may change with the next leader, so it is copied while
        // still on the node's thread. It is empty when no leader is known.
        copyOut(i.leaderAddress, sizeof i.leaderAddress, addr != nullptr ? addr : "");
        const eqx::replica::Position pos = c->machine.position();
        i.cluster = pos.cluster;
        i.commit = pos.commit;
        i.applied = raft_last_applied(&c->node);
        i.refused = c->machine.refused();
        i.restored = c->machine.restored();
        i.halted = c->machine.halted() ? 1 : 0;
        copyOut(i.problem, sizeof i.problem, c->machine.problem());
        return i;
      },
      &info);
  *out = info;
  // When the node is closing, the caller gets -1 and a zeroed structure.
  return asked ? 0 : -1;
}

const char *eqx_clusterPath(eqx_cluster *c) { return c->path.c_str(); }

int eqx_clusterSync(eqx_cluster *c) {
  std::promise<bool> p;
  std::future<bool> done = p.get_future();
  // A node that is closing and a sync that failed both give -1.
  if (!c->post([c, &p] { c->machine.sync([&p](bool ok) { p.set_value(ok); }); })) return -1;
  return done.get() ? 0 : -1;
}

namespace {
void changeDone(raft_change *req, int status) {
  auto *ch = static_cast<Change *>(req->data);
  // The text is complete before the promise is set. Setting it wakes change(), which may return
  // and end the life of ch, so nothing may use ch afterwards.
  ch->done.set_value(status == 0 ? "" : std::string(raft_strerror(status)) + ": " + raft_errmsg(&ch->c->node));
}
void addedDone(raft_change *req, int status) {
  auto *ch = static_cast<Change *>(req->data);
  if (status != 0) return changeDone(req, status);
  // A spare first, then a voter: Raft catches it up before it votes.
  const int rv = raft_assign(&ch->c->node, &ch->req, ch->id, RAFT_VOTER, changeDone);
  // The new node has been added by now: a failure here reports an error but leaves it in the
  // configuration as a spare.
  if (rv != 0) ch->done.set_value(raft_strerror(rv));
}

// Posts one membership change and waits for its end. start returns Raft's code: 0 means that a
// callback will set done, anything else that none will come, so done is set here. An empty text
// stands for success.
int change(eqx_cluster *c, char *why, std::size_t whylen, const std::function<int(Change *)> &start) {
  Change ch;
  ch.c = c;
  ch.req.data = &ch;
  std::future<std::string> done = ch.done.get_future();
  if (!c->post([&] {
        const int rv = start(&ch);
        if (rv != 0) ch.done.set_value(std::string(raft_strerror(rv)) + ": " + raft_errmsg(&c->node));
      }))
    return copyOut(why, whylen, "the node is closing"), -1;
  const std::string text = done.get();
  copyOut(why, whylen, text);
  return text.empty() ? 0 : -1;
}
}  // namespace

int eqx_clusterAdd(eqx_cluster *c, std::uint64_t id, const char *address, char *why, std::size_t whylen) {
  const std::string addr = address != nullptr ? address : "";
  return change(c, why, whylen, [&](Change *ch) {
    ch->id = id;
    return raft_add(&c->node, &ch->req, id, addr.c_str(), addedDone);
  });
}

int eqx_clusterRemove(eqx_cluster *c, std::uint64_t id, char *why, std::size_t whylen) {
  return change(c, why, whylen, [&](Change *ch) { return raft_remove(&c->node, &ch->req, id, changeDone); });
}

int eqx_clusterTransfer(eqx_cluster *c, std::uint64_t id) {
  struct Move {
    struct raft_transfer req{};
    std::promise<void> done;
  } mv;
  mv.req.data = &mv;
  std::future<void> done = mv.done.get_future();
  int rv = 0;
  if (!c->post([&] {
        // Raft's callback carries no status: it tells that the attempt is over, not that it
        // worked. The role is therefore asked for afterwards, and a node that still leads counts
        // as a failure.
        rv = raft_transfer(&c->node, &mv.req, id, [](struct raft_transfer *req) { static_cast<Move *>(req->data)->done.set_value(); });
        if (rv != 0) mv.done.set_value();
      }))
    return -1;
  done.wait();
  int role = 0;
  c->call<int>([c] { return raft_state(&c->node); }, &role);
  return rv == 0 && role != RAFT_LEADER ? 0 : -1;
}

}  // extern "C"
