/*
 * Implements two clocks that read the system's time and one that moves only when stepped.
 * advance() changes now_ under mu_, wakes the sleepers, then runs the watchers with mu_ released,
 * so a watcher may read the clock or register another.
 */
#include "base/clock.hpp"

#include <time.h>

#include <thread>
#include <vector>

namespace ostrel_core::clock {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override {
    return Instant(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  void sleep_until(Instant at) const override { std::this_thread::sleep_until(*on_steady(at)); }
  std::optional<std::chrono::steady_clock::time_point> on_steady(Instant at) const override {
    // now() keeps steady_clock's epoch, so the count converts back without an offset.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(at.time_since_epoch()));
  }
  StepWatch on_step(std::function<void()>) const override { return {}; }
};

class ThreadCpuClock final : public Clock {
 public:
  Instant now() const override {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return Instant(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
  void sleep_until(Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(Instant) const override {
    return std::nullopt;
  }
  StepWatch on_step(std::function<void()>) const override { return {}; }
};

}  // namespace

const Clock& steady() {
  static const SteadyClock clock;
  return clock;
}

const Clock& thread_cpu() {
  static const ThreadCpuClock clock;
  return clock;
}

Instant ManualClock::now() const {
  sync::PlainLock lock(mu_);
  return now_;
}

void ManualClock::sleep_until(Instant at) const {
  sync::PlainLock lock(mu_);
  // Each wake-up re-checks the time under mu_: a sleeper due at 5 s stays blocked when a step
  // moves the clock from 1 s to 3 s.
  moved_.wait(mu_, [&]() OSTREL_REQUIRES(mu_) { return now_ >= at; });
}

StepWatch ManualClock::on_step(std::function<void()> stepped) const {
  std::uint64_t id = 0;
  {
    sync::PlainLock lock(mu_);
    id = next_watch_++;
    watchers_.emplace(id, std::move(stepped));
  }
  // The cancel function captures `this`, so the clock must outlive the watch.
  return StepWatch([this, id] {
    // Taken first because advance() calls through pointers into watchers_ while holding it;
    // erasing then would leave one dangling.
    sync::PlainLock calls(calling_);
    sync::PlainLock lock(mu_);
    watchers_.erase(id);
  });
}

void ManualClock::advance(Duration by) {
  if (by <= Duration::zero()) return;
  sync::PlainLock calls(calling_);
  std::vector<std::function<void()>*> watchers;
  {
    sync::PlainLock lock(mu_);
    now_ += by;
    // Ids only grow, so map order is registration order. A watcher added during the calls first
    // runs on the next step.
    for (auto& [id, fn] : watchers_) watchers.push_back(&fn);
  }
  moved_.notify_all();
  // Registration may go on meanwhile (map nodes stay put); removal waits for `calling_`.
  for (auto* fn : watchers) (*fn)();
}

}  // namespace ostrel_core::clock
