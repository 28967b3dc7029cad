// The load benchmark, run by hand: N players (default 100) log in to a server serving the
// example world, walk away from the spawn in all directions and stream chunks for a set time.
//
//   build/bench/ostrel_load [--clients N] [--seconds S] [--view H] [--vertical V] [--walk 0|1]
//                           [--mods DIR]
//
// The server is the one the `server` program assembles (the same configuration file, settings
// and start), run in this process so that its own tick counters give the percentiles; the
// clients run in a child process forked before any thread starts, so this process's resident
// memory is the server's. Each client connects from an address of its own (127.0.0.2 on), as
// players on other machines would, over real QUIC with an Ed25519 login.
//
// Reports: login times, chunks per second served, how full each player's view is, tick
// duration percentiles over the walk, the server's resident memory at rest and under load, and
// every client that was disconnected, with the reason.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "sim/control.hpp"
#include "start/config.hpp"
#include "start/handle.hpp"
#include "start/start_error.hpp"
#include "support/ed25519.hpp"
#include "support/game_client.hpp"
#include "support/server_address.hpp"
#include "support/temp_dir.hpp"
#include "transport/cert.hpp"

namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::coords::ChunkPos;
using ostrel_server::test::GameClient;
using Clock = std::chrono::steady_clock;

struct Args {
  int clients = 100;
  int seconds = 30;
  int view = 4;
  int vertical = 2;
  bool walk = true;  // --walk 0: every player stands at the spawn
  std::string mods = OSTREL_SOURCE_DIR "/examples/mods";
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--clients") {
      a.clients = std::stoi(value);
    } else if (key == "--seconds") {
      a.seconds = std::stoi(value);
    } else if (key == "--view") {
      a.view = std::stoi(value);
    } else if (key == "--vertical") {
      a.vertical = std::stoi(value);
    } else if (key == "--walk") {
      a.walk = value != "0";
    } else if (key == "--mods") {
      a.mods = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || a.clients < 1 || a.clients > 250 || a.seconds < 1 || a.view < 1 || a.vertical < 1)
    return std::nullopt;
  return a;
}

// Chunks a player's view holds in full: |dy| <= vertical and dx^2 + dz^2 <= view^2.
std::size_t view_chunks(int view, int vertical) {
  std::size_t n = 0;
  for (int dx = -view; dx <= view; ++dx)
    for (int dz = -view; dz <= view; ++dz) n += dx * dx + dz * dz <= view * view ? 1 : 0;
  return n * static_cast<std::size_t>(2 * vertical + 1);
}

// How many chunks of the view around where `c`'s body is now it holds.
std::size_t view_held(const GameClient& c, int view, int vertical) {
  const auto at = c.position();
  const ChunkPos centre{static_cast<std::int32_t>(std::floor(at[0] / 48.0)),
                        static_cast<std::int32_t>(std::floor(at[1] / 48.0)),
                        static_cast<std::int32_t>(std::floor(at[2] / 48.0))};
  std::size_t n = 0;
  for (int dx = -view; dx <= view; ++dx)
    for (int dz = -view; dz <= view; ++dz)
      for (int dy = -vertical; dy <= vertical; ++dy) {
        if (dx * dx + dz * dz > view * view) continue;
        n += c.held().contains({centre.x + dx, centre.y + dy, centre.z + dz}) ? 1 : 0;
      }
  return n;
}

// The kilobytes of a /proc/self/status field ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

template <class T>
T percentile(std::vector<T> v, double p) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// ---- The clients' process ----------------------------------------------------------------------

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Player {
  std::shared_ptr<GameClient> client;
  std::optional<std::string> failed;  // the login's error
  double login_ms = 0;
  std::optional<double> view_full_s;   // since its login, when its view first was complete
  std::optional<std::string> dropped;  // why the server ended it during the run
};

asio::awaitable<void> play(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                           ostrel_server::cert::Fingerprint fingerprint, int index, int count, Player& p,
                           const Clock::time_point& walk_until, const bool& walking, int view, int vertical,
                           bool walk) {
  const std::size_t full_view = view_chunks(view, vertical);
  const auto t0 = Clock::now();
  GameClient::Options options;
  options.local = asio::ip::make_address(fmt::format("127.0.0.{}", 2 + index));
  options.keep_chunks = false;
  auto c = co_await GameClient::join(
      ex, server, fingerprint, ostrel_core::test::TestKey::from_seed(static_cast<std::uint8_t>(1 + index)),
      fmt::format("p{}", index), options);
  p.login_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!c) {
    p.failed = c.error();
    co_return;
  }
  p.client = *c;
  const auto joined = Clock::now();
  // Each walks straight out from the spawn at its own heading, hopping over steps.
  const double a = 2.0 * M_PI * index / count;
  // An input is numbered with the tick it is meant for: the join's tick plus the ticks since,
  // two ahead so that it waits in the server's queue rather than arriving late.
  const std::uint64_t join_tick = p.client->accepted->tick;
  while (p.client->open()) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joined).count();
    const std::uint64_t sequence = join_tick + static_cast<std::uint64_t>(since / 50) + 2;
    if (!p.view_full_s && view_held(*p.client, view, vertical) >= full_view)
      p.view_full_s = std::chrono::duration<double>(Clock::now() - joined).count();
    if (walking && Clock::now() >= walk_until) break;
    const bool moving = walking && walk;
    const cm::PlayerInput input{sequence,
                                {moving ? static_cast<float>(std::cos(a)) : 0.0f, 0.0f,
                                 moving ? static_cast<float>(std::sin(a)) : 0.0f},
                                0.0f,
                                0.0f,
                                moving ? cm::kButtonJump : 0u};
    if (auto r = co_await p.client->send(input); !r) break;
    co_await pause_for(std::chrono::milliseconds(50));
  }
  if (!p.client->open()) p.dropped = *p.client->ended;
}

std::size_t total_chunks(const std::vector<Player>& players) {
  std::size_t n = 0;
  for (const auto& p : players) n += p.client ? p.client->arrivals.size() : 0;
  return n;
}

// Runs the clients; reads "<address> <fingerprint>" from `in` and writes its report to `out`.
int run_clients(const Args& args, int in, int out) {
  std::string line;
  for (char ch; read(in, &ch, 1) == 1 && ch != '\n';) line += ch;
  const auto space = line.find(' ');
  if (space == std::string::npos) return 1;
  const auto server = ostrel_server::test::endpoint_of(line.substr(0, space));
  const auto fingerprint = ostrel_server::test::fingerprint_of(line.substr(space + 1));
  const std::size_t full_view = view_chunks(args.view, args.vertical);

  asio::io_context io;
  std::vector<Player> players(static_cast<std::size_t>(args.clients));
  bool walking = false;
  Clock::time_point walk_until = Clock::time_point::max();
  const auto start = Clock::now();
  for (int i = 0; i < args.clients; ++i) {
    asio::co_spawn(
        io,
        play(io.get_executor(), server, fingerprint, i, args.clients, players[static_cast<std::size_t>(i)],
             walk_until, walking, args.view, args.vertical, args.walk),
        asio::detached);
  }
  // Logins: until every player is in or failed, at most a minute.
  const auto logged_in = [&] {
    return std::all_of(players.begin(), players.end(), [](const Player& p) { return p.client || p.failed; });
  };
  while (!logged_in() && Clock::now() - start < std::chrono::minutes(1))
    io.run_for(std::chrono::milliseconds(10));
  const double all_in_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> logins;
  for (const auto& p : players) {
    if (p.client) logins.push_back(p.login_ms);
  }
  write_line(out, "joined");

  // The walk.
  const std::size_t chunks_before = total_chunks(players);
  const auto walk_start = Clock::now();
  walk_until = walk_start + std::chrono::seconds(args.seconds);
  walking = true;
  std::vector<std::size_t> per_second;
  std::size_t last = chunks_before;
  while (Clock::now() < walk_until) {
    io.run_for(std::chrono::seconds(1));
    const std::size_t now = total_chunks(players);
    per_second.push_back(now - last);
    last = now;
  }
  const double walked_s = std::chrono::duration<double>(Clock::now() - walk_start).count();
  write_line(out, "ended");
  const std::size_t walk_chunks = total_chunks(players) - chunks_before;

  // What the players hold now, and which chunks any of them holds.
  std::set<ChunkPos> resident;
  std::vector<double> fill;
  std::size_t bytes = 0;
  for (const auto& p : players) {
    if (!p.client) continue;
    for (const auto& [pos, solid] : p.client->held()) resident.insert(pos);
    fill.push_back(100.0 * static_cast<double>(view_held(*p.client, args.view, args.vertical)) /
                   static_cast<double>(full_view));
    bytes += p.client->bytes;
  }
  std::vector<double> view_full;
  std::size_t never_full = 0;
  for (const auto& p : players) {
    if (!p.client) continue;
    if (p.view_full_s) {
      view_full.push_back(*p.view_full_s);
    } else {
      ++never_full;
    }
  }

  write_line(
      out, fmt::format("logins: {} of {} in {:.2f} s; per login p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms",
                       logins.size(), args.clients, all_in_s, percentile(logins, 50), percentile(logins, 99),
                       percentile(logins, 100)));
  write_line(out, fmt::format("chunks: {} before the run; {} during its {:.1f} s = {:.0f} chunks/s "
                              "(per second: p50 {}, min {}, max {}); {:.1f} MB received in all",
                              chunks_before, walk_chunks, walked_s, walk_chunks / walked_s,
                              percentile(per_second, 50), percentile(per_second, 0.0001),
                              percentile(per_second, 100), bytes / 1e6));
  write_line(out,
             fmt::format("views ({} chunks each): first complete after p50 {:.2f} s, max {:.2f} s, never {}; "
                         "of the view around each body at the end, held: p50 {:.0f}%, min {:.0f}%",
                         full_view, percentile(view_full, 50), percentile(view_full, 100), never_full,
                         percentile(fill, 50), percentile(fill, 0.0001)));
  write_line(out, fmt::format("resident chunks (held by any player at the end): {}", resident.size()));
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (players[i].failed) write_line(out, fmt::format("login failed: p{}: {}", i, *players[i].failed));
    if (players[i].dropped) write_line(out, fmt::format("disconnected: p{}: {}", i, *players[i].dropped));
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> kinds;
  std::vector<double> distance;
  for (const auto& p : players) {
    if (!p.client) continue;
    for (const auto& [k, v] : p.client->by_kind) {
      kinds[k].first += v.first;
      kinds[k].second += v.second;
    }
    const auto at = p.client->position();
    distance.push_back(std::hypot(at[0], at[2]) / 3.0);
  }
  for (const auto& [k, v] : kinds)
    write_line(out, fmt::format("  {}: {} messages, {:.1f} MB", k, v.first, v.second / 1e6));
  write_line(out, fmt::format("distance from spawn at the end, blocks: p50 {:.1f}, min {:.1f}",
                              percentile(distance, 50), percentile(distance, 0.0001)));
  write_line(out, fmt::format("chunk-union {}", resident.size()));
  write_line(out, "done");
  for (auto& p : players) {
    if (p.client && p.client->open()) p.client->leave();
  }
  io.run_for(std::chrono::milliseconds(500));
  return 0;
}

// ---- The server's process ----------------------------------------------------------------------

struct Warnings {
  std::size_t count = 0;
  std::map<std::string, std::size_t> by_text;
  std::vector<std::string> minutes;  // the loop's "tick means, last minute" lines
};

void count_warning(std::string_view line, void* context) {
  auto& w = *static_cast<Warnings*>(context);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  if (const auto at = line.find("tick means, last minute: "); at != std::string_view::npos)
    w.minutes.emplace_back(line.substr(at));
  if (line.find(" WARN ") == std::string_view::npos && line.find(" ERROR ") == std::string_view::npos) return;
  ++w.count;
  // The message: after the target's colon, up to the first field.
  const auto colon = line.find(": ");
  std::string text(colon == std::string_view::npos ? line : line.substr(colon + 2));
  if (const auto eq = text.find('='); eq != std::string::npos) text = text.substr(0, text.rfind(' ', eq));
  ++w.by_text[text];
}

std::string read_line(int fd) {
  std::string line;
  for (char ch; read(fd, &ch, 1) == 1 && ch != '\n';) line += ch;
  return line;
}

int run_server(const Args& args, const std::filesystem::path& dir, int to_clients, int from_clients,
               pid_t child) {
  Warnings warnings;
  auto filter = ostrel_core::log::Filter::parse("warn,ostrel_server::sim=info");
  ostrel_core::log::install({.filter = *filter, .colour = false});
  ostrel_core::log::set_sink(count_warning, &warnings);

  auto config = ostrel_server::config::Config::load(dir / "server.toml");
  if (!config) {
    fmt::print(stderr, "configuration: {}\n", config.error().message());
    return 1;
  }
  const auto settings = ostrel_server::handle::Settings::from_config(*config);
  auto handle = ostrel_server::handle::ServerHandle::start(settings);
  if (!handle) {
    fmt::print(stderr, "start: {}\n", handle.error().message());
    return 1;
  }
  auto cert = ostrel_server::cert::ServerCert::load_or_create(settings.world_path);
  if (!cert) {
    fmt::print(stderr, "certificate: {}\n", cert.error().message());
    return 1;
  }
  std::string hex;
  for (std::uint8_t b : cert->fingerprint) hex += fmt::format("{:02x}", b);
  // A second at rest: the spawn's chunks and the pool settle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rest_kib = status_kib("VmRSS");
  write_line(to_clients, fmt::format("{} {}", fmt::format("{}", handle->local_addr), hex));

  if (read_line(from_clients) != "joined") return 1;
  const std::size_t ticks_at_walk = handle->control->tick_samples().size();
  const std::uint64_t dropped_at_walk = handle->control->dropped();
  long peak_kib = 0;
  long loaded_kib = 0;
  std::vector<std::uint32_t> samples;
  std::size_t online = 0;
  std::uint64_t dropped = 0;
  std::vector<std::string> report;
  std::size_t resident = 0;
  for (;;) {
    pollfd p{from_clients, POLLIN, 0};
    if (poll(&p, 1, 1000) == 0) {
      peak_kib = std::max(peak_kib, status_kib("VmRSS"));
      continue;
    }
    const std::string line = read_line(from_clients);
    if (line == "done" || line.empty()) break;
    if (line == "ended") {
      // The run's end, before the players leave.
      loaded_kib = status_kib("VmRSS");
      samples = handle->control->tick_samples();
      online = handle->hub->online_count();
      dropped = handle->control->dropped() - dropped_at_walk;
      continue;
    }
    if (line.rfind("chunk-union ", 0) == 0) {
      resident = std::stoul(line.substr(12));
    } else {
      report.push_back(line);
    }
  }
  peak_kib = std::max(peak_kib, loaded_kib);
  std::vector<std::uint32_t> walk(
      samples.begin() + static_cast<std::ptrdiff_t>(std::min(ticks_at_walk, samples.size())), samples.end());
  const auto over = std::count_if(walk.begin(), walk.end(), [](std::uint32_t us) { return us > 50'000; });
  waitpid(child, nullptr, 0);
  const bool clean = std::move(*handle).stop();

  fmt::print("\nload: {} clients, {} s {}, view {} x {}, mods {}\n", args.clients, args.seconds,
             args.walk ? "walking" : "standing", args.view, args.vertical, args.mods);
  for (const auto& l : report) fmt::print("  {}\n", l);
  fmt::print("  players online at the end of the run: {}\n", online);
  fmt::print(
      "  ticks over the run: {}; duration p50 {} us, p90 {} us, p99 {} us, p99.9 {} us, max {} us; "
      "over 50 ms: {}; dropped: {}\n",
      walk.size(), percentile(walk, 50), percentile(walk, 90), percentile(walk, 99), percentile(walk, 99.9),
      percentile(walk, 100), over, dropped);
  fmt::print("  server resident memory: {:.1f} MiB at rest, {:.1f} MiB under load, peak {:.1f} MiB\n",
             rest_kib / 1024.0, loaded_kib / 1024.0, peak_kib / 1024.0);
  const double grown = static_cast<double>(loaded_kib - rest_kib);
  fmt::print("  growth under load: {:.1f} KiB per player, {:.1f} KiB per resident chunk ({} chunks)\n",
             grown / args.clients, resident ? grown / static_cast<double>(resident) : 0.0, resident);
  for (const auto& m : warnings.minutes) fmt::print("  {}\n", m);
  fmt::print("  warnings and errors logged: {}\n", warnings.count);
  for (const auto& [text, n] : warnings.by_text) fmt::print("    {} x {}\n", n, text);
  fmt::print("  stopped cleanly: {}\n", clean ? "yes" : "no");
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    fmt::print(
        stderr,
        "usage: ostrel_load [--clients N (1..250)] [--seconds S] [--view H] [--vertical V] [--walk 0|1] "
        "[--mods DIR]\n");
    return 2;
  }
  ostrel_core::test::TempDir dir;
  std::ofstream(dir / "server.toml") << fmt::format(
      "bind_addr = \"127.0.0.1:0\"\nworld_path = \"{}\"\nseed = 12345\nmax_players = {}\nmods_path = \"{}\"\n"
      "view_distance = {}\nvertical_view_distance = {}\n",
      (dir / "world").string(), args->clients, args->mods, args->view, args->vertical);
  int to_clients[2], from_clients[2];
  if (pipe(to_clients) != 0 || pipe(from_clients) != 0) return 1;
  // Before any thread: the child is a plain copy of this process.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_clients[1]);
    close(from_clients[0]);
    _exit(run_clients(*args, to_clients[0], from_clients[1]));
  }
  close(to_clients[0]);
  close(from_clients[1]);
  return run_server(*args, dir.path(), to_clients[1], from_clients[0], child);
}
