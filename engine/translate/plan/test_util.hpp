// Test support for the planner tests: parsing SQL into syntax trees and catalog tables, and short
// texts of expressions for comparing visit orders.
// Used only by test binaries; single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/schema/table.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::plan::testing {

inline parser::ast::Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd.has_value() && cmd->has_value()) << sql;
  auto* sel = (**cmd).stmt().get_if<parser::ast::Select>();
  EXPECT_NE(sel, nullptr) << sql;
  return *sel;
}

// The expression of `SELECT <text>`.
inline parser::ast::Expr parse_expr(std::string_view text) {
  auto sel = parse_select("SELECT " + std::string(text));
  auto& core = *sel.body.select.get_if<parser::ast::OneSelect::Select>();
  return core.columns.at(0).get_if<parser::ast::ResultColumn::Expr>()->expr;
}

inline std::shared_ptr<const schema::BTreeTable> make_table(std::string_view create_sql, int64_t root = 2) {
  auto t = schema::BTreeTable::from_sql(create_sql, root);
  EXPECT_TRUE(t.has_value()) << create_sql;
  return std::make_shared<const schema::BTreeTable>(std::move(*t));
}

inline std::string sql(const parser::ast::Expr& e) { return parser::render::to_sql(e); }

}  // namespace vantu::core::plan::testing
