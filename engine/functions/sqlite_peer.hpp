// Test helper: libsqlite3 as a black-box peer that evaluates "SELECT fn(?1, ?2, ...)" with bound
// values, and the comparison of its outcome with ours. Test binaries only.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/types/value.hpp"

namespace vantu::core::functions::testing {

struct Outcome {
  bool error = false;
  Value v;
};

inline bool same(const Outcome& a, const Outcome& b) {
  if (a.error || b.error) return a.error == b.error;
  if (a.v.value_type() != b.v.value_type()) return false;
  switch (a.v.value_type()) {
    case ValueType::Null: return true;
    case ValueType::Integer: return a.v.as_integer() == b.v.as_integer();
    case ValueType::Float: return a.v.as_float_raw() == b.v.as_float_raw();
    default: return std::ranges::equal(a.v.as_bytes(), b.v.as_bytes());
  }
}

inline std::string literal(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: return "NULL";
    case ValueType::Integer: return std::to_string(v.as_integer());
    case ValueType::Float: return fmt::format("{:.17g}", v.as_float_raw());
    case ValueType::Text: return fmt::format("'{}'", v.as_text());
    default: {
      std::string s = "x'";
      for (uint8_t b : v.as_blob()) s += fmt::format("{:02X}", b);
      return s + "'";
    }
  }
}

inline std::string render(const Outcome& o) { return o.error ? "error" : literal(o.v); }

class Peer {
 public:
  Peer() { sqlite3_open(":memory:", &db_); }
  ~Peer() { sqlite3_close(db_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Outcome eval(const std::string& fn, const std::vector<Value>& args) {
    std::string sql = "SELECT " + fn + "(";
    for (size_t i = 0; i < args.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 1);
    sql += ")";
    sqlite3_stmt* st = nullptr;
    Outcome out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.error = true;
      return out;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int k = static_cast<int>(i + 1);
      const Value& a = args[i];
      switch (a.value_type()) {
        case ValueType::Null: sqlite3_bind_null(st, k); break;
        case ValueType::Integer: sqlite3_bind_int64(st, k, a.as_integer()); break;
        case ValueType::Float: sqlite3_bind_double(st, k, a.as_float_raw()); break;
        case ValueType::Text:
          sqlite3_bind_text(st, k, a.as_text().empty() ? "" : a.as_text().data(), static_cast<int>(a.as_text().size()), SQLITE_TRANSIENT);
          break;
        default:
          sqlite3_bind_blob(st, k, a.as_blob().empty() ? "" : static_cast<const void*>(a.as_blob().data()), static_cast<int>(a.as_blob().size()), SQLITE_TRANSIENT);
      }
    }
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER: out.v = Value::integer(sqlite3_column_int64(st, 0)); break;
        case SQLITE_FLOAT: out.v = Value::from_f64(sqlite3_column_double(st, 0)); break;
        case SQLITE_TEXT:
          out.v = Value::from_text({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                    static_cast<size_t>(sqlite3_column_bytes(st, 0))});
          break;
        default: {
          const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
          out.v = Value::from_blob({p, static_cast<size_t>(sqlite3_column_bytes(st, 0))});
        }
      }
    } else if (rc != SQLITE_DONE) {
      out.error = true;
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Checks a differential run whose outcomes are filled in: every call where ours and SQLite's differ
// must be explained by an entry of `deliberate` (the first whose `applies` accepts it), and every entry
// must explain at least one call. `name` gives the function name a call is reported under.
template <typename Call, typename DeliberateList, typename Name>
void expect_differences_explained(const std::vector<Call>& calls, const DeliberateList& deliberate, Name name) {
  std::vector<int> used(deliberate.size());
  std::vector<std::string> unexplained;
  for (const Call& c : calls) {
    if (same(c.ours, c.sqlite)) continue;
    bool explained = false;
    for (size_t i = 0; i < deliberate.size(); ++i)
      if (deliberate[i].applies(c)) {
        ++used[i];
        explained = true;
        break;
      }
    if (!explained) {
      std::string args;
      for (const Value& a : c.args) args += (args.empty() ? "" : ", ") + literal(a);
      unexplained.push_back(std::string(name(c)) + "(" + args + "): ours " + render(c.ours) + ", sqlite " +
                            render(c.sqlite));
    }
  }
  for (const std::string& u : unexplained) ADD_FAILURE() << u;
  for (size_t i = 0; i < deliberate.size(); ++i)
    EXPECT_GT(used[i], 0) << "deliberate difference explains nothing: " << deliberate[i].reason;
}

}  // namespace vantu::core::functions::testing
