#pragma once
// Broadcasts and kicks: one sender each (capacities 1024 and 64); every connection task
// subscribes; and the count of ticks whose light has gone out. Sending never waits; with nobody subscribed a
// message is discarded unencoded. A message over the frame limit is logged and goes nowhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/broadcast.hpp"
#include "hub/records.hpp"
#include "proto/frame.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr std::size_t kBroadcastCapacity = 1024;
inline constexpr std::size_t kKickCapacity = 64;
class Rules;

class Channels {
 public:
  // `rules` translates a BlockEdit's material into the world's ids.
  explicit Channels(const Rules& rules) : rules_(rules) {}
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  ostrel_core::sync::broadcast::Receiver<SharedBroadcast> subscribe_broadcasts() const {
    return broadcasts_.subscribe();
  }
  ostrel_core::sync::broadcast::Receiver<SharedKick> subscribe_kicks() const { return kicks_.subscribe(); }
  // To every connection. A BlockEdit's material goes out in the world's ids.
  template <ServerRecord M>
  void broadcast(const M& message) {
    if (broadcasts_.receiver_count() != 0) send_broadcast(std::nullopt, ostrel_core::proto::encode(message));
  }
  void broadcast(ostrel_core::proto::server::BlockEdit message);
  // To the connections whose player is in `domain`, with the same translation.
  template <ServerRecord M>
  void broadcast_in(std::string_view domain, const M& message) {
    if (broadcasts_.receiver_count() != 0) send_broadcast(domain, ostrel_core::proto::encode(message));
  }
  void broadcast_in(std::string_view domain, ostrel_core::proto::server::BlockEdit message);
  // A chunk's light or fluid, keyed by its chunk like an edit: the connections forward it only to
  // a player that holds the chunk or waits for it.
  void broadcast_in(std::string_view domain, const ostrel_core::proto::server::ChunkLight& message);
  void broadcast_in(std::string_view domain, const ostrel_core::proto::server::ChunkFluid& message);
  // How many broadcasts were sent so far: the sequence number of the next one.
  std::uint64_t broadcasts_sent() const { return broadcasts_.sent(); }
  // Ticks whose changed light has been broadcast: the simulation counts each once its light is
  // sent, after the broadcasts.
  void tick_light_sent() { ticks_light_sent_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t ticks_light_sent() const { return ticks_light_sent_.load(std::memory_order_acquire); }
  // True when at least one connection task is subscribed.
  bool kick(const PlayerUuid& player, std::string reason);

 private:
  // Shares the frame with every subscribed connection; a frame over the limit is logged instead.
  // A block edit carries its chunk, so that connections hold it back until the chunk is sent.
  void send_broadcast(std::optional<std::string_view> domain, ostrel_core::proto::Frame frame,
                      std::optional<ChunkPos> chunk = std::nullopt);
  // A BlockEdit's frame, its material in the world's ids.
  ostrel_core::proto::Frame encode_in_world_ids(ostrel_core::proto::server::BlockEdit message) const;

  const Rules& rules_;
  const ostrel_core::sync::broadcast::Sender<SharedBroadcast> broadcasts_{kBroadcastCapacity};
  const ostrel_core::sync::broadcast::Sender<SharedKick> kicks_{kKickCapacity};
  std::atomic<std::uint64_t> ticks_light_sent_{0};
};

}  // namespace ostrel_server::transport::endpoint
