// The `server` program run as a subprocess: exit codes, where its messages go, its log lines.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/mod_files.hpp"
#include "support/program.hpp"
#include "support/runaways.hpp"

namespace {

using ostrel_core::test::file_tree;
using ostrel_core::test::write_mod;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using Child = ostrel_server::test::Program;
using ostrel_server::test::EnvVar;
using ostrel_server::test::Finished;
using ostrel_server::test::lines_of;

// Gives a test its own directory, which is also the program's working directory, so relative
// arguments such as `server.toml` or `mods` name files under dir_. Tests that must send a signal
// while the program runs start a Child themselves; the others use run().
class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test's name
    // keeps tests within one process apart.
    dir_ = fs::temp_directory_path() / ("ostrel_main_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A test process that died before TearDown may have left a directory of the same name once its
    // id is used again; stale files would change what the program finds.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a program started afterwards reads it. A file of the same name is replaced.
  void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  Finished run(std::vector<std::string> args, std::vector<EnvVar> env = {}) {
    return Child(std::move(args), dir_, std::move(env)).finish();
  }

  fs::path dir_;
};

// "2026-12-10T22:38:13.123456Z" and the level column.
constexpr const char* kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// Exit code 2 is for a command line that cannot be accepted; failures met after that, in a config
// or a mod, exit with 1. The usage text goes to standard error and standard output stays empty.
TEST_F(ServerProgram, UsageErrorsExitWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err_has;
  };
  const Case cases[] = {
      {"no_arguments", {}, "--config"},
      {"check_mods_with_config", {"--check-mods", "d", "--config", "c"}, "--check-mods"},
      {"config_twice", {"--config", "a.toml", "--config", "b.toml"}, "--config"},
      {"unknown_option", {"--verbose"}, "--verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = run(c.args);
    EXPECT_EQ(f.exit_code, 2);
    EXPECT_THAT(f.err, HasSubstr(c.err_has));
    EXPECT_THAT(f.err, HasSubstr("Usage: server"));
    EXPECT_EQ(f.out, "");
  }
}

TEST_F(ServerProgram, VersionAndHelpGoToStandardOutput) {
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The same version stands in the start line's pattern in ServesUntilASignalThenExitsZero, so a
  // new version changes both.
  EXPECT_EQ(version.out, "server 0.4.2\n");
  EXPECT_EQ(version.err, "");

  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(help.out, HasSubstr("Headless Ostrel voxel engine server"));
  EXPECT_THAT(help.out, HasSubstr("Required unless `--check-mods` or `--create-mod` is given."));
  EXPECT_THAT(help.out, HasSubstr("Exits 0 if every mod is usable and 1 otherwise, so CI can gate on it."));
  EXPECT_THAT(
      help.out,
      HasSubstr("Then checks it the way `--check-mods` would, and exits 0 only if that check passes."));
}

// Unlike usage errors, config failures are log lines, so they go to standard output with a stamp
// and a level, and standard error stays empty.
TEST_F(ServerProgram, ConfigFailuresAreReportedAndExitWithOne) {
  // This file parses and is refused for its value, which gives one line. The misspelt key below
  // fails in parsing, which gives a line for the file and a second one for the cause.
  write("zero.toml", "max_players = 0\n");
  write("typo.toml", "max_player = 3\n");
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> lines;  // regular expressions, one per line of standard output
  };
  const Case cases[] = {
      {"missing_file",
       "missing.toml",
       {std::string("^") + kStamp + R"( ERROR server: could not read config file `missing\.toml`$)",
        std::string("^") + kStamp +
            R"( ERROR server:   caused by: No such file or directory \(os error 2\)$)"}},
      {"invalid",
       "zero.toml",
       {std::string("^") + kStamp +
        R"( ERROR server: invalid config in `zero\.toml`: max_players must be at least 1$)"}},
      {"misspelt_key",
       "typo.toml",
       {std::string("^") + kStamp + R"( ERROR server: could not parse config file `typo\.toml`$)",
        std::string("^") + kStamp +
            R"( ERROR server:   caused by: line 1, column 1: unknown field `max_player`, expected one of .*`rcon`.*$)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = run({"--config", c.config});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.err, "");
    auto lines = lines_of(f.out);
    // The loop indexes both vectors with one counter, so a differing line count has to end the
    // test here.
    ASSERT_EQ(lines.size(), c.lines.size()) << f.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The whole line must match, so colour escapes around the stamp or the level would fail it
      // too.
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
    }
  }
}

TEST_F(ServerProgram, ServesUntilASignalThenExitsZero) {
  // Port 0 lets the system pick a free port, so runs at the same time do not compete for one. The
  // start line still shows the port as configured, `:0`.
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\n");
  // Two spaces stand before INFO and one before ERROR in the patterns above: the level is
  // right-aligned to five characters. World path and player count are not in the config written
  // here, so `world` and 16 are the defaults.
  const std::regex start_line(
      std::string("^") + kStamp +
      R"(  INFO server: ostrel server starting version="0\.4\.2" config=server\.toml )"
      R"(bind_addr=127\.0\.0\.1:0 world_path=world max_players=16$)");
  // By default any of these signals would kill the process; exit code 0 and the closing line show
  // that it shut down in order instead.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Child child({"--config", "server.toml"}, dir_);
    child.send(sig);
    auto f = child.finish();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.err, "");
    auto lines = lines_of(f.out);
    // Both lines[0] and lines.back() need a line to exist, and two are asked for so that the start
    // line and the closing line are different ones.
    ASSERT_GE(lines.size(), 2u) << f.out;
    EXPECT_TRUE(std::regex_match(lines[0], start_line)) << lines[0];
    EXPECT_THAT(lines.back(), HasSubstr(" INFO server: world flushed and closed")) << f.out;
  }
}

// The two signals differ because a second one of the same number may merge with the first while
// that is pending. The second must not cut the shutdown short: death by a signal would not give
// exit code 0.
TEST_F(ServerProgram, TwoQuickSignalsStopOnce) {
  write("server.toml", "bind_addr = \"[::1]:0\"\nworld_path = \"worlds/a\"\nmax_players = 2\n");
  Child child({"--config", "server.toml"}, dir_);
  child.send(SIGTERM);
  child.send(SIGINT);
  auto f = child.finish();
  EXPECT_EQ(f.exit_code, 0);
  // These values differ from the defaults, so the line shows the config's own settings, and the
  // newline pins max_players as its last field.
  EXPECT_THAT(f.out, HasSubstr("bind_addr=[::1]:0 world_path=worlds/a max_players=2\n"));
}

TEST_F(ServerProgram, LoggingFollowsTheEnvironment) {
  write("server.toml", "bind_addr = \"127.0.0.1:0\"\n");
  struct Case {
    const char* name;
    std::vector<EnvVar> env;
    bool start_line;
    bool escapes;
  };
  // A null value takes NO_COLOR out of the program's environment, while an empty one leaves it set
  // but without effect. Cases that do not mention it expect no escapes, so the test program's
  // usual environment has colour off. The start line is an INFO line of target `server`: `error`
  // hides it, and in `info,server=warn` the entry for the target wins over the general level. A
  // filter that cannot be read falls back to info.
  const Case cases[] = {
      {"colour_by_default", {{"NO_COLOR", nullptr}}, true, true},
      {"empty_no_color_keeps_colour", {{"NO_COLOR", ""}}, true, true},
      {"no_color", {{"NO_COLOR", "1"}}, true, false},
      {"filter_error_only", {{"OSTREL_LOG", "error"}}, false, false},
      {"filter_module_off", {{"OSTREL_LOG", "info,server=warn"}}, false, false},
      {"bad_filter_means_info", {{"OSTREL_LOG", "loud"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"--config", "server.toml"}, dir_, c.env);
    child.send(SIGINT);
    auto f = child.finish();
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.out.find("ostrel server starting") != std::string::npos, c.start_line) << f.out;
    // The escape character begins a terminal colour sequence, so finding one anywhere in the
    // output means colour was on.
    EXPECT_EQ(f.out.find('\x1b') != std::string::npos, c.escapes) << f.out;
  }
}

// Warnings alone do not fail the check: an empty directory gives two of them and still ends in OK
// with exit code 0.
TEST_F(ServerProgram, CheckModsOnAnEmptyDirectoryPasses) {
  fs::create_directories(dir_ / "mods");
  auto f = run({"--check-mods", "mods"});
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.out,
            "checking mods in `mods`\n"
            "  no mods loaded\n"
            "  warning: no blocks registered; this mod set has no placeable content\n"
            "  warning: no mods found under `mods`\n"
            "OK\n");
  EXPECT_EQ(f.err, "");
}

TEST_F(ServerProgram, CheckModsFailures) {
  // The three sets lie in directories of their own, so that a run meets one kind of failure: in a
  // tick, in the dependencies, or in a registration.
  write_mod(dir_ / "ticking", "clock", "game.register_on_tick(function() error('the spring broke') end)\n");
  write_mod(dir_ / "deps", "farm", "", "depends = [\"irrigation\"]\n");
  write_mod(dir_ / "paint", "walls",
            "game.register_block({ id = 'wall', name = 'Wall', textures = { all = '../outside.png' } })\n");
  write_mod(dir_ / "paint", "fine", "game.register_block({ id = 'ok', name = 'Ok' })\n");

  auto tick = run({"--check-mods", "ticking"});
  EXPECT_EQ(tick.exit_code, 1);
  // The mod's init.lua succeeds and its handler fails later, so the mod is listed as loaded on
  // standard output and as failed on standard error.
  EXPECT_THAT(tick.out,
              HasSubstr("checking mods in `ticking`\n  1 mod(s) loaded, in order:\n    clock 1.0.0\n"));
  EXPECT_THAT(tick.err, ::testing::StartsWith("  1 mod(s) FAILED:\n    clock: failed on its first tick: "));
  EXPECT_THAT(tick.err, HasSubstr("the spring broke"));
  EXPECT_THAT(tick.err,
              ::testing::EndsWith("\nFAILED — these mods would be silently disabled on a live server "
                                  "(charter rule 10), which is exactly what this command exists to "
                                  "surface.\n"));

  // Failures before a report: exactly three lines on standard error.
  auto missing = run({"--check-mods", "nowhere"});
  EXPECT_EQ(missing.exit_code, 1);
  // Even the heading `checking mods in` moves to standard error here, while a check that reaches
  // its report prints it on standard output.
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "checking mods in `nowhere`\n  no such directory: `nowhere`\nFAILED\n");

  auto deps = run({"--check-mods", "deps"});
  EXPECT_EQ(deps.exit_code, 1);
  // The pattern must match the whole text. `[^\n]*` leaves the cause's wording open but holds it
  // to one line that names the missing dependency.
  EXPECT_THAT(deps.err, ::testing::MatchesRegex("checking mods in `deps`\n"
                                                "  could not resolve mod dependencies\n"
                                                "  caused by: [^\n]*irrigation[^\n]*\n"
                                                "FAILED\n"));

  auto paint = run({"--check-mods", "paint"});
  EXPECT_EQ(paint.exit_code, 1);
  EXPECT_THAT(paint.err, HasSubstr("  1 mod(s) FAILED:\n    walls: "));
  EXPECT_THAT(paint.err, HasSubstr("register_block(\"walls:wall\")"));
  EXPECT_THAT(paint.err, HasSubstr("texture path `../outside.png` escapes the mod directory"));
  // One bad mod does not stop the others: `fine` keeps its block, although the run as a whole
  // exits with 1.
  EXPECT_THAT(paint.out, HasSubstr("  1 block(s) registered:\n    fine:ok (id 2)\n"));
}

TEST_F(ServerProgram, CheckModsEndsAndNamesEveryOneLineRunaway) {
  // Each line in a mod's init.lua and in another mod's on_tick handler; the check ends, and
  // names both. The load's is the budget's text. The tick's is the budget's or the watchdog's:
  // the watchdog judges the thread's processor time, which page faults and a busy machine's
  // caches stretch, so either may come first, and this test takes both. That the budget alone
  // ends every one, Charges.EveryOneLinerEndsWithTheBudgetInInitAndInATick shows on engines
  // whose clocks stand still.
  const std::string tick_budget =
      "    on_tick: failed on its first tick: mod `on_tick` exceeded its instruction budget in on_tick\n";
  const std::string tick_watchdog =
      "    on_tick: failed on its first tick: mod `on_tick` errored in on_tick: ostrel: the script watchdog "
      "stopped a mod that ran for more than 250 ms in one tick\n";
  // Both mods sit in one directory, so a single run must get past the failure at load and still
  // reach the other mod's first tick.
  for (const auto& c : ostrel_core::test::kRunaways) {
    SCOPED_TRACE(c.name);
    const fs::path mods = dir_ / c.name;
    write_mod(mods, "at_load", std::string(c.code) + "\n");
    // The code shares its line with the closing ` end)`, so an entry of kRunaways must not end in
    // a Lua line comment, which would swallow it.
    write_mod(mods, "on_tick", std::string("game.register_on_tick(function() ") + c.code + " end)\n");
    auto f = run({"--check-mods", c.name});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_THAT(f.err, HasSubstr("  2 mod(s) FAILED:\n"));
    EXPECT_THAT(f.err, HasSubstr("    at_load: mod `at_load` exceeded its instruction budget in init.lua\n"));
    EXPECT_THAT(f.err, ::testing::AnyOf(HasSubstr(tick_budget), HasSubstr(tick_watchdog)));
  }
}

TEST_F(ServerProgram, CreateModWritesAModThatLoads) {
  // Neither `work` nor `work/mods` exists yet; the tool makes the missing parents.
  auto f = run({"--create-mod", "my_first_mod", "--into", "work/mods"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.err, "");
  // Log lines of the check may come between the tool's own lines.
  EXPECT_THAT(f.out, ::testing::StartsWith("created `work/mods/my_first_mod`\n"));
  EXPECT_THAT(f.out, ::testing::EndsWith("checked: it loads and registers my_first_mod:beacon\n"
                                         "Put it in the server's mods directory and read its README.md.\n"));
  const auto mod = dir_ / "work" / "mods" / "my_first_mod";
  auto files = file_tree(mod);
  EXPECT_THAT(files["mod.toml"], HasSubstr("name = \"My First Mod\""));
  EXPECT_THAT(files["mod.toml"], HasSubstr("license = \"MIT\""));
  EXPECT_THAT(files["init.lua"], HasSubstr("SPDX-FileCopyrightText: My First Mod authors"));
  EXPECT_EQ(files.size(), 8u);

  // The second run refuses and changes nothing.
  auto again = run({"--create-mod", "my_first_mod", "--into", "work/mods"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "cannot create the mod `my_first_mod`\n"
            "  `work/mods/my_first_mod` already exists; a template never overwrites\n");
  // The trees hold contents as well as names, so a rewritten file would show up here, not just an
  // added or removed one.
  EXPECT_EQ(file_tree(mod), files);

  // The new mod passes the check among other mods.
  write_mod(dir_ / "work" / "mods", "other", "game.register_block({ id = 'rock', name = 'Rock' })\n");
  auto check = run({"--check-mods", "work/mods"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_THAT(check.out,
              HasSubstr("  2 mod(s) loaded, in order:\n    my_first_mod 0.1.0\n    other 1.0.0\n"));
  // Block ids follow the load order and start at 2 for the first block of a mod: the beacon gets
  // 2, the rock 3.
  EXPECT_THAT(check.out, HasSubstr("    my_first_mod:beacon (id 2)\n    other:rock (id 3)\n"));
  EXPECT_THAT(check.out, ::testing::EndsWith("OK\n"));
}

TEST_F(ServerProgram, CreateModOptionsAndRefusals) {
  // Without --into the mod goes into the working directory; the options fill the headers.
  auto here = run({"--create-mod", "lamps", "--name", "Lamp Works", "--license", "Apache-2.0", "--copyright",
                   "Ada Lovelace"});
  EXPECT_EQ(here.exit_code, 0) << here.err;
  // The path is shown with the default target `.` in front, as `./lamps`.
  EXPECT_THAT(here.out, ::testing::StartsWith("created `./lamps`\n"));
  auto files = file_tree(dir_ / "lamps");
  EXPECT_THAT(files["mod.toml"], HasSubstr("name = \"Lamp Works\""));
  EXPECT_THAT(files["mod.toml"], HasSubstr("license = \"Apache-2.0\""));
  EXPECT_THAT(files["README.md"], HasSubstr("SPDX-FileCopyrightText: Ada Lovelace"));
  EXPECT_THAT(files["README.md"], HasSubstr("SPDX-License-Identifier: Apache-2.0"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  };
  // `Bad-Id` breaks the id rule twice, with capitals and with a hyphen. A double quote is refused
  // because the name is written between double quotes in mod.toml, where it would end the string
  // early.
  const Case cases[] = {
      {"bad_id",
       {"--create-mod", "Bad-Id", "--into", "out"},
       "cannot create the mod `Bad-Id`\n"
       "  `Bad-Id` is not a mod id: lowercase letters, digits and underscores, starting with a letter\n"},
      {"quote_in_name",
       {"--create-mod", "quotes", "--into", "out", "--name", "The \"Best\" Mod"},
       "cannot create the mod `quotes`\n  the name must be one line, not empty, with no double quote in "
       "it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = run(c.args);
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, c.err);
    // A refusal comes before anything is written: not even the --into directory is made. This also
    // keeps one case from leaving files for the next.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

}  // namespace
