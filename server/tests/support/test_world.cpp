/*
 * Builds worlds for tests from the bottom up: a registry of materials, an SQLite connection, a
 * WorldDb over both, then the World. Failures are reported to the running test. Log capture goes
 * through the one process-wide sink.
 */
#include "support/test_world.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "world/material.hpp"

namespace ostrel_server::test {

world::WorldDb open_test_db(const std::filesystem::path& dir, std::initializer_list<const char*> materials) {
  ostrel_core::material::Registry registry;
  // List order decides the ids, so reopening a directory calls for the same order.
  for (const char* m : materials) EXPECT_TRUE(registry.register_material(m).has_value());
  auto conn = ostrel_core::persist::sqlite::Connection::open(dir / "world.sqlite");
  EXPECT_TRUE(conn.has_value());
  auto db = world::WorldDb::from_connection(std::move(*conn), dir / "world.sqlite", registry);
  if (!db) ADD_FAILURE() << ostrel_core::report(db.error());
  return std::move(*db);
}

const ostrel_core::clock::Clock& still_clock() {
  static const ostrel_core::clock::ManualClock clock;
  return clock;
}

world::World open_test_world(const std::filesystem::path& dir, std::initializer_list<const char*> materials,
                             std::uint64_t seed, const ostrel_core::clock::Clock& clock) {
  auto w = world::World::open(open_test_db(dir, materials), seed, clock);
  if (!w) ADD_FAILURE() << ostrel_core::report(w.error());
  return std::move(*w);
}

std::int64_t chunk_rows(world::World& w, const char* domain) {
  auto stmt = w.db().connection().prepare("SELECT count(*) FROM chunks WHERE domain = ?1");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind_text(1, domain).has_value());
  EXPECT_TRUE(*stmt->step());
  // count(*) yields a row even when nothing matches, so an unknown domain gives 0.
  return stmt->column_i64(0);
}

void plain_logs() {
  ostrel_core::log::Options plain;
  plain.colour = false;
  ostrel_core::log::install(plain);
}

LogLines::LogLines() { ostrel_core::log::set_sink(&LogLines::sink, this); }
LogLines::~LogLines() { ostrel_core::log::set_sink(nullptr, nullptr); }

void LogLines::sink(std::string_view line, void* ctx) {
  // Takes no lock, unlike ThreadLogs: lines must come from the thread that reads them.
  static_cast<LogLines*>(ctx)->lines_.emplace_back(line);
}

int LogLines::count(std::string_view needle) const {
  int n = 0;
  // A line counts once, however often it holds the needle.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace ostrel_server::test
