// The login's Hello deadline with the real connection task, on a server starved of time: the
// server's thread is held while the client's Hello reaches its socket and the server's clock
// passes the deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "hub/hub.hpp"
#include "proto/codec.hpp"
#include "support/hub_fixture.hpp"
#include "support/login_client.hpp"
#include "support/run.hpp"
#include "transport/connection.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::test {
namespace {

namespace proto = ostrel_core::proto;
namespace cm = proto::client;
namespace sm = proto::server;
using namespace std::chrono_literals;

// The next message from a server on a manual clock: while it is late the server's clock moves
// on by 25 ms after each 10 ms of waiting, at most 8 times (its pacing waits for its own time),
// then the wait goes on in real time; none after 120 s.
std::optional<proto::ServerMessage> next_stepping(asio::io_context& io, TestServer& server, LoginClient& c) {
  std::optional<std::expected<proto::ServerMessage, std::string>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await c.receive(120s);
        io.stop();
      },
      asio::detached);
  for (int nudges = 0; !got;) {
    io.restart();
    io.run_for(nudges < 8 ? 10ms : 200ms);
    if (!got && nudges < 8) {
      server.advance(25ms);
      ++nudges;
    }
  }
  if (!*got) return std::nullopt;
  return std::move(**got);
}

// The Hello reached the server's socket before its deadline passed; the server, busy, reads it
// only after its timer is due. The connection task's reader takes it, the deadline moves to the
// world's, and the login goes on: ServerHello comes back. The world's deadline still counts.
TEST(LoginDeadline, AHelloInTheSocketWhenTheDeadlinePassesIsAnswered) {
  ostrel_core::clock::ManualClock clock;
  transport::endpoint::HubInit init;
  init.cert_fingerprint = test_cert().fingerprint;
  init.clock = &clock;
  auto hub = make_hub(std::move(init));
  TestServer server(transport::endpoint::serving(hub), {}, clock);
  asio::io_context io;
  auto c = run_sync(io, LoginClient::connect(io.get_executor(), server.address(), server.cert().fingerprint));
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(eventually(io, [&] { return server.stats().half_open == 0; }));  // its handshake is done
  const int fd = socket_bound_to(server.address());
  ASSERT_GE(fd, 0);

  const auto key = ostrel_core::test::TestKey::from_seed(3);
  // With its key, the Hello's packet stands out by its size among the client's others.
  const proto::ClientMessage hello = cm::Hello{proto::kProtocolVersion, key.pk, "hal"};
  {
    const auto held = server.hold();
    ASSERT_TRUE(run_sync(io, c->send(hello)).has_value());
    ASSERT_TRUE(front_datagram_carries(io, fd, proto::encode(hello).size() + 4));
    clock.advance(transport::limits::kHelloWithin + 1s);
  }
  const auto answer = next_stepping(io, server, *c);
  ASSERT_TRUE(answer.has_value()) << "no answer to the Hello";
  EXPECT_TRUE(std::holds_alternative<sm::ServerHello>(*answer)) << name_of(*answer);
  EXPECT_EQ(server.connection_count(), 1u);

  server.advance(transport::limits::kWorldWithin);
  const auto info = run_sync(io, c->quic().connection().closed());
  EXPECT_EQ(info.describe(), "closed by peer with code 0: login took too long");
}

}  // namespace
}  // namespace ostrel_server::test
