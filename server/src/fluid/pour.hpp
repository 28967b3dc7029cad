#pragma once
// Pour: what was written into one chunk not taken in, kept until the chunk is read and laid under
// it (Fluidics). A pour is in one of two forms:
//   sparse  `blocks` holds each block written with the state it was last given, in its stored
//           form (a dry one clears what the chunk stored); the chunk has no layer.
//   dense   `marks` has a flag for each of the chunk's blocks, set for each written; their states
//           are in the chunk's layer (none when all are dry).
// A pour starts sparse, so that the first pour into a chunk makes no 8 KiB layer, and turns dense
// for good (make_dense) when a block past kSparsePour is written, or the fluid step writes into
// its chunk.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fluid/fluid.hpp"
#include "fluid/layer.hpp"
#include "world/coords.hpp"

namespace ostrel_server::fluid {

using ostrel_core::coords::ChunkPos;
using ostrel_core::fluid::Fluid;
using ostrel_core::fluid::layer::FluidLayer;

// Blocks a sparse pour holds (4 bytes each) before it turns dense: a lookup walks them all.
inline constexpr std::size_t kSparsePour = 64;

struct Pour {
  std::vector<std::pair<std::uint16_t, Fluid>> blocks;  // sparse: (local index, state), distinct
  std::vector<bool> marks;                              // dense: by local index; empty while sparse

  bool dense() const { return !marks.empty(); }
  // Sparse: the state written at local `index`; 0 for a block not written.
  Fluid at(std::uint16_t index) const;
  // Sparse: whether a write at `index` stays sparse (the block is held, or there is room).
  bool takes(std::uint16_t index) const;
  // REQUIRES: sparse and takes(index); `state` in its stored form.
  void write(std::uint16_t index, Fluid state);
  // Sets the sparse blocks' states into `layer`.
  void lay(FluidLayer& layer) const;
  // Turns a sparse pour dense: its states set into `layer` (which holds none of them), each block
  // marked. A dense one is left as it is.
  void make_dense(FluidLayer& layer);
};

// A domain's pours by chunk.
using Pours = std::map<ChunkPos, Pour>;

}  // namespace ostrel_server::fluid
