// eQX/verify: the integrity walk. Checks the header, the catalog, every
// list and tree page reachable from the root lists and every record head
// they name; it reads the image only and logs one line per problem.
#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "internal.h"

using eqx::at;
using eqx::inAlloc;
using eqx::load64;

namespace {
constexpr const char kMod[] = "eQX/verify";
namespace L = eqx::layout;
namespace P = eqx::layout::lpage;

using LocMap = std::unordered_map<std::uint64_t, unsigned, eqx::LocHash>;

struct TableInfo {
  bool ok = false;
  unsigned fields = 0;
  std::uint32_t dataSize = 0;  // 0 when a field has no known type
  std::vector<std::uint8_t> types;
};

struct Walk {
  eQX *db = nullptr;
  std::int32_t problems = 0;
  std::vector<TableInfo> tables;  // index = table number
  // Every list head walked, with the root list and table that named it: no
  // sound file shares a list between tree slots, and each is walked once.
  LocMap seen;

  void bad(const char *fmt, ...) EQX_PRINTF(2, 3) {
    problems++;
    if (100 < eqx::logLevel()) return;
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    eqx_log_(kMod, __LINE__, 100, "verify: %s\n", line);
  }

  bool header();
  void name(std::uint64_t base, const char *what, unsigned n);
  void catalog();
  void roots();
  void tree(std::uint64_t pg, unsigned nol);
  void list(std::uint64_t head, unsigned nol, unsigned key);
  void record(std::uint64_t rec);
  void keyIndexes();
  void keyNode(std::uint64_t node, std::vector<std::uint8_t> &path, unsigned table, unsigned field, unsigned es);
  LocMap keyNodes;  // every index node walked
};

bool Walk::header() {
  if (db->map == nullptr || db->size <= L::hdr::size) {
    bad("image too short for a header (%lu bytes)", db->size);
    return false;
  }
  const std::uint8_t *m = db->map;
  if (std::memcmp(m, "eQX", 4) != 0) bad("signature is not eQX");
  if (m[L::hdr::version] != L::hdr::versionValue) bad("version %u is not 1", unsigned(m[4]));
  if (m[L::hdr::writeVersion] == 0) bad("write version 0 marks the file corrupted");
  if (m[L::hdr::comp] != L::hdr::compValue) bad("compatibility byte %u is not 132", unsigned(m[6]));
  const std::uint64_t end = load64(m + L::hdr::dataEnd);
  if (end < L::hdr::size || end >= db->size) {
    bad("dataEnd %lu lies outside the image of %lu bytes", end, db->size);
    return false;
  }
  return true;
}

void Walk::name(std::uint64_t base, const char *what, unsigned n) {
  const std::uint8_t *field = at(db, base + L::trec::name);
  if (at(db, base)[0] & 1) {
    if (std::memchr(field, 0, L::trec::nameWidth) == nullptr)
      bad("%s %u: inline name is not terminated", what, n);
    return;
  }
  std::uint64_t loc = load64(field);
  if (loc != 0 && eqx::textLen(db, loc) < 0)
    bad("%s %u: name location %lu lies outside the allocated image", what, n, loc);
}

void Walk::catalog() {
  tables.assign(256, TableInfo{});
  const std::uint64_t idx = load64(at(db, L::hdr::tableIndex));
  if (idx == 0) return;
  if (!inAlloc(db, idx, L::tindex::size)) {
    bad("table index %lu lies outside the allocated image", idx);
    return;
  }
  const unsigned count = at(db, idx + L::tindex::count)[0];
  for (unsigned n = 1; n <= count; n++) {
    const std::uint64_t rec = load64(at(db, idx + L::tindex::slot(n - 1)));
    if (!inAlloc(db, rec, L::trec::desc(0))) {
      bad("table %u: record location %lu lies outside the allocated image", n, rec);
      continue;
    }
    const unsigned fields = at(db, rec + L::trec::fieldCount)[0];
    if (fields == 0 || !inAlloc(db, rec, L::trec::size(fields))) {
      bad("table %u: record of %u fields does not fit the image", n, fields);
      continue;
    }
    TableInfo &t = tables[n];
    t.ok = true;
    t.fields = fields;
    name(rec, "table", n);
    bool known = true;
    for (unsigned i = 0; i < fields; i++) {
      const std::uint64_t desc = rec + L::trec::desc(i);
      name(desc, "field", i);
      const std::uint8_t type = at(db, desc + L::trec::type)[0];
      t.types.push_back(type);
      if (L::fieldWidth(type) == 0) known = false;
      t.dataSize += L::fieldWidth(type);
    }
    if (!known) t.dataSize = 0;
  }
}

void Walk::roots() {
  const std::uint64_t rp = load64(at(db, L::hdr::rootPage));
  if (rp == 0) return;
  if (!inAlloc(db, rp, L::rpage::size)) {
    bad("root page %lu lies outside the allocated image", rp);
    return;
  }
  for (unsigned nol = 0; nol < L::rpage::lists; nol++) {
    const std::uint64_t pg = load64(at(db, rp + L::rpage::tree(nol)));
    if (pg != 0) tree(pg, nol);
  }
}

void Walk::tree(std::uint64_t pg, unsigned nol) {
  namespace T = eqx::layout::tpage;
  if (!inAlloc(db, pg, T::size) || at(db, pg)[0] != T::markerValue) {
    bad("root list %u: tree page %lu is damaged", nol, pg);
    return;
  }
  for (unsigned k = 0; k < 256; k++) {
    const std::uint64_t head = load64(at(db, pg + T::slot(k)));
    if (head == 0) continue;
    const auto [it, fresh] = seen.emplace(head, nol * 256 + k);
    if (fresh) {
      list(head, nol, k);
    } else {
      bad("root list %u, table %u: list %lu is also the list of root list %u, table %u", nol, k, head,
          it->second / 256, it->second % 256);
    }
  }
}

// A page of the list: whole, marked, of the list's element size.
bool pageAt(const eQX *db, std::uint64_t loc, unsigned s, std::uint8_t mark) {
  return inAlloc(db, loc, P::size(s)) && at(db, loc)[P::marker] == mark &&
         at(db, loc)[P::esize] == s && at(db, loc)[P::used] <= P::slots;
}

void Walk::list(std::uint64_t head, unsigned nol, unsigned key) {
  const unsigned s = 8;
  if (!pageAt(db, head, s, P::headMarker)) {
    bad("root list %u, table %u: list head %lu is damaged", nol, key, head);
    return;
  }
  const std::uint64_t n = load64(at(db, head + P::anchor(s)));
  const std::uint64_t pages = n == 0 ? 1 : (n - 1) / P::slots + 1;
  if (pages > eqx::dataEnd(db) / P::size(s)) {
    bad("root list %u, table %u: count %lu cannot fit the image", nol, key, n);
    return;
  }
  std::uint64_t pg = head;
  for (std::uint64_t j = 0; j < pages; j++) {
    const bool last = j + 1 == pages;
    const unsigned u = at(db, pg + P::used)[0];
    const unsigned expected = last ? static_cast<unsigned>(n - P::slots * j) : P::slots;
    // An append cut short by a crash may have taken one slot beyond the count.
    if (u != expected && !(last && u == expected + 1 && expected < P::slots)) {
      bad("root list %u, table %u: page %lu holds %u elements, expected %u", nol, key, pg, u, expected);
      return;
    }
    for (unsigned k = 0; k < expected; k++) {
      const std::uint64_t rec = load64(at(db, pg + P::slot(s, k)));
      if (rec != 0) record(rec);
    }
    const std::uint64_t next = load64(at(db, pg + P::next(s)));
    if (last) {
      // A spare page behind the last one is what a cut-short append leaves.
      if (next != 0 && !(pageAt(db, next, s, P::contMarker) && at(db, next)[P::used] <= 1 &&
                         expected == P::slots))
        bad("root list %u, table %u: page %lu is followed by damage", nol, key, pg);
      const std::uint64_t back = load64(at(db, head + P::back(s)));
      if (!(back == (pages == 1 ? 0 : pg) || (back != 0 && back == next)))
        bad("root list %u, table %u: head's last-page word %lu is wrong", nol, key, back);
      return;
    }
    if (!pageAt(db, next, s, P::contMarker) || load64(at(db, next + P::back(s))) != pg ||
        load64(at(db, next + P::anchor(s))) != head) {
      bad("root list %u, table %u: page after %lu is damaged", nol, key, pg);
      return;
    }
    pg = next;
  }
}

void Walk::record(std::uint64_t rec) {
  if (!inAlloc(db, rec, L::head::size)) {
    bad("record %lu lies outside the allocated image", rec);
    return;
  }
  const unsigned tn = at(db, rec + L::head::table)[0];
  if (tn == 0) return;  // a head not yet made a record of any table
  const TableInfo &t = tables[tn];
  if (!t.ok) {
    bad("record %lu names table %u, which does not exist", rec, tn);
    return;
  }
  const bool inlined = at(db, rec)[0] & 1;
  const std::uint64_t block = load64(at(db, rec + L::head::data));
  if (t.dataSize == 0) return;  // such a table's records cannot be laid out
  if (inlined) {
    if (t.dataSize > L::head::inlineMax) bad("record %lu: inline, but its table needs %u bytes", rec, t.dataSize);
    return;
  }
  if (block == 0) return;  // making the record ran out of space
  if (!inAlloc(db, block, t.dataSize)) {
    bad("record %lu: data block %lu lies outside the allocated image", rec, block);
    return;
  }
  std::uint32_t off = 0;
  for (unsigned i = 0; i < t.fields; i++) {
    if (t.types[i] == L::typeString) {
      const std::uint64_t text = load64(at(db, block + off + L::sslot::text));
      if (text != 0 && eqx::textLen(db, text) < 0)
        bad("record %lu, field %u: text location %lu lies outside the allocated image", rec, i, text);
    }
    off += L::fieldWidth(t.types[i]);
  }
}
void Walk::keyIndexes() {
  namespace KD = eqx::layout::kdir;
  namespace KH = eqx::layout::khead;
  const std::uint64_t word = eqx::keyDirectoryWord(db);
  const std::uint64_t dir = word ? load64(at(db, word)) : 0;
  if (dir == 0) return;
  if (!inAlloc(db, dir, KD::size(0)) || at(db, dir)[KD::marker] != KD::markerValue ||
      !inAlloc(db, dir, KD::size(at(db, dir)[KD::capacity])) || at(db, dir)[KD::count] > at(db, dir)[KD::capacity]) {
    bad("key index directory %lu is damaged", dir);
    return;
  }
  for (unsigned i = 0; i < at(db, dir)[KD::count]; i++) {
    const std::uint8_t *e = at(db, dir + KD::entry(i));
    const unsigned table = e[KD::eTable], field = e[KD::eField];
    const std::uint64_t head = load64(e + KD::eHead);
    if (!inAlloc(db, head, KH::size) || at(db, head)[KH::marker] != KH::markerValue ||
        at(db, head)[KH::table] != table || at(db, head)[KH::field] != field) {
      bad("key index of table %u, field %u: head %lu is damaged", table, field, head);
      continue;
    }
    if (!tables[table].ok || field >= tables[table].fields) {
      bad("key index of table %u, field %u: no such table field", table, field);
      continue;
    }
    const std::uint8_t type = at(db, head)[KH::type];
    if (L::fieldWidth(type) == 0) {
      bad("key index of table %u, field %u: type %u is not a type", table, field, unsigned(type));
      continue;
    }
    std::vector<std::uint8_t> path;
    keyNode(load64(at(db, head + KH::root)), path, table, field,
            type == L::typeString ? eqx::layout::kbucket::textSize : eqx::layout::kbucket::numSize);
  }
}

void Walk::keyNode(std::uint64_t node, std::vector<std::uint8_t> &path, unsigned table, unsigned field,
                   unsigned es) {
  namespace KB = eqx::layout::kbucket;
  namespace T = eqx::layout::tpage;
  if (node == 0) return;
  if (!keyNodes.emplace(node, table * 256 + field).second) {
    bad("key index of table %u, field %u: node %lu is reached twice", table, field, node);
    return;
  }
  if (!inAlloc(db, node, 1) || path.size() > KB::maxDepth + 16) {
    bad("key index of table %u, field %u: node %lu is damaged", table, field, node);
    return;
  }
  if (at(db, node)[0] == T::markerValue) {
    if (!inAlloc(db, node, T::size)) {
      bad("key index of table %u, field %u: tree page %lu is damaged", table, field, node);
      return;
    }
    for (unsigned k = 0; k < 256; k++) {
      path.push_back(static_cast<std::uint8_t>(k));
      keyNode(load64(at(db, node + T::slot(k))), path, table, field, es);
      path.pop_back();
    }
    return;
  }
  const std::uint8_t *b = at(db, node);
  const bool head = inAlloc(db, node, KB::path) && b[KB::marker] == KB::markerValue;
  const unsigned depth = head ? eqx::load<std::uint16_t>(b + KB::depth) : 0;
  const unsigned cap = head ? eqx::load<std::uint16_t>(b + KB::capacity) : 0;
  const unsigned sorted = head ? eqx::load<std::uint16_t>(b + KB::sorted) : 0;
  const unsigned count = head ? eqx::load<std::uint16_t>(b + KB::count) : 0;
  if (!head || b[KB::esize] != es || depth != path.size() || sorted > count || count > cap ||
      count - sorted > KB::readTail || !inAlloc(db, node, KB::size(depth, es, cap)) ||
      (depth && std::memcmp(b + KB::path, path.data(), depth) != 0)) {
    bad("key index of table %u, field %u: bucket %lu is damaged", table, field, node);
    return;
  }
  std::uint64_t lastKey = 0, lastRec = 0;
  for (unsigned i = 0; i < count; i++) {
    const std::uint64_t e = node + KB::entries(depth) + std::uint64_t(es) * i;
    const std::uint64_t key = load64(at(db, e + KB::eKey)), rec = load64(at(db, e + KB::eRec));
    if (!inAlloc(db, rec, L::head::size)) {
      bad("key index of table %u, field %u: entry %u of bucket %lu names no record", table, field, i, node);
      return;
    }
    if (i > 0 && i < sorted && (key < lastKey || (es == KB::numSize && key == lastKey && rec < lastRec))) {
      bad("key index of table %u, field %u: bucket %lu is out of order", table, field, node);
      return;
    }
    lastKey = key;
    lastRec = rec;
  }
}
}  // namespace

extern "C" int32_t eqx_verify(eQX *db) {
  EQX_ASSERT(db);
  Walk w;
  w.db = db;
  if (w.header()) {
    w.catalog();
    w.roots();
    w.keyIndexes();
  }
  return -w.problems;
}
