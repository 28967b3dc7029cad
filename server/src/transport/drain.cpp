/*
 * Collects what the hub holds for one player into a list of encoded frames, in sending order.
 * State, dig progress and entity messages are asked for on each call, while the two groups behind
 * them are skipped as long as their revision equals the one the caller's DrainSeen remembers.
 */
#include "transport/drain.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "hub/hub.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {

std::vector<ostrel_core::proto::Frame> drain(Shared& hub, const PlayerUuid& id, DrainSeen& seen) {
  namespace sm = ostrel_core::proto::server;
  using ostrel_core::proto::encode;
  std::vector<ostrel_core::proto::Frame> out;
  if (auto m = hub.player_state(id)) out.push_back(encode(*m));
  if (auto m = hub.dig_progress(id)) out.push_back(encode(*m));
  for (auto& f : hub.take_entity_messages(id)) out.push_back(std::move(f));
  // Read before the polls: a set that lands during them moves it again for the next drain.
  if (const std::uint64_t revision = hub.presentation_revision(); revision != seen.presentation) {
    for (const auto& m : hub.unsent_hud_values(id)) out.push_back(encode(m));
    if (auto m = hub.unsent_sky_modifier(id)) out.push_back(encode(*m));
    if (auto m = hub.unsent_precipitation(id)) out.push_back(encode(*m));
    if (auto m = hub.unsent_rainbow(id)) out.push_back(encode(*m));
    if (auto m = hub.unsent_cloud_map(id)) out.push_back(encode(*m));
    if (auto m = hub.unsent_clouds(id)) out.push_back(encode(*m));
    seen.presentation = revision;
  }
  // Read and remembered before the takes, so a revision that moves while they run differs from
  // `seen` at the next drain and nothing waits unnoticed.
  const std::uint64_t queued = hub.queued_revision();
  if (queued == seen.queued) return out;
  seen.queued = queued;
  for (auto& text : hub.take_notices(id)) out.push_back(encode(sm::ChatLine{std::nullopt, std::move(text)}));
  auto bursts = hub.take_particles(id);
  // With a limit of 4, ten bursts would go out as 0-3, 4-7 and 8-9; no bursts make no message.
  for (std::size_t i = 0; i < bursts.size(); i += sm::kMaxBurstsPerMessage) {
    const std::size_t end = std::min(bursts.size(), i + sm::kMaxBurstsPerMessage);
    sm::Particles m;
    // The ranges do not overlap, so no moved-from burst is read again.
    m.bursts.assign(std::make_move_iterator(bursts.begin() + static_cast<std::ptrdiff_t>(i)),
                    std::make_move_iterator(bursts.begin() + static_cast<std::ptrdiff_t>(end)));
    out.push_back(encode(m));
  }
  for (auto& badge : hub.take_badges(id)) out.push_back(encode(sm::ShowBadge{badge}));
  return out;
}

}  // namespace ostrel_server::transport::endpoint
