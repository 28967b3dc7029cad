// Every server message that carries texts or lists a mod or a player chose, made as large as the
// limits on its sources let it be: each fits one frame. The limits are the ones the `game`
// functions, the client checks, the console and replication enforce (their refusals are tested
// beside them); a limit raised past what a frame carries fails here.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/splitmix.hpp"
#include "console/line.hpp"
#include "domain/domain.hpp"
#include "inventory/stack.hpp"
#include "mods/content.hpp"
#include "movement/ent.hpp"
#include "persist/compress.hpp"
#include "persist/idmap.hpp"
#include "persist/records/codec.hpp"
#include "presentation/hud/state.hpp"
#include "presentation/sound.hpp"
#include "presentation/ui/limits.hpp"
#include "proto/client.hpp"
#include "proto/codec.hpp"
#include "proto/server.hpp"
#include "proto/server_message.hpp"
#include "proto/sky_size.hpp"
#include "script/api/media.hpp"
#include "script/lua_vm/dispatch.hpp"
#include "session/registry.hpp"
#include "sim/replication.hpp"
#include "world/chunk.hpp"

namespace ostrel_server {
namespace {

namespace proto = ostrel_core::proto;
namespace sm = proto::server;

constexpr std::uint64_t kLongestId = std::numeric_limits<std::uint64_t>::max();  // a ten-byte varint
constexpr std::uint16_t kLongestMaterial = 0xFFFF;                               // a three-byte varint

std::string text(std::size_t bytes) { return std::string(bytes, 'x'); }

// A cut stack with the longest detail and every cell of the longest material.
proto::StackDef longest_stack() {
  return proto::StackDef{.material = kLongestMaterial,
                         .count = std::numeric_limits<std::uint32_t>::max(),
                         .shape = proto::kFullMask,
                         .detail = text(ostrel_core::inventory::kMaxDetailBytes),
                         .cells = std::vector<std::uint16_t>(proto::kCellsPerBlock, kLongestMaterial)};
}

proto::Hands longest_hands() { return {longest_stack(), longest_stack()}; }

proto::EntityDef longest_spawn() {
  return proto::EntityDef{
      .id = kLongestId,
      .chunk = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::min()},
      .model = text(ostrel_core::ent::kMaxModelBytes),
      .collider = proto::Collider{16.0f, 16.0f},
      .item = longest_stack(),
      .hands = longest_hands(),
      .name_tag = text(ostrel_core::ent::kMaxNametagBytes)};
}

// A view of the most slots, each the longest stack, under the longest id, with the cursor full.
sm::ContainerView longest_view() {
  sm::ContainerView m{.view = text(ostrel_core::script::media::kMaxViewIdBytes), .held = longest_stack()};
  m.slots.assign(ostrel_core::script::media::kMaxViewSlots, longest_stack());
  return m;
}

sm::HudValues longest_hud() {
  // One mod's set: the slot is its id, which the mod list carries whole as well.
  sm::HudValues m{.slot = text(64)};
  for (std::size_t i = 0; i < ostrel_core::hud::state::kMaxValues; ++i) {
    std::string name = text(ostrel_core::hud::state::kMaxNameBytes - 3) + fmt::format("{:03}", i);
    m.values.emplace_back(std::move(name),
                          ostrel_core::hud::state::Text{text(ostrel_core::hud::state::kMaxTextBytes)});
  }
  return m;
}

// What a content slice carries at most: a whole slice of a file zstd cannot shrink.
sm::ContentSlice longest_slice() {
  std::vector<std::uint8_t> file(content::kSliceBytes);
  std::uint64_t state = 7;
  for (auto& b : file) b = static_cast<std::uint8_t>(ostrel_core::splitmix::mix(state++));
  auto data = ostrel_core::persist::compress(file);
  EXPECT_TRUE(data.has_value());
  return sm::ContentSlice{.offset = kLongestId, .total = kLongestId, .data = data.value_or(file)};
}

sm::Particles longest_particles() {
  sm::Particles m;
  ostrel_core::particle::Burst burst{.count = ostrel_core::particle::kMaxBurstCount,
                                     .texture = ostrel_core::particle::Hash{}};
  m.bursts.assign(sm::kMaxBurstsPerMessage, burst);
  return m;
}

sm::SetCloudMap longest_cloud_map() {
  const std::size_t cells =
      std::size_t{ostrel_core::atmosphere::kMaxCloudMapSize} * ostrel_core::atmosphere::kMaxCloudMapSize;
  const std::vector<std::uint8_t> layer(cells, 255);
  return sm::SetCloudMap{ostrel_core::atmosphere::CloudMap{.cell = 1.0f,
                                                           .size = ostrel_core::atmosphere::kMaxCloudMapSize,
                                                           .cover = layer,
                                                           .darkness = layer,
                                                           .stratocumulus = layer,
                                                           .altocumulus = layer,
                                                           .cumulonimbus = layer}};
}

// The largest chunk blocks can make: every block mixed of 27 materials drawn at random, so that
// neither the palette nor zstd finds anything to share.
sm::ChunkData longest_chunk() {
  std::uint64_t state = 11;
  const auto chunk =
      ostrel_core::chunk::Chunk::filled_in_order({0, 0, 0}, 1, [&](std::uint16_t, auto& cells) {
        for (auto& c : cells)
          c = static_cast<std::uint16_t>(1 + ostrel_core::splitmix::mix(state++) % 65'000);
      });
  auto blob = ostrel_core::persist::codec::encode_chunk(
      chunk, ostrel_core::persist::idmap::MaterialMap::identity_map());
  EXPECT_TRUE(blob.has_value());
  return sm::ChunkData{.pos = {std::numeric_limits<std::int32_t>::min(), 0, 0},
                       .data = blob.value_or(std::vector<std::uint8_t>{}),
                       .fog = proto::ChunkFog{.top = 0, .bottom = 0}};
}

struct Case {
  const char* name;  // the message, and where its largest content comes from
  proto::Frame frame;
};

std::vector<Case> largest_messages() {
  using proto::encode;
  const std::string name(ostrel_core::session::registry::kMaxNameBytes, 'n');
  const proto::PlayerId sender{};
  std::vector<Case> out;
  // Chat: a player's line (the client check's limit), a mod's line to one player, a hook's
  // refusal, and the notice of a name taken at login.
  out.push_back({"ChatLine, player chat", encode(sm::ChatLine{sender, text(512)})});
  out.push_back({"ChatLine, chat_to",
                 encode(sm::ChatLine{std::nullopt, text(ostrel_core::hud::state::kMaxChatBytes)})});
  out.push_back({"ChatLine, hook refusal",
                 encode(sm::ChatLine{std::nullopt, text(ostrel_core::script::lua_vm::kMaxRefusal)})});
  out.push_back({"ChatLine, name taken at login",
                 encode(sm::ChatLine{std::nullopt, fmt::format("`{}` is already somebody else's name on this "
                                                               "server; you are `{}` here",
                                                               name, name)})});
  // Disconnect: the console's kick reason is one console line; a name taken is a player's name.
  out.push_back({"Disconnect, console kick",
                 encode(sm::Disconnect{proto::disconnect::Kicked{text(rcon::kMaxLineBytes)}})});
  out.push_back({"Disconnect, name taken", encode(sm::Disconnect{proto::disconnect::NameTaken{name}})});
  // Names: a domain instance's id, registered id / key.
  out.push_back(
      {"EnterDomain, create_domain", encode(sm::EnterDomain{text(ostrel_core::domain::kMaxIdBytes) + "/" +
                                                            text(ostrel_core::domain::kMaxKeyBytes)})});
  // HUD, hover lines and dialogs.
  out.push_back({"HudValues, set_hud", encode(longest_hud())});
  std::vector<std::pair<std::uint16_t, std::string>> hover;
  for (std::size_t i = 0; i < ostrel_core::ui::limits::kMaxHoverLines; ++i)
    hover.emplace_back(static_cast<std::uint16_t>(0xFFFF - i), text(ostrel_core::ui::limits::kMaxHoverBytes));
  out.push_back({"SetHover, set_hover", encode(sm::SetHover{hover})});
  out.push_back(
      {"CloseDialog, close_dialog", encode(sm::CloseDialog{text(ostrel_core::ui::limits::kMaxFormBytes)})});
  // Inventories: the main view and a registered or stored one.
  const sm::ContainerView view = longest_view();
  out.push_back({"ContainerView, register_view and give", encode(view)});
  out.push_back({"Inventory, set_main_slots and give",
                 encode(sm::Inventory{std::vector<proto::StackDef>(ostrel_core::script::media::kMaxViewSlots,
                                                                   longest_stack())})});
  // Entities: a tick's spawns, moves, departures and hands of one viewer.
  out.push_back({"EntitySpawn, spawn_entity", encode(sm::EntitySpawn{std::vector<proto::EntityDef>(
                                                  sim::kSpawnsPerViewer, longest_spawn())})});
  out.push_back(
      {"EntityMoves, a crowd",
       encode(sm::EntityMoves{kLongestId, std::vector<proto::EntityDelta>(
                                              sim::kMovesPerViewer, proto::EntityDelta{.id = kLongestId})})});
  out.push_back({"EntityDespawn, despawn_entity", encode(sm::EntityDespawn{std::vector<std::uint64_t>(
                                                      sim::kDespawnsPerMessage, kLongestId)})});
  out.push_back({"EntityHandsChanged, give to entities",
                 encode(sm::EntityHandsChanged{std::vector<proto::EntityHands>(
                     sim::kHandsPerMessage, proto::EntityHands{kLongestId, longest_hands()})})});
  // Sounds and particles.
  const std::string sound = text(ostrel_core::sound::kMaxIdBytes);
  out.push_back({"PlaySound, play_sound", encode(sm::PlaySound{.sound = sound, .entity = kLongestId})});
  out.push_back({"StartSoundLoop, play_loop", encode(sm::StartSoundLoop{.id = sound, .sound = sound})});
  out.push_back({"StopSoundLoop, stop_loop", encode(sm::StopSoundLoop{.id = sound})});
  out.push_back({"Particles, emit_particles", encode(longest_particles())});
  // Skies and clouds: a registered or runtime sky of the most keyframes any is allowed.
  sm::SkyTable sky{.day_length_ticks = std::numeric_limits<std::uint32_t>::max()};
  sky.frames.resize(proto::max_sky_keyframes());
  sky.position = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::min()};
  out.push_back({"SkyTable, register_sky and set_domain_sky", encode(sky)});
  out.push_back({"SetCloudMap, set_clouds", encode(longest_cloud_map())});
  // Blocks: a chunk of what mods set, generate or stamp.
  out.push_back({"ChunkData, set_block and generators", encode(longest_chunk())});
  // Mod files, sliced.
  out.push_back({"ContentSlice, a mod's files", encode(longest_slice())});
  return out;
}

TEST(MessageBounds, TheLargestOfEachKindFitsItsFrame) {
  for (const auto& c : largest_messages()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.frame.check().has_value()) << c.frame.size() << " bytes";
    // Each reads back as the message it was made as.
    auto back = proto::decode_server(c.frame);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->index(), c.frame.index());
  }
}

// The client's limits the chat and name cases take (file-local to the client check): one byte
// more is refused.
TEST(MessageBounds, TheClientLimitsTheCasesTake) {
  EXPECT_TRUE(proto::validate_client_message(proto::client::Chat{text(512)}).has_value());
  EXPECT_FALSE(proto::validate_client_message(proto::client::Chat{text(513)}).has_value());
  const std::size_t name = ostrel_core::session::registry::kMaxNameBytes;
  EXPECT_TRUE(proto::validate_client_message(proto::client::Hello{.display_name = text(name)}).has_value());
  EXPECT_FALSE(
      proto::validate_client_message(proto::client::Hello{.display_name = text(name + 1)}).has_value());
}

}  // namespace
}  // namespace ostrel_server
