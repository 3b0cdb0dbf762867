// Functions and aggregates that extensions register through the extension interface: the
// registration record behind `functions::ExternalFunc::ext`, the call of a scalar function and the
// accumulator of an aggregate.
//
// Invariants:
//   1. Every interface value the engine makes for a call is released after it, on every path.
//   2. A value an extension returns is released through its value destructor when it registered
//      one, else by the interface's own release.
//   3. An aggregate state made by `init` is released (aggregate destructor) by the final, by a
//      failed step, or when the accumulator is discarded without a final.
// A registration is shared read-only; an accumulator belongs to one statement's register.
#pragma once

#include <memory>
#include <span>

#include "engine/error.hpp"
#include "engine/ext/api.hpp"
#include "engine/types/value.hpp"

namespace vantu::ext {

using core::Result;
using core::NerthError;
using core::make_error;

struct ExtFunc {
  bool aggregate = false;
  void* context = nullptr;
  int32_t argc = -1;  // -1: any number
  bool deterministic = false;
  ScalarFunction callback = nullptr;
  AggInit init = nullptr;
  AggStep step = nullptr;
  AggFinalize finalize = nullptr;
  ContextDestructor context_destructor = nullptr;
  AggDestructor aggregate_destructor = nullptr;
  ValueDestructor value_destructor = nullptr;

  ExtFunc() = default;
  ExtFunc(const ExtFunc&) = delete;
  ExtFunc& operator=(const ExtFunc&) = delete;
  // The extension's context is released with the last reference to its registration.
  ~ExtFunc() {
    if (context_destructor) context_destructor(context);
  }
};

// Calls a scalar registration with `args`; an error value returned by the extension is
// ExtensionError with its message, or its result code's text.
Result<core::Value> call_scalar(const ExtFunc& f, std::span<const core::Value> args);

// The running state of one extension aggregate over one group.
class AggAccumulator {
 public:
  explicit AggAccumulator(std::shared_ptr<const ExtFunc> f);
  ~AggAccumulator();
  AggAccumulator(const AggAccumulator&) = delete;
  AggAccumulator& operator=(const AggAccumulator&) = delete;
  // Folds one row; an error from the extension releases the state and is returned.
  Result<void> step(std::span<const core::Value> args);
  // The result; the state is released.
  Result<core::Value> finalize();

 private:
  void release_state();
  std::shared_ptr<const ExtFunc> f_;
  void* state_ = nullptr;
  bool live_ = false;
};

}  // namespace vantu::ext
