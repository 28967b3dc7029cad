#include "start/pre_pass.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "persist/rows/mod_rows.hpp"
#include "script/read/records.hpp"

namespace ostrel_server::handle {

namespace log = ostrel_core::log;
namespace mod_rows = ostrel_core::persist::mod_rows;
using ostrel_core::persist::WorldDb;
using ostrel_core::script::lua_vm::SavedMap;

namespace {

// The stored maps as the engine takes them; none (logged with `what`) when they cannot be read.
std::vector<SavedMap> stored_maps(WorldDb& db, std::string_view what) {
  auto maps = mod_rows::all_maps(db);
  if (!maps) {
    OSTREL_ERROR(kTarget, fmt::format(fmt::runtime(what), ostrel_core::report(maps.error())));
    return {};
  }
  std::vector<SavedMap> out;
  out.reserve(maps->size());
  for (auto& m : *maps) out.push_back(SavedMap{std::move(m.mod_id), std::move(m.name), std::move(m.map)});
  return out;
}

}  // namespace

bool pre_pass_done(WorldDb& db) {
  auto flag = db.meta(kPrePassKey);
  return flag && *flag && !(*flag)->empty() && (**flag)[0] == 1;
}

namespace {

constexpr std::array<std::uint8_t, 1> kDone{1};

// Whether any map is stored: only the pass stores maps.
std::expected<bool, ostrel_core::persist::WorldError> maps_stored(WorldDb& db) {
  using ostrel_core::persist::WorldError;
  auto stmt = db.connection().prepare("SELECT EXISTS (SELECT 1 FROM mod_maps)");
  if (!stmt) return std::unexpected(WorldError::sql(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(WorldError::sql(row.error()));
  return *row && stmt->column_i64(0) != 0;
}

// Whether the stored flag reads as done. A value the server never writes is named with its bytes
// and rebuilt: one that reads as done (its first byte 1, or maps of the pass stored beside it) is
// written again as 01, any other lets the pass run, which writes it anew.
std::expected<bool, ostrel_core::persist::WorldError> flag_reads_done(WorldDb& db) {
  auto flag = db.meta(kPrePassKey);
  if (!flag) return std::unexpected(std::move(flag.error()));
  if (!*flag) return false;
  const std::vector<std::uint8_t>& value = **flag;
  if (value.size() == kDone.size() && value[0] == 1) return true;
  const std::string held = ostrel_core::text::spaced_hex(value);
  std::string_view why = "it reads as done";
  if (value.empty() || value[0] != 1) {
    auto maps = maps_stored(db);
    if (!maps) return std::unexpected(std::move(maps.error()));
    if (!*maps) {
      OSTREL_WARN(kTarget, fmt::format("meta `{}` held {}, not the one byte 01 the server writes; the world "
                                       "pre-pass runs again and writes it anew",
                                       kPrePassKey, held));
      return false;
    }
    why = "maps of the pass are stored, so it reads as done";
  }
  OSTREL_WARN(kTarget, fmt::format("meta `{}` held {}, not the one byte 01 the server writes; {} and is "
                                   "written again as 01",
                                   kPrePassKey, held, why));
  if (auto written = db.set_meta(kPrePassKey, kDone); !written) {
    OSTREL_ERROR(kTarget, fmt::format("could not record that the world pre-pass ran: {}",
                                      ostrel_core::report(written.error())));
  }
  return true;
}

// The maps and the flag in one transaction; on any failure nothing of it lands, and one ERROR
// says which write failed.
void store_pass(const std::vector<SavedMap>& maps, WorldDb& db) {
  auto& conn = db.connection();
  auto unrecorded = [&](const ostrel_core::persist::WorldError& e) {
    conn.rollback();
    OSTREL_ERROR(kTarget,
                 fmt::format("could not record that the world pre-pass ran: {}", ostrel_core::report(e)));
  };
  if (auto r = conn.begin(); !r) return unrecorded(ostrel_core::persist::WorldError::sql(r.error()));
  for (const auto& m : maps) {
    if (auto saved = mod_rows::save_map(db, m.mod_id, m.name, m.map); !saved) {
      conn.rollback();
      OSTREL_ERROR(
          kTarget,
          fmt::format("could not store a map; the world pre-pass will run again at the next start: {}",
                      ostrel_core::report(saved.error())),
          log::text("mod_id", m.mod_id), log::text("name", m.name));
      return;
    }
  }
  if (auto written = db.set_meta(kPrePassKey, kDone); !written) return unrecorded(written.error());
  if (auto r = conn.commit(); !r) return unrecorded(ostrel_core::persist::WorldError::sql(r.error()));
}

}  // namespace

std::expected<void, ostrel_core::persist::WorldError> run_pre_pass(ostrel_core::script::lua_vm::LuaVm& vm,
                                                                   WorldDb& db) {
  for (const auto& skipped : vm.load_maps(stored_maps(db, "could not read this world's maps: {}"))) {
    OSTREL_ERROR(kTarget, fmt::format("could not install a saved map: {}", skipped.reason),
                 log::text("mod_id", skipped.mod_id), log::text("name", skipped.name));
  }
  auto done = flag_reads_done(db);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return {};
  auto outcome = vm.world_init();
  finish_pre_pass(std::move(outcome), vm.take_maps(), db);
  return {};
}

void finish_pre_pass(
    std::expected<std::vector<ostrel_core::script::vm::ModFault>, ostrel_core::script::vm::ScriptError>
        outcome,
    std::expected<std::vector<SavedMap>, std::string> maps, WorldDb& db) {
  if (!outcome) {
    // Nothing of a pass that did not run is stored: the next start runs it over the maps this one
    // started from.
    OSTREL_ERROR(kTarget, fmt::format("the world pre-pass could not run: {}", outcome.error().with_detail()));
    return;
  }
  for (const auto& f : *outcome) {
    OSTREL_ERROR(kTarget,
                 fmt::format("mod disabled after a world pre-pass failure: {}", f.error.with_detail()),
                 log::text("mod_id", f.mod_id));
  }
  if (!maps) {
    OSTREL_ERROR(
        kTarget,
        fmt::format("the world pre-pass could not take its maps; it runs again at the next start: {}",
                    maps.error()));
    return;
  }
  store_pass(*maps, db);
}

std::optional<worldgen::Pool> start_pool(const PoolInputs& in, const Host* host, std::size_t workers) {
  if (!in.settings->mods_path || host == nullptr || workers == 0) return std::nullopt;
  worldgen::WorkerSpec spec;
  spec.mods_dir = *in.settings->mods_path;
  spec.memory_limit = kScriptMemoryLimit;
  spec.instruction_budget = kInstructionBudget;
  spec.enabled_mods = in.settings->enabled_mods;
  spec.world_options = *in.world_options;
  spec.fluid_ids.assign(in.fluid_ids.begin(), in.fluid_ids.end());
  spec.fluids = *in.fluids;
  spec.materials = *in.materials;
  spec.blocks = ostrel_core::script::records::registered_blocks(host->vm);
  // The maps the simulation's engine holds now, as it generates with them: not read again.
  // Workers without all of them would generate other terrain than the tick.
  auto maps = host->vm.take_maps();
  if (!maps) {
    OSTREL_ERROR(kTarget, fmt::format("terrain will generate on the tick: {}", maps.error()));
    return std::nullopt;
  }
  spec.maps = std::move(*maps);
  auto pool = worldgen::Pool::start(spec, workers);
  if (!pool) {
    OSTREL_ERROR(kTarget, fmt::format("terrain will generate on the tick: {}", pool.error().message()));
    return std::nullopt;
  }
  return std::move(*pool);
}

}  // namespace ostrel_server::handle
