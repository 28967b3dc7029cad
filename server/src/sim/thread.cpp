#include "sim/thread.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "sim/loop.hpp"
#include "sim/setup.hpp"

namespace ostrel_server::sim {

std::expected<Ended, SetupError> run_simulation(Handoff handoff, const Tick& tick,
                                                const ostrel_core::clock::Clock& clock,
                                                std::chrono::nanoseconds identity_wait) {
  auto sim = set_up(std::move(handoff));
  if (!sim) return std::unexpected(std::move(sim.error()));
  Ended ended;
  try {
    run(*sim->control, clock, [&](std::uint64_t n) { tick(*sim, n); });
  } catch (const std::exception& e) {
    // A break: the world may hold a half-applied step, but what it holds is saved rather than
    // lost, and the server stops instead of taking players into a world that no longer ticks.
    ended.broke = e.what();
    OSTREL_ERROR(kLoopTarget, fmt::format(fmt::runtime(kBrokeLine), e.what()));
    sim->control->request_stop();
    if (sim->wake_main) sim->wake_main();
  }
  ended.flushed = flush_on_shutdown(*sim, identity_wait);
  return ended;
}

std::function<void()> simulation_body(Handoff handoff, Tick tick) {
  auto given = std::make_shared<std::optional<Handoff>>(std::move(handoff));
  return [given, tick = std::move(tick)] {
    if (!*given) return;
    Handoff h = std::move(**given);
    given->reset();
    auto ran = run_simulation(std::move(h), tick, ostrel_core::clock::steady());
    if (!ran) throw std::runtime_error(ran.error().message());
    if (ran->broke) throw std::runtime_error(*ran->broke);
    if (!ran->flushed) throw std::runtime_error("the world was not flushed and closed");
  };
}

}  // namespace ostrel_server::sim
