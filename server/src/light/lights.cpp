/*
 * Finds the lighting of a domain by name, gathers the chunks whose light is still to be sent, and
 * relights a batch of edits. The relight overload that takes a world wraps it in views and passes
 * them to the other, which picks each edit's fluid side and merges the touched chunks per domain.
 * Outside readers come in through light_at, under the read lock.
 */
#include "light/lights.hpp"

#include "fluid/ponds.hpp"
#include "world/solid_chunks.hpp"

namespace ostrel_server::light {

Lighting& Lights::of(std::string_view domain) {
  auto it = domains_.find(domain);
  // The key string is built only for a new domain. References handed out stay valid as others are
  // added, since std::map does not move its elements.
  if (it == domains_.end()) it = domains_.emplace(std::string(domain), Lighting(tables_)).first;
  return it->second;
}

Lighting* Lights::find(std::string_view domain) {
  auto it = domains_.find(domain);
  return it == domains_.end() ? nullptr : &it->second;
}

const Lighting* Lights::find(std::string_view domain) const {
  auto it = domains_.find(domain);
  return it == domains_.end() ? nullptr : &it->second;
}

bool Lights::forget_domain(std::string_view domain) {
  // Unsent chunks are dropped before the early return, so they go even when the domain has no
  // lighting.
  if (auto unsent = to_send_.find(domain); unsent != to_send_.end()) to_send_.erase(unsent);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return false;
  domains_.erase(it);
  return true;
}

void Lights::to_send(std::string_view domain, const Touched& chunks) {
  if (chunks.empty()) return;
  auto it = to_send_.find(domain);
  if (it == to_send_.end()) it = to_send_.emplace(std::string(domain), Touched{}).first;
  it->second.insert(chunks.begin(), chunks.end());
}

std::map<std::string, Touched, std::less<>> relight(
    Lights& lights, const fluid::Ponds& ponds, std::span<const Edited> edits,
    const std::function<const Resident&(std::string_view domain)>& solid_of) {
  // One Dry stands in for every domain without fluid state and must outlive the loop's references
  // to it.
  const Dry dry;
  std::map<std::string, Touched, std::less<>> out;
  for (const Edited& e : edits) {
    const fluid::Fluidics* wet = ponds.find(e.domain);
    const Glowing& side = wet ? static_cast<const Glowing&>(*wet) : dry;
    const Touched t = lights.of(e.domain).edited_with_fluid(e.pos, solid_of(e.domain), side);
    auto it = out.find(e.domain);
    // An edited domain gets an entry even if no light changed, so a set in the answer can be
    // empty.
    if (it == out.end()) it = out.emplace(e.domain, Touched{}).first;
    it->second.insert(t.begin(), t.end());
  }
  return out;
}

std::map<std::string, Touched, std::less<>> relight(Lights& lights, const fluid::Ponds& ponds,
                                                    std::span<const Edited> edits,
                                                    const world::World& world) {
  // Each domain's view is made once and reused for its later edits. The map keeps returned
  // references valid while more views are added.
  std::map<std::string, world::SolidChunks, std::less<>> views;
  return relight(lights, ponds, edits, [&](std::string_view domain) -> const Resident& {
    auto it = views.find(domain);
    if (it == views.end()) it = views.emplace(std::string(domain), world::SolidChunks(world, domain)).first;
    return it->second;
  });
}

std::uint16_t Shared::light_at(std::string_view domain, BlockPos pos) {
  // The guard lives to the end of the function, so the lookup and the read both happen under the
  // lock.
  auto lights = lights_->read();
  if (!lights) return 0;
  const Lighting* l = (*lights)->find(domain);
  return l ? l->at(pos) : 0;
}

}  // namespace ostrel_server::light
