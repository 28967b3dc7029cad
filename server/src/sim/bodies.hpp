#pragma once
// Player bodies, the first half of the "players" phase: bodies that overlap are pushed apart,
// then each player's body takes this tick's input and moves one tick (or its mount carries it),
// its submersion, fall and pose are updated, it is re-based into the chunk it stands in and a
// move event is listed when its feet block changed; last, chunks a body met that had left
// memory are reloaded from storage.
//
// Locks: the entity lock (write) and the fluid lock (read) are held across the bodies; the
// players map only briefly per body, to read its record and to write its body back, so that
// connection tasks never wait for the whole step. A record removed meanwhile stays gone.
//
// A poisoned players map stops no thread: no body moves, and the joins step sends every known
// player through the leave, saving their inventories.
//
// Facing: the record keeps yaw and pitch in turns; a body faces yaw x -2pi, pitch x 2pi radians.

#include <array>
#include <cstdint>
#include <optional>

#include "movement/phys.hpp"
#include "movement/phys/voxels.hpp"
#include "proto/records/entity.hpp"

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
struct TickState;

// A player's movement settings as the step uses them.
struct Settings {
  ostrel_core::phys::MoveTuning tuning;
  ostrel_core::phys::Gait gait = ostrel_core::phys::Gait::Walk;
  bool may_fly = false;
};

// The settings a mod set (none: speed 1, gravity 1, fly off, operator_fly and sprint on) with
// speed held to 0..=16 and gravity to 0..=4 (not finite: 1), applied to the gait and fly flag
// the intent asks for.
Settings resolve_settings(const std::optional<ostrel_core::proto::AbilitiesDef>& set, bool op,
                          ostrel_core::phys::Gait gait, bool fly);

// 3 while digging; riding: 3 within 7 ticks of a swing, else 0; else 3 within 7 ticks of a
// swing, 5 in the sneaking gait, and by horizontal speed 0 (below 0.0645 cells a tick), 1, or 2
// (above 0.645).
std::uint8_t pose_of(bool digging, bool riding, std::optional<std::uint64_t> last_swing, std::uint64_t tick,
                     ostrel_core::phys::Gait gait, const ostrel_core::phys::Vec3& velocity);

// What bodies and entities walk through and the floors' grip, made on first use.
const ostrel_core::phys::voxels::Terrain& body_terrain(const WorldSide& world_side, TickState& state);

// The bodies half of the players phase.
void move_bodies(WorldSide& world_side, Books& books, Hub& hub, TickState& state, world::World& world,
                 std::uint64_t tick);

}  // namespace ostrel_server::sim
