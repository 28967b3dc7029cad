/*
 * Pins the three blocks that cells picks for a seed, chunk and tick to fixed values, then checks
 * that seed and tick act through their sum and that the picks stay inside the chunk.
 */
#include "tick/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel_core::tick::random {
namespace {

using coords::BlockPos;
using coords::ChunkPos;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Worked out apart from the engine, from the stream's definition.
TEST(RandomCells, GoldenBlocks) {
  struct Case {
    const char* name;
    std::uint64_t seed;
    ChunkPos chunk;
    std::uint64_t tick;
    std::array<BlockPos, 3> want;
  };
  // Results are world coordinates with 16 blocks to a chunk side: chunk (3, -2, 5) spans x 48 to
  // 63, y -32 to -17 and z 80 to 95. In the wrapping row, kMax plus tick 1 gives 0.
  const Case cases[] = {
      {"origin_tick_0", 7, {0, 0, 0}, 0, {{{2, 10, 14}, {4, 9, 13}, {13, 13, 1}}}},
      {"origin_tick_1", 7, {0, 0, 0}, 1, {{{8, 13, 1}, {2, 11, 15}, {7, 6, 10}}}},
      {"negative_chunk", 12345, {3, -2, 5}, 1000, {{{51, -20, 85}, {62, -32, 87}, {48, -28, 83}}}},
      {"seed_plus_tick_wraps", kMax, {-1, -1, -1}, 1, {{{-13, -16, -7}, {-10, -9, -2}, {-7, -9, -12}}}},
      {"world_corner",
       0,
       {-3750, 3749, 0},
       kMax,
       {{{-59994, 59996, 7}, {-59998, 59998, 12}, {-59987, 59995, 8}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cells(c.seed, c.chunk, c.tick), c.want);
  }
}

TEST(RandomCells, TheSeedAndTickOnlyMatterAsTheirSum) {
  // seed 7 at tick 1 is seed 8 at tick 0; every block lies in its chunk.
  EXPECT_EQ(cells(7, {0, 0, 0}, 1), cells(8, {0, 0, 0}, 0));
  // Checks 600 blocks, three a tick.
  for (std::uint64_t tick = 0; tick < 200; ++tick) {
    const ChunkPos chunk{-5, 2, 9};
    for (const auto& b : cells(99, chunk, tick)) {
      EXPECT_EQ(b.chunk(), chunk);
    }
  }
}

}  // namespace
}  // namespace ostrel_core::tick::random
