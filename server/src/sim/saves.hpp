#pragma once
// The save steps after the dirty chunks: mod storage, the time of day, the named containers, the
// entities of changed chunks and the changed fluid layers, in that order at every save and once
// more at shutdown. Each writes only what changed since the previous save.
//
// The two batch saves write each domain in its own transaction and go on past a failing domain:
// the domains that wrote stay committed, a failing one is rolled back whole, and its entries come
// back with the first error so that the caller can mark them changed again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "entities/population.hpp"
#include "fluid/ponds.hpp"
#include "persist/world_error.hpp"
#include "plans/shared.hpp"
#include "world/save_failures.hpp"

namespace ostrel_server::containers {
class Shared;
}
namespace ostrel_server::storage {
class Shared;
}
namespace ostrel_server::transport::endpoint {
class Shared;
}
namespace ostrel_server::world {
class World;
}

namespace ostrel_server::sim {

inline constexpr std::string_view kSaveTarget = "ostrel_server::handle";
// A save or the flush that finds a store's lock poisoned skips that store with this line.
inline constexpr std::string_view kEntitiesPoisoned = "entities were not saved: the entity lock is poisoned";
inline constexpr std::string_view kFluidPoisoned = "fluid was not saved: the fluid lock is poisoned";

// How a save step names what it could not write: through the limit of what failed (the tick's
// saves meet the same failure again two seconds later), or at once (the final flush, after which
// nothing is tried again, so that each of its lines is seen as it happens).
enum class Lines : std::uint8_t { Limited, AtOnce };

// Each of the three answers whether it wrote everything it took (a poisoned store took nothing
// and answers false).

// Whole mods' changed keys while they fit `budget` (the first mod always; the rest wait for the
// next save), one transaction per mod; a failing mod's keys are marked again. A poisoned store
// logs one ERROR and writes nothing.
bool flush_mod_storage(world::World& world, storage::Shared& storage, std::uint64_t budget,
                       Lines lines = Lines::Limited);
// Whole mods' changed plans while they fit `budget` (the first mod always), one transaction per
// mod; a failing mod's names are marked again. A poisoned store logs one ERROR and writes nothing.
bool flush_plans(world::World& world, plans::StoreLock& plans, std::uint64_t budget,
                 Lines lines = Lines::Limited);
// The hub's time-of-day counter under "time_of_day", 8 bytes little-endian, timed as
// "time of day"; a failure logs ERROR.
bool save_time_of_day(world::World& world, const transport::endpoint::Shared& hub,
                      Lines lines = Lines::Limited);
// Each changed container written and each removed one forgotten, a failure logged by name and
// marked for the next save. A poisoned table logs one ERROR and writes nothing.
bool flush_containers(world::World& world, containers::Shared& containers, Lines lines = Lines::Limited);

using world::SaveFailures;

// The first error of a batch save and every entry of the domains that failed.
template <class Entry>
struct BatchError {
  ostrel_core::persist::WorldError error;
  std::vector<Entry> unwritten;
};
using EntityBatchError = BatchError<ent::ChunkEntities>;
using FluidBatchError = BatchError<fluid::DirtyLayer>;

// Domains in byte order, each timed as "save entities": a chunk's rows replaced by its entities
// (an empty list deletes them).
std::expected<void, EntityBatchError> save_entities_by_domain(world::World& world,
                                                              std::vector<ent::ChunkEntities> batch);
// Domains in byte order, each timed as "save fluid": a layer replaces its row, an empty one
// deletes it, and the chunk's summaries are deleted either way.
std::expected<void, FluidBatchError> save_fluid_by_domain(world::World& world,
                                                          std::vector<fluid::DirtyLayer> batch);

struct WorldSide;

// The stored entities of changed chunks that were never taken in, taken in before a save of
// entities, so that a save never replaces stored rows with only the live entities. A chunk the
// world does not hold has its live entities taken out instead, answered for the caller to add to
// its stored rows, which are not read; one where a player's body stands is taken in. A chunk
// whose stored entities cannot be read stays as it is, its changes unsaved, each named (`lines`)
// and counted in `unread` when given.
std::vector<ent::ChunkEntities> take_in_unloaded_entities(WorldSide& world_side, world::World& world,
                                                          Lines lines = Lines::Limited,
                                                          std::size_t* unread = nullptr);

// Changed entities (with `frozen`) and changed fluid written; what a failing domain did not write
// is marked changed again for the next save.
void save_entities(WorldSide& world_side, world::World& world, std::vector<ent::ChunkEntities> frozen);
void save_fluid(WorldSide& world_side, world::World& world);

}  // namespace ostrel_server::sim
