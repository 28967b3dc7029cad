#pragma once
// The tick's phase profiler. `Phases` times one tick: the phases in the order they end, finer
// parts inside phases, event counters and the world's database calls charged to the phase they
// started in. Its lists are made once with room for a whole tick and only cleared between ticks,
// so a tick that stays within that room allocates nothing here. `PhaseLedger` sums ticks; the
// difference of two ledgers a minute apart gives the minute line of per-tick means.
//
// Every name is a static text (a literal, or one made lasting by `lasting_name`); the records
// keep views of them. The profiler reads no clock: every instant is given, on the clock of the
// simulation that the world's database calls are timed on too.
//
// An over-budget report, with "mods" 12.3 ms of it in two database calls:
//   "61.2ms total: mods 40.1ms (sqlite 12.3ms in 2 calls: save plan 12.0ms, WAL 3.0 MiB),
//    light 8.0ms (relight 7.5ms; 3 arrived)"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "hub/phase_ledger.hpp"
#include "world/sqlclock.hpp"

namespace ostrel_server::sim {

using ostrel_core::clock::Instant;
using Nanos = std::chrono::nanoseconds;

// The phase a database call is charged to when the tick marked none.
inline constexpr std::string_view kUnmarked = "unmarked";
// A call at least this long is named in the over-budget report.
inline constexpr Nanos kSlowCall = std::chrono::milliseconds(5);
// How many names lasting_name keeps; later new ones all read kOtherName.
inline constexpr std::size_t kMaxLastingNames = 4096;
inline constexpr std::string_view kOtherName = "other";
// Room for the parts of a tick: the tick's own, and the slowest mod entries of each phase that
// runs mod code.
inline constexpr std::size_t kPartsRoom = 64;

// A view of `text` that lives as long as the process, for names made at run time (a mod's id
// and hook). Equal texts give the same view. Safe from any thread.
std::string_view lasting_name(std::string_view text);

class Phases {
 public:
  struct Phase {
    std::string_view name;
    Nanos duration{};
  };
  struct Part {
    Nanos duration{};
    std::string_view phase;
    std::string_view part;
    bool listed = false;  // named in the over-budget report; every part reaches the ledger
  };
  struct Count {
    std::string_view phase;
    std::string_view counter;
    std::uint64_t n = 0;
  };
  struct SqlTotal {
    Nanos duration{};
    std::string_view phase;
    std::uint32_t calls = 0;
  };
  struct SlowCall {
    std::string_view phase;
    std::string_view label;
    Nanos duration{};
  };

  // A record with room for 16 phases, kPartsRoom parts, 16 counters and 8 database totals,
  // started at `now`.
  static Phases start(Instant now);

  // A new tick: every list emptied (room kept), no WAL size, both instants `now`.
  void begin(Instant now);
  // The phase that ends at `now`: its time since the previous mark (zero when the clock went
  // back).
  void mark(std::string_view phase, Instant now);
  // Sums into the (phase, part) entry; the `listed` flag of its first adding stays.
  void add_part(std::string_view phase, std::string_view part, Nanos duration, bool listed);
  void count(std::string_view phase, std::string_view counter, std::uint64_t n);
  // Charges each call to the phase running when it started: a call before the tick to the
  // first, one after the last mark to the last, everything to "unmarked" without marks.
  void attribute_sql(std::span<const sqlclock::Call> calls);
  // The listed calls, then the overflow call.
  void attribute_sql(const sqlclock::Taken& taken);
  void set_wal_bytes(std::optional<std::uint64_t> bytes) { wal_bytes_ = bytes; }

  // "{total}ms total: {phases of 0.5 ms or more, longest first}", or the body "nothing over
  // 0.5ms"; the total runs from the tick's start to `now`.
  std::string report(Instant now) const;

  Instant started() const { return started_; }
  const std::vector<Phase>& phases() const { return phases_; }
  const std::vector<Part>& parts() const { return parts_; }
  const std::vector<Count>& counts() const { return counts_; }
  const std::vector<SqlTotal>& sql_totals() const { return sql_totals_; }
  const std::vector<SlowCall>& slow_calls() const { return slow_calls_; }

 private:
  Phases() = default;
  void charge(const sqlclock::Call& call);

  std::optional<std::uint64_t> wal_bytes_;
  std::vector<Phase> phases_;
  std::vector<Part> parts_;
  std::vector<Count> counts_;
  std::vector<SqlTotal> sql_totals_;
  std::vector<SlowCall> slow_calls_;
  Instant started_{};
  Instant last_mark_{};
};

}  // namespace ostrel_server::sim
