/*
 * Holds plain value records that carry a world's content definitions to the client, with no
 * behaviour beyond listing their fields and comparing themselves. Each fields() returns a tuple of
 * member pointers for the codec to follow, so the order in that tuple sets the byte layout. The
 * messages in proto/server.hpp wrap the records, as lists for the tables and as one optional for
 * the theme. A member left out of fields() would still count in operator==, so a record read back
 * could differ from the one that was sent.
 */
#pragma once
// The content tables a client receives once after login: mods, materials, tools, fluids,
// actions, settings, sounds, pictures, fonts, HUD scripts, models and the theme. Material ids
// are the world's stored ids. Each record declares its fields once, in wire order.
//
// Worked example: ModEntry{"a", "1", hash of 32 x 07} -> 01 61 01 31 07 07 ... 07

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "proto/records/common.hpp"

namespace ostrel_core::proto {

struct ModEntry {
  std::string id;
  std::string version;  // semantic version as text
  // Fixed at 32 bytes, so no count goes before it, unlike the two strings.
  Hash hash{};          // the mod's content hash
  static constexpr auto fields() { return std::tuple{&ModEntry::id, &ModEntry::version, &ModEntry::hash}; }
  friend bool operator==(const ModEntry&, const ModEntry&) = default;
};

// The scale is a varint, so its size follows its value: 300 takes the two bytes AC 02. The two
// colours are Rgb and carry no alpha.
struct MaterialTint {
  std::uint8_t strength = 0;
  std::uint16_t scale = 0;
  Rgb low{};
  Rgb high{};
  static constexpr auto fields() {
    return std::tuple{&MaterialTint::strength, &MaterialTint::scale, &MaterialTint::low, &MaterialTint::high};
  }
  friend bool operator==(const MaterialTint&, const MaterialTint&) = default;
};

// MaterialDef holds this behind an optional, so a flicker with depth 0 and rate 0 is still
// distinct from no flicker at all.
struct MaterialFlicker {
  std::uint8_t depth = 0;
  std::uint8_t rate = 0;
  static constexpr auto fields() { return std::tuple{&MaterialFlicker::depth, &MaterialFlicker::rate}; }
  friend bool operator==(const MaterialFlicker&, const MaterialFlicker&) = default;
};

// The flags are one byte each, written 0 or 1.
struct MaterialDef {
  // First on the wire although it is optional, so a material without a step sound opens with 00
  // and its id comes second.
  std::optional<std::string> step_sound;
  std::uint16_t id = 0;  // world material id; the table is sorted by it
  std::string name;
  bool block = false;  // false for a registered item
  std::optional<Hash> texture;
  bool transparent = false;
  bool cutout = false;
  bool passable = false;
  bool sway = false;
  bool billboard = false;
  bool cross = false;
  float friction = 1.0f;
  std::optional<MaterialTint> tint;
  bool whole = false;
  std::optional<std::string> model;
  std::optional<MaterialFlicker> flicker;

  // Nothing is skipped when it equals its default. A material with id 12, name "a" and all else at
  // default takes 20 bytes: 1 for the absent sound, 1 for the id, 2 for the name, 12 for the flags
  // and absent optionals, and 4 for the friction.
  static constexpr auto fields() {
    return std::tuple{
        &MaterialDef::step_sound, &MaterialDef::id,          &MaterialDef::name,   &MaterialDef::block,
        &MaterialDef::texture,    &MaterialDef::transparent, &MaterialDef::cutout, &MaterialDef::passable,
        &MaterialDef::sway,       &MaterialDef::billboard,   &MaterialDef::cross,  &MaterialDef::friction,
        &MaterialDef::tint,       &MaterialDef::whole,       &MaterialDef::model,  &MaterialDef::flicker};
  }
  friend bool operator==(const MaterialDef&, const MaterialDef&) = default;
};

struct ToolDef {
  std::string id;
  std::string name;
  // Sent as text rather than as an enum index, so the codec accepts other words too and both ends
  // must agree on the spelling.
  std::string brush;  // "block", "subnode" or "whole"
  bool is_default = false;
  static constexpr auto fields() {
    return std::tuple{&ToolDef::id, &ToolDef::name, &ToolDef::brush, &ToolDef::is_default};
  }
  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

struct FluidDef {
  // A numbering of its own, one byte wide. It is not a world material id; `material` below links
  // the fluid to its block.
  std::uint8_t id = 0;  // fluid id
  std::string name;
  std::uint16_t material = 0;  // world id of the fluid's block material
  Rgb colour{};
  float opacity = 0.0f;
  static constexpr auto fields() {
    return std::tuple{&FluidDef::id, &FluidDef::name, &FluidDef::material, &FluidDef::colour,
                      &FluidDef::opacity};
  }
  friend bool operator==(const FluidDef&, const FluidDef&) = default;
};

// The mod id is third here but first in SettingDef. All four members are strings, so a positional
// initialiser in the wrong order would still compile.
struct ActionDef {
  std::string id;
  std::string description;
  std::string mod_id;
  std::string default_key;
  static constexpr auto fields() {
    return std::tuple{&ActionDef::id, &ActionDef::description, &ActionDef::mod_id, &ActionDef::default_key};
  }
  friend bool operator==(const ActionDef&, const ActionDef&) = default;
};

struct SettingDef {
  std::string mod_id;
  std::string id;
  std::string name;
  std::string description;
  // Decides how default_value is read: 1 means "on" for a toggle but the first option for a
  // choice.
  bool choice = false;  // the setting lists options
  std::vector<std::string> options;
  // With options {"low", "high"}, 2 selects "high", so subtract one before indexing the vector.
  std::uint32_t default_value = 0;  // a toggle's 0 or 1, or a one-based index into options
  static constexpr auto fields() {
    return std::tuple{&SettingDef::mod_id,       &SettingDef::id,     &SettingDef::name,
                      &SettingDef::description,  &SettingDef::choice, &SettingDef::options,
                      &SettingDef::default_value};
  }
  friend bool operator==(const SettingDef&, const SettingDef&) = default;
};

struct SoundDef {
  std::string id;
  std::string mod_id;
  // Optional, so a sound can be listed without a file; that costs one 00 byte instead of 01 and 32
  // hash bytes.
  std::optional<Hash> file;
  float gain = 1.0f;
  float pitch_variance = 0.0f;
  static constexpr auto fields() {
    return std::tuple{&SoundDef::id, &SoundDef::mod_id, &SoundDef::file, &SoundDef::gain,
                      &SoundDef::pitch_variance};
  }
  friend bool operator==(const SoundDef&, const SoundDef&) = default;
};

// Links a cue to a sound by text id. {"a", "b", "c"} is written 01 61 01 62 01 63.
struct SoundBinding {
  std::string cue;
  std::string sound;
  std::string mod_id;
  static constexpr auto fields() {
    return std::tuple{&SoundBinding::cue, &SoundBinding::sound, &SoundBinding::mod_id};
  }
  friend bool operator==(const SoundBinding&, const SoundBinding&) = default;
};

// Used by both the picture table and the font table.
struct PictureDef {
  std::string id;
  std::string mod_id;
  std::optional<Hash> file;
  // FontDef is an alias of this type, so a change to these fields alters the font table's bytes as
  // well as the picture table's.
  static constexpr auto fields() {
    return std::tuple{&PictureDef::id, &PictureDef::mod_id, &PictureDef::file};
  }
  friend bool operator==(const PictureDef&, const PictureDef&) = default;
};
using FontDef = PictureDef;

struct HudScriptDef {
  std::string mod_id;
  std::optional<Hash> file;
  std::uint16_t reserve = 0;
  static constexpr auto fields() {
    return std::tuple{&HudScriptDef::mod_id, &HudScriptDef::file, &HudScriptDef::reserve};
  }
  friend bool operator==(const HudScriptDef&, const HudScriptDef&) = default;
};

struct ModelDef {
  std::string id;
  std::string mod_id;
  std::optional<Hash> file;
  float scale = 1.0f;
  // Independent of `file`: each optional has its own presence byte, so either may be absent
  // without the other.
  std::optional<Hash> texture;
  static constexpr auto fields() {
    return std::tuple{&ModelDef::id, &ModelDef::mod_id, &ModelDef::file, &ModelDef::scale,
                      &ModelDef::texture};
  }
  friend bool operator==(const ModelDef&, const ModelDef&) = default;
};

// Nine optionals follow the mod id, so a theme can set any subset. With mod id "a" and nothing
// set, the record is 01 61 and nine 00 bytes, 11 in all.
struct ThemeDef {
  std::string mod_id;
  std::optional<std::string> font;
  std::optional<std::string> text_font;
  std::optional<Hash> sheet;
  std::optional<Hash> button;
  std::optional<Colour> text_colour;
  std::optional<Colour> heading_colour;
  std::optional<Colour> background_colour;
  std::optional<Colour> button_colour;
  std::optional<Colour> accent_colour;
  static constexpr auto fields() {
    return std::tuple{&ThemeDef::mod_id,         &ThemeDef::font,
                      &ThemeDef::text_font,      &ThemeDef::sheet,
                      &ThemeDef::button,         &ThemeDef::text_colour,
                      &ThemeDef::heading_colour, &ThemeDef::background_colour,
                      &ThemeDef::button_colour,  &ThemeDef::accent_colour};
  }
  friend bool operator==(const ThemeDef&, const ThemeDef&) = default;
};

}  // namespace ostrel_core::proto
