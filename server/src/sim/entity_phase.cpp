/*
 * Runs one tick of entity work in a fixed order: mod steppers first, then movement, then dismount
 * hooks. Movement therefore sees whatever the steppers changed, and the hooks run on the positions
 * movement left. Scripts get the world through lend_world, and each step takes the locks it needs
 * itself and drops them before the next begins. A lock that cannot be taken throws and ends the
 * phase there, while a failing mod is only logged.
 */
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
#include "sim/bodies.hpp"
#include "sim/books.hpp"
#include "sim/loop.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/solid_chunks.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
constexpr std::string_view kEntityPhaseTarget = kLoopTarget;

void run_steppers(WorldSide& world_side, Books& books, TickState& state, world::World& world) {
  // Without a stepper, no list of every entity by its mod.
  if (!state.source || state.source->entity_steppers().empty()) return;
  // The ids are copied out as plain numbers so that the read lock can end with the inner block,
  // before entity_step runs. Calling the steppers inside that block would run scripts under the
  // entity lock.
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> by_source;
  {
    auto pop = world_side.population->read();
    if (!pop) throw std::runtime_error("entity lock");
    for (auto& [source, ids] : (*pop)->owned_by_mod()) {
      auto& out = by_source[source];
      out.reserve(ids.size());
      for (const auto id : ids) out.push_back(id.value);
    }
  }
  if (by_source.empty()) return;
  std::vector<world::ScriptError> failed;
  // Errors are collected inside the lend and logged once it has ended.
  lend_world(world_side, books, world, [&] { failed = state.source->entity_step(by_source, 1); });
  for (const auto& e : failed) {
    OSTREL_ERROR(kEntityPhaseTarget, fmt::format("entity step failed: {}", e.message()),
                 log::text("mod_id", e.mod_id()));
  }
}

void tick_population(WorldSide& world_side, TickState& state, world::World& world) {
  const auto& terrain = body_terrain(world_side, state);
  // The entity lock before the fluid lock, as the bodies take them.
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  auto ponds = world_side.ponds->read();
  if (!ponds) throw std::runtime_error("fluid lock");
  // Stands in for a domain that has no fluid state, so the view handed to tick always refers to a
  // real object. It must outlive the loop.
  const fluid::Fluidics dry;
  for (const auto& domain : (*pop)->occupied_domains()) {
    const world::SolidChunks chunks(world, domain);
    const fluid::Fluidics* wet = (*ponds)->find(domain);
    (*pop)->tick(domain, ent::DomainView{chunks, wet ? wet : &dry, terrain});
  }
}

void hear_dismounts(WorldSide& world_side, ScriptSide& script_side, Books& books, TickState& state,
                    world::World& world) {
  auto& events = state.roster.dismounts;
  // The queue is emptied into the roster even when no script is loaded, and goes behind the
  // dismounts already listed there.
  for (auto& e : script_side.entities->take_dismounts()) events.push_back(std::move(e));
  if (events.empty() || !script_side.script) return;
  lend_world(world_side, books, world, [&] {
    for (const auto& e : events) {
      for (const auto& fault : script_side.script->vm().dismounted(e).faulted) {
        OSTREL_ERROR(kEntityPhaseTarget,
                     fmt::format("mod disabled after an on_dismount failure: {}", fault.error.message()),
                     log::text("mod_id", fault.mod_id));
      }
    }
  });
}

}  // namespace

void step_entities(WorldSide& world_side, ScriptSide& script_side, Books& books, TickState& state,
                   world::World& world) {
  run_steppers(world_side, books, state, world);
  tick_population(world_side, state, world);
  hear_dismounts(world_side, script_side, books, state, world);
}

}  // namespace ostrel_server::sim
