/*
 * Runs the server's network side on a set of io_contexts, each with one worker thread. build()
 * makes the contexts and then starts the workers; run_network() puts the accept loop on the
 * endpoint's executor and blocks its own thread until that loop ends. Workers are joined before
 * anything they may be using is destroyed.
 */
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
#include "transport/asio_addr.hpp"
#include "transport/connection.hpp"
#include "transport/endpoint.hpp"

namespace ostrel_server::handle {

Runtime::~Runtime() {
  stop();
  // The executors refer to the contexts and go before them; the contexts then go last to first.
  executors_.clear();
  while (!shards_.empty()) shards_.pop_back();
}

std::expected<std::unique_ptr<Runtime>, ostrel_core::IoError> Runtime::build(std::size_t workers) {
  // Half the hardware threads, within 1 to 8: 12 give 6 and 32 give 8. An unknown count is
  // reported as 0 and gives 1.
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  std::unique_ptr<Runtime> rt(new Runtime());
  for (std::size_t i = 0; i < workers; ++i) {
    // One thread per shard: the io_context skips the locking and waking a shared queue needs.
    rt->shards_.push_back(std::make_unique<asio::io_context>(1));
    rt->executors_.push_back(rt->shards_.back()->get_executor());
    // Without this work guard, run() would return at once on a context that has nothing queued
    // yet.
    rt->work_.emplace_back(rt->shards_.back()->get_executor());
  }
  try {
    for (auto& shard : rt->shards_) {
      rt->workers_.emplace_back([io = shard.get()] {
        pthread_setname_np(pthread_self(), kNetworkWorkerName);
        for (;;) {
          try {
            // A normal return means the context was stopped or ran out of work. After an exception
            // run() may be called again without a restart.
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
    // Dropping `rt` here runs ~Runtime, which stops and joins the workers already started.
    return std::unexpected(ostrel_core::IoError::from_code(e.code()));
  }
  return rt;
}

void Runtime::stop() {
  work_.clear();
  // Dropping the guards alone would leave run() waiting for pending operations; stop() makes it
  // return without them.
  for (auto& shard : shards_) shard->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

asio::ip::udp::endpoint udp_endpoint(const config::SocketAddr& addr) {
  return config::to_endpoint<asio::ip::udp::endpoint>(addr);
}

config::SocketAddr socket_addr(const asio::ip::udp::endpoint& ep) { return config::to_socket_addr(ep); }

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
  // Rethrows what the accept loop threw; the teardown then runs during unwinding.
  done.get();
}

}  // namespace ostrel_server::handle
