// The core layer's connection and statement (see statement.hpp).
#include "sdk/coreapi/statement.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

namespace vantu::coreapi {

VResult<VantuStatement> VantuConnection::prepare_single(std::string_view sql) {
  // Made in the result's own storage, the core statement too: a statement is large, and moving it
  // costs. One object is returned on every path, so that it is not moved either.
  VResult<VantuStatement> out(std::in_place, VantuStatement::Unprepared(), guard_, conn_->db()->io(), async_io_);
  if (auto r = conn_->prepare_into(sql, out->stmt_); !r) out = std::unexpected(VantuError::from(std::move(r).error()));
  return out;
}

// Statements from prepare_first share the connection's guard too: they run on the same engine
// connection, its transaction and its counters.
VResult<std::optional<std::pair<VantuStatement, size_t>>> VantuConnection::prepare_first(std::string_view sql) {
  using Out = std::optional<std::pair<VantuStatement, size_t>>;
  auto r = conn_->prepare_first(sql);
  if (!r) return std::unexpected(VantuError::from(std::move(r).error()));
  if (!*r) return Out();
  auto& [stmt, tail] = **r;
  return Out(std::pair<VantuStatement, size_t>(VantuStatement(std::move(stmt), guard_, conn_->db()->io(), async_io_), tail));
}

VantuStatement::VantuStatement(core::Statement&& stmt, std::shared_ptr<ConcurrentGuard> guard, std::shared_ptr<core::IO> io,
                               bool async_io)
    : stmt_(std::move(stmt)), guard_(std::move(guard)), io_(std::move(io)), async_io_(async_io) {}

VantuStatement::VantuStatement(Unprepared, std::shared_ptr<ConcurrentGuard> guard, std::shared_ptr<core::IO> io, bool async_io)
    : guard_(std::move(guard)), io_(std::move(io)), async_io_(async_io) {}

VantuStatement::VantuStatement(VantuStatement&& o) noexcept
    : stmt_(std::move(o.stmt_)), guard_(std::move(o.guard_)), io_(std::move(o.io_)),
      async_io_(o.async_io_), running_(o.running_) {
  o.stmt_.reset();
  o.running_ = false;
}

VantuStatement::~VantuStatement() {
  if (!stmt_ || !running_) return;
  std::optional<ConcurrentGuardToken> held;
  // A run left half-way still counts as active on the connection; end it, under the guard like
  // every other run (a step of another statement holds it only for that step).
  while (!held) {
    auto token = ConcurrentGuard::try_use(guard_);
    if (token) held.emplace(std::move(*token));
    else std::this_thread::yield();
  }
  (void)stmt_->reset();
}

namespace {

// Whether `index` names one of the parameters of a statement whose last one is `next` - 1.
bool names_parameter(size_t index, size_t next) { return index != 0 && index < next; }

// Misuse for a bind index that names none of the statement's parameters: out of line, off the
// path of every bind.
[[gnu::cold, gnu::noinline]] VResult<void> bind_index_error(size_t index) {
  if (index == 0) return std::unexpected(VantuError(VantuError::Code::Misuse, "bind index must be non-zero"));
  return std::unexpected(VantuError(VantuError::Code::Misuse, fmt::format("bind index {} is out of bounds", index)));
}

// A bind the statement refused (a copy that could not allocate), told in this layer's error: out
// of line, so that a bind's own path keeps a short frame.
[[gnu::cold, gnu::noinline]] VResult<void> bind_failed(core::Result<void>&& r) {
  return std::unexpected(VantuError::from(std::move(r).error()));
}

}  // namespace

VResult<void> VantuStatement::bind_positional(size_t index, core::Value value) {
  std::lock_guard g(lock_);
  if (!names_parameter(index, stmt_->program().prepared().parameters.next_index())) [[unlikely]]
    return bind_index_error(index);
  if (auto r = stmt_->bind_at(index, std::move(value)); !r) [[unlikely]] return bind_failed(std::move(r));
  return {};
}

VResult<void> VantuStatement::bind_positional(size_t index, core::ValueRef value) {
  std::lock_guard g(lock_);
  if (!names_parameter(index, stmt_->program().prepared().parameters.next_index())) [[unlikely]]
    return bind_index_error(index);
  if (auto r = stmt_->bind_copy(index, value); !r) [[unlikely]] return bind_failed(std::move(r));
  return {};
}

VResult<size_t> VantuStatement::named_position(std::string_view name) {
  std::lock_guard g(lock_);
  if (auto i = stmt_->parameter_index(name)) return *i;
  if (name.size() > 1 && name[0] == '?') {
    std::string_view digits = name.substr(1);
    if (digits != "+" && digits != "-") {
      if (digits.starts_with('+')) digits.remove_prefix(1);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      const bool all_digits = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                              digits.find_first_not_of("0123456789") == std::string_view::npos;
      if (all_digits && n != 0 && n <= UINT32_MAX && stmt_->program().prepared().parameters.is_indexed(uint32_t(n)))
        return size_t(n);
    }
  }
  return std::unexpected(VantuError(VantuError::Code::Error, fmt::format("named parameter {} not found", name)));
}

VResult<void> VantuStatement::reset() {
  auto token = ConcurrentGuard::try_use(guard_);
  if (!token) return std::unexpected(std::move(token).error());
  std::lock_guard g(lock_);
  if (auto r = stmt_->reset(); !r) return std::unexpected(VantuError::from(std::move(r).error()));
  stmt_->clear_bindings();
  running_ = false;
  return {};
}

VResult<StepOutcome> VantuStatement::step(const core::Waker* waker) {
  auto token = ConcurrentGuard::try_use(guard_);
  if (!token) return std::unexpected(std::move(token).error());
  std::lock_guard g(lock_);
  return step_inner(waker);
}

VResult<StepOutcome> VantuStatement::step_inner(const core::Waker* waker) {
  for (;;) {
    auto r = waker ? stmt_->step(*waker) : stmt_->step();
    if (!r) {
      running_ = false;
      return std::unexpected(VantuError::from(std::move(r).error()));
    }
    switch (*r) {
      case core::StepResult::Done: running_ = false; return StepOutcome::Done;
      case core::StepResult::Row: running_ = true; return StepOutcome::Row;
      case core::StepResult::Interrupt: running_ = false; return std::unexpected(VantuError(VantuError::Code::Interrupt, "interrupted"));
      case core::StepResult::Busy: running_ = false; return std::unexpected(VantuError(VantuError::Code::Busy, "database is locked"));
      case core::StepResult::IO:
        running_ = true;
        if (async_io_) return StepOutcome::Io;
        if (auto s = io_->step(); !s) return std::unexpected(VantuError::from(std::move(s).error()));
        continue;
    }
  }
}

VResult<void> VantuStatement::run_io() {
  auto token = ConcurrentGuard::try_use(guard_);
  if (!token) return std::unexpected(std::move(token).error());
  std::lock_guard g(lock_);
  if (auto s = io_->step(); !s) return std::unexpected(VantuError::from(std::move(s).error()));
  return {};
}

VResult<core::Value> VantuStatement::row_value(size_t index) {
  auto v = row_view(index);
  if (!v) return std::unexpected(std::move(v).error());
  return v->to_owned();
}

VResult<core::ValueRef> VantuStatement::row_view(size_t index) {
  std::lock_guard g(lock_);
  if (stmt_->row_size() == 0) [[unlikely]]
    return std::unexpected(VantuError(VantuError::Code::Misuse, "statement holds no row"));
  if (index >= stmt_->row_size()) [[unlikely]]
    return std::unexpected(VantuError(VantuError::Code::Misuse, "attempt to access row value out of bounds"));
  return stmt_->row_value(index);
}

int64_t VantuStatement::n_change() {
  std::lock_guard g(lock_);
  return stmt_->n_change();
}

size_t VantuStatement::column_count() {
  std::lock_guard g(lock_);
  return stmt_->num_columns();
}

VResult<std::string> VantuStatement::column_name(size_t index) {
  std::lock_guard g(lock_);
  if (index >= stmt_->num_columns()) return std::unexpected(VantuError(VantuError::Code::Misuse, "column index out of bounds"));
  return stmt_->get_column_name(index);
}

std::optional<std::string> VantuStatement::column_decltype(size_t index) {
  std::lock_guard g(lock_);
  if (index >= stmt_->num_columns()) return std::nullopt;
  return stmt_->get_column_decltype(index);
}

}  // namespace vantu::coreapi
