// Building and reading bounded projections.
#include "app/browsing/projection.hpp"

#include "app/browsing/revision.hpp"
#include "app/browsing/sql_text.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::browsing {

using database::table::BlobValuePreviewDto;
using database::table::DeclaredTypeStatus;
using database::table::StructuredValueErrorDto;
using database::table::TypeCapabilityState;
using database::table::TypeEditorTier;
using sessions::database_error;

namespace {

constexpr uint32_t kMaxProjectedDepth = 8;

void append_guarded(std::vector<std::string>& list, const std::optional<std::string>& guard, std::string expression) {
  if (!guard) list.push_back(std::move(expression));
  else list.push_back("CASE WHEN " + *guard + " THEN " + expression + " ELSE NULL END");
}

// The text bound is tested only once the value is known to be a text, in a nested CASE (AND and
// OR may evaluate both sides, and measuring a number renders it as text first). The byte length
// stays length(CAST(e AS BLOB)) so that the page SQL also runs on SQLite releases without
// octet_length. The simple CASE reads typeof(e) once and compares it as typeof(e) = '...' does.
void append_scalar_projection(const std::string& e, const std::optional<std::string>& guard, bool bounded, uint64_t limit,
                              std::vector<std::string>& list) {
  const std::string l = std::to_string(limit);
  const std::string is_blob = "typeof(" + e + ") = 'blob'";
  const std::string byte_length = "length(CAST(" + e + " AS BLOB))";
  append_guarded(list, guard,
                 bounded ? "CASE typeof(" + e + ") WHEN 'blob' THEN NULL WHEN 'text' THEN CASE WHEN " + byte_length +
                               " > " + l + " THEN NULL ELSE " + e + " END ELSE " + e + " END"
                         : "CASE WHEN " + is_blob + " THEN NULL ELSE " + e + " END");
  append_guarded(list, guard, "CASE WHEN " + is_blob + " THEN length(" + e + ") ELSE NULL END");
  append_guarded(list, guard, "CASE WHEN " + is_blob + " THEN hex(substr(" + e + ", 1, 32)) ELSE NULL END");
  if (bounded)
    append_guarded(list, guard,
                   "CASE WHEN typeof(" + e + ") = 'text' THEN CASE WHEN " + byte_length + " > " + l + " THEN " +
                       byte_length + " END END");
}

// A described value: whether it is NULL, its byte length and the hexadecimal text of its first 32
// bytes. Length and preview are both taken of the value's bytes, so a text in a structured column
// gives a length and a preview that agree.
ValueProjectionPlan unavailable(const std::string& e, const std::optional<std::string>& guard,
                                const DeclaredTypeDescriptorDto& d, std::string code, std::string message,
                                std::vector<std::string>& list) {
  append_guarded(list, guard, e + " IS NULL");
  append_guarded(list, guard, "length(CAST(" + e + " AS BLOB))");
  append_guarded(list, guard, "hex(substr(CAST(" + e + " AS BLOB), 1, 32))");
  return {ValueProjectionPlan::Unavailable{d.kind, std::move(message), std::move(code)}};
}

bool reserve(ProjectionBudget& b, uint32_t cost) {
  if (b.nodes_left == 0 || b.cost_left < cost) return false;
  b.nodes_left -= 1;
  b.cost_left -= cost;
  return true;
}

ValueProjectionPlan array_plan(const std::string& e, const std::optional<std::string>& guard,
                               const DeclaredTypeDescriptorDto& d, uint32_t depth, ProjectionBudget& budget,
                               std::vector<std::string>& list);
ValueProjectionPlan struct_plan(const std::string& e, const std::optional<std::string>& guard,
                                const DeclaredTypeDescriptorDto& d, uint32_t depth, ProjectionBudget& budget,
                                std::vector<std::string>& list);
ValueProjectionPlan union_plan(const std::string& e, const std::optional<std::string>& guard,
                               const DeclaredTypeDescriptorDto& d, uint32_t depth, ProjectionBudget& budget,
                               std::vector<std::string>& list);

bool structured(const DeclaredTypeDescriptorDto* base) {
  return base && (base->kind == DeclaredTypeKind::Array || base->kind == DeclaredTypeKind::Struct ||
                  base->kind == DeclaredTypeKind::Union);
}

ValueProjectionPlan scalar_plan(const std::string& e, const std::optional<std::string>& guard,
                                const DeclaredTypeDescriptorDto& d, const TableColumnDto* column, bool bounded,
                                uint64_t limit, std::vector<std::string>& list) {
  append_scalar_projection(e, guard, bounded, limit, list);
  const DeclaredTypeDescriptorDto* base = descriptor_base(d);
  bool is_boolean = base && base->kind == DeclaredTypeKind::Builtin && base->name == "boolean";
  if (column) is_boolean = is_boolean && column->type_descriptor.status == DeclaredTypeStatus::Resolved;
  ValueProjectionPlan::Scalar s{is_boolean, descriptor_allows_raw_blob(d), d.kind, std::nullopt};
  if (bounded) s.text_bound_kind = d.kind;
  return {s};
}

BackendResult<vantu::Value> value_at(const vantu::Row& row, size_t& index) {
  auto v = row.get_value(index++);
  if (!v) return std::unexpected(database_error(std::move(v).error()));
  return std::move(*v);
}

uint64_t non_negative(const int64_t* n) { return n && *n > 0 ? static_cast<uint64_t>(*n) : 0; }

}  // namespace

TableValueDto blob_preview_of(std::span<const uint8_t> bytes) {
  const auto shown = bytes.subspan(0, std::min<size_t>(bytes.size(), kBlobPreviewBytes));
  return {BlobValuePreviewDto{bytes.size(), hex_encode(shown), bytes.size() > kBlobPreviewBytes}};
}

TableValueDto structured_projection_error(DeclaredTypeKind kind, std::string code, std::string message,
                                          uint64_t byte_length, std::string revision) {
  return {StructuredValueErrorDto{kind, std::move(code), std::move(message), byte_length, std::move(revision), true}};
}

namespace {

std::string string_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string guarded_by(const std::optional<std::string>& outer, std::string inner) {
  return outer ? "(" + *outer + ") AND (" + inner + ")" : inner;
}

bool room_for_member(const ProjectionBudget& b) { return b.nodes_left > 0 && b.cost_left >= 3; }

ValueProjectionPlan array_plan(const std::string& e, const std::optional<std::string>& guard,
                               const DeclaredTypeDescriptorDto& d, uint32_t depth, ProjectionBudget& budget,
                               std::vector<std::string>& list) {
  append_guarded(list, guard, e + " IS NULL");
  append_guarded(list, guard, "array_length(" + e + ")");
  append_guarded(list, guard, "length(" + e + ")");
  append_guarded(list, guard, "hex(substr(" + e + ", 1, 32))");
  ValueProjectionPlan::Array a{d.kind, d.dimensions, {}};
  if (!d.element_type) return {std::move(a)};
  const std::string element_guard = guarded_by(guard, "array_length(" + e + ") IS NOT NULL");
  // The element of an n-dimensional array is an array of n - 1 dimensions over the same element type.
  DeclaredTypeDescriptorDto element = **d.element_type;
  if (d.dimensions >= 2) {
    element = d;
    element.dimensions = d.dimensions - 1;
    element.declared_type = (*d.element_type)->declared_type;
    for (uint32_t i = 0; i + 1 < d.dimensions; ++i) element.declared_type += "[]";
  }
  for (uint64_t i = 1; a.elements.size() < budget.max_items && room_for_member(budget); ++i)
    a.elements.push_back(build_value_projection("array_element(" + e + ", " + std::to_string(i) + ")", element_guard,
                                                element, nullptr, depth + 1, budget, list));
  return {std::move(a)};
}

ValueProjectionPlan struct_plan(const std::string& e, const std::optional<std::string>& guard,
                                const DeclaredTypeDescriptorDto& d, uint32_t depth, ProjectionBudget& budget,
                                std::vector<std::string>& list) {
  const std::string shape = "array_length(" + e + ") = " + std::to_string(d.fields.size());
  append_guarded(list, guard, e + " IS NULL");
  append_guarded(list, guard, shape);
  append_guarded(list, guard, "length(" + e + ")");
  append_guarded(list, guard, "hex(substr(" + e + ", 1, 32))");
  const std::string member_guard = guarded_by(guard, shape);
  ValueProjectionPlan::Struct st{d.kind, {}, false};
  for (const auto& field : d.fields) {
    if (!room_for_member(budget)) break;
    st.fields.push_back({field.name, build_value_projection("struct_extract(" + e + ", " + string_literal(field.name) + ")",
                                                            member_guard, *field.type_descriptor, nullptr, depth + 1,
                                                            budget, list)});
  }
  st.fields_omitted = st.fields.size() < d.fields.size();
  return {std::move(st)};
}

ValueProjectionPlan union_plan(const std::string& e, const std::optional<std::string>& guard,
                               const DeclaredTypeDescriptorDto& d, uint32_t depth, ProjectionBudget& budget,
                               std::vector<std::string>& list) {
  const std::string shape = "union_tag(" + e + ") IS NOT NULL AND array_length(substr(" + e + ", 2)) = 1";
  append_guarded(list, guard, e + " IS NULL");
  append_guarded(list, guard, "union_tag(" + e + ")");
  append_guarded(list, guard, shape);
  append_guarded(list, guard, "length(" + e + ")");
  append_guarded(list, guard, "hex(substr(" + e + ", 1, 32))");
  ValueProjectionPlan::Union u{d.kind, {}, false};
  for (const auto& variant : d.variants) {
    if (!room_for_member(budget)) break;
    const std::string q = string_literal(variant.name);
    u.variants.push_back({variant.name, build_value_projection("union_extract(" + e + ", " + q + ")",
                                                               guarded_by(guard, shape + " AND union_tag(" + e + ") = " + q),
                                                               *variant.type_descriptor, nullptr, depth + 1, budget,
                                                               list)});
  }
  u.variants_omitted = u.variants.size() < d.variants.size();
  return {std::move(u)};
}

}  // namespace

ValueProjectionPlan build_value_projection(const std::string& e, const std::optional<std::string>& guard,
                                           const DeclaredTypeDescriptorDto& d, const TableColumnDto* column,
                                           uint32_t depth, ProjectionBudget& budget, std::vector<std::string>& list) {
  const DeclaredTypeDescriptorDto* base = descriptor_base(d);
  if (structured(base)) {
    const uint64_t limit = depth > 0 ? kNestedTextBound : kTopLevelTextBound;
    const bool bounded = d.editor_tier == TypeEditorTier::Json || depth > 0;
    const bool resolved = d.status == DeclaredTypeStatus::Resolved;
    const uint32_t cost = resolved && (d.kind == DeclaredTypeKind::Array || d.kind == DeclaredTypeKind::Struct) ? 4
                          : resolved && d.kind == DeclaredTypeKind::Union                                        ? 5
                                                                                                                  : 3;
    const bool reserved = reserve(budget, cost);
    if (!resolved)
      return unavailable(e, guard, d, "structured-capability-unavailable",
                         d.reason.value_or("The declared structured type is unavailable and remains read-only."), list);
    if (d.editor_tier == TypeEditorTier::ReadOnly)
      return unavailable(e, guard, d, "structured-capability-unavailable",
                         d.reason.value_or("The resolved structured type is read-only for this table."), list);
    if (!budget.isolated)
      return unavailable(e, guard, d, "structured-cell-deferred",
                         "The structured cell requires an isolated bounded decode.", list);
    if (depth > kMaxProjectedDepth || !reserved)
      return unavailable(e, guard, d, "projection-budget-exceeded",
                         "The structured value exceeds the bounded table projection budget.", list);
    if (d.kind == DeclaredTypeKind::Array) return array_plan(e, guard, d, depth, budget, list);
    if (d.kind == DeclaredTypeKind::Struct) return struct_plan(e, guard, d, depth, budget, list);
    if (d.kind == DeclaredTypeKind::Union) return union_plan(e, guard, d, depth, budget, list);
    return scalar_plan(e, guard, d, column, bounded, limit, list);
  }
  // Every top-level text is bounded, whatever the column's type: a long text comes back as its
  // length, never whole.
  if (depth == 0) return scalar_plan(e, guard, d, column, true, kTopLevelTextBound, list);
  const bool reserved = reserve(budget, 4);
  if (depth > kMaxProjectedDepth || !reserved)
    return unavailable(e, guard, d, "projection-budget-exceeded",
                       "The structured value exceeds the bounded table projection budget.", list);
  return scalar_plan(e, guard, d, column, true, kNestedTextBound, list);
}

namespace {

using database::table::TypedArrayValueDto;
using database::table::TypedNamedValueDto;
using database::table::TypedStructValueDto;
using database::table::TypedUnionValueDto;

bool flag_set(const vantu::Value& v) {
  const int64_t* n = v.integer();
  return n && *n != 0;
}

}  // namespace

BackendResult<TableValueDto> ValueProjectionPlan::read_array(const Array& a, const vantu::Row& row, size_t& index) {
  auto is_null = value_at(row, index);
  if (!is_null) return std::unexpected(std::move(is_null).error());
  auto count = value_at(row, index);
  if (!count) return std::unexpected(std::move(count).error());
  auto revision = projected_revision(row, index);
  if (!revision) return std::unexpected(std::move(revision).error());
  std::vector<TableValueDto> items;
  for (const ValueProjectionPlan& p : a.elements) {
    auto item = p.read(row, index);
    if (!item) return std::unexpected(std::move(item).error());
    items.push_back(std::move(*item));
  }
  if (flag_set(*is_null)) return TableValueDto::null();
  const int64_t* total = count->integer();
  if (!total)
    return structured_projection_error(a.kind, "array-decode-error",
                                       "The database value could not be decoded as the resolved typed array.",
                                       revision->first, std::move(revision->second));
  const uint64_t n = non_negative(total);
  if (items.size() > n) items.resize(n);
  const bool truncated = a.elements.size() < n;
  return TableValueDto{
      TypedArrayValueDto{a.dimensions, std::move(items), n, truncated, revision->first, std::move(revision->second)}};
}

BackendResult<TableValueDto> ValueProjectionPlan::read_struct(const Struct& st, const vantu::Row& row, size_t& index) {
  auto is_null = value_at(row, index);
  if (!is_null) return std::unexpected(std::move(is_null).error());
  auto shape = value_at(row, index);
  if (!shape) return std::unexpected(std::move(shape).error());
  auto revision = projected_revision(row, index);
  if (!revision) return std::unexpected(std::move(revision).error());
  std::vector<TypedNamedValueDto> fields;
  for (const Named& f : st.fields) {
    auto v = f.plan.read(row, index);
    if (!v) return std::unexpected(std::move(v).error());
    fields.push_back({f.name, std::move(*v)});
  }
  if (flag_set(*is_null)) return TableValueDto::null();
  if (!flag_set(*shape))
    return structured_projection_error(st.kind, "struct-decode-error",
                                       "The database value could not be decoded as the resolved STRUCT.",
                                       revision->first, std::move(revision->second));
  return TableValueDto{
      TypedStructValueDto{std::move(fields), st.fields_omitted, revision->first, std::move(revision->second)}};
}

BackendResult<TableValueDto> ValueProjectionPlan::read_union(const Union& u, const vantu::Row& row, size_t& index) {
  auto is_null = value_at(row, index);
  if (!is_null) return std::unexpected(std::move(is_null).error());
  auto tag = value_at(row, index);
  if (!tag) return std::unexpected(std::move(tag).error());
  auto shape = value_at(row, index);
  if (!shape) return std::unexpected(std::move(shape).error());
  auto revision = projected_revision(row, index);
  if (!revision) return std::unexpected(std::move(revision).error());
  std::vector<TableValueDto> values;
  for (const Named& v : u.variants) {
    auto value = v.plan.read(row, index);
    if (!value) return std::unexpected(std::move(value).error());
    values.push_back(std::move(*value));
  }
  if (flag_set(*is_null)) return TableValueDto::null();
  const std::string* active = tag->text();
  if (!active || !flag_set(*shape))
    return structured_projection_error(u.kind, "union-decode-error",
                                       "The database value could not be decoded as the resolved UNION.",
                                       revision->first, std::move(revision->second));
  for (size_t i = 0; i < u.variants.size(); ++i)
    if (u.variants[i].name == *active)
      return TableValueDto{TypedUnionValueDto{*active, std::move(values[i]), u.variants_omitted, revision->first,
                                              std::move(revision->second)}};
  if (u.variants_omitted)
    return structured_projection_error(u.kind, "projection-budget-exceeded",
                                       "The active UNION variant was omitted by the bounded projection budget.",
                                       revision->first, std::move(revision->second));
  return structured_projection_error(u.kind, "union-variant-error",
                                     "The UNION value uses a variant not present in its resolved definition.",
                                     revision->first, std::move(revision->second));
}

BackendResult<TableValueDto> ValueProjectionPlan::read(const vantu::Row& row, size_t& index) const {
  if (const auto* u = std::get_if<Unavailable>(&value)) {
    auto is_null = value_at(row, index);
    if (!is_null) return std::unexpected(std::move(is_null).error());
    auto revision = projected_revision(row, index);
    if (!revision) return std::unexpected(std::move(revision).error());
    const int64_t* flag = is_null->integer();
    if (flag && *flag != 0) return TableValueDto::null();
    return structured_projection_error(u->kind, u->code, u->message, revision->first, std::move(revision->second));
  }
  if (const auto* a = std::get_if<Array>(&value)) return read_array(*a, row, index);
  if (const auto* st = std::get_if<Struct>(&value)) return read_struct(*st, row, index);
  if (const auto* u = std::get_if<Union>(&value)) return read_union(*u, row, index);
  const auto& s = std::get<Scalar>(value);
  auto v = value_at(row, index);
  if (!v) return std::unexpected(std::move(v).error());
  auto blob_length = value_at(row, index);
  if (!blob_length) return std::unexpected(std::move(blob_length).error());
  auto blob_preview = value_at(row, index);
  if (!blob_preview) return std::unexpected(std::move(blob_preview).error());
  if (s.text_bound_kind) {
    auto overflow = value_at(row, index);
    if (!overflow) return std::unexpected(std::move(overflow).error());
    if (const int64_t* n = overflow->integer())
      return structured_projection_error(*s.text_bound_kind, "structured-text-budget-exceeded",
                                         "The decoded text exceeds the bounded structured-value payload limit.",
                                         non_negative(n), "");
  }
  const int64_t* length = blob_length->integer();
  const std::string* preview = blob_preview->text();
  if (length && preview) {
    const uint64_t n = non_negative(length);
    if (s.allows_raw_blob) return TableValueDto{BlobValuePreviewDto{n, *preview, n > preview->size() / 2}};
    auto token = structured_revision_token(n, *preview);
    if (!token) return std::unexpected(std::move(token).error());
    return structured_projection_error(s.kind, "typed-scalar-decode-error",
                                       "The runtime BLOB could not be decoded as the resolved scalar type.", n,
                                       std::move(*token));
  }
  if (v->is_null()) return TableValueDto::null();
  if (const int64_t* i = v->integer()) {
    if (s.is_boolean && (*i == 0 || *i == 1)) return TableValueDto::boolean(*i == 1);
    return TableValueDto::integer(*i);
  }
  if (const double* r = v->real()) return TableValueDto::real(*r);
  if (const std::string* t = v->text()) return TableValueDto::text(*t);
  return blob_preview_of(*v->blob());
}

TableProjectionPlan TableProjectionPlan::build_with_budget(const std::vector<const TableColumnDto*>& columns,
                                                           ProjectionBudget budget) {
  TableProjectionPlan plan;
  for (const TableColumnDto* c : columns)
    plan.plans.push_back(build_value_projection(quote_identifier(c->name), std::nullopt, c->type_descriptor, c, 0, budget,
                                                plan.select_list));
  return plan;
}

TableProjectionPlan TableProjectionPlan::build_safe(const std::vector<const TableColumnDto*>& columns) {
  return build_with_budget(columns, ProjectionBudget{});
}

std::string TableProjectionPlan::joined() const {
  std::string out;
  for (const std::string& e : select_list) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

std::string bounded_table_projection(const std::vector<const TableColumnDto*>& columns) {
  ProjectionBudget budget;
  budget.isolated = true;
  return TableProjectionPlan::build_with_budget(columns, budget).joined();
}

BackendResult<std::vector<TableValueDto>> bounded_table_values(const vantu::Row& row,
                                                              const std::vector<const TableColumnDto*>& columns,
                                                              size_t first_index) {
  ProjectionBudget budget;
  budget.isolated = true;
  const TableProjectionPlan plan = TableProjectionPlan::build_with_budget(columns, budget);
  std::vector<TableValueDto> out;
  size_t index = first_index;
  for (const ValueProjectionPlan& p : plan.plans) {
    auto v = p.read(row, index);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::pair<std::vector<std::string>, ValueProjectionPlan> isolated_structured_projection(const TableColumnDto& column) {
  ProjectionBudget budget;
  budget.isolated = true;
  std::vector<std::string> list;
  const std::string e = quote_identifier(column.name);
  ValueProjectionPlan plan = build_value_projection(e, std::nullopt, column.type_descriptor, &column, 0, budget, list);
  list.push_back("CAST(" + e + " AS BLOB)");
  return {std::move(list), std::move(plan)};
}

namespace {

// The byte length and revision a structured value or refusal carries; 0 and none otherwise.
std::pair<uint64_t, std::string> carried_revision(const TableValueDto& value) {
  if (auto r = structured_value_revision(value)) return std::move(*r);
  return {0, std::string()};
}

void set_revision(TableValueDto& value, std::string token) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TypedArrayValueDto> || std::is_same_v<V, TypedStructValueDto> ||
                      std::is_same_v<V, TypedUnionValueDto>)
          v.revision = std::move(token);
      },
      value.value);
}

}  // namespace

BackendResult<TableValueDto> read_isolated_structured_projection(const vantu::Row& row, const ValueProjectionPlan& plan,
                                                                 const TableColumnDto& column) {
  size_t index = 0;
  auto decoded = plan.read(row, index);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (std::holds_alternative<TableValueDto::Null>(decoded->value)) return decoded;
  auto whole = row.get_value(index);
  if (!whole) return std::unexpected(sessions::sql_error(std::move(whole).error()));
  if (const vantu::Blob* bytes = whole->blob()) {
    if (editing::structured_transport_is_complete(*decoded)) set_revision(*decoded, structured_full_revision_token(*bytes));
    return decoded;
  }
  auto [length, revision] = carried_revision(*decoded);
  return structured_projection_error(column.type_descriptor.kind, "structured-payload-budget-exceeded",
                                     "The structured value exceeds the safe decoded payload budget.", length,
                                     std::move(revision));
}

BackendTask<TableValueDto> decode_structured_cell_with_budget(const vantu::Connection& conn, const TableRef& table,
                                                              const TableMetadataDto& metadata,
                                                              const TableColumnDto& column, TableValueDto value,
                                                              const database::table::RowIdentityValue& identity,
                                                              editing::StructuredIsolationBudget& budget) {
  if (std::holds_alternative<TableValueDto::Null>(value.value)) co_return value;
  if (auto refused = budget.reserve(column, value)) co_return TableValueDto{std::move(*refused)};
  auto failed = [&](const std::string& why) {
    auto [length, revision] = carried_revision(value);
    return structured_projection_error(column.type_descriptor.kind, "structured-cell-decode-error",
                                       "This structured cell could not be decoded safely: " + why, length,
                                       std::move(revision));
  };
  auto where = row_identity_where_clause(identity, metadata);
  if (!where) co_return failed(where.error().display());
  auto [select, plan] = isolated_structured_projection(column);
  std::string joined;
  for (const std::string& e : select) joined += (joined.empty() ? "" : ", ") + e;
  std::vector<vantu::Value> params{vantu::Value(where->second)};
  auto rows = co_await conn.query("SELECT " + joined + " FROM " + table_identifier(table) + " WHERE " + where->first +
                                      " = ? LIMIT 1",
                                  vantu::into_params(std::move(params)));
  if (!rows) co_return failed(sessions::sql_error(std::move(rows).error()).display());
  auto row = co_await rows->next();
  if (!row) co_return failed(sessions::sql_error(std::move(row).error()).display());
  if (!*row) co_return failed("The structured cell row no longer exists.");
  auto decoded = read_isolated_structured_projection(**row, plan, column);
  if (!decoded) co_return failed(decoded.error().display());
  co_return std::move(*decoded);
}

std::optional<TableValueDto> structured_projection_capability_error(const TableColumnDto& column,
                                                                    const TableMetadataDto& metadata,
                                                                    const TableValueDto& value) {
  const DeclaredTypeDescriptorDto* base = descriptor_base(column.type_descriptor);
  if (!structured(base)) return std::nullopt;
  const auto& caps = metadata.type_capabilities;
  const auto& family = base->kind == DeclaredTypeKind::Array ? caps.arrays
                       : base->kind == DeclaredTypeKind::Struct ? caps.structs
                                                                : caps.unions;
  if (family.projection.state == TypeCapabilityState::Supported) return std::nullopt;
  if (std::holds_alternative<TableValueDto::Null>(value.value)) return value;
  uint64_t length = 0;
  std::string revision;
  if (auto r = structured_value_revision(value)) std::tie(length, revision) = std::move(*r);
  return structured_projection_error(column.type_descriptor.kind, "structured-capability-unavailable",
                                     family.projection.reason.value_or(
                                         "Structured projection is unavailable for this table and engine."),
                                     length, std::move(revision));
}

bool sql_can_use_bounded_blob_projection(std::string_view sql) {
  const std::string_view rest = sessions::trim_unicode(sql);
  size_t end = 0;
  while (end < rest.size() && rest[end] != '(') {
    const std::string_view tail = rest.substr(end);
    if (sessions::trim_unicode(tail).data() != tail.data()) break;  // a white-space character starts here
    ++end;
  }
  const std::string word = sessions::ascii_lower(rest.substr(0, end));
  return word == "select" || word == "values" || word == "with";
}

BackendResult<std::pair<std::vector<TableValueDto>, bool>> bounded_sql_values(const vantu::Row& row, size_t columns) {
  std::vector<TableValueDto> out;
  bool saw_preview = false;
  for (size_t j = 0; j < columns; ++j) {
    auto v = row.get_value(3 * j);
    auto length = row.get_value(3 * j + 1);
    auto preview = row.get_value(3 * j + 2);
    if (!v) return std::unexpected(sessions::sql_error(std::move(v).error()));
    if (!length) return std::unexpected(sessions::sql_error(std::move(length).error()));
    if (!preview) return std::unexpected(sessions::sql_error(std::move(preview).error()));
    if (length->integer() && preview->text()) {
      const uint64_t n = non_negative(length->integer());
      out.push_back({BlobValuePreviewDto{n, *preview->text(), n > preview->text()->size() / 2}});
      saw_preview = true;
    } else if (v->is_null()) {
      out.push_back(TableValueDto::null());
    } else if (const int64_t* i = v->integer()) {
      out.push_back(TableValueDto::integer(*i));
    } else if (const double* r = v->real()) {
      out.push_back(TableValueDto::real(*r));
    } else if (const std::string* t = v->text()) {
      out.push_back(TableValueDto::text(*t));
    } else {
      out.push_back(blob_preview_of(*v->blob()));
    }
  }
  return std::pair{std::move(out), saw_preview};
}

}  // namespace veldorn::browsing
