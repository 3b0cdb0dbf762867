// The connection handle an extension virtual table's cursor receives: entry points through which
// the module runs SQL on the connection that opened the cursor (prepare, bind, step, read rows and
// column names, close; or execute a statement in one call).
//
// Invariants:
//   1. The handle holds the connection weakly; every entry point makes it strong for the call and
//      fails (null, or Error) once the connection is gone.
//   2. No entry point lets an engine error escape into the extension: failures are result codes.
//   3. Values handed in are released after conversion; a row array lives until the next get_row,
//      free_current_row or close.
// Entry points run on the thread stepping the statement that uses the virtual table.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/connection/connection.hpp"
#include "engine/ext/api.hpp"
#include "engine/io/io.hpp"

namespace vantu::core {

namespace {

using ext::ResultCode;
using ext::Stmt;
using ext::VTabConnection;
using ext::types::OwnedValue;

struct ConnBox {
  std::weak_ptr<Connection> conn;
};

std::shared_ptr<Connection> connection_of(const void* ctx) {
  return ctx ? static_cast<const ConnBox*>(ctx)->conn.lock() : nullptr;
}

ResultCode code_of(const NerthError& e) {
  if (e.is(NerthError::Kind::Busy) || e.is(NerthError::Kind::StatementsInProgress)) return ResultCode::Busy;
  if (e.is(NerthError::Kind::Interrupt)) return ResultCode::Interrupt;
  return ResultCode::Error;
}

ResultCode code_of(StepResult r) {
  switch (r) {
    case StepResult::Row: return ResultCode::Row;
    case StepResult::Done: return ResultCode::Eof;
    case StepResult::Interrupt: return ResultCode::Interrupt;
    case StepResult::Busy: return ResultCode::Busy;
    case StepResult::IO: break;
  }
  return ResultCode::Error;
}

// One step, driving the connection's I/O until it finishes.
Result<StepResult> step_through(Connection& conn, Statement& st) {
  for (;;) {
    auto r = TRY(st.step());
    if (r != StepResult::IO) return r;
    TRY(conn.db()->io()->step());
  }
}

// Takes an extension value over: converted (NULL when it cannot be), then released.
Value take_value(ext::Value v) {
  OwnedValue owned(v);
  auto converted = Value::from_ffi_ref(owned);
  return converted ? std::move(*converted) : Value();
}

ResultCode stmt_bind_args_fn(Stmt* s, int32_t index, ext::Value v) {
  if (!s || !s->statement) {
    OwnedValue dropped(v);
    return ResultCode::Error;
  }
  OwnedValue owned(v);
  auto converted = Value::from_ffi_ref(owned);
  if (!converted || index <= 0) return ResultCode::Error;
  auto* st = static_cast<Statement*>(s->statement);
  return st->bind_at(static_cast<size_t>(index), std::move(*converted)) ? ResultCode::OK : ResultCode::Error;
}

ResultCode stmt_step(Stmt* s) {
  if (!s || !s->conn || !s->statement) return ResultCode::Error;
  auto conn = connection_of(s->conn);
  if (!conn) return ResultCode::Error;
  auto r = step_through(*conn, *static_cast<Statement*>(s->statement));
  if (!r) return code_of(r.error());
  return code_of(*r);
}

void stmt_free_current_row(Stmt* s) {
  if (!s || !s->current_row) return;
  for (int32_t i = 0; i < s->current_row_len; ++i) s->current_row[i].__free_internal_type();
  std::free(s->current_row);
}

void stmt_get_row(Stmt* s) {
  if (!s) return;
  s->release_current_row();
  auto* st = static_cast<Statement*>(s->statement);
  const size_t n = st ? st->row_size() : 0;
  if (n == 0) {
    s->current_row = nullptr;
    s->current_row_len = 0;
    return;
  }
  auto* row = static_cast<ext::Value*>(std::calloc(n, sizeof(ext::Value)));
  if (!row) std::abort();
  for (size_t i = 0; i < n; ++i) row[i] = st->row_value(i).to_ffi();
  s->current_row = row;
  s->current_row_len = static_cast<int32_t>(n);
}

char** stmt_get_column_names(Stmt* s, int32_t* count) {
  if (count) *count = 0;
  if (!s || !s->statement) return nullptr;
  auto* st = static_cast<Statement*>(s->statement);
  const size_t n = st->num_columns();
  if (n == 0) return nullptr;
  auto** names = static_cast<char**>(std::calloc(n, sizeof(char*)));
  if (!names) std::abort();
  for (size_t i = 0; i < n; ++i) {
    const std::string name = st->get_column_name(i);
    if (name.find('\0') != std::string::npos) {
      for (size_t j = 0; j < i; ++j) std::free(names[j]);
      std::free(names);
      return nullptr;
    }
    names[i] = static_cast<char*>(std::malloc(name.size() + 1));
    if (!names[i]) std::abort();
    std::memcpy(names[i], name.c_str(), name.size() + 1);
  }
  if (count) *count = static_cast<int32_t>(n);
  return names;
}

void stmt_close(Stmt* s) {
  if (!s) return;
  if (auto* st = static_cast<Statement*>(s->statement)) {
    s->release_current_row();
    (void)st->reset();
    delete st;
  }
  delete static_cast<ConnBox*>(s->conn);
  delete s;
}

Stmt* prepare_stmt(const VTabConnection* h, const char* sql) {
  if (!h || !sql) return nullptr;
  auto conn = connection_of(h->ctx);
  if (!conn) return nullptr;
  auto st = conn->prepare(sql);
  if (!st) return nullptr;
  auto* s = new Stmt{};
  // The statement keeps its own hold on the connection: it may outlive the cursor's handle.
  s->conn = new ConnBox{static_cast<const ConnBox*>(h->ctx)->conn};
  s->statement = new Statement(std::move(*st));
  s->bind_args_fn = stmt_bind_args_fn;
  s->step = stmt_step;
  s->get_row = stmt_get_row;
  s->get_column_names = stmt_get_column_names;
  s->free_current_row = stmt_free_current_row;
  s->close = stmt_close;
  s->current_row = nullptr;
  s->current_row_len = -1;
  return s;
}

ResultCode execute(const VTabConnection* h, const char* sql, ext::Value* argv, int32_t argc, int64_t* last_rowid) {
  // The values are the engine's from here on, whatever happens.
  std::vector<Value> args;
  for (int32_t i = 0; argv && i < argc; ++i) {
    args.push_back(take_value(argv[i]));
    argv[i] = ext::Value();
  }
  if (!h || !sql) return ResultCode::Error;
  auto conn = connection_of(h->ctx);
  if (!conn) return ResultCode::Error;
  auto st = conn->query(sql);
  if (!st || !*st) return ResultCode::Error;
  Statement& statement = **st;
  for (size_t i = 0; i < args.size(); ++i)
    if (!statement.bind_at(i + 1, std::move(args[i]))) return ResultCode::Error;
  for (;;) {
    auto r = step_through(*conn, statement);
    if (!r) return code_of(r.error());
    if (*r == StepResult::Done) break;
    (void)statement.reset();
    // execute runs statements without rows.
    return *r == StepResult::Row ? ResultCode::Error : code_of(*r);
  }
  if (last_rowid) *last_rowid = conn->counters()->last_insert_rowid;
  return ResultCode::OK;
}

}  // namespace

// The handle a cursor's open receives; its box goes with the handle.
std::shared_ptr<const VTabConnection> make_vtab_connection(const std::weak_ptr<Connection>& conn) {
  auto* box = new ConnBox{conn};
  auto* handle = new VTabConnection{box, prepare_stmt, execute};
  return std::shared_ptr<const VTabConnection>(handle, [](const VTabConnection* p) {
    delete static_cast<ConnBox*>(p->ctx);
    delete p;
  });
}

}  // namespace vantu::core
