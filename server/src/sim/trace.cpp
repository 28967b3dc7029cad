/*
 * Writes a capped CSV trace of player body steps to a file named by the environment. Each row is
 * formatted to text, appended to a buffer under the lock and flushed with plain writes, so
 * whatever the file does not take stays buffered, in order, ahead of the next row. The row counter
 * is atomic and is checked before the lock, which makes calls past the cap cheap.
 */
#include "sim/trace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"

namespace ostrel_server::trace {
namespace {

namespace log = ostrel_core::log;
constexpr std::string_view kTraceTarget = "ostrel_server::trace";

}  // namespace

std::string fixed(float v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The C library prints the exact binary value correctly rounded, ties to even, and keeps the
  // sign of a negative value that rounds to zero.
  char out[64];
  // snprintf answers the full length without the terminator, even when the text was cut. The
  // largest float has 39 digits before the point, so with sign and point 22 decimals still fit in
  // 64 bytes; from 23 on the longer path below can be needed.
  const int n = std::snprintf(out, sizeof out, "%.*f", decimals, static_cast<double>(v));
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof out) return std::string(out, static_cast<std::size_t>(n));
  // One byte more for the terminator snprintf writes; the resize below drops it again.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, static_cast<double>(v));
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string format_row(const TraceRow& r) {
  const auto& p = r.after.position;
  const auto& v = r.after.velocity;
  const float dx = p[0] - r.before[0];
  const float dy = p[1] - r.before[1];
  const float dz = p[2] - r.before[2];
  const float xy = dx * dx + dy * dy;
  // Straight-line length of the step: from (1, 2, 3) to (4, 6, 3) it is 5.
  const float moved = std::sqrt(xy + dz * dz);
  // The order has to match the columns of kHeader.
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", r.tick, r.origin[0], r.origin[1],
                     r.origin[2], fixed(p[0], 4), fixed(p[1], 4), fixed(p[2], 4), fixed(v[0], 4),
                     fixed(v[1], 4), fixed(v[2], 4), r.after.on_ground ? 1 : 0, fixed(moved, 4),
                     fixed(r.walk[0], 3), fixed(r.walk[1], 3), r.jump ? 1 : 0, r.touched_absent ? 1 : 0,
                     r.chunks_cached);
}

std::unique_ptr<Trace> Trace::from_environment() {
  const char* path = std::getenv("OSTREL_TRACE_SERVER");
  if (!path) return nullptr;
  auto trace = create(path);
  if (trace)
    OSTREL_INFO(kTraceTarget, "tracing the server's player bodies per tick", log::text("path", path));
  return trace;
}

int open_trace_file(const std::string& path) {
  // c_str() would end at the NUL, and a file with a shorter name would be opened and truncated.
  if (path.find('\0') != std::string::npos) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

std::unique_ptr<Trace> Trace::create(const std::string& path) {
  const int fd = open_trace_file(path);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Trace>(new Trace(fd));
}

// The header waits in the buffer, so it reaches the file with the first row, or at destruction if
// no row came.
Trace::Trace(int fd) : out_(Out{fd, std::string(kHeader)}) {}

Trace::~Trace() {
  auto out = out_.lock();
  if (!out) return;
  (*out)->flush();
  ::close((*out)->fd);
}

void Trace::tick(const TraceRow& row) {
  // fetch_add answers the count before this call: the 20,000th call sees 19,999 and writes, the
  // next sees 20,000 and returns.
  if (rows_.fetch_add(1, std::memory_order_relaxed) >= kMaxRows) return;
  auto out = out_.lock();
  if (!out) return;
  (*out)->buffer += format_row(row);
  (*out)->flush();
}

void Trace::Out::flush() {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // kept for the next attempt
    done += static_cast<std::size_t>(n);
  }
  // Drops only what was written: if 60 of 100 bytes went out, the other 40 lead the next flush.
  buffer.erase(0, done);
}

}  // namespace ostrel_server::trace
