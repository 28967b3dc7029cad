#pragma once
// One connection's meters: a bucket for each kind of message that makes the server work for
// everyone (limits::kRates), kept as the moment the bucket is full again (no fractions), as the
// chat meter is.
//
//   Use at 20 a second, burst 20:  20 at once pass; the 21st waits 50 ms; then one every 50 ms
//   ViewDistance at 4, burst 8:    a probe every 500 ms never waits
//
// The connection task asks before it takes a client's message; a message that must wait stays
// unread, and so does everything after it, until the moment given.

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::transport::meters {

// The meter of a client message with wire index `index`, or none for a message not metered.
std::optional<limits::Metered> metered_kind(std::uint32_t index);

class Meters {
 public:
  // None: the message of wire index `index` may be taken now, and is counted. Otherwise the
  // moment from which it may; nothing is counted.
  std::optional<ostrel_core::clock::Instant> admit(std::uint32_t index, ostrel_core::clock::Instant now);

 private:
  // When each kind's bucket is full again; none: full.
  std::array<std::optional<ostrel_core::clock::Instant>, limits::kMeteredKinds> full_{};
};

}  // namespace ostrel_server::transport::meters
