#include "sim/thread.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "sim/loop.hpp"
#include "sim/setup.hpp"

namespace ostrel_server::sim {

std::expected<bool, SetupError> run_simulation(Handoff handoff, const Tick& tick,
                                               const ostrel_core::clock::Clock& clock,
                                               std::chrono::nanoseconds identity_wait) {
  auto sim = set_up(std::move(handoff));
  if (!sim) return std::unexpected(std::move(sim.error()));
  run(*sim->control, clock, [&](std::uint64_t n) { tick(*sim, n); });
  return flush_on_shutdown(*sim, identity_wait);
}

std::function<void()> simulation_body(Handoff handoff, Tick tick) {
  auto given = std::make_shared<std::optional<Handoff>>(std::move(handoff));
  return [given, tick = std::move(tick)] {
    if (!*given) return;
    Handoff h = std::move(**given);
    given->reset();
    auto ran = run_simulation(std::move(h), tick, ostrel_core::clock::steady());
    if (!ran) throw std::runtime_error(ran.error().message());
    if (!*ran) throw std::runtime_error("the world was not flushed and closed");
  };
}

}  // namespace ostrel_server::sim
