/*
 * Turns what the mods registered into the message records that clients receive. build_tables
 * drives the stage: it reads each kind of registration through registered(), which yields empty
 * results without a host, and passes the results to one builder per table. material_table joins
 * registry names, textures, rules and item names under the world's numbering, and with_world_ids
 * renumbers a table that was built under the identity map. Order matters towards the end, since
 * the block model check needs the model table and the theme appends to the fonts and pictures.
 */
#include "start/tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace ostrel_server::handle {

namespace log = ostrel_core::log;
namespace proto = ostrel_core::proto;
namespace records = ostrel_core::script::records;
namespace media = ostrel_core::script::media;
using ostrel_core::content::ContentIndex;
using ostrel_core::material::MaterialId;
using ostrel_core::persist::idmap::MaterialMap;

namespace {

// The world id clients know a material by, or none when the world has none for it.
std::optional<std::uint16_t> world_id_of(const MaterialMap& map, MaterialId runtime) {
  if (map.identity) return runtime;
  // A runtime id past the end of the forward list counts as unmapped, which also keeps the index
  // below in range.
  if (runtime >= map.forward.size()) return std::nullopt;
  const auto id = map.forward[runtime];
  if (id == ostrel_core::persist::idmap::kUnmapped) return std::nullopt;
  return id;
}

// Later entries replace earlier ones of the same name.
template <class T>
std::map<std::string_view, const T*> by_block(std::span<const T> entries) {
  // Keys view the entries' own strings and values point at the entries, so the span must outlive
  // the map. The callers here use it only within one call.
  std::map<std::string_view, const T*> out;
  for (const auto& e : entries) out.insert_or_assign(std::string_view(e.block), &e);
  return out;
}

// Optional groups (tint, flicker) are set only when the rule has them; otherwise the definition
// keeps its empty value.
void copy_rules(const records::BlockRules& r, proto::MaterialDef& def) {
  def.step_sound = r.step_sound;
  def.transparent = r.transparent;
  def.cutout = r.cutout;
  def.passable = r.passable;
  def.sway = r.sway;
  // A cross is also sent as a billboard: a rule with only cross set goes out with both flags true.
  def.billboard = r.billboard || r.cross;
  def.cross = r.cross;
  def.friction = r.friction;
  if (r.tint) def.tint = proto::MaterialTint{r.tint->strength, r.tint->scale, r.tint->low, r.tint->high};
  def.whole = r.whole;
  def.model = r.model;
  if (r.flicker) def.flicker = proto::MaterialFlicker{r.flicker->depth, r.flicker->rate};
}

// What `read` finds in the mods' engine; nothing registered when there are no mods.
template <class Read>
auto registered(const Host* host, Read read) -> decltype(read(host->vm)) {
  // The return type is the one `read` has, so the braces give that type's empty value and callers
  // need no null check of their own.
  if (!host) return {};
  return read(host->vm);
}

}  // namespace

// Walks the registry by runtime id and looks up texture, rules and item status by name. A material
// without a rule keeps the defaults of MaterialDef.
proto::server::MaterialTable material_table(const ostrel_core::material::Registry& registry,
                                            const MaterialMap& map, const ContentIndex& content,
                                            std::span<const records::BlockTexture> textures,
                                            std::span<const records::BlockRules> rules,
                                            std::span<const std::string> items) {
  const auto texture_of = by_block(textures);
  const auto rules_of = by_block(rules);
  const std::set<std::string_view> item_names(items.begin(), items.end());

  proto::server::MaterialTable table;
  const auto names = registry.names();
  table.materials.reserve(names.size());
  // The position in names() is the runtime id, which is what the map translates from.
  for (std::size_t runtime = 0; runtime < names.size(); ++runtime) {
    const std::string& name = names[runtime];
    const auto world_id = world_id_of(map, static_cast<MaterialId>(runtime));
    if (!world_id) {
      OSTREL_WARN(kTarget, "a material has no world id; clients will not be told of it",
                  log::text("material", name));
      continue;
    }
    proto::MaterialDef def;
    def.id = *world_id;
    def.name = name;
    // Any name not listed as an item counts as a block, including one that has neither texture nor
    // rules.
    def.block = !item_names.contains(name);
    if (auto t = texture_of.find(name); t != texture_of.end()) {
      const records::BlockTexture& texture = *t->second;
      def.texture = content.hash_of(texture.mod, texture.path);
      // The material still goes into the table, with an empty hash; only the log tells a missing
      // file from a texture never declared.
      if (!def.texture) {
        OSTREL_ERROR(kTarget,
                     "block declares a texture that is not in the mod directory; clients will draw the "
                     "missing-texture placeholder",
                     log::text("mod_id", texture.mod), log::text("path", texture.path),
                     log::text("block", name));
      }
    }
    if (auto r = rules_of.find(name); r != rules_of.end()) copy_rules(*r->second, def);
    table.materials.push_back(std::move(def));
  }
  // The loop ran in runtime order, which a stored map need not follow. With forward ids 0, 5, 3
  // the entries are pushed as 0, 5, 3 and leave here as 0, 3, 5.
  std::stable_sort(table.materials.begin(), table.materials.end(),
                   [](const proto::MaterialDef& a, const proto::MaterialDef& b) { return a.id < b.id; });
  return table;
}

// Files each definition under its old id, then walks the registry again and gives every mapped
// material its world id, so textures and rules need not be resolved a second time.
proto::server::MaterialTable with_world_ids(proto::server::MaterialTable table,
                                            const ostrel_core::material::Registry& registry,
                                            const MaterialMap& map) {
  if (map.identity) return table;
  // Built under the identity map: each material's id is its runtime id.
  std::vector<std::optional<proto::MaterialDef>> by_runtime(registry.size());
  for (auto& def : table.materials) {
    // An id outside the registry has no slot and is dropped instead of being written out of range.
    if (def.id < by_runtime.size()) by_runtime[def.id] = std::move(def);
  }
  proto::server::MaterialTable out;
  const auto names = registry.names();
  out.materials.reserve(names.size());
  for (std::size_t runtime = 0; runtime < names.size(); ++runtime) {
    const auto world_id = world_id_of(map, static_cast<MaterialId>(runtime));
    if (!world_id) {
      OSTREL_WARN(kTarget, "a material has no world id; clients will not be told of it",
                  log::text("material", names[runtime]));
      continue;
    }
    proto::MaterialDef def;
    if (by_runtime[runtime]) {
      // Each slot is visited once, so its definition can be moved out; texture and rules travel
      // with it.
      def = std::move(*by_runtime[runtime]);
    } else {
      def.name = names[runtime];
      def.block = true;  // no mod registered it as an item
    }
    // Set after both branches, because a moved definition still carries its runtime id here.
    def.id = *world_id;
    out.materials.push_back(std::move(def));
  }
  std::stable_sort(out.materials.begin(), out.materials.end(),
                   [](const proto::MaterialDef& a, const proto::MaterialDef& b) { return a.id < b.id; });
  return out;
}

proto::server::ToolTable tool_table(std::span<const records::Tool> tools) {
  proto::server::ToolTable table;
  table.tools.reserve(tools.size());
  for (const auto& t : tools) {
    // Any brush other than Subnode is sent as "block". The tools keep the order in which they were
    // passed in.
    table.tools.push_back(proto::ToolDef{
        t.id, t.name.value_or(t.id), t.brush == records::Brush::Subnode ? "subnode" : "block", t.is_default});
  }
  return table;
}

proto::server::ActionTable action_table(std::span<const media::Action> actions) {
  proto::server::ActionTable table;
  table.actions.reserve(actions.size());
  for (const auto& a : actions) {
    table.actions.push_back(proto::ActionDef{a.id, a.description, a.mod_id, a.default_key});
  }
  OSTREL_INFO(kTarget, "action table built", log::value("actions", table.actions.size()));
  return table;
}

proto::server::SettingTable setting_table(std::span<const ostrel_core::script::vm::Setting> settings) {
  if (settings.size() > kMaxSettings) {
    OSTREL_WARN(kTarget, "more mod settings than a screen holds; the rest are dropped",
                log::value("declared", settings.size()), log::value("cap", kMaxSettings));
    // Narrows only this view; the caller's list is untouched. With 70 declared, the last 6 are not
    // sent.
    settings = settings.first(kMaxSettings);
  }
  proto::server::SettingTable table;
  table.settings.reserve(settings.size());
  for (const auto& s : settings) {
    // Having options is what makes a setting a choice; one without them is a checkbox.
    const bool choice = !s.options.empty();
    // A choice among three options with default 0 goes out as 1, and with default 2 as 3; a
    // checkbox default of 1 stays 1.
    table.settings.push_back(proto::SettingDef{s.mod_id, s.id, s.name, s.description, choice, s.options,
                                               choice ? s.default_value + 1 : s.default_value});
  }
  OSTREL_INFO(kTarget, "mod setting table built", log::value("settings", table.settings.size()));
  return table;
}

TableStage build_tables(const ostrel_core::material::Registry& registry, const MaterialMap& map,
                        const ContentIndex& content, const Host* host) {
  TableStage out;
  const auto textures = registered(host, records::registered_block_textures);
  // Rules and items are kept in the result, not in locals like the textures, because later stages
  // read them again.
  out.block_rules = registered(host, records::registered_block_rules);
  out.items = registered(host, records::registered_items);
  ContentTables& t = out.tables;
  t.materials = material_table(registry, map, content, textures, out.block_rules, out.items);
  // The list returned by registered() lives until the end of this statement, which is enough
  // because the builder copies what it keeps.
  t.tools = tool_table(registered(host, records::registered_tools));
  t.actions = action_table(registered(host, media::registered_actions));
  t.settings = setting_table(registered(host, [](const auto& vm) { return vm.registered_settings(); }));

  t.sounds = sound_table(registered(host, media::registered_sounds), content);
  t.fonts = font_table(registered(host, media::registered_fonts), content);
  t.pictures = picture_table(registered(host, media::registered_pictures), content);
  t.models = model_table(registered(host, media::registered_model_sources), content);
  // Needs the finished model table, since it compares the rules' model names with the ids in it.
  check_block_models(out.block_rules, t.models);
  // Must follow the font and picture tables, as it appends the theme's files to them. The counts
  // those two logged therefore leave the theme's entries out.
  t.theme = choose_theme(host, content, t.fonts, t.pictures);
  t.cloud_deck = cloud_deck(registered(host, media::registered_clouds));
  t.sound_bindings = cue_bindings(registered(host, media::registered_bindings));
  t.hud_scripts = hud_script_table(registered(host, media::registered_hud_scripts), content);

  // Counts only materials whose texture hash was found, so a declared but missing file lowers this
  // number.
  const auto textured =
      std::ranges::count_if(t.materials.materials, [](const auto& m) { return m.texture.has_value(); });
  OSTREL_INFO(kTarget, "material table built", log::value("materials", t.materials.materials.size()),
              log::value("textured", textured));
  return out;
}

}  // namespace ostrel_server::handle
