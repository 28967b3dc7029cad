/*
 * Holds what other tasks leave for a player until it is taken. Notices, bursts and badges follow
 * one pattern: queue under the map's lock, raise `queued_`, then hand the whole entry over on a
 * take. Entity messages share one frame list per player, where list-form frames can be thrown away
 * together while single ones keep their place. Such a loss is recorded in the outbox and travels
 * back through `replication_states`, not through the take. `open` must come before any push or
 * queue for a player, since none of them creates an entry.
 */
#include "hub/outboxes.hpp"

#include <algorithm>
#include <utility>

#include "base/sorted_walk.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;

// Binary search, so it relies on `boxes` staying sorted by player with no duplicates. The result
// doubles as the insertion point in `open`, and it is good only under the lock and until the
// vector next grows or shrinks.
Outboxes::EntityBoxes::iterator Outboxes::lower(EntityBoxes& boxes, const PlayerUuid& player) {
  return std::lower_bound(boxes.begin(), boxes.end(), player,
                          [](const auto& e, const PlayerUuid& p) { return e.first < p; });
}

// `lower` may land on the next higher player or the end, so the id is compared before the outbox
// is handed out. The pointer must not outlive the lock.
Outboxes::EntityOutbox* Outboxes::box_of(EntityBoxes& boxes, const PlayerUuid& player) {
  const auto it = lower(boxes, player);
  return it != boxes.end() && it->first == player ? &it->second : nullptr;
}

EntityPush Outboxes::push_entity_messages(const PlayerUuid& player, std::vector<EntityMessage> messages) {
  auto g = entity_messages_.lock();
  if (!g) return {};
  return push_held(box_of(**g, player), messages);
}

std::vector<EntityPush> Outboxes::push_entity_batches(std::span<EntityBatch> batches) {
  // Sized before the lock is tried, so even a poisoned lock gives one default answer per batch.
  std::vector<EntityPush> out(batches.size());
  auto g = entity_messages_.lock();
  if (!g) return out;
  auto& boxes = **g;
  // The tick's batches come in id order, as the outboxes are kept: each one's outbox is found
  // going on from the one before.
  ostrel_core::sorted_walk::ForwardFind walk(boxes);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto at = walk.find(batches[i].player);
    out[i] = push_held(at != boxes.end() ? &at->second : nullptr, batches[i].messages);
  }
  return out;
}

// Takes the whole list or none of it. `frames` and `replication` are parallel and must change
// together, and `replicated`, `replicated_bytes` and `despawns` describe just the list-form
// entries.
EntityPush Outboxes::push_held(EntityOutbox* found, std::vector<EntityMessage>& messages) {
  EntityPush out;
  if (!found) return out;
  auto& box = *found;
  // With 58 held, 2 more make 60 and fit; 3 more would make 61, so the 58 held and the 3 new ones
  // are all discarded.
  if (box.replicated + messages.size() <= kMaxReplicationMessages) {
    box.replicated += messages.size();
    for (auto& m : messages) {
      // The size is read before the frame is moved out on the next line.
      box.replicated_bytes += m.frame.size();
      box.frames.push_back(std::move(m.frame));
      box.replication.push_back(true);
      box.despawns.insert(box.despawns.end(), m.despawns.begin(), m.despawns.end());
    }
    return out;
  }
  // Overflow: every replication message goes, the new ones too; single messages stay in order.
  // The loss waits in the outbox for the replication, whoever pushed.
  out.overflow = true;
  box.lost = true;
  // The ids are saved before `despawns` is cleared below. The discarded frames were the only
  // messages carrying these despawns, so the replication learns of them from this list. It is
  // appended to, as an earlier loss may still be waiting.
  box.lost_despawns.insert(box.lost_despawns.end(), box.despawns.begin(), box.despawns.end());
  for (const auto& m : messages) {
    box.lost_despawns.insert(box.lost_despawns.end(), m.despawns.begin(), m.despawns.end());
  }
  std::vector<proto::Frame> kept;
  // `singles` equals the number of false flags, so this reserves exactly what is kept, and the
  // count needs no change after an overflow.
  kept.reserve(box.singles);
  for (std::size_t i = 0; i < box.frames.size(); ++i) {
    if (!box.replication[i]) kept.push_back(std::move(box.frames[i]));
  }
  box.frames = std::move(kept);
  // What remains is single messages only, so every flag is false.
  box.replication.assign(box.frames.size(), false);
  box.replicated = 0;
  box.replicated_bytes = 0;
  box.despawns.clear();
  return out;
}

std::vector<EntityOutboxState> Outboxes::replication_states(std::span<const PlayerUuid> players) {
  std::vector<EntityOutboxState> out(players.size());
  auto g = entity_messages_.lock();
  if (!g) return out;
  auto& boxes = **g;
  ostrel_core::sorted_walk::ForwardFind walk(boxes);
  for (std::size_t i = 0; i < players.size(); ++i) {
    const auto at = walk.find(players[i]);
    if (at == boxes.end()) continue;
    auto& box = at->second;
    // Either limit is enough: 8 tiny messages hold the player back, and so do 3 messages of 50
    // KiB, 150 KiB against 128. This only reports; the counts fall when the frames are taken or
    // discarded.
    out[i].held = box.replicated >= kHeldReplicationMessages || box.replicated_bytes >= kHeldReplicationBytes;
    // Reading the loss clears it, so the caller has to act on this answer. The list is reset
    // explicitly because a moved-from vector has no promised content.
    if (box.lost) {
      out[i].lost = true;
      out[i].lost_despawns = std::move(box.lost_despawns);
      box.lost = false;
      box.lost_despawns = {};
    }
  }
  return out;
}

Outboxes::Single Outboxes::push_single(const PlayerUuid& player, EntityMessage message) {
  auto g = entity_messages_.lock();
  if (!g) return Single::Poisoned;
  EntityOutbox* found = box_of(**g, player);
  if (!found) return Single::Absent;
  auto& box = *found;
  // Counts single messages alone, so waiting replication never uses up their room. The check
  // precedes the increment, which keeps `singles` at 256 or less.
  if (box.singles >= kMaxSingleMessages) return Single::Full;
  ++box.singles;
  box.frames.push_back(std::move(message.frame));
  box.replication.push_back(false);
  return Single::Taken;
}

bool Outboxes::push_entity_message(const PlayerUuid& player, EntityMessage message) {
  return push_single(player, std::move(message)) == Single::Full;
}

bool Outboxes::offer_entity_message(const PlayerUuid& player, EntityMessage message) {
  return push_single(player, std::move(message)) == Single::Taken;
}

std::vector<proto::Frame> Outboxes::take_entity_messages(const PlayerUuid& player) {
  auto g = entity_messages_.lock();
  if (!g) return {};
  EntityOutbox* box = box_of(**g, player);
  if (!box) return {};
  // The outbox stays open for the next message, empty but for a loss the replication has yet to
  // find.
  auto frames = std::move(box->frames);
  // A fresh outbox resets the flags, counts and despawn ids along with the frames; leftover counts
  // would report an empty outbox as held or full.
  EntityOutbox emptied;
  emptied.lost = box->lost;
  emptied.lost_despawns = std::move(box->lost_despawns);
  *box = std::move(emptied);
  return frames;
}

void Outboxes::open(const PlayerUuid& player) {
  // Each lock is released at the end of its own statement, so no two are held at once, and a
  // poisoned one skips its map without stopping the others.
  if (auto g = notices_.lock()) (*g)->try_emplace(player);
  if (auto g = particles_.lock()) (*g)->try_emplace(player);
  if (auto g = badges_.lock()) (*g)->try_emplace(player);
  if (auto g = entity_messages_.lock()) {
    auto& boxes = **g;
    const auto at = lower(boxes, player);
    // Inserting at the lower bound keeps the order that the binary searches and the forward walks
    // depend on.
    if (at == boxes.end() || at->first != player) boxes.emplace(at, player, EntityOutbox{});
  }
}

std::size_t Outboxes::outbox_count() {
  auto g = entity_messages_.lock();
  return g ? (*g)->size() : 0;
}

bool Outboxes::queue_notice(const PlayerUuid& player, std::string text) {
  auto g = notices_.lock();
  if (!g) return false;
  auto it = (*g)->find(player);
  if (it == (*g)->end() || it->second.size() >= kMaxNotices) return false;
  it->second.push_back(std::move(text));
  // Raised after the text is stored and while the lock is still held: a taker that sees the new
  // count and then locks is sure to find the notice.
  queued_.fetch_add(1, std::memory_order_release);
  return true;
}

std::vector<std::string> Outboxes::take_notices(const PlayerUuid& player) {
  auto g = notices_.lock();
  if (!g) return {};
  auto it = (*g)->find(player);
  // The exchange leaves an empty vector in the map, so the player can still be queued to.
  return it == (*g)->end() ? std::vector<std::string>{} : std::exchange(it->second, {});
}

bool Outboxes::queue_particles(const PlayerUuid& player, const ostrel_core::particle::Burst& burst) {
  auto g = particles_.lock();
  if (!g) return false;
  auto it = (*g)->find(player);
  if (it == (*g)->end() || it->second.size() >= kMaxBursts) return false;
  it->second.push_back(burst);
  queued_.fetch_add(1, std::memory_order_release);
  return true;
}

std::vector<ostrel_core::particle::Burst> Outboxes::take_particles(const PlayerUuid& player) {
  auto g = particles_.lock();
  if (!g) return {};
  auto it = (*g)->find(player);
  return it == (*g)->end() ? std::vector<ostrel_core::particle::Burst>{} : std::exchange(it->second, {});
}

bool Outboxes::queue_badge(const PlayerUuid& player, const ostrel_core::particle::Badge& badge) {
  auto g = badges_.lock();
  if (!g) return false;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return false;
  auto& pending = it->second;
  // At 64 entities a badge for one already listed still replaces the old one; only a new entity is
  // refused.
  if (pending.size() >= kMaxBadgeEntities && !pending.contains(badge.entity)) return false;
  pending.insert_or_assign(badge.entity, badge);
  queued_.fetch_add(1, std::memory_order_release);
  return true;
}

std::vector<ostrel_core::particle::Badge> Outboxes::take_badges(const PlayerUuid& player) {
  std::vector<ostrel_core::particle::Badge> out;
  auto g = badges_.lock();
  if (!g) return out;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return out;
  out.reserve(it->second.size());
  // The map is keyed by entity id, which gives the ascending order.
  for (auto& [entity, badge] : it->second) out.push_back(std::move(badge));
  it->second.clear();
  return out;
}

void Outboxes::forget(const PlayerUuid& player) {
  if (auto g = notices_.lock()) (*g)->erase(player);
  if (auto g = particles_.lock()) (*g)->erase(player);
  if (auto g = badges_.lock()) (*g)->erase(player);
  if (auto g = entity_messages_.lock()) {
    auto& boxes = **g;
    const auto at = lower(boxes, player);
    // Without the id check, forgetting a player who has no outbox would erase the next player's.
    if (at != boxes.end() && at->first == player) boxes.erase(at);
  }
}

}  // namespace ostrel_server::transport::endpoint
