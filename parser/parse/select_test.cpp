// Queries (WITH, compounds, result columns, clauses), FROM and joins, windows and function tails,
// and INSERT, UPDATE, DELETE with upserts.
#include <gtest/gtest.h>

#include "parser/parse/test_util.hpp"

namespace vantu::parser {
namespace {

using namespace testing;
using enum TokenType;
using ast::JoinType;
using ast::Stmt;

const ast::OneSelect::Select& core(const ast::Select& s) { return std::get<ast::OneSelect::Select>(s.body.select.node); }

// A core read into one that already holds a core or VALUES list replaces it whole.
TEST(Select, CoreReadIntoAHeldOneReplacesIt) {
  const char* held[] = {"SELECT DISTINCT a, b FROM t WHERE c GROUP BY d HAVING e WINDOW w AS ()", "SELECT ALL x",
                        "SELECT y FROM u", "VALUES (1), (2)"};
  const char* next[] = {"SELECT 1", "SELECT 2 FROM v", "SELECT DISTINCT 3 WHERE 4", "VALUES (5)"};
  auto read = [](const char* sql, ast::OneSelect& one) {
    Parser p(sql);
    auto r = p.parse_one_select_into(one);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  };
  for (const char* h : held) {
    for (const char* n : next) {
      ast::OneSelect want;
      read(n, want);
      ast::OneSelect one;
      read(h, one);
      read(n, one);
      EXPECT_TRUE(one == want) << h << " then " << n;
    }
  }
}

TEST(Select, WithAndCompounds) {
  auto s = parse_as<ast::Select>("WITH RECURSIVE a(x, x) AS MATERIALIZED (WITH b AS (SELECT 1) SELECT * FROM b ORDER BY 1 LIMIT 1), "
                                 "c AS NOT MATERIALIZED (VALUES (1)), d AS (SELECT 2) SELECT 1");
  ASSERT_TRUE(s.with);
  EXPECT_TRUE(s.with->recursive);
  ASSERT_EQ(s.with->ctes.size(), 3u);
  EXPECT_EQ(s.with->ctes[0].columns.size(), 2u);
  EXPECT_EQ(s.with->ctes[0].materialized, ast::Materialized::Yes);
  EXPECT_TRUE(s.with->ctes[0].select.with);
  EXPECT_TRUE(s.with->ctes[0].select.limit);
  EXPECT_EQ(s.with->ctes[1].materialized, ast::Materialized::No);
  EXPECT_EQ(s.with->ctes[2].materialized, ast::Materialized::Any);

  auto c = parse_as<ast::Select>("SELECT 1 UNION ALL SELECT 2 EXCEPT VALUES (3) ORDER BY 1 LIMIT 5");
  ASSERT_EQ(c.body.compounds.size(), 2u);
  EXPECT_EQ(c.body.compounds[0].op, ast::CompoundOperator::UnionAll);
  EXPECT_EQ(c.body.compounds[1].op, ast::CompoundOperator::Except);
  EXPECT_EQ(c.order_by.size(), 1u);
  EXPECT_TRUE(c.limit);
  EXPECT_EQ(parse_as<ast::Select>("SELECT 1 INTERSECT SELECT 2").body.compounds[0].op, ast::CompoundOperator::Intersect);

  // A trailing UNION after the last column is that column's alias.
  auto u = parse_as<ast::Select>("SELECT a union");
  EXPECT_TRUE(u.body.compounds.empty());
  EXPECT_EQ(std::get<ast::ResultColumn::Expr>(core(u).columns[0].node).alias->name.value, "union");

  auto v = parse_as<ast::Select>("VALUES (1, 2), (3, 4) ORDER BY 1 LIMIT 1");
  EXPECT_EQ(std::get<ast::OneSelect::Values>(v.body.select.node).rows.size(), 2u);
  EXPECT_TRUE(v.limit);
}

TEST(Select, ResultColumnsAndClauses) {
  auto s = parse_as<ast::Select>(
      "SELECT DISTINCT *, t.*, a AS x, b y, \"c\" , s.t.c, 1 +  2 /* two */ , a.b FROM t WHERE a GROUP BY a, b "
      "HAVING b WINDOW w AS () ORDER BY a COLLATE nocase DESC NULLS LAST, b LIMIT 10 OFFSET 5");
  const auto& c = core(s);
  EXPECT_EQ(c.distinctness, ast::Distinctness::Distinct);
  ASSERT_EQ(c.columns.size(), 8u);
  EXPECT_TRUE(c.columns[0].is<ast::ResultColumn::Star>());
  EXPECT_EQ(std::get<ast::ResultColumn::TableStar>(c.columns[1].node).table.value, "t");
  // A table's star is found across blanks and comments, after a quoted name, and after a keyword
  // standing for a name; a name followed by a dot and no star is an expression.
  for (const char* sql : {"SELECT t /* c */ . -- d\n *", "SELECT \"t\".*", "SELECT [t] . *", "SELECT key.*"})
    EXPECT_TRUE(core(parse_as<ast::Select>(sql)).columns[0].is<ast::ResultColumn::TableStar>()) << sql;
  for (const char* sql : {"SELECT t.a", "SELECT t . \"*\"", "SELECT t", "SELECT t.a.b", "SELECT t *2"})
    EXPECT_TRUE(core(parse_as<ast::Select>(sql)).columns[0].is<ast::ResultColumn::Expr>()) << sql;
  struct Alias {
    ast::As::Kind kind;
    const char* name;
  } aliases[] = {{ast::As::Kind::As, "x"},
                 {ast::As::Kind::Elided, "y"},
                 {ast::As::Kind::ImplicitColumnName, "\"c\""},
                 {ast::As::Kind::ImplicitColumnName, "s.t.c"},
                 {ast::As::Kind::ImplicitColumnName, "1 +  2 /* two */"},
                 {ast::As::Kind::ImplicitColumnName, "a.b"}};
  for (size_t i = 0; i < std::size(aliases); ++i) {
    const auto& col = std::get<ast::ResultColumn::Expr>(c.columns[i + 2].node);
    ASSERT_TRUE(col.alias) << i;
    EXPECT_EQ(col.alias->kind, aliases[i].kind) << i;
    EXPECT_EQ(col.alias->name.value, aliases[i].name) << i;
    EXPECT_FALSE(col.alias->name.quote) << i;
  }
  EXPECT_EQ(c.group_by->exprs.size(), 2u);
  EXPECT_EQ(dump(*c.group_by->having), "b");
  EXPECT_EQ(c.window_clause.size(), 1u);
  ASSERT_EQ(s.order_by.size(), 2u);
  EXPECT_EQ(dump(s.order_by[0].expr), "Collate(a, nocase)");
  EXPECT_EQ(s.order_by[0].order, ast::SortOrder::Desc);
  EXPECT_EQ(s.order_by[0].nulls, ast::NullsOrder::Last);
  EXPECT_FALSE(s.order_by[1].order);
  EXPECT_FALSE(s.order_by[1].nulls);
  EXPECT_EQ(dump(s.limit->expr), "10");
  EXPECT_EQ(dump(*s.limit->offset), "5");

  auto comma = parse_as<ast::Select>("SELECT 1 LIMIT 5, 10");
  EXPECT_EQ(dump(comma.limit->expr), "10");
  EXPECT_EQ(dump(*comma.limit->offset), "5");
  EXPECT_FALSE(parse_as<ast::Select>("SELECT 1 LIMIT 10").limit->offset);

  auto having = core(parse_as<ast::Select>("SELECT a FROM t HAVING a > 1")).group_by;
  ASSERT_TRUE(having);
  EXPECT_TRUE(having->exprs.empty());
  EXPECT_TRUE(having->having);

  // A join keyword or INDEXED after an expression is no alias.
  EXPECT_FALSE(std::get<ast::ResultColumn::Expr>(core(parse_as<ast::Select>("SELECT 1")).columns[0].node).alias->kind !=
               ast::As::Kind::ImplicitColumnName);
}

// A result column's implicit name is its text up to the next token, trimmed of every kind of blank;
// text holding bytes that are not UTF-8 gives none. Texts of several eight-byte words, and
// non-ASCII bytes early, late and after trailing blanks, take both ways through the trim.
TEST(Select, ImplicitColumnNames) {
  struct Case {
    const char* sql;
    const char* name;  // nullptr: no implicit name
  } cases[] = {
      {"SELECT 1 + 2\t\n\r\f , 1", "1 + 2"},
      {"SELECT x", "x"},
      {"SELECT abcdefghijklmnop \r\n FROM t", "abcdefghijklmnop"},
      {"SELECT 1 + 2 /* c */\t-- d\n, 1", "1 + 2 /* c */\t-- d"},
      {"SELECT 'caf\xc3\xa9 au lait'\t, 1", "'caf\xc3\xa9 au lait'"},
      {"SELECT 'abcdefghijklmn\xc3\xa9' \r\n", "'abcdefghijklmn\xc3\xa9'"},
      {"SELECT x /* \xe3\x80\x80 */\n\n, 1", "x /* \xe3\x80\x80 */"},
      {"SELECT 'abcdef\xff' , 1", nullptr},
      {"SELECT 'abcdefghijklmnop\xc3'", nullptr},
  };
  for (const auto& c : cases) {
    auto s = parse_as<ast::Select>(c.sql);
    const auto& col = std::get<ast::ResultColumn::Expr>(core(s).columns[0].node);
    if (!c.name) {
      EXPECT_FALSE(col.alias) << c.sql;
      continue;
    }
    ASSERT_TRUE(col.alias) << c.sql;
    EXPECT_EQ(col.alias->kind, ast::As::Kind::ImplicitColumnName) << c.sql;
    EXPECT_EQ(col.alias->name.value, c.name) << c.sql;
  }
}

TEST(Select, Errors) {
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"WITH", "<incomplete input>"},
      {"WITH a AS (SELECT 1), A AS (SELECT 2) SELECT 1", "<duplicate WITH table name: A>"},
      {"WITH a AS (SELECT 1), \"a\" AS (SELECT 2) SELECT 1", "<duplicate WITH table name: \"a\">"},
      {"WITH a x (SELECT 1) SELECT 1", "TK_AS"},
      {"WITH a (SELECT 1) SELECT 1", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"WITH a AS NOT (SELECT 1) SELECT 1", "TK_MATERIALIZED"},
      {"WITH a AS SELECT 1", "TK_LP"},
      {"WITH a AS (SELECT 1 SELECT 1", "TK_RP"},
      {"WITH a AS (SELECT 1) PRAGMA x", "TK_SELECT TK_VALUES TK_UPDATE TK_DELETE TK_INSERT TK_REPLACE"},
      {"SELECT 1 UNION ALL (SELECT 2)", "TK_SELECT TK_VALUES"},
      {"SELECT 1 ORDER BY 1 UNION SELECT 2", "TK_SEMI"},
      {"VALUES 1", "TK_LP"},
      {"VALUES (1, 2), (3)", "<all VALUES must have the same number of terms>"},
      {"VALUES (1), (2, 3", "<all VALUES must have the same number of terms>"},
      {"VALUES (1 2)", "TK_RP"},
      {"SELECT a FROM t GROUP a", "TK_BY"},
      {"SELECT a ORDER a", "TK_BY"},
      {"SELECT a ORDER BY a NULLS x", "TK_FIRST TK_LAST"},
      {"SELECT a FROM t GROUP BY a WHERE a", "TK_SEMI"},
      {"SELECT", "<incomplete input>"},
      {"SELECT t.* AS x", "TK_SEMI"},
      {"SELECT 1,", "<incomplete input>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
  // Names that differ only in a non-ASCII letter's case do not clash.
  EXPECT_EQ(parse_as<ast::Select>("WITH \xC3\xA9 AS (SELECT 1), \xC3\x89 AS (SELECT 2) SELECT 1").with->ctes.size(), 2u);
}

TEST(From, TablesAndJoins) {
  auto from = *core(parse_as<ast::Select>(
                        "SELECT * FROM main.t AS a INDEXED BY i, u b NOT INDEXED JOIN f() x CROSS JOIN (SELECT 1) s "
                        "LEFT OUTER JOIN (t) ON 1 natural full outer join ((t1 JOIN t2)) USING (a, b) "
                        "left join \"x\" INNER JOIN y"))
                  .from;
  const auto& first = std::get<ast::SelectTable::Table>(from.select.node);
  EXPECT_EQ(first.name.db_name->value, "main");
  EXPECT_EQ(first.alias->kind, ast::As::Kind::As);
  EXPECT_TRUE(first.indexed->is<ast::Indexed::IndexedBy>());
  ASSERT_EQ(from.joins.size(), 7u);
  const auto& j = from.joins;
  EXPECT_TRUE(j[0].op.is<ast::JoinOperator::Comma>());
  EXPECT_EQ(std::get<ast::SelectTable::Table>(j[0].table.node).alias->kind, ast::As::Kind::Elided);
  EXPECT_TRUE(std::get<ast::SelectTable::Table>(j[0].table.node).indexed->is<ast::Indexed::NotIndexed>());
  EXPECT_FALSE(std::get<ast::JoinOperator::TypedJoin>(j[1].op.node).join_type);
  EXPECT_TRUE(std::get<ast::SelectTable::TableCall>(j[1].table.node).args.empty());
  EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(j[2].op.node).join_type->bits, JoinType::INNER | JoinType::CROSS);
  EXPECT_TRUE(j[2].table.is<ast::SelectTable::Select>());
  EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(j[3].op.node).join_type->bits, JoinType::LEFT | JoinType::OUTER);
  EXPECT_TRUE(j[3].table.is<ast::SelectTable::Sub>());
  EXPECT_TRUE(j[3].constraint->is<ast::JoinConstraint::On>());
  EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(j[4].op.node).join_type->bits,
            JoinType::NATURAL | JoinType::LEFT | JoinType::RIGHT | JoinType::OUTER);
  const auto& sub = std::get<ast::SelectTable::Sub>(j[4].table.node);
  EXPECT_TRUE(sub.from->select.is<ast::SelectTable::Sub>());
  EXPECT_EQ(std::get<ast::JoinConstraint::Using>(j[4].constraint->node).names.size(), 2u);
  // The quoted word after LEFT is a table name, not a join word.
  EXPECT_EQ(std::get<ast::SelectTable::Table>(j[5].table.node).name.name.value, "x");
  EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(j[6].op.node).join_type->bits, JoinType::INNER);
}

TEST(From, JoinWords) {
  struct Case {
    const char* join;
    uint8_t bits;
  } ok[] = {{"LEFT JOIN", JoinType::LEFT | JoinType::OUTER},
            {"left outer join", JoinType::LEFT | JoinType::OUTER},
            {"Left Join", JoinType::LEFT | JoinType::OUTER},
            {"NATURAL LEFT OUTER JOIN", JoinType::NATURAL | JoinType::LEFT | JoinType::OUTER},
            {"FULL OUTER JOIN", JoinType::LEFT | JoinType::RIGHT | JoinType::OUTER},
            {"RIGHT LEFT JOIN", JoinType::LEFT | JoinType::RIGHT | JoinType::OUTER},
            {"LEFT LEFT JOIN", JoinType::LEFT | JoinType::OUTER},
            {"INNER JOIN", JoinType::INNER},
            {"NATURAL JOIN", JoinType::NATURAL}};
  for (const auto& c : ok) {
    auto from = *core(parse_as<ast::Select>(std::string("SELECT * FROM a ") + c.join + " b")).from;
    EXPECT_EQ(std::get<ast::JoinOperator::TypedJoin>(from.joins[0].op.node).join_type->bits, c.bits) << c.join;
  }
  struct Bad {
    const char* sql;
    const char* expected;
  } bad[] = {
      {"SELECT * FROM a OUTER JOIN b", "<unsupported JOIN type: \"OUTER\" \"\" \"\">"},
      {"SELECT * FROM a INNER OUTER JOIN b", "<unsupported JOIN type: \"INNER\" \"OUTER\" \"\">"},
      {"SELECT * FROM a INNER LEFT JOIN b", "<unsupported JOIN type: \"INNER\" \"LEFT\" \"\">"},
      {"SELECT * FROM a CROSS RIGHT JOIN b", "<unsupported JOIN type: \"CROSS\" \"RIGHT\" \"\">"},
      {"SELECT * FROM a LEFT foo JOIN b", "<unsupported JOIN type: \"foo\">"},
      {"SELECT * FROM a LEFT \"a\"\"b\" x JOIN b", "<unsupported JOIN type: \"\\\"a\\\"\\\"b\\\"\">"},
      {"SELECT * FROM a LEFT OUTER LEFT OUTER JOIN b", "TK_JOIN"},
      {"SELECT * FROM a LEFT [x] JOIN b", "TK_JOIN TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"SELECT * FROM a LEFT", "<incomplete input>"},
      {"SELECT * FROM", "<incomplete input>"},
      {"SELECT * FROM 1", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_LP TK_LBRACKET"},
      {"SELECT * FROM t NOT x", "TK_INDEXED"},
      {"SELECT * FROM t INDEXED i", "TK_BY"},
      {"SELECT * FROM a, b USING a", "TK_LP"},
      {"SELECT * FROM a, b USING ()", "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW"},
      {"SELECT * FROM a, b USING (x", "<incomplete input>"},
      {"SELECT * FROM f(1", "<incomplete input>"},
      {"SELECT * FROM (t", "<incomplete input>"},
      {"SELECT * FROM (SELECT 1 x y", "TK_RP"},
      {"SELECT * FROM t ON 1", "TK_SEMI"},
      {"SELECT * FROM t INDEXED BY i AS x", "TK_SEMI"},
  };
  for (const auto& c : bad) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
  EXPECT_EQ(join_type_from_bytes("Natural")->bits, JoinType::NATURAL);
  EXPECT_FALSE(join_type_from_bytes("lefty"));
}

TEST(Window, TailsAndFrames) {
  auto s = parse_as<ast::Select>(
      "SELECT f(x) OVER (w PARTITION BY a, b ORDER BY c ROWS BETWEEN 1 PRECEDING AND UNBOUNDED FOLLOWING "
      "EXCLUDE NO OTHERS), g() OVER (RANGE CURRENT ROW EXCLUDE TIES), h() OVER (GROUPS UNBOUNDED PRECEDING "
      "EXCLUDE GROUP), k() OVER (ROWS BETWEEN 2 FOLLOWING AND 1 PRECEDING EXCLUDE CURRENT ROW), m() OVER (), "
      "n() OVER (unbounded) FROM t WINDOW a AS (), b AS (a), [c] AS (ORDER BY x)");
  const auto& c = core(s);
  auto window = [&](size_t i) -> const ast::Window& {
    const auto& call = std::get<ast::Expr::FunctionCall>(std::get<ast::ResultColumn::Expr>(c.columns[i].node).expr.node);
    return *std::get<ast::Over::Window>(call.filter_over.over_clause->node).window;
  };
  const auto& w0 = window(0);
  EXPECT_EQ(w0.base->value, "w");
  EXPECT_EQ(w0.partition_by.size(), 2u);
  EXPECT_EQ(w0.order_by.size(), 1u);
  EXPECT_EQ(w0.frame_clause->mode, ast::FrameMode::Rows);
  EXPECT_EQ(dump(std::get<ast::FrameBound::Preceding>(w0.frame_clause->start.node).expr), "1");
  EXPECT_TRUE(w0.frame_clause->end->is<ast::FrameBound::UnboundedFollowing>());
  EXPECT_EQ(w0.frame_clause->exclude, ast::FrameExclude::NoOthers);
  EXPECT_TRUE(window(1).frame_clause->start.is<ast::FrameBound::CurrentRow>());
  EXPECT_FALSE(window(1).frame_clause->end);
  EXPECT_EQ(window(1).frame_clause->exclude, ast::FrameExclude::Ties);
  EXPECT_EQ(window(2).frame_clause->mode, ast::FrameMode::Groups);
  EXPECT_TRUE(window(2).frame_clause->start.is<ast::FrameBound::UnboundedPreceding>());
  EXPECT_EQ(window(2).frame_clause->exclude, ast::FrameExclude::Group);
  EXPECT_TRUE(window(3).frame_clause->start.is<ast::FrameBound::Following>());
  EXPECT_EQ(window(3).frame_clause->exclude, ast::FrameExclude::CurrentRow);
  EXPECT_EQ(window(4), ast::Window{});
  EXPECT_EQ(window(5).base->value, "unbounded");
  ASSERT_EQ(c.window_clause.size(), 3u);
  EXPECT_EQ(c.window_clause[1].window.base->value, "a");
  EXPECT_EQ(c.window_clause[2].name.value, "c");

  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT count(*) FILTER (x)", "TK_WHERE"},
      {"SELECT count(*) FILTER (WHERE x y", "TK_RP"},
      {"SELECT f() OVER (", "<incomplete input>"},
      {"SELECT f() OVER (w ORDER BY x", "<incomplete input>"},
      {"SELECT f() OVER (rows)", "TK_LP TK_CAST TK_CTIME_KW TK_RAISE TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_NULL "
                                 "TK_BLOB TK_FLOAT TK_INTEGER TK_VARIABLE TK_NOT TK_BITNOT TK_PLUS TK_MINUS TK_EXISTS "
                                 "TK_CASE TK_LBRACKET TK_DEFAULT"},
      {"SELECT f() OVER (ROWS UNBOUNDED FOLLOWING)", "TK_PRECEDING"},
      {"SELECT f() OVER (ROWS BETWEEN 1 PRECEDING AND UNBOUNDED PRECEDING)", "TK_FOLLOWING"},
      {"SELECT f() OVER (ROWS BETWEEN 1 AND 2 FOLLOWING)", "TK_AND"},
      {"SELECT f() OVER (ROWS 1)", "TK_PRECEDING TK_FOLLOWING"},
      {"SELECT f() OVER (ROWS CURRENT)", "TK_ROW"},
      {"SELECT f() OVER (ROWS 1 PRECEDING EXCLUDE x)", "TK_NO TK_CURRENT TK_GROUP TK_TIES"},
      {"SELECT f() OVER (ROWS 1 PRECEDING EXCLUDE NO x)", "TK_OTHERS"},
      {"SELECT f() OVER (ORDER BY x EXCLUDE TIES)", "TK_RP"},
      {"SELECT f() OVER (PARTITION x)", "TK_BY"},
      {"SELECT f() WITHIN GROUP (x)", "<WITHIN GROUP requires an ORDER BY clause>"},
      {"SELECT f() WITHIN GROUP ()", "<WITHIN GROUP requires an ORDER BY clause>"},
      {"SELECT f() WITHIN GROUP (ORDER BY x", "<incomplete input>"},
      {"SELECT 1 FROM t WINDOW a ()", "TK_SEMI"},  // WINDOW not followed by name AS is an alias
      {"SELECT 1 FROM t WINDOW a AS x", "TK_LP"},
      {"SELECT 1 FROM t WINDOW a AS (", "<incomplete input>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
  // A FILTER after OVER is not part of the tail.
  EXPECT_EQ(expected_names(parse_error("SELECT f() OVER w FILTER (WHERE x)")), "TK_SEMI");
}

TEST(Dml, InsertAndUpsert) {
  auto r = parse_as<Stmt::Insert>("REPLACE INTO t VALUES (1)");
  EXPECT_EQ(r.or_conflict, ast::ResolveType::Replace);
  EXPECT_FALSE(std::get<ast::InsertBody::Select>(r.body.node).upsert);
  EXPECT_EQ(parse_as<Stmt::Insert>("INSERT OR IGNORE INTO t VALUES (1)").or_conflict, ast::ResolveType::Ignore);
  auto dv = parse_as<Stmt::Insert>("INSERT INTO t DEFAULT VALUES RETURNING *");
  EXPECT_TRUE(dv.body.is<ast::InsertBody::DefaultValues>());
  EXPECT_EQ(dv.returning.size(), 1u);
  auto aliased = parse_as<Stmt::Insert>("INSERT INTO main.t AS x (a) VALUES (1)");
  EXPECT_EQ(aliased.tbl_name.db_name->value, "main");
  EXPECT_EQ(aliased.tbl_name.alias->value, "x");
  EXPECT_EQ(parse_as<Stmt::Insert>("INSERT INTO t (a, b) SELECT * FROM s").columns.size(), 2u);
  parse_as<Stmt::Insert>("INSERT INTO t VALUES (1, 2, 3)");
  auto with = parse_as<Stmt::Insert>("WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c");
  EXPECT_TRUE(with.with);

  auto chain = parse_as<Stmt::Insert>(
      "INSERT INTO t VALUES (1) ON CONFLICT (a) DO NOTHING ON CONFLICT DO UPDATE SET b = 2 RETURNING a");
  const auto& up = *std::get<ast::InsertBody::Select>(chain.body.node).upsert;
  EXPECT_TRUE(up.index);
  EXPECT_TRUE(up.do_clause.is<ast::UpsertDo::Nothing>());
  ASSERT_TRUE(up.next);
  EXPECT_FALSE((*up.next)->index);
  EXPECT_FALSE((*up.next)->next);
  EXPECT_EQ(chain.returning.size(), 1u);

  auto wheres = parse_as<Stmt::Insert>(
      "INSERT INTO t VALUES (1) ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b WHERE b < 5");
  const auto& w = *std::get<ast::InsertBody::Select>(wheres.body.node).upsert;
  EXPECT_EQ(dump(*w.index->where_clause), "Greater(a, 0)");
  EXPECT_EQ(dump(*std::get<ast::UpsertDo::Set>(w.do_clause.node).where_clause), "Less(b, 5)");

  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"REPLACE OR IGNORE INTO t VALUES (1)", "TK_INTO"},
      {"INSERT OR NOTHING INTO t VALUES (1)", "TK_ROLLBACK TK_ABORT TK_FAIL"},
      {"INSERT INTO t (a, b) DEFAULT VALUES", "<0 values for 2 columns>"},
      {"INSERT INTO t DEFAULT x", "TK_VALUES"},
      {"INSERT INTO t DEFAULT VALUES ON CONFLICT DO NOTHING", "TK_SEMI"},
      {"INSERT INTO t (a, b) VALUES (1, 2, 3)", "<3 values for 2 columns>"},
      {"INSERT INTO t x VALUES (1)", "TK_SELECT TK_VALUES"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING ON CONFLICT (a) DO NOTHING", "TK_SEMI"},
      {"INSERT INTO t VALUES (1) ON CONFLICT WHERE a > 0 DO NOTHING", "TK_DO"},
      {"INSERT INTO t VALUES (1) ON x", "TK_CONFLICT"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a DO NOTHING", "TK_RP"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO x", "TK_NOTHING TK_UPDATE"},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE b = 1", "TK_SET"},
      {"INSERT INTO t (a VALUES (1)", "TK_RP"},
      {"INSERT INTO t", "<incomplete input>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

TEST(Dml, UpdateAndDelete) {
  auto u = parse_as<ast::Update>("UPDATE OR ROLLBACK t SET a = 1 FROM s WHERE t.id = s.id");
  EXPECT_EQ(u.or_conflict, ast::ResolveType::Rollback);
  EXPECT_TRUE(u.from);
  EXPECT_TRUE(parse_as<ast::Update>("UPDATE t INDEXED BY i SET a = 1").indexed);
  auto rows = parse_as<ast::Update>("UPDATE t SET (a, b) = (1, 2), c = 3");
  ASSERT_EQ(rows.sets.size(), 2u);
  EXPECT_EQ(rows.sets[0].col_names.size(), 2u);
  parse_as<ast::Update>("UPDATE t SET (a, b) = 1");
  auto elem = parse_as<ast::Update>("UPDATE t SET \"a\"[2] = 5");
  EXPECT_EQ(elem.sets[0].col_names[0].value, "a");
  EXPECT_EQ(dump(elem.sets[0].expr), "array_set_element(\"a\", 2, 5)");
  auto limited = parse_as<ast::Update>("UPDATE t SET a = 1 RETURNING a ORDER BY a LIMIT 2");
  EXPECT_EQ(limited.returning.size(), 1u);
  EXPECT_EQ(limited.order_by.size(), 1u);
  EXPECT_TRUE(parse_as<ast::Update>("WITH c AS (SELECT 1) UPDATE t SET a = 1").with);

  auto d = parse_as<Stmt::Delete>("DELETE FROM t LIMIT 5");
  EXPECT_TRUE(d.order_by.empty());
  EXPECT_TRUE(d.limit);
  auto full = parse_as<Stmt::Delete>("WITH c AS (SELECT 1) DELETE FROM main.t AS x NOT INDEXED WHERE a RETURNING * ORDER BY a LIMIT 1");
  EXPECT_TRUE(full.with);
  EXPECT_EQ(full.tbl_name.alias->value, "x");
  EXPECT_TRUE(full.indexed);

  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"UPDATE t SET a = 1 ORDER BY a", "<ORDER BY without LIMIT on UPDATE>"},
      {"UPDATE t SET a = 1 LIMIT 1 RETURNING a", "TK_SEMI"},
      {"UPDATE t SET a[2, 3] = 5", "TK_RBRACKET"},
      {"UPDATE t a = 1", "TK_SET"},
      {"UPDATE t SET a 1", "TK_EQ"},
      {"UPDATE t SET (a, b = 1", "TK_RP"},
      {"UPDATE t SET 1 = 1", "TK_LP TK_ID TK_STRING TK_JOIN_KW TK_INDEXED TK_LBRACKET"},
      {"DELETE t", "TK_FROM"},
      {"DELETE FROM t ORDER BY a", "<ORDER BY without LIMIT on DELETE>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

TEST(Dml, IndexedColumnLists) {
  Parser check("(a, b, a)");
  EXPECT_EQ(check.parse_eid_list(true).error().to_string(), "duplicate column name: a");
  Parser quoted("(\"a\", a)");
  EXPECT_EQ(quoted.parse_eid_list(true).error().to_string(), "duplicate column name: \"a\"");
  Parser cased("(a, A)");
  EXPECT_TRUE(cased.parse_eid_list(true));
  for (const char* text : {"(a, b, a)", "(\"a\", a)", "(a, A)"}) {
    Parser off(text);
    EXPECT_EQ(off.parse_eid_list(false)->size(), text[1] == '"' ? 2u : (text[4] == 'A' ? 2u : 3u)) << text;
  }
  Parser full("(a COLLATE nocase DESC)");
  auto cols = *full.parse_eid_list(false);
  EXPECT_EQ(cols[0].collation_name->value, "nocase");
  EXPECT_EQ(cols[0].order, ast::SortOrder::Desc);
  Parser empty("()");
  EXPECT_EQ(expected_names(empty.parse_eid_list(false).error()), "TK_ID TK_STRING TK_INDEXED TK_JOIN_KW");
}

}  // namespace
}  // namespace vantu::parser
