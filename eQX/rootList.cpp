// eQX/rootList: files record heads by table. Two root lists hang from the
// header's rootPage, each a tree page keyed by table number leading to an
// 8-byte list of record head locations.
#include <new>

#include "space.h"
#include "store.h"

using eqx::at;
using eqx::load64;
using eqx::store64;

namespace {
constexpr const char kMod[] = "eQX/rootList";
namespace L = eqx::layout;

// The root page's location in *rp (0 while there is none); false when the
// header names a block outside the image.
bool rootPage(eQX *db, std::uint64_t *rp) {
  *rp = load64(at(db, L::hdr::rootPage));
  if (*rp == 0 || eqx::inAlloc(db, *rp, L::rpage::size)) return true;
  EQX_LOG(5, "rlst: Root page corrupted!\n");
  eqx_errSet(db, EQX_ECORRUPT);
  return false;
}
}  // namespace

namespace eqx {

std::uint64_t rlRecordAt(eQX *db, std::uint64_t slot, std::uint8_t tbl, bool keep) {
  const std::uint64_t rec = load64(at(db, slot));
  if (rec == 0) return 0;
  if (!inAlloc(db, rec, L::head::size)) {
    EQX_LOG(5, "rlst: Record location corrupted!\n");
    eqx_errSet(db, EQX_ECORRUPT);
    return 0;
  }
  if (at(db, rec + L::head::table)[0] != tbl || L::head::unfiled(at(db, rec))) {
    if (!keep) eqx::put64(db, slot, 0);  // a record that moved to another table (or was made again) leaves this list
    return 0;
  }
  return rec;
}

// The tree page of root list nol, made (with the root page) when missing;
// 0 after logging when there is no space or the root page is damaged.
std::uint64_t rlTree(eQX *db, std::uint8_t nol) {
  std::uint64_t rp;
  if (!rootPage(db, &rp)) return 0;
  if (rp == 0) {
    rp = eqx_rlSwitchMk(db);
    put64(db, L::hdr::rootPage, rp);
    if (rp == 0) {
      EQX_LOG(5, "rlst: Allocation failed! Aborting.\n");
      return 0;
    }
  }
  const std::uint64_t word = rp + L::rpage::tree(nol);
  if (load64(at(db, word)) == 0) {
    std::uint64_t tree = eqx_tiMk(db, 0, 0);
    put64(db, word, tree);  // after the allocation
    if (tree == 0) {
      EQX_LOG(5, "rlst: tree creation failed! Aborting.\n");
      return 0;
    }
  }
  return load64(at(db, word));
}

Slots *rlSlots(eQX *db, std::uint8_t tbl, std::uint8_t nol) {
  State *s = stateOf(db);
  const std::uint64_t list = eqx_rlGetli(db, nol, tbl);
  if (s == nullptr || list == 0) return nullptr;
  const unsigned key = 2u * tbl + nol;
  const std::uint8_t before = eqx_errPeek(db);
  const std::uint64_t elements = eqx_liGetnum(db, list);
  if (eqx_errPeek(db) != before) return nullptr;
  if (auto f = s->slotsOf.find(key); f != s->slotsOf.end() && f->second.elements == elements) return &f->second;
  try {
    Slots m;
    m.elements = elements;
    eqx_iter i;
    if (eqx_liIterinit(db, list, &i) != 0) return nullptr;
    for (std::uint64_t e; (e = eqx_liIterate(&i)) != 0;)
      if (const std::uint64_t rec = load64(at(db, e))) m.add(rec, e);
    if (eqx_errPeek(db) != before) return nullptr;  // a damaged list: its slots are not all known
    return &(s->slotsOf[key] = std::move(m));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace eqx

extern "C" {

uint64_t eqx_rlSwitchMk(eQX *db) {
  EQX_ASSERT(db);
  EQX_LOG(5, "RLIST: Allocating root page\n");
  return eqx_alloc(db, static_cast<std::uint32_t>(L::rpage::size));
}

void eqx_rlAdd(eQX *db, uint64_t l, uint8_t nol) {
  EQX_ASSERT(db && l != 0 && nol < L::rpage::lists);
  EQX_ASSERT(eqx::inAlloc(db, l, L::head::size));
  EQX_LOG(5, "RLIST: Registering element of type %u\n", unsigned(nol));
  // Filed in a list that exists, in an image that keeps no key index and no
  // free space, a record takes an append that fails only before it writes,
  // then writes that cannot fail: no unit.
  eqx::LazyUnit unit(db);
  const std::uint64_t rp = load64(at(db, L::hdr::rootPage));
  const std::uint64_t made = rp != 0 && eqx::inAlloc(db, rp, L::rpage::size) ? load64(at(db, rp + L::rpage::tree(nol))) : 0;
  const bool keyed = eqx::hasKeyIndexes(db);
  if (made == 0 || keyed || !eqx::space::noneKept(db)) [[unlikely]]
    unit.open();
  const std::uint64_t tree = made != 0 ? made : eqx::rlTree(db, nol);
  if (tree == 0) return (void)unit.end(false);
  if (eqx_tiLoc(db, tree, at(db, l + L::head::table)[0]) == 0) {
    unit.open();
    std::uint64_t list = eqx_liMk(db, 8, 0, 0);
    if (list != 0) eqx_tiAdd(db, tree, at(db, l + L::head::table)[0], list);
    if (eqx_tiLoc(db, tree, at(db, l + L::head::table)[0]) == 0) {
      EQX_LOG(5, "rlst: Failed to create listIndex for table\n");
      return (void)unit.end(false);
    }
  }
  const std::uint8_t table = at(db, l + L::head::table)[0];
  std::uint64_t list = eqx_tiLoc(db, tree, table);
  std::uint64_t e = eqx::space::takeSlot(db, table, nol);  // a deleted record's, when there is one
  const bool appended = e == 0;
  if (appended) e = eqx_liAdd(db, list);
  if (e == 0) {
    EQX_LOG(5, "rlst: Failed to add to list\n");
    return (void)unit.end(false);
  }
  eqx::put64(db, e, l);
  if (eqx::State *s = eqx::stateOf(db); s != nullptr && !s->slotsOf.empty()) {
    if (auto f = s->slotsOf.find(2u * table + nol); f != s->slotsOf.end()) {
      try {
        f->second.elements += appended;
        f->second.add(l, e);
      } catch (const std::bad_alloc &) {
        s->slotsOf.erase(f);  // walked again when next needed
      }
    }
  }
  if (const std::uint8_t flags = at(db, l + L::head::flags)[0]; (flags >> L::head::unfiledBit) & 1)
    eqx::put8(db, l + L::head::flags, static_cast<std::uint8_t>(flags & ~(1u << L::head::unfiledBit)));
  if (keyed) [[unlikely]]
    eqx::kiFiledSlow(db, l);
}

uint64_t eqx_rlGetli(eQX *db, uint8_t nol, uint8_t tbl) {
  EQX_ASSERT(db && nol < L::rpage::lists);
  std::uint64_t rp;
  if (!rootPage(db, &rp) || rp == 0) return 0;
  std::uint64_t tree = load64(at(db, rp + L::rpage::tree(nol)));
  return tree == 0 ? 0 : eqx_tiLoc(db, tree, tbl);
}

int8_t eqx_rlIterinit(eQX *db, uint8_t nol, uint8_t tbl, eqx_iter *i) {
  EQX_ASSERT(db && i && nol < L::rpage::lists);
  *i = eqx_iter{db, 0, 0};  // no page: a table without records walks nothing
  const std::uint64_t list = eqx_rlGetli(db, nol, tbl);
  if (list == 0) return 0;
  if (eqx_liIterinit(db, list, i) != 0) {
    *i = eqx_iter{db, 0, 0};
    return -1;
  }
  return 0;
}

// Entries of records that now carry another table are blanked on the way.
uint64_t eqx_rlIterate(eqx_iter *i, uint8_t tbl) {
  EQX_ASSERT(i && i->db);
  eQX *db = i->db;
  if (i->loc == 0) return 0;  // set on a table without records
  for (std::uint64_t e; (e = eqx_liIterate(i)) != 0;)
    if (const std::uint64_t rec = eqx::rlRecordAt(db, e, tbl)) return rec;
  return 0;
}

}  // extern "C"
