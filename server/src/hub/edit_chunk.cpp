/*
 * Maps an edit to its chunk; every edit alternative needs `pos.chunk()` to compile.
 */
#include "hub/edit_chunk.hpp"

#include <variant>

namespace ostrel_server::transport::endpoint {

ostrel_core::coords::ChunkPos chunk_of(const ostrel_core::proto::Edit& edit) {
  return std::visit([](const auto& e) { return e.pos.chunk(); }, edit);
}

}  // namespace ostrel_server::transport::endpoint
