/*
 * Takes the use requests queued in the hub and turns each into at most two script hook calls.
 * use_one works out a pending refusal from the held item, lets entity_hit trace the player's
 * present aim, and last looks at the cell named in the request. Both hooks run through lent_hook,
 * which is given the world; an outcome that ends the use goes to answer.
 */
#include "sim/uses.hpp"

#include <optional>
#include <string>

#include "hub/hub.hpp"
#include "lease/lease_shared.hpp"
#include "movement/phys/voxels.hpp"
#include "sim/books.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace vm = ostrel_core::script::vm;
using transport::endpoint::UseRequest;

constexpr std::string_view kNothingSelected = "nothing selected to build with";
constexpr std::string_view kNotBuildable = "that is not something you can build with";

void answer(Hub& hub, const ostrel_core::identity::PlayerUuid& player, const vm::HookOutcome& outcome,
            std::optional<std::string_view> pending) {
  // A hook that stops the use with no refusal set is not silent: the pending message below is
  // still told. Only a refusal that is present but empty ends without a word.
  if (!outcome.proceed && outcome.refusal) {
    if (!outcome.refusal->empty()) hub.tell(player, *outcome.refusal);
    return;
  }
  if (pending) hub.tell(player, std::string(*pending));
}

std::optional<ostrel_core::sight::LookedEntity> entity_hit(
    WorldSide& world_side, Hub& hub, const world::World& world, const UseRequest& request,
    const std::string& domain, const ostrel_core::phys::voxels::Terrain& terrain) {
  const auto aim = hub.player_aim(request.player);
  if (!aim || !world_side.population) return std::nullopt;
  lease::Viewer viewer{.domain = domain,
                       .chunk = aim->chunk,
                       .feet = aim->feet,
                       .eye = aim->eye,
                       .yaw = aim->yaw,
                       .pitch = aim->pitch,
                       .player = request.player};
  // This read guard lasts until the function returns. The hit is handed back by value, so the
  // entity hook in use_one runs after the guard is gone.
  auto population = world_side.population->read();
  if (!population) return std::nullopt;
  auto hit = lease::aim(world, &**population, terrain, viewer);
  if (!hit) return std::nullopt;
  if (const auto* e = std::get_if<ostrel_core::sight::LookedEntity>(&*hit)) return *e;
  return std::nullopt;
}

}  // namespace

void use_one(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
             world::World& world, const UseRequest& request) {
  const auto& player = request.player;
  const auto domain = hub.player_domain(player);
  if (!domain) return;
  const auto held = hub.hands_of(player).first;
  std::optional<std::string_view> pending;
  if (!held) {
    pending = kNothingSelected;
  } else if (hub.item_materials().contains(held->material)) {
    pending = kNotBuildable;
  }

  const auto terrain = ostrel_core::phys::voxels::Terrain::of(
      std::vector<MaterialId>(world_side.lease.terrain().begin(), world_side.lease.terrain().end()), {});
  if (const auto hit = entity_hit(world_side, hub, world, request, *domain, terrain)) {
    const auto outcome = lent_hook(
        world_side, script_side, books, world, "on_use_entity", [&](ostrel_core::script::lua_vm::LuaVm& lua) {
          return lua.use_entity(vm::UseEntityArgs{
              .player = player, .target = hit->entity.value, .owner = hit->owner, .held = held});
        });
    // Proceeding does not end the use: the code below goes on to the block hook, so one request
    // can reach both. A refusal skips it, whatever cell was requested.
    if (!outcome.proceed) return answer(hub, player, outcome, pending);
  }

  // The cell stays empty when the request names no target, and on_use still runs, with neither
  // reach nor chunk checked.
  vm::UseBlockArgs args{.player = player, .domain = *domain, .held = held, .cell = std::nullopt};
  if (request.target) {
    const auto target = *request.target;
    if (!in_reach(hub.player_eye(player), target)) {
      hub.tell(player, std::string(kTooFar));
      return;
    }
    auto chunk = world.chunk(*domain, target.chunk(), *state.source);
    // A missing chunk and a cell without a value both read as 0, the same as material 0. Such a
    // target does not reach on_use; the player hears at most the pending refusal.
    const MaterialId material = chunk ? (*chunk)->get_subnode(target).value_or(0) : 0;
    if (material == 0) {
      if (pending) hub.tell(player, std::string(*pending));
      return;
    }
    args.cell = vm::UsedCell{target.x, target.y, target.z, material};
  }
  const auto outcome =
      lent_hook(world_side, script_side, books, world, "on_use",
                [&](ostrel_core::script::lua_vm::LuaVm& lua) { return lua.use_block(args); });
  answer(hub, player, outcome, pending);
}

void run_uses(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
              world::World& world) {
  for (const UseRequest& request : hub.drain_uses())
    use_one(world_side, script_side, books, hub, state, world, request);
}

}  // namespace ostrel_server::sim
