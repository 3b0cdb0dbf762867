// Access operations of a joined table: how the loop over one table gets its rows (a scan, a rowid
// or index seek, an IN-list seek, the probe side of a hash join, a multi-index OR/AND scan or an
// index-method query), with the seek definitions the loop emitters turn into seek instructions.
//
// Invariants:
//   1. Every sum type is a struct holding a std::variant `node` whose alternatives are the nested
//      structs named after the variants, in declaration order.
//   2. Copies are deep; shared Index handles are shared by the copy.
// Plain values owned by the plan of one compilation; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/schema/index.hpp"
#include "engine/translate/plan/bitset.hpp"
#include "engine/types/compare.hpp"
#include "engine/vdbe/affinity.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::plan {

using parser::ast::Expr;
using parser::ast::NullsOrder;
using parser::ast::SortOrder;
using IndexRef = std::shared_ptr<const schema::Index>;

#define VANTU_PLAN_SUM                                     \
  template <class A>                                       \
  bool is() const {                                        \
    return std::holds_alternative<A>(node);                \
  }                                                        \
  template <class A>                                       \
  const A* get_if() const {                                \
    return std::get_if<A>(&node);                          \
  }                                                        \
  template <class A>                                       \
  A* get_if() {                                            \
    return std::get_if<A>(&node);                          \
  }

// Which operand of a binary WHERE term.
enum class BinaryExprSide : uint8_t { Lhs, Rhs };

// One equality-constrained key column of a seek prefix. The optimizer fills it; the plan reads
// only its affinity.
struct SeekRangeConstraint {
  SortOrder sort_order = SortOrder::Asc;
  std::optional<std::pair<size_t, BinaryExprSide>> eq;  // (WHERE-term position, side of the key)
  std::optional<Expr> lower_bound;
  std::optional<Expr> upper_bound;
  std::optional<Affinity> affinity;
};

enum class IterationDirection : uint8_t { Forwards, Backwards };

struct SeekKeyComponent {
  struct Expr {
    parser::ast::Expr expr;
  };
  struct Null {};
  struct None {};
  std::variant<Expr, Null, None> node = None{};
  VANTU_PLAN_SUM
};

struct SeekKey {
  SeekKeyComponent last_component;
  SeekOp op = SeekOp::GE(false);
  Affinity affinity = Affinity::Blob;
};

struct SeekDef {
  std::vector<SeekRangeConstraint> prefix;
  SeekKey start;
  SeekKey end;
  IterationDirection iter_dir = IterationDirection::Forwards;
};

struct InSeekSource {
  struct LiteralList {
    std::vector<Expr> values;
    Affinity affinity = Affinity::Blob;
  };
  struct Subquery {
    size_t cursor_id = 0;
  };
  std::variant<LiteralList, Subquery> node;
  VANTU_PLAN_SUM
};

struct Scan {
  struct BTreeTable {
    IterationDirection iter_dir = IterationDirection::Forwards;
    IndexRef index;  // scanned in place of the table when present
  };
  struct VirtualTable {
    int32_t idx_num = 0;
    std::optional<std::string> idx_str;
    std::vector<Expr> constraints;
  };
  struct Subquery {
    IterationDirection iter_dir = IterationDirection::Forwards;
  };
  std::variant<BTreeTable, VirtualTable, Subquery> node;
  VANTU_PLAN_SUM
};

struct Search {
  struct RowidEq {
    Expr cmp_expr;
  };
  struct Seek {
    IndexRef index;  // absent: seek on the table's rowid
    SeekDef seek_def;
  };
  struct InSeek {
    IndexRef index;
    InSeekSource source;
  };
  std::variant<RowidEq, Seek, InSeek> node;
  VANTU_PLAN_SUM
};

struct WhereTerm;

struct HashJoinKey {
  size_t where_clause_idx = 0;
  BinaryExprSide build_side = BinaryExprSide::Lhs;
  // The build-side and probe-side operands of the key's term (a programming error when the term is
  // not a comparison or LIKE of single values).
  const Expr& get_build_expr(const std::vector<WhereTerm>& where_clause) const;
  const Expr& get_probe_expr(const std::vector<WhereTerm>& where_clause) const;
};

enum class HashJoinType : uint8_t { Inner, LeftOuter, FullOuter };

struct HashJoinOp {
  size_t build_table_idx = 0;
  size_t probe_table_idx = 0;
  std::vector<HashJoinKey> join_keys;
  size_t mem_budget = 0;
  bool materialize_build_input = false;
  // With a materialized build input: the positions of the tables joined into it (the tables before
  // the probe table, in join order; the build table last). They get no loop of their own.
  std::vector<size_t> build_input_tables;
  bool use_bloom_filter = false;
  HashJoinType join_type = HashJoinType::Inner;
};

struct UnionBranchPrePostFilters {
  std::vector<Expr> pre_filter_exprs;
  std::vector<Expr> post_filter_exprs;
  bool requires_table_cursor = false;
};

struct MultiIndexBranchAccess {
  struct Seek {
    SeekDef seek_def;
  };
  struct InSeek {
    InSeekSource source;
  };
  std::variant<Seek, InSeek> node;
  VANTU_PLAN_SUM
};

struct MultiIndexBranch {
  IndexRef index;  // absent: the rowid
  MultiIndexBranchAccess access;
  double estimated_rows = 0;
  std::optional<UnionBranchPrePostFilters> union_residuals;
};

struct SetOperation {
  struct Union {};
  struct Intersection {
    BitSet additional_consumed_terms;
  };
  std::variant<Union, Intersection> node;
  VANTU_PLAN_SUM
};

struct MultiIndexScanOp {
  std::vector<MultiIndexBranch> branches;
  size_t where_term_idx = 0;
  SetOperation set_op;
};

struct IndexMethodQuery {
  IndexRef index;
  size_t pattern_idx = 0;
  std::vector<Expr> arguments;
  std::map<size_t, size_t> covered_columns;  // table column -> index-method output
};

struct Operation {
  std::variant<Scan, Search, IndexMethodQuery, HashJoinOp, MultiIndexScanOp> node;
  VANTU_PLAN_SUM

  // A forwards scan of a B-tree table without index.
  static Operation default_scan() { return Operation{Scan{Scan::BTreeTable{}}}; }
  static Operation subquery_scan() { return Operation{Scan{Scan::Subquery{}}}; }
  // The index the operation reads, if any.
  IndexRef index() const;
};

// The affinity letters of a seek key over `index`, padded with 'A' to the index's key length; none
// when every letter is 'A'.
std::shared_ptr<const std::string> synthesized_seek_affinity_str(const schema::Index& index, const SeekDef& seek_def);

}  // namespace vantu::core::plan
