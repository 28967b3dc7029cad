// The mod data rows: key-value storage, maps and plans, each keyed by the owning
// mod's id. These tables are small and rarely written: every statement is prepared per call.
//
// mod_maps.samples: side * side little-endian f32, row by row, as one zstd frame.
//   side 1, sample 1.0f -> frame of 00 00 80 3f

#include "persist/rows/mod_rows.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "persist/world_db.hpp"
#include "proto/codec.hpp"

namespace ostrel_core::persist::mod_rows {

namespace {

constexpr const char* kLogTarget = "ostrel_core::persist";

// 4 MiB of samples (a 1,024-sided map) and 1 KiB of slack.
constexpr std::size_t kMaxMapBytes = 4'195'328;
// 1 MiB and 64 KiB.
constexpr std::size_t kMaxPlanBytes = 1'114'112;

// Binds text parameters 1..n in order.
template <class... S>
sqlite::Result<void> bind_texts(sqlite::Statement& stmt, const S&... texts) {
  // The fold runs left to right and counts up as it goes: bind_texts(stmt, mod_id, name) binds
  // mod_id as ?1 and name as ?2. Once a bind fails the rest are skipped, so `result` keeps the
  // first error. The `, 0` only gives both branches of the conditional the same type.
  int index = 0;
  sqlite::Result<void> result;
  ((result ? (result = stmt.bind_text(++index, texts), 0) : 0), ...);
  return result;
}

// Writes a mod's changed rows in one transaction, rolled back whole on a failure: a change whose
// `blob` (an optional or a pointer) holds bytes is put with them as parameter 3, one without
// deletes its row. Both statements bind the mod's id as ?1 and the change's `key` as ?2.
template <class Change, class Blob>
std::expected<void, WorldError> save_changes_in(WorldDb& db, std::string_view put_sql,
                                                std::string_view del_sql, std::string_view mod_id,
                                                std::span<const Change> changes, std::string Change::*key,
                                                Blob blob) {
  // A failed begin returns directly, since there is no transaction to roll back yet. Every later
  // failure goes through `fail`. An empty `changes` still opens and commits a transaction, which
  // then writes nothing.
  if (auto r = db.connection().begin(); !r) return sql_error(r.error());
  auto fail = [&](const sqlite::SqliteError& e) {
    db.connection().rollback();
    return sql_error(e);
  };
  {
    // Both statements are prepared once and reused for all changes. The enclosing block destroys
    // them before the commit, so neither is still open when the transaction ends.
    auto put = db.connection().prepare(put_sql);
    if (!put) return fail(put.error());
    auto del = db.connection().prepare(del_sql);
    if (!del) return fail(del.error());
    for (const Change& change : changes) {
      // `bytes` has to stay alive until the statement has run, as the bound blob may point into
      // it. It also picks the statement: changes put, delete, put use `put`, `del`, `put` in that
      // order.
      const auto bytes = blob(change);
      sqlite::Statement& stmt = bytes ? *put : *del;
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // second use of either statement would fail without this.
      stmt.reset();
      if (auto r = bind_texts(stmt, mod_id, change.*key); !r) return fail(r.error());
      // The delete statement has no ?3, and binding one would be an out-of-range error.
      if (bytes) {
        if (auto r = stmt.bind_blob(3, *bytes); !r) return fail(r.error());
      }
      if (auto r = stmt.run(); !r) return fail(r.error());
    }
  }
  // SQLite can leave the transaction open when a commit fails, for instance on a busy database, so
  // this failure rolls back as well.
  if (auto r = db.connection().commit(); !r) return fail(r.error());
  return {};
}

// Shifts fix the byte order whatever the host's own is: 1.5f has the bits 3fc00000 and is written
// as 00 00 c0 3f. map_of_row reverses this and has to change with it.
std::vector<std::uint8_t> map_sample_bytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> raw(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    for (int k = 0; k < 4; ++k) raw[4 * i + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return raw;
}

void warn_map(const char* message, std::string_view mod_id, std::string_view name) {
  OSTREL_WARN(kLogTarget, message, log::text("mod_id", mod_id), log::text("name", name));
}

// One row of mod_maps as a map, or null after logging why it was skipped.
std::optional<detgen::map::Map> map_of_row(sqlite::Statement& row, std::string_view mod_id,
                                           std::string_view name) {
  // The column numbers are those of the SELECT in all_maps, where 0 and 1 are the mod id and the
  // name. SQLite integers are 64 bits wide, so they are read at full width and checked before they
  // are narrowed.
  const std::int64_t side = row.column_i64(2);
  const std::int64_t scale = row.column_i64(3);
  const std::int64_t ox = row.column_i64(4);
  const std::int64_t oz = row.column_i64(5);
  constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  // Guards the casts below. Without it a stored side of 4,294,967,297 would narrow to 1 and pass
  // for a small map.
  if (ox < i32_min || ox > i32_max || oz < i32_min || oz > i32_max || side < 0 || side > u32_max ||
      scale < 0 || scale > u32_max) {
    warn_map("skipping a map whose shape will not fit", mod_id, name);
    return std::nullopt;
  }
  // A side of 0 passes the range test above and is caught here. The upper bound on `side` comes
  // before it is squared for the sample count, and before any decompression work is spent on the
  // row.
  if (side < 1 || side > detgen::map::kMaxSide || scale == 0) {
    warn_map("skipping a map with an impossible shape", mod_id, name);
    return std::nullopt;
  }
  auto raw = decompress(row.column_blob(6), kMaxMapBytes);
  if (!raw) {
    warn_map("skipping a map that will not decompress", mod_id, name);
    return std::nullopt;
  }
  const auto count = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  // The exact length keeps the reads below in bounds: a side of 2 means 4 samples and so exactly
  // 16 bytes. A frame that is longer is refused just like one that is shorter.
  if (raw->size() != count * 4) {
    warn_map("skipping a map of the wrong length", mod_id, name);
    return std::nullopt;
  }
  detgen::map::Map map;
  map.side = static_cast<std::uint32_t>(side);
  map.scale = static_cast<std::uint32_t>(scale);
  map.origin_x = static_cast<std::int32_t>(ox);
  map.origin_z = static_cast<std::int32_t>(oz);
  map.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    // Starts at the highest byte and shifts it up: 00 00 80 3f builds 3f, 3f80, 3f8000 and then
    // 3f800000, which is 1.0f.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | (*raw)[4 * i + k];
    map.samples[i] = std::bit_cast<float>(bits);
  }
  return map;
}

}  // namespace

// Builds the whole key-value map of one mod. A value that does not decode costs only its own key,
// while a database error fails the call and discards what was read so far.
std::expected<std::map<std::string, storage::Value>, WorldError> load_mod_storage(WorldDb& db,
                                                                                  std::string_view mod_id) {
  auto stmt = db.connection().prepare("SELECT key, value FROM mod_storage WHERE mod_id = ?1 ORDER BY key");
  if (!stmt) return sql_error(stmt.error());
  if (auto r = stmt->bind_text(1, mod_id); !r) return sql_error(r.error());
  std::map<std::string, storage::Value> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    // Copied out of the row because the key is needed for the log line and is then moved into the
    // map.
    std::string key(stmt->column_text(0));
    auto value = storage::decode_value(stmt->column_blob(1));
    if (!value) {
      // Left out and left stored: the mod does not see the key, and its row changes only when
      // the mod writes that key.
      OSTREL_ERROR(
          kLogTarget,
          fmt::format("could not read a stored value; the key is left out and its row is kept: {}",
                      WorldError::mod_storage(std::string(mod_id), key, value.error().message()).message()),
          log::text("mod_id", mod_id), log::text("key", key));
      continue;
    }
    out.insert_or_assign(std::move(key), std::move(*value));
  }
  return out;
}

std::expected<void, WorldError> save_mod_storage_changes(WorldDb& db, std::string_view mod_id,
                                                         std::span<const StorageChange> changes) {
  // A change without a value becomes nullopt here, which save_changes_in turns into a delete.
  // Values are encoded one at a time inside the transaction, as each change is reached.
  return save_changes_in(db, "INSERT OR REPLACE INTO mod_storage (mod_id, key, value) VALUES (?1, ?2, ?3)",
                         "DELETE FROM mod_storage WHERE mod_id = ?1 AND key = ?2", mod_id, changes,
                         &StorageChange::key, [](const StorageChange& change) {
                           return change.value ? std::optional(storage::encode_value(*change.value))
                                               : std::nullopt;
                         });
}

// Returns the maps of all mods, in no set order as the query has no ORDER BY. A row that
// map_of_row refuses is logged and left out, but stays in the table.
std::expected<std::vector<StoredMap>, WorldError> all_maps(WorldDb& db) {
  auto stmt =
      db.connection().prepare("SELECT mod_id, name, side, scale, origin_x, origin_z, samples FROM mod_maps");
  if (!stmt) return sql_error(stmt.error());
  std::vector<StoredMap> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    std::string mod_id(stmt->column_text(0));
    std::string name(stmt->column_text(1));
    // The id and name are moved only after map_of_row has returned, since it views both strings
    // for its warnings.
    if (auto map = map_of_row(*stmt, mod_id, name)) {
      out.push_back(StoredMap{std::move(mod_id), std::move(name), std::move(*map)});
    }
  }
  return out;
}

// `map.samples` has to hold side * side values: the row is written as given, and map_of_row leaves
// out a map whose sample bytes do not match its side.
std::expected<void, WorldError> save_map(WorldDb& db, std::string_view mod_id, std::string_view name,
                                         const detgen::map::Map& map) {
  // Compressed before the database is touched, so a failure here leaves a map already stored under
  // this name as it was.
  auto frame = compress(map_sample_bytes(map.samples));
  if (!frame) {
    return std::unexpected(
        WorldError::mod_storage(std::string(mod_id), std::string(name), frame.error().message()));
  }
  auto stmt = db.connection().prepare(
      "INSERT OR REPLACE INTO mod_maps (mod_id, name, side, scale, origin_x, origin_z, samples) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return sql_error(stmt.error());
  // The two texts take ?1 and ?2, hence the numbering from 3 below. Each step runs only if the one
  // before it succeeded, so `r` ends up holding the first failure and a partly bound statement is
  // never run.
  sqlite::Result<void> r = bind_texts(*stmt, mod_id, name);
  if (r) r = stmt->bind_i64(3, map.side);
  if (r) r = stmt->bind_i64(4, map.scale);
  if (r) r = stmt->bind_i64(5, map.origin_x);
  if (r) r = stmt->bind_i64(6, map.origin_z);
  if (r) r = stmt->bind_blob(7, *frame);
  if (r) r = stmt->run();
  if (!r) return sql_error(r.error());
  return {};
}

// Makes the bytes kept in mod_plans.data, the encoded plan as one compressed frame; plan_of_data
// is the way back. It needs no database: the id and name serve only to label the error.
std::expected<std::vector<std::uint8_t>, WorldError> plan_data(std::string_view mod_id, std::string_view name,
                                                               const plan::Plan& plan) {
  auto frame = compress(proto::encode(plan));
  if (!frame) {
    return std::unexpected(
        WorldError::mod_storage(std::string(mod_id), std::string(name), frame.error().message()));
  }
  return std::move(*frame);
}

// Three stages can refuse the data: decompression, decoding and the plan's own `damage` check. The
// error is plain text rather than a WorldError, because the caller decides what damage means;
// load_plan treats it as an absent plan.
std::expected<plan::Plan, std::string> plan_of_data(std::span<const std::uint8_t> data) {
  auto raw = decompress(data, kMaxPlanBytes);
  if (!raw) return std::unexpected(raw.error().message());
  proto::Reader reader(*raw);
  plan::Plan plan;
  proto::read_value(reader, plan);
  // The reader keeps its failure to itself, so `plan` may be only partly filled until this test
  // has passed.
  if (!reader.ok()) return std::unexpected("the record does not decode");
  // Bytes can decode cleanly and still describe a plan that does not hold together; `damage` gives
  // the reason, or nothing for a sound plan.
  if (auto why = plan.damage()) return std::unexpected(std::move(*why));
  return plan;
}

// The data comes back still compressed and unchecked, so a damaged plan is in the list like any
// other and shows itself only when plan_of_data is applied to it.
std::expected<std::vector<StoredPlan>, WorldError> all_plans(WorldDb& db) {
  auto stmt = db.connection().prepare("SELECT mod_id, name, data FROM mod_plans ORDER BY mod_id, name");
  if (!stmt) return sql_error(stmt.error());
  std::vector<StoredPlan> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    // A view into the current row, copied into the vector below before the next step invalidates
    // it.
    const auto data = stmt->column_blob(2);
    out.push_back({std::string(stmt->column_text(0)), std::string(stmt->column_text(1)),
                   std::vector<std::uint8_t>(data.begin(), data.end())});
  }
  return out;
}

// The changes carry data that is already encoded, which is stored without being checked. A null
// `data` deletes the plan.
std::expected<void, WorldError> save_plan_changes(WorldDb& db, std::string_view mod_id,
                                                  std::span<const PlanChange> changes) {
  auto saved =
      save_changes_in(db, "INSERT OR REPLACE INTO mod_plans (mod_id, name, data) VALUES (?1, ?2, ?3)",
                      "DELETE FROM mod_plans WHERE mod_id = ?1 AND name = ?2", mod_id, changes,
                      &PlanChange::name, [](const PlanChange& change) { return change.data.get(); });
  if (!saved) return saved;
  // Reached only after the commit: a save that was rolled back leaves the damaged rows stored, so
  // their notes have to stay. The key has to match the one load_plan reports under, for example
  // "a/b" for plan b of mod a.
  for (const auto& change : changes) db.damaged_plans().forget(fmt::format("{}/{}", mod_id, change.name));
  return {};
}

// Reads names without looking at the data, so a damaged plan is listed here although load_plan
// returns nothing for it.
std::expected<std::vector<std::string>, WorldError> plan_names(WorldDb& db, std::string_view mod_id) {
  auto stmt = db.connection().prepare("SELECT name FROM mod_plans WHERE mod_id = ?1 ORDER BY name");
  if (!stmt) return sql_error(stmt.error());
  if (auto r = stmt->bind_text(1, mod_id); !r) return sql_error(r.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0));
  }
  return out;
}

std::expected<std::optional<plan::Plan>, WorldError> load_plan(WorldDb& db, std::string_view mod_id,
                                                               std::string_view name) {
  auto stmt = db.connection().prepare("SELECT data FROM mod_plans WHERE mod_id = ?1 AND name = ?2");
  if (!stmt) return sql_error(stmt.error());
  if (auto r = bind_texts(*stmt, mod_id, name); !r) return sql_error(r.error());
  auto row = stmt->step();
  if (!row) return sql_error(row.error());
  // No row is a normal answer and is not logged, unlike a damaged plan, which gives the caller the
  // same empty result.
  if (!*row) return std::nullopt;
  // A damaged plan reads as an absent one: only the database itself can fail this call.
  auto damaged = [&](std::string_view why) -> std::optional<plan::Plan> {
    // Recorded under the "mod/name" key that save_plan, save_plan_changes and delete_plan later
    // pass to `forget`; a different spelling here would leave the note in place after the plan is
    // replaced.
    db.damaged_plans().failed(fmt::format("{}/{}", mod_id, name), log::Level::Error, kLogTarget,
                              fmt::format("a stored plan is damaged and reads as absent: {}", why),
                              {log::text("mod", mod_id), log::text("plan", name)});
    return std::nullopt;
  };
  // The blob is a view into the statement's current row, so it is decoded while `stmt` is alive
  // and has not moved on.
  auto plan = plan_of_data(stmt->column_blob(0));
  if (!plan) return damaged(plan.error());
  return std::move(*plan);
}

std::expected<void, WorldError> save_plan(WorldDb& db, std::string_view mod_id, std::string_view name,
                                          const plan::Plan& plan) {
  // Encoding comes first, so a plan that cannot be compressed leaves the stored one untouched.
  auto frame = plan_data(mod_id, name, plan);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto stmt =
      db.connection().prepare("INSERT OR REPLACE INTO mod_plans (mod_id, name, data) VALUES (?1, ?2, ?3)");
  if (!stmt) return sql_error(stmt.error());
  sqlite::Result<void> r = bind_texts(*stmt, mod_id, name);
  if (r) r = stmt->bind_blob(3, *frame);
  if (r) r = stmt->run();
  if (!r) return sql_error(r.error());
  db.damaged_plans().forget(fmt::format("{}/{}", mod_id, name));  // written over
  return {};
}

// Deleting a plan that has no row is a success that returns false.
std::expected<bool, WorldError> delete_plan(WorldDb& db, std::string_view mod_id, std::string_view name) {
  auto stmt = db.connection().prepare("DELETE FROM mod_plans WHERE mod_id = ?1 AND name = ?2");
  if (!stmt) return sql_error(stmt.error());
  sqlite::Result<void> r = bind_texts(*stmt, mod_id, name);
  if (r) r = stmt->run();
  if (!r) return sql_error(r.error());
  // Has to be read straight after the run, as the connection reports the count of its latest
  // write. A DELETE that matches no row counts 0.
  const bool deleted = db.connection().changes() > 0;
  // The note goes even when nothing was deleted: either way no row is left under this name for it
  // to describe.
  db.damaged_plans().forget(fmt::format("{}/{}", mod_id, name));
  return deleted;
}

}  // namespace ostrel_core::persist::mod_rows
