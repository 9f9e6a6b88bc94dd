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
  // A sum: the order of the bytes does not matter. Eight at a time: each
  // byte flipped by 0x80 is its signed value plus 128, so the words' bytes
  // summed as unsigned (four lanes of 16 bits, each two bytes a word, folded
  // at the end) less 128 for each byte give the signed sum.
  std::uint16_t h = static_cast<std::uint16_t>(len);
  if (len < 8) {
    for (std::size_t i = 0; i < len; i++) h = static_cast<std::uint16_t>(h + static_cast<std::int8_t>(s[i]));
    return h;
  }
  constexpr std::uint64_t lanes = 0x00FF00FF00FF00FFull, flip = 0x8080808080808080ull;
  const auto *p = reinterpret_cast<const std::uint8_t *>(s);
  std::uint64_t sum = 0, words = 0;
  const auto fold = [&] {
    h = static_cast<std::uint16_t>(h + (sum & 0xFFFF) + ((sum >> 16) & 0xFFFF) + ((sum >> 32) & 0xFFFF) + (sum >> 48) -
                                   1024 * words);
    sum = words = 0;
  };
  const auto add = [&](std::uint64_t w) {
    const std::uint64_t x = w ^ flip;
    sum += (x & lanes) + ((x >> 8) & lanes);  // each lane grows by at most 510 a word
    if (++words == 128) fold();
  };
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) add(load64(p + i));
  // The last 0 to 7 bytes: the word that ends the text, its bytes already
  // summed shifted out (zeros in their place: a zero byte adds nothing).
  if (const std::size_t rest = len - i; rest != 0) add(load64(p + len - 8) >> (8 * (8 - rest)));
  fold();
  return h;
}
}  // namespace eqx

extern "C" uint16_t strhash(const char *input) {
  EQX_ASSERT(input && input[0] != '\0');
  return eqx::textHash(input, std::strlen(input));
}
