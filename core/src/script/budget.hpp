#pragma once
// The limits of one Lua state: the memory limit of the whole state, with every live byte
// attributed to the mod whose entry allocated it, and the budget of one entry into mod code.
//
// The budget counts units of work, one unit being about one VM instruction. The count hook adds
// kHookInterval every kHookInterval instructions; native work adds its own cost, charged by the
// library functions and `game` functions whose work grows with their arguments or the world
// (charge()) and by the allocator for every byte an entry allocates. Every charge is a pure
// function of what the mods asked for, so the same mods reach the same outcome on every
// machine, idle or loaded: no clock decides whether an entry fails. Each kind of work is charged
// so that a budget spent on it takes at most three times as long as one spent on plain
// instructions (core/tests/script/script_budget_timing_test.cpp, on the thread's processor time,
// alternating with plain instructions; bench/script_bench.cpp, BM_BudgetSpentOn); small objects
// cost by their count and size, large blocks at their copying. Work the C++ build of Lua does by
// throwing and unwinding (an error caught by `pcall`, a coroutine's yield) is charged where the
// sandbox sees it: in `error`, `pcall`, `xpcall`, the coroutine functions and the engine's own
// refusals (convert::raise). The cost model, in units:
//
//   a VM instruction                                     1
//   a byte copied by a library function                  1/16  (kCopyBytesPerUnit)
//   a byte scanned, decoded or converted                 1/4   (kScanBytesPerUnit)
//   an element moved, packed, unpacked or a repetition   1     (kPerElement)
//   a comparison of table.sort (n * ceil(log2 n))        3     (kPerComparison)
//   a conversion of string.format (%d, %s, %f...)        40    (kPerConversion)
//   a step of a pattern match                            1
//   a byte a plain string.find looks at, as it looks     1/16
//   an allocation (a new object, a block grown)          2     (kPerAllocation)
//     and per byte of its first kSmallBlock (256)        1/4   (kAllocatedBytesPerUnit)
//     and per byte beyond                                1/16  (kLargeBytesPerUnit)
//     or, of a table's hash part (its nodes inserted     1/4   (kNodeBytesPerUnit)
//     again, and filled by inserts that allocate nothing)
//     and, per byte while a cycle runs, the steps it     (stepmul / 16 of
//     brings (below)                                     kStepWork64ths, or
//                                                        kColdStepWork64ths)
//   a new string, besides (hashing, interning)           16    (kPerString)
//   a block the collector frees while the entry runs     1     (kPerFree)
//     and per byte of its first kSmallBlock              1/32  (kFreedBytesPerUnit)
//   a full collection, per byte of heap                  1/4   (kCollectedBytesPerUnit)
//     (collectgarbage(); a collection the memory limit forced is billed to the mods by the
//     bytes each allocated since the last cycle ended, at most a quarter of a budget each: the
//     running entry's in the entry, the others' in their share of the open tick)
//   an error raised (error, a refusal of the engine's)   600   (kPerError)
//     and again when pcall, xpcall or resume catches it
//   a coroutine made, resumed (a wrapped one called) or  600   (kPerSwitch)
//     yielding
//   a compile started (load, require, init.lua)          600   (kPerCompile)
//     and per byte compiled                              8     (kCompileUnitsPerByte)
//     (at a mod's loading, init.lua and what it loads and requires while it runs, the bytes
//     from an allowance of kLoadCompileBytes of their own: charge_compile())
//   a log line: 100, and per byte                        1     (kLogLine, kLogBytesPerUnit)
//   game.set_fluid: a write                              100   (kPerFluidWrite)
//     and the first pour into a chunk not taken in       1000  (kPerWaitingChunk)
//   game.plans.capture, a block of the box               150   (kPerCapturedBlock)
//   game.find_path, an expansion its budget allows       100   (kPerPathExpansion)
//   game.chat_to, a line                                 300   (kPerChatLine)
//     and per byte                                       1/16
//   game.surface_at, a block of the depth it may search  16    (kPerSurfaceBlock)
//   game.line_of_sight, a cell the line may cross        16    (kPerSightCell)
//   game.entities_in_radius, an entity of the world it   1     (kPerSearchedEntity)
//     looks at (every one, in every domain), before
//     and an entity found                                16    (kPerFoundEntity)
//
// A text is scanned before it is compiled (script/lua_vm/constants.hpp): one whose numeric
// constants would share one chain of the compiler's constant table, which no count sees, is
// refused. The one single call that stays unbounded is a rehash of a table whose integer keys
// were chosen to share one chain (Lua's integer hash has no seed in the linked library), and a
// compile whose folded constants do so: the watchdog stops the mod after it; in a generator it
// runs to its end under the generator's watchdog. Besides, one step of the collector marks a
// table's slots whole: a table of millions of references is one step, charged as its work over
// the bytes that follow it (about 100 ms for 1.5 million small tables on a machine whose misses
// are slow).
//
// Exhaustion is sticky: once the budget is spent, every hook firing raises the pre-allocated
// budget error again (the hook interval drops to one instruction on the running thread and the
// main thread), every charge raises it and every growing allocation is refused, so neither
// `pcall` nor a coroutine can swallow it and go on. The host decides by the entry's flag, never
// by the text; so too for memory (`out_of_memory`).
//
// The budget decides; a clock stops only time the units do not explain. What one VM instruction
// does without a count (a long hash chain, `next` over an emptied array, an `__index` chain,
// comparing two huge strings) is the watchdog's. The engine measures its plain-instruction rate on
// the judge clock (measure_rate(): the best of a few runs of about a millisecond, as a pre-pass
// handler is about to run or the first tick opens, then every minute); the time an entry's units
// explain is kExplainedFactor times what they take at that rate, and its unexplained time is its
// time less that (all of it while no rate is known: a mod's loading, whose 10 s are over a hundred
// budgets' time, is judged on its time alone). Every charged kind is priced to run within three
// times a plain instruction's time, so an entry that does only charged work is not stopped by a
// clock until the machine runs it twice as slowly as when the rate was last measured.
//
// The watchdog counts time on two clocks the engine is handed: the pace clock, cheap, read at every
// entry's edges and at every hook firing, which bounds the time from above; and the judge (the
// thread's processor time in the server), read only when the pace says an entry's unexplained time
// may be past its allowance, and at the end of an entry that ran a millisecond or more. An entry
// past its allowance fails with the watchdog's text at the next hook firing. A tick's entry past
// its allowance is stopped only when the thread has also spent more than the allowance on the
// judge since the tick opened, less what its mod's units explain (one reading a tick): the short
// entries the pace alone times, stretched by a busy machine or by a wait in the engine, cannot stop
// a mod whose thread was idle. The first firing comes 64 instructions in; the interval doubles to
// kHookInterval while firings come within a millisecond and shrinks when one took longer, so that
// slow instructions are looked at often (budget.cpp). The allowance by kind of entry:
//   a tick's entry (a hook, handler, entity step, random tick,    250 ms of its mod's unexplained
//   and chunk tint and fog asked on the simulation thread)         time in the open tick
//                                                                   (kTickWatchdog)
//   an entry of its own (a generator, chunk tint, fog)             30 s of its time alone, on the
//                                                                   worker's processor time
//                                                                   (kOwnWatchdog)
//   a mod's loading (init.lua)                                     10 s (kLoadWatchdog)
//   the world pre-pass (on_world_init)                             60 s (kPrePassWatchdog)
// A generator the watchdog stopped is the engine's failure, not its mod's: its caller makes the
// chunk again, and only a second stop on the same chunk disables the mod (lua_vm.hpp,
// generate_chunk). So a chunk depends on its generators' units alone, on every machine.
//
// One single call stays unbounded: rehashing a table whose integer keys were chosen to share one
// chain of its hash part. Lua's integer hash has no seed in the linked library, so a mod can choose
// such keys, and the rehash inserts every key again inside one allocation, where no hook fires. The
// mod is stopped at the first hook firing after it, the time it took being its own; in a generator
// it runs to its end under the 30 s watchdog.
//
// The tick ledger. Between open_tick() and close_tick() the units and the time of every tick
// entry add up in its mod's ledger: an entry may spend only what its mod has left of one whole
// entry budget in this tick, and the watchdog counts the mod's unexplained time in the tick.
// Outside an open tick each entry stands alone. Over the last kTickWindow ticks (LuaVm::close_tick)
// a mod is disabled when it was over its tick allowance in kOverTicks of them, when its units
// together pass kTickWindow allowances, or when its unexplained time passed kShareTime in
// kOverTicks of them; and all mods together may spend twice that window: when their sum passes it,
// the mod with the largest share is disabled and its units leave the sum. A mod disabled by the
// tick watchdog, its time share or the shared window is disabled in the simulation's engine only;
// it keeps generating.
//
// Entries nest (a handler may make the engine dispatch a hook): arm() hands back the outer
// entry, and disarm() restores it with its count and owner.
//
// Memory. Every block carries a small header naming its owner (the engine, or a mod); live bytes
// are summed per owner. A growth that passes the state's limit is made from a reserve above it
// (an eighth of the limit) and marks the state `over`; at the next instruction (the hook fires
// at once) or, for the engine's own work, when that work ends, the engine collects everything it
// can and, when the state is still over its limit, releases the mod holding the most (faults
// it, drops its references, collects again). The running entry fails only when it is that mod's.
// A growth that would pass the reserve too is refused: Lua's memory error in whatever asked.
//
// The collector. The engine starts each cycle of Lua's incremental collector itself: once the
// heap passes a threshold the live heap the last one left sets (at the latest halfway between it
// and the limit), at the next instruction (or native allocation); Lua's own pause is set far past
// that. Lua then paces the cycle from the bytes allocated: stepmul / 16 of its work a byte, the
// step multiplier set from what the state holds so that the cycle ends within half the room left.
// The entry whose bytes bring the steps pays for them as it allocates (kStepWork64ths a unit of
// work, in Lua's measure: a slot marked or an object swept), up to a cycle's work (marking what
// the last one left live, sweeping every object): a cycle's steps are charged in the tick that
// runs them, never spread over the bytes before it. When the state passed its limit and the first
// step of a cycle due brings it back under, no collection is forced. The engine learns where a
// cycle ends from a canary of its own (an object whose finalizer runs then). Large blocks freed
// while entries run are kept for the next large ones until the outermost entry ends, rather than
// faulted in afresh.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.hpp"

struct lua_State;
struct lua_Debug;

namespace ostrel_core::script::budget {

// The count hook fires every this many VM instructions.
inline constexpr int kHookInterval = 4096;
// The text of the budget error raised into Lua (35 bytes).
inline constexpr char kBudgetMessage[] = "ostrel: instruction budget exceeded";
// The text of Lua's own out-of-memory error.
inline constexpr char kMemoryMarker[] = "not enough memory";
// The watchdog's allowances and their error texts (see above).
inline constexpr std::chrono::milliseconds kTickWatchdog{250};
inline constexpr std::chrono::seconds kOwnWatchdog{30};
inline constexpr std::chrono::seconds kLoadWatchdog{10};
inline constexpr std::chrono::seconds kPrePassWatchdog{60};
inline constexpr char kTickWatchdogMessage[] =
    "ostrel: the script watchdog stopped a mod that ran for more than 250 ms in one tick";
inline constexpr char kOwnWatchdogMessage[] =
    "ostrel: the script watchdog stopped an entry that ran for more than 30 seconds";
inline constexpr char kLoadWatchdogMessage[] =
    "ostrel: the script watchdog stopped an entry that ran for more than 10 seconds";
inline constexpr char kPrePassWatchdogMessage[] =
    "ostrel: the script watchdog stopped an entry that ran for more than 60 seconds";

// The cost model (see above).
inline constexpr std::uint64_t kCopyBytesPerUnit = 16;
inline constexpr std::uint64_t kScanBytesPerUnit = 4;
inline constexpr std::uint64_t kPerElement = 1;
inline constexpr std::uint64_t kPerComparison = 3;
inline constexpr std::uint64_t kPerAllocation = 2;
inline constexpr std::uint64_t kAllocatedBytesPerUnit = 4;
inline constexpr std::uint64_t kSmallBlock = 256;
inline constexpr std::uint64_t kLargeBytesPerUnit = 16;
inline constexpr std::uint64_t kNodeBytesPerUnit = 4;
inline constexpr std::uint64_t kPerString = 16;
inline constexpr std::uint64_t kPerFree = 1;
inline constexpr std::uint64_t kFreedBytesPerUnit = 32;
inline constexpr std::uint64_t kCollectedBytesPerUnit = 4;
inline constexpr std::uint64_t kPerError = 600;
inline constexpr std::uint64_t kPerSwitch = 600;
inline constexpr std::uint64_t kPerCompile = 600;
inline constexpr std::uint64_t kCompileUnitsPerByte = 8;
inline constexpr std::uint64_t kLogLine = 100;
inline constexpr std::uint64_t kPerConversion = 40;
// Engine work a `game` function does for the mod, by what it did (see the cost model).
inline constexpr std::uint64_t kPerFluidWrite = 100;
inline constexpr std::uint64_t kPerWaitingChunk = 1000;
inline constexpr std::uint64_t kPerCapturedBlock = 150;
inline constexpr std::uint64_t kPerPathExpansion = 100;
inline constexpr std::uint64_t kPerChatLine = 300;
inline constexpr std::uint64_t kPerSurfaceBlock = 16;
inline constexpr std::uint64_t kPerSightCell = 16;
inline constexpr std::uint64_t kPerSearchedEntity = 1;
inline constexpr std::uint64_t kPerFoundEntity = 16;
// Generation work, in element operations (detgen's Density::work: an operation at one sample, a
// noise octave at one sample kNoiseOctaveWork of them; a block or cell a fill visits, a scatter's
// squares, columns and placed blocks): this many to a unit.
inline constexpr std::uint64_t kWorkPerUnit = 8;
// A block a fill visits at block resolution; a cell a detailed fill works out; a cell a block's
// fill reads or writes once the chunk is expanded; in those operations. A palette's fill besides
// looks at each band for each block or cell.
inline constexpr std::uint64_t kFillBlockWork = 4;
inline constexpr std::uint64_t kFillCellWork = 6;
inline constexpr std::uint64_t kExpandedCellWork = 1;
// A density node read from its table; a pair of operations the memo plan compares.
inline constexpr std::uint64_t kDensityNodeWork = 64;
inline constexpr std::uint64_t kMemoPairWork = 4;
// A schematic's entry read from its table; a cell its shapes visit; a block a stamp queues.
inline constexpr std::uint64_t kSchematicEntryWork = 384;
inline constexpr std::uint64_t kShapeCellWork = 24;
inline constexpr std::uint64_t kStampBlockWork = 64;
// The collector's work, in Lua's own measure (a slot marked, an object swept): 64ths of a unit
// for each. Each byte an entry allocates while a cycle runs brings stepmul / 16 of it.
inline constexpr std::uint64_t kStepWork64ths = 240;
// The same where the last cycle left this much live or more: a heap no processor's cache holds,
// each block marked or swept a miss.
inline constexpr std::uint64_t kColdHeap = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kColdStepWork64ths = 960;
// A cycle's work on a block, at most: a string or userdata 1 (swept), another object 2 (marked and
// swept), a block of slots (a table's parts, a function's code) 1 for each this many bytes.
inline constexpr std::uint64_t kBytesPerWork = 12;
// The collector's pacing: a cycle starts when the heap is twice the live heap the last one left,
// at the latest halfway between it and the limit, and does its work over the first half of the
// room left above that, at the most (a step multiplier of kMinStepmul to kMaxStepmul).
inline constexpr int kMinStepmul = 20;
inline constexpr int kMaxStepmul = 1000;
// The pause given to Lua: the engine starts each cycle itself, at the first instruction after the
// heap passed its threshold; Lua would start one on its own only far past it.
inline constexpr int kLuaPause = 1000;
// Lua's step: 8 KiB of debt, worked ahead.
inline constexpr std::uint64_t kStepBytes = 8192;
inline constexpr std::uint64_t kLogBytesPerUnit = 1;

// The sustained share of one mod's tick: 9/40 of the engine's budget (4,500,000 units of the
// server's 20,000,000, about 15 ms of plain instructions). A mod over it in kOverTicks of any
// kTickWindow ticks is disabled, as is one past a whole engine budget in one tick, one whose units
// over the last kTickWindow ticks pass kTickWindow allowances (mod_window), and one whose
// unexplained time passed kShareTime in kOverTicks of any kTickWindow ticks. All mods together
// may spend twice a mod's window over the last kTickWindow ticks (shared_window).
constexpr std::uint64_t tick_allowance(std::uint32_t engine_budget) {
  return std::uint64_t{engine_budget} * 9 / 40;
}
inline constexpr int kTickWindow = 40;
inline constexpr int kOverTicks = 20;
constexpr std::uint64_t mod_window(std::uint32_t engine_budget) {
  return tick_allowance(engine_budget) * kTickWindow;
}
constexpr std::uint64_t shared_window(std::uint32_t engine_budget) { return 2 * mod_window(engine_budget); }
inline constexpr std::chrono::milliseconds kShareTime{15};
inline constexpr char kShareMessage[] =
    "ostrel: the script watchdog disabled a mod whose time no units explain passed 15 ms in 20 of 40 ticks";

// The time units explain: this many times what they take at the plain-instruction rate.
inline constexpr std::uint64_t kExplainedFactor = 6;
// The rate is measured again when it is this old on the pace clock.
inline constexpr std::chrono::minutes kRateEvery{1};

// Who holds a block: the engine itself, or a mod numbered by the engine from 1.
using Owner = std::uint32_t;
inline constexpr Owner kEngine = 0;

// What an entry is, for the watchdog and the tick ledger (see above).
enum class Kind : std::uint8_t {
  Tick,     // a hook, handler, entity step or random tick: its mod's ledger in an open tick
  Own,      // a generator, chunk tint or fog: bounded alone
  PrePass,  // on_world_init
  Load,     // init.lua
};

// One entry into mod code.
struct Entry {
  bool armed = false;
  bool exhausted = false;  // the budget is spent; sticky until the entry ends
  bool watchdog = false;   // the watchdog stopped it
  // The host refused it memory (the allocator past the reserve, a native charge past the limit)
  // or raised the memory error into it; sticky until the entry ends. The entry's failure is then
  // classed as memory, whatever text reaches the top.
  bool out_of_memory = false;
  // Its limit is what its mod had left of a whole budget in the open tick, less than its own.
  bool tick_capped = false;
  Kind kind = Kind::Own;
  std::uint64_t count = 0;      // units charged so far
  std::uint64_t limit = 0;      // units allowed
  std::uint64_t allocated = 0;  // 64ths of a unit allocated that did not yet make a whole unit
  std::uint64_t freed = 0;      // bytes freed by the collector that did not yet make a whole unit
  // The watchdog: the unexplained time its mod may take (its kind's allowance; a tick's entry
  // counts with it what its mod's other entries spent in the open tick), the time counted so far
  // (`paced`: the part timed on the pace alone), and where that count was last settled on the
  // pace clock and, once the entry has run kJudgedAfter, on the judge clock.
  clock::Duration allowance{};
  clock::Duration spent{};
  clock::Duration paced{};
  clock::Instant pace_mark{};
  std::optional<clock::Instant> judge_mark;
  clock::Instant fired_at{};  // the last hook firing, on the pace clock
  bool timed = false;         // pace_mark and fired_at hold readings
  int interval = 0;           // the entry's hook interval now
  Owner owner = kEngine;      // the mod whose code runs; charged for what is allocated

  // The judge found the thread's time in the open tick, less what the mod's units explain, within
  // the tick's allowance, so the mod cannot have spent it: the pace's count (a busy machine's
  // wall) is not held against the entry.
  bool excused = false;
  // Its mod's unexplained time passed the watchdog's allowance, though the entry may have ended
  // before it was stopped.
  bool overrun = false;

  bool overran() const { return overrun; }
};

// The collector (see above): Lua's incremental collector, paced by the engine and its work
// charged to the entries whose allocations pay for it.
struct Collector {
  bool canary = false;          // a finalized object whose finalizer tells the end of a cycle
  std::uint64_t work = 0;       // the work marking every block there is would take, at most
  std::uint64_t objects = 0;    // objects there are, each swept once a cycle
  std::uint64_t live_work = 0;  // `work` when the last cycle ended: what the next one marks
  bool running = false;         // the next cycle is due: the bytes allocated bring its steps
  bool started = false;         // and Lua has started it
  std::uint64_t paid64 = 0;     // 64ths of a unit paid for the steps of the cycle under way
  std::uint64_t native = 0;     // native bytes since it ended: debt `used` does not hold
  std::uint64_t live = 0;       // bytes the state held when the last cycle ended
  std::uint64_t threshold = 0;  // bytes at which the next cycle starts
  int stepmul = 100;            // the step multiplier given to Lua, percent
  // `used` outside (tune_low, tune_high) has them worked out again.
  std::uint64_t tune_low = 0;
  std::uint64_t tune_high = 0;
  bool tuned = false;  // given to Lua at least once
  // Bytes allocated since the last cycle ended, by owner: a forced collection's bill.
  std::vector<std::uint64_t> since_cycle;
};

// One mod's share of the open tick: its units, its time, and of that the part timed on the pace
// alone.
struct TickShare {
  std::uint64_t units = 0;
  clock::Duration time{};
  clock::Duration paced{};
};

// The watchdog's allowance of each kind of entry.
struct Watchdogs {
  clock::Duration tick = kTickWatchdog;
  clock::Duration own = kOwnWatchdog;
  clock::Duration pre_pass = kPrePassWatchdog;
  clock::Duration load = kLoadWatchdog;
};

// A large block freed while an entry ran, kept for the entry's next one (budget.cpp).
struct KeptBlock {
  void* block;
  std::size_t capacity;
};

struct Budget {
  // Constant after the state is created.
  std::uint64_t memory_limit = 0;   // bytes the whole state may hold
  std::uint64_t reserve = 0;        // bytes above the limit while a hoarder waits to be released
  std::uint32_t engine_budget = 0;  // units an ordinary entry gets
  lua_State* main = nullptr;        // the state's main thread

  // The whole state, armed or not.
  std::uint64_t used = 0;           // bytes the state holds now
  std::vector<std::uint64_t> held;  // bytes held, by owner
  std::vector<bool> released;       // owners already released (never chosen again)
  bool over = false;                // past the limit since the engine last looked
  // Looks at an `over` state (collects, releases a hoarder); called by the count hook on the
  // running thread.
  void (*on_over)(lua_State* L, void* context) = nullptr;
  void* over_context = nullptr;
  Watchdogs watchdogs;
  const clock::Clock* pace_clock = &clock::steady();       // never null
  const clock::Clock* judge_clock = &clock::thread_cpu();  // never null

  // The plain-instruction rate on the judge clock, in units a second (0: not measured, and units
  // explain no time), and the nanoseconds kExplainedFactor times one unit takes at it.
  std::uint64_t plain_rate = 0;
  double explained_ns_per_unit = 0;
  // Units charged to every entry that ended, and the counts of the entries interrupted by the
  // running one: with its count, every unit charged so far, for a clock that runs on them.
  std::uint64_t charged = 0;
  std::uint64_t interrupted = 0;

  // The tick ledger: open between open_tick() and close_tick(), by owner.
  bool tick_open = false;
  // The judge and the pace when the tick opened: no mod spent more of the tick than the thread
  // did since.
  clock::Instant tick_judged{};
  clock::Instant tick_paced{};
  std::vector<TickShare> tick;

  Collector collector;
  std::vector<KeptBlock> kept;  // large blocks freed while the entries run (budget.cpp)
  std::size_t kept_bytes = 0;
  Entry entry;  // the running entry; `armed` false outside any
  // Bytes a mod's loading may still compile (kLoadCompileBytes when it starts).
  std::uint64_t compile_left = 0;
};

// The allocator given to lua_newstate with a Budget as user data.
void* limited_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

// Stores the budget, watchdog and memory error values in the registry. Call once after the
// state is made, in a protected call (it allocates).
void install_error_values(lua_State* L);

// Sets up the collector's pacing and its first canary. Call once after the state is made, in a
// protected call (it allocates); again (make_canary) at an entry's edge when a canary could not
// be made at the end of a cycle.
void install_collector(lua_State* L);
// Frees the large blocks kept while the entries ran: when the outermost entry has ended, and
// before the state closes.
void release_kept(Budget& b);
void make_canary(lua_State* L);
// The bill of a collection of the whole state: each mod's share of it, by the bytes it allocated
// since the last cycle ended, at most a quarter of the engine's budget each (by owner).
std::vector<std::uint64_t> collection_bill(const Budget& b);

// Starts an entry of `kind` for `owner` with a fresh count of 0 and `units` allowed (a tick's
// entry in an open tick: no more than its mod has left of one whole engine budget), `now` on the
// pace clock (none: the entry's time counts from its first hook firing, for the engine's own
// entries, which read no clock of their own): installs the count hook on the main thread,
// replacing any hook before. Coroutines made during the entry inherit it. Answers the entry it
// interrupts (not armed when there is none), whose time stops counting until disarm() gives it
// back.
Entry arm(lua_State* L, Budget& b, std::uint32_t units, Owner owner, Kind kind,
          std::optional<clock::Instant> now);
// Ends the running entry at `now` on the pace clock (none: what it ran after its last hook
// firing is not timed), settles its time, adds a tick's entry to
// its mod's share of an open tick, and restores `outer` (what arm() answered): its count, its
// owner and its hook. Answers the entry that ended.
Entry disarm(lua_State* L, Budget& b, const Entry& outer, std::optional<clock::Instant> now);

// The tick ledger: every share back to zero and the ledger open (the judge read once); closed
// again.
void open_tick(Budget& b);
void close_tick(Budget& b);
// What `owner` spent in the open tick (zero when none is open).
TickShare share_of(const Budget& b, Owner owner);
// The processor time `share` took in the open tick, read on the judge now: its judged part, and
// its paced part scaled by the thread's judged time over its paced time since the tick opened
// (what a busy machine stretched is taken back out).
clock::Duration judged_share(const Budget& b, const TickShare& share);

// The plain-instruction rate: `units_per_second` (0: unknown, explaining nothing).
void set_rate(Budget& b, std::uint64_t units_per_second);
// The time `units` explain: kExplainedFactor times what they take at the rate.
clock::Duration explained(const Budget& b, std::uint64_t units);
// `time` less what `units` explain, never below zero.
clock::Duration unexplained(const Budget& b, clock::Duration time, std::uint64_t units);
// Measures the plain-instruction rate on the judge clock: a loop of plain instructions run as an
// entry of the engine's own (counted as any), the best of a few runs of about a millisecond. None
// when the judge did not move over the longest run, or the loop could not be made. REQUIRES: no
// entry is running.
std::optional<std::uint64_t> measure_rate(lua_State* L, Budget& b);
// Units charged to every entry so far, the running ones included.
std::uint64_t units_charged(const Budget& b);

// Adds `units` to the running entry from the host's own code (a forced collection charged to it),
// where no error may be raised: answers false when that spends the budget, which is then
// raised at the next instruction.
bool add_units(Budget& b, std::uint64_t units);
// Raises the budget error (the watchdog's when it stopped the entry) in the running code.
[[noreturn]] void raise_spent(lua_State* L);

// Charges `units` of native work to the running entry; raises the budget error (does not
// return) when that spends the budget, or when it was already spent. Outside an entry it does
// nothing. REQUIRES: called where a Lua error may be raised.
void charge(lua_State* L, std::uint64_t units);
// Native memory of `bytes` the running entry made for a Lua object (a map's samples, a density
// program), charged to the limit by the object's handle. Lua's collector does not see it, so
// garbage holding such memory would pile up to the limit between cycles (and each cycle's would
// be faulted in afresh): it brings the collector the debt Lua's own allocation of as many bytes
// brings, and a step paying it runs here; the running entry, if any, pays that work's share as
// for its own bytes. REQUIRES: called where a Lua error may be raised and the collector may run,
// as at any allocation of Lua's.
void native_growth(lua_State* L, std::size_t bytes);
// Units for `n` bytes at `bytes_per_unit`, rounded up, saturating.
constexpr std::uint64_t bytes_cost(std::uint64_t n, std::uint64_t bytes_per_unit) {
  return n / bytes_per_unit + (n % bytes_per_unit != 0 ? 1 : 0);
}
// Charges `work` element operations of engine work (kWorkPerUnit to a unit, rounded up), as
// charge() does.
inline void charge_work(lua_State* L, std::uint64_t work) { charge(L, bytes_cost(work, kWorkPerUnit)); }

// At a mod's loading (init.lua, and what it loads and requires while it runs), compiling spends
// from an allowance of its own, in bytes of text, not from the loading's budget.
inline constexpr std::uint64_t kLoadCompileBytes = std::uint64_t{16} << 20;

// Units for compiling a text of `bytes`.
constexpr std::uint64_t compile_cost(std::uint64_t bytes) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  return bytes > (kMax - kPerCompile) / kCompileUnitsPerByte ? kMax
                                                             : kPerCompile + bytes * kCompileUnitsPerByte;
}

// Pays for compiling `bytes` of text in the running entry: at a mod's loading its start from the
// budget and its bytes from the compile allowance (answers false, charging nothing, when the
// allowance cannot pay them), otherwise all from the budget. Raises the budget error as charge()
// does. The bytes paid from the allowance count among the entry's units and widen its limit as
// much: they are work done, which the budget does not pay.
bool charge_compile(lua_State* L, std::uint64_t bytes);

// Marks the running entry out of memory and raises Lua's memory error ("not enough memory",
// pre-allocated) in the running code.
[[noreturn]] void raise_memory_error(lua_State* L);

// The Budget of a state (its allocator's user data).
Budget& of(lua_State* L);

// Bytes an owner holds now.
std::uint64_t held_by(const Budget& b, Owner owner);
// The mod holding the most that was not released before, when it holds at least the reserve
// (a mod holding little is never blamed for memory the engine holds); the engine otherwise.
Owner biggest_holder(const Budget& b);

}  // namespace ostrel_core::script::budget
