#pragma once
// One connection's meters: a bucket for each kind of message that makes the server work for
// everyone (limits::kRates), kept as the moment the bucket is full again (no fractions), as the
// chat meter is.
//
//   Use at 20 a second, burst 20:  20 at once pass; the 21st waits 50 ms; then one every 50 ms
//   ViewDistance at 4, burst 8:    a probe every 500 ms never waits
//   AddKey at 1, burst 4:          a client's handful pass; a flood costs one signature a second
//
// The connection's intake (transport/intake.hpp) asks before it hands a client's message on; a
// message that must wait is held (transport/held.hpp) until the moment given, while the other
// kinds go on.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::transport::meters {

class Meters {
 public:
  // None: a message of metered kind `kind` (held::meter_of) may be taken now, and is counted.
  // Otherwise the moment from which it may; nothing is counted. Inline: the read path asks it of
  // every metered message.
  std::optional<ostrel_core::clock::Instant> admit(limits::Metered kind, ostrel_core::clock::Instant now) {
    using ostrel_core::clock::Duration;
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

 private:
  // When each kind's bucket is full again; none: full.
  std::array<std::optional<ostrel_core::clock::Instant>, limits::kMeteredKinds> full_{};
};

// The refusals of one connection (limits::kRefusals), kept as the meters are. Every refusal is
// counted; past the bucket the connection's reader waits until it has room again.
//
// Meanwhile the stream is skimmed: whole frames are taken from it unread and dropped as refused,
// up to limits::kSkim's bytes a second and, with the other connections of its network thread,
// SkimShare's. What a frame is is told from its first byte only, and a Disconnect is never taken:
// it closes the connection. A flooder's goodbye is thus reached within a second however much it
// sent before it, while its flood costs the server a bounded rate.
//
//   refusals within the burst      the reader reads; nothing is skimmed
//   past it                        the reader waits for the next interval; skim_room() > 0
//   one interval later             the reader reads until the next refusal
class RefusalPace {
 public:
  void refuse(ostrel_core::clock::Instant now);
  // None: the reader may read. Otherwise the moment from which it may.
  std::optional<ostrel_core::clock::Instant> resume_at(ostrel_core::clock::Instant now) const;

  // The bytes of whole frames that may be skimmed at `now`: none while the reader may read.
  std::uint64_t skim_room(ostrel_core::clock::Instant now) const;
  // From when `bytes` (at most limits::kSkim.burst) may be skimmed, the reader still waiting.
  ostrel_core::clock::Instant skim_at(std::uint64_t bytes, ostrel_core::clock::Instant now) const;
  // REQUIRES: `bytes` at most skim_room(now).
  void skimmed(std::uint64_t bytes, ostrel_core::clock::Instant now);

 private:
  std::optional<ostrel_core::clock::Instant> full_;
  ostrel_core::log::ByteRate skim_{limits::kSkim.per_second, limits::kSkim.burst};
};

// The skims of the connections of one network thread together (limits::kShardSkim), and what they
// took. Not thread-safe: the thread's connection tasks share it.
class SkimShare {
 public:
  std::uint64_t room(ostrel_core::clock::Instant now) const { return rate_.room(now); }
  ostrel_core::clock::Instant ready_at(std::uint64_t bytes, ostrel_core::clock::Instant now) const {
    return rate_.ready_at(bytes, now);
  }
  // REQUIRES: `bytes` at most room(now).
  void skimmed(std::uint64_t bytes, std::uint64_t frames, ostrel_core::clock::Instant now);

  std::uint64_t bytes() const { return bytes_; }    // skimmed so far
  std::uint64_t frames() const { return frames_; }  // their frames

 private:
  ostrel_core::log::ByteRate rate_{limits::kShardSkim.per_second, limits::kShardSkim.burst};
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace ostrel_server::transport::meters
