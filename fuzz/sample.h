// A small but complete database: tables with inline and block names, all
// field types, records inline and in data blocks, texts, two root lists
// whose table lists span several pages. Used as test fixture and fuzz seed.
#ifndef EQX_FUZZ_SAMPLE_H
#define EQX_FUZZ_SAMPLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "eQX/eqx.h"

namespace eqxsample {

struct Sample {
  std::uint8_t people = 0, points = 0;  // table numbers
  std::vector<std::uint64_t> records;    // people records, in order
  std::vector<std::uint64_t> small;      // points records (inline)
};

// With keys, the people's id and name fields and the points' x get key
// indexes (made before the records, so that the records' writes fill them).
inline Sample build(eQX *db, int count = 6, bool keys = false) {
  Sample s;
  s.people = eqx_tableMk(db, 3, "people-with-a-long-name");
  std::uint64_t tbl = eqx_tableLoc(db, s.people);
  eqx_tfieldSet(db, tbl, 0, EQX_TU64, "id");
  eqx_tfieldSet(db, tbl, 1, EQX_TU16, "age-in-years");
  eqx_tfieldSet(db, tbl, 2, EQX_TSTR, "name");
  s.points = eqx_tableMk(db, 3, "points");
  std::uint64_t ptbl = eqx_tableLoc(db, s.points);
  eqx_tfieldSet(db, ptbl, 0, EQX_TU8, "x");
  eqx_tfieldSet(db, ptbl, 1, EQX_TU16, "y");
  eqx_tfieldSet(db, ptbl, 2, EQX_TU32, "z");
  if (keys) {
    eqx_kiMk(db, tbl, 0);
    eqx_kiMk(db, tbl, 2);
    eqx_kiMk(db, ptbl, 0);
  }
  for (int i = 0; i < count; i++) {
    std::uint64_t rec = eqx_alloc(db, 10);
    eqx_dataMk(db, rec, s.people);
    eqx_dataSetU64(db, rec, tbl, 0, 1000 + i);
    eqx_dataSetU16(db, rec, tbl, 1, static_cast<std::uint16_t>(20 + i));
    std::string name = "person " + std::to_string(i);
    eqx_dataSetS(db, rec, tbl, 2, name.c_str());
    eqx_rlAdd(db, rec, 0);
    s.records.push_back(rec);
  }
  for (int i = 0; i < 3; i++) {
    std::uint64_t rec = eqx_alloc(db, 10);
    eqx_dataMk(db, rec, s.points);
    eqx_dataSetU8(db, rec, ptbl, 0, static_cast<std::uint8_t>(i));
    eqx_dataSetU32(db, rec, ptbl, 2, 70000u + i);
    eqx_rlAdd(db, rec, 1);
    s.small.push_back(rec);
  }
  return s;
}

}  // namespace eqxsample

#endif
