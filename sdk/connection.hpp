// The asynchronous handles hosts use: Builder -> Database -> Connection -> Statement / Rows / Row,
// and Transaction. Every operation that touches the engine is an `asio::awaitable<Result<T>>`;
// engine steps run on the blocking pool and pending I/O is waited for through a WakeSignal.
//
//   auto db = co_await vantu::Builder::new_local(path).build();
//   auto conn = db->connect();
//   auto rows = co_await conn->query("SELECT a, b FROM t WHERE a > ?1", std::tuple(int64_t{5}));
//   while (auto row = co_await rows->next()) { if (!*row) break; (*row)->get<int64_t>(0); ... }
//
// Invariants:
//   1. All handles of one core connection share one transaction record: the serial of the open
//      transaction and, at most, one transaction left unfinished by a dropped Transaction. Only
//      that transaction is finished by the next statement operation, and never one whose COMMIT
//      completed or which the engine connection no longer has open.
//   2. A finishing ROLLBACK that fails while the engine still holds the transaction is retried by
//      the next operation; once the engine is back in autocommit the record is cleared.
//   3. The last handle of a statement that is still running resets it (the core statement does).
//   4. No mutex is held across a suspension.
// Thread-safety: handles may be copied and used from several coroutines; statements of one core
// connection share its concurrent-use guard, so simultaneous steps are refused, not waited for.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/coreapi/database.hpp"
#include "sdk/coreapi/statement.hpp"
#include "sdk/value.hpp"

namespace vantu {

template <class T>
using Task = asio::awaitable<Result<T>>;

enum class DropBehavior : uint8_t { Rollback = 0, Commit = 1, Ignore = 2, Panic = 3 };
enum class TransactionBeginMode : uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };

class Database;
class Connection;
class Statement;
class Rows;

class Builder {
 public:
  static Builder new_local(std::string path) {
    Builder b;
    b.path_ = std::move(path);
    return b;
  }
  Builder with_encryption(coreapi::EncryptionOpts opts) && {
    encryption_ = std::move(opts);
    return std::move(*this);
  }
#define VANTU_SWITCH(name, bit) \
  Builder experimental_##name(bool on) && { \
    switches_[bit] = on; \
    return std::move(*this); \
  }
  VANTU_SWITCH(encryption, 0)
  VANTU_SWITCH(attach, 1)
  VANTU_SWITCH(custom_types, 2)
  VANTU_SWITCH(index_method, 3)
  VANTU_SWITCH(views, 4)
  VANTU_SWITCH(vacuum, 5)
  VANTU_SWITCH(generated_columns, 6)
  VANTU_SWITCH(multiprocess_wal, 7)
  VANTU_SWITCH(without_rowid, 8)
  VANTU_SWITCH(mvcc_passive_checkpoint, 9)
#undef VANTU_SWITCH

  // The set switches in their fixed order, joined by ","; absent when none is set.
  std::optional<std::string> build_features_string() const;
  // Opens the database, waiting for its I/O without blocking the calling executor.
  Task<Database> build() &&;

 private:
  std::string path_;
  std::optional<coreapi::EncryptionOpts> encryption_;
  bool switches_[10] = {};
};

class Database {
 public:
  explicit Database(std::shared_ptr<coreapi::VantuDatabase> db) : db_(std::move(db)) {}
  Result<Connection> connect() const;

 private:
  std::shared_ptr<coreapi::VantuDatabase> db_;
};

// The transaction record shared by every handle of one core connection.
struct ConnectionShared {
  explicit ConnectionShared(std::shared_ptr<coreapi::VantuConnection> c) : inner(std::move(c)) {}
  std::shared_ptr<coreapi::VantuConnection> inner;
  std::mutex mutex;
  uint64_t last_serial = 0;
  uint64_t open_serial = 0;      // the transaction begun through a Transaction, 0 for none
  uint64_t dangling_serial = 0;  // a dropped, unfinished transaction, 0 for none
  DropBehavior dangling_behavior = DropBehavior::Ignore;
};

class Transaction;

class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionShared> s) : shared_(std::move(s)) {}
  Connection clone() const { return *this; }
  std::shared_ptr<coreapi::VantuConnection> get_inner_connection() const { return shared_->inner; }

  Task<Statement> prepare(std::string_view sql) const;
  Task<Rows> query(std::string_view sql, Params params = {}) const;
  template <class P>
  Task<Rows> query(std::string_view sql, P&& params) const {
    return query(sql, into_params(std::forward<P>(params)));
  }
  Task<uint64_t> execute(std::string_view sql, Params params = {}) const;
  template <class P>
  Task<uint64_t> execute(std::string_view sql, P&& params) const {
    return execute(sql, into_params(std::forward<P>(params)));
  }
  Task<void> execute_batch(std::string_view sql) const;
  Task<Transaction> transaction_with_behavior(TransactionBeginMode mode) const;
  // Loads the extension library at `path` into this connection: the embedder's explicit choice.
  // The SQL function load_extension stays refused on connections of this interface.
  Task<void> load_extension(std::string path) const;
  // Finishes a transaction a dropped Transaction left unfinished; the statement operations run it
  // first.
  Task<void> maybe_handle_dangling_tx() const;

  // What the next statement operation will do about a transaction left unfinished.
  DropBehavior pending_drop_behavior() const;
  // True when no transaction is open on the connection: every statement commits on its own.
  bool is_autocommit() const;

 private:
  friend class Transaction;
  Result<Statement> prepare_now(std::string_view sql) const;
  std::shared_ptr<ConnectionShared> shared_;
};

class Transaction {
 public:
  Transaction(Connection conn, uint64_t serial) : conn_(std::move(conn)), serial_(serial) {}
  Transaction(Transaction&& o) noexcept
      : conn_(o.conn_), serial_(o.serial_), must_finish_(std::exchange(o.must_finish_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { release(); }

  // Runs COMMIT; afterwards the transaction is released either way (a failed COMMIT leaves it to
  // be rolled back by the connection's next statement operation).
  Task<void> commit();
  const Connection& connection() const { return conn_; }
  uint64_t serial() const { return serial_; }

 private:
  void release();
  Connection conn_;
  uint64_t serial_;
  bool must_finish_ = true;
};

// A value of a row read where it lies: text and BLOB bytes point into the row and are valid while
// the row lives and is not moved from.
struct ValueView {
  enum class Type : uint8_t { Null, Integer, Real, Text, Blob };
  Type type = Type::Null;
  int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // the text or the BLOB's bytes
};

class Row {
 public:
  explicit Row(std::vector<core::Value> values) : values_(std::move(values)) {}
  size_t size() const { return values_.size(); }
  Result<Value> get_value(size_t index) const;
  // The value at `index` without copying it.
  Result<ValueView> view(size_t index) const;
  // T is std::string or int64_t; no text is parsed as a number and no number rendered as text.
  template <class T>
  Result<T> get(size_t index) const;

 private:
  Result<const core::Value*> at(size_t index) const;
  std::vector<core::Value> values_;
};

template <>
Result<int64_t> Row::get<int64_t>(size_t index) const;
template <>
Result<std::string> Row::get<std::string>(size_t index) const;

struct Column {
  std::string name;
  std::optional<std::string> decl_type;
};

// A core statement and the lock around it, shared by a Statement, its Rows and their operations.
struct StatementShared {
  explicit StatementShared(coreapi::VantuStatement s) : stmt(std::move(s)) {}
  std::mutex mutex;
  coreapi::VantuStatement stmt;
};

class Statement {
 public:
  Statement(std::shared_ptr<StatementShared> s, Connection conn) : shared_(std::move(s)), conn_(std::move(conn)) {}

  Task<Rows> query(Params params = {});
  template <class P>
  Task<Rows> query(P&& params) {
    return query(into_params(std::forward<P>(params)));
  }
  Task<uint64_t> execute(Params params = {});
  template <class P>
  Task<uint64_t> execute(P&& params) {
    return execute(into_params(std::forward<P>(params)));
  }
  Result<void> reset();
  size_t column_count() const;
  Result<std::string> column_name(size_t index) const;
  std::vector<Column> columns() const;

 private:
  friend class Rows;
  Result<void> bind(Params params, bool hold_lock);
  std::shared_ptr<StatementShared> shared_;
  Connection conn_;
};

class Rows {
 public:
  Rows(std::shared_ptr<StatementShared> s, Connection conn) : shared_(std::move(s)), conn_(std::move(conn)) {}
  // The next row, none at the end.
  Task<std::optional<Row>> next();
  // The next rows, at most `max_rows` (at least 1), stepped in one trip to the blocking pool: fewer
  // than `max_rows` only when the statement reached its end. An error loses the rows stepped
  // before it in the same call.
  Task<std::vector<Row>> next_batch(size_t max_rows);
  size_t column_count() const;
  Result<std::string> column_name(size_t index) const;

 private:
  std::shared_ptr<StatementShared> shared_;
  Connection conn_;
};

}  // namespace vantu
