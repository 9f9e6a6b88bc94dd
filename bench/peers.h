// bench/peers.h: what the benchmarks that run eQX beside its peers share: a
// wall clock, and the one pseudo-random stream every system replays alike.
#ifndef EQX_BENCH_PEERS_H
#define EQX_BENCH_PEERS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace eqxb {

// Seconds on a steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// splitmix64.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // len bytes of [a-z].
  std::string letters(std::size_t len) {
    std::string t(len, 'a');
    for (std::size_t i = 0; i < len; i += 8) {
      std::uint64_t r = next();
      for (std::size_t j = i; j < len && j < i + 8; j++, r >>= 8) t[j] = static_cast<char>('a' + (r & 0xff) % 26);
    }
    return t;
  }
};

}  // namespace eqxb

#endif
