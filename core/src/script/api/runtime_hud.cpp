// game.set_hud, game.is_operator and game.chat_to.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <string>

#include "presentation/hud/state.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime_call.hpp"
#include "script/api/runtime_presentation.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

template <class F>
bool through_hud(lua_State* L, F&& fn) {
  // The null test comes first, so `fn` may use its reference freely; an empty slot answers false.
  return slots_of(L).hud->with([&](hud::state::Access* h) { return h != nullptr && fn(*h); });
}

// The player is parsed from argument 1 and a bad one raises, so callers must use this before they
// enter through_hud.
identity::PlayerUuid hud_player_arg(lua_State* L, std::string_view fn) {
  auto player = readers::player_of(convert::arg_text(L, 1, fn), fn);
  if (!player) convert::raise(L, player.error());
  return *player;
}

constexpr std::string_view kSetHud = "set_hud";
// A value's name: text bound for a client.
constexpr fields::Field kValueName =
    fields::text("name").utf8().mismatch_refused("game.set_hud: bad value name ({why})");

// The value at the top of the stack as a HUD value named `name`: a boolean, a number or a text,
// each read as its own kind.
hud::state::Value hud_value(lua_State* L, const std::string& name) {
  // The first read only finds the type. Each accepted case pops one value and reads again at the
  // top with a field of its own kind, so the stack ends as it began and set_hud's traversal can go
  // on.
  switch (fields::read_value(L, -1, kSetHud, fields::any("value")).type()) {
    case LUA_TBOOLEAN:
      lua_pop(L, 1);
      return hud::state::Bool{fields::read_value(L, -1, kSetHud, fields::boolean("value")).boolean()};
    case LUA_TNUMBER: {
      lua_pop(L, 1);
      const double v = fields::read_value(L, -1, kSetHud, fields::number("value")).number();
      // Infinities and NaN are Lua numbers too, so `math.huge` or `0/0` gets this far and is
      // refused here.
      if (!std::isfinite(v))
        convert::raise(L, fmt::format("game.set_hud was given `{}` as a number that is not one", name));
      return hud::state::Number{v};
    }
    case LUA_TSTRING: {
      lua_pop(L, 1);
      // The error shows the entry's own name in place of the word `value`, so the script's author
      // can see which entry is bad.
      const auto value = fields::text("value").shown_as(name).utf8().mismatch_refused(
          "game.set_hud: bad value `{field}` ({why})");
      std::string text = fields::read_value(L, -1, kSetHud, value).text();
      // The cap counts bytes of UTF-8, not characters: "é" uses two.
      if (text.size() > hud::state::kMaxTextBytes) {
        convert::raise(L, fmt::format("game.set_hud text is at most {} bytes, and `{}`'s is longer",
                                      hud::state::kMaxTextBytes, name));
      }
      return hud::state::Text{std::move(text)};
    }
    default:
      convert::raise(L, fmt::format("game.set_hud takes numbers, strings and booleans; `{}` is a {}", name,
                                    lua_typename(L, lua_type(L, -1))));
  }
}

// The whole table is read into `values` before the service is called, so one bad entry raises and
// none of the others are sent.
int set_hud(lua_State* L) {
  constexpr std::string_view kFn = "set_hud";
  const identity::PlayerUuid player = hud_player_arg(L, kFn);
  convert::arg_table(L, 2, kFn);
  // Extra arguments are dropped, so the table is at the top and lua_next works directly above it.
  lua_settop(L, 2);
  hud::state::ValueSet values;
  std::size_t accepted = 0;
  lua_pushnil(L);
  while (lua_next(L, 2) != 0) {
    // The key stays on the stack for lua_next: it is read from a copy.
    auto name = std::optional(fields::read_value(L, -2, kSetHud, kValueName).text());
    // The test runs before the entry is added: exactly kMaxValues entries pass and the next one
    // raises. It counts entries visited, not distinct names.
    if (accepted == hud::state::kMaxValues) {
      convert::raise(L, fmt::format("game.set_hud takes at most {} values", hud::state::kMaxValues));
    }
    if (name->size() > hud::state::kMaxNameBytes) {
      convert::raise(L, fmt::format("game.set_hud value names are at most {} bytes, and `{}` is longer",
                                    hud::state::kMaxNameBytes, *name));
    }
    // The value is still at the top of the stack here, as hud_value expects; the key lies below
    // it.
    hud::state::Value value = hud_value(L, *name);
    values.insert_or_assign(std::move(*name), std::move(value));
    ++accepted;
    // Only the value is popped, because lua_next needs the key to find the next entry.
    lua_pop(L, 1);
  }
  const std::string_view mod_id = upvalue_text(L, 2);
  // The mod id goes along with the player and the values, so the service knows which mod is
  // setting them.
  lua_pushboolean(
      L, through_hud(L, [&](hud::state::Access& h) { return h.set_hud(mod_id, player, std::move(values)); }));
  return 1;
}

// False is also the answer when the HUD slot is empty, so it does not prove that the player lacks
// the role.
int is_operator(lua_State* L) {
  const identity::PlayerUuid player = hud_player_arg(L, "is_operator");
  lua_pushboolean(L, through_hud(L, [&](hud::state::Access& h) { return h.is_operator(player); }));
  return 1;
}

// The line's encoding is judged before the player is parsed, and its length last, so the first
// failure in that order is the one raised.
int chat_to(lua_State* L) {
  constexpr std::string_view kFn = "chat_to";
  std::string player_text = convert::arg_text(L, 1, kFn);
  auto line = convert::to_utf8(L, 2);
  if (!line) convert::arg_error(L, 2, kFn, line.error().text);
  auto player = readers::player_of(player_text, kFn);
  if (!player) convert::raise(L, player.error());
  // A line over the cap raises before the budget is charged for it.
  if (line->size() > hud::state::kMaxChatBytes) {
    convert::raise(L, fmt::format("chat_to: a line is at most {} bytes", hud::state::kMaxChatBytes));
  }
  // A line queued for a player: its record, its copy and the player's queue.
  budget::charge(L, budget::kPerChatLine + budget::bytes_cost(line->size(), budget::kCopyBytesPerUnit));
  // The charge above is made whatever this answers, so a line the service turns down still costs
  // its full price. The line is moved only now, after its size has been used.
  lua_pushboolean(
      L, through_hud(L, [&](hud::state::Access& h) { return h.chat_to(*player, std::move(*line)); }));
  return 1;
}

}  // namespace

void install_hud_api(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  // set_hud reads the mod id from upvalue 2, so it is installed with one. The other two do not use
  // it and get only the slots.
  const Closure with_mod[] = {{"set_hud", set_hud}};
  set_closures(L, game_idx, slots, with_mod, mod_id);
  const Closure plain[] = {{"is_operator", is_operator}, {"chat_to", chat_to}};
  set_closures(L, game_idx, slots, plain);
}

}  // namespace ostrel_core::script::lua_vm
