/*
 * Keeps each player's selected tool, dig and yield in step inside the player's record, asking the
 * rules what a tool does. set_dig starts or moves a dig, advance_dig works it, and a tool change
 * or a missing target or tool ends it. Removed stacks become earned ones through yield_of, while
 * would_yield previews that on a copy. Each public method takes the players lock itself, so none
 * calls another while holding it.
 */
#include "hub/digs.hpp"

#include <utility>

#include "base/log.hpp"
#include "hub/rules.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;
namespace dig = ostrel_core::dig;

namespace {

constexpr std::string_view kDigsTarget = "ostrel_server::transport::endpoint";

std::uint8_t brush_of(const Tool& tool) {
  return tool.brush == ostrel_core::script::records::Brush::Subnode ? dig::kBrushSubnode : dig::kBrushBlock;
}

// Ends a dig: the dig goes, and the hook's drops with it; the carry stays.
void end_dig(PlayerSim& p) {
  p.dig.reset();
  p.yield.drops.reset();
}

}  // namespace

bool Digs::select_tool(const PlayerUuid& player, std::optional<std::string> id) {
  // An unknown id becomes no selection rather than a failure: the dig still ends, and the answer
  // is true if the player has a record.
  if (id && !rules_.tools().contains(*id)) id.reset();
  auto g = players_.lock();
  if (!g) return false;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return false;
  end_dig(it->second);
  it->second.tool = std::move(id);
  return true;
}

std::uint8_t Digs::place_brush(const PlayerUuid& player) {
  std::optional<std::string> selected;
  {
    auto g = players_.lock();
    if (!g) return 0;
    auto it = (*g)->find(player);
    if (it == (*g)->end()) return 0;
    selected = it->second.tool;
  }
  auto tool = rules_.resolve_tool(selected);
  return tool ? brush_of(*tool) : 0;
}

void Digs::set_dig(const PlayerUuid& player, std::optional<SubNodePos> target) {
  auto g = players_.lock();
  if (!g) return;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return;
  PlayerSim& p = it->second;
  // Without a target the tool is not looked up, so one branch covers both endings, and past it
  // `target` and `tool` both hold values.
  auto tool = target ? rules_.resolve_tool(p.tool) : std::nullopt;
  if (!tool) {
    end_dig(p);
    return;
  }
  if (!p.dig) {
    p.dig = dig::Dig::start(*target, brush_of(*tool));
    return;
  }
  // True means progress was discarded; the hook's drops answered for the earlier dig and must not
  // carry over to this one.
  if (p.dig->retarget(*target, brush_of(*tool))) p.yield.drops.reset();
}

void Digs::make_dig_whole(const PlayerUuid& player) {
  auto g = players_.lock();
  if (!g) return;
  auto it = (*g)->find(player);
  if (it != (*g)->end() && it->second.dig) it->second.dig->brush = dig::kBrushWhole;
}

DigAdvance Digs::advance_dig(const PlayerUuid& player, std::uint32_t cells, MaterialId material,
                             float hardness) {
  auto g = players_.lock();
  if (!g) return {};
  auto it = (*g)->find(player);
  if (it == (*g)->end() || !it->second.dig) return {};
  auto tool = rules_.resolve_tool(it->second.tool);
  if (!tool) return {};
  dig::Dig& d = *it->second.dig;
  const std::uint32_t before = d.removed;
  const std::uint32_t now = d.advance(cells, hardness, rules_.speed_of(*tool, material));
  // The `cells != 0` test keeps a dig with nothing to remove from passing as finished on 0 >= 0.
  // The last flag marks first progress: 0 before and 3 now gives true, 3 before gives false.
  return {now, cells != 0 && d.removed >= d.cells, now > 0 && before == 0};
}

std::optional<proto::server::DigProgress> Digs::dig_progress(const PlayerUuid& player) {
  auto g = players_.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->find(player);
  if (it == (*g)->end() || !it->second.dig) return std::nullopt;
  const dig::Dig& d = *it->second.dig;
  return proto::server::DigProgress{d.target, d.progress()};
}

std::vector<DigEntry> Digs::digs_in_progress() {
  std::vector<DigEntry> out;
  auto g = players_.lock();
  if (!g) return out;
  for (const auto& [id, p] : **g) {
    if (p.dig) out.push_back({id, p.dig->target, p.dig->brush, p.dig->untouched()});
  }
  return out;
}

void Digs::set_dig_drops(const PlayerUuid& player,
                         const std::optional<std::vector<std::pair<std::string, std::uint32_t>>>& drops) {
  // No answer leaves `list` unset, while an answer whose names are all unknown leaves it set but
  // empty, so the two stay distinct. Names are resolved and logged before the players lock is
  // taken.
  std::optional<dig::drops::DropList> list;
  if (drops) {
    list.emplace();
    for (const auto& [name, units] : *drops) {
      auto known = rules_.block_ids().find(name);
      if (known == rules_.block_ids().end()) {
        unknown_drops_.failed(ostrel_core::log::Level::Warn, kDigsTarget,
                              "a dig hook's `drops` names a block nobody registered; left out",
                              {ostrel_core::log::text("block", name)});
        continue;
      }
      list->emplace_back(known->second, units);
    }
  }
  auto g = players_.lock();
  if (!g) return;
  auto it = (*g)->find(player);
  if (it != (*g)->end()) it->second.yield.drops = std::move(list);
}

// Works directly on `yield`, so the caller decides whether that is the player's own or a copy. A
// material without registered drops passes null.
std::vector<Stack> Digs::earn(dig::drops::Yield& yield, const std::vector<Stack>& removed) const {
  std::vector<Stack> earned;
  for (const Stack& s : removed) {
    auto registered = rules_.drops().find(s.material);
    auto got =
        yield.earn(s.material, s.units, registered == rules_.drops().end() ? nullptr : &registered->second);
    earned.insert(earned.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return ostrel_core::inventory::consolidate(earned);
}

std::vector<Stack> Digs::would_yield(const PlayerUuid& player, const std::vector<Stack>& removed) {
  // Copied under the lock and used after its release, so a preview leaves the player's carry as it
  // was.
  dig::drops::Yield copy;
  {
    auto g = players_.lock();
    if (!g) return removed;
    auto it = (*g)->find(player);
    if (it == (*g)->end()) return removed;
    copy = it->second.yield;
  }
  return earn(copy, removed);
}

std::vector<Stack> Digs::yield_of(const PlayerUuid& player, const std::vector<Stack>& removed) {
  auto g = players_.lock();
  if (!g) return removed;
  auto it = (*g)->find(player);
  if (it == (*g)->end()) return removed;
  return earn(it->second.yield, removed);
}

}  // namespace ostrel_server::transport::endpoint
