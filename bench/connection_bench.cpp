// The connection task's own work per pass: the streaming window of a player who holds every
// chunk around it (an idle pass), one that needs its whole view, what a PlayerInput costs the
// hub in allocations, and the read path of a metered message through the intake, with and without
// the inbox's count of what it holds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "allocations.hpp"
#include "base/broadcast.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "hub/player_slot.hpp"
#include "hub/queues.hpp"
#include "proto/client.hpp"
#include "sync/await.hpp"
#include "transport/held.hpp"
#include "transport/intake.hpp"
#include "transport/streamer.hpp"

namespace {

using namespace ostrel_server::transport;
using ostrel_core::coords::ChunkPos;

// A window around the origin that holds everything it asks for: each chunk in full or at the
// summary level it wants, as after a player has stood still long enough.
stream::Streamer settled(std::uint8_t view_h, std::uint8_t view_v) {
  stream::Streamer s("overworld", {}, view_h, view_v);
  for (;;) {
    const auto full = s.next_needed(100000);
    for (const auto& p : full) s.sent.insert(p);
    bool any = !full.empty();
    for (std::size_t round = 0; round * stream::kSummaryScanBudget <= s.horizon().size(); ++round) {
      const auto summaries = s.next_summaries(100000);
      for (const auto& [p, level] : summaries) s.summarised(p, level);
      any = any || !summaries.empty();
    }
    if (!any) return s;
  }
}

// The window's share of an idle tick (view width and height as arguments): nothing to ask for.
void BM_StreamerIdlePass(benchmark::State& state) {
  stream::Streamer s =
      settled(static_cast<std::uint8_t>(state.range(0)), static_cast<std::uint8_t>(state.range(1)));
  for (auto _ : state) {
    auto full = s.next_needed(11);
    auto summaries = s.next_summaries(2);
    if (!full.empty() || !summaries.empty()) state.SkipWithError("the window is not idle");
    benchmark::DoNotOptimize(full);
    benchmark::DoNotOptimize(summaries);
  }
}
BENCHMARK(BM_StreamerIdlePass)->Args({8, 12})->Args({32, 16});

// A tick while the view streams in: one chunk answered, the next asked for (view 8 x 12).
void BM_StreamerStreamingPass(benchmark::State& state) {
  stream::Streamer s("overworld", {}, 8, 12);
  std::vector<ChunkPos> in_flight;
  for (auto _ : state) {
    if (!in_flight.empty()) {
      s.in_flight.erase(in_flight.front());
      s.sent.insert(in_flight.front());
      in_flight.erase(in_flight.begin());
    }
    const std::size_t n = s.in_flight.size() >= 11 ? 0 : 11 - s.in_flight.size();
    for (const auto& p : s.next_needed(n)) {
      s.in_flight.insert(p);
      in_flight.push_back(p);
    }
    benchmark::DoNotOptimize(s.next_summaries(2));
    if (in_flight.empty()) {  // the whole view is in: start over
      state.PauseTiming();
      s = stream::Streamer("overworld", {}, 8, 12);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_StreamerStreamingPass);

// A player walking into the next chunk (view 8 x 12): the window moves its centre.
void BM_StreamerRecentre(benchmark::State& state) {
  stream::Streamer s("overworld", {}, 8, 12);
  std::int32_t x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.recentre(ChunkPos{++x, 0, 0}));
}
BENCHMARK(BM_StreamerRecentre)->Unit(benchmark::kMicrosecond);

// A fresh window asking for its first 11 chunks, as the first tick after a join does.
void BM_StreamerFirstRequests(benchmark::State& state) {
  for (auto _ : state) {
    stream::Streamer s("overworld", {}, 8, 12);
    benchmark::DoNotOptimize(s.next_needed(11));
  }
}
BENCHMARK(BM_StreamerFirstRequests);

// The window's sets alone, as a pass's scans ask them: every chunk of a settled window's view
// and horizon (view 8 x 12) looked up in the chunks held in full (Arg 0: mostly misses) or in
// the summaries' levels (Arg 1: mostly hits), in position order. Items are lookups.
void BM_StreamerSetLookups(benchmark::State& state) {
  const stream::Streamer s = settled(8, 12);
  std::vector<ChunkPos> asked(s.horizon());
  asked.insert(asked.end(), s.sent.begin(), s.sent.end());
  std::sort(asked.begin(), asked.end());
  for (auto _ : state) {
    std::size_t found = 0;
    if (state.range(0) == 0) {
      for (const ChunkPos& p : asked) found += s.sent.contains(p) ? 1 : 0;
    } else {
      for (const ChunkPos& p : asked) found += s.summarised_at.find(p) != s.summarised_at.end() ? 1 : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(asked.size()));
}
BENCHMARK(BM_StreamerSetLookups)->Arg(0)->Arg(1);

// A walking player's chunks (17 x 9 x 17 around it) moved one chunk along x per iteration: the
// slice behind erased, the one ahead inserted, then every chunk from behind to one past the
// front looked up. Long runs show whether lookups stay fast after many erase/insert cycles.
void BM_StreamerSetWalk(benchmark::State& state) {
  constexpr std::int32_t kR = 8, kH = 4;
  stream::ChunkSet set;
  std::int32_t x = 0;
  for (std::int32_t dx = -kR; dx <= kR; ++dx) {
    for (std::int32_t y = -kH; y <= kH; ++y) {
      for (std::int32_t z = -kR; z <= kR; ++z) set.insert({dx, y, z});
    }
  }
  for (auto _ : state) {
    for (std::int32_t y = -kH; y <= kH; ++y) {
      for (std::int32_t z = -kR; z <= kR; ++z) {
        set.erase({x - kR, y, z});
        set.insert({x + kR + 1, y, z});
      }
    }
    ++x;
    std::size_t found = 0;
    for (std::int32_t dx = -kR - 1; dx <= kR + 1; ++dx) {
      for (std::int32_t y = -kH; y <= kH; ++y) {
        for (std::int32_t z = -kR; z <= kR; ++z) found += set.contains({x + dx, y, z}) ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_StreamerSetWalk)->Unit(benchmark::kMicrosecond);

// One PlayerInput into the hub; allocs/op counts heap allocations per input.
void BM_PlayerInputToHub(benchmark::State& state) {
  auto hub = endpoint::Shared::create({});
  endpoint::PlayerUuid id;
  id.bytes.fill(7);
  auto slot = endpoint::PlayerSlot::claim(hub, id, "ada");
  const ostrel_core::phys::Intent intent{1.0f, 0.0f, ostrel_core::phys::Gait::Walk, false, false};
  std::uint64_t seq = 0;
  const std::size_t before = ostrel_bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hub->queue_input(id, ++seq, intent, 0.5f, 0.0f));
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(ostrel_bench::allocations() - before) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlayerInputToHub);

// The read path of one Use a connection takes, nothing held: the held kinds' check and the count
// of the bytes read and not yet handled (Arg 1; Arg 0 without them, as before they were), the
// meter, the push into the hub's queue, and every 16th a drain as the tick's. The meter's clock moves 50 ms a
// message, so that nothing is ever held: the two side by side are what the held buffers cost a message when
// nothing is held.
void BM_ConnectionReadPath(benchmark::State& state) {
  namespace cm = ostrel_core::proto::client;
  const bool with_held = state.range(0) != 0;
  auto hub = endpoint::Shared::create({});
  endpoint::PlayerUuid id;
  id.bytes.fill(7);
  auto slot = endpoint::PlayerSlot::claim(hub, id, "ada");
  endpoint::Queues& queues = endpoint::queues_of(*hub);
  intake::Intake intake(nullptr);
  ostrel_core::clock::Instant now{std::chrono::seconds(1)};
  ostrel_core::proto::ClientMessage message = cm::Use{ostrel_core::coords::SubNodePos{1, 2, 3}};
  std::size_t n = 0;
  std::size_t unhandled = 0;  // the inbox's count, up as a message is read and down as it is taken
  for (auto _ : state) {
    if (with_held) {
      unhandled += held::bytes_of(message);
      benchmark::DoNotOptimize(unhandled);
      unhandled -= held::bytes_of(message);
    }
    now += std::chrono::milliseconds(50);
    if (intake.offer(now, message).verdict != intake::Verdict::Go)
      state.SkipWithError("the intake held a message");
    benchmark::DoNotOptimize(queues.queue_use(id, std::get<cm::Use>(message).target));
    if (++n % 16 == 0) benchmark::DoNotOptimize(hub->drain_uses());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionReadPath)->Arg(0)->Arg(1);

// How a connection task waits between passes, with the tick due at once: one wake-up through an
// `||` of its four sources (the tick, the client's inbox, kicks, broadcasts), against one timer
// that the sources would ring, with the two receivers armed and disarmed around it.
template <bool kFourWays>
void wait_passes(benchmark::State& state) {
  namespace broadcast = ostrel_core::sync::broadcast;
  asio::io_context io;
  broadcast::Sender<int> kicks(64), broadcasts(1024);
  auto kick_rx = kicks.subscribe();
  auto broadcast_rx = broadcasts.subscribe();
  asio::steady_timer tick(io), inbox(io, asio::steady_timer::time_point::max());
  const auto on_signal = asio::experimental::as_tuple(asio::use_awaitable);
  std::int64_t n = 0;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          for (int i = 0; i < 1000; ++i) {
            tick.expires_at(asio::steady_timer::clock_type::now());
            if constexpr (kFourWays) {
              (void)co_await (tick.async_wait(on_signal) || inbox.async_wait(on_signal) ||
                              ostrel_server::sync::ready(kick_rx) ||
                              ostrel_server::sync::ready(broadcast_rx));
            } else {
              (void)kick_rx.arm([] {});
              (void)broadcast_rx.arm([] {});
              (void)co_await tick.async_wait(on_signal);
              (void)kick_rx.disarm();
              (void)broadcast_rx.disarm();
            }
          }
        },
        asio::detached);
    io.restart();
    io.run();
    n += 1000;
  }
  state.SetItemsProcessed(n);
  state.counters["ns_per_wait"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_ConnectionWaitFourWays(benchmark::State& state) { wait_passes<true>(state); }
void BM_ConnectionWaitOneTimer(benchmark::State& state) { wait_passes<false>(state); }
BENCHMARK(BM_ConnectionWaitFourWays);
BENCHMARK(BM_ConnectionWaitOneTimer);

// The shared rings' side of a connection's sleep, as the network threads meet it: `threads`
// threads, each with 250 connections' receivers of the two server-wide rings (kicks, never sent
// here; broadcasts, one sent on every second pass of the first thread over its connections),
// each connection reading both and arming both before each sleep. Kept (1): armed once until a send takes it;
// else armed and disarmed around every sleep. Real time per sleep.
void BM_ConnectionRingsShared(benchmark::State& state) {
  namespace broadcast = ostrel_core::sync::broadcast;
  const auto threads = static_cast<std::size_t>(state.range(0));
  const bool kept = state.range(1) != 0;
  constexpr std::size_t kPerThread = 250;
  constexpr std::size_t kSleeps = 200;  // per connection and iteration
  broadcast::Sender<int> kicks(64), broadcasts(1024);
  std::vector<std::vector<broadcast::Receiver<int>>> kick_rx(threads), broadcast_rx(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    for (std::size_t c = 0; c < kPerThread; ++c) {
      kick_rx[t].push_back(kicks.subscribe());
      broadcast_rx[t].push_back(broadcasts.subscribe());
    }
  }
  const broadcast::Waker ring = [] {};
  std::int64_t sleeps = 0;
  for (auto _ : state) {
    std::vector<std::thread> run;
    for (std::size_t t = 0; t < threads; ++t) {
      run.emplace_back([&, t] {
        for (std::size_t k = 0; k < kSleeps; ++k) {
          for (std::size_t c = 0; c < kPerThread; ++c) {
            if (t == 0 && c == 0 && k % 2 == 0) broadcasts.send(1);
            auto& kick = kick_rx[t][c];
            auto& bc = broadcast_rx[t][c];
            while (kick.try_recv().kind != broadcast::Received<int>::Kind::Empty) {
            }
            while (bc.try_recv().kind != broadcast::Received<int>::Kind::Empty) {
            }
            if (kept) {
              benchmark::DoNotOptimize(kick.keep_armed(ring));
              benchmark::DoNotOptimize(bc.keep_armed(ring));
            } else {
              benchmark::DoNotOptimize(kick.arm(ring));
              benchmark::DoNotOptimize(bc.arm(ring));
              benchmark::DoNotOptimize(kick.disarm());
              benchmark::DoNotOptimize(bc.disarm());
            }
          }
        }
      });
    }
    for (auto& t : run) t.join();
    sleeps += static_cast<std::int64_t>(threads * kPerThread * kSleeps);
  }
  state.counters["ns_per_sleep"] = benchmark::Counter(
      static_cast<double>(sleeps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConnectionRingsShared)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
