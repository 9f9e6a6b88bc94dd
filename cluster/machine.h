// cluster/machine: a node's state machine under Raft: its replica's writer,
// the FSM callbacks Raft calls, and the leader's writes proposed as entries.
//
// Everything here runs on the thread that drives Raft (its loop, or a test's
// fixture): a write's function runs there inside a transaction, and the
// transaction stays open until Raft has applied its entry (then it is
// committed and synced) or given it up (then it is aborted; a later leader
// may still commit the entry, and every node then lays it alike).
#ifndef EQX_CLUSTER_MACHINE_H
#define EQX_CLUSTER_MACHINE_H

#include "raft_c.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "eQX/eqx.h"
#include "replica.h"

namespace eqx::cluster {

// A write's outcome (eqx_cluster.h gives the same numbers to callers).
enum Outcome : int {
  kCommitted = 0,   // on a majority, applied and durable on this node
  kNotLeader = 1,   // refused: this node is not the leader (nothing was proposed)
  kAborted = 2,     // the write's function gave up, or failed: nothing was proposed
  kUnknown = 3,     // proposed, then leadership was lost: it may commit or not
  kHalted = 4,      // this node cannot apply entries any more (its file failed)
};

class Machine {
 public:
  using WriteFn = std::function<bool(eQX *db)>;
  using DoneFn = std::function<void(int outcome, const std::string &why)>;

  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Opens (or creates) the node's file; false with *why.
  bool open(const std::string &path, std::string *why);
  void close();

  raft_fsm *fsm() { return &fsm_; }
  eQX *db() { return db_; }
  const std::string &path() const { return path_; }
  replica::Position position();
  bool halted() const { return halted_; }
  const std::string &problem() const { return problem_; }
  // Entries refused since open (malformed, of another cluster, ahead of
  // the file) and skipped (they followed an older commit).
  std::uint64_t refused() const { return refused_; }
  std::uint64_t skipped() const { return skipped_; }
  // Snapshots taken in (the file moved to a later commit by one).
  std::uint64_t restored() const { return restored_; }

  // Runs fn in a transaction on the writer once this node is a leader with
  // every earlier entry applied, proposes the entry and calls done with
  // the outcome. Writes queue: one is in flight at a time.
  void write(raft *r, WriteFn fn, DoneFn done);
  // Starts the next queued write once the one before has ended: the
  // driver calls it after each turn of its loop, so that Raft's snapshot
  // after an apply finds no transaction open. It also syncs the file once
  // laid entries are due (flush).
  void poll(raft *r);
  // Entries are laid into the image at once and synced in groups: Raft's
  // log holds them durably meanwhile (a node that restarts takes them
  // again), so neither a write's answer nor a follower's acknowledgement
  // waits for the file's sync. flush() syncs what was laid (readers of the
  // file see it then); due() says a flush should come now (kFlushAfter
  // entries, or kFlushMs since the first unsynced one); pending() is true
  // while something is laid and not synced. False from flush when the sync
  // failed: the node halts.
  bool flush();
  bool due() const;
  bool pending() const { return unsynced_ > 0; }
  // An entry holds what its own transaction changed, so a longer group
  // costs no entry bytes: it only makes readers of the file wait longer.
  static constexpr unsigned kFlushAfter = 256;
  static constexpr unsigned kFlushMs = 50;
  // Calls done(true) once everything laid so far is synced: at once when
  // no write's transaction is open, else as soon as that write ends (a
  // sync inside it would make half a transaction durable); done(false)
  // when the sync failed (the node halts).
  void sync(std::function<void(bool ok)> done);
  // Calls done(kNotLeader) for every queued write (the raft instance closes).
  void cancel(const std::string &why);

 private:
  struct Pending {
    WriteFn fn;
    DoneFn done;
  };
  static int applyCb(raft_fsm *fsm, const raft_buffer *buf, void **result);
  static int snapshotCb(raft_fsm *fsm, raft_buffer *bufs[], unsigned *n);
  static int finalizeCb(raft_fsm *fsm, raft_buffer *bufs[], unsigned *n);
  static int restoreCb(raft_fsm *fsm, raft_buffer *buf);
  static void barrierDone(struct raft_barrier *req, int status);
  static void applyDone(struct raft_apply *req, int status, void *result);

  int apply(const raft_buffer *buf);
  void next(raft *r);
  void run(raft *r);
  void finish(int outcome, const std::string &why);
  bool reopen(std::string *why);
  void abortOpen();
  // Bytes a write put through map before it gave up stay in the image (an
  // abort never takes them back) and are replicated only by this node's
  // next commit: true when such bytes are left (the node must not lay
  // another leader's entry over them).
  bool straysLeft();
  // Syncs and answers every sync asked for while a write was open.
  void serveSyncs();

  raft_fsm fsm_{};
  eQX *db_ = nullptr;
  std::string path_, problem_;
  bool halted_ = false;
  bool laidRaw_ = false;  // entries were laid through map since the writer opened
  bool checkStrays_ = false;  // a write's transaction was aborted since this node's last commit
  std::uint64_t refused_ = 0, skipped_ = 0, restored_ = 0;
  unsigned unsynced_ = 0;  // entries laid since the last sync
  std::chrono::steady_clock::time_point firstUnsynced_;
  std::deque<Pending> queue_;
  std::vector<std::function<void(bool)>> syncWaiters_;  // until the open write ends
  bool busy_ = false;       // the queue's head is in flight
  raft_term barrierTerm_ = 0;
  struct raft_barrier barrier_{};
  struct raft_apply apply_{};
  // The in-flight entry: its checksum and base tell it from any other.
  std::uint64_t flightSum_ = 0, flightBase_ = 0;
  bool inFlight_ = false;
  int lastLaid_ = 0;
  std::string lastWhy_;
  raft *raft_ = nullptr;
};

}  // namespace eqx::cluster

#endif
