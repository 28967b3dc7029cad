#pragma once
// Who is in the world: the presence map (each present player's display name and the claim that
// owns it), the count of PlayerSlots alive, and the players' simulation records behind the
// separately shared `players` handle, with the questions connection tasks and the tick ask of
// them. A query answers absent, 0 or empty for a player without a record or a poisoned lock.
//
// Lock order: `players` before `entity_messages` (a record's arrival opens the outbox).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "hub/player_map.hpp"
#include "hub/records.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

using Players = ostrel_core::sync::Mutex<PlayerMap>;
class Outboxes;
class Presentation;

class Presence {
 public:
  Presence() = default;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // --- Claims: a PlayerSlot's life.
  // A new claim: counted in `online_count` (acquire-release), the name recorded unless a newer
  // claim holds the entry. Claims racing for one player: the newest wins, whichever lands first.
  std::uint64_t claim(const PlayerUuid& player, std::string name);
  // Counts the claim out, then removes the presence entry and the record when this claim owns
  // them (each map decides by the claim it recorded); true when it owned either.
  bool release(const PlayerUuid& player, std::uint64_t claim);
  // The claim that owns the presence now, when known (the record's when the map is poisoned).
  std::optional<std::uint64_t> owner_claim(const PlayerUuid& player);

  // --- Records.
  // A fresh record at `spawn`, its input window starting at `tick`, replacing one held under
  // the id unless that one belongs to a newer claim (claim 0: always replaces). Opens the
  // player's outboxes and presentation records under the players lock, so that a removal
  // cannot fall between them.
  void add_record(const PlayerUuid& player, BlockPos spawn, std::uint64_t claim, std::uint64_t tick,
                  Outboxes& outboxes, Presentation& presentation);
  void remove_record(const PlayerUuid& player);

  // PlayerSlots alive (acquire load).
  std::uint32_t online_count() const { return online_count_.load(std::memory_order_acquire); }
  // (id, display name) of the presence map, in id order.
  std::vector<std::pair<PlayerUuid, std::string>> online_players();
  bool is_online(const PlayerUuid& player);
  // The abilities a mod set, else `op` (whether the player is an operator): `fly`, or `op` and
  // `operator_fly`. A poisoned lock answers `op`.
  bool may_fly(const PlayerUuid& player, bool op);
  // The shared handle on the records, for the lease and the population.
  const std::shared_ptr<Players>& players() const { return players_; }

  // --- Per-player queries.
  std::optional<ChunkPos> player_chunk(const PlayerUuid& player);
  std::optional<std::string> player_domain(const PlayerUuid& player);
  std::optional<std::pair<std::string, ChunkPos>> player_place(const PlayerUuid& player);
  std::optional<std::pair<ChunkPos, Vec3f>> player_eye(const PlayerUuid& player);
  std::optional<Aim> player_aim(const PlayerUuid& player);
  // The player's PlayerState: last sequence taken, chunk, feet, velocity, the body flags.
  std::optional<ostrel_core::proto::server::PlayerState> player_state(const PlayerUuid& player);
  // Takes the facing when `sequence` is not older than the newest seen, then offers the intent
  // to the player's input queue and answers its verdict; false without a record.
  bool queue_input(const PlayerUuid& player, std::uint64_t sequence, const ostrel_core::phys::Intent& intent,
                   float yaw, float pitch);

  // --- Whole-map queries.
  // Records whose domain equals `domain` byte for byte.
  std::size_t players_in(std::string_view domain);
  // Every body with its domain, for placing: only bodies in the placing domain are in the way.
  std::vector<BodyBox> body_boxes();
  std::vector<std::pair<std::string, ChunkPos>> player_centres();
  // Full-chunk requests one connection may have out: full_chunks_in_flight (chunk_requests.hpp).
  std::size_t chunks_in_flight_per_client();

 private:
  friend struct HubProbe;  // tests: reaches the locks to poison them

  struct Entry {
    std::string name;     // the display name the player joined under
    std::uint64_t claim;  // which PlayerSlot owns the entry
  };

  // Atomics.
  std::atomic<std::uint32_t> online_count_{0};
  std::atomic<std::uint64_t> next_claim_{1};
  std::atomic<std::size_t> records_{0};  // the players map's size, set under its lock
  // Each behind its own mutex.
  // Hashed: every connection asks it for its claim each tick (owner_claim).
  ostrel_core::sync::Mutex<std::unordered_map<PlayerUuid, Entry, PlayerIdHash>> online_;
  // Also held by the lease and the population (through players()); the records die with the last.
  const std::shared_ptr<Players> players_ = std::make_shared<Players>();
};

}  // namespace ostrel_server::transport::endpoint
