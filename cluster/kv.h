// cluster/kv: the table eqx-node keeps, "kv": a key text with a key index and
// a value text. Writes go through a leader's write function; reads anywhere.
#ifndef EQX_CLUSTER_KV_H
#define EQX_CLUSTER_KV_H

#include <string>

#include "eQX/eqx.h"

namespace eqx::kv {

// Sets key to value (the table and its index made on first use): false when
// a call failed (the transaction is then the caller's to abort).
bool put(eQX *db, const std::string &key, const std::string &value);
// 1 and *value when key is there, 0 when not, -1 when the table is damaged.
int get(eQX *db, const std::string &key, std::string *value);
// The number of keys (0 with no table).
std::uint64_t count(eQX *db);

}  // namespace eqx::kv

#endif
