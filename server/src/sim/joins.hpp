#pragma once
// Joining and leaving players, once a tick in the "players" phase after the bodies moved: every
// present player's body brought up to date, riders who vanished heard leaving, bodies of absent
// players despawned, newcomers given their stored inventory, their display name and the chunk
// under the spawn, and leavers' dialogs and held containers closed, the leave hook run and their
// inventory saved and forgotten. Players are visited in ascending id order.
//
// Locks: the players map is held once, to copy the records and note the riders; the entity lock
// only for the bodies, never while a leave hook runs (a hook may call entity functions).
//
// A player whose stored row cannot be read is sent away (kicked, "your saved player could not
// be read; the operator has been told") before any join step or hook, with one ERROR naming the
// row: the row is never written, so whatever the player gained would be lost at the leave. Until
// that connection goes the player counts as absent: no body, no join, no leave, nothing saved;
// a new connection is read again. An inventory whose save failed at leave is kept, written again
// on every periodic save tick and by the shutdown flush, and handed back instead of the stored
// row when the player returns first.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entities/mount.hpp"
#include "entities/population.hpp"
#include "identity/identity.hpp"
#include "movement/ent/replicate.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_core::clock {
class Clock;
}

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct Books;
struct ScriptSide;
struct WorldSide;
struct TickState;

using ostrel_core::identity::PlayerUuid;

// What a player whose stored row cannot be read is told as the connection closes.
inline constexpr std::string_view kUnreadablePlayerReason =
    "your saved player could not be read; the operator has been told";

// The reconciliation; the joins list is emptied first.
void join_and_leave(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                    const ostrel_core::clock::Clock& clock, TickState& state, world::World& world,
                    std::uint64_t tick);

// Inventories whose save at leave failed, written again; those written are let go.
void save_kept_inventories(Books& books, world::World& world);

}  // namespace ostrel_server::sim
