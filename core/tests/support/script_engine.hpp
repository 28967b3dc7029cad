#pragma once
// Helpers for tests of the script engine: a fresh engine with the server's limits, loading a
// mod from a text, reading the registry from Lua, and capturing log lines.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <lua5.4/lua.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/log_capture.hpp"

namespace ostrel_core::test {

inline constexpr std::uint64_t kServerMemoryLimit = 268'435'456;
inline constexpr std::uint32_t kServerBudget = 20'000'000;

// The watchdog's clocks in tests: time that never passes, so that only the budget, which does not
// depend on how fast the machine is, stops an entry. Both stand: an entry's first span is timed on
// the pace clock, which a busy machine stretches. Tests of the watchdog hand their own.
inline const clock::Clock& standing_clock() {
  static const clock::ManualClock standing;
  return standing;
}

inline script::lua_vm::LuaVm make_engine(std::uint64_t memory = kServerMemoryLimit,
                                         std::uint32_t budget = kServerBudget) {
  auto vm = script::lua_vm::LuaVm::create(memory, budget);
  if (!vm) ADD_FAILURE() << vm.error().debug();
  vm->set_clock(standing_clock());
  vm->set_watchdog_clock(standing_clock());
  return std::move(*vm);
}

// The units `mod_id`'s entries of `hook` were charged since the engine's hook times were last
// cleared (0 when none ran).
inline std::uint64_t units_of(const script::lua_vm::LuaVm& vm, std::string_view mod_id,
                              std::string_view hook) {
  for (const auto& h : vm.hook_times()) {
    if (h.mod_id == mod_id && h.hook == hook) return h.units;
  }
  return 0;
}

// A player whose 32 id bytes are all `b`.
inline identity::PlayerUuid player(std::uint8_t b) {
  identity::PlayerUuid p;
  p.bytes.fill(b);
  return p;
}

// Lua that makes a string of `n` bytes `c` (`string.rep('c', n)`), for texts at and past a limit.
inline std::string lua_rep(char c, std::size_t n) {
  return "string.rep('" + std::string(1, c) + "', " + std::to_string(n) + ")";
}

inline std::expected<void, script::vm::ScriptError> load(script::lua_vm::LuaVm& vm, std::string_view mod_id,
                                                         std::string_view code) {
  return vm.load_mod(mod_id, code, std::string("mods/") + std::string(mod_id));
}

// Runs `body` in the engine's global table with `R` bound to the registry and returns its
// result as text ("<error: ...>" when it fails). Host-side inspection only: no budget.
inline std::string inspect(script::lua_vm::LuaVm& vm, std::string_view body) {
  lua_State* L = vm.state();
  const int top = lua_gettop(L);
  std::string code = "local R = ...\n" + std::string(body);
  if (luaL_loadbuffer(L, code.data(), code.size(), "=inspect") != LUA_OK) {
    std::string e = lua_tostring(L, -1);
    lua_settop(L, top);
    return "<syntax: " + e + ">";
  }
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    std::string e = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "?";
    lua_settop(L, top);
    return "<error: " + e + ">";
  }
  std::string out = luaL_tolstring(L, -1, nullptr);
  lua_settop(L, top);
  return out;
}

// A global `note(value)` for every mod loaded afterwards, appending to the registry's list
// "seen" (R.seen for inspect); made once per engine.
inline void share_seen(script::lua_vm::LuaVm& vm) {
  if (inspect(vm, "return R.seen ~= nil") == "true") return;
  inspect(vm, "R.seen = {}");
  lua_pushcfunction(vm.state(), [](lua_State* s) -> int {
    lua_getfield(s, LUA_REGISTRYINDEX, "seen");
    lua_pushvalue(s, 1);
    lua_rawseti(s, -2, static_cast<lua_Integer>(lua_rawlen(s, -2)) + 1);
    return 0;
  });
  lua_setglobal(vm.state(), "note");
}

}  // namespace ostrel_core::test
