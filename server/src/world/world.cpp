#include "world/world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "lod/lod.hpp"
#include "persist/compress.hpp"
#include "persist/rows/domain_store.hpp"
#include "world/block.hpp"
#include "world/save_failures.hpp"

namespace ostrel_server::world {
namespace {

namespace log = ostrel_core::log;
namespace block = ostrel_core::block;
namespace coords = ostrel_core::coords;
namespace edit = ostrel_core::proto::edit;
using ostrel_core::material::MaterialId;

// One bit for each of a block's 27 cells (3 by 3 by 3), all set. A partial edit with this mask is
// written as a whole block.
constexpr std::uint32_t kFullMask = 0x7FF'FFFF;
constexpr std::string_view kWorldTarget = "ostrel_server::world";

// A stored summary row reads back: format 1, the asked level, and one zstd frame holding exactly
// the level's cells.
bool summary_readable(std::span<const std::uint8_t> bytes, std::uint8_t level) {
  if (bytes.size() < ostrel_core::lod::codec::kHeaderSize || bytes[0] != 1 || bytes[1] != level) return false;
  const std::size_t side = ostrel_core::lod::side_of(level);
  // Two bytes a cell: a side of 16 would give 16 * 16 * 16 * 2 = 8192 bytes. The size is compared
  // again after decompression, so a frame that holds fewer cells is refused too.
  const std::size_t want = side * side * side * 2;
  auto cells = ostrel_core::persist::decompress(bytes.subspan(ostrel_core::lod::codec::kHeaderSize), want);
  return cells && cells->size() == want;
}

// A chunk's key among the world's limits.
std::string summary_key(std::string_view domain, ChunkPos pos) {
  return fmt::format("{} {}", domain, coords::debug_string(pos));
}

// Tells rows that do not decode from other database failures. Only the former mark a chunk
// damaged; a failed query says nothing about the chunk and must not lock it against edits.
bool is_row_damage(const WorldError& e) {
  using ostrel_core::persist::WorldErrorKind;
  return e.kind == WorldErrorKind::Chunk || e.kind == WorldErrorKind::Fluid ||
         e.kind == WorldErrorKind::FluidId;
}

block::Cells cells_at(const Chunk& chunk, coords::BlockPos pos) {
  auto view = chunk.get_block(pos);
  return view ? view->cells() : block::Cells{};
}

}  // namespace

std::string EditError::message() const {
  switch (kind) {
    case EditErrorKind::Unreachable:
      return fmt::format("could not reach the chunk holding {}", coords::debug_string(pos));
    case EditErrorKind::UnknownMaterial:
      return fmt::format("material id {} is not registered on this server", material);
    case EditErrorKind::Outside:
      return "position is outside the world";
    case EditErrorKind::StandIn:
      return "this chunk could not be generated; it cannot be changed until it is";
    case EditErrorKind::Damaged:
      return "this chunk's stored data could not be read; it cannot be changed";
  }
  return {};
}

Chunk& Space::put(ChunkPos pos, Chunk chunk) {
  positions.clear();
  chains.erase(pos);
  return chunks.insert_or_assign(pos, std::move(chunk)).first->second;
}

void Space::mark_dirty(ChunkPos pos) {
  if (!is_dirty(pos)) dirty.push_back(pos);
}

bool Space::is_dirty(ChunkPos pos) const { return std::find(dirty.begin(), dirty.end(), pos) != dirty.end(); }

const Chunk* Solid::resident(ChunkPos pos) const {
  if (!space_) return nullptr;
  auto it = space_->chunks.find(pos);
  return it == space_->chunks.end() ? nullptr : &it->second;
}

std::expected<World, WorldError> World::open(WorldDb db, std::uint64_t seed,
                                             const ostrel_core::clock::Clock& clock) {
  auto stored = db.read_meta_i64("world_seed");
  if (!stored) return std::unexpected(stored.error());
  // The outer value is the read's success, the inner one whether a seed is stored. Seeds pass
  // through a signed number by a plain cast and come back whole: 2^64 - 1 is stored as -1 and read
  // as 2^64 - 1 again.
  if (*stored) return World(std::move(db), static_cast<std::uint64_t>(**stored), clock);
  if (auto w = db.write_meta_i64("world_seed", static_cast<std::int64_t>(seed)); !w)
    return std::unexpected(w.error());
  return World(std::move(db), seed, clock);
}

// Creates the space on first use, so the const queries look in spaces_ themselves and leave no
// empty domain behind. The reference stays good while other domains are added, as map nodes do not
// move; forget_domain ends it.
Space& World::space_of(std::string_view domain) {
  auto it = spaces_.find(domain);
  if (it == spaces_.end()) it = spaces_.emplace(std::string(domain), Space{}).first;
  return it->second;
}

const Chunk* World::resident(std::string_view domain, ChunkPos pos) const {
  return solid(domain).resident(pos);
}

Solid World::solid(std::string_view domain) const {
  auto it = spaces_.find(domain);
  return Solid(it == spaces_.end() ? nullptr : &it->second);
}

std::vector<std::string> World::resident_domains() const {
  std::vector<std::string> out;
  for (const auto& [id, space] : spaces_) out.push_back(id);
  return out;
}

std::vector<ChunkPos> World::resident_positions(std::string_view domain) const {
  auto it = spaces_.find(domain);
  if (it == spaces_.end()) return {};
  const Space& space = it->second;
  // An empty list means stale or no chunks, and both are listed again. Callers get a copy, which
  // they may walk while chunks come and go.
  if (space.positions.empty()) {
    for (const auto& [pos, chunk] : space.chunks) space.positions.push_back(pos);
    std::sort(space.positions.begin(), space.positions.end());
  }
  return space.positions;
}

// Called before space_of in the load paths, so a domain without voxels gets an error and no space.
std::expected<void, WorldError> World::refuse_sparse(std::string_view domain) const {
  if (sparse_.contains(domain)) return std::unexpected(WorldError::no_voxels(std::string(domain)));
  return {};
}

// Looks in memory, then reads the chunk row and the fluid row, and lets nothing in until both have
// read. Null means that no chunk exists yet, which chunk() takes as leave to generate; an error
// must never be taken that way, or a generated chunk would cover stored data.
std::expected<Chunk*, WorldError> World::resident_or_stored(std::string_view domain, Space& space,
                                                            ChunkPos pos, OnDamage on_damage) {
  if (auto it = space.chunks.find(pos); it != space.chunks.end()) return &it->second;
  auto stored = sqlclock::timed(calls_, "load chunk", [&] { return db_.load_chunk_in(domain, pos); });
  if (!stored) {
    if (is_row_damage(stored.error())) note_damaged(domain, space, pos, stored.error(), on_damage);
    return std::unexpected(stored.error());
  }
  // A fluid row that does not read keeps the chunk out too: resident, it would take in no
  // fluid, and a generation would pour over the stored row.
  auto fluid = sqlclock::timed(calls_, "load fluid", [&] { return db_.load_chunk_fluid_in(domain, pos); });
  if (!fluid) {
    if (is_row_damage(fluid.error())) note_damaged(domain, space, pos, fluid.error(), on_damage);
    return std::unexpected(fluid.error());
  }
  // Both reads succeeded, so an older damage mark is lifted, in the space and in the shared list
  // alike. This stands before the null return because rows that are gone are no longer damaged
  // either.
  if (auto d = space.damaged.find(pos); d != space.damaged.end()) {
    space.damaged.erase(d);
    damaged_chunks_->erase(
        domain, pos,
        fmt::format("reading the stored chunk at {} in domain `{}`", coords::debug_string(pos), domain));
  }
  if (!*stored) return nullptr;
  Chunk& chunk = space.put(pos, std::move(**stored));
  space.stand_ins.erase(pos);
  space.arrived.push_back(pos);
  return &chunk;
}

void World::note_damaged(std::string_view domain, Space& space, ChunkPos pos, const WorldError& error,
                         OnDamage on_damage) {
  // try_emplace leaves an existing entry and its body_met flag alone, so reading the same bad rows
  // again does not make note_body_met log a second time.
  space.damaged.try_emplace(pos);
  damaged_chunks_->failed(
      domain, pos, log::Level::Error, kWorldTarget,
      fmt::format("a chunk's stored data could not be read; {} and its rows are kept as "
                  "they are: {}",
                  on_damage == OnDamage::StandIn ? "an unsaved stand-in is served" : "it stays out of memory",
                  ostrel_core::report(error)));
}

bool World::is_damaged(std::string_view domain, ChunkPos pos) const {
  auto it = spaces_.find(domain);
  return it != spaces_.end() && it->second.damaged.contains(pos);
}

bool World::set_aside_damaged(std::string_view domain, ChunkPos pos, const WorldError& error,
                              OnDamage on_damage) {
  Space& space = space_of(domain);
  // Noted before the unload is tried, so the mark stands even when unsaved changes keep the chunk
  // in memory.
  note_damaged(domain, space, pos, error, on_damage);
  return unload(domain, pos);
}

Chunk World::damaged_stand_in(ChunkPos pos) { return Chunk::filled(pos, ostrel_core::material::kAir); }

void World::note_body_met(std::string_view domain, ChunkPos pos, std::string_view target,
                          std::string_view line) {
  auto it = spaces_.find(domain);
  if (it == spaces_.end()) return;
  auto d = it->second.damaged.find(pos);
  if (d == it->second.damaged.end() || d->second.body_met) return;
  d->second.body_met = true;
  damaged_chunks_->failed(domain, pos, log::Level::Warn, target, line);
}

std::expected<bool, WorldError> World::load_stored(std::string_view domain, ChunkPos pos,
                                                   OnDamage on_damage) {
  if (auto r = refuse_sparse(domain); !r) return std::unexpected(r.error());
  auto got = resident_or_stored(domain, space_of(domain), pos, on_damage);
  if (!got) return std::unexpected(got.error());
  return *got != nullptr;
}

// Generation runs only when storage answered that it holds no chunk. The pointer leads into the
// space's map and holds until the chunk is unloaded or its domain forgotten.
std::expected<Chunk*, WorldError> World::chunk(std::string_view domain, ChunkPos pos, ChunkSource& source,
                                               OnDamage on_damage) {
  if (auto r = refuse_sparse(domain); !r) return std::unexpected(r.error());
  Space& space = space_of(domain);
  auto got = resident_or_stored(domain, space, pos, on_damage);
  if (!got) return std::unexpected(got.error());
  if (*got) return *got;
  return &adopt(domain, space, pos, source.generate_with_fluid(domain, pos, seed_));
}

Chunk& World::adopt(std::string_view domain, Space& space, ChunkPos pos, Generated generated) {
  if (generated.stand_in) {
    // Never stored: resident and clean, so an unload lets the next load generate it again.
    OSTREL_ERROR("ostrel_server::world",
                 "a chunk could not be generated; an unsaved air chunk stands in for it",
                 log::text("domain", domain), log::value("pos", pos));
    space.stand_ins.insert(pos);
  } else {
    space.stand_ins.erase(pos);
    space.mark_dirty(pos);
    if (!generated.fluid.empty()) {
      summaries_.forget(domain, pos);  // the fluid's write deletes them
      space.chains.erase(pos);
      auto saved = sqlclock::timed(calls_, "store generated fluid",
                                   [&] { return db_.save_chunk_fluid_in(domain, pos, generated.fluid); });
      // Met by every generated chunk with fluid while the world cannot be written: rate-limited.
      // Each chunk's fluid is stored once, never again: another chunk's stored says nothing of
      // it, so no "works again" follows.
      if (!saved) {
        save_failures_->generated_fluid.failed(
            log::Level::Error, "ostrel_server::world",
            fmt::format("could not store generated fluid: {}", ostrel_core::report(saved.error())),
            {log::value("pos", pos)});
      }
    }
  }
  Chunk& chunk = space.put(pos, std::move(generated.chunk));
  space.arrived.push_back(pos);
  return chunk;
}

std::expected<std::optional<FluidLayer>, WorldError> World::load_fluid(std::string_view domain,
                                                                       ChunkPos pos) {
  return sqlclock::timed(calls_, "load fluid", [&] { return db_.load_chunk_fluid_in(domain, pos); });
}

std::expected<void, WorldError> World::adopt_generated(std::string_view domain, ChunkPos pos, Chunk chunk,
                                                       const FluidLayer& fluid, bool stand_in) {
  if (auto r = refuse_sparse(domain); !r) return r;
  Space& space = space_of(domain);
  if (space.chunks.contains(pos) && (stand_in || !space.is_stand_in(pos))) return {};
  adopt(domain, space, pos, Generated{std::move(chunk), fluid, stand_in});
  return {};
}

bool World::is_stand_in(std::string_view domain, ChunkPos pos) const {
  auto it = spaces_.find(domain);
  return it != spaces_.end() && it->second.is_stand_in(pos);
}

std::expected<block::Cells, WorldError> World::block_cells(std::string_view domain, coords::BlockPos pos,
                                                           ChunkSource& source) {
  auto got = chunk(domain, pos.chunk(), source);
  if (!got) return std::unexpected(got.error());
  return cells_at(**got, pos);
}

// Unknown materials are refused before the chunk is fetched, so such an edit loads and generates
// nothing. The later checks need the chunk, which, once fetched, stays resident even when the edit
// is refused.
std::expected<Applied, EditError> World::apply(std::string_view domain, const ostrel_core::proto::Edit& e,
                                               ChunkSource& source) {
  const std::uint16_t material = std::visit([](const auto& v) { return v.material; }, e);
  if (!db_.materials().to_world(material)) {
    return std::unexpected(EditError{EditErrorKind::UnknownMaterial, {}, material, nullptr});
  }
  const coords::BlockPos block_pos = std::visit(
      [](const auto& v) -> coords::BlockPos {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, edit::Cell>) {
          return v.pos.block();
        } else {
          return v.pos;
        }
      },
      e);
  const ChunkPos cpos =
      std::holds_alternative<edit::Cell>(e) ? std::get<edit::Cell>(e).pos.chunk() : block_pos.chunk();

  auto got = chunk(domain, cpos, source);
  // Asked after the fetch, because the fetch has just read the rows again: a chunk whose rows read
  // now has lost its mark and can be edited.
  if (!got && is_damaged(domain, cpos)) {
    return std::unexpected(EditError{EditErrorKind::Damaged, cpos, 0, nullptr});
  }
  if (!got) {
    return std::unexpected(
        EditError{EditErrorKind::Unreachable, cpos, 0, ostrel_core::make_source(got.error())});
  }
  Space& space = space_of(domain);
  if (space.is_stand_in(cpos)) return std::unexpected(EditError{EditErrorKind::StandIn, cpos, 0, nullptr});
  Chunk& c = **got;
  if (c.position() != cpos) return std::unexpected(EditError{});
  const block::Cells before = cells_at(c, block_pos);

  if (const auto* set = std::get_if<edit::Set>(&e)) {
    c.set_block_local(block_pos.local(), block::BlockValue::whole(set->material));
  } else if (const auto* part = std::get_if<edit::Partial>(&e)) {
    const auto value = part->mask == kFullMask ? block::BlockValue::whole(part->material)
                                               : block::BlockValue::partial(part->material, part->mask);
    c.set_block_local(block_pos.local(), value);
  } else {
    const auto& cell = std::get<edit::Cell>(e);
    if (!c.set_subnode(cell.pos, cell.material)) return std::unexpected(EditError{});
  }

  // Both readings cover the whole block, even for a cell edit, so one comparison serves the three
  // edit types.
  const block::Cells after = cells_at(c, block_pos);
  Applied out{cpos, ostrel_core::inventory::removed_units(block::BlockValue::mixed(before),
                                                          block::BlockValue::mixed(after))};
  // The dirty mark makes summary_stored pass over the stored rows, which describe the chunk before
  // this edit. The chain in the space was built from that chunk too, so it goes here; the summary
  // cache can wait while the mark stands.
  space.mark_dirty(cpos);
  space.chains.erase(cpos);
  return out;
}

std::expected<Chain, WorldError> World::encode_chain(const Chunk& chunk, const FluidLayer& fluid,
                                                     const ostrel_core::fluid::Fluids& fluids,
                                                     const ostrel_core::persist::idmap::MaterialMap& map) {
  auto summaries = ostrel_core::lod::Summary::chain_wet(chunk, fluid, fluids);
  Chain out;
  out.reserve(summaries.size());
  for (auto& s : summaries) {
    if (!map.identity) {
      // Summaries are stored with the world's material ids, not the server's. An id without a
      // world id becomes kUnknown, so one unmapped material does not fail the whole chain.
      for (MaterialId& cell : s.cells()) cell = map.to_world(cell).value_or(ostrel_core::material::kUnknown);
    }
    auto bytes = ostrel_core::lod::codec::encode(s);
    if (!bytes) {
      return std::unexpected(
          WorldError::chunk(chunk.position(), {}, ostrel_core::make_source(bytes.error())));
    }
    out.emplace_back(s.level(), std::move(*bytes));
  }
  return out;
}

// Tries, in order, the cached row, the stored row, the chain kept for a resident chunk, and a new
// chain from the chunk and its fluid. A dirty chunk starts at the third step, as its rows are out
// of date. What is built goes through adopt_summaries, so a clean chunk's next request can be
// answered from the cache.
std::expected<std::optional<std::vector<std::uint8_t>>, WorldError> World::summary_stored(
    std::string_view domain, std::uint8_t level, ChunkPos pos) {
  if (level < kMinLevel || level > kMaxLevel) return std::unexpected(WorldError::no_such_level(level));
  if (auto r = refuse_sparse(domain); !r) return std::unexpected(r.error());
  auto space = spaces_.find(domain);
  const bool dirty = space != spaces_.end() && space->second.is_dirty(pos);
  if (!dirty) {
    if (const auto* kept = summaries_.find(domain, level, pos)) return *kept;
    auto stored =
        sqlclock::timed(calls_, "load summary", [&] { return db_.load_summary(domain, level, pos); });
    if (!stored) return std::unexpected(stored.error());
    if (*stored && summary_readable(**stored, level)) {
      // Kept only after the readable test, and before the bytes are moved out; the other order
      // would leave nothing to cache.
      summaries_.put(domain, level, pos, **stored);
      return std::move(*stored);
    }
    // A row that does not read is derived data: built again below and written over.
    // Named through the chunk's limit: a row that cannot be written over (its chunk is damaged
    // too, or the database refuses) is met again at every request.
    if (*stored) {
      save_failures_->summary_rows.failed(
          summary_key(domain, pos), log::Level::Warn, kWorldTarget,
          "a stored chunk summary could not be read; it is built again from its chunk",
          {log::text("domain", domain), log::value("pos", pos),
           log::value("level", static_cast<unsigned>(level))});
    }
  }
  // Nothing is built from a stand-in: it answers as a chunk that was never stored.
  if (is_stand_in(domain, pos)) return std::nullopt;
  const Chunk* c = resident(domain, pos);
  // Damage is noted only when no resident chunk exists. With one in memory the error goes back
  // unmarked, and setting the chunk aside is left to set_aside_damaged.
  auto damaged = [&](const WorldError& e) {
    // Summarised as its stand-in (summary()).
    if (!c && is_row_damage(e)) note_damaged(domain, space_of(domain), pos, e, OnDamage::StandIn);
    return std::unexpected(e);
  };
  // A resident chunk's chain is built once and kept in its space; a stored one's each time.
  Space* in = c ? &space_of(domain) : nullptr;
  const Chain* built = nullptr;
  // Declared out here because built may point into it: the chain of a chunk that is not resident
  // is kept nowhere else and must last until adopt_summaries has read it.
  std::expected<Chain, WorldError> chain;
  if (in) {
    if (auto kept = in->chains.find(pos); kept != in->chains.end()) built = &kept->second;
  }
  if (!built) {
    // The fluid comes from storage even for a resident chunk, since a Space holds none. No row
    // means an empty layer.
    auto fluid = load_fluid(domain, pos);
    if (!fluid) return damaged(fluid.error());
    const FluidLayer layer = fluid->value_or(FluidLayer{});
    if (c) {
      chain = encode_chain(*c, layer, fluids_, db_.materials());
    } else {
      auto stored = sqlclock::timed(calls_, "load chunk", [&] { return db_.load_chunk_in(domain, pos); });
      if (!stored) return damaged(stored.error());
      if (!*stored) return std::nullopt;
      chain = encode_chain(**stored, layer, fluids_, db_.materials());
    }
    if (!chain) return std::unexpected(chain.error());
    built = in ? &in->chains.insert_or_assign(pos, std::move(*chain)).first->second : &*chain;
  }
  auto bytes = adopt_summaries(domain, level, pos, *built);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, WorldError> World::summary(std::string_view domain,
                                                                    std::uint8_t level, ChunkPos pos,
                                                                    ChunkSource& source) {
  auto stored = summary_stored(domain, level, pos);
  if (!stored && is_damaged(domain, pos)) {
    // Summarised as its stand-in, never stored.
    auto chain = encode_chain(damaged_stand_in(pos), FluidLayer{}, fluids_, db_.materials());
    if (!chain) return std::unexpected(chain.error());
    for (auto& [l, bytes] : *chain) {
      if (l == level) return std::move(bytes);
    }
    return std::unexpected(WorldError::no_such_level(level));
  }
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  Generated g = source.generate_with_fluid(domain, pos, seed_);
  auto chain = encode_chain(g.chunk, g.fluid, fluids_, db_.materials());
  if (!chain) return std::unexpected(chain.error());
  if (g.stand_in) {
    // A stand-in's summary is answered but never stored.
    for (auto& [l, bytes] : *chain) {
      if (l == level) return std::move(bytes);
    }
    return std::unexpected(WorldError::no_such_level(level));
  }
  return adopt_summaries(domain, level, pos, *chain);
}

std::expected<std::vector<std::uint8_t>, WorldError> World::adopt_summaries(std::string_view domain,
                                                                            std::uint8_t level, ChunkPos pos,
                                                                            const Chain& chain) {
  // Looked up first, so a missing level fails before anything is written.
  auto out = summary_in_chain(level, chain);
  if (!out) return out;
  if (auto stored = store_summaries(domain, pos, chain); !stored) return std::unexpected(stored.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, WorldError> World::summary_in_chain(std::uint8_t level,
                                                                             const Chain& chain) {
  auto it = std::find_if(chain.begin(), chain.end(), [&](const auto& e) { return e.first == level; });
  if (it == chain.end()) return std::unexpected(WorldError::no_such_level(level));
  return it->second;
}

std::expected<void, WorldError> World::store_summaries(std::string_view domain, ChunkPos pos,
                                                       const Chain& chain) {
  auto space = spaces_.find(domain);
  if (space != spaces_.end() && (space->second.is_dirty(pos) || space->second.is_stand_in(pos))) return {};
  // Forgotten before the write and put back after it, so a failed write leaves no cached level
  // that the rows may contradict.
  summaries_.forget(domain, pos);
  auto saved =
      sqlclock::timed(calls_, "save summaries", [&] { return db_.save_summaries(domain, pos, chain); });
  if (!saved) return std::unexpected(saved.error());
  for (const auto& [level, bytes] : chain) summaries_.put(domain, level, pos, bytes);
  save_failures_->summary_rows.forget(summary_key(domain, pos));
  return {};
}

std::expected<std::vector<std::uint8_t>, WorldError> World::encode_served(std::string_view domain,
                                                                          ChunkPos pos, const Chunk& chunk) {
  Space& space = space_of(domain);
  // The kept chunk is compared with the offered one by value, so apply need not clear this entry:
  // a changed chunk fails the comparison and its new form replaces the old.
  if (auto kept = space.served.find(pos); kept != space.served.end() && kept->second.chunk == chunk)
    return kept->second.blob;
  auto blob = db_.encode(domain, pos, chunk);
  if (!blob) return blob;
  space.served.insert_or_assign(pos, Space::Encoded{chunk, *blob});
  return blob;
}

std::size_t World::served_kept(std::string_view domain) const {
  auto it = spaces_.find(domain);
  return it == spaces_.end() ? 0 : it->second.served.size();
}

bool World::unload(std::string_view domain, ChunkPos pos) {
  auto it = spaces_.find(domain);
  if (it == spaces_.end()) return false;
  Space& space = it->second;
  // The dirty test runs first, so erase is not reached for unsaved work. Below, what was derived
  // from the chunk goes with it; a damage entry stays, since it speaks of the rows and not of the
  // chunk in memory.
  if (space.is_dirty(pos) || space.chunks.erase(pos) == 0) return false;
  space.positions.clear();
  space.served.erase(pos);
  space.chains.erase(pos);
  space.stand_ins.erase(pos);
  std::erase(space.arrived, pos);
  return true;
}

std::expected<void, WorldError> World::forget_domain(std::string_view domain) {
  // Goes even when the delete below fails: these are copies, and rows that remain can be read
  // again.
  summaries_.forget_domain(domain);
  auto removed = sqlclock::timed(calls_, "remove domain",
                                 [&] { return ostrel_core::domain_store::remove_domain(db_, domain); });
  if (!removed) return removed;
  if (auto it = spaces_.find(domain); it != spaces_.end()) spaces_.erase(it);
  damaged_chunks_->erase_domain(domain);
  return {};
}

std::expected<std::size_t, WorldError> World::save_fluids(
    std::string_view domain, std::span<const std::pair<ChunkPos, const FluidLayer*>> layers) {
  auto space = spaces_.find(domain);
  // Chains and cached rows go before the write. If it fails they are merely built or read again;
  // if they were kept, a written layer would be missing from the summaries.
  for (const auto& entry : layers) {
    summaries_.forget(domain, entry.first);
    if (space != spaces_.end()) space->second.chains.erase(entry.first);
  }
  return sqlclock::timed(calls_, "save fluid", [&] { return db_.save_chunk_fluids_in(domain, layers); });
}

std::vector<ChunkPos> World::take_arrived(std::string_view domain) {
  auto it = spaces_.find(domain);
  if (it == spaces_.end()) return {};
  // Swaps in an empty list, so an arrival is handed out once.
  return std::exchange(it->second.arrived, {});
}

}  // namespace ostrel_server::world
