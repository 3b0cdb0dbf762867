// Schema-row loading: the resumable driver that feeds every row of a "SELECT * FROM sqlite_schema"
// statement to the catalog's row handler, then attaches the indexes and builds the views once the
// last row is in (so an index row that comes before its table's row is still attached).
//
//   new(statement) --parse_schema_rows--> (pending I/O)* --> done: the statement is dropped
// Calling again after done is a caller error (fatal). After an error the caller drops the state;
// nothing of a half-read schema is kept here (the schema being built is the caller's).
// The state and the schema belong to the caller's thread.
#pragma once

#include <functional>
#include <optional>

#include "engine/error.hpp"
#include "engine/schema/schema.hpp"
#include "engine/types/io_result.hpp"
#include "engine/vdbe/statement.hpp"

namespace vantu::core {

using ResolveDatabase = std::function<std::optional<size_t>(std::string_view)>;

struct ParseSchemaRowsState {
  std::optional<Statement> statement;
  schema::MakeFromBtreeAccumulators accumulators;

  explicit ParseSchemaRowsState(Statement stmt) : statement(std::move(stmt)) {
    accumulators.unparsed_indexes.reserve(10);
  }
};

// Applies one sqlite_schema row, its columns (type, name, tbl_name, rootpage, sql) given by
// `column`, to `schema`: type, name and tbl_name must be text ("Expected text value"), rootpage an
// integer ("Expected integer value"); sql is taken when it is text.
Result<void> apply_schema_row(schema::Schema& schema, schema::MakeFromBtreeAccumulators& acc,
                              const std::function<ValueRef(size_t)>& column, const ResolveDatabase& resolve_db);

// Steps the statement without blocking; each row (type, name, tbl_name, rootpage, sql) goes to
// Schema::handle_schema_row. type, name and tbl_name must be text ("Expected text value"), rootpage
// an integer ("Expected integer value"); sql is taken when it is text.
Result<IOResult<void>> parse_schema_rows(ParseSchemaRowsState& state, schema::Schema& schema,
                                         const ResolveDatabase& resolve_db);

// The program of "SELECT * FROM sqlite_schema" on the main database, built directly.
Program schema_rows_program(std::shared_ptr<ConnectionCounters> counters);
// A program, built directly, that returns the first `columns` columns of every row of the main
// database's table at `root` (a negative root names an MVCC table), in rowid order; `text` is its
// program text.
Program table_rows_program(std::shared_ptr<ConnectionCounters> counters, int64_t root, uint32_t columns,
                           std::string text);

}  // namespace vantu::core
