/*
 * Joins a domain and a chunk position into one text key, space between.
 */
#include "sim/books.hpp"

#include <fmt/format.h>

namespace ostrel_server::sim {

std::string chunk_key(std::string_view domain, ostrel_core::coords::ChunkPos pos) {
  return fmt::format("{} {}", domain, ostrel_core::coords::debug_string(pos));
}

}  // namespace ostrel_server::sim
