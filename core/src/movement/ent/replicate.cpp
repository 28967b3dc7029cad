#include "movement/ent/replicate.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "base/nearly_sorted.hpp"
#include "base/num.hpp"
#include "base/text.hpp"
#include "movement/ent/replicate_parts.hpp"

namespace ostrel_core::ent::replicate {

namespace {

constexpr float kTurn = 6.2831855f;        // radians in a full turn, f32
constexpr float kRightAngle = 1.5707964f;  // pi / 2, f32

// Refresh and hands numbers, unique across every scene of the process, so that a tracker that
// moves to another scene never takes another scene's number for its own.
std::atomic<std::uint64_t> refreshes{0};
std::atomic<std::uint64_t> hands_numbers{0};

// Pose numbers go round past 0, which stands for none.
std::uint32_t next_version(std::uint32_t v) { return v + 1 == 0 ? 1 : v + 1; }

std::int64_t squared(std::int64_t v) { return v * v; }

int column_along(float v) {
  int c = 0;
  for (int k = 1; k < kColumns; ++k) c += v >= kColumnCells * static_cast<float>(k) ? 1 : 0;
  return c;
}
std::uint8_t column_of(const std::array<float, 3>& local) {
  return static_cast<std::uint8_t>(column_along(local[0]) * kColumns + column_along(local[2]));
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

}  // namespace

Hands shown_hands(Hands hands) {
  cut(hands.main);
  cut(hands.off);
  return hands;
}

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

// A new number, and every per-slot list sized to `slots`, the marks cleared.
void Scene::begin(std::size_t slots) {
  previous_ = serial_;
  serial_ = ++refreshes;
  if (first_ == 0) first_ = serial_;
  if (items_.size() > slots) {
    // Another store, or a smaller one: what lies past its end is gone.
    items_.resize(slots);
    hands_.resize(slots);
    truths_.resize(slots);
    was_.resize(slots);
  }
  items_.resize(slots);
  hands_.resize(slots);
  truths_.resize(slots);
  was_.resize(slots);
  published_.assign(words(), 0);
  rearmed_.assign(words(), 0);
  renewed_.assign(words(), 0);
}

// The slot as the store holds it now: a pose published when its entity is new or moved on from
// the pose published last, the hands numbered anew when they changed, and a slot left or taken
// by another entity marked renewed. Inline, as key() is: called for every slot, the two as calls
// made the refresh a sixth slower.
[[gnu::always_inline]] inline void Scene::take(std::uint32_t slot, const Slot& in) {
  Item& item = items_[slot];
  if (!in.entity) {
    if (item.entity) {
      set_bit(renewed_, slot);
      was_[slot] = item.generation;
    }
    item = Item{};
    hands_[slot] = Hands{};
    return;
  }
  const Entity& e = *in.entity;
  const bool fresh = !item.entity || item.generation != in.generation;
  const Item now{&e,
                 in.generation,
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
  truths_[slot] = Pose{now.chunk, now.local, now.yaw, now.pitch, now.anim, now.colour};
  if (fresh) {
    // Its first pose is published as it spawns; the number only has to differ from the last.
    set_bit(renewed_, slot);
    was_[slot] = item.generation;
    hands_[slot] = e.hands;
    item = now;
    item.version = next_version(now.version);
    item.hands = ++hands_numbers;
    return;
  }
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
  if (e.hands != hands_[slot]) {
    hands_[slot] = e.hands;
    item.hands = ++hands_numbers;
    set_bit(rearmed_, slot);
  }
}

// The live entity of `slot`, taken, in its domain's list of keys; without a domain, in none.
[[gnu::always_inline]] inline void Scene::key(std::uint32_t slot, const DomainOf& domain_of, const Slot& in) {
  const auto domain = domain_of(EntityId::of(slot, in.generation));
  if (!domain) return;
  Item& item = items_[slot];
  auto d = std::find(domains_.begin(), domains_.end(), *domain);
  if (d == domains_.end()) d = domains_.emplace(domains_.end(), *domain);
  item.domain = static_cast<std::uint32_t>(d - domains_.begin());
  keys_.push_back({item.domain, in.entity->transform.chunk, column_of(item.local), slot});
}

// The keys in run order: in the order of the refresh before, the new ones after, then sorted.
// Most are where they were, and only the few that moved are sorted.
void Scene::order_keys(std::size_t slots) {
  constexpr std::uint32_t kUnkeyed = ~std::uint32_t{0};
  key_of_.assign(slots, kUnkeyed);
  for (std::size_t k = 0; k < keys_.size(); ++k) key_of_[keys_[k].slot] = static_cast<std::uint32_t>(k);
  ordered_.clear();
  ordered_.reserve(keys_.size());
  for (const std::uint32_t slot : slots_) {
    if (slot >= key_of_.size() || key_of_[slot] == kUnkeyed) continue;
    ordered_.push_back(keys_[key_of_[slot]]);
    key_of_[slot] = kUnkeyed;
  }
  for (const Key& k : keys_) {
    if (key_of_[k.slot] != kUnkeyed) ordered_.push_back(k);
  }
  keys_.swap(ordered_);
  nearly_sorted::sort(
      keys_,
      [](const Key& a, const Key& b) {
        if (a.domain != b.domain) return a.domain < b.domain;
        if (a.chunk.x != b.chunk.x) return a.chunk.x < b.chunk.x;
        if (a.chunk.z != b.chunk.z) return a.chunk.z < b.chunk.z;
        if (a.chunk.y != b.chunk.y) return a.chunk.y < b.chunk.y;
        if (a.column != b.column) return a.column < b.column;
        return a.slot < b.slot;
      },
      ordered_);
}

// The runs of the ordered keys, each chunk's slots, published spots and column starts.
void Scene::lay_runs() {
  runs_.clear();
  slots_.clear();
  slots_.reserve(keys_.size());
  spots_.clear();
  spots_.reserve(keys_.size());
  columns_.clear();
  static_assert(std::tuple_size_v<decltype(columns_)::value_type> == kColumns * kColumns);
  std::size_t next_column = 0;  // of the last run: the first column whose start is not set
  const auto close_run = [&] {
    if (runs_.empty()) return;
    for (; next_column < columns_.back().size(); ++next_column)
      columns_.back()[next_column] = runs_.back().end;
  };
  for (const Key& k : keys_) {
    const auto at = static_cast<std::uint32_t>(slots_.size());
    if (runs_.empty() || runs_.back().domain != k.domain || runs_.back().chunk != k.chunk) {
      close_run();
      runs_.push_back(Run{k.domain, k.chunk, at, at});
      columns_.emplace_back();
      next_column = 0;
    }
    // This one's column, and those before it left empty, start here.
    for (; next_column <= k.column; ++next_column) columns_.back()[next_column] = at;
    slots_.push_back(k.slot);
    spots_.push_back(items_[k.slot].local);
    ++runs_.back().end;
  }
  close_run();
}

void Scene::refresh(const Entities& store, const DomainOf& domain_of) {
  const auto slots = store.slots();
  begin(slots.size());
  keys_.clear();
  keys_.reserve(store.live());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto slot = static_cast<std::uint32_t>(i);
    take(slot, slots[i]);
    if (slots[i].entity) key(slot, domain_of, slots[i]);
  }
  order_keys(slots.size());
  lay_runs();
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
  s.near.assign(words(), 0);
  s.mid.assign(words(), 0);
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
      const std::int64_t reach = squared(dx) + squared(dy) + squared(dz);
      found.emplace_back(reach, static_cast<std::uint32_t>(run - runs_.begin()));
      const bool near = std::abs(dx) <= 1 && std::abs(dy) <= 1 && std::abs(dz) <= 1;
      see_run(s, *run, near ? 0 : reach < 9 ? 1 : 2);
    }
  }
  std::sort(found.begin(), found.end());
  s.runs.reserve(found.size());
  s.reach.reserve(found.size());
  for (const auto& [reach, run] : found) {
    s.runs.push_back(run);
    s.reach.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(reach, 0xFFFFFFFF)));
  }
  return s;
}

void Scene::see_run(Sight& s, const Run& run, std::size_t band) const {
  auto& bits = band == 0 ? s.near : band == 1 ? s.mid : s.slots;
  auto& [lo, hi] = s.spans[band];
  for (std::uint32_t k = run.begin; k < run.end; ++k) {
    set_bit(s.slots, slots_[k]);
    set_bit(bits, slots_[k]);
    if (lo == hi) {
      lo = slots_[k] / 64;
      hi = lo + 1;
    }
    lo = std::min<std::size_t>(lo, slots_[k] / 64);
    hi = std::max<std::size_t>(hi, slots_[k] / 64 + 1);
  }
}

Delta Scene::move_of(EntityId id) const {
  Delta d;
  write_move(items_.at(id.index()), id, d);
  return d;
}

// Field by field: an aggregate made on the stack and copied whole is read back before its small
// stores land.
void Scene::write_move(const Item& item, EntityId id, Delta& d) {
  d.id = id;
  d.chunk = item.chunk;
  d.local = item.local;
  d.velocity = item.velocity;
  d.yaw = item.yaw;
  d.pitch = item.pitch;
  d.anim = item.anim;
  d.colour = item.colour;
}

}  // namespace ostrel_core::ent::replicate
