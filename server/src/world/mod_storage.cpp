/*
 * Holds mods' key-value stores in memory and tracks which keys still have to reach the database.
 * ModStorage does the work without locking: set() updates the value, the byte count and the
 * changed marks together, and take_dirty() turns marks into changes with their current values.
 * Shared wraps it in a mutex, and its flush() takes changes, saves them mod by mod and marks those
 * of a failed mod again. A mod marked unreadable accepts no writes, so its stored rows stay as
 * they are.
 */
#include "world/mod_storage.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "base/thread_safety.hpp"
#include "world/in_turn.hpp"
#include "world/mod_saves.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::storage {

namespace {

// The save failures' lines belong to the saves that call the flush.
constexpr std::string_view kStorageSaveTarget = "ostrel_server::handle";

}  // namespace

// Size counted against the quota: key, value and a fixed cost per row. Key `home` with text
// `abcde` counts 4 + 5 + kStorageRowBytes; with a number, 4 + 8 + kStorageRowBytes.
std::uint64_t stored_bytes(std::string_view key, const Value& value) {
  std::uint64_t v = 0;
  if (const auto* text = value.as_text()) {
    v = text->size();
  } else if (value.as_number() != nullptr) {
    v = 8;
  } else {
    v = 1;
  }
  return key.size() + v + kStorageRowBytes;
}

// A deletion has no value but still costs its key and the row overhead, so deletions use up the
// save budget too.
std::uint64_t change_bytes(const StorageChange& change) {
  return change.value ? stored_bytes(change.key, *change.value) : change.key.size() + kStorageRowBytes;
}

// Replaces whatever the mod had and recounts its bytes from zero. Nothing is marked as changed,
// and the quota is not applied, so a store may start out above it.
void ModStorage::load(std::string_view mod_id, std::map<std::string, Value> values) {
  Store store;
  for (auto& [key, value] : values) {
    store.bytes += stored_bytes(key, value);
    store.values.emplace(key, std::move(value));
  }
  stores_.insert_or_assign(std::string(mod_id), std::move(store));
}

void ModStorage::mark_unreadable(std::string_view mod_id) {
  if (auto it = stores_.find(mod_id); it != stores_.end()) stores_.erase(it);
  // Pending marks must go as well, or the next take would find no values for them and write
  // deletions over the rows being kept.
  if (auto it = changed_.find(mod_id); it != changed_.end()) changed_.erase(it);
  unreadable_.emplace(mod_id);
}

std::optional<Value> ModStorage::get(std::string_view mod_id, std::string_view key) const {
  auto mod = stores_.find(mod_id);
  if (mod == stores_.end()) return std::nullopt;
  auto it = mod->second.values.find(key);
  if (it == mod->second.values.end()) return std::nullopt;
  return it->second;
}

// Checks come first and changes after, so a refused write leaves the values, bytes and marks
// untouched. An empty value deletes the key.
std::expected<void, Refused> ModStorage::set(std::string_view mod_id, std::string_view key,
                                             std::optional<Value> value) {
  if (unreadable_.contains(mod_id)) return std::unexpected(Refused::unreadable(std::string(mod_id)));
  auto mod = stores_.find(mod_id);
  if (mod == stores_.end()) {
    if (!value) return {};
    mod = stores_.emplace(std::string(mod_id), Store{}).first;
  }
  Store& store = mod->second;
  auto it = store.values.find(key);
  const bool existed = it != store.values.end();
  // Values compare as their variant and contents; a NaN never equals, so it always marks.
  if (value ? existed && it->second == *value : !existed) return {};
  const std::uint64_t before = existed ? stored_bytes(key, it->second) : 0;
  const std::uint64_t after = value ? stored_bytes(key, *value) : 0;
  // With 100 bytes stored, replacing an entry of 30 by one of 50 gives 100 - 30 + 50 = 120.
  const std::uint64_t total = store.bytes - before + after;
  // Only growth is refused: a store already above the quota can still shrink or delete entries.
  if (after > before && total > kModStorageQuota) {
    return std::unexpected(Refused::full(std::string(mod_id), total, kModStorageQuota));
  }
  // The row exists exactly when the key did before its first change since the last take.
  auto changed = changed_.find(mod_id);
  if (changed == changed_.end()) changed = changed_.emplace(std::string(mod_id), Changed{}).first;
  auto row = changed->second.find(key);
  // Only the first change records `existed`. A new key that is set twice stays false; a stored key
  // deleted and set again stays true, so a later deletion still reaches its row.
  if (row == changed->second.end()) row = changed->second.emplace(std::string(key), existed).first;
  // Made and deleted since the last take: no row to write.
  if (!value && !row->second) changed->second.erase(row);
  store.bytes = total;
  if (!value) {
    // `it` is valid here, because deleting a missing key returned early above.
    store.values.erase(it);
  } else if (existed) {
    it->second = std::move(*value);
  } else {
    store.values.emplace(std::string(key), std::move(*value));
  }
  return {};
}

std::vector<std::string> ModStorage::keys(std::string_view mod_id, std::string_view prefix) const {
  std::vector<std::string> out;
  auto mod = stores_.find(mod_id);
  if (mod == stores_.end()) return out;
  // Keys are sorted, so matches sit together: prefix `a.` over `a.x`, `a.y`, `b` starts at `a.x`
  // and stops at `b`. An empty prefix lists every key.
  for (auto it = mod->second.values.lower_bound(prefix); it != mod->second.values.end(); ++it) {
    if (!std::string_view(it->first).starts_with(prefix)) break;
    out.push_back(it->first);
  }
  return out;
}

std::uint64_t ModStorage::bytes_of(std::string_view mod_id) const {
  auto mod = stores_.find(mod_id);
  return mod == stores_.end() ? 0 : mod->second.bytes;
}

void ModStorage::mark_dirty(std::string_view mod_id, std::string_view key) {
  if (unreadable_.contains(mod_id)) return;
  auto mod = changed_.find(mod_id);
  if (mod == changed_.end()) mod = changed_.emplace(std::string(mod_id), Changed{}).first;
  // A key marked already costs no new node.
  if (auto it = mod->second.find(key); it != mod->second.end()) {
    // True is the cautious answer: if the key has no value by the next take, a deletion is written
    // rather than skipped.
    it->second = true;
  } else {
    mod->second.emplace(std::string(key), true);
  }
}

// Values are read at the time of the take, so several writes to one key become one change carrying
// the latest value.
std::vector<std::pair<std::string, std::vector<StorageChange>>> ModStorage::take_dirty(std::uint64_t budget) {
  return world::take_rows_in_turn<StorageChange>(
      changed_, taken_last_, budget,
      [&](const std::string& mod_id, const std::string& key) { return get(mod_id, key); }, change_bytes);
}

std::optional<Value> Shared::get(std::string_view mod_id, std::string_view key) {
  auto g = inner_->lock();
  if (!g) return std::nullopt;
  return (*g)->get(mod_id, key);
}

std::expected<void, Refused> Shared::set(std::string_view mod_id, std::string_view key,
                                         std::optional<Value> value) {
  auto g = inner_->lock();
  if (!g) return {};
  return (*g)->set(mod_id, key, std::move(value));
}

std::vector<std::string> Shared::keys(std::string_view mod_id, std::string_view prefix) {
  auto g = inner_->lock();
  if (!g) return {};
  return (*g)->keys(mod_id, prefix);
}

void Shared::load(std::string_view mod_id, std::map<std::string, Value> values) {
  if (auto g = inner_->lock()) (*g)->load(mod_id, std::move(values));
}

void Shared::mark_unreadable(std::string_view mod_id) {
  if (auto g = inner_->lock()) (*g)->mark_unreadable(mod_id);
}

Shared::Flushed Shared::flush(world::World& world, std::uint64_t budget, bool at_once) {
  Flushed out;
  // Held until the return, so no script write can slip in between the take, the saves and the
  // marking again; storage calls wait meanwhile.
  auto g = inner_->lock();
  if (!g) return out;
  const auto taken = (*g)->take_dirty(budget);
  out.failed = world::save_each_mod(
      taken,
      [&](const std::string& mod_id, const std::vector<StorageChange>& changes) {
        return world::save_mod_storage_changes(world, mod_id, changes);
      },
      [&](const std::string& mod_id, const std::vector<StorageChange>& changes) {
        // Uses the guard already held and marks only keys; their values are still in the store and
        // are read afresh by the next take.
        for (const auto& c : changes) (*g)->mark_dirty(mod_id, c.key);
      },
      world.save_failures().mod_storage, kStorageSaveTarget, "storage", at_once);
  // Counts both what did not fit the budget and what was just marked again after a failure.
  out.left = (*g)->has_dirty();
  return out;
}

}  // namespace ostrel_server::storage
