#pragma once
// The "unload" phase: every 20th tick the resident chunks that no player of their domain is near
// are queued; every tick at most 32 queued chunks leave memory, and the entities taken out of
// them are written in one storage call.
//
// Near: |dy| <= the vertical view cap + 2 and dx² + dz² <= (the view cap + 2)², each radius at
// most 255 chunks. A queued chunk is looked at again when it is reached: one a player came near
// since the queue was built stays. A chunk with unsaved blocks or fluid stays too, and neither
// counts toward the 32; an unloaded chunk's fluid and light go with it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "world/coords.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct TickState;

struct Books;
struct WorldSide;

inline constexpr std::uint64_t kUnloadScanEvery = 20;
inline constexpr std::size_t kUnloadsPerTick = 32;
inline constexpr std::uint32_t kMaxUnloadRadius = 255;

// A chunk is near a player's centre chunk within `r` chunks horizontally (a disc) and `v`
// vertically.
bool near_centre(ostrel_core::coords::ChunkPos chunk, ostrel_core::coords::ChunkPos centre, std::uint32_t r,
                 std::uint32_t v);

// The phase; the caller marks its lap. A poisoned entity, fluid or lighting lock ends the tick.
// Entities that cannot be saved log "could not save the mobs of unloaded chunks; keeping them:
// {}" and go back into the population, marked changed for a later save.
void unload_chunks(WorldSide& world_side, Hub& hub, TickState& state, world::World& world,
                   std::uint64_t tick);

}  // namespace ostrel_server::sim
