#pragma once
// The reader task of one connection: reads frames from the receive half of the connection's
// stream, decodes each into a message and hands it, or the first error, to a sink: the
// connection's inbox (inbox.hpp), or a bounded channel. While the sink takes nothing the task
// waits and reads nothing, so a sink not taking holds the peer back through the stream's flow
// control.

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/frame.hpp"
#include "transport/stream.hpp"

namespace ostrel_server::transport::reader {

inline constexpr std::size_t kChannelCapacity = 64;

template <class Msg>
using Item = std::expected<Msg, frame::FrameError>;

// Where run() hands what it reads. Asked before each read whether it takes an item now (ready),
// else waited on until it does (room: false when the reader is to end, its taker gone). Each item
// read is offered at once (take: false leaves it unmoved) and, refused, handed over after a wait
// (take_later: false when the reader is to end).
template <class Sink, class Msg>
concept ItemSink = requires(Sink& s, Item<Msg>& item) {
  { s.ready() } -> std::same_as<bool>;
  { s.room() } -> std::same_as<asio::awaitable<bool>>;
  { s.take(item) } -> std::same_as<bool>;
  { s.take_later(std::move(item)) } -> std::same_as<asio::awaitable<bool>>;
};

// Not thread-safe: the reader task and the connection task share one executor (strand).
template <class Msg>
using Channel = asio::experimental::channel<void(asio::error_code, Item<Msg>)>;

template <class Msg>
std::shared_ptr<Channel<Msg>> make_channel(const asio::any_io_executor& ex) {
  return std::make_shared<Channel<Msg>>(ex, kChannelCapacity);
}

// What the taker does when it stops receiving: a reader waiting for room ends. (A plain close
// leaves a waiting sender waiting.)
template <class Ch>
void close_channel(Ch& ch) {
  ch.close();
  ch.cancel();
}

// A channel as a sink: the reader reads while it has room, and holds one item more, read,
// until it has. The channel is shared: its taker receives from it and may drop its handle first.
template <class Msg>
struct ChannelSink {
  std::shared_ptr<Channel<Msg>> out;
  bool ready() const { return true; }
  asio::awaitable<bool> room() const { co_return true; }
  // Without a wait while the channel has room (the item is moved only when it is taken).
  bool take(Item<Msg>& item) { return out->try_send(asio::error_code{}, std::move(item)); }
  asio::awaitable<bool> take_later(Item<Msg> item) {
    auto [ec] = co_await out->async_send(asio::error_code{}, std::move(item),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
};

// What run() does with each item as it is read, before it is handed on: nothing.
struct NoHook {
  template <class Msg>
  void operator()(const Item<Msg>&) const {}
};

// Runs until the first error (handed on, then the task stops), or until the sink says its taker
// is gone. The stream is owned by the task and dropped when it stops. `on_read` sees each item as
// soon as it is read, before the next read of the stream.
template <class Msg, AsyncReadStream S, ItemSink<Msg> Sink, class OnRead = NoHook>
asio::awaitable<void> run(S stream, Sink sink, OnRead on_read = {}) {
  for (;;) {
    if (!sink.ready() && !co_await sink.room()) co_return;
    // What the stream already holds is decoded at once, without the coroutines of a wait.
    std::optional<Item<Msg>> ready;
    if constexpr (frame::ReadsAtOnce<S>) ready = frame::read_ready<Msg>(stream);
    if (!ready) ready.emplace(co_await frame::read<Msg>(stream));
    Item<Msg> item = std::move(*ready);
    on_read(item);
    const bool failed = !item.has_value();
    if (!sink.take(item) && !co_await sink.take_later(std::move(item))) co_return;
    if (failed) co_return;
  }
}

// The same into a bounded channel (ChannelSink).
template <class Msg, AsyncReadStream S, class OnRead = NoHook>
asio::awaitable<void> run(S stream, std::shared_ptr<Channel<Msg>> out, OnRead on_read = {}) {
  return run<Msg>(std::move(stream), ChannelSink<Msg>{std::move(out)}, std::move(on_read));
}

}  // namespace ostrel_server::transport::reader
