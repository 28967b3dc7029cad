// Screens: dialogs, closes and hover lines as one player receives them, the record of open
// dialogs, and the dialog functions of a mod reaching it.

#include "services/screens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/parts.hpp"
#include "proto/server.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "support/hub_fixture.hpp"
#include "support/mod_env.hpp"
#include "support/script_engine.hpp"

namespace ostrel_server::handle {
namespace {

namespace server = ostrel_core::proto::server;
namespace tree = ostrel_core::ui::tree;
using ostrel_core::identity::PlayerUuid;
using ostrel_core::proto::Frame;
using ostrel_core::ui::host::ShowRequest;
using test::player;
using transport::endpoint::kSpawn;

// The text form in which dialog requests name a player: two digits for each byte, 64 in all.
std::string hex(const PlayerUuid& p) { return ostrel_core::text::hex_bytes(p.bytes); }
std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using Sent = std::vector<std::vector<std::uint8_t>>;

std::vector<std::uint8_t> bytes(const Frame& f) { return {f.payload().begin(), f.payload().end()}; }
// For messages that are not yet encoded. A Frame matches the plain overload above better, so the
// call inside goes there and does not recurse.
template <class M>
std::vector<std::uint8_t> bytes(const M& m) {
  return bytes(ostrel_core::proto::encode(m));
}

tree::Tree label(std::string text) {
  tree::Tree t;
  // A leaf has no children, but its first_child still points one past the nodes, here 1 in a tree
  // of one node.
  t.nodes.push_back(tree::Node{.widget = tree::Label{std::move(text)}, .first_child = 1});
  return t;
}

// The mod is "m" whatever the form's prefix, so a test can tell the recorded owner apart from the
// namespace in the form.
ShowRequest request(std::string player, std::string form, bool update = false) {
  return ShowRequest{.player = std::move(player),
                     .form = std::move(form),
                     .tree = label("hi"),
                     .update = update,
                     .mod = "m"};
}

// Players 1 to 4 online.
struct ScreensFixture {
  std::shared_ptr<transport::endpoint::Shared> hub;
  std::shared_ptr<Screens> screens;
  // Entry n - 1 belongs to player n. The entries are optional so that a test can reset one, which
  // makes that player leave.
  std::vector<std::optional<transport::endpoint::PlayerSlot>> slots;
  explicit ScreensFixture(transport::endpoint::HubInit init = {})
      : hub(test::make_hub(std::move(init))), screens(std::make_shared<Screens>(hub)) {
    for (std::uint8_t n = 1; n <= 4; ++n) {
      slots.emplace_back(transport::endpoint::PlayerSlot::claim(hub, player(n), fmt::format("p{}", n)));
    }
  }
  // Takes what waits, so a call whose result is ignored serves to clear the queue before the next
  // step.
  std::vector<std::vector<std::uint8_t>> sent(const PlayerUuid& p) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& f : hub->take_entity_messages(p)) out.push_back(bytes(f));
    return out;
  }
};

TEST(Screens, AShowGoesOutAsOneMessageThenThePlayersViews) {
  transport::endpoint::HubInit init;
  init.views = {{"m:bag", 2}};
  ScreensFixture f(std::move(init));
  // Without an inventory there might be no views to send after the dialog; the check on views
  // below makes sure there are some.
  f.hub->ensure_inventory(player(1));
  const auto views = f.hub->view_updates(player(1));
  ASSERT_FALSE(views.empty());

  auto vm = ostrel_core::test::make_engine();
  ASSERT_TRUE(ostrel_core::test::load(vm, "m", ""));
  vm.set_dialog_access(f.screens);
  // An empty result means the script ran without an error, so the assert inside it held. The mod
  // gives the bare form name, and it is recorded with its namespace, as m:chest.
  EXPECT_EQ(
      ostrel_core::test::run_in(
          vm, "m",
          fmt::format("assert(game.show_dialog({{ player = '{}', form = 'chest', tree = {{ type = 'label', "
                      "text = 'hi' }}, compact = true }}) == true)",
                      hex(player(1)))),
      "");
  const auto sent = f.sent(player(1));
  ASSERT_EQ(sent.size(), 1 + views.size());
  // Written out as fixed bytes instead of calling the encoder, so a change in the wire layout
  // fails here. Elsewhere in these tests both sides go through the encoder and would change
  // together.
  std::vector<std::uint8_t> want = {0x1C, 0x07, 0x6D, 0x3A, 0x63, 0x68, 0x65,
                                    0x73, 0x74, 0x01, 0x01, 0x02, 0x68, 0x69};
  want.insert(want.end(), 11, 0x00);
  want.insert(want.end(), {0x01, 0x00, 0x01});
  EXPECT_EQ(sent[0], want);
  // The views come after the dialog, in the order the hub lists them.
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(sent[1 + i], bytes(views[i]));
  EXPECT_EQ(f.screens->owner(player(1), "m:chest"), "m");

  // Refused before anything is sent: another namespace, a player id of 63 digits.
  EXPECT_EQ(
      ostrel_core::test::run_in(
          vm, "m",
          fmt::format(
              "game.show_dialog({{ player = '{}', form = 'other:chest', tree = {{ type = 'label' }} }})",
              hex(player(1)))),
      "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace");
  // A malformed player id answers false and the script runs on, whereas a foreign namespace raises
  // an error in the script.
  EXPECT_EQ(
      ostrel_core::test::run_in(
          vm, "m",
          fmt::format(
              "assert(game.show_dialog({{ player = '{}', form = 'chest', tree = {{ type = 'label' }} }}) "
              "== false)",
              hex(player(1)).substr(1))),
      "");
  EXPECT_TRUE(f.sent(player(1)).empty());
}

TEST(Screens, TheRecordIsKeyedByTheParsedPlayer) {
  ScreensFixture f;
  // Shown with upper-case digits, closed by the lower-case id the tick uses.
  EXPECT_TRUE(f.screens->show(request(upper(hex(player(1))), "m:chest")));
  EXPECT_EQ(f.screens->owner(player(1), "m:chest"), "m");
  EXPECT_EQ(f.screens->owner(player(1), "m:other"), std::nullopt);
  // Clears the shown dialog, so the comparison below sees the closes alone.
  f.sent(player(1));
  EXPECT_TRUE(f.screens->close(hex(player(1)), "m:chest"));
  // The second close finds no record and answers false, yet its message still goes out, which is
  // why two equal closes are expected.
  EXPECT_FALSE(f.screens->close(hex(player(1)), "m:chest"));
  const auto closed = bytes(server::CloseDialog{"m:chest"});
  EXPECT_EQ(f.sent(player(1)), (Sent{closed, closed}));
  EXPECT_EQ(f.screens->owner(player(1), "m:chest"), std::nullopt);

  // An update of a dialog never shown is sent and recorded; invalid ids send nothing.
  EXPECT_TRUE(f.screens->show(request(hex(player(1)), "m:form", true)));
  EXPECT_EQ(f.sent(player(1)), (Sent{bytes(server::UpdateDialog{"m:form", label("hi"), 0})}));
  EXPECT_EQ(f.screens->owner(player(1), "m:form"), "m");
  EXPECT_FALSE(f.screens->close("not a player", "m:form"));
  EXPECT_FALSE(f.screens->show(request("", "m:form")));
  // Cutting two digits leaves 62, an even number but too short for an id.
  EXPECT_FALSE(f.screens->set_hover(hex(player(1)).substr(2), {}));
  EXPECT_TRUE(f.sent(player(1)).empty());
  // The refused calls, one of them a close for this very form, left the record alone.
  EXPECT_EQ(f.screens->owner(player(1), "m:form"), "m");
}

TEST(Screens, ALeavingPlayersRecordsAreForgottenAlone) {
  ScreensFixture f;
  for (const char* form : {"m:a", "m:b", "n:c"}) {
    // The form n:c is shown by mod "m" and is recorded under "m": the owner comes from the
    // request, not from the form's prefix.
    EXPECT_TRUE(f.screens->show(request(hex(player(1)), form)));
    EXPECT_TRUE(f.screens->show(request(hex(player(2)), form)));
  }
  f.screens->forget_player(player(1));
  for (const char* form : {"m:a", "m:b", "n:c"}) {
    EXPECT_EQ(f.screens->owner(player(1), form), std::nullopt) << form;
    EXPECT_EQ(f.screens->owner(player(2), form), "m") << form;
  }
  // Player 1 is still online here; the close answers false because the record is gone.
  EXPECT_FALSE(f.screens->close(hex(player(1)), "m:a"));
  EXPECT_TRUE(f.screens->close(hex(player(2)), "m:a"));
}

TEST(Screens, AShowTheQueueRefusesIsNotRecorded) {
  ScreensFixture f;
  for (std::size_t i = 0; i < transport::endpoint::kMaxSingleMessages; ++i) {
    // A false result means the message was queued, as the full count taken further down confirms.
    ASSERT_FALSE(f.hub->push_entity_message(player(1), server::CloseDialog{"x"}));
  }
  EXPECT_FALSE(f.screens->show(request(hex(player(1)), "m:chest")));
  EXPECT_EQ(f.screens->owner(player(1), "m:chest"), std::nullopt);
  // Hover lines wait in the same queue as dialogs, so they are refused too.
  EXPECT_FALSE(f.screens->set_hover(hex(player(1)), {{2, "x"}}));
  const auto sent = f.sent(player(1));
  EXPECT_EQ(sent.size(), transport::endpoint::kMaxSingleMessages);
  // The last message is still one of the fillers: the refused ones neither joined the queue nor
  // pushed an older one out.
  EXPECT_EQ(sent.back(), bytes(server::CloseDialog{"x"}));
  // With room again it goes out.
  EXPECT_TRUE(f.screens->show(request(hex(player(1)), "m:chest")));
  EXPECT_EQ(f.screens->owner(player(1), "m:chest"), "m");
}

TEST(Screens, MaterialsLeaveInTheWorldsIds) {
  transport::endpoint::HubInit init;
  init.material_map = ostrel_core::persist::idmap::MaterialMap{};
  // The index is the id used inside the server and the entry is the world's id. So 5 becomes 40,
  // while 6 is unmapped and 70 lies past the end of the table; both of those are sent as 1.
  init.material_map.forward = {0, 1, 2, 3, 4, 40, ostrel_core::persist::idmap::kUnmapped};
  ScreensFixture f(std::move(init));
  ShowRequest r = request(hex(player(1)), "m:shape");
  std::vector<std::uint16_t> cells(27, 0);
  cells[0] = 5;
  cells[1] = 6;
  cells[2] = 70;
  r.tree = tree::Tree{};
  // The root's two children follow it at 1 and 2, and both leaves point to 3, one past the last
  // node.
  r.tree.nodes.push_back(tree::Node{.widget = tree::Container{}, .first_child = 1, .child_count = 2});
  r.tree.nodes.push_back(tree::Node{.widget = tree::ShapeEditor{0x7, 5, cells}, .first_child = 3});
  r.tree.nodes.push_back(tree::Node{.widget = tree::ShapeEditor{0x7FFFFFF, 6, {}}, .first_child = 3});
  EXPECT_TRUE(f.screens->show(r));
  // Copied from the request, so everything except the two editors, including the tree's shape,
  // must come out unchanged.
  tree::Tree want = r.tree;
  std::vector<std::uint16_t> world_cells(27, 0);
  world_cells[0] = 40;
  world_cells[1] = 1;
  world_cells[2] = 1;
  // The editor's own material is translated as well as its cells, 5 to 40 here and 6 to 1 in the
  // next; the first field stays as it was.
  want.nodes[1].widget = tree::ShapeEditor{0x7, 40, world_cells};
  want.nodes[2].widget = tree::ShapeEditor{0x7FFFFFF, 1, {}};
  EXPECT_EQ(f.sent(player(1)), (Sent{bytes(server::ShowDialog{"m:shape", want, 0})}));

  EXPECT_TRUE(f.screens->set_hover(hex(player(1)), {{5, "five"}, {6, "six"}}));
  // An empty set is not skipped: it goes out as a message with no lines.
  EXPECT_TRUE(f.screens->set_hover(hex(player(1)), {}));
  EXPECT_EQ(f.sent(player(1)),
            (Sent{bytes(server::SetHover{{{40, "five"}, {1, "six"}}}), bytes(server::SetHover{})}));
}

// A mod aiming dialogs and hover lines at players who are not online: every call answers false,
// nothing is queued or recorded, and the hub holds no outbox for any of them.
TEST(Screens, PlayersNotOnlineGetNothingAndNothingIsKept) {
  ScreensFixture f;
  f.slots[3].reset();                    // player 4 left
  // No slot is claimed, so the player is known to the hub without being online.
  f.hub->add_player(player(5), kSpawn);  // a record, but no connection
  auto vm = ostrel_core::test::make_engine();
  ASSERT_TRUE(ostrel_core::test::load(vm, "m", ""));
  vm.set_dialog_access(f.screens);
  // The baseline for the checks below: refused calls must not leave an outbox behind, however many
  // ids are tried.
  const std::size_t outboxes = outboxes_of(*f.hub).outbox_count();
  ASSERT_EQ(outboxes, 4u);  // players 1 to 3 and the record of 5
  // 200 dialogs of 900 labels each to made-up ids, then updates, hovers and closes.
  const std::string flood = R"(
    local labels = { type = 'container', direction = 'column', children = {} }
    for i = 1, 900 do labels.children[i] = { type = 'label', text = string.rep('x', 40) } end
    for i = 1, 200 do
      local id = string.format('%064x', 1000 + i)
      assert(game.show_dialog({ player = id, form = 'big', tree = labels }) == false)
      assert(game.update_dialog({ player = id, form = 'big', tree = labels }) == false)
      assert(game.set_hover(id, { [1] = 'stone' }) == false)
      assert(game.close_dialog({ player = id, form = 'big' }) == false)
    end
  )";
  EXPECT_EQ(ostrel_core::test::run_in(vm, "m", flood), "");
  EXPECT_EQ(outboxes_of(*f.hub).outbox_count(), outboxes);
  EXPECT_EQ(f.screens->open_count(), 0u);

  // The player who left and the one with a record but no connection are refused alike.
  for (std::uint8_t n : {4, 5}) {
    SCOPED_TRACE(static_cast<int>(n));
    EXPECT_FALSE(f.screens->show(request(hex(player(n)), "m:chest")));
    EXPECT_FALSE(f.screens->show(request(hex(player(n)), "m:chest", true)));
    EXPECT_FALSE(f.screens->set_hover(hex(player(n)), {{2, "x"}}));
    EXPECT_FALSE(f.screens->close(hex(player(n)), "m:chest"));
    EXPECT_EQ(f.screens->owner(player(n), "m:chest"), std::nullopt);
    EXPECT_TRUE(f.sent(player(n)).empty());
  }
  // Looking into the queues of players 4 and 5 did not create an outbox either.
  EXPECT_EQ(outboxes_of(*f.hub).outbox_count(), outboxes);
  EXPECT_EQ(f.screens->open_count(), 0u);

  // Someone online still gets them.
  EXPECT_TRUE(f.screens->show(request(hex(player(1)), "m:chest")));
  // The first record in this test, so the zeros above came from refusals and not from a count that
  // stays at zero.
  EXPECT_EQ(f.screens->open_count(), 1u);
}

// What a player left behind: the records of players gone are dropped, those of players present
// stay; a player who closed a dialog while going is answered false.
TEST(Screens, RecordsOfPlayersNoLongerPresentAreForgotten) {
  ScreensFixture f;
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_TRUE(f.screens->show(request(hex(player(n)), "m:a")));
  EXPECT_TRUE(f.screens->show(request(hex(player(1)), "m:b")));
  f.slots[1].reset();  // player 2 goes before the tick notices
  // Takes the players to keep, not those to drop, so a departure nobody reported is cleaned up
  // too.
  f.screens->forget_all_but({player(1), player(3)});
  // Four records were made, two of them for player 1; dropping player 2's leaves three.
  EXPECT_EQ(f.screens->open_count(), 3u);
  EXPECT_EQ(f.screens->owner(player(2), "m:a"), std::nullopt);
  EXPECT_EQ(f.screens->owner(player(1), "m:b"), "m");
  EXPECT_EQ(f.screens->owner(player(3), "m:a"), "m");
}

TEST(ScreensStress, ShowsClosesAndLeaversFromSeveralThreads) {
  ScreensFixture f;
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (std::uint8_t t = 1; t <= 4; ++t) {
    // The number is copied because the loop variable changes and ends while the thread runs; each
    // thread works on its own player.
    threads.emplace_back([&, t] {
      const std::string id = hex(player(t));
      for (int i = 0; i < kRounds; ++i) {
        const std::string form = fmt::format("m:{}", i % 8);
        f.screens->show(request(id, form));
        f.screens->owner(player(t), form);
        // Rounds divisible by 3 close what they just showed. Form m:6 is shown and closed in round
        // 390, then shown again in 398, which is not divisible by 3.
        if (i % 3 == 0) f.screens->close(id, form);
        if (i % 50 == 0) f.screens->forget_player(player(t));
        // Emptying the queue each round matters for the last check: a full queue refuses a show,
        // and a refused show is not recorded.
        f.hub->take_entity_messages(player(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Form m:6 was last shown in round 398, after the last forget (350), and not closed.
  for (std::uint8_t t = 1; t <= 4; ++t) EXPECT_EQ(f.screens->owner(player(t), "m:6"), "m");
}

}  // namespace
}  // namespace ostrel_server::handle
