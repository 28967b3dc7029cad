#pragma once
// The simulation thread's body: set-up, the fixed-rate loop, the shutdown flush. Start-up hands
// it everything in one `Handoff`; nothing of it stays shared except the handles the services
// give out (the hub, the control block, the slots).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "sim/flush.hpp"
#include "sim/thread_end.hpp"

namespace ostrel_server::sim {

struct Handoff;
struct SetupError;
struct Sim;

// One tick, with the thread's state and the tick's number.
using Tick = std::function<void(Sim& sim, std::uint64_t tick)>;

// Set-up, then ticks until the stop flag is seen, then the flush, all on the handoff's clock.
// Answers how the thread ended: Clean when the flush closed the world, Unfinished when it did
// not (the flush logged what it could not write). A failed set-up (the float check, an
// unopenable world) runs no tick and no flush and is answered. A tick that throws, whatever it
// throws (a break: a poisoned lock, the world's hand-over broken), ends the loop: what broke is
// logged at ERROR, the stop flag set and main woken, the flush saves every store whose lock is
// sound, and the answer is Panicked.
[[nodiscard]] std::expected<handle::ThreadEnd, SetupError> run_simulation(
    Handoff handoff, const Tick& tick, std::chrono::nanoseconds identity_wait = kIdentityWait);

// The body a ServerThread runs (spawn_judged): run_simulation's answer; a failed float check is
// Panicked (the thread cannot simulate at all), an unopenable world Unfinished. Whatever escapes
// (a throw outside the ticks) is logged as a break, stops the server and is Panicked. Copyable,
// so that a std::function holds it; it runs at most once.
std::function<handle::ThreadEnd()> simulation_body(Handoff handoff, Tick tick);

}  // namespace ostrel_server::sim
