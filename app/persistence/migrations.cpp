// The migration run (see migrations.hpp).
#include "app/persistence/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

namespace veldorn::persistence {

MigrationError MigrationError::checksum_mismatch(int64_t version, std::string name, std::string expected,
                                                 std::string actual) {
  MigrationError e{Kind::ChecksumMismatch,
                   fmt::format("migration {} ({}) checksum mismatch: expected {}, got {}", version, name, expected, actual),
                   version, std::move(name), std::move(expected), std::move(actual), false};
  return e;
}

std::string migration_checksum(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", hash);
}

namespace {
std::unexpected<MigrationError> failed(const vantu::Error& e) {
  const bool busy = e.kind() == vantu::Error::Kind::Busy || e.kind() == vantu::Error::Kind::BusySnapshot;
  return std::unexpected(MigrationError::database(e.to_string(), busy));
}
}  // namespace

namespace {

// The migrations of a list still to apply, in list order, up to the first one whose recorded
// checksum differs from the program's (that difference, when there is one).
struct MigrationScan {
  std::vector<const Migration*> pending;
  std::optional<MigrationError> mismatch;
};

// Compares the list with schema_migrations in one read; rows of versions the list does not hold
// are never looked at.
asio::awaitable<std::expected<MigrationScan, MigrationError>> migrations_scan(const vantu::Connection& conn,
                                                                              std::span<const Migration> list) {
  auto rows = co_await conn.query("SELECT version, checksum FROM schema_migrations");
  if (!rows) co_return failed(rows.error());
  std::map<int64_t, std::string> recorded;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return failed(row.error());
    if (!*row) break;
    auto version = (*row)->get<int64_t>(0);
    if (!version) co_return failed(version.error());
    if (std::ranges::none_of(list, [&](const Migration& m) { return m.version == *version; })) continue;
    auto checksum = (*row)->get<std::string>(1);
    if (!checksum) co_return failed(checksum.error());
    recorded.emplace(*version, std::move(*checksum));
  }
  MigrationScan scan;
  for (const Migration& m : list) {
    auto it = recorded.find(m.version);
    if (it == recorded.end()) {
      scan.pending.push_back(&m);
      continue;
    }
    const std::string checksum = migration_checksum(m.sql);
    if (it->second == checksum) continue;
    scan.mismatch = MigrationError::checksum_mismatch(m.version, std::string(m.name), it->second, checksum);
    break;
  }
  co_return scan;
}

// Applies the migrations the scan inside the write transaction still finds pending, each text with
// its bookkeeping row, and commits them together; any failure rolls all of them back.
MigrationTask migrations_apply_pending(const vantu::Connection& conn, std::span<const Migration> list) {
  if (auto r = co_await conn.execute("BEGIN IMMEDIATE"); !r) co_return failed(r.error());
  std::optional<vantu::Error> error;
  std::optional<MigrationError> refused;
  // Read again under the write lock: another process may have applied some meanwhile.
  auto scan = co_await migrations_scan(conn, list);
  if (!scan) refused = std::move(scan).error();
  for (size_t i = 0; scan && !error && i < scan->pending.size(); ++i) {
    const Migration& m = *scan->pending[i];
    if (auto r = co_await conn.execute_batch(m.sql); !r) {
      error = r.error();
      break;
    }
    auto r = co_await conn.execute("INSERT INTO schema_migrations (version, name, checksum) VALUES (?1, ?2, ?3)",
                                   std::tuple(m.version, std::string(m.name), migration_checksum(m.sql)));
    if (!r) error = r.error();
  }
  if (!error && !refused)
    if (auto r = co_await conn.execute("COMMIT"); !r) error = r.error();
  if (error || refused) {
    (void)co_await conn.execute("ROLLBACK");
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return failed(*error);
  }
  if (scan->mismatch) co_return std::unexpected(std::move(*scan->mismatch));
  co_return std::expected<void, MigrationError>();
}

}  // namespace

MigrationTask apply_migrations(const vantu::Connection& conn, std::span<const Migration> list) {
  // The bookkeeping table must exist before it is read; its text is safe to run again, and it runs
  // outside any transaction (it switches foreign keys on for this connection).
  for (const Migration& m : list)
    if (m.version == 1)
      if (auto r = co_await conn.execute_batch(m.sql); !r) co_return failed(r.error());
  // An up-to-date file is only read: no write transaction, nothing synced.
  auto scan = co_await migrations_scan(conn, list);
  if (!scan) co_return std::unexpected(std::move(scan).error());
  if (scan->pending.empty()) {
    if (scan->mismatch) co_return std::unexpected(std::move(*scan->mismatch));
    co_return std::expected<void, MigrationError>();
  }
  co_return co_await migrations_apply_pending(conn, list);
}

}  // namespace veldorn::persistence
