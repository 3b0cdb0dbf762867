// Appends of sorted keys to an index tree.
#include "engine/storage/btree/append.hpp"

#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::storage::btree {

namespace {

using sqlite3_ondisk::PageType;

thread_local bool t_bulk_append = false;

// The payload of the last cell of an index leaf when it lies whole on the page; nothing when it may
// continue on overflow pages or does not parse. The limit on local payloads is taken for the
// smallest usable size a page of this size can have, so a payload it accepts is local whatever the
// reserved bytes.
std::optional<std::span<const uint8_t>> last_local_payload(const pager::PageInner& p, size_t n) {
  const std::span<const uint8_t> b = p.bytes();
  if (b.size() < 512) return std::nullopt;
  const size_t ptr = p.offset() + 8 + 2 * (n - 1);
  if (ptr + 2 > b.size()) return std::nullopt;
  const size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
  if (pos >= b.size()) return std::nullopt;
  uint64_t size = 0;
  const size_t k = read_varint_raw(b.data() + pos, b.size() - pos, &size);
  if (k == 0 || size > sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, b.size() - 255) ||
      size > b.size() - pos - k)
    return std::nullopt;
  return b.subspan(pos + k, size_t(size));
}

}  // namespace

bool appends_after_last_index_entry(const BTreeCursor& cursor, const ImmutableRecord& record) {
  const auto& info = cursor.get_index_info();
  const PageStack& stack = cursor.stack();
  if (!info || cursor.valid_state() != CursorValidState::Valid || cursor.pending_peer_save() || stack.empty())
    return false;
  const int32_t top = stack.current();
  if (!stack.page_at(0) || stack.page_at(0)->get_id() != uint64_t(cursor.root_page())) return false;
  for (int32_t i = 0; i <= top; ++i) {
    const PageRef& page = stack.page_at(i);
    if (!page || !page->is_loaded()) return false;
    const pager::PageInner& p = page->get();
    const uint8_t type = p.read_u8(0);
    const int32_t n = p.cell_count();
    if (i == top) {
      if (type != uint8_t(PageType::IndexLeaf) || stack.level(i).cell_idx != n) return false;
    } else {
      const PageRef& child = stack.page_at(i + 1);
      if (type != uint8_t(PageType::IndexInterior) || stack.level(i).cell_idx != n + 1 || !child ||
          p.read_u32_no_offset(p.offset() + 8) != child->get_id())
        return false;
    }
  }
  const pager::PageInner& leaf = stack.page_at(top)->get();
  const size_t n = leaf.cell_count();
  // An empty right-most leaf is only the root of an empty tree.
  if (n == 0) return top == 0;
  auto last = last_local_payload(leaf, n);
  if (!last) return false;
  auto wanted = ValueIterator::new_(record.get_payload());
  auto present = ValueIterator::new_(*last);
  if (!wanted || !present) return false;
  auto o = compare_immutable_iter(*wanted, *present, info->key_info);
  return o && *o > 0;
}

BulkAppendScope::BulkAppendScope() : outer_(t_bulk_append) { t_bulk_append = true; }
BulkAppendScope::~BulkAppendScope() { t_bulk_append = outer_; }

bool bulk_append_active() { return t_bulk_append; }

}  // namespace vantu::core::storage::btree
