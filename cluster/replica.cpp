// cluster/replica: the entries of replicated commits, their checks, and how a
// node lays them over its file, snapshots it and takes a snapshot in.
#include "replica.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "eQX/bytes.h"
#include "eQX/layout.h"

namespace {
namespace R = eqx::layout::rep;
namespace H = eqx::layout::hdr;
using eqx::load32;
using eqx::load64;
using eqx::store32;
using eqx::store64;

constexpr const char kTable[] = "eqx_replica";
constexpr std::uint8_t kCluster = 0, kCommit = 1, kState = 2;
// An image past this is no image a node takes from the network.
constexpr std::uint64_t kMaxImage = std::uint64_t(1) << 44;
constexpr std::uint64_t kMaxRange = std::uint64_t(1) << 30;

bool fail(std::string *why, const std::string &text) {
  *why = text;
  return false;
}


std::uint64_t entrySum(const std::uint8_t *p, std::size_t n) {
  return eqx_checksum(eqx_checksum(0, p, R::checksum), p + R::size, n - R::size);
}

struct Range {
  std::uint64_t loc, len;
};

std::uint64_t cursorOf(eQX *db) { return db->size > H::size ? load64(db->map + H::dataEnd) : 0; }

// The replica record: the first record filed under the table, or 0.
std::uint64_t recordOf(eQX *db, std::uint8_t t) {
  eqx_iter it;
  if (eqx_rlIterinit(db, 0, t, &it) != 0) return 0;
  return eqx_rlIterate(&it, t);
}

std::uint64_t freshIdentity() {
  std::uint64_t v = 0;
  while (v == 0)
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<std::uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15ull;
  return v;
}

// Appends the entry's head and ranges for the given image bytes.
// The entry of the given ranges of db's image, following (or, a snapshot,
// holding) the state at pos.
void encode(std::vector<std::uint8_t> *out, const eQX *db, const eqx::replica::Position &pos, std::uint32_t flags,
            const std::vector<Range> &ranges) {
  std::vector<std::uint8_t> &e = *out;
  e.assign(R::size, 0);
  std::uint32_t count = 0;
  for (const Range &r : ranges)
    for (std::uint64_t at = r.loc; at < r.loc + r.len; at += kMaxRange) {
      const std::uint64_t len = std::min(kMaxRange, r.loc + r.len - at);
      const std::size_t o = e.size();
      e.resize(o + R::rData + len);
      store64(e.data() + o + R::rLoc, at);
      store32(e.data() + o + R::rLen, static_cast<std::uint32_t>(len));
      std::memcpy(e.data() + o + R::rData, db->map + at, len);
      count++;
    }
  std::memcpy(e.data() + R::magic, R::magicValue, 8);
  store64(e.data() + R::cluster, pos.cluster);
  store64(e.data() + R::base, pos.commit);
  store64(e.data() + R::prev, pos.state);
  store64(e.data() + R::length, db->size);
  store64(e.data() + R::cursor, load64(db->map + H::dataEnd));
  store32(e.data() + R::count, count);
  store32(e.data() + R::flags, flags);
  eqx::replica::seal(e.data(), e.size());
  // Raft's log on disk keeps an entry as whole 8-byte words.
  e.resize((e.size() + 7) / 8 * 8, 0);
}

// Calls f(loc, bytes, len) for each range of a parsed entry.
template <class F>
void eachRange(const std::uint8_t *p, const eqx::replica::Head &h, F f) {
  std::size_t at = R::size;
  for (std::uint32_t k = 0; k < h.count; k++) {
    const std::uint64_t len = load32(p + at + R::rLen);
    f(load64(p + at + R::rLoc), p + at + R::rData, len);
    at += R::rData + len;
  }
}


// Lays an entry's ranges over the writer's image (grown to the entry's
// length first), keeping what they covered in *old when asked.
bool layRanges(eQX *db, const std::uint8_t *p, const eqx::replica::Head &h, std::vector<std::uint8_t> *old, std::string *why) {
  std::uint64_t need = h.cursor;  // the image grows as far as the ranges reach, not to a length the entry names
  eachRange(p, h, [&](std::uint64_t loc, const std::uint8_t *, std::uint64_t len) { need = std::max(need, loc + len); });
  if (need > db->size && eqx_mapFileResize(db, need) != 0) return fail(why, "cannot grow the file for the entry");
  eachRange(p, h, [&](std::uint64_t loc, const std::uint8_t *bytes, std::uint64_t len) {
    if (old != nullptr) old->insert(old->end(), db->map + loc, db->map + loc + len);
    std::memcpy(db->map + loc, bytes, len);
    eqx_wrote(db, loc, len);
  });
  return true;
}

void unlayRanges(eQX *db, const std::uint8_t *p, const eqx::replica::Head &h, const std::vector<std::uint8_t> &old) {
  std::size_t k = 0;
  eachRange(p, h, [&](std::uint64_t loc, const std::uint8_t *, std::uint64_t len) {
    std::memcpy(db->map + loc, old.data() + k, len);
    eqx_wrote(db, loc, len);
    k += len;
  });
}
}  // namespace

namespace eqx::replica {

bool positionOf(eQX *db, Position *out, std::string *why) {
  *out = Position{};
  const std::uint8_t t = eqx_tableFind(db, kTable);
  if (t == 0) return true;
  const std::uint64_t tbl = eqx_tableLoc(db, t);
  if (tbl == 0 || eqx_tfieldType(db, tbl, kCluster) != EQX_TU64 || eqx_tfieldType(db, tbl, kCommit) != EQX_TU64 ||
      eqx_tfieldType(db, tbl, kState) != EQX_TU64)
    return fail(why, "the file's eqx_replica table is not a replica's");
  const std::uint64_t rec = recordOf(db, t);
  if (rec == 0) return fail(why, "the file's eqx_replica table holds no record");
  eqx_value v[3];
  if (eqx_dataRead(db, rec, tbl, v) != 0 || v[0].num == 0 || v[1].num == 0)
    return fail(why, "the file's eqx_replica record cannot be read");
  out->cluster = v[0].num;
  out->commit = v[1].num;
  out->state = v[2].num;
  return true;
}

bool mayJoin(eQX *db, std::string *why) {
  Position pos;
  if (!positionOf(db, &pos, why)) return false;
  if (pos.commit > 0) return true;
  if (db->size <= H::size || cursorOf(db) != H::size || eqx_tableFind(db, kTable) != 0 || load64(db->map + H::tableIndex) != 0)
    return fail(why, "the file holds data of its own and is no replica: a node starts from a new file or a replica's");
  return true;
}

bool makeEntry(eQX *db, std::vector<std::uint8_t> *out, std::string *why) {
  Position pos;
  if (eqx_txOpen(db) != 1) return fail(why, "no transaction is open");
  if (!positionOf(db, &pos, why)) return false;
  std::uint8_t t = eqx_tableFind(db, kTable);
  std::uint64_t rec = 0;
  if (t == 0) {  // the cluster's first commit: the table, its record and the identity
    t = eqx_tableMk(db, 3, kTable);
    const std::uint64_t tbl = t == 0 ? 0 : eqx_tableLoc(db, t);
    if (tbl == 0) return fail(why, "no space for the eqx_replica table");
    eqx_tfieldSet(db, tbl, kCluster, EQX_TU64, "cluster");
    eqx_tfieldSet(db, tbl, kCommit, EQX_TU64, "commit");
    eqx_tfieldSet(db, tbl, kState, EQX_TU64, "state");
    const eqx_value v[3] = {{freshIdentity(), nullptr, 0}, {1, nullptr, 0}, {freshIdentity(), nullptr, 0}};
    rec = eqx_dataInsert(db, t, v, 0);
    if (rec == 0) return fail(why, "no space for the eqx_replica record");
  } else {
    rec = recordOf(db, t);
    const std::uint64_t tbl = eqx_tableLoc(db, t);
    eqx_errGet(db);
    eqx_dataSetU64(db, rec, tbl, kCommit, pos.commit + 1);
    eqx_dataSetU64(db, rec, tbl, kState, freshIdentity());
    if (eqx_errGet(db) != 0) return fail(why, "cannot number the commit");
  }
  std::vector<Range> ranges;
  const auto add = [](std::uint64_t loc, std::uint64_t len, void *to) { static_cast<std::vector<Range> *>(to)->push_back(Range{loc, len}); };
  // What this transaction changed alone: every node holds the state it
  // began from (the commit before), whether or not its file has synced it.
  if (eqx_txRanges(db, add, &ranges) != 0) return fail(why, "no memory for the entry");
  encode(out, db, pos, 0, ranges);
  return true;
}

bool parse(const std::uint8_t *p, std::size_t n, Head *out, std::string *why) {
  if (n < R::size || std::memcmp(p + R::magic, R::magicValue, 8) != 0) return fail(why, "not a replica entry");
  Head h{load64(p + R::cluster), load64(p + R::base),     load64(p + R::length), load64(p + R::cursor),
         load64(p + R::prev),    load64(p + R::checksum), load32(p + R::count),  load32(p + R::flags)};
  if (h.length > kMaxImage || h.length <= H::size || h.cursor < H::size || h.cursor > h.length || (h.flags & ~R::flagSnapshot) != 0)
    return fail(why, "the entry's words are out of bounds");
  std::size_t at = R::size;
  for (std::uint32_t k = 0; k < h.count; k++) {
    if (n - at < R::rData) return fail(why, "the entry ends inside a range");
    const std::uint64_t loc = load64(p + at + R::rLoc), len = load32(p + at + R::rLen);
    if (len > n - at - R::rData || loc > h.length || len > h.length - loc) return fail(why, "a range of the entry is out of bounds");
    at += R::rData + len;
  }
  // Up to 7 zero bytes may follow: an entry is kept in whole words.
  if (n - at >= 8 || std::any_of(p + at, p + n, [](std::uint8_t b) { return b != 0; })) return fail(why, "the entry has bytes past its ranges");
  if (h.checksum != entrySum(p, at)) return fail(why, "the entry's checksum does not match its bytes");
  *out = h;
  return true;
}

void seal(std::uint8_t *p, std::size_t n) {
  if (n < R::size) return;
  std::size_t end = R::size;
  for (std::uint32_t k = 0, count = load32(p + R::count); k < count && n - end >= R::rData; k++) {
    const std::uint64_t len = load32(p + end + R::rLen);
    if (len > n - end - R::rData) break;
    end += R::rData + len;
  }
  store64(p + R::checksum, entrySum(p, end));
}

Laid lay(eQX *db, const std::uint8_t *p, std::size_t n, bool own, std::string *why, bool sync) {
  Head h;
  Position pos;
  if (!parse(p, n, &h, why) || !positionOf(db, &pos, why)) return Laid::kRefused;
  if (h.flags & R::flagSnapshot) return fail(why, "a snapshot is not an entry"), Laid::kRefused;
  // A first commit's entry names no cluster yet: over a later commit it is
  // a replay of this cluster's (or another's first: never laid either way).
  if (h.cluster == 0 && h.base == 0 && pos.commit > (own ? 1u : 0u)) return fail(why, "the entry follows an older commit"), Laid::kStale;
  if (pos.commit > (own ? 1u : 0u) && h.cluster != pos.cluster) return fail(why, "the entry is of another cluster"), Laid::kRefused;
  // The writer's own transaction has numbered its commit already.
  const std::uint64_t held = own ? pos.commit - 1 : pos.commit;
  if (own && pos.commit == 0) return fail(why, "the transaction holds no numbered commit"), Laid::kRefused;
  if (h.base < held) return fail(why, "the entry follows an older commit"), Laid::kStale;
  if (h.base > held) return fail(why, "the entry follows a commit this file does not hold"), Laid::kRefused;
  if (!own && h.prev != pos.state)
    return fail(why, "the entry follows another state of commit " + std::to_string(h.base) + " than this file's: the node diverged"), Laid::kFailed;
  if (own) {
    if (eqx_txCommit(db) != 0) return fail(why, "cannot commit the transaction"), Laid::kFailed;
  } else {
    // The entry must leave the replica record one commit further, of its
    // cluster: else it is not laid (what it covered is put back).
    std::vector<std::uint8_t> old;
    Position after;
    std::string none;
    // A file that cannot grow (a full disk, a size limit) fails this node
    // alone: the others lay the entry, so this one stops rather than skip it.
    if (!layRanges(db, p, h, &old, why)) return Laid::kFailed;
    if (cursorOf(db) != h.cursor || !positionOf(db, &after, &none) || after.commit != h.base + 1 || after.state == pos.state ||
        (h.cluster != 0 && after.cluster != h.cluster) || (h.cluster == 0 && h.base != 0)) {
      unlayRanges(db, p, h, old);
      return fail(why, "the entry does not make the next commit of its cluster"), Laid::kRefused;
    }
  }
  if (sync && eqx_sync(db) != 0) return fail(why, "the sync failed"), Laid::kFailed;
  return Laid::kApplied;
}

bool snapshot(eQX *db, std::vector<std::uint8_t> *out, std::string *why) {
  Position pos;
  if (eqx_txOpen(db) == 1) return fail(why, "a transaction is open");
  if (!positionOf(db, &pos, why)) return false;
  encode(out, db, pos, R::flagSnapshot, {Range{0, cursorOf(db)}});
  return true;
}

Laid restore(eQX *db, const std::uint8_t *p, std::size_t n, std::string *why) {
  Head h;
  Position mine, theirs;
  if (!parse(p, n, &h, why) || !positionOf(db, &mine, why)) return Laid::kRefused;
  // The image from 0 to its cursor, in ranges one after another (encode
  // cuts an image past kMaxRange bytes into several).
  std::uint64_t covered = 0;
  bool whole = (h.flags & R::flagSnapshot) != 0;
  eachRange(p, h, [&](std::uint64_t loc, const std::uint8_t *, std::uint64_t len) {
    whole = whole && loc == covered;
    covered += len;
  });
  if (!whole || covered != h.cursor) return fail(why, "not a snapshot"), Laid::kRefused;
  const auto copyTo = [&](std::uint8_t *to) {
    eachRange(p, h, [&](std::uint64_t loc, const std::uint8_t *bytes, std::uint64_t len) { std::memcpy(to + loc, bytes, len); });
  };
  if (mine.commit > 0 && h.cluster != mine.cluster) return fail(why, "the snapshot is of another cluster"), Laid::kRefused;
  if (h.base <= mine.commit) return fail(why, "the file holds that commit already"), Laid::kStale;
  // The snapshot is checked as a database of its own before it is laid.
  eQX *img = eqx_open(nullptr);
  if (img == nullptr) return fail(why, "no memory for the snapshot"), Laid::kRefused;
  const bool sound = eqx_mapMemResize(img, std::max<std::uint64_t>(h.cursor + 1, img->size + 1)) == 0 && (copyTo(img->map), true) &&
                     eqx_verify(img) == 0 && positionOf(img, &theirs, why) && theirs.commit == h.base && theirs.cluster == h.cluster &&
                     theirs.state == h.prev;
  eqx_close(img);
  if (!sound) return fail(why, "the snapshot is not a sound replica"), Laid::kRefused;
  const std::uint64_t was = cursorOf(db);
  if (h.cursor > db->size && eqx_mapFileResize(db, h.cursor) != 0) return fail(why, "cannot grow the file for the snapshot"), Laid::kFailed;
  copyTo(db->map);
  eqx_wrote(db, 0, h.cursor);
  if (was > h.cursor) {  // what the file held past the snapshot's cursor is fresh space again
    std::memset(db->map + h.cursor, 0, std::min(was, db->size) - h.cursor);
    eqx_wrote(db, h.cursor, std::min(was, db->size) - h.cursor);
  }
  if (eqx_sync(db) != 0) return fail(why, "the sync failed"), Laid::kFailed;
  return Laid::kApplied;
}

}  // namespace eqx::replica
