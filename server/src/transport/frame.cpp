/*
 * Builds and describes frame errors, converts the length header both ways, and walks frames
 * already received in memory. Both walkers, find_frame and skim, check each header through
 * parse_header, so they refuse the same lengths as the reading templates. They advance by whole
 * frames only, which keeps their offset on a frame's first byte.
 */
#include "transport/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace ostrel_server::transport::frame {

FrameError FrameError::protocol(ostrel_core::proto::ProtocolError e) {
  FrameError f(FrameErrorKind::Protocol);
  f.protocol_ = std::move(e);
  return f;
}

FrameError FrameError::stream(ostrel_core::IoError e) {
  FrameError f(FrameErrorKind::Stream);
  // The source is made from `e` before the next line moves it away.
  f.source_ = ostrel_core::make_source(e);
  f.io_ = std::move(e);
  return f;
}

FrameError FrameError::declared_too_large(std::size_t declared) {
  FrameError f(FrameErrorKind::DeclaredTooLarge);
  f.declared_ = declared;
  return f;
}

FrameError FrameError::declared_empty() { return FrameError(FrameErrorKind::DeclaredEmpty); }

bool FrameError::is_early_eof() const {
  // The kind is tested first because io_ is set only for Stream.
  return kind_ == FrameErrorKind::Stream && io_->code() == make_error_code(StreamErrc::UnexpectedEof);
}

std::string FrameError::message() const {
  switch (kind_) {
    case FrameErrorKind::Protocol:
      return protocol_->message();
    case FrameErrorKind::Stream:
      return "connection stream failed";
    case FrameErrorKind::DeclaredTooLarge:
      return fmt::format("peer declared a {}-byte message, over the {}-byte limit", declared_,
                         kMaxPayloadBytes);
    case FrameErrorKind::DeclaredEmpty:
      return "peer declared an empty message";
  }
  return "connection stream failed";
}

std::array<std::uint8_t, kHeaderBytes> header_for(std::size_t n) {
  OSTREL_ASSERT(n <= kMaxPayloadBytes);
  const auto v = static_cast<std::uint32_t>(n);
  // Highest byte first: 300 becomes 00 00 01 2C.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::expected<std::size_t, FrameError> parse_header(std::span<const std::uint8_t, kHeaderBytes> h) {
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                          (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (n == 0) return std::unexpected(FrameError::declared_empty());
  if (n > kMaxPayloadBytes) return std::unexpected(FrameError::declared_too_large(n));
  return std::size_t{n};
}

bool find_frame(std::span<const std::uint8_t> bytes, std::size_t& at, std::span<const std::uint8_t> payload) {
  // The min keeps the unsigned subtraction from wrapping when `at` lies past the end; the loop
  // then ends at once.
  while (bytes.size() - std::min(at, bytes.size()) >= kHeaderBytes) {
    const auto n = parse_header(bytes.subspan(at).first<kHeaderBytes>());
    if (!n) return false;
    if (bytes.size() - at - kHeaderBytes < *n) return false;
    const auto body = bytes.subspan(at + kHeaderBytes, *n);
    if (std::equal(body.begin(), body.end(), payload.begin(), payload.end())) return true;
    at += kHeaderBytes + *n;
  }
  return false;
}

Skim skim(std::span<const std::uint8_t> bytes, std::size_t budget, std::uint32_t skimmable,
          std::span<const std::uint8_t> mark) {
  Skim s;
  while (bytes.size() - s.bytes >= kHeaderBytes) {
    const auto n = parse_header(bytes.subspan(s.bytes).first<kHeaderBytes>());
    if (!n) {
      s.stop = Skim::Stop::Kept;
      return s;
    }
    const std::size_t whole = kHeaderBytes + *n;
    if (bytes.size() - s.bytes < whole) break;
    const auto body = bytes.subspan(s.bytes + kHeaderBytes, *n);
    // There is a first byte to read, since parse_header refuses a length of 0.
    const std::uint8_t first = body.front();
    // The range test must come first, as shifting a 32-bit value by 32 or more is undefined. With
    // `skimmable` 0b1010, payloads that begin with 1 or 3 are taken.
    if (first >= 32 || ((skimmable >> first) & 1u) == 0) {
      s.stop = Skim::Stop::Kept;
      s.marked = std::equal(body.begin(), body.end(), mark.begin(), mark.end());
      return s;
    }
    // The bytes taken never exceed the budget, so the subtraction cannot wrap. With a budget of 20
    // and 12 taken, a 9-byte frame stops the walk with `needs` 9.
    if (whole > budget - s.bytes) {
      s.stop = Skim::Stop::Budget;
      s.needs = whole;
      return s;
    }
    s.bytes += whole;
    ++s.frames;
    s.firsts |= std::uint32_t{1} << first;
  }
  s.stop = Skim::Stop::Short;
  return s;
}

std::size_t grown_size(std::size_t declared, std::size_t held) {
  // The step equals what is held, within the two limits, so the buffer doubles until the upper one
  // applies. With a first step of 1024, a declared 1500 gives 1024, then 1500.
  const std::size_t step = std::clamp(held, limits::kFrameFirstStep, limits::kFrameGrowStep);
  return std::min(declared, held + step);
}

}  // namespace ostrel_server::transport::frame
