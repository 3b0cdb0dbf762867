// Box<T>: the owning pointer of a recursive syntax-tree child, with value semantics.
//
// Invariants:
//   1. A Box always owns exactly one T, except after it has been moved from; a moved-from Box may
//      only be assigned to or destroyed (copying or comparing it sees an empty box).
//   2. Copying a Box copies the T it owns (deep copy); comparing two Boxes compares the owned
//      values, never the addresses.
// T may be incomplete where a Box<T> member is declared; it must be complete wherever a Box is
// created, copied, compared or destroyed. A Box is owned by its parent node; no thread-safety of
// its own (trees are read concurrently, never written concurrently).
#pragma once

#include <memory>
#include <utility>

namespace vantu::parser::ast {

template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  // Takes a value already on the heap (never null), without moving it through the stack.
  explicit Box(std::unique_ptr<T> value) : ptr_(std::move(value)) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace vantu::parser::ast
