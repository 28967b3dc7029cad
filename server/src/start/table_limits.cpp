/*
 * Gathers the tables sent whole to clients and finds the first that is over the message limit.
 * login_tables collects the records, login_frames encodes and checks them, and
 * unsendable_before_world runs both after testing every sky by its size. An empty optional means
 * that everything fits.
 */
#include "start/table_limits.hpp"

#include <utility>

#include <fmt/format.h>

#include "hub/skies.hpp"
#include "persist/idmap.hpp"
#include "proto/protocol_error.hpp"
#include "proto/sky_size.hpp"
#include "start/assemble.hpp"
#include "start/world_tables.hpp"

namespace ostrel_server::handle {

// The arguments are taken by value and emptied into the result, so a caller that passes its own
// tables without moving them keeps them intact at the cost of a copy.
transport::endpoint::LoginTables login_tables(ContentTables t, std::vector<ostrel_core::proto::ModEntry> mods,
                                              std::vector<ostrel_core::proto::FluidDef> fluids) {
  transport::endpoint::LoginTables l;
  l.mods = std::move(mods);
  l.materials = std::move(t.materials.materials);
  l.tools = std::move(t.tools.tools);
  l.fluids = std::move(fluids);
  l.actions = std::move(t.actions.actions);
  l.settings = std::move(t.settings.settings);
  l.sounds = std::move(t.sounds.sounds);
  l.fonts = std::move(t.fonts.fonts);
  l.pictures = std::move(t.pictures.pictures);
  l.models = std::move(t.models.models);
  l.theme = std::move(t.theme.theme);
  l.hud_scripts = std::move(t.hud_scripts.scripts);
  l.sound_bindings = std::move(t.sound_bindings.bindings);
  l.cloud_deck = std::move(t.cloud_deck.layer);
  return l;
}

std::optional<ostrel_core::session::UnsendableTable> oversized_sky(
    std::span<const ostrel_core::script::media::Sky> skies) {
  for (const auto& sky : skies) {
    // The size follows from the number of keyframes alone, so nothing is encoded here. A table of
    // exactly the limit still fits.
    const std::size_t bytes = ostrel_core::proto::sky_table_bytes(sky.keyframes.size());
    if (bytes <= ostrel_core::proto::kMaxMessageBytes) continue;
    const std::string domain = sky.domain ? fmt::format("domain `{}`", *sky.domain) : "every domain";
    return ostrel_core::session::UnsendableTable{
        "sky", bytes,
        fmt::format("mod `{}` registers a sky of {} keyframes for {}; at most {} fit", sky.mod_id,
                    sky.keyframes.size(), domain, ostrel_core::proto::max_sky_keyframes())};
  }
  return std::nullopt;
}

std::expected<std::vector<ostrel_core::proto::Frame>, ostrel_core::session::UnsendableTable> login_frames(
    const transport::endpoint::LoginTables& tables, const skies::SkyBook& book, std::uint64_t world_seed,
    std::uint64_t mod_set) {
  const auto sky = transport::endpoint::Skies::login_sky(book, world_seed);
  auto frames = ostrel_core::session::encode_login_tables(tables, sky, mod_set);
  // The check works on the encoded frames; the tables and the sky go along with them.
  if (auto over = ostrel_core::session::unsendable_login_table(frames, tables, sky)) {
    return std::unexpected(std::move(*over));
  }
  return frames;
}

std::optional<ostrel_core::session::UnsendableTable> unsendable_before_world(
    const ContentTables& tables, std::vector<ostrel_core::proto::ModEntry> mods,
    const ostrel_core::fluid::Fluids& fluids, std::span<const ostrel_core::script::media::Sky> skies,
    const skies::SkyBook& book) {
  // The login frames below carry a single sky, so the others are covered only by this check.
  if (auto over = oversized_sky(skies)) return over;
  const auto map = ostrel_core::persist::idmap::MaterialMap::identity_map();
  // Hashed before the next statement moves the list away.
  const std::uint64_t mod_set = mod_set_hash(mods);
  const auto login = login_tables(tables, std::move(mods), fluid_defs(fluids, map));
  auto frames = login_frames(login, book, 0, mod_set);
  // On success the frames are dropped: only whether they fit matters here.
  if (!frames) return std::move(frames.error());
  return std::nullopt;
}

}  // namespace ostrel_server::handle
