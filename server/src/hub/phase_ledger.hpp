#pragma once
// The phase ledger: running sums of the tick's phases, parts and counters over ticks. The
// simulation control block holds one; the tick adds each tick to it and the minute line reads
// the difference of two copies. Its functions are defined beside the profiler's `Phases`
// (sim/profiler.cpp), whose number formats its line shares.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel_server::sim {

using Nanos = std::chrono::nanoseconds;

class Phases;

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

  void add(const Phases& tick);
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
