#pragma once
// The field tables of the weather and sky functions (runtime_atmosphere.cpp,
// runtime_lightning.cpp): colours by name or position, the sky modifier's own fields, the
// rainbow's numbers and the cloud map's layers. Read through the field vocabulary, each refusal
// raised as a Lua error naming the function.
// The engine's own header. Not for use outside core/src/script.
//
// REQUIRES for every function: called on the engine's thread, where a Lua error may be raised.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "script/lua_vm/fields.hpp"

struct lua_State;

namespace ostrel_core::script::lua_vm {

// Three f32 channels: red is `r`, else `[1]`; green `g`, else `[2]`; blue `b`, else `[3]`. Both
// forms of every channel are read, in the order r, [1], g, [2], b, [3], so a value of the wrong
// type under either is the conversion error "{fn}: bad field `sky.r` (...)" (or `sky[1]`).
inline constexpr fields::Field kSkyChannels[] = {
    fields::f32("r").shown_as("sky.r"), fields::f32("1").at(1).shown_as("sky[1]"),
    fields::f32("g").shown_as("sky.g"), fields::f32("2").at(2).shown_as("sky[2]"),
    fields::f32("b").shown_as("sky.b"), fields::f32("3").at(3).shown_as("sky[3]"),
};
inline constexpr fields::Field kColourChannels[] = {
    fields::f32("r").shown_as("colour.r"), fields::f32("1").at(1).shown_as("colour[1]"),
    fields::f32("g").shown_as("colour.g"), fields::f32("2").at(2).shown_as("colour[2]"),
    fields::f32("b").shown_as("colour.b"), fields::f32("3").at(3).shown_as("colour[3]"),
};
// The channels read with one of the tables above: by name, else by position, else the default.
std::array<float, 3> channels_of(const fields::BasicValues<6>& read, const std::array<float, 3>& defaults);

// set_sky_modifier's `stars`: a number (any); another value is refused with
// "game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars".
inline constexpr fields::Field kSkyStars = fields::f32("stars").mismatch_refused().refusal(
    "game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars");
// set_sky_modifier's `light_floor`, read as a field: none when absent or nil; a number from 0 to
// 1 inclusive as given; anything else (outside, NaN, not a number, numeric text) refused with
// "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at".
std::optional<float> light_floor_of(lua_State* L, int t);

// set_rainbow's numbers: an integer or float as a double; any other kind refused with
// "set_rainbow: `{name}` must be a number, not {type}".
inline constexpr std::string_view kRainbowNumber = "set_rainbow: `{field}` must be a number, not {type}";
inline constexpr fields::Field kRainbowFields[] = {
    fields::number("intensity").strict().mismatch_refused().refusal(kRainbowNumber),
    fields::number("ease_ticks").strict().mismatch_refused().refusal(kRainbowNumber),
};

// The cloud map's layers, as `layer` of cloud_layer_of: cover and darkness needed, the others
// optional.
inline constexpr fields::Field kCloudLayers[] = {
    fields::table("cover").shown_as("map.cover").needed(),
    fields::table("darkness").shown_as("map.darkness").needed(),
    fields::table("stratocumulus").shown_as("map.stratocumulus"),
    fields::table("altocumulus").shown_as("map.altocumulus"),
    fields::table("cumulonimbus").shown_as("map.cumulonimbus"),
};

// The cloud map layer `layer` (one of kCloudLayers) of the `map` table at `t`, one byte per value
// (see atmosphere::cloud_share_byte). Its raw length is compared with size * size before any
// value is read: "set_clouds: `map.{name}` holds {n} values for a {size} x {size} grid, which
// wants {n}". An absent optional layer is empty.
std::vector<std::uint8_t> cloud_layer_of(lua_State* L, int t, const fields::Field& layer, std::uint8_t size);

}  // namespace ostrel_core::script::lua_vm
