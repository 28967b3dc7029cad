/*
 * Paces the world by an Accumulator: each pass of the loop measures the time elapsed, runs the
 * steps due and publishes the counters through the shared Control. Steps and shutdown both take
 * the identity registry by try_lock, so another holder never blocks this thread outright. The last
 * flush comes after the loop and before the close, because it writes through the database the open
 * world holds.
 */
#include "start/sim_thread.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "hub/hub.hpp"
#include "session/store.hpp"
#include "tick/accumulator.hpp"
#include "world/world.hpp"

namespace ostrel_server::handle {

namespace {

constexpr std::string_view kSimTarget = "ostrel_server::sim";
constexpr std::chrono::milliseconds kLockPoll{5};

using Registry = ostrel_core::session::registry::IdentityRegistry;

void flush_identities(ostrel_core::persist::WorldDb& db, Registry& registry) {
  // A failure is logged and not returned, so it holds up neither the next step nor the close.
  if (auto flushed = ostrel_core::session::store::flush(db, registry); !flushed) {
    OSTREL_ERROR(kSimTarget, fmt::format("could not store identity changes: {}", flushed.error().message()));
  }
}

// One step: every waiting chunk request answered with nothing, identities flushed when free.
void step(world::World& world, transport::endpoint::Shared& hub) {
  for (auto& request : hub.take_chunk_requests()) {
    // The result is discarded, so one failed reply does not keep the remaining requests from being
    // answered.
    [[maybe_unused]] auto unsent = std::move(request.reply).send(std::nullopt);
  }
  // A held lock skips the flush; the changes wait for a later step or the final flush.
  if (auto registry = hub.identities().try_lock()) flush_identities(world.db(), **registry);
}

}  // namespace

void run_simulation(SimulationInputs in) {
  auto opened = world::World::open(std::move(in.world), in.world_seed);
  if (!opened) {
    OSTREL_ERROR(kSimTarget, fmt::format("could not open the world: {}", opened.error().message()));
    throw std::runtime_error("the world could not be opened");
  }
  world::World world = std::move(*opened);
  world.set_fluids(in.fluids);
  auto& hub = *in.hub;
  auto& control = *in.control;

  ostrel_core::tick::Accumulator clock;
  auto last = std::chrono::steady_clock::now();
  while (!control.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    const auto advance = clock.advance(ostrel_core::tick::Span::of(now - last));
    // Reusing `now` counts the time the steps take toward the next advance.
    last = now;
    // The stop flag is tested before each step: with 5 due and a stop during the second, the other
    // 3 do not run.
    for (std::uint32_t i = 0; i < advance.steps && !control.stop_requested(); ++i) {
      const auto started = std::chrono::steady_clock::now();
      step(world, hub);
      control.note_tick(std::chrono::steady_clock::now() - started);
    }
    control.set_ticks(clock.ticks());
    control.set_dropped(clock.dropped());
    if (advance.steps == 0) std::this_thread::sleep_for(advance.sleep.to_chrono());
  }

  // The console may hold the registry for a moment; a holder that keeps it longer than the
  // wait does not keep the world open.
  const auto give_up = std::chrono::steady_clock::now() + kIdentityWait;
  bool flushed = false;
  for (;;) {
    if (auto registry = hub.identities().try_lock()) {
      flush_identities(world.db(), **registry);
      flushed = true;
      break;
    }
    // Tested after the try, so the lock is tried at least once; 10 s at 5 ms a poll gives about
    // 2000 tries at most.
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kLockPoll);
  }
  if (!flushed) OSTREL_ERROR(kSimTarget, "the identity registry stayed locked; its changes were not stored");
  // Reached even when the flush was given up, so a stuck lock costs the identity changes but not
  // the close.
  if (auto closed = world::World::close(std::move(world)); !closed) {
    const auto lines = ostrel_core::error_chain(closed.error());
    OSTREL_ERROR(kSimTarget, fmt::format("could not close the world: {}", fmt::join(lines, ": ")));
    throw std::runtime_error("the world did not close cleanly");
  }
}

}  // namespace ostrel_server::handle
