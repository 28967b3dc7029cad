// ServerHandle::start: the whole assembly, from the mods to the running threads.
#include "start/assemble.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "base/blake3.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "console/rcon.hpp"
#include "fluid/rules.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "script/api/media.hpp"
#include "script/read/records.hpp"
#include "session/store.hpp"
#include "sim/setup.hpp"
#include "sim/thread.hpp"
#include "sim/tick.hpp"
#include "start/endpoint_link.hpp"
#include "start/handle.hpp"
#include "start/network.hpp"
#include "start/new_files.hpp"
#include "start/pre_pass.hpp"
#include "start/stage_mods.hpp"
#include "start/start_error.hpp"
#include "start/table_limits.hpp"
#include "start/tables.hpp"
#include "start/world_tables.hpp"
#include "transport/cert.hpp"
#include "transport/endpoint.hpp"
#include "worldgen/pool.hpp"

namespace ostrel_server::handle {

namespace log = ostrel_core::log;
namespace records = ostrel_core::script::records;
namespace media = ostrel_core::script::media;
using transport::endpoint::HubInit;

std::expected<std::uint64_t, StartError> choose_world_seed(ostrel_core::persist::WorldDb& db,
                                                           std::optional<std::uint64_t> configured,
                                                           const std::filesystem::path& db_path) {
  auto raw = db.meta(kWorldSeedKey);
  if (!raw) return std::unexpected(StartError::world(db_path, std::move(raw.error())));
  if (*raw && (*raw)->size() == 8) {
    std::uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | (**raw)[static_cast<std::size_t>(i)];
    return stored;
  }
  if (*raw) {
    if (!configured) return std::unexpected(StartError::damaged_seed());
    OSTREL_ERROR(kTarget,
                 "the world's stored seed (meta `world_seed`) is damaged; the configured seed is used and "
                 "written over it",
                 log::value("length", (*raw)->size()), log::value("seed", *configured));
    return *configured;
  }
  if (configured) return *configured;
  std::uint64_t seed = 0;
  if (sodium_init() < 0) return seed;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

std::uint64_t mod_set_hash(std::span<const ostrel_core::proto::ModEntry> mods) {
  ostrel_core::blake3::Hasher h;
  h.update(kModSetContext);
  for (const auto& m : mods) {
    h.update(m.id);
    h.update(m.version);
    h.update(std::span<const std::uint8_t>(m.hash));
  }
  const auto digest = h.finalize();
  std::uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | digest[static_cast<std::size_t>(i)];
  return out;
}

std::set<ostrel_core::identity::PlayerUuid> parse_operators(std::span<const std::string> texts) {
  std::set<ostrel_core::identity::PlayerUuid> out;
  for (const auto& t : texts) {
    auto id = ostrel_core::identity::PlayerUuid::from_hex(t);
    if (!id) {
      OSTREL_ERROR(kTarget, "operator is not a UUID and was ignored", log::text("operator", t));
      continue;
    }
    out.insert(*id);
  }
  return out;
}

namespace {

template <class T, class F>
T read_back(const Host* host, F read) {
  if (host == nullptr) return T{};
  return read(host->vm);
}

// What ServerHandle::start has assembled so far, in the order its steps make it. Every check
// that needs no world comes first (the mods, the tables clients are sent whole, the certificate,
// the bound address), so that a start refused there has made no world; the world's pre-pass
// comes last of the steps that can refuse the start. The members are declared in that order too,
// so a start that fails lets go of them as the steps' locals would have been let go: the
// generation pool before the world and the script host.
struct Assembly {
  Assembly(const Settings& s, std::shared_ptr<WorldLock> lock) : settings(s), world_lock(std::move(lock)) {}
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;
  // A start refused after the endpoint was bound: its runtime stops before the endpoint goes,
  // and the endpoint goes before the runtime (as the network thread lets them go).
  ~Assembly() {
    if (runtime) runtime->stop();
    if (link) link->release();
  }

  // ---- Mods, materials, content index.
  std::expected<void, StartError> mods() {
    auto done = load_mods_stage(settings);
    if (!done) return std::unexpected(std::move(done.error()));
    loaded = std::move(*done);
    host = loaded.host ? &*loaded.host : nullptr;
    return {};
  }

  // ---- Content tables, numbered as a new world numbers the materials; the fluids and skies;
  // every table a client is sent whole, sized as the mod check sizes it.
  std::expected<void, StartError> content_tables() {
    client = build_tables(loaded.registry, ostrel_core::persist::idmap::MaterialMap::identity_map(),
                          loaded.content, host);
    skies =
        read_back<std::vector<media::Sky>>(host, [](const auto& vm) { return media::registered_skies(vm); });
    fluids = register_fluids(read_back<std::vector<records::FluidRules>>(
                                 host, [](const auto& vm) { return records::registered_fluids(vm); }),
                             loaded.registry);
    if (host) host->vm.set_fluid_ids(fluids.ids);
    sky = sky_start(skies);
    if (auto over = unsendable_before_world(client.tables, loaded.mods, fluids.fluids, skies, sky.book)) {
      return std::unexpected(StartError::table_unsendable(over->message()));
    }
    return {};
  }

  // ---- The certificate, and the endpoint bound with it, kept for the network thread.
  std::expected<void, StartError> certificate_and_endpoint() {
    auto cert_loaded = cert::ServerCert::load_or_create(settings.cert_dir.value_or(settings.world_path));
    if (!cert_loaded) return std::unexpected(StartError::cert(std::move(cert_loaded.error())));
    server_cert = std::move(*cert_loaded);
    OSTREL_INFO(kTarget, "server certificate ready — clients pin this on first connection",
                log::value("fingerprint", server_cert->fingerprint_hex()));
    auto built = Runtime::build();
    if (!built) return std::unexpected(StartError::thread("network runtime", std::move(built.error())));
    runtime = std::move(*built);
    transport::quic::Settings quic;
    quic.own_threads = true;  // each shard of the runtime is one thread
    auto bound =
        transport::endpoint::bind(runtime->executors(), udp_endpoint(settings.bind_addr), *server_cert, quic);
    if (!bound) return std::unexpected(StartError::endpoint(std::move(bound.error())));
    const auto local = bound->local_address();
    link = std::make_shared<EndpointLink>(std::move(*bound));
    if (!local) {
      return std::unexpected(
          StartError::thread("network", ostrel_core::IoError("the endpoint has no local address")));
    }
    local_addr = socket_addr(*local);
    return {};
  }

  // ---- The world database: a new one made with its options in one transaction.
  std::expected<void, StartError> open_the_world() {
    auto opened = open_world(settings.world_path, loaded.registry, new_world_options(loaded.host));
    if (!opened) return std::unexpected(std::move(opened.error()));
    world.emplace(std::move(*opened));
    // Numbered by the world now: its ids, and the names it stores that no mod registers.
    client.tables.materials =
        with_world_ids(std::move(client.tables.materials), loaded.registry, world->materials());
    return {};
  }

  // ---- World tables.
  void world_tables() {
    rules = rule_tables(loaded.registry, world->materials(), client.block_rules, client.items);
    domains = read_back<std::vector<std::pair<std::string, ostrel_core::domain::Spec>>>(
        host, [](const auto& vm) { return records::registered_domains(vm); });
  }

  // ---- Fluids in the world, tools.
  std::expected<void, StartError> fluid_and_tool_tables() {
    absorbing = fluid::absorb_table(client.block_rules, loaded.registry, fluids.fluids);
    // The workers get the registry as the mods registered it, without the world's placeholders.
    pool_fluids = fluids.fluids;
    if (auto reconciled = world->reconcile_fluids(fluids.fluids); !reconciled) {
      return std::unexpected(
          StartError::world(database_path(settings.world_path), std::move(reconciled.error())));
    }
    defs = fluid_defs(fluids.fluids, world->materials());
    std::set<std::string, std::less<>> reference_mods;
    if (host) {
      for (const auto& m : host->resolved.mods) {
        if (m.reference) reference_mods.insert(m.id);
      }
    }
    tools = tool_tables(read_back<std::vector<records::Tool>>(
                            host, [](const auto& vm) { return records::registered_tools(vm); }),
                        read_back<std::vector<records::BlockRules>>(
                            host, [](const auto& vm) { return records::registered_block_rules(vm); }),
                        rules.block_ids,
                        read_back<std::vector<ostrel_core::inventory::slots::ViewDef>>(
                            host, [](const auto& vm) { return media::registered_views(vm); }),
                        host ? media::registered_main_slots(host->vm) : std::nullopt,
                        host ? media::registered_slot_grain(host->vm).value_or(1) : 1, reference_mods,
                        rules.resistances.size());
    return {};
  }

  // ---- Identities, seed, operators, hub.
  std::expected<void, StartError> identities_and_hub() {
    auto report = ostrel_core::session::store::load(*world);
    if (!report) return std::unexpected(StartError::identities(std::move(report.error())));
    OSTREL_INFO(kTarget, "identity registry loaded", log::value("identities", report->identity_count),
                log::value("names", report->name_count));
    for (const auto& skipped : report->skipped) {
      OSTREL_ERROR(kTarget, fmt::format("skipped a stored identity: {}", skipped.message()));
    }
    control = sim::make_control();
    auto chosen = choose_world_seed(*world, settings.seed, database_path(settings.world_path));
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    seed = *chosen;

    HubInit init;
    init.tables = login_tables(std::move(client.tables), loaded.mods, std::move(defs));
    init.mod_set_hash = mod_set_hash(loaded.mods);
    auto frames = login_frames(init.tables, sky.book, seed, init.mod_set_hash);
    if (!frames) return std::unexpected(StartError::table_unsendable(frames.error().message()));
    init.login_frames = std::move(*frames);
    init.identities = std::move(report->registry);
    init.material_map = world->materials();
    init.content = std::move(loaded.content);
    init.operators = parse_operators(settings.operators);
    init.control = control;
    init.cert_fingerprint = server_cert->fingerprint;
    init.world_seed = seed;
    init.max_players = settings.max_players;
    init.view_distance_cap = settings.view_distance;
    init.vertical_view_distance_cap = settings.vertical_view_distance;
    init.day_length = sky.day_length;
    init.skies = std::move(sky.book);
    init.time_of_day = sky.time_of_day;
    init.views = std::move(tools.views);
    init.main_slots = tools.main_slots;
    init.slot_grain = tools.slot_grain;
    init.tools = std::move(tools.tools);
    init.default_tool = std::move(tools.default_tool);
    init.tool_speeds = std::move(tools.tool_speeds);
    hand_to_hub(rules, init);
    hub = transport::endpoint::Shared::create(std::move(init));
    return {};
  }

  // ---- Pre-pass and generation pool: after every step that can refuse the start but the threads'.
  std::expected<void, StartError> pre_pass_and_pool() {
    if (host) {
      if (auto ran = run_pre_pass(host->vm, *world); !ran) {
        return std::unexpected(StartError::world(database_path(settings.world_path), std::move(ran.error())));
      }
    }
    const std::size_t workers = worldgen::worker_count();  // OSTREL_GEN_THREADS, read this once
    pool = start_pool(
        PoolInputs{&settings, &loaded.world_options, fluids.ids, &pool_fluids, &world->materials()}, host,
        workers);
    return {};
  }

  // ---- The console.
  void console(std::function<void()> on_console_stop) {
    // A simulation thread that cannot open the world stops the server and wakes main as the
    // console's `stop` does.
    wake_main = on_console_stop;
    // The engine moves to the simulation thread; the question about its disabled mods stays.
    rcon::start(runtime->executor(), settings.rcon, loaded.mods,
                host ? host->vm.faulted_probe() : std::function<bool(std::string_view)>{}, hub,
                std::move(on_console_stop));
  }

  // ---- Threads. A thread body must be copyable: what it owns is moved in through a box.
  std::expected<void, StartError> threads() {
    auto runtime_box = std::make_shared<std::unique_ptr<Runtime>>(std::move(runtime));
    auto spawned = ServerThread::spawn("network", [runtime_box, link = link, hub = hub] {
      run_network(std::move(*runtime_box), link, hub);
    });
    if (!spawned) {
      // Not started: the runtime comes back, to be stopped with the endpoint let go first.
      runtime = std::move(*runtime_box);
      return std::unexpected(StartError::thread("network", std::move(spawned.error())));
    }
    network = std::move(*spawned);

    sim::Handoff handoff{.db = std::move(*world),
                         .seed = seed,
                         .host = std::move(loaded.host),
                         .fluids = std::move(fluids.fluids),
                         .light_tables = std::move(rules.light),
                         .absorbs = std::move(absorbing),
                         .passable = std::move(rules.passable),
                         .washes_away = std::move(rules.washes_away),
                         .friction = std::move(rules.friction),
                         .blocks = std::move(rules.world_names),
                         .domains = std::move(domains),
                         .pool = std::move(pool),
                         .hub = hub,
                         .control = control,
                         .clock = &ostrel_core::clock::steady(),
                         .wake_main = std::move(wake_main)};
    world.reset();
    host = nullptr;
    // The world's lock goes with the thread that owns the world: released once the thread has
    // flushed and closed it (or never opened it), never while it may still write.
    auto started = ServerThread::spawn_judged(
        "simulation", [body = sim::simulation_body(std::move(handoff), sim::tick_body()), lock = world_lock] {
          return body();
        });
    if (!started) {
      // Nothing may outlive a failed start: the network thread ends with its endpoint.
      link->close();
      [[maybe_unused]] const ThreadEnd ended = network.join();
      return std::unexpected(StartError::thread("simulation", std::move(started.error())));
    }
    simulation = std::move(*started);
    return {};
  }

  const Settings& settings;
  std::shared_ptr<WorldLock> world_lock;  // also held by ServerHandle::start until it returns
  ModsLoaded loaded;
  Host* host = nullptr;  // loaded.host's, while it is here
  TableStage client;
  std::vector<media::Sky> skies;  // as registered
  FluidStage fluids;
  SkyStart sky;
  std::optional<cert::ServerCert> server_cert;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<EndpointLink> link;
  config::SocketAddr local_addr;
  std::optional<ostrel_core::persist::WorldDb> world;
  RuleTables rules;
  std::vector<std::pair<std::string, ostrel_core::domain::Spec>> domains;
  ostrel_core::fluid::Fluids pool_fluids;  // the registry before the world's placeholders
  ostrel_core::fluid::solver::AbsorbTable absorbing;
  std::vector<ostrel_core::proto::FluidDef> defs;
  ToolTables tools;
  sim::Control control;
  std::uint64_t seed = 0;
  std::shared_ptr<transport::endpoint::Shared> hub;
  std::optional<worldgen::Pool> pool;
  std::function<void()> wake_main;
  ServerThread network;
  ServerThread simulation;
};

// The whole assembly; everything it made but the handle's parts is let go when it returns.
std::expected<ServerHandle, StartError> assemble(const Settings& settings, std::shared_ptr<WorldLock> lock,
                                                 std::function<void()> on_console_stop) {
  Assembly a(settings, std::move(lock));
  if (auto done = a.mods(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = a.content_tables(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = a.certificate_and_endpoint(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = a.open_the_world(); !done) return std::unexpected(std::move(done.error()));
  a.world_tables();
  if (auto done = a.fluid_and_tool_tables(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = a.identities_and_hub(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = a.pre_pass_and_pool(); !done) return std::unexpected(std::move(done.error()));
  a.console(std::move(on_console_stop));
  if (auto done = a.threads(); !done) return std::unexpected(std::move(done.error()));
  OSTREL_INFO(kTarget, "server listening", log::value("local_addr", a.local_addr));
  return ServerHandle(a.local_addr, std::move(a.control), std::move(a.link), std::move(a.hub),
                      std::move(a.network), std::move(a.simulation));
}

}  // namespace

std::expected<ServerHandle, StartError> ServerHandle::start(const Settings& settings,
                                                            std::function<void()> on_console_stop) {
  // Before anything of the world is read or written: a second server on the same world ends here.
  auto lock = lock_world(settings.world_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto held = std::make_shared<WorldLock>(std::move(*lock));
  const NewFiles made(database_path(settings.world_path), settings.cert_dir.value_or(settings.world_path));
  auto started = assemble(settings, held, std::move(on_console_stop));
  // Refused: what this start made goes, while the world's lock is still held.
  if (!started) made.remove_made();
  return started;
}

}  // namespace ostrel_server::handle
