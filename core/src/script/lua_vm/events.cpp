// Player and world events: each operation builds its event table and hands it to the handlers
// of one hook. An event whose table cannot be built is never let through unnoticed: one whose
// outcome decides the action (chat, place, use) is refused, the others reach no handler; either
// way one ERROR line says so.

#include <bit>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/log.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/dispatch.hpp"
#include "script/lua_vm/event_fields.hpp"
#include "script/lua_vm/ref.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/settings.hpp"
#include "script/lua_vm/stack_table.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {

using vm::HookOutcome;

namespace {

// The new table sits on top while its three fields are set, then lua_setfield pops it into the
// parent table beneath. The stack ends as it began, with the parent on top.
void set_xyz(lua_State* L, const char* key, const std::array<std::int32_t, 3>& p) {
  lua_createtable(L, 0, 3);
  set_integer(L, "x", p[0]);
  set_integer(L, "y", p[1]);
  set_integer(L, "z", p[2]);
  lua_setfield(L, -2, key);
}

// `held` is always set: the stack table, or nil for an empty hand.
void set_held(lua_State* L, const std::optional<inventory::Stack>& held) {
  if (held) {
    stack_table::push_stack_table(L, *held);
  } else {
    // The nil keeps the stack balanced for the shared lua_setfield below. Assigning nil to a field
    // the table does not have stores nothing, so a script reads `held` as nil.
    lua_pushnil(L);
  }
  lua_setfield(L, -2, "held");
}

// These three arrays are indexed by the numeric value of an enumerator, so their order must follow
// the enums: `kReasons[0]` is "sneak". Reordering either side changes the word scripts receive
// without a compile error.
constexpr const char* kReasons[] = {"sneak", "dismount", "gone", "leave"};
constexpr const char* kPressClicks[] = {"left", "right", "double"};
constexpr const char* kSlotClicks[] = {"left", "right", "shift_left", "shift_right"};

// Sets `kind` and the kind's fields of a dialog event.
void set_dialog_kind(lua_State* L, const proto::DialogEvent& event) {
  namespace de = proto::dialog_event;
  // One branch is compiled in for each alternative of the variant. The chain has no final else, so
  // a new alternative without its own branch would still compile and would reach the handler with
  // no `kind` field.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, de::Pressed>) {
          set_text(L, "kind", "pressed");
          set_text(L, "name", e.name);
          set_text(L, "click", kPressClicks[static_cast<int>(e.click)]);
        } else if constexpr (std::is_same_v<T, de::Submitted>) {
          set_text(L, "kind", "submitted");
          set_text(L, "name", e.name);
          set_text(L, "text", e.text);
        } else if constexpr (std::is_same_v<T, de::Toggled>) {
          set_text(L, "kind", "toggled");
          set_text(L, "name", e.name);
          set_boolean(L, "checked", e.checked);
        } else if constexpr (std::is_same_v<T, de::Slid>) {
          set_text(L, "kind", "slid");
          set_text(L, "name", e.name);
          set_integer(L, "value", e.value);
        } else if constexpr (std::is_same_v<T, de::Chose>) {
          set_text(L, "kind", "chose");
          set_text(L, "name", e.name);
          // Lua sequences start at 1, so index 0 reaches the script as 1. The widening to
          // lua_Integer comes before the addition, so the largest index of a narrower type does
          // not wrap to 0.
          set_integer(L, "index", lua_Integer{e.index} + 1);
        } else if constexpr (std::is_same_v<T, de::Clicked>) {
          set_text(L, "kind", "clicked");
          set_text(L, "view", e.view);
          set_integer(L, "index", lua_Integer{e.index} + 1);
          set_text(L, "click", kSlotClicks[static_cast<int>(e.click)]);
        } else if constexpr (std::is_same_v<T, de::Closed>) {
          set_text(L, "kind", "closed");
        } else if constexpr (std::is_same_v<T, de::Chiselled>) {
          set_text(L, "kind", "chiselled");
          set_text(L, "name", e.name);
          set_integer(L, "shape", e.shape);
          // With no cells the field is left out, so a script tests `cells` for nil and not for an
          // empty table.
          if (!e.cells.empty()) {
            lua_createtable(L, static_cast<int>(e.cells.size()), 0);
            for (std::size_t i = 0; i < e.cells.size(); ++i) {
              lua_pushinteger(L, e.cells[i]);
              // `cells[0]` goes to key 1. The raw set pops the number and leaves the array on top
              // for the next round.
              lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
            }
            lua_setfield(L, -2, "cells");
          }
        } else if constexpr (std::is_same_v<T, de::Dropped>) {
          set_text(L, "kind", "dropped");
          set_text(L, "click", kSlotClicks[static_cast<int>(e.click)]);
        }
      },
      event);
}

}  // namespace

namespace {

// The player's event table with the fields `fill` sets (the table is on top of the stack while
// it runs), or why it could not be built.
template <class Fill>
std::expected<LuaRef, std::string> player_event(LuaVm& vm, lua_State* L, const identity::PlayerUuid& player,
                                                Fill fill) {
  // hook_event makes the table with `player` already set and anchors it in the registry, so the
  // reference survives between the two protected calls here and can be handed to the dispatcher.
  auto event = vm.hook_event(player.bytes);
  if (!event) return std::unexpected(event.error().with_detail());
  // Setting fields allocates and may raise, so `fill` runs under protect, which turns a Lua error
  // into the returned text. `fill` must leave the stack as it found it: the lua_pop after it
  // expects the event table on top.
  auto r = protect(L, [&](lua_State* s) {
    event->push(s);
    fill(s);
    lua_pop(s, 1);
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*event);
}

// Whether the event's outcome decides the action.
enum class Run : bool { Observed, Cancellable };

// The outcome of an event whose table could not be built.
HookOutcome unbuilt(log::LimitedByKey& lines, std::string_view hook, Run run, const std::string& error) {
  HookOutcome out;
  // A cancellable event is refused without a refusal text, since no handler was there to give one.
  // An observed event returns the default outcome and just logs. The hook name is the key under
  // which the log limiter files the line.
  if (run == Run::Cancellable) {
    out.proceed = false;
    lines.failed(hook, log::Level::Error, kTarget,
                 fmt::format("could not build the {} event table; the action is refused", hook),
                 {log::text("error", error)});
  } else {
    lines.failed(hook, log::Level::Error, kTarget,
                 fmt::format("could not build the {} event table; no handler hears of it", hook),
                 {log::text("error", error)});
  }
  return out;
}

}  // namespace

HookOutcome LuaVm::player_join(const vm::JoinEvent& event) {
  // The lock is held over both building and dispatch, and hook_event and run_hook_over take the
  // same mutex again on this thread. It therefore has to be a mutex that its owner may lock
  // repeatedly.
  std::lock_guard lock(impl_->mu);
  auto t =
      player_event(*this, impl_->L, event.player, [&](lua_State* s) { set_text(s, "name", event.name); });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_player_join", Run::Observed, t.error());
  // `Run::Observed` above governs just the case of an unbuilt table. run_hook still reads a false
  // or text answer as a refusal, which clears `proceed` and ends the run before later mods are
  // asked.
  return run_hook("on_player_join", "ostrel.joiners", *t);
}

HookOutcome LuaVm::player_leave(const vm::JoinEvent& event) {
  std::lock_guard lock(impl_->mu);
  HookOutcome out;
  auto t =
      player_event(*this, impl_->L, event.player, [&](lua_State* s) { set_text(s, "name", event.name); });
  // Neither branch returns, because the stored answers must be dropped after a failed build as
  // well as after a dispatch. An early return here would skip that step.
  if (t) {
    out = run_hook("on_player_leave", "ostrel.leavers", *t);
  } else {
    out = unbuilt(*impl_->unbuilt_events, "on_player_leave", Run::Observed, t.error());
  }
  // Answers live only while the player is here, so a stream of joining clients cannot grow
  // the state without bound.
  forget_answers(impl_->L, event.player);
  return out;
}

// Reads the same list that player_move dispatches over, so both agree on whether a mod is
// registered.
bool LuaVm::hears_player_moves() const { return !registry_strings("ostrel.movers").empty(); }

HookOutcome LuaVm::player_move(const vm::MoveEvent& event) {
  std::lock_guard lock(impl_->mu);
  // Every walking player moves a few times a second: the list is read once, and with nobody
  // to hear, no table is made.
  std::vector<vm::DispatchEntry> movers;
  // False marks the unlisted handler, which run_hook_over looks up under
  // "ostrel.on_player_move.{mod}"; true would select the "scoped" key instead.
  for (auto& id : registry_strings("ostrel.movers")) movers.push_back({std::move(id), false});
  if (movers.empty()) return {};
  auto t = player_event(*this, impl_->L, event.player, [&](lua_State* s) {
    set_integer(s, "x", event.x);
    set_integer(s, "y", event.y);
    set_integer(s, "z", event.z);
    set_text(s, "domain", event.domain);
    // `from` is a nested table of x, y and z, and is absent when the event carries no earlier
    // position.
    if (event.from) set_xyz(s, "from", *event.from);
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_player_move", Run::Observed, t.error());
  // The last argument makes this an observing run: a false or text answer neither refuses the move
  // nor keeps later mods from being asked. A handler that fails still gets its mod disabled.
  return run_hook_over("on_player_move", movers, *t, true);
}

HookOutcome LuaVm::chat(const vm::ChatArgs& args) {
  std::lock_guard lock(impl_->mu);
  auto t = player_event(*this, impl_->L, args.player, [&](lua_State* s) { set_text(s, "text", args.text); });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_chat", Run::Cancellable, t.error());
  // The first handler that answers false or a text stops the chat line. A text becomes the
  // refusal, cut to kMaxRefusal bytes on a character boundary.
  return run_hook("on_chat", "ostrel.chatters", *t);
}

HookOutcome LuaVm::place(const vm::PlaceArgs& args) {
  std::lock_guard lock(impl_->mu);
  auto t = player_event(*this, impl_->L, args.player, [&](lua_State* s) {
    set_text(s, "domain", args.domain);
    set_integer(s, "x", args.x);
    set_integer(s, "y", args.y);
    set_integer(s, "z", args.z);
    set_integer(s, "material", args.material);
    set_integer(s, "occupancy", args.occupancy);
    set_integer(s, "units", args.units);
    set_boolean(s, "swept", args.swept);
    // `cells` is present just when the placement carries them. The pushed table is popped into the
    // event by lua_setfield, so the event is on top again when `fill` ends.
    if (args.cells) {
      stack_table::push_cells_table(s, *args.cells);
      lua_setfield(s, -2, "cells");
    }
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_place", Run::Cancellable, t.error());
  return run_hook("on_place", "ostrel.placers", *t);
}

HookOutcome LuaVm::punch(const vm::PunchArgs& args) {
  std::lock_guard lock(impl_->mu);
  auto t = player_event(*this, impl_->L, args.attacker, [&](lua_State* s) {
    // hook_event has already stored the attacker's id as `player`. Copying that value gives
    // `attacker` the same text without formatting the id a second time.
    lua_getfield(s, -1, "player");
    lua_setfield(s, -2, "attacker");
    // The id crosses as a signed Lua integer with the same 64 bits, so an id of all ones shows as
    // -1. convert::bits_from_lua turns such a number back into the original id.
    set_integer(s, "target", static_cast<lua_Integer>(args.target));
    if (args.owner) set_text(s, "owner", args.owner->to_hex());
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_punch", Run::Observed, t.error());
  return run_hook("on_punch", "ostrel.punchers", *t);
}

HookOutcome LuaVm::action(const vm::ActionArgs& args) {
  std::lock_guard lock(impl_->mu);
  auto t = player_event(*this, impl_->L, args.player, [&](lua_State* s) {
    set_text(s, "id", args.id);
    set_boolean(s, "pressed", args.pressed);
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_action", Run::Observed, t.error());
  return run_hook("on_action", "ostrel.actors", *t);
}

HookOutcome LuaVm::use_entity(const vm::UseEntityArgs& args) {
  std::lock_guard lock(impl_->mu);
  auto t = player_event(*this, impl_->L, args.player, [&](lua_State* s) {
    set_integer(s, "target", static_cast<lua_Integer>(args.target));
    if (args.owner) set_text(s, "owner", args.owner->to_hex());
    // Called without a condition, unlike `owner` above, because set_held itself deals with the
    // empty hand.
    set_held(s, args.held);
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_use_entity", Run::Cancellable, t.error());
  return run_hook("on_use_entity", "ostrel.entity_users", *t);
}

HookOutcome LuaVm::dismounted(const vm::DismountEvent& event) {
  std::lock_guard lock(impl_->mu);
  auto t = player_event(*this, impl_->L, event.player, [&](lua_State* s) {
    set_integer(s, "entity", static_cast<lua_Integer>(event.entity));
    set_text(s, "reason", kReasons[static_cast<int>(event.reason)]);
    set_text(s, "domain", event.domain);
    // The position is pushed as Lua floats, which keeps its fraction; set_integer would cut it
    // off. Other events here send whole block coordinates instead.
    lua_pushnumber(s, event.x);
    lua_setfield(s, -2, "x");
    lua_pushnumber(s, event.y);
    lua_setfield(s, -2, "y");
    lua_pushnumber(s, event.z);
    lua_setfield(s, -2, "z");
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_dismount", Run::Observed, t.error());
  // observe_hook ignores false and text answers, so one mod cannot keep the others from hearing of
  // the dismount.
  return observe_hook("on_dismount", "ostrel.dismounters", *t);
}

HookOutcome LuaVm::use_block(const vm::UseBlockArgs& args) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  auto t = player_event(*this, L, args.player, [&](lua_State* s) {
    // Without a cell the event has no x, y, z or material, and scripts can tell such a use by
    // their absence.
    if (args.cell) {
      set_integer(s, "x", args.cell->x);
      set_integer(s, "y", args.cell->y);
      set_integer(s, "z", args.cell->z);
      set_integer(s, "material", args.cell->material);
    }
    set_text(s, "domain", args.domain);
    set_held(s, args.held);
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_use", Run::Cancellable, t.error());
  // A use that hits no block has nothing to match against the block lists, so it goes to the
  // separate "ostrel.users_anywhere" list and the ordering below is skipped.
  if (!args.cell) return run_hook("on_use", "ostrel.users_anywhere", *t);

  // The handlers that listed this block come first, in list order, then every other mod's
  // unlisted handler in its order.
  std::vector<vm::DispatchEntry> entries;
  // Example: "ostrel.users_scoped" holds a and b, "ostrel.users" holds b and c, and just b lists
  // the used block. The order is b with its scoped handler, then c with its unlisted one. For a
  // block nobody lists it is b, then c, both unlisted.
  auto ordered = protect(L, [&](lua_State* s) {
    const auto block = block_name_of(s, args.cell->material);
    std::set<std::string> matched;
    const auto each_mod = [&](const char* list, auto&& visit) {
      push_registry_table(s, list);
      for (lua_Integer i = 1;; ++i) {
        const int type = lua_rawgeti(s, -1, i);
        if (type == LUA_TNIL) break;
        if (type != LUA_TSTRING) {
          // A malformed entry ends the whole ordering through protect. Skipping it would silently
          // leave a mod unasked.
          convert::raise(s, fmt::format("entry {} of \"{}\" is not a mod id", i, list));
        }
        // The id is copied into a std::string before the pop, since Lua owns the characters and
        // may free them once the value is off the stack. `visit` must leave the stack as it found
        // it.
        visit(std::string(lua_tostring(s, -1)));
        lua_pop(s, 1);
      }
      // The loop ends with the nil on top of the list table, so two values come off.
      lua_pop(s, 2);
    };
    // A material with no block name cannot match a list, so the scoped pass is skipped and the
    // mods in "ostrel.users" are asked through their unlisted handlers.
    if (block) {
      each_mod("ostrel.users_scoped", [&](const std::string& mod) {
        const std::string key = fmt::format("ostrel.use_materials.{}", mod);
        if (lua_getfield(s, LUA_REGISTRYINDEX, key.c_str()) == LUA_TTABLE) {
          for (lua_Integer k = 1;; ++k) {
            const int type = lua_rawgeti(s, -1, k);
            if (type == LUA_TNIL) {
              lua_pop(s, 1);
              break;
            }
            // The comparison is finished before the pop, because the string_view points into
            // memory that Lua owns.
            const bool hit = type == LUA_TSTRING && std::string_view(lua_tostring(s, -1)) == *block;
            lua_pop(s, 1);
            if (hit) {
              matched.insert(mod);
              // The break after a hit keeps a mod that names the block twice from being entered
              // twice. `matched` then keeps its unlisted handler out of the second pass, so one
              // use does not ask it through both.
              entries.push_back({mod, true});
              break;
            }
          }
        }
        // Removes whatever lua_getfield pushed, table or not. Both exits of the inner loop have
        // already popped their own value.
        lua_pop(s, 1);
      });
    }
    each_mod("ostrel.users", [&](const std::string& mod) {
      if (!matched.contains(mod)) entries.push_back({mod, false});
    });
  });
  // `entries` may be half filled at this point, so it is dropped and no handler is asked. The
  // "on_use order" key keeps this failure apart from the "on_use" key of an unbuilt table.
  if (!ordered) {
    impl_->unbuilt_events->failed("on_use order", log::Level::Error, kTarget,
                                  "could not order the on_use handlers; the use is unhandled",
                                  {log::text("error", ordered.error())});
    return {};
  }
  // Order matters because this run is not an observing one: a refusal from a handler that listed
  // the block ends the use before the unlisted handlers are reached.
  return run_hook_over("on_use", entries, *t, false);
}

HookOutcome LuaVm::fluid_flow(const vm::FluidFlowEvent& event) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  int ref = LUA_NOREF;
  // A flow has no player, so the table is built here and not through player_event, and scripts
  // find no `player` field in it.
  auto built = protect(L, [&](lua_State* s) {
    lua_createtable(s, 0, 9);
    set_xyz(s, "from", event.from);
    set_xyz(s, "into", event.into);
    set_text(s, "fluid", event.fluid);
    set_integer(s, "volume", event.volume);
    set_integer(s, "occupancy", event.occupancy);
    // Counts the set bits that lie inside the full mask, so an occupancy with three of them gives
    // 3 units. `occupancy` itself is passed on unmasked.
    set_integer(s, "units", std::popcount(event.occupancy & inventory::OCCUPANCY_FULL));
    if (auto block = block_name_of(s, event.material)) set_text(s, "block", *block);
    if (event.meets) set_text(s, "meets", *event.meets);
    // luaL_ref pops the table it anchors, so it has to come after the last field is set.
    ref = luaL_ref(s, LUA_REGISTRYINDEX);
  });
  if (!built) return unbuilt(*impl_->unbuilt_events, "on_fluid_flow", Run::Observed, built.error());
  return run_hook("on_fluid_flow", "ostrel.flowers", LuaRef(L, ref));
}

HookOutcome LuaVm::dialog_event(const vm::DialogEvent& event) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  auto t = player_event(*this, L, event.player, [&](lua_State* s) {
    set_text(s, "form", event.form);
    set_dialog_kind(s, event.event);
    if (event.stack) {
      stack_table::push_stack_table(s, *event.stack);
      lua_setfield(s, -2, "stack");
    }
  });
  if (!t) return unbuilt(*impl_->unbuilt_events, "on_dialog_event", Run::Observed, t.error());
  // Asks just the mod that the event names, not a list. The handler receives this table itself and
  // not a copy, which is fine with a single reader.
  auto answer = run_owner_hook("on_dialog_event", event.mod_id, *t);
  HookOutcome out;
  // run_owner_hook has already disabled the mod and logged the failure, so here it is just
  // reported to the caller.
  if (answer.fault) {
    out.faulted.push_back({event.mod_id, std::move(*answer.fault)});
  } else if (answer.answer) {
    answer.answer->push(L);
    // Only a boolean true counts as taken; nil, 1 or "yes" do not, although Lua treats the last
    // two as true. When the mod was not asked, `taken` keeps its default.
    out.taken = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
  }
  return out;
}

}  // namespace ostrel_core::script::lua_vm
