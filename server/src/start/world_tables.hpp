#pragma once
// The world tables of ServerHandle::start: what the mods registered turned into the lookups the
// player hub and the simulation thread read for the whole run. Each is built once from the
// engine's read-back lists and the material registry, then moved to its reader.
//
// A dense table is indexed by MaterialId and ends at the highest material that has a value; a
// material past its end has the empty value. Nothing here fails: a name that no registered
// material holds is left out (a drop name and a fluid's block are logged), and a fluid the
// registry refuses is logged and skipped, so the fluids after it close up behind it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "building/dig/drops.hpp"
#include "building/dig/hardness.hpp"
#include "fluid/fluid.hpp"
#include "hub/sky_book.hpp"
#include "inventory/slots.hpp"
#include "light/tables.hpp"
#include "persist/idmap.hpp"
#include "proto/records/content.hpp"
#include "script/api/media.hpp"
#include "script/read/records.hpp"
#include "world/material.hpp"

namespace ostrel_server::transport::endpoint {
struct HubInit;
}

namespace ostrel_server::handle {

using ostrel_core::material::MaterialId;
using NameMap = std::map<std::string, MaterialId, std::less<>>;

// The tables made from the block rules and the item list (before the fluids).
struct RuleTables {
  NameMap world_names;  // names whose material the world's map stores; the simulation thread
  ostrel_core::dig::hardness::Table resistances;
  NameMap block_ids;                                    // every registry name
  std::map<MaterialId, std::uint32_t> whole_materials;  // material -> its shape mask
  std::set<MaterialId> placing_materials;               // drawn as billboards
  std::set<MaterialId> slot_item_materials;             // registered items that are materials
  std::set<MaterialId> placing_exceptions;              // whole and not sweeping
  std::map<MaterialId, ostrel_core::dig::drops::DropList> drops;
  light::Tables light;                                 // emission, see-through, falloff
  std::vector<MaterialId> passable;                    // ascending
  std::vector<std::pair<MaterialId, float>> friction;  // ascending, every one unlike 1.0
  std::vector<MaterialId> washes_away;                 // ascending
};

// Every table above, in the order they are listed; logs each drop name nobody registered.
RuleTables rule_tables(const ostrel_core::material::Registry& registry,
                       const ostrel_core::persist::idmap::MaterialMap& map,
                       std::span<const ostrel_core::script::records::BlockRules> rules,
                       std::span<const std::string> items);

// Moves the tables the player hub reads into `init`; the simulation thread's stay in `rules`.
void hand_to_hub(RuleTables& rules, transport::endpoint::HubInit& init);

// The registered fluids and their ids: position in the registry plus one.
struct FluidStage {
  ostrel_core::fluid::Fluids fluids;
  std::vector<std::pair<std::string, ostrel_core::fluid::FluidId>> ids;
};

// Registers the fluids in the given order (by name), each with its block's material; a fluid
// whose block is not a registered material, or that the registry refuses, is logged and left out.
FluidStage register_fluids(std::span<const ostrel_core::script::records::FluidRules> fluids,
                           const ostrel_core::material::Registry& registry);

// The fluids clients are told of, in id order, placeholders left out; a block material the map
// gives no world id goes out as 1 ("engine:unknown").
std::vector<ostrel_core::proto::FluidDef> fluid_defs(const ostrel_core::fluid::Fluids& fluids,
                                                     const ostrel_core::persist::idmap::MaterialMap& map);

// The skies, the day length and the first time of day.
struct SkyStart {
  skies::SkyBook book;
  std::uint32_t day_length = 0;   // ticks a day; 0 without a sky
  std::uint64_t time_of_day = 0;  // the first one
};

// The book from the registered skies; logs "a mod registered a sky" when it holds one.
SkyStart sky_start(std::span<const ostrel_core::script::media::Sky> skies);

// The start fraction of the sky the book uses when no domain names one (the last registered
// without a domain), else of the first named domain's, times `day_length`, the fraction dropped;
// 0 without a sky, for a negative product and for NaN.
std::uint64_t first_time_of_day(std::span<const ostrel_core::script::media::Sky> skies,
                                std::uint32_t day_length);

// Among the tools marked default, the one of a mod that is not a reference mod before one of a
// reference mod, then the smaller id.
std::optional<std::string> default_tool(std::span<const ostrel_core::script::records::Tool> tools,
                                        const std::set<std::string, std::less<>>& reference_mods);

// The tables after the fluids: tools, speeds, views, main slots, grain and the default tool.
struct ToolTables {
  std::map<std::string, ostrel_core::script::records::Tool> tools;
  ostrel_core::script::records::ToolSpeeds tool_speeds;
  std::vector<ostrel_core::inventory::slots::ViewDef> views;
  std::optional<std::size_t> main_slots;
  std::uint32_t slot_grain = 1;
  std::optional<std::string> default_tool;
};

// From the read-back lists; logs "inventory views registered", the fixed main view, a grain
// above 1 and "breaking rules built" (with the count of `resistances`).
ToolTables tool_tables(std::vector<ostrel_core::script::records::Tool> tools,
                       const std::vector<ostrel_core::script::records::BlockRules>& rules,
                       const NameMap& block_ids, std::vector<ostrel_core::inventory::slots::ViewDef> views,
                       std::optional<std::size_t> main_slots, std::uint32_t slot_grain,
                       const std::set<std::string, std::less<>>& reference_mods, std::size_t resistances);

}  // namespace ostrel_server::handle
