// The generation worker pool: the worker count, start and its refusals, submitting, results,
// faults carried to every worker, busy time and the pool after its workers ended.

#include "worldgen/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include "detgen/buffer/chunk_buffer.hpp"
#include "support/log_capture.hpp"
#include "support/stall.hpp"
#include "support/test_world.hpp"
#include "worldgen_fixture.hpp"

namespace ostrel_server::worldgen {
namespace {

using ostrel_core::chunk::Chunk;
using ostrel_core::material::kAir;
using test::collect;
using test::Mods;

// The material the mod below gets for its one block, as the expected chunks show.
constexpr std::uint16_t kStone = 2;
// Fills whole chunks with a single block, so one comparison tells whether the mod's generator ran:
// stone if it did, air if it did not.
const std::string kStoneMod =
    "local stone = game.register_block({id = 'stone'})\n"
    "game.register_on_generate(function(buf) buf:fill_all(stone) end)\n";

// A count may have white space around it, the wide U+3000 included, and one plus sign; it is then
// held between 1 and 16. Anything else falls back to half the processors, held between 1 and 4: 7
// gives 3, 64 gives 4, and 1 gives 1 rather than 0. With the processors unknown too, the answer is
// 1.
TEST(WorkerCount, FromTheVariableOrTheProcessors) {
  struct Case {
    std::optional<std::string_view> env;
    std::optional<long> processors;
    std::size_t want;
  };
  const Case cases[] = {
      {"8", 8, 8},
      {" 12 ", 8, 12},
      {"+3", 8, 3},
      {"40", 8, 16},
      {"0", 8, 0},
      {"\u3000"
       "5\t",
       8, 5},
      // Not a count: the processor rule.
      {"-2", 1, 1},
      {"+", 6, 3},
      {"", 16, 4},
      {"two", 1, 1},
      {"18446744073709551616", 6, 3},
      {"3x", 16, 4},
      {std::nullopt, 4, 2},
      {std::nullopt, 5, 2},
      {std::nullopt, 7, 3},
      {std::nullopt, 64, 4},
      {std::nullopt, std::nullopt, 1},
      {"++3", 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? std::string(*c.env) : "unset");
    EXPECT_EQ(worker_count_from(c.env, c.processors), c.want);
  }
  // The largest 64-bit value still reads as a count and is capped at 16, where the processor rule
  // would give 1. One more, in the table above, overflows and takes the processor rule: 6
  // processors give 3.
  EXPECT_EQ(worker_count_from("18446744073709551615", 1), 16u);
}

// A request for no workers still gives one, and the cap on jobs in flight is twice the workers: 2
// for one, 6 for three.
TEST(PoolStart, ZeroRunsOneWorkerAndThreadsAreNamed) {
  Mods mods({{"terrain", kStoneMod}});
  // The mutex and the set are declared before the pools, so they outlive the worker threads whose
  // setup refers to them.
  std::mutex mu;
  std::set<std::string> names;
  StartOptions options;
  // Runs on the worker's own thread, which is why pthread_self() gives the worker's name. Several
  // workers may be here at once, hence the lock.
  options.thread_setup = [&](std::size_t) {
    // Linux limits a thread name to 16 bytes with its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    names.insert(name);
  };
  ostrel_server::test::LogLines logs;
  auto pool = Pool::start(mods.spec(), 0, options);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->workers(), 1u);
  EXPECT_EQ(pool->cap(), 2u);
  EXPECT_EQ(logs.count("terrain generates off the tick"), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(names, std::set<std::string>{"worldgen-0"});
    // The first pool is still alive, so its name is cleared to let the next check see the second
    // pool's threads alone.
    names.clear();
  }
  auto three = Pool::start(mods.spec(), 3, options);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->cap(), 6u);
  std::lock_guard lock(mu);
  EXPECT_EQ(names, (std::set<std::string>{"worldgen-0", "worldgen-1", "worldgen-2"}));
}

// Each worker loads the mods for itself, and materials are plain numbers, so a worker that
// registered them in another order would write chunks the tick reads as other blocks. Reversing
// twelve names keeps the count equal and changes the order alone.
TEST(PoolStart, AWorkerWithAnotherBlockOrderRefuses) {
  std::string blocks;
  for (int i = 0; i < 12; ++i) blocks += "game.register_block({id = 'b" + std::to_string(i) + "'})\n";
  Mods mods({{"many", blocks}});
  auto spec = mods.spec();
  ASSERT_EQ(spec.blocks.size(), 12u);
  std::reverse(spec.blocks.begin(), spec.blocks.end());
  auto pool = Pool::start(spec, 2);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, PoolErrorKind::Refused);
  // Both workers meet the same mismatch, so either may be the one named.
  EXPECT_LT(pool.error().worker, 2u);
  EXPECT_EQ(pool.error().reason, "registered 12 materials where the tick registered 12, or in another order");
  EXPECT_EQ(pool.error().message(),
            fmt::format("generation worker {} refused to start: registered 12 materials where the tick "
                        "registered 12, or in another order",
                        pool.error().worker));

  // Now the counts differ as well: the worker still registers 12 against a list of 11.
  spec.blocks.pop_back();
  auto fewer = Pool::start(spec, 1);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().reason,
            "registered 12 materials where the tick registered 11, or in another order");
}

// The path is extended by a directory that does not exist. Only the start of the reason is
// compared, as the rest depends on the path and the system's own text.
TEST(PoolStart, AMissingModsDirectoryRefusesWithTheHostsText) {
  Mods mods({});
  auto spec = mods.spec();
  spec.mods_dir /= "gone";
  auto pool = Pool::start(spec, 1);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().worker, 0u);
  EXPECT_TRUE(pool.error().reason.starts_with("could not load the mods: could not read mods from"))
      << pool.error().reason;
}

// Saved maps are installed in each worker's engine under the memory limit, and one that does not
// fit must stop the start with a message naming it. The spec grows from step to step: one map that
// fits, then one too large, then two too large.
TEST(PoolStart, ASavedMapThatCannotBeInstalledRefusesTheStart) {
  Mods mods({{"terrain", kStoneMod}});
  auto spec = mods.spec();
  // The limit equals what the large map needs by itself, which leaves no room for anything else in
  // the engine.
  spec.memory_limit = 8u << 20;
  auto small = ostrel_core::detgen::map::Map::create(4, 16, 0, 0);
  auto huge = ostrel_core::detgen::map::Map::create(1024, 16, 0, 0);  // 8 MiB with its snapshot room
  ASSERT_TRUE(small && huge);
  spec.maps.push_back({"terrain", "small", std::move(*small)});
  auto fits = Pool::start(spec, 1);
  ASSERT_TRUE(fits) << fits.error().message();
  // Copied, not moved, because the same map is added once more below under another name.
  spec.maps.push_back({"terrain", "huge", *huge});
  auto pool = Pool::start(spec, 1);
  ASSERT_FALSE(pool);
  // Which map, of how many.
  const std::string one = pool.error().message();
  EXPECT_TRUE(
      one.starts_with("generation worker 0 refused to start: could not install 1 of the 2 maps: the map "
                      "`huge` of mod `terrain`: "))
      << one;
  // The semicolon separates failures, so with a single failure there must be none.
  EXPECT_EQ(one.find("; "), std::string::npos) << one;

  // Every map that failed is named, in order, each with its reason.
  spec.maps.push_back({"other", "vast", std::move(*huge)});
  // Installing goes on past the first failure: both large maps are reported, in the order of the
  // list.
  auto again = Pool::start(spec, 1);
  ASSERT_FALSE(again);
  const std::string two = again.error().message();
  EXPECT_TRUE(
      two.starts_with("generation worker 0 refused to start: could not install 2 of the 3 maps: the map "
                      "`huge` of mod `terrain`: "))
      << two;
  const auto second = two.find("; the map `vast` of mod `other`: ");
  ASSERT_NE(second, std::string::npos) << two;
  // Text must follow the second map's name, so its reason is given too and not only the first
  // one's.
  EXPECT_GT(two.size(), second + std::string_view("; the map `vast` of mod `other`: ").size()) << two;
  EXPECT_EQ(two.find("small"), std::string::npos) << two;
}

// The start has to notice a worker that ends without a word, whichever index it has, instead of
// waiting for its report or running on with the other two.
TEST(PoolStart, AWorkerThatDiesBeforeReportingRefusesTheStartAmongHealthyOnes) {
  Mods mods({{"terrain", kStoneMod}});
  const auto spec = mods.spec();
  for (const std::size_t sick : {0, 1, 2}) {
    SCOPED_TRACE(sick);
    StartOptions options;
    // Puts only the chosen worker's thread in the flush-to-zero mode, which that worker logs
    // before it ends.
    options.thread_setup = [sick](std::size_t i) {
      if (i == sick) test::flush_subnormals();
    };
    ostrel_server::test::LogLines logs;
    auto pool = Pool::start(spec, 3, options);
    ASSERT_FALSE(pool);
    // A worker that ended silently cannot say which one it was, so the error holds the marker
    // value. It is the largest 64-bit number, and the message prints it as it is.
    EXPECT_EQ(pool.error().worker, PoolError::kNoWorker);
    EXPECT_EQ(pool.error().message(),
              "generation worker 18446744073709551615 refused to start: a worker exited before reporting");
    EXPECT_EQ(logs.count("flush-to-zero"), 1);
  }
}

// A job is known by its domain and position together. Numbers start at 0 and are used up by
// accepted jobs here: the duplicate leaves the next number at 1, and the refusal at the cap leaves
// it at 2.
TEST(PoolSubmit, DuplicatesAndAFullPoolAreRefusedWithoutUsingANumber) {
  Mods mods({{"terrain", kStoneMod}});
  auto pool = Pool::start(mods.spec(), 1);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->submit("overworld", {0, 0, 0}, 7));
  EXPECT_FALSE(pool->submit("overworld", {0, 0, 0}, 7));
  EXPECT_EQ(pool->next_job(), 1u);
  EXPECT_TRUE(pool->is_generating("overworld", {0, 0, 0}));
  EXPECT_FALSE(pool->is_generating("my_mod:attic", {0, 0, 0}));
  EXPECT_TRUE(pool->submit("my_mod:attic", {0, 0, 0}, 7));  // another domain, same position
  EXPECT_FALSE(pool->submit("overworld", {5, 0, 0}, 7));    // cap 2 reached
  EXPECT_EQ(pool->next_job(), 2u);
  // Jobs count as in flight until their results are collected, even if the worker is already done.
  // The cap check above therefore does not depend on the worker's speed.
  EXPECT_EQ(pool->in_flight(), 2u);

  auto done = collect(*pool, 2);
  ASSERT_EQ(done.size(), 2u);
  // Sorted by job number, so the checks below do not rely on the order of arrival.
  std::sort(done.begin(), done.end(), [](const Done& a, const Done& b) { return a.number < b.number; });
  EXPECT_EQ(done[0].domain, "overworld");
  EXPECT_EQ(done[0].chunk, Chunk::filled({0, 0, 0}, kStone));
  EXPECT_FALSE(done[0].stand_in);
  EXPECT_FALSE(done[0].chain.empty());
  EXPECT_EQ(done[0].tint, world::kDefaultTint);
  EXPECT_EQ(done[1].domain, "my_mod:attic");
  // The same mod is loaded, but its generator does not fill this domain, so the chunk stays air.
  EXPECT_EQ(done[1].chunk, Chunk::filled({0, 0, 0}, kAir));
  EXPECT_EQ(pool->in_flight(), 0u);
  EXPECT_FALSE(pool->is_generating("overworld", {0, 0, 0}));
  EXPECT_TRUE(pool->finished().empty());
  // Collecting the results frees their places in flight but keeps their times.
  EXPECT_EQ(pool->times().size(), 2u);
}

// Runs 65 jobs, one more than the window holds, so the oldest time has to drop out.
TEST(PoolFinished, TheWindowKeepsTheLast64Times) {
  Mods mods({{"terrain", kStoneMod}});
  auto pool = Pool::start(mods.spec(), 2);
  ASSERT_TRUE(pool);
  std::size_t got = 0;
  // Two workers allow four jobs in flight. Once a submit is refused, collecting one result makes
  // room and the same position is tried again.
  for (int i = 0; i < 65; ++i) {
    while (!pool->submit("overworld", {i, 0, 0}, 7)) got += collect(*pool, 1).size();
  }
  // Collects whatever is still in flight, so that all 65 results have been counted.
  got += collect(*pool, 65 - got).size();
  EXPECT_EQ(got, 65u);
  EXPECT_EQ(pool->times().size(), Pool::kTimesWindow);
}

// Faults are handed over before any job is submitted, and each job that follows must leave the mod
// out, whichever worker takes it.
TEST(PoolFault, FaultsReachEveryWorkerAndNewOnesAreLogged) {
  Mods mods({{"terrain", kStoneMod}});
  auto pool = Pool::start(mods.spec(), 2);
  ASSERT_TRUE(pool);
  ostrel_server::test::LogLines logs;
  const std::vector<std::string> ids{"terrain", "ghost"};
  pool->fault(ids);
  pool->fault(ids);
  // Two lines for two ids, not four: the second call brings nothing new. An id that belongs to no
  // loaded mod is logged as well.
  EXPECT_EQ(logs.count("mod disabled in every generation worker"), 2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool->submit("overworld", {i, 0, 0}, 7));
  for (const Done& d : collect(*pool, 2)) {
    EXPECT_EQ(d.chunk, Chunk::filled(d.pos, kAir));
    EXPECT_TRUE(d.newly_faulted.empty());  // faulted by the pool, not during the job
  }
}

// An error in one generator discards the whole chunk, the stone of the healthy mod included, and
// air stands in. The tint is still worked out, so 0.5 from the terrain mod arrives as 64.
TEST(PoolResults, AFailedGenerationIsAStandInAndNamesTheNewlyFaultedMod) {
  Mods mods({{"terrain", kStoneMod + "game.register_chunk_tint(function() return 0.5, 0.5, 0.5 end)"},
             {"shaky",
              "game.register_on_generate(function(buf, pos) if pos.x == 0 then error('cracked') end end)"}});
  auto pool = Pool::start(mods.spec(), 1);
  ASSERT_TRUE(pool);
  ostrel_core::test::LogCapture logs;
  ASSERT_TRUE(pool->submit("overworld", {0, 0, 0}, 7));
  auto first = collect(*pool, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].stand_in);
  EXPECT_EQ(first[0].chunk, Chunk::filled({0, 0, 0}, kAir));
  EXPECT_TRUE(first[0].fluid.empty());
  // The worker reports the mod it has just faulted; it is up to the pool's owner to pass that on,
  // as done further down.
  EXPECT_EQ(first[0].newly_faulted, std::vector<std::string>{"shaky"});
  EXPECT_EQ(first[0].tint, (world::Tint{64, 64, 64}));  // the mods' looks all the same
  const auto failed =
      logs.containing("chunk generation failed, falling back to air: mod `shaky` errored in on_generate");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" ERROR "), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("pos=ChunkPos { x: 0, y: 0, z: 0 }"), std::string::npos) << failed[0];

  // The owner carries the fault; the next chunk is the other mod's alone.
  pool->fault(first[0].newly_faulted);
  // The same position on purpose: x is 0 again, so the generator would fail again if it still ran.
  // It can be submitted because the first result has been collected.
  ASSERT_TRUE(pool->submit("overworld", {0, 0, 0}, 7));
  auto second = collect(*pool, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].stand_in);
  EXPECT_EQ(second[0].chunk, Chunk::filled({0, 0, 0}, kStone));
  EXPECT_TRUE(second[0].newly_faulted.empty());
}

// The watchdog stopping a generator is the engine's failure, not the mod's: the job goes back to
// the next free worker, the chunk is stored only once made, and a second stop on the same chunk
// disables the mod, with a line. Each worker's engine runs on a clock of its own, which `stall()`
// moves 31 s while stalls are left.
TEST(PoolResults, AGeneratorTheWatchdogStopsIsMadeAgainAndDisabledOnlyOnItsSecondStop) {
  // The job may move between the two workers, so the checks look at the outcome and not at who
  // made the chunk. Every case has at least one stop and therefore exactly one line about making
  // the chunk again.
  for (const ostrel_server::test::StallCase& c : ostrel_server::test::kStallCases) {
    SCOPED_TRACE(c.name);
    Mods mods({{"terrain", kStoneMod}, {"slow", "game.register_on_generate(function() stall() end)"}});
    // Shared by both engines, so the number of stalls is spent across the attempts, whichever
    // worker makes them.
    std::atomic<int> left{c.stalls};
    // With a clock for each engine, a stall in one does not push the other past its time limit.
    std::array<ostrel_core::clock::ManualClock, 2> clocks;
    std::array<ostrel_server::test::Stall, 2> stalls{ostrel_server::test::Stall{&clocks[0], &left},
                                                     ostrel_server::test::Stall{&clocks[1], &left}};
    StartOptions options;
    // The mod's script calls stall(), so the function has to be in place in each engine before a
    // job runs.
    options.engine_setup = [&](std::size_t i, ostrel_core::script::lua_vm::LuaVm& vm) {
      ostrel_server::test::give_stall(vm, "slow", stalls[i]);
    };
    ostrel_core::test::LogCapture logs;
    auto pool = Pool::start(mods.spec(), 2, options);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->submit("overworld", {0, 0, 0}, 7));
    auto done = collect(*pool, 1);
    ASSERT_EQ(done.size(), 1u);
    // The job keeps its number when it goes back, and its owner sees one result however many
    // attempts it took.
    EXPECT_EQ(done[0].number, 0u);
    EXPECT_EQ(done[0].stand_in, c.disabled);
    EXPECT_EQ(done[0].chunk, Chunk::filled({0, 0, 0}, c.disabled ? kAir : kStone));
    EXPECT_EQ(done[0].newly_faulted,
              c.disabled ? std::vector<std::string>{"slow"} : std::vector<std::string>{});
    EXPECT_EQ(logs.containing("the script watchdog stopped a generator; the chunk is made again").size(), 1u);
    EXPECT_EQ(
        logs.containing("disabling mod after the script watchdog stopped its generator twice on the same "
                        "chunk")
            .size(),
        c.disabled ? 1u : 0u);
    // Going back to the queue must not count the job twice, or a place would stay taken after the
    // result is collected.
    EXPECT_EQ(pool->in_flight(), 0u);
  }
}

// A clock that moves 5 ms on every reading, so that every job takes 5 ms.
class StridingClock final : public ostrel_core::clock::Clock {
 public:
  // Reading n gives 5n ms, so two readings in a row are 5 ms apart. The step is atomic, as the
  // pool's threads may read the clock together.
  ostrel_core::clock::Instant now() const override {
    return ostrel_core::clock::Instant(std::chrono::milliseconds(5 * ++readings_));
  }
  // Returns at once, because no real time has to pass.
  void sleep_until(ostrel_core::clock::Instant) const override {}
  std::optional<std::chrono::steady_clock::time_point> on_steady(ostrel_core::clock::Instant) const override {
    return std::nullopt;
  }
  ostrel_core::clock::StepWatch on_step(std::function<void()>) const override { return {}; }

 private:
  // Mutable because now() is const yet has to count its calls.
  mutable std::atomic<std::int64_t> readings_{0};
};

TEST(PoolBusy, SumsTheFinishedJobs) {
  Mods mods({{"terrain", kStoneMod}});
  StartOptions options;
  options.clock = std::make_shared<StridingClock>();
  auto pool = Pool::start(mods.spec(), 1, options);  // one worker: its two readings are a job's own
  ASSERT_TRUE(pool);
  // The instant is passed in, so asking for the busy time takes no reading from the striding
  // clock.
  const auto at = ostrel_core::clock::Instant(std::chrono::hours(1));
  EXPECT_EQ(pool->busy(at), ostrel_core::clock::Duration{});
  std::vector<Done> done;
  // One job at a time, collected before the next, so no job is running when the total is read.
  // Three jobs of 5 ms give 15 ms.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool->submit("overworld", {i, 0, 0}, 7));
    for (Done& d : collect(*pool, 1)) done.push_back(std::move(d));
  }
  ASSERT_EQ(done.size(), 3u);
  for (const Done& d : done) EXPECT_EQ(d.elapsed, std::chrono::milliseconds(5));
  EXPECT_EQ(pool->busy(at), std::chrono::milliseconds(15));
  // The window holds microseconds, so 5 ms appears as 5,000.
  EXPECT_EQ(pool->times(), (std::deque<std::uint64_t>{5000, 5000, 5000}));
}

// With every worker gone, a submit must fail at once and leave nothing in flight, as no result
// could come to clear it. The caller then knows to generate the chunk itself.
TEST(PoolStopped, EverySubmitAfterTheWorkersEndedIsRefusedAndLogged) {
  Mods mods({{"terrain", kStoneMod}});
  StartOptions options;
  // Throws on both workers before a job has been submitted, so each thread ends after a successful
  // start.
  options.before_job = [](std::size_t) { throw std::runtime_error("worker lost"); };
  ostrel_server::test::LogLines logs;
  auto pool = Pool::start(mods.spec(), 2, options);
  ASSERT_TRUE(pool);
  // Waits for both threads to end; a submit made earlier could still find a worker to take it.
  ASSERT_TRUE(test::wait_all_stopped(*pool));
  EXPECT_EQ(logs.count("generation worker panicked: worker lost"), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(pool->submit("overworld", {0, 0, 0}, 7));
    // Unlike a duplicate or a full pool, this refusal does use up a number, so the next one goes
    // to 1 and then 2.
    EXPECT_EQ(pool->next_job(), static_cast<std::uint64_t>(i + 1));
  }
  // One line for each refused submit, not one for the pool.
  EXPECT_EQ(logs.count("every generation worker has stopped; generating on the tick"), 2);
  EXPECT_EQ(pool->in_flight(), 0u);
}

}  // namespace
}  // namespace ostrel_server::worldgen
