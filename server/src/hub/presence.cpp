// Presence and the players' records: claims, the presence map and the per-player queries.

#include "hub/presence.hpp"

#include <algorithm>
#include <utility>

#include "domain/domain.hpp"
#include "hub/chunk_requests.hpp"
#include "hub/outboxes.hpp"
#include "hub/presentation.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {

PlayerSim PlayerSim::at_spawn(BlockPos spawn, std::uint64_t tick) {
  PlayerSim p{.domain = std::string(ostrel_core::domain::kOverworld),
              .chunk = spawn.chunk(),
              .input = ostrel_core::phys::input::InputQueue(tick)};
  // The position inside the chunk, at 3 units a block: the low four bits pick the block, also for
  // negative coordinates. x = 17 gives block 1 and 4.5, x = -1 gives block 15 and 46.5. The 1.5
  // centres the body on the block in x and z; y gets none, so the feet rest on the block's lower
  // face.
  p.local = {static_cast<float>((spawn.x & 15) * 3) + 1.5f, static_cast<float>((spawn.y & 15) * 3),
             static_cast<float>((spawn.z & 15) * 3) + 1.5f};
  return p;
}

// --- Claims.

std::uint64_t Presence::claim(const PlayerUuid& player, std::string name) {
  // Numbers start at 1, which keeps 0 free for direct adds in add_record. Relaxed order is enough,
  // since only the number itself has to be unique and rising.
  auto claim = next_claim_.fetch_add(1, std::memory_order_relaxed);
  // Counted even when the map below is poisoned, because release lowers the count just as
  // unconditionally.
  online_count_.fetch_add(1, std::memory_order_acq_rel);
  if (auto online = online_.lock()) {
    auto it = (*online)->find(player);
    // The number is drawn before the lock is taken, so claims can land out of order: if claim 6 is
    // in the map when claim 5 gets here, 5 leaves the entry alone but still returns its number.
    if (it == (*online)->end() || it->second.claim < claim) {
      (*online)->insert_or_assign(player, Entry{std::move(name), claim});
    }
  }
  return claim;
}

bool Presence::release(const PlayerUuid& player, std::uint64_t claim) {
  online_count_.fetch_sub(1, std::memory_order_acq_rel);
  bool owner = false;
  if (auto online = online_.lock()) {
    auto it = (*online)->find(player);
    if (it != (*online)->end() && it->second.claim == claim) {
      (*online)->erase(it);
      owner = true;
    }
  }
  // The guard on online_ is gone by now, so the two locks are never held together here. The record
  // is judged by its own claim: when claim 6 has taken the presence entry but not yet added its
  // record, release of claim 5 leaves the entry, erases the record and answers true. The slot's
  // destructor then sees owner 6 and opens the player's state again.
  if (auto players = players_->lock()) {
    auto it = (*players)->find(player);
    if (it != (*players)->end() && it->second.claim == claim) {
      (*players)->erase(it);
      records_.store((*players)->size(), std::memory_order_relaxed);
      owner = true;
    }
  }
  return owner;
}

std::optional<std::uint64_t> Presence::owner_claim(const PlayerUuid& player) {
  if (auto online = online_.lock()) {
    auto it = (*online)->find(player);
    // A readable map without the player is a final answer; the records are asked only when this
    // lock is poisoned. PlayerSlot::superseded counts an absent owner as superseded.
    if (it == (*online)->end()) return std::nullopt;
    return it->second.claim;
  }
  if (auto players = players_->lock()) {
    auto it = (*players)->find(player);
    if (it == (*players)->end()) return std::nullopt;
    return it->second.claim;
  }
  return std::nullopt;
}

// --- Records.

void Presence::add_record(const PlayerUuid& player, BlockPos spawn, std::uint64_t claim, std::uint64_t tick,
                          Outboxes& outboxes, Presentation& presentation) {
  // Held to the end of the method, across the locks that the two open calls take. Code holding one
  // of the presentation locks must therefore not wait for this one.
  auto players = players_->lock();
  if (!players) return;
  // A claim never replaces the record of a newer one; a direct add (claim 0) always does.
  if (auto it = (*players)->find(player); claim != 0 && it != (*players)->end() && it->second.claim > claim)
    return;
  auto sim = PlayerSim::at_spawn(spawn, tick);
  sim.claim = claim;
  (*players)->insert_or_assign(player, std::move(sim));
  // Stored before the lock is released, so that stores from different threads follow the order of
  // the map's changes.
  records_.store((*players)->size(), std::memory_order_relaxed);
  // The player's other records, under the players lock: a removal cannot fall between them.
  outboxes.open(player);
  presentation.open(player);
}

// Erases whatever record is held, whichever claim it carries, unlike release. The presence entry
// and the count stay as they are.
void Presence::remove_record(const PlayerUuid& player) {
  auto players = players_->lock();
  if (!players) return;
  (*players)->erase(player);
  records_.store((*players)->size(), std::memory_order_relaxed);
}

std::vector<std::pair<PlayerUuid, std::string>> Presence::online_players() {
  std::vector<std::pair<PlayerUuid, std::string>> out;
  auto online = online_.lock();
  if (!online) return out;
  out.reserve((*online)->size());
  for (const auto& [id, entry] : **online) out.emplace_back(id, entry.name);
  // The presence map is hashed and has no order of its own. Ids are unique in it, so the result is
  // the same for the same players.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool Presence::is_online(const PlayerUuid& player) {
  auto online = online_.lock();
  return online && (*online)->contains(player);
}

bool Presence::may_fly(const PlayerUuid& player, bool op) {
  auto players = players_->lock();
  if (!players) return op;
  auto it = (*players)->find(player);
  if (it == (*players)->end() || !it->second.abilities) return op;
  const auto& a = *it->second.abilities;
  // With fly false and operator_fly true, an operator may fly and others may not; with both false,
  // not even an operator may.
  return a.fly || (op && a.operator_fly);
}

// --- Per-player queries.

namespace {

// Runs `f` on the player's record under the players lock; absent without one.
template <class F>
auto with_record(Players& players, const PlayerUuid& player, F f)
    -> std::optional<decltype(f(std::declval<PlayerSim&>()))> {
  // The guard lives until f's result has been built, so callers get a copy that no other thread
  // can change halfway. f runs under the lock and should stay short.
  auto g = players.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return std::nullopt;
  return f(it->second);
}

}  // namespace

std::optional<ChunkPos> Presence::player_chunk(const PlayerUuid& player) {
  return with_record(*players_, player, [](const PlayerSim& p) { return p.chunk; });
}

std::optional<std::string> Presence::player_domain(const PlayerUuid& player) {
  return with_record(*players_, player, [](const PlayerSim& p) { return p.domain; });
}

std::optional<std::pair<std::string, ChunkPos>> Presence::player_place(const PlayerUuid& player) {
  // Both are read under one lock. Calling player_domain and then player_chunk could pair the old
  // domain with the new chunk when the player moves in between.
  return with_record(*players_, player, [](const PlayerSim& p) { return std::pair(p.domain, p.chunk); });
}

std::optional<std::pair<ChunkPos, Vec3f>> Presence::player_eye(const PlayerUuid& player) {
  return with_record(*players_, player, [](const PlayerSim& p) { return std::pair(p.chunk, p.eye()); });
}

std::optional<Aim> Presence::player_aim(const PlayerUuid& player) {
  return with_record(*players_, player, [](const PlayerSim& p) {
    return Aim{p.yaw, p.pitch, p.chunk, p.local, p.eye()};
  });
}

std::optional<ostrel_core::proto::server::PlayerState> Presence::player_state(const PlayerUuid& player) {
  return with_record(*players_, player, [](const PlayerSim& p) {
    return ostrel_core::proto::server::PlayerState{
        .sequence = p.input.last_taken(),
        .chunk = p.chunk,
        .position = p.local,
        .velocity = p.velocity,
        .on_ground = static_cast<std::uint8_t>(p.on_ground ? 1 : 0),
        .body_flag = static_cast<std::uint8_t>(p.body_flag ? 1 : 0),
        .riding = std::nullopt,
    };
  });
}

bool Presence::queue_input(const PlayerUuid& player, std::uint64_t sequence,
                           const ostrel_core::phys::Intent& intent, float yaw, float pitch) {
  auto taken = with_record(*players_, player, [&](PlayerSim& p) {
    // Facing and intent are judged apart. With facing_seq at 7, input 6 leaves yaw and pitch alone
    // but is still offered to the queue, while 7 or 8 also sets the facing.
    if (sequence >= p.facing_seq) {
      p.yaw = yaw;
      p.pitch = pitch;
      p.facing_seq = sequence;
    }
    return p.input.offer(sequence, intent);
  });
  // A missing record and an intent the queue turned down both come out as false.
  return taken.value_or(false);
}

// --- Whole-map queries.

std::size_t Presence::players_in(std::string_view domain) {
  auto g = players_->lock();
  if (!g) return 0;
  return static_cast<std::size_t>(
      std::count_if((*g)->begin(), (*g)->end(), [&](const auto& e) { return e.second.domain == domain; }));
}

std::vector<BodyBox> Presence::body_boxes() {
  std::vector<BodyBox> out;
  auto g = players_->lock();
  if (!g) return out;
  out.reserve((*g)->size());
  const auto& shape = ostrel_core::phys::kPlayerShape;
  for (const auto& [id, p] : **g) {
    // The box is built from the position inside the chunk, so it means something only together
    // with the chunk beside it.
    out.push_back({p.domain, p.chunk, ostrel_core::phys::Aabb::of_body(p.local, shape.width, shape.height)});
  }
  return out;
}

std::vector<std::pair<std::string, ChunkPos>> Presence::player_centres() {
  std::vector<std::pair<std::string, ChunkPos>> out;
  auto g = players_->lock();
  if (!g) return out;
  out.reserve((*g)->size());
  for (const auto& [id, p] : **g) out.emplace_back(p.domain, p.chunk);
  return out;
}

// Asked by every connection every tick: read without the players lock.
std::size_t Presence::chunks_in_flight_per_client() {
  // The count may trail the map for a moment. It guards no other data, so a relaxed load will do.
  return full_chunks_in_flight(records_.load(std::memory_order_relaxed));
}

}  // namespace ostrel_server::transport::endpoint
