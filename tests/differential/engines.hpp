// Two SQL engines behind one small interface for the test runners: ours, driven through the
// embedding interface as a client drives it, and libsqlite3 as the black-box peer. Each runs one
// statement at a time and hands back its rows as plain cells, its error text, and its change count.
//
// A runner opens one fresh in-memory database per script; the engines keep no state between
// databases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::testbench {

struct Cell {
  enum class Kind : uint8_t { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double r = 0;
  std::string s;  // text, or the bytes of a blob

  bool operator==(const Cell&) const = default;
};

struct Outcome {
  std::optional<std::string> error;  // set when preparing or stepping failed
  size_t columns = 0;
  std::vector<std::optional<std::string>> decl_types;  // each result column's declared type
  std::vector<std::vector<Cell>> rows;
  int64_t changes = 0;  // rows changed by this statement, when it was an INSERT, UPDATE or DELETE
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs one statement to its end.
  virtual Outcome run(std::string_view sql) = 0;
  virtual const char* name() const = 0;
};

// Our engine over a fresh ":memory:" database; an error opening it is fatal to the runner.
// `features` is the embedding interface's comma-separated list of experimental features.
std::unique_ptr<Engine> open_ours();
std::unique_ptr<Engine> open_ours(std::string_view features);
std::unique_ptr<Engine> open_sqlite();
// The same over the database file at `path` (created when missing).
std::unique_ptr<Engine> open_ours_at(std::string_view path, std::string_view features);
std::unique_ptr<Engine> open_sqlite_at(const std::string& path);

// The statements of a script, split where libsqlite3 sees a complete statement; each with the line
// it starts on.
struct ScriptStatement {
  std::string sql;
  int line = 0;
};
std::vector<ScriptStatement> split_statements(std::string_view script);

// "NULL", the integer, the real as %.15g, 'text', x'blob': for messages.
std::string describe(const Cell& c);

// libsqlite3's answers to `queries` over the database file at `path`, the file closed again after
// (the engine holds a file while it has it open, so the peer answers first).
std::vector<Outcome> sqlite_answers_at(const std::string& path, std::span<const char* const> queries);

// The rows as "a,b;c,d;" (cells as `describe` gives them), or "error" when the statement failed.
std::string rows_text(const Outcome& o);

// Every cell followed by ";" (as `describe` gives it), row after row, or "error: " and the message.
std::string cells_text(const Outcome& o);

}  // namespace vantu::testbench
