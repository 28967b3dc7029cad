/*
 * Runs a background thread that, once per interval, copies the world database's write-ahead log
 * into the database file through a connection it opens on first use. mutex_ guards the stop flag
 * and the waiting, while turn_ covers a whole turn; body() takes them one after the other, so a
 * stop can be signalled in the middle of a checkpoint. A lock from hold() must be released before
 * the object is destroyed, or the join can wait for a thread that is itself waiting for turn_.
 */
#include "world/checkpointer.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "persist/schema.hpp"
#include "persist/sqlite.hpp"
#include "persist/writable.hpp"

namespace ostrel_server::world {
namespace {

namespace log = ostrel_core::log;
namespace persist = ostrel_core::persist;
constexpr std::string_view kTarget = "ostrel_server::world";

}  // namespace

Checkpointer::Checkpointer(std::filesystem::path db, std::chrono::milliseconds every)
    : db_(std::move(db)), every_(every) {}

std::unique_ptr<Checkpointer> Checkpointer::start(std::filesystem::path db, std::chrono::milliseconds every) {
  std::unique_ptr<Checkpointer> c(new Checkpointer(std::move(db), every));
  try {
    // The thread keeps a raw pointer: moving the unique_ptr leaves the object where it is, and the
    // destructor joins before any member goes.
    c->thread_ = std::thread([p = c.get()] { p->body(); });
  } catch (const std::system_error& e) {
    OSTREL_WARN(kTarget, "the world's log is checkpointed by its writer: no thread for it",
                log::text("error", e.what()));
    return nullptr;
  }
  return c;
}

std::unique_lock<std::mutex> Checkpointer::hold() { return std::unique_lock(turn_); }

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when start() could not make the thread and drops this object on its way out.
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::body() {
  pthread_setname_np(pthread_self(), "ostrel-ckpt");
  // A disk that keeps refusing is named once a window, not at every turn.
  log::Limited failures;
  std::optional<persist::sqlite::Connection> conn;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // True means a stop, even one set before the wait began; false means every_ has passed and a
      // turn is due.
      if (wake_.wait_for(lock, every_, [&] { return stopping_; })) return;
    }
    const std::lock_guard turn(turn_);
    // A checkpoint writes the mapped -shm: never into files that refuse writes.
    if (auto writable = persist::check_writable(db_); !writable) continue;
    if (!conn) {
      // Only a database that is there: opening would otherwise make an empty one.
      std::error_code ec;
      if (!std::filesystem::exists(db_, ec)) continue;
      auto opened = persist::sqlite::Connection::open(db_);
      if (!opened) {
        failures.failed(log::Level::Warn, kTarget,
                        fmt::format("could not open the world's database to checkpoint its log: {}",
                                    opened.error().message()));
        continue;
      }
      conn.emplace(std::move(*opened));
      // Closing this one never checkpoints: the world's own close decides about the log.
      persist::keep_log_at_close(*conn);
      if (auto r = conn->exec("PRAGMA synchronous = NORMAL"); !r) {
        failures.failed(log::Level::Warn, kTarget,
                        fmt::format("could not set up the world's log checkpoints: {}", r.error().message()));
        // Dropping the connection makes the next turn open and set up a new one instead of
        // checkpointing through a half-prepared one.
        conn.reset();
        continue;
      }
    }
    if (auto r = persist::schema::checkpoint_passive(*conn); !r) {
      failures.failed(log::Level::Warn, kTarget,
                      fmt::format("could not checkpoint the world's log: {}", r.error().message()));
      continue;
    }
    failures.cleared(kTarget, "checkpointing the world's log");
  }
}

}  // namespace ostrel_server::world
