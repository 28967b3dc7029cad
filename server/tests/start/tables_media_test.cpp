// The sound, font, picture, model and HUD script tables, the block model check, the theme, the
// cloud deck and the cue bindings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "start/tables.hpp"
#include "support/mod_env.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_server::handle {
namespace {

namespace fs = std::filesystem;
namespace proto = ostrel_core::proto;
namespace media = ostrel_core::script::media;
namespace manifest = ostrel_core::modload::manifest;
using ostrel_core::content::ContentIndex;
using ostrel_core::test::LogCapture;
using ostrel_core::test::TempDir;
using ostrel_core::test::write_file;

// An index of mod `id` holding `files` (paths under its directory, each with its path as bytes).
void index_mod(ContentIndex& content, const TempDir& dir, const std::string& id,
               std::initializer_list<const char*> files) {
  // The bytes written are the path itself, so files with different paths have different contents,
  // and a hash looked up for the wrong file shows up as a mismatch instead of matching by luck.
  for (const char* f : files) write_file(dir / id.c_str() / f, f);
  // Does nothing when a file above already made the directory; it is here for an empty `files`
  // list, where the mod's root would otherwise not exist when it is added to the index.
  fs::create_directories(dir / id.c_str());
  // A fatal assertion compiles only in a function returning void, which is why this helper returns
  // nothing. It also leaves just the helper: the calling test goes on after a failure here.
  ASSERT_TRUE(content.add_mod_with(id, dir / id.c_str(), {}).has_value());
}

// Runs five builders over one index, each with a file that exists and one that doesn't. An entry
// must survive in its declared place with an empty hash, and the captured log is compared line by
// line at the end, so the order of the builder calls is part of the test.
TEST(MediaTables, MissingFilesAreReportedAndTheirEntriesKeptWithoutAHash) {
  // Capturing starts before the index is built, so a line logged while the mod is added would also
  // upset the exact count checked at the end.
  LogCapture logs;
  TempDir dir;
  ContentIndex content;
  // Left out on purpose: gone.ogg, sans.ttf, bg.png, post.png and ghost.glb of mod m, and the
  // whole of mod n, which the HUD scripts below name.
  index_mod(content, dir, "m", {"ping.ogg", "serif.ttf", "logo.png", "lamp.glb", "lamp.png", "hud.json"});

  const std::vector<media::Sound> sounds = {{"m:ping", "ping.ogg", 0.5f, 0.1f, "m"},
                                            {"m:gone", "gone.ogg", 2.0f, 0.0f, "m"}};
  const auto st = sound_table(sounds, content);
  // The path is replaced by the hash the index gives for it, so the test doesn't depend on how
  // hashes are computed. The two numbers go through as declared: 2.0f is not cut down to 1.
  const std::vector<proto::SoundDef> want_sounds = {
      {"m:ping", "m", content.hash_of("m", "ping.ogg"), 0.5f, 0.1f},
      {"m:gone", "m", std::nullopt, 2.0f, 0.0f}};
  EXPECT_EQ(st.sounds, want_sounds);

  const std::vector<media::Font> fonts = {{"m:serif", "m", "serif.ttf"}, {"m:sans", "m", "sans.ttf"}};
  const auto ft = font_table(fonts, content);
  // Fonts travel in the same row type as pictures: id, owning mod, hash.
  const std::vector<proto::PictureDef> want_fonts = {{"m:serif", "m", content.hash_of("m", "serif.ttf")},
                                                     {"m:sans", "m", std::nullopt}};
  EXPECT_EQ(ft.fonts, want_fonts);

  const std::vector<media::Picture> pictures = {{"m:logo", "m", "logo.png"}, {"m:bg", "m", "bg.png"}};
  const auto pt = picture_table(pictures, content);
  const std::vector<proto::PictureDef> want_pictures = {{"m:logo", "m", content.hash_of("m", "logo.png")},
                                                        {"m:bg", "m", std::nullopt}};
  EXPECT_EQ(pt.pictures, want_pictures);

  // The inner "m" is the model's own mod and the outer one is the mod whose directory holds the
  // files. They agree here; the replacement test below is where they differ.
  const std::vector<media::ModelSource> models = {
      {{"m:lamp", "lamp.glb", 2.0f, "lamp.png", "m"}, "m"},    // both found
      {{"m:post", "lamp.glb", 1.0f, "post.png", "m"}, "m"},    // texture missing: the file's hash stays
      {{"m:bare", "lamp.glb", 1.0f, std::nullopt, "m"}, "m"},  // no texture: no event
      {{"m:ghost", "ghost.glb", 1.0f, std::nullopt, "m"}, "m"}};
  const auto mt = model_table(models, content);
  const auto glb = content.hash_of("m", "lamp.glb");
  // m:post and m:bare end up with the same row apart from the id: a missing texture and an
  // undeclared one both leave the hash empty. Just the log tells them apart.
  const std::vector<proto::ModelDef> want_models = {
      {"m:lamp", "m", glb, 2.0f, content.hash_of("m", "lamp.png")},
      {"m:post", "m", glb, 1.0f, std::nullopt},
      {"m:bare", "m", glb, 1.0f, std::nullopt},
      {"m:ghost", "m", std::nullopt, 1.0f, std::nullopt}};
  EXPECT_EQ(mt.models, want_models);

  // A HUD script has no id of its own, so its row starts with the mod. Mod n was never added to
  // the index, which must give the same empty hash as a missing file in a known mod.
  const std::vector<media::ScriptFile> scripts = {{"hud.json", 40, "m"}, {"gone.json", 0, "n"}};
  const auto ht = hud_script_table(scripts, content);
  const std::vector<proto::HudScriptDef> want_scripts = {{"m", content.hash_of("m", "hud.json"), 40},
                                                         {"n", std::nullopt, 0}};
  EXPECT_EQ(ht.scripts, want_scripts);

  struct Line {
    const char* text;
  };
  // Same order as the calls above: a builder reports its missing files in entry order, then writes
  // its summary, whose count includes the entries without a hash. A missing model file is an
  // ERROR, while a missing texture is a WARN because the model is still drawn.
  const Line lines[] = {
      {"ERROR ostrel_server::handle: sound declares a file that is not in the mod directory; clients will "
       "play nothing mod_id=\"m\" path=\"gone.ogg\" sound=\"m:gone\""},
      {"INFO ostrel_server::handle: sound table built sounds=2"},
      {"ERROR ostrel_server::handle: font declares a file that is not in the mod directory; clients will "
       "draw in their own font mod_id=\"m\" path=\"sans.ttf\" font=\"m:sans\""},
      {"INFO ostrel_server::handle: font table built fonts=2"},
      {"ERROR ostrel_server::handle: picture declares a file that is not in the mod directory; clients will "
       "draw nothing mod_id=\"m\" path=\"bg.png\" picture=\"m:bg\""},
      {"INFO ostrel_server::handle: picture table built pictures=2"},
      {"WARN ostrel_server::handle: model declares a texture that is not in the mod directory; it will be "
       "drawn matte white mod_id=\"m\" path=\"post.png\" model=\"m:post\""},
      {"ERROR ostrel_server::handle: model declares a file that is not in the mod directory; clients will "
       "draw nothing for entities that name it mod_id=\"m\" path=\"ghost.glb\" model=\"m:ghost\""},
      {"INFO ostrel_server::handle: model table built models=4"},
      {"ERROR ostrel_server::handle: HUD script is not in the mod directory; clients will draw nothing for "
       "it mod_id=\"n\" path=\"gone.json\""},
      {"INFO ostrel_server::handle: HUD script table built hud_scripts=2"},
  };
  // Fatal, because the loop indexes the captured lines by the same `i`. The exact count is also
  // what proves that m:bare, which declares no texture, logs nothing.
  ASSERT_EQ(logs.lines().size(), std::size(lines));
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    // A search and not an equality, so whatever the logger puts around the text, such as a prefix,
    // doesn't matter.
    EXPECT_NE(logs.lines()[i].find(lines[i].text), std::string::npos) << logs.lines()[i];
  }
}

// Mod n replaces mod m's model with its own file and texture: the entry keeps m's id and
// ownership, and clients are told the hashes of n's files, found where registration checked them.
TEST(MediaTables, AReplacedModelIsServedFromTheReplacingModsFiles) {
  LogCapture logs;
  TempDir dir;
  ContentIndex content;
  index_mod(content, dir, "m", {"cow.glb"});
  write_file(dir / "n" / "skin.png", "n's own skin");  // only n has a texture
  write_file(dir / "n" / "beast.glb", "n's own cow");
  ASSERT_TRUE(content.add_mod_with("n", dir / "n", {}).has_value());
  auto vm = ostrel_core::test::make_engine();
  for (const char* mod : {"m", "n"}) ostrel_core::test::load_empty(vm, dir.path(), mod);
  ASSERT_EQ(ostrel_core::test::run_in(vm, "m", "game.register_model({id = 'cow', file = 'cow.glb'})"), "");
  // The full id 'm:cow' aims at m's entry. A bare 'cow', as in m's own call above, is put under
  // the calling mod's name, so here it would not reach m's model.
  ASSERT_EQ(ostrel_core::test::run_in(
                vm, "n", "game.register_model({id = 'm:cow', file = 'beast.glb', texture = 'skin.png'})"),
            "");
  const auto models = media::registered_model_sources(vm);
  // One entry and not two: the second registration took the first one's place. Fatal because the
  // next lines read models[0].
  ASSERT_EQ(models.size(), 1u);
  // The two fields part ways here. `mod_id` goes into the table as the owner, while `files_mod` is
  // where the hashes must be looked up; using the owner would search m's directory for beast.glb
  // and find nothing.
  EXPECT_EQ(models[0].model.mod_id, "m");
  EXPECT_EQ(models[0].files_mod, "n");

  const auto mt = model_table(models, content);
  // Without this check an index lacking the file would give an empty hash on both sides of the
  // comparison below, and the test would pass for the wrong reason.
  ASSERT_TRUE(content.hash_of("n", "beast.glb").has_value());
  // Neither script sets a scale, so 1.0f is what registration fills in.
  const std::vector<proto::ModelDef> want = {
      {"m:cow", "m", content.hash_of("n", "beast.glb"), 1.0f, content.hash_of("n", "skin.png")}};
  EXPECT_EQ(mt.models, want);
  EXPECT_TRUE(logs.containing("not in the mod directory").empty());

  // m takes its model back: its own file again.
  ASSERT_EQ(ostrel_core::test::run_in(vm, "m", "game.register_model({id = 'cow', file = 'cow.glb'})"), "");
  // The sources are read from the engine again, since `models` is the list taken before m's second
  // registration.
  const auto back = model_table(media::registered_model_sources(vm), content);
  ASSERT_EQ(back.models.size(), 1u);
  EXPECT_EQ(back.models[0].file, content.hash_of("m", "cow.glb"));
  // A registration replaces the whole entry and doesn't merge: m's call names no texture, so n's
  // skin.png must not linger.
  EXPECT_EQ(back.models[0].texture, std::nullopt);
}

// Three rules cover the three outcomes: a model that is in the table, a name that differs by one
// capital letter, and no model at all. Names are compared exactly, and just the second is
// reported.
TEST(MediaTables, ABlockNamingAnUnregisteredModelIsReported) {
  LogCapture logs;
  proto::server::ModelTable models;
  // The row has no file hash, yet it counts as registered: the check looks at ids, and a missing
  // file is model_table's business.
  models.models.push_back({"m:lamp", "m", std::nullopt, 1.0f, std::nullopt});
  std::vector<ostrel_core::script::records::BlockRules> rules(3);
  rules[0].block = "m:lantern";
  rules[0].model = "m:lamp";
  rules[1].block = "m:torch";
  rules[1].model = "m:Lamp";  // differs in case only
  rules[2].block = "m:stone";
  check_block_models(rules, models);
  const auto lines =
      logs.containing("block names a model nobody registered; clients will draw nothing for it");
  // One line in all, so neither m:lantern nor m:stone, which names no model, may be reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR ostrel_server::handle: "), std::string::npos);
  EXPECT_NE(lines[0].find("block=\"m:torch\" model=\"m:Lamp\""), std::string::npos);
}

// A host over the given resolved mods, with the named ones failed; no mod runs.
Host host_of(std::vector<ostrel_core::modload::resolve::ResolvedMod> mods, std::vector<std::string> failed) {
  Host h{{std::move(mods), {}}, {}, {}, ostrel_core::test::make_engine()};
  for (auto& id : failed) {
    // A failed mod stays in the resolved list; its entry in `load_errors` is what marks it. Code
    // choosing among the mods has to consult both.
    h.load_errors.push_back({id, ostrel_core::script::vm::ScriptError::runtime(id, "init.lua", "boom")});
  }
  return h;
}

ostrel_core::modload::resolve::ResolvedMod themed(const std::string& id,
                                                  std::optional<manifest::Theme> theme) {
  ostrel_core::modload::resolve::ResolvedMod m;
  m.id = id;
  m.theme = std::move(theme);
  return m;
}

// The other parts stay unset, so a theme made here adds one font row and no picture.
manifest::Theme theme_with_font(const char* font) {
  manifest::Theme t;
  t.font = font;
  return t;
}

// Mods are resolved in the order a, b, c. The last one, c, has no theme and never wins, so the
// rule under test is the last loaded mod that has a theme, not simply the last mod.
TEST(Theme, TheLastModThatLoadedWins) {
  TempDir dir;
  ContentIndex content;
  index_mod(content, dir, "a", {"a.ttf"});
  index_mod(content, dir, "b", {"b.ttf"});
  struct Case {
    const char* name;
    std::vector<std::string> failed;
    std::optional<std::string> winner;
  };
  const Case cases[] = {
      {"later_loaded", {}, "b"},
      {"later_failed", {"b"}, "a"},
      {"both_failed", {"a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case; one shared by the loop would add up the "theme chosen" lines
    // and break the counts of 1.
    LogCapture logs;
    const auto host = host_of({themed("a", theme_with_font("a.ttf")), themed("b", theme_with_font("b.ttf")),
                               themed("c", std::nullopt)},
                              c.failed);
    // Both tables are passed to choose_theme to be added to: it writes rows for the theme's files
    // into them as well as returning the theme.
    proto::server::FontTable fonts;
    proto::server::PictureTable pictures;
    const auto theme = choose_theme(&host, content, fonts, pictures);
    if (!c.winner) {
      EXPECT_FALSE(theme.theme.has_value());
      EXPECT_TRUE(fonts.fonts.empty());
      EXPECT_EQ(logs.containing("INFO ostrel_server::handle: theme chosen theme=None").size(), 1u);
      continue;
    }
    ASSERT_TRUE(theme.theme.has_value());
    EXPECT_EQ(theme.theme->mod_id, *c.winner);
    // The theme names its font by a fixed engine id, not by path or hash. The font table then ties
    // that id to the winner's file, so the two must agree or the font can't be found.
    EXPECT_EQ(theme.theme->font, "engine:theme_font");
    // In "later_failed" the winner is a, so the row is "engine:theme_font", "a" and the hash of
    // a's a.ttf.
    const std::vector<proto::PictureDef> want = {
        {"engine:theme_font", *c.winner, content.hash_of(*c.winner, *c.winner + ".ttf")}};
    EXPECT_EQ(fonts.fonts, want);
    EXPECT_EQ(
        logs.containing("INFO ostrel_server::handle: theme chosen theme=Some(\"" + *c.winner + "\")").size(),
        1u);
  }
}

TEST(Theme, PartsFoundAreListedAndAMissingOneIsLeftToTheClient) {
  LogCapture logs;
  TempDir dir;
  ContentIndex content;
  index_mod(content, dir, "t", {"fonts/head.ttf", "fonts/body.otf", "ui/button.png"});
  manifest::Theme theme;
  theme.font = "fonts/head.ttf";
  theme.text_font = "fonts/body.otf";
  theme.sheet = "ui/sheet.png";  // not shipped
  // The backslash is deliberate: the path must be found as ui/button.png, the form under which the
  // file was indexed.
  theme.button = "ui\\button.png";
  theme.colours.text = "#102030";
  theme.colours.heading = "#A0b0C080";
  theme.colours.accent = "#12345";  // refused by the manifest check; here simply no colour
  const auto host = host_of({themed("t", theme)}, {});
  proto::server::FontTable fonts;
  // A font registered before the theme is chosen. It must keep its place, with the theme's fonts
  // added after it.
  fonts.fonts.push_back({"t:mine", "t", std::nullopt});
  proto::server::PictureTable pictures;
  const auto got = choose_theme(&host, content, fonts, pictures);
  ASSERT_TRUE(got.theme.has_value());

  proto::ThemeDef want;
  want.mod_id = "t";
  want.font = "engine:theme_font";
  want.text_font = "engine:theme_text_font";
  // The button goes out as a hash in the theme itself, where the fonts go out as ids. The sheet
  // and the accent colour are left unset in `want`, so the comparison also proves that neither got
  // a value.
  want.button = content.hash_of("t", "ui/button.png");
  // Six digits are red, green and blue with full opacity, so "#102030" gets 0xFF. Eight digits
  // carry their own opacity, the 80 in "#A0b0C080", and the case of the letters doesn't matter.
  want.text_colour = proto::Colour{0x10, 0x20, 0x30, 0xFF};
  want.heading_colour = proto::Colour{0xA0, 0xB0, 0xC0, 0x80};
  EXPECT_EQ(*got.theme, want);
  // Guards the expected value: an empty hash here would equal an empty result and hide a failed
  // lookup.
  EXPECT_TRUE(want.button.has_value());

  const std::vector<proto::PictureDef> want_fonts = {
      {"t:mine", "t", std::nullopt},
      {"engine:theme_font", "t", content.hash_of("t", "fonts/head.ttf")},
      {"engine:theme_text_font", "t", content.hash_of("t", "fonts/body.otf")}};
  EXPECT_EQ(fonts.fonts, want_fonts);
  // No row for the sheet. Unlike a registered sound or picture, which keeps its entry without a
  // hash, a theme part that isn't found is left out of the table.
  const std::vector<proto::PictureDef> want_pictures = {{"engine:theme_button", "t", want.button}};
  EXPECT_EQ(pictures.pictures, want_pictures);

  const auto missing = logs.containing(
      "theme names a file that is not in the mod directory; that part of the look "
      "will be the client's own");
  // Parts the theme never set are not reported, and the bad accent colour doesn't produce this
  // message either.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("ERROR ostrel_server::handle: "), std::string::npos);
  EXPECT_NE(missing[0].find("mod_id=\"t\" path=\"ui/sheet.png\" what=\"sheet\""), std::string::npos);
}

TEST(MediaTables, WithoutModsEveryTableIsEmptyAndThereIsNoThemeOrDeck) {
  LogCapture logs;
  ostrel_core::material::Registry registry;
  ContentIndex content;
  // The null pointer stands for a host without mods. The builders still run and log their
  // summaries, which the last three checks rely on.
  const auto stage =
      build_tables(registry, ostrel_core::persist::idmap::MaterialMap::identity_map(), content, nullptr);
  const auto& t = stage.tables;
  EXPECT_TRUE(t.sounds.sounds.empty());
  EXPECT_TRUE(t.fonts.fonts.empty());
  EXPECT_TRUE(t.pictures.pictures.empty());
  EXPECT_TRUE(t.models.models.empty());
  EXPECT_FALSE(t.theme.theme.has_value());
  EXPECT_FALSE(t.cloud_deck.layer.has_value());
  EXPECT_TRUE(t.sound_bindings.bindings.empty());
  EXPECT_TRUE(t.hud_scripts.scripts.empty());
  EXPECT_EQ(logs.containing("theme chosen theme=None").size(), 1u);
  EXPECT_EQ(logs.containing("cloud deck built clouds=false").size(), 1u);
  EXPECT_EQ(logs.containing("cue bindings built bindings=0").size(), 1u);
}

TEST(MediaTables, TheDeckAndTheBindingsPassThrough) {
  LogCapture logs;
  ostrel_core::atmosphere::CloudLayer deck;
  // Moves the deck away from its default values, so a function that returned a fresh layer would
  // fail the comparison.
  deck.base = 300.0f;
  EXPECT_EQ(cloud_deck(deck).layer, deck);
  // "x:nowhere" is no known sound, and it still passes through: cue_bindings receives nothing but
  // the list and can't check names against a sound table.
  const std::vector<proto::SoundBinding> bindings = {{"m:dig", "m:crunch", "m"},
                                                     {"m:step", "x:nowhere", "m"}};
  EXPECT_EQ(cue_bindings(bindings).bindings, bindings);
  EXPECT_EQ(logs.containing("cloud deck built clouds=true").size(), 1u);
  EXPECT_EQ(logs.containing("cue bindings built bindings=2").size(), 1u);
}

}  // namespace
}  // namespace ostrel_server::handle
