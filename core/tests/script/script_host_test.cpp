// The mod host: loading a mod set from a directory, the sandboxed load, require and log, world
// options and player settings.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "script/host.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/mod_files.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_core::script {
namespace {

using host::HostErrorKind;
using lua_vm::LuaVm;
using test::LogCapture;
using test::TempDir;
using test::write_file;
using test::write_mod;
using vm::ScriptErrorKind;
using Host = host::ModHost<LuaVm>;
using Options = std::vector<std::pair<std::string, std::string>>;

// `sel` has three meanings: no value loads each mod found in the directory, an empty list loads
// none, and a list of names loads those that exist.
std::expected<Host, host::HostError> load_dir(const std::filesystem::path& dir,
                                              std::optional<std::vector<std::string>> sel = {},
                                              const Options& options = {}) {
  return Host::load_selected_with_options(dir, test::kServerMemoryLimit, test::kServerBudget, sel, options);
}

std::string run(LuaVm& vm, const std::string& mod, const std::string& body) {
  // Runs `body` as a function of the mod's environment; its result as text.
  lua_State* L = vm.state();
  // The height is saved so that a single lua_settop at the end clears whatever the path taken has
  // left: a chunk, an environment table, an error message or a result.
  const int top = lua_gettop(L);
  std::string out;
  // On failure the error message is pushed in place of the function. The leading "=" makes Lua use
  // "test" as the chunk name as it stands.
  if (luaL_loadbuffer(L, body.data(), body.size(), "=test") != LUA_OK) {
    out = lua_tostring(L, -1);
  } else if (!vm.push_environment(mod)) {
    out = "<no environment>";
  } else {
    // In Lua 5.4 the first upvalue of a loaded chunk is _ENV. Setting it makes the body read and
    // write the mod's globals, and it pops the table, which leaves the function on top for
    // lua_pcall.
    lua_setupvalue(L, -2, 1);
    // Exactly one result is asked for, so a body without a return gives nil. That is why several
    // tests below compare a call made for its effects with "nil".
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
      out = std::string("<error: ") + lua_tostring(L, -1) + ">";
    } else {
      std::size_t len = 0;
      // luaL_tolstring converts any value and pushes the text. The pointer belongs to that stack
      // slot, so the copy is made before lua_settop, and by length so that zero bytes survive.
      const char* p = luaL_tolstring(L, -1, &len);
      out.assign(p, len);
    }
  }
  lua_settop(L, top);
  return out;
}

TEST(ModHost, AFailingModIsDisabledAndTheOthersLoad) {
  TempDir dir;
  write_mod(dir.path(), "barn", "game.export({})\n");
  // The failing mod has one that loads before it and one after it in name order, and its error is
  // on the third line, which the expected detail names.
  write_mod(dir.path(), "farm", "local a = 1\nlocal b = 2\nerror('the plough is missing')\n");
  write_mod(dir.path(), "mill", "x = 1\n");
  LogCapture logs;
  auto host = load_dir(dir.path());
  ASSERT_TRUE(host.has_value()) << report(host.error());
  // A mod that failed to load stays in the resolved list; the failure shows in load_errors and
  // faulted_mods.
  ASSERT_EQ(host->resolved.mods.size(), 3u);
  ASSERT_EQ(host->load_errors.size(), 1u);
  const auto& failed = host->load_errors[0];
  EXPECT_EQ(failed.mod_id, "farm");
  EXPECT_EQ(failed.error.kind(), ScriptErrorKind::Runtime);
  EXPECT_EQ(failed.error.context(), "init.lua");
  EXPECT_EQ(failed.error.detail(), "farm/init.lua:3: the plough is missing");
  EXPECT_EQ(host->vm.faulted_mods(), std::vector<std::string>{"farm"});
  EXPECT_TRUE(host->vm.push_environment("barn"));
  EXPECT_TRUE(host->vm.push_environment("mill"));
  // Each successful push_environment leaves one table on the Lua stack, so the two pushes above
  // are undone together.
  lua_pop(host->vm.state(), 2);
  EXPECT_FALSE(host->vm.push_environment("farm"));

  const auto lines = logs.containing("mod failed to load and is disabled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR "), std::string::npos);
  EXPECT_NE(lines[0].find("error=\"mod `farm` errored in init.lua: farm/init.lua:3: the plough is missing\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("mod_id=\"farm\""), std::string::npos);
}

TEST(ModHost, AnUnreadableEntryDisablesThatModAlone) {
  TempDir dir;
  write_mod(dir.path(), "a", "x = 1\n");
  // The bytes FF and FE never occur in valid UTF-8. The file is rejected while being read, before
  // Lua sees it, so the kind is Load and not Runtime.
  write_mod(dir.path(), "b", std::string("x = '\xff\xfe'\n"));
  write_mod(dir.path(), "c", "x = 1\n");
  LogCapture logs;
  auto host = load_dir(dir.path());
  ASSERT_TRUE(host.has_value()) << report(host.error());
  ASSERT_EQ(host->load_errors.size(), 1u);
  EXPECT_EQ(host->load_errors[0].mod_id, "b");
  EXPECT_EQ(host->load_errors[0].error.kind(), ScriptErrorKind::Load);
  const auto want = fmt::format("could not read `{}`: stream did not contain valid UTF-8",
                                (dir.path() / "b" / "init.lua").string());
  EXPECT_EQ(host->load_errors[0].error.detail(), want);
  EXPECT_EQ(logs.containing("mod failed to load").size(), 1u);
  EXPECT_EQ(host->vm.faulted_mods(), std::vector<std::string>{"b"});
}

TEST(ModHost, SelectionScanAndResolveFailures) {
  TempDir dir;
  write_mod(dir.path(), "a", "x = 1\n");
  // Mod b depends on a mod that does not exist, so each load below that includes b fails while
  // resolving.
  write_mod(dir.path(), "b", "x = 1\n", "depends = [\"missing\"]\n");
  {
    // An empty selection is not the same as none: nothing is loaded, so b's missing dependency
    // does no harm.
    auto none = load_dir(dir.path(), std::vector<std::string>{});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->resolved.mods.empty());
    EXPECT_TRUE(none->load_errors.empty());
    EXPECT_TRUE(none->option_values.empty());
    // A selected name that matches no mod is passed over without an error, and a still loads.
    auto unknown = load_dir(dir.path(), std::vector<std::string>{"nobody", "a"});
    ASSERT_TRUE(unknown.has_value());
    ASSERT_EQ(unknown->resolved.mods.size(), 1u);
    EXPECT_EQ(unknown->resolved.mods[0].id, "a");
  }
  // Without a selection b is included, and its dependency fails the whole load. That is stricter
  // than an error in init.lua, which disables one mod and keeps the host.
  auto all = load_dir(dir.path());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind, HostErrorKind::Resolve);
  EXPECT_EQ(all.error().message(), "could not resolve mod dependencies");
  ASSERT_NE(all.error().source(), nullptr);

  // 1024 bytes cannot hold a Lua state, so the engine fails before any mod runs.
  auto tiny = Host::load_selected_with_options(dir.path(), 1024, test::kServerBudget,
                                               std::vector<std::string>{"a"}, {});
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error().kind, HostErrorKind::Script);
  EXPECT_EQ(tiny.error().message(), "could not initialise the lua54 script VM");
  // rfind with position 0 can match only at the start, so a result of 0 means that the report
  // begins with this text. The cause after it is left open.
  EXPECT_EQ(report(tiny.error()).rfind("could not initialise the lua54 script VM\n  caused by: ", 0), 0u);

  auto missing = load_dir(dir.path() / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, HostErrorKind::Scan);
  EXPECT_EQ(missing.error().message(),
            fmt::format("could not read mods from `{}`", (dir.path() / "nowhere").string()));
}

TEST(ModHost, WorldOptionsResolveByModAndOptionKey) {
  TempDir dir;
  // Defaults count from one: 2 picks "desert" from plains, desert, tundra. An option without a
  // list of choices becomes a toggle, and its default of 1 reads as true.
  const std::string options = R"(
[[world_option]]
id = "biome"
name = "Biome"
options = ["plains", "desert", "tundra"]
default = 2
[[world_option]]
id = "storms"
name = "Storms"
default = 1
)";
  // Read during init.lua: the values are installed before any mod runs.
  write_mod(dir.path(), "farm",
            "seen = tostring(game.world_option('farm:biome')) .. ',' .. "
            "tostring(game.world_option('farm:storms')) .. ',' .. "
            "tostring(game.world_option('farm.biome')) .. ',' .. "
            "tostring(game.world_option('biome'))\n",
            options);
  // The first of two entries for the same key wins, so biome is tundra and not plains. The entries
  // for farm.storms and other:thing change nothing: storms keeps its default, and no value is
  // added for another mod.
  const Options given = {
      {"farm:biome", "tundra"}, {"farm:biome", "plains"}, {"farm.storms", "x"}, {"other:thing", "y"}};
  auto host = load_dir(dir.path(), std::nullopt, given);
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(host->load_errors.empty()) << host->load_errors[0].error.debug();
  // Only declared options appear, in the order of declaration, whether or not a value was given.
  ASSERT_EQ(host->option_values.size(), 2u);
  EXPECT_EQ(host->option_values[0].first, "farm:biome");
  EXPECT_EQ(host->option_values[0].second,
            modload::manifest::WorldOptionValue(modload::manifest::Choice{"tundra"}));
  EXPECT_EQ(host->option_values[1].first, "farm:storms");
  EXPECT_EQ(host->option_values[1].second,
            modload::manifest::WorldOptionValue(modload::manifest::Toggle{true}));
  // Lua finds an option only by mod id, colon and option id. The dotted form and the bare id both
  // give nil.
  EXPECT_EQ(run(host->vm, "farm", "return seen"), "tundra,true,nil,nil");

  // A stored choice no longer offered reads as the declared default.
  auto stale = load_dir(dir.path(), std::nullopt, Options{{"farm:biome", "jungle"}});
  ASSERT_TRUE(stale.has_value());
  // "jungle" is not among the three choices, so the default of 2 applies and the script sees
  // desert.
  EXPECT_EQ(run(stale->vm, "farm", "return seen"), "desert,true,nil,nil");
}

TEST(Sandbox, LoadRunsInTheCallersEnvironmentAndRefusesBytecode) {
  auto vm = test::make_engine();
  // The checks run as the mod's own code, so a failed assert arrives as a load error and its text
  // is printed below. Unlike the standard load, which returns nil and a message, this one raises,
  // hence the pcall around each bad input. The number 12 is taken as source text and fails as
  // syntax, "\27Lua" is the start of precompiled Lua, and a reader function is refused as an
  // argument.
  auto r = test::load(vm, "m", R"(
    for _, name in ipairs({"os", "io", "package", "dofile", "loadfile", "loadstring", "debug"}) do
      assert(_ENV[name] == nil, name)
    end
    assert(load("return 1 + 1")() == 2)
    assert(select("#", load("")()) == 0)
    assert(load("return os")() == nil, "load escape")
    assert(load("return io", "x", "t", {io = 1})() == nil, "an env argument is ignored")
    load("x = 5")()
    assert(x == 5)
    local ok, why = pcall(load, 12)
    assert(not ok and why:find("^%(load%):1: unexpected symbol near '12'"), why)
    ok, why = pcall(load, "\27Lua")
    assert(not ok and why == "load: binary chunks are not permitted", why)
    ok, why = pcall(load, "return +")
    assert(not ok and why:find("^%(load%):1:"), why)
    ok, why = pcall(load, "return +", "=mine")
    assert(not ok and why:find("^mine:1:"), why)
    ok, why = pcall(load, function() return nil end)
    assert(not ok and why:find("bad argument #1 to 'load'"), why)
  )");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The first mod set x to 5 through load. A second mod in the same engine must not see it.
  ASSERT_TRUE(test::load(vm, "other", "assert(x == nil, 'globals are per mod')"));
}

TEST(Sandbox, RequireStaysInsideTheModsDirectory) {
  TempDir dir;
  const auto mod = dir.path() / "m";
  // The file counts its own runs in a global of the mod that requires it, so the script can tell a
  // fresh run from a cached result.
  write_file(mod / "lib" / "util.lua", "count = (count or 0) + 1\nreturn {name = 'util'}\n");
  // This is an expression and not a valid Lua chunk. The script expects a table of length 3 from
  // it, so require must accept a file that holds only an expression.
  write_file(mod / "lib" / "expr.lua", "{ 1, 2, 3 }\n");
  write_file(mod / "lib" / "bad.lua", std::string("return '\xff'\n"));
  write_file(mod / "lib" / "empty.lua", "");
  write_file(dir.path() / "secret.lua", "return 'secret'\n");
  // The two links show that the resolved target decides: leak.lua lies in the mod's directory but
  // points out of it and is refused, while alias.lua points to a file inside and works.
  std::filesystem::create_symlink(dir.path() / "secret.lua", mod / "leak.lua");
  std::filesystem::create_symlink(mod / "lib" / "util.lua", mod / "alias.lua");
  // A directory with a Lua file's name passes the location check and fails only when it is read,
  // so its message differs from that of the refused names.
  std::filesystem::create_directories(mod / "dir.lua");

  auto vm = test::make_engine();
  // Dots and slashes both separate directories in a name. The four names collected in `outside`
  // include lib.none, which simply does not exist, and it gets the same message as a path that
  // leaves the directory.
  auto r = vm.load_mod("m", R"(
    local u = require "lib.util"
    assert(u.name == "util" and count == 1)
    require "lib/util"
    assert(count == 2, "no cache: the file runs again")
    assert(#require("lib.expr") == 3)
    assert(require("lib.empty") == nil)
    assert(require("alias").name == "util")
    local function refused(name)
      local ok, why = pcall(require, name)
      assert(not ok, name)
      return why
    end
    outside = {}
    for _, name in ipairs({"..secret", "leak", "lib.none", "lib\0x"}) do
      outside[#outside + 1] = refused(name)
    end
    bad = refused("lib.bad")
    dir = refused("dir")
  )",
                       mod.string());
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The last name was "lib\0x" in the script. Only the part before the zero byte is compared here,
  // as the start of the message.
  const char* names[] = {"..secret", "leak", "lib.none", "lib"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    // Lua lists count from one, so C++ index 0 reads outside[1].
    const std::string got = run(vm, "m", fmt::format("return outside[{}]", i + 1));
    EXPECT_EQ(got.rfind(fmt::format("require(\"{}", names[i]), 0), 0u) << got;
    EXPECT_NE(got.find("\"): mod `m` may only require files inside its own directory"), std::string::npos)
        << got;
  }
  EXPECT_EQ(run(vm, "m", "return bad"), "require(\"lib.bad\"): stream did not contain valid UTF-8");
  EXPECT_EQ(run(vm, "m", "return dir"), "require(\"dir\"): Is a directory (os error 21)");
}

TEST(Sandbox, ARequiredFilesErrorNamesItsResolvedPath) {
  TempDir dir;
  const auto mod = dir.path() / "m";
  write_file(mod / "boom.lua", "local x = 1\nerror('kaboom')\n");
  auto vm = test::make_engine();
  auto r = vm.load_mod("m", "require 'boom'", mod.string());
  ASSERT_FALSE(r.has_value());
  // The error names the path after links are resolved. The temporary directory may itself be
  // reached through a link, so the expected path is resolved too.
  const auto resolved = std::filesystem::canonical(mod / "boom.lua").string();
  EXPECT_NE(r.error().detail().find(resolved + ":2: kaboom"), std::string::npos) << r.error().detail();
}

TEST(Sandbox, RequireRefusesAFifoAndAHugeSparseFileAtOnce) {
  TempDir dir;
  const auto mod = dir.path() / "m";
  std::filesystem::create_directories(mod);
  // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here. A
  // require that opened it in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((mod / "fifo.lua").c_str(), 0600), 0);
  {
    const int fd = ::open((mod / "big.lua").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The size is far over the limit of 16777216 bytes (16 MiB) and also does not fit in 32 bits,
    // so the exact number in the message shows that it was not cut short.
    ASSERT_EQ(::ftruncate(fd, 6'000'000'000), 0);  // sparse: no disk, no time
    ::close(fd);
  }
  auto vm = test::make_engine();
  // pcall returns false and then the message; select(2, ...) keeps only the message for the checks
  // below.
  ASSERT_TRUE(vm.load_mod("m", R"(
    fifo = select(2, pcall(require, "fifo"))
    big = select(2, pcall(require, "big"))
  )",
                          mod.string()));
  EXPECT_EQ(run(vm, "m", "return fifo"), "require(\"fifo\"): not a regular file");
  EXPECT_EQ(run(vm, "m", "return big"),
            "require(\"big\"): 6000000000 bytes, over the 16777216 bytes a mod file may hold");

  // The same for a mod's init.lua: refused without waiting for a writer.
  TempDir set;
  std::filesystem::create_directories(set.path() / "piped");
  ASSERT_EQ(::mkfifo((set.path() / "piped" / "init.lua").c_str(), 0600), 0);
  // read_entry is called on its own, without an engine, so the refusal is seen to come from the
  // reading step.
  auto entry = host::read_entry("piped", set.path() / "piped");
  ASSERT_FALSE(entry.has_value());
  EXPECT_NE(entry.error().detail().find("not a regular file"), std::string::npos) << entry.error().detail();
}

TEST(GameLog, OneInfoLineWithTheModId) {
  auto vm = test::make_engine();
  LogCapture logs;
  // A number is logged as its text, as Lua converts numbers where a string is wanted. The doubled
  // backslash in C++ gives the Lua source \n, so the second message holds a real line break.
  ASSERT_TRUE(test::load(vm, "m", "game.log('hello')\ngame.log('two\\nlines')\ngame.log(42)"));
  ASSERT_EQ(logs.lines().size(), 3u);
  const std::string prefix = " INFO ostrel_core::script::lua_vm: ";
  EXPECT_NE(logs.lines()[0].find(prefix + "hello mod_id=m\n"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[1].find(prefix + "two\\nlines mod_id=m\n"), std::string::npos);
  // The only real line break is the one that ends the entry; the one in the message is written as
  // a backslash and an n.
  EXPECT_EQ(logs.lines()[1].find('\n'), logs.lines()[1].size() - 1);
  EXPECT_NE(logs.lines()[2].find(prefix + "42 mod_id=m\n"), std::string::npos);
  auto bad = test::load(vm, "n", "game.log({})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().detail().find("bad argument #1 to 'log'"), std::string::npos);
}

TEST(GameLog, PrintWarnAndLogEscapeControlCharactersOnOneLine) {
  auto vm = test::make_engine();
  LogCapture logs;
  // Four calls give three lines, because warn("@on") is a control message and writes nothing.
  // print joins its arguments with tabs, which are then escaped as \t, while warn joins its pieces
  // with nothing between them.
  ASSERT_TRUE(test::load(vm, "m", R"(
    game.log("a\27[2Jb\0c")
    print("a\27[2Jb", "\0", 7)
    warn("a\27[31m", "b")
    warn("@on")
  )"));
  ASSERT_EQ(logs.lines().size(), 3u);
  const std::string info = " INFO ostrel_core::script::lua_vm: ";
  EXPECT_NE(logs.lines()[0].find(info + "a\\u{1b}[2Jb\\0c mod_id=m\n"), std::string::npos) << logs.lines()[0];
  EXPECT_NE(logs.lines()[1].find(info + "a\\u{1b}[2Jb\\t\\0\\t7 mod_id=m\n"), std::string::npos)
      << logs.lines()[1];
  EXPECT_NE(logs.lines()[2].find(" WARN ostrel_core::script::lua_vm: a\\u{1b}[31mb mod_id=m\n"),
            std::string::npos)
      << logs.lines()[2];
  // No raw escape, zero byte or inner line break may reach the log, so a mod cannot steer a
  // terminal or forge a second entry.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\0'), std::string::npos);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(GameLog, LogOutputIsChargedPerByte) {
  // A mod that logs without end is stopped by its budget: every line is charged, the dropped
  // ones too (about 305 lines of 64 KiB in 20,000,000 units at a unit a byte).
  LogCapture logs;
  auto vm = test::make_engine();
  // The text is built once, outside the loop, so nearly the whole budget goes to logging it.
  auto r = test::load(vm, "chatty", R"(local s = ("x"):rep(65536) while true do game.log(s) end)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ScriptErrorKind::BudgetExceeded);
  // Of those, the burst of 256 KiB was written, and one line said the rest were dropped.
  EXPECT_EQ(logs.containing(" INFO ostrel_core::script::lua_vm: xxxx").size(), 4u);
  EXPECT_EQ(logs.containing(std::string(lua_vm::kModLineDropped)).size(), 1u);
}

// A mod's lines write 64 KiB a second with a burst of 256 KiB, on the engine's clock; what is
// past that is dropped: said once, then counted in the line that ends each 10 s. Every mod has
// its own rate, and a line longer than the burst is never written.
TEST(GameLog, AModsLinesAreLimitedInBytesAndTheDropsCounted) {
  EXPECT_EQ(lua_vm::kModLogBytesPerSecond, 65536u);
  EXPECT_EQ(lua_vm::kModLogBurst, 262144u);
  auto vm = test::make_engine();
  clock::ManualClock clock;
  // With a manual clock the allowance refills only when the test advances it, which makes the
  // counts below exact.
  vm.set_clock(clock);
  ASSERT_TRUE(test::load(vm, "m", "s = ('x'):rep(65536)"));
  ASSERT_TRUE(test::load(vm, "n", "s = ('y'):rep(65536)"));
  LogCapture logs;
  // Counts the lines that carry the text itself by looking for its first 64 characters after the
  // log prefix; the line about dropped output does not match.
  const auto written = [&](char c) {
    return logs.containing(std::string(" INFO ostrel_core::script::lua_vm: ") + std::string(64, c)).size();
  };
  const std::string dropped(lua_vm::kModLineDropped);
  EXPECT_EQ(run(vm, "m", "for i = 1, 10 do game.log(s) end print(s) warn(s)"), "nil");
  EXPECT_EQ(written('x'), 4u);
  const auto said = logs.containing(dropped);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(" WARN ostrel_core::script::lua_vm: " + dropped + " mod_id=m\n"), std::string::npos)
      << said[0];
  // Another mod is not held by the first one's rate.
  EXPECT_EQ(run(vm, "n", "game.log(s)"), "nil");
  EXPECT_EQ(written('y'), 1u);
  // A second refills 64 KiB: one more line of the size.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(run(vm, "m", "game.log(s) game.log(s)"), "nil");
  // The refill paid for one line, so the total goes from 4 to 5 and the second call adds one more
  // drop, the eighth to be counted.
  EXPECT_EQ(written('x'), 5u);
  // Longer than the burst: never, even with the bucket full.
  clock.advance(std::chrono::seconds(10));
  // One byte more than the burst of 262144. Ten seconds would bring in 655360 bytes, but the
  // bucket holds no more than the burst, so waiting longer would not help.
  EXPECT_EQ(run(vm, "m", "game.log(('z'):rep(262145))"), "nil");
  EXPECT_TRUE(logs.containing("zzzz").empty());
  // The window's end says how many more were dropped: 7 of the first ten lines and the print and
  // the warn, the second line a second later, and the long one.
  log::write_pending_summaries();
  const auto counted = logs.containing("more times in the last 10 s: " + dropped);
  // One summary in all: the second mod dropped nothing and has none. The count is 7 + 1 + 1 = 9,
  // without the drop that was announced at once.
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_NE(counted[0].find(" 9 more times in the last 10 s: " + dropped + " mod_id=m\n"), std::string::npos)
      << counted[0];
}

}  // namespace
}  // namespace ostrel_core::script
