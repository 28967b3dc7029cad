#pragma once
// The first half of the "mods" phase: the random-tick handlers, then the join hooks (this tick's
// joins in order), the move hooks (a player who left since the move was recorded is skipped) and
// the tick hook with one step, all while the world is lent to the lease. Each hook's faulted
// mods are logged at ERROR with `mod_id`; the tick goes on.
//
// Every phase that runs mod code (digging, placing, the mods, serving by generating on the tick,
// the player hooks, the entities, the fluid's hooks, ...) names its slowest mod entries: the
// engine times its entries on the tick's clock, and as each phase ends its entries since the
// previous phase are charged to it (charge_mod_hooks, called by end_phase).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel_core::clock {
class Clock;
}
namespace ostrel_server::transport::endpoint {
class Shared;
}
namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

struct Books;
struct ScriptSide;
struct TickState;
struct WorldSide;

void run_mod_hooks(WorldSide& world_side, ScriptSide& script_side, Books& books,
                   transport::endpoint::Shared& hub, TickState& state, world::World& world,
                   std::uint64_t tick);

// The slowest mod entries since the engine's times were last taken (at most kSlowestHooks, each
// that took any time), as listed parts "{mod} {hook}" of `phase`, so that an over-budget tick
// names the mod; the engine's sums then start again. Once every mod's entries have been seen
// and named, this allocates nothing.
inline constexpr std::size_t kSlowestHooks = 3;
void charge_mod_hooks(ScriptSide& script_side, Books& books, std::string_view phase);
// The engine's times dropped unread: what ran outside the tick's phases is none of theirs.
void drop_mod_hook_times(ScriptSide& script_side);
// charge_mod_hooks for `phase`, then `phase` marked as ending now.
void end_phase(ScriptSide& script_side, Books& books, const ostrel_core::clock::Clock& clock,
               std::string_view phase);

// The engine's tick ledger (LuaVm::open_tick): every mod entry of the tick between the two adds
// up in its mod's share; closing it disables the mods past the tick allowance too often (the
// engine logs each) and releases a hoarder that forced collections too often.
void open_mod_tick(ScriptSide& script_side);
void close_mod_tick(ScriptSide& script_side);

}  // namespace ostrel_server::sim
