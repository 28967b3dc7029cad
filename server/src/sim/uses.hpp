#pragma once
// Uses, after the placements in the "placing" phase: each queued use goes to the entity-use hook
// when the player looks straight at an entity, then (unless that hook refused) to the block-use
// hook. Nothing here changes the world. One rule turns a hook's answer into a message:
//   refused with a text      -> the text
//   refused with ""          -> nothing
//   otherwise                -> the pending build refusal, if any ("nothing selected to build
//                               with" with an empty hand, "that is not something you can build
//                               with" holding an item)

#include <cstdint>

namespace ostrel_server::transport::endpoint {
struct UseRequest;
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

void use_one(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
             world::World& world, const transport::endpoint::UseRequest& request);

// Every queued use handled once, in queue order.
void run_uses(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
              world::World& world);

}  // namespace ostrel_server::sim
