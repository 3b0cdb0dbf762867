// Writing the session records.
#include "app/sessions/session_wire.hpp"

namespace veldorn::sessions {

namespace {

OrderedJson nullable(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

}  // namespace

OrderedJson to_json(const DatabaseSessionSummary& s) {
  OrderedJson j;
  j["session_id"] = s.session_id;
  j["saved_connection_id"] = s.saved_connection_id;
  j["display_name"] = s.display_name;
  j["provider"] = provider_text(s.provider);
  j["database_url"] = nullable(s.database_url);
  j["local_path"] = nullable(s.local_path);
  j["database_name"] = nullable(s.database_name);
  j["encryption_enabled"] = s.encryption_enabled;
  j["encryption_cipher"] = nullable(s.encryption_cipher);
  j["mvcc_enabled"] = s.mvcc_enabled;
  j["multiprocess_wal_enabled"] = s.multiprocess_wal_enabled;
  j["adapter_kind"] = kLocalFileAdapterKind;
  j["window_label"] = nullable(s.window_label);
  return j;
}

OrderedJson to_json(const DatabaseConnectionMetadata& m) {
  OrderedJson j;
  j["id"] = m.id;
  j["display_name"] = m.display_name;
  j["provider"] = provider_text(m.provider);
  j["database_url"] = nullable(m.database_url);
  j["local_path"] = nullable(m.local_path);
  j["organization"] = nullable(m.organization);
  j["database_name"] = nullable(m.database_name);
  j["encryption_enabled"] = m.encryption_enabled;
  j["encryption_cipher"] = nullable(m.encryption_cipher);
  j["mvcc_enabled"] = m.mvcc_enabled;
  j["multiprocess_wal_enabled"] = m.multiprocess_wal_enabled;
  return j;
}

OrderedJson to_json(const DatabaseSessionStatus& s) {
  OrderedJson j;
  j["session_id"] = s.session_id;
  j["saved_connection_id"] = s.saved_connection_id;
  j["display_name"] = s.display_name;
  j["database_name"] = nullable(s.database_name);
  j["provider"] = provider_text(s.provider);
  j["adapter_kind"] = kLocalFileAdapterKind;
  j["window_label"] = nullable(s.window_label);
  j["is_open"] = s.is_open;
  return j;
}

OrderedJson to_json(const CloseSessionResult& r) {
  OrderedJson j;
  j["session_id"] = r.session_id;
  j["saved_connection_id"] = nullable(r.saved_connection_id);
  j["window_label"] = nullable(r.window_label);
  j["closed"] = r.closed;
  return j;
}

OrderedJson schema_summary_json(const SchemaSummary& s) {
  return database::table::to_json(s, database::table::TriggerKeyOrder::TimingFirst);
}

OrderedJson to_json(const DatabaseWindowBootstrap& b) {
  OrderedJson j;
  j["session"] = to_json(b.session);
  j["connection"] = to_json(b.connection);
  j["initial_schema"] = schema_summary_json(b.initial_schema);
  return j;
}

}  // namespace veldorn::sessions
