// eqx-inspect: each output format with texts that need escaping, each
// refusal with its exit status, and the file's bytes unchanged every time.
#include <map>
#include <sstream>

#include "fixture.h"

using eqxt::Outcome;
using eqxt::TempDir;

namespace {

// A file with a table whose texts need escaping in every format.
std::string makeNotes(const TempDir &dir) {
  std::string path = dir.path("notes.db");
  eqxt::Db db(path.c_str());
  uint64_t tbl;
  uint8_t t = eqxt::makeTable(db.get(), "notes", {{EQX_TU32, "id"}, {EQX_TSTR, "note"}, {EQX_TU8, "tag"}}, &tbl);
  // The first note has the characters that the formats must escape or quote: quotes, a comma, a
  // line feed, a tab and a backslash. The second has a two-byte UTF-8 letter followed by 0xFF,
  // which is not valid UTF-8. The last two set a missing text beside an empty one, which the
  // outputs must keep apart.
  const char *notes[] = {"say \"hi\", then\nbye\tok\\", "caf\xC3\xA9 \xFF end", nullptr, ""};
  const uint8_t tags[] = {7, 0, 255, 1};
  for (int i = 0; i < 4; i++) {
    // The record is built step by step: ten bytes are allocated for its head, eqx_dataMk ties it
    // to table t, the fields are set, and eqx_rlAdd files it in root list 0 last, so that it is
    // complete when the list first names it.
    uint64_t rec = eqx_alloc(db.get(), 10);
    eqx_dataMk(db.get(), rec, t);
    eqx_dataSetU32(db.get(), rec, tbl, 0, uint32_t(i + 1));
    // For the null entry no text is set at all, which is what makes the field print as null.
    if (notes[i]) eqx_dataSetS(db.get(), rec, tbl, 1, notes[i]);
    eqx_dataSetU8(db.get(), rec, tbl, 2, tags[i]);
    eqx_rlAdd(db.get(), rec, 0);
  }
  return path;
}

// The program runs with the temporary directory as its working directory, so relative names in the
// arguments, such as map.svg, end up there.
Outcome inspect(const TempDir &dir, const std::vector<std::string> &args) {
  return eqxt::runProgram(EQX_INSPECT_BIN, args, dir.dir().string());
}

}  // namespace

TEST(Inspect, Formats) {
  TempDir dir;
  std::string path = makeNotes(dir);
  const std::string before = eqxt::readFile(path);
  struct Case {
    const char *format;
    std::string expected;
  } cases[] = {
      {"text",
       "id=1 note=\"say \\\"hi\\\", then\\nbye\\tok\\\\\" tag=7\n"
       "id=2 note=\"caf\xC3\xA9 \\xFF end\" tag=0\n"
       "id=3 note=null tag=255\n"
       "id=4 note=\"\" tag=1\n"},
      {"csv",
       "id,note,tag\r\n"
       "1,\"say \"\"hi\"\", then\nbye\tok\\\",7\r\n"
       "2,caf\xC3\xA9 \xFF end,0\r\n"
       "3,,255\r\n"
       "4,\"\",1\r\n"},
      {"json",
       "[\n"
       "{\"id\":1,\"note\":\"say \\\"hi\\\", then\\nbye\\tok\\\\\",\"tag\":7},\n"
       "{\"id\":2,\"note\":\"caf\xC3\xA9 \\u00FF end\",\"tag\":0},\n"
       "{\"id\":3,\"note\":null,\"tag\":255},\n"
       "{\"id\":4,\"note\":\"\",\"tag\":1}\n"
       "]\n"},
      {"jsonl",
       "{\"id\":1,\"note\":\"say \\\"hi\\\", then\\nbye\\tok\\\\\",\"tag\":7}\n"
       "{\"id\":2,\"note\":\"caf\xC3\xA9 \\u00FF end\",\"tag\":0}\n"
       "{\"id\":3,\"note\":null,\"tag\":255}\n"
       "{\"id\":4,\"note\":\"\",\"tag\":1}\n"},
  };
  for (const Case &c : cases) {
    Outcome r = inspect(dir, {path, "--table", "notes", "--format", c.format});
    EXPECT_EQ(r.status, 0) << c.format << r.err;
    EXPECT_EQ(r.out, c.expected) << c.format;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(eqxt::readFile(path), before) << c.format;
  }
  // The option comes before the file name here, so this also shows that their order is free.
  Outcome plain = inspect(dir, {"--table", "notes", path});  // text is the default
  EXPECT_EQ(plain.out, cases[0].expected);
}

TEST(Inspect, Summary) {
  TempDir dir;
  std::string path = makeNotes(dir);
  const std::string before = eqxt::readFile(path);
  Outcome r = inspect(dir, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char *line : {"version: 1", "write version: 1", "compatibility: 132", "tableIndex: 39",
                           "tables: 1", "  1 \"notes\" (3 fields)", "    0 \"id\": u32",
                           "    1 \"note\": text", "    2 \"tag\": u8", "    root list 0: 4 records",
                           "    root list 1: 0 records"})
    EXPECT_NE(std::find(r.lines().begin(), r.lines().end(), line), r.lines().end()) << line << "\n" << r.out;
  // The path is printed as it was given on the command line.
  EXPECT_EQ(r.lines()[0], "file: " + path);
  EXPECT_EQ(eqxt::readFile(path), before);
  Outcome ok = inspect(dir, {path, "--check"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, path + ": sound\n");
}

TEST(Inspect, ListsEachTablesKeyIndexes) {
  TempDir dir;
  std::string path = makeNotes(dir);
  {
    // The handle lives in its own block, so the file is closed, index included, before the program
    // reads it.
    eqxt::Db db(path.c_str());
    ASSERT_NE(eqx_kiMk(db.get(), eqx_tableLoc(db.get(), 1), 1), 0u);
  }
  Outcome r = inspect(dir, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = r.lines();
  // The note line alone gains the suffix. The lines for id and tag must match in full, so a stray
  // suffix there would be noticed.
  for (const char *line : {"    0 \"id\": u32", "    1 \"note\": text, key index", "    2 \"tag\": u8"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.out;
  EXPECT_EQ(inspect(dir, {path, "--check"}).status, 0);
}

TEST(Inspect, RefusalsAndTheirStatuses) {
  TempDir dir;
  std::string good = makeNotes(dir);
  std::string bytes = eqxt::readFile(good);
  // Writes a copy of the good file with one byte replaced and returns its path. The good file
  // itself is not touched.
  auto variant = [&](const char *name, size_t at, char value) {
    return eqxt::writeVariant(dir, name, bytes, at, &value, 1);
  };
  eqxt::writeFile(dir.path("text.db"), "just some text\n");
  // Byte 4 is the format version and byte 6 the compatibility number, so these two copies are
  // refused with status 4 before anything deeper in the image matters.
  std::string version = variant("version.db", 4, 9);
  std::string comp = variant("comp.db", 6, 86);
  const uint64_t far = 1 << 30;
  // The eight bytes at offset 7 now say 2^30, far more than this small file holds, so the header
  // contradicts the file's size.
  eqxt::writeVariant(dir, "cursor.db", bytes, 7, &far, 8);
  std::string broken = bytes;
  uint64_t slot;
  // The table index of this file starts at offset 39, and its first eight bytes give the location
  // of the record of table 1. The byte after that record's first one is its number of fields.
  std::memcpy(&slot, &broken[39], 8);  // slot of table 1
  broken[slot + 1] = 0;  // a table record claiming no fields
  eqxt::writeFile(dir.path("broken.db"), broken);

  // The statuses form classes: 1 for a wrong command line, 2 for a missing file, 3 for a file of
  // another kind, 4 for a version or build that cannot be read, 5 for damage and 6 for a table
  // that is not there.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{dir.path("missing.db")}, 2, "no such file"},
      {{dir.path("text.db")}, 3, "not an eQX database"},
      {{version}, 4, "unsupported format version"},
      {{comp}, 4, "incompatible eQX build"},
      {{dir.path("cursor.db")}, 5, "damaged"},
      {{dir.path("broken.db"), "--check"}, 5, "table 1: table record does not fit the image (offset "},
      {{dir.path("broken.db")}, 5, "damaged"},
      {{good, "--table", "nothing"}, 6, "no table named \"nothing\""},
      {{}, 1, "no FILE given"},
      {{good, "--table"}, 1, "--table needs a value"},
      {{good, "--format", "xml", "--table", "notes"}, 1, "unknown format 'xml'"},
      {{good, "--format", "csv"}, 1, "--format goes with --table or --space"},
      {{good, "--space", "--format", "csv"}, 1, "unknown format 'csv' for --space"},
      {{good, "--max-problems", "10"}, 1, "--max-problems goes with --check"},
      {{good, "--check", "--max-problems", "ten"}, 1, "--max-problems takes a number"},
      {{good, "--dump", "--space"}, 1, "one at a time"},
      {{good, "--frobnicate"}, 1, "unknown option --frobnicate"},
      {{good, good}, 1, "only one FILE"},
  };
  eQX *writer = eqx_open(dir.path("busy.db").c_str());
  ASSERT_NE(writer, nullptr);
  for (const Case &c : cases) {
    // The contents of those arguments that name existing files are kept before the run. The loop
    // after it goes through the arguments in the same order, with k stepping through the kept
    // contents.
    std::vector<std::string> files;
    for (const std::string &a : c.args)
      if (std::filesystem::exists(a)) files.push_back(eqxt::readFile(a));
    Outcome r = inspect(dir, c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
    size_t k = 0;
    for (const std::string &a : c.args)
      if (std::filesystem::exists(a)) EXPECT_EQ(eqxt::readFile(a), files[k++]) << a << " changed";
  }
  // Asking about a missing file must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing.db")));
  // A file a writer holds is read at its newest commit.
  uint64_t tbl;
  const uint8_t t = eqxt::makeTable(writer, "live", {{EQX_TU64, "n"}}, &tbl);
  // A value gives a number first, then a pointer, then a length. For this number field the pointer
  // stays null.
  const eqx_value v[1] = {{42, nullptr, 0}};
  ASSERT_NE(eqx_dataInsert(writer, t, v, 0), 0u);
  ASSERT_EQ(eqx_sync(writer), 0);
  // This second row is inserted after the sync, so the reader must show one 42 and not two.
  eqx_dataInsert(writer, t, v, 0);  // not committed: not shown
  Outcome live = inspect(dir, {dir.path("busy.db"), "--table", "live", "--format", "csv"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.out, "n\r\n42\r\n");  // RFC 4180 line ends
  // The writer is closed after the inspection, since the point is to read a file that is still
  // held open.
  eqx_close(writer);
}

TEST(Inspect, HelpAndVersion) {
  TempDir dir;
  Outcome help = inspect(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match at the start only, so this tests for a prefix: the usage line
  // must come first.
  EXPECT_EQ(help.out.rfind("usage: eqx-inspect FILE", 0), 0u);
  EXPECT_NE(help.out.find("exit status:"), std::string::npos);
  Outcome version = inspect(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("eqx-inspect ") + eqx_version() + "\n");
  EXPECT_EQ(std::string(eqx_version()), EQX_VERSION_STRING);
}

namespace {

// A file of n people in root list 0, the first of them also in root list 1,
// with a key index on the id; returns its path.
std::string makePeople(const TempDir &dir, const char *name, int n) {
  std::string path = dir.path(name);
  eqxt::Db db(path.c_str());
  uint64_t tbl;
  uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU64, "id"}, {EQX_TU16, "age"}, {EQX_TSTR, "name"}}, &tbl);
  // The index is made while the table is still empty, so the inserts below have to keep it up to
  // date.
  eqx_kiMk(db.get(), tbl, 0);
  for (int i = 0; i < n; i++) {
    const std::string who = "person " + std::to_string(i);
    // Ids run from 1000 without repeats, while ages repeat after 90 people. who is a named
    // variable because the value holds just a pointer to its characters, which must stay valid
    // until the insert has returned.
    const eqx_value v[3] = {{uint64_t(1000 + i), nullptr, 0}, {uint64_t(i % 90), nullptr, 0}, {0, who.c_str(), 0}};
    uint64_t rec = eqx_dataInsert(db.get(), t, v, 0);
    // Filing the first record a second time makes walks over all root lists meet it twice, which
    // the tests that count problems have to allow for.
    if (i == 0) eqx_rlAdd(db.get(), rec, 1);
  }
  return path;
}

// Standard error's lines.
std::vector<std::string> errLines(const Outcome &r) {
  std::vector<std::string> out;
  std::stringstream ss(r.err);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// True when python3 reads text as one JSON document (skips without python3).
bool validJson(const TempDir &dir, const std::string &text) {
  // The text goes through a file in the temporary directory, and python3 is started there, so the
  // bare name doc.json finds it. Text left over after the first document makes json.load fail,
  // which gives a nonzero status.
  eqxt::writeFile(dir.path("doc.json"), text);
  Outcome r = eqxt::runProgram("/usr/bin/python3", {"-c", "import json,sys; json.load(open(sys.argv[1]))", "doc.json"},
                               dir.dir().string());
  return r.status == 0;
}

}  // namespace

TEST(Inspect, JsonIsOneDocument) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to read the JSON";
  TempDir dir;
  std::string notes = makeNotes(dir), people = makePeople(dir, "p.db", 50);
  const std::string before = eqxt::readFile(people);
  EXPECT_TRUE(validJson(dir, inspect(dir, {notes, "--table", "notes", "--format", "json"}).out));
  EXPECT_TRUE(validJson(dir, inspect(dir, {people, "--table", "people", "--format", "json"}).out));
  EXPECT_TRUE(validJson(dir, inspect(dir, {people, "--space", "--format", "json"}).out));
  // Fifty lines are fifty documents, so reading them as one must fail. This also shows that
  // validJson is able to say no.
  EXPECT_FALSE(validJson(dir, inspect(dir, {people, "--table", "people", "--format", "jsonl"}).out));  // many
  EXPECT_EQ(eqxt::readFile(people), before);
  {
    eqxt::Db db(dir.path("empty.db").c_str());
    // A table without records must still give a complete document, the empty array.
    eqx_tableMk(db.get(), 1, "none");
  }
  Outcome empty = inspect(dir, {dir.path("empty.db"), "--table", "none", "--format", "json"});
  EXPECT_EQ(empty.out, "[]\n");
}

// Damage in many records: named by table, record and field, at most 100 by
// default, then a count of the rest.
TEST(Inspect, CheckNamesProblemsAndCapsThem) {
  TempDir dir;
  std::string path = makePeople(dir, "p.db", 300);
  std::vector<uint64_t> recs, texts;
  {
    // The locations are collected in one walk and the damage is done after it, so the iteration
    // never runs over changed records.
    eqxt::Db db(path.c_str());
    eqx_iter it;
    eqx_liIterinit(db.get(), eqx_rlGetli(db.get(), 0, 1), &it);
    for (uint64_t rec; (rec = eqx_rlIterate(&it, 1)) != 0;) {
      recs.push_back(rec);
      // The eight bytes after a record's first byte locate its data block. There two leading
      // bytes, the 8-byte id and the 2-byte age come before the name's text location, which puts
      // it at 2 + 8 + 2 = 12.
      texts.push_back(eqxt::get64(db.get(), rec + 1) + 10 + 2);  // field 2's text location
    }
    for (uint64_t t : texts) eqxt::put64(db.get(), t, 1ull << 40);
  }
  const std::string before = eqxt::readFile(path);
  Outcome r = inspect(dir, {path, "--check"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, path + ": 301 problems found\n");  // the first person is filed twice
  std::vector<std::string> lines = errLines(r);
  // 100 problems and one closing line. That line counts the rest, 301 - 100 = 201.
  ASSERT_EQ(lines.size(), 101u) << r.err;
  // Root list 0 is walked first and in filing order, so line i is about record i. The checked
  // places are the first line, one within the run and the last before the cap.
  for (size_t i : {0, 3, 99})
    EXPECT_EQ(lines[i], "eqx-inspect: " + path + ": table \"people\", record " + std::to_string(i) +
                            " of root list 0 (at " + std::to_string(recs[i]) +
                            "), field 2 \"name\": text location lies outside the allocated image (offset " +
                            std::to_string(texts[i]) + ")");
  EXPECT_EQ(lines[100], "eqx-inspect: " + path + ": and 201 more (--max-problems 0 shows all)");
  // With 0 there is no cap and so no closing line: 301 lines. With a cap of 5 there are five
  // problems and the closing line, six.
  EXPECT_EQ(errLines(inspect(dir, {path, "--check", "--max-problems", "0"})).size(), 301u);
  EXPECT_EQ(errLines(inspect(dir, {path, "--check", "--max-problems", "5"})).size(), 6u);
  EXPECT_EQ(eqxt::readFile(path), before);
}

// A lost rootPage or tableIndex hides most of the file: the summary warns
// and --check counts it, where both said nothing was wrong before.
TEST(Inspect, WarnsWhenMostOfTheImageIsUnreachable) {
  TempDir dir;
  std::string path = makePeople(dir, "p.db", 2000);
  // Offset 23 holds the rootPage word and offset 15 the tableIndex word. Each is zeroed in a fresh
  // copy of the good file, so the two kinds of loss are tested one at a time.
  for (uint64_t word : {23u, 15u}) {
    std::string bytes = eqxt::readFile(path);
    std::memset(&bytes[word], 0, 8);
    const std::string lost = dir.path("lost-" + std::to_string(word) + ".db");
    eqxt::writeFile(lost, bytes);
    Outcome summary = inspect(dir, {lost});
    EXPECT_EQ(summary.status, 5) << word;
    EXPECT_NE(summary.err.find("is named by no structure (a lost rootPage or tableIndex does this)"),
              std::string::npos)
        << summary.err;
    Outcome check = inspect(dir, {lost, "--check"});
    EXPECT_EQ(check.status, 5) << word;
    EXPECT_NE(check.out.find("problem"), std::string::npos) << check.out;
    EXPECT_NE(check.err.find(": image: "), std::string::npos) << check.err;
    EXPECT_EQ(eqxt::readFile(lost), bytes);
  }
  // The file with both words in place gives status 0, so the warnings above come from the lost
  // words and not from the way the file was made.
  EXPECT_EQ(inspect(dir, {path}).status, 0);
}

TEST(Inspect, SpaceAccountsForTheWholeFile) {
  TempDir dir;
  std::string path = makePeople(dir, "p.db", 1000);
  const std::string before = eqxt::readFile(path);
  Outcome r = inspect(dir, {path, "--space"});
  ASSERT_EQ(r.status, 0) << r.err;
  uint64_t sum = 0, size = 0;
  for (const std::string &line : r.lines()) {
    // The rows to add up are those that remain after the headings, the blank lines and the
    // indented per-table lines. In each of them the byte count is read from column 22 on, behind
    // the name of the kind.
    if (line.rfind("size: ", 0) == 0) size = std::stoull(line.substr(6));
    if (line.empty() || line[0] == ' ' || line.rfind("kind", 0) == 0 || line.rfind("file:", 0) == 0 ||
        line.rfind("size:", 0) == 0 || line.rfind("tables:", 0) == 0)
      continue;
    std::stringstream ss(line.substr(22));
    uint64_t bytes;
    ss >> bytes;
    sum += bytes;
  }
  EXPECT_EQ(size, eqxt::fileSize(path));
  // Equality shows that each byte of the file is counted under one kind: a gap would make the sum
  // too small and an overlap too large.
  EXPECT_EQ(sum, size) << r.out;
  EXPECT_NE(r.out.find("  1 \"people\": 1000 records, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bytes per record"), std::string::npos);
  Outcome j = inspect(dir, {path, "--space", "--format", "json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"tables\":[{\"number\":1,\"name\":\"people\",\"records\":1000,"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"key indexes\":"), std::string::npos);
  EXPECT_EQ(eqxt::readFile(path), before);
}

namespace {

// The legend's byte counts (data-bytes) of a map, by kind.
std::map<std::string, uint64_t> legend(const std::string &svg) {
  std::map<std::string, uint64_t> out;
  for (size_t at = 0; (at = svg.find("data-kind=\"", at)) != std::string::npos;) {
    // 11 is the length of data-kind=" and 12 that of data-bytes=", so each index lands on the
    // first character of the value. A kind that occurs again replaces its earlier entry, so the
    // last occurrence of a name decides.
    at += 11;
    const std::string kind = svg.substr(at, svg.find('"', at) - at);
    const size_t b = svg.find("data-bytes=\"", at) + 12;
    out[kind] = std::stoull(svg.substr(b, svg.find('"', b) - b));
  }
  return out;
}

bool validXml(const TempDir &dir, const std::string &file) {
  Outcome r = eqxt::runProgram(
      "/usr/bin/python3", {"-c", "import xml.etree.ElementTree as E,sys; E.parse(sys.argv[1])", file},
      dir.dir().string());
  return r.status == 0;
}

}  // namespace

// The map parses as XML, its legend adds up to the file's size, a damaged
// file still draws (its lost bytes in the warning colour), and an existing
// map is written over only with --force.
TEST(Inspect, SpaceMap) {
  TempDir dir;
  std::string path = makePeople(dir, "p.db", 3000);
  const std::string before = eqxt::readFile(path);
  Outcome r = inspect(dir, {path, "--space", "--svg", "map.svg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  1 \"people\": 3000 records"), std::string::npos);  // the report still comes
  const std::string svg = eqxt::readFile(dir.path("map.svg"));
  if (std::filesystem::exists("/usr/bin/python3")) EXPECT_TRUE(validXml(dir, "map.svg"));
  std::map<std::string, uint64_t> kinds = legend(svg);
  EXPECT_EQ(kinds.size(), 15u);
  uint64_t sum = 0;
  for (const auto &[kind, bytes] : kinds) sum += bytes;
  EXPECT_EQ(sum, eqxt::fileSize(path));
  // A record head takes ten bytes, so 3000 people account for 30000. The second filing of the
  // first person adds no head.
  EXPECT_EQ(kinds["record heads"], 3000u * 10);
  for (const auto &[kind, bytes] : kinds)  // every kind that holds bytes is drawn, however small its share
    if (bytes > 0 && kind != "unreachable") {
      EXPECT_NE(svg.find("<path data-kind=\"" + kind + "\""), std::string::npos) << kind;
    }
  EXPECT_NE(svg.find(path), std::string::npos);  // the title names the file
  EXPECT_EQ(eqxt::readFile(path), before);

  // An existing map gives status 8 and keeps its content. With --force the same command succeeds.
  // The two command lines after it have status 1: --svg needs --space, and --force needs a map to
  // write.
  Outcome again = inspect(dir, {path, "--space", "--svg", "map.svg"});
  EXPECT_EQ(again.status, 8);
  EXPECT_NE(again.err.find("map.svg: File exists (--force writes over it)"), std::string::npos) << again.err;
  EXPECT_EQ(eqxt::readFile(dir.path("map.svg")), svg);
  EXPECT_EQ(inspect(dir, {path, "--space", "--svg", "map.svg", "--force"}).status, 0);
  EXPECT_EQ(inspect(dir, {path, "--svg", "x.svg"}).status, 1);
  EXPECT_EQ(inspect(dir, {path, "--space", "--force"}).status, 1);

  // A sound file whose rewrites freed blocks, and whose caller left a raw
  // block behind: free space and blocks left behind, apart from damage.
  {
    const std::string rewritten = dir.path("rewritten.db");
    {
      eqxt::Db db(rewritten.c_str());
      uint64_t tbl;
      const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TSTR, "s"}}, &tbl);
      const eqx_value v[1] = {{0, "short", 0}};
      const uint64_t rec = eqx_dataInsert(db.get(), t, v, 0);
      // The texts grow from 10 to 59 characters, one more each time, so the field's text has to be
      // stored anew again and again and the old blocks become free. 49 of them at ten bytes or
      // more give the lower bound of 490 checked below.
      for (int i = 0; i < 50; i++) eqx_dataSetS(db.get(), rec, tbl, 0, std::string(size_t(10 + i), 'x').c_str());
      // This block is allocated and its location dropped, so no structure of the file names it. It
      // must show as left behind, in the mild colour, and must not raise the alarm colour.
      eqx_alloc(db.get(), 300);
    }
    ASSERT_EQ(inspect(dir, {rewritten, "--space", "--svg", "rewritten.svg"}).status, 0);
    const std::string map = eqxt::readFile(dir.path("rewritten.svg"));
    EXPECT_NE(map.find("<path data-kind=\"unreachable\" fill=\"#c49c94\""), std::string::npos);
    EXPECT_NE(map.find("unreachable (left behind by rewrites)"), std::string::npos);
    EXPECT_NE(map.find("<path data-kind=\"free space\""), std::string::npos);
    EXPECT_GT(legend(map)["free space"], 49u * 10);
    EXPECT_EQ(map.find("#d62728"), std::string::npos) << "no alarm on a sound file";
  }
  // Without its root page word the records are lost from view: red.
  std::string bytes = before;
  // The word at offset 23 leads to the root lists. With it zeroed the records are still in the
  // file but nothing leads to them, so more than half of the bytes count as unreachable. --space
  // alone still ends with status 0 here.
  std::memset(&bytes[23], 0, 8);
  eqxt::writeFile(dir.path("lost.db"), bytes);
  Outcome lost = inspect(dir, {dir.path("lost.db"), "--space", "--svg", "lost.svg"});
  EXPECT_EQ(lost.status, 0) << lost.err;
  const std::string red = eqxt::readFile(dir.path("lost.svg"));
  EXPECT_NE(red.find("<path data-kind=\"unreachable\" fill=\"#d62728\""), std::string::npos) << "the alarm colour";
  EXPECT_GT(legend(red)["unreachable"], eqxt::fileSize(path) / 2);
  // A damaged image draws too, and says it is damaged.
  std::memcpy(&bytes[23], &before[23], 8);
  uint64_t slot;
  std::memcpy(&slot, &bytes[39], 8);  // the record of table 1
  bytes[slot + 1] = 0;                // claims no fields
  eqxt::writeFile(dir.path("broken.db"), bytes);
  Outcome broken = inspect(dir, {dir.path("broken.db"), "--space", "--svg", "broken.svg"});
  // Status 5 does not mean that there is no map: the drawing is written as well, and its legend
  // still has to add up to the file's size.
  EXPECT_EQ(broken.status, 5) << broken.err;
  EXPECT_NE(broken.err.find("damaged"), std::string::npos) << broken.err;
  const std::string drawn = eqxt::readFile(dir.path("broken.svg"));
  EXPECT_NE(drawn.find("fill=\"#d62728\""), std::string::npos);
  uint64_t total = 0;
  for (const auto &[kind, n] : legend(drawn)) total += n;
  EXPECT_EQ(total, eqxt::fileSize(path));
}

// Every map stays small: at most 16 bands of 1024 bins.
TEST(Inspect, SpaceMapStaysSmall) {
  TempDir dir;
  // 60000 records make the file large enough to show that the size of the map is bounded and does
  // not grow with the number of records.
  std::string path = makePeople(dir, "big.db", 60000);
  ASSERT_EQ(inspect(dir, {path, "--space", "--svg", "big.svg"}).status, 0);
  const std::string svg = eqxt::readFile(dir.path("big.svg"));
  EXPECT_LT(svg.size(), 1100000u);
  size_t rects = 0;
  for (size_t at = 0; (at = svg.find("<rect", at)) != std::string::npos; at++) rects++;
  // At most one rectangle for each bin, 16 * 1024 = 16384, and 14 more beside them.
  EXPECT_LE(rects, 16u * 1024 + 14);
}

// Questions from the command line: records holding a value and ranges,
// through a key index (key order) and by a scan (filing order), the same
// records either way; counts; every format; refusals.
TEST(Inspect, FindRangeAndCount) {
  TempDir dir;
  const std::string path = dir.path("q.db");
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    // The table's name contains a dot itself, so an argument such as people.v2.city must be split
    // at its last dot and not at the first.
    const uint8_t t = eqxt::makeTable(db.get(), "people.v2",
                                      {{EQX_TU32, "id"}, {EQX_TSTR, "city"}, {EQX_TS32, "t"}, {EQX_TF64, "x"}}, &tbl);
    const char *cities[] = {"Oslo", "Rome", "Oslo", "Lima", "Rome", "Oslo"};
    // In filing order the rows are 60 Oslo -20 0, 50 Rome -13 0.5, 40 Oslo -6 1, 30 Lima 1 1.5, 20
    // Rome 8 2 and 10 Oslo 15 2.5. Ids fall while t and x rise, so on the id field filing order
    // and key order are opposites.
    for (int i = 0; i < 6; i++) {
      double x = i * 0.5;
      uint64_t xb;
      // A value carries numbers as 64 bits, so the double is passed as its bit pattern. The signed
      // t goes through int64_t first, which extends its sign.
      std::memcpy(&xb, &x, 8);
      const eqx_value v[4] = {{uint64_t(60 - i * 10), nullptr, 0}, {0, cities[i], 0}, {uint64_t(int64_t(i * 7 - 20)), nullptr, 0}, {xb, nullptr, 0}};
      eqx_dataInsert(db.get(), t, v, 0);
    }
  }
  // Runs one question and folds the answer into a string: the exit status, a colon, then the first
  // CSV column of each row. The id must therefore stay the table's first field. A refused question
  // prints no rows and leaves just its status, as in "1: ".
  const auto ids = [&](const std::vector<std::string> &args) {
    std::vector<std::string> a = {path};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"--format", "csv"});
    const Outcome r = inspect(dir, a);
    std::string out;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) out += line.substr(0, line.find(',')) + " ";
    return std::to_string(r.status) + ": " + out;
  };
  // Both bounds belong to the range: 20 to 40 gives 20, 30 and 40. Records with equal keys keep
  // their filing order under an index, so the cities from M to S come as the three of Oslo, 60 40
  // 10, then the two of Rome, 50 20. The bound 4294967296 is one more than a u32 can hold, so
  // nothing lies above it.
  struct Case {
    std::vector<std::string> args;
    const char *scan;     // ids, in filing order
    const char *indexed;  // the same through a key index, in key order
  } cases[] = {
      {{"--find", "people.v2.city=Oslo"}, "0: 60 40 10 ", "0: 60 40 10 "},
      {{"--find", "people.v2.city=Paris"}, "0: ", "0: "},
      {{"--range", "people.v2.id", "20", "40"}, "0: 40 30 20 ", "0: 20 30 40 "},
      {{"--range", "people.v2.t", "-13", "1"}, "0: 50 40 30 ", "0: 50 40 30 "},
      {{"--range", "people.v2.x", "0.75", "2"}, "0: 40 30 20 ", "0: 40 30 20 "},
      {{"--range", "people.v2.city", "M", "S"}, "0: 60 50 40 20 10 ", "0: 60 40 10 50 20 "},
      {{"--find", "people.v2.nothing=1"}, "6: ", "6: "},
      // Open ends: - for either bound, or HI left out before an option.
      {{"--range", "people.v2.id", "30"}, "0: 60 50 40 30 ", "0: 30 40 50 60 "},
      {{"--range", "people.v2.id", "-", "20"}, "0: 20 10 ", "0: 10 20 "},
      {{"--range", "people.v2.t", "-", "-"}, "0: 60 50 40 30 20 10 ", "0: 60 50 40 30 20 10 "},
      {{"--range", "people.v2.city", "-", "M"}, "0: 30 ", "0: 30 "},
      // Bounds beyond the field's type lie below or above all its values.
      {{"--range", "people.v2.id", "-5", "99999999999999999999999"}, "0: 60 50 40 30 20 10 ",
       "0: 10 20 30 40 50 60 "},
      {{"--range", "people.v2.t", "-99999999999", "-10"}, "0: 60 50 ", "0: 60 50 "},
      {{"--range", "people.v2.id", "4294967296", "-"}, "0: ", "0: "},
      // A number field takes numbers only.
      {{"--find", "people.v2.id=abc"}, "1: ", "1: "},
      {{"--find", "people.v2.id="}, "1: ", "1: "},
      {{"--range", "people.v2.x", "0.5", "two"}, "1: ", "1: "},
      {{"--find", "people.v2.t=1.5"}, "1: ", "1: "},
  };
  // The first pass runs before any index exists, so these answers come from scans. The same cases
  // run again after the block below has made an index on each of the four fields.
  for (const Case &c : cases) EXPECT_EQ(ids(c.args), c.scan) << c.args[1];
  {
    eqxt::Db db(path.c_str());
    const uint64_t tbl = eqx_tableLoc(db.get(), 1);
    for (uint8_t f = 0; f < 4; f++) ASSERT_NE(eqx_kiMk(db.get(), tbl, f), 0u);
  }
  for (const Case &c : cases) EXPECT_EQ(ids(c.args), c.indexed) << c.args[1] << " (indexed)";
  const Outcome jsonl = inspect(dir, {path, "--find", "people.v2.id=30", "--format", "jsonl"});
  EXPECT_EQ(jsonl.out, "{\"id\":30,\"city\":\"Lima\",\"t\":1,\"x\":1.5}\n");
  // An empty text is not taken as zero or as a question for absent values. The message names the
  // field and its type and points to --null.
  const Outcome bad = inspect(dir, {path, "--find", "people.v2.id=", "--format", "csv"});
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "eqx-inspect: " + path + ": --find: field \"id\" is a number field (u32): \"\" is not a number "
                     "(--null TABLE.FIELD shows the records without a value)\n");
  const Outcome count = inspect(dir, {path, "--count", "people.v2"});
  EXPECT_EQ(count.status, 0);
  EXPECT_EQ(count.out, "6\n");
  EXPECT_EQ(inspect(dir, {path, "--count", "nobody"}).status, 6);
  // These are faults of the command line and must give status 1, unlike the unknown names above
  // with 6: a missing field or value, a range without a lower bound, also when an option follows
  // at once, and two views asked for together.
  for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
           {"--find", "people"}, {"--find", "city=Oslo"}, {"--range", "people.v2.id"},
           {"--range", "people.v2.id", "--format", "csv"}, {"--null", "people"}, {"--null", "people.v2.id", "--table", "people.v2"},
           {"--find", "people.v2.id=1", "--table", "people.v2"}, {"--count", "people.v2", "--dump"}}) {
    std::vector<std::string> a = {path};
    a.insert(a.end(), bad.begin(), bad.end());
    EXPECT_EQ(inspect(dir, a).status, 1) << bad[0] << " " << bad[1];
  }
}

// --null: the records whose field holds no value (an absent number, a text
// field without a text), the same with a key index on the field (which
// holds no absent value); an empty text is a value.
TEST(Inspect, NullShowsTheRecordsWithoutAValue) {
  TempDir dir;
  const std::string path = dir.path("absent.db");
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU64, "id"}, {EQX_TS16, "n"}, {EQX_TSTR, "s"}}, &tbl);
    const char *texts[] = {"a", nullptr, "", "b", nullptr};
    for (int i = 0; i < 5; i++) {
      // EQX_ABSENT in the pointer's place marks a number as absent, here n for the ids 1, 3 and 5.
      // The ids 2 and 4 hold 1 and 3. For the text field a null pointer is enough, and the empty
      // text of id 3 counts as a value.
      const eqx_value v[3] = {{uint64_t(i + 1), nullptr, 0}, {uint64_t(i), i % 2 ? nullptr : EQX_ABSENT, 0}, {0, texts[i], 0}};
      ASSERT_NE(eqx_dataInsert(db.get(), t, v, 0), 0u);
    }
  }
  // Asks for each of the three fields in turn and gathers the outputs, so that one comparison
  // covers them all, before and after the indexes are made.
  const auto shown = [&] {
    std::map<std::string, std::string> out;
    for (const char *field : {"n", "s", "id"}) out[field] = inspect(dir, {path, "--null", std::string("t.") + field}).out;
    return out;
  };
  const std::map<std::string, std::string> expected = {
      {"n", "id=1 n=null s=\"a\"\nid=3 n=null s=\"\"\nid=5 n=null s=null\n"},
      {"s", "id=2 n=1 s=null\nid=5 n=null s=null\n"},
      {"id", ""},
  };
  EXPECT_EQ(shown(), expected);
  {
    eqxt::Db db(path.c_str());
    for (uint8_t f = 0; f < 3; f++) ASSERT_NE(eqx_kiMk(db.get(), eqx_tableLoc(db.get(), 1), f), 0u);
  }
  // An index on the field leaves out absent values, so it cannot answer this question. The rows
  // and their filing order must be the same as without it.
  EXPECT_EQ(shown(), expected);
  EXPECT_EQ(inspect(dir, {path, "--null", "t.none"}).status, 6);
}

// A key index entry that names a location no root list of the table files
// (a damaged index) gives no row, though the bytes there read as a record
// holding a value in the range: the view says the file is damaged.
TEST(Inspect, AnIndexEntryNamingNoRecordGivesNoRow) {
  TempDir dir;
  const std::string path = dir.path("stray.db");
  std::vector<uint64_t> recs;
  uint64_t leaf = 0;
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "t", {{EQX_TU8, "k"}}, &tbl);
    for (int i = 0; i < 20; i++) {
      const eqx_value v[1] = {{uint64_t(100 + i), nullptr, 0}};
      recs.push_back(eqx_dataInsert(db.get(), t, v, 0));
    }
    const uint64_t ix = eqx_kiMk(db.get(), tbl, 0);
    eqx_kiter it;
    // Seeking from key 0, below the smallest key 100, puts the iterator at the start of the index.
    // Its bucket is then the location of the leaf whose entry is changed below.
    ASSERT_EQ(eqx_kiSeekU64(db.get(), ix, 0, &it), 0);
    leaf = it.bucket;
  }
  std::string bytes = eqxt::readFile(path);
  // A place that reads as a record of table 1 holding a key of the range.
  uint64_t fake = 0;
  // Looks for an offset that is not one of the real records but reads like one: byte 9 is the
  // table number 1, and byte 1 is a key within the range asked for. The cast matters where char is
  // signed, as bytes above 127 would otherwise be negative and pass the limit of 200. The bound
  // off + 10 keeps all three reads inside the file.
  for (uint64_t off = 39; fake == 0 && off + 10 < bytes.size(); off++)
    if (std::find(recs.begin(), recs.end(), off) == recs.end() && bytes[off + 9] == 1 && bytes[off] == 1 &&
        uint8_t(bytes[off + 1]) <= 200)
      fake = off;
  ASSERT_NE(fake, 0u);
  // An index entry holds the record's location as eight bytes, so the entry of recs[5], key 105,
  // is found by searching for those bytes from the leaf on.
  const size_t entry = bytes.find(std::string(reinterpret_cast<const char *>(&recs[5]), 8), leaf);
  // The match must lie within 4096 bytes of the leaf's start, so that the change hits the index
  // and not another place naming the record. A failed search gives npos, which this stops as well,
  // before the write below.
  ASSERT_LT(entry, leaf + 4096);
  std::memcpy(&bytes[entry], &fake, 8);
  eqxt::writeFile(path, bytes);
  const Outcome r = inspect(dir, {path, "--range", "t.k", "0", "200"});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("damaged: run with --check"), std::string::npos) << r.err;
  // The 19 other rows, 100 to 119 without 105, must still be printed. The bad entry costs its own
  // row and turns the status to 5.
  std::string expected;
  for (int i = 0; i < 20; i++)
    if (i != 5) expected += "k=" + std::to_string(100 + i) + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(eqxt::readFile(path), bytes);
}

// --sql: a query over every table of the file in each format, the file
// only read; refused SQL and command lines say why.
TEST(Inspect, SqlQueries) {
  TempDir dir;
  const std::string path = dir.path("sql.db");
  {
    eqxt::Db db(path.c_str());
    uint64_t tbl;
    const uint8_t t = eqxt::makeTable(db.get(), "people", {{EQX_TU32, "id"}, {EQX_TSTR, "city"}, {EQX_TBYTES, "raw"}}, &tbl);
    const char *cities[] = {"Oslo", "Rome", "Oslo", nullptr};
    for (int i = 0; i < 4; i++) {
      // Record 1 holds the three bytes a, zero, b. The length 3 is what carries them past the zero
      // byte; in the other records raw is absent.
      const eqx_value v[3] = {{uint64_t(i), nullptr, 0}, {0, cities[i], 0}, {0, i == 1 ? "a\0b" : EQX_ABSENT, 3}};
      eqx_dataInsert(db.get(), t, v, 0);
    }
  }
  // A trial query tells whether the program can run SQL at all. If not, the test is skipped, since
  // the outputs below could not be produced.
  if (inspect(dir, {path, "--sql", "SELECT 1"}).err.find("built without SQLite") != std::string::npos)
    GTEST_SKIP() << "eqx-inspect was built without SQLite";
  const std::string before = eqxt::readFile(path);
  // The fourth person has no city and forms a group of its own. SQLite sorts NULL before other
  // values, so that group comes first in each expected output.
  const std::string q = "SELECT city, count(*) AS n FROM people GROUP BY city ORDER BY city";
  struct Case {
    std::string format, out;
  } cases[] = {
      {"text", "city=null n=1\ncity=\"Oslo\" n=2\ncity=\"Rome\" n=1\n"},
      {"csv", "city,n\r\n,1\r\nOslo,2\r\nRome,1\r\n"},
      {"json", "[\n{\"city\":null,\"n\":1},\n{\"city\":\"Oslo\",\"n\":2},\n{\"city\":\"Rome\",\"n\":1}\n]\n"},
      {"jsonl", "{\"city\":null,\"n\":1}\n{\"city\":\"Oslo\",\"n\":2}\n{\"city\":\"Rome\",\"n\":1}\n"},
  };
  for (const Case &c : cases) {
    const Outcome r = inspect(dir, {path, "--sql", q, "--format", c.format});
    EXPECT_EQ(r.status, 0) << c.format << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.format;
  }
  // CSV shows byte strings in base64: 61 00 62 in hexadecimal becomes YQBi.
  EXPECT_EQ(inspect(dir, {path, "--sql", "SELECT raw FROM people WHERE raw IS NOT NULL", "--format", "csv"}).out, "raw\r\nYQBi\r\n");
  // Status 9 covers what the SQL itself is refused for, a write as well as a syntax error.
  // Mistakes in the command line keep status 1, and a missing file keeps status 2.
  EXPECT_EQ(inspect(dir, {path, "--sql", "DELETE FROM people"}).status, 9) << "the file is only read";
  const Outcome bad = inspect(dir, {path, "--sql", "SELEC 1"});
  EXPECT_EQ(bad.status, 9);
  EXPECT_NE(bad.err.find("syntax error"), std::string::npos) << bad.err;
  EXPECT_EQ(inspect(dir, {path, "--sql", q, "--table", "people"}).status, 1);
  EXPECT_EQ(inspect(dir, {path, "--sql"}).status, 1);
  EXPECT_EQ(inspect(dir, {dir.path("none.db"), "--sql", q}).status, 2);
  EXPECT_EQ(eqxt::readFile(path), before);
}
