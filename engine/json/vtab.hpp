// json_each and json_tree: the rows of a JSON value, one per element. json_each walks one level
// (the members or elements of the value at the root path, or that value alone when it is a scalar);
// json_tree walks the whole subtree depth first, each container before its children.
//
// Columns: key, value, type, atom, id, parent, fullkey, path, and the hidden arguments json, root.
// Row ids count every step of the walk, so closing a container consumes one id without a row.
//
// Invariants:
//   1. The walk keeps an explicit stack of open containers on the heap; no nesting depth recurses.
//   2. Keys, values and atoms are decoded: escapes in member names and strings are resolved, and an
//      integer beyond 64 bits reads as a real.
//   3. A fullkey member step is .name for a plain identifier (a letter, then letters and digits) and
//      ."name" with the name as a JSON string otherwise, so every fullkey is a valid path.
// A cursor is owned by one running statement; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/json/jsonb.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::json {

// One constraint the planner offers: column index, whether it is an equality, whether usable.
struct JsonConstraint {
  int column = 0;
  bool is_eq = false;
  bool usable = false;
};

struct JsonIndexInfo {
  // Per offered constraint: the 1-based argument it becomes, and whether it needs no re-check.
  struct Use { int argv_index = 0; bool omit = false; };
  std::vector<std::optional<Use>> uses;
  double estimated_cost = 0;
  int64_t estimated_rows = 25;
  int idx_num = -1;
  bool order_by_consumed = false;
};

class JsonVirtualTable {
 public:
  static constexpr int kColumnJson = 8;
  static constexpr int kColumnRoot = 9;

  explicit JsonVirtualTable(bool recursive) : recursive_(recursive) {}
  bool recursive() const { return recursive_; }
  // "json_each" or "json_tree".
  const char* name() const { return recursive_ ? "json_tree" : "json_each"; }
  // The column declaration.
  static const char* sql();
  // The plan: the json and root equality constraints become arguments 1 and 2. Offered but unusable
  // constraints on them refuse the plan ("Constraint Violation").
  Result<JsonIndexInfo> best_index(std::span<const JsonConstraint> constraints) const;

 private:
  bool recursive_;
};

class JsonEachCursor {
 public:
  explicit JsonEachCursor(bool recursive) : recursive_(recursive) {}

  // Starts the walk over args (the JSON value, then the optional root path); true when there is a row.
  Result<bool> filter(std::span<const ValueRef> args);
  // Moves to the next row; true when there is one.
  Result<bool> next();
  int64_t rowid() const { return counter_; }
  Result<Value> column(int idx) const;

 private:
  enum class IterKind : uint8_t { Array, Object, Scalar };
  struct TraversalState {
    int64_t parent_id = 0;
    int64_t last_id = 0;
    IterKind kind = IterKind::Scalar;
    size_t pos = 0;  // next child (containers) or the scalar's offset
    size_t end = 0;
    int64_t index = 0;
    size_t path_len = 0;
  };
  using Key = std::variant<std::monostate, int64_t, std::string>;

  void push_state(IterKind kind, size_t pos, size_t end, size_t path_len);
  void path_push(std::string_view s);
  void path_pop();
  size_t before_last_element() const;
  Result<Value> atom() const;

  bool recursive_;
  Jsonb value_;
  std::string path_;
  std::vector<size_t> element_lengths_;
  Key current_key_;
  std::vector<TraversalState> stack_;
  int64_t counter_ = 0;
  // The current row.
  std::optional<int64_t> row_parent_;
  size_t row_start_ = 0, row_end_ = 0;
  std::string row_fullkey_, row_path_;
  Key row_key_;
};

}  // namespace vantu::core::json
