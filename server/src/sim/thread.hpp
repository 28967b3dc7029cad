#pragma once
// The simulation thread's body: set-up, the fixed-rate loop, the shutdown flush. Start-up hands
// it everything in one `Handoff`; nothing of it stays shared except the handles the services
// give out (the hub, the control block, the slots).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "sim/flush.hpp"

namespace ostrel_server::sim {

struct Handoff;
struct SetupError;
struct Sim;

// One tick, with the thread's state and the tick's number.
using Tick = std::function<void(Sim& sim, std::uint64_t tick)>;

// How a run that got through set-up ended.
struct Ended {
  bool flushed = false;              // the flush wrote the world and closed it
  std::optional<std::string> broke;  // what broke, when a tick ended the loop by throwing

  bool clean() const { return flushed && !broke; }
};

// The ERROR line of a break, with what broke in place of {}.
inline constexpr std::string_view kBrokeLine = "the simulation broke and stops the server: {}";

// Set-up, then ticks until the stop flag is seen, then the flush. A tick that throws (a poisoned
// lock, a broken hand-over of the world) ends the loop: what broke is logged at ERROR, the stop
// flag is set and main woken, and the flush still saves every store whose lock is sound. A
// failed set-up (the float check, an unopenable world) runs no tick and no flush and is answered.
[[nodiscard]] std::expected<Ended, SetupError> run_simulation(
    Handoff handoff, const Tick& tick, const ostrel_core::clock::Clock& clock,
    std::chrono::nanoseconds identity_wait = kIdentityWait);

// The body a ServerThread runs: run_simulation on the process's clock, a failed set-up, a break
// or a world not flushed and closed ending the thread as failed (an exception escapes the body).
// Copyable, so that a std::function holds it; it runs at most once.
std::function<void()> simulation_body(Handoff handoff, Tick tick);

}  // namespace ostrel_server::sim
