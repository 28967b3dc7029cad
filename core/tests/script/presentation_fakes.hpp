/*
 * Stands in for the particle, sound, HUD and screen services that scripts reach through the
 * engine. A test keeps a pointer to the fake, hands it to the engine, runs a script, then reads
 * the recorded vectors in call order. Return values come from plain public fields that can be
 * changed between calls, and a call is recorded whatever it returns. Nothing is cleared
 * automatically, so a test with several phases has to clear the vectors or count from the earlier
 * size.
 */
#pragma once
// Presentation services for the `game` function tests: each records what it was asked and
// answers what the test sets.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "presentation/hud/state.hpp"
#include "presentation/particle.hpp"
#include "presentation/sound.hpp"
#include "presentation/ui/host.hpp"

namespace ostrel_core::test {

// Bursts and badges share one `answer`, so a test that needs different results for the two has to
// change it between the calls.
class FakeParticles final : public particle::Access {
 public:
  std::vector<particle::ParticleRequest> bursts;
  std::vector<particle::BadgeRequest> badges;
  std::uint32_t answer = 1;
  std::uint32_t emit(const particle::ParticleRequest& r) override {
    bursts.push_back(r);
    return answer;
  }
  std::uint32_t show_over(const particle::BadgeRequest& r) override {
    badges.push_back(r);
    return answer;
  }
};

class FakeSound final : public sound::Access {
 public:
  std::vector<sound::PlayRequest> plays;
  std::vector<sound::LoopRequest> loops;
  std::vector<sound::StopRequest> stops;
  std::vector<float> times;
  // Set by the test alone: set_time_of_day notes its argument in `times` and leaves this as it
  // was, so a script that sets the time and reads it back still gets the old value.
  float fraction = 0.0f;
  // Shared by play, start_loop and stop_loop.
  std::uint32_t answer = 1;
  std::uint32_t play(const sound::PlayRequest& r) override {
    plays.push_back(r);
    return answer;
  }
  std::uint32_t start_loop(const sound::LoopRequest& r) override {
    loops.push_back(r);
    return answer;
  }
  float time_of_day() override { return fraction; }
  bool set_time_of_day(float t) override {
    times.push_back(t);
    return true;
  }
  std::uint32_t stop_loop(const sound::StopRequest& r) override {
    stops.push_back(r);
    return answer;
  }
};

class FakeHud final : public hud::state::Access {
 public:
  // The mod id is held as a string because set_hud receives only a view, which may not outlive the
  // call.
  struct Set {
    std::string mod_id;
    identity::PlayerUuid player;
    hud::state::ValueSet values;
  };
  std::vector<Set> sets;
  std::vector<std::string> lines;
  std::optional<identity::PlayerUuid> operator_id;
  // The result of both set_hud and chat_to. With false the values and lines are still recorded, so
  // check the result and not just the vectors.
  bool online = true;
  bool set_hud(std::string_view mod_id, const identity::PlayerUuid& player,
               hud::state::ValueSet values) override {
    sets.push_back({std::string(mod_id), player, std::move(values)});
    return online;
  }
  // An empty optional equals no player, so nobody is an operator until the test sets operator_id.
  bool is_operator(const identity::PlayerUuid& player) override { return operator_id == player; }
  // The recipient is dropped; `lines` alone cannot show who was addressed.
  bool chat_to(const identity::PlayerUuid&, std::string line) override {
    lines.push_back(std::move(line));
    return online;
  }
};

class FakeScreens final : public ui::host::Access {
 public:
  std::vector<ui::host::ShowRequest> shown;
  // Pairs of player and form, in that order.
  std::vector<std::pair<std::string, std::string>> closed;
  std::vector<std::pair<std::string, ui::host::HoverLines>> hovers;
  bool answer = true;

  bool show(const ui::host::ShowRequest& request) override {
    shown.push_back(request);
    return answer;
  }
  bool close(std::string_view player, std::string_view form) override {
    // emplace_back builds both strings from the views in place; a string_view does not convert to
    // std::string implicitly.
    closed.emplace_back(player, form);
    return answer;
  }
  bool set_hover(std::string_view player, ui::host::HoverLines lines) override {
    hovers.emplace_back(player, std::move(lines));
    return answer;
  }
};

}  // namespace ostrel_core::test
