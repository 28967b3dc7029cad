// `game.register_fluid`: a fluid's block, its solver numbers and its colour. A field the mod
// gives must hold a value in its range; anything else (a wrong type included) is refused with
// the field's range, never replaced by the default.

#include <cstdint>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/num.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

// A key outside this list is refused, so a misspelling such as `colour` for `color` raises an
// error instead of quietly leaving the default in place.
constexpr std::string_view kFluidKeys[] = {"id",         "material", "tick_rate",     "color", "waterlogs_at",
                                           "evaporates", "opacity",  "light_falloff", "washes"};

// Every refusal names the range; a value of the wrong type gets the same refusal as one out of
// range.
constexpr fields::Field kMaterial =
    fields::text("material")
        .needed()
        .mismatch_refused()
        .refusal(
            "{ctx}: missing required field `material`. A fluid is drawn as a registered block; name "
            "the one it should look like.");

// The numbers, checked after the material is qualified.
constexpr fields::Field kFluidFields[] = {
    fields::whole("waterlogs_at", 1, 27)
        .otherwise(14)
        .mismatch_refused()
        .refusal("{ctx}: waterlogs_at must be 1..={hi}, got {got}. It is how many of a block's 27 cells "
                 "must be filled before this fluid treats it as floor."),
    // 0 is in the range so that it gets its own refusal below.
    fields::whole("tick_rate", 0, 255)
        .otherwise(1)
        .mismatch_refused()
        .refusal("{ctx}: tick_rate must be 1..={hi}, got {got}. It is how many simulation ticks pass "
                 "between the fluid's updates."),
    fields::whole("evaporates", 0, 4294967295)
        .otherwise(0)
        .mismatch_refused()
        .refusal("{ctx}: evaporates must be 0..={hi}, got {got}. It is one in how many fluid ticks a "
                 "block open to the air loses a cell; 0 never."),
    fields::colour("color").whole_channels(0, 255).otherwise(255).channel_mismatch_refused().refusal(
        "{ctx}: {field} must be 0..=255, got {got}"),
    fields::f32("opacity").within(0.0, 1.0).otherwise(0.72).mismatch_refused().refusal(
        "{ctx}: opacity must be 0.0..=1.0, got {got}. It is how much of what is behind a "
        "surface of this fluid it hides — 1.0 for lava, 0.72 for water."),
    fields::whole("light_falloff", 0, 15)
        .otherwise(0)
        .mismatch_refused()
        .refusal("{ctx}: light_falloff must be 0..={hi}, got {got}. It is how many levels of light a "
                 "block of this fluid takes out of what reaches it; 0 is like air and {hi} is pitch "
                 "dark one block down."),
    fields::boolean("washes").otherwise(true),
};

// Upvalue 1: the mod id.
int register_fluid(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  arg_table(L, "register_fluid");
  // With only the argument table left, the registry table pushed later is sure to land at index 2.
  lua_settop(L, 1);
  refuse_if_frozen(L, mod_id);
  const std::string id = required_id(L, 1, "register_fluid");
  // The message carries the id as the mod wrote it, because the qualified form is only built
  // afterwards.
  if (auto k = fields::unknown_key(L, 1, kFluidKeys)) {
    convert::raise(L, fmt::format("register_fluid(\"{}\"): unknown field `{}`", id, *k));
  }
  const std::string qualified = qualify(L, mod_id, id);
  const std::string ctx = fmt::format("register_fluid(\"{}\")", qualified);

  // Read on its own ahead of the numbers, so a call that lacks `material` and also has a bad
  // `opacity` is told about the material first. The name is qualified with the same mod id as the
  // fluid's own id.
  const std::string material = qualify(L, mod_id, fields::read_one(L, 1, ctx, kMaterial).text("material"));
  const auto got = fields::read(L, 1, ctx, kFluidFields);
  // Only a written 0 gets here: an absent tick_rate has become 1, while -1 or 256 was already
  // refused by the range in kFluidFields.
  if (got.integer<std::int64_t>("tick_rate") == 0) {
    convert::raise(L, fmt::format("{}: tick_rate must be at least 1, got 0. A fluid that updates "
                                  "every zeroth tick never moves, which reads as the engine "
                                  "ignoring the mod.",
                                  ctx));
  }

  push_registry_table(L, "ostrel.fluids");  // 2
  lua_pushlstring(L, qualified.data(), qualified.size());
  // A taken id is refused whichever mod holds it, and before anything is stored, so the earlier
  // fluid stays intact. The lookup comes after the field checks, so a duplicate with a bad field
  // reports the field.
  if (lua_rawget(L, 2) != LUA_TNIL) {
    convert::raise(L, fmt::format("fluid `{}` is already registered", qualified));
  }
  // Removes the nil that the lookup pushed, leaving the fluids table on top at index 2.
  lua_pop(L, 1);

  // Refers into `got`, which therefore has to outlive the `ints` array below.
  const auto& colour = got.colour("color");
  // Ten keys: the material, the seven integers in `ints`, opacity and washes. The number only
  // presizes the table, so a new key still works without changing it.
  lua_createtable(L, 0, 10);
  lua_pushlstring(L, material.data(), material.size());
  lua_setfield(L, -2, "material");
  // 64-bit values because evaporates may reach 4294967295, beyond a signed 32-bit integer. The
  // colour is flattened into three keys, with channels 0, 1 and 2 as red, green and blue.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"waterlogs_at", got.integer<std::int64_t>("waterlogs_at")},
      {"tick_rate", got.integer<std::int64_t>("tick_rate")},
      {"evaporates", got.integer<std::int64_t>("evaporates")},
      {"light_falloff", got.integer<std::int64_t>("light_falloff")},
      {"color_r", colour.whole(0)},
      {"color_g", colour.whole(1)},
      {"color_b", colour.whole(2)}};
  for (const auto& [key, v] : ints) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
  }
  // Widening keeps the float's rounding: 0.72 is stored as roughly 0.72000003, so an exact
  // comparison with the double 0.72 fails.
  lua_pushnumber(L, static_cast<double>(got.f32("opacity")));
  lua_setfield(L, -2, "opacity");
  lua_pushboolean(L, got.boolean("washes") ? 1 : 0);
  lua_setfield(L, -2, "washes");
  lua_pushlstring(L, qualified.data(), qualified.size());
  // Moves the id beneath the finished table, the key-then-value order that rawset pops. The entry
  // is stored only now, with all its fields filled in.
  lua_insert(L, -2);
  lua_rawset(L, 2);
  return 0;
}

}  // namespace

// The mod id passed here is what `register_fluid` reads back as upvalue 1, so each mod's `game`
// table needs its own call.
void set_fluid_functions(lua_State* L, std::string_view mod_id, int game) {
  set_function(L, game, "register_fluid", register_fluid, mod_id);
}

}  // namespace ostrel_core::script::lua_vm
