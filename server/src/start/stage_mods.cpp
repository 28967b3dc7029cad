/*
 * Takes the world's lock, settles the option values, loads and freezes the mods with them, and
 * only then opens the world database. Settings enter at load_mods_and_world; each step that can
 * end the start returns std::expected, and its error is passed up unchanged. The material registry
 * is the state the steps share: the mods' names go in first, the extra names after them, and
 * open_world gets it last, when the numbering is settled. A single refused material, or a mod that
 * cannot be indexed, is logged and the start goes on.
 */
#include "start/stage_mods.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "persist/sqlite.hpp"
#include "script/api/media.hpp"
#include "script/read/records.hpp"

namespace ostrel_server::handle {

namespace fs = std::filesystem;
namespace log = ostrel_core::log;
namespace persist = ostrel_core::persist;
namespace sqlite = ostrel_core::persist::sqlite;
using ostrel_core::content::ContentIndex;
using ostrel_core::material::Registry;
using ostrel_core::proto::ModEntry;

namespace {

// SQLite reads a name that starts with "file:" as a URI (the connection takes URI names): a
// relative path of that form is handed over as "./file:..." so that it names the file it says.
fs::path sqlite_name(const fs::path& path) {
  const std::string text = path.string();
  // An absolute path begins with a slash, so it never needs the prefix. The relative
  // "file:w/world.sqlite" becomes "./file:w/world.sqlite".
  if (path.is_relative() && text.starts_with("file:")) return fs::path("./" + text);
  return path;
}

// A NUL byte would cut the path short at every system call: another file than the one named.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

StartError cannot_open(const fs::path& db, std::string text) {
  // Carries the code SQLite itself uses for a file it cannot open, so a path refused before SQLite
  // is called is reported as the same kind of error.
  return StartError::world(db,
                           persist::WorldError::sql(sqlite::SqliteError(SQLITE_CANTOPEN, std::move(text))));
}

// "could not {what} `{path}`: {reason} (os error {n})" for the errno just set.
ostrel_core::IoError refused(std::string_view what, const fs::path& path) {
  // errno is copied first, since the formatting below may change it. For the same reason a caller
  // must make no other call between the failure and this one.
  const std::error_code ec(errno, std::generic_category());
  return ostrel_core::IoError(fmt::format("could not {} `{}`: {}", what, path.string(),
                                          ostrel_core::IoError::from_code(ec).message()),
                              ec);
}

// SQLite could not open a file of the world: the first refusal the operating system tells of,
// as SQLite meets them: the directory opened, then written in, then the database file opened
// for reading and writing. Nothing when each of these works.
std::optional<ostrel_core::IoError> refusal_under(const fs::path& db) {
  // A bare file name has an empty parent path, and opening "" would fail; "world.sqlite" alone is
  // looked for in ".".
  const fs::path dir = db.has_parent_path() ? db.parent_path() : fs::path(".");
  // O_DIRECTORY makes an ordinary file standing in the directory's place a refusal too.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refused("open", dir);
  ::close(fd);
  // A new journal, write-ahead log or shared-memory file is made beside the database.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return refused("write in", dir);
  // Without O_CREAT the probe cannot leave a new database file behind; a missing one shows as
  // ENOENT, which is no refusal.
  const int file = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    if (errno == ENOENT) return std::nullopt;  // SQLite makes it
    return refused("open", db);
  }
  ::close(file);
  return std::nullopt;
}

// The world database at `db` could not be opened: SQLite's "unable to open database file" is
// followed by the cause the operating system gives, where one can be found.
StartError unopened(const fs::path& db, persist::WorldError error) {
  // Null when the source is some other type of error, so it is tested before its code is read.
  const auto* sql = ostrel_core::source_as<sqlite::SqliteError>(error.source());
  if (error.kind == persist::WorldErrorKind::Sql && sql != nullptr && sql->code() == SQLITE_CANTOPEN) {
    // The probe runs after SQLite has failed, so a cause that has gone in the meantime is not
    // found, and the error then stays as it was.
    if (auto why = refusal_under(db)) {
      // The chain becomes the world error, SQLite's sentence, then the system's refusal. The old
      // cause's message is read before the assignment replaces that cause.
      error.cause = ostrel_core::make_source(
          ostrel_core::TextError(sql->message(), ostrel_core::make_source(std::move(*why))));
    }
  }
  return StartError::world(db, std::move(error));
}

void log_refused_material(std::string_view name, const ostrel_core::material::RegistryError& e) {
  OSTREL_ERROR(kTarget, fmt::format("could not register material `{}`: {}", name, e.message()));
}

}  // namespace

fs::path database_path(const fs::path& world_path) { return world_path / kDatabaseFile; }

std::expected<OptionPairs, StartError> choose_world_options(const Settings& settings) {
  const fs::path db = database_path(settings.world_path);
  std::error_code ec;
  // With an error code passed, is_regular_file answers false instead of throwing when the path
  // cannot be examined. Such a path counts as a new world here, and open_world meets the real
  // failure later.
  if (has_nul(db) || !fs::is_regular_file(db, ec)) return settings.world_options;
  auto stored = persist::WorldDb::peek_world_options(sqlite_name(db));
  if (!stored) return std::unexpected(StartError::world(db, persist::WorldError::sql(stored.error())));
  // An existing world that stores no options yields an empty list, not the configured values:
  // those apply to a new world only.
  return stored->value_or(OptionPairs{});
}

std::expected<std::optional<Host>, StartError> load_mods(
    const Settings& settings, std::span<const std::pair<std::string, std::string>> options) {
  // An empty optional inside a successful result: having no mods directory is not a failure.
  if (!settings.mods_path) return std::optional<Host>();
  auto host = Host::load_selected_with_options(*settings.mods_path, kScriptMemoryLimit, kInstructionBudget,
                                               settings.enabled_mods, options);
  if (!host) return std::unexpected(StartError::mods(std::move(host.error())));
  // Frozen before the host is handed on, so the later steps read block names and ids from a closed
  // registration.
  if (auto frozen = host->vm.freeze(); !frozen) {
    using ostrel_core::script::host::HostError;
    using ostrel_core::script::host::HostErrorKind;
    return std::unexpected(
        StartError::mods(HostError{HostErrorKind::Script, {}, {}, std::move(frozen.error())}));
  }
  // The host logged each failure as it happened; this line is the start's own account of it.
  for (const auto& e : host->load_errors) {
    OSTREL_ERROR(kTarget, fmt::format("mod failed to load and is disabled: {}", e.error.with_detail()),
                 log::text("mod_id", e.mod_id));
  }
  return std::optional<Host>(std::move(*host));
}

std::expected<void, StartError> register_mod_materials(Registry& registry,
                                                       const ostrel_core::script::lua_vm::LuaVm& vm) {
  for (const auto& [name, script_id] : ostrel_core::script::records::registered_blocks(vm)) {
    // The registry picks its own number, while the scripts already hold script_id. If it gave 12
    // where the scripts hold 13, blocks they place would be another material, so the two must be
    // equal.
    auto id = registry.register_material(name);
    if (!id) {
      log_refused_material(name, id.error());
      // A refused name has no id to compare. If skipping it shifts the registry's numbers, the
      // check below ends the start at the next name that differs.
      continue;
    }
    if (*id != script_id) return std::unexpected(StartError::material_mismatch(name, *id, script_id));
  }
  return {};
}

std::vector<ModEntry> index_mods(const Host& host, ContentIndex& content) {
  // Read once for all mods; the loop then picks each mod's own by id, and a mod without one passes
  // an empty list.
  const auto hud_scripts = ostrel_core::script::media::registered_hud_scripts(host.vm);
  std::vector<ModEntry> mods;
  mods.reserve(host.resolved.mods.size());
  for (const auto& mod : host.resolved.mods) {
    std::vector<std::string> extra;
    for (const auto& s : hud_scripts) {
      if (s.mod_id == mod.id) extra.push_back(s.file);
    }
    // The hash starts as zero and stays so when indexing fails. The entry is added in either case,
    // so the list keeps one entry per resolved mod, in the same order.
    ModEntry entry{mod.id, mod.version.to_string(), {}};
    if (auto hash = content.add_mod_with(mod.id, mod.dir, extra)) {
      entry.hash = *hash;
    } else {
      OSTREL_ERROR(
          kTarget,
          fmt::format("could not index mod content, assets will not be pushed: {}", hash.error().message()),
          log::text("mod_id", mod.id));
    }
    mods.push_back(std::move(entry));
  }
  return mods;
}

void log_mods_loaded(const Host& host, const ContentIndex& content, const fs::path& mods_path) {
  OSTREL_INFO(kTarget, "mods loaded and registries frozen", log::value("mods", host.resolved.mods.size()),
              log::value("disabled", host.load_errors.size()),
              log::value("blocks", ostrel_core::script::records::registered_blocks(host.vm).size()),
              log::value("content_items", content.files().size()),
              log::value("content_bytes", content.total_bytes()));
  if (host.resolved.mods.empty()) {
    OSTREL_WARN(kTarget,
                "no mods loaded — this world will have no terrain, no tools, and anything already saved "
                "in it will draw as the missing-texture chequer. Check that the mod directory is beside "
                "the working directory and that the mods are not all disabled.",
                log::value("path", mods_path.string()));
  }
}

void register_extra_materials(Registry& registry, std::span<const std::string> names) {
  for (const auto& name : names) {
    if (auto id = registry.register_material(name); !id) log_refused_material(name, id.error());
  }
}

std::vector<persist::WorldOption> new_world_options(const std::optional<Host>& host) {
  std::vector<persist::WorldOption> out;
  // With an empty list open_world has nothing to store for a new world.
  if (!host) return out;
  out.reserve(host->option_values.size());
  for (const auto& [option, value] : host->option_values) {
    out.emplace_back(option, ostrel_core::modload::manifest::option_text(value));
  }
  return out;
}

std::expected<persist::WorldDb, StartError> open_world(
    const fs::path& world_path, Registry& registry, std::span<const persist::WorldOption> new_world_options) {
  const fs::path db = database_path(world_path);
  // Checked before the first file system call, so that no directory is made under a shortened
  // name.
  if (has_nul(db)) return std::unexpected(cannot_open(db, "the path holds a NUL byte"));
  std::error_code absent;
  // Asked before SQLite opens the file, because the open creates it. exists() clears the code for
  // a file that is plainly missing and sets it when the path could not be examined, so an unclear
  // answer does not count as a new world.
  const bool made_now = !fs::exists(db, absent) && !absent;
  // An empty parent means the working directory, which needs no making. A directory that already
  // exists is no error for create_directories.
  if (const fs::path dir = db.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(StartError::world_files(
          ostrel_core::IoError(fmt::format("could not create the world directory `{}`: {}", dir.string(),
                                           ostrel_core::IoError::from_code(ec).message()),
                               ec)));
    }
  }
  // Only SQLite gets the adjusted name; errors and the world object get `db` itself.
  auto conn = sqlite::Connection::open(sqlite_name(db));
  if (!conn) return std::unexpected(unopened(db, persist::WorldError::sql(conn.error())));
  // Stays empty unless the world is new and there are options, so an existing world's stored
  // values are not overwritten from here.
  persist::WorldDb::InOpen store_options;
  if (made_now && !new_world_options.empty()) {
    // Captures the span, not the strings, so the caller's list must live until from_connection
    // returns.
    store_options = [new_world_options](persist::WorldDb& world) -> std::expected<void, persist::WorldError> {
      // Two levels of failure: an outer error ends the open, while the inner list holds single
      // options the store refused, which are logged without ending it.
      auto refused = world.set_world_options(new_world_options);
      if (!refused) return std::unexpected(std::move(refused.error()));
      for (const auto& e : *refused) {
        OSTREL_ERROR(kTarget, fmt::format("could not store the world options: {}", ostrel_core::report(e)));
      }
      return {};
    };
  }
  // SQLite makes its journal files only once the database is in use, so "unable to open database
  // file" can come this late as well and gets the same search for a cause.
  auto world = persist::WorldDb::from_connection(std::move(*conn), db, registry, store_options);
  if (!world) return std::unexpected(unopened(db, std::move(world.error())));
  return std::move(*world);
}

std::expected<WorldLock, StartError> lock_world(const fs::path& world_path) {
  auto lock = WorldLock::take(world_path);
  if (lock) return std::move(*lock);
  // An empty path means the working directory and is shown as ".".
  if (lock.error().in_use)
    return std::unexpected(StartError::world_in_use(world_path.empty() ? "." : world_path.string()));
  return std::unexpected(StartError::world_files(ostrel_core::IoError(std::move(lock.error().text))));
}

std::expected<ModsLoaded, StartError> load_mods_stage(const Settings& settings) {
  ModsLoaded out;
  auto options = choose_world_options(settings);
  if (!options) return std::unexpected(std::move(options.error()));
  out.world_options = std::move(*options);
  auto host = load_mods(settings, out.world_options);
  if (!host) return std::unexpected(std::move(host.error()));
  out.host = std::move(*host);
  if (out.host) {
    if (auto r = register_mod_materials(out.registry, out.host->vm); !r)
      return std::unexpected(std::move(r.error()));
    out.mods = index_mods(*out.host, out.content);
    // A host exists only when load_mods found mods_path set, so the path can be dereferenced.
    log_mods_loaded(*out.host, out.content, *settings.mods_path);
  }
  // After the mods' materials, so that an extra name cannot take a number the script engine has
  // already given to one of them.
  register_extra_materials(out.registry, settings.extra_materials);
  return out;
}

std::expected<ModsAndWorld, StartError> load_mods_and_world(const Settings& settings) {
  // Before anything of the world is read or written: a second server on the same world ends here.
  auto lock = lock_world(settings.world_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto loaded = load_mods_stage(settings);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The option list is a temporary that lives to the end of this statement, long enough for the
  // span open_world keeps during the open.
  auto world = open_world(settings.world_path, loaded->registry, new_world_options(loaded->host));
  if (!world) return std::unexpected(std::move(world.error()));
  // The lock is the first member and the database the last. Members are destroyed in reverse, so
  // the database is closed before the claim on the world is dropped.
  return ModsAndWorld{std::move(*lock),        std::move(loaded->registry),
                      std::move(loaded->host), std::move(loaded->content),
                      std::move(loaded->mods), std::move(loaded->world_options),
                      std::move(*world)};
}

}  // namespace ostrel_server::handle
