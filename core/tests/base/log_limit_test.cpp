#include "base/log_limit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_safety.hpp"

namespace ostrel_core::log {
namespace {

using std::chrono::seconds;

// Lines written while it lives, without their timestamps and colours; safe from any thread.
class LimitedCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.colour = false;
    install(options);
    set_sink(&LimitedCapture::collect, this);
  }
  void TearDown() override {
    set_sink(nullptr, nullptr);
    install(Options{});
  }
  static void collect(std::string_view line, void* context) {
    auto* self = static_cast<LimitedCapture*>(context);
    static const std::regex kStamp(R"(^\S+ )");
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    sync::PlainLock lock(self->mu_);
    self->lines_.push_back(std::regex_replace(std::string(line), kStamp, ""));
  }
  std::vector<std::string> lines() {
    sync::PlainLock lock(mu_);
    return lines_;
  }

  sync::PlainMutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LimitedCapture, FirstLineThenOneSummaryAWindowThenWorksAgain) {
  clock::ManualClock clock;
  Limited limited(clock);
  limited.failed(Level::Warn, "ostrel_server::tick", "could not save 32 chunks", {value("tick", 7)});
  for (int i = 0; i < 5; ++i) {
    clock.advance(seconds(1));
    limited.failed(Level::Warn, "ostrel_server::tick", "could not save 32 chunks");
  }
  EXPECT_EQ(lines().size(), 1u);
  clock.advance(seconds(5));  // 10 s since the first line
  limited.failed(Level::Warn, "ostrel_server::tick", "could not save 31 chunks");
  EXPECT_EQ(limited.failures(), 7u);
  limited.cleared("ostrel_server::tick", "saving chunks");
  limited.cleared("ostrel_server::tick", "saving chunks");  // nothing failed since
  EXPECT_EQ(limited.failures(), 0u);

  const std::vector<std::string> expected = {
      " WARN ostrel_server::tick: could not save 32 chunks tick=7",
      " WARN ostrel_server::tick: 6 more times in the last 10 s: could not save 31 chunks",
      " INFO ostrel_server::tick: saving chunks works again after 7 failures",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(LimitedCapture, AFailureAfterAQuietWindowIsWrittenAsItIsAndAClearStartsOver) {
  clock::ManualClock clock;
  Limited limited(clock);
  limited.failed(Level::Error, "t", "broke");
  clock.advance(seconds(30));
  limited.failed(Level::Error, "t", "broke again");  // nothing counted in between
  limited.cleared("t", "it");
  limited.failed(Level::Error, "t", "broke anew");  // right after a clear: a first line
  clock.advance(seconds(9));
  limited.failed(Level::Error, "t", "counted");
  const std::vector<std::string> expected = {
      "ERROR t: broke",
      "ERROR t: broke again",
      " INFO t: it works again after 2 failures",
      "ERROR t: broke anew",
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(limited.failures(), 2u);
}

// Nothing fails after the counted failures: their summary still goes out as the window ends,
// counting only them, with the last one's message and fields; a quiet window then closes.
TEST_F(LimitedCapture, TheSummaryGoesOutAsTheWindowEndsWhenTheFailingStops) {
  clock::ManualClock clock;
  Limited limited(clock);
  limited.failed(Level::Error, "t", "could not save", {value("n", 1)});
  clock.advance(seconds(2));
  limited.failed(Level::Error, "t", "could not save", {value("n", 2)});
  clock.advance(seconds(2));
  limited.failed(Level::Error, "t", "could not save again", {value("n", 3)});
  clock.advance(std::chrono::milliseconds(5999));
  write_due_summaries();  // 9.999 s after the first line
  EXPECT_EQ(lines().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  write_due_summaries();
  write_due_summaries();  // written once
  clock.advance(seconds(10));
  write_due_summaries();  // a window with nothing counted writes nothing and closes
  clock.advance(seconds(5));
  limited.failed(Level::Error, "t", "could not save", {value("n", 4)});
  const std::vector<std::string> expected = {
      "ERROR t: could not save n=1",
      "ERROR t: 2 more times in the last 10 s: could not save again n=3",
      "ERROR t: could not save n=4",
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(limited.failures(), 4u);
}

// Failures counted in a window that has not ended are written when the limit is dropped and
// when the process asks for every pending summary (before it ends); a clear needs none, its
// line counts them.
TEST_F(LimitedCapture, CountedFailuresAreWrittenBeforeTheyAreLost) {
  clock::ManualClock clock;
  {
    Limited dropped(clock);
    dropped.failed(Level::Warn, "t", "a");
    dropped.failed(Level::Warn, "t", "a");
    dropped.failed(Level::Warn, "t", "a");
  }
  Limited kept(clock);
  kept.failed(Level::Warn, "t", "b");
  kept.failed(Level::Warn, "t", "b");
  write_due_summaries();  // not due yet
  write_pending_summaries();
  write_pending_summaries();  // nothing counted since
  Limited cleared(clock);
  cleared.failed(Level::Warn, "t", "c");
  cleared.failed(Level::Warn, "t", "c");
  cleared.cleared("t", "c");
  write_pending_summaries();
  const std::vector<std::string> expected = {
      " WARN t: a", " WARN t: 2 more times in the last 10 s: a",
      " WARN t: b", " WARN t: 1 more times in the last 10 s: b",
      " WARN t: c", " INFO t: c works again after 2 failures",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(LimitedCapture, FilteredOutFailuresAreCountedButNotWritten) {
  Options options;
  options.colour = false;
  options.filter = *Filter::parse("error");
  install(options);
  clock::ManualClock clock;
  Limited limited(clock);
  limited.failed(Level::Warn, "t", "quiet");
  limited.failed(Level::Warn, "t", "quiet");
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(limited.failures(), 2u);
}

// Many failures counted at once (a flood's messages dropped together) are counted each in the
// window's summary.
TEST_F(LimitedCapture, FailuresCountedManyAtOnceAreEachInTheSummary) {
  clock::ManualClock clock;
  LimitedByKey limits(clock);
  EXPECT_FALSE(limits.count_if_open("ada", 50));  // no line yet
  limits.failed("ada", Level::Warn, "t", "dropped");
  EXPECT_FALSE(limits.count_if_open("ada", 50));  // beside a counted failure only
  limits.failed("ada", Level::Warn, "t", "dropped");
  EXPECT_TRUE(limits.count_if_open("ada", 50));
  EXPECT_TRUE(limits.count_if_open("ada", 7));
  EXPECT_EQ(limits.failures("ada"), 59u);
  limits.forget("ada");
  const std::vector<std::string> expected = {" WARN t: dropped",
                                             " WARN t: 58 more times in the last 10 s: dropped"};
  EXPECT_EQ(lines(), expected);
}

// Each key its own window and its own "works again": one key that keeps failing is neither
// hidden nor cleared by another that fails once and recovers.
TEST_F(LimitedCapture, KeysAreLimitedApart) {
  clock::ManualClock clock;
  LimitedByKey limits(clock);
  for (int i = 0; i < 30; ++i) {
    limits.failed("caves", Level::Warn, "t", "caves failed", {text("domain", "caves")});
    if (i == 0) limits.failed("overworld", Level::Warn, "t", "overworld failed");
    if (i == 1) limits.cleared("overworld", "t", "saving overworld");
    limits.cleared("nether", "t", "saving nether");  // never failed: nothing
    clock.advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(limits.failures("caves"), 30u);
  EXPECT_EQ(limits.failures("overworld"), 0u);
  EXPECT_EQ(limits.failing(), 1u);  // a key that works again is let go
  limits.cleared("caves", "t", "saving caves");
  EXPECT_EQ(limits.failing(), 0u);

  const std::vector<std::string> expected = {
      " WARN t: caves failed domain=\"caves\"",
      " WARN t: overworld failed",
      " INFO t: saving overworld works again after 1 failures",
      " WARN t: 20 more times in the last 10 s: caves failed domain=\"caves\"",
      " INFO t: saving caves works again after 30 failures",
  };
  EXPECT_EQ(lines(), expected);
}

// A limit keeping the heaviest: each summary carries the heaviest failure counted in its window
// (with the count of them all), whether a later failure or the summaries' pass ends the window;
// the first line is the first failure as it is.
TEST_F(LimitedCapture, ALimitKeepingTheHeaviestSummarisesItsWindowsHeaviest) {
  clock::ManualClock clock;
  Limited slow(clock, Limited::KeepHeaviest{"the slowest"});
  const auto tick = [&](int ms) { slow.failed(Level::Warn, "t", fmt::format("took {} ms", ms), {}, ms); };
  tick(51);
  for (int ms : {52, 97, 60, 51}) tick(ms);
  clock.advance(seconds(10));
  write_due_summaries();
  for (int ms : {70, 88, 55}) tick(ms);
  clock.advance(seconds(10));
  tick(90);  // ends the window and is counted in it: the heaviest now
  for (int ms : {53, 54}) tick(ms);
  clock.advance(seconds(10));
  tick(52);  // ends it again: the heaviest was counted before
  const std::vector<std::string> expected = {
      " WARN t: took 51 ms",
      " WARN t: 4 more times in the last 10 s, the slowest: took 97 ms",
      " WARN t: 4 more times in the last 10 s, the slowest: took 90 ms",
      " WARN t: 3 more times in the last 10 s, the slowest: took 54 ms",
  };
  EXPECT_EQ(lines(), expected);
}

// A limit of things: another thing working never clears one that still fails; "works again"
// once every thing that failed has worked since, its count all of theirs.
TEST_F(LimitedCapture, ALimitOfThingsWorksAgainOnlyOnceEachFailedThingDid) {
  clock::ManualClock clock;
  LimitedThings chunks(clock);
  for (int i = 0; i < 20; ++i) {
    chunks.failed("a", Level::Warn, "t", "chunk a failed");
    chunks.worked("b", "t", "saving chunks");  // b never failed: nothing
    clock.advance(std::chrono::milliseconds(50));
  }
  const std::vector<std::string> both = {"a", "c"};
  chunks.failed(both, Level::Warn, "t", "a and c failed");
  EXPECT_EQ(chunks.failing(), 2u);
  chunks.worked("a", "t", "saving chunks");
  EXPECT_EQ(chunks.failing(), 1u);
  chunks.failed("c", Level::Warn, "t", "chunk c failed");
  chunks.worked("c", "t", "saving chunks");
  chunks.worked("c", "t", "saving chunks");  // once
  EXPECT_EQ(chunks.failing(), 0u);
  const std::vector<std::string> expected = {
      " WARN t: chunk a failed",
      " INFO t: saving chunks works again after 22 failures",
  };
  EXPECT_EQ(lines(), expected);
}

class LimitedStress : public LimitedCapture {};

TEST_F(LimitedStress, ManyThreadsFailWhileTimeMoves) {
  clock::ManualClock clock;
  Limited limited(clock);
  constexpr int kThreads = 6;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) limited.failed(Level::Warn, "t", "x");
    });
  }
  std::thread stepper([&] {
    for (int i = 0; i < 100; ++i) {
      clock.advance(seconds(1));
      std::this_thread::yield();
    }
  });
  // As the simulation thread does every tick.
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done.load()) {
      write_due_summaries();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stepper.join();
  done.store(true);
  poller.join();
  limited.cleared("t", "x");

  const std::vector<std::string> got = lines();
  ASSERT_FALSE(got.empty());
  // One line a window at most over 100 s, plus the first and the clear.
  EXPECT_LE(got.size(), 12u);
  const std::regex kShape(R"(^ WARN t: (\d+ more times in the last 10 s: )?x$)");
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_TRUE(std::regex_match(got[i], kShape)) << got[i];
  EXPECT_EQ(got.back(), fmt::format(" INFO t: x works again after {} failures", kThreads * kEach));
}

// Threads failing and working things of one limit, each its own things, and a heaviest-keeping
// limit fed from them too: the set and the counts stay whole. Every thing works at its end, so
// the last line is the one "works again".
TEST_F(LimitedStress, ThingsFailAndWorkFromManyThreads) {
  clock::ManualClock clock;
  LimitedThings things(clock);
  Limited slow(clock, Limited::KeepHeaviest{"the slowest"});
  constexpr int kThreads = 6;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string thing = fmt::format("{}:{}", t, i % 4);
        things.failed(thing, Level::Warn, "t", "x");
        if (i % 3 == 0) things.worked(thing, "t", "things");
        slow.failed(Level::Warn, "s", "slow", {}, static_cast<std::uint64_t>(i));
      }
      for (int k = 0; k < 4; ++k) things.worked(fmt::format("{}:{}", t, k), "t", "things");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(things.failing(), 0u);
  const std::vector<std::string> got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(std::find(got.begin(), got.end(), " WARN t: x"), got.end());
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.find("works again") != std::string::npos; }),
            std::count_if(got.begin(), got.end(), [](const std::string& l) { return l == " WARN t: x"; }));
  write_pending_summaries();
  const auto last = lines().back();
  EXPECT_EQ(last,
            fmt::format(" WARN s: {} more times in the last 10 s, the slowest: slow", kThreads * kEach - 1));
}

// What a byte bucket takes now, and from when it takes a given count, are what admit() answers:
// room() bytes pass and one more does not; at ready_at() they pass and a nanosecond before not.
TEST(ByteRate, RoomAndReadyAtAreWhatAdmitTakes) {
  for (const std::uint64_t per_second : {std::uint64_t{64} << 10, std::uint64_t{2} << 20, std::uint64_t{3}}) {
    SCOPED_TRACE(per_second);
    const std::uint64_t burst = std::max<std::uint64_t>(per_second / 4, 8);
    ByteRate rate(per_second, burst);
    clock::Instant t{seconds(5)};
    EXPECT_EQ(rate.room(t), burst);
    EXPECT_EQ(rate.ready_at(burst, t), t);
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t room = rate.room(t);
      ByteRate probe = rate;
      if (room < burst) {
        EXPECT_FALSE(probe.admit(room + 1, t)) << i;
      }
      EXPECT_TRUE(rate.admit(room - room % 3, t)) << i;  // most of it
      const std::uint64_t want =
          std::min<std::uint64_t>(burst, 1 + static_cast<std::uint64_t>(i) * 37 % burst);
      const clock::Instant at = rate.ready_at(want, t);
      ByteRate early = rate, then = rate;
      if (at > t) {
        EXPECT_FALSE(early.admit(want, at - std::chrono::nanoseconds(1))) << i;
      }
      EXPECT_TRUE(then.admit(want, at)) << i;
      EXPECT_GE(rate.room(at), want) << i;
      t += std::chrono::microseconds(1 + 977 * (i % 5));
    }
  }
}

}  // namespace
}  // namespace ostrel_core::log
