/*
 * Checks a dialog tree against size limits and structural rules, and words the errors it reports.
 * `check` first tests the widget count, then each node by itself, then walks the tree for depth
 * and shared children. That order matters, because the walk indexes nodes by child ranges which
 * the node pass has proved to be in bounds. The first failure ends the check and is the one
 * returned.
 */
#include "presentation/ui/limits.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "presentation/ui/tree.hpp"
#include "world/block.hpp"

namespace ostrel_core::ui::limits {
namespace {

using block::kCells;
constexpr std::uint16_t kMaxPermille = 1000;

using Check = std::expected<void, UiError>;

// Counts bytes, not characters, so a two-byte UTF-8 letter uses two of the limit. A text of
// exactly `limit` bytes passes.
Check text(std::string_view field, const std::string& s, std::size_t limit) {
  if (s.size() > limit) return std::unexpected(UiError::text_too_long(field, s.size(), limit));
  return {};
}

// Visitor with one overload per widget type, each testing only what that type adds; name, tooltip
// and children are left to `check_node`. It holds a reference to the limits, so it must not
// outlive them.
struct WidgetCheck {
  const Limits& l;

  Check operator()(const tree::Label& w) const { return text("label", w.text, l.max_text_bytes); }
  Check operator()(const tree::Button& w) const { return text("button", w.text, l.max_text_bytes); }
  Check operator()(const tree::Checkbox& w) const { return text("checkbox", w.text, l.max_text_bytes); }
  Check operator()(const tree::TextInput& w) const {
    if (auto r = text("text_input", w.initial, l.max_initial_bytes); !r) return r;
    return text("placeholder", w.placeholder, l.max_text_bytes);
  }
  Check operator()(const tree::Slider& w) const {
    // The range is tested before the value, so a reversed range is reported as such and not as a
    // value outside it. Equal ends are allowed and leave one valid value.
    if (w.min > w.max)
      return std::unexpected(UiError::malformed(fmt::format("slider has min {} above max {}", w.min, w.max)));
    if (w.value < w.min || w.value > w.max) {
      return std::unexpected(
          UiError::malformed(fmt::format("slider value {} is outside {}..={}", w.value, w.min, w.max)));
    }
    return {};
  }
  Check operator()(const tree::Dropdown& w) const {
    if (w.options.size() > l.max_options) {
      return std::unexpected(UiError::too_many_entries("dropdown options", w.options.size(), l.max_options));
    }
    for (const auto& o : w.options) {
      if (auto r = text("dropdown option", o, l.max_text_bytes); !r) return r;
    }
    // `selected` counts from 0: with three options 2 passes and 3 fails. An empty list has nothing
    // to select, so its index is ignored.
    if (!w.options.empty() && w.selected >= w.options.size()) {
      return std::unexpected(
          UiError::malformed(fmt::format("dropdown selects option {} of {}", w.selected, w.options.size())));
    }
    return {};
  }
  Check operator()(const tree::ItemSlot& w) const { return text("view", w.view, l.max_name_bytes); }
  Check operator()(const tree::ItemGrid& w) const {
    if (auto r = text("view", w.view, l.max_name_bytes); !r) return r;
    if (w.count > l.max_grid_slots)
      return std::unexpected(UiError::too_many_entries("grid slots", w.count, l.max_grid_slots));
    // Zero columns is accepted only for a grid without slots, which has no rows to lay out.
    if (w.count > 0 && w.columns == 0) {
      return std::unexpected(UiError::malformed("an item grid with slots must have at least one column"));
    }
    return {};
  }
  Check operator()(const tree::Progress& w) const {
    if (w.permille > kMaxPermille) {
      return std::unexpected(
          UiError::malformed(fmt::format("progress of {} permille is over 1000", w.permille)));
    }
    return {};
  }
  Check operator()(const tree::ShapeEditor& w) const {
    // Stray bits are tested here because `check_editor_cells` accepts any mask when the cell list
    // is empty.
    if ((w.shape & ~block::kOccupancyFull) != 0) {
      return std::unexpected(UiError::malformed(
          fmt::format("shape editor mask {:#x} has bits outside a block's 27 sub-nodes", w.shape)));
    }
    return check_editor_cells(w.shape, w.cells);
  }
  // These types have no limits of their own, but `std::visit` still needs an overload for them to
  // compile.
  Check operator()(const tree::Container&) const { return {}; }
  Check operator()(const tree::Image&) const { return {}; }
  Check operator()(const tree::Scroll&) const { return {}; }
  Check operator()(const tree::Spacer&) const { return {}; }
};

// Checks one node without looking at any other; `index` and `count` place its child range within
// the tree.
Check check_node(const tree::Node& n, std::size_t index, std::size_t count, const Limits& l) {
  if (auto r = text("name", n.name, l.max_name_bytes); !r) return r;
  if (n.tooltip) {
    if (auto r = text("tooltip", *n.tooltip, l.max_tooltip_bytes); !r) return r;
  }
  if (auto r = std::visit(WidgetCheck{l}, n.widget); !r) return r;
  if (n.child_count != 0) {
    // Widened before adding so that a large `first_child` can't wrap round and pass. `end` is one
    // past the last child: first child 5 with 3 children gives 8, which fails in a tree of 7
    // widgets.
    std::uint64_t end = std::uint64_t{n.first_child} + n.child_count;
    if (end > count) {
      return std::unexpected(UiError::malformed(
          fmt::format("widget {} claims children {}..{} of {} widgets", index, n.first_child, end, count)));
    }
    // Children are a consecutive run, so testing the first covers them all. Indices that only rise
    // from parent to child rule out cycles.
    if (n.first_child <= index) {
      return std::unexpected(UiError::malformed(
          fmt::format("widget {} claims child {}, which is not after it", index, n.first_child)));
    }
  }
  return {};
}

// Depth first from the root; every child range was checked to lie after its parent.
Check check_depth(const tree::Tree& t, const Limits& l) {
  // Marks nodes already claimed. A node is pushed at most once, so the walk stays linear in the
  // widget count, and two parents can't share a child.
  std::vector<bool> marked(t.nodes.size(), false);
  // Pairs of node index and depth, with the root at depth 1: a root, its child and a grandchild
  // reach depth 3. An explicit stack keeps deep nesting off the call stack.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 1}};
  marked[0] = true;
  while (!stack.empty()) {
    auto [index, depth] = stack.back();
    stack.pop_back();
    if (depth > l.max_depth) return std::unexpected(UiError::too_deep(depth, l.max_depth));
    const tree::Node& n = t.nodes[index];
    // A leaf runs this loop zero times, which is why `check_node` can leave its `first_child`
    // untested.
    for (std::size_t c = n.first_child; c < std::size_t{n.first_child} + n.child_count; ++c) {
      if (marked[c])
        return std::unexpected(UiError::malformed(fmt::format("widget {} is claimed as a child twice", c)));
      marked[c] = true;
      stack.emplace_back(c, depth + 1);
    }
  }
  return {};
}

}  // namespace

std::string UiError::message() const {
  switch (kind_) {
    case UiErrorKind::TooDeep:
      return fmt::format("dialog nests {} deep, over the limit of {}", found_, limit_);
    case UiErrorKind::TooManyNodes:
      return fmt::format("dialog has {} widgets, over the limit of {}", found_, limit_);
    case UiErrorKind::TextTooLong:
      return fmt::format("a {} of {} bytes is over the limit of {}", field_, found_, limit_);
    case UiErrorKind::TooManyEntries:
      return fmt::format("{} has {} entries, over the limit of {}", field_, found_, limit_);
    case UiErrorKind::Malformed:
      return what_;
  }
  // Reached when `kind_` matches no case above; the switch has no default.
  return what_;
}

// Gives the variant name with its fields, for instance TooDeep { found: 9, limit: 8 }. Doubled
// braces print as single ones, and the `:?` format quotes and escapes the strings.
std::string UiError::debug() const {
  switch (kind_) {
    case UiErrorKind::TooDeep:
      return fmt::format("TooDeep {{ found: {}, limit: {} }}", found_, limit_);
    case UiErrorKind::TooManyNodes:
      return fmt::format("TooManyNodes {{ found: {}, limit: {} }}", found_, limit_);
    case UiErrorKind::TextTooLong:
      return fmt::format("TextTooLong {{ field: {:?}, found: {}, limit: {} }}", field_, found_, limit_);
    case UiErrorKind::TooManyEntries:
      return fmt::format("TooManyEntries {{ field: {:?}, found: {}, limit: {} }}", field_, found_, limit_);
    case UiErrorKind::Malformed:
      return fmt::format("Malformed {{ what: {:?} }}", what_);
  }
  return {};
}

std::expected<void, UiError> check(const tree::Tree& t, const Limits& l) {
  // Must come before the walk, which marks node 0 without testing that it exists.
  if (t.nodes.empty()) return std::unexpected(UiError::malformed("a dialog has no widgets at all"));
  if (t.nodes.size() > l.max_widgets)
    return std::unexpected(UiError::too_many_nodes(t.nodes.size(), l.max_widgets));
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (auto r = check_node(t.nodes[i], i, t.nodes.size(), l); !r) return r;
  }
  return check_depth(t, l);
}

// Also called for shape editor widgets, after their mask is tested. An empty list means no
// per-cell data and passes with any shape.
std::expected<void, UiError> check_editor_cells(std::uint32_t shape, std::span<const std::uint16_t> cells) {
  if (cells.empty()) return {};
  if (cells.size() != kCells) {
    return std::unexpected(UiError::malformed(
        fmt::format("shape editor cells has {} entries; it is empty or one per cell, 27", cells.size())));
  }
  // Rebuilds the mask from the cells, bit i standing for a non-zero cell i: if only cells 0 and 3
  // are filled the result is 0x9, and `shape` must equal it exactly. The size test above keeps the
  // indexing in range.
  std::uint32_t occupancy = 0;
  for (std::size_t i = 0; i < kCells; ++i) {
    if (cells[i] != 0) occupancy |= 1u << i;
  }
  if (occupancy != shape) {
    return std::unexpected(UiError::malformed(
        fmt::format("shape editor mask {:#x} is not its cells' occupancy {:#x}", shape, occupancy)));
  }
  return {};
}

}  // namespace ostrel_core::ui::limits
