// eQX/salvage: the records of a damaged or cut-short file that can still be
// read, copied with their tables into a new file; the input is only read.
//
// The file's bytes are read into memory (a file that cannot be opened, cut
// short or with a broken header, can still be read there). Tables come from
// the catalog's intact slots; records from the root lists' chains, walked
// in filing order, and then from list pages no chain reaches (a broken
// chain loses no page) that agree with the list around them and name
// records, each checked as a record of a known table whose every field
// reads without damage. Bytes anywhere may look like a list page: a
// number, part of a key or a location ('l', 8, a used count), and a sound
// file may hold lists of the caller's own; neither is read as records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog.h"
#include "commit.h"
#include "store.h"

using eqx::at;
using eqx::load64;

namespace {
constexpr const char kMod[] = "eQX/salvage";
namespace L = eqx::layout;
namespace P = eqx::layout::lpage;

// A table as the damaged image describes it, and its number in the copy.
struct Shape {
  std::uint64_t loc = 0;
  std::string name;
  std::vector<std::uint8_t> types;
  std::vector<std::string> names;
  std::vector<bool> keyed;
  std::uint8_t copy = 0;
};

// The whole file at path in a memory image of at least its length; its
// cursor, when it cannot be right, taken as the end of the bytes read (so
// that every check measures against what is there).
eQX *readImage(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(L::hdr::size)) {
    close(fd);
    return nullptr;
  }
  const auto len = static_cast<std::uint64_t>(st.st_size);
  eQX *img = eqx_open(nullptr);
  if (img != nullptr && img->size <= len) img->resize(img, len + 1);
  if (img == nullptr || img->size <= len) {
    close(fd);
    if (img) eqx_close(img);
    return nullptr;
  }
  std::uint64_t got = 0;
  while (got < len) {
    const ssize_t n = pread(fd, img->map + got, len - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  close(fd);
  // Committed pages may live only in the commit log beside the file (after
  // a crash, or while a reader held an older snapshot): its sound records
  // are laid over the bytes read, as an open would. A log that is not the
  // file's is left out, and said so.
  if (eqx::commit::layLog(img, path, got) < 0)
    EQX_LOG(100, "salvage: The commit log beside the file was left out: %s\n",
            eqx::commit::problem()[0] ? eqx::commit::problem() : std::strerror(errno));
  const std::uint64_t cursor = load64(at(img, L::hdr::dataEnd));
  if (cursor < L::hdr::size || cursor > got) eqx::store64(img->map + L::hdr::dataEnd, got);  // the copy's, never the file's
  return img;
}

// The catalog's readable tables, by number.
// Ordered by number; Less keeps the tree's code the library's own.
struct Less {
  bool operator()(unsigned a, unsigned b) const { return a < b; }
};
using Tables = std::map<unsigned, Shape, Less>;
using Heads = std::unordered_map<std::uint64_t, std::uint8_t, eqx::LocHash>;

Tables tablesOf(eQX *img) {
  Tables out;
  const std::uint64_t idx = load64(at(img, L::hdr::tableIndex));
  if (!eqx::inAlloc(img, idx, L::tindex::size)) return out;
  for (unsigned k = 0; k < L::tindex::maxTables; k++) {
    const std::uint64_t loc = load64(at(img, idx + L::tindex::slot(k)));
    if (loc == 0 || !eqx::inAlloc(img, loc, L::trec::desc(0))) continue;
    const int fields = eqx::tableFields(img, loc);
    if (fields <= 0) continue;
    Shape s;
    s.loc = loc;
    const char *name = eqx_tableName(img, loc);
    char fallback[16];  // snprintf: to_string's digit table a shared libeqx would export
    std::snprintf(fallback, sizeof fallback, "table %u", k + 1);
    s.name = name ? name : fallback;
    bool typed = true;
    for (unsigned f = 0; f < static_cast<unsigned>(fields); f++) {
      const std::uint8_t type = eqx::descType(img, loc, f);
      typed &= L::fieldWidth(type) != 0;
      s.types.push_back(type);
      const char *fname = eqx_tfieldName(img, loc, static_cast<std::uint8_t>(f));
      s.names.push_back(fname ? fname : "");
      s.keyed.push_back(false);
    }
    if (typed && eqx_errGet(img) == 0) out[k + 1] = std::move(s);
    (void)eqx_errGet(img);
  }
  return out;
}

// A list page of 8-byte slots at loc: whole, marked, at most four used.
bool pageAt(const eQX *img, std::uint64_t loc, std::uint8_t mark) {
  return eqx::inAlloc(img, loc, P::size(8)) && at(img, loc)[P::marker] == mark && at(img, loc)[P::esize] == 8 &&
         at(img, loc)[P::used] <= P::slots;
}
std::uint64_t linkOf(const eQX *img, std::uint64_t page, std::uint64_t word) { return load64(at(img, page + word)); }

// A copy in the making: the image read, its tables, and what the copy
// holds of it so far.
struct Salvage {
  eQX *img = nullptr, *out = nullptr;
  Tables tables;
  eqx_salvaged *report = nullptr;
  std::unordered_map<std::uint64_t, std::uint64_t, eqx::LocHash> copies;  // record: its copy, 0 when unreadable
  std::unordered_set<std::uint64_t, eqx::LocHash> walked;                // list pages the root lists reach
  Heads heads;                                                            // their list heads: root list
  std::vector<eqx_value> vals;

  void rootLists();
  void list(std::uint64_t head, std::uint8_t nol, unsigned table);
  void strays();
  bool linked(std::uint64_t p) const;
  bool mostlyRecords(std::uint64_t p);
  bool readsWhole(std::uint64_t rec, const Shape &s);
  void slot(std::uint64_t rec, int table, std::uint8_t nol, bool again);
};

// Every list the root lists' tree pages name, walked along its chain as
// eqx_verify walks it; a chain that breaks leaves the rest to strays().
void Salvage::rootLists() {
  const std::uint64_t rp = load64(at(img, L::hdr::rootPage));
  if (!eqx::inAlloc(img, rp, L::rpage::size)) return;
  for (std::uint8_t nol = 0; nol < L::rpage::lists; nol++) {
    const std::uint64_t tree = load64(at(img, rp + L::rpage::tree(nol)));
    if (!eqx::inAlloc(img, tree, L::tpage::size) || at(img, tree)[L::tpage::marker] != L::tpage::markerValue) continue;
    for (unsigned k = 0; k < 256; k++)
      if (const std::uint64_t head = load64(at(img, tree + L::tpage::slot(k)))) {
        heads.emplace(head, nol);
        list(head, nol, k);
      }
  }
}

void Salvage::list(std::uint64_t head, std::uint8_t nol, unsigned table) {
  if (!pageAt(img, head, P::headMarker) || !walked.insert(head).second) return;
  const std::uint64_t n = linkOf(img, head, P::anchor(8));
  const std::uint64_t pages = n == 0 ? 1 : (n - 1) / P::slots + 1;
  for (std::uint64_t j = 0, pg = head;; j++) {
    const bool last = j + 1 == pages;
    const unsigned used = at(img, pg)[P::used];
    // An append cut short may have taken a slot past the count: not filed.
    const unsigned read = last && used == n - P::slots * j + 1 ? used - 1 : used;
    for (unsigned k = 0; k < read; k++) slot(linkOf(img, pg, P::slot(8, k)), static_cast<int>(table), nol, true);
    const std::uint64_t next = linkOf(img, pg, P::next(8));
    if (last) {  // a spare page behind it holds nothing filed
      if (pageAt(img, next, P::contMarker) && at(img, next)[P::used] <= 1 && read == P::slots) walked.insert(next);
      return;
    }
    if (!pageAt(img, next, P::contMarker) || linkOf(img, next, P::back(8)) != pg ||
        linkOf(img, next, P::anchor(8)) != head || !walked.insert(next).second)
      return;
    pg = next;
  }
}

// True when a list page no root list reaches agrees with the list around
// it: a link of its own names a page that names it back, or its head. A
// page of a broken chain keeps at least one; bytes that only look like a
// page (a number, part of a key) have none.
bool Salvage::linked(std::uint64_t p) const {
  const std::uint64_t back = linkOf(img, p, P::back(8)), next = linkOf(img, p, P::next(8)),
                      anchor = linkOf(img, p, P::anchor(8));
  const bool nextNamesIt = pageAt(img, next, P::contMarker) && linkOf(img, next, P::back(8)) == p;
  if (at(img, p)[P::marker] == P::headMarker)  // its count, its last page and the one after it
    return (back == 0 && next == 0 && anchor == at(img, p)[P::used]) ||
           (nextNamesIt && linkOf(img, next, P::anchor(8)) == p) ||
           (pageAt(img, back, P::contMarker) && linkOf(img, back, P::anchor(8)) == p);
  return nextNamesIt || pageAt(img, anchor, P::headMarker) ||
         (pageAt(img, back, P::contMarker) && linkOf(img, back, P::next(8)) == p);
}

// True when most slots of the page that name anything name a record that
// reads whole: a list of records, not of the caller's own 8-byte elements.
bool Salvage::mostlyRecords(std::uint64_t p) {
  unsigned named = 0, whole = 0;
  for (unsigned k = 0; k < at(img, p)[P::used]; k++) {
    const std::uint64_t rec = linkOf(img, p, P::slot(8, k));
    if (rec == 0) continue;
    const bool head = eqx::inAlloc(img, rec, L::head::size);
    if (head && (at(img, rec)[L::head::table] == 0 || L::head::unfiled(at(img, rec)))) continue;  // filed nowhere
    named++;
    const auto copy = copies.find(rec);
    const auto table = head ? tables.find(at(img, rec)[L::head::table]) : tables.end();
    whole += copy != copies.end() ? copy->second != 0 : table != tables.end() && readsWhole(rec, table->second);
  }
  return whole != 0 && 2 * whole >= named;
}

// Pages of lists that no sound chain reaches (their tree slot or a link on
// the way was damaged), wherever they lie.
void Salvage::strays() {
  const std::uint64_t end = eqx::allocEnd(img);
  for (std::uint64_t p = L::hdr::size; p + P::size(8) <= end; p++) {
    const std::uint8_t m = at(img, p)[P::marker];
    if ((m != P::headMarker && m != P::contMarker) || !pageAt(img, p, m) || walked.count(p) || !linked(p) ||
        !mostlyRecords(p))
      continue;
    const auto known = heads.find(m == P::headMarker ? p : linkOf(img, p, P::anchor(8)));
    const std::uint8_t nol = known != heads.end() ? known->second : 0;
    for (unsigned k = 0; k < at(img, p)[P::used]; k++) slot(linkOf(img, p, P::slot(8, k)), -1, nol, false);
  }
}

// The record's every field read into vals without damage.
bool Salvage::readsWhole(std::uint64_t rec, const Shape &s) {
  vals.assign(s.types.size(), eqx_value{});
  const bool ok = s.copy != 0 && eqx_dataRead(img, rec, s.loc, vals.data()) == 0;
  return eqx_errGet(img) == 0 && ok;
}

// What a list slot names: copied and filed in root list nol the first time,
// filed there again when again (a root list's slot), counted as lost when
// it cannot be read. table: the list's table, or -1 for a stray page. A
// deleted record, one no list files, and one that moved to another table
// of the copy are filed nowhere here: no loss.
void Salvage::slot(std::uint64_t rec, int table, std::uint8_t nol, bool again) {
  if (rec == 0) return;
  if (!eqx::inAlloc(img, rec, L::head::size)) {
    report->unread++;
    return;
  }
  const std::uint8_t tn = at(img, rec)[L::head::table];
  const auto shape = tables.find(tn);
  if (tn == 0 || L::head::unfiled(at(img, rec)) || (table >= 0 && tn != table && shape != tables.end())) return;
  const auto [copy, fresh] = copies.emplace(rec, 0);
  if (!fresh) {
    if (copy->second == 0) report->unread++;
    else if (again) eqx_rlAdd(out, copy->second, nol);
    return;
  }
  if (shape == tables.end() || !readsWhole(rec, shape->second) ||
      (copy->second = eqx_dataInsert(out, shape->second.copy, vals.data(), nol)) == 0) {
    report->unread++;
    (void)eqx_errGet(out);
    return;
  }
  report->records++;
}

}  // namespace

extern "C" {

int8_t eqx_salvage(const char *damaged, const char *path, eqx_salvaged *report) {
  EQX_ASSERT(damaged && path && report);
  *report = eqx_salvaged{};
  eqx::openWhy("");
  if (eqx_checkFile(path) != 1) return eqx::openWhy("a file already exists at the path"), -1;
  eQX *img = readImage(damaged);
  if (img == nullptr) return eqx::openWhy("the file cannot be read (or is shorter than a header)"), -1;
  eQX *out = eqx_open(nullptr);
  if (out == nullptr) {
    eqx_close(img);
    return eqx::openWhy("no memory for the copy"), -1;
  }
  Salvage sv;
  sv.img = img;
  sv.out = out;
  sv.report = report;
  sv.tables = tablesOf(img);
  Tables &tables = sv.tables;
  for (auto &[t, s] : tables) {  // made in number order: the copy's numbers follow
    s.copy = eqx_tableMk(out, static_cast<std::uint8_t>(s.types.size()), s.name.c_str());
    if (s.copy == 0) continue;
    const std::uint64_t ntbl = eqx_tableLoc(out, s.copy);
    for (std::size_t f = 0; f < s.types.size(); f++) {
      eqx_tfieldSet(out, ntbl, static_cast<std::uint8_t>(f), s.types[f], s.names[f].empty() ? nullptr : s.names[f].c_str());
      s.keyed[f] = eqx_kiGet(img, s.loc, static_cast<std::uint8_t>(f)) != 0;
    }
  }
  report->tables = tables.size();
  (void)eqx_errGet(img);
  sv.rootLists();  // in filing order, each slot filed as the file files it
  sv.strays();
  for (const auto &[t, s] : tables)
    for (std::size_t f = 0; f < s.keyed.size(); f++)
      if (s.keyed[f] && s.copy != 0) eqx_kiMk(out, eqx_tableLoc(out, s.copy), static_cast<std::uint8_t>(f));
  (void)eqx_errGet(out);
  eqx_close(img);
  const bool written = eqx::writeTrimmed(out, path);  // eqx_copy says why not
  eqx_close(out);
  return written ? 0 : -1;
}

}  // extern "C"
