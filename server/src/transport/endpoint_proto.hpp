#pragma once
// The endpoint's two functions over protocol messages, apart from endpoint.hpp so that its
// users need not include the message set. `chunk_of` is the hub's (hub/edit_chunk.hpp).

#include "hub/edit_chunk.hpp"
#include "proto/server.hpp"
#include "transport/frame.hpp"

namespace ostrel_server::transport::endpoint {

// How a connection whose frame failed is told: ProtocolViolation with the error's text.
ostrel_core::proto::DisconnectReason frame_error_reason(const frame::FrameError& error);

}  // namespace ostrel_server::transport::endpoint
