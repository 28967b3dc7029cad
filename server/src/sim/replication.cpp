#include "sim/replication.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/sorted_walk.hpp"
#include "hub/hub.hpp"
#include "proto/codec.hpp"
#include "proto/server.hpp"
#include "sim/books.hpp"
#include "sim/fan_out.hpp"
#include "sim/loop.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace proto = ostrel_core::proto;
namespace replicate = ostrel_core::ent::replicate;
using ostrel_core::ent::EntityId;

constexpr std::string_view kReplicationTarget = kLoopTarget;

struct Viewer {
  PlayerUuid player;
  std::string domain;
  ostrel_core::coords::ChunkPos chunk;
};

// Player names for tags: the registry when it is free, else the online map, read once a tick.
class Names {
 public:
  explicit Names(Hub& hub) : hub_(hub) {}

  std::optional<std::string> of(const PlayerUuid& player) {
    if (auto registry = hub_.identities().try_lock()) {
      if (auto name = (*registry)->name_of(player)) return std::string(*name);
    }
    if (!online_) {
      online_.emplace();
      for (auto& [p, name] : hub_.online_players()) online_->emplace(p, std::move(name));
    }
    auto it = online_->find(player);
    if (it == online_->end()) return std::nullopt;
    return it->second;
  }

 private:
  Hub& hub_;
  std::optional<std::map<PlayerUuid, std::string>> online_;
};

proto::Hands wire_hands(Hub& hub, const replicate::Hands& hands) {
  proto::Hands out;
  if (hands.main) out.main = hub.wire_stack(*hands.main);
  if (hands.off) out.off = hub.wire_stack(*hands.off);
  return out;
}

proto::EntityDef entity_def(Hub& hub, Names& names, const replicate::Spawn& s) {
  proto::EntityDef d;
  d.id = s.id.value;
  d.chunk = s.transform.chunk;
  d.local = s.transform.local;
  d.velocity = s.velocity;
  d.yaw = replicate::yaw_byte(s.transform.yaw);
  d.pitch = replicate::pitch_byte(s.transform.pitch);
  d.anim = s.anim;
  d.model = s.model;
  if (s.collider) d.collider = proto::Collider{s.collider->width, s.collider->height};
  if (s.item) d.item = hub.wire_stack(*s.item);
  d.hands = wire_hands(hub, s.hands);
  if (s.nametag) {
    if (const auto* text = std::get_if<ostrel_core::ent::component::NametagText>(&*s.nametag)) {
      d.name_tag = text->text;
    } else {
      d.name_tag = names.of(std::get<ostrel_core::ent::component::NametagPlayer>(*s.nametag).uuid);
    }
  }
  d.colour = {s.colour.r, s.colour.g, s.colour.b};
  return d;
}

// The start of a message of records encoded apart: `empty`, the message's encoding with no
// records (its index and head fields, then the count 0, one byte), with `count` instead, and
// room for the records' `bytes` after it (sized once: a crowd's spawns make frames of tens of
// kilobytes, a thousand a tick).
std::vector<std::uint8_t> frame_start(std::span<const std::uint8_t> empty, std::size_t count,
                                      std::size_t bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(empty.size() - 1 + 10 + bytes);
  out.assign(empty.begin(), empty.end() - 1);
  proto::Writer w(out);
  w.varint(count);
  return out;
}

// A message of records encoded apart, each at `at` (offset + 1) and `size` of its slot in `bytes`.
ostrel_core::proto::Frame pieced(std::span<const std::uint8_t> empty, std::size_t count,
                                 const std::vector<std::uint8_t>& bytes, const std::vector<std::uint32_t>& at,
                                 const std::vector<std::uint32_t>& size,
                                 const std::vector<std::uint32_t>& slots) {
  std::size_t records = 0;
  for (const std::uint32_t slot : slots) records += size[slot];
  std::vector<std::uint8_t> out = frame_start(empty, count, records);
  for (const std::uint32_t slot : slots) {
    const auto begin = bytes.begin() + at[slot] - 1;
    out.insert(out.end(), begin, begin + size[slot]);
  }
  return ostrel_core::proto::Frame(std::move(out));
}

// Encodes the spawn of `slot` once a tick into `cache`.
template <class Make>
void encode_once(EncodedEntities& cache, std::uint32_t slot, const Make& make) {
  if (cache.spawn[slot] != 0) return;
  const std::size_t begin = cache.bytes.size();
  proto::encode_into(cache.bytes, make());
  cache.spawn[slot] = static_cast<std::uint32_t>(begin + 1);
  cache.spawn_size[slot] = static_cast<std::uint32_t>(cache.bytes.size() - begin);
}

// A replication message whose frame was put together here (never an EntityDespawn, whose ids the
// outbox keeps).
transport::endpoint::EntityMessage pieced_message(proto::Frame frame) {
  transport::endpoint::EntityMessage m(proto::server::EntityMoves{});
  m.frame = std::move(frame);
  return m;
}

// The records of `u`'s spawns in the tick's cache, each encoded once for every viewer, made from
// `store`.
void encode_spawns(Hub& hub, Names& names, EncodedEntities& cache, const ostrel_core::ent::Entities& store,
                   const replicate::Update& u) {
  for (const EntityId id : u.spawn_ids) {
    encode_once(cache, id.index(), [&] {
      const ostrel_core::ent::Entity* e = store.get(id);
      // The scene of this tick saw it, and the store is held unchanged since.
      if (!e) throw std::logic_error("a spawned entity is not in the store");
      return entity_def(hub, names, replicate::spawn_of(*e, id));
    });
  }
}

// A slot's move in the tick's cache: not encoded yet, claimed by a thread (which publishes it
// unless it is too long for its room; until then, or else, each thread that needs it encodes
// its own), or ready.
constexpr std::uint8_t kMoveNone = 0;
constexpr std::uint8_t kMoveClaimed = 1;
constexpr std::uint8_t kMoveReady = 2;

// Where one move's record is: in its slot's room in the cache, or at `at` in the caller's own
// copies.
struct MovePart {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
  bool own = false;
};

// Finds or makes the record of `id`'s move into `part`: the cached bytes when a thread published
// them, else encoded (from the scene) at the end of `own` and published when no other thread
// claimed the slot first, else kept there. Never waits. Written field by field: a part returned
// whole is read back before its small stores land.
void move_part(EncodedEntities& cache, const replicate::Scene& scene, EntityId id,
               std::vector<std::uint8_t>& own, MovePart& part) {
  const std::uint32_t slot = id.index();
  std::atomic<std::uint8_t>& state = cache.move_state[slot];
  std::uint8_t seen = state.load(std::memory_order_acquire);
  part.at = 0;
  part.own = false;
  if (seen == kMoveReady) {
    part.size = cache.move_size[slot];
    return;
  }
  const std::size_t at = own.size();
  if (own.capacity() - at < kMoveRecordRoom) own.reserve(at + 4 * kMoveRecordRoom);
  const replicate::Delta d = scene.move_of(id);
  proto::encode_into(own, proto::EntityDelta{d.id.value,
                                             d.chunk,
                                             d.local,
                                             d.velocity,
                                             d.yaw,
                                             d.pitch,
                                             d.anim,
                                             {d.colour.r, d.colour.g, d.colour.b}});
  const auto size = static_cast<std::uint32_t>(own.size() - at);
  part.size = size;
  if (size <= kMoveRecordRoom && seen == kMoveNone &&
      state.compare_exchange_strong(seen, kMoveClaimed, std::memory_order_relaxed)) {
    std::copy(own.begin() + static_cast<std::ptrdiff_t>(at), own.end(), cache.move[slot].bytes.begin());
    cache.move_size[slot] = static_cast<std::uint8_t>(size);
    state.store(kMoveReady, std::memory_order_release);
    own.resize(at);
    return;
  }
  part.at = static_cast<std::uint32_t>(at);
  part.own = true;
}

// One viewer's moves (of `scene`) as one EntityMoves frame: `head`, the message with no moves,
// with the count and the records instead of its last byte (the count 0). Any thread may make it.
proto::Frame pieced_moves(EncodedEntities& cache, const replicate::Scene& scene,
                          std::span<const std::uint8_t> head, const std::vector<EntityId>& moves) {
  // A viewer is sent kMovesPerViewer at most: their parts fit on the stack.
  std::array<MovePart, kMovesPerViewer> fixed;
  std::vector<MovePart> more;
  if (moves.size() > fixed.size()) more.resize(moves.size());
  MovePart* const parts = more.empty() ? fixed.data() : more.data();
  std::vector<std::uint8_t> own;
  std::size_t records = 0;
  for (std::size_t k = 0; k < moves.size(); ++k) {
    move_part(cache, scene, moves[k], own, parts[k]);
    records += parts[k].size;
  }
  std::vector<std::uint8_t> out = frame_start(head, moves.size(), records);
  for (std::size_t k = 0; k < moves.size(); ++k) {
    const MovePart& p = parts[k];
    const std::uint8_t* from = p.own ? own.data() + p.at : cache.move[moves[k].index()].bytes.data();
    out.insert(out.end(), from, from + p.size);
  }
  return proto::Frame(std::move(out));
}

// The tick's messages with no records, encoded once for every viewer's frames.
struct Heads {
  proto::Frame spawn;
  proto::Frame moves;
};

// The hands that changed, after the rest of the viewer's messages, in messages that fit a frame:
// a pair of hands with both details at their limit takes under 800 bytes.
void add_armed(Hub& hub, const replicate::Update& u, std::vector<transport::endpoint::EntityMessage>& out) {
  for (std::size_t at = 0; at < u.armed.size(); at += kHandsPerMessage) {
    const std::size_t end = std::min(u.armed.size(), at + kHandsPerMessage);
    proto::server::EntityHandsChanged m;
    m.hands.reserve(end - at);
    for (std::size_t k = at; k < end; ++k)
      m.hands.push_back({u.armed[k].id.value, wire_hands(hub, u.armed[k].hands)});
    out.emplace_back(std::move(m));
  }
}

// A new tick's cache: nothing encoded yet, room for every slot.
void start_cache(EncodedEntities& cache, std::size_t slots, std::uint64_t tick) {
  cache.tick = tick;
  cache.bytes.clear();
  cache.spawn.assign(slots, 0);
  cache.spawn_size.resize(slots);
  // Atomics do not move: a larger array is a new one.
  if (cache.move_state.size() < slots) cache.move_state = std::vector<std::atomic<std::uint8_t>>(slots);
  for (std::size_t i = 0; i < slots; ++i) cache.move_state[i].store(kMoveNone, std::memory_order_relaxed);
  cache.move.resize(slots);
  cache.move_size.resize(slots);
}

using Trackers = std::vector<std::pair<PlayerUuid, std::unique_ptr<replicate::Tracker>>>;
using OutboxState = transport::endpoint::EntityOutboxState;

// One replication call and what it has made so far. `run` takes the steps of the header in
// order: the viewers taken, the scene refreshed and the cache started, each viewer's view and
// tracker, what its outbox holds (a client behind is passed over, an overflow clears its
// tracker), the comparisons (each viewer's moves and departures put in their frames), the spawns
// encoded once and pieced, and the messages queued in the viewers' order. The trackers compare on the
// fan-out's threads, each tracker on one, each thread in its own scratch; the rest runs on the
// simulation thread.
struct ReplicationCall {
  ReplicationCall(Hub& h, ent::Guarded& p, ostrel_core::log::LimitedByKey& o, FanOut* f, Roster& r,
                  std::uint64_t t)
      : hub(h),
        population_lock(p),
        overflow(o),
        fan_out(f),
        trackers(r.trackers),
        scene(r.scene),
        scratch(r.scratch),
        cache(r.encoded),
        tick(t),
        names(h),
        heads{proto::encode(proto::server::EntitySpawn{}),
              proto::encode(proto::server::EntityMoves{.tick = t, .moves = {}})} {}

  void run() {
    if (!take_viewers()) return;
    auto pop = population_lock.read();
    if (!pop) throw std::runtime_error("entity lock");
    population = &**pop;
    refresh_scene();
    prepare_views();
    match_trackers();
    read_outboxes();
    compare();
    piece_spawns();
    queue_messages();
  }

  Hub& hub;
  ent::Guarded& population_lock;
  ostrel_core::log::LimitedByKey& overflow;  // by player
  FanOut* fan_out;                           // none: the simulation thread alone
  Trackers& trackers;
  replicate::Scene& scene;
  std::vector<replicate::Scratch>& scratch;  // by fan-out worker
  EncodedEntities& cache;
  const std::uint64_t tick;

  Names names;
  const Heads heads;
  const ent::Population* population = nullptr;     // held for reading from the scene's refresh on
  std::vector<Viewer> viewers;                     // the present players, in id order
  std::vector<replicate::View> views;              // by viewer
  std::vector<replicate::Tracker*> of;             // by viewer
  std::vector<OutboxState> outboxes;               // by viewer: its client behind, its messages lost
  std::vector<replicate::Update> updates;          // by viewer
  std::vector<std::uint8_t> any;                   // by viewer: 1 when its update has anything
  std::vector<std::optional<proto::Frame>> moves;  // by viewer: its EntityMoves
  using Messages = std::vector<transport::endpoint::EntityMessage>;
  std::vector<Messages> departures;                 // by viewer: its EntityDespawns
  std::vector<std::size_t> spawning;                // the viewers with spawns, in order
  std::vector<std::optional<proto::Frame>> spawns;  // by spawning viewer: its EntitySpawn

 private:
  // Calls `f(i, worker)` for every index below `count`, on the fan-out when there is one;
  // `worker` names the thread (0: the simulation thread).
  void each(std::size_t count, const std::function<void(std::size_t, std::size_t)>& f) const {
    if (fan_out) {
      fan_out->run(count, f);
    } else {
      for (std::size_t i = 0; i < count; ++i) f(i, 0);
    }
  }

  // 1. The present players; false when their lock is lost.
  bool take_viewers() {
    auto players = hub.players()->lock();
    if (!players) return false;
    for (const auto& [id, r] : **players) viewers.push_back({id, r.domain, r.chunk});
    return true;
  }

  // 2. The scene takes the entities once, and the cache makes room for every slot.
  void refresh_scene() {
    scene.refresh(population->entities(),
                  [&](EntityId id) -> std::optional<std::string_view> { return population->domain_of(id); });
    start_cache(cache, population->entities().slot_count(), tick);
  }

  // 3. Each viewer's view (its body found in one walk, the viewers and the bodies both in id
  // order), prepared in the scene before any tracker looks.
  void prepare_views() {
    views.reserve(viewers.size());
    ostrel_core::sorted_walk::ForwardFind bodies(population->players());
    for (const Viewer& v : viewers) {
      const auto body = bodies.find(v.player);
      views.push_back({v.chunk, hub.view_distance_cap(), hub.vertical_view_distance_cap(),
                       body != population->players().end() ? std::optional(body->second) : std::nullopt,
                       kMovesPerViewer, kSpawnsPerViewer, true, true});
      scene.prepare(v.domain, views.back());
    }
  }

  // 4. Each viewer's tracker, found in one walk (the viewers and the trackers both in id order) or
  // made when new; one passed over is of a player gone, who takes his limit along. The found
  // ones move into the new list only once nothing can fail: a failure before leaves every
  // tracker where it was.
  void match_trackers() {
    constexpr std::size_t kNew = ~std::size_t{0};
    std::vector<std::size_t> found(viewers.size(), kNew);
    Trackers kept;
    kept.reserve(viewers.size());
    std::size_t next = 0;
    const auto drop = [&] { overflow.forget(trackers[next++].first.to_hex()); };
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      const PlayerUuid& player = viewers[i].player;
      while (next < trackers.size() && trackers[next].first < player) drop();
      if (next < trackers.size() && trackers[next].first == player) {
        found[i] = next++;
        kept.emplace_back(player, nullptr);
      } else {
        kept.emplace_back(player, std::make_unique<replicate::Tracker>());
      }
    }
    while (next < trackers.size()) drop();
    of.resize(viewers.size());
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (found[i] != kNew) kept[i].second = std::move(trackers[found[i]].second);
      of[i] = kept[i].second.get();
    }
    trackers = std::move(kept);
  }

  // 5. What each viewer's outbox holds: a viewer whose client is behind gets no update this tick
  // (its tracker waits, so nothing is skipped, only later); one whose messages an overflow
  // discarded has its tracker cleared, keeping the departures the client never heard, and is
  // sent everything again. A client that does not read meets that again and again: the player's
  // limit.
  void read_outboxes() {
    std::vector<PlayerUuid> players;
    players.reserve(viewers.size());
    for (const Viewer& v : viewers) players.push_back(v.player);
    outboxes = hub.replication_states(players);
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (!outboxes[i].lost) continue;
      overflow.failed(viewers[i].player.to_hex(), log::Level::Warn, kReplicationTarget,
                      "entity queue overflowed; resending in full",
                      {log::value("uuid", fmt::format("PlayerUuid({})", viewers[i].player.short_form()))});
      std::vector<EntityId> missed;
      missed.reserve(outboxes[i].lost_despawns.size());
      for (const auto id : outboxes[i].lost_despawns) missed.push_back(EntityId{id});
      of[i]->clear(missed);
    }
  }

  // 6. The comparisons. With helpers, each viewer's frames are made right after its comparison,
  // in one round; alone, after every comparison, which keeps the trackers and the cache apart in
  // the processor's cache.
  void compare() {
    updates.resize(viewers.size());
    any.resize(viewers.size());
    moves.resize(viewers.size());
    departures.resize(viewers.size());
    const bool helped = fan_out && fan_out->helpers() > 0;
    scratch.resize(fan_out ? fan_out->helpers() + 1 : 1);
    each(viewers.size(), [&](std::size_t i, std::size_t worker) {
      if (outboxes[i].held) {
        any[i] = 0;
        return;
      }
      updates[i] = of[i]->update(scene, views[i], viewers[i].domain, scratch[worker]);
      any[i] = updates[i].empty() ? 0 : 1;
      if (helped) piece(i);
    });
    if (!helped) {
      for (std::size_t i = 0; i < viewers.size(); ++i) piece(i);
    }
  }

  // The moves and departures, in their frames now; the room kept for the moves is let go of here
  // rather than on the tick's thread (an assignment of {} would keep the room).
  void piece(std::size_t i) {
    auto& u = updates[i];
    if (!u.move_ids.empty()) moves[i] = pieced_moves(cache, scene, heads.moves.payload(), u.move_ids);
    u.move_ids = std::vector<EntityId>();
    if (!u.gone.empty()) {
      std::vector<std::uint64_t> ids;
      ids.reserve(u.gone.size());
      for (const auto id : u.gone) ids.push_back(id.value);
      for (const auto& m : despawn_messages(ids)) departures[i].emplace_back(m);
    }
  }

  // 7. Each spawn encoded once here; the frames of the viewers with spawns pieced from them on the
  // fan-out.
  void piece_spawns() {
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (updates[i].spawn_ids.empty()) continue;
      encode_spawns(hub, names, cache, population->entities(), updates[i]);
      spawning.push_back(i);
    }
    spawns.resize(spawning.size());
    each(spawning.size(), [&](std::size_t k, std::size_t) {
      auto& u = updates[spawning[k]];
      std::vector<std::uint32_t> slots;
      slots.reserve(u.spawn_ids.size());
      for (const EntityId id : u.spawn_ids) slots.push_back(id.index());
      spawns[k] =
          pieced(heads.spawn.payload(), slots.size(), cache.bytes, cache.spawn, cache.spawn_size, slots);
      u.spawn_ids = std::vector<EntityId>();
    });
  }

  // 8. Queued under one hold of the outboxes' lock, in the viewers' order.
  void queue_messages() {
    std::vector<transport::endpoint::EntityBatch> batches;
    std::size_t spawned = 0;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (any[i] == 0) continue;
      batches.push_back({viewers[i].player, messages_of(i, spawned)});
    }
    // An overflow here waits in the outbox for the next tick's read_outboxes.
    hub.push_entity_batches(batches);
  }

  // Viewer `i`'s messages: spawns, despawns, moves, then the hands that changed. `spawned` counts
  // the spawning viewers met so far.
  Messages messages_of(std::size_t i, std::size_t& spawned) {
    Messages out;
    if (spawned < spawning.size() && spawning[spawned] == i)
      out.push_back(pieced_message(std::move(*spawns[spawned++])));
    for (auto& m : departures[i]) out.push_back(std::move(m));
    if (moves[i]) out.push_back(pieced_message(std::move(*moves[i])));
    add_armed(hub, updates[i], out);
    return out;
  }
};

// The call over what it takes of the world side and the books.
ReplicationCall replication_call(WorldSide& world_side, Books& books, Hub& hub, FanOut* fan_out,
                                 TickState& state, std::uint64_t tick) {
  return ReplicationCall(hub, *world_side.population, books.limits->entity_overflow, fan_out, state.roster,
                         tick);
}

}  // namespace

std::vector<proto::server::EntityDespawn> despawn_messages(std::span<const std::uint64_t> ids) {
  std::vector<proto::server::EntityDespawn> out;
  for (std::size_t at = 0; at < ids.size(); at += kDespawnsPerMessage) {
    const auto part = ids.subspan(at, std::min(kDespawnsPerMessage, ids.size() - at));
    out.push_back(proto::server::EntityDespawn{.ids = {part.begin(), part.end()}});
  }
  return out;
}

void replicate_entities(WorldSide& world_side, Books& books, Hub& hub, FanOut* fan_out, TickState& state,
                        std::uint64_t tick) {
  replication_call(world_side, books, hub, fan_out, state, tick).run();
}

}  // namespace ostrel_server::sim
