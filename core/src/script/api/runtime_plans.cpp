// game.plans: capture, stamp, info, list, forget. Plans are named, never held: scripts see names
// and summaries only, and every call passes the calling mod's id (upvalue 2), so a mod reaches
// only its own plans. The plan slot is held only while the store's handle is taken
// (convert::plan_store); the store is called after it is released.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <lua.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "building/plan.hpp"
#include "script/api/readers.hpp"
#include "script/api/runtime_call.hpp"
#include "script/api/runtime_items.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/stack_table.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

// The plan store, raising the poison text; null when no world has filled the slot.
std::shared_ptr<plan::Access> plan_access(lua_State* L) {
  auto s = convert::plan_store(*slots_of(L).plans);
  if (!s) convert::raise(L, s.error());
  return *s;
}

// Non-empty blocks: several entries of a mixed block share one index.
std::size_t block_count(const plan::Plan& p) {
  std::vector<std::uint32_t> indices;
  indices.reserve(p.cells.size());
  for (const auto& c : p.cells) indices.push_back(c.index);
  if (!std::is_sorted(indices.begin(), indices.end())) std::sort(indices.begin(), indices.end());
  return static_cast<std::size_t>(std::unique(indices.begin(), indices.end()) - indices.begin());
}

// Pushes { size = { x, y, z }, blocks, materials = { [name] = units } }.
void push_summary(lua_State* L, const plan::Plan& p) {
  lua_createtable(L, 0, 3);
  lua_createtable(L, 0, 3);
  const std::pair<const char*, std::uint16_t> extents[] = {{"x", p.w}, {"y", p.h}, {"z", p.d}};
  for (const auto& [axis, extent] : extents) {
    lua_pushinteger(L, extent);
    lua_setfield(L, -2, axis);
  }
  lua_setfield(L, -2, "size");
  lua_pushinteger(L, static_cast<lua_Integer>(block_count(p)));
  lua_setfield(L, -2, "blocks");
  const auto tally = p.tally();
  lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(tally.size(), 1 << 16)));
  for (const auto& [name, units] : tally) {
    push_text(L, name);
    lua_pushinteger(L, units);
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "materials");
}

// The name a plan is captured under: text of at most plan::kMaxNameBytes. The other functions
// take any name, so a plan stored under a longer one is still found.
std::string new_plan_name(lua_State* L) {
  std::string name = convert::arg_utf8(L, 1, "plans.capture");
  convert::refuse_longer(L, "plans.capture", "name", name, plan::kMaxNameBytes);
  return name;
}

int plans_capture(lua_State* L) {
  const std::string name = new_plan_name(L);
  convert::arg_table(L, 2, "plans.capture");
  convert::arg_table(L, 3, "plans.capture");
  const readers::BlockAt from = readers::block_position(L, 2, "plans.capture");
  const readers::BlockAt to = readers::block_position(L, 3, "plans.capture");
  // Each block of a box the capture takes (at most 64 a side) is read, named and saved: paid for
  // before it is done.
  const auto extent = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::uint64_t>(std::abs(std::int64_t{a} - b)) + 1;
  };
  const std::uint64_t w = extent(from.pos.x, to.pos.x);
  const std::uint64_t h = extent(from.pos.y, to.pos.y);
  const std::uint64_t d = extent(from.pos.z, to.pos.z);
  if (w <= plan::kMaxExtent && h <= plan::kMaxExtent && d <= plan::kMaxExtent) {
    budget::charge(L, w * h * d * budget::kPerCapturedBlock);
  }
  const auto s = plan_access(L);
  if (s == nullptr) return stack_table::refusal(L, "no world");
  const auto captured = s->capture(from.domain, from.pos, to.pos);
  if (!captured) return stack_table::refusal(L, captured.error().message());
  push_summary(L, *captured);
  if (auto saved = s->save(mod_of(L), name, *captured); !saved) {
    lua_pop(L, 1);
    return stack_table::refusal(L, saved.error().message());
  }
  return 1;
}

int plans_stamp(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "plans.stamp");
  convert::arg_table(L, 2, "plans.stamp");
  const readers::BlockAt at = readers::block_position(L, 2, "plans.stamp");
  if (!coords::in_world(at.pos)) {
    lua_pushboolean(L, 0);
    return 1;
  }
  const auto s = plan_access(L);
  std::optional<plan::Plan> p = s == nullptr ? std::nullopt : s->load(mod_of(L), name);
  lua_pushboolean(L, p && s->stamp(mod_of(L), at.domain, at.pos, std::move(*p)) ? 1 : 0);
  return 1;
}

int plans_info(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "plans.info");
  const auto s = plan_access(L);
  const std::optional<plan::Plan> p = s == nullptr ? std::nullopt : s->load(mod_of(L), name);
  if (p) {
    push_summary(L, *p);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int plans_list(lua_State* L) {
  const auto s = plan_access(L);
  push_text_list(L, s == nullptr ? std::vector<std::string>{} : s->names(mod_of(L)));
  return 1;
}

int plans_forget(lua_State* L) {
  const std::string name = convert::arg_text(L, 1, "plans.forget");
  const auto s = plan_access(L);
  lua_pushboolean(L, s != nullptr && s->forget(mod_of(L), name) ? 1 : 0);
  return 1;
}

}  // namespace

void install_plan_api(lua_State* L, std::string_view mod_id, int game_idx, const Slots& slots) {
  const Closure functions[] = {{"capture", plans_capture},
                               {"stamp", plans_stamp},
                               {"info", plans_info},
                               {"list", plans_list},
                               {"forget", plans_forget}};
  set_mod_table(L, game_idx, "plans", mod_id, slots, functions);
}

}  // namespace ostrel_core::script::lua_vm
