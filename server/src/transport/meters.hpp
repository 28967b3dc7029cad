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
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::transport::meters {

class Meters {
 public:
  // None: a message of metered kind `kind` (held::meter_of) may be taken now, and is counted.
  // Otherwise the moment from which it may; nothing is counted.
  std::optional<ostrel_core::clock::Instant> admit(limits::Metered kind, ostrel_core::clock::Instant now);

 private:
  // When each kind's bucket is full again; none: full.
  std::array<std::optional<ostrel_core::clock::Instant>, limits::kMeteredKinds> full_{};
};

// The refusals of one connection (limits::kRefusals), kept as the meters are. Every refusal is
// counted; past the bucket the connection's reader waits until it has room again.
class RefusalPace {
 public:
  void refuse(ostrel_core::clock::Instant now);
  // None: the reader may read. Otherwise the moment from which it may.
  std::optional<ostrel_core::clock::Instant> resume_at(ostrel_core::clock::Instant now) const;

 private:
  std::optional<ostrel_core::clock::Instant> full_;
};

}  // namespace ostrel_server::transport::meters
