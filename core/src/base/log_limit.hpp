#pragma once
// A failure that may repeat every tick, logged without flooding the log.
//
//   first failure                 the line as it is
//   failures within 10 s of a line counted, not written
//   the first failure after that  "{n} more times in the last 10 s: {message}" (n counts it too);
//                                 the line as it is when none was counted in between
//   cleared() after failures      INFO "{what} works again after {n} failures"
//
// One `Limited` stands for one failing thing (saving chunks, one damaged row, the listener's
// accept). It reads no clock: each failure comes with its moment on the caller's clock, and one
// `Limited` is only ever given moments of one clock. Safe to share between threads; lines are
// written under its own lock, which is taken before the logger's and never the other way round.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/thread_safety.hpp"

namespace ostrel_core::log {

inline constexpr clock::Duration kLimitedWindow = std::chrono::seconds(10);

class Limited {
 public:
  Limited() = default;
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  // Writes or counts one failure that happened at `now`.
  void failed(clock::Instant now, Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields = {});
  // The failing thing works again: one INFO line when it had failed since the last clear.
  void cleared(std::string_view target, std::string_view what);

  // Failures since the last clear.
  std::uint64_t failures() const;

 private:
  mutable sync::PlainMutex mu_;  // guards everything below
  std::uint64_t failures_ OSTREL_GUARDED_BY(mu_) = 0;
  std::uint64_t unwritten_ OSTREL_GUARDED_BY(mu_) = 0;  // counted since the last line
  std::optional<clock::Instant> last_line_ OSTREL_GUARDED_BY(mu_);
};

}  // namespace ostrel_core::log
