// Page cell operations (see cell_ops.hpp).
#include "engine/storage/btree/cell_ops.hpp"

namespace vantu::core::storage::btree {

namespace {
Result<void> not_yet(const char* what) {
  return make_error(NerthError::InternalError(fmt::format("{} is not available yet", what)));
}
}  // namespace

void btree_init_page(Page& page, PageType type, size_t usable_space) {
  page.overflow_cells.clear();
  Pager::init_btree_page(page.get_contents(), type, page.get_contents().offset(), usable_space);
}

Result<IOResult<void>> fill_cell_payload(Page&, std::optional<int64_t>, std::vector<uint8_t>&, size_t,
                                         const ImmutableRecord&, size_t, Pager&, FillCellPayloadState&) {
  TRY(not_yet("fill_cell_payload"));
  return IOResult<void>::Done();
}
Result<void> insert_into_cell(Page&, std::span<const uint8_t>, size_t, size_t) { return not_yet("insert_into_cell"); }
Result<void> drop_cell(Page&, size_t, size_t) { return not_yet("drop_cell"); }
Result<void> free_cell_range(Page&, size_t, size_t, size_t) { return not_yet("free_cell_range"); }
Result<size_t> compute_free_space(const Page&, size_t) {
  TRY(not_yet("compute_free_space"));
  return 0;
}
Result<void> defragment_page(Page&, size_t, int64_t) { return not_yet("defragment_page"); }
Result<void> defragment_page_fast(Page&, size_t, size_t, size_t) { return not_yet("defragment_page_fast"); }

}  // namespace vantu::core::storage::btree
