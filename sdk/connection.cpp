// The asynchronous handles (see connection.hpp).
#include "sdk/connection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/assert.hpp"
#include "engine/connection/connection.hpp"
#include "engine/ext/load.hpp"

#include "sdk/wake.hpp"

namespace vantu {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

namespace {

using coreapi::VantuError;

enum class StepKind : uint8_t { Pending, Row, Done };
struct StepOut {
  StepKind kind;
  std::optional<Row> row;
};

// The current row's values; the caller holds the statement lock.
Result<Row> current_row(StatementShared& s) {
  const size_t n = s.stmt.column_count();
  std::vector<core::Value> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto v = s.stmt.row_view(i);
    if (!v) return fail(v.error());
    values.push_back(v->to_owned());
  }
  return Row(std::move(values));
}

// One engine step under the statement lock; pending I/O is run once and reported as Pending.
Result<StepOut> step_once(StatementShared& s, bool rows_allowed, const core::Waker& waker) {
  std::lock_guard g(s.mutex);
  auto r = s.stmt.step(&waker);
  if (!r) return fail(r.error());
  switch (*r) {
    case coreapi::StepOutcome::Io:
      if (auto io = s.stmt.run_io(); !io) return fail(io.error());
      return StepOut{StepKind::Pending, std::nullopt};
    case coreapi::StepOutcome::Done: return StepOut{StepKind::Done, std::nullopt};
    case coreapi::StepOutcome::Row: break;
  }
  if (!rows_allowed) return fail(Error::Kind::Misuse, "unexpected row during execution");
  auto row = current_row(s);
  if (!row) return std::unexpected(std::move(row).error());
  return StepOut{StepKind::Row, std::move(*row)};
}

// Steps under one hold of the statement lock until `out` holds `max` rows, the end or pending I/O
// (run once and reported as Pending).
Result<StepKind> step_rows(StatementShared& s, size_t max, const core::Waker& waker, std::vector<Row>& out) {
  std::lock_guard g(s.mutex);
  while (out.size() < max) {
    auto r = s.stmt.step(&waker);
    if (!r) return fail(r.error());
    switch (*r) {
      case coreapi::StepOutcome::Io:
        if (auto io = s.stmt.run_io(); !io) return fail(io.error());
        return StepKind::Pending;
      case coreapi::StepOutcome::Done: return StepKind::Done;
      case coreapi::StepOutcome::Row: break;
    }
    auto row = current_row(s);
    if (!row) return std::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
  }
  return StepKind::Row;
}

// Steps until a row or the end, waiting for pending I/O without holding any lock.
Task<std::optional<Row>> drive(std::shared_ptr<StatementShared> s, bool rows_allowed) {
  auto signal = WakeSignal::create();
  const core::Waker waker = signal->waker();
  for (;;) {
    auto r = co_await run_blocking([&] { return step_once(*s, rows_allowed, waker); });
    if (!r) co_return std::unexpected(std::move(r).error());
    if (r->kind == StepKind::Pending) {
      co_await signal->wait();
      continue;
    }
    co_return std::move(r->row);
  }
}

// A view of a parameter's value, for the statement to copy into the buffer the parameter kept from
// its last binding; it reads as into_engine's value would (NaN as NULL, texts of the plain subtype).
core::ValueRef engine_view(const Value& v) {
  if (auto* i = v.integer()) return core::ValueRef::integer(*i);
  if (auto* d = v.real()) return core::ValueRef::from_f64(*d);
  if (auto* t = v.text()) return core::ValueRef::text(*t);
  if (auto* b = v.blob()) return core::ValueRef::blob(*b);
  return core::ValueRef::null();
}

Result<void> bind_all(coreapi::VantuStatement& st, const Params& params) {
  if (params.kind == Params::Kind::Positional) {
    for (size_t i = 0; i < params.positional.size(); ++i)
      if (auto r = st.bind_positional(i + 1, engine_view(params.positional[i])); !r) return fail(r.error());
  } else if (params.kind == Params::Kind::Named) {
    for (const auto& [name, value] : params.named) {
      auto pos = st.named_position(name);
      if (!pos) return fail(pos.error());
      if (auto r = st.bind_positional(*pos, engine_view(value)); !r) return fail(r.error());
    }
  }
  return {};
}

Result<std::string> column_name_of(StatementShared& s, size_t index) {
  std::lock_guard g(s.mutex);
  const size_t n = s.stmt.column_count();
  if (index >= n)
    return fail(Error::Kind::Misuse, fmt::format("column index {} out of bounds (statement has {} columns)", index, n));
  auto name = s.stmt.column_name(index);
  VANTU_ASSERT(name.has_value(), "column index must be within valid range");
  return std::move(*name);
}

}  // namespace

std::optional<std::string> Builder::build_features_string() const {
  static constexpr const char* kNames[10] = {"encryption",        "attach",           "custom_types",  "index_method",
                                              "views",             "vacuum",           "generated_columns",
                                              "multiprocess_wal",  "without_rowid",    "mvcc_passive_checkpoint"};
  std::optional<std::string> out;
  for (size_t i = 0; i < 10; ++i) {
    if (!switches_[i]) continue;
    if (out) *out += ',';
    else out.emplace();
    *out += kNames[i];
  }
  return out;
}

Task<Database> Builder::build() && {
  coreapi::VantuDatabaseConfig cfg;
  cfg.path = std::move(path_);
  cfg.experimental_features = build_features_string();
  cfg.encryption = std::move(encryption_);
  cfg.async_io = true;
  auto db = coreapi::VantuDatabase::create(std::move(cfg));
  auto signal = WakeSignal::create();
  const core::Waker waker = signal->waker();
  for (;;) {
    auto r = co_await run_blocking([&] { return db->open(); });
    if (!r) co_return fail(r.error());
    if (r->is_done()) co_return Database(db);
    auto io = db->io();
    if (!io) VANTU_PANIC("IO must have been set on the first call to db open{}", io.error().debug_string());
    core::Completion c = std::move(*r).take_io().completion;
    for (;;) {
      auto p = c.poll(waker);
      if (p.ready) {
        if (p.error) co_return fail(VantuError::from(std::move(*p.error)));
        break;
      }
      auto s = co_await run_blocking([&] { return (*io)->step(); });
      if (!s) co_return fail(VantuError::from(std::move(s).error()));
      co_await signal->wait();
    }
  }
}

Result<Connection> Database::connect() const {
  auto c = db_->connect();
  if (!c) return fail(c.error());
  return Connection(std::make_shared<ConnectionShared>(std::move(*c)));
}

Result<Statement> Connection::prepare_now(std::string_view sql) const {
  auto st = shared_->inner->prepare_single(sql);
  if (!st) return fail(st.error());
  return Statement(std::make_shared<StatementShared>(std::move(*st)), *this);
}

Task<Statement> Connection::prepare(std::string_view sql) const { co_return prepare_now(sql); }

Task<Rows> Connection::query(std::string_view sql, Params params) const {
  if (auto d = co_await maybe_handle_dangling_tx(); !d) co_return std::unexpected(std::move(d).error());
  auto st = prepare_now(sql);
  if (!st) co_return std::unexpected(std::move(st).error());
  co_return co_await st->query(std::move(params));
}

Task<uint64_t> Connection::execute(std::string_view sql, Params params) const {
  if (auto d = co_await maybe_handle_dangling_tx(); !d) co_return std::unexpected(std::move(d).error());
  auto st = prepare_now(sql);
  if (!st) co_return std::unexpected(std::move(st).error());
  co_return co_await st->execute(std::move(params));
}

Task<void> Connection::execute_batch(std::string_view sql) const {
  if (auto d = co_await maybe_handle_dangling_tx(); !d) co_return std::unexpected(std::move(d).error());
  std::string_view rest = sql;
  for (;;) {
    auto first = shared_->inner->prepare_first(rest);
    if (!first) co_return fail(first.error());
    if (!*first) co_return Result<void>();
    const size_t tail = (*first)->second;
    Statement st(std::make_shared<StatementShared>(std::move((*first)->first)), *this);
    first->reset();
    if (auto r = co_await st.execute(); !r) co_return std::unexpected(std::move(r).error());
    rest.remove_prefix(tail);
  }
}

Task<void> Connection::load_extension(std::string path) const {
  auto resolved = core::resolve_ext_path(path);
  if (!resolved) co_return fail(VantuError::from(resolved.error()));
  auto loaded = shared_->inner->inner()->load_extension(*resolved);
  if (!loaded) co_return fail(VantuError::from(loaded.error()));
  co_return Result<void>();
}

Task<Transaction> Connection::transaction_with_behavior(TransactionBeginMode mode) const {
  static constexpr const char* kBegin[3] = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"};
  if (auto d = co_await maybe_handle_dangling_tx(); !d) co_return std::unexpected(std::move(d).error());
  auto st = prepare_now(kBegin[uint8_t(mode)]);
  if (!st) co_return std::unexpected(std::move(st).error());
  if (auto r = co_await st->execute(); !r) co_return std::unexpected(std::move(r).error());
  std::lock_guard g(shared_->mutex);
  const uint64_t serial = ++shared_->last_serial;
  shared_->open_serial = serial;
  co_return Transaction(*this, serial);
}

DropBehavior Connection::pending_drop_behavior() const {
  std::lock_guard g(shared_->mutex);
  return shared_->dangling_serial != 0 ? shared_->dangling_behavior : DropBehavior::Ignore;
}

bool Connection::is_autocommit() const { return shared_->inner->inner()->get_auto_commit(); }

Task<void> Connection::maybe_handle_dangling_tx() const {
  uint64_t serial;
  DropBehavior behavior;
  {
    std::lock_guard g(shared_->mutex);
    if (shared_->dangling_serial == 0) co_return Result<void>();
    serial = shared_->dangling_serial;
    behavior = shared_->dangling_behavior;
  }
  if (behavior == DropBehavior::Panic) VANTU_PANIC("Transaction dropped unexpectedly.");
  // Forget the record once it is settled, unless a newer transaction replaced it meanwhile.
  auto settle = [&] {
    std::lock_guard g(shared_->mutex);
    if (shared_->dangling_serial == serial) shared_->dangling_serial = 0;
    if (shared_->open_serial == serial) shared_->open_serial = 0;
  };
  // The engine connection is back in autocommit: the transaction ended already (an explicit
  // COMMIT or ROLLBACK, or the engine rolled it back), so there is nothing left to finish.
  auto engine_idle = [&] { return shared_->inner->inner()->get_auto_commit(); };
  if (behavior == DropBehavior::Ignore || engine_idle()) {
    settle();
    co_return Result<void>();
  }
  auto st = prepare_now(behavior == DropBehavior::Commit ? "COMMIT" : "ROLLBACK");
  if (!st) co_return std::unexpected(std::move(st).error());
  auto r = co_await st->execute();
  if (!r && !engine_idle()) co_return std::unexpected(std::move(r).error());
  settle();
  co_return Result<void>();
}

Task<void> Transaction::commit() {
  auto r = co_await conn_.execute("COMMIT");
  if (r) {
    must_finish_ = false;
    std::lock_guard g(conn_.shared_->mutex);
    if (conn_.shared_->open_serial == serial_) conn_.shared_->open_serial = 0;
  }
  release();
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return Result<void>();
}

void Transaction::release() {
  if (!must_finish_) return;
  must_finish_ = false;
  std::lock_guard g(conn_.shared_->mutex);
  // Only the transaction this handle began is left to be finished.
  if (conn_.shared_->open_serial != serial_) return;
  conn_.shared_->dangling_serial = serial_;
  conn_.shared_->dangling_behavior = DropBehavior::Rollback;
}

Result<const core::Value*> Row::at(size_t index) const {
  if (index >= values_.size())
    return fail(Error::Kind::Misuse, fmt::format("column index {} out of bounds (row has {} columns)", index, values_.size()));
  return &values_[index];
}

Result<Value> Row::get_value(size_t index) const {
  auto v = at(index);
  if (!v) return std::unexpected(std::move(v).error());
  return Value::from_engine(**v);
}

Result<ValueView> Row::view(size_t index) const {
  auto v = at(index);
  if (!v) return std::unexpected(std::move(v).error());
  const core::Value& value = **v;
  ValueView out;
  if (value.is_integer()) {
    out.type = ValueView::Type::Integer;
    out.integer = value.as_integer();
  } else if (value.is_float()) {
    out.type = ValueView::Type::Real;
    out.real = value.as_float_raw();
  } else if (value.is_text()) {
    out.type = ValueView::Type::Text;
    out.bytes = value.as_text();
  } else if (value.is_blob()) {
    const auto bytes = value.as_blob();
    out.type = ValueView::Type::Blob;
    out.bytes = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

template <>
Result<int64_t> Row::get<int64_t>(size_t index) const {
  auto v = at(index);
  if (!v) return std::unexpected(std::move(v).error());
  if ((*v)->is_null()) return fail(Error::Kind::ConversionFailure, "Null value");
  if (!(*v)->is_integer()) return fail(Error::Kind::ConversionFailure, "invalid column type");
  return (*v)->as_integer();
}

template <>
Result<std::string> Row::get<std::string>(size_t index) const {
  auto v = at(index);
  if (!v) return std::unexpected(std::move(v).error());
  if ((*v)->is_null()) return fail(Error::Kind::ConversionFailure, "Null value");
  if (!(*v)->is_text()) return fail(Error::Kind::ConversionFailure, "invalid column type");
  return std::string((*v)->as_text());
}

Result<void> Statement::reset() {
  std::lock_guard g(shared_->mutex);
  if (auto r = shared_->stmt.reset(); !r) return fail(r.error());
  return {};
}

Task<Rows> Statement::query(Params params) {
  if (auto r = reset(); !r) co_return std::unexpected(std::move(r).error());
  std::lock_guard g(shared_->mutex);
  if (auto b = bind_all(shared_->stmt, params); !b) co_return std::unexpected(std::move(b).error());
  co_return Rows(shared_, conn_);
}

Task<uint64_t> Statement::execute(Params params) {
  if (auto r = reset(); !r) co_return std::unexpected(std::move(r).error());
  {
    std::lock_guard g(shared_->mutex);
    if (auto b = bind_all(shared_->stmt, params); !b) co_return std::unexpected(std::move(b).error());
  }
  auto r = co_await drive(shared_, false);
  if (!r) co_return std::unexpected(std::move(r).error());
  std::lock_guard g(shared_->mutex);
  co_return uint64_t(shared_->stmt.n_change());
}

size_t Statement::column_count() const {
  std::lock_guard g(shared_->mutex);
  return shared_->stmt.column_count();
}

Result<std::string> Statement::column_name(size_t index) const { return column_name_of(*shared_, index); }

std::vector<Column> Statement::columns() const {
  std::lock_guard g(shared_->mutex);
  const size_t n = shared_->stmt.column_count();
  std::vector<Column> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto name = shared_->stmt.column_name(i);
    VANTU_ASSERT(name.has_value(), "column index must be within valid range");
    out.push_back(Column{std::move(*name), shared_->stmt.column_decltype(i)});
  }
  return out;
}

Task<std::optional<Row>> Rows::next() { return drive(shared_, true); }

Task<std::vector<Row>> Rows::next_batch(size_t max_rows) {
  const size_t max = std::max<size_t>(max_rows, 1);
  auto s = shared_;
  auto signal = WakeSignal::create();
  const core::Waker waker = signal->waker();
  std::vector<Row> out;
  out.reserve(std::min<size_t>(max, 256));
  for (;;) {
    auto r = co_await run_blocking([&] { return step_rows(*s, max, waker, out); });
    if (!r) co_return std::unexpected(std::move(r).error());
    if (*r != StepKind::Pending) co_return out;
    co_await signal->wait();
  }
}

size_t Rows::column_count() const {
  std::lock_guard g(shared_->mutex);
  return shared_->stmt.column_count();
}

Result<std::string> Rows::column_name(size_t index) const { return column_name_of(*shared_, index); }

}  // namespace vantu
