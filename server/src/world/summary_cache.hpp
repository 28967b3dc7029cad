#pragma once
// SummaryCache: the world's stored chunk summaries that were read back and found readable, so
// that a summary asked for again (by every player whose view reaches that far) is answered
// without the database. It holds what the rows hold: every write that adds, replaces or deletes
// a chunk's summary rows forgets that chunk here first. Bounded: past `max_bytes` it starts
// empty again. One thread uses it, the world's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lod/lod.hpp"
#include "world/coords.hpp"

namespace ostrel_server::world {

class SummaryCache {
 public:
  static constexpr std::size_t kDefaultBytes = 8u << 20;

  explicit SummaryCache(std::size_t max_bytes = kDefaultBytes) : max_bytes_(max_bytes) {}

  // The bytes kept for the summary, or null. A level outside 1..=5 is never kept.
  const std::vector<std::uint8_t>* find(std::string_view domain, std::uint8_t level,
                                        ostrel_core::coords::ChunkPos pos) const;
  // Keeps `bytes` as the summary (empty bytes are not kept).
  void put(std::string_view domain, std::uint8_t level, ostrel_core::coords::ChunkPos pos,
           std::span<const std::uint8_t> bytes);
  // Every level of the chunk's summaries.
  void forget(std::string_view domain, ostrel_core::coords::ChunkPos pos);
  void forget_domain(std::string_view domain);
  // What the kept summaries count against the bound: their bytes and a share for each entry.
  std::size_t bytes() const { return bytes_; }

 private:
  using Levels =
      std::array<std::vector<std::uint8_t>, ostrel_core::lod::kMaxLevel - ostrel_core::lod::kMinLevel + 1>;
  using Chunks = std::unordered_map<ostrel_core::coords::ChunkPos, Levels>;
  static constexpr std::size_t kEntryBytes = 64;  // the map's node and a vector's own size

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::map<std::string, Chunks, std::less<>> domains_;
};

}  // namespace ostrel_server::world
