/*
 * Joins the fixed skies moved in at construction with the runtime skies held in the domain
 * registry, and steps the world clock. Each registry query fetches the handle afresh and takes its
 * read lock, and it falls back to a plain default while the handle is unset or the lock yields no
 * guard. The book assembles every table; this code only picks the position and the optional
 * runtime sky to pass to it.
 */
#include "hub/skies.hpp"

#include <optional>
#include <utility>

#include "hub/init.hpp"
#include "presentation/sky.hpp"
#include "proto/server.hpp"
#include "world/overworld.hpp"

namespace ostrel_server::transport::endpoint {

namespace {
std::array<std::int64_t, 3> universe(const ostrel_core::domain::UniversalPos& p) { return {p.x, p.y, p.z}; }
}  // namespace

Skies::Skies(HubInit& init)
    : book_(std::move(init.skies)),
      world_position_(universe(ostrel_core::sky::world_position(init.world_seed))),
      day_length_(init.day_length),
      time_of_day_(init.time_of_day) {}

void Skies::advance_time_of_day() {
  if (day_length_ == 0) return;
  // Load and store are two separate atomic steps, which is enough only while a single thread
  // writes the clock. With a day of 1200 ticks, 1199 goes to 0.
  set_time_of_day((time_of_day() + 1) % day_length_);
}

float Skies::day_fraction() const {
  if (day_length_ == 0) return 0.0f;
  return static_cast<float>(time_of_day()) / static_cast<float>(day_length_);
}

std::uint64_t Skies::sky_revision() {
  const auto* registry = domains_.get();
  if (registry == nullptr) return 0;
  auto g = (*registry)->read();
  return g ? (*g)->sky_revision() : 0;
}

bool Skies::has_runtime_sky(std::string_view domain) {
  const auto* registry = domains_.get();
  if (registry == nullptr) return false;
  auto g = (*registry)->read();
  return g && (*g)->sky_of(domain) != nullptr;
}

ostrel_core::proto::server::SkyTable Skies::sky_table_for(std::string_view domain) {
  const auto* registry = domains_.get();
  if (registry == nullptr) return book_.table_for_with(domain, world_position_, std::nullopt);
  auto g = (*registry)->read();
  if (!g) return book_.table_for_with(domain, world_position_, std::nullopt);
  const auto& r = **g;
  std::array<std::int64_t, 3> position = world_position_;
  // Place and runtime sky are looked up independently, so a domain with a place but no runtime sky
  // shows its registered sky from that place.
  if (auto p = r.position_of(domain)) position = {p->x, p->y, p->z};
  std::optional<ostrel_core::domain::DomainSky> runtime;
  // Copied out while the read guard is held, because the pointer leads into the registry.
  if (const auto* sky = r.sky_of(domain)) runtime = *sky;
  return book_.table_for_with(domain, position, runtime);
}

ostrel_core::proto::server::SkyTable Skies::login_sky() const {
  return book_.table_for_with(ostrel_core::domain::kOverworld, world_position_, std::nullopt);
}

ostrel_core::proto::server::SkyTable Skies::login_sky(const skies::SkyBook& book, std::uint64_t world_seed) {
  return book.table_for_with(ostrel_core::domain::kOverworld,
                             universe(ostrel_core::sky::world_position(world_seed)), std::nullopt);
}

}  // namespace ostrel_server::transport::endpoint
