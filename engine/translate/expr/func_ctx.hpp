// The function operand of the Function instruction, as the expression translator fills it until
// the function catalogue exists: the function's lower-case name and the number of arguments of the
// call. The catalogue will carry the resolved function itself in this place.
#pragma once

#include <cstdint>
#include <string>

namespace vantu::core {

class FuncCtx {
 public:
  FuncCtx(std::string name, uint32_t arg_count) : name(std::move(name)), arg_count(arg_count) {}
  std::string name;
  uint32_t arg_count = 0;
};

}  // namespace vantu::core
