// The whole `game` table under hostile calls. Each input starts the server's first stage afresh
// (the example mod and fuzz/game_api's driver loaded with the server's limits, the registries
// frozen, a new world), hands it to the simulation's real set-up (every access slot filled),
// puts one player in the world and runs two ticks, each after one client action of every kind
// was queued through the hub (targets drawn from the input). The driver turns each third of the
// input's bytes into calls of one phase (while mods load, on the first chunk generated, in the
// tick) and answers the hooks those actions reach with values drawn from the input, so every
// input replays alone from a fresh engine.
//
// A call may fail with any Lua error; the process must not crash, hang or leak past the
// sanitizers. Every message the calls make for a client must be one a client can take: the login
// tables the mods' registrations fill, and after each tick everything queued for the player (as
// its connection would send it) and every broadcast, each read back with the client's own
// decoder; one over the frame limit or that decoder refuses aborts the input. Set
// OSTREL_FUZZ_LOG=1 to see the log lines (mods' errors included). With OSTREL_FUZZ_CALLS set to a
// file, each input appends the `game` functions the driver called while mods loaded and on the
// first chunk, and those whose call returned in the tick with the player online, one
// "<phase> <name>" a line, for the fuzz stage's coverage check.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <lua5.4/lua.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/player_slot.hpp"
#include "movement/phys.hpp"
#include "proto/records/dialog.hpp"
#include "proto/records/edit.hpp"
#include "proto/server_message.hpp"
#include "script/api/media.hpp"
#include "script/read/records.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "start/stage_mods.hpp"
#include "start/table_limits.hpp"
#include "start/tables.hpp"
#include "start/world_tables.hpp"
#include "transport/drain.hpp"
#include "world/block.hpp"

namespace fs = std::filesystem;

namespace {

void discard(std::string_view, void*) {}

struct Dirs {
  fs::path mods;
  fs::path world;
  fs::path input;
};

// A private directory with the mods (links to the example mod and the driver) and room for a
// world, made once and removed at exit (a crash leaves it behind).
const Dirs& dirs() {
  static const Dirs made = [] {
    // In memory where the machine offers it: each input writes a new world database.
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path base =
        tmpdir == nullptr && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "ostrel-game-api-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path root(pattern);
    static const fs::path removed_at_exit = root;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed_at_exit, ec);
    });
    Dirs d{root / "mods", root / "world", root / "mods" / "fuzz" / "input.lua"};
    // Copies: the mod scan does not follow links.
    fs::create_directories(d.mods);
    fs::copy(fs::path(OSTREL_EXAMPLE_MOD), d.mods / "example", fs::copy_options::recursive);
    fs::copy(fs::path(OSTREL_DRIVER_MOD), d.mods / "fuzz", fs::copy_options::recursive);
    return d;
  }();
  return made;
}

// The input as a Lua chunk returning it as a string.
void write_input(const std::uint8_t* data, std::size_t size) {
  std::string chunk = "return \"";
  chunk.reserve(8 + 4 * size);
  for (std::size_t i = 0; i < size; ++i) chunk += fmt::format("\\{}", static_cast<unsigned>(data[i]));
  chunk += "\"\n";
  std::ofstream(dirs().input, std::ios::binary | std::ios::trunc) << chunk;
}

// The player the driver's runtime calls name: its id's bytes are all 7.
ostrel_core::identity::PlayerUuid the_player() {
  ostrel_core::identity::PlayerUuid p;
  p.bytes.fill(7);
  return p;
}

// One client action of each kind, as a connection task queues them, with targets and values
// drawn from the input's bytes (`at` takes them in turn, cycling). The spawn block is (0, 1, 0):
// the ground the driver lays under it in the first tick (block (0, 0, 0), cells 0..2 on each
// axis) is dug and used; a block is placed beside the player.
void queue_client_actions(ostrel_server::transport::endpoint::Shared& hub, const std::uint8_t* data,
                          std::size_t size, std::uint64_t round) {
  namespace proto = ostrel_core::proto;
  using ostrel_core::coords::BlockPos;
  using ostrel_core::coords::SubNodePos;
  std::size_t next = round * 7;
  const auto at = [&](int span) { return size == 0 ? 0 : static_cast<int>(data[next++ % size] % span); };
  const auto player = the_player();
  const auto material = static_cast<std::uint16_t>(2 + at(6));
  (void)hub.queue_edit(player, proto::edit::Set{BlockPos{at(4) - 2, at(4) - 2, at(4) - 2}, material});
  (void)hub.queue_chat(player, "fuzzed chat");
  hub.set_dig(player, SubNodePos{at(3), at(3), at(3)});
  (void)hub.select_tool(player, std::string("example:pick"));
  (void)hub.queue_placement({player,
                             SubNodePos{6 + at(3), 3 + at(3), at(3)},
                             material,
                             ostrel_core::block::kOccupancyFull,
                             {},
                             {},
                             {}});
  (void)hub.queue_use(player, SubNodePos{at(3), at(3), at(3)});
  (void)hub.queue_use(player, std::nullopt);
  (void)hub.queue_punch(player, static_cast<std::uint64_t>(1 + at(4)));
  (void)hub.queue_action(player, "fuzz:act", round % 2 == 0);
  (void)hub.queue_dialog_event(player, "fuzz:form",
                               proto::dialog_event::Pressed{"go", proto::PressClick::Left});
  (void)hub.swap_offhand(player, static_cast<std::size_t>(at(40)));
  hub.select_slot(player, static_cast<std::size_t>(at(10)));
  (void)hub.queue_setting_change(player, "fuzz:choice", static_cast<std::uint32_t>(at(3)));
  ostrel_core::phys::Intent walk;
  walk.walk_x = static_cast<float>(at(3) - 1);
  walk.walk_z = static_cast<float>(at(3) - 1);
  walk.jump = round % 2 == 1;
  (void)hub.queue_input(player, round + 1, walk, static_cast<float>(at(360)), 0.0f);
}

// Aborts unless a client's own decoder reads `frame` (which also refuses one over the frame
// limit): what `what` made is a message no client could take.
void readable(const ostrel_core::proto::Frame& frame, std::string_view what) {
  auto read = ostrel_core::proto::decode_server(frame);
  if (read) return;
  std::fprintf(stderr, "game_api_fuzz: %.*s made message %u, which a client cannot read: %s\n",
               static_cast<int>(what.size()), what.data(), static_cast<unsigned>(frame.index()),
               read.error().message().c_str());
  std::abort();
}

// What the player's connection would send after a tick, as it drains the hub, and the broadcasts
// since the last look: each must be readable.
void check_sent(
    ostrel_server::transport::endpoint::Shared& hub,
    ostrel_core::sync::broadcast::Receiver<ostrel_server::transport::endpoint::SharedBroadcast>& broadcasts) {
  namespace sm = ostrel_core::proto::server;
  using ostrel_core::proto::encode;
  const auto player = the_player();
  // A fresh drain's record polls everything the hub holds for the player.
  ostrel_server::transport::endpoint::DrainSeen seen;
  std::vector<ostrel_core::proto::Frame> out = ostrel_server::transport::endpoint::drain(hub, player, seen);
  if (hub.take_inventory_dirty(player)) {
    sm::Inventory inv;
    for (const auto& stack : hub.inventory_of(player)) inv.slots.push_back(hub.wire_stack(stack));
    out.push_back(encode(inv));
    for (const auto& v : hub.view_updates(player)) out.push_back(encode(v));
  }
  if (auto place = hub.player_place(player)) {
    out.push_back(encode(sm::EnterDomain{place->first}));
    out.push_back(encode(hub.sky_table_for(place->first)));
  }
  for (const auto& f : out) readable(f, "a call queued for the player");
  using Kind =
      ostrel_core::sync::broadcast::Received<ostrel_server::transport::endpoint::SharedBroadcast>::Kind;
  for (;;) {
    auto got = broadcasts.try_recv();
    if (got.kind == Kind::Lagged) continue;  // more than the ring holds in one tick: the rest is read
    if (got.kind != Kind::Value) break;
    readable(*(*got.value)->frame, "a broadcast");
  }
}

// Appends "<phase> <name>" for each function the driver called (its table CALLED).
void list_calls(ostrel_core::script::lua_vm::LuaVm& vm, const char* path) {
  lua_State* L = vm.state();
  if (!vm.push_environment("fuzz")) return;  // the driver did not load
  std::ofstream out(path, std::ios::app);
  if (lua_getfield(L, -1, "CALLED") == LUA_TTABLE) {
    for (const char* phase : {"load", "gen", "tick"}) {
      if (lua_getfield(L, -1, phase) == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
          lua_pop(L, 1);
          if (lua_type(L, -1) == LUA_TSTRING) out << phase << ' ' << lua_tostring(L, -1) << '\n';
        }
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("OSTREL_FUZZ_LOG") == nullptr) ostrel_core::log::set_sink(discard, nullptr);
  (void)dirs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel_server;
  if (size > 4096) return -1;  // the driver makes at most a few dozen calls of a few bytes each
  const Dirs& d = dirs();
  write_input(data, size);
  std::error_code ec;
  fs::remove_all(d.world, ec);

  handle::Settings settings;
  settings.world_path = d.world;
  settings.mods_path = d.mods;
  settings.seed = 7;
  settings.max_players = 4;
  auto stage = handle::load_mods_and_world(settings);
  if (!stage || !stage->host) std::abort();  // the fixed mods always load; the driver may fail

  // The tables the start builds from what the mods registered, as ServerHandle::start does.
  namespace records = ostrel_core::script::records;
  auto& host = *stage->host;
  const auto client = handle::build_tables(stage->registry, stage->world.materials(), stage->content, &host);
  auto rules =
      handle::rule_tables(stage->registry, stage->world.materials(), client.block_rules, client.items);
  auto fluids = handle::register_fluids(records::registered_fluids(host.vm), stage->registry);
  host.vm.set_fluid_ids(fluids.ids);
  if (!stage->world.reconcile_fluids(fluids.fluids)) std::abort();
  auto domains = records::registered_domains(host.vm);

  transport::endpoint::HubInit init;
  init.world_seed = 7;
  init.material_map = stage->world.materials();
  init.tables = handle::login_tables(client.tables, stage->mods, {});  // the actions a client may ask for
  // The tables every login receives, as the start makes and checks them: each read back.
  const auto skies = ostrel_core::script::media::registered_skies(host.vm);
  if (auto frames = handle::login_frames(init.tables, handle::sky_start(skies).book, 7, 0); frames) {
    for (const auto& f : *frames) readable(f, "a registration");
  } else {
    std::fprintf(stderr, "game_api_fuzz: %s\n", frames.error().message().c_str());
    std::abort();
  }
  handle::hand_to_hub(rules, init);
  // Time stands still: no budget of the tick runs out, so a run depends on the input alone.
  static const ostrel_core::clock::ManualClock clock;
  init.clock = &clock;
  auto hub = transport::endpoint::Shared::create(std::move(init));
  sim::Handoff handoff{.db = std::move(stage->world),
                       .seed = 7,
                       .host = std::move(stage->host),
                       .fluids = std::move(fluids.fluids),
                       .light_tables = std::move(rules.light),
                       .absorbs = {},
                       .passable = std::move(rules.passable),
                       .washes_away = std::move(rules.washes_away),
                       .friction = std::move(rules.friction),
                       .blocks = std::move(rules.world_names),
                       .domains = std::move(domains),
                       .pool = std::nullopt,
                       .hub = hub,
                       .control = hub->control(),
                       .clock = &clock};
  auto sim = sim::set_up(std::move(handoff));
  if (!sim) std::abort();
  {
    auto online = transport::endpoint::PlayerSlot::claim(sim->hub, the_player(), "fuzz");
    auto broadcasts = sim->hub->subscribe_broadcasts();
    sim::Ticker ticker;
    for (std::uint64_t tick = 1; tick <= 2; ++tick) {
      queue_client_actions(*sim->hub, data, size, tick);
      ticker(*sim, tick);
      check_sent(*sim->hub, broadcasts);
    }
  }
  if (const char* calls = std::getenv("OSTREL_FUZZ_CALLS"); calls != nullptr && sim->script_side.script) {
    list_calls(sim->script_side.script->vm(), calls);
  }
  return 0;
}
