// Aggregate accumulators of the bytecode machine: which aggregate an AggStep/AggFinal names
// (`AccumulatorFunc`) and the accumulator a register holds while a group is read
// (`BuiltinAggContext`: plain fields for the counting and summing aggregates, a vector of ordinary
// values whose slots each other function defines).
//
// Counting and summing state (`NumberAcc`): count/count(*)/row_number [rows]; sum/total [sum,
// compensation, approximate flag, overflow flag]; avg [sum, compensation, count].
// max/min keep the best value so far in `best`, group_concat its text so far in `text` (appended in
// place; `num.n` is 1 once a value came).
// Payload slots: median, the percentiles and stddev as
// engine/functions/percentile.hpp lays them out; the JSON group aggregates [empty BLOB] with the
// JSONB bytes of the container kept in the context's `bytes`, appended in place; array_agg [count,
// v...]; mode [collation code, count, v...]; percentile_cont/percentile_disc WITHIN GROUP
// [collation code, count, fraction, v...] (engine/vdbe/ordered_set.hpp).
// Sums use compensated (Kahan-Babuska-Neumaier) addition. An extension's aggregate keeps its own
// state behind an `ExternalAggContext` (engine/ext/functions.hpp's accumulator); a failed step or
// a group dropped without its final releases that state.
// Invariants: an accumulator register holds NULL before its first step, an AggContext while
// the group is read and the result after AggFinal. AggFinal keeps a built-in accumulator, emptied,
// in the program state for the same register's next group (its buffers stay allocated up to a
// bound), so that groups neither allocate nor free one. Single-threaded, per statement.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/vdbe/register.hpp"

namespace vantu::ext {
struct ExtFunc;
}  // namespace vantu::ext

namespace vantu::core {

class AccumulatorFunc {
 public:
  // RowNumber is the one window-only function: stepped once per output row, without argument.
  // Median .. StdDev keep the state of engine/functions/percentile.hpp; the percentile functions
  // take their second argument through the step's delimiter register.
  // JsonGroupArray .. JsonbGroupObject build one JSON container per group; Mode and the
  // OrderedPercentile functions are the WITHIN GROUP (ORDER BY x) aggregates, whose fraction comes
  // through the delimiter register.
  //
  // The counting and summing aggregates come first, in the order the step loop tells them apart by
  // range compares: the two that read no argument (Count0, RowNumber), then count, avg, and sum and
  // total (which step alike). The numbers are not stored anywhere.
  enum class Agg : uint8_t {
    Count0, RowNumber, Count, Avg, Sum, Total,
    GroupConcat, Max, Min, Median, Percentile, PercentileCont, PercentileDisc, StdDev,
    JsonGroupArray, JsonbGroupArray, JsonGroupObject, JsonbGroupObject, ArrayAgg,
    Mode, OrderedPercentileCont, OrderedPercentileDisc,
    External,
  };
  bool takes_second_argument() const {
    return agg == Agg::GroupConcat || agg == Agg::Percentile || agg == Agg::PercentileCont ||
           agg == Agg::PercentileDisc || agg == Agg::JsonGroupObject || agg == Agg::JsonbGroupObject ||
           agg == Agg::OrderedPercentileCont || agg == Agg::OrderedPercentileDisc;
  }
  explicit AccumulatorFunc(Agg a) : agg(a) {}
  // An extension's aggregate: its registration, and how many consecutive argument registers, from
  // the step's `col`, each step passes.
  AccumulatorFunc(std::shared_ptr<const ::vantu::ext::ExtFunc> ext, uint32_t argc)
      : agg(Agg::External), external(std::move(ext)), external_argc(argc) {}
  Agg agg;
  std::shared_ptr<const ::vantu::ext::ExtFunc> external;
  uint32_t external_argc = 0;
  const char* name() const;
};

// The state of count, count(*), row_number, sum, total and avg. The sum is NULL (sum before its
// first value, or any sum once a NaN arose), an exact integer or a real with its compensation.
struct NumberAcc {
  enum class Sum : uint8_t { Null, Integer, Real };
  Sum kind = Sum::Null;
  bool approx = false;      // sum/total: a real, or a text that is no exact integer, was added
  bool overflowed = false;  // sum/total: an integer text pushed the integer sum out of range
  int64_t n = 0;            // rows counted (count, row_number) or averaged (avg)
  int64_t i = 0;            // the sum while Integer
  double r = 0.0;           // the sum while Real
  double c = 0.0;           // compensation of the real sum
};

class BuiltinAggContext final : public AggContext {
 public:
  NumberAcc num;
  Value best;
  std::string text;
  std::vector<Value> payload;
  // The JSONB bytes of a JSON group aggregate's container (header byte, then the members).
  std::vector<uint8_t> bytes;
  std::unique_ptr<AggContext> clone() const override;
  std::string debug_string() const override;
};

// Sets up a fresh accumulator of `f`.
void init_accumulator(AccumulatorFunc::Agg f, BuiltinAggContext& acc);
// Folds `input` (with `separator`: group_concat's separator, the JSON object aggregates' value, a
// percentile's fraction) into the accumulator; `coll` orders max/min and the ordered-set aggregates.
Result<void> agg_step(AccumulatorFunc::Agg f, BuiltinAggContext& acc, const Value& input, const Value& separator,
                      const std::optional<CollationSeq>& coll);
// The result of an accumulator, or of an empty group when `acc` is null; never changes the
// accumulator, so a window may read a running value and go on stepping.
Result<Value> agg_final(AccumulatorFunc::Agg f, const BuiltinAggContext* acc);

}  // namespace vantu::core
