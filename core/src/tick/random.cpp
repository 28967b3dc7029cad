/*
 * Builds a new generator on each call, so the result depends on the arguments alone and not on
 * earlier calls.
 */
#include "tick/random.hpp"

#include "detgen/rng.hpp"

namespace ostrel_core::tick::random {

std::array<coords::BlockPos, kBlocksPerChunk> cells(std::uint64_t seed, coords::ChunkPos chunk,
                                                    std::uint64_t tick) {
  detgen::rng::StreamRng rng(seed + tick, {chunk.x, chunk.y, chunk.z}, kLabel);
  std::array<coords::BlockPos, kBlocksPerChunk> out;
  for (auto& block : out) {
    const std::uint64_t v = rng.next_u64();
    // Four bits give 0..15, exactly a local coordinate's range.
    const auto bits = [&](unsigned shift) { return static_cast<std::uint8_t>((v >> shift) & 0xF); };
    block = chunk.block({bits(52), bits(56), bits(60)});
  }
  return out;
}

}  // namespace ostrel_core::tick::random
