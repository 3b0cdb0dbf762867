// Fallible collection operations: building vectors from fallible items, fallible copies and shared
// immutable byte slices, reporting exhausted memory instead of ending the process.
//
// `try_from_iter` stops at the first failing item and releases what it collected; a vector that
// cannot grow is reported as NerthError::OutOfMemory (the engine's form of TryReserveError).
// Pure helpers; thread-safety is that of the items.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "engine/alloc/alloc.hpp"
#include "engine/error.hpp"

namespace vantu::core::alloc {

// The allocation failure of a fallible collection operation.
struct TryReserveError {
  const char* debug_string() const { return "TryReserveError"; }
  NerthError to_nerth() const { return NerthError::OutOfMemory(); }
};

// An empty vector with room for n elements (n = 0 allocates nothing).
template <class T>
std::vector<T> vec_with_capacity(size_t n) {
  std::vector<T> v;
  if (n) v.reserve(n);
  return v;
}

// Types that copy themselves fallibly.
template <class T>
concept TryClone = requires(const T& t) {
  { t.try_clone() } -> std::same_as<std::expected<T, TryReserveError>>;
};

// Collects the values of a sequence of fallible items. `next` yields std::optional<Result<T>>:
// nullopt ends the sequence. The first error is returned as it is; items after it are never taken.
template <class T, class Next>
Result<std::vector<T>> try_from_iter(Next&& next) {
  std::vector<T> out;
  try {
    while (true) {
      std::optional<Result<T>> item = next();
      if (!item) break;
      if (!item->has_value()) return make_error(std::move(*item).error());
      out.push_back(std::move(**item));
    }
  } catch (const std::bad_alloc&) {
    return make_error(TryReserveError{}.to_nerth());
  }
  return out;
}

// A shared immutable byte slice: one allocation holds the reference counts and the bytes.
struct ArcSlice {
  std::shared_ptr<const uint8_t[]> data;
  size_t len = 0;
  std::span<const uint8_t> bytes() const { return {data.get(), len}; }
};

// A shared copy of the bytes, or none when memory is exhausted. The allocator handle is consumed
// (released before returning) whatever the outcome.
std::optional<ArcSlice> try_arc_slice_from_slice_in(std::span<const uint8_t> bytes, DynAllocator alloc);

}  // namespace vantu::core::alloc
