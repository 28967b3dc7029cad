#pragma once
// Replication: what one viewer's client is told about the entities near it. A Tracker remembers,
// per entity in view, what the client was last sent; each tick it compares the store with that
// and yields the spawns, departures, moves and hand changes to send.
//
// Poses are quantised for the wire. Yaw byte: q = yaw / 6.2831855 (f32), f = q - trunc(q), plus
// 1 when negative, byte = f * 256 truncated, at most 255; a yaw that is not finite gives 0
// (0 -> 0, pi -> 128, -pi/2 -> 192, 2 pi -> 0, a hair below 0 -> 255). Pitch byte: the pitch
// clamped to +-1.5707964, over 1.5707964, times 127, truncated (pi/2 -> 127, NaN -> 0).
//
// A move is sent when the chunk, yaw byte, pitch byte, anim or shown colour differs from what
// was last sent, or a local coordinate lies 1/12 cell or more from the last one sent. The
// comparison is with what the client has, not with the previous tick, so a body creeping at 0.05
// cells a tick is sent every second tick. Model, item, name tag, collider and health are not
// followed: the client keeps what the spawn carried until the entity leaves and comes back.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "movement/ent.hpp"

namespace ostrel_core::ent::replicate {

using component::Hands;
using component::Rgb;

// 1/12 cell, the nearest f32: 0.083333336.
inline constexpr float kMoveStep = 1.0f / 12.0f;

std::uint8_t yaw_byte(float yaw);
std::int8_t pitch_byte(float pitch);
// The tint, or while a flash runs, tint + (flash - tint) * left / total per channel in integers
// (the quotient truncated), limited to 0..=255: a (255, 0, 0) flash of 4 ticks over white shows
// (255, 128, 128) with 2 ticks left.
Rgb shown_colour(const Entity& e);

// What the client was last sent of one entity.
struct Sent {
  Hands hands;
  coords::ChunkPos chunk;
  std::array<float, 3> local{};  // cells
  std::uint8_t yaw = 0;          // yaw byte
  std::int8_t pitch = 0;         // pitch byte
  std::uint8_t anim = 0;
  Rgb colour;  // shown colour
  friend bool operator==(const Sent&, const Sent&) = default;
};

// An entity coming into view, with everything the client shows of it.
struct Spawn {
  std::optional<std::string> model;
  std::optional<inventory::Stack> item;
  Hands hands;
  std::optional<component::Nametag> nametag;
  EntityId id;
  component::Transform transform;  // yaw and pitch as floats
  std::optional<phys::Shape> collider;
  std::array<float, 3> velocity{};
  std::uint8_t anim = 0;
  Rgb colour;
  friend bool operator==(const Spawn&, const Spawn&) = default;
};

// A visible entity whose pose or look changed.
struct Delta {
  EntityId id;
  coords::ChunkPos chunk;
  std::array<float, 3> local{};
  std::array<float, 3> velocity{};
  std::uint8_t yaw = 0;
  std::int8_t pitch = 0;
  std::uint8_t anim = 0;
  Rgb colour;
  friend bool operator==(const Delta&, const Delta&) = default;
};

// A visible entity whose hands changed.
struct Armed {
  EntityId id;
  Hands hands;
  friend bool operator==(const Armed&, const Armed&) = default;
};

struct Update {
  std::vector<Spawn> spawns;   // slot order
  std::vector<EntityId> gone;  // ascending id
  std::vector<Delta> moves;    // slot order
  std::vector<Armed> armed;    // slot order
  bool empty() const { return spawns.empty() && gone.empty() && moves.empty() && armed.empty(); }
};

// The interest volume of one viewer: a disc of chunks `radius` wide stacked over `vertical`
// layers above and below the centre.
struct View {
  coords::ChunkPos centre;
  std::uint8_t radius = 0;      // chunks, horizontal
  std::uint8_t vertical = 0;    // chunk layers
  std::optional<EntityId> own;  // the viewer's own body, never shown to it
};

// What every viewer of one tick compares, worked out once: each live entity's wire yaw and
// pitch and its shown colour, and the entities grouped by domain and chunk, so that a viewer
// looks only at the chunks in its view. Borrows the store: valid while the store is unchanged.
class Scene {
 public:
  // `domain_of` names the domain of each live entity; none: no viewer sees it.
  Scene(const Entities& store, const std::function<std::optional<std::string_view>(EntityId)>& domain_of);

 private:
  friend class Tracker;
  // What a viewer compares, copied out of the entity so that a pass reads little memory.
  struct Item {
    const Entity* entity = nullptr;  // null: a free slot
    std::uint32_t generation = 0;
    coords::ChunkPos chunk;
    std::array<float, 3> local{};
    std::uint8_t yaw = 0;   // yaw byte
    std::int8_t pitch = 0;  // pitch byte
    std::uint8_t anim = 0;
    Rgb colour;          // shown colour
    bool armed = false;  // something in either hand
  };
  // The entities of one domain in one chunk: slots_[begin, end), ascending.
  struct Run {
    std::uint32_t domain = 0;  // index into domains_
    coords::ChunkPos chunk;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  std::vector<Item> items_;           // index = slot index
  std::vector<std::string> domains_;  // in the order first met
  std::vector<Run> runs_;             // by domain index, then chunk
  std::vector<std::uint32_t> slots_;
};

// Not locked: its owner, the tick, serialises every call.
class Tracker {
 public:
  // One pass over the entities of `domain` in the chunks of the view, in slot order.
  Update update(const Scene& scene, const View& view, std::string_view domain);
  // The same over the whole store: `in_view` decides which ids the viewer may see at all.
  Update update(const Entities& store, const View& view, const std::function<bool(EntityId)>& in_view);

  // For a client whose queued messages were discarded: forgets what was sent, so the next update
  // spawns everything in view again, and keeps `missed` (the departures it may not have seen)
  // with every id it was shown: the next update reports each of them gone unless in view again.
  void clear(std::span<const EntityId> missed);

  // What the client was last sent of `id`; none when it is not in view.
  std::optional<Sent> sent(EntityId id) const;
  // Entities in view.
  std::size_t size() const { return entries_.size(); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // What was sent of one entity in view but its hands, which lie apart in hands_ at the same
  // index as they are rarely looked at.
  struct Entry {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    std::uint32_t pass = 0;  // the update that last found it in view (wraps; only compared with
                             // the current one for entries found in the update before)
    coords::ChunkPos chunk;
    std::array<float, 3> local{};
    std::uint8_t yaw = 0;
    std::int8_t pitch = 0;
    std::uint8_t anim = 0;
    Rgb colour;
    bool armed = false;  // the hands sent hold something
  };
  // The entry shown for `id`; null when none is.
  const Entry* shown(EntityId id) const;

  std::vector<std::uint32_t> at_;     // slot index -> index into entries_, or kNone
  std::vector<Entry> entries_;        // the entities in view, in no order
  std::vector<Hands> hands_;          // the hands sent, as entries_
  std::vector<std::uint64_t> marks_;  // scratch: one bit per slot in view
  std::vector<EntityId> unsure_;      // ascending: ids the client may still show after a clear
  std::uint32_t pass_ = 0;            // updates run, wrapping
};

}  // namespace ostrel_core::ent::replicate
