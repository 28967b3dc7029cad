/*
 * Serves script reads and changes of carried items from the inventories part of the hub, taken
 * once at construction. Listing, giving and taking pass straight through with the hub's answer.
 * Reading the held stack first asks for the selected slot and then goes through the single-slot
 * read, which looks into the player's slots inside a callback.
 */
#include "services/carried.hpp"

#include "hub/inventories.hpp"
#include "hub/parts.hpp"

namespace ostrel_server::handle {

using ostrel_core::inventory::slots::kMainView;
using ostrel_core::inventory::slots::Slots;

Carried::Carried(std::shared_ptr<transport::endpoint::Shared> hub)
    : inventories_(transport::endpoint::inventories_of(std::move(hub))) {}

std::vector<Stack> Carried::contents(const PlayerUuid& player, std::string_view view) {
  return inventories_->contents_of(player, view);
}

std::uint32_t Carried::give(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                            Stack stack) {
  return inventories_->give(player, view, slot, std::move(stack));
}

std::optional<Stack> Carried::held(const PlayerUuid& player) {
  // With no selected slot known, index 0 of the main view is read.
  return slot(player, kMainView, inventories_->selected_slot(player).value_or(0));
}

std::optional<Stack> Carried::slot(const PlayerUuid& player, std::string_view view, std::size_t index) {
  // The bounds test and the copy happen inside one callback, so the view cannot shrink between
  // them.
  auto found = inventories_->with_slots(player, [&](Slots& s) -> std::optional<Stack> {
    const auto* v = s.find(view);
    if (v == nullptr || index >= v->slots.size()) return std::nullopt;
    return v->slots[index];
  });
  // Flattens two optionals: no answer from with_slots and an answer of none both come out as none.
  return found.value_or(std::nullopt);
}

std::uint32_t Carried::take(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                            const Stack& like, std::uint32_t units) {
  return inventories_->take(player, view, slot, like, units);
}

}  // namespace ostrel_server::handle
