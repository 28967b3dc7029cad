/*
 * Copies already-read fractal fields into the generator's options; every entry of kNoiseFields has
 * a default, so absent or mistyped values need no check here.
 */
#include "script/api/terrain_read.hpp"

namespace ostrel_core::script::lua_vm::terrain_read {

detgen::noise::NoiseOptions noise_options(const fields::BasicValues<std::size(kNoiseFields)>& got) {
  detgen::noise::NoiseOptions o;
  o.octaves = got.integer<std::uint32_t>("octaves");
  o.frequency = got.f32("frequency");
  o.lacunarity = got.f32("lacunarity");
  o.gain = got.f32("gain");
  o.shaping = detgen::noise::Shaping::Plain;
  return o;
}

}  // namespace ostrel_core::script::lua_vm::terrain_read
