#pragma once
// What a connecting client meets in the hub: the identity registry (an asynchronous lock), the
// allowlist (a read-write lock) and the operators; the content tables and the content index it
// is offered; the fixed values it is told or checked against at login.

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "base/sync.hpp"
#include "identity/identity.hpp"
#include "modload/content.hpp"
#include "proto/frame.hpp"
#include "session/content_tables.hpp"
#include "session/registry.hpp"
#include "sync/async_mutex.hpp"

namespace ostrel_server::transport::endpoint {

using ostrel_core::identity::PlayerUuid;
struct HubInit;

// The tables a client receives after login, built once at start.
using LoginTables = ostrel_core::session::ContentTables;

class Login {
 public:
  // Moves the identities, tables and values out of `init`.
  explicit Login(HubInit& init);
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // Locked by connection tasks during login and by the console; tried by the tick.
  ostrel_server::sync::AsyncMutex<ostrel_core::session::registry::IdentityRegistry>& identities() {
    return identities_;
  }
  // Read by logins, written by the console's `allowlist`.
  ostrel_core::sync::RwLock<ostrel_core::identity::Allowlist>& allowlist() { return allowlist_; }

  const LoginTables& tables() const { return tables_; }
  // The 15 messages of a verified login, encoded once.
  const std::vector<ostrel_core::proto::Frame>& login_frames() const { return login_frames_; }
  const ostrel_core::content::ContentIndex& content() const { return content_; }
  const std::set<PlayerUuid>& operators() const { return operators_; }
  const std::array<std::uint8_t, 32>& cert_fingerprint() const { return cert_fingerprint_; }
  std::uint64_t world_seed() const { return world_seed_; }
  std::uint64_t mod_set_hash() const { return mod_set_hash_; }
  std::uint32_t max_players() const { return max_players_; }
  std::uint8_t view_distance_cap() const { return view_distance_cap_; }
  std::uint8_t vertical_view_distance_cap() const { return vertical_view_distance_cap_; }

 private:
  // Constant after construction.
  const LoginTables tables_;
  const std::vector<ostrel_core::proto::Frame> login_frames_;  // from tables_
  const ostrel_core::content::ContentIndex content_;           // what content requests are answered from
  const std::set<PlayerUuid> operators_;
  const std::array<std::uint8_t, 32> cert_fingerprint_;
  const std::uint64_t world_seed_;
  const std::uint64_t mod_set_hash_;  // first 8 bytes, little-endian, of the mod-set hash
  const std::uint32_t max_players_;
  const std::uint8_t view_distance_cap_;
  const std::uint8_t vertical_view_distance_cap_;

  // Locks of their own.
  ostrel_server::sync::AsyncMutex<ostrel_core::session::registry::IdentityRegistry> identities_;
  ostrel_core::sync::RwLock<ostrel_core::identity::Allowlist> allowlist_;
};

}  // namespace ostrel_server::transport::endpoint
