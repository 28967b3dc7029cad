#include "movement/ent/replicate.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "base/num.hpp"
#include "base/text.hpp"

namespace ostrel_core::ent::replicate {

namespace {

constexpr float kTurn = 6.2831855f;        // radians in a full turn, f32
constexpr float kRightAngle = 1.5707964f;  // pi / 2, f32

// Refresh and hands numbers, unique across every scene of the process, so that a tracker that
// moves to another scene never takes another scene's number for its own.
std::atomic<std::uint64_t> refreshes{0};
std::atomic<std::uint64_t> hands_numbers{0};

// A coordinate NaN on either side always counts as moved.
bool moved(const std::array<float, 3>& now, const std::array<float, 3>& sent) {
  for (int a = 0; a < 3; ++a) {
    if (!(std::fabs(now[a] - sent[a]) < kMoveStep)) return true;
  }
  return false;
}

void set_bit(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
}
void clear_bit(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  bits[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
}
bool has_bit(const std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  return slot / 64 < bits.size() && ((bits[slot / 64] >> (slot % 64)) & 1) != 0;
}

// Pose numbers go round past 0, which stands for none.
std::uint32_t next_version(std::uint32_t v) { return v + 1 == 0 ? 1 : v + 1; }

// Calls f(slot) for every set bit, in ascending order.
template <class F>
void each_bit(const std::vector<std::uint64_t>& bits, F&& f) {
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t b = bits[w]; b != 0; b &= b - 1)
      f(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
  }
}

std::int64_t squared(std::int64_t v) { return v * v; }

// The set bits of `x`, inline: without the processor's own instruction, std::popcount is a call.
std::size_t ones(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace

std::uint8_t yaw_byte(float yaw) {
  if (!std::isfinite(yaw)) return 0;
  const float q = yaw / kTurn;
  float f = q - std::trunc(q);
  if (f < 0.0f) f = f + 1.0f;
  return std::min<std::uint8_t>(num::saturate<std::uint8_t>(f * 256.0f), 255);
}

std::int8_t pitch_byte(float pitch) {
  const float p = std::clamp(pitch, -kRightAngle, kRightAngle);
  return num::saturate<std::int8_t>(p / kRightAngle * 127.0f);
}

Rgb shown_colour(const Entity& e) {
  if (!e.flash || e.flash->total < 1) return e.tint;
  const auto mix = [&](std::uint8_t tint, std::uint8_t flash) {
    const std::int32_t v = tint + (flash - tint) * static_cast<std::int32_t>(e.flash->left) / e.flash->total;
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  };
  const Rgb& f = e.flash->colour;
  return {mix(e.tint.r, f.r), mix(e.tint.g, f.g), mix(e.tint.b, f.b)};
}

namespace {

void cut(std::string& text, std::size_t max) {
  if (text.size() > max) text.resize(text::prefix_utf8(text, max).size());
}

void cut(std::optional<inventory::Stack>& stack) {
  if (stack && stack->detail) cut(*stack->detail, inventory::kMaxDetailBytes);
}

// What a client is sent of a pair of hands: their details cut.
Hands shown_hands(Hands hands) {
  cut(hands.main);
  cut(hands.off);
  return hands;
}

}  // namespace

// A stored entity may hold longer texts than a script may give (its row is kept as it is); a
// client is sent them cut, so that a full batch of spawns fits its frame.
Spawn spawn_of(const Entity& e, EntityId id) {
  Spawn s{e.model,     e.item,     e.hands,    e.nametag, id,
          e.transform, e.collider, e.velocity, e.anim,    shown_colour(e)};
  if (s.model) cut(*s.model, kMaxModelBytes);
  if (s.nametag) {
    if (auto* tag = std::get_if<component::NametagText>(&*s.nametag)) cut(tag->text, kMaxNametagBytes);
  }
  cut(s.item);
  cut(s.hands.main);
  cut(s.hands.off);
  return s;
}

// ---- Scene ---------------------------------------------------------------------------------

Scene::Scene(const Entities& store, const DomainOf& domain_of) { refresh(store, domain_of); }

std::size_t Scene::SightHash::operator()(const SightKey& k) const {
  std::uint64_t h = k.domain;
  for (const std::int64_t v : {std::int64_t{k.centre.x}, std::int64_t{k.centre.y}, std::int64_t{k.centre.z},
                               std::int64_t{k.radius} << 8 | k.vertical}) {
    h = (h ^ static_cast<std::uint64_t>(v)) * 0x100000001B3ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

void Scene::refresh(const Entities& store, const DomainOf& domain_of) {
  previous_ = serial_;
  serial_ = ++refreshes;
  if (first_ == 0) first_ = serial_;
  const auto slots = store.slots();
  if (items_.size() > slots.size()) {
    // Another store, or a smaller one: what lies past its end is gone.
    items_.resize(slots.size());
    hands_.resize(slots.size());
  }
  items_.resize(slots.size());
  hands_.resize(slots.size());
  published_.assign(words(), 0);
  rearmed_.assign(words(), 0);
  renewed_.assign(words(), 0);

  struct Key {
    std::uint32_t domain;
    coords::ChunkPos chunk;
    std::uint32_t slot;
  };
  std::vector<Key> keys;
  keys.reserve(store.live());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Item& item = items_[i];
    const auto slot = static_cast<std::uint32_t>(i);
    if (!slots[i].entity) {
      if (item.entity) set_bit(renewed_, slot);
      item = Item{};
      hands_[i] = Hands{};
      continue;
    }
    const Entity& e = *slots[i].entity;
    const bool fresh = !item.entity || item.generation != slots[i].generation;
    const Item now{&e,
                   slots[i].generation,
                   kNoDomain,
                   item.version,
                   item.hands,
                   e.transform.chunk,
                   e.transform.local,
                   e.velocity,
                   yaw_byte(e.transform.yaw),
                   pitch_byte(e.transform.pitch),
                   e.anim,
                   shown_colour(e)};
    if (fresh) {
      // Its first pose is published as it spawns; the number only has to differ from the last.
      set_bit(renewed_, slot);
      hands_[i] = e.hands;
      item = now;
      item.version = next_version(now.version);
      item.hands = ++hands_numbers;
    } else {
      // The pose published before stays until the entity moved on from it.
      const bool due = now.chunk != item.chunk || now.yaw != item.yaw || now.pitch != item.pitch ||
                       now.anim != item.anim || now.colour != item.colour || moved(now.local, item.local);
      Item next = due ? now : item;
      next.entity = &e;
      next.domain = kNoDomain;
      if (due) {
        next.version = next_version(next.version);
        set_bit(published_, slot);
      }
      item = next;
      if (e.hands != hands_[i]) {
        hands_[i] = e.hands;
        item.hands = ++hands_numbers;
        set_bit(rearmed_, slot);
      }
    }
    const auto domain = domain_of(EntityId::of(slot, slots[i].generation));
    if (!domain) continue;
    auto d = std::find(domains_.begin(), domains_.end(), *domain);
    if (d == domains_.end()) d = domains_.emplace(domains_.end(), *domain);
    item.domain = static_cast<std::uint32_t>(d - domains_.begin());
    keys.push_back({item.domain, e.transform.chunk, slot});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.chunk.x != b.chunk.x) return a.chunk.x < b.chunk.x;
    if (a.chunk.z != b.chunk.z) return a.chunk.z < b.chunk.z;
    if (a.chunk.y != b.chunk.y) return a.chunk.y < b.chunk.y;
    return a.slot < b.slot;
  });
  runs_.clear();
  slots_.clear();
  slots_.reserve(keys.size());
  for (const Key& k : keys) {
    if (runs_.empty() || runs_.back().domain != k.domain || runs_.back().chunk != k.chunk) {
      const auto at = static_cast<std::uint32_t>(slots_.size());
      runs_.push_back(Run{k.domain, k.chunk, at, at});
    }
    slots_.push_back(k.slot);
    ++runs_.back().end;
  }
  sights_.clear();
}

const Scene::Sight& Scene::sight(std::string_view domain, const View& view) const {
  static const Sight kNothing;
  const auto d = std::find(domains_.begin(), domains_.end(), domain);
  if (d == domains_.end()) return kNothing;
  const SightKey key{static_cast<std::uint32_t>(d - domains_.begin()), view.centre, view.radius,
                     view.vertical};
  // Read first: a prepared sight is only read, whichever thread asks.
  if (const auto found = sights_.find(key); found != sights_.end()) return found->second;
  Sight& s = sights_[key];
  s.slots.assign(words(), 0);
  // Column by column of the disc: the runs of chunk x, with z in reach, then the layers.
  const std::int64_t r = view.radius;
  const coords::ChunkPos& c = view.centre;
  const auto before = [](const Run& run, const std::array<std::int64_t, 3>& k) {
    if (run.domain != k[0]) return run.domain < k[0];
    if (run.chunk.x != k[1]) return run.chunk.x < k[1];
    return run.chunk.z < k[2];
  };
  std::vector<std::pair<std::int64_t, std::uint32_t>> found;  // (distance, run)
  for (std::int64_t dx = -r; dx <= r; ++dx) {
    const std::int64_t x = std::int64_t{c.x} + dx;
    std::int64_t w = 0;
    while (squared(w + 1) + squared(dx) <= r * r) ++w;
    auto run = std::lower_bound(runs_.begin(), runs_.end(),
                                std::array<std::int64_t, 3>{key.domain, x, c.z - w}, before);
    for (; run != runs_.end() && run->domain == key.domain && run->chunk.x == x && run->chunk.z <= c.z + w;
         ++run) {
      const std::int64_t dy = std::int64_t{run->chunk.y} - c.y;
      const std::int64_t dz = std::int64_t{run->chunk.z} - c.z;
      if (std::abs(dy) > view.vertical || squared(dx) + squared(dz) > r * r) continue;
      found.emplace_back(squared(dx) + squared(dy) + squared(dz),
                         static_cast<std::uint32_t>(run - runs_.begin()));
      for (std::uint32_t k = run->begin; k < run->end; ++k) set_bit(s.slots, slots_[k]);
    }
  }
  std::sort(found.begin(), found.end());
  s.runs.reserve(found.size());
  for (const auto& [distance, run] : found) s.runs.push_back(run);
  return s;
}

// ---- Tracker -------------------------------------------------------------------------------

inline std::size_t Tracker::index(std::uint32_t slot) const {
  const std::uint64_t below = (std::uint64_t{1} << (slot % 64)) - 1;
  return before_[slot / 64] + ones(shown_[slot / 64] & below);
}

void Tracker::move_records(std::size_t from, std::size_t n, std::size_t to) {
  const auto move = [&](auto& list) {
    std::copy_n(list.begin() + static_cast<std::ptrdiff_t>(from), n,
                list.begin() + static_cast<std::ptrdiff_t>(to));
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

void Tracker::rank() {
  before_.resize(shown_.size());
  std::uint32_t n = 0;
  for (std::size_t w = 0; w < shown_.size(); ++w) {
    before_[w] = n;
    n += static_cast<std::uint32_t>(ones(shown_[w]));
  }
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

std::size_t Tracker::owed() const {
  std::size_t n = 0;
  for (const std::uint64_t w : owed_) n += static_cast<std::size_t>(ones(w));
  return n;
}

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
  // The scene's marks say what changed since this tracker's last look only when that look was
  // at the refresh just before.
  const bool follows = seen_ != 0 && seen_ == scene.previous_;
  seen_ = scene.serial_;
  // Pose numbers of another scene mean nothing here: every pose held is compared again, as
  // one of no publication.
  if (scene_ != scene.first_) {
    std::fill(versions_.begin(), versions_.end(), 0);
    scene_ = scene.first_;
  }
  Update out;
  out.moves.reserve(std::min<std::size_t>(view.moves, 64));
  look(scene, view, domain);
  depart(scene, follows, out);
  arrive(scene, view, domain, out);
  rearm(scene, follows, out);
  move(scene, view, domain, follows, out);
  settle(out);
  return out;
}

// The slots in view now, less the viewer's own body; the per-slot lists sized to the scene.
void Tracker::look(const Scene& scene, const View& view, std::string_view domain) {
  const std::size_t count = scene.items_.size();
  // A smaller store than the last one keeps the bits past its end: nothing is in view there, so
  // what was shown there departs.
  const std::size_t keep = std::max(scene.words(), shown_.size());
  shown_.resize(keep, 0);
  before_.resize(keep, static_cast<std::uint32_t>(poses_.size()));
  owed_.resize(keep, 0);
  loose_.resize(keep, 0);
  view_.assign(keep, 0);
  const Scene::Sight& sight = scene.sight(domain, view);
  std::copy(sight.slots.begin(), sight.slots.end(), view_.begin());
  if (view.own && view.own->index() < count && scene.items_[view.own->index()].entity &&
      scene.items_[view.own->index()].generation == view.own->generation())
    clear_bit(view_, view.own->index());
}

// Gone: shown and no longer in view, or its slot holds another entity now.
void Tracker::depart(const Scene& scene, bool follows, Update& out) {
  stay_.assign(shown_.size(), 0);
  for (std::size_t w = 0; w < shown_.size(); ++w) stay_[w] = shown_[w] & view_[w];
  // Another entity in a slot still in view: the scene marks it, or, when this tracker skipped a
  // refresh, each generation is compared.
  const auto renewed = [&](std::uint32_t slot) {
    if (scene.items_[slot].generation != marks_[index(slot)].generation) clear_bit(stay_, slot);
  };
  if (follows) {
    for (std::size_t w = 0; w < scene.renewed_.size(); ++w) {
      for (std::uint64_t b = scene.renewed_[w] & stay_[w]; b != 0; b &= b - 1)
        renewed(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    }
  } else {
    each_bit(stay_, renewed);
  }
  // The records of those that stay close up, in order.
  std::size_t kept = 0;
  for (std::size_t w = 0; w < shown_.size(); ++w) {
    if (shown_[w] == stay_[w]) {
      const auto n = static_cast<std::size_t>(ones(shown_[w]));
      if (kept != before_[w]) move_records(before_[w], n, kept);
      kept += n;
      owed_[w] &= stay_[w];
      loose_[w] &= stay_[w];
      continue;
    }
    std::size_t i = before_[w];
    for (std::uint64_t b = shown_[w]; b != 0; b &= b - 1, ++i) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(b));
      if ((stay_[w] >> bit) & 1) {
        move_records(i, 1, kept++);
      } else {
        out.gone.push_back(EntityId::of(static_cast<std::uint32_t>(w * 64 + bit), marks_[i].generation));
      }
    }
    shown_[w] = stay_[w];
    owed_[w] &= stay_[w];
    loose_[w] &= stay_[w];
  }
  if (kept == poses_.size()) return;
  resize_records(kept);
  rank();
}

// Spawns: in view and not shown, with everything the client shows of them; past the view's
// limit, the nearest chunks' first and the rest left for later updates.
void Tracker::arrive(const Scene& scene, const View& view, std::string_view domain, Update& out) {
  std::size_t count = 0;
  for (std::size_t w = 0; w < view_.size(); ++w)
    count += static_cast<std::size_t>(ones(view_[w] & ~shown_[w]));
  if (count == 0) return;
  if (count > view.spawns) {
    // What stayed is shown already: the view keeps it and the picked slots only.
    picked_.assign(view_.size(), 0);
    std::size_t left = view.spawns;
    const Scene::Sight& sight = scene.sight(domain, view);
    for (auto r = sight.runs.begin(); r != sight.runs.end() && left > 0; ++r) {
      const Scene::Run& run = scene.runs_[*r];
      for (std::uint32_t k = run.begin; k < run.end && left > 0; ++k) {
        const std::uint32_t slot = scene.slots_[k];
        if (has_bit(view_, slot) && !has_bit(shown_, slot)) {
          set_bit(picked_, slot);
          --left;
        }
      }
    }
    for (std::size_t w = 0; w < view_.size(); ++w) view_[w] = shown_[w] | picked_[w];
  }
  // The new records go in among the kept ones in place, from the back: each kept record moves
  // up by the new ones before it, and those before the first new one stay where they are.
  // Past the limit, exactly `view.spawns` were picked: every slot in view lies in the sight's runs.
  const std::size_t fresh_count = std::min(count, view.spawns);
  // The list the view's spawns go to: ids alone, or in full.
  const auto spawned = [&](const auto& f) {
    if (view.spawn_ids_only) return f(out.spawn_ids);
    return f(out.spawns);
  };
  const std::size_t spawned_before = spawned([](const auto& list) { return list.size(); });
  spawned([&](auto& list) { list.reserve(spawned_before + fresh_count); });
  std::size_t from = poses_.size();     // past the next kept record to move
  std::size_t to = from + fresh_count;  // past the next place to fill; to - from new ones are left
  resize_records(to);
  for (std::size_t w = view_.size(); w-- > 0 && to != from;) {
    const std::uint64_t kept = shown_[w];
    const std::uint64_t fresh = view_[w] & ~kept;
    shown_[w] = kept | fresh;
    loose_[w] |= fresh;
    for (std::uint64_t b = kept | fresh; b != 0 && to != from;) {
      const auto bit = static_cast<std::size_t>(63 - std::countl_zero(b));
      b &= ~(std::uint64_t{1} << bit);
      --to;
      if (((fresh >> bit) & 1) == 0) {
        move_records(--from, 1, to);
        continue;
      }
      const auto slot = static_cast<std::uint32_t>(w * 64 + bit);
      // The entity as it is, not as last published: the client starts from the truth.
      const Scene::Item& item = scene.items_[slot];
      const Entity& e = *item.entity;
      const EntityId id = EntityId::of(slot, item.generation);
      if (view.spawn_ids_only) {
        out.spawn_ids.push_back(id);
      } else {
        out.spawns.push_back(spawn_of(e, id));
      }
      poses_[to] = Pose{e.transform.chunk,
                        e.transform.local,
                        yaw_byte(e.transform.yaw),
                        pitch_byte(e.transform.pitch),
                        e.anim,
                        shown_colour(e)};
      marks_[to] = Mark{item.generation, item.hands};
      versions_[to] = item.version;
    }
  }
  // Found from the back: the spawns in slot order.
  spawned([&](auto& list) {
    std::reverse(list.begin() + static_cast<std::ptrdiff_t>(spawned_before), list.end());
  });
  rank();
}

// Hand changes of entities that stayed in view: those the scene marks, or all of them.
void Tracker::rearm(const Scene& scene, bool follows, Update& out) {
  const auto check = [&](std::uint32_t slot) {
    Mark& s = marks_[index(slot)];
    const Scene::Item& item = scene.items_[slot];
    if (s.hands == item.hands) return;
    s.hands = item.hands;
    out.armed.push_back(Armed{EntityId::of(slot, item.generation), shown_hands(scene.hands_[slot])});
  };
  if (follows) {
    for (std::size_t w = 0; w < scene.rearmed_.size(); ++w) {
      for (std::uint64_t b = scene.rearmed_[w] & stay_[w]; b != 0; b &= b - 1)
        check(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    }
  } else {
    each_bit(stay_, check);
  }
}

bool Tracker::send_if_due(const Scene& scene, std::uint32_t slot, std::size_t i, Update& out) {
  const Scene::Item& item = scene.items_[slot];
  std::uint32_t& version = versions_[i];
  if (version == item.version) return false;
  version = item.version;
  // A client that holds a spawn's pose is sent a publication only when the rule finds it moved
  // on from that pose; one that holds a published pose is sent every newer one.
  if (has_bit(loose_, slot)) {
    const Pose& p = poses_[i];
    if (item.chunk == p.chunk && item.anim == p.anim && item.colour == p.colour && item.yaw == p.yaw &&
        item.pitch == p.pitch && !moved(item.local, p.local))
      return false;
    clear_bit(loose_, slot);
  }
  // Field by field: an aggregate made on the stack and copied whole is read back before its
  // small stores land.
  Delta& d = out.moves.emplace_back();
  d.id = EntityId::of(slot, item.generation);
  d.chunk = item.chunk;
  d.local = item.local;
  d.velocity = item.velocity;
  d.yaw = item.yaw;
  d.pitch = item.pitch;
  d.anim = item.anim;
  d.colour = item.colour;
  return true;
}

template <class Next, class Each>
void Tracker::check(const Scene& scene, std::size_t limit, std::size_t& sent, Update& out, Next next,
                    const Each& each) {
  // The records of the next few slots are asked for while one is compared: each is likely out of
  // the cache, and the reads overlap.
  constexpr std::size_t kAhead = 8;
  std::array<std::pair<std::uint32_t, std::size_t>, kAhead> ahead{};
  std::size_t head = 0;
  std::size_t queued = 0;
  const auto fetch = [&] {
    const std::uint32_t slot = next();
    if (slot == kEnd) return false;
    const std::size_t i = index(slot);
    __builtin_prefetch(&versions_[i]);
    if (has_bit(loose_, slot)) __builtin_prefetch(&poses_[i]);
    ahead[(head + queued) % kAhead] = {slot, i};
    ++queued;
    return true;
  };
  while (queued < kAhead && fetch()) {
  }
  while (queued > 0 && sent < limit) {
    const auto [slot, i] = ahead[head];
    head = (head + 1) % kAhead;
    --queued;
    fetch();
    each(slot);
    if (send_if_due(scene, slot, i, out)) ++sent;
  }
}

std::size_t Tracker::pay_owed(const Scene& scene, std::size_t limit, Update& out) {
  const std::size_t total = owed_.size() * 64;
  if (turn_ >= total) turn_ = 0;
  // From the turn's slot on, then from the first slot up to it.
  const std::size_t from = turn_;
  std::size_t w = from / 64;
  std::size_t passed = 0;  // words gone through
  std::uint64_t b = w < owed_.size() ? owed_[w] & (~std::uint64_t{0} << (from % 64)) : 0;
  const auto next = [&]() -> std::uint32_t {
    while (b == 0) {
      if (++passed > owed_.size()) return kEnd;
      w = (w + 1) % owed_.size();
      b = owed_[w];
      // Back at the turn's word: only the slots before the turn's.
      if (passed == owed_.size()) b &= (std::uint64_t{1} << (from % 64)) - 1;
    }
    const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
    b &= b - 1;
    return slot;
  };
  std::size_t sent = 0;
  check(scene, limit, sent, out, next, [&](std::uint32_t slot) {
    clear_bit(owed_, slot);
    turn_ = slot + 1;
  });
  return sent;
}

// Moves of entities that stayed in view: of those the scene marks (or all of them), the nearest
// chunks' first; past the view's limit they are owed. Owed moves from earlier updates get up to
// half of the limit first, and whatever the new ones leave.
void Tracker::move(const Scene& scene, const View& view, std::string_view domain, bool follows, Update& out) {
  // Candidates: marked (or, not following, all) and not owed already.
  std::vector<std::uint64_t>& fresh = view_;  // no longer needed as the view
  for (std::size_t w = 0; w < fresh.size(); ++w) {
    const std::uint64_t marked =
        follows ? (w < scene.published_.size() ? scene.published_[w] : 0) : ~std::uint64_t{0};
    fresh[w] = marked & stay_[w] & ~owed_[w];
  }
  std::size_t budget = view.moves;
  bool any_owed = false;
  for (const std::uint64_t w : owed_) any_owed = any_owed || w != 0;
  if (any_owed)
    budget -= pay_owed(scene, std::max<std::size_t>(budget / 2, std::min<std::size_t>(budget, 1)), out);
  std::size_t left = 0;
  for (const std::uint64_t w : fresh) left += static_cast<std::size_t>(ones(w));
  std::size_t sent = 0;
  const auto checked = [&](std::uint32_t slot) { clear_bit(fresh, slot); };
  if (left <= budget) {
    // All of them fit: no order to keep.
    std::size_t w = 0;
    std::uint64_t b = fresh.empty() ? 0 : fresh[0];
    check(
        scene, budget, sent, out,
        [&]() -> std::uint32_t {
          while (b == 0) {
            if (++w >= fresh.size()) return kEnd;
            b = fresh[w];
          }
          const auto slot =
              static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
          b &= b - 1;
          return slot;
        },
        checked);
  } else {
    const Scene::Sight& sight = scene.sight(domain, view);
    auto r = sight.runs.begin();
    std::uint32_t k = r == sight.runs.end() ? 0 : scene.runs_[*r].begin;
    check(
        scene, budget, sent, out,
        [&]() -> std::uint32_t {
          while (r != sight.runs.end()) {
            const Scene::Run& run = scene.runs_[*r];
            while (k < run.end) {
              const std::uint32_t slot = scene.slots_[k++];
              if (has_bit(fresh, slot)) return slot;
            }
            if (++r != sight.runs.end()) k = scene.runs_[*r].begin;
          }
          return kEnd;
        },
        checked);
  }
  budget -= sent;
  // What the limit left unchecked may be due: owed.
  for (std::size_t w = 0; w < fresh.size(); ++w) owed_[w] |= fresh[w];
  if (budget > 0) pay_owed(scene, budget, out);
  std::sort(out.moves.begin(), out.moves.end(),
            [](const Delta& a, const Delta& b) { return a.id.index() < b.id.index(); });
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
  std::fill(owed_.begin(), owed_.end(), 0);
  std::fill(loose_.begin(), loose_.end(), 0);
}

}  // namespace ostrel_core::ent::replicate
