#include "transport/chunk_feed.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "base/assert.hpp"
#include "base/log.hpp"
#include "domain/domain.hpp"
#include "hub/hub.hpp"
#include "proto/server.hpp"

namespace ostrel_server::transport::endpoint {
namespace {

namespace sm = ostrel_core::proto::server;
using ostrel_core::domain::kOverworld;
using ostrel_core::proto::Frame;
using stream::HeldMessage;
using stream::Streamer;

constexpr const char* kFeedTarget = "ostrel_server::transport::endpoint";
constexpr std::uint32_t kBlockEditIndex = ostrel_core::proto::kServerIndex<sm::BlockEdit>;
constexpr std::uint32_t kChunkLightIndex = ostrel_core::proto::kServerIndex<sm::ChunkLight>;
constexpr std::uint32_t kChunkFluidIndex = ostrel_core::proto::kServerIndex<sm::ChunkFluid>;

std::uint8_t effective(std::uint8_t cap, std::uint8_t asked, std::uint8_t top) {
  const std::uint8_t v = std::min(cap, asked);
  return std::clamp<std::uint8_t>(v, 1, top);
}

ChunkPos spawn_chunk(const Shared& hub) {
  const BlockPos spawn = hub.spawn();
  return ChunkPos{spawn.x >> 4, spawn.y >> 4, spawn.z >> 4};
}

// What an answer holds for the client until it is delivered.
std::size_t answer_bytes(const Served& s) {
  return s.bytes.size() + (s.fluid ? s.fluid->size() : 0) + (s.light ? s.light->size() : 0);
}

template <class M>
HeldMessage encoded(const M& m) {
  return std::make_shared<const Frame>(ostrel_core::proto::encode(m));
}

}  // namespace

// One chunk request waiting for the simulation's answer.
struct ChunkFeed::Pending {
  ChunkPos pos;
  std::optional<std::uint8_t> level;  // none: the full chunk
  std::string domain;                 // the streamer's domain when it was asked
  ServedReceiver reply;
  std::optional<Served> answer;  // taken from `reply`, waiting for the broadcasts older than it
  // Once its light is final: the broadcasts to read before it is delivered.
  std::optional<std::uint64_t> read_to;
};

ChunkFeed::ChunkFeed(Shared& hub)
    : hub_(hub),
      streamer_(std::string(kOverworld), spawn_chunk(hub), hub.view_distance_cap(),
                hub.vertical_view_distance_cap()) {}

ChunkFeed::~ChunkFeed() = default;

ChunkFeed::Frames ChunkFeed::joined() {
  Frames out;
  sky_seen_ = hub_.sky_revision();
  if (hub_.has_runtime_sky(kOverworld))
    out.push_back(ostrel_core::proto::encode(hub_.sky_table_for(kOverworld)));
  return out;
}

ChunkFeed::Frames ChunkFeed::follow(const PlayerUuid& player, std::string_view name) {
  Frames out;
  const auto place = hub_.player_place(player);
  if (!place) return out;
  const auto& [domain, chunk] = *place;
  const std::uint64_t rev = hub_.sky_revision();
  if (domain != streamer_.domain()) {
    sky_seen_ = rev;
    const std::size_t dropped = streamer_.switch_to(domain, chunk).size();
    OSTREL_DEBUG(kFeedTarget, "moved to another domain", ostrel_core::log::text("player", name),
                 ostrel_core::log::text("domain", domain), ostrel_core::log::value("chunks", dropped));
    out.push_back(ostrel_core::proto::encode(sm::EnterDomain{domain}));
    out.push_back(ostrel_core::proto::encode(hub_.sky_table_for(domain)));
  } else if (rev != sky_seen_) {
    out.push_back(ostrel_core::proto::encode(hub_.sky_table_for(domain)));
    sky_seen_ = rev;
  }
  for (const ChunkPos& p : streamer_.recentre(chunk))
    out.push_back(ostrel_core::proto::encode(sm::ChunkUnload{p}));
  return out;
}

ChunkFeed::Frames ChunkFeed::change_view(std::uint8_t horizontal, std::uint8_t vertical) {
  Frames out;
  const std::uint8_t h = effective(hub_.view_distance_cap(), horizontal, kMaxViewH);
  const std::uint8_t v = effective(hub_.vertical_view_distance_cap(), vertical, kMaxViewV);
  for (const ChunkPos& p : streamer_.resize(h, v))
    out.push_back(ostrel_core::proto::encode(sm::ChunkUnload{p}));
  out.push_back(ostrel_core::proto::encode(sm::ViewDistanceLimit{h, v}));
  return out;
}

bool ChunkFeed::forward_now(ChunkPos pos, const HeldMessage& message, std::uint64_t seq) {
  Streamer& s = streamer_;
  const std::uint32_t index = message->index();
  if (index == kBlockEditIndex) {
    // A summary is out of date after an edit: it is chosen again. Its bytes are not sent.
    if (s.summary_level(pos)) s.summarised_at.erase(pos);
    s.unseal(pos);
  }
  if (s.is_in_flight(pos)) {
    hold_update(pos, message, seq);
    return false;
  }
  return s.sent.contains(pos);
}

// Keeps an update for an in-flight chunk: its light and fluid as the latest only, anything
// else in arrival order with its edits.
void ChunkFeed::hold_update(ChunkPos pos, const HeldMessage& message, std::uint64_t seq) {
  Streamer& s = streamer_;
  const std::uint32_t index = message->index();
  if (index == kChunkLightIndex) {
    s.latest[pos].light = stream::Stamped{message, seq};
  } else if (index == kChunkFluidIndex) {
    s.latest[pos].fluid = stream::Stamped{message, seq};
  } else {
    s.hold_edit(pos, message);
    s.latest[pos].edited = seq;
  }
}

std::optional<std::vector<HeldMessage>> ChunkFeed::next_delivery(std::uint64_t broadcasts_read) {
  if (!std::exchange(passing_, true)) next_ = pending_.begin();
  while (next_ != pending_.end()) {
    Pending& p = *next_;
    if (!p.answer) {
      auto polled = p.reply.poll();
      using Kind = decltype(polled.kind);
      if (polled.kind == Kind::Pending) {
        ++next_;
        continue;
      }
      // A reply for the domain the player has left is dropped: its chunk is not this domain's.
      const bool current = p.domain == streamer_.domain();
      if (polled.kind == Kind::Closed || !*polled.value || !current) {
        if (current) {
          streamer_.in_flight.erase(p.pos);
          streamer_.held.erase(p.pos);
          streamer_.latest.erase(p.pos);
        }
        next_ = pending_.erase(next_);
        continue;
      }
      p.answer = std::move(**polled.value);
      answered_bytes_ += answer_bytes(*p.answer);
    }
    if (p.domain != streamer_.domain()) {
      answered_bytes_ -= answer_bytes(*p.answer);
      next_ = pending_.erase(next_);
      continue;
    }
    if (!ready_to_deliver(p, broadcasts_read)) {
      ++next_;
      continue;
    }
    answered_bytes_ -= answer_bytes(*p.answer);
    Pending taken = std::move(p);
    next_ = pending_.erase(next_);
    Served served = std::move(*taken.answer);
    return deliver(taken, served);
  }
  passing_ = false;
  return std::nullopt;
}

std::vector<HeldMessage> ChunkFeed::deliver(const Pending& p, Served& served) {
  Streamer& s = streamer_;
  std::vector<HeldMessage> out;
  if (!p.level) {
    if (served.fluid) out.push_back(encoded(sm::ChunkFluid{p.pos, std::move(*served.fluid)}));
    out.push_back(encoded(sm::ChunkData{p.pos, std::move(served.bytes), served.tint, served.fog}));
    s.in_flight.erase(p.pos);
    s.summarised_at.erase(p.pos);
    const bool was_sent = !s.sent.insert(p.pos).second;
    if (served.solid) {
      s.sealed.insert(p.pos);
    } else if (!was_sent) {
      s.lift_shadows(p.pos);
    }
  } else {
    out.push_back(encoded(sm::ChunkSummary{p.pos, std::move(served.bytes)}));
    s.summarised(p.pos, *p.level);
  }
  send_held(p, served, out);
  return out;
}

// Whether every broadcast sent before `p` was answered has been read, and, for an answer whose
// light its tick may still change, every one up to that tick's light: only then do the updates
// held for its chunk say which of them are newer than it, and a chunk relit in the tick that
// served it goes out once, with its final light.
bool ChunkFeed::ready_to_deliver(Pending& p, std::uint64_t broadcasts_read) const {
  if (!p.read_to) {
    if (hub_.ticks_light_sent() < p.answer->light_final_at) return false;
    p.read_to =
        p.answer->light_final_at == 0 ? p.answer->mark : std::max(p.answer->mark, hub_.broadcasts_sent());
  }
  return broadcasts_read >= *p.read_to;
}

// What was held for `p` while it was on its way, after its answer: for a full chunk its edits,
// then its fluid when newer than the answer's, then its light: the held one when newer than
// the answer, else the answer's. A summary gets none of them, but an edit newer than the answer
// (or too many to hold) makes it out of date, so it is asked for again.
void ChunkFeed::send_held(const Pending& p, const Served& served, std::vector<HeldMessage>& out) {
  Streamer& s = streamer_;
  stream::Held held;
  if (auto it = s.held.find(p.pos); it != s.held.end()) {
    held = std::move(it->second);
    s.held.erase(it);
  }
  stream::Latest latest;
  if (auto it = s.latest.find(p.pos); it != s.latest.end()) {
    latest = std::move(it->second);
    s.latest.erase(it);
  }
  const bool overflowed = std::holds_alternative<stream::held::Overflowed>(held);
  if (p.level) {
    if (overflowed || (latest.edited && *latest.edited >= served.mark)) s.summarised_at.erase(p.pos);
    return;
  }
  if (overflowed) {
    s.sent.erase(p.pos);
    s.sealed.erase(p.pos);
  } else if (auto* edits = std::get_if<stream::held::Edits>(&held)) {
    for (const auto& m : edits->messages) out.push_back(m);
  }
  const auto newer = [&](const std::optional<stream::Stamped>& h) { return h && h->seq >= served.mark; };
  if (newer(latest.fluid)) out.push_back(latest.fluid->message);
  if (newer(latest.light)) {
    out.push_back(latest.light->message);
  } else if (served.light) {
    out.push_back(encoded(sm::ChunkLight{p.pos, *served.light}));
  }
}

std::size_t ChunkFeed::held_bytes() const {
  const auto size = [](const HeldMessage& m) { return m ? m->payload().size() : std::size_t{0}; };
  OSTREL_ASSERT(answered_bytes_ == [&] {
    std::size_t sum = 0;
    for (const Pending& p : pending_) sum += p.answer ? answer_bytes(*p.answer) : 0;
    return sum;
  }());
  std::size_t n = answered_bytes_;
  for (const auto& [pos, held] : streamer_.held) {
    if (const auto* edits = std::get_if<stream::held::Edits>(&held)) {
      for (const HeldMessage& m : edits->messages) n += size(m);
    }
  }
  for (const auto& [pos, latest] : streamer_.latest) {
    if (latest.light) n += size(latest.light->message);
    if (latest.fluid) n += size(latest.fluid->message);
  }
  return n;
}

void ChunkFeed::request_chunks(const ostrel_core::identity::PlayerUuid& player) {
  const ChunkAsker asker{player, streamer_.missing_nearest()};
  request_full_chunks(asker);
  request_summaries(asker);
}

// The hub's limit counts full-chunk requests alone: summaries in flight, which have their own
// limit, never hold back the chunks around the player.
void ChunkFeed::request_full_chunks(const ChunkAsker& asker) {
  Streamer& s = streamer_;
  const std::size_t limit = hub_.chunks_in_flight_per_client();
  std::size_t full = 0;
  for (const Pending& p : pending_)
    full += !p.level && p.domain == s.domain() && s.in_flight.contains(p.pos) ? 1 : 0;
  const std::size_t n = full >= limit ? 0 : limit - full;
  std::vector<ChunkRequests::Wanted> wanted;
  for (const ChunkPos& pos : s.next_needed(n)) wanted.push_back({pos, std::nullopt});
  ask(asker, wanted);
}

// Queued under one hold of the queue's lock; what was refused is asked for again later.
void ChunkFeed::ask(const ChunkAsker& asker, std::span<const ChunkRequests::Wanted> wanted) {
  Streamer& s = streamer_;
  auto replies = hub_.request_chunks_at(asker, s.domain(), wanted);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    s.in_flight.insert(wanted[i].pos);
    pending_.push_back(Pending{wanted[i].pos, wanted[i].level, s.domain(), std::move(replies[i])});
  }
}

void ChunkFeed::request_summaries(const ChunkAsker& asker) {
  Streamer& s = streamer_;
  std::size_t k = 0;
  for (const Pending& p : pending_) k += p.level.has_value() ? 1 : 0;
  const std::size_t want = k < kMaxSummaryRequests ? kMaxSummaryRequests - k : 0;
  std::vector<ChunkRequests::Wanted> wanted;
  for (const auto& [pos, level] : s.next_summaries(want)) wanted.push_back({pos, level});
  ask(asker, wanted);
}

}  // namespace ostrel_server::transport::endpoint
