#include "script/api/readers.hpp"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <limits>
#include <lua.hpp>

#include "base/num.hpp"
#include "script/api/fields.hpp"
#include "script/lua_vm/convert.hpp"

namespace ostrel_core::script::readers {

std::expected<identity::PlayerUuid, std::string> player_of(std::string_view text, std::string_view fn) {
  auto id = identity::PlayerUuid::from_hex(text);
  if (!id)
    return std::unexpected(fmt::format("{} takes a player UUID in hex, as a hook event reports one", fn));
  return *id;
}

std::expected<std::optional<identity::PlayerUuid>, std::string> player_field(lua_State* L, int t,
                                                                             std::string_view fn) {
  const int type = fields::raw_field(L, t, "player");
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto text = type == LUA_TSTRING || type == LUA_TNUMBER
                  ? convert::to_text(L, -1)
                  : std::expected<std::string, convert::ConvertError>(
                        std::unexpected(convert::mismatch(L, -1, "string")));
  lua_pop(L, 1);
  if (!text) return std::unexpected(fmt::format("{}: bad field `player` ({})", fn, text.error().text));
  auto id = identity::PlayerUuid::from_hex(*text);
  if (!id) {
    return std::unexpected(
        fmt::format("{}: `player` is a player's UUID in hex, not `{}`", fn, convert::valid_utf8(*text)));
  }
  return std::optional(*id);
}

std::expected<std::optional<std::uint64_t>, std::string> entity_id_in(lua_State* L, int t) {
  if (fields::raw_field(L, t, "entity") == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto bits = convert::bits_from_lua(L, -1, "an entity id");
  lua_pop(L, 1);
  if (!bits) return std::unexpected(std::move(bits.error()));
  return std::optional(*bits);
}

namespace {

// Numbers only: a coordinate given as text is a mistake, not a number to coerce.
constexpr fields::Field kBlockAt[] = {
    fields::integer<std::int32_t>("x").needed().strict(),
    fields::integer<std::int32_t>("y").needed().strict(),
    fields::integer<std::int32_t>("z").needed().strict(),
    fields::text("domain"),
};

}  // namespace

BlockAt block_position(lua_State* L, int t, std::string_view fn) {
  const auto got = fields::read(L, t, fn, kBlockAt);
  BlockAt out{got.text("domain"),
              coords::BlockPos{got.integer<std::int32_t>("x"), got.integer<std::int32_t>("y"),
                               got.integer<std::int32_t>("z")}};
  if (out.domain.empty()) out.domain = "overworld";
  return out;
}

std::array<double, 3> point(lua_State* L, int t, std::string_view fn, std::string_view prefix) {
  t = lua_absindex(L, t);
  std::array<double, 3> out{};
  const char* axes[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) {
    fields::raw_field(L, t, axes[a]);
    if (lua_type(L, -1) == LUA_TNUMBER) {
      out[a] = static_cast<double>(lua_tonumber(L, -1));  // the common case
    } else {
      out[a] = fields::number_value(L, -1, fn, fmt::format("{}{}", prefix, axes[a]));
    }
    lua_pop(L, 1);
  }
  return out;
}

bool in_world(const std::array<double, 3>& blocks) {
  constexpr double kLowest = -60000.0;
  constexpr double kPastHighest = 60000.0;  // block 59999 ends here
  for (const double v : blocks) {
    if (!(v >= kLowest && v < kPastHighest)) return false;
  }
  return true;
}

bool in_world(const coords::BlockPos& block) {
  return in_world(std::array<double, 3>{static_cast<double>(block.x), static_cast<double>(block.y),
                                        static_cast<double>(block.z)});
}

std::array<std::uint8_t, 3> tint_bytes(const fields::Channels& tint) {
  std::array<std::uint8_t, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = static_cast<std::uint8_t>(std::min(255.0, std::floor(tint.value[c] * 255.0 + 0.5)));
  }
  return out;
}

void tint_table(lua_State* L, std::uint32_t packed) {
  lua_createtable(L, 0, 3);
  const char* channels[3] = {"r", "g", "b"};
  for (int c = 0; c < 3; ++c) {
    lua_pushnumber(L, static_cast<double>((packed >> (8 * c)) & 0xFF) / 255.0);
    lua_setfield(L, -2, channels[c]);
  }
}

}  // namespace ostrel_core::script::readers
