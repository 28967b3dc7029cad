/*
 * Runs a QUIC client and an in-process server for tests. QuicClient connects, checks the
 * certificate and opens the one stream that its send and receive use for frames. TestServer gives
 * each shard an io_context and a thread and spawns the accept loop on the endpoint's executor;
 * methods that read or change the endpoint while it runs post to that executor, so its state is
 * touched there and not on the test thread. stop closes the endpoint, waits for the loop and then
 * joins the threads; an empty threads list marks the server as stopped.
 */
#include "support/quic_client.hpp"

#include <sys/socket.h>

#include <array>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace ostrel_server::test {

namespace quic = transport::quic;
namespace frame = transport::frame;

quic::Settings patient_settings() {
  quic::Settings s;
  s.handshake_timeout = kPatience;
  s.idle_timeout = kPatience;
  s.limits.retry_token_lifetime = kPatience;  // a client answering its Retry late is slow, not forging
  s.hello_within = kPatience;
  s.world_within = kPatience;
  return s;
}

quic::ClientOptions patient_client() {
  quic::ClientOptions o;
  o.settings.handshake_timeout = kPatience;
  o.settings.idle_timeout = kPatience;
  return o;
}

asio::awaitable<std::expected<QuicClient, std::string>> QuicClient::connect(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
    const cert::Fingerprint& fingerprint, const quic::ClientOptions& options) {
  co_return co_await connect_from(ex, server, fingerprint, options, std::nullopt);
}

// Builds the client step by step in a local, so an early error return destroys whatever was opened
// so far. The fingerprint is compared after the handshake and before a stream is opened. The
// reference arguments must stay alive until the awaited call completes.
asio::awaitable<std::expected<QuicClient, std::string>> QuicClient::connect_from(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
    const cert::Fingerprint& fingerprint, const quic::ClientOptions& options,
    std::optional<asio::ip::address> local) {
  QuicClient c;
  auto ep = quic::Endpoint::client(ex, server, ostrel_core::clock::steady(), local);
  if (!ep) co_return std::unexpected(ostrel_core::report(ep.error()));
  c.endpoint_ = std::make_unique<quic::Endpoint>(std::move(*ep));
  auto conn = c.endpoint_->connect(server, options);
  if (!conn) co_return std::unexpected(conn.error().message());
  c.conn_ = std::move(*conn);
  if (auto h = co_await c.conn_->handshake(); !h)
    co_return std::unexpected("handshake failed: " + h.error().message());
  const auto der = c.conn_->peer_certificate();
  if (cert::fingerprint_of(der) != fingerprint)
    co_return std::unexpected("the server's fingerprint does not match");
  auto s = c.conn_->open_stream();
  if (!s) co_return std::unexpected(s.error().message());
  c.stream_ = std::move(*s);
  co_return std::move(c);
}

asio::awaitable<std::expected<QuicClient, std::string>> QuicClient::connect(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& server,
    const cert::Fingerprint& fingerprint) {
  // Lives in this coroutine's frame, so the reference passed on stays valid across the await.
  const quic::ClientOptions options = patient_client();
  co_return co_await connect(ex, server, fingerprint, options);
}

asio::awaitable<std::expected<void, frame::FrameError>> QuicClient::send(
    std::span<const std::uint8_t> payload) {
  co_return co_await frame::write_encoded(*stream_, payload);
}

// Looks in held_ before reading, so several frames brought by one read are handed out one call at
// a time. If a header announces 10 bytes and 7 have come, it reads again; with 13 it returns 10
// and keeps 3 as the start of the next frame. A bad header is not removed, so the next call meets
// it again.
asio::awaitable<std::expected<std::vector<std::uint8_t>, frame::FrameError>> QuicClient::receive() {
  for (;;) {
    if (held_.size() >= frame::kHeaderBytes) {
      auto n = frame::parse_header(
          std::span<const std::uint8_t, frame::kHeaderBytes>(held_.data(), frame::kHeaderBytes));
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (held_.size() - frame::kHeaderBytes >= *n) {
        const auto from = held_.begin() + frame::kHeaderBytes;
        std::vector<std::uint8_t> payload(from, from + static_cast<std::ptrdiff_t>(*n));
        held_.erase(held_.begin(), from + static_cast<std::ptrdiff_t>(*n));
        co_return payload;
      }
    }
    // Whatever a read brings is kept before the next wait, so a cancelled read loses nothing.
    std::array<std::uint8_t, 16384> buf;
    auto got = co_await stream_->read_some(buf);
    if (!got) co_return std::unexpected(frame::FrameError::stream(std::move(got.error())));
    // The end of the stream is an error even between two frames, so a caller gets either a payload
    // or an error.
    if (*got == 0) co_return std::unexpected(frame::FrameError::stream(transport::early_eof()));
    held_.insert(held_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

asio::awaitable<std::expected<void, frame::FrameError>> QuicClient::send_raw(
    std::span<const std::uint8_t> bytes) {
  co_return co_await frame::write_all(*stream_, bytes);
}

asio::awaitable<std::expected<void, frame::FrameError>> echo(quic::Connection conn) {
  auto s = co_await transport::endpoint::accept_stream(conn);
  if (!s) co_return std::unexpected(std::move(s.error()));
  int login_frames = 0;
  for (;;) {
    auto payload = co_await frame::read_payload(*s);
    if (!payload) {
      // A failure of the stream itself is no bad frame, so it ends the handler without the refusal
      // code.
      if (payload.error().kind() != frame::FrameErrorKind::Stream)
        conn.close(kEchoRefusal, payload.error().message());
      co_return std::unexpected(std::move(payload.error()));
    }
    if (auto w = co_await frame::write_encoded(*s, *payload); !w) co_return w;
    const bool hold =
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()) == kHoldFrame;
    // The count stays at 2 once the world is entered. For the frames "a", "hold", "b", "c", "a"
    // counts as the Hello, "b" as entering the world, and the other two are only echoed.
    if (hold || login_frames == 2) continue;
    if (++login_frames == 1) {
      transport::endpoint::hello_received(conn);
    } else {
      transport::endpoint::entered_world(conn);
    }
  }
}

// Tries descriptor numbers 0 to 4095; getsockname fails for those that are closed or not sockets.
// The type is checked because a TCP socket can have the same address and port. The descriptor
// still belongs to its owner, so the caller must not close it.
int socket_bound_to(const asio::ip::udp::endpoint& at) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    if (len == at.size() && std::memcmp(&addr, at.data(), len) == 0) return fd;
  }
  return -1;
}

bool front_datagram_carries(asio::io_context& io, int fd, std::size_t bytes) {
  std::array<std::uint8_t, 2048> buf;
  return eventually(io, [&] {
    for (;;) {
      // Peeking leaves the wanted datagram queued for the server; for 50 bytes, sizes from 70 to
      // 170 match. An empty queue returns false at once, which lets eventually run the client
      // before the next look.
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n < 0) return false;
      const auto size = static_cast<std::size_t>(n);
      if (size >= bytes + 20 && size <= bytes + 120) return true;
      (void)::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    }
  });
}

const cert::ServerCert& test_cert() {
  // Initialised once, even with several threads calling. The certificate is moved out of the
  // lambda and so outlives the directory object.
  static const cert::ServerCert cert = [] {
    ostrel_core::test::TempDir dir;
    auto c = cert::ServerCert::load_or_create(dir.path());
    if (!c) std::abort();
    return std::move(*c);
  }();
  return cert;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into an error code, ignored here, so the wait ends early
  // without throwing.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

struct TestServer::Impl {
  std::vector<std::unique_ptr<asio::io_context>> ios;  // one per shard, the first one first
  std::optional<quic::Endpoint> endpoint;
  std::vector<std::thread> threads;
  // Shared, because get() on a plain future would use it up, and loop_ended must still work after
  // stop.
  std::shared_future<void> loop_done;
};

TestServer::TestServer(transport::endpoint::Handler handler, quic::Settings settings)
    : TestServer(std::move(handler), settings, std::size_t{1}) {}

// Binds and spawns the accept loop before starting a thread, so nothing runs on the contexts yet
// and the endpoint can be read here without posting. Port 0 lets the system choose, and address_
// keeps the result. A shard count of 0 is taken as 1.
TestServer::TestServer(transport::endpoint::Handler handler, quic::Settings settings, std::size_t shards)
    : impl_(std::make_unique<Impl>()), cert_(test_cert()) {
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) {
    impl_->ios.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(impl_->ios.back()->get_executor());
  }
  settings.own_threads = true;  // each io_context below runs on one thread, as the server's shards do
  auto ep = transport::endpoint::bind(executors, {asio::ip::make_address("127.0.0.1"), 0}, *cert_, settings);
  if (!ep) std::abort();
  impl_->endpoint.emplace(std::move(*ep));
  address_ = *impl_->endpoint->local_address();
  impl_->loop_done = asio::co_spawn(
      impl_->endpoint->executor(),
      transport::endpoint::accept_loop(*impl_->endpoint, std::move(handler), stop_), asio::use_future);
  for (auto& io : impl_->ios) {
    // Kept running until stop(): a shard may be idle while the accept loop still waits.
    impl_->threads.emplace_back([io = io.get()] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

// The clock goes into the settings before the delegated constructor binds the endpoint. That
// constructor makes one shard, so a manual clock goes with a single server thread.
TestServer::TestServer(transport::endpoint::Handler handler, quic::Settings settings,
                       ostrel_core::clock::ManualClock& clock)
    : TestServer(std::move(handler), [&] {
        settings.clock = &clock;
        return settings;
      }()) {
  manual_ = &clock;
}

TestServer::~TestServer() {
  stop();
  // The endpoint has to go while the io_contexts it was bound on still exist.
  impl_->endpoint.reset();
  // The last shard first: the first one's tasks outlive those that post to it.
  while (!impl_->ios.empty()) impl_->ios.pop_back();
}

// Blocks until the task has run, so calling it from the endpoint's own thread would wait forever.
// An exception thrown by `fn` comes out of get().
template <class F>
auto TestServer::on_strand(F fn) {
  if (impl_->threads.empty()) return fn();
  return asio::post(impl_->endpoint->executor(), asio::use_future(std::move(fn))).get();
}

void TestServer::advance(std::chrono::nanoseconds by) {
  manual_->advance(by);
  on_strand([] { return 0; });
}

void TestServer::on_server(const std::function<void()>& fn) {
  // Capturing by reference is enough, since on_strand does not return before `fn` has run.
  on_strand([&fn] {
    fn();
    return 0;
  });
}

asio::execution_context& TestServer::shard(std::size_t i) { return *impl_->ios.at(i); }

// Uses two promises: `held` reports that the thread has reached the block, `release` lets it go
// on. Waiting for the first means the thread is already stopped when this returns. Drop the guard
// before calling stop, advance or a counter from the same thread, as they wait for the held one.
TestServer::Hold TestServer::hold() {
  auto release = std::make_shared<std::promise<void>>();
  std::promise<void> held;
  auto now_held = held.get_future();
  asio::post(impl_->endpoint->executor(),
             [held = std::move(held), released = release->get_future()]() mutable {
               held.set_value();
               released.wait();
             });
  now_held.wait();
  return Hold(std::move(release));
}

void TestServer::stop() {
  // Makes a second call do nothing, so the destructor can follow an explicit stop.
  if (impl_->threads.empty()) return;
  asio::post(impl_->endpoint->executor(), [this] { impl_->endpoint->close(0, "server shutting down"); });
  if (manual_ != nullptr) {
    on_strand([] { return 0; });  // the close has been made
    // Past every closing period (three probe timeouts, which a round-trip estimate that took in
    // the test's steps stretches), a minute at a time until the loop has ended. No barrier: the
    // server thread ends with the loop.
    while (impl_->loop_done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      manual_->advance(std::chrono::minutes(1));
  }
  impl_->loop_done.get();
  // The work guards keep run() from returning, so each context must be stopped before its join.
  // Doing this before the loop has ended could leave loop_done never ready.
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->threads) t.join();
  // From here on_strand calls its function directly, so the counters can still be read after a
  // stop.
  impl_->threads.clear();
}

bool TestServer::loop_ended(std::chrono::milliseconds limit) {
  return impl_->loop_done.wait_for(limit) == std::future_status::ready;
}

std::size_t TestServer::connection_count() {
  return on_strand([this] { return impl_->endpoint->connection_count(); });
}

std::size_t TestServer::routed_id_count() {
  return on_strand([this] { return impl_->endpoint->routed_id_count(); });
}

quic::Stats TestServer::stats() {
  return on_strand([this] { return impl_->endpoint->stats(); });
}

}  // namespace ostrel_server::test
