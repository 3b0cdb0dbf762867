// The command loop, parse errors, contextual keywords, names, and the short statements
// (transactions, ATTACH, PRAGMA, maintenance, ALTER TABLE, DROP).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "parser/parse/test_util.hpp"
#include "parser/recycle.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser {
namespace {

using namespace testing;
using enum TokenType;
using ast::Stmt;

constexpr const char* kStatementStarts =
    "TK_BEGIN TK_COMMIT TK_END TK_ROLLBACK TK_SAVEPOINT TK_RELEASE TK_CREATE TK_SELECT TK_VALUES TK_WITH "
    "TK_ANALYZE TK_ATTACH TK_DETACH TK_PRAGMA TK_VACUUM TK_ALTER TK_DELETE TK_DROP TK_INSERT TK_REPLACE TK_UPDATE "
    "TK_REINDEX TK_OPTIMIZE";

size_t count_commands(std::string_view sql) {
  Parser p(sql);
  size_t n = 0;
  while (true) {
    auto r = p.next_cmd();
    EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
    if (!r || !*r) return n;
    ++n;
  }
}

TEST(Parser, CommandLoop) {
  struct Case {
    const char* sql;
    size_t commands;
  } cases[] = {{"", 0}, {";;;", 0}, {";;SELECT 1;;", 1}, {"SELECT 1; SELECT 2", 2}, {"  -- c\n", 0},
               {"SELECT 1; /* c */ ; SELECT 2;", 2}};
  for (const auto& c : cases) EXPECT_EQ(count_commands(c.sql), c.commands) << c.sql;

  EXPECT_TRUE(parse_cmd("EXPLAIN SELECT 1").is<ast::Cmd::Explain>());
  EXPECT_TRUE(parse_cmd("EXPLAIN QUERY PLAN SELECT 1").is<ast::Cmd::ExplainQueryPlan>());
  EXPECT_TRUE(parse_cmd("SELECT 1").is<ast::Cmd::Stmt>());
}

// Whatever follows the last token (nothing, blanks, comments) ends the statement the same way:
// each optional clause after it finds the end of the input, and no further command is read.
TEST(Parser, TextAfterTheLastTokenEndsTheStatement) {
  const char* statements[] = {"SELECT 1", "SELECT a FROM t WHERE b", "SELECT a FROM t ORDER BY a LIMIT 2",
                              "INSERT INTO t VALUES (1)", "DELETE FROM t", "COMMIT"};
  const char* tails[] = {"", " ", "\n\t ", " -- c", "-- c\n  ", " /* c */", "/* c */ -- d", ";", " ; -- c"};
  for (const char* stmt : statements) {
    const std::string want = render::to_sql(parse_cmd(stmt));
    for (const char* tail : tails) {
      const std::string sql = std::string(stmt) + tail;
      EXPECT_EQ(render::to_sql(parse_cmd(sql)), want) << sql;
      EXPECT_EQ(count_commands(sql), 1u) << sql;
    }
  }
}

// One command object read into again and again takes each command whole: its EXPLAIN prefix or
// none, and its statement, never a part of the one before.
TEST(Parser, CommandReadIntoTheSameObject) {
  const char* expected[] = {"SELECT 1", "EXPLAIN SELECT 2", "INSERT INTO t VALUES (1)",
                            "EXPLAIN QUERY PLAN DELETE FROM t", "COMMIT", "EXPLAIN QUERY PLAN SELECT 3", "SELECT 4"};
  Parser p("SELECT 1; EXPLAIN SELECT 2; INSERT INTO t VALUES (1); EXPLAIN QUERY PLAN DELETE FROM t; COMMIT;"
           "EXPLAIN QUERY PLAN SELECT 3; SELECT 4");
  ast::Cmd cmd;
  for (const char* want : expected) {
    auto r = p.next_cmd_into(cmd);
    ASSERT_TRUE(r && *r) << want;
    EXPECT_EQ(render::to_sql(cmd), want);
  }
  auto end = p.next_cmd_into(cmd);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A tree handed back for reuse leaves nothing of itself in the queries read after it on the
// thread: each reads as it did before any tree was handed back.
TEST(Parser, TreeHandedBackLeavesNothingInTheNextQuery) {
  std::string wide = "SELECT c0";
  for (int i = 1; i < 20; ++i) wide += fmt::format(", c{}", i);
  const std::string firsts[] = {"SELECT 1, 2, 3, 4", wide, "SELECT *, t.* FROM t", "VALUES (1)",
                                "INSERT INTO t SELECT 5", "SELECT a FROM (SELECT 6, 7) WHERE a", "COMMIT"};
  const char* nexts[] = {"SELECT 8", "SELECT x AS y, z FROM t", "SELECT 9 UNION SELECT 10", "INSERT INTO t SELECT 11"};
  for (const std::string& first : firsts) {
    for (const char* next : nexts) {
      const ast::Cmd want = parse_cmd(next);
      ast::Cmd done = parse_cmd(first);
      recycle_tree(done);
      const ast::Cmd got = parse_cmd(next);
      EXPECT_EQ(render::to_sql(got), render::to_sql(want)) << first << " then " << next;
      EXPECT_TRUE(got == want) << first << " then " << next;
    }
  }
}

// An INSERT read into a command that held another INSERT starts from an empty node: its WITH
// clause, conflict clause, target, columns, query, upsert and RETURNING list are its own.
TEST(Parser, InsertReadIntoTheSameObject) {
  const char* expected[] = {
      ("WITH c AS (SELECT 1) INSERT OR IGNORE INTO main.t AS x (a, b) SELECT * FROM c ON CONFLICT DO NOTHING "
       "RETURNING a"),
      "INSERT INTO t VALUES (1)",
      "REPLACE INTO s (c) VALUES (2), (3) RETURNING *",
      "INSERT INTO u DEFAULT VALUES",
      "INSERT INTO t SELECT 4",
  };
  std::string text;
  for (const char* sql : expected) text += std::string(sql) + ";";
  Parser p(text);
  ast::Cmd cmd;
  for (const char* want : expected) {
    auto r = p.next_cmd_into(cmd);
    ASSERT_TRUE(r && *r) << want;
    EXPECT_EQ(render::to_sql(cmd), want);
  }
  // The same trees as reading each statement alone.
  for (const char* sql : expected) EXPECT_EQ(render::to_sql(parse_cmd(sql)), sql);
}

TEST(Parser, ErrorsOfTheCommandLoop) {
  struct Case {
    const char* sql;
    const char* message;
    const char* expected;
    size_t offset, length;
  } cases[] = {
      {"SELECT 1 2", "near \"2\": syntax error", "TK_SEMI", 9, 1},
      {"SELECT 1 SELECT 2", "near \"SELECT\": syntax error", "TK_SEMI", 9, 1},
      {"SELEC", "near \"SELEC\": syntax error", kStatementStarts, 0, 5},
      {"EXPLAIN EXPLAIN SELECT 1", "near \"EXPLAIN\": syntax error", kStatementStarts, 8, 7},
      {"EXPLAIN QUERY SELECT 1", "near \"SELECT\": syntax error", "TK_PLAN", 14, 6},
      {"  x'0A' ", "near \"0A\": syntax error", kStatementStarts, 2, 5},
  };
  for (const auto& c : cases) {
    Error e = parse_error(c.sql);
    EXPECT_EQ(e.to_string(), c.message) << c.sql;
    EXPECT_EQ(expected_names(e), c.expected) << c.sql;
    if (e.kind() == Error::Kind::ParseUnexpectedToken) {
      EXPECT_EQ(e.unexpected().offset, c.offset) << c.sql;
      EXPECT_EQ(e.unexpected().parsed_offset, (SourceSpan{c.offset, c.length})) << c.sql;
    }
  }
  Error semi = parse_error("SELECT 1 2");
  EXPECT_EQ(semi.unexpected().got, TK_INTEGER);
  EXPECT_EQ(semi.unexpected().expected_display, ";");
  Error selec = parse_error("SELEC");
  EXPECT_EQ(selec.unexpected().got, TK_ID);
  EXPECT_EQ(selec.unexpected().expected.size(), 23u);

  struct Text {
    const char* sql;
    const char* message;
  } texts[] = {
      {"EXPLAIN", "incomplete input"},
      {"SELECT 'abc", "non-terminated literal ''abc' at offset 7"},
      {"SELECT 12abc", "bad number '12' at offset 7"},
      {"SELECT 1; 'abc", "non-terminated literal ''abc' at offset 10"},
      {"SELECT 1 AS [abc", "incomplete input"},
      {"ROLLBACK TO", "incomplete input"},
  };
  for (const auto& t : texts) EXPECT_EQ(parse_error(t.sql).to_string(), t.message) << t.sql;

  // The lexer error of the next command's first token ends the first call.
  Parser p("SELECT 1; 'abc");
  auto r = p.next_cmd();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::UnterminatedLiteral);
}

TEST(Parser, ContextualKeywords) {
  // union as a column name; UNION as a compound operator.
  auto ct = parse_as<Stmt::CreateTable>("CREATE TABLE t(union INT)");
  EXPECT_EQ(std::get<ast::CreateTableBody::ColumnsAndConstraints>(ct.body.node).columns[0].col_name.value, "union");
  auto sel = parse_as<ast::Select>("SELECT 1 UNION SELECT 2");
  ASSERT_EQ(sel.body.compounds.size(), 1u);
  EXPECT_EQ(sel.body.compounds[0].op, ast::CompoundOperator::Union);
  auto commented = parse_as<ast::Select>("SELECT 1 /* c */ UNION -- d\n ALL SELECT 2");
  ASSERT_EQ(commented.body.compounds.size(), 1u);
  EXPECT_EQ(commented.body.compounds[0].op, ast::CompoundOperator::UnionAll);

  // filter as an alias and as a clause.
  auto alias = parse_as<ast::Select>("SELECT count(*) filter FROM t");
  const auto& col = std::get<ast::ResultColumn::Expr>(std::get<ast::OneSelect::Select>(alias.body.select.node).columns[0].node);
  ASSERT_TRUE(col.alias);
  EXPECT_EQ(col.alias->kind, ast::As::Kind::Elided);
  EXPECT_EQ(col.alias->name.value, "filter");
  EXPECT_EQ(dump(select_expr("SELECT count(*) FILTER (WHERE x) FROM t")), "count(*) FILTER x");

  struct Case {
    const char* sql;
    const char* tree;
  } cases[] = {
      {"SELECT over FROM t", "over"},
      {"SELECT window", "window"},
      {"SELECT generated, without, within, except, intersect FROM t", "generated"},
      {"SELECT column", "column"},
      {"SELECT f(x) over w", "f(x) OVER"},
      {"SELECT f(x) within group (order by y)", "f(x) WITHIN y"},
      {"SELECT f(x) within", "f(x)"},
      // The token before a contextual keyword is the one before the comments and blanks.
      {"SELECT f(x) /* c */ over w", "f(x) OVER"},
      {"SELECT f(x)\n-- c\n\twithin group (order by y)", "f(x) WITHIN y"},
      {"SELECT 1 /**/ over", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(select_expr(c.sql)), c.tree) << c.sql;
}

TEST(Parser, Names) {
  auto sel = parse_as<ast::Select>("SELECT 1 AS [my col]");
  const auto& col = std::get<ast::ResultColumn::Expr>(std::get<ast::OneSelect::Select>(sel.body.select.node).columns[0].node);
  EXPECT_EQ(col.alias->kind, ast::As::Kind::As);
  EXPECT_EQ(col.alias->name.value, "my col");
  EXPECT_FALSE(col.alias->name.quote);

  auto from = std::get<ast::OneSelect::Select>(parse_as<ast::Select>("SELECT * FROM s.t AS x").body.select.node).from;
  const auto& table = std::get<ast::SelectTable::Table>(from->select.node);
  EXPECT_EQ(table.name.db_name->value, "s");
  EXPECT_EQ(table.name.name.value, "t");
  EXPECT_FALSE(table.name.alias);
  EXPECT_EQ(table.alias->name.value, "x");

  auto hinted = std::get<ast::OneSelect::Select>(parse_as<ast::Select>("SELECT * FROM t INDEXED BY i").body.select.node).from;
  const auto& t2 = std::get<ast::SelectTable::Table>(hinted->select.node);
  EXPECT_FALSE(t2.alias);
  EXPECT_EQ(std::get<ast::Indexed::IndexedBy>(t2.indexed->node).name.value, "i");

  // Brackets are not tokenised inside.
  for (const char* sql : {"SELECT [a b]", "SELECT [select]", "SELECT [x;y]"}) {
    ast::Expr e = select_expr(sql);
    EXPECT_TRUE(e.is<ast::Expr::Id>()) << sql;
  }
  EXPECT_EQ(dump(select_expr("SELECT [x;y]")), "x;y");
}

// Every way of writing a name, in each place of an INSERT's target (schema, table, alias) and
// column list, each place after a name written another way: a name takes nothing of the one read
// before it into the same place.
TEST(Parser, NamesOfAnInsertTarget) {
  struct Form {
    const char* written;
    const char* value;
    std::optional<char> quote;
  } forms[] = {{"tab", "tab", std::nullopt},      {"\"Tab\"", "Tab", '"'},      {"\"a\"\"b\"", "a\"b", '"'},
               {"'s'", "s", '\''},                {"`b`", "b", '`'},              {"[br x]", "br x", std::nullopt},
               {"key", "key", std::nullopt},      {"\xc3\x9cn", "\xc3\x9cn", std::nullopt}, {"\"\"", "", '"'}};
  for (const Form& f : forms)
    for (const Form& g : forms) {
      const std::string sql =
          fmt::format("INSERT INTO {0}.{1} AS {0} ({1}, {0}) VALUES (1, 2)", f.written, g.written);
      auto ins = parse_as<Stmt::Insert>(sql);
      const std::pair<const ast::Name*, const Form*> names[] = {{&*ins.tbl_name.db_name, &f},
                                                                {&ins.tbl_name.name, &g},
                                                                {&*ins.tbl_name.alias, &f},
                                                                {&ins.columns.at(0), &g},
                                                                {&ins.columns.at(1), &f}};
      for (auto [name, want] : names) {
        EXPECT_EQ(name->value, want->value) << sql;
        EXPECT_EQ(name->quote, want->quote) << sql;
      }
    }
}

TEST(Parser, TransactionsAndMaintenance) {
  auto b = parse_as<Stmt::Begin>("BEGIN");
  EXPECT_FALSE(b.typ);
  EXPECT_FALSE(b.name);
  b = parse_as<Stmt::Begin>("BEGIN CONCURRENT TRANSACTION t1");
  EXPECT_EQ(b.typ, ast::TransactionType::Concurrent);
  EXPECT_EQ(b.name->value, "t1");
  EXPECT_EQ(parse_as<Stmt::Begin>("begin immediate").typ, ast::TransactionType::Immediate);
  EXPECT_FALSE(parse_as<Stmt::Commit>("END TRANSACTION").name);
  EXPECT_FALSE(parse_as<Stmt::Commit>("COMMIT").name);
  for (const char* sql : {"ROLLBACK TO sp1", "ROLLBACK TO SAVEPOINT sp1", "ROLLBACK TRANSACTION TO sp1"})
    EXPECT_EQ(parse_as<Stmt::Rollback>(sql).savepoint_name->value, "sp1") << sql;
  EXPECT_EQ(parse_as<Stmt::Release>("RELEASE sp1"), parse_as<Stmt::Release>("RELEASE SAVEPOINT sp1"));
  EXPECT_EQ(parse_as<Stmt::Savepoint>("SAVEPOINT s").name.value, "s");

  auto a = parse_as<Stmt::Attach>("ATTACH DATABASE 'f.db' AS aux KEY 'k'");
  EXPECT_EQ(dump(a.expr), "'f.db'");
  EXPECT_EQ(dump(a.db_name), "aux");
  EXPECT_EQ(dump(*a.key), "'k'");
  EXPECT_FALSE(parse_as<Stmt::Attach>("ATTACH 'f.db' AS aux").key);
  EXPECT_EQ(parse_as<Stmt::Detach>("DETACH aux"), parse_as<Stmt::Detach>("DETACH DATABASE aux"));

  struct Pragma {
    const char* sql;
    const char* name;
    int body;  // -1 none, 0 equals, 1 call
    const char* value;
  } pragmas[] = {
      {"PRAGMA main.page_size = 4096", "main.page_size", 0, "4096"},
      {"PRAGMA table_info(t)", "table_info", 1, "Name(t)"},
      {"PRAGMA cache_size = -2000", "cache_size", 0, "Negative(2000)"},
      {"PRAGMA foreign_keys = on", "foreign_keys", 0, "Keyword(on)"},
      {"PRAGMA x = null", "x", 0, "Keyword(NULL)"},
      {"PRAGMA x = 'wal'", "x", 0, "Name('wal')"},
      {"PRAGMA x = delete", "x", 0, "Keyword(delete)"},
      {"PRAGMA x = select", "x", 0, "Keyword(SELECT)"},
      {"PRAGMA journal_mode", "journal_mode", -1, ""},
  };
  for (const auto& c : pragmas) {
    auto p = parse_as<Stmt::Pragma>(c.sql);
    std::string name = (p.name.db_name ? p.name.db_name->value + "." : "") + p.name.name.value;
    EXPECT_EQ(name, c.name) << c.sql;
    if (c.body < 0) {
      EXPECT_FALSE(p.body) << c.sql;
      continue;
    }
    ASSERT_TRUE(p.body) << c.sql;
    EXPECT_EQ(static_cast<int>(p.body->node.index()), c.body) << c.sql;
    const ast::Expr& v = std::visit([](const auto& b) -> const ast::Expr& { return b.value; }, p.body->node);
    EXPECT_EQ(dump(v), c.value) << c.sql;
  }

  auto v = parse_as<Stmt::Vacuum>("VACUUM");
  EXPECT_FALSE(v.name);
  EXPECT_EQ(parse_as<Stmt::Vacuum>("VACUUM main").name->value, "main");
  EXPECT_EQ(dump(*parse_as<Stmt::Vacuum>("VACUUM INTO 'copy.db'").into), "'copy.db'");
  EXPECT_FALSE(parse_as<Stmt::Reindex>("REINDEX").name);
  EXPECT_EQ(parse_as<Stmt::Reindex>("REINDEX t").name->name.value, "t");
  EXPECT_EQ(parse_as<Stmt::Reindex>("REINDEX main.t").name->db_name->value, "main");
  EXPECT_FALSE(parse_as<Stmt::Optimize>("OPTIMIZE INDEX").idx_name);
  EXPECT_EQ(parse_as<Stmt::Optimize>("OPTIMIZE INDEX main.i").idx_name->name.value, "i");
  EXPECT_EQ(parse_as<Stmt::Analyze>("ANALYZE s.t").name->db_name->value, "s");
}

TEST(Parser, ShortStatementErrors) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"BEGIN t1", "TK_SEMI"},
      {"BEGIN TRANSACTION abort", "TK_SEMI"},
      {"ATTACH 'f.db' aux", "TK_AS"},
      {"PRAGMA x(1 2", "TK_RP"},
      {"PRAGMA x(1", "<incomplete input>"},
      {"REINDEX union", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_LBRACKET"},
      {"REINDEX main.Except", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_LBRACKET"},
      {"OPTIMIZE t", "TK_INDEX"},
      {"ALTER t RENAME TO u", "TK_TABLE"},
      {"ALTER TABLE t MODIFY c", "TK_ADD TK_DROP TK_RENAME TK_ALTER"},
      {"ALTER TABLE t ALTER c TO c2 TEXT", "TK_COLUMNKW"},
      {"ALTER TABLE t RENAME a b", "TK_TO"},
      {"ALTER TABLE t ADD COLUMN c INT PRIMARY KEY", "<Cannot add a PRIMARY KEY column in ALTER TABLE statement>"},
      {"ALTER TABLE t ADD COLUMN c INT UNIQUE", "<Cannot add a UNIQUE column in ALTER TABLE statement>"},
      {"DROP TABLE IF t", "TK_EXISTS"},
      {"DROP TYPE 'money'", "<Parse error: expected type name>"},
      {"DROP DOMAIN", "<Parse error: expected domain name>"},
      {"DROP MATERIALIZED VIEW v", "<Parse error: unexpected token: MATERIALIZED>"},
      {"DROP foo", "<Parse error: unexpected token: foo>"},
      {"DROP 1", "TK_TABLE TK_INDEX TK_TRIGGER TK_VIEW TK_TYPE TK_ID"},
      {"DROP", "<incomplete input>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

TEST(Parser, AlterAndDrop) {
  auto rename = parse_as<ast::AlterTable>("ALTER TABLE t RENAME TO u");
  EXPECT_EQ(std::get<ast::AlterTableBody::RenameTo>(rename.body.node).name.value, "u");
  for (const char* sql : {"ALTER TABLE t RENAME COLUMN a TO b", "ALTER TABLE t RENAME a TO b"}) {
    auto r = parse_as<ast::AlterTable>(sql);
    const auto& rc = std::get<ast::AlterTableBody::RenameColumn>(r.body.node);
    EXPECT_EQ(rc.old.value, "a");
    EXPECT_EQ(rc.new_.value, "b");
  }
  EXPECT_EQ(parse_as<ast::AlterTable>("ALTER TABLE t ADD c INT"), parse_as<ast::AlterTable>("ALTER TABLE t ADD COLUMN c INT"));
  EXPECT_EQ(parse_as<ast::AlterTable>("ALTER TABLE t DROP COLUMN c"), parse_as<ast::AlterTable>("ALTER TABLE t DROP c"));
  auto alter = parse_as<ast::AlterTable>("ALTER TABLE main.t ALTER COLUMN c TO c2 TEXT NOT NULL");
  const auto& ac = std::get<ast::AlterTableBody::AlterColumn>(alter.body.node);
  EXPECT_EQ(ac.old.value, "c");
  EXPECT_EQ(ac.new_.col_name.value, "c2");
  EXPECT_EQ(ac.new_.col_type->name, "TEXT");
  EXPECT_EQ(alter.name.db_name->value, "main");

  auto dt = parse_as<Stmt::DropTable>("DROP TABLE IF EXISTS main.t");
  EXPECT_TRUE(dt.if_exists);
  EXPECT_EQ(dt.tbl_name.db_name->value, "main");
  EXPECT_FALSE(parse_as<Stmt::DropIndex>("DROP INDEX i").if_exists);
  EXPECT_TRUE(parse_as<Stmt::DropTrigger>("DROP TRIGGER IF EXISTS tr").if_exists);
  EXPECT_EQ(parse_as<Stmt::DropView>("DROP VIEW v").view_name.name.value, "v");
  auto type = parse_as<Stmt::DropType>("DROP TYPE IF EXISTS money");
  EXPECT_TRUE(type.if_exists);
  EXPECT_EQ(type.type_name, "money");
  EXPECT_EQ(parse_as<Stmt::DropType>("DROP TYPE \"m\"").type_name, "\"m\"");
  EXPECT_EQ(parse_as<Stmt::DropDomain>("DROP DOMAIN d").domain_name, "d");
  EXPECT_TRUE(parse_as<Stmt::DropDomain>("drop Domain IF EXISTS d").if_exists);
  EXPECT_EQ(parse_as<Stmt::DropSequence>("DROP SEQUENCE s").seq_name.name.value, "s");
}

// An error returned half way through building a node frees what was already read. The names are
// longer than a short string holds inline, so a leak shows under LeakSanitizer (the sanitizer
// build and the parser fuzz target, whose regression inputs hold these statements).
TEST(Parser, ErrorsHalfWayThroughANodeFreeWhatWasRead) {
  const char* cases[] = {
      "UPDATE t SET some_long_column_name = )",
      "UPDATE t SET (some_long_column_name, another_long_column_name) = )",
      "INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET some_long_column_name = )",
      "INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET (some_long_column_name, another_long_name) = )",
      "ALTER TABLE t ALTER COLUMN some_long_column_name TO )",
      "DROP TABLE IF EXISTS some_long_schema_name.)",
      "SELECT 1 UNION SELECT some_long_column_name FROM )",
      "CREATE TABLE t(a some_long_type_name NOT NULL ON CONFLICT )",
  };
  for (const char* sql : cases) {
    Parser p(sql);
    EXPECT_FALSE(p.next_cmd()) << sql;
  }
}

}  // namespace
}  // namespace vantu::parser
