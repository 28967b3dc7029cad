// `game.register_domain`, `game.register_on_generate` and `game.register_on_tick`: what runs
// when terrain is generated and on every tick.

#include <cmath>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/num.hpp"
#include "domain/domain.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/hooks.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {

namespace {

// An axis of the position: a number (a Lua integer kept exactly), absent or unreadable missing.
constexpr std::string_view kNeedsAxis =
    "{ctx}: `position` needs `{field}`, a number of blocks in the universe";
// Order matters: `universal_position` uses one index for the field here, the slot in `out` and the
// name in its range refusals.
constexpr fields::Field kAxes[] = {
    fields::number("x").missing(kNeedsAxis).mismatch_refused(),
    fields::number("y").missing(kNeedsAxis).mismatch_refused(),
    fields::number("z").missing(kNeedsAxis).mismatch_refused(),
};

}  // namespace

// An absent `position` gives nullopt, and a bad one raises. The position table stays on the stack
// while its axes are read and is popped before returning, so either way the caller finds the stack
// at its old height.
std::optional<domain::UniversalPos> universal_position(lua_State* L, int table, std::string_view ctx) {
  const auto given = fields::read_one(L, table, ctx, fields::table("position"));
  if (!given.given()) return std::nullopt;
  // Below 2^63 (about 9.22e18), so an accepted double fits the std::int64_t it becomes.
  constexpr double kLimit = 4e18;
  // Printed as "4e18" on purpose, although other refusal texts print numbers in plain decimal:
  // this refusal has always read so, and it stays.
  constexpr const char* kLimitText = "4e18";
  std::int64_t out[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto axis = fields::read_one(L, given.table(), ctx, kAxes[i]);
    if (const auto whole = axis.lua_integer()) {
      // Compared as integers because a double would round near the limit: 4000000000000000001
      // becomes exactly 4e18 and would pass. Both signs are tested separately, since negating the
      // lowest 64-bit integer overflows.
      if (*whole > 4'000'000'000'000'000'000 || *whole < -4'000'000'000'000'000'000) {
        convert::raise(L, fmt::format("{}: `position.{}` must be a finite number within {} blocks, "
                                      "got {}",
                                      ctx, kAxes[i].name, kLimitText, *whole));
      }
      out[i] = *whole;
    } else {
      const double v = axis.number();
      // NaN needs the isfinite test, because comparing it with kLimit is false and would let it
      // through.
      if (!std::isfinite(v) || std::fabs(v) > kLimit) {
        convert::raise(L, fmt::format("{}: `position.{}` must be a finite number within {} blocks, "
                                      "got {}",
                                      ctx, kAxes[i].name, kLimitText, num::format_number(v)));
      }
      out[i] = num::saturate<std::int64_t>(v);
    }
  }
  lua_pop(L, 1);
  return domain::UniversalPos{out[0], out[1], out[2]};
}

namespace {

// Must list each key read below, including `position` and `generator`, which are read apart from
// kDomainFields; a key left out here is refused before its value is looked at.
constexpr std::string_view kDomainKeys[] = {"id", "kind", "scale", "instanced", "position", "generator"};
constexpr std::string_view kKinds[] = {"voxel", "sparse"};

// A kind or scale of another type reads as the default.
constexpr fields::Field kDomainFields[] = {
    fields::text("kind").otherwise("voxel").mismatch_ignored().one_of(kKinds).refusal(
        "{ctx}: `kind` is \"voxel\" or \"sparse\", not \"{got}\""),
    fields::number("scale").above(0.0).otherwise(1.0).mismatch_ignored().refusal(
        "{ctx}: `scale` must be a positive number"),
    fields::boolean("instanced"),
};

// Upvalue 1: the mod id.
int register_domain(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  arg_table(L, "register_domain");
  // Drops extra arguments, so that the values pushed later land at the fixed indices 2, 3 and 4
  // used below.
  lua_settop(L, 1);
  refuse_if_frozen(L, mod_id);
  const std::string id = required_id(L, 1, "register_domain");
  if (auto k = fields::unknown_key(L, 1, kDomainKeys)) {
    convert::raise(L, fmt::format("register_domain(\"{}\"): unknown field `{}`", id, *k));
  }
  const std::string qualified = qualify(L, mod_id, id);
  const std::string ctx = fmt::format("register_domain(\"{}\")", qualified);
  // The world's own id rules, as the domain registry applies them at start-up.
  if (auto checked = domain::Registry().register_domain(qualified, domain::Spec{});
      !checked && checked.error().kind == domain::DomainErrorKind::BadId) {
    // Only a bad id stops the call here. The registry is a temporary one, so it knows nothing of
    // domains registered earlier; duplicates are caught by the `ostrel.domains` lookup further
    // down.
    convert::raise(L, fmt::format("{}: {}", ctx, checked.error().message()));
  }

  const auto got = fields::read(L, 1, ctx, kDomainFields);
  const std::string& kind = got.text("kind");
  const double scale = got.number("scale");
  const bool instanced = got.boolean("instanced");
  const auto position = universal_position(L, 1, ctx);

  const auto generator = fields::read_one(L, 1, ctx, fields::any("generator"));  // 2
  // An absent field leaves nothing on the stack, so nil fills slot 2. Without it the two registry
  // tables would sit one index lower and the rawget and rawset calls would hit the wrong slots.
  if (!generator.given()) lua_pushnil(L);
  const int g = generator.type();
  if (g != LUA_TNIL && g != LUA_TFUNCTION) {
    convert::raise(L, fmt::format("{}: `generator` is a function, not {}", ctx, convert::a_type_name(L, 2)));
  }
  // A sparse domain without a generator passes; only the pair is refused.
  if (g == LUA_TFUNCTION && kind == "sparse") {
    convert::raise(L, fmt::format("{}: a sparse domain holds no voxels, so a generator would never "
                                  "run",
                                  ctx));
  }
  push_registry_table(L, "ostrel.domains");  // 3
  lua_pushlstring(L, qualified.data(), qualified.size());
  // Done before the writes below, so a refused duplicate leaves the first domain's entry and
  // generator as they were.
  if (lua_rawget(L, 3) != LUA_TNIL) {
    convert::raise(L, fmt::format("{}: already registered; a second registration would silently "
                                  "replace the first",
                                  ctx));
  }
  lua_pop(L, 1);
  push_registry_table(L, "ostrel.domain_generators");  // 4

  if (g == LUA_TFUNCTION) {
    // Pushes a copy for setfield to pop; the original stays in slot 2 and keeps the indices above
    // it valid.
    lua_pushvalue(L, 2);
    lua_setfield(L, LUA_REGISTRYINDEX, fmt::format("ostrel.domain_generate.{}", qualified).c_str());
    // The function itself sits in the registry under its own key, while this table maps the
    // domain's qualified id to the mod that supplied the generator.
    lua_pushlstring(L, qualified.data(), qualified.size());
    lua_pushlstring(L, mod_id.data(), mod_id.size());
    lua_rawset(L, 4);
  }
  // Room for six keys: three that are set each time and three coordinates. Without a position the
  // coordinate keys are simply absent, which differs from a position of 0, 0, 0.
  lua_createtable(L, 0, 6);
  lua_pushlstring(L, kind.data(), kind.size());
  lua_setfield(L, -2, "kind");
  lua_pushnumber(L, scale);
  lua_setfield(L, -2, "scale");
  lua_pushboolean(L, instanced ? 1 : 0);
  lua_setfield(L, -2, "instanced");
  if (position) {
    // Integers, so that coordinates above 2^53 stay exact.
    lua_pushinteger(L, position->x);
    lua_setfield(L, -2, "position_x");
    lua_pushinteger(L, position->y);
    lua_setfield(L, -2, "position_y");
    lua_pushinteger(L, position->z);
    lua_setfield(L, -2, "position_z");
  }
  lua_pushlstring(L, qualified.data(), qualified.size());
  // rawset wants the key below the value, but the finished table was built first. The insert turns
  // table, key into key, table.
  lua_insert(L, -2);
  lua_rawset(L, 3);
  return 0;
}

}  // namespace

// `game` has to be an absolute stack index: the registrars are pushed on top before setfield runs,
// so -1 would by then name the pushed function instead of the table.
void set_domain_functions(lua_State* L, std::string_view mod_id, int game) {
  set_function(L, game, "register_domain", register_domain, mod_id);
  push_once_registrar(L, mod_id, "on_generate", "ostrel.generators");
  lua_setfield(L, game, "register_on_generate");
  push_once_registrar(L, mod_id, "on_tick", "ostrel.tickers");
  lua_setfield(L, game, "register_on_tick");
}

}  // namespace ostrel_core::script::lua_vm
