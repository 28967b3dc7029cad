/*
 * Builds the lookup tables the running world works with from the mods' records: block rules by
 * material, fluids, the starting sky and the tools. Names are resolved through the registry once,
 * here, and the results are mostly keyed by runtime ids; only what clients are told, such as the
 * fluid definitions, is translated to world ids. hand_to_hub comes last for the tables it takes,
 * because it moves them out and leaves the source members without usable contents.
 */
#include "start/world_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/log.hpp"
#include "base/num.hpp"
#include "hub/init.hpp"
#include "start/handle.hpp"

namespace ostrel_server::handle {

namespace log = ostrel_core::log;
namespace records = ostrel_core::script::records;
using ostrel_core::material::Registry;
using ostrel_core::persist::idmap::MaterialMap;

namespace {

constexpr std::string_view kFluidTarget = "ostrel_server::fluid";
constexpr MaterialId kUnknownWorldId = 1;  // "engine:unknown"

// The registered materials of the rules that `pick` chooses, ascending, once each.
template <class Pick>
std::set<MaterialId> set_of(std::span<const records::BlockRules> rules, const Registry& registry, Pick pick) {
  std::set<MaterialId> out;
  for (const auto& r : rules) {
    if (!pick(r)) continue;
    // A rule for a name the registry does not know is passed over without a log line.
    if (const auto m = registry.id_of(r.block)) out.insert(*m);
  }
  return out;
}

}  // namespace

// Starts with the name maps, since the drop lists further down look up both the block and its
// drops in block_ids.
RuleTables rule_tables(const Registry& registry, const MaterialMap& map,
                       std::span<const records::BlockRules> rules, std::span<const std::string> items) {
  RuleTables t;
  const auto names = registry.names();
  for (std::size_t id = 0; id < names.size(); ++id) {
    const auto m = static_cast<MaterialId>(id);
    t.block_ids.emplace(names[id], m);
    // world_names holds just the materials that have a world id, but its values are still runtime
    // ids.
    if (map.to_world(m)) t.world_names.emplace(names[id], m);
  }
  // Rules come in material order; a later rule of one material wins, as a map insert would not.
  for (const auto& r : rules) {
    const auto m = registry.id_of(r.block);
    if (!m) continue;
    t.resistances[*m] = ostrel_core::dig::hardness::Resistance{r.hardness, r.dominance};
    if (r.whole) t.whole_materials[*m] = r.shape;
  }
  t.placing_materials = set_of(rules, registry, [](const auto& r) { return r.billboard || r.cross; });
  for (const auto& item : items) {
    if (const auto m = registry.id_of(item)) t.slot_item_materials.insert(*m);
  }
  t.placing_exceptions = set_of(rules, registry, [](const auto& r) { return r.whole && !r.sweeps; });
  for (const auto& r : rules) {
    // A block that declares no drops gets no entry, while one that declares an empty list gets an
    // empty entry, so the two stay distinguishable.
    if (!r.drops) continue;
    const auto block = t.block_ids.find(r.block);
    if (block == t.block_ids.end()) continue;
    ostrel_core::dig::drops::DropList list;
    for (const auto& [name, units] : *r.drops) {
      const auto drop = t.block_ids.find(name);
      // Only the unknown name is left out; the other drops of the block are kept in their declared
      // order.
      if (drop == t.block_ids.end()) {
        OSTREL_WARN(kTarget, "a block's `drops` names a material nobody registered; left out",
                    log::text("block", r.block), log::text("drop", name));
        continue;
      }
      list.emplace_back(drop->second, units);
    }
    t.drops[block->second] = std::move(list);
  }
  t.light = light::Tables::of(rules, registry);
  // Copying from a set gives an ascending vector without duplicates.
  const auto listed = [](const std::set<MaterialId>& s) {
    return std::vector<MaterialId>(s.begin(), s.end());
  };
  t.passable = listed(set_of(rules, registry, [](const auto& r) { return r.passable; }));
  // Collected in a map first, so that the final list is ascending and has one entry per material.
  // A friction of 1.0 adds no entry.
  std::map<MaterialId, float> friction;
  for (const auto& r : rules) {
    const auto m = registry.id_of(r.block);
    if (m && r.friction != 1.0f) friction[*m] = r.friction;
  }
  t.friction.assign(friction.begin(), friction.end());
  t.washes_away = listed(set_of(rules, registry, [](const auto& r) { return r.washes_away; }));
  return t;
}

// A fluid that cannot be used is logged and skipped, so one bad record does not stop the others.
// The ids list pairs each accepted fluid's name with the id it was given.
FluidStage register_fluids(std::span<const records::FluidRules> fluids, const Registry& registry) {
  FluidStage stage;
  for (const auto& f : fluids) {
    const auto block = registry.id_of(f.material);
    if (!block) {
      OSTREL_WARN(kFluidTarget, "a fluid names a block nothing registered; it will not be drawn",
                  log::text("fluid", f.id), log::text("material", f.material));
      continue;
    }
    ostrel_core::fluid::Registered r;
    r.name = f.id;
    r.waterlogs_at = f.waterlogs_at;
    r.evaporates = f.evaporates;
    r.opacity = f.opacity;
    r.material = *block;
    r.washes = f.washes;
    r.tick_rate = f.tick_rate;
    r.color_r = f.color_r;
    r.color_g = f.color_g;
    r.color_b = f.color_b;
    r.light_falloff = f.light_falloff;
    auto id = stage.fluids.register_fluid(std::move(r));
    if (!id) {
      OSTREL_WARN(kFluidTarget, fmt::format("could not register a fluid: {}", id.error().message()),
                  log::text("fluid", f.id));
      continue;
    }
    // The name comes from the record again, because `r` was moved into the registration.
    stage.ids.emplace_back(f.id, *id);
  }
  return stage;
}

std::vector<ostrel_core::proto::FluidDef> fluid_defs(const ostrel_core::fluid::Fluids& fluids,
                                                     const MaterialMap& map) {
  std::vector<ostrel_core::proto::FluidDef> defs;
  const auto registered = fluids.registered();
  for (std::size_t i = 0; i < registered.size(); ++i) {
    // Fluid ids are one-based positions: the first registered fluid has id 1.
    const auto id = static_cast<ostrel_core::fluid::FluidId>(i + 1);
    // Skipping a placeholder does not renumber the rest. If the second of three is one, the
    // definitions carry ids 1 and 3.
    if (fluids.is_placeholder(id)) continue;
    const auto& f = registered[i];
    ostrel_core::proto::FluidDef d;
    d.id = id;
    d.name = f.name;
    // A fluid whose material has no world id is still sent, under the unknown material.
    d.material = map.to_world(f.material).value_or(kUnknownWorldId);
    d.colour = {f.color_r, f.color_g, f.color_b};
    d.opacity = f.opacity;
    defs.push_back(std::move(d));
  }
  return defs;
}

std::uint64_t first_time_of_day(std::span<const ostrel_core::script::media::Sky> skies,
                                std::uint32_t day_length) {
  // The sky SkyBook uses without a domain: the last one registered without a domain. Without
  // one, the first named domain's (by name), its last registration.
  const ostrel_core::script::media::Sky* chosen = nullptr;
  for (const auto& s : skies) {
    // There is no break, so the last match stays.
    if (!s.domain) chosen = &s;
  }
  if (chosen == nullptr) {
    for (const auto& s : skies) {
      if (!s.domain) continue;
      // Equality also replaces the choice, which makes the last registration of a domain win. For
      // domains b, a, a the choice moves from b to the first a and then to the second.
      if (chosen == nullptr || *s.domain < *chosen->domain || *s.domain == *chosen->domain) chosen = &s;
    }
  }
  if (chosen == nullptr) return 0;
  // The start time is a fraction of the day: 0.25 of a 24000-tick day gives 6000.
  const double at = static_cast<double>(chosen->start_time) * static_cast<double>(day_length);
  if (!(at > 0.0)) return 0;  // negative, zero or NaN
  return ostrel_core::num::saturate<std::uint64_t>(at);
}

SkyStart sky_start(std::span<const ostrel_core::script::media::Sky> skies) {
  SkyStart s;
  s.book = skies::SkyBook::from_registered(skies);
  // With no sky registered, the day length keeps the default of SkyStart and nothing is logged.
  if (s.book.default_sky() || !s.book.by_domain().empty()) {
    s.day_length = s.book.day_length_ticks();
    OSTREL_INFO(kTarget, "a mod registered a sky", log::value("day_length_ticks", s.day_length));
  }
  // Must follow the day length above, which scales the start time.
  s.time_of_day = first_time_of_day(skies, s.day_length);
  return s;
}

std::optional<std::string> default_tool(std::span<const records::Tool> tools,
                                        const std::set<std::string, std::less<>>& reference_mods) {
  std::optional<std::tuple<bool, std::string>> best;
  for (const auto& t : tools) {
    if (!t.is_default) continue;
    // An id without a colon counts as its own mod name, because substr then takes the whole
    // string.
    const std::string_view mod = std::string_view(t.id).substr(0, t.id.find(':'));
    // False sorts before true, so a default from outside the reference mods beats one from within,
    // and the smaller id breaks ties. With base as a reference mod, zeta:axe wins over base:hand.
    std::tuple<bool, std::string> key{reference_mods.contains(mod), t.id};
    if (!best || key < *best) best = std::move(key);
  }
  if (!best) return std::nullopt;
  return std::get<1>(*best);
}

ToolTables tool_tables(std::vector<records::Tool> tools, const std::vector<records::BlockRules>& rules,
                       const NameMap& block_ids, std::vector<ostrel_core::inventory::slots::ViewDef> views,
                       std::optional<std::size_t> main_slots, std::uint32_t slot_grain,
                       const std::set<std::string, std::less<>>& reference_mods, std::size_t resistances) {
  ToolTables t;
  // This and the speeds below read the tool list, so both must run before the loop that moves the
  // tools out.
  t.default_tool = default_tool(tools, reference_mods);
  t.tool_speeds = records::resolve_tool_speeds(tools, rules, block_ids);
  for (auto& tool : tools) {
    // The key is a separate copy, since the tool it comes from is moved in the same call. For a
    // repeated id the later tool replaces the earlier.
    std::string id = tool.id;
    t.tools.insert_or_assign(std::move(id), std::move(tool));
  }
  OSTREL_INFO(kTarget, "inventory views registered", log::value("views", views.size()));
  t.views = std::move(views);
  if (main_slots)
    OSTREL_INFO(kTarget, "the main inventory view is a fixed size", log::value("main_slots", *main_slots));
  t.main_slots = main_slots;
  // A grain of 0 or 1 is stored just the same, only without a log line.
  if (slot_grain > 1) {
    OSTREL_INFO(kTarget, "a right-click moves loose material in whole grains",
                log::value("slot_grain", slot_grain));
  }
  t.slot_grain = slot_grain;
  // `resistances` is just the count for this line; it has no effect on the tables.
  OSTREL_INFO(kTarget, "breaking rules built", log::value("hardness", resistances),
              log::value("tools", t.tools.size()));
  return t;
}

// Moves seven tables into the hub's start data. The world names, light, passable, friction and
// washes_away tables stay in `rules` and can still be read afterwards.
void hand_to_hub(RuleTables& rules, transport::endpoint::HubInit& init) {
  init.block_ids = std::move(rules.block_ids);
  init.whole_materials = std::move(rules.whole_materials);
  init.item_materials = std::move(rules.slot_item_materials);
  init.drops = std::move(rules.drops);
  init.resistances = std::move(rules.resistances);
  init.placing_materials = std::move(rules.placing_materials);
  init.placing_exceptions = std::move(rules.placing_exceptions);
}

}  // namespace ostrel_server::handle
