#pragma once
// Reaches the player hub's locks so that a test can fail while holding one, as a panicking
// holder would, and watch the hub carry on with the lock poisoned; and the parts that only tests
// ask for without going through the hub.

#include <stdexcept>

#include "hub/hub.hpp"

namespace ostrel_server::transport::endpoint {

struct HubProbe {
  enum class Lock {
    Players,
    Online,
    Edits,
    Punches,
    Uses,
    Actions,
    SettingChanges,
    Chat,
    DialogEvents,
    Seeds,
    Placements,
    ChunkRequests,
    Notices,
    Particles,
    Badges,
    EntityMessages,
    SelectedSlots,
    Inventories,
    InventoryDirty,
    Hud,
    SkyModifiers,
    Clouds,
  };

  // The parts hub/parts.hpp does not hand out by reference.
  static Presentation& presentation(Shared& hub) { return hub.presentation_; }
  static Inventories& inventories(Shared& hub) { return hub.inventories_; }

  // Removes the player's record whatever its claim, then what the player left behind; the
  // inventory stays.
  static void remove_player(Shared& hub, const PlayerUuid& player) {
    hub.presence_.remove_record(player);
    hub.forget_player_state(player);
  }

  // Holds the notices lock while the answer lives: whoever tells a player meanwhile waits.
  static auto hold_notices(Shared& hub) { return hub.outboxes_.notices_.lock(); }

  // The chunk request queue itself.
  static ChunkRequests& chunk_requests(Shared& hub) { return hub.chunk_requests_; }

  // Pushes a fair queue has taken since its last drain plus every push it refused.
  template <class T>
  static std::size_t offered(FairQueue<T>& queue) {
    auto q = queue.queue_.lock();
    return q ? (*q)->records.size() + (*q)->refused : 0;
  }
  static std::size_t offered(Shared& hub, Lock which) {
    switch (which) {
      case Lock::Uses:
        return offered(hub.queues_.uses_);
      case Lock::Placements:
        return offered(hub.queues_.placements_);
      case Lock::Punches:
        return offered(hub.queues_.punches_);
      case Lock::Actions:
        return offered(hub.queues_.actions_);
      case Lock::DialogEvents:
        return offered(hub.queues_.dialog_events_);
      case Lock::SettingChanges:
        return offered(hub.queues_.setting_changes_);
      default:
        return 0;
    }
  }

  // Throws while holding the lock and catches the failure outside it.
  static void poison(Shared& hub, Lock which) {
    switch (which) {
      case Lock::Players:
        return fail_under(*hub.presence_.players_);
      case Lock::Online:
        return fail_under(hub.presence_.online_);
      case Lock::Edits:
        return fail_under(hub.queues_.edits_.queue_);
      case Lock::Punches:
        return fail_under(hub.queues_.punches_.queue_);
      case Lock::Uses:
        return fail_under(hub.queues_.uses_.queue_);
      case Lock::Actions:
        return fail_under(hub.queues_.actions_.queue_);
      case Lock::SettingChanges:
        return fail_under(hub.queues_.setting_changes_.queue_);
      case Lock::Chat:
        return fail_under(hub.queues_.chat_.queue_);
      case Lock::DialogEvents:
        return fail_under(hub.queues_.dialog_events_.queue_);
      case Lock::Seeds:
        return fail_under(hub.queues_.seeds_.queue_);
      case Lock::Placements:
        return fail_under(hub.queues_.placements_.queue_);
      case Lock::ChunkRequests:
        return fail_under(hub.chunk_requests_.chunk_requests_);
      case Lock::Notices:
        return fail_under(hub.outboxes_.notices_);
      case Lock::Particles:
        return fail_under(hub.outboxes_.particles_);
      case Lock::Badges:
        return fail_under(hub.outboxes_.badges_);
      case Lock::EntityMessages:
        return fail_under(hub.outboxes_.entity_messages_);
      case Lock::SelectedSlots:
        return fail_under(hub.inventories_.selected_slots_);
      case Lock::Inventories:
        return fail_under(hub.inventories_.inventories_);
      case Lock::InventoryDirty:
        return fail_under(hub.inventories_.inventory_dirty_);
      case Lock::Hud:
        return fail_under(hub.presentation_.hud_);
      case Lock::SkyModifiers:
        return fail_under(hub.presentation_.sky_modifiers_);
      case Lock::Clouds:
        return fail_under(hub.presentation_.clouds_);
    }
  }

 private:
  template <class M>
  static void fail_under(M& m) {
    try {
      auto g = m.lock();
      if (!g) return;  // poisoned already
      throw std::runtime_error("failure under a hub lock");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace ostrel_server::transport::endpoint
