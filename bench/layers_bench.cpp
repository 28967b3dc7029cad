/*
 * Measures encoding and decoding of 16 x 16 x 16 fluid and light layers, and the building of a
 * chunk's summary chain with and without its encoding. Builder functions make fixed, repeatable
 * layers, from smooth ones to ones that change at every block, and the thin BM_ functions hand
 * them to shared loops. Inputs are built before a loop starts, so they stay out of the times. The
 * summaries combine the terrain chunk with the pond's layer and a small fluid registry.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fluid/codec.hpp"
#include "fluid/fluid.hpp"
#include "fluid/layer.hpp"
#include "light/codec.hpp"
#include "light/layer.hpp"
#include "lod/lod.hpp"
#include "world/block.hpp"
#include "world/chunk.hpp"

namespace {

using ostrel_core::fluid::Fluid;
using ostrel_core::fluid::layer::FluidLayer;
using ostrel_core::light::layer::LightLayer;

// A pond: full water below y = 6, a sloping surface at y = 6, dry above.
FluidLayer pond() {
  std::vector<Fluid> states(4096);
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 16; ++x) {
        // The surface level stays within 1 to 27: x = 15, z = 15 gives 1 + 30 % 27 = 4.
        const std::uint8_t level = y < 6 ? 27 : static_cast<std::uint8_t>(1 + (x + z) % 27);
        // x runs fastest, then y, then z: block (1, 6, 2) is at 1 + 96 + 512 = 609. Blocks from y
        // = 7 up keep the default Fluid.
        states[x + 16 * y + 256 * z] = Fluid::of(1, level);
      }
  return FluidLayer::from_blocks(states);
}

// Worst case: every block differs from the next, one run per block.
FluidLayer checkerboard_fluid() {
  std::vector<Fluid> states(4096);
  // A row is 16 long, an even number, so odd indices are the odd x of every row: the pattern is
  // stripes across x, alternating in index order.
  for (std::size_t i = 0; i < states.size(); ++i) states[i] = i % 2 ? Fluid::of(2, 14) : Fluid{};
  return FluidLayer::from_blocks(states);
}

// Sky above a ragged surface, a few lamps below it.
LightLayer lit_terrain() {
  LightLayer l;
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // The surface lies between 6 and 9; x = 1, z = 0 gives 6 + 7 % 4 = 9.
        const int surface = 6 + (x * 7 + z * 3) % 4;
        // The top four bits hold 15 from the surface up and lose 3 for each block below it: with
        // the surface at 9, y = 7 gets 9, thus 0x9000. The max stops at 0 from five blocks down,
        // where the value would otherwise turn negative.
        std::uint16_t v =
            y >= surface ? 0xF000 : static_cast<std::uint16_t>(std::max(0, 15 - (surface - y) * 3) << 12);
        // Touches only the lower twelve bits, so the value in the top four stays.
        if ((x + y + z) % 37 == 0) v |= 0x0A80;
        l.set(x, y, z, v);
      }
  return l;
}

// The two values differ in each of their four hex digits, so neighbours in index order share none
// of them.
LightLayer alternating_light() {
  LightLayer l;
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) l.set(x, y, z, (x + 16 * y + 256 * z) % 2 ? 0xF000 : 0x0123);
  return l;
}

void fluid_encode(benchmark::State& state, const FluidLayer& layer) {
  for (auto _ : state) {
    auto bytes = ostrel_core::fluid::codec::encode(layer);
    benchmark::DoNotOptimize(bytes);
  }
}

void fluid_decode(benchmark::State& state, const FluidLayer& layer) {
  // Encoded once outside the loop, so only decoding is timed.
  const auto bytes = ostrel_core::fluid::codec::encode(layer);
  for (auto _ : state) {
    auto got = ostrel_core::fluid::codec::decode(bytes);
    benchmark::DoNotOptimize(got);
  }
  // Throughput counts encoded bytes, not blocks, so the rates of two layers with different encoded
  // sizes don't compare their time per layer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void light_encode(benchmark::State& state, const LightLayer& layer) {
  for (auto _ : state) {
    auto bytes = ostrel_core::light::codec::encode(layer);
    benchmark::DoNotOptimize(bytes);
  }
}

// The temporary layer lives until the helper returns, and is built before the timed loop inside it
// begins.
void BM_FluidEncodePond(benchmark::State& s) { fluid_encode(s, pond()); }
void BM_FluidEncodeCheckerboard(benchmark::State& s) { fluid_encode(s, checkerboard_fluid()); }
void BM_FluidDecodePond(benchmark::State& s) { fluid_decode(s, pond()); }
void BM_FluidDecodeCheckerboard(benchmark::State& s) { fluid_decode(s, checkerboard_fluid()); }
void BM_LightEncodeTerrain(benchmark::State& s) { light_encode(s, lit_terrain()); }
void BM_LightEncodeAlternating(benchmark::State& s) { light_encode(s, alternating_light()); }
void BM_LightEncodeFullUniform(benchmark::State& s) {
  LightLayer l;
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) l.set(x, y, z, 0xF000);
  light_encode(s, l);
}

// Terrain: stone, a dirt layer with grass on top, carved partial blocks and a few mixed ones
// along the surface, the pond's water above it.
ostrel_core::chunk::Chunk terrain() {
  using ostrel_core::block::BlockValue;
  auto ch = ostrel_core::chunk::Chunk::filled({0, 0, 0}, 0);
  for (std::uint8_t z = 0; z < 16; ++z)
    for (std::uint8_t x = 0; x < 16; ++x) {
      // Between 3 and 6, so the block placed on top is at 7 at the highest, well inside the chunk.
      const int surface = 3 + (x * 7 + z * 3) % 4;
      for (std::uint8_t y = 0; y <= surface; ++y) {
        // With the surface at 5, y = 0 to 3 get material 3, y = 4 gets 4 and y = 5 gets 5.
        const std::uint16_t m = y < surface - 1 ? 3 : y < surface ? 4 : 5;
        ch.set_block_local({x, y, z}, BlockValue::whole(m));
      }
      const std::uint8_t top = static_cast<std::uint8_t>(surface + 1);
      if ((x + z) % 5 == 0) {
        // The nine low bits are set in every mask and x adds bits above them, so the shapes vary:
        // x = 5 gives 0xBFF.
        ch.set_block_local({x, top, z}, BlockValue::partial(5, 0x1FF | (std::uint32_t{x} << 9)));
      } else if ((x + z) % 7 == 0) {
        ostrel_core::block::Cells cells{};
        // From 14 to 17 cells are filled: with z = 3, cells 0 to 8 hold 4, cells 9 to 16 hold 6
        // and the rest 0.
        const std::size_t filled = 14 + z % 4;
        for (std::size_t i = 0; i < cells.size(); ++i) {
          cells[i] = static_cast<std::uint16_t>(i < 9 ? 4 : i < filled ? 6 : 0);
        }
        ch.set_block_local({x, top, z}, BlockValue::mixed(cells));
      }
    }
  return ch;
}

ostrel_core::fluid::Fluids layers_water() {
  ostrel_core::fluid::Fluids fluids;
  ostrel_core::fluid::Registered r;
  r.name = "bench:water";
  r.material = 12;
  // value() throws if the registration is refused, so no summary is measured without its fluid.
  fluids.register_fluid(r).value();
  return fluids;
}

void BM_SummaryChain(benchmark::State& state) {
  const auto ch = terrain();
  const auto fl = pond();
  const auto fluids = layers_water();
  for (auto _ : state) {
    auto chain = ostrel_core::lod::Summary::chain_wet(ch, fl, fluids);
    benchmark::DoNotOptimize(chain);
  }
}

// The chain is built anew in each iteration, so this time includes that of BM_SummaryChain; the
// difference between the two is roughly the encoding.
void BM_SummaryChainEncoded(benchmark::State& state) {
  const auto ch = terrain();
  const auto fl = pond();
  const auto fluids = layers_water();
  for (auto _ : state) {
    for (const auto& s : ostrel_core::lod::Summary::chain_wet(ch, fl, fluids)) {
      auto bytes = ostrel_core::lod::codec::encode(s);
      benchmark::DoNotOptimize(bytes);
    }
  }
}

BENCHMARK(BM_SummaryChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummaryChainEncoded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FluidEncodePond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FluidEncodeCheckerboard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FluidDecodePond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FluidDecodeCheckerboard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LightEncodeTerrain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LightEncodeAlternating)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LightEncodeFullUniform)->Unit(benchmark::kMicrosecond);

}  // namespace
