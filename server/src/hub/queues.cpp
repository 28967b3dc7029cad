/*
 * Takes in what connection tasks and mods ask of the tick, and holds back a player or mod that
 * asks too much. A player's record goes to its queue with the share that player may hold, worked
 * out anew at the push. Chat lines have a meter besides, which moves between two maps as its
 * player leaves and returns. Refusal logs are limited by player and kind, and the kinds are
 * remembered so that forget() can release their limits. Seeds pass the world's bounds and the
 * whole-material rules before they are queued.
 */
#include "hub/queues.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "hub/presence.hpp"
#include "hub/rules.hpp"
#include "movement/path.hpp"
#include "session/content_tables.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

constexpr std::string_view kQueuesTarget = "ostrel_server::transport::endpoint";
constexpr std::uint32_t kFullMask = ostrel_core::proto::kFullMask;

// The limit of one player's refusals of one kind: the id's bytes, then the kind. Made in `buf`,
// without an allocation: a flood asks for it at every message.
std::string_view refusal_key(const PlayerUuid& player, std::string_view kind, std::array<char, 96>& buf) {
  const std::size_t id = player.bytes.size();
  // A kind too long for the rest of `buf` is cut, so two kinds that differ only past the cut share
  // one limit. The cut is the same at every call, so forget() builds the key that refused() used.
  const std::size_t n = std::min(kind.size(), buf.size() - id);
  std::memcpy(buf.data(), player.bytes.data(), id);
  std::memcpy(buf.data() + id, kind.data(), n);
  // The view points into the caller's `buf`: it is good only while that array lives and is not
  // refilled.
  return {buf.data(), id + n};
}

// Each of these three texts is both the logged line and, with the material, the key of its limit,
// so they must stay different from one another.
constexpr std::string_view kOneCell =
    "a mod asked to write one cell of a whole material; a whole material is written as its own shape, with "
    "`set_block` (Sub-Node Contract §7.5)";
constexpr std::string_view kPart =
    "a mod asked to write part of a whole material; a whole material is written as its own shape, with "
    "`set_block` (Sub-Node Contract §7.5)";
constexpr std::string_view kMerge =
    "a mod asked to merge a whole material into a block; a whole material is written as its own shape, with "
    "`set_block` (Sub-Node Contract §7.5)";

}  // namespace

Pushed Queues::queue_edit(const PlayerUuid& player, ostrel_core::proto::Edit edit) {
  // The share is worked out before push() is entered, so the presence count is not read under the
  // queue's mutex. The other player queues do the same.
  return edits_.push({player, std::move(edit)}, share());
}

Pushed Queues::queue_punch(const PlayerUuid& player, std::uint64_t entity) {
  return punches_.push({player, entity}, share());
}

Pushed Queues::queue_use(const PlayerUuid& player, std::optional<SubNodePos> target) {
  return uses_.push({player, target}, share());
}

Pushed Queues::queue_action(const PlayerUuid& player, std::string action, bool pressed) {
  const auto& table = tables_.actions;
  // A linear search by exact id, made before the share is worked out or the record built.
  if (std::none_of(table.begin(), table.end(), [&](const auto& def) { return def.id == action; }))
    return Pushed::Refused;
  return actions_.push({player, std::move(action), pressed}, share());
}

Pushed Queues::queue_setting_change(const PlayerUuid& player, std::string setting, std::uint32_t value) {
  return setting_changes_.push({player, std::move(setting), value}, share());
}

Pushed Queues::queue_chat(const PlayerUuid& player, std::string text) {
  return chat_.push({player, std::move(text)}, share());
}

void Queues::ChatMeters::prune(ostrel_core::clock::Instant now) {
  std::erase_if(left, [now](const auto& entry) { return entry.second.full_at(now); });
}

ChatGate Queues::meter_chat(const PlayerUuid& player, Presence& presence) {
  auto g = chat_meters_.lock();
  if (!g) return {};
  // Asked with the meters locked, because forget() takes the same lock after the player has left
  // presence. Either this call comes first and forget() finds the meter, or it comes second and
  // sees the player offline. Asked before the lock, a meter could be made after forget() ran and
  // stay in `online`.
  if (!presence.is_online(player)) return {};
  auto& meters = **g;
  const auto now = clock_.now();
  auto it = meters.online.find(player);
  if (it == meters.online.end()) {
    // Back within the refill of the meter the last session left: it goes on from there.
    meters.prune(now);
    ChatMeter meter;
    // extract() takes the meter out of `left`, so a player's meter is in one map at a time. The
    // prune before it has dropped a meter that is full by now, and the player then starts with a
    // new one.
    if (auto node = meters.left.extract(player)) meter = node.mapped();
    it = meters.online.emplace(player, meter).first;
  }
  // admit() answers with an instant when the line must wait, and with nothing when it may pass.
  if (auto at = it->second.admit(now)) return {ChatGate::Kind::Wait, *at};
  return {ChatGate::Kind::Pass, now};
}

bool Queues::tell_chat_dropped(const PlayerUuid& player) {
  auto g = chat_meters_.lock();
  if (!g) return false;
  auto it = (*g)->online.find(player);
  return it != (*g)->online.end() && it->second.tell(clock_.now());
}

std::size_t Queues::chat_meter_count() {
  auto g = chat_meters_.lock();
  if (!g) return 0;
  (*g)->prune(clock_.now());
  return (*g)->online.size() + (*g)->left.size();
}

void Queues::forget(const PlayerUuid& player) {
  if (auto g = chat_meters_.lock()) {
    auto& meters = **g;
    const auto now = clock_.now();
    meters.prune(now);
    auto node = meters.online.extract(player);
    // Only a meter still refilling is kept, so reconnecting does not give a fresh allowance. A
    // full one goes with the node.
    if (node && !node.mapped().full_at(now)) meters.left.insert_or_assign(player, node.mapped());
  }
  // The kinds are moved out under the lock and their limits released after it, since releasing a
  // limit may write a log line.
  std::set<std::string, std::less<>> kinds;
  if (auto g = refused_kinds_.lock()) {
    if (auto node = (*g)->extract(player)) kinds = std::move(node.mapped());
  }
  std::array<char, 96> buf;
  for (const auto& kind : kinds) refusals_.forget(refusal_key(player, kind, buf));
}

bool Queues::count_refusal(const PlayerUuid& player, std::string_view kind, std::uint64_t n) {
  std::array<char, 96> buf;
  // Records no kind in refused_kinds_: it counts only where the limit is already open, and
  // refused() notes the kind when it logs.
  return refusals_.count_if_open(refusal_key(player, kind, buf), n);
}

void Queues::refused(const PlayerUuid& player, std::string_view name, std::string_view kind,
                     std::string_view line) {
  if (auto g = refused_kinds_.lock()) {
    auto& kinds = (**g)[player];
    // Looked up by view first, so a string is allocated only for a kind new to this player.
    // Without this entry forget() would not find the limit.
    if (!kinds.contains(kind)) kinds.emplace(kind);
  }
  std::array<char, 96> buf;
  refusals_.failed(
      refusal_key(player, kind, buf), ostrel_core::log::Level::Warn, kQueuesTarget, line,
      {ostrel_core::log::text("player", name), ostrel_core::log::text("uuid", player.short_form())});
}

Pushed Queues::queue_dialog_event(const PlayerUuid& player, std::string form,
                                  ostrel_core::proto::DialogEvent event) {
  return dialog_events_.push({player, std::move(form), std::move(event)}, share());
}

Pushed Queues::queue_placement(PlacementRequest request) {
  return placements_.push(std::move(request), share());
}

// Read at every push, so the share follows players joining and leaving. Records already queued are
// not touched here.
std::size_t Queues::share() const { return player_share(presence_.online_count()); }

// --- Seeds and merges.

void Queues::warn_whole(std::string_view text, MaterialId material) {
  // The key joins material and text: material 7 refused as a cell and as a merge has two limits,
  // and so do materials 7 and 8 refused for the same reason.
  whole_lines_.failed(fmt::format("{} {}", material, text), ostrel_core::log::Level::Warn, kQueuesTarget,
                      text, {ostrel_core::log::value("material", material)});
}

plans::Queued Queues::push_seed(std::string_view domain, Seed seed) {
  return seeds_.offer({std::string(domain), std::move(seed)});
}

plans::Queued Queues::queue_seed(std::string_view domain, const Seed& seed) {
  // No chunk outside the world ever loads: a write there would be kept for nothing.
  if (!ostrel_core::path::in_world(block_of(seed))) return plans::Queued::Refused;
  // Merges leave here because their rule is stricter: a whole material is refused whatever the
  // mask, even one equal to its shape.
  if (const auto* merge = std::get_if<seed::Merge>(&seed)) {
    return queue_merge(domain, merge->pos, merge->material, merge->mask);
  }
  auto material = std::visit([](const auto& s) { return s.material; }, seed);
  auto shape = rules_.whole_materials().find(material);
  // A material without a registered shape has no rule to keep, and its seed is queued as it came.
  if (shape == rules_.whole_materials().end()) return push_seed(domain, seed);

  if (std::holds_alternative<seed::Cell>(seed)) {
    warn_whole(kOneCell, material);
    return plans::Queued::Refused;
  }
  if (const auto* masked = std::get_if<seed::Masked>(&seed)) {
    // The mask must equal the shape exactly. With shape 0b111, mask 0b111 is queued, while 0b011
    // and 0b1111 are refused.
    if (masked->mask != shape->second) {
      warn_whole(kPart, material);
      return plans::Queued::Refused;
    }
    return push_seed(domain, seed);
  }
  // Relies on the branches above having returned for the other kinds of seed; std::get throws on
  // any that reaches it.
  const auto& whole = std::get<seed::Whole>(seed);
  if (shape->second == kFullMask) return push_seed(domain, seed);
  // A whole-block write of a material with a smaller shape becomes a masked write of that shape:
  // with shape 0b111, three cells are written, not the full block.
  return push_seed(domain, seed::Masked{whole.material, whole.pos, shape->second});
}

plans::Queued Queues::queue_merge(std::string_view domain, BlockPos pos, MaterialId material,
                                  std::uint32_t mask) {
  // Checked here too, since callers can reach this without queue_seed().
  if (!ostrel_core::path::in_world(pos)) return plans::Queued::Refused;
  if (rules_.is_whole(material)) {
    warn_whole(kMerge, material);
    return plans::Queued::Refused;
  }
  return push_seed(domain, seed::Merge{material, pos, mask});
}

}  // namespace ostrel_server::transport::endpoint
