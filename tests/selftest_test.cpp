// The self-test program end to end: command line, console output, log
// file, colour, early stop, and the scratch files it leaves (none).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <sstream>

#include "fixture.h"

using eqxt::TempDir;
using testing::MatchesRegex;

namespace {

using eqxt::Outcome;

// Runs the self-test program in a scratch directory and compares its exit status, console output
// and leftover files with what is expected. runTest returns the Outcome, resultLines picks the
// group results out of it, and expectedResults and summary build the matching text from kGroups. A
// failing group does not change the exit status, which stays 0; help and refused command lines
// give 1. Tests that plant a file must do so before the run, in the same directory the program
// works in.
Outcome runTest(const TempDir &dir, const std::vector<std::string> &args, bool failing = false) {
  return eqxt::runProgram(EQX_TEST_BIN, args, dir.dir().string(), failing);
}

struct Group {
  const char *name;
  const char *failure;  // null: the group passes
};
// The order counts, because printed results are compared with this table in sequence. A group with
// a failure text adds an ERROR line after its result, so these 11 groups give 12 lines.
const Group kGroups[] = {
    {"Error Handling", nullptr},
    {"Mapping System", nullptr},
    {"Database Core", nullptr},
    {"Allocator", nullptr},
    {"Offsets", nullptr},
    {"Tables", nullptr},
    {"Data Storage", nullptr},
    {"List Index", nullptr},
    {"Tree Index", nullptr},
    {"Root List", nullptr},
    {"Database Queries", "Unimplemented"},
};

// Builds the part of an uncoloured result line before its mark, with the name padded to 40 columns
// and a tab after it; callers append [+] or [FAILED].
std::string plainResult(const char *name) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Test: %-40s\t", name);
  return buf;
}

// At low log levels the library's own messages share standard output with the results, so only
// lines that begin with one of the two result prefixes are kept.
std::vector<std::string> resultLines(const Outcome &r) {
  std::vector<std::string> out;
  std::vector<std::string> all = r.lines();
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].rfind("Test: ", 0) == 0 || all[i].rfind("ERROR ", 0) == 0) out.push_back(all[i]);
  return out;
}

std::vector<std::string> expectedResults() {
  std::vector<std::string> v;
  for (const Group &g : kGroups) {
    if (g.failure == nullptr) {
      v.push_back(plainResult(g.name) + "[+]");
    } else {
      v.push_back(plainResult(g.name) + "[FAILED]");
      v.push_back(std::string("ERROR ") + g.failure);
    }
  }
  return v;
}

// The expected closing line follows from kGroups, so one group with a failure text is enough to
// expect the FAILURE summary.
bool anyFailure() {
  for (const Group &g : kGroups)
    if (g.failure) return true;
  return false;
}

const char *summary() {
  return anyFailure() ? "There was a FAILURE in one or more tests." : "All tests completed successfully.";
}

}  // namespace

TEST(SelfTest, PlainRunPrintsBannerResultsAndSummary) {
  TempDir dir;
  Outcome r = runTest(dir, {});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = r.lines();
  // The checks below index the second line and the last two, so a shorter output has to stop the
  // test here.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Running eQX tests");
  EXPECT_EQ(resultLines(r), expectedResults());
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), summary());
  // Level 0: every library message is on standard output.
  EXPECT_THAT(lines[1], MatchesRegex(" eQX/log:[0-9]+ *\\| LOG: Changed log level to 0"));
  EXPECT_NE(r.out.find("| ERR: 1\n"), std::string::npos);
  EXPECT_NE(r.out.find("| alloc: Assuming data at the end of the file is already null\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.dir())) << "scratch files left behind";
}

TEST(SelfTest, LevelAbove200LeavesOnlyTheLevelNotice) {
  TempDir dir;
  Outcome r = runTest(dir, {"-o", "201"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = r.lines();
  std::vector<std::string> expected = expectedResults();
  // The banner, the level notice, 12 result lines, a blank line and the summary make 16. The exact
  // count is what proves that no other library message was printed.
  ASSERT_EQ(lines.size(), 2 + expected.size() + 2);
  EXPECT_EQ(lines[0], "Running eQX tests");
  EXPECT_THAT(lines[1], MatchesRegex(" eQX/log:[0-9]+ *\\| LOG: Changed log level to 201"));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 2), expected);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), summary());
}

TEST(SelfTest, LevelValuesAreBytes) {
  // The level is kept in one byte: 256 wraps to 0 and 300 to 300 - 256 = 44. Text without digits
  // counts as 0.
  struct Case {
    const char *value;
    const char *notice;
  } cases[] = {{"256", "to 0"}, {"abc", "to 0"}, {"300", "to 44"}, {"200", "to 200"}};
  for (const Case &c : cases) {
    TempDir dir;
    Outcome r = runTest(dir, {"-o", c.value});
    EXPECT_EQ(r.status, 0) << c.value;
    EXPECT_NE(r.out.find(std::string("LOG: Changed log level ") + c.notice + "\n"),
              std::string::npos)
        << c.value;
  }
  TempDir dir;
  Outcome r = runTest(dir, {"--level", "200"});
  EXPECT_NE(r.out.find("| ERR: 1\n"), std::string::npos);  // level 200 is still written
  // The MAP messages fall below level 200 and are dropped, while the ERR message at the threshold
  // itself still passes.
  EXPECT_EQ(r.out.find("MAP:"), std::string::npos);
}

TEST(SelfTest, HelpPrintsFiveLinesAndExits1) {
  for (const char *opt : {"-h", "--help"}) {
    TempDir dir;
    Outcome r = runTest(dir, {opt});
    EXPECT_EQ(r.status, 1);
    // Comparing the entire output also shows that no banner or group result follows the help text.
    EXPECT_EQ(r.out,
              "eQX tests - these test the eQX library for problems\n"
              "Options:\n"
              "\t-l <filename>\t: logs to the file specified, rather than terminal\n"
              "\t-o\t\t: Sets the log level, default is 0\n"
              "\t-c\t\t: Enables color-coding terminal output\n");
  }
}

TEST(SelfTest, RefusedCommandLines) {
  // An empty message means the output text is not compared. The rows show that a word starting
  // with a dash is not taken as an option's value, even -5, and that joined short options such as
  // -co are not split.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-o"}, "o/level: Sets the level at which to log at\n"},
      {{"-o", "-c"}, "o/level: Sets the level at which to log at\n"},
      {{"--level", "-5"}, "o/level: Sets the level at which to log at\n"},
      {{"-l"}, "l/log: Logs to a file, include a file name\n"},
      {{"--log", "-c"}, "l/log: Logs to a file, include a file name\n"},
      {{"-l", "no/such/dir/log.txt"}, "l/log: Could not open file 'no/such/dir/log.txt'\n"},
      {{"-x"}, "Command '-x' not recognized\n"},
      {{"word"}, "Command 'word' not recognized\n"},
      {{"-co"}, "Command '-co' not recognized\n"},
      {{"-c", "-h", "-q"}, ""},  // help comes first and ends the run
  };
  for (const Case &c : cases) {
    TempDir dir;
    Outcome r = runTest(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    if (!c.message.empty()) EXPECT_EQ(r.out, c.message) << c.args[0];
    // Without the banner, the run ended before any group started.
    EXPECT_EQ(r.out.find("Running eQX tests"), std::string::npos);
  }
}

TEST(SelfTest, LogFileTakesEveryMessageAfterItsNotice) {
  TempDir dir;
  Outcome r = runTest(dir, {"-l", "run.log"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = r.lines();
  ASSERT_GE(lines.size(), 2u);
  // The notice of the switch still reaches the terminal, ahead of the banner; the level notice
  // that comes later is already in the file.
  EXPECT_THAT(lines[0], MatchesRegex(" eQX/log:[0-9]+ *\\| LOG: Set new log file"));
  EXPECT_EQ(lines[1], "Running eQX tests");
  EXPECT_EQ(r.out.find("MAP:"), std::string::npos);
  EXPECT_EQ(resultLines(r), expectedResults());
  std::string log = eqxt::readFile(dir.path("run.log"));
  EXPECT_NE(log.find("LOG: Changed log level to 0\n"), std::string::npos);
  EXPECT_NE(log.find("MAP: Allocating memory of size 100\n"), std::string::npos);
  // Group results are console output, not log messages, so they must stay out of the file.
  EXPECT_EQ(log.find("Test: "), std::string::npos);
  // Only the log file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()), {}), 1);
}

TEST(SelfTest, ColourForms) {
  TempDir dir;
  Outcome r = runTest(dir, {"-c", "-o", "255"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\033[01;33mRunning eQX tests\033[22;37m\n", 0), 0u);
  // The coloured form pads names to 43 columns where the plain one uses 40, so plainResult cannot
  // be reused here.
  char line[160];
  std::snprintf(line, sizeof line, "\033[01;33mTest: %-43s\t[\033[1;32m+\033[01;33m]\033[22;37m\n",
                "Error Handling");
  EXPECT_NE(r.out.find(line), std::string::npos);
  std::snprintf(line, sizeof line,
                "\033[01;33mTest: %-43s\t[\033[1;31mFAILED\033[01;33m]\033[1;31m\n"
                "ERROR Unimplemented\033[22;37m\n",
                "Database Queries");
  EXPECT_NE(r.out.find(line), std::string::npos);
  const char *tail = anyFailure() ? "\n\n\033[1;31mThere was a FAILURE in one or more tests.\033[0m\n"
                                  : "\n\n\033[01;33mAll tests completed successfully.\033[0m\n";
  // Matched against the very end of the output, so nothing may follow the final colour reset.
  EXPECT_EQ(r.out.substr(r.out.size() - std::strlen(tail)), tail);
}

TEST(SelfTest, StorageFailureStopsTheRunEarly) {
  TempDir dir;
  // A stale test.db with data at offset 30 fails check 9 of the mapping group.
  std::string stale(4096, '\0');
  stale[30] = 1;
  eqxt::writeFile(dir.path("test.db"), stale);
  Outcome r = runTest(dir, {"-o", "255"}, true);
  EXPECT_EQ(r.status, 0);
  // The list ends at the mapping group: a failure there keeps the nine later groups from running,
  // yet the exit status is still 0.
  std::vector<std::string> expected = {plainResult("Error Handling") + "[+]",
                                       plainResult("Mapping System") + "[FAILED]",
                                       "ERROR 9: Map was initially not empty!"};
  EXPECT_EQ(resultLines(r), expected);
  EXPECT_EQ(r.lines().back(), "There was a FAILURE in one or more tests.");

  // This second run relies on the first leaving test.db in place with its byte at offset 30 still
  // set.
  Outcome c = runTest(dir, {"-c", "-o", "255"}, true);
  char line[200];
  std::snprintf(line, sizeof line,
                "\033[01;33mTest: %-43s\t[\033[1;31mFAILED\033[01;33m]\033[1;31m\n"
                "ERROR 9: Map was initially not empty!\033[22;37m\n",
                "Mapping System");
  EXPECT_NE(c.out.find(line), std::string::npos);
  EXPECT_NE(c.out.find("\n\n\033[1;31mThere was a FAILURE in one or more tests.\033[0m\n"),
            std::string::npos);
}

TEST(SelfTest, LeftoverCopyTargetFailsTheCoreGroup) {
  TempDir dir;
  // The core group copies a database to this name, and an existing file must make that copy fail
  // instead of being overwritten.
  eqxt::writeFile(dir.path("testdb.db"), "left behind");
  Outcome r = runTest(dir, {"-o", "255"}, true);
  std::vector<std::string> results = resultLines(r);
  // Two passing groups give one line each and the failed core group two, so four lines mean that
  // the run stopped there.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2], plainResult("Database Core") + "[FAILED]");
  EXPECT_EQ(results[3], "ERROR 17: Failed to copy database");
  EXPECT_EQ(eqxt::readFile(dir.path("testdb.db")), "left behind");
}
