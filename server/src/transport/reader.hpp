#pragma once
// The reader task of one connection: reads frames from the receive half of the connection's
// stream, decodes each into a message and hands it, or the first error, to a sink: the
// connection's inbox (inbox.hpp). While the sink takes nothing the task waits and reads
// nothing, so a sink not taking holds the peer back through the stream's flow control.

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>

#include "transport/frame.hpp"
#include "transport/stream.hpp"

namespace ostrel_server::transport::reader {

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

}  // namespace ostrel_server::transport::reader
