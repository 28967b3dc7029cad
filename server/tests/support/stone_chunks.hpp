/*
 * Generation ignores the domain and the seed, so chunks differ only in position. Tint is the
 * default, there is no fog, and reported faults are dropped, so faulted() stays empty.
 */
#pragma once
// A chunk source whose every chunk is whole stone (material 2), for world tests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "world/world.hpp"

namespace ostrel_server::test {

class StoneChunks final : public world::ChunkSource {
 public:
  world::Chunk generate(std::string_view d, world::ChunkPos p, std::uint64_t s) override {
    // Goes through generate_with_fluid, so both calls give the same chunk.
    return std::move(generate_with_fluid(d, p, s).chunk);
  }
  world::Generated generate_with_fluid(std::string_view, world::ChunkPos pos, std::uint64_t) override {
    // 2 is the id of the first extra material open_test_db registers.
    return world::Generated{world::Chunk::filled(pos, 2), {}, false};
  }
  world::Tint tint(std::string_view, world::ChunkPos, std::uint64_t) override { return world::kDefaultTint; }
  std::optional<ostrel_core::proto::ChunkFog> fog(std::string_view, world::ChunkPos, std::uint64_t) override {
    return std::nullopt;
  }
  void fault(std::string_view) override {}
  std::vector<std::string> faulted() override { return {}; }
};

}  // namespace ostrel_server::test
