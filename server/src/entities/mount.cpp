/*
 * Seats players on entities, moves them along each tick and takes them off again. Boarding copies
 * the mount's place, motion and collider size into the Ride on the player's record, and each tick
 * Population::drive steps the real entity and refreshes that copy. The rider's body is placed from
 * the copy alone, and so is the landing spot, which is why getting off needs no population and
 * works when the mount is gone. Rides keeps a separate note of who rode what, so it must be
 * refreshed each tick, after the riding, for the next tick's leavers to be reported from the right
 * place.
 */
#include "entities/mount.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/num.hpp"
#include "detgen/trig.hpp"

namespace ostrel_server::mount {
namespace {

using ostrel_core::ent::EntityId;

// The 32-bit float nearest -2 pi.
constexpr float kMinusTau = -ostrel_core::detgen::trig::kTau;

bool rides(const PlayerSim& s, EntityId m) { return s.riding && s.riding->mount == m; }

DismountEvent event_of(const PlayerUuid& rider, const PlayerSim& record, EntityId mount,
                       DismountReason reason) {
  const auto p = position_in_blocks(record);
  return DismountEvent{rider, mount.value, reason, record.domain, p[0], p[1], p[2]};
}

}  // namespace

// The sign flips because the two angles turn opposite ways: a quarter turn, 0.25, gives about
// -1.5708.
float mount_yaw(float turns) { return turns * kMinusTau; }

std::array<double, 3> position_in_blocks(const PlayerSim& r) {
  // Locals count in thirds of a block: chunk 2 with local 24 is 2 x 16 + 24 / 3 = 40 blocks.
  return {r.chunk.x * 16.0 + r.local[0] / 3.0, r.chunk.y * 16.0 + r.local[1] / 3.0,
          r.chunk.z * 16.0 + r.local[2] / 3.0};
}

void seat_rider(PlayerSim& rider, float yaw) {
  if (!rider.riding) return;
  const Ride& ride = *rider.riding;
  const auto offset = ostrel_core::ent::mount::seat_offset(ride.seat, yaw);
  ostrel_core::phys::Vec3 p{};
  for (int a = 0; a < 3; ++a) p[a] = ride.mount_local[a] + offset[a];
  // The sum is measured from the mount's chunk and may lie outside it, so the rider can end up in
  // a different chunk from the mount.
  const auto anchored = ostrel_core::phys::reanchor(ride.mount_chunk, p);
  rider.chunk =
      ChunkPos{ostrel_core::num::clamp_i32(anchored.chunk[0]), ostrel_core::num::clamp_i32(anchored.chunk[1]),
               ostrel_core::num::clamp_i32(anchored.chunk[2])};
  rider.local = anchored.local;
  rider.velocity = ride.mount_velocity;
  rider.on_ground = ride.mount_on_ground;
}

Boarding board(const ent::Population& population, PlayerMap& players, const PlayerUuid& rider, EntityId mount,
               const MountOptions& options) {
  const auto it = players.find(rider);
  if (it == players.end()) return Boarding::NotConnected;
  // The null check must stay ahead of the later ones, which read through `e`.
  const auto* e = population.get(mount);
  if (e == nullptr) return Boarding::NoSuchEntity;
  if (population.is_body(mount) || e->source == ent::kPlayerSource) return Boarding::APlayer;
  // Same limits as Population::drive, so a mount accepted here is not turned down for its size on
  // the first tick.
  const auto sized = [](float v) { return std::isfinite(v) && v > 0.0f && v <= ent::kMaxRiddenSide; };
  if (!e->collider || !sized(e->collider->width) || !sized(e->collider->height)) return Boarding::NoCollider;
  const std::string_view domain = population.domain_of(mount);
  PlayerSim& record = it->second;
  if (domain != record.domain) return Boarding::AnotherDomain;
  // The rider is skipped so that boarding the mount already ridden gets through; the ride is then
  // rebuilt with the new options.
  for (const auto& [other, sim] : players) {
    if (other != rider && rides(sim, mount)) return Boarding::Ridden;
  }
  if (record.riding && record.riding->mount != mount) return Boarding::AlreadyRiding;
  // Carried over when the same mount is boarded again; starting from 0 would let a rider cut the
  // wait between jumps short by reboarding.
  const std::uint8_t cooldown = record.riding ? record.riding->mount_jump_cooldown : 0;
  Ride ride;
  ride.domain = std::string(domain);
  ride.mount = mount;
  ride.mount_size = {e->collider->width, e->collider->height};
  ride.mount_local = e->transform.local;
  ride.mount_velocity = e->velocity;
  ride.mount_jump_cooldown = cooldown;
  ride.mount_on_ground = e->on_ground;
  // Without a chosen seat the rider sits centred on top of the collider: a height of 4.5 cells
  // gives {0, 4.5, 0}.
  ride.seat = options.seat.value_or(std::array<float, 3>{0.0f, e->collider->height, 0.0f});
  ride.mount_chunk = e->transform.chunk;
  ride.mount_speed = e->speed;
  ride.sneak_dismounts = options.sneak_dismounts;
  record.riding = std::move(ride);
  // Seats the body at once, facing by the mount's own yaw; from the next tick on, the rider's yaw
  // decides.
  seat_rider(record, e->transform.yaw);
  return Boarding::Seated;
}

RideStep ride(ent::Population& population, const PlayerUuid& rider, PlayerSim& record,
              const ostrel_core::phys::Intent& intent, const ent::DomainView& world) {
  if (!record.riding) return NotRiding{};
  // The rider changed domain, so the mount's last place means nothing here and the body keeps its
  // own. Dereferencing the result is fine, as the check above showed there is a ride.
  if (record.domain != record.riding->domain) return *alight(rider, record, DismountReason::Gone, true);
  if (record.riding->sneak_dismounts && intent.gait == ostrel_core::phys::Gait::Sneak) {
    return *alight(rider, record, DismountReason::Sneak, false);
  }
  ostrel_core::phys::Intent drive = intent;
  drive.fly = false;
  const float yaw = mount_yaw(record.yaw);
  const auto driven = population.drive(record.riding->mount, record.riding->domain, world, drive, yaw,
                                       record.riding->mount_jump_cooldown);
  // The mount is despawned, in another domain or no longer of a usable size; the rider is set down
  // where it was last seen.
  if (!driven) return *alight(rider, record, DismountReason::Gone, false);
  Ride& r = *record.riding;
  r.mount_size = {driven->width, driven->height};
  r.mount_chunk = driven->chunk;
  r.mount_local = driven->local;
  r.mount_velocity = driven->velocity;
  // The Ride carries the cooldown from tick to tick: it goes into the drive and the stepped value
  // comes back here.
  r.mount_jump_cooldown = driven->jump_cooldown;
  r.mount_on_ground = driven->on_ground;
  r.mount_speed = driven->speed;
  seat_rider(record, yaw);
  return Riding{};
}

std::optional<DismountEvent> alight(const PlayerUuid& rider, PlayerSim& record, DismountReason reason,
                                    bool keep_place) {
  if (!record.riding) return std::nullopt;
  // Taken out before the reset, since the mount's id and place are still needed below.
  const Ride ride = std::move(*record.riding);
  record.riding.reset();
  record.velocity = {0.0f, 0.0f, 0.0f};
  if (!keep_place) {
    record.chunk = ride.mount_chunk;
    record.local = ride.mount_local;
    record.on_ground = ride.mount_on_ground;
  }
  // Built last, so the event reports the place where the rider ends up, not the seat.
  return event_of(rider, record, ride.mount, reason);
}

void Rides::note(const PlayerMap& players) {
  rides_.clear();
  for (const auto& [player, sim] : players) {
    // Domain and position are copied because a leaver's record may be gone by the time departed is
    // asked.
    if (sim.riding) rides_.emplace(player, Noted{sim.riding->mount, sim.domain, position_in_blocks(sim)});
  }
}

// Leaves the notes as they are: asked twice before the next note, it gives the same events twice.
std::vector<DismountEvent> Rides::departed(const std::set<PlayerUuid>& present) const {
  std::vector<DismountEvent> out;
  for (const auto& [player, noted] : rides_) {
    if (present.contains(player)) continue;
    out.push_back(DismountEvent{player, noted.mount.value, DismountReason::Leave, noted.domain,
                                noted.position[0], noted.position[1], noted.position[2]});
  }
  return out;
}

}  // namespace ostrel_server::mount
