/*
 * Translates a placement request from world ids to this run's ids. Non-empty cells take precedence
 * over the single material and its occupancy, and one untranslatable id rejects the claim.
 */
#include "placing/claim.hpp"

#include "hub/parts.hpp"
#include "hub/records.hpp"
#include "hub/rules.hpp"

namespace ostrel_server::placing {

std::optional<PlacedItem> claim(const transport::endpoint::Shared& hub,
                                const transport::endpoint::PlacementRequest& request) {
  const auto& map = transport::endpoint::rules_of(hub).material_map();
  auto translate = [&](std::uint16_t world) -> std::optional<MaterialId> {
    // Air stays 0 without needing a map entry, and an identity map skips the lookup.
    if (world == 0 || map.identity) return world;
    auto it = map.reverse.find(world);
    if (it == map.reverse.end()) return std::nullopt;
    return it->second;
  };
  if (!request.cells.empty()) {
    ostrel_core::block::Cells cells{};
    for (std::size_t i = 0; i < cells.size() && i < request.cells.size(); ++i) {
      auto m = translate(request.cells[i]);
      if (!m) return std::nullopt;
      cells[i] = *m;
    }
    // Stack::of_cells settles the final material, shape and cells, so they are taken from the
    // stack, not from the request.
    auto stack = ostrel_core::inventory::Stack::of_cells(cells, 1);
    if (!stack) return std::nullopt;
    return PlacedItem{stack->material, stack->shape, stack->cells, request.detail};
  }
  auto m = translate(request.material);
  if (!m) return std::nullopt;
  const std::uint32_t shape = request.occupancy & ostrel_core::block::kOccupancyFull;
  PlacedItem item{*m, std::nullopt, std::nullopt, request.detail};
  // A masked value outside this range, such as 0, leaves the shape empty.
  if (shape >= 1 && shape <= 0x7FFFFFE) item.shape = shape;
  return item;
}

}  // namespace ostrel_server::placing
