#include "sim/tick.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_limit.hpp"
#include "hub/init.hpp"
#include "hub/player_slot.hpp"
#include "identity/keyset.hpp"
#include "persist/records/entity_record.hpp"
#include "persist/rows/entity_rows.hpp"
#include "proto/server_message.hpp"
#include "session/store.hpp"
#include "sim/saves.hpp"
#include "start/handle.hpp"
#include "support/damage.hpp"
#include "support/ed25519.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "worldgen/worldgen_fixture.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using test::TickHarness;
using test::TickSetup;
namespace proto = ostrel_core::proto;

const std::vector<std::string> kPlainLaps = {"edits",    "players", "digging", "placing",
                                             "mods",     "serving", "light",   "player hooks",
                                             "entities", "fluid",   "unload",  "saving"};
const std::vector<std::string> kSaveLaps = {"edits",          "players",       "digging", "placing",
                                            "mods",           "serving",       "light",   "player hooks",
                                            "entities",       "fluid",         "unload",  "save chunks",
                                            "save mod state", "save entities", "saving"};

std::vector<std::string> laps(const Phases& phases) {
  std::vector<std::string> out;
  for (const auto& p : phases.phases()) out.emplace_back(p.name);
  return out;
}

bool saved(const Phases& phases) {
  for (const auto& p : phases.phases()) {
    if (p.name == "save chunks") return true;
  }
  return false;
}

Nanos part_of(const Phases& phases, std::string_view phase, std::string_view part) {
  for (const auto& p : phases.parts()) {
    if (p.phase == phase && p.part == part) return p.duration;
  }
  return Nanos::max();
}

std::uint64_t save_counter(const Phases& phases, std::string_view phase, std::string_view name) {
  for (const auto& c : phases.counts()) {
    if (c.phase == phase && c.counter == name) return c.n;
  }
  return 0;
}

// The time-of-day fractions broadcast since the last call.
std::vector<float> fractions(
    ostrel_core::sync::broadcast::Receiver<transport::endpoint::SharedBroadcast>& rx) {
  std::vector<float> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.value) return out;
    if (auto t = proto::decode_server_as<proto::server::TimeOfDay>(*(*r.value)->frame))
      out.push_back(t->fraction);
  }
}

TEST(TickPipeline, LapsComeInTheirOrderAndAddUpToTheTick) {
  TickHarness h;
  // Every reading of the simulation's clock, by the laps and by the parts and budgets inside
  // the phases, moves it on by 1 ms.
  h.clock().step = 1ms;
  int readings = 0;
  h.clock().on_read = [&] { ++readings; };
  h.tick(1);
  EXPECT_EQ(laps(h.sim().books.phases), kPlainLaps);
  Nanos sum{};
  for (const auto& p : h.sim().books.phases.phases()) {
    sum += p.duration;
    // An idle phase still records its lap. Serving reads the clock once more to start its
    // budget, and the fluid phase twice more to time its relight part.
    const Nanos lap = p.name == "serving" ? 2ms : p.name == "fluid" ? 3ms : 1ms;
    EXPECT_EQ(p.duration, lap) << p.name;
  }
  // The laps cover the tick from its first reading to its last.
  EXPECT_EQ(readings, 16);
  EXPECT_EQ(sum, 15ms);
  EXPECT_EQ(part_of(h.sim().books.phases, "fluid", "relight"), 1ms);

  readings = 0;
  h.tick(40);
  EXPECT_EQ(laps(h.sim().books.phases), kSaveLaps);
  sum = {};
  for (const auto& p : h.sim().books.phases.phases()) sum += p.duration;
  EXPECT_EQ(sum, (readings - 1) * 1ms);
  EXPECT_EQ(h.sim().control->phase_ledger().ticks(), 2u);

  // The world is back in its slot after every tick.
  EXPECT_TRUE(h.with_world([](world::World&) { return true; }));
}

TEST(TickPipeline, TickZeroSavesAndBroadcastsTheTimeWithoutAMinuteLine) {
  TickHarness h;
  auto rx = h.hub().subscribe_broadcasts();
  test::plain_logs();
  test::LogLines logs;
  h.tick(0);
  EXPECT_TRUE(saved(h.sim().books.phases));
  EXPECT_EQ(fractions(rx).size(), 1u);
  EXPECT_EQ(logs.count("tick means, last minute"), 0);
  for (std::uint64_t n = 1; n < 20; ++n) h.tick(n);
  EXPECT_TRUE(fractions(rx).empty());
  h.tick(20);
  EXPECT_EQ(fractions(rx).size(), 1u);
  h.tick(1200);
  EXPECT_EQ(logs.count("INFO ostrel_server::sim: tick means, last minute: "), 1);
  EXPECT_TRUE(saved(h.sim().books.phases));
}

TEST(TickPipeline, SaveRequestsAreTakenOnlyWhenNoOtherConditionHolds) {
  TickHarness h;
  auto& control = *h.sim().control;
  for (std::uint64_t n = 1; n < 39; ++n) {
    h.tick(n);
    EXPECT_FALSE(saved(h.sim().books.phases)) << n;
  }
  // Two requests before tick 39: one save there.
  control.request_save();
  control.request_save();
  h.tick(39);
  EXPECT_TRUE(saved(h.sim().books.phases));
  // A request between 39 and 40 stays set through the periodic save and is taken at 41.
  control.request_save();
  h.tick(40);
  EXPECT_TRUE(saved(h.sim().books.phases));
  h.tick(41);
  EXPECT_TRUE(saved(h.sim().books.phases));
  h.tick(42);
  EXPECT_FALSE(saved(h.sim().books.phases));
}

TEST(TickPipeline, ASaveThatLeavesChunksRepeatsTheWholeSaveUntilNoneAreLeft) {
  TickHarness h;
  // One domain writes 32 chunks a save: 37 dirty ones leave 5.
  h.with_world([](world::World& w) {
    world::Generator air;
    for (std::int32_t x = 0; x < 37; ++x) {
      ASSERT_TRUE(w.apply("overworld", proto::edit::Set{{x * 16, 0, 0}, test::kStone}, air).has_value());
    }
  });
  h.tick(40);
  EXPECT_EQ(save_counter(h.sim().books.phases, "save chunks", "written"), 32u);
  EXPECT_EQ(save_counter(h.sim().books.phases, "save chunks", "left"), 5u);
  EXPECT_TRUE(h.state().carry_over);
  h.tick(41);
  EXPECT_EQ(laps(h.sim().books.phases), kSaveLaps);
  EXPECT_EQ(save_counter(h.sim().books.phases, "save chunks", "written"), 5u);
  EXPECT_FALSE(h.state().carry_over);
  h.tick(42);
  EXPECT_FALSE(saved(h.sim().books.phases));
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM chunks"), 37);
}

TEST(TickPipeline, ChunksThatFailToSaveWaitForTheNextPeriodicSave) {
  TickHarness h;
  h.with_world([](world::World& w) {
    world::Generator air;
    ASSERT_TRUE(w.apply("overworld", proto::edit::Set{{0, 0, 0}, test::kStone}, air).has_value());
    ASSERT_TRUE(
        w.db()
            .connection()
            .exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'no'); END")
            .has_value());
  });
  h.tick(40);
  EXPECT_EQ(save_counter(h.sim().books.phases, "save chunks", "left"), 1u);
  EXPECT_FALSE(h.state().carry_over);
  h.with_world(
      [](world::World& w) { ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value()); });
  h.tick(41);
  EXPECT_FALSE(saved(h.sim().books.phases));
  h.tick(80);
  EXPECT_EQ(save_counter(h.sim().books.phases, "save chunks", "written"), 1u);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM chunks"), 1);
}

TEST(TickPipeline, TheTimeOfDayStepsModuloTheDayAndADayOfZeroHoldsIt) {
  struct Case {
    std::uint32_t day;
    std::uint64_t start;
    std::uint64_t after;
    float fraction;
  } cases[] = {// The fraction sent is the one after the step: the day wraps to 0 at its end.
               {400, 5, 6, 6.0f / 400.0f},
               {400, 399, 0, 0.0f},
               {0, 17, 17, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    TickSetup setup;
    setup.hub.day_length = c.day;
    setup.hub.time_of_day = c.start;
    TickHarness h(std::move(setup));
    h.hub().set_time_of_day(c.start);
    auto rx = h.hub().subscribe_broadcasts();
    h.tick(20);
    EXPECT_EQ(h.hub().time_of_day(), c.after);
    EXPECT_EQ(fractions(rx), std::vector<float>{c.fraction});
  }
}

TEST(TickPipeline, StorageCallsPastTheCapGoIntoOneUnlistedRecord) {
  TickHarness h;
  h.with_world([](world::World& w) {
    const auto t = w.clock().now();
    for (int i = 0; i < 5000; ++i) w.calls().record("load chunk", t, t + 1us);
  });
  h.tick(1);
  std::uint64_t calls = 0;
  Nanos total{};
  for (const auto& s : h.sim().books.phases.sql_totals()) {
    calls += s.calls;
    total += s.duration;
  }
  EXPECT_EQ(calls, 4097u);
  EXPECT_EQ(total, 5000us);
  EXPECT_EQ(h.with_world([](world::World& w) { return w.calls().size(); }), 0u);
  h.tick(3);
  EXPECT_TRUE(h.sim().books.phases.sql_totals().empty());
}

// The pool's clock for the backlog look: its time moves only by advance(), and a worker thread
// that reads it to end a job waits there until open(), so that the job stays running.
class HeldJobClock final : public ostrel_core::clock::Clock {
 public:
  ostrel_core::clock::Instant now() const override {
    if (std::this_thread::get_id() != owner_ && worker_readings_.fetch_add(1) % 2 == 1) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return ostrel_core::clock::Instant(std::chrono::nanoseconds(at_.load()));
  }
  void sleep_until(ostrel_core::clock::Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(ostrel_core::clock::Instant) const override {
    return std::nullopt;
  }
  ostrel_core::clock::StepWatch on_step(std::function<void()>) const override { return {}; }

  void advance(std::chrono::nanoseconds d) { at_ += d.count(); }
  // Whether a job is held within 60 seconds.
  bool wait_held() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void open() const {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<std::int64_t> at_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  mutable std::atomic<std::uint64_t> worker_readings_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool held_ = false;
  mutable bool open_ = false;
};

// Every 20th tick with a pool the backlog is looked at; from the third saturated look in a row
// each look warns with its six fields, the mean generation time "0.0" while no job has ended.
TEST(TickBacklog, EveryTwentiethTickWarnsFromTheThirdSaturatedLook) {
  TickHarness h;
  const worldgen::test::Mods mods({{"terrain",
                                    "local stone = game.register_block({id = 'stone'})\n"
                                    "game.register_on_generate(function(buf) buf:fill_all(stone) end)\n"}});
  const auto clock = std::make_shared<HeldJobClock>();
  worldgen::StartOptions options;
  options.clock = clock;
  auto pool = worldgen::Pool::start(mods.spec(), 1, options);
  ASSERT_TRUE(pool.has_value());
  h.sim().pool = std::move(*pool);
  struct Open {
    std::shared_ptr<HeldJobClock> clock;
    ~Open() { clock->open(); }  // lets the worker finish, whatever the test's outcome
  } open{clock};

  auto reply = h.hub().request_chunk_at({}, "overworld", {40, 0, 40}, std::nullopt);
  ASSERT_TRUE(reply.has_value());
  test::plain_logs();
  test::LogLines logs;
  h.tick(1);  // the request is parked on a job
  ASSERT_TRUE(clock->wait_held());
  const auto warnings = [&] { return logs.count("WARN ostrel_server::worldgen: generation behind"); };
  for (const std::uint64_t t : {20, 40, 60}) {
    h.tick(t);
    clock->advance(std::chrono::seconds(1));
  }
  h.tick(79);  // not a look
  EXPECT_EQ(warnings(), 0);
  h.tick(80);
  EXPECT_EQ(logs.count("WARN ostrel_server::worldgen: generation behind: 1 chunks waiting, 1 in flight, 0.0 "
                       "ms/chunk — 1 workers generating 100% of the time for 3 s waiting=1 in_flight=1 "
                       "ms_per_chunk=\"0.0\" workers=1 busy_percent=100 behind_seconds=3"),
            1);
  clock->advance(std::chrono::seconds(1));
  h.tick(90);  // not a look
  EXPECT_EQ(warnings(), 1);
  h.tick(100);
  // Behind again: counted by the limit, told when its window ends.
  EXPECT_EQ(warnings(), 1);
  h.clock().at += std::chrono::seconds(10);
  ostrel_core::log::write_due_summaries();
  EXPECT_EQ(logs.count("WARN ostrel_server::worldgen: 1 more times in the last 10 s: generation behind: "),
            1);
  EXPECT_EQ(logs.count("for 4 s waiting=1"), 1);
}

TEST(TickReports, ExactlyTheBudgetIsNotReportedAndOneNanosecondMoreIs) {
  TickHarness h;
  test::plain_logs();
  test::LogLines logs;
  // The tick's first reading is its start: the time passes between it and the next.
  h.clock().next = {50ms};
  h.tick(1);
  EXPECT_EQ(logs.count("over its budget"), 0);
  EXPECT_EQ(h.sim().control->slowest_report(), "");

  h.clock().next = {50'000'001ns};
  h.tick(3);
  EXPECT_EQ(logs.count("WARN ostrel_server::sim: a tick ran over its budget \u2014 "), 1);
  EXPECT_EQ(logs.count("\u2014 world 0 chunks dirty, 0 summary rows"), 1);
  EXPECT_EQ(logs.count("serving"), 0);
  const std::string report = h.sim().control->slowest_report();
  EXPECT_NE(report.find(" \u2014 world 0 chunks dirty, 0 summary rows"), std::string::npos);
}

// Every tick over its budget for a minute (a slow mod's hook): the first report, then at most
// one summary per 10 s carrying the slowest of its window; the slowest report is still kept for
// `status`.
TEST(TickReports, TicksOverBudgetTickAfterTickAreLoggedThroughOneLimit) {
  TickHarness h;
  test::plain_logs();
  test::LogLines logs;
  for (std::uint64_t t = 1; t <= 20 * 60; ++t) {
    h.clock().next = {51ms};
    h.tick(t);
    ostrel_core::log::write_due_summaries();
  }
  EXPECT_EQ(logs.count("WARN ostrel_server::sim: a tick ran over its budget \u2014 "), 1);
  const int lines = logs.count("a tick ran over its budget");
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 8);  // 61 s of ticks
  EXPECT_NE(h.sim().control->slowest_report(), "");
}

// Slow ticks with one much slower among them: the window's summary counts them all and carries the
// slowest one's report, whether the window's end is seen by the next slow tick or by the summaries'
// pass.
TEST(TickReports, TheSummaryCarriesTheSlowestReportOfItsWindow) {
  TickHarness h;
  test::plain_logs();
  test::LogLines logs;
  std::uint64_t t = 1;
  const auto slow_ticks = [&](std::initializer_list<std::chrono::nanoseconds> took) {
    for (const auto d : took) {
      h.clock().next = {d};
      h.tick(t++);
    }
  };
  slow_ticks({51ms, 52ms, 97ms, 53ms, 51ms});
  h.clock().at += 10s;
  ostrel_core::log::write_due_summaries();
  EXPECT_EQ(logs.count("4 more times in the last 10 s, the slowest: a tick ran over its budget \u2014 97.0ms "
                       "total"),
            1);
  // The next window: its end seen by a slow tick, which is counted in it and is not the slowest.
  slow_ticks({58ms, 88ms, 54ms});
  h.clock().at += 10s;
  slow_ticks({52ms});
  EXPECT_EQ(logs.count("4 more times in the last 10 s, the slowest: a tick ran over its budget \u2014 88.0ms "
                       "total"),
            1);
  EXPECT_EQ(logs.count("a tick ran over its budget"), 3);
}

TEST(TickReports, ServingWorkAddsItsLineBetweenThePhasesAndTheWorld) {
  TickHarness h;
  test::plain_logs();
  test::LogLines logs;
  std::vector<transport::endpoint::ServedReceiver> replies;
  for (int z = 0; z < 3; ++z)
    replies.push_back(*h.hub().request_chunk_at({}, "overworld", {0, 0, z}, std::nullopt));
  // The 60 ms pass before the phases; serving, on the same clock, finds its budget untouched
  // and answers all three, each in no time.
  h.clock().next = {60ms};
  h.tick(1);
  EXPECT_EQ(
      logs.count(" \u2014 serving 3 chunks, 0 summaries, 0 deferred; gen 0.0ms, light 0.0ms (relight "
                 "0.0ms, broadcast 0.0ms, locks 0.0ms, fluid load 0.0ms; 0 dark for free); 0 to workers, "
                 "0 back, 0 waiting \u2014 world 3 chunks dirty, 0 summary rows"),
      1);
  for (auto& r : replies) EXPECT_TRUE(r.poll().value.has_value());
  // Dropped at the end of the tick.
  EXPECT_FALSE(h.state().serving.counted());
}

TEST(TickPipeline, AnEmptyWorldSlotEndsTheThread) {
  TickHarness h;
  if (auto slot = h.sim().world()->lock()) (*slot)->reset();
  try {
    h.tick(1);
    FAIL() << "the tick went on without a world";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the world is put back at the end of every tick");
  }
}

}  // namespace
}  // namespace ostrel_server::sim

namespace ostrel_server::sim {
namespace {

void add_identity(transport::endpoint::Shared& hub, std::uint8_t seed) {
  auto registry = hub.identities().try_lock();
  ASSERT_TRUE(registry);
  (*registry)->insert(ostrel_core::identity::keyset::KeySet::create(
      ostrel_core::test::TestKey::from_seed(seed).key(), std::nullopt, 1));
}

// The tick's storage calls, charged to the laps they started in.
std::uint32_t storage_calls(const Phases& phases) {
  std::uint32_t n = 0;
  for (const auto& s : phases.sql_totals()) n += s.calls;
  return n;
}

TEST(TickIdentities, WrittenOnlyWhenChangesArePendingAndTheLockIsFree) {
  TickHarness h;
  h.tick(1);
  EXPECT_EQ(storage_calls(h.sim().books.phases), 0u);  // nothing pending: no call

  add_identity(h.hub(), 1);
  {
    auto held = h.hub().identities().try_lock();  // a login under way
    ASSERT_TRUE(held);
    h.tick(3);
  }
  EXPECT_EQ(storage_calls(h.sim().books.phases), 0u);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM player_keys"), 0);

  h.tick(5);
  EXPECT_EQ(storage_calls(h.sim().books.phases), 1u);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM player_keys"), 1);
  h.tick(7);
  EXPECT_EQ(storage_calls(h.sim().books.phases), 0u);
}

TEST(TickIdentities, AFailingFlushIsLoggedAndTriedAgain) {
  TickHarness h;
  h.with_world([](world::World& w) {
    ASSERT_TRUE(
        w.db()
            .connection()
            .exec("CREATE TRIGGER refuse BEFORE INSERT ON player_keys BEGIN SELECT RAISE(ABORT, 'no'); END")
            .has_value());
  });
  add_identity(h.hub(), 2);
  test::plain_logs();
  test::LogLines logs;
  h.tick(1);
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: could not persist identity changes: "), 1);
  h.with_world(
      [](world::World& w) { ASSERT_TRUE(w.db().connection().exec("DROP TRIGGER refuse").has_value()); });
  h.tick(3);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM player_keys"), 1);
}

TEST(TickPipeline, AnEmptyWorldSlotAtATickEndsTheThreadAsPanicked) {
  ostrel_core::test::TempDir dir;
  Handoff handoff = test::bare_handoff(dir.path());
  Ticker ticker;
  auto body = simulation_body(std::move(handoff), [ticker](Sim& sim, std::uint64_t n) {
    if (n == 2) {
      if (auto slot = sim.world()->lock()) (*slot)->reset();
    }
    ticker(sim, n);
  });
  auto thread = handle::ServerThread::spawn_judged("simulation", body);
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(thread->join(), handle::ThreadEnd::Panicked);
}

}  // namespace
}  // namespace ostrel_server::sim

namespace ostrel_server::sim {
namespace {

void harness_exec(TickHarness& h, const std::string& sql) {
  h.with_world([&](world::World& w) { ASSERT_TRUE(w.db().connection().exec(sql).has_value()) << sql; });
}

ostrel_core::ent::Entity tick_mob(world::ChunkPos chunk) {
  ostrel_core::ent::Entity e;
  e.transform.chunk = chunk;
  e.transform.local = {8.0f, 8.0f, 8.0f};
  e.collider = ostrel_core::phys::Shape{1.2f, 2.7f};
  e.source = "zoo";
  return e;
}

TEST(TickSaving, AFailedEntitySaveIsWrittenByTheNextSave) {
  TickHarness h;
  if (auto pop = h.sim().world_side.population->write()) {
    (*pop)->chunk_loaded("overworld", {0, 0, 0}, {});
    (*pop)->spawn(tick_mob({0, 0, 0}));
  }
  harness_exec(h, "CREATE TRIGGER refuse BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'no'); END");
  test::plain_logs();
  test::LogLines logs;
  h.tick(40);
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: could not save entities: "), 1);
  harness_exec(h, "DROP TRIGGER refuse");
  h.tick(80);
  h.close();
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities"), 1);
}

TEST(TickSaving, AFailedFluidSaveIsWrittenByTheNextSave) {
  TickSetup setup;
  ostrel_core::fluid::Registered water;
  water.name = "m:water";
  ASSERT_TRUE(setup.fluids.register_fluid(water).has_value());
  TickHarness h(std::move(setup));
  h.with_world([&](world::World& w) {
    world::Generator air;
    ASSERT_TRUE(w.chunk("overworld", {0, 0, 0}, air).has_value());
    auto ponds = h.sim().world_side.ponds->write();
    ASSERT_TRUE(ponds);
    (*ponds)
        ->of("overworld")
        .chunk_loaded({0, 0, 0}, ostrel_core::fluid::layer::FluidLayer{}, "overworld", w);
    ASSERT_TRUE((*ponds)->of("overworld").set({1, 1, 1}, ostrel_core::fluid::Fluid::of(1, 5)));
  });
  harness_exec(h, "CREATE TRIGGER refuse BEFORE INSERT ON chunk_fluid BEGIN SELECT RAISE(ABORT, 'no'); END");
  test::plain_logs();
  test::LogLines logs;
  h.tick(40);
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: could not save fluid: "), 1);
  harness_exec(h, "DROP TRIGGER refuse");
  h.tick(80);
  EXPECT_EQ(logs.count("ERROR"), 1);
  h.close();
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM chunk_fluid"), 1);
}

TEST(TickSaving, StoredEntitiesOfAChunkNeverTakenInAreKeptBesideTheNewOnes) {
  TickHarness h;
  const world::ChunkPos far{5, 0, 0};
  h.with_world([&](world::World& w) {
    const std::vector<ostrel_core::persist::entity_rows::ChunkEntities> stored{{far, {tick_mob(far)}}};
    ASSERT_TRUE(ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(w.db(), "overworld", stored)
                    .has_value());
  });
  if (auto pop = h.sim().world_side.population->write()) (*pop)->spawn(tick_mob(far));
  h.tick(40);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities WHERE chunk_x = 5"), 2);
  // The world does not hold the chunk: its entities left memory with the save.
  auto pop = h.sim().world_side.population->read();
  ASSERT_TRUE(pop);
  EXPECT_EQ((*pop)->occupants("overworld"), 0u);
}

// The stored entity rows of `chunk` by id: id -> (version, data).
std::map<std::int64_t, std::pair<std::int64_t, std::vector<std::uint8_t>>> tick_entity_rows(
    TickHarness& h, world::ChunkPos chunk) {
  std::map<std::int64_t, std::pair<std::int64_t, std::vector<std::uint8_t>>> out;
  h.with_world([&](world::World& w) {
    auto stmt = w.db().connection().prepare(fmt::format(
        "SELECT id, version, data FROM entities WHERE chunk_x = {} AND chunk_y = {} AND chunk_z = {}",
        chunk.x, chunk.y, chunk.z));
    ASSERT_TRUE(stmt.has_value());
    while (*stmt->step()) {
      const auto blob = stmt->column_blob(2);
      out[stmt->column_i64(0)] = {stmt->column_i64(1), std::vector<std::uint8_t>(blob.begin(), blob.end())};
    }
  });
  return out;
}

// Damaged rows beside readable ones in a changed chunk that was never taken in and that the
// world does not hold: the new entity is added beside them, the stored rows not read, and each
// stays as stored through every save and a restart.
TEST(TickSaving, DamagedEntityRowsOfAChangedChunkStayAndTheReadableOnesAreSavedBesideThem) {
  const world::ChunkPos far{5, 0, 0};
  const auto record = ostrel_core::persist::entity_record::encode(tick_mob(far));
  TickHarness h;
  std::map<std::int64_t, std::pair<std::int64_t, std::vector<std::uint8_t>>> damaged;
  h.with_world([&](world::World& w) {
    const std::vector<ostrel_core::persist::entity_rows::ChunkEntities> stored{
        {far, {tick_mob(far), tick_mob(far)}}};
    ASSERT_TRUE(ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(w.db(), "overworld", stored)
                    .has_value());
    const char* insert =
        "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) "
        "VALUES ('overworld', 5, 0, 0, 4, ?1)";
    // Byte 39 is the collider's option byte.
    for (const test::Harm how : test::kEveryHarm) {
      const auto bad = test::harmed(record, how, 39);
      ASSERT_FALSE(ostrel_core::persist::entity_record::decode(bad).has_value()) << test::harm_name(how);
      ASSERT_TRUE(test::set_blob(w.db().connection(), insert, bad));
    }
    ASSERT_TRUE(test::set_blob(w.db().connection(), insert, record));
  });
  for (const auto& [id, row] : tick_entity_rows(h, far)) {
    if (id >= 3 && id <= 5) damaged[id] = row;
  }
  ASSERT_EQ(damaged.size(), 3u);
  const auto kept_as_stored = [&](TickHarness& in) {
    const auto rows = tick_entity_rows(in, far);
    for (const auto& [id, row] : damaged) {
      auto it = rows.find(id);
      ASSERT_NE(it, rows.end()) << id;
      EXPECT_EQ(it->second, row) << id;
    }
  };

  test::plain_logs();
  {
    test::LogLines logs;
    if (auto pop = h.sim().world_side.population->write()) (*pop)->spawn(tick_mob(far));
    for (std::uint64_t t = 40; t <= 120; t += 40) h.tick(t);
    EXPECT_EQ(logs.count("ERROR"), 0);
  }
  // Three readable stored, one new, three damaged.
  EXPECT_EQ(tick_entity_rows(h, far).size(), 7u);
  kept_as_stored(h);
  h.close();

  TickHarness again(TickSetup{}, h);
  kept_as_stored(again);
  {
    test::LogLines logs;
    if (auto pop = again.sim().world_side.population->write()) (*pop)->spawn(tick_mob(far));
    again.tick(40);
    EXPECT_EQ(logs.count("ERROR"), 0);
  }
  EXPECT_EQ(tick_entity_rows(again, far).size(), 8u);
  kept_as_stored(again);
  again.close();
  TickHarness third(TickSetup{}, again);
  kept_as_stored(third);
}

// A chunk whose stored row does not read, served through the tick as its stand-in: the stand-in
// takes in none of the chunk's stored entities or fluid, and their rows, like the chunk's own,
// are byte for byte as stored after the saves and the stop.
TEST(TickSaving, ADamagedChunksStandInLeavesItsStoredEntitiesAndFluidWhereTheyAre) {
  const world::ChunkPos at{3, 0, 0};
  const std::string where = " WHERE domain = 'overworld' AND x = 3 AND y = 0 AND z = 0";
  for (const test::Harm how : test::kEveryHarm) {
    SCOPED_TRACE(test::harm_name(how));
    TickHarness h;
    std::optional<std::vector<std::uint8_t>> chunk_row, fluid_row;
    h.with_world([&](world::World& w) {
      std::vector<ostrel_core::fluid::Fluid> states(4096);
      states[5] = ostrel_core::fluid::Fluid::of(1, 27);
      ASSERT_TRUE(w.adopt_generated("overworld", at, ostrel_core::chunk::Chunk::filled(at, test::kStone),
                                    world::FluidLayer::from_blocks(states))
                      .has_value());
      ASSERT_EQ(w.save_dirty_within(std::chrono::seconds(5)).written, 1u);
      ASSERT_TRUE(w.unload("overworld", at));
      (void)w.take_arrived("overworld");
      const std::vector<ostrel_core::persist::entity_rows::ChunkEntities> stored{
          {at, {tick_mob(at), tick_mob(at)}}};
      ASSERT_TRUE(ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(w.db(), "overworld", stored)
                      .has_value());
      auto& db = w.db().connection();
      const auto good = test::blob_of(db, "SELECT data FROM chunks" + where);
      ASSERT_TRUE(good.has_value());
      ASSERT_TRUE(test::set_blob(db, "UPDATE chunks SET data = ?1" + where, test::harmed(*good, how, 2)));
      chunk_row = test::blob_of(db, "SELECT data FROM chunks" + where);
      fluid_row = test::blob_of(db, "SELECT data FROM chunk_fluid" + where);
    });
    ASSERT_TRUE(fluid_row.has_value());
    const auto entities = tick_entity_rows(h, at);
    ASSERT_EQ(entities.size(), 2u);

    auto reply = h.hub().request_chunk_at({}, "overworld", at, std::nullopt);
    ASSERT_TRUE(reply.has_value());
    for (std::uint64_t t = 1; t <= 80; ++t) h.tick(t);  // serving, arrivals, saves and unload looks
    auto served = reply->poll();
    ASSERT_TRUE(served.value.has_value());
    ASSERT_TRUE(*served.value);
    EXPECT_FALSE((*served.value)->solid);  // the air stand-in
    {
      auto pop = h.sim().world_side.population->read();
      ASSERT_TRUE(pop);
      EXPECT_FALSE((*pop)->is_loaded("overworld", at));
      EXPECT_EQ((*pop)->occupants("overworld"), 0u);
    }
    h.close();
    TickHarness again(TickSetup{}, h);
    EXPECT_EQ(tick_entity_rows(again, at), entities);
    again.with_world([&](world::World& w) {
      EXPECT_EQ(test::blob_of(w.db().connection(), "SELECT data FROM chunks" + where), chunk_row);
      EXPECT_EQ(test::blob_of(w.db().connection(), "SELECT data FROM chunk_fluid" + where), fluid_row);
    });
  }
}

// The database failing at every save the entities of a changed chunk, never taken in, that the
// world does not hold is named once; the chunk is saved, with nothing lost, once the database
// works again.
TEST(TickSaving, AChangedChunkNeverTakenInThatCannotBeSavedIsNamedOnceAndSavedLater) {
  TickHarness h;
  const world::ChunkPos far{5, 0, 0};
  h.with_world([&](world::World& w) {
    const std::vector<ostrel_core::persist::entity_rows::ChunkEntities> stored{{far, {tick_mob(far)}}};
    ASSERT_TRUE(ostrel_core::persist::entity_rows::save_chunk_entities_batch_in(w.db(), "overworld", stored)
                    .has_value());
  });
  if (auto pop = h.sim().world_side.population->write()) (*pop)->spawn(tick_mob(far));
  harness_exec(h, "ALTER TABLE entities RENAME TO entities_aside");
  test::plain_logs();
  test::LogLines logs;
  for (std::uint64_t t = 40; t <= 120; t += 40) h.tick(t);
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: could not save entities: "), 1);
  EXPECT_EQ(logs.count("ERROR"), 1);
  EXPECT_EQ(logs.count("works again"), 0);
  {
    // Put back live, the chunk still not taken in.
    auto pop = h.sim().world_side.population->read();
    ASSERT_TRUE(pop);
    EXPECT_EQ((*pop)->occupants("overworld"), 1u);
    EXPECT_FALSE((*pop)->is_loaded("overworld", far));
  }
  harness_exec(h, "ALTER TABLE entities_aside RENAME TO entities");
  h.tick(160);
  EXPECT_EQ(logs.count("saving entities works again after 3 failures"), 1);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities WHERE chunk_x = 5"), 2);
  h.close();
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities WHERE chunk_x = 5"), 2);
}

TEST(TickSaving, ALeaveHooksEditIsInTheWorldAfterShutdownAndReopen) {
  TickSetup setup;
  setup.mods = {
      {"mason",
       "game.register_on_player_leave(function(e) game.set_block({x = 4, y = 1, z = 4}, 'test:stone') "
       "end)"}};
  TickHarness h(std::move(setup));
  const auto ann = test::player(1);
  h.hub().ensure_inventory(ann);
  h.tick(0);
  h.close();
  TickHarness again(TickSetup{}, h);
  const auto cells = again.with_world([](world::World& w) {
    world::Generator air;
    auto got = w.block_cells("overworld", {4, 1, 4}, air);
    EXPECT_TRUE(got.has_value());
    return got ? *got : ostrel_core::block::Cells{};
  });
  EXPECT_EQ(cells[0], test::kStone);
  EXPECT_EQ(cells[26], test::kStone);
}

}  // namespace
}  // namespace ostrel_server::sim

namespace ostrel_server::sim {
namespace {

// Chunk requests are answered with the chunk's terrain, its fluid and its tint.
TEST(TickPipeline, ChunkRequestsAreAnsweredWithTerrainAndFluid) {
  TickHarness h;
  std::vector<transport::endpoint::ServedReceiver> replies;
  for (int z = 0; z < 3; ++z) {
    auto reply = h.hub().request_chunk_at({}, "overworld", {0, 0, z}, std::nullopt);
    ASSERT_TRUE(reply.has_value());
    replies.push_back(std::move(*reply));
  }
  // The serving budget is on the real clock: a slow machine may answer over a few ticks.
  std::vector<std::optional<std::optional<transport::endpoint::Served>>> got(replies.size());
  for (std::uint64_t n = 1; n <= 40 && std::ranges::any_of(got, [](const auto& g) { return !g; }); ++n) {
    h.tick(n);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!got[i]) got[i] = replies[i].poll().value;
    }
  }
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(g->has_value());
    const auto& served = **g;
    EXPECT_FALSE(served.bytes.empty());
    ASSERT_TRUE(served.fluid.has_value());
    EXPECT_EQ(served.fluid, (std::vector<std::uint8_t>{0}));  // dry: the one-byte empty form
    EXPECT_EQ(served.tint, (ostrel_core::proto::Rgb{128, 128, 128}));
  }
  EXPECT_TRUE(h.hub().take_chunk_requests(transport::endpoint::kChunkRequestCap).empty());
  EXPECT_EQ(h.state().serving.chunks, 0u);  // emptied at the tick's end
}

// The thread as start-up runs it: clients request chunks and log in new identities from other
// threads while it ticks; every request is answered, every identity is stored by the time the
// world is closed, and the ticks are counted.
TEST(TickStress, ChunkRequestsAndNewIdentitiesFromOtherThreadsWhileItTicks) {
  ostrel_core::test::TempDir dir;
  transport::endpoint::HubInit init;
  init.day_length = 400;
  init.time_of_day = 9;
  auto h = test::bare_handoff(dir.path(), std::move(init));
  auto hub = h.hub;
  auto control = h.control;
  std::thread simulation(simulation_body(std::move(h), tick_body()));

  constexpr int kRequesters = 3;
  constexpr int kRequests = 20;
  constexpr int kIdentities = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kRequesters; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        auto reply = hub->request_chunk_at({}, "overworld", {c, 0, i}, std::nullopt);
        if (!reply) continue;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
          auto p = reply->poll();
          if (p.value) {
            if (p.value->has_value()) ++answered;
            break;
          }
          if (std::chrono::steady_clock::now() > give_up) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  for (int i = 0; i < kIdentities; ++i) {
    const auto key = ostrel_core::test::TestKey::from_seed(static_cast<std::uint8_t>(10 + i));
    auto set = ostrel_core::identity::keyset::KeySet::create(key.key(), std::nullopt, 0);
    auto registry = hub->identities().lock_blocking();
    registry->insert(std::move(set));
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  for (auto& t : clients) t.join();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (control->ticks() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  control->request_stop();
  simulation.join();

  EXPECT_EQ(answered.load(), kRequesters * kRequests);
  EXPECT_GE(control->ticks(), 3u);
  auto db = test::open_test_db(dir.path());
  auto report = ostrel_core::session::store::load(db);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->identity_count, static_cast<std::size_t>(kIdentities));
  EXPECT_EQ(db.read_meta_i64("world_seed").value_or(std::nullopt),
            static_cast<std::int64_t>(test::kHandoffSeed));
}

// ---- A poisoned store in a periodic save -------------------------------------------------------

// A holder that fails while it holds the write lock, as a panicking thread would.
template <class Lock>
void poison_for_save(Lock& lock) {
  try {
    auto held = lock.write();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

constexpr ostrel_core::coords::ChunkPos kPoisonedSaveChunk{6, 0, 6};

// Something changed in every store: a generated chunk, a mod's key, a container, an online
// inventory, a live entity and a wet fluid layer, all at kPoisonedSaveChunk.
void change_every_store(TickHarness& h, std::optional<transport::endpoint::PlayerSlot>& online) {
  const auto ann = test::player(1);
  online.emplace(transport::endpoint::PlayerSlot::claim(h.sim().hub, ann, "ann"));
  h.tick(1);
  ASSERT_EQ(h.hub().give(ann, "player:main", std::nullopt,
                         ostrel_core::inventory::Stack{.material = test::kStone, .units = 3}),
            0u);
  h.sim().script_side.storage->set("m", "k", ostrel_core::storage::Value::number(1.0));
  ASSERT_TRUE(h.sim().script_side.containers->ensure("chest", 2));
  h.with_world([&](world::World& w) {
    world::Generator source;
    ASSERT_TRUE(w.chunk("overworld", kPoisonedSaveChunk, source).has_value());
    auto pop = h.sim().world_side.population->write();
    (*pop)->chunk_loaded("overworld", kPoisonedSaveChunk, {});
    ent::Entity mob;
    mob.transform.chunk = kPoisonedSaveChunk;
    mob.transform.local = {1.0f, 1.0f, 1.0f};
    mob.source = "zoo";
    (*pop)->spawn(std::move(mob));
    auto ponds = h.sim().world_side.ponds->write();
    std::vector<ostrel_core::fluid::Fluid> blocks(ostrel_core::fluid::layer::kBlocks);
    blocks[0] = ostrel_core::fluid::Fluid::of(1, 27);
    (*ponds)
        ->of("overworld")
        .chunk_loaded(kPoisonedSaveChunk, ostrel_core::fluid::layer::FluidLayer::from_blocks(blocks),
                      "overworld", w);
    (*ponds)->of("overworld").mark_dirty(kPoisonedSaveChunk);
  });
}

// The store behind a poisoned lock is skipped with one line however many saves meet it; every
// other store is written.
TEST(TickSaves, APoisonedEntityOrFluidLockSkipsThatStoreAndTheRestIsSaved) {
  struct Case {
    const char* lock;
    bool entities;  // the entity lock is poisoned; else the fluid lock
    const char* line;
  };
  const Case cases[] = {
      {"entity lock", true, "ERROR ostrel_server::sim: entities were not saved: the entity lock is poisoned"},
      {"fluid lock", false, "ERROR ostrel_server::sim: fluid was not saved: the fluid lock is poisoned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    TickHarness h;
    std::optional<transport::endpoint::PlayerSlot> online;
    change_every_store(h, online);
    if (c.entities) {
      poison_for_save(*h.sim().world_side.population);
    } else {
      poison_for_save(*h.sim().world_side.ponds);
    }
    test::plain_logs();
    test::LogLines logs;
    for (int n = 0; n < 3; ++n) h.with_world([&](world::World& w) { save(h.sim(), h.state(), w); });
    EXPECT_EQ(logs.count(c.line), 1);
    EXPECT_EQ(logs.count("ERROR"), 1);
    EXPECT_EQ(h.count_rows("SELECT count(*) FROM chunks WHERE x = 6 AND y = 0 AND z = 6"), 1);
    EXPECT_EQ(h.count_rows("SELECT count(*) FROM mod_storage WHERE mod_id = 'm' AND key = 'k'"), 1);
    EXPECT_EQ(h.count_rows("SELECT count(*) FROM containers WHERE name = 'chest'"), 1);
    EXPECT_EQ(h.count_rows("SELECT count(*) FROM players"), 1);
    EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities WHERE chunk_x = 6"), c.entities ? 0 : 1);
    EXPECT_EQ(h.count_rows("SELECT count(*) FROM chunk_fluid WHERE x = 6"), c.entities ? 1 : 0);
  }
}

// The entity and fluid steps called on their own meet the poisoned lock themselves.
TEST(TickSaves, TheEntityAndFluidStepsNameTheirPoisonedLockOnce) {
  TickHarness h;
  std::optional<transport::endpoint::PlayerSlot> online;
  change_every_store(h, online);
  poison_for_save(*h.sim().world_side.population);
  poison_for_save(*h.sim().world_side.ponds);
  test::plain_logs();
  test::LogLines logs;
  h.with_world([&](world::World& w) {
    for (int n = 0; n < 3; ++n) {
      save_entities(h.sim().world_side, w, {});
      save_fluid(h.sim().world_side, w);
    }
  });
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: entities were not saved: the entity lock is poisoned"), 1);
  EXPECT_EQ(logs.count("ERROR ostrel_server::sim: fluid was not saved: the fluid lock is poisoned"), 1);
  EXPECT_EQ(logs.count("ERROR"), 2);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM entities"), 0);
  EXPECT_EQ(h.count_rows("SELECT count(*) FROM chunk_fluid"), 0);
}

}  // namespace
}  // namespace ostrel_server::sim
