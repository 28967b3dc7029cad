// Saving World's dirty chunks in bounded batches, and closing.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/thread_safety.hpp"
#include "persist/sqlite.hpp"
#include "persist/writable.hpp"
#include "world/checkpointer.hpp"
#include "world/world.hpp"

namespace ostrel_server::world {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::persist::sqlite::SqliteError;

// Parameters 1 to 4 are the chunk's key, bound by bind_chunk; 5 and 6 are the version and the
// blob. The conflict clause lets the same statement insert a new chunk and overwrite a saved one.
const std::string kUpsertChunk =
    "INSERT INTO chunks (domain, x, y, z, version, data)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "                 ON CONFLICT(domain, x, y, z) DO UPDATE SET version = excluded.version,\n"
    "                                                            data = excluded.data";
const std::string kDeleteSummaries =
    "DELETE FROM chunk_summaries WHERE domain = ?1 AND x = ?2 AND y = ?3 AND z = ?4";
constexpr std::int64_t kChunkVersion = 1;

}  // namespace

// The count picks the text, so unsaved chunks take precedence. A close that fails with nothing
// unsaved, even because the file refuses writes, gets the second message, and its cause carries
// the detail.
std::string CloseError::message() const {
  if (unsaved > 0) return fmt::format("{} chunks were not written when the world closed", unsaved);
  return "the world's write-ahead log could not be checkpointed";
}

// Writes one domain's chunks in a single transaction together with the removal of their summaries,
// so on an error none of the batch is stored. Success can still be partial: positions that could
// not be encoded come back in unencoded, and the caller has to mark them dirty again.
std::expected<World::Batch, WorldError> World::write_batch(
    std::string_view domain, std::span<const std::pair<ChunkPos, const Chunk*>> given) {
  // Chunk by chunk: one that cannot be encoded stays out of the batch instead of failing it.
  Batch out;
  // Encoding is finished before the transaction begins, so the database is not held for writing
  // while chunks are encoded.
  std::vector<std::pair<ChunkPos, std::vector<std::uint8_t>>> chunks;
  chunks.reserve(given.size());
  for (const auto& [pos, chunk] : given) {
    OSTREL_ASSERT(chunk->check_invariants());
    auto blob = db_.encode(domain, pos, *chunk);
    if (blob) {
      chunks.emplace_back(pos, std::move(*blob));
      continue;
    }
    // Every save meets it again: the domain's own limit, the chunk a thing of it.
    save_failures_->chunk_encodes_in(domain).failed(
        ostrel_core::coords::debug_string(pos), log::Level::Error, "ostrel_server::world",
        fmt::format("a chunk could not be encoded and stays unsaved: {}", ostrel_core::report(blob.error())),
        {log::text("domain", domain), log::value("pos", pos)});
    out.unencoded.push_back(pos);
    // The batch can still succeed without this chunk, so the error is kept here for close to name
    // as the cause.
    last_batch_error_ = blob.error();
  }
  // Nothing could be encoded, or nothing was given: no transaction is opened, and written stays 0.
  if (chunks.empty()) return out;
  auto& conn = db_.connection();
  auto fail = [&](const SqliteError& e) {
    conn.rollback();
    return std::unexpected(WorldError::sql(e));
  };
  if (auto r = conn.begin(); !r) return fail(r.error());
  {
    auto upsert = conn.cached(kUpsertChunk);
    if (!upsert) return fail(upsert.error());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (auto r = ostrel_core::persist::bind_chunk(*upsert, domain, chunks[i].first); !r)
        return fail(r.error());
      if (auto r = upsert->bind_i64(5, kChunkVersion); !r) return fail(r.error());
      if (auto r = upsert->bind_blob(6, chunks[i].second); !r) return fail(r.error());
      if (auto r = upsert->run(); !r) return fail(r.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next chunk depends on this.
      upsert->reset();
    }
  }
  std::int64_t deleted = 0;
  // This acts on memory and is outside the transaction: a rollback further down restores the
  // table's rows but does not undo these calls.
  for (const auto& entry : chunks) summaries_.forget(domain, entry.first);
  {
    auto forget = conn.cached(kDeleteSummaries);
    if (!forget) return fail(forget.error());
    for (const auto& entry : chunks) {
      if (auto r = ostrel_core::persist::bind_chunk(*forget, domain, entry.first); !r) return fail(r.error());
      if (auto r = forget->run(); !r) return fail(r.error());
      // SQLite's change count covers only the latest statement, so it is added up after each run.
      // Chunks with 2, 0 and 1 summary rows give 3.
      deleted += conn.changes();
      forget->reset();
    }
  }
  if (auto r = conn.commit(); !r) return fail(r.error());
  // Told only after the commit, so deletions that were rolled back are never counted.
  db_.note_summaries_deleted(deleted);
  out.written = chunks.size();
  return out;
}

// Each call gives a domain at most one batch of kBatchChunks. The budget is checked between
// domains, never inside a batch, so a call can overrun it by the length of a batch. In the result,
// left counts positions still waiting, and failed the part of them that was tried without success.
SaveResult World::save_dirty_within(std::chrono::nanoseconds budget) {
  const ostrel_core::clock::Instant start = clock().now();
  SaveResult out;
  for (auto& [domain, space] : spaces_) {
    if (space.dirty.empty()) continue;
    // The budget counts only once something has been written, so even a zero budget makes
    // progress: the first domain's batch is written and the later ones go to left.
    if (out.written > 0 && clock().now() - start >= budget) {
      out.left += space.dirty.size();
      continue;
    }
    // Takes the whole list and leaves an empty one, so the overflow and any failed positions can
    // be put back into space.dirty.
    std::vector<ChunkPos> batch = std::exchange(space.dirty, {});
    // With kBatchChunks + 10 dirty positions, the last 10 go back to the domain and count as left,
    // and the rest form this batch.
    if (batch.size() > kBatchChunks) {
      space.dirty.assign(batch.begin() + kBatchChunks, batch.end());
      out.left += space.dirty.size();
      batch.resize(kBatchChunks);
    }
    std::vector<std::pair<ChunkPos, const Chunk*>> list;
    list.reserve(batch.size());
    for (ChunkPos pos : batch) {
      auto it = space.chunks.find(pos);
      if (it == space.chunks.end()) {
        OSTREL_WARN("ostrel_server::world", "a dirty chunk was evicted before it could be saved",
                    log::text("domain", domain), log::value("pos", pos));
        continue;
      }
      // These pointers lead into space.chunks, so that map must not change until write_batch has
      // returned.
      list.emplace_back(pos, &it->second);
    }
    auto wrote = sqlclock::timed(calls_, "save chunk batch", [&] { return write_batch(domain, list); });
    if (wrote) {
      // Only this domain's batch says that saving its chunks works again.
      if (wrote->written > 0)
        save_failures_->chunk_batches.cleared(domain, "ostrel_server::world",
                                              fmt::format("saving chunks of domain `{}`", domain));
      // Only a chunk that failed to encode, written now, says that encoding works again.
      if (auto e = save_failures_->chunk_encodes.find(domain);
          e != save_failures_->chunk_encodes.end() && e->second->failing() != 0) {
        for (const auto& [pos, chunk] : list) {
          if (std::find(wrote->unencoded.begin(), wrote->unencoded.end(), pos) != wrote->unencoded.end())
            continue;
          e->second->worked(ostrel_core::coords::debug_string(pos), "ostrel_server::world",
                            fmt::format("encoding the chunks of domain `{}`", domain));
        }
      }
      out.written += wrote->written;
      // Chunks that failed to encode are tried again on a later call, and count both as left and
      // as failed.
      for (ChunkPos pos : wrote->unencoded) space.mark_dirty(pos);
      out.left += wrote->unencoded.size();
      out.failed += wrote->unencoded.size();
      continue;
    }
    save_failures_->chunk_batches.failed(
        domain, ostrel_core::log::Level::Warn, "ostrel_server::world",
        fmt::format("could not save {} chunks: {}", batch.size(), ostrel_core::report(wrote.error())),
        {log::text("domain", domain)});
    // The rollback undid the whole batch, including chunks upserted before the failing statement,
    // so all its positions become dirty again.
    for (ChunkPos pos : batch) space.mark_dirty(pos);
    out.left += batch.size();
    out.failed += batch.size();
    last_batch_error_ = wrote.error();
  }
  return out;
}

// Out of line: the checkpointer is complete only here.
World::World(WorldDb db, std::uint64_t seed, const ostrel_core::clock::Clock& clock)
    : db_(std::move(db)),
      seed_(seed),
      damaged_chunks_(std::make_shared<DamagedChunks>(clock)),
      save_failures_(std::make_unique<SaveFailures>(clock)),
      calls_(clock) {}
World::World(World&&) noexcept = default;
World& World::operator=(World&&) noexcept = default;
World::~World() = default;

// Replaces any running checkpointer. The writer's own automatic checkpoints are changed only once
// a background one has started; if none starts, the connection keeps its present setting.
void World::checkpoint_in_background(std::chrono::milliseconds every) {
  checkpointer_.reset();
  checkpointer_ = Checkpointer::start(db_.path(), every);
  if (!checkpointer_) return;
  const auto pragma = fmt::format("PRAGMA wal_autocheckpoint = {}", kWriterCheckpointPages);
  if (auto r = db_.connection().exec(pragma); !r) {
    OSTREL_WARN("ostrel_server::world", "the world's writer keeps checkpointing its log at the usual size",
                log::text("error", r.error().message()));
  }
}

// Without a checkpointer the returned lock has no mutex and owns_lock() is false, which means
// there is nothing to hold off, not that locking failed.
std::unique_lock<std::mutex> World::hold_checkpoints() {
  return checkpointer_ ? checkpointer_->hold() : std::unique_lock<std::mutex>();
}

// Takes the world by value, so it is gone afterwards whatever the result. The order matters: the
// background checkpointer stops first, then chunks are written, and only the count of what remains
// decides whether the log is checkpointed.
std::expected<void, CloseError> World::close(World world) {
  constexpr auto kNoLimit = std::chrono::nanoseconds::max();
  // The close checkpoints (or keeps the log) itself, with no other connection beside it.
  world.checkpointer_.reset();
  // Files that refuse writes (made immutable, a read-only remount) get none: SQLite writes its
  // mapped -shm in place when a write transaction starts and when it checkpoints, and a write to
  // a mapped page of such a file ends the process with SIGBUS. Their chunks are counted instead.
  auto writable = ostrel_core::persist::check_writable(world.db_.path());
  // A pass writes at most one batch per domain, so it is repeated. With a batch limit of N and 2N
  // + 3 dirty chunks in one domain, the passes leave N + 3, 3 and 0. Stopping when a pass writes
  // nothing keeps chunks that can never be saved from looping forever.
  while (writable) {
    const SaveResult pass = world.save_dirty_within(kNoLimit);
    if (pass.left == 0 || pass.written == 0) break;
  }
  std::size_t unsaved = 0;
  for (const auto& [domain, space] : world.spaces_) {
    // Dirty positions whose chunk is no longer loaded are not counted, as there is no data left
    // here to write.
    for (ChunkPos pos : space.dirty) unsaved += space.chunks.contains(pos) ? 1 : 0;
  }
  // After failed writes the log stays as it is for the next open: a checkpoint would write the
  // -shm (and the database file) that just refused writes.
  std::expected<void, WorldError> checkpoint;
  if (writable && unsaved == 0) {
    checkpoint = world.db_.checkpoint();
  } else {
    ostrel_core::persist::keep_log_at_close(world.db_.connection());
  }
  if (unsaved > 0) {
    OSTREL_ERROR("ostrel_server::world", "chunks were left unwritten when the world closed",
                 log::value("unsaved", unsaved));
    ostrel_core::SourcePtr cause;
    // A file that refuses writes explains every unsaved chunk, since no pass was run, so it comes
    // before the last batch error.
    if (!writable) {
      cause = ostrel_core::make_source(writable.error());
    } else if (world.last_batch_error_) {
      cause = ostrel_core::make_source(*world.last_batch_error_);
    }
    return std::unexpected(CloseError{unsaved, std::move(cause)});
  }
  // Tested before checkpoint, which was skipped in this case and still holds its default value,
  // success.
  if (!writable) return std::unexpected(CloseError{0, ostrel_core::make_source(writable.error())});
  if (!checkpoint) return std::unexpected(CloseError{0, ostrel_core::make_source(checkpoint.error())});
  return {};
}

}  // namespace ostrel_server::world
