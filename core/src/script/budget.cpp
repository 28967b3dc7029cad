#include "script/budget.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <lua.hpp>

#include "base/num.hpp"

namespace ostrel_core::script::budget {
namespace {

// The first hook firing of an entry comes this many instructions in.
constexpr int kFirstInterval = 64;
// An entry that has run this long on the pace clock is judged on the judge clock from then on.
constexpr std::chrono::milliseconds kJudgedAfter{1};
// A hook interval that took longer than this on the pace clock shrinks the next one.
constexpr std::chrono::milliseconds kSlowInterval{1};
// The rate's runs: the first of this many instructions, then of about kRateRun each, the best of
// kRateRuns; none longer than kRateLongestRun instructions.
constexpr lua_Integer kRateFirstRun = 1 << 16;
constexpr lua_Integer kRateLongestRun = 1 << 20;
constexpr clock::Duration kRateRun = std::chrono::milliseconds(1);
constexpr int kRateRuns = 3;

// Registry keys (by address) of the pre-allocated error values. Raising one allocates nothing,
// so it cannot turn into a memory error when the allocator is refusing.
const char kBudgetErrorKey = 0;
const char kWatchdogErrorKeys[4] = {};  // by Kind
const char kMemoryErrorKey = 0;

// Every block begins with its owner; 16 bytes keep the block the allocator hands Lua aligned
// as malloc's.
struct alignas(16) Header {
  Owner owner;
  std::uint8_t kind;  // Kind of block, for the collector's measure of work
};

// What a block is to the collector: a string or userdata (swept, never traversed), another object
// (marked and swept), or a block of no type (a table's slots, a function's code: marked by the
// slot, a twelfth of its bytes at the most).
enum BlockKind : std::uint8_t { kSlots = 0, kObject = 1, kLeaf = 2 };

BlockKind kind_of_tag(std::size_t tag) {
  switch (tag) {
    case LUA_TSTRING:
    case LUA_TUSERDATA:
      return kLeaf;
    case LUA_TTABLE:
    case LUA_TFUNCTION:
    case LUA_TTHREAD:
    case LUA_NUMTYPES:      // an upvalue
    case LUA_NUMTYPES + 1:  // a function's prototype
      return kObject;
    default:
      return kSlots;
  }
}

// The work, in Lua's measure, a cycle spends on a block: at most.
std::uint64_t work_of(std::uint8_t kind, std::size_t size) {
  switch (kind) {
    case kLeaf:
      return 1;
    case kObject:
      return 2;
    default:
      return size / kBytesPerWork;
  }
}
// Objects, each swept once a cycle.
std::uint64_t objects_of(std::uint8_t kind) { return kind == kSlots ? 0 : 1; }
static_assert(sizeof(Header) == 16);

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  // Factors below 2^32 cannot overflow: the allocator's charges take this way without a division.
  if (((a | b) >> 32) == 0) return a * b;
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

// ---- The collector --------------------------------------------------------------------------
//
// Where Lua's incremental collector works is a function of what the entries did, never of time.
// The engine starts each cycle itself, at the first instruction after the heap passed the
// threshold the last cycle's live heap sets (Lua's own pause lies far past it), and Lua paces the
// cycle from there by the bytes allocated (allocation makes debt, debt makes steps), at the step
// multiplier the engine sets from the bytes the state holds, in the allocator (where it sees every
// change). A canary, an object of the engine's dropped as it is made, tells where a cycle ends:
// its finalizer runs at the end of the cycle that found it dead and makes the next one.

// Registry key (by address) of the canary's metatable.
const char kCanaryKey = 0;

// Where the next cycle starts after one that left `live` bytes under `limit` (see budget.hpp).
std::uint64_t threshold_for(std::uint64_t live, std::uint64_t limit) {
  const std::uint64_t halfway = live < limit ? live + (limit - live) / 2 : live;
  return std::min(mul(live, 2), halfway);
}
// The step multiplier for a heap of `held` bytes under `limit`.
int stepmul_for(std::uint64_t held, std::uint64_t work, std::uint64_t limit) {
  // A cycle's work, done at stepmul / 16 a byte allocated, ends within half the room left:
  // stepmul >= 32 * work / room.
  const std::uint64_t room = held < limit ? limit - held : 1;
  const std::uint64_t s = mul(32, work) / room + 1;
  const auto stepmul = static_cast<int>(std::clamp<std::uint64_t>(s, kMinStepmul, kMaxStepmul));
  return (stepmul + 3) / 4 * 4;
}

// Works the step multiplier out again once the state's bytes have moved by a 256th of the limit
// since the last time, as if it held that much more, and gives it to Lua. Lua refuses while it
// runs a finalizer: then at the next allocation.
void retune(Budget& b) {
  Collector& c = b.collector;
  if (b.main == nullptr) return;  // being made, or closed
  const std::uint64_t step = b.memory_limit / 256 + 1;
  const std::uint64_t held = b.used + step;
  const int stepmul = stepmul_for(held, add(c.live_work, c.objects), b.memory_limit);
  if (!c.tuned || stepmul != c.stepmul) {
    if (lua_gc(b.main, LUA_GCINC, kLuaPause, stepmul, 0) == -1) return;
    c.stepmul = stepmul;
  }
  c.tuned = true;
  c.tune_low = b.used > step ? b.used - step : 0;
  c.tune_high = b.used + step;
}
inline void tune(Budget& b) {
  const Collector& c = b.collector;
  if (b.used <= c.tune_low || b.used >= c.tune_high) retune(b);
}

// ---- Large blocks kept -------------------------------------------------------------------------
//
// The process's allocator hands a large block back to the system when it is freed, and the next
// one is made of fresh pages, each faulted in on its first touch: on a busy machine that costs
// many times the copying it holds. Large blocks freed while an entry runs are kept (a few, up to
// kKeptBytes in all) for the entry's next large blocks, and given back when the outermost entry
// ends (release_kept).

constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
constexpr std::size_t kKeptBlocks = 4;

void keep_or_free(Budget& b, void* block, std::size_t capacity) {
  if (b.entry.armed && capacity >= kLargeBlock && b.kept.size() < kKeptBlocks &&
      b.kept_bytes + capacity <= kKeptBytes) {
    b.kept.push_back({block, capacity});
    b.kept_bytes += capacity;
    return;
  }
  std::free(block);
}

// A block of `size` bytes for `old` (of `old_size` bytes, or null): a kept one that holds it,
// no more than twice as large, when it is large; otherwise the allocator's.
void* grow_or_take(Budget& b, void* old, std::size_t old_size, std::size_t size) {
  if (size >= kLargeBlock && size > old_size) {
    for (std::size_t i = 0; i < b.kept.size(); ++i) {
      const KeptBlock k = b.kept[i];
      if (k.capacity < size || k.capacity / 2 > size) continue;
      b.kept.erase(b.kept.begin() + static_cast<std::ptrdiff_t>(i));
      b.kept_bytes -= k.capacity;
      if (old != nullptr) {
        std::memcpy(k.block, old, old_size);
        keep_or_free(b, old, old_size);
      }
      return k.block;
    }
  }
  return std::realloc(old, size);
}

void since_cycle(Budget& b, Owner owner, std::uint64_t growth) {
  auto& v = b.collector.since_cycle;
  if (owner < v.size()) v[owner] = add(v[owner], growth);
}

// The canary's finalizer: a cycle has ended. What the state holds now is its live heap, which
// sets where the next cycle starts.
int canary_gc(lua_State* L) {
  Budget& b = of(L);
  Collector& c = b.collector;
  c.canary = false;
  c.started = false;
  c.running = false;
  c.paid64 = 0;
  c.native = 0;
  c.live = b.used;
  c.live_work = c.work;
  c.threshold = threshold_for(c.live, b.memory_limit);
  std::fill(c.since_cycle.begin(), c.since_cycle.end(), 0);
  if (b.main != nullptr) make_canary(L);  // a failure here leaves it to the next entry's edge
  return 0;
}

void count_hook(lua_State* L, lua_Debug*);

// Units owed are kept in 64ths.
constexpr std::uint64_t kFraction = 64;

// Adds `owed64` 64ths of a unit to what the entry owes; answers the whole units now due.
std::uint64_t take_whole(Entry& e, std::uint64_t owed64) {
  e.allocated = add(e.allocated, owed64);
  const std::uint64_t whole = e.allocated / kFraction;
  e.allocated %= kFraction;
  return whole;
}

// The steps `bytes` of Lua's debt bring, at stepmul / 16 of work each, in 64ths of a unit, up to
// a cycle's work (marking what the last one left live, sweeping every object); counted as paid
// toward the cycle.
std::uint64_t pay_toward_cycle(Collector& c, std::uint64_t bytes) {
  const std::uint64_t rate = c.live >= kColdHeap ? kColdStepWork64ths : kStepWork64ths;
  const std::uint64_t cap = mul(add(c.live_work, c.objects), rate);
  if (c.paid64 >= cap) return 0;
  const std::uint64_t steps = mul(bytes, static_cast<std::uint64_t>(c.stepmul) * rate) / 16;
  const std::uint64_t share = std::min(steps, cap - c.paid64);
  c.paid64 += share;
  return share;
}

// At a point where the collector may run: a cycle that is due starts. Lua's debt still holds
// the pause it set when the last cycle ended; its first step starts it afresh, and Lua paces the
// rest from the bytes allocated.
void start_cycle(lua_State* L, Budget& b) {
  Collector& c = b.collector;
  if (!c.running || c.started) return;
  c.started = true;
  if (lua_gc(L, LUA_GCSTEP, 0) == -1) c.started = false;  // inside a finalizer: at the next point
}

// Every instruction of `L` (and of the main thread) fires the hook from now on.
void make_sticky(Budget& b, lua_State* L) {
  lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
  if (b.main != nullptr && b.main != L) lua_sethook(b.main, count_hook, LUA_MASKCOUNT, 1);
}

[[noreturn]] void raise_spent(lua_State* L, Budget& b) {
  make_sticky(b, L);
  const Entry& e = b.entry;
  lua_rawgetp(L, LUA_REGISTRYINDEX,
              e.watchdog ? &kWatchdogErrorKeys[static_cast<int>(e.kind)] : &kBudgetErrorKey);
  lua_error(L);
  std::abort();  // lua_error does not return
}

clock::Duration allowance_of(const Watchdogs& w, Kind kind) {
  switch (kind) {
    case Kind::Tick:
      return w.tick;
    case Kind::PrePass:
      return w.pre_pass;
    case Kind::Load:
      return w.load;
    case Kind::Own:
      break;
  }
  return w.own;
}

// What the other entries of a tick's entry's mod spent in the open tick (nothing otherwise).
TickShare before(const Budget& b, const Entry& e) {
  return e.kind == Kind::Tick && b.tick_open && e.owner < b.tick.size() ? b.tick[e.owner] : TickShare{};
}

// Units an entry's time is explained by, with those of its mod's other entries in the open tick:
// none for an entry of its own, which is judged on its time alone (so that what a generator makes
// depends on its units, not on the rate measured).
std::uint64_t explaining(const Budget& b, const Entry& e) {
  return e.kind == Kind::Own ? 0 : add(before(b, e).units, e.count);
}

// Whether the unexplained time of `e`'s mod is past the entry's allowance when the entry has spent
// `spent`; its whole time within the allowance is the common case, decided without the rate.
bool past_allowance(const Budget& b, const Entry& e, clock::Duration spent) {
  const clock::Duration time = before(b, e).time + spent;
  return time > e.allowance && unexplained(b, time, explaining(b, e)) > e.allowance;
}

// Whether an entry whose unexplained time passed its allowance stays past it: a tick's entry only
// when the thread spent more than the allowance on the judge since the tick opened, less what the
// mod's units explain; otherwise it is excused.
void confirm_overrun(const Budget& b, Entry& e, clock::Instant judged) {
  e.overrun = false;
  if (e.excused || !past_allowance(b, e, e.spent)) return;
  if (e.kind == Kind::Tick && b.tick_open &&
      unexplained(b, clock::elapsed(b.tick_judged, judged), explaining(b, e)) <= e.allowance) {
    e.excused = true;
    return;
  }
  e.overrun = true;
}

// The watchdog at a hook firing of `step` instructions: the next interval, and the entry's time.
// The pace clock bounds the time from above; the judge is read only when that bound passes the
// allowance, and once the entry has run kJudgedAfter (before then its time is the pace's).
void watch(Budget& b, Entry& e, int step) {
  const clock::Instant now = b.pace_clock->now();
  if (!e.timed) {  // armed without a reading: its time counts from here
    e.timed = true;
    e.pace_mark = now;
    e.fired_at = now;
  }
  const clock::Duration took = clock::elapsed(e.fired_at, now);
  e.fired_at = now;
  if (took > kSlowInterval) {
    // About kSlowInterval to the next firing, at the rate this interval ran.
    const std::int64_t next = static_cast<std::int64_t>(step) *
                              std::chrono::duration_cast<clock::Duration>(kSlowInterval).count() /
                              took.count();
    e.interval = static_cast<int>(std::clamp<std::int64_t>(next, 1, kHookInterval));
  } else if (e.interval < kHookInterval) {
    e.interval = std::min(e.interval * 2, kHookInterval);
  }
  const clock::Duration span = clock::elapsed(e.pace_mark, now);
  if (!e.judge_mark) {
    if (span < kJudgedAfter && !past_allowance(b, e, e.spent + span)) return;
    e.spent += span;
    e.paced += span;
    e.pace_mark = now;
    e.judge_mark = b.judge_clock->now();
  } else {
    if (!past_allowance(b, e, e.spent + span)) return;
    const clock::Instant judged = b.judge_clock->now();
    e.spent += clock::elapsed(*e.judge_mark, judged);
    e.judge_mark = judged;
    e.pace_mark = now;
  }
  // Excused once, the entry is judged again only by its own time past a fresh look.
  e.excused = false;
  confirm_overrun(b, e, *e.judge_mark);
  if (e.overran()) {
    e.exhausted = true;
    e.watchdog = true;
  }
}

void count_hook(lua_State* L, lua_Debug*) {
  Budget& b = of(L);
  // A coroutine made in an earlier entry keeps its hook; outside an entry nothing is charged.
  if (!b.entry.armed) return;
  // A cycle that is due starts first: when its first step brings the state back under its limit,
  // no collection is forced.
  const bool over_before = b.used > b.memory_limit;
  start_cycle(L, b);
  if (b.over && over_before && b.used <= b.memory_limit) b.over = false;
  if (b.over && b.on_over != nullptr) b.on_over(L, b.over_context);
  const int step = lua_gethookcount(L);
  Entry& e = b.entry;
  e.count = add(e.count, static_cast<std::uint64_t>(step));
  if (!e.exhausted) {
    if (e.count > e.limit) {
      e.exhausted = true;
    } else {
      watch(b, e, step);
    }
  }
  if (e.exhausted) raise_spent(L, b);
  // Lua starts the next interval at the thread's own count; a thread left sticky by an earlier
  // entry, or one whose interval changed, gets the entry's.
  if (step != e.interval) lua_sethook(L, count_hook, LUA_MASKCOUNT, e.interval);
}

// The node vector of a table's hash part: made anew whenever the part grows (its old nodes are
// inserted into it again), in a block of no type of a power of two of nodes.
constexpr std::size_t kNodeBytes = 24;  // sizeof(Node) in Lua 5.4 on a 64-bit machine
bool node_vector(const void* ptr, std::size_t tag, std::size_t size) {
  return ptr == nullptr && tag == 0 && size % kNodeBytes == 0 && std::has_single_bit(size / kNodeBytes);
}

// What `bytes` more (allocated, or native debt) owe the collector: none before the threshold;
// from there on each brings Lua's steps stepmul / 16 of its work (the cycle's first step, worked
// ahead, besides). In 64ths of a unit, up to a cycle's work; counted as paid toward the cycle.
std::uint64_t collector_share64(Budget& b, std::uint64_t bytes) {
  Collector& c = b.collector;
  std::uint64_t counted = bytes;
  if (!c.running) {
    const std::uint64_t at = add(b.used, c.native);
    if (add(at, bytes) < c.threshold) return 0;
    c.running = true;
    counted = add(add(at, bytes) - std::max(at, c.threshold), kStepBytes);
    // Started at the entry's next instruction.
    if (b.entry.armed && b.main != nullptr) lua_sethook(b.main, count_hook, LUA_MASKCOUNT, 1);
  }
  return pay_toward_cycle(c, counted);
}

// Charges one allocation that grows the state by `growth` bytes (a new string when `string`, a
// hash part's nodes when `nodes`); false when the budget is spent, and the growth is then
// refused. `allocated` counts 64ths of a unit: a small byte is 16 of them, a large one 4, a
// large byte of nodes (each node inserted again, and filled by inserts that allocate nothing)
// 16.
bool charge_allocation(Budget& b, std::size_t growth, bool string, bool nodes) {
  Entry& e = b.entry;
  const std::uint64_t small = std::min<std::uint64_t>(growth, kSmallBlock);
  const std::uint64_t large_rate = nodes ? kNodeBytesPerUnit : kLargeBytesPerUnit;
  const std::uint64_t bytes64 =
      add(small * (kFraction / kAllocatedBytesPerUnit), (growth - small) * (kFraction / large_rate));
  const std::uint64_t whole = take_whole(e, add(bytes64, collector_share64(b, growth)));
  return add_units(b, add(kPerAllocation + (string ? kPerString : 0), whole));
}

// Charges the collector's freeing of one block of `size` bytes, done while the entry runs (its
// allocations pay for the collector's steps); past its first kSmallBlock bytes a block costs
// nothing more to free. A free is never refused: a spent budget is raised at the next
// instruction.
void charge_free(Budget& b, std::size_t size) {
  Entry& e = b.entry;
  e.freed += std::min<std::uint64_t>(size, kSmallBlock);
  const std::uint64_t whole = e.freed / kFreedBytesPerUnit;
  e.freed %= kFreedBytesPerUnit;
  static_cast<void>(add_units(b, kPerFree + whole));
}

// A growth refused for want of memory: the running entry learns it from its flag.
void* refuse_memory(Budget& b) {
  if (b.entry.armed) b.entry.out_of_memory = true;
  return nullptr;
}

void hold(Budget& b, Owner owner, std::int64_t delta) {
  if (owner >= b.held.size()) return;  // an owner the engine never registered holds nothing
  b.held[owner] = static_cast<std::uint64_t>(static_cast<std::int64_t>(b.held[owner]) + delta);
}

}  // namespace

Budget& of(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<Budget*>(ud);
}

std::uint64_t held_by(const Budget& b, Owner owner) { return owner < b.held.size() ? b.held[owner] : 0; }

Owner biggest_holder(const Budget& b) {
  Owner out = kEngine;
  std::uint64_t most = b.reserve == 0 ? 0 : b.reserve - 1;
  for (Owner o = 1; o < b.held.size(); ++o) {
    if (o < b.released.size() && b.released[o]) continue;
    if (b.held[o] > most) {
      most = b.held[o];
      out = o;
    }
  }
  return out;
}

void raise_memory_error(lua_State* L) {
  Budget& b = of(L);
  if (b.entry.armed) b.entry.out_of_memory = true;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kMemoryErrorKey);
  lua_error(L);
  std::abort();  // lua_error does not return
}

void* limited_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto& b = *static_cast<Budget*>(ud);
  // With no block, `osize` is a type tag, not a size.
  Header* old_header = ptr != nullptr ? header_of(ptr) : nullptr;
  const std::size_t old_size = ptr != nullptr ? osize : 0;
  const Owner old_owner = old_header != nullptr ? old_header->owner : kEngine;
  const std::uint8_t kind =
      old_header != nullptr ? old_header->kind : static_cast<std::uint8_t>(kind_of_tag(osize));
  Collector& c = b.collector;
  if (nsize == 0) {
    if (old_header != nullptr) {
      hold(b, old_owner, -static_cast<std::int64_t>(old_size));
      b.used -= old_size;
      c.work -= work_of(kind, old_size);
      c.objects -= objects_of(kind);
      keep_or_free(b, old_header, old_size + sizeof(Header));
      if (b.entry.armed) charge_free(b, old_size);
      tune(b);
    }
    return nullptr;
  }
  // A block grown belongs to whoever grew it; a shrink keeps its owner.
  Owner owner = old_owner;
  if (nsize > old_size) {
    // Only growth is refused; a shrink must always succeed.
    const std::size_t growth = nsize - old_size;
    if (b.used + growth > b.memory_limit) {
      if (b.used + growth > b.memory_limit + b.reserve) return refuse_memory(b);
      if (!b.over) {
        b.over = true;
        // Looked at the next instruction, where the state may be touched again.
        if (b.entry.armed && b.main != nullptr) {
          lua_sethook(b.main, count_hook, LUA_MASKCOUNT, 1);
        }
      }
    }
    // With no block, `osize` is the type of the object made: a new string costs its hashing and
    // interning besides its bytes.
    const bool string = ptr == nullptr && osize == LUA_TSTRING;
    if (b.entry.armed) {
      if (!charge_allocation(b, growth, string, node_vector(ptr, osize, nsize))) return nullptr;
    } else {
      static_cast<void>(collector_share64(b, growth));  // the engine's steps, paid by nobody
    }
    owner = b.entry.armed ? b.entry.owner : kEngine;
    since_cycle(b, owner, growth);
  }
  if (nsize > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return refuse_memory(b);
  auto* block =
      static_cast<Header*>(grow_or_take(b, old_header, old_size + sizeof(Header), nsize + sizeof(Header)));
  if (block == nullptr) return refuse_memory(b);
  if (old_header != nullptr) hold(b, old_owner, -static_cast<std::int64_t>(old_size));
  block->owner = owner;
  block->kind = kind;
  hold(b, owner, static_cast<std::int64_t>(nsize));
  b.used = b.used - old_size + nsize;
  c.work = c.work - (old_header != nullptr ? work_of(kind, old_size) : 0) + work_of(kind, nsize);
  if (old_header == nullptr) c.objects += objects_of(kind);
  tune(b);
  return block + 1;
}

void install_error_values(lua_State* L) {
  lua_pushstring(L, kBudgetMessage);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kBudgetErrorKey);
  const char* watchdog_texts[] = {kTickWatchdogMessage, kOwnWatchdogMessage, kPrePassWatchdogMessage,
                                  kLoadWatchdogMessage};
  for (int k = 0; k < 4; ++k) {
    lua_pushstring(L, watchdog_texts[k]);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kWatchdogErrorKeys[k]);
  }
  lua_pushstring(L, kMemoryMarker);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kMemoryErrorKey);
}

void release_kept(Budget& b) {
  for (const KeptBlock& k : b.kept) std::free(k.block);
  b.kept.clear();
  b.kept_bytes = 0;
}

void make_canary(lua_State* L) {
  lua_newuserdatauv(L, 0, 0);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kCanaryKey);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);  // dropped: found dead by the next cycle
  of(L).collector.canary = true;
}

void install_collector(lua_State* L) {
  Budget& b = of(L);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, canary_gc);
  lua_setfield(L, -2, "__gc");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kCanaryKey);
  b.collector.tuned = false;
  retune(b);
  b.collector.live = b.used;
  b.collector.live_work = b.collector.work;
  b.collector.threshold = threshold_for(b.used, b.memory_limit);
  make_canary(L);
}

std::vector<std::uint64_t> collection_bill(const Budget& b) {
  const auto& since = b.collector.since_cycle;
  std::vector<std::uint64_t> bill(since.size(), 0);
  std::uint64_t total = 0;
  for (Owner o = 1; o < since.size(); ++o) total = add(total, since[o]);
  if (total == 0) return bill;
  const std::uint64_t cost = 1 + bytes_cost(b.used, kCollectedBytesPerUnit);
  const std::uint64_t cap = b.engine_budget / 4;
  for (Owner o = 1; o < since.size(); ++o) {
    // The cost is under 2^62 and the share a fraction of it: long double holds both exactly enough.
    const auto share =
        num::saturate<std::uint64_t>(static_cast<long double>(cost) * static_cast<long double>(since[o]) /
                                     static_cast<long double>(total));
    bill[o] = std::min(share, cap);
  }
  return bill;
}

Entry arm(lua_State* L, Budget& b, std::uint32_t units, Owner owner, Kind kind,
          std::optional<clock::Instant> now) {
  if (b.held.size() <= owner) b.held.resize(owner + 1, 0);
  if (b.collector.since_cycle.size() <= owner) b.collector.since_cycle.resize(owner + 1, 0);
  if (b.released.size() <= owner) b.released.resize(owner + 1, false);
  if (b.tick.size() <= owner) b.tick.resize(owner + 1);
  Entry outer = b.entry;
  if (outer.armed) {
    // The interrupted entry's time so far; the inner entry's is the inner one's.
    if (outer.judge_mark) {
      outer.spent += clock::elapsed(*outer.judge_mark, b.judge_clock->now());
    } else if (outer.timed && now) {
      const clock::Duration span = clock::elapsed(outer.pace_mark, *now);
      outer.spent += span;
      outer.paced += span;
    }
    b.interrupted = add(b.interrupted, outer.count);
  }
  Entry& e = b.entry;
  e = Entry{};
  e.armed = true;
  e.kind = kind;
  e.limit = units;
  e.owner = owner;
  e.allowance = allowance_of(b.watchdogs, kind);
  if (now) {
    e.timed = true;
    e.pace_mark = *now;
    e.fired_at = *now;
  }
  e.interval = kFirstInterval;
  if (kind == Kind::Tick && b.tick_open) {
    const TickShare& share = b.tick[owner];
    const std::uint64_t left = share.units < b.engine_budget ? b.engine_budget - share.units : 0;
    if (left < e.limit) {
      e.limit = left;
      e.tick_capped = true;
    }
  }
  lua_sethook(L, count_hook, LUA_MASKCOUNT, kFirstInterval);
  return outer;
}

Entry disarm(lua_State* L, Budget& b, const Entry& outer, std::optional<clock::Instant> now) {
  Entry ran = b.entry;
  std::optional<clock::Instant> judged;
  if (ran.judge_mark) {
    judged = b.judge_clock->now();
    ran.spent += clock::elapsed(*ran.judge_mark, *judged);
  } else if (ran.timed && now) {
    const clock::Duration span = clock::elapsed(ran.pace_mark, *now);
    ran.spent += span;
    ran.paced += span;
  }
  if (ran.watchdog) {
    ran.overrun = true;
  } else if (past_allowance(b, ran, ran.spent)) {
    ran.excused = false;
    confirm_overrun(b, ran, judged ? *judged : b.judge_clock->now());
  }
  b.charged = add(b.charged, ran.count);
  if (outer.armed) b.interrupted -= std::min(b.interrupted, outer.count);
  if (ran.armed && ran.kind == Kind::Tick && b.tick_open && ran.owner < b.tick.size()) {
    TickShare& share = b.tick[ran.owner];
    share.units = add(share.units, ran.count);
    share.time += ran.spent;
    share.paced += ran.paced;
  }
  b.entry = outer;
  if (outer.armed) {
    b.entry.timed = now.has_value();
    if (now) {
      b.entry.pace_mark = *now;
      b.entry.fired_at = *now;
    }
    b.entry.judge_mark.reset();
    lua_sethook(L, count_hook, LUA_MASKCOUNT, outer.exhausted ? 1 : outer.interval);
  } else {
    lua_sethook(L, nullptr, 0, 0);
  }
  return ran;
}

void open_tick(Budget& b) {
  for (auto& share : b.tick) share = {};
  b.tick_open = true;
  b.tick_judged = b.judge_clock->now();
  b.tick_paced = b.pace_clock->now();
}

void close_tick(Budget& b) { b.tick_open = false; }

TickShare share_of(const Budget& b, Owner owner) {
  return b.tick_open && owner < b.tick.size() ? b.tick[owner] : TickShare{};
}

clock::Duration judged_share(const Budget& b, const TickShare& share) {
  const clock::Duration judged = share.time - share.paced;
  if (share.paced <= clock::Duration::zero()) return judged;
  const clock::Duration thread_judged = clock::elapsed(b.tick_judged, b.judge_clock->now());
  const clock::Duration thread_paced = clock::elapsed(b.tick_paced, b.pace_clock->now());
  if (thread_judged >= thread_paced || thread_paced <= clock::Duration::zero()) return share.time;
  const double part = static_cast<double>(thread_judged.count()) / static_cast<double>(thread_paced.count());
  return judged +
         clock::Duration(num::saturate<std::int64_t>(static_cast<double>(share.paced.count()) * part));
}

void set_rate(Budget& b, std::uint64_t units_per_second) {
  b.plain_rate = units_per_second;
  b.explained_ns_per_unit = units_per_second == 0 ? 0.0
                                                  : static_cast<double>(kExplainedFactor) * 1e9 /
                                                        static_cast<double>(units_per_second);
}

clock::Duration explained(const Budget& b, std::uint64_t units) {
  return clock::Duration(num::saturate<std::int64_t>(static_cast<double>(units) * b.explained_ns_per_unit));
}

clock::Duration unexplained(const Budget& b, clock::Duration time, std::uint64_t units) {
  if (time <= clock::Duration::zero()) return clock::Duration::zero();
  const clock::Duration x = explained(b, units);
  return time > x ? time - x : clock::Duration::zero();
}

std::optional<std::uint64_t> measure_rate(lua_State* L, Budget& b) {
  if (luaL_loadstring(L, "local n = ... for i = 1, n do end") != LUA_OK) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  double best = 0;  // units a nanosecond
  lua_Integer n = kRateFirstRun;
  for (int runs = 0; runs < kRateRuns;) {
    lua_pushvalue(L, -1);
    lua_pushinteger(L, n);
    const Entry outer =
        arm(L, b, std::numeric_limits<std::uint32_t>::max(), kEngine, Kind::Own, std::nullopt);
    const clock::Instant started = b.judge_clock->now();
    const int status = lua_pcall(L, 1, 0, 0);
    const clock::Instant ended = b.judge_clock->now();
    const Entry ran = disarm(L, b, outer, std::nullopt);
    if (status != LUA_OK) {
      lua_pop(L, 1);  // its error
      break;
    }
    const clock::Duration took = clock::elapsed(started, ended);
    if (took < kRateRun / 4) {
      // Too short to time well: longer, until the longest run shows the judge does not move.
      if (n >= kRateLongestRun) break;
      n *= 4;
      continue;
    }
    if (runs == 0 && took < kRateRun) {
      // About a millisecond from here on.
      n = std::min<lua_Integer>(kRateLongestRun, n * kRateRun.count() / took.count() + 1);
    }
    ++runs;
    best = std::max(best, static_cast<double>(ran.count) / static_cast<double>(took.count()));
  }
  lua_pop(L, 1);  // the loop
  if (best <= 0) return std::nullopt;
  return num::saturate<std::uint64_t>(best * 1e9);
}

std::uint64_t units_charged(const Budget& b) {
  return add(add(b.charged, b.interrupted), b.entry.armed ? b.entry.count : 0);
}

bool add_units(Budget& b, std::uint64_t units) {
  Entry& e = b.entry;
  if (e.exhausted) return false;
  e.count = add(e.count, units);
  if (e.count <= e.limit) return true;
  e.exhausted = true;
  make_sticky(b, b.main);
  return false;
}

void raise_spent(lua_State* L) { raise_spent(L, of(L)); }

void charge(lua_State* L, std::uint64_t units) {
  Budget& b = of(L);
  Entry& e = b.entry;
  if (!e.armed) return;
  if (!e.exhausted) {
    e.count = add(e.count, units);
    if (e.count <= e.limit) return;
    e.exhausted = true;
  }
  raise_spent(L, b);
}

void native_growth(lua_State* L, std::size_t bytes) {
  Budget& b = of(L);
  Entry& e = b.entry;
  // Lua's debt grows by whole KiB; a step of no debt would start one out of its pace.
  const std::size_t kib = std::min<std::size_t>(bytes / 1024, std::numeric_limits<int>::max());
  const std::uint64_t debt = std::uint64_t{kib} * 1024;
  const std::uint64_t share = collector_share64(b, debt);
  b.collector.native = add(b.collector.native, debt);
  if (e.armed) charge(L, take_whole(e, share));
  if (kib > 0) lua_gc(L, LUA_GCSTEP, static_cast<int>(kib));
  start_cycle(L, b);
}

bool charge_compile(lua_State* L, std::uint64_t bytes) {
  Budget& b = of(L);
  Entry& e = b.entry;
  const std::uint64_t units = compile_cost(bytes);
  if (e.armed && e.kind == Kind::Load) {
    if (bytes > b.compile_left) return false;
    b.compile_left -= bytes;
    e.limit = add(e.limit, units - kPerCompile);
  }
  charge(L, units);
  return true;
}

}  // namespace ostrel_core::script::budget
