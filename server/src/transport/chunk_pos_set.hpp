#pragma once
// ChunkPosSet and ChunkPosMap: hash tables of chunk positions laid out flat in one vector of
// slots, for the streaming window, which looks positions up far more often than it changes them.
//
// Open addressing with linear probing over a power-of-two number of slots; an entry's home slot
// is the low bits of chunk_pos_hash(). Every 32-bit position is a valid key, so no key is left
// to mark a free slot: each slot carries a flag beside its entry (16 bytes a slot for a set and
// for a map of bytes alike, four to a cache line).
//
// Erasing shifts the rest of the entry's run back over the gap instead of leaving a tombstone,
// so runs stay as short as if the erased entries had never been there, however long a walking
// window goes on erasing and inserting. The table doubles before it would be more than 5/8 full
// (kMaxLoadNum / kMaxLoadDen); there is always a free slot, which ends every probe.
//
// Invariant (check_invariants): no free slot lies between an entry's home and the entry, and
// each key is held once.
//
// Iteration goes in slot order, which depends on the capacity and on the order of inserts and
// erases: callers must not depend on it. Any insert or erase invalidates iterators.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "world/coords.hpp"

namespace ostrel_server::transport::stream {

using ostrel_core::coords::ChunkPos;

// Mixes all 96 bits of a position into the low bits, which pick a slot; neighbouring positions
// (a cube, a line along any axis) spread over the table. Distinct (x, y) with the same z never
// collide in the 64 bits: each step is a bijection for a fixed z.
constexpr std::uint64_t chunk_pos_hash(ChunkPos p) {
  const std::uint64_t xy =
      (std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32) | static_cast<std::uint32_t>(p.y);
  std::uint64_t h = xy * 0x9E3779B97F4A7C15ULL;
  h ^= (std::uint64_t{static_cast<std::uint32_t>(p.z)} + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

// T = void: a set of positions; otherwise a map from positions to T.
template <class T>
class ChunkPosTable {
  static constexpr bool kIsSet = std::is_void_v<T>;

 public:
  using key_type = ChunkPos;
  using value_type = std::conditional_t<kIsSet, ChunkPos, std::pair<ChunkPos, T>>;
  using size_type = std::size_t;

  static constexpr std::size_t kMinCapacity = 16;
  static constexpr std::size_t kMaxLoadNum = 5;  // at most 5/8 of the slots are full
  static constexpr std::size_t kMaxLoadDen = 8;

 private:
  struct Slot {
    value_type entry{};
    bool full = false;
  };

 public:
  // Walks the full slots in slot order; entries are read-only (a map's values change through
  // operator[]).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ChunkPosTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return slot_->entry; }
    pointer operator->() const { return &slot_->entry; }
    const_iterator& operator++() {
      ++slot_;
      skip_free();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.slot_ == b.slot_; }

   private:
    friend class ChunkPosTable;
    const_iterator(const Slot* slot, const Slot* end) : slot_(slot), end_(end) { skip_free(); }
    void skip_free() {
      while (slot_ != end_ && !slot_->full) ++slot_;
    }

    const Slot* slot_ = nullptr;
    const Slot* end_ = nullptr;
  };
  using iterator = const_iterator;

  ChunkPosTable() = default;
  ChunkPosTable(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const value_type& e : entries) insert(e);
  }
  ChunkPosTable(const ChunkPosTable&) = default;
  ChunkPosTable& operator=(const ChunkPosTable&) = default;
  ChunkPosTable(ChunkPosTable&& o) noexcept : slots_(std::move(o.slots_)), size_(std::exchange(o.size_, 0)) {
    o.slots_.clear();
  }
  ChunkPosTable& operator=(ChunkPosTable&& o) noexcept {
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    o.slots_.clear();
    return *this;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }  // slots: 0, or a power of two

  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

  bool contains(const ChunkPos& k) const { return find_slot(k) != kNotFound; }
  const_iterator find(const ChunkPos& k) const {
    const std::size_t i = find_slot(k);
    return i == kNotFound ? end() : at_slot(i);
  }

  // Inserts `e` unless its key is held already; the iterator points at the key's entry.
  std::pair<const_iterator, bool> insert(const value_type& e) {
    const auto [i, inserted] = insert_slot(e);
    return {at_slot(i), inserted};
  }
  // Maps only: the key's value, value-initialised when the key was not held.
  auto& operator[](const ChunkPos& k)
    requires(!kIsSet)
  {
    return slots_[insert_slot(value_type{k, T{}}).first].entry.second;
  }
  // Maps only: the key's value; std::out_of_range when the key is not held, as the standard
  // maps answer.
  const auto& at(const ChunkPos& k) const
    requires(!kIsSet)
  {
    const std::size_t i = find_slot(k);
    if (i == kNotFound) throw std::out_of_range("ChunkPosMap::at: position not held");
    return slots_[i].entry.second;
  }

  std::size_t erase(const ChunkPos& k) {
    const std::size_t i = find_slot(k);
    if (i == kNotFound) return 0;
    erase_at(i);
    return 1;
  }
  // Erases every entry for which pred(const value_type&) holds, calling it once per entry;
  // returns how many went. Callable as erase_if(table, pred), like std::erase_if.
  template <class P>
  std::size_t erase_if(P pred) {
    if (size_ == 0) return 0;
    const std::size_t mask = slots_.size() - 1;
    // Scanning from just after a free slot, no run crosses the scan's end: the entries an erase
    // shifts back are all still ahead of the scan, and those behind it never move.
    std::size_t free = 0;
    while (slots_[free].full) ++free;
    std::size_t erased = 0;
    std::size_t i = (free + 1) & mask;
    for (std::size_t left = mask; left > 0;) {
      if (slots_[i].full && pred(std::as_const(slots_[i].entry))) {
        erase_at(i);  // the run's next entry may now sit at i: look again
        ++erased;
        continue;
      }
      i = (i + 1) & mask;
      --left;
    }
    return erased;
  }
  template <class P>
  friend std::size_t erase_if(ChunkPosTable& table, P pred) {
    return table.erase_if(std::move(pred));
  }

  // Empties the table and keeps its slots for what comes next.
  void clear() {
    for (Slot& s : slots_) s.full = false;
    size_ = 0;
  }
  // Makes room for `n` entries without growing again.
  void reserve(std::size_t n) {
    if (n == 0) return;
    std::size_t cap = slots_.empty() ? kMinCapacity : slots_.size();
    while (n * kMaxLoadDen > cap * kMaxLoadNum) cap *= 2;
    if (cap != slots_.size()) rehash(cap);
  }

  // Every entry reachable from its home without crossing a free slot, each key once, the count
  // and the load right.
  bool check_invariants() const {
    if (slots_.empty()) return size_ == 0;
    if ((slots_.size() & (slots_.size() - 1)) != 0) return false;
    if (size_ * kMaxLoadDen > slots_.size() * kMaxLoadNum) return false;
    std::size_t full = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].full) continue;
      ++full;
      if (find_slot(key_of(slots_[i].entry)) != i) return false;
    }
    return full == size_;
  }

 private:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

  static const ChunkPos& key_of(const value_type& e) {
    if constexpr (kIsSet) {
      return e;
    } else {
      return e.first;
    }
  }
  std::size_t home(const ChunkPos& k) const {
    return static_cast<std::size_t>(chunk_pos_hash(k)) & (slots_.size() - 1);
  }
  const_iterator at_slot(std::size_t i) const { return {slots_.data() + i, slots_.data() + slots_.size()}; }

  std::size_t find_slot(const ChunkPos& k) const {
    if (size_ == 0) return kNotFound;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(k);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.full) return kNotFound;
      if (key_of(s.entry) == k) return i;
    }
  }

  // The slot of e's key, and whether e went in.
  std::pair<std::size_t, bool> insert_slot(const value_type& e) {
    if (!slots_.empty()) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = home(key_of(e));
      for (; slots_[i].full; i = (i + 1) & mask) {
        if (key_of(slots_[i].entry) == key_of(e)) return {i, false};
      }
      if ((size_ + 1) * kMaxLoadDen <= slots_.size() * kMaxLoadNum) {
        slots_[i] = {e, true};
        ++size_;
        return {i, true};
      }
    }
    reserve(size_ + 1);
    const std::size_t i = place(e);
    ++size_;
    return {i, true};
  }

  // Puts `e`, whose key is not held, in the first free slot from its home.
  std::size_t place(const value_type& e) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key_of(e));
    while (slots_[i].full) i = (i + 1) & mask;
    slots_[i] = {e, true};
    return i;
  }

  // Frees slot `hole`, then moves each later entry of the run that may sit there back into it.
  // An entry at j fits the hole when the hole lies between its home and j: it is no further
  // from the entry, going back, than the home is.
  void erase_at(std::size_t hole) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (hole + 1) & mask; slots_[j].full; j = (j + 1) & mask) {
      const std::size_t from_home = (j - home(key_of(slots_[j].entry))) & mask;
      if (from_home >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].full = false;
    --size_;
  }

  void rehash(std::size_t cap) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
    for (const Slot& s : old) {
      if (s.full) place(s.entry);
    }
  }

  std::vector<Slot> slots_;  // capacity() slots, 0 or a power of two
  std::size_t size_ = 0;     // full slots
};

using ChunkPosSet = ChunkPosTable<void>;
template <class T>
using ChunkPosMap = ChunkPosTable<T>;

}  // namespace ostrel_server::transport::stream
