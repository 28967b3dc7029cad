// Sights and sounds among 200 players: Earshot::play and Sprayer::emit choosing and queueing,
// game.play_sound and game.emit_particles from a mod through them, game.set_hud of 32 values that
// have not changed, and game.cue finding its sound among 1,000 bindings.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <lua5.4/lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "entities/population.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"
#include "script/lua_vm/lua_vm.hpp"
#include "services/earshot.hpp"
#include "services/hud.hpp"
#include "services/sprayer.hpp"
#include "support/hub_fixture.hpp"

namespace {

using ostrel_core::identity::PlayerUuid;
using ostrel_core::script::lua_vm::LuaVm;
using ostrel_server::transport::endpoint::PlayerSlot;
using ostrel_server::transport::endpoint::Shared;

constexpr std::uint64_t kPresentationBenchMemoryLimit = 268'435'456;
constexpr std::uint32_t kPresentationBenchBudget = 20'000'000;
constexpr int kPresentationBenchPlayers = 200;

PlayerUuid nth(int i) {
  PlayerUuid id;
  id.bytes.fill(0);
  id.bytes[0] = static_cast<std::uint8_t>(i);
  id.bytes[1] = 1;
  return id;
}

// 200 online players of the overworld spread over 1,024 blocks a side around the origin.
struct Crowd {
  std::shared_ptr<Shared> hub = ostrel_server::test::make_hub();
  std::vector<PlayerSlot> slots;
  Crowd() {
    for (int i = 0; i < kPresentationBenchPlayers; ++i) {
      slots.push_back(PlayerSlot::claim(hub, nth(i), "p"));
      auto g = hub->players()->lock();
      (**g).at(nth(i)).chunk = {(i * 37) % 64 - 32, 0, (i * 11) % 64 - 32};
    }
  }
  // Empties every outbox, outside the timing.
  void drain(benchmark::State& state) {
    state.PauseTiming();
    for (int i = 0; i < kPresentationBenchPlayers; ++i) {
      hub->take_entity_messages(nth(i));
      hub->take_particles(nth(i));
    }
    state.ResumeTiming();
  }
};

ostrel_core::sound::PlayRequest thud(float radius) {
  ostrel_core::sound::PlayRequest r;
  r.sound = "m:thud";
  r.domain = "overworld";
  r.pos = {0, 0, 0};
  r.radius = radius;
  return r;
}

void BM_EarshotPlay200(benchmark::State& state) {
  Crowd crowd;
  ostrel_server::handle::Earshot earshot(crowd.hub);
  const auto request = thud(static_cast<float>(state.range(0)));
  std::uint64_t told = 0;
  for (auto _ : state) {
    told += earshot.play(request);
    crowd.drain(state);
  }
  state.counters["told"] = static_cast<double>(told) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EarshotPlay200)->Arg(64)->Arg(512);

void BM_SprayerEmit200(benchmark::State& state) {
  Crowd crowd;
  ostrel_server::handle::Sprayer sprayer(crowd.hub, std::make_shared<ostrel_server::ent::Guarded>());
  ostrel_core::particle::ParticleRequest r;
  r.domain = "overworld";
  r.burst.count = 32;
  r.radius = 128.0f;
  std::uint64_t told = 0;
  for (auto _ : state) {
    told += sprayer.emit(r);
    crowd.drain(state);
  }
  state.counters["told"] = static_cast<double>(told) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SprayerEmit200);

// A mod's engine with the sound, particle and HUD services over the crowd's hub, and the mod's
// global function `name` called once per iteration with player 0's id.
struct Engine {
  Crowd crowd;
  LuaVm vm;
  std::string player = ostrel_core::text::hex_bytes(nth(0).bytes);

  explicit Engine(const std::string& init) : vm(make(init)) {
    vm.set_sound_access(std::make_shared<ostrel_server::handle::Earshot>(crowd.hub));
    vm.set_particle_access(std::make_shared<ostrel_server::handle::Sprayer>(
        crowd.hub, std::make_shared<ostrel_server::ent::Guarded>()));
    vm.set_hud_access(std::make_shared<ostrel_server::hud::Shared>(crowd.hub));
  }
  static LuaVm make(const std::string& init) {
    auto vm = LuaVm::create(kPresentationBenchMemoryLimit, kPresentationBenchBudget);
    if (!vm || !vm->load_mod("m", init, "mods/m")) std::abort();
    return std::move(*vm);
  }
  // The answer of `name`(player) as an integer.
  lua_Integer call(const char* name) {
    lua_State* L = vm.state();
    if (!vm.push_environment("m")) std::abort();
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    lua_pushlstring(L, player.data(), player.size());
    if (!vm.call_entry("m", "bench", 1)) std::abort();
    const lua_Integer n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return n;
  }
};

void run_counting(benchmark::State& state, Engine& e, const char* name) {
  std::uint64_t told = 0;
  for (auto _ : state) {
    told += static_cast<std::uint64_t>(e.call(name));
    e.crowd.drain(state);
  }
  state.counters["told"] = static_cast<double>(told) / static_cast<double>(state.iterations());
}

void BM_GamePlaySound200(benchmark::State& state) {
  Engine e(R"(
    local spec = { sound = 'thud', pos = { x = 0, y = 0, z = 0 }, radius = 512, gain = 0.8 }
    function play() return game.play_sound(spec) end
  )");
  run_counting(state, e, "play");
}
BENCHMARK(BM_GamePlaySound200);

void BM_GameEmitParticles200(benchmark::State& state) {
  Engine e(R"(
    local spec = { pos = { x = 0, y = 0, z = 0 }, count = 32, radius = 128, lifetime = 2,
                   colour = { r = 1, g = 0.5, b = 0 }, velocity = { y = 4 }, spread = 2 }
    function emit() return game.emit_particles(spec) end
  )");
  run_counting(state, e, "emit");
}
BENCHMARK(BM_GameEmitParticles200);

// 32 values equal to the ones the player was sent: read, checked, compared, nothing queued.
void BM_GameSetHud32Unchanged(benchmark::State& state) {
  Engine e(R"(
    local values = {}
    for i = 1, 32 do
      if i % 3 == 0 then values['v' .. i] = 'text ' .. i
      elseif i % 3 == 1 then values['v' .. i] = i * 1.5
      else values['v' .. i] = i % 2 == 0 end
    end
    function hud(player)
      if not game.set_hud(player, values) then error('not set') end
      return 0
    end
  )");
  e.call("hud");
  if (e.crowd.hub->unsent_hud_values(nth(0)).size() != 1) std::abort();  // sent once
  for (auto _ : state) benchmark::DoNotOptimize(e.call("hud"));
}
BENCHMARK(BM_GameSetHud32Unchanged);

// game.cue with 1,000 bindings: the first cue bound, the last one, and a cue nobody bound. No
// player is near, so the play itself costs little.
void BM_GameCue1000Bindings(benchmark::State& state) {
  Engine e(R"(
    for i = 1, 1000 do game.bind_sound('cue' .. i, 'sound' .. i) end
    local specs = {
      { cue = 'cue1', pos = { x = 100000, y = 0, z = 0 } },
      { cue = 'cue1000', pos = { x = 100000, y = 0, z = 0 } },
      { cue = 'nobody', pos = { x = 100000, y = 0, z = 0 } },
    }
    function first() return game.cue(specs[1]) end
    function last() return game.cue(specs[2]) end
    function unbound() return game.cue(specs[3]) end
  )");
  const char* names[] = {"first", "last", "unbound"};
  const char* name = names[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(e.call(name));
  state.SetLabel(name);
}
BENCHMARK(BM_GameCue1000Bindings)->DenseRange(0, 2);

}  // namespace
