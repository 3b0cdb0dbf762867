// Row identity strategies, conditions and RETURNING identities.
#include "app/editing/row_identity.hpp"

#include <charconv>

#include "app/sessions/text.hpp"

namespace veldorn::editing {

namespace dt = database::table;

namespace {

bool iequals(std::string_view a, std::string_view b) { return sessions::ascii_lower(a) == sessions::ascii_lower(b); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

BackendError identity_mismatch() {
  return services::invalid_input("Row identity does not match the selected table metadata.", "row_identity");
}
BackendError no_rowid_alias() {
  return services::invalid_input("This table does not expose an editable rowid alias.", "row_identity");
}
BackendError no_stable_identity() {
  return services::invalid_input("This table does not expose a stable editable row identity.", "row_identity");
}

}  // namespace

const std::string_view kStableIdentityRequiredReason =
    "Structured projection and mutation require a stable row identity supported by Vel Dorn; WITHOUT ROWID and "
    "unknown-identity tables remain read-only.";

RowIdentityStrategy row_identity_strategy(SchemaObjectType kind, const std::vector<TableColumnDto>& columns,
                                          const std::optional<std::string>& create_sql) {
  if (kind != SchemaObjectType::Table) return {RowIdentityStrategy::Unknown{}};
  if (create_sql) {
    std::string_view trimmed = *create_sql;
    while (!trimmed.empty() && (trimmed.front() == ' ' || (trimmed.front() >= '\t' && trimmed.front() <= '\r')))
      trimmed.remove_prefix(1);
    const std::string upper = ascii_upper(trimmed);
    if (upper.size() >= 20 && upper.starts_with("CREATE VIRTUAL TABLE")) return {RowIdentityStrategy::Unknown{}};
    if (ascii_upper(*create_sql).find("WITHOUT ROWID") != std::string::npos) return {RowIdentityStrategy::WithoutRowId{}};
  }
  const TableColumnDto* key = nullptr;
  size_t key_count = 0;
  for (const TableColumnDto& c : columns)
    if (c.primary_key_position != 0) {
      ++key_count;
      key = &c;
    }
  if (key_count == 1 && iequals(key->data_type, "integer")) return {RowIdentityStrategy::IntegerPrimaryKey{key->name}};
  if (accessible_rowid_alias(columns)) return {RowIdentityStrategy::RowId{}};
  return {RowIdentityStrategy::Unknown{}};
}

std::optional<std::string_view> accessible_rowid_alias(const std::vector<TableColumnDto>& columns) {
  for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const TableColumnDto& c : columns) taken = taken || iequals(c.name, alias);
    if (!taken) return alias;
  }
  return std::nullopt;
}

std::optional<std::string> row_id_expression(const RowIdentityStrategy& strategy,
                                             const std::vector<TableColumnDto>& columns) {
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy.value)) {
    if (auto alias = accessible_rowid_alias(columns)) return quote_identifier(*alias);
    return std::nullopt;
  }
  if (auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&strategy.value)) return quote_identifier(key->column);
  return std::nullopt;
}

std::optional<std::string> row_id_value(const vantu::Value& value) {
  if (const int64_t* i = value.integer()) return std::to_string(*i);
  return std::nullopt;
}

std::optional<int64_t> parse_row_id_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  std::string_view parse = text[0] == '+' ? text.substr(1) : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return v;
}

std::optional<RowIdentityValue> row_identity_from_row_id_text(std::string_view text, const RowIdentityStrategy& strategy) {
  auto v = parse_row_id_text(text);
  if (!v) return std::nullopt;
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy.value)) return RowIdentityValue{dt::RowIdentityRowId{*v}};
  if (auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&strategy.value))
    return RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{key->column, *v}};
  return std::nullopt;
}

BackendResult<RowIdentityWhere> row_identity_where_clause(const RowIdentityValue& identity,
                                                          const TableMetadataDto& metadata) {
  if (auto* id = std::get_if<dt::RowIdentityRowId>(&identity.value)) {
    if (!std::holds_alternative<RowIdentityStrategy::RowId>(metadata.row_identity.value))
      return std::unexpected(identity_mismatch());
    auto alias = accessible_rowid_alias(metadata.columns);
    if (!alias) return std::unexpected(no_rowid_alias());
    return RowIdentityWhere{quote_identifier(*alias), vantu::Value(id->value)};
  }
  const auto& pk = std::get<dt::RowIdentityIntegerPrimaryKey>(identity.value);
  auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&metadata.row_identity.value);
  if (!key || key->column != pk.column) return std::unexpected(identity_mismatch());
  return RowIdentityWhere{quote_identifier(key->column), vantu::Value(pk.value)};
}

std::string identity_key(const RowIdentityValue& identity) {
  if (auto* id = std::get_if<dt::RowIdentityRowId>(&identity.value)) return "row-id:" + std::to_string(id->value);
  const auto& pk = std::get<dt::RowIdentityIntegerPrimaryKey>(identity.value);
  return "integer-primary-key:" + pk.column + ":" + std::to_string(pk.value);
}

BackendResult<std::string> mutation_returning_identity_expression(const TableMetadataDto& metadata) {
  if (std::holds_alternative<RowIdentityStrategy::RowId>(metadata.row_identity.value)) {
    auto alias = accessible_rowid_alias(metadata.columns);
    if (!alias) return std::unexpected(no_rowid_alias());
    return quote_identifier(*alias);
  }
  if (auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&metadata.row_identity.value))
    return quote_identifier(key->column);
  return std::unexpected(no_stable_identity());
}

BackendResult<RowIdentityValue> mutation_returned_identity(const vantu::Value& value, const TableMetadataDto& metadata) {
  const int64_t* v = value.integer();
  if (!v)
    return std::unexpected(
        BackendError::Sql{"Mutation RETURNING did not produce an integer row identity.", std::nullopt, std::nullopt});
  if (std::holds_alternative<RowIdentityStrategy::RowId>(metadata.row_identity.value))
    return RowIdentityValue{dt::RowIdentityRowId{*v}};
  if (auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&metadata.row_identity.value))
    return RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{key->column, *v}};
  return std::unexpected(no_stable_identity());
}

std::optional<RowIdentityValue> row_identity_from_inserted_row(const TableRowDto& row, const TableMetadataDto& metadata) {
  if (auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&metadata.row_identity.value)) {
    size_t position = 0;
    for (const TableColumnDto& c : metadata.columns) {
      if (c.hidden) continue;
      if (c.name == key->column) {
        if (position >= row.values.size()) return std::nullopt;
        if (auto* v = std::get_if<int64_t>(&row.values[position].value))
          return RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{key->column, *v}};
        return std::nullopt;
      }
      ++position;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<RowIdentityStrategy::RowId>(metadata.row_identity.value)) {
    if (!row.row_id) return std::nullopt;
    if (auto v = parse_row_id_text(*row.row_id)) return RowIdentityValue{dt::RowIdentityRowId{*v}};
  }
  return std::nullopt;
}

void apply_row_identity_structured_capability(const RowIdentityStrategy& strategy,
                                              TableTypeCapabilitiesDto& capabilities,
                                              std::vector<TableColumnDto>& columns) {
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy.value) ||
      std::holds_alternative<RowIdentityStrategy::IntegerPrimaryKey>(strategy.value))
    return;
  using dt::TypeCapabilityState;
  auto supported = [](const dt::StructuredTypeCapabilityDto& c) {
    return c.projection.state == TypeCapabilityState::Supported || c.mutation.state == TypeCapabilityState::Supported;
  };
  const bool arrays = supported(capabilities.arrays), structs = supported(capabilities.structs),
             unions = supported(capabilities.unions);
  for (dt::StructuredTypeCapabilityDto* family : {&capabilities.arrays, &capabilities.structs, &capabilities.unions})
    for (dt::TypeCapabilityStateDto* state : {&family->projection, &family->mutation})
      if (state->state == TypeCapabilityState::Supported) {
        state->state = TypeCapabilityState::Unsupported;
        state->reason = std::string(kStableIdentityRequiredReason);
      }
  for (TableColumnDto& column : columns) {
    const dt::DeclaredTypeDescriptorDto* d = &column.type_descriptor;
    while (d && d->kind == dt::DeclaredTypeKind::Domain) d = d->base_type ? &**d->base_type : nullptr;
    if (!d) continue;
    const bool noted = (d->kind == dt::DeclaredTypeKind::Array && arrays) ||
                       (d->kind == dt::DeclaredTypeKind::Struct && structs) ||
                       (d->kind == dt::DeclaredTypeKind::Union && unions);
    if (!noted || column.type_descriptor.status != dt::DeclaredTypeStatus::Resolved) continue;
    column.type_descriptor.status = dt::DeclaredTypeStatus::Unsupported;
    column.type_descriptor.editor_tier = dt::TypeEditorTier::ReadOnly;
    column.type_descriptor.reason = std::string(kStableIdentityRequiredReason);
  }
}

}  // namespace veldorn::editing
