/*
 * Gives StreamErrc codes their category name and message text, and builds the error for a stream
 * that ends early. Codes reach these texts through make_error_code, which attaches the category
 * object returned here.
 */
#include "transport/stream.hpp"

#include <string>

namespace ostrel_server::transport {
namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ostrel.stream"; }
  std::string message(int code) const override {
    switch (static_cast<StreamErrc>(code)) {
      case StreamErrc::UnexpectedEof:
        return "unexpected end of file";
      case StreamErrc::WriteZero:
        return "write zero";
      case StreamErrc::Reset:
        return "stream reset by peer";
      case StreamErrc::Closed:
        return "connection closed";
      case StreamErrc::Refused:
        return "connection refused";
      case StreamErrc::Cancelled:
        return "operation cancelled";
    }
    // An error_code can carry any int, so a number outside the enum lands here.
    return "stream error";
  }
};

}  // namespace

const std::error_category& stream_category() {
  // error_code compares categories by address, so every code must share this one instance.
  static const StreamCategory category;
  return category;
}

ostrel_core::IoError early_eof() {
  return ostrel_core::IoError("early eof", make_error_code(StreamErrc::UnexpectedEof));
}

}  // namespace ostrel_server::transport
