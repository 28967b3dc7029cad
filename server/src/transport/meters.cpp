/*
 * Paces one connection's refusals and charges skimmed bytes to its budget and its thread's.
 * refuse() pushes `full_` later, resume_at() derives the reader's pause from it, and skim_room()
 * gives room only during that pause.
 */
#include "transport/meters.hpp"

#include <chrono>

namespace ostrel_server::transport::meters {
namespace {
using ostrel_core::clock::Duration;
constexpr Duration kRefusalEvery = std::chrono::duration_cast<Duration>(limits::kRefusals.every);
// 16 ms * 1023 = 16368 ms: 1024 refusals at one instant put `full_` 16384 ms ahead, so reading
// resumes 16 ms later.
constexpr Duration kRefusalTolerance = kRefusalEvery * (limits::kRefusals.burst - 1);
}  // namespace

void RefusalPace::refuse(ostrel_core::clock::Instant now) {
  // A moment already past is pulled up to now, so a quiet spell saves up no more than one burst.
  if (!full_ || *full_ < now) full_ = now;
  *full_ += kRefusalEvery;
}

std::optional<ostrel_core::clock::Instant> RefusalPace::resume_at(ostrel_core::clock::Instant now) const {
  // Room for one more while `full_` is at most burst - 1 intervals away.
  if (!full_ || *full_ - now <= kRefusalTolerance) return std::nullopt;
  return *full_ - kRefusalTolerance;
}

std::uint64_t RefusalPace::skim_room(ostrel_core::clock::Instant now) const {
  return resume_at(now) ? skim_.room(now) : 0;
}

ostrel_core::clock::Instant RefusalPace::skim_at(std::uint64_t bytes, ostrel_core::clock::Instant now) const {
  return skim_.ready_at(bytes, now);
}

void RefusalPace::skimmed(std::uint64_t bytes, ostrel_core::clock::Instant now) {
  const bool took = skim_.admit(bytes, now);
  OSTREL_ASSERT(took);
}

void SkimShare::skimmed(std::uint64_t bytes, std::uint64_t frames, ostrel_core::clock::Instant now) {
  // admit() charges the budget as it checks it; the caller's earlier room() makes it succeed.
  const bool took = rate_.admit(bytes, now);
  OSTREL_ASSERT(took);
  bytes_ += bytes;
  frames_ += frames;
}

}  // namespace ostrel_server::transport::meters
