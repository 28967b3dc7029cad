// The player body trace: its file, its rows and its limit.

#include "sim/trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"

namespace ostrel_server::trace {
namespace {

// Binary mode keeps the bytes as written, so exact comparisons hold. A file that cannot be opened
// also reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets OSTREL_TRACE_SERVER for one scope.
class TraceVariable {
 public:
  // The 1 makes setenv replace an existing value, and setenv copies the text, so the caller's
  // string may be a temporary.
  explicit TraceVariable(const std::string& value) { setenv("OSTREL_TRACE_SERVER", value.c_str(), 1); }
  // This removes the variable rather than restoring what was there before, so scopes of this class
  // must not be nested.
  ~TraceVariable() { unsetenv("OSTREL_TRACE_SERVER"); }
};

ostrel_core::phys::Body body(ostrel_core::phys::Vec3 pos, ostrel_core::phys::Vec3 vel, bool ground) {
  ostrel_core::phys::Body b;
  b.position = pos;
  b.velocity = vel;
  b.on_ground = ground;
  return b;
}

// Exact ties such as 0.03125, which is 1/32, tell half-to-even apart from half-up: 0.0312, not
// 0.0313. Negative values that round to zero keep their minus sign, and large values are written
// out in full without an exponent.
TEST(ServerTrace, NumbersAreCorrectlyRoundedWithTheirSign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    int decimals;
    const char* text;
  } cases[] = {
      {0.03125f, 4, "0.0312"},  // a tie, to even
      {0.09375f, 4, "0.0938"},  // a tie, to even
      {0.00015f, 4, "0.0002"},  // the float lies above the decimal
      {-0.0f, 4, "-0.0000"},   {-0.00001f, 4, "-0.0000"}, {47.5f, 4, "47.5000"},
      {1.0f, 3, "1.000"},      {0.0625f, 3, "0.062"},     {nan, 4, "NaN"},
      {inf, 4, "inf"},         {-inf, 3, "-inf"},         {1e30f, 4, "1000000015047466219876688855040.0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.text) << c.v;
}

TEST(ServerTrace, RowsHaveTheirColumnsInHeaderOrder) {
  // The 111 characters include the closing newline, which the file test puts back after getline
  // has stripped it.
  EXPECT_EQ(kHeader.size(), 111u);
  const ostrel_core::phys::Vec3 before{47.5f, 12.25f, 0.125f};
  const auto after = body({47.5f, 12.25f, 0.125f}, {0.0f, -0.5f, 0.0f}, true);
  // The two positions are equal, so the column after the ground flag, the distance moved, is
  // 0.0000. Positions and velocities carry four decimals, the walk vector three, and flags are
  // written as 1 or 0.
  EXPECT_EQ(format_row(TraceRow{.tick = 5,
                                .chunks_cached = 3,
                                .before = before,
                                .after = after,
                                .origin = {-1, 0, 2},
                                .walk = {1.0f, 0.0f},
                                .jump = false,
                                .touched_absent = false}),
            "5,-1,0,2,47.5000,12.2500,0.1250,0.0000,-0.5000,0.0000,1,0.0000,1.000,0.000,0,0,3\n");
  // From the origin to (3, 4, 12) is sqrt(9 + 16 + 144) = 13, which shows that the distance covers
  // all three axes.
  const ostrel_core::phys::Vec3 origin{0.0f, 0.0f, 0.0f};
  const auto moved = body({3.0f, 4.0f, 12.0f}, {0.0f, 0.0f, 0.0f}, false);
  EXPECT_EQ(format_row(TraceRow{.tick = 9,
                                .chunks_cached = 0,
                                .before = origin,
                                .after = moved,
                                .origin = {0, -7, 0},
                                .walk = {-0.5f, 0.25f},
                                .jump = true,
                                .touched_absent = true}),
            "9,0,-7,0,3.0000,4.0000,12.0000,0.0000,0.0000,0.0000,0,13.0000,-0.500,0.250,1,1,0\n");
}

TEST(ServerTrace, AFileHoldsTheHeaderAndAtMostTwentyThousandRows) {
  ostrel_core::test::TempDir dir;
  const auto path = dir.path() / "trace.csv";
  {
    std::ofstream old(path);
    old << "an earlier run's rows\n";
  }
  {
    auto t = Trace::create(path.string());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(read_file(path), "");  // the header waits in the buffer
  }
  // Leaving the scope wrote the buffered header out, and the earlier run's line is gone because
  // create starts the file afresh.
  EXPECT_EQ(read_file(path), kHeader);

  {
    auto t = Trace::create(path.string());
    ASSERT_NE(t, nullptr);
    const ostrel_core::phys::Vec3 before{};
    const auto after = body({1.0f, 2.0f, 3.0f}, {}, true);
    // Two rows a tick for 10,001 ticks make 20,002 calls. The limit of 20,000 is reached with the
    // second row of tick 9999, so both rows of tick 10000 are left out of the file.
    for (std::uint64_t tick = 0; tick < 10'001; ++tick) {
      for (int player = 0; player < 2; ++player) {
        t->tick(TraceRow{.tick = tick, .chunks_cached = 1, .before = before, .after = after});
      }
    }
    // The counter includes the two rows that were not written.
    EXPECT_EQ(t->rows(), 20'002u);
  }
  // Read only after the scope above has destroyed the trace, since rows may still wait in its
  // buffer until then.
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 20'001u);
  EXPECT_EQ(lines[0] + "\n", kHeader);
  EXPECT_EQ(lines.back().substr(0, 5), "9999,");
  EXPECT_EQ(lines[lines.size() - 2].substr(0, 5), "9999,");
}

TEST(ServerTrace, TheVariableOpensTheTraceAtSetUpAndAMissingDirectoryGivesNone) {
  ostrel_core::test::TempDir dir;
  test::plain_logs();
  {
    test::LogLines logs;
    TraceVariable var((dir.path() / "no such dir" / "trace.csv").string());
    // The missing directory is not created, and the failure yields a null trace without a log
    // line.
    EXPECT_EQ(Trace::from_environment(), nullptr);
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    test::LogLines logs;
    const auto path = dir.path() / "trace.csv";
    TraceVariable var(path.string());
    // The variable must be set before the harness is built, because set-up is where it is read.
    test::TickHarness h;
    EXPECT_NE(h.sim().books.trace, nullptr);
    EXPECT_EQ(logs.count("INFO ostrel_server::trace: tracing the server's player bodies per tick"), 1);
  }
  // The variable went with the scope above, so this set-up opens no trace.
  test::TickHarness off;
  EXPECT_EQ(off.sim().books.trace, nullptr);
}

}  // namespace
}  // namespace ostrel_server::trace
