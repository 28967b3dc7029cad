// game.surface_at, looking_at, line_of_sight, find_path, steer_entity and heading: what a mob's
// or a weather mod's hooks ask of the lent world. The engine walks the rays and runs the
// searches; a script pays one call per question.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/log.hpp"
#include "base/num.hpp"
#include "detgen/trig.hpp"
#include "movement/ent/access.hpp"
#include "movement/path.hpp"
#include "movement/sight.hpp"
#include "script/api/entity_args.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime.hpp"
#include "script/api/runtime_call.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

constexpr std::string_view kLeasePoisoned = "the world lease is poisoned; the simulation thread panicked";

constexpr fields::Field kSurfaceFields[] = {
    fields::integer<std::int32_t>("x").needed(),
    fields::integer<std::int32_t>("z").needed(),
    fields::integer<std::int32_t>("from").needed(),
    fields::integer<std::uint32_t>("depth").otherwise(64),
    fields::boolean("skip_passable"),
    fields::boolean("skip_fluid"),
};

// Answers nil both when there is no world and when the search finds nothing, so a script cannot
// tell the two apart.
int surface_at(lua_State* L) {
  constexpr std::string_view fn = "surface_at";
  convert::arg_table(L, 1, fn);
  const auto got = fields::read(L, 1, fn, kSurfaceFields);
  sight::SurfaceQuery q;
  q.x = got.integer<std::int32_t>("x");
  q.z = got.integer<std::int32_t>("z");
  q.from = got.integer<std::int32_t>("from");
  q.depth = got.integer<std::uint32_t>("depth");
  q.skip_passable = got.boolean("skip_passable");
  q.skip_fluid = got.boolean("skip_fluid");
  const std::string domain = convert::domain_of(L, 1);
  // Each block of the depth it may search, before it searches.
  budget::charge(L, std::uint64_t{std::min(q.depth, sight::kMaxSurfaceDepth)} * budget::kPerSurfaceBlock);
  const auto top = through(L, *slots_of(L).sight, kLeasePoisoned, [&](sight::Access* s) {
    return s == nullptr ? std::nullopt : s->surface_at(domain, q);
  });
  if (!top) {
    lua_pushnil(L);
    return 1;
  }
  lua_createtable(L, 0, 5);
  if (const auto* block = std::get_if<sight::SurfaceBlock>(&*top)) {
    lua_pushinteger(L, block->y);
    lua_setfield(L, -2, "y");
    lua_pushinteger(L, block->material);
    lua_setfield(L, -2, "material");
    lua_pushinteger(L, block->occupancy);
    lua_setfield(L, -2, "occupancy");
  } else {
    // An empty block holding fluid: level in bits 0-4, fluid id from bit 5.
    const auto& wet = std::get<sight::SurfaceFluid>(*top);
    lua_pushinteger(L, wet.y);
    lua_setfield(L, -2, "y");
    // Material and occupancy are written as 0 so that both kinds of answer share these keys; the
    // `fluid` key is what marks a wet one.
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "material");
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "occupancy");
    // A state of 71 (binary 10 00111) gives fluid 71 >> 5 = 2 and volume 71 & 31 = 7.
    lua_pushinteger(L, wet.state >> 5);
    lua_setfield(L, -2, "fluid");
    lua_pushinteger(L, wet.state & 0x1F);
    lua_setfield(L, -2, "volume");
  }
  return 1;
}

// A cell and an entity come back as tables of different shape: `face` and the coordinates belong
// to a cell, `entity` to an entity. No world and nothing in view both give nil.
int looking_at(lua_State* L) {
  const auto player = player_arg(L, 1, "looking_at");
  const auto looked = through(L, *slots_of(L).sight, kLeasePoisoned, [&](sight::Access* s) {
    return s == nullptr ? std::nullopt : s->looking_at(player);
  });
  if (!looked) {
    lua_pushnil(L);
    return 1;
  }
  if (const auto* cell = std::get_if<sight::LookedCell>(&*looked)) {
    lua_createtable(L, 0, 6);
    const std::pair<const char*, std::int32_t> xyz[] = {
        {"x", cell->cell.x}, {"y", cell->cell.y}, {"z", cell->cell.z}};
    for (const auto& [key, v] : xyz) {
      lua_pushinteger(L, v);
      lua_setfield(L, -2, key);
    }
    push_text(L, cell->domain);
    lua_setfield(L, -2, "domain");
    lua_pushinteger(L, cell->material);
    lua_setfield(L, -2, "material");
    lua_createtable(L, 0, 3);
    const char* axes[3] = {"x", "y", "z"};
    // The three components of the face go into a nested table under x, y and z, in that order.
    for (int a = 0; a < 3; ++a) {
      lua_pushinteger(L, cell->face[static_cast<std::size_t>(a)]);
      lua_setfield(L, -2, axes[a]);
    }
    lua_setfield(L, -2, "face");
  } else {
    const auto& hit = std::get<sight::LookedEntity>(*looked);
    lua_createtable(L, 0, 3);
    push_text(L, hit.domain);
    lua_setfield(L, -2, "domain");
    lua_pushinteger(L, static_cast<lua_Integer>(hit.entity.value));
    lua_setfield(L, -2, "entity");
    // Without an owner the key is left out, so the script reads nil there.
    if (hit.owner) {
      push_text(L, hit.owner->to_hex());
      lua_setfield(L, -2, "owner");
    }
  }
  return 1;
}

// x, y, z of the table given.
constexpr fields::Field kPoint = fields::point("");

// The cells a sight line from `from` to `to` may cross, at the most: three a block along each
// axis, and the cells it starts and ends in. None for a line the sight refuses before it walks
// (past 64 blocks, or not finite).
std::uint64_t sight_cells(const sight::Vec3d& from, const sight::Vec3d& to) {
  // From (0, 0, 0) to (2.5, 0, -3) the squared length is 6.25 + 9 = 15.25 and the blocks are 3 + 0
  // + 3 = 6, so the bound is 3 * 6 + 6 = 24 cells.
  double squared = 0.0, blocks = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    const double d = std::fabs(to[a] - from[a]);
    squared += d * d;
    blocks += std::ceil(d);
  }
  // Written as a negated `<=` because a comparison with NaN is false: a line with a NaN coordinate
  // is refused here along with one that is too long.
  if (!(squared <= sight::kMaxSightSquared)) return 0;
  return 3 * num::saturate<std::uint64_t>(blocks) + 6;
}

int line_of_sight(lua_State* L) {
  constexpr std::string_view fn = "line_of_sight";
  convert::arg_table(L, 1, fn);
  convert::arg_table(L, 2, fn);
  // The domain is taken from the first table only; one named in the second is not read here.
  const std::string domain = convert::domain_of(L, 1);
  const auto from = fields::read_channels(L, 1, fn, kPoint).value;
  const auto to = fields::read_channels(L, 2, fn, kPoint).value;
  // Paid at the upper bound before the walk, so a line blocked early costs as much as a clear one
  // of the same length.
  budget::charge(L, sight_cells(from, to) * budget::kPerSightCell);
  // Answered true when blocked; none without a world.
  const auto blocked = through(L, *slots_of(L).sight, kLeasePoisoned, [&](sight::Access* s) {
    return s == nullptr ? std::nullopt : s->line_of_sight(domain, from, to);
  });
  if (!blocked) {
    OSTREL_DEBUG(
        kTarget,
        "game.line_of_sight was asked while there was no world to look through; it is available from "
        "on_tick and an entity's on_step, and not from on_generate",
        log::text("mod_id", mod_of(L)));
    lua_pushnil(L);
    return 1;
  }
  // The answer is turned round: the engine reports a blocked line, while the script gets true when
  // the view is clear.
  lua_pushboolean(L, *blocked ? 0 : 1);
  return 1;
}

// Options that do not read as their type take their defaults, silently.
constexpr fields::Field kPathOptions[] = {
    fields::integer<std::uint32_t>("budget").otherwise(path::kDefaultBudget).mismatch_ignored(),
    fields::integer<std::int32_t>("height").otherwise(2).mismatch_ignored(),
    fields::integer<std::int32_t>("step_up").otherwise(1).mismatch_ignored(),
    fields::integer<std::int32_t>("max_drop").otherwise(3).mismatch_ignored(),
};

// Gives a list of points on success, or nil and a reason text on failure. The domain comes from
// the first table.
int find_path(lua_State* L) {
  constexpr std::string_view fn = "find_path";
  convert::arg_table(L, 1, fn);
  convert::arg_table(L, 2, fn);
  const std::string domain = convert::domain_of(L, 1);
  const auto from = fields::read_channels(L, 1, fn, kPoint).value;
  const auto to = fields::read_channels(L, 2, fn, kPoint).value;
  path::PathOptions options;
  // A third argument that is not a table is ignored without an error, and the search runs with the
  // defaults of PathOptions.
  if (lua_type(L, 3) == LUA_TTABLE) {
    const auto got = fields::read(L, 3, fn, kPathOptions);
    options.budget = got.integer<std::uint32_t>("budget");
    options.height = got.integer<std::int32_t>("height");
    options.step_up = got.integer<std::int32_t>("step_up");
    options.max_drop = got.integer<std::int32_t>("max_drop");
  }
  // The search may make as many expansions as its budget allows: paid for before it starts.
  budget::charge(L, std::uint64_t{path::search_budget(options.budget)} * budget::kPerPathExpansion);
  const path::Found found = through(L, *slots_of(L).paths, kLeasePoisoned, [&](path::Access* p) {
    // A missing world is turned into a path failure, so it leaves through the same nil-and-reason
    // branch as a search that failed.
    return p == nullptr ? path::Found(std::unexpected(path::PathFailure::NoWorld))
                        : p->find_path(domain, from, to, options);
  });
  if (!found) {
    if (found.error() == path::PathFailure::NoWorld) {
      OSTREL_DEBUG(kTarget, "game.find_path was asked while there was no world to search",
                   log::text("mod_id", mod_of(L)));
    }
    lua_pushnil(L);
    push_text(L, path::reason(found.error()));
    return 2;
  }
  // The cap limits only the space reserved in advance; the table still grows to hold a longer
  // path.
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(found->size(), 1 << 20)), 0);
  for (std::size_t i = 0; i < found->size(); ++i) {
    const coords::BlockPos b = (*found)[i];
    lua_createtable(L, 0, 3);
    // Points lie in the middle of the block across x and z and at its lower face in y: block (4,
    // 10, -3) becomes (4.5, 10, -2.5).
    lua_pushnumber(L, static_cast<double>(b.x) + 0.5);
    lua_setfield(L, -2, "x");
    lua_pushnumber(L, static_cast<double>(b.y));
    lua_setfield(L, -2, "y");
    lua_pushnumber(L, static_cast<double>(b.z) + 0.5);
    lua_setfield(L, -2, "z");
    // Lua sequences start at 1, hence the shift from the zero-based index.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

// Steers the entity by one answer of the path slot: true while it is still on its way, false once
// it has arrived, nil when no steering could be given.
int steer_entity(lua_State* L) {
  constexpr std::string_view fn = "steer_entity";
  const ent::EntityId id = entity_arg(L, 1);
  convert::arg_table(L, 2, fn);
  const std::string domain = convert::domain_of(L, 2);
  const auto target = fields::read_channels(L, 2, fn, kPoint).value;
  phys::Gait gait = phys::Gait::Walk;
  if (!lua_isnoneornil(L, 3)) {
    const std::string name = convert::arg_text(L, 3, fn);
    // Any other name keeps the walking gait and raises nothing.
    if (name == "sprint") gait = phys::Gait::Sprint;
    if (name == "sneak") gait = phys::Gait::Sneak;
  }
  const Slots& slots = slots_of(L);
  // The entity slot, then the path slot inside it; poisoned or empty, either gives nil.
  const auto going = slots.entities->with([&](ent::access::Access* a) -> std::optional<bool> {
    if (a == nullptr) return std::nullopt;
    const auto e = a->get(id);
    if (!e) return std::nullopt;
    const auto at = entity_blocks(e->transform);
    // Blocks of headroom the body needs: its height in whole blocks, at least one, and one more.
    std::int32_t figure = 1;
    // The collider's height is counted at three units to a block. A height of 5.4 is 1.8 blocks,
    // rounded down to 1, so the figure is 2; 7.5 gives 2 + 1 = 3. An entity without a collider
    // keeps 1.
    if (e->collider) figure = std::max(num::saturate_floor<std::int32_t>(e->collider->height / 3.0f), 1) + 1;
    return slots.paths->with([&](path::Access* p) -> std::optional<bool> {
      if (p == nullptr) return std::nullopt;
      const auto steering = p->steer(domain, at, target, figure);
      // Leaving here writes no patch, so the entity keeps the drive it had.
      if (!steering) return std::nullopt;
      ent::access::Patch patch;
      patch.drive = phys::Intent{steering->drive_x, steering->drive_z, gait, steering->jump, false};
      // The drive is written before the arrival test, so the step that arrives also hands over its
      // last intent. `a` stays valid because this runs inside the entity slot's callback.
      a->patch(id, patch);
      return !steering->arrived;
    });
  });
  if (going) {
    lua_pushboolean(L, *going ? 1 : 0);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int heading(lua_State* L) {
  // Both arguments are converted and checked in turn, so an error names the first one that is not
  // a number.
  const auto dx = convert::to_number(L, 1);
  if (!dx) convert::arg_error(L, 1, "heading", dx.error().text);
  const auto dz = convert::to_number(L, 2);
  if (!dz) convert::arg_error(L, 2, "heading", dz.error().text);
  // The angle of (dz, dx) as the table arctangent gives it: 0 along +z, pi/2 along +x.
  lua_pushnumber(L, detgen::trig::atan2(fields::to_f32(*dx), fields::to_f32(*dz)));
  return 1;
}

}  // namespace

// These two are installed without a mod id: neither asks mod_of for one, unlike line_of_sight and
// find_path, which put it in their log lines.
void install_sight_readers(lua_State* L, int game_idx, const Slots& slots) {
  const Closure closures[] = {{"surface_at", surface_at}, {"looking_at", looking_at}};
  set_closures(L, game_idx, slots, closures);
}

// The mod id goes along with the slots because line_of_sight and find_path name the mod when they
// are asked without a world.
void install_perception(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  const Closure closures[] = {
      {"line_of_sight", line_of_sight}, {"find_path", find_path}, {"steer_entity", steer_entity}};
  set_closures(L, game_idx, slots, closures, mod_id);
}

void install_heading(lua_State* L, int game_idx) {
  // Pushing the function would shift a relative index, so it is made absolute first. heading reads
  // nothing but its arguments and so is a plain C function without slots.
  game_idx = lua_absindex(L, game_idx);
  lua_pushcfunction(L, heading);
  lua_setfield(L, game_idx, "heading");
}

}  // namespace ostrel_core::script::lua_vm
