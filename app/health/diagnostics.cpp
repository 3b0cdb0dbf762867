// The diagnostics report (see diagnostics.hpp).
#include "app/health/diagnostics.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace veldorn::health {

namespace {

BackendError coded(const char* code, const char* message) { return BackendError::Health{code, message}; }

OrderedJson diagnostics_nullable(const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

OrderedJson numeric_summary(const std::vector<DatabaseHealthSampleDto>& samples,
                            HealthNumericValueDto DatabaseHealthSampleDto::*field) {
  int64_t count = 0;
  std::optional<int64_t> min, max, last;
  for (const auto& s : samples) {
    const auto& v = (s.*field).value;
    if (!v) continue;
    min = min ? std::min(*min, *v) : *v;
    max = max ? std::max(*max, *v) : *v;
    last = *v;
    count = std::min(count + 1, kCountCeiling);
  }
  OrderedJson j = OrderedJson::object();
  j["available_count"] = count;
  j["min"] = diagnostics_nullable(min);
  j["max"] = diagnostics_nullable(max);
  j["last"] = diagnostics_nullable(last);
  return j;
}

std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name.empty() ? "database" : name;
}

}  // namespace

wire::Read<DiagnosticReportRequest> read_diagnostic_request(const Json& value) {
  using F = wire::Field<DiagnosticReportRequest>;
  static constexpr F fields[] = {
      {"sessionId", wire::Presence::Required,
       [](const Json& v, DiagnosticReportRequest& out) { return wire::assign(out.session_id, wire::read_string(v)); }},
      {"range", wire::Presence::Required,
       [](const Json& v, DiagnosticReportRequest& out) { return wire::assign(out.range, read_history_range(v)); }},
      {"includeFullLocalPath", wire::Presence::Default,
       [](const Json& v, DiagnosticReportRequest& out) { return wire::assign(out.include_full_local_path, wire::read_bool(v)); }},
  };
  return wire::read_record(value, wire::Record<DiagnosticReportRequest>{"DiagnosticReportRequest",
                                                                         wire::UnknownKeys::Refuse, fields});
}

std::string redact_local_path(std::string_view path) {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::string out(path);
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t authority = scheme + 3;
    const size_t end = std::min(out.find('/', authority), out.size());
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) out.erase(authority, at + 1 - authority);
  }
  return out;
}

std::string exported_error_code(std::string_view code) {
  if (auto c = allowlisted_health_error_code(code)) return *c;
  static constexpr std::string_view kRunCodes[] = {"health-job-active", "invalid-input", "validation-error",
                                                   "sql-error",         "not-found",     "persistence-error"};
  for (auto c : kRunCodes)
    if (c == code) return std::string(code);
  return "other";
}

OrderedJson diagnostic_observation_summary(const DatabaseHealthHistoryDto& h) {
  OrderedJson j = OrderedJson::object();
  j["range"] = to_text(h.range);
  j["range_started_at_ms"] = h.range_started_at_ms;
  j["range_ended_at_ms"] = h.range_ended_at_ms;
  j["sample_count"] = std::min<int64_t>(static_cast<int64_t>(h.samples.size()), kCountCeiling);
  j["first_sample_at_ms"] = h.samples.empty() ? OrderedJson(nullptr) : OrderedJson(h.samples.front().captured_at_ms);
  j["last_sample_at_ms"] = h.samples.empty() ? OrderedJson(nullptr) : OrderedJson(h.samples.back().captured_at_ms);
  j["database_file_bytes"] = numeric_summary(h.samples, &DatabaseHealthSampleDto::database_file_bytes);
  j["wal_file_bytes"] = numeric_summary(h.samples, &DatabaseHealthSampleDto::wal_file_bytes);
  j["logical_bytes"] = numeric_summary(h.samples, &DatabaseHealthSampleDto::logical_bytes);
  struct Group {
    LatencyOperationFamily family;
    LatencyOperationOutcome outcome;
    int64_t samples = 0, sum = 0, max = 0, dropped = 0;
  };
  std::vector<Group> groups;
  for (const auto& b : h.latency_buckets) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.family == b.operation_family && g.outcome == b.outcome;
    });
    if (it == groups.end()) {
      groups.push_back({b.operation_family, b.outcome, b.sample_count, b.elapsed_sum_ms, b.elapsed_max_ms, b.dropped_count});
      continue;
    }
    it->samples = clamp_add(it->samples, b.sample_count);
    it->sum = clamp_add(it->sum, b.elapsed_sum_ms);
    it->dropped = clamp_add(it->dropped, b.dropped_count);
    it->max = std::max(it->max, b.elapsed_max_ms);
  }
  j["latency"] = OrderedJson::array();
  for (const auto& g : groups) {
    OrderedJson item = OrderedJson::object();
    item["operation_family"] = to_text(g.family);
    item["outcome"] = to_text(g.outcome);
    item["sample_count"] = g.samples;
    item["elapsed_sum_ms"] = g.sum;
    item["elapsed_max_ms"] = g.max;
    item["dropped_count"] = g.dropped;
    j["latency"].push_back(std::move(item));
  }
  j["dropped_observation_count"] = h.dropped_observation_count;
  return j;
}

BackendResult<std::string> build_diagnostic_json(const DatabaseHealthService& service, const DiagnosticReportRequest& request) {
  auto session = service.require_session(request.session_id);
  if (!session) return std::unexpected(std::move(session).error());
  auto history = service.get_history({request.session_id, request.range});
  if (!history) return std::unexpected(std::move(history).error());

  OrderedJson current = nullptr;
  if (auto snapshot = service.current_snapshot(request.session_id))
    if (auto sample = sample_from_snapshot("diagnostic", *snapshot)) current = to_json(sample_dto(*sample));

  const auto& c = session->connection;
  OrderedJson report = OrderedJson::object();
  report["report_version"] = 1;
  report["generated_at_ms"] = static_cast<int64_t>(std::min(service.clock().wall_ms(), kHealthCountLimit));
  OrderedJson redaction = OrderedJson::object();
  redaction["credentials"] = "excluded";
  redaction["sql_and_parameters"] = "excluded";
  redaction["result_and_row_data"] = "excluded";
  redaction["raw_error_messages"] = "excluded";
  redaction["full_local_path"] = request.include_full_local_path ? "included-by-explicit-request" : "excluded";
  report["redaction"] = std::move(redaction);
  OrderedJson app = OrderedJson::object();
  app["name"] = "Vel Dorn";
  app["version"] = "0.6.0";
  app["vantu_crate_version"] = "0.7.0";
  report["application"] = std::move(app);
  OrderedJson db = OrderedJson::object();
  const bool with_path = request.include_full_local_path && c.local_path.has_value();
  const std::string path = with_path ? redact_local_path(*c.local_path) : std::string();
  db["filename"] = with_path ? last_component(path) : std::string("database");
  if (with_path) db["full_local_path"] = path;
  db["adapter"] = "local-file";
  db["encryption_enabled"] = c.encryption_cipher.has_value();
  db["mvcc_enabled"] = c.mvcc_enabled;
  db["multiprocess_wal_enabled"] = c.multiprocess_wal_enabled;
  report["database"] = std::move(db);
  report["current_snapshot"] = std::move(current);
  report["observations"] = diagnostic_observation_summary(*history);
  report["integrity_events"] = OrderedJson::array();
  for (auto e : history->integrity_events) {
    if (e.error_code) e.error_code = exported_error_code(*e.error_code);
    report["integrity_events"].push_back(to_json(e));
  }
  report["maintenance_events"] = OrderedJson::array();
  for (auto e : history->maintenance_events) {
    if (e.event.error_code) e.event.error_code = exported_error_code(*e.event.error_code);
    report["maintenance_events"].push_back(to_json(e));
  }
  try {
    return report.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (...) {
    return std::unexpected(BackendError::Validation{"The redacted diagnostic report could not be encoded."});
  }
}

BackendResult<void> write_database_diagnostics_file(const std::string& path, std::string_view bytes) {
  const auto not_created = [] {
    return coded("diagnostic-write-error", "The diagnostic report could not be created at the selected destination.");
  };
  std::filesystem::path dest(path);
  if (dest.filename().empty()) return std::unexpected(not_created());
  // The save dialog has already asked whether to replace an existing file: a regular file is
  // replaced whole by a rename over it; a symbolic link, a folder or a device is never written
  // through.
  std::error_code ec;
  const auto existing = std::filesystem::symlink_status(dest, ec).type();
  const bool replace = !ec && existing == std::filesystem::file_type::regular;
  if (!ec && existing != std::filesystem::file_type::not_found && !replace)
    return std::unexpected(coded("diagnostic-destination-exists",
                                 "The selected diagnostic destination already exists; choose a new file name."));
  const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + dest.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(not_created());
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(coded("diagnostic-write-error", "The diagnostic report could not be written completely."));
  }
  // link() refuses an existing destination, so a file that appeared meanwhile is never replaced;
  // rename() replaces the directory entry itself, so a link put there meanwhile is not followed.
  int linked = 0, link_errno = 0;
  if (replace) {
    linked = ::rename(temp.c_str(), path.c_str());
    link_errno = errno;
    if (linked != 0) ::unlink(temp.c_str());
  } else {
    linked = ::link(temp.c_str(), path.c_str());
    link_errno = errno;
    ::unlink(temp.c_str());
  }
  if (linked != 0) {
    if (link_errno == EEXIST)
      return std::unexpected(coded("diagnostic-destination-exists",
                                   "The selected diagnostic destination already exists; choose a new file name."));
    return std::unexpected(not_created());
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

BackendResult<OrderedJson> export_database_diagnostics(const DatabaseHealthService& service,
                                                       const DiagnosticReportRequest& request,
                                                       const DiagnosticsSaveDialog& dialog) {
  auto bytes = build_diagnostic_json(service, request);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!dialog) return std::unexpected(coded("diagnostic-dialog-error", "The diagnostic save dialog could not be completed."));
  auto chosen = dialog(kDiagnosticsProposedName);
  if (!chosen) return std::unexpected(coded("diagnostic-dialog-error", "The diagnostic save dialog could not be completed."));
  OrderedJson out = OrderedJson::object();
  if (!*chosen) {
    out["status"] = "cancelled";
    return out;
  }
  std::string path = **chosen;
  if (path.rfind("file://", 0) == 0) path = path.substr(7);
  if (path.empty() || path.front() != '/')
    return std::unexpected(coded("diagnostic-path-error", "The selected diagnostic destination is not a writable local path."));
  if (auto w = write_database_diagnostics_file(path, *bytes); !w) return std::unexpected(std::move(w).error());
  out["status"] = "exported";
  const std::string name = std::filesystem::path(path).filename().string();
  if (!name.empty()) out["display_name"] = name;
  out["byte_length"] = bytes->size();
  out["exported_at_ms"] = service.clock().wall_ms();
  return out;
}

}  // namespace veldorn::health
