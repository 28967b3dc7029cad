#pragma once
// What one tick of a connection sends its client: taken from the hub and written through the
// connection's Writer, in this order, each step only while the connection is below its bound
// (conn_bound.hpp):
//
//   content     the next slices of the content downloads the client asked for
//   inventory   the player's slots and view updates, when its inventory changed
//   window      the chunk feed following the player (chunk_feed.hpp)
//   answers     the chunk answers the feed has ready, then its next chunk requests
//   drain       what the hub holds for the player (drain.hpp)
//
// Not for use outside server/src/transport. The connection task owns it, on its executor.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "transport/drain.hpp"
#include "transport/writer.hpp"

namespace ostrel_core::identity {
struct PlayerUuid;
}

namespace ostrel_server::content {
class Transfers;
}

namespace ostrel_server::transport::endpoint {

class ChunkFeed;
class Shared;

class TickSend {
 public:
  using Result = Writer::Result;

  // REQUIRES: `hub`, `writer` and `transfers` outlive it. `holding` says what the connection
  // holds now.
  TickSend(Shared& hub, Writer& writer, content::Transfers& transfers, Writer::Holding holding);
  TickSend(const TickSend&) = delete;
  TickSend& operator=(const TickSend&) = delete;

  // One tick's sending to `player` (none before its login) named `name`; `feed` is its chunk
  // feed, from its entry into the world, whose answers wait for the broadcasts older than them:
  // the task's receiver has read `broadcasts_read`. A write error ends it.
  asio::awaitable<Result> send(ChunkFeed* feed,
                               const std::optional<ostrel_core::identity::PlayerUuid>& player,
                               std::string_view name, std::uint64_t broadcasts_read);

 private:
  // The answers the feed has ready, each written as soon as it is taken, while below the bound.
  asio::awaitable<Result> deliver_replies(ChunkFeed& feed, std::uint64_t broadcasts_read);
  bool at_bound() const { return holding_().at_bound(); }

  Shared& hub_;
  Writer& writer_;
  content::Transfers& transfers_;
  const Writer::Holding holding_;
  DrainSeen drained_;  // what this connection's drains last polled
};

}  // namespace ostrel_server::transport::endpoint
