#pragma once
// The tick's "player hooks" phase: the players' punches, actions, setting changes and chat lines
// and dialog events queued since the last tick, handed to the mods in that order.
//   punch: a live target in the puncher's domain within 13.5 cells of the puncher's body sets
//          the last swing and runs on_punch; any other is dropped (a far one with a DEBUG line)
//   chat:  allowed -> every player, with its sender; refused -> only the speaker, as the
//          refusal text or "a mod refused that message"

#include <cstdint>

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct Books;
struct ScriptSide;
struct WorldSide;
struct TickState;

inline constexpr float kArmReachSquared = 182.25f;  // 13.5 cells

void run_punches(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                 world::World& world, std::uint64_t tick);
void run_actions(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, world::World& world);
void run_setting_changes(ScriptSide& script_side, Hub& hub);
void run_chat(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, world::World& world);
// Events of dialogs the player has open, to the mod that opened each; any other is dropped.
//   clicked:  the click applied to the player's slots first
//   closed:   held containers closed and the cursor returned first; the record dropped after
//   dropped:  what the click takes off the cursor (nothing: no hook); back unless the hook
//             answers true
//   chiselled: world material ids read as this run's (an unknown one as 1)
void run_dialog_events(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                       world::World& world);

// All of the above, in order.
void run_player_hooks(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                      TickState& state, world::World& world, std::uint64_t tick);

}  // namespace ostrel_server::sim
