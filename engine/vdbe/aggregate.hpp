// Aggregate accumulators of the bytecode machine: which aggregate an AggStep/AggFinal names
// (`AccumulatorFunc`) and the accumulator a register holds while a group is read
// (`BuiltinAggContext`, a vector of ordinary values whose slots each function defines).
//
// Payload slots: count/count(*) [rows]; group_concat [text so far]; max/min [best so far];
// sum/total [sum, compensation, approximate flag, overflow flag]; avg [sum, compensation, count];
// row_number [rows numbered so far in the partition]; median, the percentiles and stddev as
// engine/functions/percentile.hpp lays them out; the JSON group aggregates [empty BLOB] with the
// JSONB bytes of the container kept in the context's `bytes`, appended in place; array_agg [count,
// v...]; mode [collation code, count, v...]; percentile_cont/percentile_disc WITHIN GROUP
// [collation code, count, fraction, v...] (engine/vdbe/ordered_set.hpp).
// Sums use compensated (Kahan-Babuska-Neumaier) addition. An extension's aggregate keeps its own
// state behind an `ExternalAggContext` (engine/ext/functions.hpp's accumulator); a failed step or
// a group dropped without its final releases that state.
// Invariants: an accumulator register holds NULL before its first step, an AggContext while
// the group is read and the result after AggFinal. Single-threaded, per statement.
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
  enum class Agg : uint8_t {
    Avg, Count, Count0, GroupConcat, Max, Min, Sum, Total, RowNumber,
    Median, Percentile, PercentileCont, PercentileDisc, StdDev,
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

class BuiltinAggContext final : public AggContext {
 public:
  std::vector<Value> payload;
  // The JSONB bytes of a JSON group aggregate's container (header byte, then the members).
  std::vector<uint8_t> bytes;
  std::unique_ptr<AggContext> clone() const override;
  std::string debug_string() const override;
};

// The payload an accumulator of `f` starts with.
std::vector<Value> initial_agg_payload(AccumulatorFunc::Agg f);
// Folds `input` (with `separator`: group_concat's separator, the JSON object aggregates' value, a
// percentile's fraction) into the accumulator; `coll` orders max/min and the ordered-set aggregates.
Result<void> agg_step(AccumulatorFunc::Agg f, BuiltinAggContext& acc, const Value& input, const Value& separator,
                      const std::optional<CollationSeq>& coll);
// The result of an accumulator, or of an empty group when `acc` is null; never changes the
// accumulator, so a window may read a running value and go on stepping.
Result<Value> agg_final(AccumulatorFunc::Agg f, const BuiltinAggContext* acc);

}  // namespace vantu::core
