// The row emitters INSERT, UPDATE, DELETE and the UPSERT handlers share: row images in registers,
// key and index-key loading, NOT NULL, CHECK and uniqueness probes with their conflict resolution,
// index maintenance, row deletion, the write set and the sqlite_sequence counter of AUTOINCREMENT
// tables.
//
// A row image is one register per table column in column order plus the key (rowid) register; the
// rowid alias column reads the key register. Compile time only, on the preparing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/schema.hpp"
#include "engine/translate/dml/capture.hpp"
#include "engine/translate/translate.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {
struct Plan;
struct TableReferences;
}

namespace vantu::core::dml {

namespace ast = parser::ast;
using parser::ast::ResolveType;
using schema::BTreeTable;
using schema::Index;

// Classic Insert flag bits: count the change, remember the rowid as the last inserted one.
constexpr uint8_t kUserInsertFlags = InsertFlags::kNChange | InsertFlags::kLastRowid;
// An UPDATE's row write: counted, the last inserted rowid left alone.
constexpr uint8_t kUpdateInsertFlags = InsertFlags::kNChange | InsertFlags::kUpdateRowidChange;
// Bookkeeping rows (sqlite_sequence): neither counted nor remembered.
constexpr uint8_t kBookkeepingInsertFlags = InsertFlags::kUpdateRowidChange | InsertFlags::kSkipChangeCount;

constexpr int64_t kMaxRowid = 9223372036854775807LL;

inline NerthError refusal(std::string text) { return NerthError::ParseError(std::move(text)); }
std::string lower(std::string_view s);
Result<uint16_t> u16(uint32_t v);
Result<void> make_record(ProgramBuilder& program, uint32_t start, uint32_t count, uint32_t dest,
                         std::optional<std::string> index_name = std::nullopt,
                         std::optional<std::string> affinity = std::nullopt);

// The statement's target: its database, table and indexes.
struct Target {
  size_t db = 0;
  std::shared_ptr<const BTreeTable> table;
  std::vector<std::shared_ptr<const Index>> indexes;
  uint32_t schema_version = 0;
  std::shared_ptr<const BTreeTable> sqlite_sequence;  // AUTOINCREMENT tables only
  // Set when foreign keys are enforced and the table declares or is referenced by one: rows the
  // statement deletes (REPLACE victims included) then run their foreign-key code.
  const CompilerConnection* fk = nullptr;
  // Set when the connection captures changes to the table: deleted rows (REPLACE victims
  // included) write their capture rows.
  std::optional<Capture> capture;
  // Set, with `table` left empty, when the name is a virtual table's.
  std::shared_ptr<const schema::VirtualTable> vt;
  // False when neither the table's schema nor a temp schema holds a trigger: none can fire.
  bool may_have_triggers = true;
};

// Opens the capture table for a statement on `t` when changes are captured (see capture.hpp).
Result<void> open_target_capture(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                 Target& t);

// Sets `t.fk` when the connection enforces foreign keys that concern the table.
void enable_foreign_keys(Target& t, Resolver& resolver, const CompilerConnection& connection);

// Resolves the statement's target once. A virtual table sets only `db`, `schema_version` and `vt`
// (refused inside a trigger body, which may not write one).
Result<Target> resolve_target(Resolver& resolver, const ast::QualifiedName& name, const char* verb,
                              const CompilerConnection& connection);
// The name by which a SELECT over the table reads its rowid.
Result<std::string> rowid_name(const BTreeTable& table);
ast::Expr column_ref(std::string name);
ast::ResultColumn result_column(ast::Expr e);
// SELECT <columns> FROM <target> [WHERE ...] [ORDER BY ...] [LIMIT ...]
ast::Select target_select(const ast::QualifiedName& name, std::optional<ast::With> with, std::vector<ast::ResultColumn> columns,
                          std::optional<ast::Expr> where, std::vector<ast::SortedColumn> order_by,
                          std::optional<ast::Limit> limit);

// The conflict resolution of a constraint: the statement's OR clause, else the constraint's own,
// else ABORT.
ResolveType resolution(std::optional<ResolveType> statement, std::optional<ResolveType> constraint);
// A constraint halt (codes 1299 NOT NULL, 1555 and 2067 UNIQUE). A constraint declared ON CONFLICT
// ROLLBACK or FAIL (without an OR clause) halts with that resolution and the complete message;
// every other case halts plainly and the statement's resolution applies.
void emit_constraint_halt(ProgramBuilder& program, int64_t code, std::string desc, ResolveType r,
                          bool or_clause_given);
// "t.a": a column in a violation message.
std::string column_desc(std::string_view table, std::string_view column);
// "t.a" or "t.(a, b)": the columns of a UNIQUE index in a violation message.
std::string unique_desc(const BTreeTable& table, const Index& index);

// Registers of one row: the key, then one register per column in column order.
struct RowRegs {
  uint32_t key = 0;
  uint32_t c0 = 0;
  size_t n = 0;
  std::optional<size_t> alias;  // the rowid alias column
  uint32_t col(size_t i) const { return alias && *alias == i ? key : c0 + static_cast<uint32_t>(i); }
};
// A row image of fresh registers for `table` (the key register included).
RowRegs alloc_row(ProgramBuilder& program, const BTreeTable& table);

// A copy of a schema expression whose column names read the row being written: each becomes a
// column of the row's own table.
Result<ast::Expr> bind_to_row(const ast::Expr& expr, const BTreeTable& table);
// The table columns an index reads: its key columns and the columns its key expressions and WHERE
// clause name. An UPDATE that assigns none of them (and keeps the rowid) leaves its entries alone.
std::set<size_t> index_read_columns(const Index& ix, const BTreeTable& table);
// Evaluates `expr` (a schema expression) over the row in `row` into `dest`.
Result<void> emit_row_expr(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                           const ast::Expr& expr, const RowRegs& row, uint32_t dest);
// Columns of a stored row that a key reads straight from the table cursor standing on that row,
// rather than from the row's registers (which then need not hold them).
struct KeyColumnsFromCursor {
  CursorID cursor = 0;
  const std::set<size_t>* columns = nullptr;
};
// The stored columns that the given indexes read only as one plain key column among them all (no
// other key, key expression or WHERE reads them; neither the rowid alias nor a generated column):
// the old row's key can read each from the cursor on the row in place of a register copy.
std::set<size_t> single_key_columns(const std::vector<std::shared_ptr<const Index>>& indexes, const BTreeTable& table);
// Loads the index's key of the row in `row` into k+1 registers (the rowid last); returns the first.
// `shallow`: the key's texts refer to the row's registers instead of copying them, for a key used
// (sought or packed) before any of those registers changes. `from_cursor`: the columns it names are
// read from its cursor instead.
Result<uint32_t> emit_index_key(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                                const Index& index, const RowRegs& row, bool shallow = false,
                                const KeyColumnsFromCursor* from_cursor = nullptr);
// Evaluates a partial index's WHERE over the row; returns the label to jump to when the row lies
// outside the index (bind it after the index's code), or none for a full index.
Result<std::optional<BranchOffset>> emit_partial_index_check(ProgramBuilder& program, Resolver& resolver,
                                                             const std::shared_ptr<const BTreeTable>& table,
                                                             const Index& index, const RowRegs& row);

struct IndexCursor {
  std::shared_ptr<const Index> index;
  CursorID cursor = 0;
};

std::vector<IndexCursor> open_index_cursors(ProgramBuilder& program, const Target& t,
                                            const std::vector<std::shared_ptr<const Index>>& indexes);
// Whether the column is REAL and stores its whole-number values as integers, read back as reals:
// not a custom type of a STRICT table, whose encoded values are stored as they are.
bool stores_whole_reals_as_integers(const schema::Column& c, bool strict);
// The affinity letters of the MakeRecord of an entry of the table's index: 'E' where a REAL column
// stores a whole-number real as an integer; none when the index has no such column.
std::optional<std::string> index_record_affinity(const BTreeTable& table, const Index& index);
// The same for a row of the table, of `size` stored columns in record order.
std::optional<std::string> row_record_affinity(const BTreeTable& table, size_t size);
// Reads stored column `i` of the row under `table_cursor` (from its place in the record) into `dest`
// as the row reads it: the column's default when the record is too short to hold it, and a REAL
// column's whole number, stored as an integer, as a real.
void emit_stored_column(ProgramBuilder& program, const BTreeTable& table, CursorID table_cursor, size_t i, uint32_t dest);
// Computes the virtual generated columns of `row` from its other columns, in dependency order.
Result<void> emit_virtual_columns(ProgramBuilder& program, Resolver& resolver,
                                  const std::shared_ptr<const BTreeTable>& table, const RowRegs& row);
// Reads the row under `table_cursor` into `row`'s column registers, generated columns computed (the
// key register is the caller's).
Result<void> emit_read_row(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                           CursorID table_cursor, const RowRegs& row);
// Deletes the row of `table_cursor` whose rowid is in `rowid_reg` and its index entries; `counted`
// false for a REPLACE victim or the old image of an UPDATE that moves its row.
Result<void> emit_delete_row(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                             const std::vector<IndexCursor>& cursors, uint32_t rowid_reg, bool counted);
// REPLACE: removes the conflicting row whose rowid is in `victim`.
Result<void> emit_replace_victim(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                                 const std::vector<IndexCursor>& cursors, uint32_t victim);
// NOT NULL checks of the row's columns (the rowid alias excepted).
Result<void> emit_notnulls(ProgramBuilder& program, Resolver& resolver, const Target& t, const RowRegs& row,
                           std::optional<ResolveType> or_clause, BranchOffset row_done);
// The table's CHECK constraints against the new row.
Result<void> emit_checks(ProgramBuilder& program, Resolver& resolver, const Target& t, const RowRegs& row,
                         std::optional<ResolveType> or_clause, BranchOffset row_done);
// The column affinities of a row (none for a STRICT table, whose type check converts instead).
void emit_column_affinities(ProgramBuilder& program, const BTreeTable& table, uint32_t c0);
// STRICT tables: every value must have its column's type after the column's affinity is applied
// ("cannot store TEXT value in INTEGER column t.a"). Runs after the NOT NULL checks.
void emit_strict_type_check(ProgramBuilder& program, const Target& t, const RowRegs& row);
// A STRICT table stores the encoded form of a custom-typed column: each non-NULL new value (of the
// columns `assigned` marks, or of every column) goes through its type's ENCODE expression.
Result<void> emit_custom_type_encodes(ProgramBuilder& program, Resolver& resolver, const Target& t, const RowRegs& row,
                                      const std::vector<bool>* assigned = nullptr);

// Where a conflict on one constraint goes instead of its resolution: to an ON CONFLICT handler
// (the conflicting row's rowid is first copied into `conflict_rowid_reg`).
struct ConflictRoute {
  const Index* index = nullptr;  // null: the rowid
  BranchOffset handler;
};
struct ConflictRoutes {
  std::vector<ConflictRoute> routes;  // probe these first, in this order
  std::optional<BranchOffset> catch_all;  // every other constraint
  uint32_t conflict_rowid_reg = 0;
  // The row's values as given, before the column affinities, one register per column: a rowid
  // conflict hands them to its handler as the proposed row (the rowid is probed before the values
  // take their affinities; an index conflict sees them with their affinities). None: the handler
  // sees the row's registers as they are.
  std::optional<uint32_t> given_values;
  std::optional<BranchOffset> handler_for(const Index* index) const;
};

// The uniqueness probes of a new row. `own_rowid`: for UPDATE, the row's old rowid, which never
// conflicts with itself. `routes`: the ON CONFLICT clauses of an INSERT.
Result<void> emit_unique_probes(ProgramBuilder& program, Resolver& resolver, const Target& t, CursorID table_cursor,
                                const std::vector<IndexCursor>& all_cursors, const std::vector<IndexCursor>& probe,
                                const RowRegs& row, bool probe_rowid, std::optional<uint32_t> own_rowid,
                                std::optional<ResolveType> or_clause, BranchOffset row_done,
                                const ConflictRoutes* routes = nullptr);
// Writes the new row's entries into the given indexes; `shallow` as for emit_index_key.
Result<void> emit_index_inserts(ProgramBuilder& program, Resolver& resolver, const Target& t,
                                const std::vector<IndexCursor>& cursors, const RowRegs& row, bool shallow = false);
// `with_affinities`: the record applies the column affinities to the row's registers as it packs
// them, in place of an earlier Affinity (tables without generated columns only). `alias_null`: the
// rowid alias's register holds NULL already (nothing wrote it since a NULL was put there for it).
Result<void> emit_make_row_record(ProgramBuilder& program, const BTreeTable& table, const RowRegs& row, uint32_t rec,
                                  bool with_affinities = false, bool alias_null = false);

// Compiles `select` to write its rows into the ephemeral table of cursor `e`; returns its number
// of result columns. The statement itself returns none of them. `layout`, when given, holds for
// each result column the table column its values are written to (struct and union values are
// compiled for that column's type).
// `row_values`, when given: the result columns from `first` on may be row-value subqueries, and
// `split` replaces them in the planned SELECT before it is optimized and emitted.
struct RowValueColumns {
  size_t first = 0;
  std::function<Result<void>(plan::Plan&)> split;
};
// Whether a FROM-clause subquery somewhere inside `plan` reads a table of `rows`: such a derived
// table is compiled without the registers that hold those rows.
bool derived_table_reads(const plan::Plan& plan, const plan::TableReferences& rows);
// The values of one SET item of `columns` columns, unwrapped of single parentheses: a subquery
// joins `row_subqueries` (its value count is then `columns`) and gives NULL placeholders with its
// position in `item`; a list gives its elements; anything else is one value. A count other than
// `columns` fails with "N columns assigned M values".
struct SetItemValues {
  std::vector<ast::Expr> values;
  std::optional<size_t> item;
};
Result<SetItemValues> split_set_item(ast::Expr e, size_t columns, std::vector<ast::Expr>& row_subqueries);
// The write set's SELECT, planned: result column `first + g` holds the g-th row-value subquery;
// `takers[g][i]` is the result column that takes its i-th value (none when a later assignment
// replaced it). Each taker reads the subquery's register, so the subquery runs once per row.
// Wrong value counts fail with "sub-select returns N columns - expected 1" (one column) or
// "N columns assigned M values".
Result<void> split_row_value_subqueries(plan::Plan& planned, size_t first,
                                        const std::vector<std::vector<std::optional<size_t>>>& takers);
// Compiles `select` into the ephemeral table of cursor `e`. `rows_to_change`: it finds the rows a
// DELETE or UPDATE changes, and reads its one table in the table's own order.
Result<size_t> select_into(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                           ast::Select select, CursorID e, std::shared_ptr<BTreeTable> layout = nullptr,
                           const RowValueColumns* row_values = nullptr, bool rows_to_change = false);
// Runs `select` to completion into a new ephemeral table (the rows to change, read before any is
// written); returns the table's cursor.
Result<CursorID> collect_write_set(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                                   ast::Select select, std::shared_ptr<BTreeTable> layout = nullptr,
                                   const RowValueColumns* row_values = nullptr);

// Where a statement's loop finds the rows it changes. Two passes (`table` set): the SELECT ran to
// its end into that ephemeral table (rowids increasing from 1, in the SELECT's order) before the
// first change. One pass: the SELECT runs as a coroutine; each Yield to `yield_reg` gives the next
// row in registers `first` on (jumping to the Yield's end when there is none), and leaves the
// SELECT's own cursor on the target table, `target`, on that row, for the statement to change the
// row through it.
struct RowSource {
  std::optional<CursorID> table;
  CursorID target = 0;
  uint32_t yield_reg = 0;
  uint32_t first = 0;
  // The rows were used where the SELECT made them (RowsInPlace): nothing is left to loop over.
  bool in_place = false;
};
// The use of each row of a one-pass write, emitted where the SELECT makes the row rather than after
// a yield to a loop of its own: `open` runs once before the SELECT's code (the cursors the use
// writes through), `use` where each row is made, given the SELECT's cursor on the table and the
// register of the row's first result column.
struct RowsInPlace {
  std::function<void()> open;
  std::function<Result<void>(CursorID, uint32_t)> use;
  // Whether `use` reads the row's result columns (else the SELECT does not compute them).
  bool reads_values = true;
};
// Plans `select` (over the target table alone) and takes one pass when `one_pass_allowed` and the
// plan reads the table by its rowids only (a forwards scan or a rowid search, no index) with no
// subquery, no trigger body compiling it and no MVCC store; otherwise two. The caller allows one
// pass only where nothing the loop does can change a row the SELECT has yet to reach other than
// through the row it stands on. Given `in_place`, one pass uses each row where it is made.
Result<RowSource> collect_rows(ProgramBuilder& program, Resolver& resolver, const CompilerConnection& connection,
                               ast::Select select, const Target& t, bool one_pass_allowed,
                               const RowsInPlace* in_place = nullptr);

// AUTOINCREMENT: the table's row of sqlite_sequence.
struct Sequence {
  CursorID cursor = 0;
  uint32_t name_reg = 0;
  uint32_t value_reg = 0;  // the counter (0 without a row)
  uint32_t rowid_reg = 0;  // the row's rowid, NULL without a row
};
Result<std::shared_ptr<const BTreeTable>> valid_sqlite_sequence(const Target& t);
// Reads the table's counter: the row whose name is the table's whole name (a NULL name never matches).
void emit_reload_sequence(ProgramBuilder& program, const Sequence& seq);
// Stores `value` as the table's counter, creating its row when it has none.
Result<void> emit_store_sequence(ProgramBuilder& program, const Sequence& seq, uint32_t value);

}  // namespace vantu::core::dml
