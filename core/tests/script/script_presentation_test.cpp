// The presentation functions of `game` over fake services: bursts and badges, sounds and cues,
// loops and the clock, HUD values and chat; their clamps, refusals and empty answers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "script/api/media.hpp"
#include "script/lua_vm/slots.hpp"
#include "script/presentation_fakes.hpp"
#include "script/terrain_lua.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using test::run;

// The hex form is what scripts pass. The services must receive the matching `test::player(0xAB)`,
// so both have to keep the same seed.
const std::string kPresentationPlayer = test::player(0xAB).to_hex();
// A valid content hash in lower case, so it can be compared directly with the output of
// `text::hex_bytes`.
const std::string kHash = std::string(64, 'c');

// A VM with one mod, `m`, and a fake behind each presentation service. Tests call `game` functions
// through `eval` and then look at what the fakes recorded.
struct Engine {
  LuaVm vm = test::make_engine();
  // Ownership is shared with the VM, so a test can read the recordings, or change the fake's
  // answers, after handing it over.
  std::shared_ptr<test::FakeParticles> particles = std::make_shared<test::FakeParticles>();
  std::shared_ptr<test::FakeSound> sound = std::make_shared<test::FakeSound>();
  std::shared_ptr<test::FakeHud> hud = std::make_shared<test::FakeHud>();

  // `init` runs before the services are attached, so code in it still meets empty slots. It suits
  // registration such as `bind_sound`, not calls whose effect a test wants to see.
  explicit Engine(std::string_view init = "") {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(test::load(vm, "m", init));
    vm.set_particle_access(particles);
    vm.set_sound_access(sound);
    vm.set_hud_access(hud);
  }
  // `return` is put in front, so `code` must be an expression. It runs as mod `m`, which decides
  // the namespace of bare names, and a raised error comes back as text starting with `error: `.
  std::string eval(std::string_view code) { return run(vm, "m", "return " + std::string(code)); }
};

// ---- Bursts -------------------------------------------------------------------------------------

TEST(EmitParticles, ClampsAndRefusals) {
  // One call and its outcome. An empty `burst` means that nothing may reach the service.
  struct Case {
    std::string spec;
    std::string want;        // the answer, or the error
    std::string burst = "";  // count size lifetime radius domain colour, when one was sent
  };
  const std::string at = "pos = { x = 1, y = 2, z = 3 }";
  // Defaults are count 8, size 0.1, lifetime 1 and radius 32. Count is held to 0..256, so 1000
  // gives 256 and -3 gives 0; lifetime stops at 30 and radius at 0..128. NaN and infinity are not
  // clamped but replaced by the default, so an infinite radius gives 32 and not 128. An empty
  // domain means `overworld`. A count of the wrong type is refused, not defaulted.
  const Case cases[] = {
      {"{}", "error: emit_particles needs a `pos` table"},
      {"{ pos = 5 }", "error: emit_particles needs a `pos` table"},
      {"{ " + at + " }", "1", "8 0.1 1 32 overworld 255,255,255,255"},
      {"{ " + at + ", count = 1000 }", "1", "256 0.1 1 32 overworld 255,255,255,255"},
      {"{ " + at + ", count = -3 }", "1", "0 0.1 1 32 overworld 255,255,255,255"},
      {"{ " + at + ", count = 'many' }",
       "error: emit_particles: bad field `count` (expected integer, got string)"},
      {"{ " + at + ", size = 0/0, lifetime = 1/0, radius = 1/0 }", "1",
       "8 0.1 1 32 overworld 255,255,255,255"},
      {"{ " + at + ", lifetime = 99, radius = -1 }", "1", "8 0.1 30 0 overworld 255,255,255,255"},
      {"{ " + at + ", radius = 1000 }", "1", "8 0.1 1 128 overworld 255,255,255,255"},
      {"{ " + at + ", colour = { r = 0.5, g = 2, b = -1, a = 0/0 } }", "1",
       "8 0.1 1 32 overworld 127,255,0,255"},
      {"{ pos = { x = 1, y = 2, z = 3, domain = '' } }", "1", "8 0.1 1 32 overworld 255,255,255,255"},
      {"{ pos = { x = 1, y = 2, z = 3, domain = 'dun' } }", "1", "8 0.1 1 32 dun 255,255,255,255"},
      {"{ " + at + ", velocity = 5 }", "error: emit_particles: `velocity` is a table { x, y, z }"},
      {"{ " + at + ", texture = '" + kHash.substr(1) + "' }",
       "error: `texture` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"{ " + at + ", texture = { 1, 2, 3 } }", "error: `texture` must be 32 bytes of content hash"},
      {"{ pos = { x = 1, z = 3 } }", "error: emit_particles: bad field `pos.y` (expected number, got nil)"},
      {"{ " + at + ", player = 'abc' }",
       "error: emit_particles: `player` is a player's UUID in hex, not `abc`"},
      {"{ pos = { x = 0/0, y = 1/0, z = 3 } }", "1", "8 0.1 1 32 overworld 255,255,255,255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // A new engine for each case, so the recordings hold this call alone.
    Engine e;
    EXPECT_EQ(e.eval("game.emit_particles(" + c.spec + ")"), c.want);
    // A refused call must stop before the service, so no partly read burst may have been recorded.
    if (c.burst.empty()) {
      EXPECT_TRUE(e.particles->bursts.empty());
      continue;
    }
    ASSERT_EQ(e.particles->bursts.size(), 1u);
    const auto& r = e.particles->bursts[0];
    EXPECT_EQ(
        fmt::format("{} {} {} {} {} {},{},{},{}", r.burst.count, r.burst.size, r.burst.lifetime, r.radius,
                    r.domain, r.burst.colour[0], r.burst.colour[1], r.burst.colour[2], r.burst.colour[3]),
        c.burst);
    // Matters for the last case, where x is NaN and y is infinite: the burst is still sent, but
    // with finite coordinates.
    for (double p : r.burst.pos) EXPECT_TRUE(std::isfinite(p));
  }
}

TEST(EmitParticles, PlayerAndTextureReachTheService) {
  Engine e;
  // `velocity` names only y and `collide` is 0, so this also covers the filled-in components and
  // Lua's rule that 0 is true.
  EXPECT_EQ(e.eval("game.emit_particles({ pos = { x = 1, y = 2, z = 3 }, texture = '" + kHash +
                   "', player = '" + kPresentationPlayer + "', velocity = { y = 100 }, collide = 0 })"),
            "1");
  ASSERT_EQ(e.particles->bursts.size(), 1u);
  const auto& r = e.particles->bursts[0];
  // The hex text is parsed back to the player id before it reaches the service.
  EXPECT_EQ(r.player, test::player(0xAB));
  ASSERT_TRUE(r.burst.texture);
  EXPECT_EQ(text::hex_bytes(*r.burst.texture), kHash);
  // 100 is clamped to 64, and the missing x and z are 0. The reader passes 100 through, so the
  // limit is applied later on the way to the service.
  EXPECT_EQ(r.burst.velocity, (particle::Vec3f{0.0f, 64.0f, 0.0f}));
  EXPECT_TRUE(r.burst.collide);
  EXPECT_EQ(r.burst.pos, (std::array<double, 3>{1.0, 2.0, 3.0}));
  // The service's count is the answer.
  e.particles->answer = 0;
  // The answer follows the service and not the call: an accepted burst that reached nobody gives
  // 0.
  EXPECT_EQ(e.eval("game.emit_particles({ pos = { x = 0, y = 0, z = 0 } })"), "0");
}

TEST(ShowOver, ClampsAndRefusals) {
  // `badge` stays empty when the call must be refused before anything is sent.
  struct Case {
    std::string call;
    std::string want;
    std::string badge = "";  // entity count seconds size radius
  };
  const std::string pic = "picture = '" + kHash + "'";
  // Defaults are count 1, seconds 2, size 0.4 and radius 32, with upper limits of 16, 30, 4 and
  // 128. Negative counts and radii become 0, while a NaN or infinite number falls back to its
  // default, so a size of -1/0 gives 0.4. Entity id -1 keeps its 64 bits and shows as
  // 18446744073709551615. An id of 1.5 is refused, not rounded.
  const Case cases[] = {
      {"game.show_over(5, { " + pic + " })", "1", "5 1 2 0.4 32"},
      {"game.show_over(5, { " + pic + ", count = 40, seconds = 99, size = 9, radius = 999 })", "1",
       "5 16 30 4 128"},
      {"game.show_over(-1, { " + pic + ", count = 0, seconds = 0/0, size = -1/0, radius = -3 })", "1",
       "18446744073709551615 0 2 0.4 0"},
      {"game.show_over(5, { " + pic + ", count = -2 })", "1", "5 0 2 0.4 32"},
      {"game.show_over(5, {})",
       "error: `picture` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"game.show_over(5, { " + pic + ", colour = 'red' })",
       "error: show_over: `colour` is a table { r, g, b, a }"},
      {"game.show_over(1.5, { " + pic + " })", "error: an entity id must be a whole number, not 1.5"},
      {"game.show_over('x', { " + pic + " })", "error: an entity id must be an integer, not string"},
      {"game.show_over(5, { " + pic + ", player = 'nope' })",
       "error: show_over: `player` is a player's UUID in hex, not `nope`"},
      {"game.show_over(5)", "error: bad argument #2 to 'show_over' (expected table, got nil)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Engine e;
    EXPECT_EQ(e.eval(c.call), c.want);
    // The refusals include a bad `colour` and a bad `player` beside a good picture, so every field
    // has to be read before the badge goes out.
    if (c.badge.empty()) {
      EXPECT_TRUE(e.particles->badges.empty());
      continue;
    }
    ASSERT_EQ(e.particles->badges.size(), 1u);
    const auto& r = e.particles->badges[0];
    EXPECT_EQ(
        fmt::format("{} {} {} {} {}", r.badge.entity, r.badge.count, r.badge.seconds, r.badge.size, r.radius),
        c.badge);
    // Checked apart from the formatted fields: each accepted case uses the same picture.
    EXPECT_EQ(text::hex_bytes(r.badge.picture), kHash);
  }
}

// ---- Sounds and cues ----------------------------------------------------------------------------

TEST(PlaySound, NamesClampsAndFields) {
  // In `play`, a dash stands for an entity or player that was not given.
  struct Case {
    std::string spec;
    std::string want;
    std::string play = "";  // sound domain radius gain entity player
  };
  const std::string at = "pos = { x = 1, y = 2, z = 3 }";
  // A bare name gets the calling mod's prefix, so `thud` becomes `m:thud`, while a name with a
  // namespace is kept, even another mod's. Radius defaults to 16 within 0..512 and gain to 1
  // within 0..8; NaN gives the default. The length limit counts the prefix: 254 bytes plus `m:` is
  // 256 and passes, 255 plus `m:` is 257 and is refused.
  const Case cases[] = {
      {"{ sound = 'thud', " + at + " }", "1", "m:thud overworld 16 1 - -"},
      {"{ sound = 'other:thud', " + at + " }", "1", "other:thud overworld 16 1 - -"},
      {"{ sound = 'thud', " + at + ", radius = 1000, gain = 20 }", "1", "m:thud overworld 512 8 - -"},
      {"{ sound = 'thud', " + at + ", radius = 0/0, gain = 0/0 }", "1", "m:thud overworld 16 1 - -"},
      {"{ sound = 'thud', " + at + ", radius = -5, gain = -1 }", "1", "m:thud overworld 0 0 - -"},
      {"{ sound = 'thud', pos = { x = 1, y = 2, z = 3, domain = 'dun' }, entity = 7, player = '" +
           kPresentationPlayer + "' }",
       "1", "m:thud dun 16 1 7 " + kPresentationPlayer},
      {"{ " + at + " }", "error: play_sound: bad field `sound` (expected string, got nil)"},
      {"{ sound = 'a\\xff', " + at + " }",
       "error: play_sound: bad field `sound` (expected UTF-8 text, got bytes that are not)"},
      {"{ sound = 'thud' }", "error: play_sound: bad field `pos` (expected table, got nil)"},
      {"{ sound = 'thud', pos = { x = 1, y = 2 } }",
       "error: play_sound: bad field `pos.z` (expected number, got nil)"},
      {"{ sound = 'thud', " + at + ", entity = 1.5 }", "error: an entity id must be a whole number, not 1.5"},
      {"{ sound = 'thud', " + at + ", player = 'x' }",
       "error: play_sound: `player` is a player's UUID in hex, not `x`"},
      {"{ sound = 'thud', " + at + ", radius = 'far' }",
       "error: play_sound: bad field `radius` (expected number, got string)"},
      // At most 256 bytes with the mod's prefix: every message that carries it fits its frame.
      {"{ sound = string.rep('s', 254), " + at + " }", "1",
       "m:" + std::string(254, 's') + " overworld 16 1 - -"},
      {"{ sound = string.rep('s', 255), " + at + " }",
       "error: play_sound: `sound` is at most 256 bytes, and this one is 257"},
      {"{ sound = string.rep('s', 2000000), " + at + " }",
       "error: play_sound: `sound` is at most 256 bytes, and this one is 2000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    Engine e;
    EXPECT_EQ(e.eval("game.play_sound(" + c.spec + ")"), c.want);
    // Refusals, the overlong names among them, must leave the service untouched.
    if (c.play.empty()) {
      EXPECT_TRUE(e.sound->plays.empty());
      continue;
    }
    ASSERT_EQ(e.sound->plays.size(), 1u);
    const auto& r = e.sound->plays[0];
    // `entity` and `player` are optional, so they are tested before being read.
    EXPECT_EQ(fmt::format("{} {} {} {} {} {}", r.sound, r.domain, r.radius, r.gain,
                          r.entity ? std::to_string(*r.entity) : "-", r.player ? r.player->to_hex() : "-"),
              c.play);
  }
}

TEST(Cue, BindingsDecideWhatPlays) {
  // The bindings are made in `init`, while registration is open. Bare names on either side get the
  // prefix `m:`, and a mod may also bind a cue from another namespace, here `other` and `engine`.
  Engine e(R"(
    game.bind_sound("door", "creak")
    game.bind_sound("engine:jump", "grunt")
    game.bind_sound("bell", "ding")
    game.bind_sound("bell", "dong")           -- the later binding plays
    game.bind_sound("other:door", "other:slam")
  )");
  const std::string at = "pos = { x = 0, y = 0, z = 0 }";
  // An empty `sound` means that nothing may play, whether the call fails or simply finds no
  // binding.
  struct Case {
    std::string spec;
    std::string want;
    std::string sound = "";
  };
  // The cue is looked up before the position is read. An unbound cue answers 0 even without `pos`,
  // while the bound `door` without one is an error. Another mod's cue may be raised, but one of
  // the engine's may not, although `m` has bound a sound to it.
  const Case cases[] = {
      {"{ cue = 'door', " + at + " }", "1", "m:creak"},
      {"{ cue = 'm:door', " + at + " }", "1", "m:creak"},
      {"{ cue = 'bell', " + at + " }", "1", "m:dong"},
      {"{ cue = 'other:door', " + at + " }", "1", "other:slam"},
      {"{ cue = 'engine:jump', " + at + " }",
       "error: `engine:jump` is the engine's to emit; a mod may bind a sound to it but not raise it"},
      {"{ cue = 'nobody' }", "0"},  // no pos: nothing bound, nothing read
      {"{ cue = 'door' }", "error: cue: bad field `pos` (expected table, got nil)"},
      {"{ cue = 'door', " + at + ", player = 'z' }",
       "error: cue: `player` is a player's UUID in hex, not `z`"},
      {"{ " + at + " }", "error: cue: bad field `cue` (expected string, got nil)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // All cases share one engine because the bindings live in it, so the recordings are emptied
    // between calls to keep the count at one.
    e.sound->plays.clear();
    EXPECT_EQ(e.eval("game.cue(" + c.spec + ")"), c.want);
    if (c.sound.empty()) {
      EXPECT_TRUE(e.sound->plays.empty());
    } else {
      ASSERT_EQ(e.sound->plays.size(), 1u);
      EXPECT_EQ(e.sound->plays[0].sound, c.sound);
    }
  }
  // Looks at the stored entry itself: the engine's cue name is kept as given, the bare sound has
  // gained its prefix, and the owner is recorded beside them. Index 2 is the second binding made,
  // since Lua counts from 1.
  EXPECT_EQ(test::inspect(
                e.vm, "local b = R['ostrel.bindings'][2] return b.cue .. ' ' .. b.sound .. ' ' .. b.mod_id"),
            "engine:jump m:grunt m");

  // Another mod binding m's cue later wins too; the login's table keeps every binding in order.
  ASSERT_TRUE(test::load(e.vm, "other", "game.bind_sound('m:bell', 'gong')"));
  e.sound->plays.clear();
  // Raised from `m`, so `bell` still means `m:bell`; only the sound bound to it has changed.
  EXPECT_EQ(e.eval("game.cue({ cue = 'bell', " + at + " })"), "1");
  ASSERT_EQ(e.sound->plays.size(), 1u);
  EXPECT_EQ(e.sound->plays[0].sound, "other:gong");
  std::vector<std::string> listed;
  // Bindings that have been overtaken stay in the list. `m:bell` appears three times, and its last
  // entry is the one that plays.
  for (const auto& b : media::registered_bindings(e.vm))
    listed.push_back(b.cue + " " + b.sound + " " + b.mod_id);
  EXPECT_EQ(listed, (std::vector<std::string>{"m:door m:creak m", "engine:jump m:grunt m", "m:bell m:ding m",
                                              "m:bell m:dong m", "other:door other:slam m",
                                              "m:bell other:gong other"}));
}

TEST(Cue, BindSoundClosesWithRegistrationAndRefusesTextsClientsCannotRead) {
  Engine e;
  // Registration is still open at this point, so the refusals are about the text and not the
  // timing.
  EXPECT_EQ(e.eval("game.bind_sound('a\\xff', 'x')"),
            "error: bad argument #1 to 'bind_sound' (expected UTF-8 text, got bytes that are not)");
  // The bytes c0 80 are an overlong encoding of NUL, which strict UTF-8 rejects.
  EXPECT_EQ(e.eval("game.bind_sound('a', '\\xc0\\x80')"),
            "error: bad argument #2 to 'bind_sound' (expected UTF-8 text, got bytes that are not)");
  // From here on the same function fails whatever it is given; the arguments below would have been
  // accepted in `init`.
  ASSERT_TRUE(e.vm.freeze());
  EXPECT_EQ(e.eval("game.bind_sound('door', 'creak')"), "error: mod `m`: registration is closed");
}

// ---- Loops and the clock ------------------------------------------------------------------------

TEST(Loops, IdsFieldsAndRefusals) {
  // `sent` describes the start or stop that reached the service and is empty for a refusal.
  struct Case {
    std::string call;
    std::string want;
    std::string sent = "";  // the loop or stop as sent
  };
  // A loop's id must be in the mod's own namespace, while its sound may come from another. `pos`
  // is optional and defaults to 0,0,0 in `overworld`. A fade of 5000 ticks is cut to 1200, but -1
  // is refused because it does not fit an unsigned number. `everywhere = 0` is true in Lua. The
  // 256-byte limit applies to id and sound separately, prefix included. `stop_loop` takes an id or
  // a table, and a number is not turned into an id.
  const Case cases[] = {
      {"game.play_loop({ id = 'night', sound = 'crickets' })", "1",
       "start m:night m:crickets overworld 0,0,0 16 1 0 false -"},
      {"game.play_loop({ id = 'm:night', sound = 'other:rain', everywhere = 0, fade_ticks = 5000, player = '" +
           kPresentationPlayer + "' })",
       "1", "start m:night other:rain overworld 0,0,0 16 1 1200 true " + kPresentationPlayer},
      {"game.play_loop({ id = 'cave', sound = 'drip', pos = { x = 1, y = 2, z = 3, domain = 'dun' }, radius = 1e9 })",
       "1", "start m:cave m:drip dun 1,2,3 512 1 0 false -"},
      {"game.play_loop({ id = 'other:night', sound = 'x' })",
       "error: mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"game.play_loop({ id = 'night' })", "error: play_loop: bad field `sound` (expected string, got nil)"},
      {"game.play_loop({ id = 'night', sound = 'x', fade_ticks = -1 })",
       "error: play_loop: bad field `fade_ticks` (-1 is out of range for an unsigned 32-bit integer)"},
      {"game.play_loop({ id = 'night', sound = 'x', pos = 3 })",
       "error: play_loop: bad field `pos` (expected table, got integer)"},
      {"game.play_loop({ id = 'night', sound = 'x', player = 'q' })",
       "error: play_loop: `player` is a player's UUID in hex, not `q`"},
      {"game.stop_loop('night')", "1", "stop m:night 0 -"},
      {"game.stop_loop({ id = 'night', fade_ticks = 5000, player = '" + kPresentationPlayer + "' })", "1",
       "stop m:night 1200 " + kPresentationPlayer},
      {"game.stop_loop('other:night')",
       "error: mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"game.stop_loop({ id = 'other:night' })",
       "error: mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"game.stop_loop(5)",
       "error: stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`"},
      {"game.stop_loop()",
       "error: stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`"},
      {"game.stop_loop({})", "error: stop_loop: bad field `id` (expected string, got nil)"},
      {"game.stop_loop({ id = 'n', player = 'q' })",
       "error: stop_loop: `player` is a player's UUID in hex, not `q`"},
      {"game.play_loop({ id = string.rep('n', 254), sound = string.rep('x', 254) })", "1",
       "start m:" + std::string(254, 'n') + " m:" + std::string(254, 'x') +
           " overworld 0,0,0 16 1 0 false -"},
      {"game.play_loop({ id = string.rep('n', 255), sound = 'x' })",
       "error: play_loop: `id` is at most 256 bytes, and this one is 257"},
      {"game.play_loop({ id = 'n', sound = string.rep('x', 255) })",
       "error: play_loop: `sound` is at most 256 bytes, and this one is 257"},
      {"game.stop_loop(string.rep('n', 255))",
       "error: stop_loop: `id` is at most 256 bytes, and this one is 257"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Engine e;
    EXPECT_EQ(e.eval(c.call), c.want);
    std::string sent;
    // Each pass overwrites `sent`, so only the last message survives here. The size check after
    // the comparison makes sure there was no more than one.
    for (const auto& l : e.sound->loops) {
      sent = fmt::format("start {} {} {} {},{},{} {} {} {} {} {}", l.id, l.sound, l.domain, l.pos[0],
                         l.pos[1], l.pos[2], l.radius, l.gain, l.fade_ticks, l.everywhere,
                         l.player ? l.player->to_hex() : "-");
    }
    for (const auto& s : e.sound->stops) {
      // A stop carries no sound or place, only the id, the fade and the player it is meant for.
      sent = fmt::format("stop {} {} {}", s.id, s.fade_ticks, s.player ? s.player->to_hex() : "-");
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_LE(e.sound->loops.size() + e.sound->stops.size(), 1u);
  }
}

TEST(Clock, ReadsAndWindsThroughTheService) {
  Engine e;
  // 0.25 is exact in binary, so the float prints as `0.25` with no rounding digits.
  e.sound->fraction = 0.25f;
  EXPECT_EQ(e.eval("game.time_of_day()"), "0.25");
  // A finite value above 1 is handed to the service as it is, and the first recorded time below is
  // still 1.25.
  EXPECT_EQ(e.eval("game.set_time_of_day(1.25)"), "true");
  EXPECT_EQ(e.eval("game.set_time_of_day(-0.0)"), "true");
  ASSERT_EQ(e.sound->times.size(), 2u);
  EXPECT_EQ(e.sound->times[0], 1.25f);
  // The sign is checked on its own because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(e.sound->times[1]));
  const std::string refusal = "error: set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN";
  EXPECT_EQ(e.eval("game.set_time_of_day(0/0)"), refusal);
  EXPECT_EQ(e.eval("game.set_time_of_day(-1/0)"), refusal);
  EXPECT_EQ(e.eval("game.set_time_of_day(1e300)"), refusal);  // infinite as a 32-bit float
  EXPECT_EQ(e.eval("game.set_time_of_day('noon')"),
            "error: bad argument #1 to 'set_time_of_day' (expected number, got string)");
  // Still the two accepted times: none of the refused values got as far as the service.
  EXPECT_EQ(e.sound->times.size(), 2u);
}

// ---- HUD values and chat ------------------------------------------------------------------------

TEST(SetHud, ValuesLimitsAndRefusals) {
  std::string values32;
  // Builds `v0 = 0, ` up to `v31 = 31, `, exactly the 32 values allowed. The trailing comma lets a
  // case add a 33rd or close the table.
  for (int i = 0; i < 32; ++i) values32 += fmt::format("v{} = {}, ", i, i);
  // Exactly at the limit for a name. The cases add one `x` to go a byte over, and do the same with
  // the 64-byte text below.
  const std::string name32(32, 'n');
  const std::string text64(64, 't');
  const std::string p = "'" + kPresentationPlayer + "'";
  // `values` is the Lua table passed as the second argument, and `want` is `true` or the error
  // text.
  struct Case {
    std::string values;
    std::string want;
  };
  // Each limit is tried at its edge and one past it. Unlike the numbers of a burst or sound, a NaN
  // or infinite HUD value is refused instead of replaced. Names have to be readable text as well:
  // a boolean key is an error, and so are bytes that are not UTF-8.
  const Case cases[] = {
      {"{ " + values32 + "}", "true"},
      {"{ " + values32 + "extra = 1 }", "error: game.set_hud takes at most 32 values"},
      {"{ " + name32 + " = 1 }", "true"},
      {"{ " + name32 + "x = 1 }",
       "error: game.set_hud value names are at most 32 bytes, and `" + name32 + "x` is longer"},
      {"{ t = '" + text64 + "' }", "true"},
      {"{ t = '" + text64 + "x' }", "error: game.set_hud text is at most 64 bytes, and `t`'s is longer"},
      {"{ x = 0/0 }", "error: game.set_hud was given `x` as a number that is not one"},
      {"{ x = -1/0 }", "error: game.set_hud was given `x` as a number that is not one"},
      {"{ x = {} }", "error: game.set_hud takes numbers, strings and booleans; `x` is a table"},
      {"{ x = print }", "error: game.set_hud takes numbers, strings and booleans; `x` is a function"},
      {"{ x = 'a\\xff' }",
       "error: game.set_hud: bad value `x` (expected UTF-8 text, got bytes that are not)"},
      {"{ ['a\\xff'] = 1 }",
       "error: game.set_hud: bad value name (expected UTF-8 text, got bytes that are not)"},
      {"{ [true] = 1 }", "error: game.set_hud: bad value name (expected string, got boolean)"},
      {"{}", "true"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because the 32-value tables are long.
    SCOPED_TRACE(c.values.substr(0, 60));
    Engine e;
    EXPECT_EQ(e.eval("game.set_hud(" + p + ", " + c.values + ")"), c.want);
    // One bad value refuses the whole set, so the service sees either one complete set or nothing.
    // The empty table is accepted and sent too.
    EXPECT_EQ(e.hud->sets.size(), c.want == "true" ? 1u : 0u);
  }
  // The player is refused even though the table is fine, and the next check turns this round with
  // a good player and a 5 in place of the table.
  EXPECT_EQ(Engine().eval("game.set_hud('x', {})"),
            "error: set_hud takes a player UUID in hex, as a hook event reports one");
  EXPECT_EQ(Engine().eval("game.set_hud(" + p + ", 5)"),
            "error: bad argument #2 to 'set_hud' (expected table, got integer)");
}

TEST(SetHud, KindsOfValueAndTheMod) {
  Engine e;
  // Mixes the three kinds of value with an integer key, all in one table.
  EXPECT_EQ(e.eval("game.set_hud('" + kPresentationPlayer +
                   "', { hp = 3, speed = 1.5, name = 'ann', alive = true, [7] = false })"),
            "true");
  ASSERT_EQ(e.hud->sets.size(), 1u);
  const auto& set = e.hud->sets[0];
  // The script never passes its own id; it comes from the mod that makes the call.
  EXPECT_EQ(set.mod_id, "m");
  EXPECT_EQ(set.player, test::player(0xAB));
  // The key 7 arrives as the text `7`, and the integer 3 as the number 3.0, the same kind as 1.5.
  const hud::state::ValueSet want{{"7", hud::state::Bool{false}},
                                  {"alive", hud::state::Bool{true}},
                                  {"hp", hud::state::Number{3.0}},
                                  {"name", hud::state::Text{"ann"}},
                                  {"speed", hud::state::Number{1.5}}};
  EXPECT_EQ(set.values, want);
  e.hud->online = false;
  // The call is valid, so an unreachable player is reported as false and not raised as an error.
  EXPECT_EQ(e.eval("game.set_hud('" + kPresentationPlayer + "', {})"), "false");
}

TEST(HudService, OperatorsAndChat) {
  Engine e;
  // The fake knows a single operator, so the same call can be tried with a matching and a
  // different player.
  e.hud->operator_id = test::player(0xAB);
  EXPECT_EQ(e.eval("game.is_operator('" + kPresentationPlayer + "')"), "true");
  EXPECT_EQ(e.eval("game.is_operator('" + test::player(1).to_hex() + "')"), "false");
  // Text that is not a UUID is an error, so a script can tell a malformed id from a player who is
  // not an operator.
  EXPECT_EQ(e.eval("game.is_operator('me')"),
            "error: is_operator takes a player UUID in hex, as a hook event reports one");
  const std::string line512(512, 'l');
  // 512 bytes is the longest line that passes; the next call adds one byte and is refused rather
  // than cut short.
  EXPECT_EQ(e.eval("game.chat_to('" + kPresentationPlayer + "', '" + line512 + "')"), "true");
  EXPECT_EQ(e.eval("game.chat_to('" + kPresentationPlayer + "', '" + line512 + "x')"),
            "error: chat_to: a line is at most 512 bytes");
  EXPECT_EQ(e.eval("game.chat_to('" + kPresentationPlayer + "', 'a\\xff')"),
            "error: bad argument #2 to 'chat_to' (expected UTF-8 text, got bytes that are not)");
  EXPECT_EQ(e.eval("game.chat_to('nobody', 'hi')"),
            "error: chat_to takes a player UUID in hex, as a hook event reports one");
  e.hud->online = false;
  EXPECT_EQ(e.eval("game.chat_to('" + kPresentationPlayer + "', 'hi')"), "false");
  // The full-length line and the final `hi` were recorded. The offline player's line still reached
  // the service, which gave the false answer, while the three refused calls never got there.
  ASSERT_EQ(e.hud->lines.size(), 2u);
  EXPECT_EQ(e.hud->lines[0], line512);
}

// ---- Empty and poisoned slots -------------------------------------------------------------------

const std::string kEveryCall = R"(
  local p = ')" + kPresentationPlayer +
                               R"('
  local at = { x = 0, y = 0, z = 0 }
  return table.concat({
    tostring(game.emit_particles({ pos = at })),
    tostring(game.show_over(1, { picture = ')" +
                               kHash + R"(' })),
    tostring(game.play_sound({ sound = 's', pos = at })),
    tostring(game.cue({ cue = 'c', pos = at })),
    tostring(game.play_loop({ id = 'l', sound = 's' })),
    tostring(game.stop_loop('l')),
    tostring(game.time_of_day()),
    tostring(game.set_time_of_day(0.5)),
    tostring(game.set_hud(p, { a = 1 })),
    tostring(game.is_operator(p)),
    tostring(game.chat_to(p, 'hi')),
  }, ' ')
)";

TEST(PresentationSlots, EmptyAtTheTopOfInitAndPoisonedLater) {
  auto vm = test::make_engine();
  // `c` is bound first, so the cue's 0 comes from the empty slot and not from a missing binding.
  // The calls sit in a function of their own because their `return` would otherwise end `init`;
  // the result is kept in `seen` and read back afterwards.
  ASSERT_TRUE(test::load(vm, "m", "game.bind_sound('c', 's')\nseen = (function() " + kEveryCall + " end)()"));
  // Six counts of 0 for the bursts, badges, sounds, cues and loops, then the time as the float
  // 0.0, then false for setting the clock and for the three HUD and chat calls. No call raises an
  // error for want of a service.
  const std::string empty = "0 0 0 0 0 0 0.0 false false false false";
  EXPECT_EQ(run(vm, "m", "return seen"), empty);
  // Poisoned slots answer as empty ones.
  vm.slots().particles->poison();
  vm.slots().sound->poison();
  vm.slots().hud->poison();
  // New services are attached after the poisoning on purpose. The answers stay the empty ones, so
  // a poisoned slot does not come back into use when it is set again.
  vm.set_particle_access(std::make_shared<test::FakeParticles>());
  vm.set_sound_access(std::make_shared<test::FakeSound>());
  vm.set_hud_access(std::make_shared<test::FakeHud>());
  // The calls run here outside `init`, against slots that have been set, and must still give the
  // same eleven answers.
  EXPECT_EQ(run(vm, "m", kEveryCall), empty);
  // The clock's check holds with an empty slot too.
  EXPECT_EQ(run(vm, "m", "return game.set_time_of_day(0/0)"),
            "error: set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN");
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
