/*
 * Picks a window of resident chunks, draws cells in each from the world seed, chunk position and
 * tick, and turns those whose material is in the caller's set into entries. The caller's `last` is
 * the one state carried between passes; the rotation goes on only if it is handed back.
 */
#include "sim/random_ticks.hpp"

#include <algorithm>

#include "entities/population.hpp"
#include "tick/random.hpp"
#include "world/block.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {

using ostrel_core::coords::ChunkPos;
using ostrel_core::script::vm::RandomTickEvent;

namespace {

// The chunks of this pass: all of them when they fit, else kRandomTickChunks from the one after
// `last`, wrapping.
std::vector<ChunkPos> visited(std::vector<ChunkPos> resident, std::optional<ChunkPos>& last) {
  if (resident.size() <= kRandomTickChunks) {
    if (!resident.empty()) last = resident.back();
    return resident;
  }
  // Searching for the first position after `last` keeps the place even when that chunk has since
  // left memory. If `last` is the greatest, the search gives the end, the rotate changes nothing
  // and the pass starts over at the first chunk.
  const auto start = last ? std::upper_bound(resident.begin(), resident.end(), *last) : resident.begin();
  std::rotate(resident.begin(), start, resident.end());
  resident.resize(kRandomTickChunks);
  last = resident.back();
  return resident;
}

}  // namespace

std::vector<RandomTickEvent> random_tick_entries(const world::World& world,
                                                 std::span<const std::uint16_t> materials, std::uint64_t tick,
                                                 std::optional<ChunkPos>& last) {
  std::vector<RandomTickEvent> out;
  // Returns before `visited`, so `last` stays put.
  if (materials.empty()) return out;
  for (const ChunkPos pos : visited(world.resident_positions(ent::kOverworld), last)) {
    const auto* chunk = world.resident(ent::kOverworld, pos);
    if (chunk == nullptr) continue;
    for (const auto block : ostrel_core::tick::random::cells(world.seed(), pos, tick)) {
      const auto view = chunk->get_block(block);
      if (!view || view->kind() == ostrel_core::block::Kind::Mixed) continue;
      const auto material = view->material();
      if (material == 0 || !std::binary_search(materials.begin(), materials.end(), material)) continue;
      out.push_back({block.x, block.y, block.z, material});
    }
  }
  return out;
}

}  // namespace ostrel_server::sim
