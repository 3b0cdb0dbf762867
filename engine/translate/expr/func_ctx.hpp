// The function operand of the Function instruction: the function the compiler resolved, the
// number of argument registers of the call and, for the calls that compare their arguments (min
// and max of several, nullif), the collation they compare texts under when it is not BINARY.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/functions/catalogue.hpp"
#include "engine/translate/collate.hpp"

namespace vantu::core {

class FuncCtx {
 public:
  FuncCtx(functions::Func func, uint32_t arg_count, std::optional<CollationSeq> collation = std::nullopt)
      : func(std::move(func)), arg_count(arg_count), collation(collation) {}
  functions::Func func;
  uint32_t arg_count = 0;
  std::optional<CollationSeq> collation;
};

}  // namespace vantu::core
