#pragma once
// The server message list and one encoder declaration per message, over forward declarations:
// for headers that encode messages in templates without needing the 58 structs themselves
// (proto/server.hpp defines them).

#include <cstdint>

#include "proto/frame.hpp"

// The server messages, one X(index, name) each, in wire-index order: the one list that the
// encoders, the names and the decoding variant are made from.
// clang-format off
#define OSTREL_SERVER_MESSAGES(X) \
  X(0, ServerHello) X(1, AuthChallenge) X(2, ModList) X(3, ContentSlice)                    \
  X(4, JoinAccepted) X(5, ChunkData) X(6, ChunkUnload) X(7, BlockEdit)                      \
  X(8, Blob) X(9, ChatLine) X(10, Disconnect) X(11, Inventory)                              \
  X(12, MaterialTable) X(13, PlayerState) X(14, DigProgress) X(15, ToolTable)               \
  X(16, ChunkLight) X(17, SkyTable) X(18, TimeOfDay) X(19, ChunkFluid)                      \
  X(20, FluidTable) X(21, ViewDistanceLimit) X(22, EntitySpawn) X(23, EntityDespawn)        \
  X(24, EntityMoves) X(25, ActionTable) X(26, SoundTable) X(27, PlaySound)                  \
  X(28, ShowDialog) X(29, UpdateDialog) X(30, CloseDialog) X(31, ContainerView)             \
  X(32, HudScriptTable) X(33, SoundBindingTable) X(34, StartSoundLoop) X(35, StopSoundLoop) \
  X(36, EntityHandsChanged) X(37, HudValues) X(38, EnterDomain) X(39, ChunkSummary)         \
  X(40, SlotSelected) X(41, FontTable) X(42, SettingTable) X(43, Particles)                 \
  X(44, SetSkyModifier) X(45, SkyFlash) X(46, SetPrecipitation) X(47, PictureTable)         \
  X(48, SetTheme) X(49, CloudDeck) X(50, SetClouds) X(51, ModelTable)                       \
  X(52, Abilities) X(53, SetCloudMap) X(54, ShowBadge) X(55, LightningStrike)               \
  X(56, SetRainbow) X(57, SetHover)
// clang-format on

namespace ostrel_core::proto {

namespace server {
#define OSTREL_PROTO_DECLARE(N, T) struct T;
OSTREL_SERVER_MESSAGES(OSTREL_PROTO_DECLARE)
#undef OSTREL_PROTO_DECLARE
}  // namespace server

// The wire index of server message T, from the list: kServerIndex<server::BlockEdit> is 7.
// Only the listed messages have one.
template <class T>
struct ServerIndex;
#define OSTREL_PROTO_SERVER_INDEX(N, T)       \
  template <>                                 \
  struct ServerIndex<server::T> {             \
    static constexpr std::uint32_t value = N; \
  };
OSTREL_SERVER_MESSAGES(OSTREL_PROTO_SERVER_INDEX)
#undef OSTREL_PROTO_SERVER_INDEX
template <class T>
inline constexpr std::uint32_t kServerIndex = ServerIndex<T>::value;

// One encoder per message, each defined once in server.cpp: the frame payload of `m`.
#define OSTREL_PROTO_ENCODER(N, T) [[nodiscard]] Frame encode(const server::T& m);
OSTREL_SERVER_MESSAGES(OSTREL_PROTO_ENCODER)
#undef OSTREL_PROTO_ENCODER

}  // namespace ostrel_core::proto
