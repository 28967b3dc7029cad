/*
 * Holds players' slots, cursor stacks and selected hotbar slots for the hub, and applies clicks,
 * gifts, withdrawals and hand swaps to them. A mutation finds the player's record under the
 * inventories lock, lets `Slots` do the move, then sets two separate marks: unsaved, which the
 * save collects, and dirty, which the connection task collects before it sends the views again.
 * Amounts that do not fit, or that meet a poisoned lock, go back to the caller as a count or as
 * stacks. On the way out, view names and material ids are turned into what a client may receive;
 * on the way in, a clicked name is matched back to its stored view.
 */
#include "hub/inventories.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/sorted_walk.hpp"
#include "base/text.hpp"
#include "hub/rules.hpp"
#include "proto/server.hpp"
#include "script/api/media.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;
namespace slots = ostrel_core::inventory::slots;
using slots::kMainView;

namespace {
constexpr std::string_view kInventoriesTarget = "ostrel_server::transport::endpoint";
constexpr std::size_t kStowBoundary = 9;  // shift-click alone stows across the hotbar line

// The name a view is sent under: what a client may name in a click, valid UTF-8 of at most
// kMaxViewIdBytes. A view read from an older record (a container of a longer name) is sent under
// its name made valid and cut.
std::string shown_view_name(std::string_view name) {
  // Making the text valid can lengthen it, so the cut to the byte limit comes second.
  return std::string(ostrel_core::text::prefix_utf8(ostrel_core::text::lossy_utf8(name),
                                                    ostrel_core::script::media::kMaxViewIdBytes));
}

// The view a click names: the view of that name, or else the one view sent under it; a name
// that several views are sent under names none of them.
std::string_view clicked_view(const Slots& s, std::string_view view) {
  // The answer borrows its characters from `view` or from a name stored in `s`, so it is good only
  // while both live; click_slot uses it with the inventories lock still held.
  const auto& views = s.views();
  // An exact name wins before any shortened one is tried, so a view stays reachable even when a
  // longer name is cut to the same text.
  if (std::ranges::any_of(views, [&](const auto& v) { return v.first == view; })) return view;
  std::string_view found = view;
  std::size_t sent_under = 0;
  for (const auto& [name, v] : views) {
    if (shown_view_name(name) == view) {
      found = name;
      ++sent_under;
    }
  }
  // With no match, or with two, the client's own text is returned; no view bears that name, as the
  // exact search above has shown.
  return sent_under == 1 ? found : view;
}
}  // namespace

// Reads only the rules and takes none of this class's locks, so give and credit can call it while
// they hold `inventories`.
Slots Inventories::fresh_slots() const {
  Slots s = Slots::for_player_sized(rules_.main_slots(), rules_.views());
  s.set_items(rules_.slot_item_materials());
  s.set_grain(rules_.slot_grain());
  return s;
}

void Inventories::mark_dirty(const PlayerUuid& player) {
  // The marks are a set, so several changes before the next take_inventory_dirty make one mark. On
  // a poisoned lock the mark is dropped.
  if (auto g = inventory_dirty_.lock()) (*g)->insert(player);
}

void Inventories::mark_inventory_dirty(const PlayerUuid& player) { mark_dirty(player); }

bool Inventories::take_inventory_dirty(const PlayerUuid& player) {
  auto g = inventory_dirty_.lock();
  // erase answers 1 or 0, so the test and the clearing are one step under the lock; a change
  // marked later is reported by the next call.
  return g && (*g)->erase(player) > 0;
}

void Inventories::ensure_inventory(const PlayerUuid& player) {
  auto g = inventories_.lock();
  // try_emplace leaves an existing record alone and its `second` is true only for a new one, so
  // calling this again changes nothing and sets no unsaved mark.
  if (g && (*g)->slots.try_emplace(player, fresh_slots()).second) (*g)->unsaved.insert(player);
}

void Inventories::restore_inventory(const PlayerUuid& player, Slots slots) {
  // The item set and grain come from the current rules and replace whatever the given slots
  // carried, so restored and fresh inventories follow the same ones.
  slots.set_items(rules_.slot_item_materials());
  slots.set_grain(rules_.slot_grain());
  {
    auto g = inventories_.lock();
    if (!g) return;
    (*g)->slots.insert_or_assign(player, std::move(slots));
    (*g)->unsaved.insert(player);
  }
  mark_dirty(player);
}

// Both erasures share one lock, which keeps the rule that each unsaved player has slots. The
// selected hotbar slot is dropped separately, by forget.
void Inventories::forget_inventory(const PlayerUuid& player) {
  if (auto g = inventories_.lock()) {
    (*g)->slots.erase(player);
    (*g)->unsaved.erase(player);
  }
}

std::vector<std::pair<PlayerUuid, Slots>> Inventories::all_inventories() {
  auto g = inventories_.lock();
  if (!g) return {};
  // These are copies, and the unsaved marks stay as they were; only take_unsaved_inventories
  // clears them.
  return {(*g)->slots.begin(), (*g)->slots.end()};
}

std::vector<std::pair<PlayerUuid, Slots>> Inventories::take_unsaved_inventories() {
  auto g = inventories_.lock();
  if (!g) return {};
  Records& r = **g;
  std::vector<std::pair<PlayerUuid, Slots>> out;
  out.reserve(r.unsaved.size());
  for (const PlayerUuid& player : r.unsaved) {
    if (auto it = r.slots.find(player); it != r.slots.end()) out.emplace_back(player, it->second);
  }
  // Cleared under the same lock as the copying, so a change made after this call sets a new mark
  // and goes into the next save.
  r.unsaved.clear();
  return out;
}

void Inventories::mark_unsaved(std::span<const PlayerUuid> players) {
  auto g = inventories_.lock();
  if (!g) return;
  for (const PlayerUuid& player : players) {
    // The player may have been forgotten since the copy was taken; a mark without slots would
    // break the rule stated at `Records`.
    if ((*g)->slots.contains(player)) (*g)->unsaved.insert(player);
  }
}

std::optional<Slots> Inventories::slots_of(const PlayerUuid& player) {
  auto g = inventories_.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->slots.find(player);
  if (it == (*g)->slots.end()) return std::nullopt;
  // The caller gets a snapshot: changing it does not change the stored slots, which is what
  // with_slots is for.
  return it->second;
}

std::vector<Stack> Inventories::inventory_of(const PlayerUuid& player) {
  return contents_of(player, kMainView);
}

std::vector<Stack> Inventories::contents_of(const PlayerUuid& player, std::string_view view) {
  auto g = inventories_.lock();
  if (!g) return {};
  auto it = (*g)->slots.find(player);
  if (it == (*g)->slots.end()) return {};
  return it->second.consolidated(view);
}

std::uint32_t Inventories::give(const PlayerUuid& player, std::string_view view,
                                std::optional<std::size_t> slot, Stack stack) {
  // Kept apart because `stack` is moved from below, while the result and the marks still need the
  // first count.
  const std::uint32_t all = stack.units;
  {
    // The presence lock is released at the end of this block, so it is never held together with
    // `inventories` here.
    auto players = players_.lock();
    if (!players || !(*players)->contains(player)) return all;
  }
  std::uint32_t left = all;
  {
    auto g = inventories_.lock();
    if (!g) return all;
    auto [it, made] = (*g)->slots.try_emplace(player, fresh_slots());
    Slots& s = it->second;
    if (slot) {
      // give_into answers only yes or no, so `left` is either 0 or the whole count.
      left = s.give_into(view, *slot, std::move(stack)) ? 0 : all;
    } else {
      // Here part of a stack may go in: of 10 units with room for 7, `rest` holds 3, `left` is 3,
      // and 3 < 10 sets both marks below.
      auto rest = s.insert_within(view, std::move(stack));
      left = rest ? rest->units : 0;
    }
    // A newly made inventory is saved even if nothing went in; the dirty mark below needs units to
    // have moved.
    if (made || left < all) (*g)->unsaved.insert(player);
  }
  if (left < all) mark_dirty(player);
  return left;
}

bool Inventories::click_slot(const PlayerUuid& player, std::string_view view, std::size_t slot,
                             std::uint8_t click, std::optional<std::string_view> other) {
  auto g = inventories_.lock();
  if (!g) return false;
  auto it = (*g)->slots.find(player);
  if (it == (*g)->slots.end()) return false;
  Slots& s = it->second;
  // Resolved under the lock, since the result may point at a name inside these slots.
  view = clicked_view(s, view);
  bool changed = false;
  switch (click) {
    case 0:
      changed = s.left_click(view, slot);
      break;
    case 1:
      changed = s.split_or_place(view, slot, false);
      break;
    case 2:
      // With `other` as "chest", a click in "player:main" moves the stack to "chest", and a click
      // in "chest" itself, where the two names are equal, moves it to "player:main".
      if (other) {
        changed = s.transfer(view, slot, *other == view ? kMainView : *other);
      } else {
        changed = s.stow(view, slot, kStowBoundary);
      }
      break;
    case 3:
      changed = s.split_or_place(view, slot, true);
      break;
    default:  // a click byte that names no click moves nothing
      return false;
  }
  // Marked while `inventories` is still held: inventories first, inventory_dirty second.
  if (changed) {
    (*g)->unsaved.insert(player);
    mark_dirty(player);
  }
  return changed;
}

bool Inventories::swap_offhand(const PlayerUuid& player, std::size_t slot) {
  bool changed = false;
  {
    auto g = inventories_.lock();
    if (!g) return false;
    auto it = (*g)->slots.find(player);
    if (it == (*g)->slots.end()) return false;
    changed = it->second.swap_offhand(kMainView, slot);
    if (changed) (*g)->unsaved.insert(player);
  }
  // Marked after the change is stored, so a task that takes the mark and then reads the slots
  // finds the change there.
  if (changed) mark_dirty(player);
  return changed;
}

bool Inventories::return_held(const PlayerUuid& player) {
  bool changed = false;
  {
    auto g = inventories_.lock();
    if (!g) return false;
    auto it = (*g)->slots.find(player);
    if (it == (*g)->slots.end()) return false;
    changed = it->second.return_held(kMainView);
    if (changed) (*g)->unsaved.insert(player);
  }
  if (changed) mark_dirty(player);
  return changed;
}

std::optional<Stack> Inventories::untake_held(const PlayerUuid& player, Stack stack) {
  std::optional<Stack> lost;
  {
    auto g = inventories_.lock();
    // With a poisoned lock or no slots the whole stack goes back, so its units are not lost.
    if (!g) return stack;
    auto it = (*g)->slots.find(player);
    if (it == (*g)->slots.end()) return stack;
    lost = it->second.untake_held(kMainView, std::move(stack));
    (*g)->unsaved.insert(player);
  }
  if (lost) {
    // The caller sets what is handed back down at the player's feet.
    OSTREL_DEBUG(kInventoriesTarget, "an unclaimed drop fitted nowhere and is handed back",
                 ostrel_core::log::value("player", player.to_hex()),
                 ostrel_core::log::value("units", lost->units));
  }
  // Marked whatever the outcome: `lost` tells what was left over, not whether some of the stack
  // went in.
  mark_dirty(player);
  return lost;
}

std::optional<Stack> Inventories::take_held(const PlayerUuid& player, std::uint32_t mode) {
  std::optional<Stack> taken;
  {
    auto g = inventories_.lock();
    if (!g) return std::nullopt;
    auto it = (*g)->slots.find(player);
    if (it == (*g)->slots.end()) return std::nullopt;
    taken = it->second.take_held(mode);
    // An empty answer means nothing left the cursor, so neither mark is set.
    if (taken) (*g)->unsaved.insert(player);
  }
  if (taken) mark_dirty(player);
  return taken;
}

std::uint32_t Inventories::take(const PlayerUuid& player, std::string_view view,
                                std::optional<std::size_t> slot, const Stack& like, std::uint32_t units) {
  std::uint32_t taken = 0;
  {
    auto g = inventories_.lock();
    if (!g) return 0;
    auto it = (*g)->slots.find(player);
    if (it == (*g)->slots.end()) return 0;
    // The answer is the count the slots report as taken, and 0 for a player without slots; a
    // caller that needs the full amount compares it with `units`.
    taken = slot ? it->second.take_from(view, *slot, like, units) : it->second.take(view, like, units);
    if (taken > 0) (*g)->unsaved.insert(player);
  }
  if (taken > 0) mark_dirty(player);
  return taken;
}

std::uint32_t Inventories::debit(const PlayerUuid& player, const Stack& like, std::uint32_t units) {
  auto g = inventories_.lock();
  if (!g) return 0;
  auto it = (*g)->slots.find(player);
  if (it == (*g)->slots.end()) return 0;
  std::uint32_t taken = it->second.take(kMainView, like, units);
  if (taken > 0) {
    (*g)->unsaved.insert(player);
    mark_dirty(player);  // inventories first, inventory_dirty second
  }
  return taken;
}

std::vector<Stack> Inventories::credit(const PlayerUuid& player, std::vector<Stack> stacks) {
  // Nothing to add means no fresh inventory and no marks.
  if (stacks.empty()) return {};
  std::vector<Stack> rest;
  {
    auto g = inventories_.lock();
    if (!g) {
      rest = std::move(stacks);
    } else {
      // Unlike give, this does not ask whether the player is present, so a credit can reach, or
      // create, the inventory of a player who is not.
      auto& s = (*g)->slots.try_emplace(player, fresh_slots()).first->second;
      // Stacks go in one after another, and earlier ones may use up room that later ones need.
      // Given stacks of 5 and 8 units, with room for the first and 6 of the second, `rest` is one
      // stack of 2.
      for (auto& stack : stacks) {
        if (auto left = s.insert_within(kMainView, std::move(stack))) rest.push_back(std::move(*left));
      }
      (*g)->unsaved.insert(player);
    }
  }
  mark_dirty(player);
  return rest;
}

bool Inventories::can_carry(const PlayerUuid& player, const std::vector<Stack>& stacks) {
  // Answered before the lock is looked at, so an empty list fits even when the lock is poisoned.
  if (stacks.empty()) return true;
  auto g = inventories_.lock();
  if (!g) return false;
  auto it = (*g)->slots.find(player);
  if (it == (*g)->slots.end()) return true;  // a credit would make a fresh inventory
  // This holds only until the lock is released on return; a later credit can still hand something
  // back if the slots changed in between.
  return it->second.fits(kMainView, stacks);
}

std::pair<std::optional<Stack>, std::optional<Stack>> Inventories::hands_of(const PlayerUuid& player) {
  // The list form returns one entry per player asked for, even on a poisoned lock, so front()
  // exists here.
  return std::move(hands_of(std::span(&player, 1)).front());
}

std::vector<Inventories::Hands> Inventories::hands_of(std::span<const PlayerUuid> players) {
  // Players in order (the tick asks for everyone's so) are found in one walk beside each map.
  std::vector<std::size_t> selected(players.size(), 0);
  // A player without a selection, or a poisoned lock, leaves the index at 0, the first hotbar
  // slot.
  if (auto g = selected_slots_.lock()) {
    ostrel_core::sorted_walk::ForwardFind walk(**g);
    for (std::size_t i = 0; i < players.size(); ++i) {
      auto it = walk.find(players[i]);
      if (it != (*g)->end()) selected[i] = it->second;
    }
  }
  // Sized up front so that entry i belongs to players[i]; a player skipped below keeps two empty
  // hands.
  std::vector<Hands> hands(players.size());
  auto g = inventories_.lock();
  if (!g) return hands;
  ostrel_core::sorted_walk::ForwardFind walk((*g)->slots);
  for (std::size_t i = 0; i < players.size(); ++i) {
    auto it = walk.find(players[i]);
    if (it == (*g)->slots.end()) continue;
    const slots::View* main = it->second.find(kMainView);
    if (!main) continue;
    // select_slot stores its index unchecked, so it is tested here against the real size of the
    // view.
    if (selected[i] < main->slots.size()) hands[i].first = main->slots[selected[i]];
    // A mod can fix the number of main slots: with 28, index 27 exists, but with 27 or fewer there
    // is no off hand and the entry stays empty.
    if (main->slots.size() > slots::kOffHandSlot) hands[i].second = main->slots[slots::kOffHandSlot];
  }
  return hands;
}

proto::StackDef Inventories::wire_stack(const Stack& stack) const {
  // Takes no lock, so view_updates can call it under `inventories`. A stack without a shape is
  // sent with shape 0.
  proto::StackDef def{.material = rules_.to_world(stack.material),
                      .count = stack.units,
                      .shape = stack.shape.value_or(0),
                      .detail = stack.detail};
  // A detail read from an older or damaged record may be longer than any a script can make.
  if (def.detail && def.detail->size() > ostrel_core::inventory::kMaxDetailBytes)
    def.detail->resize(
        ostrel_core::text::prefix_utf8(*def.detail, ostrel_core::inventory::kMaxDetailBytes).size());
  if (stack.cells) {
    def.cells.reserve(stack.cells->size());
    // Cell 0 is passed through as it is, because to_world answers 1 for an id it cannot name.
    for (MaterialId c : *stack.cells) def.cells.push_back(c == 0 ? 0 : rules_.to_world(c));
  }
  return def;
}

std::vector<proto::server::ContainerView> Inventories::view_updates(const PlayerUuid& player) {
  // Built from the stored slots under the lock: a copy of the whole inventory would cost more.
  auto g = inventories_.lock();
  if (!g) return {};
  auto it = (*g)->slots.find(player);
  if (it == (*g)->slots.end()) return {};
  const Slots* s = &it->second;
  std::optional<proto::StackDef> held;
  // There is one cursor stack for the whole inventory, so it is converted once and repeated in
  // each view's message.
  if (s->held()) held = wire_stack(*s->held());
  std::vector<proto::server::ContainerView> out;
  out.reserve(s->views().size());
  for (const auto& [name, view] : s->views()) {
    // A view read from an older record may bear an id longer than any registration takes now.
    proto::server::ContainerView m{.view = shown_view_name(name), .held = held};
    // A damaged or older record may hold more slots than any view is registered with: the row
    // keeps them, the client is sent what a view may have, so that the message fits its frame.
    const std::size_t shown = std::min(view.slots.size(), ostrel_core::script::media::kMaxViewSlots);
    m.slots.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& slot = view.slots[i];
      // An empty slot is sent as an empty entry, not left out, so that position i in the message
      // is still slot i of the view.
      m.slots.push_back(slot ? std::optional(wire_stack(*slot)) : std::nullopt);
    }
    out.push_back(std::move(m));
  }
  return out;
}

void Inventories::select_slot(const PlayerUuid& player, std::size_t slot) {
  // The index is stored as given and sets neither mark; hands_of checks it when it is used.
  if (auto g = selected_slots_.lock()) (**g)[player] = slot;
}

std::optional<std::size_t> Inventories::selected_slot(const PlayerUuid& player) {
  auto g = selected_slots_.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->find(player);
  // No selection is reported as none here, while hands_of reads the same case as slot 0.
  if (it == (*g)->end()) return std::nullopt;
  return it->second;
}

void Inventories::forget(const PlayerUuid& player) {
  // From here on hands_of falls back to slot 0 for this player, while the slots can still be read
  // for the save.
  if (auto g = selected_slots_.lock()) (*g)->erase(player);
}

}  // namespace ostrel_server::transport::endpoint
