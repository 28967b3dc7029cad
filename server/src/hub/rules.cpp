/*
 * Holds the rule tables taken from the hub's build and answers lookups in them. The tables are
 * moved in once and are const from then on, which is what lets them be read without a lock. A
 * lookup tries the most specific entry first and falls back to a general one.
 */
#include "hub/rules.hpp"

#include <utility>

#include "hub/init.hpp"

namespace ostrel_server::transport::endpoint {

// The moved tables in `init` must not be read after this; the members copied from it keep their
// values.
Rules::Rules(HubInit& init)
    : material_map_(std::move(init.material_map)),
      whole_materials_(std::move(init.whole_materials)),
      views_(std::move(init.views)),
      main_slots_(init.main_slots),
      slot_grain_(init.slot_grain),
      item_materials_(std::move(init.item_materials)),
      tools_(std::move(init.tools)),
      default_tool_(std::move(init.default_tool)),
      tool_speeds_(std::move(init.tool_speeds)),
      drops_(std::move(init.drops)),
      block_ids_(std::move(init.block_ids)),
      resistances_(std::move(init.resistances)),
      placing_materials_(std::move(init.placing_materials)),
      placing_exceptions_(std::move(init.placing_exceptions)) {}

std::uint16_t Rules::to_world(MaterialId runtime) const {
  if (material_map_.identity) return runtime;
  const auto& forward = material_map_.forward;
  // The size is tested before indexing. With `forward` {0, 1, 5}, id 2 gives 5, and id 3 is past
  // the end and gives kUnknown.
  if (runtime >= forward.size() || forward[runtime] == ostrel_core::persist::idmap::kUnmapped) {
    return ostrel_core::material::kUnknown;
  }
  return forward[runtime];
}

std::optional<Tool> Rules::resolve_tool(const std::optional<std::string>& id) const {
  if (id) {
    // An id the table does not list falls through to the default tool, just as an absent one does.
    if (auto it = tools_.find(*id); it != tools_.end()) return it->second;
  }
  if (default_tool_) {
    if (auto it = tools_.find(*default_tool_); it != tools_.end()) return it->second;
  }
  return std::nullopt;
}

float Rules::speed_of(const Tool& tool, MaterialId material) const {
  if (auto per_tool = tool_speeds_.find(tool.id); per_tool != tool_speeds_.end()) {
    // A tool with its own speeds may still lack this material; both lookups must hit, or the
    // tool's general speed is used.
    if (auto it = per_tool->second.find(material); it != per_tool->second.end()) return it->second;
  }
  return tool.speed;
}

float Rules::block_hardness_of(MaterialId material) const {
  return ostrel_core::dig::hardness::of_material(resistances_, material);
}

float Rules::block_hardness_of(const ostrel_core::block::Cells& cells) const {
  return ostrel_core::dig::hardness::of_cells(resistances_, cells);
}

}  // namespace ostrel_server::transport::endpoint
