#pragma once
// A scripted run of 400 ticks: a player body stepped as the tick steps it, three entities moved
// by the population (one of them ridden through drive), crowd pushes between them all and what a
// viewer is sent, over a floor with a step, a ledge, ice, a pool and a chunk that is not in
// memory. Each tick's state is hashed; then seat offsets, look directions and aim distances
// over sweeps of facings are hashed, one line each. The hashes are checked in, and every build
// of the movement code on every compiler must give them.

#include <string>
#include <vector>

namespace ostrel_server::test {

inline constexpr int kTraceTicks = 400;
inline constexpr int kTraceLines = kTraceTicks + 3;

// One line per tick: the tick number, a blank and the BLAKE3 of that tick's state in hex; then
// "seat", "look" and "aim", each with the BLAKE3 of its sweep.
std::vector<std::string> body_trace();

inline constexpr int kCsvTicks = 200;

// The server's trace file of a scripted run of 200 ticks, one player body stepped and re-based
// as the tick does: it walks off a ledge and falls three blocks, sprints and jumps across chunk
// borders into negative chunks, and walks into a chunk that is not in memory. The header and
// one row a tick.
std::string body_trace_csv();

}  // namespace ostrel_server::test
