/*
 * Takes over the login data that `init` carries and settles, once, the frames sent at login: those
 * `init` already supplies, or a fresh encoding of the tables.
 */
#include "hub/login.hpp"

#include <utility>

#include "hub/init.hpp"
#include "hub/skies.hpp"
#include "session/login_tables.hpp"

namespace ostrel_server::transport::endpoint {

// Members initialize in declaration order, so `tables_` must stay declared before `login_frames_`:
// the fallback encodes from `tables_`, as `init.tables` has been moved from.
Login::Login(HubInit& init)
    : tables_(std::move(init.tables)),
      login_frames_(init.login_frames
                        ? std::move(*init.login_frames)
                        : ostrel_core::session::encode_login_tables(
                              tables_, Skies::login_sky(init.skies, init.world_seed), init.mod_set_hash)),
      content_(std::move(init.content)),
      operators_(std::move(init.operators)),
      cert_fingerprint_(init.cert_fingerprint),
      world_seed_(init.world_seed),
      mod_set_hash_(init.mod_set_hash),
      max_players_(init.max_players),
      view_distance_cap_(init.view_distance_cap),
      vertical_view_distance_cap_(init.vertical_view_distance_cap),
      identities_(std::move(init.identities)),
      allowlist_(std::move(init.allowlist)) {}

}  // namespace ostrel_server::transport::endpoint
