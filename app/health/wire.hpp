// The records of database health that travel to and from the front end: the snapshot of one open
// database with its value/state pairs and partial errors, the integrity-check request and result,
// and the checkpoint request, preflight and result.
//
// Invariants:
//   1. A numeric or text value is present exactly when its state is Available, and a numeric value
//      never exceeds kHealthCountLimit (2^53 - 1), so every count is exact as a JSON number.
//   2. Results are written with their keys in declaration order; absent optional fields are written
//      as null, never left out. Only the two requests are ever read back.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wire/json_read.hpp"

namespace veldorn::health {

using wire::Json;
using wire::OrderedJson;

inline constexpr uint64_t kHealthCountLimit = 9007199254740991ull;  // 2^53 - 1

enum class HealthValueState { Available, Absent, Missing, PermissionDenied, IoError, Overflow, Unavailable, Unsupported };
std::string_view to_text(HealthValueState s);
// The stored text back to a state; an unknown text is Unavailable.
HealthValueState value_state_from_text(std::string_view text);

struct HealthNumericValue {
  HealthValueState state = HealthValueState::Unavailable;
  std::optional<uint64_t> value;
  static HealthNumericValue available(uint64_t v) { return {HealthValueState::Available, v}; }
  static HealthNumericValue missing(HealthValueState s) { return {s, std::nullopt}; }
  bool operator==(const HealthNumericValue&) const = default;
};

struct HealthTextValue {
  HealthValueState state = HealthValueState::Unavailable;
  std::optional<std::string> value;
  bool operator==(const HealthTextValue&) const = default;
};

struct HealthPartialError {
  std::string field;
  std::string code;
  bool operator==(const HealthPartialError&) const = default;
};

struct DatabaseHealthSnapshot {
  std::string session_id;
  uint64_t captured_at_ms = 0;
  HealthNumericValue database_file_bytes, wal_file_bytes, page_count, page_size, logical_bytes, freelist_pages,
      reusable_bytes;
  HealthTextValue journal_mode;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
  std::vector<HealthPartialError> partial_errors;
  bool operator==(const DatabaseHealthSnapshot&) const = default;
};

enum class IntegrityCheckKind { Quick, Full };
std::string_view to_text(IntegrityCheckKind k);

struct IntegrityCheckRequest {
  std::string session_id;
  IntegrityCheckKind check_kind = IntegrityCheckKind::Quick;
};

enum class IntegrityCheckStatus { Passed, ProblemsFound, Failed };
std::string_view to_text(IntegrityCheckStatus s);

struct DatabaseIntegrityResult {
  IntegrityCheckKind check_kind = IntegrityCheckKind::Quick;
  uint64_t started_at_ms = 0, completed_at_ms = 0, elapsed_ms = 0;
  IntegrityCheckStatus status = IntegrityCheckStatus::Failed;
  std::vector<std::string> messages;
  bool truncated = false;
  std::optional<std::string> error_code;
  std::optional<std::string> history_warning_code;
};

enum class CheckpointMode { Passive, Truncate };
std::string_view to_text(CheckpointMode m);
enum class CheckpointOutcome { Completed, PartialBusy };
std::string_view to_text(CheckpointOutcome o);

struct CheckpointRequest {
  std::string session_id;
  std::optional<std::string> confirmation_token;
};

struct CheckpointPreflight {
  std::string session_id;
  std::string active_journal_mode;
  CheckpointMode requested_mode = CheckpointMode::Passive;
  bool confirmation_required = false;
  std::optional<std::string> confirmation_token;
  std::optional<uint64_t> expires_at_ms;
  std::optional<std::string> warning;
};

struct CheckpointResult {
  CheckpointMode requested_mode = CheckpointMode::Passive;
  std::string active_journal_mode;
  uint64_t started_at_ms = 0, completed_at_ms = 0, elapsed_ms = 0;
  uint64_t busy = 0, log = 0, checkpointed = 0;
  CheckpointOutcome outcome = CheckpointOutcome::Completed;
  DatabaseHealthSnapshot snapshot_before, snapshot_after;
  std::optional<std::string> history_warning_code;
};

OrderedJson to_json(const HealthNumericValue& v);
OrderedJson to_json(const HealthTextValue& v);
OrderedJson to_json(const DatabaseHealthSnapshot& s);
OrderedJson to_json(const DatabaseIntegrityResult& r);
OrderedJson to_json(const CheckpointPreflight& p);
OrderedJson to_json(const CheckpointResult& r);

// The request readers: an object with exactly the record's keys, or an array of its fields in order.
wire::Read<IntegrityCheckKind> read_integrity_check_kind(const Json& value);
wire::Read<IntegrityCheckRequest> read_integrity_check_request(const Json& value);
wire::Read<CheckpointRequest> read_checkpoint_request(const Json& value);

}  // namespace veldorn::health
