// Validation and SQL preview of a staged batch: both read only. The preview lists exactly the
// statements and parameters an apply would run; the validation evaluates each new value as a CAST to
// the column's declared type in a SELECT that touches no row.
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <unordered_set>

#include "app/editing/cell_reads.hpp"
#include "app/editing/metadata_source.hpp"
#include "app/editing/operations.hpp"
#include "app/editing/plans.hpp"
#include "app/editing/row_identity.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::editing {

namespace dt = database::table;
using dt::CellUpdateValidationDto;
using dt::CellUpdateValidationStatus;

namespace {

struct ProbeRun {
  std::string sql;
  std::vector<vantu::Value> params;
  std::optional<Json> requested_logical;
  bool requested_non_null = false;
};
struct ProbeUnsupported {};
// The value passed the check its declared type has of its own (a number, a date): nothing to probe.
struct ProbeChecked {};
using CellUpdateValidationProbe = std::variant<ProbeRun, ProbeUnsupported, ProbeChecked, BackendError>;

const char* const kUnsupportedMessage =
    "This value cannot be probed without a target-row write; Apply will still validate it atomically.";

bool side_effect_free_probe_supported(const dt::DeclaredTypeDescriptorDto& d) {
  return d.status == dt::DeclaredTypeStatus::Resolved && d.editor_tier != dt::TypeEditorTier::ReadOnly &&
         d.kind == dt::DeclaredTypeKind::Builtin &&
         (d.name == "integer" || d.name == "real" || d.name == "text" || d.name == "boolean");
}

// The declared type's family when it has a check of its own for text: the first word of the
// declaration, lower case ("NUMERIC(10,2)" is "numeric").
enum class TextCheck { None, Number, Date, DateTime, Time };

TextCheck text_check_of(std::string_view declared, uint32_t& precision, uint32_t& scale) {
  precision = scale = 0;
  size_t end = 0;
  while (end < declared.size() && std::isalpha(static_cast<unsigned char>(declared[end]))) ++end;
  std::string word;
  for (char c : declared.substr(0, end)) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = declared.substr(end);
  if (word == "numeric" || word == "decimal") {
    // "(p)" or "(p,s)", spaces allowed; anything else leaves the digits unchecked.
    unsigned p = 0, s = 0;
    char close = 0;
    if (std::sscanf(std::string(rest).c_str(), " ( %u , %u %c", &p, &s, &close) == 3 && close == ')' && s <= p) {
      precision = p, scale = s;
    } else if (std::sscanf(std::string(rest).c_str(), " ( %u %c", &p, &close) == 2 && close == ')') {
      precision = p;
    }
    return TextCheck::Number;
  }
  if (word == "date") return TextCheck::Date;
  if (word == "datetime" || word == "timestamp") return TextCheck::DateTime;
  if (word == "time") return TextCheck::Time;
  return TextCheck::None;
}

bool digits(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}
int number_at(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// "YYYY-MM-DD" naming a day of the calendar.
bool valid_date(std::string_view t) {
  if (t.size() != 10 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2))
    return false;
  const int y = number_at(t, 0, 4), m = number_at(t, 5, 2), d = number_at(t, 8, 2);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff".
bool valid_time(std::string_view t) {
  if (t.size() < 5 || !digits(t, 0, 2) || t[2] != ':' || !digits(t, 3, 2)) return false;
  if (number_at(t, 0, 2) > 23 || number_at(t, 3, 2) > 59) return false;
  if (t.size() == 5) return true;
  if (t.size() < 8 || t[5] != ':' || !digits(t, 6, 2) || number_at(t, 6, 2) > 59) return false;
  if (t.size() == 8) return true;
  return t[8] == '.' && t.size() > 9 && digits(t, 9, t.size() - 9);
}

// Why `text` is not a value of the declared type's own form, or none.
std::optional<std::string> text_check_problem(const std::string& column, std::string_view declared, std::string_view text) {
  uint32_t precision = 0, scale = 0;
  const TextCheck check = text_check_of(declared, precision, scale);
  const std::string shown = "\"" + std::string(text.substr(0, 40)) + (text.size() > 40 ? "..." : "") + "\"";
  switch (check) {
    case TextCheck::None: return std::nullopt;
    case TextCheck::Number: {
      size_t i = 0, whole = 0, fraction = 0;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++whole;
      if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++fraction;
      }
      bool ok = whole + fraction > 0;
      if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        ok = i > from;
        precision = 0;  // an exponent moves the point: the digits are not counted
      }
      if (!ok || i != text.size())
        return column + " holds numbers (such as 1.50, with a point): " + shown + " is not a number.";
      // Digits past the scale are rounded by the type; digits before the point beyond what the
      // precision leaves are an overflow.
      if (precision > 0) {
        const size_t lead = text.find_first_not_of("+-0");
        const size_t point = text.find('.');
        const size_t integer_digits =
            lead == std::string_view::npos || (point != std::string_view::npos && lead >= point)
                ? 0
                : (point == std::string_view::npos ? text.size() : point) - lead;
        if (integer_digits > precision - scale)
          return column + " holds numbers of at most " + std::to_string(precision - scale) +
                 " digits before the point (" + std::string(declared) + "): " + shown + " does not fit.";
      }
      return std::nullopt;
    }
    case TextCheck::Date:
      if (valid_date(text)) return std::nullopt;
      return column + " holds dates written YYYY-MM-DD: " + shown + " is not a date of the calendar.";
    case TextCheck::DateTime:
      if (valid_date(text.substr(0, 10)) &&
          (text.size() == 10 || (text.size() > 11 && (text[10] == ' ' || text[10] == 'T') && valid_time(text.substr(11)))))
        return std::nullopt;
      return column + " holds date-times written YYYY-MM-DD HH:MM:SS: " + shown + " is not one.";
    case TextCheck::Time:
      if (valid_time(text)) return std::nullopt;
      return column + " holds times written HH:MM:SS: " + shown + " is not a time of day.";
  }
  return std::nullopt;
}

CellUpdateValidationProbe build_cell_update_validation_probe(const ResolvedStagedCellUpdate& update,
                                                             const TableColumnDto& column) {
  const auto& value = update.new_value.value;
  bool is_null = false;
  if (auto* literal = std::get_if<TableValueDto>(&value)) is_null = std::holds_alternative<TableValueDto::Null>(literal->value);
  if (auto* typed = std::get_if<TypedMutationValueDto>(&value)) is_null = is_null_typed_value(*typed);
  if (is_null) {
    if (!column.nullable) return services::invalid_input("Column cannot be set to NULL: " + column.name, "updates");
    return ProbeRun{"?", {vantu::Value()}, Json(nullptr), false};
  }
  // A text literal for a column whose declared type has a form of its own (a number, a date) is
  // checked against that form, so a value of another type never reaches the table in silence.
  if (const auto* literal = std::get_if<TableValueDto>(&value);
      literal && !side_effect_free_probe_supported(column.type_descriptor)) {
    const std::string& declared = column.type_descriptor.declared_type;
    uint32_t precision = 0, scale = 0;
    const TextCheck check = text_check_of(declared, precision, scale);
    if (const auto* text = std::get_if<TableValueDto::Text>(&literal->value); text && check != TextCheck::None) {
      if (auto problem = text_check_problem(column.name, declared, text->text))
        return services::invalid_input(*problem, "updates");
      return ProbeChecked{};
    }
    if (check == TextCheck::Number &&
        (std::holds_alternative<int64_t>(literal->value) || std::holds_alternative<double>(literal->value)))
      return ProbeChecked{};
  }
  if (!side_effect_free_probe_supported(column.type_descriptor) || std::holds_alternative<ResolvedFile>(value))
    return ProbeUnsupported{};
  ProbeRun run;
  run.requested_non_null = true;
  std::string expression;
  if (auto* typed = std::get_if<TypedMutationValueDto>(&value)) {
    TypedMutationValueBudget budget;
    auto built = build_typed_mutation_expression(*typed, column.type_descriptor, 0, budget);
    if (!built) return built.error();
    expression = std::move(built->sql);
    run.params = std::move(built->params);
    run.requested_logical = comparable_typed_requested_logical(*typed);
  } else {
    const TableValueDto& literal = std::get<TableValueDto>(value);
    auto engine = value_to_mutation_sql(literal);
    if (!engine) return engine.error();
    expression = "?";
    run.params.push_back(std::move(*engine));
    run.requested_logical = comparable_requested_logical(literal);
  }
  auto type = render_validation_type(column.type_descriptor);
  if (!type) return ProbeUnsupported{};
  run.sql = fmt::format("CAST({} AS {})", expression, *type);
  return run;
}

// "?" outside quoted text becomes "?1", "?2", ... in order.
BackendResult<std::string> number_anonymous_parameters(std::string_view sql) {
  std::string out;
  char quote = 0;
  int next = 1;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += "?" + std::to_string(next++);
    } else {
      out += c;
    }
  }
  if (quote) return std::unexpected(services::invalid_input("The backend-generated validation expression was not balanced.", "updates"));
  return out;
}

BackendResult<void> check_batch_metadata(const ResolvedApplyCellUpdatesRequest& request, const TableMetadataDto& metadata) {
  std::unordered_set<std::string> keys;
  for (const ResolvedStagedCellUpdate& u : request.updates) {
    if (auto r = validate_staged_cell_update_metadata(u.column, u.row_identity, metadata); !r) return r;
    if (!keys.insert(identity_key(u.row_identity) + "::" + u.column).second)
      return std::unexpected(
          services::invalid_input("Duplicate staged update for row identity and column: " + u.column, "updates"));
  }
  return {};
}

CellUpdateValidationDto rejected(const std::string& id, std::string message) {
  CellUpdateValidationDto out;
  out.client_change_id = id;
  out.status = CellUpdateValidationStatus::Rejected;
  out.message = std::move(message);
  return out;
}

}  // namespace

BackendTask<CellUpdatesValidationResult> validate_cell_updates(const LocalFileAdapter& adapter,
                                                               ApplyCellUpdatesRequest request) {
  if (auto r = validate_apply_cell_updates_request(request); !r) co_return std::unexpected(r.error());
  auto resolved = resolve_literal_cell_updates(std::move(request));
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return co_await validate_resolved_cell_updates(adapter, std::move(*resolved));
}

BackendTask<CellUpdatesValidationResult> validate_resolved_cell_updates(const LocalFileAdapter& adapter,
                                                                        ResolvedApplyCellUpdatesRequest request) {
  if (auto r = validate_resolved_cell_updates_request(request); !r) co_return std::unexpected(r.error());
  auto metadata = co_await load_table_metadata(adapter, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  if (auto r = check_batch_metadata(request, *metadata); !r) co_return std::unexpected(r.error());
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());

  CellUpdatesValidationResult result;
  result.table = request.table;
  TypedMutationBatchBudget batch;
  for (const ResolvedStagedCellUpdate& update : request.updates) {
    const std::string& id = update.client_change_id;
    if (auto plan = build_resolved_cell_update_plan(request.table, update, *metadata, batch); !plan) {
      result.updates.push_back(rejected(id, plan.error().display()));
      continue;
    }
    const TableColumnDto* column = nullptr;
    for (const TableColumnDto& c : metadata->columns)
      if (c.name == update.column) column = &c;
    auto probe = build_cell_update_validation_probe(update, *column);
    if (auto* failed = std::get_if<BackendError>(&probe)) {
      result.updates.push_back(rejected(id, failed->display()));
      continue;
    }
    if (std::holds_alternative<ProbeChecked>(probe)) {
      CellUpdateValidationDto out;
      out.client_change_id = id;
      out.status = CellUpdateValidationStatus::Valid;
      result.updates.push_back(std::move(out));
      continue;
    }
    if (std::holds_alternative<ProbeUnsupported>(probe)) {
      CellUpdateValidationDto out;
      out.client_change_id = id;
      out.status = CellUpdateValidationStatus::Unsupported;
      out.message = kUnsupportedMessage;
      result.updates.push_back(std::move(out));
      continue;
    }
    ProbeRun& run = std::get<ProbeRun>(probe);
    auto numbered = number_anonymous_parameters(run.sql);
    if (!numbered) co_return std::unexpected(std::move(numbered).error());
    std::vector<std::string> select;
    ProjectionBudget budget = edit_projection_budget();
    CellProjection projection = build_value_projection(*numbered, column->type_descriptor, nullptr, budget, select);
    std::string list;
    for (const std::string& e : select) list += (list.empty() ? "" : ", ") + e;
    auto rows = co_await conn->query("SELECT " + list, run.params);
    if (!rows) {
      result.updates.push_back(rejected(id, sessions::sql_error(std::move(rows).error()).display()));
      continue;
    }
    auto row = co_await rows->next();
    if (!row) {
      result.updates.push_back(rejected(id, sessions::database_error(std::move(row).error()).display()));
      continue;
    }
    if (!*row) {
      result.updates.push_back(rejected(id, "The validation probe returned no value."));
      continue;
    }
    size_t cursor = 0;
    auto value = projection.read(**row, cursor);
    if (!value) {
      result.updates.push_back(rejected(id, value.error().display()));
      continue;
    }
    CellUpdateValidationDto out;
    out.client_change_id = id;
    const Json read = value->logical_json();
    out.unexpected_null =
        run.requested_non_null && run.requested_logical && logical_contains_unexpected_null(run.requested_logical, read);
    out.conversion_detected = run.requested_logical && !dt::logical_json_equal(*run.requested_logical, read);
    if (std::holds_alternative<dt::StructuredValueErrorDto>(value->value)) {
      out.status = CellUpdateValidationStatus::Rejected;
      out.message = "The normalized value exceeds a safe projection budget or could not be decoded.";
    } else if (out.unexpected_null) {
      out.status = CellUpdateValidationStatus::Rejected;
      out.message = "The database converted a non-NULL input to NULL; Apply will reject this change.";
    } else if (out.conversion_detected) {
      out.status = CellUpdateValidationStatus::Normalized;
    } else {
      out.status = CellUpdateValidationStatus::Valid;
    }
    out.normalized_value = std::move(*value);
    result.updates.push_back(std::move(out));
  }
  result.validated_at_ms = sessions::wall_clock_ms();
  co_return result;
}

BackendTask<CellUpdatesSqlPreview> preview_cell_updates_sql(const LocalFileAdapter& adapter,
                                                            ApplyCellUpdatesRequest request) {
  if (auto r = validate_apply_cell_updates_request(request); !r) co_return std::unexpected(r.error());
  auto resolved = resolve_literal_cell_updates(std::move(request));
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return co_await preview_resolved_cell_updates_sql(adapter, std::move(*resolved));
}

BackendTask<CellUpdatesSqlPreview> preview_resolved_cell_updates_sql(const LocalFileAdapter& adapter,
                                                                     ResolvedApplyCellUpdatesRequest request) {
  if (auto r = validate_resolved_cell_updates_request(request); !r) co_return std::unexpected(r.error());
  auto metadata = co_await load_table_metadata(adapter, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto plans = build_resolved_cell_update_plans(request, *metadata);
  if (!plans) co_return std::unexpected(std::move(plans).error());
  CellUpdatesSqlPreview preview;
  preview.statements.reserve(plans->size());
  for (CellUpdatePlan& plan : *plans)
    preview.statements.push_back({std::move(plan.client_change_id), std::move(plan.sql), std::move(plan.preview_params)});
  co_return preview;
}

}  // namespace veldorn::editing
