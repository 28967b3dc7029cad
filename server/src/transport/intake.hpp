#pragma once
// One connection's intake: what its client may send, when, and what is held or refused, decided
// without the connection. It holds the connection's meters (transport/meters.hpp), the pace of
// its refusals, the held buffers (transport/held.hpp) and when a refused key change and dropped
// uses were last told; every call takes the time.
//
//   offer(m)       an in-world message as it is read: Go (counted by its meter: hand it on now),
//                  Held (behind one of its kind or what it acts on, or past its meter), or
//                  Refused (its kind's buffer full) with what to tell
//   put_back(m)    a message handed on whose player held its share of the hub's queue: held
//                  until the next drain, or refused as offer() refuses
//   pass()         the held messages that may be tried again, in order, each past its meter
//   wake_at()      when a message held for its meter may go
//   reader_paused  from when the reader may read again, past the refusals' pace
//   held_bytes()   what the held buffers hold, part of the connection's bound
//
// The hub's chat meter outlives the connection: the intake asks it through `ChatMeter`.
//
// Not thread-safe: the connection task owns it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "proto/client.hpp"
#include "proto/frame.hpp"
#include "transport/held.hpp"
#include "transport/meters.hpp"

namespace ostrel_server::transport::intake {

// The player's chat meter: none when a chat line may go now (counted), else when it may.
using ChatMeter = std::function<std::optional<ostrel_core::clock::Instant>()>;

// Key changes refused past their buffer are answered at most this often.
inline constexpr std::chrono::seconds kKeyRefusalAnswerEvery{1};

// A message refused past its kind's buffer, and what the connection does about it.
struct Refusal {
  held::Kind kind = held::Kind::Use;
  std::optional<held::Wait> why;  // why the first held of its kind waits, when one is held
  bool tell_uses = false;         // a use: the player is told, once a burst (kChatNoticeEvery)
  // A key change: the refusal to queue for the client, which would take silence for success
  // (once a second, each answer saying so of all refused since).
  std::optional<ostrel_core::proto::Frame> answer;
};

// The refusal's line for the hub's limited log of refused records, naming `player`.
std::string refusal_line(const Refusal& r, std::string_view player);

enum class Verdict : std::uint8_t {
  Go,       // hand it on now
  Held,     // held: pass() offers it when it may go
  Refused,  // dropped: the refusal says what to tell
};

struct Offered {
  Verdict verdict = Verdict::Go;
  Refusal refusal;  // Refused
};

class Intake {
 public:
  explicit Intake(ChatMeter chat) : chat_(std::move(chat)) {}

  // An in-world message as it is read; `m` is moved from unless the answer is Go. Inline up to
  // the connection's meters: the read path asks it of every message, and nearly all go at once.
  Offered offer(ostrel_core::clock::Instant now, ostrel_core::proto::ClientMessage& m) {
    const auto kind = held::kind_of(m);
    if (!kind) return {};
    // Behind one of its own (or what it acts on), or past its meter; the others go on meanwhile.
    if (held_.behind(*kind)) return hold(now, *kind, std::move(m), held::Wait::Behind, false);
    if (const auto metered = held::meter_of(*kind)) {
      const auto at = meters_.admit(*metered, now);
      if (!at) return {};
      return hold(now, *kind, std::move(m), held::Wait::Meter, false, *at);
    }
    if (*kind == held::Kind::Chat) return offer_chat(now, std::move(m));
    return {};
  }
  // A message handed on that its player's share of the hub's queue refused. REQUIRES: a held kind.
  Offered put_back(ostrel_core::clock::Instant now, ostrel_core::proto::ClientMessage m);

  // One pass over the held messages, in order: each next() is one that nothing before it holds
  // and whose meter admits it now. Settle it with take() (handed on) or put_back() (its share
  // refused it) before asking for the next.
  class Pass {
   public:
    Pass(Intake& intake) : intake_(intake), pass_(intake.held_.pass()) {}
    ostrel_core::proto::ClientMessage* next(ostrel_core::clock::Instant now);
    void take() { pass_.take(); }
    void put_back() { pass_.stay(held::Wait::Share); }

   private:
    Intake& intake_;
    held::Held::Pass pass_;
  };
  Pass pass() { return Pass(*this); }

  bool empty() const { return held_.empty(); }
  // When a message held for its meter may go; none when none waits for one.
  std::optional<ostrel_core::clock::Instant> wake_at() const {
    return held_.empty() ? std::nullopt : held_.wake_at();
  }
  // Whether a held message's meter has room now.
  bool due(ostrel_core::clock::Instant now) const {
    const auto at = wake_at();
    return at && now >= *at;
  }
  // Whether a message waits for its player's share, tried again after the hub's next drain.
  bool waits_for_share() const { return !held_.empty() && held_.waits_for_share(); }
  // None: the reader may read. Otherwise from when it may: more were refused than their pace
  // allows.
  std::optional<ostrel_core::clock::Instant> reader_paused(ostrel_core::clock::Instant now) const {
    return refusals_.resume_at(now);
  }
  std::size_t held_bytes() const { return held_.held_bytes(); }

  // The skim of a reader paused past the refusals' pace (meters::RefusalPace): the bytes of whole
  // frames it may take now, from when it may take `bytes`, and what it took.
  std::uint64_t skim_room(ostrel_core::clock::Instant now) const { return refusals_.skim_room(now); }
  ostrel_core::clock::Instant skim_at(std::uint64_t bytes, ostrel_core::clock::Instant now) const {
    return refusals_.skim_at(bytes, now);
  }
  void skimmed(std::uint64_t bytes, ostrel_core::clock::Instant now) { refusals_.skimmed(bytes, now); }
  // What to tell of a message of `kind` dropped unread by the skim, as of one refused.
  Refusal skimmed_notice(ostrel_core::clock::Instant now, held::Kind kind, bool rotation) {
    return told(now, kind, rotation);
  }

 private:
  // None: a message of `kind` may go now, counted by its meter. Otherwise when it may.
  std::optional<ostrel_core::clock::Instant> meter(held::Kind kind, ostrel_core::clock::Instant now);
  // offer() of a chat line, whose meter is the hub's.
  Offered offer_chat(ostrel_core::clock::Instant now, ostrel_core::proto::ClientMessage&& m);
  // Moves `m` into the held buffers. By reference: offer() makes no message of its own on its way
  // to Go.
  Offered hold(ostrel_core::clock::Instant now, held::Kind kind, ostrel_core::proto::ClientMessage&& m,
               held::Wait wait, bool metered, std::optional<ostrel_core::clock::Instant> at = std::nullopt);
  Refusal refuse(ostrel_core::clock::Instant now, held::Kind kind, bool rotation);
  Refusal told(ostrel_core::clock::Instant now, held::Kind kind, bool rotation);

  ChatMeter chat_;
  meters::Meters meters_;         // the client's metered messages
  meters::RefusalPace refusals_;  // what was refused past the held buffers
  held::Held held_;               // messages waiting for their meter or their share
  std::optional<ostrel_core::clock::Instant> key_refusal_told_;  // a refused key change last answered
  std::optional<ostrel_core::clock::Instant> uses_told_;         // dropped uses last told
};

}  // namespace ostrel_server::transport::intake
