/*
 * Keeps one fluid state per domain, made the first time it is asked for, and hands each the same
 * absorb table, material lists and waiting count. A changed list is sorted, stored here and then
 * given to the states that already exist, so old and new domains agree. Script calls come in
 * through Shared, which takes the lock for reading or writing, turns a failed lock into an empty
 * answer, and checks a write before passing it to the domain's state.
 */
#include "fluid/ponds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "movement/path.hpp"

namespace ostrel_server::fluid {
namespace {

// Wet looks materials up by binary search, so an unsorted list would give wrong answers.
std::shared_ptr<const Materials> sorted(std::vector<MaterialId> list) {
  std::sort(list.begin(), list.end());
  return std::make_shared<const Materials>(std::move(list));
}

}  // namespace

// The two lists start empty rather than null, since passable() and washes_away() dereference them
// before a list has been set.
Ponds::Ponds(Fluids fluids, AbsorbTable absorbs)
    : fluids_(std::move(fluids)),
      absorbs_(std::make_shared<const AbsorbTable>(std::move(absorbs))),
      passable_(std::make_shared<const Materials>()),
      washes_away_(std::make_shared<const Materials>()) {}

// A new state gets the lists as they stand now, so a domain first used after set_passable still
// has that list. The reference points into the map and stays good until forget_domain erases the
// entry.
Fluidics& Ponds::of(std::string_view domain) {
  auto it = domains_.find(domain);
  if (it != domains_.end()) return it->second;
  Fluidics state(fluids_);
  state.set_absorbs(absorbs_);
  state.set_passable(passable_);
  state.set_washes_away(washes_away_);
  state.share_waiting(waiting_);
  return domains_.emplace(std::string(domain), std::move(state)).first->second;
}

Fluidics* Ponds::find(std::string_view domain) {
  auto it = domains_.find(domain);
  return it == domains_.end() ? nullptr : &it->second;
}

const Fluidics* Ponds::find(std::string_view domain) const {
  auto it = domains_.find(domain);
  return it == domains_.end() ? nullptr : &it->second;
}

std::vector<std::string> Ponds::wet_domains() const {
  std::vector<std::string> out;
  out.reserve(domains_.size());
  for (const auto& [name, unused] : domains_) out.push_back(name);
  return out;
}

std::vector<DirtyLayer> Ponds::take_dirty() {
  std::vector<DirtyLayer> out;
  for (auto& [name, state] : domains_) {
    for (auto& [pos, layer] : state.take_dirty()) out.push_back({name, pos, std::move(layer)});
  }
  return out;
}

void Ponds::set_passable(std::vector<MaterialId> list) {
  // A fresh list replaces the pointer; the old one is const and lives until its last holder lets
  // go.
  passable_ = sorted(std::move(list));
  for (auto& [name, state] : domains_) state.set_passable(passable_);
}

void Ponds::set_washes_away(std::vector<MaterialId> list) {
  washes_away_ = sorted(std::move(list));
  for (auto& [name, state] : domains_) state.set_washes_away(washes_away_);
}

bool Ponds::forget_domain(std::string_view domain) {
  auto it = domains_.find(domain);
  if (it == domains_.end()) return false;
  it->second.share_waiting(nullptr);  // its waiting chunks leave the world's count with it
  domains_.erase(it);
  return true;
}

Fluid Shared::fluid_at(std::string_view domain, BlockPos pos) {
  auto ponds = ponds_->read();
  if (!ponds) return Fluid{};
  // find, unlike of, inserts nothing, so it is fit for a lock that other readers share.
  const Fluidics* state = (*ponds)->find(domain);
  return state ? state->at(pos) : Fluid{};
}

ostrel_core::fluid::Written Shared::set_fluid_at(std::string_view domain, BlockPos pos, Fluid state) {
  // No chunk outside the world ever loads: a row stored there would never be read.
  if (!ostrel_core::path::in_world(pos)) return {};
  if (damaged_ && damaged_->refuse(domain, pos.chunk(), "a mod's fluid write was refused")) return {};
  auto ponds = ponds_->write();
  if (!ponds) return {};
  Fluidics& f = (*ponds)->of(domain);
  // Only a wet state can be turned away here; a dry write goes on to set.
  if (state.is_wet() && !f.accepts(pos.chunk())) {
    backlog_.failed(ostrel_core::log::Level::Warn, "ostrel_server::fluid",
                    fmt::format("a mod's pour into a chunk not yet taken in was refused: {} such chunks wait "
                                "already in the world",
                                kMaxWaitingPours),
                    {ostrel_core::log::text("domain", domain), ostrel_core::log::value("pos", pos.chunk())});
    return {};
  }
  // Compared with the count after set, under the same write lock, so a rise can only come from
  // this write: 7 before and 8 after gives true, 8 and 8 gives false.
  const std::size_t waiting = f.waiting_count();
  const bool changed = f.set(pos, state);
  return {changed, f.waiting_count() > waiting};
}

std::optional<FluidId> Shared::fluid_id(std::string_view name) {
  auto ponds = ponds_->read();
  if (!ponds) return std::nullopt;
  return (*ponds)->fluids().id_of(name);
}

}  // namespace ostrel_server::fluid
