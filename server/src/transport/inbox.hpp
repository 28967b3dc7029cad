#pragma once
// The connection's reading side beside its task: the inbox the reader puts the client's messages
// in and the bell every source of the task rings, the reader's sink that fills it, and the watches
// that close the connection at the client's goodbye or see it go while the reader stands at the
// bound. Not for use outside server/src/transport.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/broadcast.hpp"
#include "proto/client.hpp"
#include "transport/held.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/reader.hpp"

namespace ostrel_server::transport::endpoint {

using ostrel_core::proto::ClientMessage;

// The client's goodbye as the reader reads it. A Disconnect closes the connection at once,
// before the task gets to it, whatever the task waits for (the hub, the registry's lock, room in
// the stream, its tick). The end of the stream does the same when the task would get to it only
// later, held back by a client that takes no more bytes (the reader reads the end) or by the
// connection at its bound (the reader then reads nothing: the goodbye watch sees the end). While
// the reader waits, a Disconnect that arrived behind what it has not read is looked for among the
// stream's unread bytes (watch_goodbye), and past the refusals' pace the stream is skimmed up to
// it (the task's skim). (A message waiting for its meter holds nothing back: it waits in the held
// buffers.)
struct ClientLeft {
  bool seen = false;
  bool writing_blocked = false;  // the task waits for room in the stream
  bool closed = false;           // the reader closed the connection
  std::uint64_t boundary = 0;    // stream bytes taken when the reader last read or skimmed a whole frame
};

// Messages the reader reads ahead of the task, at most: what they come to (refusals past their
// pace, the bound) stops the reader no later than this many messages on.
inline constexpr std::size_t kInboxCapacity = 64;

// The client's messages as the reader decodes them, waiting for the task to take them one at a
// time: the task's waits never consume a message. Also the bell every source of the task rings (a
// client message, the tick, a kick or a broadcast), so that the task sleeps on one timer instead
// of racing a wait per source. Used on the task's executor only.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex)
      : bell(ex, asio::steady_timer::time_point::max()),
        space(ex, asio::steady_timer::time_point::max()),
        poke(ex, asio::steady_timer::time_point::max()) {}
  // Wakes the task, or, when it is not asleep, makes its next sleep return at once. Rung again
  // before the task cleared `rung`, the bell has nothing more to cancel: the task sleeps only
  // with `rung` clear, and then a first ring cancels its sleep.
  void ring() {
    if (std::exchange(rung, true)) return;
    bell.cancel();
  }
  void ring_closed() {
    closed = true;
    ring();
  }
  // The one question whether the connection stops the reader: only while it holds its bound, or
  // has had more messages refused past their buffers than their pace allows (the task takes every
  // message as it comes, holding what waits for its meter or share in the held buffers). Asked
  // by the reader, never once the connection task is gone.
  bool stop_reading() const { return hold_reader && hold_reader(); }
  bool full() const { return items.size() >= kInboxCapacity; }
  // Whether the reader reads the next frame now.
  bool reader_may_read() const { return !full() && !stop_reading(); }
  // Whether the waiting reader is to look again: the full inbox it waited on has room (it may
  // then stop at once, and as stopped), or what stopped it has cleared.
  bool reader_to_wake() const { return reader_full ? !full() : reader_waiting && reader_may_read(); }
  void push(reader::Item<ClientMessage> item) {
    if (item) bytes += held::bytes_of(*item);
    items.push_back(std::move(item));
  }
  reader::Item<ClientMessage> pop() {
    reader::Item<ClientMessage> item = std::move(items.front());
    items.pop_front();
    if (item) bytes -= held::bytes_of(*item);
    return item;
  }

  std::function<bool()> hold_reader;              // the connection task's, while it runs
  std::deque<reader::Item<ClientMessage>> items;  // read, not yet taken by the task
  std::size_t bytes = 0;                          // held::bytes_of the items
  bool stopped = false;                           // the connection task is gone
  bool rung = false;                              // rung since the task last slept
  bool reader_waiting = false;                    // the reader waits while stop_reading holds
  bool reader_full = false;                       // the reader waits for the task to take from a full inbox
  bool goodbye_watch = false;                     // watch_goodbye runs
  bool closed = false;                            // the connection is closed
  asio::steady_timer bell;                        // the task's sleep: a ring cancels it, its own times end it
  asio::steady_timer space;                       // cancelled when the reader may read again, or at the stop
  asio::steady_timer poke;                        // cancelled when the task took bytes, or at the stop
  // The skim stopped for want of bytes, having seen the stream's received bytes up to this count
  // (received()): an arrival past it rings, whichever wait of the goodbye watch it lands in.
  std::optional<std::uint64_t> skim_wants;
};

// The bytes `stream` has received since its start. Unlike its unread bytes, never lowered by what
// the reader or the skim takes: only an arrival moves it.
inline std::uint64_t received(const quic::Stream& stream) { return stream.taken() + stream.unread(); }

// Rings `inbox` from any thread (a broadcast is sent from the simulation's).
ostrel_core::sync::broadcast::Waker ringer(const std::shared_ptr<Inbox>& inbox);

// The reader's sink (reader::ItemSink): each message read goes into the inbox and rings it. While
// the inbox says stop_reading the reader waits on `space` and reads nothing, the goodbye watch
// looking at what arrives meanwhile; while the inbox is full it waits there too, the task taking
// from it. Once the connection task is gone the reader ends. Outside the unnamed namespace: the
// reader's coroutine frame holds it.
struct InboxSink {
  quic::Connection conn;
  quic::Stream stream;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<ClientLeft> left;

  bool ready() const { return !inbox->stopped && inbox->reader_may_read(); }
  asio::awaitable<bool> room();
  bool take(reader::Item<ClientMessage>& item) {
    if (inbox->stopped) return false;
    inbox->push(std::move(item));
    inbox->ring();
    return true;
  }
  // Refused only once the task is gone: the reader ends.
  asio::awaitable<bool> take_later(reader::Item<ClientMessage> item);
};

// The connection's reader: decodes the client's frames from `stream` into `inbox` until its first
// error (its last item) or until the connection task is gone.
asio::awaitable<void> read_into(quic::Connection conn, quic::Stream stream, std::shared_ptr<Inbox> inbox,
                                std::shared_ptr<ClientLeft> left);

// A client the reader stopped reading at the bound would not be seen to go: this tells the task.
asio::awaitable<void> watch_close(quic::Connection conn, std::weak_ptr<Inbox> weak);

// A Disconnect frame's payload, as a client encodes it.
std::span<const std::uint8_t> goodbye_frame_payload();

// The client's goodbye, found before the reader read it: the connection closes at once.
void said_goodbye(quic::Connection& conn, ClientLeft& left);

// While the reader waits, the frames that arrived behind what it read are looked through, from
// the last whole frame it read, without being taken: a Disconnect among them, or the end of the
// client's stream, closes the connection at once. An arrival also wakes a skim that waits for
// bytes; a skim that took bytes pokes the look to begin again where they end. Runs on the
// connection's executor until the reader reads again, or no more can arrive.
asio::awaitable<void> watch_goodbye(quic::Connection conn, quic::Stream stream, std::weak_ptr<Inbox> weak,
                                    std::shared_ptr<ClientLeft> left);

// The login's Hello deadline moves as the reader reads the Hello, the client's first message,
// not when the task gets to it: what a client sent in time counts however busy the server is.
// (A Hello the session refuses still ends the connection: the task answers it.) Outside the
// unnamed namespace: the reader's coroutine frame holds it, which must not use internal types.
struct HelloRead {
  quic::Connection conn;
  quic::Stream stream;
  std::shared_ptr<ClientLeft> left;
  bool first = true;
  void operator()(const reader::Item<ClientMessage>& item);
};

}  // namespace ostrel_server::transport::endpoint
