// CREATE TABLE bodies: column definitions and their constraints, table constraints, foreign keys,
// table options; and declared types with sizes, array dimensions and STRUCT/UNION field lists.
#include <fmt/format.h>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;
using ast::Name;

namespace {

bool is_table_constraint_start(const Token* t) {
  if (!t) return false;
  switch (t->token_type) {
    case TK_CONSTRAINT: case TK_PRIMARY: case TK_UNIQUE: case TK_CHECK: case TK_FOREIGN: return true;
    default: return false;
  }
}

}  // namespace

// A deferral clause that a column wrote without a foreign key of its own belongs to the table's
// last foreign key so far, in an earlier column; with none it has nothing to defer.
void Parser::apply_pending_defer(std::vector<ast::ColumnDefinition>& columns) {
  if (!pending_defer_) return;
  for (auto col = columns.rbegin(); col != columns.rend(); ++col) {
    for (auto c = col->constraints.rbegin(); c != col->constraints.rend(); ++c) {
      if (auto* fk = c->constraint.get_if<ast::ColumnConstraint::ForeignKey>()) {
        fk->defer_clause = pending_defer_;
        pending_defer_.reset();
        return;
      }
    }
  }
  pending_defer_.reset();
}

ParseResult<ast::CreateTableBody> Parser::parse_create_table_args(const ast::QualifiedName& tbl_name) {
  static constexpr TokenType kStart[] = {TK_LP, TK_AS};
  const Token first = PTRY(expect_one_of(kStart));
  if (first.token_type == TK_AS) {
    auto with = PTRY(parse_with());
    return ast::CreateTableBody{ast::CreateTableBody::AsSelect{PTRY(parse_select_without_cte(std::move(with)))}};
  }
  ast::CreateTableBody out{ast::CreateTableBody::ColumnsAndConstraints{}};
  auto& body = std::get<ast::CreateTableBody::ColumnsAndConstraints>(out.node);
  // Definitions are read in place; most tables fit the first reservation, so the vector is not
  // regrown (and its definitions moved) column by column.
  body.columns.reserve(8);
  PTRY(parse_column_definition_into(body.columns.emplace_back(), false));
  apply_pending_defer(body.columns);
  const Token* tok = nullptr;
  bool constraints = false;
  while (true) {
    tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (is_table_constraint_start(tok)) {
      constraints = true;
      break;
    }
    PTRY(parse_column_definition_into(body.columns.emplace_back(), false));
    apply_pending_defer(body.columns);
  }
  while (constraints) {
    auto c = PTRY(parse_table_constraint());
    if (c) body.constraints.push_back(std::move(*c));
    tok = PTRY(peek());
    if (is_table_constraint_start(tok)) continue;
    if (!is(tok, TK_COMMA)) break;
    eat();
  }
  size_t generated = 0;
  bool has_primary_key = false;
  for (const auto& col : body.columns) {
    bool gen = false;
    for (const auto& c : col.constraints) {
      gen = gen || c.constraint.is<ast::ColumnConstraint::Generated>();
      has_primary_key = has_primary_key || c.constraint.is<ast::ColumnConstraint::PrimaryKey>();
    }
    generated += gen ? 1 : 0;
  }
  if (generated == body.columns.size())
    return std::unexpected(Error::parse_error("must have at least one non-generated column"));
  PTRY(expect(TK_RP));
  body.options = PTRY(parse_table_options());
  if (body.options.strict_text) {
    for (const auto& col : body.columns) {
      if (!col.col_type)
        return std::unexpected(
            Error::custom(fmt::format("missing datatype for {}.{}", display(tbl_name), col.col_name.as_ident())));
    }
  }
  if (body.options.without_rowid_text) {
    for (const auto& c : body.constraints)
      has_primary_key = has_primary_key || c.constraint.is<ast::TableConstraint::PrimaryKey>();
    if (!has_primary_key)
      return std::unexpected(Error::custom(fmt::format("PRIMARY KEY missing on table {}", display(tbl_name))));
  }
  return out;
}

ParseResult<std::optional<ast::NamedTableConstraint>> Parser::parse_table_constraint() {
  std::optional<Name> name;
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_CONSTRAINT) {
    // The last of repeated names counts; names that no constraint follows, before ')' or ',',
    // are dropped.
    while (is(tok, TK_CONSTRAINT)) {
      eat();
      name = PTRY(parse_nm());
      tok = PTRY(peek());
    }
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (tok->token_type == TK_RP || tok->token_type == TK_COMMA)
      return std::optional<ast::NamedTableConstraint>();
  }
  switch (tok->token_type) {
    case TK_PRIMARY: {
      eat();
      PTRY(expect(TK_KEY));
      PTRY(expect(TK_LP));
      ast::TableConstraint::PrimaryKey pk;
      pk.columns = PTRY(parse_sort_list());
      pk.auto_increment = PTRY(parse_auto_increment());
      PTRY(expect(TK_RP));
      pk.conflict_clause = PTRY(parse_on_conflict());
      return std::optional(ast::NamedTableConstraint{std::move(name), ast::TableConstraint{std::move(pk)}});
    }
    case TK_UNIQUE: {
      eat();
      PTRY(expect(TK_LP));
      ast::TableConstraint::Unique u;
      u.columns = PTRY(parse_sort_list());
      PTRY(expect(TK_RP));
      u.conflict_clause = PTRY(parse_on_conflict());
      return std::optional(ast::NamedTableConstraint{std::move(name), ast::TableConstraint{std::move(u)}});
    }
    case TK_CHECK: {
      eat();
      PTRY(expect(TK_LP));
      Expr e = PTRY(parse_expr(0));
      PTRY(expect(TK_RP));
      return std::optional(
          ast::NamedTableConstraint{std::move(name), ast::TableConstraint{ast::TableConstraint::Check{std::move(e)}}});
    }
    case TK_FOREIGN: {
      eat();
      PTRY(expect(TK_KEY));
      tok = PTRY(peek());
      if (!tok) return std::unexpected(Error::unexpected_eof());
      if (tok->token_type != TK_LP) {
        static constexpr TokenType kLp[] = {TK_LP};
        return std::unexpected(unexpected(tok, kLp));
      }
      ast::TableConstraint::ForeignKey fk;
      fk.columns = PTRY(parse_eid_list(false));
      PTRY(expect(TK_REFERENCES));
      fk.clause = PTRY(parse_foreign_key_clause_after_references());
      fk.defer_clause = PTRY(parse_defer_subclause());
      return std::optional(ast::NamedTableConstraint{std::move(name), ast::TableConstraint{std::move(fk)}});
    }
    default: {
      static constexpr TokenType kExpected[] = {TK_PRIMARY, TK_UNIQUE, TK_CHECK, TK_FOREIGN};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
}

ParseResult<ast::ColumnDefinition> Parser::parse_column_definition(bool in_alter) {
  ast::ColumnDefinition def;
  PTRY(parse_column_definition_into(def, in_alter));
  return def;
}

ParseResult<void> Parser::parse_column_definition_into(ast::ColumnDefinition& def, bool in_alter) {
  PTRY(ParserAccess::nm_into(*this, def.col_name));
  PTRY(parse_type_into(def.col_type));
  def.constraints = PTRY(parse_named_column_constraints(in_alter));
  return {};
}

ParseResult<std::vector<ast::NamedColumnConstraint>> Parser::parse_named_column_constraints(bool in_alter) {
  std::vector<ast::NamedColumnConstraint> out;
  bool has_primary_key = false;
  pending_defer_.reset();
  // A CONSTRAINT name belongs to the next constraint written; a later name replaces it, and a name
  // that no constraint follows is dropped. A deferral clause standing alone is no constraint of
  // its own: it leaves the name for the next one.
  std::optional<Name> name;
  while (true) {
    const Token* tok = PTRY(peek());
    if (is(tok, TK_CONSTRAINT)) {
      while (is(tok, TK_CONSTRAINT)) {
        eat();
        name = PTRY(parse_nm());
        tok = PTRY(peek());
      }
      if (!tok || tok->token_type == TK_SEMI || tok->token_type == TK_RP || tok->token_type == TK_COMMA) break;
      switch (tok->token_type) {
        case TK_DEFAULT: case TK_NOT: case TK_NULL: case TK_PRIMARY: case TK_UNIQUE: case TK_CHECK:
        case TK_REFERENCES: case TK_COLLATE: case TK_GENERATED: case TK_AS: case TK_DEFERRABLE:
          break;
        default: {
          static constexpr TokenType kExpected[] = {TK_DEFAULT, TK_NOT,        TK_NULL,    TK_PRIMARY,   TK_UNIQUE,
                                                    TK_CHECK,   TK_REFERENCES, TK_COLLATE, TK_GENERATED, TK_AS};
          return std::unexpected(unexpected(tok, kExpected));
        }
      }
    }
    if (!tok) break;
    // [NOT] DEFERRABLE [INITIALLY ...] after any constraint sets the deferral of the column's last
    // foreign key; the last clause written wins. With no foreign key in this column it is left to
    // the caller, which gives it to the table's last foreign key so far.
    if (tok->token_type == TK_DEFERRABLE || (tok->token_type == TK_NOT && PTRY(next_raw_is(TK_DEFERRABLE)))) {
      auto defer = PTRY(parse_defer_subclause());
      ast::ColumnConstraint::ForeignKey* fk = nullptr;
      for (auto& c : out)
        if (auto* f = c.constraint.get_if<ast::ColumnConstraint::ForeignKey>()) fk = f;
      if (fk) fk->defer_clause = defer;
      else pending_defer_ = defer;
      continue;
    }
    std::optional<ast::ColumnConstraint> c;
    switch (tok->token_type) {
      case TK_PRIMARY: {
        if (in_alter) return std::unexpected(Error::custom("Cannot add a PRIMARY KEY column in ALTER TABLE statement"));
        if (has_primary_key)
          return std::unexpected(Error::custom("multiple PRIMARY KEY constraints on a single column"));
        eat();
        PTRY(expect(TK_KEY));
        ast::ColumnConstraint::PrimaryKey pk;
        pk.order = PTRY(parse_sort_order());
        pk.conflict_clause = PTRY(parse_on_conflict());
        pk.auto_increment = PTRY(parse_auto_increment());
        has_primary_key = true;
        c = ast::ColumnConstraint{pk};
        break;
      }
      case TK_NOT:
      case TK_NULL: {
        const bool is_not = tok->token_type == TK_NOT;
        if (is_not) eat();
        PTRY(expect(TK_NULL));
        auto conflict = PTRY(parse_on_conflict());
        c = ast::ColumnConstraint{ast::ColumnConstraint::NotNull{!is_not, conflict}};
        break;
      }
      case TK_UNIQUE: {
        if (in_alter) return std::unexpected(Error::custom("Cannot add a UNIQUE column in ALTER TABLE statement"));
        eat();
        auto conflict = PTRY(parse_on_conflict());
        c = ast::ColumnConstraint{ast::ColumnConstraint::Unique{conflict}};
        break;
      }
      case TK_CHECK: {
        eat();
        PTRY(expect(TK_LP));
        Expr e = PTRY(parse_expr(0));
        PTRY(expect(TK_RP));
        c = ast::ColumnConstraint{ast::ColumnConstraint::Check{std::move(e)}};
        break;
      }
      case TK_DEFAULT: {
        eat();
        Expr e = PTRY(parse_default_value());
        c = ast::ColumnConstraint{ast::ColumnConstraint::Default{std::move(e)}};
        break;
      }
      case TK_COLLATE: {
        auto coll = PTRY(parse_collate());
        c = ast::ColumnConstraint{ast::ColumnConstraint::Collate{std::move(*coll)}};
        break;
      }
      case TK_REFERENCES: {
        ast::ColumnConstraint::ForeignKey fk;
        fk.clause = PTRY(parse_foreign_key_clause());
        c = ast::ColumnConstraint{std::move(fk)};
        break;
      }
      case TK_GENERATED:
      case TK_AS: {
        if (eat().token_type == TK_GENERATED) {
          PTRY(expect(TK_ALWAYS));
          PTRY(expect(TK_AS));
        }
        PTRY(expect(TK_LP));
        Expr e = PTRY(parse_expr(0));
        PTRY(expect(TK_RP));
        ast::ColumnConstraint::Generated g{std::move(e), std::nullopt};
        tok = PTRY(peek());
        if (tok && kIdWord.has(tok->token_type)) {
          const Token word = eat();
          if (eq_ci(word.value, "stored")) g.typ = ast::GeneratedColumnType::Stored;
          else if (eq_ci(word.value, "virtual")) g.typ = ast::GeneratedColumnType::Virtual;
        }
        c = ast::ColumnConstraint{std::move(g)};
        break;
      }
      default:
        return out;
    }
    out.push_back(ast::NamedColumnConstraint{std::move(name), std::move(*c)});
    name.reset();
  }
  return out;
}

ParseResult<Expr> Parser::parse_default_value() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  switch (t) {
    case TK_NULL: case TK_BLOB: case TK_STRING: case TK_FLOAT: case TK_INTEGER: case TK_CTIME_KW:
      return parse_term();
    case TK_PLUS:
    case TK_MINUS: {
      eat();
      Expr lit = PTRY(parse_term());
      return Expr{Expr::Unary{t == TK_PLUS ? ast::UnaryOperator::Positive : ast::UnaryOperator::Negative,
                              std::move(lit)}};
    }
    case TK_LP: {
      eat();
      Expr e = PTRY(parse_expr(0));
      PTRY(expect(TK_RP));
      std::vector<Expr> one;
      one.push_back(std::move(e));
      return Expr{Expr::Parenthesized{std::move(one)}};
    }
    default: break;
  }
  if (t == TK_ID || t == TK_INDEXED || t == TK_LBRACKET || kNameKeywords.has(t)) {
    Name n = PTRY(parse_nm());
    if (eq_ci(n.value, "true")) return Expr::literal(ast::Literal::of(ast::Literal::Kind::True));
    if (eq_ci(n.value, "false")) return Expr::literal(ast::Literal::of(ast::Literal::Kind::False));
    return Expr{Expr::Id{std::move(n)}};
  }
  static constexpr TokenType kExpected[] = {TK_NULL, TK_BLOB,  TK_STRING, TK_FLOAT, TK_INTEGER, TK_CTIME_KW,
                                            TK_LP,   TK_PLUS, TK_MINUS,  TK_ID,    TK_INDEXED, TK_LBRACKET};
  return std::unexpected(unexpected(tok, kExpected));
}

ParseResult<ast::ForeignKeyClause> Parser::parse_foreign_key_clause() {
  eat();  // REFERENCES
  return parse_foreign_key_clause_after_references();
}

ParseResult<ast::ForeignKeyClause> Parser::parse_foreign_key_clause_after_references() {
  ast::ForeignKeyClause fk;
  fk.tbl_name = PTRY(parse_nm());
  fk.columns = PTRY(parse_eid_list(false));
  while (true) {
    const Token* tok = PTRY(peek());
    if (is(tok, TK_MATCH)) {
      eat();
      fk.args.push_back(ast::RefArg{ast::RefArg::Match{PTRY(parse_nm())}});
    } else if (is(tok, TK_ON)) {
      eat();
      static constexpr TokenType kEvents[] = {TK_INSERT, TK_DELETE, TK_UPDATE};
      const Token ev = PTRY(expect_one_of(kEvents));
      ast::RefAct act = PTRY(parse_ref_act());
      if (ev.token_type == TK_INSERT) fk.args.push_back(ast::RefArg{ast::RefArg::OnInsert{act}});
      else if (ev.token_type == TK_DELETE) fk.args.push_back(ast::RefArg{ast::RefArg::OnDelete{act}});
      else fk.args.push_back(ast::RefArg{ast::RefArg::OnUpdate{act}});
    } else {
      break;
    }
  }
  return fk;
}

ParseResult<ast::RefAct> Parser::parse_ref_act() {
  static constexpr TokenType kActs[] = {TK_SET, TK_CASCADE, TK_RESTRICT, TK_NO};
  const Token act = PTRY(expect_one_of(kActs));
  switch (act.token_type) {
    case TK_CASCADE: return ast::RefAct::Cascade;
    case TK_RESTRICT: return ast::RefAct::Restrict;
    case TK_NO: PTRY(expect(TK_ACTION)); return ast::RefAct::NoAction;
    default: {
      static constexpr TokenType kSet[] = {TK_NULL, TK_DEFAULT};
      const Token what = PTRY(expect_one_of(kSet));
      return what.token_type == TK_NULL ? ast::RefAct::SetNull : ast::RefAct::SetDefault;
    }
  }
}

ParseResult<std::optional<ast::DeferSubclause>> Parser::parse_defer_subclause() {
  const Token* tok = PTRY(peek());
  ast::DeferSubclause d;
  if (is(tok, TK_NOT)) {
    eat();
    d.deferrable = false;
  } else if (!is(tok, TK_DEFERRABLE)) {
    return std::optional<ast::DeferSubclause>();
  }
  PTRY(expect(TK_DEFERRABLE));
  tok = PTRY(peek());
  if (is(tok, TK_INITIALLY)) {
    eat();
    static constexpr TokenType kWhen[] = {TK_DEFERRED, TK_IMMEDIATE};
    const Token w = PTRY(expect_one_of(kWhen));
    d.init_deferred = w.token_type == TK_DEFERRED ? ast::InitDeferredPred::InitiallyDeferred
                                                  : ast::InitDeferredPred::InitiallyImmediate;
  }
  return std::optional(d);
}

ParseResult<ast::TableOptions> Parser::parse_table_options() {
  ast::TableOptions opts;
  PTRY(parse_table_option(opts));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!is(tok, TK_COMMA)) break;
    eat();
    PTRY(parse_table_option(opts));
  }
  return opts;
}

ParseResult<void> Parser::parse_table_option(ast::TableOptions& options) {
  const Token* tok = PTRY(peek());
  if (!tok) return {};
  if (tok->token_type == TK_WITHOUT) {
    const Token w = eat();
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (!kIdWord.has(tok->token_type)) {
      static constexpr TokenType kId[] = {TK_ID};
      return std::unexpected(unexpected(tok, kId));
    }
    const Token r = eat();
    if (!eq_ci(r.value, "rowid"))
      return std::unexpected(
          Error::custom(fmt::format("unknown table option: {} {}", to_utf8(w.value), to_utf8(r.value))));
    options.without_rowid_text = std::string(w.value) + " " + std::string(r.value);
    return {};
  }
  if (!kIdWord.has(tok->token_type)) return {};
  const Token s = eat();
  if (!eq_ci(s.value, "strict"))
    return std::unexpected(Error::custom(fmt::format("unknown table option: {}", to_utf8(s.value))));
  options.strict_text = std::string(s.value);
  return {};
}

ParseResult<bool> Parser::parse_auto_increment() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_AUTOINCR)) return false;
  eat();
  return true;
}

// A type word: TK_ID, a string, a name keyword, or '[' not directly followed by ']'.
static bool is_type_word(const Token* t, std::string_view input, size_t offset_after) {
  if (!t) return false;
  if (t->token_type == TK_LBRACKET) return offset_after >= input.size() || input[offset_after] != ']';
  return t->token_type == TK_ID || t->token_type == TK_STRING || kNameKeywords.has(t->token_type);
}

ParseResult<void> Parser::parse_type_word(std::string& name) {
  const Token* tok = PTRY(peek());
  if (tok->token_type == TK_LBRACKET) {
    name += PTRY(parse_bracket_quoted_name()).value;
    return {};
  }
  name += eat().value;
  return {};
}

ParseResult<std::optional<ast::Type>> Parser::parse_type() {
  std::optional<ast::Type> type;
  PTRY(parse_type_into(type));
  return type;
}

ParseResult<void> Parser::parse_type_into(std::optional<ast::Type>& out) {
  out.reset();
  const Token* tok = PTRY(peek());
  if (!is_type_word(tok, lexer_.input(), lexer_.offset())) return {};
  ast::Type& type = out.emplace();
  PTRY(parse_type_word(type.name));
  tok = PTRY(peek());
  if ((eq_ci(type.name, "struct") || eq_ci(type.name, "union")) && is(tok, TK_LP)) {
    if (type_nesting_depth_ == 0)
      return std::unexpected(Error::parse_error(
          "inline STRUCT/UNION column types are not supported; use CREATE TYPE to define a named type first, "
          "then use the type name in the column definition"));
    PTRY(parse_type_field_list());
    tok = PTRY(peek());
  }
  while (is_type_word(tok, lexer_.input(), lexer_.offset())) {
    type.name += ' ';
    PTRY(parse_type_word(type.name));
    tok = PTRY(peek());
  }
  if (is(tok, TK_LP)) {
    eat();
    Expr first = PTRY(parse_signed());
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (tok->token_type == TK_RP) {
      eat();
      type.size = ast::TypeSize{ast::TypeSize::MaxSize{std::move(first)}};
    } else if (tok->token_type == TK_COMMA) {
      eat();
      Expr second = PTRY(parse_signed());
      PTRY(expect(TK_RP));
      type.size = ast::TypeSize{ast::TypeSize::TwoSizes{std::move(first), std::move(second)}};
    } else {
      static constexpr TokenType kExpected[] = {TK_RP, TK_COMMA};
      return std::unexpected(unexpected(tok, kExpected));
    }
    tok = PTRY(peek());
  }
  while (is(tok, TK_LBRACKET)) {
    eat();
    PTRY(expect(TK_RBRACKET));
    ++type.array_dimensions;
    tok = PTRY(peek());
  }
  return {};
}

ParseResult<std::vector<ast::TypeField>> Parser::parse_type_field_list() {
  if (type_nesting_depth_ + 1 > TYPE_NESTING_LIMIT)
    return std::unexpected(Error::parse_error("STRUCT/UNION nesting depth exceeds maximum (32)"));
  ++type_nesting_depth_;
  DepthGuard guard{type_nesting_depth_};
  PTRY(expect(TK_LP));
  std::vector<ast::TypeField> fields;
  while (true) {
    ast::TypeField f;
    f.name = PTRY(parse_nm());
    auto type = PTRY(parse_type());
    if (!type) return std::unexpected(Error::parse_error("expected type after field name in STRUCT/UNION"));
    f.field_type = std::move(*type);
    fields.push_back(std::move(f));
    const Token* tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    if (tok->token_type == TK_COMMA) {
      eat();
      continue;
    }
    if (tok->token_type == TK_RP) {
      eat();
      return fields;
    }
    static constexpr TokenType kRp[] = {TK_RP};
    return std::unexpected(unexpected(tok, kRp));
  }
}

}  // namespace vantu::parser
