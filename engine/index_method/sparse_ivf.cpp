// The "toy_vector_sparse_ivf" method. Two backing B-tree indexes hold its data: the inverted index
// (component, row's sum of values, row id), one posting list per component in ascending order of
// the rows' sums, and the statistics index (component, row count, smallest value, largest value).
// The engine also keeps its own plain entries (vector, row id) in both; they start with a BLOB and
// sort after every entry of the method, so a scan stops at the first entry that does not start
// with an integer.
//
// A query walks the posting lists of the query's components (chosen and ordered by the parameters
// scan_portion and scan_order), computes the exact Jaccard distance of every new row it meets and
// keeps the best LIMIT rows; a bound on the rows' sums (from the current worst distance and the
// parameter delta) cuts each list short. Results come out by ascending distance, ties by row id.
//
// Every state machine keeps its progress in the cursor, so an operation answering pending I/O
// resumes at the same step when called again.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include "engine/index_method/backing_btree.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/write_state.hpp"
#include "engine/types/record.hpp"
#include "engine/util/ident.hpp"
#include "engine/vector/operations/distance.hpp"
#include "engine/vector/vector_types.hpp"

namespace vantu::core::index_method {

namespace {

using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;
using util::quote_identifier;
using vector::Vector;
using vector::VectorType;

enum class ScanOrder : uint8_t { DatasetFrequencyAsc, QueryWeightDesc };

struct ComponentStat {
  uint32_t position = 0;
  int64_t cnt = 0;
  double min = 0;
  double max = 0;
};

NerthError internal(std::string text) { return NerthError::InternalError(std::move(text)); }

// The total order of doubles (IEEE 754 totalOrder) as an integer key.
int64_t float_ord(double d) {
  int64_t b = std::bit_cast<int64_t>(d);
  return b < 0 ? b ^ INT64_MAX : b;
}

Value real_or_null(double d) { return Value::from_f64(d); }

Result<Vector> sparse_vector(const Value& v) {
  if (!v.is_blob()) return make_error(internal("first value must be sparse vector"));
  Vector vec = TRY(Vector::from_vec(std::vector<uint8_t>(v.as_blob().begin(), v.as_blob().end())));
  if (vec.vector_type != VectorType::Float32Sparse) return make_error(internal("first value must be sparse vector"));
  return vec;
}

double vector_sum(const Vector& v) {
  float sum = -0.0f;
  for (float x : v.as_f32_sparse().values) sum += x;
  return double(sum);
}

Result<ImmutableRecord> record_of(std::initializer_list<Value> values) {
  std::vector<Value> v(values);
  return ImmutableRecord::from_values(std::span<const Value>(v));
}

// A statistics entry at the cursor.
Result<ComponentStat> parse_stat_row(const ImmutableRecord* rec) {
  if (!rec) return make_error(NerthError::Corrupt("stats index corrupted: expected row"));
  auto values = TRY(rec->get_values());
  if (values.size() < 4 || !values[0].is_integer() || !values[1].is_integer())
    return make_error(NerthError::Corrupt("stats index corrupted: expected integer"));
  auto real = [](ValueRef v) -> std::optional<double> {
    if (v.is_float()) return v.as_float_raw();
    if (v.is_null()) return std::nan("");
    return std::nullopt;
  };
  auto mn = real(values[2]);
  auto mx = real(values[3]);
  if (!mn || !mx) return make_error(NerthError::Corrupt("stats index corrupted: expected float"));
  return ComponentStat{uint32_t(values[0].as_integer()), values[1].as_integer(), *mn, *mx};
}

double fmin_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double fmax_nan(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// Runs a statement on the statement's own connection, inside its transaction.
Result<void> run(IndexMethodConnection& conn, const std::string& sql) {
  if (!conn.run_nested) return make_error(internal("index methods need a connection to run statements"));
  return conn.run_nested(sql);
}

std::string db_prefix(IndexMethodConnection& conn, size_t db) {
  std::optional<std::string> name = conn.database_name ? conn.database_name(db) : std::nullopt;
  if (!name || *name == "main") return "";
  return quote_identifier(*name) + ".";
}

class SparseCursor final : public IndexMethodCursor {
 public:
  explicit SparseCursor(IndexMethodConfiguration config) : config_(std::move(config)) {
    inverted_name_ = config_.index_name + "_inverted_index";
    stats_name_ = config_.index_name + "_stats";
    auto real_param = [&](const char* key, double fallback) {
      auto it = config_.parameters.find(key);
      return it != config_.parameters.end() && it->second.is_float() ? it->second.as_float_raw() : fallback;
    };
    delta_ = real_param("delta", 0.0);
    scan_portion_ = real_param("scan_portion", 1.0);
    auto order = config_.parameters.find("scan_order");
    if (order != config_.parameters.end() && order->second.is_text() &&
        order->second.as_text() == "dataset_frequency_asc")
      scan_order_ = ScanOrder::DatasetFrequencyAsc;
  }

  Result<IOResult<void>> create(IndexMethodConnection& conn, size_t db) override {
    std::string cols;
    for (const auto& c : config_.columns) cols += (cols.empty() ? "" : ", ") + quote_identifier(c.name);
    const std::string prefix = db_prefix(conn, db);
    for (const std::string* name : {&inverted_name_, &stats_name_})
      TRY(run(conn, fmt::format("CREATE INDEX {}{} ON {} USING {} ({})", prefix, quote_identifier(*name),
                                quote_identifier(config_.table_name), "backing_btree", cols)));
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> destroy(IndexMethodConnection& conn, size_t db) override {
    const std::string prefix = db_prefix(conn, db);
    for (const std::string* name : {&inverted_name_, &stats_name_})
      TRY(run(conn, fmt::format("DROP INDEX IF EXISTS {}{}", prefix, quote_identifier(*name))));
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> open_read(IndexMethodConnection& conn, size_t db) override {
    TRY(open_indexes(conn, db));
    main_ = TRY(open_table_cursor(conn, db, config_.table_name));
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> open_write(IndexMethodConnection& conn, size_t db) override {
    TRY(open_indexes(conn, db));
    return IOResult<void>::Done();
  }

  Result<IOResult<void>> insert(std::span<const Value> values) override {
    if (!inverted_) return make_error(internal("inverted cursor must be opened"));
    if (!stats_) return make_error(internal("stats cursor must be opened"));
    return write(values, false);
  }

  Result<IOResult<void>> delete_(std::span<const Value> values) override {
    if (!inverted_) return make_error(internal("cursor must be opened"));
    if (!stats_) return make_error(internal("stats cursor must be opened"));
    return write(values, true);
  }

  Result<IOResult<bool>> query_start(std::span<const Value> values) override;

  Result<IOResult<bool>> query_next() override {
    if (!results_.empty()) results_.pop_front();
    return IOResult<bool>::Done(!results_.empty());
  }
  Result<Value> query_column(size_t) override {
    if (results_.empty()) return make_error(internal("search_result must not be empty when query_column is called"));
    return real_or_null(results_.front().second);
  }
  Result<std::optional<int64_t>> query_rowid() override {
    if (results_.empty()) return make_error(internal("search_result must not be empty when query_rowid is called"));
    return std::optional<int64_t>(results_.front().first);
  }
  Result<IOResult<void>> pre_commit() override { return IOResult<void>::Done(); }
  Result<IOResult<void>> optimize(IndexMethodConnection&, size_t) override { return IOResult<void>::Done(); }
  std::optional<std::pair<double, uint64_t>> estimate_cost(size_t, double) override { return std::nullopt; }

 private:
  Result<void> open_indexes(IndexMethodConnection& conn, size_t db) {
    inverted_ = TRY(open_index_cursor(conn, db, config_.table_name, inverted_name_, std::vector<KeyInfo>(3)));
    stats_ = TRY(open_index_cursor(conn, db, config_.table_name, stats_name_, std::vector<KeyInfo>(1)));
    return {};
  }

  // Insert and delete share one machine; `w_` keeps its progress.
  enum class WStep : uint8_t { Init, Prepare, SeekInverted, NextInverted, WriteInverted, SeekStats, ReadStats, UpdateStats };
  struct WriteState {
    WStep step = WStep::Init;
    std::optional<Vector> vector;
    double sum = 0;
    int64_t rowid = 0;
    size_t idx = 0;
    ImmutableRecord key;
  };

  Result<IOResult<void>> write(std::span<const Value> values, bool deleting) {
    auto fail = [&](NerthError e) -> Result<IOResult<void>> {
      w_ = WriteState{};
      return std::unexpected(std::move(e));
    };
    for (;;) {
      switch (w_.step) {
        case WStep::Init: {
          if (values.size() < 2) return fail(internal("first value must be sparse vector"));
          auto v = sparse_vector(values[0]);
          if (!v) return fail(std::move(v).error());
          if (!values[1].is_integer()) return fail(internal("second value must be i64 rowid"));
          w_.sum = vector_sum(*v);
          w_.vector = std::move(*v);
          w_.rowid = values[1].as_integer();
          w_.idx = 0;
          w_.step = WStep::Prepare;
          break;
        }
        case WStep::Prepare: {
          const auto sparse = w_.vector->as_f32_sparse();
          if (w_.idx == sparse.idx.size()) {
            w_ = WriteState{};
            return IOResult<void>::Done();
          }
          auto key = record_of({Value::integer(sparse.idx[w_.idx]), real_or_null(w_.sum), Value::integer(w_.rowid)});
          if (!key) return fail(std::move(key).error());
          w_.key = std::move(*key);
          w_.step = WStep::SeekInverted;
          break;
        }
        case WStep::SeekInverted: {
          const SeekResult r = TRY_IO(inverted_->seek(SeekKey::IndexKey(w_.key), SeekOp::GE(true)));
          if (!deleting) w_.step = WStep::WriteInverted;
          else if (r == SeekResult::Found) w_.step = WStep::WriteInverted;
          else if (r == SeekResult::NotFound) return fail(NerthError::Corrupt("inverted index corrupted"));
          else w_.step = WStep::NextInverted;
          break;
        }
        case WStep::NextInverted: {
          TRY_IO(inverted_->next());
          if (!inverted_->has_record()) return fail(NerthError::Corrupt("inverted index corrupted"));
          w_.step = WStep::WriteInverted;
          break;
        }
        case WStep::WriteInverted: {
          if (deleting) TRY_IO(inverted_->delete_());
          else TRY_IO(inverted_->insert(BTreeKey::index_key(&w_.key)));
          auto key = record_of({Value::integer(w_.vector->as_f32_sparse().idx[w_.idx])});
          if (!key) return fail(std::move(key).error());
          w_.key = std::move(*key);
          w_.step = WStep::SeekStats;
          break;
        }
        case WStep::SeekStats: {
          const SeekResult r = TRY_IO(stats_->seek(SeekKey::IndexKey(w_.key), SeekOp::GE(true)));
          const auto sparse = w_.vector->as_f32_sparse();
          if (r == SeekResult::Found) {
            w_.step = WStep::ReadStats;
          } else if (deleting) {
            return fail(NerthError::Corrupt("stats index corrupted: can't find component row"));
          } else {
            const double v = double(sparse.values[w_.idx]);
            auto key = record_of({Value::integer(sparse.idx[w_.idx]), Value::integer(1), real_or_null(v), real_or_null(v)});
            if (!key) return fail(std::move(key).error());
            w_.key = std::move(*key);
            w_.step = WStep::UpdateStats;
          }
          break;
        }
        case WStep::ReadStats: {
          const ImmutableRecord* rec = TRY_IO(stats_->record());
          auto stat = parse_stat_row(rec);
          if (!stat) return fail(std::move(stat).error());
          const auto sparse = w_.vector->as_f32_sparse();
          const double v = double(sparse.values[w_.idx]);
          Result<ImmutableRecord> key =
              deleting ? record_of({Value::integer(sparse.idx[w_.idx]), Value::integer(stat->cnt - 1), real_or_null(stat->min),
                                    real_or_null(stat->max)})
                       : record_of({Value::integer(sparse.idx[w_.idx]), Value::integer(stat->cnt + 1),
                                    real_or_null(fmin_nan(v, stat->min)), real_or_null(fmax_nan(v, stat->max))});
          if (!key) return fail(std::move(key).error());
          w_.key = std::move(*key);
          w_.step = WStep::UpdateStats;
          break;
        }
        case WStep::UpdateStats: {
          TRY_IO(stats_->insert(BTreeKey::index_key(&w_.key)));
          ++w_.idx;
          w_.step = WStep::Prepare;
          break;
        }
      }
    }
  }

  enum class QStep : uint8_t { Init, CollectSeek, CollectRead, Seek, ScanSeek, Read, Next, EvaluateSeek, EvaluateRead, Done };
  struct QueryState {
    QStep step = QStep::Init;
    double sum = 0;
    std::optional<Vector> vector;
    int64_t limit = 0;
    size_t idx = 0;
    std::vector<std::pair<ComponentStat, float>> collecting;
    std::deque<ComponentStat> components;
    std::unordered_set<int64_t> collected;
    std::set<std::tuple<int64_t, int64_t, double>> distances;  // (ordered distance, row id, distance)
    std::optional<double> sum_threshold;
    uint32_t component = 0;
    std::vector<int64_t> current;
    size_t current_pos = 0;
    ImmutableRecord key;
  };

  Result<void> open_check() const {
    if (!inverted_ || !stats_ || !main_) return make_error(internal("cursor must be opened"));
    return {};
  }

  IndexMethodConfiguration config_;
  std::string inverted_name_;
  std::string stats_name_;
  double delta_ = 0.0;
  double scan_portion_ = 1.0;
  ScanOrder scan_order_ = ScanOrder::QueryWeightDesc;
  std::unique_ptr<BTreeCursor> inverted_;
  std::unique_ptr<BTreeCursor> stats_;
  std::unique_ptr<BTreeCursor> main_;
  WriteState w_;
  QueryState q_;
  std::deque<std::pair<int64_t, double>> results_;
};

Result<IOResult<bool>> SparseCursor::query_start(std::span<const Value> values) {
  TRY(open_check());
  // A finished query leaves its state behind; a new one (the same statement's loop running the
  // query again, as a correlated subquery does) starts afresh.
  if (q_.step == QStep::Done) q_ = QueryState{};
  QueryState& q = q_;
  for (;;) {
    switch (q.step) {
      case QStep::Done: return IOResult<bool>::Done(!results_.empty());
      case QStep::Init: {
        if (values.size() < 3) return make_error(internal("first value must be sparse vector"));
        q.vector = TRY(sparse_vector(values[1]));
        if (!values[2].is_integer()) return make_error(internal("second value must be i64 limit parameter"));
        q.limit = values[2].as_integer();
        q.sum = vector_sum(*q.vector);
        q.idx = 0;
        q.step = QStep::CollectSeek;
        break;
      }
      case QStep::CollectSeek: {
        const auto sparse = q.vector->as_f32_sparse();
        if (q.idx == sparse.idx.size()) {
          if (scan_order_ == ScanOrder::DatasetFrequencyAsc)
            std::stable_sort(q.collecting.begin(), q.collecting.end(),
                             [](const auto& a, const auto& b) { return a.first.cnt < b.first.cnt; });
          else
            std::stable_sort(q.collecting.begin(), q.collecting.end(), [](const auto& a, const auto& b) {
              return float_ord(double(a.second)) > float_ord(double(b.second));
            });
          const double portion = std::ceil(scan_portion_ * double(q.collecting.size()));
          const size_t k = std::isnan(portion) || portion < 0 ? 0 : std::min<double>(portion, double(q.collecting.size()));
          for (size_t i = 0; i < k; ++i) q.components.push_back(q.collecting[i].first);
          q.collecting.clear();
          q.step = QStep::Seek;
          break;
        }
        q.key = TRY(record_of({Value::integer(sparse.idx[q.idx])}));
        const SeekResult r = TRY_IO(stats_->seek(SeekKey::IndexKey(q.key), SeekOp::GE(true)));
        if (r == SeekResult::Found) q.step = QStep::CollectRead;
        else ++q.idx;
        break;
      }
      case QStep::CollectRead: {
        const ImmutableRecord* rec = TRY_IO(stats_->record());
        ComponentStat stat = TRY(parse_stat_row(rec));
        q.collecting.emplace_back(stat, q.vector->as_f32_sparse().values[q.idx]);
        ++q.idx;
        q.step = QStep::CollectSeek;
        break;
      }
      case QStep::Seek: {
        if (q.components.empty()) {
          results_.clear();
          for (const auto& [ord, rowid, d] : q.distances) results_.emplace_back(rowid, d);
          q.distances.clear();
          q.step = QStep::Done;
          return IOResult<bool>::Done(!results_.empty());
        }
        double remaining = 0;
        for (const ComponentStat& c : q.components) remaining += c.max;
        double r = q.sum;
        if (std::isnan(r)) r = remaining;
        else if (!std::isnan(remaining)) r = std::min(r, remaining);
        if (!q.distances.empty() && q.distances.size() >= uint64_t(q.limit)) {
          const double t = 1.0 - std::get<2>(*q.distances.rbegin());
          if (t > 0) {
            const double s = q.sum;
            const double v = r / (t + delta_) - (s - r);
            if (r <= v) q.sum_threshold = v;
            else q.sum_threshold = s * (t + delta_) <= r ? r : -1.0;
          }
        }
        q.component = q.components.front().position;
        q.components.pop_front();
        q.key = TRY(record_of({Value::integer(q.component)}));
        q.current.clear();
        q.current_pos = 0;
        q.step = QStep::ScanSeek;
        break;
      }
      case QStep::ScanSeek: {
        const SeekResult r = TRY_IO(inverted_->seek(SeekKey::IndexKey(q.key), SeekOp::GE(false)));
        q.step = r == SeekResult::Found ? QStep::Read : QStep::Next;
        break;
      }
      case QStep::Read: {
        const ImmutableRecord* rec = TRY_IO(inverted_->record());
        if (!rec) return make_error(NerthError::Corrupt("inverted index corrupted: expected row"));
        auto cols = TRY(rec->get_values());
        // The engine's own entries (starting with the vector) follow every posting list.
        if (cols.empty() || !cols[0].is_integer()) {
          std::sort(q.current.begin(), q.current.end());
          q.step = QStep::EvaluateSeek;
          break;
        }
        if (cols.size() < 3 || !cols[2].is_integer())
          return make_error(NerthError::Corrupt("inverted index corrupted: expected integer"));
        if (!cols[1].is_float() && !cols[1].is_null())
          return make_error(NerthError::Corrupt("inverted index corrupted: expected float"));
        const double row_sum = cols[1].is_null() ? std::nan("") : cols[1].as_float_raw();
        if (uint32_t(cols[0].as_integer()) != q.component || (q.sum_threshold && *q.sum_threshold < row_sum)) {
          std::sort(q.current.begin(), q.current.end());
          q.step = QStep::EvaluateSeek;
          break;
        }
        const int64_t rowid = cols[2].as_integer();
        if (q.collected.insert(rowid).second) q.current.push_back(rowid);
        q.step = QStep::Next;
        break;
      }
      case QStep::Next: {
        TRY_IO(inverted_->next());
        if (inverted_->has_record()) {
          q.step = QStep::Read;
        } else {
          std::sort(q.current.begin(), q.current.end());
          q.step = QStep::EvaluateSeek;
        }
        break;
      }
      case QStep::EvaluateSeek: {
        if (q.current_pos == q.current.size()) {
          q.step = QStep::Seek;
          break;
        }
        const SeekResult r = TRY_IO(main_->seek(SeekKey::TableRowId(q.current[q.current_pos]), SeekOp::GE(true)));
        if (r != SeekResult::Found)
          return make_error(NerthError::Corrupt("vector_sparse_ivf corrupted: unable to find rowid in main table"));
        q.step = QStep::EvaluateRead;
        break;
      }
      case QStep::EvaluateRead: {
        const ImmutableRecord* rec = TRY_IO(main_->record());
        const int64_t rowid = q.current[q.current_pos];
        ++q.current_pos;
        q.step = QStep::EvaluateSeek;
        if (!rec) break;
        const size_t pos = config_.columns.empty() ? 0 : config_.columns[0].pos_in_table;
        auto cell = rec->get_value_opt(pos);
        if (!cell || !cell->is_blob()) return make_error(internal("table column value must be sparse vector"));
        auto row = Vector::from_vec(std::vector<uint8_t>(cell->as_blob().begin(), cell->as_blob().end()));
        if (!row || row->vector_type != VectorType::Float32Sparse)
          return make_error(internal("table column value must be sparse vector"));
        const double d = TRY(vector::operations::jaccard::vector_distance_jaccard(*row, *q.vector));
        q.distances.emplace(float_ord(d), rowid, d);
        if (uint64_t(q.limit) < q.distances.size()) q.distances.erase(std::prev(q.distances.end()));
        break;
      }
    }
  }
}

class SparseAttachment final : public IndexMethodAttachment {
 public:
  SparseAttachment(IndexMethodConfiguration config, std::vector<parser::ast::Select> patterns)
      : config_(std::move(config)) {
    definition_.method_name = "toy_vector_sparse_ivf";
    definition_.index_name = config_.index_name;
    definition_.patterns = std::move(patterns);
    definition_.results_materialized = true;
  }
  const IndexMethodDefinition& definition() const override { return definition_; }
  Result<std::unique_ptr<IndexMethodCursor>> init() const override {
    return std::unique_ptr<IndexMethodCursor>(std::make_unique<SparseCursor>(config_));
  }
  std::string debug_string() const override {
    return "VectorSparseInvertedIndexMethodAttachment { configuration: " + config_.debug_string() + " }";
  }

 private:
  IndexMethodConfiguration config_;
  IndexMethodDefinition definition_;
};

}  // namespace

Result<std::shared_ptr<const IndexMethodAttachment>> VectorSparseInvertedIndexMethod::attach(
    const IndexMethodConfiguration& config) const {
  // Only one column is indexed: a second one would be read as the row id.
  if (config.columns.size() != 1)
    return make_error(NerthError::ParseError("toy_vector_sparse_ivf indexes exactly one column"));
  const std::string c = quote_identifier(config.columns[0].name);
  const std::string t = quote_identifier(config.table_name);
  auto patterns = TRY(parse_patterns({
      fmt::format("SELECT vector_distance_jaccard({}, ?) as distance FROM {} ORDER BY distance LIMIT ?", c, t),
      fmt::format("SELECT vector_distance_jaccard(?, {}) as distance FROM {} ORDER BY distance LIMIT ?", c, t),
  }));
  return std::make_shared<SparseAttachment>(config, std::move(patterns));
}

}  // namespace vantu::core::index_method
