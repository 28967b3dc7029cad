#pragma once
// The tick the thread runs until the full tick pipeline replaces it: nothing is simulated, but a
// running server stays usable. Each tick
//   - answers every waiting chunk request with nothing, so no client waits and the hub's queue
//     never fills;
//   - writes identity changes when no connection holds the registry's lock (never waiting);
//   - advances the time of day;
//   - saves (mod storage, the time of day, containers) every kSaveEvery ticks and on a save
//     request.
// The world is out of its slot for the tick and put back at its end.

#include <cstdint>

#include "sim/setup.hpp"

namespace ostrel_server::sim {

inline constexpr std::uint64_t kSaveEvery = 40;

// A `Tick`. An empty world slot at its start is a broken contract: it throws.
void upkeep_tick(Sim& sim, std::uint64_t tick);

}  // namespace ostrel_server::sim
