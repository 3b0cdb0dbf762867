// SQL expressions prepared for evaluation over an operator's input row (`CompiledExpression`).
//
// Expressions made only of input columns, numeric and string literals, NULL and + - * / are kept
// as a small tree (`TrivialExpression`) and evaluated directly. Every other expression runs as a
// prepared statement "SELECT <expr>" of a private in-memory connection, with each input column
// rewritten into a bound parameter (?1 for the first input column, ...): the engine's own
// expression compiler and bytecode machine evaluate it, never touching the user's database.
//
// Invariants:
//   1. A compiled expression is always executed with exactly `input_count` values (a fatal
//      assertion otherwise).
//   2. Copies share the prepared statement; they are used by one thread at a time (the thread
//      driving the view's circuit).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/incremental/sql_session.hpp"
#include "engine/types/value.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::incremental {

// Arithmetic over input columns and constants.
class TrivialExpression {
 public:
  struct Column {
    size_t position;
  };
  struct Immediate {
    Value value;
  };
  struct Binary {
    std::shared_ptr<const TrivialExpression> left;
    parser::ast::Operator op;  // Add, Subtract, Multiply or Divide
    std::shared_ptr<const TrivialExpression> right;
  };
  using Node = std::variant<Column, Immediate, Binary>;

  explicit TrivialExpression(Node node) : node_(std::move(node)) {}

  // Never fails: NULL operands, a zero divisor and NaN give NULL; integer overflow is redone in
  // floating point; text and BLOB operands are read as numbers.
  Value evaluate(std::span<const Value> values) const;

  const Node& node() const { return node_; }
  // Column(0), Immediate(Integer(1)), Binary(Column(0) Add Immediate(...)).
  std::string debug_string() const;

 private:
  Node node_;
};

// The static type of a trivial expression, where it is known.
enum class TrivialType : uint8_t { Integer, Float, Text, Null };

class CompiledExpression {
 public:
  // The expression over input columns named `input_names` (position order). A trivial expression
  // becomes a tree; any other is prepared on `session` (the engine's error when it does not compile,
  // e.g. a name that is no input column).
  static Result<CompiledExpression> compile(const parser::ast::Expr& expr, std::span<const std::string> input_names,
                                            const std::shared_ptr<SqlSession>& session);
  // The value of the expression over one input row.
  Result<Value> execute(std::span<const Value> values) const;

  static std::optional<TrivialExpression> try_get_trivial_expr(const parser::ast::Expr& expr,
                                                               std::span<const std::string> input_names);
  static std::optional<TrivialType> get_trivial_type(const TrivialExpression& expr);

  bool is_trivial() const { return std::holds_alternative<TrivialExpression>(executor_); }
  size_t input_count() const { return input_count_; }
  // CompiledExpression { input_count: 2, executor: Trivial(...) } or ... Compiled(SELECT ...).
  std::string debug_string() const;

 private:
  struct Prepared {
    std::shared_ptr<SqlSession> session;
    std::shared_ptr<SqlStatement> stmt;
    std::string sql;
  };
  CompiledExpression(std::variant<TrivialExpression, Prepared> executor, size_t input_count)
      : executor_(std::move(executor)), input_count_(input_count) {}

  std::variant<TrivialExpression, Prepared> executor_;
  size_t input_count_;
};

// A copy of `expr` in which every identifier naming an input column (byte for byte, the first
// match) becomes a register reference to that column's position, at any depth outside subqueries.
parser::ast::Expr transform_expr_for_dbsp(const parser::ast::Expr& expr, std::span<const std::string> input_names);

}  // namespace vantu::core::incremental
