#include "sim/replication.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "sim/loop.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace proto = ostrel_core::proto;
namespace replicate = ostrel_core::ent::replicate;
using ostrel_core::ent::EntityId;

constexpr std::string_view kReplicationTarget = kLoopTarget;

struct Viewer {
  PlayerUuid player;
  std::string domain;
  ostrel_core::coords::ChunkPos chunk;
};

// Player names for tags: the registry when it is free, else the online map, read once a tick.
class Names {
 public:
  explicit Names(Hub& hub) : hub_(hub) {}

  std::optional<std::string> of(const PlayerUuid& player) {
    if (auto registry = hub_.identities().try_lock()) {
      if (auto name = (*registry)->name_of(player)) return std::string(*name);
    }
    if (!online_) {
      online_.emplace();
      for (auto& [p, name] : hub_.online_players()) online_->emplace(p, std::move(name));
    }
    auto it = online_->find(player);
    if (it == online_->end()) return std::nullopt;
    return it->second;
  }

 private:
  Hub& hub_;
  std::optional<std::map<PlayerUuid, std::string>> online_;
};

proto::Hands wire_hands(Hub& hub, const replicate::Hands& hands) {
  proto::Hands out;
  if (hands.main) out.main = hub.wire_stack(*hands.main);
  if (hands.off) out.off = hub.wire_stack(*hands.off);
  return out;
}

proto::EntityDef entity_def(Hub& hub, Names& names, const replicate::Spawn& s) {
  proto::EntityDef d;
  d.id = s.id.value;
  d.chunk = s.transform.chunk;
  d.local = s.transform.local;
  d.velocity = s.velocity;
  d.yaw = replicate::yaw_byte(s.transform.yaw);
  d.pitch = replicate::pitch_byte(s.transform.pitch);
  d.anim = s.anim;
  d.model = s.model;
  if (s.collider) d.collider = proto::Collider{s.collider->width, s.collider->height};
  if (s.item) d.item = hub.wire_stack(*s.item);
  d.hands = wire_hands(hub, s.hands);
  if (s.nametag) {
    if (const auto* text = std::get_if<ostrel_core::ent::component::NametagText>(&*s.nametag)) {
      d.name_tag = text->text;
    } else {
      d.name_tag = names.of(std::get<ostrel_core::ent::component::NametagPlayer>(*s.nametag).uuid);
    }
  }
  d.colour = {s.colour.r, s.colour.g, s.colour.b};
  return d;
}

std::vector<transport::endpoint::EntityMessage> messages(Hub& hub, Names& names, const replicate::Update& u,
                                                         std::uint64_t tick) {
  std::vector<transport::endpoint::EntityMessage> out;
  if (!u.spawns.empty()) {
    proto::server::EntitySpawn m;
    m.entities.reserve(u.spawns.size());
    for (const auto& s : u.spawns) m.entities.push_back(entity_def(hub, names, s));
    out.emplace_back(m);
  }
  if (!u.gone.empty()) {
    proto::server::EntityDespawn m;
    m.ids.reserve(u.gone.size());
    for (const auto id : u.gone) m.ids.push_back(id.value);
    out.emplace_back(m);
  }
  if (!u.moves.empty()) {
    proto::server::EntityMoves m{.tick = tick, .moves = {}};
    m.moves.reserve(u.moves.size());
    for (const auto& d : u.moves) {
      m.moves.push_back({d.id.value,
                         d.chunk,
                         d.local,
                         d.velocity,
                         d.yaw,
                         d.pitch,
                         d.anim,
                         {d.colour.r, d.colour.g, d.colour.b}});
    }
    out.emplace_back(m);
  }
  if (!u.armed.empty()) {
    proto::server::EntityHandsChanged m;
    m.hands.reserve(u.armed.size());
    for (const auto& a : u.armed) m.hands.push_back({a.id.value, wire_hands(hub, a.hands)});
    out.emplace_back(m);
  }
  return out;
}

}  // namespace

void replicate_entities(Sim& sim, TickState& state, std::uint64_t tick) {
  Hub& hub = *sim.hub;
  auto& trackers = state.roster.trackers;
  std::vector<Viewer> viewers;
  {
    auto players = hub.players()->lock();
    if (!players) return;
    for (const auto& [id, r] : **players) viewers.push_back({id, r.domain, r.chunk});
  }
  Names names(hub);
  {
    auto pop = sim.population->read();
    if (!pop) throw std::runtime_error("entity lock");
    const ent::Population& population = **pop;
    const replicate::Scene scene(population.entities(), [&](EntityId id) -> std::optional<std::string_view> {
      return population.domain_of(id);
    });
    for (const auto& v : viewers) {
      auto& tracker = trackers[v.player];
      const replicate::View view{v.chunk, hub.view_distance_cap(), hub.vertical_view_distance_cap(),
                                 population.body_of(v.player)};
      const auto update = tracker.update(scene, view, v.domain);
      if (update.empty()) continue;
      auto pushed = hub.push_entity_messages(v.player, messages(hub, names, update, tick));
      if (!pushed.overflow) continue;
      // A client that does not read meets it again every tick: the player's limit.
      sim.limits->entity_overflow.failed(
          v.player.to_hex(), log::Level::Warn, kReplicationTarget,
          "entity queue overflowed; resending in full",
          {log::value("uuid", fmt::format("PlayerUuid({})", v.player.short_form()))});
      std::vector<EntityId> missed;
      for (const auto id : pushed.discarded_despawns) missed.push_back(EntityId{id});
      tracker.clear(missed);
    }
  }
  // The viewers are in id order, as the map gave them.
  std::erase_if(trackers, [&](const auto& entry) {
    const auto it = std::lower_bound(viewers.begin(), viewers.end(), entry.first,
                                     [](const Viewer& v, const PlayerUuid& p) { return v.player < p; });
    return it == viewers.end() || it->player != entry.first;
  });
}

}  // namespace ostrel_server::sim
