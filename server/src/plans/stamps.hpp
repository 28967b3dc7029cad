#pragma once
// Stamping plans and schematics into the running world, paced across ticks: each pump writes
// at most 256 units through the edit queue, a seed costing 1 and a merge the cells of its mask.
// An entry (a plan cell entry, a schematic block) is written whole in one call or waits for the
// next; a write the queue refuses for good skips its entry, a full queue makes the entry wait.
// Waiting stamps live in memory only; at most 8 wait.
//
// Skipped entries are counted per stamp and told in one line when it is fully queued ("{} entries
// of a stamp by mod `{}` landed outside the world and were skipped"), through that mod's own
// limit: a mod stamping every tick is told once, then in a summary every 10 s, and a later stamp
// of that mod that skips nothing says it works again.
//
// Example: 300 whole blocks land in two pumps, 256 then 44; 20 merges of 14 cells write 18
// of them (252 units) in the first pump, the 19th waiting for a fresh budget.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "base/sync.hpp"
#include "building/plan.hpp"
#include "detgen/schematic.hpp"
#include "hub/edit_queue.hpp"
#include "plans/names.hpp"
#include "world/coords.hpp"

namespace ostrel_server::plans {

inline constexpr std::size_t kMaxStamps = 8;
inline constexpr std::uint64_t kUnitsPerPump = 256;

using ostrel_core::coords::BlockPos;
using ostrel_core::detgen::buffer::StampBlock;

struct PlanSource {
  ostrel_core::plan::Plan plan;
  std::set<std::array<std::uint16_t, 3>> written;  // plan positions this stamp wrote
};
using Source = std::variant<PlanSource, std::vector<StampBlock>>;

struct Stamping {
  std::string domain;
  Source source;
  std::uint64_t done = 0;     // entries handled
  BlockPos at;                // where the source's origin goes
  std::string mod_id;         // whose stamp it is
  std::uint64_t outside = 0;  // entries skipped: they landed outside the world
  std::uint64_t refused = 0;  // entries skipped: the queue refused them for good for another reason
};

class Stamps {
 public:
  // `clock` stamps the skipped entries' limited lines. REQUIRES: it outlives this.
  explicit Stamps(std::shared_ptr<const Names> names,
                  const ostrel_core::clock::Clock& clock = ostrel_core::clock::steady())
      : names_(std::move(names)), outside_(clock), refused_(clock), part_of_whole_(clock) {}

  // False when 8 stamps wait or the lock is poisoned; the source is dropped then.
  bool enqueue(std::string_view mod_id, std::string_view domain, BlockPos at, Source source);
  // The units written in this call.
  std::uint64_t pump(EditQueue& queue);
  // 0 when the lock is poisoned.
  std::size_t waiting();

 private:
  friend struct StampsProbe;  // tests: poison the lock
  // One line for a finished stamp's skipped entries, through its mod's limit.
  void report_skipped(const Stamping& st);

  std::shared_ptr<const Names> names_;
  ostrel_core::sync::Mutex<std::deque<Stamping>> queue_;
  // By mod id. Taken while queue_ is held, never the other way round.
  ostrel_core::log::LimitedByKey outside_;        // entries that landed outside the world
  ostrel_core::log::LimitedByKey refused_;        // entries the queue refused for another reason
  ostrel_core::log::LimitedByKey part_of_whole_;  // schematic blocks naming part of a whole material
};

}  // namespace ostrel_server::plans
