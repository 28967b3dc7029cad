#include "session/login_tables.hpp"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "proto/codec.hpp"
#include "proto/protocol_error.hpp"

namespace ostrel_core::session {

namespace sm = proto::server;

namespace {

// The mod an entry belongs to: its `mod_id`, or the namespace of its qualified name.
std::string_view name_space(std::string_view qualified) { return qualified.substr(0, qualified.find(':')); }
std::string_view mod_of(const proto::ModEntry& e) { return e.id; }
std::string_view mod_of(const proto::MaterialDef& e) { return name_space(e.name); }
std::string_view mod_of(const proto::ToolDef& e) { return name_space(e.id); }
std::string_view mod_of(const proto::FluidDef& e) { return name_space(e.name); }
std::string_view mod_of(const proto::ActionDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::SettingDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::SoundDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::HudScriptDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::SoundBinding& e) { return e.mod_id; }
std::string_view mod_of(const proto::PictureDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::ModelDef& e) { return e.mod_id; }

// The mod whose entries take the most bytes (the first in byte order among equals).
template <class T>
std::string largest_contributor(std::span<const T> entries) {
  struct Share {
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  std::map<std::string_view, Share, std::less<>> by_mod;
  for (const auto& e : entries) {
    Share& s = by_mod[mod_of(e)];
    ++s.entries;
    s.bytes += proto::encode(e).size();
  }
  auto best = by_mod.begin();
  for (auto it = by_mod.begin(); it != by_mod.end(); ++it) {
    if (it->second.bytes > best->second.bytes) best = it;
  }
  if (best == by_mod.end()) return "no entries";
  return fmt::format("mod `{}` gives {} of the {} entries ({} bytes)", best->first, best->second.entries,
                     entries.size(), best->second.bytes);
}

}  // namespace

std::string OversizedTable::message() const {
  return fmt::format("the `{}` table is {} bytes, over the {}-byte message limit: {}", table, bytes,
                     proto::kMaxMessageBytes, contributor);
}

std::vector<proto::Frame> encode_login_tables(const ContentTables& t, const sm::SkyTable& sky,
                                              std::uint64_t mod_set) {
  using proto::encode;
  std::vector<proto::Frame> out;
  out.reserve(15);
  out.push_back(encode(sm::ModList{t.mods, mod_set}));
  out.push_back(encode(sm::MaterialTable{t.materials}));
  out.push_back(encode(sm::ToolTable{t.tools}));
  out.push_back(encode(sm::FluidTable{t.fluids}));
  out.push_back(encode(sky));
  out.push_back(encode(sm::ActionTable{t.actions}));
  out.push_back(encode(sm::SoundTable{t.sounds}));
  out.push_back(encode(sm::HudScriptTable{t.hud_scripts}));
  out.push_back(encode(sm::SoundBindingTable{t.sound_bindings}));
  out.push_back(encode(sm::FontTable{t.fonts}));
  out.push_back(encode(sm::SettingTable{t.settings}));
  out.push_back(encode(sm::PictureTable{t.pictures}));
  out.push_back(encode(sm::SetTheme{t.theme}));
  out.push_back(encode(sm::CloudDeck{t.cloud_deck}));
  out.push_back(encode(sm::ModelTable{t.models}));
  return out;
}

std::optional<OversizedTable> oversized_login_table(std::span<const proto::Frame> frames,
                                                    const ContentTables& t, const sm::SkyTable& sky) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t bytes = frames[i].size();
    if (bytes <= proto::kMaxMessageBytes) continue;
    auto named = [&](std::string table, std::string contributor) {
      return OversizedTable{std::move(table), bytes, std::move(contributor)};
    };
    switch (i) {
      case 0:
        return named("mods", largest_contributor<proto::ModEntry>(t.mods));
      case 1:
        return named("materials", largest_contributor<proto::MaterialDef>(t.materials));
      case 2:
        return named("tools", largest_contributor<proto::ToolDef>(t.tools));
      case 3:
        return named("fluids", largest_contributor<proto::FluidDef>(t.fluids));
      case 4:
        return named("sky", fmt::format("the overworld's sky of {} keyframes", sky.frames.size()));
      case 5:
        return named("actions", largest_contributor<proto::ActionDef>(t.actions));
      case 6:
        return named("sounds", largest_contributor<proto::SoundDef>(t.sounds));
      case 7:
        return named("hud_scripts", largest_contributor<proto::HudScriptDef>(t.hud_scripts));
      case 8:
        return named("sound_bindings", largest_contributor<proto::SoundBinding>(t.sound_bindings));
      case 9:
        return named("fonts", largest_contributor<proto::PictureDef>(t.fonts));
      case 10:
        return named("settings", largest_contributor<proto::SettingDef>(t.settings));
      case 11:
        return named("pictures", largest_contributor<proto::PictureDef>(t.pictures));
      case 12:
        return named("theme", fmt::format("the theme of mod `{}`", t.theme ? t.theme->mod_id : ""));
      case 13:
        return named("clouds", "the cloud deck");
      default:
        return named("models", largest_contributor<proto::ModelDef>(t.models));
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_core::session
