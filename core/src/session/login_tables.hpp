#pragma once
// The 15 messages a verified login receives, encoded once at start and copied to every login,
// and the check that every client can take each: a table carries a mod's registrations whole, so
// a mod registering without bound would make every login fail at the frame writer, and one text a
// client cannot decode (bytes that are not UTF-8) would make every login fail at the client.
// Whoever builds the tables (the start, the mod check) refuses them up front, naming the table and
// the mod that gives it most, or the first entry a client cannot read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/frame.hpp"
#include "proto/server.hpp"
#include "session/content_tables.hpp"

namespace ostrel_core::session {

// A login table a client cannot take: over the message limit, or one it cannot decode.
struct UnsendableTable {
  std::string table;        // as SessionContext names it: "sounds", "sound_bindings", "sky"
  std::size_t bytes = 0;    // its encoded message
  std::string contributor;  // "mod `m` gives 40000 of the 40000 entries (1520000 bytes)"
  std::string unreadable;   // why a client's decoder refuses it; empty when it is too large
  // "the `{}` table is {} bytes, over the 1048576-byte message limit: {}", or "a client cannot
  // read the `{}` table ({}): {}" with the decoder's refusal and the entry's mod.
  std::string message() const;
  friend bool operator==(const UnsendableTable&, const UnsendableTable&) = default;
};

// ModList, MaterialTable, ToolTable, FluidTable, SkyTable, ActionTable, SoundTable,
// HudScriptTable, SoundBindingTable, FontTable, SettingTable, PictureTable, SetTheme, CloudDeck,
// ModelTable, in that order. Encoders never refuse: a table over the limit is held as it is.
std::vector<proto::Frame> encode_login_tables(const ContentTables& t, const proto::server::SkyTable& sky,
                                              std::uint64_t mod_set);

// The first of `frames` (as encode_login_tables made them from `t` and `sky`) over the message
// limit, with the mod that gives it the most bytes, or, when all fit, the first that the client's
// own decoder refuses, with the mod of its first entry that does not decode alone; none when a
// client can read them all.
std::optional<UnsendableTable> unsendable_login_table(std::span<const proto::Frame> frames,
                                                      const ContentTables& t,
                                                      const proto::server::SkyTable& sky);

}  // namespace ostrel_core::session
