// Catalog internals shared by the table and record modules: validated
// access to table records and their field descriptors.
#ifndef EQX_CATALOG_H
#define EQX_CATALOG_H

#include "internal.h"

namespace eqx {

// A table record found damaged: logged, code 16.
[[gnu::cold]] void tableRecordDamaged(eQX *db);

// The field count of the table record at tbl, or -1 when the record does
// not lie inside the allocated image or claims no fields (logged by the
// table module, code 16). Inline: every field access asks.
inline int tableFields(eQX *db, std::uint64_t tbl) {
  const std::uint64_t end = allocEnd(db);
  if (within(end, tbl, layout::trec::desc(0))) {
    const unsigned fields = at(db, tbl + layout::trec::fieldCount)[0];
    if (fields != 0 && within(end, tbl, layout::trec::size(fields))) return static_cast<int>(fields);
  }
  tableRecordDamaged(db);
  return -1;
}

// The type code of descriptor i of a record that tableFields accepted.
inline std::uint8_t descType(const eQX *db, std::uint64_t tbl, unsigned i) {
  return at(db, tbl + layout::trec::desc(i) + layout::trec::type)[0];
}

// The number of the table whose record is at tbl: the catalog slot that
// holds it, or 0.
inline std::uint8_t tableNumber(eQX *db, std::uint64_t tbl) {
  for (unsigned n = 1; n <= layout::tindex::maxTables; n++) {
    const std::uint64_t loc = eqx_tableLoc(db, static_cast<std::uint8_t>(n));
    if (loc == 0) break;
    if (loc == tbl) return static_cast<std::uint8_t>(n);
  }
  return 0;
}

// strhash without its precondition: the empty text sums to 0.
std::uint16_t textHash(const char *s, std::size_t len);

}  // namespace eqx

#endif
