#pragma once
// A clock for the tick's tests: every reading returns the time and then moves it on, by the
// first of `next` (which it drops) or else by `step`. With `step` 0 and `next` empty time
// stands still, so no budget of the tick ever runs out; a test that counts laps or fills a
// budget sets the steps it means. `on_read` runs before each reading, to look at what happened
// since the last one.
//
// Not thread-safe: one thread reads it and sets its fields, between readings.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include "base/clock.hpp"

namespace ostrel_server::test {

class SteppedClock final : public ostrel_core::clock::Clock {
 public:
  using Duration = ostrel_core::clock::Duration;
  using Instant = ostrel_core::clock::Instant;

  explicit SteppedClock(Duration step = Duration::zero(), Instant at = Instant(std::chrono::seconds(1)))
      : at(at), step(step) {}
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  Instant now() const override {
    if (on_read) on_read();
    const Instant t = at;
    if (next.empty()) {
      at += step;
    } else {
      at += next.front();
      next.pop_front();
    }
    return t;
  }
  // Nothing waits: time jumps to `until`.
  void sleep_until(Instant until) const override {
    if (until > at) at = until;
  }
  std::optional<std::chrono::steady_clock::time_point> on_steady(Instant) const override {
    return std::nullopt;
  }
  // Its time moves by readings, never by steps: no watcher is ever called.
  [[nodiscard]] ostrel_core::clock::StepWatch on_step(std::function<void()>) const override { return {}; }

  mutable Instant at;                 // what the next reading returns
  mutable Duration step;              // added after a reading once `next` is used up
  mutable std::deque<Duration> next;  // added after the next readings, first first
  std::function<void()> on_read;
};

}  // namespace ostrel_server::test
