// Definition-time checks of the expressions a table stores as text and evaluates later: CHECK
// constraints (what they may name and call, and on STRICT tables the types their comparisons
// meet) and column DEFAULT values (constants only). Every refusal is a ParseError; nothing here
// emits instructions or changes the schema.
#include "engine/translate/ddl/check.hpp"

#include "engine/translate/ddl/ddl.hpp"

#include <fmt/format.h>

#include "engine/schema/objects.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

NerthError check_refusal(std::string text) { return NerthError::ParseError(std::move(text)); }

bool is_rowid_alias(std::string_view name) {
  return eq_ignore_ascii_case(name, "rowid") || eq_ignore_ascii_case(name, "_rowid_") ||
         eq_ignore_ascii_case(name, "oid");
}

bool names_column(std::string_view name, const std::vector<std::string>& columns) {
  for (const std::string& c : columns)
    if (eq_ignore_ascii_case(c, name)) return true;
  return is_rowid_alias(name);
}

// The function a CHECK calls, refused unless it is a plain scalar function.
Result<void> check_call(std::string_view name, size_t args, bool over) {
  if (over) return make_error(check_refusal(fmt::format("misuse of window function {}()", name)));
  const auto resolved = TRY(plan::resolve_function(name, args));
  if (!resolved) return make_error(check_refusal(fmt::format("no such function: {}", name)));
  if (resolved->kind == plan::ResolvedFunc::Kind::Agg)
    return make_error(check_refusal(fmt::format("misuse of aggregate function {}()", name)));
  if (resolved->kind == plan::ResolvedFunc::Kind::Window)
    return make_error(check_refusal(fmt::format("misuse of window function {}()", name)));
  return {};
}

const char* const kIntegerFunctions[] = {
    "changes", "glob", "instr", "like", "random", "length", "octet_length", "sign", "total_changes", "unicode",
    "unixepoch", "last_insert_rowid", "likely", "likelihood", "unlikely", "conn_txn_id", "is_autocommit",
    "test_uint_lt", "test_uint_eq", "boolean_to_int", "int_to_boolean", "validate_ipaddr", "numeric_lt",
    "numeric_eq", "json_array_length", "json_error_position", "json_valid", "ceil", "ceiling", "floor", "trunc"};
const char* const kTextFunctions[] = {
    "char", "concat", "concat_ws", "upper", "lower", "trim", "ltrim", "rtrim", "substr", "substring", "soundex",
    "date", "time", "datetime", "typeof", "quote", "sqlite_version", "vantu_version", "sqlite_source_id", "hex",
    "replace", "strftime", "printf", "timediff", "string_reverse", "json", "json_array", "json_object",
    "json_type", "json_patch", "json_remove", "json_replace", "json_insert", "json_pretty", "json_set",
    "json_quote"};
const char* const kBlobFunctions[] = {
    "randomblob", "unhex", "zeroblob", "test_uint_encode", "test_uint_decode", "test_uint_add", "test_uint_sub",
    "test_uint_mul", "test_uint_div", "numeric_encode", "numeric_decode", "numeric_add", "numeric_sub",
    "numeric_mul", "numeric_div", "jsonb", "jsonb_array", "jsonb_object", "jsonb_patch", "jsonb_remove",
    "jsonb_replace", "jsonb_insert", "jsonb_set"};
const char* const kRealMathFunctions[] = {
    "round", "julianday", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "cos", "cosh", "degrees",
    "exp", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians", "sin", "sinh", "sqrt", "tan", "tanh"};

template <size_t N>
bool listed(std::string_view name, const char* const (&list)[N]) {
  for (const char* n : list)
    if (name == n) return true;
  return false;
}

class TypeChecker {
 public:
  TypeChecker(const std::vector<ast::ColumnDefinition>& columns, const Resolver& resolver)
      : columns_(columns), resolver_(resolver) {}

  Result<CheckExprType> type_name(std::string_view name) const {
    const std::string lower = normalized_name(name);
    if (lower == "int" || lower == "integer") return CheckExprType::integer();
    if (lower == "real" || lower == "double" || lower == "float") return CheckExprType::real();
    if (lower == "text") return CheckExprType::text();
    if (lower == "blob") return CheckExprType::blob();
    if (lower == "any") return CheckExprType::any();
    auto def = resolver_.with_schema(MAIN_DB_ID, [&](const schema::Schema& s) { return s.get_type_def_unchecked(lower); });
    if (!def) return make_error(check_refusal(fmt::format("unknown type '{}' in CHECK constraint", name)));
    if (def->is_domain)
      if (const auto* c = std::get_if<schema::TypeDef::Custom>(&def->kind)) {
        if (++depth_ > 64) return make_error(check_refusal(fmt::format("unknown type '{}' in CHECK constraint", name)));
        auto base = type_name(c->base);
        --depth_;
        return base;
      }
    return CheckExprType::custom(lower);
  }

  Result<CheckExprType> column(std::string_view name) const {
    if (is_rowid_alias(name)) return CheckExprType::integer();
    for (const ast::ColumnDefinition& c : columns_)
      if (eq_ignore_ascii_case(c.col_name.value, name))
        return c.col_type ? type_name(c.col_type->name) : CheckExprType::any();
    return make_error(check_refusal(fmt::format("no such column: {}", name)));
  }

  Result<CheckExprType> call(std::string_view name, const std::vector<ast::Expr>& args) const {
    const auto resolved = TRY(plan::resolve_function(name, args.size()));
    if (!resolved)
      return make_error(check_refusal(fmt::format("cannot determine return type of function {}() in CHECK constraint; wrap "
                                            "with CAST to specify the type, e.g. CAST({}(...) AS INTEGER)",
                                            name, name)));
    if (resolved->kind == plan::ResolvedFunc::Kind::Agg)
      return make_error(check_refusal(fmt::format("misuse of aggregate function {}()", name)));
    if (resolved->kind == plan::ResolvedFunc::Kind::Window) return CheckExprType::any();
    const std::string& f = resolved->name;
    if (listed(f, kIntegerFunctions)) return CheckExprType::integer();
    if (listed(f, kTextFunctions)) return CheckExprType::text();
    if (listed(f, kBlobFunctions)) return CheckExprType::blob();
    if (listed(f, kRealMathFunctions)) return CheckExprType::real();
    if (f == "coalesce" || f == "ifnull") {
      for (const ast::Expr& a : args) {
        const CheckExprType t = TRY(infer(a));
        if (!t.is_null()) return t;
      }
      return CheckExprType::null();
    }
    if (f == "iif") return args.size() < 2 ? CheckExprType::any() : infer(args[1]);
    if (f == "abs" || f == "min" || f == "max" || f == "nullif")
      return args.empty() ? CheckExprType::any() : infer(args[0]);
    return CheckExprType::any();
  }

  Result<CheckExprType> infer(const ast::Expr& e) const {
    using E = ast::Expr;
    const std::string kUseCast = "cannot determine type of expression in CHECK constraint; use CAST";
    if (const auto* p = e.get_if<E::Parenthesized>()) {
      if (p->exprs.size() == 1) return infer(p->exprs[0]);
      return make_error(check_refusal(kUseCast));
    }
    if (const auto* b = e.get_if<E::Binary>()) {
      using Op = ast::Operator;
      switch (b->op) {
        case Op::Equals: case Op::NotEquals: case Op::Less: case Op::LessEquals: case Op::Greater:
        case Op::GreaterEquals:
          TRY(compare(*b->lhs, *b->rhs));
          return CheckExprType::integer();
        case Op::And: case Op::Or:
          TRY(check(*b->lhs));
          TRY(check(*b->rhs));
          return CheckExprType::integer();
        case Op::Add: case Op::Subtract: case Op::Multiply: case Op::Divide: {
          const CheckExprType l = TRY(infer(*b->lhs));
          const CheckExprType r = TRY(infer(*b->rhs));
          if (l.is_null() || r.is_null()) return CheckExprType::null();
          if (l.is_numeric() && r.is_numeric())
            return l.kind == CheckExprType::Kind::Real || r.kind == CheckExprType::Kind::Real ? CheckExprType::real()
                                                                                             : CheckExprType::integer();
          return make_error(check_refusal(fmt::format("arithmetic requires numeric types, got {} and {}", l.name(), r.name())));
        }
        case Op::Concat: return CheckExprType::text();
        case Op::BitwiseAnd: case Op::BitwiseOr: case Op::LeftShift: case Op::RightShift: case Op::Modulus:
        case Op::Is: case Op::IsNot:
          return CheckExprType::integer();
        default: return make_error(check_refusal(kUseCast));
      }
    }
    if (const auto* u = e.get_if<E::Unary>()) {
      if (u->op == ast::UnaryOperator::Not || u->op == ast::UnaryOperator::BitwiseNot) return CheckExprType::integer();
      const CheckExprType t = TRY(infer(*u->expr));
      if (t.is_numeric() || t.is_null()) return t;
      return make_error(check_refusal(fmt::format("unary minus/plus requires a numeric type, got {}", t.name())));
    }
    if (const auto* c = e.get_if<E::Cast>()) {
      if (!c->type_name)
        return make_error(check_refusal("cannot determine type of CAST in CHECK constraint; use CAST with explicit type"));
      return type_name(c->type_name->name);
    }
    if (const auto* f = e.get_if<E::FunctionCall>()) return call(f->name.value, f->args);
    if (const auto* f = e.get_if<E::FunctionCallStar>()) return call(f->name.value, {});
    if (const auto* i = e.get_if<E::Id>()) return column(i->name.value);
    if (const auto* n = e.get_if<E::Name>()) return column(n->name.value);
    if (const auto* q = e.get_if<E::Qualified>()) return column(q->column.value);
    if (e.is<E::IsNull>() || e.is<E::NotNull>()) return CheckExprType::integer();
    if (const auto* l = e.get_if<E::Literal>()) {
      using K = ast::Literal::Kind;
      switch (l->kind) {
        case K::Numeric:
          return l->text.find_first_of(".eE") != std::string::npos ? CheckExprType::real() : CheckExprType::integer();
        case K::String: return CheckExprType::text();
        case K::Blob: return CheckExprType::blob();
        case K::Null: return CheckExprType::null();
        case K::True: case K::False: return CheckExprType::integer();
        case K::CurrentDate: case K::CurrentTime: case K::CurrentTimestamp: return CheckExprType::text();
        case K::Keyword:
          return make_error(check_refusal(fmt::format("cannot determine type of '{}' in CHECK constraint; use CAST", l->text)));
      }
    }
    return make_error(check_refusal(kUseCast));
  }

  Result<void> compare(const ast::Expr& lhs, const ast::Expr& rhs) const {
    const CheckExprType l = TRY(infer(lhs));
    const CheckExprType r = TRY(infer(rhs));
    if (!l.is_compatible_with(r))
      return make_error(
          check_refusal(fmt::format("type mismatch in CHECK constraint: cannot compare {} with {}", l.name(), r.name())));
    return {};
  }

  Result<void> check(const ast::Expr& e) const {
    using E = ast::Expr;
    if (const auto* b = e.get_if<E::Between>()) {
      const CheckExprType t = TRY(infer(*b->lhs));
      const CheckExprType lo = TRY(infer(*b->start));
      const CheckExprType hi = TRY(infer(*b->end));
      for (const CheckExprType* bound : {&lo, &hi})
        if (!t.is_compatible_with(*bound))
          return make_error(check_refusal(
              fmt::format("type mismatch in CHECK BETWEEN: cannot compare {} with {}", t.name(), bound->name())));
      return {};
    }
    if (const auto* b = e.get_if<E::Binary>()) {
      using Op = ast::Operator;
      switch (b->op) {
        case Op::Equals: case Op::NotEquals: case Op::Less: case Op::LessEquals: case Op::Greater:
        case Op::GreaterEquals:
          return compare(*b->lhs, *b->rhs);
        default:
          TRY(check(*b->lhs));
          return check(*b->rhs);
      }
    }
    if (const auto* c = e.get_if<E::Case>()) {
      if (c->base) TRY(check(**c->base));
      for (const auto& [when, then] : c->when_then_pairs) {
        TRY(check(when));
        TRY(check(then));
      }
      if (c->else_expr) TRY(check(**c->else_expr));
      return {};
    }
    if (const auto* f = e.get_if<E::FunctionCall>()) {
      for (const ast::Expr& a : f->args) TRY(check(a));
      return {};
    }
    if (const auto* in = e.get_if<E::InList>()) {
      const CheckExprType t = TRY(infer(*in->lhs));
      for (const ast::Expr& item : in->rhs) {
        const CheckExprType it = TRY(infer(item));
        if (!t.is_null() && !t.is_compatible_with(it))
          return make_error(
              check_refusal(fmt::format("type mismatch in CHECK IN list: cannot compare {} with {}", t.name(), it.name())));
      }
      return {};
    }
    if (const auto* p = e.get_if<E::Parenthesized>()) {
      for (const ast::Expr& x : p->exprs) TRY(check(x));
      return {};
    }
    if (const auto* u = e.get_if<E::Unary>()) return check(*u->expr);
    return {};
  }

 private:
  const std::vector<ast::ColumnDefinition>& columns_;
  const Resolver& resolver_;
  mutable int depth_ = 0;
};

}  // namespace

std::string CheckExprType::name() const {
  switch (kind) {
    case Kind::Integer: return "INTEGER";
    case Kind::Real: return "REAL";
    case Kind::Text: return "TEXT";
    case Kind::Blob: return "BLOB";
    case Kind::Any: return "ANY";
    case Kind::Null: return "NULL";
    case Kind::Custom: return custom_name;
  }
  return "ANY";
}

bool CheckExprType::is_compatible_with(const CheckExprType& o) const {
  if (is_null() || o.is_null() || kind == Kind::Any || o.kind == Kind::Any) return true;
  if (kind == o.kind) return kind != Kind::Custom || custom_name == o.custom_name;
  return is_numeric() && o.is_numeric();
}

Result<void> validate_check_expr(const ast::Expr& expr, std::string_view table_name,
                                 const std::vector<std::string>& columns) {
  using E = ast::Expr;
  TRY(walk_expr(expr, [&](const E& e) -> Result<WalkControl> {
    if (const auto* i = e.get_if<E::Id>()) {
      if (!names_column(i->name.value, columns))
        return make_error(check_refusal(fmt::format("no such column: {}", i->name.value)));
    } else if (const auto* n = e.get_if<E::Name>()) {
      if (!names_column(n->name.value, columns))
        return make_error(check_refusal(fmt::format("no such column: {}", n->name.value)));
    } else if (const auto* q = e.get_if<E::Qualified>()) {
      if (!eq_ignore_ascii_case(q->table.value, table_name))
        return make_error(check_refusal(fmt::format("no such column: {}.{}", q->table.value, q->column.value)));
      if (!names_column(q->column.value, columns))
        return make_error(check_refusal(fmt::format("no such column: {}", q->column.value)));
    } else if (const auto* d = e.get_if<E::DoublyQualified>()) {
      return make_error(check_refusal(fmt::format("no such column: {}.{}.{}", d->db.value, d->table.value, d->column.value)));
    } else if (const auto* f = e.get_if<E::FunctionCall>()) {
      TRY(check_call(f->name.value, f->args.size(), f->filter_over.over_clause.has_value()));
    } else if (const auto* f = e.get_if<E::FunctionCallStar>()) {
      TRY(check_call(f->name.value, 0, f->filter_over.over_clause.has_value()));
    } else if (e.is<E::Exists>() || e.is<E::InSelect>() || e.is<E::Subquery>()) {
      return make_error(check_refusal("subqueries prohibited in CHECK constraints"));
    } else if (e.is<E::Variable>()) {
      return make_error(check_refusal("parameters prohibited in CHECK constraints"));
    }
    return WalkControl::Continue;
  }));
  return {};
}

Result<void> validate_check_types_in_expr(const ast::Expr& expr, const std::vector<ast::ColumnDefinition>& columns,
                                          const Resolver& resolver) {
  return TypeChecker(columns, resolver).check(expr);
}

Result<CheckExprType> resolve_check_expr_type(const ast::Expr& expr, const std::vector<ast::ColumnDefinition>& columns,
                                              const Resolver& resolver) {
  return TypeChecker(columns, resolver).infer(expr);
}

Result<void> validate_default_expr(const ast::Expr& expr, std::string_view column) {
  using E = ast::Expr;
  // A bare word is a string default (DEFAULT abc), not a column.
  if (expr.is<E::Id>() || expr.is<E::Name>()) return {};
  TRY(walk_expr(expr, [&](const E& e) -> Result<WalkControl> {
    if (e.is<E::Id>() || e.is<E::Name>() || e.is<E::Qualified>() || e.is<E::DoublyQualified>() || e.is<E::Column>() ||
        e.is<E::RowId>() || e.is<E::SubqueryResult>() || e.is<E::Exists>() || e.is<E::InSelect>() ||
        e.is<E::InTable>() || e.is<E::Subquery>() || e.is<E::Raise>() || e.is<E::Variable>())
      return make_error(check_refusal(fmt::format("default value of column [{}] is not constant", column)));
    return WalkControl::Continue;
  }));
  return {};
}

Result<void> validate_table_expressions(const ast::CreateTableBody::ColumnsAndConstraints& body,
                                        std::string_view table_name, bool strict, const Resolver& resolver) {
  std::vector<std::string> names;
  for (const ast::ColumnDefinition& c : body.columns) names.push_back(c.col_name.value);
  for (const ast::ColumnDefinition& c : body.columns)
    for (const ast::NamedColumnConstraint& nc : c.constraints) {
      if (const auto* ck = std::get_if<ast::ColumnConstraint::Check>(&nc.constraint.node))
        TRY(validate_check_expr(ck->expr, table_name, names));
      else if (const auto* d = std::get_if<ast::ColumnConstraint::Default>(&nc.constraint.node))
        TRY(validate_default_expr(d->expr, c.col_name.value));
    }
  for (const ast::NamedTableConstraint& nc : body.constraints)
    if (const auto* ck = std::get_if<ast::TableConstraint::Check>(&nc.constraint.node))
      TRY(validate_check_expr(ck->expr, table_name, names));
  if (!strict) return {};
  for (const ast::ColumnDefinition& c : body.columns)
    for (const ast::NamedColumnConstraint& nc : c.constraints)
      if (const auto* ck = std::get_if<ast::ColumnConstraint::Check>(&nc.constraint.node))
        TRY(validate_check_types_in_expr(ck->expr, body.columns, resolver));
  for (const ast::NamedTableConstraint& nc : body.constraints)
    if (const auto* ck = std::get_if<ast::TableConstraint::Check>(&nc.constraint.node))
      TRY(validate_check_types_in_expr(ck->expr, body.columns, resolver));
  return {};
}

}  // namespace vantu::core::ddl
