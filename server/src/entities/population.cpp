/*
 * Keeps the live entities together with three kinds of bookkeeping: which domain each is in, which
 * are players' bodies, and which chunks are taken in or changed. Within a tick, clear_driven comes
 * first, then drive for ridden entities, then tick, which skips whatever drive recorded; both move
 * entities through advance. Work that must not cause a save, such as syncing bodies or pushing,
 * goes straight to entities_, while the public get_mut, spawn and despawn mark chunks as changed.
 * Those marks feed take_dirty, which hands out only chunks whose stored entities were taken in.
 */
#include "entities/population.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/num.hpp"
#include "base/sorted_walk.hpp"
#include "movement/phys/step.hpp"

namespace ostrel_server::ent {

namespace phys = ostrel_core::phys;
namespace component = ostrel_core::ent::component;

namespace {

constexpr float kMaxSpeed = 16.0f;

bool usable_side(float side, float max_side) { return side > 0.0f && side <= max_side; }  // false for NaN

// A stored multiplier that is not a number counts as 1; the rest is held to 0..=16.
float speed_of(const Entity& e) {
  // Infinity counts as 1 too, not as the maximum: 40 becomes 16, -2 becomes 0, infinity becomes 1.
  if (!std::isfinite(e.speed)) return 1.0f;
  return std::clamp(e.speed, 0.0f, kMaxSpeed);
}

Entity player_body(const PlayerUuid& player) {
  Entity e;
  e.source = std::string(kPlayerSource);
  e.model = std::string(kPlayerModel);
  e.collider = phys::kPlayerShape;
  e.owner = component::Owner{player};
  e.nametag = component::Nametag{component::NametagPlayer{player}};
  e.speed = 1.0f;
  return e;
}

}  // namespace

// ---- Reading ----

std::string_view Population::domain_of(EntityId id) const {
  // The view may point into domains_, so it must not be used after the entity's record is erased
  // or replaced. An id without a record, even a stale one, reads as "overworld".
  auto it = domains_.find(id);
  return it == domains_.end() ? kOverworld : std::string_view(it->second);
}

bool Population::in_domain(EntityId id, std::string_view domain) const { return domain_of(id) == domain; }

std::optional<EntityId> Population::body_of(const PlayerUuid& player) const {
  auto it = players_.find(player);
  if (it == players_.end()) return std::nullopt;
  return it->second;
}

std::size_t Population::occupants(std::string_view domain) const {
  std::size_t n = 0;
  for (EntityId id : entities_.ids()) n += in_domain(id, domain) ? 1 : 0;
  return n;
}

std::vector<std::string> Population::occupied_domains() const {
  // Seeded by hand because domains_ holds no record for "overworld"; the set sorts the names and
  // drops repeats.
  std::set<std::string, std::less<>> names{std::string(kOverworld)};
  for (const auto& [id, name] : domains_) names.insert(name);
  return {names.begin(), names.end()};
}

std::map<std::string, std::vector<EntityId>> Population::owned_by_mod() const {
  std::map<std::string, std::vector<EntityId>> out;
  // Neighbours most often share a source (every body, for one): its list is looked up once.
  auto at = out.end();
  for (EntityId id : entities_.ids()) {
    const std::string& source = entities_.get(id)->source;
    // `at` stays usable across insertions, since adding to a std::map invalidates no iterators.
    if (at == out.end() || at->first != source) at = out.try_emplace(source).first;
    at->second.push_back(id);
  }
  return out;
}

bool Population::has(const ChunkSets& sets, std::string_view domain, ChunkPos chunk) {
  // The transparent comparator lets a string_view be looked up without building a string. A domain
  // with no set yet simply has no chunks.
  auto it = sets.find(domain);
  return it != sets.end() && it->second.contains(chunk);
}

bool Population::is_dirty(std::string_view domain, ChunkPos chunk) const {
  return has(dirty_, domain, chunk);
}
bool Population::is_loaded(std::string_view domain, ChunkPos chunk) const {
  return has(loaded_, domain, chunk);
}

std::vector<ChunkKey> Population::unloaded_dirty() const {
  std::vector<ChunkKey> out;
  for (const auto& [domain, chunks] : dirty_) {
    for (ChunkPos c : chunks) {
      if (!is_loaded(domain, c)) out.push_back({domain, c});
    }
  }
  return out;
}

// ---- Scripts and transfers ----

EntityId Population::spawn(Entity entity) {
  // A fresh entity has no domain record, hence "overworld". The chunk is read before the entity is
  // moved away on the next line.
  dirty_chunk(kOverworld, entity.transform.chunk);
  return entities_.spawn(std::move(entity));
}

Entity* Population::get_mut(EntityId id) {
  // Marks the chunk whether or not the caller changes anything, which is why the tick, pushes and
  // body syncs call entities_.get_mut instead.
  Entity* e = entities_.get_mut(id);
  if (e) dirty_chunk(domain_of(id), e->transform.chunk);
  return e;
}

std::optional<Entity> Population::despawn(EntityId id) {
  std::optional<Entity> e = entities_.despawn(id);
  if (!e) return std::nullopt;
  auto it = domains_.find(id);
  // Copied, because erasing the record below destroys the string it came from.
  const std::string domain = it == domains_.end() ? std::string(kOverworld) : it->second;
  if (it != domains_.end()) domains_.erase(it);
  dirty_chunk(domain, e->transform.chunk);
  return e;
}

void Population::set_domain(EntityId id, std::string_view domain) {
  // A copy, not the view: the erase or assignment below would leave a view dangling, and the old
  // name is still needed for marking.
  const std::string current(domain_of(id));
  if (current == domain) return;
  // "overworld" is expressed by having no record, so going back there removes the record instead
  // of storing the name.
  if (domain == kOverworld) {
    domains_.erase(id);
  } else {
    domains_.insert_or_assign(id, std::string(domain));
  }
  if (const Entity* e = entities_.get(id)) {
    dirty_chunk(current, e->transform.chunk);
    dirty_chunk(domain, e->transform.chunk);
  }
}

void Population::dirty_chunk(std::string_view domain, ChunkPos chunk) {
  // The name is turned into a string only for the first chunk marked in a domain.
  auto it = dirty_.find(domain);
  if (it == dirty_.end()) it = dirty_.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  it->second.insert(chunk);
}

// ---- Player bodies ----

EntityId Population::sync_player(const PlayerUuid& player, const component::Transform& transform,
                                 const Motion& motion, std::uint8_t anim, component::Hands hands) {
  return sync_at(players_.find(player), player, transform, motion, anim, std::move(hands));
}

void Population::sync_players(std::vector<PlayerBody> bodies) {
  // A body made on the way goes in before where the walk stands; a player named again is found
  // anew, the body the first mention made with him.
  ostrel_core::sorted_walk::ForwardFind walk(players_);
  for (PlayerBody& b : bodies)
    sync_at(walk.find(b.player), b.player, b.transform, b.motion, b.anim, std::move(b.hands));
}

EntityId Population::sync_at(std::map<PlayerUuid, EntityId>::iterator at, const PlayerUuid& player,
                             const component::Transform& transform, const Motion& motion, std::uint8_t anim,
                             component::Hands hands) {
  // Moves `hands` away, so it may run only once per call; the update path returns right after it.
  auto apply = [&](Entity& e) {
    e.transform = transform;
    e.velocity = motion.velocity;
    e.on_ground = motion.on_ground;
    e.submerged = motion.submerged;
    e.fell = motion.fell;
    e.anim = anim;
    e.hands = std::move(hands);
  };
  if (at != players_.end()) {
    if (Entity* e = entities_.get_mut(at->second)) {
      apply(*e);
      return at->second;
    }
    // The player's entry names an entity that no longer lives. Its slot and domain record are
    // cleared before a new body is made, which starts without a record and so in "overworld".
    drop_body(at->second);
    domains_.erase(at->second);
  }
  Entity body = player_body(player);
  apply(body);
  const EntityId id = entities_.spawn(std::move(body));
  // The table is indexed by slot: a body in slot 7 needs at least 8 entries.
  if (bodies_.size() <= id.index()) bodies_.resize(id.index() + 1);
  // Stores the whole id, not just a flag, because is_body compares the full id found at that slot.
  bodies_[id.index()] = id;
  players_.insert_or_assign(player, id);
  return id;
}

void Population::retain_players(const std::set<PlayerUuid>& present) {
  // Both in player order: one walk beside the other.
  ostrel_core::sorted_walk::ForwardFind still(present);
  for (auto it = players_.begin(); it != players_.end();) {
    if (still.find(it->first) != present.end()) {
      ++it;
      continue;
    }
    // The id is read from the entry three times, so the entry itself goes last. Despawning through
    // entities_ marks no chunk, as bodies are never saved.
    drop_body(it->second);
    domains_.erase(it->second);
    entities_.despawn(it->second);
    it = players_.erase(it);
  }
}

// ---- The tick ----

bool Population::push(EntityId id, float x, float z) {
  Entity* e = entities_.get_mut(id);
  if (!e) return false;
  e->velocity[0] += x;
  e->velocity[2] += z;
  return true;
}

// Static, so it knows neither the domain nor the marks: it reports the chunks before and after,
// and the callers do the marking. It refuses an unusable collider before changing anything.
std::optional<Population::Advanced> Population::advance(Entity& e, const DomainView& world,
                                                        const phys::Intent& intent,
                                                        std::uint8_t jump_cooldown, float max_side) {
  if (!e.collider) return std::nullopt;
  const phys::Shape shape = *e.collider;
  if (!usable_side(shape.width, max_side) || !usable_side(shape.height, max_side)) return std::nullopt;

  const phys::MoveTuning tuning = phys::MoveTuning{}.with_speed(speed_of(e));
  const ChunkPos old_chunk = e.transform.chunk;
  const phys::voxels::Voxels v(world.chunks, world.terrain, world.fluids, old_chunk);
  const phys::Body stepped =
      phys::step_shaped(v, phys::Body{e.transform.local, e.velocity, jump_cooldown, e.on_ground}, intent,
                        tuning, shape.width, shape.height);

  // The stepped position is still measured from the old chunk; this splits it into a chunk and a
  // place within it.
  const phys::Anchored anchored = phys::reanchor(old_chunk, stepped.position);
  bool inside = true;
  // All three axes must be in range, both ends included: 3749 passes, 3750 does not. Checking the
  // 64-bit values first means the casts below cannot lose anything.
  for (std::int64_t c : anchored.chunk) inside = inside && c >= kFirstChunk && c <= kLastChunk;
  ChunkPos new_chunk = old_chunk;
  if (inside) {
    new_chunk = {static_cast<std::int32_t>(anchored.chunk[0]), static_cast<std::int32_t>(anchored.chunk[1]),
                 static_cast<std::int32_t>(anchored.chunk[2])};
    e.transform.chunk = new_chunk;
    e.transform.local = anchored.local;
    e.velocity = stepped.velocity;
  } else {
    // Past the world's edge: stay in the old chunk, stopped, measured from it.
    e.transform.local = stepped.position;
    e.velocity = {0.0f, 0.0f, 0.0f};
  }
  e.on_ground = stepped.on_ground;
  return Advanced{old_chunk, new_chunk, stepped.jump_cooldown};
}

void Population::tick(std::string_view domain, const DomainView& world) {
  // The list is taken once for both loops; nothing spawns or despawns in between, so each id still
  // resolves.
  const std::vector<EntityId> ids = entities_.ids();
  for (EntityId id : ids) {
    Entity& e = *entities_.get_mut(id);
    // Runs for bodies and driven entities too, unlike the movement loop below.
    if (!e.flash || !in_domain(id, domain)) continue;
    // A flash with 3 left goes to 2, then 1, and is cleared on the third tick.
    if (e.flash->left <= 1) {
      e.flash.reset();
    } else {
      --e.flash->left;
    }
  }
  std::vector<std::pair<ChunkPos, ChunkPos>> crossed;
  for (EntityId id : ids) {
    // An entity in driven_ already took its step with its rider's intent; without this check it
    // would move twice in one tick.
    if (is_body(id) || driven_.contains(id) || !in_domain(id, domain)) continue;
    Entity& e = *entities_.get_mut(id);
    const phys::Intent intent = e.drive;
    // Each step on an entity's own drive starts with no jump cooldown, and the one that comes back
    // is dropped.
    const auto moved = advance(e, world, intent, 0, kMaxMovedSide);
    // Only a change of chunk is recorded. A move within one chunk marks nothing and is saved with
    // that chunk's next change.
    if (moved && moved->old_chunk != moved->new_chunk)
      crossed.emplace_back(moved->old_chunk, moved->new_chunk);
  }
  for (const auto& [from, to] : crossed) {
    dirty_chunk(domain, from);
    dirty_chunk(domain, to);
  }
}

std::optional<Driven> Population::drive(EntityId id, std::string_view domain, const DomainView& world,
                                        const phys::Intent& intent, float yaw, std::uint8_t jump_cooldown) {
  // Refusals come before the step, so a nothing result leaves the entity where it was.
  if (is_body(id) || !in_domain(id, domain)) return std::nullopt;
  Entity* e = entities_.get_mut(id);
  if (!e || !e->collider) return std::nullopt;
  if (!usable_side(e->collider->width, kMaxRiddenSide) || !usable_side(e->collider->height, kMaxRiddenSide)) {
    return std::nullopt;
  }
  const auto moved = advance(*e, world, intent, jump_cooldown, kMaxRiddenSide);
  if (!moved) return std::nullopt;
  if (moved->old_chunk != moved->new_chunk) {
    dirty_chunk(domain, moved->old_chunk);
    dirty_chunk(domain, moved->new_chunk);
  }
  e->transform.yaw = yaw;
  // Recorded only after a step was made, so an entity refused above is still moved by tick.
  driven_.insert(id);
  // The speed handed back is the stored multiplier, not the clamped one the step used.
  return Driven{e->collider->width, e->collider->height, e->transform.chunk,   e->speed,
                e->transform.local, e->velocity,         moved->jump_cooldown, e->on_ground};
}

// ---- Chunks coming and going ----

void Population::chunk_loaded(std::string_view domain, ChunkPos chunk, std::vector<Entity> stored) {
  auto it = loaded_.find(domain);
  if (it == loaded_.end()) it = loaded_.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  // The insert doubles as the test: if the chunk was already taken in, spawning the list again
  // would duplicate its entities. Only freeze clears this mark.
  if (!it->second.insert(chunk).second) return;
  put_in(domain, std::move(stored));
}

bool Population::body_stands_in(std::string_view domain, ChunkPos chunk) const {
  // Walks the bodies of players, not all entities, so the cost grows with the number of players.
  for (const auto& [player, id] : players_) {
    const Entity* body = entities_.get(id);
    if (body && body->transform.chunk == chunk && in_domain(id, domain)) return true;
  }
  return false;
}

void Population::put_in(std::string_view domain, std::vector<Entity> entities) {
  const std::vector<EntityId> ids = entities_.spawn_all(std::move(entities));
  // New entities have no record and so count as "overworld"; for that domain set_domain returns at
  // once and marks nothing.
  for (EntityId id : ids) set_domain(id, domain);
}

std::vector<Entity> Population::take_out(std::string_view domain, ChunkPos chunk) {
  std::vector<Entity> taken;
  for (EntityId id : entities_.ids()) {
    // Bodies are left alone: they belong to connected players and must not reach the saver.
    if (is_body(id) || !in_domain(id, domain) || entities_.get(id)->transform.chunk != chunk) continue;
    domains_.erase(id);
    taken.push_back(*entities_.despawn(id));
  }
  // Clearing the mark may leave an empty set behind, which the next take_dirty removes.
  if (auto d = dirty_.find(domain); d != dirty_.end()) d->second.erase(chunk);
  return taken;
}

std::optional<std::vector<Entity>> Population::freeze(std::string_view domain, ChunkPos chunk) {
  // Must come before the erase below; otherwise a refusal would already have cleared the loaded
  // mark.
  if (body_stands_in(domain, chunk)) return std::nullopt;
  auto loaded = loaded_.find(domain);
  // The erase both clears the mark and tells whether it was there.
  if (loaded == loaded_.end() || loaded->second.erase(chunk) == 0) return std::nullopt;
  return take_out(domain, chunk);
}

std::optional<std::vector<Entity>> Population::take_out_unloaded(std::string_view domain, ChunkPos chunk) {
  // The counterpart of freeze: it accepts only chunks that freeze turns down as never taken in.
  if (is_loaded(domain, chunk) || body_stands_in(domain, chunk)) return std::nullopt;
  return take_out(domain, chunk);
}

void Population::put_back_unloaded(std::string_view domain, ChunkPos chunk, std::vector<Entity> entities) {
  put_in(domain, std::move(entities));
  // Needed because put_in marks nothing for "overworld"; without the mark, unloaded_dirty would
  // not list the chunk again.
  dirty_chunk(domain, chunk);
}

std::vector<ChunkEntities> Population::take_dirty() {
  std::vector<ChunkEntities> out;
  if (dirty_.empty()) return out;
  // Grouped once for all the marks. Entities are grouped by position alone, so one list can mix
  // domains and is filtered below.
  const auto by_chunk = entities_.by_chunk();
  for (auto d = dirty_.begin(); d != dirty_.end();) {
    const std::string& domain = d->first;
    for (auto c = d->second.begin(); c != d->second.end();) {
      if (!is_loaded(domain, *c)) {
        ++c;  // its stored entities were never read: saving now would lose them
        continue;
      }
      // Handed out even if no entity is found, since an empty list is what deletes the chunk's old
      // rows.
      ChunkEntities saved{domain, *c, {}};
      if (auto found = by_chunk.find(*c); found != by_chunk.end()) {
        for (EntityId id : found->second) {
          if (!is_body(id) && in_domain(id, domain)) saved.entities.push_back(*entities_.get(id));
        }
      }
      out.push_back(std::move(saved));
      c = d->second.erase(c);
    }
    // Drops a domain with no marks left; one that still has chunks waiting to be taken in stays.
    d = d->second.empty() ? dirty_.erase(d) : std::next(d);
  }
  return out;
}

}  // namespace ostrel_server::ent
