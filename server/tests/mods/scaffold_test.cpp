// The mod scaffold in-process: names, substitution, refusals, the written files, and new mods that
// pass the mod check.
#include "mods/scaffold.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "presentation/ui/tree.hpp"
#include "script/host.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/presentation_fakes.hpp"
#include "script/runtime_fakes.hpp"
#include "start/checkmods.hpp"
#include "support/mod_files.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::scaffold {
namespace {

using ostrel_core::test::file_tree;
using ostrel_core::test::read_file;
using ostrel_core::test::TempDir;
using ostrel_core::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Underscores separate words and vanish. Doubled, leading and trailing ones leave no extra spaces,
// and a digit inside a word does not start a new one, so lamp2_b9 gives two words.
TEST(Scaffold, TitleOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"my_first_mod", "My First Mod"}, {"a__b", "A B"}, {"_lead_", "Lead"}, {"x", "X"}, {"", ""},
      {"lamp2_b9", "Lamp2 B9"},
  };
  for (const auto& [id, title] : cases) EXPECT_EQ(title_of(id), title) << id;
}

TEST(Scaffold, DefaultsFollowTheChosenName) {
  auto plain = NewMod::with_defaults("my_first_mod");
  EXPECT_EQ(plain.id, "my_first_mod");
  EXPECT_EQ(plain.name, "My First Mod");
  EXPECT_EQ(plain.license, "MIT");
  EXPECT_EQ(plain.copyright, "My First Mod authors");

  auto named = NewMod::with_defaults("lamps", "Lamp Works", "Apache-2.0");
  EXPECT_EQ(named.copyright, "Lamp Works authors");
  // An explicit nullopt means the same as leaving the argument out: the name comes from the id,
  // while the given holder is kept as it is.
  auto all = NewMod::with_defaults("lamps", std::nullopt, std::nullopt, "Ada");
  EXPECT_EQ(all.name, "Lamps");
  EXPECT_EQ(all.copyright, "Ada");
  // Nothing is checked here.
  EXPECT_EQ(NewMod::with_defaults("Bad-Id").name, "Bad-Id");
}

TEST(Scaffold, Substitution) {
  // The name itself contains a placeholder. Filling in the name first and the licence afterwards
  // turns it into "Lamps GPL-3.0-only", so the order of the replacements shows in the first case
  // below.
  const auto mod = NewMod::with_defaults("lamps", "Lamps {{LICENSE}}", "GPL-3.0-only", "Ada Lovelace");
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"placeholders", "id={{MOD_ID}} name={{MOD_NAME}} l={{LICENSE}} again {{MOD_ID}}",
       "id=lamps name=Lamps GPL-3.0-only l=GPL-3.0-only again lamps"},
      {"spdx_lines", "-- SPDX-FileCopyrightText: Halvercot\n-- SPDX-License-Identifier: MIT\n",
       "-- SPDX-FileCopyrightText: Ada Lovelace\n-- SPDX-License-Identifier: GPL-3.0-only\n"},
      {"crlf_becomes_lf", "a\r\nb\r\n\rc\n", "a\nb\n\rc\n"},
      {"invalid_utf8_replaced", "x\xff y", "x\xEF\xBF\xBD y"},
      {"no_placeholder", "{ \"runtime.version\": \"Lua 5.4\" }", "{ \"runtime.version\": \"Lua 5.4\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.in, mod), c.out) << c.name;
}

TEST(Scaffold, TemplatesInTheirOrder) {
  std::vector<std::string> paths;
  for (const auto& t : templates()) {
    paths.emplace_back(t.path);
    EXPECT_FALSE(t.bytes.empty()) << t.path;
  }
  EXPECT_THAT(paths, ElementsAre("mod.toml", "init.lua", "README.md", ".luarc.json", "textures/block.png",
                                 "sounds/ping.wav", "stubs/game.lua", "AGENTS.md"));
  // The checks below go by position, so they rely on the order just asserted. The first four files
  // are filled in, while the images, sounds, stubs and AGENTS.md are copied as they are.
  const auto t = templates();
  EXPECT_TRUE(t[0].substituted && t[1].substituted && t[2].substituted && t[3].substituted);
  EXPECT_FALSE(t[4].substituted || t[5].substituted || t[6].substituted || t[7].substituted);
  // The PNG signature contains "\r\n", so a template that had gone through line ending conversion
  // would fail here.
  EXPECT_THAT(std::string(t[4].bytes), StartsWith("\x89PNG\r\n\x1a\n"));
  EXPECT_THAT(std::string(t[5].bytes), StartsWith("RIFF"));
  // The script names the mod through `game.mod_id`; its id placeholder is in one comment only.
  const std::string script(t[1].bytes);
  const auto at = script.find("{{MOD_ID}}");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find("{{MOD_ID}}", at + 1), std::string::npos);
  // rfind gives npos when the placeholder is on the first line, and adding 1 wraps that to 0, the
  // start of the script.
  const auto line = script.rfind('\n', at) + 1;
  // A placeholder inside a comment line can't change what the script does, whatever id is filled
  // in.
  EXPECT_EQ(script.substr(line, 3), "-- ") << script.substr(line, at - line);
}

TEST(Scaffold, RefusalsWriteNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    NewMod mod;
    std::string message;
  };
  // Builds a NewMod field by field, so a case can hold values that the defaults would not produce,
  // such as an empty licence.
  const auto with = [](std::string id, std::string name, std::string license, std::string copyright) {
    return NewMod{std::move(id), std::move(name), std::move(license), std::move(copyright)};
  };
  // The first case has a bad name as well as a bad id, and the message about the id shows which
  // check runs first. The long id is 65 bytes, one over the limit. Names and licences end up
  // between double quotes in mod.toml, where a quote, a backslash or a line break would spoil the
  // string, and a name of spaces counts as empty.
  const Case cases[] = {
      // The id is looked at before the name.
      {"upper_case", with("Lamps", "\"", "MIT", "x"),
       "`Lamps` is not a mod id: lowercase letters, digits and underscores, starting with a letter"},
      {"leading_digit", with("1lamps", "L", "MIT", "x"),
       "`1lamps` is not a mod id: lowercase letters, digits "
       "and underscores, starting with a letter"},
      {"hyphen", with("Bad-Id", "L", "MIT", "x"),
       "`Bad-Id` is not a mod id: lowercase letters, digits and "
       "underscores, starting with a letter"},
      {"long_id", with(std::string(65, 'a'), "L", "MIT", "x"),
       "`" + std::string(65, 'a') +
           "` is 65 bytes: mod ids are at most 64 bytes, because every id the mod registers carries it "
           "in front (`{mod}:{name}`), and clients are sent those ids and answer with them in at most 128 "
           "bytes"},
      {"blank_name", with("lamps", "   ", "MIT", "x"),
       "the name must be one line, not empty, with no double quote in it"},
      {"quoted_name", with("lamps", "Say \"hi\"", "MIT", "x"),
       "the name must be one line, not empty, with no double quote in it"},
      {"cr_in_name", with("lamps", "Two\rLines", "MIT", "x"),
       "the name must be one line, not empty, with no double quote in it"},
      {"backslash_in_name", with("lamps", "Lamp\\Works", "MIT", "x"),
       "the name must be one line, not empty, with no double quote in it"},
      {"licence_line_feed", with("lamps", "Lamps", "MIT\nGPL", "x"),
       "the licence must be one line, not empty, with no double quote in it"},
      {"empty_licence", with("lamps", "Lamps", "", "x"),
       "the licence must be one line, not empty, with no double quote in it"},
      {"quoted_holder", with("lamps", "Lamps", "MIT", "\"Ada\""),
       "the copyright holder must be one line, not empty, with no double quote in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target directory does not exist beforehand, so its absence afterwards shows that
    // checking comes before the first directory is made.
    auto r = create(c.mod, dir / "into");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(dir / "into"));
  }
}

TEST(Scaffold, WritesEveryTemplateFilledIn) {
  TempDir dir;
  const auto into = dir / "not" / "yet";  // made together with the mod's directory
  auto made = create(NewMod::with_defaults("my_first_mod"), into);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, into / "my_first_mod");

  const auto files = file_tree(*made);
  // Equal counts rule out extra files, and files.at in the loop throws if a template was not
  // written.
  ASSERT_EQ(files.size(), templates().size());
  for (const auto& t : templates()) {
    SCOPED_TRACE(t.path);
    const auto& written = files.at(std::string(t.path));
    if (t.substituted) {
      // Searching for the opening braces alone also catches a placeholder that substitute does not
      // know. The default name has no braces of its own, so a hit can only come from the template.
      EXPECT_EQ(written.find("{{"), std::string::npos);
      EXPECT_EQ(written.find("\r\n"), std::string::npos);
      EXPECT_EQ(written.find("Halvercot"), std::string::npos);
    } else {
      EXPECT_EQ(written, t.bytes);  // byte for byte, "\r\n" bytes kept
    }
  }
  // Proves that the byte for byte check above had a "\r\n" to lose; without one in the file it
  // would pass even if line endings were converted.
  EXPECT_THAT(files.at("textures/block.png"), HasSubstr("\r\n"));
  const auto& manifest = files.at("mod.toml");
  EXPECT_THAT(manifest, HasSubstr("id = \"my_first_mod\""));
  EXPECT_THAT(manifest, HasSubstr("name = \"My First Mod\""));
  EXPECT_THAT(manifest, HasSubstr("license = \"MIT\""));
  // The newlines at both ends make this match the whole line, so a changed or extended description
  // fails.
  EXPECT_THAT(manifest, HasSubstr("\ndescription = \"A tour of the mod API: a block, a tool, a sound, an "
                                  "action, a dialog, an entity.\"\n"));
  for (const char* f : {"init.lua", "README.md"}) {
    EXPECT_THAT(files.at(f), HasSubstr("SPDX-FileCopyrightText: My First Mod authors")) << f;
    EXPECT_THAT(files.at(f), HasSubstr("SPDX-License-Identifier: MIT")) << f;
  }
}

TEST(Scaffold, NeverOverwrites) {
  TempDir dir;
  const auto mod = NewMod::with_defaults("lamps");
  ASSERT_TRUE(create(mod, dir.path()).has_value());
  // Changes a file after the first create, so that a second one writing the template again would
  // show up in the comparison below.
  write_file(dir / "lamps" / "init.lua", "-- mine now\n");
  const auto before = file_tree(dir / "lamps");

  auto again = create(mod, dir.path());
  ASSERT_FALSE(again.has_value());
  // The kind is checked beside the text because callers can tell an existing target from a failed
  // write by it.
  EXPECT_EQ(again.error().kind, ScaffoldErrorKind::Exists);
  EXPECT_EQ(again.error().message(),
            fmt::format("`{}` already exists; a template never overwrites", (dir / "lamps").string()));
  // Compares the whole tree, not just init.lua, so a file added or removed by the refused call is
  // noticed too.
  EXPECT_EQ(file_tree(dir / "lamps"), before);

  // A file, or a link to nowhere, in the way counts as well.
  write_file(dir / "torches", "x");
  // fs::exists follows links and reports false for this one. The refusal therefore has to look at
  // the link itself, or the mod would be written through it.
  fs::create_symlink(dir / "nowhere", dir / "candles");
  for (const char* id : {"torches", "candles"}) {
    auto r = create(NewMod::with_defaults(id), dir.path());
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().kind, ScaffoldErrorKind::Exists) << id;
  }
  // The link's target was not created, and the plain file below kept its content.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "torches"), "x");
}

TEST(Scaffold, WriteFailureNamesThePath) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so making the directories fails even
  // for a user with full rights.
  write_file(dir / "file", "x");
  auto r = create(NewMod::with_defaults("lamps"), dir / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ScaffoldErrorKind::Write);
  // The message names the directory that could not be made, the one passed in, not the mod's own
  // directory under it.
  EXPECT_THAT(r.error().message(),
              StartsWith(fmt::format("cannot write `{}`: ", (dir / "file" / "sub").string())));
  // 20 is ENOTDIR on Linux: a part of the path is not a directory.
  EXPECT_THAT(r.error().message(), HasSubstr("(os error 20)"));
}

TEST(Scaffold, NoAcceptedNameBreaksTheNewScript) {
  // Texts that close a Lua long string, open a comment or look like code: each mod still loads
  // and registers its block.
  const char* names[] = {"Closer ]=] here",  "Open [=[ here",     "]] and [[",
                         "-- not a comment", "end) error('x') (", "' single quotes '"};
  int n = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    // A fresh id and a fresh directory for each name keep one bad case from affecting the next,
    // and the id in the expected block changes along with it.
    const std::string id = fmt::format("named_{}", n++);
    auto made = create(NewMod::with_defaults(id, std::string(name)), dir.path());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // Loads the written mod for real instead of searching its text, so a name that breaks out of
    // its place in the script shows as a failed load.
    auto report = checkmods::check_alone(*made);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_TRUE(report->failed.empty()) << ::testing::PrintToString(report->failed);
    // The block is registered by the script, so finding it shows that init.lua ran at least that
    // far.
    EXPECT_THAT(report->blocks, ElementsAre(id + ":beacon"));
  }
}

// The longest id a new mod may have is one the manifest check takes: the mod loads.
TEST(Scaffold, TheLongestIdMakesAModThatLoads) {
  TempDir dir;
  // One letter and 63 digits make 64 bytes, exactly the limit; the 65 byte id among the refusals
  // is the other side of it.
  const std::string id = "a" + std::string(63, '0');
  auto made = create(NewMod::with_defaults(id), dir.path());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto report = checkmods::check_alone(*made);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->failed.empty()) << ::testing::PrintToString(report->failed);
  // The registered block id is 64 + 1 + 6 = 71 bytes, well within the 128 that the refusal of long
  // ids speaks of.
  EXPECT_THAT(report->blocks, ElementsAre(id + ":beacon"));
}

// The hooks of a new mod, run in the script engine over recording services: each call the
// template makes is one the engine accepts, with the effect its comments promise.
TEST(Scaffold, TheTemplateHooksCallTheApiTheWayTheCommentsSay) {
  namespace script = ostrel_core::script;
  namespace ot = ostrel_core::test;
  TempDir dir;
  ASSERT_TRUE(create(NewMod::with_defaults("tour", "Grand Tour"), dir.path()).has_value());
  // The host is pointed at the parent directory and finds the mod in it, so the files just written
  // are what gets loaded.
  auto host = script::host::ModHost<script::lua_vm::LuaVm>::load_selected_with_options(
      dir.path(), ot::kServerMemoryLimit, ot::kServerBudget, std::nullopt, {});
  ASSERT_TRUE(host.has_value()) << host.error().message();
  // A host can be returned even when a mod in it failed, so the load errors need a check of their
  // own.
  ASSERT_TRUE(host->load_errors.empty());
  auto& vm = host->vm;
  ASSERT_TRUE(vm.freeze().has_value());
  // The test keeps its own shared pointers to the fakes, so it can read what the hooks recorded.
  // They are never cleared, so the counts below add up from one hook to the next and the order of
  // the steps matters.
  auto screens = std::make_shared<ot::FakeScreens>();
  auto entities = std::make_shared<ot::FakeEntities>();
  auto sound = std::make_shared<ot::FakeSound>();
  auto hud = std::make_shared<ot::FakeHud>();
  vm.set_dialog_access(screens);
  vm.set_entity_access(entities);
  vm.set_sound_access(sound);
  vm.set_hud_access(hud);
  const auto player = ot::player(1);
  const std::string hex = player.to_hex();
  // The material id of the mod's beacon block. It is compared with the dropped item and passed in
  // as the used cell.
  constexpr std::uint16_t kBeacon = 2;
  ostrel_core::ent::Entity body;
  body.transform = ostrel_core::ent::component::Transform::from_world(1.5, 2, 3.5);
  body.source = "engine:player";
  // Two entries tie the player to a place: the player's id leads to entity 77, and 77 leads to the
  // body with its position.
  entities->live[77] = body;
  entities->bodies[player] = 77;
  // Turns an outcome into the text of its first fault, or an empty string without one, so a failed
  // comparison prints the script's error.
  const auto fine = [](const script::vm::HookOutcome& o) {
    return o.faulted.empty() ? std::string() : o.faulted.front().error.message();
  };

  // The wave key opens the mod's dialog for the player who pressed it: a column (gap 8, padding
  // 12) of a greeting naming the mod, the mark button and the done button.
  const auto pressed = vm.action({player, "tour:wave", true});
  EXPECT_EQ(fine(pressed), "");
  ASSERT_EQ(screens->shown.size(), 1u);
  EXPECT_EQ(screens->shown[0].player, hex);
  EXPECT_EQ(screens->shown[0].form, "tour:wave");
  {
    namespace tree = ostrel_core::ui::tree;
    const auto& nodes = screens->shown[0].tree.nodes;
    // The tree is a flat list with the parent before its children: the column at 0, the label at 1
    // and the two buttons at 2 and 3.
    ASSERT_EQ(nodes.size(), 4u);
    const auto* column = std::get_if<tree::Container>(&nodes[0].widget);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->direction, tree::Direction::Column);
    EXPECT_EQ(column->gap, 8);
    EXPECT_EQ(column->padding, 12);
    EXPECT_EQ(nodes[0].child_count, 3u);
    const auto* label = std::get_if<tree::Label>(&nodes[1].widget);
    ASSERT_NE(label, nullptr);
    // The greeting uses the mod's id, while the join message further down uses its display name,
    // Grand Tour.
    EXPECT_EQ(label->text, "Hello from tour");
    const std::pair<const char*, const char*> buttons[] = {{"mark", "Drop a beacon at my feet"},
                                                           {"done", "Close"}};
    for (std::size_t i = 0; i < 2; ++i) {
      // Reading the buttons by position also fixes their order, mark before done.
      const auto* button = std::get_if<tree::Button>(&nodes[2 + i].widget);
      ASSERT_NE(button, nullptr) << i;
      EXPECT_EQ(nodes[2 + i].name, buttons[i].first);
      EXPECT_EQ(button->text, buttons[i].second);
    }
  }
  // The same key with false, its release, must neither fault nor open a second dialog.
  EXPECT_EQ(vm.action({player, "tour:wave", false}).faulted.size(), 0u);
  EXPECT_EQ(screens->shown.size(), 1u);

  // The mark button drops a beacon (a 0.5 by 0.5 collider) one block over the player's feet,
  // pings there and closes the dialog; it says nothing in chat.
  const auto mark = vm.dialog_event(
      {"tour", "tour:wave", player, ostrel_core::proto::dialog_event::Pressed{"mark"}, std::nullopt});
  EXPECT_EQ(fine(mark), "");
  EXPECT_TRUE(mark.taken);
  ASSERT_EQ(screens->closed.size(), 1u);
  EXPECT_EQ(screens->closed[0].second, "tour:wave");
  ASSERT_EQ(entities->spawned.size(), 1u);
  const auto& beacon = entities->spawned[0];
  // The body stands at y 2, so one block up gives y 3, with x and z unchanged.
  EXPECT_EQ(beacon.transform, ostrel_core::ent::component::Transform::from_world(1.5, 3, 3.5));
  ASSERT_TRUE(beacon.item.has_value());
  EXPECT_EQ(beacon.item->material, kBeacon);
  EXPECT_EQ(beacon.item->units, 27u);
  ASSERT_TRUE(beacon.collider.has_value());
  EXPECT_EQ(beacon.collider->width, 0.5f);
  EXPECT_EQ(beacon.collider->height, 0.5f);
  // The dropped entity is marked as coming from the mod, unlike the player's body, which has the
  // source engine:player.
  EXPECT_EQ(beacon.source, "tour");
  ASSERT_EQ(sound->plays.size(), 1u);
  EXPECT_EQ(sound->plays[0].sound, "tour:ping");
  EXPECT_EQ(sound->plays[0].pos, (std::array<double, 3>{1.5, 3, 3.5}));
  EXPECT_TRUE(hud->lines.empty());

  // The done button only closes it.
  const auto done = vm.dialog_event(
      {"tour", "tour:wave", player, ostrel_core::proto::dialog_event::Pressed{"done"}, std::nullopt});
  EXPECT_EQ(fine(done), "");
  // The close count rises from 1 to 2, while the spawn and sound counts stay where the mark button
  // left them.
  EXPECT_EQ(screens->closed.size(), 2u);
  EXPECT_EQ(entities->spawned.size(), 1u);
  EXPECT_EQ(sound->plays.size(), 1u);

  // Using a beacon hums to the player, pings at the used cell's position in blocks and takes the use.
  const auto used = vm.use_block({player, "overworld", std::nullopt, script::vm::UsedCell{3, 4, 5, kBeacon}});
  EXPECT_EQ(fine(used), "");
  // False means the hook has taken the use, in contrast to chat and join below, which let things
  // proceed.
  EXPECT_FALSE(used.proceed);
  EXPECT_THAT(hud->lines, ElementsAre("the beacon hums"));
  ASSERT_EQ(sound->plays.size(), 2u);
  // A cell is a third of a block wide, so cell (3, 4, 5) lies at 3/3, 4/3 and 5/3 blocks.
  EXPECT_EQ(sound->plays[1].pos, (std::array<double, 3>{1.0, 4.0 / 3.0, 5.0 / 3.0}));

  // Chat is left alone: the template has no chat hook.
  const auto where = vm.chat({player, "!where"});
  EXPECT_EQ(fine(where), "");
  EXPECT_TRUE(where.proceed);

  // A joining player is told the mod's name and how to try it.
  const auto joined = vm.player_join({player, "Ann"});
  EXPECT_EQ(fine(joined), "");
  EXPECT_TRUE(joined.proceed);
  ASSERT_EQ(hud->lines.size(), 2u);
  // The beacon's line is still at index 0, so the greeting for the joining player comes second.
  EXPECT_EQ(hud->lines[1], "Grand Tour is loaded: press the wave key, or place a beacon.");
  // Looks at the whole run at the end, so a fault that a single outcome did not show would still
  // count.
  EXPECT_TRUE(vm.faulted_mods().empty());
}

TEST(Scaffold, CopyTree) {
  TempDir dir;
  write_file(dir / "src" / "a.txt", "a");
  // The length has to be given because the text contains a zero byte; built from the literal
  // alone, the string would end after the b.
  write_file(dir / "src" / "deep" / "er" / "b.bin", std::string("b\0\r\n", 4));
  write_file(dir / "outside.txt", "outside");
  // The link leads to a file outside the copied directory, so its content can reach the copy only
  // by following the link.
  fs::create_symlink(dir / "outside.txt", dir / "src" / "link.txt");
  // Neither dst nor x exists yet, so copy_tree has to make the missing parents itself.
  ASSERT_TRUE(copy_tree(dir / "src", dir / "dst" / "x").has_value());
  EXPECT_EQ(file_tree(dir / "dst" / "x"),
            (std::map<std::string, std::string>{
                {"a.txt", "a"}, {"deep/er/b.bin", std::string("b\0\r\n", 4)}, {"link.txt", "outside"}}));
  // Matching content alone does not tell a real file from a link to it. A link kept in the copy
  // would still depend on the file outside.
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "x" / "link.txt"));

  auto missing = copy_tree(dir / "none", dir / "dst2");
  ASSERT_FALSE(missing.has_value());
  // 2 is ENOENT. Unlike a failed create, the message carries just the system's text, without the
  // path.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrel_server::scaffold
