/*
 * Checks how a tick's time is split into named phases, summed over many ticks and put into log
 * text, using made-up clock readings so that the expected figures are exact. A tick starts with
 * begin, and each mark then ends the phase that ran since the previous mark. Parts, counters and
 * database calls are attached to phases by name or by start time, and report prints what reaches
 * the thresholds. A PhaseLedger adds up finished ticks and gives means, and the difference of two
 * ledgers covers the ticks between them. close_tick joins these steps at the end of a tick, and
 * the last tests run it for more than two minutes' worth of ticks.
 */
#include "sim/profiler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub/control.hpp"
#include "sim/tick_close.hpp"
#include "support/alloc_count.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using sqlclock::Call;

// Set well after the zero instant, so that tests can also use readings before the tick, such as t0
// - 1s.
const Instant t0 = Instant{} + 100s;

TEST(Phases, ReportsOnlyPhasesOfHalfAMillisecondOrMore) {
  auto p = Phases::start(t0);
  p.begin(t0);
  // A mark names the phase that ends at the given time: "edits" ran 100 us and "players" the 399
  // us after it, both under the limit.
  p.mark("edits", t0 + 100us);
  p.mark("players", t0 + 499us);
  EXPECT_EQ(p.report(t0 + 60ms), "60.0ms total: nothing over 0.5ms");
  // A clock read before the tick's start gives a zero total rather than a negative one.
  EXPECT_EQ(p.report(t0 - 1s), "0.0ms total: nothing over 0.5ms");
}

TEST(Phases, ThresholdsOfPhasesPartsAndDatabaseTotals) {
  auto p = Phases::start(t0);
  p.begin(t0);
  // "light" runs exactly 500 us, "fluid" 499 us, "serving" 2 ms.
  p.mark("light", t0 + 500us);
  p.mark("fluid", t0 + 999us);
  p.mark("serving", t0 + 2999us);
  p.add_part("light", "relight", 50us, true);       // exactly 50 us: listed
  p.add_part("light", "broadcast", 49us, true);     // under 50 us
  p.add_part("light", "fluid load", 300us, false);  // not a listed part
  p.count("light", "arrived", 2);
  p.count("light", "arrived", 1);
  p.add_part("serving", "gen", 30us, true);
  // 30 + 30 = 60 us passes the 50 us limit that neither share reaches alone, and is printed as
  // 0.1ms. The false given here does not hide the part.
  p.add_part("serving", "gen", 30us, false);                              // summed; the first flag stays
  const std::array<Call, 1> calls{Call{"load chunk", t0 + 600us, 49us}};  // in "fluid"
  p.attribute_sql(calls);
  // Phases come longest first, not in the order they ran. "fluid" misses the limit by 1 us,
  // "broadcast" misses that of parts by 1 us, and "fluid load" stays out despite its 300 us
  // because of its flag. The two "arrived" counts add up to 3.
  EXPECT_EQ(p.report(t0 + 3ms),
            "3.0ms total: serving 2.0ms (gen 0.1ms), light 0.5ms (relight 0.1ms; 3 arrived)");
  // The call began at 600 us, within "fluid" (500 to 999 us). Its time is kept in the totals
  // although the report leaves that phase out.
  ASSERT_EQ(p.sql_totals().size(), 1u);
  EXPECT_EQ(p.sql_totals()[0].phase, "fluid");
  EXPECT_EQ(p.sql_totals()[0].duration, 49us);
}

TEST(Phases, DatabaseTimeNamesSlowCallsAndTheWal) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::optional<std::uint64_t> wal;
    const char* want;
  };
  // 3'145'728 bytes are 3 * 1024 * 1024, hence 3.0 MiB. The 6 ms call is slow enough to be named
  // and to bring the WAL size with it. Two calls of 2 ms are not, even though they sum to 4 ms, so
  // the size is left out although it was set.
  const Case cases[] = {
      {"one_slow",
       {{"save chunk batch", t0 + 1ms, 6ms}},
       3'145'728,
       "7.0ms total: save chunks 7.0ms (sqlite 6.0ms in 1 call: save chunk batch 6.0ms, WAL 3.0 MiB)"},
      {"slow_without_wal",
       {{"save chunk batch", t0 + 1ms, 6ms}},
       std::nullopt,
       "7.0ms total: save chunks 7.0ms (sqlite 6.0ms in 1 call: save chunk batch 6.0ms)"},
      {"two_quick",
       {{"load chunk", t0 + 1ms, 2ms}, {"load chunk", t0 + 3ms, 2ms}},
       3'145'728,
       "7.0ms total: save chunks 7.0ms (sqlite 4.0ms in 2 calls)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Phases::start(t0);
    p.begin(t0);
    p.mark("save chunks", t0 + 7ms);
    p.attribute_sql(c.calls);
    p.set_wal_bytes(c.wal);
    EXPECT_EQ(p.report(t0 + 7ms), c.want);
  }
}

TEST(Phases, CallsAreChargedToThePhaseRunningWhenTheyStarted) {
  struct Case {
    const char* name;
    std::vector<const char*> marks;  // 1 ms apart
    Instant start;
    const char* phase;
  };
  // With marks 1 ms apart, "edits" covers 0 up to 1 ms and "players" 1 up to 2 ms. A start exactly
  // on the boundary belongs to the later phase. Starts outside the marked time go to the first or
  // last phase, and without marks the time is kept under "unmarked".
  const Case cases[] = {
      {"before_the_tick", {"edits", "players"}, t0 - 5ms, "edits"},
      {"on_a_boundary", {"edits", "players"}, t0 + 1ms, "players"},
      {"after_the_last_mark", {"edits", "players"}, t0 + 9ms, "players"},
      {"no_marks", {}, t0 + 1ms, "unmarked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Phases::start(t0);
    p.begin(t0);
    for (std::size_t i = 0; i < c.marks.size(); ++i) p.mark(c.marks[i], t0 + (i + 1) * 1ms);
    const std::array<Call, 1> calls{Call{"load chunk", c.start, 1ms}};
    p.attribute_sql(calls);
    ASSERT_EQ(p.sql_totals().size(), 1u);
    EXPECT_EQ(p.sql_totals()[0].phase, c.phase);
    EXPECT_EQ(p.sql_totals()[0].calls, 1u);
  }
}

TEST(Phases, TheOverflowCallIsChargedByItsOwnStartAfterTheListedOnes) {
  auto p = Phases::start(t0);
  p.begin(t0);
  p.mark("edits", t0 + 1ms);
  p.mark("saving", t0 + 20ms);
  sqlclock::Taken taken;
  taken.calls.push_back({"load chunk", t0, 1ms});
  // This entry stands apart from the list and starts at 10 ms, inside "saving" (1 to 20 ms), while
  // the listed call falls in "edits". Totals appear in the order their phases were first charged,
  // so "saving" is second.
  taken.unlisted = Call{sqlclock::kUnlisted, t0 + 10ms, 8ms};
  p.attribute_sql(taken);
  ASSERT_EQ(p.sql_totals().size(), 2u);
  EXPECT_EQ(p.sql_totals()[1].phase, "saving");
  // Only the 8 ms call counts as slow; the listed one of 1 ms does not.
  ASSERT_EQ(p.slow_calls().size(), 1u);
  EXPECT_EQ(p.slow_calls()[0].label, "unlisted");
}

TEST(Phases, ABeginEmptiesEveryListOfThePreviousTick) {
  auto p = Phases::start(t0);
  p.mark("edits", t0 + 1ms);
  p.add_part("light", "relight", 1ms, true);
  p.count("fluid", "active", 1);
  const std::array<Call, 1> calls{Call{"load chunk", t0, 6ms}};
  p.attribute_sql(calls);
  p.set_wal_bytes(1);
  // Also moves the start of the tick: the report at 51 ms reads 1.0ms, not 51.0ms.
  p.begin(t0 + 50ms);
  EXPECT_TRUE(p.phases().empty());
  EXPECT_TRUE(p.parts().empty());
  EXPECT_TRUE(p.counts().empty());
  EXPECT_TRUE(p.sql_totals().empty());
  EXPECT_TRUE(p.slow_calls().empty());
  EXPECT_EQ(p.report(t0 + 51ms), "1.0ms total: nothing over 0.5ms");
}

// One tick as the simulation marks it: 15 phases, parts, counters and 200 database calls.
constexpr std::array<const char*, 15> kPhaseNames{
    "edits",   "players",     "digging",        "placing",       "mods",
    "serving", "light",       "player hooks",   "entities",      "fluid",
    "unload",  "save chunks", "save mod state", "save entities", "saving"};

// The parts and counters are added on each of the 15 passes, so repeated names must be summed:
// "gen" ends at 15 * 10 = 150 us. Every call fills the lists with the same names, so a later tick
// needs no more room than the first.
void one_tick(Phases& p, std::span<const Call> calls, Instant at) {
  p.begin(at);
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    p.mark(kPhaseNames[i], at + (i + 1) * 100us);
    p.add_part("serving", "gen", 10us, false);
    p.add_part("light", "relight", 10us, true);
    p.add_part("fluid", "solver", 10us, true);
    p.count("fluid", "active", 3);
    p.count("save chunks", "written", 1);
  }
  p.attribute_sql(calls);
}

TEST(Phases, TicksAfterTheFirstAllocateNothing) {
  std::vector<Call> calls;
  // The starts run from 0 to 199 * 7 = 1393 us, inside the 1500 us the phases cover. Every second
  // call lasts 6 ms and the others 0, so the list of slow calls is filled too.
  for (int i = 0; i < 200; ++i) calls.push_back({"load chunk", t0 + i * 7us, 6ms * (i % 2)});
  auto control = make_control();
  auto p = Phases::start(t0);
  one_tick(p, calls, t0);
  control->note_phases(p);
  // The watch begins after one full tick, because the first use of the lists and of the ledger may
  // allocate.
  ostrel_core::test::AllocationWatch watch;
  for (int tick = 1; tick < 4; ++tick) {
    one_tick(p, calls, t0 + tick * 50ms);
    control->note_phases(p);
  }
  EXPECT_EQ(watch.count(), 0u);
  EXPECT_EQ(control->phase_ledger().ticks(), 4u);
}

TEST(PhaseLedger, AddSinceAndMeans) {
  auto p = Phases::start(t0);
  PhaseLedger ledger;
  // Ten ticks: "edits" 1 ms each, "fluid" 100 us with a 40 us "solver" part; the counter
  // "active" only in the first four ticks; one database call of 20 us under "edits".
  for (int i = 0; i < 10; ++i) {
    const Instant at = t0 + i * 50ms;
    p.begin(at);
    p.mark("edits", at + 1ms);
    p.mark("fluid", at + 1100us);
    p.add_part("fluid", "solver", 40us, true);
    if (i < 4) p.count("fluid", "active", 10 + i);
    const std::array<Call, 1> calls{Call{"load chunk", at, 20us}};
    p.attribute_sql(calls);
    ledger.add(p);
  }
  EXPECT_EQ(ledger.ticks(), 10u);
  EXPECT_EQ(ledger.part_mean("fluid", "solver"), 40us);
  // Database time can be read from the ledger as a part named "sqlite" of the phase it was charged
  // to.
  EXPECT_EQ(ledger.part_mean("edits", "sqlite"), 20us);
  // A part never recorded has a mean of zero.
  EXPECT_EQ(ledger.part_mean("edits", "nothing"), 0us);
  EXPECT_EQ(ledger.tick_mean(), 1100us);
  // The counter's mean is over the four ticks that reported it: (10+11+12+13) / 4 = 11.
  EXPECT_EQ(
      ledger.line(),
      "1.10ms a tick over 10 ticks: edits 1.00ms (sqlite 0.02ms), fluid 0.10ms (solver 0.04ms; 11 active)");

  PhaseLedger later = ledger;
  // An empty part name adds to the time of the phase itself.
  later.add_time("edits", "", 3ms);
  const PhaseLedger diff = later.since(ledger);
  EXPECT_EQ(diff.ticks(), 0u);  // add_time adds no tick
  // Entries equal in both ledgers vanish from the difference, so only the 3 ms added to "edits"
  // remain, as one sample.
  ASSERT_EQ(diff.times().size(), 1u);
  EXPECT_EQ(diff.times().begin()->second.total, 3ms);
  EXPECT_EQ(diff.times().begin()->second.samples, 1u);
  EXPECT_TRUE(diff.counts().empty());
  // Nothing new and an older ledger given as the newer one: zero ticks, no entries.
  EXPECT_EQ(ledger.since(later).ticks(), 0u);
  EXPECT_TRUE(ledger.since(later).times().empty());
  // An empty ledger gives zero here instead of dividing by its zero samples.
  EXPECT_EQ(PhaseLedger{}.part_mean("edits", ""), 0us);
}

TEST(PhaseLedger, AQuietMinuteListsNothing) {
  auto p = Phases::start(t0);
  PhaseLedger ledger;
  for (int i = 0; i < 1200; ++i) {
    p.begin(t0);
    // 4 us is 0.004 ms and would print as 0.00ms, so the line leaves the phase out.
    p.mark("edits", t0 + 4us);
    ledger.add(p);
  }
  EXPECT_EQ(ledger.line(), "0.00ms a tick over 1200 ticks: nothing");
  EXPECT_EQ(PhaseLedger{}.line(), "0.00ms a tick over 0 ticks: nothing");
}

TEST(CloseTick, TheMinuteLineComesEvery1200TicksFromTheDifference) {
  test::plain_logs();
  test::LogLines logs;
  auto control = make_control();
  auto p = Phases::start(t0);
  MinuteWatch minute;
  sqlclock::Log calls(test::still_clock());  // given every moment
  for (std::uint64_t tick = 0; tick <= 2400; ++tick) {
    const Instant at = t0 + tick * 50ms;
    p.begin(at);
    // "edits" ends at 1 or 2 ms and close_tick marks "saving" up to 3 ms, so "saving" gets the
    // remaining 2 or 1 ms. That swaps the order of the two phases between the minute lines.
    p.mark("edits", at + (tick <= 1200 ? 1ms : 2ms));
    calls.record("load chunk", at, at + 10us);
    const Nanos took = close_tick(p, "saving", calls, *control, minute, tick, at + 3ms);
    EXPECT_EQ(took, 3ms);
  }
  // The ledger runs on over all ticks, 0 to 2400. The minute line subtracts an earlier state and
  // does not reset it.
  EXPECT_EQ(control->phase_ledger().ticks(), 2401u);
  EXPECT_EQ(logs.count("tick means, last minute: "), 2);
  // Ticks 0..=1200 with 1 ms of edits, then 1201..=2400 with 2 ms; phases longest first.
  EXPECT_EQ(logs.count("tick means, last minute: 3.00ms a tick over 1201 ticks: saving 2.00ms, edits 1.00ms "
                       "(sqlite 0.01ms)"),
            1);
  EXPECT_EQ(
      logs.count("tick means, last minute: 3.00ms a tick over 1200 ticks: edits 2.00ms (sqlite 0.01ms), "
                 "saving 1.00ms"),
      1);
}

TEST(CloseTick, TheOverBudgetReportReadsTheWalOnlyAfterASlowCall) {
  ostrel_core::test::TempDir dir;
  auto w = test::open_test_world(dir.path());
  ASSERT_TRUE(w.db().set_meta("k", std::vector<std::uint8_t>{1}).has_value());  // the log holds a page
  ASSERT_TRUE(w.db().wal_bytes().has_value());
  auto p = Phases::start(t0);
  p.begin(t0);
  p.mark("saving", t0 + 60ms);
  const std::array<Call, 1> quick{Call{"save player", t0 + 1ms, 2ms}};
  p.attribute_sql(quick);
  // The log has a size to read, as checked above, but a 2 ms call is not slow, so the report does
  // without it.
  EXPECT_EQ(over_budget_report(p, w.db(), t0 + 60ms), "60.0ms total: saving 60.0ms (sqlite 2.0ms in 1 call)");
  const std::array<Call, 1> slow{Call{"save chunk batch", t0 + 5ms, 9ms}};
  // Adds to the call already charged to this tick: 2 + 9 = 11 ms in 2 calls.
  p.attribute_sql(slow);
  // The size of the log is not fixed by the test, so the text is compared only up to that figure.
  EXPECT_NE(over_budget_report(p, w.db(), t0 + 60ms)
                .find("saving 60.0ms (sqlite 11.0ms in 2 calls: save chunk batch 9.0ms, WAL "),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel_server::sim
