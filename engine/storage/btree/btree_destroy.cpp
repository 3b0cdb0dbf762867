// Clearing and destroying B-trees, and freeing overflow chains (see destroy.hpp).
#include "engine/storage/btree/btree.hpp"

namespace vantu::core::storage::btree {

Result<IOResult<void>> BTreeCursor::clear_overflow_pages(const sqlite3_ondisk::BTreeCell& cell) {
  (void)cell;
  return make_error(NerthError::InternalError("clear_overflow_pages is not available yet"));
}

Result<IOResult<std::optional<int64_t>>> BTreeCursor::clear_btree() {
  return make_error(NerthError::InternalError("clear_btree is not available yet"));
}

Result<IOResult<std::optional<int64_t>>> BTreeCursor::btree_destroy() {
  return make_error(NerthError::InternalError("btree_destroy is not available yet"));
}

}  // namespace vantu::core::storage::btree
