/*
 * Checks the bounded queues that hold requests between a push and the drain that empties them.
 * Players' records meet two bounds, a share for each player and 4096 for the whole queue, and a
 * table of push and drain closures runs the same checks over eight such queues. Block writes by
 * mods have a queue of their own, where the place and the material also decide whether a write is
 * kept, changed or refused. Refusals go to the log through limits, which the tests drive with a
 * manual clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include <chrono>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "hub/player_slot.hpp"
#include "hub/queues.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

using test::make_hub;
using test::player;
namespace proto = ostrel_core::proto;

// An action is queued only if its id is in the hub's table, so tests that run over every_queue
// build their hub here with "m:jump", the id its actions entry pushes.
std::shared_ptr<Shared> hub_with_action(std::string id) {
  HubInit init;
  init.tables.actions.push_back({.id = std::move(id)});
  return make_hub(std::move(init));
}

// One player's id from a number of two bytes.
PlayerUuid numbered(int n) {
  PlayerUuid p;
  p.bytes.fill(0);
  // 300 becomes 44 in byte 0 and 1 in byte 1. One byte alone would fold 256 onto 0 and make two
  // players share one allowance; the tests here go up to 257.
  p.bytes[0] = static_cast<std::uint8_t>(n);
  p.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return p;
}

// One queue of players' records seen from both ends: push the i-th record of a player, and drain.
struct QueueCase {
  const char* name;
  // Answers true when the record was queued. The index makes the records differ where the kind has
  // a field for it.
  std::function<bool(Shared&, const PlayerUuid&, int)> push;
  // Empties the queue and returns how many records it held.
  std::function<std::size_t(Shared&)> drain;
};

// The hub is a parameter of the closures and not captured, so the same entry works on whichever
// hub a test builds for it.
std::vector<QueueCase> every_queue() {
  return {
      {"edits",
       [](Shared& h, const PlayerUuid& p, int i) {
         return h.queue_edit(p, proto::edit::Set{{i, 0, 0}, 1});
       },
       [](Shared& h) { return h.drain_edits().size(); }},
      {"punches", [](Shared& h, const PlayerUuid& p, int i) { return h.queue_punch(p, i); },
       [](Shared& h) { return h.drain_punches().size(); }},
      {"uses",
       [](Shared& h, const PlayerUuid& p, int i) {
         return h.queue_use(p, SubNodePos{i, 0, 0});
       },
       [](Shared& h) { return h.drain_uses().size(); }},
      {"actions", [](Shared& h, const PlayerUuid& p, int i) { return h.queue_action(p, "m:jump", i % 2); },
       [](Shared& h) { return h.drain_actions().size(); }},
      {"setting_changes",
       [](Shared& h, const PlayerUuid& p, int i) { return h.queue_setting_change(p, "m:fov", i); },
       [](Shared& h) { return h.drain_setting_changes().size(); }},
      {"chat", [](Shared& h, const PlayerUuid& p, int i) { return h.queue_chat(p, std::to_string(i)); },
       [](Shared& h) { return h.drain_chat().size(); }},
      {"dialog_events",
       [](Shared& h, const PlayerUuid& p, int) {
         // The index is unused, so these records are all equal; they still count one by one, as
         // equal records are not folded together.
         return h.queue_dialog_event(p, "form", proto::dialog_event::Closed{});
       },
       [](Shared& h) { return h.drain_dialog_events().size(); }},
      {"placements",
       [](Shared& h, const PlayerUuid& p, int i) {
         return h.queue_placement({.player = p, .target = {i, 0, 0}});
       },
       [](Shared& h) { return h.drain_placements().size(); }},
  };
}

// The share is the bound divided by the players online, rounded down and kept from 1 to 16. With
// 257 online, 4096 / 257 gives 15, and 257 * 15 = 3855 fits, while 16 each would make 4112. Nobody
// online counts as the largest share, without a division by zero.
TEST(HubQueues, PlayerShareShrinksAsPlayersJoinSoTheSharesFitTheBound) {
  struct Case {
    std::size_t online, share;
  };
  constexpr Case kCases[] = {{0, 16}, {1, 16}, {256, 16}, {257, 15}, {300, 13}, {4096, 1}, {5000, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.online);
    EXPECT_EQ(player_share(c.online), c.share);
    // Above 4096 players the share stays at 1 and the shares add up to more than the bound, 5000
    // against 4096, so there only the bound over the whole queue holds.
    if (c.online > 0 && c.online <= kQueueCap) {
      EXPECT_LE(player_share(c.online) * c.online, kQueueCap);
    }
  }
}

// A flooding player fills its own share only: the next record of its own is refused, while
// another player's still go in; a drain frees every share.
TEST(HubQueues, AFlooderFillsOnlyItsOwnShare) {
  for (const auto& q : every_queue()) {
    SCOPED_TRACE(q.name);
    auto hub = hub_with_action("m:jump");
    const std::size_t share = queues_of(*hub).share();
    // Nobody has joined this hub, so the share is the largest one, 16. The queues take records for
    // players who have not joined.
    ASSERT_EQ(share, kPlayerShareMax);
    for (std::size_t i = 0; i < share; ++i) ASSERT_TRUE(q.push(*hub, player(1), static_cast<int>(i)));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(q.push(*hub, player(1), i));
    for (std::size_t i = 0; i < share; ++i) EXPECT_TRUE(q.push(*hub, player(2), static_cast<int>(i)));
    EXPECT_FALSE(q.push(*hub, player(2), 0));
    // 16 from each of the two players, 32 in all; the refused pushes left no trace.
    EXPECT_EQ(q.drain(*hub), 2 * share);
    EXPECT_EQ(q.drain(*hub), 0u);             // the refused ones are gone for good
    EXPECT_TRUE(q.push(*hub, player(1), 0));  // room again after the drain
  }
}

// The bound of 4096 stands over all players together; the refused record never drains.
TEST(HubQueues, EachHolds4096AcrossPlayers) {
  for (const auto& q : every_queue()) {
    SCOPED_TRACE(q.name);
    auto hub = hub_with_action("m:jump");
    const int share = static_cast<int>(queues_of(*hub).share());
    // Each id pushes 16 records in a row, so n / 16 runs over ids 0 to 255 and each fills its
    // share exactly: 256 * 16 = 4096. A single player could not get past 16.
    for (int n = 0; n < 4096; ++n) ASSERT_TRUE(q.push(*hub, numbered(n / share), n));
    // Id 257 has pushed nothing yet, so its own share has room and only the bound over all players
    // can refuse it.
    EXPECT_FALSE(q.push(*hub, numbered(4096 / share + 1), 0));
    EXPECT_EQ(q.drain(*hub), 4096u);
    EXPECT_TRUE(q.push(*hub, numbered(4096 / share + 1), 0));
  }
}

// A push says which bound refused it, so that the connection keeps what its share refused for
// the next drain and names the player when the whole queue is full.
TEST(HubQueues, APushSaysWhyItWasRefused) {
  auto hub = hub_with_action("m:jump");
  // The queues' own methods answer with a Pushed value that names the reason, where the hub's
  // calls in the table above give only yes or no.
  Queues& queues = queues_of(*hub);
  const int share = static_cast<int>(queues_of(*hub).share());
  for (int i = 0; i < share; ++i) ASSERT_EQ(queues.queue_use(player(1), std::nullopt), Pushed::Queued);
  EXPECT_EQ(queues.queue_use(player(1), std::nullopt), Pushed::Share);
  // Player 1 already holds 16, so n starts there; n / 16 + 2 runs from 3 to 257, which is 255 more
  // ids with 16 records each, 4080 and 16 making 4096.
  for (int n = share; n < 4096; ++n)
    ASSERT_EQ(queues.queue_use(numbered(n / share + 2), std::nullopt), Pushed::Queued);
  EXPECT_EQ(queues.queue_use(player(9), std::nullopt), Pushed::Full);
  // Player 1 is over its share as well, yet the answer is Full: the bound over all players takes
  // precedence over the share.
  EXPECT_EQ(queues.queue_use(player(1), std::nullopt), Pushed::Full);
  // The actions queue is empty, so no bound is in play; the unknown id alone decides, and a drain
  // would not change the answer.
  EXPECT_EQ(queues.queue_action(player(1), "m:unknown", true), Pushed::Refused);
  EXPECT_EQ(hub->drain_uses().size(), 4096u);
  EXPECT_EQ(queues.queue_use(player(1), std::nullopt), Pushed::Queued);
}

// Refusals are limited by player and kind: a flooder's line does not hide another player's, and a
// second kind of the same player has its own. A leave lets the player's limits go, writing what
// they count.
TEST(HubQueues, RefusalsAreLimitedByPlayerAndKind) {
  ostrel_core::clock::ManualClock clock;
  HubInit init;
  // The hub gets the clock's address, so the clock is declared first and outlives it.
  init.clock = &clock;
  auto hub = make_hub(std::move(init));
  ostrel_core::test::LogCapture logs;
  // Held in an optional so that reset can end the slot in the middle of the test, which is the
  // player's leave; bob's slot lasts to the end.
  std::optional<PlayerSlot> ada(PlayerSlot::claim(hub, player(1), "ada"));
  auto bob = PlayerSlot::claim(hub, player(2), "bob");
  Queues& queues = queues_of(*hub);
  // The clock stands still, so all 50 rounds fall into one window: for each player and kind the
  // first refusal is written and the other 49 are only counted.
  for (int i = 0; i < 50; ++i) {
    queues.refused(player(1), "ada", "uses", "use refused");
    queues.refused(player(2), "bob", "uses", "use refused");
    queues.refused(player(1), "ada", "punches", "punch refused");
  }
  EXPECT_EQ(logs.containing("use refused").size(), 2u);
  // One line for ada's uses and one for her punches.
  EXPECT_EQ(logs.containing("player=\"ada\" uuid=\"" + player(1).short_form() + "\"").size(), 2u);
  EXPECT_EQ(logs.containing("punch refused").size(), 1u);
  ada.reset();  // leaves: what ada's limits counted is written
  EXPECT_EQ(logs.containing("49 more times in the last 10 s: use refused player=\"ada\"").size(), 1u);
  EXPECT_EQ(logs.containing("49 more times in the last 10 s: punch refused").size(), 1u);
  // Bob has not left and no time has passed, so his 49 are still only counted.
  EXPECT_EQ(logs.containing("more times in the last 10 s: use refused player=\"bob\"").size(), 0u);
}

// Merges alone fill the queue and a seed is then turned away, so both go into one queue with one
// bound of 4096, and no smaller share applies. Full differs from Refused in that a drain makes
// room again.
TEST(HubQueues, FullSeedQueueAnswersFullNotRefused) {
  auto hub = make_hub();
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(hub->queue_merge("o", {i, 0, 0}, 3, 1), plans::Queued::Queued);
  EXPECT_EQ(hub->queue_seed("o", seed::Whole{3, {}}), plans::Queued::Full);
  EXPECT_EQ(hub->queue_merge("o", {}, 3, 1), plans::Queued::Full);
}

// Every block write a mod or a stamp queues: refused for good outside the world's blocks
// -60000..=59999, kept just inside.
TEST(HubQueues, SeedsAndMergesOutsideTheWorldAreRefused) {
  auto hub = make_hub();
  // Each position is outside on one axis only: one past the top, one past the bottom, and the
  // largest int, where arithmetic done before the range check, such as times 3, would overflow.
  const BlockPos outside[] = {{60000, 0, 0}, {0, -60001, 0}, {0, 0, 2147483647}};
  for (const BlockPos at : outside) {
    EXPECT_EQ(hub->queue_seed("overworld", seed::Whole{3, at}), plans::Queued::Refused);
    EXPECT_EQ(hub->queue_seed("overworld", seed::Masked{3, at, 1}), plans::Queued::Refused);
    EXPECT_EQ(hub->queue_seed("overworld", seed::Merge{3, at, 1}), plans::Queued::Refused);
    EXPECT_EQ(hub->queue_merge("overworld", at, 3, 1), plans::Queued::Refused);
  }
  // Cells are counted three to a block, so 180000 / 3 is block 60000, one past the last.
  EXPECT_EQ(hub->queue_seed("overworld", seed::Cell{3, SubNodePos{180000, 0, 0}}), plans::Queued::Refused);
  EXPECT_TRUE(hub->drain_seeds().empty());
  EXPECT_EQ(hub->queue_seed("overworld", seed::Whole{3, {59999, -60000, 59999}}), plans::Queued::Queued);
  // 179999 / 3 rounds down to block 59999 and -180000 / 3 is block -60000, the outermost blocks
  // that still count.
  EXPECT_EQ(hub->queue_seed("overworld", seed::Cell{3, SubNodePos{179999, 0, -180000}}),
            plans::Queued::Queued);
  EXPECT_EQ(hub->queue_merge("overworld", {-60000, 0, 0}, 3, 1), plans::Queued::Queued);
  EXPECT_EQ(hub->drain_seeds().size(), 3u);
}

// An id has to match in full and in case: "m:jum" is only a prefix and "M:JUMP" is another id. The
// queue is empty at that point, so no bound plays a part.
TEST(HubQueues, UnknownActionIsRefusedEvenWithRoom) {
  auto hub = hub_with_action("m:jump");
  EXPECT_FALSE(hub->queue_action(player(1), "m:jum", true));
  EXPECT_FALSE(hub->queue_action(player(1), "M:JUMP", true));
  EXPECT_TRUE(hub->queue_action(player(1), "m:jump", true));
  auto drained = hub->drain_actions();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0], (ActionRequest{player(1), "m:jump", true}));
}

// Player 2, then 1, then 2 again: a drain that grouped records by player would put the third edit
// second. The three edits are of different kinds, so the last can be told by its type.
TEST(HubQueues, DrainsKeepArrivalOrderAcrossPlayers) {
  auto hub = make_hub();
  hub->queue_edit(player(2), proto::edit::Set{{1, 0, 0}, 1});
  hub->queue_edit(player(1), proto::edit::Cell{{2, 0, 0}, 2});
  hub->queue_edit(player(2), proto::edit::Partial{{3, 0, 0}, 3, 7});
  auto edits = hub->drain_edits();
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].player, player(2));
  EXPECT_EQ(edits[1].player, player(1));
  EXPECT_TRUE(std::holds_alternative<proto::edit::Partial>(edits[2].edit));
}

// The 27 lowest bits set, one for each cell of a block of 3 by 3 by 3.
constexpr std::uint32_t kFull = 0x7FFFFFF;
constexpr MaterialId kShaped = 10;     // whole, shape 0x1FF
constexpr MaterialId kFullWhole = 11;  // whole, all 27 cells
constexpr MaterialId kGround = 12;     // not whole

// A material is whole because it is listed here, with the mask as its shape; kGround is not
// listed, and so is treated as an ordinary one.
std::shared_ptr<Shared> hub_with_whole_materials() {
  HubInit init;
  init.whole_materials = {{kShaped, 0x1FF}, {kFullWhole, kFull}};
  return make_hub(std::move(init));
}

// The answer and the drained record are both compared, because a write may be changed on its way
// in: Whole of material 10 drains as Masked with 0x1FF, while 11, whose shape is all 27 cells,
// stays Whole. A mask must equal the shape exactly, so 0x0FF, one cell short of it, is refused.
TEST(HubSeeds, WholeMaterialRules) {
  const std::string one_cell =
      "a mod asked to write one cell of a whole material; a whole material is written as its own shape, with "
      "`set_block` (Sub-Node Contract §7.5) material=10";
  const std::string part =
      "a mod asked to write part of a whole material; a whole material is written as its own shape, with "
      "`set_block` (Sub-Node Contract §7.5) material=10";
  const std::string merge =
      "a mod asked to merge a whole material into a block; a whole material is written as its own shape, "
      "with "
      "`set_block` (Sub-Node Contract §7.5) material=10";
  struct Case {
    const char* name;
    Seed seed;
    plans::Queued answer;
    // Empty where the write is refused, which then must leave the queue empty too.
    std::optional<Seed> queued;  // what the tick drains
    std::string warn;            // the WARN line's end, or empty
  };
  // The one-cell case uses {12, 15, 18}, this block's coordinates times three, so it points at the
  // lowest cell of the same block.
  const BlockPos at{4, 5, 6};
  const Case cases[] = {
      {"whole of a shaped material becomes its shape", seed::Whole{kShaped, at}, plans::Queued::Queued,
       seed::Masked{kShaped, at, 0x1FF}, ""},
      {"whole of a full whole material stays whole", seed::Whole{kFullWhole, at}, plans::Queued::Queued,
       seed::Whole{kFullWhole, at}, ""},
      {"masked with exactly the shape", seed::Masked{kShaped, at, 0x1FF}, plans::Queued::Queued,
       seed::Masked{kShaped, at, 0x1FF}, ""},
      {"masked with another mask", seed::Masked{kShaped, at, 0x0FF}, plans::Queued::Refused, std::nullopt,
       part},
      {"one cell of a whole material", seed::Cell{kShaped, {12, 15, 18}}, plans::Queued::Refused,
       std::nullopt, one_cell},
      {"merge of a whole material", seed::Merge{kShaped, at, 1}, plans::Queued::Refused, std::nullopt, merge},
      {"ground is queued as it is", seed::Cell{kGround, {1, 2, 3}}, plans::Queued::Queued,
       seed::Cell{kGround, {1, 2, 3}}, ""},
      {"ground merge", seed::Merge{kGround, at, 0x10}, plans::Queued::Queued, seed::Merge{kGround, at, 0x10},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = hub_with_whole_materials();
    ostrel_core::test::LogCapture log;
    EXPECT_EQ(hub->queue_seed("overworld", c.seed), c.answer);
    auto drained = hub->drain_seeds();
    if (c.queued) {
      ASSERT_EQ(drained.size(), 1u);
      EXPECT_EQ(drained[0], (SeedRequest{"overworld", *c.queued}));
    } else {
      EXPECT_TRUE(drained.empty());
    }
    // Accepted writes must log nothing at all, also when they were turned into the shape.
    if (c.warn.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      // The match begins at the level, so whatever the line carries before it does not matter.
      EXPECT_NE(log.lines()[0].find(" WARN ostrel_server::transport::endpoint: " + c.warn), std::string::npos)
          << log.lines()[0];
    }
  }
}

// A mod writing into whole materials every tick for a minute: each refusal, by kind and
// material, is told once, then in at most one summary per 10 s.
TEST(HubSeeds, RefusalsRepeatedEveryTickAreLoggedThroughTheirLimits) {
  ostrel_core::clock::ManualClock clock;
  HubInit init;
  init.whole_materials = {{kShaped, 0x1FF}, {kFullWhole, kFull}};
  init.clock = &clock;
  auto hub = make_hub(std::move(init));
  ostrel_core::test::LogCapture log;
  // 1200 ticks of 50 ms each make the 60 s that the line counts below rest on.
  for (int tick = 0; tick < 20 * 60; ++tick) {
    EXPECT_EQ(hub->queue_seed("overworld", seed::Cell{kShaped, {}}), plans::Queued::Refused);
    EXPECT_EQ(hub->queue_merge("overworld", {}, kFullWhole, 1), plans::Queued::Refused);
    EXPECT_EQ(hub->queue_merge("overworld", {}, kShaped, 1), plans::Queued::Refused);
    // Has to run within the loop, as summaries are written only when this is called and one is
    // due.
    ostrel_core::log::write_due_summaries();
    clock.advance(std::chrono::milliseconds(50));
  }
  // The merge line is listed twice, once for each material, as each has its own limit; counted by
  // text alone the two would be added up.
  const struct {
    const char* line;
    const char* material;
  } refusals[] = {{"a mod asked to write one cell", "material=10"},
                  {"a mod asked to merge a whole material", "material=11"},
                  {"a mod asked to merge a whole material", "material=10"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.material);
    int lines = 0, first = 0;
    for (const auto& l : log.containing(r.line)) {
      if (l.find(r.material) == std::string::npos) continue;
      ++lines;
      // A first line has the message right after the level, while a summary puts its count of
      // repeats in between, so this match leaves summaries out.
      if (l.find(std::string(" WARN ostrel_server::transport::endpoint: ") + r.line) != std::string::npos)
        ++first;
    }
    EXPECT_EQ(first, 1);
    EXPECT_GE(lines, 2);
    // One first line and at most one summary for each of the six windows of 10 s in the minute
    // make 7.
    EXPECT_LE(lines, 7);
  }
}

// A material that fills all 27 cells is refused for a merge as well. An accepted queue_merge
// drains as the same seed::Merge record that queue_seed would queue.
TEST(HubSeeds, QueueMergeRefusesAWholeMaterialWithTheMergeLine) {
  auto hub = hub_with_whole_materials();
  ostrel_core::test::LogCapture log;
  EXPECT_EQ(hub->queue_merge("overworld", {}, kFullWhole, 1), plans::Queued::Refused);
  ASSERT_EQ(log.containing("a mod asked to merge a whole material into a block").size(), 1u);
  EXPECT_EQ(hub->queue_merge("overworld", {1, 1, 1}, kGround, 3), plans::Queued::Queued);
  EXPECT_EQ(hub->drain_seeds(),
            (std::vector<SeedRequest>{{"overworld", seed::Merge{kGround, {1, 1, 1}, 3}}}));
}

TEST(HubSeeds, IsWholeOnlyForWholeMaterials) {
  auto hub = hub_with_whole_materials();
  // The hub is used as a plans::EditQueue here, the interface on which is_whole is asked.
  plans::EditQueue& q = *hub;
  EXPECT_TRUE(q.is_whole(kShaped));
  EXPECT_TRUE(q.is_whole(kFullWhole));
  EXPECT_FALSE(q.is_whole(kGround));
  // A number that is not in the list gives false and no error.
  EXPECT_FALSE(q.is_whole(0));
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
