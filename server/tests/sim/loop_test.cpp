#include "sim/loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/test_world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using ostrel_core::clock::Duration;

// A clock that answers a scripted list of readings, one per now(), and records each sleep as the
// time from the latest reading to its end; once the script runs out it sets the stop flag and
// keeps answering the last reading.
class ScriptedClock final : public ostrel_core::clock::Clock {
 public:
  ScriptedClock(ControlInner& control, std::vector<Duration> reads)
      : control_(control), reads_(std::move(reads)) {}

  ostrel_core::clock::Instant now() const override {
    if (next_ >= reads_.size()) {
      control_.request_stop();
      return at(reads_.back());
    }
    latest_ = reads_[next_++];
    return at(latest_);
  }
  void sleep_until(ostrel_core::clock::Instant until) const override {
    sleeps.push_back(until - at(latest_));
    if (on_sleep) on_sleep(sleeps.size());
  }
  std::optional<std::chrono::steady_clock::time_point> on_steady(ostrel_core::clock::Instant) const override {
    return std::nullopt;
  }
  ostrel_core::clock::StepWatch on_step(std::function<void()>) const override { return {}; }

  mutable std::vector<Duration> sleeps;
  std::function<void(std::size_t)> on_sleep;  // with the number of sleeps so far

 private:
  static ostrel_core::clock::Instant at(Duration d) { return ostrel_core::clock::Instant(10s + d); }
  ControlInner& control_;
  std::vector<Duration> reads_;
  mutable std::size_t next_ = 0;
  mutable Duration latest_{};
};

struct LoopCase {
  const char* name;
  std::vector<Duration> reads;  // the first is `last`; then per pass one, and two per tick
  std::uint64_t ticks;
  std::uint64_t dropped;
  std::vector<Duration> sleeps;
  int warnings;  // "simulation fell behind" lines
};

TEST(SimLoop, PassesFollowTheAccumulatorAndNeverSleepOverFiftyMilliseconds) {
  const LoopCase cases[] = {
      // 49 ms owed: no tick, a sleep of 1 ms.
      {"49ms", {0ms, 49ms}, 0, 0, {1ms}, 0},
      // 120 ms: two ticks, 20 ms kept, so 2 ms later the sleep is 50 - 22 ms.
      {"120ms", {0ms, 120ms, 120ms, 121ms, 121ms, 122ms, 122ms}, 2, 0, {28ms}, 0},
      // Seven steps due: five run, two dropped, nothing kept.
      {"seven_due",
       {0ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms, 350ms},
       5,
       2,
       {50ms},
       1},
      // Exactly five due: five run, nothing dropped; 10 ms kept.
      {"five_due",
       {0ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms, 260ms},
       5,
       0,
       {40ms},
       0},
      // A clock read earlier than `last`: nothing owed, a whole step's sleep; 50 ms from the
      // earlier reading is one tick.
      {"backwards", {100ms, 60ms, 110ms, 110ms, 110ms}, 1, 0, {50ms}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::plain_logs();
    test::LogLines logs;
    auto control = make_control();
    ScriptedClock clock(*control, c.reads);
    std::vector<std::uint64_t> seen;
    const LoopEnd end = run(*control, clock, [&](std::uint64_t n) { seen.push_back(n); });
    EXPECT_EQ(end.ticks, c.ticks);
    EXPECT_EQ(end.dropped, c.dropped);
    EXPECT_EQ(control->ticks(), c.ticks);
    EXPECT_EQ(control->dropped(), c.dropped);
    ASSERT_EQ(seen.size(), c.ticks);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    ASSERT_GE(clock.sleeps.size(), c.sleeps.size());
    for (std::size_t i = 0; i < c.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i], c.sleeps[i]) << i;
    for (Duration s : clock.sleeps) EXPECT_LE(s, 50ms);
    EXPECT_EQ(logs.count("simulation fell behind; dropped ticks rather than chasing them"), c.warnings);
    EXPECT_EQ(logs.count(fmt::format("simulation stopped ticks={} dropped={}", c.ticks, c.dropped)), 1);
  }
}

TEST(SimLoop, DroppedTicksAreReportedWithTheRunningTotal) {
  test::plain_logs();
  test::LogLines logs;
  auto control = make_control();
  std::vector<Duration> reads(12, 350ms);
  reads.front() = 0ms;
  ScriptedClock clock(*control, reads);
  run(*control, clock, [](std::uint64_t) {});
  EXPECT_EQ(logs.count("dropped ticks rather than chasing them dropped=2 total_dropped=2 tick=5"), 1);
}

// A loop that falls behind at every pass (a slow mod's hook): one line, the rest counted and
// summed up in one line when the loop ends.
TEST(SimLoop, FallingBehindPassAfterPassIsLoggedThroughOneLimit) {
  test::plain_logs();
  test::LogLines logs;
  auto control = make_control();
  std::vector<Duration> reads{0ms};
  for (int pass = 1; pass <= 100; ++pass) reads.insert(reads.end(), 11, Duration(pass * 350ms));
  ScriptedClock clock(*control, reads);
  const LoopEnd end = run(*control, clock, [](std::uint64_t) {});
  EXPECT_EQ(end.dropped, 200u);
  EXPECT_EQ(
      logs.count("WARN ostrel_server::sim: simulation fell behind; dropped ticks rather than chasing them "
                 "dropped=2 total_dropped=2 tick=5"),
      1);
  EXPECT_EQ(logs.count("WARN ostrel_server::sim: 99 more times in the last 10 s: simulation fell behind"), 1);
  EXPECT_EQ(logs.count("simulation fell behind"), 2);
}

TEST(SimLoop, StopBeforeTheFirstPassRunsNoTickAndNeverSleeps) {
  test::plain_logs();
  test::LogLines logs;
  auto control = make_control();
  control->request_stop();
  ScriptedClock clock(*control, {0ms, 500ms});
  int ticks = 0;
  const LoopEnd end = run(*control, clock, [&](std::uint64_t) { ++ticks; });
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(end.ticks, 0u);
  EXPECT_EQ(end.dropped, 0u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(logs.count("INFO ostrel_server::sim: simulation stopped ticks=0 dropped=0"), 1);
}

TEST(SimLoop, ATwoSecondTickIsTheSlowestAndTheBacklogIsDropped) {
  auto control = make_control();
  // One tick of 2 s, then 2 s owed: 40 due, 5 run, 35 dropped.
  ScriptedClock clock(*control, {0ms, 50ms, 50ms, 2050ms, 2050ms});
  const LoopEnd end = run(*control, clock, [](std::uint64_t) {});
  EXPECT_GE(control->slowest_tick_us(), 2'000'000u);
  EXPECT_EQ(control->overruns(), 1u);
  EXPECT_EQ(end.ticks, 6u);
  EXPECT_EQ(end.dropped, 35u);
}

TEST(SimLoop, WhilePausedNothingRunsAndThePausedTimeIsNotOwed) {
  auto control = make_control();
  control->set_paused(true);
  // Two paused passes a second apart, unpaused during the second sleep; 10 ms later nothing of
  // the paused two seconds is owed.
  ScriptedClock clock(*control, {0ms, 0ms, 1000ms, 1000ms, 2000ms, 2010ms});
  clock.on_sleep = [&](std::size_t n) {
    if (n == 2) control->set_paused(false);
  };
  int ticks = 0;
  const LoopEnd end = run(*control, clock, [&](std::uint64_t) { ++ticks; });
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(end.dropped, 0u);
  ASSERT_GE(clock.sleeps.size(), 3u);
  EXPECT_EQ(std::vector<Duration>(clock.sleeps.begin(), clock.sleeps.begin() + 3),
            (std::vector<Duration>{50ms, 50ms, 40ms}));
}

}  // namespace
}  // namespace ostrel_server::sim
