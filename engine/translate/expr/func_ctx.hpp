// The function operand of the Function instruction: the function the compiler resolved and the
// number of argument registers of the call.
#pragma once

#include <cstdint>

#include "engine/functions/catalogue.hpp"

namespace vantu::core {

class FuncCtx {
 public:
  FuncCtx(functions::Func func, uint32_t arg_count) : func(std::move(func)), arg_count(arg_count) {}
  functions::Func func;
  uint32_t arg_count = 0;
};

}  // namespace vantu::core
