#pragma once
// The tables a client receives after login, built once at start and borrowed by every session.

#include <optional>
#include <vector>

#include "presentation/atmosphere.hpp"
#include "proto/records/content.hpp"

namespace ostrel_core::session {

struct ContentTables {
  std::vector<proto::ModEntry> mods;
  std::vector<proto::MaterialDef> materials;  // by material id
  std::vector<proto::ToolDef> tools;
  std::vector<proto::FluidDef> fluids;
  std::vector<proto::ActionDef> actions;
  std::vector<proto::SettingDef> settings;
  std::vector<proto::SoundDef> sounds;
  std::vector<proto::FontDef> fonts;
  std::vector<proto::PictureDef> pictures;
  std::vector<proto::ModelDef> models;
  std::optional<proto::ThemeDef> theme;
  std::vector<proto::HudScriptDef> hud_scripts;
  std::vector<proto::SoundBinding> sound_bindings;
  std::optional<atmosphere::CloudLayer> cloud_deck;
};

}  // namespace ostrel_core::session
