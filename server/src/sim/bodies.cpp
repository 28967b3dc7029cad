#include "sim/bodies.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/num.hpp"
#include "base/sorted_walk.hpp"
#include "entities/access.hpp"
#include "entities/mount.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "movement/phys/crowd.hpp"
#include "movement/phys/step.hpp"
#include "movement/phys/swim.hpp"
#include "movement/phys/voxels.hpp"
#include "sim/abilities.hpp"
#include "sim/books.hpp"
#include "sim/joins.hpp"
#include "sim/loop.hpp"
#include "sim/tick_state.hpp"
#include "sim/trace.hpp"
#include "sim/world_side.hpp"
#include "world/solid_chunks.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace phys = ostrel_core::phys;
using ostrel_core::coords::ChunkPos;
using ostrel_core::proto::AbilitiesDef;
using transport::endpoint::PlayerMap;
using transport::endpoint::PlayerSim;

constexpr std::string_view kBodiesTarget = kLoopTarget;
constexpr float kWidth = 1.8f;
constexpr float kHeight = 5.4f;

// Bodies that overlap pushed apart: players first (not riding), then every other entity with a
// collider. Only the horizontal push is used; the entity lock is written only for a real push.
void separate_crowd(WorldSide& world_side, Hub& hub) {
  std::vector<phys::crowd::Occupant> occupants;
  std::vector<PlayerUuid> players;
  std::vector<ostrel_core::ent::EntityId> entities;
  std::map<std::string, std::uint32_t, std::less<>> domains;
  auto number = [&](std::string_view d) {
    auto it = domains.find(d);
    if (it == domains.end())
      it = domains.emplace(std::string(d), static_cast<std::uint32_t>(domains.size())).first;
    return it->second;
  };
  {
    auto hold = hub.players()->lock();
    if (!hold) return;
    for (const auto& [id, r] : **hold) {
      if (r.riding) continue;
      players.push_back(id);
      occupants.push_back({r.chunk, r.local, kHeight, kWidth, true, number(r.domain)});
    }
  }
  {
    auto pop = world_side.population->read();
    if (!pop) throw std::runtime_error("entity lock");
    for (const auto id : (*pop)->entities().ids()) {
      const auto* e = (*pop)->get(id);
      if (e == nullptr || !e->collider || (*pop)->is_body(id)) continue;
      entities.push_back(id);
      occupants.push_back({e->transform.chunk, e->transform.local, e->collider->height, e->collider->width,
                           true, number((*pop)->domain_of(id))});
    }
  }
  if (occupants.size() < 2) return;
  const auto pushes = phys::crowd::separate(occupants);
  {
    auto hold = hub.players()->lock();
    if (!hold) return;
    ostrel_core::sorted_walk::ForwardFind walk(**hold);  // `players` is in the map's order
    for (std::size_t i = 0; i < players.size(); ++i) {
      auto it = walk.find(players[i]);
      if (it == (*hold)->end()) continue;
      it->second.velocity[0] += pushes[i][0];
      it->second.velocity[2] += pushes[i][2];
    }
  }
  bool any = false;
  for (std::size_t i = players.size(); i < pushes.size(); ++i)
    any = any || pushes[i][0] != 0.0f || pushes[i][2] != 0.0f;
  if (!any) return;
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const auto& p = pushes[players.size() + i];
    if (p[0] != 0.0f || p[2] != 0.0f) (*pop)->push(entities[i], p[0], p[2]);
  }
}

// A record as one body step reads it; written back only to the record it came from.
struct Read {
  std::string domain;
  ChunkPos chunk;
  phys::Vec3 local{};
  phys::Vec3 velocity{};
  bool on_ground = false;
  bool riding = false;
  bool digging = false;
  std::optional<std::uint64_t> last_swing;
  std::uint64_t claim = 0;
  phys::Intent intent;
  Settings settings;
  std::optional<mount::DismountEvent> dismounted;
};

struct Absent {
  PlayerUuid player;
  std::string domain;
  ChunkPos chunk;
};

void reload_absent(Books& books, world::World& world, const std::vector<Absent>& met) {
  std::set<std::pair<std::string, ChunkPos>> done;
  for (const auto& a : met) {
    if (!done.emplace(a.domain, a.chunk).second) continue;
    const auto player = log::value("player", a.player.short_form());
    const auto domain = log::text("domain", a.domain);
    const auto pos = log::value("pos", a.chunk);
    // A chunk whose stored rows cannot be read stays out of memory; bodies treat it as unloaded.
    // Its rows are read again when it is next asked for, not on every tick a body touches it.
    const bool known_damaged = world.is_damaged(a.domain, a.chunk);
    auto loaded =
        known_damaged ? std::expected<bool, world::WorldError>(false) : world.load_stored(a.domain, a.chunk);
    if (world.is_damaged(a.domain, a.chunk)) {
      // Named through the chunk's limit: the damage was named already, moments ago.
      world.note_body_met(a.domain, a.chunk, kBodiesTarget,
                          "a body met a chunk whose stored data could not be read; it stays unloaded");
    } else if (loaded && *loaded) {
      books.limits->body_reloads.cleared(chunk_key(a.domain, a.chunk), kBodiesTarget,
                                         fmt::format("reloading the chunk at {} in domain `{}`",
                                                     ostrel_core::coords::debug_string(a.chunk), a.domain));
      OSTREL_INFO(kBodiesTarget, "a body met a chunk that had left memory; reloaded it", player, domain, pos);
    } else if (loaded) {
      OSTREL_DEBUG(kBodiesTarget, "a body met a chunk the world has never generated", player, domain, pos);
    } else if (loaded.error().kind != ostrel_core::persist::WorldErrorKind::NoVoxels) {
      // Met again every tick the body stands there while the database refuses the read.
      books.limits->body_reloads.failed(
          chunk_key(a.domain, a.chunk), log::Level::Warn, kBodiesTarget,
          fmt::format("could not reload a chunk a body met: {}", ostrel_core::report(loaded.error())),
          {player, domain, pos});
    }
  }
}

// One player's body for one tick: the record as the step read it, and what the step made of it.
struct BodyStep {
  BodyStep(WorldSide& ws, Books& b, Hub& h, world::World& w, const phys::voxels::Terrain& t, Roster& ro,
           const PlayerUuid& player, BodyMotion& motion, std::uint64_t at, std::uint64_t resident)
      : world_side(ws),
        books(b),
        hub(h),
        world(w),
        terrain(t),
        roster(ro),
        id(player),
        tick(at),
        cached(resident),
        m(motion) {}

  // The three stages run in this order while the entity lock, then the fluid lock, are held: the
  // record read (under the players map), the step, the record written back (under it again).
  // Absent chunks met go to `met`.
  void step(const fluid::Ponds& ponds, std::vector<Absent>& met) {
    if (r.dismounted) roster.dismounts.push_back(std::move(*r.dismounted));
    const world::SolidChunks chunks(world, r.domain);
    const phys::voxels::Voxels view(chunks, terrain, ponds.find(r.domain), r.chunk);
    step_physics(view);
    settle(view, met);
    rebase();
  }

  WorldSide& world_side;
  Books& books;
  Hub& hub;
  world::World& world;
  const phys::voxels::Terrain& terrain;
  Roster& roster;
  const PlayerUuid& id;
  const std::uint64_t tick;
  const std::uint64_t cached;  // resident chunks of every domain, for the trace
  BodyMotion& m;
  Read r;
  bool inside = true;    // the re-based origin chunk lies in the world's range
  bool written = false;  // the record took the step

  // Settings, input and a ridden mount, from the player's record in the map the caller holds.
  void read_record(PlayerSim& record, ent::Population& pop, const fluid::Ponds& ponds) {
    const phys::Intent asked = record.input.take(tick);
    r.settings = resolve_settings(record.abilities, hub.operators().contains(id), asked.gait, asked.fly);
    r.intent = asked;
    r.intent.gait = r.settings.gait;
    r.intent.fly = r.settings.may_fly;
    if (record.riding) {
      const world::SolidChunks chunks(world, record.domain);
      const ent::DomainView view{chunks, ponds.find(record.domain), terrain};
      auto step = mount::ride(pop, id, record, r.intent, view);
      if (auto* d = std::get_if<mount::DismountEvent>(&step)) r.dismounted = std::move(*d);
      r.riding = true;
    }
    r.domain = record.domain;
    r.chunk = record.chunk;
    r.local = record.local;
    r.velocity = record.velocity;
    r.on_ground = record.on_ground;
    r.digging = record.dig.has_value();
    r.last_swing = record.last_swing;
    r.claim = record.claim;
  }

 private:
  // Physics when not riding, the fall it makes, and the trace row.
  void step_physics(const phys::voxels::Voxels& view) {
    m.fell = 0.0f;
    if (r.riding) {
      m.falling = 0.0f;
      return;
    }
    const phys::Body before{r.local, r.velocity, m.jump_cooldown, r.on_ground};
    const phys::Body after = phys::step_shaped(view, before, r.intent, r.settings.tuning, kWidth, kHeight);
    const float drop = before.position[1] - after.position[1];
    if (r.settings.may_fly) {
      m.falling = 0.0f;
    } else if (!after.on_ground) {
      if (drop > 0.0f) m.falling += drop;
    } else if (!before.on_ground) {
      m.fell = (m.falling + std::max(drop, 0.0f)) / 3.0f;
      m.falling = 0.0f;
    } else {
      m.falling = 0.0f;
    }
    if (books.trace) {
      books.trace->tick({.tick = tick,
                         .chunks_cached = cached,
                         .before = before.position,
                         .after = after,
                         .origin = {r.chunk.x, r.chunk.y, r.chunk.z},
                         .walk = {r.intent.walk_x, r.intent.walk_z},
                         .jump = r.intent.jump,
                         .touched_absent = !view.absent().empty()});
    }
    r.local = after.position;
    r.velocity = after.velocity;
    r.on_ground = after.on_ground;
    m.jump_cooldown = after.jump_cooldown;
  }

  // Submersion, pose and the absent chunks the view met.
  void settle(const phys::voxels::Voxels& view, std::vector<Absent>& met) {
    m.submerged = phys::swim::submersion(view, phys::Aabb::of_body(r.local, kWidth, kHeight));
    m.pose = pose_of(r.digging, r.riding, r.last_swing, tick, r.intent.gait, r.velocity);
    for (const auto& c : view.absent()) met.push_back({id, r.domain, c});
  }

  // Out of the world's range the body stays in place and stops.
  void rebase() {
    const phys::Anchored a = phys::reanchor(r.chunk, r.local);
    for (const auto c : a.chunk) inside = inside && c >= ent::kFirstChunk && c <= ent::kLastChunk;
    if (inside) {
      r.chunk = ChunkPos{static_cast<std::int32_t>(a.chunk[0]), static_cast<std::int32_t>(a.chunk[1]),
                         static_cast<std::int32_t>(a.chunk[2])};
      r.local = a.local;
    } else {
      r.velocity = {0.0f, 0.0f, 0.0f};
    }
  }

 public:
  // Only to the record the step read: one claimed again since then is left alone.
  bool write_back(PlayerMap& players, PlayerMap::iterator it) {
    if (it == players.end() || it->second.claim != r.claim) return false;
    PlayerSim& record = it->second;
    if (!r.riding) {
      record.chunk = r.chunk;
      record.local = r.local;
      record.velocity = r.velocity;
      record.on_ground = r.on_ground;
    } else if (!inside) {
      record.velocity = r.velocity;
    }
    return true;
  }

  void report_move() {
    const std::array<std::int32_t, 3> feet{
        ostrel_core::num::clamp_i32(std::int64_t{r.chunk.x} * 16 +
                                    ostrel_core::num::saturate_floor<std::int64_t>(r.local[0] / 3.0f)),
        ostrel_core::num::clamp_i32(std::int64_t{r.chunk.y} * 16 +
                                    ostrel_core::num::saturate_floor<std::int64_t>(r.local[1] / 3.0f)),
        ostrel_core::num::clamp_i32(std::int64_t{r.chunk.z} * 16 +
                                    ostrel_core::num::saturate_floor<std::int64_t>(r.local[2] / 3.0f))};
    if (m.feet != feet) {
      roster.moves.push_back({id, feet[0], feet[1], feet[2], r.domain, m.feet});
      m.feet = feet;
    }
  }
};

// The bodies phase of one tick: the players it walks and what it gathers across them.
struct BodyPhase {
  BodyPhase(WorldSide& ws, Books& b, Hub& h, TickState& t, world::World& w, std::uint64_t at)
      : world_side(ws), books(b), hub(h), state(t), world(w), tick(at), roster(t.roster) {}

  void run() {
    roster.dismounts.clear();
    roster.moves.clear();
    separate_crowd(world_side, hub);
    if (!list_players()) return;
    const phys::voxels::Terrain& terrain = body_terrain(world_side, state);
    count_resident();
    step_bodies(terrain);
    reload_absent(books, world, met);
  }

  WorldSide& world_side;
  Books& books;
  Hub& hub;
  TickState& state;
  world::World& world;
  const std::uint64_t tick;
  Roster& roster;
  std::vector<PlayerUuid> ids;
  std::vector<Absent> met;
  std::uint64_t cached = 0;  // resident chunks of every domain, for the trace

 private:
  bool list_players() {
    auto hold = hub.players()->lock();
    if (!hold) return false;
    for (const auto& [id, r] : **hold) ids.push_back(id);
    return true;
  }

  void count_resident() {
    if (!books.trace) return;
    for (const auto& d : world.resident_domains()) cached += world.resident_positions(d).size();
  }

  // Entity lock (write), then the fluid lock (read), held over every body. The players map is
  // taken twice in all, not twice a body: once to read every record, once to write every body
  // back; the steps run between, without it.
  void step_bodies(const phys::voxels::Terrain& terrain) {
    auto pop = world_side.population->write();
    if (!pop) throw std::runtime_error("entity lock");
    (*pop)->clear_driven();
    auto ponds = world_side.ponds->read();
    if (!ponds) throw std::runtime_error("fluid lock");
    std::vector<BodyStep> steps;
    steps.reserve(ids.size());
    // `ids`, the players map and the motions are all in player order: each is walked once.
    {
      auto hold = hub.players()->lock();
      if (!hold) return;
      ostrel_core::sorted_walk::ForwardFind records(**hold);
      ostrel_core::sorted_walk::ForwardFind motions(roster.motion);
      for (const auto& id : ids) {
        auto record = records.find(id);
        if (record == (*hold)->end()) continue;
        auto motion = motions.find(id);
        if (motion == roster.motion.end()) {
          motion = roster.motion.emplace_hint(motions.position(), id, BodyMotion{});
          motions.resume(motion);
        }
        steps.emplace_back(world_side, books, hub, world, terrain, roster, id, motion->second, tick, cached)
            .read_record(record->second, **pop, **ponds);
      }
    }
    for (auto& step : steps) step.step(**ponds, met);
    {
      auto hold = hub.players()->lock();
      if (!hold) return;
      ostrel_core::sorted_walk::ForwardFind records(**hold);
      for (auto& step : steps) step.written = step.write_back(**hold, records.find(step.id));
    }
    for (auto& step : steps)
      if (step.written && step.inside) step.report_move();
  }
};

}  // namespace

Settings resolve_settings(const std::optional<AbilitiesDef>& set, bool op, phys::Gait gait, bool fly) {
  const AbilitiesDef a = ent::clamp_abilities(set.value_or(kUnsetAbilities));
  Settings s;
  s.tuning = phys::MoveTuning{}.with_speed(a.speed).with_gravity(a.gravity);
  s.gait = gait == phys::Gait::Sprint && !a.sprint ? phys::Gait::Walk : gait;
  s.may_fly = fly && (a.fly || (a.operator_fly && op));
  return s;
}

std::uint8_t pose_of(bool digging, bool riding, std::optional<std::uint64_t> last_swing, std::uint64_t tick,
                     phys::Gait gait, const phys::Vec3& velocity) {
  if (digging) return 3;
  // A swing recorded for a later tick counts as this one.
  const bool swung = last_swing && (*last_swing > tick || tick - *last_swing <= 7);
  if (riding) return swung ? 3 : 0;
  if (swung) return 3;
  if (gait == phys::Gait::Sneak) return 5;
  const float s = velocity[0] * velocity[0] + velocity[2] * velocity[2];
  if (s < 0.00416025f) return 0;
  if (s > 0.416025f) return 2;
  return 1;
}

const phys::voxels::Terrain& body_terrain(const WorldSide& world_side, TickState& state) {
  if (!state.terrain) {
    state.terrain = std::make_shared<const phys::voxels::Terrain>(
        phys::voxels::Terrain::of(std::vector<ostrel_core::material::MaterialId>(
                                      world_side.lease.terrain().begin(), world_side.lease.terrain().end()),
                                  world_side.friction));
  }
  return *state.terrain;
}

void move_bodies(WorldSide& world_side, Books& books, Hub& hub, TickState& state, world::World& world,
                 std::uint64_t tick) {
  BodyPhase(world_side, books, hub, state, world, tick).run();
}

}  // namespace ostrel_server::sim
