// The load watch: when a streak of saturated looks reports, what resets it, and the warning.

#include "worldgen/lag.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "support/log_capture.hpp"

namespace ostrel_server::worldgen {
namespace {

using ostrel_core::clock::Duration;
using ostrel_core::clock::Instant;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Wraps a plain offset as an instant, so the tables can write time as seconds since zero.
Instant at(Duration d) { return Instant(d); }

// One look of a table: the instant, the busy total, workers, waiting, and the report wanted
// (looks 0: none).
struct Look {
  Duration now;
  // A running total over all workers, not the busy time since the previous row; the share comes
  // from the difference between two rows.
  Duration busy;
  std::size_t workers;
  std::size_t waiting;
  std::uint32_t looks;
  // Like the percent below, compared only when a report is wanted; rows with looks 0 leave it
  // empty.
  Duration behind;
  std::uint64_t percent;
};

// One watch lives through the whole table, so each row depends on the rows before it and their
// order matters. The trace gives the failing row, counted from 0. A missing report ends the table
// there, since the later rows would build on a streak that is already wrong.
void run_looks(std::initializer_list<Look> looks) {
  Lag lag;
  int i = 0;
  for (const Look& l : looks) {
    SCOPED_TRACE(i++);
    const auto got = lag.look(at(l.now), l.busy, l.workers, l.waiting);
    if (l.looks == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->looks, l.looks);
    EXPECT_EQ(got->behind, l.behind);
    EXPECT_EQ(got->busy_percent, l.percent);
  }
}

// The first row is only the baseline. Each later row adds 2 s of busy time in 1 s for two workers,
// which is 100 %, so the row at 3 s is the third saturated look. The time behind runs from the
// baseline, hence 3 s and not 2 s.
TEST(Lag, ReportsFromTheThirdSaturatedLook) {
  run_looks({{seconds(0), seconds(0), 2, 5, 0, {}, 0},
             {seconds(1), seconds(2), 2, 5, 0, {}, 0},
             {seconds(2), seconds(4), 2, 5, 0, {}, 0},
             {seconds(3), seconds(6), 2, 5, 3, seconds(3), 100},
             {seconds(4), seconds(8), 2, 5, 4, seconds(4), 100}});
}

// The row at 3 s would have been the third saturated look. It becomes the new baseline instead:
// the looks at 4, 5 and 6 s count as one to three, and the time behind is 6 - 3 = 3 s.
TEST(Lag, NobodyWaitingResetsTheStreak) {
  run_looks({{seconds(0), seconds(0), 1, 5, 0, {}, 0},
             {seconds(1), seconds(1), 1, 5, 0, {}, 0},
             {seconds(2), seconds(2), 1, 5, 0, {}, 0},
             {seconds(3), seconds(3), 1, 0, 0, {}, 0},  // waiting 0
             {seconds(4), seconds(4), 1, 5, 0, {}, 0},
             {seconds(5), seconds(5), 1, 5, 0, {}, 0},
             {seconds(6), seconds(6), 1, 5, 3, seconds(3), 100}});
}

// From 2,700 to 3,590 ms is 890 ms of work in one second, or 89 %, which ends the streak just
// after it reported. The 90 % row after it counts as one again and stays silent.
TEST(Lag, NinetyPercentSaturatesEightyNineResets) {
  run_looks({{seconds(0), seconds(0), 1, 1, 0, {}, 0},
             {seconds(1), milliseconds(900), 1, 1, 0, {}, 0},
             {seconds(2), milliseconds(1800), 1, 1, 0, {}, 0},
             {seconds(3), milliseconds(2700), 1, 1, 3, seconds(3), 90},
             {seconds(4), milliseconds(3590), 1, 1, 0, {}, 0},  // 89 %
             {seconds(5), milliseconds(4490), 1, 1, 0, {}, 0}});
}

// One worker gaining 5 s of busy time in 1 s would be 500 %, yet the report says 100. The later
// rows have no elapsed time, no workers or a negative step, so no share can be worked out from
// them and no report may come.
TEST(Lag, BusyBeyondCapacityCapsAtAHundredAndEqualInstantsReset) {
  run_looks({{seconds(0), seconds(0), 1, 1, 0, {}, 0},
             {seconds(1), seconds(5), 1, 1, 0, {}, 0},
             {seconds(2), seconds(10), 1, 1, 0, {}, 0},
             {seconds(3), seconds(50), 1, 1, 3, seconds(3), 100},
             {seconds(3), seconds(60), 1, 1, 0, {}, 0},  // the same instant
             {seconds(4), seconds(70), 1, 1, 0, {}, 0},
             {seconds(5), seconds(80), 0, 1, 0, {}, 0},    // no workers
             {seconds(4), seconds(90), 1, 1, 0, {}, 0}});  // the clock went back
}

// The times are in microseconds and the mean is cut to one decimal: 7,001 / 3 is 2,333 us, printed
// as 2.3, and an empty list gives 0.0 rather than a division by zero.
TEST(Lag, TheWarningCarriesTheMeanWithOneDecimal) {
  EXPECT_EQ(mean_ms({}), "0.0");
  EXPECT_EQ(mean_ms({12'345}), "12.3");
  EXPECT_EQ(mean_ms({1'000, 2'000, 4'001}), "2.3");
  ostrel_core::test::LogCapture logs;
  ostrel_core::clock::ManualClock clock;
  ostrel_core::log::Limited lines(clock);
  // Written at once, as the first line of its window. Whole seconds are printed, so 7.9 s reads as
  // 7 s.
  warn_behind(LagReport{milliseconds(7'900), 97, 5}, 40, 8, {12'345}, 4, lines);
  // Look after look, behind all the while: counted, then summed up once the window ends.
  for (int look = 0; look < 9; ++look) {
    clock.advance(seconds(1));
    // The last of the nine passes 8,900 + 8,000 = 16,900 ms. The summary's 16 s therefore shows
    // that it repeats the latest values, not the first.
    warn_behind(LagReport{milliseconds(8'900 + 1'000 * look), 97, 6}, 40, 8, {12'345}, 4, lines);
  }
  ASSERT_EQ(logs.lines().size(), 1u);
  // This is the tenth second, which ends the window. The summary is asked for explicitly, as no
  // further warning comes to bring it out.
  clock.advance(seconds(1));
  ostrel_core::log::write_due_summaries();
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(
      logs.lines()[1].find(" WARN ostrel_server::worldgen: 9 more times in the last 10 s: generation "
                           "behind: 40 chunks waiting, 8 in flight, 12.3 ms/chunk — 4 workers generating "
                           "97% of the time for 16 s"),
      std::string::npos)
      << logs.lines()[1];
  EXPECT_NE(
      logs.lines()[0].find(
          " WARN ostrel_server::worldgen: generation behind: 40 chunks waiting, 8 in flight, 12.3 ms/chunk — "
          "4 "
          "workers generating 97% of the time for 7 s waiting=40 in_flight=8 ms_per_chunk=\"12.3\" workers=4 "
          "busy_percent=97 behind_seconds=7"),
      std::string::npos)
      << logs.lines()[0];
}

}  // namespace
}  // namespace ostrel_server::worldgen
