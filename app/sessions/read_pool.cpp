// The read connection pool and the statement cache of its connections (see read_pool.hpp).
#include "app/sessions/read_pool.hpp"

#include <algorithm>

namespace veldorn::sessions {

namespace {

// Rows of `rows` until its end or `max_rows`, each batch one trip to the engine's threads.
vantu::Task<std::vector<vantu::Row>> read_pool_collect(vantu::Rows& rows, size_t max_rows) {
  constexpr size_t kBatch = 512;
  std::vector<vantu::Row> out;
  while (out.size() < max_rows) {
    const size_t want = std::min(kBatch, max_rows - out.size());
    auto batch = co_await rows.next_batch(want);
    if (!batch) co_return std::unexpected(std::move(batch).error());
    const bool last = batch->size() < want;
    if (out.empty()) out = std::move(*batch);
    else std::move(batch->begin(), batch->end(), std::back_inserter(out));
    if (last) break;
  }
  co_return out;
}

}  // namespace

bool StatementCache::cacheable(std::string_view sql) {
  if (sql == kSchemaVersionSql) return true;
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || (sql[i] >= '\t' && sql[i] <= '\r'))) ++i;
  constexpr std::string_view kSelect = "select";
  if (sql.size() - i <= kSelect.size()) return false;
  for (size_t k = 0; k < kSelect.size(); ++k) {
    char c = sql[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSelect[k]) return false;
  }
  const char next = sql[i + kSelect.size()];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
           next == '_' || static_cast<unsigned char>(next) >= 0x80);
}

std::optional<vantu::Statement> StatementCache::take(std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != sql) continue;
    vantu::Statement st = std::move(it->second);
    entries_.erase(it);
    return st;
  }
  return std::nullopt;
}

void StatementCache::give_back(std::string sql, vantu::Statement statement) {
  if (!statement.reset()) return;
  entries_.emplace_front(std::move(sql), std::move(statement));
  if (entries_.size() > kMaxStatements) entries_.pop_back();
}

vantu::Task<vantu::Statement> ReadConnection::statement(const std::string& sql, StatementCache* cache) const {
  if (cache != nullptr)
    if (std::optional<vantu::Statement> st = cache->take(sql)) co_return std::move(*st);
  co_return co_await conn_->prepare(sql);
}

vantu::Task<std::vector<vantu::Row>> ReadConnection::rows(std::string sql, vantu::Params params, size_t max_rows) const {
  const vantu::Connection& conn = *conn_;
  StatementCache* cache = cache_ != nullptr && StatementCache::cacheable(sql) ? cache_ : nullptr;
  if (cache == nullptr) {
    auto rows = co_await conn.query(sql, std::move(params));
    if (!rows) co_return std::unexpected(std::move(rows).error());
    co_return co_await read_pool_collect(*rows, max_rows);
  }
  auto st = co_await statement(sql, cache);
  if (!st) co_return std::unexpected(std::move(st).error());
  std::vector<vantu::Row> out;
  {
    auto rows = co_await st->query(std::move(params));
    if (!rows) co_return std::unexpected(std::move(rows).error());
    auto got = co_await read_pool_collect(*rows, max_rows);
    if (!got) co_return std::unexpected(std::move(got).error());
    out = std::move(*got);
  }
  cache->give_back(std::move(sql), std::move(*st));
  co_return out;
}

vantu::Task<HeldRow> ReadConnection::first_row_held(std::string sql, vantu::Params params) const {
  StatementCache* cache = cache_ != nullptr && StatementCache::cacheable(sql) ? cache_ : nullptr;
  auto st = co_await statement(sql, cache);
  if (!st) co_return std::unexpected(std::move(st).error());
  auto rows = co_await st->query(std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  auto row = co_await rows->next();
  // A failed statement is dropped, not kept: its run ended with the failure.
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return HeldRow(cache, std::move(sql), std::move(*st), std::move(*row));
}

HeldRow::~HeldRow() {
  if (!statement_) return;
  if (cache_ != nullptr) cache_->give_back(std::move(sql_), std::move(*statement_));
  else (void)statement_->reset();
}

ReadLease::~ReadLease() {
  if (!pool_) return;
  // Closing the connection ends a transaction left open; only a clean one is kept.
  if (!conn_.is_autocommit()) return;
  pool_->give_back(ReadPool::Idle{conn_, std::move(cache_)});
}

std::optional<ReadPool::Idle> ReadPool::take() {
  std::lock_guard g(mutex_);
  if (idle_.empty()) return std::nullopt;
  Idle idle = std::move(idle_.back());
  idle_.pop_back();
  return idle;
}

void ReadPool::give_back(Idle idle) {
  {
    std::lock_guard g(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(idle));
      return;
    }
  }
  // Past the bound the connection closes here, outside the lock.
}

size_t ReadPool::idle_count() const {
  std::lock_guard g(mutex_);
  return idle_.size();
}

}  // namespace veldorn::sessions
