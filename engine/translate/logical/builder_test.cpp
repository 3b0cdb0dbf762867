// The plan builder: SELECTs to plan shapes (in a compact form written below), output schemas, and
// every refusal with its exact text.
#include "engine/translate/logical/builder.hpp"

#include <gtest/gtest.h>

#include "engine/translate/symbol_table.hpp"
#include "engine/translate/test_support.hpp"
#include "parser/parser.hpp"

namespace vantu::core::logical {
namespace {

std::shared_ptr<schema::Schema> test_schema() {
  return testing::schema_with({
      "CREATE TABLE t(a INTEGER, b TEXT, c REAL)",
      "CREATE TABLE u(id INTEGER PRIMARY KEY, x INTEGER, b TEXT)",
      "CREATE TABLE w(x INTEGER, b TEXT, z BLOB)",
      "CREATE TABLE n(k INTEGER, v TEXT COLLATE NOCASE)",
      "CREATE TABLE r(k INTEGER, v TEXT COLLATE RTRIM)",
      "CREATE TABLE bin(k INTEGER, v TEXT COLLATE BINARY)",
  });
}

ast::Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd || !*cmd) {
    ADD_FAILURE() << sql << ": does not parse";
    return {};
  }
  const auto* sel = (*cmd)->stmt().get_if<ast::Stmt::Select>();
  if (!sel) {
    ADD_FAILURE() << sql << ": not a SELECT";
    return {};
  }
  return *sel;
}

Result<PlanRef> build(std::string_view sql) {
  auto s = test_schema();
  return build_view_plan(*s, parse_select(sql));
}

// A compact rendering of plans for the tables below.
std::string show(const LogicalExpr& e);
std::string show(const PlanRef& p);

std::string show_list(const std::vector<LogicalExpr>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + show(v[i]);
  return out;
}

std::string show(const LogicalExpr& e) {
  if (const auto* c = e.get_if<Column>()) return c->table ? *c->table + "." + c->name : c->name;
  if (const auto* l = e.get_if<LogicalExpr::Literal>()) {
    if (l->value.is_text()) return "'" + l->value.to_string() + "'";
    if (l->value.is_null()) return "NULL";
    if (l->value.is_blob()) return "blob" + std::to_string(l->value.as_blob().size());
    return l->value.is_float() ? l->value.to_string() + "f" : l->value.to_string();
  }
  if (const auto* b = e.get_if<LogicalExpr::BinaryExpr>())
    return "(" + show(*b->left) + " " + operator_name(b->op) + " " + show(*b->right) + ")";
  if (const auto* a = e.get_if<LogicalExpr::Alias>()) return show(*a->expr) + " AS " + a->alias;
  if (const auto* f = e.get_if<LogicalExpr::AggregateFunction>())
    return std::string(agg_func_variant_name(f->fun)) + "(" + (f->distinct ? "DISTINCT " : "") + show_list(f->args) + ")";
  if (const auto* f = e.get_if<LogicalExpr::ScalarFunction>()) return f->fun + "(" + show_list(f->args) + ")";
  if (const auto* n = e.get_if<LogicalExpr::IsNull>()) return show(*n->expr) + (n->negated ? " NOTNULL" : " ISNULL");
  if (const auto* u = e.get_if<LogicalExpr::UnaryExpr>()) return std::string(unary_operator_name(u->op)) + " " + show(*u->expr);
  if (const auto* x = e.get_if<LogicalExpr::Exists>()) return "EXISTS(" + show(x->subquery) + ")";
  return e.debug_string();
}

std::string show(const PlanRef& p) {
  const LogicalPlan& plan = *p;
  if (const auto* s = plan.get_if<TableScan>()) return "Scan " + s->table_name + (s->alias ? " AS " + *s->alias : "");
  if (const auto* x = plan.get_if<Projection>()) return "Project[" + show_list(x->exprs) + "](" + show(x->input) + ")";
  if (const auto* f = plan.get_if<Filter>()) return "Filter[" + show(f->predicate) + "](" + show(f->input) + ")";
  if (const auto* a = plan.get_if<Aggregate>())
    return "Aggregate[" + show_list(a->group_expr) + "; " + show_list(a->aggr_expr) + "](" + show(a->input) + ")";
  if (const auto* j = plan.get_if<Join>()) {
    std::string on;
    for (const auto& [l, r] : j->on) on += (on.empty() ? "" : ", ") + show(l) + "=" + show(r);
    return std::string("Join ") + join_type_name(j->join_type) + "[" + on + (j->filter ? "; " + show(*j->filter) : "") +
           "](" + show(j->left) + ", " + show(j->right) + ")";
  }
  if (const auto* u = plan.get_if<Union>())
    return std::string(u->all ? "UnionAll(" : "Union(") + show(u->inputs[0]) + ", " + show(u->inputs[1]) + ")";
  if (const auto* d = plan.get_if<Distinct>()) return "Distinct(" + show(d->input) + ")";
  if (const auto* s = plan.get_if<Sort>()) {
    std::string keys;
    for (const auto& k : s->exprs)
      keys += (keys.empty() ? "" : ", ") + show(k.expr) + (k.asc ? "" : " DESC") + (k.nulls_first ? " NF" : "");
    return "Sort[" + keys + "](" + show(s->input) + ")";
  }
  if (const auto* l = plan.get_if<Limit>())
    return "Limit[" + (l->fetch ? std::to_string(*l->fetch) : "-") + "," + (l->skip ? std::to_string(*l->skip) : "-") +
           "](" + show(l->input) + ")";
  if (plan.is<EmptyRelation>()) return "Empty";
  if (const auto* v = plan.get_if<Values>()) {
    std::string rows;
    for (const auto& r : v->rows) rows += "(" + show_list(r) + ")";
    return "Values" + rows;
  }
  if (const auto* w = plan.get_if<WithCTE>()) {
    std::string ctes;
    for (const auto& [n, c] : w->ctes) ctes += (ctes.empty() ? "" : ", ") + n + ": " + show(c);
    return "With{" + ctes + "}(" + show(w->body) + ")";
  }
  return "CTE " + plan.get_if<CTERef>()->name;
}

std::string columns_of(const PlanRef& p) {
  std::string out;
  for (const auto& c : p->schema()->columns) out += (out.empty() ? "" : " ") + c.name + ":" + type_class_name(c.ty);
  return out;
}

TEST(LogicalPlanBuilder, PlanShapes) {
  struct Case {
    const char* sql;
    const char* plan;
    const char* columns;
  } cases[] = {
      {"SELECT 1", "Project[1](Empty)", "expr:Integer"},
      {"SELECT a AS x, b y FROM t", "Project[a AS x, b AS y](Scan t)", "x:Integer y:Text"},
      {"SELECT a FROM t WHERE b > 1", "Project[a](Filter[(b Greater 1)](Scan t))", "a:Integer"},
      {"SELECT a FROM T AS q", "Project[a](Scan t AS q)", "a:Integer"},
      {"SELECT a + 1, a / 2, a % 2, a || b, c - a, NULL + a FROM t",
       "Project[(a Add 1), (a Divide 2), (a Modulus 2), (a Concat b), (c Subtract a), (NULL Add a)](Scan t)",
       "expr:Integer expr:Real expr:Integer expr:Text expr:Real expr:Null"},
      {"SELECT x IS NULL, x IS NOT NULL, x NOTNULL, NOT x FROM w",
       "Project[x ISNULL, x NOTNULL, x NOTNULL, Not x](Scan w)", "expr:Integer expr:Integer expr:Integer expr:Integer"},
      {"SELECT 'it''s', 12, 1.5, 1e3, 12345678901234567890, true, 0x10, x'0aff' FROM t",
       "Project['it's', 12, 1.5f, 1000.0f, 1.23456789012346e+19f, 1, 16, blob2](Scan t)",
       "expr:Text expr:Integer expr:Real expr:Real expr:Real expr:Integer expr:Integer expr:Blob"},
      {"SELECT DISTINCT a FROM t", "Distinct(Project[a](Scan t))", "a:Integer"},
      {"SELECT ALL a FROM t", "Project[a](Scan t)", "a:Integer"},
      {"VALUES (1, 2), (3, 4)", "Values(1, 2)(3, 4)", "column1:Text column2:Text"},
      {"SELECT a FROM t UNION SELECT x FROM w UNION ALL SELECT id FROM u",
       "UnionAll(Union(Project[a](Scan t), Project[x](Scan w)), Project[id](Scan u))", "a:Integer"},
      {"SELECT a FROM t ORDER BY a DESC, b NULLS FIRST LIMIT 10 OFFSET 5",
       "Limit[10,5](Sort[a DESC, b NF](Project[a](Scan t)))", "a:Integer"},
      {"SELECT a FROM t LIMIT 10", "Limit[10,-](Project[a](Scan t))", "a:Integer"},
      // Joins: comma and plain JOIN, ON pairs in written order, the rest as one filter.
      {"SELECT a FROM t, w", "Project[a](Join Cross[](Scan t, Scan w))", "a:Integer"},
      {"SELECT a FROM t JOIN w", "Project[a](Join Inner[](Scan t, Scan w))", "a:Integer"},
      {"SELECT a FROM t JOIN w ON t.a = w.x AND t.c > 3", "Project[a](Join Inner[t.a=w.x; (t.c Greater 3)](Scan t, Scan w))",
       "a:Integer"},
      {"SELECT a FROM t JOIN w ON w.x = t.a AND w.b = t.b AND t.c > 3 AND t.c < 9",
       "Project[a](Join Inner[w.x=t.a, w.b=t.b; ((t.c Greater 3) And (t.c Less 9))](Scan t, Scan w))", "a:Integer"},
      {"SELECT a FROM t JOIN w ON (t.a = w.x)", "Project[a](Join Inner[; (t.a Equals w.x)](Scan t, Scan w))",
       "a:Integer"},
      {"SELECT a FROM t LEFT JOIN w ON t.a = w.x", "Project[a](Join Left[t.a=w.x](Scan t, Scan w))", "a:Integer"},
      {"SELECT a FROM t RIGHT OUTER JOIN w ON t.a = w.x", "Project[a](Join Right[t.a=w.x](Scan t, Scan w))",
       "a:Integer"},
      {"SELECT a FROM t FULL JOIN w ON t.a = w.x", "Project[a](Join Full[t.a=w.x](Scan t, Scan w))", "a:Integer"},
      {"SELECT a FROM t CROSS JOIN w", "Project[a](Join Cross[](Scan t, Scan w))", "a:Integer"},
      {"SELECT a FROM t JOIN w USING (b)", "Project[a](Join Inner[b=b](Scan t, Scan w))", "a:Integer"},
      {"SELECT x FROM u NATURAL JOIN w", "Project[x](Join Inner[x=x, b=b](Scan u, Scan w))", "x:Integer"},
      {"SELECT a FROM t NATURAL JOIN u AS q NATURAL JOIN bin",
       "Project[a](Join Cross[](Join Inner[b=b](Scan t, Scan u AS q), Scan bin))", "a:Integer"},
      // Stars read each column from its own source; USING and NATURAL columns appear once.
      {"SELECT * FROM t JOIN w ON t.a = w.x", "Project[t.a, t.b, t.c, w.x, w.b, w.z](Join Inner[t.a=w.x](Scan t, Scan w))",
       "a:Integer b:Text c:Real x:Integer b:Text z:Blob"},
      {"SELECT * FROM t JOIN w USING (b)", "Project[t.a, t.b, t.c, w.x, w.z](Join Inner[b=b](Scan t, Scan w))",
       "a:Integer b:Text c:Real x:Integer z:Blob"},
      {"SELECT w.* FROM t AS p JOIN w ON p.a = w.x", "Project[w.x, w.b, w.z](Join Inner[p.a=w.x](Scan t AS p, Scan w))",
       "x:Integer b:Text z:Blob"},
      {"SELECT * FROM t AS p, t AS q", "Project[p.a, p.b, p.c, q.a, q.b, q.c](Join Cross[](Scan t AS p, Scan t AS q))",
       "a:Integer b:Text c:Real a:Integer b:Text c:Real"},
      {"SELECT * FROM (SELECT a + 1 AS s FROM t)", "Project[s](Project[(a Add 1) AS s](Scan t))", "s:Integer"},
      // Common table expressions.
      {"WITH c AS (SELECT a FROM t) SELECT a FROM c", "With{c: Project[a](Scan t)}(Project[a](CTE c))", "a:Integer"},
      {"WITH c1 AS (SELECT a FROM t), c2 AS (SELECT * FROM c1) SELECT a FROM c2",
       "With{c1: Project[a](Scan t), c2: Project[a](CTE c1)}(Project[a](CTE c2))", "a:Integer"},
      // CTE names match in any letter case, as SQL's names do.
      {"WITH t AS (SELECT 1 AS a) SELECT a FROM T", "With{t: Project[1 AS a](Empty)}(Project[a](CTE t))", "a:Integer"},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM (WITH c AS (SELECT x AS a FROM w) SELECT a FROM c) JOIN c USING (a)",
       "With{c: Project[a](Scan t)}(Project[a](Join Inner[a=a](With{c: Project[x AS a](Scan w)}(Project[a](CTE c)), CTE c)))",
       "a:Integer"},
      // Subquery expressions are planned too.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM w)", "Project[a](Filter[EXISTS(Project[1](Scan w))](Scan t))",
       "a:Integer"},
      {"SELECT json_object(*) FROM t", "Project[json_object('a', a, 'b', b, 'c', c)](Scan t)", "json_object(*):Text"},
      {"SELECT max(a, c), upper(b) FROM t", "Project[max(a, c), upper(b)](Scan t)", "max:Text upper:Text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = build(c.sql);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(show(*plan), c.plan);
    EXPECT_EQ(columns_of(*plan), c.columns);
  }
}

TEST(LogicalPlanBuilder, AggregateShapes) {
  struct Case {
    const char* sql;
    const char* plan;
    const char* columns;
  } cases[] = {
      {"SELECT a, count(*) FROM t GROUP BY a", "Aggregate[a; Count()](Scan t)", "a:Integer count(*):Integer"},
      {"SELECT count(*), a FROM t GROUP BY a", "Project[count(*), a](Aggregate[a; Count()](Scan t))",
       "count(*):Integer a:Integer"},
      {"SELECT count(*) FROM t", "Aggregate[; Count()](Scan t)", "count(*):Integer"},
      {"SELECT sum(c), sum(c) * 2 FROM t", "Project[sum, (sum Multiply 2)](Aggregate[; Sum(c)](Scan t))",
       "sum:Real expr:Real"},
      {"SELECT sum(c) + 1, sum(a) + 1 FROM t",
       "Project[(__agg_0 Add 1), (__agg_1 Add 1)](Aggregate[; Sum(c), Sum(a)](Scan t))", "expr:Real expr:Real"},
      {"SELECT a + c AS s, count(*) FROM t GROUP BY s",
       "Project[__group_0, count(*)](Aggregate[__group_proj_0; Count()](Project[(a Add c) AS __group_proj_0](Scan t)))",
       "s:Real count(*):Integer"},
      {"SELECT a, count(*) FROM t GROUP BY 1", "Aggregate[a; Count()](Scan t)", "a:Integer count(*):Integer"},
      {"SELECT sum(a + 1) FROM t", "Aggregate[; Sum(__agg_arg_proj_0)](Project[(a Add 1) AS __agg_arg_proj_0](Scan t))",
       "sum:Real"},
      {"SELECT b || 'x', sum(a + 1) FROM t GROUP BY b || 'x'",
       "Project[__group_0, sum](Aggregate[__group_proj_0; Sum(__agg_arg_proj_1)](Project[(b Concat 'x') AS "
       "__group_proj_0, (a Add 1) AS __agg_arg_proj_1](Scan t)))",
       "expr:Text sum:Real"},
      // Two calls of one name get columns of their own in the Aggregate (the final projection
      // reads them by name); the result columns keep their names.
      {"SELECT count(b), count(DISTINCT b), count(ALL b) FROM t",
       "Project[count, __agg_col_1, count](Aggregate[; Count(b), Count(DISTINCT b)](Scan t))",
       "count:Integer count:Integer count:Integer"},
      {"SELECT 1, count(*) FROM t", "Project[1, count(*)](Aggregate[; Count()](Scan t))", "expr:Integer count(*):Integer"},
      {"SELECT upper(b), count(*) FROM t GROUP BY b", "Project[upper(b), count(*)](Aggregate[b; Count()](Scan t))",
       "upper:Text count(*):Integer"},
      {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
       "Filter[(Count() Greater 1)](Aggregate[a; Count()](Scan t))", "a:Integer count(*):Integer"},
      {"SELECT DISTINCT a, count(*) FROM t GROUP BY a", "Distinct(Aggregate[a; Count()](Scan t))",
       "a:Integer count(*):Integer"},
      {"SELECT max(a), min(b), avg(c), total(c), group_concat(b) FROM t",
       "Aggregate[; Max(a), Min(b), Avg(c), Total(c), GroupConcat(b)](Scan t)",
       "max:Text min:Text avg:Real total:Real group_concat:Text"},
      // A GROUP BY name is an input column before it is a result alias.
      {"SELECT b AS a, count(*) FROM t GROUP BY a, b", "Project[b, count(*)](Aggregate[a, b; Count()](Scan t))",
       "a:Text count(*):Integer"},
      {"SELECT a AS g, count(*) FROM t GROUP BY g", "Project[a, count(*)](Aggregate[a; Count()](Scan t))",
       "g:Integer count(*):Integer"},
      {"SELECT t.a, count(*) FROM t GROUP BY t.a", "Aggregate[t.a; Count()](Scan t)", "a:Integer count(*):Integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = build(c.sql);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(show(*plan), c.plan);
    EXPECT_EQ(columns_of(*plan), c.columns);
  }
}

TEST(LogicalPlanBuilder, Refusals) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT a, b FROM t UNION SELECT x FROM w", "UNION/INTERSECT/EXCEPT requires same number of columns"},
      {"SELECT a, b FROM t INTERSECT SELECT x FROM w", "UNION/INTERSECT/EXCEPT requires same number of columns"},
      {"SELECT a FROM t INTERSECT SELECT x FROM w", "INTERSECT and EXCEPT not yet supported in logical plans"},
      {"SELECT a FROM t EXCEPT SELECT x FROM w", "INTERSECT and EXCEPT not yet supported in logical plans"},
      {"SELECT a FROM t LIMIT 1 + 1", "LIMIT must be a literal integer"},
      {"SELECT a FROM t LIMIT ?", "LIMIT must be a literal integer"},
      {"SELECT a FROM t LIMIT 10 OFFSET ?", "OFFSET must be a literal integer"},
      {"SELECT * FROM json_each('[1]')", "Table-valued functions are not supported in logical plans"},
      {"SELECT a FROM (t JOIN w)", "Subquery in FROM clause not yet supported"},
      {"SELECT a FROM nosuch", "Table 'nosuch' not found"},
      {"WITH c1 AS (SELECT * FROM c2), c2 AS (SELECT a FROM t) SELECT * FROM c1", "Table 'c2' not found"},
      {"WITH c AS (SELECT a FROM t) SELECT a FROM C JOIN nosuch ON C.a = nosuch.a", "Table 'nosuch' not found"},
      {"SELECT a FROM t JOIN w USING (q)", "Column q not found in left table"},
      {"SELECT a FROM t JOIN u USING (a)", "Column a not found in right table"},
      {"SELECT a, count(*) FROM t", "Column 'a' must be used in an aggregate function when using aggregates without GROUP BY"},
      {"SELECT b, count(*) FROM t GROUP BY a", "Column 'b' must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT a, count(*) FROM t GROUP BY 3", "Column 'a' must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT *, count(*) FROM t GROUP BY a", "* not supported with GROUP BY"},
      {"SELECT count(*), * FROM t", "* not supported with aggregate functions"},
      {"SELECT row_number() OVER () FROM t", "Unsupported expression type: window functions are not yet supported"},
      {"SELECT CURRENT_DATE FROM t", "Temporal literals not yet supported"},
      {"SELECT upper(*) FROM t", "Function upper(*) is not supported"},
      {"SELECT a COLLATE nocase FROM t", "Unsupported expression type in logical plan: a COLLATE nocase"},
      {"SELECT ? FROM t", "Unsupported expression type in logical plan: ?1"},
      // What a view could not keep equal to its SELECT.
      {"SELECT a FROM t NATURAL LEFT JOIN w", "NATURAL outer joins are not supported in materialized views"},
      {"SELECT a FROM t NATURAL FULL JOIN w", "NATURAL outer joins are not supported in materialized views"},
      {"SELECT * FROM t RIGHT JOIN w USING (b)", "USING on RIGHT and FULL joins is not supported in materialized views"},
      {"SELECT q.* FROM t", "no such table: q (in q.*)"},
      {"SELECT count(*) FILTER (WHERE a > 1) FROM t", "FILTER on count() is not supported in materialized views"},
      {"SELECT sum(a) FILTER (WHERE a > 1) FROM t", "FILTER on sum() is not supported in materialized views"},
      {"SELECT group_concat(b ORDER BY a) FROM t", "ORDER BY inside group_concat() is not supported in materialized views"},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t",
       "WITHIN GROUP on percentile_cont() is not supported in materialized views"},
      {"SELECT a FROM t WHERE b GLOB 'x*'", "GLOB is not supported in materialized views"},
      {"SELECT a FROM t WHERE b NOT REGEXP 'x'", "REGEXP is not supported in materialized views"},
      {"SELECT a FROM t WHERE b MATCH 'x'", "MATCH is not supported in materialized views"},
      {"SELECT a FROM t WHERE b LIKE 'x' ESCAPE a", "ESCAPE of LIKE must be a one-character text literal in materialized views"},
      {"SELECT a FROM t WHERE (a, b) = (1, 'x')", "Row values are not supported in materialized views"},
      {"SELECT a FROM t WHERE (a, b) IN (SELECT x, b FROM w)", "Row values are not supported in materialized views"},
      {"SELECT a FROM aux.t", "Materialized views cannot read tables of another database: aux.t"},
      {"SELECT a FROM temp.t", "Materialized views cannot read tables of another database: temp.t"},
      {"SELECT k FROM n", "Column n.v with collation NoCase is not supported in materialized views"},
      {"SELECT k FROM t JOIN r ON t.a = r.k", "Column r.v with collation RTrim is not supported in materialized views"},
      {"SELECT count(*) FROM t GROUP BY 1", "aggregate functions are not allowed in the GROUP BY clause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = build(c.sql);
    ASSERT_FALSE(plan) << show(*plan);
    EXPECT_EQ(plan.error().kind(), NerthError::Kind::ParseError);
    EXPECT_EQ(plan.error().to_string(), std::string("Parse error: ") + c.message);
  }
  // A declared BINARY collation and the main database are fine.
  EXPECT_TRUE(build("SELECT k, v FROM bin"));
  EXPECT_TRUE(build("SELECT a FROM main.t"));
}

// A call whose value may change between two runs over the same rows is refused wherever it stands;
// date and time functions only when they read the clock or the local time zone.
TEST(LogicalPlanBuilder, NonDeterministicCallsAreRefused) {
  const std::string nondet = " is not supported in materialized views";
  struct Case {
    const char* sql;
    std::string message;  // empty: the plan is built
  } cases[] = {
      {"SELECT random() FROM t", "Non-deterministic function random()" + nondet},
      {"SELECT a FROM t WHERE length(randomblob(a)) > 2", "Non-deterministic function randomblob()" + nondet},
      {"SELECT a + changes() FROM t", "Non-deterministic function changes()" + nondet},
      {"SELECT total_changes() FROM t", "Non-deterministic function total_changes()" + nondet},
      {"SELECT a FROM t WHERE a < LAST_INSERT_ROWID()", "Non-deterministic function LAST_INSERT_ROWID()" + nondet},
      {"SELECT uuid4() FROM t", "Non-deterministic function uuid4()" + nondet},
      {"SELECT sum(a * random()) FROM t", "Non-deterministic function random()" + nondet},
      {"SELECT a FROM t GROUP BY a, random()", "Non-deterministic function random()" + nondet},
      {"SELECT t.a FROM t JOIN w ON t.a = w.x WHERE w.x > random()", "Non-deterministic function random()" + nondet},
      {"WITH c AS (SELECT a, random() AS r FROM t) SELECT a FROM c", "Non-deterministic function random()" + nondet},
      {"SELECT a FROM t UNION ALL SELECT random() FROM w", "Non-deterministic function random()" + nondet},
      {"SELECT date('now') FROM t", "date() reading the clock or the local time zone" + nondet},
      {"SELECT datetime() FROM t", "datetime() reading the clock or the local time zone" + nondet},
      {"SELECT a FROM t WHERE b < strftime('%s', 'NOW')", "strftime() reading the clock or the local time zone" + nondet},
      {"SELECT julianday(b, 'localtime') FROM t", "julianday() reading the clock or the local time zone" + nondet},
      {"SELECT timediff('now', b) FROM t", "timediff() reading the clock or the local time zone" + nondet},
      {"SELECT unixepoch(b, '+1 day', 'utc') FROM t", "unixepoch() reading the clock or the local time zone" + nondet},
      // Over given values the date and time functions, and every deterministic call, are kept.
      {"SELECT date(b), time(b, '+1 hour'), strftime('%Y', b), julianday('2024-01-01'), unixepoch(b) FROM t", ""},
      {"SELECT timediff(b, '2024-01-01'), abs(a), max(a, 1), pi() FROM t", ""},
      {"SELECT date(b), count(*), max(a) FROM t GROUP BY date(b)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = build(c.sql);
    if (c.message.empty()) {
      EXPECT_TRUE(plan) << plan.error().to_string();
      continue;
    }
    ASSERT_FALSE(plan) << show(*plan);
    EXPECT_EQ(plan.error().kind(), NerthError::Kind::ParseError);
    EXPECT_EQ(plan.error().to_string(), "Parse error: " + c.message);
  }

  // Extension functions: refused unless registered as deterministic; unknown to the plan without
  // the connection's table.
  SymbolTable syms;
  syms.functions["ext_noise"] = std::make_shared<const functions::ExternalFunc>(functions::ExternalFunc{"ext_noise", false, false});
  syms.functions["ext_pure"] = std::make_shared<const functions::ExternalFunc>(functions::ExternalFunc{"ext_pure", false, true});
  auto s = test_schema();
  auto noise = build_view_plan(*s, parse_select("SELECT ext_noise(a) FROM t"), &syms);
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error().to_string(), "Parse error: Non-deterministic function ext_noise()" + nondet);
  EXPECT_TRUE(build_view_plan(*s, parse_select("SELECT ext_pure(a) FROM t"), &syms));
  EXPECT_TRUE(build_view_plan(*s, parse_select("SELECT ext_noise(a) FROM t")));
}

TEST(LogicalPlanBuilder, SchemasAndHandles) {
  auto plan = build("SELECT a FROM t AS q UNION SELECT x FROM w");
  ASSERT_TRUE(plan);
  const auto& u = *(*plan)->get_if<Union>();
  EXPECT_EQ(u.schema.get(), u.inputs[0]->schema().get());

  // FROM columns carry their table (canonical name kept as written in FROM) and alias.
  plan = build("SELECT * FROM T AS q");
  ASSERT_TRUE(plan);
  const auto& scan = *(*plan)->get_if<Projection>()->input->get_if<TableScan>();
  EXPECT_EQ(scan.table_name, "t");
  EXPECT_EQ(scan.schema->columns[1], (ColumnInfo{"b", Type::Text, std::nullopt, "T", "q"}));

  // A CTE reference holds the CTE plan's own schema handle.
  plan = build("WITH c AS (SELECT a FROM t) SELECT a FROM c");
  ASSERT_TRUE(plan);
  const auto& with = *(*plan)->get_if<WithCTE>();
  const auto& ref = *with.body->get_if<Projection>()->input->get_if<CTERef>();
  EXPECT_EQ(ref.schema.get(), with.ctes.at("c")->schema().get());

  // The same SELECT gives equal plans.
  const char* sql = "SELECT b || 'x', sum(a + 1) FROM t JOIN w ON t.a = w.x WHERE c > 1 GROUP BY b || 'x'";
  auto p1 = build(sql), p2 = build(sql);
  ASSERT_TRUE(p1 && p2);
  EXPECT_TRUE(plans_equal(*p1, *p2));
  EXPECT_EQ((*p1)->debug_string(), (*p2)->debug_string());
  EXPECT_FALSE(plans_equal(*p1, *build("SELECT b || 'y', sum(a + 1) FROM t JOIN w ON t.a = w.x WHERE c > 1 GROUP BY b || 'y'")));
}

TEST(LogicalPlanBuilder, ConstantAndTypeHelpers) {
  auto s = test_schema();
  LogicalPlanBuilder b(*s);
  auto expr = [&](const char* text) {
    auto sel = parse_select(std::string("SELECT ") + text);
    const auto& e = std::get<ast::ResultColumn::Expr>(
        std::get<ast::OneSelect::Select>(sel.body.select.node).columns.front().node);
    return b.build_expr(e.expr, make_schema({})).value();
  };
  struct Case {
    const char* expr;
    bool constant;
  } cases[] = {{"1 + 2", true}, {"-(3)", true}, {"abs(1, 'x')", true}, {"pi()", true},
               {"a + 1", false}, {"1 IN (1, 2)", false}, {"CASE WHEN 1 THEN 2 END", false}};
  for (const auto& c : cases) EXPECT_EQ(LogicalPlanBuilder::is_constant_expr(expr(c.expr)), c.constant) << c.expr;
}

}  // namespace
}  // namespace vantu::core::logical
