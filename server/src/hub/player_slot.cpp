#include "hub/player_slot.hpp"

#include <utility>

#include "hub/hub.hpp"

namespace ostrel_server::transport::endpoint {

PlayerSlot PlayerSlot::claim(std::shared_ptr<Shared> hub, const PlayerUuid& player, std::string name) {
  auto claim = hub->presence_.claim(player, std::move(name));
  // Always, even with the presence map poisoned: the record carries the claim too.
  hub->add_player_claimed(player, hub->spawn(), claim);
  return PlayerSlot(std::move(hub), player, claim);
}

PlayerSlot::PlayerSlot(PlayerSlot&& other) noexcept
    : hub_(std::move(other.hub_)), player_(other.player_), claim_(other.claim_) {}

PlayerSlot::~PlayerSlot() {
  if (!hub_) return;
  // Only the claim that owns the presence removes it; a superseded slot leaves the newer one's
  // name and record alone.
  if (!hub_->presence_.release(player_, claim_)) return;
  hub_->forget_player_state(player_);
  // A newer claim that arrived in between keeps its records.
  if (auto now = hub_->presence_.owner_claim(player_); now && *now != claim_)
    hub_->open_player_state(player_);
}

bool PlayerSlot::superseded() const {
  auto owner = hub_->presence_.owner_claim(player_);
  return owner != claim_;
}

}  // namespace ostrel_server::transport::endpoint
