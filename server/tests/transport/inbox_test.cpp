#include "transport/inbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/codec.hpp"
#include "support/quic_client.hpp"
#include "support/run.hpp"
#include "transport/endpoint.hpp"
#include "transport/frame.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::eventually;
using test::run_sync;
using test::TestServer;

constexpr std::size_t kPayload = 100;  // no Disconnect: a payload of more than its one byte
constexpr std::size_t kFrame = frame::kHeaderBytes + kPayload;

// What the server's side of the goodbye watch test saw, read on the test thread.
struct WatchProbe {
  std::atomic<bool> took{false};  // the stand-in skim took its frames and waits for bytes
  std::atomic<bool> done{false};
  std::atomic<bool> rung_before_poke{false};
  std::atomic<bool> rung_after_poke{false};
};

// Lets what is queued on the executor run: the watch's start, a wake that is due.
asio::awaitable<void> settle() {
  for (int i = 0; i < 16; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Until `cond` holds, looking each millisecond; false after `limit`.
asio::awaitable<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The server's side: the goodbye watch over the client's stream, with this coroutine as the
// connection task whose skim waits for bytes. The skim's poke (it took bytes) reaches the watch
// only after the client's next frame landed, an order the network thread can also come to: the
// arrival never ends the watch's wait itself, the poke does.
Handler watch_beside_a_waiting_skim(std::shared_ptr<WatchProbe> probe) {
  return [probe](quic::Connection conn) -> asio::awaitable<std::expected<void, frame::FrameError>> {
    auto s = co_await accept_stream(conn);
    if (!s) co_return std::unexpected(s.error());
    const auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex);
    auto left = std::make_shared<ClientLeft>();
    if (co_await until([&] { return s->unread() >= 3 * kFrame; }, test::kPatience)) {
      inbox->reader_waiting = inbox->goodbye_watch = true;
      asio::co_spawn(ex, watch_goodbye(conn, *s, inbox, left), asio::detached);
      co_await settle();  // the watch waits for more than the three frames
      // The skim takes two whole frames and stops at the third's end for want of bytes.
      std::vector<std::uint8_t> sink(2 * kFrame);
      const std::size_t n = s->try_read(sink);
      left->boundary = s->taken();
      inbox->skim_wants = received(*s);
      inbox->rung = false;
      probe->took = n == sink.size();
      if (probe->took && co_await until([&] { return received(*s) >= 4 * kFrame; }, test::kPatience)) {
        co_await settle();
        probe->rung_before_poke = inbox->rung;
        inbox->poke.cancel();
        (void)co_await until([&] { return inbox->rung; }, std::chrono::seconds(5));
        probe->rung_after_poke = inbox->rung;
      }
    }
    inbox->stopped = true;
    inbox->poke.cancel();
    probe->done = true;
    co_return std::expected<void, frame::FrameError>{};
  };
}

// A skim that waits for bytes is woken by an arrival past what it saw, even when the goodbye
// watch's wait was ended by the skim's poke rather than by that arrival.
TEST(GoodbyeWatch, AnArrivalWakesAWaitingSkimWhenAPokeEndedTheWait) {
  auto probe = std::make_shared<WatchProbe>();
  TestServer server(watch_beside_a_waiting_skim(probe));
  asio::io_context io;
  auto client =
      run_sync(io, test::QuicClient::connect(io.get_executor(), server.address(), server.cert().fingerprint));
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::vector<std::uint8_t> payload(kPayload, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(io, client->send(payload)).has_value());
  ASSERT_TRUE(eventually(io, [&] { return probe->took || probe->done; }));
  ASSERT_TRUE(probe->took);
  ASSERT_TRUE(run_sync(io, client->send(payload)).has_value());
  ASSERT_TRUE(eventually(io, [&] { return probe->done.load(); }));
  // The arrival alone stayed below what the watch waits for: the order the test means.
  ASSERT_FALSE(probe->rung_before_poke);
  EXPECT_TRUE(probe->rung_after_poke) << "the skim was left waiting for bytes that had come";
}

// What the server's side of the bound test saw, read on the test thread once `done` is set.
struct BoundProbe {
  std::atomic<bool> done{false};
  bool arrived = false;          // every frame reached the stream while the reader was held
  std::uint64_t taken = 0;       // stream bytes the reader took while held
  std::size_t inbox = 0;         // messages in the inbox then
  bool waiting = false;          // the reader stood waiting then
  std::size_t first = 0;         // messages in the inbox once the reader, let go, stopped again
  std::size_t most = 0;          // the most messages the inbox held at once
  std::size_t stops = 0;         // times the task found the reader held and let it go on
  std::vector<std::string> got;  // the chat lines taken, in order
};

constexpr std::size_t kLines = 100;  // more than the inbox holds

std::vector<std::uint8_t> line_payload(std::size_t i) {
  namespace cm = ostrel_core::proto::client;
  return ostrel_core::proto::encode(ClientMessage(cm::Chat{"line " + std::to_string(i)}));
}

// The server's side: the connection's reader decoding into an inbox, with this coroutine as the
// connection task. The reader is held until every frame has arrived, then by a stand-in bound of
// `bound` messages in the inbox (0: none, the inbox's own capacity alone), which the task lifts
// as it takes them one at a time.
Handler reader_held_at_a_bound(std::shared_ptr<BoundProbe> probe, std::size_t bound) {
  return [probe, bound](quic::Connection conn) -> asio::awaitable<std::expected<void, frame::FrameError>> {
    auto s = co_await accept_stream(conn);
    if (!s) co_return std::unexpected(s.error());
    const auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex);
    auto left = std::make_shared<ClientLeft>();
    bool gate = true;
    inbox->hold_reader = [&] { return gate || (bound > 0 && inbox->items.size() >= bound); };
    asio::co_spawn(ex, read_into(conn, *s, inbox, left), asio::detached);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kLines; ++i) bytes += frame::kHeaderBytes + line_payload(i).size();
    probe->arrived = co_await until([&] { return s->unread() >= bytes; }, test::kPatience);
    co_await settle();
    probe->taken = s->taken();
    probe->inbox = inbox->items.size();
    probe->waiting = inbox->reader_waiting;
    gate = false;
    inbox->space.cancel();
    co_await settle();
    probe->first = inbox->items.size();
    while (probe->arrived && probe->got.size() < kLines) {
      if (!co_await until([&] { return !inbox->items.empty(); }, std::chrono::seconds(5))) break;
      probe->most = std::max(probe->most, inbox->items.size());
      auto item = inbox->pop();
      if (!item) break;
      const auto* chat = std::get_if<ostrel_core::proto::client::Chat>(&*item);
      probe->got.push_back(chat ? chat->text : "not a chat line");
      // As the task's release_reader: the reader was held, and is to look again.
      if (inbox->reader_to_wake()) {
        ++probe->stops;
        inbox->space.cancel();
      }
    }
    inbox->stopped = true;
    inbox->hold_reader = nullptr;
    inbox->space.cancel();
    inbox->poke.cancel();
    probe->done = true;
    co_return std::expected<void, frame::FrameError>{};
  };
}

// While the connection holds its bound the reader reads nothing (what the client sent waits in
// the stream, holding it back through flow control); as the bound clears it goes on where it
// stopped, each time, and every message reaches the task once, in the order sent. It never reads
// more than the inbox holds ahead of the task.
TEST(InboxReader, StoppedAtTheBoundItReadsNothingAndGoesOnInOrderAsItClears) {
  for (const std::size_t bound : {std::size_t{4}, std::size_t{0}}) {
    SCOPED_TRACE(bound > 0 ? "a bound of 4 messages" : "the inbox's capacity alone");
    const std::size_t holds = bound > 0 ? bound : kInboxCapacity;
    auto probe = std::make_shared<BoundProbe>();
    TestServer server(reader_held_at_a_bound(probe, bound));
    asio::io_context io;
    auto client = run_sync(
        io, test::QuicClient::connect(io.get_executor(), server.address(), server.cert().fingerprint));
    ASSERT_TRUE(client.has_value()) << client.error();
    for (std::size_t i = 0; i < kLines; ++i)
      ASSERT_TRUE(run_sync(io, client->send(line_payload(i))).has_value());
    ASSERT_TRUE(eventually(io, [&] { return probe->done.load(); }));
    ASSERT_TRUE(probe->arrived);
    EXPECT_EQ(probe->taken, 0u) << "the held reader read the stream";
    EXPECT_EQ(probe->inbox, 0u);
    EXPECT_TRUE(probe->waiting);
    EXPECT_EQ(probe->first, holds);
    EXPECT_EQ(probe->most, holds);
    EXPECT_GT(probe->stops, 0u) << "the reader never stood held";
    ASSERT_EQ(probe->got.size(), kLines);
    for (std::size_t i = 0; i < kLines; ++i) EXPECT_EQ(probe->got[i], "line " + std::to_string(i));
  }
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
