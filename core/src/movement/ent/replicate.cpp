#include "movement/ent/replicate.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "base/nearly_sorted.hpp"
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

// The bit helpers here are forced inline: called from many places, they were left as calls.
[[gnu::always_inline]] inline void set_bit(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
}
[[gnu::always_inline]] inline void clear_bit(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
  bits[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
}
[[gnu::always_inline]] inline bool has_bit(const std::vector<std::uint64_t>& bits, std::uint32_t slot) {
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

constexpr float kChunkCells = static_cast<float>(coords::kSubNodesPerChunkAxis);
// A chunk's entities are kept in columns, kColumns along x by kColumns along z, each
// kColumnCells wide and the chunk's height; those below 0 or past the chunk's edge in the
// columns at its edges.
constexpr int kColumns = 4;
constexpr float kColumnCells = kChunkCells / kColumns;

int column_along(float v) {
  int c = 0;
  for (int k = 1; k < kColumns; ++k) c += v >= kColumnCells * static_cast<float>(k) ? 1 : 0;
  return c;
}
std::uint8_t column_of(const std::array<float, 3>& local) {
  return static_cast<std::uint8_t>(column_along(local[0]) * kColumns + column_along(local[2]));
}

// The set bits of `x`, inline: without the processor's own instruction, std::popcount is a call.
[[gnu::always_inline]] inline std::size_t ones(std::uint64_t x) {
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
    truths_.resize(slots.size());
    was_.resize(slots.size());
  }
  items_.resize(slots.size());
  hands_.resize(slots.size());
  truths_.resize(slots.size());
  was_.resize(slots.size());
  published_.assign(words(), 0);
  rearmed_.assign(words(), 0);
  renewed_.assign(words(), 0);

  struct Key {
    std::uint32_t domain;
    coords::ChunkPos chunk;
    std::uint8_t column;
    std::uint32_t slot;
  };
  // The keys' lists are the thread's, kept from one refresh to the next: a tick allocates none.
  struct Keys {
    std::vector<Key> keys;
    std::vector<Key> ordered;
    std::vector<std::uint32_t> key_of;
  };
  thread_local Keys lists;
  std::vector<Key>& keys = lists.keys;
  std::vector<Key>& ordered = lists.ordered;
  std::vector<std::uint32_t>& key_of = lists.key_of;
  keys.clear();
  keys.reserve(store.live());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Item& item = items_[i];
    const auto slot = static_cast<std::uint32_t>(i);
    if (!slots[i].entity) {
      if (item.entity) {
        set_bit(renewed_, slot);
        was_[i] = item.generation;
      }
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
    truths_[i] = Pose{now.chunk, now.local, now.yaw, now.pitch, now.anim, now.colour};
    if (fresh) {
      // Its first pose is published as it spawns; the number only has to differ from the last.
      set_bit(renewed_, slot);
      was_[i] = item.generation;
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
    keys.push_back({item.domain, e.transform.chunk, column_of(item.local), slot});
  }
  // In the order of the refresh before, the new ones after: most are where they were, and
  // only the few that moved are sorted.
  constexpr std::uint32_t kUnkeyed = ~std::uint32_t{0};
  key_of.assign(slots.size(), kUnkeyed);
  for (std::size_t k = 0; k < keys.size(); ++k) key_of[keys[k].slot] = static_cast<std::uint32_t>(k);
  ordered.clear();
  ordered.reserve(keys.size());
  for (const std::uint32_t slot : slots_) {
    if (slot >= key_of.size() || key_of[slot] == kUnkeyed) continue;
    ordered.push_back(keys[key_of[slot]]);
    key_of[slot] = kUnkeyed;
  }
  for (const Key& k : keys) {
    if (key_of[k.slot] != kUnkeyed) ordered.push_back(k);
  }
  keys.swap(ordered);
  nearly_sorted::sort(
      keys,
      [](const Key& a, const Key& b) {
        if (a.domain != b.domain) return a.domain < b.domain;
        if (a.chunk.x != b.chunk.x) return a.chunk.x < b.chunk.x;
        if (a.chunk.z != b.chunk.z) return a.chunk.z < b.chunk.z;
        if (a.chunk.y != b.chunk.y) return a.chunk.y < b.chunk.y;
        if (a.column != b.column) return a.column < b.column;
        return a.slot < b.slot;
      },
      ordered);
  runs_.clear();
  slots_.clear();
  slots_.reserve(keys.size());
  spots_.clear();
  spots_.reserve(keys.size());
  columns_.clear();
  static_assert(std::tuple_size_v<decltype(columns_)::value_type> == kColumns * kColumns);
  std::size_t next_column = 0;  // of the last run: the first column whose start is not set
  const auto close_run = [&] {
    if (runs_.empty()) return;
    for (; next_column < columns_.back().size(); ++next_column)
      columns_.back()[next_column] = runs_.back().end;
  };
  for (const Key& k : keys) {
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
      const std::size_t b = near ? 0 : reach < 9 ? 1 : 2;
      auto& band = b == 0 ? s.near : b == 1 ? s.mid : s.slots;
      auto& [lo, hi] = s.spans[b];
      for (std::uint32_t k = run->begin; k < run->end; ++k) {
        set_bit(s.slots, slots_[k]);
        set_bit(band, slots_[k]);
        if (lo == hi) {
          lo = slots_[k] / 64;
          hi = lo + 1;
        }
        lo = std::min<std::size_t>(lo, slots_[k] / 64);
        hi = std::max<std::size_t>(hi, slots_[k] / 64 + 1);
      }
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

// ---- Tracker -------------------------------------------------------------------------------

namespace {

// The weight a waiting entity adds to its priority each update, by band: the centre chunk and
// those around it, nearer than 3 chunks, farther.
constexpr std::array<std::uint64_t, 3> kWeights{10, 9, 8};
// Cells past the last update's kth nearest within which the nearest are looked for first: half
// that distance and half a cell, at most kLaneMargin. A dense crowd's nearest change little from
// one update to the next; a wider margin takes in many more to compare.
constexpr float kLaneMargin = 2.0f;

}  // namespace

struct Tracker::Scratch {
  std::vector<std::uint64_t> view;    // bits: slots in view now
  std::vector<std::uint64_t> stay;    // bits: shown before and still in view, the same entity
  std::vector<std::uint64_t> picked;  // bits: the spawns a limited update sends
  std::vector<std::uint64_t> fresh;   // bits: the spawns that begin to wait
  std::vector<std::uint64_t> moved;   // bits: the slots sent a move
  std::vector<std::uint32_t> lane;    // the nearest slots of an update past the move limit
  std::vector<std::uint32_t> ranks;   // place(): per word, the records before it as laid out
  struct Shift {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t n = 0;
  };
  std::vector<Shift> shifts;                               // place(): runs of records that move together
  std::vector<std::pair<float, std::uint32_t>> lane_best;  // nearest(): (distance squared, slot)
};

Tracker::Scratch& Tracker::thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

void Tracker::Waiting::add(const std::vector<std::uint64_t>& bits, std::uint64_t stamp) {
  std::size_t lo = 0;
  std::size_t hi = bits.size();
  while (lo < hi && bits[lo] == 0) ++lo;
  while (hi > lo && bits[hi - 1] == 0) --hi;
  if (lo == hi) return;
  Cohort c;
  c.stamp = stamp;
  c.lo = lo;
  if (!spare.empty()) {
    c.bits = std::move(spare.back());
    spare.pop_back();
  }
  c.bits.assign(bits.begin() + static_cast<std::ptrdiff_t>(lo),
                bits.begin() + static_cast<std::ptrdiff_t>(hi));
  for (std::size_t w = lo; w < hi; ++w) {
    all[w] |= bits[w];
    c.count += ones(bits[w]);
  }
  count += c.count;
  cohorts.push_back(std::move(c));
}

void Tracker::Waiting::take(std::size_t w, std::uint64_t mask) {
  mask &= all[w];
  if (mask == 0) return;
  all[w] &= ~mask;
  count -= ones(mask);
  for (Cohort& c : cohorts) {
    if (w < c.lo || w - c.lo >= c.bits.size()) continue;
    std::uint64_t& b = c.bits[w - c.lo];
    const std::uint64_t hit = b & mask;
    if (hit == 0) continue;
    b &= ~hit;
    c.count -= ones(hit);
    mask &= ~hit;
    if (mask == 0) break;
  }
}

void Tracker::Waiting::take_from(std::size_t c, std::uint32_t slot) {
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  all[slot / 64] &= ~bit;
  --count;
  Cohort& k = cohorts[c];
  k.bits[slot / 64 - k.lo] &= ~bit;
  --k.count;
}

void Tracker::Waiting::tidy() {
  std::size_t kept = 0;
  for (std::size_t c = 0; c < cohorts.size(); ++c) {
    if (cohorts[c].count == 0) {
      spare.push_back(std::move(cohorts[c].bits));
      continue;
    }
    if (kept != c) cohorts[kept] = std::move(cohorts[c]);
    ++kept;
  }
  cohorts.resize(kept);
}

void Tracker::Waiting::clear(std::size_t words) {
  for (Cohort& c : cohorts) spare.push_back(std::move(c.bits));
  cohorts.clear();
  all.assign(words, 0);
  count = 0;
}

// The waiting slots by priority: each band's cohorts, oldest first, merged by weight times the
// updates waited, the nearer band first among equals; slot order within one cohort and band.
class Tracker::Turns {
 public:
  Turns(Waiting& waiting, const Scene::Sight& sight, std::uint64_t now)
      : waiting_(waiting), sight_(sight), now_(now) {}

  // The next slot, or kEnd.
  std::uint32_t next() {
    for (;;) {
      while (bits_ == 0 && ++word_ < end_) bits_ = cohort_->bits[word_ - cohort_->lo] & mask(word_);
      if (bits_ != 0) {
        const auto slot =
            static_cast<std::uint32_t>(word_ * 64 + static_cast<std::size_t>(std::countr_zero(bits_)));
        bits_ &= bits_ - 1;
        given_[(head_ + given_count_++) % given_.size()] = at_[band_];
        return slot;
      }
      if (cohort_ != nullptr) {
        ++at_[band_];
        cohort_ = nullptr;
      }
      if (!choose()) return kEnd;
    }
  }
  // The oldest slot next() gave and not yet taken is done with: when `out`, it waits no more.
  void taken(std::uint32_t slot, bool out) {
    if (out) waiting_.take_from(given_[head_], slot);
    head_ = (head_ + 1) % given_.size();
    --given_count_;
  }

 private:
  // Picks the band whose next cohort has the highest priority, and the words where that
  // cohort and band meet; false when none is left.
  bool choose() {
    bool found = false;
    std::uint64_t best = 0;
    for (std::size_t k = 0; k < at_.size(); ++k) {
      const auto& [lo, hi] = sight_.spans[k];
      if (lo == hi || at_[k] >= waiting_.cohorts.size()) continue;
      const std::uint64_t p = kWeights[k] * (now_ - waiting_.cohorts[at_[k]].stamp + 1);
      if (!found || p > best) {
        band_ = k;
        best = p;
        found = true;
      }
    }
    if (!found) return false;
    cohort_ = &waiting_.cohorts[at_[band_]];
    const auto& [lo, hi] = sight_.spans[band_];
    word_ = std::max(cohort_->lo, lo);
    end_ = std::min(cohort_->lo + cohort_->bits.size(), hi);
    bits_ = word_ < end_ ? cohort_->bits[word_ - cohort_->lo] & mask(word_) : 0;
    return true;
  }
  // The current band's slots in word `w`, one the sight has.
  std::uint64_t mask(std::size_t w) const {
    if (band_ == 0) return sight_.near[w];
    if (band_ == 1) return sight_.mid[w];
    return ~(sight_.near[w] | sight_.mid[w]);
  }

  Waiting& waiting_;
  const Scene::Sight& sight_;
  std::uint64_t now_ = 0;
  std::array<std::size_t, kWeights.size()> at_{};  // by band: the cohort it takes from next
  std::size_t band_ = 0;                           // the band taken from now
  const Waiting::Cohort* cohort_ = nullptr;        // and its cohort; null: none yet
  std::size_t word_ = 0;                           // the word of bits_
  std::size_t end_ = 0;                            // past the last word to look at
  std::uint64_t bits_ = 0;                         // of word_, the band's not given yet
  // The cohorts of the slots given and not taken, oldest first: check() asks a few ahead.
  std::array<std::size_t, 16> given_{};
  std::size_t head_ = 0;
  std::size_t given_count_ = 0;
};

void Tracker::nearest(const Scene& scene, const View& view, std::string_view domain,
                      const std::vector<std::uint64_t>& candidates, std::size_t k, float& reach,
                      std::vector<std::uint32_t>& out) {
  Scratch& sc = *scratch_;
  out.clear();
  if (k == 0) return;
  // The eye, in cells from the centre chunk's minimum corner.
  const coords::ChunkPos& c = view.centre;
  const auto cells = [&](const coords::ChunkPos& chunk, std::size_t axis) {
    const std::int64_t d = axis == 0   ? std::int64_t{chunk.x} - c.x
                           : axis == 1 ? std::int64_t{chunk.y} - c.y
                                       : std::int64_t{chunk.z} - c.z;
    return static_cast<float>(d) * kChunkCells;
  };
  std::array<float, 3> eye{kChunkCells / 2, kChunkCells / 2, kChunkCells / 2};
  if (view.own && view.own->index() < scene.items_.size()) {
    const Scene::Item& body = scene.items_[view.own->index()];
    if (body.entity && body.generation == view.own->generation()) {
      std::array<float, 3> at{};
      for (std::size_t a = 0; a < 3; ++a) at[a] = cells(body.chunk, a) + body.local[a];
      if (std::isfinite(at[0]) && std::isfinite(at[1]) && std::isfinite(at[2])) eye = at;
    }
  }
  // How far the eye lies outside the centre chunk: every chunk `reach` away lies at least
  // (sqrt(reach) - sqrt(3)) chunks less that from it.
  float outside = 0.0f;
  for (const float e : eye) {
    const float gap = std::max({0.0f, -e, e - kChunkCells});
    outside += gap * gap;
  }
  outside = std::sqrt(outside);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Those found: (distance squared, slot), the first `found` of `best`.
  std::vector<std::pair<float, std::uint32_t>>& best = sc.lane_best;
  std::size_t found = 0;
  const Scene::Sight& sight = scene.sight(domain, view);
  // Cuts those found to their k nearest; the kth's distance.
  const auto keep_nearest = [&] {
    const auto kth = best.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(best.begin(), kth, best.begin() + static_cast<std::ptrdiff_t>(found));
    found = k;
    return kth->first;
  };
  // The candidates nearer than `limit` (squared), the k nearest kept.
  const auto search = [&](float limit) {
    found = 0;
    float worst = limit;  // the kth distance found, squared, or the limit
    for (std::size_t r = 0; r < sight.runs.size(); ++r) {
      const float floor =
          kChunkCells * (std::sqrt(static_cast<float>(sight.reach[r])) - std::sqrt(3.0f)) - outside;
      if (floor > 0.0f && floor * floor >= worst) break;
      const std::uint32_t run_index = sight.runs[r];
      const Scene::Run& run = scene.runs_[run_index];
      std::array<float, 3> from{};  // the chunk's corner from the eye
      std::array<float, 3> gaps{};  // from the eye to the chunk, by axis
      for (std::size_t a = 0; a < 3; ++a) {
        from[a] = cells(run.chunk, a) - eye[a];
        gaps[a] = std::max({0.0f, from[a], -(from[a] + kChunkCells)});
      }
      if (!(gaps[0] * gaps[0] + gaps[1] * gaps[1] + gaps[2] * gaps[2] < worst)) continue;
      // From the eye to each column along x and along z, the edge ones open outwards.
      const auto along = [&](std::size_t a, int c) {
        const float lo = c == 0 ? -kInf : from[a] + kColumnCells * static_cast<float>(c);
        const float hi = c == kColumns - 1 ? kInf : from[a] + kColumnCells * static_cast<float>(c + 1);
        const float g = std::max({0.0f, lo, -hi});
        return g * g;
      };
      std::array<float, kColumns> across_x{};
      std::array<float, kColumns> across_z{};
      for (int c = 0; c < kColumns; ++c) {
        across_x[static_cast<std::size_t>(c)] = along(0, c);
        across_z[static_cast<std::size_t>(c)] = along(2, c);
      }
      const float up = gaps[1] * gaps[1];
      const auto& starts = scene.columns_[run_index];
      for (std::size_t c = 0; c < starts.size(); ++c) {
        const std::uint32_t end = c + 1 < starts.size() ? starts[c + 1] : run.end;
        if (starts[c] == end || !(across_x[c / kColumns] + across_z[c % kColumns] + up < worst)) continue;
        if (best.size() < found + (end - starts[c])) best.resize(found + (end - starts[c]));
        // Without branches: written each, kept when near enough and a candidate. Not a
        // number is never near enough.
        for (std::uint32_t i = starts[c]; i < end; ++i) {
          const auto& p = scene.spots_[i];
          const float x = p[0] + from[0];
          const float y = p[1] + from[1];
          const float z = p[2] + from[2];
          const float d = x * x + y * y + z * z;
          const std::uint32_t slot = scene.slots_[i];
          best[found] = {d, slot};
          found += static_cast<std::size_t>(d < worst) & ((candidates[slot / 64] >> (slot % 64)) & 1);
        }
        // Many found: the k nearest of them kept, and the kth the bound from here on.
        if (found >= 4 * k + 64) worst = keep_nearest();
      }
    }
  };
  // Most often about as far as the last time: looked for within that first.
  search(reach);
  if (found < k && reach < kInf) search(kInf);
  if (found >= k) {
    const float kth = keep_nearest();
    const float r = std::sqrt(kth);
    const float radius = r + std::min(kLaneMargin, 0.5f + 0.5f * r);
    reach = radius * radius;
  } else {
    reach = kInf;
  }
  out.resize(found);
  for (std::size_t i = 0; i < found; ++i) out[i] = best[i].second;
}

inline std::size_t Tracker::index(std::uint32_t slot) const {
  const std::uint64_t below = (std::uint64_t{1} << (slot % 64)) - 1;
  return before_[slot / 64] + ones(shown_[slot / 64] & below);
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
  ++clock_;
  // Pose numbers of another scene mean nothing here: every pose held is compared again, as
  // one of no publication.
  if (scene_ != scene.first_) {
    std::fill(versions_.begin(), versions_.end(), 0);
    scene_ = scene.first_;
  }
  Update out;
  scratch_ = &thread_scratch();
  look(scene, view, domain);
  depart(scene, follows, out);
  arrive(scene, view, domain, follows, out);
  rearm(scene, follows, out);
  move(scene, view, domain, follows, out);
  settle(out);
  return out;
}

// The slots in view now, less the viewer's own body; the per-slot lists sized to the scene.
void Tracker::look(const Scene& scene, const View& view, std::string_view domain) {
  Scratch& sc = *scratch_;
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
  const Scene::Sight& sight = scene.sight(domain, view);
  std::copy(sight.slots.begin(), sight.slots.end(), sc.view.begin());
  if (view.own && view.own->index() < count && scene.items_[view.own->index()].entity &&
      scene.items_[view.own->index()].generation == view.own->generation())
    clear_bit(sc.view, view.own->index());
}

// Gone: shown and no longer in view, or its slot holds another entity now. The records stay
// where they are until place() lays them out for this update's spawns too.
void Tracker::depart(const Scene& scene, bool follows, Update& out) {
  Scratch& sc = *scratch_;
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
      out.gone.push_back(EntityId::of(slot, generation_of(slot)));
    }
    owed_.take(w, leaving);
    loose_[w] &= sc.stay[w];
  }
}

// Spawns: in view and not staying, with everything the client shows of them; past the view's
// limit, the highest priorities, the rest waiting for later updates.
void Tracker::arrive(const Scene& scene, const View& view, std::string_view domain, bool follows,
                     Update& out) {
  Scratch& sc = *scratch_;
  std::size_t count = 0;
  for (std::size_t w = 0; w < sc.view.size(); ++w)
    count += static_cast<std::size_t>(ones(sc.view[w] & ~sc.stay[w]));
  if (count <= view.spawns && unspawned_.count != 0) unspawned_.clear(sc.view.size());
  if (count > view.spawns) {
    // Those that wait and are no longer to come, or are another entity now, wait no more.
    sc.fresh.assign(sc.view.size(), 0);
    sc.picked.assign(sc.view.size(), 0);
    for (std::size_t w = 0; w < sc.view.size(); ++w) {
      const std::uint64_t coming = sc.view[w] & ~sc.stay[w];
      const std::uint64_t renewed = follows && w < scene.renewed_.size() ? scene.renewed_[w] : 0;
      unspawned_.take(w, ~coming | renewed);
      sc.fresh[w] = coming & ~unspawned_.all[w];
    }
    std::size_t left = view.spawns;
    unspawned_.add(sc.fresh, clock_);
    Turns turns(unspawned_, scene.sight(domain, view), clock_);
    for (; left > 0; --left) {
      const std::uint32_t slot = turns.next();
      if (slot == kEnd) break;
      turns.taken(slot, true);
      set_bit(sc.picked, slot);
    }
    unspawned_.tidy();
    // The view keeps those that stay and the picked slots only.
    for (std::size_t w = 0; w < sc.view.size(); ++w) sc.view[w] = sc.stay[w] | sc.picked[w];
  }
  place(scene, view, out);
}

// Lays the records out for the slots of the view (sc.view): those that stay move, each once, to
// their new places, and the new ones are written in theirs, their spawns in slot order.
void Tracker::place(const Scene& scene, const View& view, Update& out) {
  Scratch& sc = *scratch_;
  const std::vector<std::uint64_t>& next = sc.view;
  const std::vector<std::uint64_t>& kept = sc.stay;
  const std::size_t words = shown_.size();
  bool same = true;
  sc.ranks.resize(words);
  std::uint32_t total = 0;
  std::size_t count = 0;  // new ones
  for (std::size_t w = 0; w < words; ++w) {
    sc.ranks[w] = total;
    total += static_cast<std::uint32_t>(ones(next[w]));
    count += ones(next[w] & ~kept[w]);
    same = same && next[w] == shown_[w] && kept[w] == shown_[w];
  }
  if (same) return;
  // The kept records in runs that keep their distance: from, to, length, in slot order.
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
  for (std::size_t w = 0; w < words; ++w) {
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
  for (auto r = sc.shifts.rbegin(); r != sc.shifts.rend(); ++r) {
    const auto& [from, to, n] = *r;
    if (to > from) move_records(from, n, to);
  }
  if (total < poses_.size()) resize_records(total);
  // The new ones, with everything their spawns carry: the entity as it is, not as last
  // published, so that the client starts from the truth.
  const auto spawned = [&](const auto& f) {
    if (view.spawn_ids_only) return f(out.spawn_ids);
    return f(out.spawns);
  };
  spawned([&](auto& list) { list.reserve(list.size() + count); });
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint64_t fresh = next[w] & ~kept[w];
    shown_[w] = next[w];
    loose_[w] |= fresh;
    for (std::uint64_t b = fresh; b != 0; b &= b - 1) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(b));
      const std::size_t i = sc.ranks[w] + ones(next[w] & ((std::uint64_t{1} << bit) - 1));
      const auto slot = static_cast<std::uint32_t>(w * 64 + bit);
      const Scene::Item& item = scene.items_[slot];
      const EntityId id = EntityId::of(slot, item.generation);
      if (view.spawn_ids_only) {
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
void Tracker::rearm(const Scene& scene, bool follows, Update& out) {
  Scratch& sc = *scratch_;
  const auto check = [&](std::uint32_t slot) {
    Mark& s = marks_[index(slot)];
    const Scene::Item& item = scene.items_[slot];
    if (s.hands == item.hands) return;
    s.hands = item.hands;
    out.armed.push_back(Armed{EntityId::of(slot, item.generation), shown_hands(scene.hands_[slot])});
  };
  if (follows) {
    for (std::size_t w = 0; w < scene.rearmed_.size(); ++w) {
      for (std::uint64_t b = scene.rearmed_[w] & sc.stay[w]; b != 0; b &= b - 1)
        check(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    }
  } else {
    each_bit(sc.stay, check);
  }
}

Tracker::Due Tracker::send_if_due(const Scene& scene, std::uint32_t slot, std::size_t i) {
  Scratch& sc = *scratch_;
  const Scene::Item& item = scene.items_[slot];
  std::uint32_t& version = versions_[i];
  if (version == item.version) return Due::kNo;
  version = item.version;
  // A client that holds a spawn's pose is sent a publication only when the rule finds it moved
  // on from that pose; one that holds a published pose is sent every newer one.
  if (has_bit(loose_, slot)) {
    const Pose& p = poses_[i];
    if (item.chunk == p.chunk && item.anim == p.anim && item.colour == p.colour && item.yaw == p.yaw &&
        item.pitch == p.pitch && !moved(item.local, p.local))
      return Due::kHeld;
    clear_bit(loose_, slot);
  }
  // The move itself is written once the update's are in slot order.
  set_bit(sc.moved, slot);
  return Due::kSent;
}

template <class Next, class Each>
void Tracker::check(const Scene& scene, std::size_t limit, std::size_t& sent, Next next, const Each& each) {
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
    const Due due = send_if_due(scene, slot, i);
    if (due == Due::kSent) ++sent;
    each(slot, due);
  }
}

// Moves of entities that stayed in view: of those the scene marks (or all of them), every one
// when they fit the view's limit with those waiting; past it, the nearest and then the highest
// priorities, the rest waiting.
void Tracker::move(const Scene& scene, const View& view, std::string_view domain, bool follows, Update& out) {
  Scratch& sc = *scratch_;
  sc.moved.assign(sc.view.size(), 0);
  // Candidates: marked (or, not following, all whose pose number differs) and not waiting.
  std::vector<std::uint64_t>& fresh = sc.view;  // no longer needed as the view
  std::size_t count = 0;
  for (std::size_t w = 0; w < fresh.size(); ++w) {
    const std::uint64_t marked =
        follows ? (w < scene.published_.size() ? scene.published_[w] : 0) : ~std::uint64_t{0};
    fresh[w] = marked & sc.stay[w] & ~owed_.all[w];
    if (!follows) {
      for (std::uint64_t b = fresh[w]; b != 0; b &= b - 1) {
        const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
        if (versions_[index(slot)] == scene.items_[slot].version) clear_bit(fresh, slot);
      }
    }
    count += static_cast<std::size_t>(ones(fresh[w]));
  }
  const std::size_t limit = view.moves;
  std::size_t sent = 0;
  if (count + owed_.count <= limit) {
    // All of them fit: no order to keep.
    for (std::size_t w = 0; w < fresh.size(); ++w) fresh[w] |= owed_.all[w];
    if (owed_.count != 0) owed_.clear(fresh.size());
    std::size_t w = 0;
    std::uint64_t b = fresh.empty() ? 0 : fresh[0];
    check(
        scene, limit, sent,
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
        [](std::uint32_t, Due) {});
  } else {
    if (limit / 4 > 0) {
      // The nearest in view, whether due or not: they change little from one update to the next.
      nearest(scene, view, domain, sc.stay, limit / 4, move_reach_, sc.lane);
      // Those that may be due, sent as check() sends, their records asked for ahead.
      std::size_t due = 0;
      for (const std::uint32_t slot : sc.lane) {
        if (has_bit(fresh, slot) || has_bit(owed_.all, slot)) sc.lane[due++] = slot;
      }
      std::size_t at = 0;
      check(
          scene, limit, sent, [&] { return at < due ? sc.lane[at++] : kEnd; },
          [&](std::uint32_t slot, Due found) {
            // Held: it waits, among the new ones below or where it waited.
            if (found == Due::kHeld) return;
            if (has_bit(fresh, slot)) {
              clear_bit(fresh, slot);
            } else {
              owed_.take(slot / 64, std::uint64_t{1} << (slot % 64));
            }
          });
    }
    owed_.add(fresh, clock_);
    Turns turns(owed_, scene.sight(domain, view), clock_);
    check(
        scene, limit, sent, [&] { return turns.next(); },
        [&](std::uint32_t slot, Due found) { turns.taken(slot, found != Due::kHeld); });
    owed_.tidy();
  }
  // In slot order.
  if (view.move_ids_only) {
    out.move_ids.reserve(sent);
  } else {
    out.moves.reserve(sent);
  }
  std::size_t written = 0;
  for (std::size_t w = 0; w < sc.moved.size() && written < sent; ++w) {
    const std::uint64_t bits = sc.moved[w];
    for (std::uint64_t b = bits; b != 0; b &= b - 1) {
      const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b)));
      write_move(scene, view, slot, out);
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

}  // namespace ostrel_core::ent::replicate
