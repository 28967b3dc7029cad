/*
 * Assembles a simulation for tick tests without the server program. Mods are written and loaded, a
 * database and a hub are made, and all of it goes into a Handoff, which sim::set_up turns into the
 * simulation the harness keeps. World files and mod files live in separate temporary directories,
 * so a second harness can take over the first one's world with other mods.
 */
#include "support/tick_harness.hpp"

#include <gtest/gtest.h>

#include "sim/flush.hpp"
#include "sim/script_side.hpp"
#include "support/hub_fixture.hpp"
#include "support/mod_files.hpp"
#include "support/test_world.hpp"
#include "world/script_host.hpp"

namespace ostrel_server::test {
namespace {

std::optional<sim::Host> load_mods(const ostrel_core::test::TempDir& dir,
                                   const std::vector<std::pair<std::string, std::string>>& mods,
                                   std::uint32_t budget) {
  // Without mods there is no script host at all, rather than an empty one.
  if (mods.empty()) return std::nullopt;
  for (const auto& [id, init] : mods) ostrel_core::test::write_mod(dir.path(), id, init);
  auto host = sim::Host::load_selected_with_options(dir.path(), 64ull << 20, budget, std::nullopt, {});
  if (!host) {
    ADD_FAILURE() << "the fixture mods did not load";
    return std::nullopt;
  }
  // The VM is frozen once the mods have loaded, before the simulation receives it.
  EXPECT_TRUE(host->vm.freeze().has_value());
  return std::move(*host);
}

}  // namespace

sim::Handoff bare_handoff(const std::filesystem::path& dir, transport::endpoint::HubInit init,
                          std::optional<sim::Host> host) {
  // Overwrites the caller's seed, so the hub and the simulation agree on one.
  init.world_seed = kHandoffSeed;
  auto hub = make_hub(std::move(init));
  return sim::Handoff{.db = open_test_db(dir),
                      .seed = kHandoffSeed,
                      .host = std::move(host),
                      .fluids = {},
                      .light_tables = {},
                      .absorbs = {},
                      .passable = {},
                      .washes_away = {},
                      .friction = {},
                      .blocks = {},
                      .domains = {},
                      .pool = std::nullopt,
                      .hub = hub,
                      .control = hub->control(),
                      // Threads that run the loop sleep on it.
                      .clock = &ostrel_core::clock::steady()};
}

TickHarness::TickHarness(TickSetup setup)
    : TickHarness(std::move(setup), std::make_shared<ostrel_core::test::TempDir>()) {}

// Shares the earlier harness's world directory and so opens the same database. The shared pointer
// keeps the directory until the last harness using it is gone.
TickHarness::TickHarness(TickSetup setup, const TickHarness& earlier)
    : TickHarness(std::move(setup), earlier.dir_) {}

TickHarness::TickHarness(TickSetup setup, std::shared_ptr<ostrel_core::test::TempDir> dir)
    : dir_(std::move(dir)), mods_(std::make_shared<ostrel_core::test::TempDir>()) {
  setup.hub.world_seed = kHandoffSeed;
  auto hub = transport::endpoint::Shared::create(std::move(setup.hub));
  // The names are registered in this order and mapped to kStone through kDoor in blocks below; the
  // two lists must change together.
  sim::Handoff handoff{
      .db = open_test_db(dir_->path(), {"test:stone", "test:dirt", "test:glass", "test:door"}),
      .seed = kHandoffSeed,
      .host = load_mods(*mods_, setup.mods, setup.budget),
      .fluids = std::move(setup.fluids),
      .light_tables = std::move(setup.light_tables),
      .absorbs = std::move(setup.absorbs),
      .passable = {},
      .washes_away = {},
      .blocks = {{"test:stone", kStone}, {"test:dirt", kDirt}, {"test:glass", kGlass}, {"test:door", kDoor}},
      .domains = std::move(setup.domains),
      .pool = std::nullopt,
      .hub = hub,
      .control = hub->control(),
      .clock = clock_.get()};
  auto sim = sim::set_up(std::move(handoff));
  // A constructor has no result to return, so a failed set-up throws with the error's message.
  if (!sim) throw std::runtime_error(sim.error().message());
  sim_.emplace(std::move(*sim));
  // The watchdog's judge stands: the thread's processor time, which a busy virtual machine
  // stretches, never stops these tests' mods: only their budgets do.
  if (sim_->script_side.script) sim_->script_side.script->vm().set_watchdog_clock(still_clock());
}

// Passes the flush a limit of one second.
void TickHarness::close() { sim::flush_on_shutdown(*sim_, std::chrono::seconds(1)); }

std::int64_t TickHarness::count_rows(const std::string& sql) {
  // A connection of its own sees only committed rows, so changes still in memory are not counted;
  // call close() first to have them flushed. The query must give its number in the first column of
  // its first row.
  auto db = open_test_db(dir_->path());
  auto stmt = db.connection().prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  return stmt->column_i64(0);
}

}  // namespace ostrel_server::test
