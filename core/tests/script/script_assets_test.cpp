// Models, sounds, cue bindings, fonts, pictures and content hashes: refusal texts, what is
// stored, the limits, and that a file's hash is BLAKE3 of the context text and its bytes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "script/api/media.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/mod_env.hpp"
#include "support/script_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace ostrel_core::script {
namespace {

namespace fs = std::filesystem;
using test::load_empty;
using test::make_engine;
using test::run_in;

// Mods m and n with a few files each.
class Assets : public ::testing::Test {
 protected:
  // The files are written before the mods are loaded. Each file's content is "bytes of " plus its
  // own path, so m/cow.glb and n/cow.glb share a name but differ in bytes.
  void SetUp() override {
    for (const char* f : {"m/cow.glb", "m/skin.png", "m/notes.txt", "m/boom.ogg", "m/font.ttf",
                          "m/textures/a.png", "m/UP.PNG", "n/cow.glb", "n/font.ttf", "o/font.ttf"}) {
      test::write_file(dir_ / f, std::string("bytes of ") + f);
    }
    // This sits beside the mod directories, inside the temp dir but in no mod. The symlink case of
    // the content_hash refusals points at it.
    test::write_file(dir_ / "secret.png", "outside every mod");
    // A mod has to be loaded before run_in can run code in its name. All three are empty, so every
    // registry entry a test sees comes from that test.
    for (const char* mod : {"m", "n", "o"}) load_empty(vm_, dir_.path(), mod);
  }
  // Builds a second engine over the same files, separate from vm_. Tests that loop over cases take
  // one per case, so that an entry left by one case cannot show up in the next.
  lua_vm::LuaVm fresh() {
    auto vm = make_engine();
    for (const char* mod : {"m", "n", "o"}) load_empty(vm, dir_.path(), mod);
    return vm;
  }
  // The text content_hash gives for `file` in mod m ("<error: ...>" when it fails).
  std::string hash_of(lua_vm::LuaVm& vm, const std::string& file) {
    // The hash is parked in the global H of mod m, because run_in hands back an error text and not
    // a value. A file name with a single quote in it would end the Lua string early, so callers
    // pass plain names.
    const auto err = run_in(vm, "m", "H = game.content_hash('" + file + "')");
    // A refusal is wrapped in "<error: ...>" so that it cannot be mistaken for a hash. The refusal
    // tests compare against this wrapped form.
    if (!err.empty()) return "<error: " + err + ">";
    // Level 0 keeps Lua from putting a chunk name and line in front of the message, so the result
    // is exactly the 64 digits.
    return run_in(vm, "m", "error(H, 0)");  // the answer comes back as the "error"
  }
  // Declared before vm_, so it is built first and destroyed last: the directory outlives the
  // engine that was given its path.
  test::TempDir dir_;
  lua_vm::LuaVm vm_ = make_engine();
};

// One table row. `name` goes into the failure trace and `text` is compared whole, not as a prefix.
// The content_hash refusals reuse the struct with a file path in `code` instead of Lua source.
struct Case {
  const char* name;
  const char* code;  // run in mod `m`
  const char* text;
};

// The texts differ by function on purpose of the test: a model without an id reports a missing
// required field, while a sound or font reports a bad field that got nil. In the gain rows, 1e300
// is finite as a Lua double but too large for a float, so it is reported as inf just like 1/0.
const Case kRefusals[] = {
    {"model_unknown_field", "game.register_model({id = 'cow', file = 'cow.glb', skin = 'x'})",
     "register_model: unknown field `skin`"},
    {"model_without_file", "game.register_model({id = 'cow'})",
     "register_model: missing required field `file`"},
    {"model_without_id", "game.register_model({file = 'cow.glb'})",
     "register_model: missing required field `id`"},
    {"model_file_missing", "game.register_model({id = 'cow', file = 'pig.glb'})",
     "register_model: `pig.glb` is not a file in mod `m`'s directory: No such file or directory "
     "(os error 2)"},
    {"model_file_escaping", "game.register_model({id = 'cow', file = '../n/cow.glb'})",
     "register_model: path `../n/cow.glb` escapes the mod directory. Paths are relative to your "
     "mod's own directory."},
    {"texture_absolute", "game.register_model({id = 'cow', file = 'cow.glb', texture = '/s.png'})",
     "register_model: path `/s.png` is absolute. Paths are relative to your mod's own directory."},
    {"texture_escaping", "game.register_model({id = 'cow', file = 'cow.glb', texture = 'a/../../s.png'})",
     "register_model: path `a/../../s.png` escapes the mod directory. Paths are relative to your "
     "mod's own directory."},
    {"texture_text_file", "game.register_model({id = 'cow', file = 'cow.glb', texture = 'notes.txt'})",
     "register_model: `texture` is an image file beside your mod, got `notes.txt`. The client "
     "decodes PNG."},
    {"sound_foreign", "game.register_sound({id = 'other:boom', file = 'boom.ogg'})",
     "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
    {"sound_file_missing", "game.register_sound({id = 'boom', file = 'bang.ogg'})",
     "register_sound: `bang.ogg` is not a file in mod `m`'s directory: No such file or directory "
     "(os error 2)"},
    {"sound_without_id", "game.register_sound({file = 'boom.ogg'})",
     "register_sound: bad field `id` (expected string, got nil)"},
    {"sound_gain_text", "game.register_sound({id = 'b', file = 'boom.ogg', gain = 'loud'})",
     "register_sound: bad field `gain` (expected number, got string)"},
    {"sound_gain_nan", "game.register_sound({id = 'b', file = 'boom.ogg', gain = 0/0})",
     "register_sound: `gain` must be a finite number, got NaN"},
    {"sound_gain_inf", "game.register_sound({id = 'b', file = 'boom.ogg', gain = 1/0})",
     "register_sound: `gain` must be a finite number, got inf"},
    {"sound_gain_past_float", "game.register_sound({id = 'b', file = 'boom.ogg', gain = 1e300})",
     "register_sound: `gain` must be a finite number, got inf"},
    {"sound_variance_minus_inf", "game.register_sound({id = 'b', file = 'boom.ogg', pitch_variance = -1/0})",
     "register_sound: `pitch_variance` must be a finite number, got -inf"},
    {"sound_variance_nan", "game.register_sound({id = 'b', file = 'boom.ogg', pitch_variance = 0/0})",
     "register_sound: `pitch_variance` must be a finite number, got NaN"},
    {"font_file_missing", "game.register_font({id = 'f', file = 'gone.ttf'})",
     "register_font: `gone.ttf` is not a file in mod `m`'s directory: No such file or directory "
     "(os error 2)"},
    {"font_without_id", "game.register_font({file = 'font.ttf'})",
     "register_font: bad field `id` (expected string, got nil)"},
    {"picture_foreign_id", "game.register_picture({file = 'skin.png', id = 'x:skin'})",
     "mod `m` may not register into namespace `x`: a mod owns only its own id as a namespace"},
    {"picture_text_file", "game.register_picture({file = 'notes.txt'})",
     "register_picture: `notes.txt` is not a file clients are sent — a picture is a .png or .jpg"},
    {"bind_sound_number", "game.bind_sound('hit', {})",
     "bad argument #2 to 'bind_sound' (expected string, got table)"},
};

TEST_F(Assets, RefusalsHaveExactTextsAndWriteNothing) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // A new engine per row makes the emptiness checks below speak for this row alone.
    auto vm = fresh();
    EXPECT_EQ(run_in(vm, "m", c.code), c.text);
    // All five registries are checked for every row, not just the one the call aims at, so a
    // half-finished write anywhere is caught.
    EXPECT_TRUE(media::registered_models(vm).empty());
    EXPECT_TRUE(media::registered_sounds(vm).empty());
    EXPECT_TRUE(media::registered_fonts(vm).empty());
    EXPECT_TRUE(media::registered_pictures(vm).empty());
    EXPECT_TRUE(media::registered_bindings(vm).empty());
  }
}

// Covers the two rules for a model id: a bare id gets the calling mod's namespace, and registering
// a known id again replaces the entry where it stands.
TEST_F(Assets, ModelIdsAndReplacement) {
  ASSERT_EQ(run_in(vm_, "m",
                   "game.register_model({id = 'cow', file = 'cow.glb', texture = "
                   "'skin.png', scale = 2})"),
            "");
  // Mod m may use the foreign namespace `other` for a model. The same thing is refused for sounds
  // and pictures, as kRefusals shows.
  ASSERT_EQ(run_in(vm_, "m", "game.register_model({id = 'other:pig', file = 'cow.glb'})"), "");
  // Same id again: the files are replaced in place, the texture dropped.
  ASSERT_EQ(run_in(vm_, "m", "game.register_model({id = 'm:cow', file = 'cow.glb', scale = 3})"), "");
  // Another mod's registration keeps the id and first owner, and takes its files.
  ASSERT_EQ(run_in(vm_, "n", "game.register_model({id = 'other:pig', file = 'cow.glb'})"), "");
  // The order is that of first registration. m:cow has scale 3 and no texture because the second
  // call left the texture out, and nothing of the old entry is merged in. other:pig still names m
  // as owner although n registered it last.
  const std::vector<media::ModelFile> want = {{"m:cow", "cow.glb", 3.0f, std::nullopt, "m"},
                                              {"other:pig", "cow.glb", 1.0f, std::nullopt, "m"}};
  EXPECT_EQ(media::registered_models(vm_), want);
}

// The directory a model's files come from is part of its entry: equal entries read the same files.
TEST_F(Assets, AModelsEntryCarriesTheModWhoseFilesItReads) {
  ASSERT_EQ(run_in(vm_, "m", "game.register_model({id = 'cow', file = 'cow.glb'})"), "");
  // Mod n takes over the files of m:cow, yet the entry's owner stays m. Owner and file source are
  // therefore two separate facts from here on.
  ASSERT_EQ(run_in(vm_, "n", "game.register_model({id = 'm:cow', file = 'cow.glb'})"), "");
  ASSERT_EQ(run_in(vm_, "n", "game.register_model({id = 'calf', file = 'cow.glb'})"), "");
  // The last field is the first owner, so it reads m even though n's cow.glb is now the one in
  // use.
  const media::ModelFile cow{"m:cow", "cow.glb", 1.0f, std::nullopt, "m"};
  const media::ModelFile calf{"n:calf", "cow.glb", 1.0f, std::nullopt, "n"};
  // Each source pairs an entry with the mod whose directory is read: n for both, since n made the
  // latest call for each id.
  const std::vector<media::ModelSource> want = {{cow, "n"}, {calf, "n"}};
  EXPECT_EQ(media::registered_model_sources(vm_), want);
  // Both sides hold the same entry and differ in the directory alone. If equality ignored it, a
  // switch from m's cow.glb to n's would look like no change.
  EXPECT_NE((media::ModelSource{cow, "n"}), (media::ModelSource{cow, "m"}));
  // The plain list leaves the source out, so it cannot tell which mod's cow.glb is meant.
  EXPECT_EQ(media::registered_models(vm_), (std::vector<media::ModelFile>{cow, calf}));
}

// Out-of-range scales are adjusted, not refused, which is why each call below must return an empty
// error text.
TEST_F(Assets, ModelScaleIsClamped) {
  struct Scale {
    const char* given;
    float want;
  };
  // Finite values are pulled to the nearest end of the range, so 0 becomes 0.01 and 100 becomes
  // 64. NaN, minus infinity and a missing scale take the default 1, so -1/0 does not end up at the
  // lower limit.
  const Scale kScales[] = {{"0", 0.01f},  {"100", 64.0f}, {"0/0", 1.0f},
                           {"nil", 1.0f}, {"-1/0", 1.0f}, {"0.5", 0.5f}};
  for (const auto& s : kScales) {
    SCOPED_TRACE(s.given);
    auto vm = fresh();
    ASSERT_EQ(run_in(vm, "m",
                     std::string("game.register_model({id = 'c', file = 'cow.glb', "
                                 "scale = ") +
                         s.given + "})"),
              "");
    auto models = media::registered_models(vm);
    // Guards the index below, which would read past the end of an empty vector.
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].scale, s.want);
  }
}

// The limit applies to distinct ids. Once 64 are held a new id is refused, but a known one can
// still be updated because that adds no entry.
TEST_F(Assets, The65thModelIsRefusedButReRegisteringStillWorks) {
  ASSERT_EQ(run_in(vm_, "m",
                   "for i = 1, 64 do game.register_model({id = 'c' .. i, file = "
                   "'cow.glb'}) end"),
            "");
  EXPECT_EQ(run_in(vm_, "m", "game.register_model({id = 'c65', file = 'cow.glb'})"),
            "register_model: a server may push at most 64 models");
  EXPECT_EQ(run_in(vm_, "m", "game.register_model({id = 'c7', file = 'cow.glb', scale = 4})"), "");
  // The count is still 64 after both calls, so the refused model left nothing behind and the
  // repeat of c7 was not appended.
  const auto models = media::registered_models(vm_);
  ASSERT_EQ(models.size(), 64u);
  // c7 was the seventh id registered, so it sits at index 6 and keeps that place after the update.
  EXPECT_EQ(models[6].id, "m:c7");
  EXPECT_EQ(models[6].scale, 4.0f);
}

// Sounds follow other rules than models. The misspelt field `gian` is ignored where a model would
// refuse it, gain 5 and variance -1 are stored without clamping, and a repeated id adds a second
// entry.
TEST_F(Assets, SoundsAreAppendedAsGiven) {
  ASSERT_EQ(run_in(vm_, "m",
                   "game.register_sound({id = 'boom', file = 'boom.ogg', gian = 3, "
                   "gain = 5, pitch_variance = -1})"),
            "");
  ASSERT_EQ(run_in(vm_, "m", "game.register_sound({id = 'm:boom', file = 'boom.ogg'})"), "");
  // The second entry shows the defaults, gain 1 and variance 0. `boom` and `m:boom` come out as
  // the same id.
  const std::vector<media::Sound> want = {{"m:boom", "boom.ogg", 5.0f, -1.0f, "m"},
                                          {"m:boom", "boom.ogg", 1.0f, 0.0f, "m"}};
  EXPECT_EQ(media::registered_sounds(vm_), want);
}

// No sound is registered here, so a binding is accepted without its sound being known. Foreign
// namespaces are allowed for both the cue and the sound.
TEST_F(Assets, CueBindingsQualifyBareIdsAndKeepRepeats) {
  ASSERT_EQ(run_in(vm_, "m",
                   "game.bind_sound('hit', 'boom') game.bind_sound('core:step', "
                   "'n:thud') game.bind_sound('hit', 'x:y')"),
            "");
  // The third field is the mod that made the binding, whatever namespaces the ids carry. Both
  // bindings of m:hit are kept, in call order.
  const std::vector<proto::SoundBinding> want = {
      {"m:hit", "m:boom", "m"}, {"core:step", "n:thud", "m"}, {"m:hit", "x:y", "m"}};
  EXPECT_EQ(media::registered_bindings(vm_), want);
}

// The limit is shared by the whole server: 5 fonts from m and 3 from n make 8, so o is refused on
// its very first font. The three fonts from n have the same id and still count as three.
TEST_F(Assets, FontLimitCountsEveryMod) {
  ASSERT_EQ(run_in(vm_, "m",
                   "for i = 1, 5 do game.register_font({id = 'f' .. i, file = "
                   "'font.ttf'}) end"),
            "");
  ASSERT_EQ(run_in(vm_, "n",
                   "for i = 1, 3 do game.register_font({id = 'f', file = "
                   "'font.ttf'}) end"),
            "");
  EXPECT_EQ(run_in(vm_, "o", "game.register_font({id = 'f', file = 'font.ttf'})"),
            "mod `o`: a server may push at most 8 fonts");
  const auto fonts = media::registered_fonts(vm_);
  ASSERT_EQ(fonts.size(), 8u);
  EXPECT_EQ(fonts[0], (media::Font{"m:f1", "m", "font.ttf"}));
  // The last slot holds n's third repeat, which shows that equal ids are not merged.
  EXPECT_EQ(fonts[7], (media::Font{"n:f", "n", "font.ttf"}));
}

// The registry tables are filled directly, since the register functions would not write such
// entries. Entry 1 is not a table and entry 2 has no file, 3 to 10 are eight complete fonts, and
// 11 is a ninth.
TEST_F(Assets, ReadersSkipIncompleteEntriesWithoutCountingThem) {
  ASSERT_EQ(test::inspect(vm_, R"(
      local f = R['ostrel.fonts']
      f[1] = 'not a table'
      f[2] = {id = 'm:a', mod_id = 'm'}
      for i = 3, 10 do f[i] = {id = 'm:f' .. i, mod_id = 'm', file = 'font.ttf'} end
      f[11] = {id = 'm:last', mod_id = 'm', file = 'font.ttf'}
      local m = R['ostrel.models']
      m[1] = {id = 'm:c', mod_id = 'm', file = 'c.glb', texture = 5, scale = 'big'}
      return #f)"),
            "11");
  const auto fonts = media::registered_fonts(vm_);
  // The reader stops at eight usable fonts. If the two broken entries took up places, the list
  // would end at m:f8 instead of m:f10. The ninth complete font is left out.
  ASSERT_EQ(fonts.size(), 8u);
  EXPECT_EQ(fonts.front().id, "m:f3");
  EXPECT_EQ(fonts.back().id, "m:f10");
  // Broken optional fields do not cost the model its entry: the numeric texture reads as absent
  // and the text scale as 1.
  const std::vector<media::ModelFile> models = {{"m:c", "c.glb", 1.0f, std::nullopt, "m"}};
  EXPECT_EQ(media::registered_models(vm_), models);
}

// The Lua source sits in a raw string, so Lua itself turns the double backslash into one. That
// path must give the same hash as the one with a slash. A .ogg is accepted here, and an upper-case
// extension is too.
TEST_F(Assets, PicturesAnswerTheirHashAndKeepThePathAsWritten) {
  ASSERT_EQ(run_in(vm_, "m", R"(
      P1 = game.register_picture({file = 'textures/a.png'})
      P2 = game.register_picture({file = 'textures\\a.png', id = 'a2'})
      P3 = game.register_picture({file = 'boom.ogg', id = 'sound_too'})
      P4 = game.register_picture({file = 'UP.PNG'})
      assert(P1 == P2, 'backslash path hashed differently')
      assert(P1 == game.content_hash('textures/a.png'), 'content_hash differs')
      assert(#P3 == 64 and P3:match('^[0-9a-f]+$'), 'not 64 lowercase hex digits'))"),
            "");
  // Without an `id` the path becomes the name in the mod's namespace. The file field keeps the
  // backslash as written, although the lookup treated it as a separator.
  const std::vector<media::Picture> want = {{"m:textures/a.png", "m", "textures/a.png"},
                                            {"m:a2", "m", "textures\\a.png"},
                                            {"m:sound_too", "m", "boom.ogg"},
                                            {"m:UP.PNG", "m", "UP.PNG"}};
  EXPECT_EQ(media::registered_pictures(vm_), want);
}

TEST_F(Assets, ContentHashRefusesWhatClientsCannotBeSent) {
  // Reading a fifo that has no writer blocks, so a content_hash that opened it the plain way would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "m/pipe.png").c_str(), 0600), 0);
  // The link target is relative and stays inside m, so this case passes the escape check and must
  // be stopped by the file type.
  fs::create_symlink("pipe.png", dir_ / "m/pipe_link.png");
  // The target lies outside the mod, so the expected refusal is the escape text and not the file
  // type. Reading the device would have no end.
  fs::create_symlink("/dev/zero", dir_ / "m/zero.png");
  fs::create_symlink(dir_ / "secret.png", dir_ / "m/out.png");
  // A directory with a picture's extension passes a check by name and has to fail on its type.
  fs::create_directories(dir_ / "m/dir.png");
  // The middle field is a path here, not Lua code. A single space counts as an empty path, and
  // `C:/x.png` is absolute even though the test runs on a POSIX system.
  const Case kCases[] = {
      {"text_file", "notes.txt",
       "content_hash: `notes.txt` is not a file clients are sent — a picture is a .png or .jpg"},
      {"parent", "../x.png",
       "content_hash: path `../x.png` escapes the mod directory. Paths are relative to your mod's "
       "own directory."},
      {"drive", "C:/x.png",
       "content_hash: path `C:/x.png` is absolute. Paths are relative to your mod's own "
       "directory."},
      {"root", "/x.png",
       "content_hash: path `/x.png` is absolute. Paths are relative to your mod's own directory."},
      {"empty", " ", "content_hash: path ` ` is empty. Paths are relative to your mod's own directory."},
      {"missing", "gone.png",
       "content_hash: `gone.png` is not a file in mod `m`'s directory: No such file or directory "
       "(os error 2)"},
      {"fifo", "pipe.png",
       "content_hash: `pipe.png` is not a file in mod `m`'s directory: not a regular file"},
      {"fifo_behind_link", "pipe_link.png",
       "content_hash: `pipe_link.png` is not a file in mod `m`'s directory: not a regular file"},
      {"device_behind_link", "zero.png",
       "content_hash: path `zero.png` escapes the mod directory. Paths are relative to your mod's "
       "own directory."},
      {"link_out", "out.png",
       "content_hash: path `out.png` escapes the mod directory. Paths are relative to your mod's "
       "own directory."},
      {"directory", "dir.png",
       "content_hash: `dir.png` is not a file in mod `m`'s directory: not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash_of(vm_, c.code), std::string("<error: ") + c.text + ">");
  }
}

// The limit is inclusive, so the test stands on both sides of it: 16 x 1024 x 1024 = 16777216
// bytes pass and one more is refused with the exact size in the text.
TEST_F(Assets, ContentHashTakesAtMostSixteenMebibytes) {
  const std::string exact(16'777'216, 'x');
  test::write_file(dir_ / "m/exact.png", exact);
  test::write_file(dir_ / "m/over.png", exact + "x");
  EXPECT_EQ(hash_of(vm_, "exact.png").size(), 64u);
  EXPECT_EQ(hash_of(vm_, "over.png"),
            "<error: content_hash: `over.png` is 16777217 bytes, and a client takes at most "
            "16777216>");
}

// b3sum over the context text followed by the file's bytes.
std::string b3sum_of(const fs::path& file, const fs::path& scratch) {
  {
    // The inner block closes both streams at its end. Without that the tail of the scratch file
    // could still be in the buffer when b3sum reads it.
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(scratch, std::ios::binary);
    // For an empty input file the second insertion writes nothing and sets the stream's fail bit.
    // The context text is already in the stream by then and is still written out on close.
    out << "ostrel:content:v1" << in.rdbuf();
  }
  // With --no-names the output is the digest and a newline, with no file name to cut off. The
  // quotes keep a path with spaces in one piece.
  const std::string cmd = "b3sum --no-names '" + scratch.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // popen succeeds even when b3sum is not installed, since it only starts a shell. That case gives
  // an empty output, which the caller's length check reports.
  if (p == nullptr) return "<popen failed>";
  char buf[128] = {};
  // One byte of the buffer is held back. The 64 digits and the newline fit easily in the remaining
  // 127.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Checks the hash against a separate implementation, so the b3sum program must be on the path.
TEST_F(Assets, ContentHashEqualsB3sumOfContextAndBytes) {
  std::string bytes;
  // 7 is odd, so i * 7 % 256 runs through all 256 byte values before it repeats, zero and newline
  // among them. 5000 bytes also exceed one 1024-byte BLAKE3 chunk, so the tree part of the hash is
  // used.
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  test::write_file(dir_ / "m/mixed.png", bytes);
  // With no bytes of its own, this file's hash is that of the context text alone.
  test::write_file(dir_ / "m/empty.png", "");
  for (const char* f : {"mixed.png", "empty.png", "skin.png"}) {
    SCOPED_TRACE(f);
    const auto want = b3sum_of(dir_ / "m" / f, dir_ / "scratch");
    // Stops here with b3sum's own output if the tool gave no digest, instead of blaming
    // content_hash.
    ASSERT_EQ(want.size(), 64u) << want;
    EXPECT_EQ(hash_of(vm_, f), want);
  }
}

TEST_F(Assets, RegistrationClosesButContentHashWorksAfterTheFreeze) {
  ASSERT_TRUE(vm_.freeze().has_value());
  // Every call is valid by itself and its file exists, so the freeze is the one thing that can
  // refuse it.
  const char* kCalls[] = {"game.register_model({id = 'c', file = 'cow.glb'})",
                          "game.register_sound({id = 'b', file = 'boom.ogg'})", "game.bind_sound('a', 'b')",
                          "game.register_font({id = 'f', file = 'font.ttf'})",
                          "game.register_picture({file = 'skin.png'})"};
  for (const char* call : kCalls) {
    SCOPED_TRACE(call);
    EXPECT_EQ(run_in(vm_, "m", call), "mod `m`: registration is closed");
  }
  // hash_of assigns the global H, so this also relies on a mod's globals staying writable after
  // the freeze.
  EXPECT_EQ(hash_of(vm_, "skin.png").size(), 64u);
}

}  // namespace
}  // namespace ostrel_core::script
