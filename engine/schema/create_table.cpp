// CREATE TABLE to BTreeTable: columns with their packed attributes, the primary key, the UNIQUE
// and PRIMARY KEY sets that need indexes, foreign keys, CHECK constraints and generated columns.
// The same conversion serves new statements and stored sqlite_schema rows.
//
// Names keep the case they were written in; every comparison of names folds ASCII case. UNIQUE
// sets are merged only when their columns and their effective collations match, as SQLite
// merges the indexes it creates for them, so stored automatic-index rows pair with the sets.
// Pure conversion; any thread.
#include <algorithm>

#include <fmt/format.h>

#include "engine/schema/expr_walk.hpp"
#include "engine/schema/table.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;
using util::normalize_ident;

namespace {

NerthError parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

struct KeyColumn {
  std::string name;
  SortOrder order = SortOrder::Asc;
  std::optional<CollationSeq> collation;
};

// One column of a PRIMARY KEY or UNIQUE table constraint.
Result<KeyColumn> key_column(const ast::SortedColumn& sc, const char* what) {
  const ast::Expr* e = &sc.expr;
  KeyColumn k;
  if (const auto* c = e->get_if<ast::Expr::Collate>()) {
    k.collation = TRY(schema_collation(c->collation.value));
    e = c->expr.get();
  }
  if (const auto* id = e->get_if<ast::Expr::Id>()) {
    k.name = id->name.value;
  } else if (const auto* n = e->get_if<ast::Expr::Name>()) {
    k.name = n->name.value;
  } else if (const auto* l = e->get_if<ast::Expr::Literal>(); l && l->kind == ast::Literal::Kind::String) {
    std::string_view t = l->text;
    while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
    k.name = std::string(t);
  } else {
    return make_error(parse_error(fmt::format("unsupported {} key expression: {}", what, parser::render::to_sql(*e))));
  }
  k.order = sc.order.value_or(SortOrder::Asc);
  return k;
}

struct FkArgs {
  ast::RefAct on_delete = ast::RefAct::NoAction, on_update = ast::RefAct::NoAction;
  bool deferred = false;
};

FkArgs fk_args(const ast::ForeignKeyClause& clause, const std::optional<ast::DeferSubclause>& defer) {
  FkArgs a;
  bool del = false, upd = false;
  for (const auto& arg : clause.args) {
    if (const auto* d = arg.get_if<ast::RefArg::OnDelete>(); d && !del) a.on_delete = d->act, del = true;
    if (const auto* u = arg.get_if<ast::RefArg::OnUpdate>(); u && !upd) a.on_update = u->act, upd = true;
  }
  a.deferred = defer && defer->deferrable && defer->init_deferred == ast::InitDeferredPred::InitiallyDeferred;
  return a;
}

std::optional<CollationSeq> effective_collation(const UniqueSet& s, size_t i, const std::vector<Column>& columns) {
  if (i < s.collations.size() && s.collations[i]) return s.collations[i];
  for (const auto& c : columns)
    if (c.name && eq_ignore_ascii_case(*c.name, s.columns[i].first)) return c.declared_collation();
  return std::nullopt;
}

bool same_key(const UniqueSet& a, const UniqueSet& b, const std::vector<Column>& columns) {
  if (a.columns.size() != b.columns.size()) return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    if (!eq_ignore_ascii_case(a.columns[i].first, b.columns[i].first)) return false;
    if (effective_collation(a, i, columns).value_or(CollationSeq::Binary()) !=
        effective_collation(b, i, columns).value_or(CollationSeq::Binary()))
      return false;
  }
  return true;
}

bool is_exactly_integer(std::string_view ty) { return eq_ignore_ascii_case(ty, "INTEGER"); }

}  // namespace

Result<CollationSeq> schema_collation(std::string_view name) {
  if (CollationSeq::known_custom(name))
    return make_error(parse_error("custom collations are not supported in schema definitions"));
  return CollationSeq::for_column(name);
}

std::optional<ast::Expr> translate_ident_to_string_literal(const ast::Expr& expr) {
  const ast::Name* n = nullptr;
  if (const auto* id = expr.get_if<ast::Expr::Id>()) n = &id->name;
  if (const auto* nm = expr.get_if<ast::Expr::Name>()) n = &nm->name;
  if (!n) return std::nullopt;
  return ast::Expr::literal(ast::Literal::string(n->as_literal()));
}

Result<BTreeTable> create_table(std::string_view tbl_name, const ast::CreateTableBody& body, int64_t root_page,
                                const BTreeTableBuildOptions& options) {
  const auto* cc = body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  if (!cc) return make_error(parse_error("CREATE TABLE AS SELECT is not supported"));

  BTreeTable t;
  t.name = std::string(tbl_name);
  t.root_page = root_page;
  t.has_rowid = !cc->options.without_rowid_text.has_value();
  t.is_strict = cc->options.strict_text.has_value();

  size_t k = 0;
  for (const auto& def : cc->columns)
    for (const auto& c : def.constraints)
      if (c.constraint.is<ast::ColumnConstraint::ForeignKey>()) ++k;

  bool has_pk = false;
  bool pk_from_table = false;
  std::vector<UniqueSet> table_sets, column_sets;
  std::vector<std::shared_ptr<const ForeignKey>> table_fks, column_fks;
  std::vector<CheckConstraint> table_checks, column_checks;
  const auto more_than_one_pk = [&] {
    return make_error(parse_error(fmt::format("table \"{}\" has more than one primary key", tbl_name)));
  };

  for (const auto& named : cc->constraints) {
    const auto& tc = named.constraint;
    if (const auto* pk = tc.get_if<ast::TableConstraint::PrimaryKey>()) {
      if (has_pk) return more_than_one_pk();
      has_pk = pk_from_table = true;
      UniqueSet set;
      for (const auto& sc : pk->columns) {
        KeyColumn kc = TRY(key_column(sc, "primary"));
        t.primary_key_columns.emplace_back(kc.name, kc.order);
        set.columns.emplace_back(kc.name, kc.order);
        set.collations.push_back(kc.collation);
      }
      set.is_primary_key = true;
      set.conflict_clause = pk->conflict_clause;
      t.rowid_alias_conflict_clause = pk->conflict_clause;
      table_sets.push_back(std::move(set));
      if (pk->auto_increment) t.has_autoincrement = true;
    } else if (const auto* u = tc.get_if<ast::TableConstraint::Unique>()) {
      UniqueSet set;
      for (const auto& sc : u->columns) {
        KeyColumn kc = TRY(key_column(sc, "unique"));
        set.columns.emplace_back(kc.name, kc.order);
        set.collations.push_back(kc.collation);
      }
      set.conflict_clause = u->conflict_clause;
      table_sets.push_back(std::move(set));
    } else if (const auto* ch = tc.get_if<ast::TableConstraint::Check>()) {
      table_checks.push_back(CheckConstraint{named.name ? std::optional(named.name->value) : std::nullopt,
                                             std::nullopt, ch->expr, false});
    } else if (const auto* fk = tc.get_if<ast::TableConstraint::ForeignKey>()) {
      auto key = std::make_shared<ForeignKey>();
      for (const auto& c : fk->columns) key->child_columns.push_back(c.col_name.value);
      key->parent_table = fk->clause.tbl_name.value;
      for (const auto& c : fk->clause.columns) key->parent_columns.push_back(c.col_name.value);
      if (!key->parent_columns.empty() && key->parent_columns.size() != key->child_columns.size())
        return make_error(parse_error(fmt::format("foreign key on \"{}\" has {} child column(s) but {} parent column(s)",
                                                  tbl_name, key->child_columns.size(), key->parent_columns.size())));
      FkArgs a = fk_args(fk->clause, fk->defer_clause);
      key->on_delete = a.on_delete, key->on_update = a.on_update, key->deferred = a.deferred;
      key->decl_order = k + table_fks.size();
      table_fks.push_back(std::move(key));
    }
  }

  t.columns.reserve(cc->columns.size());
  for (const auto& def : cc->columns) {
    Column& col = t.columns.emplace_back();
    col.name = def.col_name.value;
    bool exactly_integer = false;
    if (def.col_type) {
      col.set_declared_type(def.col_type->name);
      exactly_integer = is_exactly_integer(col.ty_str);
      if (def.col_type->size) {
        if (const auto* m = def.col_type->size->get_if<ast::TypeSize::MaxSize>()) col.ty_params.push_back(*m->size);
        if (const auto* two = def.col_type->size->get_if<ast::TypeSize::TwoSizes>()) {
          col.ty_params.push_back(*two->first);
          col.ty_params.push_back(*two->second);
        }
      }
      col.set_array_dimensions(static_cast<uint8_t>(std::min<uint32_t>(def.col_type->array_dimensions, 7)));
    }
    bool notnull = false, unique = false, primary = false;
    std::optional<SortOrder> pk_order;
    std::optional<ast::Expr> generated;
    bool stored_generated = false;
    for (const auto& named : def.constraints) {
      const auto& c = named.constraint;
      if (const auto* pk = c.get_if<ast::ColumnConstraint::PrimaryKey>()) {
        if (has_pk) return more_than_one_pk();
        has_pk = true;
        pk_order = pk->order.value_or(SortOrder::Asc);
        t.rowid_alias_conflict_clause = pk->conflict_clause;
        // An INTEGER PRIMARY KEY that becomes the rowid alias needs no index, so its set is never
        // built (the key is the table's only one, so nothing else can unmake the alias).
        if (!(t.has_rowid && exactly_integer && *pk_order != SortOrder::Desc)) {
          UniqueSet set;
          set.columns.emplace_back(*col.name, *pk_order);
          set.collations.push_back(std::nullopt);
          set.is_primary_key = true;
          set.conflict_clause = pk->conflict_clause;
          set.column_level = true;
          column_sets.push_back(std::move(set));
        }
        if (pk->auto_increment) t.has_autoincrement = true;
        primary = true;
      } else if (const auto* nn = c.get_if<ast::ColumnConstraint::NotNull>()) {
        notnull = !nn->nullable;
        col.notnull_conflict_clause = nn->conflict_clause;
      } else if (const auto* u = c.get_if<ast::ColumnConstraint::Unique>()) {
        UniqueSet set;
        set.columns.emplace_back(*col.name, pk_order.value_or(SortOrder::Asc));
        set.collations.push_back(std::nullopt);
        set.conflict_clause = u->conflict_clause;
        set.column_level = true;
        column_sets.push_back(std::move(set));
        unique = true;
      } else if (const auto* ch = c.get_if<ast::ColumnConstraint::Check>()) {
        column_checks.push_back(CheckConstraint{named.name ? std::optional(named.name->value) : std::nullopt,
                                                *col.name, ch->expr, false});
      } else if (const auto* d = c.get_if<ast::ColumnConstraint::Default>()) {
        auto lit = translate_ident_to_string_literal(d->expr);
        col.default_ = lit ? std::move(*lit) : d->expr;
      } else if (const auto* co = c.get_if<ast::ColumnConstraint::Collate>()) {
        col.set_collation_code(Column::collation_code_of(TRY(schema_collation(co->collation_name.value))));
      } else if (const auto* fk = c.get_if<ast::ColumnConstraint::ForeignKey>()) {
        if (fk->clause.columns.size() > 1)
          return make_error(parse_error(fmt::format("foreign key on {} should reference only one column of table {}",
                                                    *col.name, fk->clause.tbl_name.value)));
        auto key = std::make_shared<ForeignKey>();
        key->child_columns.push_back(*col.name);
        key->parent_table = fk->clause.tbl_name.value;
        for (const auto& pc : fk->clause.columns) key->parent_columns.push_back(pc.col_name.value);
        FkArgs a = fk_args(fk->clause, fk->defer_clause);
        key->on_delete = a.on_delete, key->on_update = a.on_update, key->deferred = a.deferred;
        key->decl_order = column_fks.size();
        column_fks.push_back(std::move(key));
      } else if (const auto* g = c.get_if<ast::ColumnConstraint::Generated>()) {
        if (g->typ == ast::GeneratedColumnType::Stored) {
          if (!options.lenient_generated)
            return make_error(parse_error("Stored generated columns are not supported"));
          stored_generated = true;  // its value is in the record: read it as a stored column
          continue;
        }
        if (!options.lenient_generated) TRY(validate_generated_expr(g->expr));
        generated = g->expr;
      }
    }
    (void)stored_generated;
    if (generated) {
      if (primary)
        return make_error(parse_error(fmt::format("generated column \"{}\" cannot be part of the PRIMARY KEY", *col.name)));
      if (col.default_)
        return make_error(parse_error(fmt::format("generated column \"{}\" cannot have a DEFAULT value", *col.name)));
      std::vector<std::string> deps;
      collect_column_dependencies_of_expr(*generated, {}, deps);
      const std::string self = normalize_ident(*col.name);
      if (std::find(deps.begin(), deps.end(), self) != deps.end())
        return make_error(parse_error(fmt::format("generated column \"{}\" cannot reference itself", *col.name)));
      col.generated_type.virtual_ = GeneratedType::Virtual{*generated, parser::render::to_sql(*generated)};
    }
    if (primary) {
      t.primary_key_columns.emplace_back(*col.name, *pk_order);
    } else {
      for (const auto& [pk_name, order] : t.primary_key_columns) {
        (void)order;
        if (pk_from_table && eq_ignore_ascii_case(pk_name, *col.name)) {
          if (generated)
            return make_error(
                parse_error(fmt::format("generated column \"{}\" cannot be part of the PRIMARY KEY", *col.name)));
          primary = true;
          break;
        }
      }
    }
    const bool desc_on_column = pk_order == SortOrder::Desc;
    col.set_primary_key(primary);
    col.set_rowid_alias(primary && exactly_integer && !desc_on_column);
    col.set_notnull(notnull);
    col.explicit_notnull = notnull;
    col.set_unique(unique);
  }

  if (!t.has_rowid || t.primary_key_columns.size() > 1)
    for (auto& c : t.columns) c.set_rowid_alias(false);

  if (t.has_autoincrement) {
    const auto refuse = [] { return make_error(parse_error("AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY")); };
    if (t.primary_key_columns.size() != 1) return refuse();
    if (auto c = t.get_column(t.primary_key_columns[0].first); c && c->second->type_class() != SchemaType::Integer)
      return refuse();
  }

  t.unique_sets = std::move(column_sets);
  for (auto& s : table_sets) t.unique_sets.push_back(std::move(s));
  for (const auto& c : t.columns) {
    if (!c.is_rowid_alias()) continue;
    std::erase_if(t.unique_sets, [&](const UniqueSet& s) {
      return s.is_primary_key && s.columns.size() == 1 && eq_ignore_ascii_case(s.columns[0].first, *c.name);
    });
  }
  for (size_t i = 0; i < t.unique_sets.size(); ++i) {
    for (size_t j = i + 1; j < t.unique_sets.size();) {
      UniqueSet& a = t.unique_sets[i];
      const UniqueSet& b = t.unique_sets[j];
      if (!same_key(a, b, t.columns)) {
        ++j;
        continue;
      }
      if (a.conflict_clause && b.conflict_clause && *a.conflict_clause != *b.conflict_clause)
        return make_error(parse_error("conflicting ON CONFLICT clauses specified"));
      if (!a.conflict_clause) a.conflict_clause = b.conflict_clause;
      if (b.is_primary_key) a.is_primary_key = true;
      t.unique_sets.erase(t.unique_sets.begin() + static_cast<ptrdiff_t>(j));
    }
  }

  t.foreign_keys = std::move(table_fks);
  for (auto& f : column_fks) t.foreign_keys.push_back(std::move(f));
  t.check_constraints = std::move(table_checks);
  for (auto& c : column_checks) t.check_constraints.push_back(std::move(c));

  TRY(t.prepare_generated_columns());

  if (!t.has_rowid) {
    if (t.primary_key_columns.empty())
      return make_error(parse_error(fmt::format("PRIMARY KEY missing on table {}", t.name)));
    for (const auto& [pk_name, order] : t.primary_key_columns) {
      (void)order;
      bool found = false;
      for (auto& c : t.columns)
        if (c.name && eq_ignore_ascii_case(*c.name, pk_name)) {
          c.set_notnull(true);
          found = true;
          break;
        }
      if (!found) return make_error(parse_error(fmt::format("PRIMARY KEY column {} not found in table {}", pk_name, t.name)));
    }
  }
  t.columns_changed();
  return t;
}

Result<BTreeTable> BTreeTable::from_sql(std::string_view sql, int64_t root_page) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return make_error(NerthError::LexerError(cmd.error()));
  const ast::Stmt::CreateTable* ct = nullptr;
  if (*cmd)
    if (const auto* st = (*cmd)->get_if<ast::Cmd::Stmt>()) ct = st->stmt.get_if<ast::Stmt::CreateTable>();
  if (!ct) return make_error(NerthError::ParseError("Expected CREATE TABLE statement"));
  return create_table(ct->tbl_name.name.value, ct->body, root_page);
}

std::optional<std::pair<size_t, const Column*>> BTreeTable::get_column(std::string_view n) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, n)) return std::pair{i, &columns[i]};
  return std::nullopt;
}

std::optional<size_t> BTreeTable::rowid_alias_position() const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].is_rowid_alias()) return i;
  return std::nullopt;
}

std::vector<size_t> BTreeTable::build_logical_to_physical_map(const std::vector<Column>& columns,
                                                              const std::vector<std::pair<std::string, SortOrder>>& pk,
                                                              bool has_rowid) {
  constexpr size_t kUnassigned = static_cast<size_t>(-1);
  std::vector<size_t> map(columns.size(), kUnassigned);
  size_t next = 0;
  if (!has_rowid)
    for (const auto& [name, order] : pk) {
      (void)order;
      for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, name)) {
          if (!columns[i].is_generated() && map[i] == kUnassigned) map[i] = next++;
          break;
        }
    }
  for (size_t i = 0; i < columns.size(); ++i)
    if (!columns[i].is_generated() && map[i] == kUnassigned) map[i] = next++;
  for (size_t i = 0; i < columns.size(); ++i)
    if (map[i] == kUnassigned) map[i] = next++;
  return map;
}

void BTreeTable::columns_changed() {
  column_dependencies.reset();
  has_virtual_columns = std::any_of(columns.begin(), columns.end(), [](const Column& c) { return c.is_generated(); });
  logical_to_physical_map = build_logical_to_physical_map(columns, primary_key_columns, has_rowid);
}

Result<int64_t> Table::get_root_page() const {
  if (const auto* b = as_btree()) return b->root_page;
  return make_error(NerthError::InternalError("Virtual tables do not have a root page"));
}

Result<std::shared_ptr<const BTreeTable>> Table::require_btree() const {
  if (const auto* p = std::get_if<0>(&node)) return *p;
  return make_error(NerthError::InternalError("operation requires a btree table, not a virtual table"));
}

std::vector<size_t> ColumnMask::positions() const {
  std::vector<size_t> out;
  for (size_t w = 0; w < words_.size(); ++w)
    for (size_t b = 0; b < 64; ++b)
      if (words_[w] >> b & 1) out.push_back(w * 64 + b);
  return out;
}

}  // namespace vantu::core::schema
