// Measuring one health snapshot of a database file: two file sizes from the file system and four
// PRAGMA values over a connection of its own, with the two derived byte counts.
//
// Invariants:
//   1. Collection never stops at one bad value: each value that cannot be obtained gets a state and,
//      where worth reporting, a partial error appended in the order the problems were met.
//   2. Counts above 2^53 - 1 are reported as overflow, never clamped.
//   3. Only reading statements run ("PRAGMA page_count", "page_size", "freelist_count" and the
//      journal mode read without an argument); nothing is written to the database.
// Plain functions; the connection is used by one call at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/health/clock.hpp"
#include "app/health/wire.hpp"
#include "sdk/connection.hpp"

namespace veldorn::health {

// `n` as an available value, or overflow with {field, "numeric-overflow"} appended.
HealthNumericValue checked_snapshot_integer(const std::string& field, uint64_t n, std::vector<HealthPartialError>& errors);

// The size of one file; not found gives absent (when allowed) or missing.
HealthNumericValue health_file_size(const std::string& path, const std::string& field, bool absent_when_not_found,
                                    std::vector<HealthPartialError>& errors);

// a * b with the rules of the derived counts.
HealthNumericValue checked_health_product(const std::string& field, const HealthNumericValue& a,
                                          const HealthNumericValue& b, std::vector<HealthPartialError>& errors);

// One single-column, single-row PRAGMA; the value, or the reason code.
// `sql` and `column` must outlive the call (the callers pass literals).
asio::awaitable<std::expected<uint64_t, std::string>> query_single_nonnegative_integer_pragma(
    const vantu::Connection& conn, std::string_view sql, std::string_view column);
asio::awaitable<std::expected<std::string, std::string>> query_single_text_pragma(const vantu::Connection& conn,
                                                                                 std::string_view sql,
                                                                                 std::string_view column);

struct SnapshotSource {
  std::string path;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
};

// The collection; `conn` is the connection opened for it, or none when it could not be opened.
asio::awaitable<DatabaseHealthSnapshot> collect_health_snapshot(SnapshotSource source, std::string session_id,
                                                                std::optional<vantu::Connection> conn,
                                                                std::shared_ptr<HealthClock> clock);

}  // namespace veldorn::health
