// eQX/error: the handle's error register. Codes stay until read away with
// eqx_errGet; every stored code is logged at level 200.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store.h"

namespace {
constexpr const char kMod[] = "eQX/error";

// The system error behind the calling thread's latest code 255, for its text.
thread_local int g_lastErrno = 0;
thread_local char g_text[160];

const char *codeText(std::uint8_t code) {
  switch (code) {
    case EQX_ENONE: return "no error";
    case EQX_EMAP: return "mapping refused (not a regular file, read-only, or in use by another handle)";
    case EQX_EEXIST: return "a table of that name exists";
    case EQX_EFULL: return "the catalog holds 255 tables already";
    case EQX_EFIELD: return "field number out of range";
    case EQX_ETYPE: return "bad field type code";
    case EQX_ECORRUPT: return "the image is damaged";
    case EQX_ETX: return "no transaction is open, or one is open already";
    case EQX_ERANGE: return "the value does not fit the type";
    case EQX_ENOREC: return "no record of the table at that location";
    default: return nullptr;
  }
}
}  // namespace

namespace eqx {
int lastErrno() { return g_lastErrno; }
}  // namespace eqx

extern "C" {

void eqx_errSet(eQX *db, uint8_t code) {
  EQX_ASSERT(db);
  EQX_LOG(200, "ERR: %u\n", unsigned(code));
  db->err = code;
  eqx::unitFailed(db);  // a call that stores a code changes nothing
}

void eqx_errSetSys(eQX *db) {
  int e = errno;  // before anything else can change it
  EQX_ASSERT(db);
  EQX_LOG(200, "ERR: %s\n", std::strerror(e));
  db->err = EQX_ESYS;
  g_lastErrno = e;
  eqx::unitFailed(db);
}

const char *eqx_errText(uint8_t code) {
  if (const char *t = codeText(code)) return t;
  if (code == EQX_ESYS) {
    char sys[128];
    const char *what = strerror_r(g_lastErrno, sys, sizeof sys);  // the GNU form
    std::snprintf(g_text, sizeof g_text, "system call failed: %s", what);
  } else {
    std::snprintf(g_text, sizeof g_text, "unknown error code %u", unsigned(code));
  }
  return g_text;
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
