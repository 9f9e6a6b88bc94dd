// eQX/error: the handle's error register. Codes stay until read away with
// eqx_errGet; every stored code is logged at level 200.
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace {
constexpr const char kMod[] = "eQX/error";
}

extern "C" {

void eqx_errSet(eQX *db, uint8_t code) {
  EQX_ASSERT(db);
  EQX_LOG(200, "ERR: %u\n", unsigned(code));
  db->err = code;
}

void eqx_errSetSys(eQX *db) {
  int e = errno;  // before anything else can change it
  EQX_ASSERT(db);
  EQX_LOG(200, "ERR: %s\n", std::strerror(e));
  db->err = EQX_ESYS;
}

uint8_t eqx_errGet(eQX *db) {
  EQX_ASSERT(db);
  uint8_t c = db->err;
  db->err = 0;
  return c;
}

uint8_t eqx_errPeek(eQX *db) {
  EQX_ASSERT(db);
  return db->err;
}

}  // extern "C"
