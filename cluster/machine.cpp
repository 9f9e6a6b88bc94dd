// cluster/machine: Raft's state machine over a node's replica: entries laid
// in order, snapshots made and taken in, and the leader's writes proposed.
#include "machine.h"

#include <cstring>

#include "eQX/bytes.h"
#include "eQX/layout.h"

namespace eqx::cluster {
namespace {
namespace R = eqx::layout::rep;
}

Machine::Machine() {
  fsm_.version = 2;
  fsm_.data = this;
  fsm_.apply = applyCb;
  fsm_.snapshot = snapshotCb;
  fsm_.snapshot_finalize = finalizeCb;
  fsm_.restore = restoreCb;
}

Machine::~Machine() { close(); }

bool Machine::open(const std::string &path, std::string *why) {
  close();
  eQX *db = eqx_open(path.c_str());
  if (db == nullptr) return *why = std::string("cannot open ") + path + ": " + eqx_openError(), false;
  if (db->readonly || !replica::mayJoin(db, why)) {
    if (db->readonly) *why = "the file opens read-only here";
    eqx_close(db);
    return false;
  }
  db_ = db;
  path_ = path;
  halted_ = laidRaw_ = false;
  return true;
}

void Machine::close() {
  if (db_ == nullptr) return;
  abortOpen();
  serveSyncs();
  flush();
  eqx_close(db_);
  db_ = nullptr;
}

void Machine::sync(std::function<void(bool ok)> done) {
  if (db_ != nullptr && eqx_txOpen(db_) == 1) return syncWaiters_.push_back(std::move(done));
  done(flush());
}

void Machine::serveSyncs() {
  if (syncWaiters_.empty()) return;
  const bool ok = flush();
  std::vector<std::function<void(bool)>> waiters;
  waiters.swap(syncWaiters_);
  for (auto &w : waiters) w(ok);
}

replica::Position Machine::position() {
  replica::Position pos;
  std::string why;
  if (db_ != nullptr) replica::positionOf(db_, &pos, &why);
  if (db_ != nullptr && eqx_txOpen(db_) == 1 && pos.commit > 0) pos.commit--;  // the open write's number is not committed
  return pos;
}

void Machine::abortOpen() {
  if (db_ != nullptr && eqx_txOpen(db_) == 1) eqx_txAbort(db_), checkStrays_ = true;
}

bool Machine::straysLeft() {
  if (!checkStrays_ || db_ == nullptr || eqx_txBegin(db_) != 0) return false;
  bool other = false;
  const auto look = [](std::uint64_t loc, std::uint64_t len, void *ctx) {
    if (loc != eqx::layout::hdr::dataEnd || len != 8) *static_cast<bool *>(ctx) = true;  // more than the cursor's word
  };
  const bool listed = eqx_txRanges(db_, look, &other) == 0;
  eqx_txAbort(db_);
  if (listed && !other) checkStrays_ = false;
  return !listed || other;
}

// A writer that laid entries through map may hold knowledge of the image
// (free space, list pages) that those bytes made stale: a fresh handle
// before the library's calls write again.
bool Machine::reopen(std::string *why) {
  if (!flush()) return *why = problem_, false;
  eqx_close(db_);
  db_ = eqx_open(path_.c_str());
  if (db_ == nullptr) return *why = std::string("cannot open ") + path_ + " again: " + eqx_openError(), false;
  laidRaw_ = false;
  return true;
}

int Machine::applyCb(raft_fsm *fsm, const raft_buffer *buf, void **result) {
  *result = nullptr;
  return static_cast<Machine *>(fsm->data)->apply(buf);
}

int Machine::apply(const raft_buffer *buf) {
  const auto *p = static_cast<const std::uint8_t *>(buf->base);
  // A node whose file failed applies nothing more: Raft gives the entries
  // again when it starts anew (no snapshot is taken meanwhile).
  if (halted_ || db_ == nullptr) return 0;
  replica::Head h{};
  std::string why;
  const bool parsed = replica::parse(p, buf->len, &h, &why);
  const bool mine = inFlight_ && parsed && h.checksum == flightSum_ && h.base == flightBase_;
  const bool own = mine && eqx_txOpen(db_) == 1;
  // Another entry comes first: the open transaction cannot commit before it.
  if (!own) abortOpen();
  if (!own && straysLeft()) {
    halted_ = true;
    problem_ = "a write that gave up left bytes written through map, which no entry holds: the node stops rather than diverge";
    return 0;
  }
  const replica::Laid laid = replica::lay(db_, p, buf->len, own, &why, false);
  switch (laid) {
    case replica::Laid::kApplied:
      if (!own) laidRaw_ = true;
      if (own) checkStrays_ = false;  // the commit took them along
      if (unsynced_++ == 0) firstUnsynced_ = std::chrono::steady_clock::now();
      if (unsynced_ >= kFlushAfter) flush();
      break;
    case replica::Laid::kStale:
      skipped_++;
      break;
    case replica::Laid::kRefused:
      refused_++;
      problem_ = "entry refused: " + why;
      break;
    case replica::Laid::kFailed:
      halted_ = true;
      problem_ = "cannot apply entries: " + why;
      break;
  }
  if (mine) lastLaid_ = static_cast<int>(laid), lastWhy_ = why;
  return 0;
}

int Machine::snapshotCb(raft_fsm *fsm, raft_buffer *bufs[], unsigned *n) {
  auto *m = static_cast<Machine *>(fsm->data);
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (m->halted_ || m->db_ == nullptr || eqx_txOpen(m->db_) == 1 || !replica::snapshot(m->db_, &bytes, &why)) return RAFT_BUSY;
  auto *b = static_cast<raft_buffer *>(raft_malloc(sizeof(raft_buffer)));
  void *base = raft_malloc(bytes.size());
  if (b == nullptr || base == nullptr) {
    raft_free(b);
    raft_free(base);
    return RAFT_NOMEM;
  }
  std::memcpy(base, bytes.data(), bytes.size());
  b->base = base;
  b->len = bytes.size();
  *bufs = b;
  *n = 1;
  return 0;
}

int Machine::finalizeCb(raft_fsm *, raft_buffer *bufs[], unsigned *n) {
  if (*bufs != nullptr) {
    for (unsigned k = 0; k < *n; k++) raft_free((*bufs)[k].base);
    raft_free(*bufs);
  }
  *bufs = nullptr;
  *n = 0;
  return 0;
}

int Machine::restoreCb(raft_fsm *fsm, raft_buffer *buf) {
  auto *m = static_cast<Machine *>(fsm->data);
  if (m->db_ == nullptr) return RAFT_IOERR;
  m->abortOpen();
  if (!m->flush()) return RAFT_IOERR;
  std::string why;
  const replica::Laid laid = replica::restore(m->db_, static_cast<const std::uint8_t *>(buf->base), buf->len, &why);
  if (laid == replica::Laid::kRefused) {
    m->refused_++;
    m->problem_ = "snapshot refused: " + why;
    return RAFT_MALFORMED;
  }
  if (laid == replica::Laid::kFailed) {
    m->halted_ = true;
    m->problem_ = "cannot take the snapshot in: " + why;
    return RAFT_IOERR;
  }
  if (laid == replica::Laid::kApplied) m->laidRaw_ = true, m->restored_++;
  raft_free(buf->base);  // taken in: the machine's to release
  return 0;
}

void Machine::write(raft *r, WriteFn fn, DoneFn done) {
  raft_ = r;
  queue_.push_back(Pending{std::move(fn), std::move(done)});
  if (!busy_) next(r);
}

void Machine::cancel(const std::string &why) {
  std::deque<Pending> q;
  q.swap(queue_);
  if (busy_ && !q.empty()) queue_.push_back(std::move(q.front())), q.pop_front();  // in flight: Raft answers it
  for (Pending &p : q) p.done(kNotLeader, why);
}

namespace {
// A refusal that names where writes go.
std::string notLeader(raft *r) {
  raft_id id = 0;
  const char *address = nullptr;
  raft_leader(r, &id, &address);
  if (id == 0 || address == nullptr) return "this node is not the leader; no leader is known yet";
  return "this node is not the leader; the leader is node " + std::to_string(id) + " at " + address;
}
}  // namespace

void Machine::next(raft *r) {
  while (!busy_ && !queue_.empty()) {
    if (halted_ || raft_state(r) != RAFT_LEADER) {
      Pending p = std::move(queue_.front());
      queue_.pop_front();
      p.done(halted_ ? kHalted : kNotLeader, halted_ ? problem_ : notLeader(r));
      continue;
    }
    if (barrierTerm_ != r->current_term) {  // a new term: every entry before it is applied first
      busy_ = true;
      barrier_.data = this;
      if (raft_barrier(r, &barrier_, barrierDone) != 0) {
        busy_ = false;
        barrierTerm_ = 0;
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        p.done(kNotLeader, notLeader(r));
        continue;
      }
      return;
    }
    run(r);
  }
}

void Machine::barrierDone(struct raft_barrier *req, int status) {
  auto *m = static_cast<Machine *>(req->data);
  m->busy_ = false;
  if (status == 0) {
    m->barrierTerm_ = m->raft_->current_term;
  } else if (!m->queue_.empty()) {
    Pending p = std::move(m->queue_.front());
    m->queue_.pop_front();
    p.done(kNotLeader, "leadership was lost");
  }
}

void Machine::run(raft *r) {
  std::string why;
  if (laidRaw_ && !reopen(&why)) {
    halted_ = true;
    problem_ = why;
    return finish(kHalted, why);
  }
  if (eqx_txBegin(db_) != 0) return finish(kAborted, "cannot begin a transaction");
  std::vector<std::uint8_t> entry;
  if (!queue_.front().fn(db_)) {
    abortOpen();
    return finish(kAborted, "the write gave up");
  }
  if (!replica::makeEntry(db_, &entry, &why)) {
    abortOpen();
    return finish(kAborted, why);
  }
  raft_buffer b{raft_malloc(entry.size()), entry.size()};
  if (b.base == nullptr) {
    abortOpen();
    return finish(kAborted, "no memory for the entry");
  }
  std::memcpy(b.base, entry.data(), entry.size());
  flightSum_ = load64(entry.data() + R::checksum);
  flightBase_ = load64(entry.data() + R::base);
  inFlight_ = true;
  lastLaid_ = -1;
  busy_ = true;
  apply_.data = this;
  const int rv = raft_apply(r, &apply_, &b, 1, applyDone);
  if (rv != 0) {
    raft_free(b.base);
    abortOpen();
    return finish(kNotLeader, raft_strerror(rv));
  }
}

void Machine::applyDone(struct raft_apply *req, int status, void *) {
  auto *m = static_cast<Machine *>(req->data);
  if (status != 0) {
    // Leadership lost (or a close) before the entry committed: the
    // transaction ends here; a later leader may still commit the entry,
    // and then this node lays it like any other.
    m->abortOpen();
    return m->finish(kUnknown, std::string("proposed, then ") + raft_strerror(status) + ": it may or may not commit");
  }
  switch (static_cast<replica::Laid>(m->lastLaid_)) {
    case replica::Laid::kApplied:
      return m->finish(kCommitted, "");
    case replica::Laid::kFailed:
      return m->finish(kHalted, m->problem_);
    default:  // skipped: another leader's commit came before it on every node
      return m->finish(kAborted, "another commit came first: " + m->lastWhy_);
  }
}

void Machine::finish(int outcome, const std::string &why) {
  inFlight_ = false;
  busy_ = false;
  serveSyncs();  // the write's transaction has ended
  if (queue_.empty()) return;
  Pending p = std::move(queue_.front());
  queue_.pop_front();
  p.done(outcome, why);
}

void Machine::poll(raft *r) {
  if (due()) flush();
  if (!busy_ && !queue_.empty()) next(r);
}

bool Machine::due() const {
  return unsynced_ > 0 && (unsynced_ >= kFlushAfter || std::chrono::steady_clock::now() - firstUnsynced_ >= std::chrono::milliseconds(kFlushMs));
}

bool Machine::flush() {
  if (unsynced_ == 0 || db_ == nullptr || halted_) return !halted_;
  if (eqx_txOpen(db_) == 1) return true;  // no sync inside the open write's transaction: the group waits for its entry
  if (eqx_sync(db_) != 0) {
    // The image is ahead of its file: Raft gives the entries again once
    // the node starts anew.
    halted_ = true;
    problem_ = "cannot sync the laid entries";
    return false;
  }
  unsynced_ = 0;
  return true;
}

}  // namespace eqx::cluster
