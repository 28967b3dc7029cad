/*
 * Reads colours, the light floor and cloud map layers from Lua tables into plain C++ values.
 * Channels come from fields already read, while the other two functions read the Lua stack
 * themselves. A missing optional value becomes a default, an empty optional or an empty vector.
 */
#include "script/api/atmosphere_readers.hpp"

#include <fmt/format.h>

#include <lua.hpp>
#include <string>

#include "presentation/atmosphere.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm {

// Each channel is settled alone, so forms can mix: {r = 0.2, 0.5, 0.6} gives red 0.2, as the name
// beats [1], green 0.6 from [2], and the default blue.
std::array<float, 3> channels_of(const fields::BasicValues<6>& read, const std::array<float, 3>& defaults) {
  // Both tables name their channels alike: r, 1, g, 2, b, 3.
  constexpr std::string_view kNamed[3] = {"r", "g", "b"};
  constexpr std::string_view kPlaced[3] = {"1", "2", "3"};
  std::array<float, 3> out = defaults;
  for (std::size_t i = 0; i < 3; ++i) {
    if (read.given(kNamed[i])) {
      out[i] = read.f32(kNamed[i]);
    } else if (read.given(kPlaced[i])) {
      out[i] = read.f32(kPlaced[i]);
    }
  }
  return out;
}

std::optional<float> light_floor_of(lua_State* L, int t) {
  constexpr fields::Field kLightFloor =
      fields::number("light_floor")
          .strict()
          .within(0.0, 1.0)
          .mismatch_refused()
          .refusal(
              "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at");
  const auto v = fields::read_one(L, t, "set_sky_modifier", kLightFloor);
  // Absence stays distinct from a given floor of 0.
  if (!v.given()) return std::nullopt;
  return static_cast<float>(v.number());
}

std::vector<std::uint8_t> cloud_layer_of(lua_State* L, int t, const fields::Field& layer, std::uint8_t size) {
  constexpr std::string_view fn = "set_clouds";
  std::vector<std::uint8_t> out;
  const auto given = fields::read_one(L, t, fn, layer);
  if (!given.given()) return out;
  const int list = given.table();
  // The length first: a layer of a million values is refused without walking it.
  const std::size_t got = lua_rawlen(L, list);
  // A size of 16 wants 256 values; a size of 0 accepts only an empty list.
  const std::size_t wanted = std::size_t{size} * size;
  if (got != wanted) {
    convert::raise(L, fmt::format("set_clouds: `{}` holds {} values for a {} x {} grid, which wants {}",
                                  layer.shown(), got, size, size, wanted));
  }
  out.reserve(wanted);
  // Needed, because the raw length of a Lua table with nil holes can still equal the wanted count.
  const fields::Field value = fields::f32(layer.shown()).needed();
  for (std::size_t i = 1; i <= wanted; ++i) {
    const auto v = fields::read_one(L, list, fn, value.at(static_cast<std::int64_t>(i)));
    out.push_back(atmosphere::cloud_share_byte(v.f32()));
  }
  // Takes the layer's table off the stack, which had to stay there while its values were read.
  lua_pop(L, 1);
  return out;
}

}  // namespace ostrel_core::script::lua_vm
