#pragma once
// Per-player presentation values: the latest sky modifier, precipitation, rainbow, clouds,
// cloud map and HUD lists, each map behind its own mutex with a sent mark per value, so a
// connection task hands each value out once, the latest, and a value set again unchanged costs
// nothing. A poisoned lock drops sets and answers polls with nothing.
//
// A player's records exist only while the player is present: opened with the hub's record
// (open), dropped with the player (forget). A set for a player without records is dropped and
// answers false, so a leave between a caller's look at the player and its set leaves nothing to
// be sent, stale, when the player joins again.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "hub/records.hpp"
#include "presentation/atmosphere.hpp"
#include "presentation/hud/state.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

using HudMap = std::map<std::string, ostrel_core::hud::state::Value>;

class Presentation {
 public:
  Presentation() = default;
  Presentation(const Presentation&) = delete;
  Presentation& operator=(const Presentation&) = delete;

  // Empty records for the player, unless it has them.
  void open(const PlayerUuid& player);
  // A set equal to a value already sent changes nothing; a poll hands the value out once. Each
  // answers whether the player has records (false also on a poisoned lock).
  bool set_sky_modifier(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::SkyModifier> v);
  bool set_precipitation(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::Precipitation> v);
  bool set_rainbow(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::Rainbow> v);
  bool set_clouds(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::Clouds> v);
  bool set_cloud_map(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::CloudMap> v);
  // The whole list of one HUD slot (a mod's), replacing what it held.
  bool set_hud_values(const PlayerUuid& player, std::string_view slot, HudMap values);
  // The value as its message when it has not been handed out since it was set.
  std::optional<ostrel_core::proto::server::SetSkyModifier> unsent_sky_modifier(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetPrecipitation> unsent_precipitation(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetRainbow> unsent_rainbow(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetClouds> unsent_clouds(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetCloudMap> unsent_cloud_map(const PlayerUuid& player);
  // One HudValues per slot not yet sent, in slot name order, values in name order.
  std::vector<ostrel_core::proto::server::HudValues> unsent_hud_values(const PlayerUuid& player);
  // Moves on after every set that leaves a value unsent, for any player: a poller that saw it
  // unchanged since its last polls has nothing to poll.
  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
  // Each clears the value (none, not sent) and keeps the player's record.
  void forget_sky_modifier(const PlayerUuid& player);
  void forget_rainbow(const PlayerUuid& player);
  // The clouds and the cloud map.
  void forget_clouds(const PlayerUuid& player);
  void forget_hud_values(const PlayerUuid& player);

  // Every record a leaving player had, one lock at a time.
  void forget(const PlayerUuid& player);

 private:
  friend struct HubProbe;  // tests: reaches the locks to poison them

  // The latest value of one presentation kind for one player.
  template <class T>
  struct Latest {
    std::optional<T> value;
    bool sent = false;
    bool fresh = true;  // nothing set since the record was opened or cleared: nothing to send
  };
  template <class T>
  using LatestMap = ostrel_core::sync::Mutex<std::map<PlayerUuid, Latest<T>>>;
  struct HudSlot {
    HudMap values;
    bool sent = false;
  };

  template <class T>
  bool set_latest(LatestMap<T>& map, const PlayerUuid& player, std::optional<T> value);
  // Clears the player's value in `map`, keeping the record.
  template <class T>
  static void clear_latest(LatestMap<T>& map, const PlayerUuid& player);
  // Drops the player's record from `map`.
  template <class Map>
  static void drop(Map& map, const PlayerUuid& player);
  // The unsent value of `map` as message M, marked sent.
  template <class M, class T>
  static std::optional<M> take_unsent(LatestMap<T>& map, const PlayerUuid& player);

  ostrel_core::sync::Mutex<std::map<PlayerUuid, std::map<std::string, HudSlot, std::less<>>>> hud_;
  LatestMap<ostrel_core::atmosphere::SkyModifier> sky_modifiers_;
  LatestMap<ostrel_core::atmosphere::Precipitation> precipitation_;
  LatestMap<ostrel_core::atmosphere::Rainbow> rainbows_;
  LatestMap<ostrel_core::atmosphere::Clouds> clouds_;
  LatestMap<ostrel_core::atmosphere::CloudMap> cloud_maps_;
  std::atomic<std::uint64_t> revision_{0};
};

}  // namespace ostrel_server::transport::endpoint
