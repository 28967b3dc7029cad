#pragma once
// Trace: the player body trace. When OSTREL_TRACE_SERVER names a file that can be created, the
// simulation thread writes one CSV row into it for each player body step the tick traces, at
// most 20,000 rows a run; every row is written through at once. Nothing reads the file back.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"
#include "movement/phys.hpp"

namespace ostrel_server::trace {

inline constexpr std::uint64_t kMaxRows = 20'000;
inline constexpr std::string_view kHeader =
    "tick,origin_x,origin_y,origin_z,x,y,z,vx,vy,vz,on_ground,moved,walk_x,walk_z,jump,touched_absent,"
    "chunks_cached\n";

// One body step, lent for one call.
struct TraceRow {
  std::uint64_t tick = 0;
  std::uint64_t chunks_cached = 0;        // resident chunks, all domains
  const ostrel_core::phys::Vec3& before;  // position in its chunk before the step, in cells
  const ostrel_core::phys::Body& after;   // position, velocity and on-ground after it
  std::array<std::int32_t, 3> origin{};   // the chunk `after` is measured from
  std::array<float, 2> walk{};            // the walk intent, x and z
  bool jump = false;
  bool touched_absent = false;  // the step touched a chunk that is not resident
};

class Trace {
 public:
  // From OSTREL_TRACE_SERVER: null when unset or the file cannot be created (silently).
  static std::unique_ptr<Trace> from_environment();
  // Over the file at `path`, created or truncated; null when it cannot be.
  static std::unique_ptr<Trace> create(const std::string& path);

  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  // Writes what is still buffered.
  ~Trace();

  // One row; past the 20,000th a call only counts. Never fails.
  void tick(const TraceRow& row);
  std::uint64_t rows() const { return rows_.load(std::memory_order_relaxed); }

 private:
  struct Out {
    int fd = -1;
    std::string buffer;  // bytes not yet written
    void flush();
  };
  explicit Trace(int fd);

  ostrel_core::sync::Mutex<Out> out_;
  std::atomic<std::uint64_t> rows_{0};
};

// The row's line, with its line feed.
std::string format_row(const TraceRow& row);
// Fixed-point with `decimals` decimals, correctly rounded from the float's exact value; "NaN",
// "inf", "-inf".
std::string fixed(float v, int decimals);

// A trace file at `path`, created or truncated, for writing; -1 when it cannot be (a NUL in the
// path too).
int open_trace_file(const std::string& path);

}  // namespace ostrel_server::trace
