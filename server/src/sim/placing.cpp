/*
 * Turns queued placement requests into block edits and charges the player's inventory for them.
 * Each request gets its own PlaceAttempt, whose fields carry results from step to step: the claim
 * fixes the item, the landing fixes the block, the ground bits shape the plan, and the plan is
 * what the later checks, the mod hook and the debit work from. Steps read earlier fields without
 * testing that they were set, so their order matters. After the debit the block is read again, the
 * edits are applied one by one, and units paid for failed edits go back.
 */
#include "sim/placing.hpp"

#include <fmt/format.h>

#include <bit>
#include <map>

#include "base/error.hpp"
#include "base/log.hpp"
#include "building/place.hpp"
#include "hub/hub.hpp"
#include "placing/claim.hpp"
#include "proto/server.hpp"
#include "sim/books.hpp"
#include "sim/edits.hpp"
#include "sim/feet_drop.hpp"
#include "sim/reach.hpp"
#include "sim/script_side.hpp"
#include "sim/tick_state.hpp"
#include "sim/world_side.hpp"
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

// One bit per cell that holds something other than air or a placing material: solid cells 0 and 4
// give 1 + 16 = 17. Placing materials do not count as ground, so a placement may take their cells.
std::uint32_t ground_of(const Hub& hub, const Cells& cells) {
  std::uint32_t bits = 0;
  for (std::uint32_t c = 0; c < 27; ++c) {
    if (cells[c] != 0 && !hub.placing_materials().contains(cells[c])) bits |= 1u << c;
  }
  return bits;
}

// Cells one edit covers, which is also the units it uses up: 1 for a cell, the set bits for a
// partial, 27 for any other kind.
std::uint32_t units_written(const Edit& e) {
  if (std::holds_alternative<edit::Cell>(e)) return 1;
  if (const auto* p = std::get_if<edit::Partial>(&e))
    return static_cast<std::uint32_t>(std::popcount(p->mask & kWholeShape));
  return 27;
}

// Edits that write one material, with the cells they are meant to fill. For a cut piece, apply
// compares the mask's count with what was written to find the units owed back.
struct Group {
  MaterialId material = 0;
  std::uint32_t mask = 0;
  std::vector<Edit> edits;
};

// One placement request and what it has learnt so far. `run` calls the steps in order; a check
// that answers false has ended the request, telling the player why when there is a text.
// Nothing is debited before `debit`, so every earlier refusal leaves the inventory untouched.
struct PlaceAttempt {
  // Keeps references only, and `player` points into the request, so all the arguments must outlive
  // the attempt.
  PlaceAttempt(WorldSide& ws, ScriptSide& ss, Books& b, Hub& h, TickState& t, world::World& w,
               const PlacementRequest& r)
      : world_side(ws), script_side(ss), books(b), hub(h), state(t), world(w), request(r), player(r.player) {}

  void run() {
    if (!find_domain() || !claim() || !buildable() || !reachable()) return;
    read_brush();
    choose_landing();
    orient();
    read_ground();
    if (!one_piece() || !make_plan() || !clear_of_whole_things() || !free_cells() || !clear_of_bodies() ||
        !ask_hook() || !debit()) {
      return;
    }
    trim_and_reread();
    make_groups();
    apply();
    give_back();
  }

  WorldSide& world_side;
  ScriptSide& script_side;
  Books& books;
  Hub& hub;
  TickState& state;
  world::World& world;
  const PlacementRequest& request;
  const PlayerUuid& player;

  std::string domain;
  world::Generator* source = nullptr;
  // The claim and what the player holds of it.
  std::optional<placing::PlacedItem> item;
  // The claimed stack with its units at 0: the pattern for counting, debiting and refunding
  // exactly that kind of item.
  Stack like;
  // Cut means the item carries a material for each cell; partial means it carries a shape.
  bool cut = false;
  bool partial = false;
  std::uint32_t units = 0;
  // Reach, brush and face.
  Eye eye;
  bool single = false;
  place::Face face{};
  bool up = false;
  bool whole = false;
  // Landing cell, orientation and ground.
  SubNodePos landing;
  // Set when a whole material is laid over a block's remains: ground then stays 0 and the occupied
  // check is skipped.
  bool sweep = false;
  BlockPos block;
  std::uint32_t mask = 0;
  Cells turned{};
  std::uint32_t ground = 0;
  // The plan and the block it lands in.
  place::Placement plan;
  // The block as it was before the hook; `now` is the same block after the hook and the debit.
  Cells present{};
  // Debit, the block as it is now, the edits and what they wrote.
  std::uint32_t taken = 0;
  std::uint32_t trimmed = 0;
  Cells now{};
  bool pure = false;
  std::vector<Group> groups;
  std::optional<std::string> failed;
  // Units that reached the world, clearing edits left out; give_back sets this against `taken`.
  std::uint64_t written = 0;
  std::vector<Stack> back;

 private:
  // Returns false in each case, so a check can end the request with a single return; an empty text
  // ends it silently.
  bool refuse(std::string_view text) {
    if (!text.empty()) hub.tell(player, std::string(text));
    return false;
  }

  bool is_whole(MaterialId m) const { return hub.whole_materials().contains(m); }

  // False for an item without cells; empty cells are passed over, so the predicate never sees
  // material 0.
  template <class Pred>
  bool any_cell(Pred&& pred) const {
    if (!item->cells) return false;
    for (MaterialId m : *item->cells) {
      if (m != 0 && pred(m)) return true;
    }
    return false;
  }

  static SubNodePos cell_at(BlockPos b, std::uint8_t c) { return b.sub_node(CellPos::from_index(c)); }

  bool find_domain() {
    auto d = hub.player_domain(player);
    if (!d) return false;
    domain = std::move(*d);
    source = state.source.get();
    return true;
  }

  // The claim, and the units held of exactly that stack.
  bool claim() {
    // A mask past 27 bits names nothing anyone carries.
    item = (request.occupancy >> 27) != 0 ? std::nullopt : placing::claim(hub, request);
    if (!item) return refuse(kNotCarrying);
    // Shape, detail and cells are copied too, so units held in another form of the same material
    // do not count towards this placement.
    like = Stack{.material = item->material,
                 .units = 0,
                 .shape = item->shape,
                 .detail = item->detail,
                 .cells = item->cells};
    cut = item->cells.has_value();
    partial = item->shape.has_value();
    const auto held = hub.inventory_of(player);
    units = ostrel_core::inventory::units_of_exactly(held, like);
    return true;
  }

  // A cut piece is refused if even one of its cells is an item material; other items are judged by
  // their single material.
  bool buildable() {
    if (cut ? any_cell([&](MaterialId m) { return hub.item_materials().contains(m); })
            : hub.item_materials().contains(item->material)) {
      return refuse(kCannotBuildWith);
    }
    return true;
  }

  // The eye is kept because orient uses it later to turn the piece.
  bool reachable() {
    eye = hub.player_eye(player);
    if (!in_reach(eye, request.target)) return refuse(kTooFar);
    return true;
  }

  void read_brush() {
    single = hub.place_brush(player) == 1;
    face =
        place::Face{static_cast<std::int8_t>(request.orient[0]), static_cast<std::int8_t>(request.orient[1]),
                    static_cast<std::int8_t>(request.orient[2])};
    up = face == place::Face{0, 1, 0};
    whole = !cut && is_whole(item->material);
  }

  // Picks the cell the plan starts from. A whole material put on a top face goes into the block
  // above if the block beneath has ground in its top layer, and otherwise into that lower block
  // itself. Loose units aimed at the bottom layer of a block drop into the block beneath while it
  // has room. In all other cases the target stands.
  void choose_landing() {
    landing = request.target;
    // One cell down, held at INT32_MIN because subtracting there would overflow.
    const SubNodePos below{request.target.x, request.target.y == INT32_MIN ? INT32_MIN : request.target.y - 1,
                           request.target.z};
    if (whole && !partial && up) {
      const BlockPos under = below.block();
      auto cells = world.block_cells(domain, under, *source);
      if (cells && (ground_of(hub, *cells) & kTopLayer) != 0) {
        // The bottom middle cell of the block above, with the same guard against overflow at the
        // top of the range.
        landing =
            BlockPos{under.x, under.y == INT32_MAX ? under.y : under.y + 1, under.z}.sub_node({1, 0, 1});
      } else {
        // Also reached when the block beneath cannot be fetched. Materials among the exceptions
        // land here without sweeping, so the ground already there still counts for them.
        landing = below;
        sweep = !hub.placing_exceptions().contains(item->material);
      }
    } else if (!whole && !single && !partial && !cut && up && (request.target.y % 3 + 3) % 3 == 0) {
      // The double remainder above keeps negative heights right: -1 gives -1 + 3 = 2, and -3 gives
      // 0.
      auto cells = world.block_cells(domain, below.block(), *source);
      // With 20 ground cells or fewer the units fill the lower block; from 21 on they start a new
      // one at the target.
      if (!cells || std::popcount(ground_of(hub, *cells)) <= 20) landing = below;
    }
    block = landing.block();
  }

  // Takes the horizontal direction from the block's centre to the eye, in cells, and turns the
  // shape or cut cells by it and the face. Without an eye the direction is (0, 1).
  void orient() {
    float dx = 0.0f;
    float dz = 1.0f;
    if (eye) {
      const auto& [chunk, local] = *eye;
      // A chunk is 48 cells wide and a block 3: an eye at local 20 in chunk 0 and block 5, centred
      // on 16.5, give 3.5. The subtraction is done in double and narrowed afterwards, so places
      // far from the origin lose no precision.
      dx = static_cast<float>(static_cast<double>(chunk.x) * 48.0 + local[0] -
                              (static_cast<double>(block.x) * 3.0 + 1.5));
      dz = static_cast<float>(static_cast<double>(chunk.z) * 48.0 + local[2] -
                              (static_cast<double>(block.z) * 3.0 + 1.5));
    }
    mask = partial ? place::oriented(*item->shape, face, dx, dz) : 0;
    turned = cut ? place::oriented_cells(*item->cells, face, dx, dz) : Cells{};
  }

  void read_ground() {
    auto cells = world.block_cells(domain, block, *source);
    const std::uint32_t bits = cells ? ground_of(hub, *cells) : 0;
    // Leaving ground at 0 makes the plan and the writes treat the block as empty.
    if (sweep) {
      OSTREL_DEBUG(kHandleTarget, "sweeping a partial block's remains to lay a whole material",
                   log::value("cells", std::popcount(bits)));
    } else {
      ground = bits;
    }
  }

  // A whole material may not be placed as a partial shape or as a cell of a cut piece.
  bool one_piece() {
    if ((partial && is_whole(item->material)) || any_cell([&](MaterialId m) { return is_whole(m); })) {
      return refuse(place::text(place::Refusal::OnePiece));
    }
    return true;
  }

  bool make_plan() {
    if (cut) {
      auto p = place::plan_cut(landing, units, turned);
      if (!p) return refuse(place::text(p.error()));
      plan = *p;
    } else if (whole) {
      // The price is 27 units however many cells are left: a mask of 9 cells with 2 on ground
      // plans 7 cells and still asks for 27.
      if (units < 27) return refuse(kNotCarrying);
      const std::uint32_t cells = hub.whole_materials().at(item->material) & kWholeShape & ~ground;
      if (cells == 0) return refuse(place::text(place::Refusal::NotFlat));
      plan = place::Placement{block, cells, 27};
    } else {
      auto p = place::plan(landing, units, partial, mask, single, ground);
      if (!p) return refuse(place::text(p.error()));
      plan = *p;
    }
    return true;
  }

  // A whole thing in the block refuses before the hook: mods hear only of placements that can happen.
  bool clear_of_whole_things() {
    bool whole_in_way = false;
    if (auto cells = world.block_cells(domain, plan.block, *source)) {
      // Kept for ask_hook; if the block cannot be fetched it stays all zero, which reads as empty.
      present = *cells;
      for (MaterialId m : *cells) whole_in_way = whole_in_way || (m != 0 && is_whole(m));
    }
    if (whole_in_way) return refuse(place::text(place::Refusal::OnePiece));
    return true;
  }

  // Each cell of the plan in index order; a cell whose chunk cannot be fetched counts as free.
  bool free_cells() {
    // A sweep is meant to replace what lies in these cells.
    if (sweep) return true;
    for (std::uint8_t c = 0; c < 27; ++c) {
      if ((plan.cells >> c & 1u) == 0) continue;
      const SubNodePos at = cell_at(plan.block, c);
      auto chunk = world.chunk(domain, at.chunk(), *source);
      if (!chunk) continue;
      const MaterialId m = (*chunk)->get_subnode(at).value_or(0);
      if (m != 0 && !hub.placing_materials().contains(m))
        return refuse(place::text(place::Refusal::Occupied));
    }
    return true;
  }

  // Tests only the planned cells, so a body elsewhere in the same block is for blocks_a_body to
  // judge by the mask.
  bool clear_of_bodies() {
    if (place::blocks_a_body(plan.block, plan.cells, domain, hub.body_boxes())) {
      return refuse(place::text(place::Refusal::BodyInTheWay));
    }
    return true;
  }

  // The last question before anything is paid, so a mod's refusal costs the player nothing. Mods
  // are told of a sweep also when a placing material lies anywhere in the block.
  bool ask_hook() {
    bool billboard = false;
    for (MaterialId m : present) billboard = billboard || (m != 0 && hub.placing_materials().contains(m));
    const auto outcome = lent_hook(world_side, script_side, books, world, "on_place",
                                   [&](ostrel_core::script::lua_vm::LuaVm& lua) {
                                     vm::PlaceArgs args{.player = player,
                                                        .domain = domain,
                                                        .x = plan.block.x,
                                                        .y = plan.block.y,
                                                        .z = plan.block.z,
                                                        .material = item->material,
                                                        .occupancy = plan.cells,
                                                        .units = plan.units,
                                                        .swept = sweep || billboard,
                                                        .cells = std::nullopt};
                                     // Turned cells, not those of the stored item, so the hook
                                     // sees the piece as it would stand.
                                     if (cut) args.cells = turned;
                                     return lua.place(args);
                                   });
    if (!outcome.proceed) return refuse(outcome.refusal.value_or(std::string(kCannotBuildThere)));
    return true;
  }

  // A cut piece taken only in part goes back to the player whole.
  bool debit() {
    // May be less than planned. Loose units then go on and are trimmed to what was paid; a cut
    // piece cannot be.
    taken = hub.debit(player, like, plan.units);
    if (taken == 0) return refuse(kNotCarrying);
    if (cut && taken < plan.units) {
      Stack piece = like;
      piece.units = taken;
      drop_at_feet(hub, *world_side.population, player, hub.credit(player, {piece}),
                   "a cut piece only partly carried", block_spot(domain, plan.block));
      return refuse(kNotCarrying);
    }
    return true;
  }

  // The world was lent to the hook after `present` was read, so the edits are built from a fresh
  // reading.
  void trim_and_reread() {
    trimmed = place::trim(plan.cells, taken);
    if (auto cells = world.block_cells(domain, plan.block, *source)) now = *cells;
    // Pure means the block holds no other material: without ground it is taken as given, otherwise
    // one cell of anything but air or the placed material makes it false.
    pure = ground == 0;
    if (!pure) {
      pure = true;
      for (MaterialId m : now) pure = pure && (m == 0 || m == item->material);
    }
  }

  // A cut piece makes one group per material; a plain placement one group, billboards cleared first.
  void make_groups() {
    if (cut) {
      for (auto& [m, edits] : place::cut_writes(plan.block, turned, now)) {
        std::uint32_t of = 0;
        // Rebuilds the mask of the cells this material fills in the turned piece.
        for (std::uint32_t c = 0; c < 27; ++c) of |= turned[c] == m ? 1u << c : 0;
        groups.push_back({m, of, std::move(edits)});
      }
      return;
    }
    Group g{item->material, trimmed, {}};
    if (ground != 0) {
      for (std::uint8_t c = 0; c < 27; ++c) {
        // Cells the placement fills are skipped here, as the placing edits cover them.
        if ((trimmed >> c & 1u) != 0 || now[c] == 0 || !hub.placing_materials().contains(now[c])) continue;
        g.edits.emplace_back(edit::Cell{cell_at(plan.block, c), 0});
      }
    }
    for (Edit& e : place::writes(plan.block, trimmed, item->material, ground, pure))
      g.edits.push_back(std::move(e));
    groups.push_back(std::move(g));
  }

  // Group by group, edit by edit; a failure is remembered (the last one kept) and the next edit follows.
  void apply() {
    for (const Group& g : groups) {
      std::uint64_t group_written = 0;
      for (const Edit& e : g.edits) {
        auto applied = world.apply(domain, e, *source);
        if (!applied) {
          failed = ostrel_core::report(applied.error());
          continue;
        }
        const std::uint32_t n = units_written(e);
        // Clearing a billboard writes air: it counts nothing the player paid for.
        const bool clears = std::visit([](const auto& w) { return w.material == 0; }, e);
        if (!clears) {
          written += n;
          // A cell edit adds 1, any other edit stands for the group's full mask. If 2 of 9 cell
          // edits fail, the group has 7 and 2 units are owed back.
          group_written += std::holds_alternative<edit::Cell>(e) ? 1 : std::popcount(g.mask);
        }
        const BlockPos at = block_of(e);
        // Only edits that took effect are recorded, passed to the fluid and broadcast to the
        // domain.
        state.edited.push_back({domain, at});
        touch_fluid(world_side, domain, at);
        hub.broadcast_in(domain, ostrel_core::proto::server::BlockEdit{e, player.bytes});
      }
      // Air has no units to return. For a cut piece the missing cells come back as loose material,
      // not as a piece.
      if (cut && g.material != 0) {
        const auto cells = static_cast<std::uint64_t>(std::popcount(g.mask));
        if (cells > group_written) {
          back.push_back(
              Stack{.material = g.material, .units = static_cast<std::uint32_t>(cells - group_written)});
        }
      }
    }
  }

  // Only when some edit failed: what was paid for and not written goes back.
  void give_back() {
    if (!failed) return;
    // With 10 units taken and 7 written, 3 go back in the form they were held.
    if (!cut && taken > written) {
      Stack s = like;
      s.units = static_cast<std::uint32_t>(taken - written);
      back = {s};
    }
    if (!back.empty()) {
      drop_at_feet(hub, *world_side.population, player, hub.credit(player, std::move(back)),
                   "a placement that did not apply", block_spot(domain, plan.block));
    }
    OSTREL_DEBUG(kHandleTarget, fmt::format("a placement would not apply: {}", *failed),
                 log::text("actor", player.short_form()));
  }
};

}  // namespace

void place_one(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
               world::World& world, const PlacementRequest& request) {
  PlaceAttempt(world_side, script_side, books, hub, state, world, request).run();
}

// Requests run one after another, each claim reading the inventory afresh, so a second request for
// the same stack sees what the first left.
void run_placements(WorldSide& world_side, ScriptSide& script_side, Books& books, Hub& hub, TickState& state,
                    world::World& world) {
  for (const PlacementRequest& request : hub.drain_placements())
    place_one(world_side, script_side, books, hub, state, world, request);
}

}  // namespace ostrel_server::sim
