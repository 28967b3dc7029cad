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
  if (line.requests.size() >= kChunkRequestShare) return std::nullopt;
  line.missing = asker.missing;
  auto [reply, receiver] = ostrel_core::sync::oneshot::channel<std::optional<Served>>();
  line.requests.push_back(ChunkRequest{std::move(id), pos, level, std::move(reply), asker, queue.arrivals++});
  ++queue.total;
  return std::optional<ServedReceiver>(std::move(receiver));
}

std::size_t ChunkRequests::queued_chunk_requests() {
  auto q = chunk_requests_.lock();
  return q ? (*q)->total : 0;
}

namespace {

// One take's choice, made before anything moves: which requests, by line and index, in the
// order they are taken.
template <typename LineT>
class Choice {
 public:
  Choice(std::vector<LineT*> lines, std::size_t at_most) : lines_(std::move(lines)), at_most_(at_most) {
    next_.assign(lines_.size(), 0);
  }

  // Picks in serving order until `at_most` are picked or none is left.
  void make() {
    for (std::size_t begin = 0; begin < lines_.size() && !full();) {
      std::size_t end = begin + 1;
      while (end < lines_.size() && lines_[end]->missing == lines_[begin]->missing) ++end;
      take_turns(begin, end);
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

  // Lines [begin, end) give one request each in turn until none has any left.
  void take_turns(std::size_t begin, std::size_t end) {
    for (bool any = true; any && !full();) {
      any = false;
      for (std::size_t i = begin; i < end && !full(); ++i) any = give_one(i) || any;
    }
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
    if (summary) ++summaries_;
  }

  std::vector<LineT*> lines_;  // in serving order
  std::size_t at_most_;
  std::vector<std::size_t> next_;                       // per line: the next index to look at
  std::vector<std::pair<LineT*, std::size_t>> picks_;   // taken, in order
  std::vector<std::pair<LineT*, std::size_t>> passed_;  // summaries passed over, in order
  std::size_t passed_at_ = 0;                           // passed_ before it were taken since
  std::size_t summaries_ = 0;                           // among picks_
};

}  // namespace

std::vector<ChunkRequest> ChunkRequests::take_chunk_requests(std::size_t at_most) {
  std::vector<ChunkRequest> batch;
  auto q = chunk_requests_.lock();
  if (!q || at_most == 0) return batch;
  Queue& queue = **q;
  std::vector<Line*> order;
  order.reserve(queue.lines.size());
  for (auto& [player, line] : queue.lines) order.push_back(&line);
  std::ranges::sort(order, [](const Line* a, const Line* b) {
    if (a->missing != b->missing) return a->missing > b->missing;
    return a->requests.front().arrival < b->requests.front().arrival;  // arrivals are unique
  });
  Choice<Line> choice(std::move(order), at_most);
  choice.make();

  batch.reserve(choice.picks().size());
  for (auto [line, at] : choice.picks()) batch.push_back(std::move(line->requests[at]));
  // The taken, moved from, leave their lines; what stays keeps its order.
  std::map<Line*, std::vector<std::size_t>> taken;
  for (auto [line, at] : choice.picks()) taken[line].push_back(at);
  for (auto& [line, indices] : taken) {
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
  }
  std::erase_if(queue.lines, [](const auto& entry) { return entry.second.requests.empty(); });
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
    auto [entry, fresh] = queue.lines.try_emplace(it->asker.player);
    if (fresh) entry->second.missing = it->asker.missing;
    entry->second.requests.push_front(std::move(*it));
  }
}

}  // namespace ostrel_server::transport::endpoint
