// PRAGMA statements. A pragma with no value reads; with a value it sets, except the listings
// (table_info, index_list, ...) and the checks, whose value names the object or the error limit.
//
// Listings and connection settings are answered while compiling and stored in the program as
// constants; setting a connection option happens while compiling too (a later ROLLBACK leaves it),
// and raises the connection's settings version where prepared statements depend on it. Header
// fields, page counts, the journal mode and the checks are read or written when the program runs.
// A name the engine does not know compiles to a program that returns nothing.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "engine/ext/vtab.hpp"
#include "engine/functions/catalogue.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/capture_info.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/ddl/settings.hpp"
#include "engine/translate/symbol_table.hpp"
#include "engine/translate/trigger/fkey.hpp"
#include "engine/storage/encryption/cipher_mode.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/coordination.hpp"
#include "engine/util/ascii.hpp"
#include "parser/ast/pragma.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

// The pragma's argument as text: a number with its sign, a string without its quotes, or a name.
std::optional<std::string> argument_text(const ast::Stmt::Pragma& pragma) {
  if (!pragma.body) return std::nullopt;
  const ast::Expr& e = std::visit([](const auto& b) -> const ast::Expr& { return b.value; }, pragma.body->node);
  std::string sign;
  const ast::Expr* v = &e;
  if (const auto* u = v->get_if<ast::Expr::Unary>(); u && u->op == ast::UnaryOperator::Negative) {
    sign = "-";
    v = &*u->expr;
  }
  if (const auto* lit = v->get_if<ast::Literal>()) {
    if (lit->kind == ast::Literal::Kind::String && lit->text.size() >= 2) {
      std::string out;
      for (size_t i = 1; i + 1 < lit->text.size(); ++i) {
        out.push_back(lit->text[i]);
        if (lit->text[i] == '\'' && lit->text[i + 1] == '\'') ++i;
      }
      return sign + out;
    }
    return sign + lit->text;
  }
  if (const auto* n = v->get_if<ast::Expr::Name>()) return sign + n->name.value;
  return sign + parser::render::to_sql(*v);
}

std::optional<int64_t> as_integer(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// One result row of constants.
void emit_constant_row(ProgramBuilder& program, const std::vector<std::optional<std::variant<int64_t, std::string>>>& row) {
  const uint32_t start = program.alloc_registers(uint32_t(row.size()));
  for (size_t i = 0; i < row.size(); ++i) {
    const uint32_t r = start + uint32_t(i);
    if (!row[i])
      program.emit_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
    else if (const auto* n = std::get_if<int64_t>(&*row[i]))
      program.emit_insn(insn::Integer{.value = *n, .dest = r});
    else
      program.emit_insn(insn::String8{.value = std::get<std::string>(*row[i]), .dest = r});
  }
  program.emit_insn(insn::ResultRow{.start_reg = start, .count = uint32_t(row.size())});
}

// The page layer (one row headed by the database line), then, for the full check, every table row
// against its index entries and each index's entry count; "ok" when nothing was reported.
Result<void> translate_integrity_check(const schema::Schema& schema, Resolver& resolver, ProgramBuilder& program,
                                       uint32_t db, uint32_t max_errors, bool quick) {
  // A schema row that contradicts itself (its object is unusable for that reason) leaves nothing
  // to check against.
  for (const auto& [name, reason] : schema.unusable_objects)
    if (reason.starts_with("malformed database schema (")) return make_error(corrupt(reason));
  program.add_pragma_result_column(quick ? "quick_check" : "integrity_check");
  program.begin_read_on_database(db, schema.schema_version);
  std::vector<int64_t> roots;
  struct Checked {
    const schema::BTreeTable* table;
    std::vector<std::shared_ptr<const schema::Index>> indexes;
  };
  std::vector<Checked> checked;
  // A negative root page is the MVCC id of a tree made since the last checkpoint: it has no pages
  // to walk yet, but its rows and entries are compared through the store like those of the trees
  // the file holds.
  for (const auto& [key, t] : schema.tables) {
    const schema::BTreeTable* bt = t->as_btree();
    if (!bt || bt->root_page == 0) continue;
    if (bt->root_page > 0) roots.push_back(bt->root_page);
    Checked c{bt, {}};
    for (const auto& idx : schema.get_indices(bt->name)) {
      if (idx->root_page == 0 || idx->root_page == bt->root_page) continue;
      if (idx->root_page > 0) roots.push_back(idx->root_page);
      c.indexes.push_back(idx);
    }
    checked.push_back(std::move(c));
  }
  for (int64_t r : schema.dropped_root_pages)
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);

  const uint32_t remaining = program.alloc_register(), reported = program.alloc_register();
  // The message, the number of page findings in it and whether a row's record is malformed (both
  // set by IntegrityCk), the database line.
  const uint32_t msg = program.alloc_registers(4);
  program.emit_insn(insn::Integer{.value = max_errors == 0 ? 0 : int64_t(max_errors) - 1, .dest = remaining});
  program.emit_insn(insn::Integer{.value = 0, .dest = reported});
  auto report = [&] {
    const BranchOffset cont = program.allocate_label();
    program.emit_insn(insn::Integer{.value = 1, .dest = reported});
    program.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
    program.emit_insn(insn::IfPos{.reg = remaining, .target_pc = cont, .decrement_by = 1});
    program.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = std::nullopt, .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(cont);
  };
  program.emit_insn(insn::IntegrityCk{.db = db, .max_errors = max_errors, .roots = roots, .dropped_roots = {},
                                      .message_register = msg});
  const BranchOffset pages_clean = program.allocate_label();
  program.emit_insn(insn::IsNull{.reg = msg, .target_pc = pages_clean});
  program.emit_insn(insn::String8{.value = "*** in database main ***\n", .dest = msg + 3});
  program.emit_insn(insn::Concat{.lhs = msg + 3, .rhs = msg, .dest = msg});
  // The page findings count against the limit one by one: none left, and the check ends here.
  program.emit_insn(insn::AddImm{.reg = msg + 1, .value = -1});
  program.emit_insn(insn::Subtract{.lhs = remaining, .rhs = msg + 1, .dest = remaining});
  report();
  program.preassign_label_to_next_insn(pages_clean);
  // A row whose record header disagrees with its payload cannot be read: the check says the
  // database is malformed and ends.
  const BranchOffset records_readable = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = msg + 2, .target_pc = records_readable, .jump_if_null = true});
  program.emit_insn(insn::String8{.value = "database disk image is malformed", .dest = msg});
  program.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
  program.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = std::nullopt, .description_reg = std::nullopt});
  program.preassign_label_to_next_insn(records_readable);

  // The rows of a WITHOUT ROWID table come in strictly ascending key order: each entry's key is
  // compared with the previous one's under the key's own collations and orders.
  for (const Checked& c : quick ? std::vector<Checked>{} : checked) {
    if (c.table->has_rowid) continue;
    std::shared_ptr<const schema::Index> pk;
    for (const auto& idx : schema.get_indices(c.table->name))
      if (idx->root_page == c.table->root_page) pk = idx;
    if (!pk || pk->columns.empty()) continue;
    const uint32_t n = uint32_t(pk->columns.size());
    const CursorID cur = program.alloc_cursor_id(CursorType::BTreeIndex(pk));
    program.emit_insn(insn::OpenRead{.cursor_id = cur, .root_page = RegisterOrLiteral::Literal(c.table->root_page), .db = db});
    const uint32_t prev = program.alloc_registers(n), seen = program.alloc_register();
    program.emit_insn(insn::Integer{.value = 0, .dest = seen});
    const BranchOffset end = program.allocate_label(), loop = program.allocate_label(), compare = program.allocate_label(),
                       keep = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::IfPos{.reg = seen, .target_pc = compare, .decrement_by = 0});
    program.emit_insn(insn::Goto{.target_pc = keep});
    program.preassign_label_to_next_insn(compare);
    program.emit_insn(insn::IdxGT{.cursor_id = cur, .start_reg = prev, .num_regs = n, .target_pc = keep});
    program.emit_insn(insn::String8{.value = "row not in PRIMARY KEY order for " + c.table->name, .dest = msg});
    report();
    program.preassign_label_to_next_insn(keep);
    for (uint32_t i = 0; i < n; ++i)
      program.emit_insn(insn::Column{.cursor_id = cur, .column = i, .dest = prev + i, .default_ = std::nullopt});
    program.emit_insn(insn::Integer{.value = 1, .dest = seen});
    program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = loop});
    program.preassign_label_to_next_insn(end);
    program.emit_insn(insn::Close{.cursor_id = cur});
  }

  // Each row: its NOT NULL columns and CHECK constraints, then its entry in each of the table's
  // indexes (a partial index: when the row satisfies its WHERE) and, for a unique index, that the
  // entry after it has another key; then each index holds no other entries. The quick check keeps
  // only the NOT NULL and CHECK tests, as SQLite's does; it still reads every row of every table.
  for (const Checked& c : checked) {
    auto table = schema.get_btree_table(c.table->name);
    if (!table || !table->has_rowid) continue;
    const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(table));
    program.emit_insn(insn::OpenRead{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(c.table->root_page), .db = db});
    struct Open {
      std::shared_ptr<const schema::Index> index;
      CursorID cursor;
      uint32_t rows;
      // Sorted: the index was compared with the rows before the row loop. `suspect` (a register) is
      // set when that comparison met an entry no row has or a row with no entry; `duplicated` is the
      // row set of the rowids whose entry is followed by an equal key (unique indexes).
      bool sorted = false;
      uint32_t suspect = 0, duplicated = 0;
    };
    std::vector<Open> open;
    for (const auto& idx : quick ? std::vector<std::shared_ptr<const schema::Index>>{} : c.indexes) {
      const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(idx));
      program.emit_insn(insn::OpenRead{.cursor_id = ic, .root_page = RegisterOrLiteral::Literal(idx->root_page), .db = db});
      const uint32_t rows = program.alloc_register();
      program.emit_insn(insn::Integer{.value = 0, .dest = rows});
      open.push_back({idx, ic, rows});
    }
    // An index over plain columns is compared with the rows as two sorted streams: the rows' keys,
    // sorted in the index's order, against a scan of the index. Each index page is then read once,
    // where a probe per row reads pages in random order. When every entry is the key of exactly
    // one row, the entries ascend and a probe would find each row's entry: only the unique keys
    // are left to check in the row loop. Otherwise (a damaged index, whose findings depend on where
    // probes land) the row loop probes the index for each row as usual. Keys computed from
    // expressions, or rows chosen by a WHERE clause, are always probed row by row, so that an
    // expression failing on a row fails where it did.
    for (Open& o : open) {
      const schema::Index& idx = *o.index;
      if (idx.has_method() || idx.where_clause) continue;
      bool plain = true;
      for (const schema::IndexColumn& col : idx.columns) plain = plain && !col.expr && col.pos_in_table < table->columns.size();
      if (!plain) continue;
      o.sorted = true;
      o.suspect = program.alloc_register();
      o.duplicated = program.alloc_register();
      const uint32_t n = uint32_t(idx.columns.size());
      const CursorID sorter = program.alloc_cursor_id(CursorType::Sorter());
      const CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(n + 1));
      std::vector<SorterKey> keys;
      for (const schema::IndexColumn& col : idx.columns) keys.push_back(SorterKey{col.order, col.collation, std::nullopt});
      keys.push_back(SorterKey{});
      program.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = n + 1, .order_collations_nulls = std::move(keys),
                                         .comparators = {}});
      program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = program.alloc_register(), .num_fields = n + 1});
      const BranchOffset keyed = program.allocate_label(), key_loop = program.allocate_label(), no_key = program.allocate_label();
      program.emit_insn(insn::Rewind{.cursor_id = tc, .pc_if_empty = keyed});
      program.preassign_label_to_next_insn(key_loop);
      const uint32_t k = TRY(emit_index_key_for_row(program, resolver, table, idx, tc, no_key));
      program.emit_insn(insn::AddImm{.reg = o.rows, .value = 1});
      // The entry's record, written by the sorter straight from the key's registers.
      TRY(u16_operand(size_t{k} + n));
      program.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = 0, .start_reg = k, .count = n + 1});
      program.preassign_label_to_next_insn(no_key);
      program.emit_insn(insn::Next{.cursor_id = tc, .pc_if_next = key_loop});
      program.preassign_label_to_next_insn(keyed);
      // The merge: `at_end` once the index scan has passed its last entry.
      const uint32_t at_end = program.alloc_register(), sorted = program.alloc_register(), key = program.alloc_registers(n + 1);
      const BranchOffset merged = program.allocate_label(), scan_started = program.allocate_label(),
                         merge_loop = program.allocate_label(), advance = program.allocate_label(),
                         at_or_past = program.allocate_label(), unmatched = program.allocate_label(),
                         next_key = program.allocate_label(), index_empty = program.allocate_label(),
                         done = program.allocate_label();
      program.emit_insn(insn::Integer{.value = 0, .dest = o.suspect});
      program.emit_insn(insn::Integer{.value = 0, .dest = at_end});
      program.emit_insn(insn::Rewind{.cursor_id = o.cursor, .pc_if_empty = index_empty});
      program.emit_insn(insn::Goto{.target_pc = scan_started});
      program.preassign_label_to_next_insn(index_empty);
      program.emit_insn(insn::Integer{.value = 1, .dest = at_end});
      program.preassign_label_to_next_insn(scan_started);
      program.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = merged});
      program.preassign_label_to_next_insn(merge_loop);
      program.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = sorted, .pseudo_cursor = pseudo});
      for (uint32_t i = 0; i <= n; ++i)
        program.emit_insn(insn::Column{.cursor_id = pseudo, .column = i, .dest = key + i, .default_ = std::nullopt});
      program.preassign_label_to_next_insn(advance);
      program.emit_insn(insn::If{.reg = at_end, .target_pc = unmatched, .jump_if_null = false});
      program.emit_insn(insn::IdxGE{.cursor_id = o.cursor, .start_reg = key, .num_regs = n + 1, .target_pc = at_or_past});
      // An entry before the row's key that no earlier row had.
      program.emit_insn(insn::Goto{.target_pc = unmatched});
      program.preassign_label_to_next_insn(at_or_past);
      program.emit_insn(insn::IdxGT{.cursor_id = o.cursor, .start_reg = key, .num_regs = n + 1, .target_pc = unmatched});
      // The row's own entry. Of a unique index, the entry after it must differ in its key, unless
      // the key holds a NULL.
      const BranchOffset stepped = program.allocate_label();
      program.emit_insn(insn::Next{.cursor_id = o.cursor, .pc_if_next = stepped});
      program.emit_insn(insn::Integer{.value = 1, .dest = at_end});
      program.emit_insn(insn::Goto{.target_pc = next_key});
      program.preassign_label_to_next_insn(stepped);
      if (idx.unique) {
        for (uint32_t i = 0; i < n; ++i)
          if (!table->columns[idx.columns[i].pos_in_table].notnull())
            program.emit_insn(insn::IsNull{.reg = key + i, .target_pc = next_key});
        program.emit_insn(insn::IdxGT{.cursor_id = o.cursor, .start_reg = key, .num_regs = n, .target_pc = next_key});
        program.emit_insn(insn::RowSetAdd{.rowset_reg = o.duplicated, .value_reg = key + n});
      }
      program.emit_insn(insn::Goto{.target_pc = next_key});
      program.preassign_label_to_next_insn(next_key);
      program.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = merge_loop});
      program.preassign_label_to_next_insn(merged);
      // Entries after the last row's.
      program.emit_insn(insn::If{.reg = at_end, .target_pc = done, .jump_if_null = false});
      program.preassign_label_to_next_insn(unmatched);
      program.emit_insn(insn::Integer{.value = 1, .dest = o.suspect});
      program.preassign_label_to_next_insn(done);
      program.emit_insn(insn::Close{.cursor_id = sorter});
      program.emit_insn(insn::Close{.cursor_id = pseudo});
    }
    // Rows are named by their place in the scan, counted from 1.
    const uint32_t row_no = program.alloc_register(), rowid = program.alloc_register();
    program.emit_insn(insn::Integer{.value = 0, .dest = row_no});
    const BranchOffset scanned = program.allocate_label(), row_loop = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = tc, .pc_if_empty = scanned});
    program.preassign_label_to_next_insn(row_loop);
    program.emit_insn(insn::AddImm{.reg = row_no, .value = 1});
    TRY(emit_row_constraint_checks(program, resolver, table, tc, msg, report));
    bool any_sorted = false;
    for (const Open& o : open) any_sorted = any_sorted || o.sorted;
    if (any_sorted) program.emit_insn(insn::RowId{.cursor_id = tc, .dest = rowid});
    for (const Open& o : open) {
      // The message of a row missing from the index.
      auto report_missing = [&] {
        const uint32_t part = program.alloc_register();
        program.emit_insn(insn::String8{.value = "row ", .dest = msg});
        program.emit_insn(insn::Concat{.lhs = msg, .rhs = row_no, .dest = msg});
        program.emit_insn(insn::String8{.value = " missing from index " + o.index->name, .dest = part});
        program.emit_insn(insn::Concat{.lhs = msg, .rhs = part, .dest = msg});
        report();
      };
      const BranchOffset next_index = program.allocate_label(), present = program.allocate_label();
      if (o.sorted) {
        const BranchOffset probe = program.allocate_label();
        program.emit_insn(insn::If{.reg = o.suspect, .target_pc = probe, .jump_if_null = false});
        if (o.index->unique) {
          const BranchOffset duplicated = program.allocate_label();
          program.emit_insn(insn::RowSetTest{.rowset_reg = o.duplicated, .pc_if_found = duplicated, .value_reg = rowid,
                                             .batch = -1});
          program.emit_insn(insn::Goto{.target_pc = next_index});
          program.preassign_label_to_next_insn(duplicated);
          program.emit_insn(insn::String8{.value = "non-unique entry in index " + o.index->name, .dest = msg});
          report();
        }
        program.emit_insn(insn::Goto{.target_pc = next_index});
        program.preassign_label_to_next_insn(probe);
      }
      const uint32_t key = TRY(emit_index_key_for_row(program, resolver, table, *o.index, tc, next_index));
      const uint32_t n = uint32_t(o.index->columns.size());
      // A sorted index counted its rows before the loop.
      if (!o.sorted) program.emit_insn(insn::AddImm{.reg = o.rows, .value = 1});
      program.emit_insn(insn::Found{.cursor_id = o.cursor, .target_pc = present, .record_reg = key, .num_regs = n + 1});
      report_missing();
      program.emit_insn(insn::Goto{.target_pc = next_index});
      program.preassign_label_to_next_insn(present);
      if (o.index->unique) {
        // The cursor stands on the row's own entry: the next entry must differ in its key, unless
        // the key holds a NULL.
        const BranchOffset unique = program.allocate_label(), after = program.allocate_label();
        for (uint32_t i = 0; i < n; ++i) {
          const schema::IndexColumn& col = o.index->columns[i];
          const bool nullable = col.expr.has_value() || col.pos_in_table >= table->columns.size() ||
                                !table->columns[col.pos_in_table].notnull();
          if (nullable) program.emit_insn(insn::IsNull{.reg = key + i, .target_pc = unique});
        }
        program.emit_insn(insn::Next{.cursor_id = o.cursor, .pc_if_next = after});
        program.emit_insn(insn::Goto{.target_pc = unique});
        program.preassign_label_to_next_insn(after);
        program.emit_insn(insn::IdxGT{.cursor_id = o.cursor, .start_reg = key, .num_regs = n, .target_pc = unique});
        program.emit_insn(insn::String8{.value = "non-unique entry in index " + o.index->name, .dest = msg});
        report();
        program.preassign_label_to_next_insn(unique);
      }
      program.preassign_label_to_next_insn(next_index);
    }
    program.emit_insn(insn::Next{.cursor_id = tc, .pc_if_next = row_loop});
    program.preassign_label_to_next_insn(scanned);
    for (const Open& o : open) {
      // An index with a method may hold the method's own entries besides one per row.
      if (o.index->has_method()) {
        program.emit_insn(insn::Close{.cursor_id = o.cursor});
        continue;
      }
      const uint32_t entries = program.alloc_register();
      program.emit_insn(insn::Count{.cursor_id = o.cursor, .target_reg = entries, .exact = true});
      const BranchOffset ok = program.allocate_label();
      program.emit_insn(insn::Eq{.lhs = entries, .rhs = o.rows, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
      program.emit_insn(insn::String8{.value = "wrong # of entries in index " + o.index->name, .dest = msg});
      report();
      program.preassign_label_to_next_insn(ok);
      program.emit_insn(insn::Close{.cursor_id = o.cursor});
    }
    program.emit_insn(insn::Close{.cursor_id = tc});
  }
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::If{.reg = reported, .target_pc = done, .jump_if_null = false});
  program.emit_insn(insn::String8{.value = "ok", .dest = msg});
  program.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
  program.preassign_label_to_next_insn(done);
  return {};
}

std::string declared_type(const schema::Column& c) {
  std::string out = c.ty_str;
  if (!c.ty_params.empty()) {
    out += "(";
    for (size_t i = 0; i < c.ty_params.size(); ++i) out += (i ? "," : "") + parser::render::to_sql(c.ty_params[i]);
    out += ")";
  }
  return out;
}

using Cell = std::optional<std::variant<int64_t, std::string>>;

void add_columns(ProgramBuilder& program, std::initializer_list<const char*> names) {
  for (const char* n : names) program.add_pragma_result_column(n);
}

// The name a listing pragma looks a table up under.
std::string table_lookup_name(std::string name, size_t db) {
  name = normalized_name(name);
  if (name == "sqlite_master" || (db == 1 && (name == "sqlite_temp_master" || name == "sqlite_temp_schema")))
    return "sqlite_schema";
  return name;
}

// The columns of a table or view: table_info leaves out hidden and generated columns, table_xinfo
// lists them all with their kind.
void list_table_info(const schema::Schema& schema, ProgramBuilder& program, const std::optional<std::string>& arg,
                     size_t db, bool extended) {
  add_columns(program, {"cid", "name", "type", "notnull", "dflt_value", "pk"});
  if (extended) program.add_pragma_result_column("hidden");
  if (!arg) return;
  const std::string name = table_lookup_name(*arg, db);
  const std::vector<schema::Column>* columns = nullptr;
  std::vector<std::pair<std::string, SortOrder>> pk;
  if (auto t = schema.get_btree_table(name)) {
    columns = &t->columns;
    pk = t->primary_key_columns;
  } else if (auto v = schema.get_view(name)) {
    columns = &v->columns;
  }
  if (!columns) return;
  int64_t cid = 0;
  for (const schema::Column& c : *columns) {
    const int64_t hidden = c.hidden() ? 1 : c.is_generated() ? 2 : 0;
    if (!extended && hidden != 0) continue;
    int64_t key = 0;
    for (size_t i = 0; i < pk.size(); ++i)
      if (c.name && eq_ignore_ascii_case(pk[i].first, *c.name)) key = int64_t(i + 1);
    Cell dflt;
    if (c.default_) dflt = parser::render::to_sql(*c.default_);
    std::vector<Cell> row = {cid++, c.name.value_or(""), declared_type(c), int64_t(c.notnull()), dflt, key};
    if (extended) row.push_back(hidden);
    emit_constant_row(program, row);
  }
}

void list_indexes(const schema::Schema& schema, ProgramBuilder& program, const std::optional<std::string>& arg) {
  add_columns(program, {"seq", "name", "unique", "origin", "partial"});
  if (!arg) return;
  auto t = schema.get_btree_table(normalized_name(*arg));
  if (!t) return;
  // Newest first, as SQLite lists them: the snapshot keeps a table's own indexes in that order,
  // and the automatic ones, made with the table, are the oldest.
  auto indexes = schema.get_indices(t->name);
  std::stable_partition(indexes.begin(), indexes.end(),
                        [](const auto& i) { return !i->name.starts_with("sqlite_autoindex_"); });
  int64_t seq = 0;
  for (const auto& ip : indexes) {
    const schema::Index& idx = *ip;
    std::string origin = "c";
    if (idx.name.size() > 16 && idx.name.starts_with("sqlite_autoindex_")) {
      bool same = t->primary_key_columns.size() == idx.columns.size();
      for (size_t i = 0; same && i < idx.columns.size(); ++i)
        same = eq_ignore_ascii_case(t->primary_key_columns[i].first, idx.columns[i].name);
      origin = same ? "pk" : "u";
    }
    emit_constant_row(program, {seq++, idx.name, int64_t(idx.unique), origin, int64_t(idx.where_clause.has_value())});
  }
}

std::shared_ptr<const schema::Index> find_index(const schema::Schema& schema, std::string_view name) {
  for (const auto& [table, list] : schema.indexes)
    for (const auto& idx : list)
      if (eq_ignore_ascii_case(idx->name, name)) return idx;
  return nullptr;
}

void list_index_info(const schema::Schema& schema, ProgramBuilder& program, const std::optional<std::string>& arg,
                     bool extended) {
  if (extended)
    add_columns(program, {"seqno", "cid", "name", "desc", "coll", "key"});
  else
    add_columns(program, {"seqno", "cid", "name"});
  if (!arg) return;
  auto idx = find_index(schema, normalized_name(*arg));
  if (!idx) return;
  auto coll_name = [](const std::optional<CollationSeq>& c) {
    std::string coll = c ? c->name() : "BINARY";
    for (char& ch : coll)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return coll;
  };
  auto table = schema.get_btree_table(idx->table_name);
  // A WITHOUT ROWID table's own key: the table's b-tree. A column named twice in the key is one
  // key column; the stored columns outside the key follow it.
  const bool table_key = table && !table->has_rowid && idx->root_page == table->root_page;
  std::vector<size_t> listed;
  auto is_listed = [&](size_t pos) { return std::find(listed.begin(), listed.end(), pos) != listed.end(); };
  int64_t seqno = 0;
  for (const schema::IndexColumn& c : idx->columns) {
    if (table_key && !c.expr && is_listed(c.pos_in_table)) continue;
    if (!c.expr) listed.push_back(c.pos_in_table);
    const int64_t cid = c.expr ? -2 : int64_t(c.pos_in_table);
    Cell name = c.expr ? Cell{} : Cell{c.name};
    if (!extended) {
      emit_constant_row(program, {seqno++, cid, name});
      continue;
    }
    emit_constant_row(program, {seqno++, cid, name, int64_t(c.order == SortOrder::Desc), coll_name(c.collation), int64_t(1)});
  }
  if (!extended) return;
  if (idx->has_rowid) {
    emit_constant_row(program, {seqno, int64_t(-1), Cell{}, int64_t(0), std::string("BINARY"), int64_t(0)});
    return;
  }
  if (!table || table->has_rowid) return;
  if (table_key) {
    for (size_t pos = 0; pos < table->columns.size(); ++pos) {
      const schema::Column& col = table->columns[pos];
      if (is_listed(pos) || col.is_generated()) continue;  // virtual columns are not stored
      emit_constant_row(program, {seqno++, int64_t(pos), Cell{col.name.value_or("")}, int64_t(0), std::string("BINARY"),
                                  int64_t(0)});
    }
    return;
  }
  // An index of a WITHOUT ROWID table ends with what finds the row: the primary-key columns it
  // lacks, in the key's order and collation.
  for (const auto& [pk_name, order] : table->primary_key_columns) {
    auto found = table->get_column(pk_name);
    if (!found || is_listed(found->first)) continue;
    listed.push_back(found->first);
    emit_constant_row(program, {seqno++, int64_t(found->first), Cell{*found->second->name},
                                int64_t(order == SortOrder::Desc), coll_name(found->second->declared_collation()),
                                int64_t(0)});
  }
}

const char* action_text(ast::RefAct a) {
  switch (a) {
    case ast::RefAct::SetNull: return "SET NULL";
    case ast::RefAct::SetDefault: return "SET DEFAULT";
    case ast::RefAct::Cascade: return "CASCADE";
    case ast::RefAct::Restrict: return "RESTRICT";
    case ast::RefAct::NoAction: return "NO ACTION";
  }
  return "NO ACTION";
}

void list_foreign_keys(const schema::Schema& schema, ProgramBuilder& program, const std::optional<std::string>& arg) {
  add_columns(program, {"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"});
  if (!arg) return;
  auto t = schema.get_btree_table(normalized_name(*arg));
  if (!t) return;
  std::vector<std::shared_ptr<const schema::ForeignKey>> keys = t->foreign_keys;
  // The key declared last comes first.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a->decl_order > b->decl_order; });
  int64_t id = 0;
  for (const auto& fk : keys) {
    for (size_t j = 0; j < fk->child_columns.size(); ++j) {
      Cell to = j < fk->parent_columns.size() ? Cell{fk->parent_columns[j]} : Cell{};
      emit_constant_row(program, {id, int64_t(j), fk->parent_table, fk->child_columns[j], to,
                                  std::string(action_text(fk->on_update)), std::string(action_text(fk->on_delete)),
                                  std::string("NONE")});
    }
    ++id;
  }
}

void list_tables(const schema::Schema& schema, ProgramBuilder& program, const std::string& db_name, size_t db,
                 const std::optional<std::string>& arg) {
  auto row = [&](std::string name, const char* type, int64_t ncol, int64_t wr, int64_t strict) {
    if (db == 1 && eq_ignore_ascii_case(name, "sqlite_schema")) name = "sqlite_temp_schema";
    emit_constant_row(program, {db_name, name, std::string(type), ncol, wr, strict});
  };
  auto btree_row = [&](const schema::BTreeTable& t) {
    row(t.name, "table", int64_t(t.columns.size()), int64_t(!t.has_rowid), int64_t(t.is_strict));
  };
  if (arg) {
    const std::string name = table_lookup_name(*arg, db);
    if (auto t = schema.get_table(name)) {
      if (const auto* bt = t->as_btree())
        btree_row(*bt);
      else
        row(name, "table", 0, 0, 0);
    } else if (auto v = schema.get_view(name)) {
      row(v->name, "view", int64_t(v->columns.size()), 0, 0);
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& [n, t] : schema.tables) names.push_back(n);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (const auto* bt = schema.tables.at(n)->as_btree()) btree_row(*bt);
  names.clear();
  for (const auto& [n, v] : schema.views) names.push_back(n);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) row(schema.views.at(n)->name, "view", int64_t(schema.views.at(n)->columns.size()), 0, 0);
}

// The pragma's value as a word: the text of a name, keyword or string; none for numbers and the
// other expression forms.
std::optional<std::string> value_word(const ast::Expr& v) {
  if (const auto* n = v.get_if<ast::Expr::Name>()) return n->name.value;
  if (const auto* id = v.get_if<ast::Expr::Id>()) return id->name.value;
  if (const auto* lit = v.get_if<ast::Literal>()) {
    if (lit->kind == ast::Literal::Kind::Keyword) return lit->text;
    if (lit->kind == ast::Literal::Kind::String && lit->text.size() >= 2) return lit->text.substr(1, lit->text.size() - 2);
    if (lit->kind == ast::Literal::Kind::True) return std::string("true");
    if (lit->kind == ast::Literal::Kind::False) return std::string("false");
  }
  return std::nullopt;
}

// The text of a value written in single quotes; none for any other form.
std::optional<std::string> quoted_string(const ast::Expr& v) {
  if (const auto* n = v.get_if<ast::Expr::Name>(); n && n->name.quote == '\'') return n->name.value;
  if (const auto* lit = v.get_if<ast::Literal>();
      lit && lit->kind == ast::Literal::Kind::String && lit->text.size() >= 2 && lit->text.front() == '\'')
    return lit->text.substr(1, lit->text.size() - 2);
  return std::nullopt;
}

// Overwrites a text that held key material.
void enc_wipe(std::string& text) {
  storage::encryption::wipe_bytes(text.data(), text.size());
  text.clear();
}

const ast::Literal* pragma_numeric_literal(const ast::Expr& v) {
  const auto* lit = v.get_if<ast::Literal>();
  return lit && lit->kind == ast::Literal::Kind::Numeric ? lit : nullptr;
}

// On for "on", "true", "yes" (any case) or "1", and for any number but 0; off for anything else.
bool flag_value(const ast::Expr& v) {
  if (const auto* lit = pragma_numeric_literal(v)) return lit->text != "0";
  if (auto w = value_word(v))
    return eq_ignore_ascii_case(*w, "on") || eq_ignore_ascii_case(*w, "true") || eq_ignore_ascii_case(*w, "yes") || *w == "1";
  return false;
}

// A signed numeric literal as an integer (a real truncated toward zero, saturated).
Result<int64_t> number_value(const ast::Expr& v) {
  const ast::Expr* e = &v;
  bool negative = false;
  if (const auto* u = e->get_if<ast::Expr::Unary>();
      u && (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive)) {
    negative = u->op == ast::UnaryOperator::Negative;
    e = u->expr.get();
  }
  const ast::Literal* lit = pragma_numeric_literal(*e);
  if (!lit) return make_error(NerthError::InvalidArgument("signed-number must follow the format: ([+|-] numeric-literal)"));
  std::string text;
  for (char c : lit->text)
    if (c != '_') text.push_back(c);
  int64_t n = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), u, 16);
    if (ec != std::errc() || p != text.data() + text.size())
      return make_error(NerthError::InvalidArgument("signed-number must follow the format: ([+|-] numeric-literal)"));
    n = int64_t(u);
  } else if (auto i = as_integer(text)) {
    n = *i;
  } else {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
      return make_error(NerthError::InvalidArgument("signed-number must follow the format: ([+|-] numeric-literal)"));
    n = d >= 9.2233720368547758e18 ? INT64_MAX : d <= -9.2233720368547758e18 ? INT64_MIN : int64_t(d);
  }
  return negative ? (n == INT64_MIN ? INT64_MAX : -n) : n;
}

int32_t low32(int64_t n) { return int32_t(uint32_t(uint64_t(n))); }

void emit_integer_row(ProgramBuilder& program, const char* column, int64_t value) {
  program.add_pragma_result_column(column);
  emit_constant_row(program, {value});
}

// One value read when the program runs, into one row.
void emit_runtime_row(ProgramBuilder& program, const char* column, const std::function<void(uint32_t)>& read) {
  program.add_pragma_result_column(column);
  const uint32_t r = program.alloc_register();
  read(r);
  program.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
}

std::optional<uint32_t> header_u32(const std::shared_ptr<Pager>& pager, size_t offset) {
  if (!pager || !pager->db_initialized()) return std::nullopt;
  auto r = pager->with_header([&](const storage::pager::DatabaseHeader& h) {
    const uint8_t* b = h.as_bytes().data() + offset;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  });
  if (!r || !r->is_done()) return std::nullopt;
  return r->value();
}

uint32_t page_size_of(const std::shared_ptr<Pager>& pager, const ConnectionSettings* settings) {
  // Also a file not written yet: its pending page 1 holds the size it will get, whichever
  // connection set it.
  if (pager) {
    auto r = pager->with_header([](const storage::pager::DatabaseHeader& h) { return h.page_size.get(); });
    if (r && r->is_done()) return r->value();
    // Page 1 is still being read: the size the pager reads the file's pages with.
    if (r && pager->db_initialized() && storage::sqlite3_ondisk::PageSize::is_valid(pager->page_size())) return pager->page_size();
  }
  const uint32_t requested = settings ? settings->requested_page_size() : 4096;
  return requested >= 512 && (requested & (requested - 1)) == 0 ? requested : 4096;
}

// What the connection's cache-size setting becomes for `n` (pages, or KiB when negative), and the
// number of pages the cache then holds.
std::pair<int32_t, size_t> cache_size_for(int64_t n, uint32_t page_size) {
  uint64_t pages = 0;
  if (n >= 0) {
    pages = uint64_t(n);
  } else {
    const uint64_t kib = n == INT64_MIN ? uint64_t(INT64_MAX) : uint64_t(-n);
    const uint64_t bytes = kib > uint64_t(INT64_MAX) / 1024 ? uint64_t(INT64_MAX) : kib * 1024;
    pages = bytes / page_size;
  }
  if (pages > 2147450880) pages = 0;
  if (pages < 200) return {200, 200};
  return {low32(n), size_t(pages)};
}

// PRAGMA auto_vacuum = none | full | incremental. The mode can only be chosen before the main
// database's first page is written: it is then written into the header held in memory, and the
// first transaction writes it out. A database with any table, or whose first page is already in
// the file, keeps its mode and the pragma does nothing (as libsqlite3 does for WAL files, the only
// kind this engine writes): the mode of such a file decides where its root pages are, so changing
// it in place would leave a file with a pointer map that does not describe it.
Result<void> set_auto_vacuum(const ast::Expr& value, Resolver& resolver, const std::shared_ptr<Pager>& pager,
                             const CompilerConnection& connection, ProgramBuilder& program, size_t db) {
  using storage::pager::AutoVacuumMode;
  if (!connection.autovacuum_enabled)
    return make_error(NerthError::InvalidArgument("Autovacuum is not enabled. Use --experimental-autovacuum flag to enable it."));
  if (!pager || pager->db_initialized()) return {};
  for (const auto& [name, table] : resolver.main_schema().tables) {
    (void)table;
    if (!eq_ignore_ascii_case(name, "sqlite_schema") && !eq_ignore_ascii_case(name, "sqlite_master")) return {};
  }
  const auto* word = value.get_if<ast::Expr::Name>();
  std::optional<AutoVacuumMode> mode;
  if (word && eq_ignore_ascii_case(word->name.value, "none")) mode = AutoVacuumMode::None;
  else if (word && eq_ignore_ascii_case(word->name.value, "full")) mode = AutoVacuumMode::Full;
  else if (word && eq_ignore_ascii_case(word->name.value, "incremental")) mode = AutoVacuumMode::Incremental;
  if (!mode) return make_error(NerthError::InvalidArgument("invalid auto vacuum mode"));
  // The B-tree layer keeps the pointer map only in full mode: an incremental file could not be
  // written at all (every CREATE would fail), so the mode is refused here.
  if (*mode == AutoVacuumMode::Incremental)
    return make_error(NerthError::InvalidArgument("Incremental auto-vacuum is not supported"));
  TRY(pager->persist_auto_vacuum_mode(*mode));
  // The header's flag of incremental vacuuming follows the mode where auto-vacuum is on; here the
  // largest-root field is still 0 in the file, so the program ends at its first test.
  const uint32_t r = program.alloc_register();
  const BranchOffset on = program.allocate_label();
  program.emit_insn(insn::ReadCookie{.db = uint32_t(db), .dest = r, .cookie = Cookie::LargestRootPageNumber});
  program.emit_insn(insn::If{.reg = r, .target_pc = on, .jump_if_null = false});
  program.emit_insn(insn::Halt{.err_code = 0, .description = "Early halt because auto vacuum mode is not enabled",
                               .on_error = std::nullopt, .description_reg = std::nullopt});
  program.preassign_label_to_next_insn(on);
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::IncrementalVacuum,
                                    .value = *mode == AutoVacuumMode::Incremental ? 1 : 0, .p5 = 0});
  return {};
}

// The custom, struct and union types of a schema, sorted by name; an alias key (one that is not the
// lower-cased name of the type stored under it) is left out.
void list_types(const schema::Schema& schema, ProgramBuilder& program) {
  std::vector<std::string> keys;
  for (const auto& [key, def] : schema.types)
    if (key == normalized_name(def->name)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  auto rendered = [](const std::optional<ast::Expr>& e) { return e ? Cell{parser::render::to_sql(*e)} : Cell{}; };
  for (const std::string& key : keys) {
    const schema::TypeDef& def = *schema.types.at(key);
    const auto* custom = std::get_if<schema::TypeDef::Custom>(&def.kind);
    if (!custom) {
      emit_constant_row(program, {def.name, std::string("blob"), Cell{}, Cell{}, Cell{}, Cell{}});
      continue;
    }
    std::string type = def.name;
    if (!custom->params.empty()) {
      std::vector<std::string> params;
      for (const auto& p : custom->params) params.push_back(p.ty ? p.name + " " + *p.ty : p.name);
      type += fmt::format("({})", fmt::join(params, ", "));
    }
    Cell operators;
    if (!custom->operators.empty()) {
      std::vector<std::string> ops;
      for (const auto& o : custom->operators) ops.push_back(fmt::format("'{}'", o.op) + (o.func_name ? " " + *o.func_name : ""));
      operators = fmt::format("{}", fmt::join(ops, ", "));
    }
    emit_constant_row(program, {type, custom->base, rendered(custom->encode), rendered(custom->decode),
                                rendered(custom->default_), operators});
  }
}

constexpr const char* kListings[] = {"database_list", "foreign_key_list", "integrity_check", "quick_check", "index_info",
                                     "index_xinfo", "index_list", "table_list", "table_info", "table_xinfo"};

Result<void> translate_pragma(ast::Stmt::Pragma&& pragma, Resolver& resolver, std::shared_ptr<Pager> pager,
                              const CompilerConnection& connection, ProgramBuilder& program) {
  const std::string word = normalized_name(pragma.name.name.value);
  if (word == "pragma_list") {
    for (size_t i = 0; i < ast::kPragmaNameCount; ++i)
      emit_constant_row(program, {std::string(ast::pragma_name_str(static_cast<ast::PragmaName>(i)))});
    program.add_pragma_result_column("pragma_list");
    return {};
  }
  if (word == "foreign_key_check") {
    const size_t db = pragma.name.db_name ? TRY(resolver.resolve_database_id(pragma.name)) : 0;
    add_columns(program, {"table", "rowid", "parent", "fkid"});
    program.begin_read_on_database(uint32_t(db), resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; }));
    return fkey::emit_foreign_key_check(program, resolver, db, argument_text(pragma));
  }
  if (!ast::pragma_name_from_str(word)) return {};
  const bool schema_given = pragma.name.db_name.has_value();
  const size_t db = schema_given ? TRY(resolver.resolve_database_id(pragma.name)) : 0;
  const ast::Expr* value = pragma.body ? &std::visit([](const auto& b) -> const ast::Expr& { return b.value; }, pragma.body->node)
                                       : nullptr;
  const std::optional<std::string> arg = argument_text(pragma);
  ConnectionSettings* settings = connection.settings;
  ConnectionCounters* counters = connection.counters.get();
  const uint32_t version = resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
  auto reads = [&] {
    program.begin_read_on_database(uint32_t(db), version);
    if (db != 0) program.begin_read_on_database(0, resolver.main_schema().schema_version);
  };
  auto writes = [&] {
    program.begin_write_on_database(uint32_t(db), version);
    if (db != 0) program.begin_write_on_database(0, resolver.main_schema().schema_version);
    program.set_transaction_mode(TransactionMode::Write);
  };
  auto bump = [&] {
    if (settings) settings->bump_settings_version();
  };
  const bool listing = std::find_if(std::begin(kListings), std::end(kListings),
                                    [&](const char* n) { return word == n; }) != std::end(kListings);
  const bool assign = value && !listing;

  // Listings and checks.
  if (word == "integrity_check" || word == "quick_check") {
    uint32_t limit = 100;
    if (value)
      if (const auto* lit = pragma_numeric_literal(*value)) {
        std::string_view t = lit->text;
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // 0 reads as the default, never as "no check".
        if (ec == std::errc() && p == t.data() + t.size() && n > 0) limit = uint32_t(std::min<uint64_t>(n, UINT32_MAX));
      }
    return resolver.with_schema(db, [&](const schema::Schema& schema) {
      return translate_integrity_check(schema, resolver, program, uint32_t(db), limit, word == "quick_check");
    });
  }
  if (word == "table_info" || word == "table_xinfo" || word == "index_list" || word == "foreign_key_list") {
    const bool named = value && value->is<ast::Expr::Name>();
    size_t target = db;
    if (named && !schema_given) {
      const std::string n = normalized_name(*arg);
      target = n == "sqlite_temp_schema" || n == "sqlite_temp_master" ? 1 : TRY(resolver.resolve_existing_table_database_id(n));
    }
    const std::optional<std::string> name = named ? arg : std::nullopt;
    resolver.with_schema(target, [&](const schema::Schema& schema) {
      if (word == "index_list") list_indexes(schema, program, name);
      else if (word == "foreign_key_list") list_foreign_keys(schema, program, name);
      else list_table_info(schema, program, name, target, word == "table_xinfo");
    });
    return {};
  }
  if (word == "index_info" || word == "index_xinfo") {
    const bool named = value && value->is<ast::Expr::Name>();
    size_t target = db;
    if (named && !schema_given) {
      ast::QualifiedName q;
      q.name = ast::Name{std::nullopt, *arg};
      target = TRY(resolver.resolve_existing_index_database_id(q));
    }
    resolver.with_schema(target, [&](const schema::Schema& schema) {
      list_index_info(schema, program, named ? arg : std::nullopt, word == "index_xinfo");
    });
    return {};
  }
  if (word == "table_list") {
    add_columns(program, {"schema", "name", "type", "ncol", "wr", "strict"});
    const bool named = value && value->is<ast::Expr::Name>();
    std::vector<size_t> ids;
    if (schema_given) {
      ids.push_back(db);
    } else {
      // temp is listed whether or not it has been made: its schema table is always there.
      ids.push_back(0);
      ids.push_back(1);
      for (size_t id : TRY(resolver.attached_database_ids_in_search_order()).members()) ids.push_back(id);
    }
    for (size_t id : ids) {
      const std::string name = resolver.get_database_name_by_index(id).value_or("main");
      resolver.with_schema(id, [&](const schema::Schema& schema) {
        list_tables(schema, program, name, id, named ? arg : std::nullopt);
      });
    }
    return {};
  }
  if (word == "database_list") {
    add_columns(program, {"seq", "name", "file"});
    if (settings)
      for (const DatabaseListEntry& e : settings->database_list()) emit_constant_row(program, {e.seq, e.name, e.file});
    return {};
  }

  // Header values read and written when the program runs.
  const auto cookie = [&](const char* column, Cookie c) -> Result<void> {
    if (assign) {
      const int64_t n = TRY(number_value(*value));
      writes();
      program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = c, .value = int64_t(low32(n)), .p5 = 1});
      return {};
    }
    reads();
    emit_runtime_row(program, column, [&](uint32_t r) {
      program.emit_insn(insn::ReadCookie{.db = uint32_t(db), .dest = r, .cookie = c});
    });
    return {};
  };
  if (word == "user_version") return cookie("user_version", Cookie::UserVersion);
  if (word == "application_id") return cookie("application_id", Cookie::ApplicationId);
  if (word == "schema_version") {
    if (assign) return {};
    return cookie("schema_version", Cookie::SchemaVersion);
  }
  if (word == "page_count") {
    reads();
    emit_runtime_row(program, "page_count",
                     [&](uint32_t r) { program.emit_insn(insn::PageCount{.db = uint32_t(db), .dest = r}); });
    return {};
  }
  if (word == "max_page_count") {
    uint64_t new_max = 0;
    if (assign) new_max = uint64_t(std::max<int64_t>(TRY(number_value(*value)), 0));
    if (!assign) reads();
    emit_runtime_row(program, "max_page_count", [&](uint32_t r) {
      program.emit_insn(insn::MaxPgcnt{.db = uint32_t(db), .dest = r, .new_max = new_max});
    });
    return {};
  }
  if (word == "journal_mode") {
    std::optional<std::string> mode;
    if (assign) {
      mode = value_word(*value);
      if (!mode)
        return make_error(NerthError::InvalidArgument(
            fmt::format("string parameter expected, got {} instead", parser::render::to_sql(*value))));
      mode = normalized_name(*mode);
    }
    emit_runtime_row(program, "journal_mode", [&](uint32_t r) {
      program.emit_insn(insn::JournalMode{.db = uint32_t(db), .dest = r, .new_mode = mode});
    });
    return {};
  }
  if (word == "freelist_count") {
    emit_integer_row(program, "freelist_count", pager ? int64_t(pager->freepage_list()) : 0);
    return {};
  }
  if (word == "wal_checkpoint") {
    // An MVCC database checkpoints its store, TRUNCATE unless another mode is named; PASSIVE only
    // where passive store checkpoints are switched on.
    using Kind = storage::wal::CheckpointMode::Kind;
    const auto store = counters ? mvcc_store_for(*counters, uint32_t(db)) : nullptr;
    const bool passive_allowed = !store || store->experimental_mvcc_passive_checkpoint;
    storage::wal::CheckpointMode mode{passive_allowed ? Kind::Passive : Kind::Truncate, std::nullopt};
    // A name that is no mode runs the default checkpoint, as SQLite does.
    if (value && value->is<ast::Expr::Name>())
      if (auto m = storage::wal::CheckpointMode::from_str(*arg)) {
        if (m->kind == Kind::Passive && !passive_allowed)
          return make_error(NerthError::InvalidArgument("PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint"));
        mode = *m;
      }
    add_columns(program, {"busy", "log", "checkpointed"});
    // The register after the three results holds the connection's busy timeout in milliseconds:
    // how long the checkpoint of a store keeps trying while other transactions hold it off. A
    // change of the timeout makes the statement stale, so it is compiled again with the new one.
    const uint32_t r = program.alloc_registers(4);
    program.emit_insn(insn::Integer{.value = settings ? settings->busy_timeout_ms() : 0, .dest = r + 3});
    program.emit_insn(insn::Checkpoint{.database = uint32_t(db),
                                       .checkpoint_mode = std::make_shared<const storage::wal::CheckpointMode>(mode),
                                       .dest = r});
    program.emit_insn(insn::ResultRow{.start_reg = r, .count = 3});
    return {};
  }
  if (word == "locking_mode") {
    if (assign) {
      auto w = value_word(*value);
      if (!w || !eq_ignore_ascii_case(*w, "exclusive"))
        return make_error(NerthError::ParseError("Only exclusive locking mode is supported"));
    }
    program.add_pragma_result_column("locking_mode");
    emit_constant_row(program, {std::string("exclusive")});
    return {};
  }

  // Settings of the connection, read and changed while the statement is compiled.
  if (word == "foreign_keys") {
    if (assign) {
      if (counters) counters->foreign_keys_enabled = flag_value(*value);
      bump();
      return {};
    }
    emit_integer_row(program, "foreign_keys", counters && counters->foreign_keys_enabled);
    return {};
  }
  static constexpr std::pair<const char*, SettingFlag> kFlags[] = {
      {"full_column_names", SettingFlag::FullColumnNames},   {"short_column_names", SettingFlag::ShortColumnNames},
      {"ignore_check_constraints", SettingFlag::IgnoreCheckConstraints}, {"data_sync_retry", SettingFlag::DataSyncRetry},
      {"require_where", SettingFlag::RequireWhere},         {"i_am_a_dummy", SettingFlag::RequireWhere},
  };
  for (const auto& [name, f] : kFlags) {
    if (word != name) continue;
    if (assign) {
      if (settings) settings->set_flag(f, flag_value(*value));
      if (f != SettingFlag::RequireWhere && f != SettingFlag::IgnoreCheckConstraints) bump();
      return {};
    }
    emit_integer_row(program, name, settings && settings->flag(f));
    return {};
  }
  if (word == "query_only") {
    if (assign) {
      bool on = false;
      if (const auto* lit = pragma_numeric_literal(*value)) {
        if (auto n = as_integer(lit->text)) {
          on = *n != 0;
        } else {
          char* end = nullptr;
          const double d = std::strtod(lit->text.c_str(), &end);
          if (end != lit->text.c_str() + lit->text.size())
            return make_error(NerthError::ParseError("Invalid numeric value for PRAGMA query_only: " + lit->text));
          on = d != 0;
        }
      } else if (value->is<ast::Expr::Name>() || (value->is<ast::Literal>() && value->get_if<ast::Literal>()->kind ==
                                                                                  ast::Literal::Kind::String)) {
        const std::string w = *value_word(*value);
        on = w == "1" || eq_ignore_ascii_case(w, "on") || eq_ignore_ascii_case(w, "true");
      } else {
        return make_error(NerthError::ParseError("Invalid value for PRAGMA query_only: " + parser::render::to_sql(*value)));
      }
      if (settings) settings->set_flag(SettingFlag::QueryOnly, on);
      bump();
      return {};
    }
    emit_integer_row(program, "query_only", settings && settings->flag(SettingFlag::QueryOnly));
    return {};
  }
  if (word == "cipher") {
    if (assign) {
      std::optional<std::string> name = quoted_string(*value);
      if (!name)
        return make_error(NerthError::InvalidArgument(
            fmt::format("string parameter expected, got {} instead", parser::render::to_sql(*value))));
      if (settings) TRY(settings->set_encryption_cipher(*name));
      return {};
    }
    const std::string name = settings ? settings->encryption_cipher() : std::string();
    if (!name.empty()) {
      program.add_pragma_result_column("cipher");
      emit_constant_row(program, {name});
    }
    return {};
  }
  if (word == "hexkey") {
    if (assign) {
      std::optional<std::string> hex = quoted_string(*value);
      // The value is never shown: unquoted, it may still be the key.
      if (!hex) return make_error(NerthError::InvalidArgument("string parameter expected, got a value that is not a quoted string instead"));
      auto set = settings ? settings->set_encryption_hexkey(*hex) : Result<void>();
      enc_wipe(*hex);
      return set;
    }
    const bool has_key = settings && settings->has_encryption_key();
    program.add_pragma_result_column("hexkey");
    emit_constant_row(program, {std::string(has_key ? "encryption key is set for this session"
                                                    : "encryption key is not set for this session")});
    return {};
  }
  if (word == "mvcc_checkpoint_threshold" || word == "mvcc_gc_threshold") {
    const bool gc = word == "mvcc_gc_threshold";
    if (!settings) return make_error(NerthError::InternalError("MVCC not enabled"));
    if (assign) {
      // An integer literal, signed: a real is refused, not truncated.
      const ast::Expr* e = value;
      if (const auto* u = e->get_if<ast::Expr::Unary>();
          u && (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive))
        e = u->expr.get();
      const ast::Literal* lit = pragma_numeric_literal(*e);
      const std::optional<int64_t> n = lit && as_integer(lit->text) ? std::optional(TRY(number_value(*value))) : std::nullopt;
      if (!n || (*n < (gc ? 1 : 0) && *n != -1))
        return make_error(NerthError::ParseError(gc ? "mvcc_gc_threshold must be -1 (disabled) or a positive integer"
                                                    : "mvcc_checkpoint_threshold must be -1, 0, or a positive integer"));
      return gc ? settings->set_mvcc_gc_threshold(*n) : settings->set_mvcc_checkpoint_threshold(*n);
    }
    emit_integer_row(program, gc ? "mvcc_gc_threshold" : "mvcc_checkpoint_threshold",
                     TRY(gc ? settings->mvcc_gc_threshold() : settings->mvcc_checkpoint_threshold()));
    return {};
  }
  if (word == "busy_timeout") {
    if (assign) {
      const int64_t ms = std::max<int32_t>(low32(TRY(number_value(*value))), 0);
      if (settings) settings->set_busy_timeout_ms(ms);
      return {};
    }
    emit_integer_row(program, "busy_timeout", settings ? settings->busy_timeout_ms() : 0);
    return {};
  }
  if (word == "cache_size") {
    if (assign) {
      if (!value->is<ast::Literal>() && !value->is<ast::Expr::Unary>())
        return make_error(NerthError::ParseError("Invalid value for cache size pragma"));
      const int64_t n = TRY(number_value(*value));
      const auto [stored, pages] = cache_size_for(n, page_size_of(pager, settings));
      if (settings) settings->set_cache_size(stored);
      if (counters) counters->cache_size = stored;
      bump();
      if (pager) {
        auto r = pager->change_page_cache_size(std::max<size_t>(pages, 200));
        if (!r) return make_error(NerthError::InternalError("Failed to update page cache size: " + r.error().to_string()));
      }
      return {};
    }
    emit_integer_row(program, "cache_size", settings ? settings->cache_size() : counters ? counters->cache_size : -2000);
    return {};
  }
  if (word == "page_size") {
    if (assign) {
      auto parsed = number_value(*value);
      if (!parsed) return make_error(NerthError::ParseError("Invalid value for page size pragma"));
      const int64_t n = *parsed;
      if (settings) TRY(settings->reset_page_size(uint32_t(uint64_t(n))));
      return {};
    }
    emit_integer_row(program, "page_size", page_size_of(pager, settings));
    return {};
  }
  if (word == "synchronous") {
    if (assign) {
      uint8_t mode = 2;
      if (const auto* lit = pragma_numeric_literal(*value)) {
        mode = lit->text == "0" ? 0 : lit->text == "1" ? 1 : 2;
      } else if (auto w = value_word(*value)) {
        mode = *w == "0" || eq_ignore_ascii_case(*w, "off") ? 0 : *w == "1" || eq_ignore_ascii_case(*w, "normal") ? 1 : 2;
      }
      if (counters) counters->sync_mode = mode;
      bump();
      return {};
    }
    emit_integer_row(program, "synchronous", counters ? counters->sync_mode : 2);
    return {};
  }
  if (word == "temp_store") {
    if (assign) {
      std::optional<uint8_t> v;
      std::optional<std::string> w;
      if (const auto* lit = pragma_numeric_literal(*value)) w = lit->text;
      else w = value_word(*value);
      if (w) {
        if (*w == "0" || eq_ignore_ascii_case(*w, "default")) v = 0;
        else if (*w == "1" || eq_ignore_ascii_case(*w, "file")) v = 1;
        else if (*w == "2" || eq_ignore_ascii_case(*w, "memory")) v = 2;
      }
      if (!v) return make_error(NerthError::ParseError("temp_store must be 0, 1, 2, DEFAULT, FILE, or MEMORY"));
      if (settings && !settings->autocommit() && resolver.has_temp_database)
        return make_error(NerthError::ParseError("temporary storage cannot be changed from within a transaction"));
      if (counters && counters->temp_store != *v) {
        counters->temp_store = *v;
        bump();
      }
      return {};
    }
    emit_integer_row(program, "temp_store", counters ? counters->temp_store : 0);
    return {};
  }
  if (word == "auto_vacuum") {
    if (assign) return set_auto_vacuum(*value, resolver, pager, connection, program, db);
    emit_integer_row(program, "auto_vacuum", pager ? int64_t(pager->auto_vacuum_mode()) : 0);
    return {};
  }
  if (word == "encoding") {
    if (assign) return make_error(NerthError::ParseError("encoding cannot be changed once set"));
    std::string text = "UTF-8";
    if (auto v = header_u32(pager, 56)) {
      if (*v == 2) text = "UTF-16le";
      else if (*v == 3) text = "UTF-16be";
      else if (*v != 1 && *v != 0) text = fmt::format("TextEncoding::Invalid({})", *v);
    }
    program.add_pragma_result_column("encoding");
    emit_constant_row(program, {text});
    return {};
  }
  if (word == "cache_spill") {
    if (assign) {
      if (pager) pager->page_cache().write()->set_spill_enabled(flag_value(*value));
      bump();
      return {};
    }
    emit_integer_row(program, "cache_spill", pager ? int64_t(pager->page_cache().read()->spill_enabled()) : 1);
    return {};
  }
  if (word == "module_list") {
    if (assign) return {};
    program.add_pragma_result_column("module_list");
    if (const SymbolTable* syms = resolver.symbol_table())
      for (const auto& [name, module] : syms->vtab_modules->modules()) emit_constant_row(program, {name});
    return {};
  }
  if (word == "function_list") {
    add_columns(program, {"name", "builtin", "type", "enc", "narg", "flags"});
    for (const auto& f : functions::Func::builtin_function_list())
      emit_constant_row(program, {f.name, int64_t(1), std::string(f.func_type), std::string("utf8"), int64_t(f.narg),
                                  int64_t(f.deterministic ? 2099200 : 2097152)});
    if (const SymbolTable* syms = resolver.symbol_table())
      for (const auto& [name, f] : syms->functions)
        emit_constant_row(program, {name, int64_t(0), std::string(f->is_aggregate ? "a" : "s"), std::string("utf8"),
                                    int64_t(f->argc), int64_t(f->deterministic ? 2048 : 0)});
    return {};
  }
  if (word == "list_types") {
    if (assign) return make_error(NerthError::ParseError("PRAGMA list_types does not take a value"));
    add_columns(program, {"type", "parent", "encode", "decode", "default", "operators"});
    for (const char* primitive : {"INTEGER", "REAL", "TEXT", "BLOB", "ANY"})
      emit_constant_row(program, {std::string(primitive), Cell{}, Cell{}, Cell{}, Cell{}, Cell{}});
    list_types(resolver.main_schema(), program);
    return {};
  }
  if (word == "legacy_file_format" || word == "empty_result_callbacks" || word == "vdbe_trace") return {};
  if (word == "capture_data_changes_conn" || word == "unstable_capture_data_changes_conn") {
    if (assign) {
      std::optional<std::string> text = quoted_string(*value);
      if (!text)
        return make_error(NerthError::InvalidArgument(
            fmt::format("string parameter expected, got {} instead", parser::render::to_sql(*value))));
      // The value is checked now; the capture tables are made and the setting installed when the
      // program runs.
      const auto parsed = TRY(parse_capture_data_changes(*text, CdcVersion::V2));
      program.begin_write_on_database(0, resolver.main_schema().schema_version);
      program.set_transaction_mode(TransactionMode::Write);
      program.emit_insn(insn::InitCdcVersion{.cdc_table_name = parsed ? parsed->table : std::string(),
                                             .version = std::make_shared<const CdcVersion>(CdcVersion::V2),
                                             .cdc_mode = *text});
      return {};
    }
    add_columns(program, {"mode", "table", "version"});
    if (const auto& cdc = connection.capture_data_changes) {
      Cell version;
      if (cdc->version) version = fmt::format("v{}", *cdc->version);
      emit_constant_row(program, {cdc->mode, cdc->table, version});
    } else {
      emit_constant_row(program, {std::string("off"), Cell{}, Cell{}});
    }
    return {};
  }
  // A pragma the engine knows but this compiler does not build yet is refused rather than
  // answered with nothing.
  return make_error(NerthError::ParseError(fmt::format("PRAGMA {} is not supported yet", word)));
}

}  // namespace

void register_pragma_translator(StatementTranslators& t) { t.pragma = translate_pragma; }

}  // namespace vantu::core::ddl
