/*
 * Answers scripts' plan calls and moves plan rows between the world and the in-memory store.
 * Saving encodes a plan to bytes and puts them in the store; loading finds the bytes and decodes
 * them; a stamp is only queued, for Stamps::pump to write later. load_all fills the store, and
 * flush carries later changes back to the world. A lock that cannot be taken becomes an ordinary
 * failure or an empty answer.
 */
#include "plans/shared.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "persist/rows/mod_rows.hpp"
#include "plans/capture.hpp"
#include "world/mod_saves.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::plans {

namespace plan = ostrel_core::plan;
namespace log = ostrel_core::log;
namespace mod_rows = ostrel_core::persist::mod_rows;

namespace {
constexpr std::string_view kSharedTarget = "ostrel_server::plans";
// The save failures' lines belong to the saves that call the flush.
constexpr std::string_view kPlanSaveTarget = "ostrel_server::handle";
}  // namespace

// The guard lives until the return, so the slot stays locked while the blocks are read.
std::expected<plan::Plan, plan::PlanError> Shared::capture(std::string_view domain, BlockPos from,
                                                           BlockPos to) {
  auto g = world_->lock();
  if (!g || !(*g)->has_value()) return std::unexpected(plan::PlanError{.kind = plan::PlanErrorKind::NoWorld});
  return plans::capture(***g, *names_, domain, from, to);
}

// Encodes before locking, so the store is held only for the put. `put` starts out as the failure,
// which is what an unreachable store answers.
std::expected<void, plan::Unsaved> Shared::save(std::string_view mod_id, std::string_view name,
                                                const plan::Plan& p) {
  const plan::Unsaved failed{plan::Unsaved::Kind::Failed, std::string(mod_id), 0, 0};
  auto data = mod_rows::plan_data(mod_id, name, p);
  if (!data) {
    refusals_.failed(mod_id, log::Level::Error, kSharedTarget,
                     fmt::format("could not save plan `{}` for mod `{}`: {}", name, mod_id,
                                 ostrel_core::report(data.error())));
    return std::unexpected(failed);
  }
  std::expected<void, plan::Unsaved> put = std::unexpected(failed);
  if (auto g = store_->lock()) {
    put = (*g)->put(mod_id, name, std::make_shared<const std::vector<std::uint8_t>>(std::move(*data)));
  }
  // Only the quota kinds, TooMany and TooBig, are told here; a read-only store answers Failed, and
  // load_all has already logged why.
  if (!put && put.error().kind != plan::Unsaved::Kind::Failed) {
    refusals_.failed(mod_id, log::Level::Warn, kSharedTarget, put.error().message(),
                     {log::text("mod_id", mod_id), log::text("plan", name)});
  }
  // Each save is one call answered to the mod; another plan saved says nothing of one that was
  // refused, so no "works again" follows.
  return put;
}

std::optional<plan::Plan> Shared::load(std::string_view mod_id, std::string_view name) {
  Data data;
  // The guard ends with this statement. The shared pointer keeps the bytes alive while they are
  // decoded unlocked, even if the plan is replaced or forgotten meanwhile.
  if (auto g = store_->lock()) data = (*g)->find(mod_id, name);
  if (!data) return std::nullopt;
  auto p = mod_rows::plan_of_data(*data);
  if (!p) {
    damaged_.failed(fmt::format("{}/{}", mod_id, name), log::Level::Error, kSharedTarget,
                    fmt::format("a stored plan is damaged and reads as absent: {}", p.error()),
                    {log::text("mod", mod_id), log::text("plan", name)});
    return std::nullopt;
  }
  return std::move(*p);
}

std::vector<std::string> Shared::names(std::string_view mod_id) {
  auto g = store_->lock();
  if (!g) return {};
  return (*g)->names(mod_id);
}

bool Shared::forget(std::string_view mod_id, std::string_view name) {
  auto g = store_->lock();
  if (!g) return false;
  const bool forgotten = (*g)->forget(mod_id, name);
  // The key must match the one load builds for the damaged plan.
  if (forgotten) damaged_.forget(fmt::format("{}/{}", mod_id, name));
  return forgotten;
}

bool Shared::stamp(std::string_view mod_id, std::string_view domain, BlockPos at, plan::Plan p) {
  if (p.damage()) return false;  // its entries could not be placed
  return stamps_->enqueue(mod_id, domain, at, PlanSource{std::move(p), {}});
}

bool Shared::stamp_schematic(std::string_view mod_id, std::string_view domain,
                             std::array<std::int32_t, 3> root, std::vector<StampBlock> entries) {
  return stamps_->enqueue(mod_id, domain, BlockPos{root[0], root[1], root[2]}, std::move(entries));
}

// Reads the rows before taking the store's lock. They enter through Store::load, which neither
// applies the quota nor marks a change, so rows just read are not written back.
void load_all(StoreLock& store, world::World& world) {
  auto rows = world::all_plans(world);
  auto g = store.lock();
  if (!g) return;
  if (!rows) {
    // Read-only for the run: a plan written over a name whose row was not read would replace it.
    (*g)->mark_unreadable();
    OSTREL_ERROR(
        kPlanSaveTarget,
        fmt::format("could not read the world's plans: {}; plans are read-only for this run: none is "
                    "listed, captured or forgotten",
                    ostrel_core::report(rows.error())));
    return;
  }
  for (auto& row : *rows) (*g)->load(row.mod_id, row.name, std::move(row.data));
}

// Works in three steps: take the changes under the lock, write them without it, then lock again to
// mark the failures. A plan changed during the write is marked anew by the store and goes out with
// a later flush.
Flushed flush(StoreLock& store, world::World& world, std::uint64_t budget, bool at_once) {
  Flushed out;
  std::vector<std::pair<std::string, std::vector<PlanChange>>> taken;
  {
    auto g = store.lock();
    if (!g) return out;
    taken = (*g)->take_dirty(budget);
  }
  // Written without the store's lock: a plan call meanwhile never waits on the database.
  std::vector<std::pair<std::string, std::vector<std::string>>> unwritten;
  out.failed = world::save_each_mod(
      taken,
      [&](const std::string& mod_id, const std::vector<PlanChange>& changes) {
        return world::save_plan_changes(world, mod_id, changes);
      },
      [&](const std::string& mod_id, const std::vector<PlanChange>& changes) {
        // Keeps only names: the next take looks up each plan as it is then, so a retry writes the
        // newest bytes, or a delete if the plan was forgotten meanwhile.
        std::vector<std::string> names;
        for (const auto& c : changes) names.push_back(c.name);
        unwritten.emplace_back(mod_id, std::move(names));
      },
      world.save_failures().plans, kPlanSaveTarget, "plans", at_once);
  auto g = store.lock();
  if (!g) return out;
  for (const auto& [mod_id, names] : unwritten) {
    for (const auto& name : names) (*g)->mark_dirty(mod_id, name);
  }
  // Read after the marking, so it covers names left by the budget, failed ones and those changed
  // during the write.
  out.left = (*g)->has_dirty();
  return out;
}

}  // namespace ostrel_server::plans
