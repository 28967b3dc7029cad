#include "hub/chunk_requests.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace ostrel_server::transport::endpoint {

std::size_t full_chunks_in_flight(std::size_t players) {
  players = std::max<std::size_t>(players, 1);
  const std::size_t room = kChunkRequestCap - std::min(kChunkRequestCap, kSummariesInFlight * players);
  return std::clamp(room / players, kFewestFullChunksInFlight, kFullChunksInFlight);
}

ChunkRequests::Place ChunkRequests::place_of(const Line& line) {
  if (line.requests.empty()) return {};
  return {true, line.fulls > 0, rank_of(line)};
}

void ChunkRequests::moved(Queue& queue, Line& line, const Place& was) {
  const auto move_in = [&](Order& order, bool in, bool stays) {
    if (in && stays) {
      auto node = order.extract(was.rank);
      node.key() = rank_of(line);
      order.insert(std::move(node));
    } else if (in) {
      order.erase(was.rank);
    } else if (stays) {
      order.emplace(rank_of(line), &line);
    }
  };
  const bool queued = !line.requests.empty();
  move_in(queue.order, was.queued, queued);
  move_in(queue.with_fulls, was.fulls, queued && line.fulls > 0);
}

std::optional<ServedReceiver> ChunkRequests::request_chunk_at(const ChunkAsker& asker,
                                                              std::string_view domain, ChunkPos pos,
                                                              std::optional<std::uint8_t> level) {
  const Wanted one{pos, level};
  auto got = request_chunks_at(asker, domain, std::span(&one, 1));
  if (got.empty()) return std::nullopt;
  return std::optional<ServedReceiver>(std::move(got.front()));
}

std::vector<ServedReceiver> ChunkRequests::request_chunks_at(const ChunkAsker& asker, std::string_view domain,
                                                             std::span<const Wanted> wanted) {
  std::vector<ServedReceiver> out;
  if (wanted.empty()) return out;
  // The channels are made before the lock is taken.
  std::vector<std::pair<ostrel_core::sync::oneshot::Sender<std::optional<Served>>, ServedReceiver>> channels;
  channels.reserve(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i)
    channels.push_back(ostrel_core::sync::oneshot::channel<std::optional<Served>>());
  auto q = chunk_requests_.lock();
  if (!q) return out;
  Queue& queue = **q;
  if (queue.total >= kChunkRequestCap) return out;
  auto [entry, fresh] = queue.lines.try_emplace(asker.player);  // a new line is empty: never over the share
  Line& line = entry->second;
  if (fresh) {
    line.player = asker.player;
    const auto served = queue.served.find(asker.player);
    line.served = served == queue.served.end() ? 0 : served->second;
  }
  const Place was = place_of(line);
  out.reserve(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (queue.total >= kChunkRequestCap || line.requests.size() >= kChunkRequestShare) break;
    line.missing = asker.missing;
    const auto level = wanted[i].level;
    line.requests.push_back(ChunkRequest{std::string(domain), wanted[i].pos, level,
                                         std::move(channels[i].first), asker, queue.arrivals++});
    line.fulls += level ? 0 : 1;
    ++queue.total;
    queue.fulls += level ? 0 : 1;
    out.push_back(std::move(channels[i].second));
  }
  if (out.empty()) {
    if (line.requests.empty()) queue.lines.erase(asker.player);
    return out;
  }
  moved(queue, line, was);
  return out;
}

std::size_t ChunkRequests::queued_chunk_requests() {
  auto q = chunk_requests_.lock();
  return q ? (*q)->total : 0;
}

std::uint32_t ChunkRequests::served_lately(const PlayerUuid& player) {
  auto q = chunk_requests_.lock();
  if (!q) return 0;
  const auto it = (*q)->served.find(player);
  return it == (*q)->served.end() ? 0 : it->second;
}

void ChunkRequests::count_served(Queue& queue, Line& line, std::int64_t n) {
  auto it = queue.served.try_emplace(line.player, 0).first;
  const std::int64_t now = std::clamp<std::int64_t>(std::int64_t{it->second} + n, 0, UINT32_MAX);
  it->second = static_cast<std::uint32_t>(now);
  line.served = it->second;
  if (it->second == 0) queue.served.erase(it);
}

void ChunkRequests::age_served(Queue& queue) {
  const ostrel_core::clock::Instant now = clock_.now();
  if (!queue.aged_at) {
    queue.aged_at = now;
    return;
  }
  if (now - *queue.aged_at < kServedStep) return;
  const auto steps = (now - *queue.aged_at) / kServedStep;
  queue.aged_at = *queue.aged_at + steps * kServedStep;
  // 600 steps leave nothing of any count.
  const auto shrink = static_cast<int>(std::min<std::int64_t>(steps, 600));
  for (auto it = queue.served.begin(); it != queue.served.end();) {
    std::uint64_t v = it->second;
    for (int k = 0; k < shrink && v > 0; ++k) v = v * kServedKeptPerMille / 1000;
    it->second = static_cast<std::uint32_t>(v);
    it = it->second == 0 ? queue.served.erase(it) : std::next(it);
  }
  // Every standing may have changed: the orders are made again.
  queue.order.clear();
  queue.with_fulls.clear();
  for (auto& [player, line] : queue.lines) {
    const auto served = queue.served.find(player);
    line.served = served == queue.served.end() ? 0 : served->second;
    moved(queue, line, Place{});
  }
}

namespace {

// One take's choice, made before anything moves: which requests, by line and index, in the
// order they are taken. Lines come from `source` in serving order, only as far as the choice
// needs them (`source.next()`: the next line, null after the last; `source.skip_summaries(m)`:
// passes over the lines that follow lacking `m` and holding no full-chunk request); `fulls` is
// how many full-chunk requests all lines hold.
template <typename LineT, typename Source>
class Choice {
 public:
  Choice(Source& source, std::size_t at_most, std::size_t fulls)
      : source_(source), at_most_(at_most), fulls_(fulls) {}

  // Picks in serving order until `at_most` are picked or none is left.
  void make() {
    for (std::size_t begin = 0; !settled() && pulled(begin);) {
      const std::size_t end = take_turns(begin);
      begin = end;
    }
    // No full-chunk request is left: the passed-over summaries follow, in their order.
    while (passed_at_ < passed_.size() && !full()) pick(passed_[passed_at_++], true);
  }

  // (line, index into its requests) in the order taken.
  const std::vector<std::pair<LineT*, std::size_t>>& picks() const { return picks_; }

 private:
  bool full() const { return picks_.size() >= at_most_; }
  bool summary_allowed() const { return summaries_ * kSummaryShare <= picks_.size(); }
  // Full, or nothing more to look for: with every full-chunk request picked and summaries over
  // their share, the lines left could only add summaries behind the passed-over ones, which
  // fill what is left of the take.
  bool settled() const {
    return full() || (fulls_picked_ == fulls_ && !summary_allowed() &&
                      passed_.size() - passed_at_ >= at_most_ - picks_.size());
  }

  // Whether line i is there, pulled from the source when first needed.
  bool pulled(std::size_t i) {
    while (lines_.size() <= i) {
      LineT* line = source_.next();
      if (line == nullptr) return false;
      lines_.push_back(line);
      next_.push_back(0);
      fulls_left_.push_back(line->fulls);
    }
    return true;
  }
  bool same_group(std::size_t i, std::size_t begin) {
    return pulled(i) && lines_[i]->standing() == lines_[begin]->standing();
  }

  // The lines standing as line `begin` does give one request each in turn until none has any
  // left; the first turn finds where they end. Returns that end.
  std::size_t take_turns(std::size_t begin) {
    std::size_t end = begin;
    bool any = false;
    for (; !settled() && same_group(end, begin); ++end) {
      any = give_one(end) || any;
      // While no summary may be taken and enough are passed over already, a line with no
      // full-chunk request gives nothing and changes nothing, now or in a later turn (it is
      // passed over whole): the lines of the group up to the next with one are not looked at.
      if (!summary_allowed() && passed_.size() >= at_most_) source_.skip_summaries(lines_[begin]->standing());
    }
    if (settled()) return end;
    while (any && !settled()) {
      any = false;
      for (std::size_t i = begin; i < end && !settled(); ++i) any = give_one(i) || any;
    }
    return end;
  }

  // Line i's next request, passing over summaries beyond the share; false when it has none.
  bool give_one(std::size_t i) {
    LineT& line = *lines_[i];
    while (next_[i] < line.requests.size()) {
      if (summary_allowed() && passed_at_ < passed_.size()) {
        pick(passed_[passed_at_++], true);
        if (full()) return true;
      }
      if (!summary_allowed() && fulls_left_[i] == 0) {
        // Summaries only from here, and none may be taken: all are passed over at once.
        const std::size_t size = line.requests.size();
        while (next_[i] < size && passed_.size() < at_most_) passed_.emplace_back(&line, next_[i]++);
        next_[i] = size;
        return false;
      }
      const std::size_t at = next_[i]++;
      const bool summary = line.requests[at].level.has_value();
      if (summary && !summary_allowed()) {
        pass(&line, at);
        continue;
      }
      if (!summary) --fulls_left_[i];
      pick({&line, at}, summary);
      return true;
    }
    return false;
  }

  // A passed-over summary. Only the first `at_most_` are ever taken (each taking one of the
  // take's places, in their order); the rest are not kept, and stay in their lines.
  void pass(LineT* line, std::size_t at) {
    if (passed_.size() < at_most_) passed_.emplace_back(line, at);
  }

  void pick(std::pair<LineT*, std::size_t> p, bool summary) {
    picks_.push_back(p);
    if (summary) {
      ++summaries_;
    } else {
      ++fulls_picked_;
    }
  }

  Source& source_;
  std::vector<LineT*> lines_;  // pulled so far, in serving order
  std::size_t at_most_;
  std::vector<std::size_t> next_;                       // per line: the next index to look at
  std::vector<std::size_t> fulls_left_;                 // per line: full-chunk requests from there on
  std::vector<std::pair<LineT*, std::size_t>> picks_;   // taken, in order
  std::vector<std::pair<LineT*, std::size_t>> passed_;  // summaries passed over, in order
  std::size_t passed_at_ = 0;                           // passed_ before it were taken since
  std::size_t summaries_ = 0;                           // among picks_
  std::size_t fulls_ = 0;                               // in all lines
  std::size_t fulls_picked_ = 0;                        // among picks_
};

}  // namespace

// The lines in serving order for one take.
struct ChunkRequests::Lines {
  Queue& queue;
  Order::iterator at;

  Line* next() { return at == queue.order.end() ? nullptr : (at++)->second; }

  // On to the next line standing at `standing` that holds a full-chunk request, or to the first
  // line standing higher (the orders put lower standings first).
  void skip_summaries(std::int64_t standing) {
    if (at == queue.order.end() || at->first.standing != standing) return;
    const auto found = queue.with_fulls.lower_bound(at->first);
    if (found != queue.with_fulls.end() && found->first.standing == standing) {
      at = queue.order.find(found->first);
    } else {
      at = queue.order.lower_bound(Rank{standing + 1, 0, PlayerUuid{}});
    }
  }
};

std::vector<ChunkRequest> ChunkRequests::take_chunk_requests(std::size_t at_most) {
  std::vector<ChunkRequest> batch;
  auto q = chunk_requests_.lock();
  if (!q || at_most == 0) return batch;
  Queue& queue = **q;
  age_served(queue);
  Lines source{queue, queue.order.begin()};
  Choice<Line, Lines> choice(source, at_most, queue.fulls);
  choice.make();

  batch.reserve(choice.picks().size());
  for (auto [line, index] : choice.picks()) batch.push_back(std::move(line->requests[index]));
  for (const ChunkRequest& r : batch) queue.fulls -= r.level ? 0 : 1;
  // The taken, moved from, leave their lines; what stays keeps its order. A line that gave its
  // first requests drops them from its front; any other is rebuilt from what it keeps.
  std::vector<std::pair<Line*, std::size_t>> taken(choice.picks().begin(), choice.picks().end());
  std::ranges::sort(taken);
  for (auto group = taken.begin(); group != taken.end();) {
    Line* line = group->first;
    auto end = group;
    bool prefix = true;
    for (std::size_t k = 0; end != taken.end() && end->first == line; ++end, ++k)
      prefix = prefix && end->second == k;
    const Place was = place_of(*line);
    count_served(queue, *line, end - group);
    if (prefix) {
      for (auto it = group; it != end; ++it) {
        line->fulls -= line->requests.front().level ? 0 : 1;
        line->requests.pop_front();
      }
    } else {
      std::deque<ChunkRequest> kept;
      auto next = group;
      line->fulls = 0;
      for (std::size_t i = 0; i < line->requests.size(); ++i) {
        if (next != end && next->second == i) {
          ++next;
          continue;
        }
        line->fulls += line->requests[i].level ? 0 : 1;
        kept.push_back(std::move(line->requests[i]));
      }
      line->requests = std::move(kept);
    }
    moved(queue, *line, was);
    if (line->requests.empty()) queue.lines.erase(line->player);
    group = end;
  }
  queue.total -= batch.size();
  return batch;
}

void ChunkRequests::requeue_chunk_requests(std::vector<ChunkRequest> requests) {
  if (requests.empty()) return;
  // With a poisoned lock the requests are dropped here, which closes their replies unanswered.
  auto q = chunk_requests_.lock();
  if (!q) return;
  Queue& queue = **q;
  queue.total += requests.size();
  // Each line is placed in the orders once, after all its requests are back.
  std::vector<std::pair<Line*, Place>> touched;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    queue.fulls += it->level ? 0 : 1;
    auto [entry, fresh] = queue.lines.try_emplace(it->asker.player);
    Line& line = entry->second;
    if (fresh) {
      line.player = it->asker.player;
      line.missing = it->asker.missing;
      const auto served = queue.served.find(line.player);
      line.served = served == queue.served.end() ? 0 : served->second;
    }
    if (!line.requeued) {
      line.requeued = true;
      touched.emplace_back(&line, place_of(line));
    }
    count_served(queue, line, -1);  // not served after all
    line.fulls += it->level ? 0 : 1;
    line.requests.push_front(std::move(*it));
  }
  for (const auto& [line, was] : touched) {
    line->requeued = false;
    moved(queue, *line, was);
  }
}

}  // namespace ostrel_server::transport::endpoint
