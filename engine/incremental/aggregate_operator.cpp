// The aggregate operator: evaluation, MIN/MAX recomputation, DISTINCT weights and commit (see
// aggregate_operator.hpp for the states and the state rows).
#include "engine/incremental/aggregate_operator.hpp"

#include <array>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::incremental {

using Kind = AggregateFunction::Kind;

// The evaluation's progress while it waits for I/O (held boxed in EvalState::Aggregate).
struct AggregateEvalState {
  enum class Phase : uint8_t { FetchKey, FetchDistinctValues, RecomputeMinMax, Done };
  enum class ScanStage : uint8_t { Start, Check, FetchNext, Finish };
  struct DistinctRead {
    std::string group;
    size_t column;
    Value value;
  };
  struct Scan {
    std::string group;
    size_t column;
    bool is_min;
  };

  Phase phase = Phase::FetchKey;
  Delta delta;
  // One entry per distinct group of the delta, in ascending key-text order.
  std::vector<std::pair<std::string, std::vector<Value>>> groups_to_read;
  size_t current_idx = 0;
  KeyLookup lookup;
  std::map<std::string, AggregateState> existing_groups;
  // The key values a group's rows are output with: the stored ones, else the first row's.
  std::map<std::string, std::vector<Value>> key_values;
  std::map<std::string, std::vector<Value>> old_values;
  std::set<std::string> pre_existing_groups;

  std::vector<DistinctRead> distinct_reads;
  ValueDeltas min_max_deltas;
  ValueDeltas min_max_real;
  // The stored weight of the scan's candidate and of its rows holding it as a whole real.
  int64_t cand_weight = 0;
  int64_t cand_real = 0;
  std::vector<Scan> scans;
  ScanStage scan_stage = ScanStage::Start;
  std::optional<Value> candidate;
  IndexProbe probe;

  std::pair<Delta, ComputedStates> output;
};

namespace {

Value zero_hash_blob() { return Value::from_blob(std::array<uint8_t, 16>{}); }

int64_t storage_id(int64_t operator_id, size_t column, int kind) {
  VANTU_ASSERT(column < AggregateOperator::kMaxStorageColumn, "Column index too large");
  return static_cast<int64_t>((static_cast<uint64_t>(operator_id) << 16) | (static_cast<uint64_t>(column) << 2) |
                              static_cast<uint64_t>(kind));
}

std::string join_names(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "\"" : ", \"") + s + "\"";
  return out;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

Result<std::unique_ptr<AggregateOperator>> AggregateOperator::create(int64_t operator_id, std::vector<size_t> group_by,
                                                                     std::vector<AggregateFunction> aggregates,
                                                                     std::vector<std::string> input_column_names) {
  std::unique_ptr<AggregateOperator> op(new AggregateOperator());
  op->operator_id_ = operator_id;
  op->group_by_ = std::move(group_by);
  op->aggregates_ = std::move(aggregates);
  op->input_column_names_ = std::move(input_column_names);
  // MIN/MAX columns are numbered 0, 1, 2 ... in the order they first appear.
  for (const AggregateFunction& f : op->aggregates_) {
    if (!f.is_min_max()) continue;
    auto [it, fresh] = op->column_min_max_.try_emplace(f.column);
    if (fresh) it->second.index = op->column_min_max_.size() - 1;
    (f.kind == Kind::Min ? it->second.has_min : it->second.has_max) = true;
  }
  std::set<size_t> distinct;
  for (const AggregateFunction& f : op->aggregates_)
    if (f.is_distinct()) distinct.insert(f.column);
  op->distinct_columns_.assign(distinct.begin(), distinct.end());
  if (op->column_min_max_.size() > kMaxStorageColumn ||
      (!op->distinct_columns_.empty() && op->distinct_columns_.back() >= kMaxStorageColumn))
    return make_error(NerthError::InternalError("Column index too large"));
  return op;
}

AggregateOperator::~AggregateOperator() = default;

std::string AggregateOperator::fmt() const {
  std::string groups, aggs;
  for (size_t g : group_by_) groups += (groups.empty() ? "" : ", ") + std::to_string(g);
  for (const auto& a : aggregates_) aggs += (aggs.empty() ? "" : ", ") + a.debug_string();
  return ::fmt::format("AggregateOperator {{ operator_id: {}, group_by: [{}], aggregates: [{}], input_column_names: [{}] }}",
                       operator_id_, groups, aggs, join_names(input_column_names_));
}

int64_t AggregateOperator::group_storage_id() const { return storage_id(operator_id_, 0, 0); }
int64_t AggregateOperator::min_max_storage_id(size_t index) const { return storage_id(operator_id_, index, 1); }
int64_t AggregateOperator::distinct_storage_id(size_t column) const { return storage_id(operator_id_, column, 2); }

std::vector<Value> AggregateOperator::extract_group_key(std::span<const Value> row) const {
  std::vector<Value> key;
  key.reserve(group_by_.size());
  for (size_t g : group_by_) key.push_back(g < row.size() ? row[g] : Value::null());
  return key;
}

ValueDeltas AggregateOperator::extract_min_max_deltas(const Delta& delta) const {
  ValueDeltas out;
  if (column_min_max_.empty()) return out;
  for (const auto& [row, w] : delta.changes) {
    const std::string group = group_key_to_string(extract_group_key(row.values()));
    auto& entries = out[group];
    for (const auto& [col, info] : column_min_max_) {
      if (col >= row.values().size() || row.values()[col].is_null()) continue;
      // The value as it came (a MIN of 3.0 is 3.0); the map holds 3 and 3.0 as one value.
      entries[{col, row.values()[col]}] += w;
    }
  }
  return out;
}

ValueDeltas AggregateOperator::extract_min_max_real(const Delta& delta) const {
  ValueDeltas out;
  if (column_min_max_.empty()) return out;
  for (const auto& [row, w] : delta.changes) {
    for (const auto& [col, info] : column_min_max_) {
      if (col >= row.values().size()) continue;
      const Value& v = row.values()[col];
      if (!v.is_float() || !sql_key_value(v).is_integer()) continue;
      out[group_key_to_string(extract_group_key(row.values()))][{col, v}] += w;
    }
  }
  return out;
}

ValueDeltas AggregateOperator::extract_distinct_deltas(const Delta& delta) const {
  ValueDeltas out;
  if (!is_distinct_only() && distinct_columns_.empty()) return out;
  for (const auto& [row, w] : delta.changes) {
    const std::string group = group_key_to_string(extract_group_key(row.values()));
    auto& entries = out[group];
    if (is_distinct_only()) {
      entries[{0, Value::from_text(group)}] += w;
      continue;
    }
    for (size_t col : distinct_columns_) {
      if (col >= row.values().size() || row.values()[col].is_null()) continue;
      entries[{col, sql_key_value(row.values()[col])}] += w;
    }
  }
  return out;
}

// ---- evaluation ------------------------------------------------------------------------------

Result<IOResult<Delta>> AggregateOperator::eval(EvalState& state, DbspStateCursors& cursors) {
  auto r = TRY_IO(eval_internal(state, cursors));
  return IOResult<Delta>::Done(std::move(r.first));
}

Result<IOResult<std::pair<Delta, ComputedStates>>> AggregateOperator::eval_internal(EvalState& state,
                                                                                    DbspStateCursors& cursors) {
  using R = IOResult<std::pair<Delta, ComputedStates>>;
  VANTU_ASSERT(!state.is<EvalState::Uninitialized>(), "Cannot eval AggregateOperator with Uninitialized state");
  VANTU_ASSERT(!state.is<EvalState::Join>(), "Join state should not appear in aggregate operator");
  VANTU_ASSERT(!state.is<EvalState::Done>(), "unreachable state! should have returned");
  if (state.is<EvalState::Init>()) {
    DeltaPair& deltas = state.as<EvalState::Init>().deltas;
    VANTU_ASSERT(deltas.right.is_empty(), "AggregateOperator expects right_delta to be empty");
    // Without GROUP BY the query has its one row whatever the input, so a run over no changes
    // still looks the row up: a view over an empty table gets its row (COUNT 0, SUM NULL, ...)
    // when it is first filled.
    if (deltas.left.is_empty() && (has_group_by() || is_distinct_only())) {
      state.set_done();
      return R::Done({Delta{}, ComputedStates{}});
    }
    auto box = make_opaque_box<AggregateEvalState>();
    std::map<std::string, std::vector<Value>> groups;
    for (const auto& [row, w] : deltas.left.changes) {
      std::vector<Value> key = extract_group_key(row.values());
      std::string text = group_key_to_string(key);
      groups.try_emplace(std::move(text), std::move(key));
    }
    if (!has_group_by()) groups.try_emplace(std::string(), std::vector<Value>{});
    box->groups_to_read.assign(groups.begin(), groups.end());
    box->delta = std::move(deltas.left);
    state = EvalState(EvalState::Aggregate{std::move(box)});
  }
  AggregateEvalState& s = *state.as<EvalState::Aggregate>().state;
  TRY_IO(process(s, cursors));
  std::pair<Delta, ComputedStates> out = s.output;
  state.set_done();
  return R::Done(std::move(out));
}

Result<IOResult<void>> AggregateOperator::process(AggregateEvalState& s, DbspStateCursors& cursors) {
  using Phase = AggregateEvalState::Phase;
  using Stage = AggregateEvalState::ScanStage;
  for (;;) {
    switch (s.phase) {
      case Phase::FetchKey: {
        if (s.current_idx < s.groups_to_read.size()) {
          const auto& [text, key] = s.groups_to_read[s.current_idx];
          if (!is_distinct_only()) {
            const std::vector<Value> k{Value::integer(group_storage_id()),
                                       hash_blob(group_zset_hash(text, has_group_by())), zero_hash_blob()};
            const std::optional<StateRow> row = TRY_IO(s.lookup.step(cursors, k));
            if (row && row->weight >= 1) {
              if (!row->value.is_null() && !row->value.is_blob())
                return make_error(NerthError::ParseError("Value in aggregator not blob or null"));
              AggregateState st;
              std::vector<Value> stored_key = key;
              if (row->value.is_blob()) {
                auto decoded = TRY(AggregateState::from_blob(row->value.as_blob()));
                st = std::move(decoded.first);
                if (decoded.second.size() == key.size()) stored_key = std::move(decoded.second);
              }
              std::vector<Value> old = stored_key;
              for (Value& v : TRY(st.to_values(aggregates_))) old.push_back(std::move(v));
              s.old_values[text] = std::move(old);
              s.key_values[text] = std::move(stored_key);
              s.existing_groups[text] = std::move(st);
              s.pre_existing_groups.insert(text);
            }
          } else {
            s.existing_groups[text] = AggregateState{};
          }
          s.lookup = KeyLookup{};
          ++s.current_idx;
          break;
        }
        // Stored DISTINCT weights are read for groups that have a state (all in SELECT DISTINCT).
        for (const auto& [group, entries] : extract_distinct_deltas(s.delta)) {
          if (!is_distinct_only() && !s.existing_groups.contains(group)) continue;
          for (const auto& [cv, w] : entries) s.distinct_reads.push_back({group, cv.first, cv.second});
        }
        s.current_idx = 0;
        s.phase = Phase::FetchDistinctValues;
        break;
      }
      case Phase::FetchDistinctValues: {
        if (s.current_idx < s.distinct_reads.size()) {
          const auto& d = s.distinct_reads[s.current_idx];
          const std::vector<Value> k{Value::integer(distinct_storage_id(d.column)),
                                     hash_blob(group_zset_hash(d.group, has_group_by())),
                                     hash_blob(distinct_value_hash(d.value, d.column))};
          const std::optional<StateRow> row = TRY_IO(s.lookup.step(cursors, k));
          if (row) {
            AggregateState& st = s.existing_groups[d.group];
            st.distinct_value_weights[{d.column, distinct_value_hash(d.value, d.column).bytes()}] = row->weight;
            // SELECT DISTINCT keeps, with the value's weight, the form it shows and its rows'
            // forms (files written before carry neither).
            if (is_distinct_only() && row->value.is_blob()) {
              auto decoded = TRY(AggregateState::from_blob(row->value.as_blob()));
              st.key_real = std::move(decoded.first.key_real);
              if (decoded.second.size() == group_by_.size()) s.key_values[d.group] = std::move(decoded.second);
            }
          }
          s.lookup = KeyLookup{};
          ++s.current_idx;
          break;
        }
        if (is_distinct_only()) {
          for (auto& [group, st] : s.existing_groups) {
            int64_t total = 0;
            for (const auto& [k, w] : st.distinct_value_weights) total += w;
            st.count = total;
            if (total > 0) s.pre_existing_groups.insert(group);
          }
        }
        // Choose the MIN/MAX walks: a column gaining values, or losing the current extreme.
        s.min_max_deltas = extract_min_max_deltas(s.delta);
        s.min_max_real = extract_min_max_real(s.delta);
        std::set<std::tuple<std::string, size_t, bool>> scans;
        for (const auto& [group, entries] : s.min_max_deltas) {
          const auto reals = s.min_max_real.find(group);
          for (const auto& [cv, w] : entries) {
            const AggColumnInfo& info = column_min_max_.at(cv.first);
            // A value whose rows change between 3 and 3.0 may change the form the extreme shows.
            const bool reformed = reals != s.min_max_real.end() && reals->second.contains(cv) && reals->second.at(cv) != 0;
            if (w > 0) {
              if (info.has_min) scans.insert({group, cv.first, true});
              if (info.has_max) scans.insert({group, cv.first, false});
            } else if (w < 0 || reformed) {
              auto g = s.existing_groups.find(group);
              if (g == s.existing_groups.end()) continue;
              auto mn = g->second.mins.find(cv.first);
              if (info.has_min && mn != g->second.mins.end() && Value::cmp(mn->second, cv.second) == 0)
                scans.insert({group, cv.first, true});
              auto mx = g->second.maxs.find(cv.first);
              if (info.has_max && mx != g->second.maxs.end() && Value::cmp(mx->second, cv.second) == 0)
                scans.insert({group, cv.first, false});
            }
          }
        }
        for (const auto& [g, c, m] : scans) s.scans.push_back({g, c, m});
        s.current_idx = 0;
        s.scan_stage = Stage::Start;
        s.phase = Phase::RecomputeMinMax;
        break;
      }
      case Phase::RecomputeMinMax: {
        if (s.current_idx >= s.scans.size()) {
          TRY(apply_and_output(s));
          s.phase = Phase::Done;
          break;
        }
        const auto& scan = s.scans[s.current_idx];
        const int64_t sid = min_max_storage_id(column_min_max_.at(scan.column).index);
        const Value zset = hash_blob(group_zset_hash(scan.group, has_group_by()));
        AggregateState& st = s.existing_groups[scan.group];
        auto& extreme = scan.is_min ? st.mins : st.maxs;
        const auto& batch = s.min_max_deltas[scan.group];
        switch (s.scan_stage) {
          case Stage::Start: {
            auto it = extreme.find(scan.column);
            s.candidate = it == extreme.end() ? std::nullopt : std::optional<Value>(it->second);
            s.cand_weight = s.cand_real = 0;
            s.lookup = KeyLookup{};
            s.scan_stage = s.candidate ? Stage::Check : Stage::Finish;
            break;
          }
          case Stage::Check: {
            const std::vector<Value> k{Value::integer(sid), zset, *s.candidate};
            const std::optional<StateRow> row = TRY_IO(s.lookup.step(cursors, k));
            s.lookup = KeyLookup{};
            s.cand_weight = row ? row->weight : 0;
            s.cand_real = row && row->value.is_integer() ? row->value.as_integer() : 0;
            auto b = batch.find({scan.column, *s.candidate});
            const int64_t present = (row ? row->weight : 0) + (b == batch.end() ? 0 : b->second);
            if (present >= 1) {
              s.scan_stage = Stage::Finish;
            } else {
              s.probe = IndexProbe{};
              s.scan_stage = Stage::FetchNext;
            }
            break;
          }
          case Stage::FetchNext: {
            const std::vector<Value> k{Value::integer(sid), zset, *s.candidate};
            const std::optional<StateIndexEntry> e =
                TRY_IO(s.probe.step(*cursors.index_cursor, k, scan.is_min ? SeekOp::GT() : SeekOp::LT()));
            s.probe = IndexProbe{};
            if (e && e->key[0].is_integer() && e->key[0].as_integer() == sid && e->key[1].is_blob() &&
                Value::cmp(e->key[1], zset) == 0) {
              s.candidate = e->key[2];
              s.scan_stage = Stage::Check;
            } else {
              s.candidate.reset();
              s.scan_stage = Stage::Finish;
            }
            break;
          }
          case Stage::Finish: {
            // The better of the stored survivor and the values the batch makes present.
            std::optional<Value> best = s.candidate;
            bool stored = best.has_value();
            for (const auto& [cv, w] : batch) {
              if (cv.first != scan.column || w < 1) continue;
              if (!best) {
                best = cv.second;
                stored = false;
                continue;
              }
              const auto c = Value::cmp(cv.second, *best);
              if (scan.is_min ? c < 0 : c > 0) {
                best = cv.second;
                stored = false;
              }
            }
            if (best) {
              // 3 and 3.0 are one value here: it shows as 3.0 when every row holding it holds
              // 3.0, as 3 when none does, and keeps the form it showed when both are held.
              auto b = batch.find({scan.column, *best});
              const auto& reals = s.min_max_real[scan.group];
              auto r = reals.find({scan.column, *best});
              const int64_t present = (b == batch.end() ? 0 : b->second) + (stored ? s.cand_weight : 0);
              const int64_t real = (r == reals.end() ? 0 : r->second) + (stored ? s.cand_real : 0);
              const Value k = sql_key_value(*best);
              Value shown = *best;
              if (k.is_integer() && (best->is_integer() || best->is_float()) && present > 0) {
                if (real >= present) {
                  shown = Value::from_f64(static_cast<double>(k.as_integer()));
                } else if (real == 0) {
                  shown = k;
                } else if (auto cur = extreme.find(scan.column);
                           cur != extreme.end() && Value::cmp(cur->second, *best) == 0) {
                  shown = cur->second;
                }
              }
              extreme[scan.column] = std::move(shown);
            } else {
              extreme.erase(scan.column);
            }
            s.candidate.reset();
            s.scan_stage = Stage::Start;
            ++s.current_idx;
            break;
          }
        }
        break;
      }
      case Phase::Done: return IOResult<void>::Done();
    }
  }
}

Result<void> AggregateOperator::apply_and_output(AggregateEvalState& s) {
  // Applied to copies: a failure (an integer overflow) leaves the evaluation state as it was.
  std::map<std::string, AggregateState> groups = s.existing_groups;
  std::map<std::string, std::vector<Value>> key_values = s.key_values;
  // Per (group, column, value): weight of this delta so far, for DISTINCT transitions.
  std::map<std::string, std::map<std::pair<size_t, Value>, int64_t, ColumnValueLess>> seen;
  for (const auto& [row, w] : s.delta.changes) {
    if (tracker_) tracker_->record(&ComputationTracker::aggregation_updates);
    std::vector<Value> key = extract_group_key(row.values());
    const std::string text = group_key_to_string(key);
    AggregateState& st = groups[text];
    key_values.try_emplace(text, std::move(key));
    if (!is_distinct_only()) {
      for (size_t col : distinct_columns_) {
        if (col >= row.values().size() || row.values()[col].is_null()) continue;
        const Value v = sql_key_value(row.values()[col]);
        auto stored = st.distinct_value_weights.find({col, distinct_value_hash(v, col).bytes()});
        int64_t& acc = seen[text][{col, v}];
        const int64_t before = (stored == st.distinct_value_weights.end() ? 0 : stored->second) + acc;
        const int64_t after = before + w;
        acc += w;
        if (before <= 0 && after > 0) TRY(st.apply_distinct_transition(col, row.values()[col], 1));
        if (before >= 1 && after < 1) TRY(st.apply_distinct_transition(col, row.values()[col], -1));
      }
    }
    TRY(st.apply_row(row.values(), w, aggregates_));
    track_key_forms(st, row.values(), w);
  }

  // Without GROUP BY the one group always has its row: it is output (and its state kept) from the
  // first run on, with no input row too. Once no row is left its state is the empty one, as a
  // fresh build over no rows has it (no real-sum residue of the rows that came and went).
  if (!has_group_by() && !is_distinct_only()) {
    const bool existed = s.pre_existing_groups.contains(std::string());
    if (existed && s.delta.changes.empty()) {
      s.output = {};
      return {};
    }
    AggregateState& st = groups[std::string()];
    if (st.count == 0) st = AggregateState{};
    key_values.try_emplace(std::string());
  }

  Delta out;
  ComputedStates states;
  for (auto& [text, st] : groups) {
    const std::vector<Value>& shown_before = key_values[text];
    const std::vector<Value> key = shown_key(st, shown_before);
    const int64_t rowid = group_output_rowid(group_zset_hash(text, has_group_by()), has_group_by());
    const bool existed = s.pre_existing_groups.contains(text);
    states[text] = {key, st, existed};
    if (is_distinct_only()) {
      const bool reshown = existed && st.count > 0 && !same_forms(key, shown_before);
      if ((existed && st.count <= 0) || reshown) out.push(HashableRow(rowid, shown_before), -1);
      if ((!existed && st.count > 0) || reshown) out.push(HashableRow(rowid, key), 1);
      continue;
    }
    auto old = s.old_values.find(text);
    if (old != s.old_values.end()) out.push(HashableRow(rowid, old->second), -1);
    // Without GROUP BY the query has its one row also when no input row is left (COUNT 0, SUM
    // NULL, ...).
    if (st.count > 0 || !has_group_by()) {
      std::vector<Value> values = key;
      for (Value& v : TRY(st.to_values(aggregates_))) values.push_back(std::move(v));
      out.push(HashableRow(rowid, std::move(values)), 1);
    }
  }
  s.output = {std::move(out), std::move(states)};
  return {};
}

// ---- the forms group keys show ----------------------------------------------------------------

void AggregateOperator::track_key_forms(AggregateState& st, std::span<const Value> row, int64_t w) const {
  for (size_t i = 0; i < group_by_.size(); ++i) {
    const size_t g = group_by_[i];
    if (g >= row.size() || !row[g].is_float() || !sql_key_value(row[g]).is_integer()) continue;
    if (st.key_real.size() < group_by_.size()) st.key_real.resize(group_by_.size(), 0);
    st.key_real[i] += w;
  }
}

// A key value equal to an integer shows as a real when every row of the group holds it as a real,
// as an integer when none does; with both forms present (SQL's own choice then depends on the order
// it reads the rows in) it keeps the form it showed.
std::vector<Value> AggregateOperator::shown_key(const AggregateState& st, const std::vector<Value>& shown) const {
  std::vector<Value> out = shown;
  if (st.count <= 0) return out;
  for (size_t i = 0; i < out.size(); ++i) {
    const Value k = sql_key_value(out[i]);
    if (!k.is_integer() || !(out[i].is_integer() || out[i].is_float())) continue;
    const int64_t real = i < st.key_real.size() ? st.key_real[i] : 0;
    if (real >= st.count) out[i] = Value::from_f64(static_cast<double>(k.as_integer()));
    else if (real == 0) out[i] = k;
  }
  return out;
}

bool AggregateOperator::same_forms(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].is_float() != b[i].is_float() || Value::cmp(a[i], b[i]) != 0) return false;
  return true;
}

// ---- commit ----------------------------------------------------------------------------------

Result<std::vector<AggregateOperator::PendingWrite>> AggregateOperator::state_writes(const ComputedStates& states,
                                                                                      const ValueDeltas& min_max,
                                                                                      const ValueDeltas& min_max_real,
                                                                                      const ValueDeltas& distinct) const {
  std::vector<PendingWrite> writes;
  if (!is_distinct_only()) {
    for (const auto& [text, g] : states) {
      // The row's weight stays 1 while the group has rows: a group that goes on is rewritten with
      // no change of weight, an emptied one is withdrawn, a new one enters with 1. (Adding 1 per
      // commit would leave an emptied group's row behind, read back later as a group of no rows.)
      // Without GROUP BY the one group's row stays: its row is output also when empty.
      const bool keep = g.state.count > 0 || !has_group_by();
      const int64_t change = keep ? (g.existed ? 0 : 1) : (g.existed ? -1 : 0);
      if (!g.existed && change == 0) continue;
      std::vector<uint8_t> blob = TRY(g.state.to_blob(aggregates_, g.key));
      writes.push_back({{Value::integer(group_storage_id()), hash_blob(group_zset_hash(text, has_group_by())),
                         zero_hash_blob()},
                        Value::from_blob(blob),
                        change});
    }
  }
  for (const auto& [text, entries] : min_max) {
    auto reals = min_max_real.find(text);
    for (const auto& [cv, w] : entries) {
      // The value column counts the rows holding the value as a whole real (3.0 of 3).
      int64_t real = 0;
      if (reals != min_max_real.end())
        if (auto r = reals->second.find(cv); r != reals->second.end()) real = r->second;
      if (w == 0 && real == 0) continue;
      // The element is the value in its key form (3 for 3.0), whichever form came first.
      writes.push_back({{Value::integer(min_max_storage_id(column_min_max_.at(cv.first).index)),
                         hash_blob(group_zset_hash(text, has_group_by())), sql_key_value(cv.second)},
                        Value::integer(real),
                        w,
                        true});
    }
  }
  for (const auto& [text, entries] : distinct) {
    for (const auto& [cv, w] : entries) {
      // The row's multiplicity is its weight column; the value stays the same however that
      // weight was reached, so state kept step by step equals the state of a fresh build. For
      // SELECT DISTINCT it holds the form the value shows and the weight of its rows holding it as
      // a whole real, rewritten also when the weight does not change.
      AggregateState weight_only;
      weight_only.count = 1;
      std::vector<Value> shown;
      if (is_distinct_only()) {
        auto g = states.find(text);
        if (w == 0 && (g == states.end() || g->second.state.count <= 0)) continue;
        if (g != states.end()) {
          weight_only.key_real = g->second.state.key_real;
          shown = g->second.key;
        }
      } else if (w == 0) {
        continue;
      }
      std::vector<uint8_t> blob = TRY(weight_only.to_blob({}, shown));
      writes.push_back({{Value::integer(distinct_storage_id(cv.first)), hash_blob(group_zset_hash(text, has_group_by())),
                         hash_blob(distinct_value_hash(cv.second, cv.first))},
                        Value::from_blob(blob),
                        w});
    }
  }
  return writes;
}

Result<IOResult<Delta>> AggregateOperator::commit(DeltaPair deltas, DbspStateCursors& cursors) {
  using Phase = CommitState::Phase;
  VANTU_ASSERT(deltas.right.is_empty(), "AggregateOperator expects right delta to be empty in commit");
  CommitState& c = commit_;
  for (;;) {
    switch (c.phase) {
      case Phase::Idle:
        c.min_max_deltas = extract_min_max_deltas(deltas.left);
        c.min_max_real = extract_min_max_real(deltas.left);
        c.distinct_deltas = extract_distinct_deltas(deltas.left);
        c.eval_state = EvalState::from_delta(deltas.left);
        c.phase = Phase::Eval;
        break;
      case Phase::Eval: {
        auto e = eval_internal(c.eval_state, cursors);
        if (!e) {
          // A failed evaluation (an integer overflow, damaged state) ends the commit; nothing has
          // been written yet.
          commit_ = CommitState{};
          return make_error(std::move(e).error());
        }
        if (e->is_io()) return std::move(*e).take_io();
        auto r = std::move(*e).take();
        auto writes = state_writes(r.second, c.min_max_deltas, c.min_max_real, c.distinct_deltas);
        if (!writes) {
          commit_ = CommitState{};
          return make_error(std::move(writes).error());
        }
        c.writes = std::move(*writes);
        c.output = std::move(r.first);
        c.current = 0;
        c.write_row = WriteRow{};
        c.phase = Phase::Persist;
        break;
      }
      case Phase::Persist: {
        if (c.current < c.writes.size()) {
          const PendingWrite& w = c.writes[c.current];
          std::vector<Value> row = w.key;
          row.push_back(w.value);
          if (w.add_value) c.write_row.add_to_stored_value();
          TRY_IO(c.write_row.write_row(cursors, w.key, row, w.weight));
          c.write_row = WriteRow{};
          ++c.current;
          break;
        }
        Delta out = std::move(c.output);
        commit_ = CommitState{};
        return IOResult<Delta>::Done(std::move(out));
      }
    }
  }
}

}  // namespace vantu::core::incremental
