#pragma once
// The chunk request queue: connection tasks ask, the tick takes requests in serving order, a
// slice at a time, serves what its time allows and gives the rest back. Each player's requests
// wait in their own line, at most kChunkRequestShare of them. A player's standing is what it
// was served lately (each request taken counts 1, each given back takes its 1 away, and the
// count shrinks to kServedKeptPerMille every kServedStep: by half in 20 s) less kMissingWeight
// for each of its nearest chunks it lacks: the lowest standing comes first, players standing
// alike take turns, and summaries are at most about a quarter of what is taken while full-chunk
// requests wait. So a newcomer, who has nothing, comes first until it was served about as much
// as the others lately (its view, as they had theirs); a player whose nearest chunks are missing
// comes before one who has them; and a player who keeps unloading its view, and so keeps lacking
// them, is not served ahead of the others for it: what it was served counts against it. One
// mutex over it all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/sync.hpp"
#include "hub/player_map.hpp"
#include "hub/records.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kChunkRequestShare = 32;      // queued requests one player may hold
inline constexpr std::size_t kChunkRequestCap = 8192;      // queued requests of all players together
inline constexpr std::size_t kSummaryShare = 4;            // summaries: at most 1 in 4 taken, rounded up
inline constexpr std::chrono::seconds kServedStep{1};      // lately served counts shrink this often
inline constexpr std::uint32_t kServedKeptPerMille = 966;  // to this each time: by half in 20 s
inline constexpr std::int64_t kMissingWeight = 16;         // a nearest chunk lacked: as 16 served
// Full-chunk requests one connection may have outstanding: 11, fewer once the queue could not
// hold everyone's with their 2 summaries, never fewer than 2.
inline constexpr std::size_t kFullChunksInFlight = 11;
inline constexpr std::size_t kFewestFullChunksInFlight = 2;
inline constexpr std::size_t kSummariesInFlight = 2;
std::size_t full_chunks_in_flight(std::size_t players);

class ChunkRequests {
 public:
  // Lately served counts shrink on `clock`. REQUIRES: `clock` outlives this.
  explicit ChunkRequests(const ostrel_core::clock::Clock& clock) : clock_(clock) {}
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
  // At most `at_most` requests in serving order: players by standing, lowest first; among
  // players standing alike, one request of each in turn, the player with the oldest request
  // first; each player's requests in their order. A summary is passed over while taking it would
  // make summaries more than a quarter (rounded up) of what is taken; passed-over summaries come,
  // in their order, as soon as the share allows, and after the last full-chunk request. What
  // stays keeps its order. Each request taken counts as served to its player.
  std::vector<ChunkRequest> take_chunk_requests(std::size_t at_most);
  // Puts requests back at the front of their players' lines, in their order, ahead of every
  // request queued since; no limit. They no longer count as served.
  void requeue_chunk_requests(std::vector<ChunkRequest> requests);
  // What `player` was served lately, as its standing counts it; 0 on a poisoned lock.
  std::uint32_t served_lately(const PlayerUuid& player);

 private:
  friend struct HubProbe;  // tests: reaches the lock to poison it

  // A line's place in serving order: the lowest standing first, then the oldest first request
  // (the player only parts lines whose requests were made up outside the queue).
  struct Rank {
    std::int64_t standing = 0;
    std::uint64_t front = 0;  // the arrival of the line's first request
    PlayerUuid player;
    friend bool operator<(const Rank& a, const Rank& b) {
      if (a.standing != b.standing) return a.standing < b.standing;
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
    std::uint32_t served = 0;   // the player's entry in Queue::served
    std::size_t fulls = 0;      // full-chunk requests among them
    bool requeued = false;      // during a requeue: placed in the orders at its end
    std::int64_t standing() const {
      return static_cast<std::int64_t>(served) - kMissingWeight * static_cast<std::int64_t>(missing);
    }
  };
  struct Queue {
    // Both hashed: each request looks its player up, and the orders hold the lines' places.
    std::unordered_map<PlayerUuid, Line, PlayerIdHash> lines;            // no empty line is kept
    std::unordered_map<PlayerUuid, std::uint32_t, PlayerIdHash> served;  // served lately; no zero is kept
    Order order;                                         // every line by its rank, kept as lines change
    Order with_fulls;                                    // the lines holding a full-chunk request, likewise
    std::size_t total = 0;                               // requests in all lines
    std::size_t fulls = 0;                               // full-chunk requests among them
    std::uint64_t arrivals = 0;                          // requests ever accepted
    std::optional<ostrel_core::clock::Instant> aged_at;  // when the counts last shrank
  };
  static Rank rank_of(const Line& line) {
    return {line.standing(), line.requests.front().arrival, line.player};
  }
  // Adds `n` (which may be negative) to what `player` was served lately, never below 0; `line`
  // is the player's line, which the caller places again.
  static void count_served(Queue& queue, Line& line, std::int64_t n);
  // Shrinks the counts once for every kServedStep since they last shrank, and places every line
  // again.
  void age_served(Queue& queue);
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

  const ostrel_core::clock::Clock& clock_;
  ostrel_core::sync::Mutex<Queue> chunk_requests_;
};

}  // namespace ostrel_server::transport::endpoint
