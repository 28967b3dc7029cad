#pragma once
// The skies and the world clock: the registered skies (SkyBook), the world's place among the
// stars, the domain registry's handle (set once, by the simulation thread, while it opens the
// world) through which the runtime skies are read, the day length and the time of day.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/once_cell.hpp"
#include "base/sync.hpp"
#include "domain/domain.hpp"
#include "hub/sky_book.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

using DomainRegistry = ostrel_core::sync::RwLock<ostrel_core::domain::Registry>;
struct HubInit;

class Skies {
 public:
  // Moves the skies, the day length and the first time of day out of `init`; the world's place
  // comes from its seed.
  explicit Skies(HubInit& init);
  Skies(const Skies&) = delete;
  Skies& operator=(const Skies&) = delete;

  const skies::SkyBook& book() const { return book_; }
  // The domain registry, set once by the simulation thread while it opens the world.
  ostrel_core::sync::SetOnce<std::shared_ptr<DomainRegistry>>& domains() { return domains_; }

  // --- Runtime skies, from the domain registry once the simulation thread has set it.
  // The registry's sky revision; 0 before the registry is set or when its lock is poisoned.
  std::uint64_t sky_revision();
  // Whether the registry holds a runtime sky under exactly `domain`; false before it is set.
  bool has_runtime_sky(std::string_view domain);
  // The SkyTable of `domain`: its runtime sky and place among the stars from the registry when
  // set, else the registered sky at the world's own place.
  ostrel_core::proto::server::SkyTable sky_table_for(std::string_view domain);
  // The overworld's registered sky at the world's place, as a login receives it.
  ostrel_core::proto::server::SkyTable login_sky() const;
  // The same from the registered skies and the world seed, before a hub exists.
  static ostrel_core::proto::server::SkyTable login_sky(const skies::SkyBook& book, std::uint64_t world_seed);

  // --- The world clock. Only the simulation thread writes it (relaxed stores and loads).
  std::uint32_t day_length() const { return day_length_; }
  std::uint64_t time_of_day() const { return time_of_day_.load(std::memory_order_relaxed); }
  void set_time_of_day(std::uint64_t t) { time_of_day_.store(t, std::memory_order_relaxed); }
  // One tick on: (time + 1) mod the day length; held when the day length is 0.
  void advance_time_of_day();
  // time / day length as a 32-bit float; 0 when the day length is 0.
  float day_fraction() const;

 private:
  const skies::SkyBook book_;
  const std::array<std::int64_t, 3> world_position_;  // the world's place among the stars
  ostrel_core::sync::SetOnce<std::shared_ptr<DomainRegistry>> domains_;
  const std::uint32_t day_length_;  // ticks a day; 0 holds the clock
  std::atomic<std::uint64_t> time_of_day_;
};

}  // namespace ostrel_server::transport::endpoint
