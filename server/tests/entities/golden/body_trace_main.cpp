// The body trace as a program of its own, so that one small target can be built by several
// compilers at several optimisation levels and compared (scripts/golden_physics.sh).

#include <cstdio>
#include <cstring>

#include "support/body_trace.hpp"

// With --csv it prints the trace file of the scripted walk instead.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--csv") == 0) {
    std::fputs(ostrel_server::test::body_trace_csv().c_str(), stdout);
    return 0;
  }
  for (const auto& line : ostrel_server::test::body_trace()) std::printf("%s\n", line.c_str());
  return 0;
}
