#pragma once
// The profiler's share of the end of a tick, in the order that matters: the last phase marked,
// the world's database calls charged, the tick added to the control block's ledger, and on
// every 1200th tick (tick 0 excepted) the line of per-tick means over the last minute.

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/control.hpp"
#include "persist/world_db.hpp"
#include "sim/profiler.hpp"
#include "world/sqlclock.hpp"

namespace ostrel_server::sim {

inline constexpr std::uint64_t kTicksPerMinute = 1200;

// The ledger as the previous minute line saw it; empty before the first.
class MinuteWatch {
 public:
  // On a multiple of 1200 other than 0: logs "tick means, last minute: {}" at INFO (built only
  // when INFO is on) and keeps the new copy.
  void on_tick(ControlInner& control, std::uint64_t tick);

 private:
  PhaseLedger previous_;
};

// Marks `last_phase`, charges the calls taken out of `calls`, notes the tick in the ledger and
// runs the minute watch. Answers the tick's own duration, from its start to `now`.
Nanos close_tick(Phases& phases, std::string_view last_phase, sqlclock::Log& calls, ControlInner& control,
                 MinuteWatch& minute, std::uint64_t tick, Instant now);

// A tick over its 50 ms: the report, with the WAL size read when the tick had slow calls.
std::string over_budget_report(Phases& phases, const ostrel_core::persist::WorldDb& db, Instant now);

}  // namespace ostrel_server::sim
