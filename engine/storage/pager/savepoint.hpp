// Savepoints of a pager's write transaction and the sub-journal that keeps their page images.
//
// The sub-journal is a run of records laid end to end from offset 0: a 4-byte big-endian page
// number followed by the page's image (page size bytes). Each savepoint owns the records in
// [start_offset, write_offset); the ranges of the stack are consecutive, newest last, and records
// are only ever appended at the newest savepoint's write_offset.
//
// Invariants:
//   1. A page is recorded at most once in one savepoint's own records, and only when its number is
//      at most the savepoint's database size (pages allocated later are dropped by a rollback, not
//      restored).
//   2. The sub-journal keeps at most `memory_limit` bytes in memory; past that its records move to
//      a temporary file, and back to memory once it is emptied.
//   3. Every sub-journal operation has ended when the call returns (the file's I/O is waited for).
// Ownership: the pager owns its sub-journal and its savepoint stack.
// Thread-safety: used by the pager's one connection; the pager keeps both behind locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "engine/error.hpp"
#include "engine/io/temp_file.hpp"

namespace vantu::core::storage::pager {

class Subjournal {
 public:
  static constexpr size_t kDefaultMemoryLimit = size_t{8} << 20;

  Subjournal(std::shared_ptr<IO> io, size_t memory_limit) : io_(std::move(io)), memory_limit_(memory_limit) {}

  // Writes one record (page number and image) at `offset`, at most the current length.
  Result<void> write_page(uint64_t offset, uint32_t page_number, std::span<const uint8_t> image);
  // The page number of the record at `offset`.
  Result<uint32_t> read_page_number(uint64_t offset);
  // The image of the record at `offset` into `out` (page size bytes).
  Result<void> read_image(uint64_t offset, std::span<uint8_t> out);
  Result<void> truncate(uint64_t length);

  uint64_t length() const { return length_; }
  bool on_file() const { return file_.has_value(); }

 private:
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  Result<void> read_at(uint64_t offset, std::span<uint8_t> out);

  std::shared_ptr<IO> io_;
  size_t memory_limit_;
  std::vector<uint8_t> memory_;
  std::optional<TempFile> file_;
  uint64_t length_ = 0;
};

// A statement's anonymous savepoint, or a named one (SAVEPOINT name); names compare exactly.
struct SavepointKind {
  bool named = false;
  std::string name;
  bool starts_transaction = false;  // the SAVEPOINT statement began the transaction
  static SavepointKind statement() { return {}; }
  static SavepointKind make_named(std::string name, bool starts_transaction) {
    return {true, std::move(name), starts_transaction};
  }
};

// A savepoint's position in the write-ahead log.
struct SavepointWalPosition {
  uint64_t max_frame = 0;
  std::pair<uint32_t, uint32_t> checksum{0, 0};
  uint32_t checkpoint_seq = 0;
};

struct Savepoint {
  SavepointKind kind;
  uint64_t start_offset = 0;
  uint64_t write_offset = 0;
  Roaring journaled_pages;
  std::optional<SavepointWalPosition> wal_position;
  uint64_t deferred_fk_violations = 0;
  uint32_t db_size = 0;
  // Unique to this savepoint's opening (a rollback to it reopens it under a new one): see
  // Page::journaled_for.
  uint64_t id = 0;
};

enum class ReleaseOutcome : uint8_t { EndsTransaction, Released, NotFound };

}  // namespace vantu::core::storage::pager
