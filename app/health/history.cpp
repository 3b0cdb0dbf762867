// Health history records, their conversion from stored rows, the panel's bounded form and the JSON
// writers (see history.hpp).
#include "app/health/history.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace veldorn::health {

namespace {

constexpr std::array<std::string_view, 4> kRangeTexts{"1h", "6h", "24h", "7d"};

HealthNumericValueDto numeric(const std::optional<int64_t>& v, HealthValueState state) {
  if (v && (*v < 0 || *v > kCountCeiling)) return {HealthValueState::Overflow, std::nullopt};
  return {state, v};
}

HealthNumericValueDto product(const std::optional<int64_t>& a, HealthValueState as, const std::optional<int64_t>& b,
                              HealthValueState bs) {
  using S = HealthValueState;
  if (a && b) {
    int64_t p = 0;
    if (__builtin_mul_overflow(*a, *b, &p) || p < 0 || p > kCountCeiling) return {S::Overflow, std::nullopt};
    return {S::Available, p};
  }
  if (as == S::Unsupported || bs == S::Unsupported) return {S::Unsupported, std::nullopt};
  if (as == S::Overflow || bs == S::Overflow) return {S::Overflow, std::nullopt};
  return {S::Unavailable, std::nullopt};
}

OrderedJson to_json(const HealthNumericValueDto& v) {
  OrderedJson j = OrderedJson::object();
  j["state"] = to_text(v.state);
  j["value"] = v.value ? OrderedJson(*v.value) : OrderedJson(nullptr);
  return j;
}

OrderedJson nullable(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson nullable(const std::optional<int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

std::string_view to_text(DatabaseHealthHistoryRange r) { return kRangeTexts[static_cast<size_t>(r)]; }

int64_t range_length_ms(DatabaseHealthHistoryRange r) {
  switch (r) {
    case DatabaseHealthHistoryRange::OneHour: return 3600000;
    case DatabaseHealthHistoryRange::SixHours: return 21600000;
    case DatabaseHealthHistoryRange::OneDay: return 86400000;
    case DatabaseHealthHistoryRange::SevenDays: break;
  }
  return 604800000;
}

wire::Read<DatabaseHealthHistoryRange> read_history_range(const Json& value) {
  if (!value.is_string()) return std::unexpected(wire::invalid_type(value, "string"));
  return wire::read_enum<DatabaseHealthHistoryRange>(value, kRangeTexts);
}

wire::Read<DatabaseHealthHistoryRequest> read_history_request(const Json& value) {
  using F = wire::Field<DatabaseHealthHistoryRequest>;
  static constexpr F fields[] = {
      {"sessionId", wire::Presence::Required,
       [](const Json& v, DatabaseHealthHistoryRequest& out) { return wire::assign(out.session_id, wire::read_string(v)); }},
      {"range", wire::Presence::Required,
       [](const Json& v, DatabaseHealthHistoryRequest& out) { return wire::assign(out.range, read_history_range(v)); }},
  };
  return wire::read_record(value, wire::Record<DatabaseHealthHistoryRequest>{"DatabaseHealthHistoryRequest",
                                                                              wire::UnknownKeys::Refuse, fields});
}

DatabaseHealthSampleDto sample_dto(const HealthSample& s) {
  DatabaseHealthSampleDto d;
  d.captured_at_ms = s.captured_at_ms;
  d.snapshot_state = s.snapshot_state;
  d.database_file_bytes = numeric(s.database_file_bytes, s.database_file_state);
  d.wal_file_bytes = numeric(s.wal_file_bytes, s.wal_file_state);
  d.page_count = numeric(s.page_count, s.page_count_state);
  d.page_size = numeric(s.page_size, s.page_size_state);
  d.freelist_pages = numeric(s.freelist_pages, s.freelist_pages_state);
  d.logical_bytes = product(s.page_count, s.page_count_state, s.page_size, s.page_size_state);
  d.reusable_bytes = product(s.freelist_pages, s.freelist_pages_state, s.page_size, s.page_size_state);
  d.journal_mode = s.journal_mode;
  d.journal_mode_state = s.journal_mode_state;
  d.mvcc_enabled = s.mvcc_enabled;
  d.multiprocess_wal_enabled = s.multiprocess_wal_enabled;
  if (s.error_code) d.partial_errors.push_back({"snapshot", *s.error_code});
  return d;
}

std::optional<DatabaseHealthSampleDto> maintenance_snapshot_dto(const MaintenanceSide& side, bool mvcc, bool multiprocess) {
  if (!side.captured_at_ms) return std::nullopt;
  HealthSample s;
  s.captured_at_ms = *side.captured_at_ms;
  s.database_file_bytes = side.database_file_bytes;
  s.database_file_state = side.database_file_state;
  s.wal_file_bytes = side.wal_file_bytes;
  s.wal_file_state = side.wal_file_state;
  s.page_count = side.page_count;
  s.page_count_state = side.page_count_state;
  s.page_size = side.page_size;
  s.page_size_state = side.page_size_state;
  s.freelist_pages = side.freelist_pages;
  s.freelist_pages_state = side.freelist_pages_state;
  s.journal_mode = side.journal_mode;
  s.journal_mode_state = side.journal_mode_state;
  s.mvcc_enabled = mvcc;
  s.multiprocess_wal_enabled = multiprocess;
  using S = HealthValueState;
  const S states[] = {side.database_file_state, side.wal_file_state, side.page_count_state,
                      side.page_size_state,     side.freelist_pages_state, side.journal_mode_state};
  if (std::all_of(std::begin(states), std::end(states), [](S x) { return x == S::Available || x == S::Absent; }))
    s.snapshot_state = HealthSnapshotState::Complete;
  else if (std::all_of(std::begin(states), std::end(states), [](S x) { return x == S::Absent || x == S::Unsupported; }))
    s.snapshot_state = HealthSnapshotState::Unsupported;
  else
    s.snapshot_state = HealthSnapshotState::Partial;
  return sample_dto(s);
}

DatabaseMaintenanceEventDto maintenance_event_dto(MaintenanceEvent e) {
  DatabaseMaintenanceEventDto d;
  d.snapshot_before = maintenance_snapshot_dto(e.before, e.mvcc_enabled, e.multiprocess_wal_enabled);
  d.snapshot_after = maintenance_snapshot_dto(e.after, e.mvcc_enabled, e.multiprocess_wal_enabled);
  d.event = std::move(e);
  return d;
}

void fill_history(DatabaseHealthHistoryDto& out, std::vector<HealthSample> samples, std::vector<LatencyBucket> buckets,
                  std::vector<IntegrityEvent> integrity, std::vector<MaintenanceEvent> maintenance) {
  int64_t dropped = 0;
  for (const auto& b : buckets) dropped = clamp_add(dropped, b.dropped_count);
  out.dropped_observation_count = dropped;
  out.samples.clear();
  for (const auto& s : samples) out.samples.push_back(sample_dto(s));
  out.latency_buckets = std::move(buckets);
  out.integrity_events = std::move(integrity);
  out.maintenance_events.clear();
  for (auto& m : maintenance) out.maintenance_events.push_back(maintenance_event_dto(std::move(m)));
}

DatabaseHealthHistoryDto reduce_for_panel(DatabaseHealthHistoryDto h) {
  const int64_t span = std::max<int64_t>(h.range_ended_at_ms - h.range_started_at_ms, 1);
  if (h.samples.size() > kPanelSamplePoints) {
    const int64_t slot = (span + static_cast<int64_t>(kPanelSamplePoints) - 1) / static_cast<int64_t>(kPanelSamplePoints);
    std::vector<DatabaseHealthSampleDto> kept;
    for (auto& s : h.samples) {
      const int64_t k = (s.captured_at_ms - h.range_started_at_ms) / slot;
      if (!kept.empty() && (kept.back().captured_at_ms - h.range_started_at_ms) / slot == k)
        kept.back() = std::move(s);
      else
        kept.push_back(std::move(s));
    }
    h.samples = std::move(kept);
  }
  // Latency: merged per time slot (a whole number of minutes), family and outcome.
  const int64_t minutes = span / 60000 + 1;
  const int64_t slot_minutes = std::max<int64_t>(1, (minutes + kPanelLatencySlots - 1) / kPanelLatencySlots);
  if (slot_minutes > 1) {
    std::map<std::tuple<int64_t, std::string_view, std::string_view>, LatencyBucket> merged;
    for (auto& b : h.latency_buckets) {
      const int64_t slot_start = b.minute_started_at_ms - (b.minute_started_at_ms / 60000 % slot_minutes) * 60000;
      auto key = std::make_tuple(slot_start, to_text(b.operation_family), to_text(b.outcome));
      auto it = merged.find(key);
      if (it == merged.end()) {
        b.minute_started_at_ms = slot_start;
        merged.emplace(key, std::move(b));
      } else {
        it->second = merge_latency_bucket(std::move(it->second), b);
      }
    }
    h.latency_buckets.clear();
    for (auto& [k, b] : merged) h.latency_buckets.push_back(std::move(b));
  }
  if (h.integrity_events.size() > kPanelEvents)
    h.integrity_events.erase(h.integrity_events.begin(), h.integrity_events.end() - kPanelEvents);
  if (h.maintenance_events.size() > kPanelEvents)
    h.maintenance_events.erase(h.maintenance_events.begin(), h.maintenance_events.end() - kPanelEvents);
  return h;
}

OrderedJson to_json(const DatabaseHealthSampleDto& s) {
  OrderedJson j = OrderedJson::object();
  j["captured_at_ms"] = s.captured_at_ms;
  j["snapshot_state"] = to_text(s.snapshot_state);
  j["database_file_bytes"] = to_json(s.database_file_bytes);
  j["wal_file_bytes"] = to_json(s.wal_file_bytes);
  j["page_count"] = to_json(s.page_count);
  j["page_size"] = to_json(s.page_size);
  j["logical_bytes"] = to_json(s.logical_bytes);
  j["freelist_pages"] = to_json(s.freelist_pages);
  j["reusable_bytes"] = to_json(s.reusable_bytes);
  OrderedJson mode = OrderedJson::object();
  mode["state"] = to_text(s.journal_mode_state);
  mode["value"] = nullable(s.journal_mode);
  j["journal_mode"] = std::move(mode);
  j["mvcc_enabled"] = s.mvcc_enabled;
  j["multiprocess_wal_enabled"] = s.multiprocess_wal_enabled;
  j["partial_errors"] = OrderedJson::array();
  for (const auto& e : s.partial_errors) {
    OrderedJson item = OrderedJson::object();
    item["field"] = e.field;
    item["code"] = e.code;
    j["partial_errors"].push_back(std::move(item));
  }
  return j;
}

OrderedJson to_json(const LatencyBucket& b) {
  static constexpr const char* kNames[kHistogramColumns] = {"le_1",   "le_2",   "le_5",   "le_10",   "le_20",  "le_50",
                                                            "le_100", "le_250", "le_500", "le_1000", "gt_1000"};
  OrderedJson j = OrderedJson::object();
  j["minute_started_at_ms"] = b.minute_started_at_ms;
  j["operation_family"] = to_text(b.operation_family);
  j["outcome"] = to_text(b.outcome);
  j["sample_count"] = b.sample_count;
  j["elapsed_sum_ms"] = b.elapsed_sum_ms;
  j["elapsed_max_ms"] = b.elapsed_max_ms;
  j["dropped_count"] = b.dropped_count;
  for (size_t i = 0; i < kHistogramColumns; ++i) j[kNames[i]] = b.histogram[i];
  return j;
}

OrderedJson to_json(const IntegrityEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = nullable(e.id);
  j["check_kind"] = to_text(e.check_kind);
  j["started_at_ms"] = e.started_at_ms;
  j["completed_at_ms"] = e.completed_at_ms;
  j["elapsed_ms"] = e.elapsed_ms;
  j["outcome"] = to_text(e.outcome);
  j["problem_count"] = e.problem_count;
  j["truncated"] = e.truncated;
  j["error_code"] = nullable(e.error_code);
  return j;
}

OrderedJson to_json(const DatabaseMaintenanceEventDto& d) {
  const MaintenanceEvent& e = d.event;
  OrderedJson j = OrderedJson::object();
  j["id"] = nullable(e.id);
  j["requested_mode"] = to_text(e.requested_mode);
  j["active_journal_mode"] = e.active_journal_mode;
  j["started_at_ms"] = e.started_at_ms;
  j["completed_at_ms"] = e.completed_at_ms;
  j["elapsed_ms"] = e.elapsed_ms;
  j["busy"] = nullable(e.busy);
  j["log"] = nullable(e.log_frames);
  j["checkpointed"] = nullable(e.checkpointed_frames);
  j["outcome"] = to_text(e.outcome);
  j["error_code"] = nullable(e.error_code);
  j["snapshot_before"] = d.snapshot_before ? to_json(*d.snapshot_before) : OrderedJson(nullptr);
  j["snapshot_after"] = d.snapshot_after ? to_json(*d.snapshot_after) : OrderedJson(nullptr);
  return j;
}

OrderedJson to_json(const DatabaseHealthHistoryDto& h) {
  OrderedJson j = OrderedJson::object();
  j["range"] = to_text(h.range);
  j["range_started_at_ms"] = h.range_started_at_ms;
  j["range_ended_at_ms"] = h.range_ended_at_ms;
  j["samples"] = OrderedJson::array();
  for (const auto& s : h.samples) j["samples"].push_back(to_json(s));
  j["latency_buckets"] = OrderedJson::array();
  for (const auto& b : h.latency_buckets) j["latency_buckets"].push_back(to_json(b));
  j["integrity_events"] = OrderedJson::array();
  for (const auto& e : h.integrity_events) j["integrity_events"].push_back(to_json(e));
  j["maintenance_events"] = OrderedJson::array();
  for (const auto& e : h.maintenance_events) j["maintenance_events"].push_back(to_json(e));
  j["dropped_observation_count"] = h.dropped_observation_count;
  j["latency_recording"] = h.latency_recording;
  return j;
}

}  // namespace veldorn::health
