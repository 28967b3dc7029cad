#include "sim/entity_phase.hpp"

#include <fmt/format.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "fluid/fluidics.hpp"
#include "fluid/ponds.hpp"
#include "world/solid_chunks.hpp"
#include "sim/bodies.hpp"
#include "sim/loop.hpp"
#include "sim/reach.hpp"
#include "sim/setup.hpp"
#include "sim/tick_state.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
constexpr std::string_view kEntityPhaseTarget = kLoopTarget;

void run_steppers(Sim& sim, TickState& state, world::World& world) {
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> by_source;
  {
    auto pop = sim.world_side.population->read();
    if (!pop) throw std::runtime_error("entity lock");
    for (auto& [source, ids] : (*pop)->owned_by_mod()) {
      auto& out = by_source[source];
      out.reserve(ids.size());
      for (const auto id : ids) out.push_back(id.value);
    }
  }
  if (by_source.empty()) return;
  std::vector<world::ScriptError> failed;
  lend_world(sim.world_side, sim.books, world, [&] { failed = state.source->entity_step(by_source, 1); });
  for (const auto& e : failed) {
    OSTREL_ERROR(kEntityPhaseTarget, fmt::format("entity step failed: {}", e.message()),
                 log::text("mod_id", e.mod_id()));
  }
}

void tick_population(Sim& sim, TickState& state, world::World& world) {
  const auto& terrain = body_terrain(sim, state);
  // The entity lock before the fluid lock, as the bodies take them.
  auto pop = sim.world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  auto ponds = sim.world_side.ponds->read();
  if (!ponds) throw std::runtime_error("fluid lock");
  const fluid::Fluidics dry;
  for (const auto& domain : (*pop)->occupied_domains()) {
    const world::SolidChunks chunks(world, domain);
    const fluid::Fluidics* wet = (*ponds)->find(domain);
    (*pop)->tick(domain, ent::DomainView{chunks, wet ? wet : &dry, terrain});
  }
}

void hear_dismounts(Sim& sim, TickState& state, world::World& world) {
  auto& events = state.roster.dismounts;
  for (auto& e : sim.script_side.entities->take_dismounts()) events.push_back(std::move(e));
  if (events.empty() || !sim.script_side.script) return;
  lend_world(sim.world_side, sim.books, world, [&] {
    for (const auto& e : events) {
      for (const auto& fault : sim.script_side.script->vm().dismounted(e).faulted) {
        OSTREL_ERROR(kEntityPhaseTarget,
                     fmt::format("mod disabled after an on_dismount failure: {}", fault.error.message()),
                     log::text("mod_id", fault.mod_id));
      }
    }
  });
}

}  // namespace

void step_entities(Sim& sim, TickState& state, world::World& world) {
  run_steppers(sim, state, world);
  tick_population(sim, state, world);
  hear_dismounts(sim, state, world);
}

}  // namespace ostrel_server::sim
