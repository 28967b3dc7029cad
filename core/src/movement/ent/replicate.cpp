#include "movement/ent/replicate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "base/num.hpp"

namespace ostrel_core::ent::replicate {

namespace {

constexpr float kTurn = 6.2831855f;        // radians in a full turn, f32
constexpr float kRightAngle = 1.5707964f;  // pi / 2, f32

bool in_volume(const coords::ChunkPos& at, const View& view) {
  const std::int64_t dx = static_cast<std::int64_t>(at.x) - view.centre.x;
  const std::int64_t dy = static_cast<std::int64_t>(at.y) - view.centre.y;
  const std::int64_t dz = static_cast<std::int64_t>(at.z) - view.centre.z;
  const std::int64_t r = view.radius;
  return std::abs(dy) <= view.vertical && dx * dx + dz * dz <= r * r;
}

// A coordinate NaN on either side always counts as moved.
bool moved(const std::array<float, 3>& now, const std::array<float, 3>& sent) {
  for (int a = 0; a < 3; ++a) {
    if (!(std::fabs(now[a] - sent[a]) < kMoveStep)) return true;
  }
  return false;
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

Scene::Scene(const Entities& store,
             const std::function<std::optional<std::string_view>(EntityId)>& domain_of) {
  struct Key {
    std::uint32_t domain;
    coords::ChunkPos chunk;
    std::uint32_t slot;
  };
  std::vector<Key> keys;
  const auto slots = store.slots();
  items_.resize(slots.size());
  keys.reserve(store.live());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].entity) continue;
    const Entity& e = *slots[i].entity;
    const auto slot = static_cast<std::uint32_t>(i);
    items_[i] = Item{&e,
                     slots[i].generation,
                     e.transform.chunk,
                     e.transform.local,
                     yaw_byte(e.transform.yaw),
                     pitch_byte(e.transform.pitch),
                     e.anim,
                     shown_colour(e),
                     e.hands.main || e.hands.off};
    const auto domain = domain_of(EntityId::of(slot, slots[i].generation));
    if (!domain) continue;
    auto d = std::find(domains_.begin(), domains_.end(), *domain);
    if (d == domains_.end()) d = domains_.emplace(domains_.end(), *domain);
    keys.push_back({static_cast<std::uint32_t>(d - domains_.begin()), e.transform.chunk, slot});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.chunk != b.chunk) return a.chunk < b.chunk;
    return a.slot < b.slot;
  });
  slots_.reserve(keys.size());
  for (const Key& k : keys) {
    if (runs_.empty() || runs_.back().domain != k.domain || runs_.back().chunk != k.chunk) {
      const auto at = static_cast<std::uint32_t>(slots_.size());
      runs_.push_back(Run{k.domain, k.chunk, at, at});
    }
    slots_.push_back(k.slot);
    ++runs_.back().end;
  }
}

const Tracker::Entry* Tracker::shown(EntityId id) const {
  const std::uint32_t slot = id.index();
  if (slot >= at_.size() || at_[slot] == kNone) return nullptr;
  const Entry& e = entries_[at_[slot]];
  return e.generation == id.generation() ? &e : nullptr;
}

std::optional<Sent> Tracker::sent(EntityId id) const {
  const Entry* e = shown(id);
  if (!e) return std::nullopt;
  return Sent{hands_[at_[id.index()]], e->chunk, e->local, e->yaw, e->pitch, e->anim, e->colour};
}

Update Tracker::update(const Entities& store, const View& view,
                       const std::function<bool(EntityId)>& in_view) {
  const Scene scene(store, [&](EntityId id) -> std::optional<std::string_view> {
    if (!in_view(id)) return std::nullopt;
    return std::string_view();
  });
  return update(scene, view, std::string_view());
}

Update Tracker::update(const Scene& scene, const View& view, std::string_view domain) {
  const std::uint32_t pass = ++pass_;
  Update out;
  const std::size_t count = scene.items_.size();
  if (at_.size() < count) at_.resize(count, kNone);

  // The slots in view, as bits: whole chunks of the viewer's domain at a time.
  marks_.assign((count + 63) / 64, 0);
  const auto d = std::find(scene.domains_.begin(), scene.domains_.end(), domain);
  if (d != scene.domains_.end()) {
    const auto index = static_cast<std::uint32_t>(d - scene.domains_.begin());
    auto run = std::lower_bound(scene.runs_.begin(), scene.runs_.end(), index,
                                [](const Scene::Run& r, std::uint32_t i) { return r.domain < i; });
    for (; run != scene.runs_.end() && run->domain == index; ++run) {
      if (!in_volume(run->chunk, view)) continue;
      for (std::uint32_t k = run->begin; k < run->end; ++k) {
        const std::uint32_t slot = scene.slots_[k];
        marks_[slot / 64] |= std::uint64_t{1} << (slot % 64);
      }
    }
  }

  for (std::size_t w = 0; w < marks_.size(); ++w) {
    for (std::uint64_t bits = marks_[w]; bits != 0; bits &= bits - 1) {
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const Scene::Item& item = scene.items_[slot];
      const EntityId id = EntityId::of(slot, item.generation);
      if (view.own && *view.own == id) continue;

      std::uint32_t& at = at_[slot];
      const bool fresh = at == kNone || entries_[at].generation != item.generation;
      if (at == kNone) {
        at = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back();
        hands_.emplace_back();
      } else if (fresh) {
        // The slot holds another entity now: the one shown has gone.
        out.gone.push_back(EntityId::of(slot, entries_[at].generation));
      }
      Entry& s = entries_[at];
      s.pass = pass;
      if (fresh) {
        const Entity& e = *item.entity;
        out.spawns.push_back(Spawn{e.model, e.item, e.hands, e.nametag, id, e.transform, e.collider,
                                   e.velocity, e.anim, item.colour});
        s = Entry{slot,     item.generation, pass,      item.chunk,  item.local,
                  item.yaw, item.pitch,      item.anim, item.colour, item.armed};
        hands_[at] = e.hands;
        continue;
      }
      if (item.chunk != s.chunk || item.anim != s.anim || item.colour != s.colour || item.yaw != s.yaw ||
          item.pitch != s.pitch || moved(item.local, s.local)) {
        out.moves.push_back(Delta{id, item.chunk, item.local, item.entity->velocity, item.yaw, item.pitch,
                                  item.anim, item.colour});
        s.chunk = item.chunk;
        s.local = item.local;
        s.yaw = item.yaw;
        s.pitch = item.pitch;
        s.anim = item.anim;
        s.colour = item.colour;
      }
      if ((item.armed || s.armed) && item.entity->hands != hands_[at]) {
        out.armed.push_back(Armed{id, item.entity->hands});
        hands_[at] = item.entity->hands;
        s.armed = item.armed;
      }
    }
  }

  // Shown before and not found now: gone, its place taken by the last entry.
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i].pass == pass) {
      ++i;
      continue;
    }
    out.gone.push_back(EntityId::of(entries_[i].slot, entries_[i].generation));
    at_[entries_[i].slot] = kNone;
    if (i + 1 != entries_.size()) {
      entries_[i] = entries_.back();
      hands_[i] = std::move(hands_.back());
      at_[entries_[i].slot] = static_cast<std::uint32_t>(i);
    }
    entries_.pop_back();
    hands_.pop_back();
  }
  std::sort(out.gone.begin(), out.gone.end());

  if (!unsure_.empty()) {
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
  return out;
}

void Tracker::clear(std::span<const EntityId> missed) {
  std::vector<EntityId> ids(missed.begin(), missed.end());
  for (const Entry& e : entries_) {
    ids.push_back(EntityId::of(e.slot, e.generation));
    at_[e.slot] = kNone;
  }
  ids.insert(ids.end(), unsure_.begin(), unsure_.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  unsure_ = std::move(ids);
  entries_.clear();
  hands_.clear();
}

}  // namespace ostrel_core::ent::replicate
