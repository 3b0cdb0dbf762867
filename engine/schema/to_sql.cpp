// The canonical CREATE TABLE text of a table: the stored form written after ALTER TABLE.
//
// The text keeps everything the table definition holds in forms the parser and SQLite accept:
// type sizes and array brackets, COLLATE, ON CONFLICT clauses, key sort orders, AUTOINCREMENT,
// column CHECKs, and where each key was declared. Where matters: a column PRIMARY KEY DESC is not
// a rowid alias while a table PRIMARY KEY (id DESC) is, and the PRIMARY KEY and UNIQUE sets keep
// their order because stored automatic-index rows are numbered by it. Constraints a domain added
// at load are left out (the load adds them again). Reading the text back gives the same table.
// Pure rendering; any thread.
#include <algorithm>

#include "engine/assert.hpp"
#include "engine/schema/table.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;
using util::quote_identifier;

namespace {

const char* resolve_word(ResolveType r) {
  switch (r) {
    case ResolveType::Rollback: return "ROLLBACK";
    case ResolveType::Abort: return "ABORT";
    case ResolveType::Fail: return "FAIL";
    case ResolveType::Ignore: return "IGNORE";
    case ResolveType::Replace: return "REPLACE";
  }
  return "ABORT";
}

const char* action_word(ast::RefAct a) {
  switch (a) {
    case ast::RefAct::SetNull: return "SET NULL";
    case ast::RefAct::SetDefault: return "SET DEFAULT";
    case ast::RefAct::Cascade: return "CASCADE";
    case ast::RefAct::Restrict: return "RESTRICT";
    case ast::RefAct::NoAction: return "NO ACTION";
  }
  return "NO ACTION";
}

std::string collation_word(CollationSeq c) {
  switch (c.kind()) {
    case CollationSeq::Kind::Binary: return "BINARY";
    case CollationSeq::Kind::NoCase: return "NOCASE";
    case CollationSeq::Kind::Rtrim: return "RTRIM";
    default: return quote_identifier(c.name());
  }
}

void conflict(std::string& out, const std::optional<ResolveType>& r) {
  if (r) out += std::string(" ON CONFLICT ") + resolve_word(*r);
}

// A DEFAULT value in a form the grammar takes after DEFAULT: literals and signed numbers as they
// are, anything else in parentheses.
std::string default_text(const ast::Expr& e) {
  std::string text = parser::render::to_sql(e);
  if (e.is<ast::Expr::Literal>() || e.is<ast::Expr::Parenthesized>()) return text;
  if (const auto* u = e.get_if<ast::Expr::Unary>();
      u && (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive))
    if (const auto* l = u->expr->get_if<ast::Expr::Literal>(); l && l->kind == ast::Literal::Kind::Numeric) return text;
  return "(" + text + ")";
}

bool names_column(const UniqueSet& s, const Column& c) {
  return s.columns.size() == 1 && c.name && eq_ignore_ascii_case(s.columns[0].first, *c.name);
}

}  // namespace

std::string BTreeTable::to_sql() const {
  std::string out = "CREATE TABLE " + quote_identifier(name) + " (";
  const std::optional<size_t> alias = rowid_alias_position();
  // A rowid alias declared DESC can only have been declared in a table constraint.
  const bool alias_pk_in_table =
      alias && primary_key_columns.size() == 1 && primary_key_columns[0].second == SortOrder::Desc;

  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    VANTU_ASSERT(c.name.has_value(), "column {} of table {} has no name", i, name);
    if (i) out += ", ";
    out += quote_identifier(*c.name);
    if (!c.ty_str.empty()) {
      out += " " + c.ty_str;
      if (!c.ty_params.empty()) {
        out += "(";
        for (size_t p = 0; p < c.ty_params.size(); ++p) {
          if (p) out += ", ";
          out += parser::render::to_sql(c.ty_params[p]);
        }
        out += ")";
      }
      for (uint8_t d = 0; d < c.array_dimensions(); ++d) out += "[]";
    }
    if (c.explicit_notnull) {
      out += " NOT NULL";
      conflict(out, c.notnull_conflict_clause);
    }
    // PRIMARY KEY written in the column definition.
    const UniqueSet* pk_set = nullptr;
    for (const auto& s : unique_sets)
      if (s.is_primary_key && s.column_level && names_column(s, c)) pk_set = &s;
    if (pk_set || (alias == i && !alias_pk_in_table)) {
      const SortOrder order = pk_set ? pk_set->columns[0].second : SortOrder::Asc;
      out += " PRIMARY KEY";
      if (order == SortOrder::Desc) out += " DESC";
      conflict(out, pk_set ? pk_set->conflict_clause : rowid_alias_conflict_clause);
      if (has_autoincrement) out += " AUTOINCREMENT";
    }
    if (c.unique()) {
      out += " UNIQUE";
      for (const auto& s : unique_sets)
        if (!s.is_primary_key && s.column_level && names_column(s, c)) {
          conflict(out, s.conflict_clause);
          break;
        }
    }
    if (auto coll = c.declared_collation()) out += " COLLATE " + collation_word(*coll);
    if (c.default_) out += " DEFAULT " + default_text(*c.default_);
    if (c.is_generated()) out += " AS (" + c.generated_type.virtual_->original_sql + ")";
    for (const auto& ck : check_constraints) {
      if (ck.from_domain || !ck.column || *ck.column != *c.name) continue;
      out += " ";
      if (ck.name) out += "CONSTRAINT " + quote_identifier(*ck.name) + " ";
      out += "CHECK(" + parser::render::to_sql(ck.expr) + ")";
    }
  }

  const auto key_list = [&](const UniqueSet& s) {
    std::string t = "(";
    for (size_t k = 0; k < s.columns.size(); ++k) {
      if (k) t += ", ";
      t += quote_identifier(s.columns[k].first);
      if (k < s.collations.size() && s.collations[k]) t += " COLLATE " + collation_word(*s.collations[k]);
      if (s.columns[k].second == SortOrder::Desc) t += " DESC";
    }
    if (s.is_primary_key && has_autoincrement) t += " AUTOINCREMENT";
    return t + ")";
  };
  if (alias_pk_in_table) {
    UniqueSet s;
    s.columns = primary_key_columns;
    s.is_primary_key = true;
    out += ", PRIMARY KEY " + key_list(s);
    conflict(out, rowid_alias_conflict_clause);
  }
  for (const auto& s : unique_sets) {
    if (s.column_level) continue;
    out += s.is_primary_key ? ", PRIMARY KEY " : ", UNIQUE ";
    out += key_list(s);
    conflict(out, s.conflict_clause);
  }

  std::vector<const ForeignKey*> fks;
  for (const auto& f : foreign_keys) fks.push_back(f.get());
  std::sort(fks.begin(), fks.end(), [](auto* a, auto* b) { return a->decl_order < b->decl_order; });
  for (const ForeignKey* f : fks) {
    out += ", FOREIGN KEY (";
    for (size_t k = 0; k < f->child_columns.size(); ++k) out += (k ? ", " : "") + quote_identifier(f->child_columns[k]);
    out += ") REFERENCES " + quote_identifier(f->parent_table);
    if (!f->parent_columns.empty()) {
      out += "(";
      for (size_t k = 0; k < f->parent_columns.size(); ++k)
        out += (k ? ", " : "") + quote_identifier(f->parent_columns[k]);
      out += ")";
    }
    if (f->on_delete != ast::RefAct::NoAction) out += std::string(" ON DELETE ") + action_word(f->on_delete);
    if (f->on_update != ast::RefAct::NoAction) out += std::string(" ON UPDATE ") + action_word(f->on_update);
    if (f->deferred) out += " DEFERRABLE INITIALLY DEFERRED";
  }
  for (const auto& ck : check_constraints) {
    if (ck.from_domain || ck.column) continue;
    out += ", ";
    if (ck.name) out += "CONSTRAINT " + quote_identifier(*ck.name) + " ";
    out += "CHECK(" + parser::render::to_sql(ck.expr) + ")";
  }
  out += ")";
  if (is_strict) out += " STRICT";
  if (!has_rowid) out += is_strict ? ", WITHOUT ROWID" : " WITHOUT ROWID";
  return out;
}

}  // namespace vantu::core::schema
