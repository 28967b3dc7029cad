#include "transport/meters.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include "base/assert.hpp"
#include "proto/client.hpp"

namespace ostrel_server::transport::meters {
namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Duration;
using ostrel_core::proto::ClientMessage;

// The wire index of client message T: its place in the variant.
template <class T, std::size_t I = 0>
constexpr std::uint32_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, ClientMessage>, T>) {
    return I;
  } else {
    return index_of<T, I + 1>();
  }
}
template <class T>
inline constexpr std::uint32_t kClientIndex = index_of<T>();
static_assert(kClientIndex<cm::Use> == 21);

}  // namespace

std::optional<limits::Metered> metered_kind(std::uint32_t index) {
  using limits::Metered;
  switch (index) {
    case kClientIndex<cm::Use>:
      return Metered::Use;
    case kClientIndex<cm::Place>:
      return Metered::Place;
    case kClientIndex<cm::StartDig>:
      return Metered::StartDig;
    case kClientIndex<cm::Punch>:
      return Metered::Punch;
    case kClientIndex<cm::Action>:
      return Metered::Action;
    case kClientIndex<cm::DialogEvent>:
      return Metered::DialogEvent;
    case kClientIndex<cm::ViewDistance>:
      return Metered::ViewDistance;
    case kClientIndex<cm::SetSetting>:
      return Metered::Setting;
    case kClientIndex<cm::AddKey>:
    case kClientIndex<cm::RotateKey>:
      return Metered::KeyChange;
    default:
      return std::nullopt;
  }
}

std::optional<ostrel_core::clock::Instant> Meters::admit(std::uint32_t index,
                                                         ostrel_core::clock::Instant now) {
  const auto kind = metered_kind(index);
  if (!kind) return std::nullopt;
  return admit(*kind, now);
}

std::optional<ostrel_core::clock::Instant> Meters::admit(limits::Metered kind,
                                                         ostrel_core::clock::Instant now) {
  const auto k = static_cast<std::size_t>(kind);
  const limits::Rate rate = limits::kRates[k];
  const Duration interval = std::chrono::duration_cast<Duration>(rate.every);
  // The bucket holds `burst` from `full` on; each message moves that moment one interval later,
  // and a message is taken while `full` is at most burst - 1 intervals away.
  auto& full = full_[k];
  if (!full || *full < now) full = now;
  const Duration tolerance = interval * (rate.burst - 1);
  if (*full - now > tolerance) return *full - tolerance;
  *full += interval;
  return std::nullopt;
}

namespace {
constexpr Duration kRefusalEvery = std::chrono::duration_cast<Duration>(limits::kRefusals.every);
constexpr Duration kRefusalTolerance = kRefusalEvery * (limits::kRefusals.burst - 1);
}  // namespace

void RefusalPace::refuse(ostrel_core::clock::Instant now) {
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
  const bool took = rate_.admit(bytes, now);
  OSTREL_ASSERT(took);
  bytes_ += bytes;
  frames_ += frames;
}

}  // namespace ostrel_server::transport::meters
