// game.schematic, game.schematic_shapes and game.stamp_schematic, and the schematic handle.
//
// Both builders bound their work before any native cutting: every shape number finite, at most
// kMaxCells cells visited by one shape and by one call, every offset within kMaxReach blocks of
// the root (the scatter pass's work grows with a schematic's reach).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <lua.hpp>
#include <vector>

#include "base/num.hpp"
#include "building/plan.hpp"
#include "detgen/shapes.hpp"
#include "domain/domain.hpp"
#include "script/api/readers.hpp"
#include "script/api/terrain.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/lua_vm/slots.hpp"

namespace ostrel_core::script::lua_vm {

using detgen::buffer::Schematic;
using detgen::buffer::StampBlock;

namespace {

constexpr std::int64_t kMaxReach = 256;                      // blocks from the root, on every axis
constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 24;  // cells one shape, or one call, visits

// The slots game.stamp_schematic reaches, held by its closure.
struct StampSlots {
  SlotHandle<domain::Access> domains;
  SlotHandle<plan::Access> plans;
  std::string mod_id;  // whose stamps these are
};

}  // namespace

namespace userdata {
template <>
const TypeInfo& type_of<StampSlots>() {
  static const TypeInfo info{"Ostrel.StampSlots", {}, destroy_box<StampSlots>, box_alive<StampSlots>};
  return info;
}
}  // namespace userdata

namespace {

int schematic_len(lua_State* L) {
  lua_pushinteger(
      L, static_cast<lua_Integer>(userdata::self<SchematicHandle>(L, "len").schematic->blocks.size()));
  return 1;
}
constexpr userdata::Method kSchematicMethods[] = {{"len", schematic_len}};

void push_schematic(lua_State* L, Schematic s) {
  auto charge = userdata::NativeCharge::take(L, s.blocks.size() * sizeof(StampBlock));
  userdata::push<SchematicHandle>(L, std::make_shared<const Schematic>(std::move(s)), std::move(charge));
}

// An entry of a list of tables: the end at the first nil; an entry of another type is refused
// with the conversion error "{fn}: bad block {i} ({why})".
constexpr fields::Field kBlockEntry =
    fields::table("block").mismatch_refused().refusal("{ctx}: bad block {index} ({why})");
constexpr fields::Field kShapeEntry =
    fields::table("shape").mismatch_refused().refusal("{ctx}: bad shape {index} ({why})");

// ---- game.schematic ------------------------------------------------------------------------

// The entries of a block, {dx, dy, dz, material, mask}, each an integer in its range.
constexpr std::string_view kEntry =
    "{ctx}: every block is `{{dx, dy, dz, material, mask}}`; entry {index} ({field}) is missing or not an "
    "integer";
constexpr fields::Field entry(std::string_view name, std::int64_t at, std::int64_t lo, std::int64_t hi) {
  return fields::integer<std::int64_t>(name)
      .exact_only()
      .at(at)
      .shown_as(name)
      .whole_within(lo, hi)
      .missing(kEntry)
      .mismatch_refused()
      .refusal(kEntry);
}
// The mask first, checked before the other four.
constexpr fields::Field kMaskEntry =
    entry("mask", 5, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
constexpr fields::Field kBlockEntries[] = {
    entry("dx", 1, INT32_MIN, INT32_MAX),
    entry("dy", 2, INT32_MIN, INT32_MAX),
    entry("dz", 3, INT32_MIN, INT32_MAX),
    entry("material", 4, 0, 65535),
};

int schematic(lua_State* L) {
  convert::arg_table(L, 1, "schematic");
  std::vector<StampBlock> blocks;
  for (lua_Integer i = 1;; ++i) {
    const auto item = fields::read_one(L, 1, "schematic", kBlockEntry.at(i));
    if (!item.given()) break;
    // Each entry's six reads, its check and its place in the sorted schematic, as it is read.
    budget::charge_work(L, budget::kSchematicEntryWork);
    const auto mask = fields::read_one(L, item.table(), "schematic", kMaskEntry).integer<std::int64_t>();
    if (mask < 1 || mask > detgen::buffer::kCellMask) {
      convert::raise(L, "schematic: a block's mask is a 27-bit cell mask, at least one cell");
    }
    const auto got = fields::read(L, item.table(), "schematic", kBlockEntries);
    StampBlock b;
    b.dx = got.integer<std::int32_t>("dx");
    b.dy = got.integer<std::int32_t>("dy");
    b.dz = got.integer<std::int32_t>("dz");
    b.material = got.integer<std::uint16_t>("material");
    b.mask = static_cast<std::uint32_t>(mask);
    lua_pop(L, 1);
    if (std::max({std::abs(std::int64_t{b.dx}), std::abs(std::int64_t{b.dy}), std::abs(std::int64_t{b.dz})}) >
        kMaxReach) {
      convert::raise(L,
                     fmt::format("schematic: block {} lies more than {} blocks from the root", i, kMaxReach));
    }
    blocks.push_back(b);
  }
  if (blocks.empty()) convert::raise(L, "schematic: no blocks");
  push_schematic(L, Schematic::of(std::move(blocks)));
  return 1;
}

// ---- game.schematic_shapes -----------------------------------------------------------------

// The context of the refusals of shape `shape`: "schematic_shapes: shape 3".
std::string shape_ctx(lua_Integer shape) { return fmt::format("schematic_shapes: shape {}", shape); }

[[noreturn]] void raise_shape(lua_State* L, std::string_view ctx, std::string_view reason) {
  convert::raise(L, fmt::format("{}: {}", ctx, reason));
}

[[noreturn]] void refuse_shape(lua_State* L, lua_Integer shape, std::string_view reason) {
  raise_shape(L, shape_ctx(shape), reason);
}

constexpr std::string_view kShapes = "schematic_shapes";

// The list value `list` (any value of the shape) read as a sequence of exactly `n` numbers into
// `out`, each an element shown as `field`; false when it is not a table or holds another count. A
// non-number element raises the conversion error.
bool numbers(lua_State* L, const fields::BasicValues<1>& list, std::string_view field, std::size_t n,
             double* out) {
  if (list.type() != LUA_TTABLE) return false;
  const fields::Field element = fields::number(field).shown_as(field);
  std::size_t count = 0;
  for (lua_Integer i = 1;; ++i) {
    if (count < n) {
      const auto v = fields::read_one(L, list.table(), kShapes, element.at(i));
      if (!v.given()) break;
      out[count] = v.number();
    } else if (!fields::read_one(L, list.table(), kShapes, fields::any(field).at(i)).given()) {
      break;
    } else {
      lua_pop(L, 1);
    }
    if (++count > n) break;
  }
  return count == n;
}

constexpr fields::Field kPoints =
    fields::table("points").missing("{ctx}: `points` is a list").mismatch_refused();

detgen::shapes::Path read_path(lua_State* L, int shape, const std::string& ctx) {
  detgen::shapes::Path p;
  const int points = fields::read_one(L, shape, ctx, kPoints).table();
  for (lua_Integer i = 1;; ++i) {
    const auto item = fields::read_one(L, points, ctx, fields::any("points").at(i));
    if (!item.given()) break;
    std::array<double, 4> point;
    if (!numbers(L, item, "points", 4, point.data())) raise_shape(L, ctx, "every point is `{x, y, z, r}`");
    lua_pop(L, 1);
    p.points.push_back(point);
  }
  lua_pop(L, 1);
  if (p.points.size() < 2) raise_shape(L, ctx, "a path needs two points at least");
  return p;
}

std::array<double, 3> three(lua_State* L, int shape, std::string_view key, const std::string& ctx) {
  std::array<double, 3> out;
  const auto list = fields::read_one(L, shape, ctx, fields::any(key));
  if (!numbers(L, list, key, 3, out.data())) raise_shape(L, ctx, fmt::format("`{}` is three numbers", key));
  if (list.given()) lua_pop(L, 1);
  return out;
}

// The first number of the shape that is not finite, if any.
std::optional<double> not_finite(const detgen::shapes::Shape& s, double rough) {
  std::vector<double> values{rough};
  if (const auto* p = std::get_if<detgen::shapes::Path>(&s.kind)) {
    for (const auto& point : p->points) values.insert(values.end(), point.begin(), point.end());
  } else if (const auto* e = std::get_if<detgen::shapes::Ellipsoid>(&s.kind)) {
    values.insert(values.end(), e->centre.begin(), e->centre.end());
    values.insert(values.end(), e->radii.begin(), e->radii.end());
  }
  for (double v : values) {
    if (!std::isfinite(v)) return v;
  }
  return std::nullopt;
}

// A shape's own refusals are read with the shape's context (shape_ctx); its conversion errors
// name the function.
constexpr fields::Field kShapeMaterial = fields::integer<std::uint16_t>("material")
                                             .exact_only()
                                             .missing("{ctx}: `material` is a block id")
                                             .mismatch_refused();
constexpr fields::Field kShapeNumbers[] = {fields::integer<std::int32_t>("priority").exact_only(),
                                           fields::number("rough")};
constexpr fields::Field kShapeKind =
    fields::text("kind").missing("{ctx}: `kind` is \"path\", \"ellipsoid\" or \"cells\"").mismatch_refused();
constexpr fields::Field kShapeMask = fields::integer<std::uint32_t>("mask")
                                         .exact_only()
                                         .missing("{ctx}: `mask` is a 27-bit cell mask")
                                         .mismatch_refused();

detgen::shapes::Shape read_shape(lua_State* L, int shape, lua_Integer index) {
  const std::string ctx = shape_ctx(index);
  detgen::shapes::Shape s;
  s.material = fields::read_one(L, shape, ctx, kShapeMaterial).integer<std::uint16_t>();
  const auto numbers = fields::read(L, shape, kShapes, kShapeNumbers);
  if (numbers.given("priority")) s.priority = numbers.integer<std::int32_t>("priority");
  const double rough = numbers.number("rough");
  const auto kind_field = fields::read_one(L, shape, ctx, kShapeKind);
  const std::string& kind = kind_field.text();
  if (kind == "path") {
    auto p = read_path(L, shape, ctx);
    p.rough = rough;
    s.kind = std::move(p);
  } else if (kind == "ellipsoid") {
    detgen::shapes::Ellipsoid e;
    e.centre = three(L, shape, "centre", ctx);
    e.radii = three(L, shape, "radii", ctx);
    for (double r : e.radii) {
      if (!(r > 0.0)) raise_shape(L, ctx, "every radius is above zero");
    }
    e.rough = rough;
    s.kind = e;
  } else if (kind == "cells") {
    const auto at = three(L, shape, "at", ctx);
    for (double v : at) {
      if (!std::isfinite(v))
        raise_shape(L, ctx, fmt::format("every number of a shape is finite, not {}", num::format_number(v)));
    }
    const auto mask = fields::read_one(L, shape, ctx, kShapeMask).integer<std::uint32_t>();
    s.kind = detgen::shapes::Cells{{num::saturate<std::int32_t>(at[0]), num::saturate<std::int32_t>(at[1]),
                                    num::saturate<std::int32_t>(at[2])},
                                   mask & detgen::buffer::kCellMask};
  } else {
    raise_shape(L, ctx, fmt::format("no shape called `{}`", kind));
  }
  if (const auto bad = not_finite(s, rough)) {
    raise_shape(L, ctx, fmt::format("every number of a shape is finite, not {}", num::format_number(*bad)));
  }
  return s;
}

int schematic_shapes(lua_State* L) {
  convert::arg_table(L, 1, "schematic_shapes");
  std::vector<detgen::shapes::Shape> shapes;
  std::uint64_t visited = 0;
  for (lua_Integer i = 1;; ++i) {
    const auto item = fields::read_one(L, 1, kShapes, kShapeEntry.at(i));
    if (!item.given()) break;
    auto s = read_shape(L, item.table(), i);
    lua_pop(L, 1);
    const auto e = detgen::shapes::extent(s);
    if (e.cells > kMaxCells) {
      refuse_shape(L, i, fmt::format("a shape may visit at most {} cells, not {}", kMaxCells, e.cells));
    }
    for (int a = 0; a < 3 && !e.empty; ++a) {
      if (e.low[a] < -kMaxReach || e.high[a] > kMaxReach) {
        refuse_shape(L, i, fmt::format("a shape may reach at most {} blocks from the root", kMaxReach));
      }
    }
    visited += e.cells;
    if (visited > kMaxCells) {
      convert::raise(L, fmt::format("schematic_shapes: the shapes visit more than {} cells in all; cut the "
                                    "structure into smaller ones",
                                    kMaxCells));
    }
    shapes.push_back(std::move(s));
  }
  // Every cell the shapes visit, before they are visited.
  budget::charge_work(L, visited * budget::kShapeCellWork);
  Schematic cut = detgen::shapes::rasterise(shapes);
  if (cut.blocks.empty()) convert::raise(L, "schematic_shapes: the shapes cover no cell");
  push_schematic(L, std::move(cut));
  return 1;
}

// ---- game.stamp_schematic ------------------------------------------------------------------

[[noreturn]] void refuse_stamp(lua_State* L, std::string_view reason) {
  convert::raise(L, fmt::format("stamp_schematic: {}", reason));
}

// Whole numbers, text that reads as one included.
constexpr std::string_view kWholeCoordinate = "{ctx}: `{field}` is a whole block coordinate";
constexpr fields::Field kStampRoot[] = {
    fields::whole("x", INT32_MIN, INT32_MAX)
        .shown_as("pos.x")
        .missing(kWholeCoordinate)
        .mismatch_refused()
        .refusal(kWholeCoordinate),
    fields::whole("y", INT32_MIN, INT32_MAX)
        .shown_as("pos.y")
        .missing(kWholeCoordinate)
        .mismatch_refused()
        .refusal(kWholeCoordinate),
    fields::whole("z", INT32_MIN, INT32_MAX)
        .shown_as("pos.z")
        .missing(kWholeCoordinate)
        .mismatch_refused()
        .refusal(kWholeCoordinate),
};

int stamp_schematic(lua_State* L) {
  const bool has_options = convert::arg_optional_table(L, 3, "stamp_schematic");
  const auto* slots = userdata::test<StampSlots>(L, lua_upvalueindex(1));
  const SchematicHandle* handle = userdata::test<SchematicHandle>(L, 1);
  if (handle == nullptr)
    refuse_stamp(L, "`schematic` is one built by game.schematic or game.schematic_shapes");
  if (lua_type(L, 2) != LUA_TTABLE) refuse_stamp(L, "`pos` is a table of whole blocks, { x, y, z }");
  const auto pos = fields::read(L, 2, "stamp_schematic", kStampRoot);
  const std::array<std::int32_t, 3> root = {pos.integer<std::int32_t>("x"), pos.integer<std::int32_t>("y"),
                                            pos.integer<std::int32_t>("z")};
  const auto options = stamp_options(L, has_options ? 3 : 0, 2);
  // Each block turned, checked and queued (and later written), before any is.
  budget::charge_work(L, handle->schematic->blocks.size() * budget::kStampBlockWork);

  std::vector<StampBlock> entries = handle->schematic->turned(options.turn);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StampBlock& b = entries[i];
    const std::int64_t at[3] = {std::int64_t{root[0]} + b.dx, std::int64_t{root[1]} + b.dy,
                                std::int64_t{root[2]} + b.dz};
    for (std::int64_t v : at) {
      if (v < INT32_MIN || v > INT32_MAX) {
        refuse_stamp(L, fmt::format("block {} lands past the edge of the coordinates from `pos`", i + 1));
      }
    }
  }
  // A root outside the world writes nothing, whatever the domain: the position is judged first.
  // Blocks of a stamp rooted inside that land outside are refused one by one where they are queued.
  if (!coords::in_world(coords::BlockPos{root[0], root[1], root[2]})) {
    lua_pushboolean(L, 0);
    return 1;
  }
  if (slots != nullptr) {
    if (auto domains = slots->domains->get(); domains != nullptr && !domains->exists(options.domain)) {
      refuse_stamp(L, fmt::format("`domain` names no domain: \"{}\"", options.domain));
    }
  }
  if (slots == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto store = convert::plan_store(*slots->plans);
  if (!store) convert::raise(L, store.error());
  const bool queued =
      *store != nullptr && (*store)->stamp_schematic(slots->mod_id, options.domain, root, std::move(entries));
  lua_pushboolean(L, queued ? 1 : 0);
  return 1;
}

}  // namespace

namespace userdata {
template <>
const TypeInfo& type_of<SchematicHandle>() {
  static const TypeInfo info{"Ostrel.Schematic", kSchematicMethods, destroy_box<SchematicHandle>,
                             box_alive<SchematicHandle>};
  return info;
}
}  // namespace userdata

namespace {

constexpr std::string_view kTurnRefusal = "{ctx}: `turn` is a whole number of quarter turns, 0 to 3";
constexpr fields::Field kStampOptions[] = {
    fields::text("domain").mismatch_refused("{ctx}: `domain` is a domain's id, as a string"),
    fields::whole("turn", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
        .mismatch_refused(kTurnRefusal)
        .refusal(kTurnRefusal),
};

}  // namespace

StampOptions stamp_options(lua_State* L, int options, int pos) {
  auto refusal = [&](std::string_view reason) { refuse_stamp(L, reason); };
  StampOptions out;
  if (options != 0) {
    options = lua_absindex(L, options);
    // Unknown keys first: every key is looked at, and the first in text order is named.
    std::vector<std::string> unknown;
    lua_pushnil(L);
    while (lua_next(L, options) != 0) {
      lua_pop(L, 1);
      if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* k = lua_tolstring(L, -1, &len);
        const std::string_view key(k, len);
        if (key != "domain" && key != "turn") unknown.emplace_back(key);
      } else {
        // Named as Lua names the type: a float and an integer key are both "a number key".
        unknown.push_back(fmt::format("a {} key", luaL_typename(L, -1)));
      }
    }
    if (!unknown.empty()) {
      refusal(fmt::format("no option called `{}`; the options are `domain` and `turn`",
                          *std::min_element(unknown.begin(), unknown.end())));
    }
    const auto domain = fields::read_one(L, options, "stamp_schematic", kStampOptions[0]);
    if (domain.given()) {
      if (domain.text().empty()) refusal("`domain` is a domain's id, not an empty string");
      out.domain = domain.text();
    }
    const auto turn_field = fields::read_one(L, options, "stamp_schematic", kStampOptions[1]);
    if (turn_field.given()) {
      const auto turn = turn_field.integer<std::int64_t>();
      if (static_cast<std::uint64_t>(turn) > 3) {
        refusal(fmt::format("`turn` is 0 to 3 quarter turns about the vertical, not {}", turn));
      }
      out.turn = static_cast<std::uint8_t>(turn);
    }
  }
  if (out.domain.empty()) out.domain = convert::domain_of(L, pos);
  return out;
}

void install_schematic(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  game_idx = lua_absindex(L, game_idx);
  lua_pushcfunction(L, schematic);
  lua_setfield(L, game_idx, "schematic");
  lua_pushcfunction(L, schematic_shapes);
  lua_setfield(L, game_idx, "schematic_shapes");
  userdata::push<StampSlots>(L, StampSlots{slots.domains, slots.plans, std::string(mod_id)});
  lua_pushcclosure(L, stamp_schematic, 1);
  lua_setfield(L, game_idx, "stamp_schematic");
}

}  // namespace ostrel_core::script::lua_vm
