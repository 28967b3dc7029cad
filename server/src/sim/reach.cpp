/*
 * Checks reach by squared distance and runs mod hooks while the world sits in the lease slot.
 * `lent_hook` goes through `lend_world`, which moves the world out of the caller's reference and
 * back around the call, then hands the outcome to `log_faults`. During the call the caller's
 * `world` is moved from, so a hook must not use that reference.
 */
#include "sim/reach.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "base/log.hpp"
#include "sim/books.hpp"
#include "sim/script_side.hpp"
#include "sim/world_side.hpp"
#include "world/script_host.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {

namespace log = ostrel_core::log;

bool in_reach(const Eye& eye, ostrel_core::coords::SubNodePos target) {
  if (!eye) return true;
  const auto& [chunk, local] = *eye;
  const double ex = static_cast<double>(chunk.x) * 48.0 + static_cast<double>(local[0]);
  const double ey = static_cast<double>(chunk.y) * 48.0 + static_cast<double>(local[1]);
  const double ez = static_cast<double>(chunk.z) * 48.0 + static_cast<double>(local[2]);
  const double dx = static_cast<double>(target.x) + 0.5 - ex;
  const double dy = static_cast<double>(target.y) + 0.5 - ey;
  const double dz = static_cast<double>(target.z) + 0.5 - ez;
  // The limit is inclusive: with the eye at x = 48 (chunk 1, local 0) and level with the centre in
  // y and z, cell 66 is 18.5 away and passes, cell 67 is 19.5 away and fails.
  return dx * dx + dy * dy + dz * dz <= kReachSquared;
}

void log_faults(std::string_view hook, const ostrel_core::script::vm::HookOutcome& outcome) {
  for (const auto& fault : outcome.faulted) {
    OSTREL_ERROR(kHandleTarget,
                 fmt::format("mod disabled after an {} failure: {}", hook, fault.error.message()),
                 log::text("mod_id", fault.mod_id));
  }
}

void lend_world(WorldSide& world_side, Books& books, world::World& world, const std::function<void()>& fn) {
  put_world(world_side, std::move(world));
  const auto take_back = [&] {
    if (world_side.world()->is_poisoned()) {
      books.world_lost = true;
      throw std::runtime_error("the world lease is poisoned");
    }
    auto back = take_world(world_side);
    if (!back) {
      books.world_lost = true;
      throw std::runtime_error("the world was lent and did not come back");
    }
    world = std::move(*back);
  };
  try {
    fn();
  } catch (...) {
    // If this throws, its error leaves in place of the one from `fn`; otherwise the rethrow passes
    // on the original.
    take_back();
    throw;
  }
  take_back();
}

ostrel_core::script::vm::HookOutcome lent_hook(
    WorldSide& world_side, ScriptSide& script_side, Books& books, world::World& world, std::string_view hook,
    const std::function<ostrel_core::script::vm::HookOutcome(ostrel_core::script::lua_vm::LuaVm&)>& fn) {
  if (!script_side.script) return {};
  ostrel_core::script::vm::HookOutcome outcome;
  // An exception from `fn` leaves here with the world already back, and nothing is logged.
  lend_world(world_side, books, world, [&] { outcome = fn(script_side.script->vm()); });
  log_faults(hook, outcome);
  return outcome;
}

}  // namespace ostrel_server::sim
