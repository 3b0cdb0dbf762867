// Cell decoding and cell lengths. Every offset and length read from the page is checked against the
// buffer before it is used (see btree_cell.hpp).
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"

#include <fmt/format.h>

#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::sqlite3_ondisk {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

NerthError range_error(size_t pos, size_t len) {
  return corrupt(fmt::format("range {}.. out of bounds for buffer size {}", pos, len));
}

Result<void> check_usable(size_t usable, size_t len) {
  if (usable < kMinUsableSize || usable > len) [[unlikely]]
    return make_error(corrupt(fmt::format("usable size {} out of bounds for page size {}", usable, len)));
  return {};
}

}  // namespace

Result<PageType> page_type_from_u8(uint8_t byte) {
  switch (byte) {
    case 2: return PageType::IndexInterior;
    case 5: return PageType::TableInterior;
    case 10: return PageType::IndexLeaf;
    case 13: return PageType::TableLeaf;
    default: return make_error(corrupt(fmt::format("Invalid page type: {}", byte)));
  }
}

const char* page_type_name(PageType t) {
  switch (t) {
    case PageType::IndexInterior: return "IndexInterior";
    case PageType::TableInterior: return "TableInterior";
    case PageType::IndexLeaf: return "IndexLeaf";
    case PageType::TableLeaf: return "TableLeaf";
  }
  return "?";
}

Result<BTreeCell> read_btree_cell(std::span<const uint8_t> page, size_t page_offset, size_t pos, size_t usable) {
  const size_t len = page.size();
  if (page_offset >= len) return make_error(range_error(page_offset, len));
  PageType type = TRY(page_type_from_u8(page[page_offset]));
  TRY(check_usable(usable, len));
  const size_t max_local = payload_overflow_threshold_max(type, usable);
  const size_t min_local = payload_overflow_threshold_min(type, usable);
  const uint8_t* base = page.data();

  size_t s = pos;
  uint32_t left_child = 0;
  if (type == PageType::IndexInterior || type == PageType::TableInterior) {
    if (pos > len || len - pos < 4)
      return make_error(corrupt(fmt::format("cell offset {} out of bounds for page size {}", pos, len)));
    left_child = be32(base + pos);
    s = pos + 4;
  } else if (pos > len) {
    return make_error(range_error(pos, len));
  }

  uint64_t v = 0;
  size_t n = read_varint_raw(base + s, len - s, &v);
  if (n == 0) return make_error(corrupt("Invalid varint"));
  s += n;
  if (type == PageType::TableInterior) return TableInteriorCell{left_child, int64_t(v)};

  const uint64_t payload_size = v;
  int64_t rowid = 0;
  if (type == PageType::TableLeaf) {
    uint64_t r = 0;
    n = read_varint_raw(base + s, len - s, &r);
    if (n == 0) return make_error(corrupt("Invalid varint"));
    s += n;
    rowid = int64_t(r);
  }

  std::span<const uint8_t> local;
  std::optional<uint32_t> first_overflow;
  if (payload_size > max_local) {
    size_t local_size = payload_local_size(payload_size, max_local, min_local, usable);
    size_t region = local_size + 4;
    if (region > len - s)
      return make_error(corrupt(fmt::format("payload range {}..{} out of bounds for page size {}", s, s + region, len)));
    local = page.subspan(s, local_size);
    first_overflow = be32(base + s + local_size);
  } else {
    // A payload small enough to stay whole must lie whole on the page; one that runs past the end
    // is damage, not an overflow pointer in disguise.
    if (payload_size > len - s)
      return make_error(
          corrupt(fmt::format("payload range {}..{} out of bounds for page size {}", s, s + payload_size, len)));
    local = page.subspan(s, size_t(payload_size));
  }

  switch (type) {
    case PageType::TableLeaf: return TableLeafCell{rowid, local, payload_size, first_overflow};
    case PageType::IndexInterior: return IndexInteriorCell{left_child, local, payload_size, first_overflow};
    default: return IndexLeafCell{local, payload_size, first_overflow};
  }
}

Result<std::pair<size_t, size_t>> cell_raw_region(std::span<const uint8_t> page, uint8_t type_byte, size_t pos,
                                                  size_t usable) {
  const size_t len = page.size();
  PageType type = TRY(page_type_from_u8(type_byte));
  TRY(check_usable(usable, len));
  if (pos > len) return make_error(range_error(pos, len));
  const uint8_t* base = page.data();
  const size_t max_local = payload_overflow_threshold_max(type, usable);
  const size_t min_local = payload_overflow_threshold_min(type, usable);
  size_t cell_len = 0;
  uint64_t v = 0;
  switch (type) {
    case PageType::TableInterior: {
      if (len - pos < 4) return make_error(corrupt(fmt::format("cell offset {} out of bounds for page size {}", pos, len)));
      size_t vlen = read_varint_raw(base + pos + 4, len - pos - 4, &v);
      if (vlen == 0) return make_error(corrupt("Invalid varint"));
      cell_len = 4 + vlen;
      break;
    }
    case PageType::IndexInterior: {
      if (len - pos < 4) return make_error(corrupt(fmt::format("cell offset {} out of bounds for page size {}", pos, len)));
      size_t k = read_varint_raw(base + pos + 4, len - pos - 4, &v);
      if (k == 0) return make_error(corrupt("Invalid varint"));
      if (v <= max_local) cell_len = 4 + k + size_t(v);
      else cell_len = 4 + k + payload_local_size(v, max_local, min_local, usable) + 4;
      break;
    }
    case PageType::IndexLeaf:
    case PageType::TableLeaf: {
      size_t k = read_varint_raw(base + pos, len - pos, &v);
      if (k == 0) return make_error(corrupt("Invalid varint"));
      size_t head = k;
      if (type == PageType::TableLeaf) {
        uint64_t rowid = 0;
        size_t vlen = read_varint_raw(base + pos + k, len - pos - k, &rowid);
        if (vlen == 0) return make_error(corrupt("Invalid varint"));
        head += vlen;
      }
      if (v <= max_local) cell_len = std::max<size_t>(head + size_t(v), 4);
      else cell_len = head + payload_local_size(v, max_local, min_local, usable) + 4;
      break;
    }
  }
  if (cell_len > len - pos)
    return make_error(corrupt(fmt::format("cell region {}..{} out of bounds for page size {}", pos, pos + cell_len, len)));
  return std::pair<size_t, size_t>{pos, cell_len};
}

Result<int64_t> table_leaf_cell_rowid(std::span<const uint8_t> page, size_t pos) {
  const size_t len = page.size();
  if (pos > len) return make_error(range_error(pos, len));
  uint64_t v = 0;
  size_t k = read_varint_raw(page.data() + pos, len - pos, &v);
  if (k == 0) return make_error(corrupt("Invalid varint"));
  size_t p = pos + k;
  if (p > len) return make_error(range_error(p, len));
  size_t n = read_varint_raw(page.data() + p, len - p, &v);
  if (n == 0) return make_error(corrupt("Invalid varint"));
  return int64_t(v);
}

}  // namespace vantu::core::storage::sqlite3_ondisk
