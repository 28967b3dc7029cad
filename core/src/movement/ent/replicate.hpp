#pragma once
// Replication: what one viewer's client is told about the entities near it. A Scene takes the
// store's state once a tick for every viewer and keeps it from tick to tick, marking what changed
// since the tick before; a Tracker remembers, per entity in view, what its client was last sent,
// and each tick looks only at what the scene marked (and at what it still owes), yielding the
// spawns, departures, moves and hand changes to send.
//
// Poses are quantised for the wire. Yaw byte: q = yaw / 6.2831855 (f32), f = q - trunc(q), plus
// 1 when negative, byte = f * 256 truncated, at most 255; a yaw that is not finite gives 0
// (0 -> 0, pi -> 128, -pi/2 -> 192, 2 pi -> 0, a hair below 0 -> 255). Pitch byte: the pitch
// clamped to +-1.5707964, over 1.5707964, times 127, truncated (pi/2 -> 127, NaN -> 0).
//
// Each refresh, the scene publishes an entity's pose anew when its chunk, yaw byte, pitch byte,
// anim or shown colour differs from the pose it last published, or a local coordinate lies 1/12
// cell or more from the one last published: a body creeping at 0.05 cells a tick is published
// every second tick. A move is due to a client when a pose was published since the one it holds;
// it carries the published pose, with the velocity as published. A client that holds the pose a
// spawn carried (the entity as it was, between two publications) is sent a publication only when
// the same rule finds it moved on from that pose. So every viewer is sent the same of an entity,
// and a tracker finds its due moves by comparing one number per entity. Once its moves are paid,
// a client holds the latest published pose or, from its spawn, one within the rule of it. Pose
// numbers of another scene mean nothing to a tracker: moved to one, it sends again each pose its
// client holds of a publication. Model, item, name tag, collider and health are not followed:
// the client keeps what the spawn carried until the entity leaves and comes back.
//
// A view may limit the moves and the spawns of one update. Past a limit, entities take turns by
// priority. An entity whose move (or spawn) is due and not sent waits: its priority is the
// updates it has waited, this one included, times the weight of its band now: 10 in the view's
// chunk and the chunks around it, 9 nearer than 3 chunks (squared chunk distance under 9), 8
// farther. The highest priorities go (the nearer band first among equals, slot order within
// one), and what is sent waits no more. A client that holds a spawn's pose is behind from the
// first publication after it, even when the entity comes back within the rule of that pose: an
// entity whose turn finds it back there is sent nothing and waits on, its wait unbroken, until
// a turn finds nothing published since. Moves past the limit first give a quarter of it to the
// entities in view nearest the viewer's body (the middle of the view's chunk without one), those
// of them that are due.
//
// Bounds, for a view of N entities that all change every update and a limit of B (64 on the
// server): the B/4 nearest are sent every update; no entity waits more than ceil(2N/B) updates
// (3B/4 go by priority and no weight is more than 5/4 of another, so in steady turns an entity
// waits at most about 5N/(3B): 26 at N = 1000); once they stand, every client holds every pose
// within ceil(N/B) + 4 updates. Spawns take turns the same way against the spawn limit: a
// waiting spawn's priority overtakes that of newer ones, so no churn of new entities starves it
// (one standing 3 chunks away beside 200 new ones a tick in the viewer's chunk arrives within 20
// updates). With the due moves or spawns within the limit, nothing waits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "movement/ent.hpp"

namespace ostrel_core::ent::replicate {

using component::Hands;
using component::Rgb;

// 1/12 cell, the nearest f32: 0.083333336.
inline constexpr float kMoveStep = 1.0f / 12.0f;
inline constexpr std::size_t kNoMoveLimit = std::numeric_limits<std::size_t>::max();

std::uint8_t yaw_byte(float yaw);
std::int8_t pitch_byte(float pitch);
// The tint, or while a flash runs, tint + (flash - tint) * left / total per channel in integers
// (the quotient truncated), limited to 0..=255: a (255, 0, 0) flash of 4 ticks over white shows
// (255, 128, 128) with 2 ticks left.
Rgb shown_colour(const Entity& e);

// What the client was last sent of one entity's pose and look.
struct Sent {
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

// Everything a client shows of `e`, as it is now, under `id`.
Spawn spawn_of(const Entity& e, EntityId id);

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
  std::vector<Spawn> spawns;        // slot order
  std::vector<EntityId> spawn_ids;  // the same, for a view that asks for ids alone
  std::vector<EntityId> gone;       // ascending id
  std::vector<Delta> moves;         // slot order
  std::vector<EntityId> move_ids;   // the same, for a view that asks for ids alone
  std::vector<Armed> armed;         // slot order
  bool empty() const {
    return spawns.empty() && spawn_ids.empty() && gone.empty() && moves.empty() && move_ids.empty() &&
           armed.empty();
  }
};

// The interest volume of one viewer: a disc of chunks `radius` wide stacked over `vertical`
// layers above and below the centre.
struct View {
  coords::ChunkPos centre;
  std::uint8_t radius = 0;            // chunks, horizontal
  std::uint8_t vertical = 0;          // chunk layers
  std::optional<EntityId> own;        // the viewer's own body, never shown to it
  std::size_t moves = kNoMoveLimit;   // moves one update sends at most; the rest are owed
  std::size_t spawns = kNoMoveLimit;  // spawns one update sends at most; the rest come later
  // Spawns as ids alone (Update::spawn_ids), for a caller that makes each entity's spawn once
  // for all its viewers (spawn_of) rather than a copy of it for each.
  bool spawn_ids_only = false;
  // Moves as ids alone (Update::move_ids), for a caller that makes each entity's move once for
  // all its viewers (Scene::move_of).
  bool move_ids_only = false;
};

// The store as every viewer of one tick compares it, kept from tick to tick: each live entity's
// wire yaw and pitch, shown colour and hands, the entities grouped by domain and chunk, and
// what changed since the refresh before. Borrows the store's entities: valid until the store
// changes; refresh it once a tick before the trackers look. Trackers may update over one scene
// on several threads at once (each tracker on one, each thread with a Scratch of its own) when
// every view they update with was prepared since the refresh.
class Scene {
 public:
  // `domain_of` names the domain of each live entity; none: no viewer sees it.
  using DomainOf = std::function<std::optional<std::string_view>(EntityId)>;

  Scene() = default;
  // A scene refreshed once from `store`.
  Scene(const Entities& store, const DomainOf& domain_of);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  Scene(Scene&&) = default;
  Scene& operator=(Scene&&) = default;

  // Takes the store's state now, marking what changed since the refresh before.
  void refresh(const Entities& store, const DomainOf& domain_of);
  // Works out what the view takes in of `domain`, so that updates with that view only read it.
  void prepare(std::string_view domain, const View& view) const { (void)sight(domain, view); }
  // The move every viewer is sent of `id`, one a tracker of this refresh gave: its published
  // pose.
  Delta move_of(EntityId id) const;

 private:
  friend class Tracker;
  static constexpr std::uint32_t kNoDomain = 0xFFFFFFFF;

  // A pose and look as the wire carries them, packed so that two fill a cache line.
  struct Pose {
    coords::ChunkPos chunk;
    std::array<float, 3> local{};
    std::uint8_t yaw = 0;
    std::int8_t pitch = 0;
    std::uint8_t anim = 0;
    Rgb colour;
  };
  // What a viewer compares and sends, copied out of the entity so that a pass reads little
  // memory: the pose as last published.
  struct Item {
    const Entity* entity = nullptr;  // null: a free slot
    std::uint32_t generation = 0;
    std::uint32_t domain = kNoDomain;  // index into domains_
    std::uint32_t version = 0;         // raised whenever a pose is published
    std::uint64_t hands = 0;           // raised whenever the hands change
    coords::ChunkPos chunk;
    std::array<float, 3> local{};
    std::array<float, 3> velocity{};  // cells per tick, as published; alone, not a change
    std::uint8_t yaw = 0;             // yaw byte
    std::int8_t pitch = 0;            // pitch byte
    std::uint8_t anim = 0;
    Rgb colour;  // shown colour
  };
  // The entities of one domain in one chunk: slots_[begin, end), ascending.
  struct Run {
    std::uint32_t domain = 0;
    coords::ChunkPos chunk;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  // What one view takes in, worked out once a refresh for every viewer with that view.
  struct Sight {
    std::vector<std::uint64_t> slots;  // one bit per slot in view
    std::vector<std::uint64_t> near;   // bits: in view, in the centre chunk or one around it
    std::vector<std::uint64_t> mid;    // bits: in view, not near, nearer than 3 chunks
    // By band (near, mid, the rest in view): the words from the first to the last with any bit.
    std::array<std::pair<std::size_t, std::size_t>, 3> spans{};
    std::vector<std::uint32_t> runs;   // the runs in view, nearest chunk first
    std::vector<std::uint32_t> reach;  // as runs: the squared chunk distance from the centre
  };
  struct SightKey {
    std::uint32_t domain;
    coords::ChunkPos centre;
    std::uint8_t radius;
    std::uint8_t vertical;
    friend bool operator==(const SightKey&, const SightKey&) = default;
  };
  struct SightHash {
    std::size_t operator()(const SightKey& k) const;
  };

  // A live entity with a domain, where the runs keep it: by domain, chunk, column, slot.
  struct Key {
    std::uint32_t domain;
    coords::ChunkPos chunk;
    std::uint8_t column;
    std::uint32_t slot;
  };

  // The steps of a refresh, in order (in replicate.cpp).
  void begin(std::size_t slots);
  void take(std::uint32_t slot, const Slot& in);
  void key(std::uint32_t slot, const DomainOf& domain_of, const Slot& in);
  void order_keys(std::size_t slots);
  void lay_runs();

  const Sight& sight(std::string_view domain, const View& view) const;
  // The slots of `run` marked in `s`, in view and in band `band` (0 near, 1 mid, 2 the rest).
  void see_run(Sight& s, const Run& run, std::size_t band) const;
  // The move of `item`, the entity `id`, written into `d`.
  static void write_move(const Item& item, EntityId id, Delta& d);
  std::size_t words() const { return (items_.size() + 63) / 64; }

  std::uint64_t serial_ = 0;              // this refresh's number, unique across scenes
  std::uint64_t previous_ = 0;            // the number of the refresh before; 0: none
  std::uint64_t first_ = 0;               // the number of its first refresh: tells scenes apart
  std::vector<Item> items_;               // index = slot index
  std::vector<Hands> hands_;              // as items_: the hands as of this refresh
  std::vector<Pose> truths_;              // as items_: the pose as of this refresh, published or not
  std::vector<std::uint32_t> was_;        // as items_: of a slot marked renewed, the generation before
  std::vector<std::uint64_t> published_;  // bits: a pose published at this refresh
  std::vector<std::uint64_t> rearmed_;    // bits: hands not as at the refresh before
  std::vector<std::uint64_t> renewed_;    // bits: another entity (or none) than at the refresh before
  std::vector<std::string> domains_;      // in the order first met
  std::vector<Run> runs_;                 // by domain, then chunk x, z, y
  std::vector<std::uint32_t> slots_;
  std::vector<std::array<float, 3>> spots_;  // as slots_: the local position as published
  // As runs_: where in slots_ each column of the run's chunk begins (the columns are in
  // replicate_parts.hpp), the next one's beginning (or the run's end) its end.
  std::vector<std::array<std::uint32_t, 16>> columns_;
  mutable std::unordered_map<SightKey, Sight, SightHash> sights_;  // this refresh's
  // A refresh's lists of keys, kept from one to the next so that a tick allocates none.
  std::vector<Key> keys_;              // as taken, then in run order
  std::vector<Key> ordered_;           // order_keys(): the keys in the order of the refresh before
  std::vector<std::uint32_t> key_of_;  // order_keys(): by slot, its key in keys_
};

// The lists a tracker's update works in. Nothing they hold outlives the update, but their room is
// kept for the next, so that a tick allocates none. One per thread that updates trackers, handed
// to every update it runs: they stay in that processor's cache from one tracker to the next.
// Used by one update at a time.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(Scratch&&) noexcept;
  Scratch& operator=(Scratch&&) noexcept;

 private:
  friend class Tracker;
  struct Lists;  // in replicate_parts.hpp
  std::unique_ptr<Lists> lists_;
};

// Not locked: its owner, the tick, serialises every call.
class Tracker {
 public:
  // One update over the entities of `domain` in the view, working in `scratch`. Cheapest when
  // every update of the tracker follows the scene's refresh after the one it saw last: it then
  // looks only at what changed and at what it owes; otherwise it compares everything in view.
  Update update(const Scene& scene, const View& view, std::string_view domain, Scratch& scratch);
  // The same in a scratch of the tracker's own.
  Update update(const Scene& scene, const View& view, std::string_view domain);
  // The same over the whole store, through a scene of the tracker's own: `in_view` decides
  // which ids the viewer may see at all.
  Update update(const Entities& store, const View& view, const std::function<bool(EntityId)>& in_view);

  // For a client whose queued messages were discarded: forgets what was sent, so the next update
  // spawns everything in view again, and keeps `missed` (the departures it may not have seen)
  // with every id it was shown: the next update reports each of them gone unless in view again.
  void clear(std::span<const EntityId> missed);

  // What the client holds of `id`, with `scene` the one of the tracker's last update: none when
  // it is not in view, or when it holds a publication older than the scene's (a move is owed).
  std::optional<Sent> sent(const Scene& scene, EntityId id) const;
  // The same for a tracker updated through the store.
  std::optional<Sent> sent(EntityId id) const;
  // Entities in view.
  std::size_t size() const { return poses_.size(); }
  // Entities in view whose moves may be owed.
  std::size_t owed() const;

 private:
  // The pose and look a spawn carried; kept while the client holds it (its bit in loose_), and
  // read only then.
  using Pose = Scene::Pose;
  // Which entity a record is of, and the hands it was sent.
  struct Mark {
    std::uint32_t generation = 0;
    std::uint64_t hands = 0;  // the scene's hands number as sent
  };
  // Slots waiting their turn, in cohorts by the update they began to wait at: the cohorts are
  // disjoint and together make `all`. In replicate_turns.cpp.
  struct Waiting {
    struct Cohort {
      std::uint64_t stamp = 0;  // the tracker's update it began at
      std::size_t count = 0;    // bits set
      std::size_t lo = 0;       // the word bits[0] stands for
      std::vector<std::uint64_t> bits;
    };
    std::vector<Cohort> cohorts;                    // oldest first
    std::vector<std::uint64_t> all;                 // bits: every slot waiting
    std::size_t count = 0;                          // bits of all
    std::vector<std::vector<std::uint64_t>> spare;  // room of cohorts gone, for new ones

    // Adds `bits` (none waiting already) as a cohort begun at `stamp`.
    void add(const std::vector<std::uint64_t>& bits, std::uint64_t stamp);
    // Takes out those of `mask` in word `w` that wait.
    void take(std::size_t w, std::uint64_t mask);
    // Takes out the `c`th cohort's slot, known to be in it.
    void take_from(std::size_t c, std::uint32_t slot);
    // Drops the cohorts left empty.
    void tidy();
    // Every list sized to `words` words, nothing waiting.
    void clear(std::size_t words);
  };
  // Goes through waiting slots by priority (in replicate_turns.cpp).
  class Turns;
  // One search of nearest() (in replicate_turns.cpp).
  class Nearest;
  // One update: what it reads, the lists it works in and what it yields (in replicate_parts.hpp).
  struct Round;

  // The steps of one update, in order (in replicate_tracker.cpp).
  void look(Round& r);
  void depart(Round& r);
  void arrive(Round& r);
  void place(Round& r);
  void rearm(Round& r);
  void move(Round& r);
  void settle(Update& out);

  // The steps of place(): each word's first record as laid out for the slots in view, the kept
  // records moved there, the new ones written with their spawns.
  struct Ranks {
    std::uint32_t total = 0;  // records
    std::size_t spawns = 0;   // new ones among them
    bool same = true;         // every record stays where it is
  };
  Ranks rank(Round& r);
  void shift_kept(Round& r, std::uint32_t total);
  void write_spawns(Round& r, std::size_t spawns);
  // The steps of move(): the candidates (their count), then every due one sent when they fit
  // the limit with those owed, else the nearest and the turns (in replicate_turns.cpp); the
  // moves written in slot order.
  std::size_t move_candidates(Round& r);
  void move_all(Round& r, std::size_t& sent);
  void move_in_turns(Round& r, std::size_t& sent);
  void write_moves(Round& r, std::size_t sent);
  // arrive() past the view's spawn limit: the spawns that go now by priority, the rest waiting
  // (in replicate_turns.cpp).
  void pick_spawns(Round& r);

  // What send_if_due() found of a slot.
  enum class Due : std::uint8_t {
    kNo,    // nothing published since what the client holds
    kSent,  // a move, sent
    // Its client holds the pose its spawn carried, and the publication has not moved on from
    // it: nothing sent, and when it waits it keeps its place.
    kHeld,
  };
  // Sends `slot` a move when one is due, its record the `i`th: marks it in the round's moved bits
  // (in replicate_parts.hpp, as check() and index(): the passes and the turns both use them).
  Due send_if_due(Round& r, std::uint32_t slot, std::size_t i);
  // The move of `slot`, its published pose (or its id alone), added to `out`.
  void write_move(const Scene& scene, const View& view, std::uint32_t slot, Update& out);
  // Goes through the slots next() gives (kEnd: no more) until `sent` reaches `limit`: sends the
  // slot a move when one is due, counting it in `sent`, then calls each(slot, what it found).
  static constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  template <class Next, class Each>
  void check(Round& r, std::size_t limit, std::size_t& sent, Next next, const Each& each);
  // Up to `k` slots of `candidates` (bits), those nearest the viewer, into the round's lane.
  // move_reach_: where to look first (squared cells from the viewer), set for the next time.
  void nearest(Round& r, const std::vector<std::uint64_t>& candidates, std::size_t k);
  // The record of a shown slot: the shown slots before it.
  std::size_t index(std::uint32_t slot) const;
  // The `n` records from `from` copied to `to` in every list of them; the ranges may overlap.
  void move_records(std::size_t from, std::size_t n, std::size_t to);
  // Every list of records cut or grown to `n`.
  void resize_records(std::size_t n);
  // The record of `id` when shown; none otherwise.
  std::optional<std::size_t> shown(EntityId id) const;

  std::uint64_t seen_ = 0;   // the scene refresh of the last update; 0: none
  std::uint64_t scene_ = 0;  // the first refresh of the last update's scene; 0: none
  // The entities in view, in slot order, one record in each list per bit of shown_: a pass, in
  // slot order too, reads them one after another.
  std::vector<Pose> poses_;
  std::vector<Mark> marks_;
  std::vector<std::uint32_t> versions_;  // the scene's pose number as sent: what a round reads
  std::vector<std::uint64_t> shown_;     // bits: slots with a record
  std::vector<std::uint32_t> before_;    // per word of shown_: the shown slots in the words before
  std::vector<std::uint64_t> loose_;     // bits: slots whose client holds the pose its spawn carried
  std::uint64_t clock_ = 0;              // updates so far
  Waiting owed_;                         // shown slots whose move may be due but was held back
  Waiting unspawned_;                    // slots in view, not shown, whose spawn was held back
  std::vector<EntityId> unsure_;         // ascending: ids the client may still show after a clear
  float move_reach_ = std::numeric_limits<float>::infinity();  // nearest()'s first reach
  std::unique_ptr<Scene> own_scene_;                           // the store form's
  std::unique_ptr<Scratch> own_scratch_;                       // of updates not handed one
};

}  // namespace ostrel_core::ent::replicate
