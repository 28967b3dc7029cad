// The field-reading vocabulary of the `game` functions: each kind's conversion, defaults, ranges,
// the three ways a wrong type is met, refusal texts and the order refusals come in.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <lua5.4/lua.hpp>

#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script {
namespace {

using test::make_engine;

// Evaluates `table` (a Lua expression) and runs `read` on it in a protected call; answers ""
// or the refusal raised.
std::string with_table(lua_vm::LuaVm& vm, const std::string& table,
                       const std::function<void(lua_State*)>& read) {
  // Leaves the Lua stack as it found it on each path. A table expression that does not compile or
  // run gives "<bad table>", a text no case expects, so a typing mistake in a test cannot pass for
  // a refusal or a success.
  lua_State* L = vm.state();
  const std::string chunk = "return " + table;
  // Whichever of the two calls fails, it leaves one error value on the stack, and the pop below
  // removes it. On success the evaluated table stays there.
  if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    return "<bad table>";
  }
  // A C function for Lua cannot capture anything, so the address of `read` travels in this struct
  // as a light userdata. The struct lives in this frame, which outlasts the protected call.
  struct Call {
    const std::function<void(lua_State*)>* read;
  } call{&read};
  // A refusal is raised as a Lua error, and outside a protected call that would abort the program;
  // running `read` inside this function lets lua_pcall catch it.
  lua_pushcfunction(L, [](lua_State* s) -> int {
    auto* c = static_cast<Call*>(lua_touserdata(s, 2));
    // The pointer has been taken, so its slot is dropped: `read` starts with the table at index 1
    // and nothing above it. Tests that check lua_gettop rely on this.
    lua_settop(s, 1);
    (*c->read)(s);
    return 0;
  });
  // The function was pushed above the table but must lie below its arguments. The insert turns
  // table, function into function, table, and the light userdata then follows as the second
  // argument.
  lua_insert(L, -2);
  lua_pushlightuserdata(L, &call);
  std::string out;
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
    // The text is copied before the pop, because Lua may free a string once it is off the stack.
    out = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  return out;
}

// The context that `{ctx}` stands for in a refusal, and that the built-in conversion errors begin
// with.
constexpr std::string_view kCtx = "register_thing(\"m:x\")";

TEST(Fields, EachKindConvertsOrTakesItsDefault) {
  static constexpr std::string_view kShapes[] = {"round", "square"};
  // One field for each kind, all with defaults, so an empty table is a valid input and must read
  // back as the defaults alone.
  static constexpr fields::Field kFields[] = {
      fields::text("name").otherwise("nameless"),
      fields::number("weight").otherwise(2.5),
      fields::f32("scale").otherwise(1.0),
      fields::integer<std::uint8_t>("level").otherwise(3),
      fields::whole("count", 0, 100).otherwise(7),
      fields::boolean("solid").otherwise(true),
      fields::text("shape").otherwise("round").one_of(kShapes),
  };
  auto vm = make_engine();
  struct Case {
    const char* table;
    const char* want;  // name|weight|scale|level|count|solid|shape
  };
  // The second row converts: the number 7 becomes text, '0.5' and '12' become numbers, and 2.9 is
  // cut to 2. In the third, 1e39 is too large for a float and becomes inf, -0.5 is cut to 0 and so
  // fits an unsigned byte, 100.0 passes as whole at the inclusive upper end, and solid = 0 is
  // true, since in Lua only nil and false are false. The last shows that NaN passes where no range
  // is set.
  const Case cases[] = {
      {"{}", "nameless|2.5|1|3|7|1|round"},
      {"{name = 7, weight = '0.5', scale = 0.1, level = 2.9, count = '12', solid = false}",
       "7|0.5|0.1|2|12|0|round"},
      {"{name = 'n', scale = 1e39, level = -0.5, count = 100.0, solid = 0, shape = 'square'}",
       "n|2.5|inf|0|100|1|square"},
      {"{weight = 0/0, scale = 0/0}", "nameless|NaN|NaN|3|7|1|round"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::string got;
    EXPECT_EQ(with_table(vm, c.table,
                         [&](lua_State* L) {
                           // All fields are read in one pass, and the values are then asked for by
                           // name with the accessor of their kind. An error on the way would end
                           // the lambda before `got` is set.
                           const auto v = fields::read(L, 1, kCtx, kFields);
                           got = v.text("name") + "|" + num::format_number(v.number("weight")) + "|" +
                                 num::format_number(v.f32("scale")) + "|" +
                                 std::to_string(v.integer<std::uint8_t>("level")) + "|" +
                                 std::to_string(v.integer<std::int64_t>("count")) + "|" +
                                 (v.boolean("solid") ? "1" : "0") + "|" + v.text("shape");
                         }),
              "");
    EXPECT_EQ(got, c.want);
  }
}

TEST(Fields, WrongTypesRangesAndRefusalTexts) {
  static constexpr std::string_view kShapes[] = {"round", "square"};
  auto vm = make_engine();
  // `want` is the whole refusal text, or an empty string where the reading must succeed.
  struct Case {
    const char* name;
    fields::Field field;
    const char* table;
    const char* want;
  };
  // In a refusal {got} is the value when a range or a choice failed, such as 2.5, but the type's
  // name when the type was wrong, as in "got string" for 'many'. `whole` refuses 2.5 where
  // `integer` would cut it. The ignored 'big' falls back to 4.0, which passes the range. Both inf
  // and NaN count as outside a range, even one with no upper end. The last row would raise 'ran'
  // if the table were read through its metatable; a raw read finds the field absent.
  const Case cases[] = {
      {"conversion_error", fields::number("weight"), "{weight = {}}",
       "register_thing(\"m:x\"): bad field `weight` (expected number, got table)"},
      {"conversion_error_of_the_type", fields::integer<std::uint8_t>("level"), "{level = 300}",
       "register_thing(\"m:x\"): bad field `level` (300 is out of range for an unsigned 8-bit "
       "integer)"},
      {"refused_like_out_of_range",
       fields::whole("count", 1, 9).mismatch_refused().refusal("{ctx}: count is {lo}..={hi}, got {got}"),
       "{count = 'many'}", "register_thing(\"m:x\"): count is 1..=9, got string"},
      {"fraction_is_not_whole", fields::whole("count", 1, 9).refusal("{field} {got}"), "{count = 2.5}",
       "count 2.5"},
      {"ignored_reads_as_default",
       fields::f32("scale").otherwise(4.0).mismatch_ignored().above(0.0).refusal("{got}"), "{scale = 'big'}",
       ""},
      {"open_lower_end", fields::f32("scale").above(0.0).refusal("{field} must be positive, got {got}"),
       "{scale = 0}", "scale must be positive, got 0"},
      {"f32_shows_the_rounded_value", fields::f32("scale").within(0.0, 0.1).refusal("{got}"), "{scale = 0.2}",
       "0.2"},
      {"infinity_is_outside_at_least", fields::f32("hard").at_least(0.0).refusal("{got}"), "{hard = 1/0}",
       "inf"},
      {"nan_is_outside_a_range", fields::number("w").within(0.0, 1.0).refusal("{got}"), "{w = 0/0}", "NaN"},
      {"integer_range", fields::integer<std::uint8_t>("level", 0, 15).refusal("{field} {got} > {hi}"),
       "{level = 16}", "level 16 > 15"},
      {"choices", fields::text("shape").one_of(kShapes).refusal("no shape `{got}`"), "{shape = 'cone'}",
       "no shape `cone`"},
      {"needed_without_text", fields::text("id").needed(), "{}",
       "register_thing(\"m:x\"): bad field `id` (expected string, got nil)"},
      {"needed_with_text", fields::text("id").needed().refusal("{ctx}: needs an `{field}`"), "{}",
       "register_thing(\"m:x\"): needs an `id`"},
      {"label_in_place_of_the_key",
       fields::number("depth").shown_as("flicker.depth").within(0.0, 1.0).refusal("{field}={got}"),
       "{depth = 2}", "flicker.depth=2"},
      {"colour_channel_range",
       fields::colour("color").whole_channels(0, 255).refusal("{field} is 0..={hi}, got {got}"),
       "{color = {r = 1, g = 256}}", "color.g is 0..=255, got 256"},
      {"colour_channel_of_the_wrong_type",
       fields::colour("color").whole_channels(0, 255).channel_mismatch_refused().refusal("{field}: {got}"),
       "{color = {b = true}}", "color.b: boolean"},
      {"colour_itself_of_the_wrong_type", fields::colour("color").whole_channels(0, 255), "{color = 5}",
       "register_thing(\"m:x\"): bad field `color` (expected table, got integer)"},
      {"metamethods_do_not_run", fields::number("w").needed().refusal("absent"),
       "setmetatable({}, {__index = function() error('ran') end})", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are thrown away, as only the refusal counts here; the reading itself does all the
    // checks.
    EXPECT_EQ(with_table(vm, c.table, [&](lua_State* L) { (void)fields::read_one(L, 1, kCtx, c.field); }),
              c.want);
  }
}

TEST(Fields, ElementsStrictKindsPointsIdsAndPlayers) {
  // 63 letters A and a lower-case b are 64 hex digits. The UUID is printed in lower case, so the
  // expected text is 62 letters a followed by "ab".
  const std::string upper = std::string(63, 'A') + "b";
  // The `missing` text covers both an absent `time` and one of the wrong type, as the rows {} and
  // {time = {}} show. The `refusal` text is left for a real number outside 0 to 1.
  constexpr fields::Field kTime = fields::f32("time")
                                      .within(0.0, 1.0)
                                      .missing("{ctx}: every keyframe needs a `time`")
                                      .mismatch_refused()
                                      .refusal("{ctx}: time is {lo}..={hi}, got {got}");
  auto vm = make_engine();
  // The texts are std::string rather than plain pointers because the player row builds its table
  // and its result by concatenation.
  struct Case {
    const char* name;
    fields::Field field;
    std::string table;
    std::string want;  // the refusal, or what was read
  };
  // The strict rows take no text for a number and no number for text, yet a strict integer still
  // cuts -2.5 to -2. An entity id of -1 is the same 64 bits as 18446744073709551615. The `\255`
  // byte is not valid UTF-8 and shows in the player refusal as the three-byte replacement
  // character. 9007199254740993 is 2^53 + 1, which a double cannot hold: the number reads as
  // ...992, while the Lua integer beside it stays exact.
  const Case cases[] = {
      {"element_read", fields::number("tags").at(2), "{5, 6.5}", "6.5"},
      {"element_shows_its_index", fields::number("map.cover").at(2), "{5, 'x'}",
       "register_thing(\"m:x\"): bad field `map.cover[2]` (expected number, got string)"},
      {"element_label_stands_alone", fields::number("tint").at(2).shown_as("grade.tint"), "{5, {}}",
       "register_thing(\"m:x\"): bad field `grade.tint` (expected number, got table)"},
      {"index_in_a_refusal",
       fields::table("block").at(3).mismatch_refused().refusal("{ctx}: bad block {index} ({why})"),
       "{{}, {}, 4}", "register_thing(\"m:x\"): bad block 3 (expected table, got integer)"},
      {"strict_integer_takes_no_text", fields::integer<std::int32_t>("x").strict(), "{x = '5'}",
       "register_thing(\"m:x\"): bad field `x` (expected integer, got string)"},
      {"strict_integer_cuts_a_float", fields::integer<std::int32_t>("x").strict(), "{x = -2.5}", "-2"},
      {"strict_boolean_ignored", fields::boolean("fly").strict().mismatch_ignored().otherwise(true),
       "{fly = 0}", "1"},
      {"strict_text_takes_no_number", fields::text("id").strict().mismatch_ignored(), "{id = 5}", "none"},
      {"utf8_text", fields::text("sound").utf8(), "{sound = 'a\\255'}",
       "register_thing(\"m:x\"): bad field `sound` (expected UTF-8 text, got bytes that are not)"},
      {"point", fields::point("pos"), "{pos = {x = 1, y = '2', z = 0/0}}", "1 2 NaN"},
      {"point_needs_each_axis", fields::point("pos"), "{pos = {x = 1, z = 2}}",
       "register_thing(\"m:x\"): bad field `pos.y` (expected number, got nil)"},
      {"point_needs_a_table", fields::point("pos").needed(), "{}",
       "register_thing(\"m:x\"): bad field `pos` (expected table, got nil)"},
      {"point_axes_optional", fields::point("seat").axes_optional(), "{seat = {y = 2}}", "0 2 0"},
      {"point_of_two_axes", fields::point("walk").axes_named(fields::kXz).f32_channels(),
       "{walk = {x = 0.1, z = {}}}",
       "register_thing(\"m:x\"): bad field `walk.z` (expected number, got table)"},
      {"entity_id", fields::bits("entity", "an entity id"), "{entity = -1}", "18446744073709551615"},
      {"entity_id_refused", fields::bits("entity", "an entity id"), "{entity = 1.5}",
       "an entity id must be a whole number, not 1.5"},
      {"entity_id_needed", fields::bits("entity", "an entity id").needed(), "{}",
       "an entity id must be an integer, not nil"},
      {"player", fields::player("player"), "{player = '" + upper + "'}", std::string(62, 'a') + "ab"},
      {"player_refused", fields::player("player"), "{player = 'abc\\255'}",
       "register_thing(\"m:x\"): `player` is a player's UUID in hex, not `abc\xEF\xBF\xBD`"},
      {"player_of_the_wrong_type", fields::player("player"), "{player = {}}",
       "register_thing(\"m:x\"): bad field `player` (expected string, got table)"},
      {"userdata_of_the_wrong_type", fields::userdata("take"), "{take = {}}",
       "register_thing(\"m:x\"): bad field `take` (expected userdata, got table)"},
      {"any_value", fields::any("tint"), "{tint = false}", "given boolean"},
      {"read_through_the_metatable", fields::number("w").through_metatable(),
       "setmetatable({}, {__index = function() return 0.5 end})", "0.5"},
      {"missing_absent", kTime, "{}", "register_thing(\"m:x\"): every keyframe needs a `time`"},
      {"missing_mistyped", kTime, "{time = {}}", "register_thing(\"m:x\"): every keyframe needs a `time`"},
      {"missing_apart_from_the_range", kTime, "{time = 2}", "register_thing(\"m:x\"): time is 0..=1, got 2"},
      {"lua_integer_kept_exactly", fields::number("x"), "{x = 9007199254740993}",
       "9007199254740992 9007199254740993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // The lambda runs inside the protected call. If the read raises, the switch is not reached and
    // `got` stays empty.
    const std::string raised = with_table(vm, c.table, [&](lua_State* L) {
      const auto v = fields::read_one(L, 1, kCtx, c.field);
      // The values have to be asked for with the accessor of the field's kind, so the case's own
      // field picks the branch.
      switch (c.field.kind) {
        case fields::Kind::Number:
          got = num::format_number(v.number());
          // The exact integer is there when the Lua value was an integer, so a row with 6.5 or 0.5
          // prints one number and the 2^53 + 1 row prints two.
          if (auto i = v.lua_integer()) got += " " + std::to_string(*i);
          break;
        case fields::Kind::Integer:
          got = std::to_string(v.integer<std::int32_t>());
          break;
        case fields::Kind::Boolean:
          got = v.boolean() ? "1" : "0";
          break;
        case fields::Kind::Text:
          // text_if gives an empty optional for an absent value, so an ignored mismatch without a
          // default shows as "none".
          got = v.text_if().value_or("none");
          break;
        case fields::Kind::Point:
          // Prints three axes with single spaces between them; an optional axis that was left out
          // shows as 0, as in "0 2 0".
          for (std::size_t i = 0; i < 3; ++i) {
            got += (i == 0 ? "" : " ") + num::format_number(v.point()[i]);
          }
          break;
        case fields::Kind::Bits:
          got = std::to_string(v.bits());
          break;
        case fields::Kind::Player:
          got = v.player().to_hex();
          break;
        case fields::Kind::Any:
          // A field of any type counts as given even when it holds false, which is why the row
          // expects "given boolean" and not "absent".
          got = std::string(v.given() ? "given " : "absent ") + lua_typename(L, v.type());
          break;
        // The remaining kinds in the list, table and userdata, occur in rows that are refused, so
        // there is nothing to print for them.
        default:
          break;
      }
    });
    // A refusal wins over what was read. An unexpected refusal therefore shows its text in the
    // failure message instead of an empty value.
    EXPECT_EQ(raised.empty() ? got : raised, c.want);
  }
}

// A value on the stack read as a field: an argument, or a key met in a traversal. The reading
// leaves the stack as it was, but for a table given, pushed again.
TEST(Fields, ValuesOnTheStackReadAsFields) {
  auto vm = make_engine();
  EXPECT_EQ(with_table(vm, "{[7] = true}",
                       [&](lua_State* L) {
                         // The stack now holds the table at 1 and the key 7 at 2, as in the middle
                         // of a traversal.
                         lua_pushinteger(L, 7);
                         // The text must come from a copy of the key. lua_tolstring changes a
                         // number into a string in place, and lua_next is confused when that
                         // happens to the key it is to go on from.
                         const auto key = fields::read_value(L, -1, kCtx, fields::text("drops"));
                         EXPECT_EQ(key.text(), "7");
                         EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER);  // the key itself is unchanged
                         lua_pushnil(L);
                         // A nil on the stack is an absent field, not a type error.
                         EXPECT_FALSE(fields::read_value(L, -1, kCtx, fields::text("x")).given());
                         lua_pop(L, 1);
                         // A table that was given is pushed again, here at index 3 above the key,
                         // and table() answers that index so that the caller can read from it. The
                         // last call in this lambda then asks for text at index 1 and raises the
                         // refusal the test expects.
                         const auto t = fields::read_value(L, 1, kCtx, fields::table("t"));
                         EXPECT_EQ(t.table(), 3);
                         EXPECT_EQ(lua_gettop(L), 3);
                         (void)fields::read_value(L, 1, kCtx, fields::text("lines"));
                       }),
            "register_thing(\"m:x\"): bad field `lines` (expected string, got table)");
}

TEST(Fields, ColoursByNameOrPositionAndTheirDefaults) {
  // The default of 0.5 applies to each channel by itself, so a colour may be given in part.
  constexpr fields::Field kFog = fields::colour("fog").f32_channels(0.0, 1.0).otherwise(0.5).positions_too();
  auto vm = make_engine();
  struct Case {
    const char* table;
    const char* want;
  };
  // In the last row the elements are 1 = 0.1 and 2 = 0.3. Red comes from element 1, green is named
  // and so 0.9 wins over element 2, and blue has neither a name nor an element 3 and takes 0.5.
  // The letters after the numbers mark the channels that were given; a dash marks a default.
  const Case cases[] = {
      {"{}", "0.5 0.5 0.5 ---"},
      {"{fog = {r = 0.1, b = 0.3}}", "0.1 0.5 0.3 r-b"},
      {"{fog = {0.1, 0.2, 0.3}}", "0.1 0.2 0.3 rgb"},
      {"{fog = {0.1, g = 0.9, 0.3}}", "0.1 0.9 0.5 rg-"},  // 0.3 is element 2, not 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::string got;
    EXPECT_EQ(with_table(vm, c.table,
                         [&](lua_State* L) {
                           const auto values = fields::read_one(L, 1, kCtx, kFog);
                           // `ch` refers into `values`, so `values` is kept in a variable of its
                           // own for as long as the channels are read.
                           const auto& ch = values.colour("fog");
                           for (std::size_t i = 0; i < 3; ++i)
                             got += num::format_number(static_cast<float>(ch.value[i])) + " ";
                           // `given` tells a channel that was set from one that took the default,
                           // which the number alone cannot show when someone writes 0.5.
                           for (std::size_t i = 0; i < 3; ++i) got += ch.given[i] ? "rgb"[i] : '-';
                         }),
              "");
    EXPECT_EQ(got, c.want);
  }
}

// The functions read one field made for the call (`read_one(L, t, fn, integer("ticks"))`), so
// the values must not point back at it: here its storage holds another field by the time the
// value is asked for.
TEST(Fields, ValuesOutliveTheFieldTheyWereReadWith) {
  auto vm = make_engine();
  std::uint32_t ticks = 0;
  bool given = false;
  EXPECT_EQ(with_table(vm, "{ticks = 40}",
                       [&](lua_State* L) {
                         // The optional gives the field a fixed place in memory that can be filled
                         // again: emplace destroys the integer field and builds a text field with
                         // another name in the same storage. Values that kept a pointer to the
                         // field would then look for "other".
                         std::optional<fields::Field> field(fields::integer<std::uint32_t>("ticks"));
                         const fields::Values values = fields::read_one(L, 1, kCtx, *field);
                         field.emplace(fields::text("other"));
                         // Asked for by the old name, after the field of that name is gone; both
                         // the value and the given flag must still be found.
                         ticks = values.integer<std::uint32_t>("ticks");
                         given = values.given("ticks");
                       }),
            "");
  EXPECT_EQ(ticks, 40u);
  EXPECT_TRUE(given);
}

TEST(Fields, RefusalsComeInTableOrderOrTypesFirst) {
  constexpr fields::Field kPair[] = {
      fields::number("a").within(0.0, 1.0).refusal("a out of range"),
      fields::number("b").within(0.0, 1.0).refusal("b out of range"),
  };
  auto vm = make_engine();
  // The table breaks both fields in different ways, `a` by its range and `b` by its type, so the
  // refusal shows which check came first.
  const char* table = "{a = 5, b = 'x'}";
  // In table order `a` is checked completely, range included, before `b` is looked at.
  EXPECT_EQ(with_table(vm, table, [&](lua_State* L) { (void)fields::read(L, 1, kCtx, kPair); }),
            "a out of range");
  // With the last argument true, the types of all fields are checked before the ranges, so the
  // later field's wrong type is reported ahead of the earlier field's range.
  EXPECT_EQ(with_table(vm, table, [&](lua_State* L) { (void)fields::read(L, 1, kCtx, kPair, true); }),
            "register_thing(\"m:x\"): bad field `b` (expected number, got string)");
}

TEST(Fields, ReadingBackNeverRaises) {
  auto vm = make_engine();
  // These getters answer an empty optional or the given default where `read` would refuse, so the
  // protected call must come back with no error at all.
  EXPECT_EQ(with_table(vm, "{t = 'x', n = '2.5', i = 3.7, f = 1e300, s = 7, b = false}",
                       [&](lua_State* L) {
                         EXPECT_EQ(fields::get_text(L, 1, "t"), "x");
                         EXPECT_EQ(fields::get_text(L, 1, "s"), "7");
                         // get_text turns the number 7 into "7", while get_string accepts strings
                         // alone and finds nothing.
                         EXPECT_EQ(fields::get_string(L, 1, "s"), std::nullopt);
                         EXPECT_EQ(fields::get_number(L, 1, "n"), 2.5);
                         // 1e300 is beyond a float and becomes infinity, but as an unsigned byte
                         // in the check below it has no value: the integer getter answers nothing
                         // instead of wrapping or clamping.
                         EXPECT_EQ(fields::get_f32(L, 1, "f"), std::numeric_limits<float>::infinity());
                         EXPECT_EQ(fields::get_integer<std::uint8_t>(L, 1, "i"), 3);
                         EXPECT_EQ(fields::get_integer<std::uint8_t>(L, 1, "f"), std::nullopt);
                         EXPECT_EQ(fields::get_integer<std::uint8_t>(L, 1, "none"), std::nullopt);
                         // The default of true applies to an absent key; a stored false is a real
                         // answer and is kept.
                         EXPECT_FALSE(fields::get_truth(L, 1, "b", true));
                         EXPECT_TRUE(fields::get_truth(L, 1, "none", true));
                         // The getters must leave the stack level, since callers use them between
                         // other stack work.
                         EXPECT_EQ(lua_gettop(L), 1);
                       }),
            "");
  // A value that is not a table has no fields: read back, each is absent.
  for (const char* value : {"5", "'text'", "print", "true"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(with_table(vm, value,
                         [&](lua_State* L) {
                           EXPECT_EQ(fields::get_text(L, 1, "t"), std::nullopt);
                           EXPECT_EQ(fields::get_integer<std::uint8_t>(L, 1, "i"), std::nullopt);
                           EXPECT_TRUE(fields::get_truth(L, 1, "b", true));
                           EXPECT_EQ(lua_gettop(L), 1);
                         }),
              "");
  }
}

// Fields, elements and channels are read from a table only: any other value given where a table
// is read is refused with the conversion error, never read as a table.
TEST(Fields, AValueThatIsNotATableIsRefused) {
  auto vm = make_engine();
  // `type` is the name the refusal uses. It tells integers from other numbers, so 5 is "integer"
  // and 0.5 is "number".
  struct Case {
    const char* value;
    const char* type;
  };
  const Case cases[] = {{"5", "integer"},    {"0.5", "number"},     {"'x'", "string"},
                        {"true", "boolean"}, {"print", "function"}, {"coroutine.create(print)", "thread"}};
  // The three ways of reading from a table: a named field, an element by index, and the channels
  // of a colour whose table is the value itself. Each must make the check on its own.
  const std::function<void(lua_State*)> reads[] = {
      [](lua_State* L) { (void)fields::read_one(L, 1, kCtx, fields::integer<std::int32_t>("level")); },
      [](lua_State* L) { (void)fields::read_one(L, 1, kCtx, fields::text("name").at(2)); },
      [](lua_State* L) {
        (void)fields::read_channels(L, 1, kCtx, fields::colour("tint").whole_channels(0, 255));
      },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const auto& read : reads) {
      // The refusal names the context but no field, because the value that should hold the fields
      // is what has the wrong type.
      EXPECT_EQ(with_table(vm, c.value, read), fmt::format("{}: expected table, got {}", kCtx, c.type));
    }
  }
}

}  // namespace
}  // namespace ostrel_core::script
