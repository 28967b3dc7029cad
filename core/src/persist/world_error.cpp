/*
 * Builds the values that describe a world database failure and turns them into text. Each factory
 * starts from make(), which sets the kind, then fills the fields that kind uses. message() and
 * debug() later switch on the kind to choose which fields to print, so a factory and both switches
 * have to agree on what a kind carries. Neither text includes the wrapped cause; a caller reaches
 * that through source().
 */
#include "persist/world_error.hpp"

#include <fmt/format.h>

#include "persist/sqlite.hpp"
#include "world/overworld.hpp"

namespace ostrel_core::persist {

namespace {

// Fields a factory does not set afterwards keep the defaults from the struct, so reading one that
// does not belong to the kind gives a default and not stale data.
WorldError make(WorldErrorKind kind) {
  WorldError e;
  e.kind = kind;
  return e;
}

// Indexed by the enumerator's numeric value in debug(), so the order must match WorldErrorKind
// exactly: Sql is 0 and MetaKept is 16. A kind inserted in the enum but not here shifts every
// later name by one, and the last kind would then read past the end.
constexpr const char* kKindNames[] = {"Sql",
                                      "Chunk",
                                      "Fluid",
                                      "Entity",
                                      "ModStorage",
                                      "Player",
                                      "Materials",
                                      "Fluids",
                                      "FluidId",
                                      "SchemaVersion",
                                      "OverworldIsNotDestroyable",
                                      "NoSuchLevel",
                                      "NoVoxels",
                                      "WorldOption",
                                      "FluidKept",
                                      "MetaDamaged",
                                      "MetaKept"};

}  // namespace

// Takes the concrete SQLite error and wraps it with make_source itself, while the other factories
// with a cause expect a ready SourcePtr.
WorldError WorldError::sql(const sqlite::SqliteError& err) {
  auto e = make(WorldErrorKind::Sql);
  e.cause = make_source(err);
  return e;
}

// std::unexpected converts to any std::expected whose error is a WorldError, so one helper serves
// functions with different value types.
std::unexpected<WorldError> sql_error(const sqlite::SqliteError& e) {
  return std::unexpected(WorldError::sql(e));
}

WorldError WorldError::chunk(coords::ChunkPos pos, std::string domain, SourcePtr codec) {
  auto e = make(WorldErrorKind::Chunk);
  e.pos = pos;
  e.domain = std::move(domain);
  e.cause = std::move(codec);
  return e;
}

// Carries the same fields as chunk(); only the kind tells the two apart when the text is built.
WorldError WorldError::fluid(coords::ChunkPos pos, std::string domain, SourcePtr decode) {
  auto e = make(WorldErrorKind::Fluid);
  e.pos = pos;
  e.domain = std::move(domain);
  e.cause = std::move(decode);
  return e;
}

// The explanation is plain text in reason, not a wrapped error, so cause is left at its default.
WorldError WorldError::entity(coords::ChunkPos pos, std::string domain, std::string reason) {
  auto e = make(WorldErrorKind::Entity);
  e.pos = pos;
  e.domain = std::move(domain);
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::mod_storage(std::string mod_id, std::string key, std::string reason) {
  auto e = make(WorldErrorKind::ModStorage);
  e.mod_id = std::move(mod_id);
  e.key = std::move(key);
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::player_row(std::string player, std::string reason) {
  auto e = make(WorldErrorKind::Player);
  e.player = std::move(player);
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::materials(SourcePtr idmap) {
  auto e = make(WorldErrorKind::Materials);
  e.cause = std::move(idmap);
  return e;
}

WorldError WorldError::fluids(SourcePtr fluidmap) {
  auto e = make(WorldErrorKind::Fluids);
  e.cause = std::move(fluidmap);
  return e;
}

// No domain is taken, so domain stays empty; that is why this kind has its own case without a
// domain in both message() and debug().
WorldError WorldError::fluid_id(coords::ChunkPos pos, SourcePtr unmapped) {
  auto e = make(WorldErrorKind::FluidId);
  e.pos = pos;
  e.cause = std::move(unmapped);
  return e;
}

// Both numbers have the same type, so swapped arguments would compile and silently reverse the
// text built by message().
WorldError WorldError::schema_version(std::int64_t found, std::int64_t expected) {
  auto e = make(WorldErrorKind::SchemaVersion);
  e.found = found;
  e.expected = expected;
  return e;
}

WorldError WorldError::overworld_is_not_destroyable() {
  return make(WorldErrorKind::OverworldIsNotDestroyable);
}

WorldError WorldError::no_such_level(std::uint8_t level) {
  auto e = make(WorldErrorKind::NoSuchLevel);
  e.level = level;
  return e;
}

WorldError WorldError::no_voxels(std::string domain) {
  auto e = make(WorldErrorKind::NoVoxels);
  e.domain = std::move(domain);
  return e;
}

// The option's id is stored in key, as there is no separate id field; message() reads it back from
// there.
WorldError WorldError::world_option(std::string id, std::string reason) {
  auto e = make(WorldErrorKind::WorldOption);
  e.key = std::move(id);
  e.reason = std::move(reason);
  return e;
}

WorldError WorldError::fluid_kept(coords::ChunkPos pos, std::string domain) {
  auto e = make(WorldErrorKind::FluidKept);
  e.pos = pos;
  e.domain = std::move(domain);
  return e;
}

WorldError WorldError::meta_damaged(std::string key, std::string reason) {
  auto e = make(WorldErrorKind::MetaDamaged);
  e.key = std::move(key);
  e.reason = std::move(reason);
  return e;
}

// Carries the key alone; the reason a value was unreadable belongs to meta_damaged().
WorldError WorldError::meta_kept(std::string key) {
  auto e = make(WorldErrorKind::MetaKept);
  e.key = std::move(key);
  return e;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a text here.
std::string WorldError::message() const {
  switch (kind) {
    case WorldErrorKind::Sql:
      return "world database error";
    case WorldErrorKind::Chunk:
      return fmt::format("chunk at ({}, {}, {}) in domain `{}`", pos.x, pos.y, pos.z, domain);
    case WorldErrorKind::Fluid:
      return fmt::format("fluid for chunk at ({}, {}, {}) in domain `{}`", pos.x, pos.y, pos.z, domain);
    case WorldErrorKind::Entity:
      return fmt::format("entity in chunk ({}, {}, {}) in domain `{}`: {}", pos.x, pos.y, pos.z, domain,
                         reason);
    case WorldErrorKind::ModStorage:
      return fmt::format("mod `{}` storage key `{}`: {}", mod_id, key, reason);
    case WorldErrorKind::Player:
      return fmt::format("player `{}`: {}", player, reason);
    case WorldErrorKind::Materials:
      return "material id mapping failed";
    case WorldErrorKind::Fluids:
      return "fluid id mapping failed";
    case WorldErrorKind::FluidId:
      return fmt::format("fluid for chunk at ({}, {}, {})", pos.x, pos.y, pos.z);
    case WorldErrorKind::SchemaVersion:
      return fmt::format(
          "world uses schema version {}, but this build understands {} — the world was created "
          "by a different engine version",
          found, expected);
    case WorldErrorKind::OverworldIsNotDestroyable:
      return fmt::format(
          "`{}` cannot be destroyed: it is the domain every chunk written before domains existed "
          "belongs to, so deleting it means deleting the world",
          domain::kOverworld);
    case WorldErrorKind::NoSuchLevel:
      // The bounds are literals used only for this text, so a change in the range of levels has to
      // be made here too. The level prints as a number although it is a byte: 9 gives "there is no
      // LOD level 9; levels run 1..=5".
      return fmt::format("there is no LOD level {}; levels run {}..={}", level, 1, 5);
    case WorldErrorKind::NoVoxels:
      return fmt::format("domain `{}` holds no voxels; it takes entities and nothing else", domain);
    case WorldErrorKind::WorldOption:
      return fmt::format("world option `{}`: {}", key, reason);
    case WorldErrorKind::FluidKept:
      return fmt::format(
          "fluid for chunk at ({}, {}, {}) in domain `{}` could not be read; the stored layer is kept and "
          "not overwritten",
          pos.x, pos.y, pos.z, domain);
    case WorldErrorKind::MetaDamaged:
      return fmt::format("meta `{}` cannot be read: {}; the row is kept as it is", key, reason);
    case WorldErrorKind::MetaKept:
      return fmt::format("meta `{}` could not be read; the stored row is kept and not overwritten", key);
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return "world database error";
}

// Starts with the kind's name and appends the identifying fields for some kinds. Doubled braces
// print one literal brace, and {:?} quotes and escapes a string, so odd characters in a mod's key
// stay visible. The reason text is left out; message() has it.
std::string WorldError::debug() const {
  std::string out = fmt::format("WorldError::{}", kKindNames[static_cast<int>(kind)]);
  switch (kind) {
    case WorldErrorKind::Chunk:
    case WorldErrorKind::Fluid:
    case WorldErrorKind::Entity:
    case WorldErrorKind::FluidKept:
      out += fmt::format(" {{ pos: ({}, {}, {}), domain: {:?} }}", pos.x, pos.y, pos.z, domain);
      break;
    case WorldErrorKind::FluidId:
      out += fmt::format(" {{ pos: ({}, {}, {}) }}", pos.x, pos.y, pos.z);
      break;
    case WorldErrorKind::ModStorage:
      out += fmt::format(" {{ mod_id: {:?}, key: {:?} }}", mod_id, key);
      break;
    case WorldErrorKind::SchemaVersion:
      out += fmt::format(" {{ found: {}, expected: {} }}", found, expected);
      break;
    case WorldErrorKind::NoSuchLevel:
      out += fmt::format(" {{ level: {} }}", level);
      break;
    case WorldErrorKind::MetaDamaged:
    case WorldErrorKind::MetaKept:
      out += fmt::format(" {{ key: {:?} }}", key);
      break;
    // The remaining kinds print the bare name, even those with fields: NoVoxels gives
    // "WorldError::NoVoxels" without its domain. A new kind also lands here with no compiler
    // warning, unlike in message().
    default:
      break;
  }
  return out;
}

}  // namespace ostrel_core::persist
