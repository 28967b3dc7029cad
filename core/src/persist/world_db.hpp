#pragma once
// WorldDb: the open world database ("world.sqlite") with the world's material and fluid id
// maps. Every table of the world is read and written through it, by one thread at a time: the
// start-up thread while the server is assembled, then the simulation thread only.
//
// Fixed-width integers stored as `meta` values are 8 bytes, little-endian; read_meta_i64 reads a
// value of another length as absent (a "schema_version" of another length refuses the open):
//   schema_version 1 -> 01 00 00 00 00 00 00 00
//
// A meta value that is present but cannot be read as written is kept for the rest of the run
// (keep_meta): set_meta refuses it, so nothing written on a guess replaces what was stored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_limit.hpp"
#include "fluid/layer.hpp"
#include "persist/compress.hpp"
#include "persist/fluidmap.hpp"
#include "persist/idmap.hpp"
#include "persist/sqlite.hpp"
#include "persist/world_error.hpp"
#include "world/chunk.hpp"
#include "world/coords.hpp"

namespace ostrel_core::fluid {
class Fluids;
}
namespace ostrel_core::material {
class Registry;
}

namespace ostrel_core::persist {

inline constexpr std::int64_t kSchemaVersion = 1;
// Raised whenever the summary format or the rule that builds summaries changes: a world whose
// stored rule differs loses its summaries on open and rebuilds them on demand.
inline constexpr std::int64_t kSummaryRule = 3;

// One world option: its id and its value.
using WorldOption = std::pair<std::string, std::string>;
// The `meta` key of the world's options.
inline constexpr std::string_view kWorldOptionsKey = "world_options";

class WorldDb {
 public:
  WorldDb(const WorldDb&) = delete;
  WorldDb& operator=(const WorldDb&) = delete;
  WorldDb(WorldDb&&) noexcept;
  WorldDb& operator=(WorldDb&&) noexcept;
  ~WorldDb();

  // Applies the connection settings and the schema, checks and writes the versions, and loads
  // the id maps. The connection is closed on failure. A world of another schema version, or
  // whose "schema_version" is not 8 bytes (MetaDamaged, naming what it holds, what it should
  // hold and how to go on), is refused having been read on a read-only connection of its own,
  // and a damaged id map (another name at world id 0 or 1, or id 65,535) before anything is
  // written: the files stay as they were. A "summary_rule" of another rule drops every stored
  // summary and is written again; one that is no rule this engine knows is named with its bytes
  // (WARN). Reconciling material ids may register placeholders in `registry`.
  // Everything after the settings runs in one transaction, `in_open` last (a new world's
  // options, say): a failure anywhere writes nothing of it, so a world is never made half.
  using InOpen = std::function<std::expected<void, WorldError>(WorldDb&)>;
  [[nodiscard]] static std::expected<WorldDb, WorldError> from_connection(sqlite::Connection db,
                                                                          std::filesystem::path path,
                                                                          material::Registry& registry,
                                                                          const InOpen& in_open = nullptr);

  // --- id maps ------------------------------------------------------------------------------
  const idmap::MaterialMap& materials() const { return materials_; }
  // Reconciles stored fluid ids with the registered fluids (placeholders may be added) and
  // keeps the mapping; until then fluid ids translate unchanged.
  std::expected<void, WorldError> reconcile_fluids(fluid::Fluids& fluids);
  // The layer with world fluid ids, levels capped at 27; refuses a fluid without a world id.
  std::expected<fluid::layer::FluidLayer, WorldError> to_world_ids(
      coords::ChunkPos pos, const fluid::layer::FluidLayer& layer) const;

  // --- meta -------------------------------------------------------------------------------
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> meta(std::string_view key);
  // Refuses a kept key with MetaKept and writes nothing.
  std::expected<void, WorldError> set_meta(std::string_view key, std::span<const std::uint8_t> value);
  // Marks a value that could not be read: set_meta refuses it for the rest of the run.
  void keep_meta(std::string_view key);
  bool meta_kept(std::string_view key) const;
  // The value when it is exactly 8 bytes; nothing when absent, NULL or of another length.
  std::expected<std::optional<std::int64_t>, WorldError> read_meta_i64(std::string_view key);
  std::expected<void, WorldError> write_meta_i64(std::string_view key, std::int64_t value);

  // The options the world was created with, read as peek_world_options reads them: empty when
  // none are stored; lines without an id and a tab skipped. A stored value that is not UTF-8
  // reads as empty too, named with its bytes in one ERROR, and is kept (keep_meta).
  std::expected<std::vector<WorldOption>, WorldError> world_options();
  // Stores the options that read back as written and returns the others, each as its
  // `WorldOption` error: an empty id, a tab in the id, a line break in the id or the value, or a
  // carriage return at the end of either. With none to store, nothing is written.
  std::expected<std::vector<WorldError>, WorldError> set_world_options(std::span<const WorldOption> options);
  // Reads a world's options without opening it as a world (no settings, no schema) and without
  // changing any of its files: nothing when the file is absent, holds no `meta` table, or the
  // options are not UTF-8; of a damaged value, the lines that can be read.
  static std::expected<std::optional<std::vector<WorldOption>>, sqlite::SqliteError> peek_world_options(
      const std::filesystem::path& path);

  // Size of the write-ahead log, or nothing when it cannot be examined.
  std::optional<std::uint64_t> wal_bytes() const;
  // Moves the write-ahead log into the database file without waiting; run when the world closes.
  std::expected<void, WorldError> checkpoint();

  // --- summaries ----------------------------------------------------------------------------
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> load_summary(std::string_view domain,
                                                                                   std::uint8_t level,
                                                                                   coords::ChunkPos pos);
  // All levels in one transaction; the row count changes only once it committed.
  std::expected<void, WorldError> save_summaries(
      std::string_view domain, coords::ChunkPos pos,
      std::span<const std::pair<std::uint8_t, std::vector<std::uint8_t>>> levels);
  // Deletes every level of the chunk's summaries.
  std::expected<void, WorldError> forget_summaries(std::string_view domain, coords::ChunkPos pos);
  // Rows of `chunk_summaries`, kept current by every write that adds or deletes one.
  std::uint64_t summary_rows() const { return summary_rows_; }
  // --- chunks -----------------------------------------------------------------------------
  // The chunk blob of `chunk` in this world's ids.
  std::expected<std::vector<std::uint8_t>, WorldError> encode(std::string_view domain, coords::ChunkPos pos,
                                                              const chunk::Chunk& chunk) const;
  // The stored chunk, or nothing when it has no row.
  std::expected<std::optional<chunk::Chunk>, WorldError> load_chunk_in(std::string_view domain,
                                                                       coords::ChunkPos pos);

  // --- chunk fluid ----------------------------------------------------------------------------
  // The chunk's fluid in runtime ids, or nothing when it has no row. A stored level of 28-31
  // reads as 27. A row that does not load is kept: saves of that chunk's fluid leave it as it is
  // for the rest of the run (fluid_kept), so a failed load never turns into lost fluid.
  std::expected<std::optional<fluid::layer::FluidLayer>, WorldError> load_chunk_fluid_in(
      std::string_view domain, coords::ChunkPos pos);
  bool fluid_kept(std::string_view domain, coords::ChunkPos pos) const;
  // Forgets the chunk's summaries, then writes the layer, or deletes its row when empty; a kept
  // row refuses with FluidKept and nothing changes.
  std::expected<void, WorldError> save_chunk_fluid_in(std::string_view domain, coords::ChunkPos pos,
                                                      const fluid::layer::FluidLayer& layer);
  // The same for many chunks of one domain in one transaction; nothing lands when one fails.
  // Kept rows are left out and stay as stored; answers how many were left out.
  std::expected<std::size_t, WorldError> save_chunk_fluids_in(
      std::string_view domain,
      std::span<const std::pair<coords::ChunkPos, const fluid::layer::FluidLayer*>> layers);

  // --- entity rows (rows/entity_rows.cpp) --------------------------------------------------------
  // Ids of the chunk's `entities` rows that its latest load this run could not read, ascending.
  // Saves of the chunk's entities leave these rows as stored.
  std::vector<std::int64_t> kept_entity_rows(std::string_view domain, coords::ChunkPos pos) const;
  // The rows a load of the chunk could not read (id and why), replacing what an earlier load
  // noted. Each is logged at ERROR; repeats of one row go through that row's rate limit.
  void note_unreadable_entity_rows(std::string_view domain, coords::ChunkPos pos,
                                   std::span<const std::pair<std::int64_t, WorldError>> rows);

  // Lowers the row count by rows another writer (the chunk save) deleted, stopping at 0.
  void note_summaries_deleted(std::int64_t rows);

  // The limits of damaged plan rows' lines, by mod and plan: a mod loading one in a loop is
  // told once, then every 10 s.
  log::LimitedByKey& damaged_plans() { return *damaged_plans_; }
  // The limits of the lines of stored entities whose texts are longer than a client is sent, by
  // row: a chunk loaded again and again names each once every 10 s.
  log::LimitedByKey& long_entity_texts() { return *long_entity_texts_; }

  sqlite::Connection& connection() { return db_; }
  const std::filesystem::path& path() const { return path_; }
  std::span<const Dictionary> dictionaries() const { return dictionaries_; }

 private:
  // from_connection's steps after the settings, inside its transaction.
  std::expected<void, WorldError> open_in_transaction(material::Registry& registry, const InOpen& in_open);
  WorldDb(sqlite::Connection db, std::filesystem::path path) : db_(std::move(db)), path_(std::move(path)) {}
  std::expected<void, WorldError> count_summaries();

  sqlite::Connection db_;
  std::filesystem::path path_;                           // the database file; "-wal" appended names its log
  std::vector<Dictionary> dictionaries_;                 // empty in every world opened so far
  idmap::MaterialMap materials_;                         // built on open
  fluidmap::FluidIdTable fluid_table_;                   // loaded on open
  std::optional<fluidmap::FluidMapping> fluid_mapping_;  // set by reconcile_fluids
  std::uint64_t summary_rows_ = 0;                       // rows of chunk_summaries
  // (domain, chunk) whose stored fluid failed to load this run; never overwritten.
  std::set<std::pair<std::string, coords::ChunkPos>> unreadable_fluid_;
  // (domain, chunk) -> its unreadable `entities` rows by id, each with the rate limit of its line.
  std::map<std::pair<std::string, coords::ChunkPos>, std::map<std::int64_t, std::unique_ptr<log::Limited>>>
      unreadable_entities_;
  // meta keys whose stored value could not be read this run; never overwritten.
  std::set<std::string, std::less<>> kept_meta_;
  std::unique_ptr<log::LimitedByKey> damaged_plans_ = std::make_unique<log::LimitedByKey>();
  std::unique_ptr<log::LimitedByKey> long_entity_texts_ = std::make_unique<log::LimitedByKey>();
};

// Binds a chunk key as parameters 1 to 4: domain, x, y, z.
sqlite::Result<void> bind_chunk(sqlite::Statement& stmt, std::string_view domain, coords::ChunkPos pos);

// The world option lines: "{id}\t{value}" joined by "\n", no newline after the last.
std::string format_world_options(std::span<const WorldOption> options);
// Lines split at "\n" (a "\r" before it dropped), each at its first tab; lines without a tab or
// with an empty id are skipped.
std::vector<WorldOption> parse_world_options(std::string_view text);

}  // namespace ostrel_core::persist
