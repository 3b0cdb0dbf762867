// The aggregate operator over a real state table: transactions of base-table changes go through
// eval and commit, and the view kept from the output deltas must equal the GROUP BY query run by
// the engine on a scratch database holding the same rows, after every transaction, with and
// without every read waiting for I/O. The state rows left by incremental upkeep must equal those
// of one commit of the final rows.
#include "engine/incremental/aggregate_operator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/incremental/incremental_test_support.hpp"

namespace vantu::core::incremental {
namespace {

using namespace testing;
using K = AggregateFunction::Kind;

Value i(int64_t v) { return Value::integer(v); }
Value r(double d) { return Value::from_f64(d); }
Value t(std::string_view s) { return Value::from_text(s); }
Value x(std::vector<uint8_t> b) { return Value::from_blob(b); }
const Value N = Value::null();

// One change of the base table t(id, g, x, y): insert, delete or update of row `id`.
struct Op {
  char kind;
  int64_t id;
  std::vector<Value> values;  // g, x, y (fewer: the rest NULL)
};
using Tx = std::vector<Op>;

struct Case {
  std::string name;
  std::vector<size_t> group_by;
  std::vector<AggregateFunction> aggregates;
  std::string sql;
  std::vector<Tx> txs;
};

AggregateFunction f(K k, size_t col) { return AggregateFunction::of(k, col); }

// The base table as the test keeps it, the changes of one transaction as a delta, and the same
// changes run as SQL.
struct Base {
  std::map<int64_t, std::vector<Value>> rows;

  Delta apply(const Tx& tx, ScratchSql& sql) {
    Delta d;
    for (const Op& op : tx) {
      std::vector<Value> v = op.values;
      v.resize(3);
      if (op.kind != 'i') {
        d.push(HashableRow(op.id, rows.at(op.id)), -1);
        rows.erase(op.id);
        sql.remove("t", op.id);
      }
      if (op.kind != 'd') {
        d.push(HashableRow(op.id, v), 1);
        rows[op.id] = v;
        sql.insert("t", op.id, v);
      }
    }
    return d;
  }
  Delta all() const {
    Delta d;
    for (const auto& [id, v] : rows) d.push(HashableRow(id, v), 1);
    return d;
  }
};

void run_case(const Case& c) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(c.name + (pending ? " (reads pending)" : ""));
    StateImage img;
    StateDb state(img, pending);
    auto op = AggregateOperator::create(7, c.group_by, c.aggregates, {"g", "x", "y"}).value();
    auto tracker = std::make_shared<SharedComputationTracker>();
    op->set_tracker(tracker);
    ScratchSql sql;
    sql.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, g, x, y)");
    Base base;
    ViewRows view;
    size_t changes = 0;
    for (size_t n = 0; n < c.txs.size(); ++n) {
      SCOPED_TRACE("transaction " + std::to_string(n));
      const Delta delta = base.apply(c.txs[n], sql);
      changes += delta.len();
      const std::vector<std::string> expected = sql.rows(c.sql);
      // Uncommitted: the stored view plus the evaluated change.
      EvalState st = EvalState::from_delta(delta);
      auto evaluated = state.drive([&] { return op->eval(st, state.cursors); });
      ASSERT_TRUE(evaluated.has_value()) << evaluated.error().to_string();
      EXPECT_TRUE(st.is<EvalState::Done>());
      ViewRows uncommitted = view;
      uncommitted.apply(evaluated->value());
      EXPECT_EQ(joined(uncommitted.rows()), joined(expected));
      // Committed: the same change, and the state written.
      auto committed = state.drive([&] { return op->commit(DeltaPair{delta, Delta{}}, state.cursors); });
      ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
      view.apply(committed->value());
      EXPECT_EQ(joined(view.rows()), joined(expected));
    }
    EXPECT_EQ(tracker->snapshot().aggregation_updates, 2 * changes);
    if (pending) {
      EXPECT_GT(state.pending_answers, 0);
    }

    // A fresh operator and table given the final rows at once hold the same state rows.
    StateDb fresh(img, false);
    auto rebuilt = AggregateOperator::create(7, c.group_by, c.aggregates, {"g", "x", "y"}).value();
    ViewRows once;
    auto out = fresh.drive([&] { return rebuilt->commit(DeltaPair{base.all(), Delta{}}, fresh.cursors); });
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    once.apply(out->value());
    EXPECT_EQ(joined(once.rows()), joined(view.rows()));
    EXPECT_EQ(joined(fresh.rows()), joined(state.rows()));
  }
}

TEST(AggregateOperator, GroupsFollowSql) {
  const std::vector<AggregateFunction> plain{AggregateFunction::count(), f(K::CountColumn, 1), f(K::Sum, 1),
                                             f(K::Total, 1),            f(K::Avg, 1),         f(K::Min, 1),
                                             f(K::Max, 1)};
  const std::string plain_sql =
      "SELECT g, count(*), count(x), sum(x), total(x), avg(x), min(x), max(x) FROM t GROUP BY g";
  const std::vector<Case> cases = {
      {"sums and extremes",
       {0},
       plain,
       plain_sql,
       {
           {{'i', 1, {i(1), i(10)}}, {'i', 2, {i(1), i(20)}}, {'i', 3, {i(2), N}}, {'i', 4, {t("a"), r(5.5)}},
            {'i', 5, {r(1.0), i(3)}}},
           // The MAX leaves; an update moves a value; a new row in a group of NULLs.
           {{'d', 2, {}}, {'u', 1, {i(1), i(30)}}, {'i', 6, {i(2), i(7)}}},
           // Group 1 emptied and refilled inside one transaction.
           {{'d', 1, {}}, {'d', 5, {}}, {'i', 7, {i(1), i(-4)}}},
           // Texts and BLOBs in sums: an integer text is exact, other text and BLOBs are real.
           {{'d', 3, {}}, {'d', 6, {}}, {'i', 8, {i(3), t("12")}}, {'i', 9, {i(3), t("abc")}},
            {'i', 10, {i(3), x({'1', '2'})}}},
           // Duplicates stay duplicates; a deleted copy leaves the other.
           {{'i', 11, {i(4), i(9)}}, {'i', 12, {i(4), i(9)}}},
           {{'d', 11, {}}, {'d', 4, {}}},
           {{'d', 12, {}}, {'d', 8, {}}, {'d', 9, {}}},
       }},
      {"extremes walk the stored values",
       {0},
       {f(K::Min, 1), f(K::Max, 1), f(K::Min, 2)},
       "SELECT g, min(x), max(x), min(y) FROM t GROUP BY g",
       {
           {{'i', 1, {i(1), i(5), t("m")}}, {'i', 2, {i(1), i(5), t("k")}}, {'i', 3, {i(1), i(9), t("z")}},
            {'i', 4, {i(1), i(7)}}},
           {{'d', 1, {}}},                               // one of two copies of the MIN: it stays
           {{'d', 2, {}}},                               // the last copy: MIN walks on to 7, MIN(y) to z
           {{'i', 5, {i(1), i(2)}}, {'d', 4, {}}},       // a smaller value arrives while 7 leaves
           {{'i', 6, {i(1), t("b")}}, {'i', 7, {i(1), x({0})}}},  // text above numbers, BLOB above text
           {{'d', 7, {}}, {'d', 5, {}}, {'d', 3, {}}},   // down to the text alone
           {{'d', 6, {}}},                               // the group is gone
           {{'i', 8, {i(1), N, N}}},                     // NULLs never enter MIN/MAX
           // Whole reals stay reals, found in the batch or walked to in the store.
           {{'i', 9, {i(2), r(3.0)}}, {'i', 10, {i(2), r(5.0)}}, {'i', 11, {i(2), r(4.0)}}},
           {{'d', 9, {}}, {'d', 10, {}}},
       }},
      {"distinct aggregates",
       {0},
       {f(K::CountDistinct, 1), f(K::SumDistinct, 1), f(K::AvgDistinct, 1), f(K::TotalDistinct, 1),
        AggregateFunction::count()},
       "SELECT g, count(DISTINCT x), sum(DISTINCT x), avg(DISTINCT x), total(DISTINCT x), count(*) FROM t GROUP BY g",
       {
           {{'i', 1, {i(1), i(5)}}, {'i', 2, {i(1), i(5)}}, {'i', 3, {i(1), i(7)}}, {'i', 4, {i(1), N}}},
           {{'d', 1, {}}, {'d', 3, {}}},
           {{'d', 2, {}}, {'i', 5, {i(1), r(2.5)}}, {'i', 6, {t("x"), i(1)}}},
           {{'i', 7, {t("x"), i(1)}}, {'d', 6, {}}, {'i', 8, {t("x"), t("1")}}},
       }},
      {"no GROUP BY",
       {},
       {AggregateFunction::count(), f(K::Sum, 1), f(K::Min, 1), f(K::Max, 2)},
       // Emptied, the table still has its row (0, NULL, ...), as in SQL.
       "SELECT count(*), sum(x), min(x), max(y) FROM t",
       {
           {{'i', 1, {N, i(3), t("a")}}, {'i', 2, {N, i(1), t("b")}}, {'i', 3, {N, i(2)}}},
           {{'d', 2, {}}},
           {{'d', 1, {}}, {'d', 3, {}}},
           {{'i', 4, {N, i(8), t("c")}}},
           {{'i', 5, {N, i(1)}}, {'d', 4, {}}},
       }},
      {"SELECT DISTINCT",
       {0, 1},
       {},
       "SELECT DISTINCT g, x FROM t",
       {
           {{'i', 1, {i(1), i(1)}}, {'i', 2, {i(1), i(1)}}, {'i', 3, {i(2), t("1")}}, {'i', 4, {i(2), i(1)}}},
           {{'d', 1, {}}},
           {{'d', 2, {}}, {'i', 5, {i(3), N}}},
           {{'i', 6, {i(3), N}}, {'d', 5, {}}, {'d', 6, {}}},
       }},
  };
  for (const Case& c : cases) run_case(c);
}

// Random transactions from small pools of values (several kinds, NULLs, duplicates); group keys
// avoid 1.0 beside 1 and MIN/MAX inputs avoid equal values of two kinds, where SQL's choice of
// representation depends on the scan order.
std::vector<Tx> random_txs(uint64_t seed, const std::vector<Value>& groups, const std::vector<Value>& values) {
  uint64_t state = seed;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  std::vector<Tx> txs;
  std::vector<int64_t> live;
  int64_t next_id = 1;
  for (int n = 0; n < 25; ++n) {
    Tx tx;
    for (uint64_t k = 0, ops = 1 + next(4); k < ops; ++k) {
      const uint64_t what = live.empty() ? 0 : next(3);
      auto row = [&] { return std::vector<Value>{groups[next(groups.size())], values[next(values.size())],
                                                 values[next(values.size())]}; };
      if (what == 0) {
        tx.push_back({'i', next_id, row()});
        live.push_back(next_id++);
      } else {
        const size_t at = next(live.size());
        if (what == 1) {
          tx.push_back({'d', live[at], {}});
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          tx.push_back({'u', live[at], row()});
        }
      }
    }
    txs.push_back(std::move(tx));
  }
  return txs;
}

TEST(AggregateOperator, RandomTransactionsFollowSql) {
  const std::vector<Value> groups{i(1), i(2), N, t("x")};
  const std::vector<Value> sums{N, i(1), i(2), i(-3), r(1.0), r(2.5), t("a"), t("7"), i(2)};
  const std::vector<Value> extremes{N, i(1), i(4), r(2.5), t("a"), t("b"), x({1}), i(4)};
  for (uint64_t seed : {1, 2, 3}) {
    run_case({"plain, seed " + std::to_string(seed),
              {0},
              {AggregateFunction::count(), f(K::CountColumn, 1), f(K::Sum, 1), f(K::Total, 2), f(K::Avg, 2)},
              "SELECT g, count(*), count(x), sum(x), total(y), avg(y) FROM t GROUP BY g",
              random_txs(seed, groups, sums)});
    run_case({"extremes, seed " + std::to_string(seed),
              {0},
              {f(K::Min, 1), f(K::Max, 1), f(K::Max, 2)},
              "SELECT g, min(x), max(x), max(y) FROM t GROUP BY g",
              random_txs(seed, groups, extremes)});
    run_case({"distinct, seed " + std::to_string(seed),
              {0},
              {f(K::CountDistinct, 1), f(K::SumDistinct, 1), f(K::AvgDistinct, 2)},
              "SELECT g, count(DISTINCT x), sum(DISTINCT x), avg(DISTINCT y) FROM t GROUP BY g",
              random_txs(seed, groups, {N, i(1), i(2), i(5), t("a"), i(2)})});
    run_case({"select distinct, seed " + std::to_string(seed),
              {0, 1},
              {},
              "SELECT DISTINCT g, x FROM t",
              random_txs(seed, groups, {N, i(1), i(2), t("a")})});
  }
}

// A SUM that leaves 64 bits fails the evaluation and the commit with SQL's error, writes nothing,
// and the view goes on from the state before.
TEST(AggregateOperator, IntegerOverflowFailsAndLeavesTheStateAlone) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const Case c{"overflow",
               {0},
               {f(K::Sum, 1), f(K::Total, 1)},
               "SELECT g, sum(x), total(x) FROM t GROUP BY g",
               {}};
  StateImage img;
  StateDb state(img, false);
  auto op = AggregateOperator::create(3, c.group_by, c.aggregates, {"g", "x", "y"}).value();
  ScratchSql sql;
  sql.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, g, x, y)");
  Base base;
  ViewRows view;
  auto commit = [&](const Tx& tx) {
    const Delta d = base.apply(tx, sql);
    return state.drive([&] { return op->commit(DeltaPair{d, Delta{}}, state.cursors); });
  };
  auto ok = commit({{'i', 1, {i(1), i(max)}}});
  ASSERT_TRUE(ok.has_value());
  view.apply(ok->value());
  const std::vector<std::string> before = state.rows();

  const Delta over{{{HashableRow(2, {i(1), i(1), N}), 1}}};
  EvalState st = EvalState::from_delta(over);
  auto e = state.drive([&] { return op->eval(st, state.cursors); });
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), NerthError::IntegerOverflow().to_string());
  auto failed = state.drive([&] { return op->commit(DeltaPair{over, Delta{}}, state.cursors); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), NerthError::IntegerOverflow().to_string());
  EXPECT_EQ(joined(state.rows()), joined(before));
  // SQL agrees: the same rows fail the query.
  ScratchSql probe;
  probe.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, g, x, y)");
  probe.insert("t", 1, {i(1), i(max), N});
  probe.insert("t", 2, {i(1), i(1), N});
  EXPECT_EQ(joined(probe.rows(c.sql)), "unparsed: error: " + NerthError::IntegerOverflow().to_string() + "\n");

  // A negative value in the same transaction keeps the sum inside 64 bits: it commits. (The sum is
  // exact whatever the order; SQL's running sum fails when it overflows on the way, so the
  // negative row comes first in the table here.)
  auto fine = commit({{'i', 3, {i(1), i(1)}}, {'i', 2, {i(1), i(-5)}}});
  ASSERT_TRUE(fine.has_value()) << fine.error().to_string();
  view.apply(fine->value());
  EXPECT_EQ(joined(view.rows()), joined(sql.rows(c.sql)));
}

// A damaged group state read from the file is an error of the evaluation and of the commit, never
// a crash; the state table is left as it was.
TEST(AggregateOperator, DamagedGroupStatesAreErrors) {
  struct Damage {
    Value value;
    std::string error;
  };
  const std::vector<Damage> cases = {
      {i(5), "Parse error: Value in aggregator not blob or null"},
      {x({}), "Corrupt database: Invalid varint"},
      {x({1}), "Internal error: Aggregate state blob is empty"},
      {Value::from_blob(ImmutableRecord::from_values(std::vector<Value>{i(0), i(1), i(1), i(1)}).value().get_payload()),
       "Internal error: Missing SUM column index"},
  };
  for (const Damage& d : cases) {
    StateImage img;
    StateDb state(img, false);
    auto op = AggregateOperator::create(4, {0}, {f(K::Sum, 1)}, {"g", "x", "y"}).value();
    const std::vector<Value> key{i(op->group_storage_id()),
                                 hash_blob(group_zset_hash(group_key_to_string(std::vector<Value>{i(1)}), true)),
                                 Value::from_blob(std::array<uint8_t, 16>{})};
    std::vector<Value> row = key;
    row.push_back(d.value);
    WriteRow write;
    ASSERT_TRUE(state.drive([&] { return write.write_row(state.cursors, key, row, 1); }).has_value());
    const std::vector<std::string> before = state.rows();
    Delta delta;
    delta.push(HashableRow(1, {i(1), i(2), N}), 1);
    EvalState st = EvalState::from_delta(delta);
    auto e = state.drive([&] { return op->eval(st, state.cursors); });
    ASSERT_FALSE(e.has_value()) << d.error;
    EXPECT_EQ(e.error().to_string(), d.error);
    auto c = state.drive([&] { return op->commit(DeltaPair{delta, Delta{}}, state.cursors); });
    ASSERT_FALSE(c.has_value()) << d.error;
    EXPECT_EQ(c.error().to_string(), d.error);
    EXPECT_EQ(joined(state.rows()), joined(before));
  }
}

TEST(AggregateOperator, ConstructionAndDescription) {
  auto op = AggregateOperator::create(2, {0}, {f(K::Max, 3), f(K::Min, 1), f(K::Min, 3), f(K::CountDistinct, 2)},
                                      {"a", "b", "c", "d"})
                .value();
  // MIN/MAX columns are numbered in order of first appearance; a column's MIN and MAX share one.
  EXPECT_EQ(op->column_min_max().at(3).index, 0u);
  EXPECT_TRUE(op->column_min_max().at(3).has_min && op->column_min_max().at(3).has_max);
  EXPECT_EQ(op->column_min_max().at(1).index, 1u);
  EXPECT_FALSE(op->column_min_max().at(1).has_max);
  EXPECT_EQ(op->group_storage_id(), 2 << 16);
  EXPECT_EQ(op->min_max_storage_id(1), (2 << 16) | (1 << 2) | 1);
  EXPECT_EQ(op->distinct_storage_id(2), (2 << 16) | (2 << 2) | 2);
  EXPECT_EQ(op->fmt(),
            "AggregateOperator { operator_id: 2, group_by: [0], aggregates: [Max(3), Min(1), Min(3), "
            "CountDistinct(2)], input_column_names: [\"a\", \"b\", \"c\", \"d\"] }");
  auto big = AggregateOperator::create(1, {}, {f(K::SumDistinct, AggregateOperator::kMaxStorageColumn)}, {});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), "Internal error: Column index too large");

  // An empty input: empty output, state Done, nothing read.
  StateImage img;
  StateDb state(img, true);
  EvalState st = EvalState::from_delta(Delta{});
  auto out = state.drive([&] { return op->eval(st, state.cursors); });
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->value().is_empty());
  EXPECT_TRUE(st.is<EvalState::Done>());
  EXPECT_EQ(state.pending_answers, 0);
}

}  // namespace
}  // namespace vantu::core::incremental
