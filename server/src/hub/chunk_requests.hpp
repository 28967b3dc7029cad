#pragma once
// The chunk request queue: connection tasks ask, the tick takes a bounded batch, serves what it
// can and gives the rest back. One mutex over a double-ended queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "hub/records.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kChunkRequestCap = 512;
inline constexpr std::size_t kChunkBatch = 22;
inline constexpr std::size_t kSummaryBatch = 5;

class ChunkRequests {
 public:
  ChunkRequests() = default;
  ChunkRequests(const ChunkRequests&) = delete;
  ChunkRequests& operator=(const ChunkRequests&) = delete;

  // The reply's receiving end; absent when 512 or more wait or the lock is poisoned.
  std::optional<ServedReceiver> request_chunk_at(std::string_view domain, ChunkPos pos,
                                                 std::optional<std::uint8_t> level);
  std::size_t queued_chunk_requests();
  // This tick's batch: at most 22 requests, at most 5 of them summaries; what stays keeps its
  // order.
  std::vector<ChunkRequest> take_chunk_requests();
  // Puts requests back in front of every request queued since, in their order; no limit.
  void requeue_chunk_requests(std::vector<ChunkRequest> requests);

 private:
  friend struct HubProbe;  // tests: reaches the lock to poison it

  ostrel_core::sync::Mutex<std::deque<ChunkRequest>> chunk_requests_;
};

}  // namespace ostrel_server::transport::endpoint
