// What a mod makes that a client sends back, each at the longest a mod can make it, answered by a
// client of the built `server` program. The mod finds each length itself, as any mod could: the
// longest its making call does not refuse (a registration, a dialog checked for a player who is
// not there, a container, a stack). The client answers from what it was sent (the login's tables,
// the dialog, the container's view, its inventory), as a client would; it must stay connected,
// and the mod must hear the answer whole. One test per value a client echoes back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "inventory/stack.hpp"
#include "presentation/ui/limits.hpp"
#include "proto/client.hpp"
#include "script/api/media.hpp"
#include "support/ed25519.hpp"
#include "support/game_client.hpp"
#include "support/program.hpp"
#include "support/run.hpp"
#include "support/running.hpp"

namespace ostrel_server::test {
namespace {

namespace fs = std::filesystem;
namespace proto = ostrel_core::proto;
namespace cm = proto::client;
namespace de = proto::dialog_event;
namespace tree = ostrel_core::ui::tree;
using ostrel_core::coords::BlockPos;
using ostrel_core::test::TestKey;

// The mod `echo`. `longest` finds the longest length a making call takes (it takes every shorter
// one); the registrations are made at their longest that way, each accepted try registering one
// more. On a join the mod finds the longest dialog form, widget name, text input text, grid view,
// container name and stack detail, makes the container at the longest a grid can name and puts a
// stack in it, gives the player two blocks of the longest detail and shows the dialog; a chat
// line "show" shows it again. Every answer it hears is told to the player as a chat line with
// the lengths it got.
constexpr const char* kEchoMod = R"(
local MOD = game.mod_id
local FAR = 4096  -- past what any client answers with (512 bytes at most)
local NOBODY = string.rep("0", 64)  -- a player never online: the call checks what it is given
local function rep(c, n) return string.rep(c, n) end
local function longest(try)
  local lo, hi = 1, FAR
  while lo < hi do
    local mid = (lo + hi + 1) // 2
    if pcall(try, mid) then lo = mid else hi = mid - 1 end
  end
  return lo
end

local BRICK = game.register_block({ id = "brick" })
local ACTION = MOD .. ":" .. rep("a", longest(function(n) game.register_action({ id = rep("a", n) }) end))
local SETTING = MOD .. ":" .. rep("s", longest(function(n)
  game.register_setting({ id = rep("s", n), options = { "one", "two" } })
end))
local TOOL = MOD .. ":" .. rep("t", longest(function(n) game.register_tool({ id = rep("t", n) }) end))
local VIEW = MOD .. ":" .. rep("v", longest(function(n) game.register_view({ id = rep("v", n), slots = 3 }) end))

local function show_to(player, form, widget)
  game.show_dialog({ player = player, form = form, tree = widget })
end
local L = {}
local players = {}

local function dialog_of()
  local name = rep("n", L.name)
  return { type = "container", children = {
    { type = "button", name = name, text = "go" },
    { type = "checkbox", name = name, text = "on" },
    { type = "slider", name = name },
    { type = "dropdown", name = name, options = { "x", "y" } },
    { type = "text_input", name = name, initial = rep("i", L.initial) },
    { type = "shape_editor", name = name, material = BRICK },
    { type = "item_grid", view = L.container, columns = 3, count = 3 },
    { type = "item_slot", view = VIEW, index = 1 },
  } }
end

local function show(player)
  show_to(player, rep("f", L.form), dialog_of())
end

game.register_on_player_join(function(e)
  if L.form == nil then
    L.form = longest(function(n) show_to(NOBODY, rep("f", n), { type = "spacer" }) end)
    L.name = longest(function(n) show_to(NOBODY, "f", { type = "button", name = rep("n", n) }) end)
    L.initial = longest(function(n) show_to(NOBODY, "f", { type = "text_input", initial = rep("i", n) }) end)
    local view = longest(function(n) show_to(NOBODY, "f", { type = "item_grid", view = rep("c", n), count = 1 }) end)
    local made = longest(function(n) game.make_container(rep("c", n), 3) end)
    L.container = rep("c", math.min(view, made))
    game.make_container(L.container, 3)
    L.detail = longest(function(n) game.give(NOBODY, { material = BRICK, count = 1, detail = rep("d", n) }) end)
    game.container_give(L.container, { material = BRICK, count = 1 })
  end
  players[e.player] = {}
  game.open_container(L.container, e.player)
  game.give(e.player, { material = BRICK, count = 2, detail = rep("d", L.detail) })
  show(e.player)
end)

game.register_on_player_leave(function(e) players[e.player] = nil end)

local function tell(player, ...)
  local words = {}
  for i, v in ipairs({ ... }) do words[i] = tostring(v) end
  game.chat_to(player, table.concat(words, " "))
end

game.register_on_chat(function(e)
  if e.text == "show" then
    game.open_container(L.container, e.player)
    show(e.player)
  end
  return false
end)

game.register_on_dialog_event(function(e)
  tell(e.player, "heard", e.kind, "form", #e.form, "name", e.name and #e.name or 0, "view",
       e.view and #e.view or 0, "text", e.text and #e.text or 0)
  return true
end)

game.register_on_action(function(e) tell(e.player, "heard action", #e.id) end)

game.register_on_tick(function()
  for player, seen in pairs(players) do
    local setting = game.setting(player, SETTING)
    if setting ~= seen.setting then
      seen.setting = setting
      tell(player, "heard setting", #SETTING, setting)
    end
    local tool = game.get_tool(player)
    if tool ~= seen.tool then
      seen.tool = tool
      tell(player, "heard tool", tool and #tool or 0)
    end
  end
end)
)";

// The mod `hostile`, beside: every text field of every registration and of the runtime calls a
// player's join reaches, at its longest and again as bytes that are not UTF-8, then requests of
// 2 GiB. What is refused is counted; it tells the player how many of each came through, last.
constexpr const char* kHostileMod = R"(
local NOT_UTF8 = "\xff\xfe"
local BIG = 2 ^ 31
local made, refused = 0, 0
local function try(f, ...)
  if pcall(f, ...) then made = made + 1 else refused = refused + 1 end
end
local function rep(c, n) return string.rep(c, n) end
local function both(make)  -- the longest value a field takes, and bytes that are not UTF-8
  try(make, true)
  try(make, false)
end
local function text(long, n) return long and rep("x", n) or NOT_UTF8 end

local BLOCK = game.register_block({ id = "stone" })
both(function(long) game.register_block({ id = text(long, 2000), name = text(long, 4000), description = text(long, 4000),
                                            sounds = { step = text(long, 240) }, tags = { text(long, 200) } }) end)
both(function(long) game.register_item({ id = text(long, 2000) .. "i", name = text(long, 4000) }) end)
both(function(long) game.register_tool({ id = text(long, 23), name = text(long, 4000) }) end)
both(function(long) game.register_action({ id = text(long, 119), description = text(long, 4000),
                                             default_key = text(long, 64) }) end)
both(function(long) game.register_setting({ id = text(long, 119), name = text(long, 2000),
                                              description = text(long, 2000),
                                              options = { text(long, 1000), text(long, 1000) } }) end)
both(function(long) game.register_view({ id = text(long, 119), slots = 256 }) end)
both(function(long) game.bind_sound(text(long, 2000), text(long, 247)) end)
both(function(long) game.register_fluid({ id = text(long, 200), material = "hostile:stone" }) end)
try(game.set_main_slots, BIG)
try(game.set_slot_grain, BIG)
try(game.register_view, { id = "huge", slots = BIG })

game.register_on_player_join(function(e)
  local p = e.player
  both(function(long) game.show_dialog({ player = p, form = text(long, 119), tree = { type = "container", children = {
    { type = "button", name = text(long, 128), text = text(long, 1024), tooltip = text(long, 256) },
    { type = "text_input", name = text(long, 128), initial = text(long, 512), placeholder = text(long, 1024) },
    { type = "dropdown", name = text(long, 128), options = { text(long, 1024), text(long, 1024) } },
    { type = "item_grid", view = text(long, 128), count = 1024, columns = 32 },
  } } }) end)
  both(function(long) game.make_container(text(long, 128), 256) end)
  both(function(long) game.give(p, { material = BLOCK, count = 1, detail = text(long, 256) }) end)
  both(function(long) game.chat_to(p, text(long, 512)) end)
  both(function(long) game.set_hud(p, { [text(long, 32)] = text(long, 64) }) end)
  both(function(long) game.set_hover(p, { [BLOCK] = text(long, 256) }) end)
  both(function(long) game.spawn_entity({ pos = { x = 0.5, y = 2, z = 0.5 }, model = text(long, 256),
                                            nametag = text(long, 256) }) end)
  both(function(long) game.play_sound({ sound = text(long, 247), pos = { x = 0, y = 1, z = 0 } }) end)
  both(function(long) game.play_loop({ id = text(long, 247), sound = text(long, 247), everywhere = true }) end)
  both(function(long) game.plans.capture(text(long, 256), { x = 0, y = 0, z = 0 }, { x = 1, y = 1, z = 1 }) end)
  both(function(long) game.storage.set(text(long, 1000), text(long, 1000)) end)
  try(game.make_container, "huge", BIG)
  try(game.give, p, { material = BLOCK, count = BIG })
  try(game.emit_particles, { pos = { x = 0, y = 1, z = 0 }, count = BIG })
  game.chat_to(p, "hostile done: " .. made .. " made, " .. refused .. " refused")
  try(string.rep, "x", BIG)  -- past its budget: the mod is disabled here, after its report
end)
)";

constexpr std::chrono::seconds kWait = kPatience;

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_answers_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "mods" / "echo");
    fs::copy(fs::path(OSTREL_SOURCE_DIR) / "examples" / "mods" / "example", dir_ / "mods" / "example",
             fs::copy_options::recursive);
    std::ofstream(dir_ / "mods" / "echo" / "mod.toml")
        << "id = \"echo\"\nname = \"Echo\"\nversion = \"0.1.0\"\n";
    std::ofstream(dir_ / "mods" / "echo" / "init.lua") << kEchoMod;
    fs::create_directories(dir_ / "mods" / "hostile");
    std::ofstream(dir_ / "mods" / "hostile" / "mod.toml")
        << "id = \"hostile\"\nname = \"Hostile\"\nversion = \"0.1.0\"\n";
    std::ofstream(dir_ / "mods" / "hostile" / "init.lua") << kHostileMod;
    std::ofstream(dir_ / "server.toml")
        << "bind_addr = \"127.0.0.1:0\"\nworld_path = \"world\"\nseed = 7\nmax_players = 4\n"
        << "mods_path = \"mods\"\nview_distance = 2\nvertical_view_distance = 1\n";
    server_ = std::make_unique<Program>(std::vector<std::string>{"--config", "server.toml"}, dir_);
    const Running running = wait_running(*server_);
    auto c = run_sync(
        io_, GameClient::join(io_.get_executor(), endpoint_of(running.local_addr),
                              fingerprint_of(running.fingerprint), TestKey::from_seed(1), "ada", {}));
    ASSERT_TRUE(c.has_value()) << c.error() << "\n" << server_->out();
    client_ = *c;
    ASSERT_TRUE(wait_until([&] { return !client_->dialogs.empty(); })) << "no dialog";
    form_ = client_->dialogs.begin()->first;
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  template <class F>
  bool wait_until(F cond) {
    return eventually(
               io_, [&] { return cond() || !client_->open(); }, kWait) &&
           client_->open();
  }

  void send(proto::ClientMessage m) {
    auto r = run_sync(io_, client_->send(std::move(m)));
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Whether the mod told the player `line` (what it heard) since the `from`th chat line.
  bool told(const std::string& line, std::size_t from = 0) {
    const bool got = wait_until([&] {
      return std::any_of(client_->chat.begin() + static_cast<std::ptrdiff_t>(from), client_->chat.end(),
                         [&](const auto& c) { return c.text == line; });
    });
    if (!got) {
      ADD_FAILURE() << "not told `" << line << "`; " << (client_->open() ? "told instead:" : "cut off: ")
                    << client_->ended.value_or("") << said();
    }
    return got;
  }
  // Sends `m`; whether the mod then told the player `line`, what it heard of it.
  bool answer(proto::ClientMessage m, const std::string& line) {
    const std::size_t before = client_->chat.size();
    send(std::move(m));
    return told(line, before);
  }
  std::string said() const {
    std::string out;
    for (const auto& c : client_->chat) out += "\n  " + c.text.substr(0, 200);
    return out;
  }

  const tree::Tree& dialog() const { return client_->dialogs.at(form_); }
  // The first widget of `W` in the dialog the client was sent.
  template <class W>
  const tree::Node& widget() const {
    const auto& nodes = dialog().nodes;
    const auto it = std::find_if(nodes.begin(), nodes.end(),
                                 [](const tree::Node& n) { return std::holds_alternative<W>(n.widget); });
    EXPECT_NE(it, nodes.end());
    return *it;
  }
  std::string heard(const char* kind, std::size_t name, std::size_t view = 0, std::size_t text = 0) const {
    return fmt::format("heard {} form {} name {} view {} text {}", kind, form_.size(), name, view, text);
  }

  fs::path dir_;
  asio::io_context io_;
  std::unique_ptr<Program> server_;
  std::shared_ptr<GameClient> client_;
  std::string form_;
};

// Beside the mod that makes every text at its longest and as bytes that are not UTF-8, and asks
// for 2 GiB, the player was served whatever it made, and is still connected.
TEST_F(Answers, AHostileModBesideCutsNobodyOff) {
  ASSERT_TRUE(wait_until([&] {
    return std::any_of(client_->chat.begin(), client_->chat.end(),
                       [](const auto& c) { return c.text.starts_with("hostile done: "); });
  })) << client_->ended.value_or("")
      << said();
  // Each of the 8 registrations and 11 runtime calls made its longest and refused its bytes
  // that are not UTF-8; the 2 GiB requests were refused, but for emit_particles, which clamps.
  EXPECT_TRUE(told("hostile done: 20 made, 24 refused")) << said();
  EXPECT_TRUE(client_->open());
}

// The dialog's form at its longest: every event names it, a close too.
TEST_F(Answers, TheLongestFormIsClosedByName) {
  EXPECT_EQ(form_.size(), ostrel_core::ui::limits::kMaxFormBytes);
  EXPECT_TRUE(answer(cm::DialogEvent{form_, de::Closed{}}, heard("closed", 0)));
  EXPECT_TRUE(client_->open());
}

// A widget's name at its longest, sent back by every event that carries one.
TEST_F(Answers, TheLongestWidgetNameComesBackInEveryEvent) {
  const std::string name = widget<tree::Button>().name;
  EXPECT_EQ(name.size(), ostrel_core::ui::limits::kMaxAnswerNameBytes);
  const std::pair<const char*, proto::DialogEvent> events[] = {
      {"pressed", de::Pressed{name, proto::PressClick::Left}},
      {"toggled", de::Toggled{name, true}},
      {"slid", de::Slid{name, 40}},
      {"chose", de::Chose{name, 1}},
      {"chiselled", de::Chiselled{name, {}, 0x1FF}},
  };
  for (const auto& [kind, event] : events) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(answer(cm::DialogEvent{form_, event}, heard(kind, name.size())));
  }
  EXPECT_TRUE(client_->open());
}

// A text input's text at its longest, submitted unchanged.
TEST_F(Answers, ThePrefilledTextIsSubmittedAsItStands) {
  const auto& node = widget<tree::TextInput>();
  const std::string& initial = std::get<tree::TextInput>(node.widget).initial;
  EXPECT_EQ(initial.size(), ostrel_core::ui::limits::kMaxAnswerTextBytes);
  EXPECT_TRUE(answer(cm::DialogEvent{form_, de::Submitted{node.name, initial}},
                     heard("submitted", node.name.size(), 0, initial.size())));
  EXPECT_TRUE(client_->open());
}

// A container's name at its longest a grid can name: its holder is sent its view under that
// name, so the grid finds it, and a click there takes its stack.
TEST_F(Answers, TheLongestContainersGridIsClicked) {
  const std::string view = std::get<tree::ItemGrid>(widget<tree::ItemGrid>().widget).view;
  EXPECT_EQ(view.size(), ostrel_core::script::media::kMaxViewIdBytes);
  ASSERT_TRUE(wait_until([&] { return client_->views.contains(view); }))
      << "no view sent under the grid's name";
  EXPECT_TRUE(answer(cm::DialogEvent{form_, de::Clicked{view, 0, proto::SlotClick::Left}},
                     heard("clicked", 0, view.size())));
  EXPECT_TRUE(wait_until([&] { return client_->views.at(view).held.has_value(); })) << "nothing picked up";
}

// A registered view's id at its longest, clicked in an item slot.
TEST_F(Answers, TheLongestRegisteredViewIsClicked) {
  const std::string view = std::get<tree::ItemSlot>(widget<tree::ItemSlot>().widget).view;
  EXPECT_EQ(view.size(), ostrel_core::script::media::kMaxViewIdBytes);
  EXPECT_TRUE(client_->views.contains(view));
  EXPECT_TRUE(answer(cm::DialogEvent{form_, de::Clicked{view, 0, proto::SlotClick::Left}},
                     heard("clicked", 0, view.size())));
  EXPECT_TRUE(client_->open());
}

// The longest action id the login's table offers, pressed.
TEST_F(Answers, TheLongestActionIsPressed) {
  ASSERT_FALSE(client_->actions.empty());
  const auto& longest =
      *std::max_element(client_->actions.begin(), client_->actions.end(),
                        [](const auto& a, const auto& b) { return a.id.size() < b.id.size(); });
  EXPECT_EQ(longest.id.size(), ostrel_core::ui::limits::kMaxAnswerNameBytes);
  EXPECT_TRUE(answer(cm::Action{longest.id, true}, fmt::format("heard action {}", longest.id.size())));
  EXPECT_TRUE(client_->open());
}

// The longest setting id the login's table offers, answered.
TEST_F(Answers, TheLongestSettingIsAnswered) {
  ASSERT_FALSE(client_->settings.empty());
  const auto& longest =
      *std::max_element(client_->settings.begin(), client_->settings.end(),
                        [](const auto& a, const auto& b) { return a.id.size() < b.id.size(); });
  EXPECT_EQ(longest.id.size(), ostrel_core::ui::limits::kMaxAnswerNameBytes);
  ASSERT_TRUE(told(fmt::format("heard setting {} one", longest.id.size())));  // its default, at the join
  EXPECT_TRUE(answer(cm::SetSetting{longest.id, 1}, fmt::format("heard setting {} two", longest.id.size())));
  EXPECT_TRUE(client_->open());
}

// The longest tool id the login's table offers, selected.
TEST_F(Answers, TheLongestToolIsSelected) {
  ASSERT_FALSE(client_->tools.empty());
  const auto& longest =
      *std::max_element(client_->tools.begin(), client_->tools.end(),
                        [](const auto& a, const auto& b) { return a.id.size() < b.id.size(); });
  EXPECT_EQ(longest.id.size(), proto::kMaxToolBytes);
  EXPECT_TRUE(answer(cm::SelectTool{longest.id}, fmt::format("heard tool {}", longest.id.size())));
  EXPECT_TRUE(client_->open());
}

// A stack of the longest detail, placed: the detail comes back in the placement.
TEST_F(Answers, AStackOfTheLongestDetailIsPlaced) {
  ASSERT_TRUE(wait_until([&] {
    return std::any_of(client_->inventory.begin(), client_->inventory.end(),
                       [](const auto& s) { return s.detail.has_value(); });
  }));
  const auto stack = *std::find_if(client_->inventory.begin(), client_->inventory.end(),
                                   [](const auto& s) { return s.detail.has_value(); });
  EXPECT_EQ(stack.detail->size(), ostrel_core::inventory::kMaxDetailBytes);
  const std::uint64_t before = client_->units_of(stack.material);
  const BlockPos at{-2, 1, -2};
  send(cm::Place{.target = at.sub_node({1, 1, 1}),
                 .material = stack.material,
                 .occupancy = proto::kFullMask,
                 .detail = stack.detail});
  EXPECT_TRUE(wait_until([&] { return client_->units_of(stack.material) == before - 27; }))
      << "units " << client_->units_of(stack.material) << " of " << before;
}

}  // namespace
}  // namespace ostrel_server::test
