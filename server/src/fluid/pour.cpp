/*
 * Holds the writes for a chunk as a short list searched from the front, until make_dense moves
 * their states into a layer and leaves one flag per block. Reads and writes of the list are for
 * the sparse form only; once dense, the list is empty.
 */
#include "fluid/pour.hpp"

#include <algorithm>

namespace ostrel_server::fluid {
namespace {

using ostrel_core::coords::LocalPos;

template <class Blocks>
auto find(Blocks& blocks, std::uint16_t index) {
  return std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == index; });
}

}  // namespace

Fluid Pour::at(std::uint16_t index) const {
  const auto it = find(blocks, index);
  return it == blocks.end() ? Fluid{} : it->second;
}

bool Pour::takes(std::uint16_t index) const {
  // With 64 blocks held, rewriting one of them still fits, but a 65th distinct block does not.
  return blocks.size() < kSparsePour || find(blocks, index) != blocks.end();
}

void Pour::write(std::uint16_t index, Fluid state) {
  const auto it = find(blocks, index);
  if (it != blocks.end()) {
    it->second = state;
  } else {
    blocks.emplace_back(index, state);
  }
}

void Pour::lay(FluidLayer& layer) const {
  for (const auto& [index, state] : blocks) {
    const auto local = LocalPos::from_index(index);
    layer.set(local.x, local.y, local.z, state);
  }
}

void Pour::make_dense(FluidLayer& layer) {
  if (dense()) return;
  // From here dense() is true even if no block was written. The list must be laid and marked
  // before it is released.
  marks.assign(ostrel_core::fluid::layer::kBlocks, false);
  lay(layer);
  for (const auto& b : blocks) marks[b.first] = true;
  blocks = {};  // releases the list
}

}  // namespace ostrel_server::fluid
