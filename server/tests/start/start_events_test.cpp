// The first stage and the tables together, on mods loaded from a directory: what reaches the
// tables and the order of the start's events.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "persist/idmap.hpp"
#include "start/stage_mods.hpp"
#include "start/tables.hpp"
#include "support/mod_files.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::handle {
namespace {

namespace fs = std::filesystem;
using ostrel_core::test::LogCapture;
using ostrel_core::test::TempDir;
using ostrel_core::test::write_file;
using ostrel_core::test::write_mod;

// Registers something for each table the test reads. Two entries are meant to go wrong:
// `textures/glass.png` is never written, and `lantern` asks for `Lamp` while the model is
// registered as `lamp`, so the name lookup must respect case. The three blocks and the engine's
// two make `blocks=5`; the eleven other calls match `content_items=11`.
constexpr const char* kAlphaInit = R"(
game.register_block{ id = "stone", textures = { all = "textures/stone.png" } }
game.register_block{ id = "glass", textures = { all = "textures/glass.png" } }
game.register_item{ id = "stick" }
game.register_tool{ id = "pick", default = true }
game.register_action{ id = "jump", description = "Jump", default_key = "Space" }
game.register_setting{ id = "fast", name = "Fast" }
game.register_sound{ id = "ping", file = "sounds/ping.ogg" }
game.register_font{ id = "serif", file = "fonts/serif.ttf" }
game.register_picture{ id = "logo", file = "pics/logo.png" }
game.register_model{ id = "lamp", file = "models/lamp.glb", texture = "models/lamp.png" }
game.register_block{ id = "lantern", model = "Lamp" }
game.bind_sound("dig", "ping")
game.register_clouds{ base = 200 }
game.register_hud_script{ file = "hud.lua", reserve = 12 }
)";

// The font and the button exist on disk and become entries of the font and picture tables; the
// sheet does not, which gives the theme's ERROR event.
constexpr const char* kAlphaTheme = R"(
[theme]
font = "fonts/title.ttf"
sheet = "ui/sheet.png"
button = "ui/button.png"
[theme.colours]
text = "#112233"
)";

void write_fixture(const fs::path& mods) {
  write_mod(mods, "alpha", kAlphaInit, kAlphaTheme);
  // Each file holds its own path as text, not real image, sound or font data. Leaving out
  // `textures/glass.png` and `ui/sheet.png` is what the two missing-file events depend on, so do
  // not complete the list.
  for (const char* f : {"textures/stone.png", "sounds/ping.ogg", "fonts/serif.ttf", "fonts/title.ttf",
                        "pics/logo.png", "models/lamp.glb", "models/lamp.png", "hud.lua", "ui/button.png"}) {
    write_file(mods / "alpha" / f, f);
  }
  // The block is registered before the error is raised, so the expected `blocks=5` also shows that
  // `rock` does not stay behind when its mod fails.
  write_mod(mods, "broken", "game.register_block{ id = 'rock' }\nerror('boom')");
}

// "LEVEL message" of each event of `ostrel_server::handle`, the fields cut off at `fields`.
std::vector<std::string> handle_events(const LogCapture& logs) {
  // The leading space and the closing colon make the target match exactly; an event of a longer
  // target such as `ostrel_server::handle::x` is passed over.
  constexpr std::string_view kTargetColon = " ostrel_server::handle: ";
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    const auto at = line.find(kTargetColon);
    if (at == std::string::npos) continue;
    std::string_view before(line.data(), at);
    // The level is the last word before the target. If no space precedes it, npos + 1 wraps to 0
    // and the whole text is taken.
    const std::string_view level = before.substr(before.find_last_of(' ') + 1);
    // The rest of the line is copied with its fields, so callers compare only as much of it as
    // they care about.
    out.push_back(std::string(level) + " " + line.substr(at + kTargetColon.size()));
  }
  return out;
}

TEST(StartEvents, ComeInStageOrder) {
  // Has to exist before the stage runs, since the first expected events are logged while the mods
  // load.
  LogCapture logs;
  TempDir dir;
  write_fixture(dir / "mods");
  Settings s;
  s.world_path = dir / "world";
  s.mods_path = dir / "mods";
  // The reserved name must be refused with an ERROR and the start must still go on; `x:extra` is
  // accepted without an event.
  s.extra_materials = {"engine:air", "x:extra"};
  auto stage = load_mods_and_world(s);
  ASSERT_TRUE(stage.has_value()) << ostrel_core::report(stage.error());
  const auto tables = build_tables(stage->registry, stage->world.materials(), stage->content, &*stage->host);

  // Each entry is the beginning of an event, in the order it must come. `textured=1` counts
  // `stone` alone: the file of `glass` is missing and `lantern` declares no texture.
  const std::vector<std::string> want = {
      "ERROR mod failed to load and is disabled: mod `broken` errored in init.lua",
      "INFO mods loaded and registries frozen mods=2 disabled=1 blocks=5 content_items=11 ",
      "ERROR could not register material `engine:air`: `engine:air` is reserved by the engine",
      "ERROR block declares a texture that is not in the mod directory; clients will draw the "
      "missing-texture placeholder mod_id=\"alpha\" path=\"textures/glass.png\" block=\"alpha:glass\"",
      "INFO action table built actions=1",
      "INFO mod setting table built settings=1",
      "INFO sound table built sounds=1",
      "INFO font table built fonts=1",
      "INFO picture table built pictures=1",
      "INFO model table built models=1",
      "ERROR block names a model nobody registered; clients will draw nothing for it block=\"alpha:lantern\" "
      "model=\"alpha:Lamp\"",
      "ERROR theme names a file that is not in the mod directory; that part of the look will be the client's "
      "own mod_id=\"alpha\" path=\"ui/sheet.png\" what=\"sheet\"",
      "INFO theme chosen theme=Some(\"alpha\")",
      "INFO cloud deck built clouds=true",
      "INFO cue bindings built bindings=1",
      "INFO HUD script table built hud_scripts=1",
      "INFO material table built materials=8 textured=1",
  };
  const auto got = handle_events(logs);
  // Stops the test on a difference in number, as the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Cut to the expected length, so whatever follows in the event, such as further fields, is not
    // compared.
    EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]) << "event " << i;
  }

  // What the tables hold.
  const auto& t = tables.tables;
  // The theme's files come after the counts were logged.
  ASSERT_EQ(t.fonts.fonts.size(), 2u);
  // The log said `fonts=1`, so the theme's font is appended at index 1 and the mod's own font
  // keeps index 0. The button does the same among the pictures.
  EXPECT_EQ(t.fonts.fonts[1].id, "engine:theme_font");
  ASSERT_EQ(t.pictures.pictures.size(), 2u);
  EXPECT_EQ(t.pictures.pictures[1].id, "engine:theme_button");
  EXPECT_TRUE(t.sounds.sounds[0].file.has_value());
  EXPECT_TRUE(t.models.models[0].texture.has_value());
  EXPECT_EQ(t.hud_scripts.scripts[0].reserve, 12u);
  EXPECT_TRUE(t.hud_scripts.scripts[0].file.has_value());  // indexed as the mod's extra file
  EXPECT_EQ(t.tools.tools.at(0).name, "alpha:pick");
  EXPECT_EQ(stage->mods.size(), 2u);
  EXPECT_EQ(tables.items, std::vector<std::string>{"alpha:stick"});
  bool stick_is_item = false;
  // An item gets an entry in the material table too, told from a block by its `block` flag.
  for (const auto& m : t.materials.materials) stick_is_item |= m.name == "alpha:stick" && !m.block;
  EXPECT_TRUE(stick_is_item);
}

// The start builds the material table before it opens the world, numbered as a new world numbers
// the materials, then moves it to the world's ids (with_world_ids): the same table as one built
// with the world's map, the world's own names that no mod registers now (placeholders) included.
TEST(StartEvents, TheMaterialTableOfAWorldMadeBeforeAModWasAddedFollowsTheWorldsIds) {
  TempDir dir;
  Settings s;
  s.world_path = dir / "world";
  s.mods_path = dir / "mods";
  write_mod(dir / "mods", "m", "game.register_block{ id = 'b' }\ngame.register_block{ id = 'gone' }");
  { ASSERT_TRUE(load_mods_and_world(s).has_value()); }  // the world knows m:b as 2, m:gone as 3

  // Replaces the mod: `a` now comes first, `b` stays and `gone` is no longer registered. This
  // makes the run's numbering differ from the stored one.
  write_mod(dir / "mods", "m",
            "game.register_block{ id = 'a', textures = { all = 'a.png' } }\ngame.register_block{ id = 'b' }");
  write_file(dir / "mods" / "m" / "a.png", "png");
  auto loaded = load_mods_stage(s);
  ASSERT_TRUE(loaded.has_value()) << ostrel_core::report(loaded.error());
  EXPECT_EQ(loaded->registry.id_of("m:a"), 2);  // this run's ids follow registration
  // Uses the run's own numbers, in which `m:a` is 2 and `m:b` is 3, because the world is not open
  // yet.
  auto early = build_tables(loaded->registry, ostrel_core::persist::idmap::MaterialMap::identity_map(),
                            loaded->content, &*loaded->host);
  // Opening the world with the new registry keeps the stored ids and gives `m:a`, which it has not
  // seen, the next free one, 4.
  auto world = open_world(s.world_path, loaded->registry);
  ASSERT_TRUE(world.has_value()) << ostrel_core::report(world.error());
  // The early table is moved from here and must not be read afterwards. The registry gives the old
  // number of each name and the world's map the new one.
  const auto moved = with_world_ids(std::move(early.tables.materials), loaded->registry, world->materials());
  const auto t = build_tables(loaded->registry, world->materials(), loaded->content, &*loaded->host);
  std::vector<std::pair<std::uint16_t, std::string>> got;
  for (const auto& m : t.tables.materials.materials) got.emplace_back(m.id, m.name);
  using Ids = std::vector<std::pair<std::uint16_t, std::string>>;
  // `m:b` goes from 3 back to 2, `m:a` from 2 to 4, and `m:gone` holds 3 although no mod registers
  // it now, so blocks already stored under 3 keep their name.
  EXPECT_EQ(got, (Ids{{0, "engine:air"}, {1, "engine:unknown"}, {2, "m:b"}, {3, "m:gone"}, {4, "m:a"}}));
  EXPECT_EQ(moved, t.tables.materials);
  // The texture must travel with `m:a` to its new id rather than stay at position 2. Indexing by
  // id works here because the ids run from 0 to 4 without a gap.
  EXPECT_TRUE(moved.materials.at(4).texture.has_value());
  EXPECT_TRUE(moved.materials.at(3).block);
}

}  // namespace
}  // namespace ostrel_server::handle
