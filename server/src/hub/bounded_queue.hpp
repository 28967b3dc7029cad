#pragma once
// The hub's bounded queues: at most 4096 records each behind a poisoning mutex. A push never
// waits and never evicts; a drain takes everything in one lock hold.
//
// A queue of players' records is shared fairly: between two drains each player may hold at most
// its share (player_share), so that one player's flood fills only its own share and every other
// player's records still find room. The shares of all players online together never pass 4096.
// A record refused for its player's share waits at its connection (transport/held.hpp) and is
// pushed again after the next drain: the share delays what a meter admitted, never loses it.
//
//   online    1..256   257   300   4096
//   share         16    15    13      1

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "hub/edit_queue.hpp"
#include "identity/identity.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kQueueCap = 4096;
// The most one player may hold in one queue between two drains. The connection's own meters let
// through far less than this a tick (transport/limits.hpp); only a burst saved up meets it.
inline constexpr std::size_t kPlayerShareMax = 16;

// What a push of a player's record came to.
enum class Pushed : std::uint8_t {
  Queued,
  Share,    // the player holds its share since the last drain
  Full,     // the queue holds kQueueCap records
  Refused,  // the lock is poisoned, or the record is not one the queue takes
};

// One player's share of a queue with `online` players in the world (none counts as one).
constexpr std::size_t player_share(std::size_t online) {
  return std::max<std::size_t>(1, std::min(kPlayerShareMax, kQueueCap / std::max<std::size_t>(online, 1)));
}

// A queue of at most kQueueCap records behind its own poisoning mutex.
template <class T>
class BoundedQueue {
 public:
  // Full when 4096 are queued; Refused when the lock is poisoned. The record is dropped then.
  plans::Queued offer(T record) {
    auto q = queue_.lock();
    if (!q) return plans::Queued::Refused;
    if ((*q)->size() >= kQueueCap) return plans::Queued::Full;
    (*q)->push_back(std::move(record));
    return plans::Queued::Queued;
  }
  bool push(T record) { return offer(std::move(record)) == plans::Queued::Queued; }
  // Every record in arrival order; empty when poisoned.
  std::vector<T> drain() {
    auto q = queue_.lock();
    if (!q) return {};
    return std::exchange(**q, {});
  }
  std::size_t size() {
    auto q = queue_.lock();
    return q ? (*q)->size() : 0;
  }

 private:
  friend struct HubProbe;
  ostrel_core::sync::Mutex<std::vector<T>> queue_;
};

// A BoundedQueue of records that each carry their `player`, which also refuses a player's record
// once the player holds `share` of them since the last drain.
template <class T>
class FairQueue {
 public:
  // Queued, or why not; a record not queued is dropped.
  Pushed push(T record, std::size_t share) {
    auto q = queue_.lock();
    if (!q) return Pushed::Refused;
    State& s = **q;
    if (s.records.size() >= kQueueCap) {
      ++s.refused;
      return Pushed::Full;
    }
    std::uint32_t& held = s.held[record.player];
    if (held >= share) {
      ++s.refused;
      return Pushed::Share;
    }
    ++held;
    s.records.push_back(std::move(record));
    return Pushed::Queued;
  }
  // Every record in arrival order, across players; every share free again. Empty when poisoned.
  std::vector<T> drain() {
    auto q = queue_.lock();
    if (!q) return {};
    (*q)->held.clear();
    return std::exchange((*q)->records, {});
  }

 private:
  friend struct HubProbe;
  struct State {
    std::vector<T> records;
    std::map<ostrel_core::identity::PlayerUuid, std::uint32_t> held;  // records queued by player
    std::uint64_t refused = 0;                                        // pushes refused, ever
  };
  ostrel_core::sync::Mutex<State> queue_;
};

}  // namespace ostrel_server::transport::endpoint
