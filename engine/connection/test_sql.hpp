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

namespace vantu::core::test_sql {

inline std::string rows(const std::shared_ptr<Connection>& conn, std::string_view sql) {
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
    for (size_t i = 0; i < st->row_size(); ++i) {
      const ValueRef v = st->row_value(i);
      out += (i ? "," : "") + (v.is_null()      ? std::string("NULL")
                               : v.is_integer() ? std::to_string(v.as_integer())
                                                : std::string(v.as_text()));
    }
    out += ";";
  }
  return out + "no end";
}

// The same with the value kinds kept apart: integers bare, reals as r:<17 digits>, text quoted,
// BLOBs as x'..'.
inline std::string typed_rows(const std::shared_ptr<Connection>& conn, std::string_view sql) {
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
    for (size_t i = 0; i < st->row_size(); ++i) {
      const ValueRef v = st->row_value(i);
      if (i) out += ",";
      if (v.is_null()) out += "NULL";
      else if (v.is_integer()) out += std::to_string(v.as_integer());
      else if (v.is_float()) out += fmt::format("r:{:.17g}", v.as_float_raw());
      else if (v.is_text()) out += fmt::format("'{}'", v.as_text());
      else {
        out += "x'";
        for (uint8_t b : v.as_blob()) out += fmt::format("{:02x}", b);
        out += "'";
      }
    }
    out += ";";
  }
  return out + "no end";
}

inline std::string exec(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

}  // namespace vantu::core::test_sql
