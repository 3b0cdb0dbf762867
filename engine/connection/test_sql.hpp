// Test helpers over a connection: a statement's rows as one text ("a,b;c,d;", NULL for null values,
// integers and texts as written), or its error; and a statement run for its outcome ("ok" or the
// error text). Pending I/O is driven on the connection's own back end.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/io/unix.hpp"

namespace vantu::core::test_sql {

// Steps `sql` to its end, each row's values formatted by `value` and joined with ',', rows ended by ';'.
template <class Format>
std::string collect_rows(const std::shared_ptr<Connection>& conn, std::string_view sql, const Format& value) {
  auto st = conn->prepare(sql);
  if (!st) return st.error().to_string();
  std::string out;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = st->step();
    if (!r) return out + "error: " + r.error().to_string();
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) return out;
    for (size_t i = 0; i < st->row_size(); ++i) out += (i ? "," : "") + value(st->row_value(i));
    out += ";";
  }
  return out + "no end";
}

inline std::string rows(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  return collect_rows(conn, sql, [](const ValueRef& v) {
    return v.is_null() ? std::string("NULL") : v.is_integer() ? std::to_string(v.as_integer()) : std::string(v.as_text());
  });
}

// The same with the value kinds kept apart: integers bare, reals as r:<17 digits>, text quoted,
// BLOBs as x'..'.
inline std::string typed_rows(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  return collect_rows(conn, sql, [](const ValueRef& v) {
    if (v.is_null()) return std::string("NULL");
    if (v.is_integer()) return std::to_string(v.as_integer());
    if (v.is_float()) return fmt::format("r:{:.17g}", v.as_float_raw());
    if (v.is_text()) return fmt::format("'{}'", v.as_text());
    std::string out = "x'";
    for (uint8_t b : v.as_blob()) out += fmt::format("{:02x}", b);
    return out + "'";
  });
}

inline std::string exec(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

// The database file at `path` (created when missing) on the POSIX back end, or null after a
// reported failure.
inline std::shared_ptr<Database> open_db(const std::string& path, const DatabaseOpts& opts = {}) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  EXPECT_TRUE(db) << db.error().to_string();
  return db ? *db : nullptr;
}

inline std::shared_ptr<Connection> connect(const std::shared_ptr<Database>& db) {
  if (!db) return nullptr;
  auto c = db->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? *c : nullptr;
}

inline std::shared_ptr<Connection> open_conn(const std::string& path) { return connect(open_db(path)); }

}  // namespace vantu::core::test_sql
