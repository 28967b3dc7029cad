/*
 * Takes each dig in progress through one tick on a DigWalk built for that entry. The walk settles
 * domain, target, brush and material, asks the hub how many cells are due, turns them into edits,
 * then applies these to the world and credits the player. Each step leaves its result in the
 * walk's fields for later ones, so the order in run is binding. A refusal goes through stop, which
 * ends the dig on the hub; a plain false ends only this tick's walk.
 */
#include "sim/digging.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "base/error.hpp"
#include "base/log.hpp"
#include "building/dig/crumble.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "script/lua_vm/ref.hpp"
#include "sim/books.hpp"
#include "sim/edits.hpp"
#include "sim/feet_drop.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
#include "world/world.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace edit = ostrel_core::proto::edit;
namespace vm = ostrel_core::script::vm;
using ostrel_core::coords::BlockPos;
using ostrel_core::coords::CellPos;
using ostrel_core::coords::SubNodePos;
using ostrel_core::inventory::Stack;
using ostrel_core::proto::Edit;
using transport::endpoint::DigAdvance;
using transport::endpoint::DigEntry;

bool is_whole(const Hub& hub, MaterialId m) { return hub.whole_materials().contains(m); }

// The index runs from 0 to 26, one for each sub-node of a 3 by 3 by 3 block, so it fits the byte
// that from_index is given.
SubNodePos cell_of(BlockPos block, std::uint32_t index) {
  return block.sub_node(CellPos::from_index(static_cast<std::uint8_t>(index)));
}

// Gives nothing when the chunk cannot be had, which a caller can tell from 0, an empty cell.
std::optional<MaterialId> cell_material(world::World& world, world::ChunkSource& source,
                                        std::string_view domain, SubNodePos cell) {
  auto chunk = world.chunk(domain, cell.chunk(), source);
  if (!chunk) return std::nullopt;
  return (*chunk)->get_subnode(cell);
}

ostrel_core::block::Cells cells_or_empty(world::World& world, world::ChunkSource& source,
                                         std::string_view domain, BlockPos block) {
  auto cells = world.block_cells(domain, block, source);
  return cells ? *cells : ostrel_core::block::Cells{};
}

// One dig entry's walk through this tick and what it has learnt so far. `run` calls the steps in
// order; a step that answers false has ended the entry, stopping the dig when it says so.
struct DigWalk {
  DigWalk(WorldSide& ws, ScriptSide& ss, Books& b, Hub& h, TickState& t, world::World& w, const DigEntry& e)
      : world_side(ws), script_side(ss), books(b), hub(h), state(t), world(w), entry(e), player(e.player) {}

  // The hooks sit on either side of advance: on_dig_start is asked before the dig moves on,
  // on_dig_complete once a bite is due but before a cell is taken, so a refusal by either leaves
  // the block as it was.
  void run() {
    if (!find_domain() || !reachable()) return;
    convert_to_whole();
    if (!find_material() || !weigh() || !start_hook() || !advance() || !complete_hook()) return;
    take_bite();
    if (!carry_check()) return;
    apply();
    if (step.complete) hub.set_dig(player, std::nullopt);
  }

  WorldSide& world_side;
  ScriptSide& script_side;
  Books& books;
  Hub& hub;
  TickState& state;
  world::World& world;
  const DigEntry& entry;
  // Refers into the entry, which must therefore outlive the walk.
  const ostrel_core::identity::PlayerUuid& player;

  std::string domain;
  // Null until reachable has passed; later steps dereference it unchecked, so none of them may
  // move ahead of it.
  world::Generator* source = nullptr;
  Eye eye;
  BlockPos block;
  std::uint8_t brush = 0;
  MaterialId material = 0;
  float hardness = 0.0f;
  // Stays 1 for subnode and whole digs; weigh counts the cells of a block dig.
  std::uint32_t count = 1;
  DigAdvance step;
  std::vector<Edit> bite;

 private:
  // Returns false every time, so that a step can end both the dig and the walk in one return. An
  // empty text ends the dig without a word to the player.
  bool stop(std::string_view text) {
    hub.set_dig(player, std::nullopt);
    if (!text.empty()) hub.tell(player, std::string(text));
    return false;
  }

  bool find_domain() {
    auto d = hub.player_domain(player);
    // A player without a domain ends the walk only; the dig stays on the hub.
    if (!d) return false;
    domain = std::move(*d);
    return true;
  }

  // Reach comes first, so that no read loads or generates a chunk out of the player's reach.
  bool reachable() {
    eye = hub.player_eye(player);
    if (!in_reach(eye, entry.target)) return stop(kTooFar);
    source = state.source.get();
    block = entry.target.block();
    return true;
  }

  // First tick only: a whole material under the target makes this a whole dig from now on.
  void convert_to_whole() {
    brush = entry.brush;
    if (brush != kBrushWhole && entry.started) {
      if (auto m = cell_material(world, *source, domain, entry.target); m && is_whole(hub, *m)) {
        // The hub is told so that the change lasts beyond this walk, and the local brush is
        // changed so that this same tick is already priced and bitten as a whole dig.
        hub.make_dig_whole(player);
        brush = kBrushWhole;
      }
    }
  }

  // A block dig goes by the first cell, in index order, that is neither empty nor of a whole
  // material: cells 0, 0, 5, 7 give 5. For the other brushes an unreadable chunk becomes 0 and
  // ends the dig just as an empty target does.
  bool find_material() {
    if (brush == kBrushBlock) {
      auto cells = world.block_cells(domain, block, *source);
      if (!cells) return stop("");
      for (MaterialId m : *cells) {
        if (m != 0 && !is_whole(hub, m)) {
          material = m;
          break;
        }
      }
    } else {
      material = cell_material(world, *source, domain, entry.target).value_or(0);
    }
    if (material == 0) return stop("");
    return true;
  }

  // Hardness by brush, and the cells a block dig counts.
  bool weigh() {
    if (brush == kBrushBlock) {
      auto cells = cells_or_empty(world, *source, domain, block);
      // Whole materials are blanked in this copy, so the hardness is that of the ground alone, the
      // only part a block dig takes.
      for (auto& m : cells) {
        if (is_whole(hub, m)) m = 0;
      }
      hardness = hub.block_hardness_of(cells);
      auto counted = world.block_cells(domain, block, *source);
      // Counts what a block dig can still take: of 27 cells, with 4 empty and 3 whole, 20 remain.
      // An unreadable block counts 0 and stops the dig.
      count = 0;
      if (counted) {
        for (MaterialId m : *counted) count += m != 0 && !is_whole(hub, m) ? 1 : 0;
      }
      if (count == 0) return stop("");
    } else if (brush == kBrushSubnode) {
      // One cell costs two 27ths of the block's hardness: 2.7 becomes 0.2.
      hardness = hub.block_hardness_of(material) * (2.0f / 27.0f);
    } else {
      hardness = hub.block_hardness_of(material);
    }
    return true;
  }

  bool start_hook() {
    if (!entry.started) return true;
    auto outcome = hook("on_dig_start", "ostrel.dig_starters");
    if (!outcome.proceed) return stop(outcome.refusal.value_or(""));
    return true;
  }

  // No bite this tick leaves the dig in place.
  bool advance() {
    // From here on the hub has advanced the dig, so the later steps that refuse do it through stop
    // and not by a bare false.
    step = hub.advance_dig(player, count, material, hardness);
    return step.cells != 0;
  }

  bool complete_hook() {
    // Asked with the first bite, not the last, so that the drops a mod names are set before
    // anything is credited.
    if (!step.first) return true;
    auto outcome = hook("on_dig_complete", "ostrel.diggers");
    if (!outcome.proceed) return stop(outcome.refusal.value_or(""));
    std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops;
    if (outcome.drops) {
      // No drops and an empty list differ: without a list the hub gets nullopt, while an empty
      // list from the hook arrives as a list with no entries.
      drops.emplace();
      for (const auto& d : *outcome.drops) drops->emplace_back(d.block, d.units);
    }
    hub.set_dig_drops(player, drops);
    return true;
  }

  // Only the block brush heeds step.cells; the other two take their cells in one go. The cells are
  // read again here because the hooks have had the world on loan since the earlier reads. If a
  // read fails, bite stays empty and apply has nothing to do.
  void take_bite() {
    if (brush == kBrushBlock) {
      if (auto cells = world.block_cells(domain, block, *source)) {
        bite = crumble_bite(world.seed(), eye, block, *cells, hub.whole_materials(), step.cells);
      }
    } else if (brush == kBrushSubnode) {
      bite.emplace_back(edit::Cell{entry.target, 0});
    } else if (auto cells = world.block_cells(domain, block, *source)) {
      // A block holding nothing but the material and air goes with a single Set. Otherwise each
      // matching cell gets its own edit, so what stands around it is kept: 10 cells of the
      // material beside 5 of ground make 10 Cell edits.
      bool pure = true;
      for (MaterialId m : *cells) pure = pure && (m == 0 || m == material);
      if (pure) {
        bite.emplace_back(edit::Set{block, 0});
      } else {
        for (std::uint32_t c = 0; c < 27; ++c) {
          if ((*cells)[c] == material) bite.emplace_back(edit::Cell{cell_of(block, c), 0});
        }
      }
    }
  }

  // The carry check runs always: an unfixed main below its cap takes anything, and at the cap
  // (or with a fixed count) a bite that cannot be credited is not applied.
  bool carry_check() {
    std::vector<Stack> removal;
    if (brush == kBrushWhole) {
      // Weighed as 27 units however many cells the material fills, the same amount that apply
      // credits.
      removal.push_back(Stack{.material = material, .units = 27});
    } else {
      const auto now = cells_or_empty(world, *source, domain, block);
      // The edits only write 0, so the material each one removes has to be looked up in the cells
      // before they go. A bite of two cells of 5 and one of 7 is weighed as 2 units of 5 and 1 of
      // 7.
      std::map<MaterialId, std::uint32_t> units;
      for (const Edit& e : bite) {
        if (const auto* cell = std::get_if<edit::Cell>(&e)) {
          if (const MaterialId m = now[cell->pos.cell_index()]; m != 0) ++units[m];
        }
      }
      for (const auto& [m, n] : units) removal.push_back(Stack{.material = m, .units = n});
    }
    // This must come before apply, which has no way to put back a cell it has taken.
    if (!hub.can_carry(player, hub.would_yield(player, removal))) return stop(kCannotCarry);
    return true;
  }

  // Edit by edit in bite order; a whole dig credits its 27 units once.
  void apply() {
    bool credited_whole = false;
    for (const Edit& e : bite) {
      // Edits stand or fall one by one: a refused one is logged and skipped, and the rest still go
      // in.
      auto applied = world.apply(domain, e, *source);
      if (!applied) {
        OSTREL_DEBUG(kHandleTarget,
                     fmt::format("a dig bite would not apply: {}", ostrel_core::report(applied.error())),
                     log::text("actor", player.short_form()));
        continue;
      }
      const BlockPos at = block_of(e);
      state.edited.push_back({domain, at});
      touch_fluid(world_side, domain, at);
      std::vector<Stack> removed;
      if (brush == kBrushWhole) {
        // What the world reports as removed is not used for a whole dig. With 10 cell edits, the
        // first accepted one brings the 27 units and the other nine bring none.
        if (!credited_whole) removed.push_back(Stack{.material = material, .units = 27});
        credited_whole = true;
      } else {
        removed = std::move(applied->removed);
      }
      if (!removed.empty()) {
        drop_at_feet(hub, *world_side.population, player, hub.credit(player, hub.yield_of(player, removed)),
                     "what a dig removed", block_spot(domain, at));
      }
      hub.broadcast_in(domain, ostrel_core::proto::server::BlockEdit{e, player.bytes});
    }
  }

  vm::HookOutcome hook(std::string_view name, std::string_view list) {
    return lent_hook(world_side, script_side, books, world, name,
                     [&](ostrel_core::script::lua_vm::LuaVm& lua) -> vm::HookOutcome {
                       // Material and brush are those settled by the steps before, so a dig
                       // converted this tick is already reported as whole.
                       auto event =
                           lua.dig_event_table(entry.player.bytes, domain, entry.target.x, entry.target.y,
                                               entry.target.z, material, brush_name(brush));
                       if (!event) return {};
                       return lua.run_hook(name, list, *event);
                     });
  }
};

}  // namespace

std::string_view brush_name(std::uint8_t brush) {
  switch (brush) {
    case kBrushSubnode:
      return "subnode";
    case kBrushWhole:
      return "whole";
    default:
      return "block";
  }
}

std::vector<Edit> crumble_bite(std::uint64_t seed, const Eye& eye, BlockPos block,
                               const ostrel_core::block::Cells& cells,
                               const std::map<MaterialId, std::uint32_t>& whole, std::uint32_t bite) {
  // Used as it stands when there is no eye: the cells then crumble as if seen from straight above.
  std::array<double, 3> direction{0.0, 1.0, 0.0};
  if (eye) {
    const auto& [chunk, local] = *eye;
    // A chunk spans 16 blocks and the local part counts thirds of a block. Chunk x 2 with local 24
    // gives 32 + 8 = 40; seen from the centre of block 37, at 37.5, the direction's x is 2.5.
    const std::array<double, 3> at{static_cast<double>(chunk.x) * 16.0 + static_cast<double>(local[0]) / 3.0,
                                   static_cast<double>(chunk.y) * 16.0 + static_cast<double>(local[1]) / 3.0,
                                   static_cast<double>(chunk.z) * 16.0 + static_cast<double>(local[2]) / 3.0};
    direction = {at[0] - (static_cast<double>(block.x) + 0.5), at[1] - (static_cast<double>(block.y) + 0.5),
                 at[2] - (static_cast<double>(block.z) + 0.5)};
  }
  std::vector<Edit> out;
  // Skipped cells do not use up the bite. With a bite of 2 and an order that meets air, ground, a
  // whole material and ground, the second and fourth cells are taken. The result is shorter than
  // the bite when the order runs out first.
  for (std::uint8_t index : ostrel_core::dig::crumble_order(seed, block, direction)) {
    if (out.size() >= bite) break;
    const MaterialId m = cells[index];
    if (m == 0 || whole.contains(m)) continue;
    out.emplace_back(edit::Cell{cell_of(block, index), 0});
  }
  return out;
}

void run_digs(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
              world::World& world) {
  // Each entry gets a new walk, so no bite or material carries over to the next player, but all
  // share one world: a later digger meets the cells that earlier ones left.
  for (const DigEntry& entry : hub.digs_in_progress())
    DigWalk(world_side, script_side, books, hub, state, world, entry).run();
}

}  // namespace ostrel_server::sim
