#include "sim/arrivals.hpp"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "fluid/glowing.hpp"
#include "persist/rows/entity_rows.hpp"
#include "sim/books.hpp"
#include "sim/loop.hpp"
#include "sim/world_side.hpp"
#include "world/save_failures.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::coords::ChunkPos;

constexpr std::string_view kArrivalsTarget = kLoopTarget;

// Stored entities for the chunks the population does not hold yet; rows that cannot be read are
// left out and kept by the loader. A chunk whose load fails (the database) stays not taken in,
// so its stored rows are never written over.
void take_in_entities(WorldSide& world_side, world::World& world, const std::string& domain,
                      const std::vector<ChunkPos>& arrived) {
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  log::Limited& failures = world.save_failures().entity_loads;
  bool loaded = false;
  bool failed = false;
  for (const ChunkPos pos : arrived) {
    if ((*pop)->is_loaded(domain, pos)) continue;
    auto stored = sqlclock::timed(world.calls(), "load entities", [&] {
      return ostrel_core::persist::entity_rows::load_chunk_entities_in(world.db(), domain, pos);
    });
    if (!stored) {
      failures.failed(
          log::Level::Error, kArrivalsTarget,
          fmt::format("could not load the entities for a chunk: {}", ostrel_core::report(stored.error())),
          {log::text("domain", domain), log::value("pos", pos)});
      failed = true;
      continue;
    }
    loaded = true;
    (*pop)->chunk_loaded(domain, pos, std::move(*stored));
  }
  if (loaded && !failed) failures.cleared(kArrivalsTarget, "loading stored entities");
}

// Stored fluid for the chunks the domain's fluid state does not know yet, in every domain.
void take_in_fluid(WorldSide& world_side, Books& books, world::World& world, const std::string& domain,
                   const std::vector<ChunkPos>& arrived) {
  auto ponds = world_side.ponds->write();
  if (!ponds) return;
  fluid::Fluidics& state = (*ponds)->of(domain);
  for (const ChunkPos pos : arrived) {
    if (state.is_loaded(pos)) continue;
    auto stored = world.load_fluid(domain, pos);
    // Each chunk its own limit: another chunk's fluid loading says nothing of this one.
    auto& limits = books.limits->arrival_fluid;
    if (!stored) {
      limits.failed(
          chunk_key(domain, pos), log::Level::Error, kArrivalsTarget,
          fmt::format("could not load the fluid for a chunk: {}", ostrel_core::report(stored.error())),
          {log::text("domain", domain), log::value("pos", pos)});
      continue;
    }
    if (limits.failing() != 0) {
      limits.cleared(chunk_key(domain, pos), kArrivalsTarget,
                     fmt::format("loading the fluid of the chunk at {} in domain `{}`",
                                 ostrel_core::coords::debug_string(pos), domain));
    }
    state.chunk_loaded(pos, stored->value_or(world::FluidLayer()), domain, world);
  }
}

}  // namespace

void adopt_arrived(WorldSide& world_side, Books& books, world::World& world,
                   const ostrel_core::clock::Clock& clock) {
  for (const std::string& domain : world.resident_domains()) {
    const std::vector<ChunkPos> arrived = world.take_arrived(domain);
    if (arrived.empty()) continue;
    books.phases.count("light", "arrived", arrived.size());

    Instant t = clock.now();
    take_in_entities(world_side, world, domain, arrived);
    Instant t2 = clock.now();
    books.phases.add_part("light", "entities", t2 - t, true);
    take_in_fluid(world_side, books, world, domain, arrived);
    t = clock.now();
    books.phases.add_part("light", "fluid load", t - t2, true);

    auto lights = world_side.lights->write();
    if (!lights) throw std::runtime_error("lighting lock");
    light::Lighting& lighting = (*lights)->of(domain);
    std::set<ChunkPos> changed;
    {
      auto ponds = world_side.ponds->read();
      const light::Dry dry;
      const fluid::Fluidics* wet = ponds ? (*ponds)->find(domain) : nullptr;
      const light::Glowing& glow = wet ? static_cast<const light::Glowing&>(*wet) : dry;
      const Instant start = clock.now();
      std::uint64_t lit = 0;
      for (const ChunkPos pos : arrived) {
        if (lighting.layer(pos)) continue;
        if (lit > 0) {
          const Nanos elapsed = clock.now() - start;
          if (elapsed + elapsed / static_cast<Nanos::rep>(lit) > kArrivalLightBudget) {
            world.space_of(domain).arrived.push_back(pos);  // lit on a later tick
            continue;
          }
        }
        for (const ChunkPos c : lighting.chunk_loaded_with_fluid(domain, world, pos, glow)) changed.insert(c);
        ++lit;
      }
      t2 = clock.now();
      books.phases.add_part("light", "relight", t2 - t, true);
    }
    // Sent with the rest of the tick's light, once per chunk, after the relight.
    (*lights)->to_send(domain, changed);
    books.phases.add_part("light", "broadcast", clock.now() - t2, true);
  }
}

}  // namespace ostrel_server::sim
