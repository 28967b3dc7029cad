// g++ 12 inlines Asio's coroutine frame allocation into send() and then takes the frame's own
// operator delete for a mismatch with the global new underneath it (as in console/listener.cpp);
// kept to this file, which a unity batch shares with others.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "transport/tick_send.hpp"

#include <utility>
#include <vector>

#include "hub/hub.hpp"
#include "mods/content.hpp"
#include "proto/server.hpp"
#include "transport/chunk_feed.hpp"

namespace ostrel_server::transport::endpoint {

namespace sm = ostrel_core::proto::server;
using ostrel_core::proto::Frame;

TickSend::TickSend(Shared& hub, Writer& writer, content::Transfers& transfers, Writer::Holding holding)
    : hub_(hub), writer_(writer), transfers_(transfers), holding_(std::move(holding)) {}

// Content, inventory and window messages go through the writer's queue, while answers and drained
// frames are written directly, past it. Each flush must therefore come before the direct writes,
// or those would overtake what is still queued.
asio::awaitable<TickSend::Result> TickSend::send(ChunkFeed* feed, const std::optional<PlayerUuid>& player,
                                                 std::string_view name, std::uint64_t broadcasts_read) {
  // Checked before the hub is asked, so at the bound neither content slices nor the inventory's
  // dirty mark is taken this tick.
  if (at_bound()) co_return Result{};
  for (const auto& slice : transfers_.next_slices(hub_.content())) writer_.queue(slice);
  if (player && hub_.take_inventory_dirty(*player)) {
    sm::Inventory inv;
    for (const auto& stack : hub_.inventory_of(*player)) inv.slots.push_back(hub_.wire_stack(stack));
    writer_.queue(inv);
    for (const auto& v : hub_.view_updates(*player)) writer_.queue(v);
  }
  if (auto r = co_await writer_.flush(); !r) co_return r;
  if (player && feed != nullptr) {
    writer_.queue_all(feed->follow(*player, name));
    if (auto r = co_await writer_.flush(); !r) co_return r;
  }
  // A feed without a player still has its answers sent. New requests need the player and a second
  // look at the bound, since writing the answers can change what is held.
  if (feed != nullptr && !at_bound()) {
    if (auto r = co_await deliver_replies(*feed, broadcasts_read); !r) co_return r;
    if (player && !at_bound()) feed->request_chunks(*player);
  }
  if (player && !at_bound()) {
    // `held` keeps the frames alive while a send is suspended; when one fails, those after it are
    // dropped with the vector.
    const std::vector<Frame> held = drain(hub_, *player, drained_);
    for (const Frame& f : held) {
      if (writer_.try_send(f)) continue;
      if (auto r = co_await writer_.send(f); !r) co_return r;
    }
  }
  co_return Result{};
}

// The bound is looked at before each batch, not within one: of three frames, the second and third
// are still written if the first reaches the bound. Only an absent batch ends the loop; an empty
// one asks again.
asio::awaitable<TickSend::Result> TickSend::deliver_replies(ChunkFeed& feed, std::uint64_t broadcasts_read) {
  for (;;) {
    if (at_bound()) co_return Result{};
    const auto frames = feed.next_delivery(broadcasts_read);
    if (!frames) co_return Result{};
    for (const stream::HeldMessage& f : *frames) {
      if (writer_.try_send(*f)) continue;
      if (auto r = co_await writer_.send(*f); !r) co_return r;
    }
  }
}

}  // namespace ostrel_server::transport::endpoint

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
