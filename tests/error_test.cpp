// Error register: store, peek, read-and-clear, system errors, preconditions.
#include <cerrno>
#include <cstring>

#include "fixture.h"

using eqxt::LogCapture;

// The second peek shows that peeking leaves the code in place; the second get returns 0 because
// the first one cleared it.
TEST(Error, SetPeekGet) {
  eQX db{};
  EXPECT_EQ(eqx_errPeek(&db), 0);
  eqx_errSet(&db, 1);
  EXPECT_EQ(eqx_errPeek(&db), 1);
  EXPECT_EQ(eqx_errPeek(&db), 1);
  EXPECT_EQ(eqx_errGet(&db), 1);
  EXPECT_EQ(eqx_errGet(&db), 0);
}

// The two captures bracket the threshold: level 200 still receives the line, 201 receives nothing,
// and the code is stored either way. Code 0 is logged like the others.
TEST(Error, EveryStoredCodeIsLoggedAtLevel200) {
  eQX db{};
  {
    LogCapture log(200);
    eqx_errSet(&db, 0);
    EXPECT_TRUE(log.has("eQX/erro:"));
    EXPECT_TRUE(log.has("| ERR: 0\n"));
    EXPECT_EQ(db.err, 0);
  }
  {
    LogCapture log(201);
    eqx_errSet(&db, 16);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(eqx_errGet(&db), 16);
  }
}

TEST(Error, SystemErrorStoresTheSystemText) {
  eQX db{};
  LogCapture log;
  // Set after the capture is built, since opening its temporary file may itself change errno.
  errno = ENOENT;
  eqx_errSetSys(&db);
  EXPECT_EQ(db.err, EQX_ESYS);
  EXPECT_TRUE(log.has(std::string("ERR: ") + std::strerror(ENOENT) + "\n"));
}

TEST(Error, LaterCodesOverwriteAndSuccessNeverClears) {
  eqxt::Db db;
  ASSERT_TRUE(db);
  EXPECT_EQ(eqx_errPeek(db.get()), 0);  // fresh from open
  eqx_errSet(db.get(), 5);
  eqx_errSet(db.get(), 10);
  EXPECT_NE(eqx_alloc(db.get(), 8), 0u);  // a success leaves the code
  EXPECT_EQ(eqx_errGet(db.get()), 10);
}

// The pattern accepts digits for the line number, so moving code inside the library does not break
// the test.
TEST(ErrorDeath, MissingHandleAbortsWithModuleLineAndFunction) {
  EXPECT_DEATH(eqx_errSet(nullptr, 1), "eQX/error:[0-9]+: eqx_errSet: Assertion `db' failed");
  EXPECT_DEATH(eqx_errGet(nullptr), "eqx_errGet: Assertion");
}

TEST(Error, TextsSayWhatEachCodeMeans) {
  struct Case {
    uint8_t code;
    const char *text;
  } cases[] = {{EQX_ENONE, "no error"},
               {EQX_EMAP, "mapping refused (not a regular file, read-only, or in use by another handle)"},
               {EQX_EEXIST, "a table of that name exists"},
               {EQX_EFULL, "the catalog holds 255 tables already"},
               {EQX_EFIELD, "field number out of range"},
               {EQX_ETYPE, "bad field type code"},
               {EQX_ECORRUPT, "the image is damaged"},
               {77, "unknown error code 77"}};
  // The cast prints a failing code as a number; a uint8_t would be streamed as a character.
  for (const Case &c : cases) EXPECT_STREQ(eqx_errText(c.code), c.text) << int(c.code);
  eqxt::Db db;
  // Assigned after the database is open, because opening may overwrite errno.
  errno = ENOSPC;
  eqx_errSetSys(db.get());
  EXPECT_STREQ(eqx_errText(EQX_ESYS), "system call failed: No space left on device");
}
