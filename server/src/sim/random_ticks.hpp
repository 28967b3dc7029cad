#pragma once
// The random-tick pass: three blocks of each visited resident overworld chunk, offered to the
// mods when their material has a random-tick handler. At most 512 chunks are visited a tick; with
// more resident, each pass goes on after the last chunk the pass before visited (ascending x, y, z,
// wrapping), so no chunk starves. Other domains get no random ticks.
//
//   resident (sorted)   last visited      visited this tick
//   <= 512 chunks       any               all, from the first
//   513: c0 .. c512     none              c0 .. c511
//   513: c0 .. c512     c511              c512, c0 .. c510

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "script/vm.hpp"
#include "world/coords.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

inline constexpr std::size_t kRandomTickChunks = 512;

// The entries of one pass, in visiting order, before any handler runs. A whole or partial block
// of a material in `materials` (ascending) gives an entry; air, mixed blocks and other materials
// give none. An empty set reads no block. `last` is where the previous pass stopped, and becomes
// where this one stopped.
std::vector<ostrel_core::script::vm::RandomTickEvent> random_tick_entries(
    const world::World& world, std::span<const std::uint16_t> materials, std::uint64_t tick,
    std::optional<ostrel_core::coords::ChunkPos>& last);

}  // namespace ostrel_server::sim
