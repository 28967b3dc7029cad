// The dialog functions over a recording service, and the widget readers under them: defaults,
// refusals, the bounds a read keeps while it goes (widgets, depth, bytes) and hover lines.

#include <gtest/gtest.h>

#include <functional>
#include <lua5.4/lua.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "presentation/ui/host.hpp"
#include "proto/codec.hpp"
#include "proto/server.hpp"
#include "script/api/dialog_widgets.hpp"
#include "script/lua_vm/slots.hpp"
#include "script/presentation_fakes.hpp"
#include "script/terrain_lua.hpp"
#include "support/script_engine.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

namespace tree = ui::tree;
using test::FakeScreens;
using test::lua_rep;
using test::run;

// Pasted between single quotes into Lua code throughout, so it must hold no quote or backslash.
constexpr std::string_view kPlayer = "0101010101010101010101010101010101010101010101010101010101010101";

// An engine with an empty mod `m` and a service that records what reaches it. A test passes a Lua
// expression to show, compares the text that comes back, and then looks in `screens` for what was
// or was not sent.
struct DialogsFixture {
  LuaVm vm = test::make_engine();
  // Shared with the engine, so the test can read the records and change the answer after handing
  // the service over.
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
  DialogsFixture() {
    // EXPECT rather than ASSERT, because a fatal assertion contains a return statement that a
    // constructor cannot have.
    EXPECT_TRUE(test::load(vm, "m", ""));
    vm.set_dialog_access(screens);
  }
  // show_dialog of `tree_expr` from mod m: "true"/"false", or "error: ...".
  std::string show(std::string_view tree_expr, std::string_view extra = "") {
    // `extra` lands right after the tree inside the same table, so it has to bring its own leading
    // comma, as in ", compact = 1". `tree_expr` may be any Lua expression, including a function
    // that is called on the spot.
    return run(vm, "m",
               fmt::format("return game.show_dialog({{ player = '{}', form = 'f', tree = {} {} }})", kPlayer,
                           tree_expr, extra));
  }
  // The tree the service got last.
  const tree::Tree& last() const { return screens->shown.back().tree; }
};

// Each row is a tree and either the exact refusal or a check of the tree that arrived. Some
// refusals come while fields are read and name the field; the rows marked "by the check" are trees
// that could be read but whose values do not fit together or pass a limit.
TEST(DialogWidgets, EdgeCases) {
  struct Case {
    const char* name;
    const char* tree;
    const char* error;  // empty: read
    // May be left empty only in rows with an error. A row that expects success has to set it,
    // since calling an empty std::function throws.
    std::function<void(const tree::Tree&)> check;
  };
  const Case cases[] = {
      {"a bare label takes every default", "{ type = 'label' }", "",
       [](const tree::Tree& t) {
         // Inside a lambda a fatal assertion leaves the lambda alone, which is enough here to keep
         // nodes[0] from being read when there is none.
         ASSERT_EQ(t.nodes.size(), 1u);
         const tree::Node& n = t.nodes[0];
         EXPECT_EQ(n.widget, tree::Widget(tree::Label{}));
         EXPECT_EQ(n.name, "");
         // An absent name is an empty string, but an absent tooltip is no value at all; an empty
         // tooltip given by the mod becomes the same.
         EXPECT_EQ(n.tooltip, std::nullopt);
         EXPECT_EQ(n.style, tree::Style{});
         EXPECT_EQ(n.grow, 0);
         EXPECT_EQ(n.size, std::nullopt);
         EXPECT_EQ(n.cross_size, std::nullopt);
       }},
      {"an empty tooltip is none, the others kept", "{ type = 'label', tooltip = '', name = 'n', grow = 3 }",
       "",
       [](const tree::Tree& t) {
         EXPECT_EQ(t.nodes[0].tooltip, std::nullopt);
         EXPECT_EQ(t.nodes[0].name, "n");
         EXPECT_EQ(t.nodes[0].grow, 3);
       }},
      {"font is no widget field",
       "{ type = 'label', font = 'm:serif' }",
       "dialog widget: unknown field `font`",
       {}},
      {"font in style", "{ type = 'label', style = { font = 'm:serif', background = { 255, 0, 0 } } }", "",
       [](const tree::Tree& t) {
         EXPECT_EQ(t.nodes[0].style.font, "m:serif");
         // Three numbers leave the fourth part of the colour at 255.
         EXPECT_EQ(t.nodes[0].style.background, (tree::Colour{255, 0, 0, 255}));
       }},
      {"an unknown style key",
       "{ type = 'label', style = { colour = 1 } }",
       "dialog style: unknown field `colour`",
       {}},
      {"a field of another kind is ignored; numeric keys too", "{ type = 'label', columns = 4, [1] = 'x' }",
       "", [](const tree::Tree& t) { EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::Label{})); }},
      {"kinds match exactly", "{ type = 'Label' }", "dialog widget: unknown type `Label`", {}},
      {"a missing type", "{ name = 'x' }", "show_dialog: bad field `type` (expected string, got nil)", {}},
      {"a container's defaults", "{ type = 'container' }", "",
       [](const tree::Tree& t) {
         EXPECT_EQ(t.nodes[0].widget,
                   tree::Widget(tree::Container{tree::Direction::Column, 0, 0, tree::Align::Start}));
       }},
      {"a row, centred", "{ type = 'container', direction = 'row', align = 'center', gap = 2, padding = 3 }",
       "",
       [](const tree::Tree& t) {
         // The 2 is the gap and the 3 the padding, so this row would also notice if the two were
         // swapped.
         EXPECT_EQ(t.nodes[0].widget,
                   tree::Widget(tree::Container{tree::Direction::Row, 2, 3, tree::Align::Center}));
       }},
      {"direction is case-sensitive",
       "{ type = 'container', direction = 'Row' }",
       "container direction must be `row` or `column`, not `Row`",
       {}},
      {"a bad align",
       "{ type = 'container', align = 'middle' }",
       "container align must be start, center, end or stretch, not `middle`",
       {}},
      {"a slider's defaults", "{ type = 'slider' }", "",
       [](const tree::Tree& t) {
         // With no fields the range runs from 0 to 100 and the slider stands at 0.
         EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::Slider{0, 100, 0}));
       }},
      {"selected 1 is option 0", "{ type = 'dropdown', options = { 'a', 'b', 'c' }, selected = 1 }", "",
       [](const tree::Tree& t) { EXPECT_EQ(std::get<tree::Dropdown>(t.nodes[0].widget).selected, 0); }},
      {"selected 0 is option 0", "{ type = 'dropdown', options = { 'a', 'b', 'c' }, selected = 0 }", "",
       [](const tree::Tree& t) { EXPECT_EQ(std::get<tree::Dropdown>(t.nodes[0].widget).selected, 0); }},
      {"selected 3 is option 2", "{ type = 'dropdown', options = { 'a', 'b', 'c' }, selected = 3 }", "",
       [](const tree::Tree& t) {
         // Lua counts options from 1 and the tree from 0, so 3 becomes 2. Both 1 and 0 give option
         // 0. The refusal for 4 quotes the tree's number, hence "option 3 of 3".
         EXPECT_EQ(std::get<tree::Dropdown>(t.nodes[0].widget), (tree::Dropdown{{"a", "b", "c"}, 2}));
       }},
      {"selected 4 of 3 is refused by the check",
       "{ type = 'dropdown', options = { 'a', 'b', 'c' }, selected = 4 }",
       "dropdown selects option 3 of 3",
       {}},
      {"an option that is a table",
       "{ type = 'dropdown', options = { 'a', {} } }",
       "show_dialog: bad field `options[2]` (expected string, got table)",
       {}},
      {"a grid with only a view", "{ type = 'item_grid', view = 'player:main' }", "",
       [](const tree::Tree& t) {
         EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::ItemGrid{"player:main", 9, 0, 0}));
       }},
      {"a grid without a view",
       "{ type = 'item_grid' }",
       "show_dialog: bad field `view` (expected string, got nil)",
       {}},
      {"a slot without a view",
       "{ type = 'item_slot', index = 4 }",
       "show_dialog: bad field `view` (expected string, got nil)",
       {}},
      {"a slot's index is one-based", "{ type = 'item_slot', view = 'v', index = 4 }", "",
       [](const tree::Tree& t) {
         // One-based in Lua, zero-based in the tree: 4 becomes 3.
         EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::ItemSlot{"v", 3}));
       }},
      {"a shape editor alone is a whole block of material 1", "{ type = 'shape_editor' }", "",
       [](const tree::Tree& t) {
         // 0x7FFFFFF is 2^27 - 1, one set bit for each of the 27 cells. The cell list stays empty
         // when the mod gives none.
         EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::ShapeEditor{0x7FFFFFF, 1, {}}));
       }},
      {"cells 5 and 9 of 7 and 3",
       "{ type = 'shape_editor', cells = { 0,0,0,0,7,0,0,0,3, 0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0 } }", "",
       [](const tree::Tree& t) {
         const auto& e = std::get<tree::ShapeEditor>(t.nodes[0].widget);
         // The shape is worked out from the cells: cell n of the Lua list sets bit n - 1. Cells 5
         // and 9 set bits 4 and 8, and 16 + 256 = 272 = 0x110.
         EXPECT_EQ(e.shape, 0x110u);
         // No material was given, so it is taken from the cells. The answer is the 3 of cell 9,
         // not the 7 of the first filled cell.
         EXPECT_EQ(e.material, 3);
         EXPECT_EQ(e.cells.size(), 27u);
         EXPECT_EQ(e.cells[4], 7);
         EXPECT_EQ(e.cells[8], 3);
       }},
      {"all cells empty",
       "{ type = 'shape_editor', cells = { 0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0 } }", "",
       [](const tree::Tree& t) {
         const auto& e = std::get<tree::ShapeEditor>(t.nodes[0].widget);
         EXPECT_EQ(e.shape, 0u);
         // With no filled cell to take a material from, the default of 1 stays.
         EXPECT_EQ(e.material, 1);
       }},
      {"a shape equal to the cells",
       "{ type = 'shape_editor', shape = 2, material = 9, cells = { 0,4,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0, "
       "0,0,0,0,0,0,0,0,0 } }",
       "",
       [](const tree::Tree& t) {
         // A given shape is accepted beside cells when both agree: cell 2 sets bit 1, which is 2.
         // The given material 9 is kept although the filled cell holds 4.
         EXPECT_EQ(t.nodes[0].widget,
                   tree::Widget(tree::ShapeEditor{2, 9, {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
       }},
      {"26 cells",
       "{ type = 'shape_editor', cells = { 0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0 } }",
       "shape_editor: `cells` has 26 entries; it is one per cell of a block, 27",
       {}},
      {"cells[4] = -1",
       "{ type = 'shape_editor', cells = { 0,0,0,-1,0,0,0,0,0, 0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0 } }",
       "shape_editor: `cells[4]` is a material id, or 0 for an empty cell",
       {}},
      {"a shape that is not the cells'",
       "{ type = 'shape_editor', shape = 1, cells = { 0,4,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0, "
       "0,0,0,0,0,0,0,0,0 } }",
       "shape_editor: `shape` is 0x1 but its cells fill 0x2; with `cells` the shape is theirs and need not "
       "be given",
       {}},
      {"a shape past 27 bits is refused by the check",
       "{ type = 'shape_editor', shape = 0x8000000 }",
       "shape editor mask 0x8000000 has bits outside a block's 27 sub-nodes",
       {}},
      {"two colour values",
       "{ type = 'label', style = { background = { 1, 2 } } }",
       "`background` wants three or four numbers, got 2",
       {}},
      {"four colour values",
       "{ type = 'label', style = { border = { 1, 2, 3, 4 }, text_colour = { 9, 8, 7 }, text_size = 12 } }",
       "",
       [](const tree::Tree& t) {
         EXPECT_EQ(t.nodes[0].style.border, (tree::Colour{1, 2, 3, 4}));
         // Given three numbers, this colour gets 255 as its fourth, while the border above keeps
         // the 4 it was given.
         EXPECT_EQ(t.nodes[0].style.text_colour, (tree::Colour{9, 8, 7, 255}));
         EXPECT_EQ(t.nodes[0].style.text_size, 12);
       }},
      {"a colour value of 300",
       "{ type = 'label', style = { background = { 300, 0, 0 } } }",
       "show_dialog: bad field `background` (300 is out of range for an unsigned 8-bit integer)",
       {}},
      {"grow 70000",
       "{ type = 'label', grow = 70000 }",
       "show_dialog: bad field `grow` (70000 is out of range for an unsigned 16-bit integer)",
       {}},
      {"a text that is a table",
       "{ type = 'label', text = {} }",
       "show_dialog: bad field `text` (expected string, got table)",
       {}},
      {"a label text that is not UTF-8",
       "{ type = 'label', text = 'a\\xff' }",
       "show_dialog: bad field `text` (expected UTF-8 text, got bytes that are not)",
       {}},
      {"a tooltip that is not UTF-8",
       "{ type = 'label', tooltip = '\\xc3' }",
       "show_dialog: bad field `tooltip` (expected UTF-8 text, got bytes that are not)",
       {}},
      {"a checkbox's truth", "{ type = 'checkbox', text = 'ok', checked = 0 }", "",
       [](const tree::Tree& t) {
         // Lua counts every value but nil and false as true, so the number 0 ticks the box.
         EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::Checkbox{"ok", true}));
       }},
      {"children in list order, breadth first",
       "{ type = 'container', children = { { type = 'container', children = { { type = 'spacer' } } }, { "
       "type = 'scroll' } } }",
       "",
       [](const tree::Tree& t) {
         // Nodes lie breadth first: the root at 0, its children at 1 and 2, and the grandchild at
         // 3, after the whole level above it. The children of a node are therefore one unbroken
         // run, which is what lets first_child and child_count describe them.
         ASSERT_EQ(t.nodes.size(), 4u);
         // Compares the variant's alternative and not its value: a container has to be the first
         // one in tree::Widget.
         EXPECT_EQ(t.nodes[1].widget.index(), 0u);
         EXPECT_EQ(t.nodes[2].widget, tree::Widget(tree::Scroll{}));
         EXPECT_EQ(t.nodes[3].widget, tree::Widget(tree::Spacer{}));
         // The root's two children start at node 1; the inner container's single child is node 3.
         EXPECT_EQ(std::pair(t.nodes[0].first_child, t.nodes[0].child_count), std::pair(1u, 2u));
         EXPECT_EQ(std::pair(t.nodes[1].first_child, t.nodes[1].child_count), std::pair(3u, 1u));
       }},
      {"a child that is a number",
       "{ type = 'container', children = { { type = 'spacer' }, 5 } }",
       "show_dialog: bad field `children[2]` (expected table, got integer)",
       {}},
      {"an image without a hash",
       "{ type = 'image' }",
       "`hash` must be a content hash: 64 hex characters, as game.content_hash answers",
       {}},
      {"an image's hash in hex, either case", "{ type = 'image', hash = string.rep('aB', 32) }", "",
       [](const tree::Tree& t) {
         // 'aB' repeated 32 times is 64 hex digits, which makes 32 bytes of 0xAB; mixed case is
         // accepted.
         tree::Hash want;
         want.fill(0xAB);
         EXPECT_EQ(t.nodes[0].widget, tree::Widget(tree::Image{want}));
       }},
      {"an image's hash of 63 digits",
       "{ type = 'image', hash = string.rep('a', 63) }",
       "`hash` must be a content hash: 64 hex characters, as game.content_hash answers",
       {}},
      {"a nine-slice frame as 32 bytes",
       "{ type = 'label', style = { nine_slice = { "
       "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31 } } }",
       "",
       [](const tree::Tree& t) {
         tree::Hash want;
         // The Lua list counts from 0 to 31, so a byte that was moved or skipped would show.
         for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint8_t>(i);
         EXPECT_EQ(t.nodes[0].style.nine_slice, want);
       }},
      {"a nine-slice frame of 31 bytes",
       "{ type = 'label', style = { nine_slice = { "
       "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30 } } }",
       "`nine_slice` must be 32 bytes of content hash",
       {}},
      {"a progress past 1000 is refused by the check",
       "{ type = 'progress', permille = 1001 }",
       "progress of 1001 permille is over 1000",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so `shown` starts empty and the refusal branch can demand that
    // it still is.
    DialogsFixture f;
    const std::string got = f.show(c.tree);
    if (*c.error != '\0') {
      EXPECT_EQ(got, std::string("error: ") + c.error);
      // A refused tree must not reach the service, not even in part.
      EXPECT_TRUE(f.screens->shown.empty());
    } else {
      // Has to be fatal: last() takes the back of `shown`, which is undefined on an empty vector.
      ASSERT_EQ(got, "true");
      c.check(f.last());
    }
  }
}

// Nested containers `levels` deep (the root included).
std::string nested(int levels) {
  std::string out = "{ type = 'spacer' }";
  // Starts at 1 because the spacer is already one level: nested(32) is 31 containers around a
  // spacer, 32 nodes in all.
  for (int i = 1; i < levels; ++i) out = "{ type = 'container', children = { " + out + " } }";
  return out;
}

// Tests both sides of the depth limit, 32 passing and 33 refused. The table that holds itself has
// one child per level, so it is the depth and not the number of widgets that ends the read.
TEST(DialogWidgets, DepthIsBoundedAsItIsRead) {
  DialogsFixture f;
  EXPECT_EQ(f.show(nested(32)), "true");
  EXPECT_EQ(f.last().nodes.size(), 32u);
  EXPECT_EQ(f.show(nested(33)), "error: dialog nests deeper than 32 widgets");
  // A table that holds itself is only as deep as the limit.
  EXPECT_EQ(run(f.vm, "m",
                fmt::format("local t = {{ type = 'container' }}; t.children = {{ t }}; "
                            "return game.show_dialog({{ player = '{}', form = 'f', tree = t }})",
                            kPlayer)),
            "error: dialog nests deeper than 32 widgets");
  // Only the tree of 32 levels was sent; neither refusal reached the service.
  EXPECT_EQ(f.screens->shown.size(), 1u);
}

// Reads the value `expr` leaves with widget_tree, as show_dialog would for the form "m:f".
struct Read {
  std::string error;  // empty when read
  tree::Tree tree;
  // Lives outside the Lua call, so its counters can still be read after the read was broken off by
  // an error.
  WidgetReading reading;
};
// Calls the widget reader directly instead of through game.show_dialog, which gives tests access
// to its counters. The value is first stored as the global `built` of mod m and then fetched from
// that mod's environment, because `run` hands back only text.
Read read_widgets(LuaVm& vm, std::string_view expr) {
  EXPECT_EQ(run(vm, "m", fmt::format("built = {}; return true", expr)), "true");
  Read out;
  // The name that messages such as "show_dialog: bad field" begin with.
  out.reading.ctx = "show_dialog";
  // The byte budget depends on the full form name, prefix included, so it is worked out for the
  // same "m:f" that the fixture's dialogs get.
  out.reading.room = WidgetReading::room_for("m:f");
  lua_State* L = vm.state();
  const int top = lua_gettop(L);
  // widget_tree reports refusals as Lua errors, so it has to run under lua_pcall. The function
  // captures nothing and gets the Read as argument 1 and the value as argument 2.
  lua_pushcfunction(L, [](lua_State* s) -> int {
    auto* r = static_cast<Read*>(lua_touserdata(s, 1));
    // Reached only when widget_tree returns; after an error the tree stays empty.
    r->tree = widget_tree(s, 2, r->reading);
    return 0;
  });
  // A bare address without ownership, which is enough because the call is over before `out` goes
  // out of scope.
  lua_pushlightuserdata(L, &out);
  vm.push_environment("m");
  lua_getfield(L, -1, "built");
  // Takes the environment out from under the value, leaving function, pointer and value in the
  // order lua_pcall expects for two arguments.
  lua_remove(L, -2);
  // The message is copied into a std::string here, before lua_settop drops it from the stack.
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) out.error = lua_tostring(L, -1);
  // Restores the stack on both outcomes, so repeated reads on one engine do not pile up values.
  lua_settop(L, top);
  return out;
}

TEST(DialogWidgets, SharedTablesAreNeverExpandedPastTheLimits) {
  DialogsFixture f;
  // Fan-out 2, 30 levels: 2^30 widgets named by 30 tables.
  const Read bomb = read_widgets(f.vm, R"((function()
    local t = { type = 'spacer' }
    for _ = 2, 30 do t = { type = 'container', children = { t, t } } end
    return t
  end)())");
  // The tree is 30 levels deep and so within the depth limit; it has to be the widget count that
  // stops it.
  EXPECT_EQ(bomb.error, "dialog has 4097 widgets, over the limit of 4096");
  // The count stands one past the limit, so the read ended at the first widget too many instead of
  // expanding the rest.
  EXPECT_EQ(bomb.reading.widgets, 4097u);

  // 4096 widgets read; the check passes them too.
  EXPECT_EQ(f.show("(function() local c = {} for i = 1, 4095 do c[i] = { type = 'spacer' } end "
                   "return { type = 'container', children = c } end)()"),
            "true");
  // The 4095 spacers and the container that holds them make exactly the limit.
  EXPECT_EQ(f.last().nodes.size(), 4096u);

  // An option list is counted before its entries are read.
  const Read options = read_widgets(f.vm, R"((function()
    local o = {} for i = 1, 1000 do o[i] = 'x' end
    return { type = 'dropdown', options = o }
  end)())");
  EXPECT_EQ(options.error, "dropdown options has 1000 entries, over the limit of 256");

  // 256 options of 1000 bytes, shared by 4096 dropdowns: refused by size at the fifth.
  const Read wide = read_widgets(f.vm, R"((function()
    local o = {} for i = 1, 256 do o[i] = string.rep('x', 1000) end
    local d = { type = 'dropdown', options = o }
    local c = {} for i = 1, 4095 do c[i] = d end
    return { type = 'container', children = c }
  end)())");
  // One dropdown holds 256 * 1000 = 256000 bytes of text. Four make 1024000, still under 1048576;
  // a fifth would make 1280000. Shared tables are counted each time they are met, since the
  // message would repeat them.
  EXPECT_EQ(wide.error, "dialog takes more than 1048576 bytes, the limit of one message");
  // The root and five dropdowns: a widget is counted before its contents are measured, so the
  // refused one is included.
  EXPECT_EQ(wide.reading.widgets, 6u);
  // The count stays within the budget even after a refusal, so the piece that did not fit was not
  // added.
  EXPECT_LE(wide.reading.bytes, wide.reading.room);
}

// Finds the largest dialog that fits by measuring a smaller one, then tries that size and one byte
// more. It ties the limit the reader applies to the size of the message as it is really encoded.
TEST(DialogWidgets, TheMessageLimitIsExact) {
  DialogsFixture f;
  // 1084 labels of 950 bytes, and one last label whose text fills the message to `last` bytes.
  const auto show = [&](std::size_t last) {
    // The fixed labels hold 1084 * 950 = 1029800 bytes of text, which leaves 18776 of the 1048576
    // for everything else, so one last label can make up the difference.
    return f.show(
        fmt::format("(function() local c = {{}} for i = 1, 1084 do c[i] = {{ type = 'label', text = "
                    "string.rep('x', 950) }} end c[1085] = {{ type = 'label', text = string.rep('y', {}) }} "
                    "return {{ type = 'container', children = c }} end)()",
                    last));
  };
  const auto wire = [&] {
    // Takes the dialog the service got last, so a successful show has to come first.
    const auto& r = f.screens->shown.back();
    return proto::encode(proto::server::ShowDialog{r.form, r.tree, 0}).size();
  };
  ASSERT_EQ(show(200), "true");
  // Works only if each further byte of text adds exactly one byte to the message. The comparison
  // of wire() with the limit below fails if that stops being true.
  const std::size_t fill = 200 + (proto::kMaxMessageBytes - wire());
  ASSERT_EQ(show(fill), "true");
  EXPECT_EQ(wire(), proto::kMaxMessageBytes);
  EXPECT_EQ(show(fill + 1), "error: dialog takes more than 1048576 bytes, the limit of one message");
  // The reader's own count matches the encoder's.
  const Read exact =
      read_widgets(f.vm,
                   "(function() local c = {} for i = 1, 3 do c[i] = { type = 'label', text = 'hi' } "
                   "end return { type = 'container', children = c, name = 'x' } end)()");
  ASSERT_EQ(exact.error, "");
  // This count is compared with the encoded tree alone, without the form.
  EXPECT_EQ(exact.reading.bytes, proto::encode(exact.tree).size());
}

// The first dialog and the rows below share one fixture, and the checks after the loop count on
// the records adding up in this order.
TEST(DialogFunctions, FormsPlayersAndTheService) {
  DialogsFixture f;
  const std::string p(kPlayer);
  // compact is read by Lua's rules of truth, so 1 turns it on.
  EXPECT_EQ(f.show("{ type = 'label', text = 'hi' }", ", compact = 1"), "true");
  ASSERT_EQ(f.screens->shown.size(), 1u);
  const auto& r = f.screens->shown[0];
  EXPECT_EQ(r.player, p);
  // The mod wrote 'f'; the service gets it with the mod's id in front.
  EXPECT_EQ(r.form, "m:f");
  EXPECT_TRUE(r.compact);
  EXPECT_FALSE(r.update);
  EXPECT_EQ(r.mod, "m");

  struct Case {
    const char* name;
    const char* code;
    const char* want;
  };
  // Forms without a namespace and forms in the mod's own are accepted, a foreign namespace is
  // refused for closing as well as showing. Messages begin with the function that was called, so
  // update_dialog names itself.
  const Case cases[] = {
      {"a form already in the mod's namespace",
       "return game.update_dialog({ player = P, form = 'm:chest', tree = { type = 'spacer' }, compact = "
       "false })",
       "true"},
      {"another mod's namespace",
       "return game.show_dialog({ player = P, form = 'other:chest', tree = { type = 'spacer' } })",
       "error: mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"closing in another namespace", "return game.close_dialog({ player = P, form = 'other:chest' })",
       "error: mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"no tree", "return game.show_dialog({ player = P, form = 'f' })",
       "error: show_dialog: bad field `tree` (expected table, got nil)"},
      {"no player", "return game.update_dialog({ form = 'f', tree = { type = 'spacer' } })",
       "error: update_dialog: bad field `player` (expected string, got nil)"},
      {"a form that is not UTF-8",
       "return game.show_dialog({ player = P, form = '\\xff', tree = { type = 'spacer' } })",
       "error: show_dialog: bad field `form` (expected UTF-8 text, got bytes that are not)"},
      {"close", "return game.close_dialog({ player = P, form = 'chest' })", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(f.vm, "m", "local P = '" + p + "' " + c.code), c.want);
  }
  // The update is the only row that sends a dialog; the refusals add nothing to the first one.
  ASSERT_EQ(f.screens->shown.size(), 2u);
  // A form that already had the prefix did not get it twice.
  EXPECT_EQ(f.screens->shown[1].form, "m:chest");
  EXPECT_TRUE(f.screens->shown[1].update);
  EXPECT_FALSE(f.screens->shown[1].compact);
  // 'chest' was completed to "m:chest" for closing too, and the refused close of 'other:chest'
  // left no record.
  EXPECT_EQ(f.screens->closed, (std::vector<std::pair<std::string, std::string>>{{p, "m:chest"}}));

  // The service's answer is the function's.
  f.screens->answer = false;
  EXPECT_EQ(f.show("{ type = 'spacer' }"), "false");
}

// A form is at most 128 bytes with the mod's prefix, what a client may name in its answers: a
// close of a longer one would carry it whole.
TEST(DialogFunctions, AFormIsAtMostWhatAClientMayAnswer) {
  DialogsFixture f;
  const std::string p(kPlayer);
  const auto call = [&](const std::string& code) { return run(f.vm, "m", "local P = '" + p + "' " + code); };
  // The prefix "m:" takes 2 bytes, so 126 more reach 128 exactly.
  EXPECT_EQ(
      call(
          "return game.show_dialog({ player = P, form = string.rep('f', 126), tree = { type = 'spacer' } })"),
      "true");
  EXPECT_EQ(call("return game.close_dialog({ player = P, form = string.rep('f', 126) })"), "true");
  // 127 + 2 = 129, one over. The message gives the length with the prefix, not the length the mod
  // wrote.
  EXPECT_EQ(
      call(
          "return game.show_dialog({ player = P, form = string.rep('f', 127), tree = { type = 'spacer' } })"),
      "error: show_dialog: `form` is at most 128 bytes, and this one is 129");
  EXPECT_EQ(
      call(
          "return game.update_dialog({ player = P, form = string.rep('f', 127), tree = { type = 'spacer' } })"),
      "error: update_dialog: `form` is at most 128 bytes, and this one is 129");
  // The message states the length, 2000000 + 2, and does not repeat the form itself.
  EXPECT_EQ(call("return game.close_dialog({ player = P, form = string.rep('f', 2000000) })"),
            "error: close_dialog: `form` is at most 128 bytes, and this one is 2000002");
  // One show and one close were within the limit, and they are all the service saw.
  ASSERT_EQ(f.screens->shown.size(), 1u);
  EXPECT_EQ(f.screens->shown[0].form, "m:" + std::string(126, 'f'));
  EXPECT_EQ(f.screens->closed.size(), 1u);
}

// What a client sends back of a dialog is bounded by what it may send: a widget's name and a view
// at most 128 bytes, a text input's text (submitted unchanged) at most 512; show_dialog and
// update_dialog refuse more, naming the field and the limit, and send nothing.
TEST(DialogFunctions, WhatAClientAnswersWithIsAtMostWhatItMaySend) {
  DialogsFixture f;
  struct Case {
    const char* name;
    std::string tree;
    const char* want;  // the error, or empty: sent
  };
  // Names, views and input text are tried at the limit and one byte past it. The placeholder and
  // the label text pass at 1024 bytes, because these smaller limits do not apply to them.
  const Case cases[] = {
      {"button name 128", "{ type = 'button', text = 'go', name = " + lua_rep('n', 128) + " }", ""},
      {"button name 129", "{ type = 'button', text = 'go', name = " + lua_rep('n', 129) + " }",
       "a name of 129 bytes is over the limit of 128"},
      {"container name 129", "{ type = 'container', name = " + lua_rep('n', 129) + " }",
       "a name of 129 bytes is over the limit of 128"},
      {"text input 512", "{ type = 'text_input', name = 't', initial = " + lua_rep('i', 512) + " }", ""},
      {"text input 513", "{ type = 'text_input', name = 't', initial = " + lua_rep('i', 513) + " }",
       "a text_input of 513 bytes is over the limit of 512"},
      {"placeholder 1024", "{ type = 'text_input', placeholder = " + lua_rep('p', 1024) + " }", ""},
      {"grid view 128", "{ type = 'item_grid', view = " + lua_rep('v', 128) + ", count = 1 }", ""},
      {"grid view 129", "{ type = 'item_grid', view = " + lua_rep('v', 129) + ", count = 1 }",
       "a view of 129 bytes is over the limit of 128"},
      {"slot view 129", "{ type = 'item_slot', view = " + lua_rep('v', 129) + " }",
       "a view of 129 bytes is over the limit of 128"},
      {"label text 1024", "{ type = 'label', text = " + lua_rep('l', 1024) + " }", ""},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions must give the same answer, with no function name in the message.
    for (const char* fn : {"show_dialog", "update_dialog"}) {
      const std::string got =
          run(f.vm, "m",
              fmt::format("return game.{}({{ player = '{}', form = 'f', tree = {} }})", fn, kPlayer, c.tree));
      if (*c.want == '\0') {
        EXPECT_EQ(got, "true") << fn;
        ++sent;
      } else {
        EXPECT_EQ(got, std::string("error: ") + c.want) << fn;
      }
    }
  }
  // Five rows are accepted and each is sent by two functions, so this compares against 10 and also
  // shows that the refused rows sent nothing.
  EXPECT_EQ(f.screens->shown.size(), sent);
}

// This engine gets no dialog service. A sound tree then answers false, but a faulty one must still
// raise its error, so a mod's mistakes show up either way.
TEST(DialogFunctions, WithoutAServiceTheTreeIsStillReadInFull) {
  auto vm = test::make_engine();
  test::share_seen(vm);
  ASSERT_TRUE(test::load(vm, "m", R"(
    note(game.show_dialog({ player = 'x', form = 'f', tree = { type = 'label' } }))
    note(pcall(game.show_dialog, { player = 'x', form = 'f', tree = { type = 'label', font = 1 } }))
    note(select(2, pcall(game.show_dialog, { player = 'x', form = 'f', tree = { type = 'label', font = 1 } })))
    note(game.close_dialog({ player = 'x', form = 'f' }))
    note(game.set_hover('x', nil))
  )"));
  // Each note call fills one entry: the second is the false from pcall, and its message is fetched
  // by a separate call through select as the third. The other three are the plain false answers of
  // show, close and hover.
  EXPECT_EQ(test::inspect(vm,
                          "return table.concat({ tostring(R.seen[1]), tostring(R.seen[2]), R.seen[3], "
                          "tostring(R.seen[4]), tostring(R.seen[5]) }, '|')"),
            "false|false|dialog widget: unknown field `font`|false|false");
  // A poisoned slot answers as an empty one.
  vm.slots().dialogs->poison();
  EXPECT_EQ(run(vm, "m", "return game.show_dialog({ player = 'x', form = 'f', tree = { type = 'label' } })"),
            "false");
}

// What one mod exports reaches another as a view and not as the table itself. The widget reader
// has to see through it, both when the view is the whole tree and when it is a child.
TEST(DialogFunctions, AnExportViewIsOpenedBeforeItIsRead) {
  DialogsFixture f;
  f.vm.note_dependencies("a", {});
  ASSERT_TRUE(test::load(f.vm, "a", "game.export({ dialog = { type = 'label', text = 'from a' } })"));
  const std::vector<std::string> deps = {"a"};
  // The dependency is noted before `b` is loaded, in the same order as for `a` above.
  f.vm.note_dependencies("b", deps);
  ASSERT_TRUE(test::load(f.vm, "b", ""));
  EXPECT_EQ(
      run(f.vm, "b",
          fmt::format(
              "return game.show_dialog({{ player = '{}', form = 'f', tree = game.exports('a').dialog }})",
              kPlayer)),
      "true");
  ASSERT_EQ(f.screens->shown.size(), 1u);
  EXPECT_EQ(f.last().nodes[0].widget, tree::Widget(tree::Label{"from a"}));
  // The prefix is that of the mod that called, `b`, not of `a`, which supplied the tree.
  EXPECT_EQ(f.screens->shown[0].form, "b:f");

  // Views nested in the mod's own table are opened too.
  EXPECT_EQ(
      run(f.vm, "b",
          fmt::format("return game.show_dialog({{ player = '{}', form = 'g', tree = {{ type = 'container', "
                      "children = {{ game.exports('a').dialog }} }} }})",
                      kPlayer)),
      "true");
  ASSERT_EQ(f.screens->shown.size(), 2u);
  // Node 0 is b's own container and node 1 the exported label.
  EXPECT_EQ(f.last().nodes.at(1).widget, tree::Widget(tree::Label{"from a"}));
}

TEST(DialogFunctions, HoverLines) {
  DialogsFixture f;
  // Writes the block straight into the engine's table of ids, so `m:stone` means material 5
  // without a real registration.
  ASSERT_EQ(test::inspect(f.vm, "R['ostrel.blocks']['m:stone'] = 5 return 1"), "1");
  struct Case {
    const char* name;
    const char* code;
    const char* want;
    ui::host::HoverLines lines;
  };
  const std::string long_line = "string.rep('x', 257)";
  // Keys are material numbers or block ids, and the service gets the lines sorted by material: 9
  // and 2 arrive as 2 and 9. Both caps are 256, one on the bytes of a line and one on the number
  // of lines.
  const Case cases[] = {
      {"nil clears", "return game.set_hover(P, nil)", "true", {}},
      {"in material order",
       "return game.set_hover(P, { [9] = 'nine', [2] = 'two' })",
       "true",
       {{2, "two"}, {9, "nine"}}},
      {"a line of 256 bytes",
       "return game.set_hover(P, { [2] = string.rep('x', 256) })",
       "true",
       {{2, std::string(256, 'x')}}},
      {"a line of 257 bytes",
       "return game.set_hover(P, { [2] = string.rep('x', 257) })",
       "error: set_hover: the line for material 2 is 257 bytes, over the cap of 256",
       {}},
      {"257 materials",
       "local t = {} for i = 1, 257 do t[i] = 'l' end return game.set_hover(P, t)",
       "error: set_hover: 257 lines, over the cap of 256",
       {}},
      {"a number line is its text", "return game.set_hover(P, { [3] = 1.5 })", "true", {{3, "1.5"}}},
      {"a table line",
       "return game.set_hover(P, { [3] = {} })",
       "error: set_hover: bad field `lines` (expected string, got table)",
       {}},
      {"a line that is not UTF-8",
       "return game.set_hover(P, { [3] = '\\xff' })",
       "error: set_hover: bad field `lines` (expected UTF-8 text, got bytes that are not)",
       {}},
      {"a material out of range",
       "return game.set_hover(P, { [70000] = 'x' })",
       "error: material id 70000 is out of range",
       {}},
      {"an unknown block",
       "return game.set_hover(P, { ['m:nothing'] = 'x' })",
       "error: no block registered with id `m:nothing`",
       {}},
      {"lines that are no table",
       "return game.set_hover(P, 5)",
       "error: bad argument #2 to 'set_hover' (expected table, got integer)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the rows, so the record is emptied to let each row count its own
    // calls.
    f.screens->hovers.clear();
    EXPECT_EQ(run(f.vm, "m", "local P = '" + std::string(kPlayer) + "' " + c.code), c.want);
    if (std::string_view(c.want) == "true") {
      ASSERT_EQ(f.screens->hovers.size(), 1u);
      EXPECT_EQ(f.screens->hovers[0].first, kPlayer);
      // Clearing with nil is also a call to the service, one with no lines in it.
      EXPECT_EQ(f.screens->hovers[0].second, c.lines);
    } else {
      EXPECT_TRUE(f.screens->hovers.empty());
    }
  }
  // A block's id and its number name one material: the line met later in traversal stays.
  f.screens->hovers.clear();
  // Lua does not specify the order in which `next` visits a table, so the script walks the same
  // table first and reports which value came last. The `and` returns that value only if set_hover
  // succeeded.
  const std::string later = run(f.vm, "m",
                                "local t = { ['m:stone'] = 'by id', [5] = 'by number' } local last "
                                "for _, v in next, t do last = v end "
                                "return game.set_hover('" +
                                    std::string(kPlayer) + "', t) and last");
  // Stops here if the script returned an error or false, which would otherwise be taken for the
  // expected line.
  ASSERT_TRUE(later == "by id" || later == "by number") << later;
  ASSERT_EQ(f.screens->hovers.size(), 1u);
  // The two keys have become one entry for material 5, holding the line of the later key.
  EXPECT_EQ(f.screens->hovers[0].second, (ui::host::HoverLines{{5, later}}));
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
