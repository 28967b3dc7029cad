#pragma once
// The tick's "digging" phase: every dig in progress, in player order, checked (reach before any
// read of its target, then something left to dig), priced by hardness and brush, passed through
// the mods' dig hooks, and the cells due this tick taken off in crumbling order and credited.
//
//   reach failed                       -> dig stopped, "that is too far away"
//   nothing to dig / unreadable target -> dig stopped silently
//   a hook refused                     -> dig stopped; its text told when not empty
//   the bite cannot be carried         -> dig stopped, "you cannot carry any more", nothing applied
//   the advance finished the dig       -> dig stopped after the bite

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "hub/records.hpp"
#include "proto/records/edit.hpp"
#include "sim/reach.hpp"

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

inline constexpr std::string_view kCannotCarry = "you cannot carry any more";

// Brushes as the dig hooks name them.
inline constexpr std::uint8_t kBrushBlock = 0;
inline constexpr std::uint8_t kBrushSubnode = 1;
inline constexpr std::uint8_t kBrushWhole = 2;
std::string_view brush_name(std::uint8_t brush);

// The edits that take `bite` cells of `cells` (the block of `target`) off in crumbling order,
// from the eye's side; (0, 1, 0) without an eye. Cells empty or of a whole material stay.
std::vector<ostrel_core::proto::Edit> crumble_bite(
    std::uint64_t seed, const Eye& eye, ostrel_core::coords::BlockPos block,
    const ostrel_core::block::Cells& cells,
    const std::map<ostrel_core::material::MaterialId, std::uint32_t>& whole, std::uint32_t bite);

// Every dig in progress walked once.
void run_digs(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
              world::World& world);

}  // namespace ostrel_server::sim
