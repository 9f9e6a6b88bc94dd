// Writes the seed corpus: database images like the ones the tests build.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cluster/kv.h"
#include "cluster/replica.h"
#include "sample.h"

// Each block builds one kind of image through the library's own calls and writes it into DIR under
// a fixed name. The first failure ends the run with 1, leaving the seeds already written; a wrong
// argument count gives 2.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  eqx_logSetLevel(255);
  const std::string dir = argv[1];
  const int counts[] = {0, 1, 4, 5, 9, 40};
  // Every count is taken twice, without and with key indexes: seed 5 picks counts[2], so 4 people,
  // and being odd adds keys, giving sample-4-keys.db.
  for (int seed = 0; seed < 2 * static_cast<int>(sizeof counts / sizeof *counts); seed++) {
    const int count = counts[seed / 2];
    const bool keys = seed % 2 == 1;
    eQX *db = eqx_open(nullptr);
    if (db == nullptr) return 1;
    // A count of 0 skips build() altogether, since build() makes its two tables and three points
    // records even for no people.
    if (count > 0) eqxsample::build(db, count, keys);
    std::string path = dir + "/sample-" + std::to_string(count) + (keys ? "-keys" : "") + ".db";
    // eqx_copy() makes a new file and never writes over one, so a seed from an earlier run has to
    // go first.
    std::remove(path.c_str());
    eQX *file = eqx_copy(db, path.c_str());
    if (file == nullptr) return 1;
    eqx_close(file);
    eqx_close(db);
  }
  {  // key indexes of several pages (an inner page above leaves), long texts out of line
    eQX *db = eqx_open(nullptr);
    if (db == nullptr) return 1;
    const eqxsample::Sample s = eqxsample::build(db, 300, true);
    const std::uint64_t tbl = eqx_tableLoc(db, s.people);
    // Rewrites the names of records 0, 5, ... 295, 60 of the 300. The name index already exists,
    // so each write also changes a key in it; the number at the end keeps the keys distinct.
    for (std::size_t i = 0; i < s.records.size(); i += 5)
      eqx_dataSetS(db, s.records[i], tbl, 2, ("a name longer than any key a page holds inline, " + std::to_string(i)).c_str());
    const std::string path = dir + "/sample-300-pages.db";
    std::remove(path.c_str());
    eQX *file = eqx_copy(db, path.c_str());
    if (file == nullptr) return 1;
    eqx_close(file);
    eqx_close(db);
  }
  for (int count : {3, 40}) {  // the signed, float and byte string types
    eQX *db = eqx_open(nullptr);
    if (db == nullptr) return 1;
    // Only the 40 rows get indexes. They also hold the absent values, which buildTyped() first
    // gives at row 3, past the end of the 3-row image.
    eqxsample::buildTyped(db, count, count > 3);
    std::string path = dir + "/typed-" + std::to_string(count) + ".db";
    std::remove(path.c_str());
    eQX *file = eqx_copy(db, path.c_str());
    if (file == nullptr) return 1;
    eqx_close(file);
    eqx_close(db);
  }
  {  // a file and its commit log, as a crash beside a reader leaves them: one input
    const std::string path = dir + "/pair.tmp", out = dir + "/with-log.db";
    std::remove(path.c_str());
    std::remove((path + "-log").c_str());
    eQX *db = eqx_open(path.c_str());
    if (db == nullptr) return 1;
    const eqxsample::Sample s = eqxsample::build(db, 4, true);
    eqx_sync(db);
    eQX reader{};
    // The reader stays open through the three syncs below, and both files are read before either
    // handle closes, because closing commits and may change them.
    if (eqx_open_v2(&reader, path.c_str(), 1) != 0) return 1;
    for (int round = 0; round < 3; round++) {
      eqx_dataSetU16(db, s.records[0], eqx_tableLoc(db, s.people), 1, static_cast<std::uint16_t>(round));
      const eqx_value v[3] = {{std::uint64_t(100 + round), nullptr, 0}, {7, nullptr, 0}, {0, "logged", 0}};
      eqx_dataInsert(db, s.people, v, 0);
      eqx_sync(db);
    }
    std::string bytes;
    // File first, then log: the fuzz target cuts such an input where the log's head begins.
    for (const std::string &p : {path, path + "-log"}) {
      FILE *f = std::fopen(p.c_str(), "rb");
      if (f == nullptr) return 1;
      // c is an int so that a 0xFF byte is not taken for EOF.
      for (int c; (c = std::fgetc(f)) != EOF;) bytes += static_cast<char>(c);
      std::fclose(f);
    }
    FILE *o = std::fopen(out.c_str(), "wb");
    if (o == nullptr) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), o);
    std::fclose(o);
    eqx_close(db);
    eqx_close_v2(&reader);
    std::remove(path.c_str());
    std::remove((path + "-log").c_str());
  }
  {  // replica entries: a cluster's first commit, a later one, and a snapshot
    const std::string path = dir + "/replica.tmp";
    std::remove(path.c_str());
    eQX *db = eqx_open(path.c_str());
    if (db == nullptr) return 1;
    std::vector<std::uint8_t> e;
    std::string why;
    // Round 0 stores an empty value, round 1 one of 100 bytes. The entry is made while the
    // transaction is open, then laid on the same database.
    for (int k = 0; k < 2; k++) {
      if (eqx_txBegin(db) != 0 || !eqx::kv::put(db, "key" + std::to_string(k), std::string(100 * k, 'v')) ||
          !eqx::replica::makeEntry(db, &e, &why) || eqx::replica::lay(db, e.data(), e.size(), true, &why) != eqx::replica::Laid::kApplied)
        return 1;
      FILE *o = std::fopen((dir + "/entry-" + std::to_string(k)).c_str(), "wb");
      if (o == nullptr) return 1;
      std::fwrite(e.data(), 1, e.size(), o);
      std::fclose(o);
    }
    if (!eqx::replica::snapshot(db, &e, &why)) return 1;
    FILE *o = std::fopen((dir + "/snapshot").c_str(), "wb");
    if (o == nullptr) return 1;
    std::fwrite(e.data(), 1, e.size(), o);
    std::fclose(o);
    eqx_close(db);
    std::remove(path.c_str());
    std::remove((path + "-log").c_str());
  }
  return 0;
}
