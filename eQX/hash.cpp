// eQX/hash: strhash, the 16-bit additive hash stored beside every string
// field value. A plain sum: texts with the same bytes hash alike.
#include "catalog.h"

namespace {
constexpr const char kMod[] = "eQX/hash";
}

namespace eqx {
// The sum without the non-empty precondition: the empty text sums to 0.
std::uint16_t textHash(const char *s, std::size_t len) {
  if (len == 0) return 0;
  // A sum: the order of the bytes does not matter, so add them front to back.
  std::uint16_t h = static_cast<std::uint16_t>(len);
  for (std::size_t i = 0; i < len; i++) h = static_cast<std::uint16_t>(h + static_cast<std::int8_t>(s[i]));
  return h;
}
}  // namespace eqx

extern "C" uint16_t strhash(const char *input) {
  EQX_ASSERT(input && input[0] != '\0');
  return eqx::textHash(input, std::strlen(input));
}
