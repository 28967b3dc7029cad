#pragma once
// What chunk serving keeps from one tick to the next: the requests parked on generation jobs
// and the jobs' results not yet dealt with. Held by the tick's state; serving fills and drains it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hub/records.hpp"
#include "world/coords.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::handle {

// Requests waiting for a generation job and results not yet dealt with; outlives ticks.
struct Parked {
  // By domain (bytewise), then position; each list in parking order.
  std::map<std::pair<std::string, ostrel_core::coords::ChunkPos>,
           std::vector<transport::endpoint::ChunkRequest>>
      requests;
  // By job number, which is submission order.
  std::map<std::uint64_t, worldgen::Done> results;

  std::size_t waiting_requests() const;
};

}  // namespace ostrel_server::handle
