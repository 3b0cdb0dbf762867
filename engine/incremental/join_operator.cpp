// The join operator: evaluation against the stored sides, the stored-row walk and the commit (see
// join_operator.hpp).
#include "engine/incremental/join_operator.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/incremental/aggregate_state.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::incremental {

// The evaluation's progress while it waits for I/O (held boxed in EvalState::Join).
struct JoinEvalState {
  enum class Phase : uint8_t { ProcessLeftJoin, ProcessRightJoin, Done };
  Phase phase = Phase::ProcessLeftJoin;
  DeltaPair deltas;
  Delta output;
  size_t current_idx = 0;
  std::optional<Hash128> last_row_scanned;
  JoinRowReader reader;
};

namespace {

std::optional<Hash128> hash_of_blob(const Value& v) {
  if (!v.is_blob() || v.as_blob().size() != 16) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::copy(v.as_blob().begin(), v.as_blob().end(), b.begin());
  return Hash128(b);
}

const char* join_type_name(JoinType t) {
  switch (t) {
    case JoinType::Inner: return "Inner";
    case JoinType::Left: return "Left";
    case JoinType::Right: return "Right";
    case JoinType::Full: return "Full";
    case JoinType::Cross: return "Cross";
  }
  return "?";
}

template <class T>
std::string list(const std::vector<T>& v) {
  std::string out;
  for (const auto& x : v) {
    if (!out.empty()) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += "\"" + x + "\"";
    } else {
      out += std::to_string(x);
    }
  }
  return out;
}

}  // namespace

// ---- stored rows -----------------------------------------------------------------------------

Result<IOResult<std::optional<StoredJoinRow>>> JoinRowReader::read_next(DbspStateCursors& cursors, int64_t storage_id,
                                                                        const Hash128& zset,
                                                                        const std::optional<Hash128>& last) {
  using R = IOResult<std::optional<StoredJoinRow>>;
  for (;;) {
    switch (stage_) {
      case Stage::Probe: {
        // NULL orders first, so (storage, zset, NULL) finds the first row of the key hash.
        const std::vector<Value> key{Value::integer(storage_id), hash_blob(zset),
                                     last ? hash_blob(*last) : Value::null()};
        const std::optional<StateIndexEntry> e =
            TRY_IO(probe_.step(*cursors.index_cursor, key, last ? SeekOp::GT() : SeekOp::GE(false)));
        stage_ = Stage::Done;
        if (!e || !e->key[0].is_integer() || !e->key[1].is_blob() || !e->key[2].is_blob()) break;
        if (e->key[1].as_blob().size() != 16) return make_error(NerthError::InternalError("Invalid zset_hash blob"));
        if (e->key[2].as_blob().size() != 16) return make_error(NerthError::InternalError("Invalid element_hash blob"));
        if (e->key[0].as_integer() != storage_id || *hash_of_blob(e->key[1]) != zset) break;
        element_ = *hash_of_blob(e->key[2]);
        rowid_ = e->rowid;
        stage_ = Stage::SeekTable;
        break;
      }
      case Stage::SeekTable: {
        const SeekResult r = TRY_IO(cursors.table_cursor->seek(SeekKey::TableRowId(rowid_), SeekOp::GE(true)));
        if (r != SeekResult::Found) return make_error(NerthError::InternalError("Index points to non-existent table row"));
        stage_ = Stage::ReadTable;
        break;
      }
      case Stage::ReadTable: {
        const ImmutableRecord* rec = TRY_IO(cursors.table_cursor->record());
        stage_ = Stage::Done;
        if (!rec) break;
        const std::optional<ValueRef> value = rec->get_value_opt(3);
        const std::optional<ValueRef> weight = rec->get_value_opt(4);
        if (!value || !value->is_blob() || !weight || !weight->is_integer()) break;
        HashableRow row = TRY(JoinOperator::deserialize_hashable_row(value->as_blob()));
        result_ = StoredJoinRow{element_, std::move(row), weight->as_integer()};
        break;
      }
      case Stage::Done: return R::Done(result_);
    }
  }
}

Result<std::vector<uint8_t>> JoinOperator::serialize_hashable_row(const HashableRow& row) {
  std::vector<Value> values;
  values.reserve(row.values().size() + 1);
  values.push_back(Value::integer(row.rowid()));
  values.insert(values.end(), row.values().begin(), row.values().end());
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(std::span<const Value>(values)));
  return std::move(rec).into_payload();
}

Result<HashableRow> JoinOperator::deserialize_hashable_row(std::span<const uint8_t> blob) {
  ImmutableRecord rec;
  TRY(rec.start_serialization(blob));
  const std::vector<ValueRef> refs = TRY(rec.get_values());
  if (refs.empty()) return make_error(NerthError::InternalError("HashableRow blob must contain at least rowid"));
  if (!refs[0].is_integer()) return make_error(NerthError::InternalError("First value must be rowid (integer)"));
  std::vector<Value> values;
  values.reserve(refs.size() - 1);
  for (size_t k = 1; k < refs.size(); ++k) values.push_back(refs[k].to_owned());
  return HashableRow(refs[0].as_integer(), std::move(values));
}

// ---- construction ----------------------------------------------------------------------------

Result<std::unique_ptr<JoinOperator>> JoinOperator::create(int64_t operator_id, JoinType join_type,
                                                           std::vector<size_t> left_key_indices,
                                                           std::vector<size_t> right_key_indices,
                                                           std::vector<std::string> left_columns,
                                                           std::vector<std::string> right_columns,
                                                           std::vector<Affinity> key_affinities) {
  switch (join_type) {
    case JoinType::Inner: break;
    case JoinType::Left:
      return make_error(NerthError::ParseError("LEFT OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Right:
      return make_error(NerthError::ParseError("RIGHT OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Full:
      return make_error(NerthError::ParseError("FULL OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Cross:
      return make_error(NerthError::ParseError("CROSS JOIN is not yet supported in incremental views"));
  }
  VANTU_ASSERT(left_key_indices.size() == right_key_indices.size(), "join key lists of different lengths");
  VANTU_ASSERT(key_affinities.empty() || key_affinities.size() == left_key_indices.size(),
               "one comparison affinity per join key");
  std::unique_ptr<JoinOperator> op(new JoinOperator());
  op->operator_id_ = operator_id;
  op->join_type_ = join_type;
  op->left_key_indices_ = std::move(left_key_indices);
  op->right_key_indices_ = std::move(right_key_indices);
  op->left_columns_ = std::move(left_columns);
  op->right_columns_ = std::move(right_columns);
  op->key_affinities_ = std::move(key_affinities);
  return op;
}

JoinOperator::~JoinOperator() = default;

std::string JoinOperator::fmt() const {
  return ::fmt::format(
      "JoinOperator {{ operator_id: {}, join_type: {}, left_key_indices: [{}], right_key_indices: [{}], "
      "left_columns: [{}], right_columns: [{}] }}",
      operator_id_, join_type_name(join_type_), list(left_key_indices_), list(right_key_indices_),
      list(left_columns_), list(right_columns_));
}

std::optional<std::vector<Value>> JoinOperator::join_key(const HashableRow& row, bool left) const {
  const std::vector<size_t>& idx = left ? left_key_indices_ : right_key_indices_;
  std::vector<Value> key;
  key.reserve(idx.size());
  for (size_t k = 0; k < idx.size(); ++k) {
    if (idx[k] >= row.values().size() || row.values()[idx[k]].is_null()) return std::nullopt;
    Value v = row.values()[idx[k]];
    if (!key_affinities_.empty())
      if (std::optional<Value> c = affinity_convert_for_compare(key_affinities_[k], v)) v = std::move(*c);
    key.push_back(sql_key_value(v));
  }
  return key;
}

Hash128 JoinOperator::key_hash(const std::vector<Value>& key) { return HashableRow(0, key).cached_hash(); }

int64_t JoinOperator::joined_rowid(int64_t left_rowid, int64_t right_rowid, const std::vector<Value>& values) {
  // The pair of input row ids goes into the hash beside the values: equal joined rows made of
  // different input rows stay apart (one view row each), and the same pair gives the same id
  // whenever it is joined or withdrawn, in this process or after a reopen.
  std::vector<Value> keyed;
  keyed.reserve(values.size() + 1);
  keyed.push_back(Value::integer(right_rowid));
  keyed.insert(keyed.end(), values.begin(), values.end());
  const Hash128 h = HashableRow(left_rowid, std::move(keyed)).cached_hash();
  uint64_t id = 0;
  for (size_t k = 8; k < 16; ++k) id = (id << 8) | h.bytes()[k];
  return std::bit_cast<int64_t>(id);
}

Result<void> JoinOperator::combine(const HashableRow& left, int64_t lw, const HashableRow& right, int64_t rw,
                                   Delta& out) const {
  int64_t w;
  if (__builtin_mul_overflow(lw, rw, &w)) return make_error(NerthError::IntegerOverflow());
  std::vector<Value> values = left.values();
  values.insert(values.end(), right.values().begin(), right.values().end());
  const int64_t id = joined_rowid(left.rowid(), right.rowid(), values);
  out.push(HashableRow(id, std::move(values)), w);
  return {};
}

// ---- evaluation ------------------------------------------------------------------------------

Result<IOResult<Delta>> JoinOperator::eval(EvalState& state, DbspStateCursors& cursors) {
  VANTU_ASSERT(!state.is<EvalState::Uninitialized>(), "Cannot eval JoinOperator with Uninitialized state");
  VANTU_ASSERT(!state.is<EvalState::Aggregate>(), "Aggregate state should not appear in join operator");
  if (state.is<EvalState::Done>()) return IOResult<Delta>::Done(Delta{});
  if (state.is<EvalState::Init>()) {
    auto box = make_opaque_box<JoinEvalState>();
    box->deltas = std::move(state.as<EvalState::Init>().deltas);
    // dL ⋈ dR: the batch's own pairs.
    for (const auto& [l, lw] : box->deltas.left.changes) {
      const auto lk = join_key(l, true);
      if (!lk) continue;
      for (const auto& [r, rw] : box->deltas.right.changes) {
        const auto rk = join_key(r, false);
        if (!rk || rk->size() != lk->size()) continue;
        bool equal = true;
        for (size_t k = 0; k < lk->size() && equal; ++k) equal = Value::cmp((*lk)[k], (*rk)[k]) == 0;
        if (!equal) continue;
        if (tracker_) tracker_->record(&ComputationTracker::join_lookups);
        TRY(combine(l, lw, r, rw, box->output));
      }
    }
    state = EvalState(EvalState::Join{std::move(box)});
  }
  JoinEvalState& s = *state.as<EvalState::Join>().state;
  TRY_IO(process(s, cursors));
  Delta out = s.output.consolidated();
  state.set_done();
  return IOResult<Delta>::Done(std::move(out));
}

Result<IOResult<void>> JoinOperator::process(JoinEvalState& s, DbspStateCursors& cursors) {
  using Phase = JoinEvalState::Phase;
  for (;;) {
    if (s.phase == Phase::Done) return IOResult<void>::Done();
    const bool left = s.phase == Phase::ProcessLeftJoin;
    const Delta& changes = left ? s.deltas.left : s.deltas.right;
    if (s.current_idx >= changes.len()) {
      s.phase = left ? Phase::ProcessRightJoin : Phase::Done;
      s.current_idx = 0;
      s.last_row_scanned.reset();
      continue;
    }
    const auto& [row, w] = changes.changes[s.current_idx];
    const auto key = join_key(row, left);
    std::optional<StoredJoinRow> stored;
    if (key) {
      // The other side's stored rows under this key's hash.
      stored = TRY_IO(s.reader.read_next(cursors, left ? right_storage_id() : left_storage_id(), key_hash(*key),
                                         s.last_row_scanned));
      s.reader = JoinRowReader{};
    }
    if (!stored) {
      ++s.current_idx;
      s.last_row_scanned.reset();
      continue;
    }
    s.last_row_scanned = stored->element;
    // A hash match joins only when the key values are equal.
    const auto other = join_key(stored->row, !left);
    bool equal = other && other->size() == key->size();
    for (size_t k = 0; k < key->size() && equal; ++k) equal = Value::cmp((*key)[k], (*other)[k]) == 0;
    if (!equal) continue;
    if (left) {
      TRY(combine(row, w, stored->row, stored->weight, s.output));
    } else {
      TRY(combine(stored->row, stored->weight, row, w, s.output));
    }
  }
}

// ---- commit ----------------------------------------------------------------------------------

Result<IOResult<void>> JoinOperator::store(DbspStateCursors& cursors, const HashableRow& row, int64_t weight,
                                           bool left) {
  const auto key = join_key(row, left);
  if (!key) return IOResult<void>::Done();
  const std::vector<uint8_t> blob = TRY(serialize_hashable_row(row));
  const std::vector<Value> k{Value::integer(left ? left_storage_id() : right_storage_id()), hash_blob(key_hash(*key)),
                             hash_blob(row.cached_hash())};
  std::vector<Value> values = k;
  values.push_back(Value::from_blob(blob));
  return commit_.write_row.write_row(cursors, k, values, weight);
}

Result<IOResult<Delta>> JoinOperator::commit(DeltaPair deltas, DbspStateCursors& cursors) {
  using Phase = CommitState::Phase;
  CommitState& c = commit_;
  for (;;) {
    switch (c.phase) {
      case Phase::Idle:
        c.deltas = deltas;
        c.eval_state = EvalState::from_deltas(std::move(deltas.left), std::move(deltas.right));
        c.phase = Phase::Eval;
        break;
      case Phase::Eval: {
        auto e = eval(c.eval_state, cursors);
        if (!e) {
          commit_ = CommitState{};
          return make_error(std::move(e).error());
        }
        if (e->is_io()) return std::move(*e).take_io();
        c.output = std::move(*e).take();
        c.current_idx = 0;
        c.write_row = WriteRow{};
        c.phase = Phase::CommitLeftDelta;
        break;
      }
      case Phase::CommitLeftDelta:
      case Phase::CommitRightDelta: {
        const bool left = c.phase == Phase::CommitLeftDelta;
        const Delta& changes = left ? c.deltas.left : c.deltas.right;
        if (c.current_idx < changes.len()) {
          const auto& [row, w] = changes.changes[c.current_idx];
          TRY_IO(store(cursors, row, w, left));
          c.write_row = WriteRow{};
          ++c.current_idx;
          break;
        }
        if (left) {
          c.phase = Phase::CommitRightDelta;
          c.current_idx = 0;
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
