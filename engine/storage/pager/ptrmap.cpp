// The auto-vacuum pointer map and B-tree creation.
//
// In a full auto-vacuum database every page after page 2 that is not itself a map page or the
// lock-byte page has a five-byte entry (type byte, big-endian parent page) on the map page of its
// group; a group is a map page and the E = usable_size / 5 pages after it.
//
// btree_create in full mode (phase kept in vacuum_state_, so a pending call resumes where it was):
//   0 --page 1 read--> 1 --root allocated--> 2 --largest-root field raised, entry written--> 0
// ptrmap_put: (no stored map page) --map page read issued--> (stored) --entry written--> (none)
//
// Invariants:
//   1. The header's largest-root field never shrinks; it is raised to every root created here.
//   2. A stored map page is pinned, and belongs to the entry of `ptrmap_target`: a call for another
//      page first forgets it, so a call abandoned by an error never writes into the wrong slot.
//   3. Numbers taken from the file (the largest root, the usable size, page numbers handed in from
//      B-tree pages) are checked: damage is Corrupt, never an assertion or a write off the page.
// Owned by the connection's pager; runs on its thread. vacuum_state_ is taken under its own lock,
// never across pending I/O.
#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::pager {

namespace {
constexpr size_t kEntrySize = 5;
}  // namespace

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

uint32_t lock_byte_page(uint32_t page_size) {
  VANTU_ASSERT(page_size >= 512, "page size {} below 512", page_size);
  return uint32_t((uint64_t{1} << 30) / page_size + 1);
}

uint32_t ptrmap_page_for(uint32_t page, uint32_t usable_size, uint32_t page_size) {
  VANTU_ASSERT(page >= 2, "page {} has no pointer-map page", page);
  VANTU_ASSERT(usable_size >= sqlite3_ondisk::kMinUsableSize, "usable size {} too small", usable_size);
  const uint32_t group = usable_size / 5 + 1;
  uint32_t m = page - (page - 2) % group;
  if (m == lock_byte_page(page_size)) ++m;
  return m;
}

bool is_ptrmap_page(uint32_t page, uint32_t usable_size, uint32_t page_size) {
  return page >= 2 && ptrmap_page_for(page, usable_size, page_size) == page;
}

Result<size_t> get_ptrmap_offset_in_page(uint32_t page, uint32_t ptrmap_page, uint32_t usable_size) {
  VANTU_ASSERT(usable_size >= sqlite3_ondisk::kMinUsableSize, "usable size {} too small", usable_size);
  const uint64_t e = usable_size / 5;
  const uint64_t p = page, m = ptrmap_page;
  if (p < m + 1 || p > m + e)
    return make_error(NerthError::InternalError(fmt::format(
        "Page {} is not mapped by the data page range [{}, {}] of ptrmap page {}", p, m + 1, m + e, m)));
  if (p == 2 || (p - 2) % (e + 1) == 0)
    return make_error(NerthError::InternalError(
        fmt::format("Page {} is a pointer map page and should not have an entry calculated this way.", p)));
  return size_t(kEntrySize * (p - m - 1));
}

void Pager::clear_ptrmap_slot(VacuumState& s) {
  if (s.ptrmap_page) s.ptrmap_page->unpin_if_pinned();
  s.ptrmap_page.reset();
  s.ptrmap_read.reset();
  s.ptrmap_target = 0;
  s.ptrmap_offset = 0;
}

Result<IOResult<void>> Pager::ptrmap_put(uint32_t page, PtrmapType type, uint32_t parent) {
  for (;;) {
    PageRef map;
    std::optional<Completion> read;
    size_t offset = 0;
    {
      auto st = vacuum_state_.write();
      if (st->ptrmap_page && st->ptrmap_target != page) clear_ptrmap_slot(*st);
      map = st->ptrmap_page;
      read = st->ptrmap_read;
      offset = st->ptrmap_offset;
    }
    if (!map) {
      PageRef header_page = TRY_IO(read_header_page());
      const DatabaseHeader& h = DatabaseHeader::view(header_page->get().bytes());
      refresh_schema_cookie(h);
      const uint32_t page_size = h.page_size.get();
      const uint32_t usable = h.usable_space();
      if (page_size < 512 || usable < sqlite3_ondisk::kMinUsableSize || usable > page_size)
        return make_error(corrupt(fmt::format("usable size {} out of bounds for page size {}", usable, page_size)));
      if (page < 3 || is_ptrmap_page(page, usable, page_size) || page == lock_byte_page(page_size))
        return make_error(NerthError::InternalError(
            fmt::format("Cannot set ptrmap entry for page {}: it's a header/ptrmap page or invalid.", page)));
      if (page > h.database_size.get())
        return make_error(corrupt(fmt::format("Cannot set ptrmap entry for page {} beyond the database size {}", page,
                                              h.database_size.get())));
      const uint32_t m = ptrmap_page_for(page, usable, page_size);
      const size_t off = TRY(get_ptrmap_offset_in_page(page, m, usable));
      auto [p, c] = TRY_IO(read_page(m));
      p->pin();
      {
        auto st = vacuum_state_.write();
        st->ptrmap_page = p;
        st->ptrmap_read = c;
        st->ptrmap_target = page;
        st->ptrmap_offset = off;
      }
      if (c && !c->finished()) return IOResult<void>::IO(*c);
      continue;
    }
    if (read && !read->finished()) return IOResult<void>::IO(*read);
    if (!map->is_loaded()) {
      // The read failed: the page was left unloaded; the next call starts a fresh read.
      const size_t id = map->get_id();
      clear_ptrmap_slot(*vacuum_state_.write());
      if (read && read->get_error()) return make_error(NerthError::CompletionError(*read->get_error()));
      return make_error(corrupt(fmt::format("pointer-map page {} could not be read", id)));
    }
    TRY(add_dirty(map));
    auto bytes = map->get().as_ptr();
    if (offset + kEntrySize > bytes.size()) {
      const size_t id = map->get_id(), len = bytes.size();
      clear_ptrmap_slot(*vacuum_state_.write());
      return make_error(NerthError::InternalError(
          fmt::format("Ptrmap offset {} + entry size {} out of bounds for page {} (actual data len {})", offset,
                      kEntrySize, id, len)));
    }
    bytes[offset] = uint8_t(type);
    map->get().write_u32_no_offset(offset + 1, parent);
    clear_ptrmap_slot(*vacuum_state_.write());
    return IOResult<void>::Done();
  }
}

Result<void> Pager::ptrmap_put_blocking(uint32_t page, PtrmapType type, uint32_t parent) {
  if (auto_vacuum_mode() != AutoVacuumMode::Full) return {};
  return IOExt::block(*io_, [&] { return ptrmap_put(page, type, parent); });
}

Result<IOResult<uint32_t>> Pager::btree_create(CreateBTreeFlags flags) {
  PageType type;
  if (flags.is_table()) type = PageType::TableLeaf;
  else if (flags.is_index()) type = PageType::IndexLeaf;
  else VANTU_PANIC("Invalid CreateBTreeFlags({})", flags.bits);

  switch (auto_vacuum_mode()) {
    case AutoVacuumMode::None: {
      PageRef page = TRY_IO(do_allocate_page(type, 0));
      return IOResult<uint32_t>::Done(uint32_t(page->get_id()));
    }
    case AutoVacuumMode::Incremental:
      return make_error(NerthError::InternalError("Incremental auto-vacuum is not supported"));
    case AutoVacuumMode::Full: break;
    default: VANTU_PANIC("invalid auto-vacuum mode {}", uint8_t(auto_vacuum_mode()));
  }

  for (;;) {
    VacuumState st = *vacuum_state_.read();
    switch (st.phase) {
      case 0: {
        PageRef header_page = TRY_IO(read_header_page());
        const DatabaseHeader& h = DatabaseHeader::view(header_page->get().bytes());
        refresh_schema_cookie(h);
        // The mode came from this header; a zero here means page 1 changed under us or is damaged.
        if (h.vacuum_mode_largest_root_page.get() == 0)
          return make_error(corrupt(
              "Largest root page number cannot be 0 because that is set to 1 when creating the database with "
              "autovacuum enabled"));
        vacuum_state_.write()->phase = 1;
        continue;
      }
      case 1: {
        PageRef page = TRY_IO(do_allocate_page(type, 0));
        auto w = vacuum_state_.write();
        w->phase = 2;
        w->root = uint32_t(page->get_id());
        continue;
      }
      case 2: {
        // Both steps are idempotent, so a call repeated after pending I/O simply redoes them.
        PageRef header_page = TRY_IO(header_ref_mut());
        DatabaseHeader& h = DatabaseHeader::view_mut(header_page->get().as_ptr());
        if (st.root > h.vacuum_mode_largest_root_page.get()) h.vacuum_mode_largest_root_page.set(st.root);
        refresh_schema_cookie(h);
        TRY_IO(ptrmap_put(st.root, PtrmapType::RootPage, 0));
        auto w = vacuum_state_.write();
        w->phase = 0;
        w->root = 0;
        return IOResult<uint32_t>::Done(st.root);
      }
      default: VANTU_PANIC("invalid btree_create phase {}", st.phase);
    }
  }
}

Result<void> Pager::persist_auto_vacuum_mode(AutoVacuumMode mode) {
  uint32_t largest_root = 0, incremental = 0;
  switch (mode) {
    case AutoVacuumMode::None: break;
    case AutoVacuumMode::Full: largest_root = 1; break;
    case AutoVacuumMode::Incremental: largest_root = 1, incremental = 1; break;
    default: VANTU_PANIC("invalid auto-vacuum mode {}", uint8_t(mode));
  }
  auto write = [&](const PageRef& page1) {
    DatabaseHeader& h = DatabaseHeader::view_mut(page1->get().as_ptr());
    h.vacuum_mode_largest_root_page.set(largest_root);
    h.incremental_vacuum_enabled.set(incremental);
    refresh_schema_cookie(h);
  };
  if (!db_initialized()) {
    auto r = TRY(header_ref_mut());
    VANTU_ASSERT(r.is_done(), "fresh database auto-vacuum setup should not do any IO");
    write(std::move(r).take());
    // The unwritten page 1 is not part of any transaction: nothing is dirty yet.
    clear_dirty_set();
  } else {
    PageRef page1 = TRY(IOExt::block(*io_, [&] { return header_ref_mut(); }));
    write(page1);
  }
  set_auto_vacuum_mode(mode);
  return {};
}

}  // namespace vantu::core::storage::pager
