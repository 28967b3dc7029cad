#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "proto/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/hub_probe.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;
using Lock = HubProbe::Lock;

std::shared_ptr<Shared> stress_hub() {
  HubInit init;
  init.tables.actions.push_back({.id = "m:go"});
  return make_hub(std::move(init));
}

// What the pushers got accepted and the drainer took, per road.
struct Tally {
  std::atomic<std::uint64_t> accepted{0};
  std::uint64_t drained = 0;
};

TEST(HubStress, EightPushersOneDrainerNothingLostNothingInvented) {
  auto hub = stress_hub();
  enum Road {
    Edits,
    Punches,
    Uses,
    Actions,
    Settings,
    Chat,
    Dialogs,
    Seeds,
    Placements,
    Particles,
    Badges,
    Entity,
    Singles,
    Notices,
    Chunks,
    kRoads
  };
  std::vector<Tally> tally(kRoads);
  constexpr int kPushers = 8;
  constexpr int kRounds = 1000;
  std::vector<std::unique_ptr<PlayerSlot>> slots;
  for (int t = 0; t < kPushers; ++t) {
    slots.push_back(std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, player(t), "p" + std::to_string(t))));
  }
  std::atomic<int> pushers_done{0};
  std::atomic<std::uint64_t> overflows{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPushers; ++t) {
    threads.emplace_back([&, t] {
      auto p = player(t);
      std::vector<ServedReceiver> replies;
      auto count = [&](Road r, bool ok) {
        if (ok) ++tally[r].accepted;
      };
      for (int i = 0; i < kRounds; ++i) {
        count(Edits, hub->queue_edit(p, proto::edit::Set{{i, 0, 0}, 1}));
        count(Punches, hub->queue_punch(p, i));
        count(Uses, hub->queue_use(p, std::nullopt));
        count(Actions, hub->queue_action(p, "m:go", true));
        count(Settings, hub->queue_setting_change(p, "s", i));
        count(Chat, hub->queue_chat(p, "hi"));
        count(Dialogs, hub->queue_dialog_event(p, "f", proto::dialog_event::Closed{}));
        count(Seeds, hub->queue_seed("overworld", seed::Whole{1, {i, t, 0}}) == plans::Queued::Queued);
        count(Placements, hub->queue_placement({.player = p}));
        count(Particles, outboxes_of(*hub).queue_particles(p, {}));
        count(Badges, outboxes_of(*hub).queue_badge(p, {.entity = static_cast<std::uint64_t>(i % 8)}));
        // Alone, or as the tick's replication pushes, in a batch.
        EntityPush push;
        if (i % 2 == 0) {
          push = hub->push_entity_messages(p, {proto::server::EntityMoves{}});
        } else {
          std::vector<EntityBatch> batch{{p, {proto::server::EntityMoves{}}}};
          push = std::move(hub->push_entity_batches(batch).front());
        }
        if (!push.overflow) ++tally[Entity].accepted;
        if (push.overflow) ++overflows;
        count(Singles, !hub->push_entity_message(p, proto::server::SlotSelected{1}));
        count(Notices, hub->tell(p, "n"));
        if (auto r = hub->request_chunk_at({p}, "overworld", {i, t, 0}, std::nullopt)) {
          ++tally[Chunks].accepted;
          replies.push_back(std::move(*r));
        }
        ostrel_core::phys::Intent walk;
        hub->queue_input(p, i % 70, walk, 0.1f, 0.2f);
      }
      ++pushers_done;
    });
  }

  // The connection-side takes run on the drainer too, as one more taker; entity overflows make
  // the accepted count of that road an upper bound, so it is checked apart.
  std::uint64_t entity_taken = 0;
  std::uint64_t badge_entities_taken = 0;
  std::uint64_t losses = 0;  // found as the tick's replication finds them
  std::vector<PlayerUuid> everyone;
  for (int t = 0; t < kPushers; ++t) everyone.push_back(player(t));
  auto drain_all = [&] {
    for (const auto& state : hub->replication_states(everyone)) losses += state.lost ? 1 : 0;
    tally[Edits].drained += hub->drain_edits().size();
    tally[Punches].drained += hub->drain_punches().size();
    tally[Uses].drained += hub->drain_uses().size();
    tally[Actions].drained += hub->drain_actions().size();
    tally[Settings].drained += hub->drain_setting_changes().size();
    tally[Chat].drained += hub->drain_chat().size();
    tally[Dialogs].drained += hub->drain_dialog_events().size();
    tally[Seeds].drained += hub->drain_seeds().size();
    tally[Placements].drained += hub->drain_placements().size();
    tally[Chunks].drained += hub->take_chunk_requests(kChunkRequestCap).size();
    for (int t = 0; t < kPushers; ++t) {
      tally[Particles].drained += hub->take_particles(player(t)).size();
      badge_entities_taken += hub->take_badges(player(t)).size();
      tally[Notices].drained += hub->take_notices(player(t)).size();
      for (const auto& m : hub->take_entity_messages(player(t))) {
        if (m.name() == "SlotSelected") {
          ++tally[Singles].drained;
        } else {
          ++entity_taken;
        }
      }
    }
  };
  for (int d = 0; d < 1000; ++d) drain_all();
  for (auto& t : threads) t.join();
  while (hub->queued_chunk_requests() > 0) drain_all();
  drain_all();

  const char* names[] = {"edits",  "punches", "uses",    "actions",    "settings",
                         "chat",   "dialogs", "seeds",   "placements", "particles",
                         "badges", "entity",  "singles", "notices",    "chunks"};
  for (int r = 0; r < kRoads; ++r) {
    if (r == Badges || r == Entity) continue;
    SCOPED_TRACE(names[r]);
    EXPECT_EQ(tally[r].accepted.load(), tally[r].drained);
    EXPECT_GT(tally[r].drained, 0u);
  }
  // Badges collapse per entity and replication may overflow: never more out than in.
  EXPECT_LE(badge_entities_taken, tally[Badges].accepted.load());
  EXPECT_GT(badge_entities_taken, 0u);
  EXPECT_LE(entity_taken, tally[Entity].accepted.load());
  // Every overflow's loss is found, overflows before one look found once.
  EXPECT_LE(losses, overflows.load());
  EXPECT_EQ(losses > 0, overflows.load() > 0);
  slots.clear();
  EXPECT_EQ(hub->online_count(), 0u);
}

// Four setters keep queueing notices and setting a HUD value for their own players while one
// taker takes them as a connection does, skipping a player's takes while the revision stands
// where it was at its last takes: every notice accepted is taken exactly once, and the HUD value
// taken last is the one set last.
TEST(HubStress, ARevisionSeenUnchangedMeansNothingWasLeftToTake) {
  using ostrel_core::hud::state::Number;
  auto hub = make_hub();
  constexpr int kSetters = 4;
  constexpr int kRounds = 2000;
  std::vector<std::unique_ptr<PlayerSlot>> slots;
  for (int t = 0; t < kSetters; ++t) {
    slots.push_back(std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, player(t), "p" + std::to_string(t))));
  }
  std::vector<std::atomic<int>> accepted(kSetters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSetters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; ++i) {
        if (hub->tell(player(t), "n")) ++accepted[t];
        EXPECT_TRUE(hub->set_hud_values(player(t), "m:hud", {{"i", Number{static_cast<double>(i)}}}));
      }
    });
  }
  constexpr std::uint64_t kNever = ~std::uint64_t{0};
  std::vector<std::uint64_t> seen_queued(kSetters, kNever);
  std::vector<std::uint64_t> seen_shown(kSetters, kNever);
  std::vector<int> taken(kSetters, 0);
  std::vector<double> last(kSetters, 0.0);
  auto take_all = [&] {
    for (int t = 0; t < kSetters; ++t) {
      if (const auto r = hub->queued_revision(); r != seen_queued[t]) {
        taken[t] += static_cast<int>(hub->take_notices(player(t)).size());
        seen_queued[t] = r;
      }
      if (const auto r = hub->presentation_revision(); r != seen_shown[t]) {
        for (const auto& m : hub->unsent_hud_values(player(t))) {
          ASSERT_EQ(m.values.size(), 1u);
          const double v = std::get<Number>(m.values.front().second).value;
          EXPECT_GT(v, last[t]);  // never an older value after a newer one
          last[t] = v;
        }
        seen_shown[t] = r;
      }
    }
  };
  for (int d = 0; d < 4000; ++d) take_all();
  for (auto& th : threads) th.join();
  take_all();
  for (int t = 0; t < kSetters; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(taken[t], accepted[t].load());
    EXPECT_GT(taken[t], 0);
    EXPECT_EQ(last[t], static_cast<double>(kRounds));
  }
}

// Four players ask (their counts of missing chunks changing, every third request a summary)
// while a taker takes small slices and gives back the tail of every other one, as serving does:
// every accepted request is kept exactly once, and each player's full chunks and summaries come
// in the order asked.
TEST(HubStress, ChunkRequestsAskedTakenAndGivenBackAcrossThreads) {
  constexpr int kAskers = 4;
  constexpr int kAsks = 400;
  auto hub = make_hub();
  std::atomic<int> accepted{0};
  std::atomic<int> askers_done{0};
  std::vector<std::thread> askers;
  std::vector<std::vector<ServedReceiver>> replies(kAskers);
  const auto level_of = [](int i) { return i % 3 == 2 ? std::optional<std::uint8_t>(1) : std::nullopt; };
  for (int t = 0; t < kAskers; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kAsks;) {
        const ChunkAsker asker{player(t), static_cast<std::uint32_t>((i / 7 + t) % 4)};
        // Refused when the player's share is full: asked again until taken in. The odd askers
        // ask for up to five at once, and again for those refused.
        if (t % 2 == 1) {
          std::vector<ChunkRequests::Wanted> wanted;
          for (int k = i; k < std::min(kAsks, i + 1 + i % 5); ++k) wanted.push_back({{k, t, 0}, level_of(k)});
          auto got = hub->request_chunks_at(asker, "overworld", wanted);
          if (got.empty()) std::this_thread::yield();
          for (auto& r : got) replies[t].push_back(std::move(r));
          accepted += static_cast<int>(got.size());
          i += static_cast<int>(got.size());
          continue;
        }
        if (auto r = hub->request_chunk_at(asker, "overworld", {i, t, 0}, level_of(i))) {
          replies[t].push_back(std::move(*r));
          ++accepted;
          ++i;
          continue;
        }
        std::this_thread::yield();
      }
      ++askers_done;
    });
  }
  std::map<int, std::vector<std::pair<bool, int>>> kept;  // by player: (summary, x) in order kept
  int pass = 0;
  const auto take_some = [&] {
    auto batch = hub->take_chunk_requests(1 + pass % 9);
    std::size_t keep = batch.size();
    if (++pass % 2 == 0 && !batch.empty()) keep = batch.size() / 2;
    for (std::size_t i = 0; i < keep; ++i)
      kept[batch[i].pos.y].emplace_back(batch[i].level.has_value(), batch[i].pos.x);
    hub->requeue_chunk_requests(
        std::vector<ChunkRequest>(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(keep)),
                                  std::make_move_iterator(batch.end())));
  };
  while (askers_done.load() < kAskers) take_some();
  for (auto& t : askers) t.join();
  while (hub->queued_chunk_requests() > 0) take_some();

  EXPECT_EQ(accepted.load(), kAskers * kAsks);
  for (int t = 0; t < kAskers; ++t) {
    SCOPED_TRACE(t);
    const auto& got = kept[t];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kAsks));
    for (const bool summary : {false, true}) {
      std::vector<int> xs;
      for (const auto& [s, x] : got) {
        if (s == summary) xs.push_back(x);
      }
      EXPECT_TRUE(std::ranges::is_sorted(xs));
      EXPECT_EQ(std::ranges::adjacent_find(xs), xs.end());
      EXPECT_EQ(xs.size(), static_cast<std::size_t>(summary ? kAsks / 3 : kAsks - kAsks / 3));
    }
  }
}

// Each thread also holds two players of its own for a while: the chunks-in-flight limit is read
// without the players lock while the records come and go, and is one player's when all left.
TEST(HubStress, ClaimsAndDropsOfOnePlayerLeaveNothingBehind) {
  auto hub = make_hub();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::optional<PlayerSlot> own(PlayerSlot::claim(hub, player(10 + t), "own"));
      std::optional<PlayerSlot> other(PlayerSlot::claim(hub, player(20 + t), "other"));
      for (int i = 0; i < 500; ++i) {
        auto slot = PlayerSlot::claim(hub, player(1), "ann");
        hub->is_online(player(1));
        hub->player_chunk(player(1));
        // Read without the players lock: eleven for a handful of players.
        EXPECT_EQ(hub->chunks_in_flight_per_client(), 11u);
        (void)slot.superseded();
        if (i == 250) {
          own.reset();
          other.reset();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub->online_count(), 0u);
  EXPECT_FALSE(hub->is_online(player(1)));
  EXPECT_FALSE(hub->player_chunk(player(1)));
  EXPECT_EQ(hub->chunks_in_flight_per_client(), 11u);
}

// Writers that look at a player and then write (a chat line, weather, a HUD value, a burst, a
// badge) race the player coming and going: whatever lands after a leave is dropped, so when the
// player joins again nothing waits from an earlier stay.
TEST(HubStress, WritesRacingAPlayerWhoComesAndGoesLeaveNothingStale) {
  auto hub = make_hub();
  const auto p = player(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint32_t i = 0; !stop.load(); ++i) {
        if (!hub->is_online(p)) std::this_thread::yield();  // look, then write whatever the answer
        switch ((i + static_cast<std::uint32_t>(t)) % 5) {
          case 0:
            (void)hub->tell(p, "line");
            break;
          case 1:
            (void)hub->set_rainbow(p, ostrel_core::atmosphere::Rainbow{.intensity = 1});
            break;
          case 2:
            (void)hub->set_hud_values(p, "m", {{"x", ostrel_core::hud::state::Number{1}}});
            break;
          case 3:
            (void)outboxes_of(*hub).queue_particles(p, ostrel_core::particle::Burst{.count = 1});
            break;
          default:
            (void)outboxes_of(*hub).queue_badge(p, ostrel_core::particle::Badge{.entity = 1});
            break;
        }
      }
    });
  }
  for (int round = 0; round < 400; ++round) {
    auto slot = PlayerSlot::claim(hub, p, "ann");
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : writers) t.join();
  // Absent now: a fresh join finds nothing waiting.
  auto slot = PlayerSlot::claim(hub, p, "ann");
  EXPECT_TRUE(hub->take_notices(p).empty());
  EXPECT_FALSE(hub->unsent_rainbow(p));
  EXPECT_TRUE(hub->unsent_hud_values(p).empty());
  EXPECT_TRUE(hub->take_particles(p).empty());
  EXPECT_TRUE(hub->take_badges(p).empty());
}

// Claims for one player landing in any order: the newest owns the name and the record alike, so
// dropping every older slot leaves the player online and in the world.
TEST(HubStress, RacingClaimsLeaveTheNewestOwningBothMaps) {
  for (int round = 0; round < 50; ++round) {
    auto hub = make_hub();
    std::vector<std::optional<PlayerSlot>> slots(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        slots[t].emplace(PlayerSlot::claim(hub, player(1), "ann" + std::to_string(t)));
      });
    }
    for (auto& t : threads) t.join();
    std::optional<PlayerSlot>* owner = nullptr;
    for (auto& s : slots) {
      if (!s->superseded()) {
        ASSERT_EQ(owner, nullptr) << "two slots own the player";
        owner = &s;
      }
    }
    ASSERT_NE(owner, nullptr);
    for (auto& s : slots) {
      if (&s != owner) s.reset();
    }
    EXPECT_EQ(hub->online_count(), 1u);
    EXPECT_TRUE(hub->is_online(player(1)));
    EXPECT_TRUE(hub->player_chunk(player(1)));
    owner->reset();
    EXPECT_FALSE(hub->is_online(player(1)));
    EXPECT_FALSE(hub->player_chunk(player(1)));
  }
}

TEST(HubPoisoned, AFailureUnderAHubLockNeverFailsTwice) {
  struct Case {
    Lock lock;
    std::function<void(Shared&)> check;  // pushes refuse, reads answer empty, nothing throws
  };
  auto p = player(1);
  const Case cases[] = {
      {Lock::Players,
       [p](Shared& h) {
         EXPECT_FALSE(h.player_chunk(p));
         EXPECT_FALSE(h.player_state(p));
         EXPECT_FALSE(h.queue_input(p, 1, {}, 0, 0));
         EXPECT_EQ(h.players_in("overworld"), 0u);
         EXPECT_TRUE(h.body_boxes().empty());
         EXPECT_EQ(h.chunks_in_flight_per_client(), 11u);
         h.add_player(p, kSpawn);
         HubProbe::remove_player(h, p);
       }},
      {Lock::Online,
       [p](Shared& h) {
         EXPECT_TRUE(h.online_players().empty());
         EXPECT_FALSE(h.is_online(p));
         EXPECT_FALSE(h.tell(p, "x"));
       }},
      {Lock::Edits,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_edit(p, ostrel_core::proto::edit::Set{}));
         EXPECT_TRUE(h.drain_edits().empty());
       }},
      {Lock::Punches,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_punch(p, 1));
         EXPECT_TRUE(h.drain_punches().empty());
       }},
      {Lock::Uses,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_use(p, std::nullopt));
         EXPECT_TRUE(h.drain_uses().empty());
       }},
      {Lock::Actions,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_action(p, "m:go", true));
         EXPECT_TRUE(h.drain_actions().empty());
       }},
      {Lock::SettingChanges,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_setting_change(p, "s", 1));
         EXPECT_TRUE(h.drain_setting_changes().empty());
       }},
      {Lock::DialogEvents,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_dialog_event(p, "f", ostrel_core::proto::dialog_event::Closed{}));
         EXPECT_TRUE(h.drain_dialog_events().empty());
       }},
      {Lock::Placements,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_placement({.player = p}));
         EXPECT_TRUE(h.drain_placements().empty());
       }},
      {Lock::InventoryDirty,
       [p](Shared& h) {
         h.mark_inventory_dirty(p);
         EXPECT_FALSE(h.take_inventory_dirty(p));
       }},
      {Lock::SkyModifiers,
       [p](Shared& h) {
         h.set_sky_modifier(p, ostrel_core::atmosphere::SkyModifier{});
         EXPECT_FALSE(h.unsent_sky_modifier(p));
         HubProbe::presentation(h).forget_sky_modifier(p);
       }},
      {Lock::Chat,
       [p](Shared& h) {
         EXPECT_FALSE(h.queue_chat(p, "x"));
         EXPECT_TRUE(h.drain_chat().empty());
       }},
      {Lock::Seeds,
       [](Shared& h) {
         EXPECT_EQ(h.queue_seed("o", seed::Whole{1, {}}), plans::Queued::Refused);
         EXPECT_EQ(h.queue_merge("o", {}, 1, 1), plans::Queued::Refused);
         EXPECT_TRUE(h.drain_seeds().empty());
       }},
      {Lock::ChunkRequests,
       [](Shared& h) {
         EXPECT_FALSE(h.request_chunk_at({}, "o", {}, std::nullopt));
         EXPECT_EQ(h.queued_chunk_requests(), 0u);
         EXPECT_TRUE(h.take_chunk_requests(kChunkRequestCap).empty());
         auto [tx, rx] = ostrel_core::sync::oneshot::channel<std::optional<Served>>();
         std::vector<ChunkRequest> back;
         back.push_back({"o", {}, std::nullopt, std::move(tx)});
         h.requeue_chunk_requests(std::move(back));
         EXPECT_EQ(rx.poll().kind, ostrel_core::sync::oneshot::Poll<std::optional<Served>>::Kind::Closed);
       }},
      {Lock::EntityMessages,
       [p](Shared& h) {
         EXPECT_FALSE(h.push_entity_messages(p, {ostrel_core::proto::server::EntityMoves{}}).overflow);
         EXPECT_FALSE(h.push_entity_message(p, ostrel_core::proto::server::SlotSelected{}));
         EXPECT_TRUE(h.take_entity_messages(p).empty());
       }},
      {Lock::Particles,
       [p](Shared& h) {
         EXPECT_FALSE(outboxes_of(h).queue_particles(p, {}));
         EXPECT_TRUE(h.take_particles(p).empty());
       }},
      {Lock::Badges,
       [p](Shared& h) {
         EXPECT_FALSE(outboxes_of(h).queue_badge(p, {}));
         EXPECT_TRUE(h.take_badges(p).empty());
       }},
      {Lock::Notices,
       [p](Shared& h) {
         EXPECT_FALSE(h.tell(p, "x"));
         EXPECT_TRUE(h.take_notices(p).empty());
       }},
      {Lock::SelectedSlots,
       [p](Shared& h) {
         h.select_slot(p, 3);
         EXPECT_FALSE(HubProbe::inventories(h).selected_slot(p));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lock));
    auto hub = stress_hub();
    // A player is present before the failure, so reads have something they could have found.
    auto slot = std::make_unique<PlayerSlot>(PlayerSlot::claim(hub, p, "ann"));
    hub->tell(p, "before");
    HubProbe::poison(*hub, c.lock);
    EXPECT_NO_THROW(c.check(*hub));
    EXPECT_NO_THROW(c.check(*hub));
    EXPECT_NO_THROW(slot.reset());
  }
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
