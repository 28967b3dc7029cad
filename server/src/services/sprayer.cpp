/*
 * Queues particle bursts and entity badges for nearby players. A burst brings its own position and
 * domain, while a badge takes both from the entity it hangs over; from there both use the same
 * reach helper, which counts the players whose queue accepted the item.
 */
#include "services/sprayer.hpp"

#include "hub/outboxes.hpp"
#include "hub/parts.hpp"
#include "hub/presence.hpp"
#include "services/reach.hpp"

namespace ostrel_server::handle {

namespace particle = ostrel_core::particle;
using reach::PlayerUuid;

Sprayer::Sprayer(std::shared_ptr<transport::endpoint::Shared> hub, std::shared_ptr<ent::Guarded> population)
    : players_(transport::endpoint::presence_of(*hub).players()), population_(std::move(population)) {
  // Set in the body on purpose: outboxes_ is declared before players_, so in the initializer list
  // it would run first and move the hub away before presence_of reads it.
  outboxes_ = transport::endpoint::outboxes_of(std::move(hub));
}

std::uint32_t Sprayer::emit(const particle::ParticleRequest& request) {
  return reach::tell_within(
      *players_, request.domain, request.burst.pos, request.radius, request.player,
      [&](const PlayerUuid& p) { return outboxes_->queue_particles(p, request.burst); });
}

std::uint32_t Sprayer::show_over(const particle::BadgeRequest& request) {
  std::array<double, 3> at{};
  std::string domain;
  {
    // Position and domain are copied out, so nothing points into the population once this scope
    // drops its lock.
    auto population = population_->read();
    if (!population) return 0;
    const ent::EntityId id{request.badge.entity};
    const ent::Entity* e = (*population)->get(id);
    if (e == nullptr) return 0;
    at = reach::feet_in_blocks(e->transform.chunk, e->transform.local);
    domain = (*population)->domain_of(id);
  }
  return reach::tell_within(*players_, domain, at, request.radius, request.player,
                            [&](const PlayerUuid& p) { return outboxes_->queue_badge(p, request.badge); });
}

}  // namespace ostrel_server::handle
