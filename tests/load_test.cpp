// eqx-load: a dump read back gives the same dump; CSV imports give the same
// CSV back; every malformed input is refused with its line and column and
// leaves no file; an existing target is never touched.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <sstream>

#include "fixture.h"

using eqxt::Outcome;
using eqxt::TempDir;
using namespace std::string_literals;

namespace {

Outcome inspect(const TempDir &dir, const std::vector<std::string> &args) {
  return eqxt::runProgram(EQX_INSPECT_BIN, args, dir.dir().string());
}

// eqx-load with standard input from the file named input (in dir).
Outcome load(const TempDir &dir, const std::vector<std::string> &args, const std::string &input = "/dev/null") {
  return eqxt::runProgram(EQX_LOAD_BIN, args, dir.dir().string(), false,
                          input == "/dev/null" ? input : dir.path(input));
}

// eqx-load with its standard error on a terminal: what the terminal shows.
std::string loadOnTerminal(const TempDir &dir, const std::vector<std::string> &args) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "(no terminal)";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    close(master);
    eqxt::execIn(dir.dir().string(), EQX_LOAD_BIN, args);
  }
  close(slave);
  std::string shown;
  char buf[512];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, size_t(n));  // EIO once it is gone
  close(master);
  int status;
  waitpid(pid, &status, 0);
  return shown;
}

// Two tables (one with every type, texts needing escapes, an absent and an
// empty text, key indexes), records filed in both root lists, one twice.
std::string makeMixed(const TempDir &dir) {
  std::string path = dir.path("mixed.db");
  eqxt::Db db(path.c_str());
  uint64_t at, bt;
  uint8_t a = eqxt::makeTable(db.get(), "all \"types\"",
                              {{EQX_TU8, "u8"}, {EQX_TU16, "u16"}, {EQX_TU32, "u32"}, {EQX_TU64, "u64"}, {EQX_TSTR, "text"}},
                              &at);
  eqx_kiMk(db.get(), at, 3);
  eqx_kiMk(db.get(), at, 4);
  uint8_t b = eqxt::makeTable(db.get(), "other", {{EQX_TU16, nullptr}}, &bt);
  const char *texts[] = {"plain", "tab\there \"q\" back\\slash\nline", "caf\xC3\xA9 \xFF\x01", nullptr, ""};
  std::vector<uint64_t> recs;
  for (int i = 0; i < 5; i++) {
    const eqx_value v[5] = {{255u - i, nullptr, 0}, {65535u - i, nullptr, 0}, {4294967295u - i, nullptr, 0},
                            {UINT64_MAX - i, nullptr, 0}, {0, texts[i], 0}};
    recs.push_back(eqx_dataInsert(db.get(), a, v, i % 2));
  }
  eqx_rlAdd(db.get(), recs[1], 0);  // also in root list 0
  for (int i = 0; i < 3; i++) {
    const eqx_value v[1] = {{uint64_t(i), nullptr, 0}};
    eqx_dataInsert(db.get(), b, v, 1);
  }
  return path;
}

}  // namespace

TEST(Load, DumpOfTheLoadedFileEqualsTheFirst) {
  TempDir dir;
  std::string path = makeMixed(dir);
  const std::string before = eqxt::readFile(path);
  Outcome first = inspect(dir, {path, "--dump"});
  ASSERT_EQ(first.status, 0) << first.err;
  eqxt::writeFile(dir.path("dump.txt"), first.out);
  Outcome r = load(dir, {"copy.db"}, "dump.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress in a pipe
  Outcome again = inspect(dir, {dir.path("copy.db"), "--dump"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(eqxt::readFile(path), before);
  EXPECT_EQ(inspect(dir, {dir.path("copy.db"), "--check"}).status, 0);
  // Key indexes come back, and find by value.
  eqxt::Db db(dir.path("copy.db").c_str());
  uint64_t tbl = eqx_tableLoc(db.get(), 1);
  uint64_t ix = eqx_kiGet(db.get(), tbl, 3);
  ASSERT_NE(ix, 0u);
  uint64_t rec = eqx_kiFindU64(db.get(), ix, UINT64_MAX - 2);
  ASSERT_NE(rec, 0u);
  EXPECT_EQ(eqx_dataGetU8(db.get(), rec, tbl, 0), 253);
  EXPECT_NE(eqx_kiGet(db.get(), tbl, 4), 0u);
  // What the dump says: the double filing and the absent and empty texts.
  for (const char *line : {"table \"all \\\"types\\\"\"", "field \"u64\" u64 key", "field null u16", "list 1 \"other\"",
                           "#5 252 65532 4294967292 18446744073709551612 null", "#4"})
    EXPECT_NE(first.out.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << first.out;
  EXPECT_NE(first.out.find(" \"\"\n"), std::string::npos);
}

TEST(Load, RefusesMalformedDumpsAndLeavesNoFile) {
  TempDir dir;
  const std::string head = "eqx-dump 1\ntable \"t\"\nfield \"n\" u8\nfield \"s\" text\nlist 0 \"t\"\n";
  struct Case {
    const char *what;
    std::string dump;
    const char *where;  // "line L, column C" of the refusal
    const char *why;
  } cases[] = {
      {"not a dump", "hello\n", "line 1, column 1", "not a dump"},
      {"cut short", head + "#1 1 \"a\"\n", "line 7, column 1", "ends before its 'end' line"},
      {"unterminated text", head + "#1 1 \"abc\nend\n", "line 6, column 6", "unterminated text"},
      {"bad escape", head + "#1 1 \"a\\q\"\nend\n", "line 6, column 9", "bad escape"},
      {"number too big", head + "#1 256 \"a\"\nend\n", "line 6, column 4", "a number from 0 to 255"},
      {"too few values", head + "#1 1\nend\n", "line 6, column 5", "a value is missing"},
      {"too many values", head + "#1 1 \"a\" 3\nend\n", "line 6, column 10", "more values than the table has fields"},
      {"unknown type", "eqx-dump 1\ntable \"t\"\nfield \"n\" u7\nend\n", "line 3, column 11", "unknown field type 'u7'"},
      {"record never given", head + "#3\nend\n", "line 6, column 1", "record #3 was not given before"},
      {"record twice", head + "#1 1 \"a\"\n#1 2 \"b\"\nend\n", "line 7, column 1", "given twice"},
      {"no such table", "eqx-dump 1\nlist 0 \"x\"\nend\n", "line 2, column 8", "no table named \"x\""},
      {"text after end", head + "end\nmore\n", "line 7, column 1", "after the dump's end"},
      {"table without fields", "eqx-dump 1\ntable \"t\"\nend\n", "line 3, column 1", "has no fields"},
      {"raw zero byte in a text", head + "#1 1 \"ab\0cd\"\nend\n"s, "line 6, column 9",
       "a text cannot hold a zero byte"},
      {"raw zero byte in a name", "eqx-dump 1\ntable \"t\0\"\nend\n"s, "line 2, column 9",
       "a text cannot hold a zero byte"},
      {"named field without a type", "eqx-dump 1\ntable \"t\"\nfield \"x\" unset\nend\n", "line 3, column 11",
       "a field without a type has no name"},
  };
  for (const Case &c : cases) {
    eqxt::writeFile(dir.path("in.txt"), c.dump);
    Outcome r = load(dir, {"new.db"}, "in.txt");
    EXPECT_EQ(r.status, 3) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(std::string("standard input: ") + c.where + ": "), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("new.db"))) << c.what;
    for (const auto &e : std::filesystem::directory_iterator(dir.dir()))
      EXPECT_EQ(e.path().filename().string().find("new.db"), std::string::npos) << c.what << ": " << e.path();
  }
}

// Mutated dumps (raw control bytes, zero bytes, untyped and renamed fields,
// cut and repeated lines): every one is loaded whole and checks clean, or
// refused with status 3, its line and column, and no file left behind.
TEST(Load, MutatedDumpsAreLoadedOrRefusedCleanly) {
  TempDir dir;
  const std::string dump = inspect(dir, {makeMixed(dir), "--dump"}).out;
  ASSERT_FALSE(dump.empty());
  std::mt19937 rng(27);
  const std::string bytes("\0\x01\x7f\r\n\t\"\\ #", 11);
  const char *words[] = {"unset", "null", "key", "u8", "text", "\"x\"", "-", "#1", "end", "field \"f\" unset"};
  const char *lines[] = {"field \"f\" unset", "field null unset", "field \"g\" u8 key", "table \"u\"", "#99 1",
                         "list 1 \"other\"", "field \"\x01\\x01\" text"};
  int loaded = 0, refused = 0;
  for (int round = 0; round < 150; round++) {
    std::string m = dump;
    for (int edits = 1 + int(rng() % 3); edits > 0; edits--) {
      const size_t at = rng() % m.size();
      switch (rng() % 5) {
        case 0: m[at] = bytes[rng() % bytes.size()]; break;
        case 1: m.insert(at, 1, bytes[rng() % bytes.size()]); break;
        case 2: m.insert(at, words[rng() % (sizeof words / sizeof *words)]); break;
        case 3: {  // a line of its own, after the line at
          const size_t next = m.find('\n', at);
          if (next != std::string::npos) m.insert(next + 1, std::string(lines[rng() % (sizeof lines / sizeof *lines)]) + "\n");
          break;
        }
        default: {  // a line cut out or repeated
          const size_t from = m.rfind('\n', at), to = m.find('\n', at);
          if (from == std::string::npos || to == std::string::npos) break;
          const std::string line = m.substr(from, to - from);
          if (rng() & 1) m.erase(from, to - from); else m.insert(from, line);
        }
      }
    }
    eqxt::writeFile(dir.path("in.txt"), m);
    Outcome r = load(dir, {"new.db"}, "in.txt");
    ASSERT_TRUE(r.status == 0 || r.status == 3) << "status " << r.status << ": " << r.err << "\n" << m;
    if (r.status == 0) {
      loaded++;
      EXPECT_EQ(inspect(dir, {dir.path("new.db"), "--check"}).status, 0) << m;
      std::filesystem::remove(dir.path("new.db"));
      continue;
    }
    refused++;
    EXPECT_NE(r.err.find("standard input: line "), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("new.db"))) << r.err;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
}

TEST(Load, NeverWritesOverAFile) {
  TempDir dir;
  std::string path = makeMixed(dir);
  eqxt::writeFile(dir.path("dump.txt"), inspect(dir, {path, "--dump"}).out);
  eqxt::writeFile(dir.path("taken.db"), "somebody's file\n");
  Outcome r = load(dir, {"taken.db"}, "dump.txt");
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("taken.db exists; it is left as it is"), std::string::npos) << r.err;
  EXPECT_EQ(eqxt::readFile(dir.path("taken.db")), "somebody's file\n");
  eqxt::writeFile(dir.path("people.csv"), "a\n1\n");
  EXPECT_EQ(load(dir, {"taken.db", "--csv", "people.csv", "--table", "t"}).status, 4);
  EXPECT_EQ(eqxt::readFile(dir.path("taken.db")), "somebody's file\n");
  Outcome nowhere = load(dir, {dir.path("no/such/dir/x.db")}, "dump.txt");
  EXPECT_EQ(nowhere.status, 5) << nowhere.err;
}

TEST(Load, CsvImportGivesTheSameCsvBack) {
  TempDir dir;
  // Quoted commas, quotes, a line break inside a field, UTF-8, CRLF and LF
  // line ends, an empty text and an absent one, a number with a leading zero.
  const std::string csv =
      "id,name,note,zip\r\n"
      "1,\"Smith, Jane\",\"said \"\"hi\"\"\nand left\",02134\r\n"
      "18446744073709551615,Zoë,,10001\n"
      "3,\"\",plain,99\n";
  eqxt::writeFile(dir.path("in.csv"), csv);
  Outcome r = load(dir, {"c.db", "--csv", "in.csv", "--table", "people"});
  ASSERT_EQ(r.status, 0) << r.err;
  Outcome summary = inspect(dir, {dir.path("c.db")});
  for (const char *line : {"    0 \"id\": u64", "    1 \"name\": text", "    2 \"note\": text", "    3 \"zip\": text",
                           "    root list 0: 3 records"})
    EXPECT_NE(summary.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << summary.out;
  Outcome back = inspect(dir, {dir.path("c.db"), "--table", "people", "--format", "csv"});
  EXPECT_EQ(back.out,
            "id,name,note,zip\r\n"
            "1,\"Smith, Jane\",\"said \"\"hi\"\"\nand left\",02134\r\n"
            "18446744073709551615,Zoë,,10001\r\n"
            "3,\"\",plain,99\r\n");
  // The export imports again to the same export.
  eqxt::writeFile(dir.path("back.csv"), back.out);
  ASSERT_EQ(load(dir, {"d.db", "--csv", "back.csv", "--table", "people"}).status, 0);
  EXPECT_EQ(inspect(dir, {dir.path("d.db"), "--table", "people", "--format", "csv"}).out, back.out);

  // Given types are used as they are.
  eqxt::writeFile(dir.path("t.csv"), "a,b,c\n1,2,3\n255,65535,x\n");
  ASSERT_EQ(load(dir, {"t.db", "--csv", "t.csv", "--table", "t", "--types", "u8,u16,str"}).status, 0);
  Outcome typed = inspect(dir, {dir.path("t.db")});
  for (const char *line : {"    0 \"a\": u8", "    1 \"b\": u16", "    2 \"c\": text"})
    EXPECT_NE(typed.out.find(line), std::string::npos) << line << "\n" << typed.out;
}

TEST(Load, RefusesMalformedCsvWithLineAndColumn) {
  TempDir dir;
  struct Case {
    const char *what;
    std::string csv;
    const char *types;
    const char *message;
  } cases[] = {
      {"unterminated quote", "a,b\n1,\"open\n2,3\n", "", "line 2, column 3: a quoted field is never closed"},
      {"text after a quote", "a,b\n1,\"x\"y\n", "", "line 2, column 6: text after a closing quote"},
      {"stray quote", "a,b\n1,x\"y\n", "", "line 2, column 4: a quote inside an unquoted field"},
      {"too few columns", "a,b,c\n1,2,3\n4,5\n", "", "line 3, column 3: 2 fields where the header has 3"},
      {"too many columns", "a,b\n1,2,3\n", "", "line 2, column 3: 3 fields where the header has 2"},
      {"out of range", "a,b\n1,2\n256,3\n", "u8,u8", "line 3, column 1: \"256\" is not a number from 0 to 255 (u8)"},
      {"not a number", "a\nx\n", "u64", "line 2, column 1: \"x\" is not a number"},
      {"wrong type count", "a,b\n1,2\n", "u8", "--types names 1 types for 2 columns"},
      {"unknown type", "a\n1\n", "i32", "--types: unknown type 'i32'"},
      {"empty input", "", "", "line 1, column 1: no header line"},
  };
  for (const Case &c : cases) {
    eqxt::writeFile(dir.path("in.csv"), c.csv);
    std::vector<std::string> args = {"new.db", "--csv", "in.csv", "--table", "t"};
    if (*c.types) args.insert(args.end(), {"--types", c.types});
    Outcome r = load(dir, args);
    EXPECT_EQ(r.status, 3) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(std::string("in.csv: ") + c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("new.db"))) << c.what;
  }
}

// The CSV options: delimiters (a tab too), lines skipped before the header,
// comment lines, declared key indexes (bulk-built, found through); header
// names that are missing or repeated are refused.
TEST(Load, CsvOptions) {
  TempDir dir;
  struct Case {
    const char *what;
    std::string csv;
    std::vector<std::string> options;
    int status;
    const char *want;  // the CSV view of the table, or the refusal
  } cases[] = {
      {"tab", "id\tname\n1\tAda\n2\t\"G, H\"\n", {"--delimiter", "\\t"}, 0, "id,name\r\n1,Ada\r\n2,\"G, H\"\r\n"},
      {"semicolon", "id;name\n1;a,b\n", {"--delimiter", ";"}, 0, "id,name\r\n1,\"a,b\"\r\n"},
      {"skipped lines", "exported 2026\n(c) x\nid,name\n1,Ada\n", {"--skip", "2"}, 0, "id,name\r\n1,Ada\r\n"},
      {"comments", "# a comment\nid,name\n# another\n1,\"#not one\"\n", {"--comment", "#"}, 0, "id,name\r\n1,#not one\r\n"},
      {"index", "id,name\n3,c\n1,a\n2,b\n", {"--index", "id", "--index", "name"}, 0, "id,name\r\n3,c\r\n1,a\r\n2,b\r\n"},
      {"no such field", "id,name\n1,a\n", {"--index", "age"}, 3, "line 1, column 1: --index \"age\": the header has no such field"},
      {"repeated name", "id,name,id\n1,a,2\n", {}, 3, "line 1, column 9: the field name \"id\" is given twice (columns 1 and 3)"},
      {"empty name", "id,,x\n1,a,2\n", {}, 3, "line 1, column 4: column 2 has no name"},
      // A file without a header line: --columns names the fields, every line is a row.
      {"columns", "1,Ada\n2,\"G, H\"\n", {"--columns", "id,name"}, 0, "id,name\r\n1,Ada\r\n2,\"G, H\"\r\n"},
      {"columns over a header", "x,y\n1,Ada\n", {"--columns", "id,name", "--skip", "1"}, 0, "id,name\r\n1,Ada\r\n"},
      {"columns, tab, index", "3\tc\n1\ta\n", {"--columns", "id,name", "--delimiter", "\\t", "--index", "name"}, 0,
       "id,name\r\n3,c\r\n1,a\r\n"},
      {"columns, no rows", "", {"--columns", "id,name"}, 0, "id,name\r\n"},
      {"columns, row too long", "1,a\n2,b,c\n", {"--columns", "id,name"}, 3, "line 2, column 3: 3 fields where --columns names 2"},
      {"columns repeated", "1,2\n", {"--columns", "a,a"}, 3, "in.csv: the field name \"a\" is given twice (columns 1 and 2)"},
      {"columns, empty name", "1,2\n", {"--columns", "a,"}, 3, "in.csv: column 2 has no name"},
      {"columns, no such index", "1,2\n", {"--columns", "a,b", "--index", "c"}, 3, "--index \"c\": --columns names no such field"},
  };
  for (const Case &c : cases) {
    eqxt::writeFile(dir.path("in.csv"), c.csv);
    std::remove(dir.path("new.db").c_str());
    std::vector<std::string> args = {"new.db", "--csv", "in.csv", "--table", "t"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome r = load(dir, args);
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.want), std::string::npos) << c.what << ": " << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir.path("new.db"))) << c.what;
      continue;
    }
    EXPECT_EQ(inspect(dir, {dir.path("new.db"), "--table", "t", "--format", "csv"}).out, c.want) << c.what;
  }
  // The indexes of the last load that made a file: built, and found through.
  eqxt::writeFile(dir.path("in.csv"), "id,name\n3,c\n1,a\n2,b\n");
  std::remove(dir.path("new.db").c_str());
  ASSERT_EQ(load(dir, {"new.db", "--csv", "in.csv", "--table", "t", "--index", "name"}).status, 0);
  eqxt::Db db(dir.path("new.db").c_str());
  const uint64_t tbl = eqx_tableLoc(db.get(), 1);
  const uint64_t ix = eqx_kiGet(db.get(), tbl, 1);
  ASSERT_NE(ix, 0u);
  EXPECT_EQ(eqx_dataGetU64(db.get(), eqx_kiFindS(db.get(), ix, "b"), tbl, 0), 2u);
  EXPECT_EQ(eqx_kiGet(db.get(), tbl, 0), 0u);
  EXPECT_EQ(eqx_verify(db.get()), 0);
}

// Progress goes to a terminal (rows done and their rate), never to a pipe.
TEST(Load, ShowsProgressOnATerminalOnly) {
  TempDir dir;
  std::string csv = "n,s\n";
  for (int i = 0; i < 3000; i++) csv += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  eqxt::writeFile(dir.path("in.csv"), csv);
  const std::string shown = loadOnTerminal(dir, {"t.db", "--csv", "in.csv", "--table", "t"});
  EXPECT_NE(shown.find("3000 rows, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" rows/s"), std::string::npos) << shown;
  const size_t writing = shown.find("eqx-load: writing t.db (");
  ASSERT_NE(writing, std::string::npos) << shown;
  EXPECT_GT(writing, shown.find("3000 rows, ")) << "the write is shown after the rows: " << shown;
  EXPECT_TRUE(std::filesystem::exists(dir.path("t.db")));
  Outcome piped = load(dir, {"u.db", "--csv", "in.csv", "--table", "t"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  // A refused load shows no count of rows as if done.
  eqxt::writeFile(dir.path("bad.csv"), csv + "x,y,z\n");
  const std::string refused = loadOnTerminal(dir, {"v.db", "--csv", "bad.csv", "--table", "t"});
  EXPECT_EQ(refused.find(" rows/s"), std::string::npos) << refused;
  EXPECT_NE(refused.find("3 fields where the header has 2"), std::string::npos) << refused;
}

TEST(Load, CommandLineRefusals) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{}, 1, "no NEW.db given"},
      {{"a.db", "b.db"}, 1, "only one NEW.db"},
      {{"a.db", "--csv", "x.csv"}, 1, "--csv needs --table NAME"},
      {{"a.db", "--table", "t"}, 1, "--table and --types go with --csv"},
      {{"a.db", "--csv"}, 1, "--csv needs a value"},
      {{"a.db", "--frobnicate"}, 1, "unknown option --frobnicate"},
      {{"a.db", "--csv", "missing.csv", "--table", "t"}, 2, "missing.csv: cannot be read"},
      {{"a.db", "--csv", ".", "--table", "t"}, 2, ".: cannot be read: Is a directory"},
      {{"a.db", "--csv", "-", "--table", "t"}, 3, "standard input: line 1, column 1: no header line"},
      {{"a.db", "--index", "id"}, 1, "--index, --delimiter, --skip and --comment go with --csv"},
      {{"a.db", "--columns", "a,b"}, 1, "--columns goes with --csv"},
      {{"a.db", "--csv", "x.csv", "--table", "t", "--columns"}, 1, "--columns needs a value"},
      {{"a.db", "--csv", "x.csv", "--table", "t", "--delimiter", "ab"}, 1, "--delimiter takes one character"},
      {{"a.db", "--csv", "x.csv", "--table", "t", "--delimiter", "\""}, 1, "other than a quote or a line break"},
      {{"a.db", "--csv", "x.csv", "--table", "t", "--skip", "two"}, 1, "--skip takes a number of lines"},
      {{"a.db", "--csv", "x.csv", "--table", "t", "--comment", ";", "--delimiter", ";"}, 1, "must differ"},
  };
  for (const Case &c : cases) {
    Outcome r = load(dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("a.db")));
  }
  Outcome help = load(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: eqx-load NEW.db < DUMP", 0), 0u);
  EXPECT_NE(help.out.find("An empty field is a record"), std::string::npos);
  for (const char *option : {"  --index FIELD ", "  --columns NAME,... ", "  --compact OLD.db ", "  --salvage DAMAGED.db "}) {  // each said once
    const size_t at = help.out.find(option);
    EXPECT_NE(at, std::string::npos) << option;
    EXPECT_EQ(help.out.find(option, at + 1), std::string::npos) << option;
  }
  EXPECT_EQ(load(dir, {"--version"}).out, std::string("eqx-load ") + eqx_version() + "\n");
}

// Signed and floating-point fields through the tools: a dump reads back to
// the same dump, a CSV loads with --types, JSON gives numbers (and the
// floats JSON has no number for as texts).
TEST(Load, SignedAndFloatFieldsRoundTrip) {
  TempDir dir;
  const std::string path = dir.path("nums.db");
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "n", {{EQX_TS8, "a"}, {EQX_TS64, "b"}, {EQX_TF64, "x"}}, &tbl);
    const double xs[] = {-0.0, 2.5, -1e300, INFINITY, NAN, 0.1};
    for (int i = 0; i < 6; i++) {
      const eqx_value v[3] = {{uint64_t(int64_t(-i * 20)), nullptr, 0}, {uint64_t(INT64_MIN + i), nullptr, 0}, {0, nullptr, 0}};
      const uint64_t rec = eqx_dataInsert(db.get(), t, v, 0);
      eqx_dataSetF64(db.get(), rec, tbl, 2, xs[i]);
    }
  }
  Outcome dump = inspect(dir, {path, "--dump"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("field \"a\" s8\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("#5 -80 -9223372036854775804 nan\n"), std::string::npos) << dump.out;
  eqxt::writeFile(dir.path("dump.txt"), dump.out);
  Outcome loaded = load(dir, {"copy.db"}, "dump.txt");
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(inspect(dir, {dir.path("copy.db"), "--dump"}).out, dump.out);
  Outcome json = inspect(dir, {path, "--table", "n", "--format", "json"});
  EXPECT_NE(json.out.find("\"x\":-0"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"x\":\"inf\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"a\":-20,"), std::string::npos) << json.out;
  eqxt::writeFile(dir.path("in.csv"), "a,x\n-5,2.5e-3\n127,-inf\n");
  Outcome csv = load(dir, {"csv.db", "--csv", "in.csv", "--table", "t", "--types", "s8,f64"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(inspect(dir, {dir.path("csv.db"), "--table", "t", "--format", "csv"}).out, "a,x\r\n-5,0.0025\r\n127,-inf\r\n");
  eqxt::writeFile(dir.path("bad.csv"), "a\n128\n");
  Outcome bad = load(dir, {"bad.db", "--csv", "bad.csv", "--table", "t", "--types", "s8"});
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.err.find("line 2, column 1: \"128\" is not a whole number from -128 to 127 (s8)"), std::string::npos) << bad.err;
}

// Absent numbers through the tools: a dump writes null, eqx-load reads it
// back; an empty CSV cell in a number column is absent, and does not make
// the column text.
TEST(Load, AbsentNumbersRoundTrip) {
  TempDir dir;
  eqxt::writeFile(dir.path("in.csv"), "n,x\n1,2.5\n,3\n4,\n");
  Outcome csv = load(dir, {"a.db", "--csv", "in.csv", "--table", "t", "--types", "u64,f64"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  Outcome inferred = load(dir, {"b.db", "--csv", "in.csv", "--table", "t"});
  ASSERT_EQ(inferred.status, 0) << inferred.err;
  Outcome dump = inspect(dir, {dir.path("b.db"), "--dump"});
  EXPECT_NE(dump.out.find("field \"n\" u64\n"), std::string::npos) << "empty cells keep the column a number\n" << dump.out;
  dump = inspect(dir, {dir.path("a.db"), "--dump"});
  EXPECT_NE(dump.out.find("#2 null 3\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("#3 4 null\n"), std::string::npos) << dump.out;
  eqxt::writeFile(dir.path("dump.txt"), dump.out);
  ASSERT_EQ(load(dir, {"c.db"}, "dump.txt").status, 0);
  EXPECT_EQ(inspect(dir, {dir.path("c.db"), "--dump"}).out, dump.out);
  Outcome json = inspect(dir, {dir.path("a.db"), "--table", "t", "--format", "json"});
  EXPECT_NE(json.out.find("{\"n\":null,\"x\":3}"), std::string::npos) << json.out;
}

// Byte strings through the tools: a dump writes every byte (\x00 too) and
// reads back to the same dump and bytes; JSON and CSV views give base64;
// --types bytes loads a CSV column's bytes; a text field still refuses \x00.
TEST(Load, ByteStringsRoundTrip) {
  TempDir dir;
  const std::string path = dir.path("b.db");
  const std::string values[] = {std::string("\0\x01\xFF\"\\ z", 7), "", "caf\xC3\xA9", std::string(1, '\0')};
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "b", {{EQX_TBYTES, "raw"}, {EQX_TU8, "n"}}, &tbl);
    for (int i = 0; i < 5; i++) {
      const eqx_value v[2] = {{0, i < 4 ? values[i].data() : nullptr, i < 4 ? uint32_t(values[i].size()) : 0},
                              {uint64_t(i), nullptr, 0}};
      ASSERT_NE(eqx_dataInsert(db.get(), t, v, 0), 0u);
    }
    ASSERT_NE(eqx_kiMk(db.get(), tbl, 0), 0u);
  }
  Outcome dump = inspect(dir, {path, "--dump"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("field \"raw\" bytes key\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("#1 \"\\x00\\x01\\xFF\\\"\\\\ z\" 0\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("#2 \"\" 1\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("#5 null 4\n"), std::string::npos) << dump.out;
  eqxt::writeFile(dir.path("dump.txt"), dump.out);
  Outcome loaded = load(dir, {"copy.db"}, "dump.txt");
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(inspect(dir, {dir.path("copy.db"), "--dump"}).out, dump.out);
  {
    eqxt::Db copy(dir.path("copy.db").c_str());
    const uint64_t tbl = eqx_tableLoc(copy.get(), 1);
    const uint64_t rec = eqx_kiFindB(copy.get(), eqx_kiGet(copy.get(), tbl, 0), values[0].data(), 7);
    ASSERT_NE(rec, 0u) << "the loaded index finds the bytes";
    uint32_t len;
    const void *p = eqx_dataGetB(copy.get(), rec, tbl, 0, &len);
    EXPECT_EQ(std::string(static_cast<const char *>(p), len), values[0]);
  }
  Outcome json = inspect(dir, {path, "--table", "b", "--format", "json"});
  EXPECT_NE(json.out.find("{\"raw\":\"AAH/Ilwgeg==\",\"n\":0}"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"raw\":\"\",\"n\":1}"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"raw\":null,\"n\":4}"), std::string::npos) << json.out;
  Outcome csvView = inspect(dir, {path, "--table", "b", "--format", "csv"});
  EXPECT_NE(csvView.out.find("\r\nY2Fmw6k=,2\r\nAA==,3\r\n,4\r\n"), std::string::npos) << csvView.out;
  eqxt::writeFile(dir.path("in.csv"), "k,v\n\"a,b\",1\n,2\n\"\",3\n");
  Outcome csv = load(dir, {"csv.db", "--csv", "in.csv", "--table", "t", "--types", "bytes,u8"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(inspect(dir, {dir.path("csv.db"), "--dump"}).out.find("#1 \"a,b\" 1\n#2 null 2\n#3 \"\" 3\n"), std::string::npos);
  std::string textDump = dump.out;
  textDump.replace(textDump.find("bytes key"), 9, "text key");
  eqxt::writeFile(dir.path("text.txt"), textDump);
  Outcome refused = load(dir, {"text.db"}, "text.txt");
  EXPECT_EQ(refused.status, 3) << "a text cannot hold \\x00";
}

// Column types inferred from a CSV file: u64, then s64 with a minus sign,
// f64 with a point or an exponent, text for anything else (codes with a
// leading zero stay text); empty cells hold no value and decide nothing.
TEST(Load, CsvInfersSignedAndFloatColumns) {
  TempDir dir;
  eqxt::writeFile(dir.path("in.csv"), "u,s,f,e,code,mixed\n1,-1,2.5,1e3,007,1\n2,,-0.5,,010,x\n,3,4,2E-2,0,-2\n");
  ASSERT_EQ(load(dir, {"t.db", "--csv", "in.csv", "--table", "t"}).status, 0);
  Outcome dump = inspect(dir, {dir.path("t.db"), "--dump"});
  for (const char *field : {"field \"u\" u64\n", "field \"s\" s64\n", "field \"f\" f64\n", "field \"e\" f64\n",
                            "field \"code\" text\n", "field \"mixed\" text\n"})
    EXPECT_NE(dump.out.find(field), std::string::npos) << field << dump.out;
  EXPECT_NE(dump.out.find("#2 2 null -0.5 null \"010\" \"x\"\n"), std::string::npos) << dump.out;
  // A column without any value says nothing of numbers: text, as are the
  // columns of a file without rows.
  for (const auto &[csv, fields] : std::vector<std::pair<std::string, std::string>>{
           {"a,b,c\n,1,\n,2,\"\"\n", "field \"a\" text\nfield \"b\" u64\nfield \"c\" text\n"},
           {"a,b\n", "field \"a\" text\nfield \"b\" text\n"}}) {
    eqxt::writeFile(dir.path("empty.csv"), csv);
    std::remove(dir.path("e.db").c_str());
    ASSERT_EQ(load(dir, {"e.db", "--csv", "empty.csv", "--table", "t"}).status, 0) << csv;
    EXPECT_NE(inspect(dir, {dir.path("e.db"), "--dump"}).out.find(fields), std::string::npos) << csv;
  }
}

// A dense copy: the same dump (tables, fields, records in filing order,
// records filed in both lists, absent values, byte strings, key indexes),
// a smaller file with nothing unreachable, its length the data's to the
// page; a damaged source and an existing target are refused, the source
// never changed.
TEST(Load, CompactGivesTheSameDatabaseSmaller) {
  TempDir dir;
  const std::string path = dir.path("old.db");
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl, otbl;
    const uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU64, "id"}, {EQX_TSTR, "name"}, {EQX_TS32, "n"}, {EQX_TBYTES, "raw"}}, &tbl);
    const uint8_t o = eqxt::makeTable(db.get(), "other", {{EQX_TU8, "x"}}, &otbl);
    eqx_kiMk(db.get(), tbl, 0);
    eqx_kiMk(db.get(), tbl, 1);
    std::vector<uint64_t> recs;
    for (uint64_t i = 0; i < 3000; i++) {
      const std::string name = "person " + std::to_string(i), raw(i % 3, '\0');
      const eqx_value v[4] = {{i, nullptr, 0}, {0, i % 10 == 0 ? nullptr : name.c_str(), 0},
                              {uint64_t(-int64_t(i)), i % 7 == 0 ? EQX_ABSENT : nullptr, 0}, {0, raw.data(), uint32_t(raw.size())}};
      recs.push_back(eqx_dataInsert(db.get(), t, v, i % 5 == 0 ? 1 : 0));
      const eqx_value w[1] = {{i % 256, nullptr, 0}};
      if (i % 100 == 0) eqx_dataInsert(db.get(), o, w, 0);
    }
    for (uint64_t i = 0; i < 3000; i += 2)  // rewrites leave the old texts behind
      eqx_dataSetS(db.get(), recs[i], tbl, 1, ("a longer name for person " + std::to_string(i)).c_str());
    for (uint64_t i = 0; i < 3000; i += 11) eqx_rlAdd(db.get(), recs[i], 1);  // filed in both lists
  }
  const std::string before = eqxt::readFile(path);
  Outcome r = load(dir, {"new.db", "--compact", "old.db"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(eqxt::readFile(path), before) << "the source is only read";
  const Outcome a = inspect(dir, {path, "--dump"}), b = inspect(dir, {dir.path("new.db"), "--dump"});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(b.out, a.out) << "the same database";
  const std::string copy = eqxt::readFile(dir.path("new.db"));
  EXPECT_LT(copy.size(), before.size() * 3 / 4) << copy.size() << " against " << before.size();
  {
    eqxt::Db db(dir.path("new.db").c_str());
    eqx_space s;
    ASSERT_EQ(eqx_spaceOf(db.get(), &s), 0);
    EXPECT_EQ(s.unreachable, 0u) << "nothing left behind";
    EXPECT_EQ(copy.size(), eqxt::dataEnd(db.get()) / eqx_getPageSize() * eqx_getPageSize() + eqx_getPageSize())
        << "as long as its data, to the page";
    const uint64_t tbl = eqx_tableLoc(db.get(), 1);
    EXPECT_NE(eqx_kiFindS(db.get(), eqx_kiGet(db.get(), tbl, 1), "person 7"), 0u);
    EXPECT_EQ(eqx_verify(db.get()), 0);
  }
  EXPECT_EQ(load(dir, {"new.db", "--compact", "old.db"}).status, 4) << "an existing target";
  std::string damaged = before;
  uint64_t slot;
  std::memcpy(&slot, damaged.data() + 39, 8);  // table 1's record (the table index's first slot)
  damaged[slot + 1] = 0;                        // claims no fields
  eqxt::writeFile(dir.path("damaged.db"), damaged);
  Outcome bad = load(dir, {"fixed.db", "--compact", "damaged.db"});
  EXPECT_EQ(bad.status, 3) << bad.err;
  EXPECT_NE(bad.err.find("damaged"), std::string::npos) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path("fixed.db")));
  EXPECT_EQ(load(dir, {"x.db", "--compact", "nothing.db"}).status, 2);
}

namespace {
// A record of the salvage fixture: its id, and the bytes it needs intact
// (its head, data block, text, and the list page naming it).
struct Kept {
  uint64_t id;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [from, to)
  bool within(uint64_t from, uint64_t to) const {
    for (const auto &[a, b] : spans)
      if (a < to && from < b) return false;
    return true;
  }
};

// The ids a salvaged copy holds in table "people", each with the text it had.
std::set<uint64_t> salvagedIds(const std::string &path) {
  std::set<uint64_t> ids;
  eqxt::Db db(path.c_str());
  const uint8_t t = eqx_tableFind(db.get(), "people");
  if (t == 0) return ids;
  const uint64_t tbl = eqx_tableLoc(db.get(), t);
  for (uint8_t nol = 0; nol < 2; nol++) {
    eqx_iter it;
    if (eqx_rlIterinit(db.get(), nol, t, &it) != 0) continue;
    for (uint64_t rec; (rec = eqx_rlIterate(&it, t)) != 0;) {
      const uint64_t id = eqx_dataGetU64(db.get(), rec, tbl, 0);
      const char *name = eqx_dataGetS(db.get(), rec, tbl, 2);
      if (name && std::string(name) == "person " + std::to_string(id)) ids.insert(id);
    }
  }
  return ids;
}
}  // namespace

// Salvage: 64 bytes overwritten at offsets all over the file, and the file
// cut at many lengths; the records whose bytes are intact come back (at
// least 99% with 64 bytes overwritten past the catalog, every one before a
// cut), the input is never changed, and damage in the catalog costs only
// the tables it hits.
TEST(Load, SalvageGivesBackWhatIsIntact) {
  TempDir dir;
  const std::string path = dir.path("good.db");
  std::vector<Kept> kept;
  uint64_t catalogEnd = 0;
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU64, "id"}, {EQX_TU16, "age"}, {EQX_TSTR, "name"}}, &tbl);
    catalogEnd = eqxt::dataEnd(db.get());
    eqx_kiMk(db.get(), tbl, 0);
    for (uint64_t i = 0; i < 3000; i++) {
      const std::string name = "person " + std::to_string(i);
      const eqx_value v[3] = {{i, nullptr, 0}, {i % 90, nullptr, 0}, {0, name.c_str(), 0}};
      const uint64_t rec = eqx_dataInsert(db.get(), t, v, i % 9 == 0 ? 1 : 0);
      const uint64_t block = eqxt::get64(db.get(), rec + 1), text = eqxt::get64(db.get(), block + 12);
      kept.push_back({i, {{rec, rec + 10}, {block, block + 20}, {text, text + name.size() + 1}}});
    }
  }
  {  // each record's list page, from a walk of the lists
    eqxt::Db db(path.c_str());
    std::map<uint64_t, uint64_t> pageOf;  // record -> page
    for (uint8_t nol = 0; nol < 2; nol++) {
      eqx_iter it;
      ASSERT_EQ(eqx_rlIterinit(db.get(), nol, 1, &it), 0);
      for (uint64_t slot; (slot = eqx_liIterate(&it)) != 0;) pageOf[eqxt::get64(db.get(), slot)] = it.loc;
    }
    for (Kept &k : kept) {
      const uint64_t rec = k.spans[0].first, page = pageOf.at(rec);
      k.spans.push_back({page, page + 59});
    }
  }
  const std::string good = eqxt::readFile(path);
  std::mt19937_64 rng(64);
  int overwrites = 0, catalogHits = 0;
  for (int n = 0; n < 30; n++) {
    const uint64_t off = 39 + rng() % (good.size() - 39 - 64);
    std::string bad = good;
    for (int b = 0; b < 64; b++) bad[off + b] = static_cast<char>(rng());
    eqxt::writeFile(dir.path("bad.db"), bad);
    std::remove(dir.path("back.db").c_str());
    Outcome r = load(dir, {"back.db", "--salvage", "bad.db"});
    ASSERT_EQ(r.status, 0) << "at " << off << ": " << r.err;
    EXPECT_EQ(eqxt::readFile(dir.path("bad.db")), bad) << "the input is only read";
    const std::set<uint64_t> back = salvagedIds(dir.path("back.db"));
    size_t intact = 0, found = 0;
    for (const Kept &k : kept)
      if (k.within(off, off + 64)) {
        intact++;
        found += back.count(k.id);
      }
    if (off < catalogEnd) {
      catalogHits++;
      continue;  // the table's entry may be lost with it
    }
    overwrites++;
    EXPECT_GE(found * 100, intact * 99) << "64 bytes at " << off << ": " << found << " of " << intact;
  }
  EXPECT_GT(overwrites, 20);
  for (uint64_t cut : {uint64_t(good.size() / 10), uint64_t(good.size() / 3), uint64_t(good.size() / 2), uint64_t(good.size() - 5000)}) {
    eqxt::writeFile(dir.path("cut.db"), good.substr(0, cut));
    std::remove(dir.path("back.db").c_str());
    Outcome r = load(dir, {"back.db", "--salvage", "cut.db"});
    ASSERT_EQ(r.status, 0) << "cut at " << cut << ": " << r.err;
    const std::set<uint64_t> back = salvagedIds(dir.path("back.db"));
    size_t before = 0, found = 0;
    for (const Kept &k : kept)
      if (k.within(cut, UINT64_MAX)) {
        before++;
        found += back.count(k.id);
      }
    EXPECT_EQ(found, before) << "cut at " << cut;
    EXPECT_GT(before, 0u);
  }
  EXPECT_EQ(load(dir, {"back.db", "--salvage", "cut.db"}).status, 4) << "an existing target";
  EXPECT_EQ(load(dir, {"x.db", "--salvage", "missing.db"}).status, 2);
}
