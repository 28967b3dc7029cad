#include "transport/conn_bound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;
using ostrel_core::clock::Instant;

// One look: how long after the start, what the connection held, the bytes acknowledged so far.
struct Look {
  std::chrono::milliseconds at;
  Held held;
  std::uint64_t acknowledged = 0;
};

constexpr std::size_t kAtBound = kConnectionBound;
constexpr std::size_t kBelow = kConnectionBound - 1;

// A client that stops reading is sent away 30 s after it stopped: its held bytes stayed at the
// bound, or its stream took nothing while bytes waited in it. Anything else starts the count
// again, and a connection with nothing waiting in its stream is never sent away.
TEST(StallWatch, ThirtySecondsAtTheBoundOrWithoutProgressAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<Look> looks;
    std::optional<std::string_view> last;  // the last look's answer; every earlier one is none
  };
  const std::vector<Case> cases = {
      {"at the bound, acknowledging, for 30 s",
       {{0ms, {kAtBound, 0, 0}, 1},
        {10s, {kAtBound, 0, 0}, 2},
        {29999ms, {kAtBound, 0, 0}, 3},
        {30s, {kAtBound, 0, 0}, 4}},
       kHeldAtBoundReason},
      {"at the bound for 29.999 s",
       {{0ms, {kAtBound, 0, 0}, 1}, {29999ms, {kAtBound, 0, 0}, 2}},
       std::nullopt},
      {"the bound counts every part",
       {{0ms, {1, kAtBound - 2, 1}, 1}, {30s, {1, kAtBound - 2, 1}, 2}},
       kHeldAtBoundReason},
      {"a dip below the bound starts again",
       {{0ms, {kAtBound, 0, 0}, 1},
        {20s, {kBelow, 0, 0}, 2},
        {25s, {kAtBound, 0, 0}, 3},
        {50s, {kAtBound, 0, 0}, 4}},
       std::nullopt},
      {"bytes waiting, none acknowledged, for 30 s",
       {{0ms, {100, 0, 0}, 7}, {15s, {100, 0, 0}, 7}, {30s, {100, 0, 0}, 7}},
       kNoProgressReason},
      {"the count starts at the last acknowledgement",
       {{0ms, {100, 0, 0}, 7}, {15s, {100, 0, 0}, 8}, {44999ms, {100, 0, 0}, 8}},
       std::nullopt},
      {"a byte acknowledged starts again",
       {{0ms, {100, 0, 0}, 7}, {29s, {100, 0, 0}, 8}, {58s, {100, 0, 0}, 8}},
       std::nullopt},
      {"nothing waiting in the stream: never",
       {{0ms, {0, 500, 0}, 7}, {60s, {0, 500, 0}, 7}, {120s, {0, 500, 0}, 7}},
       std::nullopt},
      {"waiting again after nothing waited starts again",
       {{0ms, {100, 0, 0}, 7}, {20s, {0, 0, 0}, 7}, {25s, {100, 0, 0}, 7}, {54s, {100, 0, 0}, 7}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StallWatch watch;
    const Instant start(std::chrono::seconds(5));
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      const auto got = watch.look(start + l.at, l.held, l.acknowledged);
      EXPECT_EQ(got, i + 1 == c.looks.size() ? c.last : std::nullopt) << "look " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel_server::transport::endpoint
