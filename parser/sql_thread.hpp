// SqlThread: a thread whose stack holds the deepest statement the parser's limits allow, for every
// thread that parses or compiles SQL (statement preparation, schema loading, the embedding
// interface's worker pools).
//
// Parsing and compiling recurse over the statement: each nesting level of a query inside an
// expression or a FROM clause, and each level of expression nesting, takes stack. The limits
// (expression depth 100, statement nesting 100, field lists 32) bound the depth, not the bytes, and
// a small thread stack (1 MB is common for pool threads) does not hold the deepest statements.
// SQL_STACK_SIZE covers the parser's deepest allowed statement many times over, leaving room for
// the compiler's recursion over the same tree.
//
// Invariants:
//   1. The function runs exactly once, on a thread with a stack of at least SQL_STACK_SIZE bytes.
//   2. A started thread is joined before the SqlThread is destroyed.
// An SqlThread is owned by the code that starts it; join and the destructor are called from one
// thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vantu::parser {

// The stack size of a thread that parses or compiles SQL.
inline constexpr size_t SQL_STACK_SIZE = size_t{16} << 20;

class SqlThread {
 public:
  // Starts `fn` on a new thread with a stack of SQL_STACK_SIZE bytes; the text of the system's
  // error when the thread cannot be created.
  static std::expected<SqlThread, std::string> start(std::move_only_function<void()> fn);

  SqlThread(SqlThread&& other) noexcept;
  SqlThread& operator=(SqlThread&&) = delete;
  SqlThread(const SqlThread&) = delete;
  ~SqlThread();

  // Waits for the function to return.
  void join();

 private:
  SqlThread() = default;
  pthread_t thread_{};
  bool joinable_ = false;
};

// Runs `fn` on an SqlThread and waits for it; the error text when no thread could be started.
std::expected<void, std::string> run_on_sql_stack(std::move_only_function<void()> fn);

}  // namespace vantu::parser
