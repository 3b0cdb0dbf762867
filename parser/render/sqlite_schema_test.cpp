// CREATE TABLE texts as SQLite stores them in sqlite_schema parse into trees with the columns and
// constraints that libsqlite3 (a black-box peer) reports for the same text through PRAGMA
// table_xinfo and foreign_key_list; and the rendered tree, run through libsqlite3 again, gives the
// same report.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser::render {
namespace {

using namespace ast;

// What the two pragmas report of one table, one line per column and per foreign-key column pair.
struct Report {
  std::vector<std::string> columns;       // name|type|notnull|default|pk|hidden
  std::vector<std::string> foreign_keys;  // table|from|to|on_update|on_delete, sorted
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  for (const auto& c : r.columns) os << "\n  column " << c;
  for (const auto& f : r.foreign_keys) os << "\n  fk " << f;
  return os;
}

// Declared types and defaults compare without white space, brackets, double quotes and one pair
// of outer parentheses: SQLite reports the text as typed, the tree holds its parts.
std::string loose(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '[' || c == ']' || c == '"'; });
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  return s;
}

std::vector<std::string> query(sqlite3* db, const std::string& sql, bool loose_type_and_default) {
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* t = sqlite3_column_text(stmt, i);
      std::string v = t ? reinterpret_cast<const char*>(t) : "NULL";
      if (loose_type_and_default && (i == 1 || i == 3)) v = loose(v);
      row += (i ? "|" : "") + v;
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// libsqlite3's report of `table` after running `create`.
Report sqlite_report(const std::string& create, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, create.c_str(), nullptr, nullptr, &err), SQLITE_OK) << create << ": " << (err ? err : "");
  sqlite3_free(err);
  Report r;
  char* q = sqlite3_mprintf("%Q", table.c_str());
  r.columns = query(db, std::string("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(") +
                            q + ") ORDER BY cid",
                    true);
  r.foreign_keys =
      query(db, std::string("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(") + q +
                    ")",
                false);
  sqlite3_free(q);
  std::sort(r.foreign_keys.begin(), r.foreign_keys.end());
  sqlite3_close(db);
  return r;
}

std::string act_text(RefAct a) {
  switch (a) {
    case RefAct::SetNull: return "SET NULL";
    case RefAct::SetDefault: return "SET DEFAULT";
    case RefAct::Cascade: return "CASCADE";
    case RefAct::Restrict: return "RESTRICT";
    case RefAct::NoAction: return "NO ACTION";
  }
  return "?";
}

void add_foreign_keys(Report& r, const std::vector<std::string>& from, const ForeignKeyClause& fk) {
  std::string on_update = "NO ACTION", on_delete = "NO ACTION";
  for (const auto& a : fk.args) {
    if (auto* u = a.get_if<RefArg::OnUpdate>()) on_update = act_text(u->act);
    if (auto* d = a.get_if<RefArg::OnDelete>()) on_delete = act_text(d->act);
  }
  for (size_t i = 0; i < from.size(); ++i) {
    std::string to = i < fk.columns.size() ? fk.columns[i].col_name.value : "NULL";
    r.foreign_keys.push_back(fk.tbl_name.value + "|" + from[i] + "|" + to + "|" + on_update + "|" + on_delete);
  }
}

// The same report, read off the syntax tree.
Report tree_report(const CreateTableBody::ColumnsAndConstraints& body) {
  std::vector<std::string> table_pk;
  for (const auto& tc : body.constraints) {
    if (auto* pk = tc.constraint.get_if<TableConstraint::PrimaryKey>())
      for (const auto& c : pk->columns) table_pk.push_back(std::get<Expr::Id>(c.expr.node).name.value);
  }
  Report r;
  for (const auto& col : body.columns) {
    bool not_null = false;
    int pk = 0, hidden = 0;
    std::string dflt = "NULL";
    for (size_t i = 0; i < table_pk.size(); ++i)
      if (eq_ignore_ascii_case(table_pk[i], col.col_name.value)) pk = static_cast<int>(i) + 1;
    for (const auto& nc : col.constraints) {
      const auto& c = nc.constraint;
      if (auto* nn = c.get_if<ColumnConstraint::NotNull>()) not_null = not_null || !nn->nullable;
      if (c.is<ColumnConstraint::PrimaryKey>()) pk = 1;
      if (auto* d = c.get_if<ColumnConstraint::Default>()) dflt = loose(to_sql(d->expr));
      if (auto* g = c.get_if<ColumnConstraint::Generated>())
        hidden = g->typ == GeneratedColumnType::Stored ? 3 : 2;
      if (auto* fk = c.get_if<ColumnConstraint::ForeignKey>()) add_foreign_keys(r, {col.col_name.value}, fk->clause);
    }
    if (pk && body.options.without_rowid_text) not_null = true;  // key columns of such tables are NOT NULL
    const std::string type = col.col_type ? loose(to_sql(*col.col_type)) : "";
    r.columns.push_back(col.col_name.value + "|" + type + "|" + (not_null ? "1" : "0") + "|" + dflt + "|" +
                        std::to_string(pk) + "|" + std::to_string(hidden));
  }
  for (const auto& tc : body.constraints) {
    if (auto* fk = tc.constraint.get_if<TableConstraint::ForeignKey>()) {
      std::vector<std::string> from;
      for (const auto& c : fk->columns) from.push_back(c.col_name.value);
      add_foreign_keys(r, from, fk->clause);
    }
  }
  std::sort(r.foreign_keys.begin(), r.foreign_keys.end());
  return r;
}

TEST(SqliteSchema, CreateTextsGiveTheColumnsAndConstraintsSqliteReports) {
  const char* texts[] = {
      // Constraints after a REFERENCES clause.
      "CREATE TABLE data(_id INTEGER PRIMARY KEY AUTOINCREMENT, mimetype_id INTEGER REFERENCES mimetype(_id) NOT NULL,"
      " raw_contact_id INTEGER REFERENCES raw_contacts(_id) NOT NULL, data1 TEXT)",
      "CREATE TABLE t(a INTEGER REFERENCES p ON DELETE SET NULL NOT NULL, b TEXT REFERENCES q(x) ON UPDATE CASCADE"
      " MATCH FULL DEFAULT 'none' UNIQUE)",
      "CREATE TABLE t(a INTEGER CONSTRAINT fk REFERENCES p(id) ON DELETE CASCADE NOT NULL CONSTRAINT c CHECK (a > 0))",
      // Deferral clauses standing alone, after other constraints, or in a later column.
      "CREATE TABLE t(a INT NOT NULL DEFERRABLE INITIALLY DEFERRED, b REFERENCES p(id) NOT DEFERRABLE)",
      "CREATE TABLE t(a REFERENCES p(id) NOT NULL DEFERRABLE INITIALLY DEFERRED UNIQUE)",
      "CREATE TABLE t(a REFERENCES p, b DEFERRABLE INITIALLY DEFERRED DEFAULT -1)",
      // Trailing and repeated CONSTRAINT names.
      "CREATE TABLE t(a INT NOT NULL CONSTRAINT dangling, b INT CONSTRAINT one CONSTRAINT two DEFAULT 7 CONSTRAINT x)",
      "CREATE TABLE t(a, b, CONSTRAINT pk PRIMARY KEY(a, b) CONSTRAINT dangling, FOREIGN KEY(b) REFERENCES p(id)"
      " ON UPDATE CASCADE CONSTRAINT x CONSTRAINT y, CONSTRAINT z)",
      // Columns and tables named without and generated.
      "CREATE TABLE t(id INTEGER PRIMARY KEY, without INT, generated TEXT NOT NULL, without2 rowid)",
      "CREATE TABLE t(a INT, without rowid)",
      "CREATE TABLE t(a INT, generated ALWAYS AS (a * 2))",
      "CREATE TABLE without(without INT PRIMARY KEY, generated) WITHOUT ROWID",
      "CREATE TABLE generated(a, b AS (a + 1) STORED, FOREIGN KEY(a) REFERENCES without(without))",
      // Declared types written in brackets.
      "CREATE TABLE t10(\"col.1\" [char.3], b [select], c [a\"b], d INT[3], e INT[ ], f VARCHAR(10) NOT NULL)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Parser p(text);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd) << cmd.error().to_string();
    ASSERT_TRUE(*cmd);
    const auto& create = std::get<Stmt::CreateTable>((*cmd)->stmt().node);
    const auto& body = std::get<CreateTableBody::ColumnsAndConstraints>(create.body.node);
    const std::string table = create.tbl_name.name.value;
    const Report expected = sqlite_report(text, table);
    ASSERT_FALSE(expected.columns.empty());
    EXPECT_EQ(tree_report(body), expected);
    // The text the tree renders to stands for the same table in SQLite.
    const std::string rendered = to_sql(**cmd);
    EXPECT_EQ(sqlite_report(rendered, table), expected) << rendered;
  }
}

}  // namespace
}  // namespace vantu::parser::render
