#pragma once
// ent::Shared: the script engine's entity access. Hooks call it from inside a tick; what belongs
// to a later point of the tick (domain transfers, hot-bar selections, dismount events) is queued
// here and taken by the tick, so no hook ever runs from inside another.
//
// Lock order: the population before the players mutex (mount, despawn), and both before the list
// of boarded entities; the others release the players mutex before they take the population or a
// queue. A poisoned lock gives the refusal.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "domain/domain.hpp"
#include "entities/population.hpp"
#include "movement/ent/access.hpp"
#include "script/vm.hpp"

namespace ostrel_server::transport::endpoint {
class PlayerMap;
}

namespace ostrel_server::ent {

using ostrel_core::script::vm::DismountEvent;

struct TransferRequest {
  std::string domain;
  EntityId entity;
  std::array<double, 3> position{};  // blocks
  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// Abilities as they are stored: speed 0..=16 and gravity 0..=4, a value that is not finite 1.
ostrel_core::proto::AbilitiesDef clamp_abilities(ostrel_core::proto::AbilitiesDef a);

class Shared final : public ostrel_core::ent::access::Access {
 public:
  using Players = ostrel_core::sync::Mutex<transport::endpoint::PlayerMap>;
  using Domains = ostrel_core::sync::RwLock<ostrel_core::domain::Registry>;

  Shared(std::shared_ptr<Guarded> population, std::shared_ptr<Domains> domains,
         std::shared_ptr<Players> players);

  std::optional<EntityId> spawn(Entity entity) override;
  bool despawn(EntityId id) override;
  std::optional<Entity> get(EntityId id) override;
  bool patch(EntityId id, const ostrel_core::ent::access::Patch& patch) override;
  std::optional<EntityId> player(const PlayerUuid& player) override;
  std::vector<EntityId> within(std::string_view domain, const ostrel_core::ent::access::Vec3d& centre,
                               double radius, std::optional<std::string_view> source) override;
  std::size_t searched() override;
  bool move_player(const PlayerUuid& player, const ostrel_core::ent::access::Vec3d& position) override;
  bool select_slot(const PlayerUuid& player, std::uint16_t slot) override;
  bool shove_player(const PlayerUuid& player, const std::array<float, 3>& impulse) override;
  bool transfer(EntityId id, std::string_view domain,
                const ostrel_core::ent::access::Vec3d& position) override;
  bool set_abilities(const PlayerUuid& player,
                     std::optional<ostrel_core::ent::access::Abilities> abilities) override;
  ostrel_core::ent::mount::Boarding mount(const PlayerUuid& player, EntityId mount,
                                          const ostrel_core::ent::mount::MountOptions& options) override;
  bool dismount(const PlayerUuid& player) override;
  std::optional<EntityId> mounted(const PlayerUuid& player) override;

  // For the tick: each takes the whole list in the order queued (empty when poisoned).
  std::vector<TransferRequest> take_transfers();
  std::vector<std::pair<PlayerUuid, std::uint16_t>> take_selections();
  std::vector<DismountEvent> take_dismounts();
  void heard_later(DismountEvent event);

 private:
  template <class T>
  using Queue = ostrel_core::sync::Mutex<std::vector<T>>;

  // The server's one Shared is held by the simulation thread (sim::Sim::entities) and the
  // script engine's entity slot, and goes with the Sim as that thread ends.
  std::shared_ptr<Guarded> population_;  // the Sim's; also the lease and the Sprayer
  std::shared_ptr<Domains> domains_;     // the Sim's; also the hub's domains() and domains::Shared
  std::shared_ptr<Players> players_;     // the hub's players(); also held by the lease
  // This object's own: the tick takes them through sim::Sim::entities.
  Queue<TransferRequest> transfers_;
  Queue<std::pair<PlayerUuid, std::uint16_t>> selections_;
  Queue<DismountEvent> dismounts_;
  // Every entity a player rides, and some ridden once: a despawn looks for riders among the
  // players only when its entity is here. Boarding is the only way a ride begins, and it holds the
  // population's lock, as a despawn does.
  struct Boarded {
    std::set<EntityId> ids;
    std::size_t prune_at = kFirstPrune;  // past this many, those no longer ridden go
  };
  static constexpr std::size_t kFirstPrune = 64;
  ostrel_core::sync::Mutex<Boarded> boarded_;
};

}  // namespace ostrel_server::ent
