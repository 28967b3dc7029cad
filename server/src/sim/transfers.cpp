/*
 * Carries out the queued moves of entities between domains, one request at a time. Each passes
 * through lookup, landing place, destination chunk, script hooks and the move itself, and the
 * first step that fails drops that request while the loop goes on to the next. Nothing about the
 * entity is changed here until both hooks agreed. Because the hooks run with no entity lock held,
 * the entity is looked up again before it is written.
 */
#include "sim/transfers.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "entities/access.hpp"
#include "entities/population.hpp"
#include "hub/parts.hpp"
#include "hub/presence.hpp"
#include "movement/ent/component.hpp"
#include "sim/abilities.hpp"
#include "sim/books.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::ent::component::Transform;

struct Mover {
  std::string from;                       // the entity's domain now
  std::optional<ent::PlayerUuid> player;  // whose body it is, if a player's
};

// None for a stale entity or a poisoned entity lock.
std::optional<Mover> mover_of(WorldSide& world_side, ent::EntityId id) {
  auto pop = world_side.population->read();
  if (!pop) return std::nullopt;
  // Checked before the domain is asked for, so domain_of sees only a live id.
  if ((*pop)->get(id) == nullptr) return std::nullopt;
  // The name is copied into a string because it is used after the read lock is released.
  Mover m{std::string((*pop)->domain_of(id)), std::nullopt};
  // The player is found by walking the player-to-body map; an entity that is no player's body
  // leaves `player` empty.
  for (const auto& [player, body] : (*pop)->players()) {
    if (body == id) {
      m.player = player;
      break;
    }
  }
  return m;
}

// The place a transfer lands on; none outside the world or not finite.
std::optional<Transform> landing(const std::array<double, 3>& at) {
  // Tested before the conversion, so no NaN or infinity reaches from_world.
  for (const double v : at) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  const Transform t = Transform::from_world(at[0], at[1], at[2]);
  // Both end chunks are inside the world; one past either on any axis refuses the place.
  for (const std::int32_t c : {t.chunk.x, t.chunk.y, t.chunk.z}) {
    if (c < ent::kFirstChunk || c > ent::kLastChunk) return std::nullopt;
  }
  return t;
}

// The two hooks, exit then enter; false when one refused.
bool hooks_allow(ScriptSide& script_side, std::uint64_t entity, const std::string& from,
                 const std::string& to) {
  // Without a script host there is no hook to refuse, so the transfer goes ahead.
  if (!script_side.script) return true;
  auto& vm = script_side.script->vm();
  const auto exit = vm.run_domain_hook("on_domain_exit", "ostrel.domain_exiters", entity, from, to);
  log_faults("on_domain_exit", exit);
  // Returns before the enter hook, so a refused exit is never followed by an enter.
  if (!exit.proceed) return false;
  const auto enter = vm.run_domain_hook("on_domain_enter", "ostrel.domain_enterers", entity, from, to);
  log_faults("on_domain_enter", enter);
  return enter.proceed;
}

// False when the entity went meanwhile (a hook despawned it) or the lock is poisoned.
bool move_entity(WorldSide& world_side, ent::EntityId id, const std::string& to, const Transform& place,
                 bool body) {
  auto pop = world_side.population->write();
  // The earlier lookup no longer counts: the lock was released while the hooks ran.
  if (!pop || (*pop)->get(id) == nullptr) return false;
  (*pop)->set_domain(id, to);
  auto* e = (*pop)->get_mut(id);
  e->transform = place;
  e->velocity = {};
  // Marks the destination chunk changed so that unloading writes it with the newcomer; a player's
  // body is left out of this.
  if (!body) (*pop)->dirty_chunk(to, place.chunk);
  return true;
}

// Brings the player's record in line with the body already moved. The inner block ends the players
// lock before the roster is touched, and a player with no record returns before that.
void move_record(Hub& hub, TickState& state, const ent::PlayerUuid& player, const std::string& to,
                 const Transform& place) {
  {
    auto players = transport::endpoint::presence_of(hub).players()->lock();
    if (!players) return;
    auto it = (*players)->find(player);
    if (it == (*players)->end()) return;
    auto& rec = it->second;
    rec.domain = to;
    rec.chunk = place.chunk;
    rec.local = place.local;
    rec.velocity = {};
  }
  // Clears the last reported feet block, which belongs to the domain just left.
  if (auto it = state.roster.motion.find(player); it != state.roster.motion.end()) it->second.feet.reset();
}

}  // namespace

void run_transfers(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                   world::World& world) {
  for (const auto& request : script_side.entities->take_transfers()) {
    const auto mover = mover_of(world_side, request.entity);
    // Looked up afresh for each request, so with two requests to the same domain for one entity,
    // the second finds it already there and is dropped.
    if (!mover || mover->from == request.domain) continue;
    const auto place = landing(request.position);
    if (!place) continue;
    if (!world.is_sparse(request.domain)) {
      // Done before the hooks, so scripts are not told of a move whose chunk could not be made.
      if (auto reached = world.chunk(request.domain, place->chunk, *state.source); !reached) {
        log_abandoned_transfer(books, request.domain, reached.error());
        continue;
      }
    }
    if (!hooks_allow(script_side, request.entity.value, mover->from, request.domain)) continue;
    if (!move_entity(world_side, request.entity, request.domain, *place, mover->player.has_value())) continue;
    if (mover->player) move_record(hub, state, *mover->player, request.domain, *place);
  }
}

}  // namespace ostrel_server::sim
