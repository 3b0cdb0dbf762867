// Typed value trees and literal values as SQL expressions and parameters.
#include "app/editing/typed_values.hpp"

#include <unordered_map>
#include <utility>

#include "app/database/table/mutation.hpp"
#include "app/media/blob_cells.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::editing {

namespace dt = database::table;
using dt::DeclaredTypeStatus;
using dt::TypeEditorTier;

namespace {

BackendError updates_error(std::string message) { return services::invalid_input(std::move(message), "updates"); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

BackendResult<void> count_node(TypedMutationValueBudget& budget) {
  budget.nodes = saturating_add(budget.nodes, uint32_t{1});
  if (budget.nodes > kTypedMutationMaxNodes)
    return std::unexpected(updates_error("The typed value exceeds the structured mutation item limit."));
  return {};
}

BackendError typed_shape_error(std::string_view kind_word) {
  return updates_error("The typed mutation value does not match the declared " + std::string(kind_word) + " type.");
}

bool is_null_scalar(const TypedMutationValueDto& value) {
  auto* scalar = std::get_if<TableValueDto>(&value.value);
  return scalar && std::holds_alternative<TableValueDto::Null>(scalar->value);
}

TypedMutationExpression null_leaf() {
  return {"?", {vantu::Value()}, {CellUpdateSqlPreviewParamDto{TableValueDto::null()}}};
}

void append(TypedMutationExpression& into, TypedMutationExpression part) {
  into.sql += part.sql;
  for (auto& p : part.params) into.params.push_back(std::move(p));
  for (auto& p : part.preview_params) into.preview_params.push_back(std::move(p));
}

// Which scalar variants a built-in type accepts.
BackendResult<void> validate_typed_scalar_transport(const TableValueDto& value, const DeclaredTypeDescriptorDto& d) {
  const bool is_text = std::holds_alternative<TableValueDto::Text>(value.value);
  bool ok = false;
  if (d.kind == DeclaredTypeKind::Domain || d.kind == DeclaredTypeKind::CustomScalar) {
    ok = is_text;
  } else {
    const std::string& n = d.name;
    if (n == "bigint" || n == "integer" || n == "smallint")
      ok = is_text || std::holds_alternative<int64_t>(value.value);
    else if (n == "real")
      ok = is_text || std::holds_alternative<double>(value.value);
    else if (n == "boolean")
      ok = std::holds_alternative<bool>(value.value);
    else if (n == "any")  // the column's own conversion decides what is stored
      ok = is_text || std::holds_alternative<int64_t>(value.value) || std::holds_alternative<double>(value.value);
    else if (n == "text" || n == "varchar" || n == "numeric" || n == "date" || n == "time" || n == "timestamp" ||
             n == "inet" || n == "uuid")
      ok = is_text;
  }
  if (!ok)
    return std::unexpected(
        updates_error("The typed scalar transport does not match the resolved " + d.name + " descriptor."));
  return {};
}

BackendResult<void> validate_json_mutation_tree(const Json& root) {
  std::vector<std::pair<const Json*, uint32_t>> stack{{&root, 1}};
  uint32_t accepted = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kJsonTreeMaxDepth)
      return std::unexpected(updates_error("The JSON value exceeds the staged editor depth limit."));
    if (accepted >= kJsonTreeMaxNodes)
      return std::unexpected(updates_error("The JSON value exceeds the staged editor node limit."));
    ++accepted;
    if (node->is_array() || node->is_object())
      for (const Json& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return {};
}

BackendResult<TypedMutationExpression> build_array_mutation_expression(const std::vector<TypedMutationValueDto>& items,
                                                                       const DeclaredTypeDescriptorDto& element,
                                                                       uint32_t dimensions, uint32_t depth,
                                                                       TypedMutationValueBudget& budget) {
  TypedMutationExpression out{"ARRAY[", {}, {}};
  if (items.empty()) {
    out.sql += "]";
    return out;
  }
  if (dimensions >= 2 && depth > kMultidimensionalMaxDepth)
    return std::unexpected(updates_error("The typed value exceeds the structured mutation depth limit."));
  bool first = true;
  for (const TypedMutationValueDto& item : items) {
    if (!first) out.sql += ", ";
    first = false;
    if (dimensions == 1) {
      auto part = build_typed_mutation_expression(item, element, depth + 1, budget);
      if (!part) return std::unexpected(std::move(part).error());
      append(out, std::move(*part));
      continue;
    }
    if (auto n = count_node(budget); !n) return std::unexpected(n.error());
    if (std::holds_alternative<TypedMutationValueDto::Null>(item.value) || is_null_scalar(item)) {
      append(out, null_leaf());
    } else if (auto* nested = std::get_if<dt::TypedArrayMutationDto>(&item.value)) {
      auto part = build_array_mutation_expression(nested->items, element, dimensions - 1, depth + 1, budget);
      if (!part) return std::unexpected(std::move(part).error());
      append(out, std::move(*part));
    } else {
      return std::unexpected(updates_error("A multidimensional array requires nested array or NULL item values."));
    }
  }
  out.sql += "]";
  return out;
}

}  // namespace

const DeclaredTypeDescriptorDto* resolved_descriptor(const DeclaredTypeDescriptorDto& descriptor) {
  const DeclaredTypeDescriptorDto* d = &descriptor;
  while (d && d->kind == DeclaredTypeKind::Domain) d = d->base_type ? &**d->base_type : nullptr;
  return d;
}

bool is_structured_descriptor(const DeclaredTypeDescriptorDto& descriptor) {
  const DeclaredTypeDescriptorDto* d = resolved_descriptor(descriptor);
  return d && (d->kind == DeclaredTypeKind::Array || d->kind == DeclaredTypeKind::Struct ||
               d->kind == DeclaredTypeKind::Union);
}

bool is_null_typed_value(const TypedMutationValueDto& value) {
  return std::holds_alternative<TypedMutationValueDto::Null>(value.value) || is_null_scalar(value);
}

BackendResult<TypedMutationExpression> build_typed_mutation_expression(const TypedMutationValueDto& value,
                                                                       const DeclaredTypeDescriptorDto& descriptor,
                                                                       uint32_t depth, TypedMutationValueBudget& budget) {
  if (depth > kTypedMutationMaxDepth)
    return std::unexpected(updates_error("The typed value exceeds the structured mutation depth limit."));
  if (auto n = count_node(budget); !n) return std::unexpected(n.error());
  if (descriptor.status != DeclaredTypeStatus::Resolved || descriptor.editor_tier == TypeEditorTier::ReadOnly)
    return std::unexpected(
        updates_error(descriptor.reason.value_or("The column's declared type is not available for typed mutation.")));
  if (is_null_typed_value(value)) return mutation_leaf(TableValueDto::null(), budget);

  const DeclaredTypeKind kind = descriptor.kind;
  const bool scalar_kind =
      kind == DeclaredTypeKind::Builtin || kind == DeclaredTypeKind::Domain || kind == DeclaredTypeKind::CustomScalar;
  if (kind == DeclaredTypeKind::Unknown)
    return std::unexpected(updates_error("Unresolved declared types cannot be mutated as typed values."));
  if (scalar_kind && descriptor.editor_tier == TypeEditorTier::Json) {
    auto* json = std::get_if<TypedMutationValueDto::JsonText>(&value.value);
    if (!json) return std::unexpected(typed_shape_error("scalar"));
    const uint64_t limit = depth == 0 ? kTypedMutationMaxPayloadBytes : kNestedTextMaxBytes;
    if (json->source.size() > limit)
      return std::unexpected(updates_error("The JSON source exceeds the typed mutation payload limit."));
    Json parsed;
    try {
      parsed = Json::parse(json->source);
    } catch (const Json::exception& e) {
      return std::unexpected(updates_error(std::string("Invalid JSON value: ") + e.what()));
    }
    if (auto tree = validate_json_mutation_tree(parsed); !tree) return std::unexpected(tree.error());
    return mutation_leaf(TableValueDto::text(json->source), budget);
  }
  if (scalar_kind) {
    auto* scalar = std::get_if<TableValueDto>(&value.value);
    if (!scalar) return std::unexpected(typed_shape_error("scalar"));
    if (std::holds_alternative<TableValueDto::Blob>(scalar->value))
      return std::unexpected(updates_error("Raw BLOB bytes must use the dedicated BLOB/media mutation path."));
    if (auto t = validate_typed_scalar_transport(*scalar, descriptor); !t) return std::unexpected(t.error());
    if (auto* text = std::get_if<TableValueDto::Text>(&scalar->value); text && depth >= 1 && text->text.size() > kNestedTextMaxBytes)
      return std::unexpected(updates_error("A nested decoded text value exceeds the per-leaf payload limit."));
    return mutation_leaf(*scalar, budget);
  }
  if (kind == DeclaredTypeKind::Array) {
    auto* array = std::get_if<dt::TypedArrayMutationDto>(&value.value);
    if (!array) return std::unexpected(typed_shape_error("array"));
    if (descriptor.dimensions < 1 || descriptor.dimensions > kMaxArrayDimensions)
      return std::unexpected(updates_error("The array dimensions exceed the structured mutation depth limit."));
    if (!descriptor.element_type) return std::unexpected(updates_error("The array element descriptor is unavailable."));
    return build_array_mutation_expression(array->items, **descriptor.element_type, descriptor.dimensions, depth, budget);
  }
  if (kind == DeclaredTypeKind::Struct) {
    auto* s = std::get_if<dt::TypedStructMutationDto>(&value.value);
    if (!s) return std::unexpected(typed_shape_error("STRUCT"));
    std::unordered_map<std::string_view, const TypedMutationValueDto*> given;
    for (const dt::TypedNamedMutationDto& f : s->fields)
      if (!given.emplace(f.name, &*f.value).second) return std::unexpected(updates_error("Duplicate STRUCT field: " + f.name));
    if (given.size() != descriptor.fields.size())
      return std::unexpected(updates_error("The STRUCT mutation must provide every declared field exactly once."));
    TypedMutationExpression out{"struct_pack(", {}, {}};
    bool first = true;
    for (const dt::DeclaredTypeMemberDto& field : descriptor.fields) {
      auto it = given.find(field.name);
      if (it == given.end()) return std::unexpected(updates_error("Missing STRUCT field: " + field.name));
      auto part = build_typed_mutation_expression(*it->second, *field.type_descriptor, depth + 1, budget);
      if (!part) return std::unexpected(std::move(part).error());
      if (!first) out.sql += ", ";
      first = false;
      append(out, std::move(*part));
    }
    out.sql += ")";
    return out;
  }
  // Union.
  auto* u = std::get_if<dt::TypedUnionMutationDto>(&value.value);
  if (!u) return std::unexpected(typed_shape_error("UNION"));
  const dt::DeclaredTypeMemberDto* variant = dt::find_union_member(descriptor.variants, u->variant);
  if (!variant) return std::unexpected(updates_error("Unknown UNION variant: " + u->variant));
  auto inner = build_typed_mutation_expression(*u->value, *variant->type_descriptor, depth + 1, budget);
  if (!inner) return std::unexpected(std::move(inner).error());
  TypedMutationExpression out{"union_value(" + quote_string_literal(u->variant) + ", ", {}, {}};
  append(out, std::move(*inner));
  out.sql += ")";
  return out;
}

BackendResult<TypedMutationExpression> mutation_leaf(const TableValueDto& value, TypedMutationValueBudget& budget) {
  uint64_t bytes = 0;
  if (auto* t = std::get_if<TableValueDto::Text>(&value.value)) bytes = t->text.size();
  if (auto* b = std::get_if<TableValueDto::Blob>(&value.value)) bytes = b->hex.size();
  budget.payload_bytes = saturating_add(budget.payload_bytes, bytes);
  if (budget.payload_bytes > kTypedMutationMaxPayloadBytes)
    return std::unexpected(updates_error("The typed value exceeds the structured mutation payload limit."));
  auto engine = value_to_mutation_sql(value);
  if (!engine) return std::unexpected(std::move(engine).error());
  TypedMutationExpression out{"?", {}, {}};
  out.params.push_back(std::move(*engine));
  out.preview_params.push_back(CellUpdateSqlPreviewParamDto{value});
  return out;
}

BackendResult<vantu::Value> value_to_mutation_sql(TableValueDto value) {
  return std::visit(
      [](auto&& v) -> BackendResult<vantu::Value> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TableValueDto::Null>) return vantu::Value();
        else if constexpr (std::is_same_v<V, int64_t>) return vantu::Value(v);
        else if constexpr (std::is_same_v<V, double>) return vantu::Value(v);
        else if constexpr (std::is_same_v<V, TableValueDto::Text>) return vantu::Value(std::move(v.text));
        else if constexpr (std::is_same_v<V, bool>) return vantu::Value(int64_t{v ? 1 : 0});
        else if constexpr (std::is_same_v<V, TableValueDto::Blob>) {
          auto bytes = media::hex_decode(v.hex);
          if (!bytes) return std::unexpected(std::move(bytes).error());
          return vantu::Value(std::move(*bytes));
        } else if constexpr (std::is_same_v<V, dt::BlobValuePreviewDto>)
          return std::unexpected(
              services::invalid_input("A bounded BLOB preview cannot be written back as the full value.", "value"));
        else
          return std::unexpected(
              services::invalid_input("Structured values must use the data-only typed mutation input.", "value"));
      },
      std::move(value.value));
}

BackendResult<void> ensure_structured_mutation_capability(const TableColumnDto& column, const TableMetadataDto& metadata) {
  const DeclaredTypeDescriptorDto* resolved = resolved_descriptor(column.type_descriptor);
  if (!resolved) return {};
  const dt::StructuredTypeCapabilityDto* family = nullptr;
  switch (resolved->kind) {
    case DeclaredTypeKind::Array: family = &metadata.type_capabilities.arrays; break;
    case DeclaredTypeKind::Struct: family = &metadata.type_capabilities.structs; break;
    case DeclaredTypeKind::Union: family = &metadata.type_capabilities.unions; break;
    default: return {};
  }
  const DeclaredTypeDescriptorDto& own = column.type_descriptor;
  if (own.status != DeclaredTypeStatus::Resolved || own.editor_tier == TypeEditorTier::ReadOnly)
    return std::unexpected(services::invalid_input(
        own.reason.value_or("Structured column " + column.name + " is not resolved to an editable type."), "value"));
  if (family->mutation.state != dt::TypeCapabilityState::Supported)
    return std::unexpected(services::invalid_input(
        family->mutation.reason.value_or("Structured mutations are unavailable for this table and engine."), "value"));
  return {};
}

BackendError raw_composite_mutation_error(std::string_view column_name) {
  return services::invalid_input(
      "Column " + std::string(column_name) + " uses engine-owned composite storage; use a typed mutation or NULL.",
      "value");
}

BackendResult<void> ensure_raw_blob_value_allowed(const TableValueDto& value, const TableColumnDto& column) {
  if (std::holds_alternative<TableValueDto::Blob>(value.value) && !descriptor_allows_raw_blob(column.type_descriptor))
    return std::unexpected(services::invalid_input(
        "Column " + column.name + " uses decoded typed storage; raw BLOB bytes are not a writable value.", "value"));
  return {};
}

bool descriptor_allows_raw_blob(const DeclaredTypeDescriptorDto& descriptor) {
  const DeclaredTypeDescriptorDto* d = resolved_descriptor(descriptor);
  if (!d) return false;
  if (d->kind == DeclaredTypeKind::Unknown) return true;
  if (d->kind == DeclaredTypeKind::Builtin) return d->name == "any" || d->name == "blob" || d->name == "bytea";
  return false;
}

bool descriptor_disallows_null(const DeclaredTypeDescriptorDto& descriptor) {
  for (const DeclaredTypeDescriptorDto* d = &descriptor; d; d = d->base_type ? &**d->base_type : nullptr)
    for (const dt::DeclaredTypeConstraintDto& c : d->constraints)
      if (sessions::ascii_lower(c.expression) == "not null") return true;
  return false;
}

std::optional<std::string> descriptor_domain_default(const DeclaredTypeDescriptorDto& descriptor) {
  for (const DeclaredTypeDescriptorDto* d = descriptor.base_type ? &**descriptor.base_type : nullptr; d;
       d = d->base_type ? &**d->base_type : nullptr)
    for (const dt::DeclaredTypeConstraintDto& c : d->constraints)
      if (c.expression.size() >= 8 && c.expression.starts_with("DEFAULT ")) return c.expression.substr(8);
  return std::nullopt;
}

std::optional<std::string> render_validation_type(const DeclaredTypeDescriptorDto& descriptor) {
  if (descriptor.status != DeclaredTypeStatus::Resolved) return std::nullopt;
  if (descriptor.kind == DeclaredTypeKind::Array) {
    if (!descriptor.element_type) return std::nullopt;
    auto element = render_validation_type(**descriptor.element_type);
    if (!element || descriptor.dimensions < 1 || descriptor.dimensions > kMaxArrayDimensions) return std::nullopt;
    for (uint32_t i = 0; i < descriptor.dimensions; ++i) *element += "[]";
    return element;
  }
  if (descriptor.kind == DeclaredTypeKind::Unknown || descriptor.name.empty()) return std::nullopt;
  std::string out = quote_identifier(descriptor.name);
  if (!descriptor.parameters.empty()) {
    std::vector<std::string> texts;
    for (const dt::DeclaredTypeParameterDto& p : descriptor.parameters) texts.push_back(p.value);
    auto rendered = dt::render_type_parameters(texts);
    if (!rendered) return std::nullopt;
    out += "(";
    for (size_t i = 0; i < rendered->size(); ++i) out += (i ? ", " : "") + (*rendered)[i];
    out += ")";
  }
  return out;
}

}  // namespace veldorn::editing
