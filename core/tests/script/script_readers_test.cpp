// The argument readers the runtime functions share, and the hexadecimal form of 32-byte ids.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <lua5.4/lua.hpp>
#include <string>
#include <variant>

#include "base/num.hpp"
#include "base/text.hpp"
#include "script/api/readers.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script::readers {
namespace {

// Pushes the value of the Lua expression `expr`.
void push(lua_State* L, const std::string& expr) {
  // Prefixing `return` turns the bare expression into a chunk whose single result the call below
  // leaves on the stack.
  const std::string code = "return " + expr;
  // A failed ASSERT leaves only this function, not the test that called it, so the expression is
  // printed to show which case broke.
  ASSERT_EQ(luaL_loadstring(L, code.c_str()), LUA_OK) << expr;
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << expr;
}

// 64 digits, the length of 32 bytes in hex. The mixed case and the different last digit show that
// reading accepts capitals, keeps the final digit and writes it all back in lower case.
const std::string kUpper = std::string(63, 'A') + "b";

TEST(Readers, OneTableOfEveryReader) {
  auto vm = test::make_engine();
  lua_State* L = vm.state();
  // What each reader answers, as text: the value, "none" or the error.
  struct Case {
    const char* reader;
    std::string arg;
    std::string want;
  };
  // Entity ids are unsigned 64-bit values carried in Lua's signed integers, so -1 reads as 2^64 -
  // 1. Floats count only when whole and in range: `2^63` is a float in Lua and passes, while
  // `2^64` is refused. Tint channels scale by 255 and round, so 0.5 gives 127.5 and then 128; a
  // missing channel counts as 1 and gives 255. Numeric text is accepted for a tint but not for an
  // entity id.
  const Case cases[] = {
      {"entity", "{ entity = -1 }", "18446744073709551615"},
      {"entity", "{ entity = 2.0 }", "2"},
      {"entity", "{ entity = 2^63 }", "9223372036854775808"},
      {"entity", "{ entity = 1.5 }", "an entity id must be a whole number, not 1.5"},
      {"entity", "{ entity = -0.0 }", "an entity id must be a whole number, not -0"},
      {"entity", "{ entity = -1.0 }", "an entity id must be an integer, not number"},
      {"entity", "{ entity = 2^64 }", "an entity id must be an integer, not number"},
      {"entity", "{ entity = 0/0 }", "an entity id must be an integer, not number"},
      {"entity", "{ entity = '5' }", "an entity id must be an integer, not string"},
      {"entity", "{ entity = true }", "an entity id must be an integer, not boolean"},
      {"entity", "{}", "none"},
      {"looking_at", "'" + std::string(63, 'a') + "'",
       "looking_at takes a player UUID in hex, as a hook event reports one"},
      {"looking_at", "'" + std::string(65, 'a') + "'",
       "looking_at takes a player UUID in hex, as a hook event reports one"},
      {"looking_at", "'" + std::string(63, 'a') + "g'",
       "looking_at takes a player UUID in hex, as a hook event reports one"},
      {"game.mount", "'g'", "game.mount takes a player UUID in hex, as a hook event reports one"},
      {"looking_at", "'" + kUpper + "'", std::string(62, 'a') + "ab"},
      {"domain", "{}", "overworld"},
      {"domain", "{ domain = '' }", "overworld"},
      {"domain", "{ domain = 'dun/a' }", "dun/a"},
      {"tint", "{}", "255 255 255"},
      {"tint", "{ r = 0.5, g = 0, b = 1 }", "128 0 255"},
      {"tint", "{ g = 1.5 }", "set_entity: tint.g must be 0..=1, got 1.5"},
      {"tint", "{ r = 0/0 }", "set_entity: tint.r must be 0..=1, got NaN"},
      {"tint", "{ b = -0.001 }", "set_entity: tint.b must be 0..=1, got -0.001"},
      {"tint", "{ b = 'x' }", "set_entity: tint.b must be 0..=1, got string"},
      {"tint", "{ r = '0.5', b = '0' }", "128 255 0"},
      {"player", "{ player = 'abc' }", "play_sound: `player` is a player's UUID in hex, not `abc`"},
      {"player", "{ player = {} }", "play_sound: bad field `player` (expected string, got table)"},
      {"player", "{ player = '" + kUpper + "' }", std::string(62, 'a') + "ab"},
      {"player", "{}", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.arg);
    const int top = lua_gettop(L);
    push(L, c.arg);
    const std::string reader = c.reader;
    // Filled through the reference capture in `read`, or from the Lua error message when the
    // reader raises.
    std::string got;
    // The field readers raise their refusals: each case is read in a protected call.
    const auto read = [&](lua_State* s) {
      if (reader == "entity") {
        const auto v = entity_id_in(s, 1);
        got = v ? std::to_string(*v) : "none";
      } else if (reader == "domain") {
        got = convert::domain_of(s, 1);
      } else if (reader == "tint") {
        const auto v = tint_bytes(s, 1);
        got = fmt::format("{} {} {}", v[0], v[1], v[2]);
      } else if (reader == "player") {
        const auto v = player_field(s, 1, "play_sound");
        got = v ? v->to_hex() : "none";
      } else {
        // This reader returns its refusal as a value instead of raising it, and puts the name it
        // is given at the front of the text. That is why `looking_at` and `game.mount` share this
        // branch.
        auto v = player_of(lua_tostring(s, 1), reader);
        got = !v ? v.error() : v->to_hex();
      }
    };
    // Lua takes a plain function pointer, which a capturing lambda cannot become. This captureless
    // one receives the address of `read` as its second argument and calls through it.
    lua_pushcfunction(L, [](lua_State* s) -> int {
      (*static_cast<decltype(read)*>(lua_touserdata(s, 2)))(s);
      return 0;
    });
    // The value was pushed before the function, but lua_pcall wants the function below its
    // arguments. After the swap the value is argument 1, where the readers look for it, and the
    // pointer becomes argument 2.
    lua_insert(L, -2);
    lua_pushlightuserdata(L, const_cast<void*>(static_cast<const void*>(&read)));
    // The message is copied into `got` while it is still on the stack; the lua_settop below drops
    // it.
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) got = lua_tostring(L, -1);
    EXPECT_EQ(got, c.want);
    lua_settop(L, top);
  }
}

TEST(Readers, TintTableSpreadsThePackedBytes) {
  auto vm = test::make_engine();
  lua_State* L = vm.state();
  tint_table(L, 0xFF8000);  // r 0, g 128, b 255
  const std::pair<const char*, double> want[] = {{"r", 0.0}, {"g", 128.0 / 255.0}, {"b", 1.0}};
  for (const auto& [key, value] : want) {
    // The field lands on top of the table, so the pop at the end of each round is what keeps the
    // table at -1 for the next key.
    lua_getfield(L, -1, key);
    EXPECT_EQ(lua_tonumber(L, -1), value) << key;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
}

// A point is in the world exactly when the block holding it is.
TEST(Readers, APointIsInTheWorldWhenItsBlockIs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Point {
    std::array<double, 3> at;
    bool in;
  };
  // The range is half open: -60000 is inside and 60000 is outside. Flooring decides near the
  // edges, so 59999.999 falls in block 59999 and is in, while -60000.001 falls in block -60001 and
  // is out.
  const Point kPoints[] = {{{-60000.0, 0.0, 0.0}, true},    {{59999.999, 0.0, 0.0}, true},
                           {{0.0, -60000.001, 0.0}, false}, {{0.0, 0.0, 60000.0}, false},
                           {{nan, 0.0, 0.0}, false},        {{0.0, -inf, 0.0}, false},
                           {{0.0, 0.0, 1e300}, false}};
  for (const auto& p : kPoints) {
    SCOPED_TRACE(testing::PrintToString(p.at));
    EXPECT_EQ(in_world(p.at), p.in);
    // NaN and infinity have no block to compare with. 1e300 is finite and does get here, though
    // its floor does not fit 32 bits; its block must still come out as outside.
    if (std::isfinite(p.at[0]) && std::isfinite(p.at[1]) && std::isfinite(p.at[2])) {
      const coords::BlockPos block{num::saturate_floor<std::int32_t>(p.at[0]),
                                   num::saturate_floor<std::int32_t>(p.at[1]),
                                   num::saturate_floor<std::int32_t>(p.at[2])};
      EXPECT_EQ(coords::in_world(block), p.in);
    }
  }
}

TEST(HexBytes, TwoLowerCaseDigitsPerByteHighFirst) {
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(text::hex_bytes(bytes), std::string(64, '0'));
  bytes[0] = 0xAB;
  // A value below 16 shows that the leading zero is kept: 0x0F must give `0f`, or the text would
  // be shorter than 64 digits.
  bytes[31] = 0x0F;
  const std::string hex = text::hex_bytes(bytes);
  EXPECT_EQ(hex.substr(0, 2), "ab");
  EXPECT_EQ(hex.substr(62), "0f");
  // Player ids read back from their text.
  identity::PlayerUuid id{bytes};
  EXPECT_EQ(id.to_hex(), hex);
  EXPECT_EQ(identity::PlayerUuid::from_hex(hex)->bytes, bytes);
}

}  // namespace
}  // namespace ostrel_core::script::readers
