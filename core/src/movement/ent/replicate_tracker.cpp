// The tracker's passes: one update's steps over the view, and what the client holds.

#include "movement/ent/replicate.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "movement/ent/replicate_parts.hpp"

namespace ostrel_core::ent::replicate {

Scratch::Scratch() : lists_(std::make_unique<Lists>()) {}
Scratch::~Scratch() = default;
Scratch::Scratch(Scratch&&) noexcept = default;
Scratch& Scratch::operator=(Scratch&&) noexcept = default;

Update Tracker::update(const Entities& store, const View& view,
                       const std::function<bool(EntityId)>& in_view) {
  if (!own_scene_) own_scene_ = std::make_unique<Scene>();
  own_scene_->refresh(store, [&](EntityId id) -> std::optional<std::string_view> {
    if (!in_view(id)) return std::nullopt;
    return std::string_view();
  });
  return update(*own_scene_, view, std::string_view());
}

Update Tracker::update(const Scene& scene, const View& view, std::string_view domain) {
  if (!own_scratch_) own_scratch_ = std::make_unique<Scratch>();
  return update(scene, view, domain, *own_scratch_);
}

Update Tracker::update(const Scene& scene, const View& view, std::string_view domain, Scratch& scratch) {
  // The scene's marks say what changed since this tracker's last look only when that look was
  // at the refresh just before.
  const bool follows = seen_ != 0 && seen_ == scene.previous_;
  seen_ = scene.serial_;
  ++clock_;
  // Pose numbers of another scene mean nothing here: every pose held is compared again, as
  // one of no publication.
  if (scene_ != scene.first_) {
    std::fill(versions_.begin(), versions_.end(), 0);
    scene_ = scene.first_;
  }
  Update out;
  Round r{scene, view, domain, scene.sight(domain, view), follows, *scratch.lists_, out};
  look(r);
  depart(r);
  arrive(r);
  rearm(r);
  move(r);
  settle(out);
  return out;
}

// The slots in view now, less the viewer's own body; the per-slot lists sized to the scene.
void Tracker::look(Round& r) {
  const Scene& scene = r.scene;
  const View& view = r.view;
  Scratch::Lists& sc = r.sc;
  const std::size_t count = scene.items_.size();
  // A smaller store than the last one keeps the bits past its end: nothing is in view there, so
  // what was shown there departs.
  const std::size_t keep = std::max(scene.words(), shown_.size());
  shown_.resize(keep, 0);
  before_.resize(keep, static_cast<std::uint32_t>(poses_.size()));
  owed_.all.resize(keep, 0);
  unspawned_.all.resize(keep, 0);
  loose_.resize(keep, 0);
  sc.view.assign(keep, 0);
  std::copy(r.sight.slots.begin(), r.sight.slots.end(), sc.view.begin());
  if (view.own && view.own->index() < count && scene.items_[view.own->index()].entity &&
      scene.items_[view.own->index()].generation == view.own->generation())
    clear_bit(sc.view, view.own->index());
}

// Gone: shown and no longer in view, or its slot holds another entity now. The records stay
// where they are until place() lays them out for this update's spawns too.
void Tracker::depart(Round& r) {
  const Scene& scene = r.scene;
  const bool follows = r.follows;
  Scratch::Lists& sc = r.sc;
  sc.stay.assign(shown_.size(), 0);
  for (std::size_t w = 0; w < shown_.size(); ++w) sc.stay[w] = shown_[w] & sc.view[w];
  // Another entity in a slot still in view: the scene marks it, or, when this tracker skipped a
  // refresh, each generation is compared. Following, every record is of the entity its slot held
  // at the refresh before, so a slot the scene marks holds another one now.
  if (follows) {
    const std::size_t n = std::min(scene.renewed_.size(), sc.stay.size());
    for (std::size_t w = 0; w < n; ++w) sc.stay[w] &= ~scene.renewed_[w];
  } else {
    each_bit(sc.stay, [&](std::uint32_t slot) {
      if (scene.items_[slot].generation != marks_[index(slot)].generation) clear_bit(sc.stay, slot);
    });
  }
  // The entity a departing record is of: following, the one its slot held at the refresh before,
  // as the scene remembers it (read in one place for every tracker, not in each one's records).
  const auto generation_of = [&](std::uint32_t slot) {
    if (!follows || slot >= scene.items_.size()) return marks_[index(slot)].generation;
    return has_bit(scene.renewed_, slot) ? scene.was_[slot] : scene.items_[slot].generation;
  };
  for (std::size_t w = 0; w < shown_.size(); ++w) {
    const std::uint64_t leaving = shown_[w] & ~sc.stay[w];
    if (leaving == 0) continue;
    for (std::uint64_t b = leaving; b != 0; b &= b - 1) {
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
      r.out.gone.push_back(EntityId::of(slot, generation_of(slot)));
    }
    owed_.take(w, leaving);
    loose_[w] &= sc.stay[w];
  }
}

// Spawns: in view and not staying, with everything the client shows of them; past the view's
// limit, the highest priorities, the rest waiting for later updates.
void Tracker::arrive(Round& r) {
  const Scratch::Lists& sc = r.sc;
  std::size_t count = 0;
  for (std::size_t w = 0; w < sc.view.size(); ++w)
    count += static_cast<std::size_t>(ones(sc.view[w] & ~sc.stay[w]));
  if (count <= r.view.spawns && unspawned_.count != 0) unspawned_.clear(sc.view.size());
  if (count > r.view.spawns) pick_spawns(r);
  place(r);
}

// Lays the records out for the slots of the view (sc.view): those that stay move, each once, to
// their new places, and the new ones are written in theirs, their spawns in slot order.
void Tracker::place(Round& r) {
  const Ranks ranks = rank(r);
  if (ranks.same) return;
  shift_kept(r, ranks.total);
  write_spawns(r, ranks.spawns);
}

// Per word, the records before it as laid out (sc.ranks).
Tracker::Ranks Tracker::rank(Round& r) {
  Scratch::Lists& sc = r.sc;
  const std::vector<std::uint64_t>& next = sc.view;
  const std::vector<std::uint64_t>& kept = sc.stay;
  const std::size_t words = shown_.size();
  Ranks ranks;
  sc.ranks.resize(words);
  for (std::size_t w = 0; w < words; ++w) {
    sc.ranks[w] = ranks.total;
    ranks.total += static_cast<std::uint32_t>(ones(next[w]));
    ranks.spawns += ones(next[w] & ~kept[w]);
    ranks.same = ranks.same && next[w] == shown_[w] && kept[w] == shown_[w];
  }
  return ranks;
}

// The kept records in runs that keep their distance, each run moved once to its place; the
// lists then hold `total` records.
void Tracker::shift_kept(Round& r, std::uint32_t total) {
  Scratch::Lists& sc = r.sc;
  const std::vector<std::uint64_t>& next = sc.view;
  const std::vector<std::uint64_t>& kept = sc.stay;
  // The runs: from, to, length, in slot order.
  sc.shifts.clear();
  const auto add = [&](std::size_t from, std::size_t to, std::size_t n) {
    if (!sc.shifts.empty()) {
      auto& [f, t, m] = sc.shifts.back();
      if (f + m == from && t + m == to) {
        m += n;
        return;
      }
    }
    sc.shifts.push_back({from, to, n});
  };
  for (std::size_t w = 0; w < shown_.size(); ++w) {
    const std::uint64_t k = kept[w];
    if (k == 0) continue;
    if (k == shown_[w] && k == next[w]) {
      add(before_[w], sc.ranks[w], ones(k));
      continue;
    }
    // Between two that go or come, those kept move together.
    const std::uint64_t breaks = (shown_[w] | next[w]) & ~k;
    for (std::uint64_t b = k; b != 0;) {
      const std::uint64_t below = (std::uint64_t{1} << std::countr_zero(b)) - 1;
      const std::uint64_t above = breaks & ~below;
      const std::uint64_t run = above == 0 ? b : b & ((above & (0 - above)) - 1);
      add(before_[w] + ones(shown_[w] & below), sc.ranks[w] + ones(next[w] & below), ones(run));
      b &= ~run;
    }
  }
  // Those that move down go first, in order, and then those that move up, from the back: order
  // is kept, so neither overwrites a record still to move.
  if (total > poses_.size()) resize_records(total);
  for (const auto& [from, to, n] : sc.shifts) {
    if (to < from) move_records(from, n, to);
  }
  for (auto s = sc.shifts.rbegin(); s != sc.shifts.rend(); ++s) {
    const auto& [from, to, n] = *s;
    if (to > from) move_records(from, n, to);
  }
  if (total < poses_.size()) resize_records(total);
}

// The new ones, with everything their spawns carry: the entity as it is, not as last published,
// so that the client starts from the truth. The view is shown from here on.
void Tracker::write_spawns(Round& r, std::size_t spawns) {
  Scratch::Lists& sc = r.sc;
  const Scene& scene = r.scene;
  Update& out = r.out;
  const std::vector<std::uint64_t>& next = sc.view;
  const std::vector<std::uint64_t>& kept = sc.stay;
  const bool ids_only = r.view.spawn_ids_only;
  if (ids_only) {
    out.spawn_ids.reserve(out.spawn_ids.size() + spawns);
  } else {
    out.spawns.reserve(out.spawns.size() + spawns);
  }
  for (std::size_t w = 0; w < shown_.size(); ++w) {
    const std::uint64_t fresh = next[w] & ~kept[w];
    shown_[w] = next[w];
    loose_[w] |= fresh;
    for (std::uint64_t b = fresh; b != 0; b &= b - 1) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(b));
      const std::size_t i = sc.ranks[w] + ones(next[w] & ((std::uint64_t{1} << bit) - 1));
      const auto slot = static_cast<std::uint32_t>(w * 64 + bit);
      const Scene::Item& item = scene.items_[slot];
      const EntityId id = EntityId::of(slot, item.generation);
      if (ids_only) {
        out.spawn_ids.push_back(id);
      } else {
        out.spawns.push_back(spawn_of(*item.entity, id));
      }
      poses_[i] = scene.truths_[slot];
      marks_[i] = Mark{item.generation, item.hands};
      versions_[i] = item.version;
    }
  }
  before_.swap(sc.ranks);
}

// Hand changes of entities that stayed in view: those the scene marks, or all of them.
void Tracker::rearm(Round& r) {
  const Scene& scene = r.scene;
  const Scratch::Lists& sc = r.sc;
  const auto check = [&](std::uint32_t slot) {
    Mark& s = marks_[index(slot)];
    const Scene::Item& item = scene.items_[slot];
    if (s.hands == item.hands) return;
    s.hands = item.hands;
    r.out.armed.push_back(Armed{EntityId::of(slot, item.generation), shown_hands(scene.hands_[slot])});
  };
  if (r.follows) {
    for (std::size_t w = 0; w < scene.rearmed_.size(); ++w) {
      for (std::uint64_t b = scene.rearmed_[w] & sc.stay[w]; b != 0; b &= b - 1)
        check(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    }
  } else {
    each_bit(sc.stay, check);
  }
}

// Moves of entities that stayed in view: of those the scene marks (or all of them), every one
// when they fit the view's limit with those waiting; past it, the nearest and then the highest
// priorities, the rest waiting.
void Tracker::move(Round& r) {
  r.sc.moved.assign(r.sc.view.size(), 0);
  const std::size_t count = move_candidates(r);
  std::size_t sent = 0;
  if (count + owed_.count <= r.view.moves) {
    move_all(r, sent);
  } else {
    move_in_turns(r, sent);
  }
  write_moves(r, sent);
}

// Candidates, in the room of the view (no longer needed as the view): marked (or, not following,
// all whose pose number differs) and not waiting. Their count.
std::size_t Tracker::move_candidates(Round& r) {
  const Scene& scene = r.scene;
  Scratch::Lists& sc = r.sc;
  std::vector<std::uint64_t>& fresh = sc.view;
  std::size_t count = 0;
  for (std::size_t w = 0; w < fresh.size(); ++w) {
    const std::uint64_t marked =
        r.follows ? (w < scene.published_.size() ? scene.published_[w] : 0) : ~std::uint64_t{0};
    fresh[w] = marked & sc.stay[w] & ~owed_.all[w];
    if (!r.follows) {
      for (std::uint64_t b = fresh[w]; b != 0; b &= b - 1) {
        const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
        if (versions_[index(slot)] == scene.items_[slot].version) clear_bit(fresh, slot);
      }
    }
    count += static_cast<std::size_t>(ones(fresh[w]));
  }
  return count;
}

// All of them fit with those owed: no order to keep.
void Tracker::move_all(Round& r, std::size_t& sent) {
  std::vector<std::uint64_t>& fresh = r.sc.view;  // the candidates
  for (std::size_t w = 0; w < fresh.size(); ++w) fresh[w] |= owed_.all[w];
  if (owed_.count != 0) owed_.clear(fresh.size());
  std::size_t w = 0;
  std::uint64_t b = fresh.empty() ? 0 : fresh[0];
  check(
      r, r.view.moves, sent,
      [&]() -> std::uint32_t {
        while (b == 0) {
          if (++w >= fresh.size()) return kEnd;
          b = fresh[w];
        }
        const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
        b &= b - 1;
        return slot;
      },
      [](std::uint32_t, Due) {});
}

// The `sent` moves marked, in slot order.
void Tracker::write_moves(Round& r, std::size_t sent) {
  const Scratch::Lists& sc = r.sc;
  if (r.view.move_ids_only) {
    r.out.move_ids.reserve(sent);
  } else {
    r.out.moves.reserve(sent);
  }
  std::size_t written = 0;
  for (std::size_t w = 0; w < sc.moved.size() && written < sent; ++w) {
    const std::uint64_t bits = sc.moved[w];
    for (std::uint64_t b = bits; b != 0; b &= b - 1) {
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
      write_move(r.scene, r.view, slot, r.out);
      ++written;
    }
  }
}

void Tracker::write_move(const Scene& scene, const View& view, std::uint32_t slot, Update& out) {
  const Scene::Item& item = scene.items_[slot];
  const EntityId id = EntityId::of(slot, item.generation);
  if (view.move_ids_only) {
    out.move_ids.push_back(id);
    return;
  }
  Scene::write_move(item, id, out.moves.emplace_back());
}

// Departures in id order, with those a cleared client may still show.
void Tracker::settle(Update& out) {
  std::sort(out.gone.begin(), out.gone.end());
  if (unsure_.empty()) return;
  std::vector<EntityId> departed;
  for (EntityId id : unsure_) {
    if (!shown(id)) departed.push_back(id);
  }
  unsure_.clear();
  std::vector<EntityId> merged;
  std::set_union(out.gone.begin(), out.gone.end(), departed.begin(), departed.end(),
                 std::back_inserter(merged));
  out.gone = std::move(merged);
}

void Tracker::clear(std::span<const EntityId> missed) {
  std::vector<EntityId> ids(missed.begin(), missed.end());
  std::size_t i = 0;
  each_bit(shown_, [&](std::uint32_t slot) { ids.push_back(EntityId::of(slot, marks_[i++].generation)); });
  ids.insert(ids.end(), unsure_.begin(), unsure_.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  unsure_ = std::move(ids);
  resize_records(0);
  std::fill(shown_.begin(), shown_.end(), 0);
  std::fill(before_.begin(), before_.end(), 0);
  owed_.clear(shown_.size());
  unspawned_.clear(shown_.size());
  std::fill(loose_.begin(), loose_.end(), 0);
}

void Tracker::move_records(std::size_t from, std::size_t n, std::size_t to) {
  const auto move = [&](auto& list) {
    const auto begin = list.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = begin + static_cast<std::ptrdiff_t>(n);
    if (to <= from) {
      std::copy(begin, end, list.begin() + static_cast<std::ptrdiff_t>(to));
    } else {
      std::copy_backward(begin, end, list.begin() + static_cast<std::ptrdiff_t>(to + n));
    }
  };
  move(poses_);
  move(marks_);
  move(versions_);
}

void Tracker::resize_records(std::size_t n) {
  poses_.resize(n);
  marks_.resize(n);
  versions_.resize(n);
}

std::optional<std::size_t> Tracker::shown(EntityId id) const {
  if (!has_bit(shown_, id.index())) return std::nullopt;
  const std::size_t i = index(id.index());
  if (marks_[i].generation != id.generation()) return std::nullopt;
  return i;
}

std::optional<Sent> Tracker::sent(const Scene& scene, EntityId id) const {
  const auto i = shown(id);
  if (!i) return std::nullopt;
  if (has_bit(loose_, id.index())) {
    const Pose& p = poses_[*i];
    return Sent{p.chunk, p.local, p.yaw, p.pitch, p.anim, p.colour};
  }
  if (id.index() >= scene.items_.size()) return std::nullopt;
  const Scene::Item& item = scene.items_[id.index()];
  if (item.generation != id.generation() || item.version != versions_[*i]) return std::nullopt;
  return Sent{item.chunk, item.local, item.yaw, item.pitch, item.anim, item.colour};
}

std::optional<Sent> Tracker::sent(EntityId id) const {
  if (!own_scene_) return std::nullopt;
  return sent(*own_scene_, id);
}

std::size_t Tracker::owed() const { return owed_.count; }

}  // namespace ostrel_core::ent::replicate
