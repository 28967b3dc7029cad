#pragma once
// ChunkFeed: one connection's chunks once its player is in the world. It asks the simulation for
// the chunks and summaries the streamer picks, delivers each answer once the broadcasts older
// than it have been read, holds the updates about a chunk still on its way for it, and moves
// the window with the player and with the view distance. It writes nothing and never waits:
// each call answers the frames to send, in order, and the connection task writes them.
// Not for use outside server/src/transport.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/chunk_requests.hpp"
#include "proto/frame.hpp"
#include "transport/streamer.hpp"

namespace ostrel_core::identity {
struct PlayerUuid;
}

namespace ostrel_server::transport::endpoint {

class Shared;
struct Served;
struct ChunkAsker;
using ostrel_core::coords::ChunkPos;

inline constexpr std::size_t kMaxSummaryRequests = kSummariesInFlight;  // outstanding per connection
inline constexpr std::uint8_t kMaxViewH = 32;
inline constexpr std::uint8_t kMaxViewV = 16;

class ChunkFeed {
 public:
  using Frames = std::vector<ostrel_core::proto::Frame>;

  // Streams the overworld around the spawn chunk, at the hub's view distance caps.
  explicit ChunkFeed(Shared& hub);
  ~ChunkFeed();
  ChunkFeed(const ChunkFeed&) = delete;
  ChunkFeed& operator=(const ChunkFeed&) = delete;

  // The domain whose chunks are streamed.
  const std::string& domain() const { return streamer_.domain(); }

  // Once the join's answer is out: the overworld's runtime sky table, when it has one.
  Frames joined();
  // Follows the player into another domain (its sky table with it) or chunk; a changed sky
  // revision sends the domain's sky table again.
  Frames follow(const ostrel_core::identity::PlayerUuid& player, std::string_view name);
  // The view distances the client asked for, within the hub's caps: the chunks it leaves, then
  // the distances in effect.
  Frames change_view(std::uint8_t horizontal, std::uint8_t vertical);

  // Updates about one chunk (an edit, its light, its fluid) reach only a player whose window has
  // that chunk. Whether to send `message` about `pos` now; when not, it is held for the chunk
  // still on its way, or dropped. `seq`: the broadcast's sequence number.
  bool forward_now(ChunkPos pos, const stream::HeldMessage& message, std::uint64_t seq);

  // The answers ready to deliver, one at a time in request order: each call looks on from the
  // last and answers the next answer's frames; none once every reply has been looked at, and
  // the next call starts over. `broadcasts_read`: the broadcasts the connection has read.
  std::optional<std::vector<stream::HeldMessage>> next_delivery(std::uint64_t broadcasts_read);
  // Asks, as `player`, for the next full chunks (up to the hub's limit in flight) and summaries
  // (kMaxSummaryRequests outstanding); the hub serves first the players lacking most of their
  // nearest chunks.
  void request_chunks(const ostrel_core::identity::PlayerUuid& player);

  // The bytes the feed holds for the client: answers taken and not yet delivered, and the
  // updates held for chunks on their way.
  std::size_t held_bytes() const;

 private:
  struct Pending;

  // Whether the answer of `p` may be delivered once `broadcasts_read` have been read.
  bool ready_to_deliver(Pending& p, std::uint64_t broadcasts_read) const;
  std::vector<stream::HeldMessage> deliver(const Pending& p, Served& served);
  void send_held(const Pending& p, const Served& served, std::vector<stream::HeldMessage>& out);
  void hold_update(ChunkPos pos, const stream::HeldMessage& message, std::uint64_t seq);
  void request_full_chunks(const ChunkAsker& asker);
  void request_summaries(const ChunkAsker& asker);
  void ask(const ChunkAsker& asker, std::span<const ChunkRequests::Wanted> wanted);

  Shared& hub_;
  stream::Streamer streamer_;
  std::list<Pending> pending_;  // in request order
  // Where next_delivery's pass goes on, while one runs.
  bool passing_ = false;
  std::list<Pending>::iterator next_;
  std::uint64_t sky_seen_ = 0;  // the sky revision as of the join or the last sky table sent
  // answer_bytes of the answers taken and not yet delivered: held_bytes() is asked several
  // times a tick, and for every message read.
  std::size_t answered_bytes_ = 0;
};

}  // namespace ostrel_server::transport::endpoint
