#include "sim/joins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/sorted_walk.hpp"
#include "hub/hub.hpp"
#include "sim/books.hpp"
#include "sim/saves.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
using ostrel_core::ent::component::Transform;

constexpr std::string_view kJoinsTarget = kSaveTarget;
constexpr float kTurn = 6.2831855f;

// A present player's body as the records showed it this tick.
struct Seen {
  PlayerUuid player;
  Transform transform;
  ent::Motion motion;
  std::uint8_t pose = 0;
  std::uint64_t claim = 0;  // the presence claim of the record's connection
};

// A joining player's stored inventory: none when there is no row, or when an inventory kept
// from a failed leave save is handed back instead.
using StoredSlots = std::optional<ostrel_core::persist::playerdata::Decoded>;

// Step 1 and the riders under one short hold of the players map; the present set stays empty
// when the lock is poisoned, so every known player leaves.
std::vector<Seen> look(Hub& hub, Roster& roster, std::set<PlayerUuid>& present) {
  std::vector<Seen> seen;
  auto players = hub.players()->lock();
  if (!players) return seen;
  ostrel_core::sorted_walk::ForwardFind motion(roster.motion);
  for (const auto& [player, record] : **players) {
    present.emplace_hint(present.end(), player);
    Seen s{player, {}, {}, 0, record.claim};
    s.transform.chunk = record.chunk;
    s.transform.local = record.local;
    s.transform.yaw = record.yaw * -kTurn;
    s.transform.pitch = record.pitch * kTurn;
    s.motion.velocity = record.velocity;
    s.motion.on_ground = record.on_ground;
    if (auto m = motion.find(player); m != roster.motion.end()) {
      s.motion.submerged = m->second.submerged;
      s.motion.fell = m->second.fell;
      s.pose = m->second.pose;
    }
    seen.push_back(std::move(s));
  }
  for (auto& event : roster.rides.departed(present)) roster.dismounts.push_back(std::move(event));
  roster.rides.note(**players);
  return seen;
}

void sync_bodies(WorldSide& world_side, Hub& hub, const std::vector<Seen>& seen,
                 const std::set<PlayerUuid>& present) {
  std::vector<PlayerUuid> players;
  players.reserve(seen.size());
  for (const auto& s : seen) players.push_back(s.player);
  auto held = hub.hands_of(players);
  std::vector<ent::Population::PlayerBody> bodies;
  bodies.reserve(seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    auto& [main, off] = held[i];
    bodies.push_back(
        {seen[i].player, seen[i].transform, seen[i].motion, seen[i].pose, {std::move(main), std::move(off)}});
  }
  auto pop = world_side.population->write();
  if (!pop) throw std::runtime_error("entity lock");
  (*pop)->sync_players(std::move(bodies));
  (*pop)->retain_players(present);
}

// Sends away a player whose stored row cannot be read, before any join hook sees the player: the
// row would never be written, so all the player gained this session would be lost at the leave.
// Named through the player's own limit, so a player who keeps coming back is not named each time.
void refuse(Books& books, Hub& hub, const ostrel_core::clock::Clock& clock, const PlayerUuid& player,
            std::uint64_t claim, const ostrel_core::persist::WorldError& e) {
  books.unreadable_inventories.insert_or_assign(player, claim);
  auto& limit = books.unreadable_player_lines[player];
  if (!limit) limit = std::make_unique<log::Limited>(clock);
  limit->failed(
      log::Level::Error, kJoinsTarget,
      fmt::format("a player's saved row (table `players`, uuid `{}`) could not be read, so the player "
                  "was sent away; repair the row, or delete it to let the player start anew: {}",
                  player.to_hex(), ostrel_core::report(e)),
      {log::value("player", player.to_hex())});
  hub.kick(player, std::string(kUnreadablePlayerReason));
}

// The joiner's stored inventory, or none (refused) when its row cannot be read.
std::optional<StoredSlots> read_stored(Books& books, Hub& hub, const ostrel_core::clock::Clock& clock,
                                       world::World& world, const PlayerUuid& player, std::uint64_t claim) {
  if (books.kept_inventories.contains(player)) return StoredSlots{};
  auto loaded = world::load_player_slots(world, player, hub.fresh_slots());
  if (!loaded) {
    refuse(books, hub, clock, player, claim, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

void restore(Books& books, Hub& hub, const PlayerUuid& player, StoredSlots stored) {
  if (auto kept = books.kept_inventories.find(player); kept != books.kept_inventories.end()) {
    hub.restore_inventory(player, std::move(kept->second));
    books.kept_inventories.erase(kept);
    return;
  }
  if (!stored) return;
  if (stored->dropped != 0) {
    books.limits->join_stacks.failed(
        player.to_hex(), log::Level::Warn, kJoinsTarget, "some stored stacks could not be restored",
        {log::value("player", player.to_hex()), log::value("dropped", stored->dropped)});
  }
  hub.restore_inventory(player, std::move(stored->slots));
}

void join(Books& books, Hub& hub, TickState& state, world::World& world, const PlayerUuid& player,
          StoredSlots stored, const std::map<PlayerUuid, std::string>& names) {
  restore(books, hub, player, std::move(stored));
  const auto name = names.find(player);
  std::string display = name == names.end() ? std::string() : name->second;
  books.display_names[player] = display;
  state.roster.joins.emplace_back(std::move(display), player);
  const auto spawn = hub.spawn().chunk();
  // A damaged spawn chunk was logged by the world; it is served as a stand-in.
  // Every join meets it again while the database refuses the read: the chunk's own limit.
  const std::string key = chunk_key(ent::kOverworld, spawn);
  if (auto chunk = world.chunk(ent::kOverworld, spawn, *state.source); chunk) {
    books.limits->join_chunks.cleared(key, kJoinsTarget, "loading the chunk under joining players");
  } else if (!world.is_damaged(ent::kOverworld, spawn)) {
    books.limits->join_chunks.failed(key, log::Level::Warn, kJoinsTarget,
                                     fmt::format("could not load the chunk under a joining player: {}",
                                                 ostrel_core::report(chunk.error())));
  }
}

// Refused players: one whose connection went is let go (nothing of the player is saved); one
// back on a new connection is read again as a joiner, the row perhaps mended meanwhile.
void settle_refused(ScriptSide& script_side, Books& books, Hub& hub, const std::vector<Seen>& seen) {
  for (auto it = books.unreadable_inventories.begin(); it != books.unreadable_inventories.end();) {
    const auto s =
        std::find_if(seen.begin(), seen.end(), [&](const Seen& v) { return v.player == it->first; });
    if (s != seen.end() && s->claim == it->second) {
      ++it;
      continue;
    }
    if (s == seen.end()) {
      script_side.containers->close_all_held_by(it->first);
      hub.forget_inventory(it->first);
    }
    it = books.unreadable_inventories.erase(it);
  }
}

void save_leaver(Books& books, Hub& hub, world::World& world, const PlayerUuid& player) {
  auto slots = hub.slots_of(player);
  if (!slots) return;
  if (auto saved = world::save_player_slots(world, player, *slots); !saved) {
    // A client that joins and leaves again meets it at every leave while the disk refuses.
    books.limits->leave_saves.failed(
        player.to_hex(), log::Level::Error, kJoinsTarget,
        fmt::format("could not save an inventory: {}", ostrel_core::report(saved.error())),
        {log::value("player", player.to_hex())});
    books.kept_inventories.insert_or_assign(player, std::move(*slots));
  } else {
    books.limits->leave_saves.cleared(player.to_hex(), kJoinsTarget,
                                      fmt::format("saving the inventory of player {}", player.to_hex()));
  }
}

void leave(ScriptSide& script_side, Books& books, Hub& hub, world::World& world, const PlayerUuid& player) {
  // Before the hook and the save: the saved inventory never holds a container's view.
  script_side.containers->close_all_held_by(player);
  if (script_side.script) {
    const auto name = books.display_names.find(player);
    auto outcome = script_side.script->vm().player_leave(
        {player, name == books.display_names.end() ? std::string() : name->second});
    for (const auto& fault : outcome.faulted) {
      OSTREL_ERROR(kJoinsTarget,
                   fmt::format("mod disabled after an on_player_leave failure: {}", fault.error.message()),
                   log::text("mod_id", fault.mod_id));
    }
  }
  save_leaver(books, hub, world, player);
  hub.forget_inventory(player);
}

}  // namespace

void join_and_leave(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub,
                    const ostrel_core::clock::Clock& clock, TickState& state, world::World& world,
                    std::uint64_t tick) {
  Roster& roster = state.roster;
  roster.joins.clear();
  std::set<PlayerUuid> present;
  std::vector<Seen> seen = look(hub, roster, present);
  settle_refused(script_side, books, hub, seen);

  // The joiners' rows are read before anything of them is made: a player whose row cannot be
  // read is sent away and, until the connection goes, counts as absent here.
  // Every list and set here is in player order: each is walked once beside the others.
  std::vector<std::pair<PlayerUuid, StoredSlots>> joining;
  ostrel_core::sorted_walk::ForwardFind known(roster.known);
  for (const auto& s : seen) {
    if (known.find(s.player) != roster.known.end() || books.unreadable_inventories.contains(s.player))
      continue;
    if (auto stored = read_stored(books, hub, clock, world, s.player, s.claim))
      joining.emplace_back(s.player, std::move(*stored));
  }
  if (!books.unreadable_inventories.empty()) {
    std::erase_if(seen, [&](const Seen& s) { return books.unreadable_inventories.contains(s.player); });
    std::erase_if(present, [&](const PlayerUuid& p) { return books.unreadable_inventories.contains(p); });
  }
  sync_bodies(world_side, hub, seen, present);

  if (!joining.empty()) {
    std::map<PlayerUuid, std::string> names;
    for (auto& [p, name] : hub.online_players()) names.emplace(p, std::move(name));
    for (auto& [p, stored] : joining) {
      roster.known.insert(p);
      join(books, hub, state, world, p, std::move(stored), names);
    }
  }

  std::vector<PlayerUuid> leaving;
  std::set_difference(roster.known.begin(), roster.known.end(), present.begin(), present.end(),
                      std::back_inserter(leaving));
  // Also the records of players who came and went between two ticks.
  if (script_side.screens) script_side.screens->forget_all_but(present);
  for (const auto& p : leaving) leave(script_side, books, hub, world, p);
  for (const auto& p : leaving) {
    roster.known.erase(p);
    books.display_names.erase(p);
  }
  // Also bodies whose record went between the bodies phase and this one.
  ostrel_core::sorted_walk::ForwardFind still(present);
  std::erase_if(roster.motion, [&](const auto& entry) { return still.find(entry.first) == present.end(); });
  if (tick % kTicksBetweenSaves == 0) save_kept_inventories(books, world);
}

void save_kept_inventories(Books& books, world::World& world) {
  if (books.kept_inventories.empty()) return;
  // Tried again at every save while the world refuses them: rate-limited.
  ostrel_core::log::Limited& failures = world.save_failures().kept_inventories;
  bool failed = false;
  for (auto it = books.kept_inventories.begin(); it != books.kept_inventories.end();) {
    if (auto saved = world::save_player_slots(world, it->first, it->second); !saved) {
      failures.failed(log::Level::Error, kJoinsTarget,
                      fmt::format("could not save an inventory: {}", ostrel_core::report(saved.error())),
                      {log::value("player", it->first.to_hex())});
      failed = true;
      ++it;
    } else {
      it = books.kept_inventories.erase(it);
    }
  }
  if (!failed) failures.cleared(kJoinsTarget, "saving the inventories of players who left");
}

}  // namespace ostrel_server::sim
