// The few operations of the syntax tree beyond construction, copy and comparison: column counts
// of a query, typed variables, column lookup in a table body, and the statement of a command.
#include "parser/ast/ast.hpp"

namespace vantu::parser::ast {

Variable Variable::indexed_typed(uint32_t index, std::string_view type) {
  Variable v;
  v.index = index;
  if (!type.empty()) v.col_type = std::string(type);
  return v;
}

std::optional<size_t> OneSelect::column_count() const {
  if (const auto* values = get_if<Values>()) {
    return values->rows.empty() ? 0 : values->rows.front().size();
  }
  const auto& core = std::get<Select>(node);
  for (const auto& col : core.columns)
    if (!col.is<ResultColumn::Expr>()) return std::nullopt;
  return core.columns.size();
}

ColumnDefinition* find_column_definition(std::vector<ColumnDefinition>& columns, std::string_view lower_name) {
  for (auto& def : columns) {
    const std::string& v = def.col_name.value;
    if (v.size() != lower_name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < v.size() && same; ++i) {
      char c = (v[i] >= 'A' && v[i] <= 'Z') ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
      same = c == lower_name[i];
    }
    if (same) return &def;
  }
  return nullptr;
}

const ast::Stmt& Cmd::stmt() const {
  return std::visit([](const auto& c) -> const ast::Stmt& { return c.stmt; }, node);
}
ast::Stmt& Cmd::stmt() {
  return std::visit([](auto& c) -> ast::Stmt& { return c.stmt; }, node);
}

}  // namespace vantu::parser::ast
