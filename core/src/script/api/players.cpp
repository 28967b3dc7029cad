// game.player_entity, move_player, select_slot, set_player_abilities, push_player, mount,
// dismount and mounted: connected players and what they ride, through the entity access.
//
// Arguments are read and checked before the slot is locked; the service is called under the
// slot's lock, and an empty or poisoned slot gives the function's empty answer, never an error.

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/num.hpp"
#include "movement/ent/access.hpp"
#include "script/api/entity_args.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime.hpp"
#include "script/api/runtime_call.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/stack_table.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using ent::access::Access;
using ent::mount::Boarding;

// Applied to each axis by itself and inclusive: a component of 16 blocks gives exactly 48 cells
// and passes, even when all three are 16.
constexpr float kMaxSeatCells = 48.0f;  // 16 blocks
// A cap, not a refusal: a gravity of 10 is stored as 4, while negative, infinite and NaN values
// have already raised an error by then.
constexpr float kMaxGravity = 4.0f;

// `fn(Access*)` under the entity slot's lock; a poisoned slot answers as an empty one.
template <class F>
auto with_entities(lua_State* L, F&& fn) {
  // The empty answer is the value-initialised return type of `fn`: false for a bool, the
  // enumerator with value zero for Boarding. A new caller has to pick a return type whose blank
  // value means that nothing was done. The callers here push results and raise errors outside
  // `fn`, so they raise no Lua error while the lock is held.
  return slots_of(L).entities->with([&](Access* a) { return a == nullptr ? decltype(fn(a))() : fn(a); });
}

// Seated and NotConnected both reach the fallback text, but mount handles Seated before asking for
// a text. The switch has no default label, so a compiler's switch warning can point at an
// enumerator added without a text.
std::string_view boarding_text(Boarding b) {
  switch (b) {
    case Boarding::NoSuchEntity:
      return "no such entity";
    case Boarding::APlayer:
      return "a player";
    case Boarding::NoCollider:
      return "no collider";
    case Boarding::AnotherDomain:
      return "another domain";
    case Boarding::AlreadyRiding:
      return "already riding";
    case Boarding::Ridden:
      return "ridden";
    case Boarding::NotConnected:
    case Boarding::Seated:
      break;
  }
  return "not connected";
}

int player_entity(lua_State* L) {
  const auto player = player_arg(L, 1, "player_entity");
  // The id is carried out of the locked call by value and pushed afterwards, which keeps Lua stack
  // work out of the lock.
  const auto id = with_entities(L, [&](Access* a) { return a->player(player); });
  push_id(L, id);
  return 1;
}

int move_player(lua_State* L) {
  const auto player = player_arg(L, 1, "move_player");
  convert::arg_table(L, 2, "move_player");
  const auto pos = fields::read_channels(L, 2, "move_player", fields::point("")).value;
  // Infinities are refused along with NaN. The world's bounds are not checked here, so a finite
  // position far outside goes on to the access, whose bool becomes the answer.
  for (const double v : pos) {
    if (!std::isfinite(v)) convert::raise(L, "game.move_player was given a position that is not a number");
  }
  lua_pushboolean(L, with_entities(L, [&](Access* a) { return a->move_player(player, pos); }) ? 1 : 0);
  return 1;
}

int select_slot(lua_State* L) {
  const auto player = player_arg(L, 1, "select_slot");
  const auto slot = convert::to_integer<std::int64_t>(L, 2);
  if (!slot) convert::arg_error(L, 2, "select_slot", slot.error().text);
  // The range is tested on the 64-bit value, before the cast: narrowed first, 65536 would wrap to
  // slot 0 and pass.
  if (*slot < 0 || *slot > 65535) {
    convert::raise(L,
                   fmt::format("game.select_slot: slot must be 0 or more and fit in a u16, got {}", *slot));
  }
  const auto index = static_cast<std::uint16_t>(*slot);
  lua_pushboolean(L, with_entities(L, [&](Access* a) { return a->select_slot(player, index); }) ? 1 : 0);
  return 1;
}

// The abilities: a speed that is not a number is 1; a flag of another type is its default.
constexpr std::string_view kAbilities = "set_player_abilities";
// The two numbers treat a wrong type differently: `speed = {}` quietly counts as 1, while `gravity
// = {}` raises an error.
constexpr fields::Field kAbilitySpeed = fields::number("speed").otherwise(1.0).mismatch_ignored();
constexpr fields::Field kGravity =
    fields::number("gravity").otherwise(1.0).mismatch_refused("{ctx}: `gravity` must be a number: {why}");
// Strict turns off Lua truth for these: `fly = 1` is a mismatch and stays false, and `operator_fly
// = 0` stays true.
constexpr fields::Field kFlags[] = {
    fields::boolean("fly").strict().otherwise(false).mismatch_ignored(),
    fields::boolean("operator_fly").strict().otherwise(true).mismatch_ignored(),
    fields::boolean("sprint").strict().otherwise(true).mismatch_ignored(),
    fields::boolean("wind_sky").strict().otherwise(true).mismatch_ignored(),
};

// The abilities table at `t`, checked.
ent::access::Abilities abilities_of(lua_State* L, int t) {
  // Has to match the fields read below and the list in the message; a field that is read but not
  // named here would be refused before its reader ran.
  static constexpr std::string_view kFields[] = {"fly",    "operator_fly", "speed",
                                                 "sprint", "wind_sky",     "gravity"};
  if (const auto unknown = fields::unknown_key(L, t, kFields, true)) {
    convert::raise(L, fmt::format("set_player_abilities: unknown field `{}`. The fields are [\"fly\", "
                                  "\"operator_fly\", \"speed\", \"sprint\", \"wind_sky\", \"gravity\"].",
                                  *unknown));
  }
  ent::access::Abilities out;
  const double speed = fields::read_one(L, t, kAbilities, kAbilitySpeed).number();
  // Written as a negated comparison so that NaN, which fails every comparison, is refused together
  // with negative numbers. Infinity passes the comparison and needs its own test.
  if (!(speed >= 0.0) || std::isinf(speed)) {
    convert::raise(L, fmt::format("set_player_abilities: `speed` is a multiplier of 0 or more, got {}. 1 is "
                                  "unchanged and 0 is rooted.",
                                  num::format_number(speed)));
  }
  const double gravity = fields::read_one(L, t, kAbilities, kGravity).number();
  if (!(gravity >= 0.0) || std::isinf(gravity)) {
    convert::raise(L,
                   fmt::format("set_player_abilities: `gravity` is a multiplier of 0 or more, got {}. 1 is "
                               "unchanged and 0 floats.",
                               num::format_number(gravity)));
  }
  out.wire.speed = fields::to_f32(speed);
  // The cap comes after the checks, so it sees numbers of 0 or more: 0.5 stays 0.5 and 9 becomes
  // 4. Speed has no such cap.
  out.wire.gravity = std::min(fields::to_f32(gravity), kMaxGravity);
  const auto flags = fields::read(L, t, kAbilities, kFlags);
  out.wire.fly = flags.boolean("fly");
  out.wire.operator_fly = flags.boolean("operator_fly");
  out.wire.sprint = flags.boolean("sprint");
  out.wind_sky = flags.boolean("wind_sky");
  return out;
}

int set_player_abilities(lua_State* L) {
  const auto player = player_arg(L, 1, "set_player_abilities");
  std::optional<ent::access::Abilities> abilities;
  // No table and an empty table differ. Without one the access receives an empty optional; `{}`
  // gives a full set of defaults: speed and gravity 1, `fly` false, the other flags true.
  if (convert::arg_optional_table(L, 2, "set_player_abilities")) abilities = abilities_of(L, 2);
  lua_pushboolean(L,
                  with_entities(L, [&](Access* a) { return a->set_abilities(player, abilities); }) ? 1 : 0);
  return 1;
}

int push_player(lua_State* L) {
  const auto player = player_arg(L, 1, "push_player");
  convert::arg_table(L, 2, "push_player");
  const auto v = fields::read_channels(L, 2, "push_player", fields::point("")).value;
  // Narrowed before the finite test, so the test looks at the floats that are handed over and not
  // at the doubles they came from.
  const std::array<float, 3> impulse{fields::to_f32(v[0]), fields::to_f32(v[1]), fields::to_f32(v[2])};
  for (const float c : impulse) {
    if (!std::isfinite(c)) convert::raise(L, "game.push_player was given an impulse that is not a number");
  }
  lua_pushboolean(L, with_entities(L, [&](Access* a) { return a->shove_player(player, impulse); }) ? 1 : 0);
  return 1;
}

// An option key as the refusal shows it: a text as it is, any other key by its text form.
std::string key_text(lua_State* L, int idx) {
  // Each type is handled by itself because lua_tolstring rewrites a number in place, and the
  // caller passes the key of a running lua_next walk. Text goes through valid_utf8 since a Lua
  // string may hold arbitrary bytes.
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      return convert::valid_utf8({s, len});
    }
    case LUA_TNUMBER:
      return fields::value_text(L, idx);
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) != 0 ? "true" : "false";
    default:
      return std::string(convert::type_name(L, idx));
  }
}

// The seat is { x, y, z } in blocks, each 0 when absent.
constexpr fields::Field kMountFields[] = {fields::point("seat").axes_optional(),
                                          fields::boolean("sneak_dismounts")};

ent::mount::MountOptions mount_options(lua_State* L, int t) {
  // Made absolute because the walk pushes keys and values, which would shift what a relative index
  // points at.
  t = lua_absindex(L, t);
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    std::size_t len = 0;
    // The type test comes first: lua_tolstring on a number key would change it in place and
    // confuse the next lua_next. A key that is not text leaves `s` null and is refused below.
    const char* s = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &len) : nullptr;
    const std::string_view key = s == nullptr ? std::string_view() : std::string_view(s, len);
    if (s == nullptr || (key != "seat" && key != "sneak_dismounts")) {
      convert::raise(L, fmt::format("game.mount: unknown option `{}`. The options are [\"seat\", "
                                    "\"sneak_dismounts\"].",
                                    key_text(L, -2)));
    }
    lua_pop(L, 1);
  }
  ent::mount::MountOptions out;
  const auto got = fields::read(L, t, "game.mount", kMountFields);
  if (got.given("seat")) {
    std::array<float, 3> blocks{};
    std::array<float, 3> cells{};
    bool fits = true;
    // Turns blocks into cells, three to a block, multiplying as double before narrowing: 2.5
    // blocks are 7.5 cells, and 16.5 blocks are 49.5 cells and refused. The loop finishes all axes
    // before raising, so the message can show the whole seat in the blocks the script wrote.
    for (std::size_t a = 0; a < 3; ++a) {
      const double v = got.point("seat")[a];
      blocks[a] = fields::to_f32(v);
      cells[a] = fields::to_f32(v * 3.0);
      fits = fits && std::isfinite(cells[a]) && std::fabs(cells[a]) <= kMaxSeatCells;
    }
    if (!fits) {
      convert::raise(L,
                     fmt::format("game.mount: `seat` is {{ x, y, z }} in blocks from the mount's feet, each "
                                 "a number no further than 16 away, got [{}, {}, {}] blocks",
                                 num::format_number(blocks[0]), num::format_number(blocks[1]),
                                 num::format_number(blocks[2])));
    }
    // Assigned when a seat was given; otherwise `out` keeps the default of MountOptions, which is
    // not the same as a seat of zeros written by the script. The same goes for `sneak_dismounts`.
    out.seat = cells;
  }
  if (got.given("sneak_dismounts")) out.sneak_dismounts = got.boolean("sneak_dismounts");
  return out;
}

int mount(lua_State* L) {
  const auto player = player_arg(L, 1, "game.mount");
  const auto id = entity_arg(L, 2);
  ent::mount::MountOptions options;
  if (convert::arg_optional_table(L, 3, "game.mount")) options = mount_options(L, 3);
  // The default answer, for an empty or poisoned slot, is NotConnected.
  const Boarding b = with_entities(L, [&](Access* a) { return a->mount(player, id, options); });
  // Any outcome but Seated goes back to the script as a refusal with its text, not as a raised
  // error; success is a plain true.
  if (b != Boarding::Seated) return stack_table::refusal(L, boarding_text(b));
  lua_pushboolean(L, 1);
  return 1;
}

int dismount(lua_State* L) {
  const auto player = player_arg(L, 1, "game.dismount");
  // False covers both a dismount the access turned down and an empty slot; the script cannot tell
  // them apart.
  lua_pushboolean(L, with_entities(L, [&](Access* a) { return a->dismount(player); }) ? 1 : 0);
  return 1;
}

int mounted(lua_State* L) {
  const auto player = player_arg(L, 1, "game.mounted");
  const auto id = with_entities(L, [&](Access* a) { return a->mounted(player); });
  push_id(L, id);
  return 1;
}

}  // namespace

identity::PlayerUuid player_arg(lua_State* L, int idx, std::string_view fn) {
  const std::string text = convert::arg_text(L, idx, fn);
  auto player = readers::player_of(text, fn);
  // convert::raise does not return, which is what makes the dereference below valid: it is reached
  // with a player present.
  if (!player) convert::raise(L, player.error());
  return *player;
}

void install_players(lua_State* L, int game_idx, const Slots& slots) {
  // The names are the keys scripts see in the `game` table. The slots are passed along with the
  // closures, since the functions reach the entity access through slots_of and hold no state of
  // their own.
  const Closure closures[] = {
      {"player_entity", player_entity}, {"move_player", move_player},
      {"select_slot", select_slot},     {"set_player_abilities", set_player_abilities},
      {"push_player", push_player},     {"mount", mount},
      {"dismount", dismount},           {"mounted", mounted}};
  set_closures(L, game_idx, slots, closures);
}

}  // namespace ostrel_core::script::lua_vm
