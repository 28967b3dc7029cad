#pragma once
// Services for the runtime `game` function tests: each records what it was asked and answers
// from a map the test fills.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/domain.hpp"
#include "fluid/access.hpp"
#include "light/source.hpp"
#include "movement/ent/access.hpp"
#include "movement/sight.hpp"
#include "script/vm.hpp"
#include "world/coords.hpp"

namespace ostrel_core::test {

using Place = std::pair<std::string, coords::BlockPos>;

// Unlike the edit fake, this one keeps what is written, so fluid_at returns the state last set at
// a place.
class FakeFluids final : public fluid::Access {
 public:
  std::map<Place, fluid::Fluid> states;
  // The transparent comparator lets find take the string_view directly, without building a string
  // for each lookup.
  std::map<std::string, fluid::FluidId, std::less<>> ids;
  // Counts calls to set_fluid_at, including those that change nothing.
  int writes = 0;

  fluid::Fluid fluid_at(std::string_view domain, coords::BlockPos pos) override {
    // Uses find and not operator[], so reading an unset place adds no entry to `states`.
    auto it = states.find({std::string(domain), pos});
    return it == states.end() ? fluid::Fluid{} : it->second;
  }
  // Chunks written into for the first time count as chunks not taken in, which then wait.
  fluid::Written set_fluid_at(std::string_view domain, coords::BlockPos pos, fluid::Fluid state) override {
    ++writes;
    // emplace reports true only for the first write into a chunk of that domain. It runs before
    // the comparison below, so even a write that changes nothing marks the chunk. States a test
    // puts straight into the map do not mark it.
    const bool new_chunk = chunks.emplace(std::string(domain), pos.chunk()).second;
    // An unset place starts as a default Fluid here. Writing a default Fluid to a fresh chunk
    // therefore returns {false, true}: nothing changed, but the chunk is new.
    fluid::Fluid& held = states[{std::string(domain), pos}];
    if (held == state) return {false, new_chunk};
    held = state;
    return {true, new_chunk};
  }
  // Chunks that set_fluid_at has touched. Insert one beforehand to have its first write return
  // false as the second value.
  std::set<std::pair<std::string, coords::ChunkPos>> chunks;
  std::optional<fluid::FluidId> fluid_id(std::string_view name) override {
    auto it = ids.find(name);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

class FakeLight final : public light::LightSource {
 public:
  // A place without an entry reads as 0, which is dark, so a test has to set light wherever a
  // script is meant to find some.
  std::map<Place, std::uint16_t> values;
  std::uint16_t light_at(std::string_view domain, coords::BlockPos pos) override {
    auto it = values.find({std::string(domain), pos});
    return it == values.end() ? 0 : it->second;
  }
};

// Records each call as "set_block overworld 1,2,3 m:stone" (and the mask in hex for the others).
class FakeEdits final : public script::vm::WorldEdit {
 public:
  // Kept in call order with repeats. A test for a randomly repeated hook can copy them into a set
  // to compare the distinct edits.
  std::vector<std::string> calls;
  // Returned by all three edits. A refused edit is still listed in `calls`.
  bool answer = true;

  bool set_block(std::string_view domain, coords::BlockPos p, std::string_view block) override {
    calls.push_back(fmt::format("set_block {} {},{},{} {}", domain, p.x, p.y, p.z, block));
    return answer;
  }
  bool set_partial(std::string_view domain, coords::BlockPos p, std::string_view block,
                   std::uint32_t mask) override {
    // The # flag adds the prefix, so the mask 511 ends the line as 0x1ff.
    calls.push_back(fmt::format("set_partial {} {},{},{} {} {:#x}", domain, p.x, p.y, p.z, block, mask));
    return answer;
  }
  bool merge_partial(std::string_view domain, coords::BlockPos p, std::string_view block,
                     std::uint32_t mask) override {
    calls.push_back(fmt::format("merge_partial {} {},{},{} {} {:#x}", domain, p.x, p.y, p.z, block, mask));
    return answer;
  }
};

// Only `exists` and `position_of` answer: the domains listed are live, the positions placed.
class FakeDomains final : public domain::Access {
 public:
  // Independent of `positions`: an id entered in only one of the two either exists without a
  // position or has a position without existing. Creating and destroying are refused and leave
  // both unchanged.
  std::set<std::string, std::less<>> live;
  std::map<std::string, domain::UniversalPos, std::less<>> positions;
  std::optional<std::string> create(std::string_view, std::string_view) override { return std::nullopt; }
  std::optional<std::string> create_at(std::string_view, std::string_view,
                                       std::optional<domain::UniversalPos>) override {
    return std::nullopt;
  }
  std::optional<domain::UniversalPos> position_of(std::string_view id) override {
    auto it = positions.find(id);
    if (it == positions.end()) return std::nullopt;
    return it->second;
  }
  bool set_sky(std::string_view, std::optional<domain::DomainSky>) override { return false; }
  bool destroy(std::string_view) override { return false; }
  bool exists(std::string_view id) override { return live.contains(id); }
};

// Answers block_at from a map (NotLoaded elsewhere, NoWorld when `lent` is false) and gaze from
// another; nothing else.
class FakeSight final : public sight::Access {
 public:
  // An air block entered here is a loaded reading, which differs from having no entry. Scripts
  // that need air above a block must have that air placed.
  std::map<Place, sight::Reading> blocks;
  std::map<identity::PlayerUuid, sight::Gaze> gazes;
  bool lent = true;

  std::optional<bool> line_of_sight(std::string_view, const sight::Vec3d&, const sight::Vec3d&) override {
    return std::nullopt;
  }
  sight::Reading block_at(std::string_view domain, coords::BlockPos pos) override {
    // Tested before the map, so with `lent` off even placed blocks give NoWorld.
    if (!lent) return sight::NoWorld{};
    auto it = blocks.find({std::string(domain), pos});
    return it == blocks.end() ? sight::Reading(sight::NotLoaded{}) : it->second;
  }
  std::optional<sight::Surface> surface_at(std::string_view, const sight::SurfaceQuery&) override {
    return std::nullopt;
  }
  std::optional<sight::Looked> looking_at(const identity::PlayerUuid&) override { return std::nullopt; }
  std::optional<sight::Gaze> gaze(const identity::PlayerUuid& player) override {
    auto it = gazes.find(player);
    if (it == gazes.end()) return std::nullopt;
    return it->second;
  }
};

// Entities by id: spawns are recorded and given the next id, players' bodies looked up in a
// map, get and patch answered from `live`; nothing else.
class FakeEntities final : public ent::access::Access {
 public:
  // Filled by the test or by spawn. Neither despawn, which returns false, nor patch alters it, so
  // get keeps returning the entity as it was stored.
  std::map<std::uint64_t, ent::Entity> live;
  std::vector<ent::access::Patch> patches;
  std::vector<ent::Entity> spawned;
  // Returned whole, whatever the domain, centre, radius or filter, so tests cannot rely on any
  // selection by distance.
  std::vector<ent::EntityId> found;  // what every radius search finds
  // Set separately from `found`, so a search can look at many entities and find few.
  std::size_t crowd = 0;             // what every radius search looks at
  std::map<identity::PlayerUuid, std::uint64_t> bodies;
  // The first spawn gets 1000, the next 1001. Entities a test places under smaller ids cannot
  // collide with them.
  std::uint64_t next_id = 1000;

  std::optional<ent::EntityId> spawn(ent::Entity entity) override {
    // The copy has to come before the move on the next line, otherwise `spawned` would record a
    // moved-from entity.
    spawned.push_back(entity);
    // emplace does not replace an existing entry: if a test already put an entity under next_id,
    // that one stays in `live` while the new one appears only in `spawned`.
    live.emplace(next_id, std::move(entity));
    return ent::EntityId{next_id++};
  }
  bool despawn(ent::EntityId) override { return false; }
  std::optional<ent::Entity> get(ent::EntityId id) override {
    auto it = live.find(id.value);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  bool patch(ent::EntityId id, const ent::access::Patch& p) override {
    // Recorded before the id is looked up, so patches for unknown entities appear here too,
    // although the call returns false. The entity's id is not kept.
    patches.push_back(p);
    return live.contains(id.value);
  }
  std::optional<ent::EntityId> player(const identity::PlayerUuid& who) override {
    auto it = bodies.find(who);
    if (it == bodies.end()) return std::nullopt;
    // The id comes from `bodies` alone. For get to find the player's entity, the test has to add
    // it to `live` under the same id.
    return ent::EntityId{it->second};
  }
  std::vector<ent::EntityId> within(std::string_view, const ent::access::Vec3d&, double,
                                    std::optional<std::string_view>) override {
    return found;
  }
  std::size_t searched() override { return crowd; }
  bool move_player(const identity::PlayerUuid&, const ent::access::Vec3d&) override { return false; }
  bool select_slot(const identity::PlayerUuid&, std::uint16_t) override { return false; }
  bool shove_player(const identity::PlayerUuid&, const std::array<float, 3>&) override { return false; }
  bool transfer(ent::EntityId, std::string_view, const ent::access::Vec3d&) override { return false; }
  bool set_abilities(const identity::PlayerUuid&, std::optional<ent::access::Abilities>) override {
    return false;
  }
  ent::mount::Boarding mount(const identity::PlayerUuid&, ent::EntityId,
                             const ent::mount::MountOptions&) override {
    // Boarding always succeeds but is not remembered: mounted still returns nullopt afterwards.
    return ent::mount::Boarding::Seated;
  }
  bool dismount(const identity::PlayerUuid&) override { return false; }
  std::optional<ent::EntityId> mounted(const identity::PlayerUuid&) override { return std::nullopt; }
};

}  // namespace ostrel_core::test
