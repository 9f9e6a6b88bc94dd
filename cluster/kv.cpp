// cluster/kv: eqx-node's table of keys and values, over the public API.
#include "kv.h"

#include <cstring>

namespace {
// Keeps pairs of texts in one database table, with an index on the key so that a lookup needs no
// scan. Writes and reads find the table and index through one helper, which creates them only for
// a write. Nothing is cached between calls, and no transaction is begun or ended here: that is the
// caller's part.
constexpr const char kTable[] = "kv";
constexpr std::uint8_t kKey = 0, kValue = 1;

// The table's number and record, made when asked and missing: 0 when not there.
std::uint8_t tableOf(eQX *db, bool make, std::uint64_t *tbl, std::uint64_t *index) {
  std::uint8_t t = eqx_tableFind(db, kTable);
  if (t == 0 && make) {
    t = eqx_tableMk(db, 2, kTable);
    if (t == 0) return 0;
    *tbl = eqx_tableLoc(db, t);
    eqx_tfieldSet(db, *tbl, kKey, EQX_TSTR, "key");
    eqx_tfieldSet(db, *tbl, kValue, EQX_TSTR, "value");
    if (eqx_kiMk(db, *tbl, kKey) == 0) return 0;
  }
  if (t == 0) return 0;
  *tbl = eqx_tableLoc(db, t);
  *index = eqx_kiGet(db, *tbl, kKey);
  return *index == 0 ? 0 : t;
}
}  // namespace

namespace eqx::kv {

bool put(eQX *db, const std::string &key, const std::string &value) {
  std::uint64_t tbl = 0, index = 0;
  const std::uint8_t t = tableOf(db, true, &tbl, &index);
  // The calls below take C strings, so a key "a\0b" would be looked up as "a" and could overwrite
  // that key's value.
  if (t == 0 || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return false;
  const std::uint64_t rec = eqx_kiFindS(db, index, key.c_str());
  if (rec != 0) {
    // The setter's result is read from the error state, so an error left by an earlier call is
    // taken out first.
    eqx_errGet(db);
    eqx_dataSetS(db, rec, tbl, kValue, value.c_str());
    return eqx_errGet(db) == 0;
  }
  // In field order: kKey, then kValue.
  const eqx_value v[2] = {{0, key.c_str(), static_cast<std::uint32_t>(key.size())},
                          {0, value.c_str(), static_cast<std::uint32_t>(value.size())}};
  return eqx_dataInsert(db, t, v, 0) != 0;
}

int get(eQX *db, const std::string &key, std::string *value) {
  std::uint64_t tbl = 0, index = 0;
  if (tableOf(db, false, &tbl, &index) == 0) return 0;
  const std::uint64_t rec = eqx_kiFindS(db, index, key.c_str());
  if (rec == 0) return 0;
  const char *s = eqx_dataGetS(db, rec, tbl, kValue);
  // Null alone is not damage: with no error set it reads as an empty value.
  if (s == nullptr && eqx_errGet(db) != 0) return -1;
  value->assign(s == nullptr ? "" : s);
  return 1;
}

std::uint64_t count(eQX *db) {
  const std::uint8_t t = eqx_tableFind(db, kTable);
  eqx_iter it;
  std::uint64_t n = 0;
  // Walks the table's whole record list, so the cost grows with the number of keys.
  if (t == 0 || eqx_rlIterinit(db, 0, t, &it) != 0) return 0;
  while (eqx_rlIterate(&it, t) != 0) n++;
  return n;
}

}  // namespace eqx::kv
