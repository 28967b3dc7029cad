// The hook registration functions of a mod's `game` table. Each is a C closure bound to one mod
// (and one hook); it checks in a fixed order and writes nothing until every check passed:
// arguments, the registration window, the options, then a repeat of the same handler key.

#include "script/lua_vm/hooks.hpp"

#include <fmt/format.h>

#include <lua.hpp>

#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {

namespace {

// Adds the mod at the end of a registry list and leaves the stack as it found it. The new slot is
// the raw length plus one, so a list of two names gets slot 3. Repeats are not looked for here:
// hook_registrar has already refused a second handler under the same key.
void append(lua_State* L, std::string_view list, std::string_view mod_id) {
  push_registry_table(L, list);
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, -1));
  push_text(L, mod_id);
  lua_rawseti(L, -2, n + 1);
  lua_pop(L, 1);
}

// The options' refusals name the mod: their context is "mod `{}`".
constexpr fields::Field kMaterials =
    fields::table("materials").mismatch_refused("{ctx}: `materials` is a list of block ids, not {type}");
constexpr fields::Field kMaterialEntry =
    fields::text("materials")
        .strict()
        .mismatch_refused("{ctx}: every entry of `materials` is a block id string");

// Reads `materials` (the value on top of the stack) into the table at `out`, qualified.
void read_materials(lua_State* L, std::string_view mod_id, int out) {
  const std::string ctx = fmt::format("mod `{}`", mod_id);
  const int list = fields::read_value(L, -1, ctx, kMaterials).table();
  lua_Integer n = 0;
  // The first entry that is not given ends the reading, so names after a hole in the list are not
  // seen. Accepted ids are stored from slot 1 of `out` without gaps.
  for (lua_Integer i = 1;; ++i) {
    const auto id = fields::read_one(L, list, ctx, kMaterialEntry.at(i));
    if (!id.given()) break;
    push_text(L, convert::named_block(mod_id, id.text()));
    lua_rawseti(L, out, ++n);
  }
  lua_pop(L, 1);
  // An empty list is refused, because the handler would be filed as a listed one with no block to
  // be asked at.
  if (n == 0) {
    convert::raise(
        L, fmt::format("mod `{}`: `materials` names no blocks; leave it out to hear every use", mod_id));
  }
}

// `on_use` has two handler slots, so its text must say which one is taken. With `listed` true it
// reads "a listed `on_use` (one with `materials`)", otherwise "an unlisted `on_use` (one with no
// `materials`)".
std::string duplicate_text(std::string_view mod_id, std::string_view hook, bool listed) {
  if (hook != "on_use") {
    return fmt::format(
        "mod `{}` already registered `{}`. One callback per hook per mod — combine them into one "
        "function.",
        mod_id, hook);
  }
  const char* article = listed ? "a" : "an";
  const char* kind = listed ? "listed" : "unlisted";
  const char* with = listed ? "with" : "with no";
  return fmt::format(
      "mod `{}` already registered {} {} `on_use` (one {} `materials`). `on_use` may be "
      "registered twice — once with `materials`, once without — and no more; combine your {} "
      "handlers into the one call.",
      mod_id, article, kind, with, kind);
}

// Upvalues: 1 mod id, 2 hook name, 3 handler key, 4 listed handler key, 5 list name,
// 6 scope option name or nil, 7 the option's list or nil.
int hook_registrar(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  const auto hook = upvalue_text(L, 2);
  const bool has_scope = lua_type(L, lua_upvalueindex(6)) == LUA_TSTRING;
  const std::string fn = fmt::format("register_{}", hook);

  convert::arg_function(L, 1, fn);
  const bool has_options = convert::arg_optional_table(L, 2, fn);
  // Fills a missing second argument with nil and drops extra ones, so that the table made below is
  // at index 3, where read_materials is told to write.
  lua_settop(L, 2);
  refuse_if_frozen(L, mod_id);

  bool anywhere = false;
  bool has_materials = false;
  lua_newtable(L);  // 3: the qualified materials
  if (has_options) {
    if (!has_scope) {
      convert::raise(L, fmt::format("mod `{}`: `{}` takes no options", mod_id, fn));
    }
    const auto option = upvalue_text(L, 6);
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
      // The key's type is checked before lua_tostring, which turns a number into a string in
      // place; a key changed that way would confuse the next lua_next.
      if (lua_type(L, -2) != LUA_TSTRING) {
        convert::raise(
            L, fmt::format("mod `{}`: `{}` has no option of type {}", mod_id, fn, convert::type_name(L, -2)));
      }
      const std::string_view key = lua_tostring(L, -2);
      if (key == option) {
        const auto flag = fields::boolean(option).strict().mismatch_refused(
            "{ctx}: `{field}` is true or false, not {type}");
        anywhere = fields::read_value(L, -1, fmt::format("mod `{}`", mod_id), flag).boolean();
      } else if (key == "materials" && hook == "on_use") {
        read_materials(L, mod_id, 3);
        has_materials = true;
      } else {
        convert::raise(L, fmt::format("mod `{}`: `{}` has no option `{}`", mod_id, fn, key));
      }
      lua_pop(L, 1);
    }
    // This waits until the whole table has been walked, because lua_next gives the options in no
    // fixed order.
    if (has_materials && anywhere) {
      convert::raise(L, fmt::format("mod `{}`: `anywhere` is for the handler with no `materials` "
                                    "— a listed `on_use` is asked only at its blocks, never at "
                                    "nothing",
                                    mod_id));
    }
  }

  // The two kinds of `on_use` live under different keys, so a mod `foo` can hold both
  // "ostrel.on_use.foo" and "ostrel.on_use.scoped.foo", but each of them once.
  const std::string key(upvalue_text(L, has_materials ? 4 : 3));
  if (lua_getfield(L, LUA_REGISTRYINDEX, key.c_str()) != LUA_TNIL) {
    convert::raise(L, duplicate_text(mod_id, hook, has_materials));
  }
  lua_pop(L, 1);

  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, key.c_str());
  // A listed handler goes into "ostrel.users_scoped" alone, with its blocks stored beside it under
  // the mod's name. An unlisted one goes into the hook's own list and, with the scope option true,
  // into the option's list as well.
  if (has_materials) {
    lua_pushvalue(L, 3);
    lua_setfield(L, LUA_REGISTRYINDEX, fmt::format("ostrel.use_materials.{}", mod_id).c_str());
    append(L, "ostrel.users_scoped", mod_id);
  } else {
    append(L, upvalue_text(L, 5), mod_id);
    if (anywhere) append(L, upvalue_text(L, 7), mod_id);
  }
  return 0;
}

// Upvalue: 1 mod id.
int random_tick_registrar(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  convert::arg_function(L, 2, "register_random_tick");
  refuse_if_frozen(L, mod_id);
  const std::uint16_t material = convert::material_of(L, 1);
  // Air, the unknown material and numbers no block carries have nothing to tick.
  if (!block_name_of(L, material)) {
    convert::raise(L, fmt::format("mod `{}`: material {} is not a registered block; a random "
                                  "tick runs on blocks a mod registers",
                                  mod_id, material));
  }
  // The handler table stays on the stack at `ticks` while the owner table is pushed above it; both
  // are in place before the first write.
  push_registry_table(L, "ostrel.random_ticks");
  const int ticks = lua_gettop(L);
  if (lua_rawgeti(L, ticks, material) != LUA_TNIL) {
    convert::raise(L, fmt::format("mod `{}`: a random tick is already registered for that "
                                  "material; one handler per material",
                                  mod_id));
  }
  lua_pop(L, 1);
  push_registry_table(L, "ostrel.random_tick_owners");
  lua_pushvalue(L, 2);
  lua_rawseti(L, ticks, material);
  // The owner is stored under the same material number as the handler. Releasing a mod's
  // references finds its random ticks through this table, so the two tables must be written
  // together.
  push_text(L, mod_id);
  lua_rawseti(L, -2, material);
  return 0;
}

// Upvalues: 1 mod id, 2 handler key, 3 list name, 4 function name, 5 whether a repeat is refused.
int once_registrar(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  const auto name = upvalue_text(L, 4);
  convert::arg_function(L, 1, name);
  refuse_if_frozen(L, mod_id);
  if (lua_toboolean(L, lua_upvalueindex(5)) != 0) {
    const bool taken =
        lua_getfield(L, LUA_REGISTRYINDEX, lua_tostring(L, lua_upvalueindex(2))) == LUA_TFUNCTION;
    lua_pop(L, 1);
    if (taken) convert::raise(L, fmt::format("mod `{}`: one {} per mod", mod_id, name));
  }
  // Without the refusal above, a second registration overwrites the first handler here, and the
  // search below keeps the mod from being listed twice.
  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, lua_tostring(L, lua_upvalueindex(2)));

  push_registry_table(L, upvalue_text(L, 3));
  for (lua_Integer i = 1;; ++i) {
    const int t = lua_rawgeti(L, -1, i);
    if (t == LUA_TNIL) break;
    // The mod is already listed, so its place in the order stays. Returning with values still on
    // the stack is fine, as Lua discards a C function's stack when it returns no results.
    if (t == LUA_TSTRING && upvalue_text(L, 1) == std::string_view(lua_tostring(L, -1))) return 0;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, -1));
  push_text(L, mod_id);
  lua_rawseti(L, -2, n + 1);
  return 0;
}

}  // namespace

// The push order fixes the upvalue numbers hook_registrar reads. For hook `on_use` and mod `foo`,
// upvalue 3 is "ostrel.on_use.foo" and upvalue 4 is "ostrel.on_use.scoped.foo".
void push_hook_registrar_with(lua_State* L, std::string_view mod_id, std::string_view hook,
                              std::string_view list, const ScopeOption* scope) {
  push_text(L, mod_id);
  push_text(L, hook);
  push_text(L, fmt::format("ostrel.{}.{}", hook, mod_id));
  push_text(L, fmt::format("ostrel.{}.scoped.{}", hook, mod_id));
  push_text(L, list);
  if (scope != nullptr) {
    push_text(L, scope->name);
    push_text(L, scope->list);
  } else {
    // Two nils hold the places of the option's name and list, so the closure has seven upvalues
    // either way; a nil in the sixth is how hook_registrar knows that the hook takes no options.
    lua_pushnil(L);
    lua_pushnil(L);
  }
  lua_pushcclosure(L, hook_registrar, 7);
}

void push_random_tick_registrar(lua_State* L, std::string_view mod_id) {
  push_text(L, mod_id);
  lua_pushcclosure(L, random_tick_registrar, 1);
}

// The five pushes are upvalues 1 to 5 of once_registrar, in that order. The handler key ends in
// the mod id, which is what release_references matches on.
void push_once_registrar(lua_State* L, std::string_view mod_id, std::string_view hook, std::string_view list,
                         OnRepeat repeat) {
  push_text(L, mod_id);
  push_text(L, fmt::format("ostrel.{}.{}", hook, mod_id));
  push_text(L, list);
  push_text(L, fmt::format("register_{}", hook));
  lua_pushboolean(L, repeat == OnRepeat::refuse ? 1 : 0);
  lua_pushcclosure(L, once_registrar, 5);
}

}  // namespace ostrel_core::script::lua_vm
