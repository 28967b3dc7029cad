// game.set_block and game.get_block: one block of the running world, written through the edit
// queue and read through the world lease.

#include <fmt/format.h>

#include <cstdint>
#include <lua.hpp>
#include <optional>
#include <string>
#include <variant>

#include "movement/sight.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime.hpp"
#include "script/api/runtime_call.hpp"
#include "script/lua_vm/fields.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/vm.hpp"
#include "world/material.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

// A mask equal to this is handled like no mask at all, so it takes the whole-block path in
// set_block.
constexpr std::uint32_t kFull = 0x7FFFFFF;  // all 27 cells

// The block to write: its full id, or a material number as register_block and get_block give
// it (0 is air). None for a number no block has, which writes nothing.
std::optional<std::string> block_arg(lua_State* L) {
  // The test is on the Lua type, so a string of digits such as "5" is read as a block id and not
  // as a material number.
  if (lua_type(L, 2) != LUA_TNUMBER) return convert::arg_text(L, 2, "set_block");
  const auto material = convert::arg_integer<std::uint16_t>(L, 2, "set_block");
  // Air is answered here, so block_name_of is asked about nonzero numbers only.
  if (material == material::kAir) return std::string(material::kAirName);
  return block_name_of(L, material);
}

// All arguments are read and refused before the edit queue is locked, because the function given
// to `through` must not raise a Lua error. The script gets the edit's own answer as a boolean.
int set_block(lua_State* L) {
  const Slots& slots = slots_of(L);
  convert::arg_table(L, 1, "set_block");
  // An unknown material number does not end the call here. The remaining arguments are still
  // checked, and the missing block is answered with false inside the edit call.
  const std::optional<std::string> block = block_arg(L);
  std::optional<std::uint32_t> occupancy;
  if (!lua_isnoneornil(L, 3)) occupancy = convert::arg_integer<std::uint32_t>(L, 3, "set_block");
  const bool has_options = convert::arg_optional_table(L, 4, "set_block");
  const readers::BlockAt at = readers::block_position(L, 1, "set_block");
  const bool partial = occupancy && *occupancy != kFull;
  // A mask of 0 names no cell, and 0x8000000 is the first value past bit 26; both raise. A mask of
  // 0x1 passes as a partial block of one cell.
  if (partial && (*occupancy == 0 || *occupancy > kFull)) {
    convert::raise(
        L, fmt::format("set_block: occupancy {:#x} is not a 27-bit mask with a cell in it", *occupancy));
  }
  bool merge = false;
  if (has_options) {
    // `merge` matters only with a partial mask; for a whole block it is read and then ignored.
    merge = fields::read_one(L, 4, "set_block", fields::boolean("merge")).boolean();
  }
  // This comes after the argument checks, so a bad mask raises even when the position is outside
  // the world.
  if (!coords::in_world(at.pos)) {  // no chunk out there could ever load
    lua_pushboolean(L, 0);
    return 1;
  }
  const bool queued =
      through(L, *slots.world_edit, "the edit queue is poisoned; the simulation thread panicked",
              [&](vm::WorldEdit* edit) {
                if (edit == nullptr || !block) return false;
                if (!partial) return edit->set_block(at.domain, at.pos, *block);
                return merge ? edit->merge_partial(at.domain, at.pos, *block, *occupancy)
                             : edit->set_partial(at.domain, at.pos, *block, *occupancy);
              });
  lua_pushboolean(L, queued ? 1 : 0);
  return 1;
}

}  // namespace

// The reading is taken under the lock and the answer table is built after its release, since Lua
// calls that allocate can raise.
int get_block(lua_State* L) {
  const Slots& slots = slots_of(L);
  convert::arg_table(L, 1, "get_block");
  const readers::BlockAt at = readers::block_position(L, 1, "get_block");
  const sight::Reading reading = through(
      L, *slots.sight, "the world lease is poisoned; the simulation thread panicked", [&](sight::Access* s) {
        // An empty slot becomes NoWorld, which falls through to the nil branch below.
        return s == nullptr ? sight::Reading(sight::NoWorld{}) : s->block_at(at.domain, at.pos);
      });
  if (const auto* block = std::get_if<sight::Block>(&reading)) {
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, block->material);
    lua_setfield(L, -2, "material");
    lua_pushinteger(L, block->occupancy);
    lua_setfield(L, -2, "occupancy");
  } else if (const auto* mixed = std::get_if<sight::Mixed>(&reading)) {
    lua_createtable(L, 0, 2);
    lua_createtable(L, static_cast<int>(mixed->cells.size()), 0);
    // The cells that hold anything but air.
    std::uint32_t occupancy = 0;
    for (std::size_t i = 0; i < mixed->cells.size(); ++i) {
      lua_pushinteger(L, mixed->cells[i]);
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      // Cell i sets bit i but sits at Lua index i + 1. If only cells[1] and cells[3] are not air,
      // bits 0 and 2 are set and occupancy is 5.
      if (mixed->cells[i] != material::kAir) occupancy |= std::uint32_t{1} << i;
    }
    lua_setfield(L, -2, "cells");
    lua_pushinteger(L, occupancy);
    lua_setfield(L, -2, "occupancy");
  } else {
    lua_pushnil(L);  // not loaded, or no world lent
  }
  return 1;
}

void install_block_writer(lua_State* L, int game_idx, const Slots& slots) {
  // A relative index would point elsewhere once push_slots adds a value to the stack, so it is
  // made absolute first.
  game_idx = lua_absindex(L, game_idx);
  push_slots(L, slots);
  lua_pushcclosure(L, set_block, 1);
  lua_setfield(L, game_idx, "set_block");
}

}  // namespace ostrel_core::script::lua_vm
