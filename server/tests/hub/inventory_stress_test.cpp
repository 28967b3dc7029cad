#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "proto/server.hpp"
#include "support/hub_fixture.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;

constexpr int kPlayers = 50;
constexpr MaterialId kStressStone = 2;
constexpr MaterialId kStressOre = 3;
constexpr MaterialId kStressGem = 4;

Stack stack(MaterialId m, std::uint32_t units) { return Stack{.material = m, .units = units}; }

std::uint64_t units_held(Shared& hub) {
  std::uint64_t total = 0;
  for (const auto& [id, slots] : hub.all_inventories()) total += slots.total_units();
  return total;
}

// Four connection threads, each with a generator of its own, acting on random players until `done`.
std::vector<std::thread> connections_until(const std::atomic<bool>& done,
                                           const std::function<void(std::mt19937&, const PlayerUuid&)>& act) {
  std::vector<std::thread> connections;
  for (int t = 0; t < 4; ++t) {
    connections.emplace_back([&done, act, t] {
      std::mt19937 rng(t);
      while (!done.load()) act(rng, player(static_cast<std::uint8_t>(rng() % kPlayers)));
    });
  }
  return connections;
}

// Connection threads click, swap and return the cursor while the tick credits, debits and digs
// for the same players; every unit that went in or out is counted, so the inventories must hold
// exactly what the tally says.
TEST(HubInventoryStress, ClicksAndTickWorkConserveUnits) {
  HubInit init;
  init.views = {{"mod:bag", 6}};
  init.main_slots = 12;  // fixed: credits can overflow and hand units back
  init.slot_grain = 3;
  init.item_materials = {kStressGem};
  init.tools = {{"hand", Tool{.id = "hand"}}};
  init.default_tool = "hand";
  init.drops = {{kStressOre, {{kStressGem, 27}}}};
  auto hub = make_hub(std::move(init));
  for (int p = 0; p < kPlayers; ++p) {
    hub->add_player(player(p), kSpawn);
    hub->credit(player(p), {stack(kStressStone, 500), stack(kStressGem, 54)});
  }
  const std::uint64_t start = units_held(*hub);

  std::atomic<bool> done{false};
  auto connections = connections_until(done, [&](std::mt19937& rng, const PlayerUuid& p) {
    switch (rng() % 4) {
      case 0:
        hub->click_slot(p, rng() % 2 ? "player:main" : "mod:bag", rng() % 14, rng() % 5,
                        rng() % 3 == 0 ? std::optional<std::string_view>("mod:bag") : std::nullopt);
        break;
      case 1:
        hub->swap_offhand(p, rng() % 12);
        break;
      case 2:
        hub->return_held(p);
        break;
      default:
        hub->take_inventory_dirty(p);
        (void)hub->view_updates(p);
        break;
    }
  });

  std::int64_t in = 0, out = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < kPlayers; ++i) {
      auto p = player(static_cast<std::uint8_t>(i));
      std::vector<Stack> lot{stack(kStressStone, 40)};
      in += 40;
      for (const auto& rest : hub->credit(p, lot)) out += rest.units;
      out += hub->debit(p, stack(kStressStone, 0), 35);
      // A dig bite: 27 units of ore earn one gem item of 27 units, which is credited.
      hub->set_dig(p, SubNodePos{i, round, 0});
      hub->advance_dig(p, 1, kStressOre, 0.05f);
      for (const auto& earned : hub->yield_of(p, {stack(kStressOre, 27)})) {
        in += earned.units;
        for (const auto& rest : hub->credit(p, {earned})) out += rest.units;
      }
      if (auto held = hub->take_held(p, 2)) {
        if (auto lost = hub->untake_held(p, *held)) out += lost->units;
      }
    }
  }
  done = true;
  for (auto& t : connections) t.join();
  EXPECT_EQ(static_cast<std::int64_t>(units_held(*hub)), static_cast<std::int64_t>(start) + in - out);
  EXPECT_GT(in, 0);
  EXPECT_GT(out, 0);
}

// Connection threads change players' slots every way there is while a saver takes the unsaved
// ones and stores the copies, refusing every fifth save and marking its players again. After the
// threads stop, one last take brings the store level with the live inventories: no change was
// lost between a take and the marks of the changes that followed it.
TEST(HubInventoryStress, UnsavedMarksTakenAndPutBackLoseNoChange) {
  HubInit init;
  init.views = {{"mod:bag", 6}};
  init.main_slots = 12;
  init.slot_grain = 3;
  auto hub = make_hub(std::move(init));
  for (int p = 0; p < kPlayers; ++p) {
    hub->add_player(player(p), kSpawn);
    hub->credit(player(p), {stack(kStressStone, 300), stack(kStressOre, 90)});
  }
  std::map<PlayerUuid, Slots> stored;
  for (auto& [id, slots] : hub->take_unsaved_inventories()) stored.insert_or_assign(id, std::move(slots));
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kPlayers));

  std::atomic<bool> done{false};
  auto connections = connections_until(done, [&](std::mt19937& rng, const PlayerUuid& p) {
    switch (rng() % 6) {
      case 0:
        hub->give(p, "mod:bag", std::nullopt, stack(kStressStone, 3));
        break;
      case 1:
        hub->click_slot(p, rng() % 2 ? "player:main" : "mod:bag", rng() % 12, rng() % 4, std::nullopt);
        break;
      case 2:
        hub->swap_offhand(p, rng() % 12);
        break;
      case 3:
        hub->debit(p, stack(kStressStone, 0), 3);
        break;
      case 4:
        hub->with_slots(p, [&](Slots& s) { return s.transfer("player:main", rng() % 12, "mod:bag"); });
        break;
      default:
        if (auto held = hub->take_held(p, 1)) hub->untake_held(p, *held);
        hub->return_held(p);
        break;
    }
  });

  // At least 400 saves, and on until some of them were refused and some written.
  std::size_t refused = 0;
  std::size_t written = 0;
  for (int round = 0; round < 400 || refused < 100 || written < 100; ++round) {
    auto taken = hub->take_unsaved_inventories();
    if (round % 5 == 0) {
      std::vector<PlayerUuid> ids;
      for (const auto& [id, slots] : taken) ids.push_back(id);
      hub->mark_unsaved(ids);
      refused += ids.size();
    } else {
      written += taken.size();
      for (auto& [id, slots] : taken) stored.insert_or_assign(id, std::move(slots));
    }
    std::this_thread::yield();
  }
  done = true;
  for (auto& t : connections) t.join();
  for (auto& [id, slots] : hub->take_unsaved_inventories()) stored.insert_or_assign(id, std::move(slots));

  std::size_t compared = 0;
  for (const auto& [id, slots] : hub->all_inventories()) {
    auto it = stored.find(id);
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->second, slots) << id.to_hex();
    ++compared;
  }
  EXPECT_EQ(compared, static_cast<std::size_t>(kPlayers));
  EXPECT_TRUE(hub->take_unsaved_inventories().empty());
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
