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
  // A sum: the order of the bytes does not matter. Eight at a time: the
  // bytes as unsigned (two lanes of 16 bits summed four ways), less 256 for
  // each byte whose top bit makes it negative.
  std::uint16_t h = static_cast<std::uint16_t>(len);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t w = load64(reinterpret_cast<const std::uint8_t *>(s) + i);
    constexpr std::uint64_t lanes = 0x00FF00FF00FF00FFull, ones = 0x0101010101010101ull;
    const std::uint64_t pairs = (w & lanes) + ((w >> 8) & lanes);  // four sums of two bytes, each below 2^9
    const auto bytes = static_cast<std::uint16_t>((pairs * 0x0001000100010001ull) >> 48);
    const auto negative = static_cast<std::uint16_t>((((w >> 7) & ones) * ones) >> 56);
    h = static_cast<std::uint16_t>(h + bytes - 256u * negative);
  }
  for (; i < len; i++) h = static_cast<std::uint16_t>(h + static_cast<std::int8_t>(s[i]));
  return h;
}
}  // namespace eqx

extern "C" uint16_t strhash(const char *input) {
  EQX_ASSERT(input && input[0] != '\0');
  return eqx::textHash(input, std::strlen(input));
}
