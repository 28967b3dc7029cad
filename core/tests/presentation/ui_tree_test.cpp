/*
 * Checks the limits on a dialog tree, the order in which a nested build is flattened, and the
 * tree's wire form. A tree is one vector of nodes in which each node names its children as a
 * range, first_child and child_count. The helpers build such vectors by hand, including ones with
 * broken ranges, and the table passes each to check() and compares the error's message and kind.
 * The later tests show that flatten() yields ranges that check() accepts and that a tree survives
 * encoding.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presentation/ui/limits.hpp"
#include "presentation/ui/tree.hpp"
#include "proto/codec.hpp"
#include "support/hex.hpp"

namespace ostrel_core::ui {
namespace {

using limits::check;
using limits::Limits;
using limits::UiErrorKind;
using tree::Build;
using tree::Node;
using tree::Tree;

Node node(tree::Widget w) { return Node{std::move(w)}; }
Node label(std::string name = {}) {
  Node n = node(tree::Label{"x"});
  n.name = std::move(name);
  return n;
}

// A root with `n - 1` leaf children.
Tree flat(std::size_t n) {
  Tree t;
  t.nodes.assign(n, label());
  t.nodes[0].first_child = 1;
  t.nodes[0].child_count = static_cast<std::uint32_t>(n - 1);
  // A leaf still carries a first_child. It is set to n, one past the last node, so that its empty
  // range neither points back at an earlier node nor runs past the end.
  for (std::size_t i = 1; i < n; ++i) t.nodes[i].first_child = static_cast<std::uint32_t>(n);
  return t;
}

// Each node the only child of the one before: the last is at depth n.
Tree chain(std::size_t n) {
  // For n = 3 the ranges are (1, 1), (2, 1) and (3, 0). The loop stops one short because the last
  // node has no child to claim.
  Tree t;
  t.nodes.assign(n, label());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    t.nodes[i].first_child = static_cast<std::uint32_t>(i + 1);
    t.nodes[i].child_count = 1;
  }
  t.nodes[n - 1].first_child = static_cast<std::uint32_t>(n);
  return t;
}

// Makes the node a lone root. Its empty child range starts at 1, the size of the tree, in the same
// way as the leaves above.
Tree one(Node n) {
  n.first_child = 1;
  return Tree{{std::move(n)}};
}

Tree with_tooltip(std::size_t len) {
  Node n = label();
  n.tooltip = std::string(len, 't');
  return one(n);
}

// Takes raw (first_child, child_count) pairs, one per node, to reach shapes that the other helpers
// never produce. In {{1, 2}, {2, 0}} the root's range ends at 1 + 2 = 3 in a tree of two. In {{1,
// 3}, {3, 1}, {4, 0}, {4, 0}} the root claims 1, 2 and 3, and node 1 then claims 3 again.
Tree claims(std::vector<std::pair<std::uint32_t, std::uint32_t>> children) {
  Tree t;
  for (auto [first, count] : children) {
    Node n = label();
    n.first_child = first;
    n.child_count = count;
    t.nodes.push_back(n);
  }
  return t;
}

// Fills a single cell of 27. Cell i stands for bit i of the occupancy mask, so only(1) has
// occupancy 0x2 and disagrees with a mask of 0x1.
std::vector<std::uint16_t> only(std::size_t cell) {
  std::vector<std::uint16_t> c(27, 0);
  c[cell] = 4;
  return c;
}

struct Case {
  const char* name;
  Tree tree;
  const char* want;  // nullptr: passes
  // Applies to rows that give a message but no kind; passing rows never read it.
  UiErrorKind kind = UiErrorKind::Malformed;
};

// Most size limits are tried at the last accepted value and at one past it, so an off-by-one in
// either direction fails a row. A child range must start after its own node, but a node that
// nobody claims is accepted.
TEST(DialogLimits, CheckTable) {
  // Slider bounds are inclusive at both ends. A dropdown's selection is checked only when it has
  // options: index 9 of none passes, index 3 of three fails. Columns may be 0 only while a grid
  // has no slots. An editor mask may use bits 0 to 26, so 0x8000000, bit 27, is refused, while
  // 0x5555555 passes with an empty cell list because there is then no occupancy to compare it
  // with.
  const Case kCases[] = {
      {"empty", Tree{}, "a dialog has no widgets at all"},
      {"4096 nodes", flat(4096), nullptr},
      {"4097 nodes", flat(4097), "dialog has 4097 widgets, over the limit of 4096",
       UiErrorKind::TooManyNodes},
      {"depth 32", chain(32), nullptr},
      {"depth 33", chain(33), "dialog nests 33 deep, over the limit of 32", UiErrorKind::TooDeep},
      // What a client sends back (a name, a view, a text input's text) is bounded by its answer.
      {"name 128", one(label(std::string(128, 'n'))), nullptr},
      {"name 129", one(label(std::string(129, 'n'))), "a name of 129 bytes is over the limit of 128",
       UiErrorKind::TextTooLong},
      {"label text 1024", one(node(tree::Label{std::string(1024, 'l')})), nullptr},
      {"label text 1025", one(node(tree::Label{std::string(1025, 'l')})),
       "a label of 1025 bytes is over the limit of 1024", UiErrorKind::TextTooLong},
      {"tooltip 256", with_tooltip(256), nullptr},
      {"tooltip 257", with_tooltip(257), "a tooltip of 257 bytes is over the limit of 256",
       UiErrorKind::TextTooLong},
      {"text input initial 512", one(node(tree::TextInput{std::string(512, 'i'), std::string(1024, 'p')})),
       nullptr},
      {"text input initial 513", one(node(tree::TextInput{std::string(513, 'i'), ""})),
       "a text_input of 513 bytes is over the limit of 512", UiErrorKind::TextTooLong},
      {"text input placeholder", one(node(tree::TextInput{"", std::string(1025, 'p')})),
       "a placeholder of 1025 bytes is over the limit of 1024", UiErrorKind::TextTooLong},
      {"checkbox text", one(node(tree::Checkbox{std::string(1025, 'c'), true})),
       "a checkbox of 1025 bytes is over the limit of 1024", UiErrorKind::TextTooLong},
      {"dropdown 257 options", one(node(tree::Dropdown{std::vector<std::string>(257, "o"), 0})),
       "dropdown options has 257 entries, over the limit of 256", UiErrorKind::TooManyEntries},
      {"dropdown long option", one(node(tree::Dropdown{{"a", std::string(1025, 'o')}, 0})),
       "a dropdown option of 1025 bytes is over the limit of 1024", UiErrorKind::TextTooLong},
      {"dropdown selects 3 of 3", one(node(tree::Dropdown{{"a", "b", "c"}, 3})),
       "dropdown selects option 3 of 3"},
      {"dropdown selects 2 of 3", one(node(tree::Dropdown{{"a", "b", "c"}, 2})), nullptr},
      {"dropdown no options", one(node(tree::Dropdown{{}, 9})), nullptr},
      {"slider value over", one(node(tree::Slider{0, 100, 101})), "slider value 101 is outside 0..=100"},
      {"slider min above max", one(node(tree::Slider{5, 4, 100})), "slider has min 5 above max 4"},
      {"slider negative", one(node(tree::Slider{-10, -5, -11})), "slider value -11 is outside -10..=-5"},
      {"slider at min", one(node(tree::Slider{-3, 3, -3})), nullptr},
      {"slider at max", one(node(tree::Slider{-3, 3, 3})), nullptr},
      {"grid empty no columns", one(node(tree::ItemGrid{"v", 0, 0, 0})), nullptr},
      {"grid slots no columns", one(node(tree::ItemGrid{"v", 0, 0, 1})),
       "an item grid with slots must have at least one column"},
      {"grid 1025 slots", one(node(tree::ItemGrid{"v", 9, 0, 1025})),
       "grid slots has 1025 entries, over the limit of 1024", UiErrorKind::TooManyEntries},
      {"grid view 128", one(node(tree::ItemGrid{std::string(128, 'v'), 9, 0, 1})), nullptr},
      {"grid long view", one(node(tree::ItemGrid{std::string(129, 'v'), 9, 0, 1})),
       "a view of 129 bytes is over the limit of 128", UiErrorKind::TextTooLong},
      {"slot view 128", one(node(tree::ItemSlot{std::string(128, 'v'), 0})), nullptr},
      {"slot long view", one(node(tree::ItemSlot{std::string(129, 'v'), 0})),
       "a view of 129 bytes is over the limit of 128", UiErrorKind::TextTooLong},
      {"progress 1000", one(node(tree::Progress{1000})), nullptr},
      {"progress 1001", one(node(tree::Progress{1001})), "progress of 1001 permille is over 1000"},
      {"editor mask bit 27", one(node(tree::ShapeEditor{0x8000000, 1, {}})),
       "shape editor mask 0x8000000 has bits outside a block's 27 sub-nodes"},
      {"editor all empty mask 0", one(node(tree::ShapeEditor{0, 1, std::vector<std::uint16_t>(27, 0)})),
       nullptr},
      {"editor occupancy differs", one(node(tree::ShapeEditor{1, 1, only(1)})),
       "shape editor mask 0x1 is not its cells' occupancy 0x2"},
      {"editor 5 cells", one(node(tree::ShapeEditor{0, 1, std::vector<std::uint16_t>(5, 1)})),
       "shape editor cells has 5 entries; it is empty or one per cell, 27"},
      {"editor no cells", one(node(tree::ShapeEditor{0x5555555, 1, {}})), nullptr},
      {"child not after", claims({{1, 1}, {1, 1}}), "widget 1 claims child 1, which is not after it"},
      {"range past end", claims({{1, 2}, {2, 0}}), "widget 0 claims children 1..3 of 2 widgets"},
      {"claimed twice", claims({{1, 3}, {3, 1}, {4, 0}, {4, 0}}), "widget 3 is claimed as a child twice"},
      {"unclaimed node", claims({{1, 0}, {2, 0}}), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.tree, Limits{});
    if (c.want == nullptr) {
      // The streamed error is evaluated only if the expectation fails, so a passing row never asks
      // a good result for its error.
      EXPECT_TRUE(r.has_value()) << r.error().debug();
    } else {
      // Stops the whole test, not just this row, because the lines below need an error to read.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
}

// The error also exposes its parts, so a caller need not parse the message. The found value is the
// actual length, 300, not the excess over 256.
TEST(DialogLimits, ErrorCarriesFields) {
  auto r = check(with_tooltip(300), Limits{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().field(), "tooltip");
  EXPECT_EQ(r.error().found(), 300u);
  EXPECT_EQ(r.error().limit(), 256u);
  EXPECT_EQ(r.error().debug(), "TextTooLong { field: \"tooltip\", found: 300, limit: 256 }");
}

// Siblings must lie side by side for a range to describe them, so all of one level is placed
// before the next: root 0, A 1, B 2, then A's child C at 3.
TEST(DialogTree, FlattenBreadthFirst) {
  Build c{label("C"), {}};
  Build a{label("A"), {c}};
  Build b{label("B"), {}};
  Build root{node(tree::Container{}), {a, b}};
  Tree t = std::move(root).flatten();
  ASSERT_EQ(t.nodes.size(), 4u);
  const char* names[] = {"", "A", "B", "C"};
  // A leaf's first_child is where the next child would have gone. All four nodes are already
  // placed when B and C are reached, so both get (4, 0).
  std::pair<std::uint32_t, std::uint32_t> kids[] = {{1, 2}, {3, 1}, {4, 0}, {4, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.nodes[i].name, names[i]);
    EXPECT_EQ(t.nodes[i].first_child, kids[i].first);
    EXPECT_EQ(t.nodes[i].child_count, kids[i].second);
  }
  EXPECT_TRUE(check(t, Limits{}).has_value());
}

TEST(DialogTree, WireForm) {
  Tree hi = std::move(Build{node(tree::Label{"hi"}), {}}).flatten();
  // One node, widget index 1, then the text as length 2 and its bytes. The eleven zeros are the
  // fields left at their defaults, and the closing 01 00 is the empty child range starting at 1.
  EXPECT_EQ(test::to_hex(proto::encode(hi)), "01 01 02 68 69 00 00 00 00 00 00 00 00 00 00 00 01 00");
  EXPECT_EQ(proto::decode_exact<Tree>(proto::encode(hi)).value(), hi);
  // A widget index past the fourteen kinds is malformed.
  EXPECT_FALSE(
      proto::decode_exact<Tree>(test::from_hex("01 0e 00 00 00 00 00 00 00 00 00 00 00 01 00")).has_value());
}

}  // namespace
}  // namespace ostrel_core::ui
