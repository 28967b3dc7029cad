// game.set_sky_modifier, game.set_precipitation, game.set_clouds, game.set_rainbow and
// game.flash: weather laid over one player's sky, and flashes for the players in reach.
//
// Every function reads and checks all of its arguments before it locks the atmosphere slot; an
// empty or poisoned slot answers false (0 for flash) without calling the service.

#include <fmt/format.h>

#include <cstdint>
#include <lua.hpp>
#include <optional>
#include <string>

#include "presentation/atmosphere.hpp"
#include "script/api/atmosphere_readers.hpp"
#include "script/api/presentation_readers.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime.hpp"
#include "script/api/runtime_call.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using identity::PlayerUuid;

// Argument 1 as a player named by `fn`.
PlayerUuid atmosphere_player_arg(lua_State* L, std::string_view fn) {
  auto id = readers::player_of(convert::arg_text(L, 1, fn), fn);
  if (!id) convert::raise(L, id.error());
  return *id;
}

// The service's answer, or `empty` when the slot is empty or poisoned.
template <class R, class F>
R ask(lua_State* L, R empty, F&& fn) {
  // `fn` runs inside the slot's `with`, so it must not touch the Lua state: a Lua error raised
  // there would leave while the slot is held. Callers therefore finish reading arguments first,
  // and push the answer once ask has returned. A null Access gives nullopt, which becomes `empty`
  // below, so scripts cannot tell it from a service that answered the same value.
  const std::optional<R> got = slots_of(L).atmosphere->with([&](atmosphere::Access* a) -> std::optional<R> {
    if (a == nullptr) return std::nullopt;
    return fn(*a);
  });
  return got.value_or(empty);
}

constexpr fields::Field kEaseTicks = fields::integer<std::uint32_t>("ease_ticks");

std::optional<float> f32_if(const auto& values, std::string_view name) {
  // Keeps an absent field apart from one given as 0, which a plain f32 read could not do.
  return values.given(name) ? std::optional(values.f32(name)) : std::nullopt;
}

// The sky modifier's fields after its sky and saturation, in this order; then its light floor
// and easing.
constexpr fields::Field kModifierFields[] = {
    fields::f32("intensity").otherwise(1.0),
    fields::f32("sky_mix"),
    fields::f32("fog_distance").otherwise(1.0),
    kSkyStars,
};
// Kept out of kModifierFields because it may sit in the `grade` table or directly in the modifier.
constexpr fields::Field kSaturation = fields::f32("saturation").otherwise(1.0);

int set_sky_modifier(lua_State* L) {
  constexpr std::string_view fn = "set_sky_modifier";
  const PlayerUuid player = atmosphere_player_arg(L, fn);
  std::optional<atmosphere::SkyModifier> modifier;
  // With no table given, `modifier` stays empty and the service is still called with that empty
  // value.
  if (convert::arg_optional_table(L, 2, fn)) {
    atmosphere::SkyModifier m;
    // A table found by read_one stays on the stack, so each `given()` branch pops exactly one
    // value. The result object remains usable after the pop, and sky_mix below asks it again.
    const auto sky = fields::read_one(L, 2, fn, fields::table("sky"));
    if (sky.given()) {
      m.sky = channels_of(fields::read(L, sky.table(), fn, kSkyChannels), {0.0f, 0.0f, 0.0f});
      lua_pop(L, 1);
    }
    // A `grade` table takes over completely: `{ grade = {}, saturation = 0.5 }` gives 1.0, because
    // the outer saturation is not read.
    if (const auto grade = fields::read_one(L, 2, fn, fields::table("grade")); grade.given()) {
      m.saturation = fields::read_one(L, grade.table(), fn, kSaturation).f32();
      lua_pop(L, 1);
    } else {
      m.saturation = fields::read_one(L, 2, fn, kSaturation).f32();
    }
    const auto got = fields::read(L, 2, fn, kModifierFields);
    m.intensity = got.f32("intensity");
    // The default depends on `sky`: a modifier that names a sky colour gets a mix of 1 and one
    // without gets 0. An explicit sky_mix wins in both cases, even when it is 0.
    m.sky_mix = f32_if(got, "sky_mix").value_or(sky.given() ? 1.0f : 0.0f);
    m.fog_distance = got.f32("fog_distance");
    m.stars = f32_if(got, "stars");
    m.light_floor = light_floor_of(L, 2);
    m.ease_ticks = fields::read_one(L, 2, fn, kEaseTicks).integer<std::uint32_t>();
    modifier = atmosphere::sanitise(m);
  }
  lua_pushboolean(L,
                  ask(L, false, [&](atmosphere::Access& a) { return a.set_sky_modifier(player, modifier); }));
  return 1;
}

// After the burst: whether it gave its own velocity and area, then the rain's own numbers.
constexpr fields::Field kRainFields[] = {
    fields::any("velocity"),
    fields::any("area"),
    fields::f32("rate").otherwise(0.0),
    fields::f32("above").otherwise(16.0),
    kEaseTicks,
};

int set_precipitation(lua_State* L) {
  constexpr std::string_view fn = "set_precipitation";
  const PlayerUuid player = atmosphere_player_arg(L, fn);
  std::optional<atmosphere::Precipitation> rain;
  if (convert::arg_optional_table(L, 2, fn)) {
    atmosphere::Precipitation p;
    p.shape = readers::burst_of(L, 2, fn);
    // Rain falls at 16 in a 32 x 6 x 32 box unless the mod gives its own.
    const particle::Burst fallback = atmosphere::Precipitation::default_shape();
    // The `any` fields can leave their values on the stack, so the height is saved here and
    // restored after the read.
    const int top = lua_gettop(L);
    const auto got = fields::read(L, 2, fn, kRainFields);
    lua_settop(L, top);
    // Presence is tested on the table itself, since the burst already read holds some velocity and
    // area either way. A mod that gives just a velocity keeps it and takes the fallback area.
    if (!got.given("velocity")) p.shape.velocity = fallback.velocity;
    if (!got.given("area")) p.shape.area = fallback.area;
    p.rate = got.f32("rate");
    p.above = got.f32("above");
    p.ease_ticks = got.integer<std::uint32_t>("ease_ticks");
    rain = atmosphere::sanitise_precipitation(std::move(p));
  }
  lua_pushboolean(L, ask(L, false, [&](atmosphere::Access& a) { return a.set_precipitation(player, rain); }));
  return 1;
}

// Serves both as the list of accepted keys and as the text of the refusal, in this order. A field
// read from the map but not listed here would be refused as unknown.
constexpr std::string_view kMapFields[] = {"origin",   "cell",          "size",        "cover",
                                           "darkness", "stratocumulus", "altocumulus", "cumulonimbus"};
// The accepted keys of the outer table. `map` is included because the key check runs over the
// whole table, after the map has been read.
constexpr std::string_view kCloudFields[] = {"cover", "darkness",      "base",        "ease_ticks",
                                             "map",   "stratocumulus", "altocumulus", "cumulonimbus"};

// Builds the bracketed list for refusals: `cover` and `base` come out as ["cover", "base"], and no
// names at all as [].
std::string listed(std::span<const std::string_view> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", names[i]);
  return out + "]";
}

// The map's origin, size and cell, in this order; then the origin's x and z.
constexpr fields::Field kMapGrid[] = {
    fields::table("origin").shown_as("map.origin").needed(),
    fields::integer<std::uint8_t>("size")
        .shown_as("map.size")
        .whole_within(1, atmosphere::kMaxCloudMapSize)
        .missing(fields::kBadField)
        .refusal("{ctx}: `{field}` is {lo}..={hi}, got {got}"),
    fields::f32("cell")
        .shown_as("map.cell")
        .above(0.0)
        .missing(fields::kBadField)
        .refusal("{ctx}: `{field}` is how many blocks a cell covers, got {got}"),
};
// Two axes are read, so channel 0 is x and channel 1 is z; cloud_map_in copies them into the
// origin in that order.
constexpr fields::Field kMapOrigin = fields::point("map.origin").axes_named(fields::kXz).f32_channels();

// The `map` table at `m`; none when sanitise_cloud_map refuses it.
std::optional<atmosphere::CloudMap> cloud_map_in(lua_State* L, int m) {
  constexpr std::string_view fn = "set_clouds";
  // Made absolute because the origin table is pushed while fields of `m` are still to be read.
  m = lua_absindex(L, m);
  // Keys are checked before values, so a misspelt field is reported by name and not hidden behind
  // a complaint about a missing one.
  if (auto key = fields::unknown_key(L, m, kMapFields, true)) {
    convert::raise(L, fmt::format("set_clouds: unknown field `{}` in `map`. The fields are {}.", *key,
                                  listed(kMapFields)));
  }
  atmosphere::CloudMap map;
  const auto grid = fields::read(L, m, fn, kMapGrid);
  // Needed before the layers, as each cloud_layer_of call below is given the size.
  map.size = grid.integer<std::uint8_t>("size");
  map.cell = grid.f32("cell");
  const auto origin = fields::read_channels(L, grid.table("origin"), fn, kMapOrigin);
  map.origin = {static_cast<float>(origin.value[0]), static_cast<float>(origin.value[1])};
  lua_pop(L, 1);  // origin
  // The layers are picked by position, so these indices must stay in step with the order of
  // kCloudLayers. Reordering that array would put one layer's data into another's member.
  map.cover = cloud_layer_of(L, m, kCloudLayers[0], map.size);
  map.darkness = cloud_layer_of(L, m, kCloudLayers[1], map.size);
  map.stratocumulus = cloud_layer_of(L, m, kCloudLayers[2], map.size);
  map.altocumulus = cloud_layer_of(L, m, kCloudLayers[3], map.size);
  map.cumulonimbus = cloud_layer_of(L, m, kCloudLayers[4], map.size);
  // An empty result is not raised as an error: set_clouds then carries on as if no map had been
  // given, and still sends the cloud numbers.
  return atmosphere::sanitise_cloud_map(std::move(map));
}

// The cloud state's numbers, in this order; each absent is 0 but the base, absent for none.
constexpr fields::Field kCloudNumbers[] = {
    fields::f32("cover"),         fields::f32("darkness"),    fields::f32("base"),         kEaseTicks,
    fields::f32("stratocumulus"), fields::f32("altocumulus"), fields::f32("cumulonimbus"),
};

int set_clouds(lua_State* L) {
  constexpr std::string_view fn = "set_clouds";
  const PlayerUuid player = atmosphere_player_arg(L, fn);
  std::optional<atmosphere::Clouds> clouds;
  std::optional<atmosphere::CloudMap> map;
  if (convert::arg_optional_table(L, 2, fn)) {
    // The map is read in full before the outer keys are checked, so with mistakes in both places
    // the script hears about the map first.
    if (const auto given = fields::read_one(L, 2, fn, fields::table("map")); given.given()) {
      map = cloud_map_in(L, given.table());
      lua_pop(L, 1);
    }
    if (auto key = fields::unknown_key(L, 2, kCloudFields, true)) {
      convert::raise(
          L, fmt::format("set_clouds: unknown field `{}`. The fields are {}.", *key, listed(kCloudFields)));
    }
    const auto got = fields::read(L, 2, fn, kCloudNumbers);
    atmosphere::Clouds c;
    c.cover = got.f32("cover");
    c.darkness = got.f32("darkness");
    // Stays optional, since a base of 0 differs from no base; the other numbers can use 0 for
    // absent.
    c.base = f32_if(got, "base");
    c.ease_ticks = got.integer<std::uint32_t>("ease_ticks");
    c.stratocumulus = got.f32("stratocumulus");
    c.altocumulus = got.f32("altocumulus");
    c.cumulonimbus = got.f32("cumulonimbus");
    clouds = atmosphere::sanitise_cloud_state(c);
  }
  // A call without a map clears the player's last one.
  lua_pushboolean(L, ask(L, false, [&](atmosphere::Access& a) {
                    // Both calls happen under one hold of the slot, so no other user of it sees
                    // the new map with the old cloud state. The script receives just the answer of
                    // set_clouds. With nil as argument 2, both values are empty.
                    a.set_cloud_map(player, std::move(map));
                    return a.set_clouds(player, clouds);
                  }));
  return 1;
}

int set_rainbow(lua_State* L) {
  // Numbers are refused here too, although lua_tolstring would accept one and turn it into a
  // string in place.
  if (lua_type(L, 1) != LUA_TSTRING) {
    convert::raise(L,
                   fmt::format("set_rainbow takes a player UUID in hex, as a hook event reports one, not {}",
                               convert::type_name(L, 1)));
  }
  std::size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  auto id = readers::player_of(convert::valid_utf8({text, len}), "set_rainbow");
  if (!id) convert::raise(L, id.error());
  const PlayerUuid player = *id;
  std::optional<atmosphere::Rainbow> rainbow;
  // Nil or a missing argument leaves `rainbow` empty, and that empty value goes to the service.
  if (!lua_isnoneornil(L, 2)) {
    if (lua_type(L, 2) != LUA_TTABLE) {
      convert::raise(L, fmt::format("set_rainbow takes {{ intensity, ease_ticks? }}, or nil for none, not {}",
                                    convert::type_name(L, 2)));
    }
    // Every key before any value.
    lua_pushnil(L);
    // Popping the value leaves the key for the next lua_next. The type test comes before
    // lua_tolstring, which would rewrite a number key and break the traversal; it also gives a
    // list such as `{ 0.8 }`, whose key is 1, its own message.
    while (lua_next(L, 2) != 0) {
      lua_pop(L, 1);
      if (lua_type(L, -1) != LUA_TSTRING) {
        convert::raise(L, "set_rainbow takes named fields, `{ intensity = 0.8 }`, not a list");
      }
      std::size_t n = 0;
      const char* p = lua_tolstring(L, -1, &n);
      const std::string_view key(p, n);
      if (key != "intensity" && key != "ease_ticks") {
        convert::raise(
            L, fmt::format("set_rainbow: unknown field `{}`. The fields are [\"intensity\", \"ease_ticks\"].",
                           convert::valid_utf8(key)));
      }
    }
    const auto got = fields::read(L, 2, "set_rainbow", kRainbowFields);
    // An empty table passes the key check and is stopped here, as is `{ ease_ticks = 5 }`.
    // Clearing the rainbow takes nil.
    if (!got.given("intensity"))
      convert::raise(L, "set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)");
    rainbow = atmosphere::rainbow_of(got.number("intensity"), got.number("ease_ticks"));
  }
  lua_pushboolean(L, ask(L, false, [&](atmosphere::Access& a) { return a.set_rainbow(player, rainbow); }));
  return 1;
}

// The flash's own numbers, read between its colour and its position's numbers.
constexpr fields::Field kFlashNumbers[] = {
    fields::f32("intensity").otherwise(1.0),
    fields::integer<std::uint32_t>("attack_ticks").otherwise(1),
    fields::integer<std::uint32_t>("decay_ticks").otherwise(6),
};
constexpr fields::Field kFlashRadius = fields::f32("radius").otherwise(256.0);

int flash(lua_State* L) {
  constexpr std::string_view fn = "flash";
  convert::arg_table(L, 1, fn);
  // This table stays on the stack until its numbers and domain have been read, well below.
  // Whatever is pushed in between must be popped again, as the colour is, or the later pop would
  // remove the wrong value.
  const int pos =
      fields::read_one(L, 1, fn, fields::table("pos").missing("{ctx} needs a `pos` table")).table();
  atmosphere::FlashRequest r;
  if (const auto colour = fields::read_one(L, 1, fn, fields::table("colour")); colour.given()) {
    r.flash.colour = channels_of(fields::read(L, colour.table(), fn, kColourChannels), {1.0f, 1.0f, 1.0f});
    lua_pop(L, 1);
  }
  const auto numbers = fields::read(L, 1, fn, kFlashNumbers);
  r.flash.intensity = numbers.f32("intensity");
  r.flash.attack_ticks = numbers.integer<std::uint32_t>("attack_ticks");
  r.flash.decay_ticks = numbers.integer<std::uint32_t>("decay_ticks");
  // Read after the flash's own numbers, so when both are wrong the refusal names the flash number
  // first.
  r.pos = fields::read_channels(L, pos, fn, fields::point("pos")).value;
  r.domain = convert::domain_of(L, pos);
  lua_pop(L, 1);  // pos
  r.radius = fields::read_one(L, 1, fn, kFlashRadius).f32();
  r.player = readers::player_field(L, 1, fn);
  // The whole request is cleaned up before ask, so the service receives the sanitised values.
  r = atmosphere::sanitise_flash_request(std::move(r));
  // The argument is evaluated first, so the slot is released before anything is pushed. The 0 is
  // typed as uint32 so that R matches what the service returns.
  lua_pushinteger(L, ask(L, std::uint32_t{0}, [&](atmosphere::Access& a) { return a.flash(r); }));
  return 1;
}

}  // namespace

void install_atmosphere(lua_State* L, int game_idx, const Slots& slots) {
  game_idx = lua_absindex(L, game_idx);
  push_slots(L, slots);
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"set_sky_modifier", set_sky_modifier},
      {"flash", flash},
      {"set_precipitation", set_precipitation},
      {"set_clouds", set_clouds},
  };
  for (const auto& [name, f] : functions) {
    // Each closure uses up one reference to the box, so a copy is pushed for it.
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, f, 1);
    lua_setfield(L, game_idx, name);
  }
  // Takes the last reference to the box, which balances the stack without a pop. That is why
  // set_rainbow stands outside the list: moving it in would leave the box behind.
  lua_pushcclosure(L, set_rainbow, 1);
  lua_setfield(L, game_idx, "set_rainbow");
  // Receives the index already made absolute above, along with the slots themselves and not the
  // box.
  install_lightning(L, game_idx, slots);
}

}  // namespace ostrel_core::script::lua_vm
