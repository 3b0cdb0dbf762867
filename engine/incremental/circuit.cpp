// DbspCircuit: building the graph and the resumable walk of execute_node (circuit.hpp).
#include "engine/incremental/circuit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/assert.hpp"
#include "engine/incremental/persistence.hpp"

namespace vantu::core::incremental {

namespace {

const char* operator_text(parser::ast::Operator op) {
  using O = parser::ast::Operator;
  switch (op) {
    case O::Add: return "Add";
    case O::Subtract: return "Subtract";
    case O::Multiply: return "Multiply";
    case O::Divide: return "Divide";
    case O::Equals: return "Equals";
    case O::NotEquals: return "NotEquals";
    case O::Greater: return "Greater";
    case O::GreaterEquals: return "GreaterEquals";
    case O::Less: return "Less";
    case O::LessEquals: return "LessEquals";
    case O::And: return "And";
    case O::Or: return "Or";
    default: return "Operator";
  }
}

std::string exprs_text(const std::vector<DbspExpr>& exprs) {
  std::vector<std::string> parts;
  for (const auto& e : exprs) parts.push_back(e.debug_string());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::string DbspExpr::debug_string() const {
  if (const auto* c = std::get_if<Column>(&node_)) return fmt::format("Column(\"{}\")", c->name);
  if (const auto* l = std::get_if<Literal>(&node_)) return fmt::format("Literal({})", l->value.debug_string());
  const auto& b = std::get<BinaryExpr>(node_);
  return fmt::format("BinaryExpr {{ left: {}, op: {}, right: {} }}", b.left->debug_string(), operator_text(b.op),
                     b.right->debug_string());
}

std::string DbspOperator::debug_string() const {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Filter>) return fmt::format("Filter {{ predicate: {} }}", o.predicate.debug_string());
        if constexpr (std::is_same_v<O, Projection>) return fmt::format("Projection {{ exprs: {} }}", exprs_text(o.exprs));
        if constexpr (std::is_same_v<O, Aggregate>)
          return fmt::format("Aggregate {{ group_exprs: {}, aggr_exprs: [..] }}", exprs_text(o.group_exprs));
        if constexpr (std::is_same_v<O, Join>) {
          std::vector<std::string> on;
          for (const auto& [l, r] : o.on_exprs) on.push_back(fmt::format("({}, {})", l.debug_string(), r.debug_string()));
          return fmt::format("Join {{ join_type: {}, on_exprs: [{}] }}", int(o.join_type), fmt::join(on, ", "));
        }
        if constexpr (std::is_same_v<O, Input>) return fmt::format("Input {{ name: \"{}\" }}", o.name);
        if constexpr (std::is_same_v<O, Merge>) return "Merge";
        if constexpr (std::is_same_v<O, Distinct>) return "Distinct";
        return "";
      },
      op);
}

std::string DbspNode::debug_string() const {
  return fmt::format("DbspNode {{ id: {}, operator: {}, inputs: [{}], has_executable: true }}", id,
                     operator_.debug_string(), fmt::join(inputs, ", "));
}

int64_t DbspCircuit::add_node(DbspOperator op, std::vector<int64_t> inputs, std::unique_ptr<IncrementalOperator> executable) {
  const int64_t id = next_id_++;
  nodes_.emplace(id, DbspNode{id, std::move(op), std::move(inputs), std::move(executable)});
  return id;
}

DbspNode* DbspCircuit::node(int64_t id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

void DbspCircuit::set_tracker(const TrackerHandle& tracker) {
  for (auto& [id, n] : nodes_) n.executable->set_tracker(tracker);
}

Result<IOResult<Delta>> DbspCircuit::execute_node(int64_t node_id, const std::shared_ptr<storage::pager::Pager>& pager,
                                                  ExecuteState& state, bool commit, DbspStateCursors& cursors) {
  return execute_node(node_id, PagerTrees(pager), state, commit, cursors);
}

Result<IOResult<Delta>> DbspCircuit::execute_node(int64_t node_id, const ViewTrees& trees, ExecuteState& state,
                                                  bool commit, DbspStateCursors& cursors) {
  for (;;) {
    if (state.is<ExecuteState::Uninitialized>()) {
      VANTU_ASSERT(false, "Trying to execute an uninitialized ExecuteState state machine");
    }
    if (state.is<ExecuteState::Init>()) {
      DbspNode* n = node(node_id);
      if (!n) return std::unexpected(NerthError::ParseError("Node not found"));
      DeltaSet input_data = std::move(state.as<ExecuteState::Init>().input_data);
      if (const auto* in = std::get_if<DbspOperator::Input>(&n->operator_.op)) {
        auto it = input_data.deltas.find(in->name);
        Delta delta = it == input_data.deltas.end() ? Delta{} : std::move(it->second);
        state.variant() = ExecuteState::ProcessingNode{std::make_unique<EvalState>(EvalState::from_delta(std::move(delta)))};
      } else {
        ExecuteState::ProcessingInputs p;
        for (int64_t input : n->inputs)
          p.input_states.push_back({.node_id = input,
                                   .state = std::make_unique<ExecuteState>(ExecuteState::init(input_data)),
                                   .cursors = nullptr});
        state.variant() = std::move(p);
      }
      continue;
    }
    if (state.is<ExecuteState::ProcessingInputs>()) {
      auto& p = state.as<ExecuteState::ProcessingInputs>();
      if (p.current_index < p.input_states.size()) {
        auto& input = p.input_states[p.current_index];
        if (!input.cursors)
          input.cursors = std::make_unique<DbspStateCursors>(
              TRY(open_dbsp_state_cursors(trees, internal_state_root_, internal_state_index_root_)));
        Delta out = TRY_IO(execute_node(input.node_id, trees, *input.state, commit, *input.cursors));
        input.cursors.reset();
        p.input_deltas.push_back(std::move(out));
        ++p.current_index;
        continue;
      }
      Delta left = p.input_deltas.size() > 0 ? p.input_deltas[0] : Delta{};
      Delta right = p.input_deltas.size() > 1 ? p.input_deltas[1] : Delta{};
      state.variant() = ExecuteState::ProcessingNode{
          std::make_unique<EvalState>(EvalState::from_deltas(std::move(left), std::move(right)))};
      continue;
    }
    auto& pn = state.as<ExecuteState::ProcessingNode>();
    DbspNode* n = node(node_id);
    if (!n) return std::unexpected(NerthError::ParseError("Node not found"));
    if (!commit) return n->executable->eval(*pn.eval_state, cursors);
    VANTU_ASSERT(pn.eval_state->is<EvalState::Init>(), "commit can only be called when eval_state is in Init state");
    Delta out = TRY_IO(n->executable->commit(pn.eval_state->as<EvalState::Init>().deltas, cursors));
    pn.eval_state->set_done();
    return IOResult<Delta>::Done(std::move(out));
  }
}

}  // namespace vantu::core::incremental
