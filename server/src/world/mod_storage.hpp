#pragma once
// Mods' key-value stores for the running server, with the keys changed since the last flush.
// Scripts reach it through storage::Shared (installed as the engine's storage access); the
// simulation loop flushes the changes through the world.
//
// A mod whose stored rows could not be read at start is read-only for the run (mark_unreadable):
// it reads as empty, every `set` is refused and nothing of it is written, so the rows stay as
// stored for a later run that can read them.
//
// Each mod's store is bounded by kModStorageQuota, counted in stored_bytes: a write that would
// grow a store past it is refused; one that shrinks it, or a delete, always passes, so a world
// stored over the quota loads whole and can only shrink. A periodic save writes whole mods'
// changes while they fit kStorageSaveBudget (the first always), the next save going on from the
// mod after the last one written; the shutdown flush writes everything.

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "persist/rows/mod_rows.hpp"
#include "persist/storage.hpp"
#include "persist/storage_access.hpp"
#include "world/in_turn.hpp"

namespace ostrel_server::world {
class World;
}

namespace ostrel_server::storage {

using ostrel_core::persist::mod_rows::StorageChange;
using ostrel_core::storage::Refused;
using ostrel_core::storage::Value;

// Bytes of one stored key: the key's, the value's (a text's bytes, 8 for a number, 1 for a
// boolean) and kStorageRowBytes for the row around them. "hp" = 7.5 counts 2 + 8 + 32 = 42.
inline constexpr std::uint64_t kStorageRowBytes = 32;
inline constexpr std::uint64_t kModStorageQuota = std::uint64_t{1} << 20;    // per mod: 1 MiB
inline constexpr std::uint64_t kStorageSaveBudget = std::uint64_t{1} << 20;  // per periodic save
inline constexpr std::uint64_t kWholeFlush = std::numeric_limits<std::uint64_t>::max();

std::uint64_t stored_bytes(std::string_view key, const Value& value);
// A change as a save counts it: the stored bytes of a value, the key and its row for a delete.
std::uint64_t change_bytes(const StorageChange& change);

class ModStorage {
 public:
  // Replaces the mod's whole store, whatever its size; marks nothing.
  void load(std::string_view mod_id, std::map<std::string, Value> values);
  // The mod's stored rows could not be read: no store, no change marks, and every later `set`
  // refused for the run.
  void mark_unreadable(std::string_view mod_id);
  std::optional<Value> get(std::string_view mod_id, std::string_view key) const;
  // None deletes. An equal value, or deleting an absent key, marks nothing. A value that grows
  // the mod's store past kModStorageQuota is refused and changes nothing, and so is every write
  // of a mod whose store is read-only.
  std::expected<void, Refused> set(std::string_view mod_id, std::string_view key, std::optional<Value> value);
  std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) const;
  // The mod's stored bytes (stored_bytes summed over its keys).
  std::uint64_t bytes_of(std::string_view mod_id) const;
  // Marks a key changed; its row may exist, so a deleted key is deleted from the database. Nothing
  // for a read-only mod.
  void mark_dirty(std::string_view mod_id, std::string_view key);
  // Whole mods' changed keys, in ascending order with their current value (none: delete the
  // row), while their change_bytes fit `budget` (the first mod always), from the mod after the
  // last one taken, round the mods in ascending id. A key deleted before its row was ever
  // written is left out. What is taken is marked no more; the rest stays for the next take.
  std::vector<std::pair<std::string, std::vector<StorageChange>>> take_dirty(
      std::uint64_t budget = kWholeFlush);
  bool has_dirty() const { return !changed_.empty(); }

 private:
  struct Store {
    std::map<std::string, Value, std::less<>> values;
    std::uint64_t bytes = 0;  // stored_bytes over values
  };
  using Changed = world::ChangedRows;  // by key

  std::map<std::string, Store, std::less<>> stores_;
  std::map<std::string, Changed, std::less<>> changed_;  // by mod
  std::string taken_last_;                               // the mod the last take ended with
  std::set<std::string, std::less<>> unreadable_;        // mods read-only for the run
};

// Shared by the simulation thread and the script engine. A poisoned lock answers none and
// empty lists and drops writes.
class Shared final : public ostrel_core::storage::Access {
 public:
  Shared() : inner_(std::make_shared<ostrel_core::sync::Mutex<ModStorage>>()) {}

  std::optional<Value> get(std::string_view mod_id, std::string_view key) override;
  std::expected<void, Refused> set(std::string_view mod_id, std::string_view key,
                                   std::optional<Value> value) override;
  std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) override;

  void load(std::string_view mod_id, std::map<std::string, Value> values);
  void mark_unreadable(std::string_view mod_id);

  struct Flushed {
    bool left = false;    // changes wait for a later flush (the budget)
    bool failed = false;  // a mod's write failed: its keys are marked again
  };
  // Writes whole mods' changes within `budget` (ModStorage::take_dirty) through the world,
  // holding the lock throughout; a mod whose write fails is logged (through the mod's limit, or
  // at once with `at_once`) and its keys marked again for the next flush.
  Flushed flush(world::World& world, std::uint64_t budget = kWholeFlush, bool at_once = false);

  std::shared_ptr<ostrel_core::sync::Mutex<ModStorage>> inner() const { return inner_; }

 private:
  std::shared_ptr<ostrel_core::sync::Mutex<ModStorage>> inner_;  // shared with every clone of the handle
};

}  // namespace ostrel_server::storage
