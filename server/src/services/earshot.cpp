/*
 * Turns sound requests and clock changes into messages and counts the players whose offer the hub
 * accepted. Plays and positioned loops are filtered by domain and distance through the shared
 * reach helper, while everywhere loops, stops and the time of day go through a plain walk of the
 * player map. Both paths make their offers while that map is locked.
 */
#include "services/earshot.hpp"

#include <cmath>

#include "base/num.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "services/reach.hpp"

namespace ostrel_server::handle {

namespace proto = ostrel_core::proto;
namespace sound = ostrel_core::sound;
using reach::PlayerUuid;

std::uint32_t Earshot::play(const sound::PlayRequest& request) {
  // Encoded once; each player told gets a copy of the frame.
  const transport::endpoint::EntityMessage message(
      proto::server::PlaySound{request.sound, request.pos, request.radius, request.gain, request.entity});
  return reach::tell_within(*hub_->players(), request.domain, request.pos, request.radius, request.player,
                            [&](const PlayerUuid& p) { return hub_->offer_entity_message(p, message); });
}

std::uint32_t Earshot::start_loop(const sound::LoopRequest& request) {
  const transport::endpoint::EntityMessage message(proto::server::StartSoundLoop{
      request.id, request.sound, request.pos, request.radius, request.gain,
      static_cast<std::uint8_t>(request.everywhere ? 1 : 0), request.fade_ticks});
  if (request.everywhere) return tell_all(message, request.player);
  return reach::tell_within(*hub_->players(), request.domain, request.pos, request.radius, request.player,
                            [&](const PlayerUuid& p) { return hub_->offer_entity_message(p, message); });
}

float Earshot::time_of_day() { return hub_->day_fraction(); }

bool Earshot::set_time_of_day(float t) {
  const std::uint32_t day = hub_->day_length();
  // A zero day length has to be turned away here, because the counter below is taken modulo it.
  if (!std::isfinite(t) || day == 0) return false;
  double part = static_cast<double>(t);
  part -= std::trunc(part);  // keeps the sign: -0.25 stays -0.25, -0.0 stays -0.0
  if (part < 0.0) part += 1.0;
  // The modulo matters for tiny negative input: -1e-20 plus 1.0 rounds to exactly 1.0, which would
  // give a counter equal to the day length, and it wraps to 0 instead. With a day of 24000, -0.25
  // becomes 0.75 and the counter 18000.
  const auto counter = ostrel_core::num::saturate<std::uint64_t>(part * static_cast<double>(day)) % day;
  hub_->set_time_of_day(counter);
  // The fraction is read back from the hub after the counter is set, so players hear the stored
  // time and not the raw argument.
  tell_all(proto::server::TimeOfDay{hub_->day_fraction()}, std::nullopt);
  return true;
}

std::uint32_t Earshot::stop_loop(const sound::StopRequest& request) {
  return tell_all(proto::server::StopSoundLoop{request.id, request.fade_ticks}, request.player);
}

std::uint32_t Earshot::tell_all(const transport::endpoint::EntityMessage& message,
                                const std::optional<PlayerUuid>& player) {
  auto players = hub_->players()->lock();
  if (!players) return 0;
  std::uint32_t told = 0;
  // A named player missing from the map is answered with 0 and no offer is made.
  if (player) {
    if ((*players)->contains(*player) && hub_->offer_entity_message(*player, message)) told = 1;
    return told;
  }
  for (const auto& [id, sim] : **players) {
    if (hub_->offer_entity_message(id, message)) ++told;
  }
  return told;
}

}  // namespace ostrel_server::handle
