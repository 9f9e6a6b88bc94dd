// Diagnostic log: prefix format, level filter, sink switching, continuations.
#include <gmock/gmock.h>

#include "fixture.h"

using eqxt::LogCapture;

// The source name is cut to its first eight characters and right-aligned in eight columns. The
// line number is left-aligned in four, then comes "| ". So "eQX/mapper" at 22 gives "eQX/mapp:22
// | ", while 12345 overflows its column and is still printed whole.
TEST(Log, PrefixCutsPathAndPadsLine) {
  struct Case {
    const char *src;
    int line;
    const char *expected;
  } cases[] = {
      {"eQX/mapper", 22, "eQX/mapp:22  | x\n"},
      {"eQX/allocator", 7, "eQX/allo:7   | x\n"},
      {"eQX/core", 100, "eQX/core:100 | x\n"},   // exactly 8: printed whole
      {"eQX/log", 1, " eQX/log:1   | x\n"},     // 7 characters: one blank before
      {"eQX/data", 12345, "eQX/data:12345| x\n"}, // 5 digits, no blank after
  };
  for (const Case &c : cases) {
    LogCapture log;
    eqx_log_(c.src, c.line, 5, "x\n");
    EXPECT_EQ(log.text(), c.expected) << c.src;
  }
}

TEST(Log, LevelFilterComparesUnsignedBytes) {
  struct Case {
    uint8_t msg, min;
    bool written;
  } cases[] = {{0, 0, true},     {0, 1, false},    {1, 1, true},  {200, 200, true},
               {200, 201, false}, {255, 255, true}, {7, 10, false}, {100, 2, true}};
  // A message is written when its level is at least the minimum, so 200 passes at 200 and is
  // dropped at 201.
  for (const Case &c : cases) {
    LogCapture log(c.min);
    eqx_log_("eQX/test", 1, c.msg, "m%u\n", 5u);
    EXPECT_EQ(!log.text().empty(), c.written) << int(c.msg) << " at " << int(c.min);
  }
}

TEST(Log, SetLevelNoticeIsFilteredByTheOldLevel) {
  {
    LogCapture log(1);
    eqx_logSetLevel(0);
    EXPECT_THAT(log.text(), testing::MatchesRegex(" eQX/log:[0-9]+ *\\| LOG: Changed log level to 0\n"));
    EXPECT_EQ(eqx_logGetLevel(), 0);
  }
  {
    // The notice passes a minimum of 1 but not 50. Were the new level 0 stored before the notice
    // is filtered, the text here would not be empty.
    LogCapture log(50);
    eqx_logSetLevel(0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(eqx_logGetLevel(), 0);
  }
}

TEST(Log, SetFileNullTurnsLoggingOffAfterItsNotice) {
  LogCapture log(0);
  eqx_logSetFile(nullptr);
  EXPECT_EQ(eqx_logGetFile(), nullptr);
  eqx_log_("eQX/test", 3, 200, "dropped\n");
  eqx_slog(200, "dropped too\n");
  // The notice must reach the old stream, since the new one is null and takes nothing.
  EXPECT_TRUE(log.has("LOG: Set new log file\n"));
  EXPECT_FALSE(log.has("dropped"));
}

TEST(Log, ContinuationFollowsItsFirstHalf) {
  {
    LogCapture log(1);
    eqx_log_("eQX/mapper", 9, 1, "map: Adding size for page fit %lu->", 50ul);
    // eqx_slog adds no prefix, so its text completes the line that eqx_log_ left open.
    eqx_slog(1, "%lu\n", 4096ul);
    EXPECT_EQ(log.text(), "eQX/mapp:9   | map: Adding size for page fit 50->4096\n");
  }
  {
    // Each half is filtered on its own, so both calls must pass the same level or half a line
    // would remain.
    LogCapture log(2);
    eqx_log_("eQX/mapper", 9, 1, "first half ");
    eqx_slog(1, "second half\n");
    EXPECT_EQ(log.text(), "");
  }
}

TEST(Log, GetFileReturnsTheCurrentStream) {
  LogCapture log;
  FILE *f = eqx_logGetFile();
  EXPECT_NE(f, nullptr);
  EXPECT_NE(f, stdout);
}

TEST(Log, SetChangesSinkAndLevelWithoutANotice) {
  // Level 0 lets every message through, so an empty text at the end cannot be the filter's doing.
  LogCapture outer(0);
  FILE *f = std::tmpfile();
  eqx_logSet(f, 200);
  EXPECT_EQ(eqx_logGetFile(), f);
  EXPECT_EQ(eqx_logGetLevel(), 200);
  // The comparison must be unsigned: as a signed byte 200 would be -56, and this 100 would pass.
  eqx_log_("eQX/test", 1, 100, "dropped\n");
  eqx_log_("eQX/test", 2, 200, "kept\n");
  // Detaches f before it is read and closed, so the log keeps no pointer to a closed stream.
  eqx_logSet(nullptr, 255);
  EXPECT_EQ(eqx_logGetFile(), nullptr);
  // Switching a stream from writing to reading needs a reposition in between.
  std::rewind(f);
  char buf[64] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ(std::string(buf, n), "eQX/test:2   | kept\n");
  std::fclose(f);
  EXPECT_EQ(outer.text(), "") << "no notice in the old sink either";
}

// EQX_LOG_LEVEL is read when the library loads: a small program prints the
// level it starts with, and anything the library printed before.
TEST(Log, EnvironmentSetsTheInitialLevelSilently) {
  // Only a whole decimal number from 0 to 255 counts, anything else gives 1: 256 does not wrap to
  // 0, nor is "12x" read as 12.
  struct Case {
    const char *value;
    const char *level;
  } cases[] = {{"0", "0"},   {"200", "200"}, {"255", "255"}, {"256", "1"},
               {"-3", "1"},  {"12x", "1"},   {"", "1"},      {nullptr, "1"}};
  eqxt::TempDir dir;
  for (const Case &c : cases) {
    std::vector<std::string> args;
    // A null value has env remove the variable, in case the test run itself inherited one.
    if (c.value) args.push_back("EQX_LOG_LEVEL=" + std::string(c.value));
    else args.push_back("--unset=EQX_LOG_LEVEL");
    // The program comes last, because env takes what follows it as the program's own arguments.
    args.push_back(EQX_LOG_ENV_BIN);
    eqxt::Outcome r = eqxt::runProgram("/usr/bin/env", args, dir.dir().string());
    EXPECT_EQ(r.status, 0) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(r.out, std::string("level ") + c.level + "\n") << (c.value ? c.value : "(unset)");
  }
}
