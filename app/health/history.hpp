// The health history of one saved connection over a range, as the health panel and the diagnostics
// report receive it: samples, latency buckets, integrity and maintenance events, and the count of
// latency observations that were lost.
//
// Invariants:
//   1. Stored values outside 0..2^53 - 1 are shown as overflow, never as numbers.
//   2. The panel's form is bounded: at most kPanelSamplePoints samples (the latest of each time slot),
//      latency buckets merged into at most kPanelLatencySlots time slots per family and outcome, and
//      the newest kPanelEvents events of each kind; the export reads the unreduced history.
// Plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/health/store.hpp"

namespace veldorn::health {

enum class DatabaseHealthHistoryRange { OneHour, SixHours, OneDay, SevenDays };
std::string_view to_text(DatabaseHealthHistoryRange r);
int64_t range_length_ms(DatabaseHealthHistoryRange r);
wire::Read<DatabaseHealthHistoryRange> read_history_range(const Json& value);

struct DatabaseHealthHistoryRequest {
  std::string session_id;
  DatabaseHealthHistoryRange range = DatabaseHealthHistoryRange::OneHour;
};
wire::Read<DatabaseHealthHistoryRequest> read_history_request(const Json& value);

struct HealthNumericValueDto {
  HealthValueState state = HealthValueState::Unavailable;
  std::optional<int64_t> value;
};

struct DatabaseHealthSampleDto {
  int64_t captured_at_ms = 0;
  HealthSnapshotState snapshot_state = HealthSnapshotState::Complete;
  HealthNumericValueDto database_file_bytes, wal_file_bytes, page_count, page_size, logical_bytes, freelist_pages,
      reusable_bytes;
  HealthValueState journal_mode_state = HealthValueState::Unavailable;
  std::optional<std::string> journal_mode;
  bool mvcc_enabled = false, multiprocess_wal_enabled = false;
  std::vector<HealthPartialError> partial_errors;
};

struct DatabaseMaintenanceEventDto {
  MaintenanceEvent event;  // connection id not shown
  std::optional<DatabaseHealthSampleDto> snapshot_before, snapshot_after;
};

struct DatabaseHealthHistoryDto {
  DatabaseHealthHistoryRange range = DatabaseHealthHistoryRange::OneHour;
  int64_t range_started_at_ms = 0, range_ended_at_ms = 0;
  std::vector<DatabaseHealthSampleDto> samples;
  std::vector<LatencyBucket> latency_buckets;  // connection id not shown
  std::vector<IntegrityEvent> integrity_events;
  std::vector<DatabaseMaintenanceEventDto> maintenance_events;
  int64_t dropped_observation_count = 0;
  // Whether the latency counts of the range are complete: "recording", or "connecting" /
  // "reconnecting" while the latency recorder cannot reach app.db.
  std::string latency_recording = "recording";
};

DatabaseHealthSampleDto sample_dto(const HealthSample& s);
std::optional<DatabaseHealthSampleDto> maintenance_snapshot_dto(const MaintenanceSide& side, bool mvcc, bool multiprocess);
DatabaseMaintenanceEventDto maintenance_event_dto(MaintenanceEvent e);

// Builds the history from the store's lists (the range and its bounds already set in `out`).
void fill_history(DatabaseHealthHistoryDto& out, std::vector<HealthSample> samples, std::vector<LatencyBucket> buckets,
                  std::vector<IntegrityEvent> integrity, std::vector<MaintenanceEvent> maintenance);

inline constexpr size_t kPanelSamplePoints = 360;
inline constexpr int64_t kPanelLatencySlots = 120;
inline constexpr size_t kPanelEvents = 200;
// The panel's bounded form of a history.
DatabaseHealthHistoryDto reduce_for_panel(DatabaseHealthHistoryDto h);

OrderedJson to_json(const DatabaseHealthSampleDto& s);
OrderedJson to_json(const LatencyBucket& b);
OrderedJson to_json(const IntegrityEvent& e);
OrderedJson to_json(const DatabaseMaintenanceEventDto& e);
OrderedJson to_json(const DatabaseHealthHistoryDto& h);

}  // namespace veldorn::health
