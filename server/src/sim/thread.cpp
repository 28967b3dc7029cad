#include "sim/thread.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "sim/loop.hpp"
#include "sim/setup.hpp"

namespace ostrel_server::sim {

namespace {

using handle::ThreadEnd;

// The ERROR line of a break, with what broke in place of {}.
constexpr std::string_view kBrokeLine = "the simulation broke and stops the server: {}";

// What the exception being handled says; a throw of something that is no std::exception (a
// library's own type, a number) is still said to have happened.
std::string what_broke() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Said as it happens, and the server stopped instead of taking players into a world that no
// longer ticks.
void stop_after_break(const std::string& what, const Control& control,
                      const std::function<void()>& wake_main) {
  OSTREL_ERROR(kLoopTarget, fmt::format(fmt::runtime(kBrokeLine), what));
  if (control) control->request_stop();
  if (wake_main) wake_main();
}

}  // namespace

std::expected<ThreadEnd, SetupError> run_simulation(Handoff handoff, const Tick& tick,
                                                    std::chrono::nanoseconds identity_wait) {
  const std::function<void()> wake_main = handoff.wake_main;
  auto sim = set_up(std::move(handoff));
  if (!sim) return std::unexpected(std::move(sim.error()));
  std::optional<std::string> broke;
  try {
    run(*sim->control, *sim->clock, [&](std::uint64_t n) {
      tick(*sim, n);
      // Repeating failures' summaries go out as their windows end, also once the failing stops.
      ostrel_core::log::write_due_summaries();
    });
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must finish unwinding
  } catch (...) {
    // A break (a poisoned lock, the world's hand-over broken): what the world holds is saved
    // rather than lost (it may hold a half-applied step), and the thread ends as panicked.
    broke = what_broke();
    stop_after_break(*broke, sim->control, wake_main);
  }
  const bool flushed = flush_on_shutdown(*sim, identity_wait);
  ostrel_core::log::write_pending_summaries();
  if (broke) return ThreadEnd::Panicked;
  return flushed ? ThreadEnd::Clean : ThreadEnd::Unfinished;
}

std::function<ThreadEnd()> simulation_body(Handoff handoff, Tick tick) {
  auto given = std::make_shared<std::optional<Handoff>>(std::move(handoff));
  return [given, tick = std::move(tick)] {
    if (!*given) return ThreadEnd::Clean;
    Handoff h = std::move(**given);
    given->reset();
    const Control control = h.control;
    const std::function<void()> wake_main = h.wake_main;
    try {
      auto ran = run_simulation(std::move(h), tick);
      if (ran) return *ran;
      // Set-up has logged its failure, stopped the server and woken main.
      return ran.error().kind == SetupErrorKind::NotIeeeMode ? ThreadEnd::Panicked : ThreadEnd::Unfinished;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      stop_after_break(what_broke(), control, wake_main);
      return ThreadEnd::Panicked;
    }
  };
}

}  // namespace ostrel_server::sim
