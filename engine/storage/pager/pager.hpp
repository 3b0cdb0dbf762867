// The pager of one connection's database file: page reads through the page cache, marking pages
// dirty, header access and the one-time write of page 1, page allocation and the free list, and
// the page transform.
//
// Invariants:
//   1. `page_size` is 0 until the page size is known, then a valid page size.
//   2. A page read that failed never stays in the cache as a loaded page: its page is left unlocked
//      and unloaded, and the next lookup drops the stale entry and reads again.
//   3. Page 1 of a new database is written by exactly one pager: the database's init lock is taken
//      before the write is issued and released only when the write has ended (done or failed),
//      across every pending return in between.
//   4. Free-list pages are checked before use: a trunk whose leaf count exceeds its capacity, or a
//      trunk or leaf number of 0 or beyond the database size, is Corrupt; nothing outside the
//      trunk is read or written.
//   5. Pages made fresh by growth (new pages, pointer-map and lock-byte pages) are zero-filled.
//   6. No pager lock is held while I/O is pending; each resumable operation keeps its progress in
//      its own state, so the caller repeats the same call after waiting for the completion.
//   7. A page of the database file that the header counts but the file does not hold is Corrupt;
//      freeing a page already on the free list is Corrupt and leaves the list unchanged.
//   8. A spill's writes have ended before the pager's states are reset (rollback), so none lands
//      after the log moved back. A spilled page stays in the dirty set until the commit.
//   9. Page 1, from the file or from the log, passes the header checks of an opened file each time
//      it is loaded, before its header is read: read_header_page checks it, and cached-page
//      readers of the header take it only once checked (checked_page1). A stored database size
//      the header does not vouch for (0, or version-valid-for behind the change counter) is
//      replaced in the loaded page by the size the log's last commit or the file's length gives.
// Ownership: one pager per connection per attached database; the storage, back end, buffer pool,
// init lock and unwritten page-1 slot are shared with the database's other pagers.
// Thread-safety: every mutable part sits behind its own lock or is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <roaring/roaring.hh>

#include "engine/io/io.hpp"
#include "engine/storage/btree/cursor_trait.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/dirty_set.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/pager/page_cache.hpp"
#include "engine/storage/pager/rw_locked.hpp"
#include "engine/storage/pager/savepoint.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"

namespace vantu::core::storage::wal {
class Wal;
enum class SyncMode : uint8_t;
struct CheckpointMode;
struct CheckpointResult;
}  // namespace vantu::core::storage::wal

namespace vantu::core::storage::pager {

using sqlite3_ondisk::DatabaseHeader;
struct CommitInfo;
struct CheckpointState;

// The database-wide guard of the first write of page 1. Not tied to a thread: a pager may take it on
// one call and release it on a later one.
class InitLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acq_rel); }
  void unlock() { held_.store(false, std::memory_order_release); }
  bool is_locked() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};

// The database-wide slot of a page 1 that has not been written yet.
class InitPage1 {
 public:
  InitPage1() = default;
  explicit InitPage1(PageRef page) : page_(std::move(page)) {}
  PageRef load() const { return page_.load(std::memory_order_acquire); }
  void store(PageRef p) { page_.store(std::move(p), std::memory_order_release); }
  PageRef take() { return page_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<std::shared_ptr<Page>> page_;
};

enum class AutoVacuumMode : uint8_t { None = 0, Full = 1, Incremental = 2 };

// The type byte of a pointer-map entry.
enum class PtrmapType : uint8_t { RootPage = 1, FreePage = 2, Overflow1 = 3, Overflow2 = 4, BTreeNode = 5 };
const char* ptrmap_type_name(PtrmapType t);

// What kind of B-tree btree_create makes: bit 1 a table, bit 2 an index.
struct CreateBTreeFlags {
  static constexpr uint8_t kTable = 1;
  static constexpr uint8_t kIndex = 2;
  uint8_t bits = 0;
  bool is_table() const { return (bits & kTable) != 0; }
  bool is_index() const { return (bits & kIndex) != 0; }
};

// Pointer-map geometry. A map page holds usable_size / 5 entries (the usable size, as the file
// format and libsqlite3 use it, not the page size), so map pages are 2, 2 + (E + 1), ...; where one
// would fall on the lock-byte page it sits on the page after it instead.

// The byte offset of page `page`'s entry inside pointer-map page `ptrmap_page`.
Result<size_t> get_ptrmap_offset_in_page(uint32_t page, uint32_t ptrmap_page, uint32_t usable_size);
// The page holding the file's lock bytes (file offset 2^30); it never holds content.
uint32_t lock_byte_page(uint32_t page_size);
// The pointer-map page describing `page` (page >= 3).
uint32_t ptrmap_page_for(uint32_t page, uint32_t usable_size, uint32_t page_size);
bool is_ptrmap_page(uint32_t page, uint32_t usable_size, uint32_t page_size);

// A read-only view of the header in page 1's first 100 bytes; holds the page.
class HeaderRef {
 public:
  explicit HeaderRef(PageRef page) : page_(std::move(page)) {}
  const DatabaseHeader& borrow() const { return DatabaseHeader::view(page_->get().bytes()); }
  const PageRef& page() const { return page_; }

 private:
  PageRef page_;
};

// A writable view of the header; obtaining one marks page 1 dirty.
class HeaderRefMut {
 public:
  explicit HeaderRefMut(PageRef page) : page_(std::move(page)) {}
  DatabaseHeader& borrow_mut() const { return DatabaseHeader::view_mut(page_->get().as_ptr()); }
  const PageRef& page() const { return page_; }
  static Result<IOResult<HeaderRefMut>> from_pager(class Pager& pager);

 private:
  PageRef page_;
};

class Pager {
 public:
  static constexpr uint64_t kSchemaCookieUnknown = ~uint64_t{0};
  static constexpr uint16_t kReservedUnknown = 65535;
  static constexpr uint32_t kDefaultMaxPageCount = 4294967294u;

  Pager(std::shared_ptr<DatabaseStorage> db_file, std::shared_ptr<IO> io, PageCache page_cache,
        std::shared_ptr<BufferPool> buffer_pool, std::shared_ptr<InitLock> init_lock,
        std::shared_ptr<InitPage1> init_page_1);
  // A pager with a default cache and its own init lock and empty page-1 slot (an existing file).
  Pager(std::shared_ptr<DatabaseStorage> db_file, std::shared_ptr<IO> io, std::shared_ptr<BufferPool> buffer_pool);

  const std::shared_ptr<DatabaseStorage>& db_file() const { return db_file_; }
  const std::shared_ptr<IO>& io() const { return io_; }
  const std::shared_ptr<BufferPool>& buffer_pool() const { return buffer_pool_; }
  RwLocked<IOContext>& io_ctx() { return io_ctx_; }
  RwLocked<PageCache>& page_cache() { return page_cache_; }

  uint32_t page_size() const { return page_size_.load(std::memory_order_acquire); }
  void set_page_size(uint32_t size) { page_size_.store(size, std::memory_order_release); }
  uint32_t max_page_count() const { return max_page_count_.load(std::memory_order_acquire); }
  void set_auto_vacuum_mode(AutoVacuumMode m) { auto_vacuum_mode_.store(uint8_t(m), std::memory_order_release); }
  AutoVacuumMode auto_vacuum_mode() const { return AutoVacuumMode(auto_vacuum_mode_.load(std::memory_order_acquire)); }

  // ---- Auto-vacuum pointer map and B-tree creation ----

  // A new empty B-tree; done with its root page number.
  Result<IOResult<uint32_t>> btree_create(CreateBTreeFlags flags);
  // Writes the pointer-map entry of `page`.
  Result<IOResult<void>> ptrmap_put(uint32_t page, PtrmapType type, uint32_t parent);
  // ptrmap_put that waits for its reads; does nothing unless the database is in full auto-vacuum
  // mode. For edits that change many entries at once (balancing, moving overflow chains).
  Result<void> ptrmap_put_blocking(uint32_t page, PtrmapType type, uint32_t parent);
  // Writes the mode's two header fields and records the mode in the pager.
  Result<void> persist_auto_vacuum_mode(AutoVacuumMode mode);
  // The pointer-map entry of `page` (type byte and parent), waiting for the reads.
  Result<std::pair<uint8_t, uint32_t>> ptrmap_get_blocking(uint32_t page);
  // After a B-tree's pages (root `freed_root` included) went to the free list: in full mode, keeps
  // the roots at the front of the file by moving the last root into the freed root page, and
  // lowers the header's largest root. Done with the page number the last root moved from (its
  // schema row must now name `freed_root`), or nothing when no root moved. Waits for its reads.
  Result<std::optional<uint32_t>> release_root_blocking(uint32_t freed_root);

  // ---- Page reads and dirty pages ----

  // Done with (page, none): loaded. Done with (page, completion): the read is in flight. Pending:
  // wait and call again.
  Result<IOResult<std::pair<PageRef, std::optional<Completion>>>> read_page(int64_t page_idx);
  // read_page for a reader that wants the page loaded: Done with the loaded page, else pending (on
  // the read in flight, or call again). Answers without the completion's slot, which a page read at
  // once (the usual miss) would only build and drop.
  Result<IOResult<PageRef>> read_loaded_page(int64_t page_idx);
  // The page under `page_idx` when the cache holds it loaded, else null (read_page then reads it,
  // or waits for a read in flight). No pending-read bookkeeping: the hit path of a descent.
  PageRef cached_page(size_t page_idx) { return page_cache_.write()->get_loaded(page_idx); }
  // Page 1 when the cache holds it loaded and its header passed the checks (read_header_page),
  // else null: what a reader of header fields may take from the cache.
  PageRef checked_page1() {
    PageRef p = cached_page(1);
    return p && p->is_header_checked() ? p : PageRef();
  }
  // Starts a read into a new page object without touching the cache; into `buffer` when one is
  // given (page-sized, held by the caller alone), else into one from the pool. The page object is
  // `reuse` when given (one the cache dropped, held by the caller alone), else a new one. A read the
  // file did at once comes back with an empty completion (finished and succeeded) and the page loaded.
  Result<std::pair<PageRef, Completion>> read_page_no_cache(int64_t page_idx, std::optional<uint64_t> frame_watermark,
                                                            bool allow_empty_read,
                                                            std::shared_ptr<Buffer> buffer = nullptr,
                                                            PageRef reuse = nullptr);
  // Files the page as changed in the write transaction, its earlier image first kept for the
  // newest savepoint when that needs it.
  Result<void> add_dirty(const PageRef& page) {
    // Every write to a page after its first under the same savepoint: dirty in the current dirty
    // set, not spilled, without a frame, and seen to by the newest savepoint (or none is open).
    const Page& p = *page;
    if ((p.flags() & (PAGE_DIRTY | PAGE_SPILLED | PAGE_LOADED)) == (PAGE_DIRTY | PAGE_LOADED) &&
        p.wal_tag() == kWalTagNone && p.dirty_set_id() == dirty_set_id_.load(std::memory_order_relaxed)) {
      const uint64_t newest = newest_savepoint_id_.load(std::memory_order_acquire);
      if (newest == 0 || p.journaled_for() == newest) return {};
    }
    return add_dirty_slow(page);
  }
  Result<void> upsert_page_in_cache(size_t page_idx, PageRef page, bool dirty_page_must_exist);
  // True when evictions are still pending (the capacity then stays).
  Result<bool> change_page_cache_size(size_t capacity);
  std::vector<uint32_t> dirty_page_numbers() const;
  // The same numbers into `out`, written over its contents (its room is kept).
  void dirty_page_numbers_into(std::vector<uint32_t>& out) const;
  // Forgets every dirty page number (after a commit published them, or a rollback dropped them).
  void clear_dirty_set() {
    auto dirty = dirty_pages_.write();
    reset_dirty_set(*dirty);
  }

  // ---- Savepoints and the sub-journal (savepoint.cpp) ----
  //
  // Savepoints form a stack, index 0 the oldest. A page changed after the newest savepoint was
  // opened has its earlier image kept in the sub-journal (add_dirty and the spill do it), so that a
  // rollback to a savepoint restores exactly the pages as they were when it opened, drops the pages
  // allocated since, and moves the log back to where it stood. Savepoints need the write
  // transaction's log write lock to be taken first (or materialize_savepoint_wal_positions after).
  //
  // For a connection's named savepoints, the simple form is by index:
  //   open_savepoint_with_kind(SavepointKind::make_named(name, began_tx), db_size, fk)  -> push
  //   savepoint_count() - 1                                 the index of the one just opened
  //   release_savepoints_from(i)     forgets savepoint i and every newer one, keeping their changes
  //   rollback_to_savepoint(i)       undoes every change since savepoint i opened; i stays open (and
  //                                  empty), newer ones are gone; gives back i's deferred FK count
  //   clear_savepoints()             at the end of the transaction (commit_tx and rollback_tx do it)
  // The named forms below search the stack from the newest for the name and call these.

  // Creates the sub-journal on first use.
  Result<void> open_subjournal();
  // Claims the sub-journal (opened first) for one statement: Busy while another statement holds it.
  Result<void> try_use_subjournal();
  void stop_use_subjournal();
  // Keeps the page's current image for the newest savepoint when it needs it.
  Result<void> subjournal_page_if_required(const PageRef& page);
  Result<void> open_savepoint_with_kind(SavepointKind kind, uint32_t db_size, uint64_t deferred_fk_violations);
  // Gives every savepoint that has no log position the log's current one.
  void materialize_savepoint_wal_positions();
  size_t savepoint_count() const { return savepoints_.read()->size(); }
  Result<void> release_savepoints_from(size_t index);
  Result<uint64_t> rollback_to_savepoint(size_t index);
  // Ends the newest statement savepoint successfully (nothing when the newest is named).
  Result<void> release_savepoint();
  // Undoes the newest statement savepoint; false when the newest is not a statement savepoint.
  Result<bool> rollback_to_newest_savepoint();
  Result<ReleaseOutcome> release_named_savepoint(std::string_view name);
  // The savepoint's deferred foreign-key count when found and rolled back; none when no savepoint
  // has that name.
  Result<std::optional<uint64_t>> rollback_to_named_savepoint(std::string_view name);
  Result<void> clear_savepoints();
  // Past this many bytes the sub-journal moves from memory to a temporary file.
  void set_subjournal_memory_limit(size_t bytes) { subjournal_memory_limit_ = bytes; }
  // True when the sub-journal's records are on a temporary file (tests).
  bool subjournal_on_file() const;

  // ---- Spilling dirty pages (spill.cpp) ----

  // When the cache is too full of dirty pages, writes up to 1024 of them to the log early as
  // frames of the open transaction; they stay dirty, marked spilled, and the cache may drop them
  // (their image is read back from the log). A page that already has a frame of the transaction
  // after wal_rewrite_floor() is written over that frame rather than appended again. Without a log
  // (ephemeral databases) they are written into the database file and become clean. Resumable.
  // `counted`: the caller has just found the cache short of evictable entries (PageCache::
  // check_spill's `counted`), so that the spill test does not count them again.
  Result<IOResult<void>> try_spill_dirty_pages(bool counted = false);
  bool spill_in_progress() const;

  // ---- Cursor registry (cursors identified by address; each unregisters before it dies) ----

  // A root's registered cursors. The list of a root stays at one address for the pager's life, so
  // a cursor may keep it from its first registration and hand it back to spare the lookup.
  using CursorList = std::vector<btree::CursorTrait*>;
  // Registers `cursor` under its root (`list`, when given, is that root's list); gives the list.
  CursorList* register_cursor(btree::CursorTrait* cursor, CursorList* list = nullptr);
  void unregister_cursor(btree::CursorTrait* cursor, CursorList* list = nullptr);
  // The other cursors on `cursor`'s root, in registration order; empty when it is alone.
  std::vector<btree::CursorTrait*> snapshot_peers_for_root(const btree::CursorTrait* cursor) const;
  void invalidate_all_cursors();

  // Starts a read transaction: when the file changed since the last one (another connection
  // committed), the clean cached pages are dropped. Done with true when the cache was dropped.
  Result<IOResult<bool>> begin_read_tx();

  // ---- Header and page 1 ----

  Result<IOResult<PageRef>> read_header_page();
  template <class F>
  auto with_header(F&& f) -> Result<IOResult<std::invoke_result_t<F&, const DatabaseHeader&>>>;
  template <class F>
  auto with_header_mut(F&& f) -> Result<IOResult<std::invoke_result_t<F&, DatabaseHeader&>>>;
  // Page 1 marked dirty, for writing its header.
  Result<IOResult<PageRef>> header_ref_mut();
  Result<IOResult<uint32_t>> get_schema_cookie();
  // The cached cookie, or kSchemaCookieUnknown.
  uint64_t cached_schema_cookie() const { return schema_cookie_.load(std::memory_order_acquire); }
  void set_schema_cookie_unknown() { schema_cookie_.store(kSchemaCookieUnknown, std::memory_order_release); }

  // A loaded page 1 of 4096 bytes with the default header and an empty table leaf.
  static PageRef default_page1(uint8_t reserved_space);
  // Page 1 has been written to the file (no connection holds it only in memory). A written page 1
  // is never pending again, so the first true answer is kept and later calls read one flag rather
  // than the shared pending page.
  bool db_initialized() const {
    if (page1_written_.load(std::memory_order_acquire)) return true;
    if (init_page_1_->load() != nullptr) return false;
    page1_written_.store(true, std::memory_order_release);
    return true;
  }
  Result<IOResult<PageRef>> allocate_page1();
  // Writes page 1 when it is still pending (the first write of a new database); done at once when
  // it is written and this connection holds no init lock, the call of every write cursor's open.
  Result<IOResult<void>> maybe_allocate_page1() {
    if (page1_written_.load(std::memory_order_acquire) && !holds_init_lock_) [[likely]]
      return IOResult<void>::Done();
    return allocate_pending_page1();
  }
  Result<void> set_initial_page_size(uint32_t size);
  Result<void> set_initial_journal_version(uint8_t version);
  // Page size minus reserved bytes; blocking, never fails (4096 and 0 when unreadable).
  uint32_t usable_space() {
    // Both known (the commonest call, inline): the answer the header read would give.
    const uint32_t size = page_size();
    const uint16_t reserved = reserved_space_.load(std::memory_order_acquire);
    if (reserved != kReservedUnknown && sqlite3_ondisk::PageSize::is_valid(size)) [[likely]]
      return size > reserved ? size - reserved : 0;
    return usable_space_from_header();
  }

  // ---- Allocation and the free list ----

  Result<IOResult<PageRef>> allocate_page();
  // A new B-tree page of `type` (header at `offset`), empty.
  Result<IOResult<PageRef>> do_allocate_page(sqlite3_ondisk::PageType type, size_t offset);
  Result<IOResult<PageRef>> allocate_overflow_page();
  Result<IOResult<void>> free_page(PageRef page, size_t page_idx);
  uint32_t freepage_list();
  Result<IOResult<uint32_t>> set_max_page_count(uint32_t n);

  // The error path of a caller (rollback): every resumable operation back to its start, the pages
  // its state held unpinned, pending reads forgotten, and page 1's write abandoned when it failed
  // (releasing the database's init lock).
  void reset_operation_states();

  // Page encryption may be configured only when the database enables it.
  void set_enable_encryption(bool on) { enable_encryption_.store(on, std::memory_order_release); }
  // Replaces the page transform with `ctx`; drops the cached pages (they were read under the old
  // transform) and forgets the schema cookie.
  Result<void> set_encryption_context(std::shared_ptr<const EncryptionContext> ctx);
  void reset_checksum_context() { *io_ctx_.write() = IOContext::none(); }

  // ---- Write-ahead log: commit and the end of transactions (commit.cpp, rollback.cpp) ----

  // Hands the log the current page transform, then keeps it; page reads look in it first.
  void set_wal(std::shared_ptr<wal::Wal> wal);
  const std::shared_ptr<wal::Wal>& wal() const { return wal_; }
  // Writes the dirty pages as one commit of the log, resumably: after pending I/O the caller
  // waits and calls again with the same arguments. On error the commit record is reset and the
  // caller rolls the transaction back.
  Result<IOResult<void>> commit_wal(uint8_t wal_auto_actions, wal::SyncMode sync_mode, bool data_sync_retry);
  Result<IOResult<void>> commit_wal_inner(uint8_t wal_auto_actions, wal::SyncMode sync_mode, bool data_sync_retry);
  // The completion to wait for while the commit's reads or writes are in flight.
  Completion commit_completion();
  RwLocked<CommitInfo>& commit_info();

  // ---- Write-ahead log: checkpoints (checkpoint.cpp) ----

  // Copies the log's committed frames into the database file, then, as the mode and sync mode
  // ask, truncates the database file to its header's size, syncs it, publishes the backfill count,
  // cuts the log file to 0 bytes, and drops the page cache when `clear_page_cache`. Resumable:
  // after pending I/O call again (the arguments of a resumed call are ignored). After an error
  // the caller runs clear_checkpoint_state.
  Result<IOResult<wal::CheckpointResult>> checkpoint(const wal::CheckpointMode& mode, wal::SyncMode sync_mode,
                                                     bool clear_page_cache);
  // checkpoint, waiting for its I/O; the page cache is dropped. On error the checkpoint's state
  // is cleared and its locks released.
  Result<wal::CheckpointResult> blocking_checkpoint(const wal::CheckpointMode& mode, wal::SyncMode sync_mode);
  bool is_checkpointing();
  // Forgets a checkpoint's progress and releases its locks.
  void clear_checkpoint_state();
  // The cached page `page` when it holds exactly frame `frame` of checkpoint epoch `epoch` and is
  // loaded, clean and unlocked, else null: the checkpoint then writes it without reading the log.
  Result<PageRef> cache_get_for_checkpoint(uint64_t page, uint64_t frame, uint32_t epoch);

  // Test support until the write-ahead log lands: writes every dirty page to the database file,
  // waiting for each write, then empties the dirty set.
  Result<void> flush_dirty_pages_blocking();

  // Writes an empty B-tree page header of `type` at `offset` with content starting at `usable`.
  static void init_btree_page(PageInner& page, sqlite3_ondisk::PageType type, size_t offset, size_t usable);

 private:
  // read_page and read_loaded_page, answering in the shape of Out (their Done value).
  template <class Out>
  Result<IOResult<Out>> read_page_as(int64_t page_idx);
  // read_page_as past its usual path. `taken`, when given, is the entry read_page_as took over for
  // the page (locked, filed under its number), the reads in place tried already: `taken_bytes` its
  // buffer when taken out for the log's frame `taken_frame` (the frame looked up, when there is a
  // log). `victim_sought`: the cache was asked for an entry to take over already.
  template <class Out>
  Result<IOResult<Out>> read_page_general(int64_t page_idx, PageRef taken, std::shared_ptr<Buffer> taken_bytes,
                                          std::optional<uint64_t> taken_frame, bool victim_sought);
  // The read in place of page `n` from the database file into `p`, the entry read_page_as took
  // over for it: db_file_->read_page_now's answer for page `n`. When the two misses before read
  // the two pages just before `n` from the file (a scan), the pages after `n` that are neither
  // cached nor in the log are read with it in one read of the file, each into an entry taken over
  // for it, and left in the cache loaded: a scan then costs one system call per run of pages
  // rather than one per page.
  std::optional<Result<int64_t>> read_file_page_now(size_t n, Page& p, const IOContext& ctx);
  // usable_space() when the page size or the reserved bytes are still to be read.
  uint32_t usable_space_from_header();
  // maybe_allocate_page1() past its inline test.
  Result<IOResult<void>> allocate_pending_page1();
  struct SpillState {
    enum class Kind : uint8_t { Idle, PreparingWalStart, PreparingWalFinish, AppendingFrames, WritingEphemeralPages };
    Kind kind = Kind::Idle;
    std::vector<PinGuard> pages;
    std::optional<Completion> completion;  // for several writes, one group over `writes`
    std::vector<Completion> writes;
  };
  // Without a log: the candidates are written straight into the database file.
  Result<IOResult<void>> spill_ephemeral_pages(std::vector<PinGuard> pages);
  // After an ephemeral spill: pages unchanged since their write are clean again and may be dropped.
  void finish_ephemeral_spill(const std::vector<PinGuard>& pages);
  Result<IOResult<void>> spill_append_frames_to_wal(std::vector<PinGuard> pages);
  // The last frame a page's newer image must not be written over: the last commit's, or the
  // position of the newest savepoint (rolling back to it must find the frames up to it as they were).
  uint64_t wal_rewrite_floor() const;
  void mark_spilled_pages(const std::vector<PinGuard>& pages);
  // Waits for a spill's writes still in flight (their completions tag pages with frames and file
  // them in the log's frame index), then forgets the spill and unpins its pages.
  void reset_spill_state();
  // Restores the pages recorded in [snapshot.start_offset, end), drops the pages allocated after
  // the snapshot and moves the log back to its position.
  Result<void> rollback_to_snapshot(const Savepoint& snapshot, uint64_t end);
  // Undoes savepoint `index` and every newer one; `reopen` keeps savepoint `index` open, emptied.
  Result<uint64_t> undo_savepoints(size_t index, bool reopen);

  struct PendingRead {
    std::optional<Completion> completion;
    PageRef page;
  };
  struct HeaderStart {};
  struct HeaderCreate {
    PageRef page;
    std::optional<Completion> completion;
  };
  using HeaderRefState = std::variant<HeaderStart, HeaderCreate>;

  struct Alloc1Start {};
  struct Alloc1Writing {
    PageRef page;
    Completion completion;
  };
  struct Alloc1Done {};
  using AllocatePage1State = std::variant<Alloc1Start, Alloc1Writing, Alloc1Done>;

  struct AllocStart {};
  struct SearchAvailableFreeListLeaf {
    PageRef trunk_page;
    std::optional<Completion> completion;
  };
  struct ReuseFreelistLeaf {
    PageRef trunk_page;
    PageRef leaf_page;
    uint32_t number_of_freelist_leaves;
    std::optional<Completion> completion;
  };
  struct AllocateNewPage {
    uint32_t current_db_size;
  };
  using AllocatePageState = std::variant<AllocStart, SearchAvailableFreeListLeaf, ReuseFreelistLeaf, AllocateNewPage>;

  struct FreeStart {};
  struct AddToTrunk {
    PageRef page;
    std::optional<Completion> completion;  // the freed page's read, when this call started it
  };
  struct NewTrunk {
    PageRef page;
  };
  using FreePageState = std::variant<FreeStart, AddToTrunk, NewTrunk>;

  // Progress of btree_create in full auto-vacuum mode (phase 0 start, 1 allocating the root, 2
  // writing its header field and pointer-map entry) and of ptrmap_put (the map page read for the
  // entry of `ptrmap_target`, pinned, with its read and the entry's offset).
  struct VacuumState {
    uint32_t phase = 0;
    uint32_t root = 0;
    PageRef ptrmap_page;
    std::optional<Completion> ptrmap_read;
    uint32_t ptrmap_target = 0;
    size_t ptrmap_offset = 0;
  };
  // Forgets the stored pointer-map page (unpinning it).
  static void clear_ptrmap_slot(VacuumState& s);
  // Makes page `target` (the page after the largest root) available for a new root: grows the
  // file to it, takes it off the free list, or moves the page there elsewhere. Waits for its reads.
  Result<PageRef> claim_root_page(DatabaseHeader& h, uint32_t target);
  Result<PageRef> read_page_blocking(uint32_t page);
  Result<void> take_off_freelist_blocking(DatabaseHeader& h, uint32_t target);
  Result<void> relocate_page_blocking(uint32_t from, PtrmapType type, uint32_t parent, const PageRef& to);

  void refresh_schema_cookie(const DatabaseHeader& h) {
    schema_cookie_.store(h.schema_cookie.get(), std::memory_order_release);
  }
  // Files a freshly made page in the cache (beyond capacity when needed).
  Result<void> cache_new_page(const PageRef& page);
  // A new zero-filled, loaded page of the page size, dirty and cached.
  Result<PageRef> create_fresh_page(size_t page_idx);
  // The page after the end of the database (`size` pages), stepping over the lock-byte page and,
  // in full auto-vacuum mode, map pages; raises the header's database size.
  Result<PageRef> grow_database(DatabaseHeader& h, uint32_t size);
  uint32_t trunk_capacity(const DatabaseHeader& h) const { return (h.usable_space()) / 4 - 2; }
  // The pages on the free list, known while the header's first trunk and count are the ones it was
  // built or last kept up to date for; rebuilt (reading the trunks) when they differ.
  struct FreeSet {
    bool valid = false;
    uint32_t trunk = 0;
    uint32_t count = 0;
    Roaring pages;
  };
  // Corrupt when `page` is already on the free list (freeing it again would hand it out twice).
  Result<void> check_not_free(const DatabaseHeader& h, uint32_t page);
  void note_free_list(const DatabaseHeader& h, uint32_t page, bool added);
  void unpin_all(AllocatePageState& s);
  void unpin_all(FreePageState& s);

  std::shared_ptr<DatabaseStorage> db_file_;
  std::shared_ptr<IO> io_;
  RwLocked<PageCache> page_cache_;
  std::shared_ptr<BufferPool> buffer_pool_;
  RwLocked<std::unordered_map<int64_t, PendingRead>> pending_reads_;
  // Reads handed out by read_page that may still be in flight, so that a second reader of the same
  // page waits on the same completion instead of spinning. Pruned as pages finish loading.
  RwLocked<std::unordered_map<int64_t, Completion>> loading_reads_;
  // The sizes of the two maps above, stored under their write locks after every change: a page
  // read that misses the cache (where both are nearly always empty) looks at these instead of
  // taking the two locks.
  std::atomic<size_t> pending_read_count_{0};
  std::atomic<size_t> loading_read_count_{0};
  RwLocked<DirtyPageSet> dirty_pages_;
  // The identity of the dirty set's current contents (see Page::dirty_set_id): a new one, never
  // used before by any pager, whenever the set is emptied.
  std::atomic<uint64_t> dirty_set_id_;
  // Empties the dirty set (its write lock held by the caller) under a new identity.
  void reset_dirty_set(DirtyPageSet& set);
  RwLocked<HeaderRefState> header_ref_state_{HeaderStart{}};
  RwLocked<AllocatePage1State> allocate_page1_state_;
  RwLocked<AllocatePageState> allocate_page_state_{AllocStart{}};
  RwLocked<FreePageState> free_page_state_{FreeStart{}};
  RwLocked<VacuumState> vacuum_state_;
  RwLocked<FreeSet> free_set_;
  RwLocked<IOContext> io_ctx_;
  std::shared_ptr<InitLock> init_lock_;
  bool holds_init_lock_ = false;  // touched only by this pager's connection
  std::shared_ptr<InitPage1> init_page_1_;
  mutable std::atomic<bool> page1_written_{false};  // db_initialized() once it answered true
  std::atomic<uint64_t> schema_cookie_{kSchemaCookieUnknown};
  std::atomic<uint32_t> page_size_{0};
  // Made while page 1 was not yet written: until it is, the page size follows the database-wide
  // pending page 1 (any connection may resize it), then the size page 1 was written with.
  std::atomic<bool> size_follows_page1_{false};
  void follow_page1_size();
  // The database file's length in pages when last looked at (it is read again for a page past it).
  std::atomic<uint64_t> db_file_pages_{0};
  // The last page read_file_page_now read (the last of its run when it read ahead), and how many
  // of the misses before it, up to 2, each read the page just before the next one.
  std::atomic<uint64_t> last_file_miss_{0};
  std::atomic<uint8_t> sequential_misses_{0};
  std::atomic<uint32_t> max_page_count_{kDefaultMaxPageCount};
  std::atomic<uint16_t> reserved_space_{kReservedUnknown};
  std::atomic<uint8_t> auto_vacuum_mode_{0};
  std::atomic<bool> enable_encryption_{false};
  // Held for a few instructions around each registry change (cursors come and go with every run
  // of a statement): one word, free but for another thread using this connection.
  mutable SpinRwLock cursors_lock_;
  std::unordered_map<int64_t, CursorList> cursors_;
  // The file's change counter and size at the last read transaction (begin_read_tx).
  std::optional<std::pair<uint32_t, uint32_t>> read_snapshot_;
  std::shared_ptr<Buffer> snapshot_buffer_;
  std::optional<Completion> snapshot_read_;
  std::shared_ptr<wal::Wal> wal_;
  RwLocked<std::optional<Subjournal>> subjournal_;
  std::atomic<bool> subjournal_in_use_{false};
  RwLocked<std::vector<Savepoint>> savepoints_;
  std::atomic<size_t> savepoints_open_{0};  // the stack's size, read without its lock
  std::atomic<uint64_t> newest_savepoint_id_{0};  // the newest savepoint's id, 0 for none
  // add_dirty past its check for a page written again.
  Result<void> add_dirty_slow(const PageRef& page);
  // Page 1's checks on a loaded page 1 not checked since its load (see invariant 9). The fields an
  // earlier load passed with are compared first; only a header that differs there is validated.
  Result<void> check_header_page(Page& page);
  // The database's size in pages when the header does not vouch for its own: the size the log's
  // newest commit recorded, else the file's length.
  Result<uint32_t> pages_by_length();
  std::mutex accepted_header_lock_;
  // Bytes 0-23 (magic, page size, versions, reserve, fractions) and 44-47, 56-59 (schema format,
  // text encoding) of the last page 1 that passed, beside whether there was one.
  std::array<uint8_t, 32> accepted_header_{};
  bool accepted_header_known_ = false;
  // Stores the stack's size and newest id for the lock-free readers (the stack's lock held).
  void publish_savepoints(const std::vector<Savepoint>& sps);
  size_t subjournal_memory_limit_ = Subjournal::kDefaultMemoryLimit;
  RwLocked<SpillState> spill_state_;
  // Pages changed again while their spilled frame was being written: never marked spilled.
  std::vector<uint32_t> changed_during_spill_;
  std::atomic<bool> spill_writing_{false};
  std::shared_ptr<RwLocked<CommitInfo>> commit_info_;
  std::shared_ptr<RwLocked<CheckpointState>> checkpoint_state_;
  // The log's end when this connection's commit last held writers off for a checkpoint of a long
  // log, and how many frames later it does again (commit.cpp).
  uint64_t long_log_checkpoint_at_ = 0;
  uint64_t long_log_checkpoint_gap_ = 0;
  RwLocked<CheckpointState>& checkpoint_state();
};

template <class F>
auto Pager::with_header(F&& f) -> Result<IOResult<std::invoke_result_t<F&, const DatabaseHeader&>>> {
  using T = std::invoke_result_t<F&, const DatabaseHeader&>;
  PageRef page = TRY_IO(read_header_page());
  const DatabaseHeader& h = DatabaseHeader::view(page->get().bytes());
  refresh_schema_cookie(h);
  if constexpr (std::is_void_v<T>) {
    f(h);
    return IOResult<void>::Done();
  } else {
    return IOResult<T>::Done(f(h));
  }
}

template <class F>
auto Pager::with_header_mut(F&& f) -> Result<IOResult<std::invoke_result_t<F&, DatabaseHeader&>>> {
  using T = std::invoke_result_t<F&, DatabaseHeader&>;
  PageRef page = TRY_IO(header_ref_mut());
  DatabaseHeader& h = DatabaseHeader::view_mut(page->get().as_ptr());
  if constexpr (std::is_void_v<T>) {
    f(h);
    refresh_schema_cookie(h);
    return IOResult<void>::Done();
  } else {
    T r = f(h);
    refresh_schema_cookie(h);
    return IOResult<T>::Done(std::move(r));
  }
}

inline Result<IOResult<HeaderRefMut>> HeaderRefMut::from_pager(Pager& pager) {
  PageRef page = TRY_IO(pager.header_ref_mut());
  return IOResult<HeaderRefMut>::Done(HeaderRefMut(std::move(page)));
}

}  // namespace vantu::core::storage::pager
