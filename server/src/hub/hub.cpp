/*
 * Builds the hub from its parts and joins them where one operation spans several. A player's
 * arrival creates the record together with its outboxes and presentation state, and
 * forget_player_state later clears what the parts keep under that id. Chat admission pairs the
 * queues' meter with presence, and a dropped line may come back to its sender as a notice. The
 * remaining methods forward to one part, and the free functions at the end lend single parts out.
 */
#include "hub/hub.hpp"
#include "hub/parts.hpp"

#include <utility>

#include "hub/init.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;

// Members are built in the order the class declares them, not the order listed here. `presence_`
// is absent from the list and default-built, yet must be declared before `inventories_`, `digs_`
// and `queues_`, which use it here. `init.control` is already moved from when the rules, login and
// skies read `init`. The clock must outlive the hub, as `digs_` requires.
Shared::Shared(HubInit init)
    : control_(std::move(init.control)),
      rules_(init),
      login_(init),
      skies_(init),
      inventories_(rules_, *presence_.players()),
      digs_(rules_, *presence_.players(), *init.clock),
      queues_(rules_, login_.tables(), *init.clock, presence_),
      chunk_requests_(*init.clock),
      channels_(rules_) {}

std::shared_ptr<Shared> Shared::create(HubInit init) { return std::make_shared<Shared>(std::move(init)); }

// --- Presence.

void Shared::add_player_claimed(const PlayerUuid& player, BlockPos spawn, std::uint64_t claim) {
  presence_.add_record(player, spawn, claim, control_->ticks(), outboxes_, presentation_);
}

void Shared::open_player_state(const PlayerUuid& player) {
  outboxes_.open(player);
  presentation_.open(player);
}

// Clears only what these four parts keep by player id; the presence record, with the tool and dig
// in it, is not touched here.
void Shared::forget_player_state(const PlayerUuid& player) {
  // Part by part, each taking its locks one at a time and releasing each before the next.
  presentation_.forget(player);  // HUD, sky modifier, precipitation, rainbow, clouds, cloud map
  outboxes_.forget(player);      // notices, particles, badges, entity messages
  inventories_.forget(player);   // the selected slot; the inventory stays for the tick to save
  queues_.forget(player);        // the chat meter, the refusals' limits
}

// --- Compositions.

ChatGate Shared::admit_chat(const PlayerUuid& player) { return queues_.meter_chat(player, presence_); }

void Shared::drop_chat(const PlayerUuid& player) {
  // The queues decide whether a notice is due. tell's answer is ignored, so the notice is lost if
  // the player has gone offline or 256 already wait.
  if (queues_.tell_chat_dropped(player)) tell(player, std::string(kChatTooFast));
}

// --- Forwards whose types need a whole message.

std::optional<proto::server::PlayerState> Shared::player_state(const PlayerUuid& player) {
  return presence_.player_state(player);
}
void Shared::broadcast(proto::server::BlockEdit message) { channels_.broadcast(std::move(message)); }
void Shared::broadcast_in(std::string_view domain, proto::server::BlockEdit message) {
  channels_.broadcast_in(domain, std::move(message));
}
std::vector<proto::server::ContainerView> Shared::view_updates(const PlayerUuid& player) {
  return inventories_.view_updates(player);
}
std::optional<proto::server::DigProgress> Shared::dig_progress(const PlayerUuid& player) {
  return digs_.dig_progress(player);
}
std::optional<proto::server::SetSkyModifier> Shared::unsent_sky_modifier(const PlayerUuid& player) {
  return presentation_.unsent_sky_modifier(player);
}
std::optional<proto::server::SetPrecipitation> Shared::unsent_precipitation(const PlayerUuid& player) {
  return presentation_.unsent_precipitation(player);
}
std::optional<proto::server::SetRainbow> Shared::unsent_rainbow(const PlayerUuid& player) {
  return presentation_.unsent_rainbow(player);
}
std::optional<proto::server::SetClouds> Shared::unsent_clouds(const PlayerUuid& player) {
  return presentation_.unsent_clouds(player);
}
std::optional<proto::server::SetCloudMap> Shared::unsent_cloud_map(const PlayerUuid& player) {
  return presentation_.unsent_cloud_map(player);
}
std::vector<proto::server::HudValues> Shared::unsent_hud_values(const PlayerUuid& player) {
  return presentation_.unsent_hud_values(player);
}
proto::server::SkyTable Shared::sky_table_for(std::string_view domain) {
  return skies_.sky_table_for(domain);
}

// ---- The parts alone (hub/parts.hpp) -----------------------------------------------------------

const Rules& rules_of(const Shared& hub) { return hub.rules_; }
const Skies& skies_of(const Shared& hub) { return hub.skies_; }
// These references own nothing: the caller must keep the hub alive for as long as it uses one.
Presence& presence_of(Shared& hub) { return hub.presence_; }
Channels& channels_of(Shared& hub) { return hub.channels_; }
Outboxes& outboxes_of(Shared& hub) { return hub.outboxes_; }
Queues& queues_of(Shared& hub) { return hub.queues_; }
// The handle points at the part but shares ownership of the whole hub, so holding it keeps every
// part alive. `hub` must not be null.
std::shared_ptr<Inventories> inventories_of(std::shared_ptr<Shared> hub) {
  // Taken before the move below, which leaves `hub` empty.
  Inventories* part = &hub->inventories_;
  return {std::move(hub), part};
}
std::shared_ptr<Outboxes> outboxes_of(std::shared_ptr<Shared> hub) {
  Outboxes* part = &hub->outboxes_;
  return {std::move(hub), part};
}

}  // namespace ostrel_server::transport::endpoint
