#pragma once
// A budget spent on one kind of work through the server's world, timed against a budget spent on
// plain instructions within one run, never against a stated figure: in alternating rounds on the
// thread's processor time, the best of five.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "script/lua_vm/lua_vm.hpp"
#include "support/alternating.hpp"

namespace ostrel_server::test {

// An engine ready to tick, as a test's `engine_with` makes it.
struct TimedEngine {
  std::optional<ostrel_core::script::lua_vm::LuaVm> vm;
};

// A kind of work: the body of mod `m`'s on_tick, a loop that runs until the budget stops it.
struct TimedWork {
  const char* name;
  const char* body;
};

// The work every kind is timed against.
inline constexpr const char* kPlainInstructions = "local x = 0 while true do x = x + 1 end";

// For each kind, a tick of the engine `engine_with(body)` makes runs out of its budget, and it
// takes at most three times what a tick of `engine_with(kPlainInstructions)` takes. Each ratio is
// recorded as a property named by its kind.
template <class EngineWith>
void expect_at_most_three_times_plain(std::span<const TimedWork> kinds, EngineWith engine_with) {
  const auto tick = [](TimedEngine& r) {
    auto ticked = r.vm->tick(1);
    ASSERT_TRUE(ticked.has_value());
    ASSERT_EQ(ticked->size(), 1u);
    EXPECT_EQ(ticked->front().error.kind(), ostrel_core::script::vm::ScriptErrorKind::BudgetExceeded)
        << ticked->front().error.debug();
  };
  for (const TimedWork& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const auto [plain, spent] = ostrel_core::test::alternating(
        5, [&] { return engine_with(std::string(kPlainInstructions)); },
        [&] { return engine_with(std::string(kind.body)); }, tick);
    ::testing::Test::RecordProperty(kind.name, std::to_string(spent.count() / plain.count()));
    EXPECT_LE(spent.count(), 3 * plain.count()) << kind.name << ": " << spent.count() << " ms against "
                                                << plain.count() << " ms of plain instructions";
  }
}

}  // namespace ostrel_server::test
