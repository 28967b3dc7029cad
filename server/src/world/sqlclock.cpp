/*
 * Collects timed calls: the first kMaxCalls get an entry each, later ones are summed into one,
 * until take hands both over and leaves the log empty. Nothing is recorded while the log is
 * borrowed.
 */
#include "world/sqlclock.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ostrel_server::sqlclock {
namespace {

Duration add_durations(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    std::fputs("overflow when adding durations\n", stderr);
    std::abort();
  }
  return Duration(sum);
}

}  // namespace

void Log::record(std::string_view label, Instant start, Instant end) {
  if (borrowed_) return;
  const Duration took = ostrel_core::clock::elapsed(start, end);
  if (calls_.size() < kMaxCalls) {
    calls_.push_back(Call{label, start, took});
    return;
  }
  // Keeps the start of the first call past the cap: two more of 2 ms and 3 ms give one entry of 5
  // ms.
  if (!unlisted_) unlisted_ = Call{kUnlisted, start, Duration::zero()};
  unlisted_->duration = add_durations(unlisted_->duration, took);
}

Taken Log::take() {
  Taken out;
  out.calls = std::exchange(calls_, {});
  out.unlisted = std::exchange(unlisted_, std::nullopt);
  return out;
}

std::optional<Log::Borrow> Log::borrow() {
  if (borrowed_) return std::nullopt;
  return std::optional<Borrow>(std::in_place, *this);
}

}  // namespace ostrel_server::sqlclock
