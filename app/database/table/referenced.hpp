// Referenced-row lookup and search requests and results (lookup_referenced_row,
// search_referenced_rows): following a foreign-key cell to its parent row, and finding candidate
// parent rows while a foreign-key cell is edited.
//
// Requests refuse keys they do not list. The lookup's array form holds all four values; the
// search's optional trailing values ("searchText", "currentValue", "limit") may be left out.
// A lookup result without a row has no "row_json" key at all.
// Plain values; safe to move between threads.
#pragma once

#include "app/database/table/page.hpp"

namespace veldorn::database::table {

enum class ReferencedRowLookupStatus { Loaded, Missing, Null, NonUnique };
inline constexpr std::array<std::string_view, 4> kReferencedRowLookupStatusNames{"loaded", "missing", "null",
                                                                                 "non-unique"};

struct ReferencedRowLookupRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  TableValueDto value;
};

struct ReferencedRowSearchRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  std::optional<std::string> search_text;
  std::optional<TableValueDto> current_value;
  std::optional<uint32_t> limit;
};

struct ReferencedRowLookupResult {
  TableRef table;
  std::string column;
  TableForeignKeyDto reference;
  ReferencedRowLookupStatus status = ReferencedRowLookupStatus::Missing;
  std::optional<Json> row_json;  // an object of column name to value
  Millis elapsed_ms = 0;
  Millis loaded_at_ms = 0;
};

struct ReferencedRowCandidateDto {
  std::string key;
  Json row_json;
};

struct ReferencedRowSearchResult {
  TableRef table;
  std::string column;
  TableForeignKeyDto reference;
  std::vector<ReferencedRowCandidateDto> candidates;
  Millis elapsed_ms = 0;
  Millis searched_at_ms = 0;
};

Read<ReferencedRowLookupRequest> read_referenced_row_lookup_request(const Json& value);
Read<ReferencedRowSearchRequest> read_referenced_row_search_request(const Json& value);

OrderedJson to_json(const ReferencedRowLookupResult& result);
OrderedJson to_json(const ReferencedRowSearchResult& result);

}  // namespace veldorn::database::table
