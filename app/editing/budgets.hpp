// The budgets that cap one editing request, and the comparable logical forms through which a
// requested value is compared with what the engine stored.
//
//   TypedMutationBatchBudget    typed values of one staged batch: 4096 nodes, 2097152 bytes.
//   FinalTypedValidationBudget  final read-backs of one apply or insert: 2097152 serialised bytes,
//                               4096 projection nodes, 20480 projection expressions.
//   StructuredIsolationBudget   structured cells decoded one by one: 64 cells, 2097152 bytes, at
//                               most 262144 bytes a cell.
// Every limit is inclusive, and a refused reservation leaves its budget unchanged.
// Budgets belong to one operation and are not shared between threads; the functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/database/table/metadata.hpp"
#include "app/database/table/mutation.hpp"
#include "app/editing/sql_names.hpp"

namespace veldorn::editing {

using database::table::Json;
using database::table::StructuredValueErrorDto;
using database::table::TableColumnDto;
using database::table::TableValueDto;
using database::table::TypedMutationValueDto;

inline constexpr uint32_t kBatchMaxTypedNodes = 4096;
inline constexpr uint64_t kBatchMaxTypedBytes = 2097152;
inline constexpr uint64_t kFinalValidationMaxBytes = 2097152;
inline constexpr uint32_t kFinalValidationNodes = 4096;
inline constexpr uint32_t kFinalValidationExpressions = 20480;
inline constexpr uint64_t kIsolatedMaxCells = 64;
inline constexpr uint64_t kIsolatedMaxBytes = 2097152;
inline constexpr uint64_t kIsolatedMaxCellBytes = 262144;

struct TypedMutationBatchBudget {
  uint64_t payload_bytes = 0;
  uint32_t nodes = 0;

  BackendResult<void> reserve(uint64_t bytes, uint32_t nodes, std::string_view client_change_id);
};

struct FinalTypedValidationBudget {
  uint64_t payload_bytes = 0;
  uint32_t projection_nodes = kFinalValidationNodes;
  uint32_t projection_expressions = kFinalValidationExpressions;

  BackendResult<void> reserve_value(const TableValueDto& value, const char* field, std::string_view label);
};

struct StructuredIsolationBudget {
  uint64_t cells = 0;
  uint64_t bytes = 0;

  std::optional<StructuredValueErrorDto> reserve(const TableColumnDto& column, const TableValueDto& value);
};

std::optional<Json> comparable_requested_logical(const TableValueDto& value);
std::optional<Json> comparable_typed_requested_logical(const TypedMutationValueDto& value);
// A NULL in `final` where `requested` had none; an absent request counts as non-null.
bool logical_contains_unexpected_null(const std::optional<Json>& requested, const Json& final_value);
bool structured_transport_is_complete(const TableValueDto& value);

}  // namespace veldorn::editing
