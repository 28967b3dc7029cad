/*
 * Passes weather effects on to the hub in two ways. The setters hand over a standing value for one
 * player and answer false when that player is offline or the hub declines it. flash and lightning
 * wrap their request in a message and go through tell_in_reach, which offers it to players near a
 * point. The class holds only the shared hub and keeps no weather of its own.
 */
#include "sky/atmosphere.hpp"

#include <utility>

#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "services/reach.hpp"

namespace ostrel_server::atmosphere {

namespace proto = ostrel_core::proto;

bool Shared::set_sky_modifier(const PlayerUuid& player, std::optional<core::SkyModifier> v) {
  return hub_->is_online(player) && hub_->set_sky_modifier(player, std::move(v));
}

bool Shared::set_precipitation(const PlayerUuid& player, std::optional<core::Precipitation> v) {
  return hub_->is_online(player) && hub_->set_precipitation(player, std::move(v));
}

bool Shared::set_rainbow(const PlayerUuid& player, std::optional<core::Rainbow> v) {
  return hub_->is_online(player) && hub_->set_rainbow(player, v);
}

bool Shared::set_clouds(const PlayerUuid& player, std::optional<core::Clouds> v) {
  return hub_->is_online(player) && hub_->set_clouds(player, v);
}

bool Shared::set_cloud_map(const PlayerUuid& player, std::optional<core::CloudMap> v) {
  return hub_->is_online(player) && hub_->set_cloud_map(player, std::move(v));
}

std::uint32_t Shared::flash(const core::FlashRequest& request) {
  return tell_in_reach(request.domain, request.pos, request.player, proto::server::SkyFlash{request.flash},
                       request.radius);
}

std::uint32_t Shared::lightning(const ostrel_core::lightning::LightningRequest& request) {
  // Reach is measured from the bolt's `from` end, so a player beside its other end gets nothing
  // when `from` lies farther away than the radius.
  return tell_in_reach(request.domain, request.lightning.from, request.player,
                       proto::server::LightningStrike{request.lightning}, request.radius);
}

std::uint32_t Shared::tell_in_reach(std::string_view domain, const std::array<double, 3>& point,
                                    const std::optional<PlayerUuid>& only,
                                    const transport::endpoint::EntityMessage& message, float radius) {
  return handle::reach::tell_within(*hub_->players(), domain, point, radius, only, [&](const PlayerUuid& id) {
    return hub_->offer_entity_message(id, message);
  });
}

}  // namespace ostrel_server::atmosphere
