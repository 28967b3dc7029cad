/*
 * Damages bytes repeatably and moves blobs in and out of a database: a test reads a stored value
 * with blob_of, passes it through harmed and writes it back with set_blob. The same input,
 * position and seed give the same damage.
 */
#include "support/damage.hpp"

#include <random>

namespace ostrel_server::test {

const char* harm_name(Harm how) {
  switch (how) {
    case Harm::RandomBytes:
      return "random_bytes";
    case Harm::FlippedByte:
      return "flipped_byte";
    case Harm::ShortRow:
      return "short_row";
  }
  return "?";
}

std::vector<std::uint8_t> harmed(std::vector<std::uint8_t> bytes, Harm how, std::size_t at,
                                 std::uint32_t seed) {
  switch (how) {
    case Harm::RandomBytes: {
      std::mt19937 random(seed);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      break;
    }
    case Harm::FlippedByte:
      // A position past the end leaves the bytes as they were.
      if (at < bytes.size()) bytes[at] = static_cast<std::uint8_t>(~bytes[at]);
      break;
    case Harm::ShortRow:
      // Rounds down: 5 bytes leave 2, and a single byte leaves none.
      bytes.resize(bytes.size() / 2);
      break;
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> blob_of(ostrel_core::persist::sqlite::Connection& db,
                                                 std::string_view select) {
  auto stmt = db.prepare(select);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const auto blob = stmt->column_blob(0);
  return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

bool set_blob(ostrel_core::persist::sqlite::Connection& db, std::string_view update,
              std::span<const std::uint8_t> bytes) {
  auto stmt = db.prepare(update);
  if (!stmt || !stmt->bind_blob(1, bytes) || !stmt->run()) return false;
  // An update that matches no row still runs without error, so the change count decides.
  return db.changes() > 0;
}

}  // namespace ostrel_server::test
