// The connection task over loopback QUIC, with the tests' login client and a fake chunk server
// standing in for the simulation: login to JoinAccepted, and 200 clients streaming their views
// at once (chunks a second, and the server thread's CPU time per chunk).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "support/ed25519.hpp"
#include "support/login_client.hpp"
#include "support/quic_client.hpp"
#include "support/run.hpp"
#include "transport/connection.hpp"

namespace {

using namespace ostrel_server;
using ostrel_core::test::TestKey;
namespace sm = ostrel_core::proto::server;

// Loopback admits as many clients from 127.0.0.1 as the benchmark makes.
transport::quic::Settings many_clients() {
  transport::quic::Settings s;
  s.limits.connections = 1000;
  s.limits.per_address = 1000;
  s.limits.unproven_per_address = 1000;
  s.limits.retry_above = 1000;
  return s;
}

// A chunk the size of a typical compressed one.
std::optional<transport::endpoint::Served> typical_chunk(const transport::endpoint::ChunkRequest& r) {
  transport::endpoint::Served s;
  s.bytes.assign(r.level ? 512 : 2048, static_cast<std::uint8_t>(r.pos.x));
  return s;
}

// Lets the clients' io_context run for `d`.
void pause(asio::io_context& io, std::chrono::milliseconds d) {
  ostrel_server::test::run_sync(io, [d]() -> asio::awaitable<int> {
    co_await ostrel_server::test::sleep_for(d);
    co_return 0;
  }());
}

struct Rig {
  Rig(std::uint8_t view_h, std::uint8_t view_v)
      : hub(transport::endpoint::Shared::create(init(view_h, view_v))),
        server(transport::endpoint::serving(hub), many_clients()),
        chunks(hub, typical_chunk) {}

  static transport::endpoint::HubInit init(std::uint8_t view_h, std::uint8_t view_v) {
    transport::endpoint::HubInit i;
    i.cert_fingerprint = ostrel_server::test::test_cert().fingerprint;
    i.max_players = 1000;
    i.view_distance_cap = view_h;
    i.vertical_view_distance_cap = view_v;
    return i;
  }

  // CPU seconds the server's thread has used so far.
  double server_cpu() {
    double out = 0;
    server.on_server([&] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      out = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    });
    return out;
  }

  std::shared_ptr<transport::endpoint::Shared> hub;
  ostrel_server::test::TestServer server;
  ostrel_server::test::FakeChunkServer chunks;
  asio::io_context io;
};

// Hello to JoinAccepted (the login's 17 messages and the join's first), one client at a time;
// the QUIC handshake before it is not counted.
void BM_LoginToJoinAccepted(benchmark::State& state) {
  Rig rig(2, 1);
  std::uint8_t seed = 0;
  for (auto _ : state) {
    auto c = ostrel_server::test::run_sync(
        rig.io, ostrel_server::test::LoginClient::connect(rig.io.get_executor(), rig.server.address(),
                                                          rig.server.cert().fingerprint));
    if (!c) {
      state.SkipWithError("connect failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto login = ostrel_server::test::run_sync(rig.io, c->login(TestKey::from_seed(++seed), "ada"));
    auto join = ostrel_server::test::run_sync(rig.io, c->join(0));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!login || !join || join->empty() || ostrel_server::test::name_of(join->front()) != "JoinAccepted") {
      state.SkipWithError("no JoinAccepted");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    c->quic().stream().finish();
    while (rig.hub->online_count() != 0) {
      pause(rig.io, std::chrono::milliseconds(1));
    }
  }
}
BENCHMARK(BM_LoginToJoinAccepted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// What the clients have received so far.
struct Counts {
  std::atomic<std::uint64_t> chunks{0}, summaries{0};
};

// `n` clients logged in and in the world, each reading everything the server sends, counting.
bool join_clients(Rig& rig, int n, std::vector<std::unique_ptr<ostrel_server::test::LoginClient>>& clients,
                  Counts& counts) {
  for (int i = 0; i < n; ++i) {
    auto c = ostrel_server::test::run_sync(
        rig.io, ostrel_server::test::LoginClient::connect(rig.io.get_executor(), rig.server.address(),
                                                          rig.server.cert().fingerprint));
    if (!c) return false;
    clients.push_back(std::make_unique<ostrel_server::test::LoginClient>(std::move(*c)));
    auto login = ostrel_server::test::run_sync(
        rig.io,
        clients.back()->login(TestKey::from_seed(static_cast<std::uint8_t>(i + 1)), fmt::format("p{}", i)));
    if (!login) return false;
    auto join = ostrel_server::test::run_sync(rig.io, clients.back()->join(0));
    if (!join) return false;
    asio::co_spawn(
        rig.io,
        [c = clients.back().get(), &counts]() -> asio::awaitable<void> {
          for (;;) {
            auto m = co_await c->receive(std::chrono::seconds(60));
            if (!m) co_return;
            if (std::holds_alternative<sm::ChunkData>(*m)) ++counts.chunks;
            if (std::holds_alternative<sm::ChunkSummary>(*m)) ++counts.summaries;
          }
        },
        asio::detached);
  }
  return true;
}

void leave(Rig& rig, std::vector<std::unique_ptr<ostrel_server::test::LoginClient>>& clients) {
  for (auto& c : clients) c->quic().stream().finish();
  ostrel_server::test::eventually(
      rig.io, [&] { return rig.hub->online_count() == 0; }, std::chrono::seconds(30));
}

constexpr int kClients = 200;

// 200 clients in the world at once, streaming their views; counted over a few seconds once all
// have joined. Arguments: view width and height.
void BM_StreamingClients(benchmark::State& state) {
  Rig rig(static_cast<std::uint8_t>(state.range(0)), static_cast<std::uint8_t>(state.range(1)));
  std::vector<std::unique_ptr<ostrel_server::test::LoginClient>> clients;
  Counts counts;
  if (!join_clients(rig, kClients, clients, counts)) {
    state.SkipWithError("a client did not join");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t chunks_before = counts.chunks, summaries_before = counts.summaries;
    const double cpu_before = rig.server_cpu();
    const auto start = std::chrono::steady_clock::now();
    pause(rig.io, std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = rig.server_cpu() - cpu_before;
    const auto chunks = static_cast<double>(counts.chunks - chunks_before);
    const auto summaries = static_cast<double>(counts.summaries - summaries_before);
    state.counters["chunks_per_s"] = chunks / wall;
    state.counters["summaries_per_s"] = summaries / wall;
    state.counters["server_cpu_share"] = cpu / wall;
    state.counters["server_cpu_us_per_chunk"] = chunks + summaries > 0 ? cpu / (chunks + summaries) * 1e6 : 0;
  }
  leave(rig, clients);
}
BENCHMARK(BM_StreamingClients)->Args({8, 2})->Iterations(1)->Unit(benchmark::kSecond);

// 200 clients that hold their whole view (1 wide, 1 high): the server's CPU per connection tick
// when there is nothing to stream. Each tick still sends the player's PlayerState, so this holds
// one small message's QUIC work per connection too.
void BM_IdleClients(benchmark::State& state) {
  Rig rig(1, 1);
  std::vector<std::unique_ptr<ostrel_server::test::LoginClient>> clients;
  Counts counts;
  if (!join_clients(rig, kClients, clients, counts)) {
    state.SkipWithError("a client did not join");
    return;
  }
  // Streamed out once nothing has arrived for a second.
  for (std::uint64_t seen = ~std::uint64_t{0}; seen != counts.chunks + counts.summaries;) {
    seen = counts.chunks + counts.summaries;
    pause(rig.io, std::chrono::seconds(1));
  }
  for (auto _ : state) {
    const double cpu_before = rig.server_cpu();
    const auto start = std::chrono::steady_clock::now();
    pause(rig.io, std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = rig.server_cpu() - cpu_before;
    state.counters["server_cpu_share"] = cpu / wall;
    state.counters["server_cpu_us_per_conn_tick"] = cpu / (wall * 20 * kClients) * 1e6;
  }
  leave(rig, clients);
}
BENCHMARK(BM_IdleClients)->Iterations(1)->Unit(benchmark::kSecond);

// A client in the world that sends 16 PlayerInput and 16 chat lines a round as fast as its stream
// takes them for `range(0)` ms (reading all the while), or until it has written `range(1)` KiB when
// that is not 0, then Disconnect: where its goodbye waits. `kib_behind` is what its own stream
// still held, unacknowledged, once the goodbye was written; `own_stream_ms` from that write until
// the server had received the goodbye (it acknowledged every byte up to it); `to_close_ms` from
// there to the server's close. A close not seen within 60 s counts as 60 s. 200 KiB fit in the
// server's flow-control window: the goodbye leaves its stream at once and only the server's reading
// is left.
void BM_FlooderGoodbye(benchmark::State& state) {
  namespace cm = ostrel_core::proto::client;
  namespace proto = ostrel_core::proto;
  using Clock = std::chrono::steady_clock;
  Rig rig(2, 1);
  for (auto _ : state) {
    std::vector<std::unique_ptr<ostrel_server::test::LoginClient>> clients;
    Counts counts;
    if (!join_clients(rig, 1, clients, counts)) {
      state.SkipWithError("the client did not join");
      return;
    }
    auto& c = *clients.front();
    const auto flood_for = std::chrono::milliseconds(state.range(0));
    const auto cap = static_cast<std::uint64_t>(state.range(1)) * 1024;
    auto& out = c.quic().stream();
    const std::uint64_t start = out.acknowledged() + out.unacknowledged();
    ostrel_server::test::run_sync(rig.io, [&]() -> asio::awaitable<int> {
      const auto until = Clock::now() + flood_for;
      std::uint64_t seq = 0;
      // Each message made before it is sent: g++ 12 may destroy an awaited call's temporary twice.
      while (Clock::now() < until && (cap == 0 || out.acknowledged() + out.unacknowledged() - start < cap)) {
        for (int i = 0; i < 16; ++i) {
          const proto::ClientMessage input = cm::PlayerInput{++seq, {1.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0};
          if (!co_await c.send(input)) co_return 1;
        }
        for (int i = 0; i < 16; ++i) {
          const proto::ClientMessage line = cm::Chat{"flooding the chat, line " + std::to_string(seq)};
          if (!co_await c.send(line)) co_return 1;
        }
      }
      co_return 0;
    }());
    const proto::ClientMessage goodbye = cm::Disconnect{};
    (void)ostrel_server::test::run_sync(rig.io, c.send(goodbye));
    const auto written = Clock::now();
    auto& stream = c.quic().stream();
    const std::uint64_t end = stream.acknowledged() + stream.unacknowledged();
    state.counters["kib_behind"] = static_cast<double>(stream.unacknowledged()) / 1024.0;
    std::optional<Clock::time_point> arrived, closed;
    while (Clock::now() - written < std::chrono::seconds(60) && !closed) {
      if (!arrived && stream.acknowledged() >= end) arrived = Clock::now();
      if (c.quic().connection().close_info()) closed = Clock::now();
      pause(rig.io, std::chrono::milliseconds(1));
    }
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const auto last = closed.value_or(written + std::chrono::seconds(60));
    state.counters["own_stream_ms"] = ms(arrived.value_or(last) - written);
    state.counters["to_close_ms"] = ms(last - arrived.value_or(last));
    state.counters["total_ms"] = ms(last - written);
    clients.clear();
    ostrel_server::test::eventually(
        rig.io, [&] { return rig.hub->online_count() == 0; }, std::chrono::seconds(120));
  }
}
BENCHMARK(BM_FlooderGoodbye)->Args({8000, 0})->Args({8000, 200})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
