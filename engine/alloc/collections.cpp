// Shared byte slices.
#include "engine/alloc/collections.hpp"

namespace vantu::core::alloc {

std::optional<ArcSlice> try_arc_slice_from_slice_in(std::span<const uint8_t> bytes, DynAllocator alloc) {
  (void)alloc;  // the handle is consumed: released at return, whatever the outcome
  try {
    auto p = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
    return ArcSlice{std::move(p), bytes.size()};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace vantu::core::alloc
