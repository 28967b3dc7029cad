/*
 * Keeps plans in memory by mod and name, with a running byte total per mod for the quota and a
 * second map of names changed since the last take. put and forget update plans, total and change
 * marks together; take_dirty turns the marks into rows to write, and mark_dirty puts back those
 * whose write failed. The class takes no lock itself, so callers sharing it must hold one, as
 * Shared and flush do.
 */
#include "plans/store.hpp"

#include <algorithm>

#include "world/in_turn.hpp"

namespace ostrel_server::plans {

// A 3-byte name with 100 bytes of data counts 3 + 100 + 32 = 135.
std::uint64_t stored_bytes(std::string_view name, std::size_t data) {
  return name.size() + data + kPlanRowBytes;
}

void Store::load(std::string_view mod_id, std::string_view name, std::vector<std::uint8_t> data) {
  auto mod = mods_.find(mod_id);
  if (mod == mods_.end()) mod = mods_.emplace(std::string(mod_id), Mod{}).first;
  mod->second.bytes += stored_bytes(name, data.size());
  mod->second.plans.insert_or_assign(std::string(name),
                                     std::make_shared<const std::vector<std::uint8_t>>(std::move(data)));
}

std::expected<void, Unsaved> Store::put(std::string_view mod_id, std::string_view name, Data data) {
  if (unreadable_) return std::unexpected(Unsaved{Unsaved::Kind::Failed, std::string(mod_id), 0, 0});
  auto mod = mods_.find(mod_id);
  if (mod == mods_.end()) mod = mods_.emplace(std::string(mod_id), Mod{}).first;
  Mod& m = mod->second;
  auto it = m.plans.find(name);
  const bool existed = it != m.plans.end();
  // Only a new name can exceed the count; a replacement passes this check even in a mod at 256.
  if (!existed && m.plans.size() >= kModPlanCount) {
    return std::unexpected(
        Unsaved{Unsaved::Kind::TooMany, std::string(mod_id), m.plans.size() + 1, kModPlanCount});
  }
  const std::uint64_t before = existed ? stored_bytes(name, it->second->size()) : 0;
  const std::uint64_t after = stored_bytes(name, data->size());
  const std::uint64_t total = m.bytes - before + after;
  // Only growth is refused: a mod at 6 MiB replacing a 2 MiB plan with a 1 MiB one passes, though
  // its total of 5 MiB is still over the limit.
  if (after > before && total > kModPlanBytes) {
    return std::unexpected(Unsaved{Unsaved::Kind::TooBig, std::string(mod_id), total, kModPlanBytes});
  }
  m.bytes = total;
  changed(mod_id, name, existed);
  if (existed) {
    it->second = std::move(data);
  } else {
    m.plans.emplace(std::string(name), std::move(data));
  }
  return {};
}

Data Store::find(std::string_view mod_id, std::string_view name) const {
  auto mod = mods_.find(mod_id);
  if (mod == mods_.end()) return nullptr;
  auto it = mod->second.plans.find(name);
  // Shares the bytes rather than copying them. put swaps in a new pointer, so a holder keeps the
  // form it found.
  return it == mod->second.plans.end() ? nullptr : it->second;
}

std::vector<std::string> Store::names(std::string_view mod_id) const {
  std::vector<std::string> out;
  auto mod = mods_.find(mod_id);
  if (mod == mods_.end()) return out;
  out.reserve(mod->second.plans.size());
  for (const auto& [name, data] : mod->second.plans) out.push_back(name);
  return out;
}

bool Store::forget(std::string_view mod_id, std::string_view name) {
  if (unreadable_) return false;
  auto mod = mods_.find(mod_id);
  if (mod == mods_.end()) return false;
  auto it = mod->second.plans.find(name);
  if (it == mod->second.plans.end()) return false;
  mod->second.bytes -= stored_bytes(name, it->second->size());
  mod->second.plans.erase(it);
  // Marked although the plan is gone: the take then finds no data under the name, which means
  // deleting the row.
  changed(mod_id, name, true);
  return true;
}

std::size_t Store::count_of(std::string_view mod_id) const {
  auto mod = mods_.find(mod_id);
  return mod == mods_.end() ? 0 : mod->second.plans.size();
}

std::uint64_t Store::bytes_of(std::string_view mod_id) const {
  auto mod = mods_.find(mod_id);
  return mod == mods_.end() ? 0 : mod->second.bytes;
}

void Store::changed(std::string_view mod_id, std::string_view name, bool row_may_exist) {
  auto mod = changed_.find(mod_id);
  if (mod == changed_.end()) mod = changed_.emplace(std::string(mod_id), Changed{}).first;
  // The row exists exactly when the name did before its first change since the last take.
  auto it = mod->second.find(name);
  // The first mark wins. A new plan put and then forgotten stays false, so the take leaves it out;
  // a stored one forgotten and put again stays true.
  if (it == mod->second.end()) mod->second.emplace(std::string(name), row_may_exist);
}

void Store::mark_dirty(std::string_view mod_id, std::string_view name) {
  if (unreadable_) return;
  auto mod = changed_.find(mod_id);
  if (mod == changed_.end()) mod = changed_.emplace(std::string(mod_id), Changed{}).first;
  // Overwrites a false mark, so that a later forget of this name still sends a delete.
  mod->second.insert_or_assign(std::string(name), true);
}

std::vector<std::pair<std::string, std::vector<PlanChange>>> Store::take_dirty(std::uint64_t budget) {
  // find supplies each plan as it is at the take, not at the change. A delete has no data bytes,
  // so one with a 3-byte name costs 35.
  return world::take_rows_in_turn<PlanChange>(
      changed_, taken_last_, budget,
      [&](const std::string& mod_id, const std::string& name) { return find(mod_id, name); },
      [](const PlanChange& change) {
        return stored_bytes(change.name, change.data ? change.data->size() : 0);
      });
}

}  // namespace ostrel_server::plans
