// Change capture on a connection: what the capture PRAGMA's program asks of it (the capture table
// and the version table made inside the running transaction, the recorded format read back) and
// the installation of the new setting when that program ends.
#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/translate/capture_info.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core {

namespace {

constexpr std::string_view kVersionTable = "vantu_cdc_version";

std::string quoted_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quoted_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

Result<void> run(Connection& conn, const std::string& sql) {
  Statement stmt = TRY(conn.prepare(sql));
  return run_ignore_rows(stmt, *conn.db()->io());
}

Result<std::optional<CaptureDataChangesInfo>> prepare_capture(Connection& conn, std::string_view value, uint32_t version) {
  auto info = TRY(parse_capture_data_changes(value, std::nullopt));
  if (!info) return info;
  // A capture table made before the version table existed tells its format by its shape.
  const auto existing = conn.schema()->get_btree_table(Schema::normalize_table_lookup_name(info->table));
  const std::string layout = version == CdcVersion::V1
                                 ? "(change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, change_type "
                                   "INTEGER, table_name TEXT, id, before BLOB, after BLOB, updates BLOB)"
                                 : "(change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, change_txn_id "
                                   "INTEGER, change_type INTEGER, table_name TEXT, id, before BLOB, after BLOB, updates "
                                   "BLOB)";
  TRY(run(conn, fmt::format("CREATE TABLE IF NOT EXISTS {} {}", quoted_ident(info->table), layout)));
  TRY(run(conn, fmt::format("CREATE TABLE IF NOT EXISTS {} (table_name TEXT PRIMARY KEY, version TEXT NOT NULL)",
                            kVersionTable)));
  Statement read = TRY(conn.prepare(
      fmt::format("SELECT version FROM {} WHERE table_name = {}", kVersionTable, quoted_text(info->table))));
  const auto rows = TRY(run_collect_rows(read, *conn.db()->io()));
  uint32_t recorded = version;
  if (rows.empty()) {
    if (existing) recorded = existing->columns.size() == 8 ? CdcVersion::V1 : CdcVersion::V2;
    TRY(run(conn, fmt::format("INSERT INTO {} VALUES ({}, '{}')", kVersionTable, quoted_text(info->table),
                              cdc_version_text(CdcVersion(CdcVersion::Kind(recorded))))));
  } else {
    const Value& v = rows.front().front();
    const std::string text = v.is_text() ? std::string(v.as_text()) : std::string();
    if (text == "v1") recorded = CdcVersion::V1;
    else if (text == "v2") recorded = CdcVersion::V2;
    else
      return make_error(NerthError::Corrupt(
          fmt::format("unknown change capture version {} for table {}", quoted_text(text), info->table)));
  }
  info->version = recorded;
  return info;
}

}  // namespace

void install_capture_hooks(Connection& conn) {
  std::weak_ptr<Connection> weak = conn.weak_from_this();
  auto& counters = *conn.counters();
  counters.prepare_capture = [weak](std::string_view value,
                                    uint32_t version) -> Result<std::optional<CaptureDataChangesInfo>> {
    auto self = weak.lock();
    if (!self) return make_error(NerthError::InternalError("Connection closed"));
    return prepare_capture(*self, value, version);
  };
  counters.install_capture = [weak](std::optional<CaptureDataChangesInfo> info) {
    if (auto self = weak.lock()) self->set_capture_data_changes_info(std::move(info));
  };
}

}  // namespace vantu::core
