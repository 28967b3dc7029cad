/*
 * Times the work done on entities and inventories: writing batches of entities to a world
 * database, encoding and decoding single records, spawning and despawning through the shared
 * access object, and clicking in or inserting into slot views. The entity benchmarks draw their
 * input from sample_entity, while the inventory ones build their own Slots. Fixtures are built
 * ahead of the timed loops, and where state carries over from one pass to the next, a pass works
 * on what the last one left.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "entities/access.hpp"
#include "hub/records.hpp"
#include "inventory/slots.hpp"
#include "movement/ent.hpp"
#include "persist/records/entity_record.hpp"
#include "persist/records/playerdata.hpp"
#include "persist/rows/entity_rows.hpp"
#include "persist/world_db.hpp"
#include "world/material.hpp"

namespace {

using namespace ostrel_core;

// The index fixes the whole entity, so runs get identical input: i = 3 stands at (4.5, 64, -0.75)
// and carries an item.
ent::Entity sample_entity(int i) {
  ent::Entity e;
  e.transform = ent::component::Transform::from_world(i * 1.5, 64, -i * 0.25);
  e.velocity = {0.1f, -0.5f, 0.0f};
  e.collider = phys::Shape{1.8f, 5.4f};
  e.model = "engine:humanoid";
  e.health = ent::component::Health{20, 20};
  e.source = "bench:mobs";
  // Zero counts as a multiple of three, so 107 of the save batch's 320 entities (0, 3, ... 318)
  // carry a stack.
  if (i % 3 == 0) e.item = inventory::Stack{2, 27, {}, {}, {}};
  return e;
}

// One save batch of the simulation: 32 chunks of 10 entities each, encoded and written in one
// transaction.
void BM_SaveEntities32Chunks(benchmark::State& state) {
  // mkdtemp overwrites the six X's in place, so the path must be a mutable string, and dir may be
  // taken from it only after the call succeeds.
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path dir = pattern;
  {
    // This inner block destroys the world, and the connection moved into it, before remove_all
    // deletes the directory holding the database file.
    material::Registry registry;
    (void)registry.register_material("bench:stone");
    auto conn = persist::sqlite::Connection::open(dir / "world.sqlite");
    auto world = persist::WorldDb::from_connection(std::move(*conn), dir / "world.sqlite", registry);
    if (!world) {
      state.SkipWithError("could not open the world");
      return;
    }
    std::vector<persist::entity_rows::ChunkEntities> batch;
    for (int c = 0; c < 32; ++c) {
      // The chunk key comes from c alone and is not derived from the entities' transforms.
      persist::entity_rows::ChunkEntities chunk{{c, 4, -c}, {}};
      for (int i = 0; i < 10; ++i) chunk.entities.push_back(sample_entity(c * 10 + i));
      batch.push_back(std::move(chunk));
    }
    for (auto _ : state) {
      // The same batch is passed each time, so passes after the first save chunks the database was
      // already given.
      auto r = persist::entity_rows::save_chunk_entities_batch_in(*world, "overworld", batch);
      if (!r) state.SkipWithError("save failed");
    }
    // 32 chunks of 10 entities make 320, so the rate reads as entities per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 320);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveEntities32Chunks)->Unit(benchmark::kMillisecond);

void BM_EncodeDecodeEntity(benchmark::State& state) {
  // Index 3 is divisible by three, so the record includes an item stack.
  const ent::Entity e = sample_entity(3);
  for (auto _ : state) {
    auto bytes = persist::entity_record::encode(e);
    auto back = persist::entity_record::decode(bytes);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EncodeDecodeEntity);

// A mod's churn through the scripts' entity access beside 1000 players online (one riding): 200
// entities spawned, then despawned.
void BM_ScriptChurnBeside1000Players(benchmark::State& state) {
  namespace srv = ostrel_server::ent;
  auto population = std::make_shared<srv::Guarded>();
  auto domains = std::make_shared<srv::Shared::Domains>();
  auto players = std::make_shared<srv::Shared::Players>();
  for (int n = 0; n < 1000; ++n) {
    identity::PlayerUuid uuid;
    // Two bytes keep the 1000 keys distinct: 999 becomes 0xE7 and 0x03. With the low byte alone,
    // keys would repeat after 256 players.
    uuid.bytes[0] = static_cast<std::uint8_t>(n);
    uuid.bytes[1] = static_cast<std::uint8_t>(n >> 8);
    (*players->lock())->emplace(uuid, ostrel_server::transport::endpoint::PlayerSim::at_spawn({8, 1, 8}, 0));
  }
  srv::Shared access(population, domains, players);
  ent::Entity mount;
  mount.collider = phys::Shape{2.0f, 2.4f};
  mount.source = "bench:mobs";
  const auto ridden = *access.spawn(mount);
  // The id is copied out and the temporary lock released at the end of this statement, so the
  // mount call below starts without it.
  const identity::PlayerUuid rider = (*players->lock())->begin()->first;
  if (access.mount(rider, ridden, {}) != ent::mount::Boarding::Seated) state.SkipWithError("not seated");
  std::vector<ent::EntityId> ids;
  for (auto _ : state) {
    // The mount's id is not put in ids, so it outlives the churn and its rider's seat is there in
    // every pass.
    for (int k = 0; k < 200; ++k) ids.push_back(*access.spawn(sample_entity(k)));
    for (const ent::EntityId id : ids) benchmark::DoNotOptimize(access.despawn(id));
    // Without this, the next pass would despawn the old ids again; clearing also keeps the
    // vector's capacity.
    ids.clear();
  }
}
BENCHMARK(BM_ScriptChurnBeside1000Players)->Unit(benchmark::kMicrosecond);

// Random clicks on a full player inventory.
void BM_SlotClicks(benchmark::State& state) {
  auto slots = inventory::slots::Slots::for_player_sized(std::nullopt, {});
  for (int i = 0; i < 20; ++i)
    (void)slots.insert_within("player:main", inventory::Stack{2, 2000u + i, {}, {}, {}});
  // A fixed seed repeats the same click sequence in each run, keeping results comparable.
  std::mt19937 rng(7);
  for (auto _ : state) {
    const std::size_t slot = rng() % 28;
    switch (rng() % 3) {
      case 0:
        benchmark::DoNotOptimize(slots.left_click("player:main", slot));
        break;
      case 1:
        benchmark::DoNotOptimize(slots.split_or_place("player:main", slot, false));
        break;
      case 2:
        benchmark::DoNotOptimize(slots.stow("player:main", slot, 9));
        break;
    }
  }
}
BENCHMARK(BM_SlotClicks);

// One give of the largest stack a mod can hand over into a 9-slot registered view: the view
// grows to its 256-slot cap and the rest is handed back.
void BM_InsertWithinHugeStack(benchmark::State& state) {
  const inventory::slots::ViewDef defs[] = {{"mod:belt", 9}};
  const auto fresh = inventory::slots::Slots::for_player_sized(std::nullopt, defs);
  for (auto _ : state) {
    state.PauseTiming();
    // Inserting grows the view, so each pass needs an ungrown copy, made while the clock is
    // paused. Its destruction at the end of the pass is timed.
    auto slots = fresh;
    state.ResumeTiming();
    auto rest = slots.insert_within("mod:belt", inventory::Stack{2, 0xFFFF'FFFFu, {}, {}, {}});
    benchmark::DoNotOptimize(rest);
  }
}
BENCHMARK(BM_InsertWithinHugeStack)->Unit(benchmark::kMicrosecond);

// A full 28-slot inventory through the player record and back.
void BM_PlayerRecordRoundTrip(benchmark::State& state) {
  auto slots = inventory::slots::Slots::for_player_sized(std::nullopt, {});
  // Writing the slots directly, rather than inserting, guarantees that none is left empty.
  for (auto& s : slots.find("player:main")->slots) s = inventory::Stack{2, 100, 0x1FF, "bench", {}};
  const auto map = persist::idmap::MaterialMap::identity_map();
  for (auto _ : state) {
    auto encoded = persist::playerdata::encode(slots, map);
    auto back = persist::playerdata::decode(3, encoded.bytes, slots, map);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PlayerRecordRoundTrip);

}  // namespace
