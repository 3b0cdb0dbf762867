// Circuits compiled from views' SELECTs: their node layout, their refusals, and the invariant that
// matters: after every batch of base-table changes run through the circuit, the view it keeps holds
// exactly the rows of its SELECT run by the engine from scratch on the same tables.
#include <gtest/gtest.h>

#include <span>

#include "engine/incremental/aggregate_operator.hpp"
#include "engine/incremental/dbsp_compiler.hpp"
#include "engine/incremental/join_operator.hpp"
#include "engine/incremental/merge_operator.hpp"
#include "engine/incremental/incremental_test_support.hpp"
#include "engine/translate/logical/builder.hpp"
#include "parser/parser.hpp"

namespace vantu::core::incremental {
namespace {

using namespace testing;

const char* kTables[] = {
    "CREATE TABLE t(a INTEGER, b TEXT, c REAL)",
    "CREATE TABLE w(x INTEGER, b TEXT, z)",
};

Result<logical::PlanRef> plan_of(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && *cmd) << sql;
  const auto* sel = (*cmd)->stmt().get_if<parser::ast::Stmt::Select>();
  return logical::build_view_plan(*conn->schema(), *sel);
}

Result<std::unique_ptr<DbspCircuit>> circuit_of(const std::shared_ptr<Connection>& conn, std::string_view sql,
                                                const StateImage& img) {
  auto plan = TRY(plan_of(conn, sql));
  return compile_view_circuit(plan, 0, img.table_root, img.index_root);
}

// Every row of a table with its rowid.
std::map<int64_t, std::vector<Value>> table_rows(const std::shared_ptr<Connection>& conn, const std::string& table) {
  std::map<int64_t, std::vector<Value>> out;
  auto st = conn->prepare("SELECT rowid, * FROM " + table);
  EXPECT_TRUE(st);
  while (true) {
    auto r = st->step();
    EXPECT_TRUE(r);
    if (!r || *r == StepResult::Done) break;
    if (*r == StepResult::IO) {
      conn->db()->io()->step();
      continue;
    }
    std::vector<Value> values;
    for (size_t i = 1; i < st->row_size(); i++) values.push_back(st->row_value(i).to_owned());
    out.emplace(st->row_value(0).as_integer(), std::move(values));
  }
  return out;
}

// The changes that turn `before` into `after`: old images withdrawn, new ones added.
Delta diff(const std::map<int64_t, std::vector<Value>>& before, const std::map<int64_t, std::vector<Value>>& after) {
  Delta d;
  for (const auto& [rowid, values] : before) {
    auto it = after.find(rowid);
    if (it == after.end() || it->second != values) d.remove(rowid, values);
  }
  for (const auto& [rowid, values] : after) {
    auto it = before.find(rowid);
    if (it == before.end() || it->second != values) d.insert(rowid, values);
  }
  return d;
}

// The rows a view keeps, stored as the view's own B-tree stores them: by row id alone, with the
// values of the latest change and the summed weight; a row whose weight falls below 1 is removed,
// and a change that lowers an absent row writes nothing. Each row is present as many times as its
// weight.
struct KeptView {
  std::map<int64_t, std::pair<std::string, int64_t>> stored;
  void apply(const Delta& d) {
    for (const auto& [row, w] : d.changes) {
      std::string line;
      for (const Value& v : row.values()) line += v.debug_string() + "|";
      auto it = stored.find(row.rowid());
      if (it == stored.end()) {
        if (w >= 1) stored.emplace(row.rowid(), std::pair{line, w});
        continue;
      }
      const int64_t weight = it->second.second + w;
      if (weight >= 1) it->second = {line, weight};
      else stored.erase(it);
    }
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& [rowid, row] : stored)
      for (int64_t k = 0; k < row.second; ++k) out.push_back(row.first);
    std::sort(out.begin(), out.end());
    return out;
  }
};

Result<IOResult<Delta>> run(DbspCircuit& circuit, StateDb& state, DeltaSet changes) {
  ExecuteState exec = ExecuteState::init(std::move(changes));
  return state.drive([&] { return circuit.execute_node(*circuit.root(), state.db.pager, exec, true, state.cursors); });
}

// Runs each view's circuit through the batches of changes below and compares the kept view with
// the view's SELECT after every batch. With `pending`, every read of the state table first answers
// pending I/O and the circuit resumes.
void check_views_through_changes(std::span<const char* const> views, bool pending = false) {
  // Batches of statements; the circuits see each batch's net change.
  static const char* const batches[] = {
      "INSERT INTO t VALUES (1, 'x1', 1.5), (2, 'y', NULL), (NULL, 'x2', 3.0), (2, 'y', 2.5), ('10', 'z', 0.5);"
      "INSERT INTO w VALUES (1, 'y', 1), (3, 'q', NULL), (2, 'x1', '2'), (4, 'z', 2.0)",
      "UPDATE t SET a = a + 1 WHERE b = 'y'",
      "DELETE FROM t WHERE a IS NULL; INSERT INTO w VALUES (2, 'x1', 'z')",
      "INSERT INTO t VALUES (5, 'x1', -1.0), (3, NULL, 0.0); DELETE FROM t WHERE rowid = 1",
      "UPDATE t SET b = 'y' WHERE b IS NULL; UPDATE t SET c = c * 2; DELETE FROM w WHERE x = 1;"
      "INSERT INTO w VALUES (3, 'y', 3), (3, 'y', '3')",
      "DELETE FROM t",
      "INSERT INTO t VALUES (7, 'x1', 7.0), (7, 'x1', 7.0); INSERT INTO t VALUES (3, 'y', 0.5)",
  };
  for (const char* view : views) {
    SCOPED_TRACE(view);
    ScratchSql sql;
    for (const char* t : kTables) sql.exec(t);
    StateImage img;
    StateDb state(img, pending);
    auto circuit = circuit_of(sql.conn, view, img);
    ASSERT_TRUE(circuit) << circuit.error().to_string();
    KeptView kept;
    auto t_rows = table_rows(sql.conn, "t"), w_rows = table_rows(sql.conn, "w");
    for (const char* batch : batches) {
      SCOPED_TRACE(batch);
      sql.exec(batch);
      auto t_now = table_rows(sql.conn, "t"), w_now = table_rows(sql.conn, "w");
      DeltaSet changes;
      changes.insert("t", diff(t_rows, t_now));
      changes.insert("w", diff(w_rows, w_now));
      t_rows = std::move(t_now);
      w_rows = std::move(w_now);
      auto out = run(**circuit, state, std::move(changes));
      ASSERT_TRUE(out) << out.error().to_string();
      kept.apply(out->value());
      EXPECT_EQ(joined(kept.rows()), joined(sql.rows(view)));
    }
    if (pending) {
      EXPECT_GT(state.pending_answers, 0);
    }
  }
}

TEST(DbspCompiler, ViewsFollowTheirSelectThroughChanges) {
  const char* views[] = {
      "SELECT a, b FROM t WHERE a > 1",
      "SELECT a FROM t WHERE a < 5",  // '10' stored in an INTEGER column compares as 10
      "SELECT z FROM w WHERE z < 5",  // an untyped column keeps '2' a text, above every number
      "SELECT a + 1 AS x, b FROM t WHERE b LIKE 'x%' OR a IS NULL",
      "SELECT * FROM t WHERE c * 2 > a AND b IS NOT NULL",
      "SELECT a / 2.0, c FROM t WHERE abs(c) AND b <> 'y'",
      "SELECT a, a IN ('2', 5), b = 10 FROM t WHERE b IS NULL OR a BETWEEN '1' AND '3'",
      "SELECT b, count(*), sum(a), total(c), avg(a), min(a), max(b), count(c) FROM t GROUP BY b",
      "SELECT count(*), sum(x), count(z), max(b) FROM w",
      "SELECT count(*), sum(a), count(a) FROM t",  // an emptied table still gives its one row
      "SELECT b, count(DISTINCT a), sum(DISTINCT a) FROM t WHERE c IS NOT NULL GROUP BY b",
      "SELECT b || 'x', sum(a + 1) FROM t GROUP BY b || 'x'",
      "SELECT a, count(*) FROM t GROUP BY a HAVING a > 1",
      "SELECT DISTINCT b FROM t",
      "SELECT a FROM t UNION ALL SELECT a FROM t",
      "SELECT a FROM t WHERE a > 2 UNION ALL SELECT a FROM t WHERE a < 4",
      "SELECT a FROM t UNION ALL SELECT a + 1 FROM t",
      "SELECT b FROM t UNION SELECT b FROM w",
      "SELECT b, a FROM t UNION ALL SELECT b, x FROM w",
      "SELECT t.a, w.z FROM t JOIN w ON t.a = w.x",
      "SELECT * FROM t JOIN w ON w.b = t.b WHERE w.x > 1 AND t.b <> w.z",
      "SELECT * FROM t JOIN w ON t.a = w.x WHERE w.b <> 'q' AND c + 1 > 0",  // two columns b, each its own
      "SELECT t.a, w.x FROM t JOIN w ON t.a = w.z",  // INTEGER a joins 2, 2.0 and '2' alike
      "SELECT t.b, count(*), sum(w.x) FROM t JOIN w ON t.a = w.x GROUP BY t.b",
      "SELECT p.a, q.b FROM t AS p JOIN t AS q ON p.a = q.a",
      "SELECT t.a, w.z, u.c FROM t JOIN w ON t.a = w.x JOIN t AS u ON w.x = u.a",
      "SELECT x, b FROM w NATURAL JOIN t",
      "SELECT * FROM w NATURAL JOIN t",  // b once, as SQL's * shows it
      "SELECT * FROM t JOIN w USING (b) WHERE x > 1",
  };
  check_views_through_changes(views);
}

TEST(DbspCompiler, ViewsResumeAfterPendingIO) {
  const char* views[] = {
      "SELECT b, count(*), sum(a), min(a), max(b) FROM t WHERE c IS NOT NULL GROUP BY b",
      "SELECT DISTINCT b FROM t",
      "SELECT b FROM t UNION SELECT b FROM w",
      "SELECT t.b, count(*), sum(w.x) FROM t JOIN w ON t.a = w.x GROUP BY t.b",
  };
  check_views_through_changes(views, true);
}

TEST(DbspCompiler, NodeLayout) {
  ScratchSql sql;
  for (const char* t : kTables) sql.exec(t);
  StateImage img;
  struct Case {
    const char* view;
    const char* nodes;  // each node: its id, kind and inputs
  } cases[] = {
      {"SELECT a FROM t WHERE b > 1", "1 Input t []; 2 Filter [1]; 3 Projection [2]; root 3"},
      {"SELECT a FROM t WHERE b + 1 > 2",
       "1 Input t []; 2 Projection [1]; 3 Filter [2]; 4 Projection [3]; 5 Projection [4]; root 5"},
      {"SELECT b, count(*) FROM t GROUP BY b", "1 Input t []; 2 Aggregate [1] op 2; root 2"},
      {"SELECT DISTINCT a, b FROM t", "1 Input t []; 2 Projection [1]; 3 Distinct [2] op 3; root 3"},
      {"SELECT a FROM t UNION ALL SELECT x FROM w",
       "1 Input t []; 2 Projection [1]; 3 Input w []; 4 Projection [3]; 5 Merge [2, 4] op 5; root 5"},
      {"SELECT t.a FROM t JOIN w ON w.x = t.a", "1 Input t []; 2 Input w []; 3 Join [1, 2] op 3; 4 Projection [3]; root 4"},
  };
  const char* kinds[] = {"Filter", "Projection", "Aggregate", "Join", "Input", "Merge", "Distinct"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    auto circuit = circuit_of(sql.conn, c.view, img);
    ASSERT_TRUE(circuit) << circuit.error().to_string();
    std::string got;
    for (const auto& [id, node] : (*circuit)->nodes()) {
      got += fmt::format("{} {}", id, kinds[node.operator_.op.index()]);
      if (const auto* in = std::get_if<DbspOperator::Input>(&node.operator_.op)) got += " " + in->name;
      got += " [";
      for (size_t i = 0; i < node.inputs.size(); i++) got += (i ? ", " : "") + std::to_string(node.inputs[i]);
      got += "]";
      if (const auto* agg = dynamic_cast<const AggregateOperator*>(node.executable.get()))
        got += fmt::format(" op {}", agg->operator_id());
      if (const auto* join = dynamic_cast<const JoinOperator*>(node.executable.get()))
        got += fmt::format(" op {}", join->left_storage_id() >> 16);
      if (const auto* merge = dynamic_cast<const MergeOperator*>(node.executable.get()))
        got += fmt::format(" op {}", merge->operator_id());
      got += "; ";
    }
    got += fmt::format("root {}", *(*circuit)->root());
    EXPECT_EQ(got, c.nodes);
  }
  // The filter of b > 1 is a plain comparison; the computed one tests the temporary column.
  auto simple = circuit_of(sql.conn, "SELECT a FROM t WHERE b > 1", img);
  ASSERT_TRUE(simple);
  EXPECT_EQ((*simple)->nodes().at(2).executable->fmt().find("GreaterThan") != std::string::npos, true)
      << (*simple)->nodes().at(2).executable->fmt();
  EXPECT_EQ((*simple)->output_schema()->columns.size(), 1u);
}

TEST(DbspCompiler, Refusals) {
  ScratchSql sql;
  for (const char* t : kTables) sql.exec(t);
  StateImage img;
  const std::string unsupported =
      "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union are supported, got: ";
  struct Case {
    const char* view;
    std::string message;
  } cases[] = {
      {"SELECT a FROM t ORDER BY a", unsupported + "\"Sort\""},
      {"SELECT a FROM t LIMIT 3", unsupported + "\"Limit\""},
      {"SELECT 1", unsupported + "\"EmptyRelation\""},
      {"VALUES (1)", unsupported + "\"Values\""},
      {"SELECT group_concat(b) FROM t", "Unsupported aggregate function in DBSP compiler: GroupConcat"},
      {"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
       "Aggregate functions are supported only as result columns of materialized views"},
      {"SELECT a FROM t JOIN w ON t.a > w.x",
       "Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."},
      {"SELECT a FROM t, w", "Joins in materialized views must have at least one equality condition."},
      {"SELECT a FROM t JOIN w ON t.a + 1 = w.x",
       "Only simple column references are supported in join conditions for incremental views"},
      {"SELECT a FROM t JOIN w ON t.a = t.c", "Join condition columns 'a' and 'c' must come from different input tables"},
      {"SELECT a FROM t JOIN w ON t.q = w.x", "Join condition column 'q' not found in either input"},
      {"SELECT a FROM t LEFT JOIN w ON t.a = w.x", "LEFT OUTER JOIN is not yet supported in incremental views"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    auto circuit = circuit_of(sql.conn, c.view, img);
    ASSERT_FALSE(circuit);
    EXPECT_EQ(circuit.error().kind(), NerthError::Kind::ParseError);
    EXPECT_EQ(circuit.error().to_string(), "Parse error: " + c.message);
  }
}

TEST(DbspCompiler, ViewsFollowTheirSelectOverManyStatePages) {
  // Enough rows that the state table of every operator spans many pages.
  const char* views[] = {
      "SELECT t.a, w.z FROM t JOIN w ON t.a = w.x",
      "SELECT b, count(*), sum(a), min(c), max(c) FROM t GROUP BY b",
      "SELECT c, b FROM t UNION SELECT z, b FROM w",
      // CTEs and FROM subqueries are parts of the circuit like any other.
      "WITH q AS (SELECT b, count(*) AS n FROM t GROUP BY b) SELECT p.b, p.n FROM (SELECT * FROM q WHERE n > 1) AS p",
      // A value before the column, a bare column as a condition, unary operators and grouping.
      "SELECT a, -c, NOT (a = 3 OR b = 'b1'), (a + 1) * 2 FROM t WHERE 5 < a AND a AND NOT (b = 'b2' AND c > 3)",
  };
  for (const char* view : views) {
    SCOPED_TRACE(view);
    ScratchSql sql;
    for (const char* t : kTables) sql.exec(t);
    StateImage img;
    StateDb state(img, false);
    auto circuit = circuit_of(sql.conn, view, img);
    ASSERT_TRUE(circuit) << circuit.error().to_string();
    KeptView kept;
    auto t_rows = table_rows(sql.conn, "t"), w_rows = table_rows(sql.conn, "w");
    for (int batch = 0; batch < 6; batch++) {
      std::string s;
      for (int i = 0; i < 40; i++) {
        const int n = batch * 40 + i;
        s += fmt::format("INSERT INTO t VALUES ({}, 'b{}', {}.{}5); INSERT INTO w VALUES ({}, 'q', 'text of w {}');",
                         n % 17, i % 5, i, batch, n % 13, i);
      }
      if (batch % 2 == 1) s += fmt::format("DELETE FROM t WHERE a = {}; UPDATE w SET x = x + 1 WHERE x = {};", batch, batch);
      sql.exec(s);
      auto t_now = table_rows(sql.conn, "t"), w_now = table_rows(sql.conn, "w");
      DeltaSet changes;
      changes.insert("t", diff(t_rows, t_now));
      changes.insert("w", diff(w_rows, w_now));
      t_rows = std::move(t_now);
      w_rows = std::move(w_now);
      auto out = run(**circuit, state, std::move(changes));
      ASSERT_TRUE(out) << batch << ": " << out.error().to_string();
      kept.apply(out->value());
      EXPECT_EQ(joined(kept.rows()), joined(sql.rows(view))) << "batch " << batch;
    }
  }
}

}  // namespace
}  // namespace vantu::core::incremental
