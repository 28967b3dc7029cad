// Loopback tests of the QUIC endpoint with the echo handler.

// g++ 12 pairs Asio's coroutine frame delete with the wrong new when a coroutine returns a large
// variant; the frame is allocated and freed by Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "base/log.hpp"
#include "support/hex.hpp"

#include "support/quic_client.hpp"
#include "support/run.hpp"
#include "transport/quic/core.hpp"

namespace ostrel_server::transport {
namespace {

using ostrel_core::clock::ManualClock;
using test::eventually;
using test::QuicClient;
using test::run_sync;
using test::TestServer;
using ostrel_core::test::from_hex;
using namespace std::chrono_literals;

asio::awaitable<std::expected<QuicClient, std::string>> connect(
    asio::io_context& io, const TestServer& server, quic::ClientOptions options = test::patient_client()) {
  co_return co_await QuicClient::connect(io.get_executor(), server.address(), server.cert().fingerprint,
                                         options);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

TEST(QuicEndpoint, HandshakesWithAlpnAndEchoes) {
  TestServer server;
  asio::io_context io;
  auto client =
      run_sync(io, QuicClient::connect(io.get_executor(), server.address(), server.cert().fingerprint));
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->connection().alpn(), "ostrel/1");
  for (std::size_t n : {1u, 1000u, 70000u}) {
    const auto msg = pattern(n, static_cast<std::uint32_t>(n));
    ASSERT_TRUE(run_sync(io, client->send(msg)).has_value());
    auto back = run_sync(io, client->receive());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, msg);
  }
}

TEST(QuicEndpoint, RefusesClientsWithoutOurAlpn) {
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
  };
  const Case cases[] = {{"wrong", {"wrong/1"}}, {"none", {}}, {"near_miss", {"ostrel/2"}}};
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    quic::ClientOptions options = test::patient_client();
    options.alpn = c.alpn;
    auto client = run_sync(
        io, QuicClient::connect(io.get_executor(), server.address(), server.cert().fingerprint, options));
    // 0x178 is the TLS alert no_application_protocol as a QUIC transport error. A client that
    // offers no protocol at all finishes its side of the handshake before the server says no.
    if (client.has_value()) {
      auto info = run_sync(io, client->connection().closed());
      EXPECT_EQ(info.describe(), "closed by peer with transport error 0x178");
      EXPECT_TRUE(c.alpn.empty());
    } else {
      EXPECT_EQ(client.error(), "handshake failed: closed by peer with transport error 0x178");
    }
  }
}

TEST(QuicEndpoint, ClientWithTheWrongFingerprintStops) {
  TestServer server;
  asio::io_context io;
  auto other = server.cert().fingerprint;
  other[0] ^= 1;
  auto client = run_sync(io, QuicClient::connect(io.get_executor(), server.address(), other));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), "the server's fingerprint does not match");
}

TEST(QuicEndpoint, RefusesASecondStream) {
  TestServer server;
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  auto second = client->connection().open_stream();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "closed with transport error 0x0: stream refused: ERR_STREAM_ID_BLOCKED");
  const auto msg = pattern(100, 1);  // the first stream still works
  ASSERT_TRUE(run_sync(io, client->send(msg)).has_value());
  auto back = run_sync(io, client->receive());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, msg);
}

TEST(QuicEndpoint, ClosesOnBadFrameHeaders) {
  struct Case {
    const char* name;
    const char* header;
    const char* reason;
  };
  const Case cases[] = {
      {"over_limit", "00 10 00 01", "peer declared a 1048577-byte message, over the 1048576-byte limit"},
      {"empty", "00 00 00 00", "peer declared an empty message"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto client = run_sync(io, connect(io, server));
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(run_sync(io, client->send_raw(from_hex(c.header))).has_value());
    auto info = run_sync(io, client->connection().closed());
    EXPECT_EQ(info.kind, quic::CloseInfo::Kind::Application);
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.code, test::kEchoRefusal);
    EXPECT_EQ(info.reason, c.reason);
  }
}

TEST(QuicEndpoint, EchoesAFrameAtTheLimit) {
  TestServer server;
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  const auto msg = pattern(frame::kMaxPayloadBytes, 9);
  ASSERT_TRUE(run_sync(io, client->send(msg)).has_value());
  auto back = run_sync(io, client->receive());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, msg);
}

// One echoed frame; false when it did not come back unchanged.
bool echoes(asio::io_context& io, QuicClient& client, std::span<const std::uint8_t> msg) {
  if (!run_sync(io, client.send(msg)).has_value()) return false;
  auto back = run_sync(io, client.receive());
  return back.has_value() && std::ranges::equal(*back, msg);
}

// Whether `msg` comes back from a server on a manual clock. The server's pacing and loss
// recovery wait for its own time, which stands still between the test's steps (and its
// round-trip estimate holds those steps when an acknowledgement arrives after one): while the
// answer is late, its clock moves on by 25 ms after each 10 ms of waiting, at most 8 times
// (200 ms), so that a packet it holds back goes out; then the wait goes on in real time.
// Returns as soon as the answer is back; one still missing after 120 s fails. A caller that
// counts the server's time reads its clock: these steps move it too.
bool comes_back_stepping(asio::io_context& io, TestServer& server, QuicClient& client,
                         std::span<const std::uint8_t> msg) {
  std::optional<bool> back;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await client.receive();
        back = r.has_value() && std::ranges::equal(*r, msg);
        io.stop();  // ends the wait below at once
      },
      asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (int nudges = 0; !back;) {
    if (std::chrono::steady_clock::now() > give_up)
      client.connection().close(0, "no echo");  // the receive fails
    io.restart();
    io.run_for(nudges < 8 ? 10ms : 200ms);
    if (!back && nudges < 8) {
      server.advance(25ms);
      ++nudges;
    }
  }
  return *back;
}

// As echoes(), for a server on a manual clock (see comes_back_stepping).
bool echoes_stepping(asio::io_context& io, TestServer& server, QuicClient& client,
                     std::span<const std::uint8_t> msg) {
  return run_sync(io, client.send(msg)).has_value() && comes_back_stepping(io, server, client, msg);
}

// Logs in as far as the echo handler tells: the first frame is the Hello, the second enters the
// world.
bool enter_world(asio::io_context& io, QuicClient& client) {
  return echoes(io, client, pattern(10, 1)) && echoes(io, client, pattern(10, 2));
}

TEST(QuicEndpoint, SilentClientIsDroppedAfterIdleTimeout) {
  ManualClock clock;
  quic::Settings settings;  // idle timeout 30 s, keep-alive 10 s
  TestServer server(test::echo, settings, clock);
  asio::io_context quiet_io, live_io;
  auto quiet = run_sync(quiet_io, connect(quiet_io, server));
  auto live = run_sync(live_io, connect(live_io, server));
  ASSERT_TRUE(quiet.has_value() && live.has_value());
  ASSERT_TRUE(enter_world(quiet_io, *quiet) && enter_world(live_io, *live));
  // From here the quiet client's io_context no longer runs: it answers nothing, not even the
  // server's keep-alives. The live one is heard after every second of server time. The quiet
  // one lasts the idle timeout from its last packet, which the first keep-alive the server sends
  // may restart once (a first ack-eliciting packet after a receipt does): 30 to 40 s.
  // Each step ends at the whole second, counting the small steps of the exchanges too.
  const auto start = clock.now();
  for (int second = 1; second <= 41; ++second) {
    server.advance(start + std::chrono::seconds(second) - clock.now());
    ASSERT_TRUE(echoes_stepping(live_io, server, *live, pattern(10, static_cast<std::uint32_t>(second))))
        << second;
    if (second < 30) {
      EXPECT_EQ(server.connection_count(), 2u) << second;
    }
  }
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(QuicEndpoint, EndpointCloseReachesEveryClient) {
  TestServer server;
  asio::io_context io;
  std::vector<QuicClient> clients;
  for (int i = 0; i < 5; ++i) {
    auto c = run_sync(io, connect(io, server));
    ASSERT_TRUE(c.has_value()) << c.error();
    // One echo each: the server has finished its side of the handshake, so its close is the
    // application close with code and reason rather than the bare pre-handshake one.
    const auto msg = pattern(10, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(run_sync(io, c->send(msg)).has_value());
    auto back = run_sync(io, c->receive());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    clients.push_back(std::move(*c));
  }
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  for (auto& c : clients) {
    auto info = run_sync(io, c.connection().closed());
    EXPECT_EQ(info.describe(), "closed by peer with code 0: server shutting down");
  }
  stopped.get();  // the accept loop returned: every connection is gone
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.routed_id_count(), 0u);
}

TEST(QuicEndpoint, StopFlagRefusesTheNextClientAndEndsTheLoop) {
  TestServer server;
  server.stop_flag().store(true, std::memory_order_release);
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  // Closed as soon as the server sees it: before the handshake completes that is a
  // transport-level application error without reason; a client that already finished its
  // side sees the shutdown close.
  if (client.has_value()) {
    auto info = run_sync(io, client->connection().closed());
    EXPECT_TRUE(info.by_peer);
  } else {
    EXPECT_EQ(client.error(), "handshake failed: closed by peer with transport error 0xc");
  }
  EXPECT_TRUE(server.loop_ended(5s));  // without anyone closing the endpoint
  server.stop();
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(QuicEndpoint, AnswersUnknownVersionsWithVersionNegotiation) {
  TestServer server;
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  probe.non_blocking(true);
  // Long header, version 0x1a2a3a4a, dcid 01..08, scid 11..18, padded to `size`.
  auto packet = [](std::size_t size) {
    std::vector<std::uint8_t> p = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8};
    for (std::uint8_t i = 0x11; i <= 0x18; ++i) p.push_back(i);
    p.resize(size, 0);
    return p;
  };
  // The next datagram for the probe, waiting at most 5 s.
  auto answer = [&]() -> std::vector<std::uint8_t> {
    pollfd p{probe.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    std::vector<std::uint8_t> buf(2048);
    asio::error_code ec;
    const std::size_t n = probe.receive(asio::buffer(buf), 0, ec);
    if (ec) return {};
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
  };
  // Too small to be an Initial: no answer, so the server cannot be used to amplify. The server
  // handles one socket's datagrams in order, so the first answer is to the second probe.
  auto small = packet(100);
  small[6] = 0x99;  // another destination id, which the answer would echo
  probe.send_to(asio::buffer(small), server.address());
  probe.send_to(asio::buffer(packet(1200)), server.address());
  const auto vn = answer();
  ASSERT_GE(vn.size(), 23u + 4u);
  EXPECT_EQ(vn[0] & 0x80, 0x80);
  // Version 0, then the connection ids swapped, then the versions the server speaks.
  EXPECT_EQ(ostrel_core::test::to_hex({vn.begin() + 1, vn.begin() + 23}),
            "00 00 00 00 08 11 12 13 14 15 16 17 18 08 01 02 03 04 05 06 07 08");
  bool speaks_v1 = false;
  for (std::size_t i = 23; i + 4 <= vn.size(); i += 4) {
    speaks_v1 |= vn[i] == 0 && vn[i + 1] == 0 && vn[i + 2] == 0 && vn[i + 3] == 1;
  }
  EXPECT_TRUE(speaks_v1);
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(QuicEndpoint, BindingAnAddressInUseFails) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto addr = taken.local_endpoint();
  auto ep = endpoint::bind(io.get_executor(), addr, test::test_cert());
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().kind(), quic::EndpointErrorKind::Bind);
  EXPECT_EQ(ostrel_core::report(ep.error()), "could not bind 127.0.0.1:" + std::to_string(addr.port()) +
                                                 "\n  caused by: Address already in use (os error 98)");
}

// Packet-sized appends and reads of several sizes come out in order, byte for byte, whether the
// buffer is drained, moved down or given back in between.
TEST(QuicRecvBuffer, ReturnsBytesInOrderAcrossAppendsAndReads) {
  struct Case {
    const char* name;
    std::size_t read;
  };
  const Case cases[] = {{"tiny_reads", 4},
                        {"reads_between_packets", 2000},
                        {"packet_reads", 1400},
                        {"draining_reads", 300 * 1024}};
  const auto in = pattern(600 * 1024, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::detail::RecvBuffer rx;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(c.read);
    std::size_t fed = 0;
    while (out.size() < in.size()) {
      // Two 1400-byte packets in, one read out.
      for (int k = 0; k < 2 && fed < in.size(); ++k) {
        const std::size_t n = std::min<std::size_t>(1400, in.size() - fed);
        rx.append({in.data() + fed, n});
        fed += n;
      }
      ASSERT_FALSE(rx.empty());
      const std::size_t n = rx.take(buf);
      ASSERT_GT(n, 0u);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(out, in);
  }
}

// A handler that answers the first frame with `reply_bytes` of frames, then flushes and closes.
// It tells `got_first` when the first frame is in and waits for `go` before answering; it tells
// `flushing` as it starts the flush, and `took` how long the flush took on `clock`.
struct FlushProbe {
  const ostrel_core::clock::Clock* clock = &ostrel_core::clock::steady();
  std::promise<void> got_first;
  std::promise<void> go;
  std::promise<void> flushing;
  std::promise<std::chrono::milliseconds> took;
};

endpoint::Handler flush_after(std::size_t reply_bytes, FlushProbe* probe) {
  return [=](quic::Connection conn) -> asio::awaitable<std::expected<void, frame::FrameError>> {
    auto s = co_await endpoint::accept_stream(conn);
    if (!s) co_return std::unexpected(s.error());
    if (auto first = co_await frame::read_payload(*s); !first) co_return std::unexpected(first.error());
    endpoint::entered_world(conn);
    probe->got_first.set_value();
    probe->go.get_future().wait();  // blocks the server thread: nothing else runs meanwhile
    for (std::size_t sent = 0; sent < reply_bytes; sent += 65536) {
      if (auto w = co_await frame::write_encoded(*s, pattern(65536, static_cast<std::uint32_t>(sent))); !w)
        co_return w;
    }
    const auto start = probe->clock->now();
    probe->flushing.set_value();
    co_await endpoint::flush_and_close(*s, conn);
    probe->took.set_value(std::chrono::duration_cast<std::chrono::milliseconds>(probe->clock->now() - start));
    co_return std::expected<void, frame::FrameError>{};
  };
}

// Reads the client's first frame, writes the header and first half of `payload`, and the rest
// once the client's second frame came; then echoes until the client leaves.
endpoint::Handler halves(std::vector<std::uint8_t> payload) {
  return [=](quic::Connection conn) -> asio::awaitable<std::expected<void, frame::FrameError>> {
    auto s = co_await endpoint::accept_stream(conn);
    if (!s) co_return std::unexpected(s.error());
    if (auto first = co_await frame::read_payload(*s); !first) co_return std::unexpected(first.error());
    endpoint::entered_world(conn);
    const auto header = frame::header_for(payload.size());
    const std::span<const std::uint8_t> bytes(payload);
    if (auto w = co_await frame::write_all(*s, header); !w) co_return w;
    if (auto w = co_await frame::write_all(*s, bytes.first(bytes.size() / 2)); !w) co_return w;
    if (auto second = co_await frame::read_payload(*s); !second) co_return std::unexpected(second.error());
    if (auto w = co_await frame::write_all(*s, bytes.subspan(bytes.size() / 2)); !w) co_return w;
    for (;;) {
      auto p = co_await frame::read_payload(*s);
      if (!p) co_return std::unexpected(p.error());
      if (auto w = co_await frame::write_encoded(*s, *p); !w) co_return w;
    }
  };
}

// Send buffer pieces come back to their shard's pool as their bytes are acknowledged and when
// the buffer goes, and are taken from it again, up to the pool's cap.
TEST(QuicSendBuffer, PiecesReturnToThePoolAndAreTakenAgain) {
  using quic::detail::kSendChunk;
  using quic::detail::PiecePool;
  PiecePool pool;
  const auto bytes = pattern(3 * kSendChunk + 100, 9);
  {
    quic::detail::SendBuffer tx;
    tx.use_pool(&pool);
    EXPECT_EQ(tx.append(bytes), bytes.size());
    EXPECT_EQ(tx.pieces(), 4u);
    EXPECT_EQ(pool.spare(), 0u);
    tx.release_before(2 * kSendChunk);  // two whole pieces acknowledged
    EXPECT_EQ(tx.pieces(), 2u);
    EXPECT_EQ(pool.spare(), 2u);
    // What is left still reads back the bytes appended.
    std::array<ngtcp2_vec, 4> vecs{};
    const std::size_t n = tx.gather(2 * kSendChunk, vecs.data(), vecs.size());
    std::vector<std::uint8_t> rest;
    for (std::size_t i = 0; i < n; ++i) rest.insert(rest.end(), vecs[i].base, vecs[i].base + vecs[i].len);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), bytes.begin() + 2 * kSendChunk, bytes.end()));
    EXPECT_EQ(rest.size(), kSendChunk + 100);
    tx.append(pattern(kSendChunk, 10));  // fills the last piece and takes one from the pool
    EXPECT_EQ(tx.pieces(), 3u);
    EXPECT_EQ(pool.spare(), 1u);
  }
  EXPECT_EQ(pool.spare(), 4u);  // the buffer gone: its pieces are back
  std::vector<std::unique_ptr<quic::detail::SendPiece>> many;
  for (std::size_t i = 0; i < PiecePool::kSparePieces + 8; ++i) many.push_back(pool.take());
  EXPECT_EQ(pool.spare(), 0u);
  for (auto& piece : many) pool.give(std::move(piece));
  EXPECT_EQ(pool.spare(), PiecePool::kSparePieces);  // no more kept than the cap
}

// try_write takes a frame whole while the stream holds less than its send limit with it, and
// refuses the next one without writing any of it; a stream that takes no more (finished)
// refuses every one. The client gets every frame taken, then the one written through the
// waiting path, in order.
TEST(QuicStream, TryWriteTakesWholeFramesWithinTheLimitOrNothing) {
  struct Seen {
    std::size_t taken = 0;
    std::uint64_t held_after = 0;    // unacknowledged once the first refusal came
    std::uint64_t held_refused = 0;  // and after a second try of the same frame
    bool refused_after_finish = false;
  };
  constexpr std::size_t kFrame = 100 * 1024;
  auto seen = std::make_shared<std::promise<Seen>>();
  const endpoint::Handler handler =
      [seen](quic::Connection conn) -> asio::awaitable<std::expected<void, frame::FrameError>> {
    auto s = co_await endpoint::accept_stream(conn);
    if (!s) co_return std::unexpected(s.error());
    if (auto first = co_await frame::read_payload(*s); !first) co_return std::unexpected(first.error());
    endpoint::entered_world(conn);
    Seen out;
    const auto header = frame::header_for(kFrame);
    for (std::uint32_t i = 0;; ++i) {
      const auto body = pattern(kFrame, i);
      if (!s->try_write(header, body)) break;
      ++out.taken;
    }
    out.held_after = s->unacknowledged();
    (void)s->try_write(header, pattern(kFrame, static_cast<std::uint32_t>(out.taken)));
    out.held_refused = s->unacknowledged();
    // The same frame through the waiting path, once acknowledgements make room.
    if (auto w = co_await frame::write_encoded(*s, pattern(kFrame, static_cast<std::uint32_t>(out.taken)));
        !w)
      co_return w;
    s->finish();
    out.refused_after_finish = !s->try_write(header, pattern(kFrame, 99));
    seen->set_value(out);
    co_await endpoint::flush_and_close(*s, conn);
    co_return std::expected<void, frame::FrameError>{};
  };
  TestServer server(handler);
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(run_sync(io, client->send(pattern(1, 0))));
  std::vector<std::vector<std::uint8_t>> frames;
  for (;;) {
    auto got = run_sync(io, client->receive());
    if (!got) break;
    frames.push_back(std::move(*got));
  }
  const Seen out = seen->get_future().get();
  // 10 frames of 100 KiB and their headers are within 1 MiB; an 11th is not.
  const std::size_t fit = quic::kSendLimit / (kFrame + frame::kHeaderBytes);
  EXPECT_EQ(out.taken, fit);
  EXPECT_EQ(out.held_after, fit * (kFrame + frame::kHeaderBytes));
  EXPECT_EQ(out.held_refused, out.held_after);
  EXPECT_TRUE(out.refused_after_finish);
  ASSERT_EQ(frames.size(), fit + 1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i], pattern(kFrame, static_cast<std::uint32_t>(i))) << i;
  }
}

// A receive raced against a timer (asio's ||) gives up when the timer fires, whether nothing or
// half a frame had arrived, and loses nothing: the frame comes whole to the next receive, and
// the ones after it too.
TEST(QuicStream, AReceiveRacedWithATimerEndsThenLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  const auto payload = pattern(3000, 5);
  TestServer server(halves(payload));
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  std::optional<std::size_t> nothing_yet;  // which of the first race finished
  std::optional<std::size_t> half_there;   // and of the second
  std::optional<bool> whole;
  std::optional<bool> echoed;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        struct Done {
          bool& done;
          ~Done() { done = true; }
        } at_end{done};
        nothing_yet = (co_await (client->receive() || test::sleep_for(50ms))).index();
        if (!(co_await client->send(pattern(1, 0)))) co_return;
        half_there = (co_await (client->receive() || test::sleep_for(200ms))).index();
        if (!(co_await client->send(pattern(1, 1)))) co_return;
        auto got = co_await client->receive();
        whole = got && *got == payload;
        if (!(co_await client->send(pattern(70000, 2)))) co_return;
        auto back = co_await client->receive();
        echoed = back && *back == pattern(70000, 2);
      },
      asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(100ms);
  }
  if (!done) {
    client->connection().close(0, "stuck");  // ends the waits still pending
    io.restart();
    io.run_for(5s);
  }
  EXPECT_EQ(nothing_yet, std::optional<std::size_t>(1));
  EXPECT_EQ(half_there, std::optional<std::size_t>(1));
  EXPECT_EQ(whole, std::optional<bool>(true));
  EXPECT_EQ(echoed, std::optional<bool>(true));
}

// A read cancelled while it waits ends with the stream's Cancelled error, a value rather than an
// exception, and takes nothing: the next frame comes whole.
TEST(QuicStream, AReadCancelledWhileWaitingEndsWithCancelled) {
  TestServer server;
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  asio::cancellation_signal cancel;
  std::array<std::uint8_t, 64> buf{};
  std::optional<std::expected<std::size_t, ostrel_core::IoError>> read;
  bool threw = false;
  asio::co_spawn(io, client->stream().read_some(buf),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
                   threw = e != nullptr;
                   if (!e) read = std::move(r);
                 }));
  io.restart();
  io.run_for(50ms);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(eventually(io, [&] { return threw || read.has_value(); }));
  EXPECT_FALSE(threw);
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error().code(), make_error_code(StreamErrc::Cancelled));
  const auto msg = pattern(100, 3);
  EXPECT_TRUE(echoes(io, *client, msg));
}

// On the server's manual clock, which moves by 1 ms after each 1 ms in which the client got no
// new frame (the server's pacing and loss recovery wait for its own time): the flush ends when
// the client has acknowledged everything, well before its 2 s on that clock, which a flush that
// waited for its limit would reach. The client got every frame, the stream's end, then the close.
TEST(FlushAndClose, DeliversEverythingThenCloses) {
  ManualClock clock;
  FlushProbe probe;
  probe.clock = &clock;
  probe.go.set_value();
  auto took = probe.took.get_future();
  TestServer server(flush_after(4 << 20, &probe), {}, clock);
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(run_sync(io, client->send(pattern(1, 0))).has_value());
  std::size_t frames = 0;
  std::optional<std::string> ended;  // how the stream ended after them
  std::optional<quic::CloseInfo> closed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto f = co_await client->receive();
          if (!f) {
            ended = f.error().is_early_eof() ? "finished" : f.error().message();
            break;
          }
          if (*f != pattern(65536, static_cast<std::uint32_t>(frames * 65536))) {
            ended = "a frame differs";
            break;
          }
          ++frames;
        }
        closed = co_await client->connection().closed();
        io.stop();
      },
      asio::detached);
  const auto give_up = std::chrono::steady_clock::now() + test::kPatience;
  for (std::size_t seen = 0; !closed && std::chrono::steady_clock::now() < give_up; seen = frames) {
    io.restart();
    io.run_for(1ms);
    if (!closed && frames == seen) server.advance(1ms);
  }
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(frames, 64u);
  EXPECT_EQ(ended, "finished");  // the stream was finished, not cut
  EXPECT_EQ(closed->describe(), "closed by peer with code 0: disconnected");
  ASSERT_EQ(took.wait_for(0s), std::future_status::ready);
  const auto flush_took = took.get();
  RecordProperty("flush_server_ms", static_cast<int>(flush_took.count()));
  EXPECT_LT(flush_took, 2000ms);
}

TEST(FlushAndClose, GivesUpOnASilentPeerAfterTwoSeconds) {
  ManualClock clock;
  FlushProbe probe;
  probe.clock = &clock;
  auto got_first = probe.got_first.get_future();
  auto flushing = probe.flushing.get_future();
  auto took = probe.took.get_future();
  quic::Settings settings;
  TestServer server(flush_after(512 * 1024, &probe), settings, clock);  // fits quic::kSendLimit
  asio::io_context io;
  auto client = run_sync(io, connect(io, server));
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(run_sync(io, client->send(pattern(1, 0))).has_value());
  ASSERT_TRUE(eventually(io, [&] { return got_first.wait_for(0s) == std::future_status::ready; }));
  { auto gone = std::move(*client); }  // the client vanishes without a word: nothing is acknowledged
  probe.go.set_value();
  flushing.wait();
  server.connection_count();  // the handler has gone on to wait for the acknowledgements
  server.advance(1999ms);
  EXPECT_EQ(took.wait_for(0s), std::future_status::timeout);
  server.advance(1ms);
  EXPECT_EQ(took.get(), 2000ms);
}

// Log lines of the accept loop, captured from the server thread.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  static void sink(std::string_view line, void* self) {
    auto* c = static_cast<Captured*>(self);
    std::lock_guard lock(c->mu);
    c->lines.emplace_back(line);
  }
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Checks that exactly one line holds `part` and that it contains `expected`.
  void expect_one(std::string_view part, std::string_view expected) {
    const auto found = matching(part);
    ASSERT_EQ(found.size(), 1u) << part;
    EXPECT_NE(found[0].find(expected), std::string::npos) << found[0];
  }
};

// Sends every log line at DEBUG and above to `captured` while it lives.
class CaptureLogs {
 public:
  explicit CaptureLogs(Captured& captured) {
    namespace log = ostrel_core::log;
    log::Options options;
    options.filter = *log::Filter::parse("debug");
    options.colour = false;
    log::install(options);
    log::set_sink(&Captured::sink, &captured);
  }
  ~CaptureLogs() {
    namespace log = ostrel_core::log;
    log::set_sink(nullptr, nullptr);
    log::install(log::Options{});
  }
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;
};

TEST(AcceptLoop, LogsHowEachConnectionEnded) {
  Captured captured;
  {
    CaptureLogs capture(captured);
    // The echo handler, counting the connections whose handshake the server finished.
    std::atomic<int> handled = 0;
    TestServer server([&handled](quic::Connection conn) {
      ++handled;
      return test::echo(std::move(conn));
    });
    asio::io_context io;
    // A client that never opens its stream and closes: one DEBUG "connection closed".
    auto quiet = run_sync(io, connect(io, server));
    ASSERT_TRUE(quiet.has_value());
    // Its last handshake flight has reached the server: closing now is not a failed handshake.
    ASSERT_TRUE(eventually(io, [&] { return handled.load() == 1; }));
    quiet->connection().close(0, "bye");
    // Clients that close at the transport level (NO_ERROR), before opening their stream and in
    // the world: each one DEBUG "connection closed", as a clean end.
    auto early = run_sync(io, connect(io, server));
    ASSERT_TRUE(early.has_value());
    ASSERT_TRUE(eventually(io, [&] { return handled.load() == 2; }));
    early->connection().close_transport(0);
    auto late = run_sync(io, connect(io, server));
    ASSERT_TRUE(late.has_value());
    ASSERT_TRUE(enter_world(io, *late));
    late->connection().close_transport(0);
    // Clients that send an empty frame: WARN with the frame error's text, once for them all
    // (the rest are counted by that kind's limit).
    for (int i = 0; i < 3; ++i) {
      auto bad = run_sync(io, connect(io, server));
      ASSERT_TRUE(bad.has_value());
      ASSERT_TRUE(run_sync(io, bad->send_raw(from_hex("00 00 00 00"))).has_value());
      run_sync(io, bad->connection().closed());
    }
    // A client with the wrong protocol: DEBUG "handshake failed".
    quic::ClientOptions wrong = test::patient_client();
    wrong.alpn = {"wrong/1"};
    ASSERT_FALSE(run_sync(io, connect(io, server, wrong)).has_value());
    ASSERT_TRUE(eventually(io, [&] {
      return captured.matching("connection closed").size() == 3 &&
             !captured.matching("handshake failed").empty();
    })) << testing::PrintToString(captured.matching(""));
  }
  captured.expect_one(
      "listening for QUIC connections",
      " INFO ostrel_server::transport::endpoint: listening for QUIC connections addr=127.0.0.1:");
  const auto closed = captured.matching("connection closed");
  ASSERT_EQ(closed.size(), 3u);
  for (const auto& line : closed) {
    EXPECT_NE(line.find("DEBUG ostrel_server::transport::endpoint: connection closed remote=127.0.0.1:"),
              std::string::npos);
  }
  // The other two in one summary, written when the accept loop let its limits go.
  const auto failed = captured.matching("connection failed");
  ASSERT_EQ(failed.size(), 2u) << testing::PrintToString(failed);
  EXPECT_NE(failed[0].find(
                " WARN ostrel_server::transport::endpoint: connection failed: peer declared an empty message "
                "remote="),
            std::string::npos);
  EXPECT_NE(
      failed[1].find(" WARN ostrel_server::transport::endpoint: 2 more times in the last 10 s: connection "
                     "failed: peer declared an empty message remote="),
      std::string::npos);
  captured.expect_one(
      "handshake failed",
      "DEBUG ostrel_server::transport::endpoint: handshake failed: closed with transport error 0x178");
}

// A login that stalls is closed by its deadline, counted from the end of the handshake on the
// server's clock, and each close is one DEBUG line. The client sees code 0 and the reason.
TEST(AcceptLoop, ClosesLoginsThatMissTheirDeadline) {
  Captured captured;
  CaptureLogs capture(captured);
  ManualClock clock;
  quic::Settings settings;
  TestServer server(test::echo, settings, clock);
  asio::io_context io;
  auto silent = run_sync(io, connect(io, server));   // never sends a frame
  auto stalled = run_sync(io, connect(io, server));  // sends its Hello, never joins
  auto playing = run_sync(io, connect(io, server));  // joins the world
  ASSERT_TRUE(silent.has_value() && stalled.has_value() && playing.has_value());
  ASSERT_TRUE(eventually(io, [&] { return server.stats().half_open == 0; }));  // all three handshakes done
  ASSERT_TRUE(echoes(io, *stalled, pattern(10, 1)));
  ASSERT_TRUE(enter_world(io, *playing));
  const std::vector<std::uint8_t> hold(test::kHoldFrame.begin(), test::kHoldFrame.end());

  // Steps of at most 2 s up to the server time `at` (the exchanges' own small steps count):
  // the stalled and the playing clients are heard after each (the stalled one without moving
  // its login on), so only the deadlines can close them.
  const auto start = clock.now();  // the handshakes ended at this time
  auto step_to = [&](std::chrono::milliseconds at) {
    while (clock.now() - start < at) {
      server.advance(std::min<std::chrono::nanoseconds>(2s, at - (clock.now() - start)));
      for (auto* c : {&stalled, &playing}) {
        if (!(*c)->connection().close_info()) echoes_stepping(io, server, **c, hold);
      }
    }
  };
  step_to(4s);
  EXPECT_EQ(server.connection_count(), 3u);
  step_to(6s);  // past the 5 s for the Hello
  auto info = run_sync(io, silent->connection().closed());
  EXPECT_EQ(info.describe(), "closed by peer with code 0: no Hello in time");
  step_to(118s);
  EXPECT_EQ(server.connection_count(), 2u);
  step_to(122s);  // past the 120 s for the world
  info = run_sync(io, stalled->connection().closed());
  EXPECT_EQ(info.describe(), "closed by peer with code 0: login took too long");
  step_to(200s);
  EXPECT_EQ(server.connection_count(), 1u);  // the player in the world has no deadline
  // Stepping: after the steps the server's pacing may hold its answer until its clock moves.
  EXPECT_TRUE(echoes_stepping(io, server, *playing, pattern(100, 3)));

  ASSERT_TRUE(eventually(io, [&] { return captured.matching("connection closed: ").size() == 2; }));
  captured.expect_one(
      "connection closed: no Hello in time",
      "DEBUG ostrel_server::transport::endpoint: connection closed: no Hello in time remote=127.0.0.1:");
  captured.expect_one(
      "connection closed: login took too long",
      "DEBUG ostrel_server::transport::endpoint: connection closed: login took too long remote=");
  EXPECT_TRUE(captured.matching("WARN").empty()) << testing::PrintToString(captured.matching("WARN"));
}

// A server starved of time may find a login deadline's timer due beside a Hello it has not read
// yet. The Hello arrived in time: the server reads what its socket holds, lets the handler take
// it, and the connection stays (the world's deadline now counts). Half a Hello by then, or none,
// still misses the deadline. Played with the server's thread held while the client sends and the
// server's clock passes the deadline; released, the thread handles the clock's step before it
// looks at its socket.
TEST(AcceptLoop, JudgesTheHelloOnWhatHadArrivedWhenItsDeadlinePassed) {
  // Large enough that its packets stand out among the client's others by their size.
  const auto hello = pattern(600, 1);
  std::vector<std::uint8_t> framed = {0, 0, 0x02, 0x58};
  framed.insert(framed.end(), hello.begin(), hello.end());
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the framed Hello sent before the deadline
  };
  const Case cases[] = {{"whole", framed.size()}, {"half", framed.size() / 2}, {"none", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    TestServer server(test::echo, {}, clock);
    asio::io_context io;
    auto client = run_sync(io, connect(io, server));
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_TRUE(eventually(io, [&] { return server.stats().half_open == 0; }));  // its handshake is done
    const int fd = test::socket_bound_to(server.address());
    ASSERT_GE(fd, 0);
    {
      const auto held = server.hold();
      if (c.sent > 0) {
        ASSERT_TRUE(run_sync(io, client->send_raw({framed.data(), c.sent})).has_value());
        ASSERT_TRUE(test::front_datagram_carries(io, fd, c.sent));
      }
      clock.advance(limits::kHelloWithin + 1s);  // the step waits for the thread too
    }
    if (c.sent == framed.size()) {
      ASSERT_TRUE(comes_back_stepping(io, server, *client, hello));
      EXPECT_EQ(server.connection_count(), 1u);
      server.advance(limits::kWorldWithin);  // the Hello moved the deadline to the world's
    }
    const auto info = run_sync(io, client->connection().closed());
    EXPECT_EQ(info.describe(), c.sent == framed.size() ? "closed by peer with code 0: login took too long"
                                                       : "closed by peer with code 0: no Hello in time");
  }
}

// The admission of new connections: the caps refuse, Retry proves an address, a forged token
// is refused, and none of it costs a connection that gets in.
TEST(QuicAdmission, CapsRefuseWithConnectionRefused) {
  struct Case {
    const char* name;
    quic::Limits limits;
  };
  quic::Limits per_address;
  per_address.per_address = 2;
  quic::Limits in_all;
  in_all.connections = 2;
  const Case cases[] = {{"per_address", per_address}, {"in_all", in_all}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::Settings settings = test::patient_settings();
    settings.limits = c.limits;
    TestServer server(test::echo, settings);
    asio::io_context io;
    auto first = run_sync(io, connect(io, server));
    auto second = run_sync(io, connect(io, server));
    ASSERT_TRUE(first.has_value() && second.has_value());
    auto third = run_sync(io, connect(io, server));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(),
              "handshake failed: closed by peer with transport error 0x2");  // CONNECTION_REFUSED
    EXPECT_EQ(server.stats().refused, 1u);
    EXPECT_EQ(server.connection_count(), 2u);
    first->connection().close(0, "done");
    run_sync(io, first->connection().closed());
    ASSERT_TRUE(eventually(io, [&] { return server.connection_count() == 1; }));
    auto again = run_sync(io, connect(io, server));  // a freed place is taken again
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(enter_world(io, *again));
  }
}

TEST(QuicAdmission, RetryProvesTheAddressUnderHandshakeLoad) {
  struct Case {
    const char* name;
    std::size_t retry_above;
    std::size_t unproven;
    int silent;
  };
  const Case cases[] = {
      {"retry_for_all", 0, 4, 0},  // every handshake is under load
      {"in_all", 2, 4, 2},         // two half-open connections are load
      {"one_address", 64, 2, 2},   // this address has two unproven half-open ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quic::Settings settings = test::patient_settings();  // the half-open ones stay as long as it lasts
    settings.limits.retry_above = c.retry_above;
    settings.limits.unproven_per_address = c.unproven;
    TestServer server(test::echo, settings);
    // Half-open connections: Initials from a client whose io_context never runs.
    asio::io_context silent_io, io;
    auto silent = quic::Endpoint::client(silent_io.get_executor(), server.address());
    ASSERT_TRUE(silent.has_value());
    for (int i = 0; i < c.silent; ++i) ASSERT_TRUE(silent->connect(server.address()).has_value());
    ASSERT_TRUE(
        eventually(io, [&] { return server.stats().half_open == static_cast<std::size_t>(c.silent); }));
    auto client = run_sync(io, connect(io, server));
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_TRUE(enter_world(io, *client));
    EXPECT_GE(server.stats().retries, 1u);
    EXPECT_EQ(server.stats().connections, static_cast<std::size_t>(c.silent) + 1);
  }
}

// An endpoint in four shards, each on its own thread, as the server runs it: clients on four
// threads of their own connect from many addresses at once and echo, so connections land on
// every shard together. Each gets its own bytes back, the caps count over all shards, and one
// close ends every shard's connections.
TEST(QuicShardsStress, ConnectionsOnEveryShardEchoAndCloseTogether) {
  constexpr int kThreads = 4, kPerThread = 6, kShards = 4;
  // Each thread makes its handshakes before its first client's first frame: under a sanitizer on
  // a busy machine that takes longer than a Hello's 5 s, which is not what this test is about.
  quic::Settings settings = test::patient_settings();
  settings.limits.per_address = 2;
  TestServer server(test::echo, settings, kShards);
  std::vector<std::thread> threads;
  std::atomic<int> echoed{0}, failed{0}, refused{0}, closed_right{0};
  std::atomic<int> connected{0};
  std::atomic<bool> close_now{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      std::vector<QuicClient> clients;
      for (int i = 0; i < kPerThread; ++i) {
        // Two clients an address, which the cap allows; a third from the same address is refused
        // whichever shard its datagrams reach.
        const auto local = asio::ip::make_address(fmt::format("127.0.4.{}", 10 + t * kPerThread / 2 + i / 2));
        auto c =
            run_sync(io, QuicClient::connect_from(io.get_executor(), server.address(),
                                                  server.cert().fingerprint, test::patient_client(), local));
        if (!c) {
          ADD_FAILURE() << c.error();
          failed.fetch_add(20);
          continue;
        }
        clients.push_back(std::move(*c));
        connected.fetch_add(1);
      }
      const auto crowded = asio::ip::make_address(fmt::format("127.0.4.{}", 10 + t * kPerThread / 2));
      auto third =
          run_sync(io, QuicClient::connect_from(io.get_executor(), server.address(),
                                                server.cert().fingerprint, test::patient_client(), crowded));
      if (!third.has_value() &&
          third.error() == "handshake failed: closed by peer with transport error 0x2") {
        refused.fetch_add(1);
      }
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
          const auto msg = pattern(1 + (round * 997 + static_cast<int>(i) * 131) % 5000,
                                   static_cast<std::uint32_t>(t * 1000 + static_cast<int>(i) * 50 + round));
          if (!run_sync(io, clients[i].send(msg)).has_value()) {
            failed.fetch_add(1);
            continue;
          }
          auto back = run_sync(io, clients[i].receive());
          (back.has_value() && *back == msg ? echoed : failed).fetch_add(1);
        }
      }
      while (!close_now.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (auto& c : clients) {
        if (run_sync(io, c.connection().closed()).describe() ==
            "closed by peer with code 0: server shutting down") {
          closed_right.fetch_add(1);
        }
      }
    });
  }
  constexpr int kClients = kThreads * kPerThread;
  // Each thread has echoed all its rounds once the count is full; a failed echo leaves it short.
  // Meanwhile the shards' counts are read from the first shard's thread, as the stats are.
  const auto limit = std::chrono::steady_clock::now() + test::kPatience;
  while (echoed.load() + failed.load() < kClients * 20 && std::chrono::steady_clock::now() < limit) {
    const quic::Stats during = server.stats();
    EXPECT_EQ(during.shards.size(), static_cast<std::size_t>(kShards));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(echoed.load(), kClients * 20) << failed.load() << " echoes failed";
  EXPECT_EQ(connected.load(), kClients);
  EXPECT_EQ(refused.load(), kThreads);
  EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(server.stats().refused, static_cast<std::size_t>(kThreads));
  close_now.store(true);
  server.stop();  // returns once the accept loop has seen every shard's connections gone
  for (auto& th : threads) th.join();
  EXPECT_EQ(closed_right.load(), kClients);
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.routed_id_count(), 0u);
}

// A NAT between a client and the server that can give the client a new source port mid-
// connection: the client talks to address(); the proxy sends its datagrams on from its newest
// upstream port and relays whatever comes back on any of them.
class RebindingProxy {
 public:
  explicit RebindingProxy(const asio::ip::udp::endpoint& server) : server_(server) {
    down_ = loopback_socket();
    up_.push_back(loopback_socket());
    thread_ = std::thread([this] { run(); });
  }
  ~RebindingProxy() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    for (int u : up_) ::close(u);
  }
  RebindingProxy(const RebindingProxy&) = delete;
  RebindingProxy& operator=(const RebindingProxy&) = delete;

  asio::ip::udp::endpoint address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(down_, reinterpret_cast<sockaddr*>(&a), &len);
    return {asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port)};
  }
  // The client's next datagrams leave from a new port.
  void rebind() { rebinds_.fetch_add(1); }

 private:
  static int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_storage client{};
    socklen_t client_len = 0;
    int moved = 0;
    while (!stop_) {
      for (; moved < rebinds_.load(); ++moved) up_.push_back(loopback_socket());
      std::vector<pollfd> fds{{down_, POLLIN, 0}};
      for (int u : up_) fds.push_back({u, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        client_len = sizeof client;
        const ssize_t n =
            ::recvfrom(down_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &client_len);
        if (n > 0) {
          (void)::sendto(up_.back(), buf.data(), static_cast<std::size_t>(n), 0, server_.data(),
                         static_cast<socklen_t>(server_.size()));
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n > 0 && client_len > 0) {
          (void)::sendto(down_, buf.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&client), client_len);
        }
      }
    }
  }

  asio::ip::udp::endpoint server_;
  int down_ = -1;
  std::vector<int> up_;  // the proxy thread's once it runs; the newest carries the client's datagrams
  std::atomic<int> rebinds_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client whose address changes mid-connection is still served: the kernel hands its
// datagrams to the socket of the shard that owns the connection, whatever the new port. Where
// the kernel picks by the addresses instead (the steering gone), the shard whose socket a new
// port reaches hands the datagrams to the owner, which goes on answering at the new address:
// the echoes never stop.
TEST(QuicShards, AClientMovedToANewPortIsServedThroughTheShardThatOwnsIt) {
  TestServer server(test::echo, {}, 2);
  RebindingProxy nat(server.address());
  asio::io_context io;
  auto client =
      run_sync(io, QuicClient::connect(io.get_executor(), nat.address(), server.cert().fingerprint));
  ASSERT_TRUE(client.has_value()) << client.error();
  const auto echo_rounds = [&](int move) {
    for (int round = 0; round < 3; ++round) {
      const auto msg =
          pattern(100 + static_cast<std::size_t>(round) * 700, static_cast<std::uint32_t>(move * 10 + round));
      ASSERT_TRUE(run_sync(io, client->send(msg)).has_value());
      auto back = run_sync(io, client->receive());
      ASSERT_TRUE(back.has_value()) << back.error().message();
      ASSERT_EQ(*back, msg);
    }
  };
  echo_rounds(0);
  EXPECT_TRUE(server.stats().steered);
  // Steered, no new port reaches the other shard (picked by the addresses, eight moves would all
  // stay on one shard once in 128 runs).
  int moves = 0;
  for (; moves < 8; ++moves) {
    nat.rebind();
    echo_rounds(moves + 1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  EXPECT_EQ(server.stats().handed_over, 0u);
  // Without the steering, each new port lands on either shard's socket; moves go on until one
  // lands on the other.
  const int fd = test::socket_bound_to(server.address());
  ASSERT_GE(fd, 0);
  const int unused = 0;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, &unused, sizeof unused), 0);
  while (server.stats().handed_over == 0) {
    ASSERT_LT(moves, 40) << "no new port reached the other shard";
    nat.rebind();
    echo_rounds(++moves);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  echo_rounds(++moves);
  EXPECT_EQ(server.stats().connections, 1u);
  EXPECT_EQ(server.stats().half_open, 0u);
}

// Connects `socket` to `server` and echoes a frame: what failed, or nothing with `out` set.
asio::awaitable<std::string> echoing(quic::Endpoint& socket, asio::ip::udp::endpoint server,
                                     std::uint32_t seed, std::optional<quic::Connection>& out) {
  auto c = socket.connect(server, test::patient_client());
  if (!c) co_return c.error().message();
  if (auto h = co_await c->handshake(); !h) co_return h.error().message();
  auto s = c->open_stream();
  if (!s) co_return s.error().message();
  const auto msg = pattern(200, seed);
  if (auto w = co_await frame::write_encoded(*s, msg); !w) co_return w.error().message();
  auto back = co_await frame::read_payload(*s);
  if (!back) co_return back.error().message();
  if (*back != msg) co_return "the echo differs";
  out = std::move(*c);
  co_return "";
}

// The shards share the connections evenly whether each client has an address of its own or all
// of them share one socket (one address and port, which the kernel's hash of the addresses
// would put on one shard): the kernel hands each datagram to the socket of the shard its
// connection id names, and a connection's first id is its client's random pick. No shard reads
// another's datagrams.
TEST(QuicShards, ConnectionsSpreadEvenlyFromOneSocketAsFromMany) {
  constexpr std::size_t kShards = 4, kConnections = 128;
  for (const bool one_socket : {true, false}) {
    SCOPED_TRACE(one_socket ? "one socket" : "an address each");
    quic::Settings settings = test::patient_settings();
    settings.limits.per_address = kConnections;
    TestServer server(test::echo, settings, kShards);
    asio::io_context io;
    std::vector<quic::Endpoint> sockets;
    std::vector<quic::Connection> conns;
    for (std::size_t i = 0; i < kConnections; ++i) {
      if (sockets.empty() || !one_socket) {
        const auto local = asio::ip::make_address(fmt::format("127.0.5.{}", 10 + i));
        auto ep =
            quic::Endpoint::client(io.get_executor(), server.address(), ostrel_core::clock::steady(), local);
        ASSERT_TRUE(ep.has_value()) << ep.error().message();
        sockets.push_back(std::move(*ep));
      }
      std::optional<quic::Connection> c;
      const std::string failed =
          run_sync(io, echoing(sockets.back(), server.address(), static_cast<std::uint32_t>(i), c));
      ASSERT_TRUE(failed.empty()) << i << ": " << failed;
      conns.push_back(std::move(*c));
    }
    const quic::Stats stats = server.stats();
    EXPECT_TRUE(stats.steered);
    EXPECT_EQ(stats.connections, kConnections);
    EXPECT_EQ(stats.handed_over, 0u);
    ASSERT_EQ(stats.shards.size(), kShards);
    std::size_t all = 0;
    for (std::size_t k = 0; k < kShards; ++k) {
      SCOPED_TRACE(k);
      // 32 each on average; out of [12, 56] less than once in a million runs.
      EXPECT_GE(stats.shards[k].connections, 12u);
      EXPECT_LE(stats.shards[k].connections, 56u);
      const quic::ShardStats& shard = stats.shards[k];
      EXPECT_GE(shard.datagrams, 2 * shard.connections);
      EXPECT_EQ(shard.drops, 0u);
      // Its work, counted: datagrams read and sent in batches, each connection written and sent
      // to (its handshake and echo) at least twice.
      EXPECT_GE(shard.receives, 1u);
      EXPECT_LE(shard.receives, shard.datagrams);
      EXPECT_GE(shard.sent, 2 * shard.connections);
      EXPECT_GE(shard.sends, 1u);
      EXPECT_LE(shard.sends, shard.sent);
      EXPECT_GE(shard.sent_bytes, shard.sent * 20);
      EXPECT_LE(shard.sent_bytes, shard.sent * quic::detail::kMaxDatagram);
      EXPECT_GE(shard.writes, 2 * shard.connections);
      all += stats.shards[k].connections;
    }
    EXPECT_EQ(all, kConnections);
  }
}

TEST(QuicShards, TheAddressMustBeFreeAndItsPortIsShared) {
  // Another program's socket on the address: binding in shards fails as binding one does.
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::vector<asio::any_io_executor> two{io.get_executor(), io.get_executor()};
  auto refused = endpoint::bind(two, taken.local_endpoint(), test::test_cert());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quic::EndpointErrorKind::Bind);
  // On a free address the shards share the port the system picked, and nobody else gets it.
  auto ep = endpoint::bind(two, {asio::ip::make_address("127.0.0.1"), 0}, test::test_cert());
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->shard_count(), 2u);
  const auto at = ep->local_address();
  ASSERT_TRUE(at.has_value());
  EXPECT_NE(at->port(), 0);
  auto again = endpoint::bind(two, *at, test::test_cert());
  EXPECT_FALSE(again.has_value());
  auto plain = endpoint::bind(io.get_executor(), *at, test::test_cert());
  EXPECT_FALSE(plain.has_value());
}

// A version-1 Initial of 1200 bytes whose token claims to be a Retry token but is not ours.
std::vector<std::uint8_t> initial_with_token(std::span<const std::uint8_t> token) {
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  p.push_back(static_cast<std::uint8_t>(token.size()));
  p.insert(p.end(), token.begin(), token.end());
  const std::size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<std::uint8_t>(rest));
  p.resize(1200, 0x5a);
  return p;
}

TEST(QuicAdmission, ForgedRetryTokensAreRefused) {
  TestServer server;
  asio::io_context io;
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::uint8_t> token(60, 0x33);
  token[0] = 0xb6;  // the magic byte of a Retry token
  probe.send_to(asio::buffer(initial_with_token(token)), server.address());
  pollfd p{probe.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the refusal
  const auto stats = server.stats();
  EXPECT_EQ(stats.refused, 1u);
  EXPECT_EQ(stats.connections, 0u);
  EXPECT_EQ(stats.retries, 0u);
}

TEST(QuicAdmission, CountsIpv4ByAddressAndIpv6ByPrefix) {
  auto key_of = [](const char* text) {
    const auto addr = asio::ip::udp::endpoint(asio::ip::make_address(text), 4433);
    const auto key = quic::detail::address_key(addr.data());
    return ostrel_core::test::to_hex({key.begin(), key.end()});
  };
  EXPECT_EQ(key_of("192.0.2.7"), "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 07");
  EXPECT_EQ(key_of("::ffff:192.0.2.7"), key_of("192.0.2.7"));  // one client through a dual-stack socket
  EXPECT_EQ(key_of("2001:db8:1:2:aaaa::1"), "20 01 0d b8 00 01 00 02 00 00 00 00 00 00 00 00");
  EXPECT_EQ(key_of("2001:db8:1:2:bbbb::9"), key_of("2001:db8:1:2:aaaa::1"));
  EXPECT_NE(key_of("2001:db8:1:3::1"), key_of("2001:db8:1:2::1"));
}

TEST(QuicSendRuns, GroupsDatagramsOfOneSizeToOnePeer) {
  struct Case {
    const char* what;
    std::vector<std::size_t> lens;
    std::vector<std::uint8_t> same_peer;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // first, count
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"full ones then a short last", {1452, 1452, 1452, 300}, {0, 1, 1, 1}, {{0, 4}}},
      {"a short one ends its run", {1452, 300, 1452}, {0, 1, 1}, {{0, 2}, {2, 1}}},
      {"a larger one never follows", {300, 1452}, {0, 1}, {{0, 1}, {1, 1}}},
      {"another peer starts a run", {1452, 1452, 1452}, {0, 0, 1}, {{0, 1}, {1, 2}}},
      {"one UDP payload at most",
       std::vector<std::size_t>(50, 1452),
       std::vector<std::uint8_t>(50, 1),
       {{0, 44}, {44, 6}}},
      {"the kernel's segment limit",
       std::vector<std::size_t>(70, 100),
       std::vector<std::uint8_t>(70, 1),
       {{0, 64}, {64, 6}}},
  };
  for (const Case& c : cases) {
    std::vector<quic::detail::SendRun> runs(c.lens.size());
    runs.resize(quic::detail::send_runs(c.lens, c.same_peer, runs));
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& run : runs) got.emplace_back(run.first, run.count);
    EXPECT_EQ(got, c.runs) << c.what;
  }
}

// Datagrams queued to two peers reach each as they were queued, one by one, whether the path
// segments them or (the socket refusing segmentation, as SO_NO_CHECK makes it) not.
TEST(QuicSendRuns, EachPeerGetsItsDatagramsWholeAndInOrder) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "segmentation refused" : "segmented");
    asio::io_context io;
    ManualClock clock;
    auto core = std::make_shared<quic::detail::EndpointCore>(io.get_executor(), true, clock);
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    core->socket.open(asio::ip::udp::v4());
    core->socket.bind(any);
    if (refuse) {
      const int one = 1;
      ASSERT_EQ(::setsockopt(core->socket.native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    std::array<asio::ip::udp::socket, 2> peers{asio::ip::udp::socket(io), asio::ip::udp::socket(io)};
    for (auto& p : peers) {
      p.open(asio::ip::udp::v4());
      p.bind(any);
    }
    // Peer, size: full ones, a short last, another peer between, and a lone small one. One
    // connection a peer; the endpoint's own datagrams (none) are never segmented.
    const std::vector<std::pair<std::size_t, std::size_t>> plan = {
        {0, 1452}, {0, 1452}, {0, 1452}, {0, 700}, {1, 1452}, {1, 1452}, {0, 200}, {0, 1452}, {1, 90}};
    const std::array<int, 2> connections{};
    std::array<std::vector<std::vector<std::uint8_t>>, 2> expected;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const auto [peer, size] = plan[i];
      auto bytes = pattern(size, static_cast<std::uint32_t>(i));
      const auto to = peers[peer].local_endpoint();
      core->send(bytes, ngtcp2_addr{const_cast<sockaddr*>(to.data()), static_cast<socklen_t>(to.size())},
                 &connections[peer]);
      expected[peer].push_back(std::move(bytes));
    }
    core->flush_sends();
    EXPECT_EQ(core->segmenting, !refuse);
    for (std::size_t peer = 0; peer < 2; ++peer) {
      std::vector<std::vector<std::uint8_t>> got;
      std::vector<std::uint8_t> buf(65536);
      const int fd = peers[peer].native_handle();
      while (got.size() < expected[peer].size()) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 2000) != 1) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        ASSERT_GE(n, 0);
        got.emplace_back(buf.begin(), buf.begin() + n);
      }
      EXPECT_EQ(got, expected[peer]) << "peer " << peer;
    }
  }
}

}  // namespace
}  // namespace ostrel_server::transport
