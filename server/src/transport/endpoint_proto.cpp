/*
 * Turns a frame error into the disconnect reason a client is told, carrying the error's message
 * text.
 */
#include "transport/endpoint_proto.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;

proto::DisconnectReason frame_error_reason(const frame::FrameError& error) {
  return proto::disconnect::ProtocolViolation{error.message()};
}

}  // namespace ostrel_server::transport::endpoint
