/*
 * Keeps one connection's waiting messages in a single arrival-ordered deque, with counts and byte
 * sums per kind beside it. What a held message blocks is a bit mask over the kinds, which serves
 * both to tell whether a newcomer must wait and to let a pass skip entries. put() coalesces or
 * appends. A Pass then walks the deque, and its caller settles each offered entry by removing it
 * or leaving it. Every change to the deque also updates the counters, since capacity checks and
 * masks read those instead of the entries.
 */
#include "transport/held.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hub/chat_meter.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::transport::held {
namespace {

namespace cm = ostrel_core::proto::client;
using ostrel_core::clock::Instant;
using ostrel_core::proto::ClientMessage;

// --- What one message holds besides itself.

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... E>
struct IsVariant<std::variant<E...>> : std::true_type {};
template <class T>
concept Record = requires { T::fields(); };

// Picks a branch by type at compile time and recurses into elements and fields. Sizes are counted,
// not allocated capacity, so the result is an estimate of heap use.
template <class T>
std::size_t heap_bytes(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size();
  } else if constexpr (IsVector<T>::value) {
    // The elements' own storage first, then what each holds besides: two strings of 2 and 3
    // characters give 2 * sizeof(std::string) + 5.
    std::size_t n = v.size() * sizeof(typename T::value_type);
    for (const auto& e : v) n += heap_bytes(e);
    return n;
  } else if constexpr (IsOptional<T>::value) {
    return v ? heap_bytes(*v) : 0;
  } else if constexpr (IsVariant<T>::value) {
    return std::visit([](const auto& e) { return heap_bytes(e); }, v);
  } else if constexpr (Record<T>) {
    // fields() yields a tuple of member pointers; a member missing from it is not counted. The
    // leading zero keeps the fold valid for a record without fields.
    return std::apply([&](auto... field) { return (std::size_t{0} + ... + heap_bytes(v.*field)); },
                      T::fields());
  } else {
    return 0;  // numbers, flags, fixed arrays: inside the message
  }
}

// --- The kinds.

struct KindInfo {
  std::string_view one;    // "a use"
  std::string_view many;   // "uses"
  std::string_view queue;  // the hub's queue it goes to, or empty
  std::size_t capacity;
};

constexpr std::size_t burst(limits::Metered m) { return limits::kRates[static_cast<std::size_t>(m)].burst; }

// The kinds that wait behind a held use, placement, punch or dig hold as many as those do.
constexpr std::size_t kActingBurst = burst(limits::Metered::Use);

// Indexed by Kind's value, so the rows must keep the enum's order. A row left out would have
// capacity 0, and put() would refuse that kind.
const std::array<KindInfo, kKinds> kInfo = {{
    {"a use", "uses", "use", burst(limits::Metered::Use)},
    {"a placement", "placements", "placement", burst(limits::Metered::Place)},
    {"a dig", "digs", "", burst(limits::Metered::StartDig)},
    {"a punch", "punches", "punch", burst(limits::Metered::Punch)},
    {"an action", "actions", "action", burst(limits::Metered::Action)},
    {"a dialog event", "dialog events", "dialog event", burst(limits::Metered::DialogEvent)},
    {"a view distance", "view distances", "", burst(limits::Metered::ViewDistance)},
    {"a setting change", "setting changes", "setting change", burst(limits::Metered::Setting)},
    {"a key change", "key changes", "", burst(limits::Metered::KeyChange)},
    {"a chat line", "chat lines", "chat", endpoint::kChatBurst},
    {"a dig cancel", "dig cancels", "", kActingBurst},
    {"a slot selection", "slot selections", "", kActingBurst},
    {"a tool selection", "tool selections", "", kActingBurst},
    {"an offhand swap", "offhand swaps", "", kActingBurst},
}};

constexpr std::uint32_t bit_of(Kind k) { return std::uint32_t{1} << static_cast<std::size_t>(k); }
constexpr std::uint32_t kSelections =
    bit_of(Kind::SelectSlot) | bit_of(Kind::SelectTool) | bit_of(Kind::SwapOffhand);
// CancelDig is not among these: only a StartDig or another CancelDig holds one back.
constexpr std::uint32_t kActing =
    bit_of(Kind::Use) | bit_of(Kind::Place) | bit_of(Kind::Punch) | bit_of(Kind::StartDig);

}  // namespace

std::size_t capacity(Kind kind) { return kInfo[static_cast<std::size_t>(kind)].capacity; }
std::string_view one_of(Kind kind) { return kInfo[static_cast<std::size_t>(kind)].one; }
std::string_view many_of(Kind kind) { return kInfo[static_cast<std::size_t>(kind)].many; }
std::string_view queue_of(Kind kind) { return kInfo[static_cast<std::size_t>(kind)].queue; }

std::size_t bytes_of(const ClientMessage& m) { return sizeof(ClientMessage) + heap_bytes(m); }

// Every mask includes the kind itself, so messages of one kind never overtake each other.
std::uint32_t Held::holds(Kind kind) {
  switch (kind) {
    case Kind::StartDig:
      return bit_of(Kind::StartDig) | bit_of(Kind::CancelDig) | kSelections;
    case Kind::Use:
    case Kind::Place:
    case Kind::Punch:
      return bit_of(kind) | kSelections;
    case Kind::SelectSlot:
    case Kind::SelectTool:
    case Kind::SwapOffhand:
      return kSelections | kActing;
    case Kind::CancelDig:
      return bit_of(Kind::StartDig) | bit_of(Kind::CancelDig);
    default:
      return bit_of(kind);
  }
}

std::uint32_t Held::held_mask() const {
  std::uint32_t mask = 0;
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (counts_[k] != 0) mask |= holds(static_cast<Kind>(k));
  }
  return mask;
}

// The size is taken before the move empties `m`. The entry's old bytes are part of both sums, so
// subtracting them first cannot wrap.
void Held::replace(Entry& e, ClientMessage m) {
  const std::size_t bytes = bytes_of(m);
  const std::size_t k = index(e.kind);
  bytes_[k] = bytes_[k] - e.bytes + bytes;
  bytes_total_ = bytes_total_ - e.bytes + bytes;
  e.bytes = bytes;
  e.message = std::move(m);
}

Held::Put Held::put(Kind kind, ClientMessage m, Wait wait, bool metered, std::optional<Instant> at) {
  const std::size_t k = index(kind);
  // The latest state: in the place of the one held.
  if (counts_[k] != 0) {
    Entry* same = nullptr;
    if (kind == Kind::ViewDistance) {
      // The nonzero count guarantees a match, so the iterator is dereferenced unchecked.
      same = &*std::find_if(entries_.begin(), entries_.end(),
                            [](const Entry& e) { return e.kind == Kind::ViewDistance; });
    } else if (kind == Kind::Setting) {
      const auto& id = std::get<cm::SetSetting>(m).id;
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.kind == Kind::Setting && std::get<cm::SetSetting>(e.message).id == id;
      });
      if (it != entries_.end()) same = &*it;
    } else if (kind == Kind::SelectSlot || kind == Kind::SelectTool) {
      // Only the last of the selections and what they hold: one before a held use must stay.
      auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                             [](const Entry& e) { return (bit_of(e.kind) & (kSelections | kActing)) != 0; });
      // With SelectSlot, Use held, a new SelectSlot finds Use last and is appended; replacing the
      // first would make that Use act with the later slot. A Chat in between is ignored.
      if (it != entries_.rend() && it->kind == kind) same = &*it;
    }
    // Comes before the limits, so a full buffer still accepts a newer state. The entry keeps its
    // own wait, metered and at; the arguments passed are dropped.
    if (same != nullptr) {
      replace(*same, std::move(m));
      return Put::Coalesced;
    }
  }
  const std::size_t bytes = bytes_of(m);
  // Either limit refuses; a sum of exactly kMaxHeldBytes still fits.
  if (counts_[k] >= capacity(kind) || bytes_[k] + bytes > kMaxHeldBytes) return Put::Refused;
  entries_.push_back(Entry{kind, wait, metered, at, std::move(m), bytes});
  ++counts_[k];
  bytes_[k] += bytes;
  bytes_total_ += bytes;
  return Put::Held;
}

std::optional<Wait> Held::wait_of(Kind kind) const {
  if (counts_[index(kind)] == 0) return std::nullopt;
  for (const Entry& e : entries_) {
    if (e.kind == kind) return e.wait;
  }
  return std::nullopt;
}

std::optional<Instant> Held::wake_at() const {
  std::optional<Instant> first;
  for (const Entry& e : entries_) {
    // The wait is tested as well because an entry turned Behind keeps its old `at`.
    if (e.wait == Wait::Meter && e.at && (!first || *e.at < *first)) first = e.at;
  }
  return first;
}

bool Held::waits_for_share() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.wait == Wait::Share; });
}

void Held::erase(std::size_t i) {
  // `e` dangles once the deque erases, so the counters are settled first.
  const Entry& e = entries_[i];
  const std::size_t k = index(e.kind);
  --counts_[k];
  bytes_[k] -= e.bytes;
  bytes_total_ -= e.bytes;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

Entry* Held::Pass::next() {
  offered_ = false;
  while (at_ < held_.entries_.size()) {
    Entry& e = held_.entries_[at_];
    if ((blocked_ & bit(e.kind)) == 0) {
      offered_ = true;
      return &e;
    }
    e.wait = Wait::Behind;
    // Blocking passes on: with Use, SelectSlot, Place held and Use staying, SelectSlot is blocked
    // and in turn blocks Place, which would otherwise run before its selection.
    blocked_ |= holds(e.kind);
    ++at_;
  }
  return nullptr;
}

void Held::Pass::take() {
  if (!offered_) return;
  offered_ = false;
  // at_ stays put, as the erase moves the following entry into this position.
  held_.erase(at_);
}

void Held::Pass::stay(Wait wait, std::optional<Instant> at) {
  if (!offered_) return;
  offered_ = false;
  Entry& e = held_.entries_[at_];
  e.wait = wait;
  // Without a time given, this clears the one from an earlier meter wait.
  e.at = at;
  blocked_ |= holds(e.kind);
  ++at_;
}

}  // namespace ostrel_server::transport::held
