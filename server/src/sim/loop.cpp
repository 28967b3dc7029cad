#include "sim/loop.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "tick/accumulator.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::clock::Duration;
using Moment = ostrel_core::clock::Instant;
using ostrel_core::tick::Span;

constexpr Duration kMaxSleep = std::chrono::milliseconds(50);

// Sleeps until `from` + `d`, never longer than 50 ms; the clock goes on after an interruption.
void sleep_from(const ostrel_core::clock::Clock& clock, Moment from, Duration d) {
  d = std::min(d, kMaxSleep);
  if (d > Duration::zero()) clock.sleep_until(from + d);
}

}  // namespace

LoopEnd run(ControlInner& control, const ostrel_core::clock::Clock& clock, const TickBody& tick) {
  ostrel_core::tick::Accumulator acc;
  // A slow mod or a starved machine falls behind pass after pass: once, then a summary per 10 s.
  // On the process's clock: every reading of `clock` belongs to the loop's schedule.
  log::Limited behind;
  std::uint64_t number = 0;
  Moment last = clock.now();
  while (!control.stop_requested()) {
    if (control.paused()) {
      sleep_from(clock, clock.now(), kMaxSleep);
      last = clock.now();
      continue;
    }
    const Moment now = clock.now();
    const Duration elapsed = ostrel_core::clock::elapsed(last, now);
    last = now;
    const auto pass = acc.advance(Span::of(elapsed));
    if (pass.dropped > 0) {
      behind.failed(log::Level::Warn, kLoopTarget,
                    "simulation fell behind; dropped ticks rather than chasing them",
                    {log::value("dropped", pass.dropped), log::value("total_dropped", acc.dropped()),
                     log::value("tick", acc.ticks())});
      control.set_dropped(acc.dropped());
    }
    if (pass.steps == 0) {
      sleep_from(clock, now, pass.sleep.to_chrono());
      continue;
    }
    for (std::uint32_t i = 0; i < pass.steps; ++i) {
      const Moment start = clock.now();
      tick(number);
      const Duration took = ostrel_core::clock::elapsed(start, clock.now());
      ++number;
      control.note_tick(took);
    }
    control.set_ticks(number);
  }
  OSTREL_INFO(kLoopTarget, "simulation stopped", log::value("ticks", number),
              log::value("dropped", acc.dropped()));
  return {number, acc.dropped()};
}

}  // namespace ostrel_server::sim
