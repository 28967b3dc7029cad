/*
 * Settles a tick's accounts from a single end time the caller has read: SQL charged, ledger fed,
 * minute line logged, slow tick put into words.
 */
#include "sim/tick_close.hpp"

#include "base/log.hpp"
#include "sim/loop.hpp"

namespace ostrel_server::sim {

void MinuteWatch::on_tick(ControlInner& control, std::uint64_t tick) {
  if (tick == 0 || tick % kTicksPerMinute != 0) return;
  PhaseLedger now = control.phase_ledger();
  if (ostrel_core::log::enabled(ostrel_core::log::Level::Info, kLoopTarget)) {
    OSTREL_INFO(kLoopTarget, "tick means, last minute: " + now.since(previous_).line());
  }
  // Kept with INFO off too, so a line logged later still covers one minute: at tick 2400, ticks
  // 1201 to 2400.
  previous_ = std::move(now);
}

Nanos close_tick(Phases& phases, std::string_view last_phase, sqlclock::Log& calls, ControlInner& control,
                 MinuteWatch& minute, std::uint64_t tick, Instant now) {
  phases.mark(last_phase, now);
  const Nanos took = now > phases.started() ? now - phases.started() : Nanos::zero();
  phases.attribute_sql(calls.take());
  // After the SQL is charged and before the minute watch, so tick 1200 counts in its own line.
  control.note_phases(phases);
  minute.on_tick(control, tick);
  return took;
}

std::string over_budget_report(Phases& phases, const ostrel_core::persist::WorldDb& db, Instant now) {
  if (!phases.slow_calls().empty()) phases.set_wal_bytes(db.wal_bytes());
  return phases.report(now);
}

}  // namespace ostrel_server::sim
