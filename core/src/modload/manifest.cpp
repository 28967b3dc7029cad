/*
 * Turns mod.toml files into checked ModManifest records and finds the mods in a directory.
 * scan_directory lists and sorts the entry names, then calls load for each directory that holds a
 * manifest. load reads the bytes, checks that they are UTF-8, parses them and validates the
 * result, stopping at the first failure. Each failure becomes a ManifestError, whose factories
 * fill just the fields that message prints for that kind, plus the underlying cause where there is
 * one. WorldOption::resolve stands apart and picks the value an option has in a world.
 */
#include "modload/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "modload/files.hpp"
#include "modload/manifest_toml.hpp"
#include "proto/codec.hpp"

namespace ostrel_core::modload::manifest {

namespace fs = std::filesystem;

std::expected<ModManifest, ManifestError> ModManifest::load(const fs::path& mod_dir) {
  const fs::path manifest_path = mod_dir / "mod.toml";
  // A link may name a file inside the mod only; anything else is never read.
  std::error_code ec;
  // A plain file skips the containment check, and a missing one falls through to the read, which
  // reports the system's error. A dangling link, or one to a directory, is refused here with the
  // same text as a link that leads outside.
  if (fs::is_symlink(fs::symlink_status(manifest_path, ec)) &&
      !files::is_regular_file_within(mod_dir, "mod.toml")) {
    return std::unexpected(
        ManifestError::read(manifest_path, IoError("symbolic link leads out of the mod's directory")));
  }
  auto bytes = files::read_mod_file(manifest_path);
  if (!bytes) return std::unexpected(ManifestError::read(manifest_path, std::move(bytes.error())));
  if (!proto::is_valid_utf8(*bytes)) {
    return std::unexpected(ManifestError::read(manifest_path, IoError("stream did not contain valid UTF-8")));
  }
  // A view into `bytes`, which must outlive the parsing below.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto manifest = read_manifest_toml(text, manifest_path.string());
  if (!manifest) {
    return std::unexpected(ManifestError::parse(manifest_path, std::move(manifest.error())));
  }
  // Runs last because it works on the parsed fields; a manifest that load returns has passed every
  // check in validate.
  if (auto ok = manifest->validate(mod_dir); !ok) return std::unexpected(std::move(ok.error()));
  // `*manifest` is not a local variable's name, so without the move the whole record would be
  // copied.
  return std::move(*manifest);
}

std::string option_text(const WorldOptionValue& value) {
  if (const auto* toggle = std::get_if<Toggle>(&value)) return toggle->on ? "true" : "false";
  // The variant has two alternatives, so what is not a Toggle is a Choice.
  return std::get<Choice>(value).text;
}

WorldOptionValue WorldOption::resolve(std::optional<std::string_view> configured) const {
  if (options.empty()) {
    // Only these two exact texts count. "True" or "1" gives the default, just as having nothing
    // configured does.
    if (configured == "true") return Toggle{true};
    if (configured == "false") return Toggle{false};
    return Toggle{default_value != 0};
  }
  if (configured) {
    for (const auto& o : options)
      if (o == *configured) return Choice{o};
  }
  // Turns the one-based default into an index: with three options, 2 gives index 1, the second
  // option. Both 0 and an out-of-range 5 give the first one, so the access below stays in bounds;
  // the list is not empty at this point.
  std::size_t index = default_value == 0 ? 0 : default_value - 1;
  if (index >= options.size()) index = 0;
  return Choice{options[index]};
}

std::expected<std::vector<DiscoveredMod>, ManifestError> scan_directory(const fs::path& mods_dir) {
  std::error_code ec;
  fs::directory_iterator it(mods_dir, ec);
  if (ec) return std::unexpected(ManifestError::scan(mods_dir, IoError::from_code(ec)));
  // Names are collected before any manifest is loaded, because the listing order is unspecified
  // and the first failing manifest ends the scan.
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename());
  }
  // Catches an increment that failed and ended the loop; without it a partial listing would pass
  // for a complete one.
  if (ec) return std::unexpected(ManifestError::scan(mods_dir, IoError::from_code(ec)));
  // Byte order of the names: the same directory reports the same first problem on every run.
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  std::vector<DiscoveredMod> found;
  for (const auto& name : names) {
    fs::path dir = mods_dir / name;
    // Follows links, so a link to a mod directory counts as a directory. An entry whose type
    // cannot be read is skipped rather than reported.
    if (!fs::is_directory(dir, ec)) continue;
    // Tested before load, which would report a missing manifest as an error. A mod.toml link that
    // leads outside also gets its directory skipped here, whereas calling load on that directory
    // directly fails.
    if (!files::is_regular_file_within(dir, "mod.toml")) continue;
    auto manifest = ModManifest::load(dir);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // The manifest and path are moved, so neither may be used again in this pass.
    found.push_back(DiscoveredMod{std::move(*manifest), std::move(dir)});
  }
  // Directory order and id order can differ: with "a" holding id "zoo" and "b" holding id "art",
  // "a" is loaded first but "b" is returned first. Equal ids are not refused here; both mods stay
  // in the list.
  std::stable_sort(found.begin(), found.end(), [](const DiscoveredMod& a, const DiscoveredMod& b) {
    return a.manifest.id < b.manifest.id;
  });
  return found;
}

ManifestError ManifestError::conflicts_with_itself(std::string id) {
  return {.kind = ManifestErrorKind::ConflictsWithItself, .id = std::move(id)};
}

ManifestError ManifestError::read(fs::path manifest, IoError io) {
  return {.kind = ManifestErrorKind::Read, .path = std::move(manifest), .cause = make_source(std::move(io))};
}

ManifestError ManifestError::parse(fs::path manifest, std::string reader_error) {
  // The reader reports plain text, so it is wrapped in TextError to serve as a cause like the I/O
  // errors do.
  return {.kind = ManifestErrorKind::Parse,
          .path = std::move(manifest),
          .cause = make_source(TextError(std::move(reader_error)))};
}

ManifestError ManifestError::bad_id(fs::path mod_dir, std::string id) {
  // Designated initialisers have to follow the order in which the members are declared, so `id`
  // comes before `path` although the parameters are the other way round.
  return {.kind = ManifestErrorKind::BadId, .id = std::move(id), .path = std::move(mod_dir)};
}

ManifestError ManifestError::id_too_long(fs::path mod_dir, std::string id) {
  return {.kind = ManifestErrorKind::IdTooLong, .id = std::move(id), .path = std::move(mod_dir)};
}

ManifestError ManifestError::bad_theme(std::string id, std::string reason) {
  return {.kind = ManifestErrorKind::BadTheme, .id = std::move(id), .reason = std::move(reason)};
}

ManifestError ManifestError::bad_world_option(std::string id, std::string option, std::string reason) {
  return {.kind = ManifestErrorKind::BadWorldOption,
          .id = std::move(id),
          .option = std::move(option),
          .reason = std::move(reason)};
}

ManifestError ManifestError::bad_setting(std::string id, std::string setting, std::string reason) {
  // The setting's id travels in `option`, the field world options use too; `kind` tells the two
  // apart when message words the text.
  return {.kind = ManifestErrorKind::BadSetting,
          .id = std::move(id),
          .option = std::move(setting),
          .reason = std::move(reason)};
}

ManifestError ManifestError::bad_version(std::string id, std::string version) {
  return {.kind = ManifestErrorKind::BadVersion, .id = std::move(id), .version = std::move(version)};
}

ManifestError ManifestError::bad_requirement(std::string id, std::string requirement) {
  return {
      .kind = ManifestErrorKind::BadRequirement, .id = std::move(id), .requirement = std::move(requirement)};
}

ManifestError ManifestError::missing_entry(std::string id, fs::path mod_dir) {
  return {.kind = ManifestErrorKind::MissingEntry, .id = std::move(id), .path = std::move(mod_dir)};
}

ManifestError ManifestError::scan(fs::path mods_dir, IoError io) {
  return {.kind = ManifestErrorKind::Scan, .path = std::move(mods_dir), .cause = make_source(std::move(io))};
}

// For Read, Parse and Scan the text names only the path; the reason is in the cause, reached
// through source(), so callers that want the full story must print both.
std::string ManifestError::message() const {
  switch (kind) {
    case ManifestErrorKind::ConflictsWithItself:
      return fmt::format("mod `{}` lists itself in `conflicts`", id);
    case ManifestErrorKind::Read:
      return fmt::format("could not read `{}`", path.string());
    case ManifestErrorKind::Parse:
      return fmt::format("could not parse `{}`", path.string());
    case ManifestErrorKind::BadId:
      return fmt::format(
          "mod at `{}` has id `{}`: ids must be lowercase, start with a letter, and contain only "
          "letters, digits and underscores",
          path.string(), id);
    case ManifestErrorKind::IdTooLong:
      // The length counts bytes, the same unit as kMaxIdBytes, and the message gives it instead of
      // repeating the long id.
      return fmt::format("mod at `{}` has an id of {} bytes: mod ids are at most {} bytes, because {}",
                         path.string(), id.size(), kMaxIdBytes, kIdBoundReason);
    case ManifestErrorKind::BadTheme:
      return fmt::format("mod `{}` declares its theme wrongly: {}", id, reason);
    case ManifestErrorKind::BadWorldOption:
      return fmt::format("mod `{}` declares world option `{}` wrongly: {}", id, option, reason);
    case ManifestErrorKind::BadSetting:
      return fmt::format("mod `{}` declares setting `{}` wrongly: {}", id, option, reason);
    case ManifestErrorKind::BadVersion:
      return fmt::format("mod `{}` has version `{}`, which is not valid semver", id, version);
    case ManifestErrorKind::BadRequirement:
      return fmt::format("mod `{}` declares dependency `{}`, which is not a valid requirement", id,
                         requirement);
    case ManifestErrorKind::MissingEntry:
      return fmt::format("mod `{}` at `{}` has no {}", id, path.string(), "init.lua");
    case ManifestErrorKind::Scan:
      return fmt::format("could not scan mod directory `{}`", path.string());
  }
  // Reached only if `kind` holds a value outside the enumeration, since every listed kind returns
  // above. A new kind needs its own case, or it ends up with this text.
  return "unknown manifest error";
}

}  // namespace ostrel_core::modload::manifest
