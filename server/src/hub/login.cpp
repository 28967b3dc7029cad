#include "hub/login.hpp"

#include <utility>

#include "hub/init.hpp"

namespace ostrel_server::transport::endpoint {

Login::Login(HubInit& init)
    : tables_(std::move(init.tables)),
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
