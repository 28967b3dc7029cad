#pragma once
// The field tables the generation functions share (script/lua_vm/fields.hpp), read raw.
// The engine's own header. Not for use outside core/src/script.
//
// Options are lenient: absent, nil or a value that does not read as its kind gives the default,
// never an error (`mismatch_ignored`). Coordinates are needed and refused with the conversion
// error "{fn}: bad field `{key}` ({why})". A seed is read by convert::seed_in.
//
// REQUIRES: called on the engine's thread, where a Lua error may be raised.

#include <cstdint>

#include "detgen/noise.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm::terrain_read {

// The fractal options of a noise node or an options table: `octaves` (4), `frequency` (0.02),
// `lacunarity` (2.0) and `gain` (0.5).
inline constexpr fields::Field kNoiseFields[] = {
    fields::integer<std::uint32_t>("octaves").otherwise(4).mismatch_ignored(),
    fields::f32("frequency").otherwise(0.02).mismatch_ignored(),
    fields::f32("lacunarity").otherwise(2.0).mismatch_ignored(),
    fields::f32("gain").otherwise(0.5).mismatch_ignored(),
};
// The options read with kNoiseFields, shaping Plain.
detgen::noise::NoiseOptions noise_options(const fields::BasicValues<std::size(kNoiseFields)>& got);

// A block coordinate of the table, needed.
inline constexpr fields::Field kX = fields::integer<std::int32_t>("x").needed();
inline constexpr fields::Field kY = fields::integer<std::int32_t>("y").needed();
inline constexpr fields::Field kZ = fields::integer<std::int32_t>("z").needed();

}  // namespace ostrel_core::script::lua_vm::terrain_read
