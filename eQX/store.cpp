// eQX/store: the handle's own state, the undo journal behind atomic calls,
// and transactions (begin, commit, abort).
#include "store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {
constexpr const char kMod[] = "eQX/store";
namespace H = eqx::layout::hdr;

// The cursor, and whether it can be trusted.
bool cursorOf(const eQX *db, std::uint64_t *c) {
  if (db->map == nullptr || db->size <= H::size) return false;
  *c = eqx::load64(eqx::at(db, H::dataEnd));
  return *c >= H::size && *c < db->size;
}
}  // namespace

namespace eqx {

State *makeState(eQX *db) {
  if (db->own == nullptr) db->own = new (std::nothrow) State;
  return stateOf(db);
}

void releaseOwn(eQX *db) {
  if (State *s = stateOf(db); s != nullptr && s->logFd >= 0) close(s->logFd);
  delete stateOf(db);
  db->own = nullptr;
}

void journalLong(eQX *db, std::uint64_t loc, std::uint64_t len) {
  State *s = stateOf(db);
  if (loc >= db->size) return;
  if (len > db->size - loc) len = db->size - loc;
  const std::size_t at0 = s->undoBytes.size();
  s->undoBytes.insert(s->undoBytes.end(), at(db, loc), at(db, loc) + len);
  s->undo.push_back(State::Undo{loc, len, at0});
}

bool growWritten(State *s, std::uint64_t p) {
  try {
    const std::size_t words = std::max<std::size_t>((p >> 6) + 1, s->written.size() + s->written.size() / 2);
    s->written.resize(words, 0);
    s->spans.resize(words * 64);
    return true;
  } catch (const std::bad_alloc &) {
    s->writtenLost = true;
    return false;
  }
}

void touchedPages(State *s, std::uint64_t loc, std::uint64_t len) {
  const std::uint64_t first = loc >> s->pageShift, last = (loc + len - 1) >> s->pageShift;
  const std::uint32_t mask = (std::uint32_t(1) << s->pageShift) - 1;
  for (std::uint64_t p = first; p <= last; p++) {
    if ((p >> 6) >= s->written.size() && !growWritten(s, p)) return;  // the image grew past the bits
    const std::uint32_t lo = p == first ? static_cast<std::uint32_t>(loc) & mask : 0;
    const std::uint32_t hi = p == last ? static_cast<std::uint32_t>(loc + len - 1) & mask : mask;
    markSpan(s, p, lo, hi);
  }
}

void rollback(eQX *db, State *s, std::uint64_t from, std::uint64_t fromBytes, std::uint64_t cursor) {
  const std::uint64_t cur = db->map != nullptr && db->size > H::size ? load64(at(db, H::dataEnd)) : 0;
  const std::uint64_t now = std::max(cur, s->top);  // the header's word may have been written over
  for (std::size_t k = s->undo.size(); k > from; k--) {  // the image only grows: every location is still in it
    const State::Undo &u = s->undo[k - 1];
    if (u.len & State::kMove) {  // moved back
      touched(s, u.loc, u.len & ~State::kMove);
      std::memmove(at(db, u.loc), at(db, u.loc + u.bytes), u.len & ~State::kMove);
      continue;
    }
    touched(s, u.loc, u.len);
    std::memcpy(at(db, u.loc), u.len <= 8 ? reinterpret_cast<const std::uint8_t *>(&u.bytes) : &s->undoBytes[u.bytes], u.len);
  }
  s->undo.resize(from);
  s->undoBytes.resize(fromBytes);
  s->listPages.clear();  // they may name pages the rollback took back
  s->slotsOf.clear();
  s->freeKnown = false;
  if (db->map == nullptr || db->size <= H::size) return;
  store64(at(db, H::dataEnd), cursor);
  touched(s, H::dataEnd, 8);
  // The space handed out since is fresh again: zero, as it was.
  if (cursor >= H::size && cursor < db->size && now > cursor) {
    touched(s, cursor, std::min(now, db->size) - cursor);
    std::memset(at(db, cursor), 0, std::min(now, db->size) - cursor);
  }
}

bool unitRolledBack(eQX *db, State *s) {
  EQX_LOG(3, "store: Call failed, its changes are rolled back\n");
  rollback(db, s, s->mark, s->markBytes, s->start);
  if (!s->tx) {
    s->undo.clear();
    s->undoBytes.clear();
  }
  s->setFloor(s->tx ? s->txStart : 0);
  s->failed = false;
  return false;
}

}  // namespace eqx

namespace {
int8_t refuse(eQX *db, std::uint8_t code, const char *why) {
  EQX_LOG(3, "tx: %s\n", why);
  eqx_errSet(db, code);
  return -1;
}

eqx::State *openTx(eQX *db) {
  eqx::State *s = eqx::stateOf(db);
  return s != nullptr && s->tx ? s : nullptr;
}

// Ends the open transaction: kept, or rolled back to its start. 0 or -1.
int8_t endTx(eQX *db, eqx::State *s, bool keep) {
  if (!keep) eqx::rollback(db, s, 0, 0, s->txStart);
  s->tx = false;
  s->setFloor(0);
  s->undo.clear();
  s->undoBytes.clear();
  // An abort does not take back bytes written through map: the next
  // transaction's ranges hold them, until one commits.
  if (keep) {
    s->txWrote.clear();
    s->txWroteLost = false;
  }
  return keep ? 0 : -1;
}

// What the open transaction changed, as runs in no order: the
// journal's ranges (a move's destination), the cursor's word and the space
// handed out since begin (to the cursor as it is, within the image), and
// the ranges eqx_wrote named in it and in those aborted since the last
// commit.
std::vector<eqx::State::Range> txChanged(const eQX *db, const eqx::State *s) {
  std::vector<eqx::State::Range> out;
  out.reserve(s->undo.size() + s->txWrote.size() + 2);
  const auto add = [&](std::uint64_t loc, std::uint64_t len) {
    if (loc < db->size && len != 0) out.push_back(eqx::State::Range{loc, loc + std::min(len, db->size - loc)});
  };
  for (const eqx::State::Undo &u : s->undo)
    if (u.len & eqx::State::kMove) add(u.loc + u.bytes, u.len & ~eqx::State::kMove);  // the signed offset wraps to the destination
    else add(u.loc, u.len);
  for (const eqx::State::Range &w : s->txWrote) add(w.from, w.to - w.from);
  add(H::dataEnd, 8);
  const std::uint64_t c = db->size > H::size ? eqx::load64(eqx::at(db, H::dataEnd)) : 0;
  if (c > s->txStart) add(s->txStart, c - s->txStart);  // add keeps it inside the image
  return out;
}
}  // namespace

extern "C" {

int8_t eqx_txBegin(eQX *db) {
  EQX_ASSERT(db);
  std::uint64_t c = 0;
  if (db->map == nullptr || db->readonly) return refuse(db, EQX_EMAP, "Transactions are refused for readonly images");
  eqx::State *s = eqx::makeState(db);
  if (s == nullptr) {
    errno = ENOMEM;
    eqx_errSetSys(db);
    return -1;
  }
  EQX_ASSERT(s->depth == 0);
  if (s->tx) return refuse(db, EQX_ETX, "A transaction is open already");
  if (!cursorOf(db, &c)) return refuse(db, EQX_ECORRUPT, "Allocation cursor corrupted, no transaction");
  EQX_LOG(3, "TX: Beginning transaction\n");
  s->tx = true;
  s->txStart = c;
  s->top = c;
  s->setFloor(c);  // calls without a unit of their own are journaled too
  s->undo.clear();
  s->undoBytes.clear();
  return 0;
}

int8_t eqx_txCommit(eQX *db) {
  EQX_ASSERT(db);
  eqx::State *s = openTx(db);
  if (s == nullptr) return refuse(db, EQX_ETX, "No transaction is open");
  EQX_LOG(3, "TX: Committing transaction\n");
  s->tx = false;  // made: a durable commit's sync may take it in
  const bool synced = !s->durableCommits || db->file <= 0 || eqx_sync(db) == 0;
  if (!synced) EQX_LOG(3, "tx: Sync failed, the transaction is rolled back\n");
  return endTx(db, s, synced);
}

int8_t eqx_txAbort(eQX *db) {
  EQX_ASSERT(db);
  eqx::State *s = openTx(db);
  if (s == nullptr) return refuse(db, EQX_ETX, "No transaction is open");
  EQX_LOG(3, "TX: Aborting transaction\n");
  endTx(db, s, false);
  return 0;
}

int8_t eqx_txMark(eQX *db, eqx_txmark *mark) {
  EQX_ASSERT(db && mark);
  eqx::State *s = openTx(db);
  std::uint64_t c = 0;
  if (s == nullptr) return refuse(db, EQX_ETX, "No transaction is open");
  if (!cursorOf(db, &c)) return refuse(db, EQX_ECORRUPT, "Allocation cursor corrupted, no mark");
  *mark = eqx_txmark{s->undo.size(), s->undoBytes.size(), c};
  return 0;
}

int8_t eqx_txRollbackTo(eQX *db, const eqx_txmark *mark) {
  EQX_ASSERT(db && mark);
  eqx::State *s = openTx(db);
  if (s == nullptr) return refuse(db, EQX_ETX, "No transaction is open");
  if (mark->undo > s->undo.size() || mark->bytes > s->undoBytes.size() || mark->cursor < s->txStart)
    return refuse(db, EQX_ETX, "The mark is not this transaction's");
  EQX_LOG(3, "TX: Rolling back to a mark\n");
  eqx::rollback(db, s, mark->undo, mark->bytes, mark->cursor);
  return 0;
}

int8_t eqx_txOpen(eQX *db) {
  EQX_ASSERT(db);
  return openTx(db) != nullptr ? 1 : 0;
}

int8_t eqx_txRanges(eQX *db, void (*fn)(uint64_t loc, uint64_t len, void *ctx), void *ctx) {
  EQX_ASSERT(db && fn);
  eqx::State *s = openTx(db);
  if (s == nullptr) return refuse(db, EQX_ETX, "No transaction is open");
  std::vector<eqx::State::Range> spans;
  try {
    if (s->txWroteLost) throw std::bad_alloc();
    spans = txChanged(db, s);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    eqx_errSetSys(db);
    return -1;
  }
  std::sort(spans.begin(), spans.end(), [](const eqx::State::Range &a, const eqx::State::Range &b) { return a.from < b.from; });
  for (std::size_t k = 0; k < spans.size();) {
    std::uint64_t from = spans[k].from, to = spans[k].to;
    for (k++; k < spans.size() && spans[k].from <= to; k++) to = std::max(to, spans[k].to);
    fn(from, to - from, ctx);
  }
  return 0;
}

}  // extern "C"
