// Read connections lent to the adapter's internal reads, and the prepared statements kept on them.
//
// A local-file adapter keeps a few idle engine connections. An internal read (table metadata, a
// table page, a row count, the schema summary, referenced rows) borrows one for the whole operation
// through a ReadLease and gives it back when the lease ends. Each pooled connection carries a
// StatementCache: its prepared SELECT statements keyed by SQL text, so a read that runs the same
// text as an earlier one binds and steps the compiled statement again instead of compiling it.
//
// Invariants:
//   1. A connection goes back to the pool only when no transaction is open on it; a lease that
//      ends inside a transaction (a read that failed between BEGIN and COMMIT, an operation dropped
//      while it ran) closes its connection instead, which ends the transaction.
//   2. A statement is reset before it goes back to its cache, so an idle connection holds no read
//      snapshot and no lock; one operation at a time uses a pooled connection.
//   3. A cached statement whose schema changed after it was compiled is compiled again by the
//      engine at its next step; a cache serves a statement only for the very SQL text it was
//      compiled from.
//   4. At most ReadPool::kMaxIdle connections wait in a pool and at most
//      StatementCache::kMaxStatements statements in a cache (the least recently used goes first).
// User SQL (the console), writes and health jobs keep connecting for themselves: they may change
// connection settings, leave transactions open or attach databases.
// Thread-safety: a pool's list is guarded by its mutex, held only to take or give back a connection;
// a lease, its ReadConnection views and its cache belong to the one operation that holds the lease.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/connection.hpp"

namespace veldorn::sessions {

class StatementCache {
 public:
  static constexpr size_t kMaxStatements = 32;

  // The schema version's read, which every kept-metadata read runs first.
  static constexpr std::string_view kSchemaVersionSql = "PRAGMA schema_version";
  // Whether statements of `sql` are kept: SELECT statements and the schema version's read (their
  // compiled form depends on nothing but the schema, which the engine checks at every run).
  static bool cacheable(std::string_view sql);
  // The statement kept for `sql`, taken out of the cache; none when none is kept.
  std::optional<vantu::Statement> take(std::string_view sql);
  // Resets `statement` and keeps it for `sql`, dropping the least recently used past the bound.
  // A statement that cannot be reset is dropped.
  void give_back(std::string sql, vantu::Statement statement);
  size_t size() const { return entries_.size(); }

 private:
  std::list<std::pair<std::string, vantu::Statement>> entries_;  // most recently used first
};

// The first row of a statement that is held there, unfinished: while a statement runs, the
// connection's read transaction stays open (the engine ends an implicit transaction with the last
// statement using it), so every read made on the connection meanwhile sees the same snapshot. The
// hold ends when this goes away: the statement is reset (and kept in the cache it came from), which
// ends the transaction unless another statement still runs. A HeldRow ends before the lease whose
// connection it was read on.
class HeldRow {
 public:
  HeldRow(StatementCache* cache, std::string sql, vantu::Statement statement, std::optional<vantu::Row> row)
      : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)), row_(std::move(row)) {}
  HeldRow(HeldRow&& o) noexcept
      : cache_(o.cache_), sql_(std::move(o.sql_)), statement_(std::exchange(o.statement_, std::nullopt)),
        row_(std::move(o.row_)) {}
  HeldRow& operator=(HeldRow&&) = delete;
  ~HeldRow();

  // None when the statement has no row (it then holds nothing).
  const std::optional<vantu::Row>& row() const { return row_; }

 private:
  StatementCache* cache_;
  std::string sql_;
  std::optional<vantu::Statement> statement_;  // none once moved from
  std::optional<vantu::Row> row_;
};

// A connection as the reads see it: statements run through its cache when it has one.
class ReadConnection {
 public:
  // A connection without a cache: every read compiles its statement.
  ReadConnection(const vantu::Connection& conn) : conn_(&conn) {}  // NOLINT(google-explicit-constructor)
  ReadConnection(const vantu::Connection& conn, StatementCache* cache) : conn_(&conn), cache_(cache) {}

  const vantu::Connection& connection() const { return *conn_; }
  operator const vantu::Connection&() const { return *conn_; }  // NOLINT(google-explicit-constructor)

  // The rows of `sql` with `params`, at most `max_rows` of them; the statement is released (or
  // reset and kept) before the answer, so it never stays open past the call.
  vantu::Task<std::vector<vantu::Row>> rows(std::string sql, vantu::Params params, size_t max_rows = SIZE_MAX) const;
  // The first row of `sql` with `params`, its statement held unfinished (see HeldRow).
  vantu::Task<HeldRow> first_row_held(std::string sql, vantu::Params params) const;

 private:
  // The statement of `sql`: the cached one when there is one, else freshly compiled.
  vantu::Task<vantu::Statement> statement(const std::string& sql, StatementCache* cache) const;

  const vantu::Connection* conn_;
  StatementCache* cache_ = nullptr;
};

class ReadPool;

// One operation's hold on a pooled connection; gives it back (or closes it) when it ends.
class ReadLease {
 public:
  ReadLease(std::shared_ptr<ReadPool> pool, vantu::Connection conn, std::unique_ptr<StatementCache> cache)
      : pool_(std::move(pool)), conn_(std::move(conn)), cache_(std::move(cache)) {}
  ReadLease(ReadLease&&) noexcept = default;
  ReadLease& operator=(ReadLease&&) = delete;
  ~ReadLease();

  const vantu::Connection& connection() const { return conn_; }
  ReadConnection reader() const { return ReadConnection(conn_, cache_.get()); }
  operator ReadConnection() const { return reader(); }  // NOLINT(google-explicit-constructor)

 private:
  std::shared_ptr<ReadPool> pool_;  // none once moved from
  vantu::Connection conn_;
  std::unique_ptr<StatementCache> cache_;
};

class ReadPool {
 public:
  static constexpr size_t kMaxIdle = 4;
  struct Idle {
    vantu::Connection conn;
    std::unique_ptr<StatementCache> cache;
  };

  // An idle connection, the most recently given back, or none.
  std::optional<Idle> take();
  // Keeps `idle` for the next lease; past the bound it is closed.
  void give_back(Idle idle);
  size_t idle_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace veldorn::sessions
