#pragma once
// Each mod's plans as the world stores them, held in memory for the run: the stored form (the
// record compressed) of every name, and the names changed since they were last written. The
// simulation thread loads every row before any hook runs; captures and forgets change only the
// memory, and the saves write the changes (one transaction a mod) as they write mod storage, so
// no `plans` call of a mod waits on the database.
//
// Each mod's plans are bounded, counted in stored_bytes: a new name past kModPlanCount, or a plan
// that would grow the mod's plans past kModPlanBytes, is refused; a plan that shrinks them, a
// forget, a read or a list always passes, so a world stored over the quota keeps everything and
// can only shrink. A periodic save writes whole mods' changes while they fit kPlanSaveBudget (the
// first always), the next save going on from the mod after the last one written; the shutdown
// flush writes everything.
//
// When the rows could not be read at start the plans are read-only for the run (mark_unreadable):
// nothing is listed, every capture and forget is refused and nothing is written, so the rows stay
// as stored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "building/plan.hpp"
#include "persist/rows/mod_rows.hpp"
#include "world/in_turn.hpp"

namespace ostrel_server::plans {

using ostrel_core::persist::mod_rows::PlanChange;
using ostrel_core::plan::Unsaved;
using Data = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kModPlanCount = 256;                         // plans of one mod
inline constexpr std::uint64_t kModPlanBytes = std::uint64_t{4} << 20;    // per mod: 4 MiB
inline constexpr std::uint64_t kPlanRowBytes = 32;                        // a row besides its name and data
inline constexpr std::uint64_t kPlanSaveBudget = std::uint64_t{1} << 20;  // per periodic save
inline constexpr std::uint64_t kWholePlanFlush = std::numeric_limits<std::uint64_t>::max();

// Bytes of one stored plan: its name's, its data's and kPlanRowBytes.
std::uint64_t stored_bytes(std::string_view name, std::size_t data);

class Store {
 public:
  // A stored row, whatever its size.
  void load(std::string_view mod_id, std::string_view name, std::vector<std::uint8_t> data);
  void mark_unreadable() { unreadable_ = true; }
  bool unreadable() const { return unreadable_; }

  // Stores `data` under the name, replacing the plan there; refused by the quota, or when the
  // plans are read-only, storing nothing.
  std::expected<void, Unsaved> put(std::string_view mod_id, std::string_view name, Data data);
  // The stored form under the name; null when there is none.
  Data find(std::string_view mod_id, std::string_view name) const;
  // The mod's names, ascending (bytewise).
  std::vector<std::string> names(std::string_view mod_id) const;
  // Whether a plan was there to forget.
  bool forget(std::string_view mod_id, std::string_view name);

  std::size_t count_of(std::string_view mod_id) const;
  std::uint64_t bytes_of(std::string_view mod_id) const;

  // Whole mods' changes, each name with its stored form now (none: delete the row), while their
  // bytes fit `budget` (the first mod always), from the mod after the last one taken. A plan made
  // and forgotten before it was ever written is left out. What is taken is marked no more.
  std::vector<std::pair<std::string, std::vector<PlanChange>>> take_dirty(
      std::uint64_t budget = kWholePlanFlush);
  // A name whose write failed: written again with the next take. Its row may exist.
  void mark_dirty(std::string_view mod_id, std::string_view name);
  bool has_dirty() const { return !changed_.empty(); }

 private:
  struct Mod {
    std::map<std::string, Data, std::less<>> plans;
    std::uint64_t bytes = 0;  // stored_bytes over plans
  };
  using Changed = world::ChangedRows;  // by name

  // Marks the name changed, remembering whether its row may exist.
  void changed(std::string_view mod_id, std::string_view name, bool row_may_exist);

  std::map<std::string, Mod, std::less<>> mods_;
  std::map<std::string, Changed, std::less<>> changed_;  // by mod
  std::string taken_last_;                               // the mod the last take ended with
  bool unreadable_ = false;
};

}  // namespace ostrel_server::plans
