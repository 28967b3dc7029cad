// What a mod's pours cost it: each write, and each chunk not taken in that a pour opens (it then
// waits to be read and laid under what was poured), charged to the entry that poured.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fluid/ponds.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/script_engine.hpp"

namespace ostrel_server::fluid {
namespace {

using ostrel_core::fluid::Registered;
using ostrel_core::script::lua_vm::LuaVm;
namespace budget = ostrel_core::script::budget;

std::shared_ptr<PondsLock> water_stores() {
  Fluids f;
  Registered water;
  water.name = "m:water";
  EXPECT_TRUE(f.register_fluid(water).has_value());
  return std::make_shared<PondsLock>(Ponds(std::move(f), AbsorbTable{}));
}

// The units one on_tick of `body` was charged, with the world's fluid stores behind set_fluid.
std::uint64_t units_of_tick(const std::string& body, const std::shared_ptr<PondsLock>& stores) {
  auto vm = ostrel_core::test::make_engine();
  vm.set_fluid_access(std::make_shared<Shared>(stores));
  EXPECT_TRUE(ostrel_core::test::load(vm, "m", "game.register_on_tick(function() " + body + " end)"));
  auto ticked = vm.tick(1);
  EXPECT_TRUE(ticked && ticked->empty());
  for (const auto& h : vm.hook_times()) {
    if (h.mod_id == "m" && h.hook == "on_tick") return h.units;
  }
  return 0;
}

// 4,000 pours into as many chunks nothing has taken in, against 4,000 into one: the difference
// is the chunks they opened, which wait in the world to be read.
TEST(ScriptPours, AModPouringIntoChunksNotTakenInIsChargedForEach) {
  auto spread = water_stores();
  const std::uint64_t into_chunks = units_of_tick(
      "for i = 0, 3999 do game.set_fluid({ x = 16 * (i % 64), y = 16 * (i // 64), z = 0 }, "
      "{ fluid = 'm:water', volume = 27 }) end",
      spread);
  EXPECT_EQ((*spread->write())->find("overworld")->waiting_count(), 4000u);
  auto one = water_stores();
  const std::uint64_t into_one = units_of_tick(
      "for i = 0, 3999 do game.set_fluid({ x = i % 16, y = (i // 16) % 16, z = i // 256 }, "
      "{ fluid = 'm:water', volume = 27 }) end",
      one);
  EXPECT_EQ((*one->write())->find("overworld")->waiting_count(), 1u);
  // Each write is paid for in both; the chunks once each (the two loops' instructions differ by a
  // few a turn).
  EXPECT_GE(into_one, 4000 * budget::kPerFluidWrite);
  EXPECT_GE(into_chunks - into_one, 3999 * budget::kPerWaitingChunk - 4000 * 8);
  EXPECT_LE(into_chunks - into_one, 3999 * budget::kPerWaitingChunk + 4000 * 8);
}

}  // namespace
}  // namespace ostrel_server::fluid
