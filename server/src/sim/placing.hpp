#pragma once
// The tick's "placing" phase: every queued placement, in queue order, checked before anything is
// taken (what the player carries, what it may build with, reach, where it lands, what is in the
// way, the mods), then debited, written cell by cell and broadcast. Refusals, in check order:
//   "you are not carrying any of that"          no claim, a mask past 27 bits, too few units
//   "that is not something you can build with"  an item material
//   "that is too far away"                      out of reach
//   "that is one piece; it goes down whole or not at all"
//   "this is not flat ground"
//   "that is one piece; ..."                    a whole thing in the plan block
//   "there is already something there"
//   "someone is standing there"
//   the hook's text, or "you cannot build there"
//   "you are not carrying any of that"          the debit took nothing (or part of a cut piece)
// What an edit that fails did not write is credited back; what a placement removes is not.

#include <cstdint>

namespace ostrel_server::transport::endpoint {
struct PlacementRequest;
}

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

inline constexpr std::uint32_t kTopLayer = 0x70381C0;

void place_one(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
               world::World& world, const transport::endpoint::PlacementRequest& request);

// Every queued placement handled once, in queue order.
void run_placements(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                    world::World& world);

}  // namespace ostrel_server::sim
