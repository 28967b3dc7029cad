#pragma once
// `stall()` in a mod: moves an engine's clock on 31 s while stalls are left, as an engine held up
// past a generator's watchdog (30 s) would; then nothing.

#include <atomic>
#include <chrono>
#include <lua5.4/lua.hpp>
#include <string_view>

#include "base/clock.hpp"
#include "script/lua_vm/lua_vm.hpp"

namespace ostrel_server::test {

struct Stall {
  ostrel_core::clock::ManualClock* clock;  // the engine's pace and judge
  std::atomic<int>* left;                  // shared by every engine that stalls
};

// How often a generator stalls on one chunk, and whether its mod ends disabled: a first stop makes
// the chunk again, a second on the same chunk disables the mod.
struct StallCase {
  const char* name;
  int stalls;
  bool disabled;
};
inline constexpr StallCase kStallCases[] = {{"stopped once", 1, false}, {"stopped twice", 2, true}};

// Hands `vm` the clock of `stall` and `mod` its `stall()`. REQUIRES: `stall` outlives the engine's
// use of it.
inline void give_stall(ostrel_core::script::lua_vm::LuaVm& vm, std::string_view mod, Stall& stall) {
  vm.set_clock(*stall.clock);
  vm.set_watchdog_clock(*stall.clock);
  if (!vm.push_environment(mod)) return;
  lua_pushlightuserdata(vm.state(), &stall);
  lua_pushcclosure(
      vm.state(),
      [](lua_State* L) -> int {
        auto* s = static_cast<Stall*>(lua_touserdata(L, lua_upvalueindex(1)));
        if (s->left->fetch_sub(1) > 0) s->clock->advance(std::chrono::seconds(31));
        return 0;
      },
      1);
  lua_setfield(vm.state(), -2, "stall");
  lua_pop(vm.state(), 1);
}

}  // namespace ostrel_server::test
