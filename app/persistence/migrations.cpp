// The migration run (see migrations.hpp).
#include "app/persistence/migrations.hpp"

#include <fmt/format.h>

namespace veldorn::persistence {

MigrationError MigrationError::checksum_mismatch(int64_t version, std::string name, std::string expected,
                                                 std::string actual) {
  MigrationError e{Kind::ChecksumMismatch,
                   fmt::format("migration {} ({}) checksum mismatch: expected {}, got {}", version, name, expected, actual),
                   version, std::move(name), std::move(expected), std::move(actual)};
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
std::unexpected<MigrationError> failed(const vantu::Error& e) { return std::unexpected(MigrationError::database(e.to_string())); }
}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, MigrationError>> applied_checksum(const vantu::Connection& conn,
                                                                                           int64_t version) {
  auto rows = co_await conn.query("SELECT checksum FROM schema_migrations WHERE version = ?1", std::tuple(version));
  if (!rows) co_return failed(rows.error());
  auto row = co_await rows->next();
  if (!row) co_return failed(row.error());
  if (!*row) co_return std::optional<std::string>();
  auto text = (*row)->get<std::string>(0);
  if (!text) co_return failed(text.error());
  co_return std::optional<std::string>(std::move(*text));
}

MigrationTask apply_migration(const vantu::Connection& conn, const Migration& m) {
  const std::string checksum = migration_checksum(m.sql);
  // The bookkeeping table must exist before it is read; its text is safe to run again.
  if (m.version == 1)
    if (auto r = co_await conn.execute_batch(m.sql); !r) co_return failed(r.error());
  auto recorded = co_await applied_checksum(conn, m.version);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  if (*recorded) {
    if (**recorded == checksum) co_return std::expected<void, MigrationError>();
    co_return std::unexpected(MigrationError::checksum_mismatch(m.version, std::string(m.name), **recorded, checksum));
  }
  if (auto r = co_await conn.execute("BEGIN IMMEDIATE"); !r) co_return failed(r.error());
  std::optional<vantu::Error> error;
  if (auto r = co_await conn.execute_batch(m.sql); !r) error = r.error();
  if (!error) {
    auto r = co_await conn.execute("INSERT INTO schema_migrations (version, name, checksum) VALUES (?1, ?2, ?3)",
                                   std::tuple(m.version, std::string(m.name), checksum));
    if (!r) error = r.error();
  }
  if (!error)
    if (auto r = co_await conn.execute("COMMIT"); !r) error = r.error();
  if (error) {
    (void)co_await conn.execute("ROLLBACK");
    co_return failed(*error);
  }
  co_return std::expected<void, MigrationError>();
}

MigrationTask apply_migrations(const vantu::Connection& conn, std::span<const Migration> list) {
  for (const Migration& m : list)
    if (auto r = co_await apply_migration(conn, m); !r) co_return r;
  co_return std::expected<void, MigrationError>();
}

}  // namespace veldorn::persistence
