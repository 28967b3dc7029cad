#pragma once
// The connection's session run with what each client message needs: the hub's identity registry
// and allowlist only for the messages that read or write them (under the registry's lock), a key
// change's signature checked outside that lock. Not for use outside server/src/transport.

#include <asio/awaitable.hpp>

#include "identity/identity.hpp"
#include "session/session.hpp"

namespace ostrel_server::transport::endpoint {

class Shared;

class SessionRunner {
 public:
  // REQUIRES: `hub` and `session` outlive this.
  SessionRunner(Shared& hub, ostrel_core::session::Session& session) : hub_(hub), session_(session) {}

  // Runs one message through the session; its answer.
  asio::awaitable<ostrel_core::session::Response> run(const ostrel_core::proto::ClientMessage& message);

 private:
  ostrel_core::session::SessionContext context() const;
  // An AddKey or RotateKey: its signature checked without the identities lock, against the key
  // set read under it, and put in place under it only if that set is unchanged; begun again
  // when it changed, and checked under the lock when it keeps changing.
  asio::awaitable<ostrel_core::session::Response> change_key(const ostrel_core::proto::ClientMessage& message,
                                                             const ostrel_core::session::SessionContext& ctx);

  Shared& hub_;
  ostrel_core::session::Session& session_;
  // Handed to the session for the messages that never reach the registry or the allowlist.
  ostrel_core::session::registry::IdentityRegistry no_identities_;
  ostrel_core::identity::Allowlist no_allowlist_;
  const ostrel_core::identity::SelfSovereign provider_;
};

}  // namespace ostrel_server::transport::endpoint
