#include "start/checkmods.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log_installed.hpp"
#include "mods/scaffold.hpp"
#include "persist/idmap.hpp"
#include "script/api/media.hpp"
#include "script/host.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "script/read/records.hpp"
#include "start/assemble.hpp"
#include "start/stage_mods.hpp"
#include "start/table_limits.hpp"
#include "start/tables.hpp"
#include "start/world_tables.hpp"

namespace ostrel_server::checkmods {

namespace fs = std::filesystem;
using ostrel_core::script::host::ModHost;
using ostrel_core::script::lua_vm::LuaVm;

std::string CheckError::message() const {
  switch (kind_) {
    case CheckErrorKind::NoDirectory:
      return fmt::format("no such directory: `{}`", path_);
    case CheckErrorKind::NotDirectory:
      return fmt::format("`{}` is not a directory", path_);
    case CheckErrorKind::Load:
      return cause_ ? cause_->message() : "the mods could not be loaded";
    case CheckErrorKind::Unnamed:
      return fmt::format("`{}` has no name to check under", path_);
    case CheckErrorKind::CopyOut:
      return fmt::format("cannot copy the mod out to check it: {}", reason_);
  }
  return "the mods could not be checked";
}

namespace {

// The start-up lines of the table stage (one INFO line a table) are not the check's to print;
// warnings and errors (a file a mod names but does not ship) still are.
class QuietInfo {
 public:
  QuietInfo() : outer_(ostrel_core::log::installed()) {
    auto quiet = outer_;
    if (quiet.filter.max_level() > ostrel_core::log::Level::Warn) {
      quiet.filter = *ostrel_core::log::Filter::parse("warn");
    }
    ostrel_core::log::install(quiet);
  }
  ~QuietInfo() { ostrel_core::log::install(outer_); }
  QuietInfo(const QuietInfo&) = delete;
  QuietInfo& operator=(const QuietInfo&) = delete;

 private:
  const ostrel_core::log::Options outer_;
};

// The tables every login and every domain's players receive, built as the start builds them
// before it opens a world (with the world's ids numbered as a new world numbers them); the first
// that cannot fit one message, which on a live server stops the start.
std::optional<ostrel_core::session::UnsendableTable> unsendable_table(const handle::Host& host) {
  namespace media = ostrel_core::script::media;
  namespace records = ostrel_core::script::records;
  QuietInfo quiet;
  const auto map = ostrel_core::persist::idmap::MaterialMap::identity_map();
  ostrel_core::material::Registry registry;
  // A material numbered unlike the engine is the blocks' own failure (check_blocks).
  (void)handle::register_mod_materials(registry, host.vm);
  ostrel_core::content::ContentIndex content;
  auto mods = handle::index_mods(host, content);
  const auto stage = handle::build_tables(registry, map, content, &host);
  const auto skies = media::registered_skies(host.vm);
  const auto fluids = handle::register_fluids(records::registered_fluids(host.vm), registry);
  return handle::unsendable_before_world(stage.tables, std::move(mods), fluids.fluids, skies,
                                         handle::sky_start(skies).book);
}

// Removes the temporary mods directory when the check is done, whatever its outcome.
class ModsCopy {
 public:
  explicit ModsCopy(fs::path path) : path_(std::move(path)) {}
  ModsCopy(const ModsCopy&) = delete;
  ModsCopy& operator=(const ModsCopy&) = delete;
  ~ModsCopy() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::expected<CheckReport, CheckError> check(const fs::path& dir) {
  // A NUL byte would cut the path short at the system call: the directory asked for is not there.
  const std::string text = dir.string();
  std::error_code ec;
  const auto status = text.find('\0') == std::string::npos ? fs::status(dir, ec) : fs::file_status{};
  if (ec || !fs::exists(status)) return std::unexpected(CheckError::at(CheckErrorKind::NoDirectory, text));
  if (!fs::is_directory(status)) return std::unexpected(CheckError::at(CheckErrorKind::NotDirectory, text));

  auto host =
      ModHost<LuaVm>::load_selected_with_options(dir, kMemoryLimit, kInstructionBudget, std::nullopt, {});
  if (!host) return std::unexpected(CheckError::load(ostrel_core::make_source(host.error())));

  CheckReport report;
  for (const auto& mod : host->resolved.mods) {
    report.loaded.push_back(fmt::format("{} {}", mod.id, mod.version.to_string()));
  }
  for (const auto& a : host->resolved.aside) {
    report.aside.push_back(fmt::format("`{}` stood aside for `{}`", a.reference, a.replaced_by));
  }
  // The Lua error's own text goes with each failure, so the author sees why.
  for (const auto& e : host->load_errors) report.failed.emplace_back(e.mod_id, e.error.with_detail());

  if (auto frozen = host->vm.freeze(); !frozen) {
    report.failed.emplace_back("<freeze>", frozen.error().with_detail());
    return report;
  }
  if (auto ticked = host->vm.tick(1); !ticked) {
    report.failed.emplace_back("<tick>", ticked.error().with_detail());
  } else {
    for (const auto& f : *ticked) {
      report.failed.emplace_back(f.mod_id,
                                 fmt::format("failed on its first tick: {}", f.error.with_detail()));
    }
  }

  // Every mod disabled while loading or on the check tick, whatever disabled it (its memory
  // released for another, say), is a failure the report names.
  for (const auto& id : host->vm.faulted_mods()) {
    const bool listed =
        std::any_of(report.failed.begin(), report.failed.end(), [&](const auto& f) { return f.first == id; });
    if (listed) continue;
    report.failed.emplace_back(
        id, host->vm.fault_reason(id).value_or("disabled while loading or on its first tick"));
  }

  if (auto over = unsendable_table(*host)) report.failed.emplace_back(kTablesMarker, over->message());

  const auto blocks = ostrel_core::script::records::registered_blocks(host->vm);
  check_blocks(blocks, report);
  if (blocks.empty())
    report.warnings.emplace_back("no blocks registered; this mod set has no placeable content");
  if (host->resolved.mods.empty()) report.warnings.push_back(fmt::format("no mods found under `{}`", text));
  return report;
}

std::expected<CheckReport, CheckError> check_alone(const fs::path& mod_dir) {
  fs::path dir = mod_dir;
  if (dir.filename().empty() && dir.has_relative_path()) dir = dir.parent_path();  // "a/b/"
  const fs::path name = dir.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(CheckError::at(CheckErrorKind::Unnamed, mod_dir.string()));
  }

  // mkdtemp: a fresh directory under an unpredictable name, never one someone prepared.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern =
      (base / fmt::format("ostrel-create-mod-{}-{}-XXXXXX",
                          ostrel_core::script::convert::valid_utf8(name.string()), ::getpid()))
          .string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return std::unexpected(CheckError::copy_out(ostrel_core::IoError::from_errno(errno).message()));
  }
  const ModsCopy mods(fs::path(buf.data()));
  if (auto copied = scaffold::copy_tree(dir, mods.path() / name); !copied) {
    return std::unexpected(CheckError::copy_out(copied.error().message()));
  }
  return check(mods.path());
}

void check_blocks(std::span<const std::pair<std::string, ostrel_core::material::MaterialId>> blocks,
                  CheckReport& report) {
  ostrel_core::material::Registry registry;
  for (const auto& [name, engine_id] : blocks) {
    report.blocks.push_back(name);
    auto id = registry.register_material(name);
    if (!id) {
      report.failed.emplace_back(name, id.error().message());
    } else if (*id != engine_id) {
      report.failed.emplace_back(
          name, fmt::format("the engine would assign id {} but the script VM handed out {} — every block "
                            "this mod places would be the wrong material",
                            *id, engine_id));
    }
  }
}

int report_and_code(std::string_view dir, const CheckReport& report, std::FILE* out, std::FILE* err) {
  fmt::print(out, "checking mods in `{}`\n", dir);
  if (!report.loaded.empty()) {
    fmt::print(out, "  {} mod(s) loaded, in order:\n", report.loaded.size());
    for (const auto& line : report.loaded) fmt::print(out, "    {}\n", line);
  } else {
    fmt::print(out, "  no mods loaded\n");
  }
  for (const auto& line : report.aside) fmt::print(out, "  reference mod {}\n", line);
  if (!report.blocks.empty()) {
    fmt::print(out, "  {} block(s) registered:\n", report.blocks.size());
    std::size_t id = 2;  // after the engine's air and unknown
    for (const auto& name : report.blocks) fmt::print(out, "    {} (id {})\n", name, id++);
  }
  for (const auto& w : report.warnings) fmt::print(out, "  warning: {}\n", w);
  if (report.failed.empty()) {
    fmt::print(out, "OK\n");
    std::fflush(out);
    return 0;
  }
  std::fflush(out);
  fmt::print(err, "  {} mod(s) FAILED:\n", report.failed.size());
  for (const auto& [name, reason] : report.failed) fmt::print(err, "    {}: {}\n", name, reason);
  // A table no message can carry stops a live server's start; a failing mod only disables itself.
  const bool refuses_start = std::any_of(report.failed.begin(), report.failed.end(),
                                         [](const auto& f) { return f.first == kTablesMarker; });
  if (refuses_start) {
    fmt::print(err, "FAILED — the server would refuse to start\n");
  } else {
    fmt::print(err,
               "FAILED — these mods would be silently disabled on a live server (charter rule 10), which is "
               "exactly what this command exists to surface.\n");
  }
  std::fflush(err);
  return 1;
}

}  // namespace ostrel_server::checkmods
