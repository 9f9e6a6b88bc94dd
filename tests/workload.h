// The store-of-record workload the free space tests share: a table of (id
// with a key index, a number, a text of 8 to 64 bytes) under random updates,
// with a model of every row that checks each answer.
#ifndef EQX_TESTS_WORKLOAD_H
#define EQX_TESTS_WORKLOAD_H

#include <map>
#include <random>
#include <string>
#include <utility>

#include "fixture.h"

namespace eqxt {

// The store-of-record workload: a table of (id with a key index, a number,
// a text of 8 to 64 bytes), updated at random: half the updates a new
// text, 40% a new number, 10% a deletion and an insertion of a new id.
// A model of every row checks each answer.
struct Workload {
  eQX *db;
  uint8_t table = 0;
  uint64_t tbl = 0, index = 0, nextId = 1;
  std::map<uint64_t, std::pair<uint32_t, std::string>> rows;  // id: number, text
  std::map<uint64_t, uint64_t> where;                         // id: record
  std::mt19937_64 rng{7};

  explicit Workload(eQX *d, unsigned n) : db(d) {
    table = eqxt::makeTable(db, "t", {{EQX_TU64, "id"}, {EQX_TU32, "num"}, {EQX_TSTR, "text"}}, &tbl);
    index = eqx_kiMk(db, tbl, 0);
    for (unsigned i = 0; i < n; i++) insert();
  }
  std::string text() {
    std::string s(8 + rng() % 57, ' ');
    for (char &c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }
  void insert() {
    const uint64_t id = nextId++;
    const std::string s = text();
    const auto num = static_cast<uint32_t>(rng());
    eqx_value v[3] = {{id, nullptr, 0}, {num, nullptr, 0}, {0, s.c_str(), static_cast<uint32_t>(s.size())}};
    const uint64_t rec = eqx_dataInsert(db, table, v, 0);
    ASSERT_NE(rec, 0u);
    rows[id] = {num, s};
    where[id] = rec;
  }
  uint64_t pick() {
    auto it = rows.lower_bound(1 + rng() % (nextId - 1));
    return it == rows.end() ? rows.begin()->first : it->first;
  }
  void update() {
    const uint64_t id = pick();
    const unsigned r = rng() % 10;
    if (r < 5) {
      rows[id].second = text();
      eqx_dataSetS(db, where[id], tbl, 2, rows[id].second.c_str());
    } else if (r < 9) {
      rows[id].first = static_cast<uint32_t>(rng());
      eqx_dataSetU32(db, where[id], tbl, 1, rows[id].first);
    } else {
      ASSERT_EQ(eqx_dataRemove(db, where[id], table), 0);
      rows.erase(id);
      where.erase(id);
      insert();
    }
  }
  // Every row as the model has it, found through the id index of a copy
  // laid out anew (locations differ); nothing else.
  void checkCopy(eQX *copy) {
    const uint8_t t = eqx_tableFind(copy, "t");
    const uint64_t ctbl = eqx_tableLoc(copy, t);
    checkOn(copy, t, ctbl, eqx_kiGet(copy, ctbl, 0), false, true);
  }

  // Every row as the model has it, found through the index; nothing else
  // (on db, or on a reader of its file).
  void check(eQX *on = nullptr, bool verify = true) { checkOn(on ? on : db, table, tbl, index, true, verify); }

  void checkOn(eQX *d, uint8_t t, uint64_t tb, uint64_t ix, bool sameLocations, bool verify) {
    ASSERT_NE(ix, 0u);
    for (const auto &[id, row] : rows) {
      const uint64_t rec = eqx_kiFindU64(d, ix, id);
      ASSERT_NE(rec, 0u) << id;
      if (sameLocations) {
        ASSERT_EQ(rec, where[id]) << id;
      }
      EXPECT_EQ(eqx_dataGetU32(d, rec, tb, 1), row.first);
      EXPECT_STREQ(eqx_dataGetS(d, rec, tb, 2), row.second.c_str());
    }
    eqx_iter it;
    ASSERT_EQ(eqx_rlIterinit(d, 0, t, &it), 0);
    size_t n = 0;
    while (eqx_rlIterate(&it, t) != 0) n++;
    EXPECT_EQ(n, rows.size());
    if (verify) {
      EXPECT_EQ(eqx_verify(d), 0);
    }
  }
};

}  // namespace eqxt

#endif
