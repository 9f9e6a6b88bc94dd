// Catalog internals shared by the table and record modules: validated
// access to table records and their field descriptors.
#ifndef EQX_CATALOG_H
#define EQX_CATALOG_H

#include "internal.h"

namespace eqx {

// The field count of the table record at tbl, or -1 when the record does
// not lie inside the allocated image or claims no fields (logged by the
// table module, code 16).
int tableFields(eQX *db, std::uint64_t tbl);

// The type code of descriptor i of a record that tableFields accepted.
inline std::uint8_t descType(const eQX *db, std::uint64_t tbl, unsigned i) {
  return at(db, tbl + layout::trec::desc(i) + layout::trec::type)[0];
}

// strhash without its precondition: the empty text sums to 0.
std::uint16_t textHash(const char *s, std::size_t len);

}  // namespace eqx

#endif
