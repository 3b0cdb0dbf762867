// ProgramBuilder: what the compiler emits into. It hands out registers, labels and cursor ids,
// collects instructions, EXPLAIN comments and EXPLAIN QUERY PLAN nodes, records the databases the
// program reads and writes, and builds the finished `PreparedProgram`.
//
// Program layout made by prologue() and epilogue():
//   0      Init -> init label
//   1..    statement body
//          Halt
//   init:  Transaction per database (read and written sets, when the mode is not None)
//          hoisted constant instructions (run once, before the body)
//          Goto -> body start
// Nested emissions (nesting depth > 0) add no Init, Halt or Transaction.
//
// Invariants:
//   1. Registers are handed out from 1 upwards, never given back; one allocation is consecutive.
//   2. A label is bound at most once; every label used by an instruction is bound before build().
//   3. Hoisted constant instructions keep their relative order; jumps from the body to an address
//      whose instruction was hoisted go to the next instruction that stayed, and jumps from hoisted
//      code go to the next hoisted instruction (or past the constant section), so branching
//      constant code moves as a whole.
// Owned by one compilation; not shared between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/vdbe/insn.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

// Result-column lists kept per thread between programs, as the instruction lists are
// (take_spare_insn_list): a destroyed program's list, or the builder's own once its columns went
// into a program's block, emptied with its room kept, becomes the list of the next builder made on
// the same thread. Defined beside the instruction lists (program.cpp).
std::vector<ResultColumn> take_spare_result_column_list();
void keep_spare_result_column_list(std::vector<ResultColumn>& list);

namespace schema {
class TypeDef;
}  // namespace schema

using TableInternalId = uint32_t;

// The declared kind of a cursor id.
struct CursorType {
  enum class Kind : uint8_t { BTreeTable, BTreeIndex, Pseudo, Sorter, VirtualTable, MaterializedView, IndexMethod };
  Kind kind = Kind::BTreeTable;
  std::shared_ptr<const schema::BTreeTable> table;  // BTreeTable, MaterializedView
  std::shared_ptr<const schema::Index> index;       // BTreeIndex
  // BTreeIndex: the key order; derived from `index` when not given.
  std::shared_ptr<const IndexInfo> index_info;
  size_t pseudo_columns = 0;                        // Pseudo
  std::shared_ptr<const void> other;                // virtual table, view or index-method attachment

  static CursorType BTreeTable(std::shared_ptr<const schema::BTreeTable> t) {
    CursorType c;
    c.table = std::move(t);
    return c;
  }
  // An index whose attachment is not a plain B-tree gets an index-method cursor.
  static CursorType BTreeIndex(std::shared_ptr<const schema::Index> i);
  // An index cursor known by its key order only (temporary indexes, the machine's own programs).
  static CursorType BTreeIndexInfo(std::shared_ptr<const IndexInfo> info) {
    CursorType c;
    c.kind = Kind::BTreeIndex;
    c.index_info = std::move(info);
    return c;
  }
  static CursorType Pseudo(size_t columns) {
    CursorType c;
    c.kind = Kind::Pseudo;
    c.pseudo_columns = columns;
    return c;
  }
  static CursorType Sorter() {
    CursorType c;
    c.kind = Kind::Sorter;
    return c;
  }
};

// The key under which the compiler finds a cursor again: a table reference, optionally one of its
// indexes, and whether it is the build side of a hash join.
struct CursorKey {
  TableInternalId table_reference_id = 0;
  std::shared_ptr<const schema::Index> index{};
  bool is_build = false;

  static CursorKey table(TableInternalId id) { return {id, nullptr, false}; }
  static CursorKey index_of(TableInternalId id, std::shared_ptr<const schema::Index> i) { return {id, std::move(i), false}; }
  // Equal table reference and build flag, and either no index on both sides or the same index.
  friend bool operator==(const CursorKey& a, const CursorKey& b) {
    return a.table_reference_id == b.table_reference_id && a.is_build == b.is_build &&
           (a.index == nullptr) == (b.index == nullptr) && (a.index == nullptr || a.index == b.index);
  }
  std::string debug_string() const;
};

class ProgramBuilder {
 public:
  struct Options {
    QueryMode query_mode = QueryMode::Normal;
    size_t cursor_capacity = 1;
    size_t insn_capacity = 32;
    size_t label_capacity = 2;
    std::shared_ptr<const Trigger> trigger{};
    bool is_subprogram = false;
  };
  explicit ProgramBuilder(Options options);
  ProgramBuilder() : ProgramBuilder(Options{}) {}

  QueryMode query_mode() const { return query_mode_; }
  bool is_subprogram() const { return is_subprogram_; }

  // ---- Registers ----
  uint32_t alloc_register() { return alloc_registers(1); }
  uint32_t alloc_registers(uint32_t n) {
    uint32_t first = next_free_register_;
    next_free_register_ += n;
    return first;
  }
  // Allocates n registers and emits Null over them; returns the first.
  uint32_t alloc_registers_and_init_w_null(uint32_t n);
  uint32_t next_free_register() const { return next_free_register_; }
  // Reserves registers up to (not including) `reg`.
  void advance_next_free_register(uint32_t reg) {
    if (reg > next_free_register_) next_free_register_ = reg;
  }

  // ---- Instructions ----
  void emit_insn(Insn insn);
  // The same for an operand struct: the instruction is built in place at the end of the list, so
  // no Insn is moved or destroyed on the way (emitting is a large part of compiling a short
  // statement). One body per operand struct, called rather than inlined at each of the many
  // emitting sites.
  template <class T>
    requires requires { T::opcode; }
  [[gnu::noinline]] void emit_insn(T payload) {
    note_insn_of<T::opcode>(true);
    insns_.emplace_back(std::move(payload));
  }
  // Emits MakeRecord; a register range beyond its 16-bit operands fails with "statement too complex".
  Result<void> emit_make_record(uint32_t start_reg, uint32_t count, uint32_t dest_reg,
                                std::optional<std::string> index_name = std::nullopt,
                                std::optional<std::string> affinity_str = std::nullopt);
  // Emits an instruction that never falls inside a hoisted constant span.
  void emit_no_constant_insn(Insn insn);
  template <class T>
    requires requires { T::opcode; }
  [[gnu::noinline]] void emit_no_constant_insn(T payload) {
    note_insn_of<T::opcode>(false);
    insns_.emplace_back(std::move(payload));
  }
  // The address the next instruction gets.
  uint32_t insn_count() const { return static_cast<uint32_t>(insns_.size()); }
  BranchOffset offset() const { return BranchOffset::Offset(insn_count()); }
  const std::vector<Insn>& insns() const { return insns_; }
  Insn& insn_at(uint32_t addr) { return insns_.at(addr); }

  // ---- Labels ----
  BranchOffset allocate_label();
  // Binds the label to the address of the next instruction emitted; binding twice is fatal.
  void preassign_label_to_next_insn(BranchOffset label);
  void resolve_label(BranchOffset label, uint32_t addr);
  // Gives the unbound label `to` the resolution of the bound label `from`.
  void alias_label(BranchOffset from, BranchOffset to);
  bool is_label_resolved(BranchOffset label) const;

  // ---- Constant hoisting ----
  // Opens a span; instructions emitted until it is closed run once, before the body.
  size_t constant_span_start();
  // Closes a span at the current instruction count minus one, when still open.
  void constant_span_end(size_t span);
  void constant_span_end_all();
  bool constant_span_is_open() const;
  size_t constant_spans_len() const { return constant_spans_.size(); }
  void truncate_constant_spans(size_t len) {
    if (len < constant_spans_.size()) constant_spans_.resize(len);
    first_open_span_ = std::min(first_open_span_, constant_spans_.size());
  }
  // Hoists the last emitted instruction (unless a constant span is open, which hoists it anyway).
  void mark_last_insn_constant();
  // While positive, the code being compiled writes a target on several paths: constants are
  // computed where they stand, every time.
  void enter_no_constant_opt() { ++no_constant_opt_depth_; }
  void leave_no_constant_opt() { --no_constant_opt_depth_; }
  bool constant_opt_off() const { return no_constant_opt_depth_ > 0; }
  // The register written on several paths by the code being compiled (a CASE result, say), if
  // any: nothing hoisted may write it. Returns the one it replaces.
  std::optional<uint32_t> set_shared_target(std::optional<uint32_t> reg) { return std::exchange(shared_target_, reg); }
  bool is_shared_target(uint32_t reg) const { return shared_target_ == reg; }

  // ---- EXPLAIN ----
  // Attaches a comment to the next instruction emitted (EXPLAIN modes only).
  void add_comment(std::string text);
  // Attaches a comment to the instruction at `addr` (EXPLAIN modes only).
  void add_comment_at(uint32_t addr, std::string text);
  // EXPLAIN QUERY PLAN: emits Explain {its own index, current parent, detail}; with `push` the new
  // node becomes the current parent. Nothing in the other modes.
  void emit_explain(std::string detail, bool push);
  void pop_current_parent_explain();
  std::optional<uint32_t> current_parent_explain() const { return current_parent_explain_idx_; }

  // ---- Column reads ----
  // Column (cursor, position) into dest with `default_value` for a shorter record; none while the
  // no-default-on-next-read flag is set (the flag is then cleared).
  void emit_column(CursorID cursor, uint32_t position, uint32_t dest, std::optional<Value> default_value);
  // Converts one register holding a computed column value by the column's affinity.
  void emit_column_affinity(uint32_t reg, Affinity affinity);
  void emit_column_has_field(CursorID cursor, uint32_t column, BranchOffset label);

  // Capacity hints; no other effect.
  void extend(size_t insns, size_t cursors, size_t labels) {
    insns_.reserve(insns_.size() + insns);
    insn_marks_.reserve(insn_marks_.size() + insns);
    cursor_ref_.reserve(cursor_ref_.size() + cursors);
    labels_.reserve(labels_.size() + labels);
  }

  // ---- Cursors ----
  CursorID _alloc_cursor_id(std::optional<CursorKey> key, CursorType type);
  // A key already registered is fatal ("duplicate cursor key").
  CursorID alloc_cursor_id_keyed(CursorKey key, CursorType type);
  CursorID alloc_cursor_id_keyed_if_not_exists(CursorKey key, CursorType type);
  CursorID alloc_cursor_id(CursorType type) { return _alloc_cursor_id(std::nullopt, std::move(type)); }
  // The id registered under an equal key; absent is fatal ("Cursor not found: ...").
  CursorID resolve_cursor_id(const CursorKey& key) const;
  std::optional<CursorID> resolve_cursor_id_safe(const CursorKey& key) const;
  const CursorType& cursor_type(CursorID id) const;
  // The index an index cursor reads (null for other cursors).
  std::shared_ptr<const schema::Index> resolve_index_for_cursor_id(CursorID id) const { return cursor_type(id).index; }
  // Any cursor registered for an index of the table; the unchecked form is fatal when there is none.
  std::optional<CursorID> resolve_any_index_cursor_id_for_table_safe(TableInternalId table) const;
  CursorID resolve_any_index_cursor_id_for_table(TableInternalId table) const;
  size_t cursor_count() const { return cursor_ref_.size(); }

  // ---- Transactions ----
  TransactionMode transaction_mode() const { return tx_mode_; }
  // Raises the mode to at least Read, adds the database to the read set and records its cookie.
  void begin_read_on_database(uint32_t db, uint64_t schema_cookie);
  // Mode Write, the database in the written set, its cookie recorded.
  void begin_write_on_database(uint32_t db, uint64_t schema_cookie);
  void set_transaction_mode(TransactionMode mode) { tx_mode_ = mode; }
  const BitSet& write_databases() const { return write_databases_; }
  const BitSet& read_databases() const { return read_databases_; }

  // ---- Layout ----
  void prologue();
  void epilogue();
  // Rewind (cursor -> end), body, Next (cursor -> body start), end label.
  void cursor_loop(CursorID cursor, const std::function<void(ProgramBuilder&)>& body);
  uint32_t nesting_depth = 0;
  bool rollback = false;  // the closing Halt then says "rollback"

  // ---- Ids ----
  TableInternalId next_table_internal_id() { return table_id_counter_++; }
  uint32_t next_cte_id() { return cte_id_counter_++; }
  uint32_t next_eqp_subquery() { return ++eqp_subquery_counter_; }

  // ---- Results and parameters ----
  void add_result_column(std::string name, std::optional<std::string> decltype_ = std::nullopt) {
    result_columns_.push_back({std::move(name), std::move(decltype_)});
  }
  void add_pragma_result_column(std::string name) { add_result_column(std::move(name)); }
  // A nested emission (a subquery) sets the statement's result-column list aside while it runs
  // and puts it back afterwards, dropping the names the nested program added.
  std::vector<ResultColumn> take_result_columns() { return std::exchange(result_columns_, {}); }
  void restore_result_columns(std::vector<ResultColumn> cols) { result_columns_ = std::move(cols); }
  // A SELECT compiled as the row source of another statement leaves no result columns behind.
  size_t result_column_count() const { return result_columns_.size(); }
  void truncate_result_columns(size_t n) {
    if (n < result_columns_.size()) result_columns_.resize(n);
  }
  Parameters& parameters() { return parameters_; }
  std::optional<uint32_t> result_columns_start_reg;
  template <class Fn>
  auto with_scoped_result_cols_start(Fn&& fn) {
    auto saved = result_columns_start_reg;
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      result_columns_start_reg = saved;
    } else {
      auto r = fn();
      result_columns_start_reg = saved;
      return r;
    }
  }

  // ---- Compiler bookkeeping ----
  bool mvcc = false;  // the database has a multi-version store
  std::optional<parser::ast::ResolveType> trigger_conflict_override;
  // CTE names (lower case) whose bodies are being planned.
  std::vector<std::string> ctes_being_defined;
  void restore_ctes_being_defined(std::vector<std::string> list) { ctes_being_defined = std::move(list); }
  // Identifier -> register, read by expression compilation while non-empty.
  std::vector<std::pair<std::string, uint32_t>> named_registers;
  // Column reads leave custom-typed values encoded.
  bool keep_encoded = false;
  bool skip_custom_type_decode = false;
  // The union type of the column an INSERT or UPDATE value is being compiled for (union_value
  // names its variants); none elsewhere.
  std::shared_ptr<const schema::TypeDef> target_union_type;
  // The next Column carries no default (cleared when that Column or rowid read is emitted).
  bool no_default_on_next_read = false;
  // The collation of the expression most recently compiled, and whether it was explicit.
  std::optional<std::pair<CollationSeq, bool>> current_collation;

  // Expression subqueries that run where an expression reads their result, as a subroutine
  // jumped over where it is emitted: the subquery's id, the subroutine's entry and return register.
  // A reader calls the subroutine first, so a subquery on a branch not taken never runs.
  struct DeferredSubquery {
    size_t subquery_id = 0;
    BranchOffset entry;
    uint32_t return_reg = 0;
  };
  std::vector<DeferredSubquery> deferred_subqueries;
  const DeferredSubquery* deferred_subquery(size_t subquery_id) const {
    for (const DeferredSubquery& d : deferred_subqueries)
      if (d.subquery_id == subquery_id) return &d;
    return nullptr;
  }

  // First result register of a FROM-clause subquery.
  void set_subquery_result_reg(TableInternalId table, uint32_t reg);
  std::optional<uint32_t> get_subquery_result_reg(TableInternalId table) const;

  // While installed, reads of the table's columns compile against `cursor`.
  void set_cursor_override(TableInternalId table, CursorID cursor);
  void clear_cursor_override(TableInternalId table);
  bool has_cursor_override(TableInternalId table) const;
  std::optional<CursorID> cursor_override(TableInternalId table) const;

  struct MaterializedCteInfo {
    std::shared_ptr<const schema::BTreeTable> table;
    CursorID cursor_id = 0;
    size_t column_count = 0;
    // Set for the one row a recursive step expands: it is held in `column_count` registers from
    // this one (no table, no cursor), which every reference copies.
    std::optional<uint32_t> row_reg = std::nullopt;
  };
  // Enters the CTE, replacing an earlier entry.
  void register_materialized_cte(uint32_t cte_id, MaterializedCteInfo info);
  const MaterializedCteInfo* materialized_cte(uint32_t cte_id) const;

  // Hash tables: join tables from 1, DISTINCT tables from 1,073,741,824; overflow is fatal.
  static constexpr uint32_t kDistinctHashTableIdBase = 1u << 30;
  uint32_t alloc_hash_table_id();
  uint32_t alloc_distinct_hash_table_id();
  // Numbers the input tables of hash builds, from 1.
  uint32_t next_hash_build_input() { return ++hash_build_input_counter_; }
  uint32_t hash_build_input_nesting = 0;

  // ---- Statement properties ----
  parser::ast::ResolveType statement_resolve_type = parser::ast::ResolveType::Abort;
  bool conflict_clause_given = false;
  static constexpr uint8_t kMultiWrite = 0x02;
  static constexpr uint8_t kMayAbort = 0x04;
  static constexpr uint8_t kReadOnly = 0x08;
  uint8_t flags() const { return flags_; }
  void set_flag(uint8_t bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
  bool has_function_call() const { return function_call_; }

  // Resolves labels, hoists constants and returns the finished program.
  PreparedProgram build(bool change_cnt_on, std::string sql);
  // The same, shared and bound to a connection. The program, its instructions, its result columns,
  // its text and room for its statement's run state are one block.
  Program build_program(std::shared_ptr<ConnectionCounters> connection, bool change_cnt_on, std::string_view sql);

 private:
  void push_insn(Insn&& insn, bool constant_allowed);
  // What build() does but the text, into a program made by the caller. With `room`, raw memory for
  // the instructions followed by the result columns, the lists are placed there.
  void build_into(PreparedProgram& p, bool change_cnt_on, std::byte* room);
  // Everything emitting an instruction of opcode `op` records but the instruction itself: the
  // labels bound to it, the program's flags, its mark and its EXPLAIN comment. The instruction
  // goes at the end of the list right after.
  void note_insn(Opcode op, bool constant_allowed);
  // Whether an instruction of opcode `op` writes (the program is then not read-only).
  static constexpr bool is_write_kind(Opcode op) {
    switch (op) {
      case Opcode::OpenWrite:
      case Opcode::Insert:
      case Opcode::Delete:
      case Opcode::IdxInsert:
      case Opcode::IdxDelete:
      case Opcode::NewRowid:
      case Opcode::CreateBtree:
      case Opcode::Destroy:
      case Opcode::ClearBtree:
      case Opcode::SetCookie:
      case Opcode::VUpdate:
      case Opcode::ParseSchema:
      case Opcode::AutoCommit:
      case Opcode::Savepoint:
      case Opcode::Vacuum:
      case Opcode::VacuumInto: return true;
      default: return false;
    }
  }
  // Records what emitting an instruction of opcode `Op` records (note_insn). Most instructions
  // bind no label, set no flag and get no comment, which is answered here without a call.
  template <Opcode Op>
  void note_insn_of(bool constant_allowed) {
    if constexpr (Op != Opcode::Function && !is_write_kind(Op)) {
      if (pending_next_labels_.empty() && query_mode_ == QueryMode::Normal) {
        insn_marks_.push_back(constant_allowed ? 0 : kNoConstant);
        return;
      }
    }
    note_insn(Op, constant_allowed);
  }

  QueryMode query_mode_;
  std::shared_ptr<const Trigger> trigger_;
  bool is_subprogram_;
  TransactionMode tx_mode_ = TransactionMode::None;
  BitSet write_databases_;
  BitSet read_databases_;
  std::vector<std::pair<uint32_t, uint64_t>> schema_cookies_;
  uint32_t next_free_register_ = 1;
  std::vector<std::optional<uint32_t>> labels_;
  std::vector<BranchOffset> pending_next_labels_;  // labels to bind to the next instruction
  std::vector<std::pair<std::optional<CursorKey>, CursorType>> cursor_ref_;
  std::vector<Insn> insns_;
  // Per instruction: kHoisted (marked constant) and kNoConstant (emitted as non-constant).
  static constexpr uint8_t kHoisted = 1, kNoConstant = 2;
  std::vector<uint8_t> insn_marks_;
  std::vector<std::pair<uint32_t, std::optional<uint32_t>>> constant_spans_;  // [start, end)
  // Every span before this one is closed; this one, when there is one, is open. Closing all spans
  // and asking whether one is open so cost nothing for the spans closed long ago.
  size_t first_open_span_ = 0;
  int no_constant_opt_depth_ = 0;
  std::optional<uint32_t> shared_target_;
  std::optional<uint32_t> current_parent_explain_idx_;
  uint32_t eqp_subquery_counter_ = 0;
  TableInternalId table_id_counter_ = 1;
  uint32_t cte_id_counter_ = 0;
  std::vector<ResultColumn> result_columns_;
  Parameters parameters_;
  uint8_t flags_ = kMultiWrite | kMayAbort | kReadOnly;
  bool function_call_ = false;
  // A sequence advance rewrites the backing row before anything else the statement writes.
  bool advances_sequence_ = false;
  std::optional<BranchOffset> init_label_;
  std::optional<BranchOffset> start_label_;
  std::optional<uint32_t> epilogue_goto_;
  // What only some statements use: EXPLAIN comments, FROM-subquery result registers, cursor
  // overrides and materialized CTEs. Made on first use, so that the builder of a statement that
  // uses none of them neither sets them up nor takes them down.
  struct Rare {
    std::vector<std::string> comments;
    std::vector<std::string> pending_comments;
    std::vector<std::pair<TableInternalId, uint32_t>> subquery_result_regs;
    std::vector<std::pair<TableInternalId, CursorID>> cursor_overrides;
    std::vector<std::pair<uint32_t, MaterializedCteInfo>> materialized_ctes;
  };
  Rare& rare();
  std::unique_ptr<Rare> rare_;
  uint32_t next_hash_table_id_ = 1;
  uint32_t next_distinct_hash_table_id_ = kDistinctHashTableIdBase;
  uint32_t hash_build_input_counter_ = 0;
};

}  // namespace vantu::core
