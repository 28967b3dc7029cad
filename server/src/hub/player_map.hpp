#pragma once
// The players' simulation records by id: a tree, which the tick walks in id order, and a hashed
// index beside it, through which connection tasks find one player's record (several times a
// tick and message) without walking the tree's nodes. Every change goes through this class, so
// the index always names exactly the tree's nodes.

#include <cstddef>
#include <map>
#include <unordered_map>
#include <utility>

#include "hub/records.hpp"

namespace ostrel_server::transport::endpoint {

// Player ids hashed for the hub's tables, keyed with a secret the process draws once: a client
// that grinds keys cannot pile its players into one bucket.
struct PlayerIdHash {
  std::size_t operator()(const PlayerUuid& id) const;
};

class PlayerMap {
  using Tree = std::map<PlayerUuid, PlayerSim>;

 public:
  using key_type = Tree::key_type;
  using value_type = Tree::value_type;
  using size_type = Tree::size_type;
  using iterator = Tree::iterator;
  using const_iterator = Tree::const_iterator;

  PlayerMap() = default;
  PlayerMap(const PlayerMap&) = delete;
  PlayerMap& operator=(const PlayerMap&) = delete;

  iterator begin() { return tree_.begin(); }
  iterator end() { return tree_.end(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }
  size_type size() const { return tree_.size(); }

  iterator find(const PlayerUuid& id) {
    const auto it = index_.find(id);
    return it == index_.end() ? tree_.end() : it->second;
  }
  const_iterator find(const PlayerUuid& id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? tree_.end() : const_iterator(it->second);
  }
  PlayerSim& at(const PlayerUuid& id) { return tree_.at(id); }
  bool contains(const PlayerUuid& id) const { return index_.contains(id); }

  // As std::map's: the record added unless one is held under the id.
  std::pair<iterator, bool> emplace(const PlayerUuid& id, PlayerSim sim) {
    return put(id, std::move(sim), false);
  }
  // As std::map's: the record replaced when one is held under the id, else added.
  std::pair<iterator, bool> insert_or_assign(const PlayerUuid& id, PlayerSim sim) {
    return put(id, std::move(sim), true);
  }
  iterator erase(iterator it) {
    index_.erase(it->first);
    return tree_.erase(it);
  }
  size_type erase(const PlayerUuid& id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return 0;
    tree_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  void clear() {
    index_.clear();
    tree_.clear();
  }

 private:
  // The index's entry is made first and taken back should the tree's insert throw, so that an
  // allocation failure leaves the two as they were.
  std::pair<iterator, bool> put(const PlayerUuid& id, PlayerSim&& sim, bool replace) {
    const auto [slot, fresh] = index_.try_emplace(id, tree_.end());
    if (!fresh) {
      if (replace) slot->second->second = std::move(sim);
      return {slot->second, false};
    }
    struct Undo {
      std::unordered_map<PlayerUuid, iterator, PlayerIdHash>& index;
      decltype(slot) entry;
      bool done = false;
      ~Undo() {
        if (!done) index.erase(entry);
      }
    } undo{index_, slot};
    slot->second = tree_.emplace(id, std::move(sim)).first;
    undo.done = true;
    return {slot->second, true};
  }

  Tree tree_;
  std::unordered_map<PlayerUuid, iterator, PlayerIdHash> index_;
};

}  // namespace ostrel_server::transport::endpoint
