// Native calls bounded before they run: a plain search charged as it looks, texts whose numeric
// constants would share one chain of the compiler's table refused before they are compiled, and
// a mod's loading compiling from an allowance of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include <lua5.4/lua.hpp>

#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_core::script {
namespace {

using lua_vm::LuaVm;
using test::load;
using test::make_engine;
using test::units_of;
using vm::ScriptErrorKind;

// A plain search whose work is the product of its arguments (a pattern that almost matches at
// every position) is charged as it goes: it stops within a slice of the budget running out,
// where it was charged once it had looked at everything.
TEST(NativeCalls, APlainSearchIsChargedAsItLooks) {
  constexpr std::uint32_t kBudget = 1'000'000;
  auto vm = make_engine(test::kServerMemoryLimit, kBudget);
  ASSERT_TRUE(load(vm, "m", R"(
    local s = ("a"):rep(256 * 1024)
    local p = ("a"):rep(128 * 1024 - 1) .. "b"
    game.register_on_tick(function() FOUND = s:find(p, 1, true) end)
  )"));
  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked);
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("m", "on_tick"));
  // Looking at 2^34 bytes would be a billion units; the search stops one slice (4,096 units)
  // and a comparison (8,192 units) past the budget.
  const std::uint64_t units = units_of(vm, "m", "on_tick");
  EXPECT_GT(units, kBudget);
  EXPECT_LE(units, kBudget + 4096 + 8192 + 64);

  // An ordinary search costs a unit and a sixteenth of a unit a byte looked at.
  auto plain = make_engine();
  ASSERT_TRUE(load(plain, "m", R"(
    local s = ("x"):rep(1 << 20) .. "needle"
    game.register_on_tick(function() FOUND = s:find("needle", 1, true) end)
  )"));
  auto found = plain.tick(1);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  const std::uint64_t ordinary = units_of(plain, "m", "on_tick");
  EXPECT_GE(ordinary, (1u << 20) / 16);
  EXPECT_LE(ordinary, (1u << 20) / 16 + 200);
}

// Texts of `n` numerals, as a table literal: `numeral(k)` is the k-th.
template <class F>
std::string table_of(int n, F numeral) {
  std::string text = "return {";
  for (int k = 1; k <= n; ++k) text += numeral(k) + ",";
  return text + "}";
}

// The compiler keeps a text's numeric constants in one hash table whose integer hash has no seed:
// multiples of 131071 share one chain at every size the table passes through, and compiling
// 20,000 of them is quadratic. Refused before the compile, by `load`, `require` and init.lua;
// tables of ordinary numbers compile as before.
TEST(NativeCalls, TextsWhoseConstantsShareOneChainAreRefusedBeforeTheyCompile) {
  const std::string chained = table_of(20000, [](int k) { return std::to_string(std::int64_t{k} * 131071); });
  const std::string negated =
      table_of(20000, [](int k) { return "-" + std::to_string(std::int64_t{k} * 131071); });
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"chained integers", chained, true},
      {"chained integers negated", negated, true},
      {"chained hexadecimal integers",
       table_of(20000, [](int k) { return fmt::format("0x{:x}", std::int64_t{k} * 131071); }), true},
      {"integers in a row", table_of(200000, [](int k) { return std::to_string(k); }), false},
      {"large integers", table_of(100000, [](int k) { return std::to_string(std::int64_t{k} * 1000003); }),
       false},
      {"floats", table_of(100000, [](int k) { return std::to_string(k) + ".5"; }), false},
      {"integral floats", table_of(100000, [](int k) { return std::to_string(k) + ".0"; }), false},
      {"the same constant again and again", table_of(200000, [](int) { return std::string("131071"); }),
       false},
      // In strings and comments they are not numerals.
      {"chained numbers in a string", "return [[" + chained + "]]", false},
      {"chained numbers in a comment", "--[==[" + chained + "]==] return 1", false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(dir / "data.lua", c.text);
    auto vm = make_engine();
    lua_pushlstring(vm.state(), c.text.data(), c.text.size());
    lua_setglobal(vm.state(), "TEXT");
    // At the mod's loading, which compiles from its allowance.
    auto loaded = vm.load_mod("m", R"(
      LOADED, WHY = pcall(load, TEXT)
      REQUIRED, RWHY = pcall(require, "data")
    )",
                              dir.path().string());
    ASSERT_TRUE(loaded) << loaded.error().debug();
    ASSERT_TRUE(vm.push_environment("m"));
    lua_getfield(vm.state(), -1, "LOADED");
    lua_getfield(vm.state(), -2, "WHY");
    lua_getfield(vm.state(), -3, "REQUIRED");
    lua_getfield(vm.state(), -4, "RWHY");
    const bool load_ok = lua_toboolean(vm.state(), -4) != 0;
    const std::string load_why = lua_type(vm.state(), -3) == LUA_TSTRING ? lua_tostring(vm.state(), -3) : "";
    const bool require_ok = lua_toboolean(vm.state(), -2) != 0;
    const std::string require_why =
        lua_type(vm.state(), -1) == LUA_TSTRING ? lua_tostring(vm.state(), -1) : "";
    lua_pop(vm.state(), 5);
    const std::string refusal =
        "more than 64 numeric constants of the text share one slot of the compiler's constant table: its "
        "compile would take time that grows with their square";
    if (c.refused) {
      EXPECT_FALSE(load_ok);
      EXPECT_EQ(load_why, "load: " + refusal);
      EXPECT_FALSE(require_ok);
      EXPECT_EQ(require_why, "require(\"data\"): " + refusal);
      auto init = make_engine();
      auto r = load(init, "m", c.text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), vm::ScriptError::runtime("m", "init.lua", "init.lua: " + refusal));
    } else {
      EXPECT_TRUE(load_ok) << load_why;
      EXPECT_TRUE(require_ok) << require_why;
    }
  }
}

// A mod's loading compiles from an allowance of its own, 16 MiB of text in all: a data table of
// 2.6 MB in init.lua loads (its compile alone costs more than a budget), what init.lua loads and
// requires spends from the same allowance, and a later entry's `load` stays its own.
TEST(NativeCalls, AModsLoadingCompilesFromAnAllowanceOfItsOwn) {
  std::string big = "DATA = {";
  std::size_t entries = 0;
  while (big.size() < 2'600'000) big += std::to_string(1'000'000 + 7 * entries++) + ",";
  big += "} game.register_on_tick(function() local f = load(string.rep('x=1 ', 1 << 20)) end)";
  auto vm = make_engine();
  auto loaded = load(vm, "big", big);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  ASSERT_TRUE(vm.push_environment("big"));
  lua_getfield(vm.state(), -1, "DATA");
  EXPECT_EQ(lua_rawlen(vm.state(), -1), entries);
  lua_pop(vm.state(), 2);
  // 4 MiB in a tick: 32 million units of compiling, more than the tick's budget.
  auto ticked = vm.tick(1);
  ASSERT_TRUE(ticked);
  ASSERT_EQ(ticked->size(), 1u);
  EXPECT_EQ((*ticked)[0].error, vm::ScriptError::budget_exceeded("big", "on_tick"));

  // Three loads of 4 MiB fit the allowance with init.lua's own text; the fourth does not and is
  // refused, and the refusal can be caught.
  auto loads = make_engine();
  ASSERT_TRUE(load(loads, "m", R"(
    local s = string.rep("x=1 ", 1 << 20)
    for i = 1, 3 do assert(load(s)) end
    local ok, why = pcall(load, s)
    assert(not ok)
    WHY = why
  )"));
  ASSERT_TRUE(loads.push_environment("m"));
  lua_getfield(loads.state(), -1, "WHY");
  EXPECT_STREQ(lua_tostring(loads.state(), -1),
               "load: a mod's loading may compile at most 16777216 bytes of Lua in all (init.lua and what it "
               "loads and requires while it runs)");
  lua_pop(loads.state(), 2);

  // An init.lua past the allowance is refused before it is compiled.
  std::string huge(budget::kLoadCompileBytes + 1, ' ');
  auto r = load(loads, "huge", huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            vm::ScriptError::runtime("huge", "init.lua",
                                     "init.lua: a mod's loading may compile at most 16777216 bytes of "
                                     "Lua in all (init.lua and what it loads and requires while it "
                                     "runs)"));
}

}  // namespace
}  // namespace ostrel_core::script
