// eqx-inspect: each output format with texts that need escaping, each
// refusal with its exit status, and the file's bytes unchanged every time.
#include "fixture.h"

using eqxt::Outcome;
using eqxt::TempDir;

namespace {

// A file with a table whose texts need escaping in every format.
std::string makeNotes(const TempDir &dir) {
  std::string path = dir.path("notes.db");
  eqxt::Db db(path.c_str());
  uint8_t t = eqx_tableMk(db.get(), 3, "notes");
  uint64_t tbl = eqx_tableLoc(db.get(), t);
  eqx_tfieldSet(db.get(), tbl, 0, EQX_TU32, "id");
  eqx_tfieldSet(db.get(), tbl, 1, EQX_TSTR, "note");
  eqx_tfieldSet(db.get(), tbl, 2, EQX_TU8, "tag");
  const char *notes[] = {"say \"hi\", then\nbye\tok\\", "caf\xC3\xA9 \xFF end", nullptr};
  const uint8_t tags[] = {7, 0, 255};
  for (int i = 0; i < 3; i++) {
    uint64_t rec = eqx_alloc(db.get(), 10);
    eqx_dataMk(db.get(), rec, t);
    eqx_dataSetU32(db.get(), rec, tbl, 0, uint32_t(i + 1));
    if (notes[i]) eqx_dataSetS(db.get(), rec, tbl, 1, notes[i]);
    eqx_dataSetU8(db.get(), rec, tbl, 2, tags[i]);
    eqx_rlAdd(db.get(), rec, 0);
  }
  return path;
}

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
       "id=2 note=\"caf\\xC3\\xA9 \\xFF end\" tag=0\n"
       "id=3 note=null tag=255\n"},
      {"csv",
       "id,note,tag\r\n"
       "1,\"say \"\"hi\"\", then\nbye\tok\\\",7\r\n"
       "2,caf\xC3\xA9 \xFF end,0\r\n"
       "3,,255\r\n"},
      {"json",
       "{\"id\":1,\"note\":\"say \\\"hi\\\", then\\nbye\\tok\\\\\",\"tag\":7}\n"
       "{\"id\":2,\"note\":\"caf\xC3\xA9 \\u00FF end\",\"tag\":0}\n"
       "{\"id\":3,\"note\":null,\"tag\":255}\n"},
  };
  for (const Case &c : cases) {
    Outcome r = inspect(dir, {path, "--table", "notes", "--format", c.format});
    EXPECT_EQ(r.status, 0) << c.format << r.err;
    EXPECT_EQ(r.out, c.expected) << c.format;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(eqxt::readFile(path), before) << c.format;
  }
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
                           "    1 \"note\": text", "    2 \"tag\": u8", "    root list 0: 3 records",
                           "    root list 1: 0 records"})
    EXPECT_NE(std::find(r.lines().begin(), r.lines().end(), line), r.lines().end()) << line << "\n" << r.out;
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
    eqxt::Db db(path.c_str());
    ASSERT_NE(eqx_kiMk(db.get(), eqx_tableLoc(db.get(), 1), 1), 0u);
  }
  Outcome r = inspect(dir, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = r.lines();
  for (const char *line : {"    0 \"id\": u32", "    1 \"note\": text, key index", "    2 \"tag\": u8"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.out;
  EXPECT_EQ(inspect(dir, {path, "--check"}).status, 0);
}

TEST(Inspect, RefusalsAndTheirStatuses) {
  TempDir dir;
  std::string good = makeNotes(dir);
  std::string bytes = eqxt::readFile(good);
  auto variant = [&](const char *name, size_t at, char value) {
    std::string b = bytes;
    b[at] = value;
    eqxt::writeFile(dir.path(name), b);
    return dir.path(name);
  };
  eqxt::writeFile(dir.path("text.db"), "just some text\n");
  std::string version = variant("version.db", 4, 9);
  std::string comp = variant("comp.db", 6, 86);
  std::string cursor = bytes;
  uint64_t far = 1 << 30;
  std::memcpy(&cursor[7], &far, 8);
  eqxt::writeFile(dir.path("cursor.db"), cursor);
  std::string broken = bytes;
  uint64_t slot;
  std::memcpy(&slot, &broken[39], 8);  // slot of table 1
  broken[slot + 1] = 0;  // a table record claiming no fields
  eqxt::writeFile(dir.path("broken.db"), broken);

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
      {{dir.path("broken.db"), "--check"}, 5, "verify: table 1"},
      {{dir.path("broken.db")}, 5, "damaged"},
      {{good, "--table", "nothing"}, 6, "no table named \"nothing\""},
      {{}, 1, "no FILE given"},
      {{good, "--table"}, 1, "--table needs a value"},
      {{good, "--format", "xml", "--table", "notes"}, 1, "unknown format 'xml'"},
      {{good, "--format", "csv"}, 1, "--format goes with --table"},
      {{good, "--frobnicate"}, 1, "unknown option --frobnicate"},
      {{good, good}, 1, "only one FILE"},
      {{dir.path("busy.db")}, 7, "in use by a writer"},
  };
  eQX *writer = eqx_open(dir.path("busy.db").c_str());
  ASSERT_NE(writer, nullptr);
  for (const Case &c : cases) {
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
  EXPECT_FALSE(std::filesystem::exists(dir.path("missing.db")));
  eqx_close(writer);
}

TEST(Inspect, HelpAndVersion) {
  TempDir dir;
  Outcome help = inspect(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: eqx-inspect FILE", 0), 0u);
  EXPECT_NE(help.out.find("exit status:"), std::string::npos);
  Outcome version = inspect(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("eqx-inspect ") + eqx_version() + "\n");
  EXPECT_EQ(std::string(eqx_version()), EQX_VERSION_STRING);
}
