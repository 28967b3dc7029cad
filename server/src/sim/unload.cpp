#include "sim/unload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "hub/hub.hpp"
#include "sim/books.hpp"
#include "sim/loop.hpp"
#include "sim/saves.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::coords::ChunkPos;
using Centres = std::vector<std::pair<std::string, ChunkPos>>;

constexpr std::string_view kUnloadTarget = kLoopTarget;

struct Radii {
  std::uint32_t r = 0;
  std::uint32_t v = 0;
};

Radii radii(const Hub& hub) {
  return {std::min<std::uint32_t>(hub.view_distance_cap() + 2u, kMaxUnloadRadius),
          std::min<std::uint32_t>(hub.vertical_view_distance_cap() + 2u, kMaxUnloadRadius)};
}

bool near_any(const Centres& centres, const std::string& domain, ChunkPos pos, Radii radii) {
  return std::any_of(centres.begin(), centres.end(), [&](const auto& c) {
    return c.first == domain && near_centre(pos, c.second, radii.r, radii.v);
  });
}

void rebuild_queue(Hub& hub, TickState& state, const world::World& world) {
  state.unload_queue.clear();
  const Radii rv = radii(hub);
  const Centres centres = hub.player_centres();
  for (const std::string& domain : world.resident_domains()) {
    for (const ChunkPos pos : world.resident_positions(domain)) {
      if (!near_any(centres, domain, pos, rv)) state.unload_queue.emplace_back(domain, pos);
    }
  }
}

// Takes queued chunks out of memory, at most kUnloadsPerTick; answers the entities taken out of
// them, with every chunk whose entities changed since their last save, even when none is left.
std::vector<ent::ChunkEntities> drain_queue(WorldSide& world_side, Hub& hub, TickState& state,
                                            world::World& world) {
  const Radii rv = radii(hub);
  const Centres centres = hub.player_centres();
  std::vector<ent::ChunkEntities> frozen;

  // The tick's one lock order: entities, lighting, fluid (the relight and chunk serving take the
  // lighting lock before the fluid lock too).
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  auto lights = world_side.lights->write();
  if (!lights) throw std::runtime_error("lighting lock");
  auto ponds = world_side.ponds->write();
  if (!ponds) throw std::runtime_error("fluid lock");

  std::size_t unloaded = 0;
  while (!state.unload_queue.empty() && unloaded < kUnloadsPerTick) {
    auto [domain, pos] = std::move(state.unload_queue.front());
    state.unload_queue.pop_front();
    if (near_any(centres, domain, pos, rv)) continue;
    fluid::Fluidics* wet = (*ponds)->find(domain);
    if (wet && wet->is_dirty(pos)) continue;
    if (!world.unload(domain, pos)) continue;

    // A changed chunk is written even when nothing is left in it, so that despawned entities
    // leave its stored rows too.
    const bool changed = (*pop)->is_dirty(domain, pos);
    if (auto taken = (*pop)->freeze(domain, pos); taken && (changed || !taken->empty()))
      frozen.push_back({domain, pos, std::move(*taken)});
    if (wet) wet->forget(pos);
    if (light::Lighting* lighting = (*lights)->find(domain)) lighting->forget(pos);
    ++unloaded;
  }
  return frozen;
}

void save_frozen(WorldSide& world_side, world::World& world, std::vector<ent::ChunkEntities> frozen) {
  // Each chunk kept is a thing of its own: another chunk's mobs saved say nothing of it.
  ostrel_core::log::LimitedThings& failures = world.save_failures().unloaded_entities;
  std::vector<std::string> keys;
  if (failures.failing() != 0) {
    for (const auto& c : frozen) keys.push_back(chunk_key(c.domain, c.chunk));
  }
  auto saved = save_entities_by_domain(world, std::move(frozen));
  if (saved) {
    for (const auto& key : keys) failures.worked(key, kUnloadTarget, "saving the mobs of unloaded chunks");
    return;
  }
  keys.clear();
  for (const auto& e : saved.error().unwritten) keys.push_back(chunk_key(e.domain, e.chunk));
  // Tried again as the kept chunks leave memory again: rate-limited.
  failures.failed(keys, log::Level::Error, kUnloadTarget,
                  fmt::format("could not save the mobs of unloaded chunks; keeping them: {}",
                              ostrel_core::report(saved.error().error)));
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  for (auto& e : saved.error().unwritten) {
    (*pop)->chunk_loaded(e.domain, e.chunk, std::move(e.entities));
    (*pop)->dirty_chunk(e.domain, e.chunk);
  }
}

}  // namespace

bool near_centre(ChunkPos chunk, ChunkPos centre, std::uint32_t r, std::uint32_t v) {
  const auto gap = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::uint64_t>(std::llabs(std::int64_t{a} - std::int64_t{b}));
  };
  const std::uint64_t dx = gap(chunk.x, centre.x);
  const std::uint64_t dy = gap(chunk.y, centre.y);
  const std::uint64_t dz = gap(chunk.z, centre.z);
  // Past r along one axis is past the disc; within it the squares cannot overflow.
  if (dy > v || dx > r || dz > r) return false;
  return dx * dx + dz * dz <= std::uint64_t{r} * r;
}

void unload_chunks(WorldSide& world_side, Hub& hub, TickState& state, world::World& world,
                   std::uint64_t tick) {
  if (tick % kUnloadScanEvery == 0) rebuild_queue(hub, state, world);
  if (state.unload_queue.empty()) return;
  auto frozen = drain_queue(world_side, hub, state, world);
  if (!frozen.empty()) save_frozen(world_side, world, std::move(frozen));
}

}  // namespace ostrel_server::sim
