// Health wire records: texts of the enumerations, the JSON writers and the request readers.
#include "app/health/wire.hpp"

#include <array>

namespace veldorn::health {

namespace {

constexpr std::array<std::string_view, 8> kValueStateTexts{"available", "absent",   "missing",     "permission-denied",
                                                           "io-error",  "overflow", "unavailable", "unsupported"};
constexpr std::array<std::string_view, 2> kKindTexts{"quick", "full"};

OrderedJson wire_nullable(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

std::string_view to_text(HealthValueState s) { return kValueStateTexts[static_cast<size_t>(s)]; }

HealthValueState value_state_from_text(std::string_view text) {
  for (size_t i = 0; i < kValueStateTexts.size(); ++i)
    if (kValueStateTexts[i] == text) return static_cast<HealthValueState>(i);
  return HealthValueState::Unavailable;
}

std::string_view to_text(IntegrityCheckKind k) { return kKindTexts[static_cast<size_t>(k)]; }

std::string_view to_text(IntegrityCheckStatus s) {
  switch (s) {
    case IntegrityCheckStatus::Passed: return "passed";
    case IntegrityCheckStatus::ProblemsFound: return "problems-found";
    case IntegrityCheckStatus::Failed: break;
  }
  return "failed";
}

std::string_view to_text(CheckpointMode m) { return m == CheckpointMode::Truncate ? "truncate" : "passive"; }
std::string_view to_text(CheckpointOutcome o) { return o == CheckpointOutcome::PartialBusy ? "partial-busy" : "completed"; }

OrderedJson to_json(const HealthNumericValue& v) {
  OrderedJson j = OrderedJson::object();
  j["state"] = to_text(v.state);
  j["value"] = v.value ? OrderedJson(*v.value) : OrderedJson(nullptr);
  return j;
}

OrderedJson to_json(const HealthTextValue& v) {
  OrderedJson j = OrderedJson::object();
  j["state"] = to_text(v.state);
  j["value"] = wire_nullable(v.value);
  return j;
}

OrderedJson to_json(const DatabaseHealthSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["session_id"] = s.session_id;
  j["captured_at_ms"] = s.captured_at_ms;
  j["database_file_bytes"] = to_json(s.database_file_bytes);
  j["wal_file_bytes"] = to_json(s.wal_file_bytes);
  j["page_count"] = to_json(s.page_count);
  j["page_size"] = to_json(s.page_size);
  j["logical_bytes"] = to_json(s.logical_bytes);
  j["freelist_pages"] = to_json(s.freelist_pages);
  j["reusable_bytes"] = to_json(s.reusable_bytes);
  j["journal_mode"] = to_json(s.journal_mode);
  j["mvcc_enabled"] = s.mvcc_enabled;
  j["multiprocess_wal_enabled"] = s.multiprocess_wal_enabled;
  OrderedJson errors = OrderedJson::array();
  for (const auto& e : s.partial_errors) {
    OrderedJson item = OrderedJson::object();
    item["field"] = e.field;
    item["code"] = e.code;
    errors.push_back(std::move(item));
  }
  j["partial_errors"] = std::move(errors);
  return j;
}

OrderedJson to_json(const DatabaseIntegrityResult& r) {
  OrderedJson j = OrderedJson::object();
  j["check_kind"] = to_text(r.check_kind);
  j["started_at_ms"] = r.started_at_ms;
  j["completed_at_ms"] = r.completed_at_ms;
  j["elapsed_ms"] = r.elapsed_ms;
  j["status"] = to_text(r.status);
  j["messages"] = OrderedJson::array();
  for (const auto& m : r.messages) j["messages"].push_back(m);
  j["truncated"] = r.truncated;
  j["error_code"] = wire_nullable(r.error_code);
  j["history_warning_code"] = wire_nullable(r.history_warning_code);
  return j;
}

OrderedJson to_json(const CheckpointPreflight& p) {
  OrderedJson j = OrderedJson::object();
  j["session_id"] = p.session_id;
  j["active_journal_mode"] = p.active_journal_mode;
  j["requested_mode"] = to_text(p.requested_mode);
  j["confirmation_required"] = p.confirmation_required;
  j["confirmation_token"] = wire_nullable(p.confirmation_token);
  j["expires_at_ms"] = p.expires_at_ms ? OrderedJson(*p.expires_at_ms) : OrderedJson(nullptr);
  j["warning"] = wire_nullable(p.warning);
  return j;
}

OrderedJson to_json(const CheckpointResult& r) {
  OrderedJson j = OrderedJson::object();
  j["requested_mode"] = to_text(r.requested_mode);
  j["active_journal_mode"] = r.active_journal_mode;
  j["started_at_ms"] = r.started_at_ms;
  j["completed_at_ms"] = r.completed_at_ms;
  j["elapsed_ms"] = r.elapsed_ms;
  j["busy"] = r.busy;
  j["log"] = r.log;
  j["checkpointed"] = r.checkpointed;
  j["outcome"] = to_text(r.outcome);
  j["snapshot_before"] = to_json(r.snapshot_before);
  j["snapshot_after"] = to_json(r.snapshot_after);
  j["history_warning_code"] = wire_nullable(r.history_warning_code);
  return j;
}

wire::Read<IntegrityCheckKind> read_integrity_check_kind(const Json& value) {
  return wire::read_enum<IntegrityCheckKind>(value, kKindTexts);
}

wire::Read<IntegrityCheckRequest> read_integrity_check_request(const Json& value) {
  using F = wire::Field<IntegrityCheckRequest>;
  static constexpr F fields[] = {
      {"sessionId", wire::Presence::Required,
       [](const Json& v, IntegrityCheckRequest& out) { return wire::assign(out.session_id, wire::read_string(v)); }},
      {"checkKind", wire::Presence::Required,
       [](const Json& v, IntegrityCheckRequest& out) { return wire::assign(out.check_kind, read_integrity_check_kind(v)); }},
  };
  return wire::read_record(value, wire::Record<IntegrityCheckRequest>{"IntegrityCheckRequest", wire::UnknownKeys::Refuse, fields});
}

wire::Read<CheckpointRequest> read_checkpoint_request(const Json& value) {
  using F = wire::Field<CheckpointRequest>;
  static constexpr F fields[] = {
      {"sessionId", wire::Presence::Required,
       [](const Json& v, CheckpointRequest& out) { return wire::assign(out.session_id, wire::read_string(v)); }},
      {"confirmationToken", wire::Presence::Default,
       [](const Json& v, CheckpointRequest& out) {
         return wire::assign(out.confirmation_token, wire::read_nullable(v, wire::read_string));
       }},
  };
  return wire::read_record(value, wire::Record<CheckpointRequest>{"CheckpointRequest", wire::UnknownKeys::Refuse, fields});
}

}  // namespace veldorn::health
