#pragma once
// A client on the server's own QUIC layer, for integration tests and load benchmarks: it
// connects, checks the server's fingerprint, opens the stream and exchanges frames. Also the
// echo handler that stands in for the connection task, a server to run it on, and waiting for
// the server's state while the client runs.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/run.hpp"
#include "transport/cert.hpp"
#include "transport/endpoint.hpp"
#include "transport/frame.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::test {

// How long a test on the real clock lets the QUIC layer and the login wait: far above what any
// exchange of a test takes on a starved machine (two busy cores shared by two CI runs, a
// sanitizer), so that only the tests about those limits meet them, on a manual clock.
inline constexpr std::chrono::seconds kPatience{120};
// Server settings whose handshake and idle timeouts, Retry token lifetime and login deadlines
// are all kPatience; the rest as the server's.
transport::quic::Settings patient_settings();
// Client options whose handshake and idle timeouts are kPatience.
transport::quic::ClientOptions patient_client();

class QuicClient {
 public:
  // Handshakes with `server`, checks that its certificate has `fingerprint` and opens the
  // stream. The error is a sentence for the test's failure message.
  static asio::awaitable<std::expected<QuicClient, std::string>> connect(
      const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
      const cert::Fingerprint& fingerprint, const transport::quic::ClientOptions& options);
  // With patient_client(). (No default argument: g++ 12 miscompiles a defaulted temporary
  // holding an initializer list when the call is awaited.)
  static asio::awaitable<std::expected<QuicClient, std::string>> connect(
      const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
      const cert::Fingerprint& fingerprint);
  // From the loopback address `local` when given (the server admits a few connections an
  // address).
  static asio::awaitable<std::expected<QuicClient, std::string>> connect_from(
      const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
      const cert::Fingerprint& fingerprint, const transport::quic::ClientOptions& options,
      std::optional<asio::ip::address> local);

  asio::awaitable<std::expected<void, transport::frame::FrameError>> send(
      std::span<const std::uint8_t> payload);
  // The next frame's payload. A receive cancelled while it waits (asio's `||` against a timer)
  // keeps what it read of a frame for the next one.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, transport::frame::FrameError>> receive();
  // Writes raw bytes (a header that lies, half a frame).
  asio::awaitable<std::expected<void, transport::frame::FrameError>> send_raw(
      std::span<const std::uint8_t> bytes);

  transport::quic::Connection& connection() { return *conn_; }
  transport::quic::Stream& stream() { return *stream_; }
  transport::quic::Endpoint& endpoint() { return *endpoint_; }

 private:
  QuicClient() = default;
  std::unique_ptr<transport::quic::Endpoint> endpoint_;
  std::optional<transport::quic::Connection> conn_;
  std::optional<transport::quic::Stream> stream_;
  std::vector<std::uint8_t> held_;  // read from the stream, not yet a whole frame
};

// Echoes every frame back. A bad frame closes the connection with code kEchoRefusal and the
// frame error's text as the reason. Stands in for a login too: the first frame counts as the
// Hello and the second as entering the world, each after it is echoed (so a client that has its
// echo knows the deadline moved); a frame "hold" (kHoldFrame) is echoed but does neither.
inline constexpr std::uint64_t kEchoRefusal = 5;
inline constexpr std::string_view kHoldFrame = "hold";
asio::awaitable<std::expected<void, transport::frame::FrameError>> echo(transport::quic::Connection conn);

// A server endpoint on 127.0.0.1 with a fresh certificate, running the accept loop with a
// handler on its own io_context thread (one per shard).
class TestServer {
 public:
  // On the real clock: by default with patient_settings().
  explicit TestServer(transport::endpoint::Handler handler = echo,
                      transport::quic::Settings settings = patient_settings());
  // In `shards` shards, each on an io_context and thread of its own, as the server runs them
  // (Settings::own_threads). Every constructor runs its shards so.
  TestServer(transport::endpoint::Handler handler, transport::quic::Settings settings, std::size_t shards);
  // On a manual clock, which is the server's time; stop() steps it past the closing periods.
  TestServer(transport::endpoint::Handler handler, transport::quic::Settings settings,
             ostrel_core::clock::ManualClock& clock);
  ~TestServer();  // closes the endpoint and joins
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  asio::ip::udp::endpoint address() const { return address_; }
  const cert::ServerCert& cert() const { return *cert_; }
  // Read on the endpoint's strand while the server runs. Each is also a barrier: what was
  // posted to the strand before it (a manual clock's step) has been handled.
  std::size_t connection_count();
  std::size_t routed_id_count();
  transport::quic::Stats stats();
  // Steps the manual clock and returns once the server has handled the step (a step handled
  // later would see the time of a later one). REQUIRES: made with a manual clock.
  void advance(std::chrono::nanoseconds by);
  // Runs `fn` on the server's one thread, between two steps of its tasks, and waits for it.
  void on_server(const std::function<void()>& fn);
  // The execution context of shard `i`, which runs that shard's connections' tasks.
  asio::execution_context& shard(std::size_t i = 0);
  // Holds the server's (first shard's) thread until the guard goes, as a server starved of time:
  // what reaches it, datagrams and a manual clock's steps alike, waits meanwhile.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<std::promise<void>> release) : release_(std::move(release)) {}
    Hold(Hold&&) = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (release_) release_->set_value();
    }

   private:
    std::shared_ptr<std::promise<void>> release_;
  };
  [[nodiscard]] Hold hold();
  // Closes the endpoint (as the stop does) and waits for the accept loop to return.
  void stop();
  std::atomic<bool>& stop_flag() { return stop_; }
  // Whether the accept loop returned within `limit`.
  bool loop_ended(std::chrono::milliseconds limit);

 private:
  struct Impl;
  // Runs `fn` on the endpoint's strand and waits for its result (directly once stopped).
  template <class F>
  auto on_strand(F fn);
  std::unique_ptr<Impl> impl_;
  std::optional<cert::ServerCert> cert_;
  asio::ip::udp::endpoint address_;
  std::atomic<bool> stop_{false};
  ostrel_core::clock::ManualClock* manual_ = nullptr;
};

// The UDP socket bound to `at` in this process (a test server's one shard); -1 when none.
int socket_bound_to(const asio::ip::udp::endpoint& at);

// Runs `io` (a client's) until the datagram at the front of a held server's socket `fd` is the
// packet that carries `bytes` stream bytes (a packet's framing adds 20 to 120 bytes; so
// `bytes` should stand out from the client's other packets, 50 bytes or so). Datagrams before it
// (the client's acknowledgements, its path MTU probes) are taken out, which costs a QUIC peer
// nothing but a retransmission. False after 60 s.
bool front_datagram_carries(asio::io_context& io, int fd, std::size_t bytes);

// A fresh certificate in a temporary directory (created once per process).
const cert::ServerCert& test_cert();

// Suspends the calling coroutine for `d`.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Polls `cond` on the test thread for up to `limit`, letting the client io_context run. The
// default is generous: only a condition that never holds waits that long, and two busy cores
// shared by two test runs must not reach it.
template <class F>
bool eventually(asio::io_context& io, F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    run_sync(io, []() -> asio::awaitable<int> {
      co_await sleep_for(std::chrono::milliseconds(20));
      co_return 0;
    }());
  }
  return true;
}

}  // namespace ostrel_server::test
