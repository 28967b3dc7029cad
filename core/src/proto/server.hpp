/*
 * Defines the payload of each message a server can send, as plain structs that list their fields
 * for the codec. The sending code fills a struct and calls its encode() overload, which writes the
 * message's index and then the fields into a Frame. The index comes from the
 * OSTREL_SERVER_MESSAGES list and not from where a struct stands here, so moving a struct is
 * harmless while reordering the list changes the protocol. The structs check nothing themselves:
 * limits noted beside a field are for the code that fills it to keep.
 */
#pragma once
// The messages the server tells a client, one per frame. On the wire: the message's index as a
// varint, then its fields in declaration order (proto/codec.hpp). Golden bytes:
//   Disconnect VersionMismatch(90, 89)  -> 0A 00 5A 59
//   ViewDistanceLimit(8, 12)            -> 15 08 0C
//   SetTheme none                       -> 30 00
//   ChatLine no sender, "hi"            -> 09 00 02 68 69
//
// A message is encoded where it is made, by its own encode() overload, into a Frame
// (proto/frame.hpp); nothing carries the messages around as one variant. ServerMessage, the
// variant of all 58, is for reading them back (proto/server_message.hpp). The list and the
// encoder declarations are in proto/server_encoders.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "presentation/atmosphere.hpp"
#include "presentation/hud/state.hpp"
#include "presentation/lightning.hpp"
#include "presentation/particle.hpp"
#include "presentation/ui/tree.hpp"
#include "proto/frame.hpp"
#include "proto/message_list.hpp"
#include "proto/records/common.hpp"
#include "proto/records/content.hpp"
#include "proto/records/edit.hpp"
#include "proto/records/entity.hpp"
#include "proto/records/sky.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_core::proto {

using PlayerId = std::array<std::uint8_t, 32>;  // a PlayerUuid's bytes
using Vec3d = std::array<double, 3>;

// The reason inside a Disconnect.
namespace disconnect {
// First in DisconnectReason, so a default-constructed Disconnect holds this reason, with server 90
// and client 0.
struct VersionMismatch {
  std::uint32_t server = kProtocolVersion;
  std::uint32_t client = 0;
  static constexpr auto fields() { return std::tuple{&VersionMismatch::server, &VersionMismatch::client}; }
  friend bool operator==(const VersionMismatch&, const VersionMismatch&) = default;
};
struct Refused {
  std::string text;
  static constexpr auto fields() { return std::tuple{&Refused::text}; }
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct NameTaken {
  std::string name;  // the display name asked for
  static constexpr auto fields() { return std::tuple{&NameTaken::name}; }
  friend bool operator==(const NameTaken&, const NameTaken&) = default;
};
// Has no fields, so the reason's own index, 3, is all that follows the message index: 0A 03.
struct NotAllowed {
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
};
// A limit of 20 gives 0A 04 14: the message, alternative 4, then the varint.
struct ServerFull {
  std::uint32_t limit = 0;
  static constexpr auto fields() { return std::tuple{&ServerFull::limit}; }
  friend bool operator==(const ServerFull&, const ServerFull&) = default;
};
struct ProtocolViolation {
  std::string text;
  static constexpr auto fields() { return std::tuple{&ProtocolViolation::text}; }
  friend bool operator==(const ProtocolViolation&, const ProtocolViolation&) = default;
};
// Kicked{"hi"} gives 0A 06 02 68 69. It has the same shape as Refused and ProtocolViolation, so
// only the alternative's index tells the three apart.
struct Kicked {
  std::string text;
  static constexpr auto fields() { return std::tuple{&Kicked::text}; }
  friend bool operator==(const Kicked&, const Kicked&) = default;
};
// Keeps alternative 7 occupied. Removing it would hand that index to whatever is appended to the
// variant next.
struct Reserved7 {  // never sent; read so that the index stays taken
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Reserved7&, const Reserved7&) = default;
};
}  // namespace disconnect
using DisconnectReason =
    std::variant<disconnect::VersionMismatch, disconnect::Refused, disconnect::NameTaken,
                 disconnect::NotAllowed, disconnect::ServerFull, disconnect::ProtocolViolation,
                 disconnect::Kicked, disconnect::Reserved7>;

namespace server {
struct ServerHello {
  // Filled in by default, so the sender normally sets only the fingerprint.
  std::uint32_t protocol = kProtocolVersion;
  Hash fingerprint{};  // the server certificate's
  static constexpr auto fields() { return std::tuple{&ServerHello::protocol, &ServerHello::fingerprint}; }
  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};
struct AuthChallenge {
  std::array<std::uint8_t, 32> nonce{};
  static constexpr auto fields() { return std::tuple{&AuthChallenge::nonce}; }
  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};
struct ModList {
  std::vector<ModEntry> mods;
  // The first hash byte is the lowest: 01 02 followed by six zero bytes gives 0x0201, which is
  // 513.
  std::uint64_t set_hash = 0;  // first 8 bytes, little-endian, of the mod-set hash
  static constexpr auto fields() { return std::tuple{&ModList::mods, &ModList::set_hash}; }
  friend bool operator==(const ModList&, const ModList&) = default;
};
// The offset and total count bytes of the file, while the data is compressed. The next slice's
// offset therefore cannot be found by adding data.size(); the decompressed length is needed.
struct ContentSlice {
  Hash hash{};
  std::uint64_t offset = 0;        // the slice's start within the file
  std::uint64_t total = 0;         // the file's length in bytes
  std::vector<std::uint8_t> data;  // zstd-compressed slice
  static constexpr auto fields() {
    return std::tuple{&ContentSlice::hash, &ContentSlice::offset, &ContentSlice::total, &ContentSlice::data};
  }
  friend bool operator==(const ContentSlice&, const ContentSlice&) = default;
};
struct JoinAccepted {
  // PlayerId and Hash are aliases of the same array type, so the compiler accepts one in place of
  // the other.
  PlayerId player{};
  BlockPos spawn;
  std::uint64_t tick = 0;
  bool op = false;  // the player is an operator
  std::uint64_t seed = 0;
  static constexpr auto fields() {
    return std::tuple{&JoinAccepted::player, &JoinAccepted::spawn, &JoinAccepted::tick, &JoinAccepted::op,
                      &JoinAccepted::seed};
  }
  friend bool operator==(const JoinAccepted&, const JoinAccepted&) = default;
};
struct ChunkData {
  ChunkPos pos;
  std::vector<std::uint8_t> data;  // chunk blob
  // Set explicitly because a zeroed Rgb would be black; a sender that leaves the tint alone sends
  // 128 for each channel.
  Rgb tint{128, 128, 128};
  std::optional<ChunkFog> fog;
  static constexpr auto fields() {
    return std::tuple{&ChunkData::pos, &ChunkData::data, &ChunkData::tint, &ChunkData::fog};
  }
  friend bool operator==(const ChunkData&, const ChunkData&) = default;
};
struct ChunkUnload {
  ChunkPos pos;
  static constexpr auto fields() { return std::tuple{&ChunkUnload::pos}; }
  friend bool operator==(const ChunkUnload&, const ChunkUnload&) = default;
};
// The edit brings its own variant index. Setting (0, -1, 0) to material 7 with no player gives 00
// 00 01 00 07 00 after the message index, the last byte being the absent player.
struct BlockEdit {
  Edit edit;
  std::optional<PlayerId> player;
  static constexpr auto fields() { return std::tuple{&BlockEdit::edit, &BlockEdit::player}; }
  friend bool operator==(const BlockEdit&, const BlockEdit&) = default;
};
struct Blob {  // never sent by this server; the index keeps this shape
  std::uint64_t tag = 0;
  std::vector<std::uint8_t> data;
  static constexpr auto fields() { return std::tuple{&Blob::tag, &Blob::data}; }
  friend bool operator==(const Blob&, const Blob&) = default;
};
struct ChatLine {
  // A present sender adds 32 bytes to its presence byte: "hi" takes 5 bytes without one and 37
  // with one.
  std::optional<PlayerId> sender;
  std::string text;
  static constexpr auto fields() { return std::tuple{&ChatLine::sender, &ChatLine::text}; }
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};
struct Disconnect {
  DisconnectReason reason;
  static constexpr auto fields() { return std::tuple{&Disconnect::reason}; }
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Inventory {
  // These slots are not optional, unlike those of ContainerView. A default StackDef here takes
  // five 00 bytes, where an absent slot there takes one.
  std::vector<StackDef> slots;
  static constexpr auto fields() { return std::tuple{&Inventory::slots}; }
  friend bool operator==(const Inventory&, const Inventory&) = default;
};
struct MaterialTable {
  std::vector<MaterialDef> materials;
  static constexpr auto fields() { return std::tuple{&MaterialTable::materials}; }
  friend bool operator==(const MaterialTable&, const MaterialTable&) = default;
};
struct PlayerState {
  // Ties the state to the client's input stream: inputs numbered after this one are not yet
  // reflected in the position and velocity below.
  std::uint64_t sequence = 0;  // the last input the body took
  // The position is relative to this chunk, so both must be read together. The split keeps float
  // precision the same however far the chunk is from the origin.
  ChunkPos chunk;
  Vec3f position{};  // cells within the chunk
  Vec3f velocity{};
  std::uint8_t on_ground = 0;  // 0 or 1
  std::uint8_t body_flag = 0;  // the body's second flag, 0 or 1
  // Present only while the player rides. The mount has its own chunk, position and velocity
  // inside, separate from the body's fields above.
  std::optional<Riding> riding;
  static constexpr auto fields() {
    return std::tuple{&PlayerState::sequence, &PlayerState::chunk,     &PlayerState::position,
                      &PlayerState::velocity, &PlayerState::on_ground, &PlayerState::body_flag,
                      &PlayerState::riding};
  }
  friend bool operator==(const PlayerState&, const PlayerState&) = default;
};
struct DigProgress {
  // Names a single cell of a block, not the block, so progress belongs to that cell position.
  SubNodePos target;
  float progress = 0.0f;
  static constexpr auto fields() { return std::tuple{&DigProgress::target, &DigProgress::progress}; }
  friend bool operator==(const DigProgress&, const DigProgress&) = default;
};
struct ToolTable {
  std::vector<ToolDef> tools;
  static constexpr auto fields() { return std::tuple{&ToolTable::tools}; }
  friend bool operator==(const ToolTable&, const ToolTable&) = default;
};
struct ChunkLight {
  ChunkPos pos;
  std::vector<std::uint8_t> light;
  static constexpr auto fields() { return std::tuple{&ChunkLight::pos, &ChunkLight::light}; }
  friend bool operator==(const ChunkLight&, const ChunkLight&) = default;
};
// server.cpp builds this struct with positional braces to measure its largest header, so member
// order matters there. A new field of variable width must get its widest value in
// sky_table_bytes(), or max_sky_keyframes() would allow too many frames.
struct SkyTable {
  std::uint32_t day_length_ticks = 0;
  // Each frame is 76 bytes. With the widest header of 48 bytes and a one-byte count, ten frames
  // come to 48 + 1 + 760 = 809.
  std::vector<SkyFrame> frames;
  // Signed and written as zigzag varints, so each coordinate takes from one to ten bytes.
  std::array<std::int64_t, 3> position{};  // the domain's position among the stars
  Vec3f fog{};                             // cave fog colour
  static constexpr auto fields() {
    return std::tuple{&SkyTable::day_length_ticks, &SkyTable::frames, &SkyTable::position, &SkyTable::fog};
  }
  friend bool operator==(const SkyTable&, const SkyTable&) = default;
};
struct TimeOfDay {
  float fraction = 0.0f;
  static constexpr auto fields() { return std::tuple{&TimeOfDay::fraction}; }
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};
struct ChunkFluid {
  ChunkPos pos;
  std::vector<std::uint8_t> fluid;
  static constexpr auto fields() { return std::tuple{&ChunkFluid::pos, &ChunkFluid::fluid}; }
  friend bool operator==(const ChunkFluid&, const ChunkFluid&) = default;
};
struct FluidTable {
  std::vector<FluidDef> fluids;
  static constexpr auto fields() { return std::tuple{&FluidTable::fluids}; }
  friend bool operator==(const FluidTable&, const FluidTable&) = default;
};
// Both members have the same type, so swapping them compiles; horizontal comes first.
struct ViewDistanceLimit {
  std::uint8_t horizontal = 0;
  std::uint8_t vertical = 0;
  static constexpr auto fields() {
    return std::tuple{&ViewDistanceLimit::horizontal, &ViewDistanceLimit::vertical};
  }
  friend bool operator==(const ViewDistanceLimit&, const ViewDistanceLimit&) = default;
};
struct EntitySpawn {
  std::vector<EntityDef> entities;
  static constexpr auto fields() { return std::tuple{&EntitySpawn::entities}; }
  friend bool operator==(const EntitySpawn&, const EntitySpawn&) = default;
};
struct EntityDespawn {
  std::vector<std::uint64_t> ids;
  static constexpr auto fields() { return std::tuple{&EntityDespawn::ids}; }
  friend bool operator==(const EntityDespawn&, const EntityDespawn&) = default;
};
// One tick covers the whole batch. A delta has no model, collider, item, hands or name tag, so
// this message cannot change those; hands have EntityHandsChanged.
struct EntityMoves {
  std::uint64_t tick = 0;
  std::vector<EntityDelta> moves;
  static constexpr auto fields() { return std::tuple{&EntityMoves::tick, &EntityMoves::moves}; }
  friend bool operator==(const EntityMoves&, const EntityMoves&) = default;
};
struct ActionTable {
  std::vector<ActionDef> actions;
  static constexpr auto fields() { return std::tuple{&ActionTable::actions}; }
  friend bool operator==(const ActionTable&, const ActionTable&) = default;
};
struct SoundTable {
  std::vector<SoundDef> sounds;
  static constexpr auto fields() { return std::tuple{&SoundTable::sounds}; }
  friend bool operator==(const SoundTable&, const SoundTable&) = default;
};
struct PlaySound {
  std::string sound;
  // In blocks and double precision, unlike the positions of players and entities, which are floats
  // in cells relative to a chunk.
  Vec3d position{};  // blocks
  float radius = 0.0f;
  float gain = 1.0f;
  // An optional rather than a reserved number, so an id of 0 is not confused with following
  // nothing.
  std::optional<std::uint64_t> entity;  // followed entity
  static constexpr auto fields() {
    return std::tuple{&PlaySound::sound, &PlaySound::position, &PlaySound::radius, &PlaySound::gain,
                      &PlaySound::entity};
  }
  friend bool operator==(const PlaySound&, const PlaySound&) = default;
};
// Has the same fields as UpdateDialog, so only the message index tells opening from updating. A
// field added to one does not reach the other.
struct ShowDialog {
  std::string form;
  ui::tree::Tree tree;
  std::uint8_t compact = 0;  // 0 or 1
  static constexpr auto fields() {
    return std::tuple{&ShowDialog::form, &ShowDialog::tree, &ShowDialog::compact};
  }
  friend bool operator==(const ShowDialog&, const ShowDialog&) = default;
};
struct UpdateDialog {
  std::string form;
  ui::tree::Tree tree;
  std::uint8_t compact = 0;
  static constexpr auto fields() {
    return std::tuple{&UpdateDialog::form, &UpdateDialog::tree, &UpdateDialog::compact};
  }
  friend bool operator==(const UpdateDialog&, const UpdateDialog&) = default;
};
struct CloseDialog {
  // The same kind of key that ShowDialog and UpdateDialog carry; no tree is needed to close.
  std::string form;
  static constexpr auto fields() { return std::tuple{&CloseDialog::form}; }
  friend bool operator==(const CloseDialog&, const CloseDialog&) = default;
};
struct ContainerView {
  std::string view;
  // Position in the list is the slot number that a Clicked event reports, so empty slots must stay
  // in. A stack of 5 of material 12 between two empty slots gives 03 00 01 0C 05 00 00 00 00.
  std::vector<std::optional<StackDef>> slots;  // absent for an empty slot
  std::optional<StackDef> held;                // on the player's cursor
  static constexpr auto fields() {
    return std::tuple{&ContainerView::view, &ContainerView::slots, &ContainerView::held};
  }
  friend bool operator==(const ContainerView&, const ContainerView&) = default;
};
struct HudScriptTable {
  std::vector<HudScriptDef> scripts;
  static constexpr auto fields() { return std::tuple{&HudScriptTable::scripts}; }
  friend bool operator==(const HudScriptTable&, const HudScriptTable&) = default;
};
struct SoundBindingTable {
  std::vector<SoundBinding> bindings;
  static constexpr auto fields() { return std::tuple{&SoundBindingTable::bindings}; }
  friend bool operator==(const SoundBindingTable&, const SoundBindingTable&) = default;
};
struct StartSoundLoop {
  // Identifies this running loop and is what StopSoundLoop refers to. It is separate from `sound`,
  // so two loops can play the same sound.
  std::string id;  // the loop's id
  std::string sound;
  Vec3d position{};
  float radius = 0.0f;
  float gain = 1.0f;
  // The position and radius are written even when this is 1, because the field list is fixed.
  std::uint8_t everywhere = 0;  // 0 or 1
  std::uint32_t fade_ticks = 0;
  static constexpr auto fields() {
    return std::tuple{&StartSoundLoop::id,        &StartSoundLoop::sound, &StartSoundLoop::position,
                      &StartSoundLoop::radius,    &StartSoundLoop::gain,  &StartSoundLoop::everywhere,
                      &StartSoundLoop::fade_ticks};
  }
  friend bool operator==(const StartSoundLoop&, const StartSoundLoop&) = default;
};
struct StopSoundLoop {
  std::string id;
  // In ticks, like the fade in StartSoundLoop, and defaults to 0.
  std::uint32_t fade_ticks = 0;
  static constexpr auto fields() { return std::tuple{&StopSoundLoop::id, &StopSoundLoop::fade_ticks}; }
  friend bool operator==(const StopSoundLoop&, const StopSoundLoop&) = default;
};
// Each entry carries both hands in full, not just the one that changed. A hand left absent is
// therefore sent as empty, so fill in the unchanged hand too.
struct EntityHandsChanged {
  std::vector<EntityHands> hands;
  static constexpr auto fields() { return std::tuple{&EntityHandsChanged::hands}; }
  friend bool operator==(const EntityHandsChanged&, const EntityHandsChanged&) = default;
};
struct HudValues {
  std::string slot;  // the id of the mod that set them
  // A list of pairs and not a map: order is kept and counts in operator==, and the type does not
  // stop a name from appearing twice.
  std::vector<std::pair<std::string, hud::state::Value>> values;
  static constexpr auto fields() { return std::tuple{&HudValues::slot, &HudValues::values}; }
  friend bool operator==(const HudValues&, const HudValues&) = default;
};
struct EnterDomain {
  std::string domain;
  static constexpr auto fields() { return std::tuple{&EnterDomain::domain}; }
  friend bool operator==(const EnterDomain&, const EnterDomain&) = default;
};
struct ChunkSummary {
  ChunkPos pos;
  std::vector<std::uint8_t> summary;
  static constexpr auto fields() { return std::tuple{&ChunkSummary::pos, &ChunkSummary::summary}; }
  friend bool operator==(const ChunkSummary&, const ChunkSummary&) = default;
};
struct SlotSelected {
  std::uint16_t slot = 0;
  static constexpr auto fields() { return std::tuple{&SlotSelected::slot}; }
  friend bool operator==(const SlotSelected&, const SlotSelected&) = default;
};
struct FontTable {
  std::vector<FontDef> fonts;
  static constexpr auto fields() { return std::tuple{&FontTable::fonts}; }
  friend bool operator==(const FontTable&, const FontTable&) = default;
};
struct SettingTable {
  std::vector<SettingDef> settings;
  static constexpr auto fields() { return std::tuple{&SettingTable::settings}; }
  friend bool operator==(const SettingTable&, const SettingTable&) = default;
};
// The vector does not enforce this, so the sender has to split larger batches: 150 bursts need
// three messages of 64, 64 and 22.
inline constexpr std::size_t kMaxBurstsPerMessage = 64;
struct Particles {
  std::vector<particle::Burst> bursts;  // at most kMaxBurstsPerMessage
  static constexpr auto fields() { return std::tuple{&Particles::bursts}; }
  friend bool operator==(const Particles&, const Particles&) = default;
};
struct SetSkyModifier {
  // An absent modifier is still a message, its body being the single byte 00, so "none" can be
  // told to the client. The other optional-only messages here work the same way.
  std::optional<atmosphere::SkyModifier> modifier;
  static constexpr auto fields() { return std::tuple{&SetSkyModifier::modifier}; }
  friend bool operator==(const SetSkyModifier&, const SetSkyModifier&) = default;
};
struct SkyFlash {
  // Not optional, unlike the Set messages around it: a flash is an event, so there is no "none" to
  // send.
  atmosphere::Flash flash;
  static constexpr auto fields() { return std::tuple{&SkyFlash::flash}; }
  friend bool operator==(const SkyFlash&, const SkyFlash&) = default;
};
struct SetPrecipitation {
  std::optional<atmosphere::Precipitation> precipitation;
  static constexpr auto fields() { return std::tuple{&SetPrecipitation::precipitation}; }
  friend bool operator==(const SetPrecipitation&, const SetPrecipitation&) = default;
};
struct PictureTable {
  std::vector<PictureDef> pictures;
  static constexpr auto fields() { return std::tuple{&PictureTable::pictures}; }
  friend bool operator==(const PictureTable&, const PictureTable&) = default;
};
struct SetTheme {
  // A theme with nothing set differs from no theme: the first sends 01 and the record with its mod
  // id, the second only 00.
  std::optional<ThemeDef> theme;
  static constexpr auto fields() { return std::tuple{&SetTheme::theme}; }
  friend bool operator==(const SetTheme&, const SetTheme&) = default;
};
struct CloudDeck {
  std::optional<atmosphere::CloudLayer> layer;
  static constexpr auto fields() { return std::tuple{&CloudDeck::layer}; }
  friend bool operator==(const CloudDeck&, const CloudDeck&) = default;
};
struct SetClouds {
  std::optional<atmosphere::Clouds> clouds;
  static constexpr auto fields() { return std::tuple{&SetClouds::clouds}; }
  friend bool operator==(const SetClouds&, const SetClouds&) = default;
};
struct ModelTable {
  std::vector<ModelDef> models;
  static constexpr auto fields() { return std::tuple{&ModelTable::models}; }
  friend bool operator==(const ModelTable&, const ModelTable&) = default;
};
struct Abilities {
  // The whole record goes out each time, so a sender changing one ability must fill in the others,
  // or their defaults are sent.
  AbilitiesDef abilities;
  static constexpr auto fields() { return std::tuple{&Abilities::abilities}; }
  friend bool operator==(const Abilities&, const Abilities&) = default;
};
struct SetCloudMap {
  std::optional<atmosphere::CloudMap> map;
  static constexpr auto fields() { return std::tuple{&SetCloudMap::map}; }
  friend bool operator==(const SetCloudMap&, const SetCloudMap&) = default;
};
struct ShowBadge {
  particle::Badge badge;
  static constexpr auto fields() { return std::tuple{&ShowBadge::badge}; }
  friend bool operator==(const ShowBadge&, const ShowBadge&) = default;
};
struct LightningStrike {
  lightning::Lightning bolt;
  static constexpr auto fields() { return std::tuple{&LightningStrike::bolt}; }
  friend bool operator==(const LightningStrike&, const LightningStrike&) = default;
};
struct SetRainbow {
  std::optional<atmosphere::Rainbow> rainbow;
  static constexpr auto fields() { return std::tuple{&SetRainbow::rainbow}; }
  friend bool operator==(const SetRainbow&, const SetRainbow&) = default;
};
struct SetHover {
  // Keyed by material id but kept as a list, so order counts in comparisons and repeated ids are
  // possible.
  std::vector<std::pair<std::uint16_t, std::string>> lines;  // world material id, line
  static constexpr auto fields() { return std::tuple{&SetHover::lines}; }
  friend bool operator==(const SetHover&, const SetHover&) = default;
};
}  // namespace server

// The list applies OSTREL_PROTO_COUNT to its entries, and the leading 0 gives the expansion an
// operand to continue from. The count thus follows the list without being kept by hand.
inline constexpr std::size_t kServerMessages = 0 OSTREL_SERVER_MESSAGES(OSTREL_PROTO_COUNT);
// Makes a change to the list's length deliberate, since this number must change with it.
// server.cpp also needs the count to stay at or below 128 so that an index fits a one-byte varint;
// 58 leaves room for 70 more.
static_assert(kServerMessages == 58);

// The name of the message of wire index `index` ("ChatLine"); "?" past the list.
std::string_view server_message_name(std::uint32_t index);

}  // namespace ostrel_core::proto
