// The resolver that turns the registered tools' speeds into speeds per material once every mod
// has registered (records::resolve_tool_speeds).

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "script/read/records.hpp"

namespace ostrel_core::script::records {

// Two passes per tool make the result independent of the order of its entries. If two tags give a
// material 2 and 5 it gets 5, and a block entry of 1 then makes it 1.
ToolSpeeds resolve_tool_speeds(const std::vector<Tool>& tools, const std::vector<BlockRules>& rules,
                               const std::map<std::string, MaterialId, std::less<>>& materials) {
  ToolSpeeds out;
  for (const auto& tool : tools) {
    std::map<MaterialId, float> speeds;
    for (const auto& [key, speed] : tool.speeds) {
      if (key.empty() || key.front() != '#') continue;
      const std::string_view tag = std::string_view(key).substr(1);
      bool carried = false;
      for (const auto& r : rules) {
        for (const auto& t : r.tags) {
          if (t != tag) continue;
          // Set before the material lookup, so the warning is about tags no record has, not about
          // blocks without a material.
          carried = true;
          auto m = materials.find(r.block);
          if (m == materials.end()) continue;
          auto [it, fresh] = speeds.emplace(m->second, speed);
          if (!fresh) it->second = std::max(it->second, speed);
        }
      }
      if (!carried) {
        OSTREL_WARN("ostrel_core::script::vm", "register_tool: speeds names a tag no block carries; ignored",
                    log::text("tool", tool.id), log::text("tag", tag));
      }
    }
    for (const auto& [key, speed] : tool.speeds) {
      if (!key.empty() && key.front() == '#') continue;
      auto m = materials.find(key);
      // Plain assignment replaces a tag's speed even when the new one is lower. Ids without a
      // material are skipped silently.
      if (m != materials.end()) speeds[m->second] = speed;
    }
    // A tool with no resolved speeds still gets an entry, with an empty map.
    out.emplace(tool.id, std::move(speeds));
  }
  return out;
}

}  // namespace ostrel_core::script::records
