// eQX/verify: the integrity walk. Checks the header, the catalog, every
// list and tree page reachable from the root lists and every record head
// they name; it reads the image only, logs one line per problem, names each
// by where it was met, and can count the bytes of what it walks by kind.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "keyTree.h"
#include "space.h"

using eqx::at;
using eqx::inAlloc;
using eqx::load64;

namespace {
// Checks an image for damage and measures how its bytes are spent, both in one pass. `run` drives
// a `Walk` through header, catalog, root lists, key indexes and free space, in that order, because
// later stages read what earlier ones left: `tables` from the catalog, `live` from the lists,
// `blocks` from all of them. Problems go through `bad`, which counts them and feeds the log and
// the callback; blocks go through `add`, which feeds the totals and the final overlap check. A
// damaged structure is reported and its branch abandoned while the rest goes on, but an unusable
// size or cursor in the header ends the walk.
constexpr const char kMod[] = "eQX/verify";
namespace L = eqx::layout;
namespace P = eqx::layout::lpage;

using LocMap = std::unordered_map<std::uint64_t, unsigned, eqx::LocHash>;
using LocSet = std::unordered_set<std::uint64_t, eqx::LocHash>;

// What the catalog stage learned of one table. Later stages test `ok` before using `types`, since
// the entry of a missing or damaged table keeps its defaults and an empty `types`.
struct TableInfo {
  bool ok = false;
  unsigned fields = 0;
  std::uint32_t dataSize = 0;  // 0 when a field has no known type
  std::vector<std::uint8_t> types;
};

// The state of one pass. `where` and `namer` are set on the way down and describe the spot being
// read, so code that descends into a structure must set them first, and `where` must be put back
// afterwards or later problems carry a stale place.
struct Walk {
  eQX *db = nullptr;
  std::int32_t problems = 0;
  std::vector<TableInfo> tables;  // index = table number
  // Every list head walked, with the root list and table that named it: no
  // sound file shares a list between tree slots, and each is walked once.
  LocMap seen;
  eqx_problemFn fn = nullptr;
  void *ctx = nullptr;
  eqx_problem where{};  // what is being walked; each problem is named by it
  eqx_space *space = nullptr;  // bytes by kind, when asked for
  // `record` runs for each slot that names a record, so this set keeps a record named by two slots
  // from entering the totals and `blocks` twice, where it would look like an overlap with itself.
  LocSet counted;              // records counted in *space (one may be filed twice)

  // One problem at offset: what is wrong in words, and the logged line.
  void bad(std::uint64_t offset, const char *what, const char *fmt, ...) EQX_PRINTF(4, 5) {
    // Counted before the early return, so the result is the same whether or not anybody listens.
    problems++;
    const bool logged = eqx::logLevel() <= 100;
    if (!logged && fn == nullptr) return;
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than the buffer is cut at 199 characters and still terminated.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (logged) eqx_log_(kMod, __LINE__, 100, "verify: %s\n", line);
    if (fn == nullptr) return;
    // The callback gets a copy of `where`, so filling in the message leaves the walk's own context
    // as it was. `line` points into this call's stack: a callback that wants to keep the text must
    // copy it.
    eqx_problem p = where;
    p.what = what;
    p.line = line;
    p.offset = offset;
    fn(ctx, &p);
  }
  eqx_blockFn blockFn = nullptr;  // each counted block, when asked for
  void *blockCtx = nullptr;
  // Every block counted, by where it lies: no two may share a byte.
  struct Iv {
    std::uint64_t loc, len;
    std::uint8_t kind;
  };
  std::vector<Iv> blocks;
  void add(std::uint8_t kind, std::uint64_t loc, std::uint64_t bytes) {
    // Recorded even when no totals are wanted, because `freeSpace` compares these entries with
    // each other. A caller must have checked that the block lies in the image and must add it once
    // per walk, or it is reported as overlapping itself.
    blocks.push_back(Iv{loc, bytes, kind});
    if (!space) return;
    // `kBytes` is indexed by the block kind, so its order must follow the numbering of the EQX_B
    // constants; entry 0 is null and no block may be added with kind 0.
    space->*kBytes[kind] += bytes;
    if (blockFn) blockFn(blockCtx, loc, bytes, kind);
  }
  // The account of each block kind (EQX_BHEADER ...), in eqx_space.
  static constexpr std::uint64_t eqx_space::*kBytes[EQX_BFREELIST + 1] = {
      nullptr,           &eqx_space::header,      &eqx_space::catalog,    &eqx_space::tableRecords,
      &eqx_space::names, &eqx_space::recordHeads, &eqx_space::dataBlocks, &eqx_space::texts,
      &eqx_space::listPages, &eqx_space::treePages, &eqx_space::rootPage, &eqx_space::keyIndexes,
      &eqx_space::freeBlocks, &eqx_space::freeLists};
  // Where damage at loc is reported: loc itself when it lies in the
  // allocated image, else the word at from that gave it.
  std::uint64_t place(std::uint64_t loc, std::uint64_t from) const {
    // One byte is enough to test here: the offset has to point at something in the image, even if
    // the structure there is cut off.
    return inAlloc(db, loc, 1) ? loc : from;
  }
  std::uint64_t namer = 0;  // the word that named the structure being walked
  std::uint64_t textBytes(std::uint64_t loc) const {  // a sound text's block
    // The extra byte is the terminating zero: a text of 5 bytes takes a block of 6. Callers check
    // that `textLen` is not negative before they come here.
    return static_cast<std::uint64_t>(eqx::textLen(db, loc)) + 1;
  }

  bool header();
  void name(std::uint64_t base, const char *what, unsigned n);
  void catalog();
  void roots();
  void tree(std::uint64_t pg, unsigned nol);
  void list(std::uint64_t head, unsigned nol, unsigned key);
  void record(std::uint64_t rec);
  std::uint64_t recordData(std::uint64_t rec, bool count);
  void keyIndexes();
  void keyNode(std::uint64_t node, std::vector<std::uint8_t> &path, unsigned table, unsigned field, unsigned es,
               std::uint64_t head);
  void keyTree(unsigned table, unsigned field, bool text, std::uint64_t head);
  void keyAnswers(std::uint64_t head, unsigned table, unsigned field);
  void freeSpace();
  LocMap keyNodes;  // every index node walked
  // Filled by `record` and read by `keyAnswers`, so the lists must be walked before the key
  // indexes. The 256 sets allow indexing by any table byte.
  std::vector<LocSet> live = std::vector<LocSet>(256);  // records filed under their own table, by table
};

// False means that the allocation cursor cannot be relied on, and then nothing further is walked.
// A wrong signature, version or compatibility byte is reported, but the walk goes on, as the rest
// may still be readable.
bool Walk::header() {
  if (db->map == nullptr || db->size <= L::hdr::size) {
    bad(0, "image is too short for a header", "image too short for a header (%lu bytes)", db->size);
    return false;
  }
  const std::uint8_t *m = db->map;
  // Four bytes are compared, so the zero after the three letters is part of the signature.
  if (std::memcmp(m, "eQX", 4) != 0) bad(0, "signature is not eQX", "signature is not eQX");
  if (m[L::hdr::version] != L::hdr::versionValue)
    bad(L::hdr::version, "version is not 1", "version %u is not 1", unsigned(m[4]));
  if (m[L::hdr::writeVersion] == 0)
    bad(L::hdr::writeVersion, "write version 0 marks the file corrupted", "write version 0 marks the file corrupted");
  if (m[L::hdr::comp] != L::hdr::compValue)
    bad(L::hdr::comp, "compatibility byte is not 132", "compatibility byte %u is not 132", unsigned(m[6]));
  const std::uint64_t end = load64(m + L::hdr::dataEnd);
  // The cursor may equal the header's size, which is an image with nothing allocated, but must
  // stay below the image's size: for 4096 bytes, 4095 passes and 4096 does not.
  if (end < L::hdr::size || end >= db->size) {
    bad(L::hdr::dataEnd, "allocation cursor (dataEnd) lies outside the image",
        "dataEnd %lu lies outside the image of %lu bytes", end, db->size);
    return false;
  }
  if (space) {
    space->size = db->size;
    space->allocated = end;
    space->slack = db->size - end;
  }
  add(EQX_BHEADER, 0, L::hdr::size);
  return true;
}

// Follows the two forms that `storeName` writes in eQX/table. With bit 0 of the first byte set,
// the name sits in the field and must end there, so 7 characters and a zero just fit. Otherwise
// the field holds a location, where 0 means no name, and the block it names is counted.
void Walk::name(std::uint64_t base, const char *what, unsigned n) {
  const std::uint8_t *field = at(db, base + L::trec::name);
  if (at(db, base)[0] & 1) {
    if (std::memchr(field, 0, L::trec::nameWidth) == nullptr)
      bad(base, "inline name is not terminated", "%s %u: inline name is not terminated", what, n);
    return;
  }
  std::uint64_t loc = load64(field);
  if (loc == 0) return;
  if (eqx::textLen(db, loc) < 0)
    bad(base + L::trec::name, "name location lies outside the allocated image",
        "%s %u: name location %lu lies outside the allocated image", what, n, loc);
  else
    add(EQX_BNAME, loc, textBytes(loc));
}

void Walk::catalog() {
  // 256 entries let any table byte taken from a record or an index be used as a subscript without
  // a range check. Entry 0 stays unused, because tables are numbered from 1.
  tables.assign(256, TableInfo{});
  const std::uint64_t idx = load64(at(db, L::hdr::tableIndex));
  // No table was ever made. This is sound, and the other stages still run with every entry of
  // `tables` not `ok`.
  if (idx == 0) return;
  if (!inAlloc(db, idx, L::tindex::size)) {
    bad(L::hdr::tableIndex, "table index lies outside the allocated image",
        "table index %lu lies outside the allocated image", idx);
    return;
  }
  add(EQX_BCATALOG, idx, L::tindex::size);
  const unsigned count = at(db, idx + L::tindex::count)[0];
  for (unsigned n = 1; n <= count; n++) {
    where.table = static_cast<std::int16_t>(n);
    const std::uint64_t rec = load64(at(db, idx + L::tindex::slot(n - 1)));
    // The check comes in two steps: first the part before the descriptors, so that the field count
    // may be read, then the whole record, whose size depends on that count.
    if (!inAlloc(db, rec, L::trec::desc(0))) {
      bad(idx + L::tindex::slot(n - 1), "table record lies outside the allocated image",
          "table %u: record location %lu lies outside the allocated image", n, rec);
      continue;
    }
    const unsigned fields = at(db, rec + L::trec::fieldCount)[0];
    if (fields == 0 || !inAlloc(db, rec, L::trec::size(fields))) {
      bad(rec, "table record does not fit the image", "table %u: record of %u fields does not fit the image", n,
          fields);
      continue;
    }
    add(EQX_BTABLE, rec, L::trec::size(fields));
    // From here the record is known to fit, so the table counts as usable even if one of its names
    // turns out damaged.
    TableInfo &t = tables[n];
    t.ok = true;
    t.fields = fields;
    name(rec, "table", n);
    bool known = true;
    for (unsigned i = 0; i < fields; i++) {
      where.field = static_cast<std::int16_t>(i);
      const std::uint64_t desc = rec + L::trec::desc(i);
      name(desc, "field", i);
      const std::uint8_t type = at(db, desc + L::trec::type)[0];
      t.types.push_back(type);
      // One unknown type makes the whole layout unknown, because the offsets of the fields after
      // it cannot be computed. The sum is therefore thrown away below, and `recordData` skips the
      // data of such a table.
      if (L::fieldWidth(type) == 0) known = false;
      t.dataSize += L::fieldWidth(type);
    }
    where.field = -1;
    if (!known) t.dataSize = 0;
  }
  where.table = -1;
}

void Walk::roots() {
  const std::uint64_t rp = load64(at(db, L::hdr::rootPage));
  if (rp == 0) return;
  if (!inAlloc(db, rp, L::rpage::size)) {
    bad(L::hdr::rootPage, "root page lies outside the allocated image", "root page %lu lies outside the allocated image",
        rp);
    return;
  }
  add(EQX_BROOT, rp, L::rpage::size);
  for (unsigned nol = 0; nol < L::rpage::lists; nol++) {
    const std::uint64_t pg = load64(at(db, rp + L::rpage::tree(nol)));
    where.rootList = static_cast<std::int8_t>(nol);
    // Set before the descent, so that a tree page outside the image is reported at this word
    // instead.
    namer = rp + L::rpage::tree(nol);
    if (pg != 0) tree(pg, nol);
  }
  where.rootList = -1;
}

// Walks one root list: the page's slot number is the table number, and each slot that is not 0
// holds the head of that table's list.
void Walk::tree(std::uint64_t pg, unsigned nol) {
  namespace T = eqx::layout::tpage;
  if (!inAlloc(db, pg, T::size) || at(db, pg)[0] != T::markerValue) {
    bad(place(pg, namer), "tree page is damaged", "root list %u: tree page %lu is damaged", nol, pg);
    return;
  }
  add(EQX_BTREE, pg, T::size);
  for (unsigned k = 0; k < 256; k++) {
    const std::uint64_t head = load64(at(db, pg + T::slot(k)));
    if (head == 0) continue;
    where.table = static_cast<std::int16_t>(k);
    where.list = head;
    // The root list and the table are packed in one number: root list 2 and table 5 give 2 * 256 +
    // 5 = 517, which the message unpacks as 517 / 256 = 2 and 517 % 256 = 5. A list met a second
    // time is reported and not walked again, so its pages and records are not counted twice.
    const auto [it, fresh] = seen.emplace(head, nol * 256 + k);
    if (fresh) {
      namer = pg + T::slot(k);
      list(head, nol, k);
    } else {
      bad(pg + T::slot(k), "list is also the list of another root list or table",
          "root list %u, table %u: list %lu is also the list of root list %u, table %u", nol, k, head,
          it->second / 256, it->second % 256);
    }
  }
  where.table = -1;
  where.list = 0;
}

// A page of the list: whole, marked, of the list's element size.
bool pageAt(const eQX *db, std::uint64_t loc, unsigned s, std::uint8_t mark) {
  // The size test must stay first, since the tests after it read from the page.
  return inAlloc(db, loc, P::size(s)) && at(db, loc)[P::marker] == mark &&
         at(db, loc)[P::esize] == s && at(db, loc)[P::used] <= P::slots;
}

// Follows the chain from the head. The anchor word holds the element count in the head and the
// head's location in the later pages, and the count alone decides how many pages are expected and
// how many slots are read.
void Walk::list(std::uint64_t head, unsigned nol, unsigned key) {
  const unsigned s = 8;
  if (!pageAt(db, head, s, P::headMarker)) {
    bad(place(head, namer), "list head is damaged", "root list %u, table %u: list head %lu is damaged", nol, key, head);
    return;
  }
  const std::uint64_t n = load64(at(db, head + P::anchor(s)));
  // An empty list still has its head page. With `P::slots` elements the result is 1 page, with one
  // more it is (P::slots + 1 - 1) / P::slots + 1 = 2.
  const std::uint64_t pages = n == 0 ? 1 : (n - 1) / P::slots + 1;
  // Bounds the loop below by what the allocated bytes could hold, so a damaged count is reported
  // at once instead of being followed.
  if (pages > eqx::dataEnd(db) / P::size(s)) {
    bad(head + P::anchor(s), "list count cannot fit the image", "root list %u, table %u: count %lu cannot fit the image",
        nol, key, n);
    return;
  }
  std::uint64_t pg = head;
  for (std::uint64_t j = 0; j < pages; j++) {
    const bool last = j + 1 == pages;
    const unsigned u = at(db, pg + P::used)[0];
    // Pages before the last must be full, and the last holds the rest: with `P::slots` + 3
    // elements the second page is expected to hold 3, and an empty list expects 0.
    const unsigned expected = last ? static_cast<unsigned>(n - P::slots * j) : P::slots;
    // An append cut short by a crash may have taken one slot beyond the count.
    if (u != expected && !(last && u == expected + 1 && expected < P::slots)) {
      bad(pg + P::used, "list page holds the wrong number of elements",
          "root list %u, table %u: page %lu holds %u elements, expected %u", nol, key, pg, u, expected);
      return;
    }
    add(EQX_BLIST, pg, P::size(s));
    if (space) space->listSlack += std::uint64_t(P::slots - expected) * s;
    // Reads up to the expected count and not up to `u`, so a slot taken by an append that never
    // reached the count is not looked at.
    for (unsigned k = 0; k < expected; k++) {
      const std::uint64_t rec = load64(at(db, pg + P::slot(s, k)));
      where.position = j * P::slots + k;
      where.record = rec;
      namer = pg + P::slot(s, k);
      // A 0 is a cleared slot, as a deletion leaves it. It keeps its position in the list and
      // names nothing to check.
      if (rec != 0) record(rec);
    }
    where.record = 0;
    where.position = 0;
    const std::uint64_t next = load64(at(db, pg + P::next(s)));
    if (last) {
      // A spare page behind the last one is what a cut-short append leaves.
      const bool spare = next != 0 && pageAt(db, next, s, P::contMarker) && at(db, next)[P::used] <= 1 &&
                         expected == P::slots;
      if (next != 0 && !spare)
        bad(pg + P::next(s), "last list page is followed by damage", "root list %u, table %u: page %lu is followed by damage",
            nol, key, pg);
      if (spare) {
        // The spare page belongs to the list although the count does not reach it. It has to be
        // added here, or its bytes would end up among the unreachable ones.
        add(EQX_BLIST, next, P::size(s));
        if (space) space->listSlack += P::slots * s;
      }
      const std::uint64_t back = load64(at(db, head + P::back(s)));
      // For a single page the word is 0, otherwise it names the last page. It may also name the
      // page behind the last one, which is the case when the spare was already linked from the
      // head.
      if (!(back == (pages == 1 ? 0 : pg) || (back != 0 && back == next)))
        bad(head + P::back(s), "list head's last-page word is wrong",
            "root list %u, table %u: head's last-page word %lu is wrong", nol, key, back);
      return;
    }
    // Both links are checked: back to the page just left and to the head through the anchor. As a
    // page has one back word, it can be entered from one page alone, so a chain that turns back on
    // itself fails here.
    if (!pageAt(db, next, s, P::contMarker) || load64(at(db, next + P::back(s))) != pg ||
        load64(at(db, next + P::anchor(s))) != head) {
      bad(pg + P::next(s), "list page after this one is damaged", "root list %u, table %u: page after %lu is damaged",
          nol, key, pg);
      return;
    }
    pg = next;
  }
}

// Checks one record named by the slot in `namer`. The checks run each time a slot names the
// record, while the counting is done the first time.
void Walk::record(std::uint64_t rec) {
  if (!inAlloc(db, rec, L::head::size)) {
    bad(namer, "record lies outside the allocated image", "record %lu lies outside the allocated image", rec);
    return;
  }
  // A record belongs in `live` when its own table byte agrees with the list it was found in and
  // its head is not marked unfiled. These are the records that `keyAnswers` expects an index to
  // know.
  if (where.table > 0 && at(db, rec + L::head::table)[0] == where.table && !L::head::unfiled(at(db, rec)))
    live[where.table].insert(rec);
  if ((at(db, rec)[L::head::flags] >> L::head::freeBit) & 1) {
    bad(namer, "slot names a free record head", "slot names record head %lu, which is free", rec);
    return;
  }
  // The test on `space` holds in a plain verify too, because `run` lends the walk a scratch
  // account; without it no head, data block or text would reach the overlap check.
  const bool first = space != nullptr && counted.insert(rec).second;
  const std::uint64_t bytes = L::head::size + recordData(rec, first);
  if (!first) return;
  // A head not yet made a record of any table goes to the list's table.
  const unsigned tn = at(db, rec + L::head::table)[0];
  // The second half serves a head whose table byte is still 0. The list's table number is 0 to 255
  // here, so the mask keeps the subscript in range.
  eqx_spaceTable &t = space->tables[tn ? tn : unsigned(where.table) & 255];
  add(EQX_BHEAD, rec, L::head::size);
  t.records++;
  t.bytes += bytes;
}

// Checks the record's data block and texts; their bytes when counted.
std::uint64_t Walk::recordData(std::uint64_t rec, bool count) {
  const unsigned tn = at(db, rec + L::head::table)[0];
  if (tn == 0) return 0;  // a head not yet made a record of any table
  const TableInfo &t = tables[tn];
  if (!t.ok) {
    bad(rec + L::head::table, "record names a table that does not exist",
        "record %lu names table %u, which does not exist", rec, tn);
    return 0;
  }
  const bool inlined = at(db, rec)[0] & 1;
  const std::uint64_t block = load64(at(db, rec + L::head::data));
  if (t.dataSize == 0) return 0;  // such a table's records cannot be laid out
  const bool marks = (at(db, rec)[0] >> L::head::marksBit) & 1;
  if (inlined) {
    if (t.dataSize > L::head::inlineMax)
      bad(rec, "record is inline, but its table needs more bytes", "record %lu: inline, but its table needs %u bytes", rec,
          t.dataSize);
    if (marks) bad(rec, "record is inline, but marks absent values", "record %lu: inline, but marks absent values", rec);
    // Inline data lies inside the head, which the caller counts, so there are no further bytes.
    return 0;
  }
  if (block == 0) return 0;  // making the record ran out of space
  // Marks for absent values follow the field data in the same block and lengthen it. Testing the
  // full length here is what allows the loop below to read each field slot without another check.
  const std::uint64_t held = t.dataSize + (marks ? L::head::marksBytes(t.fields) : 0);
  if (!inAlloc(db, block, held)) {
    bad(rec + L::head::data, "data block lies outside the allocated image",
        "record %lu: data block %lu lies outside the allocated image", rec, block);
    return 0;
  }
  std::uint64_t bytes = 0;
  if (count) {
    add(EQX_BDATA, block, held);
    bytes += held;
  }
  // `off` grows by each field's width, so it must be advanced for every type, also for those with
  // nothing to check. With widths 4 and 8, the third field starts at 12.
  std::uint32_t off = 0;
  for (unsigned i = 0; i < t.fields; i++) {
    if (t.types[i] == L::typeString) {
      const std::uint64_t text = load64(at(db, block + off + L::sslot::text));
      if (text != 0 && eqx::textLen(db, text) < 0) {
        where.field = static_cast<std::int16_t>(i);
        bad(block + off + L::sslot::text, "text location lies outside the allocated image",
            "record %lu, field %u: text location %lu lies outside the allocated image", rec, i, text);
        where.field = -1;
      } else if (text != 0 && count) {
        add(EQX_BTEXT, text, textBytes(text));
        bytes += textBytes(text);
      }
    } else if (t.types[i] == L::typeBytes) {
      const std::uint64_t bs = load64(at(db, block + off + L::sslot::text));
      const std::int64_t len = bs != 0 ? eqx::bytesLen(db, bs) : 0;
      if (len < 0) {
        where.field = static_cast<std::int16_t>(i);
        bad(block + off + L::sslot::text, "byte string block lies outside the allocated image or is damaged",
            "record %lu, field %u: byte string block %lu lies outside the allocated image or is damaged", rec, i, bs);
        where.field = -1;
      } else if (bs != 0 && count) {  // counted with the texts
        add(EQX_BTEXT, bs, L::bblock::size(static_cast<std::uint64_t>(len)));
        bytes += L::bblock::size(static_cast<std::uint64_t>(len));
      }
    }
    // The width cannot be 0 here, since a table with an unknown type has `dataSize` 0 and was left
    // above.
    off += L::fieldWidth(t.types[i]);
  }
  return bytes;
}

// Walks the directory of key indexes and, for each entry, the index in whichever of two layouts
// its root shows. The catalog must have been read before, to know which fields exist.
void Walk::keyIndexes() {
  namespace KD = eqx::layout::kdir;
  namespace KH = eqx::layout::khead;
  const std::uint64_t word = eqx::keyDirectoryWord(db);
  const std::uint64_t dir = word ? load64(at(db, word)) : 0;
  if (dir == 0) return;
  // The directory's size depends on its capacity byte, so the fixed part is tested first, then the
  // marker, then the full size; the tests must keep this order.
  if (!inAlloc(db, dir, KD::size(0)) || at(db, dir)[KD::marker] != KD::markerValue ||
      !inAlloc(db, dir, KD::size(at(db, dir)[KD::capacity])) || at(db, dir)[KD::count] > at(db, dir)[KD::capacity]) {
    bad(place(dir, word), "key index directory is damaged", "key index directory %lu is damaged", dir);
    return;
  }
  // Counted by capacity and not by the entries in use, because the block is as large as its
  // capacity.
  add(EQX_BINDEX, dir, KD::size(at(db, dir)[KD::capacity]));
  for (unsigned i = 0; i < at(db, dir)[KD::count]; i++) {
    const std::uint8_t *e = at(db, dir + KD::entry(i));
    const unsigned table = e[KD::eTable], field = e[KD::eField];
    const std::uint64_t head = load64(e + KD::eHead);
    where.table = static_cast<std::int16_t>(table);
    where.field = static_cast<std::int16_t>(field);
    // The head repeats the table and field of its entry, so an entry that points at another
    // index's head is caught here.
    if (!inAlloc(db, head, KH::size) || at(db, head)[KH::marker] != KH::markerValue ||
        at(db, head)[KH::table] != table || at(db, head)[KH::field] != field) {
      bad(dir + KD::entry(i) + KD::eHead, "key index head is damaged",
          "key index of table %u, field %u: head %lu is damaged", table, field, head);
      continue;
    }
    // Must come before `types[field]` is read below, which has no entry for a field that the table
    // lacks.
    if (!tables[table].ok || field >= tables[table].fields) {
      bad(head, "key index names no such table field", "key index of table %u, field %u: no such table field", table,
          field);
      continue;
    }
    const std::uint8_t type = at(db, head)[KH::type];
    if (L::fieldWidth(type) == 0) {
      bad(head + KH::type, "key index type is not a type", "key index of table %u, field %u: type %u is not a type",
          table, field, unsigned(type));
      continue;
    }
    add(EQX_BINDEX, head, KH::size);
    std::vector<std::uint8_t> path;
    namer = head + KH::root;
    // Remembered to tell whether this index alone added problems.
    const std::int32_t before = problems;
    const std::uint64_t root = load64(at(db, head + KH::root));
    if (eqx::ktree::isPage(db, root)) keyTree(table, field, L::isSlot(type), head);
    else keyNode(root, path, table, field, L::isSlot(type) ? eqx::layout::kbucket::textSize : eqx::layout::kbucket::numSize, head);
    // The answers are compared with the table only when the structure held up and the index was
    // built for the field's present type. `eqx_tfieldSet` can change a type and leave the old
    // index in place, whose keys would then be of another kind.
    if (problems == before && type == tables[table].types[field]) keyAnswers(head, table, field);
  }
  where.table = -1;
  where.field = -1;
}

// Walks a node and everything below it. `path` holds the slot numbers taken from the root, which a
// bucket must repeat, and `es` is the entry size that the index's type calls for.
void Walk::keyNode(std::uint64_t node, std::vector<std::uint8_t> &path, unsigned table, unsigned field,
                   unsigned es, std::uint64_t head) {
  namespace KB = eqx::layout::kbucket;
  namespace T = eqx::layout::tpage;
  if (node == 0) return;
  // `keyNodes` spans all indexes, so it catches a node shared by two of them as well as a loop
  // within one, which would otherwise be walked until the depth limit. The location is tested
  // first, so one outside the image is left to the next check.
  if (inAlloc(db, node, 1) && !keyNodes.emplace(node, table * 256 + field).second) {
    bad(node, "key index node is reached twice", "key index of table %u, field %u: node %lu is reached twice", table,
        field, node);
    return;
  }
  if (!inAlloc(db, node, 1) || path.size() > KB::maxDepth + 16) {
    bad(place(node, namer), "key index node is damaged", "key index of table %u, field %u: node %lu is damaged", table,
        field, node);
    return;
  }
  if (at(db, node)[0] == T::markerValue) {
    if (!inAlloc(db, node, T::size)) {
      bad(node, "key index tree page is damaged", "key index of table %u, field %u: tree page %lu is damaged", table,
          field, node);
      return;
    }
    add(EQX_BINDEX, node, T::size);
    for (unsigned k = 0; k < 256; k++) {
      // The byte is pushed for the child and popped afterwards, so each of the 256 children sees
      // the path of this page plus its own slot.
      path.push_back(static_cast<std::uint8_t>(k));
      namer = node + T::slot(k);
      keyNode(load64(at(db, node + T::slot(k))), path, table, field, es, head);
      path.pop_back();
    }
    return;
  }
  const std::uint8_t *b = at(db, node);
  // The fields are read only if the fixed part lies in the image and is marked. Otherwise they
  // stay 0 and the test below fails on `bucket` before using them.
  const bool bucket = inAlloc(db, node, KB::path) && b[KB::marker] == KB::markerValue;
  const unsigned depth = bucket ? eqx::load16(b + KB::depth) : 0;
  const unsigned cap = bucket ? eqx::load16(b + KB::capacity) : 0;
  const unsigned sorted = bucket ? eqx::load16(b + KB::sorted) : 0;
  const unsigned count = bucket ? eqx::load16(b + KB::count) : 0;
  // The order of the tests matters: `sorted > count` is ruled out before the subtraction, which
  // would wrap, and the full size is tested before the stored path is compared. A bucket reached
  // through slots 18 and then 52 must have depth 2 and hold the bytes 18 and 52.
  if (!bucket || b[KB::esize] != es || depth != path.size() || sorted > count || count > cap ||
      count - sorted > KB::readTail || !inAlloc(db, node, KB::size(depth, es, cap)) ||
      (depth && std::memcmp(b + KB::path, path.data(), depth) != 0)) {
    bad(place(node, namer), "key index bucket is damaged", "key index of table %u, field %u: bucket %lu is damaged", table, field,
        node);
    return;
  }
  add(EQX_BINDEX, node, KB::size(depth, es, cap));
  std::uint64_t lastKey = 0, lastRec = 0;
  for (unsigned i = 0; i < count; i++) {
    const std::uint64_t e = node + KB::entries(depth) + std::uint64_t(es) * i;
    const std::uint64_t key = load64(at(db, e + KB::eKey)), rec = load64(at(db, e + KB::eRec));
    if (!inAlloc(db, rec, L::head::size)) {
      bad(e + KB::eRec, "key index entry names no record",
          "key index of table %u, field %u: entry %u of bucket %lu names no record", table, field, i, node);
      return;
    }
    // Only the sorted front part is in order; the entries after it form a short unsorted tail.
    // Number entries with equal keys must also ascend by record, while in a text bucket equal key
    // words are accepted in any record order.
    if (i > 0 && i < sorted && (key < lastKey || (es == KB::numSize && key == lastKey && rec < lastRec))) {
      bad(node, "key index bucket is out of order", "key index of table %u, field %u: bucket %lu is out of order", table,
          field, node);
      return;
    }
    lastKey = key;
    lastRec = rec;
  }
  // An index that vouches for its entries holds no stale one.
  const std::uint8_t err = db->err;
  for (unsigned i = 0; i < count; i++) {
    const std::uint64_t e = node + KB::entries(depth) + std::uint64_t(es) * i;
    if (!eqx::kiEntryStale(db, head, e, es, depth)) continue;
    bad(e, "key index holds an entry its record does not",
        "key index of table %u, field %u: entry %u of bucket %lu is not its record's key", table, field, i, node);
    // One stale entry is reported for each bucket.
    break;
  }
  // The lookups may store an error code, so the caller's code is put back once the bucket is done.
  db->err = err;
}

// An index of the B+tree layout: its pages and key blocks, every entry its
// record's current key.
void Walk::keyTree(unsigned table, unsigned field, bool text, std::uint64_t head) {
  const std::uint8_t err = db->err;
  eqx::ktree::Checks c;
  // Each block goes to the same account and the same `keyNodes` set as the nodes of the other
  // layout, so a block shared between the two layouts is noticed.
  c.block = [&](std::uint64_t loc, std::uint64_t len) {
    add(EQX_BINDEX, loc, len);
    if (!keyNodes.emplace(loc, table * 256 + field).second)  // a page of another index too
      bad(loc, "key index node is reached twice", "key index of table %u, field %u: node %lu is reached twice",
          table, field, loc);
  };
  c.bad = [&](std::uint64_t loc, const char *what) {
    bad(loc, what, "key index of table %u, field %u: %s at %lu", table, field, what, loc);
  };
  c.entry = [&](std::uint64_t entry, const eqx::ktree::Key &k) {
    if (!eqx::kiKeyStale(db, head, k.rec, k.p, k.n)) return true;
    bad(entry, "key index holds an entry its record does not",
        "key index of table %u, field %u: the entry at %lu is not its record's key", table, field, entry);
    return false;
  };
  eqx::ktree::check(db, head + eqx::layout::khead::root, !text, c);
  db->err = err;
}

// A sound index answers its table: a walk of every key gives each record
// filed under the table that holds a value exactly once, in key order, and
// nothing else.
void Walk::keyAnswers(std::uint64_t head, unsigned table, unsigned field) {
  const std::uint8_t err = db->err;  // the walk's own codes are not the caller's
  const std::uint64_t tbl = eqx_tableLoc(db, static_cast<std::uint8_t>(table));
  const int fields = static_cast<int>(tables[table].fields);
  const auto f = static_cast<std::uint8_t>(field);
  // Gives a record's key as bytes whose plain string order is the index's order, or false when the
  // record has no key for this field. That lets one comparison below serve texts and numbers.
  const auto keyOf = [&](std::uint64_t rec, std::string *key) {
    std::uint64_t num = 0;
    const char *text = nullptr;
    std::uint32_t len = 0;
    const std::uint8_t type = eqx::fieldKey(db, rec, tbl, fields, f, &num, &text, &len);
    if (type == 0) return false;
    if (L::isSlot(type)) {
      key->assign(text, len);  // bytes sort as the index orders them
    } else {
      key->assign(8, '\0');
      // The highest byte goes first: 258 becomes six zero bytes, then 1 and 2, and so sorts after
      // 255, whose bytes end in 0 and 255.
      for (int b = 0; b < 8; b++) (*key)[b] = static_cast<char>(num >> (56 - 8 * b));  // big-endian: bytes sort as numbers
    }
    return true;
  };
  std::uint64_t keyed = 0;
  std::string key, last;
  // The number of records that the index should answer.
  for (std::uint64_t rec : live[table]) keyed += keyOf(rec, &key);
  eqx_kiter it;
  LocSet given;
  const bool text = L::isSlot(tables[table].types[field]);
  std::uint64_t walked = 0;
  bool broken = false;
  // From the smallest key of the field's kind.
  const std::uint8_t type = tables[table].types[field];
  // 1 << 63 is the bit pattern of the lowest signed 64-bit number; starting at 0 would pass over
  // the negative keys.
  const bool ok = text                      ? eqx_kiSeekS(db, head, "", &it) == 0
                  : type == L::typeF64      ? eqx_kiSeekS(db, head, "-inf", &it) == 0
                  : type >= L::typeS8 && type <= L::typeS64 ? eqx_kiSeekU64(db, head, 1ull << 63, &it) == 0
                                            : eqx_kiSeekU64(db, head, 0, &it) == 0;
  if (ok) {
    // `walked <= keyed` ends a walk that runs on. With 3 keyed records a fourth answer is still
    // examined, and as only 3 different records can pass the tests below, it is reported.
    for (std::uint64_t rec; (rec = eqx_kiNext(&it)) != 0 && walked <= keyed;) {
      walked++;
      if (!live[table].count(rec) || !keyOf(rec, &key) || !given.insert(rec).second) {
        bad(rec, "key index answers a record it should not",
            "key index of table %u, field %u: answers record %lu, which is not a record of the table holding a key once",
            table, field, rec);
        broken = true;
        break;
      }
      // Equal keys may follow each other; a smaller one after a larger may not.
      if (walked > 1 && key < last) {
        bad(rec, "key index walk leaves key order",
            "key index of table %u, field %u: its walk leaves key order at record %lu", table, field, rec);
        broken = true;
        break;
      }
      last = key;
    }
  }
  // Skipped after a wrong answer, because the walk stopped early and `given` is incomplete. If the
  // seek failed, `given` is empty and the first record with a key is reported, while a table
  // without keyed records passes.
  if (!broken) {
    for (std::uint64_t rec : live[table]) {
      if (given.count(rec) || !keyOf(rec, &key)) continue;
      bad(rec, "key index misses a record", "key index of table %u, field %u: record %lu is not found under its key",
          table, field, rec);
      break;
    }
  }
  db->err = err;
}

// The free space: its structures whole, each free block inside the image,
// named by one entry and by no structure, each slot a cleared slot of a list
// page, each head a free head of its table.
void Walk::freeSpace() {
  namespace S = eqx::space;
  std::vector<Iv> slots;
  S::walk(db, S::Visit{
      [&](std::uint64_t loc, std::uint64_t len, S::Kind kind, unsigned chain) {
        // Free slots are kept apart from `blocks`, because they lie inside list pages that are
        // already there and would be taken for overlaps.
        if (kind == S::kSlot) return slots.push_back(Iv{loc, len, 0});
        if (kind == S::kHead) {
          const std::uint8_t *h = at(db, loc);
          // `chain` carries the table number on top of `tableOwner`, and the remainder brings it
          // back: `tableOwner` + 7 gives table 7, which the head's own table byte must match.
          if (!((h[L::head::flags] >> L::head::freeBit) & 1) ||
              h[L::head::table] != (chain - L::fpage::tableOwner) % 256)
            bad(loc, "free record head is not a free head of its table", "free record head %lu is not one of table %u", loc,
                (chain - L::fpage::tableOwner) % 256);
        }
        add(kind == S::kStructure ? EQX_BFREELIST : EQX_BFREE, loc, len);
      },
      [&](std::uint64_t loc, const char *what) { bad(loc, what, "%s (at %lu)", what, loc); }});
  // Overlaps: no two blocks share a byte. A free block may touch nothing
  // else; two blocks in use that share bytes (a length read wrong) would
  // give one's bytes away with the other.
  std::sort(blocks.begin(), blocks.end(), [](const Iv &a, const Iv &b) { return a.loc < b.loc; });
  std::uint64_t reach = 0;  // the end of the furthest block so far
  const Iv *far = nullptr;
  for (const Iv &b : blocks) {
    // Each block is compared with the one that reaches furthest, not with its neighbour. After
    // [64, 200) and [80, 90), a block at 100 lies past the second but still inside the first. A
    // block that starts exactly at `reach` only touches it.
    if (far != nullptr && b.loc < reach) {
      const bool twice = b.kind == EQX_BFREE && far->kind == EQX_BFREE;
      const Iv &f = b.kind == EQX_BFREE ? b : *far;
      if (twice)
        bad(f.loc, "free block is free twice", "free block %lu (%lu bytes) overlaps another free block", f.loc, f.len);
      else if (b.kind == EQX_BFREE || far->kind == EQX_BFREE)
        bad(f.loc, "free block is also in use", "free block %lu (%lu bytes) overlaps a block in use", f.loc, f.len);
      else
        bad(b.loc, "blocks overlap", "block %lu (%lu bytes) overlaps block %lu (%lu bytes)", b.loc, b.len, far->loc, far->len);
    }
    if (b.loc + b.len > reach) {
      reach = b.loc + b.len;
      // The pointer stays valid because nothing is added to `blocks` during this loop.
      far = &b;
    }
  }
  // Slots: cleared, each inside a list page (the blocks are in order now).
  std::vector<Iv> pages;
  for (const Iv &b : blocks)
    if (b.kind == EQX_BLIST) pages.push_back(b);
  LocSet seenSlot;
  for (const Iv &s : slots) {
    // `upper_bound` finds the first page that starts after the slot, so the page before it is the
    // only one that can hold the slot. If there is none, `p` is `begin()` and must not be stepped
    // back, which the first test below ensures.
    auto p = std::upper_bound(pages.begin(), pages.end(), s.loc, [](std::uint64_t v, const Iv &b) { return v < b.loc; });
    const bool inPage = p != pages.begin() && s.loc + 8 <= (p - 1)->loc + (p - 1)->len &&
                        (s.loc - (p - 1)->loc - P::slot(8, 0)) % 8 == 0 && s.loc >= (p - 1)->loc + P::slot(8, 0) &&
                        s.loc < (p - 1)->loc + P::back(8);
    if (!inPage)
      bad(s.loc, "free slot lies in no list page", "free slot %lu lies in no list page", s.loc);
    else if (load64(at(db, s.loc)) != 0)
      bad(s.loc, "free slot is not cleared", "free slot %lu names %lu", s.loc, load64(at(db, s.loc)));
    else if (!seenSlot.insert(s.loc).second)
      bad(s.loc, "free slot is free twice", "free slot %lu is free twice", s.loc);
  }
}

// Runs the stages and turns the count into the result: 0 when nothing was found, -3 for three
// problems.
std::int32_t run(Walk &w) {
  w.where.table = w.where.field = -1;
  w.where.rootList = -1;
  eqx_space scratch;  // blocks are checked against each other: each is counted
  if (w.header()) {
    // Set after the header stage, so in a plain verify the scratch account lacks the header's
    // bytes. That changes nothing, as the scratch totals are dropped.
    if (w.space == nullptr) w.space = &scratch;
    w.catalog();
    w.roots();
    w.keyIndexes();
    w.freeSpace();
  }
  // Takes the pointer to the local account back before it can outlive this call, and skips the sum
  // that nobody asked for.
  if (w.space == &scratch) w.space = nullptr;
  if (w.space) {
    eqx_space &s = *w.space;
    std::uint64_t known = 0;
    for (unsigned k = EQX_BHEADER; k <= EQX_BFREELIST; k++) known += s.*Walk::kBytes[k];
    // The allocated bytes that no stage met: 1000 allocated and 940 known leave 60. Overlapping
    // blocks can push the known sum above the allocated one, and then the result is 0 instead of a
    // wrapped number.
    s.unreachable = s.allocated > known ? s.allocated - known : 0;
  }
  return -w.problems;
}
}  // namespace

extern "C" {

int32_t eqx_verify(eQX *db) { return eqx_verifyEach(db, nullptr, nullptr); }

// `fn` is called during the walk, once for each problem, and may be null. The result is 0 or minus
// the number of problems.
int32_t eqx_verifyEach(eQX *db, eqx_problemFn fn, void *ctx) {
  EQX_ASSERT(db);
  Walk w;
  w.db = db;
  w.fn = fn;
  w.ctx = ctx;
  return run(w);
}

int32_t eqx_spaceOf(eQX *db, eqx_space *out) { return eqx_spaceEach(db, out, nullptr, nullptr); }

// Measures and checks in the same walk, so the result counts problems just as `eqx_verifyEach`
// does, but they are only logged: `fn` receives blocks, not problems. `out` is cleared first, so
// it holds zeros if the header stops the walk.
int32_t eqx_spaceEach(eQX *db, eqx_space *out, eqx_blockFn fn, void *ctx) {
  EQX_ASSERT(db && out);
  *out = eqx_space{};
  Walk w;
  w.db = db;
  w.space = out;
  w.blockFn = fn;
  w.blockCtx = ctx;
  return run(w);
}

}  // extern "C"
