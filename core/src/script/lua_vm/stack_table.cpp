/*
 * Converts between inventory stacks and the Lua tables that stand for them. Outgoing,
 * push_stack_table writes a stack's fields and the counts derived from them into a new table.
 * Incoming, stack_spec_of reads `detail` and then branches: with `cells`, cell_form derives
 * material and shape from the 27 entries; without, they are read from the table. Either way the
 * result is a StackSpec, which made_stack checks and into_stack turns into a stack or none. Fields
 * are read raw, so a script's metamethods do not run, and refusals leave through convert::raise.
 */
#include "script/lua_vm/stack_table.hpp"

#include <bit>

#include <fmt/format.h>
#include <lua.hpp>

#include "script/lua_vm/convert.hpp"

namespace ostrel_core::script::stack_table {

namespace {

constexpr std::uint32_t kFull = inventory::OCCUPANCY_FULL;

// Bits outside the 27 cells are dropped first, so the answer is 0 to 27 for any mask.
std::uint32_t popcount(std::uint32_t mask) { return static_cast<std::uint32_t>(std::popcount(mask & kFull)); }

// Raises unless the value at `idx` is a table: every reader below reads its fields raw.
void check_table(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) {
    convert::raise(L, fmt::format("a stack is a table, not {}", convert::a_type_name(L, idx)));
  }
}

// Pushes the raw field `key` of the table at `idx`; answers its type.
int field(lua_State* L, int idx, const char* key) {
  // `idx` has to be a positive index: the key pushed here shifts what a negative one refers to.
  // The value read stays on top for the caller to pop.
  lua_pushstring(L, key);
  return lua_rawget(L, idx);
}

// An optional unsigned 32-bit field; raises the engine's conversion error for another type.
std::optional<std::uint32_t> u32_field(lua_State* L, int idx, const char* key) {
  if (field(L, idx, key) == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto v = convert::to_integer<std::uint32_t>(L, -1);
  // No pop is needed before raising, since the enclosing protected call cuts the stack back.
  if (!v) convert::raise(L, fmt::format("`{}`: {}", key, v.error().text));
  lua_pop(L, 1);
  return *v;
}

// The stack table's `count` (default 1) times `per_item` units; raises when that does not fit.
std::uint32_t units_of_count(lua_State* L, int idx, std::uint64_t per_item) {
  const std::uint64_t count = u32_field(L, idx, "count").value_or(1);
  // The product is taken in 64 bits so that the limit can be tested before narrowing. At 27 units
  // an item, a count of 159072862 gives 4294967274 and fits; one more gives 4294967301 and is
  // refused.
  const std::uint64_t total = count * per_item;
  if (total > 0xFFFFFFFFu) {
    convert::raise(L, fmt::format("{} items of {} units each does not fit in a stack", count, per_item));
  }
  return static_cast<std::uint32_t>(total);
}

}  // namespace

std::optional<inventory::Stack> StackSpec::into_stack() && {
  if (material == 0 || units == 0) return std::nullopt;
  inventory::Stack s;
  s.material = material;
  s.units = units;
  s.shape = shape;
  s.cells = cells;
  // Moving the text out is why this takes an rvalue: the spec's detail is spent afterwards.
  s.detail = std::move(detail);
  return s;
}

void push_cells_table(lua_State* L, std::span<const std::uint16_t, 27> cells) {
  lua_createtable(L, 27, 0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    lua_pushinteger(L, cells[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

void push_stack_table(lua_State* L, const inventory::Stack& stack) {
  // Room for the eight possible keys, so that setting them does not grow the table.
  lua_createtable(L, 0, 8);
  const auto set = [&](const char* key, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
  };
  set("material", stack.material);
  set("units", stack.units);
  set("blocks", stack.units / 27);
  set("nodes", stack.units % 27);
  if (stack.shape) {
    // The division drops a partial item: 20 units of an 8-cell shape give a count of 2, with 4
    // units left out of it. An empty mask would divide by zero, hence the test.
    const std::uint32_t per_item = popcount(*stack.shape);
    set("count", per_item == 0 ? 0 : stack.units / per_item);
  } else {
    set("count", stack.units / 27);
  }
  // A cut of several materials with no shape of its own fills the block, so the full mask is
  // written; cell_form compares that mask with the cells when the table comes back.
  if (stack.cells) {
    set("shape", stack.shape.value_or(kFull));
  } else if (stack.shape) {
    set("shape", *stack.shape);
  }
  if (stack.cells) {
    push_cells_table(L, *stack.cells);
    lua_setfield(L, -2, "cells");
  }
  if (stack.detail) {
    lua_pushlstring(L, stack.detail->data(), stack.detail->size());
    lua_setfield(L, -2, "detail");
  }
}

std::optional<std::uint32_t> shape_of(lua_State* L, int idx) {
  check_table(L, idx);
  const auto given = u32_field(L, idx, "shape");
  if (!given) return std::nullopt;
  // Higher bits are ignored, so 0x8000000, which has only bit 27 set, becomes 0 and is refused as
  // empty.
  const std::uint32_t mask = *given & kFull;
  if (mask == 0) {
    convert::raise(L, "shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty");
  }
  // A full mask and an absent shape mean the same, and keeping only the absent form gives a whole
  // block one representation.
  if (mask == kFull) return std::nullopt;
  return mask;
}

std::uint32_t units_of(lua_State* L, int idx, std::optional<std::uint32_t> shape) {
  check_table(L, idx);
  // `units` is returned as read, 0 included, and `count` is then not looked at. A 0 is not refused
  // here; into_stack turns it into no stack.
  if (auto units = u32_field(L, idx, "units")) return *units;
  return units_of_count(L, idx, shape ? popcount(*shape) : 27);
}

namespace {

// The cell form of a stack table: `cells` is the table on top of the stack.
StackSpec cell_form(lua_State* L, int idx, std::optional<std::string> detail) {
  // Fixed as an absolute index now, because the reads below keep moving the top.
  const int cells_idx = lua_gettop(L);
  const auto len = lua_rawlen(L, cells_idx);
  if (len != 27) {
    convert::raise(L, fmt::format("`cells` has {} entries; it is one per cell of a block, 27, entry "
                                  "i being cell i - 1 (x + 3*y + 9*z)",
                                  len));
  }
  inventory::Cells cells{};
  for (int i = 1; i <= 27; ++i) {
    lua_rawgeti(L, cells_idx, i);
    // Only the integer 0 is taken as an empty cell here; a float 0.0 goes through material_of like
    // other values.
    if (lua_isinteger(L, -1) && lua_tointeger(L, -1) == 0) {
      cells[i - 1] = 0;
    } else {
      // material_of raises with its own text; wrap it with the cell's index.
      lua_pushcfunction(L, [](lua_State* s) -> int {
        lua_pushinteger(s, convert::material_of(s, 1));
        return 1;
      });
      // lua_pcall wants the function below its argument, and the cell's value was pushed first.
      lua_insert(L, -2);
      if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        const std::string why = convert::error_text(L, -1);
        convert::raise(L, fmt::format("`cells[{}]`: {}", i, why));
      }
      cells[i - 1] = static_cast<std::uint16_t>(lua_tointeger(L, -1));
    }
    // Both branches leave exactly one value, the cell itself or the call's result, so one pop
    // balances each round.
    lua_pop(L, 1);
  }
  // Only the material, shape, cells and item size of this stack are used; the units come from the
  // table further down.
  auto canonical = inventory::Stack::of_cells(cells, 1);
  if (!canonical) convert::raise(L, "a stack's `cells` are all empty, which is no stack");

  const int mt = field(L, idx, "material");
  if (mt == LUA_TNUMBER || mt == LUA_TSTRING) {
    const std::uint16_t given = convert::material_of(L, lua_gettop(L));
    if (given != canonical->material) {
      convert::raise(L, fmt::format("a stack's `material` is {} but its cells make it {}: with "
                                    "`cells` the material is the lowest of them, and need not be "
                                    "given",
                                    given, canonical->material));
    }
  }
  lua_pop(L, 1);
  if (auto shape = u32_field(L, idx, "shape")) {
    const std::uint32_t fill = inventory::cut::occupancy_of(cells);
    if ((*shape & kFull) != fill) {
      convert::raise(L, fmt::format("a stack's `shape` is {:#x} but its cells fill {:#x}: with "
                                    "`cells` the shape is theirs, and need not be given",
                                    *shape, fill));
    }
  }
  const std::uint32_t per_item = canonical->item_size();
  StackSpec spec;
  if (auto units = u32_field(L, idx, "units")) {
    // A cut of several materials cannot be split: with 10 filled cells, 30 units are three items
    // and 25 are refused. Cells of a single material leave `canonical->cells` unset, and then a
    // partial item is allowed.
    if (canonical->cells && *units % per_item != 0) {
      convert::raise(L, fmt::format("{} units is not a whole number of a {}-cell cut of several "
                                    "materials, which moves in whole items",
                                    *units, per_item));
    }
    spec.units = *units;
  } else {
    spec.units = units_of_count(L, idx, per_item);
  }
  spec.detail = std::move(detail);
  spec.shape = canonical->shape;
  spec.cells = canonical->cells;
  spec.material = canonical->material;
  lua_pop(L, 1);  // the cells
  return spec;
}

}  // namespace

StackSpec stack_spec_of(lua_State* L, int idx) {
  // Each field read pushes values, which would make a negative index point elsewhere.
  idx = lua_absindex(L, idx);
  check_table(L, idx);
  std::optional<std::string> detail;
  if (field(L, idx, "detail") != LUA_TNIL) {
    // Tested by type because lua_tolstring would accept a number and turn it into a string in
    // place.
    if (lua_type(L, -1) != LUA_TSTRING) {
      convert::raise(L, fmt::format("`detail`: {}", convert::mismatch(L, -1, "string").text));
    }
    std::size_t len = 0;
    const char* p = lua_tolstring(L, -1, &len);
    if (len > kMaxDetail) {
      convert::raise(
          L, fmt::format("a stack's `detail` is at most {} bytes, and this one is {}", kMaxDetail, len));
    }
    // Copied before the pop, since the bytes belong to Lua. The explicit length keeps zero bytes
    // inside the text.
    detail.emplace(p, len);
  }
  lua_pop(L, 1);

  const int ct = field(L, idx, "cells");
  if (ct != LUA_TNIL) {
    if (ct != LUA_TTABLE) {
      convert::raise(L, fmt::format("`cells`: {}", convert::mismatch(L, -1, "table").text));
    }
    // The cells table is still on top, where cell_form expects it; cell_form pops it when it
    // succeeds.
    return cell_form(L, idx, std::move(detail));
  }
  lua_pop(L, 1);

  StackSpec spec;
  field(L, idx, "material");
  spec.material = convert::material_of(L, lua_gettop(L));
  lua_pop(L, 1);
  // The shape comes before the units because `count` is measured in items of that shape: 0x1FF has
  // 9 cells, so a count of 4 makes 36 units.
  spec.shape = shape_of(L, idx);
  spec.units = units_of(L, idx, spec.shape);
  spec.detail = std::move(detail);
  return spec;
}

std::optional<inventory::Stack> made_stack(lua_State* L, StackSpec spec) {
  // Tested before into_stack, so bad text is refused even when the material or units would give no
  // stack.
  if (spec.detail && !convert::is_utf8(*spec.detail)) {
    convert::raise(L, fmt::format("`detail`: {}", convert::kNotUtf8));
  }
  return std::move(spec).into_stack();
}

std::optional<inventory::Stack> stack_of(lua_State* L, int idx) {
  return made_stack(L, stack_spec_of(L, idx));
}

int refusal(lua_State* L, std::string_view text) {
  lua_pushnil(L);
  lua_pushlstring(L, text.data(), text.size());
  return 2;
}

}  // namespace ostrel_core::script::stack_table
