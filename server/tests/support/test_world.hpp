#pragma once
// A server World over a fresh world database in a directory, with extra materials registered in
// order from id 2; and a capture of log lines for the lifetime of the object.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "world/world.hpp"

namespace ostrel_server::test {

// A clock that never moves, for the process's life: a world on it never runs out of a budget
// and its rate-limited lines all fall in one window.
const ostrel_core::clock::Clock& still_clock();

world::WorldDb open_test_db(const std::filesystem::path& dir,
                            std::initializer_list<const char*> materials = {});
// REQUIRES: `clock` outlives the world.
world::World open_test_world(const std::filesystem::path& dir,
                             std::initializer_list<const char*> materials = {}, std::uint64_t seed = 7,
                             const ostrel_core::clock::Clock& clock = still_clock());
// Rows of `chunks` stored for `domain`.
std::int64_t chunk_rows(world::World& w, const char* domain);

// Installs the logger's default filter without colour, so that captured lines are plain text
// whichever test ran before.
void plain_logs();

class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }
  // Lines holding `needle`.
  int count(std::string_view needle) const;

 private:
  static void sink(std::string_view line, void* ctx);
  std::vector<std::string> lines_;
};

}  // namespace ostrel_server::test
