/*
 * Moves a chunk's entities between memory and the entities table. Loading decodes or migrates each
 * row, turns the item's material ids from the world's numbering into this run's, and sets aside
 * rows it cannot read. Saving does the reverse, then replaces the chunk's rows in one transaction.
 * The two meet in unreadable_entities_: a load records the ids it could not read, and a replacing
 * save leaves those rows out of its delete. A chunk therefore has to be loaded before it is saved
 * that way, or its unreadable rows are not known.
 */
#include "persist/rows/entity_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "persist/records/cutcells.hpp"
#include "persist/records/entity_record.hpp"
#include "persist/world_db.hpp"

namespace ostrel_core::persist {

namespace {
constexpr std::string_view kEntityRowsTarget = "ostrel_core::persist";
}

// Gives the ids recorded by the chunk's latest complete load. A chunk without an entry gives an
// empty list, which a save takes as leave to delete every row of the chunk.
std::vector<std::int64_t> WorldDb::kept_entity_rows(std::string_view domain, coords::ChunkPos pos) const {
  std::vector<std::int64_t> out;
  if (unreadable_entities_.empty()) return out;  // every save of a sound world: no key to build
  auto it = unreadable_entities_.find(std::pair(std::string(domain), pos));
  if (it == unreadable_entities_.end()) return out;
  for (const auto& [id, limit] : it->second) out.push_back(id);
  return out;
}

// Makes the chunk's recorded ids match the rows of this load and reports each one. With 3 and 7
// known and 7 and 9 passed in, 3 is dropped, 7 keeps its limiter and 9 gets a new one.
void WorldDb::note_unreadable_entity_rows(std::string_view domain, coords::ChunkPos pos,
                                          std::span<const std::pair<std::int64_t, WorldError>> rows) {
  if (rows.empty() && unreadable_entities_.empty()) return;  // every load of a sound world
  const auto key = std::pair(std::string(domain), pos);
  auto it = unreadable_entities_.find(key);
  if (rows.empty()) {
    // The whole entry goes, not just its ids, so that the map can become empty again and the early
    // returns apply.
    if (it != unreadable_entities_.end()) unreadable_entities_.erase(it);
    return;
  }
  if (it == unreadable_entities_.end()) it = unreadable_entities_.try_emplace(key).first;
  auto& known = it->second;
  // Rows gone since the last load lose their limits; the others keep theirs.
  std::erase_if(known, [&](const auto& entry) {
    return std::ranges::none_of(rows, [&](const auto& row) { return row.first == entry.first; });
  });
  for (const auto& [id, error] : rows) {
    // Indexing creates a null pointer for an id not seen before; the next line fills it, while a
    // known id keeps the limiter it has.
    auto& limit = known[id];
    if (!limit) limit = std::make_unique<log::Limited>();
    limit->failed(
        log::Level::Error, kEntityRowsTarget,
        fmt::format("could not read a stored entity; it is left out and its row is kept: {}", report(error)),
        {log::text("domain", domain), log::value("pos", pos), log::value("row", id)});
  }
}

}  // namespace ostrel_core::persist

namespace ostrel_core::persist::entity_rows {

namespace {

constexpr const char* kDeleteChunk =
    "DELETE FROM entities\n"
    "                 WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4";
// No id is passed in, so an id names a row and not an entity: a replacing save deletes the old
// rows and inserts new ones.
constexpr const char* kInsert =
    "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// For a chunk with rows its load could not read: {} is their ids, "3, 7".
constexpr const char* kDeleteChunkKeeping =
    "DELETE FROM entities\n"
    "                 WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4\n"
    "                   AND id NOT IN ({})";
constexpr const char* kSelectChunk =
    "SELECT id, version, data FROM entities\n"
    "             WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4\n"
    "             ORDER BY id";

WorldError entity_error(coords::ChunkPos pos, std::string_view domain, std::string reason) {
  return WorldError::entity(pos, std::string(domain), std::move(reason));
}

// The stored item in this run's ids, or nothing when it is not a stack at all (0 units, air).
std::expected<std::optional<inventory::Stack>, WorldError> thaw_item(const idmap::MaterialMap& map,
                                                                     inventory::Stack item,
                                                                     std::string_view domain,
                                                                     coords::ChunkPos pos) {
  // The material is translated before the test for an empty stack, so an id the world cannot name
  // is an error even with 0 units.
  auto material = map.to_runtime(item.material);
  if (!material) {
    return std::unexpected(entity_error(
        pos, domain,
        fmt::format("the stack it is names no material of this world: {}", material.error().message())));
  }
  item.material = *material;
  if (item.cells) {
    std::array<idmap::WorldId, 27> world{};
    std::copy(item.cells->begin(), item.cells->end(), world.begin());
    auto cells = cutcells::to_runtime(world, map);
    if (!cells)
      return std::unexpected(
          entity_error(pos, domain, "a cell of the stack it is names no material of this world"));
    item.cells = *cells;
  }
  // A mask from disk is limited to 27 bits; none or all cells is a whole block.
  if (item.shape) {
    // For example 0x8000005 has bit 27 set and is cut to 0x5, which stays a shape; 0x8000000 is
    // cut to 0 and becomes a whole block.
    const std::uint32_t mask = *item.shape & inventory::OCCUPANCY_FULL;
    item.shape = mask == 0 || mask == inventory::OCCUPANCY_FULL ? std::nullopt : std::optional(mask);
  }
  // A stack with cells is kept whatever its units and material say. The material compared here is
  // already this run's id, not the stored one.
  if (!item.cells && (item.units == 0 || item.material == 0)) return std::nullopt;
  return inventory::Stack::canonical(std::move(item));
}

std::expected<ent::Entity, WorldError> read_row(const idmap::MaterialMap& map, std::int64_t version,
                                                std::span<const std::uint8_t> data, std::string_view domain,
                                                coords::ChunkPos pos) {
  // The cast turns a negative version into a huge number, so one comparison refuses both ends. It
  // also keeps the narrowing below exact: without it, 259 would be cut to 3 and read in the wrong
  // layout.
  if (static_cast<std::uint64_t>(version) > 255) {
    return std::unexpected(entity_error(pos, domain,
                                        fmt::format("stored in format version {}, this build writes {}",
                                                    version, entity_record::kEntityVersion)));
  }
  std::expected<ent::Entity, WorldError> entity;
  // The current version is decoded directly and any other one goes through migration; a version
  // without an upgrade step fails there, and the row counts as unreadable.
  if (version == entity_record::kEntityVersion) {
    auto e = entity_record::decode(data);
    if (!e) return std::unexpected(entity_error(pos, domain, entity_record::describe(e.error())));
    entity = std::move(*e);
  } else {
    auto e = entity_record::migrate_entity(static_cast<std::uint8_t>(version), data);
    if (!e) return std::unexpected(entity_error(pos, domain, e.error().message()));
    entity = std::move(*e);
  }
  if (entity->item) {
    auto item = thaw_item(map, std::move(*entity->item), domain, pos);
    if (!item) return std::unexpected(item.error());
    // thaw_item may succeed with no stack; this then clears the item, and the entity is still
    // loaded.
    entity->item = std::move(*item);
  }
  return entity;
}

// Texts of a stored entity longer than a client is sent: the entity keeps them (so its row is
// written back as it was) and clients get them cut; the operator is told in one line per row,
// limited.
void name_long_texts(WorldDb& db, const ent::Entity& e, std::string_view domain, coords::ChunkPos pos,
                     std::int64_t row) {
  std::string longer;
  // Adds a field to the list when it is over its limit; a size equal to the limit passes. Sizes
  // are in bytes, not characters.
  const auto note = [&](std::string_view field, std::size_t size, std::size_t max) {
    if (size <= max) return;
    longer += fmt::format("{}{} of {} bytes (at most {})", longer.empty() ? "" : ", ", field, size, max);
  };
  if (e.model) note("model", e.model->size(), ent::kMaxModelBytes);
  if (e.nametag) {
    // A name tag of another kind gives a null pointer here and is not measured.
    if (const auto* tag = std::get_if<ent::component::NametagText>(&*e.nametag))
      note("name tag", tag->text.size(), ent::kMaxNametagBytes);
  }
  if (e.item && e.item->detail) note("item detail", e.item->detail->size(), inventory::kMaxDetailBytes);
  if (longer.empty()) return;
  // The key joins domain and row id, such as "overworld/12", so one row's reports do not use up
  // another's limit.
  db.long_entity_texts().failed(
      fmt::format("{}/{}", domain, row), log::Level::Warn, kEntityRowsTarget,
      fmt::format("a stored entity holds texts longer than clients are sent; it keeps them, and clients get "
                  "them cut: {}",
                  longer),
      {log::text("domain", domain), log::value("pos", pos), log::value("row", row),
       log::text("source", e.source)});
}

}  // namespace

// The counterpart of thaw_item for saving: turns this run's material ids into the world's. It
// works on a copy, so the live entity keeps its own ids, and an entity without an item is returned
// unchanged.
std::expected<ent::Entity, WorldError> stored(const WorldDb& db, const ent::Entity& entity,
                                              std::string_view domain, coords::ChunkPos pos) {
  if (!entity.item) return entity;
  const idmap::MaterialMap& map = db.materials();
  auto material = map.to_world(entity.item->material);
  if (!material) {
    return std::unexpected(entity_error(
        pos, domain, fmt::format("the stack it is cannot be named on disk: {}", material.error().message())));
  }
  ent::Entity out = entity;
  out.item->material = *material;
  if (out.item->cells) {
    auto cells = cutcells::to_world(*out.item->cells, map);
    if (!cells)
      return std::unexpected(entity_error(pos, domain, "a cell of the stack it is cannot be named on disk"));
    std::copy(cells->begin(), cells->end(), out.item->cells->begin());
  }
  return out;
}

// Writes the batch as a whole: an entity that cannot be named on disk fails the call before
// anything is written, and an SQL error rolls back the chunks already done.
std::expected<void, WorldError> save_chunk_entities_batch_in(WorldDb& db, std::string_view domain,
                                                             std::span<const ChunkEntities> batch) {
  // Encode everything before the transaction opens.
  std::vector<std::vector<std::vector<std::uint8_t>>> records;
  records.reserve(batch.size());
  for (const ChunkEntities& chunk : batch) {
    // An entry is added even for a chunk without entities, so that records[i] belongs to batch[i]
    // in the write loop.
    auto& rows = records.emplace_back();
    rows.reserve(chunk.entities.size());
    for (const ent::Entity& e : chunk.entities) {
      auto s = stored(db, e, domain, chunk.pos);
      if (!s) return std::unexpected(s.error());
      rows.push_back(entity_record::encode(*s));
    }
  }

  // Rows a load could not read stay as stored; a chunk without any takes the cached statement.
  std::vector<std::string> keeping(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // An added chunk has nothing deleted, so it needs no list of rows to spare.
    if (batch[i].added) continue;
    const auto kept = db.kept_entity_rows(domain, batch[i].pos);
    // Ids 3 and 7 end the statement in "NOT IN (3, 7)". An entry left empty tells the write loop
    // to use the plain delete.
    if (!kept.empty()) keeping[i] = fmt::format(kDeleteChunkKeeping, fmt::join(kept, ", "));
  }

  sqlite::Connection& conn = db.connection();
  if (auto r = conn.begin(); !r) return sql_error(r.error());
  auto fail = [&](const sqlite::SqliteError& e) {
    conn.rollback();
    return sql_error(e);
  };
  {
    // The inner scope lets go of both statements before the commit.
    auto remove = conn.cached(kDeleteChunk);
    if (!remove) return fail(remove.error());
    auto insert = conn.cached(kInsert);
    if (!insert) return fail(insert.error());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Starts out as success, so an added chunk, which assigns nothing in the branches, passes
      // the check after them.
      sqlite::Result<void> r;
      if (batch[i].added) {
        // Its rows stay.
      } else if (keeping[i].empty()) {
        // SQLite refuses new bindings on a statement that has run and not been reset, so the reset
        // comes before the bind.
        remove->reset();
        r = bind_chunk(*remove, domain, batch[i].pos);
        if (r) r = remove->run();
      } else {
        // The text holds this chunk's ids, so it is prepared for this one use and not cached.
        auto remove_keeping = conn.prepare(keeping[i]);
        if (!remove_keeping) return fail(remove_keeping.error());
        r = bind_chunk(*remove_keeping, domain, batch[i].pos);
        if (r) r = remove_keeping->run();
      }
      if (!r) return fail(r.error());
      // The inserts follow the delete, which would otherwise remove the new rows too. A chunk with
      // no entities gets just the delete and ends up without readable rows.
      for (const auto& data : records[i]) {
        insert->reset();
        r = bind_chunk(*insert, domain, batch[i].pos);
        // bind_chunk fills parameters 1 to 4. The version is the current one whatever the entity
        // was read from, so a save also upgrades older rows.
        if (r) r = insert->bind_i64(5, entity_record::kEntityVersion);
        if (r) r = insert->bind_blob(6, data);
        if (r) r = insert->run();
        if (!r) return fail(r.error());
      }
    }
  }
  if (auto r = conn.commit(); !r) return fail(r.error());
  return {};
}

std::expected<std::vector<ent::Entity>, WorldError> load_chunk_entities_in(WorldDb& db,
                                                                           std::string_view domain,
                                                                           coords::ChunkPos pos) {
  auto stmt = db.connection().cached(kSelectChunk);
  if (!stmt) return sql_error(stmt.error());
  if (auto r = bind_chunk(*stmt, domain, pos); !r) return sql_error(r.error());
  std::vector<ent::Entity> out;
  std::vector<std::pair<std::int64_t, WorldError>> unreadable;
  for (;;) {
    auto row = stmt->step();
    // A failed step ends the load before the ids are recorded, so those from an earlier load stay
    // in force.
    if (!row) return sql_error(row.error());
    if (!*row) break;
    const std::int64_t id = stmt->column_i64(0);
    auto e = read_row(db.materials(), stmt->column_i64(1), stmt->column_blob(2), domain, pos);
    if (!e) {
      // A row that cannot be read does not stop the load; its id is collected and the other
      // entities are still returned.
      unreadable.emplace_back(id, std::move(e.error()));
      continue;
    }
    name_long_texts(db, *e, domain, pos, id);
    out.push_back(std::move(*e));
  }
  // Called after the last row, because ids missing from the list are dropped, and called with an
  // empty list too, which clears what an earlier load recorded.
  db.note_unreadable_entity_rows(domain, pos, unreadable);
  return out;
}

}  // namespace ostrel_core::persist::entity_rows
