#include "sim/placing.hpp"

#include <fmt/format.h>

#include <bit>
#include <map>

#include "base/error.hpp"
#include "base/log.hpp"
#include "building/place.hpp"
#include "hub/hub.hpp"
#include "placing/claim.hpp"
#include "sim/edits.hpp"
#include "sim/feet_drop.hpp"
#include "sim/reach.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace edit = ostrel_core::proto::edit;
namespace place = ostrel_core::place;
namespace vm = ostrel_core::script::vm;
using ostrel_core::block::Cells;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::CellPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::inventory::Stack;
using ostrel_core::proto::Edit;
using transport::endpoint::PlacementRequest;

constexpr std::string_view kNotCarrying = "you are not carrying any of that";
constexpr std::string_view kCannotBuildWith = "that is not something you can build with";
constexpr std::string_view kCannotBuildThere = "you cannot build there";

std::uint32_t ground_of(const Hub& hub, const Cells& cells) {
  std::uint32_t bits = 0;
  for (std::uint32_t c = 0; c < 27; ++c) {
    if (cells[c] != 0 && !hub.placing_materials().contains(cells[c])) bits |= 1u << c;
  }
  return bits;
}

std::uint32_t units_written(const Edit& e) {
  if (std::holds_alternative<edit::Cell>(e)) return 1;
  if (const auto* p = std::get_if<edit::Partial>(&e))
    return static_cast<std::uint32_t>(std::popcount(p->mask & kWholeShape));
  return 27;
}

struct Group {
  MaterialId material = 0;
  std::uint32_t mask = 0;
  std::vector<Edit> edits;
};

}  // namespace

void place_one(Sim& sim, TickState& state, world::World& world, const PlacementRequest& request) {
  Hub& hub = *sim.hub;
  const auto& player = request.player;
  const auto refuse = [&](std::string_view text) {
    if (!text.empty()) hub.tell(player, std::string(text));
  };
  const auto domain = hub.player_domain(player);
  if (!domain) return;
  auto& source = *state.source;

  // A mask past 27 bits names nothing anyone carries.
  const auto item = (request.occupancy >> 27) != 0 ? std::nullopt : placing::claim(hub, request);
  if (!item) return refuse(kNotCarrying);
  const Stack like{.material = item->material,
                   .units = 0,
                   .shape = item->shape,
                   .detail = item->detail,
                   .cells = item->cells};
  const bool cut = item->cells.has_value();
  const bool partial = item->shape.has_value();
  const auto held = hub.inventory_of(player);
  const std::uint32_t units = ostrel_core::inventory::units_of_exactly(held, like);

  const auto any_cell = [&](auto&& pred) {
    if (!item->cells) return false;
    for (MaterialId m : *item->cells) {
      if (m != 0 && pred(m)) return true;
    }
    return false;
  };
  const auto is_whole = [&](MaterialId m) { return hub.whole_materials().contains(m); };
  if (cut ? any_cell([&](MaterialId m) { return hub.item_materials().contains(m); })
          : hub.item_materials().contains(item->material)) {
    return refuse(kCannotBuildWith);
  }
  const Eye eye = hub.player_eye(player);
  if (!in_reach(eye, request.target)) return refuse(kTooFar);
  const bool single = hub.place_brush(player) == 1;
  const place::Face face{static_cast<std::int8_t>(request.orient[0]),
                         static_cast<std::int8_t>(request.orient[1]),
                         static_cast<std::int8_t>(request.orient[2])};
  const bool up = face == place::Face{0, 1, 0};
  const bool whole = !cut && is_whole(item->material);

  // Landing cell.
  SubNodePos landing = request.target;
  bool sweep = false;
  const SubNodePos below{request.target.x, request.target.y == INT32_MIN ? INT32_MIN : request.target.y - 1,
                         request.target.z};
  if (whole && !partial && up) {
    const BlockPos under = below.block();
    auto cells = world.block_cells(*domain, under, source);
    if (cells && (ground_of(hub, *cells) & kTopLayer) != 0) {
      landing = BlockPos{under.x, under.y == INT32_MAX ? under.y : under.y + 1, under.z}.sub_node({1, 0, 1});
    } else {
      landing = below;
      sweep = !hub.placing_exceptions().contains(item->material);
    }
  } else if (!whole && !single && !partial && !cut && up && (request.target.y % 3 + 3) % 3 == 0) {
    auto cells = world.block_cells(*domain, below.block(), source);
    if (!cells || std::popcount(ground_of(hub, *cells)) <= 20) landing = below;
  }
  const BlockPos block = landing.block();

  // Orientation.
  float dx = 0.0f;
  float dz = 1.0f;
  if (eye) {
    const auto& [chunk, local] = *eye;
    dx = static_cast<float>(static_cast<double>(chunk.x) * 48.0 + local[0] -
                            (static_cast<double>(block.x) * 3.0 + 1.5));
    dz = static_cast<float>(static_cast<double>(chunk.z) * 48.0 + local[2] -
                            (static_cast<double>(block.z) * 3.0 + 1.5));
  }
  const std::uint32_t mask = partial ? place::oriented(*item->shape, face, dx, dz) : 0;
  const Cells turned = cut ? place::oriented_cells(*item->cells, face, dx, dz) : Cells{};

  // Ground of the landing block.
  std::uint32_t ground = 0;
  {
    auto cells = world.block_cells(*domain, block, source);
    const std::uint32_t bits = cells ? ground_of(hub, *cells) : 0;
    if (sweep) {
      OSTREL_DEBUG(kHandleTarget, "sweeping a partial block's remains to lay a whole material",
                   log::value("cells", std::popcount(bits)));
    } else {
      ground = bits;
    }
  }

  if ((partial && is_whole(item->material)) || any_cell(is_whole)) {
    return refuse(place::text(place::Refusal::OnePiece));
  }

  place::Placement plan;
  if (cut) {
    auto p = place::plan_cut(landing, units, turned);
    if (!p) return refuse(place::text(p.error()));
    plan = *p;
  } else if (whole) {
    if (units < 27) return refuse(kNotCarrying);
    const std::uint32_t cells = hub.whole_materials().at(item->material) & kWholeShape & ~ground;
    if (cells == 0) return refuse(place::text(place::Refusal::NotFlat));
    plan = place::Placement{block, cells, 27};
  } else {
    auto p = place::plan(landing, units, partial, mask, single, ground);
    if (!p) return refuse(place::text(p.error()));
    plan = *p;
  }

  bool whole_in_way = false;
  Cells present{};
  if (auto cells = world.block_cells(*domain, plan.block, source)) {
    present = *cells;
    for (MaterialId m : *cells) whole_in_way = whole_in_way || (m != 0 && is_whole(m));
  }
  // A whole thing in the block refuses before the hook: mods hear only of placements that can happen.
  if (whole_in_way) return refuse(place::text(place::Refusal::OnePiece));
  {
    if (!sweep) {
      for (std::uint8_t c = 0; c < 27; ++c) {
        if ((plan.cells >> c & 1u) == 0) continue;
        const SubNodePos at = plan.block.sub_node(CellPos::from_index(c));
        auto chunk = world.chunk(*domain, at.chunk(), source);
        if (!chunk) continue;
        const MaterialId m = (*chunk)->get_subnode(at).value_or(0);
        if (m != 0 && !hub.placing_materials().contains(m))
          return refuse(place::text(place::Refusal::Occupied));
      }
    }
    if (place::blocks_a_body(plan.block, plan.cells, *domain, hub.body_boxes())) {
      return refuse(place::text(place::Refusal::BodyInTheWay));
    }
  }

  bool billboard = false;
  for (MaterialId m : present) billboard = billboard || (m != 0 && hub.placing_materials().contains(m));
  const auto outcome = lent_hook(sim, world, "on_place", [&](ostrel_core::script::lua_vm::LuaVm& lua) {
    vm::PlaceArgs args{.player = player,
                       .domain = *domain,
                       .x = plan.block.x,
                       .y = plan.block.y,
                       .z = plan.block.z,
                       .material = item->material,
                       .occupancy = plan.cells,
                       .units = plan.units,
                       .swept = sweep || billboard,
                       .cells = std::nullopt};
    if (cut) args.cells = turned;
    return lua.place(args);
  });
  if (!outcome.proceed) return refuse(outcome.refusal.value_or(std::string(kCannotBuildThere)));

  const std::uint32_t taken = hub.debit(player, like, plan.units);
  if (taken == 0) return refuse(kNotCarrying);
  if (cut && taken < plan.units) {
    Stack back = like;
    back.units = taken;
    drop_at_feet(hub, *sim.population, player, hub.credit(player, {back}), "a cut piece only partly carried");
    return refuse(kNotCarrying);
  }
  const std::uint32_t trimmed = place::trim(plan.cells, taken);

  Cells now{};
  if (auto cells = world.block_cells(*domain, plan.block, source)) now = *cells;
  bool pure = ground == 0;
  if (!pure) {
    pure = true;
    for (MaterialId m : now) pure = pure && (m == 0 || m == item->material);
  }

  std::vector<Group> groups;
  if (cut) {
    for (auto& [m, edits] : place::cut_writes(plan.block, turned, now)) {
      std::uint32_t of = 0;
      for (std::uint32_t c = 0; c < 27; ++c) of |= turned[c] == m ? 1u << c : 0;
      groups.push_back({m, of, std::move(edits)});
    }
  } else {
    Group g{item->material, trimmed, {}};
    if (ground != 0) {
      for (std::uint8_t c = 0; c < 27; ++c) {
        if ((trimmed >> c & 1u) != 0 || now[c] == 0 || !hub.placing_materials().contains(now[c])) continue;
        g.edits.emplace_back(edit::Cell{plan.block.sub_node(CellPos::from_index(c)), 0});
      }
    }
    for (Edit& e : place::writes(plan.block, trimmed, item->material, ground, pure))
      g.edits.push_back(std::move(e));
    groups.push_back(std::move(g));
  }

  std::optional<std::string> failed;
  std::uint64_t written = 0;
  std::vector<Stack> back;
  for (const Group& g : groups) {
    std::uint64_t group_written = 0;
    for (const Edit& e : g.edits) {
      auto applied = world.apply(*domain, e, source);
      if (!applied) {
        failed = ostrel_core::report(applied.error());
        continue;
      }
      const std::uint32_t n = units_written(e);
      // Clearing a billboard writes air: it counts nothing the player paid for.
      const bool clears = std::visit([](const auto& w) { return w.material == 0; }, e);
      if (!clears) {
        written += n;
        group_written += std::holds_alternative<edit::Cell>(e) ? 1 : std::popcount(g.mask);
      }
      const BlockPos at = block_of(e);
      state.edited.push_back({*domain, at});
      touch_fluid(sim, *domain, at);
      hub.broadcast_in(*domain, ostrel_core::proto::server::BlockEdit{e, player.bytes});
    }
    if (cut && g.material != 0) {
      const auto cells = static_cast<std::uint64_t>(std::popcount(g.mask));
      if (cells > group_written) {
        back.push_back(
            Stack{.material = g.material, .units = static_cast<std::uint32_t>(cells - group_written)});
      }
    }
  }
  if (!failed) return;
  if (!cut && taken > written) {
    Stack s = like;
    s.units = static_cast<std::uint32_t>(taken - written);
    back = {s};
  }
  if (!back.empty()) {
    drop_at_feet(hub, *sim.population, player, hub.credit(player, std::move(back)),
                 "a placement that did not apply");
  }
  OSTREL_DEBUG(kHandleTarget, fmt::format("a placement would not apply: {}", *failed),
               log::text("actor", player.short_form()));
}

void run_placements(Sim& sim, TickState& state, world::World& world) {
  for (const PlacementRequest& request : sim.hub->drain_placements()) place_one(sim, state, world, request);
}

}  // namespace ostrel_server::sim
