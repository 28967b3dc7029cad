// The whole `game` table under hostile calls. Each input starts the server's first stage afresh
// (the example mod and fuzz/game_api's driver loaded with the server's limits, the registries
// frozen, a new world), hands it to the simulation's real set-up (every access slot filled),
// puts one player in the world and runs two ticks. The driver turns the input's bytes into calls
// while mods load and from its tick hook, so every input replays alone from a fresh engine.
//
// A call may fail with any Lua error; the process must not crash, hang or leak past the
// sanitizers. Set OSTREL_FUZZ_LOG=1 to see the log lines (mods' errors included).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "hub/hub.hpp"
#include "hub/init.hpp"
#include "hub/player_slot.hpp"
#include "sim/setup.hpp"
#include "sim/tick.hpp"
#include "script/read/records.hpp"
#include "start/stage_mods.hpp"
#include "start/tables.hpp"
#include "start/world_tables.hpp"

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
    sim::Ticker ticker;
    ticker(*sim, 1);
    ticker(*sim, 2);
  }
  return 0;
}
