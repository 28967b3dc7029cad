#include "sim/thread.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "sim/loop.hpp"
#include "sim/setup.hpp"

namespace ostrel_server::sim {

namespace {
// The ERROR line of a break, with what broke in place of {}.
constexpr std::string_view kBrokeLine = "the simulation broke and stops the server: {}";
}  // namespace

std::expected<bool, SetupError> run_simulation(Handoff handoff, const Tick& tick,
                                               std::chrono::nanoseconds identity_wait) {
  const std::function<void()> wake_main = handoff.wake_main;
  auto sim = set_up(std::move(handoff));
  if (!sim) return std::unexpected(std::move(sim.error()));
  try {
    run(*sim->control, *sim->clock, [&](std::uint64_t n) {
      tick(*sim, n);
      // Repeating failures' summaries go out as their windows end, also once the failing stops.
      ostrel_core::log::write_due_summaries();
    });
  } catch (const std::exception& e) {
    // A break (a poisoned lock, the world's hand-over broken): said as it happens, the server
    // stopped instead of taking players into a world that no longer ticks, and what the world
    // holds saved rather than lost (it may hold a half-applied step). Then the thread ends as
    // failed, so the stop reports it.
    OSTREL_ERROR(kLoopTarget, fmt::format(fmt::runtime(kBrokeLine), e.what()));
    sim->control->request_stop();
    if (wake_main) wake_main();
    flush_on_shutdown(*sim, identity_wait);
    ostrel_core::log::write_pending_summaries();
    throw;
  }
  const bool flushed = flush_on_shutdown(*sim, identity_wait);
  ostrel_core::log::write_pending_summaries();
  return flushed;
}

std::function<void()> simulation_body(Handoff handoff, Tick tick) {
  auto given = std::make_shared<std::optional<Handoff>>(std::move(handoff));
  return [given, tick = std::move(tick)] {
    if (!*given) return;
    Handoff h = std::move(**given);
    given->reset();
    auto ran = run_simulation(std::move(h), tick);
    if (!ran) throw std::runtime_error(ran.error().message());
    if (!*ran) throw std::runtime_error("the world was not flushed and closed");
  };
}

}  // namespace ostrel_server::sim
