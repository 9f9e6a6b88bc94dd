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

}  // namespace eqx

#endif
