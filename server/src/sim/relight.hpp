#pragma once
// The relight that closes the "fluid" phase on every tick: each block the tick wrote (edits,
// digs, placements, soaked and washed blocks) and each block a light-affecting fluid entered or
// left is relit in the domain it was written in. Then the tick's light is sent: every chunk whose
// light changed this tick (here, in serving or on arrival) is broadcast once to the players that
// hold it, with its final light, however often it was relit.

#include "sim/tick_state.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct Books;
struct WorldSide;

// Adds the number of listed blocks (repeats included) to ("fluid", "relit") and records the part
// ("fluid", "relight"). The lighting lock is taken before the fluid lock (read), which is let go
// before the broadcast. The list is left as it is: the tick empties it when the next tick starts.
void relight_edits(WorldSide& world_side, Books& books, Hub& hub, const TickState& state,
                   const world::World& world, const ostrel_core::clock::Clock& clock);

}  // namespace ostrel_server::sim
