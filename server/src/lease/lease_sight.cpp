// The sight queries of the lease handle, and the aim the tick shares with them.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/num.hpp"
#include "entities/population.hpp"
#include "fluid/ponds.hpp"
#include "hub/player_map.hpp"
#include "hub/records.hpp"
#include "lease/lease_shared.hpp"
#include "movement/phys/ray.hpp"
#include "world/solid_chunks.hpp"

namespace ostrel_server::lease {
namespace {

namespace sight = ostrel_core::sight;
namespace phys = ostrel_core::phys;
namespace block = ostrel_core::block;
using ostrel_core::identity::PlayerUuid;

constexpr std::string_view kLeaseSightTarget = "ostrel_server::lease";

using phys::ray::enter;

std::string chunk_text(ChunkPos c) { return fmt::format("({}, {}, {})", c.x, c.y, c.z); }

}  // namespace

// lease_ is declared before terrain_ and so is initialised first; the list is read from the
// member, since the parameter has been moved from by then.
Shared::Shared(Lease lease)
    : lease_(std::move(lease)),
      terrain_(std::make_shared<const phys::voxels::Terrain>(phys::voxels::Terrain::of(
          std::vector<ostrel_core::material::MaterialId>(lease_.terrain().begin(), lease_.terrain().end()),
          {}))) {}

// True means the ray struck something between the points, false that it met nothing, and none that
// there is no world. Points for which no common frame can be made count as obstructed.
std::optional<bool> Shared::line_of_sight(std::string_view domain, const sight::Vec3d& from,
                                          const sight::Vec3d& to) {
  auto slot = lease_.world()->lock();
  if (!slot || !(*slot)->has_value()) return std::nullopt;
  const world::World& world = ***slot;
  const auto f = sight::frame(from, to);
  if (!f) return true;
  const phys::Vec3 d{f->to[0] - f->from[0], f->to[1] - f->from[1], f->to[2] - f->from[2]};
  const float length = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
  // Points this close give no usable direction, so they count as unobstructed without a cast.
  if (length <= sight::kShortestLine) return false;
  // Past the float range the cells are infinite: only identical points get this far.
  if (!std::isfinite(length)) return from != to;
  const world::SolidChunks chunks(world, domain);
  // The ray's coordinates are relative to the frame's chunk, so the view must be given that same
  // chunk as its origin.
  const phys::voxels::Voxels view(chunks, *terrain_, nullptr, f->chunk);
  return phys::ray::cast(view, f->from, d, length).has_value();
}

sight::Reading Shared::block_at(std::string_view domain, BlockPos pos) {
  auto slot = lease_.world()->lock();
  if (!slot || !(*slot)->has_value()) return sight::NoWorld{};
  const world::World& world = ***slot;
  const auto* chunk = world.resident(domain, pos.chunk());
  if (chunk == nullptr) return sight::NotLoaded{};
  const auto view = chunk->get_block(pos);
  if (!view) return sight::NotLoaded{};
  switch (view->kind()) {
    case block::Kind::Whole:
      // Material 0 is empty and reports no occupied cells, so a caller can tell an empty block by
      // its mask alone.
      return sight::Block{view->material(), view->material() == 0 ? 0u : block::kOccupancyFull};
    case block::Kind::Partial:
      return sight::Block{view->material(), view->mask() & block::kOccupancyFull};
    case block::Kind::Mixed:
      return sight::Mixed{view->mixed_cells()};
  }
  return sight::NotLoaded{};
}

// Walks down the column from `from` and returns the first block or fluid that counts. `depth`
// includes the starting block and is capped at kMaxSurfaceDepth.
std::optional<sight::Surface> Shared::surface_at(std::string_view domain, const sight::SurfaceQuery& q) {
  auto slot = lease_.world()->lock();
  if (!slot || !(*slot)->has_value()) return std::nullopt;
  const world::World& world = ***slot;
  const std::uint32_t steps = std::min(q.depth, sight::kMaxSurfaceDepth);
  // Must come before `steps - 1` below, which would wrap around for an unsigned 0.
  if (steps == 0) return std::nullopt;

  // The guard lives until the function returns, because `wet` points into the guarded stores. If
  // the lock yields no guard, the walk goes on as though there were no fluid.
  const auto ponds = [&]() -> std::optional<PondsLock::ReadGuard> {
    if (q.skip_fluid || !lease_.ponds()) return std::nullopt;
    return lease_.ponds()->read();
  }();
  const fluid::Fluidics* wet = ponds ? (*ponds)->find(domain) : nullptr;

  // From 64 with 10 steps the bottom is 55, which makes ten blocks. The 64-bit counter can go one
  // below the lowest 32-bit value, so the loop ends there too instead of overflowing.
  const std::int64_t bottom =
      std::max<std::int64_t>(std::int64_t{q.from} - (steps - 1), std::numeric_limits<std::int32_t>::min());
  const ostrel_core::chunk::Chunk* chunk = nullptr;
  std::optional<std::int32_t> chunk_y;
  for (std::int64_t y64 = q.from; y64 >= bottom; --y64) {
    const BlockPos at{q.x, static_cast<std::int32_t>(y64), q.z};
    // The chunk is looked up only when the walk enters a new one; the empty `chunk_y` forces the
    // first lookup.
    if (chunk_y != at.chunk().y) {
      chunk_y = at.chunk().y;
      chunk = world.resident(domain, at.chunk());
    }
    // A chunk that is not resident ends the walk without an answer, even if resident chunks lie
    // below it.
    if (chunk == nullptr) return std::nullopt;
    const auto view = chunk->get_block_local(at.local());
    std::uint32_t occupied = 0;
    ostrel_core::material::MaterialId material = view.material();
    switch (view.kind()) {
      case block::Kind::Whole:
        occupied = material == 0 ? 0u : block::kOccupancyFull;
        break;
      case block::Kind::Partial:
        occupied = material == 0 ? 0u : view.mask() & block::kOccupancyFull;
        break;
      case block::Kind::Mixed: {
        const auto& cells = view.mixed_cells();
        // The block is reported under its first cell material that is not passable, else under its
        // first non-empty one. With passable 5 in cell 0 and solid 9 in cell 3, the mask is 0b1001
        // and the material 9, so one solid cell keeps the block from being skipped as passable.
        std::optional<ostrel_core::material::MaterialId> first, solid;
        for (std::size_t i = 0; i < cells.size(); ++i) {
          if (cells[i] == 0) continue;
          occupied |= 1u << i;
          if (!first) first = cells[i];
          if (!solid && !lease_.passable(cells[i])) solid = cells[i];
        }
        material = solid.value_or(first.value_or(0));
        break;
      }
    }
    if (occupied != 0) {
      // Moves on to the next block down, so fluid at this same position is not looked at.
      if (q.skip_passable && lease_.passable(material)) continue;
      return sight::SurfaceBlock{at.y, occupied, material};
    }
    // Reached only for an empty block; a fluid counts when both its level and its id are non-zero.
    if (wet != nullptr) {
      const auto state = wet->at(at);
      if (state.level() != 0 && state.id() != 0) return sight::SurfaceFluid{at.y, state.bits};
    }
  }
  return std::nullopt;
}

// Needs only the player's record, so it answers even while the world slot is empty.
std::optional<sight::Gaze> Shared::gaze(const PlayerUuid& player) {
  if (!lease_.players()) return std::nullopt;
  auto players = lease_.players()->lock();
  if (!players) return std::nullopt;
  const auto it = (*players)->find(player);
  if (it == (*players)->end()) return std::nullopt;
  return sight::Gaze{it->second.domain, sight::look_direction(it->second.yaw, it->second.pitch)};
}

// Copies what the aim needs from the player's record, then takes the world and the population
// locks in that order and holds both while aim() runs.
std::optional<Looked> Shared::looking_at(const PlayerUuid& player) {
  if (!lease_.players()) return std::nullopt;
  std::string domain;
  Viewer viewer;
  {
    auto players = lease_.players()->lock();
    if (!players) return std::nullopt;
    const auto it = (*players)->find(player);
    if (it == (*players)->end()) return std::nullopt;
    const auto& rec = it->second;
    domain = rec.domain;
    viewer.chunk = rec.chunk;
    viewer.feet = rec.local;
    viewer.eye = rec.eye();
    viewer.yaw = rec.yaw;
    viewer.pitch = rec.pitch;
  }
  // The viewer holds only a view of the name, so it must point at the local copy; the record may
  // change once its lock is gone.
  viewer.domain = domain;
  viewer.player = player;
  auto slot = lease_.world()->lock();
  if (!slot || !(*slot)->has_value()) return std::nullopt;
  const world::World& world = ***slot;
  if (!lease_.population()) return aim(world, nullptr, *terrain_, viewer);
  auto population = lease_.population()->read();
  // A lease without a population still aims at blocks, but a population whose lock yields no guard
  // gives no answer at all.
  if (!population) return std::nullopt;
  return aim(world, &**population, *terrain_, viewer);
}

// Casts one ray at the blocks, then tests it against the box of each eligible entity, and lets the
// nearer win. Distances are compared in cells, in the frame of the viewer's chunk.
std::optional<Looked> aim(const world::World& world, const ent::Population* population,
                          const phys::voxels::Terrain& terrain, const Viewer& viewer) {
  const phys::Vec3 dir = sight::look_direction(viewer.yaw, viewer.pitch);
  const world::SolidChunks chunks(world, viewer.domain);
  const phys::voxels::Voxels view(chunks, terrain, nullptr, viewer.chunk);
  const auto hit = phys::ray::cast(view, viewer.eye, dir, sight::kReach);
  float block_distance = 0.0f;
  if (hit) {
    const phys::Vec3 lo{static_cast<float>(hit->cell[0]), static_cast<float>(hit->cell[1]),
                        static_cast<float>(hit->cell[2])};
    const phys::Aabb cell{lo, {lo[0] + 1.0f, lo[1] + 1.0f, lo[2] + 1.0f}};
    // Measured with the same function as the entity boxes, so the two distances compare directly.
    // If it reports no entry into the cell that was hit, the block counts as distance 0 and only
    // an entity at 0 or less can win.
    block_distance = enter(viewer.eye, dir, cell).value_or(0.0f);
  }
  const bool trace = ostrel_core::log::enabled(ostrel_core::log::Level::Trace, kLeaseSightTarget);
  using ostrel_core::log::value;
  if (trace) {
    ostrel_core::log::emit(
        ostrel_core::log::Level::Trace, kLeaseSightTarget, "aim",
        {ostrel_core::log::text("domain", viewer.domain), value("origin", chunk_text(viewer.chunk)),
         value("feet", phys::debug_vec(viewer.feet)), value("eye", phys::debug_vec(viewer.eye)),
         value("direction", phys::debug_vec(dir))});
  }

  struct Candidate {
    ostrel_core::ent::EntityId id;
    float distance;
  };
  std::optional<Candidate> best;
  if (population != nullptr) {
    const auto& store = population->entities();
    for (const auto id : store.ids()) {
      const auto* e = store.get(id);
      if (e == nullptr) continue;
      const bool in_domain = population->domain_of(id) == viewer.domain;
      const bool owned = viewer.player && e->owner && e->owner->uuid == *viewer.player;
      // Logged before the filter below, so the trace also shows candidates that are passed over,
      // with the reasons.
      if (trace) {
        ostrel_core::log::emit(ostrel_core::log::Level::Trace, kLeaseSightTarget, "aim candidate",
                               {value("id", id.value), value("in_domain", in_domain), value("owned", owned),
                                value("collider", e->collider ? e->collider->debug() : std::string("None")),
                                value("transform", e->transform.debug())});
      }
      if (!in_domain || owned || !e->collider) continue;
      const float width = e->collider->width;
      const float height = e->collider->height;
      if (!std::isfinite(width) || !std::isfinite(height)) continue;
      phys::Vec3 p{};
      const std::array<std::int64_t, 3> dc{std::int64_t{e->transform.chunk.x} - viewer.chunk.x,
                                           std::int64_t{e->transform.chunk.y} - viewer.chunk.y,
                                           std::int64_t{e->transform.chunk.z} - viewer.chunk.z};
      for (int a = 0; a < 3; ++a) {
        // A chunk is 48 cells wide: an entity one chunk further on at local 2 lies at 50. The
        // chunk difference is taken in 64 bits so that it cannot overflow.
        const float raw = e->transform.local[a] + static_cast<float>(48 * dc[a]);
        // Not the same as plain `raw` in float arithmetic: the subtraction and addition each
        // round, so simplifying this could shift a box slightly and change a close result.
        p[a] = viewer.feet[a] + (raw - viewer.feet[a]);
      }
      const float half = width / 2.0f;
      // The position is the middle of the box's underside: half the width to each side in x and z,
      // the full height upwards.
      const phys::Aabb box{{p[0] - half, p[1], p[2] - half}, {p[0] + half, p[1] + height, p[2] + half}};
      const auto distance = enter(viewer.eye, dir, box);
      if (trace) {
        ostrel_core::log::emit(
            ostrel_core::log::Level::Trace, kLeaseSightTarget, "aim candidate's box",
            {value("id", id.value), value("aabb", box.debug()),
             value("distance", distance ? ostrel_core::num::format_number(*distance) : std::string("None"))});
      }
      // Written as a negated `<=` so that a NaN distance is rejected as well.
      if (!distance || !(*distance <= sight::kReach)) continue;
      // The id decides between equal distances, so the result does not depend on the order in
      // which ids() lists the entities.
      if (!best || *distance < best->distance || (*distance == best->distance && id < best->id)) {
        best = Candidate{id, *distance};
      }
    }
  }

  // `best` is set only when there is a population, and the caller's read lock keeps the entity in
  // place, so both can be used here without a null check.
  if (best && (!hit || best->distance <= block_distance)) {
    const auto* e = population->get(best->id);
    std::optional<PlayerUuid> owner;
    if (e->owner) owner = e->owner->uuid;
    return sight::LookedEntity{std::string(viewer.domain), best->id, owner};
  }
  if (!hit) return std::nullopt;
  // Turns the cell back into world coordinates: chunk -1 with cell 5 gives -43. Chunk times 48 can
  // exceed 32 bits, hence the wide type and the range check before narrowing.
  const std::array<std::int64_t, 3> abs{std::int64_t{viewer.chunk.x} * 48 + hit->cell[0],
                                        std::int64_t{viewer.chunk.y} * 48 + hit->cell[1],
                                        std::int64_t{viewer.chunk.z} * 48 + hit->cell[2]};
  for (const auto v : abs) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
  }
  const ostrel_core::coords::SubNodePos cell{static_cast<std::int32_t>(abs[0]),
                                             static_cast<std::int32_t>(abs[1]),
                                             static_cast<std::int32_t>(abs[2])};
  // The hit supplies the cell and the face normal; the material is read from the chunk, and
  // without it there is no answer.
  const auto* chunk = world.resident(viewer.domain, cell.chunk());
  if (chunk == nullptr) return std::nullopt;
  const auto material = chunk->get_subnode(cell);
  if (!material) return std::nullopt;
  return sight::LookedCell{std::string(viewer.domain), cell, hit->normal, *material};
}

}  // namespace ostrel_server::lease
