/*
 * Turns queued writes into world edits and carries their effects on. Seeds and merges are first
 * expanded by seed_writes against the cells as they stand, then go through apply_operator_edit;
 * client edits go to the world as they came, and what they remove is credited to the player. On
 * both paths an accepted edit is listed in state.edited, wakes the fluid and is broadcast, in that
 * order, while a refused one is logged and has none of these effects.
 */
#include "sim/edits.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "building/place.hpp"
#include "hub/hub.hpp"
#include "plans/stamps.hpp"
#include "proto/server.hpp"
#include "sim/books.hpp"
#include "sim/feet_drop.hpp"
#include "sim/loop.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace edit = ostrel_core::proto::edit;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::CellPos;
using ostrel_core::proto::Edit;
using transport::endpoint::SeedRequest;
namespace seed = transport::endpoint::seed;

constexpr std::string_view kEditsTarget = kLoopTarget;

Edit as_queued(const seed::Whole& s) { return edit::Set{s.pos, s.material}; }
Edit as_queued(const seed::Cell& s) { return edit::Cell{s.pos, s.material}; }
Edit as_queued(const seed::Masked& s) { return edit::Partial{s.pos, s.material, s.mask}; }

std::vector<Edit> merge_writes(world::World& world, world::ChunkSource& source, const plans::EditQueue& rules,
                               std::string_view domain, const seed::Merge& m, log::LimitedByKey& lines) {
  auto cells = world.block_cells(domain, m.pos, source);
  if (!cells) {
    OSTREL_DEBUG(kEditsTarget, fmt::format("a mod's merge could not read its block: {}",
                                           ostrel_core::report(cells.error())));
    return {};
  }
  // Bit c stands for cell c, so cells 0 and 2 held give 5. The uniform flag stays true while each
  // held cell is already of the merged material, and so also for an empty block.
  std::uint32_t occupied = 0;
  bool uniform = true;
  for (std::uint32_t c = 0; c < cells->size(); ++c) {
    const auto held = (*cells)[c];
    if (held == 0) continue;
    if (rules.is_whole(held)) {
      lines.failed(fmt::format("merge {}", m.material), log::Level::Warn, kEditsTarget,
                   "a mod's merge named a block that holds a whole material; nothing is written into one "
                   "(Sub-Node Contract §7.5)",
                   {log::value("x", m.pos.x), log::value("y", m.pos.y), log::value("z", m.pos.z)});
      // One whole cell is enough to drop the entire merge; no part of it has been written yet.
      return {};
    }
    occupied |= 1u << c;
    uniform = uniform && held == m.material;
  }
  // The mask is cut to its low 27 bits, one for each cell.
  return ostrel_core::place::writes(m.pos, m.mask & kWholeShape, m.material, occupied, uniform);
}

// A seed of kind 0 (whole) or 2 (masked).
std::vector<Edit> shaped_writes(world::World& world, world::ChunkSource& source,
                                const plans::EditQueue& rules, std::string_view domain, BlockPos pos,
                                ostrel_core::material::MaterialId material, std::uint32_t shape, Edit queued,
                                log::LimitedByKey& lines) {
  // Only a whole material can need reshaping, so for others the block is not even read.
  if (!rules.is_whole(material)) return {std::move(queued)};
  auto cells = world.block_cells(domain, pos, source);
  if (!cells) {
    OSTREL_DEBUG(kEditsTarget, fmt::format("a mod's seed could not read its block: {}",
                                           ostrel_core::report(cells.error())));
    // Unlike a merge, a seed whose block cannot be read goes on as queued, and world.apply has the
    // last word.
    return {std::move(queued)};
  }
  // Two masks that share no bit: cells held by whole materials, and cells held by anything else.
  std::uint32_t whole = 0;
  std::uint32_t ground = 0;
  for (std::uint32_t c = 0; c < cells->size(); ++c) {
    const auto held = (*cells)[c];
    if (held == 0) continue;
    (rules.is_whole(held) ? whole : ground) |= 1u << c;
  }
  // Only a block that holds both kinds needs the split below.
  if (whole == 0 || ground == 0) return {std::move(queued)};
  // No bit is left when ground covers the entire shape: shape 0b0110 over ground 0b0111 leaves 0.
  // This is checked before any cell is emptied, so the old material stays where nothing new could
  // be put.
  if ((shape & ~ground) == 0) {
    lines.failed(
        fmt::format("whole {}", material), log::Level::Warn, kEditsTarget,
        "a mod wrote a whole material over one standing in ground that fills every cell of              "
        "its shape; nothing was written (Sub-Node Contract §7.5)",
        {log::value("x", pos.x), log::value("y", pos.y), log::value("z", pos.z),
         log::value("material", material)});
    return {};
  }
  std::vector<Edit> out;
  for (std::uint8_t c = 0; c < 27; ++c) {
    // Picks the old material's cells that the new shape does not reach: whole 0b1100 under shape
    // 0b0110 empties cell 3, while cell 2 is left to the fill below.
    if ((whole >> c & 1u) == 0 || (shape >> c & 1u) != 0) continue;
    out.emplace_back(edit::Cell{pos.sub_node(CellPos::from_index(c)), 0});
  }
  // Only the ground is passed as occupied. Cells inside the shape that the old material holds thus
  // count as free and take the new one without being emptied first.
  for (Edit& e : ostrel_core::place::writes(pos, shape & ~ground, material, ground, false)) {
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void touch_fluid(WorldSide& world_side, std::string_view domain, BlockPos block) {
  auto ponds = world_side.ponds->write();
  if (!ponds) throw std::runtime_error("fluid lock");
  (*ponds)->of(domain).solver().touch(block);
}

BlockPos block_of(const Edit& e) {
  return std::visit(
      [](const auto& w) -> BlockPos {
        // Cell is the one kind treated as holding a sub-node position; the pos of the others is
        // returned as the block itself.
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, edit::Cell>) {
          return w.pos.block();
        } else {
          return w.pos;
        }
      },
      e);
}

std::vector<Edit> seed_writes(world::World& world, world::ChunkSource& source, const plans::EditQueue& rules,
                              const SeedRequest& request, log::LimitedByKey& lines) {
  const std::string_view domain = request.domain;
  return std::visit(
      [&](const auto& s) -> std::vector<Edit> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, seed::Merge>) {
          return merge_writes(world, source, rules, domain, s, lines);
        } else if constexpr (std::is_same_v<S, seed::Cell>) {
          return {as_queued(s)};
        } else if constexpr (std::is_same_v<S, seed::Whole>) {
          // A whole seed is handled as a masked one whose shape has all 27 bits set.
          return shaped_writes(world, source, rules, domain, s.pos, s.material, kWholeShape, as_queued(s),
                               lines);
        } else {
          return shaped_writes(world, source, rules, domain, s.pos, s.material, s.mask & kWholeShape,
                               as_queued(s), lines);
        }
      },
      request.seed);
}

void apply_operator_edit(WorldSide& world_side, Hub& hub, TickState& state, world::World& world,
                         std::string_view domain, const Edit& e) {
  auto applied = world.apply(domain, e, *state.source);
  if (!applied) {
    OSTREL_DEBUG(kEditsTarget,
                 fmt::format("an operator edit would not apply: {}", ostrel_core::report(applied.error())));
    return;
  }
  const BlockPos block = block_of(e);
  // The list keeps its own copy of the name, since domain only views a string held by the caller.
  state.edited.push_back({std::string(domain), block});
  touch_fluid(world_side, domain, block);
  hub.broadcast_in(domain, ostrel_core::proto::server::BlockEdit{e, std::nullopt});
}

void apply_seeds(WorldSide& world_side, Books& books, plans::Stamps& stamps, Hub& hub, TickState& state,
                 world::World& world) {
  // Pumped ahead of the drain, so that seeds the pump may queue are written in this same call.
  if (const std::uint64_t blocks = stamps.pump(hub); blocks != 0) {
    OSTREL_DEBUG(kEditsTarget, "stamping a plan", log::value("blocks", blocks),
                 log::value("waiting", stamps.waiting()));
  }
  for (const SeedRequest& request : hub.drain_seeds()) {
    // The writes of one request are worked out before the first of them is applied, and those of
    // the next only after, so a later seed sees what earlier ones left in the block.
    for (const Edit& e : seed_writes(world, *state.source, hub, request, books.limits->whole_writes)) {
      apply_operator_edit(world_side, hub, state, world, request.domain, e);
    }
  }
}

void apply_client_edits(WorldSide& world_side, Hub& hub, TickState& state, world::World& world) {
  for (const auto& [player, e] : hub.drain_edits()) {
    // A player who left has no domain to edit in.
    const auto domain = hub.player_domain(player);
    if (!domain) {
      OSTREL_DEBUG(kEditsTarget, "rejected an edit: the player is not in the world",
                   log::text("actor", player.short_form()));
      continue;
    }
    auto applied = world.apply(*domain, e, *state.source);
    if (!applied) {
      OSTREL_DEBUG(kEditsTarget, fmt::format("rejected an edit: {}", ostrel_core::report(applied.error())),
                   log::text("actor", player.short_form()));
      continue;
    }
    const BlockPos block = block_of(e);
    state.edited.push_back({*domain, block});
    touch_fluid(world_side, *domain, block);
    // Removed stacks are moved into credit, so applied->removed must not be read after this; what
    // credit hands back goes to the player's feet.
    drop_at_feet(hub, *world_side.population, player, hub.credit(player, std::move(applied->removed)),
                 "what an edit removed", block_spot(*domain, block));
    hub.broadcast_in(*domain, ostrel_core::proto::server::BlockEdit{e, player.bytes});
  }
}

}  // namespace ostrel_server::sim
