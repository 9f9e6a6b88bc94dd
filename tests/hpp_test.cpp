// eqx.hpp: RAII close on scope exit and on exception, move semantics,
// typed access through each width, and range-for equal to the C iteration.
#include "eQX/eqx.hpp"

#include "fixture.h"

using eqxt::TempDir;

namespace {
// The tests address these fields by position: 0 is the u64 id, 1 the u16 age, 2 the text name.
// Reordering or inserting a field here changes what their literal field numbers mean.
eqx::Table people(eqx::Database &db) {
  return db.createTable("people", {{"id", EQX_TU64}, {"age", EQX_TU16}, {"name", EQX_TSTR}});
}
}  // namespace

TEST(Hpp, ClosesOnScopeExitAndOnException) {
  TempDir dir;
  std::string path = dir.path("raii.db");
  // The baseline is taken before the first open, so the comparisons below measure just what the
  // database adds and must give back.
  const int before = eqxt::openDescriptors();
  {
    eqx::Database db = eqx::Database::open(path);
    EXPECT_TRUE(db.ok());
    EXPECT_GT(eqxt::openDescriptors(), before);
  }
  EXPECT_EQ(eqxt::openDescriptors(), before);
  try {
    eqx::Database db = eqx::Database::open(path);
    // Thrown while db is still in scope: unwinding runs its destructor before the handler is
    // entered, so the descriptor count after the try block shows whether that closed the file.
    throw std::runtime_error("leave early");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(eqxt::openDescriptors(), before);
}

TEST(Hpp, OpenFailuresAsExceptionOrStatus) {
  TempDir dir;
  std::string missing = dir.path("missing.db");
  try {
    eqx::Database db = eqx::Database::open(missing, eqx::Database::Mode::ReadOnly);
    FAIL() << "opened a missing file read-only";
  } catch (const eqx::Error &e) {
    EXPECT_EQ(e.code(), EQX_ESYS);
  }
  // The same failure with std::nothrow: the object is still built, ok() is false and status()
  // carries the code that the exception carried above.
  eqx::Database db = eqx::Database::open(missing, eqx::Database::Mode::ReadOnly, std::nothrow);
  EXPECT_FALSE(db.ok());
  EXPECT_EQ(db.status(), EQX_ESYS);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Hpp, MoveOnly) {
  static_assert(!std::is_copy_constructible_v<eqx::Database>);
  static_assert(std::is_nothrow_move_constructible_v<eqx::Database>);
  TempDir dir;
  const int before = eqxt::openDescriptors();
  eqx::Database a = eqx::Database::open(dir.path("a.db"));
  eqx::Table t = people(a);
  uint64_t rec = a.insert(t);
  a.set(rec, t, 2, "moved");
  // The record location and the table handle were obtained through a, yet they go on working
  // through b, because the move hands over the same open image. The moved-from a stays usable for
  // ok(), which must report false.
  eqx::Database b = std::move(a);
  EXPECT_FALSE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.get<std::string>(rec, t, 2), "moved");
  b = eqx::Database::open(dir.path("c.db"));  // the old file is closed first
  // One descriptor above the baseline: a gave its file away and b closed a.db while taking over
  // c.db. A leaked a.db would make it two. The in-memory database assigned next holds no
  // descriptor, so the count returns to the baseline.
  EXPECT_EQ(eqxt::openDescriptors(), before + 1);
  b = eqx::Database::memory();
  EXPECT_EQ(eqxt::openDescriptors(), before);
}

TEST(Hpp, TypedAccessThroughEachWidth) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = people(db);
  ASSERT_TRUE(t);
  uint64_t rec = db.insert(t);
  // 4294967298 is 2^32 + 2, so the u32 read further down sees the low half, 2. Likewise 4353 is 17
  // * 256 + 1, and its u8 read gives 1.
  db.set(rec, t, 0, std::uint64_t{4294967298ull});
  db.set(rec, t, 1, std::uint16_t{4353});
  db.set(rec, t, 2, std::string("-5"));
  EXPECT_EQ(db.get<std::uint64_t>(rec, t, 0), 4294967298ull);
  EXPECT_EQ(db.get<std::uint32_t>(rec, t, 0), 2u);
  EXPECT_EQ(db.get<std::uint16_t>(rec, t, 1), 4353);
  EXPECT_EQ(db.get<std::uint8_t>(rec, t, 1), 1);
  EXPECT_EQ(db.get<std::string_view>(rec, t, 0), "4294967298");
  // The text "-5" is converted to a number and wraps in 64 bits: 2^64 - 5 = 18446744073709551611.
  EXPECT_EQ(db.get<std::uint64_t>(rec, t, 2), 18446744073709551611ull);
  // Narrow values are written into wider fields that already hold something. The whole field must
  // be replaced: if the old high byte 17 of 4353 survived, the read would give 17 * 256 + 200 =
  // 4552 instead of 200, and the id would read 4294967303 instead of 7.
  db.set(rec, t, 1, std::uint8_t{200});
  db.set(rec, t, 0, std::uint32_t{7});
  EXPECT_EQ(db.get<std::uint16_t>(rec, t, 1), 200);
  EXPECT_EQ(db.get<std::uint64_t>(rec, t, 0), 7u);
  EXPECT_EQ(db.get<std::string_view>(db.insert(t), t, 2), "");  // no text yet
  // The table has no field 9, so the read gives 0 and leaves an error behind. The first
  // lastError() returns that error and clears it, which is why the second one gives 0.
  EXPECT_EQ(db.get<std::uint8_t>(rec, t, 9), 0);
  EXPECT_EQ(db.lastError(), EQX_ETYPE);
  EXPECT_EQ(db.lastError(), 0);
}

TEST(Hpp, RangeForMatchesTheCIteration) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = people(db);
  std::vector<uint64_t> made;
  for (int i = 0; i < 11; i++) made.push_back(db.insert(t));
  std::vector<uint64_t> viaCpp;
  for (uint64_t rec : db.records(t)) viaCpp.push_back(rec);
  std::vector<uint64_t> viaC;
  eqx_iter it;
  ASSERT_EQ(eqx_liIterinit(db.handle(), eqx_rlGetli(db.handle(), 0, t.number), &it), 0);
  // eqx_rlIterate returns 0 at the end of the list, so the loop relies on no record having
  // location 0.
  for (uint64_t r; (r = eqx_rlIterate(&it, t.number)) != 0;) viaC.push_back(r);
  EXPECT_EQ(viaCpp, viaC);
  EXPECT_EQ(viaCpp, made);

  uint64_t list = eqx_liMk(db.handle(), 8, 0, 0);
  std::vector<uint64_t> slots;
  for (int i = 0; i < 9; i++) slots.push_back(eqx_liAdd(db.handle(), list));
  std::vector<uint64_t> walked;
  // elements() must give the same slot locations that eqx_liAdd returned, in the order of adding.
  for (uint64_t slot : db.elements(list)) walked.push_back(slot);
  EXPECT_EQ(walked, slots);
  // Looking up a name that is not there gives a table handle whose range is empty, so the loop
  // body, which fails the test, must not run.
  for (uint64_t rec : db.records(db.table("nothing"))) ADD_FAILURE() << rec;  // empty range
}

TEST(Hpp, CopyAndReopen) {
  TempDir dir;
  std::string path = dir.path("copy.db");
  eqx::Database mem = eqx::Database::memory();
  eqx::Table t = people(mem);
  uint64_t rec = mem.insert(t);
  mem.set(rec, t, 2, "kept");
  {
    eqx::Database file = mem.copy(path.c_str());
    // The copy is synced and then closed at the end of this block, so the reopen below reads what
    // is in the file and not a handle's own state.
    EXPECT_EQ(file.sync(), 0);
  }
  eqx::Database again = eqx::Database::open(path, eqx::Database::Mode::ReadOnly);
  eqx::Table t2 = again.table("people");
  // A copy keeps table numbers and record locations, so rec, obtained from the in-memory database,
  // names the same record in the reopened file.
  EXPECT_EQ(t2.number, t.number);
  EXPECT_EQ(again.get<std::string>(rec, t2, 2), "kept");
  EXPECT_EQ(again.verify(), 0);
  EXPECT_THROW(mem.copy(path.c_str()), eqx::Error);  // never over an existing file
}

// The walk's problems with their texts kept, and the space accounts.
TEST(Hpp, ProblemsAndSpace) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = db.createTable("people", {{"id", EQX_TU64}, {"name", EQX_TSTR}});
  const uint64_t rec = db.insert(t);
  db.set(rec, t, 0, 7u);
  db.set(rec, t, 1, "seven");
  EXPECT_TRUE(db.problems().empty());
  const eqx_space s = db.space();
  EXPECT_EQ(s.tables[t.number].records, 1u);
  // "seven" takes five bytes and its ending zero byte a sixth.
  EXPECT_EQ(s.texts, 6u);
  std::uint64_t block;
  // The eight bytes after the record's first byte hold the location of its data block. They are
  // copied with memcpy because rec + 1 need not be aligned for a 64-bit read.
  std::memcpy(&block, db.handle()->map + rec + 1, 8);
  const std::uint64_t far = 1ull << 40;
  // In the block two bytes come before the fields and the id takes eight, so the name's text
  // location starts at 2 + 8 = 10. The value 2^40 lies far beyond this small image, which makes
  // exactly one problem to report.
  std::memcpy(db.handle()->map + block + 10, &far, 8);  // the name's text location
  const std::vector<eqx::Database::Problem> problems = db.problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].what, "text location lies outside the allocated image");
  EXPECT_NE(problems[0].line.find("text location"), std::string::npos);
  EXPECT_EQ(problems[0].where.record, rec);
  EXPECT_EQ(problems[0].where.field, 1);
  // The texts are owned by the Problem as strings, so they outlive the walk, and the raw pointer
  // in where is left null.
  EXPECT_EQ(problems[0].where.what, nullptr);
}

// One set for every integer type (no ambiguity for a plain literal), texts
// from every string kind, each stored as the field's type converts it.
TEST(Hpp, SetTakesEveryIntegerAndStringKind) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = people(db);
  const uint64_t rec = db.insert(t);
  db.set(rec, t, 0, 42);  // int
  EXPECT_EQ(db.get<std::uint64_t>(rec, t, 0), 42u);
  db.set(rec, t, 0, 7L);
  db.set(rec, t, 1, static_cast<short>(300));
  EXPECT_EQ(db.get<std::uint64_t>(rec, t, 0), 7u);
  EXPECT_EQ(db.get<std::uint16_t>(rec, t, 1), 300u);
  db.set(rec, t, 1, 70000u);  // wider than the u16 field: its low bits
  // 70000 - 65536 = 4464 is what remains in 16 bits. The -1 stored next keeps sixteen one bits and
  // reads as 65535.
  EXPECT_EQ(db.get<std::uint16_t>(rec, t, 1), 70000u % 65536u);
  db.set(rec, t, 1, -1);
  EXPECT_EQ(db.get<std::uint16_t>(rec, t, 1), 65535u);
  db.set(rec, t, 2, std::uint8_t{9});  // a number into a text field: its decimal text
  EXPECT_EQ(db.get<std::string>(rec, t, 2), "9");
  const std::string full = "Ada Lovelace";
  // This view has no zero byte after its third character, since the text goes on with " Lovelace".
  // The setter has to respect the view's length, or it would store the full name.
  db.set(rec, t, 2, std::string_view(full).substr(0, 3));
  EXPECT_EQ(db.get<std::string>(rec, t, 2), "Ada");
  db.set(rec, t, 2, full);
  EXPECT_EQ(db.get<std::string_view>(rec, t, 2), "Ada Lovelace");
}

TEST(Hpp, FieldTellsNoneApartFromFieldZero) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = people(db);
  // Field 0 is a real answer here, so a plain number could not tell "id" from a missing name; the
  // optional can.
  EXPECT_EQ(db.field(t, "id"), std::optional<std::uint8_t>(0));
  EXPECT_EQ(db.field(t, "name"), std::optional<std::uint8_t>(2));
  EXPECT_EQ(db.field(t, "missing"), std::nullopt);
}

TEST(Hpp, ErrorsNameThePathAndTheReason) {
  TempDir dir;
  const std::string text = dir.path("text.db");
  eqxt::writeFile(text, "not a database, just text");
  try {
    eqx::Database db = eqx::Database::open(text);
    FAIL() << "opened a text file";
  } catch (const eqx::Error &e) {
    EXPECT_EQ(std::string(e.what()), "eqx: cannot open " + text + ": not an eQX database");
  }
  // held stays open to the end of the test. While it is, a second writer is refused but a reader
  // may open the same file, and copying onto the path fails because a file is already there.
  eqx::Database held = eqx::Database::open(dir.path("held.db"));
  eqx::Database second = eqx::Database::open(dir.path("held.db"), eqx::Database::Mode::ReadWrite, std::nothrow);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.status(), EQX_EMAP);
  EXPECT_EQ(second.reason(), "in use by another writer (one at a time; readers may share the file)");
  eqx::Database reader = eqx::Database::open(dir.path("held.db"), eqx::Database::Mode::ReadOnly, std::nothrow);
  EXPECT_TRUE(reader.ok()) << "a reader beside the writer";
  try {
    held.copy(dir.path("held.db").c_str());
    FAIL() << "copied over an existing file";
  } catch (const eqx::Error &e) {
    EXPECT_NE(std::string(e.what()).find("a file already exists at the path"), std::string::npos) << e.what();
  }
}

// A read-write open of a file without write permission falls back to
// read-only in C; the C++ open refuses that unless it is asked to accept it.
TEST(Hpp, ReadWriteOpenRefusesTheReadOnlyFallback) {
  TempDir dir;
  // The child process below may run as user 65534, which must be able to pass through the
  // directory to reach the file. Mode 0444 then lets it read the file but not write it.
  chmod(dir.dir().c_str(), 0755);
  const std::string path = dir.path("ro.db");
  // The open creates the file and the temporary closes it again, both before its write permission
  // is taken away.
  eqx::Database::open(path).close();
  chmod(path.c_str(), 0444);
  // The statement runs in a child process, so giving up root there does not affect the other
  // tests. Root has to be given up because it ignores permission bits and would get a writable
  // open. The child exits with 2 when it cannot change user, 1 when an expectation fails and 0
  // when all hold: the plain open throws, the nothrow open reports EQX_EMAP, and
  // ReadWriteOrReadOnly gives a read-only database.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(2);
        bool threw = false;
        try {
          eqx::Database db = eqx::Database::open(path);
        } catch (const eqx::Error &e) {
          threw = e.code() == EQX_EMAP && std::string(e.what()).find("not writable") != std::string::npos;
        }
        eqx::Database quiet = eqx::Database::open(path, eqx::Database::Mode::ReadWrite, std::nothrow);
        eqx::Database accepted = eqx::Database::open(path, eqx::Database::Mode::ReadWriteOrReadOnly);
        const bool ok = threw && !quiet.ok() && quiet.status() == EQX_EMAP && accepted.ok() &&
                        accepted.readOnly() && accepted.sync() == 1;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Hpp, FindAndRangeThroughKeyIndexes) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = people(db);
  // Without a key index on the field, find gives 0, the same answer as for a value that no record
  // holds.
  EXPECT_EQ(db.find(t, 0, 5), 0u) << "no index yet";
  ASSERT_NE(db.index(t, 0), 0u);
  ASSERT_NE(db.index(t, 2), 0u);
  std::vector<std::uint64_t> recs;
  for (int i = 0; i < 200; i++) {
    const std::uint64_t rec = db.insert(t);
    // 37 and 200 share no factor, so the 200 keys are 0 to 199, each once, in a scattered order:
    // 0, 37, 74, 111, 148, 185, 22 and so on. Order in the results therefore comes from the index
    // and not from the inserts.
    db.set(rec, t, 0, (i * 37) % 200);
    db.set(rec, t, 2, "n" + std::to_string((i * 37) % 200));
    recs.push_back(rec);
  }
  EXPECT_EQ(db.get<std::uint64_t>(db.find(t, 0, 111), t, 0), 111u);
  EXPECT_EQ(db.get<std::string>(db.find(t, 2, "n42"), t, 2), "n42");
  EXPECT_EQ(db.find(t, 0, 999), 0u);
  // The lower bound belongs to the range. expect rises by one with each record, so a skipped,
  // repeated or misplaced record breaks the comparison, and it ends at 200 after the 50 keys 150
  // to 199.
  std::uint64_t expect = 150;
  for (std::uint64_t rec : db.range(t, 0, 150)) EXPECT_EQ(db.get<std::uint64_t>(rec, t, 0), expect++);
  EXPECT_EQ(expect, 200u);
  std::string last;
  int n = 0;
  for (std::uint64_t rec : db.range(t, 2, std::string("n5"))) {
    const std::string v = db.get<std::string>(rec, t, 2);
    EXPECT_LE(last, v);
    last = v;
    n++;
  }
  // The number of keys from "n5" on, counted without the index. Texts compare character by
  // character, so 5 to 9 and 50 to 99 qualify, 55 in all, while "n100" to "n199" sort before "n5".
  int fromN5 = 0;
  for (int k = 0; k < 200; k++) fromN5 += ("n" + std::to_string(k)) >= std::string("n5");
  EXPECT_EQ(n, fromN5);
}

// A scope's transaction: aborted when it ends without a commit (and when an
// exception leaves it), kept by commit(); a second one is refused.
TEST(Hpp, TransactionGuard) {
  TempDir dir;
  eqx::Database db = eqx::Database::open(dir.path("tx.db"));
  eqx::Table t = people(db);
  const auto count = [&] {
    int n = 0;
    for (std::uint64_t rec : db.records(t)) n += rec != 0;
    return n;
  };
  // Inserted outside any transaction, so this record is the one that must survive both aborts
  // below.
  db.insert(t);
  {
    eqx::Transaction tx(db);
    db.insert(t);
    EXPECT_TRUE(tx.active());
    // The refused second transaction throws from its constructor and leaves tx as it was, still to
    // be aborted at the end of the block.
    EXPECT_THROW(eqx::Transaction second(db), eqx::Error);
  }
  EXPECT_EQ(count(), 1) << "aborted at the end of its scope";
  try {
    eqx::Transaction tx(db);
    db.insert(t);
    throw std::runtime_error("leave early");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(count(), 1) << "aborted by the exception";
  {
    eqx::Transaction tx(db);
    db.insert(t);
    db.insert(t);
    tx.commit();
    EXPECT_FALSE(tx.active());
  }
  // The first record and the two committed ones. The two aborted inserts add nothing.
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(db.sync(), 0);
  // A commit with no transaction open returns -1 and leaves EQX_ETX as the last error.
  EXPECT_EQ(db.commit(), -1);
  EXPECT_EQ(db.lastError(), EQX_ETX);
}

TEST(Hpp, AReaderRefreshes) {
  TempDir dir;
  eqx::Database writer = eqx::Database::open(dir.path("live.db"));
  eqx::Table t = people(writer);
  writer.insert(t);
  ASSERT_EQ(writer.sync(), 0);
  eqx::Database reader = eqx::Database::open(dir.path("live.db"), eqx::Database::Mode::ReadOnly);
  const auto count = [](eqx::Database &db) {
    int n = 0;
    // The handle is put together from table number 1, the first table made, and its location
    // looked up through the database being counted, so the writer's handle is not used on the
    // reader.
    eqx::Table p{1, eqx_tableLoc(db.handle(), 1)};
    for (std::uint64_t rec : db.records(p)) n += rec != 0;
    return n;
  };
  EXPECT_EQ(count(reader), 1);
  writer.insert(t);
  ASSERT_EQ(writer.sync(), 0);
  // A sync by the writer does not move a reader that is already open. It keeps its view until
  // refresh(), which returns 1 when it took up a newer commit and 0 when there was none.
  EXPECT_EQ(count(reader), 1);
  EXPECT_EQ(reader.refresh(), 1);
  EXPECT_EQ(count(reader), 2);
  EXPECT_EQ(reader.refresh(), 0);
}

TEST(Hpp, SignedAndFloatFields) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = db.createTable("m", {{"i", EQX_TS32}, {"x", EQX_TF64}, {"u", EQX_TU8}});
  const std::uint64_t rec = db.insert(t);
  db.set(rec, t, 0, -12);
  db.set(rec, t, 1, 2.5);
  db.set(rec, t, 2, -1);  // an unsigned field keeps the low bits of a negative value, as before
  EXPECT_EQ(db.get<std::int32_t>(rec, t, 0), -12);
  // Reading the 32-bit field as 64 bits must extend the sign: without that, -12 would read as
  // 4294967284.
  EXPECT_EQ(db.get<std::int64_t>(rec, t, 0), -12);
  EXPECT_EQ(db.get<double>(rec, t, 1), 2.5);
  EXPECT_EQ(db.get<std::string>(rec, t, 1), "2.5");
  EXPECT_EQ(db.get<std::uint8_t>(rec, t, 2), 255u);
  // The low 32 bits of 2^40 are all zero, so a setter that cut the value down would store 0. The
  // -12 read afterwards shows that the field was left alone.
  db.set(rec, t, 0, std::int64_t(1) << 40);  // does not fit 32 bits: refused
  EXPECT_EQ(db.lastError(), EQX_ERANGE);
  EXPECT_EQ(db.get<std::int32_t>(rec, t, 0), -12);
}

// Byte strings take and give every byte through std::string and
// std::string_view; absent values through isNull and setNull.
TEST(Hpp, ByteStringsAndAbsentValues) {
  eqx::Database db = eqx::Database::memory();
  eqx::Table t = db.createTable("b", {{"raw", EQX_TBYTES}, {"n", EQX_TS32}, {"name", EQX_TSTR}});
  const uint64_t rec = db.insert(t);
  // The length is given because the literal contains zero bytes. Built from the pointer alone, the
  // string would stop after "a".
  const std::string raw("a\0b\0", 4);
  db.set(rec, t, 0, raw);
  EXPECT_EQ(db.get<std::string>(rec, t, 0), raw);
  db.set(rec, t, 0, std::string_view(raw).substr(1, 2));
  EXPECT_EQ(db.get<std::string_view>(rec, t, 0), std::string_view("\0b", 2));
  db.set(rec, t, 2, raw);  // a text ends at its first zero byte, as before
  EXPECT_EQ(db.get<std::string>(rec, t, 2), "a");
  // A number that was never set is not absent. It becomes absent through setNull, and the next
  // set, even of a field made absent, gives it a value again.
  EXPECT_EQ(db.isNull(rec, t, 1), 0);
  db.setNull(rec, t, 1);
  db.setNull(rec, t, 0);
  EXPECT_EQ(db.isNull(rec, t, 1), 1);
  EXPECT_EQ(db.isNull(rec, t, 0), 1);
  // Absent values read as 0 and as the empty string, so isNull is needed to tell them from a
  // stored zero or empty text.
  EXPECT_EQ(db.get<std::int32_t>(rec, t, 1), 0);
  EXPECT_EQ(db.get<std::string>(rec, t, 0), "");
  db.set(rec, t, 1, -4);
  EXPECT_EQ(db.isNull(rec, t, 1), 0);
  EXPECT_EQ(db.lastError(), 0);
  EXPECT_EQ(db.isNull(rec, t, 9), -1);
  EXPECT_EQ(db.lastError(), EQX_ETYPE) << "as every typed accessor of a field the table lacks";
}
