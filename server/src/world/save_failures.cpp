/*
 * Keeps one set of save limits per database path for the whole process, made under a lock when the
 * path is first asked for.
 */
#include "world/save_failures.hpp"

#include <map>
#include <memory>

#include "base/thread_safety.hpp"

namespace ostrel_server::world {

SaveFailures& save_failures(const std::filesystem::path& db) {
  static ostrel_core::sync::PlainMutex mu;
  static std::map<std::filesystem::path, std::unique_ptr<SaveFailures>> by_file;
  ostrel_core::sync::PlainLock lock(mu);
  auto& failures = by_file[db];
  if (!failures) failures = std::make_unique<SaveFailures>();
  return *failures;
}

}  // namespace ostrel_server::world
