/*
 * Reads the arguments that several `game` functions have in common: players, entity ids, block
 * positions and tints. Most take a table apart through the field reader and hand back plain
 * values, raising a Lua error on bad input; the player text reader returns its error for the
 * caller to raise. One function goes the other way and builds a Lua table from a packed tint.
 */
#include "script/api/readers.hpp"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <limits>
#include <lua.hpp>

#include "base/num.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"
#include "world/overworld.hpp"

namespace ostrel_core::script::readers {

std::expected<identity::PlayerUuid, std::string> player_of(std::string_view text, std::string_view fn) {
  auto id = identity::PlayerUuid::from_hex(text);
  if (!id)
    return std::unexpected(fmt::format("{} takes a player UUID in hex, as a hook event reports one", fn));
  return *id;
}

std::optional<identity::PlayerUuid> player_field(lua_State* L, int t, std::string_view fn) {
  const auto v = fields::read_one(L, t, fn, fields::player("player"));
  if (!v.given()) return std::nullopt;
  return v.player();
}

std::optional<std::uint64_t> entity_id_in(lua_State* L, int t) {
  const auto v = fields::read_one(L, t, "entity_id_in", fields::bits("entity", "an entity id"));
  if (!v.given()) return std::nullopt;
  return v.bits();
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
  // An empty text also stands for an absent domain, so both end up in the overworld.
  if (out.domain.empty()) out.domain = domain::kOverworld;
  return out;
}

bool in_world(const std::array<double, 3>& blocks) {
  constexpr double kLowest = coords::kLowestBlock;
  constexpr double kPastHighest = coords::kHighestBlock + 1.0;  // where the highest block ends
  for (const double v : blocks) {
    // The comparison is negated as a whole so that NaN, which fails both halves, counts as
    // outside.
    if (!(v >= kLowest && v < kPastHighest)) return false;
  }
  return true;
}

std::array<std::uint8_t, 3> tint_bytes(lua_State* L, int t) {
  // A channel given as numeric text is that number, as elsewhere.
  constexpr fields::Field kTint =
      fields::colour("tint").number_channels(0.0, 1.0).otherwise(1.0).channel_mismatch_refused().refusal(
          "{ctx}: {field} must be 0..=1, got {got}");
  const fields::Channels tint = fields::read_channels(L, t, "set_entity", kTint);
  std::array<std::uint8_t, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Adding 0.5 before the floor rounds to the nearest byte: 0.5 gives 127.5, then 128. The field
    // has already refused values outside 0..=1, so the cast stays within a byte.
    out[c] = static_cast<std::uint8_t>(std::min(255.0, std::floor(tint.value[c] * 255.0 + 0.5)));
  }
  return out;
}

void tint_table(lua_State* L, std::uint32_t packed) {
  lua_createtable(L, 0, 3);
  const char* channels[3] = {"r", "g", "b"};
  for (int c = 0; c < 3; ++c) {
    // Each channel sits eight bits above the last: 0x00FF00 gives r 0, g 1, b 0. The finished
    // table stays on top of the stack for the caller.
    lua_pushnumber(L, static_cast<double>((packed >> (8 * c)) & 0xFF) / 255.0);
    lua_setfield(L, -2, channels[c]);
  }
}

}  // namespace ostrel_core::script::readers
