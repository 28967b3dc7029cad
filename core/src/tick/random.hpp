#pragma once
// Random block ticks: which three blocks of a chunk are offered at a tick. A pure function of the
// world seed, the tick number and the chunk, so every server running one world offers the same
// blocks at the same tick.
//
// Stream: seed + tick (wrapping), key (chunk x, y, z), label "engine:random_tick". Each of three
// successive outputs v names the local block x = bits 52..55, y = bits 56..59, z = bits 60..63.
// Worked example: seed 7, tick 0, chunk (0, 0, 0) gives (2, 10, 14), (4, 9, 13), (13, 13, 1).

#include <array>
#include <cstdint>
#include <string_view>

#include "world/coords.hpp"

namespace ostrel_core::tick::random {

inline constexpr std::string_view kLabel = "engine:random_tick";
inline constexpr std::size_t kBlocksPerChunk = 3;

// The blocks of `chunk` offered at `tick`, in the order drawn; two may be the same block.
std::array<coords::BlockPos, kBlocksPerChunk> cells(std::uint64_t seed, coords::ChunkPos chunk,
                                                    std::uint64_t tick);

}  // namespace ostrel_core::tick::random
