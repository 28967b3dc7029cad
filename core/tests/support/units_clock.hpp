#pragma once
// A clock that runs on the units an engine charged: `per_unit` for each, plus what the test adds
// for work no unit counts. Handed to an engine as its pace and judge, it makes the machine as
// fast or as slow against the units as the test says: the engine measures its plain-instruction
// rate on it as one unit a `per_unit`, and a later per_unit three times as long is a machine three
// times slower than when it measured.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"

namespace ostrel_core::test {

class UnitsClock final : public clock::Clock {
 public:
  explicit UnitsClock(clock::Duration per_unit) : per_unit_(per_unit) {}

  // Runs on `vm`'s units, and is its pace and judge from now on.
  void drive(script::lua_vm::LuaVm& vm) {
    budget_ = &script::budget::of(vm.state());
    mark_ = script::budget::units_charged(*budget_);
    vm.set_clock(*this);
    vm.set_watchdog_clock(*this);
  }
  // Each unit charged from now on takes `per_unit`.
  void set_per_unit(clock::Duration per_unit) {
    base_ = now();
    mark_ = units();
    per_unit_ = per_unit;
  }
  // Time that passes without a unit (native work no unit counts).
  void advance(clock::Duration d) { base_ += d; }

  clock::Instant now() const override {
    return base_ + per_unit_ * static_cast<clock::Duration::rep>(units() - mark_);
  }
  void sleep_until(clock::Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(clock::Instant) const override {
    return std::nullopt;
  }
  [[nodiscard]] clock::StepWatch on_step(std::function<void()>) const override { return {}; }

 private:
  std::uint64_t units() const { return budget_ == nullptr ? 0 : script::budget::units_charged(*budget_); }

  clock::Duration per_unit_;
  const script::budget::Budget* budget_ = nullptr;
  std::uint64_t mark_ = 0;
  clock::Instant base_{std::chrono::seconds(1)};
};

}  // namespace ostrel_core::test
