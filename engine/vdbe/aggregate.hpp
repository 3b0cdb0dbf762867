// Aggregate accumulators of the bytecode machine: which aggregate an AggStep/AggFinal names
// (`AccumulatorFunc`) and the accumulator a register holds while a group is read
// (`BuiltinAggContext`, a vector of ordinary values whose slots each function defines).
//
// Payload slots: count/count(*) [rows]; group_concat [text so far]; max/min [best so far];
// sum/total [sum, compensation, approximate flag, overflow flag]; avg [sum, compensation, count];
// row_number [rows numbered so far in the partition]; median, the percentiles and stddev as
// engine/functions/percentile.hpp lays them out.
// Sums use compensated (Kahan-Babuska-Neumaier) addition.
// Invariants: an accumulator register holds NULL before its first step, a BuiltinAggContext while
// the group is read and the result after AggFinal. Single-threaded, per statement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/vdbe/register.hpp"

namespace vantu::core {

class AccumulatorFunc {
 public:
  // RowNumber is the one window-only function: stepped once per output row, without argument.
  // Median .. StdDev keep the state of engine/functions/percentile.hpp; the percentile functions
  // take their second argument through the step's delimiter register.
  enum class Agg : uint8_t {
    Avg, Count, Count0, GroupConcat, Max, Min, Sum, Total, RowNumber,
    Median, Percentile, PercentileCont, PercentileDisc, StdDev,
  };
  bool takes_second_argument() const {
    return agg == Agg::GroupConcat || agg == Agg::Percentile || agg == Agg::PercentileCont || agg == Agg::PercentileDisc;
  }
  explicit AccumulatorFunc(Agg a) : agg(a) {}
  Agg agg;
  const char* name() const;
};

class BuiltinAggContext final : public AggContext {
 public:
  std::vector<Value> payload;
  std::unique_ptr<AggContext> clone() const override;
  std::string debug_string() const override;
};

// The payload an accumulator of `f` starts with.
std::vector<Value> initial_agg_payload(AccumulatorFunc::Agg f);
// Folds `input` (with `separator` for group_concat) into the payload; `coll` orders max/min.
Result<void> agg_step(AccumulatorFunc::Agg f, std::vector<Value>& payload, const Value& input,
                      const Value& separator, const std::optional<CollationSeq>& coll);
// The result of a payload, or of an empty group when `payload` is null. Only the percentile
// functions fail (a range or consistency error of their group).
Result<Value> agg_final(AccumulatorFunc::Agg f, const std::vector<Value>* payload);

}  // namespace vantu::core
