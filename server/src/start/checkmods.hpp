#pragma once
// The mod check: loads every mod of a directory the way a live server would, without a world,
// and reports the load order, the reference mods that stood aside, the blocks with their ids,
// warnings, and every mod that a live server would silently disable; or one mod alone, as
// `--create-mod` checks the mod it wrote.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "world/material.hpp"

namespace ostrel_server::checkmods {

// The name of a failure of the login tables, which stops a live server's start.
inline constexpr std::string_view kTablesMarker = "<tables>";

// Each list in the order its entries were produced.
struct CheckReport {
  std::vector<std::string> loaded;  // "{id} {version}", load order, failed mods included
  std::vector<std::string> aside;   // "`{reference}` stood aside for `{mod}`"
  // (mod id, block name, "<freeze>", "<tick>" or kTablesMarker; reason)
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> blocks;  // in the order of the ids the script engine handed out
  std::vector<std::string> warnings;

  bool operator==(const CheckReport&) const = default;
};

// The memory limit and the per-entry instruction budget the check loads with.
inline constexpr std::uint64_t kMemoryLimit = 268'435'456;
inline constexpr std::uint32_t kInstructionBudget = 20'000'000;

enum class CheckErrorKind : std::uint8_t {
  NoDirectory,   // nothing at the path (a NUL byte in it included)
  NotDirectory,  // something at the path that is not a directory
  Load,          // the mods directory or a manifest unreadable, a resolution failure, no engine
  Unnamed,       // check_alone: the path has no last name to check the mod under
  CopyOut,       // check_alone: the mod could not be copied into a fresh directory
};

// What stops a check before a report exists. A Load error reads as the loader's own error,
// its causes included.
class CheckError {
 public:
  static CheckError at(CheckErrorKind kind, std::string path) {
    CheckError e(kind);
    e.path_ = std::move(path);
    return e;
  }
  static CheckError load(ostrel_core::SourcePtr cause) {
    CheckError e(CheckErrorKind::Load);
    e.cause_ = std::move(cause);
    return e;
  }
  static CheckError copy_out(std::string reason) {
    CheckError e(CheckErrorKind::CopyOut);
    e.reason_ = std::move(reason);
    return e;
  }

  CheckErrorKind kind() const { return kind_; }
  std::string message() const;
  const ostrel_core::ErrorSource* source() const { return cause_ ? cause_->source() : nullptr; }

 private:
  explicit CheckError(CheckErrorKind kind) : kind_(kind) {}
  CheckErrorKind kind_;
  std::string path_;              // NoDirectory, NotDirectory, Unnamed
  std::string reason_;            // CopyOut: the operating system's words
  ostrel_core::SourcePtr cause_;  // Load: the loader's error
};

// Loads every mod found in `dir`, freezes the registries and runs one tick. Writes nothing.
[[nodiscard]] std::expected<CheckReport, CheckError> check(const std::filesystem::path& dir);

// Checks the mod in `mod_dir` alone: copied into a fresh temporary mods directory (removed
// afterwards), then checked as `check` does.
[[nodiscard]] std::expected<CheckReport, CheckError> check_alone(const std::filesystem::path& mod_dir);

// Registers `blocks` (name, the script engine's id) in a fresh material registry and adds their
// names to the report, with a failure for each name the registry refuses or numbers differently.
void check_blocks(std::span<const std::pair<std::string, ostrel_core::material::MaterialId>> blocks,
                  CheckReport& report);

// Prints the report for `dir` (as the user wrote it): the summary to `out`, the failures to `err`.
// Returns 0 when nothing failed, else 1.
int report_and_code(std::string_view dir, const CheckReport& report, std::FILE* out = stdout,
                    std::FILE* err = stderr);

}  // namespace ostrel_server::checkmods
