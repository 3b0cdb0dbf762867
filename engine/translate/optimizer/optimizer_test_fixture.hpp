// The optimizer tests' database: the emission fixture (a database libsqlite3 made from a script,
// read by libsqlite3 and by our engine) with the script's indexes loaded into our schema, the
// EXPLAIN QUERY PLAN rows of a statement, and its rows under either optimizer. A script that runs
// ANALYZE gives our schema its sqlite_stat1 rows too.
#pragma once

#include "engine/schema/analyze_stats.hpp"
#include "engine/translate/emit/emit_test_fixture.hpp"
#include "engine/translate/plan/select.hpp"

namespace vantu::core::optimizer_testing {

struct IndexedFixture : emit_testing::Fixture {
  explicit IndexedFixture(const std::string& script, bool hold_io = false) : Fixture(script, hold_io) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite->handle(),
                       "SELECT sql, rootpage, tbl_name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto table = schema->get_btree_table(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
      EXPECT_TRUE(table != nullptr);
      auto ix = schema::Index::from_sql(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                        sqlite3_column_int64(st, 1), *table);
      EXPECT_TRUE(ix.has_value());
      EXPECT_TRUE(schema->add_index(std::make_shared<const schema::Index>(std::move(*ix))).has_value());
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(lite->handle(), "SELECT tbl, idx, stat FROM sqlite_stat1", -1, &st, nullptr) == SQLITE_OK) {
      auto text = [&](int c) {
        const auto* t = sqlite3_column_text(st, c);
        return t ? ValueRef::text(reinterpret_cast<const char*>(t)) : ValueRef::null();
      };
      while (sqlite3_step(st) == SQLITE_ROW)
        EXPECT_TRUE(schema::load_sqlite_stat1_row(text(0), text(1), text(2), *schema, schema->analyze_stats).has_value());
    }
    sqlite3_finalize(st);
  }

  // The detail texts of EXPLAIN QUERY PLAN, one per row; an error text instead when it fails.
  std::vector<std::string> eqp(const std::string& sql) { return explained(sql, QueryMode::ExplainQueryPlan, 3); }

  // The opcode names of the statement's program, in order.
  std::vector<std::string> opcodes(const std::string& sql) { return explained(sql, QueryMode::Explain, 1); }

  std::vector<std::string> explained(const std::string& sql, QueryMode mode, size_t column) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    if (!cmd || !*cmd) return {"parse"};
    CompilerConnection conn;
    conn.counters = counters;
    SymbolTable syms;
    auto program = translate(*schema, std::move((*cmd)->stmt()), pager, conn, syms, mode, sql);
    if (!program) return {program.error().to_string()};
    Statement stmt(std::move(*program), pager, mode);
    std::vector<std::string> out;
    for (;;) {
      auto r = stmt.step();
      if (!r) return {r.error().to_string()};
      if (*r == StepResult::Done) return out;
      if (*r == StepResult::IO) {
        (void)run_io->step();
        continue;
      }
      const ValueRef v = stmt.row_value(column);
      out.push_back(v.is_integer() ? std::to_string(v.as_integer()) : std::string(v.as_text()));
    }
  }

  // Rows under the chosen optimizer.
  Outcome with(plan::OptimizerChoice choice, const std::string& sql) {
    auto before = plan::optimizer_choice.exchange(choice);
    Outcome out = ours(sql);
    plan::optimizer_choice = before;
    return out;
  }
};

}  // namespace vantu::core::optimizer_testing
