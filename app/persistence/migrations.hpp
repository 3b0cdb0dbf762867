// The numbered migrations of app.db and the run that applies them: each migration text once, in
// order, together with its row in schema_migrations (version, name and the FNV-1a 64-bit checksum
// of the text). The migrations a run finds missing are applied in one write transaction (one
// commit, one sync); a file that has them all is only read.
//
// Invariants:
//   1. A released migration text never changes: a recorded checksum that differs from the
//      program's is an error naming the migration, and nothing is re-applied.
//   2. When a migration's text or bookkeeping row fails, every migration of that run's transaction
//      is rolled back; the ones committed by earlier runs stay, and none after it is attempted.
// The list is constant; a run uses one connection from one task.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/persistence/error.hpp"
#include "sdk/connection.hpp"

namespace veldorn::persistence {

struct Migration {
  int64_t version;
  std::string_view name;
  std::string_view sql;
};

std::span<const Migration> migrations();

// 16 lower-case hexadecimal digits of the FNV-1a 64-bit hash of the text's bytes.
std::string migration_checksum(std::string_view text);

using MigrationTask = asio::awaitable<std::expected<void, MigrationError>>;

// Applies every migration of `list` that is not recorded yet on `conn`.
MigrationTask apply_migrations(const vantu::Connection& conn, std::span<const Migration> list = migrations());

}  // namespace veldorn::persistence
