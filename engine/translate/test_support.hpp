// Test support for the compiler's tests: schemas built from CREATE texts, a stand-in for the
// connection's temp and attached databases, and parsing of single expressions and statements.
// Used only by test binaries; single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/translate/resolver.hpp"
#include "parser/parser.hpp"

namespace vantu::core::testing {

// A snapshot with the tables, indexes and views of the given CREATE texts (root pages from 2).
inline std::shared_ptr<schema::Schema> schema_with(std::initializer_list<std::string_view> tables,
                                                   std::initializer_list<std::string_view> indexes = {},
                                                   std::initializer_list<std::string_view> views = {}) {
  auto s = std::make_shared<schema::Schema>(schema::Schema::with_options(true).value());
  int64_t root = 2;
  for (auto sql : tables) {
    auto t = schema::BTreeTable::from_sql(sql, root++);
    if (!t) {
      ADD_FAILURE() << sql << ": " << t.error().to_string();
      continue;
    }
    auto added = s->add_btree_table(std::make_shared<const schema::BTreeTable>(std::move(*t)));
    if (!added) ADD_FAILURE() << sql << ": " << added.error().to_string();
  }
  for (auto sql : indexes) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    const auto* ci = cmd && *cmd ? (*cmd)->stmt().get_if<parser::ast::Stmt::CreateIndex>() : nullptr;
    auto table = ci ? s->get_btree_table(ci->tbl_name.value) : nullptr;
    if (!table) {
      ADD_FAILURE() << sql << ": no table";
      continue;
    }
    auto idx = schema::Index::from_sql(sql, root++, *table);
    if (!idx || !s->add_index(std::make_shared<const schema::Index>(std::move(*idx)))) ADD_FAILURE() << sql;
  }
  for (auto sql : views) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    auto* cv = cmd && *cmd ? (*cmd)->stmt().get_if<parser::ast::Stmt::CreateView>() : nullptr;
    if (!cv) {
      ADD_FAILURE() << sql << ": not a view";
      continue;
    }
    schema::View v{cv->view_name.name.value, std::string(sql), cv->select, {}};
    if (!s->add_view(std::move(v))) ADD_FAILURE() << sql;
  }
  return s;
}

// The connection's temp and attached databases, held in plain maps.
class StandInDatabases final : public ConnectionDatabases {
 public:
  std::shared_ptr<const schema::Schema> temp;
  std::map<size_t, std::shared_ptr<const schema::Schema>> connection_schemas;
  std::map<size_t, std::pair<std::string, std::shared_ptr<const schema::Schema>>> attached;

  void attach(size_t id, std::string name, std::shared_ptr<const schema::Schema> s) {
    attached[id] = {std::move(name), std::move(s)};
  }

  bool has_temp_database() const override { return temp != nullptr; }
  std::shared_ptr<const schema::Schema> temp_schema() const override { return temp; }
  std::shared_ptr<const schema::Schema> connection_schema(size_t id) const override {
    auto it = connection_schemas.find(id);
    return it == connection_schemas.end() ? nullptr : it->second;
  }
  std::shared_ptr<const schema::Schema> attached_schema(size_t id) const override {
    auto it = attached.find(id);
    return it == attached.end() ? nullptr : it->second.second;
  }
  std::optional<AttachedDatabaseRef> attached_database(std::string_view name) const override {
    for (const auto& [id, entry] : attached)
      if (entry.first == name) return AttachedDatabaseRef{id, nullptr};
    return std::nullopt;
  }
  std::vector<size_t> attached_database_ids() const override {
    std::vector<size_t> ids;
    for (const auto& [id, entry] : attached) ids.push_back(id);
    return ids;
  }
  std::optional<std::string> attached_database_name(size_t id) const override {
    auto it = attached.find(id);
    if (it == attached.end()) return std::nullopt;
    return it->second.first;
  }
};

// One statement parsed from its text.
inline parser::ast::Stmt parse_stmt(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd || !*cmd) {
    ADD_FAILURE() << sql << ": " << (cmd ? "empty" : cmd.error().to_string());
    return parser::ast::Stmt{parser::ast::Stmt::Savepoint{parser::ast::Name::bare("<none>")}};
  }
  return std::move((*cmd)->stmt());
}

// One expression parsed from its text (as the only result column of a SELECT).
inline parser::ast::Expr parse_expr(std::string_view text) {
  parser::ast::Stmt s = parse_stmt("SELECT " + std::string(text));
  const auto* sel = s.get_if<parser::ast::Stmt::Select>();
  const auto* core = sel ? sel->body.select.get_if<parser::ast::OneSelect::Select>() : nullptr;
  const auto* col = core ? core->columns.at(0).get_if<parser::ast::ResultColumn::Expr>() : nullptr;
  if (!col) {
    ADD_FAILURE() << text << ": not one expression";
    return parser::ast::Expr::literal(parser::ast::Literal::of(parser::ast::Literal::Kind::Null));
  }
  return col->expr;
}

}  // namespace vantu::core::testing
