#pragma once
// DamagedChunks: the chunks the world holds as damaged (a stored chunk or fluid row that does not
// read), shared with the scripts' block and fluid writers, so that a write into one is refused at
// once, answering false, rather than queued for a chunk that stores nothing. The world adds a
// chunk when a load finds its rows damaged and drops it when a later load reads them.
//
// Each chunk has its own limit for the line that names a refused write: a mod writing into it in
// a loop is told once, then in a summary per 10 s window.
//
// Safe to share between threads: one mutex, held for the length of each call; inside it only a
// chunk's limit is taken (and the logger after it), never another lock.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "base/thread_safety.hpp"
#include "world/coords.hpp"

namespace ostrel_server::world {

class DamagedChunks {
 public:
  // `clock` stamps the refusals' lines. REQUIRES: it outlives this.
  explicit DamagedChunks(const ostrel_core::clock::Clock& clock = ostrel_core::clock::steady())
      : clock_(clock) {}
  DamagedChunks(const DamagedChunks&) = delete;
  DamagedChunks& operator=(const DamagedChunks&) = delete;

  void insert(std::string_view domain, ostrel_core::coords::ChunkPos pos);
  void erase(std::string_view domain, ostrel_core::coords::ChunkPos pos);
  // Every chunk of a domain whose rows were deleted.
  void erase_domain(std::string_view domain);
  bool contains(std::string_view domain, ostrel_core::coords::ChunkPos pos) const;
  // True when the chunk is held as damaged; `what` (the refused write, "a mod's block write was
  // refused") is then logged at ERROR through the chunk's limit with the domain and the chunk.
  bool refuse(std::string_view domain, ostrel_core::coords::ChunkPos pos, std::string_view what);
  std::size_t size() const;

 private:
  using Chunks = std::map<ostrel_core::coords::ChunkPos, std::unique_ptr<ostrel_core::log::Limited>>;

  const ostrel_core::clock::Clock& clock_;
  mutable ostrel_core::sync::PlainMutex mu_;  // guards everything below
  std::map<std::string, Chunks, std::less<>> domains_ OSTREL_GUARDED_BY(mu_);
};

}  // namespace ostrel_server::world
