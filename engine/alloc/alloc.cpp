// The default back end, the back-end slot and the copying reallocation of VantuAllocator.
#include "engine/alloc/alloc.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vantu::core::alloc {

std::optional<Block> DefaultBackend::allocate(Layout layout) {
  if (layout.size == 0) return Block{reinterpret_cast<uint8_t*>(layout.align), 0};
  void* p = ::operator new(layout.size, std::align_val_t(layout.align), std::nothrow);
  if (!p) return std::nullopt;
  return Block{static_cast<uint8_t*>(p), layout.size};
}

void DefaultBackend::deallocate(uint8_t* ptr, Layout layout) {
  if (layout.size == 0) return;
  ::operator delete(ptr, layout.size, std::align_val_t(layout.align));
}

bool BackendSlot::set(VantuAllocBackend* backend) {
  VantuAllocBackend* expected = nullptr;
  return slot_.compare_exchange_strong(expected, backend, std::memory_order_acq_rel);
}

std::optional<Block> reallocate_with(VantuAllocBackend& backend, uint8_t* ptr, Layout old_layout, Layout new_layout,
                                     bool zero_first, size_t copy) {
  std::optional<Block> b = backend.allocate(new_layout);
  if (!b) return std::nullopt;
  if (zero_first && b->len) std::memset(b->ptr, 0, b->len);
  if (copy) std::memcpy(b->ptr, ptr, copy);
  backend.deallocate(ptr, old_layout);
  return b;
}

std::optional<Block> VantuAllocator::allocate_zeroed(Layout layout) {
  std::optional<Block> b = allocate(layout);
  if (b && b->len) std::memset(b->ptr, 0, b->len);
  return b;
}

std::optional<Block> VantuAllocator::grow(uint8_t* ptr, Layout old_layout, Layout new_layout) {
  return reallocate_with(current_backend(), ptr, old_layout, new_layout, false, old_layout.size);
}

std::optional<Block> VantuAllocator::grow_zeroed(uint8_t* ptr, Layout old_layout, Layout new_layout) {
  return reallocate_with(current_backend(), ptr, old_layout, new_layout, true, old_layout.size);
}

std::optional<Block> VantuAllocator::shrink(uint8_t* ptr, Layout old_layout, Layout new_layout) {
  return reallocate_with(current_backend(), ptr, old_layout, new_layout, false, new_layout.size);
}

}  // namespace vantu::core::alloc
