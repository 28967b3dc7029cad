/*
 * Sends block edits, light and fluid to the broadcast receivers, and kicks on a channel of their
 * own. Each message is encoded once into a frame that the receivers share, tagged with its chunk
 * and, if given, its domain. With no receivers the encoding is skipped.
 */
#include "hub/channels.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "hub/edit_chunk.hpp"
#include "hub/rules.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {

namespace proto = ostrel_core::proto;

// Takes a copy because the material id is rewritten in place, whichever form the edit has. An
// identity map would change nothing, so the visit is skipped.
proto::Frame Channels::encode_in_world_ids(proto::server::BlockEdit message) const {
  if (!rules_.material_map().identity) {
    std::visit([&](auto& e) { e.material = rules_.to_world(e.material); }, message.edit);
  }
  return proto::encode(message);
}

void Channels::send_broadcast(std::optional<std::string_view> domain, proto::Frame frame,
                              std::optional<ChunkPos> chunk) {
  // Checked before sending, so a frame that cannot be encoded reaches no receiver.
  if (auto fits = frame.check(); !fits) {
    OSTREL_ERROR("ostrel_server::transport::endpoint", "could not encode a broadcast; it is dropped",
                 ostrel_core::log::text("message", frame.name()),
                 ostrel_core::log::text("error", fits.error().message()));
    return;
  }
  // The name is copied because the broadcast can outlive the caller's view.
  auto to = domain ? std::optional<std::string>(*domain) : std::nullopt;
  broadcasts_.send(std::make_shared<const Broadcast>(std::move(to), chunk, std::move(frame)));
}

// Nobody to tell: skip the encoding as well.
void Channels::broadcast(proto::server::BlockEdit message) {
  if (broadcasts_.receiver_count() == 0) return;
  // Read before the message is moved from on the next line.
  const ChunkPos chunk = chunk_of(message.edit);
  send_broadcast(std::nullopt, encode_in_world_ids(std::move(message)), chunk);
}

void Channels::broadcast_in(std::string_view domain, proto::server::BlockEdit message) {
  if (broadcasts_.receiver_count() == 0) return;
  const ChunkPos chunk = chunk_of(message.edit);
  send_broadcast(domain, encode_in_world_ids(std::move(message)), chunk);
}

void Channels::broadcast_in(std::string_view domain, const proto::server::ChunkLight& message) {
  if (broadcasts_.receiver_count() != 0) send_broadcast(domain, proto::encode(message), message.pos);
}

void Channels::broadcast_in(std::string_view domain, const proto::server::ChunkFluid& message) {
  if (broadcasts_.receiver_count() != 0) send_broadcast(domain, proto::encode(message), message.pos);
}

// Hands back what the channel's send reports.
bool Channels::kick(const PlayerUuid& player, std::string reason) {
  return kicks_.send(std::make_shared<const Kick>(Kick{player, std::move(reason)}));
}

}  // namespace ostrel_server::transport::endpoint
