#pragma once
// The plan access scripts reach: capture, the plan store and the stamp queue. A capture takes the
// world slot's lock (an empty slot, the simulation thread having the world, or a poisoned lock is
// "no world"); the store is the plans held in memory (store.hpp), so saving, loading, listing and
// forgetting never reach the database: the saves write what changed (flush).

#include <memory>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "base/sync.hpp"
#include "building/plan.hpp"
#include "lease/lease.hpp"
#include "plans/names.hpp"
#include "plans/stamps.hpp"
#include "plans/store.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::plans {

using StoreLock = ostrel_core::sync::Mutex<Store>;

class Shared final : public ostrel_core::plan::Access {
 public:
  // `clock` stamps the limited lines of refused and damaged plans. REQUIRES: it outlives this.
  Shared(std::shared_ptr<lease::WorldSlot> world, std::shared_ptr<StoreLock> store,
         std::shared_ptr<const Names> names, std::shared_ptr<Stamps> stamps,
         const ostrel_core::clock::Clock& clock = ostrel_core::clock::steady())
      : world_(std::move(world)),
        store_(std::move(store)),
        names_(std::move(names)),
        stamps_(std::move(stamps)),
        refusals_(clock),
        damaged_(clock) {}

  std::expected<ostrel_core::plan::Plan, ostrel_core::plan::PlanError> capture(
      std::string_view domain, ostrel_core::coords::BlockPos from, ostrel_core::coords::BlockPos to) override;
  // Refused by the mod's quota with a WARN line (through the mod's limit), or "not saved" when
  // the plan does not compress or the store cannot be reached.
  std::expected<void, ostrel_core::plan::Unsaved> save(std::string_view mod_id, std::string_view name,
                                                       const ostrel_core::plan::Plan& plan) override;
  std::optional<ostrel_core::plan::Plan> load(std::string_view mod_id, std::string_view name) override;
  std::vector<std::string> names(std::string_view mod_id) override;
  bool forget(std::string_view mod_id, std::string_view name) override;
  bool stamp(std::string_view mod_id, std::string_view domain, ostrel_core::coords::BlockPos at,
             ostrel_core::plan::Plan plan) override;
  bool stamp_schematic(std::string_view mod_id, std::string_view domain, std::array<std::int32_t, 3> root,
                       std::vector<StampBlock> entries) override;

 private:
  std::shared_ptr<lease::WorldSlot> world_;
  std::shared_ptr<StoreLock> store_;
  std::shared_ptr<const Names> names_;
  std::shared_ptr<Stamps> stamps_;
  // By mod: a mod capturing in a loop past its quota, or past a compressor that fails, is told
  // once, then every 10 s.
  ostrel_core::log::LimitedByKey refusals_;
  // By mod and name: a damaged plan read again and again.
  ostrel_core::log::LimitedByKey damaged_;
};

// Loads every stored plan into `store` through the world; when the rows cannot be read, logs
// why and leaves the plans read-only for the run.
void load_all(StoreLock& store, world::World& world);

struct Flushed {
  bool left = false;    // changes wait for a later flush (the budget)
  bool failed = false;  // a mod's write failed: its names are marked again
};
// Writes whole mods' changes within `budget` (Store::take_dirty) through the world, one
// transaction a mod, holding the store's lock throughout; a mod whose write fails is logged
// (through the mod's limit, or at once with `at_once`) and its names marked again.
Flushed flush(StoreLock& store, world::World& world, std::uint64_t budget = kWholePlanFlush,
              bool at_once = false);

}  // namespace ostrel_server::plans
