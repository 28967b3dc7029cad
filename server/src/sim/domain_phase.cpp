/*
 * Sends players their queued selections and unsent abilities, then settles the domain instances.
 * The registry destroys the doomed ones, asking for occupants through a callback; fluid and light
 * are forgotten for just the ids it reports destroyed, and storing comes last so that it follows
 * those removals.
 */
#include "sim/domain_phase.hpp"

#include <stdexcept>
#include <string_view>

#include "entities/access.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "sim/abilities.hpp"
#include "sim/world_side.hpp"
#include "world/domains.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace server = ostrel_core::proto::server;

void send_selections(ent::Shared& entities, Hub& hub) {
  for (const auto& [player, slot] : entities.take_selections()) {
    hub.push_entity_message(player, server::SlotSelected{slot});
  }
}

// One single message each, so that a replication overflow never discards it. One the full
// outbox refused is sent again at the next pass.
void send_abilities(Hub& hub) {
  for (const auto& a : take_unsent_abilities(hub)) {
    if (hub.offer_entity_message(a.player, server::Abilities{a.abilities})) continue;
    auto players = hub.players()->lock();
    if (!players) continue;
    // Clearing the mark lets take_unsent_abilities pick this player up again; a player no longer
    // in the map is passed over.
    if (auto it = (*players)->find(a.player); it != (*players)->end()) it->second.abilities_sent = false;
  }
}

domains::Occupancy occupancy(WorldSide& world_side, Hub& hub, std::string_view domain) {
  domains::Occupancy in;
  // The read guard lives only as long as this if, so the entity lock is free before players_in
  // asks the hub.
  if (auto pop = world_side.population->read()) in.bodies = (*pop)->occupants(domain);
  in.players = hub.players_in(domain);
  return in;
}

void forget_states(WorldSide& world_side, std::string_view domain) {
  {
    // The inner block lets the fluid lock go before the lighting lock is taken.
    auto ponds = world_side.ponds->write();
    if (!ponds) throw std::runtime_error("fluid lock");
    (*ponds)->forget_domain(domain);
  }
  auto lights = world_side.lights->write();
  if (!lights) throw std::runtime_error("lighting lock");
  (*lights)->forget_domain(domain);
}

}  // namespace

void settle_domains(WorldSide& world_side, ent::Shared& entities, Hub& hub, world::World& world) {
  send_selections(entities, hub);
  send_abilities(hub);
  const auto destroyed = world_side.domain_access->destroy_doomed(
      world, [&](std::string_view id) { return occupancy(world_side, hub, id); });
  for (const auto& id : destroyed) forget_states(world_side, id);
  world_side.domain_access->store_if_changed(world);
}

}  // namespace ostrel_server::sim
