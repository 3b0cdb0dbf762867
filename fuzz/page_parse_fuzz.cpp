// Feeds random bytes to the page and cell parsers as one B-tree page: the header accessors, every
// cell through both the decoder and the length computation, the free-block chain and the database
// header checks. Any damage must come back as an error value; a crash, an assertion or a read
// outside the buffer is a bug.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/pager/page.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"

using namespace vantu::core;
using namespace vantu::core::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // First byte: page 1 or not; second: reserved bytes; the rest is the page.
  const bool page_one = data[0] & 1;
  const size_t reserve = data[1];
  std::vector<uint8_t> bytes(data + 2, data + size);
  if (bytes.size() < (page_one ? 112u : 12u)) return 0;
  const size_t usable = bytes.size() > reserve ? bytes.size() - reserve : 0;

  if (page_one) {
    const auto& h = sqlite3_ondisk::DatabaseHeader::view(bytes);
    (void)sqlite3_ondisk::validate_database_header(h);
    (void)h.text_encoding.to_string();
  }

  auto page = pager::make_page(page_one ? 1 : 2);
  page->get().buffer = make_buffer(Buffer(std::move(bytes)));
  page->set_loaded();
  auto& in = page->get();
  if (!in.page_type().has_value()) return 0;
  (void)in.rightmost_pointer();
  (void)in.cell_content_area();
  const size_t ncells = in.cell_count();
  for (size_t i = 0; i < ncells; ++i) {
    auto cell = in.cell_get(i, usable);
    auto region = in.cell_get_raw_region(i, usable);
    if (cell.has_value() && std::holds_alternative<sqlite3_ondisk::TableLeafCell>(*cell))
      (void)in.cell_table_leaf_read_rowid(i);
    if (cell.has_value()) {
      // The local payload lies inside the buffer.
      std::visit(
          [&](const auto& c) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, sqlite3_ondisk::TableInteriorCell>) {
              volatile uint8_t sink = 0;
              for (uint8_t b : c.payload) sink = sink ^ b;
              (void)sink;
            }
          },
          *cell);
    }
    (void)region;
  }
  // Walk the free-block chain, at most one step per byte of the page.
  size_t pos = in.first_freeblock();
  for (size_t steps = 0; pos != 0 && steps < in.bytes().size(); ++steps) {
    auto fb = in.read_freeblock(pos);
    if (!fb) break;
    pos = fb->first;
  }
  return 0;
}
