#pragma once
// The simulation thread's fixed-rate loop: 20 ticks a second, at most 5 run back to back in one
// pass, a larger backlog dropped and counted. The stop flag is read at the top of every pass,
// so a stop set before the first pass runs no tick; the loop never sleeps more than 50 ms.
//
//   owed      pass
//   49 ms     sleep 1 ms
//   120 ms    ticks n, n+1; 20 ms kept
//   7 steps   5 ticks, 2 dropped (WARN), nothing kept
//   paused    sleep 50 ms, nothing runs and the paused time is not owed afterwards

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock.hpp"
#include "hub/control.hpp"

namespace ostrel_server::sim {

inline constexpr std::string_view kLoopTarget = "ostrel_server::sim";

struct LoopEnd {
  std::uint64_t ticks = 0;    // ticks run
  std::uint64_t dropped = 0;  // ticks given up, over the whole run
};

// One tick, given its number (0, 1, 2, ...).
using TickBody = std::function<void(std::uint64_t tick)>;

// Runs until the stop flag is seen, then logs "simulation stopped" with the counts. `clock` gives
// the monotonic time and the sleeps: a test hands in one it steps itself.
LoopEnd run(ControlInner& control, const ostrel_core::clock::Clock& clock, const TickBody& tick);

}  // namespace ostrel_server::sim
