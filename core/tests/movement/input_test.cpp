/*
 * Checks the queue that holds numbered intents until their tick is taken. offer accepts sequences
 * 1 to 64 past the last taken tick, and take answers the newest waiting intent up to its tick,
 * drops the older ones and moves the window on.
 */
#include "movement/phys/input.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel_core::phys::input {
namespace {

// The number marks the intent, so a test can tell which one take answered.
Intent walk(float x) { return Intent{.walk_x = x}; }

TEST(InputQueue, AcceptsOnlyTheWindowPastTheLastTake) {
  InputQueue q(100);
  struct {
    std::uint64_t seq;
    bool accepted;
  } cases[] = {{100, false}, {99, false}, {101, true}, {164, true}, {165, false}, {0, false}};
  // The rows share one queue and run in order. Accepting 164 does not move the window, so 165 is
  // still refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    EXPECT_EQ(q.offer(c.seq, walk(1)), c.accepted);
  }
  EXPECT_EQ(q.pending(), 2u);
}

TEST(InputQueue, FirstIntentForASequenceStays) {
  InputQueue q(100);
  EXPECT_TRUE(q.offer(105, walk(1)));
  EXPECT_FALSE(q.offer(105, walk(2)));
  EXPECT_EQ(q.take(105), walk(1));
}

TEST(InputQueue, TakeConsumesUpToTheTickAndKeepsTheRest) {
  InputQueue q(100);
  q.offer(101, walk(1));
  q.offer(102, walk(2));
  q.offer(107, walk(7));
  // 101 is dropped unseen because 102 is newer, and 107 waits. The window now starts after 103,
  // although no intent had that number.
  EXPECT_EQ(q.take(103), walk(2));
  EXPECT_EQ(q.pending(), 1u);
  EXPECT_EQ(q.last_taken(), 103u);
  EXPECT_EQ(q.last_input(), 103u);
  EXPECT_FALSE(q.offer(103, walk(3)));
  EXPECT_EQ(q.take(107), walk(7));
}

TEST(InputQueue, TheLastIntentLastsTenTicksThenTheBodyStops) {
  InputQueue q(99);
  q.offer(100, walk(1));
  EXPECT_EQ(q.take(100), walk(1));
  for (std::uint64_t t = 101; t <= 110; ++t) EXPECT_EQ(q.take(t), walk(1)) << t;
  EXPECT_EQ(q.take(111), Intent{});
}

TEST(InputQueue, ANewQueueWindowStartsAtTheTickCount) {
  InputQueue q(5000);
  EXPECT_FALSE(q.offer(5000, walk(1)));
  EXPECT_TRUE(q.offer(5001, walk(1)));
  EXPECT_TRUE(q.offer(5064, walk(1)));
  EXPECT_FALSE(q.offer(5065, walk(1)));
}

TEST(InputQueue, IntentsSentAheadAreTakenInOrderTickAfterTick) {
  // Over many windows' worth of ticks a client sends each tick's intent two ticks ahead, and
  // every third tick one more five ahead (negative), which comes first for its sequence and
  // stays: each take answers the intent numbered for its tick, never one queued for later.
  InputQueue q(0);
  for (std::uint64_t t = 1; t <= 300; ++t) {
    const auto s = static_cast<float>(t);
    if (t % 3 == 0) {
      EXPECT_TRUE(q.offer(t + 5, walk(-s - 5))) << t;
    }
    // On multiples of three from 6 on, t + 2 was already filled three ticks earlier: at t = 6,
    // sequence 8 came from 3 + 5.
    EXPECT_EQ(q.offer(t + 2, walk(s + 2)), t % 3 != 0 || t < 6) << t;
    // Nothing is sent for ticks 1 and 2. The negative intents hold sequences 8, 11, 14 and so on.
    const Intent expected = t < 3 ? Intent{} : (t % 3 == 2 && t >= 8 ? walk(-s) : walk(s));
    EXPECT_EQ(q.take(t), expected) << t;
    EXPECT_LE(q.pending(), 3u) << t;
  }
}

TEST(InputQueue, ATakeFarAheadConsumesEveryWaitingIntentAndABackwardTakeMovesNothing) {
  InputQueue q(100);
  for (std::uint64_t s : {101u, 130u, 164u}) EXPECT_TRUE(q.offer(s, walk(static_cast<float>(s))));
  EXPECT_EQ(q.take(1000), walk(164));
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_EQ(q.last_taken(), 1000u);
  EXPECT_TRUE(q.offer(1064, walk(1)));
  EXPECT_EQ(q.take(900), walk(164));  // the last intent lasts; the window stays past 1000
  EXPECT_EQ(q.last_taken(), 1000u);
  EXPECT_FALSE(q.offer(1000, walk(2)));
  EXPECT_EQ(q.pending(), 1u);
  EXPECT_EQ(q.take(1064), walk(1));
}

TEST(InputQueue, SequencesNearTheTopNeverWrapTheWindow) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding 64 to this start would wrap to 53 and wrongly shut out kMax, which is only 10 ahead.
  InputQueue q(kMax - 10);
  EXPECT_TRUE(q.offer(kMax, walk(1)));
  InputQueue low(0);
  EXPECT_FALSE(low.offer(kMax, walk(1)));
  EXPECT_EQ(low.pending(), 0u);
}

}  // namespace
}  // namespace ostrel_core::phys::input
