// The console's stop ends the process as an interrupt would: main's wait ends, "shutting down"
// is logged, the orderly stop runs and the process exits 0. Each case runs in a forked child
// (the signal listener is process-wide); SIGALRM ends a child whose wait never returns.
#include "start/serving.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "console/rcon.hpp"
#include "hub/hub.hpp"
#include "hub/player_slot.hpp"
#include "sim/setup.hpp"
#include "sim/thread.hpp"
#include "sim/tick.hpp"
#include "support/console.hpp"
#include "support/death.hpp"
#include "support/hub_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "support/tick_harness.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::handle {
namespace {

using asio::ip::tcp;
using ::testing::ExitedWithCode;

using test::alarm_in;
using test::log_to_stderr;

ServerThread spawn(const char* name, std::function<void()> body) {
  auto t = ServerThread::spawn(name, std::move(body));
  if (!t) std::_Exit(5);
  return std::move(*t);
}

ServerThread spawn(const char* name, std::function<ThreadEnd()> body) {
  auto t = ServerThread::spawn_judged(name, std::move(body));
  if (!t) std::_Exit(5);
  return std::move(*t);
}

// Sends `lines` to the console at `at` from a plain thread and reads until the server closes.
std::string console_client(tcp::endpoint at, const std::string& lines) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(at);
  asio::write(s, asio::buffer(lines));
  std::string got;
  std::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// A server whose network thread runs the console and whose simulation thread ends when the
// stop flag is set; `stop_first` sends the console's stop before main begins to wait.
[[noreturn]] void serve_and_stop_over_console(bool stop_first) {
  alarm_in(test::kDeathGuard);
  ostrel_core::log::install(ostrel_core::log::Options{.filter = {}, .colour = false});
  ostrel_core::log::set_sink(log_to_stderr, nullptr);
  test::ConsoleWorld world;
  shutdown::Notifier stop_request;
  world.ctx->on_stop = [stop_request] { stop_request.notify(); };
  auto io = std::make_shared<asio::io_context>();
  auto acceptor = rcon::bind_listener(io->get_executor(), config::SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!acceptor) std::_Exit(4);
  const auto at = acceptor->local_endpoint();
  asio::co_spawn(*io, rcon::accept_loop(std::move(*acceptor), world.ctx), asio::detached);
  const auto control = world.hub->control();
  auto network = spawn("network", [io] { io->run(); });
  auto simulation = spawn("simulation", [control] {
    while (!control->stop_requested()) std::this_thread::yield();
  });
  ServerHandle handle(config::SocketAddr::v4({127, 0, 0, 1}, 47811), control, nullptr, world.hub,
                      std::move(network), std::move(simulation));
  const std::string stop = std::string("auth ") + test::kConsoleToken + "\nstop\n";
  std::string reply;
  std::thread client;
  if (stop_first) {
    reply = console_client(at, stop);
  } else {
    client = std::thread([&] { reply = console_client(at, stop); });
  }
  auto signal = shutdown::listen(stop_request);
  const bool clean = wait_and_stop(std::move(handle), signal);
  if (client.joinable()) client.join();
  if (reply.find("ok: stopping\n.\n") == std::string::npos) std::_Exit(3);
  std::_Exit(clean ? 0 : 1);
}

TEST(ServingDeathTest, ConsoleStopEndsMainsWait) {
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop before the wait" : "stop during the wait");
    EXPECT_EXIT(serve_and_stop_over_console(stop_first), ExitedWithCode(0),
                "stop requested over RCON(.|\n)*INFO server: shutting down ticks=0 dropped=0\n(.|\n)*"
                "INFO server: world flushed and closed\n$");
  }
}

// Far from the spawn, so that only the edit makes its chunk stored.
constexpr ostrel_core::coords::BlockPos kEditedBeforeTheBreak{100, 1, 100};
constexpr std::uint32_t kStonesBeforeTheBreak = 4;

// A simulation thread whose tick breaks wakes main itself: main stops the server in order (the
// network thread first), the stop reports the simulation thread, and the process exits 1. An
// online player's inventory and an edit, changed after the last periodic save (tick 0), are in
// the world `dir` afterwards: the flush after the break wrote them.
[[noreturn]] void serve_until_the_simulation_breaks(const std::filesystem::path& dir) {
  alarm_in(test::kDeathGuard);
  ostrel_core::log::install(ostrel_core::log::Options{.filter = {}, .colour = false});
  ostrel_core::log::set_sink(log_to_stderr, nullptr);
  shutdown::Notifier stop_request;
  sim::Handoff h = test::bare_handoff(dir);
  h.db = test::open_test_db(dir, {"test:stone"});
  h.wake_main = [stop_request] { stop_request.notify(); };
  const auto control = h.control;
  const auto hub = h.hub;
  std::optional<transport::endpoint::PlayerSlot> online(
      transport::endpoint::PlayerSlot::claim(hub, test::player(1), "ann"));
  auto network = spawn("network", [control] {
    while (!control->stop_requested()) std::this_thread::yield();
  });
  sim::Ticker ticker;
  auto simulation =
      spawn("simulation", sim::simulation_body(std::move(h), [ticker](sim::Sim& s, std::uint64_t n) {
              if (n == 1) {
                auto slot = s.world()->lock();
                world::Generator source;
                if (!slot || !**slot ||
                    !(**slot)
                         ->apply("overworld",
                                 ostrel_core::proto::edit::Set{kEditedBeforeTheBreak, test::kStone}, source)
                         .has_value() ||
                    s.hub->give(test::player(1), "player:main", std::nullopt,
                                ostrel_core::inventory::Stack{.material = test::kStone,
                                                              .units = kStonesBeforeTheBreak}) != 0) {
                  std::_Exit(6);
                }
              }
              if (n == 2) {
                try {
                  auto held = s.world_side.population->write();
                  throw std::runtime_error("a holder failed");
                } catch (const std::runtime_error&) {
                }
              }
              ticker(s, n);
            }));
  ServerHandle handle(config::SocketAddr::v4({127, 0, 0, 1}, 47811), control, nullptr, nullptr,
                      std::move(network), std::move(simulation));
  auto signal = shutdown::listen(stop_request);
  const bool clean = wait_and_stop(std::move(handle), signal);
  std::_Exit(clean ? 0 : 1);
}

TEST(ServingDeathTest, ABrokenSimulationStopsTheServerInOrderWithExitOne) {
  ostrel_core::test::TempDir dir;
  EXPECT_EXIT(serve_until_the_simulation_breaks(dir.path()), ExitedWithCode(1),
              "ERROR ostrel_server::sim: the simulation broke and stops the server: entity lock\n"
              "(.|\n)*INFO server: shutting down ticks=[0-9]+ dropped=0\n"
              "(.|\n)*ERROR ostrel_server::handle: the simulation thread panicked; the world may be "
              "inconsistent\n$");

  // The world after a restart: the edit and the inventory from before the break.
  auto world = test::open_test_world(dir.path(), {"test:stone"});
  world::Generator source;
  auto cells = world.block_cells("overworld", kEditedBeforeTheBreak, source);
  ASSERT_TRUE(cells.has_value());
  for (const auto material : *cells) EXPECT_EQ(material, test::kStone);
  auto hub = test::make_hub();
  auto stored = world::load_player_slots(world, test::player(1), hub->fresh_slots());
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  std::uint32_t stones = 0;
  for (const auto& view : (*stored)->slots.views()) {
    for (const auto& s : view.second.slots) {
      if (s && s->material == test::kStone) stones += s->units;
    }
  }
  EXPECT_EQ(stones, kStonesBeforeTheBreak);
}

}  // namespace
}  // namespace ostrel_server::handle
