#pragma once
// Every online player's slot views and cursor with the players whose slots changed since they
// were last taken for a save (`inventories`), the players whose inventory changed since their
// connection task last sent it (`inventory_dirty`), and the hotbar slot each selected
// (`selected_slots`), each behind its own mutex. No operation here creates or destroys a unit:
// what does not fit goes back to the caller.
//
// Unsaved marks: every call that may change a player's slots (with_slots always) marks the
// player under the same lock as the change; take_unsaved_inventories copies the marked ones and
// clears their marks in one go, and a save that did not write a taken copy marks it again.
//
// A poisoned lock reads as "the player has nothing": counts 0, lists empty, can_carry false.
// Lock order: `inventories` before `inventory_dirty` (debit, click_slot, with_slots); nothing
// takes them the other way round. `hands_of` releases `selected_slots` before `inventories`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "hub/presence.hpp"
#include "inventory/slots.hpp"
#include "proto/records/entity.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

using ostrel_core::inventory::Stack;
using ostrel_core::inventory::slots::Slots;
class Rules;

class Inventories {
 public:
  // `players` is asked only whether a player is present (give).
  Inventories(const Rules& rules, Players& players) : rules_(rules), players_(players) {}
  Inventories(const Inventories&) = delete;
  Inventories& operator=(const Inventories&) = delete;

  // An empty inventory as a new player gets it: the views, main slots, item set and grain.
  Slots fresh_slots() const;
  void ensure_inventory(const PlayerUuid& player);
  // Stores `slots` (with the rules' item set and grain) and marks the player dirty.
  void restore_inventory(const PlayerUuid& player, Slots slots);
  // Drops the player's slots and its unsaved mark.
  void forget_inventory(const PlayerUuid& player);
  // Every record; empty on a poisoned lock (ask `inventories_poisoned` to tell the two apart).
  std::vector<std::pair<PlayerUuid, Slots>> all_inventories();
  // The records of the players marked unsaved, their marks cleared; empty on a poisoned lock.
  std::vector<std::pair<PlayerUuid, Slots>> take_unsaved_inventories();
  // Marks again the players whose taken records were not written; one without slots is skipped.
  void mark_unsaved(std::span<const PlayerUuid> players);
  bool inventories_poisoned() { return inventories_.is_poisoned(); }
  std::optional<Slots> slots_of(const PlayerUuid& player);
  // The consolidated stacks of "player:main", or of `view`.
  std::vector<Stack> inventory_of(const PlayerUuid& player);
  std::vector<Stack> contents_of(const PlayerUuid& player, std::string_view view);
  // Units that did not go in: all of them for a player not in the world; with a slot, all or
  // nothing. A player without an inventory gets a fresh one first.
  std::uint32_t give(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                     Stack stack);
  // Click 0 left, 1 right, 2 shift-left (into `other`, or "player:main" when `other` is the
  // clicked view; without one, stow by 9), 3 shift-right. True when anything moved.
  bool click_slot(const PlayerUuid& player, std::string_view view, std::size_t slot, std::uint8_t click,
                  std::optional<std::string_view> other);
  bool swap_offhand(const PlayerUuid& player, std::size_t slot);
  bool return_held(const PlayerUuid& player);
  // Puts a stack back on the cursor's side; what fits nowhere is logged and handed back.
  std::optional<Stack> untake_held(const PlayerUuid& player, Stack stack);
  std::optional<Stack> take_held(const PlayerUuid& player, std::uint32_t mode);
  void mark_inventory_dirty(const PlayerUuid& player);
  // fn(Slots&) on the player's slots under the inventories lock, answering its result; none for
  // a player without slots or a poisoned lock. fn may mark the player dirty (lock order). The
  // player is marked unsaved whatever fn does.
  template <class F>
  auto with_slots(const PlayerUuid& player, F&& fn) -> std::optional<std::invoke_result_t<F, Slots&>> {
    auto g = inventories_.lock();
    if (!g) return std::nullopt;
    auto it = (*g)->slots.find(player);
    if (it == (*g)->slots.end()) return std::nullopt;
    // Before fn runs: a failure in fn leaves the player marked.
    (*g)->unsaved.insert(player);
    return std::forward<F>(fn)(it->second);
  }
  // Whether the player was dirty; the mark is cleared.
  bool take_inventory_dirty(const PlayerUuid& player);
  // Units taken like `like` from `view` (from `slot` on, or anywhere).
  std::uint32_t take(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                     const Stack& like, std::uint32_t units);
  // Units taken like `like` from "player:main".
  std::uint32_t debit(const PlayerUuid& player, const Stack& like, std::uint32_t units);
  // Puts the stacks into "player:main" (a fresh inventory when there is none) and answers what
  // did not fit; nothing is dropped here. Marks the player dirty.
  std::vector<Stack> credit(const PlayerUuid& player, std::vector<Stack> stacks);
  // Whether every stack would fit in "player:main"; true without an inventory.
  bool can_carry(const PlayerUuid& player, const std::vector<Stack>& stacks);
  // The stacks in the selected hotbar slot (0 when none) and in the off hand (slot 27).
  using Hands = std::pair<std::optional<Stack>, std::optional<Stack>>;
  Hands hands_of(const PlayerUuid& player);
  // The same for each player in turn, each lock taken once for all of them.
  std::vector<Hands> hands_of(std::span<const PlayerUuid> players);
  // In the world's material ids: an id the map cannot name becomes 1.
  ostrel_core::proto::StackDef wire_stack(const Stack& stack) const;
  // One ContainerView per view of the player's inventory.
  std::vector<ostrel_core::proto::server::ContainerView> view_updates(const PlayerUuid& player);

  // The hotbar slot the player selected (written by the connection task).
  void select_slot(const PlayerUuid& player, std::size_t slot);
  std::optional<std::size_t> selected_slot(const PlayerUuid& player);

  // Drops the selected slot of a leaving player. The inventory stays: the tick saves it, then
  // calls forget_inventory.
  void forget(const PlayerUuid& player);

 private:
  friend struct HubProbe;  // tests: reaches the locks to poison them

  void mark_dirty(const PlayerUuid& player);

  struct Records {
    std::map<PlayerUuid, Slots> slots;
    std::set<PlayerUuid> unsaved;  // each has slots; changed since its slots were last taken
  };

  const Rules& rules_;
  Players& players_;
  ostrel_core::sync::Mutex<Records> inventories_;
  ostrel_core::sync::Mutex<std::set<PlayerUuid>> inventory_dirty_;
  ostrel_core::sync::Mutex<std::map<PlayerUuid, std::size_t>> selected_slots_;
};

}  // namespace ostrel_server::transport::endpoint
