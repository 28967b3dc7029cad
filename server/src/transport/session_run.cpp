#include "transport/session_run.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "hub/hub.hpp"
#include "sync/await.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

namespace cm = ostrel_core::proto::client;
namespace session = ostrel_core::session;
using ostrel_core::proto::ClientMessage;

bool is_key_change(const ClientMessage& message) {
  return std::holds_alternative<cm::AddKey>(message) || std::holds_alternative<cm::RotateKey>(message);
}

// Whether handling `message` reads or writes the identity registry or the allowlist.
bool touches_identities(const ClientMessage& message) {
  return std::holds_alternative<cm::AuthResponse>(message) || is_key_change(message);
}

// How often a key change checked outside the registry's lock is begun again when the key set
// changed meanwhile, before it is checked under the lock.
constexpr int kKeyChangeTries = 3;

// A clock set before 1970 gives 0: cast directly, -1 would become 18446744073709551615.
std::uint64_t unix_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace

// The allowlist starts as the empty one, and run() replaces it only for an AuthResponse. The
// context holds pointers into the hub and this runner, so it must not outlive them.
session::SessionContext SessionRunner::context() const {
  session::SessionContext ctx;
  ctx.login_tables = &hub_.login_frames();
  ctx.fingerprint = hub_.cert_fingerprint();
  ctx.allowlist = &no_allowlist_;
  ctx.tick = hub_.control()->ticks();
  ctx.world_seed = hub_.world_seed();
  ctx.spawn = hub_.spawn();
  ctx.op = session_.authenticated() && hub_.operators().contains(session_.uuid());
  ctx.now = unix_seconds();
  ctx.max_players = hub_.max_players();
  ctx.online = hub_.online_count();
  return ctx;
}

asio::awaitable<session::Response> SessionRunner::run(const ClientMessage& message) {
  session::SessionContext ctx = context();
  if (!touches_identities(message)) co_return session_.handle(message, ctx, provider_, no_identities_);
  if (is_key_change(message)) co_return co_await change_key(message, ctx);
  auto identities = co_await sync::lock(hub_.identities());
  auto allowlist = hub_.allowlist().read();
  // Without a readable allowlist the context keeps the empty one.
  if (!allowlist) co_return session_.handle(message, ctx, provider_, *identities);
  ctx.allowlist = &**allowlist;
  co_return session_.handle(message, ctx, provider_, *identities);
}

// Both references are used after suspensions; run() keeps them alive by awaiting this call.
asio::awaitable<session::Response> SessionRunner::change_key(const ClientMessage& message,
                                                             const session::SessionContext& ctx) {
  using ostrel_core::identity::keyset::KeySet;
  for (int attempt = 0; attempt < kKeyChangeTries; ++attempt) {
    std::variant<session::Response, KeySet> begun;
    {
      // This block ends before the check, releasing the lock for other connections meanwhile.
      auto identities = co_await sync::lock(hub_.identities());
      begun = session_.begin_key_change(message, *identities);
    }
    if (auto* answer = std::get_if<session::Response>(&begun)) co_return std::move(*answer);
    auto checked = session_.check_key_change(message, std::move(std::get<KeySet>(begun)), ctx);
    if (auto* refusal = std::get_if<session::Response>(&checked)) co_return std::move(*refusal);
    auto identities = co_await sync::lock(hub_.identities());
    // A refused commit starts the next attempt from a fresh key set, after this iteration's lock
    // is released. Three refusals lead to the fourth and last try below.
    if (identities->commit(std::get<ostrel_core::session::registry::KeyChange>(checked))) {
      co_return session::Response{};
    }
  }
  auto identities = co_await sync::lock(hub_.identities());
  co_return session_.handle(message, ctx, provider_, *identities);
}

}  // namespace ostrel_server::transport::endpoint
