/*
 * Reads and writes light by local position, holding a chunk as one number until a differing write
 * makes it allocate all values.
 */
#include "light/layer.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace ostrel_core::light::layer {
namespace {

// A position outside the chunk is the caller's bug: stop rather than write past the buffer.
std::size_t local_index(int x, int y, int z) {
  // Each axis is checked separately because a sum can hide a bad one: (16, 0, 0) would give index
  // 16, which belongs to (0, 1, 0).
  if (x < 0 || x > 15 || y < 0 || y > 15 || z < 0 || z > 15) {
    contract_stop("ostrel_core::light::layer",
                  fmt::format("light layer position ({}, {}, {}) is not local", x, y, z));
  }
  return static_cast<std::size_t>(x + 16 * y + 256 * z);
}

}  // namespace

void LightLayer::index_out_of_range(std::size_t index) {
  contract_stop("ostrel_core::light::layer", fmt::format("light layer index {} out of range", index));
}

LightLayer LightLayer::uniform(std::uint16_t value) {
  LightLayer l;
  l.uniform_ = value;
  return l;
}

std::uint16_t LightLayer::get(int x, int y, int z) const {
  const std::size_t i = local_index(x, y, z);
  return values_.empty() ? uniform_ : values_[i];
}

void LightLayer::set(int x, int y, int z, std::uint16_t value) {
  const std::size_t i = local_index(x, y, z);
  if (values_.empty()) {
    if (value == uniform_) return;
    // Fill with the old uniform value first, so the other blocks keep their light.
    values_.assign(kBlocks, uniform_);
  }
  values_[i] = value;
}

}  // namespace ostrel_core::light::layer
