// Built programs: `PreparedProgram`, the immutable, shared result of `ProgramBuilder::build`, and
// `Program`, a prepared program bound to the connection that runs it, with the step loop.
//
// Invariants:
//   1. A prepared program's jump targets are all resolved offsets inside the program.
//   2. A prepared program never changes after it is built; many statements and sub-program calls
//      may share it.
//   3. `Program::step` runs handlers from the state's PC until a handler reports a row, the end,
//      pending I/O (the PC then still points at that instruction) or an error.
// A prepared program is immutable and shared between threads; a Program and its state are used by
// one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <unordered_set>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/io_result.hpp"
#include "engine/vdbe/insn.hpp"
#include "engine/vdbe/program_state.hpp"
#include "engine/vdbe/sorter/sort_key.hpp"
#include "parser/ast/resolve.hpp"

namespace vantu::core {

namespace storage::pager {
class Pager;
}
using Pager = storage::pager::Pager;
namespace schema {
struct Trigger;
}
// The trigger whose body a sub-program runs.
using Trigger = schema::Trigger;

// A set of database ids (0 = main, 1 = temp, 2.. attached). The ids below 64, which hold every
// database of a connection with fewer than 62 attached, sit in one inline word: a statement's sets
// of read and written databases allocate nothing, and the words for higher ids are a block made by
// the first of them.
class BitSet {
 public:
  BitSet() = default;
  BitSet(const BitSet& o) : first_(o.first_), rest_(o.rest_ ? std::make_unique<std::vector<uint64_t>>(*o.rest_) : nullptr) {}
  BitSet(BitSet&&) noexcept = default;
  BitSet& operator=(const BitSet& o) {
    if (this != &o) *this = BitSet(o);
    return *this;
  }
  BitSet& operator=(BitSet&&) noexcept = default;

  void insert(size_t i) {
    if (i < 64) {
      first_ |= uint64_t{1} << i;
      return;
    }
    const size_t w = i / 64 - 1;
    if (!rest_) rest_ = std::make_unique<std::vector<uint64_t>>();
    if (w >= rest_->size()) rest_->resize(w + 1, 0);
    (*rest_)[w] |= uint64_t{1} << (i % 64);
  }
  bool contains(size_t i) const {
    if (i < 64) return (first_ >> i) & 1;
    const size_t w = i / 64 - 1;
    return rest_ && w < rest_->size() && ((*rest_)[w] >> (i % 64)) & 1;
  }
  bool empty() const {
    if (first_) return false;
    if (rest_)
      for (auto w : *rest_)
        if (w) return false;
    return true;
  }
  // The members in increasing order.
  std::vector<size_t> members() const {
    std::vector<size_t> out;
    const size_t words = (rest_ ? rest_->size() : 0) + 1;
    for (size_t i = 0; i < words * 64; ++i)
      if (contains(i)) out.push_back(i);
    return out;
  }
  void merge(const BitSet& o) {
    first_ |= o.first_;
    if (!o.rest_) return;
    if (!rest_) rest_ = std::make_unique<std::vector<uint64_t>>();
    if (o.rest_->size() > rest_->size()) rest_->resize(o.rest_->size(), 0);
    for (size_t i = 0; i < o.rest_->size(); ++i) (*rest_)[i] |= (*o.rest_)[i];
  }

 private:
  uint64_t first_ = 0;
  // Ids from 64 up, 64 a word; null until the first of them.
  std::unique_ptr<std::vector<uint64_t>> rest_;
};

enum class QueryMode : uint8_t { Normal = 0, Explain = 1, ExplainQueryPlan = 2 };

// One row of a database's schema table, as ParseSchema hands it to the connection.
struct SchemaRow {
  std::string type;
  std::string name;
  std::string tbl_name;
  int64_t root_page = 0;
  std::optional<std::string> sql;
};

// The connection's transaction state on its main database.
enum class TxState : uint8_t { None, Read, PendingUpgrade, Write };

// What the machine's own handlers read and write on the connection running the program: the
// foreign-key switch and deferred counter, auto-commit, the change counts, the transaction state
// and statement counters, and the hooks through which the connection's in-memory schema follows
// the schema instructions. The connection owns one and shares it with its programs; one thread
// at a time.
struct ConnectionCounters;
namespace schema {
struct Sequence;
class Schema;
}
namespace vtab {
class TableInstance;
}
namespace mvcc {
class MvStore;
class CommitStateMachine;
struct PortableCapture;
}
}  // namespace vantu::core
namespace vantu::ext {
struct VTabConnection;
}  // namespace vantu::ext
namespace vantu::core {
// Whether statements other than the one running `state` have begun a transaction and not ended.
bool other_statements_active(const ConnectionCounters& conn, const ProgramState& state);
// Ends the statement savepoints the statement opened in the connection's MVCC transactions (main's
// and the attached databases'): released (its changes join the transaction) or rolled back. Every
// transaction is visited.
void mvcc_end_statement(ConnectionCounters& conn, ProgramState& state, bool rollback);
// The store that drives database `db` of the connection (main or attached), null when none does.
std::shared_ptr<mvcc::MvStore> mvcc_store_for(const ConnectionCounters& conn, uint32_t db);
// The connection's MVCC transaction on database `db`, with its mode; none when it runs none there.
std::optional<std::pair<uint64_t, TransactionMode>> mvcc_tx_for(const ConnectionCounters& conn, uint32_t db);

struct ConnectionCounters {
  bool foreign_keys_enabled = false;
  bool autocommit = true;
  int64_t deferred_fk_violations = 0;
  int64_t last_change = 0;
  int64_t total_changes = 0;
  int64_t last_insert_rowid = 0;
  // The change-capture id of the open transaction; -1 when none was taken (conn_txn_id).
  int64_t capture_txn_id = -1;
  // The triggers whose sub-programs are running, outermost first (pushed and popped by Program).
  std::vector<std::shared_ptr<const Trigger>> executing_triggers;

  TxState tx_state = TxState::None;
  // The schema changed in the open write transaction.
  bool schema_did_change = false;
  // An unfinished write statement was abandoned inside the explicit transaction: COMMIT is refused.
  bool rollback_only = false;
  // Statements that have begun a transaction and not been reset since; statements stepping.
  int64_t n_active_statements = 0;
  int64_t n_running_statements = 0;
  // Set by another thread's interrupt request; the next step of a statement stops with Interrupt.
  std::atomic<bool> interrupt_requested{false};
  // Commit settings.
  uint8_t wal_auto_actions = 0;
  uint8_t sync_mode = 2;  // wal::SyncMode: 0 off, 1 normal, 2 full
  // Named savepoints of the explicit transaction, innermost last, each with the length of
  // `savepoint_undo` when it was opened.
  std::vector<std::string> savepoints;
  std::vector<size_t> savepoint_marks;
  // The deferred foreign-key violation count when each savepoint opened (ROLLBACK TO restores it).
  // Kept by the savepoint instruction alone, which resizes it to the savepoints it knows.
  std::vector<int64_t> savepoint_deferred_fk;
  // The outermost savepoint began the transaction (a SAVEPOINT in auto-commit mode).
  bool savepoint_began_txn = false;
  // While savepoints are open: the undo logs of the transaction's finished statements, oldest
  // first (ROLLBACK TO takes back those after its savepoint's mark), and whether every change
  // since the first savepoint could be recorded (all databases; those other than main). The main
  // database's pager also keeps page images for the savepoints once its write transaction holds
  // them, and ROLLBACK TO restores main from those.
  std::vector<UndoEntry> savepoint_undo;
  bool savepoint_undo_complete = true;
  bool savepoint_undo_other_complete = true;
  // The explicit transaction is thrown away whole if any of its statements fails (a database being
  // built from scratch, as VACUUM's copy): its statements keep no undo log and no page images, and
  // a failed one leaves the transaction able only to roll back. Named savepoints still keep theirs.
  bool whole_transaction_undo = false;

  // MVCC journal mode. `mv_store` answers the main database's multi-version store (null when the
  // database is not in MVCC mode, or on the connection that bootstraps the store); `mv_tx` is the
  // MVCC transaction the connection runs on the main database, with the mode it began in.
  // `mvcc_meta_root` answers the root page of the MVCC metadata table (0: none yet), which the
  // automatic checkpoint after a commit writes. `journal_mode` switches database `db` to the named
  // mode and answers the mode in force afterwards.
  std::function<std::shared_ptr<mvcc::MvStore>()> mv_store;
  // False while the main database has no store (mv_store then answers null without being called);
  // none: ask mv_store.
  std::shared_ptr<const std::atomic<bool>> mv_store_present;
  std::optional<std::pair<uint64_t, TransactionMode>> mv_tx;
  // The commit of `mv_tx` while it waits for I/O.
  std::shared_ptr<mvcc::CommitStateMachine> mv_commit;
  std::function<int64_t(uint32_t db)> mvcc_meta_root;
  // Attached databases in MVCC mode. `attached_mv_store` answers the store of attached database
  // `db` (null when it is not attached or not in MVCC mode; empty hook: none). `attached_mv_txs`
  // holds the MVCC transaction the connection runs on each of them, with the mode it began in;
  // such a database is also in `other_txs` (whether the transaction writes there) and its pager
  // holds a read transaction while the MVCC transaction runs. `attached_mv_commits`: the commit of
  // an attached MVCC transaction while it waits for I/O.
  std::function<std::shared_ptr<mvcc::MvStore>(uint32_t db)> attached_mv_store;
  std::map<uint32_t, std::pair<uint64_t, TransactionMode>> attached_mv_txs;
  std::map<uint32_t, std::shared_ptr<mvcc::CommitStateMachine>> attached_mv_commits;
  // Set on a connection that captures portable logical changes: what its next commit needs for them.
  std::function<std::shared_ptr<mvcc::PortableCapture>()> portable_capture;
  std::function<Result<std::string>(uint32_t db, std::optional<std::string_view> mode)> journal_mode;

  // Schema hooks filled by the connection; an empty hook means the connection keeps no in-memory
  // schema for that object kind, and the instruction only does its storage part.
  // ParseSchema: the rows of the schema table of `db` (all of them; the connection applies the
  // WHERE text itself).
  std::function<Result<void>(uint32_t db, const std::optional<std::string>& where, std::vector<SchemaRow> rows)>
      parse_schema;
  // The connection's schemas as a write statement finds them, opaque here, and their return when
  // the statement fails and its changes are taken back while the transaction goes on.
  std::function<std::shared_ptr<const void>()> schema_mark;
  std::function<void(const std::shared_ptr<const void>& mark)> schema_restore;
  // DropTable, DropView, DropTrigger: the object's name; DropIndex: the index.
  std::function<Result<void>(uint32_t db, std::string_view kind, std::string_view name)> drop_object;
  // AddType: the CREATE TYPE or CREATE DOMAIN text of a definition to register.
  std::function<Result<void>(uint32_t db, std::string_view sql)> add_type;
  std::function<Result<void>(uint32_t db, const std::shared_ptr<const schema::Index>& index)> drop_index;
  // Destroy in full auto-vacuum moved root page `from` to `to`: the schema row naming `from` must
  // now name `to`.
  std::function<Result<void>(uint32_t db, uint32_t from, uint32_t to)> root_moved;
  // VCreate: module `module` makes the virtual table `name` with the module arguments; the
  // connection keeps it for the schema row that follows. VDestroy: the module releases the
  // table's data and the table leaves the schema.
  std::function<Result<void>(std::string_view module, std::string_view name, std::span<const Value> args)>
      create_virtual_table;
  std::function<Result<void>(uint32_t db, std::string_view name)> destroy_virtual_table;
  // The virtual tables whose module began a transaction (VBegin) in the open transaction, each
  // once; told how the transaction ends, before the databases commit or as they roll back.
  // Each with the savepoint serial (below) current when it joined and at its latest write, which
  // tell ROLLBACK TO whether the table changed since a savepoint.
  struct VtabTransaction {
    std::shared_ptr<vtab::TableInstance> table;
    uint64_t joined_at = 0;
    uint64_t written_at = 0;
  };
  std::vector<VtabTransaction> vtab_transactions;
  // Every SAVEPOINT takes the next serial (never reused); `savepoint_serials` holds those of the
  // open savepoints, innermost last, kept by the savepoint instruction alone.
  uint64_t savepoint_serial = 0;
  std::vector<uint64_t> savepoint_serials;
  // VOpen: the handle through which an extension table's cursor runs SQL on this connection.
  std::function<std::shared_ptr<const ext::VTabConnection>()> vtab_connection;
  // load_extension(path): loads a shared library into the connection (refused unless allowed).
  std::function<Result<void>(std::string_view path)> load_extension;

  // Materialized views kept from recorded row changes. `recorded_roots`: the main database's
  // tables (root pages) whose row changes Insert and Delete record (ViewChanges mode 3 adds one);
  // `recorded_changes`: what they recorded since the statement began, each the row image a write
  // removed (weight -1) or wrote (+1). `merge_recorded_changes` (ViewChanges mode 4) brings the
  // views up to date with them inside the running transaction, answering pending I/O until it is
  // done, then empties the record; `discard_recorded_changes` empties it (and any merge in
  // progress) when the statement fails. `populate_view` (PopulateMaterializedViews) fills a new
  // view from its tables. Empty hooks: the connection keeps no such views.
  struct RecordedRowChange {
    int64_t root = 0;
    int64_t rowid = 0;
    ImmutableRecord record;
    int64_t weight = 0;
  };
  std::unordered_set<int64_t> recorded_roots;
  std::vector<RecordedRowChange> recorded_changes;
  std::function<Result<IOResult<void>>()> merge_recorded_changes;
  std::function<void()> discard_recorded_changes;
  std::function<Result<IOResult<void>>(std::string_view view)> populate_view;

  // Sequences. The connection's current value of each sequence it advanced, by the sequence's
  // lower-cased name without a database qualifier; never stored in a file.
  std::map<std::string, int64_t> sequence_currvals;
  // The definition of a sequence: in database `db` by its bare name, or (no `db`) by a name that
  // may carry a database qualifier ("main.s"). An unknown database or sequence is an error.
  std::function<Result<std::shared_ptr<const schema::Sequence>>(std::optional<uint32_t> db, std::string_view name)>
      find_sequence;
  // The index of the database named `name` (main, temp or an attached alias); the connection's
  // "no such database" error for any other name.
  std::function<Result<uint32_t>(std::string_view name)> database_index;
  // The column names, in declaration order, of a table of the main schema (table_columns_json_array);
  // an unknown table is none.
  std::function<std::optional<std::vector<std::string>>(std::string_view table)> table_column_names;
  // AddSequence: registers a new sequence's definition in the connection's schema of `db`.
  std::function<Result<void>(uint32_t db, const schema::Sequence& sequence)> add_sequence;

  // Databases other than main (1 temp, 2 and up attached), filled by the connection; empty hooks
  // mean the connection has none.
  // The connection's pager of database `db` (the temporary database is made on first use); an
  // error for an index that names no database.
  std::function<Result<std::shared_ptr<storage::pager::Pager>>(uint32_t db)> database_pager;
  // Whether database `db` refuses writes (attached read-only).
  std::function<bool(uint32_t db)> database_read_only;
  // The transaction on database `db` ended: committed, or rolled back (its schema edits go).
  std::function<void(uint32_t db, bool committed)> database_txn_ended;
  // ATTACH and DETACH, run by the attach and detach functions.
  std::function<Result<void>(std::string_view path, std::string_view alias)> attach;
  std::function<Result<void>(std::string_view alias)> detach;
  // The databases other than main the open transaction holds, each with whether it writes there.
  std::map<uint32_t, bool> other_txs;

  // VACUUM of database `schema` (as written in the statement): rebuilt in place when `into` is
  // none, else its compacted copy written to the new file `into`. Runs the whole rebuild before it
  // returns; empty when the connection cannot vacuum.
  std::function<Result<void>(std::string_view schema, const std::optional<std::string>& into)> vacuum;

  // Sorting settings: the cache size (negative: KiB) that sets a sorter's memory budget, the
  // temp-store setting (0 default, 1 file, 2 memory), and the comparator of a custom collation
  // (none: no custom collation is known, "no such collation sequence: NAME").
  int32_t cache_size = -2000;
  uint8_t temp_store = 0;
  std::function<Result<SortComparator>(CollationSeq)> collation_comparator;
  // Index methods: runs one statement to its end inside the running transaction (blocking); the
  // current schema and the name of a database; whether the database runs in MVCC mode.
  std::function<Result<void>(std::string_view sql)> run_nested_sql;
  // Set while a statement that run_nested_sql runs for an index method is compiled: it may name the
  // engine's reserved objects (a method's storage tables).
  bool compiling_internal_statement = false;
  std::function<std::shared_ptr<const schema::Schema>(size_t db)> database_schema;
  std::function<std::optional<std::string>(size_t db)> database_name;
  std::function<bool()> mvcc_mode;
  // Change capture (InitCdcVersion): makes sure the capture table of the setting the PRAGMA value
  // names and the version table exist (inside the running transaction) and returns that setting
  // with its recorded format version, none for off; `install_capture` makes a setting the
  // connection's own.
  std::function<Result<std::optional<CaptureDataChangesInfo>>(std::string_view value, uint32_t version)>
      prepare_capture;
  std::function<void(std::optional<CaptureDataChangesInfo>)> install_capture;
};

// The declared kind of each cursor id, as the running program needs it.
struct CursorDesc {
  enum class Kind : uint8_t { BTreeTable, BTreeIndex, Pseudo, Sorter, VirtualTable, MaterializedView, IndexMethod };
  Kind kind = Kind::BTreeTable;
  // The key order of an index cursor (also of an ephemeral index).
  std::shared_ptr<const IndexInfo> index_info;
  // A virtual-table cursor's table (a schema::VirtualTable).
  std::shared_ptr<const void> other;
};

// The parameters of a statement: positional indexes and names.
class Parameters {
 public:
  void push_index(uint32_t index) {
    list_.push_back({std::nullopt, index});
    if (index >= next_index_) next_index_ = index + 1;
  }
  void push_named_at(std::string name, uint32_t index) {
    list_.push_back({std::move(name), index});
    if (index >= next_index_) next_index_ = index + 1;
  }
  bool is_indexed(uint32_t n) const {
    for (auto& p : list_)
      if (p.index == n) return true;
    return false;
  }
  // The 1-based index of a named parameter.
  std::optional<uint32_t> index_of(std::string_view name) const {
    for (auto& p : list_)
      if (p.name && *p.name == name) return p.index;
    return std::nullopt;
  }
  uint32_t next_index() const { return next_index_; }
  // Number of parameters: the highest index used.
  uint32_t count() const { return next_index_ - 1; }

 private:
  struct Param {
    std::optional<std::string> name;
    uint32_t index;
  };
  std::vector<Param> list_;
  uint32_t next_index_ = 1;
};

// The result columns a program presents.
struct ResultColumn {
  std::string name;
  std::optional<std::string> decltype_;
};

// A list of a built program that never changes length once built (its instructions, its result
// columns, its text). Its items live either in `owned` (a program built by value) or in room of the
// program's own block (a program made by build_program: one allocation holds the program and its
// lists), placed there by `place`; a copy or a move of a placed list holds its items in `owned`.
// Reads go through data() and size() alone, whichever holds them.
template <class T>
class ProgramList {
 public:
  ProgramList() = default;
  ProgramList(std::vector<T> items) : owned_(std::move(items)) { point_at_owned(); }  // NOLINT: implicit
  ProgramList(const ProgramList& o) : owned_(o.begin(), o.end()) { point_at_owned(); }
  ProgramList(ProgramList&& o) noexcept { take(std::move(o)); }
  ProgramList& operator=(const ProgramList& o) {
    if (this != &o) *this = ProgramList(o);
    return *this;
  }
  ProgramList& operator=(ProgramList&& o) noexcept {
    if (this != &o) {
      drop();
      take(std::move(o));
    }
    return *this;
  }
  ~ProgramList() { drop(); }

  // Moves `items` into `room`, raw memory for items.size() items that outlives this list, and views
  // them there; `items` is left with its moved-from items.
  void place(T* room, std::span<T> items) {
    if (holds_any()) [[unlikely]] drop_held();
    std::uninitialized_move(items.begin(), items.end(), room);
    data_ = room;
    size_ = items.size();
    placed_ = true;
  }
  // Views `n` items already made in `room` (as place leaves them), which the list now destroys.
  void adopt_placed(T* room, size_t n) {
    if (holds_any()) [[unlikely]] drop_held();
    data_ = room;
    size_ = n;
    placed_ = true;
  }
  // The list the items live in when they are not placed (none when they are).
  std::vector<T>* owned() { return placed_ ? nullptr : &owned_; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& at(size_t i) const {
    VANTU_ASSERT(i < size_, "list index {} out of range of {}", i, size_);
    return data_[i];
  }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }

 private:
  void point_at_owned() {
    data_ = owned_.data();
    size_ = owned_.size();
  }
  void take(ProgramList&& o) {
    if (o.placed_) owned_.assign(std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
    else owned_ = std::move(o.owned_);
    point_at_owned();
    o.drop();
  }
  // Whether the list holds items or owned room (a new list, the one a program just made gets, holds
  // neither: placing into it has nothing to destroy first).
  bool holds_any() const { return data_ != nullptr || owned_.capacity() != 0; }
  // drop() out of line, for the lists placed into again: the placing code stays short.
  [[gnu::noinline]] void drop_held() { drop(); }
  // Destroys placed items (their room is the block's) and empties the list.
  void drop() {
    if (placed_) std::destroy_n(data_, size_);
    placed_ = false;
    owned_.clear();
    data_ = nullptr;
    size_ = 0;
  }

  std::vector<T> owned_;
  T* data_ = nullptr;
  size_t size_ = 0;
  bool placed_ = false;
};

// A built program's SQL text, held as ProgramList holds its items: in `owned`, or placed in room of
// the program's own block.
class ProgramText {
 public:
  ProgramText() = default;
  ProgramText(std::string text) : owned_(std::move(text)), view_(owned_) {}  // NOLINT: implicit
  ProgramText(const ProgramText& o) : owned_(o.view_), view_(owned_) {}
  ProgramText(ProgramText&& o) noexcept : owned_(o.placed_ ? std::string(o.view_) : std::move(o.owned_)), view_(owned_) {
    o.owned_.clear();
    o.view_ = {};
    o.placed_ = false;
  }
  ProgramText& operator=(const ProgramText& o) {
    if (this != &o) *this = ProgramText(o);
    return *this;
  }
  ProgramText& operator=(ProgramText&& o) noexcept {
    if (this != &o) {
      owned_ = o.placed_ ? std::string(o.view_) : std::move(o.owned_);
      view_ = owned_;
      placed_ = false;
      o.owned_.clear();
      o.view_ = {};
      o.placed_ = false;
    }
    return *this;
  }

  // Copies `text` into `room` (text.size() bytes that outlive this object) and views it there.
  void place(char* room, std::string_view text) {
    if (!text.empty()) std::memcpy(room, text.data(), text.size());
    owned_.clear();
    view_ = std::string_view(room, text.size());
    placed_ = true;
  }

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: implicit, read as the text itself
  bool operator==(std::string_view o) const { return view_ == o; }

 private:
  std::string owned_;
  std::string_view view_;
  bool placed_ = false;
};

class PreparedProgram {
 public:
  PreparedProgram() = default;
  PreparedProgram(const PreparedProgram&) = default;
  PreparedProgram(PreparedProgram&&) = default;
  PreparedProgram& operator=(const PreparedProgram&) = default;
  PreparedProgram& operator=(PreparedProgram&&) = default;
  // Keeps the instruction list's room for the next program built on this thread (keep_spare_insn_list).
  ~PreparedProgram();

  ProgramList<Insn> insns;
  // EXPLAIN comments by instruction address (empty = none); recorded in the EXPLAIN modes only.
  std::vector<std::string> comments;
  size_t max_registers = 0;
  size_t cursor_count = 0;
  std::vector<CursorDesc> cursor_ref;
  ProgramList<ResultColumn> result_columns;
  Parameters parameters;
  QueryMode query_mode = QueryMode::Normal;
  TransactionMode tx_mode = TransactionMode::None;
  BitSet write_databases;
  BitSet read_databases;
  std::shared_ptr<const Trigger> trigger;
  bool is_subprogram = false;
  bool change_cnt_on = false;
  ProgramText sql;
  parser::ast::ResolveType resolve_type = parser::ast::ResolveType::Abort;
  // A failing write must take back only its own changes (a statement undo log when other work
  // shares the transaction). Set by the build, never changed after.
  bool needs_stmt_subtransactions = false;
  // The connection's settings generation the program was built under.
  uint64_t config_generation = 0;

  // Room in the program's own block (build_program's) for the run state of the first statement that
  // claims it: none in a program built by value or copied, and none once claimed. The claim holds
  // while the block lives. Right after the state's room comes room for `state_room_registers()`
  // registers (state_room_registers_at), for a state with no more registers than that.
  void* claim_state_room() const {
    if (!state_room_.room || state_room_.taken.exchange(true, std::memory_order_acq_rel)) return nullptr;
    return state_room_.room;
  }
  size_t state_room_registers() const { return state_room_.registers; }
  static Register* state_room_registers_at(void* room) {
    return reinterpret_cast<Register*>(static_cast<std::byte*>(room) + sizeof(ProgramState));
  }
  // The room holds a state and `registers` registers after it.
  static constexpr size_t state_room_size(size_t registers) { return sizeof(ProgramState) + registers * sizeof(Register); }
  void set_state_room(void* room, size_t registers) {
    state_room_.room = room;
    state_room_.registers = static_cast<uint32_t>(registers);
  }

 private:
  static_assert(sizeof(ProgramState) % alignof(Register) == 0);
  struct StateRoom {
    void* room = nullptr;
    uint32_t registers = 0;
    mutable std::atomic<bool> taken{false};
    StateRoom() = default;
    // A copy is another program, without room of its own.
    StateRoom(const StateRoom&) noexcept {}
    StateRoom& operator=(const StateRoom&) noexcept {
      room = nullptr;
      registers = 0;
      return *this;
    }
  };
  StateRoom state_room_;
};

// Instruction lists kept per thread between programs built by value (ProgramBuilder::build, as
// sub-programs are; a statement's program holds its instructions in its own block): a destroyed
// program's list, emptied with its room kept, becomes the list of a program built next on the same
// thread, so that building a short one allocates no instruction list. `take_spare_insn_list` answers an empty list (with
// room when one was kept); `keep_spare_insn_list` empties `list` and keeps its room when a slot is
// free and the list is not too large, else frees it. Each thread has its own lists: no locking.
std::vector<Insn> take_spare_insn_list();
void keep_spare_insn_list(std::vector<Insn>& list);

enum class StepResult : uint8_t { Done = 0, IO = 1, Row = 2, Interrupt = 3, Busy = 4 };

// Handlers by discriminant. The machine's own table is default_dispatch_table(); a caller that
// runs programs with other handlers (an expression executor, a test double) passes its own copy.
struct DispatchTable;
const DispatchTable& default_dispatch_table();

class Program {
 public:
  Program() = default;
  Program(std::shared_ptr<const PreparedProgram> prepared, std::shared_ptr<ConnectionCounters> connection)
      : prepared_(std::move(prepared)), connection_(std::move(connection)) {}

  const PreparedProgram& prepared() const { return *prepared_; }
  const std::shared_ptr<const PreparedProgram>& prepared_ptr() const { return prepared_; }
  const ProgramList<Insn>& insns() const { return prepared_->insns; }
  ConnectionCounters& connection() const { return *connection_; }
  const std::shared_ptr<ConnectionCounters>& connection_ptr() const { return connection_; }

  // Runs instructions from `state.pc` until a row, the end, pending I/O (its completion goes to
  // `pending`) or an error.
  Result<StepResult> step(ProgramState& state, const std::shared_ptr<Pager>& pager, IOCompletions* pending) const;

  // The handler table this program runs with (sub-programs inherit it).
  const DispatchTable& dispatch() const { return *dispatch_; }
  void set_dispatch(const DispatchTable& table) { dispatch_ = &table; }

  // Ends an auto-commit transaction at a successful halt (or rolls it back with `rollback`).
  Result<IOResult<void>> commit_txn(ProgramState& state, const std::shared_ptr<Pager>& pager, bool rollback) const;

  // The end of a failed run: closes the cursors and rolls back what the statement did. In
  // auto-commit mode the whole transaction goes; inside an explicit transaction the statement's
  // own writes are undone from its undo log, and the transaction stays open. A failure resolved
  // as FAIL keeps the rows written before it (and commits them in auto-commit mode); one resolved
  // as ROLLBACK ends an explicit transaction too. Sets the connection's last change count.
  void abort(ProgramState& state, const std::shared_ptr<Pager>& pager, const NerthError& error) const;

  // Takes back `entries` newest first, waiting for the I/O; false when one could not be taken back.
  static bool undo_changes(const std::shared_ptr<Pager>& pager, std::span<const UndoEntry> entries);

  // The declared kind of a cursor id; a missing description is fatal.
  const CursorDesc& cursor_desc(CursorID id) const;

 private:
  std::shared_ptr<const PreparedProgram> prepared_;
  std::shared_ptr<ConnectionCounters> connection_;
  const DispatchTable* dispatch_ = &default_dispatch_table();
};

}  // namespace vantu::core
