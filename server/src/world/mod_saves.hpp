#pragma once
// The save of mods' taken changes (mod storage, plans): one transaction a mod, each mod apart, so
// that one mod failing never hides another's line nor is cleared by another saving.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"

namespace ostrel_server::world {

// Saves each mod's changes with `save(mod_id, changes)` (a std::expected), in order. A mod saved
// lets its limit in `failures` go ("saving {what} for mod `m`"); one that fails writes "could not
// save {what} for mod `m`: why" at ERROR (at once with `at_once`, else through its limit) and is
// handed to `requeue(mod_id, changes)` to be written again. Answers whether a mod failed.
template <class Changes, class Save, class Requeue>
bool save_each_mod(const std::vector<std::pair<std::string, Changes>>& taken, Save save, Requeue requeue,
                   ostrel_core::log::LimitedByKey& failures, std::string_view target, std::string_view what,
                   bool at_once) {
  bool failed = false;
  for (const auto& [mod_id, changes] : taken) {
    auto saved = save(mod_id, changes);
    if (saved) {
      failures.cleared(mod_id, target, fmt::format("saving {} for mod `{}`", what, mod_id));
      continue;
    }
    failed = true;
    const std::string line =
        fmt::format("could not save {} for mod `{}`: {}", what, mod_id, ostrel_core::report(saved.error()));
    if (at_once) {
      OSTREL_ERROR(target, line);
    } else {
      failures.failed(mod_id, ostrel_core::log::Level::Error, target, line);
    }
    requeue(mod_id, changes);
  }
  return failed;
}

}  // namespace ostrel_server::world
