// game.play_sound, game.cue, game.play_loop, game.stop_loop, game.time_of_day and
// game.set_time_of_day.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <string>

#include "presentation/sound.hpp"
#include "script/api/presentation_readers.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime_call.hpp"
#include "script/api/runtime_presentation.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

// Calls `fn` on the sound service; `empty` for an empty or poisoned slot.
template <class R, class F>
R through_sound(lua_State* L, R empty, F&& fn) {
  // Callers name `R` themselves: deduced from a plain 0 it would be int and not the unsigned count
  // the service answers with.
  return slots_of(L).sound->with([&](sound::Access* s) -> R { return s == nullptr ? empty : fn(*s); });
}

// Required texts bound for a client.
constexpr fields::Field kSoundText = fields::text("sound").utf8().needed();
constexpr fields::Field kCueText = fields::text("cue").utf8().needed();
constexpr fields::Field kIdText = fields::text("id").utf8().needed();

// A sound or loop id, qualified: at most sound::kMaxIdBytes.
void check_id(lua_State* L, std::string_view fn, std::string_view field, const std::string& id) {
  // Callers pass the id after it is qualified, so whatever qualifying adds counts towards the
  // limit too.
  convert::refuse_longer(L, fn, field, id, sound::kMaxIdBytes);
}

// Loop ids go through here in both play_loop and stop_loop, so the same text from the same mod
// names the same loop in both. A refused id raises and does not return.
std::string qualified_or_raise(lua_State* L, std::string_view id) {
  auto q = convert::qualify_id(mod_of(L), id);
  if (!q) convert::raise(L, q.error());
  return std::move(*q);
}

// What a play reads after its position and domain, in this order; then its entity and player.
constexpr fields::Field kPlayFields[] = {
    fields::f32("radius").otherwise(16.0),
    fields::f32("gain").otherwise(1.0),
};

// pos (x, y, z and its domain), radius, gain, entity and player of a play, as play_sound and cue
// read them.
void read_play(lua_State* L, std::string_view fn, sound::PlayRequest& r) {
  // Expects the request table at index 1. The `pos` table stays on the stack until both the point
  // and its domain are read from it, and the pop below then restores the height.
  const int pos = fields::read_one(L, 1, fn, fields::table("pos").needed()).table();
  r.pos = fields::read_channels(L, pos, fn, fields::point("pos")).value;
  r.domain = convert::domain_of(L, pos);
  lua_pop(L, 1);
  const auto got = fields::read(L, 1, fn, kPlayFields);
  r.radius = got.f32("radius");
  r.gain = got.f32("gain");
  r.entity = readers::entity_id_in(L, 1);
  r.player = readers::player_field(L, 1, fn);
}

int play(lua_State* L, sound::PlayRequest r) {
  // The shared end of play_sound and cue: the request is sanitised before the slot is taken, and
  // the service's count is the one result. An empty slot gives 0.
  r = sound::sanitise(std::move(r));
  lua_pushinteger(L, through_sound<std::uint32_t>(L, 0, [&](sound::Access& s) { return s.play(r); }));
  return 1;
}

int play_sound(lua_State* L) {
  constexpr std::string_view kFn = "play_sound";
  convert::arg_table(L, 1, kFn);
  lua_settop(L, 1);
  sound::PlayRequest r;
  // The sound is set before read_play, which fills in the other fields and leaves this one alone.
  r.sound = convert::named_block(mod_of(L), fields::read_one(L, 1, kFn, kSoundText).text());
  check_id(L, kFn, "sound", r.sound);
  read_play(L, kFn, r);
  return play(L, std::move(r));
}

// The sound bound last to `cue`, from the index bind_sound keeps beside "ostrel.bindings"; none
// when nothing is.
std::optional<std::string> bound_sound(lua_State* L, std::string_view cue) {
  // Stack use: the registry field is one value, and the raw get swaps the pushed key for its
  // value. The inner pop drops that value and the outer pop drops the table, or whatever stood in
  // its place.
  std::optional<std::string> found;
  if (lua_getfield(L, LUA_REGISTRYINDEX, "ostrel.cue_sounds") == LUA_TTABLE) {
    // The length is passed because a string_view need not end in a zero byte.
    lua_pushlstring(L, cue.data(), cue.size());
    if (lua_rawget(L, -2) == LUA_TSTRING) {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      // Copied out before the pops, since Lua owns the bytes and may free them once the string is
      // off the stack.
      found.emplace(s, len);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return found;
}

int cue(lua_State* L) {
  constexpr std::string_view kFn = "cue";
  convert::arg_table(L, 1, kFn);
  lua_settop(L, 1);
  // The name is resolved first, so the `engine:` test and the lookup in bound_sound both see the
  // full name and not the text as the script wrote it.
  const std::string qualified = convert::named_block(mod_of(L), fields::read_one(L, 1, kFn, kCueText).text());
  if (qualified.starts_with("engine:")) {
    convert::raise(L,
                   fmt::format("`{}` is the engine's to emit; a mod may bind a sound to it but not raise it",
                               qualified));
  }
  // A cue with no sound bound answers 0 before read_play runs, so a missing or malformed `pos`
  // raises only once a sound is bound to the cue.
  auto bound = bound_sound(L, qualified);
  if (!bound) {
    lua_pushinteger(L, 0);
    return 1;
  }
  sound::PlayRequest r;
  r.sound = std::move(*bound);
  read_play(L, kFn, r);
  return play(L, std::move(r));
}

// A loop's sound and place, read once its id is qualified; then the rest.
constexpr fields::Field kLoopWhere[] = {kSoundText, fields::boolean("everywhere"), fields::table("pos")};
constexpr fields::Field kLoopFields[] = {
    fields::f32("radius").otherwise(16.0),
    fields::f32("gain").otherwise(1.0),
};
// Has no default, so callers test given() and otherwise leave the request's own initial fade in
// place.
constexpr fields::Field kFadeTicks = fields::integer<std::uint32_t>("fade_ticks");

int play_loop(lua_State* L) {
  constexpr std::string_view kFn = "play_loop";
  convert::arg_table(L, 1, kFn);
  lua_settop(L, 1);
  sound::LoopRequest r;
  r.id = qualified_or_raise(L, fields::read_one(L, 1, kFn, kIdText).text());
  check_id(L, kFn, "id", r.id);
  // These are read in one go, which leaves the `pos` table on the stack when it was given. The
  // later pop therefore sits inside the given("pos") branch; outside it, a call without `pos`
  // would lose another value.
  const auto where = fields::read(L, 1, kFn, kLoopWhere);
  r.sound = convert::named_block(mod_of(L), where.text("sound"));
  check_id(L, kFn, "sound", r.sound);
  r.everywhere = where.boolean("everywhere");
  // Unlike in read_play, `pos` is optional: without it the position and domain keep the values a
  // LoopRequest starts with.
  if (where.given("pos")) {
    r.pos = fields::read_channels(L, where.table("pos"), kFn, fields::point("pos")).value;
    r.domain = convert::domain_of(L, where.table("pos"));
    lua_pop(L, 1);
  }
  const auto got = fields::read(L, 1, kFn, kLoopFields);
  r.radius = got.f32("radius");
  r.gain = got.f32("gain");
  r.player = readers::player_field(L, 1, kFn);
  if (const auto fade = fields::read_one(L, 1, kFn, kFadeTicks); fade.given()) {
    r.fade_ticks = fade.integer<std::uint32_t>();
  }
  // Runs after the last field is set, so the fade and the player pass through it as well.
  r = sound::sanitise_loop(std::move(r));
  lua_pushinteger(L, through_sound<std::uint32_t>(L, 0, [&](sound::Access& s) { return s.start_loop(r); }));
  return 1;
}

int stop_loop(lua_State* L) {
  constexpr std::string_view kFn = "stop_loop";
  sound::StopRequest r;
  std::string id;
  // lua_type looks at the actual type, without Lua's usual number-to-string conversion:
  // stop_loop(42) reaches the default branch and raises.
  switch (lua_type(L, 1)) {
    case LUA_TSTRING:
      // read_value applies the kIdText rules to the argument itself, so a bare id is held to the
      // same text rules as the `id` field of the table form.
      id = fields::read_value(L, 1, kFn, kIdText).text();
      break;
    case LUA_TTABLE: {
      lua_settop(L, 1);
      id = fields::read_one(L, 1, kFn, kIdText).text();
      if (const auto fade = fields::read_one(L, 1, kFn, kFadeTicks); fade.given()) {
        // No sanitise step follows for a stop, so the cap is applied here; a longer fade is
        // shortened to kMaxFadeTicks and not refused.
        r.fade_ticks = std::min(fade.integer<std::uint32_t>(), sound::kMaxFadeTicks);
      }
      r.player = readers::player_field(L, 1, kFn);
      break;
    }
    default:
      convert::raise(L, "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`");
  }
  // Both forms meet here, so a bare id and an `id` field are qualified and measured alike.
  r.id = qualified_or_raise(L, id);
  check_id(L, kFn, "id", r.id);
  lua_pushinteger(L, through_sound<std::uint32_t>(L, 0, [&](sound::Access& s) { return s.stop_loop(r); }));
  return 1;
}

int time_of_day(lua_State* L) {
  // An empty slot gives 0, which is also midnight, so a script cannot tell the two apart from the
  // result.
  lua_pushnumber(L, static_cast<double>(
                        through_sound<float>(L, 0.0f, [](sound::Access& s) { return s.time_of_day(); })));
  return 1;
}

int set_time_of_day(lua_State* L) {
  constexpr std::string_view kFn = "set_time_of_day";
  auto t = convert::to_number(L, 1);
  if (!t) convert::arg_error(L, 1, kFn, t.error().text);
  // The finite test is made on the float the service will receive and not on the script's double,
  // so it covers the result of the narrowing as well.
  const float f = fields::to_f32(*t);
  if (!std::isfinite(f))
    convert::raise(L, "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN");
  // False stands both for an empty slot and for a false answer from the service.
  lua_pushboolean(
      L, through_sound<bool>(L, false, [&](sound::Access& s) { return s.set_time_of_day(f); }) ? 1 : 0);
  return 1;
}

}  // namespace

void install_sound_api(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  const Closure functions[] = {{"play_sound", play_sound},
                               {"time_of_day", time_of_day},
                               {"set_time_of_day", set_time_of_day},
                               {"cue", cue},
                               {"play_loop", play_loop},
                               {"stop_loop", stop_loop}};
  // The mod id goes into the closures because mod_of reads it back to qualify sound, cue and loop
  // names for the mod that is calling.
  set_closures(L, game_idx, slots, functions, mod_id);
}

}  // namespace ostrel_core::script::lua_vm
