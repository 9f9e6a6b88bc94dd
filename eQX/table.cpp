// eQX/table: the catalog of up to 255 tables, reached from the header's
// tableIndex: the index block, table records, field descriptors and names.
#include <string>

#include "catalog.h"
#include "store.h"

using eqx::allocEnd;
using eqx::at;
using eqx::descType;
using eqx::within;
using eqx::load64;
using eqx::store64;
using eqx::tableFields;

namespace {
constexpr const char kMod[] = "eQX/table";
namespace L = eqx::layout;

void corrupted(eQX *db, const char *what) {
  EQX_LOG(7, "table: %s corrupted!\n", what);
  eqx_errSet(db, EQX_ECORRUPT);
}

// The index block's location in *idx (0 while no table exists); false when
// the header names a block outside the image.
bool indexBlock(eQX *db, std::uint64_t *idx) {
  *idx = eqx::load64(at(db, L::hdr::tableIndex));
  if (*idx == 0 || eqx::inAlloc(db, *idx, L::tindex::size)) return true;
  corrupted(db, "Table index");
  *idx = 0;
  return false;
}

// The name stored in the 8-byte name field of the record or descriptor at
// base: inline when its marker is set, else in a name block (0: no name).
char *nameAt(eQX *db, std::uint64_t base) {
  std::uint8_t *field = at(db, base + L::trec::name);
  if (at(db, base)[0] & 1) {
    if (std::memchr(field, 0, L::trec::nameWidth) == nullptr) {
      corrupted(db, "Name");
      return nullptr;
    }
    return reinterpret_cast<char *>(field);
  }
  std::uint64_t loc = eqx::load64(field);
  if (loc == 0) return nullptr;
  if (eqx::textLen(db, loc) < 0) {
    corrupted(db, "Name location");
    return nullptr;
  }
  return reinterpret_cast<char *>(at(db, loc));
}

// Stores name into the name field at base: up to 7 bytes inline, longer
// names in a new block. False, with nothing changed, when no block can be had.
bool storeName(eQX *db, std::uint64_t base, const std::string &name) {
  if (name.size() < L::trec::nameWidth) {
    std::uint8_t *field = eqx::wr(db, base + L::trec::name, L::trec::nameWidth);
    std::memset(field, 0, L::trec::nameWidth);
    std::memcpy(field, name.c_str(), name.size() + 1);
    eqx_boolSet(db, base, 0, 1);
    return true;
  }
  std::uint64_t block = eqx_alloc(db, static_cast<std::uint32_t>(name.size() + 1));
  if (block == 0) return false;
  std::memcpy(eqx::wr(db, block, name.size() + 1), name.c_str(), name.size() + 1);  // after the allocation
  eqx::put64(db, base + L::trec::name, block);
  eqx_boolSet(db, base, 0, 0);
  return true;
}

// The field count when field is a valid field number of the record at tbl;
// -1 otherwise (logged; code 10 for a bad number, 16 for a bad record).
int checkField(eQX *db, std::uint64_t tbl, std::uint8_t field) {
  int fields = eqx::tableFields(db, tbl);
  if (fields < 0) return -1;
  if (field >= fields) {
    EQX_LOG(7, "table: table contains wrong field amount.\n");
    eqx_errSet(db, EQX_EFIELD);
    return -1;
  }
  return fields;
}
}  // namespace

namespace eqx {
void tableRecordDamaged(eQX *db) { corrupted(db, "Table record"); }
}  // namespace eqx

extern "C" {

uint8_t eqx_tableMk(eQX *db, uint8_t fieldnum, const char *name) {
  EQX_ASSERT(db && fieldnum != 0 && name);
  EQX_LOG(7, "TABLE: Creating table '%s'\n", name);
  const std::string own(name);  // name may lie in the image, which may move
  eqx::Unit unit(db);
  std::uint64_t idx;
  if (!indexBlock(db, &idx)) return 0;
  if (idx == 0) {
    EQX_LOG(7, "table: Creating table index\n");
    idx = eqx_alloc(db, L::tindex::size);
    if (idx == 0) return 0;
    eqx::put64(db, L::hdr::tableIndex, idx);
  }
  if (eqx_tableFind(db, own.c_str()) != 0) {
    EQX_LOG(7, "table: A table named '%s' already exists!\n", own.c_str());
    eqx_errSet(db, EQX_EEXIST);
    return 0;
  }
  unsigned count = at(db, idx + L::tindex::count)[0];
  if (count >= L::tindex::maxTables) {
    EQX_LOG(7, "table: Already maxed out table number, can't create more!\n");
    eqx_errSet(db, EQX_EFULL);
    return 0;
  }
  // A table is counted only once its record and name are in place.
  std::uint64_t rec = eqx_alloc(db, static_cast<std::uint32_t>(L::trec::size(fieldnum)));
  if (rec == 0 || !storeName(db, rec, own)) return unit.end(false), 0;
  eqx::put8(db, rec + L::trec::fieldCount, fieldnum);
  eqx::put64(db, idx + L::tindex::slot(count), rec);
  eqx::put8(db, idx + L::tindex::count, static_cast<std::uint8_t>(count + 1));
  return unit.end(true) ? static_cast<uint8_t>(count + 1) : 0;
}

void eqx_tfieldSet(eQX *db, uint64_t tbl, uint8_t field, uint8_t type, const char *name) {
  EQX_ASSERT(db && tbl != 0 && type != 0);
  EQX_LOG(7, "TABLE: Setting field %u to type %u\n", unsigned(field), unsigned(type));
  if (name) EQX_LOG(7, "table: field name is '%s'\n", name);
  if (checkField(db, tbl, field) < 0) return;
  eqx::Unit unit(db);
  const std::uint64_t desc = tbl + L::trec::desc(field);
  if (name && !storeName(db, desc, std::string(name))) return (void)unit.end(false);
  // A field's index of another type is no longer kept: should the type come
  // back, its entries are not vouched for until the index is built anew.
  if (at(db, desc + L::trec::type)[0] != type && ((at(db, desc)[0] >> L::trec::exactBit) & 1))
    eqx_boolSet(db, desc, L::trec::exactBit, 0);
  eqx::put8(db, desc + L::trec::type, type);
}

uint8_t eqx_tableFind(eQX *db, const char *name) {
  EQX_ASSERT(db && name);
  std::uint64_t idx;
  if (!indexBlock(db, &idx) || idx == 0) return 0;
  unsigned count = at(db, idx + L::tindex::count)[0];
  for (unsigned n = 1; n <= count; n++) {
    std::uint64_t rec = load64(at(db, idx + L::tindex::slot(n - 1)));
    if (tableFields(db, rec) < 0) continue;
    const char *have = nameAt(db, rec);
    if (have && std::strcmp(have, name) == 0) return static_cast<uint8_t>(n);
  }
  return 0;
}

uint64_t eqx_tableLoc(eQX *db, uint8_t number) {
  EQX_ASSERT(db);
  std::uint64_t idx;
  if (number == 0 || !indexBlock(db, &idx) || idx == 0) return 0;
  return load64(at(db, idx + L::tindex::slot(number - 1u)));
}

uint8_t eqx_tfieldFind(eQX *db, uint64_t tbl, const char *name) {
  EQX_ASSERT(db && tbl != 0 && name);
  int fields = tableFields(db, tbl);
  for (int i = 0; i < fields; i++) {
    const char *have = nameAt(db, tbl + L::trec::desc(static_cast<unsigned>(i)));
    if (have && std::strcmp(have, name) == 0) return static_cast<uint8_t>(i);
  }
  return 0;
}

char *eqx_tfieldName(eQX *db, uint64_t tbl, uint8_t field) {
  EQX_ASSERT(db && tbl != 0);
  if (checkField(db, tbl, field) < 0) return nullptr;
  return nameAt(db, tbl + L::trec::desc(field));
}

char *eqx_tableName(eQX *db, uint64_t tbl) {
  EQX_ASSERT(db && tbl != 0);
  if (tableFields(db, tbl) < 0) return nullptr;
  return nameAt(db, tbl);
}

uint8_t eqx_tfieldType(eQX *db, uint64_t tbl, uint8_t field) {
  EQX_ASSERT(db && tbl != 0);
  if (checkField(db, tbl, field) < 0) return 0;
  return descType(db, tbl, field);
}

}  // extern "C"
