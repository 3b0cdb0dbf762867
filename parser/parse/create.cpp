// CREATE statements: the dispatch on the object word, tables (name checks), views, materialized
// views, virtual tables, indexes, triggers with their body commands, custom types, domains and
// sequences.
#include <charconv>

#include <fmt/format.h>

#include "parser/parse/internal.hpp"

namespace vantu::parser {

using namespace detail;
using ast::Expr;
using ast::Name;
using ast::Stmt;

namespace {

std::string create_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The upper-case form of a sequence option word under full Unicode case mapping, as far as it can
// matter: ASCII letters, and the few non-ASCII letters whose upper case is ASCII (long s, dotless i
// and the Latin ligatures). Any other non-ASCII character is kept, so the word matches no option.
std::string option_word_upper(std::string_view word) {
  struct Mapping {
    std::string_view utf8;
    std::string_view upper;
  };
  static constexpr Mapping kMappings[] = {
      {"\xC5\xBF", "S"},        {"\xC4\xB1", "I"},        {"\xEF\xAC\x80", "FF"}, {"\xEF\xAC\x81", "FI"},
      {"\xEF\xAC\x82", "FL"}, {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"}, {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"}};
  std::string out;
  for (size_t i = 0; i < word.size();) {
    const char c = word[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      ++i;
      continue;
    }
    bool mapped = false;
    for (const auto& sp : kMappings) {
      if (word.substr(i, sp.utf8.size()) == sp.utf8) {
        out += sp.upper;
        i += sp.utf8.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out += word[i++];
  }
  return out;
}

}  // namespace

ParseResult<Stmt> Parser::parse_create_stmt() {
  eat();
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  TokenType t = tok->token_type;
  switch (t) {
    case TK_TABLE: case TK_TEMP: case TK_ID: case TK_TRIGGER: case TK_VIEW: case TK_VIRTUAL:
    case TK_MATERIALIZED: case TK_UNIQUE: case TK_INDEX: case TK_TYPE:
      break;
    default:
      if (kNameKeywords.has(t))
        return std::unexpected(Error::parse_error(fmt::format("unexpected token: {}", to_utf8(tok->value))));
      static constexpr TokenType kExpected[] = {TK_TEMP,    TK_TABLE,  TK_VIRTUAL,      TK_VIEW, TK_INDEX,
                                                TK_UNIQUE,  TK_TRIGGER, TK_MATERIALIZED, TK_TYPE, TK_ID};
      return std::unexpected(unexpected(tok, kExpected));
  }
  bool temporary = false;
  if (t == TK_TEMP) {
    eat();
    temporary = true;
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    t = tok->token_type;
    if (t != TK_TABLE && t != TK_TRIGGER && t != TK_VIEW) {
      static constexpr TokenType kExpected[] = {TK_TABLE, TK_VIEW, TK_TRIGGER};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
  switch (t) {
    case TK_TABLE: return parse_create_table_branch(temporary);
    case TK_TRIGGER: return parse_create_trigger(temporary);
    case TK_VIEW: return parse_create_view(temporary);
    case TK_MATERIALIZED: return parse_create_materialized_view();
    case TK_VIRTUAL: return parse_create_virtual_table();
    case TK_UNIQUE:
    case TK_INDEX: return parse_create_index();
    case TK_TYPE: return parse_create_type();
    default: break;
  }
  if (eq_ci(tok->value, "domain")) return parse_create_domain();
  if (eq_ci(tok->value, "sequence")) return parse_create_sequence();
  return std::unexpected(Error::parse_error(fmt::format("unexpected token: {}", to_utf8(tok->value))));
}

ParseResult<bool> Parser::parse_if_not_exists() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_IF)) return false;
  eat();
  PTRY(expect(TK_NOT));
  PTRY(expect(TK_EXISTS));
  return true;
}

ParseResult<Stmt> Parser::parse_create_table_branch(bool temporary) {
  eat();
  Stmt::CreateTable ct;
  ct.temporary = temporary;
  ct.if_not_exists = PTRY(parse_if_not_exists());
  ct.tbl_name = PTRY(parse_fullname(false));
  if (temporary && ct.tbl_name.db_name && !eq_ci(ct.tbl_name.db_name->value, "temp"))
    return std::unexpected(Error::custom("temporary table name must be unqualified"));
  ct.body = PTRY(parse_create_table_args(ct.tbl_name));
  return Stmt{std::move(ct)};
}

ParseResult<Stmt> Parser::parse_create_view(bool temporary) {
  eat();
  Stmt::CreateView v;
  v.temporary = temporary;
  v.if_not_exists = PTRY(parse_if_not_exists());
  v.view_name = PTRY(parse_fullname(false));
  v.columns = PTRY(parse_eid_list(true));
  PTRY(expect(TK_AS));
  v.select = PTRY(parse_select());
  if (!v.columns.empty()) {
    if (auto count = v.select.column_count(); count && *count != v.columns.size())
      return std::unexpected(Error::custom(fmt::format("expected {} columns for {} but got {}", v.columns.size(),
                                                       display(v.view_name), *count)));
  }
  return Stmt{std::move(v)};
}

ParseResult<Stmt> Parser::parse_create_materialized_view() {
  eat();
  PTRY(expect(TK_VIEW));
  Stmt::CreateMaterializedView v;
  v.if_not_exists = PTRY(parse_if_not_exists());
  v.view_name = PTRY(parse_fullname(false));
  v.columns = PTRY(parse_eid_list(false));
  PTRY(expect(TK_AS));
  v.select = PTRY(parse_select());
  return Stmt{std::move(v)};
}

ParseResult<Stmt> Parser::parse_create_virtual_table() {
  eat();
  PTRY(expect(TK_TABLE));
  ast::CreateVirtualTable vt;
  vt.if_not_exists = PTRY(parse_if_not_exists());
  vt.tbl_name = PTRY(parse_fullname(false));
  PTRY(expect(TK_USING));
  vt.module_name = PTRY(parse_nm());
  const Token* tok = PTRY(peek());
  if (is(tok, TK_LP)) {
    eat();
    while (true) {
      tok = PTRY(peek());
      if (!tok) return std::unexpected(Error::unexpected_eof());
      if (tok->token_type == TK_RP) {
        eat();
        break;
      }
      vt.args.push_back(PTRY(parse_vtab_arg()));
      static constexpr TokenType kExpected[] = {TK_COMMA, TK_RP};
      const Token end = PTRY(expect_one_of(kExpected));
      if (end.token_type == TK_RP) break;
    }
  }
  return Stmt{std::move(vt)};
}

ParseResult<std::string> Parser::parse_vtab_arg() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  const size_t start = token_start_;
  size_t depth = 0;
  bool consumed = false;
  while (true) {
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    const TokenType t = tok->token_type;
    if (depth == 0 && (t == TK_COMMA || t == TK_RP)) break;
    if (t == TK_LP) ++depth;
    else if (t == TK_RP) --depth;
    eat();
    consumed = true;
  }
  if (!consumed) return std::unexpected(Error::custom("unexpected COMMA in vtab args"));
  return std::string(lexer_.input().substr(start, token_start_ - start));
}

ParseResult<Stmt> Parser::parse_create_index() {
  const Token first = eat();
  if (first.token_type == TK_UNIQUE) PTRY(expect(TK_INDEX));
  Stmt::CreateIndex ci;
  ci.unique = first.token_type == TK_UNIQUE;
  ci.if_not_exists = PTRY(parse_if_not_exists());
  ci.idx_name = PTRY(parse_fullname(false));
  PTRY(expect(TK_ON));
  ci.tbl_name = PTRY(parse_nm());
  ci.using_ = PTRY(parse_create_index_using());
  PTRY(expect(TK_LP));
  ci.columns = PTRY(parse_sort_list());
  PTRY(expect(TK_RP));
  ci.with_clause = PTRY(parse_with_parameters());
  ci.where_clause = PTRY(parse_where());
  return Stmt{std::move(ci)};
}

ParseResult<std::optional<Name>> Parser::parse_create_index_using() {
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_USING)) return std::optional<Name>();
  eat();
  return std::optional(PTRY(parse_nm()));
}

ParseResult<std::vector<std::pair<Name, Expr>>> Parser::parse_with_parameters() {
  std::vector<std::pair<Name, Expr>> params;
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_WITH)) return params;
  eat();
  PTRY(expect(TK_LP));
  bool first = true;
  while (true) {
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    const TokenType t = tok->token_type;
    if (t != TK_RP && t != TK_COMMA && !kIdWord.has(t)) {
      static constexpr TokenType kExpected[] = {TK_RP, TK_COMMA, TK_ID};
      return std::unexpected(unexpected(tok, kExpected));
    }
    if (t == TK_RP) {
      eat();
      return params;
    }
    if (!first) PTRY(expect(TK_COMMA));
    first = false;
    Name name = PTRY(parse_nm());
    PTRY(expect(TK_EQ));
    Expr value = PTRY(parse_term());
    params.emplace_back(std::move(name), std::move(value));
  }
}

ParseResult<Stmt> Parser::parse_create_trigger(bool temporary) {
  eat();
  Stmt::CreateTrigger tr;
  tr.temporary = temporary;
  tr.if_not_exists = PTRY(parse_if_not_exists());
  tr.trigger_name = PTRY(parse_fullname(false));
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  if (tok->token_type == TK_INSTEAD) {
    eat();
    PTRY(expect(TK_OF));
    tr.time = ast::TriggerTime::InsteadOf;
  } else if (tok->token_type == TK_BEFORE) {
    eat();
    tr.time = ast::TriggerTime::Before;
  } else if (tok->token_type == TK_AFTER) {
    eat();
    tr.time = ast::TriggerTime::After;
  }
  static constexpr TokenType kEvents[] = {TK_INSERT, TK_UPDATE, TK_DELETE};
  const Token ev = PTRY(expect_one_of(kEvents));
  if (ev.token_type == TK_INSERT) {
    tr.event.node = ast::TriggerEvent::Insert{};
  } else if (ev.token_type == TK_DELETE) {
    tr.event.node = ast::TriggerEvent::Delete{};
  } else {
    tok = PTRY(peek());
    if (is(tok, TK_OF)) {
      eat();
      tr.event.node = ast::TriggerEvent::UpdateOf{PTRY(parse_nm_list())};
    } else {
      tr.event.node = ast::TriggerEvent::Update{};
    }
  }
  PTRY(expect(TK_ON));
  tr.tbl_name = PTRY(parse_fullname(false));
  tok = PTRY(peek());
  if (is(tok, TK_FOR)) {
    eat();
    PTRY(expect(TK_EACH));
    PTRY(expect(TK_ROW));
    tr.for_each_row = true;
    tok = PTRY(peek());
  }
  if (is(tok, TK_WHEN)) {
    eat();
    tr.when_clause = PTRY(parse_expr(0));
  }
  PTRY(expect(TK_BEGIN));
  tr.commands.push_back(PTRY(parse_trigger_cmd()));
  while (true) {
    tok = PTRY(peek());
    if (!tok) return std::unexpected(Error::unexpected_eof());
    switch (tok->token_type) {
      case TK_INSERT: case TK_REPLACE: case TK_UPDATE: case TK_DELETE: case TK_WITH: case TK_SELECT:
      case TK_VALUES:
        tr.commands.push_back(PTRY(parse_trigger_cmd()));
        continue;
      default:
        break;
    }
    PTRY(expect(TK_END));
    return Stmt{std::move(tr)};
  }
}

ParseResult<ast::TriggerCmd> Parser::parse_trigger_cmd() {
  const Token* tok = PTRY(peek());
  if (!tok) return std::unexpected(Error::unexpected_eof());
  ast::TriggerCmd cmd;
  switch (tok->token_type) {
    case TK_REPLACE:
    case TK_INSERT: {
      ast::TriggerCmd::Insert ins;
      if (eat().token_type == TK_REPLACE)
        ins.or_conflict = ast::ResolveType::Replace;
      else
        ins.or_conflict = PTRY(parse_or_conflict());
      PTRY(expect(TK_INTO));
      ins.tbl_name = PTRY(parse_nm());
      ins.col_names = PTRY(parse_nm_list_opt());
      ins.select = PTRY(parse_select());
      auto [upsert, returning] = PTRY(parse_upsert());
      if (!returning.empty()) return std::unexpected(Error::custom("cannot use RETURNING in a trigger"));
      ins.upsert = std::move(upsert);
      cmd.node = std::move(ins);
      break;
    }
    case TK_DELETE: {
      eat();
      PTRY(expect(TK_FROM));
      ast::TriggerCmd::Delete del;
      del.tbl_name = PTRY(parse_nm());
      del.where_clause = PTRY(parse_where());
      tok = PTRY(peek());
      if (is(tok, TK_RETURNING)) return std::unexpected(Error::custom("cannot use RETURNING in a trigger"));
      cmd.node = std::move(del);
      break;
    }
    case TK_UPDATE: {
      eat();
      ast::TriggerCmd::Update up;
      up.or_conflict = PTRY(parse_or_conflict());
      up.tbl_name = PTRY(parse_nm());
      PTRY(expect(TK_SET));
      up.sets = PTRY(parse_set_list());
      up.from = PTRY(parse_from_clause_opt());
      up.where_clause = PTRY(parse_where());
      tok = PTRY(peek());
      if (is(tok, TK_RETURNING)) return std::unexpected(Error::custom("cannot use RETURNING in a trigger"));
      cmd.node = std::move(up);
      break;
    }
    case TK_WITH:
    case TK_SELECT:
    case TK_VALUES: {
      auto with = PTRY(parse_with());
      cmd.node = ast::TriggerCmd::Select{PTRY(parse_select_without_cte(std::move(with)))};
      break;
    }
    default: {
      static constexpr TokenType kExpected[] = {TK_INSERT, TK_REPLACE, TK_UPDATE, TK_DELETE,
                                                TK_WITH,   TK_SELECT,  TK_VALUES};
      return std::unexpected(unexpected(tok, kExpected));
    }
  }
  PTRY(expect(TK_SEMI));
  return cmd;
}

ParseResult<Stmt> Parser::parse_create_type() {
  eat();
  Stmt::CreateType ct;
  ct.if_not_exists = PTRY(parse_if_not_exists());
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected type name"));
  ct.type_name = std::string(eat().value);
  tok = PTRY(peek());
  if (is(tok, TK_AS)) {
    eat();
    tok = PTRY(peek());
    if (!tok || !kIdWord.has(tok->token_type)) {
      // UNION arrives as a keyword only before ALL, SELECT or VALUES, never before '('.
      return std::unexpected(Error::parse_error("expected STRUCT or UNION after AS"));
    }
    const Token word = eat();
    if (eq_ci(word.value, "struct")) {
      ct.body.node = ast::CreateTypeBody::Struct{PTRY(parse_type_field_list())};
    } else if (eq_ci(word.value, "union")) {
      ct.body.node = ast::CreateTypeBody::Union{PTRY(parse_type_field_list())};
    } else {
      return std::unexpected(
          Error::parse_error(fmt::format("expected STRUCT or UNION after AS, got {}", to_utf8(word.value))));
    }
    return Stmt{std::move(ct)};
  }
  ast::CreateTypeBody::CustomType custom;
  if (is(tok, TK_LP)) {
    eat();
    while (true) {
      tok = PTRY(peek());
      if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected parameter name"));
      ast::TypeParam param{std::string(eat().value), std::nullopt};
      tok = PTRY(peek());
      if (is(tok, TK_ID)) param.ty = create_ascii_lower(eat().value);
      custom.params.push_back(std::move(param));
      tok = PTRY(peek());
      if (is(tok, TK_COMMA)) {
        eat();
        continue;
      }
      PTRY(expect(TK_RP));
      break;
    }
  }
  tok = PTRY(peek());
  if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected BASE keyword"));
  const Token base_word = eat();
  if (!eq_ci(base_word.value, "base"))
    return std::unexpected(Error::parse_error(fmt::format("expected BASE, got {}", to_utf8(base_word.value))));
  tok = PTRY(peek());
  if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected base type name"));
  custom.base = create_ascii_lower(eat().value);
  if (custom.base != "text" && custom.base != "integer" && custom.base != "real" && custom.base != "blob")
    return std::unexpected(Error::parse_error(fmt::format(
        "invalid base type '{}', must be one of: text, integer, real, blob", to_utf8(custom.base))));
  while (true) {
    tok = PTRY(peek());
    if (!tok) break;
    if (tok->token_type == TK_DEFAULT) {
      eat();
      custom.default_ = PTRY(parse_expr(0));
      continue;
    }
    if (tok->token_type != TK_ID) break;
    if (eq_ci(tok->value, "encode")) {
      eat();
      custom.encode = PTRY(parse_expr(0));
    } else if (eq_ci(tok->value, "decode")) {
      eat();
      custom.decode = PTRY(parse_expr(0));
    } else if (eq_ci(tok->value, "operator")) {
      eat();
      const Token op = PTRY(expect(TK_STRING));
      ast::TypeOperator top{std::string(op.value.substr(1, op.value.size() - 2)), std::nullopt};
      tok = PTRY(peek());
      if (is(tok, TK_LP)) {
        eat();
        tok = PTRY(peek());
        if (!tok) return std::unexpected(Error::unexpected_eof());
        eat();  // the operand type, not kept
        PTRY(expect(TK_RP));
        PTRY(expect(TK_PTR));
        tok = PTRY(peek());
        if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected function name in OPERATOR clause"));
        top.func_name = std::string(eat().value);
      } else if (is(tok, TK_ID) && !eq_ci(tok->value, "default") && !eq_ci(tok->value, "encode") &&
                 !eq_ci(tok->value, "decode") && !eq_ci(tok->value, "operator")) {
        top.func_name = std::string(eat().value);
      }
      custom.operators.push_back(std::move(top));
    } else {
      break;
    }
  }
  ct.body.node = std::move(custom);
  return Stmt{std::move(ct)};
}

ParseResult<Stmt> Parser::parse_create_domain() {
  eat();
  Stmt::CreateDomain d;
  d.if_not_exists = PTRY(parse_if_not_exists());
  const Token* tok = PTRY(peek());
  if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected domain name"));
  d.domain_name = std::string(eat().value);
  PTRY(expect(TK_AS));
  tok = PTRY(peek());
  if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected base type name"));
  d.base_type = std::string(eat().value);
  bool seen_default = false, seen_not_null = false, seen_null = false;
  auto read_check = [&](std::optional<std::string> name) -> ParseResult<void> {
    PTRY(expect(TK_LP));
    Expr e = PTRY(parse_expr(0));
    PTRY(expect(TK_RP));
    d.constraints.push_back(ast::DomainConstraint{std::move(name), std::move(e)});
    return {};
  };
  while (true) {
    tok = PTRY(peek());
    if (!tok) break;
    switch (tok->token_type) {
      case TK_DEFAULT:
        eat();
        if (seen_default) return std::unexpected(Error::parse_error("multiple DEFAULT clauses in domain definition"));
        seen_default = true;
        d.default_ = PTRY(parse_expr(0));
        continue;
      case TK_NULL:
        eat();
        if (seen_not_null)
          return std::unexpected(Error::parse_error("conflicting NULL/NOT NULL clauses in domain definition"));
        while (is(PTRY(peek()), TK_NULL)) eat();
        seen_null = true;
        continue;
      case TK_NOT:
        eat();
        PTRY(expect(TK_NULL));
        if (seen_null)
          return std::unexpected(Error::parse_error("conflicting NULL/NOT NULL clauses in domain definition"));
        if (seen_not_null)
          return std::unexpected(Error::parse_error("duplicate NOT NULL clause in domain definition"));
        seen_not_null = true;
        d.not_null = true;
        continue;
      case TK_CHECK:
        eat();
        PTRY(read_check(std::nullopt));
        continue;
      case TK_CONSTRAINT: {
        eat();
        tok = PTRY(peek());
        if (!is(tok, TK_ID)) return std::unexpected(Error::parse_error("expected constraint name"));
        std::string name(eat().value);
        PTRY(expect(TK_CHECK));
        PTRY(read_check(std::move(name)));
        continue;
      }
      default:
        break;
    }
    break;
  }
  return Stmt{std::move(d)};
}

ParseResult<Stmt> Parser::parse_create_sequence() {
  eat();
  Stmt::CreateSequence s;
  s.if_not_exists = PTRY(parse_if_not_exists());
  s.seq_name = PTRY(parse_fullname(false));
  while (true) {
    const Token* tok = PTRY(peek());
    if (!tok) break;
    if (tok->token_type == TK_NO) {
      eat();
      tok = PTRY(peek());
      if (!is(tok, TK_ID) || !eq_ci(tok->value, "cycle"))
        return std::unexpected(Error::parse_error("expected CYCLE after NO"));
      eat();
      s.cycle = false;
      continue;
    }
    if (tok->token_type != TK_ID) break;
    const std::string upper = option_word_upper(tok->value);
    const std::string_view w = upper;
    if (w == "START") {
      eat();
      if (is(PTRY(peek()), TK_WITH)) eat();
      s.start = PTRY(parse_sequence_i64());
    } else if (w == "INCREMENT") {
      eat();
      if (is(PTRY(peek()), TK_BY)) eat();
      s.increment = PTRY(parse_sequence_i64());
    } else if (w == "MINVALUE") {
      eat();
      s.min_value = PTRY(parse_sequence_i64());
    } else if (w == "MAXVALUE") {
      eat();
      s.max_value = PTRY(parse_sequence_i64());
    } else if (w == "CYCLE") {
      eat();
      s.cycle = true;
    } else {
      break;
    }
  }
  return Stmt{std::move(s)};
}

ParseResult<int64_t> Parser::parse_sequence_i64() {
  const Token* tok = PTRY(peek());
  bool negative = false;
  if (is(tok, TK_PLUS)) {
    eat();
  } else if (is(tok, TK_MINUS)) {
    eat();
    negative = true;
  }
  const Token num = PTRY(expect(TK_INTEGER));
  const std::string_view text = num.value;
  for (char c : text)
    if (c < '0' || c > '9')
      return std::unexpected(Error::parse_error("invalid integer in sequence definition: invalid digit found in string"));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(
        Error::parse_error("invalid integer in sequence definition: number too large to fit in target type"));
  return negative ? -value : value;
}

}  // namespace vantu::parser
