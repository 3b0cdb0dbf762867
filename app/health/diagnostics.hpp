// The diagnostics report of one database session: application and engine identity, the database's
// configuration flags, the current health sample, numeric summaries of one history range and the
// range's integrity and maintenance events, written as indented JSON to a new file the user chooses.
//
// Redaction (what the report never carries): credentials, SQL text and parameters, row data, raw
// error texts (error codes are allow-listed; any other code is written as "other"). The database's
// file name and local path are written only when the request opts in, and then with any query,
// fragment or user information of the path removed, so a key given in a URI never leaks.
//
// Invariants:
//   1. The report is assembled and encoded before any dialog opens or any file is touched.
//   2. The file is written 0600 into a temporary file beside the destination, synced, and linked to
//      the destination, which is never overwritten; a failure leaves no file behind.
// Plain functions; safe from any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/health/service.hpp"

namespace veldorn::health {

inline constexpr const char* kDiagnosticsProposedName = "vel-dorn-diagnostics.json";

struct DiagnosticReportRequest {
  std::string session_id;
  DatabaseHealthHistoryRange range = DatabaseHealthHistoryRange::OneHour;
  bool include_full_local_path = false;
};
wire::Read<DiagnosticReportRequest> read_diagnostic_request(const Json& value);

// The path without query, fragment and user information.
std::string redact_local_path(std::string_view path);
// The code as the report may carry it: an allow-listed code, or "other".
std::string exported_error_code(std::string_view code);

OrderedJson diagnostic_observation_summary(const DatabaseHealthHistoryDto& history);

// The encoded report (two-space indentation, no newline at the end).
BackendResult<std::string> build_diagnostic_json(const DatabaseHealthService& service, const DiagnosticReportRequest& request);

// Writes `bytes` as a new file at `path` (see invariant 2).
BackendResult<void> write_database_diagnostics_file(const std::string& path, std::string_view bytes);

// The save dialog: the chosen local path, nothing when dismissed, or the dialog's failure text.
using DiagnosticsSaveDialog = std::function<std::expected<std::optional<std::string>, std::string>(const std::string& proposed)>;

// The command: build, ask for the destination, write. Answers {"status": "exported" | "cancelled", ...}.
BackendResult<OrderedJson> export_database_diagnostics(const DatabaseHealthService& service,
                                                       const DiagnosticReportRequest& request,
                                                       const DiagnosticsSaveDialog& dialog);

}  // namespace veldorn::health
