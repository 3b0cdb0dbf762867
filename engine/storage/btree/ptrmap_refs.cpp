// Pointer-map upkeep for B-tree pages (see ptrmap_refs.hpp).
//
// Every page number taken from the page (children, first overflow pages) is checked before it is
// written to the map: a number that names page 1, page 2, a map page or the lock-byte page is
// damage and comes back Corrupt.
#include "engine/storage/btree/ptrmap_refs.hpp"

#include <fmt/format.h>

#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::btree {

namespace {

namespace sq = sqlite3_ondisk;

struct CellRefs {
  std::optional<uint32_t> child;
  std::optional<uint32_t> overflow;
};

uint32_t ptrmap_refs_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The child and first overflow page of a cell held beside the page (its raw bytes).
Result<CellRefs> raw_cell_refs(sq::PageType type, std::span<const uint8_t> cell, size_t usable) {
  CellRefs out;
  size_t pos = 0;
  const bool interior = type == sq::PageType::TableInterior || type == sq::PageType::IndexInterior;
  if (interior) {
    if (cell.size() < 4) return make_error(corrupt(fmt::format("overflow cell of {} bytes is too short", cell.size())));
    out.child = ptrmap_refs_be32(cell.data());
    pos = 4;
  }
  if (type == sq::PageType::TableInterior) return out;
  uint64_t payload = 0;
  size_t n = read_varint_raw(cell.data() + pos, cell.size() - pos, &payload);
  if (n == 0) return make_error(corrupt("Invalid varint"));
  pos += n;
  if (type == sq::PageType::TableLeaf) {
    uint64_t rowid = 0;
    n = read_varint_raw(cell.data() + pos, cell.size() - pos, &rowid);
    if (n == 0) return make_error(corrupt("Invalid varint"));
    pos += n;
  }
  const size_t max_local = sq::payload_overflow_threshold_max(type, usable);
  if (payload <= max_local) return out;
  const size_t local =
      sq::payload_local_size(payload, max_local, sq::payload_overflow_threshold_min(type, usable), usable);
  if (cell.size() - pos < local + 4)
    return make_error(corrupt(fmt::format("overflow cell of {} bytes is shorter than its local payload {}",
                                          cell.size(), local)));
  out.overflow = ptrmap_refs_be32(cell.data() + pos + local);
  return out;
}

}  // namespace

Result<void> ptrmap_put_ref(pager::Pager& pager, uint32_t target, pager::PtrmapType type, uint32_t parent,
                            size_t usable_space) {
  if (pager.auto_vacuum_mode() != pager::AutoVacuumMode::Full) return {};
  uint32_t page_size = pager.page_size();
  if (page_size == 0) {
    (void)pager.usable_space();  // learns the page size from the header
    page_size = pager.page_size();
  }
  if (target < 3 || target == pager::lock_byte_page(page_size) ||
      pager::is_ptrmap_page(target, uint32_t(usable_space), page_size))
    return make_error(corrupt(fmt::format("page {} refers to page {}, which cannot be a {} page", parent, target,
                                          type == pager::PtrmapType::BTreeNode ? "child" : "overflow")));
  return pager.ptrmap_put_blocking(target, type, parent);
}

Result<void> ptrmap_refresh_page_refs(pager::Pager& pager, const pager::Page& page, size_t usable_space) {
  if (pager.auto_vacuum_mode() != pager::AutoVacuumMode::Full) return {};
  const uint32_t id = uint32_t(page.get_id());
  auto put = [&](std::optional<uint32_t> target, pager::PtrmapType type) -> Result<void> {
    if (!target) return {};
    return ptrmap_put_ref(pager, *target, type, id, usable_space);
  };

  const pager::PageInner& inner = page.get();
  const sq::PageType type = TRY(inner.page_type());
  const size_t count = inner.cell_count();
  for (size_t i = 0; i < count; ++i) {
    sq::BTreeCell cell = TRY(inner.cell_get(i, usable_space));
    CellRefs refs = std::visit(
        [](const auto& c) -> CellRefs {
          CellRefs r;
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, sq::TableInteriorCell> || std::is_same_v<C, sq::IndexInteriorCell>)
            r.child = c.left_child_page;
          if constexpr (!std::is_same_v<C, sq::TableInteriorCell>) r.overflow = c.first_overflow_page;
          return r;
        },
        cell);
    TRY(put(refs.child, pager::PtrmapType::BTreeNode));
    TRY(put(refs.overflow, pager::PtrmapType::Overflow1));
  }
  for (const pager::OverflowCell& oc : page.overflow_cells) {
    CellRefs refs = TRY(raw_cell_refs(type, oc.payload, usable_space));
    TRY(put(refs.child, pager::PtrmapType::BTreeNode));
    TRY(put(refs.overflow, pager::PtrmapType::Overflow1));
  }
  if (std::optional<uint32_t> right = TRY(inner.rightmost_pointer())) TRY(put(right, pager::PtrmapType::BTreeNode));
  return {};
}

}  // namespace vantu::core::storage::btree
