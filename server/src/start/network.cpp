#include "start/network.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <system_error>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "start/endpoint_link.hpp"
#include "start/handle.hpp"
#include "transport/connection.hpp"
#include "transport/endpoint.hpp"

namespace ostrel_server::handle {

Runtime::~Runtime() { stop(); }

std::expected<std::unique_ptr<Runtime>, ostrel_core::IoError> Runtime::build(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->work_.emplace(rt->io_.get_executor());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] {
        pthread_setname_np(pthread_self(), kNetworkWorkerName);
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            // A task that threw is gone; the others keep running.
            OSTREL_ERROR(kTarget, "a network task panicked", ostrel_core::log::text("error", e.what()));
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(ostrel_core::IoError::from_code(e.code()));
  }
  return rt;
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

asio::ip::udp::endpoint udp_endpoint(const config::SocketAddr& addr) {
  if (addr.family() == config::SocketAddr::Family::V4) {
    std::array<unsigned char, 4> b{};
    std::copy_n(addr.octets().begin(), 4, b.begin());
    return {asio::ip::address_v4(b), addr.port()};
  }
  std::array<unsigned char, 16> b{};
  std::copy_n(addr.octets().begin(), 16, b.begin());
  return {asio::ip::address_v6(b), addr.port()};
}

config::SocketAddr socket_addr(const asio::ip::udp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v4()) return config::SocketAddr::v4(address.to_v4().to_bytes(), ep.port());
  return config::SocketAddr::v6(address.to_v6().to_bytes(), ep.port());
}

void run_network(std::unique_ptr<Runtime> runtime, std::shared_ptr<EndpointLink> link,
                 std::shared_ptr<transport::endpoint::Shared> hub) {
  // Runs however the loop ends: the runtime stops before the endpoint goes, and the endpoint
  // goes before the runtime that owns its socket.
  struct Teardown {
    std::unique_ptr<Runtime>& runtime;
    EndpointLink& link;
    ~Teardown() {
      runtime->stop();
      link.release();
      runtime.reset();
    }
  } teardown{runtime, *link};
  transport::quic::Endpoint* endpoint = link->endpoint();
  if (endpoint == nullptr) return;
  const sim::Control control = hub->control();
  auto done = asio::co_spawn(
      endpoint->executor(),
      transport::endpoint::accept_loop(*endpoint, transport::endpoint::serving(hub), control->stop_flag()),
      asio::use_future);
  done.get();
}

}  // namespace ostrel_server::handle
