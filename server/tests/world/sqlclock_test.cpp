/*
 * Checks a log of timed database calls, fed either with explicit start and end moments or by a
 * wrapper that times a callable on the log's own clock. The log lists calls up to a fixed count
 * and folds later ones into a single sum; taking its contents leaves it empty, and while it is
 * borrowed new calls are dropped.
 */
#include "world/sqlclock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ostrel_server::sqlclock {
namespace {

using std::chrono::milliseconds;

TEST(SqlClock, KeepsFirst4096CallsAndSumsTheRestAsUnlisted) {
  ostrel_core::clock::ManualClock clock;  // not read: every moment is given
  Log log(clock);
  const auto t0 = Instant{} + milliseconds(1000);
  // Fills the list exactly to its limit: call i starts at t0 + i ms and lasts 1 ms, so the last
  // one listed starts at t0 + kMaxCalls - 1 ms.
  for (std::size_t i = 0; i < kMaxCalls; ++i)
    log.record("load chunk", t0 + milliseconds(i), t0 + milliseconds(i + 1));
  EXPECT_EQ(log.size(), kMaxCalls);
  // Three more calls of 2, 3 and 5 ms: the first one's start becomes the overflow's start.
  log.record("save chunk batch", t0 + milliseconds(5000), t0 + milliseconds(5002));
  log.record("load fluid", t0 + milliseconds(6000), t0 + milliseconds(6003));
  log.record("load fluid", t0 + milliseconds(7000), t0 + milliseconds(7005));
  EXPECT_EQ(log.size(), kMaxCalls);

  auto taken = log.take();
  ASSERT_EQ(taken.calls.size(), kMaxCalls);
  EXPECT_EQ(taken.calls.front().start, t0);
  EXPECT_EQ(taken.calls.back().start, t0 + milliseconds(kMaxCalls - 1));
  EXPECT_EQ(taken.calls.back().duration, milliseconds(1));
  ASSERT_TRUE(taken.unlisted.has_value());
  EXPECT_EQ(taken.unlisted->label, "unlisted");
  EXPECT_EQ(taken.unlisted->start, t0 + milliseconds(5000));
  // The sum of the durations, 2 + 3 + 5 = 10 ms, not the 2005 ms between the first start and the
  // last end.
  EXPECT_EQ(taken.unlisted->duration, milliseconds(10));

  auto again = log.take();
  EXPECT_TRUE(again.calls.empty());
  EXPECT_FALSE(again.unlisted.has_value());
}

TEST(SqlClock, BackwardsClockGivesZeroAndABorrowedLogDropsCalls) {
  ostrel_core::clock::ManualClock clock;  // not read: every moment is given
  Log log(clock);
  const auto t0 = Instant{} + milliseconds(50);
  // The end lies 3 ms before the start. The call is still listed, with its duration held at zero
  // instead of going negative.
  log.record("load summary", t0, t0 - milliseconds(3));
  {
    // Only one borrow can be held at a time. It ends with this block, which is why the call
    // recorded after the block is listed again.
    auto b = log.borrow();
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(log.borrow().has_value());
    log.record("dropped", t0, t0 + milliseconds(1));
  }
  log.record("save summaries", t0, t0 + milliseconds(4));
  auto taken = log.take();
  ASSERT_EQ(taken.calls.size(), 2u);
  EXPECT_EQ(taken.calls[0].label, "load summary");
  EXPECT_EQ(taken.calls[0].duration, Duration::zero());
  EXPECT_EQ(taken.calls[1].label, "save summaries");
  EXPECT_EQ(taken.calls[1].duration, milliseconds(4));
}

TEST(SqlClock, TimedPassesTheResultOnAndRecordsTheLabel) {
  ostrel_core::clock::ManualClock clock;
  Log log(clock);
  int ran = 0;
  const auto t0 = clock.now();
  // The clock moves only inside the callable, so the recorded 3 ms is exact. The callable runs
  // once: ran becomes 1, and 1 + 41 gives 42.
  const int got = timed(log, "load player", [&] {
    clock.advance(milliseconds(3));
    return ++ran + 41;
  });
  // A callable that returns nothing is accepted too.
  timed(log, "save player", [&] { ++ran; });
  EXPECT_EQ(got, 42);
  EXPECT_EQ(ran, 2);
  auto taken = log.take();
  ASSERT_EQ(taken.calls.size(), 2u);
  EXPECT_EQ(taken.calls[0].label, "load player");
  // Timed on the log's clock.
  EXPECT_EQ(taken.calls[0].start, t0);
  EXPECT_EQ(taken.calls[0].duration, milliseconds(3));
  EXPECT_EQ(taken.calls[1].label, "save player");
  EXPECT_EQ(taken.calls[1].duration, Duration::zero());
}

}  // namespace
}  // namespace ostrel_server::sqlclock
