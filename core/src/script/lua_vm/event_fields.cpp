/*
 * Each setter pushes one value, which lua_setfield pops into the table then at -2, so the table is
 * back on top for the next call.
 */
#include "script/lua_vm/event_fields.hpp"

#include <lua.hpp>

#include "script/lua_vm/registration.hpp"

namespace ostrel_core::script::lua_vm {

void set_integer(lua_State* L, const char* key, std::int64_t v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, key);
}

void set_text(lua_State* L, const char* key, std::string_view v) {
  push_text(L, v);
  lua_setfield(L, -2, key);
}

void set_boolean(lua_State* L, const char* key, bool v) {
  lua_pushboolean(L, v ? 1 : 0);
  lua_setfield(L, -2, key);
}

}  // namespace ostrel_core::script::lua_vm
