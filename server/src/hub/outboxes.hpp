#pragma once
// What waits in the hub for one player's connection task: entity and single messages, notices,
// particle bursts and badges, each map behind its own mutex. Each player's entries exist only
// while the player is present: opened with the record, taken empty (the entry stays), dropped
// with the player; a message for anyone else is dropped, never kept, so a leave between a
// caller's look at the player and its push leaves nothing behind for the player's next join.
//
// Bounds: 60 replication messages and 256 single messages a player, 256 notices, 256 bursts,
// badges for 64 entities. The tick's replication pushes nothing more to a player whose outbox
// holds 8 replication messages or 128 KiB of them (the client reads slower than it is sent to),
// so the 60 are a backstop and a connection holds little more than the 128 KiB.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "hub/records.hpp"
#include "presentation/particle.hpp"
#include "proto/frame.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kMaxReplicationMessages = 60;
inline constexpr std::size_t kHeldReplicationMessages = 8;
inline constexpr std::size_t kHeldReplicationBytes = 128 * 1024;
inline constexpr std::size_t kMaxSingleMessages = 256;
inline constexpr std::size_t kMaxBursts = 256;
inline constexpr std::size_t kMaxBadgeEntities = 64;
inline constexpr std::size_t kMaxNotices = 256;

class Outboxes {
 public:
  Outboxes() = default;
  Outboxes(const Outboxes&) = delete;
  Outboxes& operator=(const Outboxes&) = delete;

  // --- Entity outboxes.
  // Replication messages (spawns, moves, hands, despawns). When the player's replication
  // messages then pass 60, every one of them is discarded (single messages stay).
  EntityPush push_entity_messages(const PlayerUuid& player, std::vector<EntityMessage> messages);
  // The same for each entry in turn, under one hold of the lock (the tick's replication pushes
  // to every player without meeting the connection tasks' takes a thousand times): one answer
  // per entry, in order. The messages' frames are moved out; what is left of the messages is
  // freed by the caller, off the lock.
  std::vector<EntityPush> push_entity_batches(std::span<EntityBatch> batches);
  // The outboxes of `players` (in id order) as the tick's replication finds them, one answer
  // each (a player without an outbox: neither held nor lost); each loss is answered once.
  std::vector<EntityOutboxState> replication_states(std::span<const PlayerUuid> players);
  // One single message (a dialog, a sound, a slot selection): true when refused because 256
  // wait. A poisoned lock or a player not present drops it and answers false.
  bool push_entity_message(const PlayerUuid& player, EntityMessage message);
  // The same, answering whether the outbox took the message (false when full, poisoned or the
  // player is not present).
  bool offer_entity_message(const PlayerUuid& player, EntityMessage message);
  // Every frame waiting, in the order pushed; the outbox stays, empty but for a loss the
  // replication has yet to find.
  std::vector<ostrel_core::proto::Frame> take_entity_messages(const PlayerUuid& player);
  // Empty entries for the player (outbox, notices, particles, badges) unless it has them.
  void open(const PlayerUuid& player);
  // How many players have an outbox; 0 on a poisoned lock.
  std::size_t outbox_count();

  // --- Notices, particles, badges.
  // A chat line for one player: false when 256 lines wait, or the player is not present.
  bool queue_notice(const PlayerUuid& player, std::string text);
  std::vector<std::string> take_notices(const PlayerUuid& player);
  // False when 256 bursts wait (the burst is dropped), or the player is not present.
  bool queue_particles(const PlayerUuid& player, const ostrel_core::particle::Burst& burst);
  std::vector<ostrel_core::particle::Burst> take_particles(const PlayerUuid& player);
  // The latest badge per entity; false for a 65th entity, or a player not present.
  bool queue_badge(const PlayerUuid& player, const ostrel_core::particle::Badge& badge);
  // In ascending entity id.
  std::vector<ostrel_core::particle::Badge> take_badges(const PlayerUuid& player);
  // Moves on after every notice, burst or badge queued, for any player: a taker that saw it
  // unchanged since its last takes has nothing to take.
  std::uint64_t queued_revision() const { return queued_.load(std::memory_order_acquire); }

  // Drops what waits for a leaving player: notices, particles, badges, the outbox. One lock at a
  // time.
  void forget(const PlayerUuid& player);

 private:
  friend struct HubProbe;  // tests: reaches the locks to poison them

  // What waits for one player in `entity_messages`.
  struct EntityOutbox {
    std::vector<ostrel_core::proto::Frame> frames;  // in the order appended
    std::vector<bool> replication;                  // per frame: pushed in list form
    std::size_t replicated = 0;                     // list-form frames held
    std::size_t replicated_bytes = 0;               // their bytes
    std::size_t singles = 0;                        // single frames held
    std::vector<std::uint64_t> despawns;            // the ids of the list-form EntityDespawns held
    // Discarded by an overflow since the replication last looked; kept through the takes.
    bool lost = false;
    std::vector<std::uint64_t> lost_despawns;
  };
  // What became of one single message offered to a player's outbox.
  enum class Single : std::uint8_t { Taken, Full, Poisoned, Absent };
  Single push_single(const PlayerUuid& player, EntityMessage message);
  // The outboxes in player order, side by side: the tick's pushes go through them in that
  // order.
  using EntityBoxes = std::vector<std::pair<PlayerUuid, EntityOutbox>>;
  // The first outbox whose player is not below `player`.
  static EntityBoxes::iterator lower(EntityBoxes& boxes, const PlayerUuid& player);
  // The player's outbox; null when it has none.
  static EntityOutbox* box_of(EntityBoxes& boxes, const PlayerUuid& player);
  // A list-form push into `box` (null: the player has none), the lock held. Takes the frames out
  // of `messages`: what is left of them is the caller's to free once the lock is let go.
  static EntityPush push_held(EntityOutbox* box, std::vector<EntityMessage>& messages);

  ostrel_core::sync::Mutex<std::map<PlayerUuid, std::vector<std::string>>> notices_;
  ostrel_core::sync::Mutex<std::map<PlayerUuid, std::vector<ostrel_core::particle::Burst>>> particles_;
  ostrel_core::sync::Mutex<std::map<PlayerUuid, std::map<std::uint64_t, ostrel_core::particle::Badge>>>
      badges_;
  ostrel_core::sync::Mutex<EntityBoxes> entity_messages_;
  std::atomic<std::uint64_t> queued_{0};
};

}  // namespace ostrel_server::transport::endpoint
