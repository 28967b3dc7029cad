/*
 * Holds waiting stamps and feeds them to the edit queue a bounded amount at a time. enqueue adds
 * to the back of a deque; pump works on the front stamp, turning one entry at a time into seeds or
 * merges, offering them to the queue and advancing `done`, and pops the stamp once its entries are
 * handled. Both run under the deque's lock, so an enqueue waits while a pump runs. What a finished
 * stamp skipped is then logged.
 */
#include "plans/stamps.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "base/log.hpp"
#include "world/block.hpp"
#include "world/coords.hpp"

namespace ostrel_server::plans {

namespace log = ostrel_core::log;
namespace seed = transport::endpoint::seed;
using ostrel_core::coords::CellPos;
using transport::endpoint::Seed;

namespace {

constexpr std::string_view kStampsTarget = "ostrel_server::plans";
constexpr std::uint32_t kFull = ostrel_core::block::kOccupancyFull;

// One write of an entry: a seed (cost 1) or a merge (cost: its cells).
struct Write {
  Seed seed;
  std::uint32_t cost = 1;
};

// An entry turned into writes. Empty writes mean there is nothing to queue: pump passes over the
// entry at no cost and does not count it as skipped.
struct Entry {
  std::vector<Write> writes;
  MaterialId material = 0;
  BlockPos block;
  bool part_of_whole = false;  // a schematic block naming part of a whole material: no write
};

// Folds a sum back into 32 bits: 2147483647 + 1 becomes -2147483648.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// One seed per cell of the mask, in cell order.
void cell_seeds(std::vector<Write>& out, BlockPos b, MaterialId material, std::uint32_t mask) {
  // Bit i stands for the cell of index i: mask 5 (bits 0 and 2) gives two seeds, so a cost of 2.
  for (std::uint32_t i = 0; i < 27; ++i) {
    if ((mask >> i & 1) == 0) continue;
    out.push_back({seed::Cell{material, b.sub_node(CellPos::from_index(static_cast<std::uint8_t>(i)))}});
  }
}

Entry plan_entry(PlanSource& src, std::uint64_t i, BlockPos at, const Names& names) {
  Entry e;
  const auto& plan = src.plan;
  const auto& raw = plan.cells[i];
  if (raw.palette >= plan.palette.size()) return e;
  if (raw.index >= std::uint32_t{plan.w} * plan.h * plan.d) return e;  // outside the box: nowhere to go
  const std::string& name = plan.palette[raw.palette];
  auto id = names.id_of(name);
  if (!id) {
    OSTREL_DEBUG(kStampsTarget, "a stamped plan names a material nothing registered",
                 log::text("material", name));
    return e;
  }
  const auto c = plan.unpacked(i);
  e.material = *id;
  e.block = {wrap(std::int64_t{at.x} + c.x), wrap(std::int64_t{at.y} + c.y), wrap(std::int64_t{at.z} + c.z)};
  const std::uint32_t mask = c.mask & kFull;
  // A mixed block has one entry per material. The first one queued goes as a block-wide seed,
  // later ones cell by cell: with cells 0 to 12 of one material and 13 to 26 of another, that is
  // one Masked seed, then 14 cell seeds.
  if (src.written.contains({c.x, c.y, c.z})) {
    cell_seeds(e.writes, e.block, *id, mask);
  } else if (mask == kFull) {
    e.writes.push_back({seed::Whole{*id, e.block}});
  } else if (mask != 0) {
    e.writes.push_back({seed::Masked{*id, e.block, mask}});
  }
  return e;
}

Entry schematic_entry(const StampBlock& b, BlockPos at, const Names& names, const EditQueue& queue) {
  Entry e;
  const std::uint32_t mask = b.mask & kFull;
  if (mask == 0) return e;
  if (b.material != 0 && names.name_of(b.material) == nullptr) {
    OSTREL_DEBUG(kStampsTarget, "a stamped schematic names a material nothing registered",
                 log::value("material", b.material));
    return e;
  }
  // Summed in 64 bits, so a position past the 32-bit range is noticed and the entry dropped;
  // plan_entry wraps instead.
  const std::int64_t x = std::int64_t{at.x} + b.dx, y = std::int64_t{at.y} + b.dy,
                     z = std::int64_t{at.z} + b.dz;
  auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!fits(x) || !fits(y) || !fits(z)) return e;
  e.material = b.material;
  e.block = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
  // Order matters: a full mask goes as Whole whatever the material, so the whole-material case is
  // reached only by a partial mask with a non-zero id.
  if (mask == kFull) {
    e.writes.push_back({seed::Whole{b.material, e.block}});
  } else if (b.material == 0) {
    cell_seeds(e.writes, e.block, 0, mask);
  } else if (queue.is_whole(b.material)) {
    e.part_of_whole = true;
  } else {
    e.writes.push_back({seed::Merge{b.material, e.block, mask}, ostrel_core::block::mask_cells(mask)});
  }
  return e;
}

std::uint64_t entries_of(const Stamping& s) {
  if (const auto* p = std::get_if<PlanSource>(&s.source)) return p->plan.cells.size();
  return std::get<std::vector<StampBlock>>(s.source).size();
}

}  // namespace

bool Stamps::enqueue(std::string_view mod_id, std::string_view domain, BlockPos at, Source source) {
  auto g = queue_.lock();
  // The stamp being written counts too, since pump pops it only when it is finished.
  if (!g || (*g)->size() >= kMaxStamps) return false;
  (*g)->push_back(Stamping{
      .domain = std::string(domain), .source = std::move(source), .at = at, .mod_id = std::string(mod_id)});
  return true;
}

// A skipped entry is the mod's own error, not a failing resource: a clean stamp afterwards says
// nothing, and the mod's limit keeps counting the next skipped ones.
void Stamps::report_skipped(const Stamping& st) {
  if (st.outside != 0) {
    outside_.failed(st.mod_id, log::Level::Warn, kStampsTarget,
                    fmt::format("{} entries of a stamp by mod `{}` landed outside the world and were skipped",
                                st.outside, st.mod_id),
                    {log::text("domain", st.domain)});
  }
  if (st.refused != 0) {
    refused_.failed(
        st.mod_id, log::Level::Warn, kStampsTarget,
        fmt::format(
            "{} entries of a stamp by mod `{}` were refused by the edit queue for good and were skipped",
            st.refused, st.mod_id),
        {log::text("domain", st.domain)});
  }
}

std::size_t Stamps::waiting() {
  auto g = queue_.lock();
  return g ? (*g)->size() : 0;
}

std::uint64_t Stamps::pump(EditQueue& queue) {
  auto g = queue_.lock();
  if (!g) return 0;
  auto& stamps = **g;
  std::uint64_t budget = kUnitsPerPump;
  std::uint64_t written = 0;
  while (budget > 0 && !stamps.empty()) {
    Stamping& st = stamps.front();
    const std::uint64_t total = entries_of(st);
    const std::uint64_t done_before = st.done;
    std::uint64_t turn = 0;
    while (st.done < total && budget > 0) {
      auto* plan = std::get_if<PlanSource>(&st.source);
      Entry e = plan != nullptr ? plan_entry(*plan, st.done, st.at, *names_)
                                : schematic_entry(std::get<std::vector<StampBlock>>(st.source)[st.done],
                                                  st.at, *names_, queue);
      if (e.part_of_whole) {
        part_of_whole_.failed(
            st.mod_id, log::Level::Warn, kStampsTarget,
            "a stamped schematic names part of a whole material; a whole material is written "
            "as its own shape, with a full mask (Sub-Node Contract §7.5)",
            {log::text("mod", st.mod_id), log::value("material", e.material), log::value("x", e.block.x),
             log::value("y", e.block.y), log::value("z", e.block.z)});
      }
      std::uint64_t cost = 0;
      for (const auto& w : e.writes) cost += w.cost;
      // An entry waits rather than start on too little budget. With the full budget it starts
      // whatever its cost, or a costlier one would never go. After 18 merges of 14 cells, 4 units
      // are left and the 19th waits.
      if (budget < kUnitsPerPump && budget < cost) break;
      bool full = false, refused = false, any = false;
      for (const auto& w : e.writes) {
        const auto* m = std::get_if<seed::Merge>(&w.seed);
        const Queued q = m != nullptr ? queue.queue_merge(st.domain, m->pos, m->material, m->mask)
                                      : queue.queue_seed(st.domain, w.seed);
        if (q == Queued::Full) {
          full = true;
          break;
        }
        if (q == Queued::Refused) {
          refused = true;
          break;
        }
        any = true;
        // Clamped because the budget is unsigned and must stop at 0.
        budget -= std::min<std::uint64_t>(budget, w.cost);
        written += w.cost;
        turn += w.cost;
      }
      if (full) break;
      if (refused) {
        // Never accepted, whatever the wait: the entry is skipped, counted for the stamp's line.
        // Its cost is spent, so a stamp the queue refuses throughout still takes bounded work
        // per call.
        const BlockPos b = e.writes.empty() ? e.block : transport::endpoint::block_of(e.writes.front().seed);
        // The position decides which line tells of the entry: landed outside the world, or refused
        // for another reason.
        ++(ostrel_core::coords::in_world(b) ? st.refused : st.outside);
        budget -= std::min(budget, cost);
      }
      // Recorded in plan coordinates, before `at` is added, as plan_entry looks them up. An entry
      // with nothing queued leaves its block unrecorded, so the next material there may still use
      // a block-wide seed.
      if (plan != nullptr && any) {
        const auto c = plan->plan.unpacked(st.done);
        plan->written.insert({c.x, c.y, c.z});
      }
      ++st.done;
    }
    // An empty source finishes here at once, its total being 0.
    if (st.done >= total) {
      OSTREL_DEBUG(kStampsTarget, "a stamp is fully queued", log::text("domain", st.domain),
                   log::value("blocks", total));
      report_skipped(st);
      stamps.pop_front();
      continue;
    }
    // A turn without progress means the queue is full or the remaining budget is too small for the
    // next entry; looping again would spin with the lock held.
    if (turn == 0 && st.done == done_before) break;
  }
  return written;
}

}  // namespace ostrel_server::plans
