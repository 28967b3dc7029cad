#pragma once
// The tables that go whole to clients, checked against the message limit where they are made:
// the login tables, encoded once for every login, and each registered sky, which a player
// receives as its domain's SkyTable. A table over the limit stops the start (and fails the mod
// check) with the sentence of session::UnsendableTable, naming the table and the mod that gives
// it most.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "fluid/fluid.hpp"
#include "hub/login.hpp"
#include "hub/sky_book.hpp"
#include "proto/frame.hpp"
#include "proto/records/content.hpp"
#include "script/api/media.hpp"
#include "session/login_tables.hpp"
#include "start/tables.hpp"

namespace ostrel_server::handle {

// The login tables from the table stage's records, the mod list and the client fluid table.
transport::endpoint::LoginTables login_tables(ContentTables t, std::vector<ostrel_core::proto::ModEntry> mods,
                                              std::vector<ostrel_core::proto::FluidDef> fluids);

// The first registered sky whose SkyTable cannot fit one message, whatever the domain's place
// among the stars; none when every one fits.
std::optional<ostrel_core::session::UnsendableTable> oversized_sky(
    std::span<const ostrel_core::script::media::Sky> skies);

// The first table a client is sent whole that cannot fit one message, sized before any world is
// opened: `tables` built with the identity map (as a new world numbers its materials), the
// fluids' table under it, the overworld's sky from `book` at seed 0, and every sky wherever it
// sits. What the mod check sizes, and what the start sizes before it makes or opens the world.
// Logs nothing.
std::optional<ostrel_core::session::UnsendableTable> unsendable_before_world(
    const ContentTables& tables, std::vector<ostrel_core::proto::ModEntry> mods,
    const ostrel_core::fluid::Fluids& fluids, std::span<const ostrel_core::script::media::Sky> skies,
    const skies::SkyBook& book);

// The 15 login messages, with the overworld's sky from `book` at the place of `world_seed`, or
// the first of them over the message limit.
std::expected<std::vector<ostrel_core::proto::Frame>, ostrel_core::session::UnsendableTable> login_frames(
    const transport::endpoint::LoginTables& tables, const skies::SkyBook& book, std::uint64_t world_seed,
    std::uint64_t mod_set);

}  // namespace ostrel_server::handle
