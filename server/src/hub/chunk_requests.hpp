#pragma once
// The chunk request queue: connection tasks ask, the tick takes requests in serving order, a
// slice at a time, serves what its time allows and gives the rest back. Each player's requests
// wait in their own line, at most kChunkRequestShare of them; the players lacking most of their
// nearest chunks come first, players lacking as many take turns, and summaries are at most
// about a quarter of what is taken while full-chunk requests wait. One mutex over it all.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "hub/records.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kChunkRequestShare = 32;  // queued requests one player may hold
inline constexpr std::size_t kChunkRequestCap = 8192;  // queued requests of all players together
inline constexpr std::size_t kSummaryShare = 4;        // summaries: at most 1 in 4 taken, rounded up

class ChunkRequests {
 public:
  ChunkRequests() = default;
  ChunkRequests(const ChunkRequests&) = delete;
  ChunkRequests& operator=(const ChunkRequests&) = delete;

  // The reply's receiving end; absent when the asker already holds kChunkRequestShare queued
  // requests, when kChunkRequestCap wait in all, or when the lock is poisoned. The asker's
  // `missing` replaces the one its earlier requests brought.
  std::optional<ServedReceiver> request_chunk_at(const ChunkAsker& asker, std::string_view domain,
                                                 ChunkPos pos, std::optional<std::uint8_t> level);
  // A position and, for a summary, its level.
  struct Wanted {
    ChunkPos pos;
    std::optional<std::uint8_t> level;
  };
  // request_chunk_at for each in turn under one hold of the lock: the receivers of the first
  // ones, up to the first refused.
  std::vector<ServedReceiver> request_chunks_at(const ChunkAsker& asker, std::string_view domain,
                                                std::span<const Wanted> wanted);
  std::size_t queued_chunk_requests();
  // At most `at_most` requests in serving order: players by `missing`, most first; among players
  // with the same, one request of each in turn, the player with the oldest request first; each
  // player's requests in their order. A summary is passed over while taking it would make
  // summaries more than a quarter (rounded up) of what is taken; passed-over summaries come, in
  // their order, as soon as the share allows, and after the last full-chunk request. What stays
  // keeps its order.
  std::vector<ChunkRequest> take_chunk_requests(std::size_t at_most);
  // Puts requests back at the front of their players' lines, in their order, ahead of every
  // request queued since; no limit.
  void requeue_chunk_requests(std::vector<ChunkRequest> requests);

 private:
  friend struct HubProbe;  // tests: reaches the lock to poison it

  // A line's place in serving order: missing most first, then the oldest first request (the
  // player only parts lines whose requests were made up outside the queue).
  struct Rank {
    std::uint32_t missing = 0;
    std::uint64_t front = 0;  // the arrival of the line's first request
    PlayerUuid player;
    friend bool operator<(const Rank& a, const Rank& b) {
      if (a.missing != b.missing) return a.missing > b.missing;
      if (a.front != b.front) return a.front < b.front;
      return a.player < b.player;
    }
  };
  struct Line;
  using Order = std::map<Rank, Line*>;
  // One player's waiting requests, in their order.
  struct Line {
    PlayerUuid player;
    std::deque<ChunkRequest> requests;
    std::uint32_t missing = 0;  // the latest asker's
    std::size_t fulls = 0;      // full-chunk requests among them
    bool requeued = false;      // during a requeue: placed in the orders at its end
  };
  struct Queue {
    std::map<PlayerUuid, Line> lines;  // no empty line is kept
    Order order;                       // every line by its rank, kept as lines change
    Order with_fulls;                  // the lines holding a full-chunk request, likewise
    std::size_t total = 0;             // requests in all lines
    std::size_t fulls = 0;             // full-chunk requests among them
    std::uint64_t arrivals = 0;        // requests ever accepted
  };
  static Rank rank_of(const Line& line) { return {line.missing, line.requests.front().arrival, line.player}; }
  // Where a line stood in the orders before it changed: `moved` puts it where it stands after
  // (in neither when empty), reusing the orders' entries.
  struct Place {
    bool queued = false;  // in the orders: had requests
    bool fulls = false;   // in with_fulls too
    Rank rank;
  };
  static Place place_of(const Line& line);
  static void moved(Queue& queue, Line& line, const Place& was);
  struct Lines;

  ostrel_core::sync::Mutex<Queue> chunk_requests_;
};

}  // namespace ostrel_server::transport::endpoint
