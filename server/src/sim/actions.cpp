/*
 * Works through what players did since the last tick: punches, key actions, setting changes, chat
 * and dialog events. Each step empties its own hub queue and handles the entries in turn. Apart
 * from setting changes, which go straight to the script VM, entries are offered to mods through a
 * lent hook, and for chat and dialog drops the hook's outcome decides what happens next. Whatever
 * is needed from the player map, the population or the containers is copied out first, so those
 * locks are not held here while a hook runs.
 */
#include "sim/actions.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "containers/containers.hpp"
#include "entities/population.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "services/screens.hpp"
#include "sim/books.hpp"
#include "sim/feet_drop.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace vm = ostrel_core::script::vm;
using ostrel_core::inventory::Stack;

// Shown to the sender when a mod refuses a line without giving a reason.
constexpr std::string_view kRefusedChat = "a mod refused that message";

// A copy of what a punch needs to know about its target, usable after the population lock is gone.
struct Target {
  std::string domain;
  ostrel_core::coords::ChunkPos chunk;
  std::array<float, 3> local{};
  std::optional<ostrel_core::identity::PlayerUuid> owner;
};

// None means there is no population or the entity is gone, and the punch is skipped. A failed lock
// throws instead, and run_punches does not catch it, so the remaining punches of that drain are
// not handled.
std::optional<Target> target_of(WorldSide& world_side, std::uint64_t id) {
  if (!world_side.population) return std::nullopt;
  auto population = world_side.population->read();
  if (!population) throw std::runtime_error("entity lock");
  const ostrel_core::ent::EntityId entity{id};
  const auto* e = (*population)->get(entity);
  if (!e) return std::nullopt;
  Target t{std::string((*population)->domain_of(entity)), e->transform.chunk, e->transform.local,
           std::nullopt};
  if (e->owner) t.owner = e->owner->uuid;
  return t;
}

}  // namespace

// Tests each punch against the server's own positions before mods hear of it. A vanished target, a
// player missing from the map, a different domain or too great a distance ends that punch without
// a hook and without a recorded swing.
void run_punches(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& /*state*/,
                 world::World& world, std::uint64_t tick) {
  for (const auto& punch : hub.drain_punches()) {
    const auto target = target_of(world_side, punch.entity);
    if (!target) continue;
    struct Body {
      std::string domain;
      ostrel_core::coords::ChunkPos chunk;
      std::array<float, 3> local{};
    };
    std::optional<Body> body;
    if (auto players = hub.players()->lock()) {
      if (auto it = (*players)->find(punch.player); it != (*players)->end()) {
        body = Body{it->second.domain, it->second.chunk, it->second.local};
      }
    }
    if (!body) continue;
    // The cast widens the first operand, so the subtraction runs in 64 bits and distant chunks
    // cannot overflow a narrower coordinate type.
    const std::array<std::int64_t, 3> chunks{static_cast<std::int64_t>(target->chunk.x) - body->chunk.x,
                                             static_cast<std::int64_t>(target->chunk.y) - body->chunk.y,
                                             static_cast<std::int64_t>(target->chunk.z) - body->chunk.z};
    // Squared distance in local cells, which spares a square root. The test below is written as a
    // negated <=, so a NaN from a bad position counts as out of reach.
    float d2 = 0.0f;
    for (std::size_t a = 0; a < 3; ++a) {
      // A chunk is 16 blocks of 3 cells, so 48 cells. With the target one chunk ahead at local 2
      // and the player at local 46, the distance is 48 + (2 - 46) = 4. Subtracting chunks before
      // converting to float keeps precision far from the origin.
      const float d = static_cast<float>(chunks[a]) * 48.0f + (target->local[a] - body->local[a]);
      d2 += d * d;
    }
    // Another domain at the same coordinates is as far away as anything can be.
    if (target->domain != body->domain || !(d2 <= kArmReachSquared)) {
      OSTREL_DEBUG(kHandleTarget, "a punch was thrown from further away than an arm reaches",
                   log::text("actor", punch.player.short_form()));
      continue;
    }
    // The first lock was released after the copy, so the player is looked up again and may be gone
    // by now. The swing is stamped before the hook runs, whatever the mods then answer.
    if (auto players = hub.players()->lock()) {
      if (auto it = (*players)->find(punch.player); it != (*players)->end()) it->second.last_swing = tick;
    }
    lent_hook(world_side, script_side, books, world, "on_punch",
              [&](ostrel_core::script::lua_vm::LuaVm& lua) {
                return lua.punch(
                    vm::PunchArgs{.attacker = punch.player, .target = punch.entity, .owner = target->owner});
              });
  }
}

// Hands each action to mods in drained order; the hook's outcome is not used.
void run_actions(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                 world::World& world) {
  for (const auto& action : hub.drain_actions()) {
    lent_hook(world_side, script_side, books, world, "on_action",
              [&](ostrel_core::script::lua_vm::LuaVm& lua) {
                return lua.action(
                    vm::ActionArgs{.player = action.player, .id = action.action, .pressed = action.pressed});
              });
  }
}

// Without a script the queue is still drained and its changes are dropped, so they do not pile up
// for a later one.
void run_setting_changes(ScriptSide& script_side, Hub& hub) {
  for (const auto& change : hub.drain_setting_changes()) {
    if (script_side.script)
      script_side.script->vm().set_player_setting(change.player, change.setting, change.value);
  }
}

// Mods see a line before any player does. If they let it pass it is broadcast under the sender's
// id; if not, only the sender gets a reply, which carries no player id.
void run_chat(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, world::World& world) {
  for (const auto& line : hub.drain_chat()) {
    const auto outcome = lent_hook(world_side, script_side, books, world, "on_chat",
                                   [&](ostrel_core::script::lua_vm::LuaVm& lua) {
                                     return lua.chat(vm::ChatArgs{.player = line.player, .text = line.text});
                                   });
    if (outcome.proceed) {
      hub.broadcast(ostrel_core::proto::server::ChatLine{line.player.bytes, line.text});
    } else {
      hub.push_entity_messages(line.player,
                               {ostrel_core::proto::server::ChatLine{
                                   std::nullopt, outcome.refusal.value_or(std::string(kRefusedChat))}});
    }
  }
}

void run_dialog_events(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                       world::World& world) {
  namespace de = ostrel_core::proto::dialog_event;
  // Gathers the player's changed views into one push, so they are queued together.
  const auto send_views = [&](const ostrel_core::identity::PlayerUuid& player) {
    std::vector<transport::endpoint::EntityMessage> views;
    for (auto& v : hub.view_updates(player)) views.emplace_back(std::move(v));
    hub.push_entity_messages(player, std::move(views));
  };
  for (auto& request : hub.drain_dialog_events()) {
    const auto& player = request.player;
    // Screens sends shape editor cells in world ids, so the cells coming back are turned into
    // runtime ids before a mod sees them. 0 stays 0, and an id the reverse map does not know
    // becomes 1. An identity map needs no work.
    if (auto* chiselled = std::get_if<de::Chiselled>(&request.event)) {
      const auto& map = hub.material_map();
      if (!map.identity) {
        for (auto& cell : chiselled->cells) {
          if (cell == 0) continue;
          auto it = map.reverse.find(cell);
          cell = it == map.reverse.end() ? 1 : it->second;
        }
      }
    }
    if (!script_side.screens) continue;
    // An event for a form with no open record is dropped here, before it can move items or reach a
    // mod. The owner is a copy, so it remains usable whatever the hook does to the record.
    const auto owner = script_side.screens->owner(player, request.form);
    if (!owner) continue;
    // The first container name the player holds, copied under the containers lock because the
    // click below uses it after the lock is released.
    std::optional<std::string> held;
    if (script_side.containers) {
      if (auto g = script_side.containers->state().lock()) {
        auto names = (*g)->held_by(player);
        if (!names.empty()) held = names.front();
      }
    }
    std::optional<Stack> dropped;
    std::optional<DropSpot> last_seen;  // where a drop goes down should the player leave meanwhile
    if (const auto* click = std::get_if<de::Clicked>(&request.event)) {
      // Views are sent only when the hub reports that the click took effect.
      if (hub.click_slot(player, click->view, click->index, static_cast<std::uint8_t>(click->click), held)) {
        send_views(player);
      }
    } else if (std::holds_alternative<de::Closed>(request.event)) {
      // Containers are released first, then the stack on the cursor goes back to the player. Both
      // happen before the mod hears of the close.
      if (script_side.containers) script_side.containers->close_all_held_by(player);
      if (hub.return_held(player)) send_views(player);
    } else if (const auto* drop = std::get_if<de::Dropped>(&request.event)) {
      std::uint32_t mode = 0;                                                  // the whole stack
      if (drop->click == ostrel_core::proto::SlotClick::Right) mode = 2;       // one whole item
      if (drop->click == ostrel_core::proto::SlotClick::ShiftRight) mode = 1;  // one unit
      // The stack leaves the player's hand before the hook, so a mod that takes it cannot leave a
      // second copy behind. With nothing held there is no drop, and the event ends here.
      dropped = hub.take_held(player, mode);
      if (!dropped) continue;
      last_seen = feet_of(hub, player);
    }
    const auto outcome = lent_hook(world_side, script_side, books, world, "on_dialog_event",
                                   [&](ostrel_core::script::lua_vm::LuaVm& lua) {
                                     return lua.dialog_event(vm::DialogEvent{.mod_id = *owner,
                                                                             .form = request.form,
                                                                             .player = player,
                                                                             .event = request.event,
                                                                             .stack = dropped});
                                   });
    if (dropped) {
      // If no mod took the stack it is put back in the player's hand, and whatever untake_held
      // returns as not accepted falls at the player's feet. Views follow in either case, since the
      // hand changed when the drop began.
      if (!outcome.taken) {
        if (auto rest = hub.untake_held(player, *dropped)) {
          drop_at_feet(hub, *world_side.population, player, {std::move(*rest)}, "a dialog drop no mod took",
                       last_seen);
        }
      }
      send_views(player);
    }
    if (std::holds_alternative<de::Closed>(request.event)) script_side.screens->forget(player, request.form);
  }
}

// The order shows to mods: setting changes land before chat and dialog hooks, which already see
// the new values, while punch and action hooks of the same tick still ran with the old ones.
void run_player_hooks(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                      TickState& state, world::World& world, std::uint64_t tick) {
  run_punches(world_side, script_side, books, hub, state, world, tick);
  run_actions(world_side, script_side, books, hub, world);
  run_setting_changes(script_side, hub);
  run_chat(world_side, script_side, books, hub, world);
  run_dialog_events(world_side, script_side, books, hub, world);
}

}  // namespace ostrel_server::sim
