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

void append_scalar_projection(const std::string& e, const std::optional<std::string>& guard, bool bounded, uint64_t limit,
                              std::vector<std::string>& list) {
  const std::string l = std::to_string(limit);
  const std::string is_blob = "typeof(" + e + ") = 'blob'";
  const std::string too_long = "typeof(" + e + ") = 'text' AND length(CAST(" + e + " AS BLOB)) > " + l;
  append_guarded(list, guard,
                 bounded ? "CASE WHEN " + is_blob + " OR (" + too_long + ") THEN NULL ELSE " + e + " END"
                         : "CASE WHEN " + is_blob + " THEN NULL ELSE " + e + " END");
  append_guarded(list, guard, "CASE WHEN " + is_blob + " THEN length(" + e + ") ELSE NULL END");
  append_guarded(list, guard, "CASE WHEN " + is_blob + " THEN hex(substr(" + e + ", 1, 32)) ELSE NULL END");
  if (bounded) append_guarded(list, guard, "CASE WHEN " + too_long + " THEN length(CAST(" + e + " AS BLOB)) ELSE NULL END");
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
    if (d.kind == DeclaredTypeKind::Domain) return scalar_plan(e, guard, d, column, bounded, limit, list);
    return unavailable(e, guard, d, "structured-capability-unavailable",
                       "This engine does not store typed ARRAY, STRUCT or UNION values.", list);
  }
  if (depth == 0)
    return scalar_plan(e, guard, d, column, d.editor_tier == TypeEditorTier::Json, kTopLevelTextBound, list);
  const bool reserved = reserve(budget, 4);
  if (depth > kMaxProjectedDepth || !reserved)
    return unavailable(e, guard, d, "projection-budget-exceeded",
                       "The structured value exceeds the bounded table projection budget.", list);
  return scalar_plan(e, guard, d, column, true, kNestedTextBound, list);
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
