#pragma once
// Domain records for the registry's tests and its rows' tests.
#include <optional>

#include "domain/domain.hpp"

namespace ostrel_core::test {

// An instanced domain's template, at `pos` when given.
inline domain::Spec instanced_spec(std::optional<domain::UniversalPos> pos = std::nullopt) {
  domain::Spec s;
  s.instanced = true;
  s.position = pos;
  return s;
}

// A sky of one keyframe at `t` with a cave fog whose red is `fog`.
inline domain::DomainSky one_frame_sky(float t, float fog) {
  domain::DomainSky s;
  proto::SkyFrame f;
  f.time = t;
  f.sky = {0.25f, 0.5f, 1.0f};
  s.keyframes.push_back(f);
  s.cave_fog = {fog, 0.0f, 0.5f};
  return s;
}

}  // namespace ostrel_core::test
