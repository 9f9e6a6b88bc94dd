// Library-internal helpers shared by every module: the always-on
// precondition check, the log call with its cheap level filter, and the
// bounds checks that keep every location read from the image inside it.
#ifndef EQX_INTERNAL_H
#define EQX_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "eqx.h"
#include "layout.h"

#if defined(__SANITIZE_THREAD__)
#define EQX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EQX_UNDER_TSAN 1
#endif
#endif

namespace eqx {

// Minimum log level, shared with the log module so that call sites can drop
// a message with one comparison before any argument is formatted.
extern std::atomic<std::uint8_t> g_logLevel;

// A relaxed read: a level change racing a log call affects only which lines
// pass. GCC treats its atomic loads as compiler barriers, which cost about
// 20 instructions per list append in reloaded image words; on x86 a byte
// load is atomic as it is, so it is written as one instruction the compiler
// may schedule freely. ThreadSanitizer builds keep the atomic it can see.
inline unsigned logLevel() {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(EQX_UNDER_TSAN)
  std::uint8_t v;
  asm("movb %1, %0" : "=q"(v) : "m"(g_logLevel));
  return v;
#else
  return g_logLevel.load(std::memory_order_relaxed);
#endif
}

[[noreturn]] void assertFail(const char *mod, int line, const char *func,
                             const char *expr);

inline std::uint8_t *at(const eQX *db, std::uint64_t loc) { return db->map + loc; }

inline std::uint64_t dataEnd(const eQX *db) {
  return load64(at(db, layout::hdr::dataEnd));
}

// The allocated part of a sound image is [39, dataEnd) with dataEnd < size.
// Its end, never beyond the image (0 when there is no image to speak of).
inline std::uint64_t allocEnd(const eQX *db) {
  if (db->map == nullptr || db->size <= layout::hdr::size) return 0;
  std::uint64_t end = dataEnd(db);
  return end < db->size ? end : db->size;
}

// True when [loc, loc + len) lies inside [39, end).
inline bool within(std::uint64_t end, std::uint64_t loc, std::uint64_t len) {
  return loc >= layout::hdr::size && loc <= end && len <= end - loc;
}

// True when [loc, loc + len) lies inside the allocated part.
inline bool inAlloc(const eQX *db, std::uint64_t loc, std::uint64_t len) {
  return within(allocEnd(db), loc, len);
}

// size rounded up to whole pages: the length of a writable file image.
inline std::uint64_t fitToPages(std::uint64_t size, std::uint64_t page) {
  return size % page == 0 ? size : (size / page + 1) * page;
}

// True when p points into the image: such bytes move with it at the next
// allocation, so a caller's text there is copied before anything allocates.
inline bool inImage(const eQX *db, const void *p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p), m = reinterpret_cast<std::uintptr_t>(db->map);
  return db->map != nullptr && a >= m && a - m < db->size;
}

// Length of the NUL-terminated text at loc when it ends inside the
// allocated part; -1 otherwise.
inline std::int64_t textLen(const eQX *db, std::uint64_t loc) {
  const std::uint64_t end = allocEnd(db);
  if (!within(end, loc, 1)) return -1;
  const void *nul = std::memchr(at(db, loc), 0, end - loc);
  if (nul == nullptr) return -1;
  return static_cast<const std::uint8_t *>(nul) - at(db, loc);
}

// Length of the byte string block at loc when the whole block (length,
// bytes, zero byte) lies in the allocated part; -1 otherwise.
inline std::int64_t bytesLen(const eQX *db, std::uint64_t loc) {
  const std::uint64_t end = allocEnd(db);
  if (!within(end, loc, layout::bblock::data)) return -1;
  const std::uint64_t len = load<std::uint32_t>(at(db, loc + layout::bblock::length));
  if (len > layout::bblock::maxLength || !within(end, loc, layout::bblock::size(len)) ||
      at(db, loc + layout::bblock::data + len)[0] != 0)
    return -1;
  return static_cast<std::int64_t>(len);
}

// Key indexes (eQX/keyIndex): keep every index of the record's table on
// that field current after a write, and after the record is filed. Free
// when the image has no key index (one header word is read).
[[gnu::cold]] void kiWrittenSlow(eQX *db, std::uint64_t rec, std::uint8_t field);
[[gnu::cold]] void kiFiledSlow(eQX *db, std::uint64_t rec);
[[gnu::cold]] void kiWritingSlow(eQX *db, std::uint64_t rec, std::uint8_t field);
[[gnu::cold]] void kiDeletingSlow(eQX *db, std::uint64_t rec);
// Builds anew every key index an older release wrote (the burst-trie
// layout, or entries that may be stale): at a writable open.
void kiUpgrade(eQX *db);
// True when the bucket entry at entry (of es bytes, in a bucket at depth)
// of the index at head is not its record's current key, in an index that
// vouches for its entries (eqx_verify's check).
bool kiEntryStale(eQX *db, std::uint64_t head, std::uint64_t entry, unsigned es, unsigned depth);
// The same for an entry of the B+tree layout: record rec, key bytes key.
bool kiKeyStale(eQX *db, std::uint64_t head, std::uint64_t rec, const std::uint8_t *key, std::uint32_t len);
// The key index directory's word: the prev word of root list 0's tree page,
// which the root list never reads; 0 when that page does not exist.
// The prev word of root list nol's tree page (which the root list never
// reads), or 0 when there is no whole page: list 0's names the key index
// directory, list 1's the free space directory.
inline std::uint64_t rootPrevWord(const eQX *db, unsigned nol) {
  const std::uint64_t rp = load64(at(db, layout::hdr::rootPage));
  if (rp == 0 || !inAlloc(db, rp, layout::rpage::size)) return 0;
  const std::uint64_t tree = load64(at(db, rp + layout::rpage::tree(nol)));
  if (tree == 0 || !inAlloc(db, tree, layout::tpage::size)) return 0;
  return tree + layout::tpage::prev;
}
inline std::uint64_t keyDirectoryWord(const eQX *db) { return rootPrevWord(db, 0); }
inline bool hasKeyIndexes(const eQX *db) {
  const std::uint64_t word = keyDirectoryWord(db);
  return word != 0 && load64(at(db, word)) != 0;
}

// The tree page of root list nol, made (with the root page) when missing.
std::uint64_t rlTree(eQX *db, std::uint8_t nol);
// Whether a key index is kept on the field; tbl is a table record already
// validated for field.
inline bool fieldKeyed(const eQX *db, std::uint64_t tbl, std::uint8_t field) {
  return at(db, tbl + layout::trec::desc(field))[0] & (1u << layout::trec::keyedBit);
}
inline void kiWritten(eQX *db, std::uint64_t rec, std::uint64_t tbl, std::uint8_t field) {
  if (fieldKeyed(db, tbl, field)) [[unlikely]]
    kiWrittenSlow(db, rec, field);
}
// Before a write of the field: its record's entry leaves the field's index.
inline void kiWriting(eQX *db, std::uint64_t rec, std::uint64_t tbl, std::uint8_t field) {
  if (fieldKeyed(db, tbl, field)) [[unlikely]]
    kiWritingSlow(db, rec, field);
}
// Before a record is deleted: its entries leave every index of its table.
inline void kiDeleting(eQX *db, std::uint64_t rec) {
  if (hasKeyIndexes(db)) [[unlikely]]
    kiDeletingSlow(db, rec);
}

// The current value of a field as an index key: the field's type code with
// *num or *text and *len set (a text's or byte string's bytes), or 0 when
// it has none (absent, no place, damaged). fields: what tableFields said
// of tbl, during the same call.
std::uint8_t fieldKey(eQX *db, std::uint64_t loc, std::uint64_t tbl, int fields, std::uint8_t field,
                      std::uint64_t *num, const char **text, std::uint32_t *len);

// The record layer (eQX/data), shared with the batch calls: a failure that
// leaves a field without a place (logged, code stored); where the record at
// loc keeps need bytes of field data (false after noPlace); a number of a
// field's width; a text read as a number, as every typed getter reads it.
void noPlace(eQX *db, const char *why, std::uint8_t code);
// eqx_dataMk once the table's data size is known (0: a table that cannot be
// laid out, logged): the head at loc becomes a record of table number table.
void makeRecord(eQX *db, std::uint64_t loc, std::uint8_t table, std::uint32_t size);
// Inline: it is on the path of every field access and batch read.
inline bool recordBase(eQX *db, std::uint64_t loc, std::uint32_t need, std::uint64_t *base) {
  const std::uint64_t end = allocEnd(db);
  if (!within(end, loc, layout::head::size)) {
    noPlace(db, "Record head corrupted!", EQX_ECORRUPT);
    return false;
  }
  if (at(db, loc + layout::head::flags)[0] & 1) {
    if (need > layout::head::inlineMax) {
      noPlace(db, "Field lies beyond the record's inline data!", EQX_ETYPE);
      return false;
    }
    *base = loc + layout::head::data;
    return true;
  }
  const std::uint64_t block = load64(at(db, loc + layout::head::data));
  if (block == 0) {
    noPlace(db, "Record was never made, field has no place!", EQX_ETYPE);
    return false;
  }
  if (!within(end, block, need)) {
    noPlace(db, "Data block corrupted!", EQX_ECORRUPT);
    return false;
  }
  *base = block;
  return true;
}

// The record named by the root-list slot at slot, if it is one of table
// tbl: 0 for an empty slot, a bad location (logged, code 16) or a record
// that moved to another table or was made again and not yet filed (its slot
// blanked, as the iteration does, unless keep: a walk of an image that is
// only read).
std::uint64_t rlRecordAt(eQX *db, std::uint64_t slot, std::uint8_t tbl, bool keep = false);
// eqx_rlReadn, every slot left as it is (compaction's source is only read).
std::uint32_t rlReadnKeeping(eqx_iter *it, std::uint8_t table, std::uint64_t tbl, std::uint64_t *recs, eqx_value *vals,
                             std::uint32_t n);
inline std::uint64_t loadWidth(const std::uint8_t *p, unsigned width) {
  switch (width) {
    case 1: return p[0];
    case 2: return load<std::uint16_t>(p);
    case 4: return load<std::uint32_t>(p);
    default: return load<std::uint64_t>(p);
  }
}
// Stores the low width bytes' worth of v: truncation to the field's width.
inline void storeWidth(std::uint8_t *p, unsigned width, std::uint64_t v) {
  switch (width) {
    case 1: p[0] = static_cast<std::uint8_t>(v); break;
    case 2: store(p, static_cast<std::uint16_t>(v)); break;
    case 4: store(p, static_cast<std::uint32_t>(v)); break;
    default: store(p, v); break;
  }
}
std::uint64_t widenText(const char *s);
// Stores text res in the string slot at location place (a shorter or equal
// text reuses its block); false after noPlace or without space.
bool writeSlotText(eQX *db, std::uint64_t place, const char *res);
// The same for the len bytes at res into a slot of either slot type (a
// text's must hold no zero byte); a byte string's block takes its length.
bool writeSlot(eQX *db, std::uint64_t place, std::uint8_t type, const char *res, std::size_t len);
// A slot whose block is damaged: logged, code 16.
void slotDamaged(eQX *db, std::uint8_t type);

namespace {
// A hasher of locations for the library's own hash tables. Its anonymous
// namespace gives every table built on it internal linkage, so a shared
// libeqx exports none of their template code.
struct LocHash {
  std::size_t operator()(std::uint64_t v) const noexcept {
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 16);
  }
};
}  // namespace

// Releases what the library keeps in the handle (eQX.own); the mapping's
// close operations call it.
void releaseOwn(eQX *db);

// Sets what eqx_openError tells of the calling thread's latest open, copy
// or compaction.
void openWhy(const char *reason);

// Writes the memory image mem to a new file at path as long as its data, to
// the page (eqx_compact, eqx_salvage): false when eqx_copy refused.
bool writeTrimmed(eQX *mem, const char *path);

// Advice for a file mapping that will be scanned (eqx_open_v2 flag 4).
void adviseScan(eQX *db);

// Drops the private copies of [from, to) (whole pages) of a writable file's
// image: it reads what the file holds there from then on. False when it
// could not (the image's bytes there are then unknown).
bool mapRelease(eQX *db, std::uint64_t from, std::uint64_t to);

// The pages (numbers) of [from, to) of a writable file's image that this
// process changed (copied on write, or swapped out since; fresh memory
// written); every page when the kernel cannot tell.
std::vector<std::uint64_t> changedPages(const eQX *db, std::uint64_t page, std::uint64_t from, std::uint64_t to);

// What makes an image's header unfit to open as a database (or to copy), if
// anything.
const char *headerProblemOf(const eQX *db);

// The step behind the calling thread's latest failed file mapping (-4):
// "cannot lengthen the file", ...
const char *mapWhy();

// errno behind the calling thread's latest code 255.
int lastErrno();

// eqx_mapFile with, when staged > 0, a descriptor made for this mapping
// (already locked) in place of opening path; path is then only logged.
std::int8_t mapFileAt(eQX *db, const char *path, int staged);

}  // namespace eqx

// Preconditions stay on in every build type.
#define EQX_ASSERT(expr) \
  ((expr) ? (void)0 : ::eqx::assertFail(kMod, __LINE__, __func__, #expr))

// kMod is each module's own path ("eQX/mapper", ...), never __FILE__.
#define EQX_LOG(lvl, ...)                                   \
  do {                                                      \
    if (static_cast<unsigned>(lvl) >= ::eqx::logLevel())    \
      eqx_log_(kMod, __LINE__, (lvl), __VA_ARGS__);         \
  } while (0)

#define EQX_SLOG(lvl, ...)                                  \
  do {                                                      \
    if (static_cast<unsigned>(lvl) >= ::eqx::logLevel())    \
      eqx_slog((lvl), __VA_ARGS__);                         \
  } while (0)

#endif
