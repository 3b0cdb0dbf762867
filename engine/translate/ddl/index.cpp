// CREATE INDEX and REINDEX, and the index refill both share.
//
// A refill scans the table, makes every row's key record (the key columns, then the rowid), sorts
// the records by key and then by rowid, and appends them to the index in that order: entries go
// in ascending order even after the sorter spilled to disk, and a UNIQUE index is checked by
// comparing each key with the one before it (a key holding NULL never counts as a duplicate).
//
// CREATE INDEX creates the B-tree, writes the schema row, fills the index, raises the schema
// version and has the connection read the new row back. REINDEX empties each target index in
// place (its root page stays) and refills it; the schema is not touched.
#include <algorithm>

#include <fmt/format.h>

#include "engine/schema/expr_walk.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/translate/dml/capture.hpp"
#include "engine/translate/dml/row.hpp"
#include "engine/translate/ddl/index_method.hpp"
#include "engine/translate/expr/columns.hpp"
#include "engine/translate/expr/self_table.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;
using schema::BTreeTable;
using schema::Index;
using schema::IndexColumn;

namespace {

NerthError index_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

bool is_rowid_word(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") || eq_ignore_ascii_case(n, "oid");
}

// Whether an index key expression reads only the table's own columns through deterministic
// functions, with no subquery, parameter or clock.
bool valid_index_expression(const ast::Expr& expr, const BTreeTable& table) {
  bool valid = true;
  schema::walk_expr(expr, [&](const ast::Expr& e) {
    if (!valid) return false;
    if (e.is<ast::Expr::Exists>() || e.is<ast::Expr::InSelect>() || e.is<ast::Expr::Subquery>() ||
        e.is<ast::Expr::Raise>() || e.is<ast::Expr::Variable>()) {
      valid = false;
    } else if (const auto* lit = e.get_if<ast::Literal>()) {
      using K = ast::Literal::Kind;
      valid = lit->kind != K::CurrentDate && lit->kind != K::CurrentTime && lit->kind != K::CurrentTimestamp;
    } else if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
      const schema::SchemaFunctionInfo info = schema::schema_function_info(f->name.value, f->args.size());
      valid = !f->filter_over.over_clause && info.known && !info.aggregate &&
              schema::is_deterministic_schema_function_call(f->name.value, f->args);
    } else if (const auto* fs = e.get_if<ast::Expr::FunctionCallStar>()) {
      const schema::SchemaFunctionInfo info = schema::schema_function_info(fs->name.value, 0);
      valid = !fs->filter_over.over_clause && info.known && !info.aggregate && info.deterministic;
    } else if (const auto* id = e.get_if<ast::Expr::Id>()) {
      valid = table.get_column(id->name.value).has_value();
    } else if (const auto* n = e.get_if<ast::Expr::Name>()) {
      valid = table.get_column(n->name.value).has_value();
    } else if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
      valid = eq_ignore_ascii_case(q->table.value, table.name) && table.get_column(q->column.value).has_value();
    } else if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      valid = eq_ignore_ascii_case(d->table.value, table.name) && table.get_column(d->column.value).has_value();
    }
    return valid;
  });
  return valid;
}

// The table column a key names: a bare or quoted name, a qualified name (by its last part), or a
// string literal holding a column name.
std::optional<std::pair<size_t, const schema::Column*>> key_column(const ast::Expr& e, const BTreeTable& table) {
  if (const auto* id = e.get_if<ast::Expr::Id>()) return table.get_column(id->name.value);
  if (const auto* n = e.get_if<ast::Expr::Name>()) return table.get_column(n->name.value);
  if (const auto* q = e.get_if<ast::Expr::Qualified>()) return table.get_column(q->column.value);
  if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) return table.get_column(d->column.value);
  if (const auto* lit = e.get_if<ast::Literal>(); lit && lit->kind == ast::Literal::Kind::String) {
    std::string_view t = lit->text;
    if (t.size() >= 2) t = t.substr(1, t.size() - 2);
    return table.get_column(std::string(t));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<IndexColumn>> resolve_index_keys(const BTreeTable& table, const std::vector<ast::SortedColumn>& keys,
                                                    const Resolver* resolver) {
  std::vector<IndexColumn> out;
  for (const ast::SortedColumn& key : keys) {
    const ast::Expr* e = &key.expr;
    std::optional<std::string> collation_name;
    for (;;) {
      if (const auto* p = e->get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
        e = &p->exprs[0];
      } else if (const auto* c = e->get_if<ast::Expr::Collate>()) {
        if (!collation_name) collation_name = c->collation.value;
        e = c->expr.get();
      } else {
        break;
      }
    }
    std::optional<CollationSeq> collation;
    if (collation_name) {
      collation = resolver ? TRY(resolver->resolve_collation(*collation_name)) : TRY(CollationSeq::new_(*collation_name));
      if (collation->kind() == CollationSeq::Kind::Custom)
        return make_error(index_refusal("custom collations are not supported in indexes"));
    }
    IndexColumn col;
    col.order = key.order.value_or(SortOrder::Asc);
    if (auto found = key_column(*e, table)) {
      // An index keeps stored values in the order of their bytes: a type whose stored form is
      // decoded for queries must say how its values order.
      if (resolver && table.is_strict)
        if (auto type = resolver->main_schema().get_type_def_unchecked(util::normalize_ident(found->second->ty_str))) {
          // A STRUCT or UNION value is one encoded BLOB with no order of its own.
          if (std::holds_alternative<schema::TypeDef::Struct>(type->kind) ||
              std::holds_alternative<schema::TypeDef::Union>(type->kind))
            return make_error(index_refusal(
                fmt::format("cannot create index on STRUCT/UNION column '{}'", found->second->name.value_or("?"))));
          if (const auto* custom = std::get_if<schema::TypeDef::Custom>(&type->kind); custom && custom->decode &&
              std::none_of(custom->operators.begin(), custom->operators.end(), [](const auto& o) { return o.op == "<"; }))
            return make_error(index_refusal(fmt::format(
                "cannot create index on column '{}' of type '{}': type does not declare OPERATOR '<'",
                found->second->name.value_or("?"), type->name)));
        }
      col.name = found->second->name.value_or("");
      col.pos_in_table = found->first;
      col.collation = collation ? collation : found->second->declared_collation();
      col.default_ = found->second->default_;
    } else {
      const bool bad_literal = e->is<ast::Literal>() && e->get_if<ast::Literal>()->kind == ast::Literal::Kind::String;
      if (bad_literal || !valid_index_expression(*e, table))
        return make_error(
            index_refusal(fmt::format("Error: invalid expression in CREATE INDEX: {}", parser::render::to_sql(key.expr))));
      col.name = parser::render::to_sql(key.expr);
      col.pos_in_table = static_cast<size_t>(-1);
      col.collation = collation;
      col.expr = *e;
    }
    out.push_back(std::move(col));
  }
  return out;
}

namespace {

// A copy of a schema expression whose column names read the row held in registers.
Result<ast::Expr> bind_to_row(const ast::Expr& expr, const BTreeTable& table) {
  ast::Expr out = expr;
  auto bind_name = [&](std::string_view name) -> std::optional<ast::Expr> {
    if (auto found = table.get_column(std::string(name)))
      return ast::Expr{ast::Expr::Column{std::nullopt, ast::TableInternalId{0}, found->first, found->second->is_rowid_alias()}};
    if (is_rowid_word(name)) return ast::Expr{ast::Expr::RowId{std::nullopt, ast::TableInternalId{0}}};
    return std::nullopt;
  };
  TRY(walk_expr_mut(out, [&](ast::Expr& e) -> Result<WalkControl> {
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      if (auto b = bind_name(id->name.value)) e = std::move(*b);
    } else if (auto* n = e.get_if<ast::Expr::Name>()) {
      if (auto b = bind_name(n->name.value)) e = std::move(*b);
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (eq_ignore_ascii_case(q->table.value, table.name))
        if (auto b = bind_name(q->column.value)) e = std::move(*b);
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      if (eq_ignore_ascii_case(d->table.value, table.name))
        if (auto b = bind_name(d->column.value)) e = std::move(*b);
    }
    return WalkControl::Continue;
  }));
  return out;
}

// The row of the table cursor in registers, for expressions that read it.
struct RowInRegs {
  SelfTableContext ctx;
};

// Where column `i` sits in the stored record (generated columns take no place in it).
size_t stored_position(const BTreeTable& table, size_t i) {
  return i < table.logical_to_physical_map.size() ? table.logical_to_physical_map[i] : i;
}

RowInRegs load_row(ProgramBuilder& program, const std::shared_ptr<const BTreeTable>& table, CursorID cursor) {
  RowInRegs row;
  row.ctx.table = table;
  const uint32_t rowid = program.alloc_register();
  program.emit_insn(insn::RowId{.cursor_id = cursor, .dest = rowid});
  const std::optional<size_t> alias = table->rowid_alias_position();
  const uint32_t c0 = program.alloc_registers(uint32_t(table->columns.size()));
  for (size_t i = 0; i < table->columns.size(); ++i) {
    if (alias && *alias == i) {
      row.ctx.column_regs.push_back(rowid);
      continue;
    }
    // As the row reads: the default of a column added after it was stored, and a REAL column's
    // whole number stored as an integer read back as a real (expressions over it see 3.0, not 3).
    if (!table->columns[i].is_generated()) dml::emit_stored_column(program, *table, cursor, i, c0 + uint32_t(i));
    row.ctx.column_regs.push_back(c0 + uint32_t(i));
  }
  row.ctx.rowid_alias_column = alias;
  row.ctx.rowid_reg = rowid;
  return row;
}

Result<void> emit_row_expr(ProgramBuilder& program, Resolver& resolver, const RowInRegs& row, const ast::Expr& expr,
                           uint32_t dest) {
  const ast::Expr bound = TRY(bind_to_row(expr, *row.ctx.table));
  TRY(with_self_table_context(row.ctx, [&]() -> Result<uint32_t> {
    return translate_expr_no_constant_opt(program, nullptr, bound, dest, resolver, NoConstantOptReason::RegisterReuse);
  }));
  return {};
}

// The row with its generated columns computed from the stored ones, in dependency order.
Result<RowInRegs> load_full_row(ProgramBuilder& program, Resolver& resolver, const std::shared_ptr<const BTreeTable>& table,
                                CursorID cursor) {
  RowInRegs row = load_row(program, table, cursor);
  if (!table->has_virtual_columns) return row;
  for (size_t i : TRY(table->columns_topo_sort())) {
    const schema::Column& c = table->columns[i];
    if (!c.is_generated()) continue;
    const uint32_t dest = row.ctx.column_regs[i];
    TRY(emit_row_expr(program, resolver, row, c.generated_type.virtual_->expr, dest));
    program.emit_column_affinity(dest, c.affinity_with_strict(table->is_strict));
  }
  return row;
}

std::string unique_violation(const std::string& table, const Index& index) {
  if (index.columns.size() == 1) return fmt::format("{}.{}", table, index.columns[0].name);
  std::string cols;
  for (size_t i = 0; i < index.columns.size(); ++i) cols += (i ? ", " : "") + index.columns[i].name;
  return fmt::format("{}.({})", table, cols);
}

}  // namespace

Result<uint32_t> emit_index_key_for_row(ProgramBuilder& program, Resolver& resolver,
                                        const std::shared_ptr<const BTreeTable>& table, const Index& index,
                                        CursorID table_cursor, BranchOffset outside) {
  const uint32_t n = uint32_t(index.columns.size());
  bool needs_row = bool(index.where_clause);
  for (const IndexColumn& c : index.columns)
    needs_row = needs_row || c.expr.has_value() ||
                (c.pos_in_table < table->columns.size() && table->columns[c.pos_in_table].is_generated());
  std::optional<RowInRegs> row;
  if (needs_row) row = TRY(load_full_row(program, resolver, table, table_cursor));
  if (index.where_clause) {
    const uint32_t w = program.alloc_register();
    TRY(emit_row_expr(program, resolver, *row, *index.where_clause, w));
    program.emit_insn(insn::IfNot{.reg = w, .target_pc = outside, .jump_if_null = true});
  }
  const uint32_t k = program.alloc_registers(n + 1);
  const std::optional<size_t> alias = table->rowid_alias_position();
  for (uint32_t i = 0; i < n; ++i) {
    const IndexColumn& c = index.columns[i];
    if (c.expr) {
      TRY(emit_row_expr(program, resolver, *row, *c.expr, k + i));
    } else if (alias && *alias == c.pos_in_table) {
      program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = k + i});
    } else if (table->columns[c.pos_in_table].is_generated()) {
      program.emit_insn(insn::Copy{.src_reg = row->ctx.column_regs[c.pos_in_table], .dst_reg = k + i, .extra_amount = 0});
    } else {
      program.emit_column(table_cursor, uint32_t(stored_position(*table, c.pos_in_table)), k + i,
                          default_value_of(table->columns[c.pos_in_table], table->is_strict));
    }
  }
  program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = k + n});
  return k;
}

bool table_has_row_constraints(const schema::BTreeTable& table) {
  for (const schema::Column& c : table.columns)
    if (c.notnull() && !c.is_rowid_alias()) return true;
  for (const schema::CheckConstraint& c : table.check_constraints)
    if (!c.from_domain) return true;
  return false;
}

Result<void> emit_row_constraint_checks(ProgramBuilder& program, Resolver& resolver,
                                       const std::shared_ptr<const BTreeTable>& table, CursorID table_cursor,
                                       uint32_t message_reg, const std::function<void()>& report) {
  if (!table_has_row_constraints(*table)) return {};
  const RowInRegs row = TRY(load_full_row(program, resolver, table, table_cursor));
  for (size_t i = 0; i < table->columns.size(); ++i) {
    const schema::Column& c = table->columns[i];
    if (!c.notnull() || c.is_rowid_alias()) continue;
    const BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = row.ctx.column_regs[i], .target_pc = ok});
    const std::string column = c.name ? *c.name : fmt::format("column{}", i);
    program.emit_insn(insn::String8{.value = fmt::format("NULL value in {}.{}", table->name, column), .dest = message_reg});
    report();
    program.preassign_label_to_next_insn(ok);
  }
  for (const schema::CheckConstraint& c : table->check_constraints) {
    if (c.from_domain) continue;
    const uint32_t r = program.alloc_register();
    TRY(emit_row_expr(program, resolver, row, c.expr, r));
    const BranchOffset ok = program.allocate_label();
    program.emit_insn(insn::If{.reg = r, .target_pc = ok, .jump_if_null = true});
    program.emit_insn(insn::String8{.value = "CHECK constraint failed in " + table->name, .dest = message_reg});
    report();
    program.preassign_label_to_next_insn(ok);
  }
  return {};
}

Result<void> emit_refill_index(ProgramBuilder& program, Resolver& resolver, uint32_t db,
                               const std::shared_ptr<const BTreeTable>& table, const std::shared_ptr<const Index>& index,
                               CursorID index_cursor, RegisterOrLiteral root, std::optional<int64_t> clear_root) {
  const uint32_t n = uint32_t(index->columns.size());
  const CursorID table_cursor = program.alloc_cursor_id(CursorType::BTreeTable(table));
  const CursorID sorter = program.alloc_cursor_id(CursorType::Sorter());
  const CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(n + 1));

  // Sorted by the key, then by the rowid: every entry lands after the one before it.
  std::vector<SorterKey> keys;
  for (const IndexColumn& c : index->columns) keys.push_back(SorterKey{c.order, c.collation, std::nullopt});
  keys.push_back(SorterKey{});
  program.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = n + 1, .order_collations_nulls = std::move(keys),
                                     .comparators = {}});
  // The sorted record's register is the pseudo cursor's own: SorterData copies each record once.
  const uint32_t sorted = program.alloc_register();
  program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = sorted, .num_fields = n + 1});
  program.emit_insn(insn::OpenRead{.cursor_id = table_cursor, .root_page = RegisterOrLiteral::Literal(table->root_page), .db = db});
  const BranchOffset scan_end = program.allocate_label(), scan = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = table_cursor, .pc_if_empty = scan_end});
  program.preassign_label_to_next_insn(scan);

  const uint32_t k = TRY(emit_index_key_for_row(program, resolver, table, *index, table_cursor, skip));
  // The sorter writes the entry's record straight from the key's registers into its buffer, as
  // MakeRecord of them would make it: no record is made in a register and copied.
  TRY(u16_operand(size_t{k} + n));
  program.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = 0, .start_reg = k, .count = n + 1});
  program.preassign_label_to_next_insn(skip);
  program.emit_insn(insn::Next{.cursor_id = table_cursor, .pc_if_next = scan});
  program.preassign_label_to_next_insn(scan_end);
  if (clear_root) program.emit_insn(insn::ClearBtree{.db = db, .root = *clear_root});
  program.emit_insn(insn::OpenWrite{.cursor_id = index_cursor, .root_page = root, .db = db});
  const BranchOffset done = program.allocate_label(), loop = program.allocate_label();
  program.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = done});
  if (index->unique) {
    const BranchOffset first = program.allocate_label(), insert = program.allocate_label();
    program.emit_insn(insn::Goto{.target_pc = insert});
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::SorterCompare{.cursor_id = sorter, .pc_when_nonequal = first, .sorted_record_reg = sorted,
                                          .num_regs = n});
    program.emit_insn(insn::Halt{.err_code = 2067, .description = unique_violation(normalized_name(table->name), *index),
                                 .on_error = std::nullopt, .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(first);
    program.preassign_label_to_next_insn(insert);
  } else {
    program.preassign_label_to_next_insn(loop);
  }
  program.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = sorted, .pseudo_cursor = pseudo});
  program.emit_insn(insn::SeekEnd{.cursor_id = index_cursor});
  program.emit_insn(insn::IdxInsert{.cursor_id = index_cursor, .record_reg = sorted, .unpacked_start = std::nullopt,
                                    .unpacked_count = std::nullopt, .flags = 0});
  program.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = loop});
  program.preassign_label_to_next_insn(done);
  program.emit_insn(insn::Close{.cursor_id = sorter});
  program.emit_insn(insn::Close{.cursor_id = table_cursor});
  program.emit_insn(insn::Close{.cursor_id = index_cursor});
  return {};
}

namespace {

Result<TranslateOutcome> translate_create_index(ast::Stmt::CreateIndex&& stmt, Resolver& resolver, ProgramBuilder& program,
                                                const CompilerConnection& connection) {
  if (stmt.using_ || !stmt.with_clause.empty())
    return translate_create_method_index(std::move(stmt), resolver, program, connection);
  // The stored text names no schema: the row lives in that schema already.
  ast::Stmt::CreateIndex stored = stmt;
  stored.idx_name.db_name.reset();
  const std::string sql = parser::render::to_sql(ast::Stmt{std::move(stored)});
  const size_t db = stmt.idx_name.db_name ? TRY(resolver.resolve_database_id(stmt.idx_name))
                                          : TRY(resolver.resolve_existing_table_database_id(stmt.tbl_name.value));
  // The index is stored under its name as typed; the table is looked up with ASCII case folded.
  const std::string name = stmt.idx_name.name.value;
  const std::string table_name = normalized_name(stmt.tbl_name.value);
  if (table_name == "sqlite_sequence") return make_error(index_refusal("table sqlite_sequence may not be indexed"));
  if (resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_materialized_view(table_name) != nullptr; }))
    return make_error(index_refusal("views may not be indexed"));
  for (const std::string* n : {&name, &table_name})
    if (starts_with_ignore_ascii_case(*n, "sqlite_") || starts_with_ignore_ascii_case(*n, "__vantu_internal_"))
      return make_error(index_refusal(fmt::format("Object name reserved for internal use: {}",
                                            parser::render::to_sql(stmt.idx_name))));
  const uint32_t version = resolver.with_schema(db, [](const schema::Schema& s) { return s.schema_version; });
  program.begin_write_on_database(uint32_t(db), version);

  struct Found {
    bool name_taken = false;
    std::shared_ptr<const schema::Table> table;
  };
  const Found found = resolver.with_schema(db, [&](const schema::Schema& s) {
    return Found{!s.is_unique_idx_name(name), s.get_table(table_name)};
  });
  if (found.name_taken) {
    if (stmt.if_not_exists) return TranslateOutcome{};
    return make_error(index_refusal(fmt::format("Error: index with name '{}' already exists.", normalized_name(name))));
  }
  if (!found.table) return make_error(index_refusal(fmt::format("Error: table '{}' does not exist.", table_name)));
  const BTreeTable* bt = found.table->as_btree();
  if (!bt) return make_error(index_refusal(fmt::format("Error: table '{}' is not a b-tree table.", table_name)));
  if (!bt->has_rowid) return make_error(index_refusal("CREATE INDEX on WITHOUT ROWID tables is not supported"));
  const std::shared_ptr<const BTreeTable> table =
      resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_btree_table(table_name); });

  auto index = std::make_shared<Index>();
  index->name = name;
  index->table_name = table->name;
  index->columns = TRY(resolve_index_keys(*table, stmt.columns, &resolver));
  // A file that predates descending keys builds every index ascending.
  if (!resolver.with_schema(db, [](const schema::Schema& s) { return s.descending_keys; }))
    for (IndexColumn& c : index->columns) c.order = SortOrder::Asc;
  index->unique = stmt.unique;
  index->has_rowid = true;
  index->where_clause = stmt.where_clause;
  if (!index->validate_where_expr(*table))
    return make_error(index_refusal(fmt::format(
        "Error: cannot use aggregate, window functions or reference other tables in WHERE clause of CREATE INDEX:\n {}",
        parser::render::to_sql(*stmt.where_clause))));

  const CursorID sc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
  const uint32_t root = program.alloc_register();
  const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(index));
  program.emit_insn(insn::CreateBtree{.db = uint32_t(db), .root = root, .flags = 2});
  program.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = uint32_t(db)});
  const std::optional<dml::Capture> capture = TRY(open_schema_capture(program, resolver, connection));
  TRY(emit_schema_entry(program, sc, SchemaRowKind::Index, name, table->name, root, sql, capture ? &*capture : nullptr));
  TRY(emit_refill_index(program, resolver, uint32_t(db), table, index, ic, RegisterOrLiteral::Register(root), std::nullopt));
  program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::SchemaVersion,
                                    .value = int64_t(uint32_t(version + 1)), .p5 = 0});
  program.emit_insn(insn::ParseSchema{
      .db = uint32_t(db), .where_clause = fmt::format("name = '{}' AND type = 'index'", util::escape_single_quotes(name))});
  program.emit_insn(insn::Close{.cursor_id = sc});
  return TranslateOutcome{};
}

struct ReindexTarget {
  size_t db;
  std::shared_ptr<const BTreeTable> table;
  std::shared_ptr<const Index> index;
};

// Every index of every B-tree table of one schema, table by table.
void all_indexes_of(const schema::Schema& s, size_t db, std::vector<ReindexTarget>& out,
                    const std::function<bool(const Index&)>& keep) {
  std::vector<std::string> tables;
  for (const auto& [t, list] : s.indexes) tables.push_back(t);
  std::sort(tables.begin(), tables.end());
  for (const std::string& t : tables) {
    auto table = s.get_btree_table(t);
    if (!table) continue;
    for (const auto& idx : s.get_indices(t))
      if (idx->root_page > 0 && keep(*idx)) out.push_back({db, table, idx});
  }
}

std::vector<size_t> database_ids(const Resolver& resolver) {
  std::vector<size_t> ids = {0};
  if (resolver.has_temp_database) ids.push_back(1);
  if (auto attached = resolver.attached_database_ids_in_search_order())
    for (size_t id : attached->members()) ids.push_back(id);
  return ids;
}

// A table (all its indexes; a view or virtual table gives none but counts as found) or an index
// of this name in one schema.
bool find_reindex_table(const schema::Schema& s, size_t db, const std::string& name, std::vector<ReindexTarget>& out) {
  if (auto t = s.get_table(name)) {
    if (auto bt = s.get_btree_table(name))
      for (const auto& idx : s.get_indices(name)) out.push_back({db, bt, idx});
    return true;
  }
  return s.get_view(name) != nullptr;
}

bool find_reindex_index(const schema::Schema& s, size_t db, const std::string& name, std::vector<ReindexTarget>& out) {
  for (const auto& [t, list] : s.indexes)
    for (const auto& idx : list)
      if (eq_ignore_ascii_case(idx->name, name))
        if (auto bt = s.get_btree_table(t)) {
          out.push_back({db, bt, idx});
          return true;
        }
  return false;
}

// An index whose method keeps its own storage cannot be rebuilt from the table; nor can a backing
// B-tree of a table that has such an index (the method keeps its own entries in it).
Result<void> check_reindex_targets(Resolver& resolver, const std::vector<ReindexTarget>& targets) {
  for (const ReindexTarget& t : targets) {
    if (!t.index->has_method()) continue;
    const bool owned = t.index->method_backing_btree && resolver.with_schema(t.db, [&](const schema::Schema& s) {
      for (const auto& other : s.get_indices(t.table->name))
        if (other->uses_method_cursor()) return true;
      return false;
    });
    if (t.index->uses_method_cursor() || owned)
      return make_error(index_refusal("REINDEX is not supported for custom index methods without a backing btree"));
  }
  return {};
}

Result<TranslateOutcome> translate_reindex(ast::Stmt::Reindex&& stmt, Resolver& resolver, ProgramBuilder& program,
                                           const CompilerConnection& connection) {
  if (connection.has_mv_store) return make_error(index_refusal("REINDEX is not supported in MVCC mode"));
  std::vector<ReindexTarget> targets;
  if (!stmt.name) {
    for (size_t db : database_ids(resolver))
      resolver.with_schema(db, [&](const schema::Schema& s) { all_indexes_of(s, db, targets, [](const Index&) { return true; }); });
  } else if (stmt.name->db_name) {
    const size_t db = TRY(resolver.resolve_database_id(*stmt.name));
    const std::string name = normalized_name(stmt.name->name.value);
    const bool found = resolver.with_schema(db, [&](const schema::Schema& s) {
      return find_reindex_table(s, db, name, targets) || find_reindex_index(s, db, name, targets);
    });
    if (!found) return make_error(index_refusal("unable to identify the object to be reindexed"));
  } else {
    const std::string name = normalized_name(stmt.name->name.value);
    std::vector<size_t> order = database_ids(resolver);
    // Temp first, then main, then the attached databases.
    if (order.size() > 1 && order[1] == 1) std::swap(order[0], order[1]);
    if (auto collation = CollationSeq::new_(name)) {
      for (size_t db : database_ids(resolver))
        resolver.with_schema(db, [&](const schema::Schema& s) {
          all_indexes_of(s, db, targets, [&](const Index& idx) {
            for (const IndexColumn& c : idx.columns)
              if (c.collation.value_or(CollationSeq::Binary()) == *collation) return true;
            return false;
          });
        });
    } else {
      bool found = false;
      for (size_t db : order)
        if (!found) found = resolver.with_schema(db, [&](const schema::Schema& s) { return find_reindex_table(s, db, name, targets); });
      for (size_t db : order)
        if (!found) found = resolver.with_schema(db, [&](const schema::Schema& s) { return find_reindex_index(s, db, name, targets); });
      if (!found) return make_error(index_refusal("unable to identify the object to be reindexed"));
    }
  }
  if (targets.empty()) return TranslateOutcome{};
  if (connection.query_only) return make_error(index_refusal("Cannot execute write statement in query_only mode"));
  std::vector<size_t> registered;
  for (const ReindexTarget& t : targets) {
    if (std::find(registered.begin(), registered.end(), t.db) != registered.end()) continue;
    registered.push_back(t.db);
    program.begin_write_on_database(uint32_t(t.db),
                                    resolver.with_schema(t.db, [](const schema::Schema& s) { return s.schema_version; }));
  }
  for (const ReindexTarget& t : targets)
    if (!t.table->has_rowid) return make_error(index_refusal("REINDEX on WITHOUT ROWID tables is not supported"));
  TRY(check_reindex_targets(resolver, targets));
  for (const ReindexTarget& t : targets) {
    const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(t.index));
    TRY(emit_refill_index(program, resolver, uint32_t(t.db), t.table, t.index, ic,
                          RegisterOrLiteral::Literal(t.index->root_page), t.index->root_page));
  }
  return TranslateOutcome{};
}

template <class Kind, class Fn>
StatementTranslator adapt(Fn fn) {
  return [fn](ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& program, const CompilerConnection& connection,
              std::string_view) -> Result<TranslateOutcome> {
    return fn(std::move(*stmt.get_if<Kind>()), resolver, program, connection);
  };
}

}  // namespace

void register_index_translators(StatementTranslators& t) {
  t.set<ast::Stmt::CreateIndex>(adapt<ast::Stmt::CreateIndex>(translate_create_index));
  t.set<ast::Stmt::Reindex>(adapt<ast::Stmt::Reindex>(translate_reindex));
  t.set<ast::Stmt::Optimize>(adapt<ast::Stmt::Optimize>(translate_optimize_index));
}

}  // namespace vantu::core::ddl
