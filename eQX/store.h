// eQX/store: what the library keeps in a handle (eQX.own), and the one way
// every module writes to an image: atomic calls, transactions, undo.
//
// Every public call that may fail after it has begun to write is a unit
// (one that can fail only before its first write, like an append, needs
// none). Bytes a unit changes below the cursor it started from are journaled
// before they change; space past that cursor is fresh and needs no journal.
// A unit that stores an error code or reports a failure is rolled back: the
// journal restores every changed byte, the cursor goes back and the space it
// handed out is zero again. A transaction journals every change below the
// cursor it began at, and keeps the journal until it commits or aborts.
#ifndef EQX_STORE_H
#define EQX_STORE_H

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace eqx {

// LocHash's function under a name of its own: the state is shared by every
// module (the library's symbols are hidden, so nothing of it is exported).
struct StateHash {
  std::size_t operator()(std::uint64_t v) const noexcept {
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 16);
  }
};

// Root list slots by the record they name (a record may be named by more
// than one), and the list's element count when they were walked (a count
// that differs says the list grew in a way the map did not see: it is walked
// again). Open addressing, linear probing, at most half full: a deletion's
// lookup is a probe or two, not a chase through nodes.
class Slots {
 public:
  std::uint64_t elements = 0;
  void add(std::uint64_t rec, std::uint64_t slot) {
    if (2 * (used_ + 1) > cells_.size()) grow();
    std::size_t i = at(rec);
    while (cells_[i].rec != kEmpty && cells_[i].rec != kGone) i = (i + 1) & (cells_.size() - 1);
    used_ += cells_[i].rec == kEmpty;
    cells_[i] = Cell{rec, slot};
  }
  // Calls f(slot) for each slot named with rec.
  template <class F>
  void each(std::uint64_t rec, F f) const {
    if (cells_.empty()) return;
    for (std::size_t i = at(rec); cells_[i].rec != kEmpty; i = (i + 1) & (cells_.size() - 1))
      if (cells_[i].rec == rec) f(cells_[i].slot);
  }
  void erase(std::uint64_t rec) {
    if (cells_.empty()) return;
    for (std::size_t i = at(rec); cells_[i].rec != kEmpty; i = (i + 1) & (cells_.size() - 1))
      if (cells_[i].rec == rec) cells_[i].rec = kGone;  // the probe goes on past it
  }

 private:
  static constexpr std::uint64_t kEmpty = 0, kGone = ~std::uint64_t(0);  // no record lies at 0 or at 2^64 - 1
  struct Cell {
    std::uint64_t rec, slot;
  };
  std::vector<Cell> cells_;
  std::size_t used_ = 0;  // cells not empty (taken or gone)
  std::size_t at(std::uint64_t rec) const { return StateHash{}(rec) & (cells_.size() - 1); }
  void grow() {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(std::max<std::size_t>(64, old.size() * 2), Cell{kEmpty, 0});
    used_ = 0;
    for (const Cell &c : old)
      if (c.rec != kEmpty && c.rec != kGone) add(c.rec, c.slot);
  }
};

struct State {
  // Page directories of long lists (eQX/listIndex): head -> page k.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>, StateHash> listPages;

  // Root list slots by the record they name, for each table * 2 + list a
  // deletion has walked (eQX/data): so that a deleted record's slots are
  // cleared without a walk each time. Rebuilt after a rollback.
  std::unordered_map<unsigned, Slots> slotsOf;
  bool spaceRefused = false;  // free space found damaged: left unused (eQX/allocator)
  bool freeKnown = false;     // freeDirectory is what the image names (checked again on use)
  std::uint64_t freeDirectory = 0;
  std::uint32_t pagesGiven = 0;  // key index pages given to free space (eQX/keyTree)

  // Pages written since the last commit: a bit each, set by every write
  // (eqx::wr, eqx::move, the cursor, a rollback), read and cleared by
  // eQX/commit. pageShift 0: not kept (memory, readers, and a writer until
  // its first commit, which walks the private mapping: so does a commit after
  // a write past the bits, and a close, for bytes written straight into the
  // map).
  std::vector<std::uint64_t> written;
  // The bytes of each written page a commit holds, first to last (a commit
  // logs them alone: a record's entry is any run of bytes).
  struct Span {
    std::uint32_t lo, hi;
  };
  std::vector<Span> spans;
  unsigned pageShift = 0;
  bool writtenLost = false;

  unsigned depth = 0;         // units open: nested public calls
  bool failed = false;        // a code was stored, or a call failed, in the open unit
  std::uint64_t codes = 0;    // codes stored, or calls failed, so far (a lazy unit's open sees its call's)
  bool tx = false;            // a transaction is open
  std::uint64_t floor = 0;    // writes below it are journaled (0: none, outside units and transactions)
  // Writes below it take the slow path (journal, page bits): the floor, or,
  // while pages are marked, the floor or the last commit's cursor, the
  // higher (a commit takes every page from that cursor to its own whole, so
  // a write past it needs no mark). Set with floor, pageShift and durable
  // alone.
  std::uint64_t watch = 0;
  void setFloor(std::uint64_t f) {
    floor = f;
    setWatch();
  }
  void setPageShift(unsigned shift) {
    pageShift = shift;
    setWatch();
  }
  void setDurable(std::uint64_t d) {
    durable = d;
    setWatch();
  }
  void setWatch() {
    watch = pageShift == 0 ? floor : durable < layout::hdr::size ? UINT64_MAX : std::max(floor, durable);
  }
  std::uint64_t start = 0;    // the cursor when the outermost unit began
  std::uint64_t mark = 0;     // the journal's length when it began
  std::uint64_t markBytes = 0;
  std::uint64_t txStart = 0;  // the cursor when the transaction began
  std::uint64_t top = 0;      // the highest cursor handed out since (a write may clobber the header's)
  // The journal: old bytes by location, in the order they were changed;
  // up to 8 held in the entry, longer runs in undoBytes from `bytes` on.
  struct Undo {
    std::uint64_t loc, len, bytes;
  };
  // In len: the entry is a move of len bytes at loc by `bytes` (signed).
  static constexpr std::uint64_t kMove = 1ull << 63;
  std::vector<Undo> undo;
  std::vector<std::uint8_t> undoBytes;
  // A run of the image, [from, to).
  struct Range {
    std::uint64_t from, to;
  };
  // What eqx_wrote named inside the open transaction and inside those
  // aborted since the last commit (no journal holds it, no abort takes it
  // back): eqx_txRanges lists it.
  std::vector<Range> txWrote;
  bool txWroteLost = false;  // no memory for one of them

  // The file's commit state (eQX/commit).
  std::string logPath;         // the commit log beside the file ("" for memory)
  std::uint64_t durable = 0;   // the cursor of the newest commit
  bool durableCommits = false; // a commit syncs (open flag 2)
  int logFd = -1;              // open once a commit or a reader needed it
  bool unsynced = false;       // bytes went to the file outside a sync (write-behind, copies)
  std::uint64_t sequence = 0;  // the newest commit's number (a reader's: its snapshot's)
  std::uint64_t logEnd = 0;    // where the next record goes (a reader: the end of what it read)
  std::uint64_t logLength = 0; // the log's length after the writer's last record and zeros
  bool applyUnsynced = false;  // checkpointed pages not yet made durable in the file
  std::uint64_t lengthSynced = 0;  // the file's length at its last sync
  // Pages of commits not yet in the file, by page: where the log holds the
  // newest copy of each (kUnknown: somewhere in the run), 0 for none; and
  // the same pages as a list.
  static constexpr std::uint64_t kUnknown = 1;
  std::vector<std::uint64_t> loggedAt;
  std::vector<std::uint64_t> pending;
  // The first commit of the log's run that holds each page (0: none): every
  // reader whose snapshot is at or past it has a copy of its own.
  std::vector<std::uint64_t> firstSeq;
  // The file's header as the newest record holds it: a checkpoint puts
  // these bytes in place, never the image's (bytes written straight into
  // the map are no commit's, and a header no record holds would make the
  // log not the file's).
  std::uint64_t lastRecord = 0;  // the newest record's length
  std::uint8_t headerLogged[64] = {};
  bool headerKept = false;
  bool tookLog = false;        // the open took commits in from a log
  int logKind = 0;             // what the log holds (eQX/commit): none, a chained run, a first release's, junk
  std::uint64_t salt = 0;      // the run's salt
  std::uint64_t chain = 0;     // the seed of the run's next record
  off_t readerByte = -1;       // the lock byte a reader holds for its snapshot
  std::int64_t logSeen[3] = {-1, 0, 0};  // the log's length and change time at the last refresh

  // A writer's image in pieces (eQX/mapper). Its grown tail is fresh
  // anonymous memory (a new page costs one zero-filled fault, not a read of
  // the file's zeros and a copy) until its pages are in the file and the
  // file is mapped over them again. fresh: those ranges, [from, to), in
  // order; split: the image may be more than one mapping (a growth moves
  // it piece by piece).
  std::vector<Range> fresh;
  bool split = false;
};

// The handle's state, made on first use; null only when there is no memory.
State *makeState(eQX *db);
inline State *stateOf(const eQX *db) { return static_cast<State *>(db->own); }

// The slots of table tbl's root list nol by the record they name, walked
// once a handle (eQX/rootList); null when there is no list, it is damaged
// or there is no memory.
Slots *rlSlots(eQX *db, std::uint8_t tbl, std::uint8_t nol);

[[gnu::noinline]] void journalLong(eQX *db, std::uint64_t loc, std::uint64_t len);

// Makes the bits reach page p; false (and the next commit walks the map)
// when there is no memory for them.
[[gnu::noinline]] bool growWritten(State *s, std::uint64_t p);

// Marks the pages of [loc, loc + len) written, for the next commit, and
// widens each page's span to hold the bytes: a write over more than one
// page, or past the bits.
[[gnu::noinline]] void touchedPages(State *s, std::uint64_t loc, std::uint64_t len);

// Page p written from byte lo to byte hi: its bit set, its span widened
// (or begun, when the bit was clear).
inline void markSpan(State *s, std::uint64_t p, std::uint32_t lo, std::uint32_t hi) {
  std::uint64_t &word = s->written[p >> 6];
  const std::uint64_t bit = std::uint64_t(1) << (p & 63);
  State::Span &sp = s->spans[p];
  if ((word & bit) == 0) {
    word |= bit;
    sp = State::Span{lo, hi};
  } else {
    sp.lo = std::min(sp.lo, lo);
    sp.hi = std::max(sp.hi, hi);
  }
}

// The same, inline for a write inside one page. A page that reaches past
// the last commit's cursor is logged whole: its span is not kept.
inline void touched(State *s, std::uint64_t loc, std::uint64_t len) {
  if (s == nullptr || s->pageShift == 0 || len == 0) return;
  const std::uint64_t p = loc >> s->pageShift;
  if (((loc + len - 1) >> s->pageShift) != p || (p >> 6) >= s->written.size()) return touchedPages(s, loc, len);
  if (loc >= s->durable) {
    s->written[p >> 6] |= std::uint64_t(1) << (p & 63);
    return;
  }
  const std::uint32_t mask = (std::uint32_t(1) << s->pageShift) - 1;
  markSpan(s, p, static_cast<std::uint32_t>(loc) & mask, static_cast<std::uint32_t>(loc + len - 1) & mask);
}
inline void touched(eQX *db, std::uint64_t loc, std::uint64_t len) { touched(stateOf(db), loc, len); }

// The address of [loc, loc + len) for writing, its old bytes journaled when
// a unit may need them back. Every write to an image goes through here.
[[gnu::always_inline]] inline std::uint8_t *wr(eQX *db, std::uint64_t loc, std::uint64_t len) {
  State *s = stateOf(db);
  if (s == nullptr || loc >= s->watch) return at(db, loc);  // a memory image outside units
  if (loc < s->floor) [[unlikely]] {
    if (len <= 8 && loc <= db->size - 8 && db->size >= 8) {
      s->undo.push_back(State::Undo{loc, len, load64(at(db, loc))});
    } else {
      journalLong(db, loc, len);
    }
  }
  if (s->pageShift != 0) touched(s, loc, len);
  return at(db, loc);
}
inline void put64(eQX *db, std::uint64_t loc, std::uint64_t v) { store64(wr(db, loc, 8), v); }

// Moves the n bytes at loc by `by` bytes (memmove), journaling the move
// rather than the bytes it carries: a unit takes it back by moving them
// back. The bytes the move covers beyond its source are journaled as any
// write. Both ranges lie in the image.
inline void move(eQX *db, std::uint64_t loc, std::uint64_t n, std::int64_t by) {
  if (n == 0) return;  // nothing moves, nothing is covered (an entry filed last, say)
  const std::uint64_t mag = static_cast<std::uint64_t>(by < 0 ? -by : by);
  wr(db, by > 0 ? loc + n : loc - mag, mag);
  State *s = stateOf(db);
  if (s != nullptr && std::min(loc, loc + by) < s->floor)
    s->undo.push_back(State::Undo{loc, n | State::kMove, static_cast<std::uint64_t>(by)});
  if (s != nullptr && loc + by < s->watch) touched(s, loc + by, n);  // past the watch: no mark needed
  std::memmove(at(db, loc + by), at(db, loc), n);
}
inline void put8(eQX *db, std::uint64_t loc, std::uint8_t v) { *wr(db, loc, 1) = v; }

// A failed outermost unit: rolled back; false.
[[gnu::cold]] bool unitRolledBack(eQX *db, State *s);

// A unit: one public call that may write. Nested calls join the outermost.
class Unit {
 public:
  explicit Unit(eQX *db) : db_(db), s_(stateOf(db)) {
    if (s_ == nullptr) s_ = makeState(db);
    if (s_ == nullptr || s_->depth++ > 0) return;
    s_->failed = false;
    // A damaged cursor journals every write (nothing is fresh).
    const std::uint64_t c = db->map != nullptr && db->size > layout::hdr::size ? load64(at(db, layout::hdr::dataEnd)) : 0;
    s_->start = c;
    s_->setFloor(c >= layout::hdr::size && c < db->size ? c : UINT64_MAX);
    if (!s_->tx) s_->top = 0;
    s_->mark = s_->undo.size();
    s_->markBytes = s_->undoBytes.size();
  }
  ~Unit() {
    if (s_ != nullptr) end(true);
  }
  Unit(const Unit &) = delete;
  Unit &operator=(const Unit &) = delete;
  // Ends the unit: kept when ok and no code was stored meanwhile, else
  // rolled back (outermost only). True when kept.
  bool end(bool ok) {
    State *s = s_;
    s_ = nullptr;
    if (s == nullptr) return ok;
    if (!ok) s->failed = true;
    if (--s->depth > 0) return ok;
    if (s->failed) [[unlikely]]
      return unitRolledBack(db_, s);
    if (!s->tx) {
      s->undo.clear();
      s->undoBytes.clear();
    }
    s->setFloor(s->tx ? s->txStart : 0);
    return true;
  }

 private:
  eQX *db_;
  State *s_;
};

// A unit opened at the first write that a later failure would have to take
// back: a call that finds it can fail only before its first write (the
// common case) opens none and pays nothing for it.
// A code the call stored before the unit opened fails it all the same.
class LazyUnit {
 public:
  explicit LazyUnit(eQX *db) : db_(db) {
    const State *s = stateOf(db);
    codes_ = s != nullptr ? s->codes : 0;
    if (s == nullptr) open();  // a code stored before the state was made would go unseen
  }
  void open();
  bool end(bool ok);

 private:
  eQX *db_;
  std::uint64_t codes_;
  std::optional<Unit> unit_;
};

// Marks the open unit failed (the error register calls it for every code).
inline void unitFailed(eQX *db) {
  if (State *s = stateOf(db); s != nullptr) {
    s->codes++;
    if (s->depth > 0) s->failed = true;
  }
}

// Never opened: nothing to take back, but a failure still fails the unit
// the call runs in.
inline void LazyUnit::open() {
  if (unit_) return;
  unit_.emplace(db_);
  if (State *s = stateOf(db_); s != nullptr && s->codes != codes_) s->failed = true;
}
inline bool LazyUnit::end(bool ok) {
  if (unit_) return unit_->end(ok);
  if (!ok) unitFailed(db_);
  return ok;
}

// Rolls back what the journal holds from entry `from` (and byte `fromBytes`)
// on, restoring the cursor to `cursor` and clearing the space past it.
void rollback(eQX *db, State *s, std::uint64_t from, std::uint64_t fromBytes, std::uint64_t cursor);

}  // namespace eqx

#endif
