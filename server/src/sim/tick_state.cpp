/*
 * Supports the state kept between ticks: sums up one tick's chunk serving as a report line, builds
 * and moves that state, and makes the chunk source that world generation draws from. With a script
 * host, the source gets a thin adapter that passes each call straight to the thread's host;
 * without one it is a plain default generator. The adapter borrows the host through a raw pointer,
 * so the host has to outlive the source made over it.
 */
#include "sim/tick_state.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/parked.hpp"
#include "sim/script_side.hpp"
#include "world/script_host.hpp"
#include "world/world_source.hpp"

namespace ostrel_server::sim {
namespace {

// Converts to floating-point milliseconds so the fraction survives: 1,250 microseconds gives 1.25,
// not 1.
double serving_ms(Nanos d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The thread's script host lent to the chunk source; the script side owns it for the thread's life.
class LentHost final : public world::ScriptHost {
 public:
  explicit LentHost(world::LuaHost& host) : host_(&host) {}

  std::expected<Chunk, world::ScriptError> generate_chunk(std::string_view domain, std::uint64_t seed,
                                                          world::ChunkPos pos) override {
    return host_->generate_chunk(domain, seed, pos);
  }
  std::expected<world::Tint, world::ScriptError> chunk_tint(std::string_view domain, std::uint64_t seed,
                                                            world::ChunkPos pos) override {
    return host_->chunk_tint(domain, seed, pos);
  }
  std::expected<std::optional<ostrel_core::proto::ChunkFog>, world::ScriptError> chunk_fog(
      std::string_view domain, std::uint64_t seed, world::ChunkPos pos) override {
    return host_->chunk_fog(domain, seed, pos);
  }
  void fault(std::string_view mod_id) override { host_->fault(mod_id); }
  std::vector<std::string> faulted_mods() const override { return host_->faulted_mods(); }
  std::expected<std::vector<world::ScriptError>, world::ScriptError> tick(std::uint64_t tick) override {
    return host_->tick(tick);
  }
  std::vector<std::string> entity_steppers() const override { return host_->entity_steppers(); }
  std::expected<std::optional<world::ScriptError>, world::ScriptError> entity_step(
      std::string_view mod_id, std::span<const std::uint64_t> entities, std::uint32_t steps) override {
    return host_->entity_step(mod_id, entities, steps);
  }

 private:
  // Borrowed, not owned: destroying the generator destroys this adapter and leaves the host alone.
  world::LuaHost* host_;
};

}  // namespace

// ---- ServingOutcome ---------------------------------------------------------------------------

bool ServingOutcome::counted() const {
  // Times are not tested, nor is `waiting`: a tick with waiting = 12 and every other count at 0
  // answers false.
  return chunks != 0 || summaries != 0 || deferred != 0 || dark_for_free != 0 || to_workers != 0 || back != 0;
}

// The arguments fill the placeholders by position, so a new figure has to go into the text and the
// list at the same place.
std::string ServingOutcome::line() const {
  return fmt::format(
      "{} chunks, {} summaries, {} deferred; gen {:.1f}ms, light {:.1f}ms (relight {:.1f}ms, broadcast "
      "{:.1f}ms, locks {:.1f}ms, fluid load {:.1f}ms; {} dark for free); {} to workers, {} back, {} waiting",
      chunks, summaries, deferred, serving_ms(gen), serving_ms(light), serving_ms(relight),
      serving_ms(broadcast), serving_ms(locks), serving_ms(fluid_load), dark_for_free, to_workers, back,
      waiting);
}

// ---- TickState --------------------------------------------------------------------------------

TickState::TickState() : parked(std::make_unique<handle::Parked>()) {}
// Defined here because the header only forward-declares Parked and Generator, and a unique_ptr
// needs the complete type to delete what it holds.
TickState::~TickState() = default;
// The state moved from is left with a null `parked`, so it needs a new value before it is used
// again.
TickState::TickState(TickState&&) noexcept = default;
TickState& TickState::operator=(TickState&&) noexcept = default;

std::unique_ptr<world::Generator> chunk_source(ScriptSide& script_side) {
  if (!script_side.script) return std::make_unique<world::Generator>();
  return std::make_unique<world::Generator>(std::make_unique<LentHost>(*script_side.script));
}

}  // namespace ostrel_server::sim
