// Walks everything an image holds through the public API, the way a
// careful caller would: every table and field, every root list and table
// list, every record's fields through the typed accessors, random list
// positions, and (when writes are allowed) a few appends and stores.
// Shared by the fuzz target and the damaged-image tests.
#ifndef EQX_FUZZ_WALK_H
#define EQX_FUZZ_WALK_H

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "eQX/eqx.h"

namespace eqxwalk {

struct Choices {  // a little stream of numbers that steers the walk
  const std::uint8_t *p;
  std::size_t n, at = 0;
  std::uint64_t next() {
    std::uint64_t v = 0;
    for (int k = 0; k < 2 && n > 0; k++) v = v << 8 | p[at++ % n];
    return v;
  }
};

inline void note(eQX *db, std::set<std::uint8_t> *codes) {
  std::uint8_t c = eqx_errGet(db);
  if (c != 0 && codes) codes->insert(c);
}

inline unsigned fieldCount(eQX *db, std::uint64_t tbl) {
  unsigned f = 0;
  eqx_errGet(db);
  for (; f < 256; f++) {
    eqx_tfieldType(db, tbl, static_cast<std::uint8_t>(f));
    if (eqx_errPeek(db) != 0) break;
  }
  return f;
}

inline void readRecord(eQX *db, std::uint64_t rec, std::uint64_t tbl, unsigned fields,
                       std::set<std::uint8_t> *codes, std::uint64_t *sink) {
  for (unsigned f = 0; f < fields; f++) {
    auto field = static_cast<std::uint8_t>(f);
    *sink += eqx_dataGetU8(db, rec, tbl, field);
    *sink += eqx_dataGetU16(db, rec, tbl, field);
    *sink += eqx_dataGetU32(db, rec, tbl, field);
    *sink += eqx_dataGetU64(db, rec, tbl, field);
    *sink += eqx_dataHash(db, rec, tbl, field);
    *sink += static_cast<std::uint64_t>(eqx_dataGetS64(db, rec, tbl, field) + eqx_dataGetS8(db, rec, tbl, field));
    *sink += static_cast<std::uint64_t>(eqx_dataGetF64(db, rec, tbl, field) != 0);
    if (const char *s = eqx_dataGetS(db, rec, tbl, field)) *sink += std::strlen(s);
    std::uint32_t len = 0;
    if (const void *b = eqx_dataGetB(db, rec, tbl, field, &len)) *sink += len + (len ? static_cast<const std::uint8_t *>(b)[len - 1] : 0u);
    *sink += static_cast<std::uint64_t>(eqx_dataIsNull(db, rec, tbl, field) + 1);
    note(db, codes);
  }
}

// Finds and ordered walks through every key index of the table.
inline void walkKeys(eQX *db, std::uint64_t tbl, unsigned fields, Choices &ch, std::set<std::uint8_t> *codes,
                     std::uint64_t *sink) {
  for (unsigned f = 0; f < fields; f++) {
    const std::uint64_t ix = eqx_kiGet(db, tbl, static_cast<std::uint8_t>(f));
    note(db, codes);
    if (ix == 0) continue;
    *sink += eqx_kiFindU64(db, ix, ch.next()) + eqx_kiFindS(db, ix, "person 3") + eqx_kiFindS(db, ix, "-2.5e3") +
             eqx_kiFindB(db, ix, "\0raw1", 5);
    eqx_kiter bit;
    if (eqx_kiSeekB(db, ix, "\0r", 2, &bit) == 0) *sink += eqx_kiNext(&bit);
    eqx_kiter it;
    if (eqx_kiSeekU64(db, ix, ch.next() % 2 ? 0 : ch.next(), &it) == 0)
      for (int k = 0; k < 300; k++) {
        const std::uint64_t rec = eqx_kiNext(&it);
        if (rec == 0) break;
        *sink += rec;
      }
    note(db, codes);
  }
}

inline void walkList(eQX *db, std::uint64_t list, std::uint8_t table, bool writes, Choices &ch,
                     std::set<std::uint8_t> *codes, std::uint64_t *sink) {
  *sink += eqx_liGetnum(db, list);
  note(db, codes);
  eqx_iter it;
  if (eqx_liIterinit(db, list, &it) != 0) return note(db, codes);
  const std::uint64_t tbl = eqx_tableLoc(db, table);
  const unsigned fields = tbl ? fieldCount(db, tbl) : 0;
  for (int k = 0; k < 2000; k++) {
    std::uint64_t rec = eqx_rlIterate(&it, table);
    note(db, codes);
    if (rec == 0) break;
    if (tbl) readRecord(db, rec, tbl, fields, codes, sink);
    if (writes && tbl && k < 3 && fields > 0) {
      eqx_dataSetS(db, rec, tbl, 0, "fuzz");
      eqx_dataSetU64(db, rec, tbl, static_cast<std::uint8_t>(fields - 1), ch.next());
      const auto some = static_cast<std::uint8_t>(ch.next() % fields);
      switch (ch.next() % 4) {  // a value of another kind, or none
        case 0: eqx_dataSetB(db, rec, tbl, some, "\0fz\0", 4); break;
        case 1: eqx_dataSetNull(db, rec, tbl, some); break;
        case 2: eqx_dataSetS64(db, rec, tbl, some, -static_cast<std::int64_t>(ch.next() % 1000)); break;
        default: eqx_dataSetF64(db, rec, tbl, some, -1.5); break;
      }
      eqx_rlAdd(db, rec, static_cast<std::uint8_t>(ch.next() & 1));
      note(db, codes);
    }
    // Removed: its head, slots and blocks are free space the inserts below
    // take again.
    if (writes && tbl && k >= 3 && k < 6 && ch.next() % 2) {
      *sink += static_cast<std::uint64_t>(eqx_dataRemove(db, rec, table) + 1);
      note(db, codes);
    }
  }
  // The same records again, whole, through the batch read.
  if (tbl && fields > 0) {
    eqx_iter batch;
    if (eqx_liIterinit(db, list, &batch) == 0) {
      std::uint64_t recs[16];
      static eqx_value vals[16 * 256];
      for (int k = 0; k < 200; k++) {
        const std::uint32_t got = eqx_rlReadn(&batch, table, tbl, recs, vals, 1 + ch.next() % 16);
        if (got == 0) break;
        for (std::uint32_t i = 0; i < got; i++) *sink += vals[i * fields].num + vals[i * fields].len;
        // Rows read back in whole, their texts still in the image that the
        // inserts grow and move.
        if (writes && k < 3) *sink += eqx_dataInsertn(db, table, vals, got, static_cast<std::uint8_t>(ch.next() & 1), nullptr);
        if (eqx_dataRead(db, recs[0], tbl, vals) == 0) *sink += vals[0].num;
        const std::uint8_t some[3] = {static_cast<std::uint8_t>(ch.next() % fields), 0,
                                      static_cast<std::uint8_t>(ch.next() % (fields + 1))};  // the last may be past the end
        if (eqx_dataReadf(db, recs[0], tbl, some, 3, static_cast<std::uint32_t>(ch.next() & 1), vals) == 0) *sink += vals[0].num;
        if (writes && k < 3) *sink += eqx_dataInsert(db, table, vals, static_cast<std::uint8_t>(ch.next() & 1));
      }
      note(db, codes);
    }
    eqx_iter some;  // the same walk reading only some fields
    if (eqx_liIterinit(db, list, &some) == 0) {
      std::uint64_t recs[16];
      static eqx_value vals[16 * 4];
      const std::uint8_t pick[4] = {static_cast<std::uint8_t>(ch.next() % fields), static_cast<std::uint8_t>(fields - 1), 0,
                                    static_cast<std::uint8_t>(ch.next() % fields)};
      for (int k = 0; k < 200; k++) {
        const std::uint32_t got =
            eqx_rlReadf(&some, table, tbl, pick, 1 + ch.next() % 4, EQX_RNUMS, recs, vals, 1 + ch.next() % 16);
        if (got == 0) break;
        *sink += got + vals[0].len;
      }
      note(db, codes);
    }
  }
  for (int k = 0; k < 8; k++) {
    *sink += eqx_liGet(db, list, ch.next() % 64);
    *sink += eqx_liIterget(&it, ch.next() % 64);
    *sink += eqx_liIterateback(&it) + eqx_liIteratecur(&it) + eqx_liIterate(&it);
    note(db, codes);
  }
  {  // the batch list calls, from a random position
    eqx_iter b = it;
    std::uint64_t locs[8];
    static std::uint8_t copies[8 * 255];
    for (int k = 0; k < 20; k++) {
      const std::uint32_t got = eqx_liIteraten(&b, locs, 1 + ch.next() % 8) + eqx_liReadn(&b, copies, 1 + ch.next() % 8);
      if (got == 0) break;
      *sink += got + copies[0];
    }
    note(db, codes);
  }
  if (writes) *sink += eqx_liAddn(db, list, 1 + ch.next() % 9, nullptr);
  if (writes)
    for (int k = 0; k < 3; k++) {
      *sink += eqx_liAdd(db, list);
      *sink += eqx_liIteradd(&it);
      note(db, codes);
    }
}

inline void walkOnce(eQX *db, bool writes, Choices ch, std::set<std::uint8_t> &codes, std::uint64_t &sink);
inline void walkBody(eQX *db, bool writes, Choices ch, std::set<std::uint8_t> &codes, std::uint64_t &sink);

// Returns the error codes seen on the way. With writes, the whole walk runs
// first inside a transaction that aborts, which must leave every byte below
// the cursor as it was (past it, as it was or zero), then again for real.
inline std::set<std::uint8_t> walkAll(eQX *db, bool writes, const std::uint8_t *steer = nullptr,
                                      std::size_t steerLen = 0) {
  std::set<std::uint8_t> codes;
  std::uint64_t sink = 0;
  if (writes && eqx_txBegin(db) == 0) {
    const std::string before(reinterpret_cast<const char *>(db->map), db->size);
    std::uint64_t cursor;
    std::memcpy(&cursor, db->map + 7, 8);  // below the image's size: the transaction began
    walkOnce(db, true, Choices{steer, steerLen}, codes, sink);
    // What the transaction changed (a replica's entry), laid over the image
    // it began from, is the image now up to its cursor; every range lies
    // inside the image.
    std::uint64_t now;
    std::memcpy(&now, db->map + 7, 8);
    if (now >= cursor && now <= db->size) {
      struct Lay {
        eQX *db;
        std::string laid;
        bool outside = false;
      } lay{db, before};
      lay.laid.resize(db->size, '\0');
      const auto put = [](std::uint64_t loc, std::uint64_t len, void *ctx) {
        auto *l = static_cast<Lay *>(ctx);
        if (loc > l->db->size || len > l->db->size - loc) l->outside = true;
        else std::memcpy(l->laid.data() + loc, l->db->map + loc, len);
      };
      if (eqx_txRanges(db, put, &lay) == 0 && (lay.outside || std::memcmp(lay.laid.data(), db->map, now) != 0)) __builtin_trap();
    }
    if (eqx_txAbort(db) != 0 || db->size < before.size() || std::memcmp(db->map, before.data(), cursor) != 0)
      __builtin_trap();  // an abort that left a change behind
    for (std::uint64_t k = cursor; k < db->size; k++)
      if (db->map[k] != 0 && (k >= before.size() || db->map[k] != static_cast<std::uint8_t>(before[k]))) __builtin_trap();
  }
  eqx_errGet(db);
  walkOnce(db, writes, Choices{steer, steerLen}, codes, sink);
  [[maybe_unused]] static volatile std::uint64_t keep;  // the values read must not be optimised away
  keep = sink;
  return codes;
}

inline void walkOnce(eQX *db, bool writes, Choices ch, std::set<std::uint8_t> &codes, std::uint64_t &sink) {
  // On an image found sound no write hands out a block that something
  // reachable still uses, nor one twice: free space and reachable blocks
  // never meet.
  const bool sound = eqx_verify(db) == 0;
  note(db, &codes);
  walkBody(db, writes, ch, codes, sink);
  if (writes && sound) {
    bool met = false;
    eqx_verifyEach(
        db,
        [](void *ctx, const eqx_problem *p) {
          if (std::strncmp(p->what, "free ", 5) == 0 || std::strstr(p->what, "free record head")) *static_cast<bool *>(ctx) = true;
        },
        &met);
    if (met) __builtin_trap();
  }
  note(db, &codes);
}

inline void walkBody(eQX *db, bool writes, Choices ch, std::set<std::uint8_t> &codes, std::uint64_t &sink) {
  const auto named = [](void *ctx, const eqx_problem *p) {
    *static_cast<std::uint64_t *>(ctx) += std::strlen(p->what) + std::strlen(p->line) + p->offset;
  };
  eqx_verifyEach(db, named, &sink);
  eqx_space space;
  const auto block = [](void *ctx, std::uint64_t off, std::uint64_t len, std::uint8_t kind) {
    *static_cast<std::uint64_t *>(ctx) += off ^ len ^ kind;
  };
  eqx_spaceEach(db, &space, block, &sink);
  sink += space.unreachable + space.tables[1].bytes;
  note(db, &codes);
  for (unsigned t = 1; t < 256; t++) {
    std::uint64_t tbl = eqx_tableLoc(db, static_cast<std::uint8_t>(t));
    note(db, &codes);
    if (tbl == 0) continue;
    if (const char *s = eqx_tableName(db, tbl)) sink += std::strlen(s);
    note(db, &codes);
    unsigned fields = fieldCount(db, tbl);
    for (unsigned f = 0; f < fields; f++)
      if (const char *s = eqx_tfieldName(db, tbl, static_cast<std::uint8_t>(f))) sink += std::strlen(s);
    sink += eqx_tfieldFind(db, tbl, "field") + eqx_dtSize(db, tbl);
    note(db, &codes);
    if (const char *s = eqx_tableName(db, tbl)) sink += eqx_tableFind(db, s);
    note(db, &codes);
    walkKeys(db, tbl, fields, ch, &codes, &sink);
  }
  for (std::uint8_t nol = 0; nol < 2; nol++)
    for (unsigned k = 0; k < 256; k++) {
      std::uint64_t list = eqx_rlGetli(db, nol, static_cast<std::uint8_t>(k));
      note(db, &codes);
      if (list != 0) walkList(db, list, static_cast<std::uint8_t>(k), writes, ch, &codes, &sink);
    }
  if (writes) {
    std::uint8_t n = eqx_tableMk(db, 2, "fuzzed-table");
    std::uint64_t tbl = eqx_tableLoc(db, n);
    if (tbl) eqx_tfieldSet(db, tbl, 1, EQX_TSTR, "name");
    note(db, &codes);
    // An index made over whatever the image holds, then used.
    if (std::uint64_t first = eqx_tableLoc(db, 1)) {
      const unsigned fields = fieldCount(db, first);
      if (fields > 0) {
        std::uint8_t signature[4];  // no call writes the signature, whatever the image names
        std::memcpy(signature, db->map, 4);
        sink += eqx_kiMk(db, first, static_cast<std::uint8_t>(ch.next() % fields));
        if (std::memcmp(signature, db->map, 4) != 0) __builtin_trap();
        note(db, &codes);
        walkKeys(db, first, fields, ch, &codes, &sink);
      }
    }
    // A whole record at once, into whatever the first table is.
    if (std::uint64_t first = eqx_tableLoc(db, 1)) {
      static eqx_value vals[256];
      for (eqx_value &v : vals) {
        const std::uint64_t pick = ch.next();
        v = eqx_value{ch.next(), pick % 3 == 0 ? "fuzz 17" : pick % 3 == 1 ? EQX_ABSENT : nullptr,
                      static_cast<std::uint32_t>(pick % 3 == 0 ? pick % 8 : 0)};
      }
      sink += eqx_dataInsert(db, 1, vals, static_cast<std::uint8_t>(ch.next() & 1));
      note(db, &codes);
      (void)first;
    }
    // Fresh records, in space that a damaged file may have filled with junk.
    for (std::uint8_t t : {std::uint8_t(1), n}) {
      if (t == 0 || eqx_tableLoc(db, t) == 0) continue;
      std::uint64_t rec = eqx_alloc(db, 10);
      note(db, &codes);
      if (rec == 0) continue;
      eqx_dataMk(db, rec, t);
      eqx_rlAdd(db, rec, static_cast<std::uint8_t>(ch.next() & 1));
      note(db, &codes);
    }
  }
}

}  // namespace eqxwalk

#endif
