// The auto-vacuum pointer map and B-tree creation.
//
// In a full auto-vacuum database every page after page 2 that is not itself a map page or the
// lock-byte page has a five-byte entry (type byte, big-endian parent page) on the map page of its
// group; a group is a map page and the E = usable_size / 5 pages after it.
//
// btree_create in full mode (phase kept in vacuum_state_, so a pending call resumes where it was):
//   0 --page 1 read--> 1 --root page claimed--> 2 --largest-root field raised, entry written--> 0
// The root is the page right after the largest root (map and lock-byte pages stepped over), so
// roots always come before every other page as the file format requires: vacuuming then never
// has to move a root. Claiming that page grows the file, takes the page off the free list, or
// moves the B-tree or overflow page there to a newly allocated page (repointing its parent, its
// children's and its chain's entries). The claim waits for its reads.
// ptrmap_put: (no stored map page) --map page read issued--> (stored) --entry written--> (none)
//
// Invariants:
//   1. The header's largest-root field never shrinks; it is raised to every root created here.
//   2. A stored map page is pinned, and belongs to the entry of `ptrmap_target`: a call for another
//      page first forgets it, so a call abandoned by an error never writes into the wrong slot.
//   3. Numbers taken from the file (the largest root, the usable size, map entries, free-list
//      links, page numbers handed in from B-tree pages) are checked: damage is Corrupt, never an
//      assertion or a write off the page.
// Owned by the connection's pager; runs on its thread. vacuum_state_ is taken under its own lock,
// never across pending I/O.
#include <fmt/format.h>

#include <algorithm>

#include "engine/assert.hpp"
#include "engine/storage/btree/ptrmap_refs.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::pager {

namespace {
constexpr size_t kEntrySize = 5;

// The usable size of a header whose page size and reserved bytes agree; Corrupt otherwise.
Result<uint32_t> checked_usable_size(const DatabaseHeader& h) {
  const uint32_t page_size = h.page_size.get(), usable = h.usable_space();
  if (page_size < 512 || usable < sqlite3_ondisk::kMinUsableSize || usable > page_size)
    return make_error(corrupt(fmt::format("usable size {} out of bounds for page size {}", usable, page_size)));
  return usable;
}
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
      const uint32_t page_size = h.page_size.get(), usable = TRY(checked_usable_size(h));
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
        // The root goes right after the largest root, as the file format requires of auto-vacuum
        // files (roots before every other page, so that vacuuming never has to move one). Rare and
        // short, so this step waits for its reads.
        PageRef header_page = TRY(IOExt::block(*io_, [&] { return header_ref_mut(); }));
        DatabaseHeader& h = DatabaseHeader::view_mut(header_page->get().as_ptr());
        const uint32_t page_size = h.page_size.get(), usable = TRY(checked_usable_size(h));
        const uint32_t largest = h.vacuum_mode_largest_root_page.get();
        if (largest > h.database_size.get())
          return make_error(corrupt(fmt::format("largest root page {} is beyond the database size {}", largest,
                                                h.database_size.get())));
        uint32_t target = largest + 1;
        while (is_ptrmap_page(target, usable, page_size) || target == lock_byte_page(page_size)) ++target;
        PageRef page = TRY(claim_root_page(h, target));
        init_btree_page(page->get(), type, 0, usable);
        h.vacuum_mode_largest_root_page.set(target);
        refresh_schema_cookie(h);
        auto w = vacuum_state_.write();
        w->phase = 2;
        w->root = target;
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

namespace {

uint32_t ptrmap_be32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}

// Points the reference that B-tree page `parent` holds to `from` (a child, or the first page of a
// cell's overflow chain) at `to`.
Result<void> redirect_reference(Page& parent, uint32_t from, uint32_t to, bool overflow, size_t usable) {
  PageInner& in = parent.get();
  if (!overflow) {
    if (auto right = TRY(in.rightmost_pointer()); right && *right == from) {
      in.write_rightmost_ptr(to);
      return {};
    }
  }
  for (size_t i = 0; i < in.cell_count(); ++i) {
    sqlite3_ondisk::BTreeCell cell = TRY(in.cell_get(i, usable));
    if (!overflow) {
      const uint32_t* child = nullptr;
      if (auto* c = std::get_if<sqlite3_ondisk::TableInteriorCell>(&cell)) child = &c->left_child_page;
      if (auto* c = std::get_if<sqlite3_ondisk::IndexInteriorCell>(&cell)) child = &c->left_child_page;
      if (child && *child == from) {
        in.write_u32_no_offset(TRY(in.cell_get_raw_start_offset(i)), to);
        return {};
      }
      continue;
    }
    const std::optional<uint32_t> first = std::visit(
        [](const auto& c) -> std::optional<uint32_t> {
          if constexpr (requires { c.first_overflow_page; }) return c.first_overflow_page;
          else return std::nullopt;
        },
        cell);
    if (first && *first == from) {
      auto [pos, len] = TRY(in.cell_get_raw_region(i, usable));
      in.write_u32_no_offset(pos + len - 4, to);
      return {};
    }
  }
  return make_error(corrupt(fmt::format("page {} does not refer to page {} as the pointer map says", parent.get_id(), from)));
}

}  // namespace

Result<PageRef> Pager::read_page_blocking(uint32_t n) {
  auto [page, c] = TRY(IOExt::block(*io_, [&] { return read_page(n); }));
  if (c) TRY(io_->wait_for_completion(*c));
  if (!page->is_loaded()) {
    if (c && c->get_error()) return make_error(NerthError::CompletionError(*c->get_error()));
    return make_error(corrupt(fmt::format("page {} could not be read", n)));
  }
  return page;
}

Result<std::pair<uint8_t, uint32_t>> Pager::ptrmap_get_blocking(uint32_t page) {
  PageRef header_page = TRY(IOExt::block(*io_, [&] { return read_header_page(); }));
  const DatabaseHeader& h = DatabaseHeader::view(header_page->get().bytes());
  const uint32_t page_size = h.page_size.get(), usable = TRY(checked_usable_size(h));
  if (page < 3 || is_ptrmap_page(page, usable, page_size) || page == lock_byte_page(page_size) ||
      page > h.database_size.get())
    return make_error(corrupt(fmt::format("page {} has no pointer-map entry", page)));
  const uint32_t m = ptrmap_page_for(page, usable, page_size);
  const size_t off = TRY(get_ptrmap_offset_in_page(page, m, usable));
  PageRef map = TRY(read_page_blocking(m));
  auto b = map->get().bytes();
  if (off + kEntrySize > b.size())
    return make_error(corrupt(fmt::format("pointer-map page {} is shorter than its entries", m)));
  return std::pair<uint8_t, uint32_t>{b[off], ptrmap_be32(b, off + 1)};
}

Result<PageRef> Pager::claim_root_page(DatabaseHeader& h, uint32_t target) {
  if (target > h.database_size.get()) {
    PageRef page = TRY(grow_database(h, h.database_size.get()));
    VANTU_ASSERT(page->get_id() == target, "growth gave page {} for root {}", page->get_id(), target);
    return page;
  }
  auto [type, parent] = TRY(ptrmap_get_blocking(target));
  switch (PtrmapType(type)) {
    case PtrmapType::FreePage: TRY(take_off_freelist_blocking(h, target)); break;
    case PtrmapType::BTreeNode:
    case PtrmapType::Overflow1:
    case PtrmapType::Overflow2: {
      PageRef to = TRY(IOExt::block(*io_, [&] { return allocate_page(); }));
      VANTU_ASSERT(to->get_id() != target, "page {} is in use and was allocated again", target);
      TRY(relocate_page_blocking(target, PtrmapType(type), parent, to));
      break;
    }
    default:
      return make_error(corrupt(fmt::format("page {} after the largest root has pointer-map type {} (parent {})", target,
                                            type, parent)));
  }
  PageRef page = TRY(read_page_blocking(target));
  TRY(add_dirty(page));
  page->overflow_cells.clear();
  auto b = page->get().as_ptr();
  std::fill(b.begin(), b.end(), uint8_t{0});
  return page;
}

Result<void> Pager::take_off_freelist_blocking(DatabaseHeader& h, uint32_t target) {
  const uint32_t size = h.database_size.get(), cap = h.usable_space() / 4 - 2;
  auto check = [&](uint32_t n, const char* what) -> Result<void> {
    if (n < 2 || n > size)
      return make_error(corrupt(fmt::format("free-list {} page {} outside the database of {} pages", what, n, size)));
    return {};
  };
  uint32_t prev = 0;  // 0: the header holds the link to the current trunk
  auto link_prev = [&](uint32_t value) -> Result<void> {
    if (prev == 0) {
      h.freelist_trunk_page.set(value);
      return {};
    }
    PageRef p = TRY(read_page_blocking(prev));
    TRY(add_dirty(p));
    p->get().write_u32_no_offset(0, value);
    return {};
  };
  uint32_t trunk_no = h.freelist_trunk_page.get();
  for (uint32_t seen = 0; trunk_no != 0; ++seen) {
    if (seen >= h.freelist_pages.get())
      return make_error(corrupt(fmt::format("free list holds more trunk pages than its count {}", h.freelist_pages.get())));
    TRY(check(trunk_no, "trunk"));
    PageRef trunk = TRY(read_page_blocking(trunk_no));
    auto tb = trunk->get().bytes();
    const uint32_t next = ptrmap_be32(tb, 0), n = ptrmap_be32(tb, 4);
    if (n > cap)
      return make_error(
          corrupt(fmt::format("free-list trunk page {} holds {} leaves, more than its capacity {}", trunk_no, n, cap)));
    if (trunk_no == target) {
      if (n == 0) {
        TRY(link_prev(next));
      } else {
        // The first leaf takes over as trunk, with the rest of the leaves.
        const uint32_t heir = ptrmap_be32(tb, 8);
        TRY(check(heir, "leaf"));
        PageRef leaf = TRY(read_page_blocking(heir));
        TRY(add_dirty(leaf));
        auto lb = leaf->get().as_ptr();
        std::copy(tb.begin() + 12, tb.begin() + 8 + 4 * ptrdiff_t(n), lb.begin() + 8);
        leaf->get().write_u32_no_offset(0, next);
        leaf->get().write_u32_no_offset(4, n - 1);
        TRY(link_prev(heir));
      }
      h.freelist_pages.set(h.freelist_pages.get() - 1);
      return {};
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (ptrmap_be32(tb, 8 + 4 * size_t(i)) != target) continue;
      TRY(add_dirty(trunk));
      trunk->get().write_u32_no_offset(8 + 4 * size_t(i), ptrmap_be32(tb, 8 + 4 * size_t(n - 1)));
      trunk->get().write_u32_no_offset(4, n - 1);
      h.freelist_pages.set(h.freelist_pages.get() - 1);
      return {};
    }
    prev = trunk_no;
    trunk_no = next;
  }
  return make_error(corrupt(fmt::format("page {} is a free page in the pointer map but not on the free list", target)));
}

Result<void> Pager::relocate_page_blocking(uint32_t from, PtrmapType type, uint32_t parent, const PageRef& to) {
  PageRef src = TRY(read_page_blocking(from));
  const uint32_t dest = uint32_t(to->get_id());
  const size_t usable = usable_space();
  // Cursors may hold the page under its old number.
  invalidate_all_cursors();
  TRY(add_dirty(to));
  auto sb = src->get().bytes();
  auto db = to->get().as_ptr();
  VANTU_ASSERT(sb.size() == db.size(), "page sizes differ");
  std::copy(sb.begin(), sb.end(), db.begin());
  // The one reference to the page.
  if (type == PtrmapType::Overflow2) {
    if (parent < 3 || parent == from) return make_error(corrupt(fmt::format("overflow page {} has parent {}", from, parent)));
    PageRef prev = TRY(read_page_blocking(parent));
    if (ptrmap_be32(prev->get().bytes(), 0) != from)
      return make_error(corrupt(fmt::format("overflow page {} does not continue with page {}", parent, from)));
    TRY(add_dirty(prev));
    prev->get().write_u32_no_offset(0, dest);
  } else {
    if (parent < 1 || parent == from) return make_error(corrupt(fmt::format("page {} has parent {}", from, parent)));
    PageRef par = TRY(read_page_blocking(parent));
    TRY(add_dirty(par));
    TRY(redirect_reference(*par, from, dest, type == PtrmapType::Overflow1, usable));
  }
  // What the page refers to now names its new number.
  if (type == PtrmapType::BTreeNode) {
    TRY(btree::ptrmap_refresh_page_refs(*this, *to, usable));
  } else if (const uint32_t next = ptrmap_be32(db, 0); next != 0) {
    TRY(ptrmap_put_blocking(next, PtrmapType::Overflow2, dest));
  }
  TRY(ptrmap_put_blocking(dest, type, parent));
  return {};
}

Result<std::optional<uint32_t>> Pager::release_root_blocking(uint32_t freed_root) {
  if (auto_vacuum_mode() != AutoVacuumMode::Full) return std::optional<uint32_t>{};
  PageRef header_page = TRY(IOExt::block(*io_, [&] { return header_ref_mut(); }));
  DatabaseHeader& h = DatabaseHeader::view_mut(header_page->get().as_ptr());
  const uint32_t page_size = h.page_size.get(), usable = TRY(checked_usable_size(h));
  const uint32_t largest = h.vacuum_mode_largest_root_page.get();
  if (freed_root < 3 || freed_root > largest || largest > h.database_size.get())
    return make_error(corrupt(fmt::format("freed root page {} is not below the largest root page {}", freed_root, largest)));
  std::optional<uint32_t> moved;
  if (freed_root != largest) {
    auto [last_type, last_parent] = TRY(ptrmap_get_blocking(largest));
    if (last_type != uint8_t(PtrmapType::RootPage))
      return make_error(corrupt(fmt::format("largest root page {} has pointer-map type {} (parent {})", largest,
                                            last_type, last_parent)));
    auto [freed_type, freed_parent] = TRY(ptrmap_get_blocking(freed_root));
    if (freed_type != uint8_t(PtrmapType::FreePage))
      return make_error(corrupt(fmt::format("freed root page {} has pointer-map type {} (parent {})", freed_root,
                                            freed_type, freed_parent)));
    TRY(take_off_freelist_blocking(h, freed_root));
    PageRef src = TRY(read_page_blocking(largest));
    PageRef dst = TRY(read_page_blocking(freed_root));
    // Cursors may hold the last root under its old number.
    invalidate_all_cursors();
    TRY(add_dirty(dst));
    dst->overflow_cells.clear();
    auto sb = src->get().bytes();
    auto db = dst->get().as_ptr();
    VANTU_ASSERT(sb.size() == db.size(), "page sizes differ");
    std::copy(sb.begin(), sb.end(), db.begin());
    TRY(btree::ptrmap_refresh_page_refs(*this, *dst, usable));
    TRY(ptrmap_put_blocking(freed_root, PtrmapType::RootPage, 0));
    TRY(IOExt::block(*io_, [&] { return free_page(src, largest); }));
    moved = largest;
  }
  uint32_t lower = largest - 1;
  while (lower > 1 && (is_ptrmap_page(lower, usable, page_size) || lower == lock_byte_page(page_size))) --lower;
  h.vacuum_mode_largest_root_page.set(lower);
  refresh_schema_cookie(h);
  return moved;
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
