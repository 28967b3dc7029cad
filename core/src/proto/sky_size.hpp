#pragma once
// How large a SkyTable can get: a domain's sky goes whole to each of its players in one message,
// so a sky is measured against the message limit where a mod gives it.

#include <cstddef>

namespace ostrel_core::proto {

// The most bytes a SkyTable holding `keyframes` keyframes can take, whatever its day length,
// place among the stars and fog: every keyframe is 76 bytes of floats, the rest at most 48 and
// the keyframes' count.
std::size_t sky_table_bytes(std::size_t keyframes);
// The most keyframes one SkyTable carries within kMaxMessageBytes (13,796).
std::size_t max_sky_keyframes();

}  // namespace ostrel_core::proto
