// Editing budgets and comparable logical forms.
#include "app/editing/budgets.hpp"

#include <fmt/format.h>

namespace veldorn::editing {

namespace dt = database::table;

namespace {

uint64_t budgets_saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

BackendResult<void> TypedMutationBatchBudget::reserve(uint64_t bytes, uint32_t more_nodes,
                                                      std::string_view client_change_id) {
  const uint64_t total_nodes = uint64_t{nodes} + more_nodes;
  const uint64_t total_bytes = budgets_saturating_add(payload_bytes, bytes);
  if (total_nodes > kBatchMaxTypedNodes || total_bytes > kBatchMaxTypedBytes)
    return std::unexpected(services::invalid_input(
        fmt::format("Staged change {} exceeds the aggregate typed-update budget of {} nodes/parameters and {} bytes.",
                    client_change_id, kBatchMaxTypedNodes, kBatchMaxTypedBytes),
        "updates"));
  nodes = static_cast<uint32_t>(total_nodes);
  payload_bytes = total_bytes;
  return {};
}

BackendResult<void> FinalTypedValidationBudget::reserve_value(const TableValueDto& value, const char* field,
                                                              std::string_view label) {
  std::string serialised;
  try {
    serialised = value.logical_json().dump();
  } catch (const Json::exception& e) {
    return std::unexpected(
        services::invalid_input(fmt::format("{} could not serialize its final validation value: {}", label, e.what()), field));
  }
  const uint64_t total = budgets_saturating_add(payload_bytes, serialised.size());
  if (total > kFinalValidationMaxBytes)
    return std::unexpected(services::invalid_input(
        fmt::format("{} exceeds the aggregate final-validation payload budget of {} bytes.", label, kFinalValidationMaxBytes),
        field));
  payload_bytes = total;
  return {};
}

std::optional<StructuredValueErrorDto> StructuredIsolationBudget::reserve(const TableColumnDto& column,
                                                                          const TableValueDto& value) {
  uint64_t length = 0;
  std::string revision;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, dt::TypedArrayValueDto> || std::is_same_v<V, dt::TypedStructValueDto> ||
                      std::is_same_v<V, dt::TypedUnionValueDto> || std::is_same_v<V, StructuredValueErrorDto>) {
          length = v.byte_length;
          revision = v.revision;
        }
      },
      value.value);
  auto refuse = [&](const char* code, const char* message) {
    return StructuredValueErrorDto{column.type_descriptor.kind, code, message, length, revision, true};
  };
  if (length > kIsolatedMaxCellBytes)
    return refuse("structured-payload-budget-exceeded",
                  "The structured value exceeds the safe decoded payload budget and remains read-only.");
  if (cells < kIsolatedMaxCells && budgets_saturating_add(bytes, length) <= kIsolatedMaxBytes) {
    ++cells;
    bytes += length;
    return std::nullopt;
  }
  return refuse("structured-page-budget-exceeded",
                "The aggregate structured decode budget was exhausted; this cell remains read-only. Reduce the page "
                "size or visible structured columns.");
}

std::optional<Json> comparable_requested_logical(const TableValueDto& value) {
  switch (value.value.index()) {
    case 0:  // null
    case 1:  // integer
    case 2:  // real
    case 3:  // text
    case 6:  // boolean
      return value.logical_json();
    default: return std::nullopt;
  }
}

std::optional<Json> comparable_typed_requested_logical(const TypedMutationValueDto& value) {
  return std::visit(
      [](const auto& v) -> std::optional<Json> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TypedMutationValueDto::Null>) return Json(nullptr);
        else if constexpr (std::is_same_v<V, TableValueDto>) return comparable_requested_logical(v);
        else if constexpr (std::is_same_v<V, TypedMutationValueDto::JsonText>) return Json(v.source);
        else if constexpr (std::is_same_v<V, dt::TypedArrayMutationDto>)
          return dt::comparable_array(v, comparable_typed_requested_logical);
        else if constexpr (std::is_same_v<V, dt::TypedStructMutationDto>)
          return dt::comparable_struct(v, comparable_typed_requested_logical);
        else {
          auto inner = comparable_typed_requested_logical(*v.value);
          if (!inner) return std::nullopt;
          Json out = Json::object();
          out["value"] = std::move(*inner);
          out["variant"] = v.variant;
          return out;
        }
      },
      value.value);
}

bool logical_contains_unexpected_null(const std::optional<Json>& requested, const Json& final_value) {
  if (requested && requested->is_null()) return false;
  if (final_value.is_null()) return true;
  if (!requested) return false;
  if (requested->is_array() && final_value.is_array()) {
    const size_t n = std::min(requested->size(), final_value.size());
    for (size_t i = 0; i < n; ++i)
      if (logical_contains_unexpected_null((*requested)[i], final_value[i])) return true;
    return false;
  }
  if (requested->is_object() && final_value.is_object()) {
    for (auto it = requested->begin(); it != requested->end(); ++it) {
      auto found = final_value.find(it.key());
      if (found != final_value.end() && logical_contains_unexpected_null(it.value(), *found)) return true;
    }
    return false;
  }
  return false;
}

bool structured_transport_is_complete(const TableValueDto& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, dt::BlobValuePreviewDto> || std::is_same_v<V, StructuredValueErrorDto>) return false;
        else if constexpr (std::is_same_v<V, dt::TypedArrayValueDto>) {
          if (v.truncated || v.items.size() != v.total_items) return false;
          for (const TableValueDto& item : v.items)
            if (!structured_transport_is_complete(item)) return false;
          return true;
        } else if constexpr (std::is_same_v<V, dt::TypedStructValueDto>) {
          if (v.truncated) return false;
          for (const dt::TypedNamedValueDto& f : v.fields)
            if (!structured_transport_is_complete(*f.value)) return false;
          return true;
        } else if constexpr (std::is_same_v<V, dt::TypedUnionValueDto>) {
          return !v.truncated && structured_transport_is_complete(*v.value);
        } else {
          return true;
        }
      },
      value.value);
}

}  // namespace veldorn::editing
