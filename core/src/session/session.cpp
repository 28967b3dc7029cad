/*
 * Turns one connection's client messages into replies, in-world actions and close decisions.
 * handle() screens a message and dispatches on phase_; the Hello, AuthResponse and JoinWorld
 * handlers each move the phase one step on, and what one stores in the session the next one reads.
 * A refused login step goes through close_with and ends the session, while a key change that the
 * key set refuses is answered in place. Key changes have two routes: handle() makes one directly
 * in the registry, while begin_key_change and check_key_change work on a copy of the key set that
 * the caller then commits.
 */
#include "session/session.hpp"

#include <fmt/format.h>

#include "base/assert.hpp"
#include "session/registry.hpp"

namespace ostrel_core::session {

namespace cm = proto::client;
namespace dr = proto::disconnect;
namespace sm = proto::server;

namespace {

// One Disconnect that leaves the connection open: refusals of key changes in the world.
Response refuse_in_place(std::string text) {
  Response r;
  r.messages.push_back(proto::encode(sm::Disconnect{dr::Refused{std::move(text)}}));
  return r;
}

// Merges lambdas into one overload set for std::visit. A lambda naming a message type beats the
// generic `const auto&` one, because a non-template match is preferred over an equally good
// template.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang before 17 does not deduce aggregates

}  // namespace

std::string_view phase_name(Phase p) {
  switch (p) {
    case Phase::AwaitingHello:
      return "AwaitingHello";
    case Phase::AwaitingAuth:
      return "AwaitingAuth";
    case Phase::Authenticated:
      return "Authenticated";
    case Phase::InWorld:
      return "InWorld";
    case Phase::Closed:
      return "Closed";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new phase is not listed.
  return "Closed";
}

// Dereferences the pointer unchecked, so the context must have its tables set.
std::vector<proto::Frame> content_tables(const SessionContext& ctx) { return *ctx.login_tables; }

// Sets the phase as well as the close flag: handle() then answers later messages with nothing,
// even if some arrive before the caller closes the connection.
Response Session::close_with(proto::DisconnectReason reason) {
  phase_ = Phase::Closed;
  Response r;
  r.messages.push_back(proto::encode(sm::Disconnect{std::move(reason)}));
  r.close = true;
  return r;
}

// The text is formatted before close_with changes phase_, so it names the phase the message
// arrived in: an early JoinWorld reads "... is not valid in phase AwaitingAuth", not "Closed".
Response Session::refuse_out_of_phase(const proto::ClientMessage& message) {
  return close_with(dr::ProtocolViolation{
      fmt::format("{} is not valid in phase {}", proto::client_message_name(message), phase_name(phase_))});
}

Response Session::handle(const proto::ClientMessage& message, const SessionContext& ctx,
                         const identity::AuthProvider& provider, registry::IdentityRegistry& registry) {
  // Tested before validation, so an invalid message after the close does not produce a second
  // Disconnect.
  if (phase_ == Phase::Closed) return {};
  if (auto valid = proto::validate_client_message(message); !valid) {
    return close_with(dr::ProtocolViolation{valid.error().message()});
  }
  // Caught ahead of the phase switch so that it gets this text in every open phase instead of the
  // general out-of-phase one.
  if (std::holds_alternative<cm::BlockDelta>(message)) {
    return close_with(dr::ProtocolViolation{"BlockDelta was retired in Task 09; use StartDig or Place"});
  }
  // The client is leaving, so no Disconnect is sent back; that is why this does not use
  // close_with.
  if (std::holds_alternative<cm::Disconnect>(message)) {
    phase_ = Phase::Closed;
    return Response{{}, action::None{}, true};
  }
  switch (phase_) {
    case Phase::AwaitingHello:
      if (auto* m = std::get_if<cm::Hello>(&message)) return handle_hello(*m, ctx);
      return refuse_out_of_phase(message);
    case Phase::AwaitingAuth:
      if (auto* m = std::get_if<cm::AuthResponse>(&message)) return handle_auth(*m, ctx, provider, registry);
      return refuse_out_of_phase(message);
    case Phase::Authenticated:
      // Accepted without an answer: the tables already went out with the reply to AuthResponse.
      if (std::holds_alternative<cm::ContentRequest>(message)) return {};
      if (std::holds_alternative<cm::JoinWorld>(message)) return handle_join(ctx);
      return refuse_out_of_phase(message);
    case Phase::InWorld:
      if (std::holds_alternative<cm::ContentRequest>(message) ||
          std::holds_alternative<cm::ViewDistance>(message)) {
        return {};
      }
      // Key changes need the registry, which in_world does not get; its catch-all would close the
      // session on them.
      if (auto* m = std::get_if<cm::AddKey>(&message)) return handle_add_key(*m, ctx, registry);
      if (auto* m = std::get_if<cm::RotateKey>(&message)) return handle_rotate_key(*m, ctx, registry);
      return in_world(message);
    case Phase::Closed:
      break;
  }
  return {};
}

// The first failing check decides the answer, and no session field but the phase changes before
// all of them pass.
Response Session::handle_hello(const cm::Hello& m, const SessionContext& ctx) {
  if (m.protocol != proto::kProtocolVersion)
    return close_with(dr::VersionMismatch{proto::kProtocolVersion, m.protocol});
  // With max_players 20, a Hello is refused at 20 online and passes at 19. No place is reserved
  // here.
  if (ctx.online >= ctx.max_players) return close_with(dr::ServerFull{ctx.max_players});
  auto key = identity::public_key_from_bytes(m.public_key);
  if (!key) return close_with(dr::Refused{"malformed public key"});
  auto challenge = identity::random_challenge();
  if (!challenge) return close_with(dr::Refused{"server could not generate a challenge"});
  // The stored challenge is the one sent below, and handle_auth verifies against it together with
  // the same key. All three fields must be set before the phase moves on.
  key_ = *key;
  challenge_ = *challenge;
  name_ = m.display_name;
  phase_ = Phase::AwaitingAuth;
  Response r;
  r.messages.push_back(proto::encode(sm::ServerHello{proto::kProtocolVersion, ctx.fingerprint}));
  r.messages.push_back(proto::encode(sm::AuthChallenge{*challenge}));
  return r;
}

// Verification comes first because the allowlist and the name binding both need the uuid it
// yields. Every refusal before the binding leaves the registry unchanged.
Response Session::handle_auth(const cm::AuthResponse& m, const SessionContext& ctx,
                              const identity::AuthProvider& provider, registry::IdentityRegistry& registry) {
  if (!challenge_ || !key_) return close_with(dr::Refused{"no challenge outstanding"});
  const auto challenge = *challenge_;
  // Cleared before verification, so a challenge serves one attempt whatever its outcome; the local
  // copy is what gets verified.
  challenge_.reset();
  auto verified = provider.verify(registry, *key_, challenge, ctx.fingerprint, proto::kProtocolVersion,
                                  m.signature.bytes);
  if (!verified) return close_with(dr::Refused{"authentication failed"});
  const identity::PlayerUuid uuid = verified->uuid;
  OSTREL_ASSERT(ctx.allowlist != nullptr);
  if (!ctx.allowlist->allows(uuid)) return close_with(dr::NotAllowed{});
  // The key's own identity exists but the key is no longer active in it (rotated or rebound).
  if (verified->is_new && registry.contains(uuid)) return close_with(dr::Refused{"authentication failed"});
  // If another identity holds "Miner", the binding tries "Miner 2", "Miner 3" and so on up to
  // "Miner 99". An identity that already holds such a form keeps it, so a returning player can
  // also end up with a name other than the asked one.
  const std::string asked = name_.value_or("");
  // A new identity is registered only once its name is bound (binding needs no registration), so
  // a refused login stores nothing.
  auto bound = registry.bind_name_or_next(asked, uuid, kNameLimit);
  if (!bound) {
    if (bound.error().kind() == registry::RegistryErrorKind::NameTaken)
      return close_with(dr::NameTaken{asked});
    return close_with(dr::Refused{bound.error().message()});
  }
  // The check above has turned away a new verification whose uuid is already registered, so this
  // does not replace an existing key set. insert also marks the keys for storing.
  if (verified->is_new) registry.insert(identity::keyset::KeySet::create(*key_, std::nullopt, ctx.now));
  // Kept only when the names differ, for the notice that handle_join sends.
  if (*bound != asked) asked_name_ = asked;
  name_ = *bound;
  // Written last, when nothing can refuse any more, so authenticated_ implies that uuid_ and name_
  // are bound.
  authenticated_ = true;
  uuid_ = uuid;
  phase_ = Phase::Authenticated;
  return Response{content_tables(ctx), action::None{}, false};
}

// The caller maintains the online count; entering the world here does not raise ctx.online.
Response Session::handle_join(const SessionContext& ctx) {
  if (!authenticated_) return close_with(dr::Refused{"not authenticated"});
  // The server may have filled up since Hello: the limit holds when the player takes a place.
  if (ctx.online >= ctx.max_players) return close_with(dr::ServerFull{ctx.max_players});
  phase_ = Phase::InWorld;
  Response r;
  r.messages.push_back(
      proto::encode(sm::JoinAccepted{uuid_.bytes, ctx.spawn, ctx.tick, ctx.op, ctx.world_seed}));
  // Queued after JoinAccepted, so the client learns that it has joined before it reads the chat
  // line.
  if (asked_name_ && name_) {
    r.messages.push_back(proto::encode(sm::ChatLine{
        std::nullopt, fmt::format("`{}` is already somebody else's name on this server; you are `{}` here",
                                  *asked_name_, *name_)}));
  }
  asked_name_.reset();
  return r;
}

// The signer comes from the message and may differ from the login key; the registry's key set
// decides whether it counts. Success sends no frame.
Response Session::handle_add_key(const cm::AddKey& m, const SessionContext& ctx,
                                 registry::IdentityRegistry& registry) {
  if (!authenticated_) return close_with(dr::Refused{"not authenticated"});
  auto key = identity::public_key_from_bytes(m.key);
  auto signer = identity::public_key_from_bytes(m.signer);
  if (!key || !signer) return refuse_in_place("malformed key or signature");
  // A refused addition changes nothing in the registry, so there is nothing to undo before
  // answering.
  auto r = registry.add_key(uuid_, *signer, *key, m.next, m.signature.bytes, ctx.now);
  if (!r) return refuse_in_place(fmt::format("key addition refused: {}", r.error().message()));
  return {};
}

// The current key comes from the session, not from the message, so a client can rotate only the
// key it logged in with.
Response Session::handle_rotate_key(const cm::RotateKey& m, const SessionContext& ctx,
                                    registry::IdentityRegistry& registry) {
  if (!authenticated_ || !key_) return close_with(dr::Refused{"not authenticated"});
  auto key = identity::public_key_from_bytes(m.key);
  if (!key) return refuse_in_place("malformed key or signature");
  // The session keeps the key it logged in with: after a rotation it is revoked, so a second
  // rotation in this session fails.
  auto r = registry.rotate_key(uuid_, *key_, *key, m.next, m.signature.bytes, ctx.now);
  if (!r) return refuse_in_place(fmt::format("rotation refused: {}", r.error().message()));
  return {};
}

// Repeats the screening of handle(), since this route does not pass through it. A Response ends
// the key change; a KeySet means the caller goes on to check_key_change.
std::variant<Response, identity::keyset::KeySet> Session::begin_key_change(
    const proto::ClientMessage& message, const registry::IdentityRegistry& registry) {
  OSTREL_ASSERT(std::holds_alternative<cm::AddKey>(message) ||
                std::holds_alternative<cm::RotateKey>(message));
  if (phase_ == Phase::Closed) return Response{};
  if (auto valid = proto::validate_client_message(message); !valid) {
    return close_with(dr::ProtocolViolation{valid.error().message()});
  }
  if (phase_ != Phase::InWorld) return refuse_out_of_phase(message);
  const bool rotation = std::holds_alternative<cm::RotateKey>(message);
  if (!authenticated_ || (rotation && !key_)) return close_with(dr::Refused{"not authenticated"});
  // The keys are parsed only to see whether they are well formed; check_key_change parses them
  // again. Doing it before the lookup keeps the order of refusals the same as in handle().
  bool well_formed = false;
  if (const auto* m = std::get_if<cm::AddKey>(&message)) {
    well_formed = identity::public_key_from_bytes(m->key) && identity::public_key_from_bytes(m->signer);
  } else {
    well_formed = identity::public_key_from_bytes(std::get<cm::RotateKey>(message).key).has_value();
  }
  if (!well_formed) return refuse_in_place("malformed key or signature");
  const auto* set = registry.find(uuid_);
  // Builds the same text that the direct route gives when the registry reports an unknown
  // identity.
  if (set == nullptr) {
    return refuse_in_place(fmt::format("{}: {}", rotation ? "rotation refused" : "key addition refused",
                                       registry::RegistryError::unknown_identity().message()));
  }
  // Returned by value, so the caller can release the lock while the signature is checked.
  return *set;
}

// Works on its own copy of the set and is const, so neither the registry nor the session changes
// here.
std::variant<Response, registry::KeyChange> Session::check_key_change(const proto::ClientMessage& message,
                                                                      identity::keyset::KeySet set,
                                                                      const SessionContext& ctx) const {
  // Braced initialisers run left to right: `before` is copied from `set` before `after` takes it
  // by move. `before` must stay as read, because commit compares it with the registered set.
  registry::KeyChange change{uuid_, set, std::move(set), {}};
  if (const auto* m = std::get_if<cm::AddKey>(&message)) {
    const auto key = identity::public_key_from_bytes(m->key);
    const auto signer = identity::public_key_from_bytes(m->signer);
    if (!key || !signer) return refuse_in_place("malformed key or signature");
    if (auto r = change.after.add_key(*signer, *key, m->next, m->signature.bytes, ctx.now); !r) {
      return refuse_in_place(
          fmt::format("key addition refused: {}", registry::RegistryError::key_set(r.error()).message()));
    }
    // An addition alters one row, the new key's; the signer's row stays as it is.
    change.touched = {key->bytes()};
    return change;
  }
  const auto& m = std::get<cm::RotateKey>(message);
  const auto key = identity::public_key_from_bytes(m.key);
  if (!key || !key_) return refuse_in_place("malformed key or signature");
  if (auto r = change.after.rotate_key(*key_, *key, m.next, m.signature.bytes, ctx.now); !r) {
    return refuse_in_place(
        fmt::format("rotation refused: {}", registry::RegistryError::key_set(r.error()).message()));
  }
  // A rotation alters two rows: the old key is revoked and the new one added. commit re-indexes
  // only the keys listed here, so omitting the old one would leave a revoked key in the index.
  change.touched = {key_->bytes(), key->bytes()};
  return change;
}

// Hands the message to the caller as an action, without frames. StartDig and CancelDig share one
// Dig action, with and without a target. A type not listed falls to the last lambda and closes the
// session, so a new in-world message needs its own entry.
Response Session::in_world(const proto::ClientMessage& message) {
  auto act = [](Action a) { return Response{{}, std::move(a), false}; };
  return std::visit(Overloaded{
                        [&](const cm::Chat& m) { return act(m); },
                        [&](const cm::StartDig& m) { return act(action::Dig{m.target}); },
                        [&](const cm::CancelDig&) { return act(action::Dig{std::nullopt}); },
                        [&](const cm::SelectTool& m) { return act(m); },
                        [&](const cm::Place& m) { return act(m); },
                        [&](const cm::Use& m) { return act(m); },
                        [&](const cm::Punch& m) { return act(m); },
                        [&](const cm::Action& m) { return act(m); },
                        [&](const cm::DialogEvent& m) { return act(m); },
                        [&](const cm::SwapOffhand& m) { return act(m); },
                        [&](const cm::SelectSlot& m) { return act(m); },
                        [&](const cm::SetSetting& m) { return act(m); },
                        [&](const cm::PlayerInput& m) { return act(m); },
                        [&](const auto&) { return refuse_out_of_phase(message); },
                    },
                    message);
}

}  // namespace ostrel_core::session
