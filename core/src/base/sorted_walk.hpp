#pragma once
// Finds in a sorted map or set, or a vector sorted by key (of keys, or of pairs by their first),
// for keys asked in ascending order: each find goes on from where the last one stopped, one step
// per entry passed, rather than down from the root. A pass of n keys over m entries costs n + m
// steps, not n log m, and walks the entries in order. A key not above the last one asked (one
// below it, or the same again, perhaps inserted meanwhile) is found anew by a search of the
// whole, and the walk goes on from there: any order answers as find does.
//   ForwardFind f(map);  f.find(1); f.find(4);  // f.find(3) next costs a search from the root

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrel_core::sorted_walk {

namespace detail {

template <class Value>
struct KeyOfValue {
  using type = Value;
};
template <class K, class V>
struct KeyOfValue<std::pair<K, V>> {
  using type = std::remove_const_t<K>;
};

template <class Container>
struct KeyOf : KeyOfValue<typename Container::value_type> {};
template <class Container>
  requires requires { typename Container::key_type; }
struct KeyOf<Container> {
  using type = typename Container::key_type;
};

}  // namespace detail

template <class Container>
class ForwardFind {
 public:
  using Key = typename detail::KeyOf<std::remove_const_t<Container>>::type;
  using Iterator = decltype(std::declval<Container&>().begin());

  explicit ForwardFind(Container& c) : c_(c), at_(c.begin()) {}

  // The entry of `key`, or end().
  Iterator find(const Key& key) {
    if (last_ && !(*last_ < key)) {
      if constexpr (requires { c_.lower_bound(key); }) {
        at_ = c_.lower_bound(key);
      } else {
        at_ = std::lower_bound(c_.begin(), c_.end(), key,
                               [](const auto& v, const Key& k) { return key_of(v) < k; });
      }
    } else {
      while (at_ != c_.end() && key_of(*at_) < key) ++at_;
    }
    last_ = key;
    return at_ != c_.end() && !(key < key_of(*at_)) ? at_ : c_.end();
  }
  // Where the last find stopped: the first entry not below its key (a hint for an insertion
  // there), or end().
  Iterator position() const { return at_; }
  // After the caller erased the entry the walk stood on, or inserted at it: where to go on.
  void resume(Iterator at) { at_ = at; }

 private:
  static const Key& key_of(const typename Container::value_type& v) {
    if constexpr (std::is_same_v<Key, std::remove_const_t<typename Container::value_type>>) {
      return v;
    } else {
      return v.first;
    }
  }

  Container& c_;
  Iterator at_;
  std::optional<Key> last_;  // the last key asked
};

}  // namespace ostrel_core::sorted_walk
