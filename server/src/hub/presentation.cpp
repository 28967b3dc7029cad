/*
 * Keeps the last value set for each player and presentation kind, with a mark telling whether a
 * poll has taken it. The atmosphere setters share set_latest and their polls share take_unsent;
 * HUD lists follow the same scheme with a mark per named slot. Setters look records up and never
 * create them, so open has to run before a set can land, and forget ends that. A set that leaves a
 * value unsent also moves revision_, which pollers can read without a lock.
 */
#include "hub/presentation.hpp"

#include <utility>

#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;
namespace atmosphere = ostrel_core::atmosphere;

// Equality is the records' own: floats compare as numbers (0.0 equals -0.0, a NaN equals
// nothing, so a record holding one always counts as changed), everything else by value.

template <class T>
bool Presentation::set_latest(LatestMap<T>& map, const PlayerUuid& player, std::optional<T> value) {
  auto g = map.lock();
  if (!g) return false;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return false;
  auto& slot = it->second;
  // Only a value already handed out can be skipped. Set A, poll, set A again: nothing to send. Set
  // A, poll, set B, set A: the mark was cleared by B, so A goes out once more.
  if (!slot.fresh && slot.sent && slot.value == value) return true;
  slot.value = std::move(value);
  slot.sent = false;
  // Cleared for an empty value too: setting none on a fresh record is a change that the next poll
  // hands out.
  slot.fresh = false;
  // Moved while the map is still locked, after the value is in place. The release pairs with the
  // acquire in revision(), so a poller that sees the new number finds the value when it polls.
  revision_.fetch_add(1, std::memory_order_release);
  return true;
}

template <class T>
void Presentation::clear_latest(LatestMap<T>& map, const PlayerUuid& player) {
  auto g = map.lock();
  if (!g) return;
  // Back to the fresh state: an unsent value is lost, a poll gets nothing, and the next set goes
  // out even if it equals the value sent before. With nothing to send, revision_ stays put.
  if (auto it = (*g)->find(player); it != (*g)->end()) it->second = Latest<T>{};
}

template <class Map>
void Presentation::drop(Map& map, const PlayerUuid& player) {
  if (auto g = map.lock()) (*g)->erase(player);
}

void Presentation::open(const PlayerUuid& player) {
  // Each lock is released before the next is taken, and a poisoned one costs only its own kind.
  if (auto g = hud_.lock()) (*g)->try_emplace(player);
  if (auto g = sky_modifiers_.lock()) (*g)->try_emplace(player);
  if (auto g = precipitation_.lock()) (*g)->try_emplace(player);
  if (auto g = rainbows_.lock()) (*g)->try_emplace(player);
  if (auto g = clouds_.lock()) (*g)->try_emplace(player);
  if (auto g = cloud_maps_.lock()) (*g)->try_emplace(player);
}

template <class M, class T>
std::optional<M> Presentation::take_unsent(LatestMap<T>& map, const PlayerUuid& player) {
  auto g = map.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->find(player);
  if (it == (*g)->end() || it->second.fresh || it->second.sent) return std::nullopt;
  // Marked under the lock, so two polls cannot both take the value. The message gets a copy; the
  // record keeps the value for set_latest to compare with.
  it->second.sent = true;
  return M{it->second.value};
}

bool Presentation::set_sky_modifier(const PlayerUuid& player, std::optional<atmosphere::SkyModifier> v) {
  return set_latest(sky_modifiers_, player, std::move(v));
}
bool Presentation::set_precipitation(const PlayerUuid& player, std::optional<atmosphere::Precipitation> v) {
  return set_latest(precipitation_, player, std::move(v));
}
bool Presentation::set_rainbow(const PlayerUuid& player, std::optional<atmosphere::Rainbow> v) {
  return set_latest(rainbows_, player, std::move(v));
}
bool Presentation::set_clouds(const PlayerUuid& player, std::optional<atmosphere::Clouds> v) {
  return set_latest(clouds_, player, std::move(v));
}
bool Presentation::set_cloud_map(const PlayerUuid& player, std::optional<atmosphere::CloudMap> v) {
  return set_latest(cloud_maps_, player, std::move(v));
}

std::optional<proto::server::SetSkyModifier> Presentation::unsent_sky_modifier(const PlayerUuid& player) {
  return take_unsent<proto::server::SetSkyModifier>(sky_modifiers_, player);
}
std::optional<proto::server::SetPrecipitation> Presentation::unsent_precipitation(const PlayerUuid& player) {
  return take_unsent<proto::server::SetPrecipitation>(precipitation_, player);
}
std::optional<proto::server::SetRainbow> Presentation::unsent_rainbow(const PlayerUuid& player) {
  return take_unsent<proto::server::SetRainbow>(rainbows_, player);
}
std::optional<proto::server::SetClouds> Presentation::unsent_clouds(const PlayerUuid& player) {
  return take_unsent<proto::server::SetClouds>(clouds_, player);
}
std::optional<proto::server::SetCloudMap> Presentation::unsent_cloud_map(const PlayerUuid& player) {
  return take_unsent<proto::server::SetCloudMap>(cloud_maps_, player);
}

bool Presentation::set_hud_values(const PlayerUuid& player, std::string_view slot_name, HudMap values) {
  auto g = hud_.lock();
  if (!g) return false;
  auto player_it = (*g)->find(player);
  if (player_it == (*g)->end()) return false;
  auto& slots = player_it->second;
  auto it = slots.find(slot_name);
  // The lookup takes the string_view directly, so a string is built only for a new slot. A new
  // slot starts unsent, which means that even an empty first list is sent.
  if (it == slots.end()) it = slots.emplace(std::string(slot_name), HudSlot{}).first;
  HudSlot& slot = it->second;
  if (slot.sent && slot.values == values) return true;
  slot.values = std::move(values);
  slot.sent = false;
  revision_.fetch_add(1, std::memory_order_release);
  return true;
}

std::vector<proto::server::HudValues> Presentation::unsent_hud_values(const PlayerUuid& player) {
  std::vector<proto::server::HudValues> out;
  auto g = hud_.lock();
  if (!g) return out;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return out;
  for (auto& [name, slot] : it->second) {
    // With slots a (sent) and b (unsent), the result is one message, for b, carrying its whole
    // list.
    if (slot.sent) continue;
    slot.sent = true;
    proto::server::HudValues m{.slot = name};
    m.values.assign(slot.values.begin(), slot.values.end());
    out.emplace_back(std::move(m));
  }
  return out;
}

void Presentation::forget_sky_modifier(const PlayerUuid& player) { clear_latest(sky_modifiers_, player); }
void Presentation::forget_rainbow(const PlayerUuid& player) { clear_latest(rainbows_, player); }
void Presentation::forget_clouds(const PlayerUuid& player) {
  clear_latest(clouds_, player);
  clear_latest(cloud_maps_, player);
}
void Presentation::forget_hud_values(const PlayerUuid& player) {
  auto g = hud_.lock();
  if (!g) return;
  // Removes the slots themselves, sent marks included, so a list set again later is sent even if
  // unchanged.
  if (auto it = (*g)->find(player); it != (*g)->end()) it->second.clear();
}

// A set running between two of these drops may still land in a map not reached yet, but its value
// then goes with the record.
void Presentation::forget(const PlayerUuid& player) {
  drop(hud_, player);
  drop(sky_modifiers_, player);
  drop(precipitation_, player);
  drop(rainbows_, player);
  drop(clouds_, player);
  drop(cloud_maps_, player);
}

}  // namespace ostrel_server::transport::endpoint
