// Inventory views, the main view's size, the slot grain, key actions and HUD scripts: their
// registration functions and readers.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/num.hpp"
#include "script/api/media.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::media {

namespace {

// ---- register_view -------------------------------------------------------------------------

constexpr std::string_view kView = "register_view";
constexpr std::string_view kViewMissing = "{ctx}: missing required field `{field}`";
// A value of another type counts as missing; both are read through the table's metatable.
constexpr fields::Field kViewId =
    fields::text("id").through_metatable().needed().mismatch_refused().refusal(kViewMissing);
// The range is not checked here: register_view compares the number with 1 and kMaxViewSlots
// itself, once it has a qualified id to put in the message.
constexpr fields::Field kViewSlots =
    fields::integer<std::uint64_t>("slots").through_metatable().needed().mismatch_refused().refusal(
        kViewMissing);

// Stores one pair in "ostrel.views", the qualified id as key and the slot count as value, which
// registered_views reads back. All checks come before the write, so a refused call leaves the
// table as it was.
int register_view(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kView);
  // Drops extra arguments, so the table stays at index 1 and everything pushed later starts at 2.
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);

  const std::string id = fields::read_one(L, 1, kView, kViewId).text();
  fields::require_utf8(L, id, kView, "id");
  const std::string qualified = lua_vm::qualify(L, mod_id, id);
  // Longer, no client could click it, and every ContainerView of it would carry it whole.
  if (qualified.size() > kMaxViewIdBytes) {
    convert::raise(L, fmt::format("register_view: `id` is at most {} bytes qualified, and this one is {}",
                                  kMaxViewIdBytes, qualified.size()));
  }
  const auto slots = fields::read_one(L, 1, kView, kViewSlots).integer<std::uint64_t>();
  if (slots < 1 || slots > kMaxViewSlots) {
    convert::raise(L, fmt::format("register_view(\"{}\"): {} slots, which is outside 1..={}. "
                                  "Every slot of every view is sent to a client on any change.",
                                  qualified, slots, kMaxViewSlots));
  }

  lua_vm::push_registry_table(L, "ostrel.views");
  lua_vm::push_text(L, qualified);
  // lua_rawget replaces the pushed key with the stored value, so anything but nil means the id is
  // taken.
  if (lua_rawget(L, -2) != LUA_TNIL) {
    convert::raise(L, fmt::format("register_view(\"{}\"): already registered", qualified));
  }
  // The nil has to go first: lua_rawset below expects the table at -3, under the new key and
  // value.
  lua_pop(L, 1);
  lua_vm::push_text(L, qualified);
  lua_pushinteger(L, static_cast<lua_Integer>(slots));
  lua_rawset(L, -3);
  return 0;
}

// ---- set_main_slots / set_slot_grain -------------------------------------------------------

struct FixedValue {
  const char* fn;
  // Inclusive upper bound; the lower bound is 1 for both settings and sits in set_fixed.
  std::uint64_t max;
  // Registry key of the number itself. The readers further down spell the same key out as a
  // literal, so a change here must be made there too.
  const char* value_key;
  // Registry key of the mod that last stored the value, used to name it when another mod's value
  // is refused.
  const char* owner_key;
  const char* taken;  // the refusal when another value is stored: argument, owner, stored
};

constexpr FixedValue kMainSlots{"set_main_slots", kMaxViewSlots, "ostrel.main_slots", "ostrel.main_slots_by",
                                "set_main_slots({}): mod `{}` already fixed the main view at {} "
                                "slots"};
constexpr FixedValue kSlotGrain{"set_slot_grain", kMaxSlotGrain, "ostrel.slot_grain", "ostrel.slot_grain_by",
                                "set_slot_grain({}): mod `{}` already set the grain to {} units"};

// Lets several mods state the same value but not different ones. If mod a sets 20 and mod b sets
// 20, both calls pass and b is now the stored owner; mod c asking for 24 is then told that b
// already fixed it at 20.
int set_fixed(lua_State* L, const FixedValue& f, std::uint64_t value) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  if (value < 1 || value > f.max) {
    convert::raise(L, fmt::format("{}({}): outside 1..={}", f.fn, value, f.max));
  }
  lua_getfield(L, LUA_REGISTRYINDEX, f.value_key);
  const auto stored = fields::read_number(L, -1);
  lua_pop(L, 1);
  // Nothing stored, as on the first call, skips the refusal. The comparison is made in double
  // because read_number hands the stored value back as a floating number.
  if (stored && *stored != static_cast<double>(value)) {
    lua_getfield(L, LUA_REGISTRYINDEX, f.owner_key);
    const std::string owner = fields::read_text(L, -1).value_or("");
    lua_pop(L, 1);
    // vformat, because the format text is chosen at run time through f.taken. The arguments must
    // keep the order its placeholders expect.
    convert::raise(L,
                   fmt::vformat(f.taken, fmt::make_format_args(value, owner, num::format_number(*stored))));
  }
  // Value and owner are written together and only after every check, so a refused call changes
  // neither.
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_setfield(L, LUA_REGISTRYINDEX, f.value_key);
  lua_vm::push_text(L, mod_id);
  lua_setfield(L, LUA_REGISTRYINDEX, f.owner_key);
  return 0;
}

int set_main_slots(lua_State* L) {
  return set_fixed(L, kMainSlots, convert::arg_integer<std::uint64_t>(L, 1, kMainSlots.fn));
}

// Read as 32 bits, the width registered_slot_grain returns, then widened for set_fixed.
int set_slot_grain(lua_State* L) {
  return set_fixed(L, kSlotGrain, convert::arg_integer<std::uint32_t>(L, 1, kSlotGrain.fn));
}

// ---- register_action -----------------------------------------------------------------------

constexpr std::string_view kAction = "register_action";
constexpr fields::Field kActionId = fields::text("id").utf8().needed();
// Read once the id is qualified.
constexpr fields::Field kActionTexts[] = {fields::text("description").utf8(),
                                          fields::text("default_key").utf8()};

// Keeps two registry tables in step: "ostrel.action_ids" is a set that finds duplicates by key,
// "ostrel.actions" is a list that registered_actions reads. A new action must go into both.
int register_action(lua_State* L) {
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_vm::arg_table(L, kAction);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  const std::string qualified = lua_vm::qualify(L, mod_id, fields::read_one(L, 1, kAction, kActionId).text());
  // A client names the action back when its key is pressed.
  if (qualified.size() > ui::limits::kMaxAnswerNameBytes) {
    convert::raise(L, fmt::format("register_action: `id` is at most {} bytes qualified, and this one is {}",
                                  ui::limits::kMaxAnswerNameBytes, qualified.size()));
  }
  const auto texts = fields::read(L, 1, kAction, kActionTexts);
  // An absent text stays empty here and is left out of the entry; registered_actions turns it into
  // an empty string.
  const auto description = texts.text_if("description");
  const auto default_key = texts.text_if("default_key");

  // Two actions with one id would reach clients as two bindings for one name.
  lua_vm::push_registry_table(L, "ostrel.action_ids");
  // An absolute index, since more values are pushed before the table is used again at the end.
  const int ids = lua_gettop(L);
  lua_vm::push_text(L, qualified);
  if (lua_rawget(L, ids) != LUA_TNIL) {
    convert::raise(L, fmt::format("register_action(\"{}\"): already registered", qualified));
  }
  lua_pop(L, 1);
  lua_vm::push_registry_table(L, "ostrel.actions");
  const int actions = lua_gettop(L);
  // Appending at length + 1 keeps the list free of gaps: with two actions stored, the new one goes
  // to index 3.
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, actions));
  lua_createtable(L, 0, 4);
  lua_vm::push_text(L, qualified);
  lua_setfield(L, -2, "id");
  lua_vm::push_text(L, mod_id);
  lua_setfield(L, -2, "mod_id");
  if (description) {
    lua_vm::push_text(L, *description);
    lua_setfield(L, -2, "description");
  }
  if (default_key) {
    lua_vm::push_text(L, *default_key);
    lua_setfield(L, -2, "default_key");
  }
  lua_rawseti(L, actions, n + 1);
  lua_vm::push_text(L, qualified);
  // Only the key matters; the lookup above tests for anything but nil.
  lua_pushboolean(L, 1);
  lua_rawset(L, ids);
  return 0;
}

// ---- register_hud_script -------------------------------------------------------------------

std::int64_t clamp_reserve(double r) {
  // NaN needs its own test: it compares false with everything, so it would pass both range checks
  // and reach the integer cast, which is undefined for it. A negative number such as -3 becomes 0.
  if (std::isnan(r) || r < 0) return 0;
  // Capping before the cast also handles infinity and numbers too large for the integer type.
  // Within the limit the fraction is cut off, so 12.9 gives 12.
  if (r > static_cast<double>(kMaxHudReserve)) return kMaxHudReserve;
  return static_cast<std::int64_t>(std::trunc(r));
}

constexpr fields::Field kHudFields[] = {fields::text("file").needed(), fields::number("reserve")};

// Takes either a bare file name, which leaves the reserve at 0, or a table with `file` and an
// optional `reserve`. A reserve out of range is clamped, not refused.
int register_hud_script(lua_State* L) {
  constexpr std::string_view kFn = "register_hud_script";
  const auto mod_id = lua_vm::upvalue_text(L, 1);
  lua_settop(L, 1);
  lua_vm::refuse_if_frozen(L, mod_id);
  std::string file;
  std::int64_t reserve = 0;
  // lua_type and not lua_isstring, which also accepts numbers; a number here falls through to the
  // refusal below.
  if (lua_type(L, 1) == LUA_TSTRING) {
    file = fields::read_value(L, 1, kFn, fields::text("file")).text();
    if (convert::valid_utf8(file) != file) {
      convert::raise(L, "register_hud_script: the file name is not valid UTF-8 text");
    }
  } else if (lua_type(L, 1) == LUA_TTABLE) {
    const auto got = fields::read(L, 1, kFn, kHudFields);
    file = got.text("file");
    if (got.given("reserve")) reserve = clamp_reserve(got.number("reserve"));
  } else {
    convert::raise(L, fmt::format("mod `{}`: register_hud_script wants a file name or a table "
                                  "with one in it, not {}",
                                  mod_id, convert::a_type_name(L, 1)));
  }
  // Runs before the registry is touched, so a refused file leaves the mod's earlier script in
  // place.
  lua_vm::require_mod_file(L, kFn, mod_id, file);

  lua_vm::push_registry_table(L, "ostrel.hud_scripts");
  const int scripts = lua_gettop(L);
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, scripts));
  // n + 1 stands for "no entry found" and is also the index to append at. With three entries and
  // this mod's at 2, the loop sets `at` to 2 and stops; with no match it stays 4.
  lua_Integer at = n + 1;
  for (lua_Integer i = 1; i <= n && at == n + 1; ++i) {
    if (lua_rawgeti(L, scripts, i) == LUA_TTABLE) {
      lua_getfield(L, -1, "mod_id");
      if (lua_type(L, -1) == LUA_TSTRING && fields::read_text(L, -1) == mod_id) at = i;
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  if (at == n + 1) {
    lua_createtable(L, 0, 3);
    lua_vm::push_text(L, mod_id);
    lua_setfield(L, -2, "mod_id");
  } else {
    lua_rawgeti(L, scripts, at);  // replaced in place: one HUD script per mod
  }
  // Both branches leave the entry on top of the stack. File and reserve are always overwritten, so
  // registering again with a bare name resets an earlier reserve to 0.
  lua_vm::push_text(L, file);
  lua_setfield(L, -2, "file");
  lua_pushinteger(L, reserve);
  lua_setfield(L, -2, "reserve");
  lua_rawseti(L, scripts, at);
  return 0;
}

}  // namespace

// The mod id bound to each function here is the upvalue 1 that the functions above read, so every
// registration is tied to the mod this `game` table was built for.
void detail::set_view_functions(lua_State* L, std::string_view mod_id, int game) {
  lua_vm::set_function(L, game, "set_main_slots", set_main_slots, mod_id);
  lua_vm::set_function(L, game, "set_slot_grain", set_slot_grain, mod_id);
  lua_vm::set_function(L, game, "register_view", register_view, mod_id);
  lua_vm::set_function(L, game, "register_action", register_action, mod_id);
  lua_vm::set_function(L, game, "register_hud_script", register_hud_script, mod_id);
}

// ---- Readers -------------------------------------------------------------------------------

std::vector<inventory::slots::ViewDef> registered_views(const lua_vm::LuaVm& vm) {
  std::vector<inventory::slots::ViewDef> out;
  lua_vm::read_registry_table(vm, "ostrel.views", [&](lua_State* L, int views) {
    lua_pushnil(L);
    while (lua_next(L, views) != 0) {
      const auto slots = convert::whole_number(L, -1);
      // The key's type is checked before it is read as text, so the dereference below has a string
      // to work on and number keys are skipped.
      if (lua_type(L, -2) == LUA_TSTRING && slots && *slots >= 0) {
        out.push_back({*fields::read_text(L, -2), static_cast<std::size_t>(*slots)});
      }
      // Pops the value but keeps the key, which lua_next needs to find the following pair.
      lua_pop(L, 1);
    }
  });
  // lua_next visits keys in no fixed order; sorting by id makes the result the same for the same
  // set of views.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

namespace {

// Gives nothing when the value is absent, not a whole number, negative or above `max`, so callers
// can narrow the result without loss.
std::optional<std::uint64_t> registry_whole(const lua_vm::LuaVm& vm, const char* key, std::uint64_t max) {
  std::optional<std::uint64_t> out;
  lua_vm::read_registry(vm, [&](lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    const auto v = convert::whole_number(L, -1);
    // The sign is tested before the cast, because -1 as an unsigned 64-bit number would be the
    // largest value there is.
    if (v && *v >= 0 && static_cast<std::uint64_t>(*v) <= max) {
      out = static_cast<std::uint64_t>(*v);
    }
  });
  return out;
}

}  // namespace

std::optional<std::size_t> registered_main_slots(const lua_vm::LuaVm& vm) {
  return registry_whole(vm, "ostrel.main_slots", std::numeric_limits<std::size_t>::max());
}

std::optional<std::uint32_t> registered_slot_grain(const lua_vm::LuaVm& vm) {
  auto v = registry_whole(vm, "ostrel.slot_grain", std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// An entry without an `id` is skipped, while the other fields fall back to empty strings.
std::vector<Action> registered_actions(const lua_vm::LuaVm& vm) {
  std::vector<Action> out;
  lua_vm::each_entry(vm, "ostrel.actions", [&](lua_State* L, int e) {
    if (auto id = fields::get_string(L, e, "id")) {
      out.push_back({std::move(*id), fields::get_string(L, e, "description").value_or(""),
                     fields::get_string(L, e, "default_key").value_or(""),
                     fields::get_string(L, e, "mod_id").value_or("")});
    }
    return true;
  });
  return out;
}

std::vector<ScriptFile> registered_hud_scripts(const lua_vm::LuaVm& vm) {
  std::vector<ScriptFile> out;
  lua_vm::each_entry(vm, "ostrel.hud_scripts", [&](lua_State* L, int e) {
    auto mod = fields::get_string(L, e, "mod_id");
    auto file = fields::get_string(L, e, "file");
    lua_pushliteral(L, "reserve");
    lua_rawget(L, e);
    // A reserve that does not convert to 16 bits counts as 0 and does not drop the script; a
    // missing file or mod id does.
    auto r = convert::to_integer<std::uint16_t>(L, -1);
    lua_pop(L, 1);
    if (mod && file) out.push_back({std::move(*file), r.value_or(0), std::move(*mod)});
    return true;
  });
  return out;
}

}  // namespace ostrel_core::script::media
