#include "transport/inbox.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <span>
#include <utility>
#include <variant>

#include "transport/endpoint.hpp"
#include "transport/frame.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

namespace cm = ostrel_core::proto::client;

}  // namespace

std::span<const std::uint8_t> goodbye_frame_payload() {
  static const std::array<std::uint8_t, 1> payload{
      static_cast<std::uint8_t>(ClientMessage(std::in_place_type<cm::Disconnect>).index())};
  return payload;
}

void said_goodbye(quic::Connection& conn, ClientLeft& left) {
  left.seen = left.closed = true;
  conn.close(0, kDisconnectedReason);
}

ostrel_core::sync::broadcast::Waker ringer(const std::shared_ptr<Inbox>& inbox) {
  return [weak = std::weak_ptr<Inbox>(inbox)] {
    if (auto i = weak.lock()) asio::post(i->bell.get_executor(), [i] { i->ring(); });
  };
}

asio::awaitable<bool> InboxSink::room() {
  const auto on_signal = asio::experimental::as_tuple(asio::use_awaitable);
  while (!inbox->stopped && !inbox->reader_may_read()) {
    if (inbox->stop_reading()) {
      inbox->reader_waiting = true;
      inbox->ring();  // the task looks whether the connection is still there
      // Started here, not by the task: the task may wait for anything meanwhile (room in the
      // stream, the hub), and the client's goodbye is not to wait behind it.
      if (!std::exchange(inbox->goodbye_watch, true)) {
        asio::co_spawn(inbox->space.get_executor(), watch_goodbye(conn, stream, inbox, left), asio::detached);
      }
    } else {
      inbox->reader_full = true;  // the task, rung by what fills it, takes from it
    }
    inbox->space.expires_at(asio::steady_timer::time_point::max());
    (void)co_await inbox->space.async_wait(on_signal);
    inbox->reader_waiting = inbox->reader_full = false;
  }
  co_return !inbox->stopped;
}

asio::awaitable<bool> InboxSink::take_later(reader::Item<ClientMessage>) { co_return false; }

asio::awaitable<void> read_into(quic::Connection conn, quic::Stream stream, std::shared_ptr<Inbox> inbox,
                                std::shared_ptr<ClientLeft> left) {
  HelloRead hello{conn, stream, left};
  return reader::run<ClientMessage>(
      stream, InboxSink{std::move(conn), stream, std::move(inbox), std::move(left)}, std::move(hello));
}

asio::awaitable<void> watch_close(quic::Connection conn, std::weak_ptr<Inbox> weak) {
  (void)co_await conn.closed();
  if (auto i = weak.lock()) i->ring_closed();
}

// Marks the goodbye watch ended, however it ends. Not in the unnamed namespace: the watch's
// coroutine frame holds it.
struct GoodbyeWatchEnd {
  std::weak_ptr<Inbox> inbox;
  ~GoodbyeWatchEnd() {
    if (auto i = inbox.lock()) i->goodbye_watch = false;
  }
};

asio::awaitable<void> watch_goodbye(quic::Connection conn, quic::Stream stream, std::weak_ptr<Inbox> weak,
                                    std::shared_ptr<ClientLeft> left) {
  using namespace asio::experimental::awaitable_operators;
  GoodbyeWatchEnd done{weak};
  std::uint64_t at = 0;  // a frame's start, counted from the stream's first byte
  for (;;) {
    auto inbox = weak.lock();
    if (!inbox || inbox->stopped || left->closed || !inbox->reader_waiting) co_return;
    // The unread bytes begin at a frame only while the reader stands after one it read whole.
    if (stream.taken() == left->boundary) {
      at = std::max(at, left->boundary);
      auto from = static_cast<std::size_t>(at - stream.taken());
      const bool found = frame::find_frame(stream.peek(), from, goodbye_frame_payload());
      at = stream.taken() + from;
      if (found) {
        said_goodbye(conn, *left);
        inbox->ring_closed();
        co_return;
      }
    }
    // Bytes past what a waiting skim saw wake it, however this watch woke: a poke can end the
    // wait below while they land, and the arrival is then not told by that wait.
    const std::uint64_t seen = received(stream);
    if (inbox->skim_wants && seen > *inbox->skim_wants) inbox->ring();
    const std::size_t had = stream.unread();
    inbox->poke.expires_at(asio::steady_timer::time_point::max());
    auto woke = co_await (stream.arrived_beyond(had) ||
                          inbox->poke.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) continue;  // the task took bytes, or stops
    if (!std::get<0>(woke)) co_return;
    // Nothing arrived: no more can come (the peer's end or the connection's). Told by the bytes
    // received, not the unread ones, which what the task took since the wait ended lowers. The
    // client's end of its stream, met while the reader still waits, is its goodbye: the reader
    // would close at it as soon as it read it.
    if (received(stream) <= seen) {
      if (stream.peer_finished() && !inbox->stopped && !left->closed && inbox->reader_waiting) {
        said_goodbye(conn, *left);
        inbox->ring_closed();
      }
      co_return;
    }
  }
}

void HelloRead::operator()(const reader::Item<ClientMessage>& item) {
  left->boundary = stream.taken();
  const bool goodbye = item && std::holds_alternative<cm::Disconnect>(*item);
  if (goodbye || (!item && item.error().is_early_eof())) {
    left->seen = true;
    if (goodbye || left->writing_blocked) {
      left->closed = true;
      conn.close(0, kDisconnectedReason);
    }
  }
  if (!std::exchange(first, false)) return;
  if (item && std::holds_alternative<cm::Hello>(*item)) hello_received(conn);
}

}  // namespace ostrel_server::transport::endpoint
