#pragma once
// The phase ledger: running sums of the tick's phases, parts and counters over ticks. The
// simulation control block holds one; the tick adds each tick to it and the minute line reads
// the difference of two copies. The profiler's over-budget report (sim/profiler.cpp) shares its
// line's number formats (`ledger_text`).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel_server::sim {

using Nanos = std::chrono::nanoseconds;

namespace ledger_text {

// Milliseconds as the texts print them: whole seconds and nanoseconds in double precision.
double ms(Nanos d);
// Joins `pieces` with `sep` into `out`.
void join(std::string& out, const std::vector<std::string>& pieces, std::string_view sep);
// "{name} {ms} ({pieces})" or "{name} {ms}".
std::string phase_text(std::string_view name, std::string_view ms_text,
                       const std::vector<std::string>& pieces);

}  // namespace ledger_text

// Running sums over ticks. A phase's own time sits under the empty part name, its database
// time under "sqlite"; both maps order by phase and then part, byte by byte.
class PhaseLedger {
 public:
  using Key = std::pair<std::string_view, std::string_view>;
  struct Sum {
    Nanos total{};
    std::uint64_t samples = 0;
  };
  struct Tally {
    std::uint64_t total = 0;
    std::uint64_t samples = 0;
  };

  // Adds one tick as the profiler's `Phases` holds it: its phases, parts, database time and
  // counters.
  template <class Tick>
  void add(const Tick& tick) {
    ++ticks_;
    for (const auto& p : tick.phases()) add_time(p.name, {}, p.duration);
    for (const auto& p : tick.parts()) add_time(p.phase, p.part, p.duration);
    for (const auto& t : tick.sql_totals()) add_time(t.phase, "sqlite", t.duration);
    for (const auto& c : tick.counts()) {
      Tally& t = counts_[{c.phase, c.counter}];
      t.total += c.n;
      ++t.samples;
    }
  }
  void add_time(std::string_view phase, std::string_view part, Nanos duration);
  // What was added after `earlier`, a copy of this ledger taken before.
  PhaseLedger since(const PhaseLedger& earlier) const;
  // The entry's total over every tick (not its samples); zero without the entry or ticks.
  Nanos part_mean(std::string_view phase, std::string_view part) const;
  // The phases' own time per tick.
  Nanos tick_mean() const;
  // "{mean}ms a tick over {ticks} ticks: {phases of 5 us or more a tick}", or the body "nothing".
  std::string line() const;

  std::uint64_t ticks() const { return ticks_; }
  const std::map<Key, Sum>& times() const { return times_; }
  const std::map<Key, Tally>& counts() const { return counts_; }

 private:
  std::uint64_t ticks_ = 0;
  std::map<Key, Sum> times_;
  std::map<Key, Tally> counts_;
};

}  // namespace ostrel_server::sim
