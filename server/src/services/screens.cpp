/*
 * Sends dialogs and hover lines to a single player and remembers which mod opened each dialog.
 * Outgoing material ids are translated from runtime to world ids first, and a dialog is recorded
 * only after the hub has accepted its message. Closing, forgetting and ownership lookups all work
 * on that one locked map, keyed by player and then form.
 */
#include "services/screens.hpp"

#include <variant>

#include "hub/hub.hpp"
#include "proto/server.hpp"

namespace ostrel_server::handle {
namespace {

namespace server = ostrel_core::proto::server;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::ui::host::HoverLines;
using ostrel_core::ui::host::ShowRequest;

// Reduces a failed parse to none, so callers have a single case to test.
std::optional<PlayerUuid> parse(std::string_view text) {
  auto id = PlayerUuid::from_hex(text);
  return id ? std::optional(*id) : std::nullopt;
}

// The id of a player who is online now; none for any other text.
std::optional<PlayerUuid> online_player(transport::endpoint::Shared& hub, std::string_view text) {
  auto id = parse(text);
  if (!id || !hub.is_online(*id)) return std::nullopt;
  return id;
}

// A runtime id without a world counterpart goes out as kUnknown.
std::uint16_t to_world(const transport::endpoint::Shared& hub, std::uint16_t runtime) {
  return hub.material_map().to_world(runtime).value_or(ostrel_core::material::kUnknown);
}

// The tree in the world's material ids: shape editors' brushes and filled cells.
ostrel_core::ui::tree::Tree in_world_ids(const transport::endpoint::Shared& hub,
                                         ostrel_core::ui::tree::Tree tree) {
  for (auto& node : tree.nodes) {
    if (auto* editor = std::get_if<ostrel_core::ui::tree::ShapeEditor>(&node.widget)) {
      editor->material = to_world(hub, editor->material);
      for (auto& cell : editor->cells) {
        // Cell value 0 stays 0 and is never looked up, so it cannot turn into kUnknown.
        if (cell != 0) cell = to_world(hub, cell);
      }
    }
  }
  return tree;
}

}  // namespace

bool Screens::show(const ShowRequest& request) {
  const auto player = online_player(*hub_, request.player);
  if (!player) return false;
  auto tree = in_world_ids(*hub_, request.tree);
  const std::uint8_t compact = request.compact ? 1 : 0;
  const bool taken =
      request.update
          ? hub_->offer_entity_message(*player, server::UpdateDialog{request.form, std::move(tree), compact})
          : hub_->offer_entity_message(*player, server::ShowDialog{request.form, std::move(tree), compact});
  if (!taken) return false;
  // An update writes the record too, so the latest mod to show or update a form owns it. If the
  // record lock is poisoned the dialog still counts as shown, but has no owner.
  if (auto open = open_.lock()) (**open)[Key{*player, request.form}] = request.mod;
  // Queued after the dialog message, so the views follow the screen they belong to.
  for (const auto& view : hub_->view_updates(*player)) hub_->push_entity_message(*player, view);
  return true;
}

std::optional<std::string> Screens::take(const PlayerUuid& player, std::string_view form) {
  auto open = open_.lock();
  if (!open) return std::nullopt;
  // Finding and removing are one step under the lock, so two callers can't both receive the same
  // record. The name is then moved out of the detached node.
  auto node = (*open)->extract(Key{player, std::string(form)});
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool Screens::close(std::string_view player, std::string_view form) {
  const auto id = parse(player);
  if (!id) return false;
  // Taken before the online check, so a player who has already left loses the record as well.
  const bool was_open = take(*id, form).has_value();
  if (!hub_->is_online(*id)) return false;
  hub_->push_entity_message(*id, server::CloseDialog{std::string(form)});
  return was_open;
}

bool Screens::set_hover(std::string_view player, HoverLines lines) {
  const auto id = online_player(*hub_, player);
  if (!id) return false;
  for (auto& line : lines) line.first = to_world(*hub_, line.first);
  return hub_->offer_entity_message(*id, server::SetHover{std::move(lines)});
}

std::optional<std::string> Screens::owner(const PlayerUuid& player, std::string_view form) {
  auto open = open_.lock();
  if (!open) return std::nullopt;
  auto it = (*open)->find(Key{player, std::string(form)});
  if (it == (*open)->end()) return std::nullopt;
  return it->second;
}

void Screens::forget_all_but(const std::set<PlayerUuid>& present) {
  auto open = open_.lock();
  if (!open) return;
  // The first half of the key is the player, so all forms of an absent player go together.
  std::erase_if(**open, [&](const auto& entry) { return !present.contains(entry.first.first); });
}

std::size_t Screens::open_count() {
  auto open = open_.lock();
  return open ? (*open)->size() : 0;
}

void Screens::forget_player(const PlayerUuid& player) {
  auto open = open_.lock();
  if (!open) return;
  auto& records = **open;
  // Keys sort by player and then form, and the empty string sorts before any other. The search
  // therefore lands on the player's first record, and the loop erases neighbours until another
  // player's key or the end.
  auto it = records.lower_bound(Key{player, std::string()});
  while (it != records.end() && it->first.first == player) it = records.erase(it);
}

}  // namespace ostrel_server::handle
