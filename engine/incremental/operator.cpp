// Names of the evaluation states (the interface itself is header-only).
#include "engine/incremental/operator.hpp"

namespace vantu::core::incremental {

const char* EvalState::name() const {
  static constexpr const char* kNames[] = {"Uninitialized", "Init", "Aggregate", "Join", "Done"};
  return kNames[v_.index()];
}

}  // namespace vantu::core::incremental
