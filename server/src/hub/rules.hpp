#pragma once
// The hub's rule tables: what the mods registered that the tick and the hub's operations decide
// by (materials, tools, drops, inventory views), taken from the build once and read without a
// lock afterwards, and the questions asked of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "building/dig/drops.hpp"
#include "building/dig/hardness.hpp"
#include "inventory/slots.hpp"
#include "persist/idmap.hpp"
#include "script/read/records.hpp"
#include "world/material.hpp"

namespace ostrel_server::transport::endpoint {

using ostrel_core::material::MaterialId;
using Tool = ostrel_core::script::records::Tool;
struct HubInit;

class Rules {
 public:
  // Moves the rule tables out of `init`; the rest of it is left for the other parts.
  explicit Rules(HubInit& init);
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  // This run's material ids to the world's stored ids and back.
  const ostrel_core::persist::idmap::MaterialMap& material_map() const { return material_map_; }
  // Materials written only as their own shape: material -> its 27-bit occupancy.
  const std::map<MaterialId, std::uint32_t>& whole_materials() const { return whole_materials_; }
  const std::vector<ostrel_core::inventory::slots::ViewDef>& views() const { return views_; }
  // "player:main" slots a mod fixed; 28 without.
  std::optional<std::size_t> main_slots() const { return main_slots_; }
  std::uint32_t slot_grain() const { return slot_grain_; }
  // The registered items that are materials: copied into every player's slots, and refused by
  // placing and uses. One set under both names.
  const std::set<MaterialId>& slot_item_materials() const { return item_materials_; }
  const std::set<MaterialId>& item_materials() const { return item_materials_; }
  const std::map<std::string, Tool>& tools() const { return tools_; }
  const std::optional<std::string>& default_tool() const { return default_tool_; }
  const ostrel_core::script::records::ToolSpeeds& tool_speeds() const { return tool_speeds_; }
  const std::map<MaterialId, ostrel_core::dig::drops::DropList>& drops() const { return drops_; }
  const std::map<std::string, MaterialId, std::less<>>& block_ids() const { return block_ids_; }
  const ostrel_core::dig::hardness::Table& resistances() const { return resistances_; }
  const std::set<MaterialId>& placing_materials() const { return placing_materials_; }
  const std::set<MaterialId>& placing_exceptions() const { return placing_exceptions_; }

  // A material in the world's ids: 1 for one the map cannot name, unchanged by an identity map.
  std::uint16_t to_world(MaterialId runtime) const;
  // Whether the material is registered whole.
  bool is_whole(MaterialId material) const { return whole_materials_.contains(material); }
  // The tool of `id`, else the default tool, else none.
  std::optional<Tool> resolve_tool(const std::optional<std::string>& id) const;
  // The tool's speed on `material`: its registered speed there, else its own.
  float speed_of(const Tool& tool, MaterialId material) const;
  float block_hardness_of(MaterialId material) const;
  float block_hardness_of(const ostrel_core::block::Cells& cells) const;

 private:
  const ostrel_core::persist::idmap::MaterialMap material_map_;
  const std::map<MaterialId, std::uint32_t> whole_materials_;
  const std::vector<ostrel_core::inventory::slots::ViewDef> views_;
  const std::optional<std::size_t> main_slots_;
  const std::uint32_t slot_grain_;
  const std::set<MaterialId> item_materials_;
  const std::map<std::string, Tool> tools_;                              // by tool id
  const std::optional<std::string> default_tool_;                        // used when a player holds none
  const ostrel_core::script::records::ToolSpeeds tool_speeds_;           // tool id -> material -> speed
  const std::map<MaterialId, ostrel_core::dig::drops::DropList> drops_;  // a block's registered drops
  const std::map<std::string, MaterialId, std::less<>> block_ids_;       // every material by name
  const ostrel_core::dig::hardness::Table resistances_;
  const std::set<MaterialId> placing_materials_;   // drawn as billboards
  const std::set<MaterialId> placing_exceptions_;  // whole materials that do not sweep
};

}  // namespace ostrel_server::transport::endpoint
