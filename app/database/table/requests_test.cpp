// Tests: the request records of table work (page, count, export, BLOB, referenced rows, edits, SQL),
// each read from valid input, with each required key missing, wrong types, extra keys and boundary
// integers.
#include <gtest/gtest.h>

#include "app/database/sql/request.hpp"
#include "app/database/table/blob.hpp"
#include "app/database/table/edit.hpp"
#include "app/database/table/referenced.hpp"
#include "app/wire/test_support.hpp"

namespace veldorn::database::table {
namespace {

using wire::testing::outcome;
using wire::testing::ReadCase;

constexpr const char* kT = R"({"name":"t"})";

std::string sub(std::string text) {
  // Writes the common table reference for each @T.
  for (size_t at; (at = text.find("@T")) != std::string::npos;) text.replace(at, 2, kT);
  return text;
}

void check(auto read, std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(read, sub(c.json)), c.expected) << c.json;
}

TEST(PageRequests, PageRequestReadsWithDefaultsAndIgnoresUnknownKeys) {
  ReadCase cases[] = {
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":600,"future":true})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"filter":null,"sort":[],"visibleColumns":null})", "ok"},
      {R"({"table":@T,"page":1,"pageSize":50})", "missing field `sessionId`"},
      {R"({"sessionId":"s","page":1,"pageSize":50})", "missing field `table`"},
      {R"({"sessionId":"s","table":@T,"pageSize":50})", "missing field `page`"},
      {R"({"sessionId":"s","table":@T,"page":1})", "missing field `pageSize`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"sort":null})", "invalid type: null, expected a sequence"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"sessionId":"s","table":@T,"page":4294967296,"pageSize":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"sessionId":"s","table":@T,"page":4294967295,"pageSize":1})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1.5,"pageSize":1})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"sessionId":"s","table":@T,"page":1e300,"pageSize":1})", "invalid type: floating point `1e+300`, expected u32"},
      {R"({"sessionId":7,"table":@T,"page":1,"pageSize":1})", "invalid type: integer `7`, expected a string"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"visibleColumns":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"filter":{"column":"a","operator":"is-null"}})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"filter":{"column":"a","operator":"eq","value":null}})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"filter":{"column":"a","operator":"like"}})",
       "unknown variant `like`, expected one of `eq`, `not-eq`, `gt`, `gte`, `lt`, `lte`, `contains`, `starts-with`, "
       "`ends-with`, `is-null`, `is-not-null`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"filter":{"column":"a","operator":"eq","x":1}})",
       "unknown field `x`, expected one of `column`, `operator`, `value`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"filter":{"operator":"eq"}})", "missing field `column`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"sort":[{"column":"a"}]})", "missing field `direction`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"sort":[{"column":"a","direction":"up"}]})",
       "unknown variant `up`, expected `asc` or `desc`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"sort":[{"column":"a","direction":{"desc":null},"n":1}]})",
       "unknown field `n`, expected `column` or `direction`"},
      {R"(["s",@T,null,[],1,50,null])", "ok"},
      {R"(["s",@T,["a","is-null",null],[["a","desc"]],1,50,["a"]])", "ok"},
      {R"(["s",@T,null,[],1,50])", "invalid length 6, expected struct TablePageRequest with 7 elements"},
      {R"(["s",@T,null,[],1,50,null,0])", "invalid length 8, expected fewer elements in array"},
      {R"("s")", "invalid type: string, expected struct TablePageRequest"},
  };
  check(read_table_page_request, cases);
  auto r = *read_table_page_request(Json::parse(sub(R"(["s",@T,["a","is-null",null],[["a","desc"]],2,50,["a"]])")));
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.filter->op, TableFilterOperator::IsNull);
  EXPECT_FALSE(r.filter->value.has_value());
  EXPECT_EQ(r.sort.at(0).direction, SortDirection::Desc);
  EXPECT_EQ(r.page, 2u);
  EXPECT_EQ(r.visible_columns, std::vector<std::string>{"a"});
  auto bare = *read_table_page_request(Json::parse(sub(R"({"sessionId":"s","table":@T,"page":1,"pageSize":50})")));
  EXPECT_FALSE(bare.filter || bare.visible_columns || !bare.sort.empty());
  auto eq_null = *read_table_page_request(Json::parse(
      sub(R"({"sessionId":"s","table":@T,"page":1,"pageSize":1,"filter":{"column":"a","operator":"eq","value":{"type":"null"}}})")));
  EXPECT_TRUE(eq_null.filter->value.has_value());
}

TEST(PageRequests, CountAndExportRequestsRefuseUnknownKeys) {
  ReadCase count[] = {
      {R"({"sessionId":"s","table":@T})", "ok"},
      {R"({"sessionId":"s","table":@T,"filter":null})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1})", "unknown field `page`, expected one of `sessionId`, `table`, `filter`"},
      {R"({"sessionId":"s"})", "missing field `table`"},
      {R"({"table":@T})", "missing field `sessionId`"},
      {R"(["s",@T,null])", "ok"},
      {R"(["s",@T])", "invalid length 2, expected struct TableCountRequest with 3 elements"},
  };
  check(read_table_count_request, count);
  ReadCase exports[] = {
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"format":"csv"})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"format":{"csv":null}})", "ok"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"format":"xlsx"})", "unknown variant `xlsx`, expected `csv`"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"format":null})",
       "invalid type: null, expected string or map"},
      {R"({"sessionId":"s","table":@T,"page":1,"pageSize":50,"extra":1})",
       "unknown field `extra`, expected one of `sessionId`, `table`, `filter`, `sort`, `page`, `pageSize`, "
       "`visibleColumns`, `format`"},
      {R"({"sessionId":"s","table":@T,"page":1})", "missing field `pageSize`"},
      {R"(["s",@T,null,[],1,50,null,"csv"])", "invalid type: sequence, expected struct ExportTableRequest"},
  };
  check(read_export_table_request, exports);
  auto e = *read_export_table_request(Json::parse(sub(R"({"sessionId":"s","table":@T,"page":3,"pageSize":9})")));
  EXPECT_EQ(e.format, ExportFormat::Csv);
  EXPECT_EQ(e.page.page, 3u);
  EXPECT_EQ(e.page.page_size, 9u);
}

TEST(BlobRequests, FiveKeysOnlyAndAnOptionalFifth) {
  constexpr const char* kPreviewKeys =
      "expected one of `sessionId`, `table`, `column`, `rowIdentity`, `maxBytes`";
  ReadCase preview[] = {
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1}})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":null})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":4294967295})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":"9"})",
       "invalid type: string, expected u32"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"destinationPath":"/x"})",
       nullptr},
      {R"({"table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1}})", "missing field `sessionId`"},
      {R"({"sessionId":"s","column":"c","rowIdentity":{"type":"row-id","value":1}})", "missing field `table`"},
      {R"({"sessionId":"s","table":@T,"rowIdentity":{"type":"row-id","value":1}})", "missing field `column`"},
      {R"({"sessionId":"s","table":@T,"column":"c"})", "missing field `rowIdentity`"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":"1"}})",
       "invalid type: string, expected i64"},
      {R"(["s",@T,"c",["row-id",1]])", "ok"},
      {R"(["s",@T,"c",["row-id",1],16])", "ok"},
      {R"(["s",@T,"c"])", "invalid length 3, expected struct BlobPreviewRequest with 5 elements"},
      {R"(["s",@T,"c",["row-id",1],16,0])", "invalid length 6, expected fewer elements in array"},
  };
  for (const ReadCase& c : preview) {
    std::string expected = c.expected ? c.expected : std::string("unknown field `destinationPath`, ") + kPreviewKeys;
    EXPECT_EQ(outcome(read_blob_preview_request, sub(c.json)), expected) << c.json;
  }
  ReadCase download[] = {
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1}})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"destinationPath":null})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"destinationPath":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":{"type":"row-id","value":1},"maxBytes":5})",
       "unknown field `maxBytes`, expected one of `sessionId`, `table`, `column`, `rowIdentity`, `destinationPath`"},
  };
  check(read_blob_download_request, download);

  struct Limit {
    std::optional<uint32_t> asked;
    uint32_t limit;
  } limits[] = {{std::nullopt, 1048576}, {0, 1}, {1, 1}, {1048576, 1048576}, {5000000, 1048576}};
  for (const Limit& l : limits) {
    BlobPreviewRequest r;
    r.max_bytes = l.asked;
    EXPECT_EQ(blob_preview_limit(r), l.limit);
  }
}

TEST(ReferencedRequests, LookupNeedsAllFourSearchDefaultsTheRest) {
  ReadCase lookup[] = {
      {R"({"sessionId":"s","table":@T,"column":"c","value":{"type":"integer","value":1}})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c"})", "missing field `value`"},
      {R"({"sessionId":"s","table":@T,"value":{"type":"null"}})", "missing field `column`"},
      {R"({"sessionID":"s","table":@T,"column":"c","value":{"type":"null"}})",
       "unknown field `sessionID`, expected one of `sessionId`, `table`, `column`, `value`"},
      {R"(["s",@T,"c",["null",null]])", "ok"},
      {R"(["s",@T,"c"])", "invalid length 3, expected struct ReferencedRowLookupRequest with 4 elements"},
  };
  check(read_referenced_row_lookup_request, lookup);
  ReadCase search[] = {
      {R"({"sessionId":"s","table":@T,"column":"c"})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","searchText":null,"currentValue":null,"limit":null})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"sessionId":"s","table":@T,"column":"c","searchText":1})", "invalid type: integer `1`, expected a string"},
      {R"({"sessionId":"s","table":@T,"column":"c","currentValue":{"type":"x"}})",
       "unknown variant `x`, expected one of `null`, `integer`, `real`, `text`, `blob`, `blob-preview`, `boolean`, "
       "`array`, `struct`, `union`, `structured-error`"},
      {R"({"sessionId":"s","table":@T})", "missing field `column`"},
      {R"({"sessionId":"s","table":@T,"column":"c","max":1})",
       "unknown field `max`, expected one of `sessionId`, `table`, `column`, `searchText`, `currentValue`, `limit`"},
      {R"(["s",@T,"c"])", "ok"},
      {R"(["s",@T,"c","abc",null,10])", "ok"},
      {R"(["s",@T])", "invalid length 2, expected struct ReferencedRowSearchRequest with 6 elements"},
      {R"(["s",@T,"c","abc",null,10,1])", "invalid length 7, expected fewer elements in array"},
  };
  check(read_referenced_row_search_request, search);
  auto s = *read_referenced_row_search_request(Json::parse(sub(R"(["s",@T,"c","abc"])")));
  EXPECT_EQ(s.search_text, "abc");
  EXPECT_FALSE(s.limit.has_value());
}

TEST(EditRequests, RequestsRefuseUnknownKeysAndReadOptionalsAsNull) {
  ReadCase update[] = {
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":["row-id",1],"newValue":["integer",2]})", "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":["row-id",1],"newValue":["integer",2],"expectedOldValue":null})",
       "ok"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":["row-id",1],"newValue":["integer",2],"note":1})",
       "unknown field `note`, expected one of `sessionId`, `table`, `column`, `rowIdentity`, `newValue`, "
       "`expectedOldValue`"},
      {R"({"sessionId":"s","table":@T,"column":"c","rowIdentity":["row-id",1]})", "missing field `newValue`"},
      {R"({"sessionId":"s","table":@T,"column":"c","newValue":["integer",2]})", "missing field `rowIdentity`"},
      {R"(["s",@T,"c",["row-id",1],["integer",2],null])", "ok"},
      {R"(["s",@T,"c",["row-id",1],["integer",2]])", "invalid length 5, expected struct UpdateCellRequest with 6 elements"},
  };
  check(read_update_cell_request, update);

  ReadCase apply[] = {
      {R"({"sessionId":"s","table":@T,"updates":[]})", "ok"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":{"type":"literal-value","value":["text","x"]}}]})",
       "ok"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1]}]})",
       "missing field `newValue`"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":{"type":"file-token"}}]})",
       "missing field `value`"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":{"value":1}}]})",
       "missing field `type`"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":{"type":"typed-value","value":["null",null],"note":1}}]})",
       "invalid value: field `note`, expected `type` or `value`"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":["file-token",{"token":"k","displayName":"a.png"}]}]})",
       "unknown field `displayName`, expected one of `token`, `display_name`, `format_id`, `media_kind`, `mime_type`, "
       "`byte_length`, `expires_at_ms`"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":["file-token",["k","a.png","png","image","image/png",10,18446744073709551616]]}]})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":["file-token",["k","a.png","bmp","image","image/png",10,1]]}]})",
       "unknown variant `bmp`, expected one of `png`, `jpeg`, `gif`, `webp`, `mp4`, `webm`, `mov`"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":["file-token",["k","a.png","png","image","image/png",10]]}]})",
       "invalid length 6, expected struct BlobMediaFileTokenSourceDto with 7 elements"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":["file-token"]}]})",
       "invalid length 1, expected adjacently tagged enum StagedCellValueSource"},
      {R"({"sessionId":"s","table":@T,"updates":[{"clientChangeId":"1","column":"c","rowIdentity":["row-id",1],"newValue":{"type":"literal"}}]})",
       "unknown variant `literal`, expected one of `literal-value`, `typed-value`, `file-token`"},
      {R"({"sessionId":"s","table":@T})", "missing field `updates`"},
      {R"(["s",@T,[]])", "ok"},
  };
  check(read_apply_cell_updates_request, apply);

  ReadCase insert[] = {
      {R"({"sessionId":"s","table":@T,"values":[{"column":"a","value":{"type":"default"}}],"returnInsertedRow":true})", "ok"},
      {R"({"sessionId":"s","table":@T,"values":[]})", "missing field `returnInsertedRow`"},
      {R"({"sessionId":"s","table":@T,"values":[],"returnInsertedRow":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"sessionId":"s","table":@T,"values":{},"returnInsertedRow":true})", "invalid type: map, expected a sequence"},
  };
  check(read_insert_row_request, insert);

  ReadCase del[] = {
      {R"({"sessionId":"s","table":@T})", "ok"},
      {R"({"sessionId":"s","table":@T,"rowIdentities":[["row-id",1],{"type":"integer-primary-key","column":"id","value":-2}]})",
       "ok"},
      {R"({"sessionId":"s","table":@T,"rowIdentities":[["row-id",1.5]]})", "invalid type: floating point `1.5`, expected i64"},
      {R"(["s",@T,null,null])", "ok"},
      {R"({"sessionId":"s","table":@T,"deleteAllRows":true})", "ok"},
      {R"({"sessionId":"s","table":@T,"deleteAllRows":"yes"})", "invalid type: string, expected a boolean"},
      {R"(["s",@T])", "invalid length 2, expected struct DeleteTableRowsRequest with 4 elements"},
  };
  check(read_delete_table_rows_request, del);

  ReadCase rename[] = {
      {R"({"sessionId":"s","table":@T,"newName":"u"})", "ok"},
      {R"({"sessionId":"s","table":@T})", "missing field `newName`"},
      {R"({"sessionId":"s","table":@T,"newName":"u","schema":"main"})",
       "unknown field `schema`, expected one of `sessionId`, `table`, `newName`"},
  };
  check(read_rename_table_request, rename);
  ReadCase drop[] = {
      {R"({"sessionId":"s","table":@T})", "ok"},
      {R"({"sessionId":"s","table":{"name":"t","extra":1}})", "ok"},
      {R"({"sessionId":"s","table":@T,"cascade":true})", "unknown field `cascade`, expected `sessionId` or `table`"},
      {R"({"sessionId":"s"})", "missing field `table`"},
      {R"(["s"])", "invalid length 1, expected struct DropTableRequest with 2 elements"},
  };
  check(read_drop_table_request, drop);
}

TEST(EditRequests, LiteralResolutionStopsAtTheFirstMediaFileToken) {
  auto request = *read_apply_cell_updates_request(Json::parse(sub(
      R"({"sessionId":"s","table":@T,"updates":[
        {"clientChangeId":"1","column":"a","rowIdentity":["row-id",1],"newValue":["literal-value",["integer",5]],"expectedOldValue":["integer",4]},
        {"clientChangeId":"2","column":"b","rowIdentity":["row-id",1],"newValue":["typed-value",["json","[1]"]]}]})")));
  auto resolved = resolve_literal_cell_updates(request.updates);
  ASSERT_TRUE(resolved.has_value());
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0].client_change_id, "1");
  EXPECT_EQ(std::get<int64_t>(std::get<TableValueDto>((*resolved)[0].new_value).value), 5);
  EXPECT_EQ(std::get<int64_t>((*resolved)[0].expected_old_value->value), 4);
  EXPECT_EQ((*resolved)[1].new_value.index(), 1u);

  request.updates.insert(request.updates.begin() + 1,
                         *read_staged_cell_update(Json::parse(
                             R"(["3","c",["row-id",2],["file-token",["k","a.png","png","image","image/png",10,99]],null])")));
  auto refused = resolve_literal_cell_updates(request.updates);
  ASSERT_FALSE(refused.has_value());
  auto wire = services::BackendCommandError::from(refused.error());
  EXPECT_EQ(wire.to_json().dump(),
            R"({"code":"replacement-target-mismatch","message":"Media file tokens must be resolved by the BLOB media service."})");
}

TEST(SqlRequests, ExecutionRequestAndQueryExport) {
  ReadCase exec[] = {
      {R"({"sessionId":"s","sql":"select 1"})", "ok"},
      {R"({"sessionId":"s","sql":"select 1","selectedText":null,"selectedRange":{"start":0,"end":3},"executionMode":"script","maxRows":5000})",
       "ok"},
      {R"({"sessionId":"s"})", "missing field `sql`"},
      {R"({"sessionId":"s","sql":"x","selectedRange":{"start":0,"end":3,"x":1}})",
       "unknown field `x`, expected `start` or `end`"},
      {R"({"sessionId":"s","sql":"x","executionMode":"batch"})",
       "unknown variant `batch`, expected `single-statement` or `script`"},
      {R"({"sessionId":"s","sql":"x","maxRows":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"sessionId":"s","sql":"x","limit":5})",
       "unknown field `limit`, expected one of `sessionId`, `sql`, `selectedText`, `selectedRange`, `executionMode`, "
       "`maxRows`"},
      {R"(["s","x",null,null,"script",null])", "ok"},
      {R"(["s","x"])", "invalid length 2, expected struct SqlExecutionRequest with 6 elements"},
  };
  check(sql::read_sql_execution_request, exec);
  ReadCase exports[] = {
      {R"({"sessionId":"s","sql":"x","format":"csv"})", "ok"},
      {R"({"sessionId":"s","sql":"x","format":"tsv"})", "unknown variant `tsv`, expected `csv`"},
      {R"(["s","x",null,null,"script",null,"csv"])", "invalid type: sequence, expected struct ExportQueryResultRequest"},
  };
  check(sql::read_export_query_result_request, exports);
  auto r = *sql::read_sql_execution_request(Json::parse(R"({"sessionId":"s","sql":"x"})"));
  EXPECT_EQ(r.execution_mode, sql::SqlExecutionMode::SingleStatement);
}

}  // namespace
}  // namespace veldorn::database::table
