// fmt formatters for the syntax-tree types that have a text form: `fmt::format("{}", expr)`
// writes the node rendered under BlankContext, exactly as to_sql does.
// Stateless; safe from any thread.
#pragma once

#include <fmt/format.h>

#include "parser/ast/pragma.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser::render::detail {

template <class Node>
struct SqlFormatter : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Node& node, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(to_sql(node), ctx);
  }
};

}  // namespace vantu::parser::render::detail

#define VANTU_SQL_FORMATTER(T) \
  template <>                  \
  struct fmt::formatter<T> : vantu::parser::render::detail::SqlFormatter<T> {}

VANTU_SQL_FORMATTER(vantu::parser::ast::Expr);
VANTU_SQL_FORMATTER(vantu::parser::ast::Stmt);
VANTU_SQL_FORMATTER(vantu::parser::ast::Select);
VANTU_SQL_FORMATTER(vantu::parser::ast::Type);
VANTU_SQL_FORMATTER(vantu::parser::ast::TriggerCmd);
VANTU_SQL_FORMATTER(vantu::parser::ast::CreateTableBody);
VANTU_SQL_FORMATTER(vantu::parser::ast::ColumnDefinition);
VANTU_SQL_FORMATTER(vantu::parser::ast::Name);
VANTU_SQL_FORMATTER(vantu::parser::ast::QualifiedName);
VANTU_SQL_FORMATTER(vantu::parser::ast::Operator);
VANTU_SQL_FORMATTER(vantu::parser::ast::UnaryOperator);
VANTU_SQL_FORMATTER(vantu::parser::ast::CompoundOperator);

#undef VANTU_SQL_FORMATTER

template <>
struct fmt::formatter<vantu::parser::ast::TableInternalId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vantu::parser::ast::TableInternalId id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vantu::parser::render::to_string(id), ctx);
  }
};

template <>
struct fmt::formatter<vantu::parser::ast::PragmaName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vantu::parser::ast::PragmaName name, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vantu::parser::ast::pragma_name_str(name), ctx);
  }
};
