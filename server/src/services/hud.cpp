/*
 * Forwards HUD values, operator checks and private chat lines to the player hub and returns its
 * answers.
 */
#include "services/hud.hpp"

#include "hub/hub.hpp"

namespace ostrel_server::hud {

bool Shared::set_hud(std::string_view mod_id, const ostrel_core::identity::PlayerUuid& player,
                     ostrel_core::hud::state::ValueSet values) {
  // An offline player stops the call before the values are moved; otherwise the hub's own answer
  // decides.
  return hub_->is_online(player) && hub_->set_hud_values(player, mod_id, std::move(values));
}

bool Shared::is_operator(const ostrel_core::identity::PlayerUuid& player) {
  return hub_->operators().contains(player);
}

bool Shared::chat_to(const ostrel_core::identity::PlayerUuid& player, std::string line) {
  return hub_->tell(player, std::move(line));
}

}  // namespace ostrel_server::hud
