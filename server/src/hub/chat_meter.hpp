#pragma once
// How fast one player may chat: a token bucket of kChatBurst lines that refills at
// kChatLinesPerSecond, kept as the moment the bucket would be full again (no fractions).
//
//   16 lines at once        -> all pass; the 17th waits (in its connection's buffer of chat
//                              lines, transport/held.hpp) until 125 ms later
//   then one line a 125 ms  -> every one passes
//   1 s after the 16        -> 8 more pass
//
// A line past its connection's buffer is dropped and tells the sender once; later drops stay
// silent until kChatNoticeEvery has passed since that notice. A typist well under 8 lines a
// second never meets the limit.
//
// A meter outlives its player's session until its bucket is full again (the hub keeps it), so
// leaving and coming back gives no fresh burst.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::uint32_t kChatLinesPerSecond = 8;
inline constexpr std::uint32_t kChatBurst = 16;
inline constexpr ostrel_core::clock::Duration kChatNoticeEvery = std::chrono::seconds(5);
inline constexpr std::string_view kChatTooFast = "you are sending chat too fast; some lines were not sent";

// A chat line's way past its meter: now (counted), from `at` on, or never (its player is gone).
struct ChatGate {
  enum class Kind : std::uint8_t { Pass, Wait, Gone };
  Kind kind = Kind::Gone;
  ostrel_core::clock::Instant at{};  // Wait
};

class ChatMeter {
 public:
  // None: the line may go now, and is counted. Otherwise the moment from which it may; nothing
  // is counted.
  std::optional<ostrel_core::clock::Instant> admit(ostrel_core::clock::Instant now) {
    // The bucket is full from `full_` on; each line moves that moment one interval later.
    if (!full_ || *full_ < now) full_ = now;
    if (*full_ - now > kTolerance) return *full_ - kTolerance;
    *full_ += kInterval;
    return std::nullopt;
  }

  // A line dropped: whether to tell the sender kChatTooFast now (once every kChatNoticeEvery).
  bool tell(ostrel_core::clock::Instant now) {
    if (told_ && now - *told_ < kChatNoticeEvery) return false;
    told_ = now;
    return true;
  }

  // Whether the bucket holds kChatBurst lines at `now`: a meter the player may lose.
  bool full_at(ostrel_core::clock::Instant now) const { return !full_ || *full_ <= now; }

 private:
  static constexpr ostrel_core::clock::Duration kInterval =
      std::chrono::duration_cast<ostrel_core::clock::Duration>(std::chrono::seconds(1)) / kChatLinesPerSecond;
  static constexpr ostrel_core::clock::Duration kTolerance = kInterval * (kChatBurst - 1);

  std::optional<ostrel_core::clock::Instant> full_;  // when the bucket holds kChatBurst again
  std::optional<ostrel_core::clock::Instant> told_;  // the last notice
};

}  // namespace ostrel_server::transport::endpoint
