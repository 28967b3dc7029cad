/*
 * Checks an in-memory cache of summary bytes keyed by domain, level and chunk position, with a
 * running byte count held under a bound. Entries go in through put and are looked up with find,
 * which gives nullptr for a miss; they leave by chunk, by domain, or together when the bound would
 * be passed.
 */
#include "world/summary_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ostrel_server::world {
namespace {

using ostrel_core::coords::ChunkPos;
using Bytes = std::vector<std::uint8_t>;

TEST(SummaryCache, KeepsEachLevelOfEachChunkApartAndForgetsAChunkOrADomainWhole) {
  SummaryCache cache;
  const ChunkPos a{1, -2, 3};
  const ChunkPos b{1, -2, 4};
  // The three puts after this one each differ from it in a single part of the key: level, position
  // or domain. Mixing up any part would overwrite an entry checked below.
  cache.put("overworld", 1, a, Bytes{1, 1});
  cache.put("overworld", 5, a, Bytes{1, 5});
  cache.put("overworld", 1, b, Bytes{2, 1});
  cache.put("nether", 1, a, Bytes{3, 1});
  ASSERT_NE(cache.find("overworld", 5, a), nullptr);
  EXPECT_EQ(*cache.find("overworld", 5, a), (Bytes{1, 5}));
  EXPECT_EQ(*cache.find("overworld", 1, b), (Bytes{2, 1}));
  EXPECT_EQ(*cache.find("nether", 1, a), (Bytes{3, 1}));
  EXPECT_EQ(cache.find("overworld", 2, a), nullptr);
  EXPECT_EQ(cache.find("end", 1, a), nullptr);

  // The new value is 3 bytes where the old one was 2, so the count must drop the old length for
  // the final total to reach zero.
  cache.put("overworld", 1, a, Bytes{9, 9, 9});  // replaced
  EXPECT_EQ(*cache.find("overworld", 1, a), (Bytes{9, 9, 9}));

  // Takes no level: levels 1 and 5 of the chunk go together.
  cache.forget("overworld", a);
  EXPECT_EQ(cache.find("overworld", 1, a), nullptr);
  EXPECT_EQ(cache.find("overworld", 5, a), nullptr);
  EXPECT_NE(cache.find("overworld", 1, b), nullptr);
  EXPECT_NE(cache.find("nether", 1, a), nullptr);

  cache.forget_domain("overworld");
  EXPECT_EQ(cache.find("overworld", 1, b), nullptr);
  EXPECT_NE(cache.find("nether", 1, a), nullptr);
  cache.forget_domain("nether");
  EXPECT_EQ(cache.bytes(), 0u);  // every byte counted in was counted out
}

TEST(SummaryCache, LevelsOutsideOneToFiveAndEmptyBytesAreNeverKept) {
  SummaryCache cache;
  // 0 and 6 lie just outside the range, and 255 is the largest value the type can hold.
  for (std::uint8_t level : {0, 6, 255}) {
    cache.put("overworld", level, ChunkPos{}, Bytes{1});
    EXPECT_EQ(cache.find("overworld", level, ChunkPos{}), nullptr);
  }
  cache.put("overworld", 1, ChunkPos{}, Bytes{});
  EXPECT_EQ(cache.find("overworld", 1, ChunkPos{}), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
}

// Past its bound it starts again from empty, so it never holds more than the bound.
TEST(SummaryCache, NeverHoldsMoreThanItsBound) {
  constexpr std::size_t kBound = 4096;
  SummaryCache cache(kBound);
  const Bytes summary(100, 7);
  // 1000 summaries of 100 bytes make 100,000 bytes against a bound of 4096, so the cache has to
  // start over many times.
  for (int x = 0; x < 1000; ++x) {
    cache.put("overworld", 1, ChunkPos{x, 0, 0}, summary);
    ASSERT_LE(cache.bytes(), kBound);
    ASSERT_NE(cache.find("overworld", 1, ChunkPos{x, 0, 0}), nullptr);  // the newest is kept
  }
  // A cache that kept only the newest summary would also pass the loop; this shows that older ones
  // stay while there is room.
  EXPECT_GT(cache.bytes(), kBound / 2);
  cache.put("overworld", 2, ChunkPos{}, Bytes(kBound + 1, 1));  // larger than the bound alone
  EXPECT_EQ(cache.find("overworld", 2, ChunkPos{}), nullptr);
  EXPECT_LE(cache.bytes(), kBound);
}

}  // namespace
}  // namespace ostrel_server::world
