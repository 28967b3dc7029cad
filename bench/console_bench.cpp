// The remote console on loopback: one command's round trip (line out, reply with its "\n.\n"
// back), alone and with 100 idle sessions open. The server runs on one runtime thread; the
// `threads` counter is the process's thread count with the idle sessions open, the same as
// without them.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"

namespace {

using asio::ip::tcp;
namespace rcon = ostrel_server::rcon;

constexpr const char* kToken = "benchmark-token-0123";

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A console listening on a free loopback port, served by one thread.
class ConsoleBenchServer {
 public:
  ConsoleBenchServer() {
    auto ctx = std::make_shared<rcon::RconContext>();
    ctx->token = kToken;
    ctx->hub = ostrel_server::transport::endpoint::Shared::create({});
    control_ = ctx->hub->control();
    auto acceptor =
        rcon::bind_listener(io_.get_executor(), ostrel_server::config::SocketAddr::v4({127, 0, 0, 1}, 0));
    at_ = acceptor->local_endpoint();
    asio::co_spawn(io_,
                   rcon::accept_loop(std::move(*acceptor), std::move(ctx), std::chrono::milliseconds(10)),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConsoleBenchServer() {
    control_->request_stop();
    thread_.join();
  }
  const tcp::endpoint& at() const { return at_; }
  // The CPU time the server's thread has used, in seconds.
  double cpu_seconds() {
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

 private:
  asio::io_context io_;
  ostrel_server::sim::Control control_;
  tcp::endpoint at_;
  std::thread thread_;
};

// Sends `line` and reads through the reply's terminator.
void round_trip(tcp::socket& s, std::string& buf, std::string_view line) {
  asio::write(s, asio::buffer(line));
  const std::size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\n.\n");
  buf.erase(0, n);
}

void command_round_trips(benchmark::State& state, int idle) {
  ConsoleBenchServer server;
  asio::io_context io;
  std::vector<tcp::socket> idle_sessions;
  for (int i = 0; i < idle; ++i) {
    idle_sessions.emplace_back(io);
    idle_sessions.back().connect(server.at());
  }
  tcp::socket s(io);
  s.connect(server.at());
  std::string buf;
  asio::read_until(s, asio::dynamic_buffer(buf), "\n.\n");  // the greeting
  buf.clear();
  round_trip(s, buf, std::string("auth ") + kToken + "\n");
  state.counters["threads"] = static_cast<double>(thread_count());
  for (auto _ : state) round_trip(s, buf, "status\n");
}

// What a local process flooding the console with 40 sockets costs the server's one thread over 4 s
// of the steady clock (cores), and the operator's tries meanwhile: each socket comes back as soon
// as it is closed, having sent nothing (Arg 0), half a line (1) or a wrong token (2). `in`
// counts the operator's tries that were in within a second, of 20.
void BM_ConsoleFloodCost(benchmark::State& state) {
  constexpr int kSockets = 40;
  const auto form = state.range(0);
  for (auto _ : state) {
    ConsoleBenchServer server;
    std::atomic<bool> stop{false};
    std::atomic<long> connects{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < kSockets; ++t) {
      flood.emplace_back([&] {
        asio::io_context io;
        while (!stop) {
          tcp::socket s(io);
          std::error_code ec;
          s.connect(server.at(), ec);
          if (ec) continue;
          ++connects;
          if (form == 1) asio::write(s, asio::buffer(std::string_view("auth 0123")), ec);
          if (form == 2) asio::write(s, asio::buffer(std::string_view("auth not-the-token-at-all\n")), ec);
          char buf[256];
          for (;;) {  // until the server closes it
            pollfd p{s.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
              if (stop) break;
              continue;
            }
            const std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec || n == 0) break;
          }
        }
      });
    }
    const double cpu0 = server.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int in = 0;
    asio::io_context io;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto start = std::chrono::steady_clock::now();
      tcp::socket op(io);
      std::error_code ec;
      op.connect(server.at(), ec);
      if (ec) continue;
      asio::write(op, asio::buffer(std::string("auth ") + kToken + "\n"), ec);
      std::string got;
      while (!got.ends_with("ok: authenticated\n.\n") &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        pollfd p{op.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        const std::size_t n = op.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
      }
      if (got.ends_with("ok: authenticated\n.\n")) ++in;
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = server.cpu_seconds() - cpu0;
    stop = true;
    for (auto& t : flood) t.join();
    state.counters["cores"] = cpu / seconds;
    state.counters["in"] = in;
    state.counters["connects_per_s"] = static_cast<double>(connects) / seconds;
  }
}
BENCHMARK(BM_ConsoleFloodCost)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_ConsoleStatusRoundTrip(benchmark::State& state) { command_round_trips(state, 0); }
BENCHMARK(BM_ConsoleStatusRoundTrip)->UseRealTime();

void BM_ConsoleStatusRoundTripWith100Idle(benchmark::State& state) { command_round_trips(state, 100); }
BENCHMARK(BM_ConsoleStatusRoundTripWith100Idle)->UseRealTime();

}  // namespace
