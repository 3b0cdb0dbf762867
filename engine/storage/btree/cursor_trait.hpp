// The cursor interface shared by the B-tree cursor and the MVCC cursor. The bytecode machine drives
// every table and index cursor through it, so both kinds of cursor answer the same operations:
// positioning (rewind, last, next, prev, seek, seek_end, seek_to_last), reading (rowid, record,
// count, exists), writing (insert, delete, clearing and destroying a tree) and the position
// bookkeeping used between cursors of one connection (null flag, saved positions of peers, the
// pager's cursor registry).
//
// Resumable operations return Result<IOResult<T>>: pending I/O means "wait for the completion, then
// call the same operation again with the same arguments".
// The registry part (root_page, set_has_peers_for_external_writes, invalidate_btree_cache) is
// required of every cursor; an operation a cursor kind does not
// support answers InternalError (or stops, for the plain accessors).
// Implementations are used by one connection's thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::storage::btree {

struct BTreeKey;

class CursorTrait {
 public:
  virtual ~CursorTrait() = default;

  // ---- Required of every cursor (the pager's registry uses these) ----
  // The root page of the tree the cursor walks.
  virtual int64_t root_page() const = 0;
  // Whether other cursors of the connection may change the same tree under this one.
  virtual void set_has_peers_for_external_writes(bool has_peers) = 0;
  // Drops whatever the cursor cached about the tree's pages.
  virtual void invalidate_btree_cache() = 0;

  // ---- Positioning and reading ----
  virtual Result<IOResult<void>> last() { return unsupported<void>("last"); }
  virtual Result<IOResult<void>> next() { return unsupported<void>("next"); }
  virtual Result<IOResult<void>> prev() { return unsupported<void>("prev"); }
  virtual Result<IOResult<std::optional<int64_t>>> rowid() { return unsupported<std::optional<int64_t>>("rowid"); }
  // The record at the cursor; the pointer stays valid until the cursor moves.
  virtual Result<IOResult<const ImmutableRecord*>> record() { return unsupported<const ImmutableRecord*>("record"); }
  virtual Result<IOResult<SeekResult>> seek(SeekKey key, SeekOp op) {
    (void)key, (void)op;
    return unsupported<SeekResult>("seek");
  }
  // An index seek whose key is given as values instead of a record.
  virtual Result<IOResult<SeekResult>> seek_unpacked(std::span<const ValueRef> key, SeekOp op) {
    (void)key, (void)op;
    return unsupported<SeekResult>("seek_unpacked");
  }
  virtual void set_null_flag(bool /*flag*/) { VANTU_PANIC("cursor operation set_null_flag is not supported"); }
  virtual bool get_null_flag() const { VANTU_PANIC("cursor operation get_null_flag is not supported"); }
  // Whether a row with this integer rowid exists (table trees only).
  virtual Result<IOResult<bool>> exists(const Value& rowid) {
    (void)rowid;
    return unsupported<bool>("exists");
  }
  virtual Result<IOResult<uint64_t>> count() { return unsupported<uint64_t>("count"); }
  virtual bool is_empty() const { VANTU_PANIC("cursor operation is_empty is not supported"); }
  virtual Result<IOResult<void>> rewind() { return unsupported<void>("rewind"); }
  virtual bool has_record() const { VANTU_PANIC("cursor operation has_record is not supported"); }
  virtual void set_has_record(bool /*has_record*/) { VANTU_PANIC("cursor operation set_has_record is not supported"); }
  virtual const std::shared_ptr<const IndexInfo>& get_index_info() const {
    VANTU_PANIC("cursor operation get_index_info is not supported");
  }
  virtual Result<IOResult<void>> seek_end() { return unsupported<void>("seek_end"); }
  virtual Result<IOResult<void>> seek_to_last() { return unsupported<void>("seek_to_last"); }
  virtual bool is_mvcc() const { VANTU_PANIC("cursor operation is_mvcc is not supported"); }
  virtual void invalidate_record() { VANTU_PANIC("cursor operation invalidate_record is not supported"); }
  virtual bool has_rowid() const { VANTU_PANIC("cursor operation has_rowid is not supported"); }
  virtual bool get_skip_advance() const { VANTU_PANIC("cursor operation get_skip_advance is not supported"); }
  // Saves the position as a key before another cursor changes the tree. Done with true when the
  // cursor has no position that can be saved and must be invalidated.
  virtual Result<IOResult<bool>> try_save_position_for_external_balance() {
    return unsupported<bool>("try_save_position_for_external_balance");
  }

  // ---- Writing ----
  // Stores an entry where a seek for its key left the cursor, overwriting an equal entry there; the
  // cursor then stands on it.
  virtual Result<IOResult<void>> insert(const BTreeKey& key) {
    (void)key;
    return unsupported<void>("insert");
  }
  // Removes the entry at the cursor; a following next() gives the entry after it.
  virtual Result<IOResult<void>> delete_() { return unsupported<void>("delete"); }
  // Empties the tree, keeping its root page as an empty leaf. The value is always empty.
  virtual Result<IOResult<std::optional<int64_t>>> clear_btree() { return unsupported<std::optional<int64_t>>("clear_btree"); }
  // Frees every page of the tree, root included. The value is always empty.
  virtual Result<IOResult<std::optional<int64_t>>> btree_destroy() {
    return unsupported<std::optional<int64_t>>("btree_destroy");
  }

 protected:
  template <class T>
  static Result<IOResult<T>> unsupported(const char* op) {
    return make_error(NerthError::InternalError(fmt::format("cursor operation {} is not supported", op)));
  }
};

}  // namespace vantu::core::storage::btree
