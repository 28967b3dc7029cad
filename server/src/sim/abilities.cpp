/*
 * Collects the movement abilities that still have to reach clients, and logs transfers given up
 * for want of a destination. Collecting walks the hub's player map under its lock and turns each
 * stored record into the values a client may use.
 */
#include "sim/abilities.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "entities/access.hpp"
#include "hub/hub.hpp"
#include "sim/books.hpp"
#include "sim/saves.hpp"

namespace ostrel_server::sim {
std::vector<PlayerAbilities> take_unsent_abilities(transport::endpoint::Shared& hub) {
  std::vector<PlayerAbilities> out;
  auto players = hub.players()->lock();
  if (!players) return out;
  for (auto& [id, sim] : **players) {
    if (sim.abilities_sent) continue;
    // Marked before anything is delivered: a later call skips this player while the flag stays
    // set, so the caller must send what it receives.
    sim.abilities_sent = true;
    auto a = ent::clamp_abilities(sim.abilities.value_or(kUnsetAbilities));
    // Stored fly is kept for anyone; operator_fly adds it only for operators. The result changes
    // the outgoing copy, not the player's record.
    a.fly = a.fly || (a.operator_fly && hub.operators().contains(id));
    out.push_back({id, a});
  }
  return out;
}

void log_abandoned_transfer(Books& books, std::string_view domain,
                            const ostrel_core::persist::WorldError& error) {
  // A mod asking again every tick meets it again: the destination's limit.
  books.limits->transfers.failed(
      domain, ostrel_core::log::Level::Error, kSaveTarget,
      fmt::format("a transfer was abandoned: its destination could not be reached: {}",
                  ostrel_core::report(error)),
      {ostrel_core::log::text("domain", domain)});
}

}  // namespace ostrel_server::sim
