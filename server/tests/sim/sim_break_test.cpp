// A tick that breaks (a poisoned lock, the world's hand-over broken) ends the simulation thread
// loudly and stops the server in order, and what the world holds is still saved.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "entities/population.hpp"
#include "hub/edit_queue.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "hub/seed.hpp"
#include "sim/flush.hpp"
#include "sim/reach.hpp"
#include "sim/setup.hpp"
#include "sim/thread.hpp"
#include "sim/tick.hpp"
#include "support/hub_fixture.hpp"
#include "support/materials.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/records.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

using ostrel_core::inventory::Stack;
using transport::endpoint::PlayerSlot;

// A holder that fails while it holds the lock, as a panicking thread would.
template <class Lock>
void break_by_poisoning(Lock& lock) {
  try {
    auto held = lock.write();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

void poison_slot(lease::WorldSlot& slot) {
  try {
    auto held = slot.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Far from the spawn, so that only the edit makes its chunk stored.
constexpr ostrel_core::coords::BlockPos kBreakEdited{100, 1, 100};

// An edit no periodic save has written yet.
void edit_far_block(Sim& sim) {
  auto slot = sim.world()->lock();
  ASSERT_TRUE(slot && **slot);
  world::Generator source;
  ASSERT_TRUE((**slot)
                  ->apply("overworld", ostrel_core::proto::edit::Set{kBreakEdited, test::kStone}, source)
                  .has_value());
}

std::int64_t break_test_rows(const std::filesystem::path& dir, const std::string& sql) {
  auto db = test::open_test_db(dir, {"test:stone"});
  auto stmt = db.connection().prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  if (!stmt) return -1;
  EXPECT_TRUE(*stmt->step());
  return stmt->column_i64(0);
}

std::uint32_t stored_stone(const std::filesystem::path& dir, const ostrel_core::identity::PlayerUuid& p,
                           const ostrel_core::inventory::slots::Slots& fresh) {
  auto world = test::open_test_world(dir, {"test:stone"});
  auto loaded = world::load_player_slots(world, p, fresh);
  EXPECT_TRUE(loaded.has_value());
  if (!loaded || !*loaded) return 0;
  std::uint32_t n = 0;
  for (const auto& v : (*loaded)->slots.views()) {
    for (const auto& s : v.second.slots) {
      if (s && s->material == test::kStone) n += s->units;
    }
  }
  return n;
}

// A script host that loses the world lent to it: its entity stepper empties the world's slot,
// as a lend that broke the lease's contract would. It generates air and steps the mod "zoo".
class LosingHost final : public world::ScriptHost {
 public:
  explicit LosingHost(Sim& sim) : sim_(sim) {}
  std::expected<Chunk, world::ScriptError> generate_chunk(std::string_view, std::uint64_t,
                                                          world::ChunkPos pos) override {
    return Chunk{ostrel_core::chunk::Chunk::filled(pos, ostrel_core::material::kAir), {}};
  }
  std::expected<world::Tint, world::ScriptError> chunk_tint(std::string_view, std::uint64_t,
                                                            world::ChunkPos) override {
    return world::kDefaultTint;
  }
  std::expected<std::optional<ostrel_core::proto::ChunkFog>, world::ScriptError> chunk_fog(
      std::string_view, std::uint64_t, world::ChunkPos) override {
    return std::nullopt;
  }
  void fault(std::string_view) override {}
  std::vector<std::string> faulted_mods() const override { return {}; }
  std::expected<std::vector<world::ScriptError>, world::ScriptError> tick(std::uint64_t) override {
    return std::vector<world::ScriptError>{};
  }
  std::vector<std::string> entity_steppers() const override { return {"zoo"}; }
  std::expected<std::optional<world::ScriptError>, world::ScriptError> entity_step(
      std::string_view, std::span<const std::uint64_t>, std::uint32_t) override {
    if (auto slot = sim_.world()->lock()) (*slot)->reset();
    return std::nullopt;
  }

 private:
  Sim& sim_;
};

struct BreakCase {
  const char* what;                              // the text of the break
  std::function<void(Sim&, TickState&)> breaks;  // done before the tick that breaks
  bool world_kept;                               // the world was still in its slot for the flush
  const char* flush_line;                        // the flush's line about what it could not save, if any
};

TEST(SimBreak, EndsLoudlyStopsTheServerAndTheFlushSavesWhatItCan) {
  const BreakCase cases[] = {
      {"entity lock", [](Sim& s, TickState&) { break_by_poisoning(*s.world_side.population); }, true,
       "ERROR ostrel_server::handle: entities were not saved: the entity lock is poisoned"},
      {"fluid lock", [](Sim& s, TickState&) { break_by_poisoning(*s.world_side.ponds); }, true,
       "ERROR ostrel_server::handle: fluid was not saved: the fluid lock is poisoned"},
      {"the world lease is poisoned", [](Sim& s, TickState&) { poison_slot(*s.world()); }, false,
       "the world was not in its slot at shutdown; nothing of it is saved"},
      {"lighting lock",
       [](Sim& s, TickState&) {
         break_by_poisoning(*s.world_side.lights);
         // A write this tick: its relight needs the lighting lock.
         ASSERT_EQ(s.hub->queue_seed("overworld", transport::endpoint::seed::Whole{test::kStone, {3, 1, 3}}),
                   plans::Queued::Queued);
       },
       true, nullptr},
      {"the world is put back at the end of every tick",
       [](Sim& s, TickState&) {
         if (auto slot = s.world()->lock()) (*slot)->reset();
       },
       false, "the world was not in its slot at shutdown; nothing of it is saved"},
      // The entity phase lends the world to the steppers of a live entity's mod.
      {"the world was lent and did not come back",
       [](Sim& s, TickState& state) {
         state.source = std::make_unique<world::Generator>(std::make_unique<LosingHost>(s));
         auto pop = s.world_side.population->write();
         ASSERT_TRUE(pop);
         (*pop)->chunk_loaded("overworld", {0, 0, 0}, {});
         ent::Entity mob;
         mob.transform.local = {1.0f, 1.0f, 1.0f};
         mob.source = "zoo";
         (*pop)->spawn(std::move(mob));
       },
       false, "the world was not in its slot at shutdown; nothing of it is saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ostrel_core::test::TempDir dir;
    Handoff h = test::bare_handoff(dir.path());
    h.db = test::open_test_db(dir.path(), {"test:stone"});
    int woken = 0;
    h.wake_main = [&] { ++woken; };
    auto hub = h.hub;
    auto control = h.control;
    const auto ann = test::player(1);
    std::optional<PlayerSlot> online(PlayerSlot::claim(hub, ann, "ann"));

    test::plain_logs();
    test::LogLines logs;
    Ticker ticker;
    auto ran = run_simulation(std::move(h), [&](Sim& sim, std::uint64_t n) {
      if (n == 1) {
        // Joined on tick 0: an edit and an inventory that no periodic save wrote yet.
        edit_far_block(sim);
        ASSERT_EQ(
            sim.hub->give(ann, "player:main", std::nullopt, Stack{.material = test::kStone, .units = 4}), 0u);
      }
      if (n == 3) c.breaks(sim, ticker.state());
      ticker(sim, n);
      // The break ends the loop: no tick after it.
      EXPECT_LT(n, 4u);
    });
    // Answered after the flush, so that the thread ends as panicked.
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(*ran, handle::ThreadEnd::Panicked);
    EXPECT_EQ(
        logs.count(std::string("ERROR ostrel_server::sim: the simulation broke and stops the server: ") +
                   c.what),
        1);
    EXPECT_TRUE(control->stop_requested());
    EXPECT_EQ(woken, 1);
    if (c.flush_line != nullptr) {
      EXPECT_EQ(logs.count(c.flush_line), 1);
    }
    const std::int64_t edited =
        break_test_rows(dir.path(), "SELECT count(*) FROM chunks WHERE x = 6 AND z = 6");
    EXPECT_EQ(stored_stone(dir.path(), ann, hub->fresh_slots()), c.world_kept ? 4u : 0u);
    EXPECT_EQ(edited, c.world_kept ? 1 : 0);
  }
}

// The world lent to scripts must come back through a sound lease.
TEST(SimBreak, AWorldThatDoesNotComeBackFromALendBreaks) {
  struct Case {
    const char* what;
    std::function<void(Sim&)> during;  // what happens to the lease while the world is lent
  };
  const Case cases[] = {
      {"the world was lent and did not come back",
       [](Sim& s) {
         if (auto slot = s.world()->lock()) (*slot)->reset();
       }},
      {"the world lease is poisoned", [](Sim& s) { poison_slot(*s.world()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TickHarness h;
    auto world = take_world(h.sim());
    ASSERT_TRUE(world.has_value());
    try {
      lend_world(h.sim().world_side, h.sim().books, *world, [&] { c.during(h.sim()); });
      ADD_FAILURE() << "the lend did not break";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

// Whatever a tick throws, also what is no std::exception, is a break: said, the server
// stopped, the world flushed, and the thread ends as panicked.
TEST(SimBreak, AThrowOfAnyTypeIsABreak) {
  struct Case {
    const char* name;
    std::function<void()> throws;
    const char* said;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::logic_error("a broken promise"); }, "a broken promise"},
      {"a number", [] { throw 42; }, "an exception of unknown type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_core::test::TempDir dir;
    Handoff h = test::bare_handoff(dir.path());
    h.db = test::open_test_db(dir.path(), {"test:stone"});
    int woken = 0;
    h.wake_main = [&] { ++woken; };
    auto control = h.control;
    test::plain_logs();
    test::LogLines logs;
    Ticker ticker;
    handle::ThreadEnd ended = handle::ThreadEnd::Clean;
    EXPECT_NO_THROW({
      auto ran = run_simulation(std::move(h), [&](Sim& sim, std::uint64_t n) {
        if (n == 1) edit_far_block(sim);
        ticker(sim, n);
        if (n == 1) c.throws();
      });
      ASSERT_TRUE(ran.has_value());
      ended = *ran;
    });
    EXPECT_EQ(ended, handle::ThreadEnd::Panicked);
    EXPECT_EQ(
        logs.count(std::string("ERROR ostrel_server::sim: the simulation broke and stops the server: ") +
                   c.said),
        1);
    EXPECT_TRUE(control->stop_requested());
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(break_test_rows(dir.path(), "SELECT count(*) FROM chunks WHERE x = 6 AND z = 6"),
              1);  // flushed
  }
}

// As the thread's body a break is answered as a panic.
TEST(SimBreak, TheThreadEndsAsPanicked) {
  ostrel_core::test::TempDir dir;
  Ticker ticker;
  auto body = simulation_body(test::bare_handoff(dir.path()), [ticker](Sim& sim, std::uint64_t n) {
    if (n == 1) break_by_poisoning(*sim.world_side.population);
    ticker(sim, n);
  });
  EXPECT_EQ(body(), handle::ThreadEnd::Panicked);
}

}  // namespace
}  // namespace ostrel_server::sim
