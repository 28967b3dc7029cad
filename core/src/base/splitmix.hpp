#pragma once
// The SplitMix64 finaliser: every input bit changes about half of the output bits. The named
// random streams open with it (detgen/rng.hpp), and seeded hashes end with it.
//   mix(0) = 0; mix(1) = 0x5692161D100B05E5

#include <cstdint>

namespace ostrel_core::splitmix {

constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace ostrel_core::splitmix
