/*
 * Keeps a two-level map, domain to chunk to log limit, in which being present means being damaged.
 * Public calls take the mutex and then look up; insert() and failed() add a missing chunk through
 * limit_of(), while refuse() and contains() leave the map as it is. Because the limit lives in the
 * entry, its failure count lasts exactly as long as the chunk is held.
 */
#include "world/damaged.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace ostrel_server::world {

namespace log = ostrel_core::log;
using ostrel_core::coords::ChunkPos;

// Looks up before emplacing, so a chunk already held keeps its limit and count, and no string or
// limit is built for it. The reference is good only while mu_ is held, since erase() destroys the
// limit.
log::Limited& DamagedChunks::limit_of(std::string_view domain, ChunkPos pos) {
  auto d = domains_.find(domain);
  if (d == domains_.end()) d = domains_.emplace(std::string(domain), Chunks{}).first;
  auto c = d->second.find(pos);
  if (c == d->second.end()) c = d->second.emplace(pos, std::make_unique<log::Limited>(clock_)).first;
  return *c->second;
}

void DamagedChunks::insert(std::string_view domain, ChunkPos pos) {
  ostrel_core::sync::PlainLock lock(mu_);
  limit_of(domain, pos);
}

void DamagedChunks::failed(std::string_view domain, ChunkPos pos, log::Level level, std::string_view target,
                           std::string_view message) {
  ostrel_core::sync::PlainLock lock(mu_);
  limit_of(domain, pos).failed(level, target, message, {log::text("domain", domain), log::value("pos", pos)});
}

void DamagedChunks::erase(std::string_view domain, ChunkPos pos, std::string_view what) {
  ostrel_core::sync::PlainLock lock(mu_);
  auto d = domains_.find(domain);
  if (d == domains_.end()) return;
  auto c = d->second.find(pos);
  if (c == d->second.end()) return;
  // The limit must report before the next line destroys it together with its count.
  c->second->cleared("ostrel_server::world", what);
  d->second.erase(c);
  // Domains left without chunks are dropped, so the outer map does not grow with names that hold
  // nothing.
  if (d->second.empty()) domains_.erase(d);
}

void DamagedChunks::erase_domain(std::string_view domain) {
  ostrel_core::sync::PlainLock lock(mu_);
  if (auto d = domains_.find(domain); d != domains_.end()) domains_.erase(d);
}

bool DamagedChunks::contains(std::string_view domain, ChunkPos pos) const {
  ostrel_core::sync::PlainLock lock(mu_);
  auto d = domains_.find(domain);
  return d != domains_.end() && d->second.contains(pos);
}

// Lookup and logging share one lock. Calling contains() and then failed() could put back a chunk
// that another thread erased in between.
bool DamagedChunks::refuse(std::string_view domain, ChunkPos pos, std::string_view what) {
  ostrel_core::sync::PlainLock lock(mu_);
  auto d = domains_.find(domain);
  if (d == domains_.end()) return false;
  auto c = d->second.find(pos);
  if (c == d->second.end()) return false;
  c->second->failed(log::Level::Error, "ostrel_server::world",
                    fmt::format("{}: the chunk's stored data could not be read, so it takes no writes "
                                "until the data is repaired",
                                what),
                    {log::text("domain", domain), log::value("pos", pos)});
  return true;
}

std::size_t DamagedChunks::size() const {
  ostrel_core::sync::PlainLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [domain, chunks] : domains_) n += chunks.size();
  return n;
}

}  // namespace ostrel_server::world
