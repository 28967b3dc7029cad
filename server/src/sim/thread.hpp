#pragma once
// The simulation thread's body: set-up, the fixed-rate loop, the shutdown flush. Start-up hands
// it everything in one `Handoff`; nothing of it stays shared except the handles the services
// give out (the hub, the control block, the slots).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "sim/flush.hpp"

namespace ostrel_server::sim {

struct Handoff;
struct SetupError;
struct Sim;

// One tick, with the thread's state and the tick's number.
using Tick = std::function<void(Sim& sim, std::uint64_t tick)>;

// Set-up, then ticks until the stop flag is seen, then the flush, all on the handoff's clock;
// answers whether the flush closed the world. A failed set-up (the float check, an unopenable
// world) runs no tick and no flush and is answered. A tick that throws (a break: a poisoned
// lock, the world's hand-over broken) ends the loop: what broke is logged at ERROR, the stop
// flag set and main woken, the flush saves every store whose lock is sound, and the exception
// goes on, so that the thread ends as failed.
[[nodiscard]] std::expected<bool, SetupError> run_simulation(
    Handoff handoff, const Tick& tick, std::chrono::nanoseconds identity_wait = kIdentityWait);

// The body a ServerThread runs: run_simulation, a failed set-up or a world not flushed and
// closed ending the thread as failed (an exception escapes the body). Copyable, so that a
// std::function holds it; it runs at most once.
std::function<void()> simulation_body(Handoff handoff, Tick tick);

}  // namespace ostrel_server::sim
