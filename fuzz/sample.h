// A small but complete database: tables with inline and block names, all
// field types, records inline and in data blocks, texts, two root lists
// whose table lists span several pages. Used as test fixture and fuzz seed.
#ifndef EQX_FUZZ_SAMPLE_H
#define EQX_FUZZ_SAMPLE_H

#include <cstdint>
#include <cstring>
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

// A table of the signed, floating-point and byte string types, with absent
// values in every kind; with keys, indexes on its s32, f64 and bytes fields.
inline std::uint8_t buildTyped(eQX *db, int count = 8, bool keys = false) {
  const std::uint8_t t = eqx_tableMk(db, 6, "typed");
  const std::uint64_t tbl = eqx_tableLoc(db, t);
  const std::uint8_t types[6] = {EQX_TS8, EQX_TS32, EQX_TF64, EQX_TBYTES, EQX_TU16, EQX_TSTR};
  const char *names[6] = {"small", "signed", "real", "raw", "u", "text"};
  for (std::uint8_t f = 0; f < 6; f++) eqx_tfieldSet(db, tbl, f, types[f], names[f]);
  if (keys)
    for (std::uint8_t f : {1, 2, 3}) eqx_kiMk(db, tbl, f);
  for (int i = 0; i < count; i++) {
    const std::string raw = std::string("\0raw", 4) + std::to_string(i % 5);
    const std::string text = "typed " + std::to_string(i);
    double real = i % 3 == 0 ? -0.5 * i : 1e10 / (i + 1);
    std::uint64_t bits;
    std::memcpy(&bits, &real, 8);
    const eqx_value v[6] = {{static_cast<std::uint64_t>(-i), nullptr, 0},
                            {static_cast<std::uint64_t>(std::int64_t(i) * -1000003), i % 4 == 3 ? EQX_ABSENT : nullptr, 0},
                            {bits, nullptr, 0},
                            {0, i % 5 == 4 ? EQX_ABSENT : raw.data(), static_cast<std::uint32_t>(raw.size())},
                            {static_cast<std::uint64_t>(i), nullptr, 0},
                            {0, i % 6 == 5 ? nullptr : text.c_str(), 0}};
    eqx_dataInsert(db, t, v, static_cast<std::uint8_t>(i % 2));
  }
  return t;
}

}  // namespace eqxsample

#endif
