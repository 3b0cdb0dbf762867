// Commit of a pager's dirty pages into the write-ahead log (see commit.hpp).
#include "engine/storage/pager/commit.hpp"

#include <fmt/format.h>

namespace vantu::core::storage::pager {

Result<void> commit_dirty_pages(Pager& pager, wal::WalFile& wal, wal::SyncMode mode) {
  std::vector<uint32_t> dirty = pager.dirty_page_numbers();
  if (dirty.empty()) {
    if (mode == wal::SyncMode::Full && wal.snapshot().max_frame != 0) TRY(wal.sync());
    return {};
  }
  // Page 1 joins every commit: its change counter names the new state of the file.
  PageRef page1 = TRY(IOExt::block(*pager.io(), [&] { return pager.header_ref_mut(); }));
  DatabaseHeader& h = DatabaseHeader::view_mut(page1->get().as_ptr());
  const uint32_t counter = h.change_counter.get() + 1;
  h.change_counter.set(counter);
  h.version_valid_for.set(counter);
  const uint32_t db_size = h.database_size.get();
  if (db_size == 0) return std::unexpected(NerthError::InternalError("database size of 0 at commit time"));

  dirty = pager.dirty_page_numbers();
  std::vector<PageRef> pages;
  std::vector<wal::CommitPage> frames;
  pages.reserve(dirty.size());
  for (uint32_t pgno : dirty) {
    PageRef page = pgno == 1 ? page1 : pager.page_cache().read()->peek(pgno);
    if (!page || !page->is_loaded())
      return std::unexpected(
          NerthError::InternalError(fmt::format("dirty page {} has no buffer loaded at commit time", pgno)));
    if (pgno > db_size)
      return std::unexpected(NerthError::Corrupt(
          fmt::format("dirty page {} lies beyond the database size of {} pages", pgno, db_size)));
    pages.push_back(page);
    frames.push_back({pgno, page->get().bytes()});
  }
  TRY(wal.commit_frames(frames, db_size, mode));
  const uint64_t last = wal.snapshot().max_frame;
  const uint64_t first = last + 1 - pages.size();
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i]->clear_dirty();
    pages[i]->set_wal_tag(make_wal_tag(0, first + i));
  }
  pager.clear_dirty_set();
  return {};
}

}  // namespace vantu::core::storage::pager
