// The weather, flash and lightning functions of `game` over a recording atmosphere service:
// their readers, refusals, clamps, defaults and empty answers.

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "presentation/atmosphere.hpp"
#include "script/lua_vm/slots.hpp"
#include "script/terrain_lua.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using identity::PlayerUuid;
using test::run;

// 64 times `a` is the hex form of 32 bytes of 0xAA, the id the fake treats as online. kB is 0xBB
// in the same way and stands for an offline player.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Records what arrives after the Lua functions have read and clamped their arguments. Each
// operation logs its name and overwrites the last value of its kind, so a test must look at a
// value before it makes the next call.
class FakeAtmosphere final : public atmosphere::Access {
 public:
  std::vector<std::string> calls;  // operation names in call order
  // Empty both before the first call and after a call that clears it. The `calls` list tells the
  // two apart.
  std::optional<atmosphere::SkyModifier> modifier;
  std::optional<atmosphere::Precipitation> precipitation;
  std::optional<atmosphere::Rainbow> rainbow;
  std::optional<atmosphere::Clouds> clouds;
  std::optional<atmosphere::CloudMap> map;
  std::optional<atmosphere::FlashRequest> flashed;
  std::optional<lightning::LightningRequest> bolt;
  // Keeps every seed in order, because `bolt` holds the latest request alone and the seed tests
  // compare several bolts.
  std::vector<std::uint64_t> seeds;
  PlayerUuid online = test::player(0xAA);
  // The answer of flash and lightning. Tests expect "3" back in Lua, which shows that the
  // service's number is passed through unchanged.
  std::uint32_t reach = 3;

  // The value is stored before the online check matters, so a call for an offline player still
  // replaces what was recorded. The other setters work the same way.
  bool set_sky_modifier(const PlayerUuid& p, std::optional<atmosphere::SkyModifier> v) override {
    calls.push_back("sky");
    modifier = v;
    return p == online;
  }
  std::uint32_t flash(const atmosphere::FlashRequest& r) override {
    calls.push_back("flash");
    flashed = r;
    return reach;
  }
  std::uint32_t lightning(const lightning::LightningRequest& r) override {
    calls.push_back("lightning");
    bolt = r;
    // The seed is copied out here so that later bolts do not erase it.
    seeds.push_back(r.lightning.seed);
    return reach;
  }
  bool set_precipitation(const PlayerUuid& p, std::optional<atmosphere::Precipitation> v) override {
    calls.push_back("precipitation");
    precipitation = v;
    return p == online;
  }
  bool set_rainbow(const PlayerUuid& p, std::optional<atmosphere::Rainbow> v) override {
    calls.push_back("rainbow");
    rainbow = v;
    return p == online;
  }
  bool set_clouds(const PlayerUuid& p, std::optional<atmosphere::Clouds> v) override {
    calls.push_back("clouds");
    clouds = v;
    return p == online;
  }
  bool set_cloud_map(const PlayerUuid& p, std::optional<atmosphere::CloudMap> v) override {
    calls.push_back("map");
    map = std::move(v);
    return p == online;
  }
};

// An engine with one empty mod `m` and the recording service attached. The test shares ownership
// of the service with the engine, so it can inspect the service after each call.
struct Fixture {
  LuaVm vm = test::make_engine();
  std::shared_ptr<FakeAtmosphere> sky = std::make_shared<FakeAtmosphere>();
  Fixture() {
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(test::load(vm, "m", ""));
    // Attached after the mod has loaded, so code at the top of an init script would find no
    // service yet. The last test covers that moment.
    vm.set_atmosphere_access(sky);
  }
  // Runs `code` with A and B bound to two player ids.
  std::string call(std::string_view code) {
    // `code` must be a Lua expression, since `return` is put in front of it. A value comes back as
    // text and a raised error as "error: " plus its message, so one string comparison covers both.
    return run(vm, "m", "local A, B = '" + kA + "', '" + kB + "'\nreturn " + std::string(code));
  }
};

TEST(SkyModifier, ReadersDefaultsAndClamps) {
  Fixture f;
  // The name wins over the position. Position 1 holds 0.9 but `r` is given as 0.2, while green and
  // blue come from positions 2 and 3.
  EXPECT_EQ(f.call("game.set_sky_modifier(A, { sky = { r = 0.2, 0.9, 0.9, 0.9 } })"), "true");
  ASSERT_TRUE(f.sky->modifier.has_value());
  EXPECT_EQ(f.sky->modifier->sky, (atmosphere::Vec3f{0.2f, 0.9f, 0.9f}));
  EXPECT_EQ(f.sky->modifier->sky_mix, 1.0f);  // `sky` given

  // An empty sky is black with sky_mix 1; without one sky_mix is 0.
  f.call("game.set_sky_modifier(A, { sky = {} })");
  EXPECT_EQ(f.sky->modifier->sky, (atmosphere::Vec3f{0, 0, 0}));
  EXPECT_EQ(f.sky->modifier->sky_mix, 1.0f);
  f.call("game.set_sky_modifier(A, {})");
  // With an empty table every field must equal the default of the struct, so this one comparison
  // covers fields the test does not name.
  EXPECT_EQ(*f.sky->modifier, atmosphere::SkyModifier{});

  // The grade's saturation wins over the top level's; without a grade the top level counts.
  f.call("game.set_sky_modifier(A, { saturation = 3, grade = { saturation = 2 } })");
  EXPECT_EQ(f.sky->modifier->saturation, 2.0f);
  // An empty grade still counts as a grade. It brings its own default 1, and the top-level 3 is
  // ignored.
  f.call("game.set_sky_modifier(A, { saturation = 3, grade = {} })");
  EXPECT_EQ(f.sky->modifier->saturation, 1.0f);
  f.call("game.set_sky_modifier(A, { saturation = 3 })");
  EXPECT_EQ(f.sky->modifier->saturation, 3.0f);

  // Clamped by the sanitiser: +inf takes the default, stars 7 is 1, NaN stars absent.
  f.call(
      "game.set_sky_modifier(A, { intensity = math.huge, fog_distance = 0.01, stars = 7, ease_ticks = 5000 "
      "})");
  // An infinite intensity is not cut to an upper limit but replaced by the default. The finite
  // values below go to the nearest limit: fog 0.01 to 0.05, stars 7 to 1 and ease 5000 to 2400.
  EXPECT_EQ(f.sky->modifier->intensity, 1.0f);
  EXPECT_EQ(f.sky->modifier->fog_distance, 0.05f);
  EXPECT_EQ(f.sky->modifier->stars, 1.0f);
  EXPECT_EQ(f.sky->modifier->ease_ticks, 2400u);
  f.call("game.set_sky_modifier(A, { stars = 0/0 })");
  // `stars` is optional, so NaN makes it absent instead of giving it a number.
  EXPECT_FALSE(f.sky->modifier->stars.has_value());

  // nil clears: the service gets an absent modifier.
  EXPECT_EQ(f.call("game.set_sky_modifier(A, nil)"), "true");
  EXPECT_FALSE(f.sky->modifier.has_value());
  // Leaving the argument out is accepted like nil. The false comes from B being offline, not from
  // the missing value.
  EXPECT_EQ(f.call("game.set_sky_modifier(B)"), "false");
}

TEST(SkyModifier, LightFloorAndStarsRefusals) {
  Fixture f;
  // The message does not quote the offending value, so one text fits every refused row.
  const std::string floor_text =
      "error: game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at";
  struct Case {
    const char* value;
    std::optional<float> accepted;
  };
  // Both ends of the range are accepted. Values just outside, NaN, a table and even the numeric
  // string '0.5' are refused and not clamped, unlike most fields of the modifier.
  const Case cases[] = {{"0", 0.0f},    {"1", 1.0f}, {"-0.0", -0.0f}, {"0.5", 0.5f}, {"-0.1", {}},
                        {"1.0001", {}}, {"0/0", {}}, {"'0.5'", {}},   {"{}", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string got =
        f.call(std::string("game.set_sky_modifier(A, { light_floor = ") + c.value + " })");
    if (c.accepted) {
      EXPECT_EQ(got, "true");
      // Bits are compared because -0.0f == 0.0f is true. This way the test also shows that the
      // sign of -0.0 survives.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*f.sky->modifier->light_floor),
                std::bit_cast<std::uint32_t>(*c.accepted));
    } else {
      EXPECT_EQ(got, floor_text);
    }
  }
  // A non-number is refused for `stars`, whereas the number 7 in the test above was clamped to 1.
  EXPECT_EQ(f.call("game.set_sky_modifier(A, { stars = 'x' })"),
            "error: game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars");
  EXPECT_EQ(f.call("game.set_sky_modifier(A, { sky = { g = 'x' } })"),
            "error: set_sky_modifier: bad field `sky.g` (expected number, got string)");
  // Both forms of a channel are read: a bad position fails even beside a good name.
  EXPECT_EQ(f.call("game.set_sky_modifier(A, { sky = { r = 1, {} } })"),
            "error: set_sky_modifier: bad field `sky[1]` (expected number, got table)");
  EXPECT_EQ(f.call("game.set_sky_modifier('nobody', {})"),
            "error: set_sky_modifier takes a player UUID in hex, as a hook event reports one");
  // rfind with position 0 returns 0 when the text starts with the pattern. This pins the beginning
  // of the message and leaves its remaining wording open.
  EXPECT_EQ(f.call("game.set_sky_modifier(A, 5)").rfind("error: bad argument #2 to 'set_sky_modifier'", 0),
            0u);
  // Nothing reached the service from a refused call.
  EXPECT_EQ(f.sky->calls.size(), 4u);
}

TEST(Precipitation, RainDefaultsBurstFieldsAndClamps) {
  Fixture f;
  // An empty table is rain falling at 16 in a 32 x 6 x 32 box 16 blocks up, at rate 0.
  EXPECT_EQ(f.call("game.set_precipitation(A, {})"), "true");
  ASSERT_TRUE(f.sky->precipitation.has_value());
  // This refers into the fake's optional, so all checks on `rain` come before the next call
  // overwrites it.
  const atmosphere::Precipitation& rain = *f.sky->precipitation;
  EXPECT_EQ(rain.shape.velocity, (particle::Vec3f{0.0f, -16.0f, 0.0f}));
  // The area is a half extent on each axis, so 16, 3 and 16 make the 32 x 6 x 32 box.
  EXPECT_EQ(rain.shape.area, (particle::Vec3f{16.0f, 3.0f, 16.0f}));
  EXPECT_EQ(rain.rate, 0.0f);
  EXPECT_EQ(rain.above, 16.0f);
  EXPECT_EQ(rain.ease_ticks, 0u);
  EXPECT_EQ(rain.shape.pos, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(rain.shape.count, 0);
  EXPECT_EQ(rain.shape.size, 0.1f);
  EXPECT_EQ(rain.shape.lifetime, 1.0f);
  EXPECT_EQ(rain.shape.colour, (particle::Colour{255, 255, 255, 255}));
  EXPECT_TRUE(rain.shape.collide);
  EXPECT_FALSE(rain.shape.texture.has_value());
  // The single checks above name the defaults. This one ties them to the struct's own, so the Lua
  // reader and the C++ type cannot drift apart.
  EXPECT_EQ(rain, atmosphere::Precipitation{});

  // A `velocity` or `area` given replaces rain's default whole: a missing axis is 0.
  f.call("game.set_precipitation(A, { velocity = { x = 1 }, area = { y = 2 } })");
  // The default fall speed of -16 is gone because `velocity` was given with x alone.
  EXPECT_EQ(f.sky->precipitation->shape.velocity, (particle::Vec3f{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(f.sky->precipitation->shape.area, (particle::Vec3f{0.0f, 2.0f, 0.0f}));

  // The burst fields go through the burst reader, then everything is clamped before the service
  // sees it.
  EXPECT_EQ(
      f.call("game.set_precipitation(A, { rate = 5000, above = 100, ease_ticks = 5000, colour = { r = "
             "0.5, a = 0 }, size = 0/0, lifetime = 99, velocity = { y = -100 }, area = { x = 1/0, z = 40 "
             "}, spread = -1, gravity = 70, collide = false, texture = '" +
             std::string(64, 'C') + "' })"),
      "true");
  // Taken after the call, like `rain` above, and it must be used before the next one.
  const atmosphere::Precipitation& clamped = *f.sky->precipitation;
  EXPECT_EQ(clamped.rate, 4000.0f);
  EXPECT_EQ(clamped.above, 64.0f);
  EXPECT_EQ(clamped.ease_ticks, 2400u);
  // 0.5 x 255 = 127.5 is cut to 127, not rounded. Green and blue were left out and stay at 255,
  // while the given alpha 0 is kept.
  EXPECT_EQ(clamped.shape.colour, (particle::Colour{127, 255, 255, 0}));
  // NaN falls back to the default size, while the lifetime of 99 is cut to the limit 30.
  EXPECT_EQ(clamped.shape.size, 0.1f);
  EXPECT_EQ(clamped.shape.lifetime, 30.0f);
  EXPECT_EQ(clamped.shape.velocity, (particle::Vec3f{0.0f, -64.0f, 0.0f}));
  // The infinite x becomes 0 and not the upper limit 16. The finite z of 40 is cut to 16, and y is
  // 0 because a given area replaces the default whole.
  EXPECT_EQ(clamped.shape.area, (particle::Vec3f{0.0f, 0.0f, 16.0f}));
  EXPECT_EQ(clamped.shape.spread, 0.0f);
  EXPECT_EQ(clamped.shape.gravity, 64.0f);
  EXPECT_FALSE(clamped.shape.collide);
  ASSERT_TRUE(clamped.shape.texture.has_value());
  // The hash was written with capital letters, and each pair `CC` becomes the byte 0xCC, so
  // upper-case hex is accepted.
  EXPECT_EQ(clamped.shape.texture->front(), 0xCC);
  f.call("game.set_precipitation(A, { rate = 0/0, above = 0/0 })");
  // NaN falls back to each field's own default: 0 for the rate, 16 for the height above.
  EXPECT_EQ(f.sky->precipitation->rate, 0.0f);
  EXPECT_EQ(f.sky->precipitation->above, 16.0f);

  // nil stops it; an offline player answers false.
  EXPECT_EQ(f.call("game.set_precipitation(A, nil)"), "true");
  EXPECT_FALSE(f.sky->precipitation.has_value());
  EXPECT_EQ(f.call("game.set_precipitation(B, { rate = 10 })"), "false");
}

TEST(Precipitation, Refusals) {
  Fixture f;
  struct Case {
    std::string args;
    std::string want;
  };
  // A texture can be given as 64 hex characters or as a table of 32 bytes, and each form has its
  // own refusal. The rows use 63 characters and 3 bytes. These two texts do not carry the
  // function's name.
  const Case cases[] = {
      {"A, { colour = 5 }", "error: set_precipitation: `colour` is a table { r, g, b, a }"},
      {"A, { velocity = 5 }", "error: set_precipitation: `velocity` is a table { x, y, z }"},
      {"A, { area = 'wide' }", "error: set_precipitation: `area` is a table { x, y, z }"},
      {"A, { texture = '" + std::string(63, 'a') + "' }",
       "error: `texture` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"A, { texture = { 1, 2, 3 } }", "error: `texture` must be 32 bytes of content hash"},
      {"A, { size = 'big' }", "error: set_precipitation: bad field `size` (expected number, got string)"},
      {"A, { velocity = { y = 'down' } }",
       "error: set_precipitation: bad field `velocity.y` (expected number, got string)"},
      {"A, { rate = true }", "error: set_precipitation: bad field `rate` (expected number, got boolean)"},
      {"'nobody', {}", "error: set_precipitation takes a player UUID in hex, as a hook event reports one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(f.call("game.set_precipitation(" + c.args + ")"), c.want);
  }
  EXPECT_EQ(f.call("game.set_precipitation(A, 5)").rfind("error: bad argument #2 to 'set_precipitation'", 0),
            0u);
  // A negative ease is refused here, while set_rainbow takes -5 and turns it into 0. Just the
  // start of the message is compared.
  EXPECT_EQ(f.call("game.set_precipitation(A, { ease_ticks = -1 })")
                .rfind("error: set_precipitation: bad field `ease_ticks`", 0),
            0u);
  // A refused call never reaches the service.
  EXPECT_TRUE(f.sky->calls.empty());
  // Unknown keys are not refused.
  EXPECT_EQ(f.call("game.set_precipitation(A, { wind = 3 })"), "true");
}

TEST(Clouds, MapReadingAndClearing) {
  Fixture f;
  // 16 values for a 4 x 4 grid. The first four test the conversion to bytes and the final 1 shows
  // that the end of the list is read too.
  const std::string grid = "{" + std::string("0.5, -1, 3, 0/0, ") + "0,0,0,0, 0,0,0,0, 0,0,0,1 }";
  // An optional layer that is present must have the full number of values, so an empty one is
  // refused. Leaving it out, as the next call does, is fine.
  EXPECT_EQ(
      f.call("game.set_clouds(A, { cover = 0.3, map = { origin = { x = 10, z = -4 }, cell = 8, size = 4, "
             "cover = " +
             grid + ", darkness = " + grid + ", altocumulus = {} } })"),
      "error: set_clouds: `map.altocumulus` holds 0 values for a 4 x 4 grid, which wants 16");
  ASSERT_EQ(
      f.call("game.set_clouds(A, { cover = 0.3, map = { origin = { x = 10, z = -4 }, cell = 8, size = 4, "
             "cover = " +
             grid + ", darkness = " + grid + " } })"),
      "true");
  ASSERT_TRUE(f.sky->map.has_value());
  EXPECT_EQ(f.sky->map->size, 4);
  EXPECT_EQ(f.sky->map->origin, (std::array<float, 2>{10.0f, -4.0f}));
  // 0.5 x 255 = 127.5 is rounded up to 128 here, whereas a precipitation colour cuts it to 127.
  // The values -1 and 3 go to the ends of the range and NaN becomes 0.
  EXPECT_EQ(std::vector<std::uint8_t>(f.sky->map->cover.begin(), f.sky->map->cover.begin() + 4),
            (std::vector<std::uint8_t>{128, 0, 255, 0}));
  EXPECT_EQ(f.sky->map->cover.back(), 255);
  // A layer that was left out arrives as an empty list, not as a grid of zeros.
  EXPECT_TRUE(f.sky->map->stratocumulus.empty());
  EXPECT_EQ(f.sky->clouds->cover, 0.3f);
  // The map goes first, then the clouds.
  EXPECT_EQ(f.sky->calls, (std::vector<std::string>{"map", "clouds"}));

  // Only `cover`: the map is cleared.
  EXPECT_EQ(f.call("game.set_clouds(A, { cover = 0.3 })"), "true");
  // The map is replaced by nothing on a call without one. A script that wants to keep its map has
  // to send it each time.
  EXPECT_FALSE(f.sky->map.has_value());
  EXPECT_TRUE(f.sky->clouds.has_value());

  // Origin x NaN passes the reader, the sanitiser drops the map, the clouds are still set.
  f.sky->map = atmosphere::CloudMap{};
  EXPECT_EQ(
      f.call("game.set_clouds(A, { darkness = 2, map = { origin = { x = 0/0, z = 0 }, cell = 8, size = 1, "
             "cover = { 1 }, darkness = { 1 } } })"),
      "true");
  EXPECT_FALSE(f.sky->map.has_value());
  // The darkness of 2 is clamped to 1. Losing the map has not stopped the rest of the call.
  EXPECT_EQ(f.sky->clouds->darkness, 1.0f);

  // nil clears both.
  EXPECT_EQ(f.call("game.set_clouds(A)"), "true");
  EXPECT_FALSE(f.sky->map.has_value());
  EXPECT_FALSE(f.sky->clouds.has_value());
  EXPECT_EQ(f.call("game.set_clouds(B, {})"), "false");
}

TEST(Clouds, Refusals) {
  Fixture f;
  // The smallest valid map, a 1 x 1 grid. Rows add a single fault to it, so the refusal can have
  // no other cause.
  const std::string ok_map = "origin = { x = 0, z = 0 }, cell = 8, size = 1, cover = { 1 }, darkness = { 1 }";
  struct Case {
    std::string spec;
    std::string want;
  };
  // The size limits are tested one step outside, with 0 and 17. A cell of 0 and a cell of NaN are
  // both refused, so NaN must not slip through the comparison. The map's fields carry the prefix
  // `map.` in the texts, and list positions count from 1.
  const Case cases[] = {
      {"{ map = { " + ok_map + ", wind = 1 } }",
       "error: set_clouds: unknown field `wind` in `map`. The fields are [\"origin\", \"cell\", \"size\", "
       "\"cover\", "
       "\"darkness\", \"stratocumulus\", \"altocumulus\", \"cumulonimbus\"]."},
      {"{ wind = 1, map = { " + ok_map + " } }",
       "error: set_clouds: unknown field `wind`. The fields are [\"cover\", \"darkness\", \"base\", "
       "\"ease_ticks\", "
       "\"map\", \"stratocumulus\", \"altocumulus\", \"cumulonimbus\"]."},
      // A bad map is reported before a bad top-level key.
      {"{ wind = 1, map = { origin = { x = 0, z = 0 }, cell = 0, size = 1 } }",
       "error: set_clouds: `map.cell` is how many blocks a cell covers, got 0"},
      {"{ map = { origin = { x = 0, z = 0 }, cell = 0/0, size = 1 } }",
       "error: set_clouds: `map.cell` is how many blocks a cell covers, got NaN"},
      {"{ map = { origin = { x = 0, z = 0 }, cell = 1, size = 17 } }",
       "error: set_clouds: `map.size` is 1..=16, got 17"},
      {"{ map = { origin = { x = 0, z = 0 }, cell = 1, size = 0 } }",
       "error: set_clouds: `map.size` is 1..=16, got 0"},
      {"{ map = { origin = { x = 0, z = 0 }, cell = 1, size = 4, cover = { 1,1,1,1,1,1,1,1,1,1 }, darkness = "
       "{} } }",
       "error: set_clouds: `map.cover` holds 10 values for a 4 x 4 grid, which wants 16"},
      {"{ map = { origin = { x = 0, z = 0 }, cell = 1, size = 1, cover = { 'x' }, darkness = { 1 } } }",
       "error: set_clouds: bad field `map.cover[1]` (expected number, got string)"},
      {"{ map = { cell = 1, size = 1 } }",
       "error: set_clouds: bad field `map.origin` (expected table, got nil)"},
      {"{ map = 5 }", "error: set_clouds: bad field `map` (expected table, got integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(f.call("game.set_clouds(A, " + c.spec + ")"), c.want);
  }
  // An integer key in the map, or at the top, is skipped.
  EXPECT_EQ(f.call("game.set_clouds(A, { 7, map = { " + ok_map + ", [3] = 1 } })"), "true");
  EXPECT_TRUE(f.sky->map.has_value());
  // One accepted call makes two entries, the map and the clouds. The refused rows added none.
  EXPECT_EQ(f.sky->calls.size(), 2u);
}

// A grid of size 16 wants 16 x 16 = 256 values, so a list of a million can be turned down by its
// length before a single value is converted. Both layers are the same table, and the text names
// `cover`, the first to be checked.
TEST(Clouds, AHugeLayerIsRefusedByItsLengthWithinTheBudget) {
  Fixture f;
  // The layer is built outside the call; the call itself must refuse it without walking it.
  EXPECT_EQ(f.call("(function() local t = {} for i = 1, 1000000 do t[i] = 0.5 end "
                   "return game.set_clouds(A, { map = { origin = { x = 0, z = 0 }, cell = 1, size = 16, "
                   "cover = t, darkness = t } }) end)()"),
            "error: set_clouds: `map.cover` holds 1000000 values for a 16 x 16 grid, which wants 256");
}

TEST(Rainbow, KeysTypesAndClamps) {
  Fixture f;
  struct Case {
    const char* args;
    const char* want;
  };
  // Rows with a wrong type name the type they got, while 'zz' has the right type but is not hex
  // and gets the shorter text. Intensity is required and ease_ticks is optional.
  const Case refused[] = {
      {"A, { 0.8 }", "error: set_rainbow takes named fields, `{ intensity = 0.8 }`, not a list"},
      {"A, 0.8", "error: set_rainbow takes { intensity, ease_ticks? }, or nil for none, not number"},
      {"42, { intensity = 1 }",
       "error: set_rainbow takes a player UUID in hex, as a hook event reports one, not integer"},
      {"'zz', { intensity = 1 }",
       "error: set_rainbow takes a player UUID in hex, as a hook event reports one"},
      {"A, { intensity = 1, colour = 2 }",
       "error: set_rainbow: unknown field `colour`. The fields are [\"intensity\", \"ease_ticks\"]."},
      {"A, { intensity = '1' }", "error: set_rainbow: `intensity` must be a number, not string"},
      {"A, { intensity = 1, ease_ticks = true }",
       "error: set_rainbow: `ease_ticks` must be a number, not boolean"},
      {"A, { ease_ticks = 5 }",
       "error: set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(f.call(std::string("game.set_rainbow(") + c.args + ")"), c.want);
  }
  // Checked before the accepted calls below start to fill the list.
  EXPECT_TRUE(f.sky->calls.empty());
  struct Built {
    const char* table;
    float intensity;
    std::uint32_t ease;
  };
  // 1.7 and 2 are cut to 1, but 1e39 does not fit in a float, becomes infinite and ends up as 0.
  // Ease is cut down to whole ticks, so 99.9 gives 99, and it is held between 0 and 2400.
  const Built built[] = {{"{ intensity = 2, ease_ticks = 5000 }", 1.0f, 2400},
                         {"{ intensity = 1.7 }", 1.0f, 0},
                         {"{ intensity = 1e39 }", 0.0f, 0},
                         {"{ intensity = 0.5, ease_ticks = 99.9 }", 0.5f, 99},
                         {"{ intensity = 0.5, ease_ticks = -5 }", 0.5f, 0},
                         {"{ intensity = 0.5, ease_ticks = 1e9 }", 0.5f, 2400}};
  for (const Built& b : built) {
    SCOPED_TRACE(b.table);
    EXPECT_EQ(f.call(std::string("game.set_rainbow(A, ") + b.table + ")"), "true");
    // Compares the optional with a plain value, so an absent rainbow would fail here and not be
    // read.
    EXPECT_EQ(f.sky->rainbow, (atmosphere::Rainbow{b.intensity, b.ease}));
  }
  EXPECT_EQ(f.call("game.set_rainbow(B, nil)"), "false");
  // The clearing still reached the service for the offline player B. The false is the service's
  // answer, not an early return.
  EXPECT_FALSE(f.sky->rainbow.has_value());
}

TEST(Flash, ReadsClampsAndRefusals) {
  Fixture f;
  // `pos` is the one field that must be given. The checks below show what the others default to,
  // including the domain and a radius of 256.
  EXPECT_EQ(f.call("game.flash({ pos = { x = 1, y = 2, z = 3 } })"), "3");
  ASSERT_TRUE(f.sky->flashed.has_value());
  EXPECT_EQ(f.sky->flashed->domain, "overworld");
  EXPECT_EQ(f.sky->flashed->pos, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(f.sky->flashed->radius, 256.0f);
  EXPECT_EQ(f.sky->flashed->flash, atmosphere::Flash{});
  EXPECT_FALSE(f.sky->flashed->player.has_value());

  // Almost every field is out of range and the call still succeeds. In the colour, position 1
  // holds 3 but `r` is named, so -1 is used for red.
  EXPECT_EQ(
      f.call("game.flash({ pos = { x = 1/0, y = 0/0, z = 5, domain = 'caves' }, colour = { r = -1, 3 }, "
             "intensity = 9, attack_ticks = 500, decay_ticks = 1000, radius = 5000, player = B })"),
      "3");
  const auto& r = *f.sky->flashed;
  EXPECT_EQ(r.domain, "caves");
  // Infinite and NaN coordinates become 0, and z keeps its 5.
  EXPECT_EQ(r.pos, (std::array<double, 3>{0, 0, 5}));
  // Red goes from -1 to 0. Green and blue were not given and take the default 1.
  EXPECT_EQ(r.flash.colour, (atmosphere::Vec3f{0.0f, 1.0f, 1.0f}));
  EXPECT_EQ(r.flash.intensity, 4.0f);
  EXPECT_EQ(r.flash.attack_ticks, 100u);
  EXPECT_EQ(r.flash.decay_ticks, 400u);
  EXPECT_EQ(r.radius, 1024.0f);
  // The offline player B is passed on as the target. The function does not check whether the
  // player is there.
  EXPECT_EQ(r.player, test::player(0xBB));

  EXPECT_EQ(f.call("game.flash({})"), "error: flash needs a `pos` table");
  EXPECT_EQ(f.call("game.flash()").rfind("error: bad argument #1 to 'flash'", 0), 0u);
  EXPECT_EQ(f.call("game.flash({ pos = 1 })"), "error: flash: bad field `pos` (expected table, got integer)");
  EXPECT_EQ(f.call("game.flash({ pos = { x = 1, y = 2 } })"),
            "error: flash: bad field `pos.z` (expected number, got nil)");
  EXPECT_EQ(f.call("game.flash({ pos = { x = 1, y = 2, z = 3 }, player = 'me' })"),
            "error: flash: `player` is a player's UUID in hex, not `me`");
  // Just the two accepted flashes at the top were recorded, so none of the five refused calls got
  // through.
  EXPECT_EQ(f.sky->calls.size(), 2u);
}

TEST(Lightning, ReadsClampsSeedsAndRefusals) {
  Fixture f;
  // Reused for several bolts so that equal arguments can be compared by their seeds.
  const std::string example = "{ from = { x = 0, y = 200, z = 0 }, to = { x = 0, y = -10000, z = 0 } }";
  EXPECT_EQ(f.call("game.lightning(" + example + ")"), "3");
  EXPECT_EQ(f.call("game.lightning(" + example + ")"), "3");
  // A fresh mod's first two unseeded bolts of this example.
  EXPECT_EQ(f.sky->seeds, (std::vector<std::uint64_t>{0x7FEADE909F094989ull, 0x049B7DE809D53B16ull}));
  const auto& b = f.sky->bolt->lightning;
  // The end is held within 4096 blocks of the start on this axis: 200 - 4096 = -3896.
  EXPECT_EQ(b.to, (std::array<double, 3>{0, -3896, 0}));
  EXPECT_EQ(f.sky->bolt->domain, "overworld");
  EXPECT_EQ(f.sky->bolt->radius, 256.0f);
  EXPECT_EQ(b.colour, (std::array<float, 3>{0.85f, 0.8f, 1.0f}));
  EXPECT_EQ(b.width, 0.4f);
  EXPECT_EQ(b.branches, 3);
  EXPECT_EQ(b.ticks, 8);

  // Another mod counts its own calls from 0; a seeded call does not count.
  ASSERT_TRUE(test::load(f.vm, "other", ""));
  EXPECT_EQ(run(f.vm, "other",
                "return game.lightning({ seed = 5, from = { x = 0, y = 200, z = 0 }, "
                "to = { x = 0, y = -10000, z = 0 } })"),
            "3");
  EXPECT_EQ(run(f.vm, "other", "return game.lightning(" + example + ")"), "3");
  // The third seed is the given 5, unchanged. The fourth equals the first bolt of `m`, so the
  // mod's name plays no part in the seed and the seeded call did not move the counter.
  EXPECT_EQ(f.sky->seeds, (std::vector<std::uint64_t>{0x7FEADE909F094989ull, 0x049B7DE809D53B16ull, 5,
                                                      0x7FEADE909F094989ull}));

  // An empty domain in `to` counts as not given, so it does not clash with `caves`.
  EXPECT_EQ(
      f.call(
          "game.lightning({ seed = -1, from = { x = 1e9, y = 0, z = 0, domain = 'caves' }, to = { x = 0/0, y "
          "= "
          "0, z = 0, domain = '' }, ticks = 0, branches = 20, width = 20, colour = { r = 3 }, radius = 300, "
          "player = A })"),
      "3");
  const auto& r = *f.sky->bolt;
  // The seed -1 is taken over bit for bit, which gives the largest unsigned 64-bit value.
  EXPECT_EQ(r.lightning.seed, ~std::uint64_t{0});
  EXPECT_EQ(r.domain, "caves");
  // The start at 1e9 is held at 64096.
  EXPECT_EQ(r.lightning.from[0], 64096.0);
  // The NaN in `to` does not become 0 but ends up at the already limited x of `from`, which keeps
  // the two ends close together.
  EXPECT_EQ(r.lightning.to[0], 64096.0);
  EXPECT_EQ(r.lightning.ticks, 1);
  EXPECT_EQ(r.lightning.branches, 8);
  EXPECT_EQ(r.lightning.width, 8.0f);
  // Red 3 is cut to 2, so this limit lies above 1. The other two channels keep the defaults seen
  // in the first bolt.
  EXPECT_EQ(r.lightning.colour, (std::array<float, 3>{2.0f, 0.8f, 1.0f}));
  EXPECT_EQ(r.radius, 300.0f);
  EXPECT_EQ(r.player, test::player(0xAA));
  f.call(
      "game.lightning({ seed = 1, from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 }, ticks = 500, "
      "branches = -2 })");
  // Together with the call before, this covers both ends: ticks from 1 to 200 and branches from 0
  // to 8.
  EXPECT_EQ(f.sky->bolt->lightning.ticks, 200);
  EXPECT_EQ(f.sky->bolt->lightning.branches, 0);

  // Taken here so that the refused calls can be compared with it, whatever number of bolts came
  // before.
  const std::size_t calls = f.sky->calls.size();
  struct Case {
    const char* spec;
    const char* want;
  };
  // A missing domain in `from` means overworld, so naming `b` in `to` alone is already a conflict.
  // A fractional seed is refused and not cut down, since it would quietly turn into a different
  // seed.
  const Case refused[] = {
      {"{ to = { x = 0, y = 0, z = 0 } }", "error: lightning needs a `from` table"},
      {"{ from = { x = 0, y = 0, z = 0 } }", "error: lightning needs a `to` table"},
      {"{ from = { x = 0, y = 0, z = 0, domain = 'a' }, to = { x = 0, y = 0, z = 0, domain = 'b' } }",
       "error: lightning: `from` is in `a` and `to` in `b`; a bolt is in one domain"},
      {"{ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0, domain = 'b' } }",
       "error: lightning: `from` is in `overworld` and `to` in `b`; a bolt is in one domain"},
      {"{ seed = 2.5, from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 } }",
       "error: a seed must be a whole number, not 2.5"},
      {"{ seed = true, from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 } }",
       "error: a seed must be an integer, not boolean"},
      {"{ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 }, branches = 'many' }",
       "error: lightning: bad field `branches` (expected integer, got string)"},
      {"{ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0 } }",
       "error: lightning: bad field `to.z` (expected number, got nil)"},
      {"{ from = 3, to = { x = 0, y = 0, z = 0 } }",
       "error: lightning: bad field `from` (expected table, got integer)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(f.call(std::string("game.lightning(") + c.spec + ")"), c.want);
  }
  EXPECT_EQ(f.sky->calls.size(), calls);
  // `to` naming the domain of `from` is accepted.
  EXPECT_EQ(f.call("game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0, domain = "
                   "'overworld' } })"),
            "3");
}

// Without a usable service the functions must not raise an error, so a mod keeps running on a
// server that has none. The setters answer false, and flash and lightning answer 0 players
// reached.
TEST(AtmosphereFunctions, EmptyOrPoisonedSlotAnswersFalseOrZero) {
  const char* calls[] = {
      "game.set_sky_modifier(A, {})",
      "game.set_precipitation(A, { rate = 10 })",
      "game.set_clouds(A, { cover = 1 })",
      "game.set_rainbow(A, { intensity = 1 })",
      "game.flash({ pos = { x = 0, y = 0, z = 0 } })",
      "game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 } })",
  };
  // Matched to `calls` by index, so a new call needs its answer in the same place.
  const char* want[] = {"false", "false", "false", "false", "0", "0"};
  for (bool poison : {false, true}) {
    // A new fixture per pass, so the poisoned slot does not carry over and the engine starts with
    // a working service each time.
    Fixture f;
    if (poison) {
      // The slot still holds the fake here. The functions have to notice the poison and must not
      // call into it.
      f.vm.slots().atmosphere->poison();
    } else {
      f.vm.set_atmosphere_access(nullptr);
    }
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(calls[i]);
      EXPECT_EQ(f.call(calls[i]), want[i]);
    }
    // Shows that the false and 0 answers were given without asking the service, which would have
    // logged its name and answered true or 3.
    EXPECT_TRUE(f.sky->calls.empty());
  }
  // At the top of init.lua the slot is still empty.
  auto vm = test::make_engine();
  // The calls run while the script loads, and their answers are kept in the global `seen` for the
  // second run. Loading must succeed, so none of them may raise an error.
  ASSERT_TRUE(
      test::load(vm, "early",
                 "local A = '" + kA +
                     "'\n"
                     "seen = { game.set_sky_modifier(A, {}), game.set_precipitation(A, {}), "
                     "game.set_clouds(A, { cover = 1 }), game.set_rainbow(A, nil), "
                     "game.flash({ pos = { x = 0, y = 0, z = 0 } }), "
                     "game.lightning({ from = { x = 0, y = 0, z = 0 }, to = { x = 0, y = 0, z = 0 } }) }"));
  // table.concat accepts strings and numbers but not booleans, so each answer goes through
  // tostring first. The fixed count of 6 also makes a missing answer show up as `nil`.
  EXPECT_EQ(
      run(vm, "early",
          "local out = {} for i = 1, 6 do out[i] = tostring(seen[i]) end return table.concat(out, ',')"),
      "false,false,false,false,0,0");
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
