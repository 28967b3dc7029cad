#pragma once
// What digging, placing and uses share: the one reach rule, and a mod hook run with the world
// lent to the lease slot (taken back before the tick goes on), its faulted mods logged.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "presentation/atmosphere.hpp"
#include "script/vm.hpp"
#include "world/coords.hpp"

namespace ostrel_server::world {
class World;
}
namespace ostrel_core::script::lua_vm {
class LuaVm;
}

namespace ostrel_server::sim {

struct Books;
struct ScriptSide;
struct WorldSide;

inline constexpr std::string_view kHandleTarget = "ostrel_server::handle";
inline constexpr double kReachSquared = 342.25;  // 18.5 cells
inline constexpr std::string_view kTooFar = "that is too far away";

using Eye = std::optional<std::pair<ostrel_core::coords::ChunkPos, ostrel_core::atmosphere::Vec3f>>;

// The squared distance in cells from the eye (chunk x 48 + local) to the target cell's centre
// is at most 342.25; a player without an eye is not held to it.
bool in_reach(const Eye& eye, ostrel_core::coords::SubNodePos target);

// One ERROR line per faulted mod: "mod disabled after an on_{hook} failure: {}" with `mod_id`.
void log_faults(std::string_view hook, const ostrel_core::script::vm::HookOutcome& outcome);

// fn() with the world lent to the lease, taken back after it, also when fn throws. A world that
// does not come back ends the thread ("the world lease is poisoned", "the world was lent and did
// not come back") and sets `books.world_lost`: `world` is then moved from.
void lend_world(WorldSide& world_side, Books& books, world::World& world, const std::function<void()>& fn);

// fn(LuaVm&) answering a HookOutcome, run with the world lent to the lease; its faults logged
// under `hook`. Without a script engine the hook goes ahead.
ostrel_core::script::vm::HookOutcome lent_hook(
    WorldSide& world_side, ScriptSide& script_side, Books& books, world::World& world, std::string_view hook,
    const std::function<ostrel_core::script::vm::HookOutcome(ostrel_core::script::lua_vm::LuaVm&)>& fn);

}  // namespace ostrel_server::sim
