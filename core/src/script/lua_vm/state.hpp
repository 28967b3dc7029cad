#pragma once
// The engine-side state of a LuaVm and the helpers every file of the engine uses to touch the Lua
// state safely (lua_vm.cpp).
// The engine's own header. Not for use outside core/src/script.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log_limit.hpp"
#include "base/thread_safety.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/lua_vm/sandbox.hpp"
#include "script/lua_vm/slots.hpp"

struct lua_State;

namespace ostrel_core::script::lua_vm {

struct BufferRules;

// The log target of every line the engine writes.
inline constexpr std::string_view kTarget = "ostrel_core::script::lua_vm";

// The faulted set, shared with native functions that consult it.
struct FaultedSet {
  mutable sync::PlainMutex mu;
  std::set<std::string, std::less<>> ids OSTREL_GUARDED_BY(mu);  // byte-wise order
  // By owner and caller: an exported function that raises for a caller that catches it, in a
  // loop, is told once, then every 10 s.
  log::LimitedByKey export_errors;

  // Looked up without building a string: asked once per handler on every dispatch.
  bool contains(std::string_view id) const {
    sync::PlainLock lock(mu);
    return ids.contains(id);
  }
  void insert(std::string_view id) {
    sync::PlainLock lock(mu);
    ids.emplace(id);
  }
};

struct LuaVm::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  budget::Budget budget;  // the allocator's user data: its address must not change
  lua_State* L = nullptr;
  std::recursive_mutex mu;  // the state's lock; the owning thread may take it again

  std::set<std::string> reference_mods;
  std::map<std::string, int> environments;  // mod id -> registry reference of its environment
  std::shared_ptr<FaultedSet> faulted = std::make_shared<FaultedSet>();
  // Why the engine disabled a mod on its own account (memory), for the mod check's report.
  std::map<std::string, std::string, std::less<>> fault_reasons;
  Slots slots;
  // The chunk buffer handle's view of the registry, made by the first chunk generated after
  // registration closed; dropped when the fluid ids change (generate.cpp).
  std::shared_ptr<const BufferRules> buffer_rules;

  // Memory owners: each mod that ever ran code gets a number (the engine is 0).
  std::map<std::string, budget::Owner, std::less<>> owners;
  std::vector<std::string> owner_names{std::string()};
  budget::Owner last_owner = budget::kEngine;  // the owner owner_of() answered last

  // Entry times by (mod, context), for hook_times(), on `clock`; `entry_depth` counts the entries
  // running.
  std::vector<HookTime> hook_times;
  const clock::Clock* clock = &clock::steady();
  // The watchdog's judge (script/budget.hpp) when set apart from `clock`.
  const clock::Clock* judge = nullptr;
  std::uint32_t entry_depth = 0;

  // The open tick (open_tick .. close_tick): the units, time and calls of each tick entry by mod
  // and context, for the line that names what a disabled mod spent. Records stay from tick to
  // tick, zeroed, so that a tick allocates nothing once every mod's entries have been seen.
  struct TickSpend {
    budget::Owner owner = budget::kEngine;
    std::string context;
    std::uint32_t calls = 0;
    std::uint64_t units = 0;
    std::chrono::nanoseconds time{};
  };
  std::vector<TickSpend> tick_spends;
  // The last kTickWindow ticks, a bit each (the newest lowest): by owner, the ticks its mod
  // spent more than the tick allowance; and the ticks in which the memory limit forced a
  // collection.
  std::vector<std::uint64_t> over_ticks;
  std::uint64_t forced_ticks = 0;
  bool forced_this_tick = false;
  // By owner: the units of each of the last kTickWindow ticks (a ring whose newest slot is
  // `window_at`) and their sum; and the ticks its unexplained time passed kShareTime, a bit each.
  std::vector<std::array<std::uint64_t, budget::kTickWindow>> window_units;
  std::vector<std::uint64_t> window_sums;
  std::size_t window_at = 0;
  std::vector<std::uint64_t> slow_ticks;
  // Mods disabled in this engine only (by the tick watchdog, their time share or the shared
  // window): their faults are not carried to the generation engines, and their generators still
  // run here. `local_stop`: the mod whose tick entry the watchdog just stopped, which the caller
  // faults next.
  std::set<std::string, std::less<>> local_faults;
  std::optional<std::string> local_stop;
  // The last entry that ended was stopped by its watchdog, or returned past its allowance.
  bool last_watchdog = false;
  // When the plain-instruction rate was last measured, on `clock`; none: due.
  std::optional<clock::Instant> rate_at;
  // Measures the rate on the judge when it is due (script/budget.hpp). REQUIRES: no entry runs.
  void measure_rate_if_due();
  // Disables the mod `owner` as the tick closes, for `error`: faults it (in this engine only when
  // `local`), keeps `reason` for the mod check and logs `line`.
  void disable_at_close(budget::Owner owner, vm::ScriptError error, std::string reason, std::string_view line,
                        bool local, std::vector<vm::ModFault>& out);
  // The shared window at the tick's close: when the sums of the mods still running pass it, the
  // one with the largest is disabled here, with a line giving every mod's share.
  void close_shared_window(std::vector<vm::ModFault>& out);
  // A mod was released while an entry ran: collect once the outermost entry has ended.
  bool collect_after_entry = false;
  void add_tick_spend(const budget::Entry& ran, std::string_view context);
  // The line for an entry that failed for its watchdog or for its mod's share of the tick.
  void report_stop(const budget::Entry& ran, std::string_view mod_id, std::string_view context);
  // "on_tick: 1 call, 9500000 units, 31 ms; ..." for `owner` in the open tick.
  std::string tick_spends_of(budget::Owner owner) const;
  // By hook: events whose table a full state could not build, asked again by every action and
  // every move. On `clock`: made again when it is set.
  std::unique_ptr<log::LimitedByKey> unbuilt_events = std::make_unique<log::LimitedByKey>();
  // Each mod's log lines against their rate, on `clock`; the mods' closures point at it.
  ModLines mod_lines;
  void add_hook_time(std::string_view mod_id, std::string_view context, std::chrono::nanoseconds t,
                     std::uint64_t units);

  budget::Owner owner_of(std::string_view mod_id);
  // Looks at a state that went past its limit (budget.over): collects, and when it is still
  // over, releases the mod holding the most: faults it, logs it with its bytes, drops the
  // engine's references to it and collects again, on `thread` (the running one). `running`:
  // called from the hook inside an entry, which then fails when the hoarder is its own mod.
  // Runs where the state may be touched (the hook, around entries), never in the allocator.
  void settle_memory(lua_State* thread, bool running);
  // Disables the mod `owner` for the memory it holds: faults it, logs `why` with its bytes, drops
  // the engine's references to it and collects again, on `thread`.
  void release(lua_State* thread, budget::Owner owner, std::string_view why);
  // Drops every reference the engine keeps to `mod_id`'s values: its environment, its handlers,
  // its exports, its random ticks, domain generators and maps.
  void release_references(lua_State* thread, std::string_view mod_id);
};

// Runs `fn(L, ctx)` in protected mode, in a new stack frame that holds the `nargs` values taken
// from the top of the caller's stack at indices 1..nargs (the caller's indices do not reach
// into it). A Lua error (a refused allocation included) becomes its text. The values passed
// and whatever `fn` leaves are popped.
std::expected<void, std::string> protect(lua_State* L, int nargs, void (*fn)(lua_State*, void*), void* ctx);

template <class F>
std::expected<void, std::string> protect(lua_State* L, int nargs, F&& f) {
  return protect(
      L, nargs, [](lua_State* s, void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(s); }, &f);
}
template <class F>
std::expected<void, std::string> protect(lua_State* L, F&& f) {
  return protect(L, 0, std::forward<F>(f));
}

// The engine-error adapter: a failure of the Lua state outside mod code becomes `Vm`.
vm::ScriptError engine_error(std::string detail);

// Runs `fill(L)` in a protected call whose stack index 1 is the `game` table at `game_idx` (a
// stack index of the caller), for installers that set functions on it; a failure becomes `Vm`.
std::expected<void, vm::ScriptError> fill_game(lua_State* L, int game_idx,
                                               const std::function<void(lua_State*)>& fill);

// The string at `idx` (a stack index, or an upvalue's pseudo-index) with its length.
// REQUIRES: the value is a string. Valid while the value stays on the stack.
std::string_view text_at(lua_State* L, int idx);

}  // namespace ostrel_core::script::lua_vm
