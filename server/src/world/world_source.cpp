/*
 * Answers the world's requests for chunks, tints, fog and script steps by passing them to host_,
 * and supplies a fallback when there is no host or the host fails. Callers thus get a usable value
 * instead of an error: air for a chunk, the default tint, no fog, or an empty list. Failures of
 * chunk generation, ticks and entity steps are logged here, while those of tint and fog are
 * silent.
 */
#include "world/world_source.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "world/material.hpp"

namespace ostrel_server::world {

namespace log = ostrel_core::log;

// The final true marks this air as a substitute for a chunk that failed to generate.
Generated air_stand_in(ChunkPos pos) {
  return Generated{ostrel_core::chunk::Chunk::filled(pos, ostrel_core::material::kAir), {}, true};
}

ostrel_core::chunk::Chunk Generator::generate(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  return std::move(generate_with_fluid(domain, pos, seed).chunk);
}

Generated Generator::generate_with_fluid(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  // With no host, air is the proper result and not a substitute, so the flag is false, unlike
  // after a failure.
  if (!host_)
    return Generated{ostrel_core::chunk::Chunk::filled(pos, ostrel_core::material::kAir), {}, false};
  auto got = host_->generate_chunk(domain, seed, pos);
  if (got) return Generated{std::move(got->chunk), std::move(got->fluid), false};
  OSTREL_ERROR("ostrel_server::world",
               fmt::format("chunk generation failed, falling back to air: {}", got.error().message()),
               log::text("domain", domain), log::value("pos", pos));
  return air_stand_in(pos);
}

Tint Generator::tint(std::string_view domain, ChunkPos pos, std::uint64_t seed) {
  if (!host_) return kDefaultTint;
  auto got = host_->chunk_tint(domain, seed, pos);
  return got ? *got : kDefaultTint;
}

std::optional<ostrel_core::proto::ChunkFog> Generator::fog(std::string_view domain, ChunkPos pos,
                                                           std::uint64_t seed) {
  if (!host_) return std::nullopt;
  auto got = host_->chunk_fog(domain, seed, pos);
  // The host's success value is itself optional, so nullopt can mean either no fog or a failed
  // call.
  return got ? *got : std::nullopt;
}

void Generator::fault(std::string_view mod_id) {
  if (host_) host_->fault(mod_id);
}

std::vector<std::string> Generator::faulted() {
  return host_ ? host_->faulted_mods() : std::vector<std::string>{};
}

// The returned errors come from a tick that ran. If the call itself fails, that is logged and the
// list is empty, so an empty list does not prove that the scripts ran.
std::vector<ScriptError> Generator::tick(std::uint64_t tick) {
  if (!host_) return {};
  auto got = host_->tick(tick);
  if (got) return std::move(*got);
  OSTREL_WARN("ostrel_server::world", fmt::format("script VM failed during tick: {}", got.error().message()));
  return {};
}

std::vector<std::string> Generator::entity_steppers() const {
  if (!host_) return {};
  return host_->entity_steppers();
}

// Runs mods in the order the host lists its steppers, not in map order. A stepper without an entry
// in entities is skipped, and one mod's failure does not stop the next.
std::vector<ScriptError> Generator::entity_step(
    const std::map<std::string, std::vector<std::uint64_t>, std::less<>>& entities, std::uint32_t steps) {
  std::vector<ScriptError> failed;
  if (!host_) return failed;
  for (const std::string& mod_id : host_->entity_steppers()) {
    auto entry = entities.find(mod_id);
    if (entry == entities.end()) continue;
    auto ran = host_->entity_step(mod_id, entry->second, steps);
    if (!ran) {
      OSTREL_WARN("ostrel_server::world",
                  fmt::format("script VM failed during an entity step: {}", ran.error().message()));
      continue;
    }
    // The outer result is the VM's, the inner optional the script's own error; only the latter is
    // returned to the caller.
    if (*ran) failed.push_back(std::move(**ran));
  }
  return failed;
}

}  // namespace ostrel_server::world
