/*
 * Keeps encoded summaries in memory by domain, chunk and level, with a running byte count that
 * must match them. A lookup changes nothing; storing, forgetting a chunk and forgetting a domain
 * adjust the count together with the entries. An empty vector marks a level that is not kept, so
 * such slots cost nothing.
 */
#include "world/summary_cache.hpp"

namespace ostrel_server::world {
namespace {

constexpr std::uint8_t kFirstSummaryLevel = ostrel_core::lod::kMinLevel;

bool in_range(std::uint8_t level) {
  return level >= kFirstSummaryLevel && level <= ostrel_core::lod::kMaxLevel;
}

}  // namespace

// The pointer leads into the cache and may dangle after the next put or forget.
const std::vector<std::uint8_t>* SummaryCache::find(std::string_view domain, std::uint8_t level,
                                                    ostrel_core::coords::ChunkPos pos) const {
  if (!in_range(level)) return nullptr;
  const auto d = domains_.find(domain);
  if (d == domains_.end()) return nullptr;
  const auto c = d->second.find(pos);
  if (c == d->second.end()) return nullptr;
  const auto& kept = c->second[level - kFirstSummaryLevel];
  return kept.empty() ? nullptr : &kept;
}

void SummaryCache::put(std::string_view domain, std::uint8_t level, ostrel_core::coords::ChunkPos pos,
                       std::span<const std::uint8_t> bytes) {
  if (!in_range(level) || bytes.empty()) return;
  const std::size_t cost = bytes.size() + kEntryBytes;
  if (cost > max_bytes_) return;
  // The entry being replaced is not credited here, so even an overwrite can clear the cache. With
  // a bound of 2000, a 1000-byte summary counts 1064 and a second would make 2128: everything goes
  // and the count ends at 1064.
  if (bytes_ + cost > max_bytes_) {
    domains_.clear();
    bytes_ = 0;
  }
  auto d = domains_.find(domain);
  if (d == domains_.end()) d = domains_.emplace(std::string(domain), Chunks{}).first;
  auto& kept = d->second[pos][level - kFirstSummaryLevel];
  if (!kept.empty()) bytes_ -= kept.size() + kEntryBytes;
  kept.assign(bytes.begin(), bytes.end());
  bytes_ += cost;
}

void SummaryCache::forget(std::string_view domain, ostrel_core::coords::ChunkPos pos) {
  const auto d = domains_.find(domain);
  if (d == domains_.end()) return;
  const auto c = d->second.find(pos);
  if (c == d->second.end()) return;
  for (const auto& kept : c->second) {
    if (!kept.empty()) bytes_ -= kept.size() + kEntryBytes;
  }
  d->second.erase(c);
}

void SummaryCache::forget_domain(std::string_view domain) {
  const auto d = domains_.find(domain);
  if (d == domains_.end()) return;
  for (const auto& [pos, levels] : d->second) {
    for (const auto& kept : levels) {
      if (!kept.empty()) bytes_ -= kept.size() + kEntryBytes;
    }
  }
  domains_.erase(d);
}

}  // namespace ostrel_server::world
