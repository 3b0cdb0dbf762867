// The auto-vacuum pointer map and B-tree creation.
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::pager {

const char* ptrmap_type_name(PtrmapType t) {
  switch (t) {
    case PtrmapType::RootPage: return "RootPage";
    case PtrmapType::FreePage: return "FreePage";
    case PtrmapType::Overflow1: return "Overflow1";
    case PtrmapType::Overflow2: return "Overflow2";
    case PtrmapType::BTreeNode: return "BTreeNode";
  }
  return "?";
}

Result<size_t> get_ptrmap_offset_in_page(uint32_t, uint32_t, uint32_t) {
  return make_error(NerthError::InternalError("pointer maps are not available yet"));
}
Result<IOResult<uint32_t>> Pager::btree_create(CreateBTreeFlags) {
  return make_error(NerthError::InternalError("btree_create is not available yet"));
}
Result<IOResult<void>> Pager::ptrmap_put(uint32_t, PtrmapType, uint32_t) {
  return make_error(NerthError::InternalError("pointer maps are not available yet"));
}
Result<void> Pager::ptrmap_put_blocking(uint32_t, PtrmapType, uint32_t) {
  if (auto_vacuum_mode() != AutoVacuumMode::Full) return {};
  return make_error(NerthError::InternalError("pointer maps are not available yet"));
}
Result<void> Pager::persist_auto_vacuum_mode(AutoVacuumMode) {
  return make_error(NerthError::InternalError("persist_auto_vacuum_mode is not available yet"));
}

}  // namespace vantu::core::storage::pager
