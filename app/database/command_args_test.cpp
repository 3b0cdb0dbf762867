// Tests: decoding the named arguments of the table commands.
#include "app/database/command_args.hpp"

#include <gtest/gtest.h>

namespace veldorn::database {
namespace {

using wire::Json;

std::string outcome(std::string_view command, std::string_view args) {
  auto r = decode_table_command(command, Json::parse(args));
  return r ? "ok" : r.error().get<std::string>();
}

TEST(TableCommandArgs, EachCommandTakesItsKeysInOrder) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  } cases[] = {
      {"list_schema", R"({"sessionId": "s", "extra": 1})", "ok"},
      {"list_schema", R"({"sessionId": "   "})", "ok"},  // the session manager refuses blanks
      {"list_schema", R"({"sessionId": 5})",
       "invalid args `sessionId` for command `list_schema`: invalid type: integer `5`, expected a string"},
      {"list_schema", R"({"sessionId": null})",
       "invalid args `sessionId` for command `list_schema`: invalid type: null, expected a string"},
      {"list_schema", R"({"SessionId": "s"})",
       "invalid args `sessionId` for command `list_schema`: command list_schema missing required key sessionId"},
      {"list_schema", R"([])",
       "invalid args `sessionId` for command `list_schema`: command list_schema missing required key sessionId"},
      {"get_table_metadata", R"({})",
       "invalid args `sessionId` for command `get_table_metadata`: command get_table_metadata missing required key "
       "sessionId"},
      {"get_table_metadata", R"({"sessionId": "s"})",
       "invalid args `table` for command `get_table_metadata`: command get_table_metadata missing required key table"},
      {"get_table_metadata", R"({"sessionId": "s", "table": [null, "t"]})", "ok"},
      {"get_table_metadata", R"({"sessionId": "s", "table": null})",
       "invalid args `table` for command `get_table_metadata`: invalid type: null, expected struct TableRef"},
      {"get_table_page", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "page": 1, "pageSize": 50}, "x": 1})",
       "ok"},
      {"get_table_page", R"({"request": ["s", {"name": "t"}, null, [], 1, 50, null]})", "ok"},
      {"get_table_page", R"({"Request": {"sessionId": "s", "table": {"name": "t"}, "page": 1, "pageSize": 50}})",
       "invalid args `request` for command `get_table_page`: command get_table_page missing required key request"},
      {"get_table_page", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "page": 1, "pageSize": 4294967296}})",
       "invalid args `request` for command `get_table_page`: invalid value: integer `4294967296`, expected u32"},
      {"export_table_page", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "page": 1, "pageSize": 5}})", "ok"},
      {"export_table_page", R"({"request": ["s", {"name": "t"}, null, [], 1, 50, null]})",
       "invalid args `request` for command `export_table_page`: invalid type: sequence, expected struct "
       "ExportTableRequest"},
      {"count_table_rows", R"({"request": ["s", {"name": "t"}, null]})", "ok"},
      {"lookup_referenced_row", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "column": "c"}})",
       "invalid args `request` for command `lookup_referenced_row`: missing field `value`"},
      {"search_referenced_rows", R"({"request": ["s", {"name": "t"}, "c"]})", "ok"},
      {"execute_sql", R"({"request": {"sessionId": "s", "sql": "select 1"}})", "ok"},
      {"export_query_result", R"({"request": ["s", "x", null, null, "script", null]})",
       "invalid args `request` for command `export_query_result`: invalid type: sequence, expected struct "
       "ExportQueryResultRequest"},
      {"update_cell", R"({"request": null})",
       "invalid args `request` for command `update_cell`: invalid type: null, expected struct UpdateCellRequest"},
      {"validate_cell_updates", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "updates": []}})", "ok"},
      {"preview_cell_updates_sql", R"({"request": ["s", {"name": "t"}, []]})", "ok"},
      {"insert_row", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "values": []}})",
       "invalid args `request` for command `insert_row`: missing field `returnInsertedRow`"},
      {"delete_table_rows", R"({"request": {"sessionId": "s", "table": {"name": "t"}}})", "ok"},
      {"rename_table", R"({"request": {"sessionId": "s", "table": {"name": "t"}, "newName": "u"}})", "ok"},
      {"drop_table", R"({"request": {"sessionId": "s", "table": {"name": "t"}}})", "ok"},
      {"preview_blob",
       R"({"request": {"sessionId": "s", "table": {"name": "t"}, "column": "c", "rowIdentity": {"type": "row-id", "value": -3}}})",
       "ok"},
      {"download_blob", R"({"request": ["s", {"name": "t"}, "c", ["row-id", 1]]})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.command, c.args), c.expected) << c.command << " " << c.args;
}

TEST(TableCommandArgs, DecodedInputsCarryTheRequest) {
  auto meta = decode_table_command("get_table_metadata", Json::parse(R"({"sessionId": "s", "table": {"name": "t"}})"));
  const auto& m = std::get<TableMetadataArgs>(*meta);
  EXPECT_EQ(m.session_id, "s");
  EXPECT_EQ(m.table, (table::TableRef{std::nullopt, "t"}));
  auto a = decode_table_command("get_table_page", Json::parse(R"({"request": ["s", [null, "t"], null, [], 3, 25, null]})"));
  auto b = decode_table_command(
      "get_table_page", Json::parse(R"({"request": {"sessionId": "s", "table": {"name": "t"}, "page": 3, "pageSize": 25}})"));
  const auto& pa = std::get<table::TablePageRequest>(*a);
  const auto& pb = std::get<table::TablePageRequest>(*b);
  EXPECT_EQ(pa.table, pb.table);
  EXPECT_EQ(pa.page, pb.page);
  EXPECT_EQ(pa.page_size, pb.page_size);
  EXPECT_TRUE(is_table_command("download_blob"));
  EXPECT_FALSE(is_table_command("get_app_info"));
  EXPECT_EQ(outcome("Get_table_page", "{}"), "Command Get_table_page not found");
}

TEST(TableCommandArgs, HugeOrDeepArgumentsAreRefusedBeforeAnyReading) {
  std::string deep = R"({"request": {"sessionId": "s", "table": {"name": "t"}, "column": "c", "value": )";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  deep += "}}";
  EXPECT_EQ(outcome("lookup_referenced_row", deep),
            "invalid args for command `lookup_referenced_row`: the arguments are nested deeper than 128 levels");
  Json wide = Json::parse(R"({"request": {"sessionId": "s", "table": {"name": "t"}, "values": [], "returnInsertedRow": false}})");
  wide["padding"] = Json::array();
  for (int i = 0; i < 1'000'000; ++i) wide["padding"].push_back(i);
  auto r = decode_table_command("insert_row", wide);
  EXPECT_EQ(r.error(), "invalid args for command `insert_row`: the arguments hold more than 1000000 values");
}

}  // namespace
}  // namespace veldorn::database
