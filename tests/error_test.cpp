// Error register: store, peek, read-and-clear, system errors, preconditions.
#include <cerrno>
#include <cstring>

#include "fixture.h"

using eqxt::LogCapture;

TEST(Error, SetPeekGet) {
  eQX db{};
  EXPECT_EQ(eqx_errPeek(&db), 0);
  eqx_errSet(&db, 1);
  EXPECT_EQ(eqx_errPeek(&db), 1);
  EXPECT_EQ(eqx_errPeek(&db), 1);
  EXPECT_EQ(eqx_errGet(&db), 1);
  EXPECT_EQ(eqx_errGet(&db), 0);
}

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

TEST(ErrorDeath, MissingHandleAbortsWithModuleLineAndFunction) {
  EXPECT_DEATH(eqx_errSet(nullptr, 1), "eQX/error:[0-9]+: eqx_errSet: Assertion `db' failed");
  EXPECT_DEATH(eqx_errGet(nullptr), "eqx_errGet: Assertion");
}
