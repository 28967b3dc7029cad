// Cross-mod exports: who may read an export, read-only views, call wrappers and faults.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "script/lua_vm/exports.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script {
namespace {

using lua_vm::LuaVm;
using test::load;
using test::LogCapture;
using test::make_engine;
using vm::ScriptErrorKind;
using Strings = std::vector<std::string>;

// Loads `id` after noting its dependencies, as the mod host does.
void load_with(LuaVm& vm, const std::string& id, const Strings& deps, const std::string& code) {
  // The dependencies must be noted before the load, because the mods here call game.exports in
  // their top-level code, which runs during the load itself.
  vm.note_dependencies(id, deps);
  auto r = load(vm, id, code);
  ASSERT_TRUE(r.has_value()) << id << ": " << r.error().debug();
}

// The table holds 14 keys: three array elements, `n`, `nested` and nine functions. A reader below
// counts them, so a new member here changes that number. `is_nested` compares with rawequal, which
// tells the owner's own table from a view of it, and `later` changes the table after it was
// exported.
constexpr const char* kExporter = R"(
  local api = {10, 20, 30, n = 1, nested = {deep = 1}}
  function api.double(x) return x * 2 end
  function api.fail() error('exporter broke') end
  function api.echo(t) return t end
  function api.all(...) return ... end
  function api.call(f) return f() end
  function api.read(t) return t.x end
  function api.spin() while true do end end
  function api.later() api.late = 1 end
  function api.is_nested(t) return rawequal(t, api.nested) end
  game.export(api)
)";

// The assertions are made in Lua as the mods load; a failing one becomes a load error, which
// load_with reports with its message. Each refusal is a plain nil rather than an error: an unknown
// mod, the reader itself, a loaded mod that was not declared, and a declared one that is not
// loaded.
TEST(Exports, OnlyDeclaredDependentsRead) {
  auto vm = make_engine();
  load_with(vm, "a", {}, kExporter);
  load_with(vm, "b", {"a"}, R"(
    assert(game.exports("a") ~= nil, "a dependency reads")
    assert(game.exports("nobody") == nil)
    assert(game.exports("b") == nil, "not one's own")
    assert(game.exports("a") ~= game.exports("a"), "a new view each time")
  )");
  load_with(vm, "c", {}, "assert(game.exports('a') == nil, 'not a dependency')");
  load_with(vm, "d", {"e"}, "assert(game.exports('e') == nil, 'not loaded')");
}

TEST(Exports, ViewsAreReadOnlyWithLengthAndPairs) {
  auto vm = make_engine();
  load_with(vm, "a", {}, kExporter);
  // The view is an empty table that works through its metatable, which is why next(v) finds
  // nothing while #, pairs and indexing see the owner's data. Reads go to the live table, so
  // `late` appears after v.later(). The `__metatable` entry is what getmetatable returns, and it
  // also makes setmetatable fail. The unpack call passes 200 nils, and select("#") counts them
  // all.
  load_with(vm, "b", {"a"}, R"(
    local v = game.exports("a")
    assert(#v == 3 and v[2] == 20 and v.n == 1)
    local keys = 0
    for k in pairs(v) do keys = keys + 1 end
    assert(keys == 14, keys)
    local ok, why = pcall(function() v.x = 1 end)
    assert(not ok and why == 'the exports of `a` are read-only (writing String("x"))', why)
    ok, why = pcall(function() v[4] = 1 end)
    assert(why == 'the exports of `a` are read-only (writing Integer(4))', why)
    ok, why = pcall(function() v.nested.deep = 2 end)
    assert(why == 'the exports of `a` are read-only (writing String("deep"))', why)
    assert(getmetatable(v) == "exports are read-only")
    assert(not pcall(setmetatable, v, {}))
    assert(next(v) == nil, "the view itself is empty")
    assert(v.nested ~= v.nested, "each read of a table is a new view")
    v.later()
    assert(v.late == 1, "the owner's later changes show")
    assert(v.double(21) == 42)
    assert(select("#", v.all(table.unpack({}, 1, 200))) == 200, "many values cross")
  )");
}

TEST(Exports, ATableSentBackArrivesAsTheOwnersOwn) {
  auto vm = make_engine();
  load_with(vm, "a", {}, kExporter);
  // A table crosses to the other mod as a view, and a view that goes back to its owner is turned
  // into the original table again. Without that, `echo` would return a view of the reader's own
  // table, and `is_nested` would compare a view with api.nested and answer false.
  load_with(vm, "b", {"a"}, R"(
    local v = game.exports("a")
    local mine = {}
    assert(rawequal(v.echo(mine), mine), "the reader's own table comes home")
    assert(v.is_nested(v.nested) == true, "the owner gets its own table, not a view")
    assert(v.is_nested({}) == false)
    local f = function() return 5 end
    assert(v.call(f) == 5)
  )");
}

TEST(Exports, AnErrorInAnExportedFunctionIsTheCallersAndTheExporterGoesOn) {
  // `call` and `error` are pasted into Lua source, and `error` lands between double quotes there,
  // so it must not contain a double quote itself.
  struct Case {
    const char* name;
    const char* call;   // run by the reader under pcall
    const char* error;  // a part of the error the reader catches
  };
  const Case cases[] = {
      {"exporter_raises", "v.fail()", "exporter broke"},
      {"argument_of_the_wrong_type", "v.double({})", "attempt to perform arithmetic"},
      {"reader_table_whose_index_raises",
       "v.read(setmetatable({}, {__index = function() error('gotcha') end}))", "gotcha"},
      {"reader_callback_raises", "v.call(function() error('callback broke') end)", "callback broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_engine();
    load_with(vm, "a", {}, kExporter);
    // The capture begins after the exporter has loaded, so the lines checked below come from the
    // reader's calls.
    LogCapture logs;
    // The two placeholders take the call and the expected text. Braces inside an inserted argument
    // are not parsed again, so `v.double({})` is safe to insert. The final `true` of find asks for
    // a plain search, which keeps Lua from reading the text as a pattern.
    load_with(vm, "b", {"a"},
              fmt::format(R"(
      local v = game.exports("a")
      local ok, why = pcall(function() {} end)
      assert(not ok and tostring(why):find("{}", 1, true), tostring(why))
      assert(v.double(2) == 4, "the exporter still works")
      assert(game.exports("a") ~= nil, "and still exports")
    )",
                          c.call, c.error));
    EXPECT_FALSE(vm.is_faulted("a"));
    EXPECT_FALSE(vm.is_faulted("b"));
    const auto lines =
        logs.containing("a function a mod exported raised an error for the mod that called it");
    // The checks that follow read the first and last line, which needs a list that is not empty,
    // so this one stops the test.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines.back().find("mod_id=\"a\" caller=\"b\""), std::string::npos) << lines.back();
    EXPECT_TRUE(logs.containing("disabling mod").empty());
  }

  // Not caught, it fails the reader's own entry, never the exporter.
  auto vm = make_engine();
  load_with(vm, "a", {}, kExporter);
  // The load is expected to fail, so this does the two steps of load_with by hand and looks at the
  // error instead of asserting success.
  vm.note_dependencies("b", Strings{"a"});
  auto r = load(vm, "b", "game.exports('a').fail()");
  ASSERT_FALSE(r.has_value());
  // The error was raised in code belonging to a, but it is booked on b, whose entry was running
  // and did not catch it.
  EXPECT_EQ(r.error().mod_id(), "b");
  EXPECT_NE(r.error().detail().find("exporter broke"), std::string::npos);
  EXPECT_FALSE(vm.is_faulted("a"));
}

// A caller that catches the export's error in a loop: one line for the pair, not one a call.
TEST(Exports, AnExportRaisingInALoopIsLoggedOncePerOwnerAndCaller) {
  auto vm = make_engine();
  load_with(vm, "a", {}, kExporter);
  LogCapture logs;
  // The two readers cause 1000 errors between them. Two log lines must be left, one for each pair
  // of owner and caller, so b's line does not use up c's.
  load_with(vm, "b", {"a"}, "local v = game.exports('a') for i = 1, 500 do assert(not pcall(v.fail)) end");
  load_with(vm, "c", {"a"}, "local v = game.exports('a') for i = 1, 500 do assert(not pcall(v.fail)) end");
  EXPECT_EQ(logs.containing("exported raised an error for the mod that called it").size(), 2u);
  EXPECT_EQ(logs.containing("mod_id=\"a\" caller=\"b\"").size(), 1u);
  EXPECT_EQ(logs.containing("mod_id=\"a\" caller=\"c\"").size(), 1u);
}

TEST(Exports, ABudgetSpentInsideAnExportIsChargedToTheCaller) {
  // The low second argument makes the endless loop in `spin` end with BudgetExceeded instead of
  // hanging the test.
  auto vm = make_engine(test::kServerMemoryLimit, 200'000);
  load_with(vm, "a", {}, kExporter);
  vm.note_dependencies("b", Strings{"a"});
  auto r = load(vm, "b", "game.exports('a').spin()");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ScriptErrorKind::BudgetExceeded);
  // The loop runs in a's function, but b's load started it, so b carries the error and a stays
  // usable.
  EXPECT_EQ(r.error().mod_id(), "b");
  EXPECT_FALSE(vm.is_faulted("a"));
}

TEST(Exports, ViewsFoundAndOpenedInsideATree) {
  auto vm = make_engine();
  load_with(vm, "a", {}, kExporter);
  // `held`, `plain` and `deep` are set without `local` so that they land in b's environment, where
  // the C++ code below can fetch them. After 71 steps `t` is 71 levels below `deep`, so the view
  // stored in it sits at level 72. `again` closes a cycle, which the search and the opening must
  // both survive.
  load_with(vm, "b", {"a"}, R"(
    local v = game.exports("a")
    held = {inner = {view = v.nested, again = nil}}
    held.inner.again = held.inner  -- a cycle
    plain = {1, {2, {3}}}
    deep = {}
    local t = deep
    for i = 1, 71 do t.next = {} t = t.next end
    t.view = v.nested  -- 72 levels below the root
  )");
  lua_State* L = vm.state();
  ASSERT_TRUE(vm.push_environment("b"));
  // The absolute index is kept because each getfield below pushes another value, after which a
  // relative index would point elsewhere.
  const int env = lua_gettop(L);
  lua_getfield(L, env, "held");
  EXPECT_TRUE(lua_vm::holds_proxy(L, -1, lua_vm::kViewSearchDepth));
  // Pushes the tree with its views opened; lua_setglobal then pops it and stores it where inspect
  // can read it.
  lua_vm::push_opened_value(L, -1, lua_vm::kViewSearchDepth);
  lua_setglobal(L, "OPENED");
  lua_getfield(L, env, "plain");
  EXPECT_FALSE(lua_vm::holds_proxy(L, -1, lua_vm::kViewSearchDepth));
  lua_getfield(L, env, "deep");
  EXPECT_FALSE(lua_vm::holds_proxy(L, -1, lua_vm::kViewSearchDepth));
  // The same view is missed with the usual depth and found with one level more, which fixes the
  // limit to the exact level.
  EXPECT_TRUE(lua_vm::holds_proxy(L, -1, lua_vm::kViewSearchDepth + 1));
  // Drops the environment and everything pushed above it, leaving the stack as it was before
  // push_environment.
  lua_settop(L, env - 1);
  // Checks three things: the view has become a plain table with no metatable, its content came
  // along, and the cycle leads back to the opened `inner` rather than to the old one.
  EXPECT_EQ(test::inspect(vm, R"(
    local v = OPENED.inner.view
    return tostring(getmetatable(v) == nil and v.deep == 1 and OPENED.inner.again == OPENED.inner)
  )"),
            "true");
}

TEST(Exports, ExportRefusals) {
  auto vm = make_engine();
  // The first call is accepted, so the load fails on the second one.
  auto twice = load(vm, "a", "game.export({}) game.export({})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().detail(),
            "mod `a`: game.export was already called; export one table, built before you call it");
  auto not_table = load(vm, "b", "game.export(1)");
  ASSERT_FALSE(not_table.has_value());
  EXPECT_NE(not_table.error().detail().find("bad argument #1 to 'export'"), std::string::npos);
  // Freezing has to come last, since the two refusals above are about calls made while the
  // registration window is still open.
  ASSERT_TRUE(vm.freeze());
  auto late = load(vm, "c", "game.export({})");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().detail(),
            "mod `c`: game.export is for the registration window; the registries are frozen");
}

}  // namespace
}  // namespace ostrel_core::script
