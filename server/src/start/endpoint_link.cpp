/*
 * Keeps one strong reference to the endpoint behind a mutex, so that a call from another thread
 * finds the endpoint either whole or gone, and finds nothing to do once release() has emptied the
 * pointer.
 */
#include "start/endpoint_link.hpp"

#include <asio/post.hpp>
#include <utility>

#include "transport/endpoint.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::handle {

EndpointLink::EndpointLink(transport::quic::Endpoint endpoint)
    : endpoint_(std::make_shared<transport::quic::Endpoint>(std::move(endpoint))) {}

EndpointLink::~EndpointLink() = default;

transport::quic::Endpoint* EndpointLink::endpoint() {
  // The lock covers only the read of the pointer; the caller's use of it relies on release()
  // coming later.
  ostrel_core::sync::PlainLock lock(mu_);
  return endpoint_.get();
}

void EndpointLink::close() {
  ostrel_core::sync::PlainLock lock(mu_);
  if (!endpoint_) return;
  // Posted under the lock: release() cannot destroy the endpoint (and then the runtime) while
  // the close is being handed to the runtime.
  std::weak_ptr<transport::quic::Endpoint> weak = endpoint_;
  asio::post(endpoint_->executor(), [weak] {
    if (auto endpoint = weak.lock()) {
      endpoint->close(transport::endpoint::kShutdownCode, transport::endpoint::kShutdownReason);
    }
  });
}

std::optional<transport::quic::Stats> EndpointLink::stats() {
  ostrel_core::sync::PlainLock lock(mu_);
  if (!endpoint_) return std::nullopt;
  return endpoint_->stats();
}

void EndpointLink::release() {
  // Declared outside the inner block, so the endpoint's destructor runs after mu_ is unlocked.
  std::shared_ptr<transport::quic::Endpoint> gone;
  {
    ostrel_core::sync::PlainLock lock(mu_);
    gone = std::move(endpoint_);
  }
}

}  // namespace ostrel_server::handle
