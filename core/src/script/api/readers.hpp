#pragma once
// What the runtime `game` functions share in reading their arguments: players named by text,
// block positions, tints. Tables are read through the field vocabulary (script/lua_vm/fields.hpp);
// its kinds read players (`player`), entity ids (`bits`) and points (`point`) in a field table.
// The engine's own header: not for use outside core/src/script.
//
// REQUIRES for every function taking a lua_State: called on the engine's thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "identity/identity.hpp"
#include "script/lua_vm/fields.hpp"
#include "world/coords.hpp"

struct lua_State;

namespace ostrel_core::script::readers {

// A player named by 64 hexadecimal digits (either case). Refused with "{fn} takes a player UUID
// in hex, as a hook event reports one"; `fn` is the caller's name as it shows itself
// ("looking_at", "game.mount").
std::expected<identity::PlayerUuid, std::string> player_of(std::string_view text, std::string_view fn);

// The optional `player` field of the table at `t`, read as the vocabulary's player field: absent
// or nil gives none; a text that is not a player id is refused with "{fn}: `player` is a
// player's UUID in hex, not `{text}`"; any other value with the conversion error
// "{fn}: bad field `player` (expected string, got {type})". Raises its refusal.
std::optional<identity::PlayerUuid> player_field(lua_State* L, int t, std::string_view fn);

// The optional `entity` field of the table at `t`, read as a bits field: absent or nil gives
// none, anything else is read by convert::bits_from_lua as "an entity id". Raises its refusal.
std::optional<std::uint64_t> entity_id_in(lua_State* L, int t);

// A block position: the table at `t` with the whole block coordinates `x`, `y`, `z` (numbers
// only: a float is cut toward zero; NaN, text and anything outside the signed 32-bit range are
// refused) and the optional `domain` (absent or empty: "overworld"). Read in that order;
// refusals are raised as "{fn}: bad field `x` ({why})" (`domain` too, when not text).
struct BlockAt {
  std::string domain;
  coords::BlockPos pos;
};
BlockAt block_position(lua_State* L, int t, std::string_view fn);

// Whether each coordinate of a point in blocks lies in one of the world's blocks (NaN does not),
// coords::in_world for a point: block 59999 holds 59999.5.
bool in_world(const std::array<double, 3>& blocks);

// The tint of `set_entity`, the table at `t`: the optional numbers `r`, `g`, `b`, each 1 when
// absent, as bytes min(255, floor(v * 255 + 0.5)). Read as a colour of number channels: a value
// outside 0..=1, not finite or not a number (text included) is refused with
// "set_entity: tint.{channel} must be 0..=1, got {value}". Raises its refusal.
std::array<std::uint8_t, 3> tint_bytes(lua_State* L, int t);

// Pushes the table { r, g, b } of a packed tint (r the low byte), each channel its byte / 255.
void tint_table(lua_State* L, std::uint32_t packed);

}  // namespace ostrel_core::script::readers
