/*
 * Moves stacks of units between named views of slots and one cursor stack. Slots finds a view by
 * name and works on its slot vector; View does the drawing and filling for takes and transfers,
 * and gets the item set as an argument because it holds none. Insertion makes two passes, like
 * stacks first and empty slots second, and hands back the remainder. A slot or hand that reaches 0
 * units must be reset, which the guard object asserts when a changing operation of Slots returns.
 */
#include "inventory/slots.hpp"

#include <algorithm>
#include <limits>

#include "base/assert.hpp"

namespace ostrel_core::inventory::slots {

namespace {

constexpr std::uint32_t kMaxUnits = std::numeric_limits<std::uint32_t>::max();

// Asserts the invariants of `slots` when an operation that changes them returns.
class CheckedOnReturn {
 public:
  explicit CheckedOnReturn(const Slots& slots) : slots_(slots) {}
  CheckedOnReturn(const CheckedOnReturn&) = delete;
  CheckedOnReturn& operator=(const CheckedOnReturn&) = delete;
  // Runs on early returns too. The operations declare the guard first, so it is destroyed last and
  // sees the slots after the whole body has finished.
  ~CheckedOnReturn() { OSTREL_ASSERT(slots_.check_invariants()); }

 private:
  const Slots& slots_;
};

// `n` cut down to a multiple of `g` (g >= 1).
std::uint32_t whole(std::uint32_t n, std::uint32_t g) { return n / g * g; }

// A like stack of `units` units.
Stack with_units(const Stack& like, std::uint32_t units) {
  Stack s = like;
  s.units = units;
  return s;
}

// The candidate slots: `slot` alone (none when past the end) or all of them.
std::pair<std::size_t, std::size_t> candidates(const View& v, std::optional<std::size_t> slot) {
  // The answer is a half-open index range. A slot past the end gives {0, 0}, so the callers' loops
  // run zero times.
  if (!slot) return {0, v.slots.size()};
  if (*slot >= v.slots.size()) return {0, 0};
  return {*slot, *slot + 1};
}

// Merging step of insertion: like stacks up to capacity, in whole grains. Lowers stack.units.
void merge_into(std::span<std::optional<Stack>> slots, const Items& items, Stack& stack) {
  const std::uint32_t cap = capacity_of(stack);
  const std::uint32_t g = whole_item_grain(stack, items);
  for (auto& s : slots) {
    if (stack.units == 0) return;
    if (!s || !s->is_like(stack)) continue;
    // Left clicks and stow can leave a slot above capacity; without the test the unsigned
    // subtraction would wrap to a huge room.
    const std::uint32_t room = s->units < cap ? cap - s->units : 0;
    // With capacity 2,430, grain 27 and 50 units coming in, a slot at 2,400 has room 30 and takes
    // 27, while one at 2,420 has room 10 and takes nothing.
    const std::uint32_t move = whole(std::min(room, stack.units), g);
    s->units += move;
    stack.units -= move;
  }
}

std::optional<Stack> rest_of(Stack stack) {
  if (stack.units == 0) return std::nullopt;
  return stack;
}

}  // namespace

std::uint32_t whole_item_grain(const Stack& stack, const Items& items) {
  if (stack.cells || items.contains(stack.material)) return std::max<std::uint32_t>(stack.item_size(), 1);
  return 1;
}

std::uint32_t capacity_of(const Stack& stack) { return ITEMS_PER_STACK * stack.item_size(); }

// --- View ---------------------------------------------------------------------------------

std::uint32_t View::draw_by(const Items& items, std::optional<std::size_t> slot, const Stack& like,
                            std::uint32_t units) {
  const auto [begin, end] = candidates(*this, slot);
  std::uint32_t taken = 0;
  for (std::size_t i = begin; i < end && taken < units; ++i) {
    auto& s = slots[i];
    if (!s || !s->is_like(like)) continue;
    // Rounds down per slot, so the total can fall short even when enough units are present: asked
    // for 100 at grain 27, two slots of 60 give 54 and then whole(46) = 27, together 81.
    const std::uint32_t n = whole(std::min(units - taken, s->units), whole_item_grain(*s, items));
    s->units -= n;
    taken += n;
    if (s->units == 0) s.reset();
  }
  return taken;
}

std::uint32_t View::draw(std::optional<std::size_t> slot, const Stack& like, std::uint32_t units) {
  return draw_by(Items{}, slot, like, units);
}

std::optional<Stack> View::fill_by(const Items& items, std::optional<std::size_t> slot, Stack stack) {
  if (stack.units == 0) return std::nullopt;
  const auto [begin, end] = candidates(*this, slot);
  if (begin == end) return stack;
  std::span<std::optional<Stack>> run(slots.data() + begin, end - begin);
  // Merging comes first, so an empty slot is used only for what the like stacks cannot take.
  merge_into(run, items, stack);
  const std::uint32_t cap = capacity_of(stack);
  for (auto& s : run) {
    if (stack.units == 0) break;
    if (s) continue;
    const std::uint32_t n = std::min(cap, stack.units);
    s = with_units(stack, n);
    stack.units -= n;
  }
  return rest_of(std::move(stack));
}

std::optional<Stack> View::fill(std::optional<std::size_t> slot, Stack stack) {
  return fill_by(Items{}, slot, std::move(stack));
}

std::uint64_t View::total_units() const {
  std::uint64_t total = 0;
  for (const auto& s : slots) total += s ? s->units : 0;
  return total;
}

// --- Slots: lookups -------------------------------------------------------------------------

Slots Slots::for_player_sized(std::optional<std::size_t> main, std::span<const ViewDef> defs) {
  Slots s;
  s.views_.emplace_back(std::string(kMainView),
                        View{std::vector<std::optional<Stack>>(main.value_or(kMainSlots))});
  for (const ViewDef& def : defs) {
    if (def.id == kMainView) continue;
    s.views_.emplace_back(def.id, View{std::vector<std::optional<Stack>>(def.slots)});
  }
  s.main_fixed_ = main.has_value();
  return s;
}

View* Slots::find(std::string_view name) {
  return const_cast<View*>(static_cast<const Slots&>(*this).find(name));
}

const View* Slots::find(std::string_view name) const {
  for (const auto& [n, v] : views_) {
    // The pointer leads into views_, so opening or closing a view can leave it dangling; look the
    // view up again afterwards.
    if (n == name) return &v;
  }
  return nullptr;
}

void Slots::open_view(std::string name, View view) { views_.emplace_back(std::move(name), std::move(view)); }

std::optional<View> Slots::close_view(std::string_view name) {
  for (auto it = views_.begin(); it != views_.end(); ++it) {
    if (it->first != name) continue;
    View v = std::move(it->second);
    views_.erase(it);
    return v;
  }
  return std::nullopt;
}

void Slots::set_grain(std::uint32_t grain) { grain_ = std::clamp<std::uint32_t>(grain, 1, UNITS_PER_BLOCK); }

std::optional<Stack>* Slots::slot_at(std::string_view view, std::size_t slot) {
  View* v = find(view);
  if (!v || slot >= v->slots.size()) return nullptr;
  // Good only while the slot vector does not grow, which insert_within may make it do.
  return &v->slots[slot];
}

std::uint32_t Slots::move_grain(const Stack& stack) const {
  const std::uint32_t g = whole_item_grain(stack, items_);
  // A whole-item grain above 1 overrides the grain setting. Otherwise the setting applies, but not
  // past one item: setting 27 and a loose 8-cell cut give 8.
  if (g != 1) return g;
  // At least 1: a stored shape may hold no cell, and the grain divides.
  return std::max<std::uint32_t>(std::min(std::max<std::uint32_t>(grain_, 1), stack.item_size()), 1);
}

std::uint64_t Slots::total_units() const {
  std::uint64_t total = held_ ? held_->units : 0;
  for (const auto& [name, v] : views_) total += v.total_units();
  return total;
}

bool Slots::check_invariants() const {
  if (held_ && held_->units == 0) return false;
  for (const auto& [name, v] : views_) {
    for (const auto& s : v.slots) {
      if (s && s->units == 0) return false;
    }
  }
  return true;
}

// --- Slots: clicks ----------------------------------------------------------------------------

bool Slots::left_click(std::string_view view, std::size_t slot) {
  const CheckedOnReturn checked(*this);
  std::optional<Stack>* s = slot_at(view, slot);
  if (!s || (!*s && !held_)) return false;
  if (*s && held_ && (*s)->is_like(*held_)) {
    // Merges past the slot capacity; refused when the sum would not fit in 32 bits.
    if (held_->units <= kMaxUnits - (*s)->units) {
      (*s)->units += held_->units;
      held_.reset();
    }
    return true;
  }
  // One swap covers three cases: picking up with an empty hand, placing into an empty slot and
  // exchanging unlike stacks.
  std::swap(*s, held_);
  return true;
}

bool Slots::split_or_place(std::string_view view, std::size_t slot, bool unit_gesture) {
  const CheckedOnReturn checked(*this);
  std::optional<Stack>* s = slot_at(view, slot);
  if (!s || (!*s && !held_)) return false;
  const Stack& subject = held_ ? *held_ : **s;
  const std::uint32_t m = unit_gesture ? whole_item_grain(subject, items_) : move_grain(subject);

  if (!held_) {
    const std::uint32_t t = (*s)->units;
    std::uint32_t take = t;
    if (t >= m) {
      const std::uint32_t n = t / m;
      // Takes the larger half, counted in grains: 135 units at grain 27 are n = 5, so 27 x (5 - 2)
      // = 81 are taken and 54 stay. A slot with less than one grain is taken whole.
      take = m * (n - n / 2);
    }
    held_ = with_units(**s, take);
    (*s)->units -= take;
    if ((*s)->units == 0) s->reset();
    return true;
  }

  const std::uint32_t put = std::min(held_->units, m);
  if (!*s) {
    *s = with_units(*held_, put);
  } else if ((*s)->is_like(*held_) && put <= kMaxUnits - (*s)->units) {
    (*s)->units += put;
  } else {
    return true;  // an unlike stack, or a sum past 32 bits: nothing moves
  }
  held_->units -= put;
  if (held_->units == 0) held_.reset();
  return true;
}

bool Slots::stow(std::string_view view, std::size_t slot, std::size_t boundary) {
  const CheckedOnReturn checked(*this);
  View* v = find(view);
  if (!v || slot >= v->slots.size() || !v->slots[slot]) return false;
  // The stack is lifted out first, and whatever finds no place goes back at the end into the same
  // slot, which lies outside the target range.
  Stack stack = std::move(*v->slots[slot]);
  v->slots[slot].reset();

  const std::size_t len = v->slots.size();
  std::size_t begin = 0, end = 0;
  // Targets lie on the other side of the boundary. In a 28-slot view with boundary 9, slot 12
  // stows into 0..8 and slot 3 into 9..27; a boundary at or past the end leaves the slots below it
  // no target.
  if (slot >= boundary) {
    end = std::min(boundary, len);
  } else if (boundary < len) {
    begin = boundary;
    end = len;
  }
  const std::uint32_t g = whole_item_grain(stack, items_);
  for (std::size_t i = begin; i < end && stack.units > 0; ++i) {
    auto& t = v->slots[i];
    if (!t || !t->is_like(stack)) continue;
    const std::uint32_t move = whole(std::min(kMaxUnits - t->units, stack.units), g);
    t->units += move;
    stack.units -= move;
  }
  for (std::size_t i = begin; i < end && stack.units > 0; ++i) {
    if (v->slots[i]) continue;
    v->slots[i] = std::move(stack);
    // Moving from a stack leaves its unit count as it was; the 0 ends the loop and keeps the line
    // after it from storing the stack a second time.
    stack.units = 0;
  }
  if (stack.units > 0) v->slots[slot] = std::move(stack);
  return true;
}

bool Slots::transfer(std::string_view from, std::size_t slot, std::string_view to) {
  const CheckedOnReturn checked(*this);
  if (from == to) return false;
  View* target = find(to);
  std::optional<Stack>* s = slot_at(from, slot);
  if (!target || !s || !*s) return false;
  const std::uint32_t before = (*s)->units;
  Stack stack = std::move(**s);
  s->reset();
  // What did not fit goes back into the source slot. A remainder equal to the original amount
  // means that nothing moved, and the answer is false.
  std::optional<Stack> rest = target->fill_by(items_, std::nullopt, std::move(stack));
  *s = std::move(rest);
  return !*s || (*s)->units < before;
}

bool Slots::swap_offhand(std::string_view view, std::size_t slot) {
  const CheckedOnReturn checked(*this);
  View* v = find(view);
  // The off hand must exist and differ from `slot`; a view of 27 slots or fewer has none.
  if (!v || slot == kOffHandSlot || slot >= v->slots.size() || v->slots.size() <= kOffHandSlot) return false;
  auto& a = v->slots[slot];
  auto& b = v->slots[kOffHandSlot];
  if (!a && !b) return false;
  std::swap(a, b);
  return true;
}

// --- Slots: gives and takes -----------------------------------------------------------------

std::optional<Stack> Slots::insert_within(std::string_view view, Stack stack) {
  const CheckedOnReturn checked(*this);
  if (stack.units == 0) return std::nullopt;
  View* v = find(view);
  if (!v) return stack;
  merge_into(v->slots, items_, stack);
  const std::uint32_t cap = capacity_of(stack);
  const std::uint32_t g = whole_item_grain(stack, items_);
  const bool fixed = main_fixed_ && view == kMainView;
  // Only moves forward: the slots passed over are occupied, and nothing in this loop empties one.
  std::size_t next_empty = 0;
  while (stack.units > 0) {
    // 5,000 loose units at capacity 2,430 fill two empty slots with 2,430 each and put 140 into a
    // third.
    const std::uint32_t n = whole(std::min(cap, stack.units), g);
    // Less than one grain is left, or the capacity is 0 because the shape has no cells. Stopping
    // avoids an endless loop and a stored stack of 0 units.
    if (n == 0) break;
    while (next_empty < v->slots.size() && v->slots[next_empty]) ++next_empty;
    if (next_empty == v->slots.size()) {
      if (fixed || v->slots.size() >= kMaxGrownSlots) break;
      v->slots.emplace_back();
    }
    v->slots[next_empty] = with_units(stack, n);
    stack.units -= n;
  }
  return rest_of(std::move(stack));
}

bool Slots::give_into(std::string_view view, std::size_t slot, Stack stack) {
  const CheckedOnReturn checked(*this);
  // All or nothing: each refusal comes before the first change, so false means that the slot is as
  // it was.
  if (stack.units == 0 || stack.units > capacity_of(stack)) return false;
  if (stack.units % whole_item_grain(stack, items_) != 0) return false;
  std::optional<Stack>* s = slot_at(view, slot);
  if (!s) return false;
  if (!*s) {
    *s = std::move(stack);
    return true;
  }
  if (!(*s)->is_like(stack)) return false;
  const std::uint32_t cap = capacity_of(stack);
  const std::uint32_t room = (*s)->units < cap ? cap - (*s)->units : 0;
  // An 8-cell cut has capacity 720; a slot at 700 has room 20 and refuses 24 units instead of
  // taking a part.
  if (room < stack.units) return false;
  (*s)->units += stack.units;
  return true;
}

std::uint32_t Slots::take(std::string_view view, const Stack& like, std::uint32_t units) {
  const CheckedOnReturn checked(*this);
  View* v = find(view);
  return v ? v->draw_by(items_, std::nullopt, like, units) : 0;
}

std::uint32_t Slots::take_from(std::string_view view, std::size_t slot, const Stack& like,
                               std::uint32_t units) {
  const CheckedOnReturn checked(*this);
  View* v = find(view);
  return v ? v->draw_by(items_, slot, like, units) : 0;
}

bool Slots::fits(std::string_view view, std::span<const Stack> stacks) const {
  const View* v = find(view);
  if (!v) return true;
  // The trial copy needs the item set and the fixed flag because both steer insertion; the grain
  // setting and the hand play no part in it.
  Slots copy;
  copy.views_.emplace_back(std::string(view), *v);
  copy.items_ = items_;
  copy.main_fixed_ = main_fixed_;
  for (const Stack& s : stacks) {
    // Stacks go in one after another, so later ones compete for the room that earlier ones used
    // up.
    if (copy.insert_within(view, s)) return false;
  }
  return true;
}

std::vector<Stack> Slots::consolidated(std::string_view view) const {
  const View* v = find(view);
  if (!v) return {};
  std::vector<Stack> occupied;
  for (const auto& s : v->slots) {
    if (s) occupied.push_back(*s);
  }
  return consolidate(occupied);
}

// --- Slots: the cursor ------------------------------------------------------------------------

std::optional<Stack> Slots::take_held(std::uint32_t mode) {
  const CheckedOnReturn checked(*this);
  if (!held_) return std::nullopt;
  std::uint32_t amount = held_->units;
  if (mode == 1) amount = move_grain(*held_);
  if (mode >= 2) amount = whole_item_grain(*held_, items_);
  const std::uint32_t n = std::min(amount, held_->units);
  Stack taken = with_units(*held_, n);
  held_->units -= n;
  if (held_->units == 0) held_.reset();
  return taken;
}

std::optional<Stack> Slots::untake_held(std::string_view view, Stack stack) {
  const CheckedOnReturn checked(*this);
  if (stack.units == 0) return std::nullopt;
  // The hand is tried first; the view is used only when the hand holds an unlike stack or the sum
  // would pass 32 bits.
  if (!held_) {
    held_ = std::move(stack);
    return std::nullopt;
  }
  if (held_->is_like(stack) && stack.units <= kMaxUnits - held_->units) {
    held_->units += stack.units;
    return std::nullopt;
  }
  return insert_within(view, std::move(stack));
}

bool Slots::return_held(std::string_view view) {
  const CheckedOnReturn checked(*this);
  if (!held_) return false;
  const std::uint32_t before = held_->units;
  // Inserts a copy, so the hand is untouched if nothing fits. On a partial fit the remainder
  // replaces it below; a missing view hands everything back and ends in false.
  std::optional<Stack> rest = insert_within(view, *held_);
  if (rest && rest->units == before) return false;
  held_ = std::move(rest);
  return true;
}

}  // namespace ostrel_core::inventory::slots
