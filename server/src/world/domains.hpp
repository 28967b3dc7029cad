#pragma once
// domains::Shared: the script engine's way to the domain registry. Creating an instance and
// setting a sky take effect at once; destroying only queues the id, because the simulation loop
// must first empty the domain and delete its rows (destroy_doomed).
//
// A stored row of the registry that could not be read at start is kept as it is for the run
// (keep), and every change that row would have to carry is refused, so none is lost at the next
// start: while the instance list is kept no instance is created or destroyed, while the
// positions are kept none is created at a position, while the skies are kept no sky is set. Each
// refusal is logged through that row's own limit.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "base/sync.hpp"
#include "domain/domain.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::domains {

using ostrel_core::domain::DomainSky;
using ostrel_core::domain::Registry;
using ostrel_core::domain::UniversalPos;

// What is still in a domain that is to be destroyed.
struct Occupancy {
  std::uint64_t bodies = 0;   // live entities
  std::uint64_t players = 0;  // connected players whose record is there
};

// The stored rows of the registry, each a meta value.
enum class Row : std::uint8_t { Instances, Positions, Skies };
inline constexpr std::size_t kRows = 3;

// How a failed write is named: through its limit (the tick's retries) or at once (the stop).
enum class StoreLines : std::uint8_t { Limited, AtOnce };

class Shared final : public ostrel_core::domain::Access {
 public:
  // `clock` stamps the refusals' limited lines. REQUIRES: it outlives this.
  explicit Shared(std::shared_ptr<ostrel_core::sync::RwLock<Registry>> registry,
                  const ostrel_core::clock::Clock& clock = ostrel_core::clock::steady());

  // The row could not be read and is kept as stored: the changes it would carry are refused from
  // now on. Called by the simulation thread's set-up, before any script runs.
  void keep(Row row);

  std::optional<std::string> create(std::string_view template_id, std::string_view key) override;
  std::optional<std::string> create_at(std::string_view template_id, std::string_view key,
                                       std::optional<UniversalPos> position) override;
  std::optional<UniversalPos> position_of(std::string_view id) override;
  bool set_sky(std::string_view id, std::optional<DomainSky> sky) override;
  // Queues an instance for destruction; false for anything that is not an instance.
  bool destroy(std::string_view id) override;
  bool exists(std::string_view id) override;

  // The queued ids in queue order; the queue is empty afterwards.
  std::vector<std::string> take_doomed();
  // Whether something to be stored changed since the last take; cleared by the take.
  bool take_changed() { return changed_.exchange(false); }

  // For each queued id, in order: a refusal (something inside, not an instance, already gone, a
  // poisoned registry) logs WARN "a domain was not destroyed; something is still in it" with
  // `domain`, `bodies` and `players` through the domain's limit, and the instance stays. Otherwise the
  // domain's chunks and rows go first; when that fails ("could not remove a destroyed domain: {}") the id
  // stays an instance (so no new instance can meet its stale rows) and is queued again for the next call;
  // when it succeeds the instance leaves the registry. Answers the ids destroyed, in order.
  std::vector<std::string> destroy_doomed(world::World& world,
                                          const std::function<Occupancy(std::string_view)>& occupants);
  // Stores instances, positions and skies when they changed, as one timed call "domain
  // instances"; a failure logs "could not write the world's domain instances: {}" (through its
  // limit, or at once for the stop's flush) and sets the change flag again so that the next call
  // retries. False when a change was not written.
  bool store_if_changed(world::World& world, StoreLines lines = StoreLines::Limited);

 private:
  // True when `row` is kept; then logs that `what` was refused for `id` through the row's limit.
  bool refused(Row row, std::string_view what, std::string_view id);

  std::shared_ptr<ostrel_core::sync::RwLock<Registry>> registry_;  // shared with the hub and the loop
  ostrel_core::sync::Mutex<std::vector<std::string>> doomed_;      // in the order queued, repeats kept
  std::atomic<bool> changed_{false};
  std::array<std::atomic<bool>, kRows> kept_{};  // by Row; set before scripts run, never cleared
  // One limit per row for its refusals.
  std::array<std::unique_ptr<ostrel_core::log::Limited>, kRows> refusals_;
  // A mod asking again and again: creations refused, and destructions of a domain still in use
  // (by domain; only instances are queued).
  ostrel_core::log::Limited create_failures_;
  ostrel_core::log::LimitedByKey occupied_;
};

}  // namespace ostrel_server::domains
