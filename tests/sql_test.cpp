// SQL over eQX files: every question is answered by the virtual table as by
// a native SQLite table holding the same rows, and the planner walks key
// indexes where they serve.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "eqx_sqlite.h"
#include "fixture.h"

namespace {

// A connection with the module, closed when it goes.
struct Sql {
  sqlite3 *db = nullptr;
  Sql() {
    sqlite3_open(":memory:", &db);
    eqx_sqliteRegister(db);
  }
  ~Sql() { sqlite3_close(db); }
  // The rows a statement gives, each as its columns' text ("NULL" for
  // null, "x'..'" for a blob); "error: ..." when it fails.
  std::vector<std::string> rows(const std::string &sql) {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"error: " + std::string(sqlite3_errmsg(db))};
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        if (c) row += "|";
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_BLOB: {
            const auto *b = static_cast<const unsigned char *>(sqlite3_column_blob(st, c));
            row += "x'";
            for (int i = 0; i < sqlite3_column_bytes(st, c); i++) {
              char h[3];
              std::snprintf(h, sizeof h, "%02x", b[i]);
              row += h;
            }
            row += "'";
            break;
          }
          default: row += reinterpret_cast<const char *>(sqlite3_column_text(st, c));
        }
      }
      out.push_back(row);
    }
    if (rc != SQLITE_DONE) out.push_back("error: " + std::string(sqlite3_errmsg(db)));
    sqlite3_finalize(st);
    return out;
  }
  bool run(const std::string &sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
};

// The same rows in an eQX file (key indexes on id, name and blob) and in a
// native table n with indexes on the same columns.
void build(const std::string &path, Sql &sql) {
  eqxt::Db db(path.c_str());
  std::uint64_t tbl;
  const std::uint8_t t = eqxt::makeTable(db.get(), "t",
                                         {{EQX_TU64, "id"}, {EQX_TS32, "delta"}, {EQX_TF64, "score"}, {EQX_TSTR, "name"},
                                          {EQX_TBYTES, "blob"}, {EQX_TU8, "small"}},
                                         &tbl);
  eqx_kiMk(db.get(), tbl, 0);
  eqx_kiMk(db.get(), tbl, 1);
  eqx_kiMk(db.get(), tbl, 2);
  eqx_kiMk(db.get(), tbl, 3);
  eqx_kiMk(db.get(), tbl, 4);
  ASSERT_TRUE(sql.run("CREATE TABLE n(id INTEGER, delta INTEGER, score REAL, name TEXT, blob BLOB, small INTEGER);"
                      "CREATE INDEX ni ON n(id); CREATE INDEX nd ON n(delta); CREATE INDEX ns ON n(score);"
                      "CREATE INDEX nn ON n(name); CREATE INDEX nb ON n(blob);"));
  sqlite3_stmt *ins;
  sqlite3_prepare_v2(sql.db, "INSERT INTO n VALUES (?,?,?,?,?,?)", -1, &ins, nullptr);
  std::mt19937 rng(3);
  for (std::uint64_t i = 0; i < 400; i++) {
    const std::int64_t delta = static_cast<std::int64_t>(rng() % 200) - 100;
    const double score = (rng() % 1000) / 8.0 - 30;
    const std::string name = i % 17 == 0 ? "" : "name " + std::to_string(rng() % 50);
    const std::string blob = std::string("b\0", 2) + std::to_string(i % 13);
    const bool noName = i % 11 == 0, noDelta = i % 7 == 0, noBlob = i % 5 == 0;
    std::uint64_t scoreBits;
    std::memcpy(&scoreBits, &score, 8);
    const eqx_value v[6] = {{i * 3, nullptr, 0},
                            {static_cast<std::uint64_t>(delta), noDelta ? EQX_ABSENT : nullptr, 0},
                            {scoreBits, nullptr, 0},
                            {0, noName ? nullptr : name.c_str(), 0},
                            {0, noBlob ? EQX_ABSENT : blob.data(), static_cast<std::uint32_t>(blob.size())},
                            {i % 4, nullptr, 0}};
    ASSERT_NE(eqx_dataInsert(db.get(), t, v, 0), 0u);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i * 3));
    noDelta ? sqlite3_bind_null(ins, 2) : sqlite3_bind_int64(ins, 2, delta);
    sqlite3_bind_double(ins, 3, score);
    noName ? sqlite3_bind_null(ins, 4) : sqlite3_bind_text(ins, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    noBlob ? sqlite3_bind_null(ins, 5) : sqlite3_bind_blob(ins, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 6, static_cast<sqlite3_int64>(i % 4));
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
}

// build, and the file's table t attached as e.
void attach(const std::string &path, Sql &sql) {
  ASSERT_NO_FATAL_FAILURE(build(path, sql));
  ASSERT_TRUE(sql.run("CREATE VIRTUAL TABLE e USING eqx('" + path + "', 't')")) << sqlite3_errmsg(sql.db);
}

}  // namespace

// Each question asked of both tables gives the same rows (in the same order
// where it orders them, else as the same multiset).
TEST(Sql, QuestionsAnsweredAsANativeTableAnswersThem) {
  eqxt::TempDir dir;
  const std::string path = dir.path("q.db");
  Sql sql;
  ASSERT_NO_FATAL_FAILURE(attach(path, sql));
  ASSERT_TRUE(sql.run("CREATE TABLE other(id INTEGER PRIMARY KEY, label TEXT); INSERT INTO other VALUES (3, 'three'), (30, 'thirty'), (31, 'none');"));
  const std::vector<std::pair<std::string, bool>> questions = {  // {where and after, ordered}
      {"SELECT * FROM T", false},
      {"SELECT * FROM T WHERE id = 99", false},
      {"SELECT * FROM T WHERE id = 100", false},
      {"SELECT id FROM T WHERE id BETWEEN 30 AND 90", false},
      {"SELECT id FROM T WHERE id > 1100", false},
      {"SELECT id FROM T WHERE id >= 1100", false},
      {"SELECT id FROM T WHERE id < 20", false},
      {"SELECT id, name FROM T WHERE name = 'name 7'", false},
      {"SELECT id FROM T WHERE name >= 'name 4' AND name < 'name 5'", false},
      {"SELECT id FROM T WHERE name IS NULL", false},
      {"SELECT id FROM T WHERE name = ''", false},
      {"SELECT id, delta FROM T WHERE delta < -90", false},
      {"SELECT id FROM T WHERE delta = -7", false},
      {"SELECT id FROM T WHERE delta IS NULL", false},
      {"SELECT id, score FROM T WHERE score > 90.5", false},
      {"SELECT id FROM T WHERE score BETWEEN -10 AND 0", false},
      {"SELECT id FROM T WHERE score = 0", false},
      {"SELECT id FROM T WHERE blob = x'62003132'", false},
      {"SELECT id FROM T WHERE blob IS NULL", false},
      {"SELECT id FROM T WHERE small = 2 AND delta > 0", false},
      {"SELECT id FROM T WHERE id = '99'", false},
      {"SELECT id FROM T WHERE name = 7", false},
      {"SELECT count(*), sum(small), min(delta), max(score) FROM T", false},
      {"SELECT small, count(*) FROM T GROUP BY small", true},
      {"SELECT name, count(*) FROM T GROUP BY name ORDER BY name", true},
      {"SELECT id FROM T ORDER BY id LIMIT 5 OFFSET 10", true},
      {"SELECT id FROM T WHERE id > 600 ORDER BY id", true},
      {"SELECT id FROM T ORDER BY delta DESC, id LIMIT 20", true},
      {"SELECT id, name FROM T WHERE name > 'name 3' ORDER BY name, id", true},
      {"SELECT a.id, b.id FROM T a JOIN T b ON a.id = b.id + 3 WHERE a.id < 40 ORDER BY a.id", true},
      {"SELECT T.id, other.label FROM T JOIN other ON other.id = T.id ORDER BY T.id", true},
      {"SELECT count(*) FROM T WHERE id IN (3, 6, 7, 9)", false},
  };
  std::size_t answered = 0;
  for (const auto &[q, ordered] : questions) {
    std::string onEqx = q, onNative = q;
    for (std::string *s : {&onEqx, &onNative})
      for (std::size_t at; (at = s->find(" T")) != std::string::npos && (at + 2 == s->size() || !std::isalnum(static_cast<unsigned char>((*s)[at + 2])));)
        s->replace(at, 2, s == &onEqx ? " e" : " n");
    std::vector<std::string> a = sql.rows(onEqx), b = sql.rows(onNative);
    ASSERT_FALSE(!a.empty() && a[0].rfind("error", 0) == 0) << onEqx << ": " << a[0];
    if (!ordered) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    EXPECT_EQ(a, b) << onEqx;
    answered += !a.empty();
  }
  EXPECT_GE(answered, questions.size() - 3) << "the questions find rows";
}

// The planner walks a key index for equalities and ranges on an indexed
// field (and so needs no sort for its order), and reads every record
// otherwise.
TEST(Sql, ThePlanUsesTheKeyIndexes) {
  eqxt::TempDir dir;
  const std::string path = dir.path("plan.db");
  Sql sql;
  build(path, sql);
  ASSERT_TRUE(sql.run("CREATE VIRTUAL TABLE e USING eqx('" + path + "', 't')"));
  const auto plan = [&](const std::string &q) {
    std::string all;
    for (const std::string &row : sql.rows("EXPLAIN QUERY PLAN " + q)) all += row + "\n";
    return all;
  };
  EXPECT_NE(plan("SELECT * FROM e WHERE id = 9").find("key index on id"), std::string::npos) << plan("SELECT * FROM e WHERE id = 9");
  EXPECT_NE(plan("SELECT * FROM e WHERE name > 'a'").find("key index on name"), std::string::npos);
  EXPECT_EQ(plan("SELECT * FROM e WHERE id > 10 ORDER BY id").find("ORDER BY"), std::string::npos)
      << plan("SELECT * FROM e WHERE id > 10 ORDER BY id");
  EXPECT_EQ(plan("SELECT * FROM e WHERE small = 1").find("key index"), std::string::npos);
}

// Rowids are record locations; one that names no record of the table (any
// other number) gives no row. A u64 above 2^63 - 1 reads as its decimal
// text. Bad declarations and files are refused with eQX's reasons.
TEST(Sql, RowidsBigNumbersAndRefusals) {
  eqxt::TempDir dir;
  const std::string path = dir.path("r.db");
  std::uint64_t rec;
  {
    eqxt::Db db(path.c_str());
    std::uint64_t tbl;
    const std::uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "n"}}, &tbl);
    const eqx_value v[1] = {{UINT64_MAX, nullptr, 0}};
    rec = eqx_dataInsert(db.get(), t, v, 0);
    eqxt::makeTable(db.get(), "quote\"d", {{EQX_TU8, "a\"b"}}, &tbl);
  }
  Sql sql;
  ASSERT_TRUE(sql.run("CREATE VIRTUAL TABLE e USING eqx('" + path + "', 't')"));
  EXPECT_EQ(sql.rows("SELECT rowid, n FROM e"), (std::vector<std::string>{std::to_string(rec) + "|18446744073709551615"}));
  EXPECT_EQ(sql.rows("SELECT n FROM e WHERE rowid = " + std::to_string(rec)).size(), 1u);
  for (std::uint64_t other : {rec + 1, std::uint64_t(1), std::uint64_t(7)})
    EXPECT_TRUE(sql.rows("SELECT n FROM e WHERE rowid = " + std::to_string(other)).empty()) << other;
  ASSERT_TRUE(sql.run("CREATE VIRTUAL TABLE q USING eqx('" + path + "', 'quote\"d')")) << sqlite3_errmsg(sql.db);
  EXPECT_TRUE(sql.rows("SELECT \"a\"\"b\" FROM q").empty());
  struct Case {
    std::string args, reason;
  } cases[] = {
      {"'" + path + "', 'missing'", "no table \"missing\""},
      {"'" + dir.path("none.db") + "', 't'", "cannot open"},
      {"'" + path + "'", "usage"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(sql.run("CREATE VIRTUAL TABLE bad USING eqx(" + c.args + ")")) << c.args;
    EXPECT_NE(std::string(sqlite3_errmsg(sql.db)).find(c.reason), std::string::npos) << sqlite3_errmsg(sql.db);
  }
}

// A reader's snapshot moves on with each statement: a row the writer
// commits after the table was declared is seen by the next query.
TEST(Sql, EachStatementReadsTheNewestCommit) {
  eqxt::TempDir dir;
  const std::string path = dir.path("live.db");
  eqxt::Db w(path.c_str());
  std::uint64_t tbl;
  const std::uint8_t t = eqxt::makeTable(w.get(), "t", {{EQX_TU64, "n"}}, &tbl);
  ASSERT_EQ(eqx_sync(w.get()), 0);
  Sql sql;
  ASSERT_TRUE(sql.run("CREATE VIRTUAL TABLE e USING eqx('" + path + "', 't')"));
  EXPECT_EQ(sql.rows("SELECT count(*) FROM e"), (std::vector<std::string>{"0"}));
  const eqx_value v[1] = {{5, nullptr, 0}};
  eqx_dataInsert(w.get(), t, v, 0);
  EXPECT_EQ(sql.rows("SELECT count(*) FROM e"), (std::vector<std::string>{"0"})) << "not committed";
  ASSERT_EQ(eqx_sync(w.get()), 0);
  EXPECT_EQ(sql.rows("SELECT count(*) FROM e"), (std::vector<std::string>{"1"}));
}

// The loadable extension in the sqlite3 shell: ".load", then questions, with
// nothing of the library's log in the answers.
TEST(Sql, TheShellLoadsTheExtension) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the shell is not built with the sanitizer the extension is";
#endif
  if (access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "no sqlite3 shell (Debian's sqlite3)";
  eqxt::TempDir dir;
  const std::string path = dir.path("shell.db");
  {
    eqxt::Db db(path.c_str());
    std::uint64_t tbl;
    const std::uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU64, "id"}, {EQX_TSTR, "name"}}, &tbl);
    eqx_kiMk(db.get(), tbl, 0);
    for (std::uint64_t i = 0; i < 10; i++) {
      const eqx_value v[2] = {{i, nullptr, 0}, {0, i % 2 ? "odd" : "even", 0}};
      eqx_dataInsert(db.get(), t, v, 0);
    }
  }
  const std::string script = dir.path("q.sql");
  eqxt::writeFile(script, ".load " EQX_SQLITE_EXTENSION_PATH "\n"
                          "CREATE VIRTUAL TABLE p USING eqx('" + path + "', 'people');\n"
                          "SELECT name, count(*) FROM p WHERE id >= 2 GROUP BY name;\n");
  const eqxt::Outcome o = eqxt::runProgram("/usr/bin/sqlite3", {}, dir.dir().string(), true, script);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "even|4\nodd|4\n") << o.err;
}

// A damaged file: every question ends in rows or an SQLite error, never a
// crash or a read outside the image (the sanitizer builds check that); a
// file whose damage the integrity walk cannot see answers as the sound one.
TEST(Sql, DamagedFilesGiveErrorsNotCrashes) {
  eqxt::TempDir dir;
  const std::string good = dir.path("good.db");
  {
    Sql native;
    build(good, native);
  }
  const std::vector<std::string> questions = {"SELECT * FROM e", "SELECT id FROM e WHERE id BETWEEN 30 AND 300",
                                              "SELECT name FROM e WHERE name = 'name 7'", "SELECT count(*) FROM e GROUP BY small"};
  const auto answers = [&](const std::string &path, bool *declared) {
    Sql sql;
    std::vector<std::string> all;
    *declared = sql.run("CREATE VIRTUAL TABLE e USING eqx('" + path + "', 't')");
    if (*declared)
      for (const std::string &q : questions)
        for (const std::string &row : sql.rows(q)) all.push_back(row);
    return all;
  };
  bool declared;
  const std::vector<std::string> sound = answers(good, &declared);
  ASSERT_TRUE(declared);
  const std::string bytes = eqxt::readFile(good);
  std::mt19937 rng(9);
  int unseen = 0;
  for (int k = 0; k < 40; k++) {
    std::string bad = bytes;
    const std::size_t at = 39 + rng() % (bad.size() - 100);
    for (std::size_t i = 0; i < 64 && at + i < bad.size(); i++) bad[at + i] = static_cast<char>(rng());
    const std::string path = dir.path("bad" + std::to_string(k) + ".db");
    eqxt::writeFile(path, bad);
    eqxt::LogCapture quiet(255);
    eQX db{};
    const bool clean = eqx_open_v2(&db, path.c_str(), 1) == 0 && eqx_verify(&db) == 0;
    if (db.map != nullptr) eqx_close_v2(&db);
    const std::vector<std::string> got = answers(path, &declared);
    if (clean) {
      unseen++;
      EXPECT_EQ(got, sound) << "damage at " << at << " that the walk cannot see changed an answer";
    }
  }
  RecordProperty("unseen", unseen);
}

namespace {
// Every row of table `name` in the connection, sorted.
std::vector<std::string> contentsOf(Sql &sql, const std::string &name) {
  std::vector<std::string> rows = sql.rows("SELECT * FROM " + name);
  std::sort(rows.begin(), rows.end());
  return rows;
}
}  // namespace

// Writes through SQL change the eQX file as they change a native table:
// the same statements on both leave the same rows, and the file verifies
// and reads the same through eQX's own calls.
TEST(Sql, WritesChangeTheFileAsTheyChangeANativeTable) {
  eqxt::TempDir dir;
  const std::string path = dir.path("w.db");
  {
    Sql sql;
    build(path, sql);
    ASSERT_EQ(eqx_sqliteAttach(sql.db, path.c_str(), 0, nullptr), SQLITE_OK);
    const char *statements[] = {
        "INSERT INTO T(id, delta, score, name, blob, small) VALUES (5000, -5, 2.5, 'new', x'00ff', 3)",
        "INSERT INTO T(id, name) VALUES (5001, NULL)",
        "UPDATE T SET name = 'renamed', delta = delta * 2 WHERE id BETWEEN 30 AND 60",
        "UPDATE T SET score = NULL WHERE small = 1 AND id < 200",
        "DELETE FROM T WHERE id % 9 = 0",
        "DELETE FROM T WHERE name = 'name 3'",
        "UPDATE T SET blob = x'0102' WHERE blob IS NULL",
    };
    for (const char *st : statements) {
      std::string onEqx = st, onNative = st;
      onEqx.replace(onEqx.find(" T"), 2, " t");
      onNative.replace(onNative.find(" T"), 2, " n");
      ASSERT_TRUE(sql.run(onEqx)) << onEqx << ": " << sqlite3_errmsg(sql.db);
      ASSERT_TRUE(sql.run(onNative)) << onNative;
      EXPECT_EQ(contentsOf(sql, "t"), contentsOf(sql, "n")) << st;
    }
    EXPECT_EQ(sql.rows("SELECT count(*) FROM t WHERE name = 'renamed'"), sql.rows("SELECT count(*) FROM n WHERE name = 'renamed'"));
  }
  eqxt::Db db(path.c_str());
  ASSERT_TRUE(db);
  EXPECT_EQ(eqx_verify(db.get()), 0);
  const std::uint64_t tbl = eqx_tableLoc(db.get(), 1);
  const std::uint64_t rec = eqx_kiFindU64(db.get(), eqx_kiGet(db.get(), tbl, 0), 5000);
  ASSERT_NE(rec, 0u);
  EXPECT_STREQ(eqx_dataGetS(db.get(), rec, tbl, 3), "new");
  EXPECT_EQ(eqx_dataGetS64(db.get(), rec, tbl, 1), -5);
}

// A value that does not fit is refused with the field's name and code 21,
// and the statement is taken back whole (the rows before it too); a
// rollback, and a savepoint's, leave the file as it was; a file another
// writer holds gives a table that refuses writes.
TEST(Sql, RefusedWritesRollbacksAndReadOnlyTables) {
  eqxt::TempDir dir;
  const std::string path = dir.path("r.db");
  Sql sql;
  build(path, sql);
  ASSERT_TRUE(sql.run("CREATE VIRTUAL TABLE e USING eqx('" + path + "', 't')"));
  const std::vector<std::string> before = contentsOf(sql, "e");
  struct Case {
    std::string statement, reason;
  } cases[] = {
      {"INSERT INTO e(id, small) VALUES (1, 300)", "\"small\""},
      {"INSERT INTO e(id) VALUES (-1)", "\"id\""},
      {"INSERT INTO e(id, delta) VALUES (1, 3000000000)", "\"delta\""},
      {"INSERT INTO e(id, score) VALUES (1, x'00')", "\"score\""},
      {"UPDATE e SET small = id", "\"small\""},
      {"UPDATE e SET id = 'abc' WHERE id = 3", "\"id\""},
      {"INSERT INTO e(rowid, id) VALUES (12345, 1)", "rowid"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(sql.run(c.statement)) << c.statement;
    const std::string why = sqlite3_errmsg(sql.db);
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.statement << ": " << why;
    EXPECT_EQ(contentsOf(sql, "e"), before) << c.statement << ": not taken back whole";
  }
  ASSERT_TRUE(sql.run("BEGIN; INSERT INTO e(id) VALUES (7777); DELETE FROM e WHERE id < 100; ROLLBACK;"));
  EXPECT_EQ(contentsOf(sql, "e"), before) << "a rollback";
  ASSERT_TRUE(sql.run("BEGIN; INSERT INTO e(id) VALUES (8888); SAVEPOINT s; DELETE FROM e; ROLLBACK TO s; RELEASE s; COMMIT;"));
  EXPECT_EQ(sql.rows("SELECT count(*) FROM e"), (std::vector<std::string>{std::to_string(before.size() + 1)}));
  // The first connection is the file's writer: the second's table is a reader's.
  Sql second;
  ASSERT_TRUE(second.run("CREATE VIRTUAL TABLE h USING eqx('" + path + "', 't')"));
  EXPECT_FALSE(second.run("DELETE FROM h")) << "the first connection writes the file";
  EXPECT_NE(std::string(sqlite3_errmsg(second.db)).find("read-only"), std::string::npos) << sqlite3_errmsg(second.db);
}

// A caller's own handle (here a memory image): questions see its current
// state, writes go through it, and inside the caller's transaction a
// statement's changes join it (its abort takes them back too).
TEST(Sql, ACallersHandleAttached) {
  eqxt::Db db;  // memory
  std::uint64_t tbl;
  const std::uint8_t t = eqxt::makeTable(db.get(), "kv", {{EQX_TSTR, "k"}, {EQX_TU32, "v"}}, &tbl);
  eqx_kiMk(db.get(), tbl, 0);
  const eqx_value v[2] = {{0, "a", 0}, {1, nullptr, 0}};
  eqx_dataInsert(db.get(), t, v, 0);
  {
    Sql sql;
    ASSERT_EQ(eqx_sqliteAttachDb(sql.db, db.get(), "mem", nullptr), SQLITE_OK);
    EXPECT_EQ(sql.rows("SELECT k, v FROM kv"), (std::vector<std::string>{"a|1"}));
    ASSERT_TRUE(sql.run("INSERT INTO kv VALUES ('b', 2)")) << sqlite3_errmsg(sql.db);
    EXPECT_NE(eqx_kiFindS(db.get(), eqx_kiGet(db.get(), tbl, 0), "b"), 0u) << "written through the caller's handle";
    ASSERT_EQ(eqx_txBegin(db.get()), 0);
    ASSERT_TRUE(sql.run("INSERT INTO kv VALUES ('c', 3)"));
    EXPECT_FALSE(sql.run("INSERT INTO kv VALUES ('d', -1)")) << "refused alone";
    EXPECT_EQ(eqx_txOpen(db.get()), 1) << "the caller's transaction stays open";
    EXPECT_EQ(sql.rows("SELECT count(*) FROM kv"), (std::vector<std::string>{"3"}));
    ASSERT_EQ(eqx_txAbort(db.get()), 0);
    EXPECT_EQ(sql.rows("SELECT k FROM kv ORDER BY k"), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(eqx_verify(db.get()), 0) << "the handle stays the caller's";
}

// A rollback takes the image back byte for byte (everything below the
// cursor, the cursor itself too), on a file's writer handle.
TEST(Sql, ARollbackLeavesTheImageByteForByte) {
  eqxt::TempDir dir;
  const std::string path = dir.path("bytes.db");
  eqxt::Db db(path.c_str());
  std::uint64_t tbl;
  const std::uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "k"}, {EQX_TSTR, "s"}}, &tbl);
  eqx_kiMk(db.get(), tbl, 0);
  for (std::uint64_t i = 0; i < 50; i++) {
    const eqx_value v[2] = {{i, nullptr, 0}, {0, "text", 0}};
    eqx_dataInsert(db.get(), t, v, 0);
  }
  Sql sql;
  ASSERT_EQ(eqx_sqliteAttachDb(sql.db, db.get(), "f", nullptr), SQLITE_OK);
  const std::string before(reinterpret_cast<const char *>(db->map), eqxt::dataEnd(db.get()));
  ASSERT_TRUE(sql.run("BEGIN; UPDATE t SET s = 'a much longer text than before' WHERE k < 30; DELETE FROM t WHERE k > 40;"
                      "INSERT INTO t VALUES (99, 'new'); ROLLBACK;"))
      << sqlite3_errmsg(sql.db);
  ASSERT_EQ(eqxt::dataEnd(db.get()), before.size());
  EXPECT_TRUE(std::string(reinterpret_cast<const char *>(db->map), before.size()) == before);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

// A deleted row's head goes to the next row inserted; its rowid carries the
// head's generation, so the old rowid names no row, the new one its row.
TEST(Sql, ADeletedRowsRowidNeverNamesTheNextRow) {
  eqxt::TempDir dir;
  const std::string path = dir.path("r.db");
  Sql sql;
  ASSERT_NO_FATAL_FAILURE(attach(path, sql));
  const std::vector<std::string> was = sql.rows("SELECT rowid FROM e WHERE id = 30");
  ASSERT_EQ(was.size(), 1u);
  const std::string old = was[0];
  ASSERT_EQ(sql.rows("SELECT id FROM e WHERE rowid = " + old), std::vector<std::string>{"30"});
  ASSERT_TRUE(sql.run("DELETE FROM e WHERE id = 30"));
  ASSERT_TRUE(sql.run("INSERT INTO e(id, name) VALUES (999999, 'took its place')"));
  const std::vector<std::string> now = sql.rows("SELECT rowid FROM e WHERE id = 999999");
  ASSERT_EQ(now.size(), 1u);
  const uint64_t a = std::stoull(old), b = std::stoull(now[0]);
  EXPECT_EQ(b & ((uint64_t(1) << 56) - 1), a) << "the same head";
  EXPECT_EQ(b >> 56, (a >> 56) + 1) << "one generation on";
  EXPECT_TRUE(sql.rows("SELECT * FROM e WHERE rowid = " + old).empty()) << "the old rowid names no row";
  EXPECT_EQ(sql.rows("SELECT name FROM e WHERE rowid = " + now[0]), std::vector<std::string>{"took its place"});
  EXPECT_TRUE(sql.run("UPDATE e SET small = 7 WHERE rowid = " + old));
  EXPECT_EQ(sql.rows("SELECT small FROM e WHERE id = 999999"), std::vector<std::string>{"NULL"}) << "an update through the old rowid changes nothing";
  EXPECT_EQ(sql.rows("SELECT count(*) FROM e"), std::vector<std::string>{"400"});
  for (const std::string bad : {"0", "-1", "72057594037927936", "9223372036854775807"})
    EXPECT_TRUE(sql.rows("SELECT * FROM e WHERE rowid = " + bad).empty()) << bad;
  eQX reader{};
  ASSERT_EQ(eqx_open_v2(&reader, path.c_str(), 1), 0) << eqx_openError();
  EXPECT_EQ(eqx_verify(&reader), 0);
  eqx_close_v2(&reader);
}
