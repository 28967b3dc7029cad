// The generation worker: the guarded step over an engine that fails or panics, the fault
// bookkeeping, the floating-point check, and when a worker ends.

#include "worldgen/worker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "script/budget.hpp"
#include "support/test_world.hpp"
#include "worldgen_fixture.hpp"

namespace ostrel_server::worldgen {
namespace {

using ostrel_core::chunk::Chunk;
using ostrel_core::script::lua_vm::GeneratedChunk;
using ostrel_core::script::vm::ScriptError;

// An engine whose each operation answers, fails or throws as told.
struct FakeEngine {
  // Only generate_chunk looks for Stop. In act it matches neither test and falls through to the
  // value, so setting it on tint or fog would simply answer.
  enum class Do { Answer, Fail, Throw, Stop };  // Stop: the watchdog stops the generator
  Do generate = Do::Answer, tint = Do::Answer, fog = Do::Answer;
  std::vector<std::string> faulted;
  std::vector<ostrel_core::script::lua_vm::Attempt> attempts;

  // Fail comes back as an error value while Throw leaves as a C++ exception, so a test can drive
  // the two paths through generate separately.
  template <class T>
  std::expected<T, ScriptError> act(Do what, T value) {
    if (what == Do::Throw) throw std::runtime_error("host fault");
    if (what == Do::Fail) return std::unexpected(ScriptError::runtime("m", "on_generate", "boom"));
    return value;
  }
  std::expected<GeneratedChunk, ScriptError> generate_chunk(std::string_view, std::uint64_t, ChunkPos pos,
                                                            ostrel_core::material::MaterialId,
                                                            ostrel_core::script::lua_vm::Attempt attempt) {
    // Recorded before the outcome is chosen, so tries that stop, fail or throw are listed too.
    attempts.push_back(attempt);
    // This error differs from the one for Fail only in its message, which is all that generate has
    // to tell a watchdog stop from an ordinary failure.
    if (generate == Do::Stop) {
      return std::unexpected(
          ScriptError::runtime("m", "on_generate", ostrel_core::script::budget::kOwnWatchdogMessage));
    }
    // The chunk is filled with 2, not 0, so an engine answer can't be confused with the air
    // fallback.
    return act(generate, GeneratedChunk{Chunk::filled(pos, 2), {}});
  }
  std::expected<world::Tint, ScriptError> chunk_tint(std::string_view, std::uint64_t, ChunkPos) {
    return act(tint, world::Tint{1, 2, 3});
  }
  std::expected<std::optional<ostrel_core::proto::ChunkFog>, ScriptError> chunk_fog(std::string_view,
                                                                                    std::uint64_t, ChunkPos) {
    return act(fog, std::optional(ostrel_core::proto::ChunkFog{{4, 5, 6}, 7, 8, 9}));
  }
  // Keeps call order and duplicates, so faulting the same id twice would show up in the list.
  void fault(std::string_view id) { faulted.emplace_back(id); }
};

TEST(WorkerGenerate, FailuresAndPanicsGiveTheirFallbacks) {
  using Do = FakeEngine::Do;
  // Must equal the value chunk_fog answers with above, since the cases compare against it.
  const ostrel_core::proto::ChunkFog fog{{4, 5, 6}, 7, 8, 9};
  struct Case {
    const char* name;
    Do generate, tint, fog;
    bool stand_in;
    world::Tint want_tint;
    bool want_fog;
    const char* log;
  };
  // A returned error costs only its own part: a failed generation still keeps tint and fog, and a
  // failed tint or fog keeps the chunk and logs nothing. A throw from any of the three discards
  // everything. In "fog panics" the engine has a chunk of 2 and tint {1, 2, 3} to give, yet the
  // result is air, the default tint and no fog.
  const Case cases[] = {
      {"all answer", Do::Answer, Do::Answer, Do::Answer, false, {1, 2, 3}, true, nullptr},
      {"generation fails",
       Do::Fail,
       Do::Answer,
       Do::Answer,
       true,
       {1, 2, 3},
       true,
       "chunk generation failed, falling back to air: mod `m` errored in on_generate"},
      {"tint fails", Do::Answer, Do::Fail, Do::Answer, false, world::kDefaultTint, true, nullptr},
      {"fog fails", Do::Answer, Do::Answer, Do::Fail, false, {1, 2, 3}, false, nullptr},
      {"tint panics", Do::Answer, Do::Throw, Do::Answer, true, world::kDefaultTint, false,
       "generation panicked; the chunk is air"},
      {"fog panics", Do::Answer, Do::Answer, Do::Throw, true, world::kDefaultTint, false,
       "generation panicked; the chunk is air"},
      {"generation panics", Do::Throw, Do::Answer, Do::Answer, true, world::kDefaultTint, false,
       "generation panicked; the chunk is air"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position: generate, tint, fog, then the two recording vectors. Reordering the
    // fields of FakeEngine would silently swap the outcomes.
    FakeEngine vm{c.generate, c.tint, c.fog, {}, {}};
    ostrel_server::test::LogLines logs;
    const Job job{"overworld", {1, 2, 3}, 7, 0};
    Generation g = generate(vm, job);
    EXPECT_EQ(g.stand_in, c.stand_in);
    EXPECT_EQ(g.chunk, Chunk::filled(job.pos, c.stand_in ? 0 : 2));
    EXPECT_TRUE(g.fluid.empty());
    EXPECT_EQ(g.tint, c.want_tint);
    EXPECT_EQ(g.fog, c.want_fog ? std::optional(fog) : std::nullopt);
    if (c.log != nullptr) {
      EXPECT_EQ(logs.count(c.log), 1);
      // Together with the count above, this shows that the expected message is the sole error
      // logged.
      EXPECT_EQ(logs.count("ERROR"), 1);
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

// A generator the watchdog stopped: on the job's first try nothing is made and the job is to run
// again; on its second the stop is a failure like any other.
TEST(WorkerGenerate, AWatchdogStopOnAJobsFirstTryAsksForItAgain) {
  using ostrel_core::script::lua_vm::Attempt;
  using Do = FakeEngine::Do;
  FakeEngine vm{Do::Stop, Do::Answer, Do::Answer, {}, {}};
  ostrel_server::test::LogLines logs;
  Job job{"overworld", {1, 2, 3}, 7, 0};
  const Generation first = generate(vm, job);
  EXPECT_TRUE(first.again);
  EXPECT_TRUE(logs.lines().empty());  // nothing failed yet
  // The test stands in for whoever queues the job again; generate takes a const job in the cases
  // above and reports the wish only through its result.
  job.again = true;
  const Generation second = generate(vm, job);
  EXPECT_FALSE(second.again);
  EXPECT_TRUE(second.stand_in);
  // Tint is still asked of the engine after the second stop, just as after a plain failure.
  EXPECT_EQ(second.tint, (world::Tint{1, 2, 3}));
  EXPECT_EQ(logs.count("chunk generation failed, falling back to air"), 1);
  // The job's flag selects the attempt passed to the engine, and two entries for two calls show
  // that generate doesn't retry by itself.
  EXPECT_EQ(vm.attempts, (std::vector<Attempt>{Attempt::First, Attempt::Again}));
}

TEST(WorkerFaults, CatchingUpComparesSetsNotCounts) {
  FakeEngine vm;
  std::set<std::string, std::less<>> copy;
  catch_up_faults(vm, {}, copy);
  EXPECT_TRUE(vm.faulted.empty());
  catch_up_faults(vm, {"a"}, copy);
  EXPECT_EQ(vm.faulted, std::vector<std::string>{"a"});
  // The worker faulted "b" on its own; the pool then disabled "c": as many ids on each side.
  copy = {"a", "b"};
  // Both sides hold two ids, so comparing sizes would find nothing to do. By membership, "a" is
  // already in the copy and is skipped, while "c" is missing, so it is faulted and added. "b"
  // stays in the copy although the pool doesn't list it.
  catch_up_faults(vm, {"a", "c"}, copy);
  EXPECT_EQ(vm.faulted, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(copy, (std::set<std::string, std::less<>>{"a", "b", "c"}));
  // The copy now has three ids against two, but none is missing from it, so the engine isn't
  // called again.
  catch_up_faults(vm, {"a", "c"}, copy);
  EXPECT_EQ(vm.faulted.size(), 2u);
}

TEST(WorkerFaults, NewlyFaultedHoldsOnlyNewFaults) {
  // The first set is what was known before, the second what is faulted now; the result is the
  // second without the first, in set order.
  EXPECT_EQ(newly_faulted({"a", "c"}, {"a", "b", "c", "d"}), (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(newly_faulted({"a"}, {"a"}).empty());
  EXPECT_TRUE(newly_faulted({}, {}).empty());
}

// Runs `body` on a thread that flushes subnormals.
template <class F>
void on_flushing_thread(F body) {
  // The floating-point mode belongs to a thread, so a separate one keeps the change away from the
  // other tests. An exception leaving the body would end the process, so the body has to catch its
  // own.
  std::thread t([&] {
    test::flush_subnormals();
    body();
  });
  t.join();
}

// A worker's inputs over fresh channels; the test keeps the other ends.
struct Rig {
  channel::Receiver<Done> results;
  channel::Receiver<Report> reports;
  channel::Sender<Job> jobs;
  WorkerInputs in;

  static Rig make(WorkerSpec spec) {
    auto [job_tx, job_rx] = channel::make<Job>();
    auto [done_tx, done_rx] = channel::make<Done>();
    auto [report_tx, report_rx] = channel::make<Report>();
    // Taken before job_rx is moved into the shared mutex below, after which the local receiver is
    // no longer usable.
    channel::Requeue<Job> again = job_rx.requeue();
    WorkerInputs in{0,
                    std::move(spec),
                    std::make_shared<ostrel_core::sync::Mutex<channel::Receiver<Job>>>(std::move(job_rx)),
                    std::move(done_tx),
                    std::make_shared<ostrel_core::sync::RwLock<std::set<std::string, std::less<>>>>(),
                    std::move(report_tx),
                    std::make_shared<ostrel_core::sync::Mutex<Busy>>(),
                    std::make_shared<ostrel_core::clock::ManualClock>(),
                    {},
                    std::move(again),
                    {}};
    return Rig{std::move(done_rx), std::move(report_rx), std::move(job_tx), std::move(in)};
  }
};

TEST(WorkerStart, AFlushingThreadPanicsWithoutAReport) {
  test::Mods mods({});
  Rig rig = Rig::make(mods.spec());
  // The message is carried out of the lambda as text because the exception must be caught on the
  // thread that threw it.
  std::optional<std::string> panic;
  on_flushing_thread([&] {
    try {
      run_worker(rig.in);
    } catch (const WorkerPanic& e) {
      panic = e.what();
    }
  });
  ASSERT_TRUE(panic);
  // The smallest normal f32 has the bits 0x00800000; half of it is subnormal, 0x00400000, and
  // flushing turns that into zero.
  EXPECT_TRUE(
      panic->starts_with("this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the "
                         "smallest normal f32 gave 0x00000000, expected 0x00400000."))
      << *panic;
  // Drops the report sender held in the inputs, so recv sees a closed channel instead of waiting
  // for a report.
  rig.in = WorkerInputs{};
  EXPECT_FALSE(rig.reports.recv().has_value());  // closed without a report
}

TEST(WorkerLoop, ReportsThenAnswersEachJobAndEndsWhenTheJobsStop) {
  test::Mods mods({{"terrain",
                    "local s = game.register_block({id = 'stone'})\n"
                    "game.register_on_generate(function(buf) buf:fill_all(s) end)"}});
  Rig rig = Rig::make(mods.spec());
  // Queuing everything beforehand lets run_worker run on the test's own thread and return by
  // itself, so try_recv is enough afterwards.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.jobs.send(Job{"overworld", {i, 0, 0}, 7, static_cast<std::uint64_t>(i)}));
  rig.jobs.reset();  // closed once the three are taken
  run_worker(rig.in);
  auto report = rig.reports.try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->failure, std::nullopt);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto done = rig.results.try_recv();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->number, i);
    EXPECT_EQ(done->chunk, Chunk::filled(done->pos, 2));
    EXPECT_EQ(done->elapsed, ostrel_core::clock::Duration{});  // the manual clock stood still
  }
  auto slot = rig.in.slot->lock();
  ASSERT_TRUE(slot);
  // The slot shared with the worker must show no job in progress once the loop has ended.
  EXPECT_EQ((*slot)->started, std::nullopt);
}

TEST(WorkerLoop, EndsWhenNobodyTakesResultsOrTheJobLockIsPoisoned) {
  test::Mods mods({});
  {
    Rig rig = Rig::make(mods.spec());
    ASSERT_TRUE(rig.jobs.send(Job{"overworld", {0, 0, 0}, 7, 0}));
    ASSERT_TRUE(rig.jobs.send(Job{"overworld", {1, 0, 0}, 7, 1}));
    // Assigning drops the original receiver, so the worker's first attempt to send a result fails.
    rig.results = channel::make<Done>().second;  // the pool's receiver is gone
    run_worker(rig.in);                          // returns after the first job; the jobs stay open
    auto rx = rig.in.jobs->lock();
    ASSERT_TRUE(rx);
    EXPECT_TRUE((*rx)->try_recv());  // the second job was never taken
  }
  {
    Rig rig = Rig::make(mods.spec());
    rig.in.jobs->poison();
    run_worker(rig.in);  // returns at once although the job channel is open
    // The report goes out before the worker first needs the job lock, so it arrives even though no
    // job could be taken.
    EXPECT_TRUE(rig.reports.try_recv());
  }
}

}  // namespace
}  // namespace ostrel_server::worldgen
