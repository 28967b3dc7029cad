#pragma once
// One connection's held messages. A client message the server cannot take yet, because its
// kind's meter has no room (transport/meters.hpp, the hub's chat meter) or its player holds its
// share of the hub's queue for it, waits in a small buffer of its own kind and is handed on, in
// order, as soon as it can go. The connection goes on reading meanwhile and every other kind
// flows: a held kind holds only itself, and what changes what a held message acts on.
//
//   held                             holds the later
//   StartDig                         CancelDig, and the selections below
//   Use, Place, Punch                the selections: SelectSlot, SelectTool, SwapOffhand
//   a selection                      the selections, Use, Place, Punch and StartDig
//   CancelDig                        StartDig and CancelDig
//   any other kind                   its own kind
//
// A message that only says the latest state is coalesced instead of queued: a ViewDistance
// replaces the one held, a SetSetting the one held for the same setting, a SelectSlot or
// SelectTool the same selection when it is the last held of the selections and what they hold.
//
// Each kind holds at most capacity(kind) messages (its meter's burst) and kMaxHeldBytes of them;
// past that a message is refused and the caller says so. held_bytes() is what the buffers hold,
// part of the connection's memory.
//
// Not thread-safe: the connection task owns it. With nothing held every question is one test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "proto/client.hpp"
#include "transport/limits.hpp"

namespace ostrel_server::transport::held {

enum class Kind : std::uint8_t {
  Use,
  Place,
  StartDig,
  Punch,
  Action,
  DialogEvent,
  ViewDistance,
  Setting,
  KeyChange,  // AddKey, RotateKey
  Chat,
  CancelDig,
  SelectSlot,
  SelectTool,
  SwapOffhand,
};
inline constexpr std::size_t kKinds = 14;

// The most bytes one kind's buffer holds, messages and their texts together.
inline constexpr std::size_t kMaxHeldBytes = 64 * 1024;

// Why a held message waits.
enum class Wait : std::uint8_t {
  Meter,   // its meter has no room before `at`
  Share,   // its player holds its share of the hub's queue until the next drain
  Behind,  // an earlier held message holds it (its own kind, or what it acts on)
};

namespace detail {

namespace cm = ostrel_core::proto::client;

// The kind of client message T, or none.
template <class T>
constexpr std::optional<Kind> kind_for() {
  if constexpr (std::is_same_v<T, cm::Use>) return Kind::Use;
  if constexpr (std::is_same_v<T, cm::Place>) return Kind::Place;
  if constexpr (std::is_same_v<T, cm::StartDig>) return Kind::StartDig;
  if constexpr (std::is_same_v<T, cm::Punch>) return Kind::Punch;
  if constexpr (std::is_same_v<T, cm::Action>) return Kind::Action;
  if constexpr (std::is_same_v<T, cm::DialogEvent>) return Kind::DialogEvent;
  if constexpr (std::is_same_v<T, cm::ViewDistance>) return Kind::ViewDistance;
  if constexpr (std::is_same_v<T, cm::SetSetting>) return Kind::Setting;
  if constexpr (std::is_same_v<T, cm::AddKey> || std::is_same_v<T, cm::RotateKey>) return Kind::KeyChange;
  if constexpr (std::is_same_v<T, cm::Chat>) return Kind::Chat;
  if constexpr (std::is_same_v<T, cm::CancelDig>) return Kind::CancelDig;
  if constexpr (std::is_same_v<T, cm::SelectSlot>) return Kind::SelectSlot;
  if constexpr (std::is_same_v<T, cm::SelectTool>) return Kind::SelectTool;
  if constexpr (std::is_same_v<T, cm::SwapOffhand>) return Kind::SwapOffhand;
  return std::nullopt;
}

template <std::size_t... I>
constexpr std::array<std::optional<Kind>, sizeof...(I)> kinds_by_index(std::index_sequence<I...>) {
  return {kind_for<std::variant_alternative_t<I, ostrel_core::proto::ClientMessage>>()...};
}

// Every client message's kind by its wire index.
inline constexpr auto kKindOfIndex =
    kinds_by_index(std::make_index_sequence<std::variant_size_v<ostrel_core::proto::ClientMessage>>{});

// Every kind's meter, by Kind.
inline constexpr std::array<std::optional<limits::Metered>, kKinds> kMeterOfKind = {{
    limits::Metered::Use, limits::Metered::Place, limits::Metered::StartDig, limits::Metered::Punch,
    limits::Metered::Action, limits::Metered::DialogEvent, limits::Metered::ViewDistance,
    limits::Metered::Setting, limits::Metered::KeyChange,
    std::nullopt,  // Chat: the hub's meter
    std::nullopt,  // CancelDig
    std::nullopt,  // SelectSlot
    std::nullopt,  // SelectTool
    std::nullopt,  // SwapOffhand
}};

}  // namespace detail

// The kind of a message that may be held, or none for one that always goes at once: one load.
inline std::optional<Kind> kind_of(const ostrel_core::proto::ClientMessage& m) {
  return detail::kKindOfIndex[m.index()];
}
// The most messages of `kind` held at once: its meter's burst.
std::size_t capacity(Kind kind);
// Names for a line about the kind: "a use", "uses"; the hub queue it goes to ("use"), or empty.
std::string_view one_of(Kind kind);
std::string_view many_of(Kind kind);
std::string_view queue_of(Kind kind);
// The connection's meter of `kind` (transport/meters.hpp); none for a kind without one (a chat
// line's meter is the hub's, as it outlives the connection). One load: the read path asks it of
// every metered message.
constexpr std::optional<limits::Metered> meter_of(Kind kind) {
  return detail::kMeterOfKind[static_cast<std::size_t>(kind)];
}
// The bytes `m` holds: the message and what its texts and lists hold besides.
std::size_t bytes_of(const ostrel_core::proto::ClientMessage& m);

struct Entry {
  Kind kind;
  Wait wait;
  bool metered = false;                           // its meter has counted it
  std::optional<ostrel_core::clock::Instant> at;  // Meter: when its meter has room
  ostrel_core::proto::ClientMessage message;
  std::size_t bytes = 0;  // bytes_of(message)
};

class Held {
 public:
  enum class Put : std::uint8_t {
    Held,       // queued behind what is held
    Coalesced,  // took the place of the latest state held
    Refused,    // its kind's buffer is full: the message is dropped
  };

  bool empty() const { return entries_.empty(); }
  // Whether a new message of `kind` must wait behind one held.
  bool behind(Kind kind) const { return !entries_.empty() && (held_mask() & bit(kind)) != 0; }
  // Holds `m`, of `kind`, or coalesces it. REQUIRES: kind_of(m) == kind.
  Put put(Kind kind, ostrel_core::proto::ClientMessage m, Wait wait, bool metered,
          std::optional<ostrel_core::clock::Instant> at = std::nullopt);
  // Why the first held message of `kind` waits; none when none is held.
  std::optional<Wait> wait_of(Kind kind) const;

  // The earliest moment a message waiting for its meter may go; none when none waits for one.
  std::optional<ostrel_core::clock::Instant> wake_at() const;
  // Whether a message waits for its player's share, tried again after the hub's next drain.
  bool waits_for_share() const;
  // The bytes held, every kind together.
  std::size_t held_bytes() const { return bytes_total_; }
  std::size_t held(Kind kind) const { return counts_[index(kind)]; }

  // One pass over the held messages in order, offering each that nothing held before it holds.
  // The caller settles each offered entry with take() (handed on, or dropped) or stay() before
  // asking for the next; a message that stays holds what it holds for the rest of the pass.
  class Pass {
   public:
    explicit Pass(Held& held) : held_(held) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    // The next entry that may be tried; null at the end. Valid until take() or stay().
    Entry* next();
    void take();
    void stay(Wait wait, std::optional<ostrel_core::clock::Instant> at = std::nullopt);

   private:
    Held& held_;
    std::size_t at_ = 0;         // the entry offered, or the next to look at
    std::uint32_t blocked_ = 0;  // kinds held by entries that stay, as bits
    bool offered_ = false;       // next() offered entries_[at_]
  };
  Pass pass() { return Pass(*this); }

 private:
  static constexpr std::size_t index(Kind k) { return static_cast<std::size_t>(k); }
  static constexpr std::uint32_t bit(Kind k) { return std::uint32_t{1} << index(k); }
  // The kinds a held message of `kind` holds, as bits.
  static std::uint32_t holds(Kind kind);
  // The kinds every held message holds together.
  std::uint32_t held_mask() const;
  // Replaces the message of `e` with `m`, keeping its place and wait.
  void replace(Entry& e, ostrel_core::proto::ClientMessage m);
  void erase(std::size_t i);

  std::deque<Entry> entries_;  // in arrival order
  std::array<std::uint16_t, kKinds> counts_{};
  std::array<std::size_t, kKinds> bytes_{};
  std::size_t bytes_total_ = 0;
};

}  // namespace ostrel_server::transport::held
