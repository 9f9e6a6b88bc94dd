// Fixed-width access to the image's words: host byte order (little-endian
// on every target), unaligned, so every access goes through memcpy.
#ifndef EQX_BYTES_H
#define EQX_BYTES_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace eqx {

template <class T>
inline T load(const std::uint8_t *p) {
  static_assert(std::is_integral_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(std::uint8_t *p, T v) {
  static_assert(std::is_integral_v<T>);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint64_t load64(const std::uint8_t *p) { return load<std::uint64_t>(p); }
inline void store64(std::uint8_t *p, std::uint64_t v) { store(p, v); }
inline std::uint32_t load32(const std::uint8_t *p) { return load<std::uint32_t>(p); }
inline void store32(std::uint8_t *p, std::uint32_t v) { store(p, v); }
inline unsigned load16(const std::uint8_t *p) { return load<std::uint16_t>(p); }
inline void store16(std::uint8_t *p, unsigned v) { store(p, static_cast<std::uint16_t>(v)); }

// Zeroes n bytes. Most blocks are small (record heads, field data, short
// texts): overlapping word stores there instead of a call to memset.
inline void clear(std::uint8_t *p, std::uint64_t n) {
  if (n >= 8 && n <= 64) {
    store64(p, 0);
    store64(p + n - 8, 0);
    if (n > 16) {
      store64(p + 8, 0);
      store64(p + n - 16, 0);
    }
    if (n > 32) {
      store64(p + 16, 0);
      store64(p + 24, 0);
      store64(p + n - 24, 0);
      store64(p + n - 32, 0);
    }
  } else {
    std::memset(p, 0, n);
  }
}

}  // namespace eqx

#endif
