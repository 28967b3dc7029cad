#pragma once
// A tick harness: a temporary world with four materials (ids 2..5: "test:stone", "test:dirt",
// "test:glass", "test:door"), a hub, the simulation thread's state from its real set-up (with a
// real script engine when mods are given) and the tick body, all on a stepped clock (time
// stands still unless the test sets steps: every lap, budget and database timing reads it).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hub/init.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "support/materials.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "world/world.hpp"

namespace ostrel_server::test {

inline constexpr ostrel_core::material::MaterialId kGlass = 4;
inline constexpr ostrel_core::material::MaterialId kDoor = 5;

// The world seed of every handoff and harness here.
inline constexpr std::uint64_t kHandoffSeed = 7;

// The least the simulation thread starts from: a new world database in `dir`, a hub made from
// `init` with the seed above, the mods of `host` if any, and no tables.
sim::Handoff bare_handoff(const std::filesystem::path& dir, transport::endpoint::HubInit init = {},
                          std::optional<sim::Host> host = std::nullopt);

struct TickSetup {
  transport::endpoint::HubInit hub;
  std::vector<std::pair<std::string, std::string>> mods;  // (id, init.lua), loaded in order
  std::uint32_t budget = 2'000'000;                       // the mods' instruction budget an entry
  ostrel_core::fluid::Fluids fluids;
  std::vector<std::pair<std::string, ostrel_core::domain::Spec>> domains;  // registered in order
  ostrel_server::light::Tables light_tables;
  ostrel_core::fluid::solver::AbsorbTable absorbs;
};

class TickHarness {
 public:
  explicit TickHarness(TickSetup setup = {});
  // Over the world directory of `earlier`, which must be closed first (see close()).
  TickHarness(TickSetup setup, const TickHarness& earlier);

  void tick(std::uint64_t n) { ticker_(*sim_, n); }
  // fn(World&) on the world in its slot between ticks.
  template <class F>
  auto with_world(F&& fn) {
    auto slot = sim_->world()->lock();
    if (!slot || !**slot) throw std::logic_error("the world is not in its slot");
    return std::forward<F>(fn)(***slot);
  }
  // The shutdown flush: the world closed, its directory left for a reopen.
  void close();

  sim::Sim& sim() { return *sim_; }
  transport::endpoint::Shared& hub() { return *sim_->hub; }
  sim::TickState& state() { return ticker_.state(); }
  // The simulation's clock; set its steps between ticks.
  SteppedClock& clock() { return *clock_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::int64_t count_rows(const std::string& sql);

 private:
  TickHarness(TickSetup setup, std::shared_ptr<ostrel_core::test::TempDir> dir);

  std::shared_ptr<ostrel_core::test::TempDir> dir_;
  std::shared_ptr<ostrel_core::test::TempDir> mods_;
  std::unique_ptr<SteppedClock> clock_ = std::make_unique<SteppedClock>();  // outlives sim_
  std::optional<sim::Sim> sim_;
  sim::Ticker ticker_;
};

}  // namespace ostrel_server::test
