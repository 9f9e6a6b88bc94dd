// eQX/compact: a dense copy of a database: its tables and fields, each
// table's records laid out together, key indexes sorted once, the file no longer than its data.
#include <unordered_map>
#include <vector>

#include "catalog.h"
#include "store.h"

namespace {
constexpr const char kMod[] = "eQX/compact";

// The tables of src made again in dst, in the same order (so with the same
// numbers), with their fields' types and names. False when one cannot be.
bool copyTables(eQX *src, eQX *dst, std::vector<unsigned> *fieldsOf) {
  for (unsigned t = 1; t <= eqx::layout::tindex::maxTables; t++) {
    const std::uint64_t tbl = eqx_tableLoc(src, static_cast<std::uint8_t>(t));
    if (tbl == 0) break;
    const int fields = eqx::tableFields(src, tbl);
    if (fields <= 0) return false;
    const char *name = eqx_tableName(src, tbl);
    const std::uint8_t made = eqx_tableMk(dst, static_cast<std::uint8_t>(fields), name ? name : "");
    if (made != t) return false;
    const std::uint64_t ntbl = eqx_tableLoc(dst, made);
    for (unsigned f = 0; f < static_cast<unsigned>(fields); f++) {
      const std::uint8_t type = eqx::descType(src, tbl, f);
      if (type != 0) eqx_tfieldSet(dst, ntbl, static_cast<std::uint8_t>(f), type, eqx_tfieldName(src, tbl, static_cast<std::uint8_t>(f)));
    }
    fieldsOf->push_back(static_cast<unsigned>(fields));
  }
  return eqx_errGet(dst) == 0;
}

// Every record of every table, list by list in filing order: made in dst in
// runs of the batch insert, and a record filed in both lists filed twice.
bool copyRecords(eQX *src, eQX *dst, const std::vector<unsigned> &fieldsOf) {
  constexpr std::uint32_t kBatch = 256;
  std::unordered_map<std::uint64_t, std::uint64_t, eqx::LocHash> made;  // source record: its copy
  std::vector<std::uint64_t> recs(kBatch), fresh(kBatch), pending;
  std::vector<eqx_value> vals, batch;
  for (std::uint8_t nol = 0; nol < eqx::layout::rpage::lists; nol++)
    for (std::size_t i = 0; i < fieldsOf.size(); i++) {
      const auto t = static_cast<std::uint8_t>(i + 1);
      const std::uint64_t tbl = eqx_tableLoc(src, t);
      const unsigned n = fieldsOf[i];
      bool typed = true;
      for (unsigned f = 0; f < n; f++) typed &= eqx::descType(src, tbl, f) != 0;
      if (!typed) continue;  // such a table cannot hold records
      eqx_iter it;
      if (eqx_rlIterinit(src, nol, t, &it) != 0) return false;
      vals.resize(std::size_t(kBatch) * n);
      // Runs of new records, each filed as the walk meets it; a record met
      // before (filed in the other list, or twice) is filed again.
      const auto flush = [&] {
        const auto k = static_cast<std::uint32_t>(pending.size());
        if (k == 0) return true;
        if (eqx_dataInsertn(dst, t, batch.data(), k, nol, fresh.data()) != k) return false;
        for (std::uint32_t j = 0; j < k; j++) made[pending[j]] = fresh[j];
        pending.clear();
        batch.clear();
        return true;
      };
      for (std::uint32_t got; (got = eqx::rlReadnKeeping(&it, t, tbl, recs.data(), vals.data(), kBatch)) != 0;) {
        for (std::uint32_t j = 0; j < got; j++) {
          const auto known = made.find(recs[j]);
          if (known != made.end()) {
            if (!flush()) return false;
            eqx_rlAdd(dst, known->second, nol);
            continue;
          }
          pending.push_back(recs[j]);
          batch.insert(batch.end(), vals.begin() + std::ptrdiff_t(j) * n, vals.begin() + std::ptrdiff_t(j + 1) * n);
        }
        if (!flush()) return false;  // the values point into src's image, read again next run
      }
      if (eqx_errGet(src) != 0) return false;
    }
  return eqx_errGet(dst) == 0;
}

// Every key index of src, made in dst over its records (each sorted once).
bool copyIndexes(eQX *src, eQX *dst, const std::vector<unsigned> &fieldsOf) {
  for (std::size_t i = 0; i < fieldsOf.size(); i++) {
    const auto t = static_cast<std::uint8_t>(i + 1);
    const std::uint64_t tbl = eqx_tableLoc(src, t), ntbl = eqx_tableLoc(dst, t);
    for (unsigned f = 0; f < fieldsOf[i]; f++)
      if (eqx_kiGet(src, tbl, static_cast<std::uint8_t>(f)) != 0 && eqx_kiMk(dst, ntbl, static_cast<std::uint8_t>(f)) == 0)
        return false;
  }
  (void)eqx_errGet(src);
  return true;
}

bool refused(eQX *db, const char *reason, std::uint8_t code) {
  EQX_LOG(10, "compact: %s\n", reason);
  eqx::openWhy(reason);
  if (code) eqx_errSet(db, code);
  return false;
}

}  // namespace

namespace eqx {
bool writeTrimmed(eQX *mem, const char *path) {
  // The image seen up to the page past the cursor: its slack is zero and
  // nothing lies there.
  eQX view = *mem;
  view.own = nullptr;
  view.size = std::min(mem->size, fitToPages(dataEnd(mem) + 1, eqx_getPageSize()));
  eQX *out = eqx_copy(&view, path);  // whole and synced before it appears at path
  if (out == nullptr) return false;
  eqx_close(out);
  return true;
}
}  // namespace eqx

extern "C" {

int8_t eqx_compact(eQX *db, const char *path) {
  EQX_ASSERT(db && db->map != nullptr && path);
  eqx::openWhy("");
  if (eqx_checkFile(path) != 1) return refused(db, "a file already exists at the path", 0), -1;
  if (eqx_verify(db) != 0)
    return refused(db, "the database is damaged (eqx_verify finds problems); salvage it instead", EQX_ECORRUPT), -1;
  eQX *mem = eqx_open(nullptr);
  if (mem == nullptr) return refused(db, "no memory for the copy", 0), -1;
  std::vector<unsigned> fieldsOf;
  bool ok = copyTables(db, mem, &fieldsOf) && copyRecords(db, mem, fieldsOf) && copyIndexes(db, mem, fieldsOf);
  if (!ok) refused(db, "the copy cannot be made (a table or record could not be copied, or no memory)", 0);
  if (ok) {
    ok = eqx::writeTrimmed(mem, path);
  }
  eqx_close(mem);
  return ok ? 0 : -1;
}

}  // extern "C"
