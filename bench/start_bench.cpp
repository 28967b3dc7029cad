// Start-up: the first stage (mods loaded and frozen, materials, content index, world database)
// and the client content tables, for 20 mods of 50 blocks each with a texture per block; the
// whole start with no mods, the fixture terrain mod and those 20 mods; the stop with 10 clients.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "scratch.hpp"
#include "start/handle.hpp"
#include "start/stage_mods.hpp"
#include "start/start_error.hpp"
#include "start/tables.hpp"
#include "support/run.hpp"
#include "transport/quic/endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel_server::handle;

constexpr int kMods = 20;
constexpr int kBlocksPerMod = 50;

using ostrel_bench::Scratch;
using ostrel_bench::write;

// Mod `mNN` registers blocks b0..b49, each with its own 2 KiB texture and a few rules.
void write_mods(const fs::path& mods) {
  for (int m = 0; m < kMods; ++m) {
    const std::string id = fmt::format("m{:02}", m);
    std::string init;
    for (int b = 0; b < kBlocksPerMod; ++b) {
      init += fmt::format(
          "game.register_block{{ id = 'b{0}', textures = {{ all = 'textures/b{0}.png' }}, hardness = 1.5, "
          "friction = 0.8, sounds = {{ step = 'step' }}, tags = {{ 'stone' }} }}\n",
          b);
      write(mods / id / "textures" / fmt::format("b{}.png", b),
            std::string(2048, static_cast<char>('a' + b % 26)) + id);
    }
    write(mods / id / "mod.toml", fmt::format("id = \"{}\"\nname = \"{}\"\nversion = \"1.0.0\"\n", id, id));
    write(mods / id / "init.lua", init);
  }
}

void quiet_log() {
  ostrel_core::log::install({});
  ostrel_core::log::set_sink([](std::string_view, void*) {}, nullptr);
}

Settings settings_in(const Scratch& dir) {
  Settings s;
  s.world_path = dir.path() / "world";
  s.mods_path = dir.path() / "mods";
  return s;
}

// The mods written and the first stage run once, for what follows it.
struct Loaded {
  Loaded() {
    quiet_log();
    write_mods(dir.path() / "mods");
    if (auto r = load_mods_and_world(settings_in(dir))) stage.emplace(std::move(*r));
  }
  Scratch dir;
  std::optional<ModsAndWorld> stage;
};

// The whole first stage on a new world; the world directory is removed between runs, untimed.
void BM_StageOne(benchmark::State& state) {
  quiet_log();
  Scratch dir;
  write_mods(dir.path() / "mods");
  const auto s = settings_in(dir);
  for (auto _ : state) {
    {
      auto stage = load_mods_and_world(s);
      if (!stage) {
        state.SkipWithError("stage one failed");
        break;
      }
      benchmark::DoNotOptimize(stage);
      state.PauseTiming();
    }  // the world closes here, untimed
    fs::remove_all(s.world_path);
    state.ResumeTiming();
  }
  state.counters["materials"] = kMods * kBlocksPerMod + 2;
}
BENCHMARK(BM_StageOne)->Unit(benchmark::kMillisecond);

// Every content table from the loaded mods, in stage order.
void BM_Tables(benchmark::State& state) {
  Loaded loaded;
  auto& stage = loaded.stage;
  if (!stage) {
    state.SkipWithError("stage one failed");
    return;
  }
  for (auto _ : state) {
    auto tables = build_tables(stage->registry, stage->world.materials(), stage->content, &*stage->host);
    benchmark::DoNotOptimize(tables);
  }
}
BENCHMARK(BM_Tables)->Unit(benchmark::kMillisecond);

// The material table alone, from registrations already read back: the lookups per material.
void BM_MaterialTable(benchmark::State& state) {
  Loaded loaded;
  auto& stage = loaded.stage;
  if (!stage) {
    state.SkipWithError("stage one failed");
    return;
  }
  const auto& vm = stage->host->vm;
  const auto textures = ostrel_core::script::records::registered_block_textures(vm);
  const auto rules = ostrel_core::script::records::registered_block_rules(vm);
  const auto items = ostrel_core::script::records::registered_items(vm);
  for (auto _ : state) {
    auto table =
        material_table(stage->registry, stage->world.materials(), stage->content, textures, rules, items);
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stage->registry.size()));
}
BENCHMARK(BM_MaterialTable)->Unit(benchmark::kMicrosecond);

// ---- The whole start and the stop -------------------------------------------------------------

// ServerHandle::start on a new world, timed to its return; the stop and the removal of the world
// are not timed. Arg 0: no mods; 1: the fixture terrain mod; 2: the 20 mods of 50 blocks.
void BM_ServerStart(benchmark::State& state) {
  quiet_log();
  Scratch dir;
  Settings s;
  s.bind_addr = ostrel_server::config::SocketAddr::v4({127, 0, 0, 1}, 0);
  s.world_path = dir.path() / "world";
  s.cert_dir = dir.path() / "cert";  // made once, as a server keeps it
  s.max_players = 16;
  if (state.range(0) == 1) s.mods_path = fs::path(OSTREL_SOURCE_DIR) / "server/tests/fixtures/mods";
  if (state.range(0) == 2) {
    write_mods(dir.path() / "mods");
    s.mods_path = dir.path() / "mods";
  }
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto h = ServerHandle::start(s);
    const auto end = std::chrono::steady_clock::now();
    if (!h) {
      state.SkipWithError("start failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    if (!std::move(*h).stop()) state.SkipWithError("unclean stop");
    fs::remove_all(s.world_path);
  }
}
BENCHMARK(BM_ServerStart)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

asio::awaitable<bool> handshaken(ostrel_server::transport::quic::Connection& c) {
  co_return (co_await c.handshake()).has_value();
}

// ServerHandle::stop with 10 clients connected (each from its own loopback address, streams
// open): from the call to every thread joined and the world closed.
void BM_ServerStopWithTenClients(benchmark::State& state) {
  namespace quic = ostrel_server::transport::quic;
  quiet_log();
  Scratch dir;
  Settings s;
  s.bind_addr = ostrel_server::config::SocketAddr::v4({127, 0, 0, 1}, 0);
  s.world_path = dir.path() / "world";
  s.max_players = 16;
  for (auto _ : state) {
    auto h = ServerHandle::start(s);
    if (!h) {
      state.SkipWithError("start failed");
      break;
    }
    const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), h->local_addr.port());
    asio::io_context io;
    std::vector<quic::Endpoint> clients;
    std::vector<quic::Connection> conns;
    std::vector<quic::Stream> streams;
    const quic::ClientOptions options;
    clients.reserve(10);
    for (int i = 0; i < 10; ++i) {
      auto ep = quic::Endpoint::client(io.get_executor(), server, ostrel_core::clock::steady(),
                                       asio::ip::make_address(fmt::format("127.0.2.{}", i + 1)));
      if (!ep) std::abort();
      clients.push_back(std::move(*ep));
      auto conn = clients.back().connect(server, options);
      if (!conn || !ostrel_server::test::run_sync(io, handshaken(*conn))) std::abort();
      auto stream = conn->open_stream();
      if (!stream) std::abort();
      conns.push_back(*conn);
      streams.push_back(*stream);
    }
    // The clients answer while the server stops.
    auto work = asio::make_work_guard(io);
    std::thread client_thread([&io] { io.run(); });
    const auto begin = std::chrono::steady_clock::now();
    const bool clean = std::move(*h).stop();
    const auto end = std::chrono::steady_clock::now();
    work.reset();
    asio::post(io, [&] {
      streams.clear();
      conns.clear();
      clients.clear();
    });
    client_thread.join();
    if (!clean) state.SkipWithError("unclean stop");
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    fs::remove_all(s.world_path);
  }
}
BENCHMARK(BM_ServerStopWithTenClients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
