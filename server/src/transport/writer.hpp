#pragma once
// The connection task's writing side, the only writer of the connection's stream. Messages are
// queued, encoded, and written in order by flush(), so that no awaited call has a temporary among
// its arguments (g++ 12 may destroy such a temporary twice).
//
// A frame is begun only once the stream can take all of it, so that none is left half written
// when a client stops reading. While the task waits for room it reads no broadcasts; once they
// have run a whole ring past it, the client is behind for good: the write fails and the task ends
// as for any lag (send_away).
//
// The same wait looks, every 50 ms, whether the client has stopped reading for good
// (conn_bound.hpp); a goodbye the reader reads meanwhile ends it at once (ClientLeft).
//
// Not thread-safe: the connection task owns it, on the connection's executor.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "proto/server.hpp"
#include "transport/conn_bound.hpp"
#include "transport/endpoint.hpp"
#include "transport/frame.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_core::log {
class Limited;
}

namespace ostrel_server::transport::endpoint {

struct ClientLeft;

// The log target of the connection task and its writer.
inline constexpr const char* kConnectionTarget = "ostrel_server::transport::endpoint";

class Writer {
 public:
  using Result = std::expected<void, frame::FrameError>;
  // Broadcasts lost to the task's receiver if it read now; none while it is within the ring, and
  // before the world, where nothing would have been forwarded.
  using BroadcastsMissed = std::function<std::optional<std::uint64_t>()>;
  // What the connection holds for its client now (conn_bound.hpp).
  using Holding = std::function<Held()>;

  // REQUIRES: `conn`, `stream`, `left` and `clock` outlive the writer.
  Writer(quic::Connection& conn, quic::Stream& stream, ClientLeft& left,
         const ostrel_core::clock::Clock& clock, BroadcastsMissed missed, Holding holding);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes `f` once the stream can take all of it.
  asio::awaitable<Result> send(const ostrel_core::proto::Frame& f);
  // Writes `f` at once when the stream takes all of it now, which is the common case: no
  // coroutine lies between the message and the stream. False, nothing written: send() it.
  bool try_send(const ostrel_core::proto::Frame& f);

  template <class M>
  void queue(const M& m) {
    queue_frame(ostrel_core::proto::encode(m));
  }
  void queue_frame(ostrel_core::proto::Frame f) {
    out_.push_back(std::move(f));
    queued_bytes_ += out_.back().payload().size();
  }
  void queue_all(std::vector<ostrel_core::proto::Frame> frames) {
    for (ostrel_core::proto::Frame& f : frames) queue_frame(std::move(f));
  }
  // Writes what is queued, in order; on a write error the rest is dropped.
  asio::awaitable<Result> flush();
  // The payload bytes queued and not yet written. O(1): the connection asks it for every
  // message read and several times a tick.
  std::size_t queued_bytes() const;

  // Tells the client why it is closed (a failed write is ignored), then flushes and closes with
  // `close_reason`. A client whose stream has no room for the Disconnect within the flush limit
  // is closed without it, at once: the close carries `close_reason` all the same.
  asio::awaitable<void> disconnect(const ostrel_core::proto::DisconnectReason& reason,
                                   std::string_view close_reason = kDisconnectedReason);
  // Sends the client away with `text`, as the console's kick does; the close says `close_reason`.
  asio::awaitable<void> kick(std::string text, std::string_view close_reason = kDisconnectedReason);

  // The task's receiver lagged the broadcast ring by `missed`: the client is sent away at the end.
  void fell_behind(std::uint64_t missed) { fell_behind_ = missed; }
  // Why the client is sent away, once it has stopped reading for good; kept for the end.
  std::optional<std::string_view> stalled();
  // At the task's end: a client that fell behind the broadcasts, or stopped reading (a line on
  // `stalls`), is told why and closed. False when neither: the task closes as it would.
  asio::awaitable<bool> send_away(ostrel_core::log::Limited& stalls);

 private:
  // Messages this client never got cannot be made up for: it is told and closed.
  asio::awaitable<void> fall_behind(std::uint64_t missed);
  // Moves the queue into sending_ for a flush or disconnect to write; out_ gets sending_'s buffer.
  void take_queue();
  // After the write, whole or cut short: sending_ is emptied for the next take.
  void sent();

  quic::Connection& conn_;
  quic::Stream& stream_;
  ClientLeft& left_;                        // set by the reader
  const ostrel_core::clock::Clock& clock_;  // the hub's
  const BroadcastsMissed broadcasts_missed_;
  const Holding held_;
  std::vector<ostrel_core::proto::Frame> out_;  // encoded, not yet written
  std::size_t queued_bytes_ = 0;                // payload bytes of out_
  // What a flush or disconnect is writing, empty between them. Its buffer and out_'s trade
  // places at each take, so that a tick that queues a few frames allocates no queue for them.
  std::vector<ostrel_core::proto::Frame> sending_;
  std::optional<std::uint64_t> fell_behind_;  // broadcasts missed, once the client fell behind
  StallWatch stall_watch_;
  std::optional<std::string_view> stalled_;  // why the client is sent away, once it stopped reading
};

}  // namespace ostrel_server::transport::endpoint
