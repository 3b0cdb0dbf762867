// Pointer-map upkeep for B-tree pages (see ptrmap_refs.hpp).
#include "engine/storage/btree/ptrmap_refs.hpp"

namespace vantu::core::storage::btree {

Result<void> ptrmap_refresh_page_refs(pager::Pager& pager, const pager::Page& page, size_t usable_space) {
  (void)page, (void)usable_space;
  if (pager.auto_vacuum_mode() != pager::AutoVacuumMode::Full) return {};
  return make_error(NerthError::InternalError("pointer maps are not available yet"));
}

}  // namespace vantu::core::storage::btree
