// The fan-out under many rounds: every index once, on the caller and the helpers, each thread
// under a worker number of its own, the first failure thrown on the caller, rounds after a
// failure whole again. Run under ThreadSanitizer.

#include "sim/fan_out.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel_server::sim {
namespace {

TEST(FanOutStress, EveryIndexRunsOnceInEveryRound) {
  struct Case {
    std::size_t helpers;
    std::size_t count;
  };
  const Case cases[] = {{0, 100}, {1, 0}, {1, 1}, {3, 8}, {3, 9}, {2, 17}, {3, 1000}, {8, 333}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.count << " indices");
    FanOut fan(c.helpers);
    std::vector<std::atomic<int>> runs(c.count);
    std::vector<std::size_t> plain(c.count, 0);  // written by whichever thread runs the index
    for (int round = 1; round <= 200; ++round) {
      fan.run(c.count, [&](std::size_t i) {
        runs[i].fetch_add(1, std::memory_order_relaxed);
        ++plain[i];
      });
      // What the calls wrote is seen by the caller once run returns.
      for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(plain[i], static_cast<std::size_t>(round)) << i;
    }
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 200) << i;
  }
}

// Each call is told the worker number of its thread: 0 on the caller, 1 to the helpers' count
// on the helpers, one number to a thread and one thread to a number in every round, so that a
// store kept per number is touched by one thread at a time (the plain counts below would race
// under ThreadSanitizer otherwise). The first rounds' calls are slow, so the helpers take some.
TEST(FanOutStress, EachThreadWorksUnderANumberOfItsOwn) {
  for (const std::size_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(testing::Message() << helpers << " helpers");
    FanOut fan(helpers);
    const auto caller = std::this_thread::get_id();
    constexpr std::size_t kCount = 200;
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::size_t> calls(helpers + 1, 0);  // by worker, plain
    std::atomic<std::size_t> out_of_range{0};
    std::set<std::size_t> workers;
    for (int round = 1; round <= 30; ++round) {
      std::vector<std::size_t> worker_of(kCount, kNone);
      std::vector<std::thread::id> thread_of(kCount);
      fan.run(kCount, [&](std::size_t i, std::size_t worker) {
        if (worker > helpers) {
          out_of_range.fetch_add(1);
          return;
        }
        ++calls[worker];
        worker_of[i] = worker;
        thread_of[i] = std::this_thread::get_id();
        if (round <= 3) std::this_thread::sleep_for(std::chrono::microseconds(100));
      });
      ASSERT_EQ(out_of_range.load(), 0u);
      std::map<std::size_t, std::thread::id> thread_by_worker;
      std::map<std::thread::id, std::size_t> worker_by_thread;
      for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_NE(worker_of[i], kNone) << i;
        workers.insert(worker_of[i]);
        EXPECT_EQ(thread_by_worker.emplace(worker_of[i], thread_of[i]).first->second, thread_of[i]) << i;
        EXPECT_EQ(worker_by_thread.emplace(thread_of[i], worker_of[i]).first->second, worker_of[i]) << i;
      }
      if (thread_by_worker.contains(0)) {
        EXPECT_EQ(thread_by_worker.at(0), caller);
      }
      if (worker_by_thread.contains(caller)) {
        EXPECT_EQ(worker_by_thread.at(caller), 0u);
      }
    }
    std::size_t total = 0;
    for (const std::size_t c : calls) total += c;
    EXPECT_EQ(total, 30 * kCount);
    EXPECT_TRUE(workers.contains(0));
    if (helpers > 0) {
      EXPECT_GT(workers.size(), 1u);
    }
  }
}

// Slow calls leave the caller unable to take every block: the helpers run some.
TEST(FanOutStress, TheHelpersShareTheWork) {
  FanOut fan(3);
  std::vector<std::thread::id> by(64);
  fan.run(by.size(), [&](std::size_t i) {
    by[i] = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  const std::set<std::thread::id> threads(by.begin(), by.end());
  EXPECT_GT(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::thread::id()), 0u);
}

// A helper's block that outlasts the caller's wait awake for it: the caller, done with the rest
// at once, sleeps until the block is done and returns only then.
TEST(FanOutStress, TheCallerOutwaitsABlockLongerThanItsWaitAwake) {
  FanOut fan(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::atomic<int>> done(32);
  for (int round = 1; round <= 3; ++round) {
    std::atomic<bool> helper_began{false};
    fan.run(done.size(), [&](std::size_t i) {
      if (std::this_thread::get_id() == caller) {
        // Until the helper holds a block; on a busy machine it may not wake in time at all.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!helper_began.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      } else {
        helper_began.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      done[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i].load(), round) << i;
  }
}

// The helpers of a round may run anywhere the process may except on the processor the caller
// started the round on; the caller, pinned to each processor in turn, sees them move off it.
TEST(FanOutStress, HelpersKeepOffTheCallersProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor";
  // The caller is given back every processor however the test ends.
  struct Restore {
    cpu_set_t mask;
    ~Restore() { sched_setaffinity(0, sizeof mask, &mask); }
  } restore{allowed};
  FanOut fan(2);
  fan.run(64, [](std::size_t) {});  // the helpers start with the process's processors
  const auto caller = std::this_thread::get_id();
  std::size_t checked = 0;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (const int cpu : cpus) {
    SCOPED_TRACE(testing::Message() << "processor " << cpu);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "threads cannot be pinned here";
    std::vector<cpu_set_t> masks(64);
    std::vector<std::uint8_t> helped(64, 0);
    fan.run(masks.size(), [&](std::size_t i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (std::this_thread::get_id() == caller) return;
      helped[i] = 1;
      pthread_getaffinity_np(pthread_self(), sizeof masks[i], &masks[i]);
    });
    for (std::size_t i = 0; i < masks.size(); ++i) {
      if (helped[i] == 0) continue;
      ++checked;
      EXPECT_FALSE(CPU_ISSET(cpu, &masks[i])) << i;
      cpu_set_t others = allowed;
      CPU_CLR(cpu, &others);
      EXPECT_TRUE(CPU_EQUAL(&others, &masks[i])) << i;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(FanOutStress, AFailureIsThrownOnTheCallerAndTheNextRoundIsWhole) {
  FanOut fan(3);
  for (int round = 0; round < 100; ++round) {
    std::atomic<std::size_t> ran{0};
    const std::size_t bad = static_cast<std::size_t>(round * 7) % 500;
    EXPECT_THROW(fan.run(500,
                         [&](std::size_t i) {
                           if (i == bad) throw std::runtime_error("bad index");
                           ran.fetch_add(1, std::memory_order_relaxed);
                         }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 500u);
    std::vector<std::atomic<int>> runs(500);
    fan.run(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
}

// Made and dropped at once, used once or never: the helpers end with it.
TEST(FanOutStress, AFanOutGoesAtAnyPoint) {
  for (int i = 0; i < 200; ++i) {
    auto fan = std::make_unique<FanOut>(2);
    if (i % 2 == 0) {
      std::atomic<std::size_t> sum{0};
      fan->run(40, [&](std::size_t k) { sum.fetch_add(k); });
      EXPECT_EQ(sum.load(), 780u);
    }
    fan.reset();
  }
}

}  // namespace
}  // namespace ostrel_server::sim
