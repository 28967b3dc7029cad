/*
 * Checks the inventory model: named views of slots plus one stack held in the hand, and the clicks
 * that move units between them. Most cases live in a table whose entries build a Slots, act on it
 * and describe the answers and the resulting state as one string. The rules that recur are that
 * loose material moves by units, items move whole, and a slot takes up to 2430 units from
 * insertions while some clicks may go beyond that. Separate tests cover the growth of views, the
 * default views and View used on its own. A long run of random clicks then checks that the total
 * number of units never changes.
 */
#include "inventory/slots.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace ostrel_core::inventory::slots {
namespace {

constexpr MaterialId kStone = 2;  // loose material
constexpr MaterialId kGem = 5;    // registered as an item
constexpr std::string_view kMain = kMainView;

Stack stack(MaterialId m, std::uint32_t units) { return Stack{m, units, {}, {}, {}}; }

// Builds a cut whose cells alternate between materials 4 and 3. It moves in items of 27 units, and
// show() prints it as cut3. The unit count need not be a whole number of items, as several(1) and
// several(40) below rely on.
Stack several(std::uint32_t units) {
  Cells cells{};
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i % 2 ? 3 : 4;
  return *Stack::of_cells(cells, units);
}

// Leaving out `main` gives the unfixed main view of 28 slots, which may grow, while a number fixes
// its size. The 99 in the definition of player:main has no effect.
Slots player(std::optional<std::size_t> main = std::nullopt) {
  const ViewDef defs[] = {{"mod:bag", 4}, {"player:main", 99}};
  Slots s = Slots::for_player_sized(main, defs);
  s.set_items({kGem});
  return s;
}

std::string show(const std::optional<Stack>& s) {
  if (!s) return "-";
  return fmt::format("{}{}x{}", s->cells ? "cut" : "", s->material, s->units);
}

// "0:2x4860 3:5x27 | held -": the occupied slots of a view and the hand.
std::string render(const Slots& s, std::string_view view = kMain) {
  // A view that does not exist gives a null pointer and renders as the hand alone.
  std::string out;
  const View* v = s.find(view);
  for (std::size_t i = 0; v && i < v->slots.size(); ++i) {
    if (v->slots[i]) out += fmt::format("{}:{} ", i, show(v->slots[i]));
  }
  return out + "| held " + show(s.held());
}

// The setup is a function so that the Slots is built inside the test and not while the table is
// initialised. Whatever act returns must equal `want` to the last space.
struct Edge {
  const char* name;
  std::function<Slots()> setup;
  std::function<std::string(Slots&)> act;  // the answers, then render()
  const char* want;
};

Slots with(std::optional<std::size_t> main, std::initializer_list<std::pair<std::size_t, Stack>> slots,
           std::optional<Stack> held = std::nullopt) {
  Slots s = player(main);
  // Writes straight into the slots, past the rules for inserting, so a case can start from a stack
  // above the capacity. The index must lie inside the view.
  for (const auto& [i, st] : slots) s.find(kMain)->slots[i] = st;
  s.held() = held;
  return s;
}

std::string b(bool v) { return v ? "true" : "false"; }

// Builds a text left to right: each operand is evaluated after the ones before it, so an
// answer can be followed by the state it left.
struct Say {
  // The left-to-right order holds for << but not for +. Two calls that change the slots must
  // therefore not be joined by a plus, or their answers and the rendered state could come in
  // either order.
  std::string text;
  Say& operator<<(const std::string& v) {
    text += v;
    return *this;
  }
  operator std::string() const { return text; }
};

const Edge kEdges[] = {
    {"left click merges past the capacity",
     [] {
       // 2430 and 2430 become 4860 in a single slot, because a click merges without regard to the
       // capacity.
       return with({}, {{0, stack(kStone, 2430)}}, stack(kStone, 2430));
     },
     [](Slots& s) { return Say{} << b(s.left_click(kMain, 0)) << " " << render(s); },
     "true 0:2x4860 | held -"},
    {"insert_within spills at the capacity instead",
     [] {
       return with({}, {{0, stack(kStone, 2430)}});
     },
     [](Slots& s) { return Say{} << show(s.insert_within(kMain, stack(kStone, 2430))) << " " << render(s); },
     "- 0:2x2430 1:2x2430 | held -"},
    {"left click swaps unlike stacks",
     [] {
       return with({}, {{0, stack(kStone, 7)}}, stack(kGem, 27));
     },
     [](Slots& s) { return Say{} << b(s.left_click(kMain, 0)) << " " << render(s); },
     "true 0:5x27 | held 2x7"},
    {"left click on nothing", [] { return with({}, {}); },
     [](Slots& s) { return Say{} << b(s.left_click(kMain, 0)) << " " << render(s); }, "false | held -"},
    {"right click takes the larger half, then puts one unit back",
     [] {
       // With an empty hand, 5 units split into 3 for the hand and 2 for the slot. With a full
       // hand the same gesture puts down one unit, at grain 1.
       return with({}, {{0, stack(kStone, 5)}});
     },
     [](Slots& s) {
       const bool a = s.split_or_place(kMain, 0, false);
       const std::string mid = render(s);
       return Say{} << b(a) << " " << mid << " / " << b(s.split_or_place(kMain, 1, false)) << " "
                    << render(s);
     },
     "true 0:2x2 | held 2x3 / true 0:2x2 1:2x1 | held 2x2"},
    {"right click on three items",
     [] {
       // 81 units are three items, so the hand gets two of them (54) and the slot keeps one.
       return with({}, {{0, stack(kGem, 81)}});
     },
     [](Slots& s) { return Say{} << b(s.split_or_place(kMain, 0, false)) << " " << render(s); },
     "true 0:5x27 | held 5x54"},
    {"right click with slot grain 27",
     [] {
       // The hand gets two grains of 27. The slot keeps 46, one grain and the 19 units that do not
       // fill another.
       Slots s = with({}, {{0, stack(kStone, 100)}});
       s.set_grain(27);
       return s;
     },
     [](Slots& s) { return Say{} << b(s.split_or_place(kMain, 0, false)) << " " << render(s); },
     "true 0:2x46 | held 2x54"},
    {"unit gesture moves one unit despite the grain",
     [] {
       // The third argument of split_or_place asks for a single unit, so grain 27 is ignored and
       // 99 stay in the hand.
       Slots s = with({}, {}, stack(kStone, 100));
       s.set_grain(27);
       return s;
     },
     [](Slots& s) { return Say{} << b(s.split_or_place(kMain, 4, true)) << " " << render(s); },
     "true 4:2x1 | held 2x99"},
    {"right click holding a stack onto an unlike one",
     [] {
       // The answer is true although neither stack moves, so it cannot be read as a sign that
       // something changed.
       return with({}, {{0, stack(kStone, 10)}}, stack(kGem, 27));
     },
     [](Slots& s) { return Say{} << b(s.split_or_place(kMain, 0, false)) << " " << render(s); },
     "true 0:2x10 | held 5x27"},
    {"stow from slot 12 looks only at the hotbar, past the capacity",
     [] {
       // Slot 20 holds the same stone but lies on the source's own side of the boundary and is
       // skipped. Slot 3 takes all 10 units and ends at 2438, although slot 0 was free.
       return with({}, {{12, stack(kStone, 10)}, {20, stack(kStone, 5)}, {3, stack(kStone, 2428)}});
     },
     [](Slots& s) { return Say{} << b(s.stow(kMain, 12, kHotbarBoundary)) << " " << render(s); },
     "true 3:2x2438 20:2x5 | held -"},
    {"stow from slot 3 looks only at slots 9 to 27",
     [] {
       // Slot 0 holds like stone but belongs to the hotbar, the source's own side, so the stack
       // lands in slot 9.
       return with({}, {{3, stack(kStone, 10)}, {0, stack(kStone, 5)}});
     },
     [](Slots& s) { return Say{} << b(s.stow(kMain, 3, kHotbarBoundary)) << " " << render(s); },
     "true 0:2x5 9:2x10 | held -"},
    {"stow merges whole items only, the rest stays",
     [] {
       // Slot 0 is 40 units below the largest 32-bit count. Only one item of 27 fits without
       // overflow, giving 4294967282, and the other 54 go to slot 2, the first empty hotbar slot.
       return with({}, {{12, stack(kGem, 81)}, {0, stack(kGem, 4294967295u - 40)}, {1, stack(kStone, 1)}});
     },
     [](Slots& s) { return Say{} << b(s.stow(kMain, 12, kHotbarBoundary)) << " " << render(s); },
     "true 0:5x4294967282 1:2x1 2:5x54 | held -"},
    {"swap_offhand needs 28 slots and another slot",
     [] {
       return with(27, {{0, stack(kStone, 1)}});
     },
     [](Slots& s) {
       // The offhand is slot 27, so a main view of 27 slots has none and swapping slot 27 with
       // itself is refused. The rendered state is that of `full`, not of `s`.
       Slots full = with({}, {{0, stack(kStone, 1)}});
       return Say{} << b(s.swap_offhand(kMain, 0)) << " " << b(full.swap_offhand(kMain, 27))
                    << " " + b(full.swap_offhand(kMain, 0)) << " " << render(full);
     },
     "false false true 27:2x1 | held -"},
    {"insert_within into a fixed, full main places nothing",
     [] {
       return with(2, {{0, stack(kStone, 1)}, {1, stack(kStone, 1)}});
     },
     [](Slots& s) { return Say{} << show(s.insert_within(kMain, stack(kGem, 40))) << " " << render(s); },
     "5x40 0:2x1 1:2x1 | held -"},
    {"insert_within into an unfixed, full main grows it by whole items",
     [] {
       // All 28 slots are taken by stone, so one slot is appended. It receives one item, and the
       // 13 units that make no whole item come back.
       Slots s = player();
       for (auto& slot : s.find(kMain)->slots) slot = stack(kStone, 1);
       return s;
     },
     [](Slots& s) {
       const auto rest = s.insert_within(kMain, stack(kGem, 40));
       return Say{} << show(rest) << " " << std::to_string(s.find(kMain)->slots.size()) << " "
                    << show(s.find(kMain)->slots[28]);
     },
     "5x13 29 5x27"},
    {"insert_within grows a registered view too", [] { return with({}, {}); },
     [](Slots& s) {
       // Five full slots and one unit need six slots, so the bag grows from 4.
       return Say{} << show(s.insert_within("mod:bag", stack(kStone, 5 * 2430 + 1))) << " "
                    << render(s, "mod:bag");
     },
     "- 0:2x2430 1:2x2430 2:2x2430 3:2x2430 4:2x2430 5:2x1 | held -"},
    {"insert_within of 3000 loose units", [] { return with({}, {}); },
     [](Slots& s) { return Say{} << show(s.insert_within(kMain, stack(kStone, 3000))) << " " << render(s); },
     "- 0:2x2430 1:2x570 | held -"},
    {"give_into refuses part of an item and more than a slot",
     [] {
       return with({}, {{1, stack(kStone, 2000)}});
     },
     [](Slots& s) {
       // give_into takes the whole stack or nothing. 13 gems are no full item, 2431 exceeds an
       // empty slot, and 2000 + 431 exceeds it by one, while 2000 + 430 fits exactly. Slot 99 does
       // not exist.
       return Say{} << b(s.give_into(kMain, 0, stack(kGem, 13))) << " "
                    << b(s.give_into(kMain, 0, stack(kStone, 2431)))
                    << " " + b(s.give_into(kMain, 1, stack(kStone, 431))) << " "
                    << b(s.give_into(kMain, 1, stack(kStone, 430))) + " "
                    << b(s.give_into(kMain, 99, stack(kStone, 1))) << " " << render(s);
     },
     "false false false true false 1:2x2430 | held -"},
    {"take draws whole items per slot",
     [] {
       // Slot 0 yields one item of 27. The 3 units still wanted are less than an item, so slot 1
       // stays untouched. The stack passed in names only the kind to take, hence its 0 units.
       return with({}, {{0, stack(kGem, 27)}, {1, stack(kGem, 27)}});
     },
     [](Slots& s) { return Say{} << std::to_string(s.take(kMain, stack(kGem, 0), 30)) << " " << render(s); },
     "27 1:5x27 | held -"},
    {"take_from an unlike or empty slot takes nothing",
     [] {
       return with({}, {{0, stack(kGem, 27)}});
     },
     [](Slots& s) {
       return Say{} << std::to_string(s.take_from(kMain, 0, stack(kStone, 0), 5))
                    << " " + std::to_string(s.take_from(kMain, 1, stack(kGem, 0), 5))
                    << " " + std::to_string(s.take_from(kMain, 0, stack(kGem, 0), 60)) << " " << render(s);
     },
     "0 0 27 | held -"},
    {"take_held mode 2 takes one whole item of a cut, one unit of loose material",
     [] { return with({}, {}, several(54)); },
     [](Slots& s) {
       // Stored before the hand is replaced, because this part describes the cut. Of the 10 stone
       // set next, modes 2 and 1 each take one unit and mode 0 takes the remaining 8.
       const std::string cut = Say{} << show(s.take_held(2)) << " " << render(s);
       s.held() = stack(kStone, 10);
       return Say{} << cut << " / " << show(s.take_held(2)) << " " << show(s.take_held(1)) << " "
                    << show(s.take_held(0)) << " " + render(s);
     },
     "cut3x27 | held cut3x27 / 2x1 2x1 2x8 | held -"},
    {"return_held puts back what fits and keeps the rest",
     [] {
       // The only slot has room for 10 of the 50 units. The first call answers true because
       // something moved, the second false because the slot is full.
       return with(1, {{0, stack(kStone, 2420)}}, stack(kStone, 50));
     },
     [](Slots& s) {
       const bool first = s.return_held(kMain);
       return Say{} << b(first) << " " << render(s) << " / " << b(s.return_held(kMain)) << " " << render(s);
     },
     "true 0:2x2430 | held 2x40 / false 0:2x2430 | held 2x40"},
    {"untake_held merges into a like hand, else inserts", [] { return with({}, {}, stack(kStone, 3)); },
     [](Slots& s) {
       // The stone joins the hand as 3 + 4. The gems do not match it, so they go into the view.
       return Say{} << show(s.untake_held(kMain, stack(kStone, 4))) << " "
                    << show(s.untake_held(kMain, stack(kGem, 27))) << " " + render(s);
     },
     "- - 0:5x27 | held 2x7"},
    {"transfer fills another view and keeps the rest",
     [] {
       // The bag has room for 430 + 3 x 2430 = 7720 units, and 12150 - 7720 leaves 4430 behind.
       // Unlike insert_within, transfer does not grow the target view. A second attempt and a
       // transfer to the same view both answer false.
       Slots s = with({}, {{5, stack(kStone, 2430 * 5)}});
       s.find("mod:bag")->slots[0] = stack(kStone, 2000);
       return s;
     },
     [](Slots& s) {
       return Say{} << b(s.transfer(kMain, 5, "mod:bag")) << " " << render(s) << " / " << render(s, "mod:bag")
                    << " / " + b(s.transfer(kMain, 5, "mod:bag")) << " " << b(s.transfer(kMain, 5, kMain));
     },
     "true 5:2x4430 | held - / 0:2x2430 1:2x2430 2:2x2430 3:2x2430 | held - / false false"},
    {"missing views and slots are no-ops",
     [] {
       return with({}, {{0, stack(kStone, 5)}}, stack(kStone, 1));
     },
     [](Slots& s) {
       // The expected text reads as five times false, 0 taken, the stack of 9 handed back, 0
       // consolidated stacks, and true from fits, which has no objection to a view that does not
       // exist. Slot 28 is one past the end of main.
       return Say{} << b(s.left_click("nope", 0)) << b(s.left_click(kMain, 28))
                    << b(s.split_or_place(kMain, 28, false)) + b(s.stow("nope", 0, 9))
                    << b(s.transfer(kMain, 0, "nope"))
                    << std::to_string(s.take("nope", stack(kStone, 0), 5)) +
                           show(s.insert_within("nope", stack(kStone, 9)))
                    << std::to_string(s.consolidated("nope").size()) +
                           b(s.fits("nope", std::vector<Stack>{stack(kStone, 1'000'000)}))
                    << " " << render(s);
     },
     "falsefalsefalsefalsefalse02x90true 0:2x5 | held 2x1"},
    {"a stored shape without cells still splits, by single units",
     [] {
       // Bit 27 lies just beyond the 27 cell bits 0 to 26, so the shape is set but contains no
       // cell. Splitting has to fall back to single units, 3 and 2, as no item size can be derived
       // from it.
       return with({}, {{0, Stack{kStone, 5, 1u << 27, {}, {}}}});
     },
     [](Slots& s) { return Say{} << b(s.split_or_place(kMain, 0, false)) << " " << render(s); },
     "true 0:2x2 | held 2x3"},
    {"fits a fixed main only when every stack goes in",
     [] {
       return with(2, {{0, stack(kStone, 2400)}});
     },
     [](Slots& s) {
       // The 30 stone fill slot 0 to 2430 and the gems fill slot 1, so one more stone has no
       // place. The stacks are judged together and not one by one, and the slots stay as they
       // were.
       const std::vector<Stack> two{stack(kStone, 30), stack(kGem, 2430)};
       const std::vector<Stack> three{stack(kStone, 30), stack(kGem, 2430), stack(kStone, 1)};
       return Say{} << b(s.fits(kMain, two)) << " " << b(s.fits(kMain, three)) << " " << render(s);
     },
     "true false 0:2x2400 | held -"},
};

TEST(Slots, EdgeCases) {
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(e.name);
    Slots s = e.setup();
    EXPECT_EQ(e.act(s), e.want);
    EXPECT_TRUE(s.check_invariants());
  }
}

TEST(Slots, InsertWithinGrowsAViewTo256SlotsAndHandsBackTheRest) {
  struct Case {
    const char* name;
    std::string_view view;
    std::size_t start;  // slots before the give
  };
  const Case cases[] = {
      {"registered view", "mod:bag", 4},
      {"unfixed main", kMain, kMainSlots},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slots s = player();
    // The largest 32-bit count would need far more than 256 slots, so the view must stop at the
    // cap and return the remainder.
    auto rest = s.insert_within(c.view, stack(kStone, 0xFFFF'FFFFu));
    const View* v = s.find(c.view);
    ASSERT_EQ(v->slots.size(), kMaxGrownSlots);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->units, 0xFFFF'FFFFu - 2430u * kMaxGrownSlots);
    EXPECT_TRUE(std::all_of(v->slots.begin(), v->slots.end(),
                            [](const auto& slot) { return slot && slot->units == 2430; }));
    // Full at the cap: nothing more goes in, and fits says so.
    EXPECT_EQ(s.insert_within(c.view, stack(kStone, 7))->units, 7u);
    EXPECT_FALSE(s.fits(c.view, std::vector<Stack>{stack(kStone, 1)}));
    EXPECT_TRUE(s.check_invariants());
  }
  // A view already past the cap (stored before the cap existed) keeps its slots and grows no more.
  Slots big = player();
  // 301 stacks' worth of stone meets 300 empty slots, so exactly one full slot's worth, 2430, is
  // returned.
  big.find("mod:bag")->slots.resize(300);
  EXPECT_EQ(big.insert_within("mod:bag", stack(kStone, 2430 * 301))->units, 2430u);
  EXPECT_EQ(big.find("mod:bag")->slots.size(), 300u);
}

TEST(Slots, ForPlayerSizedBuildsTheDefaultViews) {
  // Main comes first wherever it is defined, and its size of 5 is ignored in favour of 28. The
  // other views follow in the order given.
  const ViewDef defs[] = {{"a:bag", 3}, {"player:main", 5}, {"b:belt", 1}};
  const Slots free = Slots::for_player_sized(std::nullopt, defs);
  ASSERT_EQ(free.views().size(), 3u);
  EXPECT_EQ(free.views()[0].first, "player:main");
  EXPECT_EQ(free.views()[0].second.slots.size(), 28u);
  EXPECT_EQ(free.views()[1].first, "a:bag");
  EXPECT_EQ(free.views()[2].second.slots.size(), 1u);
  EXPECT_FALSE(free.main_fixed());
  EXPECT_EQ(free.grain(), 1u);
  const Slots fixed = Slots::for_player_sized(40, {});
  EXPECT_EQ(fixed.find(kMain)->slots.size(), 40u);
  EXPECT_TRUE(fixed.main_fixed());
}

TEST(View, FillAndDrawWorkWithoutItems) {
  View v{std::vector<std::optional<Stack>>(3)};
  v.slots[1] = stack(kGem, 20);
  // Without an item set a gem is loose material: it merges unit by unit.
  EXPECT_EQ(v.fill(std::nullopt, stack(kGem, 8000)), stack(kGem, 730));  // 8000 - 2410 - 2 x 2430
  EXPECT_EQ(v.slots[1]->units, 2430u);
  // Slot 7 is outside this view of three, so the stack comes back whole. Filling with 0 units
  // leaves nothing over and gives no stack.
  EXPECT_EQ(v.fill(7, stack(kGem, 3)), stack(kGem, 3));
  EXPECT_EQ(v.fill(std::nullopt, stack(kGem, 0)), std::nullopt);
  EXPECT_EQ(v.draw(1, stack(kGem, 0), 100), 100u);
  EXPECT_EQ(v.draw(std::nullopt, stack(kStone, 0), 100), 0u);

  // A cut of several materials moves in whole items even so.
  View w{std::vector<std::optional<Stack>>(1)};
  w.slots[0] = several(54);
  // Of the 40 units wanted only one item of 27 can leave. The fill below likewise takes 27 of its
  // 40 and returns 13.
  EXPECT_EQ(w.draw(std::nullopt, several(1), 40), 27u);
  EXPECT_EQ(w.fill(0, several(40)), several(13));
  EXPECT_EQ(w.slots[0]->units, 27u + 27u);
}

// Random clicks over three views and the hand never create or lose a unit, and items only
// ever move whole.
TEST(Slots, RandomClicksConserveUnits) {
  Slots s = player();
  // Grain 9 is smaller than the 27 units of a gem or a cut, so items can stay whole only if the
  // moves respect the item size over the grain.
  s.set_grain(9);
  s.open_view("chest", View{std::vector<std::optional<Stack>>(9)});
  Stack partial = stack(7, 90);
  partial.shape = 0x1FF;  // 9 cells an item
  const Stack seeds[] = {stack(kStone, 3000), stack(kStone, 77), stack(kGem, 27 * 40), partial,
                         several(27 * 5)};
  // Each seed has to go in completely. The total is taken only after all of them are placed, and
  // what was left out would never be counted.
  for (const Stack& seed : seeds) ASSERT_FALSE(s.insert_within(kMain, seed));
  ASSERT_FALSE(s.insert_within("chest", stack(kStone, 500)));
  const std::uint64_t total = s.total_units();
  const std::string_view names[] = {kMain, "mod:bag", "chest"};

  // A fixed seed makes a failing click number reproducible.
  std::mt19937 rng(20261210);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int click = 0; click < 10'000; ++click) {
    const std::string_view view = names[pick(3)];
    const std::size_t slot = pick(s.find(view)->slots.size() + 1);  // sometimes one past the end
    switch (pick(7)) {
      case 0:
        s.left_click(view, slot);
        break;
      case 1:
        s.split_or_place(view, slot, pick(2) == 0);
        break;
      case 2:
        s.stow(view, slot, kHotbarBoundary);
        break;
      case 3:
        s.transfer(view, slot, names[pick(3)]);
        break;
      case 4:
        s.swap_offhand(view, slot);
        break;
      case 5:
        // Covers modes 0 to 2, and an empty hand gives nothing to place. The taken stack is
        // outside both views and hand until it is put back, so a rest that was dropped would show
        // up as lost units.
        if (auto taken = s.take_held(static_cast<std::uint32_t>(pick(3)))) {
          // What the view does not take goes back to the hand, which it came from.
          if (auto rest = s.insert_within(view, *taken)) {
            ASSERT_FALSE(s.untake_held(view, *rest));
          }
        }
        break;
      case 6:
        s.return_held(view);
        break;
    }
    // Checked after each click, so a failure names the click that caused it and not a later one.
    ASSERT_EQ(s.total_units(), total) << "click " << click;
    ASSERT_TRUE(s.check_invariants()) << "click " << click;
  }
  for (const auto& [name, v] : s.views()) {
    for (const auto& st : v.slots) {
      // Loose stone is left out because it may be split at any unit.
      if (st && (st->cells || st->material == kGem)) {
        EXPECT_EQ(st->units % st->item_size(), 0u) << name;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel_core::inventory::slots
