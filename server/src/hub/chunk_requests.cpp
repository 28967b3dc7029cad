#include "hub/chunk_requests.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace ostrel_server::transport::endpoint {

std::optional<ServedReceiver> ChunkRequests::request_chunk_at(const ChunkAsker& asker,
                                                              std::string_view domain, ChunkPos pos,
                                                              std::optional<std::uint8_t> level) {
  std::string id(domain);
  auto q = chunk_requests_.lock();
  if (!q) return std::nullopt;
  Queue& queue = **q;
  if (queue.total >= kChunkRequestCap) return std::nullopt;
  Line& line = queue.lines[asker.player];  // a new line is empty: never over the share
  line.player = asker.player;
  if (line.requests.size() >= kChunkRequestShare) return std::nullopt;
  if (!line.requests.empty()) queue.order.erase(rank_of(line));
  line.missing = asker.missing;
  auto [reply, receiver] = ostrel_core::sync::oneshot::channel<std::optional<Served>>();
  line.requests.push_back(ChunkRequest{std::move(id), pos, level, std::move(reply), asker, queue.arrivals++});
  queue.order.emplace(rank_of(line), &line);
  ++queue.total;
  queue.fulls += level ? 0 : 1;
  return std::optional<ServedReceiver>(std::move(receiver));
}

std::size_t ChunkRequests::queued_chunk_requests() {
  auto q = chunk_requests_.lock();
  return q ? (*q)->total : 0;
}

namespace {

// One take's choice, made before anything moves: which requests, by line and index, in the
// order they are taken. Lines come from `next` in serving order, only as far as the choice
// needs them; `fulls` is how many full-chunk requests all lines hold.
template <typename LineT, typename Next>
class Choice {
 public:
  Choice(Next next, std::size_t at_most, std::size_t fulls)
      : next_line_(std::move(next)), at_most_(at_most), fulls_(fulls) {}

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
      LineT* line = next_line_();
      if (line == nullptr) return false;
      lines_.push_back(line);
      next_.push_back(0);
    }
    return true;
  }
  bool same_group(std::size_t i, std::size_t begin) {
    return pulled(i) && lines_[i]->missing == lines_[begin]->missing;
  }

  // The lines missing as many as line `begin` give one request each in turn until none has any
  // left; the first turn finds where they end. Returns that end.
  std::size_t take_turns(std::size_t begin) {
    std::size_t end = begin;
    bool any = false;
    for (; !settled() && same_group(end, begin); ++end) any = give_one(end) || any;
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
      const std::size_t at = next_[i]++;
      const bool summary = line.requests[at].level.has_value();
      if (summary && !summary_allowed()) {
        passed_.emplace_back(&line, at);
        continue;
      }
      pick({&line, at}, summary);
      return true;
    }
    return false;
  }

  void pick(std::pair<LineT*, std::size_t> p, bool summary) {
    picks_.push_back(p);
    if (summary) {
      ++summaries_;
    } else {
      ++fulls_picked_;
    }
  }

  Next next_line_;
  std::vector<LineT*> lines_;  // pulled so far, in serving order
  std::size_t at_most_;
  std::vector<std::size_t> next_;                       // per line: the next index to look at
  std::vector<std::pair<LineT*, std::size_t>> picks_;   // taken, in order
  std::vector<std::pair<LineT*, std::size_t>> passed_;  // summaries passed over, in order
  std::size_t passed_at_ = 0;                           // passed_ before it were taken since
  std::size_t summaries_ = 0;                           // among picks_
  std::size_t fulls_ = 0;                               // in all lines
  std::size_t fulls_picked_ = 0;                        // among picks_
};

}  // namespace

std::vector<ChunkRequest> ChunkRequests::take_chunk_requests(std::size_t at_most) {
  std::vector<ChunkRequest> batch;
  auto q = chunk_requests_.lock();
  if (!q || at_most == 0) return batch;
  Queue& queue = **q;
  auto at = queue.order.begin();
  auto next = [&]() -> Line* { return at == queue.order.end() ? nullptr : (at++)->second; };
  Choice<Line, decltype(next)> choice(next, at_most, queue.fulls);
  choice.make();

  batch.reserve(choice.picks().size());
  for (auto [line, index] : choice.picks()) batch.push_back(std::move(line->requests[index]));
  for (const ChunkRequest& r : batch) queue.fulls -= r.level ? 0 : 1;
  // The taken, moved from, leave their lines; what stays keeps its order.
  std::map<Line*, std::vector<std::size_t>> taken;
  for (auto [line, index] : choice.picks()) taken[line].push_back(index);
  for (auto& [line, indices] : taken) {
    queue.order.erase(rank_of(*line));
    std::ranges::sort(indices);
    std::deque<ChunkRequest> kept;
    std::size_t k = 0;
    for (std::size_t i = 0; i < line->requests.size(); ++i) {
      if (k < indices.size() && indices[k] == i) {
        ++k;
        continue;
      }
      kept.push_back(std::move(line->requests[i]));
    }
    line->requests = std::move(kept);
    if (line->requests.empty()) {
      queue.lines.erase(line->player);
    } else {
      queue.order.emplace(rank_of(*line), line);
    }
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
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    queue.fulls += it->level ? 0 : 1;
    auto [entry, fresh] = queue.lines.try_emplace(it->asker.player);
    Line& line = entry->second;
    if (fresh) {
      line.player = it->asker.player;
      line.missing = it->asker.missing;
    } else {
      queue.order.erase(rank_of(line));
    }
    line.requests.push_front(std::move(*it));
    queue.order.emplace(rank_of(line), &line);
  }
}

}  // namespace ostrel_server::transport::endpoint
