#pragma once
// The tick's "edits" phase after the identity flush: plan stamping, the mods' seeds and merges
// turned into writes, those writes applied as operator edits, then the clients' queued edits.
//
// A whole material never shares a block with another whole material, and ground keeps its cells:
//   merge into a block holding a whole material      -> nothing (WARN x, y, z)
//   merge otherwise                                  -> place::writes over the occupied cells
//   whole seed over a whole material in ground,
//     the ground filling the seed's whole shape      -> nothing (WARN x, y, z, material)
//   whole seed over a whole material in ground       -> the old material's cells outside the new
//                                                       shape emptied (ascending), then the shape
//                                                       filled around the ground
//   anything else                                    -> the seed as queued
//
// Every accepted write wakes the fluid at its block, is broadcast in its domain and goes on the
// tick's edited-block list with its domain.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_limit.hpp"
#include "hub/seed.hpp"
#include "proto/records/edit.hpp"

namespace ostrel_server::plans {
class EditQueue;
class Stamps;
}  // namespace ostrel_server::plans
namespace ostrel_server::world {
class ChunkSource;
class World;
}  // namespace ostrel_server::world
namespace ostrel_server::transport::endpoint {
class Shared;
struct SeedRequest;
}  // namespace ostrel_server::transport::endpoint

namespace ostrel_server::sim {

using Hub = transport::endpoint::Shared;

struct Books;
struct WorldSide;
struct TickState;

inline constexpr std::uint32_t kWholeShape = 0x7FFFFFF;

// The block an edit writes: a cell's block is its sub-node divided by 3, rounded down.
ostrel_core::coords::BlockPos block_of(const ostrel_core::proto::Edit& edit);

// Wakes the fluid solver of `domain` at `block`, after a write there. Takes the fluid lock; a
// poisoned one ends the tick.
void touch_fluid(WorldSide& world_side, std::string_view domain, ostrel_core::coords::BlockPos block);

// The writes one queued seed or merge turns into, in order; empty when it writes nothing.
// `rules` tells whole materials apart. A write refused for a whole material is told through
// `lines`, by kind and material.
std::vector<ostrel_core::proto::Edit> seed_writes(world::World& world, world::ChunkSource& source,
                                                  const plans::EditQueue& rules,
                                                  const transport::endpoint::SeedRequest& request,
                                                  ostrel_core::log::LimitedByKey& lines);

// One write of a mod or a plan in `domain`: a refusal logs "an operator edit would not apply: {}"
// at DEBUG; an accepted one wakes the fluid, is broadcast in the domain without a player and is
// listed. What it removed goes to nobody.
void apply_operator_edit(WorldSide& world_side, Hub& hub, TickState& state, world::World& world,
                         std::string_view domain, const ostrel_core::proto::Edit& edit);

// Plan stamping pumped once, then every queued seed and merge, in queue order.
void apply_seeds(WorldSide& world_side, Books& books, plans::Stamps& stamps, Hub& hub, TickState& state,
                 world::World& world);

// The clients' queued edits, each in its player's domain: a refusal logs "rejected an edit: {}"
// with `actor`; an accepted one wakes the fluid, credits the player with what it removed (what
// does not fit is logged at WARN) and is broadcast in the domain with the player's id.
void apply_client_edits(WorldSide& world_side, Hub& hub, TickState& state, world::World& world);

}  // namespace ostrel_server::sim
