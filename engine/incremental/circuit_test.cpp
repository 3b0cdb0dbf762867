// The circuit's walk: building nodes, feeding base-table changes to input nodes, the order and
// pairing of inputs, resumption after pending I/O (stub operators that pend, and an operator
// writing its state through a real pager whose every read is held pending).
#include "engine/incremental/circuit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/incremental/filter_operator.hpp"
#include "engine/incremental/input_operator.hpp"
#include "engine/incremental/merge_operator.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::incremental {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::testing::MemoryDb;

std::string text_of(const Delta& d) {
  std::string out;
  for (const auto& [row, w] : d.changes) {
    out += std::to_string(row.rowid()) + "(";
    for (size_t i = 0; i < row.values().size(); ++i) {
      const Value& v = row.values()[i];
      out += (i ? "," : "") + (v.is_integer() ? std::to_string(v.as_integer()) : std::string("?"));
    }
    out += ")" + std::string(w > 0 ? "+" : "") + std::to_string(w) + " ";
  }
  return out;
}

Delta rows(std::initializer_list<std::pair<int64_t, int64_t>> list, int64_t weight = 1) {
  Delta d;
  for (auto [rowid, x] : list) d.push(HashableRow(rowid, {Value::integer(x)}), weight);
  return d;
}

DbspOperator input_op(const std::string& name) { return DbspOperator{DbspOperator::Input{name, nullptr}}; }
DbspOperator merge_op() { return DbspOperator{DbspOperator::Merge{nullptr}}; }

// A binary operator that records the pair it is given, answers pending I/O `pend` times before
// each evaluation and each commit, then outputs left followed by right.
class Recorder final : public IncrementalOperator {
 public:
  explicit Recorder(int pend) : pend_(pend) {}
  std::string fmt() const override { return "Recorder"; }
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors&) override {
    ++eval_calls;
    EXPECT_TRUE(state.is<EvalState::Init>());
    if (left_pending_ < pend_) {
      ++left_pending_;
      return IOCompletions::Single(Completion());
    }
    left_pending_ = 0;
    DeltaPair pair = std::move(state.as<EvalState::Init>().deltas);
    state.set_done();
    return IOResult<Delta>::Done(record(std::move(pair)));
  }
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors&) override {
    ++commit_calls;
    commit_inputs.push_back(text_of(deltas.left) + "| " + text_of(deltas.right));
    if (left_pending_ < pend_) {
      ++left_pending_;
      return IOCompletions::Single(Completion());
    }
    left_pending_ = 0;
    return IOResult<Delta>::Done(record(std::move(deltas)));
  }
  void set_tracker(TrackerHandle) override {}

  int eval_calls = 0;
  int commit_calls = 0;
  std::string seen;
  std::vector<std::string> commit_inputs;

 private:
  Delta record(DeltaPair pair) {
    seen = text_of(pair.left) + "| " + text_of(pair.right);
    Delta out = std::move(pair.left);
    out.extend(pair.right);
    return out;
  }
  int pend_;
  int left_pending_ = 0;
};

// An input operator that counts its evaluations.
class CountingInput final : public IncrementalOperator {
 public:
  explicit CountingInput(std::string name) : inner_(std::move(name)) {}
  std::string fmt() const override { return inner_.fmt(); }
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& c) override {
    ++calls;
    return inner_.eval(state, c);
  }
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& c) override {
    ++calls;
    return inner_.commit(std::move(deltas), c);
  }
  void set_tracker(TrackerHandle) override {}
  int calls = 0;

 private:
  InputOperator inner_;
};

// A database made by libsqlite3 holding view v's state table, and a pager over it (every read held
// pending when `hold`).
struct StateDb {
  peer::TempDir dir;
  int64_t table_root = 0;
  int64_t index_root = 0;
  std::unique_ptr<MemoryDb> db;

  explicit StateDb(bool hold = false, size_t cache_pages = 64) {
    const std::string path = dir.path() + "/c.db";
    {
      peer::Db lite(path, false);
      lite.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE");
      lite.exec(dbsp_state_table_sql("v"));
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) {
        if (r[0].bytes == dbsp_state_table_name("v")) table_root = r[1].i;
        else index_root = r[1].i;
      }
    }
    db = std::make_unique<MemoryDb>(peer::read_file(path), cache_pages, hold);
  }
};

template <class F>
auto drive(F&& f, int* pending) -> decltype(f()) {
  for (int guard = 0; guard < 1000; ++guard) {
    auto r = f();
    if (!r || r->is_done()) return r;
    ++*pending;
  }
  ADD_FAILURE() << "no end";
  return f();
}

TEST(DbspCircuit, NodesAndDeltaSets) {
  StateDb sdb;
  DbspCircuit circuit(0, sdb.table_root, sdb.index_root);
  EXPECT_EQ(circuit.next_id(), 1);
  EXPECT_FALSE(circuit.root().has_value());
  EXPECT_TRUE(circuit.nodes().empty());
  EXPECT_EQ(circuit.add_node(input_op("t"), {}, std::make_unique<InputOperator>("t")), 1);
  EXPECT_EQ(circuit.next_id(), 2);
  EXPECT_EQ(circuit.add_node(merge_op(), {1, 1}, std::make_unique<MergeOperator>(2, UnionMode::all("t", "t"))), 2);
  EXPECT_EQ(circuit.node(2)->debug_string(), "DbspNode { id: 2, operator: Merge, inputs: [1, 1], has_executable: true }");
  EXPECT_EQ(DbspOperator{DbspOperator::Filter{DbspExpr::binary(DbspExpr::column("x"), parser::ast::Operator::Greater,
                                                               DbspExpr::literal(Value::integer(2)))}}
                .debug_string(),
            "Filter { predicate: BinaryExpr { left: Column(\"x\"), op: Greater, right: Literal(" +
                Value::integer(2).debug_string() + ") } }");

  DeltaSet set;
  set.insert("t", rows({{1, 10}}));
  set.insert("t", rows({{2, 20}}));
  EXPECT_EQ(text_of(set.deltas.at("t")), "2(20)+1 ");

  // Unknown nodes fail; an input without changes gives an empty delta.
  DbspStateCursors none;
  ExecuteState missing = ExecuteState::init({});
  auto r = circuit.execute_node(9, sdb.db->pager, missing, false, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: Node not found");
  ExecuteState empty = ExecuteState::init(DeltaSet{});
  auto e = circuit.execute_node(1, sdb.db->pager, empty, false, none);
  ASSERT_TRUE(e && e->is_done());
  EXPECT_TRUE(e->value().is_empty());
}

// Input(t) -> Filter(x > 2), and a union of t with itself: each input node receives its table's
// changes, both inputs of t included; other tables' changes are not read.
TEST(DbspCircuit, InputsReceiveTheirTablesChanges) {
  StateDb sdb;
  DbspCircuit circuit(0, sdb.table_root, sdb.index_root);
  const int64_t a = circuit.add_node(input_op("t"), {}, std::make_unique<InputOperator>("t"));
  const int64_t f = circuit.add_node(DbspOperator{DbspOperator::Filter{DbspExpr::column("x")}}, {a},
                                     std::make_unique<FilterOperator>(FilterPredicate::compare_value(
                                         FilterPredicate::Kind::GreaterThan, 0, Value::integer(2))));
  const int64_t b = circuit.add_node(input_op("t"), {}, std::make_unique<InputOperator>("t"));
  auto rec = std::make_unique<Recorder>(0);
  Recorder* recorder = rec.get();
  const int64_t root = circuit.add_node(merge_op(), {f, b}, std::move(rec));
  circuit.set_root(root);
  DeltaSet set;
  set.insert("t", rows({{1, 1}, {2, 5}}));
  set.insert("u", rows({{9, 9}}));
  DbspStateCursors none;
  ExecuteState state = ExecuteState::init(set);
  auto out = circuit.execute_node(root, sdb.db->pager, state, false, none);
  ASSERT_TRUE(out && out->is_done());
  // The first input's delta is the left one, the second's the right one.
  EXPECT_EQ(recorder->seen, "2(5)+1 | 1(1)+1 2(5)+1 ");
  EXPECT_EQ(text_of(out->value()), "2(5)+1 1(1)+1 2(5)+1 ");
}

// Pending I/O at the root and inside an input: finished inputs never run again, a pending commit
// is repeated with the same deltas, and a finished commit leaves the node's evaluation Done.
TEST(DbspCircuit, ResumesAfterPendingIO) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "eval");
    StateDb sdb;
    DbspCircuit circuit(0, sdb.table_root, sdb.index_root);
    auto first = std::make_unique<CountingInput>("t");
    auto second = std::make_unique<CountingInput>("u");
    CountingInput* first_in = first.get();
    CountingInput* second_in = second.get();
    const int64_t a = circuit.add_node(input_op("t"), {}, std::move(first));
    const int64_t b = circuit.add_node(input_op("u"), {}, std::move(second));
    auto inner = std::make_unique<Recorder>(2);  // pends inside the root's second input
    Recorder* inner_rec = inner.get();
    const int64_t mid = circuit.add_node(merge_op(), {b, b}, std::move(inner));
    auto top = std::make_unique<Recorder>(3);
    Recorder* top_rec = top.get();
    const int64_t root = circuit.add_node(merge_op(), {a, mid}, std::move(top));
    DeltaSet set;
    set.insert("t", rows({{1, 1}}));
    set.insert("u", rows({{7, 7}}, -1));
    DbspStateCursors none;
    ExecuteState state = ExecuteState::init(set);
    int pending = 0;
    auto out = drive([&] { return circuit.execute_node(root, sdb.db->pager, state, commit, none); }, &pending);
    ASSERT_TRUE(out && out->is_done());
    EXPECT_EQ(pending, 5);
    EXPECT_EQ(first_in->calls, 1);
    EXPECT_EQ(second_in->calls, 2);  // once per input slot of the middle node
    EXPECT_EQ(text_of(out->value()), "1(1)+1 7(7)-1 7(7)-1 ");
    if (commit) {
      EXPECT_EQ(top_rec->commit_calls, 4);
      EXPECT_EQ(inner_rec->commit_calls, 3);
      for (const auto& in : top_rec->commit_inputs) EXPECT_EQ(in, "1(1)+1 | 7(7)-1 7(7)-1 ");
      EXPECT_TRUE(state.as<ExecuteState::ProcessingNode>().eval_state->is<EvalState::Done>());
      EXPECT_EQ(top_rec->eval_calls, 0);
    } else {
      EXPECT_EQ(top_rec->eval_calls, 4);
      EXPECT_EQ(top_rec->commit_calls, 0);
    }
  }
}

// An operator writing one state row per change through the cursors the circuit opens for it.
class StateWriter final : public IncrementalOperator {
 public:
  std::string fmt() const override { return "StateWriter"; }
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors&) override {
    return IOResult<Delta>::Done(take_unary_input(state, "StateWriter"));
  }
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override {
    ++calls;
    while (next_ < deltas.left.changes.size()) {
      const auto& [row, w] = deltas.left.changes[next_];
      const uint8_t element = uint8_t(row.rowid());
      std::vector<Value> key{Value::integer(dbsp_storage_id(1, 0)), Value::from_blob(std::vector<uint8_t>{'z'}),
                             Value::from_blob(std::vector<uint8_t>{element})};
      std::vector<Value> record = key;
      record.push_back(Value::from_blob(std::vector<uint8_t>{'v'}));
      TRY_IO(write_.write_row(cursors, key, record, w));
      write_ = WriteRow();
      ++next_;
    }
    next_ = 0;
    return IOResult<Delta>::Done(std::move(deltas.left));
  }
  void set_tracker(TrackerHandle) override {}
  int calls = 0;

 private:
  size_t next_ = 0;
  WriteRow write_;
};

TEST(DbspCircuit, CommitWritesStateThroughFreshCursorsUnderPendingIO) {
  StateDb sdb(true, 8);
  MemoryDb& db = *sdb.db;
  ASSERT_TRUE(db.pager);
  const int64_t table_root = sdb.table_root, index_root = sdb.index_root;
  DbspCircuit circuit(0, table_root, index_root);
  const int64_t in = circuit.add_node(input_op("t"), {}, std::make_unique<InputOperator>("t"));
  auto writer = std::make_unique<StateWriter>();
  StateWriter* w = writer.get();
  const int64_t mid = circuit.add_node(DbspOperator{DbspOperator::Distinct{nullptr}}, {in}, std::move(writer));
  const int64_t root = circuit.add_node(merge_op(), {mid}, std::make_unique<MergeOperator>(3, UnionMode::distinct()));
  Delta changes;
  for (int64_t i = 1; i <= 60; ++i) changes.push(HashableRow(i, {Value::integer(i)}), i % 3 == 0 ? -1 : 1 + i % 2);
  DeltaSet set;
  set.insert("t", changes);
  ExecuteState state = ExecuteState::init(set);
  auto root_cursors = open_dbsp_state_cursors(db.pager, table_root, index_root);
  ASSERT_TRUE(root_cursors);
  int pending = 0;
  Result<IOResult<Delta>> out = IOResult<Delta>::Done(Delta{});
  for (;;) {
    out = circuit.execute_node(root, db.pager, state, true, *root_cursors);
    if (!out || out->is_done()) break;
    ++pending;
    while (!out->io().completion.finished()) ASSERT_TRUE(db.io->step());
  }
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_GT(pending, 0);
  EXPECT_EQ(w->calls, pending + 1);
  EXPECT_EQ(out->value().len(), 60u);
  ASSERT_TRUE(db.pager->flush_dirty_pages_blocking());
  auto image = db.file_image();
  ASSERT_TRUE(image);
  const std::string written = sdb.dir.path() + "/w.db";
  peer::write_file(written, *image);
  peer::Db lite(written);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  // Withdrawals of absent keys leave nothing: 40 rows, weights 1 and 2 alternating.
  EXPECT_EQ(lite.scalar_text("SELECT count(*) || ':' || sum(weight) FROM " + dbsp_state_table_name("v")), "40:60");
}

}  // namespace
}  // namespace vantu::core::incremental
