// The load benchmark, run by hand (never in CI): N players (default 100) log in to a server
// serving the example world, walk away from the spawn in all directions and stream chunks for a
// set time.
//
//   build/bench/ostrel_load [--clients N] [--seconds S] [--view H] [--vertical V] [--walk 0|1]
//                           [--threads T] [--mods DIR] [--flat 0|1] [--linger S] [--newcomer 0|1]
//                           [--flood use|place|dig|punch|action|dialog|view|flip|setting|addkey|rotatekey]
//                           [--flooders F] [--churn C] [--deaf K] [--to-and-fro 0|1]
//
// --view default: the server's own view distances (no view in its configuration), 8 x 12.
// --walk 0 keeps every player standing in a crowd at the spawn; --flat 1 makes the example world
// a flat meadow ("example:terrain" = "flat"), where walkers spread instead of stopping against
// hills; --linger S keeps the server S seconds after everyone left and reports its memory then.
// --newcomer 1: 5 s into the walk one more player joins beside the others (N may be 0: alone)
// and stands at the spawn; the report gives the chunks and summaries it received in its first
// 20 s (the walk lasts at least 26 s then).
// --flood KIND: F more players (default 8) log in with the others and, during the walk, send
// messages of KIND as fast as their connections take them; the round trips reported are the
// other players' only. Compare with a run without --flood for what the flood costs.
// --churn C: C more players join and leave in a loop during the walk, each standing at the spawn
// for 2 s a visit with the same key and address every time; the report counts the visits. The
// memory figures and ticks show what the churn costs the server.
// --flood flip: the flooders flip their view distance between 1 and the server's cap, unloading
// and asking for their view again at each flip (the server reads 4 flips a second).
// --deaf K: K more players log in with the others and then read nothing (their QUIC stacks take
// 512 KiB unread); the report gives when the server sent each away, and why. Compare the memory
// with a run without them.
//
// --server ADDR --fingerprint HEX: only the clients, against a server already running (the
// `server` program with max_players for them all, e.g. bench/load_program.sh); the report then
// holds the clients' lines alone.
//
// --to-and-fro 1: a moving crowd. Every player walks back and forth through the spawn along a
// heading of its own, turning 48 to 96 cells out (each its own reach, so that the crowd does not
// move as one) or after 10 s, its inputs numbered from the tick the server says it took last;
// and the run measures how late each client holds the others. The server traces every pose it
// publishes by tick (OSTREL_TRACE_POSES, a file in /dev/shm, else in the run's directory); each
// client keeps the tick stamp of every move it was sent; after the walk the clients' process
// compares the two (support/pose_lag.hpp says how) and the report gives the lag in updates,
// p50 / p99 / max, by where the entity stands from the client's chunk: its own chunk and the 26
// around it, nearer than 3 chunks, the rest.
//
// At the end every player sends Disconnect and waits for the server's close: the report gives
// how long the closes took. The server's side reports each shard's datagrams and drops.
//
// The server is the one the `server` program assembles (the same configuration file, settings
// and start, `max_players` = N), run in this process so that its own tick counters give the
// percentiles; the clients run in a child process forked before any thread starts, on T threads
// (default 4), so this process's resident memory and CPU are the server's. Each client connects
// from an address of its own (127.0.0.2 on, then 127.0.1.2 on), as players on other machines
// would, over real QUIC with an Ed25519 login.
//
// Reports, clients: login times; the application round trip (a ViewDistance answered by
// ViewDistanceLimit, every 500 ms during the walk) over all probes and per client; messages and
// bytes per second by message type; every client that failed to log in or was disconnected, with
// the reason; chunks per second and how full each view is. Server: tick duration percentiles over
// the walk, each phase's time per tick (means, and percentiles of the ticks read one at a time),
// CPU by thread kind (from /proc/self/task), resident memory at rest, under load, at its peak,
// after everyone left and S seconds later, and the machine's load average (the figures depend
// on what else runs).

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/num.hpp"
#include "hub/control.hpp"
#include "hub/hub.hpp"
#include "start/config.hpp"
#include "start/endpoint_link.hpp"
#include "start/handle.hpp"
#include "start/start_error.hpp"
#include "support/ed25519.hpp"
#include "support/game_client.hpp"
#include "support/pose_lag.hpp"
#include "support/server_address.hpp"
#include "support/temp_dir.hpp"
#include "transport/cert.hpp"
#include "transport/quic/endpoint.hpp"

namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::coords::ChunkPos;
using ostrel_server::test::GameClient;
using Clock = std::chrono::steady_clock;

// The newcomer joins this many seconds into the walk and is watched for this many.
constexpr int kNewcomerAfter = 5;
constexpr int kNewcomerFor = 20;
// A churner's visit.
constexpr auto kChurnStay = std::chrono::seconds(2);
// What a deaf player's QUIC stack takes from the server unread.
constexpr std::uint64_t kDeafWindow = 512 * 1024;
// A walker to and fro turns this far out from the spawn at most (cells; half of it at least), or
// after this long.
constexpr double kSwayReach = 96.0;
constexpr auto kSwayTurnAfter = std::chrono::seconds(10);
// The pose trace's file: in memory when /dev/shm is there, so that its writes wait on no disk.
std::filesystem::path pose_trace_path(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec))
    return fmt::format("/dev/shm/ostrel-load-poses-{}.bin", getpid());
  return dir / "poses.bin";
}

struct Args {
  int clients = 100;
  int seconds = 30;
  int view = 4;
  int vertical = 2;
  bool walk = true;  // --walk 0: every player stands at the spawn
  int threads = 4;   // the clients' threads
  std::string mods = OSTREL_SOURCE_DIR "/examples/mods";
  bool flat = false;  // the example world's flat meadow
  int linger = 0;     // seconds the server stays after everyone left
  bool newcomer = false;
  std::string flood;  // empty: no flood
  int flooders = 8;
  int churners = 0;
  bool default_view = false;  // --view default: the server's own view distances
  int deaf = 0;
  bool to_and_fro = false;  // walk back and forth through the spawn, and measure the lag
  std::string server;       // --server ADDR: only the clients, against a server already running
  std::string fingerprint;  // its certificate's, with --server
};

// A flooder's own key and another's, for AddKey and RotateKey floods: each asks to add the other
// key, signed by the flooder's own key over the wrong bytes, so that each one checked costs the
// server a whole signature check, and none is ever added.
struct KeyFlood {
  std::array<std::uint8_t, 32> own{};
  std::array<std::uint8_t, 32> other{};
  std::array<std::uint8_t, 64> signature{};
};

// The flood's message of each kind; none for an unknown kind.
std::optional<ostrel_core::proto::ClientMessage> flood_message(const std::string& kind, std::uint64_t i,
                                                               const KeyFlood& keys = {}) {
  const ostrel_core::coords::SubNodePos near{4, 100, 4};
  if (kind == "addkey") return cm::AddKey{keys.other, std::nullopt, {keys.signature}, keys.own};
  if (kind == "rotatekey") return cm::RotateKey{keys.other, std::nullopt, {keys.signature}};
  if (kind == "use") return cm::Use{near};
  if (kind == "place") return cm::Place{near, 1, 0x7FFFFFF, {}, std::nullopt, {}};
  if (kind == "dig") return cm::StartDig{near};
  if (kind == "punch") return cm::Punch{i};
  if (kind == "action") return cm::Action{"flood:key", (i % 2) == 0};
  if (kind == "dialog") return cm::DialogEvent{"flood", ostrel_core::proto::dialog_event::Closed{}};
  if (kind == "view") return cm::ViewDistance{static_cast<std::uint8_t>(1 + i % 4), 2};
  if (kind == "flip") return i % 2 == 0 ? cm::ViewDistance{1, 1} : cm::ViewDistance{255, 255};
  if (kind == "setting") return cm::SetSetting{"flood:value", static_cast<std::uint32_t>(i)};
  return std::nullopt;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--clients") {
      a.clients = std::stoi(value);
    } else if (key == "--seconds") {
      a.seconds = std::stoi(value);
    } else if (key == "--view" && value == "default") {
      a.default_view = true;
      const ostrel_server::config::Config defaults;
      a.view = defaults.view_distance;
      a.vertical = defaults.vertical_view_distance;
    } else if (key == "--view") {
      a.view = std::stoi(value);
    } else if (key == "--vertical") {
      a.vertical = std::stoi(value);
    } else if (key == "--walk") {
      a.walk = value != "0";
    } else if (key == "--threads") {
      a.threads = std::stoi(value);
    } else if (key == "--mods") {
      a.mods = value;
    } else if (key == "--flat") {
      a.flat = value != "0";
    } else if (key == "--linger") {
      a.linger = std::stoi(value);
    } else if (key == "--newcomer") {
      a.newcomer = value != "0";
    } else if (key == "--flood") {
      a.flood = value;
    } else if (key == "--flooders") {
      a.flooders = std::stoi(value);
    } else if (key == "--churn") {
      a.churners = std::stoi(value);
    } else if (key == "--deaf") {
      a.deaf = std::stoi(value);
    } else if (key == "--to-and-fro") {
      a.to_and_fro = value != "0";
    } else if (key == "--server") {
      a.server = value;
    } else if (key == "--fingerprint") {
      a.fingerprint = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || a.clients < (a.newcomer ? 0 : 1) || a.clients > 2000 || a.threads < 1 ||
      a.seconds < 1 || a.view < 1 || a.vertical < 1 || a.linger < 0 || a.flooders < 1 || a.flooders > 64 ||
      a.churners < 0 || a.churners > 200 || a.deaf < 0 || a.deaf > 500)
    return std::nullopt;
  if (!a.flood.empty() && !flood_message(a.flood, 0)) return std::nullopt;
  if (a.newcomer) a.seconds = std::max(a.seconds, kNewcomerAfter + kNewcomerFor + 1);
  if (a.to_and_fro) a.walk = true;
  return a;
}

// Chunks a player's view holds in full: |dy| <= vertical and dx^2 + dz^2 <= view^2.
std::size_t view_chunks(int view, int vertical) {
  std::size_t n = 0;
  for (int dx = -view; dx <= view; ++dx)
    for (int dz = -view; dz <= view; ++dz) n += dx * dx + dz * dz <= view * view ? 1 : 0;
  return n * static_cast<std::size_t>(2 * vertical + 1);
}

// The chunk `c`'s body stands in now.
ChunkPos body_chunk(const GameClient& c) {
  const auto at = c.position();
  return {static_cast<std::int32_t>(std::floor(at[0] / 48.0)),
          static_cast<std::int32_t>(std::floor(at[1] / 48.0)),
          static_cast<std::int32_t>(std::floor(at[2] / 48.0))};
}

// How many chunks of the view around where `c`'s body is now it holds.
std::size_t view_held(const GameClient& c, int view, int vertical) {
  const ChunkPos centre = body_chunk(c);
  std::size_t n = 0;
  for (int dx = -view; dx <= view; ++dx)
    for (int dz = -view; dz <= view; ++dz)
      for (int dy = -vertical; dy <= vertical; ++dy) {
        if (dx * dx + dz * dz > view * view) continue;
        n += c.held().contains({centre.x + dx, centre.y + dy, centre.z + dz}) ? 1 : 0;
      }
  return n;
}

// Whether `c` holds its whole view now, counted again only when a chunk arrived or the body
// moved to another chunk since the last count: the clients' own time stays off the server's
// processors.
class ViewWatch {
 public:
  ViewWatch(int view, int vertical) : view_(view), vertical_(vertical), full_(view_chunks(view, vertical)) {}
  bool full(const GameClient& c) {
    const std::pair<std::size_t, ChunkPos> now{c.arrivals.size(), body_chunk(c)};
    if (last_ == now) return false;
    last_ = now;
    return view_held(c, view_, vertical_) >= full_;
  }

 private:
  int view_;
  int vertical_;
  std::size_t full_;
  std::optional<std::pair<std::size_t, ChunkPos>> last_;
};

// The kilobytes of a /proc/self/status field ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

// The CPU time each thread of this process has used, by thread id: its name and clock ticks.
std::map<int, std::pair<std::string, std::uint64_t>> thread_cpu() {
  std::map<int, std::pair<std::string, std::uint64_t>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string text;
    std::getline(in, text);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;  // from the third field (the state) on
    for (std::string field; rest >> field;) f.push_back(field);
    if (f.size() < 13) continue;
    const std::uint64_t ticks = std::stoull(f[11]) + std::stoull(f[12]);  // utime + stime
    out[std::stoi(e.path().filename().string())] = {text.substr(open + 1, close - open - 1), ticks};
  }
  return out;
}

// A thread's kind: its name without a trailing number ("ostrel-gen-3" -> "ostrel-gen").
std::string thread_kind(std::string name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-'))
    name.pop_back();
  return name.empty() ? "?" : name;
}

// The cores each kind of thread used between two readings of thread_cpu over `seconds`.
std::string cpu_by_kind(const std::map<int, std::pair<std::string, std::uint64_t>>& before,
                        const std::map<int, std::pair<std::string, std::uint64_t>>& after, double seconds) {
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> kinds;  // threads, ticks
  std::uint64_t all = 0;
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    const std::uint64_t used = now.second - (was == before.end() ? 0 : was->second.second);
    auto& k = kinds[thread_kind(now.first)];
    ++k.first;
    k.second += used;
    all += used;
  }
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string text = fmt::format("server CPU over the run: {:.2f} cores in all;", all / hz / seconds);
  for (const auto& [kind, k] : kinds) {
    if (k.second == 0) continue;
    text += fmt::format(" {} ({} threads) {:.2f},", kind, k.first, k.second / hz / seconds);
  }
  text.pop_back();
  return text;
}

// The load average, "1.20 0.95 0.80".
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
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

// What one player's walk depends on; owned by its client thread, whose loop starts the walk.
struct Pace {
  bool walking = false;
  Clock::time_point walk_until = Clock::time_point::max();
  Clock::time_point walk_began = Clock::time_point::max();
  bool leave = false;  // the report is written
};

// A key of its own for each player, whatever their number.
ostrel_core::test::TestKey player_key(int index) {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x5a);
  seed[0] = static_cast<std::uint8_t>(index);
  seed[1] = static_cast<std::uint8_t>(index >> 8);
  ostrel_core::test::TestKey k;
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  return k;
}

struct Player {
  std::shared_ptr<GameClient> client;
  std::optional<std::string> failed;  // the login's error
  double login_ms = 0;
  std::optional<double> view_full_s;    // since its login, when its view first was complete
  std::optional<std::string> dropped;   // why the server ended it during the run
  std::vector<double> round_trips_ms;   // ViewDistance answered by ViewDistanceLimit, during the walk
  std::vector<double> probes_sent_s;    // when each of those was sent, in seconds since the walk began
  std::optional<double> unanswered_ms;  // the age of a probe still unanswered at the end
  std::map<std::string, std::pair<std::size_t, std::size_t>> kinds_at_walk;  // by_kind when the walk began
  std::size_t chunks_at_walk = 0;                                            // arrivals when the walk began
  bool said_goodbye = false;                                                 // sent its Disconnect at the end
  std::optional<double> close_ms;  // from that Disconnect to the server's close
  // --to-and-fro: what it was told of the entities near it, and the stamps of its first and last
  // EntityMoves during the walk.
  ostrel_server::test::HeldLog held;
  std::optional<std::uint64_t> walk_from;
  std::uint64_t walk_to = 0;
  std::size_t turns = 0;  // to and fro: the turns it made, and the farthest it went out (cells)
  double farthest = 0;
};

// The chunk a body stands in, from its chunk and its place in it (cells).
ChunkPos chunk_at(ChunkPos chunk, const std::array<float, 3>& local) {
  const auto of = [](std::int32_t c, float v) {
    return ostrel_core::num::saturate_floor<std::int32_t>((c * 48.0 + static_cast<double>(v)) / 48.0);
  };
  return {of(chunk.x, local[0]), of(chunk.y, local[1]), of(chunk.z, local[2])};
}

// Keeps in `p.held` what the client is told of the entities near it, the chunk its body stood in
// at each EntityMoves, and the walk's first and last stamps.
std::function<void(const ostrel_core::proto::ServerMessage&)> hold_into(Player& p, const Pace& pace) {
  return [&p, &pace, body = ChunkPos{}](const ostrel_core::proto::ServerMessage& m) mutable {
    namespace sm = ostrel_core::proto::server;
    if (const auto* state = std::get_if<sm::PlayerState>(&m)) {
      body = chunk_at(state->chunk, state->position);
      p.held.state(state->sequence);
    } else if (const auto* moves = std::get_if<sm::EntityMoves>(&m)) {
      p.held.stamp(moves->tick, body);
      for (const auto& d : moves->moves) p.held.moved(d.id, d.chunk, d.local);
      if (pace.walking && Clock::now() < pace.walk_until) {
        if (!p.walk_from) p.walk_from = moves->tick;
        p.walk_to = moves->tick;
      }
    } else if (const auto* spawn = std::get_if<sm::EntitySpawn>(&m)) {
      for (const auto& e : spawn->entities) p.held.spawned(e.id);
    } else if (const auto* gone = std::get_if<sm::EntityDespawn>(&m)) {
      for (const std::uint64_t id : gone->ids) p.held.departed(id);
    }
  };
}

// An application round trip every this often: a ViewDistance the server answers with ViewDistanceLimit.
constexpr auto kProbeEvery = std::chrono::milliseconds(500);

asio::awaitable<void> play(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                           ostrel_server::cert::Fingerprint fingerprint, int index, int count, Player& p,
                           const Pace& pace, int view, int vertical, bool walk, bool to_and_fro) {
  ViewWatch view_watch(view, vertical);
  const auto t0 = Clock::now();
  GameClient::Options options;
  // Addresses of their own: 127.0.0.2 to 127.0.0.251, then 127.0.1.2 on.
  options.local = asio::ip::make_address(fmt::format("127.0.{}.{}", index / 250, 2 + index % 250));
  options.keep_chunks = false;
  if (to_and_fro) options.observe = hold_into(p, pace);
  auto c = co_await GameClient::join(ex, server, fingerprint, player_key(index), fmt::format("p{}", index),
                                     options);
  p.login_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!c) {
    p.failed = c.error();
    co_return;
  }
  p.client = *c;
  const auto joined = Clock::now();
  // Each walks straight out from the spawn at its own heading, hopping over steps.
  const double a = 2.0 * M_PI * index / count;
  // To and fro: the way along the heading, this player's reach, when it turned last.
  double way = 1.0;
  const double reach = kSwayReach * (0.5 + 0.5 * std::fmod(index * 0.6180339887, 1.0));
  Clock::time_point turned = Clock::now();
  const std::array<double, 3> spawn{p.client->accepted->spawn.x * 3.0 + 1.5, 0.0,
                                    p.client->accepted->spawn.z * 3.0 + 1.5};
  // An input is numbered with the tick it is meant for: the join's tick plus the ticks since,
  // two ahead so that it waits in the server's queue rather than arriving late.
  const std::uint64_t join_tick = p.client->accepted->tick;
  // The probe in flight: when it was sent and which ViewDistanceLimit answers it.
  std::optional<std::pair<Clock::time_point, std::size_t>> probe;
  // Spread the probes of different players over the period.
  Clock::time_point next_probe = Clock::time_point::max();
  bool was_walking = false;
  while (p.client->open()) {
    const auto now = Clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - joined).count();
    // To and fro, two ahead of the tick the server took last, as it says: a server that dropped
    // ticks would refuse inputs numbered by the clock, and its walkers would stop.
    const std::uint64_t sequence = to_and_fro && p.client->state
                                       ? p.client->state->sequence + 2
                                       : join_tick + static_cast<std::uint64_t>(since / 50) + 2;
    if (!p.view_full_s && view_watch.full(*p.client))
      p.view_full_s = std::chrono::duration<double>(now - joined).count();
    if (pace.walking && !was_walking) {
      was_walking = true;
      p.kinds_at_walk = p.client->by_kind;
      p.chunks_at_walk = p.client->arrivals.size();
      next_probe = now + kProbeEvery * (index % 10) / 10;
      turned = now;
    }
    if (probe && p.client->view_limits.size() >= probe->second) {
      const auto answered = p.client->view_limits[probe->second - 1];
      p.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(answered - probe->first).count());
      p.probes_sent_s.push_back(std::chrono::duration<double>(probe->first - pace.walk_began).count());
      probe.reset();
    }
    if (pace.walking && now >= pace.walk_until) break;
    const bool moving = pace.walking && walk;
    if (moving && to_and_fro) {
      const auto at = p.client->position();
      const double along = (at[0] - spawn[0]) * std::cos(a) + (at[2] - spawn[2]) * std::sin(a);
      p.farthest = std::max(p.farthest, std::abs(along));
      if ((way > 0 && along > reach) || (way < 0 && along < -reach) || now - turned > kSwayTurnAfter) {
        way = -way;
        turned = now;
        ++p.turns;
      }
    }
    const cm::PlayerInput input{sequence,
                                {moving ? static_cast<float>(way * std::cos(a)) : 0.0f, 0.0f,
                                 moving ? static_cast<float>(way * std::sin(a)) : 0.0f},
                                0.0f,
                                0.0f,
                                moving ? cm::kButtonJump : 0u};
    if (auto r = co_await p.client->send(input); !r) break;
    if (!probe && pace.walking && now >= next_probe) {
      next_probe = now + kProbeEvery;
      probe.emplace(Clock::now(), p.client->view_limits.size() + 1);
      const cm::ViewDistance ask{static_cast<std::uint8_t>(view), static_cast<std::uint8_t>(vertical)};
      if (auto r = co_await p.client->send(ask); !r) break;
    }
    co_await pause_for(std::chrono::milliseconds(50));
  }
  if (probe) p.unanswered_ms = std::chrono::duration<double, std::milli>(Clock::now() - probe->first).count();
  if (!p.client->open()) p.dropped = *p.client->ended;
}

// The newcomer: what it received in its first seconds.
struct Newcomer {
  std::optional<std::string> failed;
  double login_ms = 0;
  std::optional<std::string> dropped;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // chunks and summaries after 5, 10 and 20 s
  std::optional<double> view_full_s;
};

// The flooders together.
struct Flood {
  std::size_t joined = 0;
  std::vector<std::string> failed;  // logins that failed and connections the server ended
  std::size_t sent = 0;             // messages sent during the walk
};

// The churners together.
struct Churn {
  std::size_t visits = 0;           // joins left again
  std::vector<std::string> failed;  // logins that failed and connections the server ended
  std::size_t running = 0;          // churners still in their loop
};

std::size_t summaries_of(const GameClient& c) {
  const auto it = c.by_kind.find("ChunkSummary");
  return it == c.by_kind.end() ? 0 : it->second.first;
}

// Joins kNewcomerAfter seconds into the walk and stands at the spawn for kNewcomerFor seconds.
asio::awaitable<void> newcomer(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                               ostrel_server::cert::Fingerprint fingerprint, int index, Newcomer& n,
                               const Pace& pace, int view, int vertical) {
  while (!pace.walking) co_await pause_for(std::chrono::milliseconds(10));
  co_await pause_for(std::chrono::seconds(kNewcomerAfter));
  ViewWatch view_watch(view, vertical);
  GameClient::Options options;
  options.local = asio::ip::make_address(fmt::format("127.0.{}.{}", index / 250, 2 + index % 250));
  options.keep_chunks = false;
  const auto t0 = Clock::now();
  auto c = co_await GameClient::join(ex, server, fingerprint, player_key(index), "newcomer", options);
  n.login_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!c) {
    n.failed = c.error();
    co_return;
  }
  const auto joined = Clock::now();
  const std::uint64_t join_tick = (*c)->accepted->tick;
  const int marks[] = {5, 10, kNewcomerFor};
  std::size_t next_mark = 0;
  while ((*c)->open() && next_mark < std::size(marks)) {
    const auto now = Clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - joined).count();
    if (!n.view_full_s && view_watch.full(**c))
      n.view_full_s = std::chrono::duration<double>(now - joined).count();
    if (since >= marks[next_mark] * 1000) {
      n.at.emplace_back((*c)->arrivals.size(), summaries_of(**c));
      ++next_mark;
      continue;
    }
    const cm::PlayerInput input{join_tick + static_cast<std::uint64_t>(since / 50) + 2, {0, 0, 0}, 0, 0, 0};
    if (auto r = co_await (*c)->send(input); !r) break;
    co_await pause_for(std::chrono::milliseconds(50));
  }
  if (!(*c)->open()) n.dropped = *(*c)->ended;
  while (!pace.leave) co_await pause_for(std::chrono::milliseconds(10));
  (*c)->leave();
}

// Logs in with the others and floods during the walk, as fast as its connection takes messages.
asio::awaitable<void> flooder(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                              ostrel_server::cert::Fingerprint fingerprint, int index, std::string kind,
                              Flood& flood, const Pace& pace, std::shared_ptr<GameClient>& out) {
  GameClient::Options options;
  options.local = asio::ip::make_address(fmt::format("127.0.{}.{}", index / 250, 2 + index % 250));
  options.keep_chunks = false;
  options.read_past_refusals = true;  // a flooder ignores the answers to its key changes
  auto c = co_await GameClient::join(ex, server, fingerprint, player_key(index), fmt::format("f{}", index),
                                     options);
  if (!c) {
    flood.failed.push_back("login failed: " + c.error());
    co_return;
  }
  out = *c;
  ++flood.joined;
  while (!pace.walking) co_await pause_for(std::chrono::milliseconds(10));
  std::uint64_t i = 0;
  KeyFlood keys;
  if (kind == "addkey" || kind == "rotatekey") {
    const auto own = player_key(index);
    keys.own = own.pk;
    keys.other = player_key(60000 + index).pk;
    const std::array<std::uint8_t, 4> elsewhere{'n', 'o', 'p', 'e'};
    keys.signature = own.sign(elsewhere);
  }
  while ((*c)->open() && Clock::now() < pace.walk_until) {
    for (int k = 0; k < 64; ++k) {
      if (auto r = co_await (*c)->send(*flood_message(kind, i++, keys)); !r) break;
      ++flood.sent;
    }
    // Let the other clients of the thread read.
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (!(*c)->open()) flood.failed.push_back("disconnected: " + *(*c)->ended);
}

// Joins, stands at the spawn for kChurnStay, leaves and joins again until the walk ends.
asio::awaitable<void> churner(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                              ostrel_server::cert::Fingerprint fingerprint, int index, Churn& churn,
                              const Pace& pace) {
  ++churn.running;
  while (!pace.walking) co_await pause_for(std::chrono::milliseconds(10));
  GameClient::Options options;
  options.local = asio::ip::make_address(fmt::format("127.0.{}.{}", index / 250, 2 + index % 250));
  options.keep_chunks = false;
  while (Clock::now() < pace.walk_until) {
    auto c = co_await GameClient::join(ex, server, fingerprint, player_key(index), fmt::format("c{}", index),
                                       options);
    if (!c) {
      churn.failed.push_back("login failed: " + c.error());
      co_await pause_for(std::chrono::seconds(1));
      continue;
    }
    const auto until = std::min(Clock::now() + kChurnStay, pace.walk_until);
    while ((*c)->open() && Clock::now() < until) co_await pause_for(std::chrono::milliseconds(20));
    if (!(*c)->open()) {
      churn.failed.push_back("disconnected: " + *(*c)->ended);
      continue;
    }
    (*c)->leave();
    // Until the server closed the connection.
    const auto left = Clock::now();
    while ((*c)->open() && Clock::now() - left < std::chrono::seconds(10))
      co_await pause_for(std::chrono::milliseconds(20));
    if ((*c)->open()) churn.failed.push_back("left, and still open 10 s later");
    ++churn.visits;
  }
  --churn.running;
}

// The deaf players together.
struct Deaf {
  std::size_t joined = 0;
  std::vector<std::string> failed;         // logins that failed
  std::vector<double> sent_away_s;         // since its join, when the server closed each
  std::map<std::string, std::size_t> why;  // the closes' reasons
  std::size_t open_at_end = 0;             // still connected when the walk ended
  std::size_t settled = 0;                 // looked at for the last time, at their close or the walk's end
};

// Logs in with the others, then reads nothing; notes when and why the server closes it, until
// the walk ends, and stays until the players leave.
asio::awaitable<void> deaf_player(asio::any_io_executor ex, asio::ip::udp::endpoint server,
                                  ostrel_server::cert::Fingerprint fingerprint, int index, Deaf& deaf,
                                  const Pace& pace) {
  GameClient::Options options;
  options.local = asio::ip::make_address(fmt::format("127.0.{}.{}", index / 250, 2 + index % 250));
  options.keep_chunks = false;
  options.read = false;
  // A client's usual first window (quic-go's, for one): what it takes unread before the server's
  // writes to it wait.
  options.receive_window = kDeafWindow;
  auto c = co_await GameClient::join(ex, server, fingerprint, player_key(index), fmt::format("d{}", index),
                                     options);
  if (!c) {
    deaf.failed.push_back("login failed: " + c.error());
    co_return;
  }
  ++deaf.joined;
  const auto joined = Clock::now();
  const auto closed = [&] { return (*c)->connection().close_info().has_value(); };
  while (!closed() && !(pace.walking && Clock::now() >= pace.walk_until))
    co_await pause_for(std::chrono::milliseconds(20));
  if (const auto info = (*c)->connection().close_info()) {
    deaf.sent_away_s.push_back(std::chrono::duration<double>(Clock::now() - joined).count());
    ++deaf.why[info->describe()];
  } else {
    ++deaf.open_at_end;
  }
  ++deaf.settled;
  while (!pace.leave) co_await pause_for(std::chrono::milliseconds(20));
}

// The deaf players' line of the report.
std::string deaf_report(const Deaf& deaf, int asked) {
  std::string why;
  for (const auto& [reason, n] : deaf.why) why += fmt::format("; {} x {}", n, reason);
  return fmt::format(
      "deaf: {} of {} in; sent away {}, after p50 {:.1f} s, max {:.1f} s since their join{}; still "
      "connected at the walk's end: {}; failed logins: {}",
      deaf.joined, asked, deaf.sent_away_s.size(), percentile(deaf.sent_away_s, 50),
      percentile(deaf.sent_away_s, 100), why, deaf.open_at_end, deaf.failed.size());
}

// Each player's goodbye: a Disconnect, then how long the server took to close. Runs on `io` until
// every close came or 10 s passed.
void say_goodbye(asio::io_context& io, std::vector<Player>& players, const std::vector<std::size_t>& mine) {
  std::size_t waiting = 0;
  for (std::size_t i : mine) {
    Player& p = players[i];
    if (!p.client || !p.client->open()) continue;
    ++waiting;
    p.said_goodbye = true;
    asio::co_spawn(
        io,
        [&p, &waiting]() -> asio::awaitable<void> {
          const auto sent = Clock::now();
          if (auto r = co_await p.client->send(cm::Disconnect{}); r) {
            // Until the server's close arrives (not the end of the client's own closing period).
            while (!p.client->connection().close_info() && Clock::now() - sent < std::chrono::seconds(10))
              co_await pause_for(std::chrono::milliseconds(2));
            if (p.client->connection().close_info())
              p.close_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          }
          --waiting;
        },
        asio::detached);
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (waiting > 0 && Clock::now() < until) io.run_for(std::chrono::milliseconds(10));
}

// The goodbyes' line of the report.
std::string goodbye_report(const std::vector<Player>& players) {
  std::vector<double> ms;
  std::size_t open = 0;
  for (const auto& p : players) {
    if (!p.said_goodbye) continue;
    if (p.close_ms) {
      ms.push_back(*p.close_ms);
    } else {
      ++open;
    }
  }
  const auto slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000.0; });
  return fmt::format(
      "closes after Disconnect: {} players, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; over 1 s: {}; "
      "not closed within 10 s: {}",
      ms.size(), percentile(ms, 50), percentile(ms, 99), percentile(ms, 100), slow, open);
}

// Chunks that arrived during the walk, and before it.
std::pair<std::size_t, std::size_t> walk_chunks_of(const std::vector<Player>& players) {
  std::size_t during = 0, before = 0;
  for (const auto& p : players) {
    if (!p.client) continue;
    during += p.client->arrivals.size() - p.chunks_at_walk;
    before += p.chunks_at_walk;
  }
  return {during, before};
}

// The CPU seconds this process used, user and system.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The clients run on `threads` threads, each with its own io_context and every threads-th player,
// so that the clients' side is not what limits the figures. The phases meet at latches; between
// them only the thread owning a player touches it.
struct ClientThreads {
  explicit ClientThreads(int n) : joined(n), walked(n) {}
  std::latch joined;                        // every player of each thread is in or failed
  std::latch walked;                        // each thread's walk is over
  std::atomic<std::int64_t> walk_until{0};  // steady-clock ticks; 0 until the walk starts
  std::atomic<std::int64_t> walk_began{0};  // steady-clock ticks, stored before walk_until
  std::atomic<bool> reported{false};        // the report is written: the players may leave
};

// A thread whose clients are in: it waits for everyone else's logins (its players stand), then
// walks with everyone until the walk ends.
// After the walk, also until `settled` (at most 20 s more) when given.
void walk_with_everyone(asio::io_context& io, Pace& pace, ClientThreads& shared,
                        const std::function<bool()>& settled = {}) {
  shared.joined.count_down();
  while (shared.walk_until.load(std::memory_order_acquire) == 0) io.run_for(std::chrono::milliseconds(10));
  pace.walking = true;
  pace.walk_until = Clock::time_point(Clock::duration(shared.walk_until.load(std::memory_order_acquire)));
  pace.walk_began = Clock::time_point(Clock::duration(shared.walk_began.load(std::memory_order_acquire)));
  while (Clock::now() < pace.walk_until + std::chrono::milliseconds(100))
    io.run_for(std::chrono::milliseconds(10));
  while (settled && !settled() && Clock::now() < pace.walk_until + std::chrono::seconds(20))
    io.run_for(std::chrono::milliseconds(10));
  shared.walked.count_down();
}

void client_thread(const Args& args, const asio::ip::udp::endpoint& server,
                   const ostrel_server::cert::Fingerprint& fingerprint, int group, int groups,
                   std::vector<Player>& players, ClientThreads& shared) {
  pthread_setname_np(pthread_self(), "load-client");
  asio::io_context io(1);
  Pace pace;
  std::vector<std::size_t> mine;
  for (int i = group; i < args.clients; i += groups) {
    mine.push_back(static_cast<std::size_t>(i));
    asio::co_spawn(
        io,
        play(io.get_executor(), server, fingerprint, i, args.clients, players[static_cast<std::size_t>(i)],
             pace, args.view, args.vertical, args.walk, args.to_and_fro),
        asio::detached);
  }
  const auto start = Clock::now();
  const auto logged_in = [&] {
    return std::all_of(mine.begin(), mine.end(),
                       [&](std::size_t i) { return players[i].client || players[i].failed; });
  };
  while (!logged_in() && Clock::now() - start < std::chrono::minutes(1))
    io.run_for(std::chrono::milliseconds(10));
  walk_with_everyone(io, pace, shared);
  while (!shared.reported.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  say_goodbye(io, players, mine);
  // The clients' sockets and timers belong to `io`: they go before it does, not with `players`
  // after it (which corrupted the heap as the process ended).
  for (std::size_t i : mine) players[i].client.reset();
}

// The newcomer, the flooders and the churners, on a thread of their own beside the players'
// threads.
void extras_thread(const Args& args, const asio::ip::udp::endpoint& server,
                   const ostrel_server::cert::Fingerprint& fingerprint, Newcomer& arrival, Flood& flood,
                   Churn& churn, Deaf& deaf, ClientThreads& shared) {
  pthread_setname_np(pthread_self(), "load-extras");
  asio::io_context io(1);
  Pace pace;
  const int flooders = args.flood.empty() ? 0 : args.flooders;
  std::vector<std::shared_ptr<GameClient>> clients(static_cast<std::size_t>(flooders));
  for (int f = 0; f < flooders; ++f) {
    const int index = args.clients + 1 + f;
    asio::co_spawn(io,
                   flooder(io.get_executor(), server, fingerprint, index, args.flood, flood, pace,
                           clients[static_cast<std::size_t>(f)]),
                   asio::detached);
  }
  if (args.newcomer) {
    asio::co_spawn(io,
                   newcomer(io.get_executor(), server, fingerprint, args.clients, arrival, pace, args.view,
                            args.vertical),
                   asio::detached);
  }
  for (int k = 0; k < args.churners; ++k) {
    const int index = args.clients + 1 + flooders + k;
    asio::co_spawn(io, churner(io.get_executor(), server, fingerprint, index, churn, pace), asio::detached);
  }
  for (int k = 0; k < args.deaf; ++k) {
    const int index = args.clients + 1 + flooders + args.churners + k;
    asio::co_spawn(io, deaf_player(io.get_executor(), server, fingerprint, index, deaf, pace),
                   asio::detached);
  }
  const auto deaf_in = [&] {
    return deaf.joined + deaf.failed.size() >= static_cast<std::size_t>(args.deaf);
  };
  const auto start = Clock::now();
  while ((flood.joined + flood.failed.size() < static_cast<std::size_t>(flooders) || !deaf_in()) &&
         Clock::now() - start < std::chrono::minutes(1))
    io.run_for(std::chrono::milliseconds(10));
  walk_with_everyone(io, pace, shared, [&] { return churn.running == 0 && deaf.settled >= deaf.joined; });
  while (!shared.reported.load(std::memory_order_acquire)) io.run_for(std::chrono::milliseconds(10));
  pace.leave = true;
  for (auto& c : clients) {
    if (c && c->open()) c->leave();
  }
  io.run_for(std::chrono::milliseconds(500));
  clients.clear();
}

// --to-and-fro: the trace's records once it holds every tick up to `last` (waiting up to 10 s for
// the server to write them); none when it never does.
std::optional<std::vector<ostrel_server::sim::PoseRecord>> read_trace(const std::filesystem::path& path,
                                                                      std::uint64_t last) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto records = ostrel_server::sim::decode_pose_records(bytes);
    // Past `last`: every record of `last` is written, as the records are written in tick order.
    if (!records.empty() && records.back().tick > last) return records;
    if (Clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// --to-and-fro: how late the clients held the others, from the trace at `path`, counted on
// `threads` threads; the report's lines, the last one the figures' summary.
std::vector<std::string> lag_report(const std::vector<Player>& players, const std::filesystem::path& path,
                                    int threads) {
  using ostrel_server::test::LagBand;
  std::uint64_t last = 0;
  std::vector<std::size_t> walked;
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (!players[i].walk_from || players[i].walk_to < *players[i].walk_from) continue;
    walked.push_back(i);
    last = std::max(last, players[i].walk_to);
  }
  if (walked.empty()) return {"lag: no client had an update during the walk", "summary-lag none"};
  std::vector<double> turns, farthest;
  for (const auto& p : players) {
    if (!p.client) continue;
    turns.push_back(static_cast<double>(p.turns));
    farthest.push_back(p.farthest);
  }
  const auto t0 = Clock::now();
  const auto records = read_trace(path, last);
  if (!records)
    return {fmt::format("lag: the pose trace {} never reached tick {}", path.string(), last),
            "summary-lag none"};
  const ostrel_server::test::Published truth(*records);
  std::vector<ostrel_server::test::LagCount> counts(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k) {
    workers.emplace_back([&, k] {
      for (std::size_t j = static_cast<std::size_t>(k); j < walked.size();
           j += static_cast<std::size_t>(threads)) {
        const Player& p = players[walked[j]];
        counts[static_cast<std::size_t>(k)].add(p.held, truth, *p.walk_from, p.walk_to);
      }
    });
  }
  for (auto& w : workers) w.join();
  ostrel_server::test::LagCount all;
  for (const auto& c : counts) all.merge(c);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::pair<LagBand, const char*> bands[] = {{LagBand::Near, "own chunk and neighbours"},
                                                   {LagBand::Mid, "nearer than 3 chunks"},
                                                   {LagBand::Far, "the rest"}};
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("to and fro: turns a player p50 {:.0f}, min {:.0f}; farthest out along its heading p50 "
                  "{:.1f} cells, min {:.1f}",
                  percentile(turns, 50), percentile(turns, 0.0001), percentile(farthest, 50),
                  percentile(farthest, 0.0001)));
  std::string summary = "summary-lag";
  // The bound a view of N changing entities is held to: ceil(2 N / 64) updates, N the others.
  const std::uint64_t others = players.size() - 1;
  const std::uint64_t bound = (2 * others + 63) / 64;
  for (const auto& [band, name] : bands) {
    std::uint64_t over = 0;
    for (std::uint64_t b = bound + 1; b <= all.percentile(band, 100); ++b) over += all.count(band, b);
    lines.push_back(fmt::format(
        "lag in updates, {}: p50 {}, p99 {}, p99.9 {}, max {} ({} samples: an entity held by a client at "
        "one tick; {} over {})",
        name, all.percentile(band, 50), all.percentile(band, 99), all.percentile(band, 99.9),
        all.percentile(band, 100), all.samples(band), over, bound));
    summary += fmt::format(" {}: {} / {} / {};", name, all.percentile(band, 50), all.percentile(band, 99),
                           all.percentile(band, 100));
  }
  summary.pop_back();
  lines.push_back(fmt::format(
      "lag: {} clients over their updates of the walk (up to tick {}), {} trace records; samples of "
      "entities the trace did not know: {}; moves checked against the trace: {}, not the pose published "
      "last at or before their stamp: {}; counted in {:.1f} s",
      walked.size(), last, records->size(), all.untraced(), all.checked(), all.mismatched(), took));
  lines.push_back(summary);
  return lines;
}

// Runs the clients; reads "<address> <fingerprint>" from `in` and writes its report to `out`.
int run_clients(const Args& args, const std::filesystem::path& trace, int in, int out) {
  std::string line;
  for (char ch; read(in, &ch, 1) == 1 && ch != '\n';) line += ch;
  const auto space = line.find(' ');
  if (space == std::string::npos) return 1;
  const auto server = ostrel_server::test::endpoint_of(line.substr(0, space));
  const auto fingerprint = ostrel_server::test::fingerprint_of(line.substr(space + 1));
  const std::size_t full_view = view_chunks(args.view, args.vertical);

  std::vector<Player> players(static_cast<std::size_t>(args.clients));
  const int groups = std::min(args.threads, args.clients);
  const bool extras = args.newcomer || !args.flood.empty() || args.churners > 0 || args.deaf > 0;
  ClientThreads shared(groups + (extras ? 1 : 0));
  Newcomer arrival;
  Flood flood;
  Churn churn;
  Deaf deaf;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int g = 0; g < groups; ++g) {
    threads.emplace_back(client_thread, std::cref(args), std::cref(server), std::cref(fingerprint), g, groups,
                         std::ref(players), std::ref(shared));
  }
  if (extras) {
    threads.emplace_back(extras_thread, std::cref(args), std::cref(server), std::cref(fingerprint),
                         std::ref(arrival), std::ref(flood), std::ref(churn), std::ref(deaf),
                         std::ref(shared));
  }
  shared.joined.wait();
  const double all_in_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> logins;
  std::size_t in_10s = 0;
  for (const auto& p : players) {
    if (!p.client) continue;
    logins.push_back(p.login_ms);
    in_10s += p.login_ms <= 10'000 ? 1 : 0;
  }
  write_line(out, "joined");

  // The walk. The players' threads own them now: only totals are read, after the walk.
  const double cpu_before = process_cpu_s();
  const auto walk_start = Clock::now();
  const auto walk_until = walk_start + std::chrono::seconds(args.seconds);
  shared.walk_began.store(walk_start.time_since_epoch().count(), std::memory_order_relaxed);
  shared.walk_until.store(walk_until.time_since_epoch().count(), std::memory_order_release);
  shared.walked.wait();
  const double walked_s = std::chrono::duration<double>(Clock::now() - walk_start).count();
  const double cpu_walk = process_cpu_s() - cpu_before;
  write_line(out, "ended");
  const auto [walk_chunks, chunks_before] = walk_chunks_of(players);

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

  write_line(out, fmt::format(
                      "logins: {} of {} in {:.2f} s, {} within 10 s; per login p50 {:.1f} ms, p99 {:.1f} ms, "
                      "max {:.1f} ms",
                      logins.size(), args.clients, all_in_s, in_10s, percentile(logins, 50),
                      percentile(logins, 99), percentile(logins, 100)));
  write_line(out, fmt::format("chunks: {} before the run; {} during its {:.1f} s = {:.0f} chunks/s; "
                              "{:.1f} MB received in all",
                              chunks_before, walk_chunks, walked_s, walk_chunks / walked_s, bytes / 1e6));
  write_line(out,
             fmt::format("views ({} chunks each): first complete after p50 {:.2f} s, max {:.2f} s, never {}; "
                         "of the view around each body at the end, held: p50 {:.0f}%, min {:.0f}%",
                         full_view, percentile(view_full, 50), percentile(view_full, 100), never_full,
                         percentile(fill, 50), percentile(fill, 0.0001)));
  write_line(out, fmt::format("resident chunks (held by any player at the end): {}", resident.size()));
  std::set<ChunkPos> standing;
  for (const auto& p : players) {
    if (!p.client) continue;
    const auto at = p.client->position();
    standing.insert({static_cast<std::int32_t>(std::floor(at[0] / 48.0)),
                     static_cast<std::int32_t>(std::floor(at[1] / 48.0)),
                     static_cast<std::int32_t>(std::floor(at[2] / 48.0))});
  }
  write_line(out, fmt::format("the players stand in {} distinct chunks at the end", standing.size()));

  // The application round trip: over every probe, and each client's own p50 and p99.
  std::vector<double> all_rtt, client_p50, client_p99;
  std::size_t unanswered = 0;
  double oldest_unanswered = 0;
  for (const auto& p : players) {
    if (!p.client) continue;
    all_rtt.insert(all_rtt.end(), p.round_trips_ms.begin(), p.round_trips_ms.end());
    if (!p.round_trips_ms.empty()) {
      client_p50.push_back(percentile(p.round_trips_ms, 50));
      client_p99.push_back(percentile(p.round_trips_ms, 99));
    }
    if (p.unanswered_ms) {
      ++unanswered;
      oldest_unanswered = std::max(oldest_unanswered, *p.unanswered_ms);
    }
  }
  const auto over_50 =
      std::count_if(client_p99.begin(), client_p99.end(), [](double ms) { return ms >= 50.0; });
  write_line(
      out,
      fmt::format("round trip (ViewDistance -> ViewDistanceLimit, every {} ms), {} probes: p50 {:.1f} ms, "
                  "p99 {:.1f} ms, max {:.1f} ms; per client p50: median {:.1f} ms, worst {:.1f} ms; "
                  "per client p99: median {:.1f} ms, worst {:.1f} ms; clients with p99 >= 50 ms: {}; "
                  "unanswered at the end: {} (oldest {:.0f} ms)",
                  kProbeEvery.count(), all_rtt.size(), percentile(all_rtt, 50), percentile(all_rtt, 99),
                  percentile(all_rtt, 100), percentile(client_p50, 50), percentile(client_p50, 100),
                  percentile(client_p99, 50), percentile(client_p99, 100), over_50, unanswered,
                  oldest_unanswered));

  // The same probes by when they were sent: where in the walk the slow ones lie.
  std::map<int, std::vector<double>> by_window;
  for (const auto& p : players) {
    for (std::size_t i = 0; i < p.round_trips_ms.size() && i < p.probes_sent_s.size(); ++i)
      by_window[static_cast<int>(p.probes_sent_s[i] / 10.0)].push_back(p.round_trips_ms[i]);
  }
  std::string windows;
  for (auto& [w, rtts] : by_window) {
    windows += fmt::format("{}{}-{} s {:.1f} / {:.1f}", windows.empty() ? "" : ", ", w * 10, w * 10 + 10,
                           percentile(rtts, 50), percentile(rtts, 99));
  }
  write_line(out, fmt::format("round trip by when sent, p50 / p99 ms: {}", windows));
  if (args.to_and_fro) {
    for (const auto& line : lag_report(players, trace, args.threads)) write_line(out, line);
    write_line(out, fmt::format("summary-rtt {:.1f}", percentile(all_rtt, 99)));
  }

  // Disconnects, by reason, then each.
  std::map<std::string, std::size_t> reasons;
  for (const auto& p : players) {
    if (p.failed) ++reasons["login failed: " + *p.failed];
    if (p.dropped) ++reasons["disconnected: " + *p.dropped];
  }
  write_line(out, fmt::format("players that failed to log in or were disconnected: {}",
                              std::accumulate(reasons.begin(), reasons.end(), std::size_t{0},
                                              [](std::size_t n, const auto& r) { return n + r.second; })));
  for (const auto& [reason, n] : reasons) write_line(out, fmt::format("  {} x {}", n, reason));
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (players[i].failed) write_line(out, fmt::format("login failed: p{}: {}", i, *players[i].failed));
    if (players[i].dropped) write_line(out, fmt::format("disconnected: p{}: {}", i, *players[i].dropped));
  }

  // What the players received during the walk, by message type.
  std::map<std::string, std::pair<std::size_t, std::size_t>> kinds;
  std::vector<double> distance;
  std::size_t walkers = 0;
  for (const auto& p : players) {
    if (!p.client) continue;
    ++walkers;
    for (const auto& [k, v] : p.client->by_kind) {
      const auto before = p.kinds_at_walk.find(k);
      const auto base =
          before == p.kinds_at_walk.end() ? std::pair<std::size_t, std::size_t>{} : before->second;
      kinds[k].first += v.first - base.first;
      kinds[k].second += v.second - base.second;
    }
    const auto at = p.client->position();
    distance.push_back(std::hypot(at[0], at[2]) / 3.0);
  }
  std::size_t all_messages = 0, all_bytes = 0;
  for (const auto& [k, v] : kinds) {
    all_messages += v.first;
    all_bytes += v.second;
  }
  const double per = walkers == 0 ? 1.0 : static_cast<double>(walkers);
  write_line(out,
             fmt::format("received during the walk, all clients: {:.0f} messages/s, {:.2f} MB/s; per client "
                         "{:.1f} messages/s, {:.1f} KB/s",
                         all_messages / walked_s, all_bytes / walked_s / 1e6, all_messages / walked_s / per,
                         all_bytes / walked_s / per / 1e3));
  for (const auto& [k, v] : kinds) {
    if (v.first == 0) continue;
    write_line(
        out,
        fmt::format("  {}: {} messages, {:.1f} MB; {:.0f}/s, {:.1f} KB/s; per client {:.2f}/s, {:.2f} KB/s",
                    k, v.first, v.second / 1e6, v.first / walked_s, v.second / walked_s / 1e3,
                    v.first / walked_s / per, v.second / walked_s / per / 1e3));
  }
  write_line(out, fmt::format("distance from spawn at the end, blocks: p50 {:.1f}, min {:.1f}",
                              percentile(distance, 50), percentile(distance, 0.0001)));
  write_line(out, fmt::format("the clients' process: {:.2f} cores over the walk on {} threads",
                              cpu_walk / walked_s, groups));
  if (args.newcomer) {
    if (arrival.failed) {
      write_line(out, fmt::format("newcomer: login failed: {}", *arrival.failed));
    } else {
      std::string at;
      const int marks[] = {5, 10, kNewcomerFor};
      for (std::size_t i = 0; i < arrival.at.size(); ++i)
        at += fmt::format("; after {} s: {} chunks, {} summaries", marks[i], arrival.at[i].first,
                          arrival.at[i].second);
      write_line(
          out, fmt::format("newcomer (joined {} s into the walk beside {} players, login {:.0f} ms){}; view "
                           "complete after {}{}",
                           kNewcomerAfter, args.clients, arrival.login_ms, at,
                           arrival.view_full_s ? fmt::format("{:.2f} s", *arrival.view_full_s) : "never",
                           arrival.dropped ? "; disconnected: " + *arrival.dropped : ""));
    }
  }
  if (!args.flood.empty()) {
    write_line(out,
               fmt::format("flood of `{}` by {} players ({} in): {} messages sent during the walk, {:.0f} a "
                           "second per flooder; ended or refused: {}",
                           args.flood, args.flooders, flood.joined, flood.sent,
                           flood.sent / walked_s / std::max<double>(flood.joined, 1.0), flood.failed.size()));
    for (const auto& f : flood.failed) write_line(out, "  flooder " + f);
  }
  if (args.churners > 0) {
    write_line(out,
               fmt::format("churn by {} players: {} visits of {} s joined and left during the walk ({:.1f} "
                           "a second); ended, refused or stuck: {}{}",
                           args.churners, churn.visits, kChurnStay.count(), churn.visits / walked_s,
                           churn.failed.size(), churn.running ? "; some still in their loop" : ""));
    for (std::size_t i = 0; i < std::min<std::size_t>(churn.failed.size(), 10); ++i)
      write_line(out, "  churner " + churn.failed[i]);
  }
  if (args.deaf > 0) write_line(out, deaf_report(deaf, args.deaf));
  write_line(out, fmt::format("chunk-union {}", resident.size()));
  // The players leave, each with a Disconnect, timing the server's close.
  shared.reported.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  write_line(out, goodbye_report(players));
  write_line(out, "done");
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

// Each tick's time in each phase, from the phase ledger read every 2 ms: a read that finds
// exactly one more tick than the one before gives that tick's phases; ticks that pass two at a
// time between reads are left out (counted).
class PhaseSampler {
 public:
  explicit PhaseSampler(ostrel_server::sim::Control control)
      : control_(std::move(control)), thread_([this] { run(); }) {}
  PhaseSampler(const PhaseSampler&) = delete;
  PhaseSampler& operator=(const PhaseSampler&) = delete;
  ~PhaseSampler() { stop(); }

  void stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  // After stop: the phase's time at the `p` percentile of the ticks read, in ms; none when the
  // phase was never met.
  std::optional<double> phase_percentile(const std::string& phase, double p) const {
    const auto it = samples_.find(phase);
    if (it == samples_.end()) return std::nullopt;
    return percentile(it->second, p);
  }
  // After stop: "phase p50 / p99 / max ms" for each phase with a p99 of 0.1 ms or more, slowest
  // p99 first.
  std::string report() const {
    std::vector<std::tuple<double, double, double, std::string>> rows;
    for (const auto& [phase, ms] : samples_) {
      const double p99 = percentile(ms, 99);
      if (p99 >= 0.1) rows.emplace_back(p99, percentile(ms, 50), percentile(ms, 100), phase);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string text = fmt::format(
        "phases of {} ticks read one at a time ({} passed unread), p50 / p99 / max ms:", read_, skipped_);
    for (const auto& [p99, p50, max, phase] : rows)
      text += fmt::format(" {} {:.2f} / {:.2f} / {:.2f},", phase, p50, p99, max);
    text.pop_back();
    return text;
  }

 private:
  void run() {
    auto before = control_->phase_ledger();
    while (!stop_.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto now = control_->phase_ledger();
      if (now.ticks() == before.ticks()) continue;
      if (now.ticks() == before.ticks() + 1) {
        ++read_;
        const auto tick = now.since(before);
        for (const auto& [key, sum] : tick.times()) {
          if (!key.second.empty()) continue;
          samples_[std::string(key.first)].push_back(static_cast<double>(sum.total.count()) / 1e6);
        }
      } else {
        skipped_ += now.ticks() - before.ticks();
      }
      before = std::move(now);
    }
  }

  ostrel_server::sim::Control control_;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::vector<double>> samples_;
  std::uint64_t read_ = 0;
  std::uint64_t skipped_ = 0;
  std::thread thread_;  // last: started once the rest is made
};

// The endpoint's shards over the walk: datagrams each read, each one's drops (since the start),
// and what the streams held at the walk's end.
std::string shard_report(const std::optional<ostrel_server::transport::quic::Stats>& at_walk,
                         const std::optional<ostrel_server::transport::quic::Stats>& at_end,
                         std::size_t online) {
  if (!at_walk || !at_end || at_walk->shards.size() != at_end->shards.size()) return "shards: not known";
  std::string read, dropped, owned;
  for (std::size_t k = 0; k < at_end->shards.size(); ++k) {
    const auto& a = at_walk->shards[k];
    const auto& b = at_end->shards[k];
    const char* sep = k == 0 ? "" : " / ";
    read += fmt::format("{}{}", sep, b.datagrams - a.datagrams);
    dropped += fmt::format("{}{}", sep, b.drops);
    owned += fmt::format("{}{}", sep, b.connections);
  }
  const double per = static_cast<double>(std::max<std::size_t>(online, 1));
  // What the shards did for each datagram they read, over the walk: their system calls, the
  // datagrams they sent, the connections' write passes and timers.
  std::uint64_t in = 0, receives = 0, sent = 0, sent_bytes = 0, sends = 0, writes = 0, fires = 0;
  for (std::size_t k = 0; k < at_end->shards.size(); ++k) {
    const auto& a = at_walk->shards[k];
    const auto& b = at_end->shards[k];
    in += b.datagrams - a.datagrams;
    receives += b.receives - a.receives;
    sent += b.sent - a.sent;
    sent_bytes += b.sent_bytes - a.sent_bytes;
    sends += b.sends - a.sends;
    writes += b.writes - a.writes;
    fires += b.timer_fires - a.timer_fires;
  }
  const double each = static_cast<double>(std::max<std::uint64_t>(in, 1));
  const std::string work = fmt::format(
      "; for each datagram read: {:.3f} receive calls, {:.3f} datagrams sent ({:.0f} bytes on average) in "
      "{:.3f} send calls, {:.3f} connection writes, {:.3f} timer fires",
      receives / each, sent / each,
      static_cast<double>(sent_bytes) / static_cast<double>(std::max<std::uint64_t>(sent, 1)), sends / each,
      writes / each, fires / each);
  return fmt::format(
             "shards ({}, {}): datagrams read over the walk {}; dropped by their sockets {}; connections {}; handed "
             "over {}; the streams held at the walk's end: {:.1f} MiB unacknowledged ({:.1f} KiB a player), "
             "{:.1f} KiB unread",
             at_end->shards.size(), at_end->steered ? "steered by connection id" : "not steered", read,
             dropped, owned, at_end->handed_over - at_walk->handed_over, at_end->unacknowledged / 1048576.0,
             at_end->unacknowledged / 1024.0 / per, at_end->unread / 1024.0) +
         work;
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
  const auto ledger_at_walk = handle->control->phase_ledger();
  std::optional<PhaseSampler> sampler;
  sampler.emplace(handle->control);
  std::string ledger_over_walk;
  const auto cpu_at_walk = thread_cpu();
  const auto walk_began = Clock::now();
  const std::string load_at_walk = load_average();
  const auto shards_at_walk = handle->endpoint->stats();
  std::string shards_over_walk;
  std::string cpu_over_walk;
  std::string load_at_end;
  const std::size_t ticks_at_walk = handle->control->tick_samples().size();
  const std::uint64_t dropped_at_walk = handle->control->dropped();
  long peak_kib = 0;
  long loaded_kib = 0;
  std::vector<std::uint32_t> samples;
  std::size_t online = 0;
  std::uint64_t dropped = 0;
  std::vector<std::string> report;
  std::map<std::string, std::string> summary;  // the clients' figures for the summary line, by name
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
      cpu_over_walk = cpu_by_kind(cpu_at_walk, thread_cpu(),
                                  std::chrono::duration<double>(Clock::now() - walk_began).count());
      load_at_end = load_average();
      shards_over_walk = shard_report(shards_at_walk, handle->endpoint->stats(), handle->hub->online_count());
      samples = handle->control->tick_samples();
      sampler->stop();
      ledger_over_walk = handle->control->phase_ledger().since(ledger_at_walk).line();
      online = handle->hub->online_count();
      dropped = handle->control->dropped() - dropped_at_walk;
      continue;
    }
    if (line.rfind("chunk-union ", 0) == 0) {
      resident = std::stoul(line.substr(12));
    } else if (line.rfind("summary-", 0) == 0) {
      const auto space = line.find(' ');
      summary[line.substr(8, space - 8)] = space == std::string::npos ? "" : line.substr(space + 1);
    } else {
      report.push_back(line);
    }
  }
  peak_kib = std::max(peak_kib, loaded_kib);
  std::vector<std::uint32_t> walk(
      samples.begin() + static_cast<std::ptrdiff_t>(std::min(ticks_at_walk, samples.size())), samples.end());
  const auto over = std::count_if(walk.begin(), walk.end(), [](std::uint32_t us) { return us > 50'000; });
  waitpid(child, nullptr, 0);
  // Everyone left: what the server keeps, at once and after the linger.
  for (int i = 0; i < 50 && handle->hub->online_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long left_kib = status_kib("VmRSS");
  const std::size_t online_after = handle->hub->online_count();
  long lingered_kib = left_kib;
  if (args.linger > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(args.linger));
    lingered_kib = status_kib("VmRSS");
  }
  const bool clean = std::move(*handle).stop();

  fmt::print("\nload: {} clients, {} s {}, view {} x {}{}, mods {}{}{}{}{}\n", args.clients, args.seconds,
             args.walk ? "walking" : "standing", args.view, args.vertical,
             args.default_view ? " (the server's default)" : "", args.mods,
             args.newcomer ? ", a newcomer" : "",
             args.flood.empty() ? "" : fmt::format(", {} flooding `{}`", args.flooders, args.flood),
             args.churners > 0 ? fmt::format(", {} churning", args.churners) : "",
             args.deaf > 0 ? fmt::format(", {} deaf", args.deaf) : "");
  for (const auto& l : report) fmt::print("  {}\n", l);
  fmt::print("  players online at the end of the run: {}\n", online);
  fmt::print(
      "  ticks over the run: {}; duration p50 {} us, p90 {} us, p99 {} us, p99.9 {} us, max {} us; "
      "over 50 ms: {}; dropped: {}\n",
      walk.size(), percentile(walk, 50), percentile(walk, 90), percentile(walk, 99), percentile(walk, 99.9),
      percentile(walk, 100), over, dropped);
  fmt::print("  {}\n", cpu_over_walk);
  fmt::print("  {}\n", shards_over_walk);
  fmt::print("  load average (1, 5, 15 min): {} when the walk began, {} at its end\n", load_at_walk,
             load_at_end);
  fmt::print("  tick means over the walk: {}\n", ledger_over_walk);
  if (sampler) fmt::print("  {}\n", sampler->report());
  fmt::print("  server resident memory: {:.1f} MiB at rest, {:.1f} MiB under load, peak {:.1f} MiB\n",
             rest_kib / 1024.0, loaded_kib / 1024.0, peak_kib / 1024.0);
  fmt::print("  after everyone left ({} still online): {:.1f} MiB, {} s later {:.1f} MiB\n", online_after,
             left_kib / 1024.0, args.linger, lingered_kib / 1024.0);
  const double grown = static_cast<double>(loaded_kib - rest_kib);
  fmt::print("  growth under load: {:.1f} KiB per player, {:.1f} KiB per resident chunk ({} chunks)\n",
             grown / std::max(args.clients, 1), resident ? grown / static_cast<double>(resident) : 0.0,
             resident);
  if (summary.contains("lag")) {
    const auto entities = sampler ? sampler->phase_percentile("entities", 99) : std::nullopt;
    fmt::print(
        "  moving crowd of {}: entities phase p99 {} ms; round trip p99 {} ms; dropped ticks {}; memory a "
        "connection {:.1f} KiB; lag in updates p50 / p99 / max by band: {}\n",
        args.clients, entities ? fmt::format("{:.2f}", *entities) : "?", summary["rtt"], dropped,
        grown / std::max(args.clients, 1), summary["lag"]);
  }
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
        "usage: ostrel_load [--clients N (1..2000; 0 with a newcomer)] [--seconds S] [--view H|default] "
        "[--vertical V] [--walk 0|1] [--threads T] [--mods DIR] [--flat 0|1] [--linger S] [--newcomer 0|1] "
        "[--flood use|place|dig|punch|action|dialog|view|flip|setting|addkey|rotatekey] [--flooders F (1..64)] "
        "[--churn C (0..200)] [--deaf K (0..500)]\n");
    return 2;
  }
  if (!args->server.empty()) {
    // Only the clients, against the `server` program (or any) already running: its own threads can
    // then be watched from outside. The report is the clients' lines alone.
    int given[2];
    if (args->fingerprint.size() != 64 || pipe(given) != 0) return 2;
    write_line(given[1], fmt::format("{} {}", args->server, args->fingerprint));
    close(given[1]);
    return run_clients(*args, {}, given[0], STDOUT_FILENO);
  }
  ostrel_core::test::TempDir dir;
  const std::filesystem::path poses = pose_trace_path(dir.path());
  if (args->to_and_fro) setenv("OSTREL_TRACE_POSES", poses.c_str(), 1);
  std::ofstream(dir / "server.toml") << fmt::format(
      "bind_addr = \"127.0.0.1:0\"\nworld_path = \"{}\"\nseed = 12345\nmax_players = {}\nmods_path = \"{}\"\n"
      "{}{}",
      (dir / "world").string(),
      args->clients + 1 + (args->flood.empty() ? 0 : args->flooders) + args->churners + args->deaf,
      args->mods,
      args->default_view
          ? std::string()
          : fmt::format("view_distance = {}\nvertical_view_distance = {}\n", args->view, args->vertical),
      args->flat ? "[world_options]\n\"example:terrain\" = \"flat\"\n" : "");
  int to_clients[2], from_clients[2];
  if (pipe(to_clients) != 0 || pipe(from_clients) != 0) return 1;
  // Before any thread: the child is a plain copy of this process.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_clients[1]);
    close(from_clients[0]);
    _exit(run_clients(*args, poses, to_clients[0], from_clients[1]));
  }
  close(to_clients[0]);
  close(from_clients[1]);
  const int code = run_server(*args, dir.path(), to_clients[1], from_clients[0], child);
  std::error_code ec;
  std::filesystem::remove(poses, ec);
  return code;
}
