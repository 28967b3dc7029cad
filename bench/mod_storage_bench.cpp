// Mod storage saves: one periodic save of a mod that writes 1 MiB a tick, in three shapes of
// keys (16 of 64 KiB, 1024 of 1 KiB, small numbers under short keys), each as overwrites of the
// same keys and as new keys replacing the last save's; beside it the save the same mod made
// before the quota and the save budget: 40 ticks of 1 MiB of new keys written at once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "persist/world_db.hpp"
#include "support/temp_dir.hpp"
#include "world/material.hpp"
#include "world/mod_storage.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace {

using namespace ostrel_core;
using ostrel_server::storage::kStorageRowBytes;
using ostrel_server::storage::kStorageSaveBudget;
using StorageShared = ostrel_server::storage::Shared;
using ostrel_server::storage::Value;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class StorageWorld {
 public:
  StorageWorld() {
    material::Registry registry;
    auto conn = persist::sqlite::Connection::open(dir_ / "world.sqlite");
    if (!conn) return;
    auto db = persist::WorldDb::from_connection(std::move(*conn), dir_ / "world.sqlite", registry);
    if (!db) return;
    auto w = ostrel_server::world::World::open(std::move(*db), 1, clock_);
    if (w) world_.emplace(std::move(*w));
  }
  // The world; null, with the benchmark skipped, when it could not be made.
  ostrel_server::world::World* get(benchmark::State& state) {
    if (!world_) state.SkipWithError("could not open the world");
    return world_ ? &*world_ : nullptr;
  }

 private:
  ostrel_core::test::TempDir dir_;  // first: removed once the world is closed
  clock::ManualClock clock_;
  std::optional<ostrel_server::world::World> world_;
};

// A shape of keys: how many a MiB holds and the value each gets.
struct Shape {
  std::size_t value_bytes;  // 0: a number
};
constexpr Shape kShapes[] = {{64 * 1024}, {1024}, {0}};

// Keys named "{round}:{i}" (16 bytes, padded), as many as fit 1 MiB within the quota.
std::string key_of(std::uint64_t round, std::size_t i) {
  std::string k = std::to_string(round) + ":" + std::to_string(i);
  k.resize(16, '.');
  return k;
}

std::size_t keys_per_mib(const Shape& shape) {
  const std::size_t value = shape.value_bytes == 0 ? 8 : shape.value_bytes;
  return (kMiB - 64) / (16 + value + kStorageRowBytes);
}

Value value_of(const Shape& shape, std::uint64_t round) {
  if (shape.value_bytes == 0) return Value::number(static_cast<double>(round));
  return Value::text(std::string(shape.value_bytes, static_cast<char>('a' + round % 26)));
}

// One tick of the mod: 1 MiB set, over the same keys (arg 1 = 0) or as new keys after deleting
// the last round's (arg 1 = 1).
void one_tick(StorageShared& store, const Shape& shape, bool new_keys, std::uint64_t round) {
  const std::size_t n = keys_per_mib(shape);
  for (std::size_t i = 0; i < n; ++i) {
    if (new_keys && round > 0) (void)store.set("flood", key_of(round - 1, i), std::nullopt);
    (void)store.set("flood", key_of(new_keys ? round : 0, i), value_of(shape, round));
  }
}

// arg 0: the shape; arg 1: 0 overwrites, 1 new keys. Timed: the periodic save after 40 ticks.
void BM_ModStorageSaveOfAMiBATickMod(benchmark::State& state) {
  StorageWorld bench;
  auto* world = bench.get(state);
  if (world == nullptr) return;
  const Shape& shape = kShapes[state.range(0)];
  const bool new_keys = state.range(1) != 0;
  StorageShared store;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int tick = 0; tick < 40; ++tick) one_tick(store, shape, new_keys, round++);
    state.ResumeTiming();
    if (store.flush(*world, kStorageSaveBudget).left) {
      state.SkipWithError("one mod's changes were left for a later save");
      break;
    }
  }
  state.counters["keys"] = static_cast<double>(keys_per_mib(shape));
}
BENCHMARK(BM_ModStorageSaveOfAMiBATickMod)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// For comparison, the save as it was: 40 ticks of 1 MiB of new 1 KiB keys, all written in one.
void BM_ModStorageUnboundedSave(benchmark::State& state) {
  StorageWorld bench;
  auto* world = bench.get(state);
  if (world == nullptr) return;
  const Shape& shape = kShapes[1];
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ostrel_server::storage::StorageChange> changes;
    for (int tick = 0; tick < 40; ++tick, ++round) {
      for (std::size_t i = 0; i < keys_per_mib(shape); ++i)
        changes.push_back({key_of(round, i), value_of(shape, round)});
    }
    state.ResumeTiming();
    if (!ostrel_server::world::save_mod_storage_changes(*world, "flood", changes)) {
      state.SkipWithError("save failed");
      break;
    }
  }
}
BENCHMARK(BM_ModStorageUnboundedSave)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
