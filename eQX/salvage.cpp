// eQX/salvage: the records of a damaged or cut-short file that can still be
// read, copied with their tables into a new file; the input is only read.
//
// The file's bytes are read into memory (a file that cannot be opened, cut
// short or with a broken header, can still be read there). Tables come from
// the catalog's intact slots; records from every sound list page found
// anywhere in the image (a broken chain loses no page), each checked as a
// record of a known table whose every field reads without damage.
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

// The list heads of each root list's tables that the image still names: head
// location -> root list.
Heads listHeads(eQX *img, const Tables &tables) {
  Heads heads;
  for (std::uint8_t nol = 0; nol < L::rpage::lists; nol++)
    for (const auto &[t, shape] : tables)
      if (const std::uint64_t head = eqx_rlGetli(img, nol, static_cast<std::uint8_t>(t))) heads.emplace(head, nol);
  (void)eqx_errGet(img);
  return heads;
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
  Tables tables = tablesOf(img);
  const Heads heads = listHeads(img, tables);
  eQX *out = eqx_open(nullptr);
  if (out == nullptr) {
    eqx_close(img);
    return eqx::openWhy("no memory for the copy"), -1;
  }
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
  // Every sound list page of 8-byte slots, wherever it lies.
  const std::uint64_t end = eqx::allocEnd(img);
  std::unordered_set<std::uint64_t, eqx::LocHash> seen;
  std::vector<eqx_value> vals;
  for (std::uint64_t p = L::hdr::size; p + P::size(8) <= end; p++) {
    const std::uint8_t *pg = at(img, p);
    if ((pg[P::marker] != P::headMarker && pg[P::marker] != P::contMarker) || pg[P::esize] != 8 || pg[P::used] > P::slots)
      continue;
    const std::uint64_t head = pg[P::marker] == P::headMarker ? p : load64(pg + P::anchor(8));
    const auto known = heads.find(head);
    const std::uint8_t nol = known != heads.end() ? known->second : 0;
    for (unsigned k = 0; k < pg[P::used]; k++) {
      const std::uint64_t rec = load64(pg + P::slot(8, k));
      if (rec == 0) continue;
      if (!eqx::inAlloc(img, rec, L::head::size)) {
        report->unread++;
        continue;
      }
      const auto table = tables.find(at(img, rec)[L::head::table]);
      if (table == tables.end() || table->second.copy == 0) {
        report->unread += at(img, rec)[L::head::table] != 0;  // a deleted record's slot is no loss
        continue;
      }
      if (!seen.insert(rec).second) continue;
      const Shape &s = table->second;
      vals.assign(s.types.size(), eqx_value{});
      if (eqx_dataRead(img, rec, s.loc, vals.data()) != 0 || eqx_errGet(img) != 0) {
        report->unread++;
        continue;
      }
      if (eqx_dataInsert(out, s.copy, vals.data(), nol) == 0) {
        report->unread++;
        (void)eqx_errGet(out);
        continue;
      }
      report->records++;
    }
  }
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
