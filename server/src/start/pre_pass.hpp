#pragma once
// World generation's part of ServerHandle::start: the stored maps handed to the simulation's
// engine, the once-a-world pre-pass of the mods' world_init hooks, and the generation pool.
// Nothing here ends the start: every failure is logged and the start goes on with what it has.
//
// The world's pre-pass flag, `meta` "world_pre_pass_done":
//   absent            not done: world_init runs, then its maps and 01 are stored together
//   01                done: only the stored maps are loaded
//   any other value   a value the server never writes, named with its bytes (WARN) and written
//                     again as 01 when it reads as done: when its first byte is 1, or when maps
//                     of the pass are stored (the pass stores its maps and the flag together, so
//                     stored maps mean it ran); otherwise the pass runs and writes it anew
// A flag, or the maps beside a damaged one, that the database cannot read refuses the start:
// running the pass again over maps it stored would apply its steps twice.
// The pass stores its maps and the flag in one transaction: all of them or none. A pass that
// could not run as a whole, whose maps could not be taken, or whose transaction failed stores
// nothing and runs again at the next start, over the same stored maps as this one.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fluid/fluid.hpp"
#include "persist/idmap.hpp"
#include "start/stage_mods.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::handle {

inline constexpr std::string_view kPrePassKey = "world_pre_pass_done";

// Whether the stored flag reads as done: at least one byte, the first 1.
bool pre_pass_done(ostrel_core::persist::WorldDb& db);

// Loads the stored maps into `vm`, then, unless the flag reads as done, runs world_init,
// stores the maps it took and writes the flag. Fails, running nothing, when the flag (or the
// maps beside a damaged one) cannot be read.
[[nodiscard]] std::expected<void, ostrel_core::persist::WorldError> run_pre_pass(
    ostrel_core::script::lua_vm::LuaVm& vm, ostrel_core::persist::WorldDb& db);

// The pass after world_init answered `outcome` and the engine gave `maps`: its failures logged,
// then, unless the pass could not run as a whole or its maps could not be taken, the maps and
// the flag stored in one transaction. One ERROR names a pass that stored nothing.
void finish_pre_pass(
    std::expected<std::vector<ostrel_core::script::vm::ModFault>, ostrel_core::script::vm::ScriptError>
        outcome,
    std::expected<std::vector<ostrel_core::script::lua_vm::SavedMap>, std::string> maps,
    ostrel_core::persist::WorldDb& db);

// What the workers are started from, besides the engine's registered blocks.
struct PoolInputs {
  const Settings* settings = nullptr;
  const OptionPairs* world_options = nullptr;
  std::span<const std::pair<std::string, ostrel_core::fluid::FluidId>> fluid_ids;
  const ostrel_core::fluid::Fluids* fluids = nullptr;
  const ostrel_core::persist::idmap::MaterialMap* materials = nullptr;
};

// With a mods directory, an engine and `workers` above 0: the pool, its workers loaded with
// exactly the maps `host`'s engine holds. Otherwise, or when the engine's maps cannot be taken or
// the pool does not start (one ERROR, naming every map a worker could not install), none.
std::optional<worldgen::Pool> start_pool(const PoolInputs& in, const Host* host, std::size_t workers);

}  // namespace ostrel_server::handle
