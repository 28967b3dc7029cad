// Building and inventory: capturing a 64-block box, one stamping pump, the crumble order of a
// dug block, and a give and take through a world container.

#include <benchmark/benchmark.h>

#include <limits>
#include <memory>

#include "building/dig/crumble.hpp"
#include "containers/containers.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "persist/sqlite.hpp"
#include "plans/shared.hpp"
#include "scratch.hpp"
#include "world/world.hpp"

namespace {

namespace block = ostrel_core::block;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::ChunkPos;
using ostrel_server::plans::Names;
using ostrel_server::plans::Queued;

// Ids are fixed by hand and paired with the same names in the Names maps below: chunks hold the
// id, plans the name, so the two must agree.
constexpr ostrel_core::material::MaterialId kBuildingBenchStone = 2, kBuildingBenchDirt = 3;

// 64 x 64 x 64 blocks over 4 x 4 x 4 resident chunks: 14 layers of stone, one of dirt mixed with
// stone, air above: 57,344 whole blocks and 4,096 two-material ones, the most entries a plan holds.
void BM_CaptureResident64Box(benchmark::State& state) {
  // Declared first and so destroyed last, after the slot holding the world whose database file
  // lies in this directory.
  ostrel_bench::Scratch dir;
  ostrel_core::material::Registry registry;
  (void)registry.register_material("bench:stone");
  (void)registry.register_material("bench:dirt");
  auto conn = ostrel_core::persist::sqlite::Connection::open(dir.path() / "world.sqlite");
  auto db =
      ostrel_core::persist::WorldDb::from_connection(std::move(*conn), dir.path() / "world.sqlite", registry);
  auto world = ostrel_server::world::World::open(std::move(*db), 1, ostrel_core::clock::steady());
  if (!world) {
    state.SkipWithError("could not open the world");
    return;
  }
  // The first 9 of 27 cells are stone and the other 18 dirt, so one such block holds two
  // materials.
  block::Cells mixed{};
  for (std::size_t i = 0; i < 27; ++i) mixed[i] = i < 9 ? kBuildingBenchStone : kBuildingBenchDirt;
  auto& space = world->space_of("overworld");
  for (int cz = 0; cz < 4; ++cz)
    for (int cy = 0; cy < 4; ++cy)
      for (int cx = 0; cx < 4; ++cx) {
        const ChunkPos pos{cx, cy, cz};
        // Only the bottom layer of chunks starts as stone; the three above it are filled with 0,
        // air.
        auto c = ostrel_core::chunk::Chunk::filled(pos, cy == 0 ? kBuildingBenchStone : 0);
        if (cy == 0) {
          // In the stone chunks y 14 becomes the mixed layer and y 15 air, which leaves y 0 to 13
          // as whole stone: 14 x 64 x 64 = 57,344 blocks.
          for (std::uint8_t x = 0; x < 16; ++x)
            for (std::uint8_t z = 0; z < 16; ++z) {
              c.set_block_local({x, 14, z}, block::BlockValue::mixed(mixed));
              c.set_block_local({x, 15, z}, block::BlockValue::air());
            }
        }
        // Put straight into the space's chunk map, so the chunks are resident before the first
        // capture.
        space.chunks.insert_or_assign(pos, std::move(c));
      }
  // The world moves into the slot shared with the plans; the local `world` must not be used after
  // this.
  auto slot = std::make_shared<ostrel_server::lease::WorldSlot>();
  (*slot->lock())->emplace(std::move(*world));
  ostrel_server::plans::Shared plans(
      slot, std::make_shared<ostrel_server::plans::StoreLock>(),
      std::make_shared<const Names>(std::map<std::string, ostrel_core::material::MaterialId, std::less<>>{
          {"bench:stone", kBuildingBenchStone}, {"bench:dirt", kBuildingBenchDirt}}),
      nullptr);
  for (auto _ : state) {
    auto p = plans.capture("overworld", {0, 0, 0}, {63, 63, 63});
    // 57,344 whole blocks with one entry each and 4,096 mixed ones with two each make 65,536. Any
    // other size means the box was not captured as built, and the timing would mean nothing.
    if (!p || p->cells.size() != 65'536) state.SkipWithError("unexpected capture");
    benchmark::DoNotOptimize(p);
  }
  // An iteration-invariant rate is multiplied by the iterations and divided by the time, so this
  // shows blocks captured per second at 262,144 a capture.
  state.counters["blocks"] =
      benchmark::Counter(64.0 * 64 * 64, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CaptureResident64Box)->Unit(benchmark::kMillisecond);

// Accepts every write and forgets it.
struct Sink final : ostrel_server::plans::EditQueue {
  std::uint64_t n = 0;
  Queued queue_seed(std::string_view, const ostrel_server::transport::endpoint::Seed&) override {
    ++n;
    return Queued::Queued;
  }
  Queued queue_merge(std::string_view, BlockPos, ostrel_core::material::MaterialId, std::uint32_t) override {
    ++n;
    return Queued::Queued;
  }
  bool is_whole(ostrel_core::material::MaterialId) const override { return false; }
};

// One pump of 256 units: a plan of 256 whole blocks, queued again outside the timing.
void BM_StampPump256Units(benchmark::State& state) {
  auto names =
      std::make_shared<const Names>(std::map<std::string, ostrel_core::material::MaterialId, std::less<>>{
          {"bench:stone", kBuildingBenchStone}});
  // 16 x 1 x 16 blocks, each set to full occupancy, make the 256 units that one pump is expected
  // to write.
  ostrel_core::plan::Plan plan{.w = 16, .h = 1, .d = 16};
  for (std::uint16_t z = 0; z < 16; ++z)
    for (std::uint16_t x = 0; x < 16; ++x) (void)plan.set(x, 0, z, "bench:stone", block::kOccupancyFull);
  ostrel_server::plans::Stamps stamps(names);
  Sink sink;
  for (auto _ : state) {
    // A pump uses up the queued plan, so each iteration needs a new one; pausing keeps the cost of
    // queueing out of the figure.
    state.PauseTiming();
    stamps.enqueue("m", "overworld", {0, 0, 0}, ostrel_server::plans::PlanSource{plan, {}});
    state.ResumeTiming();
    // A result of 256 also shows that the whole plan went out in one pump, so no rest of it is
    // left over to make the next iteration longer.
    if (stamps.pump(sink) != 256) state.SkipWithError("the pump did not write 256 units");
  }
}
BENCHMARK(BM_StampPump256Units);

void BM_CrumbleOrder(benchmark::State& state) {
  std::int32_t x = 0;
  for (auto _ : state) {
    // The x coordinate moves on by one each time, so every iteration orders the cells of a
    // different block instead of repeating one input.
    benchmark::DoNotOptimize(ostrel_core::dig::crumble_order(7, {x++, 64, -3}, {0.3, -1.2, 0.4}));
  }
}
BENCHMARK(BM_CrumbleOrder);

// One give and one take of 40 units of stone through a 27-slot container nobody holds.
void BM_ContainerGiveAndTake(benchmark::State& state) {
  auto hub = ostrel_server::transport::endpoint::Shared::create({});
  ostrel_server::containers::Shared boxes(hub, nullptr);
  boxes.ensure("chest", 27);
  const ostrel_core::inventory::Stack stone{.material = kBuildingBenchStone, .units = 40};
  for (auto _ : state) {
    // Giving and taking the same 40 units leaves the stock as it was, so each iteration starts
    // from the same container and it never fills up. A short count in either call marks the run as
    // failed.
    if (boxes.give("chest", std::nullopt, stone) != 40) state.SkipWithError("give");
    if (boxes.take("chest", std::nullopt, stone, 40) != 40) state.SkipWithError("take");
  }
}
BENCHMARK(BM_ContainerGiveAndTake);

}  // namespace
