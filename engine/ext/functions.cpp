// Calling extension functions and aggregates through their C callbacks.
#include "engine/ext/functions.hpp"

#include <vector>

namespace vantu::ext {

using core::Result;
using core::NerthError;
using core::make_error;

namespace {

using types::OwnedValue;

std::vector<OwnedValue> to_interface(std::span<const core::Value> args) {
  std::vector<OwnedValue> out;
  out.reserve(args.size());
  for (const auto& a : args) out.emplace_back(a.to_ffi());
  return out;
}

const Value* array_of(const std::vector<OwnedValue>& v) { return v.empty() ? nullptr : v.data(); }

// Converts a returned value and releases it.
Result<core::Value> take_result(const ExtFunc& f, Value returned) {
  auto converted = core::Value::from_ffi_ref(returned);
  if (f.value_destructor) f.value_destructor(&returned);
  else returned.__free_internal_type();
  return converted;
}

}  // namespace

Result<core::Value> call_scalar(const ExtFunc& f, std::span<const core::Value> args) {
  auto argv = to_interface(args);
  Value r = f.callback(f.context, static_cast<int32_t>(argv.size()), array_of(argv), f.context_destructor,
                       f.value_destructor);
  return take_result(f, r);
}

AggAccumulator::AggAccumulator(std::shared_ptr<const ExtFunc> f) : f_(std::move(f)) {
  state_ = f_->init ? f_->init(f_->context) : nullptr;
  live_ = true;
}

AggAccumulator::~AggAccumulator() { release_state(); }

void AggAccumulator::release_state() {
  if (!live_) return;
  live_ = false;
  if (f_->aggregate_destructor) f_->aggregate_destructor(state_);
  state_ = nullptr;
}

Result<void> AggAccumulator::step(std::span<const core::Value> args) {
  if (!live_) return make_error(NerthError::InternalError("extension aggregate stepped after its final"));
  auto argv = to_interface(args);
  Value r = f_->step(f_->context, state_, static_cast<int32_t>(argv.size()), array_of(argv));
  auto converted = take_result(*f_, r);
  if (!converted) {
    release_state();
    return std::unexpected(converted.error());
  }
  return {};
}

Result<core::Value> AggAccumulator::finalize() {
  if (!live_) return make_error(NerthError::InternalError("extension aggregate finalized twice"));
  Value r = f_->finalize(f_->context, state_);
  auto converted = take_result(*f_, r);
  release_state();
  return converted;
}

}  // namespace vantu::ext
