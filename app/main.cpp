// The `server` program: installs logging, reads the command line and runs one mode, then returns
// the exit code (0 clean, 1 failed, 2 usage error).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <variant>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "mods/scaffold.hpp"
#include "start/checkmods.hpp"
#include "start/cli.hpp"
#include "start/config.hpp"
#include "start/handle.hpp"
#include "start/log_writer.hpp"
#include "start/serving.hpp"
#include "start/shutdown.hpp"
#include "start/start_error.hpp"

namespace server {

namespace config = ostrel_server::config;
namespace log = ostrel_core::log;

constexpr std::string_view kTarget = ostrel_server::handle::kMainTarget;

// The stop did not end both threads cleanly.
struct Unclean {
  std::string message() const {
    return "the server did not shut down cleanly; the last save may be incomplete";
  }
  const ostrel_core::ErrorSource* source() const { return nullptr; }
};

// Why serving ended unsuccessfully. Adds no line of its own to the report: the text is the inner
// error's text and the chain continues at the inner error's source.
class ServerError {
 public:
  explicit ServerError(config::ConfigError e) : inner_(std::move(e)) {}
  explicit ServerError(ostrel_server::handle::StartError e) : inner_(std::move(e)) {}
  explicit ServerError(Unclean e) : inner_(e) {}

  std::string message() const {
    return std::visit([](const auto& e) { return e.message(); }, inner_);
  }
  const ostrel_core::ErrorSource* source() const {
    return std::visit([](const auto& e) { return e.source(); }, inner_);
  }

 private:
  std::variant<config::ConfigError, ostrel_server::handle::StartError, Unclean> inner_;
};

// The message at ERROR, then one "  caused by: {}" event per source in chain order.
void report(const ServerError& error) {
  auto lines = ostrel_core::error_chain(error);
  OSTREL_ERROR(kTarget, lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i)
    OSTREL_ERROR(kTarget, fmt::format("  caused by: {}", lines[i]));
}

// Checks the mods directory given on the command line; 0 when nothing would be disabled.
int check_mods(const ostrel_server::cli::Cli& cli) {
  const std::string dir = cli.check_mods->string();
  auto report = ostrel_server::checkmods::check(*cli.check_mods);
  if (!report) {
    fmt::print(stderr, "checking mods in `{}`\n  {}\nFAILED\n", dir, ostrel_core::report(report.error()));
    return 1;
  }
  return ostrel_server::checkmods::report_and_code(dir, *report);
}

// Writes a new mod from the templates into `--into` (here when absent), then checks it alone.
int create_mod(const ostrel_server::cli::Cli& cli) {
  namespace scaffold = ostrel_server::scaffold;
  const auto mod = scaffold::NewMod::with_defaults(*cli.create_mod, cli.name, cli.license, cli.copyright);
  auto dir = scaffold::create(mod, cli.into.value_or("."));
  if (!dir) {
    fmt::print(stderr, "cannot create the mod `{}`\n  {}\n", *cli.create_mod, dir.error().message());
    return 1;
  }
  fmt::print("created `{}`\n", dir->string());
  std::fflush(stdout);
  auto report = ostrel_server::checkmods::check_alone(*dir);
  if (!report) {
    fmt::print(stderr, "checking the new mod\n  {}\n", ostrel_core::report(report.error()));
    return 1;
  }
  if (!report->failed.empty()) {
    for (const auto& [name, reason] : report->failed) fmt::print(stderr, "FAILED {}: {}\n", name, reason);
    return 1;
  }
  fmt::print("checked: it loads and registers {}\n", fmt::join(report->blocks, ", "));
  fmt::print("Put it in the server's mods directory and read its README.md.\n");
  return 0;
}

int serve(const std::filesystem::path& config_path) {
  // Every line from here on goes through the writer's queue; the last ones are written out as
  // serving ends, within a bounded time.
  ostrel_server::handle::LogWriter output(STDOUT_FILENO);
  auto config = config::Config::load(config_path);
  if (!config) {
    report(ServerError(std::move(config.error())));
    return 1;
  }
  OSTREL_INFO(kTarget, "ostrel server starting", log::text("version", ostrel_core::kEngineVersion),
              log::value("config", config_path.string()), log::value("bind_addr", config->bind_addr),
              log::value("world_path", config->world_path.string()),
              log::value("max_players", config->max_players));
  // The console's `stop` ends the wait below as a signal does. Made before the server starts, so
  // a stop sent while it assembles, or before the wait begins, is kept.
  const ostrel_server::shutdown::Notifier stop_request;
  std::optional<ostrel_server::handle::ServerHandle> handle;
  {
    // Lent to the start and dropped when it returns.
    const auto settings = ostrel_server::handle::Settings::from_config(*config);
    auto started =
        ostrel_server::handle::ServerHandle::start(settings, [stop_request] { stop_request.notify(); });
    if (!started) {
      report(ServerError(std::move(started.error())));
      return 1;
    }
    handle.emplace(std::move(*started));
  }
  OSTREL_INFO(kTarget, "server running — waiting for shutdown signal (ctrl-c or SIGTERM)",
              log::value("local_addr", handle->local_addr), log::value("tick_rate_hz", 20));
  auto signal = ostrel_server::shutdown::listen(stop_request);
  if (!ostrel_server::handle::wait_and_stop(std::move(*handle), signal)) {
    report(ServerError(Unclean{}));
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  log::install(log::options_from_env());
  // Past a file-size limit a write fails (EFBIG) and is reported like any failed write, instead
  // of the signal ending the process with the world half written.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the output that goes away makes the log's writes fail, not the process end.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = ostrel_server::cli::Cli::parse(argc, argv);
  if (!parsed.cli) return parsed.exit_code;
  const auto& cli = *parsed.cli;
  if (cli.check_mods) return check_mods(cli);
  if (cli.create_mod) return create_mod(cli);
  return serve(*cli.config);
}

}  // namespace server

int main(int argc, char** argv) { return server::run(argc, argv); }
