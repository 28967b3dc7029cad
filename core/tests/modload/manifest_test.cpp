/*
 * Checks the path of a mod manifest from TOML text to a validated ModManifest, and the scan that
 * collects the mods of a directory. Loading can fail at three stages, and the tests keep them
 * apart by error kind: reading the file, parsing it, and checking the values. Most tests write a
 * mod directory with make_mod and compare the whole error text, so the wording of messages and
 * their "caused by" lines is fixed here too. The validation table skips the file instead: it
 * changes one good manifest in memory and calls validate directly. The scan tests cover order,
 * what is skipped, which problem is reported first, and links.
 */
#include "modload/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_core::modload::manifest {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr std::string_view kMinimal = "id = \"m\"\nname = \"M\"\nversion = \"0.1.0\"\n";

// A mod directory `name` under `root` holding `toml` and, unless told otherwise, init.lua.
fs::path make_mod(const fs::path& root, const char* name, std::string_view toml, bool with_init = true) {
  // `name` may contain slashes, as in "work/linked". Pass false for `with_init` to test a missing
  // init.lua or to put something else in its place.
  fs::path dir = root / name;
  write_file(dir / "mod.toml", toml);
  if (with_init) write_file(dir / "init.lua", "-- entry\n");
  return dir;
}

std::string chain(const ManifestError& e) { return report(e); }

// Required keys alone are enough to load. Lists and texts that are left out come back empty, while
// a missing theme is absent and not an empty one.
TEST(ManifestLoad, MinimalManifestTakesEveryDefault) {
  TempDir tmp;
  auto got = ModManifest::load(make_mod(tmp.path(), "m", kMinimal));
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  EXPECT_EQ(got->id, "m");
  EXPECT_EQ(got->name, "M");
  EXPECT_EQ(got->version, "0.1.0");
  EXPECT_TRUE(got->depends.empty());
  EXPECT_TRUE(got->optional_depends.empty());
  EXPECT_TRUE(got->provides.empty());
  EXPECT_TRUE(got->conflicts.empty());
  EXPECT_FALSE(got->reference);
  EXPECT_EQ(got->description, "");
  EXPECT_EQ(got->license, "");
  EXPECT_TRUE(got->world_option.empty());
  EXPECT_TRUE(got->setting.empty());
  EXPECT_FALSE(got->theme.has_value());
}

// The [theme.colours] table comes after the plain theme keys because in TOML a key belongs to the
// last header above it.
TEST(ManifestLoad, ReadsEveryField) {
  TempDir tmp;
  auto dir = make_mod(tmp.path(), "full", R"(
id = "full"
name = "Full"
version = "1.2.3-rc.1"
depends = ["base >=0.2, <1", "lib"]
optional_depends = ["extra ^2"]
provides = ["old_full"]
conflicts = ["rival"]
reference = true
description = "all of it"
license = "MIT"

[[world_option]]
id = "size"
name = "Size"
description = "how big"
options = ["small", "large"]
default = 2

[[setting]]
id = "hud"
name = "HUD"

[theme]
font = "fonts/title.ttf"
sheet = "ui/sheet.png"
[theme.colours]
accent = "#a0b0c080"
)");
  auto got = ModManifest::load(dir);
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  EXPECT_EQ(got->depends, (std::vector<std::string>{"base >=0.2, <1", "lib"}));
  EXPECT_EQ(got->optional_depends, std::vector<std::string>{"extra ^2"});
  EXPECT_EQ(got->provides, std::vector<std::string>{"old_full"});
  EXPECT_EQ(got->conflicts, std::vector<std::string>{"rival"});
  EXPECT_TRUE(got->reference);
  EXPECT_EQ(got->license, "MIT");
  ASSERT_EQ(got->world_option.size(), 1u);
  EXPECT_EQ(got->world_option[0], (WorldOption{"size", "Size", "how big", {"small", "large"}, 2}));
  ASSERT_EQ(got->setting.size(), 1u);
  // The setting gives neither description, options nor default: it gets an empty text, an empty
  // list and a default of 1.
  EXPECT_EQ(got->setting[0], (ManifestSetting{"hud", "HUD", "", {}, 1}));
  ASSERT_TRUE(got->theme.has_value());
  EXPECT_EQ(got->theme->font, "fonts/title.ttf");
  // Keys left out of a theme stay absent, which is different from an empty text.
  EXPECT_EQ(got->theme->text_font, std::nullopt);
  EXPECT_EQ(got->theme->sheet, "ui/sheet.png");
  EXPECT_EQ(got->theme->colours.accent, "#a0b0c080");
  EXPECT_EQ(got->theme->colours.text, std::nullopt);
}

// The bare header is enough to make the theme present, with all its members at their defaults.
// Compare the minimal manifest, where there is no theme at all.
TEST(ManifestLoad, ThemeWithoutColoursHasEveryColourAbsent) {
  TempDir tmp;
  auto got = ModManifest::load(make_mod(tmp.path(), "m", std::string(kMinimal) + "[theme]\n"));
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  ASSERT_TRUE(got->theme.has_value());
  EXPECT_EQ(*got->theme, Theme{});
}

// One fault per case. The extra text goes to the end of the minimal manifest, so it may open
// tables of its own.
struct ParseCase {
  const char* name;
  std::string extra;        // appended to the minimal manifest
  const char* reader_says;  // part of the reader's sentence
};

// Unknown keys are errors and not ignored, so a misspelt optional key cannot silently leave its
// default in force. The same strictness holds inside options, settings, the theme and its colours.
TEST(ManifestLoad, RefusesUnknownKeysAndWrongTypesAtEveryLevel) {
  // `default` has to fit an unsigned 32-bit integer: -1 and 4294967296, the first value past the
  // top, are named in the message with their key, and 1.5 is refused as a float instead of being
  // rounded. A wrong entry in a list is located by its zero-based index, so the second one is
  // `depends[1]`.
  const ParseCase kCases[] = {
      {"top_level_misspelt", "nmae = \"x\"\n", "unknown key `nmae` in struct ModManifest"},
      {"world_option_misspelt", "[[world_option]]\nid = \"o\"\nname = \"O\"\ndefualt = 1\n",
       "unknown key `defualt` in struct WorldOption"},
      {"setting_misspelt", "[[setting]]\nid = \"s\"\nname = \"S\"\noptoins = []\n",
       "unknown key `optoins` in struct ManifestSetting"},
      {"theme_misspelt", "[theme]\nfnot = \"a.ttf\"\n", "unknown key `fnot` in struct Theme"},
      {"colours_misspelt", "[theme.colours]\ntxet = \"#000000\"\n",
       "unknown key `txet` in struct ThemeColours"},
      {"reference_string", "reference = \"yes\"\n", "found a string, expected a boolean"},
      {"options_single_string", "[[world_option]]\nid = \"o\"\nname = \"O\"\noptions = \"a\"\n",
       "found a string, expected an array of strings"},
      {"default_negative", "[[world_option]]\nid = \"o\"\nname = \"O\"\ndefault = -1\n",
       "`default` is -1, expected an unsigned 32-bit integer"},
      {"default_too_big", "[[setting]]\nid = \"o\"\nname = \"O\"\ndefault = 4294967296\n",
       "`default` is 4294967296, expected an unsigned 32-bit integer"},
      {"default_fraction", "[[world_option]]\nid = \"o\"\nname = \"O\"\ndefault = 1.5\n",
       "found a float, expected an unsigned 32-bit integer"},
      {"theme_not_table", "theme = 5\n", "found an integer, expected struct Theme"},
      {"colours_not_table", "[theme]\ncolours = \"red\"\n", "found a string, expected struct ThemeColours"},
      {"world_option_not_tables", "world_option = [\"x\"]\n", "expected struct WorldOption"},
      {"depends_entry_not_string", "depends = [\"a\", 2]\n", "`depends[1]`"},
      {"setting_without_name", "[[setting]]\nid = \"s\"\n", "missing key `name` in struct ManifestSetting"},
      {"syntax", "name2 = \n", "line 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = make_mod(tmp.path(), "m", std::string(kMinimal) + c.extra);
    auto got = ModManifest::load(dir);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ManifestErrorKind::Parse);
    auto lines = error_chain(got.error());
    // The chain has two links: the outer error names the file and the inner one holds the reader's
    // sentence. The count is asserted first because lines[1] is read below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "could not parse `" + (dir / "mod.toml").string() + "`");
    EXPECT_NE(lines[1].find(c.reader_says), std::string::npos) << lines[1];
  }
}

// An unquoted version = 1.0 is a TOML float and is not turned into text. It therefore fails while
// parsing, before the semver check gets to see it.
TEST(ManifestLoad, MissingRequiredKeysAndNumericVersionAreParseErrors) {
  const std::pair<const char*, const char*> kCases[] = {
      {"name = \"M\"\nversion = \"0.1.0\"\n", "missing key `id` in struct ModManifest"},
      {"id = \"m\"\nversion = \"0.1.0\"\n", "missing key `name`"},
      {"id = \"m\"\nname = \"M\"\nversion = 1.0\n", "found a float, expected a string"},
  };
  for (const auto& [toml, says] : kCases) {
    SCOPED_TRACE(says);
    TempDir tmp;
    auto got = ModManifest::load(make_mod(tmp.path(), "m", toml));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ManifestErrorKind::Parse);
    EXPECT_NE(chain(got.error()).find(says), std::string::npos) << chain(got.error());
  }
}

// All three fail before any TOML is parsed and so count as Read: the file is missing, a directory
// has its name, or its bytes are not UTF-8. The lone byte 0xE9 would have to be followed by
// continuation bytes, but a quote comes next.
TEST(ManifestLoad, UnreadableManifestsAreReadErrors) {
  TempDir tmp;
  fs::create_directories(tmp / "absent");
  fs::create_directories(tmp / "dir" / "mod.toml");
  make_mod(tmp.path(), "latin1", "id = \"m\"\nname = \"\xe9\"\nversion = \"0.1.0\"\n");
  const std::pair<const char*, const char*> kCases[] = {
      {"absent", "No such file or directory (os error 2)"},
      {"dir", "Is a directory (os error 21)"},
      {"latin1", "stream did not contain valid UTF-8"},
  };
  for (const auto& [name, cause] : kCases) {
    SCOPED_TRACE(name);
    auto got = ModManifest::load(tmp / name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ManifestErrorKind::Read);
    EXPECT_EQ(chain(got.error()),
              "could not read `" + (tmp / name / "mod.toml").string() + "`\n  caused by: " + cause);
  }
}

// load also runs the checks on the parsed values, not just the parser. These errors stand alone,
// without a "caused by" line.
TEST(ManifestLoad, CheckFailuresCarryTheirTexts) {
  TempDir tmp;
  auto version = make_mod(tmp.path(), "v", "id = \"m\"\nname = \"M\"\nversion = \"1.0\"\n");
  auto got = ModManifest::load(version);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ManifestErrorKind::BadVersion);
  EXPECT_EQ(chain(got.error()), "mod `m` has version `1.0`, which is not valid semver");

  // The text is valid here, so the missing init.lua is the one thing left to complain about.
  auto no_init = make_mod(tmp.path(), "n", kMinimal, /*with_init=*/false);
  got = ModManifest::load(no_init);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ManifestErrorKind::MissingEntry);
  EXPECT_EQ(chain(got.error()), "mod `m` at `" + no_init.string() + "` has no init.lua");

  // init.lua must be a file, not a directory of that name.
  auto init_dir = make_mod(tmp.path(), "d", kMinimal, false);
  fs::create_directories(init_dir / "init.lua");
  got = ModManifest::load(init_dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ManifestErrorKind::MissingEntry);
}

// An id starts with a lowercase ASCII letter and goes on with lowercase letters, digits and
// underscores. Digits and underscores are refused in first place, and the empty string is no id.
TEST(ManifestIds, FollowTheIdRule) {
  const std::pair<const char*, bool> kCases[] = {
      {"a", true},   {"abc_12", true}, {"z9", true},   {"1a", false},  {"_a", false}, {"A", false},
      {"aB", false}, {"a-b", false},   {"a b", false}, {"a.b", false}, {"", false},   {"é", false},
  };
  for (const auto& [id, ok] : kCases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_valid_id(id), ok);
  }
}

// The text is trimmed, and blank space separates the id from the version requirement. An id alone
// accepts the versions tried here, from 0.0.1 to 9.0.0.
TEST(ManifestRequirements, SplitIdAndVersionRequirement) {
  struct Case {
    const char* text;
    const char* id;      // null: refused
    const char* meets;   // a version the requirement accepts
    const char* misses;  // a version it refuses, or null
  };
  // Without a blank, ">=0.2" stays part of the id and makes it invalid. ">=0.2, <1" takes 0.2.0
  // and refuses 1.0.0; "^1.2" takes 1.9.0 but not 1.1.0. Several conditions need a comma, so "1.0
  // 2.0" is refused.
  const Case kCases[] = {
      {"some_world", "some_world", "0.0.1", nullptr},
      {"  some_world \t", "some_world", "9.0.0", nullptr},
      {"some_world >=0.2, <1", "some_world", "0.2.0", "1.0.0"},
      {"some_world\u00a0 ^1.2", "some_world", "1.9.0", "1.1.0"},  // no-break space separates
      {"some_world>=0.2", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"   ", nullptr, nullptr, nullptr},
      {"some_world >=banana", nullptr, nullptr, nullptr},
      {"Some_world", nullptr, nullptr, nullptr},
      {"some_world 1.0 2.0", nullptr, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = parse_requirement(c.text);
    // A refused text has no versions to try, and the null pointers in its case must not reach
    // Version::parse.
    if (c.id == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, c.id);
    EXPECT_TRUE(got->req.matches(*semver::Version::parse(c.meets)));
    if (c.misses) {
      EXPECT_FALSE(got->req.matches(*semver::Version::parse(c.misses)));
    }
  }
}

// Six digits give an opaque colour with alpha 255, and eight carry their own alpha: 80 is 128.
// Seven or five digits are refused, as is a missing hash sign.
TEST(ManifestColours, ParseSixOrEightHexDigits) {
  using Rgba = std::array<std::uint8_t, 4>;
  // "#+0b0c0" has the right length, but number parsers such as strtol accept a leading plus sign.
  // The case makes sure every character is checked as a hex digit.
  const std::pair<const char*, std::optional<Rgba>> kCases[] = {
      {"#a0b0c0", Rgba{160, 176, 192, 255}},
      {"#a0b0c080", Rgba{160, 176, 192, 128}},
      {"#A0B0C0", Rgba{160, 176, 192, 255}},
      {"#000000ff", Rgba{0, 0, 0, 255}},
      {"a0b0c0", std::nullopt},
      {"#a0b0c0f", std::nullopt},
      {"#a0b0c", std::nullopt},
      {"#a0b0g0", std::nullopt},
      {"#+0b0c0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_colour(text), want);
  }
}

// An option without choices is a toggle, otherwise the result is one of its texts. A configured
// text that is not recognised falls back to the default without an error.
TEST(ManifestWorldOption, ResolvesConfiguredTexts) {
  // Two toggles with opposite defaults are needed to tell recognition from fallback: "1" on `off`
  // gives false and "FALSE" on `toggle` gives true, so in both cases the default was used and not
  // the text.
  const WorldOption toggle{"t", "T", "", {}, 1};
  const WorldOption off{"t", "T", "", {}, 0};
  // `default` counts from 1, so 2 means "medium". Matching is exact, and neither "Large" nor "
  // large" selects "large".
  const WorldOption choice{"c", "C", "", {"small", "medium", "large"}, 2};
  const WorldOption past_end{"c", "C", "", {"a", "b"}, 7};  // never from load; still safe
  // Zero is below the first one-based position. As with a default past the end, the first choice
  // is used.
  const WorldOption zero{"c", "C", "", {"a", "b"}, 0};
  struct Case {
    const char* name;
    // A reference to one of the options above, which have to outlive the table.
    const WorldOption& option;
    std::optional<std::string_view> configured;
    WorldOptionValue want;
  };
  const Case kCases[] = {
      {"toggle_default_on", toggle, std::nullopt, Toggle{true}},
      {"toggle_default_off", off, std::nullopt, Toggle{false}},
      {"toggle_false", toggle, "false", Toggle{false}},
      {"toggle_true", off, "true", Toggle{true}},
      {"toggle_digit", off, "1", Toggle{false}},
      {"toggle_capital", toggle, "FALSE", Toggle{true}},
      {"choice_default", choice, std::nullopt, Choice{"medium"}},
      {"choice_exact", choice, "large", Choice{"large"}},
      {"choice_capitalised", choice, "Large", Choice{"medium"}},
      {"choice_blank_padded", choice, " large", Choice{"medium"}},
      {"choice_past_end", past_end, std::nullopt, Choice{"a"}},
      {"choice_zero", zero, "gone", Choice{"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.option.resolve(c.configured), c.want);
  }
}

// Closes the gap between loading and resolving: a `default` that is not written is read as 1,
// which for a toggle means on.
TEST(ManifestLoad, DeclaredWorldOptionWithoutOptionsIsAToggleOn) {
  TempDir tmp;
  auto got = ModManifest::load(
      make_mod(tmp.path(), "m", std::string(kMinimal) + "[[world_option]]\nid = \"o\"\nname = \"O\"\n"));
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  ASSERT_EQ(got->world_option.size(), 1u);
  EXPECT_EQ(got->world_option[0].resolve(std::nullopt), WorldOptionValue{Toggle{true}});
}

// `change` gets a manifest that passes, so a case states just what differs from it.
struct CheckCase {
  const char* name;
  std::function<void(ModManifest&)> change;
  const char* want;  // null: passes; "{dir}" stands for the mod directory
};

// Checks run in a fixed order and stop at the first failure, and the complete message is compared.
// Moving a check ahead of another can therefore change which text a manifest with several faults
// gets.
TEST(ManifestValidate, ReportsTheFirstFailingCheck) {
  // Fills in a usable name and an empty description, leaving the id, choices and default to the
  // case.
  auto option = [](const char* id, std::vector<std::string> options, std::uint32_t def) {
    return WorldOption{id, "Name", "", std::move(options), def};
  };
  // The pointer is captured by value and the cases pass string literals, so it stays valid after
  // this call returns. For theme files the kind is judged before the place: "/x" is absolute too,
  // but is reported for its missing extension. Backslashes and a drive prefix count in the place
  // check as well. ".." is refused as a whole path component but allowed within a name such as
  // "a..b.ttf".
  auto theme_font = [](const char* font) {
    return [font](ModManifest& m) { m.theme = Theme{.font = font}; };
  };
  const CheckCase kCases[] = {
      {"valid", [](ModManifest&) {}, nullptr},
      {"bad_own_id",
       [](ModManifest& m) {
         // The version is spoiled as well, to show that the id is checked before it.
         m.id = "Tour";
         m.version = "x";
       },
       "mod at `{dir}` has id `Tour`: ids must be lowercase, start with a letter, and contain only "
       "letters, digits and underscores"},
      {"own_id_of_64_bytes", [](ModManifest& m) { m.id = std::string(64, 'm'); }, nullptr},
      {"own_id_of_65_bytes", [](ModManifest& m) { m.id = std::string(65, 'm'); },
       "mod at `{dir}` has an id of 65 bytes: mod ids are at most 64 bytes, because every id the mod "
       "registers carries it in front (`{mod}:{name}`), and clients are sent those ids and answer with "
       "them in at most 128 bytes"},
      {"bad_requirement", [](ModManifest& m) { m.optional_depends = {"lib>=1"}; },
       "mod `m` declares dependency `lib>=1`, which is not a valid requirement"},
      {"bad_provides",
       [](ModManifest& m) {
         // The first entry is fine, so the check has to go through the whole list to find the
         // second.
         m.provides = {"ok", "no-way"};
       },
       "mod at `{dir}` has id `no-way`: ids must be lowercase, start with a letter, and contain only "
       "letters, digits and underscores"},
      {"conflicts_itself",
       [](ModManifest& m) {
         m.conflicts = {"other", "m"};
       },
       "mod `m` lists itself in `conflicts`"},
      {"conflicts_capital", [](ModManifest& m) { m.conflicts = {"Other"}; },
       "mod at `{dir}` has id `Other`: ids must be lowercase, start with a letter, and contain only "
       "letters, digits and underscores"},
      {"option_bad_id", [&](ModManifest& m) { m.world_option = {option("Big", {}, 1)}; },
       "mod `m` declares world option `Big` wrongly: ids must be lowercase, start with a letter, and "
       "contain only letters, digits and underscores"},
      {"option_blank_name",
       [&](ModManifest& m) {
         // Spaces and tabs alone do not count as a name.
         m.world_option = {{"o", " \t", "", {}, 1}};
       },
       "mod `m` declares world option `o` wrongly: it needs a `name` for the screen to show"},
      {"option_blank_choice",
       [&](ModManifest& m) {
         m.world_option = {option("o", {"a", "  "}, 1)};
       },
       "mod `m` declares world option `o` wrongly: an option's text cannot be empty"},
      {"choice_default_0",
       [&](ModManifest& m) {
         m.world_option = {option("o", {"a", "b", "c"}, 0)};
       },
       "mod `m` declares world option `o` wrongly: `default` is a one-based index into `options`, so "
       "it must be at least 1 and at most their count"},
      {"choice_default_4",
       [&](ModManifest& m) {
         m.world_option = {option("o", {"a", "b", "c"}, 4)};
       },
       "mod `m` declares world option `o` wrongly: `default` is a one-based index into `options`, so "
       "it must be at least 1 and at most their count"},
      {"toggle_default_2", [&](ModManifest& m) { m.world_option = {option("o", {}, 2)}; },
       "mod `m` declares world option `o` wrongly: a toggle's `default` is 0 or 1"},
      {"option_twice",
       [&](ModManifest& m) {
         // The repeated id is enough for a refusal; that the two defaults differ plays no part.
         m.world_option = {option("o", {}, 1), option("o", {}, 0)};
       },
       "mod `m` declares world option `o` wrongly: declared twice"},
      {"setting_twice",
       [&](ModManifest& m) {
         m.setting = {{"s", "S", "", {}, 1}, {"s", "S", "", {}, 1}};
       },
       "mod `m` declares setting `s` wrongly: declared twice"},
      {"setting_shares_option_id",
       [&](ModManifest& m) {
         // World options and settings are checked for repeats separately, so one id may appear in
         // both.
         m.world_option = {option("o", {}, 1)};
         m.setting = {{"o", "O", "", {}, 0}};
       },
       nullptr},
      {"font_climbs", theme_font("../x.ttf"),
       "mod `m` declares its theme wrongly: `font = \"../x.ttf\"` must be inside the mod's own directory"},
      {"font_absolute", theme_font("/x.ttf"),
       "mod `m` declares its theme wrongly: `font = \"/x.ttf\"` must be inside the mod's own directory"},
      {"font_drive", theme_font("C:x.ttf"),
       "mod `m` declares its theme wrongly: `font = \"C:x.ttf\"` must be inside the mod's own directory"},
      {"font_backslash_climb", theme_font("a\\..\\b.ttf"),
       "mod `m` declares its theme wrongly: `font = \"a\\..\\b.ttf\"` must be inside the mod's own "
       "directory"},
      {"font_backslash_root", theme_font("\\x.ttf"),
       "mod `m` declares its theme wrongly: `font = \"\\x.ttf\"` must be inside the mod's own directory"},
      {"font_no_extension", theme_font("/x"),
       "mod `m` declares its theme wrongly: `font = \"/x\"` is not a kind of file clients are sent"},
      {"font_ends_in_dotdot", theme_font("fonts/.."),
       "mod `m` declares its theme wrongly: `font = \"fonts/..\"` is not a kind of file clients are sent"},
      {"font_dots_allowed", theme_font("./fonts//a..b.ttf"), nullptr},
      {"button_script", [](ModManifest& m) { m.theme = Theme{.button = "ui/button.lua"}; },
       "mod `m` declares its theme wrongly: `button = \"ui/button.lua\"` is not a kind of file clients "
       "are sent"},
      {"colour_without_hash", [](ModManifest& m) { m.theme = Theme{.colours = {.heading = "a0b0c0"}}; },
       "mod `m` declares its theme wrongly: `colours.heading = \"a0b0c0\"` is not `#rrggbb` or "
       "`#rrggbbaa`"},
  };
  TempDir tmp;
  // validate looks for init.lua in this directory, so it has to be a complete mod; without it even
  // the valid cases would fail.
  const fs::path dir = make_mod(tmp.path(), "m", kMinimal);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that one change does not carry over to the next.
    ModManifest m{.id = "m", .name = "M", .version = "0.1.0"};
    c.change(m);
    auto got = m.validate(dir);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << chain(got.error());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    std::string want = c.want;
    // The temporary path is not known when the table is written. The 5 is the length of "{dir}".
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    EXPECT_EQ(chain(got.error()), want);
  }
}

// A client answers a setting by its qualified id, at most 128 bytes: with the longest mod id
// (64 bytes), a setting id of 63 bytes is the longest declared.
TEST(ManifestValidate, ASettingIsAnsweredByItsQualifiedId) {
  TempDir tmp;
  const auto dir = make_mod(tmp.path(), "m", kMinimal);
  const std::string mod(64, 'm');
  // The qualified id is the mod id, a colon and the setting id: 64 + 1 + 63 = 128 bytes just fits,
  // and 64 + 1 + 64 = 129 is refused.
  for (const std::size_t length : {63u, 64u}) {
    SCOPED_TRACE(length);
    const std::string setting(length, 's');
    // The mod id is at its own limit of 64 bytes, so it passes its check and the setting is what
    // fails.
    ModManifest m{.id = mod, .name = "M", .version = "0.1.0"};
    m.setting.push_back(ManifestSetting{setting, "S", "", {}, 0});
    auto got = m.validate(dir);
    if (length == 63) {
      EXPECT_TRUE(got.has_value()) << chain(got.error());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(chain(got.error()), "mod `" + mod + "` declares setting `" + setting +
                                      "` wrongly: with the mod's id in front it is 129 bytes; a client "
                                      "answers a setting by an id of at most 128");
  }
}

// Order comes from the id in the manifest and not from the directory name: b_dir holds "alpha" and
// is first. A name starting with a dot is scanned like the others.
TEST(ManifestScan, SortsByIdAndSkipsWhatIsNotAMod) {
  TempDir tmp;
  make_mod(tmp.path(), "a_dir", "id = \"zeta\"\nname = \"Z\"\nversion = \"1.0.0\"\n");
  make_mod(tmp.path(), "b_dir", "id = \"alpha\"\nname = \"A\"\nversion = \"1.0.0\"\n");
  make_mod(tmp.path(), ".hidden", "id = \"hidden\"\nname = \"H\"\nversion = \"1.0.0\"\n");
  // The next three entries are skipped without an error: a plain file, a directory without
  // mod.toml, and one where mod.toml is itself a directory. Loading such a directory by hand is a
  // Read error instead.
  write_file(tmp / "notes.txt", "not a mod");
  fs::create_directories(tmp / "empty_dir");
  fs::create_directories(tmp / "toml_is_dir" / "mod.toml");

  auto got = scan_directory(tmp.path());
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].manifest.id, "alpha");
  EXPECT_EQ((*got)[0].dir, tmp / "b_dir");
  EXPECT_EQ((*got)[1].manifest.id, "hidden");
  EXPECT_EQ((*got)[2].manifest.id, "zeta");
  EXPECT_EQ((*got)[2].dir, tmp / "a_dir");
}

// Repeated ids are not refused by the scan; both mods come back, and their order is fixed by
// directory name so that it does not depend on how the file system lists them.
TEST(ManifestScan, EqualIdsKeepDirectoryNameOrder) {
  TempDir tmp;
  // Created in reverse so the listing order is unlikely to be the name order by accident.
  make_mod(tmp.path(), "copy_b", "id = \"same\"\nname = \"B\"\nversion = \"1.0.0\"\n");
  make_mod(tmp.path(), "copy_a", "id = \"same\"\nname = \"A\"\nversion = \"1.0.0\"\n");
  auto got = scan_directory(tmp.path());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].manifest.name, "A");
  EXPECT_EQ((*got)[1].manifest.name, "B");
}

// One faulty mod fails the whole scan. Which one is reported must not depend on listing or
// creation order, so the first by directory name, m1, is expected even though it was made fourth.
TEST(ManifestScan, ReportsProblemsInDirectoryNameOrder) {
  TempDir tmp;
  const char* kNames[] = {"m5", "m2", "m9", "m1", "m7", "m3"};
  for (const char* name : kNames) {
    // Every mod is faulty in its own way: the version names the directory.
    make_mod(tmp.path(), name, fmt::format("id = \"{}\"\nname = \"N\"\nversion = \"{}\"\n", name, name));
  }
  // Repeated because an order that varies from run to run could give the right answer once by
  // chance.
  for (int run = 0; run < 3; ++run) {
    auto got = scan_directory(tmp.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(chain(got.error()), "mod `m1` has version `m1`, which is not valid semver");
  }
}

// A directory without mods is a valid, empty result. A directory that does not exist is an error,
// with the system's reason as its cause.
TEST(ManifestScan, EmptyAndMissingDirectories) {
  TempDir tmp;
  auto empty = scan_directory(tmp.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = scan_directory(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ManifestErrorKind::Scan);
  EXPECT_EQ(chain(missing.error()), "could not scan mod directory `" + (tmp / "nope").string() +
                                        "`\n  caused by: No such file or directory (os error 2)");
}

// Each of the three mods has one link: two lead out of the mod directory and one stays inside.
TEST(ManifestScan, LinksAreNotFollowedOutOfAModDirectory) {
  TempDir tmp;
  const fs::path mods = tmp / "mods";
  const fs::path outside = tmp / "outside";
  write_file(outside / "mod.toml", "id = \"stray\"\nname = \"S\"\nversion = \"1.0.0\"\n");
  write_file(outside / "init.lua", "-- outside\n");

  // mod.toml leading out of the mod: the directory is skipped, and loading it is refused.
  fs::create_directories(mods / "toml_out");
  fs::create_symlink(outside / "mod.toml", mods / "toml_out" / "mod.toml");
  write_file(mods / "toml_out" / "init.lua", "");
  // init.lua leading out of the mod: it has no entry.
  auto init_out = make_mod(mods, "init_out", "id = \"init_out\"\nname = \"I\"\nversion = \"1.0.0\"\n", false);
  fs::create_symlink(outside / "init.lua", init_out / "init.lua");
  // A link that stays inside counts.
  auto inside =
      make_mod(tmp.path(), "mods/inside", "id = \"inside\"\nname = \"I\"\nversion = \"1.0.0\"\n", false);
  write_file(inside / "src" / "main.lua", "");
  // A relative target is resolved from the directory that holds the link, so this reaches
  // inside/src/main.lua.
  fs::create_symlink("src/main.lua", inside / "init.lua");

  auto loaded = ModManifest::load(mods / "toml_out");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ManifestErrorKind::Read);
  EXPECT_TRUE(ModManifest::load(inside).has_value());

  // The mod without a usable init.lua stops the scan, while toml_out does not: a mod.toml leading
  // outside makes it a directory that is not a mod.
  auto got = scan_directory(mods);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ManifestErrorKind::MissingEntry);
  EXPECT_EQ(got.error().id, "init_out");

  // remove_all deletes the link and not the file it points to. With the failing mod gone the scan
  // succeeds, and the single result shows that toml_out was skipped.
  fs::remove_all(init_out);
  got = scan_directory(mods);
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].manifest.id, "inside");
}

// The mod directory itself may be a link, unlike the files in it that lead outside. The result
// keeps the path under the scanned directory and not the target's, so `dir` still tells where the
// mod was found.
TEST(ManifestScan, FollowsALinkedModDirectory) {
  TempDir tmp;
  auto real = make_mod(tmp.path(), "work/linked", "id = \"linked\"\nname = \"L\"\nversion = \"1.0.0\"\n");
  fs::create_directories(tmp / "mods");
  fs::create_directory_symlink(real, tmp / "mods" / "linked");
  auto got = scan_directory(tmp / "mods");
  ASSERT_TRUE(got.has_value()) << chain(got.error());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].dir, tmp / "mods" / "linked");
}

}  // namespace
}  // namespace ostrel_core::modload::manifest
