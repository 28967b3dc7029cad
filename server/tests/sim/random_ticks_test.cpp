/*
 * Checks which blocks random ticking offers in a world of hand-filled chunks. The expected blocks
 * are drawn independently with tick::random::cells from the world's seed, a chunk position and a
 * tick, then compared with what random_tick_entries returns for the same world and tick. The
 * cursor last is passed by reference from one call to the next and decides which chunk a pass
 * starts from, so the calls within a test depend on their order.
 */
#include "sim/random_ticks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "tick/random.hpp"
#include "world/block.hpp"
#include "world/chunk.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::block::BlockValue;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::script::vm::RandomTickEvent;

constexpr std::uint16_t kGrass = 2;
constexpr std::uint16_t kRock = 3;
constexpr std::array<std::uint16_t, 1> kGrassOnly{kGrass};

void put(world::World& w, std::string_view domain, Chunk chunk) {
  // Read before the chunk is moved: inside the call below, the order in which arguments are
  // evaluated is unspecified.
  const ChunkPos pos = chunk.position();
  ASSERT_TRUE(w.adopt_generated(domain, pos, std::move(chunk), {}).has_value());
}

// Drops the material so that entries compare directly with coordinates taken from the draws.
std::vector<std::array<std::int32_t, 3>> blocks_of(const std::vector<RandomTickEvent>& entries) {
  std::vector<std::array<std::int32_t, 3>> out;
  for (const auto& e : entries) out.push_back({e.x, e.y, e.z});
  return out;
}

// The three drawn blocks of chunk (0, 0, 0) at tick 5, with the contents set per case.
TEST(RandomTickEntries, OnlyWholeAndPartialBlocksOfRegisteredMaterialsCount) {
  ostrel_core::test::TempDir dir;
  auto w = test::open_test_world(dir.path());
  constexpr std::uint64_t kTick = 5;
  const auto drawn = ostrel_core::tick::random::cells(w.seed(), {0, 0, 0}, kTick);
  struct Case {
    const char* name;
    BlockValue value;  // written at every drawn block
    std::vector<std::uint16_t> materials;
    bool offered;
  };
  // Both materials are registered in the mixed case, so the block is refused for being mixed and
  // not for an unknown material.
  ostrel_core::block::Cells two{};
  two[0] = kGrass;
  two[1] = kRock;
  const Case cases[] = {
      {"whole", BlockValue::whole(kGrass), {kGrass}, true},
      {"partial", BlockValue::partial(kGrass, 0b101), {kGrass}, true},
      {"unregistered", BlockValue::whole(kRock), {kGrass}, false},
      {"air_registered", BlockValue::air(), {0, kGrass}, false},
      {"mixed_with_a_registered_cell", BlockValue::mixed(two), {kGrass, kRock}, false},
      {"empty_set", BlockValue::whole(kGrass), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunk chunk = Chunk::filled({0, 0, 0}, kRock);
    for (const auto& b : drawn) chunk.set_block_local(b.local(), c.value);
    // All cases share one world, so each replaces the chunk left by the case before.
    w.space_of("overworld").chunks.insert_or_assign(ChunkPos{0, 0, 0}, std::move(chunk));
    // Fresh for each case, so no pass starts from where another ended.
    std::optional<ChunkPos> last;
    const auto got = random_tick_entries(w, c.materials, kTick, last);
    if (!c.offered) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Fatal on a mismatch, since the loop below indexes got up to 2.
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // The outer parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ((BlockPos{got[i].x, got[i].y, got[i].z}), drawn[i]);
      EXPECT_EQ(got[i].material, kGrass);
    }
  }
}

TEST(RandomTickEntries, EntriesFollowTheDrawsChunkByChunkInAscendingOrder) {
  ostrel_core::test::TempDir dir;
  auto w = test::open_test_world(dir.path());
  // Inserted out of order on purpose; the expected list below runs by x first: -1, 0, 1.
  const std::vector<ChunkPos> chunks = {{1, 0, 0}, {-1, 2, 0}, {0, 0, -3}};
  for (const auto& pos : chunks) put(w, "overworld", Chunk::filled(pos, kGrass));
  put(w, "elsewhere", Chunk::filled({0, 0, 0}, kGrass));  // never offered
  std::vector<std::array<std::int32_t, 3>> want;
  for (const ChunkPos pos : {ChunkPos{-1, 2, 0}, ChunkPos{0, 0, -3}, ChunkPos{1, 0, 0}}) {
    for (const auto& b : ostrel_core::tick::random::cells(w.seed(), pos, 9)) want.push_back({b.x, b.y, b.z});
  }
  std::optional<ChunkPos> last;
  EXPECT_EQ(blocks_of(random_tick_entries(w, kGrassOnly, 9, last)), want);
  EXPECT_EQ(last, (ChunkPos{1, 0, 0}));
  // Fewer than the cap: every pass starts from the first chunk again.
  EXPECT_EQ(blocks_of(random_tick_entries(w, kGrassOnly, 9, last)), want);
}

TEST(RandomTickEntries, MoreThanTheCapAreAllVisitedWithinTwoTicks) {
  ostrel_core::test::TempDir dir;
  auto w = test::open_test_world(dir.path());
  std::vector<ChunkPos> all;
  // i = 0 gives (-4, 0, -32), i = 511 gives (3, 0, 31), and i = 512 alone reaches x = 4, at (4, 0,
  // -32), which makes it the largest.
  for (std::int32_t i = 0; i < 513; ++i) all.push_back({i / 64 - 4, 0, i % 64 - 32});
  for (const auto& pos : all) put(w, "overworld", Chunk::filled(pos, kGrass));
  const ChunkPos largest = *std::max_element(all.begin(), all.end());

  std::optional<ChunkPos> last;
  // Collapses each run of entries from one chunk into a single position. Every chunk is solid
  // grass, so all draws count and no visited chunk drops out of the list.
  const auto chunks_of = [](const std::vector<RandomTickEvent>& entries) {
    std::vector<ChunkPos> out;
    for (const auto& e : entries) {
      const ChunkPos c = BlockPos{e.x, e.y, e.z}.chunk();
      if (out.empty() || out.back() != c) out.push_back(c);
    }
    return out;
  };
  // With an empty cursor the pass takes the 512 smallest positions and leaves out only the
  // largest.
  const auto first = chunks_of(random_tick_entries(w, kGrassOnly, 1, last));
  ASSERT_EQ(first.size(), 512u);
  EXPECT_EQ(std::count(first.begin(), first.end(), largest), 0);
  const auto second = chunks_of(random_tick_entries(w, kGrassOnly, 2, last));
  ASSERT_EQ(second.size(), 512u);
  EXPECT_EQ(second.front(), largest);  // goes on after the last one visited, then wraps

  // The second pass repeats 511 chunks of the first, so the union is 512 + 1 = 513.
  std::set<ChunkPos> seen(first.begin(), first.end());
  seen.insert(second.begin(), second.end());
  EXPECT_EQ(seen.size(), 513u);
}

}  // namespace
}  // namespace ostrel_server::sim
