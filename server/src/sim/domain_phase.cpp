#include "sim/domain_phase.hpp"

#include <stdexcept>
#include <string_view>

#include "entities/access.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "sim/abilities.hpp"
#include "sim/setup.hpp"
#include "world/domains.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace server = ostrel_core::proto::server;

void send_selections(Sim& sim) {
  for (const auto& [player, slot] : sim.script_side.entities->take_selections()) {
    sim.hub->push_entity_message(player, server::SlotSelected{slot});
  }
}

// One single message each, so that a replication overflow never discards it. One the full
// outbox refused is sent again at the next pass.
void send_abilities(Sim& sim) {
  for (const auto& a : take_unsent_abilities(*sim.hub)) {
    if (sim.hub->offer_entity_message(a.player, server::Abilities{a.abilities})) continue;
    auto players = sim.hub->players()->lock();
    if (!players) continue;
    if (auto it = (*players)->find(a.player); it != (*players)->end()) it->second.abilities_sent = false;
  }
}

domains::Occupancy occupancy(Sim& sim, std::string_view domain) {
  domains::Occupancy in;
  if (auto pop = sim.world_side.population->read()) in.bodies = (*pop)->occupants(domain);
  in.players = sim.hub->players_in(domain);
  return in;
}

void forget_states(Sim& sim, std::string_view domain) {
  {
    auto ponds = sim.world_side.ponds->write();
    if (!ponds) throw std::runtime_error("fluid lock");
    (*ponds)->forget_domain(domain);
  }
  auto lights = sim.world_side.lights->write();
  if (!lights) throw std::runtime_error("lighting lock");
  (*lights)->forget_domain(domain);
}

}  // namespace

void settle_domains(Sim& sim, world::World& world) {
  send_selections(sim);
  send_abilities(sim);
  const auto destroyed =
      sim.world_side.domain_access->destroy_doomed(world, [&](std::string_view id) { return occupancy(sim, id); });
  for (const auto& id : destroyed) forget_states(sim, id);
  sim.world_side.domain_access->store_if_changed(world);
}

}  // namespace ostrel_server::sim
