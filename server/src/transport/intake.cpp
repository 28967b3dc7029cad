/*
 * Decides what becomes of a client's message that cannot go straight on: it is held until its
 * meter or its player's share has room, or refused with what to tell. offer(), offer_chat() and
 * put_back() reach hold(); a full buffer leads on to refuse(), which counts the refusal and has
 * told() word it. Pass::next() later walks the held messages, charging their meters before giving
 * them out.
 */
#include "transport/intake.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "hub/chat_meter.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::intake {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Instant;
using ostrel_core::proto::ClientMessage;

std::string refusal_line(const Refusal& r, std::string_view player) {
  if (r.why == held::Wait::Share) {
    return fmt::format("player {} holds its share of the {} queue; dropping {}", player,
                       held::queue_of(r.kind), held::one_of(r.kind));
  }
  return fmt::format("player {} sends {} faster than its rate allows; dropping {}", player,
                     held::many_of(r.kind), held::one_of(r.kind));
}

Offered Intake::put_back(Instant now, ClientMessage m) {
  const auto kind = held::kind_of(m);
  // Marked as metered: it passed its meter before it was first handed on, so Pass::next() does not
  // charge it a second time.
  return hold(now, kind.value_or(held::Kind::Use), std::move(m), held::Wait::Share, true);
}

std::optional<Instant> Intake::meter(held::Kind kind, Instant now) {
  // A chat line of a player no longer online goes (and is dropped by the queue).
  if (kind == held::Kind::Chat) return chat_ ? chat_() : std::nullopt;
  const auto metered = held::meter_of(kind);
  if (!metered) return std::nullopt;
  return meters_.admit(*metered, now);
}

Offered Intake::offer_chat(Instant now, ClientMessage&& m) {
  const auto at = meter(held::Kind::Chat, now);
  if (!at) return {};
  return hold(now, held::Kind::Chat, std::move(m), held::Wait::Meter, false, at);
}

Offered Intake::hold(Instant now, held::Kind kind, ClientMessage&& m, held::Wait wait, bool metered,
                     std::optional<Instant> at) {
  // Read before `m` is moved from below, since a refusal's answer still has to tell a rotation
  // from an added key.
  const bool rotation = std::holds_alternative<cm::RotateKey>(m);
  if (held_.put(kind, std::move(m), wait, metered, at) != held::Held::Put::Refused)
    return {Verdict::Held, {}};
  return {Verdict::Refused, refuse(now, kind, rotation)};
}

Refusal Intake::refuse(Instant now, held::Kind kind, bool rotation) {
  refusals_.refuse(now);
  return told(now, kind, rotation);
}

// Apart from refuse() so that a message dropped by the skim shares these notice intervals without
// counting toward the refusals' pace.
Refusal Intake::told(Instant now, held::Kind kind, bool rotation) {
  Refusal r;
  r.kind = kind;
  r.why = held_.wait_of(kind);
  if (kind == held::Kind::Use && (!uses_told_ || now - *uses_told_ >= endpoint::kChatNoticeEvery)) {
    uses_told_ = now;
    r.tell_uses = true;
  }
  if (kind == held::Kind::KeyChange &&
      (!key_refusal_told_ || now - *key_refusal_told_ >= kKeyRefusalAnswerEvery)) {
    key_refusal_told_ = now;
    r.answer = ostrel_core::proto::encode(
        ostrel_core::proto::server::Disconnect{ostrel_core::proto::disconnect::Refused{
            fmt::format("{}: too many key changes at once; send it again later",
                        rotation ? "rotation refused" : "key addition refused")}});
  }
  return r;
}

ClientMessage* Intake::Pass::next(Instant now) {
  while (held::Entry* e = pass_.next()) {
    if (!e->metered) {
      if (auto at = intake_.meter(e->kind, now)) {
        pass_.stay(held::Wait::Meter, at);
        continue;
      }
      // Kept on the entry, so one put back for its share is not charged again on a later pass.
      e->metered = true;
    }
    return &e->message;
  }
  return nullptr;
}

}  // namespace ostrel_server::transport::intake
