// The join operator over a real state table: transactions of changes to the two base tables go
// through eval and commit, and the view kept from the output deltas must equal the JOIN query run
// by the engine on a scratch database holding the same rows, after every transaction, with and
// without every read waiting for I/O. The stored sides left by incremental upkeep must equal
// those of one commit of the final rows.
#include "engine/incremental/join_operator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/incremental/circuit.hpp"
#include "engine/incremental/incremental_test_support.hpp"
#include "engine/incremental/input_operator.hpp"
#include "engine/incremental/merge_operator.hpp"
#include "engine/translate/expr/affinity.hpp"

namespace vantu::core::incremental {
namespace {

using namespace testing;

// The affinity the engine's `=` applies to two columns of the given declared types.
Affinity compared_as(std::string_view left_type, std::string_view right_type) {
  return comparison_affinity(ExprAffinityInfo::of(affinity_of_type_name(left_type)),
                             ExprAffinityInfo::of(affinity_of_type_name(right_type)));
}

Value i(int64_t v) { return Value::integer(v); }
Value r(double d) { return Value::from_f64(d); }
Value t(std::string_view s) { return Value::from_text(s); }
const Value N = Value::null();

// One change: table 'l', 'r' or (self joins) 's'; insert, delete or update of row `id`.
struct Op {
  char table;
  char kind;
  int64_t id;
  std::vector<Value> values;
};
using Tx = std::vector<Op>;

struct Case {
  std::string name;
  std::string schema;  // creates l and r (or s)
  std::vector<size_t> left_keys, right_keys;
  std::vector<Affinity> affinities;
  std::string sql;
  std::vector<Tx> txs;
};

// The base tables as stored (values read back through SQL, so column affinity applies), and
// each transaction as the pair of deltas the join receives.
struct Tables {
  std::map<char, std::map<int64_t, std::vector<Value>>> rows;

  std::vector<Value> stored(ScratchSql& sql, char table, int64_t id) {
    auto got = sql.conn->prepare(fmt::format("SELECT * FROM {} WHERE id = {}", std::string(1, table), id));
    std::vector<Value> out;
    auto st = std::move(got).value();
    for (;;) {
      auto step = st.step();
      EXPECT_TRUE(step.has_value());
      if (*step == StepResult::IO) {
        sql.conn->db()->io()->step();
        continue;
      }
      if (*step != StepResult::Row) break;
      for (size_t k = 1; k < st.row_size(); ++k) out.push_back(st.row_value(k).to_owned());
    }
    return out;
  }

  DeltaPair apply(const Tx& tx, ScratchSql& sql) {
    DeltaPair d;
    for (const Op& op : tx) {
      const std::string name(1, op.table);
      auto& table = rows[op.table];
      auto push = [&](HashableRow row, int64_t w) {
        if (op.table != 'r') d.left.push(row, w);
        if (op.table != 'l') d.right.push(row, w);
      };
      if (op.kind != 'i') {
        push(HashableRow(op.id, table.at(op.id)), -1);
        table.erase(op.id);
        sql.remove(name, op.id);
      }
      if (op.kind != 'd') {
        sql.insert(name, op.id, op.values);
        table[op.id] = stored(sql, op.table, op.id);
        push(HashableRow(op.id, table[op.id]), 1);
      }
    }
    return d;
  }
  DeltaPair all() {
    DeltaPair d;
    for (auto& [name, table] : rows)
      for (const auto& [id, v] : table) {
        if (name != 'r') d.left.push(HashableRow(id, v), 1);
        if (name != 'l') d.right.push(HashableRow(id, v), 1);
      }
    return d;
  }
};

void run_case(const Case& c) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(c.name + (pending ? " (reads pending)" : ""));
    StateImage img;
    StateDb state(img, pending);
    auto op = JoinOperator::create(5, JoinType::Inner, c.left_keys, c.right_keys, {"a", "b"}, {"c", "d"}, c.affinities)
                  .value();
    ScratchSql sql;
    sql.exec(c.schema);
    Tables base;
    ViewRows view;
    for (size_t n = 0; n < c.txs.size(); ++n) {
      SCOPED_TRACE("transaction " + std::to_string(n));
      const DeltaPair deltas = base.apply(c.txs[n], sql);
      const std::vector<std::string> expected = sql.rows(c.sql);
      EvalState st = EvalState::from_deltas(deltas.left, deltas.right);
      auto evaluated = state.drive([&] { return op->eval(st, state.cursors); });
      ASSERT_TRUE(evaluated.has_value()) << evaluated.error().to_string();
      ViewRows uncommitted = view;
      uncommitted.apply(evaluated->value());
      EXPECT_EQ(joined(uncommitted.rows()), joined(expected));
      auto committed = state.drive([&] { return op->commit(deltas, state.cursors); });
      ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
      // The output is consolidated: no row appears twice, no weight is 0.
      std::map<int64_t, int> seen;
      for (const auto& [row, w] : committed->value().changes) {
        EXPECT_NE(w, 0);
        EXPECT_EQ(++seen[row.rowid()], 1) << row.debug_string();
      }
      view.apply(committed->value());
      EXPECT_EQ(joined(view.rows()), joined(expected));
    }
    if (pending) {
      EXPECT_GT(state.pending_answers, 0);
    }

    StateDb fresh(img, false);
    auto rebuilt =
        JoinOperator::create(5, JoinType::Inner, c.left_keys, c.right_keys, {"a", "b"}, {"c", "d"}, c.affinities).value();
    ViewRows once;
    auto out = fresh.drive([&] { return rebuilt->commit(base.all(), fresh.cursors); });
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    once.apply(out->value());
    EXPECT_EQ(joined(once.rows()), joined(view.rows()));
    EXPECT_EQ(joined(fresh.rows()), joined(state.rows()));
  }
}

TEST(JoinOperator, FollowsSqlJoins) {
  const std::string two = "SELECT l.a, l.b, r.c, r.d FROM l JOIN r ON l.a = r.c";
  const std::vector<Case> cases = {
      {"untyped keys",
       "CREATE TABLE l(id INTEGER PRIMARY KEY, a, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c, d)",
       {0},
       {0},
       {},
       two,
       {
           // 1 joins 1.0 (in one batch and against the store), not '1'; NULL joins nothing.
           {{'l', 'i', 1, {i(1), t("x")}}, {'r', 'i', 1, {r(1.0), t("p")}}, {'r', 'i', 2, {t("1"), t("q")}},
            {'l', 'i', 2, {N, t("n")}}, {'r', 'i', 3, {N, t("m")}}},
           {{'l', 'i', 3, {r(1.0), t("y")}}, {'r', 'i', 4, {i(1), t("s")}}},
           // A left row inserted while its matching right row is deleted: no joined row.
           {{'l', 'i', 4, {i(2), t("z")}}, {'r', 'i', 5, {i(2), t("w")}}},
           {{'l', 'i', 5, {i(2), t("v")}}, {'r', 'd', 5, {}}},
           // Duplicates stay duplicates: two equal left rows against one right row.
           {{'l', 'i', 6, {i(3), t("d")}}, {'l', 'i', 7, {i(3), t("d")}}, {'r', 'i', 6, {i(3), t("e")}}},
           {{'l', 'd', 6, {}}, {'r', 'u', 1, {i(3), t("p")}}},
           {{'l', 'u', 7, {i(1), t("d")}}, {'r', 'i', 7, {i(3), t("e")}}, {'r', 'd', 6, {}}},
           {{'l', 'd', 1, {}}, {'l', 'd', 3, {}}, {'r', 'd', 4, {}}},
       }},
      {"INTEGER against TEXT: numeric comparison",
       "CREATE TABLE l(id INTEGER PRIMARY KEY, a INTEGER, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c TEXT, d)",
       {0},
       {0},
       {compared_as("INTEGER", "TEXT")},
       two,
       {
           {{'l', 'i', 1, {i(1), t("x")}}, {'r', 'i', 1, {t("1"), t("p")}}, {'r', 'i', 2, {t("1.0"), t("q")}},
            {'r', 'i', 3, {t("01"), t("o")}}, {'r', 'i', 4, {t("one"), t("n")}}},
           {{'l', 'i', 2, {r(1.0), t("y")}}, {'l', 'i', 3, {t("one"), t("z")}}},
           {{'r', 'd', 2, {}}, {'l', 'u', 1, {i(2), t("x")}}, {'r', 'i', 5, {i(2), t("m")}}},
       }},
      {"TEXT against untyped: no conversion",
       "CREATE TABLE l(id INTEGER PRIMARY KEY, a TEXT, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c, d)",
       {0},
       {0},
       {compared_as("TEXT", "")},
       two,
       {
           {{'l', 'i', 1, {i(1), t("x")}}, {'r', 'i', 1, {i(1), t("p")}}, {'r', 'i', 2, {r(1.0), t("q")}},
            {'r', 'i', 3, {t("1"), t("o")}}},
           {{'l', 'i', 2, {t("1.0"), t("y")}}},
       }},
      {"two keys",
       "CREATE TABLE l(id INTEGER PRIMARY KEY, a, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c, d)",
       {0, 1},
       {0, 1},
       {},
       "SELECT l.a, l.b, r.c, r.d FROM l JOIN r ON l.a = r.c AND l.b = r.d",
       {
           {{'l', 'i', 1, {i(1), i(2)}}, {'r', 'i', 1, {i(1), i(2)}}, {'r', 'i', 2, {i(1), i(3)}},
            {'l', 'i', 2, {i(1), N}}, {'r', 'i', 3, {i(1), N}}},
           {{'l', 'i', 3, {i(1), i(3)}}, {'r', 'u', 1, {i(1), r(3.0)}}},
       }},
      {"self join",
       "CREATE TABLE s(id INTEGER PRIMARY KEY, a, b)",
       {0},
       {1},
       {},
       "SELECT x.a, x.b, y.a, y.b FROM s AS x JOIN s AS y ON x.a = y.b",
       {
           {{'s', 'i', 1, {i(1), i(1)}}, {'s', 'i', 2, {i(2), i(1)}}},
           {{'s', 'i', 3, {i(1), i(2)}}, {'s', 'd', 1, {}}},
           {{'s', 'u', 2, {i(2), i(2)}}},
       }},
  };
  for (const Case& c : cases) run_case(c);
}

// Random transactions on both tables; keys of several kinds that SQL's `=` holds equal or not.
TEST(JoinOperator, RandomTransactionsFollowSql) {
  const std::vector<Value> keys{i(1), i(2), r(1.0), t("1"), N, r(2.5)};
  const std::vector<Value> payload{t("x"), t("y")};
  for (uint64_t seed : {11, 12, 13}) {
    uint64_t state = seed;
    auto next = [&](uint64_t n) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (state >> 33) % n;
    };
    std::vector<Tx> txs;
    std::map<char, std::vector<int64_t>> live;
    int64_t next_id = 1;
    for (int n = 0; n < 25; ++n) {
      Tx tx;
      for (uint64_t k = 0, ops = 1 + next(4); k < ops; ++k) {
        const char table = next(2) ? 'l' : 'r';
        auto& ids = live[table];
        const uint64_t what = ids.empty() ? 0 : next(3);
        auto row = [&] { return std::vector<Value>{keys[next(keys.size())], payload[next(payload.size())]}; };
        if (what == 0) {
          tx.push_back({table, 'i', next_id, row()});
          ids.push_back(next_id++);
        } else {
          const size_t at = next(ids.size());
          if (what == 1) {
            tx.push_back({table, 'd', ids[at], {}});
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
          } else {
            tx.push_back({table, 'u', ids[at], row()});
          }
        }
      }
      txs.push_back(std::move(tx));
    }
    run_case({"seed " + std::to_string(seed),
              "CREATE TABLE l(id INTEGER PRIMARY KEY, a, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c, d)",
              {0},
              {0},
              {},
              "SELECT l.a, l.b, r.c, r.d FROM l JOIN r ON l.a = r.c",
              txs});
  }
}

// Stored sides spread over many pages of the state table and its index.
TEST(JoinOperator, StoredSidesOverManyPages) {
  std::vector<Tx> txs;
  int64_t id = 1;
  for (int n = 0; n < 8; ++n) {
    Tx tx;
    for (int k = 0; k < 40; ++k, ++id) {
      tx.push_back({'l', 'i', id, {i(id % 13), t(std::string(30, 'a' + k % 26))}});
      tx.push_back({'r', 'i', id, {i(id % 17), t(std::string(30, 'b' + k % 20))}});
    }
    if (n > 2)
      for (int k = 0; k < 10; ++k) tx.push_back({k % 2 ? 'l' : 'r', 'd', (n - 3) * 40 + 1 + k * 3, {}});
    txs.push_back(std::move(tx));
  }
  run_case({"many pages",
            "CREATE TABLE l(id INTEGER PRIMARY KEY, a, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c, d)",
            {0},
            {0},
            {},
            "SELECT l.a, l.b, r.c, r.d FROM l JOIN r ON l.a = r.c",
            txs});
}

TEST(JoinOperator, TwoJoinsShareTheStateTable) {
  for (bool separate_cursors : {false, true}) {
    SCOPED_TRACE(separate_cursors ? "a cursor pair each" : "one cursor pair");
    StateImage img;
    StateDb state(img, false);
    DbspStateCursors other = open_dbsp_state_cursors(state.db.pager, img.table_root, img.index_root).value();
    auto a = JoinOperator::create(5, JoinType::Inner, {0}, {0}, {"a", "b"}, {"c", "d"}).value();
    auto b = JoinOperator::create(6, JoinType::Inner, {0}, {0}, {"a", "b"}, {"c", "d"}).value();
    int64_t id = 1;
    for (int n = 0; n < 10; ++n) {
      DeltaPair d;
      for (int k = 0; k < 40; ++k, ++id) {
        d.left.push(HashableRow(id, {i(id % 13), t(std::string(30, 'a' + k % 26))}), 1);
        d.right.push(HashableRow(id, {i(id % 17), t(std::string(30, 'b' + k % 20))}), 1);
      }
      auto ra = state.drive([&] { return a->commit(d, state.cursors); });
      ASSERT_TRUE(ra.has_value()) << n << " " << ra.error().to_string();
      DbspStateCursors& cb = separate_cursors ? other : state.cursors;
      auto rb = state.drive([&] { return b->commit(d, cb); });
      ASSERT_TRUE(rb.has_value()) << n << " " << rb.error().to_string();
      EXPECT_EQ(ra->value().len(), rb->value().len());
    }
  }
}

// A join below the root of a circuit: its stores fill pages, and a B-tree write that answers
// "call again" half way (a balance) must resume on the same cursors when the circuit is called
// again (fresh cursors on every call failed with "insert needs a cursor positioned by a seek").
TEST(JoinOperator, InsideACircuitAcrossResumedWrites) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "reads pending" : "reads at once");
    StateImage img;
    StateDb state(img, pending);
    DbspCircuit circuit(0, img.table_root, img.index_root);
    const DbspOperator described{DbspOperator::Merge{nullptr}};
    const int64_t l = circuit.add_node(DbspOperator{DbspOperator::Input{"l", nullptr}}, {},
                                       std::make_unique<InputOperator>("l"));
    const int64_t r = circuit.add_node(DbspOperator{DbspOperator::Input{"r", nullptr}}, {},
                                       std::make_unique<InputOperator>("r"));
    const int64_t join = circuit.add_node(
        described, {l, r}, JoinOperator::create(5, JoinType::Inner, {0}, {0}, {"a", "b"}, {"c", "d"}).value());
    const int64_t root = circuit.add_node(described, {join}, std::make_unique<MergeOperator>(6, UnionMode::all("j", "j")));
    ScratchSql sql;
    sql.exec("CREATE TABLE l(id INTEGER PRIMARY KEY, a, b); CREATE TABLE r(id INTEGER PRIMARY KEY, c, d)");
    Tables base;
    size_t joined_rows = 0;
    int64_t id = 1;
    for (int n = 0; n < 6; ++n) {
      Tx tx;
      for (int k = 0; k < 40; ++k, ++id) {
        tx.push_back({'l', 'i', id, {i(id % 7), t(std::string(40, 'a' + k % 26))}});
        tx.push_back({'r', 'i', id, {i(id % 5), t(std::string(40, 'b' + k % 20))}});
      }
      const DeltaPair d = base.apply(tx, sql);
      DeltaSet set;
      set.insert("l", d.left);
      set.insert("r", d.right);
      ExecuteState run = ExecuteState::init(set);
      auto out = state.drive([&] { return circuit.execute_node(root, state.db.pager, run, true, state.cursors); });
      ASSERT_TRUE(out.has_value()) << n << ": " << out.error().to_string();
      for (const auto& [row, w] : out->value().changes) joined_rows += static_cast<size_t>(w);
      EXPECT_EQ(joined_rows, sql.rows("SELECT * FROM l JOIN r ON l.a = r.c").size());
    }
  }
}

// A stored row found under a key's hash joins only when its key values are equal: a right row of
// key 2 filed under the hash of key 1 (as a hash collision would file it) joins nothing.
TEST(JoinOperator, HashMatchesAreConfirmedOnTheKeyValues) {
  StateImage img;
  StateDb state(img, false);
  auto op = JoinOperator::create(5, JoinType::Inner, {0}, {0}, {"a", "b"}, {"c", "d"}).value();
  const HashableRow stray(9, {i(2), t("stray")});
  const std::vector<Value> key{i(op->right_storage_id()), hash_blob(JoinOperator::key_hash({i(1)})),
                               hash_blob(stray.cached_hash())};
  std::vector<Value> row = key;
  row.push_back(Value::from_blob(JoinOperator::serialize_hashable_row(stray).value()));
  WriteRow write;
  ASSERT_TRUE(state.drive([&] { return write.write_row(state.cursors, key, row, 1); }).has_value());
  Delta right;
  right.push(HashableRow(1, {i(1), t("real")}), 1);
  ASSERT_TRUE(state.drive([&] { return op->commit(DeltaPair{Delta{}, right}, state.cursors); }).has_value());

  Delta left;
  left.push(HashableRow(1, {r(1.0), t("l")}), 1);
  EvalState st = EvalState::from_deltas(left, Delta{});
  auto out = state.drive([&] { return op->eval(st, state.cursors); });
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->value().len(), 1u);
  EXPECT_EQ(out->value().changes[0].first.debug_string(),
            HashableRow(out->value().changes[0].first.rowid(), {r(1.0), t("l"), i(1), t("real")}).debug_string());
}

TEST(JoinOperator, RefusalsRowBlobsAndDescription) {
  struct Refusal {
    JoinType type;
    std::string text;
  };
  for (const Refusal& f : std::vector<Refusal>{
           {JoinType::Left, "LEFT OUTER JOIN is not yet supported in incremental views"},
           {JoinType::Right, "RIGHT OUTER JOIN is not yet supported in incremental views"},
           {JoinType::Full, "FULL OUTER JOIN is not yet supported in incremental views"},
           {JoinType::Cross, "CROSS JOIN is not yet supported in incremental views"},
       }) {
    auto op = JoinOperator::create(1, f.type, {0}, {0}, {}, {});
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().to_string(), "Parse error: " + f.text);
  }
  auto op = JoinOperator::create(9, JoinType::Inner, {1}, {0}, {"a", "b"}, {"c"}).value();
  EXPECT_EQ(op->fmt(),
            "JoinOperator { operator_id: 9, join_type: Inner, left_key_indices: [1], right_key_indices: [0], "
            "left_columns: [\"a\", \"b\"], right_columns: [\"c\"] }");
  EXPECT_EQ(op->left_storage_id(), 9 << 16);
  EXPECT_EQ(op->right_storage_id(), (9 << 16) | 4);

  // The row blob is the record [row id, values...] and comes back with the same hash.
  const HashableRow row(-7, {N, i(3), t("a"), r(2.5)});
  const auto blob = JoinOperator::serialize_hashable_row(row).value();
  const auto record = ImmutableRecord::from_values(std::vector<Value>{i(-7), N, i(3), t("a"), r(2.5)}).value();
  EXPECT_EQ(blob, std::vector<uint8_t>(record.get_payload().begin(), record.get_payload().end()));
  const HashableRow back = JoinOperator::deserialize_hashable_row(blob).value();
  EXPECT_TRUE(back == row);
  const auto empty = ImmutableRecord::from_values(std::vector<Value>{}).value();
  EXPECT_EQ(JoinOperator::deserialize_hashable_row(empty.get_payload()).error().to_string(),
            "Internal error: HashableRow blob must contain at least rowid");
  const auto texty = ImmutableRecord::from_values(std::vector<Value>{t("1")}).value();
  EXPECT_EQ(JoinOperator::deserialize_hashable_row(texty.get_payload()).error().to_string(),
            "Internal error: First value must be rowid (integer)");

  // Keys: a NULL or a missing position matches nothing; 1.0 keys as 1.
  EXPECT_FALSE(op->join_key(HashableRow(1, {i(1)}), true).has_value());
  EXPECT_FALSE(op->join_key(HashableRow(1, {i(1), N}), true).has_value());
  EXPECT_EQ(JoinOperator::key_hash(*op->join_key(HashableRow(1, {N, r(4.0)}), true)),
            JoinOperator::key_hash(*op->join_key(HashableRow(2, {i(4)}), false)));
}

// A joined row's id tells apart the pairs of input rows that make equal joined values (a self
// join's (1, 2) and (2, 1), two equal rows of a keyless table), is the same whenever the same pair
// is joined or withdrawn, and does not change between builds: view rows stored under it must be
// found again after a reopen.
TEST(JoinOperator, JoinedRowIdsTellRowPairsApart) {
  const std::vector<Value> v{i(1), t("x"), i(1), t("x")};
  const int64_t id = JoinOperator::joined_rowid(1, 2, v);
  EXPECT_EQ(id, JoinOperator::joined_rowid(1, 2, std::vector<Value>{i(1), t("x"), i(1), t("x")}));
  EXPECT_NE(id, JoinOperator::joined_rowid(2, 1, v));
  EXPECT_NE(id, JoinOperator::joined_rowid(1, 3, v));
  EXPECT_NE(id, JoinOperator::joined_rowid(3, 2, v));
  EXPECT_NE(id, JoinOperator::joined_rowid(1, 2, std::vector<Value>{i(1), t("x"), i(1), t("y")}));
  EXPECT_EQ(id, int64_t{-9181995201325888956});

  // Through the operator: the same right row twice (two rows of equal values) against one left
  // row gives two joined rows of weight 1; withdrawing one takes exactly that one back.
  StateImage img;
  StateDb state(img, false);
  auto op = JoinOperator::create(5, JoinType::Inner, {0}, {0}, {"a", "b"}, {"c", "d"}).value();
  DeltaPair in;
  in.left.push(HashableRow(1, {i(1), t("x")}), 1);
  in.right.push(HashableRow(7, {i(1), t("x")}), 1);
  in.right.push(HashableRow(8, {i(1), t("x")}), 1);
  const Delta out = state.drive([&] { return op->commit(in, state.cursors); }).value().value();
  ASSERT_EQ(out.changes.size(), 2u);
  EXPECT_EQ(out.changes[0].second, 1);
  EXPECT_EQ(out.changes[1].second, 1);
  EXPECT_NE(out.changes[0].first.rowid(), out.changes[1].first.rowid());
  DeltaPair gone;
  gone.right.push(HashableRow(8, {i(1), t("x")}), -1);
  const Delta back = state.drive([&] { return op->commit(gone, state.cursors); }).value().value();
  ASSERT_EQ(back.changes.size(), 1u);
  EXPECT_EQ(back.changes[0].second, -1);
  EXPECT_EQ(back.changes[0].first.rowid(), JoinOperator::joined_rowid(1, 8, v));
}

}  // namespace
}  // namespace vantu::core::incremental
