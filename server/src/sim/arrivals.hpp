#pragma once
// The tick's "light" phase: every chunk that became resident since the last tick is completed,
// domain by domain: its stored entities join the population, its stored fluid the domain's
// fluid state, and it is lit within 8 ms a domain (the first chunk always; the rest wait for
// the next tick in the arrived list), the light it changed broadcast.

#include <chrono>

#include "sim/serving.hpp"

namespace ostrel_server::sim {

struct Books;
struct WorldSide;

inline constexpr Nanos kArrivalLightBudget = std::chrono::milliseconds(8);

// Adopts every domain's arrived chunks; records the count "arrived" and the parts "entities",
// "fluid load", "relight" and "broadcast" of the phase "light" (the caller marks the phase),
// timed and budgeted on `clock`.
void adopt_arrived(WorldSide& world_side, Books& books, world::World& world,
                   const ostrel_core::clock::Clock& clock);

}  // namespace ostrel_server::sim
