// CSV export of a table page and of a query result: a header line of column names, then one line
// per row, fields separated by "," and lines by a line feed, no line feed after the last line.
//
// A field is quoted (inner double quotes doubled) when it holds a comma, a double quote, a carriage
// return or a line feed. A text (a text cell or a column name) that starts with "=", "+", "-", "@", a
// tab or a carriage return would be taken by a spreadsheet as a formula: it is written quoted with a
// single quote in front of it inside the quotes, so the spreadsheet shows it as text. Every other
// field, numbers such as -2 among them, follows the plain rule byte for byte. The proposed file name
// keeps only ASCII letters, digits, "-", "." and "_" of the table name.
// Pure functions and two reads; safe from any thread.
#pragma once

#include "app/browsing/sql_result.hpp"
#include "app/browsing/table_page.hpp"

namespace veldorn::browsing {

using database::table::ExportResult;
using database::table::ExportTableRequest;

std::string csv_escape(std::string_view text);
// A text field: csv_escape, or the quoted and single-quoted form of a text a spreadsheet would
// evaluate.
std::string csv_text_field(std::string_view text);
// The field of one cell: text cells through csv_text_field, every other value through csv_escape.
std::string csv_field(const TableValueDto& value);
std::string csv_value(const TableValueDto& value);
std::string table_page_to_csv(const TablePageResult& page);
std::string query_result_to_csv(const database::sql::SqlExecutionResult& result);
ExportResult query_export_result(const database::sql::SqlExecutionResult& result, uint64_t elapsed_ms);
// `name` with every character other than an ASCII letter, digit, "-", "." or "_" replaced by "_",
// no leading full stop, followed by ".csv"; "table.csv" when nothing is left.
std::string csv_file_name(std::string_view name);

BackendTask<ExportResult> export_table_page(const LocalFileAdapter& adapter, ExportTableRequest request);

}  // namespace veldorn::browsing
