// Reading back the engine's own tables: the never-raising readers declared at the end of
// fields.hpp, a job apart from the field vocabulary.

#include <lua.hpp>

#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::fields {

int raw_field(lua_State* L, int t, std::string_view name) {
  t = lua_absindex(L, t);
  if (lua_type(L, t) != LUA_TTABLE) {
    lua_pushnil(L);  // a value that is not a table has no fields
    return LUA_TNIL;
  }
  lua_pushlstring(L, name.data(), name.size());
  return lua_rawget(L, t);
}

std::optional<std::string> read_text(lua_State* L, int idx) {
  auto v = convert::to_text(L, idx);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<double> read_number(lua_State* L, int idx) {
  auto v = convert::to_number(L, idx);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> get_text(lua_State* L, int t, const char* name) {
  raw_field(L, t, name);
  auto v = read_text(L, -1);
  lua_pop(L, 1);
  return v;
}

std::optional<std::string> get_string(lua_State* L, int t, const char* name) {
  std::optional<std::string> v;
  if (raw_field(L, t, name) == LUA_TSTRING) v = read_text(L, -1);
  lua_pop(L, 1);
  return v;
}

std::optional<double> get_number(lua_State* L, int t, const char* name) {
  raw_field(L, t, name);
  auto v = read_number(L, -1);
  lua_pop(L, 1);
  return v;
}

std::optional<float> get_f32(lua_State* L, int t, const char* name) {
  auto v = get_number(L, t, name);
  if (!v) return std::nullopt;
  return to_f32(*v);
}

bool get_truth(lua_State* L, int t, const char* name, bool absent) {
  const int type = raw_field(L, t, name);
  const bool v = type == LUA_TNIL ? absent : lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return v;
}

void detail::pop(lua_State* L) { lua_pop(L, 1); }

}  // namespace ostrel_core::script::fields
