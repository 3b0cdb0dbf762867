// The order of a skip list's keys: a stored key against a probe, which may be the key type itself
// or a borrowed form of it (a key held behind a shared pointer is probed with the bare key).
// Stateless and thread-safe.
#pragma once

#include <compare>
#include <memory>

namespace vantu::core::skiplist {

namespace detail {
template <class T>
struct Borrowed {
  using type = T;
  static const T& get(const T& t) { return t; }
};
template <class T>
struct Borrowed<std::shared_ptr<T>> {
  using type = T;
  static const T& get(const std::shared_ptr<T>& p) { return *p; }
};
template <class T>
const auto& borrow(const T& t) {
  return Borrowed<T>::get(t);
}
}  // namespace detail

// Uses the key type's own total order and equality (integers compare as integers: unsigned for
// transaction ids, signed for table ids).
struct BasicComparator {
  template <class K, class Q>
  std::weak_ordering compare(const K& stored, const Q& probe) const {
    return std::weak_ordering(detail::borrow(stored) <=> detail::borrow(probe));
  }
  template <class K, class Q>
  bool equivalent(const K& stored, const Q& probe) const {
    return detail::borrow(stored) == detail::borrow(probe);
  }
};

}  // namespace vantu::core::skiplist
