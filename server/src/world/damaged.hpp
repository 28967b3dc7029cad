#pragma once
// DamagedChunks: the chunks the world holds as damaged (a stored chunk or fluid row that does not
// read), shared with the scripts' block and fluid writers, so that a write into one is refused at
// once, answering false, rather than queued for a chunk that stores nothing. The world adds a
// chunk when a load finds its rows damaged and drops it when a later load reads them.
//
// Each chunk has one limit for every line that names it: the damage found, a body meeting it, a
// refused write. A chunk is named once, then in a summary per 10 s window however often it is
// read, met or written into, and once more when it reads again.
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
  // Inserts the chunk and logs `message` through its limit, with the domain and chunk.
  void failed(std::string_view domain, ostrel_core::coords::ChunkPos pos, ostrel_core::log::Level level,
              std::string_view target, std::string_view message);
  // The chunk reads again: "{what} works again after {n} failures" when it was named.
  void erase(std::string_view domain, ostrel_core::coords::ChunkPos pos, std::string_view what);
  // Every chunk of a domain whose rows were deleted.
  void erase_domain(std::string_view domain);
  bool contains(std::string_view domain, ostrel_core::coords::ChunkPos pos) const;
  // True when the chunk is held as damaged; `what` (the refused write, "a mod's block write was
  // refused") is then logged at ERROR through the chunk's limit with the domain and the chunk.
  bool refuse(std::string_view domain, ostrel_core::coords::ChunkPos pos, std::string_view what);
  std::size_t size() const;

 private:
  using Chunks = std::map<ostrel_core::coords::ChunkPos, std::unique_ptr<ostrel_core::log::Limited>>;
  // The chunk's limit, made when missing.
  ostrel_core::log::Limited& limit_of(std::string_view domain, ostrel_core::coords::ChunkPos pos)
      OSTREL_REQUIRES(mu_);

  const ostrel_core::clock::Clock& clock_;
  mutable ostrel_core::sync::PlainMutex mu_;  // guards everything below
  std::map<std::string, Chunks, std::less<>> domains_ OSTREL_GUARDED_BY(mu_);
};

}  // namespace ostrel_server::world
