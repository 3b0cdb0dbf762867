// Small syntax-tree enums that the engine needs without the parser: sort order, NULL order and
// conflict resolution.
#pragma once

#include <cstdint>

namespace vantu::parser::ast {

enum class SortOrder : uint8_t { Asc, Desc };
enum class NullsOrder : uint8_t { First, Last };
enum class ResolveType : uint8_t { Rollback, Abort, Fail, Ignore, Replace };

}  // namespace vantu::parser::ast
