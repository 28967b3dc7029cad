#pragma once
// World: the simulation thread's voxel world. It owns the open WorldDb and keeps, per domain
// that has been touched, the resident chunks, the chunks changed since they were last written
// and the chunks that became resident since the loop last asked. One thread uses it at a time.
//
// A chunk position in a domain is, at any moment:
//   absent   -> resident, clean  [chunk, load_stored from storage; a failed generation's stand-in]
//   stand-in -> resident         [adopt_generated of a real chunk]
//   absent   -> resident, dirty  [chunk by generation, adopt_generated]
//   resident -> dirty            [apply]
//   dirty    -> clean            [a committed save batch]
//   clean    -> absent           [unload]
//   any      -> absent           [forget_domain]
// A stand-in (the air chunk given for a failed generation) stays clean: edits to it are refused,
// its summaries are never stored, and its next load generates it again.
//
// A damaged chunk (its stored chunk or fluid row does not decode) never becomes resident and is
// never generated over: every load reads its rows again, edits are refused, and its rows, its
// entities and its fluid stay as stored. Serving answers it with damaged_stand_in(). The chunks
// held as damaged are also listed in damaged_chunks(), which the scripts' writers share.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log_limit.hpp"
#include "fluid/fluid.hpp"
#include "fluid/layer.hpp"
#include "inventory/stack.hpp"
#include "persist/world_db.hpp"
#include "proto/records/edit.hpp"
#include "world/chunk.hpp"
#include "world/coords.hpp"
#include "world/damaged.hpp"
#include "world/save_failures.hpp"
#include "world/sqlclock.hpp"
#include "world/summary_cache.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::world {

using ostrel_core::chunk::Chunk;
using ostrel_core::fluid::layer::FluidLayer;
using ostrel_core::persist::WorldDb;
using ostrel_core::persist::WorldError;

inline constexpr std::uint8_t kMinLevel = 1;
inline constexpr std::uint8_t kMaxLevel = 5;
inline constexpr std::size_t kBatchChunks = 32;  // chunks of one domain in one save transaction
// The meta key of the stored time of day: the day clock's ticks, 8 bytes, little-endian.
inline constexpr std::string_view kTimeOfDayKey = "time_of_day";

// A chunk's summaries, level and bytes, finest first.
using Chain = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

// A chunk whose stored rows could not be read. Its lines go through its limit in DamagedChunks.
struct Damage {
  bool body_met = false;  // a body met it and that was logged
};

// What the reader that finds a chunk damaged does with it, as the line naming the damage says:
// keeps it out of memory (most readers), or serves its stand-in in its place (serving).
enum class OnDamage : std::uint8_t { KeptOut, StandIn };

// One domain's chunks.
struct Space {
  std::vector<ChunkPos> dirty;    // changed since last written, in order, no duplicates
  std::vector<ChunkPos> arrived;  // became resident since the loop last took the list
  std::unordered_map<ChunkPos, Chunk> chunks;
  std::unordered_set<ChunkPos> stand_ins;  // resident chunks standing in for a failed generation
  std::map<ChunkPos, Damage> damaged;      // never resident; an entry per damaged chunk met
  // The stored form last encoded for serving at each position, with the chunk it encodes.
  struct Encoded {
    Chunk chunk;
    std::vector<std::uint8_t> blob;
  };
  std::unordered_map<ChunkPos, Encoded> served;
  // Summaries built from a resident chunk and its stored fluid, kept until either changes or
  // the chunk goes.
  std::unordered_map<ChunkPos, Chain> chains;
  // The positions of `chunks`, ascending, kept until a chunk comes or goes; empty: listed again.
  mutable std::vector<ChunkPos> positions;

  // Makes `chunk` the resident chunk at `pos`.
  Chunk& put(ChunkPos pos, Chunk chunk);
  void mark_dirty(ChunkPos pos);
  bool is_dirty(ChunkPos pos) const;
  bool is_stand_in(ChunkPos pos) const { return stand_ins.contains(pos); }
};

// A read-only view of one domain's resident chunks; never loads or generates.
class Solid {
 public:
  explicit Solid(const Space* space) : space_(space) {}
  const Chunk* resident(ChunkPos pos) const;

 private:
  const Space* space_;  // none: the domain has no resident chunks
};

enum class EditErrorKind : std::uint8_t {
  Unreachable,      // the chunk could not be loaded or generated; source: the WorldError
  UnknownMaterial,  // the material has no world id
  Outside,          // the fetched chunk does not hold the position
  StandIn,          // the chunk stands in for a failed generation and is never stored: pos
  Damaged,          // the chunk's stored rows could not be read: pos
};

struct EditError {
  EditErrorKind kind = EditErrorKind::Outside;
  ChunkPos pos{};                // Unreachable, StandIn
  std::uint16_t material = 0;    // UnknownMaterial
  ostrel_core::SourcePtr cause;  // Unreachable

  std::string message() const;
  const ostrel_core::ErrorSource* source() const { return cause.get(); }
};

struct Applied {
  ChunkPos chunk;
  std::vector<ostrel_core::inventory::Stack> removed;  // one stack per material, ascending
};

struct SaveResult {
  std::size_t written = 0;
  std::size_t left = 0;
  std::size_t failed = 0;  // of `left`: in a failed batch or not encodable, not left for want of time
};

// Why a close did not end cleanly: chunks left unwritten (the first batch failure as source), or
// a failed checkpoint (its WorldError as source).
struct CloseError {
  std::size_t unsaved = 0;  // dirty chunks not written
  ostrel_core::SourcePtr cause;

  std::string message() const;
  const ostrel_core::ErrorSource* source() const { return cause.get(); }
};

class Checkpointer;

class World {
 public:
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  World(World&&) noexcept;
  World& operator=(World&&) noexcept;
  ~World();

  // A stored 8-byte "world_seed" wins; otherwise `seed` is written and used. `clock` times the
  // database calls, bounds the save and stamps rate-limited lines. REQUIRES: it outlives the
  // world.
  [[nodiscard]] static std::expected<World, WorldError> open(WorldDb db, std::uint64_t seed,
                                                             const ostrel_core::clock::Clock& clock);

  std::uint64_t seed() const { return seed_; }
  // The chunks held as damaged, shared with whoever must refuse writes into them.
  const std::shared_ptr<DamagedChunks>& damaged_chunks() const { return damaged_chunks_; }
  WorldDb& db() { return db_; }
  sqlclock::Log& calls() { return calls_; }
  // The limits of the failures saves meet, on the world's clock.
  SaveFailures& save_failures() { return *save_failures_; }
  const ostrel_core::clock::Clock& clock() const { return calls_.clock(); }
  void set_fluids(ostrel_core::fluid::Fluids fluids) { fluids_ = std::move(fluids); }
  void set_sparse(std::set<std::string, std::less<>> sparse) { sparse_ = std::move(sparse); }
  // A domain that holds no voxels: it has no chunks to load or generate.
  bool is_sparse(std::string_view domain) const { return sparse_.contains(domain); }

  Space& space_of(std::string_view domain);
  const Chunk* resident(std::string_view domain, ChunkPos pos) const;
  Solid solid(std::string_view domain) const;
  std::vector<std::string> resident_domains() const;
  std::vector<ChunkPos> resident_positions(std::string_view domain) const;

  // The chunk at `pos`, loaded or generated when not resident. A damaged one is named as
  // `on_damage` says the caller goes on.
  std::expected<Chunk*, WorldError> chunk(std::string_view domain, ChunkPos pos, ChunkSource& source,
                                          OnDamage on_damage = OnDamage::KeptOut);
  // The stored form of `chunk`, the chunk at `pos`, as a client is sent it: encoded again only
  // when it differs from the chunk last encoded there (a chunk is sent to many players, mostly
  // unchanged). Kept per resident chunk: an unload lets it go.
  std::expected<std::vector<std::uint8_t>, WorldError> encode_served(std::string_view domain, ChunkPos pos,
                                                                     const Chunk& chunk);
  // Positions whose served form is kept.
  std::size_t served_kept(std::string_view domain) const;
  // Makes a stored chunk resident, never generating: false when none is stored.
  std::expected<bool, WorldError> load_stored(std::string_view domain, ChunkPos pos,
                                              OnDamage on_damage = OnDamage::KeptOut);
  std::expected<std::optional<FluidLayer>, WorldError> load_fluid(std::string_view domain, ChunkPos pos);
  // Keeps a chunk that became resident meanwhile and drops the offered one, unless the resident
  // one is a stand-in and the offered one is not. A stand-in is never marked dirty.
  std::expected<void, WorldError> adopt_generated(std::string_view domain, ChunkPos pos, Chunk chunk,
                                                  const FluidLayer& fluid, bool stand_in = false);
  // Whether the chunk's stored rows failed to read at its latest load.
  bool is_damaged(std::string_view domain, ChunkPos pos) const;
  // A resident chunk whose stored fluid turned out unreadable: noted damaged and, unless it holds
  // unsaved changes, dropped from memory like a chunk that never loaded. False when it stays.
  bool set_aside_damaged(std::string_view domain, ChunkPos pos, const WorldError& error,
                         OnDamage on_damage = OnDamage::KeptOut);
  // The air chunk served for a damaged chunk: never resident, never stored.
  static Chunk damaged_stand_in(ChunkPos pos);
  // A body met the damaged chunk: the first time, `line` is logged at WARN for `target` through
  // the chunk's limit.
  void note_body_met(std::string_view domain, ChunkPos pos, std::string_view target, std::string_view line);
  // Whether the resident chunk at `pos` stands in for a failed generation. Its fluid is not the
  // generator's either: callers that store fluid leave such a chunk out.
  bool is_stand_in(std::string_view domain, ChunkPos pos) const;
  // Cell index x + 3y + 9z; 0 for an empty cell.
  std::expected<ostrel_core::block::Cells, WorldError> block_cells(std::string_view domain,
                                                                   ostrel_core::coords::BlockPos pos,
                                                                   ChunkSource& source);
  std::expected<Applied, EditError> apply(std::string_view domain, const ostrel_core::proto::Edit& edit,
                                          ChunkSource& source);

  // A clean chunk's stored summary (read back once, then kept until its rows are written), or
  // one built from the resident or stored chunk; nothing when neither exists.
  std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> summary_stored(std::string_view domain,
                                                                                     std::uint8_t level,
                                                                                     ChunkPos pos);
  std::expected<std::vector<std::uint8_t>, WorldError> summary(std::string_view domain, std::uint8_t level,
                                                               ChunkPos pos, ChunkSource& source);
  // The summary at `level` from `chain`, the chain stored (store_summaries).
  std::expected<std::vector<std::uint8_t>, WorldError> adopt_summaries(std::string_view domain,
                                                                       std::uint8_t level, ChunkPos pos,
                                                                       const Chain& chain);
  // The summary at `level` in `chain`.
  static std::expected<std::vector<std::uint8_t>, WorldError> summary_in_chain(std::uint8_t level,
                                                                               const Chain& chain);
  // Stores a chunk's summaries; a dirty chunk's or a stand-in's are not stored, and that is no failure.
  std::expected<void, WorldError> store_summaries(std::string_view domain, ChunkPos pos, const Chain& chain);
  static std::expected<Chain, WorldError> encode_chain(const Chunk& chunk, const FluidLayer& fluid,
                                                       const ostrel_core::fluid::Fluids& fluids,
                                                       const ostrel_core::persist::idmap::MaterialMap& map);

  // Writes the chunks' fluid layers in one transaction (WorldDb::save_chunk_fluids_in), which
  // forgets their summaries.
  std::expected<std::size_t, WorldError> save_fluids(
      std::string_view domain, std::span<const std::pair<ChunkPos, const FluidLayer*>> layers);

  // Drops a clean resident chunk; false when dirty, not resident or the domain has no space.
  bool unload(std::string_view domain, ChunkPos pos);
  // Deletes the domain's stored rows, then drops its space. When the delete fails the space
  // stays and the error is answered, so the caller keeps the id and retries.
  std::expected<void, WorldError> forget_domain(std::string_view domain);
  // The arrived list, emptied.
  std::vector<ChunkPos> take_arrived(std::string_view domain);

  // --- saving (world_save.cpp) -------------------------------------------------------------
  // At most one batch of kBatchChunks per domain; no new domain once `budget` is spent on the
  // world's clock and a chunk was written. A failed batch is logged and its positions go to the end of the
  // list; a chunk that cannot be encoded is logged, left out of its batch and goes there alone.
  SaveResult save_dirty_within(std::chrono::nanoseconds budget);
  // Writes every dirty chunk, then checkpoints. Fails when a chunk could not be written (the
  // error names how many) or the checkpoint failed; the world is gone either way.
  static std::expected<void, CloseError> close(World world);
  // From now on the log is checkpointed every `every` on a thread of its own; the world's own
  // commits checkpoint only a log grown past kWriterCheckpointPages (a thread that falls behind
  // or fails leaves it bounded). Stopped by the close, or when the world goes.
  void checkpoint_in_background(std::chrono::milliseconds every);
  // No background checkpoint runs while the answer is held (an empty lock without the thread);
  // let go of it before the close, which waits for the thread's turn.
  [[nodiscard]] std::unique_lock<std::mutex> hold_checkpoints();
  static constexpr int kWriterCheckpointPages = 8192;

 private:
  World(WorldDb db, std::uint64_t seed, const ostrel_core::clock::Clock& clock);

  std::expected<void, WorldError> refuse_sparse(std::string_view domain) const;
  // The resident chunk, or the stored one made resident; null when neither exists.
  // A chunk or fluid row that does not decode marks the chunk damaged and fails.
  std::expected<Chunk*, WorldError> resident_or_stored(std::string_view domain, Space& space, ChunkPos pos,
                                                       OnDamage on_damage);
  // Records a row that did not decode; logs through the chunk's own limited line.
  void note_damaged(std::string_view domain, Space& space, ChunkPos pos, const WorldError& error,
                    OnDamage on_damage);
  Chunk& adopt(std::string_view domain, Space& space, ChunkPos pos, Generated generated);
  struct Batch {
    std::size_t written = 0;          // chunks committed
    std::vector<ChunkPos> unencoded;  // left out: they could not be encoded (logged)
  };
  std::expected<Batch, WorldError> write_batch(std::string_view domain,
                                               std::span<const std::pair<ChunkPos, const Chunk*>> chunks);

  WorldDb db_;
  ostrel_core::fluid::Fluids fluids_;  // read only when summaries are built
  std::uint64_t seed_ = 0;
  std::shared_ptr<DamagedChunks> damaged_chunks_;     // also the scripts' block and fluid writers
  std::unique_ptr<SaveFailures> save_failures_;       // on the world's clock
  std::optional<WorldError> last_batch_error_;        // the latest failed save batch or chunk
  std::set<std::string, std::less<>> sparse_;         // domains that hold no voxels
  std::map<std::string, Space, std::less<>> spaces_;  // ascending domain id
  SummaryCache summaries_;                            // stored summaries read back readable
  sqlclock::Log calls_;                               // also holds the world's clock
  std::unique_ptr<Checkpointer> checkpointer_;        // last: stopped before the rest goes
};

}  // namespace ostrel_server::world
