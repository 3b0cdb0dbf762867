// The run state of one program: register file, program counter, cursor slots, bound parameters,
// the active-operation slot of resumable instructions, and the per-run counters.
//
// Invariants:
//   1. Register and cursor indexes are checked: an index outside the file is a programming error.
//   2. The active-operation slot holds the saved progress of at most one instruction, the one that
//      returned pending I/O; a handler finding another instruction's state there is a programming
//      error ("active opcode state mismatch: expected X, got Y").
//   3. `reset` returns the state to what a fresh run needs; bound parameters survive it.
// Owned by one statement; used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/translate/capture_info.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/value.hpp"
#include "engine/vdbe/record_queue.hpp"
#include "engine/vdbe/register.hpp"
#include "engine/vdbe/rowset.hpp"

namespace vantu::core {

namespace functions {
class RegexpCache;
}

namespace storage::pager {
class Pager;
class Page;
}

namespace json::cache {
class JsonCacheCell;
}

class Cursor;
class HashTable;
class BloomFilter;
class PreparedProgram;
class ProgramState;
struct RunExtras;

// The nested run of a Program instruction's sub-program, kept from one row to the next.
struct SubprogramRun {
  uint32_t insn_addr = 0;
  std::shared_ptr<const PreparedProgram> program;
  std::unique_ptr<ProgramState> state;
  bool running = false;
  int64_t saved_last_insert_rowid = 0;
  int64_t saved_last_change = 0;
};

// The instruction whose progress the active-operation slot keeps.
enum class ActiveOpKind : uint8_t {
  None,
  ClearBtree,
  Delete,
  Destroy,
  IdxDelete,
  IntegrityCheck,
  OpenEphemeral,
  Program,
  NewRowid,
  IdxInsert,
  Insert,
  NoConflict,
  Column,
  RowId,
  Transaction,
  Attach,
  JournalMode,
  ParseSchema,
  HashBuild,
  HashProbe,
  InitCdcVersion,
  Checkpoint,
};
std::string_view active_op_kind_name(ActiveOpKind k);

// Saved progress of a suspended instruction; each resumable handler derives its own state.
class ActiveOpData {
 public:
  virtual ~ActiveOpData() = default;
};

class ActiveOpStateSlot {
 public:
  ActiveOpKind kind() const { return kind_; }
  bool is_empty() const { return kind_ == ActiveOpKind::None; }

  // The state of `expected`, created (default-constructed S) when the slot is empty.
  template <class S>
  S& get_or_create(ActiveOpKind expected) {
    if (kind_ == ActiveOpKind::None) {
      data_ = std::make_unique<S>();
      kind_ = expected;
    } else if (kind_ != expected) {
      VANTU_PANIC("internal error: entered unreachable code: active opcode state mismatch: expected {}, got {}",
                  active_op_kind_name(expected), active_op_kind_name(kind_));
    }
    return static_cast<S&>(*data_);
  }
  // The state of `expected` when the slot holds one, else null; another kind is fatal.
  template <class S>
  S* get(ActiveOpKind expected) {
    if (kind_ == ActiveOpKind::None) return nullptr;
    if (kind_ != expected)
      VANTU_PANIC("internal error: entered unreachable code: active opcode state mismatch: expected {}, got {}",
                  active_op_kind_name(expected), active_op_kind_name(kind_));
    return static_cast<S*>(data_.get());
  }
  void clear() {
    data_.reset();
    kind_ = ActiveOpKind::None;
  }

 private:
  ActiveOpKind kind_ = ActiveOpKind::None;
  std::unique_ptr<ActiveOpData> data_;
};

// Per-statement counters; unsigned and saturating, maxima keep the larger value.
struct StatementMetrics {
  uint64_t rows_read = 0;
  uint64_t rows_written = 0;
  uint64_t sort_operations = 0;
  int64_t search_count = 0;
  uint64_t spill_bytes = 0;
  uint64_t spill_chunks = 0;
  uint64_t max_chunks_per_partition = 0;
  uint64_t max_partition_bytes = 0;
  uint64_t load_bytes = 0;
  uint64_t probes = 0;
  uint64_t probe_spill_bytes = 0;
  uint64_t probe_spill_chunks = 0;
  uint64_t grace_partitions = 0;
  uint64_t grace_buffered = 0;
  uint64_t grace_streamed = 0;
  uint64_t grace_matches = 0;

  static uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
  // Adds the sums (saturating) and keeps the larger maxima.
  void merge(const StatementMetrics& o);
};

// One change the running statement made inside an explicit transaction, kept so that a failure of
// the statement can take back exactly its own changes (the statement's undo log):
//   TableRow     row `rowid` of tree `root` was written; `record` is the row it replaced (none: it
//                was new, so undoing deletes it).
//   IndexKey     index entry `record` of tree `root` was inserted (`existed` false: undoing deletes
//                it) or deleted (`existed` true: undoing inserts it again).
//   CreatedTree  tree `root` was created; undoing destroys it.
//   HeaderField  the header cookie `cookie` held `old_value`.
// `pager` names the database of a change outside main (null: main).
struct UndoEntry {
  enum class Kind : uint8_t { TableRow, IndexKey, CreatedTree, HeaderField };
  Kind kind = Kind::TableRow;
  int64_t root = 0;
  int64_t rowid = 0;
  std::optional<ImmutableRecord> record;
  bool existed = false;
  std::shared_ptr<const IndexInfo> index_info;
  uint8_t cookie = 0;
  int64_t old_value = 0;
  std::shared_ptr<storage::pager::Pager> pager;

  static UndoEntry table_row(int64_t root, int64_t rowid, std::optional<ImmutableRecord> old) {
    UndoEntry e;
    e.kind = Kind::TableRow, e.root = root, e.rowid = rowid, e.record = std::move(old);
    return e;
  }
  static UndoEntry index_key(int64_t root, ImmutableRecord key, bool existed, std::shared_ptr<const IndexInfo> info) {
    UndoEntry e;
    e.kind = Kind::IndexKey, e.root = root, e.record = std::move(key), e.existed = existed, e.index_info = std::move(info);
    return e;
  }
  // An index tree carries an index description, so that it is opened as the index it is.
  static UndoEntry created_tree(int64_t root, std::shared_ptr<const IndexInfo> index = nullptr) {
    UndoEntry e;
    e.kind = Kind::CreatedTree, e.root = root, e.index_info = std::move(index);
    return e;
  }
  static UndoEntry header_field(uint8_t cookie, int64_t old_value) {
    UndoEntry e;
    e.kind = Kind::HeaderField, e.cookie = cookie, e.old_value = old_value;
    return e;
  }
};

// A hash map made by its first insertion. Most runs never use their row sets or followed tables,
// and an empty std::unordered_map still costs its construction and teardown in every statement.
template <class K, class V>
class LazyMap {
 public:
  bool empty() const { return !map_ || map_->empty(); }
  // The value of `k`, or null when there is none.
  V* find(const K& k) {
    if (!map_) return nullptr;
    auto it = map_->find(k);
    return it == map_->end() ? nullptr : &it->second;
  }
  // The value of `k`, default-constructed when there was none (the map's operator[]).
  V& operator[](const K& k) { return made()[k]; }
  void erase(const K& k) {
    if (map_) map_->erase(k);
  }
  void clear() {
    if (map_) map_->clear();
  }

 private:
  std::unordered_map<K, V>& made() {
    if (!map_) map_ = std::make_unique<std::unordered_map<K, V>>();
    return *map_;
  }
  std::unique_ptr<std::unordered_map<K, V>> map_;
};

class ProgramState {
 public:
  // A fresh state with `registers` registers (all NULL) and `cursors` empty cursor slots. The
  // registers live in `register_room` when it is given (room for `registers` of them that outlives
  // the state: the statement's program block has it), else in a list of the state's own.
  ProgramState(size_t registers, size_t cursors, Register* register_room = nullptr);
  ~ProgramState();
  // A state is made and dropped once a statement (and a sub-program run): its block is one a
  // dropped state left on this thread, when there is one.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  // Register access; an index outside the file is a programming error.
  VANTU_HOT Register& reg(size_t i) {
    VANTU_ASSERT(i < register_count_, "register index {} out of bounds (register file has {})", i,
                 register_count_);
    return registers_[i];
  }
  VANTU_HOT const Register& reg(size_t i) const {
    VANTU_ASSERT(i < register_count_, "register index {} out of bounds (register file has {})", i,
                 register_count_);
    return registers_[i];
  }
  size_t register_count() const { return register_count_; }
  std::span<Register> registers() { return {registers_, register_count_}; }
  std::span<const Register> registers() const { return {registers_, register_count_}; }
  void set_register(size_t i, Register r) { reg(i) = std::move(r); }
  // Views of `count` registers from `start`; an accumulator among them is a programming error.
  std::vector<ValueRef> registers_to_ref_values(size_t start, size_t count) const;

  // Cursor slots (the cursor kinds come with the storage layer).
  std::vector<std::shared_ptr<Cursor>>& cursors() { return cursors_; }
  std::shared_ptr<Cursor>& cursor_slot(size_t id) {
    VANTU_ASSERT(id < cursors_.size(), "cursor id {} out of bounds", id);
    return cursors_[id];
  }

  uint32_t pc = 0;

  // Bound parameters, 1-based; absent ones read as NULL.
  // The value is moved in (a bound value goes through a few calls to get here: taking it by
  // reference saves a move and a destruction at each); a copy is made of one that is kept.
  void bind_at(size_t index, Value&& v);
  void bind_at(size_t index, const Value& v) { bind_at(index, Value(v)); }
  // The value copied in: a text or blob into the buffer the parameter kept from an earlier
  // binding when it fits there (see clear_bindings), so that a statement bound anew for every run
  // allocates nothing for its texts. An allocation failure leaves the parameter NULL and is
  // OutOfMemory.
  Result<void> bind_copy(size_t index, ValueRef v);
  const Value& parameter(size_t index) const;
  // Every parameter NULL again; a bound text or blob of at most kKeptRunBufferBytes leaves its
  // buffer with the NULL for the next bind_copy.
  void clear_bindings();
  const std::vector<Value>& parameters() const { return parameters_; }

  // Collation set by CollSeq for the next aggregate step.
  std::optional<CollationSeq> current_collation;
  // Result of the last Compare, read by Jump.
  int last_compare = 0;
  // Foreign-key violations of the running statement (immediate constraints).
  int64_t fk_immediate_violations = 0;
  // The connection's deferred violations when the statement began: a failed statement takes its
  // own back.
  int64_t deferred_fk_at_start = 0;
  // How many sub-programs (trigger bodies, foreign-key actions) enclose this run.
  uint32_t subprogram_depth = 0;
  // Rows changed by this run, counted by the write instructions; ResetCount publishes it.
  int64_t n_change = 0;
  // The first register and count of the row reported by the last step that produced one.
  uint32_t result_row_start = 0;
  uint32_t result_row_count = 0;

  ActiveOpStateSlot active_op;
  StatementMetrics metrics;

  // The run added itself to the connection's active statements (Transaction did).
  bool counted_active = false;
  // The run changed the main database.
  bool wrote = false;
  // The statement's undo log is kept (a write statement inside an explicit transaction), and
  // whether every change so far could be recorded in it (a destroyed or cleared tree cannot), and
  // whether every change to a database other than main could.
  bool undo_active = false;
  bool undo_complete = true;
  bool undo_other_complete = true;
  // A change the undo log lacks on a database other than main whose pager keeps page images for
  // every named savepoint: ROLLBACK TO takes it back from those images (the flags above leave it
  // out), but the statement's own failure cannot.
  bool undo_paged_gap = false;
  std::vector<UndoEntry> undo;
  // The buffers of the rows the last run's undo log held, for the next run's log (a statement run
  // again inside a transaction logs rows of much the same size each run): see keep_undo_records.
  std::vector<ImmutableRecord> spare_undo_records;
  // Empties the undo log, its records' buffers (of up to kKeptRunBufferBytes, at most
  // kMaxSpareRecords of them) kept in spare_undo_records.
  void clear_undo_keeping_records() {
    if (!undo.empty()) keep_undo_records();
  }
  void keep_undo_records();
  // A copy of `row` for the undo log, written into a buffer an earlier run's log left when there is one.
  ImmutableRecord undo_copy(const ImmutableRecord& row) {
    if (spare_undo_records.empty()) return row;
    ImmutableRecord r = std::move(spare_undo_records.back());
    spare_undo_records.pop_back();
    r = row;
    return r;
  }
  // The connection's schemas before the statement (see ConnectionCounters::schema_mark): kept by a
  // write statement whose failure does not end the transaction.
  std::shared_ptr<const void> schema_mark;

 private:
  // Declared here, where its parts were members, so that they still go after the parked cursors
  // and page 1 below.
  std::unique_ptr<RunExtras> extras_;

 public:
  // The parts of a run that most runs never use (see RunExtras): `extras` makes them at their first
  // use; `extras_if_made` answers them when they were made, else null (nothing of them was used).
  RunExtras& extras();
  RunExtras* extras_if_made() { return extras_.get(); }
  const RunExtras* extras_if_made() const { return extras_.get(); }
  // Accumulators whose group ended (AggFinal), cleared and kept by register number for the
  // register's next group; dropped by reset.
  std::vector<std::unique_ptr<AggContext>> spare_accumulators;
  // Row sets by the register number that names them; created by their first add or test.
  LazyMap<uint32_t, RowSet> rowsets;
  // Record queues by the register number that names them, made by their first push; a program
  // has one or two, found by a walk.
  std::vector<std::pair<uint32_t, RecordQueue>> queues;
  // The rowids written (inserted, overwritten or deleted) in the main database's tables whose
  // materialized views follow them incrementally, by the table's root page; a root is followed
  // from its ViewChanges "track" instruction on. Written by Insert and Delete.
  LazyMap<int64_t, std::vector<int64_t>> view_changes;
  // The run's 'now' in Unix milliseconds: read once, at the first date or time function of the run.
  std::optional<int64_t> now_unix_ms;

  // B-tree cursors the last run closed, by slot, kept for the next run's open of the same tree
  // (parked: in no registry, holding no pinned page; see Cursor), and small temporary trees with
  // their cursors, kept for the next run's open of the slot, which empties them.
  std::vector<std::shared_ptr<Cursor>> parked_cursors;
  // The state was reset for another run: the statement is one that runs again, so the normal end
  // parks its cursors. A statement run once (most are prepared, run and dropped) frees them at its
  // end instead of parking cursors nobody opens again.
  bool runs_again = false;

  // Page 1 of the main database's pager `header_pager` (compared, never followed), kept across runs
  // so that Transaction reads the schema cookie in place while the page stays loaded.
  std::shared_ptr<storage::pager::Page> header_page;
  const storage::pager::Pager* header_pager = nullptr;
  // Whether the program frees or clears a tree of the main database (and so needs a page
  // savepoint for its failure inside a transaction): found by the first run that asks, by a walk
  // of the instructions, and kept by the runs after it (the program does not change under the
  // state; a re-prepared statement makes a new state). Unknown (-1), no (0) or yes (1).
  int8_t frees_main_pages = -1;
  // Whether the program moves data alone (changes no schema), found and kept the same way.
  int8_t moves_data_only = -1;

  // Back to a fresh run: registers NULL, PC 0, slots and counters cleared; parameters kept; the
  // state runs again from now on (runs_again). Register buffers of up to kKeptRunBufferBytes stay
  // for the next run (see reset).
  void reset();
  // An empty record for a new record register: one whose buffer an earlier run left (see reset)
  // when there is one.
  ImmutableRecord take_spare_record();
  // The same record with the earlier run's bytes still in it, for a caller that writes it whole
  // (an invalidated record when there is none).
  ImmutableRecord take_spare_record_to_overwrite() {
    if (spare_records_.empty()) return ImmutableRecord();
    ImmutableRecord r = std::move(spare_records_.back());
    spare_records_.pop_back();
    return r;
  }

  // The largest text, blob or record buffer a register keeps from one run to the next, and how
  // many record buffers wait for the next run's records.
  static constexpr size_t kKeptRunBufferBytes = 4096;
  static constexpr size_t kMaxSpareRecords = 8;

 private:
  // The register file, sized once at construction: in the room its maker gave (`registers_in_room_`)
  // or in `heap_registers_`. `registers_` points at the first register either way.
  Register* registers_ = nullptr;
  size_t register_count_ = 0;
  bool registers_in_room_ = false;
  std::vector<Register> heap_registers_;
  std::vector<ImmutableRecord> spare_records_;
  std::vector<std::shared_ptr<Cursor>> cursors_;
  std::vector<Value> parameters_;
};

// The parts of a run state that most runs never fill, in a block of their own made at the first
// use (ProgramState::extras): a short statement's state holds one null pointer for all of them.
struct RunExtras {
  // Registers whose Once has already been passed in this run, by instruction address.
  std::vector<bool> once_seen;
  // The databases in whose MVCC transaction the statement opened a savepoint (released when it
  // ends, rolled back when it fails).
  std::vector<uint32_t> mvcc_savepoints;
  // Sub-program runs, by the address of their Program instruction.
  std::vector<SubprogramRun> subprograms;
  // Hash tables of the run by id (DISTINCT sets); dropped by reset.
  std::vector<std::pair<uint32_t, std::shared_ptr<HashTable>>> hash_tables;
  // Bloom filters of join keys by cursor id; made by FilterAdd, dropped by reset.
  std::vector<std::pair<uint32_t, std::shared_ptr<BloomFilter>>> bloom_filters;
  // The statement's cache of JSON document conversions; made by the first JSON function that runs.
  // Keyed on exact values, so it stays valid across runs.
  std::shared_ptr<json::cache::JsonCacheCell> json_cache;
  // The statement's compiled regexp patterns; made by the first regexp call.
  std::shared_ptr<functions::RegexpCache> regexp_cache;
  // The change-capture setting a capture PRAGMA made ready (none inside: capture off); the
  // connection takes it when the run ends successfully.
  std::optional<std::optional<CaptureDataChangesInfo>> capture_to_install;
};

inline RunExtras& ProgramState::extras() {
  if (!extras_) [[unlikely]] extras_ = std::make_unique<RunExtras>();
  return *extras_;
}

}  // namespace vantu::core
