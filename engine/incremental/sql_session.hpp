// The SQL the incremental views run themselves: expressions that are not trivial run as prepared
// `SELECT <expr>` statements on a private in-memory database, and population reads the base tables
// through nested statements of the user's connection. The views only see these two interfaces;
// the connection library implements them (engine/connection/incremental_session.cpp) and installs
// the factory of private sessions, so this library never links the connection library.
//
// Invariants:
//   1. A statement belongs to the session that prepared it and is used by one thread at a time.
//   2. After `step` answered IO, `pending_io` holds what to wait for; the caller steps again after
//      the I/O (a private session drives its own back end with `run_io`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {
enum class StepResult : uint8_t;  // engine/vdbe/program.hpp
}

namespace vantu::core::incremental {

class SqlStatement {
 public:
  virtual ~SqlStatement() = default;
  virtual Result<void> reset() = 0;
  // Parameters count from 1.
  virtual Result<void> bind(size_t index, const Value& value) = 0;
  virtual Result<StepResult> step() = 0;
  virtual IOCompletions pending_io() = 0;
  // The current row after a step that answered Row.
  virtual Value column(size_t i) const = 0;
  virtual std::vector<Value> row_values() const = 0;
};

class SqlSession {
 public:
  virtual ~SqlSession() = default;
  virtual Result<std::unique_ptr<SqlStatement>> prepare(std::string_view sql) = 0;
  // Runs the session's I/O back end once (a statement answered IO).
  virtual void run_io() = 0;
};

using PrivateSessionFactory = std::function<Result<std::shared_ptr<SqlSession>>()>;

// Installed once by the connection library; later installs replace it.
void set_private_session_factory(PrivateSessionFactory factory);
// A session on a new private in-memory database ("no SQL engine available" when nothing is installed).
Result<std::shared_ptr<SqlSession>> open_private_session();

}  // namespace vantu::core::incremental
