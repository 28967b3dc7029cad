/*
 * Encodes the content tables into one frame per login message and finds the first frame a client
 * could not take. A frame's position is the sole link back to its table, so the order of encoding
 * and the switch in `named` must agree. The check tests the size of all frames first, then decodes
 * each one. Only after a frame fails are its entries walked again, one by one, to find the mod to
 * blame.
 */
#include "session/login_tables.hpp"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "proto/codec.hpp"
#include "proto/protocol_error.hpp"
#include "proto/server_message.hpp"

namespace ostrel_core::session {

namespace sm = proto::server;

namespace {

// The mod an entry belongs to: its `mod_id`, or the namespace of its qualified name.
std::string_view name_space(std::string_view qualified) { return qualified.substr(0, qualified.find(':')); }
std::string_view mod_of(const proto::ModEntry& e) { return e.id; }
// The owner is the text before the first colon: "farm:soil" gives "farm". A name without a colon
// counts as a whole, since `find` then gives npos and `substr` takes everything.
std::string_view mod_of(const proto::MaterialDef& e) { return name_space(e.name); }
std::string_view mod_of(const proto::ToolDef& e) { return name_space(e.id); }
std::string_view mod_of(const proto::FluidDef& e) { return name_space(e.name); }
std::string_view mod_of(const proto::ActionDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::SettingDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::SoundDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::HudScriptDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::SoundBinding& e) { return e.mod_id; }
std::string_view mod_of(const proto::PictureDef& e) { return e.mod_id; }
std::string_view mod_of(const proto::ModelDef& e) { return e.mod_id; }

// The mod whose entries take the most bytes (the first in byte order among equals).
template <class T>
std::string largest_contributor(std::span<const T> entries) {
  struct Share {
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  // The keys are views into the entries, which outlive this map. Its byte order is what settles
  // ties below.
  std::map<std::string_view, Share, std::less<>> by_mod;
  for (const auto& e : entries) {
    Share& s = by_mod[mod_of(e)];
    ++s.entries;
    // Each entry is encoded on its own, so the sum covers entries only and not what the message
    // holds besides them, such as the mod set number in the mod list.
    s.bytes += proto::encode(e).size();
  }
  auto best = by_mod.begin();
  for (auto it = by_mod.begin(); it != by_mod.end(); ++it) {
    // Strictly greater, so among mods with equal bytes the earliest in map order stays.
    if (it->second.bytes > best->second.bytes) best = it;
  }
  // An empty table leaves `best` at the end; the loop above then never ran, so it was not
  // dereferenced.
  if (best == by_mod.end()) return "no entries";
  return fmt::format("mod `{}` gives {} of the {} entries ({} bytes)", best->first, best->second.entries,
                     entries.size(), best->second.bytes);
}

// The mod of the first entry a client's decoder refuses on its own.
template <class T>
std::string first_unreadable(std::span<const T> entries) {
  for (const auto& e : entries) {
    // A round trip through the encoder and the exact decoder shows whether this entry fails
    // without its neighbours.
    if (!proto::decode_exact<T>(proto::encode(e))) {
      // The mod id may itself be the text that is not UTF-8, so it is made printable before it
      // goes into the message.
      return fmt::format("mod `{}` gives an entry a client cannot decode", text::lossy_utf8(mod_of(e)));
    }
  }
  // The frame was refused though its entries all decode alone, so the cause lies in the message as
  // a whole.
  return "no entry alone is at fault";
}

// The table of frame `i` as UnsendableTable names it, with what `entries_at_fault` says of it.
template <class Say>
UnsendableTable named(std::size_t i, std::size_t bytes, const ContentTables& t, const sm::SkyTable& sky,
                      Say entries_at_fault) {
  // Leaves `unreadable` empty, which marks the table as too large; the decode check fills it in
  // afterwards.
  auto table = [&](std::string name, std::string contributor) {
    return UnsendableTable{std::move(name), bytes, std::move(contributor), {}};
  };
  // The numbers are the positions in which `encode_login_tables` pushes its frames. A message
  // added or moved there needs the same change here, or the wrong table gets the blame.
  switch (i) {
    case 0:
      return table("mods", entries_at_fault(std::span<const proto::ModEntry>(t.mods)));
    case 1:
      return table("materials", entries_at_fault(std::span<const proto::MaterialDef>(t.materials)));
    case 2:
      return table("tools", entries_at_fault(std::span<const proto::ToolDef>(t.tools)));
    case 3:
      return table("fluids", entries_at_fault(std::span<const proto::FluidDef>(t.fluids)));
    case 4:
      // The sky is not a list of entries by mod, so `entries_at_fault` is not asked and the
      // keyframe count stands in its place.
      return table("sky", fmt::format("the overworld's sky of {} keyframes", sky.frames.size()));
    case 5:
      return table("actions", entries_at_fault(std::span<const proto::ActionDef>(t.actions)));
    case 6:
      return table("sounds", entries_at_fault(std::span<const proto::SoundDef>(t.sounds)));
    case 7:
      return table("hud_scripts", entries_at_fault(std::span<const proto::HudScriptDef>(t.hud_scripts)));
    case 8:
      return table("sound_bindings",
                   entries_at_fault(std::span<const proto::SoundBinding>(t.sound_bindings)));
    case 9:
      return table("fonts", entries_at_fault(std::span<const proto::PictureDef>(t.fonts)));
    case 10:
      return table("settings", entries_at_fault(std::span<const proto::SettingDef>(t.settings)));
    case 11:
      return table("pictures", entries_at_fault(std::span<const proto::PictureDef>(t.pictures)));
    case 12:
      // The theme is optional; without one the mod id prints as empty instead of reading through
      // an empty optional.
      return table("theme", fmt::format("the theme of mod `{}`", t.theme ? t.theme->mod_id : ""));
    case 13:
      return table("clouds", "the cloud deck");
    // Takes position 14, the models, and also whatever index lies beyond it.
    default:
      return table("models", entries_at_fault(std::span<const proto::ModelDef>(t.models)));
  }
}

// A function object, because `named` calls its one `Say` argument with spans of different entry
// types, which a plain function pointer could not accept.
struct Largest {
  template <class T>
  std::string operator()(std::span<const T> entries) const {
    return largest_contributor<T>(entries);
  }
};
struct Unreadable {
  template <class T>
  std::string operator()(std::span<const T> entries) const {
    return first_unreadable<T>(entries);
  }
};

}  // namespace

std::string UnsendableTable::message() const {
  // `unreadable` alone decides between the two texts; the byte count appears only in the size
  // message.
  if (!unreadable.empty()) {
    return fmt::format("a client cannot read the `{}` table ({}): {}", table, unreadable, contributor);
  }
  return fmt::format("the `{}` table is {} bytes, over the {}-byte message limit: {}", table, bytes,
                     proto::kMaxMessageBytes, contributor);
}

std::vector<proto::Frame> encode_login_tables(const ContentTables& t, const sm::SkyTable& sky,
                                              std::uint64_t mod_set) {
  using proto::encode;
  std::vector<proto::Frame> out;
  // One place for each push below.
  out.reserve(15);
  out.push_back(encode(sm::ModList{t.mods, mod_set}));
  out.push_back(encode(sm::MaterialTable{t.materials}));
  out.push_back(encode(sm::ToolTable{t.tools}));
  out.push_back(encode(sm::FluidTable{t.fluids}));
  // The sky arrives as a finished message, so it is encoded directly and not wrapped.
  out.push_back(encode(sky));
  out.push_back(encode(sm::ActionTable{t.actions}));
  out.push_back(encode(sm::SoundTable{t.sounds}));
  out.push_back(encode(sm::HudScriptTable{t.hud_scripts}));
  out.push_back(encode(sm::SoundBindingTable{t.sound_bindings}));
  out.push_back(encode(sm::FontTable{t.fonts}));
  out.push_back(encode(sm::SettingTable{t.settings}));
  out.push_back(encode(sm::PictureTable{t.pictures}));
  out.push_back(encode(sm::SetTheme{t.theme}));
  out.push_back(encode(sm::CloudDeck{t.cloud_deck}));
  out.push_back(encode(sm::ModelTable{t.models}));
  return out;
}

std::optional<UnsendableTable> unsendable_login_table(std::span<const proto::Frame> frames,
                                                      const ContentTables& t, const sm::SkyTable& sky) {
  // Sizes are checked over all frames before any is decoded, so an oversized frame 9 is reported
  // ahead of an undecodable frame 2. A frame of exactly the limit passes.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() > proto::kMaxMessageBytes) return named(i, frames[i].size(), t, sky, Largest{});
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // What a client does with the frame: read it with its own decoder.
    auto read = proto::decode_server(frames[i]);
    if (read) continue;
    UnsendableTable out = named(i, frames[i].size(), t, sky, Unreadable{});
    const auto& e = read.error();
    // The decode code is consulted only once the kind is known to be Malformed.
    const bool utf8 =
        e.kind() == proto::ProtocolErrorKind::Malformed && e.decode_code() == proto::DecodeCode::BadUtf8;
    out.unreadable = utf8 ? "a text is not valid UTF-8" : e.message();
    return out;
  }
  return std::nullopt;
}

}  // namespace ostrel_core::session
