// Test helpers of the bytecode machine: running a built program to its end and showing values with
// their kind.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/vdbe/builder.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core::testing {

// "NULL", "int 5", "real 2.5", "text 'a'", "blob 0102".
inline std::string show(ValueRef v) {
  switch (v.value_type()) {
    case ValueType::Null: return "NULL";
    case ValueType::Integer: return fmt::format("int {}", v.as_integer());
    case ValueType::Float: return fmt::format("real {}", v.as_float_raw());
    case ValueType::Text: return fmt::format("text '{}'", v.as_text());
    case ValueType::Blob: {
      std::string s = "blob ";
      for (uint8_t b : v.as_blob()) s += fmt::format("{:02x}", b);
      return s;
    }
    case ValueType::Error: break;
  }
  return "?";
}
inline std::string show(const Value& v) { return show(v.as_ref()); }

struct RunResult {
  std::vector<std::vector<std::string>> rows;
  std::string error;  // the error's display text, empty when the run ended normally
  std::optional<NerthError> err;
};

// Steps the statement to its end; pending I/O is not expected here.
inline RunResult run_to_end(Statement& stmt) {
  RunResult out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = stmt.step();
    if (!r) {
      out.error = r.error().to_string();
      out.err = r.error();
      return out;
    }
    if (*r == StepResult::Done) return out;
    if (*r == StepResult::Row) {
      std::vector<std::string> row;
      for (size_t i = 0; i < stmt.row_size(); ++i) row.push_back(show(stmt.row_value(i)));
      out.rows.push_back(std::move(row));
    } else {
      out.error = "unexpected step result";
      return out;
    }
  }
  out.error = "program did not end";
  return out;
}

inline RunResult run_program(Program program, QueryMode mode = QueryMode::Normal) {
  Statement stmt(std::move(program), nullptr, mode);
  return run_to_end(stmt);
}

inline std::shared_ptr<ConnectionCounters> new_connection() { return std::make_shared<ConnectionCounters>(); }

}  // namespace vantu::core::testing
