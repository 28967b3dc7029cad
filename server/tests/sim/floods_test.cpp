// Lines that a client, a mod or a stored row can repeat every tick, each through the limit of its
// own failing thing: under a flood on the simulation's clock, one line, then at most one summary
// per 10 s; another failing thing its own first line; "works again" only when that thing works.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log_limit.hpp"
#include "fluid/ponds.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "proto/server.hpp"
#include "support/damage.hpp"
#include "support/hub_fixture.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/world.hpp"

namespace ostrel_server::sim {
namespace {

using namespace std::chrono_literals;
using ostrel_core::chunk::Chunk;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::LocalPos;
using ostrel_core::inventory::Stack;
using ostrel_core::material::MaterialId;
using test::TickHarness;
using test::TickSetup;
namespace solver = ostrel_core::fluid::solver;

// In each round of a flood each of the two things meets its fault, or works.
enum class Does : std::uint8_t { Fail, Work };
using Doing = std::array<Does, 2>;

struct Flood {
  const char* name;
  const char* line;  // the failure's text
  std::function<TickSetup()> setup;
  // Made once the harness is up; the rounds then run from tick 2.
  std::function<void(TickHarness&)> prepare;
  // Before each tick of the flood.
  std::function<void(TickHarness&, std::uint64_t tick, Doing)> round;
  // The field that names thing 0 or 1 in its lines.
  std::function<std::string(int)> named;
  // Its "works again" line; none when its limit is let go without one.
  std::function<std::string(int)> works_again;
};

constexpr MaterialId kUnnamed = 9;  // registered nowhere: the world has no id for it

void exec(TickHarness& h, const std::string& sql) {
  h.with_world([&](world::World& w) { ASSERT_TRUE(w.db().connection().exec(sql).has_value()) << sql; });
}

// A client whose entity queue overflows every tick (pushes past its room, a mod's chat refusals
// say, while the client reads nothing): each update finds the loss and sends the moving marker
// in full again. The working one reads it every tick.
Flood entity_queue() {
  struct State {
    std::array<ostrel_core::identity::PlayerUuid, 2> players{test::player(1), test::player(2)};
    ostrel_core::ent::EntityId marker;
  };
  auto s = std::make_shared<State>();
  return {
      .name = "a full entity queue, by player",
      .line = "entity queue overflowed; resending in full",
      .setup = {},
      .prepare =
          [s](TickHarness& h) {
            for (const auto& p : s->players) h.hub().add_player(p, {0, 1, 0});
            // Resident, so that the saves keep the marker in memory.
            h.with_world([](world::World& w) {
              ASSERT_TRUE(w.adopt_generated("overworld", {1, 0, 0},
                                            Chunk::filled({1, 0, 0}, ostrel_core::material::kAir), {})
                              .has_value());
            });
            ostrel_core::ent::Entity e;
            e.transform.chunk = {1, 0, 0};
            e.transform.local = {8.0f, 8.0f, 8.0f};
            e.source = "zoo";
            auto pop = h.sim().world_side.population->write();
            ASSERT_TRUE(pop);
            s->marker = (*pop)->spawn(std::move(e));
          },
      .round =
          [s](TickHarness& h, std::uint64_t tick, Doing doing) {
            if (auto pop = h.sim().world_side.population->write()) {
              auto* e = (*pop)->get_mut(s->marker);
              ASSERT_NE(e, nullptr) << tick;
              e->transform.local[0] = tick % 2 == 0 ? 7.0f : 9.0f;
            }
            for (int i = 0; i < 2; ++i) {
              if (doing[i] == Does::Work) {
                (void)h.hub().take_entity_messages(s->players[i]);
                continue;
              }
              std::vector<transport::endpoint::EntityMessage> past(
                  transport::endpoint::kMaxReplicationMessages + 1,
                  transport::endpoint::EntityMessage(ostrel_core::proto::server::EntityMoves{}));
              (void)h.hub().push_entity_messages(s->players[i], std::move(past));
            }
          },
      .named = [s](int i) { return fmt::format("uuid=PlayerUuid({})", s->players[i].short_form()); },
      .works_again = {},
  };
}

// Two chunks of one domain arrive again and again (written out, let go and taken in again every
// tick); a failing chunk has a stored fluid row that does not read. The other chunk's fluid
// loading says nothing of the failing one.
constexpr std::array<ChunkPos, 2> kArriving{ChunkPos{1, 0, 0}, ChunkPos{2, 0, 0}};

std::string pos_field(ChunkPos pos) { return fmt::format("pos={}", ostrel_core::coords::debug_string(pos)); }

Flood arrivals_fluid() {
  return {
      .name = "the stored fluid of arriving chunks, by chunk",
      .line = "could not load the fluid for a chunk",
      .setup = {},
      .prepare = {},
      .round =
          [](TickHarness& h, std::uint64_t, Doing doing) {
            for (int i = 0; i < 2; ++i) {
              const ChunkPos at = kArriving[i];
              exec(h, doing[i] == Does::Fail
                          ? fmt::format("INSERT OR REPLACE INTO chunk_fluid (domain, x, y, z, data) VALUES "
                                        "('overworld', {}, 0, 0, x'ffffffff')",
                                        at.x)
                          : fmt::format("DELETE FROM chunk_fluid WHERE x = {}", at.x));
              h.with_world([&](world::World& w) {
                if (w.resident("overworld", at) != nullptr) {
                  (void)w.save_dirty_within(5s);
                  ASSERT_TRUE(w.unload("overworld", at));
                }
                ASSERT_TRUE(
                    w.adopt_generated("overworld", at, Chunk::filled(at, ostrel_core::material::kAir), {})
                        .has_value());
              });
              auto ponds = h.sim().world_side.ponds->write();
              ASSERT_TRUE(ponds);
              (*ponds)->of("overworld").forget(at);
            }
          },
      .named = [](int i) { return pos_field(kArriving[i]); },
      .works_again =
          [](int i) {
            return fmt::format("loading the fluid of the chunk at {} in domain `overworld` works again",
                               ostrel_core::coords::debug_string(kArriving[i]));
          },
  };
}

// Fluid soaks into a block of each of two chunks of one domain every fluid step: in a failing
// chunk a dirt block, whose rule turns it into a material this world cannot name (a mod's rule);
// in a working one the block that stone and glass turn into each other.
constexpr std::array<ChunkPos, 2> kSoaked{ChunkPos{0, 0, 0}, ChunkPos{1, 0, 0}};
constexpr LocalPos kSoakFails{5, 1, 5};
constexpr LocalPos kSoakWorks{6, 1, 6};

Flood soaked_blocks() {
  return {
      .name = "the fluid step's soaked blocks, by chunk",
      .line = "a soaked block could not be written",
      .setup =
          [] {
            TickSetup s;
            ostrel_core::fluid::Registered water;
            water.name = "test:water";
            water.material = test::kDirt;
            EXPECT_TRUE(s.fluids.register_fluid(water).has_value());
            s.absorbs.resize(test::kGlass + 1);
            s.absorbs[test::kDirt] = solver::AbsorbRule{kUnnamed, 1, std::nullopt};
            s.absorbs[test::kStone] = solver::AbsorbRule{test::kGlass, 1, std::nullopt};
            s.absorbs[test::kGlass] = solver::AbsorbRule{test::kStone, 1, std::nullopt};
            return s;
          },
      .prepare = {},
      .round =
          [](TickHarness& h, std::uint64_t, Doing doing) {
            // No player is near: a chunk is taken in again whenever the unloads took it out.
            h.with_world([&](world::World& w) {
              for (const ChunkPos at : kSoaked) {
                if (w.resident("overworld", at) != nullptr) continue;
                Chunk c = Chunk::filled(at, test::kStone);
                c.set_block_local(kSoakFails, ostrel_core::block::BlockValue::whole(test::kDirt));
                ASSERT_TRUE(w.adopt_generated("overworld", at, std::move(c), {}).has_value());
              }
            });
            auto ponds = h.sim().world_side.ponds->write();
            ASSERT_TRUE(ponds);
            for (int i = 0; i < 2; ++i) {
              const BlockPos at = kSoaked[i].block(doing[i] == Does::Fail ? kSoakFails : kSoakWorks);
              (*ponds)->of("overworld").solver().absorbed().push_back({at, 1, 1});
            }
          },
      .named = [](int i) { return fmt::format("chunk={}", ostrel_core::coords::debug_string(kSoaked[i])); },
      .works_again =
          [](int i) {
            return fmt::format(
                "writing the fluid step's blocks into the chunk at {} in domain `overworld` works again",
                ostrel_core::coords::debug_string(kSoaked[i]));
          },
  };
}

// A client asks for a stored chunk's summary every tick; a failing chunk's summary row does not
// read and the database refuses to write it over.
Flood summary_rows() {
  constexpr std::array<ChunkPos, 2> kChunks{ChunkPos{1, 0, 2}, ChunkPos{3, 0, 2}};
  auto damaged = std::make_shared<std::array<bool, 2>>();
  return {
      .name = "stored chunk summaries, by chunk",
      .line = "a stored chunk summary could not be read",
      .setup = {},
      .prepare =
          [kChunks](TickHarness& h) {
            h.with_world([&](world::World& w) {
              for (const ChunkPos p : kChunks) {
                ASSERT_TRUE(
                    w.adopt_generated("overworld", p, Chunk::filled(p, test::kStone), {}).has_value());
              }
              (void)w.save_dirty_within(5s);
              // Stored straight into the database: rows this run has not read yet, as after a
              // restart (what the world read back readable it answers from memory).
              for (const ChunkPos p : kChunks) {
                ASSERT_TRUE(w.unload("overworld", p));
                auto chain =
                    world::World::encode_chain(Chunk::filled(p, test::kStone), {}, {}, w.db().materials());
                ASSERT_TRUE(chain.has_value());
                ASSERT_TRUE(w.db().save_summaries("overworld", p, *chain).has_value());
              }
            });
          },
      .round =
          [kChunks, damaged](TickHarness& h, std::uint64_t, Doing doing) {
            for (int i = 0; i < 2; ++i) {
              const bool fail = doing[i] == Does::Fail;
              if (fail == (*damaged)[i]) continue;
              (*damaged)[i] = fail;
              const int x = kChunks[i].x;
              if (!fail) {
                exec(h, fmt::format("DROP TRIGGER refuse_{}", x));
                continue;
              }
              h.with_world([&](world::World& w) {
                // A save of the chunk's fluid deletes its summaries, and the world forgets what
                // it read of them: the row put back harmed is one this run has not read.
                const world::FluidLayer dry;
                const std::vector<std::pair<ChunkPos, const world::FluidLayer*>> layers{{kChunks[i], &dry}};
                ASSERT_TRUE(w.save_fluids("overworld", layers).has_value());
                auto chain = world::World::encode_chain(Chunk::filled(kChunks[i], test::kStone), {}, {},
                                                        w.db().materials());
                ASSERT_TRUE(chain.has_value());
                auto good = world::World::summary_in_chain(2, *chain);
                ASSERT_TRUE(good.has_value());
                ASSERT_TRUE(
                    test::set_blob(w.db().connection(),
                                   fmt::format("INSERT INTO chunk_summaries (domain, level, x, y, z, data) "
                                               "VALUES ('overworld', 2, {}, 0, 2, ?1)",
                                               x),
                                   test::harmed(*good, test::Harm::ShortRow)));
              });
              exec(h,
                   fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON chunk_summaries WHEN NEW.x = {0} "
                               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                               x));
            }
            for (const ChunkPos p : kChunks) ASSERT_TRUE(h.hub().request_chunk_at({}, "overworld", p, 2));
          },
      .named =
          [kChunks](int i) { return fmt::format("pos={}", ostrel_core::coords::debug_string(kChunks[i])); },
      .works_again = {},
  };
}

// Two online players, saved every two seconds; a failing one holds a stack this world cannot
// name.
Flood unnamed_stacks() {
  struct State {
    std::array<ostrel_core::identity::PlayerUuid, 2> players{test::player(1), test::player(2)};
    std::vector<transport::endpoint::PlayerSlot> slots;
    std::array<bool, 2> holding{};
  };
  auto s = std::make_shared<State>();
  return {
      .name = "stacks a save cannot name, by player",
      .line = "some stacks hold a material this world cannot name and were not saved",
      .setup = {},
      .prepare =
          [s](TickHarness& h) {
            for (const auto& p : s->players) {
              s->slots.push_back(transport::endpoint::PlayerSlot::claim(h.sim().hub, p, "someone"));
            }
            h.tick(1);
            for (const auto& p : s->players) {
              ASSERT_EQ(
                  h.hub().give(p, "player:main", std::nullopt, Stack{.material = test::kStone, .units = 2}),
                  0u);
            }
          },
      .round =
          [s](TickHarness& h, std::uint64_t, Doing doing) {
            for (int i = 0; i < 2; ++i) {
              const bool fail = doing[i] == Does::Fail;
              if (fail == s->holding[i]) continue;
              s->holding[i] = fail;
              const Stack unnamed{.material = kUnnamed, .units = 3};
              if (fail) {
                ASSERT_EQ(h.hub().give(s->players[i], "player:main", std::nullopt, unnamed), 0u);
              } else {
                ASSERT_EQ(h.hub().take(s->players[i], "player:main", std::nullopt, unnamed, 3), 3u);
              }
            }
          },
      .named = [s](int i) { return fmt::format("player=\"{}\"", s->players[i].to_hex()); },
      .works_again = {},
  };
}

// Two containers a mod changes every tick, so each save writes them; a failing one holds a stack
// this world cannot name.
Flood unnamed_in_containers() {
  static constexpr std::array<const char*, 2> kNames{"chest", "barrel"};
  auto holding = std::make_shared<std::array<bool, 2>>();
  return {
      .name = "stacks a save cannot name, by container",
      .line = "some stacks hold a material this world cannot name and were not saved",
      .setup = {},
      .prepare =
          [](TickHarness& h) {
            for (const char* name : kNames) ASSERT_TRUE(h.sim().script_side.containers->ensure(name, 4));
          },
      .round =
          [holding](TickHarness& h, std::uint64_t tick, Doing doing) {
            auto& containers = *h.sim().script_side.containers;
            const Stack stone{.material = test::kStone, .units = 1};
            const Stack unnamed{.material = kUnnamed, .units = 3};
            for (int i = 0; i < 2; ++i) {
              if (tick % 2 == 0) {
                ASSERT_EQ(containers.give(kNames[i], std::nullopt, stone), 1u);
              } else {
                ASSERT_EQ(containers.take(kNames[i], std::nullopt, stone, 1), 1u);
              }
              const bool fail = doing[i] == Does::Fail;
              if (fail == (*holding)[i]) continue;
              (*holding)[i] = fail;
              if (fail) {
                ASSERT_EQ(containers.give(kNames[i], std::nullopt, unnamed), 3u);
              } else {
                ASSERT_EQ(containers.take(kNames[i], std::nullopt, unnamed, 3), 3u);
              }
            }
          },
      .named = [](int i) { return fmt::format("container=\"{}\"", kNames[i]); },
      .works_again = {},
  };
}

TEST(Floods, EachFailingThingIsNamedOnceThenSummedUpThroughItsOwnLimit) {
  for (const Flood& c : {entity_queue(), arrivals_fluid(), soaked_blocks(), summary_rows(), unnamed_stacks(),
                         unnamed_in_containers()}) {
    SCOPED_TRACE(c.name);
    TickHarness h(c.setup ? c.setup() : TickSetup{});
    if (c.prepare) c.prepare(h);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    test::plain_logs();
    test::LogLines logs;
    std::uint64_t tick = 2;
    // A tick every 50 ms of the simulation's clock.
    const auto flood = [&](std::chrono::seconds span, Doing doing) {
      const auto end = h.clock().at + span;
      while (h.clock().at < end) {
        c.round(h, tick, doing);
        h.tick(tick++);
        ostrel_core::log::write_due_summaries();
        h.clock().at += 50ms;
      }
    };
    // The lines naming thing `i`; with `firsts`, only those that are not a summary.
    const auto lines_of = [&](int i, bool firsts = false) {
      int n = 0;
      for (const auto& l : logs.lines()) {
        const bool summary = l.find("more times in the last 10 s") != std::string::npos;
        if (l.find(c.line) != std::string::npos && l.find(c.named(i)) != std::string::npos &&
            !(firsts && summary)) {
          ++n;
        }
      }
      return n;
    };
    const auto first_lines_of = [&](int i) { return lines_of(i, true); };

    // A minute of the first thing failing while the second works.
    flood(60s, {Does::Fail, Does::Work});
    EXPECT_EQ(first_lines_of(0), 1);
    EXPECT_GE(lines_of(0), 2);  // the summaries go out as their windows end
    EXPECT_LE(lines_of(0), 7);  // one line, then at most one per 10 s
    EXPECT_EQ(lines_of(1), 0);
    EXPECT_EQ(logs.count("works again"), 0);

    // The second fails too: a first line of its own.
    flood(15s, {Does::Fail, Does::Fail});
    EXPECT_EQ(first_lines_of(1), 1);
    EXPECT_LE(lines_of(1), 3);
    EXPECT_EQ(first_lines_of(0), 1);
    EXPECT_LE(lines_of(0), 9);
    EXPECT_EQ(logs.count("works again"), 0);

    // The first works again: its line once, and of it no more than the summary still counted.
    const int before = lines_of(0);
    flood(15s, {Does::Work, Does::Fail});
    EXPECT_LE(lines_of(0), before + 1);
    if (c.works_again) {
      EXPECT_EQ(logs.count(c.works_again(0)), 1);
      EXPECT_EQ(logs.count(c.works_again(1)), 0);
      EXPECT_EQ(logs.count("works again"), 1);
    } else {
      EXPECT_EQ(logs.count("works again"), 0);
    }
    EXPECT_EQ(first_lines_of(1), 1);
  }
}

}  // namespace
}  // namespace ostrel_server::sim
