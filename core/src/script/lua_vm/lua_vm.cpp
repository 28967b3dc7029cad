/*
 * Builds the one Lua state that mods share and runs their code in it under limits on units, time
 * and memory. create() opens the state and its registry tables, load_mod() gives a mod its
 * environment and runs its script, and freeze() ends registration. Mod code then runs through
 * call_entry(), whose costs gather in a ledger between open_tick() and close_tick(), where mods
 * over their share are disabled. Public methods call each other while holding the engine's mutex,
 * so it must be one that the same thread can lock again.
 */
#include "script/lua_vm/lua_vm.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <lua.hpp>

#include "base/log.hpp"
#include "script/lua_vm/charges.hpp"
#include "script/lua_vm/constants.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/hooks.hpp"
#include "script/lua_vm/pattern.hpp"
#include "script/lua_vm/ref.hpp"
#include "script/lua_vm/registration.hpp"
#include "script/lua_vm/sandbox.hpp"
#include "script/lua_vm/state.hpp"

namespace ostrel_core::script::lua_vm {

using vm::ScriptError;

namespace {

// Registry names made by create(), in the order it makes them.
constexpr std::string_view kSettingTables[] = {"ostrel.settings", "ostrel.answers", "ostrel.setting_ids"};
constexpr std::string_view kContentTables[] = {"ostrel.blocks", "ostrel.block_textures", "ostrel.block_rules",
                                               "ostrel.items",  "ostrel.views",          "ostrel.tools"};
constexpr std::string_view kWorldTables[] = {"ostrel.domain_generators",
                                             "ostrel.domains",
                                             "ostrel.fluids",
                                             "ostrel.skies",
                                             "ostrel.clouds",
                                             "ostrel.models"};
constexpr std::string_view kMapRegistry[] = {"ostrel.world_init", "ostrel.maps"};
constexpr std::string_view kTickLists[] = {"ostrel.tickers", "ostrel.entity_steppers"};
constexpr std::string_view kLateTables[] = {
    "ostrel.generators", "ostrel.actions",     "ostrel.sounds",   "ostrel.fonts",      "ostrel.pictures",
    "ostrel.mod_dirs",   "ostrel.hud_scripts", "ostrel.bindings", "ostrel.cue_sounds", "ostrel.action_ids"};

// Makes an empty table under each name, in order; the first failure ends the installer.
std::expected<void, ScriptError> make_tables(lua_State* L, std::span<const std::string_view> names) {
  for (auto name : names) {
    // Making a table can raise Lua's memory error, which outside a protected call would end the
    // process. The name is copied into a string because a string_view need not end in a zero byte.
    auto r = protect(L, [&](lua_State* s) {
      lua_newtable(s);
      lua_setfield(s, LUA_REGISTRYINDEX, std::string(name).c_str());
    });
    if (!r) return std::unexpected(engine_error(r.error()));
  }
  return {};
}

std::expected<void, ScriptError> install_setting_tables(lua_State* L) {
  return make_tables(L, kSettingTables);
}
std::expected<void, ScriptError> install_content_tables(lua_State* L) {
  return make_tables(L, kContentTables);
}
std::expected<void, ScriptError> install_world_tables(lua_State* L) { return make_tables(L, kWorldTables); }
std::expected<void, ScriptError> install_map_registry(lua_State* L) { return make_tables(L, kMapRegistry); }
std::expected<void, ScriptError> install_tick_lists(lua_State* L) { return make_tables(L, kTickLists); }
std::expected<void, ScriptError> install_hook_lists(lua_State* L) { return make_tables(L, kHookLists); }
std::expected<void, ScriptError> install_late_tables(lua_State* L) { return make_tables(L, kLateTables); }

}  // namespace

// ---- Protection and errors -------------------------------------------------------------

namespace {

// A status Lua never gives for its own errors: a C++ exception escaped a native function and
// Lua's catch-all turned it into a failure whose error value is whatever was on the stack. The
// engine's native code throws nothing of its own, so this is the host running out of memory; it
// is reported as such rather than as a meaningless text.
bool foreign_failure(int status) {
  return status != LUA_OK && status != LUA_YIELD && status != LUA_ERRRUN && status != LUA_ERRSYNTAX &&
         status != LUA_ERRMEM && status != LUA_ERRERR;
}

}  // namespace

// Runs `fn` in a protected call with the top `nargs` values as its stack from index 1. Those
// values are consumed and nothing is returned, so on success and on failure alike the stack ends
// at the height it had below them. A Lua error comes back as text.
std::expected<void, std::string> protect(lua_State* L, int nargs, void (*fn)(lua_State*, void*), void* ctx) {
  struct Call {
    void (*fn)(lua_State*, void*);
    void* ctx;
  } call{fn, ctx};
  // The height below the arguments. With five values on the stack and `nargs` 1 this is 4: the
  // function goes to slot 5, the pointer to slot 6, and the argument moves up to slot 7.
  const int top = lua_gettop(L) - nargs;
  // A C function without upvalues and a light userdata need no allocation, so preparing the call
  // does not itself raise a memory error outside protection.
  lua_pushcfunction(L, [](lua_State* s) -> int {
    auto* c = static_cast<Call*>(lua_touserdata(s, 1));
    // With the pointer removed, the caller's arguments begin at index 1, which fill_game and its
    // callbacks count on.
    lua_remove(s, 1);
    c->fn(s, c->ctx);
    return 0;
  });
  lua_insert(L, top + 1);
  lua_pushlightuserdata(L, &call);
  lua_insert(L, top + 2);
  if (const int status = lua_pcall(L, nargs + 1, 0, 0); status != LUA_OK) {
    // The text is copied out before the stack is cut, since the error value may be collected once
    // nothing refers to it.
    std::string text = foreign_failure(status) ? budget::kMemoryMarker : convert::error_text(L, -1);
    lua_settop(L, top);
    return std::unexpected(std::move(text));
  }
  lua_settop(L, top);
  return {};
}

ScriptError engine_error(std::string detail) {
  return ScriptError::vm(std::string(vm::kLuaBackend), std::move(detail));
}

// Gives `fill` the table at index 1 of a fresh protected stack, whatever `game_idx` was; this is
// why the installers called through here use index 1. A relative `game_idx` is resolved before
// anything is pushed. Functions stored before a failure stay in the table.
std::expected<void, ScriptError> fill_game(lua_State* L, int game_idx,
                                           const std::function<void(lua_State*)>& fill) {
  lua_pushvalue(L, game_idx);
  auto r = protect(L, 1, [&](lua_State* s) { fill(s); });
  if (!r) return std::unexpected(engine_error(r.error()));
  return {};
}

// The view points into Lua's own string and is good only while that string stays reachable, so
// copy it before popping. A number would be turned into a string in place; check the type first
// when the value is a key that lua_next still needs.
std::string_view text_at(lua_State* L, int idx) {
  std::size_t len = 0;
  const char* p = lua_tolstring(L, idx, &len);
  return {p, len};
}

LuaVm::Impl::~Impl() {
  // There is no state yet when create() fails in lua_newstate. Otherwise lua_close frees its
  // blocks through the allocator, which works on `budget`, a member that is still alive in this
  // body.
  if (L == nullptr) return;
  budget.main = nullptr;  // the allocator no longer tunes the collector of a state being closed
  lua_close(L);
  budget::release_kept(budget);
}

// ---- Creation --------------------------------------------------------------------------

LuaVm::LuaVm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer alone. The Impl stays at the address that create() gave to the
// allocator and to `over_context`, so both remain good after a move.
LuaVm::LuaVm(LuaVm&&) noexcept = default;
LuaVm& LuaVm::operator=(LuaVm&&) noexcept = default;
LuaVm::~LuaVm() = default;

// The limits are set before lua_newstate, because the allocator already works from this budget for
// the state's first blocks. A failure at any later step returns early, and the Impl's destructor
// closes the half-made state.
std::expected<LuaVm, ScriptError> LuaVm::create(std::uint64_t memory_limit, std::uint32_t budget) {
  auto impl = std::make_unique<Impl>();
  impl->budget.memory_limit = memory_limit;
  // Room above the limit for the operation that found it reached while a hoarder is released.
  impl->budget.reserve = memory_limit / 8;
  impl->budget.engine_budget = budget;
  lua_State* L = lua_newstate(budget::limited_alloc, &impl->budget);
  if (L == nullptr) return std::unexpected(engine_error("the Lua state could not be created"));
  impl->L = L;
  impl->budget.main = L;
  // Called with `running` true, so settle_memory may leave by raising a Lua error in the thread
  // whose allocation went over the limit.
  impl->budget.on_over = [](lua_State* thread, void* context) {
    static_cast<Impl*>(context)->settle_memory(thread, true);
  };
  impl->budget.over_context = impl.get();

  auto libs = protect(L, [](lua_State* s) {
    // Every standard library but `debug`.
    const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},         {LUA_COLIBNAME, luaopen_coroutine},
                             {LUA_TABLIBNAME, luaopen_table},   {LUA_IOLIBNAME, luaopen_io},
                             {LUA_OSLIBNAME, luaopen_os},       {LUA_STRLIBNAME, luaopen_string},
                             {LUA_UTF8LIBNAME, luaopen_utf8},   {LUA_MATHLIBNAME, luaopen_math},
                             {LUA_LOADLIBNAME, luaopen_package}};
    for (const auto& lib : libs) {
      // The last argument also stores the library as a global. The call leaves a copy of the
      // library on the stack, which the next line drops.
      luaL_requiref(s, lib.name, lib.func, 1);
      lua_pop(s, 1);
    }
    // Scripts may not reach the string metatable (its __index is the one shared string library).
    lua_pushliteral(s, "");
    // All strings share one metatable, so any string reaches it. With `__metatable` set to false,
    // getmetatable gives a script false in its place and setmetatable raises an error.
    lua_getmetatable(s, -1);
    lua_pushboolean(s, 0);
    lua_setfield(s, -2, "__metatable");
    lua_pop(s, 2);
    budget::install_error_values(s);
    budget::install_collector(s);
    // Library work that grows with its arguments is charged to the entry's budget.
    pattern::install(s);
    charges::install(s);
  });
  if (!libs) return std::unexpected(engine_error(libs.error()));

  LuaVm engine(std::move(impl));
  // The registry contract of the header, in this order; the first failure ends creation.
  std::expected<void, ScriptError> (*const installers[])(lua_State*) = {
      install_setting_tables, install_content_tables, install_world_tables, install_map_registry,
      install_tick_lists,     install_hook_lists,     install_late_tables};
  for (auto install : installers) {
    if (auto r = install(L); !r) return std::unexpected(r.error());
  }
  // These are single values and not tables, so they are set apart from make_tables. The frozen
  // flag begins as false and freeze() turns it to true.
  auto values = protect(L, [](lua_State* s) {
    lua_pushinteger(s, 2);
    lua_setfield(s, LUA_REGISTRYINDEX, "ostrel.next_material");
    lua_pushboolean(s, 0);
    lua_setfield(s, LUA_REGISTRYINDEX, "ostrel.frozen");
    lua_pushboolean(s, 0);
    lua_setfield(s, LUA_REGISTRYINDEX, "ostrel.generating");
  });
  if (!values) return std::unexpected(engine_error(values.error()));
  return engine;
}

lua_State* LuaVm::state() const { return impl_->L; }
std::uint32_t LuaVm::budget() const { return impl_->budget.engine_budget; }
std::uint64_t LuaVm::memory_limit() const { return impl_->budget.memory_limit; }
std::uint64_t LuaVm::memory_used() const { return impl_->budget.used; }

// ---- Entries ---------------------------------------------------------------------------

namespace {

// The failure on top of the stack as a ScriptError. The budget and memory are decided by the
// entry's own flags and Lua's status, never by the text: a mod may raise any text it likes.
const char* watchdog_text(budget::Kind kind) {
  // There is no default case, so a compiler can warn when a new kind is added. `Own` leaves the
  // switch and takes the text at the end.
  switch (kind) {
    case budget::Kind::Tick:
      return budget::kTickWatchdogMessage;
    case budget::Kind::PrePass:
      return budget::kPrePassWatchdogMessage;
    case budget::Kind::Load:
      return budget::kLoadWatchdogMessage;
    case budget::Kind::Own:
      break;
  }
  return budget::kOwnWatchdogMessage;
}

ScriptError watchdog_error(const budget::Entry& entry, std::string_view mod_id, std::string_view context) {
  return ScriptError::runtime(std::string(mod_id), std::string(context), watchdog_text(entry.kind));
}

ScriptError classify(lua_State* L, const budget::Entry& entry, int status, std::string_view mod_id,
                     std::string_view context) {
  // The order decides what is reported when several causes hold: watchdog, then units, then
  // memory, and the script's own text last. An entry stopped by the watchdog with its units also
  // spent is thus a watchdog error. The error value stays on the stack for the caller to pop.
  if (entry.watchdog) return watchdog_error(entry, mod_id, context);
  if (entry.exhausted) {
    return ScriptError::budget_exceeded(std::string(mod_id), std::string(context));
  }
  if (entry.out_of_memory || status == LUA_ERRMEM || foreign_failure(status)) {
    return ScriptError::out_of_memory(std::string(mod_id), std::string(context));
  }
  return ScriptError::runtime(std::string(mod_id), std::string(context), convert::error_text(L, -1));
}

}  // namespace

budget::Owner LuaVm::Impl::owner_of(std::string_view mod_id) {
  // Dispatch asks for the same few mods over and over.
  if (last_owner != budget::kEngine && owner_names[last_owner] == mod_id) return last_owner;
  if (auto it = owners.find(mod_id); it != owners.end()) return last_owner = it->second;
  // The number is the mod's index in `owner_names`, and the budget's per-owner arrays are indexed
  // by it too. Names are therefore appended, and moving one would hand its costs to another mod.
  const auto owner = static_cast<budget::Owner>(owner_names.size());
  owner_names.emplace_back(mod_id);
  owners.emplace(std::string(mod_id), owner);
  return owner;
}

// Does nothing until the `over` flag is set. Then it works out who pays, collects, releases the
// biggest holder if the state is still above its limit, and last charges the running entry. The
// entry is put aside during the collections and put back afterwards.
void LuaVm::Impl::settle_memory(lua_State* thread, bool running) {
  if (!budget.over) return;
  // Cleared before the collection, so a nested call returns at the check above unless the flag has
  // been set anew.
  budget.over = false;
  const budget::Entry entry = budget.entry;
  // The mods pay for the collection by the bytes each allocated since the last cycle ended, each
  // at most a quarter of a budget: the running entry's mod in the entry, the others in their
  // share of the open tick. Whatever the collection frees is charged to nobody.
  const std::vector<std::uint64_t> bill = budget::collection_bill(budget);
  // The running entry pays when it belongs to a mod that has a share in the bill; the size check
  // covers an owner the bill has no row for.
  const bool payer =
      entry.armed && entry.owner != budget::kEngine && entry.owner < bill.size() && bill[entry.owner] > 0;
  budget.entry = {};
  lua_gc(thread, LUA_GCCOLLECT);
  if (budget.tick_open) forced_this_tick = true;
  // The running entry's mod is skipped here because it pays through its entry below; charging both
  // would bill it twice. With no tick open the other mods pay nothing.
  for (budget::Owner o = 1; o < bill.size() && budget.tick_open; ++o) {
    if (!(entry.armed && o == entry.owner) && o < budget.tick.size()) budget.tick[o].units += bill[o];
  }
  budget::Owner hoarder = budget::kEngine;
  // Looked for only after the full collection: if freeing garbage brought the state back under its
  // limit, no mod is released.
  if (budget.used > budget.memory_limit) hoarder = budget::biggest_holder(budget);
  if (hoarder != budget::kEngine) release(thread, hoarder, "after the script memory limit was reached");
  budget.entry = entry;
  // A mod just released as the hoarder is not charged as well. Otherwise the charge goes to the
  // restored entry, and when it passes the budget the mod is released too, even though the memory
  // limit may be met again.
  if (payer && hoarder != entry.owner && !entry.exhausted && !budget::add_units(budget, bill[entry.owner])) {
    // Its collections cost more than its budget: it holds the memory that forces them.
    const budget::Entry charged = budget.entry;
    budget.entry = {};
    release(thread, entry.owner, "after a collection its memory forced cost more than its budget");
    budget.entry = charged;
  }
  // The engine's own allocations while it released a mod do not count as the state passing its
  // limit again once it is back under it.
  if (budget.used <= budget.memory_limit) budget.over = false;
  // call_entry and load_mod pass false because they call this outside lua_pcall, where a raised
  // error would have no handler. They find the outcome in the entry's flags and the faulted set
  // instead.
  if (!running || !entry.armed) return;
  // The running entry fails when it is the hoarder's own, or when it paid past its budget.
  if (entry.owner == hoarder) budget::raise_memory_error(thread);
  if (budget.entry.exhausted) budget::raise_spent(thread);
}

void LuaVm::Impl::release(lua_State* thread, budget::Owner owner, std::string_view why) {
  // A mod is released once. The mark is set before anything is logged or collected, so a nested
  // call for the same owner ends here.
  if (owner == budget::kEngine || owner >= owner_names.size() || budget.released[owner]) return;
  budget.released[owner] = true;
  const std::string mod_id = owner_names[owner];
  // Measured before the references are dropped, so that the reason and the log line give what the
  // mod held when it was chosen.
  const std::uint64_t bytes = budget::held_by(budget, owner);
  faulted->insert(mod_id);
  local_faults.erase(mod_id);  // a memory fault is carried to every engine
  fault_reasons[mod_id] =
      fmt::format("disabled for holding the most script memory ({} bytes) {}", bytes, why);
  OSTREL_ERROR(kTarget,
               fmt::format("disabling mod `{}`, which holds the most script memory ({} bytes), {}", mod_id,
                           bytes, why),
               log::text("mod_id", mod_id), log::value("bytes", bytes));
  release_references(thread, mod_id);
  lua_gc(thread, LUA_GCCOLLECT);
  // What its running code still holds is freed once the entry has ended.
  if (budget.entry.armed || entry_depth > 0) collect_after_entry = true;
}

// Drops what the registry holds for one mod, so that a collection can free it: the environment,
// the keys that end in its id, and its entries in shared tables. The names in the hook lists stay,
// while the handlers they lead to are gone.
void LuaVm::Impl::release_references(lua_State* thread, std::string_view mod_id) {
  if (auto it = environments.find(std::string(mod_id)); it != environments.end()) {
    luaL_unref(thread, LUA_REGISTRYINDEX, it->second);
    environments.erase(it);
  }
  const std::string suffix = fmt::format(".{}", mod_id);
  // What cannot be dropped (the state out of memory) stays: it costs memory, not correctness.
  (void)protect(thread, [&](lua_State* s) {
    // Its handlers and lists of its own: "ostrel.{name}.{mod}".
    std::vector<std::string> keys;
    lua_pushnil(s);
    while (lua_next(s, LUA_REGISTRYINDEX) != 0) {
      lua_pop(s, 1);
      // The registry also has integer keys, such as those luaL_ref makes. Reading one as text
      // would change it in place and break the walk, so anything but a string is passed over.
      if (lua_type(s, -1) != LUA_TSTRING) continue;
      const std::string_view key = text_at(s, -1);
      // The length test asks for a name between "ostrel." (7 characters) and the suffix. For a mod
      // called `blocks` the suffix has 7 characters, so a key needs more than 14: the engine's own
      // table "ostrel.blocks" has 13 and is kept, while "ostrel.on_use.blocks" goes.
      if (key.starts_with("ostrel.") && key.size() > 7 + suffix.size() && key.ends_with(suffix)) {
        keys.emplace_back(key);
      }
    }
    for (const auto& key : keys) {
      lua_pushnil(s);
      lua_setfield(s, LUA_REGISTRYINDEX, key.c_str());
    }
    // Its exports, random ticks, domain generators and maps.
    if (lua_getfield(s, LUA_REGISTRYINDEX, "ostrel.exports") == LUA_TTABLE) {
      push_text(s, mod_id);
      lua_pushnil(s);
      lua_rawset(s, -3);
    }
    lua_pop(s, 1);
    // Walks a table whose values are mod ids and calls `drop` for each key this mod owns. `drop`
    // finds a copy of the key on top and must pop it; the original key stays below for lua_next.
    // The walked table itself is not changed.
    const auto owned = [&](const char* table, auto&& drop) {
      if (lua_getfield(s, LUA_REGISTRYINDEX, table) == LUA_TTABLE) {
        lua_pushnil(s);
        while (lua_next(s, -2) != 0) {
          if (lua_type(s, -1) == LUA_TSTRING && text_at(s, -1) == mod_id) {
            lua_pushvalue(s, -2);
            drop(s);
          }
          lua_pop(s, 1);
        }
      }
      lua_pop(s, 1);
    };
    owned("ostrel.random_tick_owners", [&](lua_State* t) {  // the material is on top
      if (lua_getfield(t, LUA_REGISTRYINDEX, "ostrel.random_ticks") == LUA_TTABLE) {
        // The stack is material, table, and now a copy of the material; with the nil above it, the
        // table is at -3 for the raw set. The pop after that removes the table and the first
        // material.
        lua_pushvalue(t, -2);
        lua_pushnil(t);
        lua_rawset(t, -3);
      }
      lua_pop(t, 2);
    });
    owned("ostrel.domain_generators", [&](lua_State* t) {  // the domain id is on top
      // The key is built before the pop, because the domain id is read as a view into a string on
      // the stack.
      const std::string key = fmt::format("ostrel.domain_generate.{}", text_at(t, -1));
      lua_pop(t, 1);
      lua_pushnil(t);
      lua_setfield(t, LUA_REGISTRYINDEX, key.c_str());
    });
    if (lua_getfield(s, LUA_REGISTRYINDEX, "ostrel.maps") == LUA_TTABLE) {
      // The separator after the id keeps a mod `foo` from matching the maps of a mod `foobar`.
      const std::string prefix = fmt::format("{}\x1f", mod_id);
      std::vector<std::string> maps;
      lua_pushnil(s);
      while (lua_next(s, -2) != 0) {
        lua_pop(s, 1);
        if (lua_type(s, -1) == LUA_TSTRING && text_at(s, -1).starts_with(prefix)) {
          maps.emplace_back(text_at(s, -1));
        }
      }
      for (const auto& key : maps) {
        push_text(s, key);
        lua_pushnil(s);
        lua_rawset(s, -3);
      }
    }
    lua_pop(s, 1);
  });
}

// Expects the function and its `nargs` arguments on top of the stack and consumes them. On success
// one result is left for the caller to pop; on failure nothing is left. Entries may nest, so
// whatever belongs to the whole run is done at depth zero.
std::expected<void, ScriptError> LuaVm::call_entry(std::string_view mod_id, std::string_view context,
                                                   int nargs, std::uint32_t instructions, budget::Kind kind) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  auto& b = impl_->budget;
  impl_->settle_memory(L, false);  // a hoarder found earlier is released before more mod code runs
  // The entry's time, with the collection its garbage costs, goes to the mod.
  const clock::Instant started = impl_->clock->now();
  ++impl_->entry_depth;
  // Entries nest: the one this interrupts gets its count and owner back afterwards.
  const budget::Entry outer = budget::arm(L, b, instructions, impl_->owner_of(mod_id), kind, started);
  int status = lua_pcall(L, nargs, 1, 0);
  impl_->settle_memory(L, false);  // a collection forced at its last step is its own
  const clock::Instant ended = impl_->clock->now();
  // Gives back this entry's final counts and puts the interrupted entry in force again; what
  // follows reads `ran`, not the live entry.
  const budget::Entry ran = budget::disarm(L, b, outer, ended);
  std::expected<void, ScriptError> out;
  if (status == LUA_OK && (ran.exhausted || ran.overran())) {
    // It returned past its budget or its watchdog's allowance: failed all the same.
    lua_pop(L, 1);
    out = std::unexpected(ran.exhausted && !ran.overran()
                              ? ScriptError::budget_exceeded(std::string(mod_id), std::string(context))
                              : watchdog_error(ran, mod_id, context));
    // Marks the call as failed although Lua returned normally, so that report_stop below still
    // runs for it.
    status = LUA_ERRRUN;
  } else if (status != LUA_OK) {
    out = std::unexpected(classify(L, ran, status, mod_id, context));
    lua_pop(L, 1);
  }
  if (kind == budget::Kind::Tick) impl_->add_tick_spend(ran, context);
  // Both values describe the entry that has just ended. `local_stop` is cleared after every entry,
  // so fault() must be called before another one runs for a tick overrun to count as local.
  impl_->last_watchdog = ran.watchdog || ran.overran();
  impl_->local_stop.reset();
  if (impl_->last_watchdog && kind == budget::Kind::Tick && b.tick_open) impl_->local_stop.emplace(mod_id);
  if (status != LUA_OK) impl_->report_stop(ran, mod_id, context);
  // A nested entry's time already lies within the outer one, so only the outermost is added to the
  // hook times; otherwise the same time would be counted twice.
  if (--impl_->entry_depth == 0) {
    impl_->add_hook_time(mod_id, context, clock::elapsed(started, ended), ran.count);
    if (impl_->collect_after_entry) {
      impl_->collect_after_entry = false;
      lua_gc(L, LUA_GCCOLLECT);  // outside every entry: charged to none
    }
    // A canary the end of a cycle could not make (memory refused) is made here.
    if (!b.collector.canary) (void)protect(L, [](lua_State* s) { budget::make_canary(s); });
    budget::release_kept(b);
  }
  return out;
}

std::expected<void, ScriptError> LuaVm::call_entry(std::string_view mod_id, std::string_view context,
                                                   int nargs, std::uint32_t instructions) {
  return call_entry(mod_id, context, nargs, instructions, budget::Kind::Tick);
}

// Keeps one row for each mod and context of the open tick and adds to it on repeated calls.
// Entries run while no tick is open, such as those during loading, are not recorded.
void LuaVm::Impl::add_tick_spend(const budget::Entry& ran, std::string_view context) {
  if (!budget.tick_open) return;
  for (auto& t : tick_spends) {
    if (t.owner == ran.owner && t.context == context) {
      ++t.calls;
      t.units += ran.count;
      t.time += ran.spent;
      return;
    }
  }
  tick_spends.push_back({ran.owner, std::string(context), 1, ran.count, ran.spent});
}

std::string LuaVm::Impl::tick_spends_of(budget::Owner owner) const {
  std::string out;
  for (const auto& t : tick_spends) {
    // Rows of earlier ticks are kept with zero calls, and these are skipped. Two contexts give,
    // for example, "on_place: 2 calls, 300 units, 4 ms; on_use: 1 call, 50 units, 0 ms"; parts of
    // a millisecond are cut off.
    if (t.owner != owner || t.calls == 0) continue;
    if (!out.empty()) out += "; ";
    fmt::format_to(std::back_inserter(out), "{}: {} call{}, {} units, {} ms", t.context, t.calls,
                   t.calls == 1 ? "" : "s", t.units,
                   std::chrono::duration_cast<std::chrono::milliseconds>(t.time).count());
  }
  return out.empty() ? std::string("nothing") : out;
}

// Writes a log line for a watchdog stop or a tick's unit cap, and nothing for other failures. An
// entry that both overran and spent its units counts as a watchdog stop only when the watchdog
// itself flagged it.
void LuaVm::Impl::report_stop(const budget::Entry& ran, std::string_view mod_id, std::string_view context) {
  if (ran.watchdog || (ran.overran() && !ran.exhausted)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ran.allowance).count();
    if (ran.kind == budget::Kind::Tick && budget.tick_open) {
      OSTREL_ERROR(
          kTarget,
          fmt::format("the script watchdog stopped mod `{}` in {}: its entries ran for more than "
                      "{} ms on the simulation thread this tick that their units do not explain ({})",
                      mod_id, context,
                      std::chrono::duration_cast<std::chrono::milliseconds>(budget.watchdogs.tick).count(),
                      tick_spends_of(ran.owner)),
          log::text("mod_id", mod_id));
    } else {
      OSTREL_ERROR(kTarget,
                   fmt::format("the script watchdog stopped mod `{}` in {}: it ran for more than {} ms",
                               mod_id, context, ms),
                   log::text("mod_id", mod_id));
    }
    return;
  }
  // Units spent within a single entry give no line here; this is for the entry that was cut short
  // because the mod's entries of the whole tick had used up the budget.
  if (ran.exhausted && ran.tick_capped && budget.tick_open) {
    OSTREL_ERROR(
        kTarget,
        fmt::format("mod `{}` spent more than a whole budget ({} units) in one tick, stopped in {} ({})",
                    mod_id, budget.engine_budget, context, tick_spends_of(ran.owner)),
        log::text("mod_id", mod_id));
  }
}

void LuaVm::Impl::add_hook_time(std::string_view mod_id, std::string_view context, std::chrono::nanoseconds t,
                                std::uint64_t units) {
  for (auto& h : hook_times) {
    if (h.mod_id == mod_id && h.hook == context) {
      h.time += t;
      ++h.calls;
      h.units += units;
      return;
    }
  }
  hook_times.push_back({std::string(mod_id), std::string(context), t, 1, units});
}

// A view without a copy: clear_hook_times() keeps the rows and zeroes them, but a new pair of mod
// and context appends a row and may move the storage.
std::span<const HookTime> LuaVm::hook_times() const { return impl_->hook_times; }

void LuaVm::clear_hook_times() {
  std::lock_guard lock(impl_->mu);
  for (auto& h : impl_->hook_times) {
    h.time = {};
    h.calls = 0;
    h.units = 0;
  }
}

// The clock is kept by address and must outlive its use here. Forgetting `rate_at` makes the next
// open_tick() measure the rate anew. The budget's judge follows this clock unless
// set_watchdog_clock() has given one of its own, which stays in force.
void LuaVm::set_clock(const clock::Clock& clock) {
  std::lock_guard lock(impl_->mu);
  impl_->rate_at.reset();
  impl_->clock = &clock;
  impl_->budget.pace_clock = &clock;
  impl_->budget.judge_clock = impl_->judge != nullptr ? impl_->judge : &clock;
  impl_->unbuilt_events = std::make_unique<log::LimitedByKey>(clock);
  impl_->mod_lines.set_clock(clock);
}

void LuaVm::set_watchdog_clock(const clock::Clock& clock) {
  std::lock_guard lock(impl_->mu);
  impl_->rate_at.reset();
  impl_->judge = &clock;
  impl_->budget.judge_clock = &clock;
}

std::uint64_t LuaVm::plain_rate() const {
  std::lock_guard lock(impl_->mu);
  return impl_->budget.plain_rate;
}

void LuaVm::Impl::measure_rate_if_due() {
  if (budget.entry.armed) return;
  const clock::Instant now = clock->now();
  // An empty `rate_at` means that a measurement is due at once. It is set before measuring, so a
  // measurement that gives no rate also waits the full interval before the next try.
  if (rate_at && clock::elapsed(*rate_at, now) < budget::kRateEvery) return;
  rate_at = now;
  // A judge that did not move keeps the rate measured before.
  if (const auto rate = budget::measure_rate(L, budget)) {
    budget::set_rate(budget, *rate);
    OSTREL_DEBUG(kTarget, "measured the plain-instruction rate", log::value("units_per_second", *rate));
  }
}

// ---- The tick ledger -----------------------------------------------------------------------

void LuaVm::open_tick() {
  std::lock_guard lock(impl_->mu);
  impl_->measure_rate_if_due();
  budget::open_tick(impl_->budget);
  // The rows are zeroed and not erased: the context string is moved out and back in, so a tick
  // that runs the same hooks as the last one needs no new rows.
  for (auto& t : impl_->tick_spends) t = {t.owner, std::move(t.context), 0, 0, {}};
  impl_->forced_this_tick = false;
}

// Marks the mod as faulted, stores the reason, logs the line and reports the fault to the caller
// of close_tick(). With `local` true, carried_faults() leaves the mod out. It reads the owner's
// row in the open tick, so it must run before the ledger is closed.
void LuaVm::Impl::disable_at_close(budget::Owner owner, ScriptError error, std::string reason,
                                   std::string_view line, bool local, std::vector<vm::ModFault>& out) {
  const std::string& mod_id = owner_names[owner];
  faulted->insert(mod_id);
  if (local) local_faults.insert(mod_id);
  fault_reasons[mod_id] = std::move(reason);
  OSTREL_ERROR(kTarget, line, log::text("mod_id", mod_id), log::value("units", budget.tick[owner].units));
  out.push_back({mod_id, std::move(error)});
}

namespace {

// Units of one tick as the windows keep them: far above any budget, never near overflowing a sum.
constexpr std::uint64_t kWindowedMost = std::uint64_t{1} << 48;

// Keeps one bit for each of the last kTickWindow ticks, the newest lowest. With a window of 4,
// 1011 followed by a false tick becomes 0110: the oldest bit falls out. The window must be shorter
// than 64 for the mask to be made.
std::uint64_t push_bit(std::uint64_t bits, bool set) {
  constexpr std::uint64_t kWindow = (std::uint64_t{1} << budget::kTickWindow) - 1;
  return ((bits << 1) | (set ? 1 : 0)) & kWindow;
}

}  // namespace

// Brings each mod's history up to date, disables those over a limit, then judges the mods together
// and the forced collections. A mod is disabled for the first reason that fits, in the order of
// the branches. Without an open tick it returns an empty list, so a second close changes nothing.
std::vector<vm::ModFault> LuaVm::close_tick() {
  std::lock_guard lock(impl_->mu);
  auto& impl = *impl_;
  auto& b = impl.budget;
  std::vector<vm::ModFault> out;
  if (!b.tick_open) return out;
  const std::uint64_t allowance = budget::tick_allowance(b.engine_budget);
  const std::uint64_t window = budget::mod_window(b.engine_budget);
  // Made only for a mod disabled: an ordinary tick allocates nothing here.
  const auto ticks = [] { return fmt::format("{} of {} ticks", budget::kOverTicks, budget::kTickWindow); };
  const auto last = [] { return fmt::format("the last {} ticks", budget::kTickWindow); };
  const std::size_t owners = b.tick.size();
  // Owners appear while the engine runs, so the histories grow to match the ledger, and a new
  // owner begins with zeros.
  if (impl.over_ticks.size() < owners) impl.over_ticks.resize(owners, 0);
  if (impl.slow_ticks.size() < owners) impl.slow_ticks.resize(owners, 0);
  if (impl.window_units.size() < owners) impl.window_units.resize(owners, {});
  if (impl.window_sums.size() < owners) impl.window_sums.resize(owners, 0);
  // All mods share one ring position. It moves on once a tick and points at the slot that is now
  // the oldest.
  impl.window_at = (impl.window_at + 1) % budget::kTickWindow;
  for (budget::Owner o = 1; o < owners; ++o) {
    const budget::TickShare& share = b.tick[o];
    auto& over = impl.over_ticks[o];
    over = push_bit(over, share.units > allowance);
    // The judge is read only for a mod whose time could pass the share.
    auto& slow = impl.slow_ticks[o];
    slow = push_bit(
        slow, share.time > budget::kShareTime &&
                  budget::unexplained(b, budget::judged_share(b, share), share.units) > budget::kShareTime);
    auto& slot = impl.window_units[o][impl.window_at];
    const std::uint64_t units = std::min(share.units, kWindowedMost);
    // The sum is kept by taking out the value about to be overwritten: a sum of 900 with 200 in
    // the old slot and 50 units now becomes 750. The slot stores the capped number, so the same
    // amount is taken out later.
    impl.window_sums[o] = impl.window_sums[o] - slot + units;
    slot = units;
    // Checked after the histories are updated, so a disabled mod's old ticks still leave its
    // window.
    if (o >= impl.owner_names.size() || impl.faulted->contains(impl.owner_names[o])) continue;
    const std::string& mod_id = impl.owner_names[o];
    // The ticks over the allowance need not follow each other; their number within the window
    // counts. The history is then cleared, so the same ticks cannot disable the mod a second time.
    if (std::popcount(over) >= budget::kOverTicks) {
      over = 0;
      impl.disable_at_close(
          o, ScriptError::budget_exceeded(mod_id, ticks()),
          fmt::format("disabled for spending more than {} units a tick in {}", allowance, ticks()),
          fmt::format("disabling mod `{}`: its entries spent more than the tick allowance of {} units in "
                      "{} of the last {} ticks; this tick: {}",
                      mod_id, allowance, budget::kOverTicks, budget::kTickWindow, impl.tick_spends_of(o)),
          false, out);
    } else if (impl.window_sums[o] > window) {
      impl.disable_at_close(
          o, ScriptError::budget_exceeded(mod_id, last()),
          fmt::format("disabled for spending more than {} units over {}", window, last()),
          fmt::format("disabling mod `{}`: its entries spent {} units over {}, more than {} tick allowances "
                      "of {} units; this tick: {}",
                      mod_id, impl.window_sums[o], last(), budget::kTickWindow, allowance,
                      impl.tick_spends_of(o)),
          false, out);
    } else if (std::popcount(slow) >= budget::kOverTicks) {
      slow = 0;
      impl.disable_at_close(
          o, ScriptError::runtime(mod_id, ticks(), budget::kShareMessage),
          fmt::format("disabled on the simulation thread for time no units explain in {}", ticks()),
          fmt::format("disabling mod `{}` on the simulation thread: its time that no units explain passed "
                      "{} ms in {} of the last {} ticks; this tick: {}",
                      mod_id, budget::kShareTime.count(), budget::kOverTicks, budget::kTickWindow,
                      impl.tick_spends_of(o)),
          true, out);
    }
  }
  // Runs after the loop, when every sum includes this tick and the mods disabled above are already
  // left out.
  impl.close_shared_window(out);
  impl.forced_ticks = push_bit(impl.forced_ticks, impl.forced_this_tick);
  if (std::popcount(impl.forced_ticks) >= budget::kOverTicks) {
    impl.forced_ticks = 0;
    const budget::Owner hoarder = budget::biggest_holder(b);
    if (hoarder != budget::kEngine && hoarder < impl.owner_names.size()) {
      const std::string mod_id = impl.owner_names[hoarder];
      // The mod may have been faulted before, or released earlier; only a fault made by this call
      // is reported to the caller.
      const bool was_faulted = impl.faulted->contains(mod_id);
      impl.release(impl.L, hoarder,
                   fmt::format("after the memory limit forced collections in {} of the last {} ticks",
                               budget::kOverTicks, budget::kTickWindow));
      if (!was_faulted && impl.faulted->contains(mod_id)) {
        out.push_back({mod_id, ScriptError::out_of_memory(mod_id, ticks())});
      }
    }
  }
  // Closed last, because the log lines and disable_at_close() above still read the tick's shares.
  budget::close_tick(b);
  return out;
}

// Compares the units of all running mods over the window with what they may spend together, and
// disables the one with the largest sum, at most one in a call. With sums of 500, 300 and 200 and
// a shared limit of 900, the total of 1000 is over, and the mod with 500 goes.
void LuaVm::Impl::close_shared_window(std::vector<vm::ModFault>& out) {
  // The mods still running: their sums, and the largest (the first in byte order among equals).
  std::uint64_t total = 0;
  budget::Owner largest = budget::kEngine;
  const auto counted = [&](budget::Owner o) {
    return window_sums[o] != 0 && !faulted->contains(owner_names[o]);
  };
  const budget::Owner owners = static_cast<budget::Owner>(std::min(window_sums.size(), owner_names.size()));
  for (budget::Owner o = 1; o < owners; ++o) {
    if (!counted(o)) continue;
    total += window_sums[o];
    // Equal sums are decided by mod id and not by owner number, which depends on the order in
    // which the mods first ran.
    if (largest == budget::kEngine || window_sums[o] > window_sums[largest] ||
        (window_sums[o] == window_sums[largest] && owner_names[o] < owner_names[largest])) {
      largest = o;
    }
  }
  const std::uint64_t shared = budget::shared_window(budget.engine_budget);
  if (total <= shared || largest == budget::kEngine) return;
  std::vector<budget::Owner> running;
  for (budget::Owner o = 1; o < owners; ++o) {
    if (counted(o)) running.push_back(o);
  }
  std::sort(running.begin(), running.end(), [&](budget::Owner a, budget::Owner b) {
    return window_sums[a] != window_sums[b] ? window_sums[a] > window_sums[b]
                                            : owner_names[a] < owner_names[b];
  });
  std::string shares;
  for (const budget::Owner o : running) {
    if (!shares.empty()) shares += ", ";
    // The total is above the shared limit here and so is not zero. A sum has fewer than 64 slots
    // of at most 2^48 units, so multiplying by 100 stays within 64 bits.
    fmt::format_to(std::back_inserter(shares), "{} {} units ({}%)", owner_names[o], window_sums[o],
                   window_sums[o] * 100 / total);
  }
  const std::string& mod_id = owner_names[largest];
  const std::string last = fmt::format("the last {} ticks", budget::kTickWindow);
  disable_at_close(
      largest, ScriptError::budget_exceeded(mod_id, fmt::format("{} of all mods", last)),
      fmt::format("disabled on the simulation thread for the largest share of all mods' {} units over {}",
                  total, last),
      fmt::format("disabling mod `{}` on the simulation thread: all mods together spent {} units over {}, "
                  "more than the {} they share; it has the largest share: {}",
                  mod_id, total, last, shared, shares),
      true, out);
}

std::vector<std::string> LuaVm::carried_faults() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  // Takes the faulted set's own lock while the engine's is held; code that needs both should keep
  // this order.
  for (auto& id : faulted_mods()) {
    if (!impl_->local_faults.contains(id)) out.push_back(std::move(id));
  }
  return out;
}

// ---- Mods ------------------------------------------------------------------------------

std::expected<void, ScriptError> LuaVm::load_mod(std::string_view mod_id, std::string_view init_text,
                                                 std::string_view directory) {
  // Loads a mod in steps, each of which can end the load: refuse bytecode, build its tables, fill
  // `game`, compile the text, run it, and last keep the environment. The environment is stored
  // only after the script has run, so push_environment() does not find a new mod whose load
  // failed.
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  const std::string context = "init.lua";
  if (starts_with_bytecode(init_text)) {
    return std::unexpected(
        ScriptError::runtime(std::string(mod_id), context, "load: binary chunks are not permitted"));
  }

  // The environment with its `require`, the `game` table with `log`, and the mod's directory.
  const std::string dir_text = convert::valid_utf8(directory);
  int env_ref = LUA_NOREF;
  int game_ref = LUA_NOREF;
  auto built = protect(L, [&](lua_State* s) {
    lua_getfield(s, LUA_REGISTRYINDEX, "ostrel.mod_dirs");
    if (lua_type(s, -1) == LUA_TTABLE) {
      lua_pushlstring(s, dir_text.data(), dir_text.size());
      lua_setfield(s, -2, std::string(mod_id).c_str());
    }
    lua_pop(s, 1);
    push_environment_table(s);
    push_require(s, mod_id, directory, -1);
    lua_setfield(s, -2, "require");
    set_mod_output(s, mod_id, -1, impl_->mod_lines);
    lua_newtable(s);
    push_logger(s, mod_id, impl_->mod_lines);
    lua_setfield(s, -2, "log");
    // The stack is environment, `game`, and now a copy of `game`, so -3 is the environment. The
    // two luaL_ref calls then pop from the top, `game` first and the environment second; swapping
    // them would swap the references.
    lua_pushvalue(s, -1);
    lua_setfield(s, -3, "game");
    game_ref = luaL_ref(s, LUA_REGISTRYINDEX);
    env_ref = luaL_ref(s, LUA_REGISTRYINDEX);
  });
  if (!built) return std::unexpected(engine_error(built.error()));
  LuaRef env(L, env_ref);
  LuaRef game(L, game_ref);

  // The rest of `game`, in order: registration functions, hooks, settings, world options,
  // exports, then the runtime functions. The first installer that fails ends the load before
  // the script runs.
  game.push(L);
  // Each installer runs only if those before it succeeded, and each must leave the stack level,
  // since the next one finds `game` at -1 again.
  auto installed = install_entity_step_hook(mod_id, -1);
  if (installed) installed = install_world_init_hook(mod_id, -1);
  if (installed) installed = install_cancellable_hooks(mod_id, -1);
  if (installed) installed = install_content(L, mod_id, -1);
  if (installed) installed = media::install_media(L, mod_id, -1);
  if (installed) installed = install_settings(mod_id, -1);
  if (installed) installed = install_world_options(-1);
  if (installed) installed = install_exports(mod_id, -1);
  if (installed) installed = install_tint_registration(mod_id, -1);
  if (installed) installed = fill_game(L, -1, [&](lua_State* s) { install_tools(s, 1, impl_->slots); });
  if (installed) installed = fill_game(L, -1, [&](lua_State* s) { install_inventory(s, 1, impl_->slots); });
  if (installed) installed = install_frozen_api(mod_id, -1);
  lua_pop(L, 1);
  if (!installed) return std::unexpected(installed.error());

  // The loading's compiles (this one, and what its script loads and requires) spend from an
  // allowance of their own; a text whose constants would share one chain of the compiler's table
  // is refused before it is compiled.
  impl_->budget.compile_left = budget::kLoadCompileBytes;
  if (init_text.size() > impl_->budget.compile_left) {
    return std::unexpected(
        ScriptError::runtime(std::string(mod_id), context, compile_allowance_refusal(context)));
  }
  if (auto refused = constants::refusal(init_text)) {
    return std::unexpected(
        ScriptError::runtime(std::string(mod_id), context, fmt::format("{}: {}", context, *refused)));
  }
  const std::string chunk_name = fmt::format("@{}/init.lua", mod_id);
  const budget::Entry outer = budget::arm(L, impl_->budget, budget(), impl_->owner_of(mod_id),
                                          budget::Kind::Load, impl_->clock->now());
  // The status used when the units for the compile are refused and the compiler is not called;
  // classify() then goes by the entry's flags.
  int loaded = LUA_ERRRUN;
  impl_->budget.compile_left -= init_text.size();
  auto& entry = impl_->budget.entry;
  // The limit is raised by the compile's cost less the fixed part, and the full cost is charged
  // next, so a long text costs its mod only kPerCompile. With a limit of 1000, a cost of 60 and a
  // fixed part of 10, the limit becomes 1050, and 990 units are left.
  entry.limit += budget::compile_cost(init_text.size()) - budget::kPerCompile;
  if (budget::add_units(impl_->budget, budget::compile_cost(init_text.size()))) {
    loaded = luaL_loadbufferx(L, init_text.data(), init_text.size(), chunk_name.c_str(), "t");
  } else {
    lua_pushnil(L);  // in the place of the compiler's message
  }
  const budget::Entry compiled = budget::disarm(L, impl_->budget, outer, impl_->clock->now());
  if (loaded == LUA_OK && compiled.overran()) {
    // Its compile ran past the loading's watchdog: the mod fails as an overrun of its run does.
    lua_pop(L, 1);
    impl_->report_stop(compiled, mod_id, context);
    return std::unexpected(watchdog_error(compiled, mod_id, context));
  }
  if (loaded != LUA_OK) {
    auto err = classify(L, compiled, loaded, mod_id, context);
    lua_pop(L, 1);
    impl_->settle_memory(L, false);
    return std::unexpected(std::move(err));
  }
  env.push(L);
  // The first upvalue of a loaded chunk is its `_ENV`. Replacing it makes the script's globals
  // live in the mod's own table; without this they would go into the state's shared globals.
  lua_setupvalue(L, -2, 1);
  // The run is an entry of its own with a full budget; the units spent on compiling are not taken
  // from it.
  if (auto r = call_entry(mod_id, context, 0, budget(), budget::Kind::Load); !r) {
    return std::unexpected(r.error());
  }
  lua_pop(L, 1);
  // Disabled for the memory it held once its script had run: it keeps nothing.
  if (impl_->faulted->contains(mod_id)) {
    return std::unexpected(ScriptError::out_of_memory(std::string(mod_id), context));
  }

  int kept = LUA_NOREF;
  // luaL_ref can allocate and so raise, hence the protected call. This reference is separate from
  // the one in `env` and is the one release_references() later frees.
  if (auto r = protect(L,
                       [&](lua_State* s) {
                         env.push(s);
                         kept = luaL_ref(s, LUA_REGISTRYINDEX);
                       });
      !r) {
    return std::unexpected(engine_error(r.error()));
  }
  auto& slot = impl_->environments[std::string(mod_id)];
  // A mod new to the map has 0 here, as operator[] makes it. Any other number is the reference
  // from an earlier load, which is freed so that the old environment can be collected.
  if (slot != 0) luaL_unref(L, LUA_REGISTRYINDEX, slot);
  slot = kept;
  return {};
}

// Pushes the environment only when it returns true; on false the stack is unchanged, and the
// caller has nothing to pop.
bool LuaVm::push_environment(std::string_view mod_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->environments.find(std::string(mod_id));
  if (it == impl_->environments.end()) return false;
  lua_rawgeti(impl_->L, LUA_REGISTRYINDEX, it->second);
  return true;
}

namespace {

// Sets one function on the `game` table at `game` (a stack index of the caller).
template <class Push>
std::expected<void, ScriptError> set_game_function(lua_State* L, int game, const char* name, Push push) {
  return fill_game(L, game, [&](lua_State* s) {
    push(s);
    lua_setfield(s, 1, name);
  });
}

}  // namespace

std::expected<void, ScriptError> LuaVm::install_cancellable_hooks(std::string_view mod_id, int game_idx) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  const int game = lua_absindex(L, game_idx);
  static constexpr ScopeOption kAnywhere{"anywhere", "ostrel.users_anywhere"};
  for (const auto& h : kCancellableHooks) {
    const std::string name = fmt::format("register_{}", h.hook);
    auto r = set_game_function(L, game, name.c_str(), [&](lua_State* s) {
      // Only `on_use` is given a scope option. The other hooks get null, which makes their
      // registration functions refuse an options table.
      push_hook_registrar_with(s, mod_id, h.hook, h.list, h.hook == "on_use" ? &kAnywhere : nullptr);
    });
    if (!r) return r;
    if (h.hook == "on_domain_enter") {
      auto t = set_game_function(L, game, "register_random_tick",
                                 [&](lua_State* s) { push_random_tick_registrar(s, mod_id); });
      if (!t) return t;
    }
  }
  return {};
}

// Uses the default for repeats, so a second `register_on_world_init` by the same mod replaces its
// handler and keeps its place in the list. The entity step hook below works the same way.
std::expected<void, ScriptError> LuaVm::install_world_init_hook(std::string_view mod_id, int game_idx) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  return set_game_function(L, lua_absindex(L, game_idx), "register_on_world_init", [&](lua_State* s) {
    push_once_registrar(s, mod_id, "on_world_init", "ostrel.world_init");
  });
}

std::expected<void, ScriptError> LuaVm::install_entity_step_hook(std::string_view mod_id, int game_idx) {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  return set_game_function(L, lua_absindex(L, game_idx), "register_on_entity_step", [&](lua_State* s) {
    push_once_registrar(s, mod_id, "on_entity_step", "ostrel.entity_steppers");
  });
}

// Closes registration first and then looks over the block lists of listed `on_use` handlers. The
// check belongs here because a mod may list a block that a mod loaded later registers. An unknown
// block gives a warning and does not fail the freeze.
std::expected<void, ScriptError> LuaVm::freeze() {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  auto r = protect(L, [](lua_State* s) {
    lua_pushboolean(s, 1);
    lua_setfield(s, LUA_REGISTRYINDEX, "ostrel.frozen");
  });
  if (!r) return std::unexpected(engine_error(r.error()));

  for (const auto& mod_id : registry_strings("ostrel.users_scoped")) {
    const auto blocks = registry_strings(fmt::format("ostrel.use_materials.{}", mod_id));
    for (const auto& block : blocks) {
      bool known = false;
      (void)protect(L, [&](lua_State* s) {  // a failed look-up only costs the warning's accuracy
        lua_getfield(s, LUA_REGISTRYINDEX, "ostrel.blocks");
        if (lua_type(s, -1) == LUA_TTABLE) {
          lua_pushlstring(s, block.data(), block.size());
          known = lua_rawget(s, -2) != LUA_TNIL;
          lua_pop(s, 1);
        }
        lua_pop(s, 1);
      });
      if (!known) {
        OSTREL_WARN(kTarget, "`register_on_use` lists a block nobody registered; that entry is never asked",
                    log::text("mod_id", mod_id), log::text("block", block));
      }
    }
  }
  return {};
}

void LuaVm::add_reference_mod(std::string_view mod_id) {
  std::lock_guard lock(impl_->mu);
  impl_->reference_mods.emplace(mod_id);
}

void LuaVm::remove_reference_mod(std::string_view mod_id) {
  std::lock_guard lock(impl_->mu);
  impl_->reference_mods.erase(std::string(mod_id));
}

bool LuaVm::is_reference_mod(std::string_view mod_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->reference_mods.contains(std::string(mod_id));
}

// ---- Faulted set -----------------------------------------------------------------------

bool LuaVm::is_faulted(std::string_view mod_id) const { return impl_->faulted->contains(mod_id); }

// Records a fault and decides whether it is carried. If the watchdog has just stopped a tick entry
// of `foo`, the first fault("foo") makes it local, so carried_faults() omits it; a second call
// finds no `local_stop`, drops the local mark, and from then on it is carried.
void LuaVm::fault(std::string_view mod_id) {
  std::lock_guard lock(impl_->mu);
  // The mod whose tick entry the watchdog just stopped is disabled here only; a fault of any
  // other kind is carried, also for a mod disabled here only before.
  if (impl_->local_stop && *impl_->local_stop == mod_id) {
    impl_->local_faults.emplace(mod_id);
    impl_->local_stop.reset();
  } else if (auto it = impl_->local_faults.find(mod_id); it != impl_->local_faults.end()) {
    impl_->local_faults.erase(it);
  }
  impl_->faulted->insert(mod_id);
}

std::vector<std::string> LuaVm::faulted_mods() const {
  // The faulted set has its own lock, so this does not need the engine's mutex. The ids are copied
  // while the lock is held.
  sync::PlainLock lock(impl_->faulted->mu);
  return {impl_->faulted->ids.begin(), impl_->faulted->ids.end()};
}

std::function<bool(std::string_view)> LuaVm::faulted_probe() const {
  // The probe shares ownership of the set and not of the engine, so it can still be called after
  // the engine is gone.
  return [set = std::shared_ptr<const FaultedSet>(impl_->faulted)](std::string_view mod_id) {
    return set->contains(mod_id);
  };
}

// Gives nothing for a mod that has no stored reason; fault() marks a mod without storing one.
std::optional<std::string> LuaVm::fault_reason(std::string_view mod_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->fault_reasons.find(mod_id);
  if (it == impl_->fault_reasons.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> LuaVm::entity_steppers() const { return registry_strings("ostrel.entity_steppers"); }

std::vector<std::uint16_t> LuaVm::random_tick_materials() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::uint16_t> out;
  (void)protect(impl_->L, [&](lua_State* s) {  // unreadable: no materials
    if (lua_getfield(s, LUA_REGISTRYINDEX, "ostrel.random_ticks") == LUA_TTABLE) {
      lua_pushnil(s);
      while (lua_next(s, -2) != 0) {
        lua_pop(s, 1);
        if (lua_isinteger(s, -1)) {
          const lua_Integer k = lua_tointeger(s, -1);
          // The range is checked before the cast, since 65536 would otherwise wrap to material 0.
          if (k >= 0 && k <= 65535) out.push_back(static_cast<std::uint16_t>(k));
        }
      }
    }
    lua_pop(s, 1);
  });
  // lua_next follows no fixed order, so sorting gives callers the same list each time.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Registry read-back ----------------------------------------------------------------

std::string LuaVm::registry_type(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  lua_State* L = impl_->L;
  std::string out = "nil";
  (void)protect(L, [&](lua_State* s) {  // only a broken state fails here; it reads as "nil"
    lua_getfield(s, LUA_REGISTRYINDEX, std::string(name).c_str());
    out = convert::type_name(s, -1);
    lua_pop(s, 1);
  });
  return out;
}

// Reads slots 1, 2, 3 and on until the first nil. Entries that are not strings are passed over and
// repeats are kept. A missing name and an empty list both give an empty result.
std::vector<std::string> LuaVm::registry_strings(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  (void)protect(impl_->L, [&](lua_State* s) {  // unreadable: an empty list, as callers expect
    if (lua_getfield(s, LUA_REGISTRYINDEX, std::string(name).c_str()) == LUA_TTABLE) {
      for (lua_Integer i = 1;; ++i) {
        const int t = lua_rawgeti(s, -1, i);
        if (t == LUA_TNIL) {
          lua_pop(s, 1);
          break;
        }
        if (t == LUA_TSTRING) {
          std::size_t len = 0;
          const char* p = lua_tolstring(s, -1, &len);
          // The length is passed along, so a string with zero bytes inside is copied whole.
          out.emplace_back(p, len);
        }
        lua_pop(s, 1);
      }
    }
    lua_pop(s, 1);
  });
  return out;
}

}  // namespace ostrel_core::script::lua_vm
