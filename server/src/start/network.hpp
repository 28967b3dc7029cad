#pragma once
// The network runtime and the "network" thread's body.
//
// The runtime is a set of shards, each an io_context run by one worker thread ("ostrel-net"):
// the QUIC endpoint puts one socket on each and every connection, with its task, stays on the
// shard that admitted it, so its packets, timers and frames never cross threads and each shard
// runs without handing work between threads. The first shard also carries the accept loop and
// the remote console. The network thread runs the accept loop until the endpoint closes; then,
// however the loop ended (a panic included), it stops the runtime, joins its workers, lets the
// endpoint go and destroys the runtime with every task still on it (the console listener and
// its sessions), so nothing a task held is kept.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "start/config.hpp"

namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::handle {

class EndpointLink;

inline constexpr const char* kNetworkWorkerName = "ostrel-net";

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the runtime, then destroys every task left on it.
  ~Runtime();

  // Starts `workers` shards of one thread each (0: one per two processors, at least one and at
  // most 8). Fails with the system's refusal; the workers already started are stopped again.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, ostrel_core::IoError> build(
      std::size_t workers = 0);

  // The first shard's: the accept loop and the console.
  asio::any_io_executor executor() { return executors_.front(); }
  // Every shard's, the first one first.
  std::span<const asio::any_io_executor> executors() const { return executors_; }
  std::size_t workers() const { return workers_.size(); }
  // Lets the workers go once their handler returns and joins them; nothing runs afterwards.
  void stop();

 private:
  Runtime() = default;
  // Destroyed last shard first: the first one's tasks (the accept loop's count) outlive the
  // connection tasks that post to it.
  std::vector<std::unique_ptr<asio::io_context>> shards_;
  std::vector<asio::any_io_executor> executors_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// The UDP address of `addr`.
asio::ip::udp::endpoint udp_endpoint(const config::SocketAddr& addr);
config::SocketAddr socket_addr(const asio::ip::udp::endpoint& ep);

// The network thread's body: the accept loop over `hub` until the endpoint closes, then the
// teardown above. Rethrows what escaped the loop.
void run_network(std::unique_ptr<Runtime> runtime, std::shared_ptr<EndpointLink> link,
                 std::shared_ptr<transport::endpoint::Shared> hub);

}  // namespace ostrel_server::handle
