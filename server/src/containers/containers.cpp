/*
 * Keeps named item containers in memory, lends a container's view to one player at a time and
 * saves changes to the world. Opening moves the view into the player's slots in the hub and
 * closing moves it back, so the contents live in one place. Containers does the bookkeeping
 * without locking; Shared puts it behind a mutex, which is taken before the hub's slots are
 * entered. Changes collect as dirty and deleted names, which flush drains and marks again where a
 * write fails. A container whose row could not be read stays listed but refuses changes.
 */
#include "containers/containers.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "hub/hub.hpp"
#include "world/records.hpp"
#include "world/world.hpp"

namespace ostrel_server::containers {

namespace log = ostrel_core::log;
using ostrel_core::inventory::slots::Slots;

namespace {
constexpr std::string_view kContainersTarget = "ostrel_server::containers";
// Save failures are logged with the rest of the world's save, under the handle.
constexpr std::string_view kContainersSaveTarget = "ostrel_server::handle";
}  // namespace

// --- Containers ------------------------------------------------------------------------------

bool Containers::ensure(std::string_view name, std::size_t slots) {
  if (containers_.contains(name)) return false;
  // Out-of-range requests are adjusted, not refused: 0 becomes kMinSlots, and anything above
  // kMaxSlots becomes kMaxSlots.
  slots = std::clamp(slots, kMinSlots, kMaxSlots);
  Container c;
  c.view = NamedView{std::string(name), View{std::vector<std::optional<Stack>>(slots)}};
  containers_.emplace(std::string(name), std::move(c));
  dirty_.emplace(name);
  // A name removed and created again before a save must lose its deletion mark: flush saves first
  // and deletes afterwards, so a leftover mark would delete the row just written.
  if (auto it = deleted_.find(name); it != deleted_.end()) deleted_.erase(it);
  return true;
}

bool Containers::open(std::string_view name, const PlayerUuid& player, Views& views) {
  auto it = containers_.find(name);
  if (it == containers_.end()) return false;
  Container& c = it->second;
  // Opening again is a success for the holder and moves nothing, as the view is already among its
  // views; any other player is refused until the close.
  if (c.holder) return *c.holder == player;
  if (!c.view) return false;
  views.push_back(std::move(*c.view));
  // A moved-from optional still counts as holding a value. Without the reset, has_view would
  // answer true and flush would save the emptied view over the stored row.
  c.view.reset();
  c.holder = player;
  return true;
}

// Takes the view back from the holder's views and marks the container dirty. On ViewMissing the
// holder is already cleared and the container has no view, so the caller must follow with release,
// as Shared::close_held does.
Closed Containers::close(std::string_view name, const PlayerUuid& player, Views& views) {
  auto it = containers_.find(name);
  if (it == containers_.end() || !it->second.holder || *it->second.holder != player) return Closed::Refused;
  Container& c = it->second;
  c.holder.reset();
  auto v = std::find_if(views.begin(), views.end(), [&](const NamedView& nv) { return nv.first == name; });
  if (v == views.end()) return Closed::ViewMissing;
  c.view = std::move(*v);
  views.erase(v);
  dirty_.emplace(name);
  return Closed::Returned;
}

std::vector<std::string> Containers::names(std::string_view prefix) const {
  std::vector<std::string> out;
  // The map is ordered by name, so names sharing a prefix are neighbours: the walk starts at the
  // first and stops at the first that differs. An empty prefix lists everything.
  for (auto it = containers_.lower_bound(prefix); it != containers_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

// Deletes a container and hands its stacks to the caller, who then owns them. One that is open or
// has no view is left untouched. An empty answer can thus mean a refusal or a container that held
// nothing.
std::vector<Stack> Containers::remove(std::string_view name) {
  auto it = containers_.find(name);
  if (it == containers_.end() || it->second.holder || !it->second.view) return {};
  std::vector<Stack> out;
  for (auto& slot : it->second.view->second.slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  containers_.erase(it);
  // A name is kept in one of the two sets at most: removal swaps the dirty mark for a deletion,
  // and ensure does the reverse.
  if (auto d = dirty_.find(name); d != dirty_.end()) dirty_.erase(d);
  deleted_.emplace(name);
  return out;
}

std::vector<std::string> Containers::held_by(const PlayerUuid& player) const {
  std::vector<std::string> out;
  for (const auto& [name, c] : containers_) {
    if (c.holder && *c.holder == player) out.push_back(name);
  }
  return out;
}

// Puts back a container as read from the world, closed and replacing any entry of that name. It
// sets no dirty mark, since the contents equal the stored row.
void Containers::restore(std::string_view name, NamedView view) {
  containers_.insert_or_assign(std::string(name), Container{std::move(view), std::nullopt, nullptr});
}

void Containers::restore_unreadable(std::string_view name, std::string_view why,
                                    const ostrel_core::clock::Clock& clock) {
  // The limiter doubles as the flag: a container is unreadable exactly while this pointer is set.
  // With neither view nor holder, it cannot be opened, changed or saved.
  Container c{std::nullopt, std::nullopt, std::make_unique<log::Limited>(clock)};
  c.unreadable->failed(log::Level::Error, kContainersTarget,
                       fmt::format("a container's stored row could not be read; the container is kept as "
                                   "stored and refuses every change until the row is repaired: {}",
                                   why),
                       {log::text("container", name)});
  containers_.insert_or_assign(std::string(name), std::move(c));
  // Both marks go, so that the next flush neither overwrites nor deletes the row that is waiting
  // for repair.
  if (auto d = dirty_.find(name); d != dirty_.end()) dirty_.erase(d);
  if (auto d = deleted_.find(name); d != deleted_.end()) deleted_.erase(d);
}

// True means the caller must stop. Shared asks this before it touches a container, and the
// container's own limiter keeps a mod that retries from flooding the log.
bool Containers::refuse_unreadable(std::string_view name) {
  auto it = containers_.find(name);
  if (it == containers_.end() || !it->second.unreadable) return false;
  it->second.unreadable->failed(log::Level::Error, kContainersTarget,
                                "a mod reached a container whose stored row could not be read; nothing "
                                "was changed",
                                {log::text("container", name)});
  return true;
}

// Ends a loan whose view is lost. With `stored` the container is usable again, as its row held it;
// without, it stays listed but has no view, so open refuses it and flush passes over it.
void Containers::release(std::string_view name, std::optional<View> stored) {
  auto it = containers_.find(name);
  if (it == containers_.end()) return;
  it->second.holder.reset();
  if (stored) {
    it->second.view = NamedView{std::string(name), std::move(*stored)};
  } else {
    it->second.view.reset();
  }
}

// Lent containers are left out because their view is with the holder; close marks them when it
// comes back.
void Containers::mark_all() {
  for (const auto& [name, c] : containers_) {
    if (c.view) dirty_.insert(name);
  }
}

// Hands over both sets and clears them, so from here the caller answers for every name: one whose
// write fails must be marked again or its change is never saved.
Pending Containers::take_pending() {
  Pending p{{dirty_.begin(), dirty_.end()}, {deleted_.begin(), deleted_.end()}};
  dirty_.clear();
  deleted_.clear();
  return p;
}

// Marks the container dirty on access, whether or not the caller then changes anything. Use
// view_of to read. Null, with no mark set, when the container is unknown, lent or has no view.
View* Containers::contents_mut(std::string_view name) {
  View* v = view_of(name);
  if (v != nullptr) dirty_.emplace(name);
  return v;
}

View* Containers::view_of(std::string_view name) {
  auto it = containers_.find(name);
  if (it == containers_.end() || !it->second.view) return nullptr;
  return &it->second.view->second;
}

const Container* Containers::find(std::string_view name) const {
  auto it = containers_.find(name);
  return it == containers_.end() ? nullptr : &it->second;
}

bool Containers::has_view(std::string_view name) const {
  const Container* c = find(name);
  return c != nullptr && c->view.has_value();
}

void Containers::mark_deleted(std::string_view name) {
  // A container that exists again under this name must keep its row, so the deletion is dropped.
  if (!containers_.contains(name)) deleted_.emplace(name);
}

// --- Shared ----------------------------------------------------------------------------------

Shared::Shared(std::shared_ptr<Hub> hub, Reload reload)
    : state_(std::make_shared<ostrel_core::sync::Mutex<Store>>()),
      hub_(std::move(hub)),
      reload_(std::move(reload)) {}

// Tries the stored row first and logs which way it went. The caller holds the store's lock, so
// reload_ runs under it and must not take it again. What changed in the lent view since the row
// was written is lost.
void Shared::release(Store& c, std::string_view name, const PlayerUuid& player, std::string_view why) {
  std::optional<View> stored = reload_ ? reload_(name) : std::nullopt;
  const bool reloaded = stored.has_value();
  c.release(name, std::move(stored));
  if (reloaded) {
    OSTREL_ERROR(kContainersTarget, fmt::format("{}; the container is back as its stored row held it", why),
                 log::text("container", name), log::text("player", player.to_hex()));
  } else {
    OSTREL_ERROR(
        kContainersTarget,
        fmt::format("{}; its stored row could not be read, so it is kept out of every change and save "
                    "until the server restarts",
                    why),
        log::text("container", name), log::text("player", player.to_hex()));
  }
}

bool Shared::ensure(std::string_view name, std::size_t slots) {
  auto g = state_->lock();
  // An unreadable container is already in the map, so ensure would answer false anyway; asking
  // first gets the attempt logged.
  return g && !(*g)->refuse_unreadable(name) && (*g)->ensure(name, slots);
}

bool Shared::open(std::string_view name, const PlayerUuid& player) {
  // A player's slots stay in the hub after it leaves, until the tick saves them: presence decides.
  if (!hub_->is_online(player)) return false;
  auto g = state_->lock();
  if (!g || (*g)->refuse_unreadable(name)) return false;
  auto opened = hub_->with_slots(player, [&](Slots& s) {
    const bool ok = (*g)->open(name, player, s.views());
    // The view is now saved along with the player's inventory, so that inventory has to be
    // written.
    if (ok) hub_->mark_inventory_dirty(player);
    return ok;
  });
  return opened.value_or(false);
}

bool Shared::close(std::string_view name, const PlayerUuid& player) {
  // One who left has its containers closed by the leave.
  if (!hub_->is_online(player)) return false;
  return close_held(name, player);
}

// Does the close without asking whether the player is online, so that the leave can use it too.
// True only when the view came back; in the two failure cases where the view is lost, release
// restores the container from its row.
bool Shared::close_held(std::string_view name, const PlayerUuid& player) {
  auto g = state_->lock();
  if (!g) return false;
  Store& c = **g;
  auto closed = hub_->with_slots(player, [&](Slots& s) {
    const Closed r = c.close(name, player, s.views());
    if (r == Closed::Returned) hub_->mark_inventory_dirty(player);
    return r;
  });
  if (!closed) {
    // The holder has no slots any more (it left, or the hub's lock broke): the lent view is gone.
    const Container* held = c.find(name);
    // The player may never have held this container, and then nothing is lost: only a real
    // holder's loan is released.
    if (held != nullptr && held->holder && *held->holder == player) {
      release(c, name, player, "a container was closed for a player who has no slots");
    }
    return false;
  }
  if (*closed == Closed::ViewMissing) {
    release(c, name, player, "a container's lent view was missing when it closed");
  }
  return *closed == Closed::Returned;
}

// Answers a copy, so the caller can read it without the lock, though it may be out of date by
// then. For an open container the copy comes from the holder's slots, where the view is.
std::optional<std::vector<std::optional<Stack>>> Shared::slots(std::string_view name) {
  auto g = state_->lock();
  if (!g || (*g)->refuse_unreadable(name)) return std::nullopt;
  const Container* c = (*g)->find(name);
  if (c == nullptr) return std::nullopt;
  if (c->holder) {
    auto copy =
        hub_->with_slots(*c->holder, [&](Slots& s) -> std::optional<std::vector<std::optional<Stack>>> {
          const View* v = s.find(name);
          if (v == nullptr) return std::nullopt;
          return v->slots;
        });
    // Two layers of optional fold into one: the outer is empty when the holder has no slots, the
    // inner when the view is not among them.
    return copy.value_or(std::nullopt);
  }
  // A read leaves the container clean: an unchanged row is not written again.
  const View* v = (*g)->view_of(name);
  if (v == nullptr) return std::nullopt;
  return v->slots;
}

// fn(View&) on the container's view, answering units moved: the view lent to its holder (whose
// inventory is then marked changed) or its own (then marked dirty), each marked only when units
// moved. 0 when neither is reached. No item set: items move by the unit like plain material.
template <class F>
std::uint32_t Shared::on_view(std::string_view name, F&& fn) {
  auto g = state_->lock();
  if (!g || (*g)->refuse_unreadable(name)) return 0;
  const Container* c = (*g)->find(name);
  if (c == nullptr) return 0;
  if (c->holder) {
    const PlayerUuid holder = *c->holder;
    auto moved = hub_->with_slots(holder, [&](Slots& s) -> std::uint32_t {
      View* v = s.find(name);
      const std::uint32_t n = v == nullptr ? 0 : fn(*v);
      if (n > 0) hub_->mark_inventory_dirty(holder);
      return n;
    });
    return moved.value_or(0);
  }
  View* v = (*g)->view_of(name);
  const std::uint32_t n = v == nullptr ? 0 : fn(*v);
  // Called for its dirty mark alone; the view was already changed through `v`.
  if (n > 0) (*g)->contents_mut(name);
  return n;
}

std::uint32_t Shared::give(std::string_view name, std::optional<std::size_t> slot, Stack stack) {
  // Read before the stack is moved from. Giving 30 units where 12 find no room answers 18; the 12
  // are not handed back, so the caller must work out the rest from the count.
  const std::uint32_t all = stack.units;
  return on_view(name, [&](View& v) {
    auto rest = v.fill(slot, std::move(stack));
    return all - (rest ? rest->units : 0);
  });
}

std::uint32_t Shared::take(std::string_view name, std::optional<std::size_t> slot, const Stack& like,
                           std::uint32_t units) {
  return on_view(name, [&](View& v) { return v.draw(slot, like, units); });
}

std::vector<Stack> Shared::remove(std::string_view name) {
  auto g = state_->lock();
  if (!g || (*g)->refuse_unreadable(name)) return {};
  return (*g)->remove(name);
}

std::optional<PlayerUuid> Shared::holder(std::string_view name) {
  auto g = state_->lock();
  if (!g) return std::nullopt;
  const Container* c = (*g)->find(name);
  return c == nullptr ? std::nullopt : c->holder;
}

std::vector<std::string> Shared::names(std::string_view prefix) {
  auto g = state_->lock();
  return g ? (*g)->names(prefix) : std::vector<std::string>{};
}

// Must run while the player's slots are still in the hub; after that, close_held can only fall
// back to the stored rows.
void Shared::close_all_held_by(const PlayerUuid& player) {
  std::vector<std::string> held;
  // The guard ends with this statement, because close_held takes the same lock. A container that
  // changes hands in between is refused there, as the holder is checked again.
  if (auto g = state_->lock()) held = (*g)->held_by(player);
  for (const auto& name : held) close_held(name, player);
}

// --- Through the world -----------------------------------------------------------------------

namespace {

// Every stored container, each view resized to its stored slot count within the limits.
std::expected<world::Containers, ostrel_core::persist::WorldError> load_all(world::World& world) {
  auto loaded =
      world::load_containers(world, [](std::string_view) { return std::optional<std::size_t>(kMaxSlots); });
  if (!loaded) return loaded;
  // Every view is loaded with kMaxSlots and then sized to its own count: a stored 0 gives
  // kMinSlots, as ensure would.
  for (auto& d : loaded->containers) d.view.slots.resize(std::clamp(d.stored_slots, kMinSlots, kMaxSlots));
  return loaded;
}

}  // namespace

std::expected<std::size_t, ostrel_core::persist::WorldError> restore_all(Shared& shared,
                                                                         world::World& world) {
  // The rows are read before the lock is taken, so the store is not held up by the loading.
  auto loaded = load_all(world);
  if (!loaded) return std::unexpected(loaded.error());
  auto g = shared.state().lock();
  if (!g) return loaded->dropped;
  for (auto& d : loaded->containers) (*g)->restore(d.name, NamedView{d.name, std::move(d.view)});
  for (const auto& u : loaded->unreadable) (*g)->restore_unreadable(u.name, u.reason, world.clock());
  return loaded->dropped;
}

// Writes the pending changes with the store locked throughout, so no container is opened or closed
// between its save and the next. A failure does not stop the rest: each is logged and marked
// again, and the first is returned.
std::expected<void, ostrel_core::persist::WorldError> flush(Shared& shared, world::World& world,
                                                            ostrel_core::log::Limited* failures) {
  auto fail = [&](std::string message) {
    if (failures != nullptr) {
      failures->failed(ostrel_core::log::Level::Error, kContainersSaveTarget, message);
    } else {
      OSTREL_ERROR(kContainersSaveTarget, message);
    }
  };
  auto g = shared.state().lock();
  if (!g) return {};
  Store& c = **g;
  Pending p = c.take_pending();
  std::optional<ostrel_core::persist::WorldError> first;
  for (const auto& name : p.dirty) {
    const Container* held = c.find(name);
    // Skipping loses nothing though the mark is already drained: for an open container, close sets
    // it again when the view returns.
    if (held == nullptr || !held->view) continue;  // open (written with its holder's inventory) or view-less
    if (auto r = world::save_container(world, name, held->view->second); !r) {
      fail(fmt::format("could not save container `{}`: {}", name, ostrel_core::report(r.error())));
      if (!first) first = r.error();
      c.contents_mut(name);  // dirty again: the next save tries once more
    }
  }
  for (const auto& name : p.deleted) {
    if (auto r = world::delete_container(world, name); !r) {
      fail(fmt::format("could not forget container `{}`: {}", name, ostrel_core::report(r.error())));
      if (!first) first = r.error();
      c.mark_deleted(name);
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Reads every stored container to find one, so the cost follows the whole world and not this row.
// A failed load, an unknown name and a row listed as unreadable all answer none.
std::optional<View> stored_view(world::World& world, std::string_view name) {
  auto loaded = load_all(world);
  if (!loaded) return std::nullopt;
  for (auto& d : loaded->containers) {
    if (d.name == name) return std::move(d.view);
  }
  return std::nullopt;
}

}  // namespace ostrel_server::containers
