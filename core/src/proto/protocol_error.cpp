/*
 * Turns an error's kind into its text, filling in the count, limit or stored text that kind
 * carries.
 */
#include "proto/protocol_error.hpp"

#include <fmt/format.h>

namespace ostrel_core::proto {

std::string ProtocolError::message() const {
  switch (kind_) {
    case ProtocolErrorKind::TooLarge:
      return fmt::format("message is {} bytes, over the {}-byte limit", count_, kMaxMessageBytes);
    case ProtocolErrorKind::Empty:
      return "message is empty";
    // The DecodeCode held in count_ is left out, since the peer is never shown it.
    case ProtocolErrorKind::Malformed:
      return "malformed message";
    case ProtocolErrorKind::TrailingBytes:
      return fmt::format("message decoded with {} trailing bytes", count_);
    case ProtocolErrorKind::Invalid:
      return text_;
    case ProtocolErrorKind::FieldTooLong:
      return fmt::format("{} is {} bytes, over the {}-byte limit", text_, count_, limit_);
    case ProtocolErrorKind::Encode:
      return "could not encode message";
  }
  // Reached only if kind_ holds no listed enumerator, as the switch has no default.
  return "malformed message";
}

}  // namespace ostrel_core::proto
