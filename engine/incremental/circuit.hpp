// The executable form of one materialized view: a graph of nodes, each wrapping one incremental
// operator (`DbspCircuit`, `DbspNode`), the descriptive form of what each node computes
// (`DbspOperator`, `DbspExpr`), the base-table changes fed into a run (`DeltaSet`), and the
// resumable walk that pushes them from the input nodes up to a node (`execute_node`).
//
// execute_node, per node (the state of a node's inputs lives inside its own state, so the root's
// state mirrors the part of the circuit below it):
//
//   Init{changes} --input node--------------------------------------------> ProcessingNode{Init}
//        \--other node--> ProcessingInputs{inputs each Init{changes}} --all done--> ProcessingNode
//   ProcessingNode: eval (commit flag clear) or commit (flag set) of the node's operator -> done
//
// Invariants:
//   1. A node's first input subtree runs to completion before its second starts; its operator runs
//      only after every input produced its delta. Pending I/O returns with the state where it is,
//      and the next call continues there: finished inputs are not run again.
//   2. A commit that answered pending I/O is repeated with the same input deltas; a finished commit
//      leaves the node's evaluation state Done.
//   3. Each input call gets fresh state cursors; only the node's own operator uses the cursors the
//      caller passes in.
//   4. Node ids are handed out from 1 and only grow.
// Owned by its view and reached only under the view's lock; no locking of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/incremental/operator.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::logical {
struct LogicalSchema;
enum class JoinType : uint8_t;
}  // namespace vantu::core::logical

namespace vantu::core::incremental {

struct AggregateFunction;

// The descriptive expression form of a node: a column name, a literal, or a binary expression.
class DbspExpr {
 public:
  struct Column {
    std::string name;
  };
  struct Literal {
    Value value;
  };
  struct BinaryExpr {
    std::shared_ptr<const DbspExpr> left;
    parser::ast::Operator op;
    std::shared_ptr<const DbspExpr> right;
  };
  using Node = std::variant<Column, Literal, BinaryExpr>;

  explicit DbspExpr(Node node) : node_(std::move(node)) {}
  static DbspExpr column(std::string name) { return DbspExpr(Column{std::move(name)}); }
  static DbspExpr literal(Value v) { return DbspExpr(Literal{std::move(v)}); }
  static DbspExpr binary(DbspExpr l, parser::ast::Operator op, DbspExpr r) {
    return DbspExpr(BinaryExpr{std::make_shared<const DbspExpr>(std::move(l)), op,
                               std::make_shared<const DbspExpr>(std::move(r))});
  }

  const Node& node() const { return node_; }
  std::string debug_string() const;

 private:
  Node node_;
};

using SchemaHandle = std::shared_ptr<const logical::LogicalSchema>;

// What a node computes. Informative (debug output), except that execution recognises Input nodes.
struct DbspOperator {
  struct Filter {
    DbspExpr predicate;
  };
  struct Projection {
    std::vector<DbspExpr> exprs;
    SchemaHandle schema;
  };
  struct Aggregate {
    std::vector<DbspExpr> group_exprs;
    // Built where AggregateFunction is complete.
    std::shared_ptr<const std::vector<AggregateFunction>> aggr_exprs;
    SchemaHandle schema;
  };
  struct Join {
    logical::JoinType join_type;
    std::vector<std::pair<DbspExpr, DbspExpr>> on_exprs;
    SchemaHandle schema;
  };
  struct Input {
    std::string name;
    SchemaHandle schema;
  };
  struct Merge {
    SchemaHandle schema;
  };
  struct Distinct {
    SchemaHandle schema;
  };
  std::variant<Filter, Projection, Aggregate, Join, Input, Merge, Distinct> op;

  // Filter { predicate: ... }, Input { name: "t" }, ...
  std::string debug_string() const;
};

// The base-table changes of one run: one delta per table name.
struct DeltaSet {
  std::map<std::string, Delta> deltas;

  // Stores `delta` under `table`, replacing any delta stored for it.
  void insert(std::string table, Delta delta) { deltas.insert_or_assign(std::move(table), std::move(delta)); }
  bool is_empty() const { return deltas.empty(); }
};

// The resumable state of one node's execution.
class ExecuteState {
 public:
  struct Uninitialized {};
  struct Init {
    DeltaSet input_data;
  };
  struct InputState {
    int64_t node_id;
    std::unique_ptr<ExecuteState> state;
    // The input's cursor pair, kept while its run waits for I/O: a B-tree write under way (a
    // balance, a positioned insert) lives in its cursor and resumes only on that cursor.
    std::unique_ptr<DbspStateCursors> cursors;
  };
  struct ProcessingInputs {
    std::vector<InputState> input_states;
    size_t current_index = 0;
    std::vector<Delta> input_deltas;
  };
  struct ProcessingNode {
    std::unique_ptr<EvalState> eval_state;
  };
  using Variant = std::variant<Uninitialized, Init, ProcessingInputs, ProcessingNode>;

  ExecuteState() = default;
  ExecuteState(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  // Built in place, without a variant to move from.
  template <class T, class... Args>
  explicit ExecuteState(std::in_place_type_t<T> t, Args&&... args) : v_(t, std::forward<Args>(args)...) {}
  static ExecuteState init(DeltaSet changes) { return ExecuteState(std::in_place_type<Init>, std::move(changes)); }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  V& as() {
    return std::get<V>(v_);
  }
  Variant& variant() { return v_; }

 private:
  Variant v_;
};

struct DbspNode {
  int64_t id;
  DbspOperator operator_;
  std::vector<int64_t> inputs;  // left before right
  std::unique_ptr<IncrementalOperator> executable;

  // DbspNode { id: 1, operator: ..., inputs: [..], has_executable: true }
  std::string debug_string() const;
};

// The progress of writing one row of the view's B-tree (its transitions belong to the view's commit).
struct WriteRowView {
  struct GetRecord {};
  struct Delete {};
  struct Insert {
    int64_t final_weight;
  };
  struct Done {};
  using State = std::variant<GetRecord, Delete, Insert, Done>;
  State state;
};

// The circuit's commit progress (its transitions belong to the view's commit).
struct CommitState {
  struct Init {};
  struct CommitOperators {
    std::unique_ptr<ExecuteState> execute_state;
    DbspStateCursors state_cursors;
  };
  struct UpdateView {
    Delta delta;
    size_t current_index = 0;
    WriteRowView write_row_state;
    std::unique_ptr<storage::btree::CursorTrait> view_cursor;
    // Insert: the cursor is positioned and the record built; a resumed insert reuses both.
    bool positioned = false;
    std::optional<ImmutableRecord> record;
    // The changes from current_index up to run_end share one row id and are written as one; the
    // row written takes the values of the change at values_index.
    size_t run_end = 0;
    size_t values_index = 0;
  };
  std::variant<Init, CommitOperators, UpdateView> state;
};

class DbspCircuit {
 public:
  DbspCircuit(int64_t main_data_root, int64_t internal_state_root, int64_t internal_state_index_root)
      : main_data_root_(main_data_root),
        internal_state_root_(internal_state_root),
        internal_state_index_root_(internal_state_index_root) {}

  // Adds a node with the id next_id (then incremented); returns the id.
  int64_t add_node(DbspOperator op, std::vector<int64_t> inputs, std::unique_ptr<IncrementalOperator> executable);

  // One step of the walk for `node_id` (see the diagram above). `state` starts as Init with the
  // base-table changes; after pending I/O call again with the same state. `cursors` are the state
  // cursors of the node's own operator; the inputs' cursors are opened over `trees` (the second
  // form: over the pager's B-trees). ParseError "Node not found" for an unknown node.
  Result<IOResult<Delta>> execute_node(int64_t node_id, const ViewTrees& trees, ExecuteState& state, bool commit,
                                       DbspStateCursors& cursors);
  Result<IOResult<Delta>> execute_node(int64_t node_id, const std::shared_ptr<storage::pager::Pager>& pager,
                                       ExecuteState& state, bool commit, DbspStateCursors& cursors);

  const std::map<int64_t, DbspNode>& nodes() const { return nodes_; }
  DbspNode* node(int64_t id);
  int64_t next_id() const { return next_id_; }
  std::optional<int64_t> root() const { return root_; }
  void set_root(int64_t id) { root_ = id; }
  const SchemaHandle& output_schema() const { return output_schema_; }
  void set_output_schema(SchemaHandle schema) { output_schema_ = std::move(schema); }
  CommitState& commit_state() { return commit_state_; }
  int64_t main_data_root() const { return main_data_root_; }
  int64_t internal_state_root() const { return internal_state_root_; }
  int64_t internal_state_index_root() const { return internal_state_index_root_; }

  // Hands every operator the tracker.
  void set_tracker(const TrackerHandle& tracker);

 private:
  std::map<int64_t, DbspNode> nodes_;
  int64_t next_id_ = 1;
  std::optional<int64_t> root_;
  SchemaHandle output_schema_;
  CommitState commit_state_;
  int64_t main_data_root_;
  int64_t internal_state_root_;
  int64_t internal_state_index_root_;
};

}  // namespace vantu::core::incremental
