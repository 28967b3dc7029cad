// `game.register_tool`: a tool's brush, speed, per-block and per-tag speeds. The resolver that
// turns those speeds into speeds per material is script/read/tool_speeds.cpp.

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/log.hpp"
#include "base/num.hpp"
#include "proto/client.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

constexpr std::string_view kToolKeys[] = {"id", "name", "brush", "speeds", "default", "speed_multiplier"};
constexpr std::string_view kBrushes[] = {"block", "subnode"};

// A brush or speed of another type reads as the default.
constexpr fields::Field kToolFields[] = {
    fields::text("brush").otherwise("block").mismatch_ignored().one_of(kBrushes).refusal(
        "{ctx}: unknown brush `{got}`. The engine implements `block` and `subnode`."),
    fields::boolean("default"),
    fields::f32("speed_multiplier")
        .above(0.0)
        .otherwise(1.0)
        .mismatch_ignored()
        .refusal("{ctx}: speed_multiplier must be a positive number, got {got}. A tool that digs at "
                 "zero speed never finishes, which reads as a hung client rather than as a mistake in a "
                 "mod."),
};

// Upvalue 1: the mod id.
int register_tool(lua_State* L) {
  const auto mod_id = upvalue_text(L, 1);
  arg_table(L, "register_tool");
  lua_settop(L, 1);
  refuse_if_frozen(L, mod_id);
  const std::string id = required_id(L, 1, "register_tool");
  if (auto k = fields::unknown_key(L, 1, kToolKeys)) {
    convert::raise(L, fmt::format("register_tool(\"{}\"): unknown field `{}`", id, *k));
  }
  const std::string qualified = qualify(L, mod_id, id);
  const std::string ctx = fmt::format("register_tool(\"{}\")", qualified);
  // A client selects a tool by its id, and may name at most this many bytes.
  if (qualified.size() > proto::kMaxToolBytes) {
    convert::raise(L, fmt::format("register_tool: `id` is at most {} bytes qualified, and this one is {}",
                                  proto::kMaxToolBytes, qualified.size()));
  }

  const auto got = fields::read(L, 1, ctx, kToolFields);
  const std::string& brush = got.text("brush");
  const bool is_default = got.boolean("default");
  const float speed = got.f32("speed_multiplier");
  push_registry_table(L, "ostrel.tools");  // 2
  lua_pushlstring(L, qualified.data(), qualified.size());
  if (lua_rawget(L, 2) != LUA_TNIL) {
    convert::raise(L, fmt::format("tool `{}` is already registered", qualified));
  }
  lua_pop(L, 1);

  lua_newtable(L);                                                     // 3: the speeds as stored
  if (fields::read_one(L, 1, ctx, fields::table("speeds")).given()) {  // 4
    std::map<std::string, std::string> written;                        // stored key -> the key as written
    lua_pushnil(L);
    while (lua_next(L, 4) != 0) {
      const float s = fields::read_value(L, -1, ctx, fields::f32("speeds")).f32();
      lua_pop(L, 1);
      // Read from a copy: a number key is not turned into text in place.
      const std::string key = fields::read_value(L, -1, ctx, fields::text("speeds")).text();
      if (!std::isfinite(s) || s <= 0.0f) {
        convert::raise(L, fmt::format("{}: speeds[\"{}\"] must be a positive number, got {}", ctx, key,
                                      num::format_number(s)));
      }
      std::string stored = key.starts_with("#") ? key : convert::named_block(mod_id, key);
      auto [it, fresh] = written.emplace(stored, key);
      if (!fresh) {
        convert::raise(L, fmt::format("{}: speeds keys `{}` and `{}` both name `{}`; name each "
                                      "block once",
                                      ctx, std::min(it->second, key), std::max(it->second, key), stored));
      }
      lua_pushlstring(L, stored.data(), stored.size());
      lua_pushnumber(L, static_cast<double>(s));
      lua_rawset(L, 3);
    }
  }
  lua_settop(L, 3);

  lua_createtable(L, 0, 5);  // 4: the entry
  lua_pushlstring(L, brush.data(), brush.size());
  lua_setfield(L, 4, "brush");
  lua_pushnumber(L, static_cast<double>(speed));
  lua_setfield(L, 4, "speed");
  lua_pushvalue(L, 3);
  lua_setfield(L, 4, "speeds");
  lua_pushboolean(L, is_default ? 1 : 0);
  lua_setfield(L, 4, "default");
  // A name of another kind is left out.
  if (const auto name = fields::read_one(L, 1, ctx, fields::text("name").utf8().mismatch_ignored());
      name.given()) {
    lua_pushlstring(L, name.text().data(), name.text().size());
    lua_setfield(L, 4, "name");
  }
  lua_pushlstring(L, qualified.data(), qualified.size());
  lua_pushvalue(L, 4);
  lua_rawset(L, 2);
  return 0;
}

}  // namespace

void set_tool_functions(lua_State* L, std::string_view mod_id, int game) {
  set_function(L, game, "register_tool", register_tool, mod_id);
}

}  // namespace ostrel_core::script::lua_vm
